// Trust in a file that names programs to start (the operator-panel
// ".buttons" files and the ".events" records) and in the programs they name.
// One check for every reader, so that the event channel, the button caches
// and the events-folder watch cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_cossts.h"

namespace cosfiletrust {

// Whose the file is: the user and group a program it names runs as.
struct Owner {
  uint32_t u32User = 0;
  uint32_t u32Group = 0;
};

// The most a trusted file may hold.
constexpr size_t kReadMax = 1024 * 1024;

// Reads a file that names programs. The file is opened once, without
// following a link or waiting on a pipe or device, checked on that
// descriptor and read from it: only a regular file owned by this process's
// user or by root, writable by no one else (group write only for this
// process's own group) is believed. With a lock time-out of 0 or more the
// read waits that long for the writers' lock. OS_STS_SUCCESS with the
// content and the owner (either pointer may be NULL); OS_STS_FILE_NOTFOUND
// when there is no such file; OS_STS_FILE_ACCESSDENIED when it is refused,
// with a log line that names the kind ("buttons", "events"); OS_STS_BUSY
// when the lock stayed held; OS_STS_FAIL otherwise.
EOSSTS ReadTrusted(const char* a_szFile, const char* a_szKind, int32_t a_i32LockMs, std::string* a_pstrContent,
                   Owner* a_powner);

// Whether a program named by a trusted file may start. Only an absolute path
// is taken (no search of PATH, no working folder). Every folder on the way
// from "/" (and every link met, followed as the system would) is owned by
// root or by the naming file's owner and is writable by neither group nor
// others unless it is sticky; the program itself is a regular file of root
// or of that owner, writable by neither group nor others. A refusal is
// logged once per program text, until the program is believed again.
bool ProgramTrusted(const char* a_szProgram, const Owner& a_ownerNaming);

}  // namespace cosfiletrust

// What a running process is and what it holds, told by /proc: the program
// file it runs and the open-file-description locks on a file it has open.
// Used to recognise a service by its program file and its lock rather than
// by a name anyone can take. Every call answers 0 or an errno value.
#pragma once

#include <cstdint>

namespace osp {

// Whether the process (0: this one) runs the program file at the path: the
// same device and inode, so a copy elsewhere or a program of the same name
// does not count.
int ProcessRunsProgram(uint64_t a_u64ProcessId, const char* a_szProgram, bool* a_pbRuns);

// Whether one of the process's descriptors of the file holds a write lock of
// its own open file description that covers byte 0.
int ProcessHoldsFileLock(uint64_t a_u64ProcessId, const char* a_szFile, bool* a_pbHolds);

// The user that owns the file.
int FileOwner(const char* a_szFile, uint32_t* a_pu32User);

// The real user of the calling process.
uint32_t CurrentUser();

}  // namespace osp

// Trust in a file that names programs to start: the operator-panel
// ".buttons" files and the ".events" records. One check for every reader,
// so that the event channel and the button caches cannot disagree.
#pragma once

#include <cstdint>

namespace cosfiletrust {

// Whose the file is: the user and group a program it names runs as.
struct Owner {
  uint32_t u32User = 0;
  uint32_t u32Group = 0;
};

// Only a plain file (no link, folder or device) owned by this process's user
// or by the shared group, and writable by no one else, is believed; its
// owner in *a_powner (may be NULL). Anything else is refused with a log line
// that names the kind ("buttons", "events").
bool ProgramFileTrusted(const char* a_szFile, const char* a_szKind, Owner* a_powner);

}  // namespace cosfiletrust

// Which running processes hold given files: loaded as program or library
// (their memory maps) or open through a descriptor. An installer asks this
// before it replaces files.
#pragma once

#include <cstdint>

#include "os_cossts.h"

struct OsFilesInUseEntry {
  char szProcess[512];      // the process's program file
  char szPath[512];         // the matching mapped or open file
  char szDescription[512];  // no service names or window titles here: empty
  uint32_t u32ProcessId;
  uint32_t u32Reserved;
  uint8_t u8Session0;  // always 0 here
  uint8_t u8Exact;     // the path equals a listed name
  uint8_t u8File;      // not a folder
  uint8_t au8Reserved[5];
};

constexpr int OS_FILESINUSE_ENTRIES = 256;

// a_pszNames ends at NULL or an empty name; path macros are expanded (the
// data folders' with a_bUserFolders). A mapping matches when its path begins
// with a name, an open file when its path contains one; the calling process
// is never reported. With a_bOneMatch a process gives at most one mapping.
// *a_ppEntries gets OS_FILESINUSE_ENTRIES records (free with OsMemFree),
// sorted, ending at the first with an empty process; at most 255 are filled.
// OS_STS_SUCCESS (also when nothing matched or a step failed),
// OS_STS_LOWMEMORY the area cannot be had, OS_STS_BADARG a NULL argument.
EOSSTS FilesInUse(const char* const* a_pszNames, OsFilesInUseEntry** a_ppEntries, bool a_bOneMatch,
                  bool a_bUserFolders);
// Nothing is kept between walks here; kept for the start-up's clean-up.
void FilesInUseStop();

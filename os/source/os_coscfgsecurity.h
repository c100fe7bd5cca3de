// The three security records for shared files and folders, named events and
// named mutexes. Each keeps its descriptor text as the design hands it out,
// and what it means here: owner and group may read and write (files and
// objects 0660, folders 02770), others nothing; the group is the shared one.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// Stands in for the system's security-attributes record: a length of 0 (and
// no descriptor) means default security.
struct OsSecurityAttributes {
  uint32_t nLength;
  const char* lpSecurityDescriptor;  // the descriptor text
  bool bInheritHandle;               // never: handles are not inherited
  uint32_t u32Mode;                  // files and kernel objects
  uint32_t u32FolderMode;
  uint32_t u32Group;
};

struct OsCfgSecurityRecord {
  char szDescriptor[512];
  OsSecurityAttributes attributes;
};

// Builds the file, event and mutex records in this order; answers the last
// descriptor text, or NULL when one could not be built (the rest stay zero).
const char* OsCfgCreateSecurityDescriptors();
void OsCfgFreeSecurityDescriptors();
// Never NULL; zeroed (default security) while the record is not built.
const OsSecurityAttributes* OsCfgGetFileSecurityAttributes();
const OsSecurityAttributes* OsCfgGetEventSecurityAttributes();
const OsSecurityAttributes* OsCfgGetMutexSecurityAttributes();
// Kind 3 gives the named file or folder the file record's mode and group;
// other kinds have nothing to do. OS_STS_SUCCESS done or nothing to do,
// OS_STS_FAIL failed (also for a symbolic link, which is never followed).
EOSSTS OsCfgSetFileSecurity(const char* a_szPath, int32_t a_i32Kind);

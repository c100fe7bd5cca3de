/*
 * Builds three static records that pair a descriptor text with the mode bits and group standing
 * for it, then applies the file record to paths. OsCfgCreateSecurityDescriptors must run before
 * OsCfgSetFileSecurity can change a path, because a record length of 0 makes the setter fail. The
 * getters hand out pointers into the same static array, so creating again or freeing changes what
 * earlier callers still hold.
 */
#include "os_coscfgsecurity.h"

#include <cstring>

#include "internal/cfg/coscfgenv_cfg.h"
#include "os_coslog.h"
#include "osp_fs.h"
#include "osp_lasterror.h"

namespace {

// Owner and group full access; nobody else (the design's grants to everyone
// and to low-integrity processes become the shared group).
constexpr uint32_t kMode = 0660;
// The leading 2 is the set-group-ID bit: entries created inside such a folder take the folder's
// group rather than the creating process's own.
constexpr uint32_t kFolderMode = 02770;

// The order is fixed by the getters: index 0 is files, 1 events, 2 mutexes.
const char* const s_aszDescriptor[3] = {
    "D:(A;OICI;SDGA;;;SY)(A;OICI;SDGA;;;BA)(A;OICI;SDGA;;;WD)(A;OICI;SDGA;;;BU)",
    "D:(A;OICI;0x1F0003;;;SY)(A;OICI;0x1F0003;;;BA)(A;OICI;0x1F0003;;;WD)(A;OICI;0x1F0003;;;BU)",
    "D:(A;OICI;0x1F0001;;;SY)(A;OICI;0x1F0001;;;BA)(A;OICI;0x1F0001;;;WD)(A;OICI;0x1F0001;;;BU)",
};
const char* const s_szLabel = "S:(ML;OICI;NW;;;LW)";

OsCfgSecurityRecord s_aoscfgsecurityrecord[3];

}  // namespace

const char* OsCfgCreateSecurityDescriptors() {
  std::memset(s_aoscfgsecurityrecord, 0, sizeof(s_aoscfgsecurityrecord));
  const char* szLast = nullptr;
  for (int i = 0; i < 3; ++i) {
    OsCfgSecurityRecord& record = s_aoscfgsecurityrecord[i];
    if (SStrCpy(record.szDescriptor, sizeof(record.szDescriptor), s_aszDescriptor[i]) != 0) return nullptr;
    const int32_t i32Processors = coscfgenv::ProcessorCount();
    // A count of 0 or less is only logged: the label is left off and the record is still filled
    // in.
    if (i32Processors <= 0) {
      OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetLong: Unsupported...%ld >= %ld", 0L, static_cast<long>(i32Processors));
    } else if (coscfgenv::OsEnumeration() >= 10 &&
               SStrCat(record.szDescriptor, sizeof(record.szDescriptor), s_szLabel) != 0) {
      // Clears the half-built text, so the length stays 0. Records built in earlier rounds remain
      // usable.
      std::memset(&record, 0, sizeof(record));
      return nullptr;
    }
    record.attributes.nLength = sizeof(OsSecurityAttributes);
    record.attributes.lpSecurityDescriptor = record.szDescriptor;
    record.attributes.bInheritHandle = false;
    record.attributes.u32Mode = kMode;
    record.attributes.u32FolderMode = kFolderMode;
    record.attributes.u32Group = coscfgenv::SharedGroup();
    szLast = record.szDescriptor;
  }
  return szLast;
}

void OsCfgFreeSecurityDescriptors() { std::memset(s_aoscfgsecurityrecord, 0, sizeof(s_aoscfgsecurityrecord)); }

const OsSecurityAttributes* OsCfgGetFileSecurityAttributes() { return &s_aoscfgsecurityrecord[0].attributes; }
const OsSecurityAttributes* OsCfgGetEventSecurityAttributes() { return &s_aoscfgsecurityrecord[1].attributes; }
const OsSecurityAttributes* OsCfgGetMutexSecurityAttributes() { return &s_aoscfgsecurityrecord[2].attributes; }

EOSSTS OsCfgSetFileSecurity(const char* a_szPath, int32_t a_i32Kind) {
  if (a_i32Kind != 3 || coscfgenv::OsEnumeration() <= 7) return OS_STS_SUCCESS;
  char szPath[512];
  if (a_szPath == nullptr || SStrCpy(szPath, sizeof(szPath), a_szPath) != 0) return OS_STS_FAIL;
  // "/a/b//" becomes "/a/b", while "/" alone is kept. A trailing slash would make the system
  // resolve a link to its target.
  size_t sizePath = std::strlen(szPath);
  while (sizePath > 1 && (szPath[sizePath - 1] == '/' || szPath[sizePath - 1] == '\\')) szPath[--sizePath] = 0;
  const OsSecurityAttributes& attributes = s_aoscfgsecurityrecord[0].attributes;
  if (attributes.nLength == 0) return OS_STS_FAIL;
  // A link is refused: the shared security belongs to the entry itself.
  if (osp::FsSetModeAndGroup(szPath, attributes.u32Mode, attributes.u32FolderMode, attributes.u32Group) != 0) {
    osp::SetLastError(0);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

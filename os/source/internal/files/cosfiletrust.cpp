#include "internal/files/cosfiletrust.h"

#include "internal/cfg/coscfgenv_cfg.h"
#include "os_coslog.h"
#include "osp_fs.h"

namespace cosfiletrust {

bool ProgramFileTrusted(const char* a_szFile, const char* a_szKind, Owner* a_powner) {
  const char* szFile = a_szFile ? a_szFile : "";
  const char* szKind = a_szKind ? a_szKind : "program";
  osp::FsStat fsstat = {};
  if (osp::FsLstat(szFile, &fsstat) != 0) {
    OSTRACE(OS_LOG_TRACE, "event>>> %s file not found...<%s>", szKind, szFile);
    return false;
  }
  const char* szWhy = nullptr;
  if (fsstat.bFolder || fsstat.bLink || fsstat.bSpecial)
    szWhy = "not a plain file";
  else if ((fsstat.modeMode & 02) != 0)
    szWhy = "writable by others";
  else if (fsstat.u32Owner != osp::FsUser() && fsstat.u32Group != coscfgenv::SharedGroup())
    szWhy = "owned by another user and group";
  if (szWhy != nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> %s file refused, %s...<%s> uid=%u gid=%u mode=%o", szKind, szWhy, szFile,
          fsstat.u32Owner, fsstat.u32Group, unsigned(fsstat.modeMode & 07777));
    return false;
  }
  if (a_powner) *a_powner = Owner{fsstat.u32Owner, fsstat.u32Group};
  return true;
}

}  // namespace cosfiletrust

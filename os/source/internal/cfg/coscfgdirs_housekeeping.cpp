// The log-folder housekeeping pass and its thread.
#include "internal/cfg/coscfgdirs_housekeeping.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfg_seams.h"
#include "os_cosargs.h"
#include "os_coscfginfo.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_file.h"
#include "osp_fs.h"

namespace {

constexpr size_t kPath = kCfgPathSize;

// One candidate of the log root.
struct LogFolderItem {
  char szPath[kPath];
  int64_t i64Time;
  uint8_t u8Keep;
  uint8_t u8Link;  // a link named like a session folder: removed, never followed
};

bool StopAsked(coscfgdirs::HousekeepingStop a_pfnStop, void* a_pvContext) {
  return a_pfnStop != nullptr && a_pfnStop(a_pvContext);
}

// The session folder's parent, or its grandparent when the parent is itself a
// session folder (a log folder below the session's).
bool LogRoot(const char* a_szLogDirectory, char* a_szRoot, size_t a_sizeRoot) {
  if (a_szLogDirectory == nullptr || SStrCpy(a_szRoot, a_sizeRoot, a_szLogDirectory) != 0) return false;
  for (size_t size = std::strlen(a_szRoot); size > 1 && a_szRoot[size - 1] == '/'; --size) a_szRoot[size - 1] = 0;
  char* szSlash = std::strrchr(a_szRoot, '/');
  if (szSlash == nullptr || szSlash == a_szRoot) return false;
  *szSlash = 0;
  szSlash = std::strrchr(a_szRoot, '/');
  if (szSlash != nullptr && szSlash != a_szRoot && std::strstr(szSlash + 1, "log.") != nullptr) *szSlash = 0;
  return true;
}

// Two decimal digits' worth (or four) of the name; what is no number reads 0.
uint16_t Field(const char* a_sz, size_t a_sizeAt, size_t a_sizeWidth) {
  const size_t sizeText = std::strlen(a_sz);
  if (a_sizeAt >= sizeText) return 0;
  char szPart[8] = {};
  std::memcpy(szPart, a_sz + a_sizeAt, std::min(a_sizeWidth, sizeText - a_sizeAt));
  return static_cast<uint16_t>(std::strtoul(szPart, nullptr, 10));
}

// Inserts the candidate where the list stays in descending path order: after
// the last item that is not smaller, at the head when there is none.
bool Insert(COsLnk* a_poslnk, const LogFolderItem* a_pitem) {
  void* pvAfter = nullptr;
  for (void* pv = a_poslnk->GetFirst("ManageLogDirectories", __FILE__, __LINE__, true, false); pv != nullptr;
       pv = a_poslnk->GetNext(pv)) {
    if (std::strcmp(static_cast<LogFolderItem*>(pv)->szPath, a_pitem->szPath) < 0) break;
    pvAfter = pv;
  }
  const bool bAdded = a_poslnk->AddAndLock(a_pitem, pvAfter, false, pvAfter == nullptr) != nullptr;
  a_poslnk->Unlock();
  return bAdded;
}

// The session folders and links "log.*" of the root; false when a stop came.
bool Collect(COsLnk* a_poslnk, const char* a_szRoot, coscfgdirs::HousekeepingStop a_pfnStop, void* a_pvContext) {
  char szPattern[kPath];
  if (SStrPrintf(szPattern, sizeof(szPattern), "%s/log.*", a_szRoot) < 0) return true;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    LogFolderItem item = {};
    if (osfileinfo.u32Type != OS_FILEINFO_FOLDER) {
      osp::FsStat fsstat;
      if (osp::FsLstat(osfileinfo.szFullPath, &fsstat) != 0 || !fsstat.bLink) continue;
      item.u8Link = 1;
    }
    if (StopAsked(a_pfnStop, a_pvContext)) {
      OsFileFindClose(&osfileinfo);
      return false;
    }
    if (SStrCpy(item.szPath, sizeof(item.szPath), osfileinfo.szFullPath) != 0) continue;
    item.i64Time = coscfgdirs::LogFolderTime(item.szPath);
    Insert(a_poslnk, &item);
  }
  OsFileFindClose(&osfileinfo);
  return true;
}

// Newest path first: a folder more than a group's span before the current
// group's first folder begins the next group; the walk stops at the group
// past the ones to keep.
void MarkKept(COsLnk* a_poslnk, int32_t a_i32Backup) {
  int32_t i32Group = 0;
  int64_t i64GroupStart = 0;
  bool bFirst = true;
  for (void* pv = a_poslnk->GetFirst("ManageLogDirectories", __FILE__, __LINE__, true, false); pv != nullptr;
       pv = a_poslnk->GetNext(pv)) {
    LogFolderItem* pitem = static_cast<LogFolderItem*>(pv);
    if (bFirst) {
      i64GroupStart = pitem->i64Time;
      bFirst = false;
    } else if (pitem->i64Time + coscfgdirs::kLogGroupSeconds < i64GroupStart) {
      if (++i32Group >= a_i32Backup) break;
      i64GroupStart = pitem->i64Time;
    }
    pitem->u8Keep = 1;
  }
  a_poslnk->Unlock();
}

// Whether a folder's "log.lock" tells of a live session, or cannot tell.
bool FolderHeld(const char* a_szFolder) {
  char szLock[kPath];
  if (SStrPrintf(szLock, sizeof(szLock), "%s/log.lock", a_szFolder) < 0) return true;
  bool bHeld = false;
  const int iErr = osp::FileLockHeld(szLock, &bHeld);
  if (iErr == 0) return bHeld;
  // No lock file, or something no session makes: nobody holds it. Any
  // other answer (say, no access) leaves the folder alone.
  return !(iErr == ENOENT || iErr == ELOOP || iErr == EINVAL);
}

// False when a stop came before the end.
bool DeleteUnkept(COsLnk* a_poslnk, coscfgdirs::HousekeepingStop a_pfnStop, void* a_pvContext) {
  bool bDone = true;
  for (void* pv = a_poslnk->GetFirst("ManageLogDirectories", __FILE__, __LINE__, true, false); pv != nullptr;
       pv = a_poslnk->GetNext(pv)) {
    const LogFolderItem* pitem = static_cast<const LogFolderItem*>(pv);
    if (pitem->u8Keep) continue;
    if (StopAsked(a_pfnStop, a_pvContext)) {
      bDone = false;
      break;
    }
    if (pitem->u8Link) {
      osp::FsUnlink(pitem->szPath);
    } else if (!FolderHeld(pitem->szPath)) {
      OsFileDelete(pitem->szPath, OS_FILEINFO_FOLDER, true, false, false);
    }
  }
  a_poslnk->Unlock();
  return bDone;
}

bool ThreadStopAsked(void* a_pvThread) {
  return a_pvThread != nullptr && static_cast<COsThread*>(a_pvThread)->GetRunRequest() == 2;
}

}  // namespace

namespace coscfgdirs {

int64_t LogFolderTime(const char* a_szPath) {
  const char* szDot = a_szPath ? std::strrchr(a_szPath, '.') : nullptr;
  if (szDot == nullptr) return 0;
  const char* sz = szDot + 1;
  OsTimeRecord ostimerecord = {};
  ostimerecord.u16Year = Field(sz, 0, 4);
  ostimerecord.u16Month = Field(sz, 4, 2);
  ostimerecord.u16Day = Field(sz, 6, 2);
  ostimerecord.u16Hour = Field(sz, 8, 2);
  ostimerecord.u16Minute = Field(sz, 10, 2);
  int64_t i64Time = 0;
  if (OsTimeToTimeT(&ostimerecord, &i64Time) != OS_STS_SUCCESS) return 0;
  return i64Time;
}

void ManageLogDirectoriesPass(const char* a_szLogDirectory, int32_t a_i32Backup, HousekeepingStop a_pfnStop,
                              void* a_pvContext) {
  if (a_i32Backup == -1) return;
  char szRoot[kPath];
  if (!LogRoot(a_szLogDirectory, szRoot, sizeof(szRoot))) return;
  COsLnk* poslnk = OsMemNew(COsLnk, static_cast<uint32_t>(sizeof(LogFolderItem)), 16u, nullptr);
  if (poslnk == nullptr) return;
  if (Collect(poslnk, szRoot, a_pfnStop, a_pvContext)) {
    MarkKept(poslnk, a_i32Backup);
    DeleteUnkept(poslnk, a_pfnStop, a_pvContext);
  }
  OsMemDelete(poslnk);
}

}  // namespace coscfgdirs

int32_t OsCfgManageLogDirectoriesThread(COsThread* a_posthread) {
  COsCfgImpl* poscfgimpl = a_posthread ? static_cast<COsCfgImpl*>(a_posthread->GetArg()) : nullptr;
  if (poscfgimpl != nullptr) poscfgimpl->ManageLogDirectories();
  return 0;
}

void COsCfgImpl::ManageLogDirectories() {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr) return;
  // This session's "log.lock" is held from the folder's making on
  // (SetDirectories), whether or not this thread runs.
  const int32_t i32Backup = static_cast<int32_t>(std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGBACKUP), nullptr, 0));
  coscfgdirs::ManageLogDirectoriesPass(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY), i32Backup, ThreadStopAsked,
                                       p->m_poscthreadManageLogDirectories);
}

void COsCfgImpl::ManageLogDirectoriesStart() {
  OsCfgData* p = m_poscfgdata;
  if (p == nullptr) return;
  char szClean[16];
  if (!coscfg::EnvGet("QXR_CLEANLOGFOLDERS", szClean, sizeof(szClean))) SStrCpy(szClean, sizeof(szClean), "1");
  const OsServicesEarlySettings* pearly = OsServicesGetEarlySettings();
  if (pearly == nullptr || !pearly->bOwnsLogFolder || szClean[0] != '1') return;
  if (p->m_eoscfgentity == OS_CFGENTITY_APPLICATION && OsCfgIsWiaHost() != 0) return;
  COsThread* posthread = OsMemNew(COsThread);
  if (posthread == nullptr) return;
  p->m_poscthreadManageLogDirectories = posthread;
  if (posthread->Start("managelogdirectories", OsCfgManageLogDirectoriesThread, this) != OS_STS_SUCCESS) {
    p->m_poscthreadManageLogDirectories = nullptr;
    OsMemDelete(posthread);
  }
}

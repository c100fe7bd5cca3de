// The events-folder watch of the scanner-service process: a fresh events
// record that names a program starts that program, once.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace {

// A record written this many seconds ago or less is new.
constexpr int64_t kFreshSeconds = 3;
constexpr int32_t kReadLockMs = 3000;
constexpr size_t kProgramSize = 512;
// No window, no retry (the flags the watch has always used).
constexpr int32_t kSpawnFlags = 0x20A;

// The records handled, by file: its write time and content when it was
// handled. Kept for the whole process, so that neither the notifications
// that follow within the freshness window nor a second watch of the same
// folder (every client monitor of the process has one) starts a record
// again.
std::mutex g_mutexHandled;
std::map<std::string, std::string> g_mapHandled;

// True (and marked) when the record is not handled yet.
bool TakeRecord(const std::string& a_strFile, const std::string& a_strKey) {
  std::lock_guard<std::mutex> lock(g_mutexHandled);
  std::string& strKept = g_mapHandled[a_strFile];
  if (strKept == a_strKey) return false;
  strKept = a_strKey;
  return true;
}

// The folder's files that are gone are forgotten.
void ForgetGone(const std::string& a_strFolder, const std::set<std::string>& a_setListed) {
  std::lock_guard<std::mutex> lock(g_mutexHandled);
  for (auto it = g_mapHandled.begin(); it != g_mapHandled.end();) {
    const bool bInFolder = it->first.compare(0, a_strFolder.size(), a_strFolder) == 0;
    it = bInFolder && a_setListed.count(it->first) == 0 ? g_mapHandled.erase(it) : std::next(it);
  }
}

// The button entry that names the program alone; false when the program's
// text could not stand in it unchanged.
bool ProgramEntry(const char* a_szProgram, std::string* a_pstrEntry) {
  if (std::strpbrk(a_szProgram, "<>&") != nullptr) return false;
  *a_pstrEntry = std::string("<button><program>") + a_szProgram + "</program></button>";
  return true;
}

// Reads one fresh record and, the first time it is seen, starts its
// program.
void HandleRecord(COsJson* a_posjson, const OsFileInfo& a_osfileinfo, int64_t a_i64WriteMs) {
  char* psz = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile(a_osfileinfo.szFullPath, &psz, false, 0, &u32Read, kReadLockMs) != OS_STS_SUCCESS) {
    if (psz != nullptr) OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return;
  }
  const bool bNew = TakeRecord(a_osfileinfo.szFullPath, std::to_string(a_i64WriteMs) + "|" + psz);
  char szProgram[kProgramSize] = "";
  if (bNew && a_posjson->Load(psz, nullptr, false) &&
      !a_posjson->Get("program", szProgram, sizeof(szProgram), nullptr, true, nullptr)) {
    szProgram[0] = '\0';
  }
  OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (!bNew || szProgram[0] == '\0') return;
  std::string strEntry;
  if (!ProgramEntry(szProgram, &strEntry)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> events record refused, bad program name...<%s>", a_osfileinfo.szFullPath);
    return;
  }
  // Spawn believes the program only when the events file is trusted.
  COsMonitorCache::Spawn(strEntry.c_str(), kSpawnFlags, a_osfileinfo.szFullPath);
}

}  // namespace

EOSSTS COsMonitor::EventsFolderCallback(COsFile*) {
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson == nullptr) return OS_STS_SUCCESS;
  char szFolder[OS_FILE_PATH_SIZE];
  char szPattern[OS_FILE_PATH_SIZE];
  if (COsCfg::PathGet(szFolder, sizeof(szFolder), OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, nullptr, nullptr,
                      nullptr, nullptr) != OS_STS_SUCCESS ||
      SStrCpy(szPattern, sizeof(szPattern), szFolder) < 0 ||
      PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS ||
      SStrCat(szPattern, sizeof(szPattern), ".events") < 0) {
    OsMemDelete(posjson);
    return OS_STS_SUCCESS;
  }
  OsTimeRecord timerecordNow;
  int64_t i64Now = 0;
  OsTimeGetUtc(&timerecordNow, nullptr);
  OsTimeToTimeT(&timerecordNow, &i64Now);

  std::set<std::string> setListed;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    if (osfileinfo.u32Type == 1) continue;
    setListed.insert(osfileinfo.szFullPath);
    int64_t i64Write = 0;
    if (OsTimeToTimeT(&osfileinfo.timeLastWrite, &i64Write) != OS_STS_SUCCESS) continue;
    if (i64Write > i64Now) {
      OSLOG(OS_LOG_TRACE, "usbpnp>>> events file dated in the future, skipped...<%s>", osfileinfo.szFullPath);
      continue;
    }
    if (i64Write + kFreshSeconds < i64Now) continue;
    HandleRecord(posjson, osfileinfo, i64Write * 1000 + osfileinfo.timeLastWrite.u16Millisecond);
  }
  if (osfileinfo.hFind != nullptr) OsFileFindClose(&osfileinfo);
  OsMemDelete(posjson);
  ForgetGone(szFolder, setListed);
  return OS_STS_SUCCESS;
}

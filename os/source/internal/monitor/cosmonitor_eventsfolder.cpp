// The events-folder watch of the scanner-service process: a fresh events
// record that names a program starts that program, once.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal/monitor/cosmonitor_impl.h"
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

// The button entry that names the program alone; false when the program's
// text could not stand in it unchanged.
bool ProgramEntry(const char* a_szProgram, std::string* a_pstrEntry) {
  if (std::strpbrk(a_szProgram, "<>&") != nullptr) return false;
  *a_pstrEntry = std::string("<button><program>") + a_szProgram + "</program></button>";
  return true;
}

// Reads one fresh record and starts its program; the record's key (write
// time and content) goes to *a_pstrKey whenever the file was read.
void HandleRecord(COsJson* a_posjson, const OsFileInfo& a_osfileinfo, int64_t a_i64WriteMs,
                  const std::map<std::string, std::string>& a_mapStarted, std::string* a_pstrKey) {
  char* psz = nullptr;
  uint32_t u32Read = 0;
  if (OsFileReadFile(a_osfileinfo.szFullPath, &psz, false, 0, &u32Read, kReadLockMs) != OS_STS_SUCCESS) {
    if (psz != nullptr) OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return;
  }
  *a_pstrKey = std::to_string(a_i64WriteMs) + "|" + psz;
  const auto it = a_mapStarted.find(a_osfileinfo.szFullPath);
  const bool bHandled = it != a_mapStarted.end() && it->second == *a_pstrKey;
  char szProgram[kProgramSize] = "";
  if (!bHandled && a_posjson->Load(psz, nullptr, false) &&
      !a_posjson->Get("program", szProgram, sizeof(szProgram), nullptr, true, nullptr)) {
    szProgram[0] = '\0';
  }
  OsMemFree(psz, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (bHandled || szProgram[0] == '\0') return;
  std::string strEntry;
  if (!ProgramEntry(szProgram, &strEntry)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> events record refused, bad program name...<%s>", a_osfileinfo.szFullPath);
    return;
  }
  // Spawn believes the program only when the events file is trusted.
  COsMonitorCache::Spawn(strEntry.c_str(), kSpawnFlags, a_osfileinfo.szFullPath);
}

}  // namespace

EOSSTS COsMonitor::EventsFolderCallback(COsFile* a_posfile) {
  // The monitor (the watch's user value) remembers what was started.
  COsMonitorImpl* p = nullptr;
  if (a_posfile != nullptr) {
    void* pvUser = nullptr;
    a_posfile->MonitorGetStatus(nullptr, nullptr, 0, nullptr, nullptr, &pvUser);
    if (pvUser != nullptr) p = static_cast<COsMonitor*>(pvUser)->GetImpl();
  }
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson == nullptr) return OS_STS_SUCCESS;
  char szPattern[OS_FILE_PATH_SIZE];
  if (COsCfg::PathGet(szPattern, sizeof(szPattern), OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, nullptr, nullptr,
                      nullptr, nullptr) != OS_STS_SUCCESS ||
      PathAppend(szPattern, sizeof(szPattern), "*") != OS_STS_SUCCESS ||
      SStrCat(szPattern, sizeof(szPattern), ".events") < 0) {
    OsMemDelete(posjson);
    return OS_STS_SUCCESS;
  }
  OsTimeRecord timerecordNow;
  int64_t i64Now = 0;
  OsTimeGetUtc(&timerecordNow, nullptr);
  OsTimeToTimeT(&timerecordNow, &i64Now);

  std::map<std::string, std::string> mapStarted;
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(p->m_mutexeventsstarted);
    mapStarted = p->m_mapeventsstarted;
  }
  std::map<std::string, std::string> mapNow;
  OsFileInfo osfileinfo;
  for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
       eossts = OsFileFindNext(&osfileinfo)) {
    if (osfileinfo.u32Type == 1) continue;
    int64_t i64Write = 0;
    if (OsTimeToTimeT(&osfileinfo.timeLastWrite, &i64Write) != OS_STS_SUCCESS) continue;
    if (i64Write > i64Now) {
      OSLOG(OS_LOG_TRACE, "usbpnp>>> events file dated in the future, skipped...<%s>", osfileinfo.szFullPath);
      continue;
    }
    // Kept while the file stays as it was, so that it is not handled again.
    const auto it = mapStarted.find(osfileinfo.szFullPath);
    if (it != mapStarted.end()) mapNow[osfileinfo.szFullPath] = it->second;
    if (i64Write + kFreshSeconds < i64Now) continue;
    std::string strKey;
    HandleRecord(posjson, osfileinfo, i64Write * 1000 + osfileinfo.timeLastWrite.u16Millisecond, mapStarted, &strKey);
    if (!strKey.empty()) mapNow[osfileinfo.szFullPath] = strKey;
  }
  if (osfileinfo.hFind != nullptr) OsFileFindClose(&osfileinfo);
  OsMemDelete(posjson);
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(p->m_mutexeventsstarted);
    p->m_mapeventsstarted.swap(mapNow);
  }
  return OS_STS_SUCCESS;
}

// The events-folder watch of the scanner-service process: a fresh events
// record of a pressed button starts, once, the program that the model's
// trusted buttons file names for that button.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "internal/files/cosfiletrust.h"
#include "internal/http/cosusbhttp_event.h"
#include "internal/http/cosusbhttp_spawn.h"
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
constexpr char kszEventsSuffix[] = ".events";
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

// The model's trusted buttons file and the section of the button numbered
// a_u32Button in it; false when there is none.
bool ButtonOfModel(const std::string& a_strModel, uint32_t a_u32Button, std::string* a_pstrSection,
                   cosfiletrust::Owner* a_powner) {
  char szButtons[OS_FILE_PATH_SIZE];
  if (a_strModel.empty() ||
      COsCfg::PathGet(szButtons, sizeof(szButtons), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                      "XMODELDIRX", a_strModel.c_str(), nullptr, nullptr) != OS_STS_SUCCESS) {
    return false;
  }
  std::string strButtons;
  if (cosfiletrust::ReadTrusted(szButtons, "buttons", kReadLockMs, &strButtons, a_powner) != OS_STS_SUCCESS) {
    return false;
  }
  *a_pstrSection = cosusbhttp::ButtonSection(strButtons.c_str(), a_u32Button);
  return !a_pstrSection->empty();
}

// Reads one fresh record and, the first time it is seen, starts the program
// that the trusted buttons file of the record's model (the file's name
// before ".events") names for the pressed button (the record's "Event"):
// nothing the record itself says chooses a program.
void HandleRecord(COsJson* a_posjson, const OsFileInfo& a_osfileinfo, int64_t a_i64WriteMs) {
  std::string strRecord;
  if (cosfiletrust::ReadTrusted(a_osfileinfo.szFullPath, "events", kReadLockMs, &strRecord, nullptr) !=
      OS_STS_SUCCESS) {
    return;
  }
  if (!TakeRecord(a_osfileinfo.szFullPath, std::to_string(a_i64WriteMs) + "|" + strRecord)) return;
  // Event words ("monitoring", "notice", ...) are no button.
  const uint32_t u32Button =
      a_posjson->Load(strRecord.c_str(), nullptr, false) ? cosusbhttp::ButtonNumber(strRecord.c_str()) : 0;
  if (u32Button == 0) return;
  const char* szName = a_osfileinfo.szName;
  const size_t sizeName = std::strlen(szName);
  const size_t sizeSuffix = std::strlen(kszEventsSuffix);
  if (sizeName <= sizeSuffix || !StrEndsWith(szName, kszEventsSuffix, true)) return;
  std::string strSection;
  cosfiletrust::Owner owner;
  if (!ButtonOfModel(std::string(szName, sizeName - sizeSuffix), u32Button, &strSection, &owner)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> events record names no button of a trusted buttons file...<%s>",
            a_osfileinfo.szFullPath);
    return;
  }
  cosusbhttp::SpawnAsOwner(strSection.c_str(), kSpawnFlags, owner);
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
      SStrCat(szPattern, sizeof(szPattern), kszEventsSuffix) < 0) {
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

// The PC's network adapters for the set-up of network scanners: inside the
// scanner service through its network watcher, in a driver through the
// service's "nic.list" and small request files the service acts on.
#include <cstring>

#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdnsmonitor.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace {

// Offers four adapter operations whose route depends on the monitor's mode. In service mode they
// go straight to the network watcher, and without a watcher most of them fail. In snapshot mode
// the adapter list is read from the service's file, while a revert or a Wi-Fi scan is written as a
// small XML request to the path the caller gives. Other modes are logged and refused, and setting
// an adapter works in service mode only.
constexpr int32_t kFileLockMs = 10000;
constexpr size_t kRequestSize = 1024;
constexpr size_t kEmptyListSize = 64;
constexpr char kszEmptyList[] = "<niclist>\n</niclist>";

// Writes one request text; false (logged) when the file could not be had
// within its lock wait.
bool WriteRequest(const char* a_szPath, const char* a_szText) {
  // An empty path is refused here, before a file call; the log then shows an empty name and the
  // bad-argument status.
  if (a_szPath == nullptr || a_szPath[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s> %d", "", int(OS_STS_BADARG));
    return false;
  }
  const EOSSTS eossts = OsFileWriteFile(a_szPath, a_szText, true, true, kFileLockMs, 0, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s> %d", a_szPath, int(eossts));
    return false;
  }
  return true;
}

// Null means that the service is offline or memory ran out. Otherwise the result is an allocated
// text, read from the file or made here, which is not freed here but handed on to the caller of
// NicsGet.
char* NicListFromService(COsMonitorImpl* a_p) {
  // This test can take seconds, since IsOnline waits for the online file to appear.
  if (a_p->m_posmonitoronline == nullptr || !a_p->m_posmonitoronline->IsOnline()) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is offline...");
    return nullptr;
  }
  char szPath[OS_FILE_PATH_SIZE] = {};
  EOSSTS eossts = COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NICLIST, nullptr,
                                  nullptr, nullptr, nullptr);
  char* szText = nullptr;
  // Runs only when the path was built, so eossts keeps the first failure for the trace below. A
  // read that succeeds but yields no text also ends in the empty list.
  if (eossts == OS_STS_SUCCESS) eossts = OsFileReadNoFollow(szPath, &szText, true, 0, nullptr, kFileLockMs);
  if (eossts == OS_STS_SUCCESS && szText != nullptr) return szText;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, int(eossts));
  // An unreadable list stands for a PC without adapters.
  char* szEmpty = static_cast<char*>(OsMemAlloc(kEmptyListSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (szEmpty == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> OsMemAlloc failed...");
    return nullptr;
  }
  SStrCpy(szEmpty, kEmptyListSize, kszEmptyList);
  return szEmpty;
}

}  // namespace

char* COsMonitor::NicsGet() {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return nullptr;
  switch (p->m_eosmonitormode) {
    case OS_MONITOR_MODE_SNAPSHOT: return NicListFromService(p);
    case OS_MONITOR_MODE_SERVICE: return p->m_posdnsmonitor != nullptr ? p->m_posdnsmonitor->NicsGet() : nullptr;
    default: OSLOG(OS_LOG_ERROR, "unsupported mode...%d", int(p->m_eosmonitormode)); return nullptr;
  }
}

// In snapshot mode a_szFirst is the path of the request file and a_szSecond is not used; in
// service mode both go to the watcher unchanged. True in snapshot mode means only that the request
// was written, not that the adapters were reverted.
bool COsMonitor::NicsRevert(const char* a_szFirst, const char* a_szSecond) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return false;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> NicsRevert...");
  switch (p->m_eosmonitormode) {
    case OS_MONITOR_MODE_SNAPSHOT: {
      char szText[kRequestSize];
      SStrCpy(szText, sizeof(szText), "<net>\n\t<revert>true</revert>\n</net>");
      return WriteRequest(a_szFirst, szText);
    }
    case OS_MONITOR_MODE_SERVICE:
      return p->m_posdnsmonitor != nullptr && p->m_posdnsmonitor->NicsRevert(a_szFirst, a_szSecond);
    default: OSLOG(OS_LOG_ERROR, "unsupported mode...%d", int(p->m_eosmonitormode)); return false;
  }
}

// Snapshot mode uses only a_szFirst, as the request file's path, and a_i32Third goes no further
// than the trace line. The request carries the local time, unlike the fixed text of NicsRevert.
bool COsMonitor::NicsScanSsid(const char* a_szFirst, const char* a_szSecond, int32_t a_i32Third) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return false;
  // The arguments are logged as pointers, not as strings, so a null one does no harm here.
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> NicsScanSsid(%p,%p,%p)...", static_cast<const void*>(a_szFirst),
          static_cast<const void*>(a_szSecond), reinterpret_cast<void*>(intptr_t(a_i32Third)));
  switch (p->m_eosmonitormode) {
    case OS_MONITOR_MODE_SNAPSHOT: {
      OsTimeRecord ostimerecord{};
      char szStamp[32] = {};
      OsTimeGetLocal(&ostimerecord, 0, nullptr);
      OsTimeToString(&ostimerecord, szStamp, sizeof(szStamp));
      char szText[kRequestSize];
      SStrPrintf(szText, sizeof(szText),
                 "<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>%s</timestamp>\r\n</net>", szStamp);
      return WriteRequest(a_szFirst, szText);
    }
    case OS_MONITOR_MODE_SERVICE:
      // The scan's own outcome is not the caller's: asking is enough.
      if (p->m_posdnsmonitor != nullptr) p->m_posdnsmonitor->NicsScanSsid(a_szFirst, a_szSecond);
      return true;
    default: OSLOG(OS_LOG_ERROR, "unsupported mode...%d", int(p->m_eosmonitormode)); return false;
  }
}

// There is no request file for this operation, so snapshot mode is refused like the other modes.
bool COsMonitor::NicsSet(const char* a_szFirst, const char* a_szSecond) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return false;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> NicsSet...");
  if (p->m_eosmonitormode != OS_MONITOR_MODE_SERVICE) {
    OSLOG(OS_LOG_ERROR, "not valid for this mode...%d", int(p->m_eosmonitormode));
    return false;
  }
  // The watcher sends both refresh queries after a successful set.
  return p->m_posdnsmonitor != nullptr && p->m_posdnsmonitor->NicsSet(a_szFirst, a_szSecond);
}

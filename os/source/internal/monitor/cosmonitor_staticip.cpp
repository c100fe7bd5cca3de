// "staticipmonitor": network scanners registered with a fixed address do not
// announce themselves, so the scanner service polls them: the lock port
// tells whether one is there, the scanner's web interface who it is, and
// arrivals and departures go to the monitor as the network watcher's do.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfgprofile.h"
#include "os_cosdevicelist.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbvms.h"

namespace {

// This pause and the wizard pause go through TestScaledMs, so a test run can shorten them; the
// start and stop limits below do not.
constexpr int32_t kStartPauseMs = 10000;
constexpr int32_t kWizardPauseMs = 5000;
constexpr int32_t kSettingsTimeoutMs = 1000;
// Compared with OsTimeNow: an offline record seen within this span is not probed yet.
constexpr uint64_t kRecentSeconds = 60;
constexpr int32_t kStartWaitMs = 10000;
constexpr int32_t kStopWaitMs = 30000;
constexpr size_t kAddressSize = 256;
constexpr size_t kValueSize = 256;

// A run request of 1 means carry on, and StaticipStop sets it to 2. The poller asks again after
// each step that can block, so a stop takes effect between steps.
bool Running(COsThread* a_posthread) { return a_posthread->GetRunRequest() == 1; }

// Zero ids or an empty serial number mean "not obtained". PollOne needs all three before it
// compares them with the record.
struct Identity {
  uint32_t u32Vid = 0;
  uint32_t u32Pid = 0;
  char szSerial[kValueSize] = {};
};

// One GET of the scanner's web interface into the JSON object; false unless
// the answer is 200 with a text the reader takes.
bool GetJson(COsSocket* a_possocket, COsJson* a_posjson, const char* a_szScheme, const char* a_szAddress,
             const char* a_szPath, int32_t a_i32TimeoutMs) {
  // The extra 64 bytes hold the scheme, the separators and the path: "https" with
  // "api/config/settings" takes 28 characters and the terminator. If formatting fails, the
  // function returns before any request is made.
  char szUrl[kAddressSize + 64];
  if (SStrPrintf(szUrl, sizeof(szUrl), "%s://%s/%s", a_szScheme, a_szAddress, a_szPath) < 0) return false;
  void* pvReply = nullptr;
  int32_t i32Length = 0;
  int32_t i32Status = 0;
  const EOSSTS eossts = a_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pvReply, &i32Length, a_i32TimeoutMs,
                                                 nullptr, nullptr, &i32Status);
  bool bLoaded = false;
  if (eossts == OS_STS_SUCCESS && i32Status == 200 && pvReply != nullptr && i32Length > 0) {
    // The reply comes with a length, while Load takes a C string, so the copy supplies the
    // terminating null.
    const std::string strReply(static_cast<const char*>(pvReply), size_t(i32Length));
    bLoaded = a_posjson->Load(strReply.c_str(), nullptr, false);
  }
  // The buffer is released whatever the status was, since a refused or failed request may still
  // have delivered a body. It must come after Load, which reads from the copy made above.
  if (pvReply != nullptr) OsMemFree(pvReply, __FILE__, __LINE__, OS_LOG_MEM, true);
  return bLoaded;
}

// A missing entry gives 0, the same value Identity starts with, so the caller sees it as not
// obtained.
uint32_t HexValue(COsJson* a_posjson, const char* a_szPath) {
  char sz[kValueSize] = {};
  if (!a_posjson->Get(a_szPath, sz, sizeof(sz), nullptr, true, nullptr)) return 0;
  return SStrHexToU32(sz);
}

// On a miss the output is emptied, so nothing left in the buffer can pass for a serial number.
void TextValue(COsJson* a_posjson, const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  if (!a_posjson->Get(a_szPath, a_szOut, a_sizeOut, nullptr, true, nullptr)) a_szOut[0] = '\0';
}

// Who answers at the address: the settings, and for the exempt family the
// status as well.
Identity Collect(COsSocket* a_possocket, COsJson* a_posjson, const OsUsbFind* a_posusbfind, const char* a_szAddress) {
  Identity identity;
  const int32_t i32Level = OsCfgGetTlsSecurityLevel();
  // Level 2 forces https and level 0 forces http. In between the record decides: at level 1 a
  // record with lTls 2 is asked over https, one with lTls 0 over http.
  const char* szScheme = (i32Level == 2 || (i32Level != 0 && a_posusbfind->lTls == 2)) ? "https" : "http";
  // CompareNoCase gives 0 on a match, so this branch serves the families other than the exempt
  // one. For them the settings alone supply the ids and the serial number, and a failed request
  // leaves the identity empty.
  if (cosstring::CompareNoCase(a_posusbfind->szFolder, OS_MONITOR_EXEMPT_FAMILY) != 0) {
    if (GetJson(a_possocket, a_posjson, szScheme, a_szAddress, "api/config/settings", kSettingsTimeoutMs)) {
      identity.u32Vid = HexValue(a_posjson, "SystemStatus.Vid");
      identity.u32Pid = HexValue(a_posjson, "SystemStatus.Pid");
      TextValue(a_posjson, "SystemStatus.SerialNum", identity.szSerial, sizeof(identity.szSerial));
    }
    return identity;
  }
  // For the exempt family the settings request defaults the other way: https unless the level is 0
  // or the record has lTls 1. At level 1 with lTls 0 the settings are read over https and the
  // status below over http.
  const char* szSettingsScheme = (i32Level != 0 && a_posusbfind->lTls != 1) ? "https" : "http";
  if (GetJson(a_possocket, a_posjson, szSettingsScheme, a_szAddress, "api/config/settings", kSettingsTimeoutMs)) {
    identity.u32Vid = HexValue(a_posjson, "SystemStatus.Vid");
    identity.u32Pid = HexValue(a_posjson, "SystemStatus.Pid");
  }
  // For this family the serial number comes from the status alone, so without this answer PollOne
  // rejects the identity even when the settings gave both ids.
  if (GetJson(a_possocket, a_posjson, szScheme, a_szAddress, "api/scanner/status",
              cosmonitor::CfgLong(OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT))) {
    // The settings win: the status fills in an id just where the settings left it at 0.
    if (identity.u32Vid == 0) identity.u32Vid = HexValue(a_posjson, "Status.Vid");
    if (identity.u32Pid == 0) identity.u32Pid = HexValue(a_posjson, "Status.Pid");
    TextValue(a_posjson, "Status.SerialNum", identity.szSerial, sizeof(identity.szSerial));
  }
  return identity;
}

// The ports are stored as text. Text that does not begin with a number gives port 0.
int32_t PortOf(const char* a_szPort) { return static_cast<int32_t>(std::strtol(a_szPort, nullptr, 10)); }

// The poller's state for one run of the thread.
struct Poller {
  COsMonitor* posmonitor;
  COsMonitorImpl* p;
  COsThread* posthread;
  // Also published as m_possocketstaticip, so that StaticipStop can cancel a request from another
  // thread.
  COsSocket* possocket;
  COsJson* posjson;
  // The poller's own copy of the filter list. Its bStaticipOnline flags carry the state from one
  // round to the next; it stays null when polling is disabled.
  COsDeviceList* posdevicelistPoll;
  int32_t i32Retries;
  int32_t i32RetryTimeoutMs;
};

// One static-IP record of the poll list, its reports made from here.
void PollOne(Poller* a_ppoller, OsUsbFind* a_posusbfind) {
  const uint64_t u64Now = uint64_t(OsTimeNow());
  // Holds back an offline record that was seen a short while ago. With u64LastSeen 1000 it is
  // skipped at 1059 and probed from 1060 on. A value of 0 means there is no sighting to wait for,
  // and online records are probed regardless so that a departure is noticed.
  if (!a_posusbfind->bStaticipOnline && a_posusbfind->u64LastSeen != 0 &&
      a_posusbfind->u64LastSeen + kRecentSeconds > u64Now)
    return;
  // A DNS name takes precedence over the stored IPv4 address.
  const char* szHost = a_posusbfind->szIpdns[0] ? a_posusbfind->szIpdns : a_posusbfind->szIpv4;
  char szAddress[kAddressSize] = {};
  // Besides the yes or no, this fills szAddress, which the web requests and the arrival report use
  // from here on.
  const bool bReached = COsUsb::Ping(szHost, PortOf(a_posusbfind->szLockPortOut), PortOf(a_posusbfind->szLockPortIn),
                                     a_ppoller->i32Retries, a_ppoller->i32RetryTimeoutMs, nullptr, szAddress,
                                     sizeof(szAddress), true, a_posusbfind->lTls, a_posusbfind->szFolder);
  // A stop asked for meanwhile: nothing more leaves the poller.
  if (!Running(a_ppoller->posthread)) return;
  OsUsbFind osusbfindReport;
  if (!bReached && a_posusbfind->bStaticipOnline) {
    OSTRACE(OS_LOG_TRACE, "staticip>>> remove device...<%s>", szHost);
    // Cleared before the report, so the departure is reported once and a later round can report an
    // arrival again. The callback gets a copy, with lPnp 2 for a departure where an arrival has 1;
    // the record in the poll list keeps its own lPnp.
    a_posusbfind->bStaticipOnline = 0;
    osusbfindReport = *a_posusbfind;
    osusbfindReport.lPnp = 2;
    a_ppoller->posmonitor->CallbackDns(&osusbfindReport);
    return;
  }
  // No change to report: the scanner is still away, or it is still there.
  if (!bReached || a_posusbfind->bStaticipOnline) return;

  const Identity identity = Collect(a_ppoller->possocket, a_ppoller->posjson, a_posusbfind, szAddress);
  // HttpCancel can end the requests early and leave the identity empty. Checking for the stop
  // first keeps that from being logged as a scanner that failed to answer.
  if (!Running(a_ppoller->posthread)) return;
  // The record stays offline here and at the mismatch below, so the next round that probes it
  // tries again.
  if (identity.u32Vid == 0 || identity.u32Pid == 0 || identity.szSerial[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "staticip>>> failed to collect data for...<%s> <%s>", a_posusbfind->szFolder,
          a_posusbfind->szSerialNumber);
    return;
  }
  // An open lock port shows that some scanner is there, not which one. Unless both ids and the
  // serial number match the record, a different device at the address would be announced under
  // this record's identity.
  if (identity.u32Vid != a_posusbfind->lVid || identity.u32Pid != a_posusbfind->lPid ||
      std::strcmp(identity.szSerial, a_posusbfind->szSerialNumber) != 0) {
    OSLOG(OS_LOG_ERROR, "staticip>>> rerun the connection tool for...<%s> <%s>", a_posusbfind->szFolder,
          a_posusbfind->szSerialNumber);
    return;
  }
  OSTRACE(OS_LOG_TRACE, "staticip>>> add device...<%s> <%s>", szHost, szAddress);
  osusbfindReport = *a_posusbfind;
  osusbfindReport.lPnp = 1;
  osusbfindReport.bStaticipOnline = 0;
  // The report carries the address that was reached, which may differ from the stored one when a
  // DNS name was probed.
  SStrNcpy(osusbfindReport.szIpv4, sizeof(osusbfindReport.szIpv4), szAddress, sizeof(osusbfindReport.szIpv4) - 1);
  // At level 0 the name is replaced by the address as well; at other levels the report keeps the
  // DNS name.
  if (OsCfgGetTlsSecurityLevel() == 0) SStrCpy(osusbfindReport.szIpdns, sizeof(osusbfindReport.szIpdns), szAddress);
  a_ppoller->posmonitor->CallbackDns(&osusbfindReport);
  // Set on the poll list's record after the callback returns, so later rounds look for a departure
  // and do not announce the scanner again.
  a_posusbfind->bStaticipOnline = 1;
}

void Poll(Poller* a_ppoller) {
  COsDeviceList* l = a_ppoller->posdevicelistPoll;
  // A stop ends the walk between records, and the Unlock below the loop is still reached. Since
  // the list is the poller's own copy, a slow probe during the walk does not hold the filter list.
  for (OsUsbFind* pos = l->GetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true);
       pos != nullptr && Running(a_ppoller->posthread); pos = l->GetNext(pos)) {
    if (pos->eosusbwire == OS_USBWIRE_STATICIP) PollOne(a_ppoller, pos);
  }
  l->Unlock();
}

// The filter list's static-IP entries, marked as reported (polling off).
void MarkAllReported(COsDeviceList* a_posdevicelistFilter) {
  if (a_posdevicelistFilter == nullptr) return;
  for (OsUsbFind* pos = a_posdevicelistFilter->GetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true);
       pos != nullptr; pos = a_posdevicelistFilter->GetNext(pos)) {
    // This changes the filter list itself, not a copy.
    if (pos->eosusbwire == OS_USBWIRE_STATICIP) pos->bStaticipOnline = 1;
  }
  a_posdevicelistFilter->Unlock();
}

COsDeviceList* CopyList(COsDeviceList* a_posdevicelistFilter) {
  // A null result means the list could not be created, and the caller's loop then does not run. A
  // missing filter list gives an empty list instead, so the thread keeps going with nothing to
  // probe.
  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist == nullptr || a_posdevicelistFilter == nullptr) return posdevicelist;
  for (OsUsbFind* pos = a_posdevicelistFilter->GetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true);
       pos != nullptr; pos = a_posdevicelistFilter->GetNext(pos))
    posdevicelist->LinkCreate(pos);
  a_posdevicelistFilter->Unlock();
  return posdevicelist;
}

}  // namespace

namespace cosmonitor {

// Shortens a wait by the divisor from the environment: 10000 with a divisor of 100 becomes 100. A
// divisor of 1 or less, or one larger than the wait, leaves the time as it is, so a positive wait
// cannot become 0.
int32_t TestScaledMs(int32_t a_i32Ms) {
  const int32_t i32Divisor = GetEnvLong("OSTEST_TIME_DIVISOR", 1);
  return i32Divisor > 1 && i32Divisor <= a_i32Ms ? a_i32Ms / i32Divisor : a_i32Ms;
}

bool StaticipStart(COsMonitor* a_posmonitor) {
  COsMonitorImpl* p = COsMonitorImpl::Of(*a_posmonitor);
  // Without a thread object there is nothing to start, and that counts as success.
  if (p == nullptr || p->m_posthreadstaticip == nullptr) return true;
  // Cleared before the thread starts; clearing it afterwards could wipe out the 1 the thread has
  // just stored and make the wait below run to its limit.
  p->m_bstaticiprunning.store(0);
  if (p->m_posthreadstaticip->Start("staticipmonitor", &COsMonitor::StaticipThreadProc, a_posmonitor) !=
      OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
    return false;
  }
  // The poller says so as its first step; a thread that never gets there
  // must not hold up the service's start.
  const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (p->m_bstaticiprunning.load() == 0 && p->m_posthreadstaticip->IsRunning() == 2 &&
         std::chrono::steady_clock::now() < tpEnd)
    OsSleep(1);
  // A late thread is logged, yet the result is still true: false is kept for a thread that could
  // not be started.
  if (p->m_bstaticiprunning.load() == 0) OSLOG(OS_LOG_ERROR, "usbpnp>>> staticipmonitor did not start in time...");
  return true;
}

void StaticipStop(COsMonitorImpl* a_p) {
  if (a_p == nullptr || a_p->m_posthreadstaticip == nullptr) return;
  // The stop request comes before the cancel. In the other order the poller could see its request
  // fail, find itself still running and begin another one.
  a_p->m_posthreadstaticip->SetRunRequest(2, true);
  {
    // A scanner's web request in progress ends now, not after its time-out.
    std::lock_guard<std::mutex> lock(a_p->m_mutexstaticip);
    // The mutex keeps the socket alive during the call: the thread sets this pointer to null under
    // the same mutex before it deletes the socket.
    if (a_p->m_possocketstaticip != nullptr) a_p->m_possocketstaticip->HttpCancel(1);
  }
  a_p->m_posthreadstaticip->Stop(false, kStopWaitMs);
}

}  // namespace cosmonitor

int32_t COsMonitor::StaticipThreadProc(COsThread* a_posthread) {
  COsMonitor* posmonitor = static_cast<COsMonitor*>(a_posthread->GetArg());
  // Staticip has several early returns; running it from here lets Exit follow whichever one is
  // taken.
  if (posmonitor != nullptr) posmonitor->Staticip(a_posthread);
  a_posthread->Exit();
  return 0;
}

void COsMonitor::Staticip(COsThread* a_posthread) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "staticip>>> started...");
  // Stored before the first pause, because StaticipStart is waiting for it and would otherwise sit
  // through that pause too.
  p->m_bstaticiprunning.store(1);
  if (!Running(a_posthread)) {
    OSTRACE(OS_LOG_TRACE, "staticip>>> early shutdown...");
    return;
  }
  a_posthread->WaitEvent(cosmonitor::TestScaledMs(kStartPauseMs), __FILE__, __LINE__);
  if (!Running(a_posthread)) {
    OSTRACE(OS_LOG_TRACE, "staticip>>> early shutdown...");
    return;
  }
  Poller poller{this,
                p,
                a_posthread,
                OsMemNew(COsSocket),
                OsMemNew(COsJson),
                nullptr,
                cosmonitor::CfgLong(OS_CFGTAG_FORCENETSTATICIPRETRIES),
                cosmonitor::CfgLong(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT)};
  // Either allocation can fail alone, so each is checked before it is released. The socket has not
  // been published yet, so no lock is needed here.
  if (poller.possocket == nullptr || poller.posjson == nullptr) {
    OSLOG(OS_LOG_ERROR, "staticip>>> OsMemNew failed...");
    if (poller.possocket != nullptr) OsMemDelete(poller.possocket);
    if (poller.posjson != nullptr) OsMemDelete(poller.posjson);
    return;
  }
  {
    // From here until the pointer is cleared at the end, StaticipStop can cancel a request on this
    // socket.
    std::lock_guard<std::mutex> lock(p->m_mutexstaticip);
    p->m_possocketstaticip = poller.possocket;
  }
  const int32_t i32ProbeMs = cosmonitor::CfgLong(OS_CFGTAG_FORCENETSTATICIPPROBE);
  // A probe interval of 0 turns polling off. The static-IP entries are then marked as online
  // without a probe, and the thread runs on to its cleanup.
  if (i32ProbeMs == 0) {
    OSTRACE(OS_LOG_TRACE, "staticip>>> disabled...");
    MarkAllReported(p->m_posdevicelistfilter);
  } else {
    OSTRACE(OS_LOG_TRACE, "staticip>>> enabled...");
    poller.posdevicelistPoll = CopyList(p->m_posdevicelistfilter);
    // The first round starts without a pause. Later ones wait the configured interval, or the
    // wizard pause while the setup wizard runs, so that interval is chosen anew before each round.
    for (bool bFirst = true; poller.posdevicelistPoll != nullptr && Running(a_posthread); bFirst = false) {
      int32_t i32PauseMs = i32ProbeMs;
      if (bFirst)
        i32PauseMs = 0;
      else if (OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr))
        i32PauseMs = cosmonitor::TestScaledMs(kWizardPauseMs);
      if (i32PauseMs > 0) a_posthread->WaitEvent(i32PauseMs, __FILE__, __LINE__);
      if (!Running(a_posthread)) break;
      Poll(&poller);
      if (!Running(a_posthread)) break;
      // With no DNS monitor present, net.list is written from here after each completed round. It
      // is written from the monitor's cache, not from the poll list.
      if (p->m_posdnsmonitor == nullptr)
        COsDeviceList::UpdateFile("net.list", p->m_posdevicelistcache, nullptr, nullptr, nullptr, false, false,
                                  __FILE__, __LINE__);
    }
    OSTRACE(OS_LOG_TRACE, "staticip>>> exiting thread...");
  }
  {
    // Must come before the deletes below: once the pointer is null under the mutex, StaticipStop
    // can no longer reach the socket.
    std::lock_guard<std::mutex> lock(p->m_mutexstaticip);
    p->m_possocketstaticip = nullptr;
  }
  if (poller.posdevicelistPoll != nullptr) OsMemDelete(poller.posdevicelistPoll);
  OsMemDelete(poller.possocket);
  OsMemDelete(poller.posjson);
}

// The Monitor thread: which scanner to watch, then its USB or network cycle
// until the channel stops; the withdrawal of this computer's registration
// and the notices that the buttons changed.
#include <cstdlib>
#include <cstring>

#include "internal/http/cosusbhttp_event.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_json.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgpath.h"
#include "os_coscfgprofile.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"

namespace cosusbhttp {

namespace {

// Used wherever a pass has nothing to watch: no list, a list too short, no first device, or a USB
// cycle without a reader. Pause can end it sooner.
constexpr int32_t kListWaitMs = 5000;
constexpr int32_t kListLockMs = 5000;
// A list text under 32 characters counts as no list yet and is freed unparsed; the thread waits
// and looks again.
constexpr size_t kListMin = 32;
// The pause between two attempts to get the settings over USB; only a pause that runs its full
// length leads to another attempt.
constexpr int32_t kSettingsRetryMs = 10000;
constexpr int32_t kUpdateWaitMs = 5000;
// Stands in for the cool-down after a failed registration while the setup wizard or the
// uninstaller runs, so that the next attempt comes after 5 s instead of the default 30 s.
constexpr int32_t kInstallerPauseMs = 5000;
// The time given to the single withdrawal request of a caller that does not wait; the repeated
// form gives each request kDeleteMs.
constexpr int32_t kDeleteQuickMs = 1000;
constexpr int32_t kDeleteMs = 2000;
constexpr int32_t kRetryPauseMs = 100;
// The length without the terminating zero: MonitorNet's buffer is one larger, 128 bytes. A URL
// that does not fit ends the network loop.
constexpr size_t kLongPollUrlMax = 127;
// Serves both to start the watch and to recognize it later by searching the reported name, so the
// two uses must keep sharing this one text.
constexpr char kButtonsWatch[] = "COsUsbHttp::MonitorStart(.buttons)";

// A millisecond tag of the main section (its default when unset).
int32_t TagMs(int32_t a_i32Tag, int32_t a_i32Default) {
  return static_cast<int32_t>(CfgNumber(a_i32Tag, a_i32Default));
}

// The cycles' tags, read at the start of a cycle.
struct Timing {
  // The time limit of the long poll, also given to LongPollUrl. The trace shows it less 5000, so
  // the default 35000 appears as 30000.
  int32_t i32GetEvent;
  // Waited once per network cycle, between starting the buttons watch and the first registration.
  int32_t i32Settling;
  // Waited after a poll that failed or brought no reply, so that a silent scanner is not asked in
  // a tight loop.
  int32_t i32Waiting;
  // Waited after a refused or failed registration, while no user name is set and while the logout
  // file exists.
  int32_t i32CoolDown;
  // A switch rather than a time: any value but 0 turns on the check for the logout file.
  int32_t i32LogoutSupported;
};

// MonitorNet calls this once before its loop, so a tag changed while the loop runs does not reach
// that loop.
Timing ReadTiming() {
  Timing timing;
  timing.i32GetEvent = TagMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000);
  timing.i32Settling = TagMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, 2000);
  timing.i32Waiting = TagMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, 5000);
  timing.i32CoolDown = TagMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, 30000);
  timing.i32LogoutSupported = TagMs(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, 0);
  return timing;
}

// Both the channel's own flag and the thread's run request must allow going on. The cycles ask
// again after each long wait or request, since either may have changed meanwhile.
bool Running(const COsUsbHttpImpl* a_pimpl, COsThread* a_posthread) {
  return !a_pimpl->m_bStopping && a_posthread->GetRunRequest() == 1;
}

// A wait on the thread's event: a stop or a log-on change ends it early.
EOSSTS Pause(COsThread* a_posthread, int32_t a_i32Ms) { return a_posthread->WaitEvent(a_i32Ms, __FILE__, __LINE__); }

// Makes sure that one watch on the buttons file exists, and gives the result through a_peossts
// when the caller wants it. A failure is logged and does not end the cycle.
void WatchButtons(COsUsbHttpImpl* a_pimpl, COsUsbHttp* a_posusbhttp, const char* a_szCycle, EOSSTS* a_peossts) {
  EOSSTS eossts = OS_STS_FAIL;
  // The watch of an earlier cycle runs until the stop: it is kept, not
  // started a second time (which the file monitor refuses).
  char szName[128] = "";
  EOSSTS eosstsWatch = OS_STS_FAIL;
  // The running watch is kept only if its status can be read, its name holds the tag and its state
  // is not OS_STS_FILE_NOTFOUND; if one of these fails, the branch below starts a watch.
  if (a_pimpl->m_posfile != nullptr &&
      a_pimpl->m_posfile->MonitorGetStatus(nullptr, szName, sizeof(szName), &eosstsWatch, nullptr, nullptr) ==
          OS_STS_SUCCESS &&
      std::strstr(szName, kButtonsWatch) != nullptr && eosstsWatch != OS_STS_FILE_NOTFOUND) {
    eossts = OS_STS_SUCCESS;
  } else if (a_pimpl->m_posfile != nullptr) {
    // The COsUsbHttp pointer is the user value that UpdateOcpCallback gets back and calls, so the
    // object must live as long as the watch does.
    eossts = a_pimpl->m_posfile->MonitorFolder(kButtonsWatch, a_pimpl->m_szButtonsFolder, a_pimpl->m_szButtonsName,
                                               &COsUsbHttp::UpdateOcpCallback, a_posusbhttp);
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::%s: MonitorStart failed...<%s>", a_szCycle, a_pimpl->m_szButtonsFile);
  }
  if (a_peossts != nullptr) *a_peossts = eossts;
}

// The network base URL from the TLS level and the scanner's record.
void NetBaseUrl(COsUsbHttpImpl* a_pimpl) {
  // Level 2 and above takes https whatever the scanner reports, level 1 takes it only when the
  // record's lTls is 2, and a lower level takes http. Level 1 with lTls 1 therefore gives http.
  const int32_t i32Level = OsCfgGetTlsSecurityLevel();
  const OsUsbFind& find = a_pimpl->m_osusbfind;
  const bool bTls = i32Level >= 2 || (i32Level == 1 && find.lTls == 2);
  if (bTls) {
    // With TLS the szIpdns name is preferred and the network address is used only when that name
    // is empty; plain http uses the network address directly.
    SStrPrintf(a_pimpl->m_szBaseUrl, sizeof(a_pimpl->m_szBaseUrl), "https://%s",
               find.szIpdns[0] != '\0' ? find.szIpdns : find.szNetworkAddress);
  } else {
    SStrPrintf(a_pimpl->m_szBaseUrl, sizeof(a_pimpl->m_szBaseUrl), "http://%s", find.szNetworkAddress);
  }
  OSTRACE(OS_LOG_TRACE, "event>>> server <%s>", a_pimpl->m_szBaseUrl);
}

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing. The withdrawal loop relies on this, because it uses one variable for each of its
// requests.
void FreeReply(void*& a_rpv) {
  if (a_rpv != nullptr) OsMemFree(a_rpv, __FILE__, __LINE__, OS_LOG_MEM, true);
  a_rpv = nullptr;
}

}  // namespace

}  // namespace cosusbhttp

using cosusbhttp::Pause;
using cosusbhttp::Running;

// Each pass takes a device list, copies its first device into m_osusbfind and runs the cycle for
// that device's wire. Passes repeat while there is no usable list or device, or when a cycle
// returns OS_STS_SUCCESS without the channel stopping; other results end the loop and become the
// return value.
EOSSTS COsUsbHttp::Monitor(COsThread* a_posthread) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return OS_STS_FAIL;
  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    p->m_lMonitorStatus = OS_STS_FAIL;
    return OS_STS_FAIL;
  }
  EOSSTS eossts = OS_STS_SUCCESS;
  bool bEnded = false;
  while (!bEnded) {
    if (!Running(p, a_posthread)) {
      p->m_lMonitorStatus = OS_STS_CANCEL;
      break;
    }
    char* pszList = nullptr;
    // A list handed over in memory goes before the file and is used once: it is cleared after the
    // copy, so the next pass reads the file unless a new text was put there.
    if (p->m_szDeviceList[0] != '\0') {
      pszList = OsStrDup(p->m_szDeviceList, __FILE__, __LINE__, 0, 0);
      p->m_szDeviceList[0] = '\0';
    } else {
      uint32_t u32Read = 0;
      if (OsFileReadNoFollow(p->m_szDeviceListFile, &pszList, true, 0, &u32Read, cosusbhttp::kListLockMs) !=
          OS_STS_SUCCESS) {
        pszList = nullptr;
      }
    }
    // A list that cannot be read is no error, only nothing to watch yet: the status stays
    // OS_STS_SUCCESS and the pass is repeated after the wait.
    if (pszList == nullptr) {
      p->m_lMonitorStatus = OS_STS_SUCCESS;
      Pause(a_posthread, cosusbhttp::kListWaitMs);
      continue;
    }
    if (std::strlen(pszList) < cosusbhttp::kListMin) {
      OsMemFree(pszList, __FILE__, __LINE__, OS_LOG_MEM, true);
      Pause(a_posthread, cosusbhttp::kListWaitMs);
      continue;
    }
    posdevicelist->LinkFreeAll();
    const EOSSTS eosstsLoad = posdevicelist->Load(true, pszList);
    // Freed before the result of the load is looked at, so that the failing way out does not leak
    // the text.
    OsMemFree(pszList, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (eosstsLoad != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::Monitor: Load failed...%d", eosstsLoad);
      p->m_lMonitorStatus = OS_STS_FAIL;
      eossts = eosstsLoad;
      break;
    }
    OsUsbFind* pfind = posdevicelist->GetFirst("COsUsbHttp::Monitor", __FILE__, __LINE__, true);
    // The record is copied before Unlock, and afterwards pfind is only compared with null. The
    // cycles work on the copy and never on the list's own entry.
    if (pfind != nullptr) p->m_osusbfind = *pfind;
    posdevicelist->Unlock();
    if (pfind == nullptr) {
      Pause(a_posthread, cosusbhttp::kListWaitMs);
      continue;
    }
    // Any wire other than USB is handled as a network scanner.
    if (p->m_osusbfind.eosusbwire == OS_USBWIRE_USB) {
      eossts = MonitorUsb(a_posthread);
      // Asked before the result is looked at, because a stop can make the cycle return almost
      // anything, OS_STS_SUCCESS included, which would otherwise start another pass.
      if (p->m_bStopping) {
        OSTRACE(OS_LOG_TRACE, "event>>> exit...");
        p->m_lMonitorStatus = OS_STS_OFFLINE;
        bEnded = true;
      } else if (eossts == OS_STS_SUCCESS) {
        // Woken while asking for the settings, or no reader to run: the
        // next pass opens the pipes again (the cycle closes these first).
      } else if (eossts == OS_STS_UPDATE) {
        OSTRACE(OS_LOG_TRACE, "event>>> .filter has been updated...");
        p->m_lMonitorStatus = OS_STS_CANCEL;
        bEnded = true;
      } else if (eossts == OS_STS_OFFLINE) {
        OSLOG(OS_LOG_ERROR, "event>>> offline...");
        p->m_lMonitorStatus = OS_STS_OFFLINE;
        bEnded = true;
      } else {
        bEnded = true;
      }
    } else {
      // MonitorNet returns OS_STS_OFFLINE or OS_STS_FAIL, so a network cycle that ends also ends
      // this loop.
      eossts = MonitorNet(a_posthread);
      if (eossts == OS_STS_OFFLINE) {
        p->m_lMonitorStatus = OS_STS_OFFLINE;
        bEnded = true;
      } else if (eossts != OS_STS_SUCCESS) {
        bEnded = true;
      }
    }
  }
  OsMemDelete(posdevicelist);
  p->m_lMonitorStatus = OS_STS_SUCCESS;
  return eossts;
}

// Opens the device, repeats the settings request until it gives something other than a failure,
// then starts the buttons watch and hands over to ReadUsb. Its result tells Monitor what to do:
// OS_STS_SUCCESS asks for another pass, OS_STS_OFFLINE and OS_STS_UPDATE end the thread's loop.
EOSSTS COsUsbHttp::MonitorUsb(COsThread* a_posthread) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  SStrCpy(p->m_szBaseUrl, sizeof(p->m_szBaseUrl), "http://usb");
  // A cycle that ended left its pipes open: they are closed before the
  // device is opened again, so that one set is open at a time.
  if (p->m_hBulkinterrupt != nullptr || p->m_hBulkoutinterrupt != nullptr) UsbClose();
  if (UsbOpen() != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::MonitorUsb: UsbOpen failed...");
    p->m_lMonitorStatus = OS_STS_FAIL;
    return OS_STS_OFFLINE;
  }
  p->m_lMonitorStatus = OS_STS_SUCCESS;
  HttpTest();
  // With m_bSkipConfigSettings set the settings are not asked for at all, and the same flag later
  // keeps ReadUsb from being started.
  while (!p->m_bSkipConfigSettings) {
    const EOSSTS eossts = GetApiConfigSettings(1);
    if (eossts == OS_STS_FAIL) {
      OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::MonitorUsb: GetApiConfigSettings failed. GWJ asleep?");
      const EOSSTS eosstsWait = Pause(a_posthread, cosusbhttp::kSettingsRetryMs);
      OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::MonitorUsb: done waiting...%d", eosstsWait);
      // Only a wait that ran out leads to a new request. A stop noticed after a full wait returns
      // OS_STS_SUCCESS, which Monitor reads together with m_bStopping; a wait that was woken
      // returns its own status, so OS_STS_SUCCESS there makes Monitor open the device again.
      if (eosstsWait == OS_STS_TIMEOUT && Running(p, a_posthread)) continue;
      return eosstsWait == OS_STS_TIMEOUT ? OS_STS_SUCCESS : eosstsWait;
    }
    if (eossts == OS_STS_UPDATE) {
      OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::MonitorUsb: .filter file updated, wait to be killed...");
      Pause(a_posthread, cosusbhttp::kUpdateWaitMs);
      OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::MonitorUsb: done waiting...%d", OS_STS_UPDATE);
      // Returned whether the wait ran out or was woken, since the changed filter file ends the
      // cycle in both cases.
      return OS_STS_UPDATE;
    }
    break;
  }
  EOSSTS eosstsWatch = OS_STS_FAIL;
  cosusbhttp::WatchButtons(p, this, "MonitorUsb", &eosstsWatch);
  p->m_bButtonsChanged = 0;
  if (!p->m_bSkipConfigSettings) {
    p->m_bButtonsChanged = 1;
    // The reader's result goes to Monitor unchanged. The pipes are not closed here; the next call
    // closes them at its top.
    return ReadUsb(a_posthread, nullptr, nullptr, -1, 0, 0, 0, 0, nullptr);
  }
  // No reader runs: the thread rests until it is woken or stopped rather
  // than opening the device again and again.
  Pause(a_posthread, cosusbhttp::kListWaitMs);
  return eosstsWatch;
}

// Registers this computer with the scanner, then long-polls it for events and queues each one.
// m_bButtonsChanged drives the registration: whoever sets it makes the next pass withdraw and post
// again before it polls.
EOSSTS COsUsbHttp::MonitorNet(COsThread* a_posthread) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  cosusbhttp::NetBaseUrl(p);
  const cosusbhttp::Timing timing = cosusbhttp::ReadTiming();
  char szLogout[512] = "";
  // The path is filled only when the switch is on; an empty path also turns the check in the loop
  // off.
  if (timing.i32LogoutSupported != 0) {
    COsCfg::PathGet(szLogout, sizeof(szLogout), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_LOGOUT, nullptr, nullptr,
                    nullptr, nullptr);
  }
  // A socket of an earlier cycle is used again: it stays until the stop.
  if (p->m_possocket == nullptr) p->m_possocket = OsMemNew(COsSocket);
  COsJson* posjson = OsMemNew(COsJson);
  // A socket that was created stays in m_possocket for a later cycle; only the local object is
  // given back.
  if (p->m_possocket == nullptr || posjson == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    OsMemDelete(posjson);
    p->m_lMonitorStatus = OS_STS_SUCCESS;
    return OS_STS_FAIL;
  }
  HttpTest();
  if (!Running(p, a_posthread)) {
    p->m_lMonitorStatus = OS_STS_SUCCESS;
  } else {
    // The result is not looked at: unlike the USB cycle, this one goes on to register without the
    // settings.
    GetApiConfigSettings(0);
    p->m_lMonitorStatus = OS_STS_SUCCESS;
    cosusbhttp::WatchButtons(p, this, "MonitorNet", nullptr);
    Pause(a_posthread, timing.i32Settling);
    // Set after the settling time so that the first pass of the loop registers, even if the
    // buttons file did not change.
    p->m_bButtonsChanged = 1;
  }
  bool bLogoutSeen = false;
  while (Running(p, a_posthread)) {
    // While the wizard or the uninstaller runs, each pass marks the buttons as changed, so the
    // registration is renewed before every poll.
    const bool bInstaller = OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr) ||
                            OsUsbIsSetupWizardRunning(OS_USB_UNINSTALLER, nullptr);
    if (bInstaller) {
      OSTRACE(OS_LOG_TRACE, "event>>> installer is running...");
      p->m_bButtonsChanged = 1;
    }
    if (timing.i32LogoutSupported != 0 && szLogout[0] != '\0' && OsFileExists(szLogout)) {
      // The registration is withdrawn once per appearance of the file. If the file is there for
      // three passes, one DELETE goes out and three pauses follow; once it is gone, the mark set
      // here brings the registration back.
      if (!bLogoutSeen) DeleteApiScannerEvent(0, 1, 1);
      bLogoutSeen = true;
      p->m_bButtonsChanged = 1;
      Pause(a_posthread, timing.i32CoolDown);
      continue;
    }
    bLogoutSeen = false;
    // Without a user name nothing is sent. The mark is set so that the first pass with a name
    // registers.
    if (p->m_szUserName[0] == '\0') {
      p->m_bButtonsChanged = 1;
      Pause(a_posthread, timing.i32CoolDown);
      continue;
    }
    if (p->m_bButtonsChanged) {
      const int32_t i32Pause = bInstaller ? cosusbhttp::kInstallerPauseMs : timing.i32CoolDown;
      // Cleared before the requests, not after them: a change that arrives during the DELETE or
      // the POST sets it again and is handled on the next pass instead of being lost.
      p->m_bButtonsChanged = 0;
      // The old registration is withdrawn before the new post. Only OS_STS_NOTOWNER holds the post
      // back; after any other failure it is still tried.
      if (DeleteApiScannerEvent(0, 1, 1) == OS_STS_NOTOWNER) {
        p->m_bButtonsChanged = 1;
        Pause(a_posthread, i32Pause);
        continue;
      }
      if (!Running(p, a_posthread)) break;
      if (PostApiScannerEvent(1, 1) != OS_STS_SUCCESS) {
        p->m_bButtonsChanged = 1;
        // Asked again because the wizard may have started during the post; the shorter pause then
        // applies even if it was not running at the top of the pass.
        const bool bInstallerNow = OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr) ||
                                   OsUsbIsSetupWizardRunning(OS_USB_UNINSTALLER, nullptr);
        Pause(a_posthread, bInstallerNow ? cosusbhttp::kInstallerPauseMs : i32Pause);
        continue;
      }
    }
    char szUrl[cosusbhttp::kLongPollUrlMax + 1];
    if (!cosusbhttp::LongPollUrl(p, timing.i32GetEvent, szUrl, sizeof(szUrl))) {
      OSLOG(OS_LOG_ERROR, "event>>> long poll URL too long...<%s>", p->m_szBaseUrl);
      break;
    }
    OSTRACE(OS_LOG_TRACE, "event>>> req <GET> <%s> <%d>", szUrl, timing.i32GetEvent - 5000);
    void* pvReply = nullptr;
    int32_t i32Length = 0;
    int32_t i32Status = 0;
    // Checked right before the request: a stop cancels a request that runs,
    // and one that finds the channel stopping is not sent at all.
    if (!Running(p, a_posthread)) break;
    // This call blocks until an event comes, the time runs out or UpdateOcp cancels it. A cancel
    // for changed buttons has already set m_bButtonsChanged, so a following pass registers anew.
    const EOSSTS eossts = p->m_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pvReply, &i32Length,
                                                      timing.i32GetEvent, nullptr, nullptr, &i32Status);
    if (!Running(p, a_posthread) || eossts == OS_STS_OFFLINE) {
      OSTRACE(OS_LOG_TRACE, "event>>> rsp <cancel>");
      cosusbhttp::FreeReply(pvReply);
      break;
    }
    if (eossts == OS_STS_SUCCESS && pvReply != nullptr) {
      const char* szReply = static_cast<const char*>(pvReply);
      OSTRACE(OS_LOG_TRACE, "event>>> rsp <%s>", szReply);
      bool bLeave = false;
      // A 200 carries an event, a 403 leaves the loop, and 408 and 420 simply poll again. Another
      // status, such as 500, marks the registration for renewal on the next pass.
      if (i32Status == 200) {
        // Only a whole JSON object is an event: anything else (cut short,
        // trailing text) is dropped, and its number is not taken.
        if (!cosusbhttp::SplitJsonObject(szReply, static_cast<size_t>(i32Length > 0 ? i32Length : 0), nullptr)) {
          OSLOG(OS_LOG_ERROR, "event>>> rsp not one JSON object, dropped...<%s>", szReply);
        } else {
          // The event's number is taken before the text is queued, and both steps run only for a
          // reply that passed the check above.
          cosusbhttp::ApplyEventSeqNum(p, szReply);
          cosusbhttp::QueueEvent(p, 0, szReply);
        }
      } else if (i32Status == 403) {
        bLeave = true;
      } else if (i32Status != 408 && i32Status != 420) {
        p->m_bButtonsChanged = 1;
      }
      cosusbhttp::FreeReply(pvReply);
      if (bLeave) break;
      // No pause after an answer: the next poll starts at once, so that events following closely
      // are not held up.
      continue;
    }
    OSTRACE(OS_LOG_TRACE, "event>>> rsp <nodata> <%d> <%d>", eossts, i32Length);
    cosusbhttp::FreeReply(pvReply);
    // The Running check spares a stopping channel this wait.
    if (Running(p, a_posthread)) Pause(a_posthread, timing.i32Waiting);
  }
  DeleteApiScannerEvent(0, 1, 1);
  OsMemDelete(posjson);
  return OS_STS_OFFLINE;
}

// Withdraws the registration, either with one short request or by repeating it until the scanner
// gives a final answer. A 403 in either form returns OS_STS_NOTOWNER and may leave a word for the
// set-up wizard.
EOSSTS COsUsbHttp::DeleteApiScannerEvent(uint8_t a_bDrain, uint8_t a_bWait, uint8_t a_bLock) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  OSTRACE(OS_LOG_TRACE, "event>>> DeleteApiScannerEvent enter(%d,%d,%d)...", a_bDrain, a_bWait, a_bLock);
  if (p == nullptr) return OS_STS_FAIL;
  if (OsCfgIsWiaHost() != 0) return OS_STS_NOTOWNER;
  // The lock is taken only in the waiting form, so the quick way out above the loop has nothing to
  // release.
  const bool bLocked = a_bWait && a_bLock;
  if (bLocked) OsSyncSpinLock(&p->m_lStatusLock);
  if (a_bDrain) DrainUsb(0);
  char szPath[128];
  SStrPrintf(szPath, sizeof(szPath), "api/scanner/event?PCID=%s", p->m_szPcid);
  char* pszReply = nullptr;
  int32_t i32Length = 0;
  uint32_t u32Status = 0;
  EOSSTS eossts = OS_STS_CANCEL;
  // A caller that does not wait still gets the repeated form when m_bSkipConfigSettings is set,
  // but without the lock.
  if (!a_bWait && !p->m_bSkipConfigSettings) {
    WriteRead("DELETE", szPath, nullptr, 0, &pszReply, &i32Length, cosusbhttp::kDeleteQuickMs, 1, &u32Status, 0);
    OSTRACE(OS_LOG_TRACE, "event>>> DeleteApiScannerEvent exit (%u) not waiting...", u32Status);
    cosusbhttp::FreeReply(reinterpret_cast<void*&>(pszReply));
    // 404 and 405 count as done, just like 200; only a 403 goes on to the shared end of the
    // method.
    if (u32Status != 403)
      return u32Status == 200 || u32Status == 404 || u32Status == 405 ? OS_STS_SUCCESS : OS_STS_FAIL;
  } else {
    // The flag is looked at before each request, so a stop ends a series of 429 answers. If it is
    // already set, no request goes out and the result stays OS_STS_CANCEL.
    while (!p->m_bStopping) {
      // Reset for each round, so that the 429 of an earlier round cannot be taken for the answer
      // to this one.
      u32Status = 0;
      const EOSSTS eosstsRequest =
          WriteRead("DELETE", szPath, nullptr, 0, &pszReply, &i32Length, cosusbhttp::kDeleteMs, 1, &u32Status, 0);
      cosusbhttp::FreeReply(reinterpret_cast<void*&>(pszReply));
      // An exchange that succeeded without giving a status (0) also counts as done.
      if ((eosstsRequest == OS_STS_SUCCESS && u32Status == 0) || u32Status == 200 || u32Status == 404 ||
          u32Status == 405) {
        eossts = OS_STS_SUCCESS;
        break;
      }
      // Too many requests: the same request is repeated after 100 ms, with no limit but the stop.
      if (u32Status == 429) {
        OsSleep(cosusbhttp::kRetryPauseMs);
        continue;
      }
      eossts = eosstsRequest;
      break;
    }
    // Released before the 403 check, so that both ways out leave the lock free.
    if (bLocked) OsSyncSpinUnlock(&p->m_lStatusLock);
    OSTRACE(OS_LOG_TRACE, "event>>> DeleteApiScannerEvent exit...(%d)", eossts);
    if (u32Status != 403) return eossts;
  }
  // Reached only after a 403. The word is written only during a set-up or uninstall whose
  // filter-set file exists, and only while there is no status file, so an outcome already written
  // there stays.
  if ((OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr) ||
       OsUsbIsSetupWizardRunning(OS_USB_UNINSTALLER, nullptr)) &&
      OsFileExists(p->m_szPiFilterSetFile) && !OsFileExists(p->m_szPiStatusFile)) {
    OsFileReplaceFile(p->m_szPiStatusFile, "notowner", false, 0, kFileModeRecord);
    OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::PostApiScannerEvent: pistatus write %s: <notowner>",
            p->m_szPiStatusFile);
  }
  return OS_STS_NOTOWNER;
}

bool COsUsbHttp::UpdateOcp(uint8_t a_bWake) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  OSTRACE(OS_LOG_TRACE, "event>>> COsUsbHttp::UpdateOcp()");
  if (p == nullptr) return true;
  // Set before the poll is cancelled: the woken loop must find the mark, or it would poll again
  // without registering.
  p->m_bButtonsChanged = 1;
  // While the channel stops, its own cancel ends the poll and keeps later
  // requests off; a cancel from here would lift that.
  if (a_bWake && !p->m_bStopping) {
    // A socket means that the network cycle waits in HttpRequest, which the cancel ends; without
    // one, the open interrupt pipe means USB, whose wake event is set instead.
    if (p->m_possocket != nullptr) {
      p->m_possocket->HttpCancel(0);
    } else if (p->m_hBulkinterrupt != nullptr) {
      p->m_hEventWake.Set();
    }
  }
  return true;
}

EOSSTS COsUsbHttp::UpdateOcpCallback(COsFile* a_posfile) {
  uint8_t u8Initial = 0;
  void* pvUser = nullptr;
  // The watch passes no user value directly, so it is fetched from the file monitor's status. If
  // that fails nothing is done, and success is returned all the same.
  if (a_posfile == nullptr ||
      a_posfile->MonitorGetStatus(&u8Initial, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS) {
    return OS_STS_SUCCESS;
  }
  // A report flagged as initial is not taken as a change, so it neither sets the mark nor cancels
  // a running poll.
  if (u8Initial != 0 || pvUser == nullptr) return OS_STS_SUCCESS;
  static_cast<COsUsbHttp*>(pvUser)->UpdateOcp(1);
  return OS_STS_SUCCESS;
}

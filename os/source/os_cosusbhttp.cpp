// The event channel object: its files, its threads, start and stop, and the
// owner's log-on notice.
#include "os_cosusbhttp.h"

#include <algorithm>
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbvms.h"
#include "os_cosxml.h"

namespace {

using cosusbhttp::CfgNumber;

// Guards the test-and-set of m_bStopping of every channel.
volatile uint32_t s_lStoppingLock = 0;

// Maps the elements of the buttons XML to handler names. The "this" in them is the name under
// which the constructor registers the channel object, so the two have to match.
constexpr const char* kOcpButtonsTemplate =
    "<ocpbuttons enter='this.EnterOcpbuttons' exit='this.ExitOcpbuttons'>\n"
    "\t<displayimage exit='this.ExitOcpbuttonsDisplayimage'></displayimage>\n"
    "\t<displaystring exit='this.ExitOcpbuttonsDisplaystring'></displaystring>\n"
    "\t<securitypin exit='this.ExitOcpbuttonsSecuritypin'></securitypin>\n"
    "\t<button enter='this.EnterOcpbuttonsButton' exit='this.ExitOcpbuttonsButton'>\n"
    "\t\t<buttonnumber exit='this.ExitOcpbuttonsButtonButtonnumber'></buttonnumber>\n"
    "\t\t<text exit='this.ExitOcpbuttonsButtonText'></text>\n"
    "\t\t<papersource exit='this.ExitOcpbuttonsButtonPapersource'></papersource>\n"
    "\t\t<filename exit='this.ExitOcpbuttonsButtonFilename'></filename>\n"
    "\t\t<ocpgraphiclocation exit='this.ExitOcpbuttonsButtonOcpgraphiclocation'></ocpgraphiclocation>\n"
    "\t\t<program exit='this.ExitOcpbuttonsButtonProgram'></program>\n"
    "\t</button>\n"
    "</ocpbuttons>\n";

// The bound for stopping one thread. It is twice the default long-poll time of 35000 ms that
// MonitorStart uses.
constexpr int32_t kThreadStopMs = 70000;
constexpr int32_t kPcidLockMs = 5000;

// A path that cannot be had becomes an empty text, so a stale or half-written one is not left
// behind. The buffer needs room for at least one character.
bool CfgPath(char* a_szOut, size_t a_sizeOut, EOSPATH a_eospath) {
  if (COsCfg::PathGet(a_szOut, a_sizeOut, a_eospath, nullptr, nullptr, nullptr, nullptr) == OS_STS_SUCCESS) {
    return true;
  }
  a_szOut[0] = '\0';
  return false;
}

// A missing configuration or value reads as an empty text, so callers need no NULL check.
const char* CfgText(int32_t a_i32Tag) {
  const char* sz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag) : nullptr;
  return sz != nullptr ? sz : "";
}

// The PC id of the file: read, checked, made anew when missing or broken.
// The id itself never goes into the log.
void SettlePcid(COsUsbHttpImpl* a_p, const char* a_szFile) {
  char szRead[64] = {};
  uint32_t u32Read = 0;
  // One byte less than the buffer is offered, so the zeroed last byte terminates whatever was
  // read.
  const EOSSTS eosstsRead = OsFileReadNoFollow(a_szFile, szRead, true, sizeof(szRead) - 1, &u32Read, kPcidLockMs);
  // A missing file leads straight to a new id. A busy file is left alone: it is neither deleted
  // nor replaced while it exists, and the id stays empty for this object.
  bool bNew = eosstsRead == OS_STS_FILE_NOTFOUND;
  if (eosstsRead == OS_STS_SUCCESS && cosusbhttp::IsPcid(szRead)) {
    SStrCpy(a_p->m_szPcid, sizeof(a_p->m_szPcid), szRead);
  } else if (eosstsRead != OS_STS_FILE_NOTFOUND && eosstsRead != OS_STS_BUSY) {
    // Broken, or too long to be an id at all: replaced, never shown.
    OsFileDelete(a_szFile, 2, false, false, false);
    OSLOG(OS_LOG_ERROR, "Bad pcid (we'll try to make a new one)...<****> (%u bytes)", u32Read);
    bNew = true;
  }
  // The second test covers a file that has gone since it was read.
  if (bNew || !OsFileExists(a_szFile)) {
    a_p->m_szPcid[0] = '\0';
    if (!OsGuidCreate(a_p->m_szPcid, sizeof(a_p->m_szPcid), nullptr, false)) {
      OSLOG(OS_LOG_ERROR, "OsGuidCreate failed...");
      a_p->m_szPcid[0] = '\0';
    } else if (OsFileReplaceFile(a_szFile, a_p->m_szPcid, true, 0, kFileModeRecord) != OS_STS_SUCCESS) {
      // The new id stays in memory although it could not be stored, so this object uses it but a
      // later one will not find it in the file.
      OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s>", a_szFile);
    }
  }
  // The mask shows whether there is an id without showing it.
  OSTRACE(OS_LOG_TRACE, "pcid is: <%s>", a_p->m_szPcid[0] != '\0' ? "****" : "");
}

// The file table of the channel.
void FillPaths(COsUsbHttpImpl* a_p) {
  // A test folder redirects the device list, buttons and events files to fixed names inside it.
  // The pairing, inquiry and filter files come from the configuration in both cases.
  const bool bTest = a_p->m_szTestFolder[0] != '\0';
  if (bTest) {
    SStrCpy(a_p->m_szDeviceListFile, sizeof(a_p->m_szDeviceListFile), a_p->m_szTestFolder);
    PathAppend(a_p->m_szDeviceListFile, sizeof(a_p->m_szDeviceListFile), "pnp.list");
    SStrCpy(a_p->m_szButtonsFolder, sizeof(a_p->m_szButtonsFolder), a_p->m_szTestFolder);
    SStrCpy(a_p->m_szButtonsName, sizeof(a_p->m_szButtonsName), "test.buttons");
    SStrCpy(a_p->m_szButtonsFile, sizeof(a_p->m_szButtonsFile), a_p->m_szTestFolder);
    PathAppend(a_p->m_szButtonsFile, sizeof(a_p->m_szButtonsFile), "test.buttons");
    SStrCpy(a_p->m_szEventsFile, sizeof(a_p->m_szEventsFile), a_p->m_szTestFolder);
    PathAppend(a_p->m_szEventsFile, sizeof(a_p->m_szEventsFile), "test.events");
  } else {
    CfgPath(a_p->m_szDeviceListFile, sizeof(a_p->m_szDeviceListFile),
            OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST);
    if (CfgPath(a_p->m_szButtonsFile, sizeof(a_p->m_szButtonsFile),
                OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_BUTTONS)) {
      // The split works on a copy, because the folder is made by cutting the text short and
      // m_szButtonsFile must stay whole.
      char szSplit[512];
      SStrCpy(szSplit, sizeof(szSplit), a_p->m_szButtonsFile);
      uint32_t u32FolderLength = 0;
      char* szName = nullptr;
      OsFilePathSplit(szSplit, &u32FolderLength, &szName);
      SStrCpy(a_p->m_szButtonsName, sizeof(a_p->m_szButtonsName), szName != nullptr ? szName : "");
      // The name has been copied out by now, so the cut cannot harm it. The length test keeps the
      // write inside the buffer.
      if (u32FolderLength < sizeof(szSplit)) szSplit[u32FolderLength] = '\0';
      SStrCpy(a_p->m_szButtonsFolder, sizeof(a_p->m_szButtonsFolder), szSplit);
    }
    CfgPath(a_p->m_szEventsFile, sizeof(a_p->m_szEventsFile), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_EVENTS);
  }
  char szPairing[512];
  // The three pairing files share one stem, the filters folder plus the model name: a model "abc"
  // gives abc.pi, abc.pistatus and abc.pifilterset. If either step fails, the three paths stay
  // empty.
  if (CfgPath(szPairing, sizeof(szPairing), OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS) &&
      PathAppend(szPairing, sizeof(szPairing), CfgText(OS_CFGTAG_MODELDIRECTORYREAL)) == OS_STS_SUCCESS) {
    SStrPrintf(a_p->m_szPiFile, sizeof(a_p->m_szPiFile), "%s.pi", szPairing);
    SStrPrintf(a_p->m_szPiStatusFile, sizeof(a_p->m_szPiStatusFile), "%s.pistatus", szPairing);
    SStrPrintf(a_p->m_szPiFilterSetFile, sizeof(a_p->m_szPiFilterSetFile), "%s.pifilterset", szPairing);
  }
  CfgPath(a_p->m_szInquiryFile, sizeof(a_p->m_szInquiryFile), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_INQUIRY);
  CfgPath(a_p->m_szFilterFile, sizeof(a_p->m_szFilterFile), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_FILTER);
}

}  // namespace

// Settles the PC id first and goes on to paths and XML handlers only when a_bStart is set, so a
// caller can use the object just to get the id. No thread starts here; that is left to
// MonitorStart.
COsUsbHttp::COsUsbHttp(int32_t a_i32MaxButtons, const char* a_szFolder, OsUsbHttpTraceFunction a_pfnTrace,
                       uint8_t a_bStart, char* a_szPcid, size_t a_sizePcid, uint8_t a_bSkipConfigSettings) {
  // Value-initialised: every field starts zeroed.
  m_posusbhttpimpl = cosimpl::New<COsUsbHttpImpl>(__FILE__, __LINE__, "COsUsbHttpImpl");
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  // The object remains without its state; MonitorStart, MonitorStop, MonitorUserChanged and the
  // destructor test for that and do nothing.
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    if (a_szPcid && a_sizePcid) a_szPcid[0] = '\0';
    return;
  }
  p->m_bSkipConfigSettings = a_bSkipConfigSettings;
  const bool bFolder = a_szFolder != nullptr && a_szFolder[0] != '\0';
  // Only a folder that exists at this point becomes the test folder. One that is created further
  // down serves just for pcid.txt.
  if (bFolder && OsFileExists(a_szFolder)) SStrCpy(p->m_szTestFolder, sizeof(p->m_szTestFolder), a_szFolder);
  p->m_pfnTrace = a_pfnTrace;
  // -1 asks for the default of 9 buttons; other values are taken as they are.
  p->m_ulMaxButtons = a_i32MaxButtons == -1 ? 9u : static_cast<uint32_t>(a_i32MaxButtons);
  OSTRACE(OS_LOG_TRACE, "event>>> maxbuttons=%u", p->m_ulMaxButtons);

  char szPcidFile[512] = {};
  if (bFolder) {
    if (!OsFileExists(a_szFolder)) OsFileCreateDirectory(a_szFolder, nullptr);
    SStrCpy(szPcidFile, sizeof(szPcidFile), a_szFolder);
    PathAppend(szPcidFile, sizeof(szPcidFile), "pcid.txt");
  } else {
    SStrCpy(szPcidFile, sizeof(szPcidFile), OsUsbGetPcidFile());
  }
  if (szPcidFile[0] != '\0') SettlePcid(p, szPcidFile);
  // Copied before the early return, so the id is handed out whether or not the channel is to
  // start. It is empty if none could be settled.
  if (a_szPcid && a_sizePcid) SStrCpy(a_szPcid, a_sizePcid, p->m_szPcid);
  if (!a_bStart) return;

  FillPaths(p);
  p->m_posxml = OsMemNew(COsXml);
  if (p->m_posxml == nullptr) return;
  // The object is registered before the template is loaded, since the template's handlers refer to
  // it by name. A failure in either step is logged and the constructor carries on.
  if (p->m_posxml->DispatchAddObject("this", "COsUsbHttp", this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "DispatchAddObject failed...");
  }
  if (p->m_posxml->DispatchLoad(kOcpButtonsTemplate) != OS_STS_SUCCESS) OSLOG(OS_LOG_ALWAYS, "DispatchLoad failed...");
}

COsUsbHttp::~COsUsbHttp() {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return;
  // The threads have to end first, because the buffers freed below belong to the state they work
  // on. This also works for a channel that was never started, as the stop tests each member for
  // NULL.
  MonitorStop(1);
  cosimpl::Delete(p->m_posxml, __FILE__, __LINE__);
  if (p->m_pszDisplayImage != nullptr) OsMemFree(p->m_pszDisplayImage, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (p->m_pszEventButtons != nullptr) OsMemFree(p->m_pszEventButtons, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Each button owns its image text; the button being assembled is not part of this array and is
  // freed separately.
  for (OsOcpButton& button : p->m_aocpbutton) {
    if (button.pszImage != nullptr) OsMemFree(button.pszImage, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  if (p->m_ocpbuttonCurrent.pszImage != nullptr) {
    OsMemFree(p->m_ocpbuttonCurrent.pszImage, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  if (p->m_pu8Stage != nullptr) OsMemFree(p->m_pu8Stage, __FILE__, __LINE__, OS_LOG_MEM, true);
  // Goes last, since p points to it throughout.
  cosimpl::Delete(m_posusbhttpimpl, __FILE__, __LINE__);
}

// Brings up the lists, the file monitor and two threads, then waits until the Monitor thread
// reports success. Failures after this setup begins go through MonitorStop, which clears
// m_bStarted again, so a later call can make a new attempt.
bool COsUsbHttp::MonitorStart(const char* a_szDeviceList, uint8_t a_bKeep, const char* a_szEndpoint) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return false;
  // A running channel answers true and ignores the new arguments; it has to be stopped before
  // another device list can take effect.
  if (p->m_bStarted) return true;
  p->m_bStarted = 1;
  // A previous stop leaves this flag at 1, and MonitorStop would return at once if it were not
  // cleared here.
  p->m_bStopping = 0;

  // The list text is remembered only when a_bKeep is set; the load below uses the argument either
  // way.
  if (a_szDeviceList != nullptr && a_szDeviceList[0] != '\0' && a_bKeep) {
    SStrCpy(p->m_szDeviceList, sizeof(p->m_szDeviceList), a_szDeviceList);
    SStrCpy(p->m_szEndpoint, sizeof(p->m_szEndpoint),
            a_szEndpoint != nullptr && a_szEndpoint[0] != '\0' ? a_szEndpoint : "");
  } else {
    p->m_szDeviceList[0] = '\0';
    p->m_szEndpoint[0] = '\0';
  }

  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist != nullptr) {
    // A list that cannot be loaded, or has no device, does not stop the start: m_osusbfind then
    // keeps what it held.
    if (posdevicelist->Load(true, a_szDeviceList) == OS_STS_SUCCESS) {
      const OsUsbFind* posusbfind = posdevicelist->GetFirst("COsUsbHttp::MonitorStart", __FILE__, __LINE__, true);
      // The record is merged before the list is unlocked and deleted, because it belongs to that
      // list.
      if (posusbfind != nullptr) COsDeviceList::Update(&p->m_osusbfind, posusbfind);
      posdevicelist->Unlock();
    }
    OsMemDelete(posdevicelist);
  }

  // Each allocation is made only if the one before it succeeded, so testing m_posthreadEvent at
  // the end covers the whole chain.
  p->m_poslnkSolicited = OsMemNew(COsLnk, uint32_t(sizeof(cosusbhttp::Item)), 8u, OsLnkCompareDefault);
  if (p->m_poslnkSolicited != nullptr) p->m_posfile = OsMemNew(COsFile);
  if (p->m_posfile != nullptr) {
    p->m_poslnkUnsolicited = OsMemNew(COsLnk, uint32_t(sizeof(cosusbhttp::Item)), 8u, OsLnkCompareDefault);
  }
  if (p->m_poslnkUnsolicited != nullptr) p->m_posthreadEvent = OsMemNew(COsThread);
  if (p->m_posthreadEvent == nullptr) {
    MonitorStop(1);
    return false;
  }
  // Set before the thread starts: the thread writes its own result here, and setting it afterwards
  // could overwrite a report already made.
  p->m_lEventStatus = OS_STS_NOTCOMPLETE;
  if (p->m_posthreadEvent->Start("COsUsbHttps::Event", EventThreadProc, this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Start failed...");
    p->m_lEventStatus = OS_STS_FAIL;
    MonitorStop(1);
    return false;
  }
  p->m_posthreadMonitor = OsMemNew(COsThread);
  if (p->m_posthreadMonitor == nullptr) {
    MonitorStop(1);
    return false;
  }
  // As with the event thread, the waiting state has to be in place before the thread can report.
  p->m_lMonitorStatus = OS_STS_NOTCOMPLETE;
  if (p->m_posthreadMonitor->Start("COsUsbHttps::Monitor", MonitorThreadProc, this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Start failed...");
    p->m_lMonitorStatus = OS_STS_FAIL;
    MonitorStop(1);
    return false;
  }

  // A Monitor thread that waits for a device list that never holds a device
  // would keep the owner here for ever: one long-poll time is the bound.
  const int64_t i64BoundMs = CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000);
  // One deadline covers both waits. If the event thread takes 5000 of 35000 ms, the Monitor thread
  // has 30000 left.
  const int64_t i64End = cosusbhttp::NowMs() + i64BoundMs;
  bool bReported = cosusbhttp::WaitWhileStarting(p->m_lEventStatus, i64BoundMs);
  if (bReported) {
    // The lower limit of 0 keeps a deadline that has just passed from becoming a negative wait.
    bReported = cosusbhttp::WaitWhileStarting(p->m_lMonitorStatus, std::max<int64_t>(0, i64End - cosusbhttp::NowMs()));
  }
  // The Monitor thread's status alone decides the result. The event thread only has to report in
  // time; otherwise the start counts as not complete.
  const int32_t lStatus = bReported ? p->m_lMonitorStatus.load() : int32_t(OS_STS_NOTCOMPLETE);
  if (lStatus == OS_STS_SUCCESS) return true;
  if (!bReported) OSLOG(OS_LOG_ERROR, "COsUsbHttps::Monitor did not report within %lld ms...", (long long)i64BoundMs);
  OSLOG(OS_LOG_ERROR, "COsUsbHttps::Monitor ran into a problem...%d", lStatus);
  MonitorStop(1);
  return false;
}

// Takes the channel down in a fixed order: signal, cancel the request, end the threads, close the
// pipes, then delete the objects. a_bDelete also asks for the scanner's event to be deleted first.
void COsUsbHttp::MonitorStop(uint8_t a_bDelete) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return;
  // Testing and setting the flag under the lock lets one caller through. Another caller returns at
  // once and does not wait for the stop to finish.
  OsSyncSpinLock(&s_lStoppingLock);
  if (p->m_bStopping) {
    OsSyncSpinUnlock(&s_lStoppingLock);
    return;
  }
  p->m_bStopping = 1;
  OsSyncSpinUnlock(&s_lStoppingLock);

  // Done before the stop signal and the cancel, while the channel's socket and threads are still
  // in place.
  if (a_bDelete) DeleteApiScannerEvent(0, 0, 1);
  if (p->m_hEventStop.IsCreated()) {
    p->m_hEventStop.Set();
    // Gives the threads a moment to notice the event before a request still in progress is
    // cancelled.
    OsSleep(100);
  }
  if (p->m_possocket != nullptr) p->m_possocket->HttpCancel(1);

  // The Monitor thread is stopped before the file monitor and the event thread. Each thread has
  // its own bound, so the two together can take up to about 140 seconds.
  if (p->m_posthreadMonitor != nullptr) p->m_posthreadMonitor->Stop(false, kThreadStopMs);
  if (p->m_posfile != nullptr) p->m_posfile->MonitorStop();
  if (p->m_posthreadEvent != nullptr) p->m_posthreadEvent->Stop(false, kThreadStopMs);

  // The pipes and their events go only once no thread of the channel runs.
  UsbClose();
  p->m_overlapped = {};

  // The lists are emptied while they still exist; they are deleted a few lines further down.
  cosusbhttp::EmptyItems(p->m_poslnkSolicited);
  cosusbhttp::EmptyItems(p->m_poslnkUnsolicited);
  cosimpl::Delete(p->m_possocket, __FILE__, __LINE__);
  cosimpl::Delete(p->m_posfile, __FILE__, __LINE__);
  cosimpl::Delete(p->m_posthreadEvent, __FILE__, __LINE__);
  cosimpl::Delete(p->m_posthreadMonitor, __FILE__, __LINE__);
  cosimpl::Delete(p->m_poslnkSolicited, __FILE__, __LINE__);
  cosimpl::Delete(p->m_poslnkUnsolicited, __FILE__, __LINE__);
  p->m_u64MonitorThreadId = 0;
  // Cleared at the very end, after the members are gone. m_bStopping stays 1 until the next
  // MonitorStart, which makes a repeated stop do nothing.
  p->m_bStarted = 0;
}

// Stores the new user state and wakes the Monitor thread to act on it. Only the exact text "true"
// counts as logged on; anything else, NULL included, is treated as a log-off.
void COsUsbHttp::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p == nullptr) return;
  const char* szLoggedIn = a_szLoggedIn != nullptr ? a_szLoggedIn : "";
  const char* szUserName = a_szUserName != nullptr ? a_szUserName : "";
  OSTRACE(OS_LOG_TRACE, "event>>> MonitorUserChanged(%s,%s,%s)", szLoggedIn, a_szSessionId ? a_szSessionId : "",
          szUserName);
  SStrCpy(p->m_szLoggedIn, sizeof(p->m_szLoggedIn), szLoggedIn);
  SStrCpy(p->m_szSessionId, sizeof(p->m_szSessionId), a_szSessionId != nullptr ? a_szSessionId : "");
  if (std::strcmp(szLoggedIn, "true") == 0) {
    SStrCpy(p->m_szUserName, sizeof(p->m_szUserName), szUserName);
    SStrCpy(p->m_szDisplayString, sizeof(p->m_szDisplayString), szUserName);
    // With the setting on, the host name follows the user: "ann" on "desk7" is shown as "ann -
    // desk7".
    if (CfgNumber(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, 0) != 0) {
      const char* szHost = COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false);
      char szAdd[300];
      SStrPrintf(szAdd, sizeof(szAdd), " - %s", szHost != nullptr ? szHost : "");
      SStrCat(p->m_szDisplayString, sizeof(p->m_szDisplayString), szAdd);
    }
  } else {
    p->m_szUserName[0] = '\0';
    p->m_szDisplayString[0] = '\0';
    if (p->m_possocket != nullptr) {
      // The request in progress belongs to the old user, so it is cancelled and given a short time
      // to end before the scanner's event is deleted.
      p->m_possocket->HttpCancel(0);
      OsSleep(100);
      DeleteApiScannerEvent(0, 1, 1);
    }
    // Outside the socket test, so a waiting thread is woken even when there is no connection to
    // cancel.
    if (p->m_hEventWake.IsCreated()) p->m_hEventWake.Set();
  }
  // Marked before the signal, so that the woken Monitor thread already finds the change.
  p->m_bButtonsChanged = 1;
  if (p->m_posthreadMonitor != nullptr) p->m_posthreadMonitor->SignalEvent(true);
}

// The thread's argument is the channel that MonitorStart passed as this. Nothing here sets
// m_lMonitorStatus: Monitor has to report it, or MonitorStart runs into its time limit.
int32_t COsUsbHttp::MonitorThreadProc(COsThread* a_posthread) {
  COsUsbHttp* posusbhttp = static_cast<COsUsbHttp*>(a_posthread->GetArg());
  if (posusbhttp != nullptr && posusbhttp->m_posusbhttpimpl != nullptr) {
    // Stored before Monitor runs, so code called from there can already compare thread ids.
    posusbhttp->m_posusbhttpimpl->m_u64MonitorThreadId = OsGetCurrentThreadId();
    posusbhttp->Monitor(a_posthread);
  }
  a_posthread->Exit();
  return 0;
}

// Reports success before the body runs, unlike the Monitor thread, so MonitorStart learns from it
// only that the thread is running.
int32_t COsUsbHttp::EventThreadProc(COsThread* a_posthread) {
  COsUsbHttp* posusbhttp = static_cast<COsUsbHttp*>(a_posthread->GetArg());
  if (posusbhttp != nullptr && posusbhttp->m_posusbhttpimpl != nullptr) {
    // The start handshake holds even for an Event body that never reports.
    posusbhttp->m_posusbhttpimpl->m_lEventStatus = OS_STS_SUCCESS;
    posusbhttp->Event(a_posthread);
  }
  // Reached without a channel as well, so the thread object is told of the end in either case.
  a_posthread->Exit();
  return 0;
}

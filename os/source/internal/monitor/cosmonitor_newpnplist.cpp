// The client over the scanner service's per-model list and events files:
// list changes become connected and disconnected texts (and native
// connection notifications), events records become button and other event
// texts; before the first, the uninstaller or the set-up wizard may ask the
// client to let go of its scanner.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/monitor/cosmonitor_clients.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_coscfgprofile.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusbnewpnplist.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"

namespace {

// Turns the service's list and event records into XML callback texts for the client.
// MonitorNewPnpListRegistercallback is the one way in: a null text leads to ListPath, which polls
// the list and reports each arrival or departure, and any other text leads to EventsPath, which
// parses one JSON record. Both run under the monitor's spin lock and share the user name and the
// not-owner flag kept in COsMonitorImpl. An arrival on the list settles that flag through
// OwnershipProbe, and later list records and events are dropped while it is set.
constexpr size_t kTextSize = 2048;
constexpr size_t kDeviceSize = 2048;
constexpr size_t kUrlSize = 512;
// OwnershipProbe can make two such requests in a row while the monitor's spin lock is held, so a
// larger value also lengthens the wait of others at that lock.
constexpr int32_t kProbeTimeoutMs = 1000;
constexpr int32_t kInquiryLockMs = 5000;
constexpr int32_t kListLockMs = 2000;
// A list file shorter than this holds no device.
constexpr uint32_t kListMinimum = 64;
constexpr int32_t kHttpForbidden = 403;

constexpr char kszOwner[] = "COsMonitor::MonitorNewPnpListRegistercallback()";

// Takes the user name and then the process id as an unsigned long long. kszInstall must keep the
// same arguments in the same order, because UnregisterCheck fills whichever of the two it picked
// with one call.
constexpr char kszUninstall[] =
    "<callback><event>unregister</event><username><![CDATA[%s]]></username><reason>uninstall</reason><pid>%llu</pid></"
    "callback>";
constexpr char kszInstall[] =
    "<callback><event>unregister</event><username><![CDATA[%s]]></username><reason>install</reason><pid>%llu</pid></"
    "callback>";
// The device part is already XML cut from a device list, so it goes in as it is; the other values
// have to be made safe by the caller.
constexpr char kszConnected[] =
    "<callback><event>connected</event><username><![CDATA[%s]]></username><ocpgraphicformat><![CDATA[%s]]></"
    "ocpgraphicformat><ocpgraphicwidth>%s</ocpgraphicwidth><ocpgraphicheight>%s</ocpgraphicheight><device>%s</"
    "device></callback>";
constexpr char kszDisconnected[] =
    "<callback><event>disconnected</event><username><![CDATA[%s]]></username><device>%s</device></callback>";
constexpr char kszButton[] =
    "<callback><event>button</event><username><![CDATA[%s]]></username><owner><![CDATA[%s]]></owner><source>%s</"
    "source><button>%s</button></callback>";
// Here the event comes before the user name, while kszButton starts with the user name. All
// arguments are strings, so a swapped pair would compile without complaint.
constexpr char kszEventSource[] =
    "<callback><event>%s</event><username><![CDATA[%s]]></username><source>%s</source></callback>";
constexpr char kszEvent[] = "<callback><event>%s</event><username><![CDATA[%s]]></username></callback>";

using cosmonitor::CdataSafe;
using cosmonitor::XmlEscaped;

// Accepts null, so the readers below can call it on every path, whether or not a read or request
// left a buffer behind.
void FreeText(void* a_pv) {
  if (a_pv != nullptr) OsMemFree(a_pv, __FILE__, __LINE__, OS_LOG_MEM, true);
}

// A JSON value as text, "" when missing or longer than the size allows.
std::string JsonText(COsJson* a_posjson, const char* a_szPath, size_t a_sizeMax) {
  // One byte more than the limit leaves room for the terminator; the resize below then cuts the
  // string to the text really written, so that empty() and comparisons work.
  std::string str(a_sizeMax + 1, '\0');
  if (!a_posjson->Get(a_szPath, str.data(), str.size(), nullptr, true, nullptr)) return "";
  str.resize(std::strlen(str.c_str()));
  return str;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string a_str) {
  for (char& c : a_str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a_str;
}

// The path of a configured file; "" when it cannot be built.
std::string PathOf(EOSPATH a_eospath) {
  char szPath[OS_FILE_PATH_SIZE];
  if (COsCfg::PathGet(szPath, sizeof(szPath), a_eospath, nullptr, nullptr, nullptr, nullptr) != OS_STS_SUCCESS)
    return "";
  return szPath;
}

// Before the service is back, a running uninstaller or set-up wizard asks
// the client once to let go of its scanner.
void UnregisterCheck(COsMonitorImpl* a_p) {
  // The flag limits this to one request, although ListPath calls here on each pass. An existing
  // online file also ends the check, since the service is then taken to be back. The uninstaller
  // is looked for first, so it wins when both programs run.
  if (a_p->m_bunregistersent.load() != 0) return;
  const std::string strOnline = PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_ONLINE);
  if (!strOnline.empty() && OsFileExists(strOnline.c_str())) return;
  uint64_t u64Pid = 0;
  const char* szFormat = nullptr;
  if (OsUsbIsSetupWizardRunning(OS_USB_UNINSTALLER, &u64Pid)) {
    OSLOG(OS_LOG_TRACE,
          "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/UNWISE.EXE callback sent...");
    szFormat = kszUninstall;
  } else if (OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, &u64Pid)) {
    OSLOG(OS_LOG_TRACE,
          "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/set_up_wizard.exe callback sent...");
    szFormat = kszInstall;
  } else {
    return;
  }
  char szText[kTextSize];
  if (cosmonitor::FormatText(szText, sizeof(szText), szFormat, CdataSafe(a_p->m_szusername).c_str(),
                             static_cast<unsigned long long>(u64Pid))) {
    cosmonitor::DeliverText(a_p, szText, false);
  }
  a_p->m_bunregistersent.store(1);
}

// The user name from the third line of the user list, when it has one.
void ReadUserList(COsMonitorImpl* a_p) {
  const std::string strPath = PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USERLIST);
  char* psz = nullptr;
  uint32_t u32Read = 0;
  // The read may leave a buffer even when it fails, hence the free on this path too. A missing or
  // unreadable list leaves the current user name alone, as does one with fewer than three lines.
  if (strPath.empty() || OsFileReadNoFollow(strPath.c_str(), &psz, true, 0, &u32Read, -1) != OS_STS_SUCCESS) {
    FreeText(psz);
    return;
  }
  char* pszContext = nullptr;
  int i = 0;
  for (char* pszLine = SStrTok(psz, "\r\n", &pszContext); pszLine != nullptr;
       pszLine = SStrTok(nullptr, "\r\n", &pszContext)) {
    if (++i == 3) {
      SStrNcpy(a_p->m_szusername, sizeof(a_p->m_szusername), pszLine, sizeof(a_p->m_szusername) - 1);
      break;
    }
  }
  FreeText(psz);
}

// Whether this PC may keep the events of a single-PC network scanner: a
// scanner that refuses to release this PC's registration with 403 belongs
// to another PC.
void OwnershipProbe(COsMonitorImpl* a_p, const OsUsbFind* a_posusbfind) {
  // ListPath clears m_bnotowner before calling, and only a 403 answer to the DELETE sets it again.
  // Each failure on the way, such as no memory, no address, a timeout or no PC id, therefore
  // leaves this PC as the owner.
  COsSocket* possocket = OsMemNew(COsSocket);
  if (possocket == nullptr) return;
  COsDnsResolver* posresolver = nullptr;
  {
    // The lock covers only the making of the shared resolver. The query runs after it is released,
    // so other threads that need the resolver do not wait here for the network.
    std::lock_guard<std::mutex> lock(a_p->m_mutexresolver);
    if (a_p->m_posdnsresolver == nullptr) {
      a_p->m_posdnsresolver = OsMemNew(COsDnsResolver);
      if (a_p->m_posdnsresolver == nullptr) OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    }
    posresolver = a_p->m_posdnsresolver;
  }
  char szAddress[64] = "";
  if (posresolver != nullptr && a_posusbfind->szIpdns[0] != '\0') {
    posresolver->Query(a_posusbfind->szIpdns, szAddress, sizeof(szAddress));
  } else {
    SStrNcpy(szAddress, sizeof(szAddress), a_posusbfind->szIpv4, sizeof(szAddress) - 1);
  }
  if (szAddress[0] != '\0') {
    const int32_t i32Tls = OsCfgGetTlsSecurityLevel();
    // Level 2 forces https and level 0 forces http. Any other level follows the scanner: with
    // level 1, an lTls of 2 gives https and an lTls of 1 gives http.
    const char* szScheme = (i32Tls == 2 || (i32Tls != 0 && a_posusbfind->lTls == 2)) ? "https" : "http";
    char szUrl[kUrlSize];
    void* pvReply = nullptr;
    int32_t i32Length = 0;
    int32_t i32Status = 0;
    bool bSingle = false;
    if (SStrPrintf(szUrl, sizeof(szUrl), "%s://%s/api/config/settings", szScheme, szAddress) > 0 &&
        possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pvReply, &i32Length, kProbeTimeoutMs, nullptr, nullptr,
                               &i32Status) == OS_STS_SUCCESS &&
        pvReply != nullptr) {
      // Only a scanner whose settings hold the quoted word SINGLE goes on to the release request;
      // for the others no PC id is read and nothing is deleted.
      bSingle = std::strstr(static_cast<const char*>(pvReply), "\"SINGLE\"") != nullptr;
    }
    FreeText(pvReply);
    // The pointer is used again for the DELETE reply. Without the reset, a skipped DELETE would
    // let the second FreeText release the first reply twice.
    pvReply = nullptr;
    char szPcid[64] = "";
    const char* szPcidFile = bSingle ? OsUsbGetPcidFile() : nullptr;
    if (szPcidFile != nullptr &&
        OsFileReadNoFollow(szPcidFile, szPcid, true, sizeof(szPcid) - 1, nullptr, -1) == OS_STS_SUCCESS) {
      // Cuts the id at its line end, so "12ab-34" followed by a line break becomes "12ab-34"; the
      // character test below would otherwise reject the break.
      szPcid[std::strcspn(szPcid, "\r\n")] = '\0';
      i32Status = 0;
      // The id goes into the request's query: only an id's characters.
      const bool bPcid = szPcid[0] != '\0' && std::strspn(szPcid, "0123456789abcdefABCDEF-") == std::strlen(szPcid);
      if (!bPcid && szPcid[0] != '\0')
        OSLOG(OS_LOG_ERROR, "event>>> pcid.txt holds no PC id, no release...<%s>", szPcidFile);
      if (bPcid &&
          SStrPrintf(szUrl, sizeof(szUrl), "%s://%s/api/scanner/event?PCID=%s", szScheme, szAddress, szPcid) > 0 &&
          possocket->HttpRequest(szUrl, "DELETE", nullptr, 0, &pvReply, &i32Length, kProbeTimeoutMs, nullptr, nullptr,
                                 &i32Status) == OS_STS_SUCCESS &&
          i32Status == kHttpForbidden) {
        OSLOG(OS_LOG_ERROR, "event>>> disabled (not owner)");
        a_p->m_bnotowner.store(1);
      }
      FreeText(pvReply);
    }
  }
  OsMemDelete(possocket);
}

// The connected text's panel-graphic values from the model's inquiry file,
// or their defaults.
void InquiryValues(std::string* a_pstrFormat, std::string* a_pstrWidth, std::string* a_pstrHeight) {
  // The three strings come in empty, and each falls back by itself: a file that gives only a width
  // of 128 yields png, 128 and 64. A missing file, a failed read or JSON that does not load yields
  // png, 64 and 64.
  const std::string strPath = PathOf(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_INQUIRY);
  char* psz = nullptr;
  uint32_t u32Read = 0;
  if (!strPath.empty() && OsFileExists(strPath.c_str()) &&
      OsFileReadNoFollow(strPath.c_str(), &psz, true, 0, &u32Read, kInquiryLockMs) == OS_STS_SUCCESS) {
    COsJson* posjson = OsMemNew(COsJson);
    if (posjson != nullptr && posjson->Load(psz, nullptr, false)) {
      *a_pstrFormat = JsonText(posjson, "SystemStatus.OCPGraphicFormat", 127);
      *a_pstrWidth = JsonText(posjson, "SystemStatus.OCPGraphicWidth", 15);
      *a_pstrHeight = JsonText(posjson, "SystemStatus.OCPGraphicHeight", 15);
    }
    OsMemDelete(posjson);
  }
  FreeText(psz);
  if (a_pstrFormat->empty()) *a_pstrFormat = "png";
  if (a_pstrWidth->empty()) *a_pstrWidth = "64";
  if (a_pstrHeight->empty()) *a_pstrHeight = "64";
}

// Native counterpart of the connected and disconnected texts. The function pointer is loaded once
// into a local, so a change by the owner's thread between the null test and the call cannot turn
// it into a null call.
void NotifyConnection(COsMonitorImpl* a_p, int32_t a_i32Event) {
  const OsUsbCallbackFunction pfn = a_p->m_pfneventnotify.load();
  if (pfn == nullptr) return;
  OsUsbCallback osusbcallback;
  std::memset(&osusbcallback, 0, sizeof(osusbcallback));
  osusbcallback.u32Size = sizeof(osusbcallback);
  osusbcallback.eosusbpipe = EOSUSBPIPE(0);
  osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
  osusbcallback.pvContext = a_p->m_ieventnotify1.load();
  osusbcallback.lConnectionEvent = a_i32Event;
  osusbcallback.posusb = static_cast<COsUsb*>(a_p->m_ieventnotify2.load());
  pfn(&osusbcallback);
}

// Handles one list change. The unregister check comes before the poll because it must also run
// when there is no new list. The user name is read before the loop, so that each text of this pass
// carries the current one. The polled list belongs to this method and is deleted on each path that
// received it.
void ListPath(COsMonitorImpl* a_p) {
  UnregisterCheck(a_p);
  COsDeviceList* posdevicelist = a_p->m_posusbnewpnplist != nullptr ? a_p->m_posusbnewpnplist->Poll() : nullptr;
  if (posdevicelist == nullptr) return;
  ReadUserList(a_p);
  OsUsbFind* posusbfind =
      static_cast<OsUsbFind*>(OsMemAlloc(sizeof(OsUsbFind), __FILE__, __LINE__, OS_LOG_MEM, true, "OsUsbFind"));
  if (posusbfind == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemQuickAlloc failed...");
    delete posdevicelist;
    return;
  }
  char szList[kDeviceSize];
  char szDevice[kDeviceSize];
  char szText[kTextSize];
  for (OsUsbFind* pos = posdevicelist->GetFirst(kszOwner, __FILE__, __LINE__, true); pos != nullptr;
       pos = posdevicelist->GetNext(pos)) {
    *posusbfind = *pos;
    // The mark is set on a copy, which leaves the polled list's own record unchanged while the
    // loop still walks it.
    posusbfind->bInUse = 1;
    // Renders a list of just this one record and keeps what stands between its device tags, the
    // form the callback texts embed. A record that cannot be rendered, or has an empty body, is
    // skipped without a text or a notification.
    if (COsDeviceList::CreateDeviceList(nullptr, false, posusbfind, szList, sizeof(szList), nullptr, false, false,
                                        nullptr, false, false, false) == nullptr ||
        !OsXmlGetTagData(szList, "<device>", "</device>", szDevice, sizeof(szDevice), 0, 0) || szDevice[0] == '\0') {
      continue;
    }
    // An lPnp of 1 is an arrival and 2 a departure; other values produce nothing. An arrival first
    // drops the old ownership verdict, and only a scanner not on USB is probed for a new one. The
    // flag is shared by the whole monitor, so the latest arrival decides.
    if (posusbfind->lPnp == 1) {
      a_p->m_bnotowner.store(0);
      if (posusbfind->eosusbwire != OS_USBWIRE_USB) OwnershipProbe(a_p, posusbfind);
    }
    // This follows the probe, so a scanner found to belong to another PC is not even announced as
    // connected. Departures are silenced too while the flag stays set.
    if (a_p->m_bnotowner.load() != 0) continue;
    const std::string strUser = CdataSafe(a_p->m_szusername);
    if (posusbfind->lPnp == 2) {
      if (cosmonitor::FormatText(szText, sizeof(szText), kszDisconnected, strUser.c_str(), szDevice))
        cosmonitor::DeliverText(a_p, szText, true);
      NotifyConnection(a_p, OS_USBCONNECTIONEVENT_GONE);
    } else if (posusbfind->lPnp == 1) {
      std::string strFormat, strWidth, strHeight;
      InquiryValues(&strFormat, &strWidth, &strHeight);
      if (cosmonitor::FormatText(szText, sizeof(szText), kszConnected, strUser.c_str(),
                                 CdataSafe(strFormat.c_str()).c_str(), XmlEscaped(strWidth.c_str()).c_str(),
                                 XmlEscaped(strHeight.c_str()).c_str(), szDevice)) {
        cosmonitor::DeliverText(a_p, szText, true);
      }
      NotifyConnection(a_p, OS_USBCONNECTIONEVENT_ONLINE);
    }
  }
  posdevicelist->Unlock();
  OsMemFree(posusbfind, __FILE__, __LINE__, OS_LOG_MEM, true);
  // The poll's list is a plain new one.
  delete posdevicelist;
}

// One events record of the model. The button programs it names are not
// started here: inside the scanner service the events-folder watch starts
// them from the very same record (and only there is the record's file
// checked), so a start here would run each program twice.
void EventsPath(COsMonitor* a_posmonitor, COsMonitorImpl* a_p, const char* a_szText) {
  if (a_szText[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "event>>> event triggered, but no data");
    return;
  }
  if (a_p->m_bnotowner.load() != 0) {
    OSLOG(OS_LOG_ERROR, "event>>> disabled (not owner)");
    return;
  }
  // The list is read only for its length; its text is freed at once. A failed read counts as
  // length 0. With the limit of 64, a file of 63 bytes discards the event and one of 64 lets it
  // through.
  uint32_t u32List = 0;
  {
    char* psz = nullptr;
    const char* szList = a_p->m_posusbnewpnplist != nullptr ? a_p->m_posusbnewpnplist->GetListPath() : "";
    if (szList[0] == '\0' || OsFileReadNoFollow(szList, &psz, true, 0, &u32List, kListLockMs) != OS_STS_SUCCESS) {
      u32List = 0;
    }
    FreeText(psz);
  }
  if (u32List < kListMinimum) {
    OSLOG(OS_LOG_ERROR, "event>>> discarded (empty pnp.list file)");
    return;
  }
  COsJson* posjson = OsMemNew(COsJson);
  if (posjson == nullptr) {
    OSLOG(OS_LOG_ERROR, "event>>> OsMemNew failed...");
    return;
  }
  uint32_t u32Error = 0;
  if (!posjson->Load(a_szText, &u32Error, false)) {
    OSLOG(OS_LOG_ERROR, "event>>> Load event JSON failed...%d <%s>", int(u32Error), a_szText);
    OsMemDelete(posjson);
    return;
  }
  const std::string strTimestamp = JsonText(posjson, "timestamp", 63);
  // Asks only whether the key exists. Without it the name known so far stays; with it the record's
  // value replaces that name, even when the value is empty or longer than 255 characters and so
  // arrives as an empty text.
  if (posjson->Get("username", nullptr, 0, nullptr, true, nullptr)) {
    const std::string strUser = JsonText(posjson, "username", 255);
    SStrNcpy(a_p->m_szusername, sizeof(a_p->m_szusername), strUser.c_str(), sizeof(a_p->m_szusername) - 1);
  }
  // Source and event are lowered so that the comparison with "monitoring" holds for any spelling,
  // and the callback texts carry the lower-case form.
  const std::string strSource = Lower(JsonText(posjson, "Source", 63));
  const std::string strEvent = Lower(JsonText(posjson, "Event", 63));
  int64_t i64Event = strTimestamp.empty() ? 0 : std::strtoll(strTimestamp.c_str(), nullptr, 10);
  // A monitoring record is judged by this process's start time instead of its own timestamp. For
  // any other event, a client that has not had its monitoring text yet is sent one first. This
  // happens before the age test, so even an event that is then too old can trigger it.
  if (strEvent == "monitoring") {
    a_p->m_bmonitoringsent.store(1);
    i64Event = static_cast<int64_t>(OsGetProcessStartTime(0));
  } else if (a_p->m_bmonitoringsent.load() == 0) {
    a_posmonitor->SendMonitoringCallback();
  }
  const int32_t i32Window = cosmonitor::CfgLong(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, "1");
  if (!cosmonitor::EventAgePasses(i64Event, i32Window, cosmonitor::AgeWording::kNewPnpList)) {
    OsMemDelete(posjson);
    return;
  }
  const std::string strUser = CdataSafe(a_p->m_szusername);
  char szText[kTextSize];
  bool bText = false;
  // A number other than zero is a button: "3" becomes a button text. "0" and words such as "scan"
  // convert to 0 and become a plain event text, with a source element only when the record names a
  // source.
  if (std::strtol(strEvent.c_str(), nullptr, 10) != 0) {
    const std::string strOwner = JsonText(posjson, "owner", 511);
    bText =
        cosmonitor::FormatText(szText, sizeof(szText), kszButton, strUser.c_str(), CdataSafe(strOwner.c_str()).c_str(),
                               XmlEscaped(strSource.c_str()).c_str(), XmlEscaped(strEvent.c_str()).c_str());
  } else if (!strSource.empty()) {
    bText = cosmonitor::FormatText(szText, sizeof(szText), kszEventSource, XmlEscaped(strEvent.c_str()).c_str(),
                                   strUser.c_str(), XmlEscaped(strSource.c_str()).c_str());
  } else {
    bText =
        cosmonitor::FormatText(szText, sizeof(szText), kszEvent, XmlEscaped(strEvent.c_str()).c_str(), strUser.c_str());
  }
  // The parser can go before delivery, because the values taken from it were copied into strings
  // and the text is already formatted.
  OsMemDelete(posjson);
  if (bText) cosmonitor::DeliverText(a_p, szText, true);
}

}  // namespace

// Gives the list watcher a plain function to call; the user pointer must be the COsMonitor itself.
void COsMonitor::NewPnpListCallbackThunk(void* a_pvUser, const char* a_szText) {
  if (a_pvUser != nullptr) static_cast<COsMonitor*>(a_pvUser)->MonitorNewPnpListRegistercallback(a_szText);
}

// Returns 1 when there is no state or a stop has begun, and 0 otherwise, even if the record was
// dropped. An empty text is not the same as null: it goes to EventsPath, which logs it and leaves.
int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char* a_szText) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || p->m_bstop.load() != 0) return 1;
  OsSyncSpinLock(&p->m_ulspinlock);
  // Tested again because a stop may have begun while this thread waited for the lock.
  if (p->m_bstop.load() == 0) {
    if (a_szText == nullptr) {
      ListPath(p);
    } else {
      EventsPath(this, p, a_szText);
    }
  }
  OsSyncSpinUnlock(&p->m_ulspinlock);
  return 0;
}

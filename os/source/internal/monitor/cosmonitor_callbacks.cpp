// What the scanner service's monitor does with the reports of its watchers:
// the present-device cache, the <callback> texts, and the button caches its
// own callback makes from them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/cfg/coscfg_impl.h"
#include "internal/device/cosdevicelist_impl.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "internal/monitor/cosmonitor_service.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosxmltext.h"

namespace {

constexpr size_t kDeviceSize = 4096;
constexpr size_t kFolderSize = 64;
constexpr size_t kMonitoringSize = 512;
// Closes the <callback> element that kszConnectedHead and kszDisconnectedHead leave open;
// DeviceText puts the device element in between.
constexpr char kszTail[] = "\n</callback>";

// The zeroed record and the device text one report works with, from the
// heap: the device record is too big for every watcher's stack.
class Scratch {
 public:
  // Either allocation may fail on its own, so each block is prepared only when it exists. Users
  // must test Ok() before touching the members; the destructor frees whichever block was obtained.
  Scratch()
      : posusbfind(
            static_cast<OsUsbFind*>(OsMemAlloc(sizeof(OsUsbFind), __FILE__, __LINE__, OS_LOG_MEM, true, nullptr))),
        szDevice(static_cast<char*>(OsMemAlloc(kDeviceSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr))) {
    if (posusbfind != nullptr) std::memset(posusbfind, 0, sizeof(*posusbfind));
    if (szDevice != nullptr) szDevice[0] = '\0';
    if (!Ok()) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemQuickAlloc failed...");
  }
  ~Scratch() {
    if (posusbfind != nullptr) OsMemFree(posusbfind, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (szDevice != nullptr) OsMemFree(szDevice, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  // A copy would hold the same two pointers, and both destructors would free them.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool Ok() const { return posusbfind != nullptr && szDevice != nullptr; }

  OsUsbFind* posusbfind;
  char* szDevice;
};

// A copy of the cached record the report names; false when it is not
// cached.
bool CachedCopy(COsDeviceList* a_poscache, const char* a_szOwner, const OsUsbFind* a_posusbfind, OsUsbFind* a_pcopy) {
  if (a_poscache == nullptr) return false;
  const OsUsbFind* posfound = a_poscache->Find(a_szOwner, __FILE__, __LINE__, a_posusbfind, false, false);
  // The record is copied while the list is still locked, because another thread may free it after
  // Unlock. Past that point the pointer is only compared with null. Unlock is needed after a miss
  // too.
  if (posfound != nullptr) *a_pcopy = *posfound;
  a_poscache->Unlock();
  return posfound != nullptr;
}

// The first button cache whose device the text names; NULL when none.
COsMonitorCache* FindButtonCache(COsMonitorCacheMgr* a_posmgr, const char* a_szOwner, const char* a_szDevice) {
  if (a_posmgr == nullptr) return nullptr;
  COsMonitorCache* posfound = nullptr;
  for (COsMonitorCache* pos = a_posmgr->GetFirstAndLock(a_szOwner, __FILE__, __LINE__); pos != nullptr;
       pos = a_posmgr->GetNext()) {
    // Leaving the loop early keeps the manager locked, so the single Unlock below serves both the
    // match and the end of the list.
    if (pos->MatchDevice(a_szDevice)) {
      posfound = pos;
      break;
    }
  }
  a_posmgr->Unlock();
  return posfound;
}

// Ends the first button cache that matches the device text. Without a match, or without a manager,
// nothing happens, so a removal for a scanner that has no session is harmless.
void EndButtonCache(COsMonitorCacheMgr* a_posmgr, const char* a_szOwner, const char* a_szDevice) {
  COsMonitorCache* pos = FindButtonCache(a_posmgr, a_szOwner, a_szDevice);
  if (pos != nullptr) a_posmgr->Delete(&pos);
}

// The button cache's owner callback: the monitoring message.
int32_t MonitoringOwner(void* a_pvMonitor) {
  // The pointer is the monitor that EventConnect passed to New together with this function.
  return COsMonitor::MonitoringCallbackThunk(static_cast<COsMonitor*>(a_pvMonitor));
}

}  // namespace

namespace cosmonitor {

const char kszConnectedHead[] = "<callback>\n\t<event>connected</event>\n\t";
const char kszDisconnectedHead[] = "<callback>\n\t<event>disconnected</event>\n\t";

// Returns 0 when no configuration is loaded, and also for text that is not a number, so a caller
// cannot tell an unset value from a real 0. Base 0 accepts decimal, octal and 0x forms.
int32_t CfgLong(EOSCFGTAG a_eoscfgtag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return 0;
  return static_cast<int32_t>(std::strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, a_eoscfgtag), OsCfgGetEndPointer(), 0));
}

const char* WireWord(uint32_t a_u32Wire) {
  // The wire value itself is the index, so the order must follow the wire numbering: 1 gives
  // "usb", 4 gives "wifi", 16 gives "staticip". The plain numbers fill the gaps, and anything
  // above 17 gives an empty word.
  static const char* const kaszWire[] = {"undefined", "usb", "ether", "3",  "wifi", "5",  "6",  "7",        "1394",
                                         "9",         "10",  "11",    "12", "13",   "14", "15", "staticip", "last"};
  return a_u32Wire < sizeof(kaszWire) / sizeof(kaszWire[0]) ? kaszWire[a_u32Wire] : "";
}

// Succeeds only when the list code returns a result and has written some text. The output is
// emptied first; several callers ignore the return value and rely on SendDeviceText to refuse an
// empty element.
bool DeviceElement(const OsUsbFind* a_posusbfind, char* a_szOut, size_t a_sizeOut) {
  a_szOut[0] = '\0';
  return COsDeviceList::CreateDeviceList(nullptr, false, a_posusbfind, a_szOut, a_sizeOut, nullptr, false, false,
                                         nullptr, false, false, false) != nullptr &&
         a_szOut[0] != '\0';
}

// A callback text: its head, the device element and the tail.
std::string DeviceText(const char* a_szHead, const char* a_szDevice) {
  std::string str;
  str.reserve(std::strlen(a_szHead) + std::strlen(a_szDevice) + sizeof(kszTail));
  str += a_szHead;
  str += a_szDevice;
  str += kszTail;
  return str;
}

void SendDeviceText(COsMonitorImpl* a_p, const char* a_szHead, const char* a_szDevice) {
  if (a_p->m_pfnosmonitorcallback == nullptr) return;
  // A device element that could not be written would leave a text without
  // its device: nothing is sent rather than a cut one.
  if (a_szDevice == nullptr || a_szDevice[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "event>>> no device element, nothing sent...<%s>", a_szHead);
    return;
  }
  const std::string str = DeviceText(a_szHead, a_szDevice);
  OSTRACE(OS_LOG_TRACE, "event>>> %s", str.c_str());
  // The text is destroyed when this function returns, so a receiver that wants to keep it must
  // copy it during the call.
  a_p->m_pfnosmonitorcallback(a_p->m_pvuser, str.c_str());
}

}  // namespace cosmonitor

void COsMonitor::UsbCallbackThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor) {
  if (a_pvMonitor != nullptr) static_cast<COsMonitor*>(a_pvMonitor)->CallbackUsb(a_posusbfind);
}

void COsMonitor::DnsCallbackThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor) {
  if (a_pvMonitor != nullptr) static_cast<COsMonitor*>(a_pvMonitor)->CallbackDns(a_posusbfind);
}

// Handles one USB report by its lPnp value: 1 is an arrival, 2 a removal, and others are just
// printed. An arrival is first offered to the scanner families through CacheAdd. If that does not
// take it, service mode may still open a button cache for an installed driver, and bMonitorCache
// marks such a device so that its removal takes a separate path.
void COsMonitor::CallbackUsb(OsUsbFind* a_posusbfind) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || a_posusbfind == nullptr) return;
  Scratch scratch;
  if (!scratch.Ok()) return;
  // CacheAdd accepts any scanner when the filter list is empty, so the callbacks themselves must
  // turn reports away when there are no filters.
  const bool bFilters = p->m_posdevicelistfilter != nullptr && !p->m_posdevicelistfilter->IsEmpty();
  if (a_posusbfind->lPnp == 1) {
    if (!bFilters || OsUsbForceProbe(a_posusbfind->szFolder) == 0) return;
    bool bKnown = false;
    const bool bAdded = CacheAdd(a_posusbfind, scratch.posusbfind, &bKnown);
    if (bKnown) return;  // already announced: the add refreshed its countdown
    if (bAdded) {
      // In snapshot mode the scanner stays in the cache, where CacheAdd has just put it, but no
      // connected text is sent.
      if (p->m_eosmonitormode == OS_MONITOR_MODE_SNAPSHOT) return;
      OsUsbDeviceXml(scratch.szDevice, int32_t(kDeviceSize), scratch.posusbfind, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
      cosmonitor::SendDeviceText(p, cosmonitor::kszConnectedHead, scratch.szDevice);
      OsUsbDumpDevice("USB Add", scratch.posusbfind);
      return;
    }
    if (p->m_eosmonitormode != OS_MONITOR_MODE_SERVICE || p->m_posdevicelistconfig == nullptr) return;
    // No family wants it; an installed driver may still have its buttons
    // watched, by the service itself.
    const OsUsbFind* posfound =
        p->m_posdevicelistconfig->Find("COsMonitor::CallbackUsb", __FILE__, __LINE__, a_posusbfind, true, false);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> DeviceConfig finding=%p", static_cast<const void*>(posfound));
    // After this Unlock the found record must not be read; the pointer only answers whether an
    // installed driver matched.
    p->m_posdevicelistconfig->Unlock();
    if (posfound == nullptr) return;
    // The mark is set before the copy so that the scratch record, from which the device text is
    // made, carries it as well.
    a_posusbfind->bMonitorCache = 1;
    *scratch.posusbfind = *a_posusbfind;
    cosmonitor::DeviceElement(scratch.posusbfind, scratch.szDevice, kDeviceSize);
    // The two null arguments mean that this cache gets no owner callback, unlike one made by
    // EventConnect, which passes MonitoringOwner and the monitor.
    if (p->m_posmonitorcachemgr == nullptr ||
        p->m_posmonitorcachemgr->New(true, true, scratch.szDevice, p->m_szloggedin, p->m_szsessionid, p->m_szusername,
                                     nullptr, nullptr) == nullptr)
      OSLOG(OS_LOG_ERROR, "usbpnp>>> New failed...");
  } else if (a_posusbfind->lPnp == 2) {
    if (!bFilters) return;
    // A marked device was given a button cache but no place in the present-device cache, so ending
    // the button cache is all its removal needs; no disconnected text is sent.
    if (a_posusbfind->bMonitorCache) {
      OsUsbDeviceXml(scratch.szDevice, int32_t(kDeviceSize), a_posusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
      EndButtonCache(p->m_posmonitorcachemgr, "COsMonitor::CallbackUsb", scratch.szDevice);
      return;
    }
    // The copy and the text come before CacheRemove, which frees the cached record. That record is
    // used rather than the report because it may hold fields taken from the filter entry, such as
    // the serial number.
    if (CachedCopy(p->m_posdevicelistcache, "COsMonitor::CallbackUsb", a_posusbfind, scratch.posusbfind)) {
      OsUsbDeviceXml(scratch.szDevice, int32_t(kDeviceSize), scratch.posusbfind, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
      cosmonitor::SendDeviceText(p, cosmonitor::kszDisconnectedHead, scratch.szDevice);
      OsUsbDumpDevice("USB Remove", scratch.posusbfind);
    }
    // Runs even when no cached copy was found: CacheRemove also stamps the filter entry's
    // last-seen time and publishes the list files again.
    CacheRemove(a_posusbfind);
  } else {
    std::printf("\r\n*** USB Event: %d\r\n", int(a_posusbfind->lPnp));
    std::fflush(stdout);
  }
}

// Handles network reports along the same lines as CallbackUsb, with three differences: there is no
// ForceProbe test here, no fallback to the installed drivers, and a scanner that is already known
// may have moved to a new address.
void COsMonitor::CallbackDns(OsUsbFind* a_posusbfind) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || a_posusbfind == nullptr) return;
  Scratch scratch;
  if (!scratch.Ok()) return;
  const bool bFilters = p->m_posdevicelistfilter != nullptr && !p->m_posdevicelistfilter->IsEmpty();
  if (a_posusbfind->lPnp == 1) {
    bool bKnown = false;
    bool bMoved = false;
    if (!bFilters || !CacheAdd(a_posusbfind, scratch.posusbfind, &bKnown, &bMoved)) return;
    if (bKnown) {
      // CacheAdd refreshes its copy after taking over the new address, so the scratch record
      // already describes the scanner at its new place. Only service mode has a button session to
      // move.
      if (bMoved && p->m_eosmonitormode == OS_MONITOR_MODE_SERVICE) MoveButtonCache(scratch.posusbfind);
      return;
    }
    if (p->m_eosmonitormode != OS_MONITOR_MODE_SNAPSHOT) {
      cosmonitor::DeviceElement(scratch.posusbfind, scratch.szDevice, kDeviceSize);
      cosmonitor::SendDeviceText(p, cosmonitor::kszConnectedHead, scratch.szDevice);
    }
    OsUsbDumpDevice("NET Add", scratch.posusbfind);
  } else if (a_posusbfind->lPnp == 2) {
    // A scanner that is not cached ends here, before CacheRemove, so its filter entry is not
    // stamped and the list files are not rewritten.
    if (!bFilters || !CachedCopy(p->m_posdevicelistcache, "COsMonitor::CallbackDns", a_posusbfind, scratch.posusbfind))
      return;
    cosmonitor::DeviceElement(scratch.posusbfind, scratch.szDevice, kDeviceSize);
    cosmonitor::SendDeviceText(p, cosmonitor::kszDisconnectedHead, scratch.szDevice);
    OsUsbDumpDevice("NET Remove", scratch.posusbfind);
    CacheRemove(a_posusbfind);
  } else {
    std::printf("\r\n*** NET Event: %d\r\n", int(a_posusbfind->lPnp));
    std::fflush(stdout);
  }
}

EOSSTS COsMonitor::EventCallbackThunk(void* a_pvUser, const char* a_szText) {
  // The handler's result is dropped; the sender gets success whatever happened to the event.
  if (a_pvUser != nullptr) static_cast<COsMonitor*>(a_pvUser)->EventCallback(a_szText);
  return OS_STS_SUCCESS;
}

int32_t COsMonitor::EventCallback(const char* a_szText) {
  if (a_szText == nullptr) return 0;
  // The search includes the opening tag, so "<event>disconnected" cannot pass for "connected". The
  // first match decides, and later event elements in the same text are not looked at.
  if (std::strstr(a_szText, "<event>connected</event>") != nullptr) return EventConnect(a_szText);
  if (std::strstr(a_szText, "<event>disconnected</event>") != nullptr) return EventDisconnected(a_szText);
  if (std::strstr(a_szText, "<event>button</event>") != nullptr) return EventButton(a_szText);
  OSLOG(OS_LOG_ERROR, "usbpnp>>> Urecognized event: <%s>", a_szText);
  return 0;
}

// Opens a button cache for the scanner in a connected text, unless its folder's ForceProbe is 0.
// It is reached from EventCallback and directly from MoveButtonCache. The result is 0 in every
// case, so a failure shows only in the log.
int32_t COsMonitor::EventConnect(const char* a_szText) {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> EventConnect <%s>", a_szText);
  if (p == nullptr) return 0;
  char szFolder[kFolderSize] = {};
  OsXmlGetTagData(a_szText, "<folder>", "</folder>", szFolder, sizeof(szFolder), 1, 0);
  if (OsUsbForceProbe(szFolder) == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> vmscannerservice is ignoring this scanner: ForceProbe=0 in <%s>", szFolder);
    return 0;
  }
  // A null manager and a failed New share one error message. The cache is given this monitor as
  // its callback argument, so the monitor must outlive it.
  if (p->m_posmonitorcachemgr == nullptr ||
      p->m_posmonitorcachemgr->New(true, true, a_szText, p->m_szloggedin, p->m_szsessionid, p->m_szusername,
                                   &MonitoringOwner, this) == nullptr)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> New failed...");
  return 0;
}

// A moved scanner's button session would go on at the old address: it is
// ended and started again for the moved record, as one more arrival of the
// service's own, which its clients do not hear of. A scanner without a
// session gets none.
void COsMonitor::MoveButtonCache(const OsUsbFind* a_posusbfindMoved) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || p->m_posmonitorcachemgr == nullptr) return;
  Scratch scratch;
  // The element is made first because it serves twice: as the key that finds the old session and
  // as the body of the text that starts the new one.
  if (!scratch.Ok() || !cosmonitor::DeviceElement(a_posusbfindMoved, scratch.szDevice, kDeviceSize)) return;
  COsMonitorCache* pos = FindButtonCache(p->m_posmonitorcachemgr, "COsMonitor::MoveButtonCache", scratch.szDevice);
  if (pos == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> button session follows the scanner to <%s> lock=%s",
          a_posusbfindMoved->szNetworkAddress[0] ? a_posusbfindMoved->szNetworkAddress : a_posusbfindMoved->szIpv4,
          a_posusbfindMoved->szLockPortOut);
  p->m_posmonitorcachemgr->Delete(&pos);
  // Delete comes first so that the old session is given up before another is requested for the
  // same scanner. EventConnect tests ForceProbe again, so a folder that now reads 0 is left
  // without a session.
  EventConnect(cosmonitor::DeviceText(cosmonitor::kszConnectedHead, scratch.szDevice).c_str());
}

int32_t COsMonitor::EventDisconnected(const char* a_szText) {
  COsMonitorImpl* p = m_posmonitorimpl;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> EventDisconnect <%s>", a_szText);
  if (p == nullptr) return 0;
  Scratch scratch;
  if (!scratch.Ok()) return 0;
  OsXmlGetTagData(a_szText, "<device>", "</device>", scratch.szDevice, kDeviceSize, 0, 0);
  // Matching uses the device part alone, as in CallbackUsb, and not the whole callback text.
  EndButtonCache(p->m_posmonitorcachemgr, "COsMonitor::EventDisconnected", scratch.szDevice);
  return 0;
}

int32_t COsMonitor::EventButton(const char* a_szText) {
  // Tracing is all that is done here, but the separate case keeps button texts from being logged
  // as unrecognized events.
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> EventButton <%s>", a_szText);
  return 0;
}

int32_t COsMonitor::MonitoringCallbackThunk(COsMonitor* a_posmonitor) {
  if (a_posmonitor != nullptr) a_posmonitor->SendMonitoringCallback();
  return 0;
}

int32_t COsMonitor::SendMonitoringCallback() {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr) return 0;
  // One message between two clearings of the flag, from whichever thread
  // gets here first.
  if (p->m_bmonitoringsent.exchange(1) != 0) return 0;
  OSTRACE(OS_LOG_TRACE, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent...");
  if (p->m_pfnosmonitorcallback == nullptr) return 0;
  std::string str = "<callback><event>monitoring</event><username><![CDATA[";
  cosdevicelist::AppendXmlSafe(&str, p->m_szusername, true);
  str += "]]></username></callback>";
  char szText[kMonitoringSize];
  // A message that does not fit is not sent at all. The fixed parts take 79 characters, so with
  // 512 bytes and the closing NUL the user name may take up to 432 after it has been made
  // XML-safe.
  if (SStrCpy(szText, sizeof(szText), str.c_str()) != 0) return 0;
  OSTRACE(OS_LOG_TRACE, "event>>> %s", szText);
  p->m_pfnosmonitorcallback(p->m_pvuser, szText);
  return 0;
}

// Writes a <device> element in one of two ways. With a record, DeviceElement does the work and the
// text arguments are ignored; without one, the element is built from those arguments and the wire
// is given as usb. The result is true on every path, so a caller must look at the output text to
// see whether anything was written.
bool OsUsbDeviceXml(char* a_szOut, int32_t a_i32Size, const OsUsbFind* a_posusbfind, const char* a_szModel,
                    const char* a_szFriendlyName, const char* a_szDeviceType, const char* a_szDeviceFileName,
                    const char* a_szSerialNumber, const char* a_szResourceModelName, const char* a_szResourceDeviceType,
                    const char* a_szResourceDeviceFileName) {
  if (a_szOut == nullptr || a_i32Size <= 0) return true;
  a_szOut[0] = '\0';
  if (a_posusbfind != nullptr) {
    cosmonitor::DeviceElement(a_posusbfind, a_szOut, size_t(a_i32Size));
    return true;
  }
  // This helper is for values inside a CDATA section and the next one for plain element text; the
  // last argument of AppendXmlSafe tells them apart. Both turn a null value into an empty one, so
  // the element is still written.
  auto cdata = [](std::string* a_pstr, const char* a_szOpen, const char* a_sz, const char* a_szClose) {
    *a_pstr += a_szOpen;
    cosdevicelist::AppendXmlSafe(a_pstr, a_sz ? a_sz : "", true);
    *a_pstr += a_szClose;
  };
  auto text = [](std::string* a_pstr, const char* a_szOpen, const char* a_sz, const char* a_szClose) {
    *a_pstr += a_szOpen;
    cosdevicelist::AppendXmlSafe(a_pstr, a_sz ? a_sz : "", false);
    *a_pstr += a_szClose;
  };
  const char* szLogDirectory = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
  std::string str = "<device><wire>usb</wire>";
  cdata(&str, "<model><![CDATA[", a_szModel, "]]></model>");
  cdata(&str, "<devicefriendlyname><![CDATA[", a_szFriendlyName, "]]></devicefriendlyname>");
  text(&str, "<devicetype>", a_szDeviceType, "</devicetype>");
  cdata(&str, "<devicefilename><![CDATA[", a_szDeviceFileName, "]]></devicefilename>");
  cdata(&str, "<serialnumber><![CDATA[", a_szSerialNumber, "]]></serialnumber>");
  cdata(&str, "<directory><![CDATA[", szLogDirectory, "]]></directory>");
  str += "<usb></usb>";
  // The three resource elements are written together or not at all: one null or empty value leaves
  // out the other two.
  if (a_szResourceModelName && a_szResourceModelName[0] && a_szResourceDeviceType && a_szResourceDeviceType[0] &&
      a_szResourceDeviceFileName && a_szResourceDeviceFileName[0]) {
    text(&str, "<resourcemodelname>", a_szResourceModelName, "</resourcemodelname>");
    text(&str, "<resourcedevicetype>", a_szResourceDeviceType, "</resourcedevicetype>");
    cdata(&str, "<resourcedevicefilename><![CDATA[", a_szResourceDeviceFileName, "]]></resourcedevicefilename>");
  }
  str += "</device>";
  // A text that does not fit is left out whole (SStrCpy empties the output).
  SStrCpy(a_szOut, size_t(a_i32Size), str.c_str());
  return true;
}

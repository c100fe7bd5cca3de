// The client over the shared pnp.list: each change of the list becomes
// connected, disconnected and button texts for the client, and one button
// cache per connected device.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/monitor/cosmonitor_clients.h"
#include "internal/monitor/cosmonitor_impl.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmltext.h"

namespace {

// Turns one change of the shared device list into texts for the client and into button caches. The
// thunk drops the first notification and hands later ones to the member, which fetches the change
// text and walks it one device entry at a time. An entry goes on only if the filter list knows the
// device; then its pnp value decides between arrival, removal and button event. The filter list
// and the cache manager are shared state, and each is unlocked again before the entry's work
// continues.
constexpr size_t kChangeSize = 65536;
// Counts the terminator: device text longer than 2047 bytes is cut there.
constexpr size_t kDeviceSize = 2048;
constexpr size_t kTextSize = 2048;

constexpr char kszDeviceOpen[] = "<device>";
constexpr char kszDeviceClose[] = "</device>";

// The user name sits in a CDATA section, while the device text goes in as it is, because it is
// already markup.
constexpr char kszConnected[] =
    "<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s</"
    "device>\r\n</callback>";
constexpr char kszDisconnected[] =
    "<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s</"
    "device>\r\n</callback>";
constexpr char kszButton[] =
    "<callback>\n\t<event>button</event>\n\t<username><![CDATA[%s]]></username>\t<button>%s</button>\n</callback>";

// The value of an element of the entry, "" when missing or too long.
std::string Tag(const char* a_szEntry, const char* a_szName, size_t a_sizeMax) {
  const std::string strOpen = std::string("<") + a_szName + ">";
  const std::string strClose = std::string("</") + a_szName + ">";
  // One byte more than the longest value, for the terminator.
  std::string str(a_sizeMax + 1, '\0');
  if (!OsXmlGetTagData(a_szEntry, strOpen.c_str(), strClose.c_str(), str.data(), str.size(), 1, 0)) return "";
  // Drops the unused zeros, which would otherwise count in comparisons: with a limit of 15 the
  // string starts at 16 characters, and "added" equals the literal only once it is cut to 5.
  str.resize(std::strlen(str.c_str()));
  return str;
}

// The first tag found in this order wins, so an entry with both ether and wifi counts as ether. An
// entry with none of them counts as USB.
EOSUSBWIRE WireOf(const char* a_szEntry) {
  if (std::strstr(a_szEntry, "<usb>") != nullptr) return OS_USBWIRE_USB;
  if (std::strstr(a_szEntry, "<ether>") != nullptr) return OS_USBWIRE_ETHER;
  if (std::strstr(a_szEntry, "<wifi>") != nullptr) return OS_USBWIRE_WIFI;
  if (std::strstr(a_szEntry, "<staticip>") != nullptr) return OS_USBWIRE_STATICIP;
  return OS_USBWIRE_USB;
}

}  // namespace

EOSSTS COsMonitor::PnpListCallbackThunk(COsFile* a_posfile) {
  if (a_posfile == nullptr) return OS_STS_SUCCESS;
  uint8_t u8Initial = 0;
  void* pvUser = nullptr;
  a_posfile->MonitorGetStatus(&u8Initial, nullptr, 0, nullptr, nullptr, &pvUser);
  // The initial notification reports no change, so it succeeds without any work, as does one with
  // no monitor attached.
  if (u8Initial != 0 || pvUser == nullptr) return OS_STS_SUCCESS;
  return static_cast<COsMonitor*>(pvUser)->MonitorPnpListRegistercallback(a_posfile) == 0 ? OS_STS_SUCCESS
                                                                                          : OS_STS_FAIL;
}

int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*) {
  COsMonitorImpl* p = m_posmonitorimpl;
  if (p == nullptr || p->m_posusbpnplist == nullptr) return 1;
  char* pszChange = static_cast<char*>(OsMemAlloc(kChangeSize, __FILE__, __LINE__, OS_LOG_MEM, true, "pnpchange"));
  if (pszChange == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
    return 1;
  }
  const EOSSTS eossts = p->m_posusbpnplist->CheckForUpdate(pszChange, kChangeSize - 1, true, false);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> CheckForUpdate failed...%d", int(eossts));
    OsMemFree(pszChange, __FILE__, __LINE__, OS_LOG_MEM, true);
    return 1;
  }
  const int32_t i32Window = cosmonitor::CfgLong(OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW, "10");
  // A "]]>" inside the name would end the CDATA section of the texts early.
  const std::string strUser = cosmonitor::CdataSafe(p->m_szusername);
  char szText[kTextSize];
  // One character past the current tag is enough for the search to find the next entry, also after
  // a continue.
  for (const char* pcEntry = std::strstr(pszChange, kszDeviceOpen); pcEntry != nullptr;
       pcEntry = std::strstr(pcEntry + 1, kszDeviceOpen)) {
    // The entry's device text, between its tags.
    const char* pcBody = pcEntry + std::strlen(kszDeviceOpen);
    const char* pcEnd = std::strstr(pcBody, kszDeviceClose);
    // An entry without its closing tag ends the walk; those before it have already been handled,
    // and the buffer is still freed below.
    if (pcEnd == nullptr) break;
    char szDevice[kDeviceSize];
    SStrNcpy(szDevice, sizeof(szDevice), pcBody, std::min<size_t>(size_t(pcEnd - pcBody), sizeof(szDevice) - 1));

    OsUsbFind osusbfind;
    // Fields the entry does not fill must be zero, since the whole record is handed to the lookup.
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = WireOf(szDevice);
    osusbfind.lVid = SStrHexToU32(Tag(szDevice, "vid", 63).c_str());
    osusbfind.lPid = SStrHexToU32(Tag(szDevice, "pid", 63).c_str());
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), Tag(szDevice, "serialnumber", 255).c_str());
    if (p->m_posdevicelistfilter == nullptr) continue;
    const bool bKnown = p->m_posdevicelistfilter->Find("COsMonitor::MonitorPnpListRegistercallback", __FILE__, __LINE__,
                                                       &osusbfind, false, false) != nullptr;
    // Unlock follows the lookup whether or not it found something; only the yes or no is kept, so
    // no pointer into the list outlives the lock.
    p->m_posdevicelistfilter->Unlock();
    if (!bKnown) continue;

    std::string strPnp = Tag(szDevice, "pnp", 15);
    if (strPnp == "added") {
      if (cosmonitor::FormatText(szText, sizeof(szText), kszConnected, strUser.c_str(), szDevice))
        cosmonitor::DeliverText(p, szText, true);
      // An arrival that carries events is also a button press: after its connected text the value
      // becomes "events", which lets it pass the check below and send a button text too.
      if (std::strstr(szDevice, "<events>") != nullptr) strPnp = "events";
      COsMonitorCache* poscache =
          p->m_posmonitorcachemgr == nullptr
              ? nullptr
              : p->m_posmonitorcachemgr->New(true, false, szDevice, p->m_szloggedin, p->m_szsessionid, p->m_szusername,
                                             nullptr, nullptr);
      if (poscache == nullptr) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> New failed, skipping this item...<%s>", szDevice);
        // The connected text has already gone out by now; only the button part of this entry is
        // skipped.
        continue;
      }
    } else if (strPnp == "removed") {
      if (cosmonitor::FormatText(szText, sizeof(szText), kszDisconnected, strUser.c_str(), szDevice))
        cosmonitor::DeliverText(p, szText, true);
      COsMonitorCacheMgr* posmgr = p->m_posmonitorcachemgr;
      if (posmgr != nullptr) {
        COsMonitorCache* poscache = nullptr;
        for (COsMonitorCache* pc =
                 posmgr->GetFirstAndLock("COsMonitor::MonitorPnpListRegistercallback", __FILE__, __LINE__);
             pc; pc = posmgr->GetNext()) {
          if (pc->MatchDevice(szDevice)) {
            poscache = pc;
            break;
          }
        }
        posmgr->Unlock();
        // The walk only picks the first matching cache. Deleting waits until the walk is over and
        // unlocked, so the list does not change under GetNext.
        if (poscache != nullptr) posmgr->Delete(&poscache);
      }
    }
    // Removals and arrivals without events stop here; an entry that says "events" itself comes
    // straight to this point.
    if (strPnp != "events") continue;
    const std::string strTimestamp = Tag(szDevice, "timestamp", 63);
    // A missing timestamp counts as 0 and is still put to the age check.
    const int64_t i64Event = strTimestamp.empty() ? 0 : std::strtoll(strTimestamp.c_str(), nullptr, 10);
    if (!cosmonitor::EventAgePasses(i64Event, i32Window, cosmonitor::AgeWording::kPnpList)) continue;
    // The number comes from the list and goes into the text as element content, so markup
    // characters in it must be escaped.
    const std::string strButton = cosmonitor::XmlEscaped(Tag(szDevice, "buttonnumber", 63).c_str());
    if (cosmonitor::FormatText(szText, sizeof(szText), kszButton, strUser.c_str(), strButton.c_str()))
      cosmonitor::DeliverText(p, szText, true);
    // Depends on the age check alone: the program is started even when the button text could not
    // be formatted.
    cosmonitor::StartButtonProgram(p, szDevice);
  }
  OsMemFree(pszChange, __FILE__, __LINE__, OS_LOG_MEM, true);
  return 0;
}

// The pnp-list probe: registration through the device list, the probe of
// what pnp.list reports, and the online check that follows the chosen
// device from one wire or address to another.
#include "internal/usb/cosusbprobe_pnplist.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/usb/cosusbprobe_common.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosfileio.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmltext.h"

namespace cosusbprobe {

// Who reads the probe's change reports.
enum Consumer { kProbe = 0, kOnline = 1, kConsumers = 2 };

// Turns the change reports of a shared reader into a table of devices, and then tracks whether the
// found one is still reachable and over which wire. RegisterDevicesForProbe has to run before
// Probe, which merges the registered data into each reported device and picks the found one.
// Online compares later news with that found device and updates osusbfindCurrent, the record
// handed to callers. The probed count doubles as the online state: Online sets it to 1 when it
// confirms a device and to 0 when it loses it. Probe and Online run under the mutex in entries.
struct PnpListState {
  OsUsbFind osusbfindCurrent{};
  Entries entries;
  COsUsbPnpList* posusbpnplist = nullptr;
  char szListText[65536] = {};
  // The probe and the online check share one reader of pnp.list, and a
  // report read by one is gone for the next read: each keeps the bodies of
  // the reports the other took since its own last read.
  std::string astrPending[kConsumers];
};

}  // namespace cosusbprobe

namespace {

using cosusbprobe::PnpListState;

// The head includes the line break after the opening tag, so Body removes it only from a report
// that begins exactly this way.
constexpr char kszReportHead[] = "<pnpchange>\n";
constexpr char kszReportTail[] = "</pnpchange>";
constexpr size_t kDeviceTextSize = 4096;
constexpr int32_t kOnlineSettleMs = 1000;

// The blocks of a report without its wrapper.
std::string Body(const char* a_szReport) {
  std::string str(a_szReport);
  if (str.compare(0, strlen(kszReportHead), kszReportHead) == 0) str.erase(0, strlen(kszReportHead));
  // Cuts at the last closing tag and drops what follows it. A text without the wrapper passes
  // through unchanged.
  const size_t sizeTail = str.rfind(kszReportTail);
  if (sizeTail != std::string::npos) str.erase(sizeTail);
  return str;
}

// The next change report for one consumer into the list text: what the
// other took since this one's last read, then what changed since.
EOSSTS TakeReport(PnpListState* a_pstate, cosusbprobe::Consumer a_consumer) {
  char* szText = a_pstate->szListText;
  szText[0] = '\0';
  if (a_pstate->posusbpnplist == nullptr) return OS_STS_FAIL;
  const EOSSTS eossts = a_pstate->posusbpnplist->CheckForUpdate(szText, OS_USBPNPLIST_REPORTSIZE, true, false);
  // A failed read returns before the backlogs are touched, so what was waiting is still there for
  // the next call.
  if (eossts != OS_STS_SUCCESS) return eossts;
  const std::string strNew = Body(szText);
  // Room for the blocks alone: 65536 less 12 for the head, 12 for the tail and 1 for the
  // terminator leaves 65511 bytes.
  const size_t sizeRoom = sizeof(a_pstate->szListText) - strlen(kszReportHead) - strlen(kszReportTail) - 1;
  for (int i = 0; i < cosusbprobe::kConsumers; ++i) {
    if (i == a_consumer || strNew.empty()) continue;
    std::string& strOther = a_pstate->astrPending[i];
    strOther += strNew;
    // What does not fit is the oldest part of the backlog.
    if (strOther.size() > sizeRoom) strOther.erase(0, strOther.size() - sizeRoom);
  }
  std::string strBody = a_pstate->astrPending[a_consumer] + strNew;
  a_pstate->astrPending[a_consumer].clear();
  if (strBody.size() > sizeRoom) strBody.erase(0, strBody.size() - sizeRoom);
  szText[0] = '\0';
  // Without blocks the text stays empty instead of holding a bare wrapper; Online takes an empty
  // text to mean that nothing changed.
  if (!strBody.empty())
    SStrPrintf(szText, sizeof(a_pstate->szListText), "%s%s%s", kszReportHead, strBody.c_str(), kszReportTail);
  return OS_STS_SUCCESS;
}

// A tag that is there but empty counts as missing. The output is emptied before the search, so
// callers that ignore the result, as for optional tags, do not start from leftover text.
bool Tag(const char* a_szDevice, const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  char szOpen[64], szClose[64];
  SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szName);
  SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szName);
  a_szOut[0] = '\0';
  return OsXmlGetTagData(a_szDevice, szOpen, szClose, a_szOut, a_sizeOut, 1, 0) && a_szOut[0] != '\0';
}

// Needs szDevice and o in the calling scope, and a field that is a char array, since sizeof gives
// the room.
#define TAG(name, field) Tag(szDevice, name, o.field, sizeof(o.field))

}  // namespace

// The wire is settled first because it decides which tags are required: USB needs a device file,
// Ethernet and Wi-Fi an mDNS name, Wi-Fi also an SSID, and a static address its ipdns text. A
// static entry may lack a serial number. The first missing tag ends the read with false and leaves
// the record partly filled, so callers must drop it. a_szReport serves the log messages only.
bool cosusbprobe::ReadPnpDevice(const char* szDevice, const char* a_szReport, OsUsbFind* a_posusbfind) {
  OsUsbFind& o = *a_posusbfind;
  memset(&o, 0, sizeof(o));
  if (strstr(szDevice, "<usb>"))
    o.eosusbwire = OS_USBWIRE_USB;
  else if (strstr(szDevice, "<ether>"))
    o.eosusbwire = OS_USBWIRE_ETHER;
  else if (strstr(szDevice, "<wifi>"))
    o.eosusbwire = OS_USBWIRE_WIFI;
  else if (strstr(szDevice, "<staticip>"))
    o.eosusbwire = OS_USBWIRE_STATICIP;
  else
    o.eosusbwire = OS_USBWIRE_USB;
  const uint32_t w = o.eosusbwire;
  if (!TAG("model", szModelName)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing model...<%s>", a_szReport);
    return false;
  }
  if (!TAG("devicefriendlyname", szDeviceFriendlyName)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing devicefriendlyname...<%s>", a_szReport);
    return false;
  }
  if (!TAG("devicetype", szDeviceType)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing devicetype...<%s>", a_szReport);
    return false;
  }
  if (w == OS_USBWIRE_USB && !TAG("devicefilename", szDevicefilename)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing devicefilename...<%s>", a_szReport);
    return false;
  }
  if ((w == OS_USBWIRE_ETHER || w == OS_USBWIRE_WIFI) && !TAG("mdnsname", szMdnsName)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing mdnsname...<%s>", a_szReport);
    return false;
  }
  if (w == OS_USBWIRE_STATICIP && !TAG("ipdns", szIpdns)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing ipdns...<%s>", a_szReport);
    return false;
  }
  if (w == OS_USBWIRE_WIFI) {
    // An SSID has at most 32 bytes, which makes 64 hex digits, each with a terminator here. The
    // hex form goes first because it can express bytes that plain text cannot.
    char szName[33], szHex[65];
    Tag(szDevice, "ssidname", szName, sizeof(szName));
    Tag(szDevice, "ssidnamehex", szHex, sizeof(szHex));
    if (szHex[0])
      OsUsbSsidFromHex(&o.osusbssid, szHex);
    else
      OsUsbSsidFromText(&o.osusbssid, szName);
    if (o.osusbssid.szSsidHex[0] == '\0') {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing ssidname...<%s>", a_szReport);
      return false;
    }
  }
  if (w != OS_USBWIRE_STATICIP && !TAG("serialnumber", szSerialNumber)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing serialnumber...<%s>", a_szReport);
    return false;
  }
  if (!TAG("directory", szDirectory)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Missing directory...<%s>", a_szReport);
    return false;
  }
  char szNumber[1024];
  Tag(szDevice, "vid", szNumber, sizeof(szNumber));
  o.lVid = SStrHexToU32(szNumber);
  // Both ids must be nonzero, since Probe and BelongsToDevice recognize a device by them.
  if (o.lVid == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> vid is zero...<%s>", a_szReport);
    return false;
  }
  Tag(szDevice, "pid", szNumber, sizeof(szNumber));
  o.lPid = SStrHexToU32(szNumber);
  if (o.lPid == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> pid is zero...<%s>", a_szReport);
    return false;
  }
  if (w != OS_USBWIRE_USB) {
    TAG("ipv4", szNetworkAddress);
    TAG("ipv4", szIpv4);
    // A static entry may come with a name only, which is then resolved here. If that fails, both
    // address fields stay empty and the device is still accepted.
    if (w == OS_USBWIRE_STATICIP && o.szIpv4[0] == '\0') {
      COsDnsResolver* posdnsresolver = OsMemNew(COsDnsResolver);
      if (posdnsresolver) {
        OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posdnsresolver),
                int(sizeof(COsDnsResolver)), "COsDnsResolver");
        posdnsresolver->Query(o.szIpdns, o.szIpv4, sizeof(o.szIpv4));
        OsMemDelete(posdnsresolver);
      }
      SStrCpy(o.szNetworkAddress, sizeof(o.szNetworkAddress), o.szIpv4);
      if (o.szIpv4[0] == '\0') OSLOG(OS_LOG_ERROR, "usbpnp>>> unable to resolve...<%s>", o.szIpdns);
    }
    TAG("lockportin", szLockPortIn);
    TAG("lockportout", szLockPortOut);
    TAG("eventportin", szEventPortIn);
  }
  // These three are optional: a missing one is no reason to refuse the device.
  TAG("resourcemodelname", szResourceModelName);
  TAG("resourcedevicetype", szResourceDeviceType);
  TAG("resourcedevicefilename", szResourceDeviceFilename);
  return true;
}

#undef TAG

namespace {

// Whether a list entry is the found device: its wire (unless wires are
// ignored), ids and, when both carry one, serial number. The serial number
// is compared on every wire, so that two scanners of one model stay apart.
bool BelongsToDevice(const OsUsbFind& a_x, const OsUsbFind& a_found, bool a_blIgnoreWire) {
  if (!a_blIgnoreWire && a_x.eosusbwire != a_found.eosusbwire) return false;
  if (a_x.lVid != a_found.lVid || a_x.lPid != a_found.lPid) return false;
  if (a_x.szSerialNumber[0] && a_found.szSerialNumber[0] && strcmp(a_x.szSerialNumber, a_found.szSerialNumber) != 0)
    return false;
  return true;
}

void ChangeTrace(const char* a_szCurrent, const char* a_szNew) {
  if (strcmp(a_szCurrent, a_szNew) != 0)
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> changing device: %s --> %s", a_szCurrent, a_szNew);
}

// Seen flags of the merge walks.
struct Seen {
  // A flag is set when an entry on that wire was taken; Any then tells Online that the device was
  // seen. Entries passed over for a better wire do not count.
  bool blUsb = false, blEther = false, blWifi = false, blStatic = false;
  bool Any() const { return blUsb || blEther || blWifi || blStatic; }
};

// Merges one entry of the device by the wire preference: USB before
// Ethernet before Wi-Fi before a static address, and the wire the device is
// online on (0: none) before slower ones.
void MergeByPreference(OsUsbFind* a_px, const OsUsbFind& a_current, OsUsbFind* a_pwork, Seen* a_pseen,
                       uint32_t a_u32OnlineWire) {
  OsUsbFind& x = *a_px;
  // Clears the change mark so that the merged record does not carry it on.
  x.lPnp = 0;
  // A device file name marks the entry as USB here, whatever its wire field says.
  if (x.szDevicefilename[0]) {
    a_pseen->blUsb = true;
    ChangeTrace(a_current.szDevicefilename, x.szDevicefilename);
    COsDeviceList::Update(a_pwork, &x);
  } else if (x.szMdnsName[0] && x.eosusbwire == OS_USBWIRE_ETHER) {
    if (a_pseen->blUsb || a_u32OnlineWire == OS_USBWIRE_USB) return;
    a_pseen->blEther = true;
    ChangeTrace(a_current.szMdnsName, x.szMdnsName);
    COsDeviceList::Update(a_pwork, &x);
  } else if (x.szMdnsName[0] && x.eosusbwire == OS_USBWIRE_WIFI) {
    if (a_pseen->blUsb || a_pseen->blEther || a_u32OnlineWire == OS_USBWIRE_USB || a_u32OnlineWire == OS_USBWIRE_ETHER)
      return;
    a_pseen->blWifi = true;
    ChangeTrace(a_current.szMdnsName, x.szMdnsName);
    COsDeviceList::Update(a_pwork, &x);
  } else if (x.szIpdns[0]) {
    if (a_pseen->blUsb || a_pseen->blEther || a_pseen->blWifi || a_u32OnlineWire == OS_USBWIRE_USB ||
        a_u32OnlineWire == OS_USBWIRE_ETHER || a_u32OnlineWire == OS_USBWIRE_WIFI) {
      COsDeviceList::Update(a_pwork, &x);
      return;
    }
    a_pseen->blStatic = true;
    ChangeTrace(a_current.szIpdns, x.szIpdns);
    COsDeviceList::Update(a_pwork, &x);
  } else {
    OSLOG(OS_LOG_ERROR, "Not sure how we got here...");
  }
}

// Gives the slot in Online's table of removed wires. An unknown wire gives -1, which callers must
// test before they index.
int WireIndex(uint32_t a_u32Wire) {
  switch (a_u32Wire) {
    case OS_USBWIRE_USB: return 0;
    case OS_USBWIRE_ETHER: return 1;
    case OS_USBWIRE_WIFI: return 2;
    case OS_USBWIRE_STATICIP: return 3;
    default: return -1;
  }
}

}  // namespace

// Failures are only logged. Without a state or tables the methods refuse to work; without a
// reader, TakeReport answers OS_STS_FAIL, so Probe fails and Online reports the device as gone
// unless it has a watched file to read.
COsUsbProbePnpList::COsUsbProbePnpList(COsUsb* a_posusb, COsUsbPnpList*) : m_pstate(OsMemNew(PnpListState)) {
  if (m_pstate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  SetWalkEntries(&m_pstate->entries, true);
  if (!cosusbprobe::Allocate(&m_pstate->entries)) return;
  m_pstate->entries.posusb = a_posusb;
  m_pstate->posusbpnplist = COsUsbPnpList::Create(a_posusb, nullptr, nullptr);
  if (m_pstate->posusbpnplist == nullptr)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
  else
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_pstate->posusbpnplist),
            int(sizeof(COsUsbPnpList)), "COsUsbPnpList");
}

COsUsbProbePnpList::~COsUsbProbePnpList() {
  if (m_pstate == nullptr) return;
  // The reader came from Create and goes back through its matching Delete, not through
  // OsMemDelete.
  if (m_pstate->posusbpnplist) {
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(m_pstate->posusbpnplist));
    COsUsbPnpList::Delete(m_pstate->posusbpnplist);
  }
  cosusbprobe::Free(&m_pstate->entries);
  OsMemDelete(m_pstate);
}

// Points into the state, so the content changes with later calls of Probe and Online, and the
// pointer ends with this object.
const OsUsbFind* COsUsbProbePnpList::Current() const { return m_pstate ? &m_pstate->osusbfindCurrent : nullptr; }
uint32_t COsUsbProbePnpList::ProbedCount() const { return m_pstate ? m_pstate->entries.u32Probed : 0; }

// The list is only a parser here: its entries are copied into the table by value, and it is
// deleted before the return. The table is emptied before the load, so a failure leaves nothing
// registered. Devices beyond the table's capacity are dropped.
EOSSTS COsUsbProbePnpList::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) {
  if (m_pstate == nullptr || m_pstate->entries.aosusbinfoRegistered == nullptr) return OS_STS_FAIL;
  cosusbprobe::Entries* pe = &m_pstate->entries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  cosusbprobe::ReadOptions(pe, a_szOptions);
  memset(pe->aosusbinfoRegistered, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  pe->u32Registered = 0;
  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posdevicelist),
          int(sizeof(COsDeviceList)), "COsDeviceList");
  if (posdevicelist->Load(false, a_szDeviceList) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
    OsMemDelete(posdevicelist);
    return OS_STS_FAIL;
  }
  for (OsUsbFind* p = posdevicelist->GetFirst("COsUsbProbePnpList::RegisterDevicesForProbe", __FILE__, __LINE__, true);
       p != nullptr && pe->u32Registered < uint32_t(OS_USBPROBE_ENTRIES); p = posdevicelist->GetNext(p)) {
    OsUsbInfo* posusbinfo = &pe->aosusbinfoRegistered[pe->u32Registered++];
    posusbinfo->osusbfind = *p;
    cosusbprobe::MarkRegistered(posusbinfo);
  }
  posdevicelist->Unlock();
  OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(posdevicelist));
  OsMemDelete(posdevicelist);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbePnpList::Probe() {
  if (m_pstate == nullptr || m_pstate->entries.aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  cosusbprobe::Entries* pe = &m_pstate->entries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  if (pe->blSimulation) return cosusbprobe::Simulate(pe, false);
  const EOSSTS eossts = TakeReport(m_pstate, cosusbprobe::kProbe);
  // Returns before the table is cleared, so a failed poll leaves the earlier result in place.
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Poll failed...");
    return eossts;
  }
  pe->u32Probed = 0;
  memset(pe->aosusbinfoProbed, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
  const char* szReport = m_pstate->szListText;
  std::string strDevice;
  // The 8 is the length of the opening tag, so the device text starts right behind it. The search
  // goes on one character further, which lets a skipped block be passed without extra handling.
  for (const char* sz = strstr(szReport, "<device>"); sz != nullptr; sz = strstr(sz + 1, "<device>")) {
    const char* szEnd = strstr(sz + 8, "</device>");
    // A block without its closing tag ends the walk; devices read before it are kept.
    if (szEnd == nullptr) break;
    const size_t size = size_t(szEnd - (sz + 8));
    // A device text the buffer cannot hold is not read in part.
    if (size >= kDeviceTextSize) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> device text too long, skipped...%u", unsigned(size));
      continue;
    }
    strDevice.assign(sz + 8, size);
    // A device another process withdrew is not there to be used.
    if (strDevice.find("<pnp>removed</pnp>") != std::string::npos) continue;
    OsUsbFind osusbfind;
    if (!cosusbprobe::ReadPnpDevice(strDevice.c_str(), szReport, &osusbfind)) continue;
    m_pstate->osusbfindCurrent = osusbfind;
    for (int32_t l = 0; l < int32_t(pe->u32Registered) && l < OS_USBPROBE_ENTRIES; ++l) {
      const OsUsbFind& r = pe->aosusbinfoRegistered[l].osusbfind;
      // The first registered device with the same wire and ids adds its data. ReadPnpDevice sets
      // no group, so a group can only come from this merge. A device without a registered
      // counterpart still enters the table.
      if (r.eosusbwire == osusbfind.eosusbwire && r.lVid == osusbfind.lVid && r.lPid == osusbfind.lPid) {
        COsDeviceList::Update(&m_pstate->osusbfindCurrent, &r);
        break;
      }
    }
    if (pe->u32Probed < uint32_t(OS_USBPROBE_ENTRIES))
      pe->aosusbinfoProbed[pe->u32Probed++].osusbfind = m_pstate->osusbfindCurrent;
  }
  cosusbprobe::ModelsFirst(pe->aosusbinfoProbed, pe->u32Probed);
  if (cosusbprobe::TakeFirstModels(pe)) return OS_STS_SUCCESS;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> probe exit...");
  return OS_STS_ENDOFLIST;
}

// A watched file with .pnp.list in its name is read directly, and the device is online if an entry
// there matches. Otherwise the change report decides, and a report without news repeats the last
// state. The simulation is online without any check.
bool COsUsbProbePnpList::Online(OsUsbFind* a_posusbfind, COsFile* a_posfileWatcher) {
  if (m_pstate == nullptr || m_pstate->entries.aosusbinfoProbed == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return false;
  }
  cosusbprobe::Entries* pe = &m_pstate->entries;
  std::lock_guard<std::recursive_mutex> lock(pe->mutex);
  if (pe->blSimulation) return true;
  const OsUsbFind& found = pe->osusbinfoFound.osusbfind;
  OsUsbFind& current = m_pstate->osusbfindCurrent;
  // A copy, so that merges of a check that ends without confirmation do not reach the current
  // record.
  OsUsbFind work = current;
  const bool blIgnoreWire = cosusbprobe::CfgNumber(OS_CFGTAG_FORCEONLINEIGNOREWIRE) != 0;
  char szWatched[512] = {};
  // Without a watcher the name stays empty, and the change report is used.
  if (a_posfileWatcher)
    a_posfileWatcher->MonitorGetStatus(nullptr, szWatched, sizeof(szWatched), nullptr, nullptr, nullptr);

  // The one place where a device is marked online: it sets the count, hands out the merged record
  // and carries it into the current one. Later checks build on that record.
  auto confirm = [&]() {
    pe->u32Probed = 1;
    if (a_posusbfind) *a_posusbfind = work;
    COsDeviceList::Update(&current, &work);
    return true;
  };

  if (strstr(szWatched, ".pnp.list") != nullptr) {
    char* szText = nullptr;
    const EOSSTS eossts = OsFileReadNoFollow(szWatched, &szText, false, 0, nullptr, 10000);
    // A file that cannot be read or loaded answers false but keeps the probed count, unlike a
    // readable file without the device, which sets it to zero.
    if (eossts != OS_STS_SUCCESS || szText == nullptr) {
      OSTRACE(OS_LOG_TRACE, "OsFileReadFile failed...%d <%s>", int(eossts), szWatched);
      return false;
    }
    COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
    if (posdevicelist == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
      OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
      return false;
    }
    const EOSSTS eosstsLoad = posdevicelist->Load(true, szText);
    OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);
    if (eosstsLoad != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Load failed...%d <%s>", int(eosstsLoad), szWatched);
      OsMemDelete(posdevicelist);
      return false;
    }
    Seen seen;
    for (OsUsbFind* p = posdevicelist->GetFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, true); p;
         p = posdevicelist->GetNext(p)) {
      // The file shows what is there now, so no online wire is passed and the entries alone decide
      // between the wires.
      if (BelongsToDevice(*p, found, blIgnoreWire)) MergeByPreference(p, current, &work, &seen, 0);
    }
    posdevicelist->Unlock();
    OsMemDelete(posdevicelist);
    if (seen.Any()) return confirm();
    pe->u32Probed = 0;
    return false;
  }

  // The mutex stays held during this second, so a Probe on another thread waits as well.
  OsSleep(kOnlineSettleMs);
  // Zeroed in advance, so that a false answer from here on leaves the caller an empty record.
  if (a_posusbfind) memset(a_posusbfind, 0, sizeof(*a_posusbfind));
  if (TakeReport(m_pstate, cosusbprobe::kOnline) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Poll failed...");
    pe->u32Probed = 0;
    return false;
  }
  // For news that does not concern the device: it is online if the last check or probe left a
  // nonzero count, and the caller then gets the current record.
  auto unchanged = [&]() {
    if (pe->u32Probed == 0) return false;
    if (a_posusbfind) *a_posusbfind = current;
    return true;
  };
  char* szReport = m_pstate->szListText;
  if (szReport[0] == '\0') return unchanged();
  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return false;
  }
  // The pattern leaves out the start of the tag, so one call renames both the opening and the
  // closing tag, and the report can be loaded as a device list.
  SStrReplace(szReport, sizeof(m_pstate->szListText), "pnpchange>", "devicelist>", true);
  SStrReplace(szReport, sizeof(m_pstate->szListText), "</folder>", "</folder><vmscannerservice>true</vmscannerservice>",
              true);
  if (posdevicelist->Load(true, szReport) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Load failed...");
    OsMemDelete(posdevicelist);
    return false;
  }
  // Removals are gathered in a walk of their own, because the online wire used for the merge
  // depends on them and a removal may stand behind the entry that replaces it.
  bool ablRemoved[4] = {};
  for (OsUsbFind* p = posdevicelist->GetFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, true); p;
       p = posdevicelist->GetNext(p)) {
    const int i = WireIndex(p->eosusbwire);
    if (p->lPnp == 2 && i >= 0 && BelongsToDevice(*p, found, blIgnoreWire)) ablRemoved[i] = true;
  }
  posdevicelist->Unlock();
  uint32_t u32OnlineWire = 0;
  if (pe->u32Probed != 0) {
    const int i = WireIndex(current.eosusbwire);
    // With wires ignored, take a device online on USB and a report that adds Ethernet. If USB is
    // also removed, the online wire becomes 0 and Ethernet is merged and confirmed. If not, the
    // online wire stays USB, the Ethernet entry is passed over, and the current record is returned
    // unchanged.
    u32OnlineWire = (i >= 0 && ablRemoved[i]) ? 0 : uint32_t(current.eosusbwire);
  }
  Seen seen;
  for (OsUsbFind* p = posdevicelist->GetFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, true); p;
       p = posdevicelist->GetNext(p)) {
    // Entries with lPnp 2 are the removals counted above and must not be merged as if the device
    // were there.
    if (p->lPnp != 2 && BelongsToDevice(*p, found, blIgnoreWire))
      MergeByPreference(p, current, &work, &seen, u32OnlineWire);
  }
  posdevicelist->Unlock();
  OsMemDelete(posdevicelist);
  const bool blRemoved = ablRemoved[0] || ablRemoved[1] || ablRemoved[2] || ablRemoved[3];
  if (!blRemoved) return seen.Any() ? confirm() : unchanged();
  // After a removal, only an entry merged from the same report keeps the device online. Otherwise
  // the count drops to zero, and reports without news answer false until the device is seen again.
  if (seen.Any()) return confirm();
  pe->u32Probed = 0;
  return false;
}

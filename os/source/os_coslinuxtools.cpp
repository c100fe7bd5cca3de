/*
 * Lists and watches USB devices and network interfaces by running system tools as child processes
 * and parsing their output line by line. MonitorStart brings up a thread that runs udevadm and
 * waits until that thread raises m_bRunning. Each completed event block updates a device list,
 * rewrites usb.list or nic.list where there is a list to write, and then goes to the callback. In
 * USB mode the lsusb listing is taken in on the starter's thread, so two threads can report.
 * MonitorStop ends the child first, because that releases the monitor thread from its read, and
 * frees the shared objects afterwards.
 */
#include "os_coslinuxtools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/cosimpl.h"
#include "internal/device/cosdevicelist_impl.h"
#include "internal/device/coslinuxtools_parse.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosdevicelist.h"
#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosglobals.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltask.h"
#include "osp_netif.h"
#include "osp_time.h"
#include "osp_toolpath.h"

namespace {

constexpr OsSpawnFlags kSpawnFlags = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;
constexpr uint32_t kChunk = 32;
// Property lines can be longer than the 512 bytes of a short line; a line
// that does not fit would end the monitor.
constexpr uint32_t kEventLine = 4096;
constexpr uint32_t kListLine = 1024;
constexpr uint32_t kWifiLine = 524;
// How long a start waits for its thread to come up before it gives up.
constexpr uint64_t kStartLimitMs = 10000;

// The places each tool lives on the systems this runs on, the design's own
// first (Debian 12 has udevadm in /usr/bin, not in /sbin).
const char* const kLsUsb[] = {"/usr/bin/lsusb", "/bin/lsusb", "/usr/sbin/lsusb"};
const char* const kUdevadm[] = {"/sbin/udevadm", "/usr/bin/udevadm", "/bin/udevadm", "/usr/sbin/udevadm"};
const char* const kIwgetid[] = {"/sbin/iwgetid", "/usr/sbin/iwgetid", "/usr/bin/iwgetid"};
const char* const kIwlist[] = {"/sbin/iwlist", "/usr/sbin/iwlist", "/usr/bin/iwlist"};
const char* const kStdbuf[] = {"/usr/bin/stdbuf", "/bin/stdbuf"};

struct ToolList {
  const char* const* ppsz;
  size_t size;
};

// Indexed by EOSLINUXTOOL, so the rows must stand in the order of that enum. A row left out would
// be a null pointer with size 0, and BufferedTool reads the first entry for its message.
const ToolList kTools[OS_LINUXTOOL_LAST] = {
    {kLsUsb, sizeof(kLsUsb) / sizeof(kLsUsb[0])},       {kUdevadm, sizeof(kUdevadm) / sizeof(kUdevadm[0])},
    {kIwgetid, sizeof(kIwgetid) / sizeof(kIwgetid[0])}, {kIwlist, sizeof(kIwlist) / sizeof(kIwlist[0])},
    {kStdbuf, sizeof(kStdbuf) / sizeof(kStdbuf[0])},
};

// The tool and stdbuf in front of it; false (logged) when one is missing.
bool BufferedTool(EOSLINUXTOOL a_eoslinuxtool, char* a_szStdbuf, char* a_szTool, size_t a_size) {
  // Programs writing to a pipe usually collect their output in blocks; stdbuf makes them pass on
  // each line, without which an event could wait until later ones fill the block. Both buffers
  // must hold a_size bytes.
  if (OsLinuxToolPath(OS_LINUXTOOL_STDBUF, a_szStdbuf, a_size) != OS_STS_SUCCESS ||
      OsLinuxToolPath(a_eoslinuxtool, a_szTool, a_size) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> tool not found...%s", kTools[a_eoslinuxtool].ppsz[0]);
    return false;
  }
  return true;
}

// A network's name as the tools give it: at most 255 bytes.
struct Ssid {
  // The bytes may include NUL and carry no terminator, so size alone tells where the name ends.
  uint8_t ab[255];
  size_t size;
};

// Interface names reach the tools as arguments: one that looks like an
// option is refused.
bool UsableInterfaceName(const char* a_sz) { return a_sz != nullptr && a_sz[0] != 0 && a_sz[0] != '-'; }

void UpdateUsbList(COsDeviceList* a_posdevicelist) {
  COsDeviceList::UpdateFile("usb.list", a_posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
}

}  // namespace

EOSSTS OsLinuxToolPath(EOSLINUXTOOL a_eoslinuxtool, char* a_szPath, size_t a_sizePath) {
  // The range test has to come before the table is indexed. Bad arguments give OS_STS_FAIL, while
  // a tool found in none of its places gives OS_STS_NODATA and an empty path.
  if (a_szPath == nullptr || a_sizePath == 0 || a_eoslinuxtool >= OS_LINUXTOOL_LAST) return OS_STS_FAIL;
  a_szPath[0] = 0;
  size_t sizeIndex = 0;
  const ToolList& list = kTools[a_eoslinuxtool];
  // The places are tried in table order, so the order of a row is its preference.
  if (osp::FirstExecutable(list.ppsz, list.size, &sizeIndex) != 0) return OS_STS_NODATA;
  std::snprintf(a_szPath, a_sizePath, "%s", list.ppsz[sizeIndex]);
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------- lsusb

COsLinuxLsUsb::COsLinuxLsUsb(COsDeviceList* a_posdevicelistOwner)
    : m_posdevicelistOwner(a_posdevicelistOwner),
      m_poslnk(nullptr),
      m_bInDevice(0),
      m_i32Interface(-1),
      m_i32Endpoint(-1) {
  // A failed allocation leaves the list null, and the methods test for that instead of the
  // constructor reporting it.
  m_poslnk = OsMemNew(COsLnk, uint32_t(sizeof(OsUsbOpen)), kChunk, nullptr);
  if (m_poslnk == nullptr) OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
}

COsLinuxLsUsb::~COsLinuxLsUsb() {
  if (m_poslnk != nullptr) OsMemDelete(m_poslnk);
  m_poslnk = nullptr;
}

// Runs lsusb and collects its devices when the configuration asks for it; otherwise it just gives
// what the list holds. ClearAndUnlock has to follow in either case, and MonitorStart calls it even
// when no device was found.
OsUsbOpen* COsLinuxLsUsb::GetFirstAndLock() {
  if (m_poslnk == nullptr) return nullptr;
  const char* szForce = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSELSUSB) : nullptr;
  // Base 0 accepts decimal, octal and hexadecimal: "1" and "0x1" switch the listing on, while "0",
  // an empty value or a word leaves it off.
  if (szForce != nullptr && std::strtol(szForce, nullptr, 0) != 0) {
    char szLsUsb[256];
    COsThread* posthread = nullptr;
    if (OsLinuxToolPath(OS_LINUXTOOL_LSUSB, szLsUsb, sizeof(szLsUsb)) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Spawn failed...%s", kLsUsb[0]);
    } else if ((posthread = OsMemNew(COsThread)) == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    } else if (posthread->Spawn(kSpawnFlags, szLsUsb, szLsUsb, "-v", nullptr) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Spawn failed...%s", szLsUsb);
    } else {
      OsUsbOpen osusbopen;
      // ParseLine fills the record over many lines, so it starts from zero here and again after
      // each stored device; otherwise fields of one device would show up in the next.
      std::memset(&osusbopen, 0, sizeof(osusbopen));
      m_bInDevice = 0;
      char szLine[kListLine];
      uint32_t u32Read = 0;
      bool bMore = true;
      // The body runs once more after the last good read: bMore is then false, ParseLine gets the
      // blank line that closes a pending block, and the loop ends whether or not that gave a
      // device.
      while (bMore) {
        bMore = posthread->ReadLine(szLine, sizeof(szLine), &u32Read, 5000) == OS_STS_SUCCESS;
        // The last device's block ends with the output, not with a blank
        // line.
        if (!ParseLine(&osusbopen, bMore ? szLine : "\n")) continue;
        // When one device cannot be stored, the list is emptied rather than given out incomplete.
        if (!m_poslnk->Add(&osusbopen)) {
          OSLOG(OS_LOG_ERROR, "Add failed...");
          m_poslnk->Remove(nullptr, true, true);
          break;
        }
        std::memset(&osusbopen, 0, sizeof(osusbopen));
      }
      // Reached after the last line and after a failed Add alike, so a child that is still writing
      // is ended before its object is deleted.
      posthread->Kill(1000);
    }
    if (posthread != nullptr) OsMemDelete(posthread);
  }
  return static_cast<OsUsbOpen*>(m_poslnk->GetFirst("COsLinuxLsUsb::GetFirstAndLock", __FILE__, __LINE__, true, false));
}

OsUsbOpen* COsLinuxLsUsb::GetNext(OsUsbOpen* a_posusbopen) {
  if (m_poslnk == nullptr || a_posusbopen == nullptr) return nullptr;
  return static_cast<OsUsbOpen*>(m_poslnk->GetNext(a_posusbopen));
}

void COsLinuxLsUsb::ClearAndUnlock() {
  if (m_poslnk == nullptr) return;
  // The records handed out by GetFirstAndLock and GetNext end here, so callers must copy what they
  // keep. The list is emptied before it is unlocked, so no other thread meets the old records in
  // between.
  m_poslnk->Remove(nullptr, true, false);
  m_poslnk->Unlock();
}

// ---------------------------------------------------------------- udevadm

COsLinuxUdevadm::COsLinuxUdevadm(COsDeviceList* a_posdevicelistKnown)
    : m_i32Mode(0),
      m_posdevicelist(nullptr),
      m_posdevicelistKnown(a_posdevicelistKnown),
      m_posdevicelistNic(nullptr),
      m_posthreadChild(nullptr),
      m_posthreadMonitor(nullptr),
      m_bRunning(0),
      m_bInBlock(0),
      m_bUsbDevice(0),
      m_bWlan(0),
      m_pfncallback(nullptr),
      m_pvUser(nullptr),
      m_u32CallbackLock(0),
      m_u16NicListChecksum(0),
      m_bNicListWritten(0),
      m_pfnIfTypeReader(osp::NetInterfaceType) {}

// The monitor thread works on this object's members, so it has to be stopped before they go.
COsLinuxUdevadm::~COsLinuxUdevadm() { MonitorStop(); }

// The pointer is stored without a lock, so it should be set before MonitorStart brings up the
// second thread.
void COsLinuxUdevadm::SetIfTypeReader(OsLinuxIfTypeReader a_pfnreader) { m_pfnIfTypeReader = a_pfnreader; }

void COsLinuxUdevadm::Report(const OsUsbFind* a_posusbfind) {
  if (m_pfncallback == nullptr) return;
  // In USB mode the starter's thread reports listed devices while the monitor thread may report
  // events; the lock lets one callback run at a time. It is held during the callback, so a slow
  // one leaves the other thread spinning.
  OsSyncSpinLock(&m_u32CallbackLock);
  m_pfncallback(a_posusbfind, m_pvUser);
  OsSyncSpinUnlock(&m_u32CallbackLock);
}

bool COsLinuxUdevadm::MonitorStart(int32_t a_i32Mode, COsDeviceList* a_posdevicelist,
                                   OsLinuxUdevadmCallback a_pfncallback, void* a_pvUser) {
  // One object runs one monitor; MonitorStop has to come before another start, with the other mode
  // too.
  if (m_posthreadMonitor != nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStart: already running...");
    return false;
  }
  // The thread reads these members without a lock, so they are set before it starts.
  m_i32Mode = a_i32Mode;
  m_posdevicelist = a_posdevicelist;
  m_pfncallback = a_pfncallback;
  m_pvUser = a_pvUser;
  m_bInBlock = 0;
  m_posthreadMonitor = OsMemNew(COsThread);
  if (m_posthreadMonitor == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return false;
  }
  // Cleared before Start, because the new thread raises it; clearing it later could wipe out the
  // signal and make the wait below run to its limit.
  m_bRunning = 0;
  const bool bUsb = a_i32Mode == kModeUsb;
  // The caller's list stays the caller's: the interfaces go into a list of
  // the monitor's own.
  if (!bUsb && m_posdevicelistNic == nullptr && (m_posdevicelistNic = OsMemNew(COsDeviceList)) == nullptr) {
    cosimpl::Delete(m_posthreadMonitor, __FILE__, __LINE__);
    return false;
  }
  // The mode picks the thread procedure, and this object travels as the thread's argument, from
  // which the procedure gets it back.
  if (m_posthreadMonitor->Start(bUsb ? "MonitorUdevadmUsb" : "MonitorUdevadmNic",
                                bUsb ? MonitorUdevadmUsbThreadProc : MonitorUdevadmNicThreadProc,
                                this) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "Start failed...");
    cosimpl::Delete(m_posthreadMonitor, __FILE__, __LINE__);
    return false;
  }
  // The thread may end before it runs (no tool, no memory): then the start
  // fails instead of waiting for ever.
  const uint64_t u64Start = osp::MonotonicNs();
  // Three things end the wait: the flag, a thread that has left its running state, and the limit
  // of 10000 ms, which times 1000000 is 10 seconds in nanoseconds.
  while (!m_bRunning && m_posthreadMonitor->IsRunning() == 2 &&
         osp::MonotonicNs() - u64Start < kStartLimitMs * 1000000ull)
    OsSleep(1);
  if (!m_bRunning) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStart: the monitor did not start...");
    // MonitorStop also cleans up after a start that got halfway, including a child object the
    // thread may have created.
    MonitorStop();
    return false;
  }
  if (bUsb) {
    // The listing is taken after the monitor thread has come up, so the same device can turn up
    // both here and as an event. Both sides therefore look it up before adding it.
    COsLinuxLsUsb* poslinuxlsusb = OsMemNew(COsLinuxLsUsb, m_posdevicelistKnown);
    COsDeviceList* posdevicelistNew = OsMemNew(COsDeviceList);
    if (poslinuxlsusb != nullptr && posdevicelistNew != nullptr) {
      for (OsUsbOpen* p = poslinuxlsusb->GetFirstAndLock(); p != nullptr; p = poslinuxlsusb->GetNext(p)) {
        // This temporary list holds the listing for usb.list when the caller gave no list of its
        // own.
        posdevicelistNew->LinkCreate(&p->osusbfind);
        // The devices already there belong in the kept list too, or the
        // first event's usb.list would lose them.
        if (m_posdevicelist != nullptr) {
          // The result is reduced to a bool while the list is locked, as the found record may be
          // removed by the monitor thread once Unlock has run.
          const bool bKnown = m_posdevicelist->Find("COsLinuxUdevadm::MonitorStart", __FILE__, __LINE__, &p->osusbfind,
                                                    false, false) != nullptr;
          m_posdevicelist->Unlock();
          if (!bKnown) m_posdevicelist->LinkCreate(&p->osusbfind);
        }
        // Listed devices reach the callback even if the kept list knew them already, so the caller
        // hears of each one present at the start.
        Report(&p->osusbfind);
      }
      poslinuxlsusb->ClearAndUnlock();
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsLinuxUdevadm::MonitorStart: updating usb.list...");
      // Written once for the whole listing, not for each device. The kept list is preferred, as it
      // may also hold devices that arrived as events.
      UpdateUsbList(m_posdevicelist != nullptr ? m_posdevicelist : posdevicelistNew);
    }
    if (posdevicelistNew != nullptr) OsMemDelete(posdevicelistNew);
    if (poslinuxlsusb != nullptr) OsMemDelete(poslinuxlsusb);
  }
  return true;
}

void COsLinuxUdevadm::MonitorStop() {
  // The monitor thread sits in a ReadLine without a time limit, so the child has to end first: the
  // read then fails, the loop ends and Stop can succeed. In the other order Stop would wait for a
  // thread that has no reason to leave.
  if (m_posthreadChild != nullptr) {
    m_posthreadChild->Cancel();
    m_posthreadChild->Kill(5000);
  }
  if (m_posthreadMonitor != nullptr) {
    m_posthreadMonitor->Stop(false, 70000);
    cosimpl::Delete(m_posthreadMonitor, __FILE__, __LINE__);
  }
  // The child object is deleted after the monitor thread has been stopped, since that thread reads
  // through it. The same holds for the interface list below.
  if (m_posthreadChild != nullptr) {
    cosimpl::Delete(m_posthreadChild, __FILE__, __LINE__);
  }
  if (m_posdevicelistNic != nullptr) {
    cosimpl::Delete(m_posdevicelistNic, __FILE__, __LINE__);
  }
  m_bRunning = 0;
}

// True means that m_posthreadChild has a running udevadm to read from. When Spawn fails the child
// object stays in the member, and MonitorStop deletes it.
bool COsLinuxUdevadm::SpawnMonitor() {
  char szStdbuf[256];
  char szUdevadm[256];
  if (!BufferedTool(OS_LINUXTOOL_UDEVADM, szStdbuf, szUdevadm, sizeof(szStdbuf))) return false;
  m_posthreadChild = OsMemNew(COsThread);
  if (m_posthreadChild == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return false;
  }
  m_bRunning = 1;
  // The path is given twice, as the program and as its first argument, and the null ends the
  // argument list. "--udev" asks for events after the udev rules have run, and "--property" prints
  // the properties the parsers need.
  if (m_posthreadChild->Spawn(kSpawnFlags, szStdbuf, szStdbuf, "-oL", "-eL", szUdevadm, "monitor", "--udev",
                              "--property", nullptr) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Spawn failed...%s", szUdevadm);
    return false;
  }
  return true;
}

void COsLinuxUdevadm::MonitorUdevadm() {
  // Returning here ends the thread. If no tool was found, m_bRunning is still 0 and MonitorStart
  // sees the thread finish without it, so the start fails.
  if (!SpawnMonitor()) return;
  OsUsbFind osusbfind;
  std::memset(&osusbfind, 0, sizeof(osusbfind));
  char szLine[kEventLine];
  uint32_t u32Read = 0;
  // The loop has no exit of its own: it runs until a read fails, as it does once MonitorStop has
  // killed udevadm.
  while (m_posthreadChild->ReadLine(szLine, sizeof(szLine), &u32Read, -1) == OS_STS_SUCCESS) {
    // An event spans several lines. ParseLineUsb gathers them in the record and answers true when
    // the block is complete.
    if (!ParseLineUsb(&osusbfind, szLine)) continue;
    if (m_posdevicelist != nullptr) {
      OsUsbFind* pfound =
          m_posdevicelist->Find("COsLinuxUdevadm::MonitorUdevadm", __FILE__, __LINE__, &osusbfind, false, false);
      // A device the listing already gave is not added twice.
      if (osusbfind.lPnp == 1 && pfound != nullptr) COsDeviceList::Update(pfound, &osusbfind);
      // With lPnp 1 a known device is updated and an unknown one created; with 2 a known device is
      // freed and an unknown one changes nothing in the list. The record is freed while Find's
      // lock is held, and afterwards pfound serves just for the null test.
      if (osusbfind.lPnp == 2 && pfound != nullptr) m_posdevicelist->LinkFreeItem(pfound, false);
      m_posdevicelist->Unlock();
      if (osusbfind.lPnp == 1 && pfound == nullptr) m_posdevicelist->LinkCreate(&osusbfind);
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating usb.list...");
      UpdateUsbList(m_posdevicelist);
    }
    // Reported after the list and usb.list have been updated, so a callback that looks at them
    // finds the new state. Without a list, the event is still reported.
    Report(&osusbfind);
    // A property missing from the next block must not keep this event's value.
    std::memset(&osusbfind, 0, sizeof(osusbfind));
  }
}

void COsLinuxUdevadm::WriteNicList(COsXmlTask* a_posxmltask) {
  a_posxmltask->Reset();
  a_posxmltask->BeginFragment("niclist", 0);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating nic.list...");
  // The list stays locked until the loop is done, through the tool runs of AddSsids too, so
  // anything else that needs it waits that long.
  for (OsUsbFind* p = m_posdevicelistNic->GetFirst("COsLinuxUdevadm::MonitorUdevadmNic", __FILE__, __LINE__, true);
       p != nullptr; p = m_posdevicelistNic->GetNext(p)) {
    a_posxmltask->OpenElement("nic", 1);
    a_posxmltask->AddCdata("nicfriendlyname", p->szNicFriendlyName);
    a_posxmltask->AddCdata("nicdescription", p->szAdapterDescription);
    a_posxmltask->AddCdata("nicguid", p->szNicGuid);
    if (p->eosusbwire == OS_USBWIRE_ETHER) {
      a_posxmltask->AddInt("iftype", 6);
      a_posxmltask->AddString("ether", "true");
    } else if (p->eosusbwire == OS_USBWIRE_WIFI) {
      a_posxmltask->AddInt("iftype", 71);
      a_posxmltask->AddString("wifi", "true");
      // Networks are nested inside their interface's element, so this must run before the element
      // is closed. When the tools fail, the interface is still listed, just without networks.
      AddSsids(p->szNicFriendlyName, a_posxmltask);
    } else {
      a_posxmltask->AddInt("iftype", 999);
    }
    a_posxmltask->CloseElement("nic");
  }
  m_posdevicelistNic->Unlock();
  a_posxmltask->EndFragment("niclist");
  // A text that could not be built completely is not written; the previous nic.list and its
  // checksum stay.
  if (a_posxmltask->GetError(1)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadmNic: nic.list text failed...");
    return;
  }
  const char* szText = a_posxmltask->GetText();
  const uint32_t u32Length = uint32_t(std::strlen(szText));
  const uint16_t u16Checksum = OsMemChecksum(szText, u32Length);
  // The flag is needed beside the checksum, whose starting value of 0 could also be that of a real
  // text; without it such a first list might not be written.
  if (m_bNicListWritten && u16Checksum == m_u16NicListChecksum) return;
  char szPath[512];
  EOSSTS eossts = COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NICLIST, nullptr,
                                  nullptr, nullptr, nullptr);
  if (eossts == OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", szPath);
    eossts = OsFileReplaceFile(szPath, szText, false, u32Length, kFileModeRecord);
  }
  // Only a text that reached the file counts as written: a failed one is
  // tried again at the next event.
  if (eossts == OS_STS_SUCCESS) {
    m_u16NicListChecksum = u16Checksum;
    m_bNicListWritten = 1;
  } else {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d", int(eossts));
  }
}

void COsLinuxUdevadm::MonitorUdevadmNic() {
  COsXmlTask* posxmltask = OsMemNew(COsXmlTask, nullptr, 65536u);
  // A return from here or from the failed spawn below ends the thread, and the XML object is freed
  // on either way out.
  if (posxmltask == nullptr || m_posdevicelistNic == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    if (posxmltask != nullptr) OsMemDelete(posxmltask);
    return;
  }
  if (!SpawnMonitor()) {
    OsMemDelete(posxmltask);
    return;
  }
  OsUsbFind osusbfind;
  std::memset(&osusbfind, 0, sizeof(osusbfind));
  char szLine[kEventLine];
  uint32_t u32Read = 0;
  while (m_posthreadChild->ReadLine(szLine, sizeof(szLine), &u32Read, -1) == OS_STS_SUCCESS) {
    if (!ParseLineNet(&osusbfind, szLine)) continue;
    // Interfaces are told apart by their names.
    OsUsbFind* pfound = nullptr;
    // GetFirst locks the list, and it stays locked after the break, so pfound can be used until
    // the Unlock below.
    for (OsUsbFind* p = m_posdevicelistNic->GetFirst("COsLinuxUdevadm::MonitorUdevadm", __FILE__, __LINE__, true);
         p != nullptr; p = m_posdevicelistNic->GetNext(p)) {
      if (std::strcmp(p->szNicFriendlyName, osusbfind.szNicFriendlyName) == 0) {
        pfound = p;
        break;
      }
    }
    // An interface whose kind is undefined is not taken into the list, but its event still leads
    // to a list update and a report.
    const bool bAdd = osusbfind.lPnp == 1 && osusbfind.eosusbwire != OS_USBWIRE_UNDEFINED;
    // The whole record is replaced, so nothing of the interface's earlier state is kept.
    if (bAdd && pfound != nullptr) std::memcpy(pfound, &osusbfind, sizeof(osusbfind));
    if (osusbfind.lPnp == 2 && pfound != nullptr) {
      // The wire kind comes from the stored record, so that the callback learns what kind of
      // interface has gone. It must be copied before LinkFreeItem ends that record.
      osusbfind.eosusbwire = pfound->eosusbwire;
      m_posdevicelistNic->LinkFreeItem(pfound, false);
    }
    m_posdevicelistNic->Unlock();
    if (bAdd && pfound == nullptr) m_posdevicelistNic->LinkCreate(&osusbfind);
    // WriteNicList locks the list itself, so it is called after the Unlock above. It runs for each
    // completed event, and its checksum test avoids writing an unchanged file.
    WriteNicList(posxmltask);
    Report(&osusbfind);
    std::memset(&osusbfind, 0, sizeof(osusbfind));
  }
  OsMemDelete(posxmltask);
}

// Runs two tools in turn: iwgetid tells the network the interface is connected to, then iwlist
// gives the networks in reach, and the two are compared to mark the connected one. Output goes
// into the element the caller has open.
void COsLinuxUdevadm::AddSsids(const char* a_szInterface, COsXmlTask* a_posxmltask) {
  if (!UsableInterfaceName(a_szInterface) || a_posxmltask == nullptr) return;
  char szStdbuf[256];
  char szTool[256];
  Ssid ssidCurrent{};
  bool bCurrent = false;
  char szLine[kWifiLine];
  uint32_t u32Read = 0;
  // Without iwgetid the method ends here, so no networks are listed even if iwlist is present.
  if (!BufferedTool(OS_LINUXTOOL_IWGETID, szStdbuf, szTool, sizeof(szTool))) return;
  COsThread* posthread = OsMemNew(COsThread);
  if (posthread == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return;
  }
  if (posthread->Spawn(kSpawnFlags, szStdbuf, szStdbuf, "-oL", "-eL", szTool, a_szInterface, nullptr) !=
      OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Spawn failed...%s", szTool);
    OsMemDelete(posthread);
    return;
  }
  // iwgetid prints the name as it is; iwlist escapes it.
  if (posthread->ReadLine(szLine, sizeof(szLine), &u32Read, 100) == OS_STS_SUCCESS)
    bCurrent = coslinuxtools::EssidOfLine(szLine, coslinuxtools::EssidText::Raw, ssidCurrent.ab, sizeof(ssidCurrent.ab),
                                          &ssidCurrent.size) &&
               ssidCurrent.size > 0;
  // One line is all that is needed from iwgetid. If it gave no name, bCurrent stays false and no
  // network is marked as connected.
  posthread->Kill(1000);
  OsMemDelete(posthread);

  // szTool is used again and from here on holds the path of iwlist.
  if (!BufferedTool(OS_LINUXTOOL_IWLIST, szStdbuf, szTool, sizeof(szTool))) return;
  posthread = OsMemNew(COsThread);
  if (posthread == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
    return;
  }
  // With "last", iwlist gives the results of the previous scan instead of starting a new one, so
  // an event is not held up by scanning.
  if (posthread->Spawn(kSpawnFlags, szStdbuf, szStdbuf, "-oL", "-eL", szTool, a_szInterface, "scanning", "last",
                       nullptr) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Spawn failed...%s", szTool);
    OsMemDelete(posthread);
    return;
  }
  while (posthread->ReadLine(szLine, sizeof(szLine), &u32Read, 1000) == OS_STS_SUCCESS) {
    // Each line with a name becomes its own element, and names are not compared with earlier ones:
    // a network seen through two access points can appear twice.
    Ssid ssid{};
    if (!coslinuxtools::EssidOfLine(szLine, coslinuxtools::EssidText::IwEscaped, ssid.ab, sizeof(ssid.ab), &ssid.size))
      continue;
    // The name's text ends at its first NUL byte, as an SSID block's does,
    // and comes from the air: it goes through the device list's XML rules,
    // so that it ends no section early. The hexadecimal text holds every
    // byte.
    char szName[sizeof(ssid.ab) + 1];
    // The precision stops the copy at ssid.size, as the bytes have no terminator. The longest name
    // of 255 bytes fills the 256 with its NUL.
    std::snprintf(szName, sizeof(szName), "%.*s", int(ssid.size), reinterpret_cast<const char*>(ssid.ab));
    std::string strName;
    cosdevicelist::AppendXmlSafe(&strName, szName, true);
    char szHex[2 * sizeof(ssid.ab) + 1] = "";
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < ssid.size; ++i) {
      // The high half of the byte comes first: 0x4a gives '4' and then 'a'. A full name takes 510
      // digits plus the terminator.
      szHex[2 * i] = kDigits[ssid.ab[i] >> 4];
      szHex[2 * i + 1] = kDigits[ssid.ab[i] & 0xf];
    }
    szHex[2 * ssid.size] = 0;
    // Compares the raw bytes, not the prepared text, so two names that differ after a NUL are told
    // apart. Equal sizes are required before memcmp may read that far in both.
    const bool bConnected =
        bCurrent && ssid.size == ssidCurrent.size && std::memcmp(ssid.ab, ssidCurrent.ab, ssid.size) == 0;
    a_posxmltask->OpenElement("ssid", 2);
    a_posxmltask->AddCdata("ssidname", strName.c_str());
    a_posxmltask->AddCdata("ssidnamehex", szHex);
    a_posxmltask->AddCdata("ssidprofile", strName.c_str());
    a_posxmltask->AddString("connected", bConnected ? "true" : "false");
    a_posxmltask->CloseElement("ssid");
  }
  posthread->Kill(1000);
  OsMemDelete(posthread);
}

// Thread entry for the USB monitor; the interface one below works alike. Exit comes after the
// monitor method has returned, when the thread no longer uses the object, whose owner may be
// waiting in MonitorStop to delete what it used.
int32_t COsLinuxUdevadm::MonitorUdevadmUsbThreadProc(COsThread* a_posthread) {
  auto* p = static_cast<COsLinuxUdevadm*>(a_posthread->GetArg());
  if (p != nullptr) p->MonitorUdevadm();
  a_posthread->Exit();
  return 0;
}

int32_t COsLinuxUdevadm::MonitorUdevadmNicThreadProc(COsThread* a_posthread) {
  auto* p = static_cast<COsLinuxUdevadm*>(a_posthread->GetArg());
  if (p != nullptr) p->MonitorUdevadmNic();
  a_posthread->Exit();
  return 0;
}

// The adapter layer over Linux: adapters from getifaddrs and /sys/class/net,
// changes from route netlink, two UDP sockets per IPv4 address, and the
// Wi-Fi records through the Wi-Fi backend chosen at start-up. Every time it
// keeps (scan spacing, socket grace, record expiry, scan requests) is on the
// monotonic clock, so that setting the wall clock neither stalls nor hurries
// it.
#include "os_cosdnsnics.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/cfg/coscfg_impl.h"
#include "internal/core/cosbyteorder.h"
#include "internal/core/cosstring_case.h"
#include "internal/device/cosdevicelist_impl.h"
#include "internal/device/cosdnsnics_resolvconf.h"
#include "internal/dns/cosdnsnics_packet.h"
#include "internal/dns/cosdnsnics_wifi.h"
#include "internal/dns/cosdnsnics_wifijoin.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "osp_event.h"
#include "osp_mdnssocket.h"
#include "osp_netif.h"
#include "osp_rtnetlink.h"
#include "osp_socket.h"
#include "osp_time.h"
#include "osp_wifi.h"

namespace {

constexpr uint32_t kChunk = 64;
// Large enough for the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut short.
constexpr size_t kReceiveSize = 65536;
// The array of forced indexes has one slot more than this, which stays 0 and ends the list.
constexpr size_t kForced = 64;
constexpr size_t kAdapters = 128;
// Entries one Read watches. Each has two sockets, and the change event and route netlink come in
// front, so the wait covers at most 2 + 2 * 63 = 128 descriptors.
constexpr size_t kWaitSockets = 63;
// Datagrams taken from one socket before the next gets its turn, so that a busy network cannot
// starve the others or keep Read from returning.
constexpr size_t kReadsPerSocket = 32;
constexpr size_t kNicListSize = 128 * 1024;
constexpr size_t kWifiNetworks = 128;
constexpr size_t kWifiProfiles = 128;
constexpr size_t kLinks = 256;
constexpr size_t kSubnets = 256;
// UpdateList calls closer together than this do nothing, except the first one of a new adapter
// layer.
constexpr int64_t kScanSpacingSeconds = 5;
constexpr int32_t kNotifyStopWaitMs = 5000;
// ff02::fb, the link-local IPv6 group of multicast DNS.
constexpr uint8_t kabGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Process-wide, as the scan spacing is.
std::atomic<int64_t> s_i64LastScan{0};
// Guards the SSID traced last, which is shared by every adapter layer in the process.
std::mutex s_mutexTracedSsid;
char s_szTracedSsid[64];

// Whole seconds of the monotonic clock. They count from an arbitrary start, so they can be
// compared with each other but not shown as a time of day.
int64_t NowSeconds() { return static_cast<int64_t>(osp::MonotonicNs() / 1000000000u); }

bool Mdns() { return g_poslog != nullptr && g_poslog->GetDebugMdns(); }

// Returns a text in every case, so callers can parse or copy it without a test. A configuration
// object that has no implementation behind it counts as no configuration.
const char* CfgText(int32_t a_i32Tag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return "";
  const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag);
  return sz != nullptr ? sz : "";
}

// The default applies only when there is no usable configuration at all. With one, an empty text
// parses as 0. Base 0 also accepts hexadecimal, so "0x10" gives 16.
int32_t CfgLong(int32_t a_i32Tag, int32_t a_i32Default) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return a_i32Default;
  return static_cast<int32_t>(std::strtol(CfgText(a_i32Tag), OsCfgGetEndPointer(), 0));
}

// The stable name of an adapter: its MAC address in the last six bytes and
// a hash of it in front, so that a run later names it the same. Adapters
// without a hardware address (lo, tunnels) are named by their interface name.
OsGuid GuidOf(const osp::NetAdapterInfo& a_netadapterinfo) {
  uint8_t ab[6] = {};
  if (a_netadapterinfo.bMac) {
    std::memcpy(ab, a_netadapterinfo.abMac, sizeof(ab));
  } else {
    // Without a hardware address the interface name is hashed, each byte by xor and then multiply,
    // and the low six bytes of the result stand in for the address. The same name therefore gives
    // the same GUID in a later run.
    uint64_t u64 = 1469598103934665603ull;
    for (const char* sz = a_netadapterinfo.szName; *sz; sz++) u64 = (u64 ^ uint8_t(*sz)) * 1099511628211ull;
    for (size_t i = 0; i < sizeof(ab); i++) ab[i] = uint8_t(u64 >> (8 * i));
  }
  // The six bytes, from either source, are hashed once more to fill the front of the GUID. Nothing
  // random goes in, which is what keeps the name stable.
  uint64_t u64Hash = 1469598103934665603ull;
  for (uint8_t b : ab) u64Hash = (u64Hash ^ b) * 1099511628211ull;
  OsGuid osguid{};
  osguid.u32Data1 = uint32_t(u64Hash);
  osguid.u16Data2 = uint16_t(u64Hash >> 32);
  // The top four bits are set to 4 and the hash supplies the other twelve, giving the field the
  // layout of a version 4 GUID.
  osguid.u16Data3 = uint16_t(0x4000 | ((u64Hash >> 48) & 0x0FFF));
  // The high bit gives the usual GUID variant. The lowest bit tells the two sources apart: 0x80
  // for a MAC address, 0x81 for an interface name, so a hashed name cannot collide with a real
  // address of the same six bytes.
  osguid.au8Data4[0] = 0x80 | (a_netadapterinfo.bMac ? 0 : 0x01);
  osguid.au8Data4[1] = 0;
  std::memcpy(&osguid.au8Data4[2], ab, sizeof(ab));
  return osguid;
}

// The bytes are copied into a GUID object because the record keeps them as a plain byte array. If
// the conversion fails the text is empty, so the buffer must hold at least one byte.
void GuidText(const uint8_t* a_pbGuid, char* a_sz, size_t a_size) {
  OsGuid osguid;
  std::memcpy(&osguid, a_pbGuid, sizeof(osguid));
  if (!OsGuidToString(a_sz, a_size, &osguid, true)) a_sz[0] = 0;
}

// A network link as last reported by the system. The flags are kept so that the next event can be
// compared with them.
struct Link {
  uint32_t u32Index;
  uint32_t u32Flags;
};

// Address and mask are both in network byte order. They are only masked and compared, so no byte
// swapping is needed.
struct Subnet {
  uint32_t u32Index;
  uint32_t u32AddressNet;
  uint32_t u32NetmaskNet;
};

}  // namespace

// The state behind the adapter layer, used by several threads: one scans and reads, others may
// send, ask for a scan or stop it. The cancel code and the scan request are atomic, the subnets
// have their own mutex, and the socket entries and network records sit in lists with their own
// locks.
class COsDnsNicsImpl {
 public:
  COsSocketInfoList* possocketinfolist = nullptr;
  // This adapter layer has made its first scan.
  std::atomic<bool> bScanned{false};
  // Checksum of the nic.list text last written successfully. UpdateList compares against it to
  // leave an unchanged file alone.
  uint16_t u16NicListChecksum = 0;
  // One receive buffer for the whole layer, so only one thread at a time may be in Read.
  uint8_t* pbReceive = nullptr;
  std::atomic<uint32_t> u32Cancel{0};
  // Adapter indexes the configuration restricts the layer to, ended by a 0. An empty list, with 0
  // in front, allows every adapter.
  uint32_t au32Forced[kForced + 1] = {};
  COsLnk* poslnkNics = nullptr;
  COsDeviceList* posdevicelistFilter = nullptr;
  std::atomic<uint64_t> u64ScanRequest{0};
  osp::Event eventChange;
  // Route netlink, while notifications run.
  int iRtnl = -1;
  // The links known so far, in no particular order; only the first sizeLinks entries count.
  Link alink[kLinks] = {};
  size_t sizeLinks = 0;
  uint64_t u64AddedSignalNs = 0;  // a new adapter is signalled at this time
  // Shared by NicsSet and NicsRevert, so that the second sees what the first left behind.
  cosdnsnics::WifiJoinState wifijoinstate;
  const osp::WifiBackend* pwifibackend = nullptr;
  void* pvWifi = nullptr;  // NULL without a usable Wi-Fi service
  // The subnets of the last scan, for the on-link test of a read.
  std::mutex mutexSubnets;
  Subnet asubnet[kSubnets] = {};
  size_t sizeSubnets = 0;

  // Asks the reader for a new scan. The exchange is retried as long as another thread changes the
  // code in between, but an EXIT is left standing, so a late network change cannot undo a stop.
  // The event is set after the code, so a reader it wakes finds the code in place.
  void Signal() {
    uint32_t u32 = u32Cancel.load();
    while (u32 != OSDNS_CANCEL_EXIT && !u32Cancel.compare_exchange_weak(u32, OSDNS_CANCEL_UPDATE)) {}
    eventChange.Set();
  }
  bool Exit() const { return u32Cancel.load() == OSDNS_CANCEL_EXIT; }
  void OnLinkChanges();
  bool OnLink(uint32_t a_u32Index, uint32_t a_u32SourceNet);
  void RefreshAdapter(OsNicRecord* a_posnicrecord);
  void SweepRecords();
};

namespace {

// Returns kLinks, which is no valid position, when the index is unknown; callers test against it.
size_t LinkFind(COsDnsNicsImpl* a_p, uint32_t a_u32Index) {
  for (size_t i = 0; i < a_p->sizeLinks; i++)
    if (a_p->alink[i].u32Index == a_u32Index) return i;
  return kLinks;
}

// Updates the flags of a known link or appends a new one. When the table is full the link is not
// stored, and its next event counts as a new adapter again.
void LinkRemember(COsDnsNicsImpl* a_p, uint32_t a_u32Index, uint32_t a_u32Flags) {
  const size_t i = LinkFind(a_p, a_u32Index);
  if (i < kLinks)
    a_p->alink[i].u32Flags = a_u32Flags;
  else if (a_p->sizeLinks < kLinks)
    a_p->alink[a_p->sizeLinks++] = Link{a_u32Index, a_u32Flags};
}

// The last entry moves into the gap, so removal needs no shifting. With three links, removing the
// first copies entry 2 to place 0 and leaves two.
void LinkForget(COsDnsNicsImpl* a_p, uint32_t a_u32Index) {
  const size_t i = LinkFind(a_p, a_u32Index);
  if (i < kLinks) a_p->alink[i] = a_p->alink[--a_p->sizeLinks];
}

}  // namespace

// The design's IP-interface notification, from route netlink: a new
// adapter is signalled after the configured delay (it needs time to get its
// addresses), a removed one, a link going up or down and an address change
// at once; other link changes are parameter changes and signal nothing.
void COsDnsNicsImpl::OnLinkChanges() {
  osp::RtnlEvent artnlevent[64];
  size_t sizeCount = 0;
  // A read that fails changes nothing: the known links and the cancel code stay as they are.
  if (osp::RtnlRead(iRtnl, artnlevent, 64, &sizeCount) != 0) return;
  for (size_t i = 0; i < sizeCount; i++) {
    const osp::RtnlEvent& rtnlevent = artnlevent[i];
    switch (rtnlevent.rtnlchange) {
      case osp::RtnlChange::LinkNew: {
        const size_t sizeAt = LinkFind(this, rtnlevent.u32Index);
        // Only the up and running bits decide whether a known link has changed state; differences
        // in other flags are remembered but cause no scan.
        const uint32_t u32Mask = osp::kRtnlFlagUp | osp::kRtnlFlagRunning;
        // A link not in the table is new. It sets a time instead of signalling, and Read raises
        // the signal when that time comes.
        if (sizeAt == kLinks) {
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)...");
          const int32_t i32Delay = CfgLong(OS_CFGTAG_FORCENETNEWADAPTERDELAY, 5000);
          const uint64_t u64At = osp::DeadlineNs(i32Delay > 0 ? i32Delay : 0);
          // The earliest time wins. With the default delay of 5000 ms, adapters appearing at 0 s
          // and 1 s share one signal at 5 s, and a steady stream of new adapters cannot push it
          // further away.
          if (u64AddedSignalNs == 0 || u64At < u64AddedSignalNs) u64AddedSignalNs = u64At;
        } else if ((alink[sizeAt].u32Flags & u32Mask) != (rtnlevent.u32Flags & u32Mask)) {
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", 3);
          Signal();
        }
        // Stored after the comparison above, which needs the old flags.
        LinkRemember(this, rtnlevent.u32Index, rtnlevent.u32Flags);
        break;
      }
      case osp::RtnlChange::LinkDel:
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has been removed)...");
        LinkForget(this, rtnlevent.u32Index);
        Signal();
        break;
      case osp::RtnlChange::AddrNew:
      case osp::RtnlChange::AddrDel:
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", 3);
        Signal();
        break;
    }
  }
}

// A datagram from an address outside every subnet of the adapter it came
// in on was routed here: multicast DNS answers only count from the link.
bool COsDnsNicsImpl::OnLink(uint32_t a_u32Index, uint32_t a_u32SourceNet) {
  // UpdateList may replace the subnets while a read is checking against them, hence the lock.
  std::lock_guard<std::mutex> lock(mutexSubnets);
  for (size_t i = 0; i < sizeSubnets; i++) {
    const Subnet& subnet = asubnet[i];
    if (subnet.u32Index == a_u32Index &&
        (subnet.u32AddressNet & subnet.u32NetmaskNet) == (a_u32SourceNet & subnet.u32NetmaskNet))
      return true;
  }
  return false;
}

namespace {

// Every scan asks for the current network, so it is traced only when its name differs from the one
// traced last. The memory is a single name: two adapters on different networks take turns in it
// and are both traced again at each scan.
void TraceSsidOnce(const OsUsbSsid& a_osusbssid, const osp::WifiNetwork& a_wifinetwork) {
  std::lock_guard<std::mutex> lock(s_mutexTracedSsid);
  if (std::strncmp(s_szTracedSsid, a_osusbssid.szSsid, sizeof(s_szTracedSsid)) == 0) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan SSID..............%s", a_osusbssid.szSsid);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan SSID hex..........%s", a_osusbssid.szSsidHex);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan Signal quality....%d", a_wifinetwork.i32Quality);
  SStrCpy(s_szTracedSsid, sizeof(s_szTracedSsid), a_osusbssid.szSsid);
}

}  // namespace

// The records of one adapter of a scan; R comes with its names, suffix,
// GUID and interface type, everything else zero.
void COsDnsNicsImpl::RefreshAdapter(OsNicRecord* a_posnicrecord) {
  // Works in two stages. A Wi-Fi adapter gets one record for each network it sees; another
  // adapter, or one that sees no named network, gets or keeps a single record of its own. The
  // record passed in is also an output: it receives the SSID the adapter is connected to, which
  // UpdateList then copies into the adapter's addresses.
  OsNicRecord& r = *a_posnicrecord;
  bool bRefreshed = false;
  if (r.u32IfType == osp::kIfTypeWifi && pvWifi != nullptr) {
    char szGuid[64];
    GuidText(r.abGuid, szGuid, sizeof(szGuid));
    // All records of this adapter are marked found, because the adapter itself is present. That
    // protects them from being swept as belonging to a vanished adapter; networks missing from
    // this scan still have bSeen at 0 and age out by their retries and expiry.
    for (auto* p =
             static_cast<OsNicRecord*>(poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true, false));
         p != nullptr; p = static_cast<OsNicRecord*>(poslnkNics->GetNext(p))) {
      if (std::memcmp(p->abGuid, r.abGuid, sizeof(r.abGuid)) == 0) p->bFound = 1;
    }
    poslnkNics->Unlock();
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan InterfaceGuid.....%s", szGuid);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan InterfaceDesc.....%s", r.szDescription);
    osp::WifiNetwork wifinetwork{};
    // This query serves only the trace. The SSID handed back to UpdateList comes from the network
    // marked as connected in the list read below.
    const int iCurrent = pwifibackend->pfnCurrent(pvWifi, r.szFriendlyName, &wifinetwork);
    if (iCurrent != 0) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> WlanQueryInterface failed (we're probably not connected to an SSID)...%d",
              iCurrent);
    } else {
      OsUsbSsid osusbssid{};
      if (OsUsbSsidFromBytes(&osusbssid, wifinetwork.abSsid, wifinetwork.u8SsidLength))
        TraceSsidOnce(osusbssid, wifinetwork);
    }
    auto* pwifinetwork = static_cast<osp::WifiNetwork*>(
        OsMemAlloc(sizeof(osp::WifiNetwork) * kWifiNetworks, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
    size_t sizeNetworks = 0;
    const int iNetworks = pwifinetwork != nullptr ? pwifibackend->pfnNetworks(pvWifi, r.szFriendlyName, pwifinetwork,
                                                                              kWifiNetworks, &sizeNetworks)
                                                  : ENOMEM;
    // A failed listing is treated as an empty one, so the adapter goes on to the single-record
    // stage and does not disappear.
    if (iNetworks != 0) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> WlanGetAvailableNetworkList failed...%d", iNetworks);
      sizeNetworks = 0;
    }
    const int32_t i32Retries = CfgLong(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, 1);
    const int32_t i32Timeout = CfgLong(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT, 1);
    for (size_t i = 0; i < sizeNetworks; i++) {
      const osp::WifiNetwork& wn = pwifinetwork[i];
      // Each network starts from a copy of the adapter's record, so names, suffix, GUID and
      // interface type carry over and only the network's own fields are filled in.
      OsNicRecord work = r;
      if (!OsUsbSsidFromBytes(&work.osusbssid, wn.abSsid, wn.u8SsidLength))
        std::memset(&work.osusbssid, 0, sizeof(work.osusbssid));
      SStrCpy(work.szProfile, sizeof(work.szProfile), wn.szProfile);
      work.bConnected = wn.bConnected ? 1 : 0;
      // Passes the connected network back through the caller's record; without it the sockets'
      // addresses would carry no SSID.
      if (wn.bConnected) r.osusbssid = work.osusbssid;
      if (Mdns()) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan #%d", int(i));
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan Profile Name..............%s", wn.szProfile[0] ? wn.szProfile : "(none)");
        if (work.osusbssid.szSsidHex[0] != 0) {
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan SSID......................%s", work.osusbssid.szSsid);
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan SSID HEX..................%s", work.osusbssid.szSsidHex);
        } else {
          OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan SSID......................(none)");
        }
        // Turns a quality of 0 to 100 into dBm on a straight line: 100 gives -50, 80 gives -60 and
        // 0 gives -100.
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> wlan Signal Quality............%i dBm", wn.i32Quality / 2 - 100);
      }
      // A network without a usable SSID is traced but gets no record, since records are told apart
      // by the SSID's hex form.
      if (work.osusbssid.szSsidHex[0] == 0) continue;
      bRefreshed = true;
      // A network seen now may be missing until this time. Each later sighting moves the time on
      // and refills the retries.
      const uint64_t u64Expiry = uint64_t(NowSeconds() + i32Timeout);
      bool bUpdated = false;
      OsNicRecord* pFirstOfAdapter = nullptr;
      for (auto* p = static_cast<OsNicRecord*>(
               poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true, false));
           p != nullptr; p = static_cast<OsNicRecord*>(poslnkNics->GetNext(p))) {
        if (std::memcmp(p->abGuid, r.abGuid, sizeof(r.abGuid)) != 0) continue;
        // Remembered as the place to insert a new network, so that the records of one adapter stay
        // together in the list. NicsGet relies on this when it opens one section per adapter.
        if (pFirstOfAdapter == nullptr) pFirstOfAdapter = p;
        // SSID and profile together identify a record, so one network known under two profiles has
        // two records.
        if (std::strcmp(p->osusbssid.szSsidHex, work.osusbssid.szSsidHex) != 0 ||
            std::strcmp(p->szProfile, work.szProfile) != 0)
          continue;
        p->bSeen = p->bFound = p->bWifi = 1;
        p->u32IfType = r.u32IfType;
        p->i32Retries = i32Retries;
        p->u64Expiry = u64Expiry;
        SStrCpy(p->szProfile, sizeof(p->szProfile), work.szProfile);
        p->bConnected = work.bConnected;
        bUpdated = true;
        break;
      }
      if (!bUpdated) {
        work.bSeen = work.bFound = work.bWifi = 1;
        work.bAdapterRecord = 0;
        work.i32Retries = i32Retries;
        work.u64Expiry = u64Expiry;
        // Inserted while the list is still locked by the walk, because the pointer to the
        // adapter's first record is valid only until the unlock. An adapter without records needs
        // no position and is appended after the unlock.
        const bool bAdded = pFirstOfAdapter != nullptr ? poslnkNics->Add(&work, pFirstOfAdapter, false) : false;
        poslnkNics->Unlock();
        if (pFirstOfAdapter == nullptr ? !poslnkNics->Add(&work) : !bAdded)
          OSLOG(OS_LOG_ERROR, "usbpnp>>> Add failed...");
      } else {
        poslnkNics->Unlock();
      }
    }
    if (pwifinetwork != nullptr) OsMemFree(pwifinetwork, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  // At least one named network was recorded, so the adapter is already represented in the list.
  if (bRefreshed) return;
  bool bHave = false;
  for (auto* p =
           static_cast<OsNicRecord*>(poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true, false));
       p != nullptr; p = static_cast<OsNicRecord*>(poslnkNics->GetNext(p))) {
    if (std::memcmp(p->abGuid, r.abGuid, sizeof(r.abGuid)) != 0) continue;
    // One record of the adapter is marked seen and found, which is enough to keep the adapter
    // listed when it shows no networks. Its other records, if there are any, keep aging.
    p->bSeen = p->bFound = 1;
    bHave = true;
    break;
  }
  poslnkNics->Unlock();
  if (bHave) return;
  OsNicRecord osnicrecord = r;
  // bAdapterRecord exempts the record from aging, as there is no network whose absence could be
  // counted. It leaves only when the adapter itself is gone.
  osnicrecord.bSeen = osnicrecord.bFound = osnicrecord.bAdapterRecord = 1;
  osnicrecord.bEther = r.u32IfType == osp::kIfTypeEthernet ? 1 : 0;
  osnicrecord.bWifi = r.u32IfType == osp::kIfTypeWifi ? 1 : 0;
  if (!poslnkNics->Add(&osnicrecord)) OSLOG(OS_LOG_ERROR, "usbpnp>>> Add failed...");
}

// After all adapters: records of adapters that went, and networks that
// missed their scans past their expiry, leave.
void COsDnsNicsImpl::SweepRecords() {
  const uint64_t u64Now = uint64_t(NowSeconds());
  auto* p = static_cast<OsNicRecord*>(poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true, false));
  while (p != nullptr) {
    const char* szWhy = nullptr;
    // RefreshAdapter marks the records of each adapter it is given, so a record still at 0 belongs
    // to an adapter the system no longer lists.
    if (p->bFound == 0) {
      szWhy = "usbpnp>>> network removed (found is false)...<%s> <%s> <%s> <%s>";
    } else if (p->bAdapterRecord == 0 && p->bSeen == 0) {
      // A network missing from the scan leaves once its retries are below 2 and its expiry has
      // passed; until then it stays and the retry count goes down. With 1 retry and a timeout of
      // 1, a network last seen at second 100 expires at 101 and goes with a scan at 105.
      if (p->i32Retries < 2 && u64Now > p->u64Expiry)
        szWhy = "usbpnp>>> network removed (retry limit hit)...<%s> <%s> <%s> <%s>";
      else
        p->i32Retries--;
    }
    if (szWhy == nullptr) {
      p = static_cast<OsNicRecord*>(poslnkNics->GetNext(p));
      continue;
    }
    char szGuid[64];
    GuidText(p->abGuid, szGuid, sizeof(szGuid));
    OSTRACE(OS_LOG_TRACE, szWhy, p->szFriendlyName, szGuid, p->osusbssid.szSsid, p->szProfile);
    // Removal gets a copy as its key, so the key does not live inside the record that is being
    // freed.
    const OsNicRecord osnicrecord = *p;
    poslnkNics->Remove(&osnicrecord, false, false);
    // The removed record's pointer can no longer lead to the next one, so the walk starts over
    // from the front. The list stays locked from the first GetFirst to the Unlock at the end.
    p = static_cast<OsNicRecord*>(poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, false, true));
  }
  if (Mdns()) {
    uint8_t abPrevious[16] = {};
    bool bFirst = true;
    for (p = static_cast<OsNicRecord*>(poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, false, true));
         p != nullptr; p = static_cast<OsNicRecord*>(poslnkNics->GetNext(p))) {
      // The adapter's heading is traced once for each run of records with the same GUID. bFirst
      // covers the first record, which has no real predecessor to compare with.
      if (bFirst || std::memcmp(abPrevious, p->abGuid, sizeof(abPrevious)) != 0) {
        char szGuid[64];
        GuidText(p->abGuid, szGuid, sizeof(szGuid));
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> SSID NIC:     <%s>", p->szFriendlyName);
        OSTRACE(OS_LOG_TRACE, "usbpnp>>>      GUID:    <%s>", szGuid);
      }
      if (p->osusbssid.szSsidHex[0] != 0) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>>      SSID:    <%s>", p->osusbssid.szSsid);
        OSTRACE(OS_LOG_TRACE, "usbpnp>>>      SSIDHEX: <%s>", p->osusbssid.szSsidHex);
      }
      std::memcpy(abPrevious, p->abGuid, sizeof(abPrevious));
      bFirst = false;
    }
  }
  poslnkNics->Unlock();
}

// Allocation failures are logged and leave the part NULL; the methods test for the parts they need
// and then answer false or do nothing. No socket is opened here, that happens in the first
// UpdateList.
COsDnsNics::COsDnsNics(COsDeviceList* a_posdevicelistFilter) : m_posdnsnicsimpl(nullptr) {
  m_posdnsnicsimpl = OsMemNew(COsDnsNicsImpl);
  if (m_posdnsnicsimpl == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  p->posdevicelistFilter = a_posdevicelistFilter;
  p->possocketinfolist = OsMemNew(COsSocketInfoList);
  if (p->possocketinfolist == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
  p->pbReceive = static_cast<uint8_t*>(OsMemAlloc(kReceiveSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  // Forced adapter indexes: the non-zero decimal numbers of the list.
  char szForced[256];
  // Copied because the tokenizer needs text it may write to.
  SStrCpy(szForced, sizeof(szForced), CfgText(OS_CFGTAG_FORCENETADAPTERINDEX));
  size_t sizeForced = 0;
  char* szContext = nullptr;
  for (char* sz = SStrTok(szForced, ",", &szContext); sz != nullptr && sizeForced < kForced;
       sz = SStrTok(nullptr, ",", &szContext)) {
    char* szEnd = nullptr;
    const unsigned long ul = std::strtoul(sz, &szEnd, 10);
    // An entry without digits and a 0 are both skipped, since a 0 would end the list early.
    // "3,x,0,12" becomes 3, 12 and the closing 0.
    if (szEnd != sz && ul != 0) p->au32Forced[sizeForced++] = uint32_t(ul);
  }
  // The Wi-Fi service; without one every Wi-Fi step is skipped.
  p->pwifibackend = cosdnsnics::GetWifiBackend();
  // Scans for wired adapters work without Wi-Fi, so a failure here is only traced. pvWifi set to
  // NULL is the mark that the Wi-Fi steps test.
  const int iWifi = p->pwifibackend->pfnOpen(&p->pvWifi);
  if (iWifi != 0) {
    p->pvWifi = nullptr;
    OSTRACE(OS_LOG_TRACE, "usbpbp>>> WLANAPI.DLL not installed...");
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> WlanOpenHandle failed (we probably don't have a suitable NIC)...%u",
            unsigned(iWifi));
  }
  if (!p->eventChange.Create(true, false)) OSLOG(OS_LOG_ERROR, "usbpnp>>> CreateEvent failed...");
  p->poslnkNics = OsMemNew(COsLnk, uint32_t(sizeof(OsNicRecord)), kChunk, nullptr);
  if (p->poslnkNics == nullptr) OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
}

COsDnsNics::~COsDnsNics() {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return;
  // The sockets go with the layer: nothing else would close them.
  if (p->possocketinfolist != nullptr) {
    // Each round takes the first entry afresh, because removing an entry invalidates its pointer.
    // GetFirst locks the list even when it returns NULL, so the Unlock after the loop balances the
    // last call.
    for (OsSocketInfo* posi = p->possocketinfolist->GetFirst("COsDnsNics::~COsDnsNics", __FILE__, __LINE__);
         posi != nullptr; posi = p->possocketinfolist->GetFirst("COsDnsNics::~COsDnsNics", __FILE__, __LINE__)) {
      p->possocketinfolist->Remove(posi, true);
      p->possocketinfolist->Unlock();
    }
    p->possocketinfolist->Unlock();
  }
  OsMemDelete(p->possocketinfolist);
  OsMemDelete(p->poslnkNics);
  osp::RtnlClose(p->iRtnl);
  // pwifibackend is used only behind a non-NULL pvWifi, which proves that the backend opened.
  if (p->pvWifi != nullptr) p->pwifibackend->pfnClose(p->pvWifi);
  if (p->pbReceive != nullptr) OsMemFree(p->pbReceive, __FILE__, __LINE__, OS_LOG_MEM, true);
  OsMemDelete(m_posdnsnicsimpl);
}

// Scans the adapters, opens sockets for new IPv4 addresses, closes those of addresses that went
// and rewrites nic.list when its text changed. The return value says only whether nic.list was
// written; whether sockets were added or removed comes through a_pbChanged. False also covers a
// skipped, failed or cancelled scan.
bool COsDnsNics::UpdateList(bool* a_pbChanged, OsSocketInfoCallback a_pfncallback, void* a_pvArg) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr || p->poslnkNics == nullptr) return false;
  // Tested between the long steps, so that a stop does not have to wait for a complete scan.
  auto Exited = [p] {
    if (!p->Exit()) return false;
    OSTRACE(OS_LOG_TRACE, "COsDnsNics::UpdateList: exit detected...");
    return true;
  };
  if (Exited()) return false;
  const int64_t i64Now = NowSeconds();
  int64_t i64Last = s_i64LastScan.load();
  // Set before the spacing test, so a caller whose scan is skipped reads "no change" and not an
  // old value.
  if (a_pbChanged != nullptr) *a_pbChanged = false;
  // A new adapter layer (a querier made again right after another one
  // stopped) has no sockets yet: its first scan is never spaced out.
  const bool bFirst = !p->bScanned.exchange(true);
  // A last scan at second 100 makes calls at 101 to 104 return at once, and one at 105 goes ahead.
  // A last scan of 0 means there has been none in this process.
  if (!bFirst && i64Last != 0 && i64Now - i64Last < kScanSpacingSeconds) return false;
  // Two threads can pass the spacing test together. Only the one that stores its time goes on; a
  // layer's first scan goes on even if it loses, because it has no sockets yet.
  if (!s_i64LastScan.compare_exchange_strong(i64Last, i64Now) && !bFirst) return false;
  // First half of a mark and sweep. Find and AddAdapter mark the addresses still there, and
  // RemoveAllUnusedAdapters later closes the rest. The failures right below return before that
  // sweep, so an unreadable adapter list does not close working sockets.
  p->possocketinfolist->ClearAllAdapterFound();

  auto* pnetadapterinfo = static_cast<osp::NetAdapterInfo*>(
      OsMemAlloc(sizeof(osp::NetAdapterInfo) * kAdapters, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (pnetadapterinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> GlobalAlloc failed...");
    return false;
  }
  size_t sizeAdapters = 0;
  const int iErr = osp::NetAdapterInfos(pnetadapterinfo, kAdapters, &sizeAdapters);
  if (iErr != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> pfngetadaptersaddresses failed...%d %d", iErr, 0);
    if (pnetadapterinfo != nullptr) OsMemFree(pnetadapterinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
    return false;
  }
  // The same marking for the network records: RefreshAdapter sets the flags again and SweepRecords
  // acts on those left at 0.
  for (auto* pr = static_cast<OsNicRecord*>(
           p->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, true, false));
       pr != nullptr; pr = static_cast<OsNicRecord*>(p->poslnkNics->GetNext(pr))) {
    pr->bSeen = pr->bFound = 0;
  }
  p->poslnkNics->Unlock();

  char aszSuffix[1][cosdnsnics::kSuffixSize] = {};
  // One suffix of the system's resolver settings is used for every adapter.
  cosdnsnics::SystemDnsSuffixes(aszSuffix, 1);
  Subnet asubnet[kSubnets];
  size_t sizeSubnets = 0;
  bool bChanged = false;
  for (size_t i = 0; i < sizeAdapters && !Exited(); i++) {
    const osp::NetAdapterInfo& nai = pnetadapterinfo[i];
    OsNicRecord r{};
    SStrCpy(r.szFriendlyName, sizeof(r.szFriendlyName), nai.szName);
    // The alias serves as description when the interface has one, otherwise its name does.
    SStrCpy(r.szDescription, sizeof(r.szDescription), nai.szAlias[0] ? nai.szAlias : nai.szName);
    SStrCpy(r.szDnsSuffix, sizeof(r.szDnsSuffix), aszSuffix[0]);
    const OsGuid osguid = GuidOf(nai);
    std::memcpy(r.abGuid, &osguid, sizeof(r.abGuid));
    r.u32IfType = nai.u32Type;
    // Called before the test for being up, so an adapter that is down is still listed in nic.list.
    // It gets no addresses below, and sockets it had stay unmarked and are closed by the sweep.
    p->RefreshAdapter(&r);
    if (!nai.bOperUp) continue;
    for (size_t ii = 0; ii < nai.sizeAddresses4; ii++) {
      // Noted before the Find below, so that addresses already served keep their subnet too.
      // OnLink would otherwise reject their answers after this scan.
      if (sizeSubnets < kSubnets)
        asubnet[sizeSubnets++] =
            Subnet{nai.u32Index, nai.anetaddress4[ii].u32AddressNet, nai.anetaddress4[ii].u32NetmaskNet};
      OsNicAddress osnicaddress{};
      osnicaddress.u32Family = kOsNicFamilyInet;
      osnicaddress.u32AdapterIndex = nai.u32Index;
      osnicaddress.sockaddrin.sin_family = osp::kFamilyInet;
      osnicaddress.sockaddrin.sin_addr.s_addr = nai.anetaddress4[ii].u32AddressNet;
      SStrCpy(osnicaddress.szDnsSuffix, sizeof(osnicaddress.szDnsSuffix), r.szDnsSuffix);
      SStrCpy(osnicaddress.szDescription, sizeof(osnicaddress.szDescription), r.szDescription);
      SStrCpy(osnicaddress.szFriendlyName, sizeof(osnicaddress.szFriendlyName), r.szFriendlyName);
      GuidText(r.abGuid, osnicaddress.szGuid, sizeof(osnicaddress.szGuid));
      // The SSID was put into the record by RefreshAdapter and is empty for an adapter that is not
      // connected to Wi-Fi.
      osnicaddress.osusbssid = r.osusbssid;
      osnicaddress.u32Mtu = nai.u32Mtu;
      if (Mdns()) {
        char szAddress[64] = "";
        OsSocketGetInetNtop()(osp::kFamilyInet, &osnicaddress.sockaddrin.sin_addr, szAddress, sizeof(szAddress));
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> try nic <%s> <%s> <%s> <%s> <%s> <%s> %u <%s> %llu %llu",
                osnicaddress.szFriendlyName, osnicaddress.szDescription, osnicaddress.szDnsSuffix, osnicaddress.szGuid,
                szAddress, osnicaddress.osusbssid.szSsid, osnicaddress.u32Mtu, nai.bMac ? "mac" : "name",
                static_cast<unsigned long long>(nai.u32Index), static_cast<unsigned long long>(nai.u32Type));
      }
      // A known address is marked as still present by this very call and needs no new sockets.
      if (Find(&osnicaddress, nullptr)) continue;
      osnicaddress.u32Wire = nai.u32Type == osp::kIfTypeWifi ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
      bool bAdded = false;
      // True with bAdded still false means that the forced index list left the adapter out, which
      // is no change.
      if (AddAdapter(&osnicaddress, &bAdded))
        bChanged = bChanged || bAdded;
      else
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> AddAdapter failed...");
    }
  }
  {
    // The new subnets are collected locally and swapped in at once, so a reader sees the old set
    // or the new one but not a mixture.
    std::lock_guard<std::mutex> lock(p->mutexSubnets);
    std::memcpy(p->asubnet, asubnet, sizeof(Subnet) * sizeSubnets);
    p->sizeSubnets = sizeSubnets;
  }
  if (pnetadapterinfo != nullptr) OsMemFree(pnetadapterinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (Exited()) return false;
  p->SweepRecords();
  // Runs after the sweep, so networks that have just been dropped are no longer candidates for
  // joining.
  AutoConnect();

  bool bWritten = false;
  auto* szText = static_cast<char*>(OsMemAlloc(kNicListSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (szText != nullptr && NicsGet(szText, kNicListSize)) {
    const uint32_t u32Length = uint32_t(std::strlen(szText));
    const uint16_t u16Checksum = OsMemChecksum(szText, u32Length);
    // The file is replaced only when the text's 16-bit checksum differs from that of the last text
    // written, so an unchanged network does not cause a write at every scan.
    if (u16Checksum != p->u16NicListChecksum) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", szText);
      char szPath[512];
      EOSSTS eossts = COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NICLIST, nullptr,
                                      nullptr, nullptr, nullptr);
      if (eossts == OS_STS_SUCCESS) eossts = OsFileReplaceFile(szPath, szText, false, u32Length, kFileModeRecord);
      if (eossts == OS_STS_SUCCESS) {
        // Kept only after a successful write, so a failed one is tried again at the next scan.
        p->u16NicListChecksum = u16Checksum;
        bWritten = true;
      } else {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d", int(eossts));
      }
    }
  }
  if (szText != nullptr) OsMemFree(szText, __FILE__, __LINE__, OS_LOG_MEM, true);

  bool bRemoved = false;
  // The sweep: entries whose address was not marked during this scan are removed, with the
  // caller's callback passed along.
  p->possocketinfolist->RemoveAllUnusedAdapters(a_pfncallback, a_pvArg, &bRemoved);
  bChanged = bChanged || bRemoved;
  if (a_pbChanged != nullptr) *a_pbChanged = bChanged;
  Dump();
  return bWritten;
}

namespace {

const char* WireWord(uint32_t a_u32Wire) {
  return a_u32Wire == OS_USBWIRE_WIFI ? "wifi" : a_u32Wire == OS_USBWIRE_ETHER ? "ether" : "unknown";
}

// Closes what an address opened so far; false for the caller to answer.
bool OpenFailed(int* a_piMulticast, int* a_piQuery) {
  osp::MdnsSocketClose(*a_piMulticast);
  osp::MdnsSocketClose(*a_piQuery);
  *a_piMulticast = *a_piQuery = 0;
  return false;
}

// Opens two sockets for one IPv4 address. The first is bound to every address on port 5353 and
// joins the group, so it hears multicast. The second is bound to the adapter's own address; it
// sends the queries and hears answers addressed to this computer alone. After a failure both are
// closed and the outputs are 0, which the socket entries read as no socket.
bool OpenSockets4(const OsNicAddress& a_n, int* a_piMulticast, int* a_piQuery) {
  const uint32_t u32Index = a_n.u32AdapterIndex;
  const char* szDesc = a_n.szDescription;
  const uint32_t u32Address = a_n.sockaddrin.sin_addr.s_addr;
  // With the default of 1 hop the queries do not leave the local network.
  const int iHops = CfgLong(OS_CFGTAG_FORCEMONITORSERVICEHOPS, 1);
  if (osp::MdnsSocketOpen(osp::kFamilyInet, a_piMulticast) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> socket failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  if (osp::MdnsSocketMulticastTtl4(*a_piMulticast, iHops) != 0)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s", u32Index, szDesc);
  // Unlike the hop limit, this is required. It makes the system report the adapter a datagram
  // arrived on, which Read needs because this socket is bound to every address.
  if (osp::MdnsSocketReceiveSetup4(*a_piMulticast) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_PKTINFO) failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  if (osp::MdnsSocketBind4(*a_piMulticast, osp::kInet4Any, osp::kMdnsPort) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bind failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  const int32_t i32Retries = CfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES, 10);
  const int32_t i32Delay = CfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, 500);
  int iJoin = EINVAL;
  // Joining can fail while a new adapter is still settling, so it is tried again. The default of
  // 10 tries with 500 ms after each failure takes about 5 seconds. The result starts as an error,
  // so a configured count of 0 also ends as a failure.
  for (int32_t i = 0; i < i32Retries && iJoin != 0; i++) {
    iJoin = osp::MdnsSocketMembership4(*a_piMulticast, true, cosbyteorder::HostToNet32(osp::kMdnsGroup4), u32Address,
                                       u32Index);
    if (iJoin != 0 && i32Delay > 0) osp::SleepMs(i32Delay);
  }
  if (iJoin != 0) {
    if (Mdns()) OSTRACE(OS_LOG_TRACE, "usbpnp>>> setsockopt(IP_ADD_MEMBERSHIP): %d %u %s", iJoin, u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  char szAddress[64] = "";
  OsSocketGetInetNtop()(osp::kFamilyInet, &a_n.sockaddrin.sin_addr, szAddress, sizeof(szAddress));
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv4=%s port=5353", u32Index,
          WireWord(a_n.u32Wire), szDesc, szAddress);
  if (osp::MdnsSocketOpen(osp::kFamilyInet, a_piQuery) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> socket failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  if (osp::MdnsSocketMulticastTtl4(*a_piQuery, iHops) != 0)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s", u32Index, szDesc);
  // Lets other multicast DNS programs on the same computer hear the queries. A failure costs only
  // that, so it is logged and ignored.
  if (osp::MdnsSocketMulticastLoop4(*a_piQuery, true) != 0)
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_LOOP) failed: %u %s", u32Index, szDesc);
  // Required: without it the system would choose the outgoing adapter by its routes, and the
  // queries for several adapters could all leave through the same one.
  if (osp::MdnsSocketMulticastIf4(*a_piQuery, u32Address) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_IF) failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  // The adapter of a unicast answer is told too.
  osp::MdnsSocketReceiveSetup4(*a_piQuery);
  if (osp::MdnsSocketBind4(*a_piQuery, u32Address, osp::kMdnsPort) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bind failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  return true;
}

// The IPv6 counterpart, which names the adapter by index where IPv4 uses its address. UpdateList
// offers only IPv4 addresses, so this runs only for an IPv6 address passed to AddAdapter. Here a
// failed hop limit or loop setting ends the attempt, while for IPv4 it is only logged.
bool OpenSockets6(const OsNicAddress& a_n, int* a_piMulticast, int* a_piQuery) {
  const uint32_t u32Index = a_n.u32AdapterIndex;
  const char* szDesc = a_n.szDescription;
  const int iHops = CfgLong(OS_CFGTAG_FORCEMONITORSERVICEHOPS, 1);
  if (osp::MdnsSocketOpen(osp::kFamilyInet6, a_piMulticast) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> socket failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  osp::MdnsSocketReceiveSetup6(*a_piMulticast);
  if (osp::MdnsSocketBind6(*a_piMulticast, nullptr, 0, osp::kMdnsPort) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bind failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  int iJoin = EINVAL;
  // The retries are fixed: 100 tries with 100 ms after each failure, about 10 seconds at most.
  for (int i = 0; i < 100 && iJoin != 0; i++) {
    iJoin = osp::MdnsSocketMembership6(*a_piMulticast, true, kabGroup6, u32Index);
    if (iJoin != 0) osp::SleepMs(100);
  }
  if (iJoin != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_ADD_MEMBERSHIP) failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  char szAddress[64] = "";
  OsSocketGetInetNtop()(osp::kFamilyInet6, &a_n.sockaddrin6.sin6_addr, szAddress, sizeof(szAddress));
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv6=%s port=5353", u32Index,
          WireWord(a_n.u32Wire), szDesc, szAddress);
  if (osp::MdnsSocketOpen(osp::kFamilyInet6, a_piQuery) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> socket failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  if (osp::MdnsSocketMulticastHops6(*a_piQuery, iHops) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_HOPS) failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  if (osp::MdnsSocketMulticastLoop6(*a_piQuery, true) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_LOOP) failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  if (osp::MdnsSocketMulticastIf6(*a_piQuery, u32Index) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_IF) failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  osp::MdnsSocketReceiveSetup6(*a_piQuery);
  // A link-local address needs its adapter as scope.
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(&a_n.sockaddrin6.sin6_addr);
  // Tests for fe80::/10 by the first ten bits. fe80 and febf pass because their second byte has 10
  // as its top two bits; fec0 has 11 and gets scope 0.
  const uint32_t u32Scope = pb[0] == 0xfe && (pb[1] & 0xc0) == 0x80 ? u32Index : 0;
  if (osp::MdnsSocketBind6(*a_piQuery, pb, u32Scope, osp::kMdnsPort) != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> bind failed: %u %s", u32Index, szDesc);
    return OpenFailed(a_piMulticast, a_piQuery);
  }
  return true;
}

}  // namespace

// True means that the address is dealt with, not that sockets were opened: an address already
// served and one the forced list leaves out also give true. Only a_pbAdded tells that a new entry
// exists.
bool COsDnsNics::AddAdapter(const OsNicAddress* a_posnicaddress, bool* a_pbAdded) {
  if (a_pbAdded != nullptr) *a_pbAdded = false;
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr || a_posnicaddress == nullptr) return false;
  if (Find(a_posnicaddress, nullptr)) return true;
  // With forced indexes configured, an adapter must be among them. The search stops at the closing
  // 0.
  if (p->au32Forced[0] != 0) {
    bool bForced = false;
    for (size_t i = 0; p->au32Forced[i] != 0 && !bForced; i++)
      bForced = p->au32Forced[i] == a_posnicaddress->u32AdapterIndex;
    if (!bForced) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> ForceAdapterIndex skipping...%d", int(a_posnicaddress->u32AdapterIndex));
      return true;
    }
  }
  int iMulticast = 0;
  int iQuery = 0;
  if (a_posnicaddress->u32Family == kOsNicFamilyInet) {
    if (!OpenSockets4(*a_posnicaddress, &iMulticast, &iQuery)) return false;
  } else if (a_posnicaddress->u32Family == kOsNicFamilyInet6) {
    if (!OpenSockets6(*a_posnicaddress, &iMulticast, &iQuery)) return false;
  } else {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> unrecognized family: %u %s", a_posnicaddress->u32Family,
          a_posnicaddress->szDescription);
    return false;
  }
  OsSocketInfo ossocketinfo{};
  ossocketinfo.bFound = 1;
  ossocketinfo.osnicaddress = *a_posnicaddress;
  // From here the list entry carries both sockets, and removing the entry is what closes them.
  ossocketinfo.iMulticastSocket = iMulticast;
  ossocketinfo.iQuerySocket = iQuery;
  if (!p->possocketinfolist->Add(&ossocketinfo)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> mdns add failed: %u %s", a_posnicaddress->u32AdapterIndex,
          a_posnicaddress->szDescription);
    // No entry took the sockets over, so they are closed here.
    OpenFailed(&iMulticast, &iQuery);
    return false;
  }
  if (a_pbAdded != nullptr) *a_pbAdded = true;
  return true;
}

namespace {

// Family and address decide; port and adapter index are not compared. A family other than IPv4 is
// compared by its IPv6 address field.
bool SameAddress(const OsNicAddress& a_n1, const OsNicAddress& a_n2) {
  if (a_n1.u32Family != a_n2.u32Family) return false;
  if (a_n1.u32Family == kOsNicFamilyInet) return a_n1.sockaddrin.sin_addr.s_addr == a_n2.sockaddrin.sin_addr.s_addr;
  return std::memcmp(&a_n1.sockaddrin6.sin6_addr, &a_n2.sockaddrin6.sin6_addr, sizeof(a_n1.sockaddrin6.sin6_addr)) == 0;
}

}  // namespace

// Looks an address up and, as a side effect, marks its entry as found, which saves it from the
// sweep at the end of UpdateList. The result is copied out under the lock because the entry may be
// removed as soon as the lock is released.
bool COsDnsNics::Find(const OsNicAddress* a_posnicaddress, OsNicAddress* a_posnicaddressOut) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr || a_posnicaddress == nullptr) return false;
  bool bFound = false;
  for (OsSocketInfo* posi = p->possocketinfolist->GetFirst("COsDnsNics::Find", __FILE__, __LINE__); posi != nullptr;
       posi = p->possocketinfolist->GetNext(posi)) {
    if (!SameAddress(posi->osnicaddress, *a_posnicaddress)) continue;
    p->possocketinfolist->SetFound(posi);
    if (a_posnicaddressOut != nullptr) *a_posnicaddressOut = posi->osnicaddress;
    bFound = true;
    break;
  }
  p->possocketinfolist->Unlock();
  return bFound;
}

// Searches by adapter index and leaves the found mark alone, so asking does not influence the
// sweep. An adapter with several addresses gives the entry that comes first in the list.
bool COsDnsNics::FindSocketInfo(uint32_t a_u32AdapterIndex, OsNicAddress* a_posnicaddressOut) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr) return false;
  bool bFound = false;
  for (OsSocketInfo* posi = p->possocketinfolist->GetFirst("COsDnsNics::FindSocketInfo", __FILE__, __LINE__);
       posi != nullptr; posi = p->possocketinfolist->GetNext(posi)) {
    if (posi->osnicaddress.u32AdapterIndex != a_u32AdapterIndex) continue;
    if (a_posnicaddressOut != nullptr) *a_posnicaddressOut = posi->osnicaddress;
    bFound = true;
    break;
  }
  p->possocketinfolist->Unlock();
  return bFound;
}

// The key carries only the address. The list is not locked at this point, which is what the false
// tells Remove, in contrast to the destructor's call.
void COsDnsNics::RemoveSocketInfo(const OsNicAddress* a_posnicaddress) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr || a_posnicaddress == nullptr) return;
  OsSocketInfo ossocketinfo{};
  ossocketinfo.osnicaddress = *a_posnicaddress;
  p->possocketinfolist->Remove(&ossocketinfo, false);
}

// Begins a walk over the socket entries for an outside caller. It leaves the list locked, so
// SocketInfoUnlock must follow, also after a NULL; without a list nothing was locked and the
// unlock does nothing.
OsSocketInfo* COsDnsNics::SocketInfoGetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr) return nullptr;
  return p->possocketinfolist->GetFirst(a_szOwner, a_szFile, a_iLine);
}

OsSocketInfo* COsDnsNics::SocketInfoGetNext(OsSocketInfo* a_possocketinfo) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr) return nullptr;
  return p->possocketinfolist->GetNext(a_possocketinfo);
}

void COsDnsNics::SocketInfoUnlock() {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p != nullptr && p->possocketinfolist != nullptr) p->possocketinfolist->Unlock();
}

// Waits for datagrams and appends them to the caller's list. True means that at least one was
// appended. False covers a change signal, a timeout, a stop and an error, and the caller learns
// which from GetCancel. A negative timeout waits without limit.
bool COsDnsNics::Read(COsLnk* a_poslnkPackets, int64_t a_i64TimeoutMs) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr || a_poslnkPackets == nullptr) return false;
  // The change event, route netlink, then two sockets per entry.
  int aiFd[2 + 2 * kWaitSockets];
  OsSocketInfo* possocketinfo = static_cast<OsSocketInfo*>(
      OsMemAlloc(sizeof(OsSocketInfo) * kWaitSockets, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (possocketinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
    return false;
  }
  size_t sizeFds = 0;
  // The positions are fixed: 0 the change event, 1 route netlink, and for entry k the group socket
  // at 2 + 2k and the query socket at 3 + 2k. Missing descriptors are entered as -1 so that the
  // positions still hold.
  aiFd[sizeFds++] = p->eventChange.Fd();
  aiFd[sizeFds++] = p->iRtnl;
  size_t sizeEntries = 0;
  for (OsSocketInfo* posi = p->possocketinfolist->GetFirst("COsDnsNics::Read", __FILE__, __LINE__);
       posi != nullptr && sizeEntries < kWaitSockets; posi = p->possocketinfolist->GetNext(posi)) {
    // The entries are copied so that the list is not locked during the wait and other threads can
    // send in the meantime. Sockets added later are first watched by the next Read.
    possocketinfo[sizeEntries++] = *posi;
    aiFd[sizeFds++] = posi->iMulticastSocket != 0 ? posi->iMulticastSocket : -1;
    aiFd[sizeFds++] = posi->iQuerySocket != 0 ? posi->iQuerySocket : -1;
  }
  p->possocketinfolist->Unlock();

  bool bAppended = false;
  const uint64_t u64Deadline = osp::DeadlineNs(a_i64TimeoutMs);
  for (;;) {
    // A new adapter's delayed signal cuts the wait short.
    int64_t i64Wait = a_i64TimeoutMs < 0 ? -1 : osp::PollMsLeft(u64Deadline);
    if (p->u64AddedSignalNs != 0) {
      const int64_t i64Added = osp::PollMsLeft(p->u64AddedSignalNs);
      if (i64Wait < 0 || i64Added < i64Wait) i64Wait = i64Added;
    }
    bool abReady[2 + 2 * kWaitSockets] = {};
    size_t sizeReady = 0;
    const int iWait = osp::WaitReadableMany(aiFd, sizeFds, i64Wait, abReady, &sizeReady);
    if (iWait != 0) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> WSAWaitForMultipleEvents failed...%d", iWait);
      // After a failed wait the ready flags cannot be relied on, so the pass goes on as if nothing
      // had arrived.
      sizeReady = 0;
    }
    // The delayed signal for a new adapter falls due here. It sets the change event, so the event
    // test below ends this same pass.
    if (p->u64AddedSignalNs != 0 && osp::PollMsLeft(p->u64AddedSignalNs) == 0) {
      p->u64AddedSignalNs = 0;
      p->Signal();
    }
    // Handled before the change event is tested, so that a signal it raises is seen at once.
    if (abReady[1]) p->OnLinkChanges();
    // A change comes before waiting datagrams: those stay in their sockets and are taken by the
    // next Read. The event is tested directly too, since it may have been set after the wait
    // returned.
    if (abReady[0] || p->eventChange.Wait(0) == 0) {
      p->eventChange.Reset();
      break;
    }
    const bool bTimedOut = a_i64TimeoutMs >= 0 && osp::PollMsLeft(u64Deadline) == 0;
    // Nothing for the sockets: either no descriptor was ready or only route netlink, which has
    // been dealt with.
    if (sizeReady == 0 || (sizeReady == 1 && abReady[1])) {
      if (bTimedOut) {
        p->eventChange.Reset();
        uint32_t u32 = p->u32Cancel.load();
        // A quiet timeout asks for a new scan just as a change does, again without touching an
        // EXIT. This is how adapters are looked at again when no notification comes.
        while (u32 != OSDNS_CANCEL_EXIT && !p->u32Cancel.compare_exchange_weak(u32, OSDNS_CANCEL_UPDATE)) {}
        break;
      }
      // Keeps a wait that fails at once from turning the loop into a busy one.
      if (iWait != 0) osp::SleepMs(10);
      continue;
    }
    for (size_t i = 2; i < sizeFds; i++) {
      if (!abReady[i]) continue;
      // Turns a position back into its entry: position 5 gives (5 - 2) / 2 = 1, the second entry,
      // and the odd remainder says it is the query socket.
      const OsSocketInfo& osi = possocketinfo[(i - 2) / 2];
      const bool bMulticastSocket = (i - 2) % 2 == 0;
      for (size_t n = 0; n < kReadsPerSocket; n++) {
        std::memset(p->pbReceive, 0, kReceiveSize);
        size_t sizeRead = 0;
        osp::MdnsSource mdnssource{};
        const int iRecv = osp::MdnsSocketReceive(aiFd[i], p->pbReceive, kReceiveSize, &sizeRead, &mdnssource);
        // The socket has been emptied, which is the normal end of this loop.
        if (iRecv == EAGAIN) break;
        if (iRecv != 0) {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> recvfrom failed...");
          break;
        }
        if (sizeRead == 0) continue;
        // Tied to the adapter it arrived on: the group socket hears only its
        // own adapter, and answers from off the link are dropped.
        const uint32_t u32Index = osi.osnicaddress.u32AdapterIndex;
        // The group socket is bound to every address, so it may also hear what arrives on other
        // adapters, and each of those has its own entry. An arrival index of 0 means the system
        // did not tell, and the datagram is then accepted.
        if (bMulticastSocket && mdnssource.u32ArrivalIndex != 0 && mdnssource.u32ArrivalIndex != u32Index) continue;
        if (osi.osnicaddress.u32Family == kOsNicFamilyInet && mdnssource.iFamily == osp::kFamilyInet) {
          uint32_t u32Source = 0;
          std::memcpy(&u32Source, mdnssource.abAddress, 4);
          if (!p->OnLink(u32Index, u32Source)) {
            if (Mdns()) {
              char szSource[64] = "";
              OsSocketGetInetNtop()(osp::kFamilyInet, &u32Source, szSource, sizeof(szSource));
              OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns off-link sender ignored...%s %u", szSource, u32Index);
            }
            continue;
          }
        }
        // An entry keeps learning whether answers reach it by multicast or unicast until both have
        // been seen. The test uses the copy made at the start of this Read, so it may repeat for
        // several datagrams of one call.
        if ((osi.u32Cast & (kOsSocketInfoCastMulticast | kOsSocketInfoCastUnicast)) !=
            (kOsSocketInfoCastMulticast | kOsSocketInfoCastUnicast)) {
          const uint32_t u32Cast = cosdnsnics::AnswerCast(p->pbReceive, sizeRead);
          p->possocketinfolist->SetCast(&osi, u32Cast);
          if (Mdns()) {
            OSTRACE(OS_LOG_TRACE,
                    u32Cast == kOsSocketInfoCastUnicast ? "usbpnp>>> mdns QUERY REPLY...unicast (%d)"
                                                        : "usbpnp>>> mdns QUERY REPLY...multicast (%d)",
                    int(u32Index));
          }
        }
        OsDnsPacket osdnspacket{};
        osdnspacket.u32Length = uint32_t(sizeRead);
        osdnspacket.osnicaddress = osi.osnicaddress;
        // Short messages travel inside the packet record and need no memory of their own; longer
        // ones get a block of exactly their size.
        if (sizeRead <= kOsDnsPacketInline) {
          std::memcpy(osdnspacket.abInline, p->pbReceive, sizeRead);
        } else {
          osdnspacket.pbData =
              static_cast<uint8_t*>(OsMemAlloc(sizeRead, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
          if (osdnspacket.pbData == nullptr) {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
            break;
          }
          std::memcpy(osdnspacket.pbData, p->pbReceive, sizeRead);
        }
        // Once added, a separate block goes with its packet and is freed by whoever takes the
        // packet from the list. If adding fails nobody else knows of the block, so it is freed
        // here.
        if (a_poslnkPackets->Add(&osdnspacket)) {
          bAppended = true;
        } else {
          if (osdnspacket.pbData != nullptr) OsMemFree(osdnspacket.pbData, __FILE__, __LINE__, OS_LOG_MEM, true);
        }
      }
    }
    // Returns after a full pass over the ready sockets, so each of them had its turn before the
    // caller starts to work on the packets.
    if (bAppended) break;
  }
  if (possocketinfo != nullptr) OsMemFree(possocketinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
  return bAppended;
}

// Sends one packet through the query socket of each entry. Both kinds of query go to the multicast
// group; a_bUnicast only controls the once-per-socket rule below. The list stays locked
// throughout, retries included, so a slow adapter also holds up other users of the list.
EOSSTS COsDnsNics::Write(const void* a_pvPacket, uint32_t a_u32Length, bool a_bUnicast) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->possocketinfolist == nullptr || a_pvPacket == nullptr) return OS_STS_OFFLINE;
  // With the defaults of 50 tries and 100 ms between them, an adapter that cannot send costs about
  // 5 seconds.
  const int32_t i32Tries = CfgLong(OS_CFGTAG_FORCENETSENDTORETRIES, 50);
  const int32_t i32Pause = CfgLong(OS_CFGTAG_FORCENETSENDTORETRYDELAY, 100);
  EOSSTS eossts = OS_STS_SUCCESS;
  for (OsSocketInfo* posi = p->possocketinfolist->GetFirst("COsDnsNics::Write", __FILE__, __LINE__); posi != nullptr;
       posi = p->possocketinfolist->GetNext(posi)) {
    if (posi->iQuerySocket == 0) continue;
    const OsNicAddress& n = posi->osnicaddress;
    if (n.u32Family != kOsNicFamilyInet && n.u32Family != kOsNicFamilyInet6) continue;
    if (Mdns()) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns QUERY.........%s (index=%d uniflag=%d)",
              a_bUnicast ? "unicast" : "multicast", int(n.u32AdapterIndex), int(posi->bUnicastSent));
    }
    // The unicast query goes out once for each socket, and later calls skip sockets already
    // marked. The mark is set before sending.
    if (a_bUnicast) {
      if (posi->bUnicastSent != 0) continue;
      p->possocketinfolist->SetUnicastSent(posi, true);
    }
    bool bSent = false;
    // A stop ends the retries. A packet not yet sent through this adapter then counts as failed.
    for (int32_t i = 0; i < i32Tries && !bSent && !p->Exit(); i++) {
      const int iSend = n.u32Family == kOsNicFamilyInet
                            ? osp::MdnsSocketSend4(posi->iQuerySocket, a_pvPacket, a_u32Length,
                                                   cosbyteorder::HostToNet32(osp::kMdnsGroup4), osp::kMdnsPort)
                            : osp::MdnsSocketSend6(posi->iQuerySocket, a_pvPacket, a_u32Length, kabGroup6,
                                                   n.u32AdapterIndex, osp::kMdnsPort);
      bSent = iSend == 0;
      if (!bSent && i32Pause > 0) osp::SleepMs(i32Pause);
    }
    if (!bSent) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> sendto failed...<%s> <%s> <%s>", n.szFriendlyName, n.szGuid, n.osusbssid.szSsid);
      // One adapter that fails makes the whole result OS_STS_OFFLINE, but the remaining adapters
      // still get their packet.
      eossts = OS_STS_OFFLINE;
    }
  }
  p->possocketinfolist->Unlock();
  return eossts;
}

// Stores a code for the reader and wakes it. EXIT is final: later codes are dropped, so nothing
// can restart a layer that is being stopped. The event is set in either case, so a waiting Read
// returns.
void COsDnsNics::SetCancel(uint32_t a_u32Code) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return;
  uint32_t u32 = p->u32Cancel.load();
  while (u32 != OSDNS_CANCEL_EXIT && !p->u32Cancel.compare_exchange_weak(u32, a_u32Code)) {}
  p->eventChange.Set();
}

// Without an implementation the answer is EXIT, which ends a loop that runs until told to stop.
uint32_t COsDnsNics::GetCancel(uint64_t* a_pu64ScanRequestTime) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return OSDNS_CANCEL_EXIT;
  if (a_pu64ScanRequestTime != nullptr) *a_pu64ScanRequestTime = p->u64ScanRequest.load();
  return p->u32Cancel.load();
}

// Clears the event but not the cancel code. The caller can fetch the time of the last scan request
// in the same step.
void COsDnsNics::ResetChange(uint64_t* a_pu64ScanRequestTime) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return;
  p->eventChange.Reset();
  if (a_pu64ScanRequestTime != nullptr) *a_pu64ScanRequestTime = p->u64ScanRequest.load();
}

bool COsDnsNics::NotifyStart() {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return false;
  // Notifications are already running, so a second call changes nothing.
  if (p->iRtnl >= 0) return true;
  const int iErr = osp::RtnlOpen(&p->iRtnl);
  if (iErr != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> m_pfnnotifyipinterfacechange failed...%d", iErr);
    return false;
  }
  // The links there now are known: only one that appears later is new.
  auto* pnetadapterinfo = static_cast<osp::NetAdapterInfo*>(
      OsMemAlloc(sizeof(osp::NetAdapterInfo) * kAdapters, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  size_t sizeAdapters = 0;
  // The socket is open before the links are listed, so a change in between waits there and is not
  // lost. If the listing fails, notifications still run, and links that were there all along count
  // as new at their first event.
  if (pnetadapterinfo != nullptr && osp::NetAdapterInfos(pnetadapterinfo, kAdapters, &sizeAdapters) == 0) {
    for (size_t i = 0; i < sizeAdapters; i++) LinkRemember(p, pnetadapterinfo[i].u32Index, pnetadapterinfo[i].u32Flags);
  }
  if (pnetadapterinfo != nullptr) OsMemFree(pnetadapterinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
  return true;
}

// The order matters: the reader waits on the netlink socket, so it is told to exit and given up to
// 5 seconds to end before the socket is closed. EXIT stays set, so this layer cannot be used for
// scanning again.
void COsDnsNics::NotifyStop(COsThread* a_posthread) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return;
  SetCancel(OSDNS_CANCEL_EXIT);
  if (a_posthread != nullptr) a_posthread->WaitForEnd(kNotifyStopWaitMs);
  osp::RtnlClose(p->iRtnl);
  p->iRtnl = -1;
  // Forgetting the links makes a later NotifyStart build the table from the system's state at that
  // time.
  p->sizeLinks = 0;
  p->u64AddedSignalNs = 0;
}

void COsDnsNics::Dump() {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  // The test of Mdns comes before the use of g_poslog because it is true only when a log exists.
  // Both debug switches must be on, which spares normal runs the walk.
  if (p == nullptr || p->possocketinfolist == nullptr || !Mdns() || g_poslog->GetDebug() == 0) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns list of NICS...");
  for (OsSocketInfo* posi = p->possocketinfolist->GetFirst("COsDnsNics::Dump", __FILE__, __LINE__); posi != nullptr;
       posi = p->possocketinfolist->GetNext(posi)) {
    const OsNicAddress& n = posi->osnicaddress;
    char szAddress[64] = "";
    if (n.u32Family == kOsNicFamilyInet) {
      OsSocketGetInetNtop()(osp::kFamilyInet, &n.sockaddrin.sin_addr, szAddress, sizeof(szAddress));
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns dmp nic %03u  AF_INET   %s", n.u32AdapterIndex, szAddress);
    } else if (n.u32Family == kOsNicFamilyInet6) {
      OsSocketGetInetNtop()(osp::kFamilyInet6, &n.sockaddrin6.sin6_addr, szAddress, sizeof(szAddress));
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns dmp nic %03u  AF_INET6  %s", n.u32AdapterIndex, szAddress);
    } else {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns dmp nic %03u  %-7u   ???", n.u32AdapterIndex, n.u32Family);
    }
  }
  p->possocketinfolist->Unlock();
}

// Writes the adapters and their networks as XML. The output is emptied first, so a caller that
// ignores a false reads an empty text unless the final copy itself failed. UpdateList uses the
// same text for nic.list.
bool COsDnsNics::NicsGet(char* a_szOut, size_t a_sizeOut) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (a_szOut == nullptr || a_sizeOut == 0) {
    OSLOG(OS_LOG_ERROR, "null argument...");
    return false;
  }
  a_szOut[0] = 0;
  if (p == nullptr || p->poslnkNics == nullptr) return false;
  // Names and SSIDs come from the system and from the air: each goes through
  // the device list's XML rules, so none can end its section early.
  std::string str = "\t<niclist>\r\n";
  auto Cdata = [&str](const char* a_szOpen, const char* a_sz, const char* a_szClose) {
    str += a_szOpen;
    str += "<![CDATA[";
    cosdevicelist::AppendXmlSafe(&str, a_sz, true);
    str += "]]>";
    str += a_szClose;
  };
  bool bOpen = false;
  uint8_t abPrevious[16] = {};
  for (auto* pr =
           static_cast<OsNicRecord*>(p->poslnkNics->GetFirst("COsDnsNics::NicsGet", __FILE__, __LINE__, true, false));
       pr != nullptr; pr = static_cast<OsNicRecord*>(p->poslnkNics->GetNext(pr))) {
    // A new section begins when the GUID changes from one record to the next, which works because
    // records of one adapter are neighbours. Two networks on adapter A followed by one on B give
    // two sections, the first with two networks. bOpen also covers the first record.
    if (!bOpen || std::memcmp(abPrevious, pr->abGuid, sizeof(abPrevious)) != 0) {
      if (bOpen) str += "\t\t</nic>\r\n";
      bOpen = true;
      std::memcpy(abPrevious, pr->abGuid, sizeof(abPrevious));
      char szGuid[64];
      GuidText(pr->abGuid, szGuid, sizeof(szGuid));
      str += "\t\t<nic>\r\n";
      Cdata("\t\t\t<nicfriendlyname>", pr->szFriendlyName, "</nicfriendlyname>\r\n");
      Cdata("\t\t\t<nicdescription>", pr->szDescription, "</nicdescription>\r\n");
      // The GUID text is generated here and holds no characters special to XML, so it needs no
      // CDATA section.
      str += std::string("\t\t\t<nicguid>") + szGuid + "</nicguid>\r\n";
      Cdata("\t\t\t<dnssuffix>", pr->szDnsSuffix, "</dnssuffix>\r\n");
      str += "\t\t\t<iftype>" + std::to_string(pr->u32IfType) + "</iftype>\r\n";
      if (pr->bWifi) str += "\t\t\t<wifi>true</wifi>\r\n";
      if (pr->bEther) str += "\t\t\t<ether>true</ether>\r\n";
    }
    // An adapter's own record has no SSID and adds nothing beyond the heading written above.
    if (pr->osusbssid.szSsidHex[0] == 0) continue;
    str += "\t\t\t<ssid>\r\n";
    Cdata("\t\t\t\t<ssidname>", pr->osusbssid.szSsid, "</ssidname>\r\n");
    Cdata("\t\t\t\t<ssidnamehex>", pr->osusbssid.szSsidHex, "</ssidnamehex>\r\n");
    Cdata("\t\t\t\t<ssidprofile>", pr->szProfile, "</ssidprofile>\r\n");
    str += std::string("\t\t\t\t<connected>") + (pr->bConnected ? "true" : "false") + "</connected>\r\n";
    str += "\t\t\t</ssid>\r\n";
  }
  p->poslnkNics->Unlock();
  if (bOpen) str += "\t\t</nic>\r\n";
  str += "\t</niclist>";
  // A text longer than the buffer makes the copy fail, which the caller gets as false.
  return SStrCpy(a_szOut, a_sizeOut, str.c_str()) == 0;
}

// Serves two kinds of request. "UpdateList" only leaves a note for the reading thread and returns
// at once. Otherwise the text may name a request file; the scan then runs on the calling thread,
// including the configured delay and the update of the list.
bool COsDnsNics::NicsScanSsid(const char* a_szRequest, const char* a_szSecond, COsThread* a_posthread) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  OSLOG(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsScanSsid: enter <%s> <%s> %p", a_szRequest ? a_szRequest : "",
        a_szSecond ? a_szSecond : "", static_cast<void*>(a_posthread));
  if (p == nullptr) return false;
  if (a_szRequest != nullptr && std::strcmp(a_szRequest, "UpdateList") == 0) {
    // The time is stored before the code, so a reader that sees the code finds the matching time.
    p->u64ScanRequest = uint64_t(NowSeconds());
    SetCancel(OSDNS_CANCEL_SCANSSID);
    return true;
  }
  if (a_szRequest != nullptr && a_szRequest[0] != 0) {
    // The path comes from outside and the file is deleted below, so a path that does not lie in
    // the lists folder is refused before anything is touched.
    if (!cosdnsnics::InListsFolder(a_szRequest)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsScanSsid: exit request file outside the lists folder...<%s>",
            a_szRequest);
      return false;
    }
    OsFileDelete(a_szRequest, 2, false, false, false);
  }
  if (p->pvWifi == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan...");
    return false;
  }
  if (p->pwifibackend->pfnScan == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlanscan...");
    return false;
  }
  char aszName[16][64];
  size_t sizeNames = 0;
  if (p->pwifibackend->pfnInterfaces(p->pvWifi, aszName, 16, &sizeNames) != 0 || sizeNames == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces...");
    return false;
  }
  for (size_t i = 0; i < sizeNames; i++) {
    const int iScan = p->pwifibackend->pfnScan(p->pvWifi, aszName[i]);
    // A radio that refuses the scan does not keep the others from being scanned.
    if (iScan != 0) OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsScanSsid: WlanScan failed...%u", unsigned(iScan));
  }
  const int32_t i32Delay = CfgLong(OS_CFGTAG_FORCENETSCANSSIDDELAY, 0);
  // The delay gives the radios time to collect results. It is slept in steps of at most 100 ms so
  // that a stop is noticed quickly: 250 ms becomes 100, 100 and 50.
  for (int32_t i32 = 0; i32 < i32Delay; i32 += 100) {
    if (a_posthread != nullptr && a_posthread->GetRunRequest() != 1) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsScanSsid: aborted...");
      return false;
    }
    osp::SleepMs(i32Delay - i32 < 100 ? i32Delay - i32 : 100);
  }
  // Takes the results into the records. The usual scan spacing applies, so this does nothing when
  // another scan ran less than 5 seconds ago.
  UpdateList(nullptr, nullptr, nullptr);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsScanSsid: exit...");
  return true;
}

// Joins the ad-hoc Wi-Fi network of a selected scanner when an adapter sees that network and is
// not connected. It runs at the end of each scan, so an attempt that fails is made again at a
// later one.
void COsDnsNics::AutoConnect() {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr || p->poslnkNics == nullptr) return;
  if (CfgLong(OS_CFGTAG_FORCENETAUTOCONNECT, 1) == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect is disabled...");
    return;
  }
  if (p->pvWifi == nullptr || p->posdevicelistFilter == nullptr) return;
  auto* pwifiprofile = static_cast<osp::WifiProfile*>(
      OsMemAlloc(sizeof(osp::WifiProfile) * kWifiProfiles, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (pwifiprofile == nullptr) return;
  bool bEnd = false;
  for (OsUsbFind* posusbfind = p->posdevicelistFilter->GetFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, true);
       posusbfind != nullptr && !bEnd; posusbfind = p->posdevicelistFilter->GetNext(posusbfind)) {
    if (p->Exit()) {
      OSTRACE(OS_LOG_TRACE, "COsDnsNics::AutoConnect: exit detected...");
      break;
    }
    // Only selected Wi-Fi devices flagged as ad-hoc are considered; for others the choice of
    // network is left to the user.
    if (posusbfind->eosusbwire != OS_USBWIRE_WIFI || std::strcmp(posusbfind->szSsidAdhoc, "true") != 0) continue;
    // The adapter that sees the scanner's network.
    char szIfName[256] = "";
    // Holds the hex form of the longest SSID: 32 bytes give 64 digits and the terminator.
    char szHex[65] = "";
    // The record list is locked inside the walk of the filter list. Code that needs both has to
    // lock them in this order, or two threads could block each other.
    for (auto* pr = static_cast<OsNicRecord*>(
             p->poslnkNics->GetFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, true, false));
         pr != nullptr; pr = static_cast<OsNicRecord*>(p->poslnkNics->GetNext(pr))) {
      if (pr->osusbssid.szSsidHex[0] != 0 &&
          cosstring::CompareNoCase(pr->osusbssid.szSsidHex, posusbfind->osusbssid.szSsidHex) == 0) {
        // Copied because the record may not be used after the unlock, while name and SSID are
        // needed for the calls to the Wi-Fi service.
        SStrCpy(szIfName, sizeof(szIfName), pr->szFriendlyName);
        SStrCpy(szHex, sizeof(szHex), pr->osusbssid.szSsidHex);
        break;
      }
    }
    p->poslnkNics->Unlock();
    if (szIfName[0] == 0) continue;
    osp::WifiNetwork wifinetwork{};
    // Success means that the adapter is already on some network. The whole pass ends then, so that
    // a connection in use is not given up for a scanner.
    if (p->pwifibackend->pfnCurrent(p->pvWifi, szIfName, &wifinetwork) == 0) {
      bEnd = true;
      break;
    }
    size_t sizeProfiles = 0;
    const int iProfiles = p->pwifibackend->pfnProfiles(p->pvWifi, szIfName, pwifiprofile, kWifiProfiles, &sizeProfiles);
    if (iProfiles != 0) sizeProfiles = 0;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect wlanprofileinfolist...%d %d", iProfiles, int(sizeProfiles));
    bool bBelongs = false;
    for (size_t i = 0; i < sizeProfiles && !bBelongs; i++) {
      if (p->Exit()) {
        bEnd = true;
        break;
      }
      const osp::WifiProfile& wp = pwifiprofile[i];
      if (Mdns()) OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect check profile...<%s>", wp.szName);
      OsUsbSsid osusbssid{};
      // Profiles are matched by the SSID's hex form without regard to case, since the digits may
      // come in either.
      if (!OsUsbSsidFromBytes(&osusbssid, wp.abSsid, wp.u8SsidLength) ||
          cosstring::CompareNoCase(osusbssid.szSsidHex, szHex) != 0)
        continue;
      // Set even when the profile forbids connecting automatically. The join without a profile
      // below is then skipped too, which respects that setting.
      bBelongs = true;
      if (wp.bAutoConnect) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect use profile...<%s>", wp.szName);
        const int iConnect = p->pwifibackend->pfnConnect(p->pvWifi, szIfName, wp.szName);
        if (iConnect != 0) OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect failed...%d <%s>", iConnect, wp.szName);
      } else {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect, profile says don't connect...<%s>", wp.szName);
      }
    }
    // No saved profile has this SSID, so the network is joined with a NULL profile. An exit
    // noticed during the search suppresses this.
    if (!bBelongs && !bEnd) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect without a profile...");
      const int iConnect = p->pwifibackend->pfnConnect(p->pvWifi, szIfName, nullptr);
      if (iConnect != 0) OSTRACE(OS_LOG_TRACE, "usbpnp>>> autoconnect failed...%d", iConnect);
    }
  }
  p->posdevicelistFilter->Unlock();
  if (pwifiprofile != nullptr) OsMemFree(pwifiprofile, __FILE__, __LINE__, OS_LOG_MEM, true);
}

// The join itself is done in the Wi-Fi module. It gets the backend with its handle, which is NULL
// without a Wi-Fi service, and the state kept in this layer.
bool COsDnsNics::NicsSet(const char* a_szPath, const char* a_szXml) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return false;
  return cosdnsnics::NicsSet({p->pwifibackend, p->pvWifi}, &p->wifijoinstate, a_szPath, a_szXml);
}

// Uses the same join state as NicsSet, so the two calls must go to the same adapter layer object.
bool COsDnsNics::NicsRevert(const char* a_szPath, const char* a_szSecond) {
  COsDnsNicsImpl* p = m_posdnsnicsimpl;
  if (p == nullptr) return false;
  return cosdnsnics::NicsRevert({p->pwifibackend, p->pvWifi}, &p->wifijoinstate, a_szPath, a_szSecond);
}

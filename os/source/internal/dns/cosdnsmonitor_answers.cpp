// Answers to device records: each kept record refreshes the device it
// belongs to or starts one; devices that say goodbye or fall silent go; a
// device whose announcement is complete is reported as arrived.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/dns/cosdnsmessage.h"
#include "internal/dns/cosdnsmonitor_impl.h"
#include "internal/dns/cosdnsrecord_nic.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsrecord.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorstate.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "osp_env.h"
#include "osp_socket.h"

namespace cosdnsmonitor {

namespace {

bool MdnsTrace() { return g_poslog != nullptr && g_poslog->GetDebugMdns(); }

// A device is known by its adapter and its mDNS name; a record without an
// instance name (an address) or a device that has none yet goes by its host
// name. Two instances on one host are two devices. A name that is still
// empty on both sides says nothing about identity.
bool SameDevice(const OsUsbFind* a_d, const OsUsbFind* a_w) {
  // The adapter is compared first, so one scanner seen through two adapters is two devices. When
  // both sides have an mDNS name, that name alone decides and the host is not consulted. A PTR
  // record carries no host, so it never matches a device that has no mDNS name yet.
  if (a_d->lAdapterIndex != a_w->lAdapterIndex) return false;
  if (a_w->szMdnsName[0] != 0 && a_d->szMdnsName[0] != 0) return OsDnsNameEqual(a_d->szMdnsName, a_w->szMdnsName);
  return a_w->szHost[0] != 0 && OsDnsNameEqual(a_d->szHost, a_w->szHost);
}

// Where a driver reaches the scanner: an announced device whose place
// changes is announced again, so that its owner follows it.
struct Place {
  char szIpv4[sizeof(OsUsbFind::szIpv4)];
  char szIpv6[sizeof(OsUsbFind::szIpv6)];
  char szLockPortOut[sizeof(OsUsbFind::szLockPortOut)];
  char szLockPortIn[sizeof(OsUsbFind::szLockPortIn)];
  char szEventPortIn[sizeof(OsUsbFind::szEventPortIn)];
};

// A snapshot by value: AddServiceRecord takes one before it changes the device and compares it
// with a second one afterwards. The arrays are copied whole, since Place takes its sizes from
// OsUsbFind.
Place PlaceOf(const OsUsbFind* d) {
  Place place;
  memcpy(place.szIpv4, d->szIpv4, sizeof(place.szIpv4));
  memcpy(place.szIpv6, d->szIpv6, sizeof(place.szIpv6));
  memcpy(place.szLockPortOut, d->szLockPortOut, sizeof(place.szLockPortOut));
  memcpy(place.szLockPortIn, d->szLockPortIn, sizeof(place.szLockPortIn));
  memcpy(place.szEventPortIn, d->szEventPortIn, sizeof(place.szEventPortIn));
  return place;
}

bool SamePlace(const Place& a_a, const Place& a_b) {
  // Compared as text, so bytes left behind a terminator do not count as a move; the size bounds
  // the comparison should a field have no terminator.
  return strncmp(a_a.szIpv4, a_b.szIpv4, sizeof(a_a.szIpv4)) == 0 &&
         strncmp(a_a.szIpv6, a_b.szIpv6, sizeof(a_a.szIpv6)) == 0 &&
         strncmp(a_a.szLockPortOut, a_b.szLockPortOut, sizeof(a_a.szLockPortOut)) == 0 &&
         strncmp(a_a.szLockPortIn, a_b.szLockPortIn, sizeof(a_a.szLockPortIn)) == 0 &&
         strncmp(a_a.szEventPortIn, a_b.szEventPortIn, sizeof(a_a.szEventPortIn)) == 0;
}

// An address record for one device of its host: its goodbye withdraws that
// address, not the scanner (a responder that moves says goodbye to the old
// one); a live address refreshes the device, but never brings back a
// service that said goodbye.
void AddressToDevice(uint16_t a_u16Type, const OsUsbFind* w, OsUsbFind* d) {
  if (w->lTtl == 0) {
    if (a_u16Type == cosdnsmessage::kTypeA && memcmp(d->abIpv4, w->abIpv4, sizeof(d->abIpv4)) == 0) {
      memset(d->abIpv4, 0, sizeof(d->abIpv4));
      memset(d->szIpv4, 0, sizeof(d->szIpv4));
    }
    if (a_u16Type == cosdnsmessage::kTypeAaaa && memcmp(d->abIpv6, w->abIpv6, sizeof(d->abIpv6)) == 0) {
      memset(d->abIpv6, 0, sizeof(d->abIpv6));
      memset(d->szIpv6, 0, sizeof(d->szIpv6));
    }
    return;
  }
  // Saved before Update and put back if the device had already said goodbye. With an SRV of ttl 0
  // and an A of ttl 120 in one datagram, the SRV is taken first and sets lTtl to 0; the A must not
  // undo that, or ExpireDevices would keep the device.
  const uint32_t lTtl = d->lTtl;
  const int32_t lPnp = d->lPnp;
  COsDeviceList::Update(d, w);
  if (lTtl == 0) {
    d->lTtl = 0;
    d->lPnp = lPnp;
  }
}

// Queues a copy for DeliverPending, because the caller may free the device right after and the
// list is locked at this point. Kind 1 tells of an arrival or a move, kind 2 of a removal, which
// always carries ttl 0. Without a callback nothing is queued, so the queue cannot grow unread.
void Pending(COsDnsMonitorImpl* a_p, const OsUsbFind* a_posusbfind, int32_t a_lPnp) {
  if (a_p->pfncallback == nullptr) return;
  a_p->vecosusbfindPending.push_back(*a_posusbfind);
  a_p->vecosusbfindPending.back().lPnp = a_lPnp;
  if (a_lPnp == 2) a_p->vecosusbfindPending.back().lTtl = 0;
}

void TraceDevice(const char* a_szWhat, const OsUsbFind* d) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> %s: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d",
          a_szWhat, int(d->lAdapterIndex), d->bInUse ? "yes" : "no", d->szMdnsName, d->szService, d->szHost, d->acTxt,
          unsigned(d->lTtl), static_cast<unsigned long long>(d->u64DnsAnswerTime), d->szLockPortOut, int(d->abIpv4[0]),
          int(d->abIpv6[0]));
}

// A ttl of 0 is a goodbye and expires at once. Otherwise only the silence since the last answer
// counts, not the ttl the record announced. A device without an answer time never expires by age.
bool Expired(const OsUsbFind* d, int64_t a_i64Now) {
  if (d->lTtl == 0) return true;
  return d->u64DnsAnswerTime != 0 && a_i64Now > int64_t(d->u64DnsAnswerTime) + ExpirySeconds();
}

// The parts come from different records: the service from PTR, the port from SRV, the IPv4 address
// from A. They may arrive in several datagrams, and the device waits in the list until the last
// one is there. An IPv6 address alone does not complete it.
bool Complete(const OsUsbFind* d) {
  static const uint8_t s_abZero[4] = {};
  return d->szMdnsName[0] != 0 && d->szService[0] != 0 && d->acTxt[0] != 0 && d->lTtl != 0 &&
         d->u64DnsAnswerTime != 0 && d->szLockPortOut[0] != 0 && memcmp(d->abIpv4, s_abZero, 4) != 0;
}

// bInUse is 0 until LogRecordResources has announced the device, so an arrival is reported once;
// later changes of place go through Moved.
bool Announceable(const OsUsbFind* d) { return d->bInUse == 0 && Complete(d); }

// The list may hold a device twice, for instance when a goodbye for the old address and the new
// address come in one datagram; the first hit is enough. Its pointers are compared and never
// followed, because ExpireDevices may have freed some of those devices in the meantime.
bool Moved(const COsDnsMonitorImpl* a_p, const OsUsbFind* d) {
  if (d->bInUse == 0 || !Complete(d)) return false;
  for (const OsUsbFind* m : a_p->vecposusbfindMoved) {
    if (m == d) return true;
  }
  return false;
}

// The work record of one kept record.
void RecordToDevice(const OsDnsRecord& a_r, const OsNicAddress& a_osnicaddress, OsUsbFind* w) {
  // Cleared first because the caller reuses one work record for all records: a host or port left
  // from the previous one would otherwise be merged into the wrong device.
  memset(w, 0, sizeof(*w));
  cosdnsrecord::NicToDevice(a_osnicaddress, w);
  memset(w->szNicGuid, 0, sizeof(w->szNicGuid));  // joined at announcement
  switch (a_r.u16Type) {
    case cosdnsmessage::kTypeA:
      cosdnsrecord::CopyText(w->szHost, sizeof(w->szHost), a_r.szName);
      memcpy(w->abIpv4, a_r.data.abIpv4, 4);
      // When the address cannot be written as text, the text is left empty and the binary form
      // stays.
      if (OsSocketInetNtop(osp::kFamilyInet, a_r.data.abIpv4, w->szIpv4, sizeof(w->szIpv4)) == nullptr)
        w->szIpv4[0] = 0;
      break;
    case cosdnsmessage::kTypeAaaa:
      cosdnsrecord::CopyText(w->szHost, sizeof(w->szHost), a_r.szName);
      memcpy(w->abIpv6, a_r.data.abIpv6, 16);
      if (OsSocketInetNtop(osp::kFamilyInet6, a_r.data.abIpv6, w->szIpv6, sizeof(w->szIpv6)) == nullptr)
        w->szIpv6[0] = 0;
      break;
    case cosdnsmessage::kTypePtr:
      // A PTR record is owned by the service name and points to the instance, so the owner goes to
      // szService and the target to szMdnsName. For TXT and SRV the owner is the instance itself.
      cosdnsrecord::CopyText(w->szService, sizeof(w->szService), a_r.szName);
      cosdnsrecord::CopyText(w->szMdnsName, sizeof(w->szMdnsName), a_r.data.szPtrTarget);
      break;
    case cosdnsmessage::kTypeTxt:
      cosdnsrecord::CopyText(w->szMdnsName, sizeof(w->szMdnsName), a_r.szName);
      OsDnsTxtToDevice(&a_r.data.txt, w);
      break;
    case cosdnsmessage::kTypeSrv:
      cosdnsrecord::CopyText(w->szMdnsName, sizeof(w->szMdnsName), a_r.szName);
      cosdnsrecord::CopyText(w->szHost, sizeof(w->szHost), a_r.data.srv.szTarget);
      // The port is kept as decimal text, so port 8080 becomes "8080"; Complete and SamePlace work
      // on that text.
      SStrPrintf(w->szLockPortOut, sizeof(w->szLockPortOut), "%d", int(a_r.data.srv.u16Port));
      w->u16Priority = a_r.data.srv.u16Priority;
      w->u16Weight = a_r.data.srv.u16Weight;
      break;
    default: break;
  }
  // The ttl is taken over even when it is 0, which is how a goodbye reaches AddServiceRecord. The
  // answer time is the moment this work record is built, and Expired counts from it.
  w->lTtl = a_r.u32Ttl;
  w->u64DnsAnswerTime = uint64_t(cosdnsrecord::NowSeconds());
}

// Prints the questions by decoding the datagram again, but the records from the kept array, so
// records that were filtered out do not show. It does nothing unless the monitor is verbose.
void Printout(COsDnsMonitorImpl* a_p, const uint8_t* a_pbData, size_t a_sizeData) {
  if (!OsMonitorGetVerbose()) return;
  time_t t = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&t, &tmNow) == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> localtime failed...");
    return;
  }
  cosdnsmessage::Header h;
  if (!cosdnsmessage::ReadHeader(a_pbData, a_sizeData, &h)) return;
  std::string str;
  char sz[1024];
  // The flags are taken apart bit by bit: 0x8400, for example, gives qr=1 and aa=1 with all others
  // 0.
  SStrPrintf(sz, sizeof(sz),
             "%02d:%02d:%02d id=0x%04x rd=%u tc=%u aa=%u op=%u qr=%u rcode=%u ra=%u qd=%u an=%u ns=%u ar=%u\t\n",
             tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec, h.u16Id, (h.u16Flags >> 8) & 1u, (h.u16Flags >> 9) & 1u,
             (h.u16Flags >> 10) & 1u, (h.u16Flags >> 11) & 0xFu, (h.u16Flags >> 15) & 1u, h.u16Flags & 0xFu,
             (h.u16Flags >> 7) & 1u, h.u16Qdcount, h.u16Ancount, h.u16Nscount, h.u16Arcount);
  str += sz;
  size_t sizeCursor = cosdnsmessage::kHeaderSize;
  for (uint32_t i = 0; i < h.u16Qdcount; i++) {
    char szName[cosdnsmessage::kNameSize];
    if (!COsDnsMonitor::DecodeName(szName, sizeof(szName), a_pbData, a_sizeData, &sizeCursor, 0)) break;
    // Type and class take two bytes each. The subtraction is unsigned, so it depends on the cursor
    // not being beyond the end of the datagram.
    if (a_sizeData - sizeCursor < 4) break;
    // The wire has the high byte first: the bytes 0 and 33 give type 33, an SRV question.
    const uint16_t u16Type = uint16_t((a_pbData[sizeCursor] << 8) | a_pbData[sizeCursor + 1]);
    const uint16_t u16Class = uint16_t((a_pbData[sizeCursor + 2] << 8) | a_pbData[sizeCursor + 3]);
    sizeCursor += 4;
    // Once a service is configured, questions for other names are left out. The cursor has already
    // moved past the question, so skipping here keeps the walk in step.
    if (a_p->aszService[0][0] != 0 && !IsServiceName(a_p, szName)) continue;
    SStrPrintf(sz, sizeof(sz), "  Q: name=%s type=%s class=%s\r\n", szName, COsDnsMonitor::TypeName(u16Type),
               COsDnsMonitor::ClassName(u16Class));
    str += sz;
  }
  char szAddress[64];
  for (int32_t i = 0; i < a_p->i32Records; i++) {
    const OsDnsRecord& r = a_p->aosdnsrecord[i];
    switch (r.u16Type) {
      case cosdnsmessage::kTypeA:
        SStrPrintf(sz, sizeof(sz), "  A: name=%s ttl=%u ipv4=%s\r\n", r.szName, unsigned(r.u32Ttl),
                   OsSocketInetNtop(osp::kFamilyInet, r.data.abIpv4, szAddress, sizeof(szAddress)) ? szAddress : "");
        break;
      case cosdnsmessage::kTypeAaaa:
        SStrPrintf(sz, sizeof(sz), "  AAAA: name=%s ttl=%u ipv6=%s\r\n", r.szName, unsigned(r.u32Ttl),
                   OsSocketInetNtop(osp::kFamilyInet6, r.data.abIpv6, szAddress, sizeof(szAddress)) ? szAddress : "");
        break;
      case cosdnsmessage::kTypePtr:
        SStrPrintf(sz, sizeof(sz), "  PTR: name=%s ttl=%u host=%s\r\n", r.szName, unsigned(r.u32Ttl),
                   r.data.szPtrTarget);
        break;
      case cosdnsmessage::kTypeSrv:
        SStrPrintf(sz, sizeof(sz), "  SRV: name=%s ttl=%u target=%s port=%u priority=%u weight=%u\r\n", r.szName,
                   unsigned(r.u32Ttl), r.data.srv.szTarget, unsigned(r.data.srv.u16Port),
                   unsigned(r.data.srv.u16Priority), unsigned(r.data.srv.u16Weight));
        break;
      case cosdnsmessage::kTypeTxt:
        SStrPrintf(sz, sizeof(sz), "  TXT: name=%s ttl=%u ", r.szName, unsigned(r.u32Ttl));
        for (uint32_t s = 0; s < r.data.txt.u32Count && s < OS_DNSRECORD_TXTSTRINGS; s++) {
          if (SStrCatf(sz, sizeof(sz), "%s ", r.data.txt.aszText[s]) < 0) break;
        }
        SStrCat(sz, sizeof(sz), "\r\n");
        break;
      // This continues the loop over the records, not just the switch: sz still holds the previous
      // line, which would otherwise be appended a second time.
      default: continue;
    }
    str += sz;
  }
  std::fputs(str.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The divisor counts only from 2 up to kExpirySeconds, so the result is at least one second. Text
// that is not a number reads as 0 and is ignored. The environment is asked on each call, so a
// changed value takes effect at once.
int64_t ExpirySeconds() {
  // Tests shorten the silence after which a device goes by a divisor.
  std::string strDivisor;
  if (osp::EnvGet("OSTEST_TIME_DIVISOR", &strDivisor)) {
    const long lDivisor = strtol(strDivisor.c_str(), nullptr, 10);
    if (lDivisor > 1 && lDivisor <= kExpirySeconds) return kExpirySeconds / lDivisor;
  }
  return kExpirySeconds;
}

// Removes devices that said goodbye or fell silent, and queues a removal for each; the caller
// still has to call DeliverPending. The answer is true only if a removal was queued, so without a
// callback it is false even when devices went.
bool ExpireDevices(COsDnsMonitorImpl* a_p) {
  COsDeviceList* l = a_p->posdevicelist;
  if (l == nullptr) return false;
  bool bRemoved = false;
  const int64_t i64Now = cosdnsrecord::NowSeconds();
  // The last argument asks for the list lock: true on the first call, false on the restart below,
  // where the lock is still held. The one Unlock after the loop gives it back.
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, true); d != nullptr;) {
    if (!Expired(d, i64Now)) {
      d = l->GetNext(d);
      continue;
    }
    d->lTtl = 0;
    TraceDevice("mdnsremove", d);
    Pending(a_p, d, 2);
    if (a_p->pfncallback != nullptr) bRemoved = true;
    l->LinkFreeItem(d, false);
    // The freed device can no longer lead to its successor, so the walk starts again from the
    // front. It ends because each restart has one device fewer.
    d = l->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, false);
  }
  l->Unlock();
  // Written after the Unlock, since WriteNetList calls Dump, which takes the list lock itself.
  if (bRemoved) WriteNetList(a_p, false, true);
  return bRemoved;
}

// Gives the earliest time at which a device will have been silent for too long, or 0 when there is
// none to wait for.
int64_t NextExpiry(COsDnsMonitorImpl* a_p) {
  COsDeviceList* l = a_p->posdevicelist;
  if (l == nullptr) return 0;
  int64_t i64Next = 0;
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::NextExpiry", __FILE__, __LINE__, true); d != nullptr;
       d = l->GetNext(d)) {
    if (d->u64DnsAnswerTime == 0) continue;
    // One second more because Expired asks for strictly later: with an answer at 1000 and 60
    // seconds of silence allowed, 1060 is still in time and 1061 is the first second that expires.
    const int64_t i64At = int64_t(d->u64DnsAnswerTime) + ExpirySeconds() + 1;
    if (i64Next == 0 || i64At < i64Next) i64Next = i64At;
  }
  l->Unlock();
  return i64Next;
}

void DeliverPending(COsDnsMonitorImpl* a_p) {
  if (a_p->vecosusbfindPending.empty()) return;
  std::vector<OsUsbFind> vec;
  // The queue is emptied before the first call, so a callback that leads to new entries does not
  // disturb this loop; those entries wait for the next delivery. The list lock is not taken here,
  // and callers should not hold it.
  vec.swap(a_p->vecosusbfindPending);
  for (OsUsbFind& osusbfind : vec) {
    if (a_p->pfncallback != nullptr) a_p->pfncallback(&osusbfind, a_p->pvOwner);
  }
}

// Paths that only remove devices pass no resolver and keep the IPv4 entries; the path that has
// just handled records passes the resolver and does not keep them.
void WriteNetList(COsDnsMonitorImpl* a_p, bool a_bResolver, bool a_bKeepIpv4) {
  Dump(a_p);
  COsDeviceList::UpdateFile("net.list", a_p->posdevicelist, nullptr, a_bResolver ? a_p->posdnsresolver : nullptr,
                            nullptr, a_bKeepIpv4, false, __FILE__, __LINE__);
}

// Takes the list lock itself, so it is called after the walks over the list have released it.
void Dump(COsDnsMonitorImpl* a_p) {
  if (g_poslog == nullptr || g_poslog->GetDebug() == 0 || a_p->posdevicelist == nullptr) return;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns dmp *****************");
  for (OsUsbFind* d = a_p->posdevicelist->GetFirst("COsDnsMonitor::Dump", __FILE__, __LINE__, true); d != nullptr;
       d = a_p->posdevicelist->GetNext(d)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns dmp %s index=%u desc=%s %04x/%04x sn=%s %s", OsUsbWireName(d->eosusbwire),
            unsigned(d->lAdapterIndex), d->szAdapterDescription, unsigned(d->lVid), unsigned(d->lPid),
            d->szNetSerialNumber, d->szDeviceFriendlyName);
  }
  a_p->posdevicelist->Unlock();
}

// Merges one work record into the devices it belongs to, or starts a device with it. True means a
// known record type was applied or a device was created; a goodbye nobody matches, an address
// without a device and a record without names all answer false.
bool AddServiceRecord(COsDnsMonitorImpl* a_p, uint16_t a_u16Type, const OsUsbFind* w) {
  if (w == nullptr || a_p->posdevicelist == nullptr) return false;
  COsDeviceList* l = a_p->posdevicelist;
  const bool bKnownType = a_u16Type == cosdnsmessage::kTypeA || a_u16Type == cosdnsmessage::kTypePtr ||
                          a_u16Type == cosdnsmessage::kTypeTxt || a_u16Type == cosdnsmessage::kTypeAaaa ||
                          a_u16Type == cosdnsmessage::kTypeSrv;
  const bool bAddress = a_u16Type == cosdnsmessage::kTypeA || a_u16Type == cosdnsmessage::kTypeAaaa;
  bool bMatched = false;
  OsUsbFind* d = l->GetFirst("COsDnsMonitor::AddServiceRecord", __FILE__, __LINE__, true);
  for (; d != nullptr; d = l->GetNext(d)) {
    if (!SameDevice(d, w)) continue;
    bMatched = true;
    COsDeviceList::SetSurpriseRemoval(d, false);
    // Taken before any change, to be compared with the state afterwards.
    const Place place = PlaceOf(d);
    if (bAddress) {
      AddressToDevice(a_u16Type, w, d);
    } else if (bKnownType) {
      COsDeviceList::Update(d, w);
      // Set outright, so that a goodbye's 0 takes hold and ExpireDevices removes the device. If
      // one datagram has several service records for an instance, the last of them decides.
      d->lTtl = w->lTtl;
      d->lPnp = w->lTtl != 0 ? 1 : 2;
    }
    // Only a device already announced and still alive can move. If its SRV changes from port 8080
    // to 9090, the texts differ and it is noted here for LogRecordResources.
    if (d->bInUse != 0 && d->lTtl != 0 && !SamePlace(place, PlaceOf(d))) a_p->vecposusbfindMoved.push_back(d);
    // An address belongs to every instance of its host; any other record
    // to its own instance only.
    if (!bAddress) break;
  }
  l->Unlock();
  if (bMatched) return bKnownType;
  if (w->lTtl == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> Skip this record...");
    return false;
  }
  // An address names a host, not a scanner: it starts no device.
  if (bAddress || (w->szMdnsName[0] == 0 && w->szHost[0] == 0)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> No mdns name...");
    return false;
  }
  // On success the list comes back locked, hence the Unlock below; on failure there is none to
  // give back. The new device has bInUse 0 from the cleared work record, so it is announced as
  // soon as it is complete.
  OsUsbFind* n = l->LinkCreateAndLock(w);
  if (n == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
    return false;
  }
  COsDeviceList::SetSurpriseRemoval(n, false);
  n->lPnp = 1;
  l->Unlock();
  return true;
}

// Works on the records already kept in a_p->aosdnsrecord; the datagram itself serves only
// Printout. The order is merge, expire, announce, deliver, write the file.
void LogRecordResources(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket, const uint8_t* a_pbData,
                        size_t a_sizeData) {
  COsDeviceList* l = a_p->posdevicelist;
  if (l == nullptr) return;
  OsUsbFind w;
  a_p->vecposusbfindMoved.clear();
  // Service records first, then addresses: responders put an address
  // before the SRV that names its host as often as after it, and an address
  // taken first would start a device of its own.
  for (int iPass = 0; iPass < 2; iPass++) {
    for (int32_t i = 0; i < a_p->i32Records; i++) {
      const OsDnsRecord& r = a_p->aosdnsrecord[i];
      const bool bAddress = r.u16Type == cosdnsmessage::kTypeA || r.u16Type == cosdnsmessage::kTypeAaaa;
      // Pass 0 takes everything but addresses, pass 1 only addresses; dropped records are left out
      // of both.
      if (r.u16Type == kTypeDropped || bAddress != (iPass == 1)) continue;
      RecordToDevice(r, a_posdnspacket->osnicaddress, &w);
      AddServiceRecord(a_p, r.u16Type, &w);
    }
  }
  if (a_p->posdnsrecordmgr != nullptr) {
    a_p->posdnsrecordmgr->UpdateAndLock1(nullptr, true, false);
    a_p->posdnsrecordmgr->Unlock();
  }
  // Before the announcements, so that a device whose goodbye came in this datagram is not
  // announced any more, and so that removals stand ahead of arrivals in the queue.
  const bool bRemoved = ExpireDevices(a_p);
  // Announcement.
  bool bAnnounced = false;
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, true); d != nullptr;
       d = l->GetNext(d)) {
    if (MdnsTrace()) TraceDevice("mdnstest", d);
    if (Moved(a_p, d)) {
      // Known to the owner already: told where it is now.
      TraceDevice("mdnsmoved", d);
      Pending(a_p, d, 1);
      if (a_p->pfncallback != nullptr) bAnnounced = true;
      continue;
    }
    if (!Announceable(d)) continue;
    // The adapter details that RecordToDevice left out, such as the GUID, are joined here. The
    // rest of the work record is zero and counts on Update not to overwrite the device with empty
    // fields.
    memset(&w, 0, sizeof(w));
    w.eosusbwire = EOSUSBWIRE(a_posdnspacket->osnicaddress.u32Wire);
    cosdnsrecord::CopyText(w.szNicGuid, sizeof(w.szNicGuid), a_posdnspacket->osnicaddress.szGuid);
    w.osusbssid = a_posdnspacket->osnicaddress.osusbssid;
    COsDeviceList::Update(d, &w);
    if (a_p->posdevicelistConfig != nullptr) {
      OsUsbFind* c =
          a_p->posdevicelistConfig->Find("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, d, false, false);
      if (c != nullptr) {
        w = *c;
        // These three are emptied so that the configured entry does not replace what the device
        // has in them.
        w.szDeviceFriendlyName[0] = 0;
        w.szMfg[0] = 0;
        w.szMdl[0] = 0;
        COsDeviceList::Update(d, &w);
      }
      // Needed whether or not an entry was found: Find leaves the configured list locked either
      // way.
      a_p->posdevicelistConfig->Unlock();
    }
    // From now on the device no longer counts as new, and only a changed place gets it reported
    // again.
    d->bInUse = 1;
    Pending(a_p, d, d->lPnp);
    if (a_p->pfncallback != nullptr) bAnnounced = true;
  }
  l->Unlock();
  // The pointers are good for this one datagram only; a later one may find the devices freed.
  a_p->vecposusbfindMoved.clear();
  if (bAnnounced || bRemoved) Dump(a_p);
  // The owner first: the list file can follow.
  DeliverPending(a_p);
  WriteNetList(a_p, true, false);
  if (bAnnounced || bRemoved) Printout(a_p, a_pbData, a_sizeData);
}

void AdapterCallback(void* a_pvMonitor, OsSocketInfo* a_possocketinfo) {
  COsDnsMonitorImpl* p = static_cast<COsDnsMonitorImpl*>(a_pvMonitor);
  if (p == nullptr || a_possocketinfo == nullptr || p->posdevicelist == nullptr) return;
  const int32_t lIndex = int32_t(cosdnsrecord::NicIndex(a_possocketinfo->osnicaddress));
  COsDeviceList* l = p->posdevicelist;
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, true); d != nullptr;) {
    // Index 0 stands for no adapter, so devices with it stay whatever adapter was dropped.
    if (d->lAdapterIndex == 0 || d->lAdapterIndex != lIndex) {
      d = l->GetNext(d);
      continue;
    }
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> device removal (network dropped)...<%s> <%s>", d->szDeviceFriendlyName, d->szHost);
    // Told to the owner once the adapter layer has let go of its lists.
    Pending(p, d, 2);
    l->LinkFreeItem(d, false);
    d = l->GetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, false);
  }
  l->Unlock();
  WriteNetList(p, false, true);
}

// The other way to handle a datagram: the records go into the record manager, and the device list
// is then brought in line with the devices the manager knows. Devices it no longer has are removed
// at the end.
bool CaptureResourceRecords(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket, const uint8_t* a_pbData,
                            size_t a_sizeData) {
  if (a_p->posdnsrecordmgr == nullptr || a_p->posdevicelist == nullptr) return false;
  if (!FilterResourceRecords(a_p, a_posdnspacket, a_pbData, a_sizeData)) return false;
  COsDnsRecordMgr* m = a_p->posdnsrecordmgr;
  bool bFirst = true;
  for (int32_t i = 0; i < a_p->i32Records; i++) {
    if (a_p->aosdnsrecord[i].u16Type == kTypeDropped) continue;
    // The first record opens the update and the others join it. UpdateAndUnlock closes it, and is
    // skipped when all records were dropped, because nothing was opened then.
    m->UpdateAndLock1(&a_p->aosdnsrecord[i], bFirst, true);
    bFirst = false;
  }
  if (!bFirst) m->UpdateAndUnlock();
  COsDeviceList* l = a_p->posdevicelist;
  for (OsUsbFind* d = l->GetFirst("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, true); d != nullptr;
       d = l->GetNext(d)) {
    // Clears the mark that the loop below sets again for each device the manager still has.
    // Devices with a static address keep theirs, since they do not depend on being announced.
    if (d->eosusbwire != OS_USBPIPE_STATICIP) d->bFound = 0;
  }
  l->Unlock();
  OsUsbFind osusbfind;
  bool bOk = true;
  for (OsDnsRecord* s =
           m->GetFirstDevice("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, &osusbfind, true);
       s != nullptr; s = m->GetNextDevice(s, &osusbfind)) {
    osusbfind.bFound = 1;
    OsUsbFind* d = l->FindNetwork("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, &osusbfind);
    if (d != nullptr) {
      COsDeviceList::Update(d, &osusbfind);
      // FindNetwork leaves the list locked with or without a match, so both branches unlock;
      // LinkCreate is called only after that.
      l->Unlock();
      continue;
    }
    l->Unlock();
    if (!l->LinkCreate(&osusbfind)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
      bOk = false;
      break;
    }
  }
  m->Unlock();
  // The removal must not run after a failure: devices the loop did not reach still have bFound 0
  // and would be reported as gone although they are there.
  if (!bOk) return false;
  l->DeviceFoundRemoveIfNotFound(
      [](const OsUsbFind* a_posusbfind, void* a_pv) {
        COsDnsMonitorImpl* p = static_cast<COsDnsMonitorImpl*>(a_pv);
        if (p->pfncallback != nullptr) {
          // The listed device is const here, so the removal marks go on a copy. It lives only for
          // the call, and the owner is told directly instead of through the pending queue.
          OsUsbFind osusbfindCopy = *a_posusbfind;
          osusbfindCopy.lPnp = 2;
          osusbfindCopy.lTtl = 0;
          p->pfncallback(&osusbfindCopy, p->pvOwner);
        }
      },
      a_p);
  return true;
}

}  // namespace cosdnsmonitor

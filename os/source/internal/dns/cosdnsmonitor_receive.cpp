// The querier's receive loop: static-IP scanners first, then datagrams and
// adapter changes until the stop; and the filter that keeps the records of
// a datagram that can describe a scanner.

#include <algorithm>
#include <cstring>

#include "internal/dns/cosdnsmessage.h"
#include "internal/dns/cosdnsmonitor_impl.h"
#include "internal/dns/cosdnsrecord_nic.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_socket.h"

namespace cosdnsmonitor {

namespace {

// Handed to the packet list in Probe together with the size of one OsDnsPacket.
constexpr uint32_t kPacketChunk = 64;
// Adapter rescans at most this often.
constexpr int64_t kRescanSeconds = 5;

// The null test comes first, so that tracing may be asked about before there is a log.
bool MdnsTrace() { return g_poslog != nullptr && g_poslog->GetDebugMdns(); }

// Returns the caller's buffer, so that the call can stand inside a trace's argument list. An
// address that cannot be converted gives an empty string; the buffer must hold at least one byte
// for that.
const char* AddressText(int a_iFamily, const void* a_pv, char* a_sz, size_t a_size) {
  if (OsSocketInetNtop(a_iFamily, a_pv, a_sz, a_size) == nullptr) a_sz[0] = 0;
  return a_sz;
}

}  // namespace

// Copies each static-IP entry of the configuration into the device list, where the address filter
// below looks devices up. The configuration list stays locked from GetFirst to Unlock, so a return
// added inside the loop would have to unlock it first.
void SeedStaticIp(COsDnsMonitorImpl* a_p) {
  if (a_p->posdevicelistConfig == nullptr || a_p->posdevicelist == nullptr) return;
  bool bAdded = false;
  for (OsUsbFind* c = a_p->posdevicelistConfig->GetFirst("COsDnsMonitor::Probe()", __FILE__, __LINE__, true);
       c != nullptr; c = a_p->posdevicelistConfig->GetNext(c)) {
    if (c->eosusbwire != OS_USBPIPE_STATICIP) continue;
    // A copy, because the filter's values and the fixed fields below must not change the
    // configuration's own entry.
    OsUsbFind osusbfind = *c;
    if (a_p->posdevicelistFilter != nullptr) {
      OsUsbFind osusbfindKey;
      // Cleared first, so that wire, vendor and product are the only fields of the key with a
      // value.
      memset(&osusbfindKey, 0, sizeof(osusbfindKey));
      osusbfindKey.eosusbwire = OS_USBPIPE_STATICIP;
      osusbfindKey.lVid = osusbfind.lVid;
      osusbfindKey.lPid = osusbfind.lPid;
      OsUsbFind* f =
          a_p->posdevicelistFilter->Find("COsDnsMonitor::Probe", __FILE__, __LINE__, &osusbfindKey, false, false);
      // The entry found belongs to the filter list, so it is merged before that list is unlocked.
      // The unlock follows a search without a hit as well.
      if (f != nullptr) COsDeviceList::Update(&osusbfind, f);
      a_p->posdevicelistFilter->Unlock();
    }
    // Set after the merge, so that a filter entry cannot overrule them.
    osusbfind.bInUse = 1;
    osusbfind.bFound = 1;
    // The largest signed 32-bit value. FilterResourceRecords passes over devices whose lTtl is
    // zero, so this one stays a candidate there.
    osusbfind.lTtl = 0x7FFFFFFF;
    osusbfind.u64DnsAnswerTime = 0;  // never ages out
    if (a_p->posdevicelist->LinkCreate(&osusbfind)) {
      bAdded = true;
    } else {
      OSLOG(OS_LOG_ERROR, "COsDeviceList::LinkCreate failed...");
    }
  }
  a_p->posdevicelistConfig->Unlock();
  // Once for all entries, after the configuration list is unlocked, and not at all when no entry
  // was linked.
  if (bAdded) WriteNetList(a_p, false, false);
}

namespace {

// After an adapter change: rescan, then ask on the new adapters.
void Rescan(COsDnsMonitorImpl* a_p) {
  bool bChanged = false;
  a_p->posdnsnics->UpdateList(&bChanged, AdapterCallback, a_p);
  // Comes before the test for a change, so that pending news goes out even when the adapters turn
  // out to be the same.
  DeliverPending(a_p);
  if (!bChanged) return;
  // One unicast query without repeat or delay goes first; the configured query follows, and only
  // its result is checked for a lost socket.
  SendQuery(a_p, OS_DNSQUERY_UNICAST, 1, 0);
  LogLostSocket(SendQuery(a_p, uint32_t(CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC)),
                          CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT),
                          CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY)));
}

void LogExit() { OSTRACE(OS_LOG_TRACE, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected..."); }

// What OnRecord needs beyond the record itself, handed through Walk as a plain pointer. bService
// goes the other way: OnRecord sets it at the first service record kept, and FilterResourceRecords
// reads it after the walk.
struct Filter {
  COsDnsMonitorImpl* p;
  const OsDnsPacket* posdnspacket;
  const uint8_t* pbData;
  size_t sizeData;
  bool bService;
};

// The context OnTxtString gets back as a plain pointer from RdataTxt.
struct TxtFill {
  OsDnsRecordTxt* posdnsrecordtxt;
};

// Takes one string of a TXT record at a time; false ends the taking when all slots are used.
bool OnTxtString(void* a_pv, const uint8_t* a_pbText, size_t a_sizeText) {
  OsDnsRecordTxt* t = static_cast<TxtFill*>(a_pv)->posdnsrecordtxt;
  if (t->u32Count >= OS_DNSRECORD_TXTSTRINGS) return false;  // the rest is not held
  // u32Count is both the next free slot and the number held. With up to 255 bytes of text and the
  // zero below, a slot has to have 256 bytes.
  char* sz = t->aszText[t->u32Count++];
  memcpy(sz, a_pbText, a_sizeText);  // at most 255 bytes
  sz[a_sizeText] = 0;
  return true;
}

void TraceRecord(const Filter& a_f, const OsDnsRecord& a_r) {
  // Leaves before the adapter index and the address text are worked out, which would otherwise be
  // done for each record kept.
  if (!MdnsTrace()) return;
  const uint32_t u32Index = cosdnsrecord::NicIndex(a_f.posdnspacket->osnicaddress);
  const char* szDesc = a_f.posdnspacket->osnicaddress.szDescription;
  char szAddress[64];
  switch (a_r.u16Type) {
    case cosdnsmessage::kTypeA:
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns A.............%-40s %-45s %4d %3d:<%s>", a_r.szName,
              AddressText(osp::kFamilyInet, a_r.data.abIpv4, szAddress, sizeof(szAddress)), int(a_r.u32Ttl),
              int(u32Index), szDesc);
      break;
    case cosdnsmessage::kTypeAaaa:
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns AAAA..........%-40s %-45s %4d %3d:<%s>", a_r.szName,
              AddressText(osp::kFamilyInet6, a_r.data.abIpv6, szAddress, sizeof(szAddress)), int(a_r.u32Ttl),
              int(u32Index), szDesc);
      break;
    case cosdnsmessage::kTypePtr:
      // The target is printed before the record's own name: for a PTR the target is the service
      // instance, which is the record's own name for TXT and SRV, so the instance stands in the
      // first column of all three.
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns PTR...........%-40s %-45s %4d %3d:<%s>", a_r.data.szPtrTarget, a_r.szName,
              int(a_r.u32Ttl), int(u32Index), szDesc);
      break;
    case cosdnsmessage::kTypeTxt:
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns TXT...........%-40s %4d %3d %3d:<%s>", a_r.szName, int(a_r.u32Ttl),
              int(a_r.data.txt.u32Count), int(u32Index), szDesc);
      break;
    case cosdnsmessage::kTypeSrv:
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> mdns SRV...........%-40s %-45s %4d %5d %d %d %3d:<%s>", a_r.szName,
              a_r.data.srv.szTarget, int(a_r.u32Ttl), int(a_r.data.srv.u16Port), int(a_r.data.srv.u16Priority),
              int(a_r.data.srv.u16Weight), int(u32Index), szDesc);
      break;
    default: break;
  }
}

// Called by Walk for each resource record. True goes on to the next one, also when this one is
// passed over; false asks to stop because all kRecords slots are filled.
bool OnRecord(void* a_pv, const cosdnsmessage::ResourceRecord& a_rr) {
  Filter& f = *static_cast<Filter*>(a_pv);
  COsDnsMonitorImpl* p = f.p;
  if (p->i32Records >= kRecords) return false;
  const uint16_t u16Type = a_rr.u16Type;
  const bool bService =
      u16Type == cosdnsmessage::kTypePtr || u16Type == cosdnsmessage::kTypeTxt || u16Type == cosdnsmessage::kTypeSrv;
  if (!bService && u16Type != cosdnsmessage::kTypeA && u16Type != cosdnsmessage::kTypeAaaa) return true;
  // Service records are judged by name at once. Address records carry a host name, which can be
  // judged only when all SRV targets are known, so they are taken for now and sorted out in
  // FilterResourceRecords.
  if (bService && !IsServiceName(p, a_rr.szName)) return true;
  // Only the slot taken is cleared: a record is some 67 KiB.
  OsDnsRecord& r = p->aosdnsrecord[p->i32Records];
  // OnTxtString counts up from u32Count, so the slot must start out as zero and not with what an
  // earlier datagram left there.
  memset(&r, 0, sizeof(r));
  r.u16Type = u16Type;
  r.u32Ttl = a_rr.u32Ttl;
  SStrCpy(r.szName, sizeof(r.szName), a_rr.szName);
  uint16_t u16Port = 0, u16Priority = 0, u16Weight = 0;
  TxtFill txtfill = {&r.data.txt};
  switch (u16Type) {
    case cosdnsmessage::kTypeA: cosdnsmessage::RdataA(f.pbData, f.sizeData, a_rr, r.data.abIpv4); break;
    case cosdnsmessage::kTypeAaaa: cosdnsmessage::RdataAaaa(f.pbData, f.sizeData, a_rr, r.data.abIpv6); break;
    case cosdnsmessage::kTypePtr:
      cosdnsmessage::RdataPtr(f.pbData, f.sizeData, a_rr, r.data.szPtrTarget, sizeof(r.data.szPtrTarget));
      break;
    case cosdnsmessage::kTypeSrv:
      cosdnsmessage::RdataSrv(f.pbData, f.sizeData, a_rr, r.data.srv.szTarget, sizeof(r.data.srv.szTarget), &u16Port,
                              &u16Priority, &u16Weight);
      r.data.srv.u16Port = u16Port;
      r.data.srv.u16Priority = u16Priority;
      r.data.srv.u16Weight = u16Weight;
      break;
    case cosdnsmessage::kTypeTxt: cosdnsmessage::RdataTxt(f.pbData, f.sizeData, a_rr, OnTxtString, &txtfill); break;
    default: break;
  }
  // The adapter is kept with each record, so that later steps can tell where it was heard without
  // the packet.
  r.osnicaddress = f.posdnspacket->osnicaddress;
  TraceRecord(f, r);
  // Counted only now: a record passed over above leaves its slot free for the next one.
  p->i32Records++;
  if (bService) f.bService = true;
  return true;
}

}  // namespace

// Fills aosdnsrecord from one datagram; true when it holds at least one service record. A second
// pass then judges the addresses: with an SRV pointing at "a.local" and A records for "a.local"
// and "b.local", the first A stays, and the second is marked kTypeDropped unless a listed device
// on this adapter has that host name.
bool FilterResourceRecords(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket, const uint8_t* a_pbData,
                           size_t a_sizeData) {
  // Reset first, so that a datagram refused before the walk leaves no records of the previous one
  // behind.
  a_p->i32Records = 0;
  cosdnsmessage::Header header;
  if (!cosdnsmessage::ReadHeader(a_pbData, a_sizeData, &header)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> malformed datagram dropped...<shorter than a header> %u", unsigned(a_sizeData));
    return false;
  }
  // Every query, our own looped back among them.
  if (header.u16Ancount == 0 && header.u16Nscount == 0 && header.u16Arcount == 0) return false;
  Filter filter = {a_p, a_posdnspacket, a_pbData, a_sizeData, false};
  const char* szReason = nullptr;
  if (!cosdnsmessage::Walk(a_pbData, a_sizeData, nullptr, nullptr, OnRecord, &filter, &szReason)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> malformed datagram dropped...<%s> %u", szReason ? szReason : "",
            unsigned(a_sizeData));
    // The walk may have filled slots before it met the fault; none of them may be used.
    a_p->i32Records = 0;
    return false;
  }
  // Addresses alone do not make a scanner. The count is not reset here, so callers must go by the
  // return value.
  if (!filter.bService) return false;
  char aszTarget[kTargets][kTargetSize];
  int32_t i32Targets = 0;
  for (int32_t i = 0; i < a_p->i32Records && i32Targets < kTargets; i++) {
    const OsDnsRecord& r = a_p->aosdnsrecord[i];
    // A target that does not fit is passed over, not cut, since a cut name could match another
    // host. Equal to kTargetSize is already too long, because the zero needs a byte.
    if (r.u16Type != cosdnsmessage::kTypeSrv || strlen(r.data.srv.szTarget) >= kTargetSize) continue;
    SStrCpy(aszTarget[i32Targets++], kTargetSize, r.data.srv.szTarget);
  }
  const uint32_t u32Index = cosdnsrecord::NicIndex(a_posdnspacket->osnicaddress);
  for (int32_t i = 0; i < a_p->i32Records; i++) {
    OsDnsRecord& r = a_p->aosdnsrecord[i];
    if (r.u16Type != cosdnsmessage::kTypeA && r.u16Type != cosdnsmessage::kTypeAaaa) continue;
    bool bKeep = false;
    // In multicast DNS a TTL of zero says goodbye, so such an address is not matched with known
    // devices. An SRV target in the same datagram can still keep it below.
    if (r.u32Ttl != 0 && a_p->posdevicelist != nullptr) {
      for (OsUsbFind* d =
               a_p->posdevicelist->GetFirst("COsDnsMonitor::FilterResourceRecords", __FILE__, __LINE__, true);
           d != nullptr && !bKeep; d = a_p->posdevicelist->GetNext(d)) {
        // The adapter must match too: a host name known on one network says nothing about the same
        // name on another.
        bKeep = uint32_t(d->lAdapterIndex) == u32Index && d->lTtl != 0 && d->szHost[0] != 0 &&
                OsDnsNameEqual(d->szHost, r.szName);
      }
      // A match ends the loop through its condition and not by a return, so this unlock is reached
      // either way.
      a_p->posdevicelist->Unlock();
    }
    for (int32_t t = 0; t < i32Targets && !bKeep; t++) bKeep = OsDnsNameEqual(aszTarget[t], r.szName);
    // Marked in place, not taken out: the other records keep their positions, and i32Records still
    // counts this one.
    if (!bKeep) r.u16Type = kTypeDropped;
  }
  return true;
}

namespace {

// Whether a datagram is a DNS response (the QR bit of its header).
bool IsResponse(const OsDnsPacket* a_posdnspacket) {
  // A large datagram lies in its own block, a small one inside the packet. The full 12-byte header
  // must be there before byte 2 is read; a response whose flags are 0x8400 has 0x84 there, and its
  // top bit is set.
  const uint8_t* pbData = a_posdnspacket->pbData != nullptr ? a_posdnspacket->pbData : a_posdnspacket->abInline;
  return a_posdnspacket->u32Length >= 12 && (pbData[2] & 0x80) != 0;
}

}  // namespace

// Filters one datagram and passes it on with its records in aosdnsrecord. An inline datagram's
// length is held to kOsDnsPacketInline, whatever u32Length says.
void HandleDatagram(COsDnsMonitorImpl* a_p, const OsDnsPacket* a_posdnspacket) {
  const uint8_t* pbData = a_posdnspacket->pbData != nullptr ? a_posdnspacket->pbData : a_posdnspacket->abInline;
  const size_t sizeData = a_posdnspacket->pbData != nullptr
                              ? a_posdnspacket->u32Length
                              : std::min<size_t>(a_posdnspacket->u32Length, kOsDnsPacketInline);
  if (!FilterResourceRecords(a_p, a_posdnspacket, pbData, sizeData)) return;
  // A stop may have been asked for while the records were sorted; they are then left unhandled.
  if (a_p->posdnsnics != nullptr && a_p->posdnsnics->GetCancel(nullptr) == OSDNS_CANCEL_EXIT) return;
  LogRecordResources(a_p, a_posdnspacket, pbData, sizeData);
}

// Runs on the monitor thread until a stop or until there is no adapter layer. Each round waits out
// the throttle, works out how long to read, and then either serves an adapter change or handles
// the datagrams read. Pending news is delivered after the packet list is unlocked.
void Probe(COsDnsMonitorImpl* a_p, COsThread* a_posthread) {
  a_p->bMonitorStarted.store(true);
  SeedStaticIp(a_p);
  COsLnk* poslnkPackets = OsMemNew(COsLnk, uint32_t(sizeof(OsDnsPacket)), kPacketChunk, nullptr);
  if (poslnkPackets == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return;
  }
  int64_t i64LastUpdate = 0;
  // Negative means no limit of its own; only a wait after an SSID scan sets it.
  int64_t i64Timeout = -1;
  int64_t i64RescanAt = 0;  // a rescan held back by the pause, 0 none
  // The throttle divides by this, so a frequency of zero becomes 1.
  const uint64_t u64Frequency = OsTimeGetFrequency() != 0 ? OsTimeGetFrequency() : 1;
  uint64_t u64LastRead = 0;
  for (;;) {
    COsDnsNics* posdnsnics = a_p->posdnsnics;
    if (posdnsnics == nullptr) break;
    if (g_poslog == nullptr || g_poslog->GetDebug() == 0) {
      // At most one read per throttle period: a burst waits, but the first
      // datagram after a quiet spell is not held back.
      const int64_t i64SinceMs = int64_t((OsTimeGetCounter() - u64LastRead) * 1000 / u64Frequency);
      const int64_t i64WaitMs = int64_t(CfgNumber(OS_CFGTAG_FORCEVMTHROTTLE)) - i64SinceMs;
      if (i64WaitMs > 0) a_posthread->WaitEvent(int32_t(i64WaitMs), __FILE__, __LINE__);
    }
    const uint64_t u64PreviousRead = u64LastRead;
    u64LastRead = OsTimeGetCounter();
    // The read ends for a held-back rescan, and for the next expiry: a
    // scanner that falls silent goes even when nothing else is heard.
    int64_t i64Wait = i64Timeout;
    for (const int64_t i64At : {i64RescanAt, NextExpiry(a_p)}) {
      if (i64At == 0) continue;
      // The nearest time wins: with no limit, a rescan due in 3 seconds and an expiry in 7 give a
      // wait of 3000 ms. A time already past gives 0.
      const int64_t i64Left = std::max<int64_t>(0, i64At - cosdnsrecord::NowSeconds()) * 1000;
      if (i64Wait < 0 || i64Left < i64Wait) i64Wait = i64Left;
    }
    const bool bRead = posdnsnics->Read(poslnkPackets, i64Wait);
    // The longer wait after an SSID scan holds for one read only.
    i64Timeout = -1;
    const uint32_t u32Cancel = posdnsnics->GetCancel(nullptr);
    // A read that fails has three ways on: an adapter update and an SSID scan go round again, and
    // anything else ends the loop.
    if (!bRead) {
      if (u32Cancel == OSDNS_CANCEL_UPDATE) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> Probe: OSDNS_CANCEL_UPDATE detected...");
        // Cleared before the work and not after it, so that a change reported meanwhile is not
        // cleared along with this one.
        posdnsnics->ResetChange(nullptr);
        if (ExpireDevices(a_p)) Dump(a_p);
        DeliverPending(a_p);
        const int64_t i64Now = cosdnsrecord::NowSeconds();
        // With the last rescan at 100, a change at 103 is held back until 106, the first second at
        // which this test would pass.
        if (i64Now > i64LastUpdate + kRescanSeconds) {
          Rescan(a_p);
          // The clock is read again because the rescan takes time; the pause counts from its end.
          i64LastUpdate = cosdnsrecord::NowSeconds();
          i64RescanAt = 0;
        } else {
          // A change this soon after a rescan is not lost: the adapters are
          // listed again once the pause is over.
          i64RescanAt = i64LastUpdate + kRescanSeconds + 1;
        }
        continue;
      }
      if (u32Cancel == OSDNS_CANCEL_SCANSSID) {
        OSTRACE(OS_LOG_TRACE, "usbpnp>>> Probe: OSDNS_CANCEL_SCANSSID detected...");
        posdnsnics->ResetChange(nullptr);
        i64Timeout = int64_t(CfgNumber(OS_CFGTAG_FORCENETSCANSSIDTRIGGER)) * 1000;
        // This rescan leaves i64LastUpdate alone, so it neither starts a pause nor takes the place
        // of one held back.
        Rescan(a_p);
        posdnsnics->NicsScanSsid(nullptr, nullptr, a_posthread);
        continue;
      }
      LogExit();
      break;
    }
    // The read brought datagrams but a stop came as well: they are dropped unhandled.
    if (u32Cancel == OSDNS_CANCEL_EXIT) {
      LogExit();
      poslnkPackets->Remove(nullptr, true, true);
      break;
    }
    bool bExit = false;
    bool bAnswers = false;
    // The datagrams are taken out first, so that the owner, called with no
    // list locked, never waits on the packet list either.
    for (OsDnsPacket* e = static_cast<OsDnsPacket*>(
             poslnkPackets->GetFirst("COsDnsMonitor::Probe", __FILE__, __LINE__, true, false));
         e != nullptr; e = static_cast<OsDnsPacket*>(poslnkPackets->GetNext(e))) {
      // Asked before each datagram, so that a long list does not delay the stop. The rest of the
      // list is still walked, to free the blocks it holds.
      if (!bExit && posdnsnics->GetCancel(nullptr) == OSDNS_CANCEL_EXIT) {
        LogExit();
        bExit = true;
      }
      if (!bExit) HandleDatagram(a_p, e);
      // Looks into the datagram, so it must come before the block is freed.
      bAnswers = bAnswers || IsResponse(e);
      if (e->pbData != nullptr) OsMemFree(e->pbData, __FILE__, __LINE__, OS_LOG_MEM, true);
      e->pbData = nullptr;
    }
    // Emptied while the lock taken by GetFirst is still held.
    poslnkPackets->Remove(nullptr, true, false);
    poslnkPackets->Unlock();
    // The throttle bounds bursts of answers; a read that held only questions
    // (our own, looped back, or another querier's) does not hold back the
    // answers that follow them.
    if (!bAnswers) u64LastRead = u64PreviousRead;
    DeliverPending(a_p);
    // Comes after the delivery, so that what was handled before the stop still reaches the owner.
    if (bExit) break;
    // Looked at after each successful read, so that steady traffic cannot put off a held-back
    // rescan.
    if (i64RescanAt != 0 && cosdnsrecord::NowSeconds() >= i64RescanAt) {
      Rescan(a_p);
      i64LastUpdate = cosdnsrecord::NowSeconds();
      i64RescanAt = 0;
    }
  }
  OsMemDelete(poslnkPackets);
}

}  // namespace cosdnsmonitor

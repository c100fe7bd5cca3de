// The DNS record store: records kept across datagrams by adapter, type and
// owner name, aged by their time to live, and joined into devices.
#include "os_cosdnsrecord.h"

#include <cstdio>
#include <cstring>

#include "internal/core/cosstring_case.h"
#include "internal/dns/cosdnsmessage.h"
#include "internal/dns/cosdnsrecord_nic.h"
#include "os_cosglobals.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace {

// A record is some 67 KiB: chunks stay small.
constexpr uint32_t kChunk = 16;

constexpr uint16_t kA = cosdnsmessage::kTypeA, kPtr = cosdnsmessage::kTypePtr, kTxt = cosdnsmessage::kTypeTxt,
                   kAaaa = cosdnsmessage::kTypeAaaa, kSrv = cosdnsmessage::kTypeSrv;

// Types outside these five are never stored. An update with one still resets the states and ages
// the store.
bool Kept(uint16_t a_u16Type) {
  return a_u16Type == kA || a_u16Type == kPtr || a_u16Type == kTxt || a_u16Type == kAaaa || a_u16Type == kSrv;
}

// Part of every match in this store, so a host heard on two adapters has separate records for each
// and is never joined across them.
bool SameAdapter(const OsDnsRecord* a_p, const OsDnsRecord* a_q) {
  return cosdnsrecord::NicIndex(a_p->osnicaddress) == cosdnsrecord::NicIndex(a_q->osnicaddress);
}

// The pointers of one service type are a set, one per instance: a pointer
// is the same record only with the same target.
bool SameRecord(const OsDnsRecord* a_p, const OsDnsRecord* a_q) {
  // For types other than PTR, adapter, type and owner name are the whole key: a second A record
  // for the same host on the same adapter replaces the first.
  if (a_p->u16Type != a_q->u16Type || !SameAdapter(a_p, a_q) || !OsDnsNameEqual(a_p->szName, a_q->szName)) return false;
  return a_p->u16Type != kPtr || OsDnsNameEqual(a_p->data.szPtrTarget, a_q->data.szPtrTarget);
}

}  // namespace

// Ignores case. A null name equals nothing, not even another null.
bool OsDnsNameEqual(const char* a_szA, const char* a_szB) {
  return a_szA != nullptr && a_szB != nullptr && cosstring::CompareNoCase(a_szA, a_szB) == 0;
}

// Appends the TXT strings to the device's acTxt and copies the values of known keys into its
// fields. acTxt must be zeroed or hold the result of an earlier call. On overflow it returns
// false, and the strings handled before that stay applied.
bool OsDnsTxtToDevice(const OsDnsRecordTxt* a_posdnsrecordtxt, OsUsbFind* a_posusbfind) {
  struct Key {
    const char* szKey;
    char* szField;
    size_t sizeField;
  };
  OsUsbFind* d = a_posusbfind;
  // "sn=" is listed twice because one serial number fills two fields, so the loop over this table
  // must not stop at its first hit.
  const Key akey[] = {
      {"displayname=", d->szDeviceFriendlyName, sizeof(d->szDeviceFriendlyName)},
      {"lockportin=", d->szLockPortIn, sizeof(d->szLockPortIn)},
      {"eventportin=", d->szEventPortIn, sizeof(d->szEventPortIn)},
      {"mdl=", d->szMdl, sizeof(d->szMdl)},
      {"mfg=", d->szMfg, sizeof(d->szMfg)},
      {"sn=", d->szSerialNumber, sizeof(d->szSerialNumber)},
      {"sn=", d->szNetSerialNumber, sizeof(d->szNetSerialNumber)},
  };
  // With "a=1" and "b=2" stored, the fill starts at 3, moves to 7 because byte 4 is in use, and
  // ends at 8 after the final step past the terminator. An empty buffer stays at 0.
  size_t sizeFill = strnlen(d->acTxt, sizeof(d->acTxt));
  // acTxt holds strings one after the other: find the end of the last one.
  while (sizeFill > 0 && sizeFill + 1 < sizeof(d->acTxt) && d->acTxt[sizeFill + 1] != 0) {
    sizeFill += 1 + strnlen(d->acTxt + sizeFill + 1, sizeof(d->acTxt) - sizeFill - 1);
  }
  if (sizeFill > 0) sizeFill++;
  const uint32_t u32Count =
      a_posdnsrecordtxt->u32Count < OS_DNSRECORD_TXTSTRINGS ? a_posdnsrecordtxt->u32Count : OS_DNSRECORD_TXTSTRINGS;
  for (uint32_t i = 0; i < u32Count; i++) {
    const char* sz = a_posdnsrecordtxt->aszText[i];
    const size_t sizeText = strnlen(sz, OS_DNSRECORD_NAMESIZE - 1);
    // An empty string would put two zero bytes in a row, which the search above takes for the end
    // of the list.
    if (sizeText == 0) continue;
    // The >= keeps one byte free behind the last terminator, so the list still ends in a double
    // zero: 3 characters at offset 8 need a buffer of at least 13 bytes.
    if (sizeFill + sizeText + 1 >= sizeof(d->acTxt)) {
      OSLOG(OS_LOG_ERROR, "Data overflow!!!");
      return false;
    }
    memcpy(d->acTxt + sizeFill, sz, sizeText);
    d->acTxt[sizeFill + sizeText] = 0;
    sizeFill += sizeText + 1;
    for (const Key& key : akey) {
      const size_t sizeKey = strlen(key.szKey);
      if (cosstring::CompareNoCaseN(sz, key.szKey, sizeKey) == 0)
        cosdnsrecord::CopyText(key.szField, key.sizeField, sz + sizeKey);
    }
    if (cosstring::CompareNoCaseN(sz, "pid=", 4) == 0) d->lPid = SStrHexToU32(sz + 4);
    if (cosstring::CompareNoCaseN(sz, "vid=", 4) == 0) d->lVid = SStrHexToU32(sz + 4);
  }
  return true;
}

COsDnsRecordMgr::COsDnsRecordMgr() : m_poslnk(nullptr), m_u32Count(0) {}

COsDnsRecordMgr::~COsDnsRecordMgr() {
  if (m_poslnk != nullptr) OsMemDelete(m_poslnk);
}

// Stores one record, or with null only resets and ages. The lock stays held on return until
// UpdateAndUnlock or Unlock; without a_bLock the caller must hold it already. If the list can't be
// created nothing is locked, and both unlock calls then do nothing.
void COsDnsRecordMgr::UpdateAndLock1(const OsDnsRecord* a_posdnsrecord, bool a_bLock, bool a_bSkipAgeing) {
  if (m_poslnk == nullptr) {
    m_poslnk = OsMemNew(COsLnk, uint32_t(sizeof(OsDnsRecord)), kChunk, nullptr);
    if (m_poslnk == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
      return;
    }
  }
  OsDnsRecord* posdnsrecordMatch = nullptr;
  for (OsDnsRecord* p = static_cast<OsDnsRecord*>(
           m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndLock1", __FILE__, __LINE__, a_bLock, !a_bLock));
       p != nullptr; p = static_cast<OsDnsRecord*>(m_poslnk->GetNext(p))) {
    // The loop runs on after a match because every record needs this reset: the states describe
    // the latest call only.
    p->eosdnsrecordstate = OS_DNSRECORD_UNCHANGED;
    if (posdnsrecordMatch == nullptr && a_posdnsrecord != nullptr && SameRecord(p, a_posdnsrecord)) {
      posdnsrecordMatch = p;
    }
  }
  if (a_posdnsrecord != nullptr && Kept(a_posdnsrecord->u16Type)) {
    if (posdnsrecordMatch != nullptr) {
      *posdnsrecordMatch = *a_posdnsrecord;
      // State and stamp are set after the copy, which has just overwritten both with the caller's
      // values.
      posdnsrecordMatch->eosdnsrecordstate = OS_DNSRECORD_REFRESHED;
      posdnsrecordMatch->i64Stamp = cosdnsrecord::NowSeconds();
    } else if (m_u32Count >= kMaxRecords) {
      // The limit refuses new records only. Known ones are still refreshed when the store is full.
      OSLOG(OS_LOG_ERROR, "usbpnp>>> record store full, record dropped...<%s>", a_posdnsrecord->szName);
    } else {
      OsDnsRecord* p = static_cast<OsDnsRecord*>(m_poslnk->AddAndLock(a_posdnsrecord, nullptr, false, false));
      if (p != nullptr) {
        p->eosdnsrecordstate = OS_DNSRECORD_ADDED;
        p->i64Stamp = cosdnsrecord::NowSeconds();
        m_u32Count++;
      }
    }
  }
  // Ageing comes after storing, so a record received with a time to live of 0 is already marked
  // expired when this call returns.
  if (!a_bSkipAgeing) Age();
}

// Only marks records and removes none, so the caller can still see what expired and the nested
// walks can't invalidate the outer position. The lock must be held.
void COsDnsRecordMgr::Age() {
  const int64_t i64Now = cosdnsrecord::NowSeconds();
  for (OsDnsRecord* p = static_cast<OsDnsRecord*>(
           m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndLock1", __FILE__, __LINE__, false, true));
       p != nullptr; p = static_cast<OsDnsRecord*>(m_poslnk->GetNext(p))) {
    // A pointer marked through another pointer is skipped here and starts no cascade of its own.
    if (!Kept(p->u16Type) || p->eosdnsrecordstate == OS_DNSRECORD_EXPIRED) continue;
    // The last second still counts: stamp 1000 with a time to live of 120 lives through 1120 and
    // expires at 1121. The 64-bit sum can't wrap.
    if (p->u32Ttl != 0 && i64Now <= p->i64Stamp + int64_t(p->u32Ttl)) continue;
    p->eosdnsrecordstate = OS_DNSRECORD_EXPIRED;
    if (p->u16Type != kPtr) continue;
    // The pointer went: so does its instance, and the host its SRV named.
    char szHost[OS_DNSRECORD_NAMESIZE] = "";
    for (OsDnsRecord* q = static_cast<OsDnsRecord*>(
             m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndLock1", __FILE__, __LINE__, false, true));
         q != nullptr; q = static_cast<OsDnsRecord*>(m_poslnk->GetNext(q))) {
      if (q->eosdnsrecordstate == OS_DNSRECORD_EXPIRED || !SameAdapter(p, q)) continue;
      if ((q->u16Type == kPtr || q->u16Type == kTxt || q->u16Type == kSrv) &&
          OsDnsNameEqual(q->szName, p->data.szPtrTarget)) {
        q->eosdnsrecordstate = OS_DNSRECORD_EXPIRED;
        // The host name is saved for a second walk, since its address records may stand before the
        // SRV in the list.
        if (q->u16Type == kSrv) SStrCpy(szHost, sizeof(szHost), q->data.srv.szTarget);
      }
    }
    if (szHost[0] == 0) continue;
    for (OsDnsRecord* q = static_cast<OsDnsRecord*>(
             m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndLock1", __FILE__, __LINE__, false, true));
         q != nullptr; q = static_cast<OsDnsRecord*>(m_poslnk->GetNext(q))) {
      if (q->eosdnsrecordstate != OS_DNSRECORD_EXPIRED && SameAdapter(p, q) &&
          (q->u16Type == kA || q->u16Type == kAaaa) && OsDnsNameEqual(q->szName, szHost)) {
        q->eosdnsrecordstate = OS_DNSRECORD_EXPIRED;
      }
    }
  }
}

// Second half of an update: drops the records marked expired, resets the others and releases the
// lock.
void COsDnsRecordMgr::UpdateAndUnlock() {
  if (m_poslnk == nullptr) return;
  OsDnsRecord* p = static_cast<OsDnsRecord*>(
      m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndUnlock()", __FILE__, __LINE__, false, true));
  while (p != nullptr) {
    if (p->eosdnsrecordstate == OS_DNSRECORD_EXPIRED) {
      m_poslnk->Remove(p, false, false);
      if (m_u32Count > 0) m_u32Count--;
      // The removed item can't lead to its successor, so the walk restarts at the head. Each
      // restart has one record fewer, so it ends.
      p = static_cast<OsDnsRecord*>(
          m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndUnlock()", __FILE__, __LINE__, false, true));
      continue;
    }
    p->eosdnsrecordstate = OS_DNSRECORD_UNCHANGED;
    p = static_cast<OsDnsRecord*>(m_poslnk->GetNext(p));
  }
  m_poslnk->Unlock();
}

// Releases the lock without removing anything; expired records stay in the list.
void COsDnsRecordMgr::Unlock() {
  if (m_poslnk != nullptr) m_poslnk->Unlock();
}

bool COsDnsRecordMgr::IsEmpty() { return m_poslnk == nullptr || m_poslnk->IsEmpty(); }

// Includes expired records until UpdateAndUnlock removes them.
uint32_t COsDnsRecordMgr::GetCount() { return m_u32Count; }

// Finds the next SRV record that has, on its adapter, a PTR pointing to its name, a TXT of the
// same name and an A record for its target host. The SRV is returned as the position for the next
// search. The lock is never released here, even when nothing is found.
OsDnsRecord* COsDnsRecordMgr::GetDevice(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                        OsDnsRecord* a_posdnsrecordStart, OsUsbFind* a_posusbfind, bool a_bLock) {
  // Cleared before any search, so a failed one leaves zeros and the TXT strings start in an empty
  // buffer.
  if (a_posusbfind != nullptr) memset(a_posusbfind, 0, sizeof(*a_posusbfind));
  if (m_poslnk == nullptr) return nullptr;
  // a_bLock counts only for a search from the head. Continuing needs the lock still held and the
  // start record still in the list.
  OsDnsRecord* s = a_posdnsrecordStart != nullptr
                       ? static_cast<OsDnsRecord*>(m_poslnk->GetNext(a_posdnsrecordStart))
                       : static_cast<OsDnsRecord*>(m_poslnk->GetFirst(a_szOwner, a_szFile, a_iLine, a_bLock, !a_bLock));
  for (; s != nullptr; s = static_cast<OsDnsRecord*>(m_poslnk->GetNext(s))) {
    if (s->u16Type != kSrv) continue;
    const OsDnsRecord *a = nullptr, *ptr = nullptr, *txt = nullptr;
    for (OsDnsRecord* q = static_cast<OsDnsRecord*>(
             m_poslnk->GetFirst("COsDnsRecordMgr::GetDevice", __FILE__, __LINE__, false, true));
         q != nullptr; q = static_cast<OsDnsRecord*>(m_poslnk->GetNext(q))) {
      // States are not checked, so an expired record still joins until it is removed.
      if (!SameAdapter(s, q)) continue;
      if (q->u16Type == kA && OsDnsNameEqual(q->szName, s->data.srv.szTarget)) a = q;
      if (q->u16Type == kPtr && OsDnsNameEqual(q->data.szPtrTarget, s->szName)) ptr = q;
      if (q->u16Type == kTxt && OsDnsNameEqual(q->szName, s->szName)) txt = q;
      if (a != nullptr && ptr != nullptr && txt != nullptr) break;
    }
    // AAAA records don't count: a host with only an IPv6 address gives no device.
    if (a == nullptr || ptr == nullptr || txt == nullptr) continue;
    if (a_posusbfind == nullptr) return s;
    OsUsbFind* d = a_posusbfind;
    // The device gets the shortest of the four times as received, not the time left: 120, 4500,
    // 120 and 4500 give 120.
    uint32_t u32Ttl = 2147483647u;
    for (const OsDnsRecord* r : {a, ptr, static_cast<const OsDnsRecord*>(s), txt}) {
      if (r->u32Ttl < u32Ttl) u32Ttl = r->u32Ttl;
    }
    d->lTtl = u32Ttl;
    cosdnsrecord::NicToDevice(s->osnicaddress, d);
    memcpy(d->abIpv4, a->data.abIpv4, sizeof(d->abIpv4));
    cosdnsrecord::CopyText(d->szService, sizeof(d->szService), ptr->szName);
    cosdnsrecord::CopyText(d->szMdnsName, sizeof(d->szMdnsName), s->szName);
    cosdnsrecord::CopyText(d->szHost, sizeof(d->szHost), s->data.srv.szTarget);
    SStrPrintf(d->szLockPortOut, sizeof(d->szLockPortOut), "%d", int(s->data.srv.u16Port));
    d->u16Priority = s->data.srv.u16Priority;
    d->u16Weight = s->data.srv.u16Weight;
    // The result is ignored, so a device whose TXT strings overflow is still returned with those
    // that fitted.
    OsDnsTxtToDevice(&txt->data.txt, d);
    return s;
  }
  return nullptr;
}

OsDnsRecord* COsDnsRecordMgr::GetFirstDevice(const char* a_szOwner, const char* a_szFile, int a_iLine,
                                             OsUsbFind* a_posusbfind, bool a_bLock) {
  return GetDevice(a_szOwner, a_szFile, a_iLine, nullptr, a_posusbfind, a_bLock);
}

OsDnsRecord* COsDnsRecordMgr::GetNextDevice(OsDnsRecord* a_posdnsrecordService, OsUsbFind* a_posusbfind) {
  // Passing null on to GetDevice would start again at the first device, so a loop that reached the
  // end stops here.
  if (a_posdnsrecordService == nullptr) {
    if (a_posusbfind != nullptr) memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    return nullptr;
  }
  return GetDevice("COsDnsRecordMgr::GetNextDevice", __FILE__, __LINE__, a_posdnsrecordService, a_posusbfind, false);
}

// The querier's PTR questions, and the names of types and classes.
#include <cstdio>
#include <cstring>

#include "internal/dns/cosdnsmonitor_impl.h"
#include "os_cosdnsnics.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace cosdnsmonitor {

namespace {

// Asks the network for the configured services and puts record types and classes into words.
// SendQuery has BuildQuery write one packet with a question per filled service slot and hands it
// to the adapters' Write, for the unicast-response form, the multicast form or both. The slots in
// aszService are filled from the front, so the first empty one ends the list. IsServiceName tests
// names against the same slots, and TypeName and ClassName stand apart from the sending.
constexpr size_t kQuerySize = 512;
// Class 1 with the top bit set, which in multicast DNS asks for a unicast reply.
constexpr uint16_t kClassUnicastResponse = 0x8001;
constexpr uint16_t kClassInternet = 1;

// High byte first, as DNS requires: 0x8001 is stored as 0x80, 0x01.
void Put16(uint8_t* a_pb, uint16_t a_u16) {
  a_pb[0] = uint8_t(a_u16 >> 8);
  a_pb[1] = uint8_t(a_u16 & 0xFF);
}

// One PTR question at the cursor; false when it does not fit.
bool AddQuestion(uint8_t* a_pbPacket, size_t a_sizePacket, size_t* a_psizeCursor, const char* a_szName,
                 uint16_t a_u16Type, uint16_t a_u16Class) {
  // Works on a copy of the cursor, so a question that does not fit leaves the caller's position
  // unchanged.
  size_t sizeAt = *a_psizeCursor;
  for (const char* sz = a_szName; *sz != 0;) {
    const char* szDot = strchr(sz, '.');
    const size_t sizeLabel = szDot ? size_t(szDot - sz) : strlen(sz);
    // DNS limits a label to 63 bytes; the extra 1 is its length byte.
    if (sizeLabel > 63 || sizeAt + 1 + sizeLabel > a_sizePacket) return false;
    // Empty labels are skipped, since a zero length byte would end the name early; a final dot
    // does no harm. "_scanner._tcp.local" becomes 9 + 5 + 6 bytes plus the closing zero.
    if (sizeLabel > 0) {
      a_pbPacket[sizeAt++] = uint8_t(sizeLabel);
      memcpy(a_pbPacket + sizeAt, sz, sizeLabel);
      sizeAt += sizeLabel;
    }
    sz += sizeLabel + (szDot ? 1 : 0);
  }
  // Five bytes are still to come: the closing zero, the type and the class.
  if (sizeAt + 5 > a_sizePacket) return false;
  a_pbPacket[sizeAt++] = 0;
  Put16(a_pbPacket + sizeAt, a_u16Type);
  Put16(a_pbPacket + sizeAt + 2, a_u16Class);
  *a_psizeCursor = sizeAt + 4;
  return true;
}

}  // namespace

size_t BuildQuery(COsDnsMonitorImpl* a_p, uint8_t* a_pbPacket, size_t a_sizePacket, uint16_t a_u16Id,
                  uint16_t a_u16Class) {
  if (a_sizePacket < 12) return 0;
  // The 12-byte header keeps zero flags and zero in the counts not set below.
  memset(a_pbPacket, 0, a_sizePacket);
  Put16(a_pbPacket, a_u16Id);
  size_t sizeCursor = 12;
  uint16_t u16Questions = 0;
  for (int32_t i = 0; i < OS_DNSMONITOR_SERVICES && a_p->aszService[i][0] != 0; i++) {
    // Type 12 is PTR. On the first name that does not fit, the questions already written are still
    // sent.
    if (!AddQuestion(a_pbPacket, a_sizePacket, &sizeCursor, a_p->aszService[i], 12, a_u16Class)) break;
    Put16(a_pbPacket + 4, ++u16Questions);
  }
  return u16Questions != 0 ? sizeCursor : 0;
}

bool IsServiceName(COsDnsMonitorImpl* a_p, const char* a_szName) {
  // With no services configured every name passes, although SendQuery then refuses to ask.
  if (a_p->aszService[0][0] == 0) return true;
  for (int32_t i = 0; i < OS_DNSMONITOR_SERVICES && a_p->aszService[i][0] != 0; i++) {
    // Names in DNS ignore case: "_Scanner._TCP.local" is the same service.
    if (StrIstr(a_szName, a_p->aszService[i]) != nullptr) return true;
  }
  return false;
}

void LogLostSocket(EOSSTS a_eossts) {
  if (a_eossts == OS_STS_OFFLINE) OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
}

EOSSTS SendQuery(COsDnsMonitorImpl* a_p, uint32_t a_u32Flags, int32_t a_i32Count, int32_t a_i32DelayMs) {
  if (a_p->aszService[0][0] == 0) return OS_STS_FAIL;
  EOSSTS eossts = OS_STS_SUCCESS;
  uint8_t abPacket[kQuerySize];
  struct Kind {
    uint32_t u32Flag;
    bool bUnicast;
    uint16_t u16Class;
  };
  // Unicast goes first when both flags are given.
  for (const Kind& kind :
       {Kind{OS_DNSQUERY_UNICAST, true, kClassUnicastResponse}, Kind{OS_DNSQUERY_MULTICAST, false, kClassInternet}}) {
    if ((a_u32Flags & kind.u32Flag) == 0) continue;
    for (int32_t i = 0; i < a_i32Count; i++) {
      // Pauses only between repeats of one kind, not before its first packet.
      if (i > 0) OsSleep(a_i32DelayMs);
      COsDnsNics* posdnsnics = a_p->posdnsnics;
      if (posdnsnics == nullptr) return eossts;
      // Multicast queries carry the id 0, unicast ones the low 16 bits of the time.
      const uint16_t u16Id = kind.bUnicast ? uint16_t(OsTimeNow() & 0xFFFF) : 0;
      const size_t sizeQuery = BuildQuery(a_p, abPacket, sizeof(abPacket), u16Id, kind.u16Class);
      if (sizeQuery == 0) continue;
      // One lost socket is remembered even if later writes succeed; other failures are not passed
      // on.
      if (posdnsnics->Write(abPacket, uint32_t(sizeQuery), kind.bUnicast) == OS_STS_OFFLINE) eossts = OS_STS_OFFLINE;
    }
  }
  return eossts;
}

}  // namespace cosdnsmonitor

const char* COsDnsMonitor::TypeName(uint32_t a_u32Type) {
  static const char* const s_aszLow[] = {"A",    "NS",   "MD",    "MF",    "CNAME",   "SOA", "MB",   "MG",    "MR",
                                         "NULL", "WKS",  "PTR",   "HINFO", "MINFO",   "MX",  "TXT",  "RP",    "AFSDB",
                                         "X25",  "ISDN", "RT",    "NSAP",  "NSAPPTR", "SIG", "KEY",  "PX",    "GPOS",
                                         "AAAA", "LOC",  "NXT",   "EID",   "NIMLOC",  "SRV", "ATMA", "NAPTR", "KX",
                                         "CERT", "A6",   "DNAME", "SINK",  "OPT"};
  struct Named {
    uint32_t u32Type;
    const char* szName;
  };
  static const Named s_anamed[] = {{43, "DS"},     {46, "RRSIG"}, {47, "NSEC"},     {48, "DNSKEY"},   {49, "DHCID"},
                                   {100, "UINFO"}, {101, "UID"},  {102, "GID"},     {103, "UNSPEC"},  {248, "ADDRS"},
                                   {249, "TKEY"},  {250, "TSIG"}, {251, "IXFR"},    {252, "AXFR"},    {253, "MAILB"},
                                   {254, "MAILA"}, {255, "ALL"},  {0xFF01, "WINS"}, {0xFF02, "WINSR"}};
  // The table starts at type 1, so 12 reads entry 11, "PTR".
  if (a_u32Type >= 1 && a_u32Type <= 41) return s_aszLow[a_u32Type - 1];
  for (const Named& named : s_anamed) {
    if (named.u32Type == a_u32Type) return named.szName;
  }
  // Used by the receive thread only.
  static char s_szOther[16];
  SStrPrintf(s_szOther, sizeof(s_szOther), "0x%x", a_u32Type);
  return s_szOther;
}

const char* COsDnsMonitor::ClassName(uint32_t a_u32Class) {
  struct Named {
    uint32_t u32Class;
    const char* szName;
  };
  static const Named s_anamed[] = {{1, "INTERNET"}, {2, "CSNET"},  {3, "CHAOS"},
                                   {4, "HESIOD"},   {254, "NONE"}, {255, "ALL"}};
  static const char* const s_aszQm[] = {"INTERNET/QM", "CSNET/QM", "CHAOS/QM", "HESIOD/QM", "NONE/QM", "ALL/QM"};
  static const char* const s_aszQu[] = {"INTERNET/QU", "CSNET/QU", "CHAOS/QU", "HESIOD/QU", "NONE/QU", "ALL/QU"};
  // The three tables share one order. 1 gives "INTERNET/QM" and 0x8001 gives "INTERNET/QU".
  for (size_t i = 0; i < sizeof(s_anamed) / sizeof(s_anamed[0]); i++) {
    if (s_anamed[i].u32Class == a_u32Class) return s_aszQm[i];
    if ((s_anamed[i].u32Class | 0x8000u) == a_u32Class) return s_aszQu[i];
  }
  static char s_szOther[16];
  // The text lives in one static buffer, so the next unknown class overwrites it.
  SStrPrintf(s_szOther, sizeof(s_szOther), "0x%x", a_u32Class);
  return s_szOther;
}

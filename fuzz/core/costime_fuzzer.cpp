// Feeds outside text to the time readers: the "YYYY/MM/DD hh:mm:ss[.mmm]"
// parser and the SNTP reply parser. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "os_costime.h"
// Network-time replies are parsed directly.
#include "osp_sntp.h"

volatile int64_t g_i64Sink;

namespace {

void FuzzFromString(const uint8_t* a_pu8Data, size_t a_sizeData) {
  std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  strText = strText.substr(0, strText.find('\0'));
  OsTimeRecord tr;
  if (OsTimeFromString(strText.c_str(), &tr) != OS_STS_SUCCESS) return;
  // A text that parses is a real time and writes back as it came.
  char sz[64];
  if (strText.size() == 23) {
    std::snprintf(sz, sizeof(sz), "%04d/%02d/%02d %02d:%02d:%02d.%03d", tr.u16Year, tr.u16Month, tr.u16Day, tr.u16Hour,
                  tr.u16Minute, tr.u16Second, tr.u16Millisecond);
  } else {
    std::snprintf(sz, sizeof(sz), "%04d/%02d/%02d %02d:%02d:%02d", tr.u16Year, tr.u16Month, tr.u16Day, tr.u16Hour,
                  tr.u16Minute, tr.u16Second);
  }
  if (strText != sz) __builtin_trap();
  if (OsTimeCompare(&tr, &tr) != 0) __builtin_trap();
  int64_t i64Time = 0;
  if (OsTimeToTimeT(&tr, &i64Time) == OS_STS_SUCCESS) {
    OsTimeRecord trBack;
    if (OsTimeFromTimeT(&i64Time, &trBack) != OS_STS_SUCCESS) __builtin_trap();
    trBack.u16Millisecond = tr.u16Millisecond;
    if (OsTimeCompare(&tr, &trBack) != 0) __builtin_trap();
  }
  OsTimeToStringUs(&tr, 0, sz, sizeof(sz));
}

void FuzzSntpReply(const uint8_t* a_pu8Data, size_t a_sizeData) {
  // Once with the reply's own originate field as ours, so that the checks
  // behind the echo are reached, once with another.
  uint64_t u64Originate = 0;
  if (a_sizeData >= 32) {
    for (int i = 0; i < 8; ++i) u64Originate = (u64Originate << 8) | a_pu8Data[24 + i];
  }
  osp::SntpReply reply;
  const osp::SntpCheck sntpcheck = osp::SntpParseReply(a_pu8Data, a_sizeData, u64Originate, &reply);
  if (sntpcheck == osp::SntpCheck::Ok) {
    if (a_sizeData < osp::kSntpPacketSize || reply.u8Stratum == 0 || reply.u8Stratum > 15) __builtin_trap();
    g_i64Sink = reply.i64TransmitNs - reply.i64ReceiveNs;
  }
  if (sntpcheck == osp::SntpCheck::KissOfDeath && std::strlen(reply.szKiss) != 4) __builtin_trap();
  osp::SntpParseReply(a_pu8Data, a_sizeData, ~u64Originate, &reply);
  g_i64Sink = static_cast<int64_t>(std::strlen(osp::SntpCheckText(sntpcheck)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData < 1) return 0;
  if (a_pu8Data[0] & 1) {
    FuzzSntpReply(a_pu8Data + 1, a_sizeData - 1);
  } else {
    FuzzFromString(a_pu8Data + 1, a_sizeData - 1);
  }
  return 0;
}

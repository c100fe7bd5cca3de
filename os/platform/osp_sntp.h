// A small SNTP client (RFC 4330 / RFC 5905 client mode) standing in for the
// system's time tool: one 48-byte request over UDP, one validated reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

constexpr size_t kSntpPacketSize = 48;
constexpr uint16_t kSntpPort = 123;

// What is wrong with a reply, if anything.
enum class SntpCheck {
  Ok,
  Short,        // fewer than 48 bytes
  Mode,         // not a server reply (mode 4)
  Version,      // version other than 3 or 4
  Originate,    // does not echo our transmit timestamp
  KissOfDeath,  // stratum 0: the server tells us to go away
  Alarm,        // leap indicator 3: the server's clock is not synchronised
  Stratum,      // stratum above 15
  NoTransmit,   // transmit timestamp 0
};

struct SntpReply {
  int64_t i64ReceiveNs;   // server's receive time, ns since 1970
  int64_t i64TransmitNs;  // server's transmit time, ns since 1970
  uint8_t u8Stratum;
  uint8_t u8Version;
  char szKiss[5];  // the kiss code of a stratum-0 reply, printable
};

// Converts between the 64-bit NTP timestamp (seconds since 1900 and a 32-bit
// fraction) and ns since 1970. Seconds with the top bit clear are read as
// the era that starts in 2036.
int64_t SntpToUnixNs(uint64_t a_u64Ntp);
uint64_t SntpFromUnixNs(int64_t a_i64Ns);

// A client request (version 4, mode 3) whose transmit field is a_u64Transmit.
void SntpBuildRequest(uint8_t* a_pu8Packet, uint64_t a_u64Transmit);
// Checks a reply against the transmit field that the request carried.
SntpCheck SntpParseReply(const uint8_t* a_pu8Data, size_t a_sizeData, uint64_t a_u64Originate, SntpReply* a_psntpreply);
const char* SntpCheckText(SntpCheck a_sntpcheck);

enum class SntpStatus { Ok, Resolve, Socket, Send, Timeout, Receive, BadReply };

struct SntpResult {
  SntpCheck sntpcheck;  // for BadReply
  SntpReply sntpreply;
  int64_t i64OffsetNs;  // server clock minus ours
};

// One request to the host (a name or an address) and port, waiting at most
// a_i32TimeoutMs for the answer.
SntpStatus SntpQuery(const char* a_szHost, uint16_t a_u16Port, int32_t a_i32TimeoutMs, SntpResult* a_psntpresult);
const char* SntpStatusText(SntpStatus a_sntpstatus);

// The time servers ("name[,flags][ name...]") in the form of the registry
// value NtpServer: pool.ntp.org with flags 0x9.
const char* SntpConfiguredServer();

}  // namespace osp

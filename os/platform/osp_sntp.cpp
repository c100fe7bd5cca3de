/*
 * Asks a time server once over UDP and works out how far the local clock is from it. SntpQuery
 * resolves the host, connects a socket, sends the packet from SntpBuildRequest, waits, and hands
 * the answer to SntpParseReply. The random number put in the request's transmit field ties the two
 * together, as the reply must echo it. The conversion functions move between NTP timestamps and
 * nanoseconds since 1970, and the two text functions name the outcomes.
 */
#include "osp_sntp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osp_event.h"
#include "osp_lasterror.h"
#include "osp_time.h"

namespace osp {

namespace {

// Seconds from 1900 to 1970.
constexpr int64_t kNtpUnixOffset = 2208988800ll;
constexpr int64_t kNsPerSecond = 1000000000ll;

uint64_t ReadBe64(const uint8_t* a_pu8) {
  uint64_t u64 = 0;
  for (int i = 0; i < 8; ++i) u64 = (u64 << 8) | a_pu8[i];
  return u64;
}

void WriteBe64(uint8_t* a_pu8, uint64_t a_u64) {
  for (int i = 7; i >= 0; --i) {
    a_pu8[i] = static_cast<uint8_t>(a_u64);
    a_u64 >>= 8;
  }
}

// Owns the descriptor, so each return of SntpQuery closes it. Copying is barred because two owners
// would close the same number twice.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (m_iFd >= 0) ::close(m_iFd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int m_iFd = -1;
};

}  // namespace

int64_t SntpToUnixNs(uint64_t a_u64Ntp) {
  int64_t i64Secs = static_cast<int64_t>(a_u64Ntp >> 32);
  // With the top bit clear the count has wrapped past 2^32: seconds 0 becomes 4294967296, which
  // less the offset is 2085978496 since 1970, in 2036.
  if ((i64Secs & 0x80000000ll) == 0) i64Secs += 0x100000000ll;
  const uint64_t u64Frac = a_u64Ntp & 0xffffffffull;
  // The product stays below 2^62, as the fraction is under 2^32 and the factor under 2^30. A
  // fraction of 0x80000000 gives 500000000 ns.
  return (i64Secs - kNtpUnixOffset) * kNsPerSecond + static_cast<int64_t>((u64Frac * kNsPerSecond) >> 32);
}

uint64_t SntpFromUnixNs(int64_t a_i64Ns) {
  int64_t i64Secs = a_i64Ns / kNsPerSecond;
  int64_t i64Rest = a_i64Ns % kNsPerSecond;
  // Division rounds toward zero, but the fraction must count forward: -1 ns gives 0 and -1,
  // corrected here to second -1 and 999999999 ns.
  if (i64Rest < 0) {
    i64Rest += kNsPerSecond;
    --i64Secs;
  }
  // Only the low 32 bits are kept, so the era is lost and SntpToUnixNs has to infer it from the
  // top bit.
  const uint64_t u64Secs = static_cast<uint64_t>(i64Secs + kNtpUnixOffset) & 0xffffffffull;
  // Round up so that reading the fraction back gives the same nanosecond.
  const uint64_t u64Frac = ((static_cast<uint64_t>(i64Rest) << 32) + kNsPerSecond - 1) / kNsPerSecond;
  // For 1 ns the rounded-up fraction is 5, which reads back as 1; rounding down would give 4,
  // which reads back as 0.
  return (u64Secs << 32) | (u64Frac & 0xffffffffull);
}

void SntpBuildRequest(uint8_t* a_pu8Packet, uint64_t a_u64Transmit) {
  std::memset(a_pu8Packet, 0, kSntpPacketSize);
  a_pu8Packet[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  WriteBe64(a_pu8Packet + 40, a_u64Transmit);
}

// Version and stratum are filled in before the checks, so they are available for a refused reply
// too. Both times stay 0 unless the result is Ok.
SntpCheck SntpParseReply(const uint8_t* a_pu8Data, size_t a_sizeData, uint64_t a_u64Originate,
                         SntpReply* a_psntpreply) {
  std::memset(a_psntpreply, 0, sizeof(*a_psntpreply));
  if (a_pu8Data == nullptr || a_sizeData < kSntpPacketSize) return SntpCheck::Short;
  // The first byte packs three fields: 0x24 is leap 0, version 4, mode 4.
  const uint8_t u8Leap = a_pu8Data[0] >> 6;
  const uint8_t u8Version = (a_pu8Data[0] >> 3) & 7;
  const uint8_t u8Mode = a_pu8Data[0] & 7;
  a_psntpreply->u8Version = u8Version;
  a_psntpreply->u8Stratum = a_pu8Data[1];
  if (u8Mode != 4) return SntpCheck::Mode;
  if (u8Version < 3 || u8Version > 4) return SntpCheck::Version;
  // Checked before anything else the server says: an answer that does not
  // echo our request is not an answer to it, not even a kiss of death.
  if (ReadBe64(a_pu8Data + 24) != a_u64Originate) return SntpCheck::Originate;
  if (a_psntpreply->u8Stratum == 0) {
    for (int i = 0; i < 4; ++i) {
      const uint8_t u8 = a_pu8Data[12 + i];
      // Unprintable bytes become "?", and the fifth byte, still 0 from the memset, ends the
      // string.
      a_psntpreply->szKiss[i] = (u8 >= 0x20 && u8 < 0x7f) ? static_cast<char>(u8) : '?';
    }
    return SntpCheck::KissOfDeath;
  }
  if (u8Leap == 3) return SntpCheck::Alarm;
  if (a_psntpreply->u8Stratum > 15) return SntpCheck::Stratum;
  const uint64_t u64Transmit = ReadBe64(a_pu8Data + 40);
  if (u64Transmit == 0) return SntpCheck::NoTransmit;
  a_psntpreply->i64TransmitNs = SntpToUnixNs(u64Transmit);
  const uint64_t u64Receive = ReadBe64(a_pu8Data + 32);
  // A server that leaves the receive time out answered as it sent.
  a_psntpreply->i64ReceiveNs = u64Receive == 0 ? a_psntpreply->i64TransmitNs : SntpToUnixNs(u64Receive);
  return SntpCheck::Ok;
}

const char* SntpCheckText(SntpCheck a_sntpcheck) {
  switch (a_sntpcheck) {
    case SntpCheck::Ok: return "ok";
    case SntpCheck::Short: return "short reply";
    case SntpCheck::Mode: return "not a server reply";
    case SntpCheck::Version: return "unknown version";
    case SntpCheck::Originate: return "reply to another request";
    case SntpCheck::KissOfDeath: return "kiss of death";
    case SntpCheck::Alarm: return "server clock not synchronised";
    case SntpCheck::Stratum: return "bad stratum";
    case SntpCheck::NoTransmit: return "no transmit time";
  }
  return "unknown";
}

SntpStatus SntpQuery(const char* a_szHost, uint16_t a_u16Port, int32_t a_i32TimeoutMs, SntpResult* a_psntpresult) {
  // Clearing also sets sntpcheck to Ok, its zero value, so the returned status must be looked at
  // first.
  std::memset(a_psntpresult, 0, sizeof(*a_psntpresult));
  char szPort[8];
  std::snprintf(szPort, sizeof(szPort), "%u", static_cast<unsigned>(a_u16Port));
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  struct addrinfo* paddrinfo = nullptr;
  if (::getaddrinfo(a_szHost, szPort, &hints, &paddrinfo) != 0 || paddrinfo == nullptr) {
    SetLastError(static_cast<uint32_t>(EHOSTUNREACH));
    return SntpStatus::Resolve;
  }
  // Connected, so that only datagrams from the server come in.
  Socket socket;
  // Takes the first address that connects. Connecting a UDP socket sends nothing, so success does
  // not show that a server is there.
  for (struct addrinfo* p = paddrinfo; p != nullptr; p = p->ai_next) {
    socket.m_iFd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (socket.m_iFd < 0) {
      SetLastErrorFromErrno();
      continue;
    }
    if (::connect(socket.m_iFd, p->ai_addr, p->ai_addrlen) == 0) break;
    SetLastErrorFromErrno();
    ::close(socket.m_iFd);
    // Marks the closed descriptor as gone, for the check after the loop and for the destructor.
    socket.m_iFd = -1;
  }
  ::freeaddrinfo(paddrinfo);
  if (socket.m_iFd < 0) return SntpStatus::Socket;

  // A random transmit field: nobody off the path can forge the echo, and it
  // tells nothing of our clock.
  uint64_t u64Originate = 0;
  if (::getrandom(&u64Originate, sizeof(u64Originate), 0) != static_cast<ssize_t>(sizeof(u64Originate))) {
    u64Originate = SntpFromUnixNs(RealtimeNs()) ^ MonotonicNs();
  }
  // Zero is avoided because a reply with an empty originate field would match it.
  if (u64Originate == 0) u64Originate = 1;
  uint8_t au8Request[kSntpPacketSize];
  SntpBuildRequest(au8Request, u64Originate);

  // Measured on the monotonic clock, so that setting the wall clock does not stretch or cut the
  // wait. A negative timeout counts as 0.
  const uint64_t u64DeadlineNs =
      MonotonicNs() + static_cast<uint64_t>(a_i32TimeoutMs < 0 ? 0 : a_i32TimeoutMs) * 1000000ull;
  // The wall clock is read right next to the send and the receive, since any delay in between
  // would distort the offset.
  const int64_t i64SentNs = RealtimeNs();
  if (::send(socket.m_iFd, au8Request, sizeof(au8Request), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(au8Request))) {
    SetLastErrorFromErrno();
    return SntpStatus::Send;
  }
  const uint64_t u64NowNs = MonotonicNs();
  const int64_t i64LeftMs =
      u64NowNs >= u64DeadlineNs ? 0 : static_cast<int64_t>((u64DeadlineNs - u64NowNs) / 1000000ull);
  const int iWait = WaitReadable(&socket.m_iFd, 1, i64LeftMs);
  if (iWait == -1) return SntpStatus::Timeout;
  if (iWait != 0) return SntpStatus::Receive;
  // Larger than the 48 bytes needed, so a reply with trailing fields fits; the parser ignores what
  // follows.
  uint8_t au8Reply[256];
  const ssize_t sReceived = ::recv(socket.m_iFd, au8Reply, sizeof(au8Reply), 0);
  const int64_t i64ReceivedNs = RealtimeNs();
  if (sReceived < 0) {
    // A refused port comes back here as ECONNREFUSED.
    SetLastErrorFromErrno();
    return SntpStatus::Receive;
  }
  a_psntpresult->sntpcheck =
      SntpParseReply(au8Reply, static_cast<size_t>(sReceived), u64Originate, &a_psntpresult->sntpreply);
  if (a_psntpresult->sntpcheck != SntpCheck::Ok) return SntpStatus::BadReply;
  // Halved one by one: either difference alone may be as wide as an era.
  const SntpReply& reply = a_psntpresult->sntpreply;
  // Averaging cancels equal travel times: sent 100, server received 620, server sent 630, received
  // 150 gives 260 + 240 = 500.
  a_psntpresult->i64OffsetNs = (reply.i64ReceiveNs - i64SentNs) / 2 + (reply.i64TransmitNs - i64ReceivedNs) / 2;
  return SntpStatus::Ok;
}

const char* SntpStatusText(SntpStatus a_sntpstatus) {
  switch (a_sntpstatus) {
    case SntpStatus::Ok: return "ok";
    case SntpStatus::Resolve: return "name not resolved";
    case SntpStatus::Socket: return "no socket";
    case SntpStatus::Send: return "send failed";
    case SntpStatus::Timeout: return "no answer";
    case SntpStatus::Receive: return "receive failed";
    case SntpStatus::BadReply: return "bad reply";
  }
  return "unknown";
}

const char* SntpConfiguredServer() { return "pool.ntp.org,0x9"; }

}  // namespace osp

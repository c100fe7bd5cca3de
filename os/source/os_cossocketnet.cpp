/*
 * Pings a host with ICMP echo requests and works out whether the computer is on the in-house
 * network. OsSocketPing resolves the host, opens a socket and sets its TTL, then sends one request
 * at a time and lets AwaitReply look for the matching answer before the next goes out. Sequence
 * numbers come from one atomic counter shared by the pings of the process.
 */
#include "os_cossocketnet.h"

#include <atomic>
#include <cstring>

#include "internal/task/cossocketnet_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "osp_icmp.h"
#include "osp_socket.h"
#include "osp_sysinfo.h"
#include "osp_time.h"

namespace {

// The largest value the 8-bit TTL field of an IPv4 header can hold.
constexpr int kTtl = 255;
constexpr int64_t kPollMs = 100;

// Wraps from 65535 to 0, which does no harm to a match on equality.
std::atomic<uint16_t> s_u16Sequence{0};

// Waits for the reply to one request until the time-out has passed.
bool AwaitReply(int a_iSocket, osp::IcmpKind a_icmpkind, uint8_t* a_pu8Receive, uint16_t a_u16Id,
                uint16_t a_u16Sequence, uint32_t a_u32AddressNet, int32_t a_i32TimeoutMs) {
  const uint64_t u64Start = osp::MonotonicNs();
  // A negative time-out counts as 0 and ends the wait before anything is received. The widening
  // comes before the multiplication, since 5000 ms is already 5000000000 ns and would not fit 32
  // bits.
  const uint64_t u64Timeout = static_cast<uint64_t>(a_i32TimeoutMs < 0 ? 0 : a_i32TimeoutMs) * 1000000u;
  for (;;) {
    const uint64_t u64Passed = osp::MonotonicNs() - u64Start;
    if (u64Passed >= u64Timeout) return false;
    // Rounded up, so that one remaining nanosecond still waits 1 ms instead of spinning with a
    // wait of 0. With silence, 250 ms are spent as waits of about 100, 100 and 50.
    int64_t i64WaitMs = static_cast<int64_t>((u64Timeout - u64Passed + 999999u) / 1000000u);
    if (i64WaitMs > kPollMs) i64WaitMs = kPollMs;
    size_t sizeGot = 0;
    uint32_t u32FromNet = 0;
    const int iErr = osp::IcmpReceive(a_iSocket, a_icmpkind, a_pu8Receive, cossocketnet::kReceiveSize, &sizeGot,
                                      &u32FromNet, static_cast<int>(i64WaitMs));
    // Identifier, sequence and sender are all handed to the check, so a late answer to an earlier
    // request does not count for this one.
    if (iErr == 0 &&
        cossocketnet::IsEchoReply(a_pu8Receive, sizeGot, a_u16Id, a_u16Sequence, u32FromNet, a_u32AddressNet)) {
      return true;
    }
    // Anything else, an error the network reported included, is no answer.
  }
}

bool Resolves(const char* a_szName) {
  char szAddress[64];
  return OsSocketGetAddrInfo(a_szName, szAddress, sizeof(szAddress), "0") == OS_STS_SUCCESS && szAddress[0] != 0;
}

bool WorkOutInHouse() {
  char szComputer[256];
  // Without a host name the check goes on with an empty one.
  if (!osp::GetHostName(szComputer, sizeof(szComputer))) szComputer[0] = 0;
  const bool bInside = cossocketnet::IsInHouse(szComputer, cossocketnet::kInHouseNetwork, Resolves);
  OSTRACE(OS_LOG_TRACE, "in-house network: %d <%s>", bInside ? 1 : 0, szComputer);
  return bInside;
}

}  // namespace

bool OsSocketFirewallSet(const char* a_szProgram, const char* a_szRuleName, const char* /*a_szDescription*/,
                         const char* /*a_szGroup*/, const char* /*a_szNote*/, bool /*a_bForce*/) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> firewall: no firewall policy on this system, nothing added <%s> <%s>",
          a_szRuleName ? a_szRuleName : "", a_szProgram ? a_szProgram : "");
  return false;
}

EOSSTS OsSocketPing(const char* a_szHost, int32_t a_i32Count, int32_t a_i32TimeoutMs) {
  if (!OsSocketInitializeStatic()) {
    OSLOG(OS_LOG_ERROR, "OsSocketInitializeStatic failed...");
    return OS_STS_FAIL;
  }
  if (a_szHost == nullptr || a_szHost[0] == 0) {
    OSLOG(OS_LOG_ERROR, "null arg...");
    return OS_STS_FAIL;
  }
  uint8_t au8Request[cossocketnet::kEchoSize];
  uint8_t* pu8Receive = static_cast<uint8_t*>(
      OsMemAlloc(cossocketnet::kReceiveSize, __FILE__, __LINE__, OS_LOG_MEM, true, "OsSocketPing"));
  if (pu8Receive == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
    return OS_STS_FAIL;
  }
  // The loop below runs only while this stays at time-out, so a count of 0 or less falls through
  // with it.
  EOSSTS eossts = OS_STS_TIMEOUT;
  int iSocket = -1;
  osp::IcmpKind icmpkind = osp::IcmpKind::Datagram;
  // IcmpOpen fills in the identifier that requests carry and replies are checked against. It is
  // offered the low 16 bits of the process id: 70000 becomes 4464.
  uint16_t u16Id = 0;
  bool bFound = false;
  uint32_t u32AddressNet = 0;
  // IPv4 only: the echo goes over an IPv4 socket, and "localhost" may name
  // ::1 first.
  const int iResolve = osp::ResolveInet4(a_szHost, nullptr, &bFound, &u32AddressNet);
  int iErr = 0;
  if (iResolve != 0 || !bFound) {
    OSLOG(OS_LOG_ERROR, "getaddrinfo failed...%d <%s>", iResolve, a_szHost);
    eossts = OS_STS_FAIL;
  } else if ((iErr = osp::IcmpOpen(static_cast<uint16_t>(OsGetCurrentProcessId()), &iSocket, &icmpkind, &u16Id)) != 0) {
    OSLOG(OS_LOG_ERROR, "socket failed...%d", iErr);
    eossts = OS_STS_FAIL;
  } else if ((iErr = osp::IcmpSetTtl(iSocket, kTtl)) != 0) {
    OSLOG(OS_LOG_ERROR, "setsockopt failed...%d", iErr);
    eossts = OS_STS_FAIL;
  } else {
    OSTRACE(OS_LOG_TRACE, "ping <%s> over a %s socket, identifier %u", a_szHost,
            icmpkind == osp::IcmpKind::Datagram ? "datagram" : "raw", static_cast<unsigned>(u16Id));
    // The first answer or the first failed send ends the loop. Three requests of 1000 ms to a
    // silent host take about three seconds.
    for (int32_t ii = 0; ii < a_i32Count && eossts == OS_STS_TIMEOUT; ++ii) {
      const uint16_t u16Sequence = ++s_u16Sequence;
      cossocketnet::BuildEchoRequest(au8Request, u16Id, u16Sequence, static_cast<uint32_t>(OsTimeGetCounter()));
      if ((iErr = osp::IcmpSend(iSocket, u32AddressNet, au8Request, sizeof(au8Request))) != 0) {
        OSLOG(OS_LOG_ERROR, "sendto failed...%d", iErr);
        eossts = OS_STS_FAIL;
      } else if (AwaitReply(iSocket, icmpkind, pu8Receive, u16Id, u16Sequence, u32AddressNet, a_i32TimeoutMs)) {
        eossts = OS_STS_SUCCESS;
      }
    }
    if (eossts == OS_STS_TIMEOUT) OSLOG(OS_LOG_ERROR, "ping failed: <%s>", a_szHost);
  }
  // Reached on failure too, then possibly with the initial -1 because no socket was opened.
  osp::IcmpClose(iSocket);
  OsMemFree(pu8Receive, __FILE__, __LINE__, OS_LOG_MEM, true);
  return eossts;
}

bool OsSocketIsInHouseNetwork() {
  // A function-local static is initialised once even when several threads arrive together; a later
  // change of name or network goes unnoticed.
  static const bool s_bInside = WorkOutInHouse();
  return s_bInside;
}

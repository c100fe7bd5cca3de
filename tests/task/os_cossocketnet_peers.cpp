// The ping peer: joins a network namespace the test made, then pings in it.
//   netns_ping NAME MODE HOST COUNT TIMEOUT NOISE
// MODE "datagram" first lets every group use ICMP datagram sockets in that
// namespace, "raw" leaves the namespace's default (none may), so the raw
// socket is taken. NOISE 1 keeps a second thread pinging 127.0.0.1 while the
// ping runs, so that foreign echo traffic reaches a raw socket. Prints
// "kind=<datagram|raw|none> sts=<result> ms=<elapsed>" and, for HOST
// "inhouse", "inhouse=<0|1>,<0|1>" (the answer asked twice) instead.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "os_cossocketnet.h"
// The test checks which kind of ICMP socket the namespace gives.
#include "osp_icmp.h"
#include "peer_process.h"
#include "test_log.h"

namespace {

bool JoinNamespace(const char* a_szName) {
  const std::string strPath = std::string("/run/netns/") + a_szName;
  const int iFd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return false;
  const bool b = ::setns(iFd, CLONE_NEWNET) == 0;
  ::close(iFd);
  return b;
}

bool AllowDatagramPing() {
  const int iFd = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
  if (iFd < 0) return false;
  const char sz[] = "0 2147483647";
  const bool b = ::write(iFd, sz, sizeof(sz) - 1) == static_cast<ssize_t>(sizeof(sz) - 1);
  ::close(iFd);
  return b;
}

const char* KindName() {
  int iSocket = -1;
  osp::IcmpKind icmpkind = osp::IcmpKind::Datagram;
  uint16_t u16Id = 0;
  if (osp::IcmpOpen(0, &iSocket, &icmpkind, &u16Id) != 0) return "none";
  osp::IcmpClose(iSocket);
  return icmpkind == osp::IcmpKind::Datagram ? "datagram" : "raw";
}

}  // namespace

OS_TEST_PEER(netns_ping) {
  if (argc < 7) return 2;
  if (!JoinNamespace(argv[1])) return 3;
  if (std::strcmp(argv[2], "datagram") == 0 && !AllowDatagramPing()) return 4;
  ostest::TestMem mem;
  if (std::strcmp(argv[3], "inhouse") == 0) {
    const bool b1 = OsSocketIsInHouseNetwork();
    const bool b2 = OsSocketIsInHouseNetwork();
    std::printf("inhouse=%d,%d\n", b1 ? 1 : 0, b2 ? 1 : 0);
    return 0;
  }
  std::atomic<bool> bStop{false};
  std::thread threadNoise;
  if (std::atoi(argv[6]) != 0) {
    threadNoise = std::thread([&bStop] {
      while (!bStop) OsSocketPing("127.0.0.1", 1, 20);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const EOSSTS eossts = OsSocketPing(argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  bStop = true;
  if (threadNoise.joinable()) threadNoise.join();
  std::printf("kind=%s sts=%d ms=%lld\n", KindName(), static_cast<int>(eossts), static_cast<long long>(ms));
  return 0;
}

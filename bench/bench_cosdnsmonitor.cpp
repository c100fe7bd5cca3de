// The multicast DNS querier beside python3-zeroconf: the time from the start
// to the first arrival of a scanner that avahi-daemon publishes in another
// network namespace (zeroconf's ServiceBrowser finding and resolving the
// same service from the same namespace, in the same run), and the receive
// loop's cost per datagram on a scanner's answer replayed.
//
// The namespace benchmark needs root, iproute2, avahi-daemon and
// python3-zeroconf; without them it is skipped.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "mdns_netns.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosglobals.h"
#include "os_cosmonitorstate.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "../tests/device/support/device_test_util.h"
// The per-datagram figure drives the receive loop's step directly.
#include "internal/dns/cosdnsmonitor_impl.h"

namespace {

std::chrono::steady_clock::time_point g_start;

void OnFirst(OsUsbFind* a_posusbfind, void*) {
  if (a_posusbfind->lPnp != 1) return;
  const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
  std::printf("arrived %.1f\n", dMs);
  std::fflush(stdout);
}

// zeroconf in the same namespace: browse, and on the first addition resolve
// it; prints the milliseconds from its start.
constexpr char kBrowse[] = R"(import sys, time, threading
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
t0 = time.monotonic()
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
done = threading.Event()
def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added and not done.is_set():
        info = zeroconf.get_service_info(service_type, name, 3000)
        if info and info.parsed_addresses():
            print("resolved %.1f" % ((time.monotonic() - t0) * 1000), flush=True)
            done.set()
ServiceBrowser(zc, ["_scanner._tcp.local."], handlers=[on_change])
done.wait(20)
zc.close()
)";

}  // namespace

// The querier in the namespace: prints "arrived <ms>" at its first arrival
// and stops when its standard input closes.
OS_TEST_PEER(bench_querier) {
  ostest::TestMem mem;
  ostest::TestLog log(0);
  devtest::Cfg cfg(argv[1]);
  g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETADAPTERINDEX, argv[2]);
  OsMonitorSetServiceRunning(true);
  COsDeviceList config, filter;
  COsDnsMonitor* pmon = new COsDnsMonitor(&config, &filter);
  g_start = std::chrono::steady_clock::now();
  if (!pmon->MonitorStart("_scanner._tcp.local", OnFirst, nullptr)) std::printf("failed\n");
  std::fflush(stdout);
  char sz[64];
  while (std::fgets(sz, sizeof(sz), stdin) != nullptr) {}
  pmon->MonitorStop();
  delete pmon;
  OsMonitorSetServiceRunning(false);
  return 0;
}

namespace {

double Field(const std::string& a_strLine) { return std::atof(a_strLine.substr(a_strLine.find(' ') + 1).c_str()); }

void BM_FirstArrival(benchmark::State& a_state) {
  ostest::NetnsRig rig;
  std::string strWhy;
  if (!rig.Usable(&strWhy)) {
    a_state.SkipWithError(strWhy.c_str());
    return;
  }
  ostest::TestMem mem;
  ostest::TempDir root;
  if (!rig.AddNamespace("host", "10.77.0.2/24") || !rig.AddNamespace("scn1", "10.77.0.11/24")) {
    a_state.SkipWithError("namespaces");
    return;
  }
  ostest::NetnsDaemon* pavahi = rig.StartAvahi(
      "scn1", "fakescanner1", {{"Fake One", "_scanner._tcp", 9100, {"vid=1234", "pid=5678", "sn=SN0001"}}});
  if (pavahi == nullptr || !pavahi->WaitFor("established", 15000)) {
    a_state.SkipWithError("avahi-daemon did not start");
    return;
  }
  const std::string strScript = root.File("browse.py");
  ostest::WriteFile(strScript, kBrowse);
  double dOurs = 0, dTheirs = 0;
  int iRuns = 0;
  for (auto _ : a_state) {
    ostest::PeerProcess peer;
    if (!rig.StartPeer(&peer, "host", "bench_querier", {root.Path(), "2"})) {
      a_state.SkipWithError("querier");
      return;
    }
    const std::string strOurs = peer.ReadLine();
    peer.End();
    // zeroconf's figure comes from a script of its own in the same namespace.
    const std::string strOut = root.File("zc.out");
    const std::string strCmd = "/usr/sbin/ip netns exec " + rig.Ns("host") + " /usr/bin/python3 " + strScript +
                               " 10.77.0.2 > " + strOut + " 2>/dev/null";
    const int iRc = std::system(strCmd.c_str());
    const std::string strTheirs = ostest::ReadFile(strOut);
    if (strOurs.rfind("arrived ", 0) != 0 || iRc != 0 || strTheirs.rfind("resolved ", 0) != 0) {
      a_state.SkipWithError(("no figure: " + strOurs + " / " + strTheirs).c_str());
      return;
    }
    dOurs += Field(strOurs);
    dTheirs += Field(strTheirs);
    iRuns++;
    a_state.SetIterationTime(Field(strOurs) / 1000.0);
  }
  a_state.counters["querier_ms"] = dOurs / iRuns;
  a_state.counters["zeroconf_ms"] = dTheirs / iRuns;
}
BENCHMARK(BM_FirstArrival)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// An answer avahi-daemon sent for a fake scanner (PTR, SRV, TXT, A; recorded
// into the fuzzer's seeds) through the filter and the device step, the
// device known after the first.
void BM_ReceiveDatagram(benchmark::State& a_state) {
  ostest::TestMem mem;
  ostest::TestLog log(0);
  ostest::TempDir root;
  devtest::Cfg cfg(root.Path());
  COsDeviceList config, filter;
  COsDnsMonitor mon(&config, &filter);
  COsDnsMonitorImpl* p = ostest::Impl(mon);
  cosdnsmonitor::SetServiceNames(p, "_scanner._tcp.local");
  const std::string strAnswer = ostest::ReadFile(AVAHI_ANSWER);
  if (strAnswer.empty() || strAnswer.size() > kOsDnsPacketInline) {
    a_state.SkipWithError("no recorded answer");
    return;
  }
  auto pkt = std::make_unique<OsDnsPacket>();
  std::memset(pkt.get(), 0, sizeof(*pkt));
  std::memcpy(pkt->abInline, strAnswer.data(), strAnswer.size());
  pkt->u32Length = uint32_t(strAnswer.size());
  pkt->osnicaddress.u32Family = kOsNicFamilyInet;
  pkt->osnicaddress.u32AdapterIndex = 2;
  pkt->osnicaddress.u32Wire = OS_USBWIRE_ETHER;
  for (auto _ : a_state) {
    cosdnsmonitor::HandleDatagram(p, pkt.get());
    cosdnsmonitor::DeliverPending(p);
  }
  a_state.SetBytesProcessed(int64_t(a_state.iterations()) * int64_t(strAnswer.size()));
}
BENCHMARK(BM_ReceiveDatagram)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  int iPeerExit = 0;
  if (ostest::RunPeerIfAsked(argc, argv, &iPeerExit)) return iPeerExit;
  signal(SIGPIPE, SIG_IGN);
  std::string strRunRoot = std::string("/tmp/ostest-run-XXXXXX");
  if (::mkdtemp(strRunRoot.data()) == nullptr) return 1;
  ::setenv(ostest::kRunRootVariable, strRunRoot.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(strRunRoot, ec);
  return 0;
}

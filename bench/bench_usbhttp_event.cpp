// The time from a button push on the fake web interface to the events
// record on disk, through the event channel over TCP and over USB (the fake
// scanner on the umockdev testbed relaying to the same interface), beside
// libcurl's easy interface doing the same long poll and writing the answer
// to a file. Each case pushes 100 events one after another and reports the
// median and the slowest as counters.
//
// The USB case needs umockdev's preload:
//   umockdev-wrapper build/rel/bench/bench_usbhttp_event
// Without it that case is skipped.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_webif.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cosusbhttp.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"
#ifdef BENCH_WITH_USB
#include "osp_stillimage.h"
#include "usb_http_relay.h"
#include "usb_testbed.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Every push gives one sample, so a finished case has 100 samples to sort for the median and the
// maximum.
constexpr int kPushes = 100;

// A file that does not exist yet reads as an empty text, so a caller may poll before the first
// event has created it.
std::string ReadAll(const std::string& a_strFile) {
  std::ifstream stream(a_strFile, std::ios::binary);
  std::stringstream ss;
  ss << stream.rdbuf();
  return ss.str();
}

// Pushes an event with a fresh mark and waits until the file holds it: the
// milliseconds it took, or -1 after 5 s.
double PushAndWait(ostest::FakeWebIf* a_pwebif, const std::string& a_strFile, int a_i) {
  // The closing x keeps one mark from matching inside another: without it "mark1" would be found
  // in "mark10", while "mark1x" is not.
  const std::string strMark = "mark" + std::to_string(a_i) + "x";
  // The clock starts before the push, so the cost of handing the event to the web interface is
  // part of the sample.
  const Clock::time_point tp = Clock::now();
  if (!a_pwebif->Push("{\"Event\":\"2\",\"Mark\":\"" + strMark + "\"}")) return -1;
  // The whole file is read again on each round, so the reading time counts too and grows with the
  // file.
  while (ReadAll(a_strFile).find(strMark) == std::string::npos) {
    if (Clock::now() - tp > std::chrono::seconds(5)) return -1;
    // The pause limits how finely a sample can resolve: the record may have been there for 50
    // microseconds or more before it is seen.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - tp).count();
}

// Waits until the web interface holds a long poll, so that the next push meets a waiting client
// and the sample leaves out the time of asking again. Gives up after 10 s.
bool WaitPoll(ostest::FakeWebIf* a_pwebif) {
  const Clock::time_point tp = Clock::now();
  while (a_pwebif->WaitingPolls() == 0) {
    if (Clock::now() - tp > std::chrono::seconds(10)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sorts the samples in place and needs at least one. With 100 samples the median is element 50,
// the upper of the two middle ones.
void Report(benchmark::State& a_state, std::vector<double>* a_pvec) {
  std::sort(a_pvec->begin(), a_pvec->end());
  a_state.counters["median_ms"] = (*a_pvec)[a_pvec->size() / 2];
  a_state.counters["max_ms"] = a_pvec->back();
}

// The channel with its files in a folder of its own, the user logged on.
struct Channel {
  // The button and device files are written before the channel object is given their folder, and
  // the user is announced before monitoring starts. A failed start shows only in bStarted, which
  // callers check before pushing.
  explicit Channel(const std::string& a_strList) {
    ostest::WriteFile(dir.File("test.buttons"),
                      "<ocpbuttons>\n\t<button>\n\t\t<buttonnumber>2</buttonnumber>\n\t\t<text>Scan</text>\n\t\t"
                      "<program>/bin/true</program>\n\t</button>\n</ocpbuttons>\n");
    ostest::WriteFile(dir.File("pnp.list"), a_strList);
    posusbhttp = new COsUsbHttp(-1, dir.Path().c_str(), nullptr, 1, nullptr, 0, 0);
    posusbhttp->MonitorUserChanged("true", "1", "bench");
    bStarted = posusbhttp->MonitorStart(a_strList.c_str(), 1, "");
  }
  // Monitoring is stopped before the object is deleted, and the folder goes last, since members
  // are destroyed after this body has run.
  ~Channel() {
    posusbhttp->MonitorStop(1);
    delete posusbhttp;
  }
  std::string Events() const { return dir.File("test.events"); }
  ostest::TempDir dir;
  COsUsbHttp* posusbhttp = nullptr;
  bool bStarted = false;
};

// Wraps the part that differs between the cases, an ether or a usb element, in a list of one
// device. The same text goes into pnp.list and to MonitorStart.
std::string List(const std::string& a_strWire) {
  return "<devicelist>\n\t<device>\n\t\t<group>models</group>\n\t\t<devicetype>adf</devicetype>\n\t\t"
         "<vmscannerservice>true</vmscannerservice>\n\t\t" +
         a_strWire + "\n\t</device>\n</devicelist>\n";
}

void RunPushes(benchmark::State& a_state, ostest::FakeWebIf* a_pwebif, const std::string& a_strFile) {
  std::vector<double> vec;
  for (auto _ : a_state) {
    for (int i = 0; i < kPushes; ++i) {
      if (!WaitPoll(a_pwebif)) {
        // Leaving here skips the report, so no median is given for an incomplete set of samples.
        a_state.SkipWithError("no long poll held");
        return;
      }
      const double d = PushAndWait(a_pwebif, a_strFile, i);
      if (d < 0) {
        a_state.SkipWithError("an event did not reach the events file");
        return;
      }
      vec.push_back(d);
    }
    // The benchmarks are registered with manual time, which must be set in each iteration. Zero is
    // given because the results are in the counters, not in the time column.
    a_state.SetIterationTime(0);
  }
  Report(a_state, &vec);
}

void BM_ChannelTcp(benchmark::State& a_state) {
  ostest::FakeWebIf webif;
  if (!webif.Start(false)) {
    a_state.SkipWithError("the fake web interface did not start");
    return;
  }
  // The web interface is declared before the channel, so the channel is stopped and destroyed
  // while its server still exists.
  Channel channel(List("<ether>\n\t\t\t<ipv4>127.0.0.1:" + std::to_string(webif.PlainPort()) +
                       "</ipv4>\n\t\t\t<tls>off</tls>\n\t\t\t<serialnumber>SN0001</serialnumber>\n\t\t</ether>"));
  if (!channel.bStarted) {
    a_state.SkipWithError("the channel did not start");
    return;
  }
  RunPushes(a_state, &webif, channel.Events());
}
// A single iteration is enough, as it already holds all the pushes.
BENCHMARK(BM_ChannelTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef BENCH_WITH_USB
void BM_ChannelUsb(benchmark::State& a_state) {
  std::string strReason;
  if (!ostest::UsbTestbed::Available(&strReason)) {
    a_state.SkipWithError(strReason.c_str());
    return;
  }
  ostest::FakeWebIf webif;
  if (!webif.Start(false)) {
    a_state.SkipWithError("the fake web interface did not start");
    return;
  }
  {
    ostest::UsbTestbed testbed;
    ostest::UsbTestbed::Device device;
    device.u8EpBulkIn = 0x83;
    device.u8EpBulkOut = 0x03;
    device.bInterrupt = false;
    const int iDevice = testbed.Plug(device);
    ostest::UsbHttpRelay relay(&testbed, iDevice, static_cast<uint16_t>(webif.ControlPort()));
    relay.SetRelayPath("/relay");
    std::vector<osp::StiDeviceInfo> vecdevices;
    // Exactly one device must be listed, so that element 0 below is surely the plugged one and its
    // file name can go into the device list.
    if (osp::StiListDevices(&vecdevices) != 0 || vecdevices.size() != 1) {
      a_state.SkipWithError("the fake scanner is not listed");
      return;
    }
    {
      // The inner block ends the channel before StiShutdown runs, and both come before the relay
      // and the testbed are destroyed.
      Channel channel(
          List("<usb>\n\t\t\t<vid>0x1234</vid>\n\t\t\t<pid>0x5678</pid>\n\t\t\t<serialnumber>SN0001"
               "</serialnumber>\n\t\t\t<devicefilename>" +
               vecdevices[0].strFileName + "</devicefilename>\n\t\t</usb>"));
      if (!channel.bStarted) {
        // There is no return here, so that StiShutdown below is still reached.
        a_state.SkipWithError("the channel did not start");
      } else {
        RunPushes(a_state, &webif, channel.Events());
      }
    }
    osp::StiShutdown();
  }
}
BENCHMARK(BM_ChannelUsb)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

// The peer: libcurl's easy interface long-polling the same interface and
// writing each answer to a file, on a thread of its own.
size_t Collect(char* a_pch, size_t a_size, size_t a_count, void* a_pv) {
  static_cast<std::string*>(a_pv)->append(a_pch, a_size * a_count);
  return a_size * a_count;
}

void BM_CurlLongPoll(benchmark::State& a_state) {
  ostest::FakeWebIf webif;
  if (!webif.Start(false)) {
    a_state.SkipWithError("the fake web interface did not start");
    return;
  }
  ostest::TempDir dir;
  const std::string strFile = dir.File("curl.events");
  std::atomic<bool> bStop{false};
  const std::string strUrl = "http://127.0.0.1:" + std::to_string(webif.PlainPort()) +
                             "/api/scanner/event?PCID=bench&EventSeqNum=0&Timeout=30&LP";
  std::thread thread([&] {
    // One handle serves all rounds, which lets libcurl reuse the connection instead of opening one
    // for each poll.
    CURL* pcurl = curl_easy_init();
    while (!bStop) {
      std::string str;
      curl_easy_setopt(pcurl, CURLOPT_URL, strUrl.c_str());
      curl_easy_setopt(pcurl, CURLOPT_WRITEFUNCTION, &Collect);
      curl_easy_setopt(pcurl, CURLOPT_WRITEDATA, &str);
      // Also bounds the shutdown: a poll in progress when bStop is set ends within about 2 s, and
      // only then can the join return.
      curl_easy_setopt(pcurl, CURLOPT_TIMEOUT_MS, 2000L);
      long lStatus = 0;
      if (curl_easy_perform(pcurl) == CURLE_OK &&
          curl_easy_getinfo(pcurl, CURLINFO_RESPONSE_CODE, &lStatus) == CURLE_OK && lStatus == 200) {
        // Each answer replaces the one before. A reader that catches the file empty or half
        // written does not find its mark and reads again.
        std::ofstream stream(strFile, std::ios::binary | std::ios::trunc);
        stream << str;
        stream.flush();
      }
    }
    curl_easy_cleanup(pcurl);
  });
  webif.SetMaxHold(1000);
  RunPushes(a_state, &webif, strFile);
  // The thread uses locals of this function by reference, so it must be stopped and joined before
  // they go. RunPushes returns here after a failure too.
  bStop = true;
  thread.join();
}
BENCHMARK(BM_CurlLongPoll)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int iPeerExit = 0;
  // Comes first, so that a process started as a peer ends with its own exit code before any run
  // folder or benchmark is set up.
  if (ostest::RunPeerIfAsked(argc, argv, &iPeerExit)) return iPeerExit;
  // Writing to a connection the other side has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  std::string strRunRoot = std::string("/tmp/ostest-run-XXXXXX");
  // mkdtemp puts the real name into the string itself, which is then exported through the
  // environment.
  if (::mkdtemp(strRunRoot.data()) == nullptr) return 1;
  ::setenv(ostest::kRunRootVariable, strRunRoot.c_str(), 1);
  int iResult = 0;
  {
    // The inner block destroys the log and the memory object before the run folder is removed.
    ostest::TestMem mem;
    ostest::TestLog log;
    COsCfg* poscfg = new COsCfg("benchusbhttp", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = poscfg;
    static const char s_szSettling[] = "10";
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, s_szSettling);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The global is cleared before the delete, so it never points at a destroyed configuration.
    g_poscfg = nullptr;
    delete poscfg;
  }
  std::error_code ec;
  // With the error code passed in, a folder that cannot be removed raises no exception.
  std::filesystem::remove_all(strRunRoot, ec);
  return iResult;
}

// Serves one fake network scanner (the tests' own) on an IPv4 address of
// this machine (a loopback one, or its adapter's in a namespace) until SIGTERM or SIGINT: its lock ports grant every
// lock, and each granted lock queues one generated image on its bulk-in pipe. When ready it prints one line with the
// address and the lock ports, then the scanner's device-list entry on the next.
//
//   fake_scanner [IPv4 address (127.0.0.1)] [image bytes (1048576)]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fake_netscanner.h"
#include "stop_signal.h"

namespace {

constexpr uint32_t kFrameData = 65536;

}  // namespace

int main(int argc, char** argv) {
  const std::string strAddress = argc > 1 ? argv[1] : "127.0.0.1";
  const uint64_t u64Bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1u << 20);
  in_addr inaddr = {};
  if (::inet_pton(AF_INET, strAddress.c_str(), &inaddr) != 1 || u64Bytes == 0) {
    std::fprintf(stderr, "usage: fake_scanner [a.b.c.d] [image bytes]\n");
    return 2;
  }
  StopSignal stopsignal;

  ostest::FakeNetScannerOptions options;
  options.strAddress = strAddress;
  ostest::FakeNetScanner scanner;
  if (!scanner.Start(options)) {
    std::fprintf(stderr, "fake_scanner: cannot serve on %s\n", strAddress.c_str());
    return 1;
  }
  std::printf("fake_scanner: ready address=%s lockout=%u lockin=%u image=%llu\n", strAddress.c_str(),
              scanner.LockOutPort(), scanner.LockInPort(), static_cast<unsigned long long>(u64Bytes));
  std::printf(
      "<group>models</group><devicetype>adf</devicetype><model>FakeModel</model><ether><vid>0x1234</vid>"
      "<pid>0x5678</pid><serialnumber>FAKENET1</serialnumber><ipv4>%s</ipv4><lockportin>%u</lockportin>"
      "<lockportout>%u</lockportout><eventportin>0</eventportin><tls>off</tls></ether>\n",
      strAddress.c_str(), scanner.LockInPort(), scanner.LockOutPort());
  std::fflush(stdout);

  // One image per granted lock: the driver reads it after its open.
  bool blStop = false;
  std::thread thread([&] {
    int32_t lSeen = 0;
    while (!__atomic_load_n(&blStop, __ATOMIC_ACQUIRE)) {
      const int32_t lLocks = scanner.LockRequests();
      for (; lSeen < lLocks; lSeen++) scanner.PushImage("bulkin", u64Bytes, kFrameData);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int iSignal = stopsignal.Wait();
  __atomic_store_n(&blStop, true, __ATOMIC_RELEASE);
  thread.join();
  std::printf("fake_scanner: stopping (signal %d), %d locks, %d unlocks\n", iSignal, scanner.LockRequests(),
              scanner.UnlockRequests());
  scanner.Stop();
  return 0;
}

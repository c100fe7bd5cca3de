// Reading a 256 MiB image from the fake network scanner on loopback through
// the network pipes (COsUsb::Ioctl on the bulk-in socket, frames of
// 1,500,000 data bytes read in the chunk size), beside the same bytes sent
// by the same kind of sender over a plain loopback TCP socket and read with
// recv in the same chunk size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "fake_netscanner.h"
#include "netscanner_client.h"
#include "os_cosusbioctl.h"
#include "test_files.h"
#include "test_log.h"

namespace {

constexpr uint64_t kImageBytes = 256ull << 20;
constexpr uint32_t kFrameData = 1500000;

void BM_NetPipeImage(benchmark::State& a_state) {
  ostest::TempDir dir;
  ostest::FakeNetScanner scanner;
  ostest::FakeNetScannerOptions options;
  options.strAddress = "127.0.0.1";
  if (!scanner.Start(options)) {
    a_state.SkipWithError("the fake scanner did not start");
    return;
  }
  ostest::NetClient client;
  if (!client.Make(dir.Path(), "127.0.0.1", scanner.LockOutPort(), scanner.LockInPort(), 1) ||
      client.Lock() != OS_STS_SUCCESS) {
    a_state.SkipWithError("no lock");
    return;
  }
  const uint32_t u32Chunk = client.ChunkSize();
  std::vector<uint8_t> vec(u32Chunk);
  for (auto _ : a_state) {
    scanner.PushImage("bulkin", kImageBytes, kFrameData);
    for (uint64_t u64At = 0; u64At < kImageBytes;) {
      uint32_t u32Got = 0;
      const uint32_t u32Want = uint32_t(std::min<uint64_t>(u32Chunk, kImageBytes - u64At));
      if (client.Ioctl(OS_USBIOCTL_BULKIN, vec.data(), u32Want, &u32Got) != OS_STS_SUCCESS || u32Got == 0) {
        a_state.SkipWithError("read failed");
        return;
      }
      u64At += u32Got;
    }
    benchmark::DoNotOptimize(vec.data());
  }
  a_state.SetBytesProcessed(int64_t(a_state.iterations() * kImageBytes));
  a_state.counters["chunk"] = u32Chunk;
  client.Impl()->DeviceUnlock(false);
}

// The sender writes what the fake scanner's pipe writes, header and
// generated data per frame, without any of the connection's work.
void BM_PlainSocketImage(benchmark::State& a_state) {
  const int iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (::bind(iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || ::listen(iListen, 1) != 0 ||
      ::getsockname(iListen, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    a_state.SkipWithError("no listener");
    ::close(iListen);
    return;
  }
  const int iClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(iClient, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    a_state.SkipWithError("no connection");
    ::close(iListen);
    ::close(iClient);
    return;
  }
  const int iServer = ::accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(iListen);
  std::thread thSender([iServer] {
    std::vector<uint8_t> vecFrame(16 + kFrameData);
    for (;;) {
      for (uint64_t u64At = 0; u64At < kImageBytes;) {
        const uint32_t u32Data = uint32_t(std::min<uint64_t>(kFrameData, kImageBytes - u64At));
        ostest::NetPattern(u64At, vecFrame.data() + 16, u32Data);
        // Only the data go out: the reader wants the image's bytes alone.
        const uint8_t* pu8 = vecFrame.data() + 16;
        size_t size = u32Data;
        while (size > 0) {
          const ssize_t ss = ::send(iServer, pu8, size, MSG_NOSIGNAL);
          if (ss <= 0) return;
          pu8 += ss;
          size -= size_t(ss);
        }
        u64At += u32Data;
      }
    }
  });
  const uint32_t u32Chunk = 1u << 20;
  std::vector<uint8_t> vec(u32Chunk);
  for (auto _ : a_state) {
    for (uint64_t u64At = 0; u64At < kImageBytes;) {
      const ssize_t ss = ::recv(iClient, vec.data(), std::min<uint64_t>(u32Chunk, kImageBytes - u64At), 0);
      if (ss <= 0) {
        a_state.SkipWithError("recv failed");
        break;
      }
      u64At += uint64_t(ss);
    }
    benchmark::DoNotOptimize(vec.data());
  }
  a_state.SetBytesProcessed(int64_t(a_state.iterations() * kImageBytes));
  ::shutdown(iClient, SHUT_RDWR);
  ::close(iClient);
  ::shutdown(iServer, SHUT_RDWR);
  thSender.join();
  ::close(iServer);
}

struct Environment {
  ostest::TestMem mem;
};

}  // namespace

BENCHMARK(BM_NetPipeImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  Environment environment;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Reading a 64 MiB image from a fake scanner in the chunk size that
// COsUsb's GetChunkSize gives: through COsUsb::Ioctl beside the same reads
// through libusb's asynchronous interface directly, one transfer in flight
// at a time, on the same testbed device in the same run.
//
// The fake scanner lives on umockdev's testbed, so the program must run
// under umockdev's preload:
//   umockdev-wrapper build/rel/bench/bench_cosusb
// or
//   LD_PRELOAD=libumockdev-preload.so.0 build/rel/bench/bench_cosusb
// Without it the program says so and exits.
#include <libusb.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "test_access.h"
#include "usb_pipes.h"
#include "usb_testbed.h"

namespace {

// Sets up a fake USB scanner, asks COsUsb for its chunk size and then times two ways of draining
// the same amount of data from it. main fills the globals below before it runs the benchmarks, and
// both benchmark functions read them. Each function opens the device through a guard object on its
// own stack, so the device is released before the next function, or the next call of the same one,
// opens it. The chunk size is probed through the same kind of guard.
constexpr uint64_t kImageBytes = 64ull << 20;

COsUsb* g_posusb = nullptr;
uint32_t g_u32Chunk = 0;
uint16_t g_u16Vid = 0;
uint16_t g_u16Pid = 0;

// Each side has the device to itself while it runs: the testbed serves one
// client of the device node at a time.
struct OpenScanner {
  OpenScanner() { bOpen = ostest::UsbOpenPipes(ostest::Impl(*g_posusb)->GetPod()); }
  ~OpenScanner() {
    ostest::UsbClosePipes(ostest::Impl(*g_posusb)->GetPod());
    // Follows the closing of the pipes, also when opening them failed. It runs once per guard and
    // again in main, so one process calls it several times.
    osp::StiShutdown();
  }
  bool bOpen = false;
};

struct OpenLibusb {
  OpenLibusb() {
    if (libusb_init(&pcontext) != 0) return;
    phandle = libusb_open_device_with_vid_pid(pcontext, g_u16Vid, g_u16Pid);
    bOpen = phandle != nullptr && libusb_claim_interface(phandle, 0) == 0;
  }
  // Undoes the constructor in reverse order. The interface is released only when bOpen is set: a
  // handle whose claim failed must still be closed but holds no claim.
  ~OpenLibusb() {
    if (phandle != nullptr) {
      if (bOpen) libusb_release_interface(phandle, 0);
      libusb_close(phandle);
    }
    if (pcontext != nullptr) libusb_exit(pcontext);
  }
  libusb_context* pcontext = nullptr;
  libusb_device_handle* phandle = nullptr;
  bool bOpen = false;
};

void BM_COsUsbIoctl(benchmark::State& a_state) {
  OpenScanner openscanner;
  if (!openscanner.bOpen) {
    a_state.SkipWithError("the fake scanner could not be opened");
    return;
  }
  std::vector<uint8_t> vec(g_u32Chunk);
  for (auto _ : a_state) {
    // Advances by the bytes that arrived, not by the chunk size, so short reads only add passes;
    // full reads of 1 MiB would take 64. A successful read of 0 bytes counts as a failure, because
    // the loop could never end on it.
    for (uint64_t u64Done = 0; u64Done < kImageBytes;) {
      uint32_t u32Count = 0;
      if (g_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), g_u32Chunk, &u32Count, 0) != OS_STS_SUCCESS ||
          u32Count == 0) {
        a_state.SkipWithError("COsUsb::Ioctl failed");
        return;
      }
      u64Done += u32Count;
    }
    benchmark::DoNotOptimize(vec.data());
  }
  a_state.SetBytesProcessed(int64_t(a_state.iterations() * kImageBytes));
}
// Wall-clock time sets the result, since waiting for the device uses no CPU time and would
// otherwise go uncounted.
BENCHMARK(BM_COsUsbIoctl)->Unit(benchmark::kMillisecond)->UseRealTime();

// libusb calls this from inside libusb_handle_events_completed, here on the benchmark's own
// thread, so a plain int is enough as the flag.
void LIBUSB_CALL Completed(libusb_transfer* a_ptransfer) { *static_cast<int*>(a_ptransfer->user_data) = 1; }

void BM_LibusbAsync(benchmark::State& a_state) {
  OpenLibusb openlibusb;
  if (!openlibusb.bOpen) {
    a_state.SkipWithError("libusb could not open the fake scanner");
    return;
  }
  libusb_context* pcontext = openlibusb.pcontext;
  std::vector<uint8_t> vec(g_u32Chunk);
  // One transfer serves all the reads; 0 is the number of isochronous packets, which bulk
  // transfers don't use. Each exit below frees it before openlibusb's destructor closes the
  // handle.
  libusb_transfer* ptransfer = libusb_alloc_transfer(0);
  int iDone = 0;
  for (auto _ : a_state) {
    for (uint64_t u64Done = 0; u64Done < kImageBytes;) {
      // Cleared before submitting: a 1 left by the previous transfer would end the wait below at
      // once, while the new transfer is still filling the buffer.
      iDone = 0;
      // 0x81 is endpoint 1 in the device-to-host direction; the closing 0 means no timeout.
      libusb_fill_bulk_transfer(ptransfer, openlibusb.phandle, 0x81, vec.data(), int(g_u32Chunk), Completed, &iDone, 0);
      if (libusb_submit_transfer(ptransfer) != 0) {
        a_state.SkipWithError("libusb_submit_transfer failed");
        libusb_free_transfer(ptransfer);
        return;
      }
      while (!iDone) libusb_handle_events_completed(pcontext, &iDone);
      // A submit that returned 0 has only queued the transfer; how it ended shows here.
      if (ptransfer->status != LIBUSB_TRANSFER_COMPLETED || ptransfer->actual_length == 0) {
        a_state.SkipWithError("bulk-in transfer failed");
        libusb_free_transfer(ptransfer);
        return;
      }
      u64Done += uint64_t(ptransfer->actual_length);
    }
    benchmark::DoNotOptimize(vec.data());
  }
  libusb_free_transfer(ptransfer);
  a_state.SetBytesProcessed(int64_t(a_state.iterations() * kImageBytes));
}
BENCHMARK(BM_LibusbAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string strReason;
  if (!ostest::UsbTestbed::Available(&strReason)) {
    std::fprintf(stderr, "bench_cosusb: %s; run it under umockdev-wrapper\n", strReason.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // The settings' folders go to a folder of the run's own.
  char szRoot[] = "/tmp/bench_cosusb-XXXXXX";
  if (mkdtemp(szRoot) == nullptr) return 1;
  // Set before the objects below are created, so that it is in place whenever they look for the
  // folder.
  setenv("QXR_SHGETFOLDERPATH", szRoot, 1);
  COsMem* posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  COsCfg* poscfg = new COsCfg("benchusb", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
  int iResult = 1;
  {
    // The block fixes the order of teardown: the COsUsb object goes first, then the testbed, and
    // only then the configuration and memory objects and the folder.
    auto ptestbed = std::make_unique<ostest::UsbTestbed>();
    ostest::UsbTestbed::Device device;
    device.bulkin = ostest::UsbTestbed::BulkIn::kPattern;
    ptestbed->Plug(device);
    g_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                          nullptr, false, nullptr, 0, false);
    g_u16Vid = device.u16Vid;
    g_u16Pid = device.u16Pid;
    uint64_t u64Chunk = 0;
    if (ostest::Impl(*g_posusb) != nullptr &&
        g_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr) == OS_STS_SUCCESS) {
      // This guard ends with the if block, so the device is free again when the benchmarks open it
      // for themselves.
      OpenScanner openscanner;
      if (!openscanner.bOpen ||
          g_posusb->Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u64Chunk, 8, nullptr, 0) != OS_STS_SUCCESS) {
        // From here on 0 stands for failure, whatever a failed call left in the variable.
        u64Chunk = 0;
      }
    }
    if (u64Chunk != 0) {
      g_u32Chunk = uint32_t(u64Chunk);
      std::fprintf(stderr, "bench_cosusb: %llu MiB in chunks of %u bytes\n",
                   static_cast<unsigned long long>(kImageBytes >> 20), g_u32Chunk);
      benchmark::RunSpecifiedBenchmarks();
      iResult = 0;
    } else {
      std::fprintf(stderr, "bench_cosusb: the fake scanner could not be opened\n");
    }
    delete g_posusb;
    osp::StiShutdown();
  }
  delete poscfg;
  delete posmem;
  std::filesystem::remove_all(szRoot);
  benchmark::Shutdown();
  return iResult;
}

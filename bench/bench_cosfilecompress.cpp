// The block compressor (rotation sort, move-to-front, PackBits) on 32 MiB of
// log text beside libbz2 at level 9 on the same text, compressing and
// decompressing; each reports its compressed size as a share of the input.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os_cosfilecompress.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace {

// Builds one 32 MiB sample of log text and times four jobs on it: compressing and expanding it
// with the library's block compressor, and the same two with libbz2's one-shot buffer calls. The
// sample is made on first use and kept for the process, and each benchmark fetches it before its
// timed loop, so building it is not measured. The decompression benchmarks likewise prepare their
// compressed stream before the loop.
constexpr size_t kTextBytes = 32 * 1024 * 1024;

// Log text as the library writes it, 4 MiB of lines repeated up to 32 MiB.
const std::string& LogText() {
  static const std::string s_str = [] {
    const char* szTmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp then replaces the X's in place, so
    // strFolder holds the real folder name afterwards.
    std::string strFolder = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/bench-cmp-XXXXXX";
    if (::mkdtemp(strFolder.data()) == nullptr) return std::string();
    const std::string strPath = strFolder + "/sample.log";
    {
      // The enclosing block destroys the log before the file is opened for reading further down.
      COsLog log("sample", strPath.c_str(), OS_LOG_ERROR | OS_LOG_USB, nullptr);
      // The fixed seed repeats the same sequence of draws on each run, so the mix of messages
      // stays comparable between runs.
      std::mt19937 rng(5);
      const char* aszPipe[] = {"bulk-in", "bulk-out", "interrupt", "control"};
      const char* aszTag[] = {"scanner.timeout", "device.model", "paper.size", "log.level", "net.retry"};
      // Counts 90 bytes a line, which gives 46,604 lines; the true size of the file may differ,
      // and the copying below does not depend on it.
      for (size_t i = 0; i * 90 < 4 * 1024 * 1024; ++i) {
        switch (rng() % 5) {
          case 0:
            log.Print(__FILE__, __LINE__, OS_LOG_USB, "usb>>> transfer done...<%u> bytes:%u pipe:<%s>", rng() % 100000,
                      4096u * (rng() % 16), aszPipe[rng() % 4]);
            break;
          case 1:
            log.Print(__FILE__, __LINE__, OS_LOG_USB, "cfg>>> tag <%s> read from section <device> as 0x%x",
                      aszTag[rng() % 5], rng() % 4096);
            break;
          case 2:
            log.Print(__FILE__, __LINE__, OS_LOG_USB, "task>>> reply of %u bytes to <%08x-%04x>", rng() % 9000, rng(),
                      rng() % 0xFFFF);
            break;
          case 3:
            log.Print(__FILE__, __LINE__, OS_LOG_USB, "dns>>> answer from %u.%u.%u.%u for <scanner-%u.local>", 192u,
                      168u, rng() % 4, rng() % 255, rng() % 20);
            break;
          default:
            // The pointer is only printed. The shift by 4 makes it a multiple of 16, as a heap
            // address would be.
            log.Print(__FILE__, __LINE__, OS_LOG_USB, "mem>>> addr:%p  size:%7u  new COsFile",
                      reinterpret_cast<void*>(static_cast<uintptr_t>(rng()) << 4), rng() % 65536);
        }
      }
    }
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::error_code ec;
    std::filesystem::remove_all(strFolder, ec);
    const std::string strSample = ss.str();
    // Whole copies are appended until the target is reached. The test for an empty sample matters
    // because appending nothing would loop for ever.
    std::string str;
    while (!strSample.empty() && str.size() < kTextBytes) str += strSample;
    // Cuts the surplus of the last copy: a 5 MiB sample is appended seven times, to 35 MiB, and
    // loses 3 MiB here.
    str.resize(kTextBytes);
    return str;
  }();
  return s_str;
}

COsMem& Mem() {
  // Takes the global manager if there is one at the first call, otherwise makes one that is never
  // deleted.
  static COsMem* s_posmem = g_posmem ? g_posmem : new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  return *s_posmem;
}

// Compress receives the addresses of these members, and the destructor frees whatever the pointers
// hold when CompressText returns, on success or failure.
struct Arrays {
  ~Arrays() {
    if (pu32Sorted) OsMemFree(pu32Sorted, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
    if (pu32Initial) OsMemFree(pu32Initial, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  }
  uint32_t* pu32Sorted = nullptr;
  uint32_t* pu32Initial = nullptr;
  uint32_t u32Capacity = 0;
};

// Returns the compressed length, or 0 on failure. The vector keeps its worst-case size, so callers
// must use the returned length and not size(). The work buffer and arrays are made anew on each
// call, so their cost is part of the compression time.
uint32_t CompressText(const std::string& a_str, std::vector<uint8_t>* a_pout) {
  Arrays arrays;
  std::vector<uint8_t> work(OS_FILECOMPRESS_WORK_SIZE);
  a_pout->resize(OsFileCompressBound(a_str.size()));
  uint32_t u32Length = 0;
  if (Compress(a_pout->data(), static_cast<uint32_t>(a_pout->size()), &u32Length,
               reinterpret_cast<const uint8_t*>(a_str.data()), static_cast<uint32_t>(a_str.size()), OS_FILECOMPRESS_BWT,
               work.data(), &arrays.pu32Sorted, &arrays.pu32Initial, &arrays.u32Capacity) != OS_STS_SUCCESS) {
    return 0;
  }
  return u32Length;
}

void BM_CompressLogText(benchmark::State& a_state) {
  Mem();
  const std::string& str = LogText();
  std::vector<uint8_t> out;
  uint32_t u32Length = 0;
  for (auto _ : a_state) {
    u32Length = CompressText(str, &out);
    if (u32Length == 0) a_state.SkipWithError("Compress failed");
  }
  // Counts input text, not compressed output, so the rates of both compressors compare directly.
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
  a_state.counters["ratio"] = static_cast<double>(u32Length) / static_cast<double>(str.size());
}
BENCHMARK(BM_CompressLogText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Bzip2LogText(benchmark::State& a_state) {
  const std::string& str = LogText();
  // The margin of 1% plus 600 bytes is what libbz2 asks for to be sure that incompressible input
  // fits.
  std::vector<char> out(str.size() + str.size() / 100 + 600);
  unsigned int uLength = 0;
  for (auto _ : a_state) {
    // The length is the capacity on entry and the compressed size on return, so it is reset for
    // each pass.
    uLength = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &uLength, const_cast<char*>(str.data()),
                                 static_cast<unsigned int>(str.size()), 9, 0, 0) != BZ_OK) {
      a_state.SkipWithError("BZ2_bzBuffToBuffCompress failed");
    }
  }
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
  a_state.counters["ratio"] = static_cast<double>(uLength) / static_cast<double>(str.size());
}
BENCHMARK(BM_Bzip2LogText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecompressLogText(benchmark::State& a_state) {
  Mem();
  const std::string& str = LogText();
  std::vector<uint8_t> stream;
  const uint32_t u32Stream = CompressText(str, &stream);
  std::vector<uint8_t> out(str.size() + OS_FILECOMPRESS_ROOM);
  std::vector<uint8_t> work(OS_FILECOMPRESS_WORK_SIZE);
  for (auto _ : a_state) {
    uint32_t u32Length = 0;
    // The output buffer is larger than the text by OS_FILECOMPRESS_ROOM, so the length is checked
    // against the text and not against the buffer.
    if (Decompress(out.data(), static_cast<uint32_t>(out.size()), &u32Length, stream.data(), u32Stream, work.data()) !=
            OS_STS_SUCCESS ||
        u32Length != str.size()) {
      a_state.SkipWithError("Decompress failed");
    }
  }
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_DecompressLogText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Bzip2DecompressLogText(benchmark::State& a_state) {
  const std::string& str = LogText();
  std::vector<char> stream(str.size() + str.size() / 100 + 600);
  unsigned int uStream = static_cast<unsigned int>(stream.size());
  BZ2_bzBuffToBuffCompress(stream.data(), &uStream, const_cast<char*>(str.data()),
                           static_cast<unsigned int>(str.size()), 9, 0, 0);
  std::vector<char> out(str.size());
  for (auto _ : a_state) {
    unsigned int uLength = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffDecompress(out.data(), &uLength, stream.data(), uStream, 0, 0) != BZ_OK) {
      a_state.SkipWithError("BZ2_bzBuffToBuffDecompress failed");
    }
  }
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_Bzip2DecompressLogText)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();

// COsZip beside the zip and unzip programs in the same run: zipping a 64 MiB
// log folder at the highest level, and extracting the archive again. The
// counters carry the archive sizes, so that the ratio can be read off.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os_cosmem.h"
#include "os_coszip.h"

// Writes a folder of generated logs once and lets four benchmarks share it, two starting external
// programs through Run and two calling COsZip in this process. Logs creates the folder on first
// use, and its destructor at exit removes everything below root, including the archives and
// extracted copies put there. BM_ZipProgram leaves zip9.zip behind for both extraction benchmarks,
// so it must have run earlier in the same process; a filter that drops it leaves them without an
// archive.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Gives the program's exit code, or -1 when it could not be started or was ended by a signal. The
// arguments are taken by value because argv needs writable strings, which stay in place until the
// child is started.
int Run(std::vector<std::string> a_vec, const std::string& a_strFolder = ".") {
  std::vector<char*> vecArgv;
  for (std::string& str : a_vec) vecArgv.push_back(str.data());
  vecArgv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Changes the folder in the child only. The zip run can thus name "logs" relative to root, while
  // this process keeps its own working folder.
  posix_spawn_file_actions_addchdir_np(&fa, a_strFolder.c_str());
  pid_t pid = 0;
  const int iRc = posix_spawnp(&pid, vecArgv[0], &fa, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (iRc != 0) return -1;
  int iStatus = 0;
  // Waits again when a signal interrupts the call.
  while (waitpid(pid, &iStatus, 0) < 0) {}
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// A folder of log files as the programs write them: stamped lines of a few
// kinds with changing numbers, 16 files of 4 MiB.
struct LogFolder {
  LogFolder() {
    std::string str = (fs::temp_directory_path() / "benchcoszipXXXXXX").string();
    if (mkdtemp(str.data()) == nullptr) std::abort();
    root = str;
    folder = root / "logs";
    fs::create_directories(folder / "old");
    // The fixed seed makes a given build write the same logs on each run, so archive sizes can be
    // compared between runs.
    std::mt19937 rng(42);
    const char* const aszText[] = {
        "usbpnp>>> COsDnsMonitor::Read answer from %u.%u.%u.%u ttl %u",
        "mem>>> addr:0x%08x  size:%7u  new COsFile",
        "task>>> <task><command>getstatus</command><id>%u</id></task> answered in %u ms",
        "E OsFileReadFile failed...%u <scanner%u.list>",
        "scan>>> page %u of job %u: %u x %u pixels, %u bytes",
    };
    for (int iFile = 0; iFile < 16; ++iFile) {
      // The first four files go to the subfolder: tavrok3.log lands in logs/old, tavrok4.log in
      // logs itself.
      std::ofstream ofs(folder / (iFile < 4 ? "old" : ".") / ("tavrok" + std::to_string(iFile) + ".log"));
      size_t size = 0;
      char sz[256];
      // Each file ends with the line that reaches 4 MiB, so it runs over by less than one line.
      // Sixteen of them make the 64 MiB that the benchmarks report as processed.
      while (size < 4u * 1024 * 1024) {
        int n = std::snprintf(sz, sizeof(sz), "2026/12/27 04:%02u:%02u.%03u %5u %-8s ", unsigned(rng() % 60),
                              unsigned(rng() % 60), unsigned(rng() % 1000), unsigned(rng() % 40000), "tavrok");
        // Five numbers are passed whatever the format; snprintf ignores those that a shorter one,
        // such as the second with its two fields, doesn't use.
        n += std::snprintf(sz + n, sizeof(sz) - n, aszText[rng() % 5], unsigned(rng() % 256), unsigned(rng() % 256),
                           unsigned(rng() % 9000), unsigned(rng() % 1000), unsigned(rng() % 100000));
        // Overwrites the terminating null, which the write below doesn't need because it is given
        // the length.
        sz[n++] = '\n';
        ofs.write(sz, n);
        size += size_t(n);
      }
    }
  }
  ~LogFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path folder;
};

LogFolder& Logs() {
  static LogFolder s_logfolder;
  return s_logfolder;
}

COsMem& Mem() {
  // Held by pointer and never deleted, so no destructor runs for it at exit. The COsZip benchmarks
  // call Mem before they make their first COsZip.
  static COsMem* s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  return *s_posmem;
}

void BM_COsZipCompress(benchmark::State& a_state) {
  Mem();
  const std::string strZip = (Logs().root / "coszip.zip").string();
  for (auto _ : a_state) {
    fs::remove(strZip);
    COsZip oszip;
    if (oszip.Compress(strZip.c_str(), "", "", Logs().folder.c_str(), true, nullptr, nullptr) != OS_STS_SUCCESS) {
      a_state.SkipWithError("Compress failed");
    }
  }
  a_state.counters["archive_bytes"] = double(fs::file_size(strZip));
  a_state.SetBytesProcessed(int64_t(a_state.iterations()) * 64 * 1024 * 1024);
}

void BM_ZipProgram(benchmark::State& a_state) {
  const std::string strZip = (Logs().root / "zip9.zip").string();
  for (auto _ : a_state) {
    // zip updates an archive that already exists, so without this the later iterations would not
    // measure a full compression.
    fs::remove(strZip);
    if (Run({"zip", "-q", "-9", "-r", strZip, "logs"}, Logs().root.string()) != 0) {
      a_state.SkipWithError("zip failed");
    }
  }
  a_state.counters["archive_bytes"] = double(fs::file_size(strZip));
  a_state.SetBytesProcessed(int64_t(a_state.iterations()) * 64 * 1024 * 1024);
}

void BM_COsZipDecompress(benchmark::State& a_state) {
  Mem();
  const std::string strZip = (Logs().root / "zip9.zip").string();
  const fs::path pathTo = Logs().root / "out_coszip";
  for (auto _ : a_state) {
    // Emptying the target stays off the clock, and each iteration extracts into a new folder
    // instead of overwriting files.
    a_state.PauseTiming();
    fs::remove_all(pathTo);
    fs::create_directories(pathTo);
    a_state.ResumeTiming();
    COsZip oszip;
    if (oszip.Decompress(strZip.c_str(), "", pathTo.c_str(), nullptr, nullptr, false) != OS_STS_SUCCESS) {
      a_state.SkipWithError("Decompress failed");
    }
  }
  a_state.SetBytesProcessed(int64_t(a_state.iterations()) * 64 * 1024 * 1024);
}

void BM_UnzipProgram(benchmark::State& a_state) {
  const std::string strZip = (Logs().root / "zip9.zip").string();
  const fs::path pathTo = Logs().root / "out_unzip";
  for (auto _ : a_state) {
    a_state.PauseTiming();
    fs::remove_all(pathTo);
    fs::create_directories(pathTo);
    a_state.ResumeTiming();
    if (Run({"unzip", "-q", "-o", strZip, "-d", pathTo.string()}) != 0) a_state.SkipWithError("unzip failed");
  }
  a_state.SetBytesProcessed(int64_t(a_state.iterations()) * 64 * 1024 * 1024);
}

}  // namespace

// The zip program runs first: its archive is the one both extractors read.
BENCHMARK(BM_ZipProgram)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The count is fixed, so the library doesn't repeat these long runs to find one. Wall-clock time
// makes the two sides comparable, since a child's CPU time isn't part of this process's own.
BENCHMARK(BM_COsZipCompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnzipProgram)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_COsZipDecompress)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();

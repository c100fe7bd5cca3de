// The cost of one log line, printed and filtered out, beside spdlog's
// synchronous file sink writing a line of the same length.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "os_coslog.h"

namespace {

// About the length of a typical trace message.
constexpr const char* kMessage = "usb>>> transfer done...<%d> bytes:%d pipe:<%s>";

class Folder {
 public:
  Folder() {
    const char* szTmp = std::getenv("TMPDIR");
    std::string pattern = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/bench-coslog-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (std::getenv("BENCH_KEEP_LOGS") == nullptr) std::filesystem::remove_all(m_path, ec);
  }
  std::string File(const char* a_szName) const { return m_path + "/" + a_szName; }

 private:
  std::string m_path;
};

Folder& TheFolder() {
  static Folder s_folder;
  return s_folder;
}

void BM_CosLogEnabledLine(benchmark::State& a_state) {
  COsLog log("bench", TheFolder().File("enabled.log").c_str(), 0x1, nullptr);
  int i = 0;
  for (auto _ : a_state) log.Print(__FILE__, __LINE__, OS_LOG_TRACE, kMessage, ++i, 4096, "bulk-in");
}
BENCHMARK(BM_CosLogEnabledLine);

void BM_CosLogGuardedTraceOff(benchmark::State& a_state) {
  COsLog log("bench", TheFolder().File("off.log").c_str(), 0, nullptr);
  COsLog* pSaved = g_poslog;
  g_poslog = &log;
  int i = 0;
  for (auto _ : a_state) OSTRACE(OS_LOG_TRACE, kMessage, ++i, 4096, "bulk-in");
  g_poslog = pSaved;
}
BENCHMARK(BM_CosLogGuardedTraceOff);

void BM_CosLogFilteredLevel(benchmark::State& a_state) {
  // Errors-only mode: an unguarded trace is dropped by the level filter.
  COsLog log("bench", TheFolder().File("filtered.log").c_str(), 0x801, nullptr);
  int i = 0;
  for (auto _ : a_state) log.Print(__FILE__, __LINE__, OS_LOG_TRACE, kMessage, ++i, 4096, "bulk-in");
}
BENCHMARK(BM_CosLogFilteredLevel);

void BM_CosLogLevelTest(benchmark::State& a_state) {
  COsLog log("bench", TheFolder().File("leveltest.log").c_str(), 0, nullptr);
  COsLog* volatile plog = &log;
  for (auto _ : a_state) benchmark::DoNotOptimize(plog->GetDebug());
}
BENCHMARK(BM_CosLogLevelTest);

// spdlog formats the same kinds of fields (time to the microsecond, source
// file and line, thread, level); the filler makes its lines as long as ours.
constexpr const char* kSpdPattern = "%H%M%S%f %-32s %5# T%t V%L %v";
constexpr const char* kSpdMessage = "00001     0 S9 usb>>> transfer done...<{}> bytes:{} pipe:<{}>";

void RunSpdlog(benchmark::State& a_state, const char* a_szName, bool a_bFlushEveryLine) {
  auto plogger = spdlog::basic_logger_mt(a_szName, TheFolder().File(a_szName), true);
  plogger->set_pattern(kSpdPattern);
  plogger->set_level(spdlog::level::trace);
  if (a_bFlushEveryLine) plogger->flush_on(spdlog::level::trace);
  const spdlog::source_loc loc{__FILE__, __LINE__, SPDLOG_FUNCTION};
  int i = 0;
  for (auto _ : a_state) plogger->log(loc, spdlog::level::info, kSpdMessage, ++i, 4096, "bulk-in");
  plogger->flush();
  spdlog::drop(a_szName);
}

void BM_SpdlogFileLine(benchmark::State& a_state) { RunSpdlog(a_state, "spdlog_buffered.log", false); }
BENCHMARK(BM_SpdlogFileLine);

void BM_SpdlogFileLineFlushed(benchmark::State& a_state) { RunSpdlog(a_state, "spdlog_flushed.log", true); }
BENCHMARK(BM_SpdlogFileLineFlushed);

}  // namespace

BENCHMARK_MAIN();

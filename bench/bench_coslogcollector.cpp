// A log line through the log collector against a line the log writes to its
// own file, in the same run. The server runs in a child process, as it would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_coslogcollector.h"
#include "os_cosmem.h"

namespace {

// Times one printed log line on two routes: to a log's own file, and through a log that was passed
// to Reconfigure while a collector server runs. main sets this root folder and then forks; the
// child starts the server and sleeps, and the parent runs the benchmarks. Each process calls
// SetUpWorld after the fork, so each has its own memory manager, configuration and log under the
// shared folder.
std::string g_strRoot;

void SetUpWorld(const char* a_szLogPath) {
  new COsMem(OS_MEMMETHOD_MALLOC, true);
  auto* pcfg = new COsCfg("lcbench", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
  pcfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, g_strRoot.c_str());
  pcfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, g_strRoot.c_str());
  g_poslog = new COsLog("lcbench", a_szLogPath, 8, nullptr);
}

void BM_LineOwnFile(benchmark::State& a_state) {
  COsLog log("direct", (g_strRoot + "/direct.log").c_str(), 8, nullptr);
  for (auto _ : a_state) log.Print(__FILE__, __LINE__, OS_LOG_TRACE, "line %d of the benchmark", 42);
}
BENCHMARK(BM_LineOwnFile);

void BM_LineCollector(benchmark::State& a_state) {
  const std::string strPath = g_strRoot + "/collected.log";
  COsLog log("collected", strPath.c_str(), 8, nullptr);
  log.Reconfigure(strPath.c_str(), 8, nullptr, nullptr);
  for (auto _ : a_state) log.Print(__FILE__, __LINE__, OS_LOG_TRACE, "line %d of the benchmark", 42);
}
BENCHMARK(BM_LineCollector);

}  // namespace

int main(int argc, char** argv) {
  char szRoot[] = "/tmp/lcbench-XXXXXX";
  if (mkdtemp(szRoot) == nullptr) return 1;
  g_strRoot = szRoot;
  const pid_t pid = fork();
  if (pid == 0) {
    SetUpWorld((g_strRoot + "/server.log").c_str());
    COsLogCollector server(nullptr);
    if (server.Start() != OS_STS_SUCCESS) _exit(1);
    pause();
    _exit(0);
  }
  SetUpWorld(nullptr);
  // Polls every 5 ms for at most about 2 seconds, then goes on either way.
  for (int i = 0; i < 400 && !OsLogCollectorIsRunning(); ++i) usleep(5000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The signal ends the child's pause, and waitpid makes sure it is gone before its folder is
  // removed.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_strRoot, ec);
  return 0;
}

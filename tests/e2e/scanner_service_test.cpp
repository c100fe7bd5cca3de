// The demo scanner service as its clients see it: the program installed as
// the service's program on a private tree, run with the demo's driver
// family, and a client process of the same user, with per-user folders, that
// asks whether the service runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosusbvms.h"
#include "osp_namedsync.h"  // where the service's instance object lies
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

extern char** environ;

// A client of the service: asks whether the service runs for it. Arguments:
// shared folder, system folder, log folder. Line out: "running <pid>
// <object name>" or "none".
OS_TEST_PEER(demo_client) {
  if (argc < 4) return 2;
  // Per-user folders: the service counts only with its instance object.
  ::setenv("QXR_USEUSERSFOLDER", "1", 1);
  ostest::TestMem mem;
  static const char s_aszVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};
  COsCfg* poscfg = new COsCfg("democlient", OS_CFGENTITY_APPUTILITY, nullptr, s_aszVersion, false, "");
  const std::string strShared = argv[1], strLegacy = strShared + "/legacy", strSystem = argv[2], strLog = argv[3];
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, strLegacy.c_str());
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, strSystem.c_str());
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, strLog.c_str());
  uint64_t u64Pid = 0;
  char szName[256] = "";
  if (IsVmScannerServiceRunning(&u64Pid) && OsUsbVmScannerServiceObjectName(u64Pid, szName, sizeof(szName))) {
    std::printf("running %llu %s\n", static_cast<unsigned long long>(u64Pid), szName);
  } else {
    std::printf("none\n");
  }
  std::fflush(stdout);
  delete poscfg;
  return 0;
}

namespace {

// The demo service, its output on a pipe; killed by its pid if still there.
class DemoService {
 public:
  DemoService(const std::string& a_strProgram, const std::vector<std::string>& a_vecArgs,
              const std::vector<std::string>& a_vecEnv) {
    int aiPipe[2];
    if (::pipe2(aiPipe, O_CLOEXEC) != 0) return;
    m_iOut = aiPipe[0];
    std::vector<std::string> vecArgs = {a_strProgram};
    vecArgs.insert(vecArgs.end(), a_vecArgs.begin(), a_vecArgs.end());
    std::vector<char*> vecArgv;
    for (std::string& str : vecArgs) vecArgv.push_back(str.data());
    vecArgv.push_back(nullptr);
    std::vector<std::string> vecEnv;
    for (char** ppsz = environ; *ppsz; ++ppsz) vecEnv.emplace_back(*ppsz);
    vecEnv.insert(vecEnv.end(), a_vecEnv.begin(), a_vecEnv.end());
    std::vector<char*> vecEnvp;
    for (std::string& str : vecEnv) vecEnvp.push_back(str.data());
    vecEnvp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 2);
    if (posix_spawn(&m_pid, a_strProgram.c_str(), &actions, nullptr, vecArgv.data(), vecEnvp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(aiPipe[1]);
  }
  ~DemoService() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_iOut >= 0) ::close(m_iOut);
  }
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  pid_t Pid() const { return m_pid; }
  const std::string& Output() const { return m_strOut; }
  // Reads its output until a line starts with the text; false when it ended
  // or the time ran out first.
  bool WaitFor(const std::string& a_strStart, int a_iTimeoutMs = 30000) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    for (;;) {
      std::istringstream in(m_strOut);
      for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.rfind(a_strStart, 0) == 0) return true;
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
      pollfd pfd{m_iOut, POLLIN, 0};
      if (ms <= 0 || ::poll(&pfd, 1, static_cast<int>(ms)) != 1) return false;
      char ac[4096];
      const ssize_t n = ::read(m_iOut, ac, sizeof(ac));
      if (n <= 0) return false;
      m_strOut.append(ac, static_cast<size_t>(n));
    }
  }
  // Sends the signal and answers its exit code; -1 when it did not exit
  // by itself within the time (it is killed then).
  int Stop(int a_iSignal, int a_iTimeoutMs = 30000) {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, a_iSignal);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    int iStatus = 0;
    while (::waitpid(m_pid, &iStatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= tEnd) return -1;
      ::usleep(10000);
    }
    m_pid = -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_iOut = -1;
  std::string m_strOut;
};

// Whether the named event still has its files.
bool ObjectFilesThere(const std::string& a_strName) {
  char szFolder[512];
  char szLock[512];
  if (!osp::NamedSyncFolder(szFolder, sizeof(szFolder)) ||
      !osp::NamedSyncFileName(osp::SyncKind::Event, a_strName.c_str(), szLock, sizeof(szLock))) {
    ADD_FAILURE() << "no folder or file name for " << a_strName;
    return true;
  }
  const std::string strLock = std::string(szFolder) + "/" + szLock;
  const std::string strObject = strLock.substr(0, strLock.size() - 5);
  std::error_code ec;
  return std::filesystem::exists(strLock, ec) || std::filesystem::exists(strObject, ec);
}

struct StopCase {
  const char* szName;
  int iSignal;
};

class DemoServiceStop : public ::testing::TestWithParam<StopCase> {};

// A client of the user hears that the service runs, with no help; once the
// service has ended, by either stop, its instance object is gone.
TEST_P(DemoServiceStop, ClientsKnowItRunsAndItsObjectGoesWithIt) {
  ostest::TempDir dir;
  const std::string strShared = dir.File("shared"), strSystem = strShared + "/system", strLog = dir.File("cfg");
  std::filesystem::create_directories(strSystem + "/vmscannerservice");
  std::filesystem::create_directories(strLog);
  // Installed where clients look for the service's program.
  const std::string strProgram = strSystem + "/vmscannerservice/vmscannerservice";
  std::filesystem::copy_file(SCANNER_SERVICE_PATH, strProgram);
  ::chmod(strProgram.c_str(), 0755);
  const std::string strFamily = std::filesystem::path(SCANNER_FAMILY_LIB).parent_path().string();

  // USB only: the demo's family would have it watch the machine's network.
  DemoService service(
      strProgram, {strFamily, strShared},
      {"QXR_USEUSERSFOLDER=1", "QXR_MONITORMASK=9", "QXR_LOGDIR=" + strLog, "QXR_SHGETFOLDERPATH=" + strLog});
  ASSERT_GT(service.Pid(), 0);
  ASSERT_TRUE(service.WaitFor("scanner_service: ready")) << service.Output();

  ostest::PeerProcess client;
  ASSERT_TRUE(client.Start("demo_client", {strShared, strSystem, strLog}));
  const std::string strAnswer = client.ReadLine();
  EXPECT_EQ(ostest::ExitCodeOf(client.End()), 0);
  const std::string strRunning = "running " + std::to_string(service.Pid()) + " ";
  ASSERT_EQ(strAnswer.rfind(strRunning, 0), 0u) << strAnswer << "\n" << service.Output();
  const std::string strObject = strAnswer.substr(strRunning.size());
  EXPECT_TRUE(ObjectFilesThere(strObject)) << strObject;

  EXPECT_EQ(service.Stop(GetParam().iSignal), 0) << service.Output();
  EXPECT_FALSE(ObjectFilesThere(strObject)) << strObject;
}

INSTANTIATE_TEST_SUITE_P(DemoService, DemoServiceStop,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Interrupt", SIGINT}),
                         [](const auto& i) { return std::string(i.param.szName); });

}  // namespace

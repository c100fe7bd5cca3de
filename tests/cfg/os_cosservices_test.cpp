#include "os_cosservices.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

// The start-up state is read and set directly.
#include "internal/cfg/cosargs_state.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_coscfgenv.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslocale.h"
#include "os_costhread.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

// This program describes itself as the host does.
const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>apputility</entity>\n\t<loglevel>0</loglevel>\n</arguments>";

namespace {

using ostest::ScopedEnv;

constexpr int32_t kWaitMs = 30000;

bool StartsWith(const std::string& a_str, const std::string& a_strStart) {
  return a_str.compare(0, a_strStart.size(), a_strStart) == 0;
}

bool EndsWith(const std::string& a_str, const std::string& a_strEnd) {
  return a_str.size() >= a_strEnd.size() &&
         a_str.compare(a_str.size() - a_strEnd.size(), a_strEnd.size(), a_strEnd) == 0;
}

// Every folder the library computes lies under one private tree.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest()
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()),
        m_envLogDir("QXR_LOGDIR", (m_dir.Path() + "/logs").c_str()),
        m_envConfig("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str()),
        m_envData("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str()) {}

  ~ServicesTest() override {
    // A failed test must not leave a session to the next one.
    if (g_poslog != nullptr || g_poscfg != nullptr) OsServicesStop();
  }

  // The lines of one spawned peer run, from a copy of this program.
  std::vector<std::string> RunPeer(const std::string& a_strProgram, const char* a_szSessions,
                                   const char* a_szEntity = nullptr, const char* a_szPeer = "services") {
    ostest::TestMem mem;
    ostest::ThreadPeer peer(kWaitMs);
    std::vector<std::string> vstrArgs{a_szSessions};
    if (a_szEntity != nullptr) vstrArgs.push_back(a_szEntity);
    EXPECT_EQ(peer.Start(a_szPeer, vstrArgs, a_strProgram.c_str()), OS_STS_SUCCESS);
    const std::string strOut = peer.ReadAll();
    return ostest::SplitLines(strOut);
  }

  // This program under another file name, which the library names the
  // process after; in a folder of its own, beside nothing else.
  std::string ProgramCopy(const char* a_szFile) {
    const std::string strCopy = m_dirPrograms.File(a_szFile);
    std::filesystem::copy_file(ostest::TestProgram(), strCopy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(strCopy, std::filesystem::perms::owner_all);
    return strCopy;
  }

  static std::string Field(const std::string& a_strLine, const std::string& a_strName) {
    const size_t sizeAt = a_strLine.find(a_strName + "=");
    if (sizeAt == std::string::npos) return "<missing>";
    const size_t sizeValue = sizeAt + a_strName.size() + 1;
    return a_strLine.substr(sizeValue, a_strLine.find(' ', sizeValue) - sizeValue);
  }

  ostest::TempDir m_dir;
  ScopedEnv m_envRoot;
  ScopedEnv m_envLogDir;
  ScopedEnv m_envConfig;
  ScopedEnv m_envData;
  ostest::TempDir m_dirPrograms;
};

std::string LogPath() {
  char szPath[512] = "";
  if (g_poslog != nullptr) g_poslog->GetPath(szPath, sizeof(szPath));
  return szPath;
}

bool BrokenPipeIgnored() {
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

// The host: no parent, so it computes its root, publishes the settings for
// its children and logs under <root>/[<model>/]vuzo/log/<name>/<name>.log.
TEST_F(ServicesTest, HostSessionsTwiceInOneProcess) {
  ScopedEnv envDebug("QXR_DEBUG", "1");
  ASSERT_EQ(g_posmem, nullptr);
  for (int iSession = 0; iSession < 2; ++iSession) {
    SCOPED_TRACE(iSession);
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_NE(g_poslog, nullptr);
    EXPECT_NE(g_poscfg, nullptr);
    EXPECT_NE(g_poslocale, nullptr);
    EXPECT_NE(g_posmem, nullptr);
    EXPECT_TRUE(BrokenPipeIgnored());
    EXPECT_STREQ(cosargs::GetState()->szUniqueName, "os_cosservices_test");

    const std::string strLog = LogPath();
    EXPECT_TRUE(StartsWith(strLog, m_dir.Path() + "/")) << strLog;
    EXPECT_TRUE(EndsWith(strLog, "/vuzo/log/os_cosservices_test/os_cosservices_test.log")) << strLog;
    // The children are told where the log folder lies.
    char szPublished[OS_ARGUMENTS_SIZE] = "";
    EXPECT_EQ(GetEnv("QXR_OSSERVICESARGUMENTS", "", sizeof(szPublished), szPublished, false), OS_STS_SUCCESS);
    EXPECT_NE(std::strstr(szPublished, "/vuzo/log"), nullptr) << szPublished;

    OsServicesStop();
    EXPECT_EQ(g_poslog, nullptr);
    EXPECT_EQ(g_poscfg, nullptr);
    EXPECT_EQ(g_poslocale, nullptr);
    EXPECT_EQ(g_posmem, nullptr);
    EXPECT_TRUE(GetEnvIsMissing("QXR_OSSERVICESARGUMENTS"));
    EXPECT_STREQ(OsServicesGetArguments(), "");

    // The log survives every other singleton: its last lifecycle line is the stop.
    const std::vector<std::string> vstrLines = ostest::SplitLines(ostest::ReadFile(strLog));
    std::vector<std::string> vstrLifecycle;
    for (const std::string& str : vstrLines) {
      if (str.find("### OsServices") != std::string::npos) vstrLifecycle.push_back(str);
    }
    ASSERT_GE(vstrLifecycle.size(), 2u) << strLog;
    EXPECT_NE(vstrLifecycle.front().find("### OsServicesStart..."), std::string::npos);
    EXPECT_NE(vstrLifecycle.back().find("### OsServicesStop..."), std::string::npos);
    // A utility's folder is not a session folder: it stays.
    EXPECT_TRUE(OsFileExists(strLog.c_str()));
  }
}

// A level asked for from outside, even a switch bit alone, turns the
// configured "0" on.
TEST_F(ServicesTest, OutsideLevelTurnsDebugOn) {
  struct Case {
    const char* szDebug;
    const char* szTag;
  };
  for (const Case& c : {Case{nullptr, "0"}, Case{"4", "1"}}) {
    SCOPED_TRACE(c.szDebug ? c.szDebug : "unset");
    ScopedEnv envDebug("QXR_DEBUG", c.szDebug);
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    ASSERT_NE(g_poscfg, nullptr);
    EXPECT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG), c.szTag);
    OsServicesStop();
  }
}

TEST_F(ServicesTest, KeepsMemoryManagerInstalledBefore) {
  ostest::TestMem mem;
  ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(g_posmem, mem.Mem());
  OsServicesStop();
  // Its owner still holds it and can use it.
  EXPECT_EQ(g_posmem, mem.Mem());
  void* pv = OsMemAlloc(16, __FILE__, __LINE__, OS_LOG_MEM, true, "after stop");
  ASSERT_NE(pv, nullptr);
  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(mem.Mem()->GetCurrentCount(), 0);
}

// An application that received nothing owns its session folder "log.<time>":
// it is removed at stop when logging was off, kept when it was on; every
// session of the process gets its own.
TEST_F(ServicesTest, ChildSessionsOwnTheirLogFolders) {
  struct Case {
    const char* szDebug;
    int iLeft;
  };
  for (const Case& c : {Case{nullptr, 0}, Case{"1", 1}}) {
    SCOPED_TRACE(c.szDebug ? c.szDebug : "off");
    ScopedEnv envDebug("QXR_DEBUG", c.szDebug);
    const std::vector<std::string> vstrLines = RunPeer(ProgramCopy("services_peer"), "2");
    ASSERT_EQ(vstrLines.size(), 4u);
    std::vector<std::string> vstrFolders;
    for (int i = 0; i < 2; ++i) {
      const std::string& strStart = vstrLines[size_t(2 * i)];
      const std::string& strStop = vstrLines[size_t(2 * i + 1)];
      EXPECT_EQ(Field(strStart, "start"), "0");
      EXPECT_EQ(Field(strStart, "unique"), "services_peer");
      EXPECT_EQ(Field(strStart, "singletons"), "1");
      EXPECT_EQ(Field(strStart, "sigpipe"), "ign");
      EXPECT_EQ(Field(strStart, "logdir_made"), "1") << strStart;
      const std::string strFolder = Field(strStart, "logdir");
      EXPECT_TRUE(StartsWith(strFolder, m_dir.Path() + "/logs/log.")) << strFolder;
      vstrFolders.push_back(strFolder);
      EXPECT_EQ(Field(strStop, "singletons"), "0");
      EXPECT_EQ(Field(strStop, "logdir_left"), std::to_string(c.iLeft)) << strStop;
      EXPECT_EQ(OsFileExists(strFolder.c_str()), c.iLeft == 1);
    }
    EXPECT_NE(vstrFolders[0], vstrFolders[1]);
    if (c.iLeft == 1) {
      const std::string strLog = ostest::ReadFile(vstrFolders[1] + "/services_peer.log");
      const size_t sizeStart = strLog.find("### OsServicesStart...");
      ASSERT_NE(sizeStart, std::string::npos) << strLog;
      EXPECT_NE(strLog.find("### OsServicesStop...", sizeStart), std::string::npos);
    }
  }
}

// A host started by a parent takes the parent's log folder and root path.
TEST_F(ServicesTest, ChildOfAParentLogsUnderTheParentsFolder) {
  const std::string strLogPath = m_dir.File("parentlogs");
  const std::string strRoot = m_dir.File("parentroot");
  {
    ostest::TestMem mem;
    SStrCpy(cosargs::GetState()->szUniqueName, sizeof(cosargs::GetState()->szUniqueName), "parent");
    OsServicesBuildArguments(strLogPath.c_str(), "", "0", nullptr, strRoot.c_str(), strRoot.c_str(), nullptr, false,
                             false);
  }
  const std::vector<std::string> vstrLines = RunPeer(ProgramCopy("services_peer"), "1", "apputility");
  OsServicesClearArguments(OS_CLEARARGUMENTS_TEXT | OS_CLEARARGUMENTS_ALL);
  cosargs::GetState()->szUniqueName[0] = 0;
  ASSERT_EQ(vstrLines.size(), 2u);
  EXPECT_EQ(Field(vstrLines[0], "start"), "0");
  EXPECT_EQ(Field(vstrLines[0], "logfile"), strLogPath + "/services_peer/services_peer.log");
  EXPECT_EQ(Field(vstrLines[0], "root"), strRoot);
  // The parent's folder is not the child's to remove.
  EXPECT_EQ(Field(vstrLines[1], "logdir_left"), "1");
}

// A child keeps the session its parent handed down: an interface open
// starts a session of its own only when the task says "<inherit>false".
TEST_F(ServicesTest, ChildKeepsItsParentsSessionUnlessTheTaskSaysOtherwise) {
  const std::string strLogPath = m_dir.File("parentlogs");
  const std::string strRoot = m_dir.File("parentroot");
  {
    ostest::TestMem mem;
    SStrCpy(cosargs::GetState()->szUniqueName, sizeof(cosargs::GetState()->szUniqueName), "parent");
    OsServicesBuildArguments(strLogPath.c_str(), "", "0", nullptr, strRoot.c_str(), strRoot.c_str(), nullptr, false,
                             false);
  }
  const std::vector<std::string> vstrLines = RunPeer(ProgramCopy("iopen_peer"), "1", nullptr, "iopen");
  OsServicesClearArguments(OS_CLEARARGUMENTS_TEXT | OS_CLEARARGUMENTS_ALL);
  cosargs::GetState()->szUniqueName[0] = 0;
  ASSERT_EQ(vstrLines.size(), 3u);
  EXPECT_TRUE(StartsWith(vstrLines[0], strLogPath)) << vstrLines[0];
  EXPECT_EQ(vstrLines[1], vstrLines[0]);
  // The caller's name the parent handed down wins over the task's.
  EXPECT_NE(vstrLines[2], vstrLines[0]);
  EXPECT_TRUE(std::regex_search(vstrLines[2], std::regex("/parent/log\\.[0-9]{20}$"))) << vstrLines[2];
}

// "*" names the process after its program file: lower case, cut at
// "wia.dll" and at the first dot.
TEST_F(ServicesTest, UniqueNameFromProgramFile) {
  struct Case {
    const char* szFile;
    const char* szUnique;
  };
  for (const Case& c : {Case{"ScanWia.dll", "scan"}, Case{"My.Tool.bin", "my"}, Case{"wia.dll", "wia"}}) {
    SCOPED_TRACE(c.szFile);
    const std::vector<std::string> vstrLines = RunPeer(ProgramCopy(c.szFile), "1");
    ASSERT_EQ(vstrLines.size(), 2u);
    EXPECT_EQ(Field(vstrLines[0], "unique"), c.szUnique);
  }
}

std::string Published() {
  char sz[OS_ARGUMENTS_SIZE] = "";
  if (GetEnv("QXR_OSSERVICESARGUMENTS", "", sizeof(sz), sz, false) != OS_STS_SUCCESS) return "";
  return sz;
}

std::string LogDirectory() { return g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY); }

std::string OpenTask(const std::string& a_strBody) {
  return "<task>\n\t<interfaceopen></interfaceopen>\n" + a_strBody + "</task>\n";
}

// An interface open starts a new session for its caller: a session log
// folder "log.<stamp>" below the caller's folder, the level of the task or
// of the caller's const.ini, and the settings for children published anew.
TEST_F(ServicesTest, InterfaceOpenStartsANewSession) {
  ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  const std::string strFirstLog = LogDirectory();
  OsServicesInterfaceOpen(OpenTask("\t<callername>tester</callername>\n\t<logging>on</logging>\n").c_str(), true);
  const std::string strSession = LogDirectory();
  ASSERT_NE(strSession, strFirstLog);
  EXPECT_TRUE(StartsWith(strSession, m_dir.Path() + "/")) << strSession;
  EXPECT_TRUE(std::regex_search(strSession, std::regex("/tester/log\\.[0-9]{20}$"))) << strSession;
  const std::string strCaller = strSession.substr(0, strSession.rfind('/'));
  EXPECT_TRUE(std::filesystem::is_directory(strCaller)) << strCaller;
  EXPECT_EQ(g_poslog->GetDebug(), 1u);
  EXPECT_STREQ(cosargs::GetState()->szUniqueName, "tester");
  // Rebuilt for the children, published when the caller asks for it.
  for (const std::string& strArguments : {std::string(OsServicesGetArguments()), Published()}) {
    EXPECT_NE(strArguments.find("<logpath><![CDATA[" + strSession + "]]></logpath>"), std::string::npos)
        << strArguments;
    EXPECT_NE(strArguments.find("<frominterfaceopen>true</frominterfaceopen>"), std::string::npos);
    EXPECT_NE(strArguments.find("<callersuniquename>tester</callersuniquename>"), std::string::npos);
  }

  // The caller's own const.ini wins over the task's level; a second open a
  // moment later is a session of its own.
  ostest::WriteFile(strCaller + "/const.ini", "[dsIdentity]\nDebug=3\n");
  OsServicesInterfaceOpen(
      OpenTask("\t<callername>tester</callername>\n\t<logging>on</logging>\n\t<logginglevel>7</logginglevel>\n")
          .c_str(),
      false);
  EXPECT_NE(LogDirectory(), strSession);
  EXPECT_EQ(LogDirectory().substr(0, strCaller.size()), strCaller);
  EXPECT_EQ(g_poslog->GetDebug(), 3u);
  OsServicesStop();
}

TEST_F(ServicesTest, InterfaceOpenLevelFromTheTask) {
  struct Case {
    const char* szLogging;
    const char* szLevel;
    uint32_t u32Level;
  };
  const Case acase[] = {{"on", nullptr, 1}, {"on", "7", 7}, {"off", "7", 0}, {nullptr, "5", 5}, {nullptr, nullptr, 0}};
  ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  int i = 0;
  for (const Case& c : acase) {
    SCOPED_TRACE(i);
    std::string strBody = "\t<callername>level" + std::to_string(i++) + "</callername>\n";
    if (c.szLogging != nullptr) strBody += std::string("\t<logging>") + c.szLogging + "</logging>\n";
    if (c.szLevel != nullptr) strBody += std::string("\t<logginglevel>") + c.szLevel + "</logginglevel>\n";
    OsServicesInterfaceOpen(OpenTask(strBody).c_str(), false);
    EXPECT_EQ(g_poslog->GetDebug(), c.u32Level);
  }
  // Without "<interfaceopen>" nothing changes.
  const std::string strSession = LogDirectory();
  OsServicesInterfaceOpen("<task><callername>other</callername></task>", false);
  EXPECT_EQ(LogDirectory(), strSession);
  OsServicesStop();
}

// The caller and user names become folders: a name that is not one plain
// folder name would place the session (and the per-user folders) anywhere,
// so such a task changes nothing.
TEST_F(ServicesTest, InterfaceOpenRefusesAHostileCallerOrUserName) {
  const std::string strLong(70, 'a');
  const std::string astrNames[] = {"../../evil",  "evil/../../x", "..",     ".",
                                   "a\\..\\evil", "evil\x01",     "evil\n", strLong};
  ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
  const std::string strSession = LogDirectory();
  const std::string strArguments = OsServicesGetArguments();
  for (const std::string& strName : astrNames) {
    SCOPED_TRACE(strName);
    OsServicesInterfaceOpen(OpenTask("\t<callername>" + strName + "</callername>\n").c_str(), false);
    if (strName != strLong) {
      OsServicesInterfaceOpen(
          OpenTask("\t<callername>tester</callername>\n\t<username>" + strName + "</username>\n").c_str(), false);
    }
    EXPECT_EQ(LogDirectory(), strSession);
    EXPECT_EQ(OsServicesGetArguments(), strArguments);
    EXPECT_STREQ(OsCfgGetTaskUserName(), "");
  }
  EXPECT_NE(ostest::ReadFile(LogPath()).find("interface open refused"), std::string::npos);
  OsServicesStop();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.Path())) {
    if (entry.path().filename().string().rfind("evil", 0) == 0) ADD_FAILURE() << entry.path();
    if (entry.path().filename() == "tester") ADD_FAILURE() << entry.path();
  }
}

}  // namespace

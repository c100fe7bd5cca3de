// The log collector with real processes: a server peer, client peers that log
// numbered lines through their own COsLog, and the files they end up in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_coslogcollector.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosxmltext.h"
#include "other_user.h"
#include "peer_process.h"
#include "test_files.h"
// The path rule of the server is checked case by case without a server.
#include "internal/task/coslogcollector_impl.h"
// The lock file is held here as a server would hold it, without one.
#include "osp_file.h"

namespace {

// What every peer sets up: memory, configuration with the common folder of
// the lock file and the log folder, and its own log.
struct PeerWorld {
  std::unique_ptr<COsMem> pmem;
  std::unique_ptr<COsCfg> pcfg;
  COsLog* plog = nullptr;
  PeerWorld(const char* a_szCommon, const char* a_szLogDir, const char* a_szLogPath) {
    pmem = std::make_unique<COsMem>(OS_MEMMETHOD_MALLOC, true);
    pcfg = std::make_unique<COsCfg>("lctest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = pcfg.get();
    pcfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, a_szCommon);
    pcfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, a_szLogDir);
    plog = new COsLog("lctest", a_szLogPath, 8, nullptr);
    g_poslog = plog;
  }
  ~PeerWorld() {
    delete plog;
    g_poscfg = nullptr;
    pcfg.reset();
  }
};

// The server holds its lock file before it writes its address there: it
// serves once both are true.
bool ServerPublished(const std::string& a_strCommon) {
  for (int i = 0; i < 400; ++i) {
    if (OsLogCollectorIsRunning() &&
        ostest::ReadFile(a_strCommon + "/logcollector.txt").find("</port>") != std::string::npos) {
      return true;
    }
    usleep(5000);
  }
  return false;
}

std::string ReadStdinLine() {
  std::string str;
  if (!std::getline(std::cin, str)) return "";
  return str;
}

}  // namespace

// common logdir: runs the server until its standard input ends; "show"
// prints the clients it has.
OS_TEST_PEER(lcserver) {
  PeerWorld world(argv[1], argv[2], (std::string(argv[2]) + "/server.log").c_str());
  COsLogCollector collector(nullptr);
  const EOSSTS eossts = collector.Start();
  std::printf("%s\n", eossts == OS_STS_SUCCESS && ServerPublished(argv[1]) ? "ready" : "failed");
  std::fflush(stdout);
  for (std::string str = ReadStdinLine(); !str.empty(); str = ReadStdinLine()) {
    if (str == "show") {
      collector.Show(false);
      std::printf("end\n");
      std::fflush(stdout);
    }
  }
  collector.Stop();
  return 0;
}

// common logdir logpath tag count pause-us: logs "hello", says "ready",
// waits for "go", logs count numbered lines (saying "half" at half way),
// then ends its log and says "done".
OS_TEST_PEER(lcclient) {
  PeerWorld world(argv[1], argv[2], argv[3]);
  const std::string strTag = argv[4];
  const int iCount = std::atoi(argv[5]);
  const int iPauseUs = std::atoi(argv[6]);
  world.plog->Reconfigure(argv[3], 8, nullptr, nullptr);
  world.plog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "hello %s", strTag.c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  if (ReadStdinLine() != "go") return 2;
  for (int i = 0; i < iCount; ++i) {
    world.plog->Print(__FILE__, __LINE__, OS_LOG_TRACE, "seq %s %d", strTag.c_str(), i);
    if (i == iCount / 2) {
      std::printf("half\n");
      std::fflush(stdout);
    }
    if (iPauseUs > 0) usleep(static_cast<useconds_t>(iPauseUs));
  }
  delete world.plog;
  world.plog = nullptr;
  g_poslog = nullptr;
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

namespace {

class LogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strCommon = m_dir.File("common");
    m_strLogDir = m_dir.File("logs");
    std::filesystem::create_directories(m_strCommon);
    std::filesystem::create_directories(m_strLogDir);
  }

  void StartServer(const std::vector<std::string>& a_vecWrapper = {}) {
    if (a_vecWrapper.empty()) {
      ASSERT_TRUE(m_server.Start("lcserver", {m_strCommon, m_strLogDir}));
    } else {
      ASSERT_TRUE(
          m_server.StartWrapped(a_vecWrapper, "lcserver", {m_strCommon, m_strLogDir}, ostest::ProgramOthersMayRun()));
    }
    ASSERT_EQ(m_server.ReadLine(), "ready");
  }

  uint16_t ServerPort() {
    char szPort[16] = {};
    if (!OsXmlGetTagData(ostest::ReadFile(m_strCommon + "/logcollector.txt").c_str(), "<port>", "</port>", szPort,
                         sizeof(szPort), 1, 0)) {
      return 0;
    }
    return static_cast<uint16_t>(std::atoi(szPort));
  }

  std::vector<std::string> ServerClients() {
    std::vector<std::string> vec;
    if (!m_server.WriteLine("show")) return vec;
    for (std::string str = m_server.ReadLine(); !str.empty() && str != "end"; str = m_server.ReadLine()) {
      vec.push_back(str);
    }
    return vec;
  }

  // Runs the clients to their end: each logs a_iCount numbered lines.
  // A client with a wrapper runs through it (as another user).
  void RunClients(const std::vector<std::string>& a_vecPaths, int a_iCount, int a_iPauseUs, bool a_bKillAtHalf,
                  std::vector<std::string>* a_pvecShown,
                  const std::vector<std::vector<std::string>>& a_vecWrappers = {}) {
    std::vector<std::unique_ptr<ostest::PeerProcess>> vecClients;
    for (size_t i = 0; i < a_vecPaths.size(); ++i) {
      vecClients.push_back(std::make_unique<ostest::PeerProcess>());
      const std::vector<std::string> vecArgs = {m_strCommon,
                                                m_strLogDir,
                                                a_vecPaths[i],
                                                "c" + std::to_string(i),
                                                std::to_string(a_iCount),
                                                std::to_string(a_iPauseUs)};
      if (i < a_vecWrappers.size() && !a_vecWrappers[i].empty()) {
        ASSERT_TRUE(
            vecClients.back()->StartWrapped(a_vecWrappers[i], "lcclient", vecArgs, ostest::ProgramOthersMayRun()));
      } else {
        ASSERT_TRUE(vecClients.back()->Start("lcclient", vecArgs));
      }
      // One connects at a time: the server listens for one client at once.
      ASSERT_EQ(vecClients.back()->ReadLine(), "ready");
    }
    // Every header has reached the server once its "hello" has been written.
    if (a_pvecShown != nullptr) {
      for (int i = 0; i < 200; ++i) {
        *a_pvecShown = ServerClients();
        // A client accepted whose header its reader has not yet read shows
        // without a file.
        const bool bAllNamed =
            std::find(a_pvecShown->begin(), a_pvecShown->end(), "log: <(null)>\r") == a_pvecShown->end();
        if (a_pvecShown->size() >= a_vecPaths.size() && bAllNamed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (auto& pclient : vecClients) ASSERT_TRUE(pclient->WriteLine("go"));
    if (a_bKillAtHalf) {
      for (auto& pclient : vecClients) ASSERT_EQ(pclient->ReadLine(), "half");
      ASSERT_EQ(::kill(m_server.pid, SIGKILL), 0);
      m_server.Reap();
    }
    for (auto& pclient : vecClients) {
      std::string str = pclient->ReadLine();
      if (str == "half") str = pclient->ReadLine();
      EXPECT_EQ(str, "done");
      EXPECT_EQ(ostest::ExitCodeOf(pclient->End()), 0);
    }
  }

  // Every numbered line of the tag is in the file exactly once.
  static void ExpectEveryLineOnce(const std::string& a_strPath, const std::string& a_strTag, int a_iCount) {
    std::vector<int> vecSeen(a_iCount, 0);
    int iOther = 0;
    const std::string strKey = "seq " + a_strTag + " ";
    for (const std::string& strLine : ostest::SplitLines(ostest::ReadFile(a_strPath))) {
      const size_t sizeAt = strLine.find(strKey);
      if (sizeAt == std::string::npos) continue;
      const int iSeq = std::atoi(strLine.c_str() + sizeAt + strKey.size());
      if (iSeq >= 0 && iSeq < a_iCount) {
        ++vecSeen[iSeq];
      } else {
        ++iOther;
      }
    }
    int iMissing = 0;
    int iTwice = 0;
    for (int i : vecSeen) {
      if (i == 0) ++iMissing;
      if (i > 1) ++iTwice;
    }
    EXPECT_EQ(iMissing, 0) << a_strPath;
    EXPECT_EQ(iTwice, 0) << a_strPath;
    EXPECT_EQ(iOther, 0) << a_strPath;
  }

  void ExpectOwnUserAndRootServedOnly(const ostest::OtherUser* a_puserServer, const ostest::OtherUser& a_userOther);

  ostest::TempDir m_dir;
  std::string m_strCommon;
  std::string m_strLogDir;
  ostest::PeerProcess m_server;
};

TEST_F(LogCollectorTest, FourClientsAtOnceEveryLineOnceInItsOwnFile) {
  StartServer();
  std::vector<std::string> vecPaths;
  // The log drops lines while its folder is missing, so the folders exist.
  for (int i = 0; i < 4; ++i) {
    std::filesystem::create_directories(m_strLogDir + "/sub" + std::to_string(i));
    vecPaths.push_back(m_strLogDir + "/sub" + std::to_string(i) + "/client.log");
  }
  std::vector<std::string> vecShown;
  RunClients(vecPaths, 10000, 0, false, &vecShown);
  // Through the server: it knew every client's file (and made its folder).
  EXPECT_EQ(vecShown.size(), 4u);
  for (const std::string& strPath : vecPaths) {
    EXPECT_NE(std::find(vecShown.begin(), vecShown.end(), "log: <" + strPath + ">\r"), vecShown.end())
        << strPath << " among " << ::testing::PrintToString(vecShown);
  }
  for (int i = 0; i < 4; ++i) ExpectEveryLineOnce(vecPaths[i], "c" + std::to_string(i), 10000);
  m_server.End();
}

TEST_F(LogCollectorTest, ServerKilledMidRunClientsLoseNoLine) {
  StartServer();
  std::vector<std::string> vecPaths;
  for (int i = 0; i < 4; ++i) vecPaths.push_back(m_strLogDir + "/k" + std::to_string(i) + ".log");
  RunClients(vecPaths, 10000, 20, true, nullptr);
  for (int i = 0; i < 4; ++i) ExpectEveryLineOnce(vecPaths[i], "c" + std::to_string(i), 10000);
}

// Connects to the server as a client of its own would, sends the text and
// the end byte, and waits (bounded) until the server has closed the
// connection. Safe after fork. 0 when every connection was made.
int SendRaw(uint16_t a_u16Port, const std::vector<std::string>& a_vecTexts) {
  for (const std::string& strText : a_vecTexts) {
    // Between two clients the server has no listener for a moment.
    int iFd = -1;
    for (int iTry = 0; iTry < 400 && iFd < 0; ++iTry) {
      iFd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(a_u16Port);
      if (::connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(iFd);
        iFd = -1;
        const timespec ts = {0, 5000000};
        ::nanosleep(&ts, nullptr);
      }
    }
    if (iFd < 0) return 3;
    ::send(iFd, strText.data(), strText.size() + 1, MSG_NOSIGNAL);
    ::shutdown(iFd, SHUT_WR);
    char ach[256];
    pollfd pfd = {iFd, POLLIN, 0};
    while (::poll(&pfd, 1, 5000) == 1 && ::read(iFd, ach, sizeof(ach)) > 0) {}
    ::close(iFd);
  }
  return 0;
}

// A server of root, or of a user (a_puserServer), serves its own user's
// clients and root's; another user's connections are closed unread: the
// lines they send reach no file and the folders they ask for are not made,
// however often they come, and the refusal is logged once.
void LogCollectorTest::ExpectOwnUserAndRootServedOnly(const ostest::OtherUser* a_puserServer,
                                                      const ostest::OtherUser& a_userOther) {
  ostest::LetOthersThrough(m_dir.Path());
  const std::string strOwn = m_strLogDir + "/own.log";
  const std::string strRoot = m_strLogDir + "/root.log";
  std::vector<std::string> vecOwnWrapper;
  if (a_puserServer != nullptr) {
    vecOwnWrapper = a_puserServer->Wrapper();
    // Root's client opens its file before it connects: one the server may
    // write too.
    ostest::WriteFile(strRoot, "");
    for (const std::string& str : {m_strCommon, m_strLogDir, strRoot}) {
      ASSERT_EQ(::chown(str.c_str(), a_puserServer->Uid(), a_puserServer->Gid()), 0);
    }
  }
  StartServer(vecOwnWrapper);
  const uint16_t u16Port = ServerPort();
  ASSERT_NE(u16Port, 0);
  const std::string strServerLog = m_strLogDir + "/server.log";
  std::vector<std::string> vecTexts;
  for (int i = 0; i < 3; ++i) {
    for (const std::string& strPath : {strServerLog, m_strLogDir + "/made" + std::to_string(i) + "/f.log"}) {
      vecTexts.push_back("<log><logfile><![CDATA[" + strPath + "]]></logfile></log>FORGED LINE\r\n");
    }
  }
  EXPECT_EQ(a_userOther.Run([&] { return SendRaw(u16Port, vecTexts); }), 0);

  std::vector<std::string> vecShown;
  RunClients({strOwn, strRoot}, 500, 0, false, &vecShown, {vecOwnWrapper, {}});
  // Both went through the server, which opened their files.
  for (const std::string& strPath : {strOwn, strRoot}) {
    EXPECT_NE(std::find(vecShown.begin(), vecShown.end(), "log: <" + strPath + ">\r"), vecShown.end())
        << strPath << " among " << ::testing::PrintToString(vecShown);
  }
  EXPECT_EQ(vecShown.size(), 2u) << ::testing::PrintToString(vecShown);
  ExpectEveryLineOnce(strOwn, "c0", 500);
  ExpectEveryLineOnce(strRoot, "c1", 500);
  EXPECT_EQ(ostest::ExitCodeOf(m_server.End()), 0);

  const std::string strLog = ostest::ReadFile(strServerLog);
  EXPECT_EQ(strLog.find("FORGED"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(m_strLogDir + "/made" + std::to_string(i)));
  const std::string strRefused = "client of user " + std::to_string(a_userOther.Uid()) + " refused";
  int iRefused = 0;
  for (const std::string& strLine : ostest::SplitLines(strLog)) {
    if (strLine.find(strRefused) != std::string::npos) ++iRefused;
  }
  EXPECT_EQ(iRefused, 1) << strLog;
}

TEST_F(LogCollectorTest, RootsServerRefusesAnotherUsersClients) {
  ostest::OtherUser userOther;
  OSTEST_NEED_OTHER_USER(userOther);
  ExpectOwnUserAndRootServedOnly(nullptr, userOther);
}

TEST_F(LogCollectorTest, UsersServerServesThatUserAndRootOnly) {
  ostest::OtherUser userServer;
  OSTEST_NEED_OTHER_USER(userServer);
  ostest::OtherUser userOther;
  OSTEST_NEED_OTHER_USER(userOther);
  ExpectOwnUserAndRootServedOnly(&userServer, userOther);
}

TEST_F(LogCollectorTest, ClientFileOutsideTheLogFolderIsRefused) {
  StartServer();
  const std::string strOutside = m_dir.File("elsewhere");
  std::filesystem::create_directories(strOutside);
  std::filesystem::create_directory_symlink(strOutside, m_strLogDir + "/link");
  const std::vector<std::string> vecPaths = {strOutside + "/a.log", m_strLogDir + "/../elsewhere/b.log",
                                             m_strLogDir + "/link/c.log"};
  std::vector<std::string> vecShown;
  RunClients(vecPaths, 2000, 0, false, &vecShown);
  // The server took none of their files (a refused client is listed without
  // a file until the next accept reaps it); each wrote its own file, whole.
  for (const std::string& str : vecShown) EXPECT_EQ(str, "log: <(null)>\r");
  for (size_t i = 0; i < vecPaths.size(); ++i) ExpectEveryLineOnce(vecPaths[i], "c" + std::to_string(i), 2000);
  m_server.End();
}

TEST_F(LogCollectorTest, ClientThatCannotConnectWritesItsOwnFile) {
  // A lock file held as by a live server, pointing at a port nobody serves.
  ostest::WriteFile(m_strCommon + "/logcollector.txt", " <log><ip>127.0.0.1</ip><port>1</port><log>");
  osp::File file;
  ASSERT_TRUE(osp::FileCreate(&file, (m_strCommon + "/logcollector.txt").c_str(),
                              osp::kGenericRead | osp::kGenericWrite, osp::kShareRead | osp::kShareWrite,
                              osp::kOpenExisting, 0, 0660));
  ASSERT_TRUE(osp::FileLockRegion(&file, 0, 1));
  const std::string strPath = m_strLogDir + "/alone.log";
  RunClients({strPath}, 3000, 0, false, nullptr);
  ExpectEveryLineOnce(strPath, "c0", 3000);
  osp::FileClose(&file);
}

TEST_F(LogCollectorTest, StaleLockFileIsRemovedButAHeldOneNever) {
  ostest::PeerProcess peer;
  ostest::TempDir dir;
  PeerWorld world(m_strCommon.c_str(), m_strLogDir.c_str(), (m_strLogDir + "/self.log").c_str());
  const std::string strLock = m_strCommon + "/logcollector.txt";
  ostest::WriteFile(strLock, " <log><ip>127.0.0.1</ip><port>1</port><log>");
  COsLogCollector stale((m_strLogDir + "/x.log").c_str());
  EXPECT_EQ(stale.Start(), OS_STS_BUSY);
  EXPECT_FALSE(std::filesystem::exists(strLock));

  // Clients keep trying while the server starts and stops: whenever it
  // runs, its lock file is there and held.
  std::atomic<bool> bStop{false};
  std::thread threadClients([&] {
    while (!bStop.load()) {
      COsLogCollector client((m_strLogDir + "/y.log").c_str());
      client.Start();
    }
  });
  for (int i = 0; i < 20; ++i) {
    COsLogCollector server(nullptr);
    ASSERT_EQ(server.Start(), OS_STS_SUCCESS);
    // Held, and with its address written: a client that has just locked a
    // file it found unheld (to remove it as stale) also looks running for a
    // moment, but only the server writes the address.
    bool bRunning = false;
    for (int j = 0; j < 400 && !bRunning; ++j) {
      bRunning = OsLogCollectorIsRunning() && ostest::ReadFile(strLock).find("<port>") != std::string::npos;
      if (!bRunning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(bRunning) << i;
    for (int j = 0; j < 20; ++j) {
      EXPECT_TRUE(std::filesystem::exists(strLock)) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(OsLogCollectorIsRunning()) << i;
    EXPECT_STREQ(server.Show(true), "success");
    server.Stop();
  }
  bStop.store(true);
  threadClients.join();
  EXPECT_FALSE(std::filesystem::exists(strLock));
}

TEST_F(LogCollectorTest, HeaderInPiecesIsGathered) {
  PeerWorld world(m_strCommon.c_str(), m_strLogDir.c_str(), (m_strLogDir + "/self.log").c_str());
  COsLogCollector server(nullptr);
  ASSERT_EQ(server.Start(), OS_STS_SUCCESS);
  ASSERT_TRUE(ServerPublished(m_strCommon));
  char szPort[16] = {};
  ASSERT_TRUE(OsXmlGetTagData(ostest::ReadFile(m_strCommon + "/logcollector.txt").c_str(), "<port>", "</port>", szPort,
                              sizeof(szPort), 1, 0));
  const std::string strPath = m_strLogDir + "/pieces.log";
  const std::string strHeader = "<log><logfile><![CDATA[" + strPath + "]]></logfile></log>";
  COsSocket socket;
  // The lock file is published before the first listen: try as a client does.
  EOSSTS eosstsConnect = OS_STS_FAIL;
  for (int i = 0; i < 40 && eosstsConnect != OS_STS_SUCCESS; ++i) {
    eosstsConnect = socket.Connect("127.0.0.1", szPort, "log", 0, 1, 1000, false, true, 1);
    if (eosstsConnect != OS_STS_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(eosstsConnect, OS_STS_SUCCESS);
  for (size_t sizeAt = 0; sizeAt < strHeader.size(); sizeAt += 7) {
    const std::string strPiece = strHeader.substr(sizeAt, 7);
    ASSERT_EQ(socket.Write(strPiece.data(), static_cast<uint32_t>(strPiece.size()), nullptr, 0, nullptr, false),
              OS_STS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  const std::string strLines = "one\r\ntwo\r\n";
  const char achEnd[] = {0};
  ASSERT_EQ(socket.Write(strLines.data(), static_cast<uint32_t>(strLines.size()), nullptr, 0, nullptr, false),
            OS_STS_SUCCESS);
  ASSERT_EQ(socket.Write(achEnd, 1, nullptr, 0, nullptr, false), OS_STS_SUCCESS);
  socket.Close(true);
  std::string strGot;
  for (int i = 0; i < 200 && strGot != strLines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    strGot = ostest::ReadFile(strPath);
  }
  EXPECT_EQ(strGot, strLines);
  server.Stop();
}

TEST(LogCollectorPath, OnlyFilesInsideTheLogFolder) {
  ostest::TempDir dir;
  const std::string strRoot = std::filesystem::canonical(dir.File("")).string();
  const std::string strLogs = strRoot + "/logs";
  std::filesystem::create_directories(strLogs + "/deep");
  std::filesystem::create_directories(strRoot + "/out");
  std::filesystem::create_directory_symlink(strRoot + "/out", strLogs + "/away");
  std::filesystem::create_directory_symlink(strLogs + "/deep", strLogs + "/near");
  std::filesystem::create_symlink(strRoot + "/out/f.log", strLogs + "/link.log");
  const struct {
    std::string strPath;
    bool bAllowed;
  } acases[] = {
      {strLogs + "/a.log", true},
      {strLogs + "/deep/b.log", true},
      {strLogs + "/new/er/c.log", true},
      {strLogs + "/near/d.log", true},
      {strRoot + "/out/e.log", false},
      {"/etc/passwd", false},
      {strLogs + "/../out/f.log", false},
      {strLogs + "/deep/../g.log", false},
      {strLogs + "/./h.log", false},
      {strLogs + "/away/i.log", false},
      {strLogs + "/away/new/j.log", false},
      {strLogs + "/link.log", false},
      {strLogs + "/deep", false},
      {"logs/k.log", false},
      {"", false},
      {strLogs + "/", false},
      {strLogs + "logs2/l.log", false},
  };
  for (const auto& c : acases) {
    EXPECT_EQ(coslogcollector::PathInsideFolder(strLogs, c.strPath.c_str(), true), c.bAllowed) << c.strPath;
  }
  EXPECT_FALSE(std::filesystem::exists(strRoot + "/out/new"));
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

// The pass is run directly instead of through the thread at start-up, and the
// peer waits for its own housekeeping thread.
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgdirs_housekeeping.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosservices.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

// The sessions of this program are applications: each makes its own session
// folder under QXR_LOGDIR.
const char* OsServicesDefaultArguments =
    "<arguments>\n\t<uniquename>*</uniquename>\n\t<entity>application</entity>\n\t<loglevel>0</loglevel>\n</arguments>";

// One session: brings the library up, with "wait" waits for its housekeeping
// thread to end, reports "logdir=<folder> thread=<0|1>" and holds the session
// until its standard input ends.
OS_TEST_PEER(hk_session) {
  const bool bWait = argc > 1 && std::strcmp(argv[1], "wait") == 0;
  if (OsServicesStart(nullptr) != OS_STS_SUCCESS || g_poscfg == nullptr || ostest::Impl(*g_poscfg) == nullptr) return 2;
  COsThread* posthread = ostest::Impl(*g_poscfg)->Data()->m_poscthreadManageLogDirectories;
  if (bWait && posthread != nullptr && posthread->WaitForEnd(60000) != OS_STS_SUCCESS) return 3;
  std::printf("logdir=%s thread=%d\n", g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY),
              posthread != nullptr ? 1 : 0);
  std::fflush(stdout);
  char sz[64];
  while (::read(STDIN_FILENO, sz, sizeof(sz)) > 0) {}
  OsServicesStop();
  return 0;
}

namespace {

using ostest::ScopedEnv;
namespace fs = std::filesystem;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
// 2024-03-10 12:00:00 UTC.
constexpr int64_t kBase = 1710072000;

// A session folder's name for a start time, as a session names it.
std::string SessionName(int64_t a_i64Time, int a_iMicro = 0) {
  const time_t t = static_cast<time_t>(a_i64Time);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char sz[64];
  std::snprintf(sz, sizeof(sz), "log.%04d%02d%02d%02d%02d%02d%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, a_iMicro);
  return sz;
}

bool Exists(const std::string& a_path) {
  struct stat st {};
  return lstat(a_path.c_str(), &st) == 0;
}

bool IsLink(const std::string& a_path) {
  struct stat st {};
  return lstat(a_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder a dead session left: its content and a "log.lock" nobody holds.
std::string DeadFolder(const std::string& a_strRoot, const std::string& a_strName) {
  const std::string strFolder = a_strRoot + "/" + a_strName;
  fs::create_directories(strFolder + "/tmp");
  ostest::WriteFile(strFolder + "/log.lock", "");
  ostest::WriteFile(strFolder + "/tmp/trace.txt", "x");
  return strFolder;
}

// A "log.lock" held as a live session holds it: an open-file lock of its own.
class HeldLock {
 public:
  explicit HeldLock(const std::string& a_strFolder) {
    m_iFd = open((a_strFolder + "/log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(m_iFd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    EXPECT_EQ(0, fcntl(m_iFd, F_OFD_SETLK, &fl));
  }
  ~HeldLock() {
    if (m_iFd >= 0) close(m_iFd);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int m_iFd = -1;
};

class HousekeepingTest : public ::testing::Test {
 protected:
  std::string Root() const { return m_dir.Path(); }
  // Folders started the given minutes before kBase; the newest is the session.
  std::vector<std::string> MakeFolders(const std::vector<int64_t>& a_vi64MinutesBefore) {
    std::vector<std::string> vstr;
    for (int64_t i64 : a_vi64MinutesBefore) vstr.push_back(DeadFolder(Root(), SessionName(kBase - i64 * kMinute)));
    return vstr;
  }
  void Pass(int32_t a_i32Backup, coscfgdirs::HousekeepingStop a_pfnStop = nullptr, void* a_pvContext = nullptr) {
    coscfgdirs::ManageLogDirectoriesPass((Root() + "/" + SessionName(kBase)).c_str(), a_i32Backup, a_pfnStop,
                                         a_pvContext);
  }
  std::string Survivors(const std::vector<std::string>& a_vstrFolders) {
    std::string str;
    for (const std::string& strFolder : a_vstrFolders) str += Exists(strFolder) ? '1' : '0';
    return str;
  }

  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
};

TEST_F(HousekeepingTest, FolderNamesGiveTheirStartToTheMinute) {
  EXPECT_EQ(coscfgdirs::LogFolderTime(("/a.b/logs/" + SessionName(kBase + 59, 999999)).c_str()), kBase);
  EXPECT_EQ(coscfgdirs::LogFolderTime(("/x/" + SessionName(kBase - 10 * kHour - 7 * kMinute)).c_str()),
            kBase - 10 * kHour - 7 * kMinute);
}

// The newest folders form groups of half an hour from each group's first
// folder; the groups past LogBackup go unless a live session holds them.
TEST_F(HousekeepingTest, GroupsAreKeptByLogBackup) {
  const std::vector<int64_t> vi64Half = {0, 10, 20, 30, 40};
  const std::vector<int64_t> vi64TwoHours = {0, 120, 240, 360, 480, 600, 720, 840};
  const struct {
    const char* szName;
    const std::vector<int64_t>* pvi64;
    int32_t i32Backup;
    const char* szSurvivors;
  } acase[] = {
      // Measured from the group's first folder, not from the previous one.
      {"forty minutes begin the next group", &vi64Half, 1, "11110"},
      {"two groups kept", &vi64Half, 2, "11111"},
      {"eight two hours apart, six kept", &vi64TwoHours, 6, "11111100"},
      {"zero keeps the newest group", &vi64TwoHours, 0, "10000000"},
      {"one keeps the newest group", &vi64TwoHours, 1, "10000000"},
      {"minus one keeps everything", &vi64TwoHours, -1, "11111111"},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szName);
    const std::vector<std::string> vstr = MakeFolders(*c.pvi64);
    Pass(c.i32Backup);
    EXPECT_EQ(Survivors(vstr), c.szSurvivors);
    for (const std::string& str : vstr) fs::remove_all(str);
  }
}

TEST_F(HousekeepingTest, AHeldLockKeepsAnOldFolderAndAMissingOneDoesNot) {
  const std::vector<std::string> vstr = MakeFolders({0, 120, 240, 360, 480, 600, 720, 840});
  const HeldLock held(vstr[7]);
  fs::remove(vstr[6] + "/log.lock");
  Pass(6);
  EXPECT_EQ(Survivors(vstr), "11111101");
  EXPECT_TRUE(Exists(vstr[7] + "/tmp/trace.txt"));
}

// Stops counted: one ask per candidate while collecting, then one before each
// deletion.
struct StopAfter {
  int iAsks = 0;
  int iAllowed = 0;
};
bool StopAfterAllowed(void* a_pv) {
  StopAfter* p = static_cast<StopAfter*>(a_pv);
  return ++p->iAsks > p->iAllowed;
}

TEST_F(HousekeepingTest, AStopLeavesTheFoldersNotYetDeleted) {
  const struct {
    const char* szName;
    int iAllowed;
    const char* szSurvivors;
  } acase[] = {
      {"while collecting", 3, "11111111"},
      {"before the first deletion", 8, "11111111"},
      {"after the newer of the two", 9, "11111101"},
      {"no stop", 100, "11111100"},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szName);
    const std::vector<std::string> vstr = MakeFolders({0, 120, 240, 360, 480, 600, 720, 840});
    StopAfter stop;
    stop.iAllowed = c.iAllowed;
    Pass(6, StopAfterAllowed, &stop);
    EXPECT_EQ(Survivors(vstr), c.szSurvivors);
    for (const std::string& str : vstr) fs::remove_all(str);
  }
}

// Every folder the sessions compute lies under one private tree; the session
// folders under <root>/logs.
class SessionsTest : public ::testing::Test {
 protected:
  explicit SessionsTest(const char* a_szClean = "0")
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()),
        m_envLogDir("QXR_LOGDIR", (m_dir.Path() + "/logs").c_str()),
        m_envConfig("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str()),
        m_envData("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str()),
        m_envClean("QXR_CLEANLOGFOLDERS", a_szClean),
        m_envNoLogging("QXR_NOLOGGING", nullptr) {
    fs::create_directories(LogRoot());
  }
  std::string LogRoot() const { return m_dir.Path() + "/logs"; }

  // Starts a session and answers its report's fields.
  static bool StartSession(ostest::PeerProcess* a_ppeer, const char* a_szArg, std::string* a_pstrLogDir,
                           std::string* a_pstrThread = nullptr) {
    if (!a_ppeer->Start("hk_session", {a_szArg})) return false;
    const std::string strLine = a_ppeer->ReadLine();
    const size_t sizeThread = strLine.rfind(" thread=");
    if (strLine.rfind("logdir=", 0) != 0 || sizeThread == std::string::npos) return false;
    *a_pstrLogDir = strLine.substr(7, sizeThread - 7);
    if (a_pstrThread != nullptr) *a_pstrThread = strLine.substr(sizeThread + 8);
    return true;
  }

  ostest::TempDir m_dir;
  ostest::TempDir m_dirOutside;
  ScopedEnv m_envRoot;
  ScopedEnv m_envLogDir;
  ScopedEnv m_envConfig;
  ScopedEnv m_envData;
  ScopedEnv m_envClean;
  ScopedEnv m_envNoLogging;
};

// Three sessions without housekeeping threads of their own: the live ones
// hold their folders' locks, so a pass keeps them even when their names make
// them old; the killed one's folder goes, and so does a link, as a link.
TEST_F(SessionsTest, APassAcrossProcessesDeletesOnlyTheDeadAndNeverFollowsLinks) {
  ostest::TestMem mem;
  ostest::PeerProcess peerOld, peerDead, peerNew;
  std::string strOld, strDead, strNew;
  ASSERT_TRUE(StartSession(&peerOld, "hold", &strOld));
  ASSERT_TRUE(StartSession(&peerDead, "hold", &strDead));
  ASSERT_TRUE(StartSession(&peerNew, "hold", &strNew));
  for (const std::string* pstr : {&strOld, &strDead, &strNew}) {
    ASSERT_EQ(pstr->rfind(LogRoot() + "/log.", 0), 0u) << *pstr;
    ASSERT_TRUE(Exists(*pstr + "/log.lock")) << *pstr;
  }
  ASSERT_EQ(kill(peerDead.pid, SIGKILL), 0);
  EXPECT_EQ(ostest::ExitCodeOf(peerDead.Reap()), -1);
  ASSERT_TRUE(Exists(strDead + "/log.lock"));

  // Two sessions renamed into the past: the live one keeps its lock, which
  // belongs to the open file, not to the name.
  const std::string strOldMoved = LogRoot() + "/" + SessionName(kBase);
  const std::string strDeadMoved = LogRoot() + "/" + SessionName(kBase + kMinute);
  fs::rename(strOld, strOldMoved);
  fs::rename(strDead, strDeadMoved);
  // A dead session of the newest group stays; older dead ones go, without
  // following the links in and among them.
  const std::string strRecent =
      DeadFolder(LogRoot(), SessionName(coscfgdirs::LogFolderTime(strNew.c_str()) - 10 * kMinute));
  const std::string strAncient = DeadFolder(LogRoot(), SessionName(kBase - 400 * 24 * kHour));
  const std::string strTarget = m_dirOutside.File("target");
  fs::create_directories(strTarget);
  ostest::WriteFile(strTarget + "/keep.txt", "keep");
  fs::create_directory_symlink(strTarget, strAncient + "/escape");
  const std::string strLink = LogRoot() + "/" + SessionName(kBase - 500 * 24 * kHour);
  fs::create_directory_symlink(strTarget, strLink);
  ASSERT_TRUE(IsLink(strLink));

  coscfgdirs::ManageLogDirectoriesPass(strNew.c_str(), 1, nullptr, nullptr);

  EXPECT_TRUE(Exists(strNew + "/log.lock"));
  EXPECT_TRUE(Exists(strOldMoved + "/log.lock"));
  EXPECT_FALSE(Exists(strDeadMoved));
  EXPECT_TRUE(Exists(strRecent));
  EXPECT_FALSE(Exists(strAncient));
  EXPECT_FALSE(Exists(strLink));
  EXPECT_EQ(ostest::ReadFile(strTarget + "/keep.txt"), "keep");

  EXPECT_EQ(ostest::ExitCodeOf(peerOld.End()), 0);
  EXPECT_EQ(ostest::ExitCodeOf(peerNew.End()), 0);
}

class StartupTest : public SessionsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  StartupTest() : SessionsTest(GetParam()) {}
};

// A session that owns its folder runs one pass at start-up unless
// QXR_CLEANLOGFOLDERS says no; LogBackup keeps six groups by default.
TEST_P(StartupTest, TheSessionRunsOnePassWhenAllowed) {
  const bool bClean = std::strcmp(GetParam(), "1") == 0;
  std::vector<std::string> vstr;
  for (int i = 0; i < 8; ++i) vstr.push_back(DeadFolder(LogRoot(), SessionName(kBase - i * 2 * kHour)));
  const HeldLock held(vstr[7]);
  ostest::PeerProcess peer;
  std::string strLogDir, strThread;
  ASSERT_TRUE(StartSession(&peer, "wait", &strLogDir, &strThread));
  EXPECT_EQ(strThread, bClean ? "1" : "0");
  std::string strSurvivors;
  for (const std::string& str : vstr) strSurvivors += Exists(str) ? '1' : '0';
  // Its own folder is group 0: five planted groups stay besides it.
  EXPECT_EQ(strSurvivors, bClean ? "11111001" : "11111111");
  EXPECT_TRUE(Exists(strLogDir + "/log.lock"));
  EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0);
}

INSTANTIATE_TEST_SUITE_P(CleanLogFolders, StartupTest, ::testing::Values("1", "0"));

}  // namespace

/*
 * Checks how the store finds its folders: the root, the model, common and user folders, the
 * session's log folder, and the special folders mapped to their Linux places. Environment
 * variables steer most of the choices, and coscfgdirs::s_probes stands in for facts about the
 * system, such as the program's path, the account, the integrity level or a service context. Both
 * have to be set before the store is built or the function is called. Part of the directory code's
 * state belongs to the process, so the fixture and several plain tests call
 * OsCfgDirsResetProcessState around their work.
 */
#include "os_coscfgdirs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

// The directory code's system probes are pointed at test values.
#include "internal/cfg/coscfg_impl.h"
#include "internal/cfg/coscfgdirs_impl.h"
#include "os_cosargs.h"
#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;

// The mask keeps the set-id and sticky bits beside the nine permission bits. A missing path fails
// the check and gives 0, since st starts zeroed.
mode_t ModeOf(const std::string& a_path) {
  struct stat st {};
  EXPECT_EQ(0, stat(a_path.c_str(), &st)) << a_path;
  return st.st_mode & 07777;
}

// A store built under a temporary root; the log folder under <root>/logs.
class DirsFixture : public ::testing::Test {
 protected:
  // m_dir is the first of these to be built, so its path can be used for the variables after it.
  // "@@@BRAND@@@" is a placeholder that the log folder code fills with the brand. The variables
  // set to null would otherwise let the caller's environment steer the folders.
  DirsFixture()
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()),
        m_envLog("QXR_LOGDIR", (m_dir.Path() + "/Logs/@@@BRAND@@@").c_str()),
        m_envNoLogging("QXR_NOLOGGING", nullptr),
        m_envDebug("QXR_DEBUG", nullptr),
        m_envCompany("QXR_COMPANYNAMESHORT", nullptr),
        m_envHome("HOME", (m_dir.Path() + "/home/me").c_str()),
        m_envConfig("XDG_CONFIG_HOME", nullptr),
        m_envData("XDG_DATA_HOME", nullptr),
        m_envUsers("QXR_USEUSERSFOLDER", nullptr),
        m_envLocal("QXR_USEUSERSFOLDERLOCAL", nullptr),
        m_envAppData("QXR_APPDATADIR", nullptr) {
    // Runs after the variables above are in place, so nothing found under the old environment is
    // kept.
    OsCfgDirsResetProcessState();
  }
  // The store goes first, while the variables and the folder still hold. g_poscfg is cleared by
  // hand because a test may have set it, and the reset keeps this test's state from the next one.
  ~DirsFixture() override {
    delete m_poscfg;
    g_poscfg = nullptr;
    OsCfgDirsResetProcessState();
  }
  // Passes an empty application name; the tests about a handed-down name build their store
  // themselves. The store's name "dirtest" comes back as model and user folder in the expected
  // paths.
  COsCfg* Make(EOSCFGENTITY a_eoscfgentity = OS_CFGENTITY_APPLICATION) {
    delete m_poscfg;
    m_poscfg = new COsCfg("dirtest", a_eoscfgentity, nullptr, nullptr, false, "");
    return m_poscfg;
  }
  // Returns a copy, which stays valid when the store is replaced. A store must have been built
  // before.
  std::string Tag(int32_t a_i32Tag) const { return m_poscfg->Get(OS_CFGSECTION_MAIN, a_i32Tag); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  ScopedEnv m_envRoot;
  ScopedEnv m_envLog;
  ScopedEnv m_envNoLogging;
  ScopedEnv m_envDebug;
  ScopedEnv m_envCompany;
  ScopedEnv m_envHome;
  ScopedEnv m_envConfig;
  ScopedEnv m_envData;
  ScopedEnv m_envUsers;
  ScopedEnv m_envLocal;
  ScopedEnv m_envAppData;
  COsCfg* m_poscfg = nullptr;
};

TEST_F(DirsFixture, SessionLogFolderIsNamedByItsStartAndHeldByItsLock) {
  Make();
  const std::string log = Tag(OS_CFGTAG_LOGDIRECTORY);
  // The brand goes in lower case; the caller's folder keeps its case.
  const std::regex re(std::regex_replace(m_dir.Path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      "/Logs/vorel/log\\.[0-9]{20}");
  // The session's folder is "log." and twenty digits. Special characters of the temporary path are
  // escaped above, so that a dot in it stands for itself.
  EXPECT_TRUE(std::regex_match(log, re)) << log;
  struct stat st {};
  ASSERT_EQ(0, stat(log.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Tag(OS_CFGTAG_TMPDIRECTORY), log + "/tmp");

  // "log.lock" is there and locked: another open file cannot lock it.
  const std::string lock = log + "/log.lock";
  // The lock is tried through a second open of the file. Locks of the F_OFD kind belong to the
  // open file, not to the process, so they conflict even though both sides live in this process.
  const int iFd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(iFd, 0);
  // Zeroing matters: F_OFD_SETLK requires l_pid to be 0, and l_start at 0 with a length of 1 names
  // the first byte.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // F_OFD_SETLK does not wait, so a byte held elsewhere gives -1 at once.
  EXPECT_EQ(-1, fcntl(iFd, F_OFD_SETLK, &fl));
  close(iFd);
  // The session's end takes it away.
  OsCfgReleaseLogLock();
  // Releasing removes the file as well, so a leftover "log.lock" does not look like a running
  // session.
  EXPECT_FALSE(OsFileExists(lock.c_str()));
}

TEST_F(DirsFixture, LogFolderWithoutQxrLogDirLiesInTheUserFolder) {
  // Hides the folder set by the fixture, so the log folder falls back to its default place.
  ScopedEnv noLogDir("QXR_LOGDIR", nullptr);
  Make();
  const std::string log = Tag(OS_CFGTAG_LOGDIRECTORY);
  const std::string user = Tag(OS_CFGTAG_USERDIRECTORY);
  // 5 is the length of "/log."; the check after the user folder is the same prefix, and the next
  // one leaves room for exactly twenty more characters.
  EXPECT_EQ(log.substr(0, user.size() + 5), user + "/log.") << log;
  EXPECT_EQ(log.size(), user.size() + 5 + 20);
}

TEST_F(DirsFixture, EverythingLiesUnderTheRootAndCollapsesOntoIt) {
  Make();
  const std::string root = Tag(OS_CFGTAG_ROOTPATH);
  ASSERT_EQ(root.rfind(m_dir.Path() + "/", 0), 0u) << root;
  EXPECT_EQ(root.substr(root.size() - 10), "/qxr_vorel");
  // Under QXR_SHGETFOLDERPATH these three folders are one and the same as the root.
  for (int32_t i32Tag : {13, 14, 15}) EXPECT_EQ(Tag(i32Tag), root) << i32Tag;
  // The four folders that are shared in common also fall together, one level below the root.
  for (int32_t i32Tag : {3, 4, 5, 6}) EXPECT_EQ(Tag(i32Tag), root + "/common") << i32Tag;
  // An application named "dirtest": model "dirtest", common and user below it.
  EXPECT_EQ(Tag(OS_CFGTAG_COMMONDIRECTORY), root + "/dirtest/common");
  EXPECT_EQ(Tag(OS_CFGTAG_USERDIRECTORY), root + "/dirtest/dirtest");
  EXPECT_EQ(Tag(17), root + "/dirtest");
  // The user folder holds const.ini, and the shared const.ini is that same file.
  EXPECT_EQ(Tag(OS_CFGTAG_CONST_INI), root + "/dirtest/dirtest/const.ini");
  EXPECT_EQ(Tag(OS_CFGTAG_CONST_INI_SHARED), Tag(OS_CFGTAG_CONST_INI));
  // The system folder is not moved by QXR_SHGETFOLDERPATH.
  EXPECT_EQ(Tag(OS_CFGTAG_SYSTEMDIRECTORY), "/usr/lib/vorel");
}

TEST_F(DirsFixture, SharedFoldersAreForOwnerAndGroupOnly) {
  Make();
  const std::string root = Tag(OS_CFGTAG_ROOTPATH);
  for (const std::string& folder : {root, root + "/common"}) {
    // 02770 gives owner and group full rights and others none. The set-group-id bit makes new
    // entries take the folder's group.
    EXPECT_EQ(ModeOf(folder), mode_t(02770)) << folder;
  }
}

TEST_F(DirsFixture, NoLoggingCreatesNoFolders) {
  // Must be set before the store is built, because the folders are created during construction.
  // The paths are still worked out, as the tags below show.
  ScopedEnv noLogging("QXR_NOLOGGING", "1");
  Make();
  EXPECT_FALSE(OsFileExists(Tag(OS_CFGTAG_ROOTPATH).c_str()));
  EXPECT_FALSE(OsFileExists(Tag(OS_CFGTAG_COMMONDIRECTORY).c_str()));
}

// A profile named after the program, here "driver_override.ini" for "driver.so", is looked up
// beside it. Its root entry goes in front of the folders, and the value is passed on to child
// processes through the environment.
TEST_F(DirsFixture, OverrideProfileMovesTheInstallation) {
  // The store sets this variable itself, so the scope also serves to remove it again after the
  // test.
  ScopedEnv published("QXR_OVERRIDEINI", nullptr);
  const std::string lib = m_dir.Path() + "/inst/qxr_i9/lib";
  OsFileCreateDirectory(lib.c_str(), nullptr);
  const std::string ovr = m_dir.Path() + "/ovr";
  ostest::WriteFile(lib + "/driver_override.ini", "[main]\nroot=" + ovr + "\n");
  const std::string driver = lib + "/driver.so";
  // The probe holds a bare pointer, so the string must stay alive and unchanged while stores are
  // built. The file "driver.so" itself is not created; its path is enough.
  coscfgdirs::s_probes.szApplicationPath = driver.c_str();
  Make();
  const std::string root = Tag(OS_CFGTAG_ROOTPATH);
  EXPECT_EQ(root.rfind(ovr + "/", 0), 0u) << root;
  for (int32_t i32Tag : {13, 14, 15}) EXPECT_EQ(Tag(i32Tag), root) << i32Tag;
  // Unlike QXR_SHGETFOLDERPATH, the override moves the system folder too, by placing its usual
  // path below the new root.
  EXPECT_EQ(Tag(OS_CFGTAG_SYSTEMDIRECTORY), ovr + "/usr/lib/vorel");
  EXPECT_EQ(Tag(8), root + "/dirtest/userfiles");
  // Published for children, whose own profile names no root.
  const char* szPublished = std::getenv("QXR_OVERRIDEINI");
  ASSERT_NE(szPublished, nullptr);
  EXPECT_EQ(std::string(szPublished), ovr);
  delete m_poscfg;
  // Make() deletes m_poscfg, so it must not still point to the store destroyed above.
  m_poscfg = nullptr;

  const std::string child = m_dir.Path() + "/child/m/lib";
  OsFileCreateDirectory(child.c_str(), nullptr);
  // The child has a profile of its own, but without a root entry, so the published value has to
  // fill the gap.
  ostest::WriteFile(child + "/tool_override.ini", "[main]\nother=1\n");
  const std::string tool = child + "/tool";
  coscfgdirs::s_probes.szApplicationPath = tool.c_str();
  Make();
  // Parent and child must agree on the root, or they would not find each other's files.
  EXPECT_EQ(Tag(OS_CFGTAG_ROOTPATH), root);
}

// A parent's application name is only a name: the program's own file
// places the home and driver tags.
TEST_F(DirsFixture, HomeAndDriverTagsComeFromTheProgramNotTheHandedDownName) {
  // readlink writes no terminator. The zeroed array and the size less one make sure there is one.
  char szProgram[512] = "";
  ASSERT_GT(readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1), 0);
  const std::string program = szProgram;
  const std::string folder = program.substr(0, program.rfind('/'));
  const std::string name = program.substr(program.rfind('/') + 1);
  std::string lower = name;
  // The cast keeps tolower defined for characters beyond ASCII, which may be negative as char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Built directly because Make() hands over an empty application name. The fixture still owns and
  // deletes the store.
  m_poscfg = new COsCfg("dirtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "/opt/elsewhere/Other.bin");
  EXPECT_EQ(Tag(OS_CFGTAG_HOMEDIRECTORY), folder);
  // The home name is in lower case, while the driver name below keeps its spelling.
  EXPECT_EQ(Tag(OS_CFGTAG_HOMENAME), lower);
  EXPECT_EQ(Tag(OS_CFGTAG_DRIVERPATH), program);
  EXPECT_EQ(Tag(OS_CFGTAG_DRIVERNAME), name);
  // The name handed down stays the application's.
  EXPECT_EQ(Tag(OS_CFGTAG_APPLICATION), "/opt/elsewhere/Other.bin");
}

// Lays out the same profile as OverrideProfileMovesTheInstallation, but the path arrives as the
// application argument instead of through the probe. The override must then have no effect.
TEST_F(DirsFixture, NoOverrideProfileIsReadBesideTheHandedDownName) {
  ScopedEnv published("QXR_OVERRIDEINI", nullptr);
  const std::string lib = m_dir.Path() + "/inst/qxr_i9/lib";
  OsFileCreateDirectory(lib.c_str(), nullptr);
  const std::string ovr = m_dir.Path() + "/ovr";
  ostest::WriteFile(lib + "/driver_override.ini", "[main]\nroot=" + ovr + "\n");
  m_poscfg = new COsCfg("dirtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, (lib + "/driver.so").c_str());
  const std::string root = Tag(OS_CFGTAG_ROOTPATH);
  // npos says that the root does not begin with the override folder.
  EXPECT_EQ(root.rfind(ovr, 0), std::string::npos) << root;
  EXPECT_EQ(Tag(OS_CFGTAG_SYSTEMDIRECTORY), "/usr/lib/vorel");
  // Nothing may be published to children when no profile was used.
  EXPECT_EQ(std::getenv("QXR_OVERRIDEINI"), nullptr);
}

// The writeable entry moves the root alone. In contrast to the root entry, it is not published for
// children.
TEST_F(DirsFixture, OverrideProfileWriteableFolder) {
  ScopedEnv published("QXR_OVERRIDEINI", nullptr);
  ScopedEnv noLogging("QXR_NOLOGGING", "1");
  const std::string lib = m_dir.Path() + "/inst/m/lib";
  const std::string writeable = m_dir.Path() + "/w";
  OsFileCreateDirectory(lib.c_str(), nullptr);
  OsFileCreateDirectory(writeable.c_str(), nullptr);
  ostest::WriteFile(lib + "/tool_override.ini", "[main]\nwriteable=" + writeable + "\n");
  const std::string tool = lib + "/tool";
  coscfgdirs::s_probes.szApplicationPath = tool.c_str();
  Make();
  const std::string root = Tag(OS_CFGTAG_ROOTPATH);
  EXPECT_EQ(root.rfind(writeable + "/", 0), 0u) << root;
  EXPECT_EQ(std::getenv("QXR_OVERRIDEINI"), nullptr);
}

// The first two members are the input, the others the expected answers. The program name stays
// empty when the place of the module already names a model.
struct StartupCase {
  const char* szApplication;
  const char* szCompanyShort;
  const char* szModel;
  const char* szCompany;
  const char* szProgram;
};

TEST_F(DirsFixture, StartupFoldersFromTheModulesPlace) {
  const StartupCase acase[] = {
      // A driver in its model's "lib" folder names the model.
      {"/opt/vorel/qxr_i9/lib/driver.so", "Vorel", "qxr_i9", "qxr_vorel", ""},
      // A platform folder is no model: the program name is taken instead.
      {"/opt/vorel/winx64/lib/Driver.so", "Vorel", "", "qxr_vorel", "driver"},
      {"/opt/vorel/LinuxX64/lib/tool", "Vorel", "", "qxr_vorel", "tool"},
      // Outside a "lib" folder there is no model either.
      {"/opt/vorel/qxr_i9/scan.bin", "Vorel", "", "qxr_vorel", "scan"},
      // Without a short name the folder above the model names the company.
      {"/opt/acme/qxr_i9/lib/driver.so", "", "qxr_i9", "acme", ""},
      {"/opt/other/qxr_i9/lib/driver.so", "Other", "qxr_i9", "Other", ""},
  };
  for (const StartupCase& c : acase) {
    // One buffer for each answer, declared inside the loop so that no case can pass with the text
    // of the one before.
    char szRoot[512], szModel[512], szCompany[512], szRoot2[512], szLegacy[512], szProgram[512];
    ASSERT_EQ(OS_STS_SUCCESS,
              OsCfgGetStartupFolders(c.szApplication, c.szCompanyShort, szRoot, sizeof(szRoot), szModel,
                                     sizeof(szModel), szCompany, sizeof(szCompany), szRoot2, sizeof(szRoot2), szLegacy,
                                     sizeof(szLegacy), szProgram, sizeof(szProgram)))
        << c.szApplication;
    EXPECT_STREQ(szModel, c.szModel) << c.szApplication;
    EXPECT_STREQ(szCompany, c.szCompany) << c.szApplication;
    EXPECT_STREQ(szProgram, c.szProgram) << c.szApplication;
    const std::string root = szRoot;
    EXPECT_EQ(root.rfind(m_dir.Path() + "/", 0), 0u) << root;
    // The legacy folder goes by the short name alone. The "acme" found in the path does not reach
    // it, so that case expects "qxr_vorel" as well.
    EXPECT_EQ(std::string(szLegacy),
              "/var/lib/" + std::string(std::string(c.szCompanyShort) == "Other" ? "Other" : "qxr_vorel"));
    if (std::string(c.szCompany) == "acme") {
      // The company taken from the folders is appended to the root.
      EXPECT_EQ(root, std::string(szRoot2) + "/acme");
    } else {
      // With a short name given, the two roots are the same path.
      EXPECT_EQ(root, std::string(szRoot2));
    }
  }
}

TEST_F(DirsFixture, StartupFoldersNeedAFolder) {
  char szModel[64];
  // Answers that are not wanted are passed as null with size 0. A bare file name has no folder to
  // examine, which is an error and not an empty model.
  EXPECT_EQ(OS_STS_FAIL, OsCfgGetStartupFolders("driver.so", "Vorel", nullptr, 0, szModel, sizeof(szModel), nullptr, 0,
                                                nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(m_log.Has("slash not found..."));
}

// The text is a std::string because one case holds a zero byte: "nul\0/x" is built with its length
// of 6, where a plain char pointer would end after "nul".
struct NameCase {
  std::string text;
  EOSSTS eosstsExpected;
  const char* szName;
};

TEST_F(DirsFixture, LastUserIsOnePathComponentOrRefused) {
  // Blanks and line ends around the name are cut off, while the one inside "bob smith" stays.
  // Separators, "." and "..", control characters and an empty text are refused, since the name
  // becomes a folder.
  const NameCase acase[] = {
      {"alice\n", OS_STS_SUCCESS, "alice"},
      {"  bob smith \r\n", OS_STS_SUCCESS, "bob smith"},
      {"../x", OS_STS_BADARG, ""},
      {"a/b", OS_STS_BADARG, ""},
      {"a\\b", OS_STS_BADARG, ""},
      {"..", OS_STS_BADARG, ""},
      {".", OS_STS_BADARG, ""},
      {"", OS_STS_BADARG, ""},
      {"bad\x01name", OS_STS_BADARG, ""},
      {std::string("nul\0/x", 6), OS_STS_BADARG, ""},
  };
  for (size_t i = 0; i < sizeof(acase) / sizeof(acase[0]); ++i) {
    const NameCase& c = acase[i];
    ostest::WriteFile(m_dir.File("lastuser.txt"), c.text);
    // The old content shows that a refused name empties the buffer instead of leaving what was in
    // it.
    char szName[256] = "stale";
    EXPECT_EQ(OsCfgLoadUserName(m_dir.Path().c_str(), szName, sizeof(szName)), c.eosstsExpected) << i;
    EXPECT_STREQ(szName, c.szName) << i;
  }
  char szName[256];
  // A missing file has its own status, so it can be told apart from a file with a bad name.
  EXPECT_EQ(OsCfgLoadUserName((m_dir.Path() + "/none").c_str(), szName, sizeof(szName)), OS_STS_FILE_NOTFOUND);
}

TEST(CfgDirs, AllUsersProgramsMenuIsTheFirstSystemDataFoldersApplications) {
  // The first usable entry of the colon-separated list wins. Relative and empty entries and a bare
  // "/" are passed over, and an unset or empty list gives "/usr/share".
  const std::pair<const char*, const char*> acase[] = {
      {nullptr, "/usr/share/applications"},
      {"", "/usr/share/applications"},
      {"/opt/vendor/share/:/usr/share", "/opt/vendor/share/applications"},
      {"relative/share::/srv/share", "/srv/share/applications"},
      {"/:/usr/share", "/usr/share/applications"},
  };
  for (const auto& c : acase) {
    ScopedEnv dirs("XDG_DATA_DIRS", c.first);
    char sz[512];
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_COMMON_PROGRAMS));
    // A null pointer must not go to the stream as text, hence the replacement.
    EXPECT_STREQ(sz, c.second) << (c.first ? c.first : "(unset)");
  }
}

TEST(CfgDirs, SpecialFoldersMapToTheLinuxDefaults) {
  // The variables get fixed values, so the expected paths do not depend on the account that runs
  // the test.
  ScopedEnv config("XDG_CONFIG_HOME", "/cfg/home");
  ScopedEnv data("XDG_DATA_HOME", "/data/home");
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv local("QXR_USEUSERSFOLDERLOCAL", nullptr);
  const std::pair<EOSSPECIALFOLDER, const char*> acase[] = {
      {OS_SPECIALFOLDER_APPDATA, "/cfg/home"},     {OS_SPECIALFOLDER_DESKTOP, "/home/someone/Desktop"},
      {OS_SPECIALFOLDER_PROFILE, "/home/someone"}, {OS_SPECIALFOLDER_COMMON_APPDATA, "/var/lib"},
      {OS_SPECIALFOLDER_PROGRAMFILES, "/opt"},     {OS_SPECIALFOLDER_PROGRAMFILESX86, "/opt"},
      {OS_SPECIALFOLDER_WINDOWS, "/usr/share"},    {OS_SPECIALFOLDER_SYSTEM, "/usr/lib"},
  };
  for (const auto& c : acase) {
    char sz[512];
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetSpecialFolder(sz, sizeof(sz), c.first));
    EXPECT_STREQ(sz, c.second) << c.first;
  }
  // Same call as in the first case, but the switch moves application data from XDG_CONFIG_HOME to
  // XDG_DATA_HOME.
  ScopedEnv localOn("QXR_USEUSERSFOLDERLOCAL", "1");
  char sz[512];
  OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_APPDATA);
  EXPECT_STREQ(sz, "/data/home");
  ostest::TestLog log;
  // The buffer still holds "/data/home" at this point, so the empty text below shows that the
  // failed call cleared it.
  EXPECT_EQ(OS_STS_FAIL, OsCfgGetSpecialFolder(sz, sizeof(sz), static_cast<EOSSPECIALFOLDER>(99)));
  EXPECT_STREQ(sz, "");
  EXPECT_TRUE(log.Has("unrecognized eosspecialfolder...99"));
}

// When the folder has just "const.ini.txt", it is renamed: the path returned is "const.ini", the
// content is the same and the old name is gone.
TEST(CfgDirs, ConstIniPathTakesOverALoneTxtFile) {
  ostest::TempDir dir;
  ostest::WriteFile(dir.File("const.ini.txt"), "[x]\n");
  char sz[512];
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgGetConstIniPath(sz, sizeof(sz), dir.Path().c_str()));
  EXPECT_EQ(std::string(sz), dir.File("const.ini"));
  EXPECT_EQ(ostest::ReadFile(dir.File("const.ini")), "[x]\n");
  EXPECT_FALSE(OsFileExists(dir.File("const.ini.txt").c_str()));
}

}  // namespace

namespace {

// With false as first argument the answer is 1 for the value 1 and 0 for the others. With true the
// number itself comes back, so "2" gives 0 in one call and 2 in the other.
TEST(CfgDirs, UsersFolderOnlyWhenTheValueIsExactlyOne) {
  const std::pair<const char*, int32_t> acase[] = {{"1", 1}, {"2", 0}, {"3", 0}, {"0", 0}};
  for (const auto& c : acase) {
    ScopedEnv env("QXR_USEUSERSFOLDER", c.first);
    // Each value needs a fresh start, so that the answer for the one before cannot be reused.
    OsCfgDirsResetProcessState();
    EXPECT_EQ(OsCfgUseUsersFolder(false, nullptr), c.second) << c.first;
    EXPECT_EQ(OsCfgUseUsersFolder(true, nullptr), int32_t(std::strtol(c.first, nullptr, 0))) << c.first;
  }
  OsCfgDirsResetProcessState();
}

}  // namespace

namespace {

// Assumes that the temporary folder lies on a local disk; on a network mount the expectation would
// not hold.
TEST(CfgDirs, AppDataOnALocalDiskIsNotRemote) {
  ostest::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.Path().c_str());
  ScopedEnv local("QXR_USEUSERSFOLDERLOCAL", nullptr);
  OsCfgDirsResetProcessState();
  EXPECT_FALSE(OsCfgIsAppDataRemote());
  OsCfgDirsResetProcessState();
}

}  // namespace

namespace {

TEST(CfgDirs, ReplaceComponentTakesTheFirstWholeComponentOnly) {
  // A match must fill the space between two slashes or an end of the path, so "administrator" and
  // "myadmin" stay. When a path holds the name twice, the first is replaced, and an empty name
  // matches nothing.
  const struct {
    const char* szPath;
    const char* szFrom;
    bool bReplaced;
    const char* szWant;
  } acase[] = {
      {"/home/admin/.config", "admin", true, "/home/alice/.config"},
      {"/x/admin/admin", "admin", true, "/x/alice/admin"},
      {"admin/x", "admin", true, "alice/x"},
      {"/home/admin", "admin", true, "/home/alice"},
      {"/home/administrator/x", "admin", false, "/home/administrator/x"},
      {"/home/myadmin/x", "admin", false, "/home/myadmin/x"},
      {"/home/x", "", false, "/home/x"},
  };
  for (const auto& c : acase) {
    char sz[512];
    // The function edits the path in place, so it needs a writable copy of the literal.
    std::strcpy(sz, c.szPath);
    EXPECT_EQ(coscfgdirs::ReplaceComponent(sz, sizeof(sz), c.szFrom, "alice"), c.bReplaced) << c.szPath;
    EXPECT_STREQ(sz, c.szWant) << c.szPath;
  }
  // The result "/home/a-rather-long-name" has 24 characters and does not fit 16 bytes. The path is
  // then left as it was, not cut.
  char szSmall[16] = "/home/admin";
  EXPECT_FALSE(coscfgdirs::ReplaceComponent(szSmall, sizeof(szSmall), "admin", "a-rather-long-name"));
  EXPECT_STREQ(szSmall, "/home/admin");
}

TEST(CfgDirs, AnotherAccountsUserFoldersAreTheSessionUsers) {
  const std::string user = OsCfgGetSessionUserName(nullptr);
  // The test needs a name that can be a folder. It also has to differ from "admin", or a
  // replacement could not be seen.
  if (!OsCfgIsValidUserName(user.c_str()) || user == "admin") GTEST_SKIP() << "no usable session user name";
  ScopedEnv home("HOME", "/home/admin");
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv local("QXR_USEUSERSFOLDERLOCAL", nullptr);
  OsCfgDirsResetProcessState();
  // Makes the process look as if it ran under the account "admin". The component of that name in
  // HOME is then exchanged for the session user's name.
  coscfgdirs::s_probes.szOtherUser = "admin";
  // The default profile's folders are expected to give the same paths as the plain ones.
  const std::pair<EOSSPECIALFOLDER, std::string> acase[] = {
      {OS_SPECIALFOLDER_APPDATA, "/home/" + user + "/.config"},
      {OS_SPECIALFOLDER_DESKTOP, "/home/" + user + "/Desktop"},
      {OS_SPECIALFOLDER_PROFILE, "/home/" + user},
      {OS_SPECIALFOLDER_DEFAULT_APPDATA, "/home/" + user + "/.config"},
      {OS_SPECIALFOLDER_DEFAULT_DESKTOP, "/home/" + user + "/Desktop"},
      {OS_SPECIALFOLDER_DEFAULT_PROFILE, "/home/" + user},
  };
  for (const auto& c : acase) {
    char sz[512];
    EXPECT_EQ(OS_STS_SUCCESS, OsCfgGetSpecialFolder(sz, sizeof(sz), c.first));
    EXPECT_EQ(std::string(sz), c.second) << c.first;
  }
  // Without another account our own folders stay.
  coscfgdirs::s_probes.szOtherUser = "";
  // The probe is now empty, so HOME must come through unchanged.
  char sz[512];
  OsCfgGetSpecialFolder(sz, sizeof(sz), OS_SPECIALFOLDER_PROFILE);
  EXPECT_STREQ(sz, "/home/admin");
  OsCfgDirsResetProcessState();
}

TEST_F(DirsFixture, TaskUserNameComesBeforeLastUserAndIsOneComponent) {
  // Gives the fallback a name of its own, so each result shows which source was used.
  ostest::WriteFile(m_dir.File("lastuser.txt"), "bob\n");
  for (const char* szBad : {".", "..", "a/b", "a\\b", "../x", "bad\x01name", "tab\tname"}) {
    // A task name is held to the same rule as the last user's name: one path component without
    // control characters.
    EXPECT_EQ(OsCfgSetTaskUserName(szBad), OS_STS_BADARG) << szBad;
    EXPECT_STREQ(OsCfgGetTaskUserName(), "") << szBad;
  }
  char szName[256];
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgLoadUserName(m_dir.Path().c_str(), szName, sizeof(szName)));
  EXPECT_STREQ(szName, "bob");
  // From here on the task's name hides the "bob" in the file.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgSetTaskUserName("alice"));
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgLoadUserName(m_dir.Path().c_str(), szName, sizeof(szName)));
  EXPECT_STREQ(szName, "alice");
  // Also where there is no "lastuser.txt".
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgLoadUserName((m_dir.Path() + "/none").c_str(), szName, sizeof(szName)));
  EXPECT_STREQ(szName, "alice");
  // A refused name forgets the one before rather than keeping it.
  EXPECT_EQ(OsCfgSetTaskUserName("x/y"), OS_STS_BADARG);
  // After the refusal the file counts again, so work cannot go on under the user of an earlier
  // task.
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgLoadUserName(m_dir.Path().c_str(), szName, sizeof(szName)));
  EXPECT_STREQ(szName, "bob");
}

// A plain service with per-user folders works for the task's user: that
// user's folders are the default profile's with its name replaced.
TEST_F(DirsFixture, ServiceBuildsTheUsersFoldersFromTheDefaultProfile) {
  const std::string homes = m_dir.Path() + "/homes";
  // The last component, "Default", is the name that gets replaced by the task's user.
  ScopedEnv home("HOME", (homes + "/Default").c_str());
  ScopedEnv users("QXR_USEUSERSFOLDER", "1");
  // The probe makes the process count as a service; together with QXR_USEUSERSFOLDER at 1 this
  // selects the path through the default profile.
  coscfgdirs::s_probes.i32ServiceContext = 1;
  ASSERT_EQ(OS_STS_SUCCESS, OsCfgSetTaskUserName("alice"));
  // Starts zeroed, and the caller fills in the company folder before the call.
  coscfgdirs::Folders folders{};
  std::strcpy(folders.szRootDirectory, "qxr_vorel");
  ASSERT_EQ(OS_STS_SUCCESS, coscfgdirs::GetFolders(&folders, true, true));
  EXPECT_STREQ(folders.szUsername, "alice");
  EXPECT_STREQ(folders.szLegacy, "/var/lib/qxr_vorel");
  EXPECT_EQ(std::string(folders.szUser), homes + "/alice/.config/qxr_vorel");
  // With per-user folders the shared folder is the user's own, and the same holds for the desktop
  // below.
  EXPECT_STREQ(folders.szShared, folders.szUser);
  EXPECT_EQ(std::string(folders.szSharedDesktop), homes + "/alice/Desktop");
  EXPECT_STREQ(folders.szDesktop, folders.szSharedDesktop);

  // Outside the service our own folders are used.
  OsCfgDirsResetProcessState();
  coscfgdirs::s_probes.i32ServiceContext = 0;
  // Cleared again so that paths from the first call cannot satisfy the second round of checks.
  folders = coscfgdirs::Folders{};
  std::strcpy(folders.szRootDirectory, "qxr_vorel");
  ASSERT_EQ(OS_STS_SUCCESS, coscfgdirs::GetFolders(&folders, true, true));
  // The task's user no longer matters: HOME is taken as it is, with "Default" in it.
  EXPECT_EQ(std::string(folders.szUser), homes + "/Default/.config/qxr_vorel");
  EXPECT_EQ(std::string(folders.szDesktop), homes + "/Default/Desktop");
}

TEST_F(DirsFixture, ServiceWithoutADefaultProfileNameFails) {
  // "/" has no last component that could be exchanged for a user's name.
  ScopedEnv home("HOME", "/");
  ScopedEnv users("QXR_USEUSERSFOLDER", "1");
  coscfgdirs::s_probes.i32ServiceContext = 1;
  Make();
  // The failure shows in the log, first from the folder search and then from the step that called
  // it; the constructor itself still returns.
  EXPECT_TRUE(m_log.Has("could not get folders..."));
  EXPECT_TRUE(m_log.Has("SetDirectories failed..."));
}

// Another account's process readies the user's root once for the user.
TEST_F(DirsFixture, AnotherAccountSetsTheUserRootUpOnce) {
  // Without the redirection the user root comes from XDG_CONFIG_HOME, which the test controls
  // instead.
  ScopedEnv noRoot("QXR_SHGETFOLDERPATH", nullptr);
  ScopedEnv noLogging("QXR_NOLOGGING", "1");  // nothing is created in the system's folders
  ScopedEnv config("XDG_CONFIG_HOME", (m_dir.Path() + "/cfg").c_str());
  ScopedEnv users("QXR_USEUSERSFOLDER", "1");
  const std::string userRoot = m_dir.Path() + "/cfg/qxr_vorel";
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(userRoot.c_str(), nullptr));
  // Starts with tighter rights than the expected 02770, so the change can be seen.
  chmod(userRoot.c_str(), 0700);
  coscfgdirs::s_probes.szOtherUser = "admin";
  Make();
  // Makes sure that the store really uses the prepared folder before its marker and mode are
  // examined.
  ASSERT_EQ(Tag(15), userRoot);
  // The marker "folderset" holds a single blank; its presence is what tells later runs that the
  // root is done.
  EXPECT_EQ(ostest::ReadFile(userRoot + "/folderset"), " ");
  EXPECT_EQ(ModeOf(userRoot), mode_t(02770));

  // Taking the rights back shows whether the second run acts: with the marker there, 0700 must
  // stay.
  chmod(userRoot.c_str(), 0700);
  Make();
  EXPECT_EQ(ModeOf(userRoot), mode_t(0700));  // once set up, left alone

  // Our own account's process does nothing of the kind.
  const std::string other = m_dir.Path() + "/cfg2";
  ScopedEnv config2("XDG_CONFIG_HOME", other.c_str());
  OsFileCreateDirectory((other + "/qxr_vorel").c_str(), nullptr);
  // An empty name means that the process runs under the user's own account, so no marker may
  // appear.
  coscfgdirs::s_probes.szOtherUser = "";
  Make();
  EXPECT_FALSE(OsFileExists((other + "/qxr_vorel/folderset").c_str()));
}

// The user owns the folder: a link the user plants under the marker's name
// between the check that it is missing and the write (a swap loop) is
// replaced, never followed to make the file it names.
TEST_F(DirsFixture, ALinkPlantedUnderTheFolderMarkerIsReplacedNeverFollowed) {
  ScopedEnv noRoot("QXR_SHGETFOLDERPATH", nullptr);
  ScopedEnv noLogging("QXR_NOLOGGING", "1");
  ScopedEnv config("XDG_CONFIG_HOME", (m_dir.Path() + "/cfg").c_str());
  ScopedEnv users("QXR_USEUSERSFOLDER", "1");
  const std::string userRoot = m_dir.Path() + "/cfg/qxr_vorel";
  const std::string strMarker = userRoot + "/folderset";
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(userRoot.c_str(), nullptr));
  // The link points to a name in here that does not exist, so the file can appear just by a write
  // through the link.
  const std::string strPrivate = m_dir.Path() + "/private";
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  const std::string strTarget = strPrivate + "/made";
  // Setting up the marker is the work of another account's process, so the probe has to name one.
  coscfgdirs::s_probes.szOtherUser = "admin";
  // Read by the thread and written by the test, hence atomic.
  std::atomic<bool> bStop{false};
  std::thread threadSwap([&] {
    while (!bStop.load()) {
      // symlink fails while the name exists, so the loop gets its turn again as soon as the marker
      // is removed.
      if (::symlink(strTarget.c_str(), strMarker.c_str()) == 0) {
        struct stat st {};
        // Checks that the name is still a link before removing it, so that a marker written in the
        // meantime is normally left for the test to read.
        if (::lstat(strMarker.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(strMarker.c_str());
      }
    }
  });
  bool bMade = false;
  // The outcome depends on timing, so the run is repeated up to 300 times and stops at the first
  // file made through the link.
  for (int i = 0; i < 300 && !bMade; ++i) {
    Make();
    bMade = std::filesystem::exists(strTarget);
    // The marker the service wrote goes, so that the next run checks again.
    // It is read through one descriptor: the swap loop's own unlink may take
    // the name away at any moment.
    const int iFd = ::open(strMarker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd >= 0) {
      struct stat st {};
      // fstat looks at the file that was opened, whatever the name points to by now.
      if (::fstat(iFd, &st) == 0 && S_ISREG(st.st_mode)) {
        char ach[8] = {};
        // A failed read returns -1, which is raised to 0 to give a valid length. The check must
        // not end the test early, because destroying a thread that was not joined ends the
        // program.
        EXPECT_EQ(std::string(ach, size_t(std::max<ssize_t>(0, ::read(iFd, ach, sizeof(ach))))), " ");
      }
      ::close(iFd);
      ::unlink(strMarker.c_str());
    }
  }
  // The flag has to be set before the join, or the loop would not finish.
  bStop.store(true);
  threadSwap.join();
  EXPECT_FALSE(bMade);
}

TEST_F(DirsFixture, LowIntegrityWritesBelowItsOwnFolderAndHasNoDesktop) {
  ScopedEnv noRoot("QXR_SHGETFOLDERPATH", nullptr);
  ScopedEnv noLogging("QXR_NOLOGGING", "1");
  const std::string data = m_dir.Path() + "/data";
  ScopedEnv xdgData("XDG_DATA_HOME", data.c_str());
  // The brand's folder below the data home has to be there before the store is built.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory((data + "/vorel").c_str(), nullptr));
  // Level 1 stands for a low-integrity process; the tests use 2 for a normal one.
  coscfgdirs::s_probes.i32IntegrityLevel = 1;
  Make();
  const std::string root = Tag(OS_CFGTAG_ROOTPATH);
  EXPECT_EQ(root.rfind(data + "/vorel/", 0), 0u) << root;
  // The desktop is replaced by the folder "userfiles" below the model's folder.
  EXPECT_EQ(Tag(OS_CFGTAG_DESKTOPDIRECTORY), Tag(17) + "/userfiles");
  // The whole absolute path of tag 13 is appended below the brand's folder, so the original place
  // can still be read from it.
  EXPECT_EQ(Tag(28), data + "/vorel" + Tag(13));
}

// The session's owner clears what a low-integrity run left in the
// virtualised copy of the shared model folder; nothing outside it.
TEST_F(DirsFixture, LowIntegrityOwnerRemovesTheVirtualisedCopy) {
  ScopedEnv noRoot("QXR_SHGETFOLDERPATH", nullptr);
  ScopedEnv noLogging("QXR_NOLOGGING", "1");
  ScopedEnv xdgData("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str());
  ScopedEnv users("QXR_USEUSERSFOLDER", "0");  // the shared root is the legacy one
  OsServicesReadEarlySettings(false);
  // The clean-up is the task of the session's owner, so the test would prove nothing without this.
  ASSERT_TRUE(OsServicesGetEarlySettings()->bOwnsLogFolder);
  const std::string cache = m_dir.Path() + "/cache";
  coscfgdirs::s_probes.szBrowserCache = cache.c_str();
  coscfgdirs::s_probes.i32IntegrityLevel = 1;
  // The copy repeats the full path of the shared model folder below "Virtualized".
  const std::string copy = cache + "/Virtualized/var/lib/qxr_vorel/dirtest";
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory((copy + "/sub").c_str(), nullptr));
  ostest::WriteFile(copy + "/sub/f", "x");
  // Lies beside the copy in the same tree and shows that the removal stops at the model's folder.
  ostest::WriteFile(cache + "/Virtualized/var/keep", "x");
  Make();
  // The folder of tag 18 is the one whose copy gets removed; another path here would make the
  // checks below meaningless.
  ASSERT_EQ(Tag(18), "/var/lib/qxr_vorel/dirtest");
  EXPECT_FALSE(OsFileExists(copy.c_str()));
  EXPECT_TRUE(OsFileExists((cache + "/Virtualized/var/keep").c_str()));
  EXPECT_TRUE(m_log.Has("Removing virtualized files...<" + copy + ">"));

  // At normal integrity the copy is not ours to touch.
  ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(copy.c_str(), nullptr));
  // The copy was made again above, so its survival is due to the level alone.
  coscfgdirs::s_probes.i32IntegrityLevel = 2;
  Make();
  EXPECT_TRUE(OsFileExists(copy.c_str()));
}

TEST_F(DirsFixture, LocalLowFolderIsCreatedWhenMissing) {
  // Neither "fresh" nor "share" exists, so the missing parent has to be created as well.
  const std::string data = m_dir.Path() + "/fresh/share";
  ScopedEnv xdgData("XDG_DATA_HOME", data.c_str());
  Make();
  EXPECT_TRUE(OsFileExists(data.c_str()));
  EXPECT_EQ(Tag(28).rfind(data + "/vorel/", 0), 0u) << Tag(28);
  // Our desktop at normal integrity.
  EXPECT_EQ(Tag(OS_CFGTAG_DESKTOPDIRECTORY), m_dir.Path() + "/home/me/Desktop");
}

TEST_F(DirsFixture, AnotherUsersApplicationData) {
  const std::string home = m_dir.Path() + "/home";
  // bCompany appends "qxr_vorel" and bModel then "dirtest". The third case asks for the model
  // without the company and gets neither.
  const struct {
    const char* szUsers;
    const char* szFolder;
    bool bModel;
    bool bCompany;
    std::string want;
  } acase[] = {
      // Homes side by side: the desktop's grandparent holds them.
      {"0", "bob", true, true, home + "/bob/.config/qxr_vorel/dirtest"},
      {"0", "bob", false, true, home + "/bob/.config/qxr_vorel"},
      {"0", "bob", true, false, home + "/bob/.config"},
      // With per-user folders the desktop's parent.
      {"1", "bob", false, false, home + "/me/bob/.config"},
      // No folder: our own application data.
      {"0", "", false, true, home + "/me/.config/qxr_vorel"},
  };
  for (const auto& c : acase) {
    ScopedEnv users("QXR_USEUSERSFOLDER", c.szUsers);
    OsCfgDirsResetProcessState();
    Make();
    // The function takes no store as argument and works from the global one.
    g_poscfg = m_poscfg;
    char sz[512];
    // The return value says whether the folder exists, while the path is filled in either way. The
    // same call is repeated after the folder has been created and must then give true.
    EXPECT_FALSE(OsCfgGetUserAppDataFolder(c.szFolder, sz, sizeof(sz), c.bModel, c.bCompany)) << c.want;
    EXPECT_EQ(std::string(sz), c.want);
    ASSERT_EQ(OS_STS_SUCCESS, OsFileCreateDirectory(c.want.c_str(), nullptr));
    EXPECT_TRUE(OsCfgGetUserAppDataFolder(c.szFolder, sz, sizeof(sz), c.bModel, c.bCompany)) << c.want;
    // The trees are removed so that the next case starts with its folder missing again.
    OsFileDeleteTree((home + "/bob").c_str(), false);
    OsFileDeleteTree((home + "/me/bob").c_str(), false);
    OsFileDeleteTree((home + "/me/.config").c_str(), false);
  }
  // Takes away just the global pointer; m_poscfg still owns the store and the fixture deletes it.
  g_poscfg = nullptr;
  char sz[512];
  EXPECT_FALSE(OsCfgGetUserAppDataFolder("bob", sz, sizeof(sz), true, true));  // no store, no desktop
  EXPECT_STREQ(sz, "");
}

}  // namespace

// Starting a pressed button's program: only from a trusted buttons file,
// never through a shell, with the entry's arguments as they stand, and as
// the file's owner when the service runs as root.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmonitorcache.h"
#include "os_costhread.h"
#include "other_user.h"
#include "test_files.h"
#include "test_log.h"

namespace {

namespace fs = std::filesystem;

constexpr char kVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};

// Uses the effective user id, the one that decides whose files the test creates. An id without a
// password entry gives an empty name.
std::string UserName() {
  const passwd* ppw = getpwuid(geteuid());
  return ppw != nullptr ? ppw->pw_name : "";
}

// Gives each test a program that reports how it was called and a buttons file that Spawn accepts.
// A test then spoils one of them or varies the entry. The program writes its report beside itself,
// so the ".out" file shows whether it ran.
class CacheSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    m_poscfg = new COsCfg("spawntest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    m_strUser = UserName();
    // The configured user is the one running the test; a program counts as already running when it
    // runs under this user.
    ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_USERNAME, m_strUser.c_str()), OS_STS_SUCCESS);
    fs::create_directories(m_strBin);
    fs::copy_file(std::string(SPAWN_HELPERS_DIR) + "/spawn_whoargs.sh", m_strProgram);
    // The modes are set outright so that they do not depend on the umask or on the mode of the
    // copied source. A program that its group may write would be refused.
    ASSERT_EQ(chmod(m_strProgram.c_str(), 0755), 0);
    ostest::WriteFile(m_strButtons, "<ocpbuttons></ocpbuttons>");
    ASSERT_EQ(chmod(m_strButtons.c_str(), 0644), 0);
  }
  // Also runs when SetUp failed or skipped the test. The pointer is then still null, which delete
  // accepts.
  void TearDown() override { delete m_poscfg; }

  // Only the inside of a button element, as Spawn expects it. Nothing is escaped here, so the
  // arguments have to come in as finished XML, including any CDATA.
  static std::string Entry(const std::string& a_strProgram, const std::string& a_strArguments) {
    return "<buttonnumber>1</buttonnumber>\n\t\t\t<program>" + a_strProgram + "</program>\n\t\t\t" + a_strArguments +
           "\n\t\t";
  }
  std::string Entry(const std::string& a_strArguments) const { return Entry(m_strProgram, a_strArguments); }

  // What the program wrote: its user line, then its arguments; empty when
  // it did not run within the time.
  std::vector<std::string> Output(int a_iTimeoutMs = 5000) const {
    // Spawn does not wait for the program, so the output file is polled every 10 ms. A steady
    // clock keeps the limit right when the system time is changed.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    while (!fs::exists(m_strOut)) {
      if (std::chrono::steady_clock::now() >= tEnd) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ostest::SplitLines(ostest::ReadFile(m_strOut));
  }
  // The arguments only.
  std::vector<std::string> Arguments() const {
    // Drops the user line. An empty result can mean a run without arguments or no run at all, so
    // the tests check the answer of Spawn as well.
    std::vector<std::string> vec = Output();
    if (!vec.empty()) vec.erase(vec.begin());
    return vec;
  }
  // Nothing ran: given a moment to show itself, no output came.
  bool NothingRan() const { return Output(300).empty(); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  ostest::TempDir m_dir;
  // Each path builds on the one before it, so these members have to stay in this order and below
  // m_dir.
  const std::string m_strBin = m_dir.File("bin");
  const std::string m_strProgram = m_strBin + "/qxrpress";
  const std::string m_strOut = m_strProgram + ".out";
  const std::string m_strButtons = m_dir.File("qxrmodel.buttons");
  std::string m_strUser;
  COsCfg* m_poscfg = nullptr;
};

// ---- the arguments

TEST_F(CacheSpawn, ArgumentsReachTheProgramAsTheyStandAtMostSixteen) {
  std::string strSeventeen;
  std::vector<std::string> vecSixteen;
  // Seventeen arguments go into the entry, but only a1 to a16 are expected back; a17 is dropped
  // without making the start fail.
  for (int i = 1; i <= 17; ++i) {
    strSeventeen += "<argument>a" + std::to_string(i) + "</argument>";
    if (i <= 16) vecSixteen.push_back("<a" + std::to_string(i) + ">");
  }
  struct Case {
    const char* szWhat;
    std::string strArguments;
    std::vector<std::string> vecExpected;
  } const acase[] = {
      {"seventeen give sixteen", strSeventeen, vecSixteen},
      {"a blank in CDATA is one argument", "<argument><![CDATA[ ]]></argument><argument>x</argument>", {"< >", "<x>"}},
      {"blanks and shell words stay in one argument, unexpanded",
       "<argument>two words</argument><argument><![CDATA[$(id) `id` ; *]]></argument>",
       {"<two words>", "<$(id) `id` ; *>"}},
      {"no arguments", "", {}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // Without this, Output would find the file of the previous case and return at once.
    fs::remove(m_strOut);
    ASSERT_TRUE(COsMonitorCache::Spawn(Entry(c.strArguments).c_str(), 0, m_strButtons.c_str()));
    EXPECT_EQ(Arguments(), c.vecExpected);
  }
  EXPECT_TRUE(m_log.Has("usbpnp>>> program started: <" + m_strProgram + ">"));
}

// In the first entry the opening argument is complete and only the second lacks its end; in the
// other a CDATA section is never closed. Either way nothing starts, not even with the arguments
// that could be read.
TEST_F(CacheSpawn, BadlyFormedArgumentsStartNothing) {
  for (const char* szArguments : {"<argument>a</argument><argument>b", "<argument><![CDATA[ a </argument>"}) {
    SCOPED_TRACE(szArguments);
    const std::string strEntry = Entry(szArguments);
    EXPECT_FALSE(COsMonitorCache::Spawn(strEntry.c_str(), 0, m_strButtons.c_str()));
    EXPECT_TRUE(m_log.Has("Badly formed button data...<" + strEntry + ">"));
  }
  EXPECT_TRUE(NothingRan());
}

// ---- what an ended program leaves

// Children of this process that have ended and were not reaped.
int Zombies() {
  int iZombies = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string strName = entry.path().filename().string();
    // Only folders with a purely numeric name are processes; the rest of /proc is passed over.
    if (strName.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string strStat = ostest::ReadFile(entry.path().string() + "/stat");
    // The program name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the fields are counted from the last one. In "12 (a) b) Z 7" this leaves " Z
    // 7": state Z, parent 7. A process that ended since the listing gives no text and is skipped.
    const size_t pos = strStat.rfind(')');
    if (pos == std::string::npos) continue;
    char cState = 0;
    long lParent = 0;
    if (std::sscanf(strStat.c_str() + pos + 1, " %c %ld", &cState, &lParent) == 2 && cState == 'Z' &&
        lParent == static_cast<long>(getpid()))
      ++iZombies;
  }
  return iZombies;
}

TEST_F(CacheSpawn, EndedProgramsDoNotStayBehindAsZombies) {
  for (int i = 0; i < 3; ++i) {
    // The old output is removed so that the check below sees this run and not the one before.
    fs::remove(m_strOut);
    ASSERT_TRUE(COsMonitorCache::Spawn(Entry("").c_str(), 0, m_strButtons.c_str()));
    ASSERT_FALSE(Output().empty());
  }
  // Any later start reaps the programs that have ended meanwhile.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Starting at -1 makes the loop run at least once and keeps a loop that never counted from
  // passing as 0.
  int iZombies = -1;
  while (iZombies != 0 && std::chrono::steady_clock::now() < tEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/true", "/bin/true", nullptr), OS_STS_SUCCESS);
    // The helper process is waited for here, so it does not turn up in the count itself.
    ASSERT_EQ(osthread.WaitProcess(5000), OS_STS_SUCCESS);
    iZombies = Zombies();
  }
  EXPECT_EQ(iZombies, 0);
}

// ---- a program that already runs

TEST_F(CacheSpawn, ProgramAlreadyRunningUnderTheConfiguredUserStartsNothing) {
  // A copy of sleep under its own name, so that other sleep processes on the machine cannot be
  // taken for it.
  const std::string strBusy = m_strBin + "/qxrbusy";
  fs::copy_file("/bin/sleep", strBusy);
  ASSERT_EQ(chmod(strBusy.c_str(), 0755), 0);
  COsThread osthread;
  ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NORETRY, strBusy.c_str(), strBusy.c_str(), "30", nullptr), OS_STS_SUCCESS);
  ASSERT_TRUE(osthread.IsProcessAlive());

  EXPECT_FALSE(COsMonitorCache::Spawn(Entry(strBusy, "<argument>1</argument>").c_str(), 0, m_strButtons.c_str()));
  EXPECT_TRUE(m_log.Has("usbpnp>>> program is already running..."));
  // The program has to be gone before the next press, or that one would be refused as well. The
  // second start sleeps 0 seconds and ends by itself.
  EXPECT_EQ(osthread.Kill(5000), OS_STS_SUCCESS);
  // Once it has ended, the same press starts it.
  EXPECT_TRUE(COsMonitorCache::Spawn(Entry(strBusy, "<argument>0</argument>").c_str(), 0, m_strButtons.c_str()));
}

// ---- the file the entry came from

TEST_F(CacheSpawn, OnlyATrustedSourceFileStartsAnything) {
  const std::string strEntry = Entry("<argument>x</argument>");
  // The same file is refused while others may write it and is accepted at the end of the test, so
  // the mode alone makes the difference here.
  ASSERT_EQ(chmod(m_strButtons.c_str(), 0666), 0);
  EXPECT_FALSE(COsMonitorCache::Spawn(strEntry.c_str(), 0, m_strButtons.c_str()));
  EXPECT_TRUE(m_log.Has("event>>> buttons file refused, writable by others...<" + m_strButtons + ">"));
  ASSERT_EQ(chmod(m_strButtons.c_str(), 0644), 0);

  // The link leads to a file that is accepted under its own path; being reached through a link is
  // enough for the refusal.
  const std::string strLink = m_dir.File("link.buttons");
  ASSERT_EQ(symlink(m_strButtons.c_str(), strLink.c_str()), 0);
  // The name ends in ".events", and the refusal in the log calls it an events file instead of a
  // buttons file.
  const std::string strEventsWritable = m_dir.File("qxrmodel.events");
  ostest::WriteFile(strEventsWritable, "{}");
  ASSERT_EQ(chmod(strEventsWritable.c_str(), 0646), 0);
  // After the link come a path that does not exist, a folder, the events file and an empty path. A
  // null path follows after the loop.
  for (const std::string& strSource :
       {strLink, m_dir.File("missing.buttons"), m_dir.Path(), strEventsWritable, std::string()}) {
    SCOPED_TRACE(strSource);
    EXPECT_FALSE(COsMonitorCache::Spawn(strEntry.c_str(), 0, strSource.c_str()));
  }
  EXPECT_FALSE(COsMonitorCache::Spawn(strEntry.c_str(), 0, nullptr));
  EXPECT_TRUE(m_log.Has("event>>> events file refused, writable by others...<" + strEventsWritable + ">"));
  EXPECT_TRUE(m_log.Has("usbpnp>>> program not started, its buttons file is not trusted...<" + strLink + ">"));
  EXPECT_TRUE(NothingRan());

  // The same entry from the trusted file runs.
  EXPECT_TRUE(COsMonitorCache::Spawn(strEntry.c_str(), 0, m_strButtons.c_str()));
  EXPECT_EQ(Arguments(), std::vector<std::string>{"<x>"});
}

// ---- as root: whose the program is

class CacheSpawnAsRoot : public CacheSpawn {
 protected:
  void SetUp() override {
    // Skips before the base SetUp, so nothing has been created yet when the test does not run as
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    CacheSpawn::SetUp();
    const passwd* ppw = getpwnam("nobody");
    if (ppw == nullptr) GTEST_SKIP() << "no user nobody";
    m_uidNobody = ppw->pw_uid;
    // Not every system has a group of this name; the main group of nobody then takes its place.
    const group* pgr = getgrnam("nogroup");
    m_gidNogroup = pgr != nullptr ? pgr->gr_gid : ppw->pw_gid;
  }
  uid_t m_uidNobody = 0;
  gid_t m_gidNogroup = 0;
};

TEST_F(CacheSpawnAsRoot, TheProgramRunsAsTheOwnerOfTheFileThatNamedIt) {
  // Root's file of another group: the program runs as root, in that group
  // alone.
  ASSERT_EQ(chown(m_strButtons.c_str(), 0, m_gidNogroup), 0);
  // A supplementary group of ours must not reach the child.
  std::vector<gid_t> vecGroups(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_EQ(getgroups(static_cast<int>(vecGroups.size()), vecGroups.data()), static_cast<int>(vecGroups.size()));
  std::vector<gid_t> vecMore = vecGroups;
  // An id different from the file's group, so that it would show up in the child's groups if it
  // were passed on.
  vecMore.push_back(m_gidNogroup + 1);
  ASSERT_EQ(setgroups(vecMore.size(), vecMore.data()), 0);
  // The result is kept and checked only after the groups have been put back, so the rest of the
  // test runs with the process's own groups.
  const bool bSpawned = COsMonitorCache::Spawn(Entry("<argument>x</argument>").c_str(), 0, m_strButtons.c_str());
  ASSERT_EQ(setgroups(vecGroups.size(), vecGroups.data()), 0);
  EXPECT_TRUE(bSpawned);
  const std::vector<std::string> vec = Output();
  ASSERT_EQ(vec.size(), 2u);
  const std::string strGid = std::to_string(m_gidNogroup);
  // With 65534 as the group, the line reads "uid=0 gid=65534 groups=65534": the group of the file
  // is the only one left.
  EXPECT_EQ(vec[0], "uid=0 gid=" + strGid + " groups=" + strGid);
  EXPECT_EQ(vec[1], "<x>");
}

// ---- trust in the file that names the program and in the program, as a
// second real user could break it

class CacheSpawnTrust : public CacheSpawn {
 protected:
  void SetUp() override {
    // Comes first because the cases give files to this second user; without one there is nothing
    // to set up.
    OSTEST_NEED_OTHER_USER(m_user);
    CacheSpawn::SetUp();
    fs::copy_file(std::string(SPAWN_HELPERS_DIR) + "/spawn_marker.sh", m_strMarkerProgram);
    ASSERT_EQ(chmod(m_strMarkerProgram.c_str(), 0755), 0);
  }
  // The entry of a program that counts its runs in the marker file.
  static std::string MarkerEntry(const std::string& a_strProgram, const std::string& a_strMarker) {
    return Entry(a_strProgram, "<argument>" + a_strMarker + "</argument>");
  }
  // The runs counted in the marker, once a started program had the time to
  // count (a_iWanted of them awaited, at most 5 s).
  static size_t Runs(const std::string& a_strMarker, size_t a_iWanted) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t size = 0;
    for (;;) {
      // The marker does not exist before the first run, so its absence counts as 0. The loop ends
      // as soon as the wanted number is reached; a wanted 0 is met by the first look.
      size = fs::exists(a_strMarker) ? ostest::SplitLines(ostest::ReadFile(a_strMarker)).size() : 0;
      if (size >= a_iWanted || std::chrono::steady_clock::now() >= tEnd) return size;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ostest::OtherUser m_user;
  const std::string m_strMarkerProgram = m_strBin + "/qxrmark";
};

TEST_F(CacheSpawnTrust, OnlyTheFileAsTheSystemSeesItMayNameAProgram) {
  const uid_t uidOther = m_user.Uid();
  const gid_t gidOther = m_user.Gid();
  const std::string strGood = m_dir.File("good.buttons");
  // Each case makes its file through a function that receives the path, and says whether an entry
  // from that file may start the program.
  struct Case {
    const char* szWhat;
    std::function<void(const std::string&)> fnMake;
    bool bStarts;
  } const acase[] = {
      {"owned by the other user",
       [&](const std::string& a_str) {
         ostest::WriteFile(a_str, "<ocpbuttons/>");
         ASSERT_EQ(chown(a_str.c_str(), uidOther, gidOther), 0);
         ASSERT_EQ(chmod(a_str.c_str(), 0644), 0);
       },
       false},
      {"root's, writable by another group",
       [&](const std::string& a_str) {
         ostest::WriteFile(a_str, "<ocpbuttons/>");
         ASSERT_EQ(chown(a_str.c_str(), 0, gidOther), 0);
         ASSERT_EQ(chmod(a_str.c_str(), 0664), 0);
       },
       false},
      {"the other user's in our own group",
       [&](const std::string& a_str) {
         ostest::WriteFile(a_str, "<ocpbuttons/>");
         ASSERT_EQ(chown(a_str.c_str(), uidOther, getegid()), 0);
         ASSERT_EQ(chmod(a_str.c_str(), 0660), 0);
       },
       false},
      {"root's, writable by our own group",
       [&](const std::string& a_str) {
         ostest::WriteFile(a_str, "<ocpbuttons/>");
         ASSERT_EQ(chown(a_str.c_str(), 0, getegid()), 0);
         ASSERT_EQ(chmod(a_str.c_str(), 0660), 0);
       },
       true},
      {"writable by others",
       [&](const std::string& a_str) {
         ostest::WriteFile(a_str, "<ocpbuttons/>");
         ASSERT_EQ(chmod(a_str.c_str(), 0646), 0);
       },
       false},
      {"a link to a good file",
       [&](const std::string& a_str) { ASSERT_EQ(symlink(strGood.c_str(), a_str.c_str()), 0); }, false},
      {"a named pipe", [&](const std::string& a_str) { ASSERT_EQ(mkfifo(a_str.c_str(), 0644), 0); }, false},
      {"a folder", [&](const std::string& a_str) { ASSERT_EQ(mkdir(a_str.c_str(), 0755), 0); }, false},
      {"a good file",
       [&](const std::string& a_str) {
         ostest::WriteFile(a_str, "<ocpbuttons/>");
         ASSERT_EQ(chmod(a_str.c_str(), 0644), 0);
       },
       true},
  };
  ostest::WriteFile(strGood, "<ocpbuttons/>");
  ASSERT_EQ(chmod(strGood.c_str(), 0644), 0);
  int i = 0;
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    const std::string strFile = m_dir.File("case" + std::to_string(i) + ".buttons");
    // The number goes up only here, so the file and the marker of a case share it. The first case
    // is case0, which makes case1 in the last check the file writable by another group.
    const std::string strMarker = m_dir.File("case" + std::to_string(i++) + ".runs");
    c.fnMake(strFile);
    EXPECT_EQ(COsMonitorCache::Spawn(MarkerEntry(m_strMarkerProgram, strMarker).c_str(), 0, strFile.c_str()),
              c.bStarts);
    EXPECT_EQ(Runs(strMarker, c.bStarts ? 1 : 0), c.bStarts ? 1u : 0u);
  }
  EXPECT_TRUE(m_log.Has("event>>> buttons file refused, writable by another group...<" + m_dir.File("case1.buttons")));
}

TEST_F(CacheSpawnTrust, OnlyAProgramNoOneElseCouldChangeStartsAndARefusalIsLoggedOnce) {
  const std::string strOpen = m_dir.File("open");
  const std::string strSticky = m_dir.File("sticky");
  const std::string strForeign = m_dir.File("foreign");
  // All three folders get the same program with a good mode. What is changed afterwards is the
  // folder only, so a refusal can come from nothing but the folder.
  for (const std::string& str : {strOpen, strSticky, strForeign}) {
    ASSERT_EQ(mkdir(str.c_str(), 0755), 0);
    fs::copy_file(m_strMarkerProgram, str + "/qxrmark");
    ASSERT_EQ(chmod((str + "/qxrmark").c_str(), 0755), 0);
  }
  ASSERT_EQ(chmod(strOpen.c_str(), 0777), 0);
  // With the sticky bit, others may add files but cannot rename or delete a file they do not own.
  // That is why the program in this folder starts while the one in the 0777 folder does not.
  ASSERT_EQ(chmod(strSticky.c_str(), 01777), 0);
  ASSERT_EQ(chown(strForeign.c_str(), m_user.Uid(), m_user.Gid()), 0);
  // Copies of the program beside the good one, each spoilt one way.
  auto copy = [&](const std::string& a_strName, mode_t a_mode, bool a_bOther) {
    const std::string str = m_strBin + "/" + a_strName;
    fs::copy_file(m_strMarkerProgram, str);
    EXPECT_EQ(chmod(str.c_str(), a_mode), 0);
    if (a_bOther) {
      EXPECT_EQ(chown(str.c_str(), m_user.Uid(), m_user.Gid()), 0);
    }
    return str;
  };
  const std::string strLinkFolder = m_dir.File("linked");
  ASSERT_EQ(symlink(strOpen.c_str(), strLinkFolder.c_str()), 0);
  // The target is relative to the folder of the link, so "binlink" leads to "bin" beside it. The
  // last case goes through it: binlink is bin, ".." leads back to the test folder, and
  // "bin//qxrmark" is the good program again.
  ASSERT_EQ(symlink("bin", m_dir.File("binlink").c_str()), 0);
  struct Case {
    const char* szWhat;
    std::string strProgram;
    bool bStarts;
  } const acase[] = {
      {"writable by its group", copy("groupw", 0775, false), false},
      {"writable by others", copy("otherw", 0757, false), false},
      {"owned by the other user", copy("others", 0755, true), false},
      {"in a folder others may write", strOpen + "/qxrmark", false},
      {"through a link to a folder others may write", strLinkFolder + "/qxrmark", false},
      {"in a folder of the other user", strForeign + "/qxrmark", false},
      {"a name looked up in PATH", "qxrmark", false},
      {"a relative path", "bin/qxrmark", false},
      {"in a sticky folder", strSticky + "/qxrmark", true},
      {"a good program, through a link and dots", m_dir.Path() + "/./binlink/../bin//qxrmark", true},
  };
  int i = 0;
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    const std::string strMarker = m_dir.File("prog" + std::to_string(i++) + ".runs");
    // The buttons file is the same good one in each case, so the path of the program alone
    // decides.
    EXPECT_EQ(COsMonitorCache::Spawn(MarkerEntry(c.strProgram, strMarker).c_str(), 0, m_strButtons.c_str()), c.bStarts);
    EXPECT_EQ(Runs(strMarker, c.bStarts ? 1 : 0), c.bStarts ? 1u : 0u);
  }
  // Two presses of a refused program: one log line.
  const std::string strRefused = m_strBin + "/groupw";
  const std::string strMarker = m_dir.File("again.runs");
  EXPECT_FALSE(COsMonitorCache::Spawn(MarkerEntry(strRefused, strMarker).c_str(), 0, m_strButtons.c_str()));
  EXPECT_EQ(m_log.Count("event>>> program refused, writable by group or others...<" + strRefused + ">"), 1);
  EXPECT_EQ(Runs(strMarker, 0), 0u);
}

}  // namespace

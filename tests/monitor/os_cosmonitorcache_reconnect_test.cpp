// The button caches' reconnection thread and panel update against the test
// model libraries, and the cache manager's choice of the cache that runs the
// thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The private tree helper fills the monitor's state block.
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosmonitorcache.h"
#include "support/monitor_test_util.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves both as the folder in the device text and as the filter when the tests read back tasks
// and registrations, so the two uses must stay the same.
constexpr char kModel[] = "qxrrc";
// Goes into the monitoring delay setting, and the tests derive their limits from it: at least 250
// ms before a reopening, and 900 ms of quiet while the button file is gone.
constexpr int kDelayMs = 300;

// Folder, vid and pid are the same for each call, so two caches made from this text differ only in
// wire and serial number. That is what lets the tests present one scanner on two wires, or two
// scanners of one model.
std::string Device(const char* a_szWire, const char* a_szSerial) {
  return std::string("<device>\n\t<group>models</group>\n\t<devicetype>adf</devicetype>\n\t<folder>") + kModel +
         "</folder>\n\t<wire>" + a_szWire + "</wire>\n\t<" + a_szWire + "></" + a_szWire +
         ">\n\t<vid>0x1234</vid>\n\t<pid>0x5678</pid>\n\t<serialnumber>" + a_szSerial +
         "</serialnumber>\n\t<devicefilename>qxr-" + a_szSerial + "</devicefilename>\n</device>";
}

class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tree.Set(OS_CFGTAG_SYSTEMDIRECTORY, TEST_MODELS_ROOT);
    m_tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "50");
    m_tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, std::to_string(kDelayMs));
    m_tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES, "2");
    char szPath[1024];
    // A failed assertion here makes gtest skip the test body, so no test runs with an empty
    // m_strButtons.
    ASSERT_EQ(COsCfg::PathGet(szPath, sizeof(szPath), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                              "XMODELDIRX", kModel, nullptr, nullptr),
              OS_STS_SUCCESS);
    m_strButtons = szPath;
    fs::create_directories(fs::path(m_strButtons).parent_path());
    fs::create_directories(m_strBin);
    // m_strLater is left out on purpose: button 2 of Table() starts with an owner that exists and
    // a program that doesn't.
    for (const std::string& str : {m_strProgram, m_strOwner}) {
      ostest::WriteFile(str, "#!/bin/sh\n");
      ASSERT_EQ(chmod(str.c_str(), 0755), 0);
    }
  }

  // Button 1 can be sent from the start, button 2 only once m_strLater exists. The text depends on
  // constant members alone, so a later call gives the same string and can be compared with the
  // file to show that nobody rewrote it.
  std::string Table() const {
    return "<ocpbuttons>\n\t<buttons>\n"
           "\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<owner>any</owner>\n\t\t\t<program>" +
           m_strProgram +
           "</program>\n\t\t</button>\n"
           "\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<owner>" +
           m_strOwner + "</owner>\n\t\t\t<program>" + m_strLater +
           "</program>\n\t\t\t<argument>x</argument>\n\t\t</button>\n"
           "\t</buttons>\n</ocpbuttons>\n";
  }
  // The tabs must match the sent text exactly, because the tests search for this as a substring.
  // There is no newline at the end; a caller that needs one adds it.
  static std::string EmptyItem(const char* a_szNumber) {
    return std::string("\t\t<ocpbuttonitem>\n\t\t\t<buttonnumber>") + a_szNumber +
           "</buttonnumber>\n\t\t\t<text></text>\n\t\t</ocpbuttonitem>";
  }

  // Keeps the order of the task list, so index 0 is the table sent at the opening and index 1 the
  // next one sent.
  std::vector<std::string> Texts(const char* a_szName) const {
    std::vector<std::string> vec;
    for (const ostest::ModelTask& t : m_models.Tasks("ScannerEntry", kModel))
      if (t.name == a_szName) vec.push_back(t.text);
    return vec;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  montest::Tree m_tree;
  ostest::TestModels m_models;
  // The watch's 10 s look at the button file becomes 200 ms.
  ostest::ScopedEnv m_divisor{"OSTEST_TIME_DIVISOR", "50"};
  ostest::TempDir m_dir;
  // Members are initialised in the order of their declaration, so m_dir has to stay above this
  // line and m_strBin above the three paths built from it.
  const std::string m_strBin = m_dir.File("bin");
  const std::string m_strProgram = m_strBin + "/qxrscan";
  const std::string m_strOwner = m_strBin + "/qxrowner";
  const std::string m_strLater = m_strBin + "/qxrlater";  // missing until a test makes it
  std::string m_strButtons;
};

// A manager whose caches are deleted before the fixture's tree goes.
class CacheReconnect : public CacheFixture {
 protected:
  void TearDown() override { m_pmgr.reset(); }

  // The manager keeps the cache it returns: tests hold a plain pointer and give a cache up through
  // the manager's Delete or by dropping the manager.
  COsMonitorCache* New(const char* a_szWire, const char* a_szSerial, bool a_bReconnect = true) {
    return m_pmgr->New(true, a_bReconnect, Device(a_szWire, a_szSerial).c_str(), "true", "1", "alice", nullptr,
                       nullptr);
  }
  // The opening's tasks have all been answered.
  bool Opened(size_t a_sizeSessions = 1) const { return m_models.WaitFor("resourceunlock", 2 * a_sizeSessions); }

  std::unique_ptr<COsMonitorCacheMgr> m_pmgr = std::make_unique<COsMonitorCacheMgr>();
};

// ---- the reconnection thread

TEST_F(CacheReconnect, ForceReconenctionStartZeroStartsNoThread) {
  ostest::WriteFile(m_strButtons, Table());
  // The setting wins over the start flag, which New() still passes as true.
  m_tree.Set(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
  COsMonitorCache* pos = New("usb", "S1");
  ASSERT_NE(pos, nullptr);
  // Ten times the 50 ms that the fixture sets as the wait before a thread's first attempt, so a
  // thread started by mistake would have left tasks behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(m_models.Tasks().empty());
  // StopReconnection() tells whether there was a thread to stop; the manager tests below build on
  // this answer.
  EXPECT_FALSE(pos->StopReconnection());
}

TEST_F(CacheReconnect, TheSessionOpensWithTheRenamedTableTheFileStaysAsItIs) {
  ostest::WriteFile(m_strButtons, Table());
  ASSERT_NE(New("usb", "S1"), nullptr);
  ASSERT_TRUE(Opened());
  EXPECT_EQ(m_models.Names(kModel),
            (std::vector<std::string>{"interfaceopen", "resourcelock", "sessionbegin", "setocpbuttons",
                                      "registercallback", "registercallback", "resourceunlock", "resourceunlock"}));
  const std::vector<std::string> vec = Texts("setocpbuttons");
  ASSERT_EQ(vec.size(), 1u);
  const std::string& str = vec[0];
  // Both element names change on the way out: ocpbuttons becomes setocpbuttons and button becomes
  // ocpbuttonitem.
  EXPECT_NE(str.find("\n<setocpbuttons>\n\t<buttons>\n\t\t<ocpbuttonitem>\n\t\t\t<buttonnumber>1"), std::string::npos)
      << str;
  EXPECT_NE(str.find("</ocpbuttonitem>\n\t</buttons>\n</setocpbuttons>"), std::string::npos) << str;
  // The closing bracket matters: "<button" alone would also match <buttons> and <buttonnumber>,
  // which stay in the sent text.
  EXPECT_EQ(str.find("<button>"), std::string::npos) << str;
  // The button whose program is missing goes out empty; the user's file
  // keeps it.
  EXPECT_NE(str.find("</ocpbuttonitem>\n" + EmptyItem("2") + "\n\t</buttons>"), std::string::npos) << str;
  EXPECT_EQ(str.find(m_strLater), std::string::npos) << str;
  EXPECT_EQ(ostest::ReadFile(m_strButtons), Table());
}

TEST_F(CacheReconnect, AConnectionLossEndsTheSessionAndReopensItAfterTheDelayUnchangedTableNotResent) {
  ostest::WriteFile(m_strButtons, Table());
  ASSERT_NE(New("usb", "S1"), nullptr);
  ASSERT_TRUE(Opened());
  // The opening shows two registercallback tasks, yet one registration is expected. Its string is
  // what ConnectionChange() needs to report the loss to this cache.
  ASSERT_EQ(m_models.Registrations(kModel).size(), 1u);
  const std::string strCache = m_models.Registrations(kModel)[0];

  m_models.ConnectionChange(kModel, strCache, false);
  ASSERT_TRUE(m_models.WaitFor("sessionend"));
  // Taken after the wait has noticed the end, so the measured span can be a little shorter than
  // the real delay. The 50 ms of slack below allow for that.
  const Clock::time_point tEnded = Clock::now();
  ASSERT_TRUE(m_models.WaitFor("sessionbegin", 2));
  EXPECT_GE(Clock::now() - tEnded, std::chrono::milliseconds(kDelayMs - 50));
  ASSERT_TRUE(Opened(2));
  EXPECT_EQ(m_models.Count("interfaceclose", kModel), 1u);
  // Still one after two sessions: the reopening skips a table that has not changed.
  EXPECT_EQ(m_models.Count("setocpbuttons", kModel), 1u);
  EXPECT_TRUE(m_log.Has("event>>> ReconnectionThread waking up...<1>"));
}

TEST_F(CacheReconnect, DeletingTheButtonFileEndsTheSessionANewOneOnlyWhenItIsBack) {
  ostest::WriteFile(m_strButtons, Table());
  ASSERT_NE(New("usb", "S1"), nullptr);
  ASSERT_TRUE(Opened());

  fs::remove(m_strButtons);
  ASSERT_TRUE(m_models.WaitFor("sessionend"));
  // The number tells the wake-ups apart: 0 here for the deleted file, 1 in the test above for the
  // lost connection.
  EXPECT_TRUE(m_log.Has("event>>> ReconnectionThread waking up...<0>"));
  // Three full delays, 900 ms, in which a thread that ignored the missing file would have begun
  // another session.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDelayMs));
  EXPECT_EQ(m_models.Count("sessionbegin", kModel), 1u);

  ostest::WriteFile(m_strButtons, Table());
  ASSERT_TRUE(m_models.WaitFor("sessionbegin", 2));
  ASSERT_TRUE(Opened(2));
}

TEST_F(CacheReconnect, AMissingProgramThatComesBackIsSentThenNothingMore) {
  ostest::WriteFile(m_strButtons, Table());
  ASSERT_NE(New("usb", "S1"), nullptr);
  ASSERT_TRUE(Opened());
  ASSERT_EQ(m_models.Count("setocpbuttons", kModel), 1u);

  // The button file itself is not touched, so the second table can only come from the thread
  // looking at the programs again.
  ostest::WriteFile(m_strLater, "#!/bin/sh\n");
  ASSERT_EQ(chmod(m_strLater.c_str(), 0755), 0);
  ASSERT_TRUE(m_models.WaitFor("setocpbuttons", 2));
  // Two unlocks belong to the opening and the third to this sending. Without the wait the list of
  // names read below could still lack its last entry.
  ASSERT_TRUE(m_models.WaitFor("resourceunlock", 3));
  const std::vector<std::string> vec = Texts("setocpbuttons");
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_NE(vec[1].find("<program>" + m_strLater + "</program>\n\t\t\t<argument>x</argument>"), std::string::npos)
      << vec[1];
  EXPECT_EQ(vec[1].find("<text></text>"), std::string::npos) << vec[1];
  // Sent outside the opening, so under a lock of its own.
  const std::vector<std::string> vecNames = m_models.Names(kModel);
  // Keeps the index arithmetic from wrapping below zero: with three names sizeSet is 1 and sizeSet
  // - 1 is 0.
  ASSERT_GE(vecNames.size(), 3u);
  // The last three names are lock, table, unlock. After an opening of eight tasks that makes
  // eleven names, so sizeSet is 9 and its neighbours are 8 and 10.
  const size_t sizeSet = vecNames.size() - 2;
  EXPECT_EQ(vecNames[sizeSet - 1], "resourcelock");
  EXPECT_EQ(vecNames[sizeSet], "setocpbuttons");
  EXPECT_EQ(vecNames[sizeSet + 1], "resourceunlock");

  // About five of the 200 ms looks, enough for a table sent again at each look to show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(m_models.Count("setocpbuttons", kModel), 2u);
  EXPECT_EQ(ostest::ReadFile(m_strButtons), Table());
}

TEST_F(CacheReconnect, AMissingOwnerSendsAnEmptyEntryAndAChangedFileIsSentAgain) {
  // Together with the program written below, this leaves the owner as the only thing missing from
  // button 2.
  fs::remove(m_strOwner);
  ostest::WriteFile(m_strButtons, Table());
  ostest::WriteFile(m_strLater, "#!/bin/sh\n");
  ASSERT_NE(New("usb", "S1"), nullptr);
  ASSERT_TRUE(Opened());
  std::vector<std::string> vec = Texts("setocpbuttons");
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_NE(vec[0].find(EmptyItem("2")), std::string::npos) << vec[0];

  // The "*.buttons" watch sends the new table.
  std::string strTable = Table();
  // 7 is the length of "<owner>". The search includes the path, so it skips button 1 and replaces
  // the owner of button 2, leaving the closing tag in place. The upper case also shows that ANY
  // needs no file of that name and is sent as written.
  strTable.replace(strTable.find("<owner>" + m_strOwner), 7 + m_strOwner.size(), "<owner>ANY");
  ostest::WriteFile(m_strButtons, strTable);
  ASSERT_TRUE(m_models.WaitFor("setocpbuttons", 2));
  vec = Texts("setocpbuttons");
  EXPECT_EQ(vec[1].find("<text></text>"), std::string::npos) << vec[1];
  EXPECT_NE(vec[1].find("<owner>ANY</owner>"), std::string::npos) << vec[1];
}

TEST_F(CacheReconnect, TwoScannersOfOneModelWithTheirOwnSerialsEachRunASession) {
  ostest::WriteFile(m_strButtons, Table());
  COsMonitorCache* pos1 = New("usb", "S1");
  COsMonitorCache* pos2 = New("usb", "S2");
  ASSERT_NE(pos1, nullptr);
  ASSERT_NE(pos2, nullptr);
  ASSERT_TRUE(Opened(2));
  const std::vector<std::string> vec = m_models.Registrations(kModel);
  // Both caches belong to the same model, so only different registration strings can tell their
  // sessions apart. The set drops duplicates: a size of 2 means two distinct ones.
  EXPECT_EQ(std::set<std::string>(vec.begin(), vec.end()).size(), 2u);
  EXPECT_TRUE(pos1->StopReconnection());
  EXPECT_TRUE(pos2->StopReconnection());
}

TEST_F(CacheReconnect, AThreadBeingStoppedHoldsUpNoWalkOfTheCaches) {
  ostest::WriteFile(m_strButtons, Table());
  // The opening is slow: its session begins only after two busy answers,
  // one second apart.
  m_models.Script("sessionbegin busy 2\n");
  ASSERT_NE(New("usb", "S1"), nullptr);
  ASSERT_TRUE(m_models.WaitFor("sessionbegin"));
  // A second cache of the same scanner on the same wire takes the thread
  // over: the first one's stop waits for its opening to end.
  std::atomic<bool> bNewDone{false};
  // New() blocks until the first cache's thread has stopped, so it needs a thread of its own while
  // the test walks the list. No ASSERT may stand between here and the join: returning with a
  // joinable std::thread ends the program.
  std::thread thread([&] {
    New("usb", "S1");
    bNewDone = true;
  });
  // Gives the other thread time to get into New() and wait there before the walk starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point tWalk = Clock::now();
  size_t sizeCaches = 0;
  for (COsMonitorCache* pos = m_pmgr->GetFirstAndLock("test", __FILE__, __LINE__); pos != nullptr;
       pos = m_pmgr->GetNext())
    ++sizeCaches;
  m_pmgr->Unlock();
  const auto durationWalk = Clock::now() - tWalk;
  // Read before the join, after which it would be true in any case. Had New() already finished,
  // the walk would have met no stop in progress and proved nothing.
  const bool bStoppedYet = bNewDone;
  thread.join();
  EXPECT_FALSE(bStoppedYet);
  // Well under the one second between two busy answers, so a walk that had to wait for the opening
  // would exceed it.
  EXPECT_LT(durationWalk, std::chrono::milliseconds(500));
  // The second cache is not in the list yet while its New() still waits for the first one's
  // thread.
  EXPECT_EQ(sizeCaches, 1u);
}

// ---- the manager

class CacheManager : public CacheReconnect {
 protected:
  void SetUp() override {
    // Has to come first: the base SetUp() writes 50 to the same setting, which the 60000 then
    // replaces.
    CacheReconnect::SetUp();
    // The threads wait before their first attempt: only who runs one counts.
    m_tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "60000");
  }
  struct Scanner {
    const char* szWire;
    const char* szSerial;
  };
  // Keeps the order of creation, since the expected results are matched to the scanners by
  // position.
  std::vector<COsMonitorCache*> NewAll(const std::vector<Scanner>& a_vec) {
    std::vector<COsMonitorCache*> vecCaches;
    for (const Scanner& s : a_vec) vecCaches.push_back(New(s.szWire, s.szSerial));
    return vecCaches;
  }
  // Which caches run a thread, found by stopping them all.
  static std::vector<bool> Threads(const std::vector<COsMonitorCache*>& a_vec) {
    std::vector<bool> vecThreads;
    for (COsMonitorCache* pos : a_vec) vecThreads.push_back(pos != nullptr && pos->StopReconnection());
    return vecThreads;
  }
};

TEST_F(CacheManager, AWalkBeforeTheFirstCacheTakesNoLockAndAStartFlagZeroOnlyLists) {
  EXPECT_EQ(m_pmgr->GetFirstAndLock("test", __FILE__, __LINE__), nullptr);
  // Accepted even though the walk found nothing, so callers can pair each GetFirstAndLock() with
  // an Unlock() without checking the result.
  m_pmgr->Unlock();
  EXPECT_EQ(m_pmgr->GetNext(), nullptr);
  // Delete takes the address of the caller's pointer; both a null address and the address of a
  // null pointer have to do nothing.
  m_pmgr->Delete(nullptr);
  COsMonitorCache* posNone = nullptr;
  m_pmgr->Delete(&posNone);

  // With the start flag off the cache is listed like the others but gets no thread, as the failed
  // stop below shows.
  COsMonitorCache* pos = New("usb", "S1", false);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(m_pmgr->GetFirstAndLock("test", __FILE__, __LINE__), pos);
  EXPECT_EQ(m_pmgr->GetNext(), nullptr);
  m_pmgr->Unlock();
  EXPECT_FALSE(pos->StopReconnection());
  m_pmgr->Delete(&pos);
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(m_pmgr->GetFirstAndLock("test", __FILE__, __LINE__), nullptr);
  m_pmgr->Unlock();
}

// Two reports of one removal may both have found the cache.
TEST_F(CacheManager, ASecondDeleteOfOneCacheFindsItGone) {
  COsMonitorCache* pos = New("usb", "S1");
  COsMonitorCache* posOther = New("usb", "S2");
  ASSERT_NE(pos, nullptr);
  // Delete clears only the pointer it is given, so this copy keeps the old address. The second
  // call has to recognise from the list alone that the cache is gone, because the object behind
  // the address no longer exists.
  COsMonitorCache* posCopy = pos;
  m_pmgr->Delete(&pos);
  m_pmgr->Delete(&posCopy);
  EXPECT_EQ(posCopy, nullptr);
  EXPECT_EQ(m_pmgr->GetFirstAndLock("test", __FILE__, __LINE__), posOther);
  EXPECT_EQ(m_pmgr->GetNext(), nullptr);
  m_pmgr->Unlock();
  EXPECT_TRUE(posOther->StopReconnection());
}

// Each case gives the scanners in order of creation and, by the same position, who ends up with
// the thread. For ether then usb with serial S1, the first cache gets a thread and loses it to the
// second, hence {false, true}.
TEST_F(CacheManager, OneThreadPerScannerOnItsLowestWire) {
  struct Case {
    const char* szWhat;
    std::vector<Scanner> vecScanners;
    std::vector<bool> vecThreads;
  } const acase[] = {
      {"network after USB", {{"usb", "S1"}, {"ether", "S1"}}, {true, false}},
      {"USB after network", {{"ether", "S1"}, {"usb", "S1"}}, {false, true}},
      {"equal wires: the newest", {{"ether", "S1"}, {"ether", "S1"}}, {false, true}},
      {"an empty USB serial is the same scanner", {{"usb", ""}, {"ether", "S1"}}, {true, false}},
      {"two scanners of one model on USB", {{"usb", "S1"}, {"usb", "S2"}}, {true, true}},
      {"two scanners of one model, one on the network", {{"usb", "S1"}, {"ether", "S2"}}, {true, true}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    // The new manager is built before the assignment destroys the old one, but the old caches are
    // gone before NewAll() makes the next ones.
    m_pmgr = std::make_unique<COsMonitorCacheMgr>();
    EXPECT_EQ(Threads(NewAll(c.vecScanners)), c.vecThreads);
  }
}

// As an example, with wifi, ether and usb for S1 the thread sits on usb. Deleting index 2 leaves
// wifi and ether, and ether ranks lower, so the result is {false, true}.
TEST_F(CacheManager, DeletingTheCacheWithTheThreadHandsItToTheSameScannersLowestWire) {
  struct Case {
    const char* szWhat;
    std::vector<Scanner> vecScanners;
    size_t sizeDelete;
    std::vector<bool> vecThreads;  // of the others, in order
  } const acase[] = {
      {"USB gone: the network cache", {{"usb", "S1"}, {"ether", "S1"}}, 0, {true}},
      {"a cache without the thread: nothing moves", {{"usb", "S1"}, {"ether", "S1"}, {"wifi", "S1"}}, 1, {true, false}},
      {"only the same serial", {{"usb", "S1"}, {"usb", "S2"}, {"ether", "S2"}}, 1, {true, true}},
      {"the lowest of the rest", {{"wifi", "S1"}, {"ether", "S1"}, {"usb", "S1"}}, 2, {false, true}},
      {"another scanner gets nothing", {{"usb", "S1"}, {"ether", "S2"}, {"wifi", "S2"}}, 0, {true, false}},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    m_pmgr = std::make_unique<COsMonitorCacheMgr>();
    std::vector<COsMonitorCache*> vec = NewAll(c.vecScanners);
    m_pmgr->Delete(&vec[c.sizeDelete]);
    // Delete has set this element to null. Left in, it would add a false to the result and shift
    // the positions of the others.
    vec.erase(vec.begin() + static_cast<std::ptrdiff_t>(c.sizeDelete));
    // Stopping by hand would hide a thread started later: the others are
    // read after the hand-over only.
    EXPECT_EQ(Threads(vec), c.vecThreads);
  }
}

}  // namespace

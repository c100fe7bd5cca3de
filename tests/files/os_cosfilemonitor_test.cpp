#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os_coscfg.h"
#include "os_cosencode.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_costhread.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using namespace std::chrono_literals;

// How long a change may take to be reported, and how long the test listens
// afterwards for a report that should not come.
constexpr auto kReportWait = 3s;
constexpr auto kQuiet = 300ms;

struct Report {
  std::string content;  // the watched file as the client read it
  EOSSTS eossts;
  uint8_t u8Initial;
  uint64_t u64Thread;
};

// What the client saw: every call with the file's content at that moment.
class Recorder {
 public:
  explicit Recorder(std::string a_path) : m_path(std::move(a_path)) {}

  static EOSSTS Callback(COsFile* a_posfile) {
    uint8_t u8Initial = 0;
    EOSSTS eossts = OS_STS_FAIL;
    void* pvUser = nullptr;
    a_posfile->MonitorGetStatus(&u8Initial, nullptr, 0, &eossts, nullptr, &pvUser);
    auto* precorder = static_cast<Recorder*>(pvUser);
    Report report{ostest::ReadFile(precorder->m_path), eossts, u8Initial, OsGetCurrentThreadId()};
    EOSSTS eosstsAnswer = OS_STS_SUCCESS;
    if (precorder->m_onchange && !u8Initial) eosstsAnswer = precorder->m_onchange(a_posfile);
    std::lock_guard<std::mutex> lock(precorder->m_mutex);
    precorder->m_reports.push_back(report);
    precorder->m_cv.notify_all();
    return eosstsAnswer;
  }

  // The change calls, without the initial one.
  std::vector<Report> Changes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Report> changes;
    for (const Report& report : m_reports) {
      if (!report.u8Initial) changes.push_back(report);
    }
    return changes;
  }
  std::vector<Report> All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
  }
  // Waits until there are that many change calls; false on time-out.
  bool WaitChanges(size_t a_sizeCount, std::chrono::milliseconds a_wait = kReportWait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, a_wait, [&] {
      size_t size = 0;
      for (const Report& report : m_reports) size += report.u8Initial ? 0 : 1;
      return size >= a_sizeCount;
    });
  }

  std::function<EOSSTS(COsFile*)> m_onchange;

 private:
  std::string m_path;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Report> m_reports;
};

// Sets the write time to a fixed second, so that only size or content can
// tell two states apart.
void PinWriteTime(const std::string& a_path) {
  struct timespec ats[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, a_path.c_str(), ats, 0)) << a_path;
}

// A configuration exists: the events thread delivers nothing once it is
// gone, as at shut-down.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dirRoot.Path().c_str()) {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("monitortest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
  }
  ~MonitorTest() override {
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
  }
  std::string Path(const std::string& a_name) const { return m_dir.File(a_name); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dirRoot;
  ostest::ScopedEnv m_envRoot;
  ostest::TempDir m_dir;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
};

// ---------------------------------------------------------------- one report per change

struct ChangeCase {
  const char* szName;
  std::string strBefore;
  std::string strAfter;
  bool bPinTime;  // the write time is the same before and after
  void (*pfnchange)(const std::string& a_path, const std::string& a_text);
};

void Overwrite(const std::string& a_path, const std::string& a_text) { ostest::WriteFile(a_path, a_text); }
void RenameOnto(const std::string& a_path, const std::string& a_text) {
  const std::string tmp = a_path + ".tmp";
  ostest::WriteFile(tmp, a_text);
  ASSERT_EQ(0, std::rename(tmp.c_str(), a_path.c_str()));
}
void DeleteAndCreate(const std::string& a_path, const std::string& a_text) {
  ASSERT_EQ(0, std::remove(a_path.c_str()));
  ostest::WriteFile(a_path, a_text);
}

const std::vector<ChangeCase>& Cases() {
  static const std::vector<ChangeCase> s_cases = {
      {"write", "first", "second text", false, Overwrite},
      {"rename onto the name", "first", "renamed in", false, RenameOnto},
      {"delete and re-create", "first", "created again", false, DeleteAndCreate},
      {"size only", "abcd", "abcdabcd", true, Overwrite},
      {"same second, same size", "aaaa", "bbbb", true, Overwrite},
      // Reordered 16-bit words: the same size, time and 16-bit checksum.
      {"words swapped", "abcdefgh", "cdabefgh", true, Overwrite},
  };
  return s_cases;
}

TEST_F(MonitorTest, SwappedWordsKeepTheSixteenBitChecksum) {
  // What makes the last case hard: only a digest of the content sees it.
  EXPECT_EQ(OsMemChecksum("abcdefgh", 8), OsMemChecksum("cdabefgh", 8));
}

// The monitor gathers the notices of 100 ms into one delivery; a change
// whose steps the scheduler spread over more than that is two changes, so
// such a try is made again (a loaded machine can stall the test thread).
constexpr auto kOneBurst = 50ms;
constexpr int kTries = 5;

void ExpectOneReport(MonitorTest* a_ptest, const ChangeCase& a_case, const std::string& a_path, bool a_bFolder,
                     const std::string& a_folder) {
  SCOPED_TRACE(std::string(a_bFolder ? "folder: " : "file: ") + a_case.szName);
  for (int iTry = 1;; ++iTry) {
    ostest::WriteFile(a_path, a_case.strBefore);
    if (a_case.bPinTime) PinWriteTime(a_path);
    Recorder recorder(a_path);
    COsFile osfile;
    const EOSSTS eossts =
        a_bFolder ? osfile.MonitorFolder("lists", a_folder.c_str(), "*.list;online", Recorder::Callback, &recorder)
                  : osfile.MonitorFile("list", a_path.c_str(), Recorder::Callback, &recorder);
    ASSERT_EQ(OS_STS_SUCCESS, eossts);
    const auto start = std::chrono::steady_clock::now();
    a_case.pfnchange(a_path, a_case.strAfter);
    if (a_case.bPinTime) PinWriteTime(a_path);
    const bool bOneBurst = std::chrono::steady_clock::now() - start < kOneBurst;
    ASSERT_TRUE(recorder.WaitChanges(1));
    std::this_thread::sleep_for(kQuiet);
    osfile.MonitorStop();
    if (!bOneBurst && iTry < kTries) continue;
    ASSERT_TRUE(bOneBurst) << "every try of the change took longer than one burst";
    const std::vector<Report> changes = recorder.Changes();
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(a_case.strAfter, changes[0].content);
    EXPECT_EQ(OS_STS_SUCCESS, changes[0].eossts);
    break;
  }
  (void)a_ptest;
}

TEST_F(MonitorTest, EachChangeOfAWatchedFileIsReportedOnce) {
  for (const ChangeCase& changecase : Cases()) ExpectOneReport(this, changecase, Path("model.list"), false, "");
}

TEST_F(MonitorTest, EachChangeOfAMatchingFileInAWatchedFolderIsReportedOnce) {
  for (const ChangeCase& changecase : Cases()) {
    ExpectOneReport(this, changecase, Path("model.list"), true, m_dir.Path());
  }
}

TEST_F(MonitorTest, AFolderMonitorReportsContentNotTouchesOrOtherFiles) {
  const std::string list = Path("model.list");
  ostest::WriteFile(list, "content");
  Recorder recorder(list);
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS,
            osfile.MonitorFolder("lists", m_dir.Path().c_str(), "*.list;online", Recorder::Callback, &recorder));
  // A new write time with the same content, a file no pattern matches, and
  // a pattern in capitals (names are compared in lower case): no call.
  PinWriteTime(list);
  ostest::WriteFile(Path("other.txt"), "x");
  ostest::WriteFile(Path("UPPER.LIST.TXT"), "x");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(recorder.Changes().empty());

  // The file named "online" matches; so does removing a matching file.
  ostest::WriteFile(Path("online"), "1");
  ASSERT_TRUE(recorder.WaitChanges(1));
  ASSERT_EQ(0, std::remove(list.c_str()));
  ASSERT_TRUE(recorder.WaitChanges(2));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(2u, recorder.Changes().size());

  // The removed file's record is gone after its call.
  OsFileMonitorItem* pitem = nullptr;
  EXPECT_FALSE(osfile.MonitorGetChanges(&pitem));
  int iCount = 0;
  for (OsFileMonitorItem* p = pitem; p; p = p->posfilemonitoritemNext) {
    ++iCount;
    EXPECT_EQ(Path("online"), p->szFullPath);
  }
  EXPECT_EQ(1, iCount);
  osfile.MonitorFreeChanges(&pitem);
  EXPECT_EQ(nullptr, pitem);
}

// ---------------------------------------------------------------- bursts

TEST_F(MonitorTest, ABurstOfWritesEndsInOneReportOfTheLastState) {
  for (const bool bFolder : {false, true}) {
    SCOPED_TRACE(bFolder ? "folder" : "file");
    const std::string list = Path(bFolder ? "burst-folder.list" : "burst-file.list");
    ostest::WriteFile(list, "start");
    Recorder recorder(list);
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, bFolder ? osfile.MonitorFolder("burst", m_dir.Path().c_str(), "burst-folder.list",
                                                             Recorder::Callback, &recorder)
                                      : osfile.MonitorFile("burst", list.c_str(), Recorder::Callback, &recorder));
    // Reports come until one shows that state.
    const auto waitFor = [&](const std::string& a_state) {
      const auto end = std::chrono::steady_clock::now() + kReportWait;
      while (std::chrono::steady_clock::now() < end) {
        const std::vector<Report> changes = recorder.Changes();
        if (!changes.empty() && changes.back().content == a_state) return;
        std::this_thread::sleep_for(10ms);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 999; ++i) ostest::WriteFile(list, "state " + std::to_string(i));
    const auto burst = std::chrono::steady_clock::now() - start;
    waitFor("state 998");
    const size_t sizeBurst = recorder.Changes().size();
    // Gathered: far fewer calls than writes. A delivery waits 100 ms for
    // more notices, so a burst that the load stretched gets one call per
    // such wait at most, never one per write.
    EXPECT_LE(sizeBurst, 2u + static_cast<size_t>(burst / 50ms)) << "the burst took " << (burst / 1ms) << " ms";
    EXPECT_LT(sizeBurst, 1000u);

    // The last state comes whole (renamed into place) after the call that
    // read the one before it: a call reads the file after the monitor took
    // its state, so a write between the two would show in that call and
    // rightly bring one more.
    const std::string last = "state 999";
    const std::string temp = Path(bFolder ? "burst-folder.tmp" : "burst-file.tmp");
    ostest::WriteFile(temp, last);
    ASSERT_EQ(0, std::rename(temp.c_str(), list.c_str()));
    waitFor(last);
    std::this_thread::sleep_for(kQuiet);
    const std::vector<Report> changes = recorder.Changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(last, changes.back().content);
    int iLast = 0;
    for (const Report& report : changes) iLast += report.content == last ? 1 : 0;
    EXPECT_EQ(1, iLast);
    osfile.MonitorStop();
  }
}

// ---------------------------------------------------------------- starting

TEST_F(MonitorTest, StartingCallsOnceOnTheCallersThreadAndGuardsTheObject) {
  const std::string list = Path("a.list");
  ostest::WriteFile(list, "a");
  Recorder recorder(list);
  COsFile osfile;
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, osfile.MonitorFile("x", Path("missing").c_str(), Recorder::Callback, &recorder));
  EXPECT_EQ(OS_STS_FILE_NOTFOUND,
            osfile.MonitorFolder("x", Path("nofolder").c_str(), nullptr, Recorder::Callback, &recorder));
  ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("alist", list.c_str(), Recorder::Callback, &recorder));
  const std::vector<Report> all = recorder.All();
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(1, all[0].u8Initial);
  EXPECT_EQ(OsGetCurrentThreadId(), all[0].u64Thread);

  // The same name again starts nothing; another name is refused.
  EXPECT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("alist", list.c_str(), Recorder::Callback, &recorder));
  ostest::WriteFile(Path("b.list"), "b");
  EXPECT_EQ(OS_STS_FAIL, osfile.MonitorFile("blist", Path("b.list").c_str(), Recorder::Callback, &recorder));
  EXPECT_EQ(1u, recorder.All().size());

  char szName[64];
  OsFileMonitorCallback pfncallback = nullptr;
  void* pvUser = nullptr;
  EOSSTS eossts = OS_STS_FAIL;
  EXPECT_EQ(OS_STS_SUCCESS, osfile.MonitorGetStatus(nullptr, szName, sizeof(szName), &eossts, &pfncallback, &pvUser));
  EXPECT_STREQ("alist", szName);
  EXPECT_EQ(OS_STS_SUCCESS, eossts);
  EXPECT_EQ(&Recorder::Callback, pfncallback);
  EXPECT_EQ(&recorder, pvUser);

  // A change call comes from the monitor's own thread.
  ostest::WriteFile(list, "changed");
  ASSERT_TRUE(recorder.WaitChanges(1));
  EXPECT_NE(OsGetCurrentThreadId(), recorder.Changes()[0].u64Thread);
}

TEST_F(MonitorTest, AVanishedFileIsReportedWithItsStatusAndWatchedOn) {
  const std::string list = Path("gone.list");
  ostest::WriteFile(list, "here");
  Recorder recorder(list);
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("gone", list.c_str(), Recorder::Callback, &recorder));
  ASSERT_EQ(0, std::remove(list.c_str()));
  ASSERT_TRUE(recorder.WaitChanges(1));
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, recorder.Changes()[0].eossts);
  ostest::WriteFile(list, "back");
  ASSERT_TRUE(recorder.WaitChanges(2));
  EXPECT_EQ(OS_STS_SUCCESS, recorder.Changes()[1].eossts);
  EXPECT_EQ("back", recorder.Changes()[1].content);
}

// ---------------------------------------------------------------- stopping

TEST_F(MonitorTest, StoppingFromTheCallbackEndsTheMonitorAndAllowsANewOne) {
  for (const bool bFolder : {false, true}) {
    SCOPED_TRACE(bFolder ? "folder" : "file");
    const std::string list = Path("stop.list");
    ostest::WriteFile(list, "0");
    Recorder recorder(list);
    recorder.m_onchange = [](COsFile* a_posfile) {
      a_posfile->MonitorStop();
      return OS_STS_SUCCESS;
    };
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS,
              bFolder ? osfile.MonitorFolder("stop", m_dir.Path().c_str(), "*.list", Recorder::Callback, &recorder)
                      : osfile.MonitorFile("stop", list.c_str(), Recorder::Callback, &recorder));
    ostest::WriteFile(list, "1");
    ASSERT_TRUE(recorder.WaitChanges(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(m_log.Has("MonitorStop, same thread, events..."));
    // Stopped: no more calls.
    ostest::WriteFile(list, "2");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(1u, recorder.Changes().size());

    // The object can watch again, and a stop from outside frees the rest.
    recorder.m_onchange = nullptr;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("again", list.c_str(), Recorder::Callback, &recorder));
    ostest::WriteFile(list, "3");
    ASSERT_TRUE(recorder.WaitChanges(2));
    EXPECT_EQ("3", recorder.Changes()[1].content);
    osfile.MonitorStop();
    osfile.MonitorStop();
    std::remove(list.c_str());
  }
}

TEST_F(MonitorTest, StoppingFromTheCallbackAndRestartingThereKeepsWatching) {
  const std::string list = Path("restart.list");
  ostest::WriteFile(list, "0");
  Recorder recorder(list);
  Recorder* precorder = &recorder;
  recorder.m_onchange = [list, precorder](COsFile* a_posfile) {
    a_posfile->MonitorStop();
    return a_posfile->MonitorFile("restarted", list.c_str(), Recorder::Callback, precorder);
  };
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("restart", list.c_str(), Recorder::Callback, &recorder));
  for (int i = 1; i <= 3; ++i) {
    ostest::WriteFile(list, std::to_string(i));
    ASSERT_TRUE(recorder.WaitChanges(static_cast<size_t>(i))) << i;
  }
  recorder.m_onchange = nullptr;
  osfile.MonitorStop();
}

TEST_F(MonitorTest, AnsweringCancelStopsTheMonitor) {
  const std::string list = Path("cancel.list");
  ostest::WriteFile(list, "0");
  Recorder recorder(list);
  recorder.m_onchange = [](COsFile*) { return OS_STS_CANCEL; };
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("cancel", list.c_str(), Recorder::Callback, &recorder));
  ostest::WriteFile(list, "1");
  ASSERT_TRUE(recorder.WaitChanges(1));
  ostest::WriteFile(list, "2");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(1u, recorder.Changes().size());
  // Still in use until stopped; a stop frees the rest at once.
  const auto start = std::chrono::steady_clock::now();
  osfile.MonitorStop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(m_log.Has("timeout waiting for monitor thread to exit"));
}

TEST_F(MonitorTest, DestroyingAWatchingObjectStopsItsThreads) {
  const std::string list = Path("destroy.list");
  ostest::WriteFile(list, "0");
  Recorder recorder(list);
  {
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS,
              osfile.MonitorFolder("destroy", m_dir.Path().c_str(), nullptr, Recorder::Callback, &recorder));
    ostest::WriteFile(list, "1");
    ASSERT_TRUE(recorder.WaitChanges(1));
  }
  ostest::WriteFile(list, "2");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(1u, recorder.Changes().size());
}

TEST_F(MonitorTest, NothingIsDeliveredOnceTheConfigurationIsGone) {
  const std::string list = Path("shutdown.list");
  ostest::WriteFile(list, "0");
  Recorder recorder(list);
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorFile("shutdown", list.c_str(), Recorder::Callback, &recorder));
  COsCfg* poscfg = g_poscfg;
  g_poscfg = nullptr;
  ostest::WriteFile(list, "1");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(recorder.Changes().empty());
  g_poscfg = poscfg;
  osfile.MonitorStop();
}

}  // namespace

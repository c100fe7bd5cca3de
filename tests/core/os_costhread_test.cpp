/*
 * Takes a COsThread through its whole life with real threads: start, events, run requests, stop,
 * exit, crash and restart. Many tests run WaitForStop, which returns once the run request is no
 * longer 1, so Stop or SetRunRequest(2) from the test's thread ends it. Others pass a procedure of
 * their own and bring results back through a struct reached by GetArg; it lives on the test's
 * stack, so the thread must end before the test does. In the checks, state 1 is a started thread
 * and 3 one that is not, while IsRunning answers 2 for a running thread and 1 otherwise.
 */
#include "os_costhread.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// The thread's state block and the platform's thread calls are checked directly.
#include "internal/core/costhread_impl.h"
#include "osp_pthread.h"
#include "osp_time.h"
#include "test_log.h"

namespace {

// The usual procedure: sleeps on its event until asked to stop.
int32_t WaitForStop(COsThread* a_posthread) {
  while (a_posthread->GetRunRequest() == 1) a_posthread->WaitEvent(-1, __FILE__, __LINE__);
  // Reached only when the request is no longer 1; an event set without a new request just sends
  // the loop round again.
  return 0;
}

// Ignores its run request but still sleeps in WaitEvent.
int32_t IgnoreStop(COsThread* a_posthread) {
  // The loop has no way out, so Stop has to end the thread from outside, and these waits are where
  // it can take hold.
  for (;;) a_posthread->WaitEvent(50, __FILE__, __LINE__);
}

// Counts "." and ".." and the descriptor opendir itself holds, so 5 open descriptors give 8. Only
// the difference between two calls means anything.
int CountOpenFds() {
  int i = 0;
  DIR* pdir = opendir("/proc/self/fd");
  while (readdir(pdir)) ++i;
  closedir(pdir);
  return i;
}

class ThreadTest : public ::testing::Test {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  // Declared last and so destroyed first: a thread left running by a failed assertion is stopped
  // while the log still exists.
  COsThread m_thread;
};

}  // namespace

TEST_F(ThreadTest, StartsRunsAndStopsWithinTheTimeOut) {
  int iArg = 0;
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("worker", WaitForStop, &iArg));
  EXPECT_EQ(1, m_thread.GetState());
  EXPECT_EQ(2, m_thread.IsRunning());
  EXPECT_EQ(&iArg, m_thread.GetArg());
  // Taken while the thread runs, so that the same id can be looked up again after Stop.
  const uint64_t u64Id = m_thread.GetThreadId();
  EXPECT_NE(0u, u64Id);
  EXPECT_TRUE(OsIsThreadAlive(u64Id));

  EXPECT_EQ(OS_STS_SUCCESS, m_thread.Stop(false, 70000));
  EXPECT_EQ(3, m_thread.GetState());
  EXPECT_EQ(1, m_thread.IsRunning());
  // The request is back at 1, not left at the stop value, so the next thread does not find an old
  // request to end.
  EXPECT_EQ(1, m_thread.GetRunRequest());
  EXPECT_EQ(nullptr, m_thread.GetArg());
  EXPECT_FALSE(OsIsThreadAlive(u64Id));
  EXPECT_FALSE(m_log.Has("something is wrong"));
  m_thread.Stop(false, 70000);  // a second stop does nothing
  EXPECT_EQ(3, m_thread.GetState());
}

TEST_F(ThreadTest, StartRefusesAMissingProcedureAndASecondStart) {
  EXPECT_EQ(OS_STS_BADARG, m_thread.Start("noproc", nullptr, nullptr));
  EXPECT_TRUE(m_log.Has("thr>>> a_osthreadproc is NULL..."));
  // A refused start leaves the state as it was, and the object can be started right after.
  EXPECT_EQ(3, m_thread.GetState());

  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("first", WaitForStop, nullptr));
  EXPECT_EQ(OS_STS_FAIL, m_thread.Start("second", WaitForStop, nullptr));
  EXPECT_TRUE(m_log.Has("thr>>> you're already running this thread..."));
  // The message carries the name of the refused start, not that of the thread already running.
  EXPECT_TRUE(m_log.Has("-second>"));
  m_thread.Stop(false, 70000);
}

TEST_F(ThreadTest, NameCarriesTheStartTimeAndTheCallersName) {
  struct Names {
    char szKernel[16];
  } names{};
  // A lambda without captures converts to the plain function pointer Start takes, which is why its
  // data travels through GetArg. The test reads names only after Stop.
  auto proc = [](COsThread* a_posthread) -> int32_t {
    auto* pnames = static_cast<Names*>(a_posthread->GetArg());
    pthread_getname_np(pthread_self(), pnames->szKernel, sizeof(pnames->szKernel));
    return WaitForStop(a_posthread);
  };
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("a-rather-long-thread-name", proc, &names));
  m_thread.Stop(false, 70000);
  EXPECT_STREQ("a-rather-long-t", names.szKernel);  // the kernel keeps 15 bytes
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start(nullptr, WaitForStop, nullptr));
  m_thread.Stop(false, 70000);

  // For a name such as <07-13:05:09.042-worker> the groups are day 07, hour 13, minute 05, second
  // 09, millisecond 042 and the caller's name.
  const std::regex re(R"(thr>>> id:[0-9]+ handle:[0-9]+ name:<(\d\d)-(\d\d):(\d\d):(\d\d)\.(\d\d\d)-(.*)>)");
  std::vector<std::string> callers;
  for (const std::string& line : m_log.Lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), 31);
    EXPECT_LE(std::stoi(m[2]), 23);
    EXPECT_LE(std::stoi(m[3]), 59);
    // 60 leaves room for a leap second.
    EXPECT_LE(std::stoi(m[4]), 60);
    callers.push_back(m[6]);
  }
  // One such line per start, in order, and a null name is logged as (noname).
  EXPECT_EQ((std::vector<std::string>{"a-rather-long-thread-name", "(noname)"}), callers);
}

TEST_F(ThreadTest, AThreadIgnoringItsStopIsEndedAndTheObjectStartsAgain) {
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("stubborn", IgnoreStop, nullptr));
  const uint64_t u64Id = m_thread.GetThreadId();
  // The procedure wakes every 50 ms but never looks at the request, so the 100 ms must run out
  // before Stop ends the thread itself.
  m_thread.Stop(false, 100);
  EXPECT_TRUE(m_log.Has("thr>>> something is wrong, a thread we asked to stop isn't terminating"));
  EXPECT_EQ(3, m_thread.GetState());
  EXPECT_EQ(1, m_thread.IsRunning());
  // The kernel lets a joined thread go a moment after the join returns.
  for (int i = 0; i < 1000 && OsIsThreadAlive(u64Id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(OsIsThreadAlive(u64Id));

  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("again", WaitForStop, nullptr));
  m_thread.Stop(false, 70000);
  // Still the one message from the forced end: the second thread stopped in time, undisturbed by
  // what happened to the first.
  EXPECT_EQ(1, m_log.Count("something is wrong"));
}

TEST_F(ThreadTest, AThreadThatNeverWaitsIsLetGoAndWaitedForBeforeReuse) {
  static std::atomic<bool> s_bRelease{false};
  // A static keeps its value when the test is repeated in the same process, and the spinner would
  // then end at once.
  s_bRelease = false;
  auto spin = [](COsThread*) -> int32_t {
    while (!s_bRelease.load()) sched_yield();  // no cancellation point
    return 0;
  };
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("spinner", spin, nullptr));
  // Stop returns although the thread goes on, because neither a request nor a cancellation reaches
  // a loop that never waits.
  m_thread.Stop(false, 50);
  EXPECT_TRUE(m_log.Has("thr>>> the thread did not end when cancelled, letting it go..."));
  EXPECT_EQ(2, m_thread.IsRunning());  // not ended yet, and known to be so
  // Released only while the next start already waits for it.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s_bRelease = true;
  });
  // Start must outlast the spinner, or two threads would share the state of one object.
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("after", WaitForStop, nullptr));
  releaser.join();
  m_thread.Stop(false, 70000);
  EXPECT_EQ(1, m_thread.IsRunning());
}

namespace {
struct CrashCase {
  const char* szName;
  OsThreadProc proc;
  const char* szLogged;
};

// The attribute keeps the undefined-behaviour sanitizer from stepping in, and the volatile pointer
// keeps the compiler from seeing the null and dropping the store. Both are needed for a real
// SIGSEGV.
__attribute__((no_sanitize("undefined"))) int32_t NullWrite(COsThread*) {
  volatile int* volatile pi = nullptr;
  *pi = 1;
  return 0;
}

// Left uncaught, an exception would end the whole process through std::terminate.
int32_t Throw(COsThread*) { throw std::runtime_error("boom"); }
}  // namespace

TEST_F(ThreadTest, ACrashInTheProcedureIsCaughtLoggedAndEndsOnlyThatThread) {
  const CrashCase acases[] = {
      {"nullwriter", NullWrite, "SIGSEGV"},
      {"thrower", Throw, "exception <boom>"},
  };
  for (const CrashCase& c : acases) {
    SCOPED_TRACE(c.szName);
    ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start(c.szName, c.proc, nullptr));
    // -1 waits without limit. A crash counts as an end like any other, so the wait succeeds.
    EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));
    EXPECT_EQ(3, m_thread.GetState());
    bool bFound = false;
    for (const std::string& line : m_log.Lines()) {
      // The three parts must stand on one line: the name ties the report to this round, as the log
      // still holds the lines of the round before.
      if (line.find("thr>>> thread crash detected...") != std::string::npos &&
          line.find(std::string("-") + c.szName + ">") != std::string::npos &&
          line.find(c.szLogged) != std::string::npos) {
        bFound = true;
      }
    }
    EXPECT_TRUE(bFound);
    m_thread.Stop(false, 70000);
  }
  // The process and the object go on.
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("healthy", WaitForStop, nullptr));
  m_thread.Stop(false, 70000);
}

TEST_F(ThreadTest, SetRunRequestAnswersStoppedBusyAndWakesTheThread) {
  EXPECT_EQ(OS_STS_FAIL, m_thread.SetRunRequest(2, true));
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("requests", WaitForStop, nullptr));
  // The first call moves the request from 1 to 2; the same call again finds 2 still standing and
  // answers busy.
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.SetRunRequest(2, true));
  EXPECT_EQ(OS_STS_BUSY, m_thread.SetRunRequest(2, true));
  EXPECT_EQ(2, m_thread.GetRunRequest());
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));  // woken, it saw the request and returned
  EXPECT_EQ(1, m_thread.IsRunning());
  EXPECT_EQ(3, m_thread.GetState());
}

TEST_F(ThreadTest, WaitEventTimesOutAnswersASetAndResetsIt) {
  // Before a first start there is no event to wait on, so even a wait of 0 is refused and not
  // timed out.
  EXPECT_EQ(OS_STS_FAIL, m_thread.WaitEvent(0, __FILE__, __LINE__));
  EXPECT_TRUE(m_log.Has("thr>>> pod.m_hEvent is NULL..."));

  struct Waits {
    std::atomic<bool> bReady{false};
    EOSSTS aeossts[3]{};
  } waits;
  auto proc = [](COsThread* a_posthread) -> int32_t {
    auto* pwaits = static_cast<Waits*>(a_posthread->GetArg());
    pwaits->aeossts[0] = a_posthread->WaitEvent(20, __FILE__, __LINE__);
    // Set after the first wait, so that the signal cannot satisfy the wait that is meant to time
    // out.
    pwaits->bReady = true;
    pwaits->aeossts[1] = a_posthread->WaitEvent(-1, __FILE__, __LINE__);
    pwaits->aeossts[2] = a_posthread->WaitEvent(0, __FILE__, __LINE__);
    return 0;
  };
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("waiter", proc, &waits));
  while (!waits.bReady) sched_yield();
  // The thread may not have reached its second wait yet. The event then stays set, and that wait
  // still answers success.
  m_thread.SignalEvent(true);
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));
  m_thread.Stop(false, 70000);
  EXPECT_EQ(OS_STS_TIMEOUT, waits.aeossts[0]);
  EXPECT_EQ(OS_STS_SUCCESS, waits.aeossts[1]);
  EXPECT_EQ(OS_STS_TIMEOUT, waits.aeossts[2]);  // reset by the wait that saw it
}

TEST_F(ThreadTest, WaitForEndAnswersAtOnceWithoutAThreadAndTimesOutOnARunningOne) {
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("endless", WaitForStop, nullptr));
  EXPECT_EQ(OS_STS_TIMEOUT, m_thread.WaitForEnd(30));
  // A wait that times out must leave the thread alone.
  EXPECT_EQ(2, m_thread.IsRunning());
  m_thread.SetRunRequest(2, true);
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));
  EXPECT_EQ(1, m_thread.IsRunning());
}

TEST_F(ThreadTest, ExitEndsOnlyTheObjectsOwnThread) {
  struct ExitRun {
    bool bAfterExit = false;
    std::string strVar;
    bool bVarGone = false;
  } exitrun;
  auto proc = [](COsThread* a_posthread) -> int32_t {
    auto* pexitrun = static_cast<ExitRun*>(a_posthread->GetArg());
    char sz[128];
    // The name is built from the process and thread ids in hexadecimal. It has to match the one
    // Exit removes, or the getenv check after the thread's end would still find the variable.
    snprintf(sz, sizeof(sz), "QXR_OSSERVICESARGUMENTS_%llx_%llx",
             static_cast<unsigned long long>(OsGetCurrentProcessId()),
             static_cast<unsigned long long>(OsGetCurrentThreadId()));
    pexitrun->strVar = sz;
    setenv(sz, "x", 1);
    // Exit does not return to its caller, so the flag after it must stay false.
    a_posthread->Exit();
    pexitrun->bAfterExit = true;
    return 0;
  };
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("leaver", proc, &exitrun));
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));
  EXPECT_FALSE(exitrun.bAfterExit);
  // The test never unsets the variable itself, so its absence shows that Exit cleaned it up.
  EXPECT_EQ(nullptr, getenv(exitrun.strVar.c_str()));
  EXPECT_TRUE(m_log.Has("thr>>> Exiting...<"));
  EXPECT_EQ(3, m_thread.GetState());
  m_thread.Stop(false, 70000);

  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("stayer", WaitForStop, nullptr));
  m_thread.Exit();  // from the test's thread: refused
  EXPECT_TRUE(m_log.Has("thr>>> bad exit attempt...<"));
  EXPECT_EQ(2, m_thread.IsRunning());
  m_thread.Stop(false, 70000);
  EXPECT_EQ(1, m_thread.IsRunning());
}

TEST_F(ThreadTest, StopFromTheThreadItself) {
  struct SelfStop {
    bool bIgnore;
    std::atomic<bool> bGoneOn{false};
  };
  auto proc = [](COsThread* a_posthread) -> int32_t {
    auto* pselfstop = static_cast<SelfStop*>(a_posthread->GetArg());
    // With bIgnore true the call returns and the thread carries on; with false it does not return,
    // and bGoneOn stays false.
    a_posthread->Stop(pselfstop->bIgnore, 1000);
    pselfstop->bGoneOn = true;
    return WaitForStop(a_posthread);
  };
  SelfStop selfstopIgnore{true};
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("ignoring", proc, &selfstopIgnore));
  while (!selfstopIgnore.bGoneOn) sched_yield();
  EXPECT_TRUE(m_log.Has("thr>>> ignoring request to stop ourselves (this is okay)..."));
  EXPECT_EQ(2, m_thread.IsRunning());
  m_thread.Stop(false, 70000);

  SelfStop selfstopExit{false};
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("selfstopper", proc, &selfstopExit));
  EXPECT_EQ(OS_STS_SUCCESS, m_thread.WaitForEnd(-1));
  EXPECT_TRUE(m_log.Has("thr>>> stop called from thread it's stopping (bad programmer)..."));
  // The object waits for that thread before it starts the next.
  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("next", WaitForStop, nullptr));
  // Looked at only after the new start, which has waited for the old thread; earlier the flag
  // might still have changed.
  EXPECT_FALSE(selfstopExit.bGoneOn);
  m_thread.Stop(false, 70000);
}

TEST_F(ThreadTest, DestructorStopsARunningThread) {
  // Kept outside the inner block, so that the id outlives the object whose destructor has to end
  // the thread.
  uint64_t u64Id = 0;
  {
    COsThread thread;
    ASSERT_EQ(OS_STS_SUCCESS, thread.Start("scoped", WaitForStop, nullptr));
    u64Id = thread.GetThreadId();
  }
  EXPECT_FALSE(OsIsThreadAlive(u64Id));
}

TEST_F(ThreadTest, AStartThatTimesOutLeavesNoThreadNoDescriptorAndCanBeRetried) {
  static std::atomic<uint64_t> s_u64HookedId{0};
  s_u64HookedId = 0;
  // The new thread holds back until the starter has given up on it.
  costhread::SetStartHook([](COsThread* a_posthread) {
    // The hook runs on the new thread, so this is the id to look for later. The loop lasts until
    // Start gives up and sets the request to 2.
    s_u64HookedId = OsGetCurrentThreadId();
    while (a_posthread->GetRunRequest() != 2) osp::SleepMs(5);
  });
  const int iFds = CountOpenFds();
  EXPECT_EQ(OS_STS_FAIL, m_thread.Start("late", WaitForStop, nullptr));
  // Removed before the checks, because a hook left in place would hold back later starts too.
  costhread::SetStartHook(nullptr);
  EXPECT_TRUE(m_log.Has("thr>>> pthread_create failed...5000"));
  EXPECT_NE(0u, s_u64HookedId.load());
  EXPECT_FALSE(OsIsThreadAlive(s_u64HookedId));
  EXPECT_EQ(3, m_thread.GetState());
  EXPECT_EQ(1, m_thread.IsRunning());
  m_thread.Stop(false, 70000);
  // Equal counts mean the start that failed halfway released the descriptors it had opened.
  EXPECT_EQ(iFds, CountOpenFds());

  ASSERT_EQ(OS_STS_SUCCESS, m_thread.Start("retried", WaitForStop, nullptr));
  m_thread.Stop(false, 70000);
  EXPECT_EQ(iFds, CountOpenFds());
}

TEST_F(ThreadTest, DefaultAffinityBindsNewThreads) {
  // Mask 2 is binary 10, which is processor 1. The machine must have it and this process must be
  // allowed to run on it.
  if (osp::ProcessorCount() < 2 || (osp::ProcessAffinityMask() & 2) == 0) GTEST_SKIP() << "needs processor 1";
  struct Seen {
    uint64_t u64Mask = 0;
  } seen;
  auto proc = [](COsThread* a_posthread) -> int32_t {
    cpu_set_t cpuset;
    sched_getaffinity(0, sizeof(cpuset), &cpuset);
    for (int i = 0; i < 64; ++i) {
      // Bit i stands for processor i; those from 64 on do not fit the mask and are left out.
      if (CPU_ISSET(i, &cpuset)) static_cast<Seen*>(a_posthread->GetArg())->u64Mask |= 1ull << i;
    }
    return WaitForStop(a_posthread);
  };
  OsThreadSetDefaultAffinity(2);
  const EOSSTS eossts = m_thread.Start("bound", proc, &seen);
  // The default applies to later threads as well, so it is put back before an assertion can leave
  // the test.
  OsThreadSetDefaultAffinity(0);
  ASSERT_EQ(OS_STS_SUCCESS, eossts);
  EXPECT_EQ(2u, m_thread.GetAffinity());
  EXPECT_EQ(0, m_thread.SetAffinity(1));
  EXPECT_EQ(1u, m_thread.GetAffinity());
  m_thread.Stop(false, 70000);
  EXPECT_EQ(2u, seen.u64Mask);
}

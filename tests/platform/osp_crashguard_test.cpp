// This test is of the Linux layer itself.
#include "osp_crashguard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The fault itself, not a check of it, is what the sanitizer must leave alone.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  // The pointer is volatile too, not just what it points to, so the compiler has to load it at run
  // time and cannot use its knowledge of the null to drop or replace the store.
  volatile int* volatile pi = nullptr;
  *pi = 1;
}

// Deep enough to run out of any thread's stack.
volatile int g_iNoLimit = 1;

// Each frame holds at least 1024 bytes, so an 8 MiB stack is gone after at most 8192 calls. The
// add after the inner call keeps it from being a tail call that reuses one frame, and the volatile
// limit keeps the compiler from treating the recursion as endless.
__attribute__((noinline)) int Recurse(int a_iDepth) {
  volatile char ac[1024];
  ac[0] = static_cast<char>(a_iDepth);
  if (!g_iNoLimit) return ac[0];
  return Recurse(a_iDepth + 1) + ac[0];
}

// Takes the raw wait status that EXPECT_EXIT passes to its predicate. An exit with 0, which is how
// the guarded child ends if the fault does nothing, is refused in both builds.
bool Crashed(int a_iStatus) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler reports the fault and exits with an error.
  return WIFSIGNALED(a_iStatus) || (WIFEXITED(a_iStatus) && WEXITSTATUS(a_iStatus) != 0);
#else
  return WIFSIGNALED(a_iStatus) && WTERMSIG(a_iStatus) == SIGSEGV;
#endif
}

}  // namespace

TEST(CrashGuard, NullWriteComesBackAsSigsegvAndGuardsAgain) {
  for (int i = 0; i < 3; ++i) {  // the handler and the signal mask survive a catch
    // A new report each round, so a value left by the round before cannot satisfy the checks.
    osp::CrashReport crashreport;
    EXPECT_FALSE(osp::CrashGuard([] { WriteThroughNull(); }, &crashreport));
    EXPECT_EQ(SIGSEGV, crashreport.iSignal);
    EXPECT_FALSE(crashreport.bException);
    EXPECT_EQ(nullptr, crashreport.pvAddress);
  }
}

// SIGUSR2 is the marker: blocked by the caller before the guard, it must still be blocked after.
// The fault signals must not be, although the kernel normally blocks a signal while its handler
// runs, so leaving the handler by a jump has to put the mask back.
TEST(CrashGuard, TheCallersSignalMaskIsWhatAFaultLeaves) {
  struct {
    const char* szName;
    void (*pfnFault)();
  } const aFaults[] = {
      {"null write", [] { WriteThroughNull(); }},
      {"raise", [] { ::raise(SIGFPE); }},
      {"abort", [] { ::abort(); }},
  };
  sigset_t sigsetBlocked;
  sigemptyset(&sigsetBlocked);
  sigaddset(&sigsetBlocked, SIGUSR2);
  sigset_t sigsetBefore;
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &sigsetBlocked, &sigsetBefore));
  for (const auto& fault : aFaults) {
    SCOPED_TRACE(fault.szName);
    EXPECT_FALSE(osp::CrashGuard([&] { fault.pfnFault(); }, nullptr));
    int iSignal = 0;
    // The same faults go through FaultGuard, which hands back a bare signal number in place of a
    // report.
    EXPECT_FALSE(osp::FaultGuard([&] { fault.pfnFault(); }, &iSignal));
    sigset_t sigsetAfter;
    // With a null new set the first argument has no effect and the current mask is only read.
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, nullptr, &sigsetAfter));
    EXPECT_EQ(1, sigismember(&sigsetAfter, SIGUSR2));
    for (int iCaught : {SIGSEGV, SIGFPE, SIGABRT}) EXPECT_EQ(0, sigismember(&sigsetAfter, iCaught)) << iCaught;
  }
  ASSERT_EQ(0, ::pthread_sigmask(SIG_SETMASK, &sigsetBefore, nullptr));
}

TEST(CrashGuard, EverySignalOfTheSetIsCaught) {
  for (int iSignal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    osp::CrashReport crashreport;
    // raise sends to the calling thread, so the handler runs on the guarded thread before raise
    // can return.
    EXPECT_FALSE(osp::CrashGuard([iSignal] { ::raise(iSignal); }, &crashreport)) << iSignal;
    EXPECT_EQ(iSignal, crashreport.iSignal);
  }
}

// abort does not accept a handler that returns: it then ends the process by the default action.
// The guard therefore has to leave the handler without returning, and the second round shows that
// this works more than once.
TEST(CrashGuard, AbortComesBackAndGuardsAgain) {
  for (int i = 0; i < 2; ++i) {
    osp::CrashReport crashreport;
    EXPECT_FALSE(osp::CrashGuard([] { ::abort(); }, &crashreport));
    EXPECT_EQ(SIGABRT, crashreport.iSignal);
  }
}

TEST(CrashGuard, ExceptionsAreCaughtWithTheirText) {
  osp::CrashReport crashreport;
  EXPECT_FALSE(osp::CrashGuard([] { throw std::runtime_error("boom"); }, &crashreport));
  EXPECT_TRUE(crashreport.bException);
  EXPECT_EQ(0, crashreport.iSignal);
  EXPECT_STREQ("boom", crashreport.szWhat);

  // An int has no text, and this report still holds "boom" from the catch above, so the empty
  // string also shows that old text is cleared.
  EXPECT_FALSE(osp::CrashGuard([] { throw 42; }, &crashreport));
  EXPECT_TRUE(crashreport.bException);
  EXPECT_STREQ("", crashreport.szWhat);
}

TEST(CrashGuard, ANormalReturnReportsNothing) {
  int i = 0;
  osp::CrashReport crashreport;
  EXPECT_TRUE(osp::CrashGuard([&] { i = 7; }, &crashreport));
  EXPECT_EQ(7, i);
  EXPECT_EQ(0, crashreport.iSignal);
  EXPECT_FALSE(crashreport.bException);
}

TEST(CrashGuard, NestedGuardsEachCatchTheirOwnFault) {
  bool bInnerCaught = false;
  bool bAfterInner = false;
  osp::CrashReport crashreportOuter;
  const bool bOuter = osp::CrashGuard(
      [&] {
        osp::CrashReport crashreportInner;
        // The inner fault must come back here and not at the outer guard, or the flag below would
        // stay false.
        bInnerCaught = !osp::CrashGuard([] { WriteThroughNull(); }, &crashreportInner);
        bAfterInner = true;
        ::raise(SIGFPE);  // now the outer guard's
      },
      &crashreportOuter);
  EXPECT_TRUE(bInnerCaught);
  EXPECT_TRUE(bAfterInner);
  EXPECT_FALSE(bOuter);
  EXPECT_EQ(SIGFPE, crashreportOuter.iSignal);

  // With both gone, a clean outer guard with a clean inner one.
  EXPECT_TRUE(osp::CrashGuard([] { EXPECT_TRUE(osp::CrashGuard([] {}, nullptr)); }, nullptr));
}

TEST(CrashGuard, StackOverflowIsCaughtOnTheAlternateStack) {
  osp::CrashReport crashreport;
  // Starts true, so that only the guard's own answer can turn it false.
  bool bOk = true;
  // A thread of its own has its own stack and needs its own alternate one, since a handler cannot
  // run on a stack that is used up. The join makes both results readable without atomics.
  std::thread th([&] { bOk = osp::CrashGuard([] { Recurse(0); }, &crashreport); });
  th.join();
  EXPECT_FALSE(bOk);
  EXPECT_EQ(SIGSEGV, crashreport.iSignal);
}

TEST(CrashGuard, WorksOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> iCaught{0};
  std::atomic<int> iClean{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        osp::CrashReport crashreport;
        // Odd rounds fault and even ones return, so threads are in the handler while others enter
        // or leave a guard. Of 8 * 200 = 1600 rounds, 800 must be caught and 800 must return
        // normally.
        if (i % 2) {
          if (!osp::CrashGuard([] { WriteThroughNull(); }, &crashreport) && crashreport.iSignal == SIGSEGV) ++iCaught;
        } else if (osp::CrashGuard([] {}, &crashreport)) {
          ++iClean;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kRounds / 2, iCaught.load());
  EXPECT_EQ(kThreads * kRounds / 2, iClean.load());
}

TEST(CrashGuard, ThreadEndingInsideAGuardIsNotACrash) {
  bool bReported = false;
  pthread_t pthread;
  ASSERT_EQ(0, pthread_create(
                   &pthread, nullptr,
                   [](void* a_pv) -> void* {
                     osp::CrashReport crashreport;
                     // In glibc pthread_exit unwinds the stack much like an exception, and a
                     // catch-all that swallows it ends the process. The guard has to let it pass
                     // and must not report it.
                     osp::CrashGuard([] { ::pthread_exit(reinterpret_cast<void*>(5)); }, &crashreport);
                     *static_cast<bool*>(a_pv) = true;  // never reached
                     return nullptr;
                   },
                   &bReported));
  void* pvResult = nullptr;
  ASSERT_EQ(0, pthread_join(pthread, &pvResult));
  EXPECT_EQ(reinterpret_cast<void*>(5), pvResult);
  EXPECT_FALSE(bReported);
}

TEST(CrashGuardDeathTest, AFaultOutsideAnyGuardStillKillsTheProcess) {
  // This style runs the test program anew for the child instead of going on in a plain fork, which
  // matters after tests that started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        osp::CrashGuard([] { WriteThroughNull(); }, nullptr);  // handlers in place
        WriteThroughNull();
        std::exit(0);
      },
      Crashed, "");
  // A sent signal outside a guard ends it as well.
  EXPECT_EXIT(
      {
        osp::CrashGuardInstall();
        ::raise(SIGILL);
        std::exit(0);
      },
      testing::KilledBySignal(SIGILL), "");
}

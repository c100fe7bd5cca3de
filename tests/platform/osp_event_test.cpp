// This test is of the Linux layer itself.
#include "osp_event.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(PlatformEvent, ManualResetStaysSetUntilReset) {
  osp::Event event;
  ASSERT_TRUE(event.Create(true, false));
  // Wait(0) does not block: it answers 0 for a set event and 5 when the time is up with the event
  // still unset.
  EXPECT_EQ(5, event.Wait(0));
  ASSERT_TRUE(event.Set());
  ASSERT_TRUE(event.Set());  // a second set stacks nothing
  EXPECT_EQ(0, event.Wait(0));
  EXPECT_EQ(0, event.Wait(0));
  ASSERT_TRUE(event.Reset());
  EXPECT_EQ(5, event.Wait(0));
}

TEST(PlatformEvent, AutoResetWakesOneWaiterPerSet) {
  osp::Event event;
  ASSERT_TRUE(event.Create(false, true));
  EXPECT_EQ(0, event.Wait(0));
  EXPECT_EQ(5, event.Wait(0));
  ASSERT_TRUE(event.Set());
  // Two sets with no wait between them count as one, so only the first wait below succeeds.
  ASSERT_TRUE(event.Set());
  EXPECT_EQ(0, event.Wait(0));
  EXPECT_EQ(5, event.Wait(0));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(2000) == 0) ++woken;
    });
  }
  // Sets do not stack, so the loop goes in step with the counter. Two sets in a row could merge
  // into one, leaving a waiter to run out its 2000 ms and the count below 4.
  for (int i = 0; i < 4; ++i) {
    // Each set is taken by exactly one waiter before the next.
    while (woken.load() < i) std::this_thread::yield();
    ASSERT_TRUE(event.Set());
    while (woken.load() < i + 1) std::this_thread::yield();
  }
  for (auto& th : waiters) th.join();
  EXPECT_EQ(4, woken.load());
}

TEST(PlatformEvent, WaitReadablePicksTheReadyDescriptor) {
  osp::Event a, b;
  ASSERT_TRUE(a.Create(true, false));
  ASSERT_TRUE(b.Create(true, false));
  const int aiFds[2] = {a.Fd(), b.Fd()};
  // The answer is the index in the array, here 1 for b once it is set, or -1 when the time runs
  // out.
  EXPECT_EQ(-1, osp::WaitReadable(aiFds, 2, 10));
  b.Set();
  EXPECT_EQ(1, osp::WaitReadable(aiFds, 2, 10));
  EXPECT_EQ(1, osp::Event().Wait(0));  // never created
}

/*
 * Checks the spin lock's word, 0 when free and 1 when held, on one thread and then under
 * contention.
 */
#include "os_cossync.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(SpinLock, NoWaitOnHeldWordAnswersBusyAndKeepsItHeld) {
  volatile uint32_t u32Lock = 0;
  EXPECT_EQ(OS_STS_SUCCESS, OsSyncSpinLockNoWait(&u32Lock));
  // The lock does not know its owner: the holder's own second try is busy too.
  EXPECT_EQ(OS_STS_BUSY, OsSyncSpinLockNoWait(&u32Lock));
  EXPECT_EQ(1u, u32Lock);
  OsSyncSpinUnlock(&u32Lock);
  EXPECT_EQ(0u, u32Lock);
  OsSyncSpinUnlock(&u32Lock);  // unlocking a free word leaves it free
  EXPECT_EQ(0u, u32Lock);
}

TEST(SpinLock, SerialisesThreads) {
  volatile uint32_t u32Lock = 0;
  long lCounter = 0;  // deliberately not atomic: the lock must protect it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        OsSyncSpinLock(&u32Lock);
        lCounter = lCounter + 1;
        OsSyncSpinUnlock(&u32Lock);
      }
    });
  }
  for (auto& th : threads) th.join();
  // One lost update would leave the count below 160000.
  EXPECT_EQ(8 * 20000, lCounter);
}

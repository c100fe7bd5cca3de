/*
 * Exercises the tracking memory manager through the OsMem calls and checks the outcome in its
 * counters, its log lines and the state of the memory itself. The fixtures give a test a new log
 * and a new manager, so expected counts can be absolute or measured as a difference between two
 * snapshots. The tests allocate, compare, free and compare again: ordinary, virtual, movable and
 * named blocks, a full slot table, refused frees, parallel use, globals with destructors, an
 * outside allocator, page protection, reserved address space and the dump. File-scope vectors and
 * static counters collect what plain function callbacks report, and the tests clear them before
 * relying on them.
 */
#include "os_cosmem.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The tracker's slots and the platform's memory calls are checked directly.
#include "internal/core/cosmem_impl.h"
#include "os_coslnk.h"
#include "os_costhread.h"
#include "osp_globalmem.h"
#include "osp_virtualmem.h"
#include "test_access.h"
#include "test_log.h"

namespace {

// Debug mask with traces on and the memory levels.
constexpr int32_t kTraceMask = 0x1104;

// An a_size of 0 gives true, since no byte contradicts it. The caller must own all a_size bytes,
// extra bytes included, because the loop reads up to a_size - 1.
bool AllZero(const void* a_pv, size_t a_size) {
  const unsigned char* pu8 = static_cast<const unsigned char*>(a_pv);
  for (size_t i = 0; i < a_size; ++i) {
    if (pu8[i] != 0) return false;
  }
  return true;
}

// A snapshot for before-and-after comparisons. The four getters are called one after another, not
// under a common lock, so the values only belong together while no other thread allocates or
// frees.
struct Counters {
  int32_t ac, fc, cc;
  uint64_t cb;
  // The initializer fills the fields by position, so its order must stay the declaration order:
  // allocations, frees, live blocks, live bytes.
  static Counters Of(const COsMem* a_posmem) {
    return {a_posmem->GetAllocCount(), a_posmem->GetFreeCount(), a_posmem->GetCurrentCount(),
            a_posmem->GetCurrentBytes()};
  }
};

// googletest builds a new fixture object for each test, which is why tests may expect a current
// count of exactly 0, 1 or 2 without taking a snapshot first.
class MemTest : public ::testing::Test {
 protected:
  // The defaults serve the plain TEST_F tests. Derived fixtures pass their own method or mask, as
  // both have to be fixed while the members are being constructed.
  explicit MemTest(EOSMEMMETHOD a_method = OS_MEMMETHOD_GLOBALALLOC, int32_t a_mask = kTraceMask)
      : log(a_mask), mem(a_method) {}
  COsMem* Mem() const { return mem.Mem(); }
  // Opens the implementation object to tests that look at internal fields or install outside entry
  // points directly.
  COsMemImpl* Impl() const { return ostest::Impl(*mem.Mem()); }

  // The member order matters: log is constructed before mem and destroyed after it, so the log
  // exists for the manager's whole life.
  ostest::TestLog log;
  ostest::TestMem mem;
};

// ---------------------------------------------------------------- ordinary blocks

class MemMethodTest : public MemTest, public ::testing::WithParamInterface<EOSMEMMETHOD> {
 protected:
  // GetParam() is a static function in googletest, so it can be called here although the
  // WithParamInterface base is constructed only after MemTest.
  MemMethodTest() : MemTest(GetParam()) {}
};

TEST_P(MemMethodTest, BlockIsZeroedWithExtraBytesAndBytesComeBackOnFree) {
  const Counters before = Counters::Of(Mem());
  auto* pu8 = static_cast<unsigned char*>(OsMemAlloc(100, __FILE__, __LINE__, OS_LOG_MEM, true, "blk"));
  ASSERT_NE(nullptr, pu8);
  ASSERT_TRUE(AllZero(pu8, 100 + OS_MEM_EXTRA));
  // Writing over the full 100 + OS_MEM_EXTRA bytes makes the later free a check too: the block
  // must be released normally after its extra bytes were used.
  std::memset(pu8, 0xA5, 100 + OS_MEM_EXTRA);  // the extra bytes are ours to use

  const Counters during = Counters::Of(Mem());
  const uint64_t u64Grown = during.cb - before.cb;
  // The two methods count bytes differently. With malloc the growth is exactly 100 + 64 = 164;
  // with the global allocation it is the size the system reports, which may be larger, so only a
  // lower bound of 164 is fixed.
  if (GetParam() == OS_MEMMETHOD_GLOBALALLOC) {
    EXPECT_EQ(osp::GlobalSize(pu8), u64Grown);  // what the system reports
    EXPECT_GE(u64Grown, 164u);
    EXPECT_TRUE(log.Has("g+"));
  } else {
    EXPECT_EQ(164u, u64Grown);
    EXPECT_TRUE(log.Has("m+"));
  }
  EXPECT_EQ(before.ac + 1, during.ac);
  EXPECT_EQ(before.cc + 1, during.cc);
  // The peak is compared with >= because it may stem from an earlier moment with more live bytes
  // than now.
  EXPECT_GE(Mem()->GetPeakBytes(), during.cb);

  OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
  const Counters after = Counters::Of(Mem());
  EXPECT_EQ(before.cb, after.cb);
  EXPECT_EQ(before.cc, after.cc);
  EXPECT_EQ(before.fc + 1, after.fc);
  EXPECT_TRUE(log.Has("FN:blk"));
}

// A request for 0 bytes is reported but not refused: the caller gets a block holding just the
// extra bytes, and it must be freed like any other.
TEST_P(MemMethodTest, ZeroBytesIsLoggedAndStillAnswersABlock) {
  void* pv = OsMemAlloc(0, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr);
  ASSERT_NE(nullptr, pv);
  EXPECT_TRUE(log.Has("mem>>> a_sizetBytes is 0..."));
  EXPECT_TRUE(AllZero(pv, OS_MEM_EXTRA));
  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(0, Mem()->GetCurrentCount());
}

INSTANTIATE_TEST_SUITE_P(Methods, MemMethodTest, ::testing::Values(OS_MEMMETHOD_MALLOC, OS_MEMMETHOD_GLOBALALLOC));

TEST_F(MemTest, VirtualFlagsCommitWholePagesTracedWithV) {
  const uint64_t u64Before = Mem()->GetCurrentBytes();
  void* pv = OsMemAlloc(5000, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, nullptr);
  ASSERT_NE(nullptr, pv);
  const uint64_t u64Grown = Mem()->GetCurrentBytes() - u64Before;
  // Virtual blocks are counted in whole pages. 5000 requested plus 64 extra is 5064, so with
  // 4096-byte pages the growth must be a multiple of 4096 and at least 8192.
  EXPECT_EQ(0u, u64Grown % osp::GetPageSize());
  EXPECT_GE(u64Grown, 5064u);
  EXPECT_TRUE(AllZero(pv, 5064));
  EXPECT_TRUE(log.Has("v+"));
  EXPECT_TRUE(log.Has("SZ:" + std::to_string(u64Grown)));

  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  EXPECT_TRUE(log.Has("v-"));
  EXPECT_EQ(u64Before, Mem()->GetCurrentBytes());
  osp::VirtualRegion region;
  EXPECT_FALSE(osp::VirtualQuery(pv, &region));  // the whole region went back
}

TEST_F(MemTest, MovableBlockLocksAndUnlocksByHandle) {
  void* pv = OsMemAlloc(32, __FILE__, __LINE__, OS_LOG_MEM | OS_LOG_MEMMOVABLE, true, nullptr);
  ASSERT_NE(nullptr, pv);
  // The handle of a movable block is the very pointer that was returned, so locking gives the same
  // address back and shows only in the lock count, which goes from 0 to 1 and back.
  EXPECT_EQ(pv, OsMemLockHandle(pv));
  EXPECT_EQ(1u, osp::GlobalLockCount(pv));
  OsMemUnlockHandle(pv);
  EXPECT_EQ(0u, osp::GlobalLockCount(pv));
  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);

  EXPECT_EQ(nullptr, OsMemLockHandle(nullptr));
  EXPECT_TRUE(log.Has("mem>>> a_handle is null..."));
  // A virtual block is tracked but has no lock, so this refusal differs from the one for null: the
  // block is found and then turned down for its type.
  void* pvVirtual = OsMemAlloc(32, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, nullptr);
  EXPECT_EQ(nullptr, OsMemLockHandle(pvVirtual));
  EXPECT_TRUE(log.Has("mem>>> Unrecognized memtype...3"));
  OsMemFree(pvVirtual, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
}

// ---------------------------------------------------------------- full tracker

class MemFullTest : public MemTest {
 protected:
  // Mask 0 leaves the traces off while the table is filled. The error messages these tests look
  // for arrive in the log even so.
  MemFullTest() : MemTest(OS_MEMMETHOD_GLOBALALLOC, 0) {}
  // Takes up all OS_MEM_SLOTS slots, which works out only if the tracker is empty at the start. A
  // failing ASSERT here leaves Fill alone, not the calling test. The pointers go into blocks so
  // that TearDown can release them.
  void Fill() {
    for (int i = 0; i < OS_MEM_SLOTS; ++i) {
      void* pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr);
      ASSERT_NE(nullptr, pv);
      blocks.push_back(pv);
    }
  }
  // Runs before the fixture's members are destroyed, so the manager in mem is still there to take
  // the blocks back.
  void TearDown() override {
    for (void* pv : blocks) OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  std::vector<void*> blocks;
};

TEST_F(MemFullTest, BlocksBeyondTheTableStillWorkAndAreReleasedProperly) {
  Fill();
  // With exactly OS_MEM_SLOTS blocks no complaint may appear yet; the next allocation is the first
  // one without a slot.
  EXPECT_FALSE(log.Has("No free slots"));
  const Counters full = Counters::Of(Mem());

  auto* pu8 = static_cast<unsigned char*>(OsMemAlloc(100, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  void* pvVirtual = OsMemAlloc(100, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, nullptr);
  ASSERT_NE(nullptr, pu8);
  ASSERT_NE(nullptr, pvVirtual);
  // One message per block without a slot. Such blocks are still handed out and still enter the
  // live count and the byte total, as the next checks show.
  EXPECT_EQ(2, log.Count("mem>>> No free slots..."));
  EXPECT_TRUE(log.Has("mem>>> memory manager failed to allocate..."));
  EXPECT_TRUE(AllZero(pu8, 164));
  std::memset(pu8, 1, 164);
  EXPECT_EQ(full.cc + 2, Mem()->GetCurrentCount());
  EXPECT_GT(Mem()->GetCurrentBytes(), full.cb);

  // No slot describes these two blocks, so they are freed with the same kind of flag they were
  // allocated with: normal for the first, virtual for the second.
  OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
  OsMemFree(pvVirtual, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  EXPECT_FALSE(log.Has("Can't find managed item"));
  EXPECT_EQ(0u, osp::GlobalSize(pu8));  // really freed, each the way it was obtained
  osp::VirtualRegion region;
  EXPECT_FALSE(osp::VirtualQuery(pvVirtual, &region));
  const Counters after = Counters::Of(Mem());
  EXPECT_EQ(full.cc, after.cc);
  EXPECT_EQ(full.cb, after.cb);
  EXPECT_EQ(full.fc + 2, after.fc);

  // A slot freed again is used again.
  OsMemFree(blocks.back(), __FILE__, __LINE__, OS_LOG_MEM, true);
  // The pointer has just been freed, so it must leave the list or TearDown would free it a second
  // time. Its successor is added below for the same reason.
  blocks.pop_back();
  void* pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr);
  blocks.push_back(pv);
  // Still 2, the number from the two blocks above: a third message would mean that the released
  // slot was not reused.
  EXPECT_EQ(2, log.Count("mem>>> No free slots..."));
}

// Unlike a plain block, a named one is not handed out without a slot. The caller gets null, and
// live count and bytes must equal the snapshot, so nothing of the attempt stays on the books.
TEST_F(MemFullTest, NamedBlockThatCannotBeTrackedIsRefusedNotLeaked) {
  Fill();
  const Counters full = Counters::Of(Mem());
  EXPECT_EQ(nullptr, OsMemNamedAlloc("late", 10, __FILE__, __LINE__, OS_LOG_MEM));
  EXPECT_TRUE(log.Has("Manage failed while trying to grow thread-safe memory..."));
  EXPECT_EQ(full.cc, Mem()->GetCurrentCount());
  EXPECT_EQ(full.cb, Mem()->GetCurrentBytes());
}

// ---------------------------------------------------------------- refused frees

TEST_F(MemTest, BadFreesAreLoggedAndChangeNothing) {
  // Allocated and released up front, so that the last table row can pass an address the tracker
  // once knew but has since dropped.
  void* pvFreed = OsMemAlloc(16, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr);
  OsMemFree(pvFreed, __FILE__, __LINE__, OS_LOG_MEM, true);
  int iLocal = 7;
  void* pvMalloc = std::malloc(16);

  struct Case {
    const char* what;
    void* pv;
    const char* message;
  };
  const Case cases[] = {
      {"null", nullptr, "mem>>> Attempt to free a NULL value..."},
      {"stack", &iLocal, "mem>>> Can't find managed item..."},
      {"foreign heap", pvMalloc, "mem>>> Can't find managed item..."},
      {"double free", pvFreed, "mem>>> Can't find managed item..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three rows share one message, so its mere presence would prove nothing after the first of
    // them. Comparing counts ties one new message to one refused call.
    const int iBefore = log.Count(c.message);
    const Counters before = Counters::Of(Mem());
    OsMemFree(c.pv, __FILE__, __LINE__, OS_LOG_MEM, true);
    EXPECT_EQ(iBefore + 1, log.Count(c.message));
    const Counters after = Counters::Of(Mem());
    EXPECT_EQ(before.fc, after.fc);
    EXPECT_EQ(before.cc, after.cc);
    EXPECT_EQ(before.cb, after.cb);
  }
  EXPECT_EQ(7, iLocal);
  std::free(pvMalloc);  // still ours: the manager never released it
}

// ---------------------------------------------------------------- threads

TEST(MemThreads, CountersStayExactUnderManyThreads) {
  // Eight threads make 3000 allocations each, 24000 in total. A thread keeps at most 4 blocks
  // alive, so no more than 32 exist at once.
  ostest::TestMem mem;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      void* apvLive[4] = {};
      for (int i = 0; i < kRounds; ++i) {
        // The slots are used in rotation: the block from round i is freed in round i + 4, so
        // allocations and frees of different threads overlap all the time. What is left after the
        // last round is freed by the loop below.
        const int k = i % 4;
        if (apvLive[k] != nullptr) {
          OsMemFree(apvLive[k], __FILE__, __LINE__, OS_LOG_MEM, true);
        }
        // Every fiftieth round takes a virtual block, 60 per thread. The frees pass OS_LOG_MEM for
        // these as well, so a tracked block's release must not depend on the caller repeating the
        // allocation flag.
        const EOSLOGFLAG flags = (i % 50 == 0) ? OS_LOG_MEMVIRTUAL : OS_LOG_MEM;
        // Sizes run from 16 to 315 bytes and are shifted by the thread number, so the byte total
        // returns to 0 only if each free subtracts what its own block had added.
        apvLive[k] = OsMemAlloc(16 + (i + t) % 300, __FILE__, __LINE__, flags, true, nullptr);
        if (apvLive[k] != nullptr) static_cast<unsigned char*>(apvLive[k])[0] = 1;
      }
      for (void* pv : apvLive) {
        if (pv != nullptr) OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
      }
    });
  }
  // The counters are read only after all threads have been joined; before that the four values
  // could belong to different moments.
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kRounds, mem.Mem()->GetAllocCount());
  EXPECT_EQ(kThreads * kRounds, mem.Mem()->GetFreeCount());
  EXPECT_EQ(0, mem.Mem()->GetCurrentCount());
  EXPECT_EQ(0u, mem.Mem()->GetCurrentBytes());
  EXPECT_GT(mem.Mem()->GetPeakBytes(), 0u);
}

// ---------------------------------------------------------------- named blocks

TEST_F(MemTest, NamedBlockIsPerThreadAndGrowsKeepingItsContents) {
  auto* pu8 = static_cast<unsigned char*>(OsMemNamedAlloc("scratch", 100, __FILE__, __LINE__, OS_LOG_MEM));
  ASSERT_NE(nullptr, pu8);
  std::memset(pu8, 0x5A, 100);
  // The same name on the same thread with a size that already fits returns the existing block, so
  // the live count stays at 1.
  EXPECT_EQ(pu8, OsMemNamedAlloc("scratch", 100, __FILE__, __LINE__, OS_LOG_MEM));
  EXPECT_EQ(1, Mem()->GetCurrentCount());

  auto* pu8Big = static_cast<unsigned char*>(OsMemNamedAlloc("scratch", 10000, __FILE__, __LINE__, OS_LOG_MEM));
  ASSERT_NE(nullptr, pu8Big);
  EXPECT_NE(pu8, pu8Big);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0x5A, pu8Big[i]);
  // The old block held 100 + 64 = 164 bytes. Bytes 100 to 163 may carry its extra bytes and are
  // not checked; from 164 on the grown block must be zero.
  EXPECT_TRUE(AllZero(pu8Big + 164, 10000 - 164));  // beyond the copied bytes
  EXPECT_EQ(1, Mem()->GetCurrentCount());           // the old block went

  void* pvOther = nullptr;
  uint64_t u64Other = 0;
  // The same name on another thread must give a separate block. The thread records its own id
  // because the main thread needs it after the join to wait until the system reports that thread
  // as gone.
  std::thread th([&] {
    u64Other = OsGetCurrentThreadId();
    pvOther = OsMemNamedAlloc("scratch", 100, __FILE__, __LINE__, OS_LOG_MEM);
  });
  th.join();
  // The kernel lets a joined thread go a moment after the join returns.
  for (int i = 0; i < 1000 && OsIsThreadAlive(u64Other); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(nullptr, pvOther);
  EXPECT_NE(static_cast<void*>(pu8Big), pvOther);
  EXPECT_EQ(2, Mem()->GetCurrentCount());

  // Without a name only the ended thread's block goes.
  OsMemNamedFree(nullptr, __FILE__, __LINE__, OS_LOG_MEM);
  // The wait above matters here: were the other thread still reported alive, its block would not
  // count as left behind and the total would stay at 2.
  EXPECT_EQ(1, Mem()->GetCurrentCount());
  // Asking for 100 bytes returns the block grown to 10000: a smaller request does not shrink or
  // replace it.
  EXPECT_EQ(pu8Big, OsMemNamedAlloc("scratch", 100, __FILE__, __LINE__, OS_LOG_MEM));

  // With a name, that name goes for every thread, and only that name.
  void* pvKeep = OsMemNamedAlloc("keep", 10, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL);
  ASSERT_NE(nullptr, pvKeep);
  OsMemNamedFree("scratch", __FILE__, __LINE__, OS_LOG_MEM);
  // Two blocks were live, "scratch" and "keep"; removing one name leaves exactly one.
  EXPECT_EQ(1, Mem()->GetCurrentCount());
  EXPECT_EQ(pvKeep, OsMemNamedAlloc("keep", 10, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL));
  OsMemNamedFree("keep", __FILE__, __LINE__, OS_LOG_MEM);
  EXPECT_EQ(0, Mem()->GetCurrentCount());
}

TEST_F(MemTest, NamedAllocRefusesBadArguments) {
  struct Case {
    const char* name;
    uint64_t bytes;
    EOSLOGFLAG flags;
    const char* message;
  };
  // Has to outlive the table, which stores only the pointer from c_str().
  const std::string longName(80, 'n');
  const Case cases[] = {
      {nullptr, 10, OS_LOG_MEM, "mem>>> a_szName is null or an empty string..."},
      {"", 10, OS_LOG_MEM, "mem>>> a_szName is null or an empty string..."},
      {"x", 0, OS_LOG_MEM, "mem>>> a_u64Bytes is 0..."},
      {"x", 10, OS_LOG_TRACE, "mem>>> a_eoslogflag must be normal or virtual..."},
      {"a:b", 10, OS_LOG_MEM, "mem>>> thread-safe names can't have colons in them..."},
      {longName.c_str(), 10, OS_LOG_MEM, "mem>>> a_szName is too long..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(nullptr, OsMemNamedAlloc(c.name, c.bytes, __FILE__, __LINE__, c.flags));
    EXPECT_TRUE(log.Has(c.message));
  }
  // The total number of allocations, not just the live count, must be 0: bad arguments are turned
  // down before any block is made.
  EXPECT_EQ(0, Mem()->GetAllocCount());
}

// ---------------------------------------------------------------- named globals

std::vector<intptr_t> g_destroyed;
// The destructor callback is a plain function pointer and cannot capture anything, so it records
// into a file-scope vector that the test clears first.
void RecordDestroyed(intptr_t a_value) { g_destroyed.push_back(a_value); }

TEST_F(MemTest, GlobalsRefuseDuplicatesAndRunDestructorsOnDestroy) {
  g_destroyed.clear();
  EXPECT_FALSE(Mem()->GlobalSet("before", 1, nullptr));  // no list yet
  Mem()->GlobalsCreate();
  ASSERT_TRUE(Mem()->GlobalSet("first", 11, RecordDestroyed));
  Mem()->GlobalsCreate();  // a second create keeps the list
  EXPECT_FALSE(Mem()->GlobalSet("first", 22, RecordDestroyed));
  EXPECT_TRUE(log.Has("duplicate global name...<first>"));
  // The refused duplicate must not overwrite: the value stays 11, not 22. For an unknown name the
  // answer is 0, and "firs" shows that a prefix is no match.
  EXPECT_EQ(11, Mem()->GlobalGet("first"));
  EXPECT_EQ(0, Mem()->GlobalGet("firs"));
  // The limit for a name is 127 characters: 128 is refused, 127 is stored.
  EXPECT_FALSE(Mem()->GlobalSet(std::string(128, 'g').c_str(), 1, nullptr));
  EXPECT_TRUE(Mem()->GlobalSet(std::string(127, 'g').c_str(), 5, nullptr));

  for (int i = 0; i < 20; ++i) {  // past a few chunks
    ASSERT_TRUE(Mem()->GlobalSet(("g" + std::to_string(i)).c_str(), 100 + i, RecordDestroyed));
  }
  EXPECT_EQ(119, Mem()->GlobalGet("g19"));

  Mem()->GlobalsDestroy();
  // "first" plus g0 to g19 make 21 destructor calls. The 127-character name has no destructor, and
  // the refused duplicate never entered the list. The values arrive in the order they were set, 11
  // first and 119 last.
  ASSERT_EQ(21u, g_destroyed.size());
  EXPECT_EQ(11, g_destroyed[0]);
  EXPECT_EQ(119, g_destroyed[20]);
  // After the destroy there is no list: reads answer 0 and sets fail, just as before the first
  // GlobalsCreate.
  EXPECT_EQ(0, Mem()->GlobalGet("first"));
  EXPECT_FALSE(Mem()->GlobalSet("first", 1, nullptr));
}

// A destructor may read the globals: destructors run outside the list lock,
// the ones not yet destroyed still answer their values.
std::vector<intptr_t> g_seenByDestructor;
// The callback receives only its own value, so it reaches the manager through g_posmem. It runs
// while the list is being taken down and records what the other two names answer at that moment.
void ReadOthers(intptr_t) {
  g_seenByDestructor.push_back(g_posmem->GlobalGet("early"));
  g_seenByDestructor.push_back(g_posmem->GlobalGet("late"));
}

TEST_F(MemTest, GlobalsLiveInALockedListWhoseDestructorsMayReadTheGlobals) {
  g_seenByDestructor.clear();
  Mem()->GlobalsCreate();
  // The address is kept because the field is null after GlobalsDestroy, while the delete line
  // checked below still has to name this object.
  void* pvList = Impl()->m_poslnkglobals;
  ASSERT_NE(nullptr, pvList);
  char szNew[96];
  std::snprintf(szNew, sizeof(szNew), "mem>>> addr:%p  size:%7d  new COsLnk", pvList, static_cast<int>(sizeof(COsLnk)));
  EXPECT_TRUE(log.Has(szNew)) << szNew;
  ASSERT_TRUE(Mem()->GlobalSet("early", 1, nullptr));
  ASSERT_TRUE(Mem()->GlobalSet("reader", 2, ReadOthers));
  ASSERT_TRUE(Mem()->GlobalSet("late", 3, nullptr));
  const int32_t i32Before = Mem()->GetCurrentCount();
  Mem()->GlobalsDestroy();
  // Destruction follows the order of setting. When "reader" runs, "early" already answers 0 and
  // "late" still answers 3.
  EXPECT_EQ((std::vector<intptr_t>{0, 3}), g_seenByDestructor);  // "early" already gone
  EXPECT_LT(Mem()->GetCurrentCount(), i32Before);                // the list's blocks came back
  char szDelete[96];
  std::snprintf(szDelete, sizeof(szDelete), "mem>>> addr:%p delete-object", pvList);
  EXPECT_TRUE(log.Has(szDelete)) << szDelete;
  EXPECT_EQ(nullptr, Impl()->m_poslnkglobals);
}

TEST_F(MemTest, GlobalSetFromSeveralThreadsStoresEachNameOnce) {
  Mem()->GlobalsCreate();
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Four threads compete for the same 40 names, so of 160 calls only 40 may succeed. The
        // value carries the thread in its thousands: thread 2 storing n7 would write 2007.
        if (Mem()->GlobalSet(("n" + std::to_string(i)).c_str(), 1000 * t + i, nullptr)) stored++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(40, stored.load());
  for (int i = 0; i < 40; ++i) {
    // Which thread won is not fixed, so the remainder drops the thread part: 7, 1007, 2007 and
    // 3007 all give 7 for n7.
    EXPECT_EQ(i, Mem()->GlobalGet(("n" + std::to_string(i)).c_str()) % 1000);
  }
  Mem()->GlobalsDestroy();
}

// ---------------------------------------------------------------- outside allocator

struct Dsm {
  // Static because the entry points are plain functions without a context argument. The counts
  // therefore survive from one test to the next until Reset is called.
  static inline int allocs = 0, frees = 0, locks = 0, unlocks = 0;
  static inline bool throwOnFree = false;
  static void* Alloc(uint32_t a_u32Bytes) {
    ++allocs;
    return std::calloc(1, a_u32Bytes);
  }
  static void Free(void* a_pv) {
    ++frees;
    std::free(a_pv);
    // Throws only after the memory has been released, so a test of the exception path does not
    // leak the block.
    if (throwOnFree) throw std::runtime_error("outside free");
  }
  static void* Lock(void* a_pv) {
    ++locks;
    return a_pv;
  }
  static void Unlock(void*) { ++unlocks; }
  static void Reset() { allocs = frees = locks = unlocks = 0, throwOnFree = false; }
};

TEST_F(MemTest, SetDsmWithoutConfigurationClears) {
  // Puts the entry points in place directly, so that there is something for the calls below to
  // keep or to clear.
  Impl()->InstallDsm(Dsm::Alloc, Dsm::Free, Dsm::Lock, Dsm::Unlock);
  EXPECT_EQ(OS_STS_FAIL, Mem()->SetDsm(Dsm::Alloc, nullptr, Dsm::Lock, Dsm::Unlock));
  EXPECT_TRUE(log.Has("mem>>> null argument..."));
  EXPECT_NE(nullptr, Impl()->m_pfnalloc);  // a refused call changes nothing

  // Success does not mean that the outside allocator is in use: without a configuration for it, a
  // complete set of arguments still ends with all four pointers cleared.
  EXPECT_EQ(OS_STS_SUCCESS, Mem()->SetDsm(Dsm::Alloc, Dsm::Free, Dsm::Lock, Dsm::Unlock));
  EXPECT_TRUE(log.Has("mem>>> not using DSM (using GlobalAlloc)..."));
  EXPECT_EQ(nullptr, Impl()->m_pfnalloc);
  EXPECT_EQ(nullptr, Impl()->m_pfnfree);
  EXPECT_EQ(nullptr, Impl()->m_pfnlock);
  EXPECT_EQ(nullptr, Impl()->m_pfnunlock);
}

TEST_F(MemTest, GivenAwayBlocksComeFromTheOutsideAllocatorAndLeaveTheTracker) {
  Dsm::Reset();
  Impl()->InstallDsm(Dsm::Alloc, Dsm::Free, Dsm::Lock, Dsm::Unlock);
  const Counters before = Counters::Of(Mem());
  void* pv = OsMemAlloc(40, __FILE__, __LINE__, OS_LOG_MEM | OS_LOG_MEMDSM, true, nullptr);
  ASSERT_NE(nullptr, pv);
  EXPECT_EQ(1, Dsm::allocs);
  const Counters after = Counters::Of(Mem());
  EXPECT_EQ(before.ac + 1, after.ac);
  // Giving a block away counts as an allocation and a free at once: both totals rise by 1 while
  // live count and bytes stay as they were.
  EXPECT_EQ(before.fc + 1, after.fc);
  EXPECT_EQ(before.cc, after.cc);
  EXPECT_EQ(before.cb, after.cb);
  EXPECT_TRUE(log.Has(".+   AD:"));
  EXPECT_TRUE(log.Has("d-*  AD:"));

  // Untracked handles go to the outside entry points.
  EXPECT_EQ(pv, OsMemLockHandle(pv));
  OsMemUnlockHandle(pv);
  EXPECT_EQ(1, Dsm::locks);
  EXPECT_EQ(1, Dsm::unlocks);

  Dsm::throwOnFree = true;
  // The exception from the outside free must end inside this call and turn into a log line; if it
  // escaped, the test would fail here.
  OsMemFreeExternal(pv, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(1, Dsm::frees);
  EXPECT_TRUE(log.Has("mem>>> x   AD:"));
  EXPECT_TRUE(log.Has("mem>>> Exception thrown during free..."));
  // Removes the entry points before the fixture is torn down. throwOnFree is still set, so a later
  // call of Dsm::Free would throw.
  Impl()->InstallDsm(nullptr, nullptr, nullptr, nullptr);
}

// A suite of its own on the same parameterized fixture; it therefore needs the separate
// INSTANTIATE line below to run at all.
class MemGivenTest : public MemMethodTest {};

TEST_P(MemGivenTest, GivenAwayBlockWithoutOutsideAllocatorIsFreedByTheGlobalFree) {
  const Counters before = Counters::Of(Mem());
  void* pv = OsMemAlloc(100, __FILE__, __LINE__, OS_LOG_MEM | OS_LOG_MEMDSM, true, nullptr);
  ASSERT_NE(nullptr, pv);
  EXPECT_TRUE(AllZero(pv, 164));
  const Counters after = Counters::Of(Mem());
  EXPECT_EQ(before.cc, after.cc);
  EXPECT_EQ(before.cb, after.cb);
  EXPECT_TRUE(log.Has("-*"));

  OsMemFree(pv, __FILE__, __LINE__, OS_LOG_MEM | OS_LOG_MEMDSM, true);
  EXPECT_TRUE(log.Has("mem>>> freeing value given to us by another DLL..."));
  EXPECT_FALSE(log.Has("GlobalFree failed"));
  // Checked for both methods: even with the malloc method, a block that is given away must be one
  // the global free can release.
  EXPECT_EQ(0u, osp::GlobalSize(pv));
  // The free was already counted when the block was given away, so this real release must not
  // count again.
  EXPECT_EQ(after.fc, Mem()->GetFreeCount());
}

INSTANTIATE_TEST_SUITE_P(Methods, MemGivenTest, ::testing::Values(OS_MEMMETHOD_MALLOC, OS_MEMMETHOD_GLOBALALLOC));

TEST_F(MemTest, ExternalBlockIsCountedAndOnlyForgotten) {
  char szBuffer[32] = "outside";
  // The manager did not allocate this stack array, so it counts exactly 32 bytes with no extra.
  // Freeing it must only drop the entry; passing a stack address to a real free would be
  // undefined.
  ASSERT_EQ(OS_STS_SUCCESS, OsMemTrackExternal(szBuffer, sizeof(szBuffer)));
  EXPECT_EQ(1, Mem()->GetCurrentCount());
  EXPECT_EQ(sizeof(szBuffer), Mem()->GetCurrentBytes());
  EXPECT_TRUE(log.Has("mem>>> e+"));
  OsMemFree(szBuffer, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(0, Mem()->GetCurrentCount());
  EXPECT_EQ(0u, Mem()->GetCurrentBytes());
  EXPECT_STREQ("outside", szBuffer);
}

// ---------------------------------------------------------------- protection and reserve

using MemDeathTest = MemTest;

// The alias gives the suite a name ending in DeathTest, and googletest runs such suites before the
// others.
TEST_F(MemDeathTest, ReadOnlyVirtualBlockFaultsOnWrite) {
  // In this style the child process starts the test program again and repeats this test up to the
  // death statement, instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* pu8 =
      static_cast<volatile unsigned char*>(OsMemAlloc(100, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, nullptr));
  ASSERT_NE(nullptr, pu8);
  pu8[0] = 1;
  ASSERT_EQ(OS_STS_SUCCESS, OsMemSetAccess(const_cast<unsigned char*>(pu8), OS_MEMACCESS_READONLY));
  EXPECT_EQ(1, pu8[0]);  // reading still works
  EXPECT_DEATH(pu8[1] = 2, "");
  // Only the child died on the write; in this process the page is still read-only and must be made
  // writable before the next store.
  ASSERT_EQ(OS_STS_SUCCESS, OsMemSetAccess(const_cast<unsigned char*>(pu8), OS_MEMACCESS_READWRITE));
  pu8[1] = 2;
  EXPECT_EQ(2, pu8[1]);
  OsMemFree(const_cast<unsigned char*>(pu8), __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
}

TEST_F(MemTest, SetAccessRefusesWhatIsNotATrackedVirtualBlock) {
  void* pvVirtual = OsMemAlloc(10, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, nullptr);
  void* pvGlobal = OsMemAlloc(10, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr);
  int iLocal = 0;
  struct Case {
    void* pv;
    EOSMEMACCESS access;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, OS_MEMACCESS_READONLY, "mem>>> SetAccess on unmanaged handle..."},
      {&iLocal, OS_MEMACCESS_READONLY, "mem>>> SetAccess on unmanaged handle..."},
      {pvGlobal, OS_MEMACCESS_READONLY, "mem>>> Unrecognized memtype...2"},
      {pvVirtual, static_cast<EOSMEMACCESS>(3), "mem>>> Unrecognized a_eosmemaccess...3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The first two rows expect the same message, so the count has to rise by one per call.
    const int iBefore = log.Count(c.message);
    EXPECT_EQ(OS_STS_FAIL, OsMemSetAccess(c.pv, c.access));
    EXPECT_EQ(iBefore + 1, log.Count(c.message));
  }
  // The refused access value must leave the protection as it was; otherwise this store would
  // fault.
  static_cast<unsigned char*>(pvVirtual)[0] = 1;  // still writable
  OsMemFree(pvVirtual, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
  OsMemFree(pvGlobal, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(MemTest, ReserveHoldsUntrackedAddressSpaceUntilUnreserved) {
  EXPECT_EQ(nullptr, OsMemReserve(0));
  EXPECT_TRUE(log.Has("a_u64Size is 0..."));

  const uint64_t u64Size = 64ull << 20;
  void* pv = OsMemReserve(u64Size);
  ASSERT_NE(nullptr, pv);
  // Reserved space takes no tracker slot, so it is given back with OsMemUnreserve and not with
  // OsMemFree.
  EXPECT_EQ(0, Mem()->GetCurrentCount());
  osp::VirtualRegion region;
  // Asks about the last byte, 64 MiB - 1 past the start. Getting the same base and the full size
  // back shows that the reservation is one region.
  ASSERT_TRUE(osp::VirtualQuery(static_cast<char*>(pv) + u64Size - 1, &region));
  EXPECT_EQ(pv, region.pvBase);
  EXPECT_EQ(u64Size, region.sizeRegion);
  EXPECT_TRUE(region.bReserved);

  OsMemUnreserve(pv);
  EXPECT_FALSE(osp::VirtualQuery(pv, &region));
  OsMemUnreserve(nullptr);  // ignored
}

// ---------------------------------------------------------------- dump and objects

// The log lines between the dump's begin and end lines.
std::vector<std::string> DumpBody(const ostest::TestLog& a_log) {
  std::vector<std::string> body;
  bool bIn = false;
  for (const auto& line : a_log.Lines()) {
    if (line.find("mem>>> OsMemDump begin...") != std::string::npos) {
      // The log keeps growing during a test, so starting afresh at each begin line makes the
      // result that of the latest dump only.
      body.clear();
      bIn = true;
    } else if (line.find("mem>>> OsMemDump end...") != std::string::npos) {
      bIn = false;
    } else if (bIn) {
      body.push_back(line);
    }
  }
  return body;
}

TEST_F(MemTest, DumpListsEveryLiveSlotOrOnlyTheOneAsked) {
  void* pvA = OsMemAlloc(10, __FILE__, __LINE__, OS_LOG_MEM, true, "alpha");
  void* pvB = OsMemAlloc(10, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, "beta");
  OsMemDump(nullptr);
  std::vector<std::string> body = DumpBody(log);
  ASSERT_EQ(2u, body.size());
  // The number is the slot index and the type is right-aligned to 11 columns, hence the extra
  // spaces before "virtual". Slots 0 and 1 are expected because these are the first two blocks of
  // a new manager.
  EXPECT_NE(std::string::npos, body[0].find("mem>>> 0000  globalalloc "));
  EXPECT_NE(std::string::npos, body[0].find("<alpha>"));
  EXPECT_NE(std::string::npos, body[1].find("mem>>> 0001      virtual "));
  EXPECT_NE(std::string::npos, body[1].find("<beta>"));

  Mem()->Dump(pvB);
  body = DumpBody(log);
  ASSERT_EQ(1u, body.size());
  EXPECT_NE(std::string::npos, body[0].find("<beta>"));

  int iLocal = 0;
  OsMemDump(&iLocal);
  EXPECT_TRUE(DumpBody(log).empty());
  // An empty body alone could also mean that no dump ran; the end line as the last log line shows
  // that it did and found no match.
  EXPECT_TRUE(log.Lines().back().find("mem>>> OsMemDump end...") != std::string::npos);

  OsMemFree(pvA, __FILE__, __LINE__, OS_LOG_MEM, true);
  OsMemFree(pvB, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
}

struct Widget {
  Widget(int a_i, std::atomic<int>* a_pdestroyed) : i(a_i), pdestroyed(a_pdestroyed) {}
  // Counts through a pointer to a counter outside the object, because the object's own memory is
  // gone when the test looks.
  ~Widget() { ++*pdestroyed; }
  int i;
  std::atomic<int>* pdestroyed;
};

TEST_F(MemTest, NewAndDeleteAreTrackedAndLogged) {
  std::atomic<int> destroyed{0};
  Widget* pw = OsMemNew(Widget, 42, &destroyed);
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(42, pw->i);
  EXPECT_EQ(1, Mem()->GetCurrentCount());
  EXPECT_TRUE(log.Has("  new Widget"));
  // Must do both halves: run the destructor exactly once and give the tracked block back.
  OsMemDelete(pw);
  EXPECT_EQ(1, destroyed.load());
  EXPECT_EQ(0, Mem()->GetCurrentCount());
  EXPECT_TRUE(log.Has(" delete-object"));
}

}  // namespace

/*
 * Drives a chunked, doubly checked linked list through its public calls and compares the outcome
 * with the implementation's own fields: chunk count, lock word, owner record and places. Most
 * tests share a fixture that sets up a log, a memory manager and a list of small items keyed by
 * id. Storage order and list order are checked separately, because a freed place is reused while
 * the new item joins the tail. Many checks concern who holds the lock after a call, since a null
 * answer leaves some calls locked and others unlocked. The last test runs adders, removers,
 * editors and walkers together and then counts what is left.
 */
#include "os_coslnk.h"

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The list's chunks are inspected.
#include "internal/core/coslnk_impl.h"
#include "os_cosglobals.h"
#include "os_costhread.h"
#include "test_access.h"
#include "test_log.h"

namespace {

// 24 bytes: an id to find it by and room that callers edit in place.
struct Item {
  uint64_t u64Id;
  uint64_t u64Edits;
  uint64_t u64Spare;
};
// One construction test passes the item size as the plain number 24, so the layout must not change
// unnoticed.
static_assert(sizeof(Item) == 24);

Item Make(uint64_t a_u64Id) { return Item{a_u64Id, 0, 0}; }

// The key is a bare 64-bit id, not an Item, so callers pass the address of an id. The ids are
// compared rather than subtracted, because a 64-bit difference would not fit the int32_t result.
int32_t CompareId(const void* a_pvItem, const void* a_pvKey, uint32_t) {
  const uint64_t a = static_cast<const Item*>(a_pvItem)->u64Id;
  const uint64_t b = *static_cast<const uint64_t*>(a_pvKey);
  return a == b ? 0 : (a < b ? -1 : 1);
}

// Member order matters: lnk is declared last, so it is built after the log and the memory manager
// and destroyed before them. Its blocks therefore go back while the manager still exists.
class LnkTest : public ::testing::Test {
 protected:
  explicit LnkTest(uint32_t a_u32Chunk = 16) : lnk(sizeof(Item), a_u32Chunk, CompareId) {}

  COsLnkImpl* Impl() const { return ostest::Impl(lnk); }
  uint32_t LockWord() const { return Impl()->m_u32Lock; }
  // The index counts places through the chunks in table order, free ones included, so it says
  // nothing about list order. Callers keep it below chunks times places per chunk.
  void* Place(uint32_t a_u32Index) const { return COsLnkImpl::ItemOf(Impl()->GetItem(a_u32Index)); }

  // Adds at the tail under the list's own lock and releases it before returning. The pointer stays
  // usable afterwards because items do not move and nothing else changes the list in these tests.
  void* AddId(uint64_t a_u64Id) {
    Item item = Make(a_u64Id);
    void* pv = lnk.AddAndLock(&item, nullptr, true, false);
    lnk.Unlock();
    return pv;
  }
  // The flags mean one matching item rather than all, and let Remove take the lock itself. Calling
  // this inside a walk would ask for a lock that is already held.
  void RemoveId(uint64_t a_u64Id) { lnk.Remove(&a_u64Id, false, true); }

  // The ids in list order, walked under the lock.
  std::vector<uint64_t> Ids() {
    std::vector<uint64_t> ids;
    for (void* pv = lnk.GetFirst("LnkTest::Ids", __FILE__, __LINE__, true, false); pv != nullptr;
         pv = lnk.GetNext(pv)) {
      ids.push_back(static_cast<Item*>(pv)->u64Id);
    }
    // Needed after an empty walk too: GetFirst keeps the lock even when it answers null.
    lnk.Unlock();
    return ids;
  }

  ostest::TestLog log;
  ostest::TestMem mem;
  COsLnk lnk;
};

// ---------------------------------------------------------------- storage in chunks

TEST_F(LnkTest, SixteenPlacesFillTheFirstChunkAndTheSeventeenthAddGrowsASecond) {
  std::vector<void*> items;
  for (uint64_t i = 0; i < 16; ++i) {
    items.push_back(AddId(i));
    ASSERT_NE(nullptr, items.back());
  }
  EXPECT_EQ(1u, Impl()->m_u32Chunks);
  for (uint32_t k = 0; k < 16; ++k) {
    EXPECT_EQ(items[k], Place(k)) << k;  // stored in place order
  }
  // Places count from 0, so 16 is the first index beyond a single chunk.
  EXPECT_EQ(nullptr, Impl()->GetItem(16));

  items.push_back(AddId(16));
  EXPECT_EQ(2u, Impl()->m_u32Chunks);
  EXPECT_EQ(items[16], Place(16));
  // A place is a node header followed by the item, so the first item of a chunk starts
  // sizeof(OsLnkNode) bytes into it.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(Impl()->m_ppu8Chunks[1]) + sizeof(OsLnkNode), static_cast<uint8_t*>(items[16]));
  EXPECT_EQ(nullptr, Impl()->GetItem(32));

  // Items did not move while the list grew.
  for (uint64_t i = 0; i < 17; ++i) {
    EXPECT_EQ(i, static_cast<Item*>(items[i])->u64Id);
  }
  EXPECT_EQ(17u, Ids().size());
}

TEST_F(LnkTest, RemovingTheOnlyItemKeepsTheChunkAndTheNextAddReusesItsPlace) {
  void* pv = AddId(7);
  RemoveId(7);
  EXPECT_TRUE(lnk.IsEmpty());
  EXPECT_EQ(1u, Impl()->m_u32Chunks);
  ASSERT_NE(nullptr, Impl()->m_ppu8Chunks);
  // Removal marks the place free within the chunk; that mark is what lets the next add take the
  // same address.
  EXPECT_EQ(0u, Impl()->GetItem(0)->u32InUse);
  EXPECT_EQ(pv, AddId(8));
}

TEST_F(LnkTest, RemoveAllThenAddReusesTheFirstPlaceOfTheFirstChunk) {
  for (uint64_t i = 0; i < 20; ++i) AddId(i);
  lnk.Remove(nullptr, true, true);
  EXPECT_TRUE(lnk.IsEmpty());
  EXPECT_EQ(2u, Impl()->m_u32Chunks);  // chunks stay allocated
  EXPECT_EQ(Place(0), AddId(99));
  EXPECT_EQ(std::vector<uint64_t>{99}, Ids());
}

TEST_F(LnkTest, RemovingFromTheMiddleAndTheTailKeepsTheRestLinked) {
  for (uint64_t i = 0; i < 6; ++i) AddId(i);
  RemoveId(3);
  RemoveId(5);
  RemoveId(0);
  RemoveId(42);  // no match: nothing
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 4}), Ids());
  EXPECT_EQ(Place(0), AddId(10));  // first free place, appended at the tail
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 4, 10}), Ids());
}

// With two chunks, emptying the second releases it only when the first still
// has three free places.
TEST_F(LnkTest, ChunkIsReleasedOnlyWithThreeFreePlacesElsewhere) {
  struct Case {
    int freeInFirst;
    uint32_t chunksAfter;
  };
  // The middle cases sit on either side of the limit. With 2, ids 0 and 1 are gone and emptying
  // chunk 1 leaves it allocated; with 3, ids 0 to 2 are gone and it is released.
  for (const Case& c : {Case{0, 2}, Case{2, 2}, Case{3, 1}, Case{5, 1}}) {
    SCOPED_TRACE(c.freeInFirst);
    // Empties what the previous case left. Whether one or two chunks remain, the next 17 adds fill
    // the places from the front again, so id k lands in place k.
    lnk.Remove(nullptr, true, true);
    for (uint64_t i = 0; i < 17; ++i) AddId(i);  // 16 in chunk 0, one in chunk 1
    ASSERT_EQ(2u, Impl()->m_u32Chunks);
    for (int k = 0; k < c.freeInFirst; ++k) RemoveId(k);
    ASSERT_EQ(2u, Impl()->m_u32Chunks);  // the second chunk is still in use
    void* pvKept = Place(15);
    // Taken after the removals from chunk 0, so the only difference measured below is the release
    // of chunk 1.
    const int32_t i32Blocks = mem.Mem()->GetCurrentCount();

    RemoveId(16);
    EXPECT_EQ(c.chunksAfter, Impl()->m_u32Chunks);
    EXPECT_EQ(c.chunksAfter == 1 ? i32Blocks - 1 : i32Blocks, mem.Mem()->GetCurrentCount());
    EXPECT_EQ(pvKept, Place(15));
    EXPECT_EQ(15u, static_cast<Item*>(pvKept)->u64Id);
    EXPECT_EQ(static_cast<size_t>(16 - c.freeInFirst), Ids().size());
  }
}

TEST_F(LnkTest, ReleasingAFirstChunkKeepsTheOtherChunksAndTheirItems) {
  for (uint64_t i = 0; i < 48; ++i) AddId(i);  // three full chunks
  uint8_t* pu8Second = Impl()->m_ppu8Chunks[1];
  uint8_t* pu8Third = Impl()->m_ppu8Chunks[2];
  // These must go first. If chunk 0 emptied while the others were full, there would be no free
  // places elsewhere and it would stay.
  for (uint64_t i = 16; i < 19; ++i) RemoveId(i);  // three free places in chunk 1
  for (uint64_t i = 0; i < 16; ++i) RemoveId(i);   // chunk 0 empties: released
  ASSERT_EQ(2u, Impl()->m_u32Chunks);
  // The table closes the gap: the old entries 1 and 2 become 0 and 1, while the chunks themselves
  // keep their addresses. Place indexes shift down by 16 as a result.
  EXPECT_EQ(pu8Second, Impl()->m_ppu8Chunks[0]);
  EXPECT_EQ(pu8Third, Impl()->m_ppu8Chunks[1]);
  std::vector<uint64_t> expected;
  for (uint64_t i = 19; i < 48; ++i) expected.push_back(i);
  EXPECT_EQ(expected, Ids());
}

TEST_F(LnkTest, FailedGrowthLeavesTheListAsItWasAndUnlocked) {
  for (uint64_t i = 0; i < 16; ++i) AddId(i);
  {
    // A manager whose ordinary blocks cannot be had, for the 17th add only.
    COsMem failing(static_cast<EOSMEMMETHOD>(3), true);
    Item item = Make(16);
    EXPECT_FALSE(lnk.Add(&item));
    EXPECT_EQ(nullptr, lnk.AddAndLock(&item, nullptr, true, false));
  }
  // Growth takes its blocks through g_posmem, so the fixture's manager must be back before the add
  // below and before the list is destroyed.
  g_posmem = mem.Mem();
  EXPECT_TRUE(log.Has("OsMemAlloc failed..."));
  // The failed AddAndLock was asked to lock and still left the list unlocked, so a caller must not
  // call Unlock after a null answer.
  EXPECT_EQ(0u, LockWord());
  EXPECT_EQ(1u, Impl()->m_u32Chunks);
  EXPECT_EQ(16u, Ids().size());
  EXPECT_NE(nullptr, AddId(16));  // and grows once memory is there again
  EXPECT_EQ(2u, Impl()->m_u32Chunks);
}

// ---------------------------------------------------------------- insertion order

TEST_F(LnkTest, NewHeadAndAfterItemInsideAWalkKeepTheCallersLock) {
  AddId(1);  // A
  AddId(2);  // B
  void* pvA = lnk.GetFirst("LnkTest::Order", "walk.cpp", 11, true, false);
  ASSERT_NE(nullptr, pvA);
  Item item = Make(100);
  // With the new-head flag or an after-item, Add relies on the caller's lock: it neither takes nor
  // releases one. A plain Add does both.
  EXPECT_TRUE(lnk.Add(&item, nullptr, true));
  EXPECT_EQ(1u, LockWord());  // still the walk's lock
  EXPECT_STREQ("LnkTest::Order", Impl()->m_szOwner);
  lnk.Unlock();
  EXPECT_EQ((std::vector<uint64_t>{100, 1, 2}), Ids());

  lnk.Remove(nullptr, true, true);
  AddId(1);
  void* pvB = AddId(2);
  AddId(3);
  // Called for its lock alone; the first item is not needed here.
  lnk.GetFirst("LnkTest::Order", "walk.cpp", 12, true, false);
  item = Make(200);
  EXPECT_TRUE(lnk.Add(&item, pvB, false));
  EXPECT_EQ(1u, LockWord());
  item = Make(300);
  Item stranger = Make(0);
  EXPECT_TRUE(lnk.Add(&item, &stranger, false));  // not in the list: at the tail
  lnk.Unlock();
  // Starting from 1, 2, 3, the item 200 goes directly behind 2, and 300 falls to the tail because
  // its anchor is unknown to the list.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 200, 3, 300}), Ids());
  EXPECT_EQ(0u, LockWord());
  EXPECT_FALSE(log.Has("set on an unlocked list"));
}

TEST_F(LnkTest, PlainAddReleasesItsOwnLockAndAddAndLockKeepsIt) {
  Item item = Make(1);
  EXPECT_TRUE(lnk.Add(&item));
  EXPECT_EQ(0u, LockWord());
  void* pv = lnk.AddAndLock(nullptr, nullptr, true, false);  // NULL data: a zeroed item
  ASSERT_NE(nullptr, pv);
  EXPECT_EQ(1u, LockWord());
  EXPECT_EQ(0u, static_cast<Item*>(pv)->u64Id);
  lnk.Unlock();
  EXPECT_EQ((std::vector<uint64_t>{1, 0}), Ids());
}

TEST_F(LnkTest, AfterItemOnAnUnlockedListIsReportedAndStillStored) {
  void* pvA = AddId(1);
  Item item = Make(2);
  // No Unlock follows, although the lock flag is true: with an after-item the call expects the
  // lock to be held already and takes none.
  EXPECT_NE(nullptr, lnk.AddAndLock(&item, pvA, true, false));
  EXPECT_TRUE(log.Has("AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!"));
  EXPECT_EQ(0u, LockWord());  // this form never locks
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), Ids());
}

// ---------------------------------------------------------------- walks and finds

TEST_F(LnkTest, GetFirstOnAnEmptyListAnswersNullAndStaysLockedUntilUnlock) {
  EXPECT_EQ(nullptr, lnk.GetFirst("LnkTest::Empty", "walk.cpp", 20, true, false));
  EXPECT_EQ(1u, LockWord());
  // A nested walk sees the lock held and does not complain.
  EXPECT_EQ(nullptr, lnk.GetFirst("LnkTest::Nested", "walk.cpp", 21, false, true));
  EXPECT_FALSE(log.Has("somebody forgot to lock"));
  // The null answer above still left the lock with the caller, so this call is due even though
  // there was nothing to walk.
  lnk.Unlock();
  EXPECT_EQ(0u, LockWord());
  // The same arguments as the nested walk before, but now nobody holds the lock. The call reports
  // that and does not lock on its own.
  EXPECT_EQ(nullptr, lnk.GetFirst("LnkTest::Nested", "walk.cpp", 22, false, true));
  EXPECT_TRUE(log.Has("somebody forgot to lock...<LnkTest::Nested> <walk.cpp> 22"));
  EXPECT_EQ(0u, LockWord());
}

TEST_F(LnkTest, WalkRecordsItsOwnerAndUnlockClearsIt) {
  AddId(1);
  AddId(2);
  const std::string longTag(300, 't');
  void* pv = lnk.GetFirst(longTag.c_str(), "walk.cpp", 30, true, false);
  ASSERT_NE(nullptr, pv);
  // Of the 300 characters 255 are kept, followed by the terminator.
  EXPECT_EQ(std::string(255, 't'), Impl()->m_szOwner);  // bounded
  EXPECT_STREQ("walk.cpp", Impl()->m_szFile);
  EXPECT_EQ(30, Impl()->m_i32Line);
  EXPECT_EQ(OsGetCurrentThreadId(), Impl()->m_u64ThreadId);
  // The cursor is already one step ahead: it holds the node after the item just handed out.
  EXPECT_EQ(COsLnkImpl::NodeOf(pv)->posnext, Impl()->m_posnodeCursor);
  lnk.Unlock();
  EXPECT_STREQ("", Impl()->m_szOwner);
  EXPECT_STREQ("", Impl()->m_szFile);
  EXPECT_EQ(0, Impl()->m_i32Line);
  EXPECT_EQ(0u, Impl()->m_u64ThreadId);
  EXPECT_EQ(0u, LockWord());
}

TEST_F(LnkTest, GetFirstWithAMissingArgumentIsRefusedWithoutLocking) {
  AddId(1);
  struct Case {
    const char* tag;
    const char* file;
    int line;
    const char* message;
  };
  for (const Case& c : {Case{nullptr, "walk.cpp", 1, "null argument...<> <walk.cpp> 1"},
                        Case{"", "walk.cpp", 2, "null argument...<> <walk.cpp> 2"},
                        Case{"LnkTest::Args", nullptr, 3, "null argument...<LnkTest::Args> <> 3"},
                        Case{"LnkTest::Args", "", 4, "null argument...<LnkTest::Args> <> 4"},
                        Case{"LnkTest::Args", "walk.cpp", 0, "null argument...<LnkTest::Args> <walk.cpp> 0"}}) {
    EXPECT_EQ(nullptr, lnk.GetFirst(c.tag, c.file, c.line, true, false));
    EXPECT_TRUE(log.Has(c.message)) << c.message;
    // This null differs from that of an empty list, which comes with the lock held. Here there is
    // nothing to unlock.
    EXPECT_EQ(0u, LockWord());
  }
}

TEST_F(LnkTest, FindAndLockAnswersLockedWhenFoundAndUnlockedOtherwise) {
  AddId(1);
  void* pvTwo = AddId(2);
  uint64_t u64Key = 2;
  EXPECT_EQ(pvTwo, lnk.FindAndLock("LnkTest::Find", "find.cpp", 40, &u64Key));
  EXPECT_EQ(1u, LockWord());
  EXPECT_STREQ("LnkTest::Find", Impl()->m_szOwner);
  EXPECT_STREQ("find.cpp", Impl()->m_szFile);
  EXPECT_EQ(40, Impl()->m_i32Line);
  static_cast<Item*>(pvTwo)->u64Edits = 5;  // edited in place under the lock
  lnk.Unlock();
  EXPECT_EQ(0u, LockWord());

  u64Key = 3;
  // Unlike GetFirst, a find that answers null has already released the lock, so Unlock belongs
  // only on the path where an item was found.
  EXPECT_EQ(nullptr, lnk.FindAndLock("LnkTest::Find", "find.cpp", 41, &u64Key));
  EXPECT_EQ(0u, LockWord());
  EXPECT_EQ(nullptr, lnk.FindAndLock("LnkTest::Find", "find.cpp", 42, nullptr));
  EXPECT_EQ(0u, LockWord());
  EXPECT_STREQ("", Impl()->m_szOwner);
}

// ---------------------------------------------------------------- compare and construction

TEST(LnkCompare, DefaultCompareIsByteWiseAndRefusesNull) {
  const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t b[6] = {1, 2, 3, 4, 5, 7};
  const uint8_t c[6] = {1, 2, 3, 4, 5, 0xF6};  // unsigned bytes
  EXPECT_EQ(-1, OsLnkCompareDefault(a, b, 6));
  EXPECT_EQ(1, OsLnkCompareDefault(b, a, 6));
  // 0xF6 is 246 as an unsigned byte, so it ranks above 6. Read as signed it would be -10 and the
  // answer would flip to 1.
  EXPECT_EQ(-1, OsLnkCompareDefault(a, c, 6));
  // The arrays differ only in the sixth byte, which a length of 5 does not reach.
  EXPECT_EQ(0, OsLnkCompareDefault(a, b, 5));
  EXPECT_EQ(-999, OsLnkCompareDefault(nullptr, a, 6));
  EXPECT_EQ(-999, OsLnkCompareDefault(a, nullptr, 6));
}

TEST(LnkCompare, ListWithoutCompareFunctionFindsByWholeItem) {
  ostest::TestLog log;
  ostest::TestMem mem;
  // Without a compare function the key has to be a complete item of 6 bytes, since all of them are
  // compared.
  COsLnk lnk(6, 4, nullptr);
  const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t b[6] = {1, 2, 3, 4, 5, 7};
  EXPECT_TRUE(lnk.Add(a));
  EXPECT_TRUE(lnk.Add(b));
  void* pv = lnk.FindAndLock("LnkCompare::Find", __FILE__, __LINE__, b);
  ASSERT_NE(nullptr, pv);
  EXPECT_EQ(0, std::memcmp(pv, b, 6));
  lnk.Unlock();
  lnk.Remove(a, false, true);
  EXPECT_EQ(nullptr, lnk.FindAndLock("LnkCompare::Find", __FILE__, __LINE__, a));
}

TEST(LnkConstruct, ZeroSizeOrCountGivesAListThatRefusesEveryAdd) {
  ostest::TestLog log;
  ostest::TestMem mem;
  struct Case {
    uint32_t size, chunk;
  };
  for (const Case& c : {Case{0, 16}, Case{24, 0}}) {
    COsLnk lnk(c.size, c.chunk, nullptr);
    // The implementation object exists even with unusable sizes; it is the adds that fail.
    ASSERT_NE(nullptr, ostest::Impl(lnk));
    Item item = Make(1);
    EXPECT_FALSE(lnk.Add(&item));
    EXPECT_EQ(nullptr, lnk.AddAndLock(&item, nullptr, true, false));
    EXPECT_EQ(0u, ostest::Impl(lnk)->m_u32Lock);  // a refused add leaves no lock behind
    EXPECT_TRUE(lnk.IsEmpty());
  }
  // Two lists and four refused adds give two messages, so the complaint comes from construction
  // and is not repeated by the adds.
  EXPECT_EQ(2, log.Count("size is == 0, or chunk is < 32, or we didn't get a compare function..."));
}

TEST(LnkConstruct, CreationAndDeletionAreLoggedAndEveryBlockComesBack) {
  ostest::TestLog log(0x1104);
  ostest::TestMem mem;
  const int32_t i32Blocks = mem.Mem()->GetCurrentCount();
  void* pvImpl = nullptr;
  {
    COsLnk lnk(sizeof(Item), 4, CompareId);
    // Kept for the log check after the list is gone; from then on it is only printed as an
    // address, not followed.
    pvImpl = ostest::Impl(lnk);
    for (uint64_t i = 0; i < 10; ++i) {
      Item item = Make(i);
      ASSERT_TRUE(lnk.Add(&item));
    }
    // Ten items at four per chunk fill 4, 4 and 2 places, hence three chunks and five blocks in
    // all.
    EXPECT_EQ(i32Blocks + 1 + 1 + 3, mem.Mem()->GetCurrentCount());  // impl, table, three chunks
  }
  // The ten items were still in the list, so destruction frees occupied chunks as well.
  EXPECT_EQ(i32Blocks, mem.Mem()->GetCurrentCount());
  char szNew[128];
  std::snprintf(szNew, sizeof(szNew), "mem>>> addr:%p  size:%7d  new COsLnkImpl", pvImpl,
                static_cast<int>(sizeof(COsLnkImpl)));
  char szDelete[128];
  std::snprintf(szDelete, sizeof(szDelete), "mem>>> addr:%p delete-object", pvImpl);
  EXPECT_TRUE(log.Has(szNew)) << szNew;
  EXPECT_TRUE(log.Has(szDelete)) << szDelete;
}

TEST(LnkConstruct, WithoutImplementationEveryMethodLogsAndFails) {
  ostest::TestLog log;
  COsMem* posmemSaved = g_posmem;
  // Has to stay null until the inner block ends, so that the destructor also runs without an
  // implementation. The saved manager is put back afterwards.
  g_posmem = nullptr;  // no memory manager: the implementation cannot be had
  {
    COsLnk lnk(sizeof(Item), 16, nullptr);
    ASSERT_EQ(nullptr, ostest::Impl(lnk));
    Item item = Make(1);
    EXPECT_FALSE(lnk.Add(&item));
    EXPECT_EQ(nullptr, lnk.AddAndLock(&item, nullptr, true, false));
    EXPECT_EQ(nullptr, lnk.FindAndLock("LnkTest::Null", __FILE__, __LINE__, &item));
    EXPECT_EQ(nullptr, lnk.GetFirst("LnkTest::Null", __FILE__, __LINE__, true, false));
    EXPECT_EQ(nullptr, lnk.GetNext(&item));
    EXPECT_TRUE(lnk.IsEmpty());
    lnk.Remove(&item, false, true);
    lnk.Unlock();
  }
  g_posmem = posmemSaved;
  EXPECT_EQ(9, log.Count("m_poslnkimpl is null..."));  // eight calls and the destructor
}

// ---------------------------------------------------------------- several threads

// Adders, removers, walkers and in-place editors at once on a list with small
// chunks, so that it grows and releases chunks under contention.
class LnkThreadTest : public LnkTest {
 protected:
  LnkThreadTest() : LnkTest(4) {}
};

// Threads 0 and 2 use plain adds; threads 1 and 3 add at the head inside a walk. All four remove
// their odd ids again, while two more threads keep walking.
TEST_F(LnkThreadTest, ConcurrentAddsRemovesAndWalksLoseAndDuplicateNothing) {
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kPerThread = 1000;
  std::atomic<int> running{static_cast<int>(kThreads)};
  std::atomic<int> badWalks{0};
  std::atomic<int> missedFinds{0};

  // The thread number fills the upper 32 bits and the counter the lower, so Id(1, 5) is
  // 0x100000005 and no two threads share an id.
  auto Id = [](uint64_t t, uint64_t i) { return (t << 32) | i; };
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        Item item = Make(Id(t, i));
        if (t % 2 == 0) {
          if (!lnk.Add(&item)) badWalks++;
        } else {
          // An add inside a walk: new head, the walk's lock kept throughout.
          // The walk goes on after the adds and must still see a list that
          // nobody else is changing.
          lnk.GetFirst("LnkThreadTest::Walker", __FILE__, __LINE__, true, false);
          void* pvNew = lnk.AddAndLock(&item, nullptr, false, true);
          // Thread numbers reach only 3, so bit 63 is free and a twin cannot collide with a
          // regular id.
          Item twin = Make(Id(t, i) | (1ull << 63));
          if (pvNew == nullptr || !lnk.Add(&twin, pvNew, false)) {  // behind it, removed again below
            badWalks++;
            // The walk's lock is still held on this path; leaving without releasing it would block
            // the other threads.
            lnk.Unlock();
            continue;
          }
          void* pvTwin = lnk.GetNext(pvNew);
          // Remembered so that, once the twin is removed, the new head can be checked to link
          // straight to this item. It is null when the twin is last.
          void* pvAfterTwin = lnk.GetNext(pvTwin);
          std::set<const void*> seen;
          for (void* pv = pvNew; pv != nullptr; pv = lnk.GetNext(pv)) {
            if (COsLnkImpl::NodeOf(pv)->u32InUse != 1 || !seen.insert(pv).second) badWalks++;
          }
          // Asks for the head again without locking. Any other answer than pvNew means another
          // thread changed the list during this walk.
          if (lnk.GetFirst("LnkThreadTest::Walker", __FILE__, __LINE__, false, true) != pvNew) badWalks++;
          if (static_cast<Item*>(pvTwin)->u64Id != twin.u64Id) badWalks++;
          // The last flag is false because this thread already holds the lock.
          lnk.Remove(&twin.u64Id, false, false);
          if (lnk.GetNext(pvNew) != pvAfterTwin) badWalks++;
          lnk.Unlock();
        }
        if (i % 2 == 1) {  // odd ids leave again, after an edit in place
          uint64_t u64Key = Id(t, i);
          // No other thread removes this id, so a miss is an error. That also makes it harmless
          // that the lock is free between the edit and the Remove below.
          void* pv = lnk.FindAndLock("LnkThreadTest::Edit", __FILE__, __LINE__, &u64Key);
          if (pv == nullptr) {
            missedFinds++;
          } else {
            static_cast<Item*>(pv)->u64Edits++;
            lnk.Unlock();
          }
          lnk.Remove(&u64Key, false, true);
        }
      }
      running--;
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      while (running.load() > 0) {
        std::set<uint64_t> seen;
        for (void* pv = lnk.GetFirst("LnkThreadTest::Walk", __FILE__, __LINE__, true, false); pv != nullptr;
             pv = lnk.GetNext(pv)) {
          const Item* pitem = static_cast<Item*>(pv);
          // Ids can be compared here because a twin lives and dies within one hold of the lock, so
          // a walker must not meet one or see any id twice.
          if (COsLnkImpl::NodeOf(pv)->u32InUse != 1 || !seen.insert(pitem->u64Id).second) badWalks++;
        }
        lnk.Unlock();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(0, badWalks.load());
  EXPECT_EQ(0, missedFinds.load());
  std::map<uint64_t, int> counts;
  for (uint64_t id : Ids()) counts[id]++;
  // Half of 4 times 1000 gives 2000 even ids. A leftover twin or odd id would raise the number.
  ASSERT_EQ(kThreads * kPerThread / 2, counts.size());
  for (uint64_t t = 0; t < kThreads; ++t) {
    for (uint64_t i = 0; i < kPerThread; i += 2) {
      // Looking up a lost id inserts a count of 0, which fails this check; a duplicate would show
      // as 2.
      ASSERT_EQ(1, counts[Id(t, i)]) << t << " " << i;
    }
  }
  // Iterates over the collected ids, not the list, so removing items does not disturb the loop.
  for (const auto& [id, n] : counts) {
    RemoveId(id);
  }
  EXPECT_TRUE(lnk.IsEmpty());
  EXPECT_EQ(0u, LockWord());
}

}  // namespace

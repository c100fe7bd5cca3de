// The locked list: a singly linked list of fixed-size items stored by value in
// chunks of places, guarded by its own spin lock. Items never move while they
// are in the list, so callers may keep pointers to them.
//
// Walks: GetFirst (lock flag set) ... GetNext until NULL or a break ... Unlock,
// also when GetFirst answered NULL. A caller that already holds the lock (a
// nested walk, an add inside a walk) passes the lock flag clear and the check
// flag set.
#pragma once

#include <cstdint>

#include "os_costestaccess.h"

// 0 when the item matches the key.
typedef int32_t (*OsLnkCompare)(const void* a_pvItem, const void* a_pvKey, uint32_t a_u32ItemSize);

// Byte-wise: -1, 0 or 1 at the first difference; -999 when either is NULL.
int32_t OsLnkCompareDefault(const void* a_pvItem, const void* a_pvKey, uint32_t a_u32ItemSize);

class COsLnkImpl;

class COsLnk {
 public:
  // A NULL compare function means OsLnkCompareDefault. A zero item size or
  // count leaves a list that refuses every add.
  COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32Chunk, OsLnkCompare a_pfncompare);
  ~COsLnk();
  COsLnk(const COsLnk&) = delete;
  COsLnk& operator=(const COsLnk&) = delete;

  // Takes and releases the lock itself; with an after-item or the new-head
  // flag the caller holds the lock (inside a walk) and keeps holding it.
  bool Add(const void* a_pvItem, void* a_pvAfterItem = nullptr, bool a_blNewHead = false);
  // Stores a copy of the item (a zeroed one for NULL) and answers its address;
  // returns with the list locked when it took the lock. NULL on failure, with
  // the lock released again when it was taken here.
  void* AddAndLock(const void* a_pvItem, void* a_pvAfterItem, bool a_blLock, bool a_blNewHead);
  // The first matching item with the list left locked, or NULL unlocked.
  void* FindAndLock(const char* a_szOwner, const char* a_szFile, int a_iLine, const void* a_pvKey);
  void* GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine, bool a_blLock, bool a_blCheck);
  // Takes no lock: the caller holds it.
  void* GetNext(void* a_pvItem);
  bool IsEmpty();
  // The first item matching the key, or every item with the remove-all flag.
  // A removed item's place is zeroed and its chunk may be freed: a walk must
  // not go on from it.
  void Remove(const void* a_pvKey, bool a_blRemoveAll, bool a_blLock);
  void Unlock();

 private:
  friend struct OsTestAccess;

  COsLnkImpl* GetImpl() const { return m_poslnkimpl; }

  COsLnkImpl* m_poslnkimpl;
};

// The memory manager's state: counters, the address index and slot table of
// tracked blocks, the overflow records of blocks the table had no room for,
// the outside allocator's entry points and the named globals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmem.h"

class COsLnk;

// A live block the slot table had no room for: enough to free it properly.
struct OsMemOverflow {
  void* pvAddress;
  EOSMEMTYPE eosmemtype;
  uint64_t u64Size;
};

class COsMemImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsMemImpl* Of(const COsMem& a_osmem) { return a_osmem.GetImpl(); }

  COsMemImpl(EOSMEMMETHOD a_eosmemmethod, bool a_bOwner);
  ~COsMemImpl();
  COsMemImpl(const COsMemImpl&) = delete;
  COsMemImpl& operator=(const COsMemImpl&) = delete;

  void Lock();
  void Unlock();

  // The tracker's operations; the caller holds the lock. a_szName is the text
  // for the name finds, a_pi32Index the start index (in and out) of the
  // name-part find, a_pvNewAddress the replacement of the replace operation.
  OsMemSlot* Track(EOSMEMTRACKER a_eosmemtracker, void* a_pvAddress, const char* a_szName = nullptr,
                   int32_t* a_pi32Index = nullptr, void* a_pvNewAddress = nullptr, OsMemSlot* a_posmemslot = nullptr);
  // The slot at an index when it is in use, with its address filled in.
  OsMemSlot* SlotAt(int32_t a_i32Index);

  // Overflow records, under the lock.
  bool OverflowAdd(void* a_pvAddress, EOSMEMTYPE a_eosmemtype, uint64_t a_u64Size);
  bool OverflowFind(void* a_pvAddress, OsMemOverflow* a_posmemoverflow) const;
  void OverflowRemove(void* a_pvAddress);

  // The kind of a block we hold (slot or overflow record); takes the lock.
  bool FindKind(void* a_pvAddress, EOSMEMTYPE* a_peosmemtype);

  // Logs the tracked slots (all, or the one of an address).
  void DumpSlots(void* a_pvAddress, bool a_bLock);

  // Installs (or, with NULLs, clears) the outside allocator unconditionally.
  void InstallDsm(OsMemDsmAlloc a_pfnalloc, OsMemDsmFree a_pfnfree, OsMemDsmLock a_pfnlock, OsMemDsmUnlock a_pfnunlock);
  // The checked form: installs only when the configuration asks for it.
  EOSSTS SetDsm(OsMemDsmAlloc a_pfnalloc, OsMemDsmFree a_pfnfree, OsMemDsmLock a_pfnlock, OsMemDsmUnlock a_pfnunlock);

  void GlobalsCreate();
  void GlobalsDestroy();
  bool GlobalSet(const char* a_szName, intptr_t a_value, OsMemGlobalDestructor a_pfndestructor);
  intptr_t GlobalGet(const char* a_szName);

  int32_t m_i32Method;
  int32_t m_i32AC = 0;
  int32_t m_i32CC = 0;
  uint64_t m_u64CB = 0;
  uint64_t m_u64PB = 0;
  int32_t m_i32FC = 0;
  bool m_bOwner;
  void* m_apvIndex[OS_MEM_SLOTS] = {};
  OsMemSlot* m_posmemslot = nullptr;
  volatile uint32_t m_u32Lock = 0;
  EOSSHAREDMODE m_eossharedmode = OS_SHAREDMODE_UNDEFINED;
  OsMemDsmAlloc m_pfnalloc = nullptr;
  OsMemDsmFree m_pfnfree = nullptr;
  OsMemDsmLock m_pfnlock = nullptr;
  OsMemDsmUnlock m_pfnunlock = nullptr;
  COsLnk* m_poslnkglobals = nullptr;  // the named globals

 private:
  int32_t FindIndex(const void* a_pvAddress) const;

  OsMemOverflow* m_posmemoverflow = nullptr;
  size_t m_sizeOverflow = 0;
  size_t m_sizeOverflowMax = 0;
};

namespace cosmem {

// The configuration's number for a tag, or the default while there is no
// configuration.
int64_t CfgGetNumber(int32_t a_i32Section, int32_t a_i32Tag, int64_t a_i64Default);

// Releases a tracked file mapping: flushes and removes its slot, unmaps and
// closes it. Called with the tracker lock held.
void SharedRelease(COsMemImpl* a_posmemimpl, OsMemSlot* a_posmemslot, const char* a_szFile, int a_iLine);

}  // namespace cosmem

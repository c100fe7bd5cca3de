/*
 * Keeps the record of live memory blocks and of named global values. Two parallel arrays describe
 * tracked blocks: place i of the address index and slot i of the table belong together, and a
 * non-null index entry marks the slot as in use. Track does the adding, finding and removing
 * without locking, so its callers hold the spin lock; FindKind and InstallDsm take it themselves.
 * Blocks kept as overflow records live in a growing array under the same lock. The named globals
 * sit in a COsLnk list with its own lock, created by GlobalsCreate before GlobalSet can store
 * anything.
 */
#include "internal/core/cosmem_impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cossync.h"

namespace {

// The names stand in the order of the EOSMEMTYPE values, so a new kind needs its name at the same
// position. An unknown value is written into the caller's buffer, 42 as "?42", so the result may
// be valid only as long as that buffer.
const char* KindName(EOSMEMTYPE a_eosmemtype, char* a_szBuffer, size_t a_sizeBuffer) {
  static const char* const s_aszNames[] = {"undefined", "malloc",   "globalalloc", "virtual",
                                           "memorymap", "external", "dsm",         "last"};
  if (a_eosmemtype >= OS_MEMTYPE_UNDEFINED && a_eosmemtype <= OS_MEMTYPE_LAST) {
    return s_aszNames[a_eosmemtype];
  }
  std::snprintf(a_szBuffer, a_sizeBuffer, "?%d", static_cast<int>(a_eosmemtype));
  return a_szBuffer;
}

// Tests the index entry and the same fields that the remove operation clears, so a slot with
// anything left in it still shows up in the dump.
bool SlotIsEmpty(const OsMemSlot& a_slot, const void* a_pvIndex) {
  return a_slot.eosmemtype == OS_MEMTYPE_UNDEFINED && a_slot.pvAddress == nullptr && a_pvIndex == nullptr &&
         a_slot.u64Size == 0 && a_slot.u64Offset == 0 && a_slot.u32ViewSize == 0 && a_slot.szName[0] == 0 &&
         a_slot.u32MapFlags == 0 && a_slot.hFile == 0 && a_slot.hMapping == 0;
}

}  // namespace

COsMemImpl::COsMemImpl(EOSMEMMETHOD a_eosmemmethod, bool a_bOwner) : m_i32Method(a_eosmemmethod), m_bOwner(a_bOwner) {
  // Zeroed memory gives every slot an empty name and zero sizes. When the allocation fails the
  // object lives on without a table, which is why the methods below test the pointer.
  m_posmemslot = static_cast<OsMemSlot*>(std::calloc(OS_MEM_SLOTS, sizeof(OsMemSlot)));
  if (m_posmemslot == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Well this ain't good...");
  }
}

COsMemImpl::~COsMemImpl() {
  // The globals go first: their destructors and the release of the list may still need the slot
  // table.
  GlobalsDestroy();
  std::free(m_posmemslot);
  std::free(m_posmemoverflow);
}

void COsMemImpl::Lock() { OsSyncSpinLock(&m_u32Lock); }

void COsMemImpl::Unlock() { OsSyncSpinUnlock(&m_u32Lock); }

// Searching for NULL finds the first free entry, which is how the add operation gets its place.
// The steps of four need OS_MEM_SLOTS to be a multiple of four, or the last step would read past
// the index.
int32_t COsMemImpl::FindIndex(const void* a_pvAddress) const {
  // Four entries a step: a free costs at most 2,048 comparisons and never
  // touches the larger slot records.
  for (int32_t i = 0; i < OS_MEM_SLOTS; i += 4) {
    if (m_apvIndex[i] == a_pvAddress) return i;
    if (m_apvIndex[i + 1] == a_pvAddress) return i + 1;
    if (m_apvIndex[i + 2] == a_pvAddress) return i + 2;
    if (m_apvIndex[i + 3] == a_pvAddress) return i + 3;
  }
  return -1;
}

OsMemSlot* COsMemImpl::SlotAt(int32_t a_i32Index) {
  if (m_posmemslot == nullptr || a_i32Index < 0 || a_i32Index >= OS_MEM_SLOTS || m_apvIndex[a_i32Index] == nullptr) {
    return nullptr;
  }
  // The index holds the current address; the replace operation changes only the index and relies
  // on this line to bring the slot into step.
  m_posmemslot[a_i32Index].pvAddress = m_apvIndex[a_i32Index];
  return &m_posmemslot[a_i32Index];
}

// Returned pointers lead into the slot table itself, so they are to be used under the lock. The
// remove operation answers NULL on success as well as on failure.
OsMemSlot* COsMemImpl::Track(EOSMEMTRACKER a_eosmemtracker, void* a_pvAddress, const char* a_szName,
                             int32_t* a_pi32Index, void* a_pvNewAddress, OsMemSlot* a_posmemslot) {
  switch (a_eosmemtracker) {
    case OS_MEMTRACKER_ADD: {
      if (a_pvAddress == nullptr) {
        return nullptr;
      }
      const int32_t i = (m_posmemslot == nullptr) ? -1 : FindIndex(nullptr);
      if (i < 0) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> No free slots...");
        return nullptr;
      }
      // Only the address is recorded here; kind, size and name are for the caller to fill in
      // through the returned slot.
      m_apvIndex[i] = a_pvAddress;
      m_posmemslot[i].pvAddress = a_pvAddress;
      return &m_posmemslot[i];
    }
    case OS_MEMTRACKER_REMOVE: {
      int32_t i = -1;
      if (a_posmemslot != nullptr && m_posmemslot != nullptr) {
        // A slot pointer gives its index by subtraction, without a search, and takes precedence
        // over the address. It must point into this table.
        i = static_cast<int32_t>(a_posmemslot - m_posmemslot);
      } else if (a_pvAddress != nullptr) {
        i = FindIndex(a_pvAddress);
      }
      if (i < 0 || i >= OS_MEM_SLOTS || m_posmemslot == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> Failed to find address...");
        return nullptr;
      }
      OsMemSlot& slot = m_posmemslot[i];
      slot.eosmemtype = OS_MEMTYPE_UNDEFINED;
      slot.pvAddress = nullptr;
      slot.u64Size = 0;
      slot.u64Offset = 0;
      slot.u32ViewSize = 0;
      // Cutting the name to length zero is enough, because names are read as terminated strings.
      slot.szName[0] = 0;
      slot.u32MapFlags = 0;
      slot.hFile = 0;
      slot.hMapping = 0;
      // Clearing the index entry is what makes the place free for the next add.
      m_apvIndex[i] = nullptr;
      return nullptr;
    }
    case OS_MEMTRACKER_FINDADDRESS:
      // A NULL address would match every free entry.
      if (a_pvAddress == nullptr) {
        return nullptr;
      }
      // A failed search gives -1, which SlotAt turns into NULL.
      return SlotAt(FindIndex(a_pvAddress));
    case OS_MEMTRACKER_FINDNAME:
      if (a_szName == nullptr || m_posmemslot == nullptr) {
        return nullptr;
      }
      for (int32_t i = 0; i < OS_MEM_SLOTS; ++i) {
        if (m_apvIndex[i] != nullptr && std::strcmp(m_posmemslot[i].szName, a_szName) == 0) {
          return SlotAt(i);
        }
      }
      return nullptr;
    // The index lets a caller step through several matches. It comes back as the place of the
    // match, so the caller must add one before the next call or get the same slot again.
    case OS_MEMTRACKER_FINDNAMEPART: {
      int32_t iStart = (a_pi32Index != nullptr) ? *a_pi32Index : 0;
      if (iStart < 0) {
        iStart = 0;
      }
      if (a_szName != nullptr && m_posmemslot != nullptr) {
        for (int32_t i = iStart; i < OS_MEM_SLOTS; ++i) {
          if (m_apvIndex[i] != nullptr && std::strstr(m_posmemslot[i].szName, a_szName) != nullptr) {
            if (a_pi32Index != nullptr) {
              *a_pi32Index = i;
            }
            return SlotAt(i);
          }
        }
      }
      // With no match the index ends at OS_MEM_SLOTS, so a further call with it finds nothing and
      // does not start over.
      if (a_pi32Index != nullptr) {
        *a_pi32Index = OS_MEM_SLOTS;
      }
      return nullptr;
    }
    case OS_MEMTRACKER_REPLACE: {
      int32_t i = -1;
      if (a_posmemslot != nullptr && m_posmemslot != nullptr) {
        i = static_cast<int32_t>(a_posmemslot - m_posmemslot);
      } else if (a_pvAddress != nullptr) {
        i = FindIndex(a_pvAddress);
      }
      if (i < 0 || i >= OS_MEM_SLOTS || m_posmemslot == nullptr || a_pvNewAddress == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> Failed to find address...");
        return nullptr;
      }
      // The block keeps its slot, and with it the kind, size and name, under the new address.
      m_apvIndex[i] = a_pvNewAddress;
      return SlotAt(i);
    }
    default:
      OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized a_eosmemtracker...%d", static_cast<int>(a_eosmemtracker));
      return nullptr;
  }
}

bool COsMemImpl::OverflowAdd(void* a_pvAddress, EOSMEMTYPE a_eosmemtype, uint64_t a_u64Size) {
  if (m_sizeOverflow == m_sizeOverflowMax) {
    // The capacity grows 64, 128, 256 and so on. The members change only after realloc succeeds,
    // so on failure the old records remain intact and the caller gets false.
    const size_t sizeMax = m_sizeOverflowMax ? m_sizeOverflowMax * 2 : 64;
    void* pv = std::realloc(m_posmemoverflow, sizeMax * sizeof(OsMemOverflow));
    if (pv == nullptr) {
      return false;
    }
    m_posmemoverflow = static_cast<OsMemOverflow*>(pv);
    m_sizeOverflowMax = sizeMax;
  }
  m_posmemoverflow[m_sizeOverflow++] = OsMemOverflow{a_pvAddress, a_eosmemtype, a_u64Size};
  return true;
}

// Hands out a copy, because a later add may move the array and a removal may refill the record's
// place.
bool COsMemImpl::OverflowFind(void* a_pvAddress, OsMemOverflow* a_posmemoverflow) const {
  if (a_pvAddress == nullptr) {
    return false;
  }
  for (size_t i = 0; i < m_sizeOverflow; ++i) {
    if (m_posmemoverflow[i].pvAddress == a_pvAddress) {
      *a_posmemoverflow = m_posmemoverflow[i];
      return true;
    }
  }
  return false;
}

void COsMemImpl::OverflowRemove(void* a_pvAddress) {
  for (size_t i = 0; i < m_sizeOverflow; ++i) {
    if (m_posmemoverflow[i].pvAddress == a_pvAddress) {
      // The last record fills the hole, so removal moves one record at most and the order is not
      // kept.
      m_posmemoverflow[i] = m_posmemoverflow[--m_sizeOverflow];
      return;
    }
  }
}

bool COsMemImpl::FindKind(void* a_pvAddress, EOSMEMTYPE* a_peosmemtype) {
  if (a_pvAddress == nullptr) {
    return false;
  }
  Lock();
  bool bFound = false;
  // The slot table is asked first and the overflow records only after it. When neither knows the
  // address, the caller's variable stays untouched.
  if (OsMemSlot* pslot = Track(OS_MEMTRACKER_FINDADDRESS, a_pvAddress)) {
    *a_peosmemtype = pslot->eosmemtype;
    bFound = true;
  } else {
    OsMemOverflow overflow;
    if (OverflowFind(a_pvAddress, &overflow)) {
      *a_peosmemtype = overflow.eosmemtype;
      bFound = true;
    }
  }
  Unlock();
  return bFound;
}

// Pass false for a_bLock when the caller already holds the lock.
void COsMemImpl::DumpSlots(void* a_pvAddress, bool a_bLock) {
  if (g_poslog == nullptr) {
    return;
  }
  if (a_bLock) {
    Lock();
  }
  OSLOG(OS_LOG_TRACE, "mem>>> OsMemDump begin...");
  if (m_posmemslot != nullptr) {
    int32_t iFirst = 0;
    int32_t iEnd = OS_MEM_SLOTS;
    if (a_pvAddress != nullptr) {
      iFirst = FindIndex(a_pvAddress);
      // An address that is not tracked gives -1 for both bounds, so the loop does not run and only
      // the begin and end lines are logged.
      iEnd = (iFirst < 0) ? iFirst : iFirst + 1;
    }
    for (int32_t i = iFirst; i < iEnd; ++i) {
      const OsMemSlot& slot = m_posmemslot[i];
      if (SlotIsEmpty(slot, m_apvIndex[i])) {
        continue;
      }
      // The longest text KindName can build, "?-2147483648", takes 13 bytes with its terminator.
      char szKind[16];
      OSLOG(OS_LOG_TRACE, "mem>>> %04d %12s %p(%p) s:%llu o:%llu v:%u f:%p m:%p <%s>", static_cast<int>(i),
            KindName(slot.eosmemtype, szKind, sizeof(szKind)), slot.pvAddress, m_apvIndex[i],
            static_cast<unsigned long long>(slot.u64Size), static_cast<unsigned long long>(slot.u64Offset),
            static_cast<unsigned>(slot.u32ViewSize), reinterpret_cast<void*>(slot.hFile),
            reinterpret_cast<void*>(slot.hMapping), slot.szName);
    }
  }
  OSLOG(OS_LOG_TRACE, "mem>>> OsMemDump end...");
  if (a_bLock) {
    Unlock();
  }
}

void COsMemImpl::InstallDsm(OsMemDsmAlloc a_pfnalloc, OsMemDsmFree a_pfnfree, OsMemDsmLock a_pfnlock,
                            OsMemDsmUnlock a_pfnunlock) {
  // All four pointers change under one lock, so a reader holding it sees a set from a single call.
  Lock();
  m_pfnalloc = a_pfnalloc;
  m_pfnfree = a_pfnfree;
  m_pfnlock = a_pfnlock;
  m_pfnunlock = a_pfnunlock;
  Unlock();
}

EOSSTS COsMemImpl::SetDsm(OsMemDsmAlloc a_pfnalloc, OsMemDsmFree a_pfnfree, OsMemDsmLock a_pfnlock,
                          OsMemDsmUnlock a_pfnunlock) {
  // A partial set is refused and leaves the installed one as it was.
  if (a_pfnalloc == nullptr || a_pfnfree == nullptr || a_pfnlock == nullptr || a_pfnunlock == nullptr) {
    OSLOG(OS_LOG_ERROR, "mem>>> null argument...");
    return OS_STS_FAIL;
  }
  // ForceUseGlobalAlloc, section 1, tag 259.
  if (cosmem::CfgGetNumber(1, 259, 0) == 1) {
    OSTRACE(OS_LOG_TRACE, "mem>>> using DSM...");
    InstallDsm(a_pfnalloc, a_pfnfree, a_pfnlock, a_pfnunlock);
  } else {
    OSTRACE(OS_LOG_TRACE, "mem>>> not using DSM (using GlobalAlloc)...");
    InstallDsm(nullptr, nullptr, nullptr, nullptr);
  }
  // Success says that the arguments were accepted; it is returned as well when the pointers were
  // cleared.
  return OS_STS_SUCCESS;
}

namespace {

// One named global: 136 bytes in the 32-bit layout.
struct OsMemGlobal {
  char szName[128];
  intptr_t value;
  OsMemGlobalDestructor pfndestructor;
};

constexpr uint32_t kGlobalsChunk = 8;

// Keys are names.
int32_t CompareGlobal(const void* a_pvItem, const void* a_pvKey, uint32_t) {
  return std::strcmp(static_cast<const OsMemGlobal*>(a_pvItem)->szName, static_cast<const char*>(a_pvKey));
}

// Runs the destructor of every item, one item at a time and outside the list
// lock, so that a destructor may still read the other globals.
void DrainGlobals(COsLnk* a_poslnk) {
  for (;;) {
    // The list stays locked after this call even when it is empty, so both ways onward must
    // unlock.
    void* pv = a_poslnk->GetFirst("COsMemImpl::~COsMemImpl()", __FILE__, __LINE__, true, false);
    if (pv == nullptr) {
      a_poslnk->Unlock();
      return;
    }
    // The copy keeps name, value and destructor usable once the item is removed and the lock
    // released.
    OsMemGlobal global;
    std::memcpy(&global, pv, sizeof(global));
    a_poslnk->Remove(global.szName, false, false);
    a_poslnk->Unlock();
    if (global.pfndestructor != nullptr) {
      global.pfndestructor(global.value);
    }
  }
}

}  // namespace

// The list allocates through the tracker, so it is never touched while the
// tracker lock is held: the lock only guards the pointer.
void COsMemImpl::GlobalsCreate() {
  Lock();
  const bool blExists = m_poslnkglobals != nullptr;
  Unlock();
  if (blExists) {
    return;
  }
  COsLnk* poslnk = OsMemNew(COsLnk, static_cast<uint32_t>(sizeof(OsMemGlobal)), kGlobalsChunk, CompareGlobal);
  if (poslnk == nullptr) {
    return;
  }
  // The list was built without the lock, so two threads may each have one by now. This second test
  // lets one install its list, and the other deletes its own.
  Lock();
  const bool blInstalled = m_poslnkglobals == nullptr;
  if (blInstalled) {
    m_poslnkglobals = poslnk;
  }
  Unlock();
  if (!blInstalled) {  // another thread was first
    OsMemDelete(poslnk);
  }
}

void COsMemImpl::GlobalsDestroy() {
  Lock();
  COsLnk* poslnk = m_poslnkglobals;
  Unlock();
  if (poslnk == nullptr) {
    return;
  }
  // The pointer is still installed during this pass, so destructors can call GlobalGet. It is
  // cleared before the list is deleted, and from then on GlobalSet answers false and GlobalGet 0.
  DrainGlobals(poslnk);
  Lock();
  m_poslnkglobals = nullptr;
  Unlock();
  DrainGlobals(poslnk);  // anything set while the first pass ran
  OsMemDelete(poslnk);
}

bool COsMemImpl::GlobalSet(const char* a_szName, intptr_t a_value, OsMemGlobalDestructor a_pfndestructor) {
  COsLnk* poslnk = m_poslnkglobals;
  if (poslnk == nullptr) {
    return false;
  }
  OsMemGlobal global = {};
  // A name of 127 characters is the longest that fits with its terminator; 128 is refused. The
  // copy below leaves out the terminator, which the zeroed record already supplies.
  if (a_szName == nullptr || std::strlen(a_szName) >= sizeof(global.szName)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> global name is null or too long...<%s>", a_szName ? a_szName : "(null)");
    return false;
  }
  std::memcpy(global.szName, a_szName, std::strlen(a_szName));
  global.value = a_value;
  global.pfndestructor = a_pfndestructor;

  // The test for a duplicate and the add are one walk.
  for (void* pv = poslnk->GetFirst("COsMemImpl::GlobalSet", __FILE__, __LINE__, true, false); pv != nullptr;
       pv = poslnk->GetNext(pv)) {
    if (CompareGlobal(pv, a_szName, 0) == 0) {
      poslnk->Unlock();
      OSLOG(OS_LOG_ALWAYS, "duplicate global name...<%s>", a_szName);
      return false;
    }
  }
  // The list lock from the walk is still held, so no other thread can slip in the same name
  // between test and add.
  const bool blStored = poslnk->AddAndLock(&global, nullptr, false, false) != nullptr;
  poslnk->Unlock();
  if (!blStored) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> GlobalSet failed...<%s>", a_szName);
  }
  return blStored;
}

// Answers 0 for an unknown name, so a stored 0 cannot be told from a missing global.
intptr_t COsMemImpl::GlobalGet(const char* a_szName) {
  COsLnk* poslnk = m_poslnkglobals;
  if (poslnk == nullptr || a_szName == nullptr) {
    return 0;
  }
  intptr_t value = 0;
  for (void* pv = poslnk->GetFirst("COsMemImpl::GlobalGet", __FILE__, __LINE__, true, false); pv != nullptr;
       pv = poslnk->GetNext(pv)) {
    if (CompareGlobal(pv, a_szName, 0) == 0) {
      value = static_cast<OsMemGlobal*>(pv)->value;
      break;
    }
  }
  poslnk->Unlock();
  return value;
}

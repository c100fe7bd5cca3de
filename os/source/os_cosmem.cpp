/*
 * Hands out and takes back memory while recording each block's kind, size and name, so that a free
 * can choose the matching release call from the address alone. The functions reach one shared
 * tracker through g_posmem, so a COsMem must exist before blocks are requested. Allocation enters
 * a slot, raises the counters and traces a line; free looks the record up, lowers the counters by
 * the same size and releases. Named blocks are built on these two calls under a single held lock,
 * with the thread id kept inside the name.
 */
#include "os_cosmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/core/cosimpl.h"
#include "internal/core/cosmem_impl.h"
#include "os_costhread.h"
#include "osp_globalmem.h"
#include "osp_virtualmem.h"

namespace {

// Marks a block that leaves this allocator. Allocation counts it and at once uncounts it; a free
// with this bit either goes straight to global memory or only strikes the record.
constexpr EOSLOGFLAG kGiven = OS_LOG_MEMDSM;
// Tested with a bitwise and, so either bit is enough. It matters only where global memory is the
// source.
constexpr EOSLOGFLAG kMovable = OS_LOG_MEMMOVABLE | OS_LOG_MEMMOVABLE2;

// Looked up on every call, since the COsMem constructor sets g_posmem and the destructor clears
// it. Callers must be ready for null.
COsMemImpl* Impl() { return g_posmem ? COsMemImpl::Of(*g_posmem) : nullptr; }

bool HeapCheckOn() { return g_poslog && (g_poslog->GetDebug() & OS_DEBUG_HEAPVALIDATE) != 0; }

// The C library offers no walk of its heaps: damage it finds aborts by
// itself, so there is nothing left to report here.
bool HeapsValid() { return true; }

void HeapCheck(const char* a_szFile, int a_iLine, const char* a_szMessage) {
  if (HeapCheckOn() && !HeapsValid()) {
    OSLOG(OS_LOG_ALWAYS, "%s", a_szMessage);
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
  }
}

char LetterPlus(EOSMEMTYPE a_eosmemtype) {
  switch (a_eosmemtype) {
    case OS_MEMTYPE_MALLOC: return 'm';
    case OS_MEMTYPE_GLOBALALLOC: return 'g';
    case OS_MEMTYPE_VIRTUAL: return 'v';
    case OS_MEMTYPE_MEMORYMAP: return 'f';
    case OS_MEMTYPE_EXTERNAL: return 'e';
    default: return '.';
  }
}

// A DSM block shows '.' when it arrives and 'd' when it goes; the other kinds keep one letter for
// both directions.
char LetterMinus(EOSMEMTYPE a_eosmemtype) { return a_eosmemtype == OS_MEMTYPE_DSM ? 'd' : LetterPlus(a_eosmemtype); }

// A name longer than the field is cut and stays terminated; a null name becomes an empty one.
void CopyName(char* a_szDst, size_t a_sizeDst, const char* a_szName) {
  std::snprintf(a_szDst, a_sizeDst, "%s", a_szName ? a_szName : "");
}

// Prints two lines of different level, the second always at the other of error and always when the
// first is one of them. A null file means the caller has no position to hand on, so the second
// line is left out.
void ImplIsNull(const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag) {
  OSLOG(a_eoslogflag, "mem>>> m_posmemimpl is null...");
  if (a_szFile != nullptr) {
    OSLOGAT(a_szFile, a_iLine, a_eoslogflag == OS_LOG_ERROR ? OS_LOG_ALWAYS : OS_LOG_ERROR,
            "mem>>> Error occurred here...");
  }
}

}  // namespace

// ---------------------------------------------------------------- COsMem

COsMem::COsMem(EOSMEMMETHOD a_eosmemmethod, bool a_bOwner) : m_posmemimpl(nullptr) {
  // Published before the implementation exists. The initialiser has already set m_posmemimpl to
  // null, so whoever reaches this object in the meantime finds null and not an undefined pointer.
  g_posmem = this;
  // The tracker cannot track itself.
  m_posmemimpl = cosimpl::NewUnmanaged<COsMemImpl>(a_eosmemmethod, a_bOwner);
}

COsMem::~COsMem() {
  // An implementation that is not owned is left as it is: neither its globals nor the object
  // itself are destroyed here.
  if (m_posmemimpl != nullptr && m_posmemimpl->m_bOwner) {
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(this));
    // Destructors of the globals may still free tracked blocks.
    m_posmemimpl->GlobalsDestroy();
    cosimpl::DeleteUnmanaged(m_posmemimpl);
  }
  // Cleared last because OsMemFree finds the tracker through it, and the destructors run by
  // GlobalsDestroy may call OsMemFree.
  g_posmem = nullptr;
}

EOSSTS COsMem::SetDsm(OsMemDsmAlloc a_pfnalloc, OsMemDsmFree a_pfnfree, OsMemDsmLock a_pfnlock,
                      OsMemDsmUnlock a_pfnunlock) {
  COSIMPL_OR_RETURN(m_posmemimpl, OS_LOG_ALWAYS, "mem>>> m_posmemimpl is null...", OS_STS_FAIL);
  return m_posmemimpl->SetDsm(a_pfnalloc, a_pfnfree, a_pfnlock, a_pfnunlock);
}

void COsMem::GlobalsCreate() {
  COSIMPL_OR_RETURN(m_posmemimpl, OS_LOG_ALWAYS, "impl is null...");
  m_posmemimpl->GlobalsCreate();
}

void COsMem::GlobalsDestroy() {
  COSIMPL_OR_RETURN(m_posmemimpl, OS_LOG_ALWAYS, "impl is null...");
  m_posmemimpl->GlobalsDestroy();
}

bool COsMem::GlobalSet(const char* a_szName, intptr_t a_value, OsMemGlobalDestructor a_pfndestructor) {
  COSIMPL_OR_RETURN(m_posmemimpl, OS_LOG_ALWAYS, "impl is null...", false);
  return m_posmemimpl->GlobalSet(a_szName, a_value, a_pfndestructor);
}

intptr_t COsMem::GlobalGet(const char* a_szName) {
  // Without an implementation the answer is 0, which a caller cannot tell from a stored value of
  // 0.
  COSIMPL_OR_RETURN(m_posmemimpl, OS_LOG_ALWAYS, "impl is null...", 0);
  return m_posmemimpl->GlobalGet(a_szName);
}

void COsMem::Dump(void* a_pvAddress) { OsMemDump(a_pvAddress); }

// These getters return the AC, FC, CC, CB and PB of the trace lines. They take no lock, so two
// values read in a row may belong to different moments.
int32_t COsMem::GetAllocCount() const { return m_posmemimpl ? m_posmemimpl->m_i32AC : 0; }
int32_t COsMem::GetFreeCount() const { return m_posmemimpl ? m_posmemimpl->m_i32FC : 0; }
int32_t COsMem::GetCurrentCount() const { return m_posmemimpl ? m_posmemimpl->m_i32CC : 0; }
uint64_t COsMem::GetCurrentBytes() const { return m_posmemimpl ? m_posmemimpl->m_u64CB : 0; }
uint64_t COsMem::GetPeakBytes() const { return m_posmemimpl ? m_posmemimpl->m_u64PB : 0; }

// ---------------------------------------------------------------- allocation

void* OsMemAlloc(size_t a_sizeBytes, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock,
                 const char* a_szName) {
  // The flags choose the source first, the tracker's method second. Whatever goes wrong after this
  // check leaves pv null and runs on to the one failure exit at the end, which logs and writes the
  // dumps.
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(a_szFile, a_iLine, OS_LOG_ERROR);
    return nullptr;
  }
  // Size 0 is reported but not refused. Except with the DSM allocator, OS_MEM_EXTRA is still added
  // to it below.
  if (a_sizeBytes == 0) {
    OSLOG(OS_LOG_ERROR, "mem>>> a_sizetBytes is 0...");
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ALWAYS, "mem>>> Error occurred here (we're going to keep going)...");
  }
  // Callers that already hold the lock, such as OsMemNamedAlloc, pass false.
  if (a_bLock) {
    p->Lock();
  }
  HeapCheck(a_szFile, a_iLine, "mem>>> HeapValidate before allocation failed...");

  const bool bGiven = (a_eoslogflag & kGiven) != 0;
  void* pv = nullptr;
  EOSMEMTYPE eosmemtype = OS_MEMTYPE_UNDEFINED;
  uint64_t u64Recorded = 0;  // the slot's size, also what CB gets
  uint64_t u64Traced = 0;
  // Keeps the sum with OS_MEM_EXTRA from wrapping: a request of SIZE_MAX - OS_MEM_EXTRA + 1 would
  // otherwise turn into 0 bytes. When it does not fit, nothing is allocated and pv stays null.
  const bool bFits = a_sizeBytes <= SIZE_MAX - OS_MEM_EXTRA;

  if (bGiven && p->m_pfnalloc != nullptr) {
    // The DSM allocator takes a 32-bit size. Without this test a request of 0x100000010 bytes
    // would be cut to 0x10 and return a block far too small.
    if (a_sizeBytes <= UINT32_MAX) {
      pv = p->m_pfnalloc(static_cast<uint32_t>(a_sizeBytes));
    }
    eosmemtype = OS_MEMTYPE_DSM;
    u64Recorded = a_sizeBytes;
    u64Traced = a_sizeBytes;
  } else if ((a_eoslogflag & 0x7FFF) == OS_LOG_MEMVIRTUAL) {
    // The mask drops the bits from 0x8000 up, so 0x11100 still counts as virtual (0x11100 & 0x7FFF
    // = 0x1100). The test is for equality because an ordinary block's 0x100 shares a bit with
    // 0x1100.
    size_t sizeRegion = 0;
    if (bFits) {
      pv = osp::VirtualCommit(a_sizeBytes + OS_MEM_EXTRA, &sizeRegion);
    }
    eosmemtype = OS_MEMTYPE_VIRTUAL;
    // The size reported for the region is recorded, not the request, so the free later subtracts
    // exactly what was added.
    u64Recorded = sizeRegion;
    u64Traced = sizeRegion;
  } else if (p->m_i32Method == OS_MEMMETHOD_MALLOC && !bGiven) {
    if (bFits) {
      pv = std::calloc(1, a_sizeBytes + OS_MEM_EXTRA);
    }
    eosmemtype = OS_MEMTYPE_MALLOC;
    // The record includes OS_MEM_EXTRA while the trace shows the bare request. A request of 100
    // prints SZ 100, but CB grows by 100 + OS_MEM_EXTRA, and the line of the later free prints
    // that larger number.
    u64Recorded = a_sizeBytes + OS_MEM_EXTRA;
    u64Traced = a_sizeBytes;
  } else if (p->m_i32Method == OS_MEMMETHOD_GLOBALALLOC || p->m_i32Method == OS_MEMMETHOD_MALLOC) {
    // Given-away blocks come from global memory with either method: whoever
    // receives them frees them with the global free.
    const uint32_t u32Flags = osp::OSP_GMEM_ZEROINIT | ((a_eoslogflag & kMovable) ? osp::OSP_GMEM_MOVEABLE : 0);
    if (bFits) {
      pv = osp::GlobalAlloc(u32Flags, a_sizeBytes + OS_MEM_EXTRA);
    }
    eosmemtype = OS_MEMTYPE_GLOBALALLOC;
    // Asked from the block itself, since global memory may round a request up.
    u64Recorded = pv ? osp::GlobalSize(pv) : 0;
    u64Traced = u64Recorded;
  } else {
    OSLOG(OS_LOG_ALWAYS, "mem>>> unrecognized method...%d", static_cast<int>(p->m_i32Method));
  }

  if (pv != nullptr) {
    // Null means that no slot could be had. The block can still be handed out if the overflow list
    // takes it or if it is given away.
    OsMemSlot* pslot = p->Track(OS_MEMTRACKER_ADD, pv);
    bool bHeld = true;
    if (pslot != nullptr) {
      // Adding only enters the address; kind, size and name are filled in here, and OsMemFree
      // relies on the first two.
      pslot->eosmemtype = eosmemtype;
      pslot->u64Size = u64Recorded;
      CopyName(pslot->szName, sizeof(pslot->szName), a_szName);
    } else {
      OSLOG(OS_LOG_ALWAYS, eosmemtype == OS_MEMTYPE_DSM ? ">>> memory manager failed to allocate..."
                                                        : "mem>>> memory manager failed to allocate...");
      // Keep what a later free needs; a given-away block leaves at once.
      if (!bGiven && !p->OverflowAdd(pv, eosmemtype, u64Recorded)) {
        // With neither a slot nor an overflow entry, OsMemFree would not know the address and
        // would refuse to release it.
        bHeld = false;
      }
    }
    if (!bHeld) {
      // A block we could not free properly later is not handed out.
      switch (eosmemtype) {
        case OS_MEMTYPE_VIRTUAL: osp::VirtualRelease(pv); break;
        case OS_MEMTYPE_MALLOC: std::free(pv); break;
        // Only global memory gets here: a DSM block implies the given-away flag, and such a block
        // is never marked as not held.
        default: osp::GlobalFree(pv); break;
      }
      // Sends the call to the failure exit. The counters have not been touched yet, so there is
      // nothing to undo.
      pv = nullptr;
    } else {
      ++p->m_i32AC;
      ++p->m_i32CC;
      p->m_u64CB += u64Recorded;
      // The peak also sees blocks that are given away a moment later. With CB and PB at 1000, a
      // given-away block of 500 leaves PB at 1500 although CB returns to 1000.
      if (p->m_u64CB > p->m_u64PB) {
        p->m_u64PB = p->m_u64CB;
      }
      OSTRACEAT(a_szFile, a_iLine, a_eoslogflag & 0xFFFF,
                "mem>>> %c+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s",
                LetterPlus(eosmemtype), pv, static_cast<int>(u64Traced), p->m_i32AC, p->m_i32FC, p->m_i32CC,
                static_cast<unsigned long long>(p->m_u64CB), static_cast<unsigned long long>(p->m_u64PB),
                a_szName ? a_szName : "");
      if (bGiven) {
        // The receiver will free the block, so it is booked as freed here: AC and FC have both
        // gone up by one, CC and CB are back where they were.
        ++p->m_i32FC;
        --p->m_i32CC;
        p->m_u64CB -= u64Recorded;
        OSTRACEAT(a_szFile, a_iLine, a_eoslogflag & 0xFFFF,
                  "mem>>> %c-*  AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s",
                  LetterMinus(eosmemtype), pv, static_cast<int>(u64Traced), p->m_i32AC, p->m_i32FC, p->m_i32CC,
                  static_cast<unsigned long long>(p->m_u64CB), static_cast<unsigned long long>(p->m_u64PB),
                  a_szName ? a_szName : "");
        if (pslot != nullptr) {
          // Removed by slot, not by address, and only after the trace. From here on the tracker no
          // longer knows the block.
          p->Track(OS_MEMTRACKER_REMOVE, nullptr, nullptr, nullptr, nullptr, pslot);
        }
      }
    }
  }
  HeapCheck(a_szFile, a_iLine, "mem>>> HeapValidate after allocation failed...");

  if (pv == nullptr) {
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ALWAYS, "mem>>> Error occurred here...");
    // The reports run without our lock so that they may allocate themselves.
    if (a_bLock) {
      p->Unlock();
    }
    // The flag is true exactly when this call took the lock and has just given it back; otherwise
    // the caller still holds it.
    p->DumpSlots(nullptr, a_bLock);
    DumpSystem("QxrMemCrash.txt");
    return nullptr;
  }
  if (a_bLock) {
    p->Unlock();
  }
  return pv;
}

void* OsMemAlloc2(size_t a_sizeBytes, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock,
                  const char* a_szName) {
  return OsMemAlloc(a_sizeBytes, a_szFile, a_iLine, a_eoslogflag, a_bLock, a_szName);
}

// ---------------------------------------------------------------- free

void OsMemFree(void* a_pvBlock, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock) {
  // The kind comes from the record, so a caller need not know how the block was made. Only the
  // given-away flag changes the course: without a DSM free function the block goes to the global
  // free, with one it is merely struck from the books and traced with "**".
  COsMemImpl* p = Impl();
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "mem>>> m_posmemimpl is null...");
  // Unlike std::free, a null pointer is reported as an error. The counters stay as they are.
  if (a_pvBlock == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Attempt to free a NULL value...");
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    return;
  }
  const bool bGiven = (a_eoslogflag & kGiven) != 0;
  if (bGiven && p->m_pfnfree == nullptr) {
    OSTRACEAT(a_szFile, a_iLine, OS_LOG_TRACE, "mem>>> freeing value given to us by another DLL...%p", a_pvBlock);
    // A non-null result means failure, as with the Windows call of the same name. Neither lookup
    // nor counters are involved, because the block was not entered here.
    if (osp::GlobalFree(a_pvBlock) != nullptr) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> GlobalFree failed...%p", a_pvBlock);
      OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
    return;
  }

  if (a_bLock) {
    p->Lock();
  }
  OsMemSlot* pslot = p->Track(OS_MEMTRACKER_FINDADDRESS, a_pvBlock);
  OsMemOverflow overflow{};
  // The overflow list is searched only when no slot matches, so exactly one of the two supplies
  // the kind and size below.
  const bool bOverflow = (pslot == nullptr) && p->OverflowFind(a_pvBlock, &overflow);
  // An unknown address is never released. A second free of the same block ends here too, once its
  // record is gone and as long as the address has not been handed out again.
  if (pslot == nullptr && !bOverflow) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Can't find managed item...%p", a_pvBlock);
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    if (a_bLock) {
      p->Unlock();
    }
    return;
  }
  HeapCheck(a_szFile, a_iLine, "mem>>> HeapValidate before free failed...");

  // Copied out now because the slot is given up before the switch below needs the kind.
  const EOSMEMTYPE eosmemtype = pslot ? pslot->eosmemtype : overflow.eosmemtype;
  const uint64_t u64Size = pslot ? pslot->u64Size : overflow.u64Size;
  if (!bGiven && eosmemtype == OS_MEMTYPE_DSM && p->m_pfnfree == nullptr) {
    // Nothing here could release the block, so it stays recorded and counted.
    OSLOG(OS_LOG_ALWAYS, "mem>>> m_pfnfree is null...");
  } else {
    ++p->m_i32FC;
    --p->m_i32CC;
    p->m_u64CB -= u64Size;
    // Traced before the slot is removed, since the line reads its name. The mask leaves 0x100 of
    // the virtual flag 0x1100, so such a free prints at the level of an ordinary block.
    OSTRACEAT(a_szFile, a_iLine, a_eoslogflag & 0xFFF,
              "mem>>> %c-%s AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s",
              LetterMinus(eosmemtype), bGiven ? "**" : "  ", a_pvBlock, static_cast<unsigned long long>(u64Size),
              p->m_i32AC, p->m_i32FC, p->m_i32CC, static_cast<unsigned long long>(p->m_u64CB),
              static_cast<unsigned long long>(p->m_u64PB), pslot ? pslot->szName : "");
    if (bOverflow) {
      p->OverflowRemove(a_pvBlock);
    } else if (bGiven || eosmemtype != OS_MEMTYPE_MEMORYMAP) {
      // A memory map keeps its slot at this point, because SharedRelease is still handed it below.
      p->Track(OS_MEMTRACKER_REMOVE, nullptr, nullptr, nullptr, nullptr, pslot);
    }
    // A block freed with the given-away flag is only uncounted; its memory is not touched.
    if (!bGiven) {
      // An exception from the DSM free function would skip the Unlock at the end and leave the
      // tracker locked, so it is logged and goes no further.
      try {
        switch (eosmemtype) {
          case OS_MEMTYPE_MALLOC: std::free(a_pvBlock); break;
          case OS_MEMTYPE_GLOBALALLOC:
            if (osp::GlobalFree(a_pvBlock) != nullptr) {
              OSLOG(OS_LOG_ALWAYS, "mem>>> GlobalFree failed...%p", a_pvBlock);
            }
            break;
          case OS_MEMTYPE_VIRTUAL:
            if (!osp::VirtualRelease(a_pvBlock)) {
              OSLOG(OS_LOG_ALWAYS, "mem>>> VirtualFree failed...%p", a_pvBlock);
            }
            break;
          case OS_MEMTYPE_MEMORYMAP: cosmem::SharedRelease(p, pslot, a_szFile, a_iLine); break;
          // The memory belongs to an outside allocator; only its bookkeeping ends here.
          case OS_MEMTYPE_EXTERNAL: break;
          case OS_MEMTYPE_DSM: p->m_pfnfree(a_pvBlock); break;
          default:
            OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized eosmemtype...%d", static_cast<int>(eosmemtype));
            OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
            break;
        }
      } catch (...) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> Exception thrown during free...");
        OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
      }
    }
  }
  HeapCheck(a_szFile, a_iLine, "mem>>> HeapValidate after free failed...");
  if (a_bLock) {
    p->Unlock();
  }
}

// ---------------------------------------------------------------- outside blocks

EOSSTS OsMemTrackExternal(void* a_pvAddress, uint64_t a_u64Size) {
  // Enters memory that was allocated elsewhere, so that it shows up in the counts. OsMemFree later
  // strikes it off without releasing it. There is no fallback to the overflow list: without a slot
  // the call fails and the counters stay unchanged.
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return OS_STS_FAIL;
  }
  p->Lock();
  OsMemSlot* pslot = p->Track(OS_MEMTRACKER_ADD, a_pvAddress);
  if (pslot == nullptr) {
    p->Unlock();
    OSLOG(OS_LOG_ALWAYS, "mem>>> Manage failed...<%p>", a_pvAddress);
    return OS_STS_FAIL;
  }
  ++p->m_i32AC;
  ++p->m_i32CC;
  pslot->eosmemtype = OS_MEMTYPE_EXTERNAL;
  pslot->u64Size = a_u64Size;
  p->m_u64CB += a_u64Size;
  if (p->m_u64CB > p->m_u64PB) {
    p->m_u64PB = p->m_u64CB;
  }
  OSTRACE(OS_LOG_MEMVIRTUAL, "mem>>> e+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu",
          a_pvAddress, static_cast<unsigned long long>(a_u64Size), p->m_i32AC, p->m_i32FC, p->m_i32CC,
          static_cast<unsigned long long>(p->m_u64CB), static_cast<unsigned long long>(p->m_u64PB));
  p->Unlock();
  return OS_STS_SUCCESS;
}

// Releases a block without looking it up or changing a counter, through the DSM free function if
// one is set, otherwise through the global free. Blocks entered by OsMemTrackExternal must leave
// through OsMemFree instead, as their slot and count would remain here.
void OsMemFreeExternal(void* a_pvBlock, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(a_szFile, a_iLine, OS_LOG_ALWAYS);
    return;
  }
  if (a_bLock) {
    p->Lock();
  }
  OSTRACEAT(a_szFile, a_iLine, a_eoslogflag & 0xFFF, "mem>>> x   AD:%p ", a_pvBlock);
  try {
    if (p->m_pfnfree != nullptr) {
      p->m_pfnfree(a_pvBlock);
    } else if (osp::GlobalFree(a_pvBlock) != nullptr) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> GlobalFree failed...%p", a_pvBlock);
      OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
  } catch (...) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Exception thrown during free...");
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
  }
  if (a_bLock) {
    p->Unlock();
  }
}

// Returns 1 on both paths, with or without a tracker, so callers must not read a verdict on the
// heap from it.
int OsMemHeapValidate(const char* a_szFile, int a_iLine) {
  if (Impl() == nullptr) {
    ImplIsNull(a_szFile, a_iLine, OS_LOG_ALWAYS);
    return 1;
  }
  HeapCheck(a_szFile, a_iLine, "mem>>> HeapValidate failed...");
  return 1;
}

// ---------------------------------------------------------------- handles and access

void* OsMemLockHandle(void* a_handle) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return nullptr;
  }
  if (a_handle == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_handle is null...");
    return nullptr;
  }
  EOSMEMTYPE eosmemtype = OS_MEMTYPE_UNDEFINED;
  // A given-away block lost its slot in OsMemAlloc, so its handle arrives here as unknown. The DSM
  // lock function takes it if there is one, global memory otherwise.
  if (!p->FindKind(a_handle, &eosmemtype)) {
    return p->m_pfnlock ? p->m_pfnlock(a_handle) : osp::GlobalLock(a_handle);
  }
  switch (eosmemtype) {
    case OS_MEMTYPE_GLOBALALLOC: return osp::GlobalLock(a_handle);
    case OS_MEMTYPE_DSM:
      if (p->m_pfnlock == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> m_pfnlock is null...");
        return nullptr;
      }
      return p->m_pfnlock(a_handle);
    // Tracked blocks of other kinds, such as malloc or virtual ones, are plain addresses and have
    // no handle to lock.
    default: OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized memtype...%d", static_cast<int>(eosmemtype)); return nullptr;
  }
}

// Makes the same choices as OsMemLockHandle, so that a handle is unlocked by the family that
// locked it. For unknown handles this holds only if the DSM functions are not changed between the
// two calls.
void OsMemUnlockHandle(void* a_handle) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return;
  }
  if (a_handle == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_handle is null...");
    return;
  }
  EOSMEMTYPE eosmemtype = OS_MEMTYPE_UNDEFINED;
  if (!p->FindKind(a_handle, &eosmemtype)) {
    if (p->m_pfnunlock) {
      p->m_pfnunlock(a_handle);
    } else {
      osp::GlobalUnlock(a_handle);
    }
    return;
  }
  switch (eosmemtype) {
    case OS_MEMTYPE_GLOBALALLOC: osp::GlobalUnlock(a_handle); break;
    case OS_MEMTYPE_DSM:
      if (p->m_pfnunlock == nullptr) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> m_pfnunlock is null...");
        break;
      }
      p->m_pfnunlock(a_handle);
      break;
    default: OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized memtype...%d", static_cast<int>(eosmemtype)); break;
  }
}

EOSSTS OsMemSetAccess(void* a_pvBlock, EOSMEMACCESS a_eosmemaccess) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return OS_STS_FAIL;
  }
  EOSMEMTYPE eosmemtype = OS_MEMTYPE_UNDEFINED;
  if (a_pvBlock == nullptr || !p->FindKind(a_pvBlock, &eosmemtype)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> SetAccess on unmanaged handle...");
    return OS_STS_FAIL;
  }
  // Protection works on whole pages. Blocks of the other kinds may share a page with their
  // neighbours, which would change along with them.
  if (eosmemtype != OS_MEMTYPE_VIRTUAL) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized memtype...%d", static_cast<int>(eosmemtype));
    return OS_STS_FAIL;
  }
  osp::VirtualAccess access;
  switch (a_eosmemaccess) {
    case OS_MEMACCESS_READONLY: access = osp::OSP_VIRTUAL_READONLY; break;
    case OS_MEMACCESS_READWRITE: access = osp::OSP_VIRTUAL_READWRITE; break;
    default:
      OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized a_eosmemaccess...%d", static_cast<int>(a_eosmemaccess));
      return OS_STS_FAIL;
  }
  // The caller passes only an address; the query turns it into the base and length of its region,
  // and the new access applies to all of that.
  osp::VirtualRegion region;
  if (!osp::VirtualQuery(a_pvBlock, &region)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> VirtualQuery failed...");
    return OS_STS_FAIL;
  }
  if (!osp::VirtualProtect(region.pvBase, region.sizeRegion, access)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> VirtualProtect failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------- reserve

void* OsMemReserve(uint64_t a_u64Size) {
  // Reserved ranges get no slot and no count. They must go back through OsMemUnreserve, because
  // OsMemFree would not find them.
  if (Impl() == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return nullptr;
  }
  if (a_u64Size == 0) {
    OSLOG(OS_LOG_ALWAYS, "a_u64Size is 0...");
    return nullptr;
  }
  // Matters where size_t has 32 bits: there 0x100001000 would be cut to 0x1000 by the cast and
  // reserve far too little.
  if (a_u64Size > SIZE_MAX) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> OsMemReserve failed...<%llu>", static_cast<unsigned long long>(a_u64Size));
    return nullptr;
  }
  void* pv = osp::VirtualReserve(static_cast<size_t>(a_u64Size));
  if (pv == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> OsMemReserve failed...<%llu>", static_cast<unsigned long long>(a_u64Size));
  }
  return pv;
}

void OsMemUnreserve(void* a_pvBase) {
  // Null is accepted silently here, unlike in OsMemFree.
  if (a_pvBase == nullptr) {
    return;
  }
  if (Impl() == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return;
  }
  if (!osp::VirtualRelease(a_pvBase)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> OsMemUnreserve failed...%p", a_pvBase);
  }
}

// ---------------------------------------------------------------- named blocks

void* OsMemNamedAlloc(const char* a_szName, uint64_t a_u64Bytes, const char* a_szFile, int a_iLine,
                      EOSLOGFLAG a_eoslogflag) {
  // Gives the calling thread its own block under a name. If the thread's block is large enough it
  // is returned again with its contents; otherwise a larger one replaces it and the contents are
  // copied, so pointers from earlier calls must not be kept across a call that asks for more.
  COsMemImpl* p = Impl();
  const char* szRefusal = nullptr;
  // Holds ":name:id:" with the thread id in hex: "scan" in thread 0x1a2b becomes ":scan:1a2b:".
  // The colons at both ends keep a search from matching "prescan" or a longer id.
  char szTracked[64];
  if (p == nullptr) {
    szRefusal = "mem>>> m_posmemimpl is null...";
  } else if (a_szName == nullptr || a_szName[0] == 0) {
    szRefusal = "mem>>> a_szName is null or an empty string...";
  } else if (a_u64Bytes == 0) {
    szRefusal = "mem>>> a_u64Bytes is 0...";
  } else if (a_eoslogflag != OS_LOG_MEM && a_eoslogflag != OS_LOG_MEMVIRTUAL) {
    szRefusal = "mem>>> a_eoslogflag must be normal or virtual...";
  } else if (std::strchr(a_szName, ':') != nullptr) {
    // A colon would shift the fields: from ":a:b:1f:" OsMemNamedFree would take the thread id from
    // "b" instead of "1f".
    szRefusal = "mem>>> thread-safe names can't have colons in them...";
  } else if (a_u64Bytes > SIZE_MAX - OS_MEM_EXTRA) {
    szRefusal = "mem>>> a_u64Bytes is too large...";
  } else if (SStrPrintf(szTracked, sizeof(szTracked), ":%s:%llx:", a_szName,
                        static_cast<unsigned long long>(OsGetCurrentThreadId())) < 0) {
    // An empty tracked name would match every named block.
    szRefusal = "mem>>> a_szName is too long...";
  }
  if (szRefusal != nullptr) {
    OSLOG(OS_LOG_ALWAYS, "%s", szRefusal);
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
    return nullptr;
  }

  // Held from the search to the end of the copy, which is why the calls of OsMemAlloc and
  // OsMemFree below pass false for their own locking.
  p->Lock();
  int32_t i32Index = 0;
  OsMemSlot* pslot = p->Track(OS_MEMTRACKER_FINDNAMEPART, nullptr, szTracked, &i32Index);
  // The recorded size includes OS_MEM_EXTRA, so that is taken off first; the test before it keeps
  // the unsigned subtraction from wrapping. A malloc block made for 1000 bytes serves a request of
  // 1000, while 1001 leads to a new block.
  if (pslot != nullptr && pslot->u64Size >= OS_MEM_EXTRA && pslot->u64Size - OS_MEM_EXTRA >= a_u64Bytes) {
    // Read while the lock is held, as the slot may change once it is released.
    void* pv = pslot->pvAddress;
    p->Unlock();
    return pv;
  }
  void* pvOld = pslot ? pslot->pvAddress : nullptr;
  const uint64_t u64Old = pslot ? pslot->u64Size : 0;
  // The old block is untouched until the new one exists, so a failure leaves it valid and still to
  // be found by name.
  void* pvNew = OsMemAlloc(static_cast<size_t>(a_u64Bytes), a_szFile, a_iLine, a_eoslogflag, false, szTracked);
  if (pvNew == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Alloc failed...");
    p->Unlock();
    return nullptr;
  }
  OsMemSlot* pslotNew = p->Track(OS_MEMTRACKER_FINDADDRESS, pvNew);
  if (pslotNew == nullptr) {
    // Without a slot the block could never be found by name again, nor freed
    // when its thread ends: give it back and keep the old block as it is.
    OSLOG(OS_LOG_ALWAYS, "Manage failed while trying to grow thread-safe memory...");
    // The block can still be freed normally: OsMemAlloc returned it without a slot, so it is in
    // the overflow list.
    OsMemFree(pvNew, a_szFile, a_iLine, a_eoslogflag, false);
    p->Unlock();
    return nullptr;
  }
  CopyName(pslotNew->szName, sizeof(pslotNew->szName), szTracked);
  if (pvOld != nullptr) {
    // The new block is larger than the old one's recorded size.
    std::memcpy(pvNew, pvOld, static_cast<size_t>(u64Old));
    OsMemFree(pvOld, a_szFile, a_iLine, a_eoslogflag, false);
  }
  p->Unlock();
  return pvNew;
}

void OsMemNamedFree(const char* a_szName, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag) {
  // Works in two steps: it frees the blocks of the given name in every thread, not just the
  // caller's, then those of any name whose thread has ended. A null or empty name runs the second
  // step alone.
  COsMemImpl* p = Impl();
  const char* szRefusal = nullptr;
  // Holds the name without an id, so ":scan:" matches ":scan:1a2b:" as well as ":scan:77:".
  char szPart[160];
  const bool bName = a_szName != nullptr && a_szName[0] != 0;
  if (p == nullptr) {
    szRefusal = "mem>>> m_posmemimpl is null...";
  } else if (bName && std::strchr(a_szName, ':') != nullptr) {
    szRefusal = "mem>>> thread-safe names can't have colons in them...";
  } else if (bName && SStrPrintf(szPart, sizeof(szPart), ":%s:", a_szName) < 0) {
    szRefusal = "mem>>> a_szName is too long...";
  }
  if (szRefusal != nullptr) {
    OSLOG(OS_LOG_ALWAYS, "%s", szRefusal);
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
    return;
  }

  p->Lock();
  if (bName) {
    int32_t i32Index = 0;
    while (OsMemSlot* pslot = p->Track(OS_MEMTRACKER_FINDNAMEPART, nullptr, szPart, &i32Index)) {
      OsMemFree(pslot->pvAddress, a_szFile, a_iLine, a_eoslogflag, false);
      // Moves past the slot just handled, so the search goes on behind it and cannot meet the same
      // slot again.
      ++i32Index;
    }
  }
  for (int32_t i = 0; i < OS_MEM_SLOTS; ++i) {
    OsMemSlot* pslot = p->SlotAt(i);
    // Only names with a leading colon follow the thread scheme; names given to OsMemAlloc directly
    // may be anything. Memory maps are passed over whatever their name.
    if (pslot == nullptr || pslot->eosmemtype == OS_MEMTYPE_MEMORYMAP || pslot->szName[0] != ':') {
      continue;
    }
    // Starts behind the leading colon to reach the second one: in ":scan:1a2b:" the id is then
    // read from "1a2b:".
    const char* szId = std::strchr(pslot->szName + 1, ':');
    if (szId == nullptr) {
      continue;
    }
    const uint64_t u64ThreadId = SStrHexToU64(szId + 1);
    // An id of 0 counts as unreadable, and the block is kept rather than freed on a guess.
    if (u64ThreadId != 0 && !OsIsThreadAlive(u64ThreadId)) {
      OsMemFree(pslot->pvAddress, a_szFile, a_iLine, a_eoslogflag, false);
    }
  }
  p->Unlock();
}

// ---------------------------------------------------------------- dump and object logging

void OsMemDump(void* a_pvAddress) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    ImplIsNull(nullptr, 0, OS_LOG_ALWAYS);
    return;
  }
  p->DumpSlots(a_pvAddress, true);
}

// Only writes a trace line; no slot or counter changes. The address is what links it to the line
// of OsMemLogDelete.
void OsMemLogNew(const char* a_szFile, int a_iLine, void* a_pvObject, size_t a_sizeBytes, const char* a_szName) {
  OSTRACEAT(a_szFile, a_iLine, OS_LOG_TRACE, "mem>>> addr:%p  size:%7d  new %s", a_pvObject,
            static_cast<int>(a_sizeBytes), a_szName ? a_szName : "");
}

void OsMemLogDelete(const char* a_szFile, int a_iLine, void* a_pvObject) {
  OSTRACEAT(a_szFile, a_iLine, OS_LOG_TRACE, "mem>>> addr:%p delete-object", a_pvObject);
}

/*
 * Creates, moves, locks, flushes and queries shared memory mappings, backed either by a file or by
 * a section that has no file content behind it. An allocation collects its request in an Alloc,
 * takes the tracker lock, and then runs flags, file, mapping, view and tracking in that order,
 * while a Pending records what has to be given back if a step fails. Once tracked, the mapping
 * lives in an OsMemSlot of the memory manager, and the later calls find it there by its pointer.
 * The slot table, the counters and the shared mode belong to that manager and are used here under
 * its lock. A temporary file may hold just a short link text that names the process and section
 * where the memory really is, and a later open of the file follows it.
 */
#include "os_cosmemshared.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/core/cosmem_impl.h"
#include "internal/core/cosmem_shared.h"
#include "os_cosglobals.h"
#include "osp_lasterror.h"
#include "osp_mapping.h"
#include "osp_thread.h"

namespace {

// The pid and the handle are written in hexadecimal and the size in decimal, and ParseLink reads
// them back in the same bases. A pid of 4660 is written as 1234, so changing a format here without
// the base there would open the wrong process.
constexpr char kLinkFormat[] =
    "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%llu</maxsize></osmem>\n";
// A file counts as a link when its first bytes are this tag; sizeof counts the terminator, so the
// length takes one off.
constexpr char kLinkMagic[] = "<osmem>";
constexpr size_t kLinkMagicLength = sizeof(kLinkMagic) - 1;
// Remaps that cut the file cut it at a multiple of this.
constexpr uint64_t kCutUnit = 65536;

// Answers NULL while there is no global manager, so callers test the result before they lock
// anything.
COsMemImpl* Impl() { return g_posmem ? COsMemImpl::Of(*g_posmem) : nullptr; }

// Adds a second log line at the caller's own file and line, as the first one carries the position
// in this code. Callers without a source position pass NULL and get no second line.
void ErrorHere(const char* a_szFile, int a_iLine) {
  if (a_szFile != nullptr) {
    OSLOGAT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
  }
}

// With a unit of 4096, 10000 becomes 12288 and 8192 stays 8192. Near the top of the range the sum
// would wrap round to a tiny size, so the answer there is the largest multiple that fits in 64
// bits. The unit must not be zero.
uint64_t RoundUp(uint64_t a_u64Value, uint64_t a_u64Unit) {
  const uint64_t u64Rest = a_u64Value % a_u64Unit;
  if (u64Rest == 0) return a_u64Value;
  if (a_u64Value > UINT64_MAX - (a_u64Unit - u64Rest)) return UINT64_MAX - (UINT64_MAX % a_u64Unit);
  return a_u64Value + (a_u64Unit - u64Rest);
}

// With a unit of 4096, 10000 becomes 8192 and anything below 4096 becomes 0.
uint64_t RoundDown(uint64_t a_u64Value, uint64_t a_u64Unit) { return a_u64Value - (a_u64Value % a_u64Unit); }

// Names a mode for the traces. The switch has no default, so a number outside the enum falls
// through to NULL and the callers print the number instead.
const char* ModeName(EOSSHAREDMODE a_eossharedmode) {
  switch (a_eossharedmode) {
    case OS_SHAREDMODE_UNDEFINED: return "OS_SHAREDMODE_UNDEFINED";
    case OS_SHAREDMODE_MAPFILEASNEEDED: return "OS_SHAREDMODE_MAPFILEASNEEDED";
    case OS_SHAREDMODE_MAPFILEALL: return "OS_SHAREDMODE_MAPFILEALL";
    case OS_SHAREDMODE_MAPPAGEFILEASNEEDED: return "OS_SHAREDMODE_MAPPAGEFILEASNEEDED";
    case OS_SHAREDMODE_MAPPAGEFILEALL: return "OS_SHAREDMODE_MAPPAGEFILEALL";
    case OS_SHAREDMODE_LAST: return "OS_SHAREDMODE_LAST";
  }
  return nullptr;
}

// The first shared mapping of the process picks the backing; the caller
// holds the tracker lock.
void ChooseMode(COsMemImpl* a_p, int64_t a_i64Force) {
  const int64_t i64Platform = cosmem::SharedInfoGetLong(7);
  const int64_t i64Windows = cosmem::SharedInfoGetLong(8);
  OSTRACE(OS_LOG_TRACE, "mem>>> ForceMemoryMap=%d Platform=%d Windows=%d", static_cast<int>(a_i64Force),
          static_cast<int>(i64Platform), static_cast<int>(i64Windows));
  // A forced value is used directly as the mode, so its numbers are those of EOSSHAREDMODE: 1 maps
  // the file as needed and 4 maps everything on a page-file section. Zero means nothing is forced.
  if (a_i64Force != 0) {
    a_p->m_eossharedmode = static_cast<EOSSHAREDMODE>(a_i64Force);
  } else {
    a_p->m_eossharedmode = (i64Windows == 7) ? OS_SHAREDMODE_MAPFILEASNEEDED : OS_SHAREDMODE_MAPPAGEFILEASNEEDED;
  }
  if (const char* szName = ModeName(a_p->m_eossharedmode)) {
    OSTRACE(OS_LOG_TRACE, "mem>>> shared mode is %s", szName);
  } else {
    OSTRACE(OS_LOG_TRACE, "mem>>> shared mode is unknown...%d", static_cast<int>(a_p->m_eossharedmode));
  }
}

// The text between <tag> and </tag>: false when either is missing.
bool TagValue(const char* a_szText, const char* a_szTag, char* a_szValue, size_t a_sizeValue) {
  char szOpen[32];
  char szClose[32];
  std::snprintf(szOpen, sizeof(szOpen), "<%s>", a_szTag);
  std::snprintf(szClose, sizeof(szClose), "</%s>", a_szTag);
  // The closing tag is searched for from behind the opening one, so a stray closing tag earlier in
  // the text does not count.
  const char* pcStart = std::strstr(a_szText, szOpen);
  if (pcStart == nullptr) return false;
  pcStart += std::strlen(szOpen);
  const char* pcEnd = std::strstr(pcStart, szClose);
  if (pcEnd == nullptr) return false;
  const size_t sizeValue = static_cast<size_t>(pcEnd - pcStart);
  // There must be room for the terminator as well. The value becomes an empty string and the
  // answer stays true, so that ParseLink reports a failed conversion and not a missing tag.
  if (sizeValue >= a_sizeValue) {
    a_szValue[0] = 0;  // too long to be a number: it will not convert
    return true;
  }
  std::memcpy(a_szValue, pcStart, sizeValue);
  a_szValue[sizeValue] = 0;
  return true;
}

// A whole number in the base (16 takes an optional "0x"); nothing else.
bool ToNumber(const char* a_szValue, int a_iBase, uint64_t* a_pu64Value) {
  const char* pc = a_szValue;
  if (a_iBase == 16 && pc[0] == '0' && (pc[1] == 'x' || pc[1] == 'X')) pc += 2;
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
  // these are refused before it is called.
  if (*pc == 0 || *pc == '-' || *pc == '+' || *pc == ' ') return false;
  errno = 0;
  char* pcEnd = nullptr;
  const unsigned long long ull = std::strtoull(pc, &pcEnd, a_iBase);
  // The whole text has to be used up: "12ab" in base 10 stops at the "a" and is refused, while
  // "0x1F" in base 16 gives 31. A number too large for 64 bits shows up in errno, which is why it
  // is cleared before the call.
  if (errno != 0 || pcEnd == pc || *pcEnd != 0) return false;
  *a_pu64Value = ull;
  return true;
}

struct Link {
  uint64_t u64Pid;
  uint64_t u64Handle;
  uint64_t u64MaxSize;
};

// Reads a link text; false after logging what is wrong with it.
bool ParseLink(const char* a_szPath, const char* a_szText, Link* a_plink) {
  struct Field {
    const char* szTag;
    int iBase;
    uint64_t* pu64;
    const char* szMissing;
    const char* szBad;
  };
  // One row for each value the link must hold. Both messages take the path and then the whole link
  // text, so a new row needs formats with the same two arguments.
  const Field afield[] = {
      {"pid", 16, &a_plink->u64Pid, "mem>>> failed to find the pid...<%s> <%s>",
       "mem>>> failed to convert pid...<%s> <%s>"},
      {"maphandle", 16, &a_plink->u64Handle, "mem>>> failed to find the maphandle...<%s> <%s>",
       "mem>>> failed to convert maphandle...<%s> <%s>"},
      {"maxsize", 10, &a_plink->u64MaxSize, "mem>>> failed to find the maxsize...<%s> <%s>",
       "mem>>> failed to convert maxsize...<%s> <%s>"},
  };
  // The first bad field ends the reading, and the fields before it are by then already stored, so
  // the caller must not use the link after a false answer.
  for (const Field& field : afield) {
    char szValue[64];
    if (!TagValue(a_szText, field.szTag, szValue, sizeof(szValue))) {
      OSLOG(OS_LOG_ALWAYS, field.szMissing, a_szPath, a_szText);
      return false;
    }
    if (!ToNumber(szValue, field.iBase, field.pu64)) {
      OSLOG(OS_LOG_ALWAYS, field.szBad, a_szPath, a_szText);
      return false;
    }
  }
  return true;
}

// What a failed OsMemSharedAlloc must give back.
struct Pending {
  // Both descriptors use -1 for "not held", because 0 is a valid descriptor. Each step stores what
  // it has obtained at once, so a failure in any later step can give it back.
  int iFile = -1;
  int iMapping = -1;
  void* pvView = nullptr;
  bool bLocked = false;
  bool bTemporaryCreated = false;
  const char* szPath = nullptr;

  // Releases in the reverse order of the steps: the view, the mapping, then the file. The unlock
  // and the unlink both work on the open file, so they have to come before its close. The reset at
  // the end leaves nothing to be released twice.
  void Undo() {
    if (pvView != nullptr) osp::UnmapView(pvView);
    osp::MapFileClose(iMapping);
    if (iFile >= 0) {
      if (bLocked) osp::MapFileUnlockFirstByte(iFile);
      // A temporary file goes when it is closed.
      if (bTemporaryCreated) (void)osp::MapFileUnlinkIfSame(iFile, szPath);
      osp::MapFileClose(iFile);
    }
    *this = Pending();
  }
};

// Finds a tracked mapping; logs and answers NULL otherwise. The caller holds
// the lock.
OsMemSlot* FindMapping(COsMemImpl* a_p, void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine) {
  // The slot handed back points into the manager's table, so it may be used just as long as the
  // lock is held.
  OsMemSlot* pslot = a_p->Track(OS_MEMTRACKER_FINDADDRESS, a_pvMem);
  if (pslot == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Manage didn't find mapping...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return nullptr;
  }
  // Ordinary blocks are tracked in the same table, and their slots carry no file, mapping or view
  // that the callers here could work with.
  if (pslot->eosmemtype != OS_MEMTYPE_MEMORYMAP) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> This isn't a memory mapped pointer...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return nullptr;
  }
  return pslot;
}

// Read-only is tested before copy-on-write and wins if both are set; without either the view is
// readable and writable. A remap derives its access from the slot's flags through this same
// function, so a moved view keeps the rights of the first one.
osp::MapAccess AccessOf(uint32_t a_u32MapFlags) {
  if (a_u32MapFlags & OS_MAPFLAG_READONLY) return osp::OSP_MAPACCESS_READONLY;
  if (a_u32MapFlags & OS_MAPFLAG_COPYONWRITE) return osp::OSP_MAPACCESS_COPYONWRITE;
  return osp::OSP_MAPACCESS_READWRITE;
}

void FillSettings(COsMemImpl* a_p, const OsMemSlot* a_pslot, OsMemSettings* a_posmemsettings) {
  // The index is the slot's place in the table, found by subtracting the table's start. The values
  // are copied out so that the caller can read them after the lock is gone.
  a_posmemsettings->i32Index = static_cast<int32_t>(a_pslot - a_p->m_posmemslot);
  a_posmemsettings->pvAddress = a_pslot->pvAddress;
  a_posmemsettings->eosmemtype = a_pslot->eosmemtype;
  a_posmemsettings->u64Size = a_pslot->u64Size;
  a_posmemsettings->u64Offset = a_pslot->u64Offset;
  a_posmemsettings->u32ViewSize = a_pslot->u32ViewSize;
  std::snprintf(a_posmemsettings->szName, sizeof(a_posmemsettings->szName), "%s", a_pslot->szName);
}

// Paths are kept with "/" only, so that a query finds them however they
// were written.
bool NormalisePath(const char* a_szPath, char* a_szDst, size_t a_sizeDst) {
  const size_t sizeLength = std::strlen(a_szPath);
  // The terminator needs a place too, so a 512-byte buffer takes 511 characters. A longer path is
  // refused, not cut, since a cut path could name another file.
  if (sizeLength >= a_sizeDst) return false;
  // The loop runs up to and including the terminator.
  for (size_t i = 0; i <= sizeLength; ++i) {
    a_szDst[i] = (a_szPath[i] == '\\') ? '/' : a_szPath[i];
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- alloc

namespace {

// One OsMemSharedAlloc: the request, and what its steps found and made.
struct Alloc {
  // The members without a default are filled in by OsMemSharedAlloc before the first step runs;
  // those with one are results the steps find on their way.
  EOSSHAREDALLOC eostype;
  // Kept apart from u64FileSize, which the steps may replace, so that OpenLinkedSection can still
  // tell whether the caller asked for a size.
  uint64_t u64Requested;  // the caller's size
  uint64_t u64Offset;
  int32_t i32View;
  EOSSHAREDLOCK eossharedlock;
  char szPath[512] = {};
  bool bPath;
  bool bTemporary;
  bool bCreating;
  bool bReadOnly = false;
  uint64_t u64Gran;
  uint32_t u32Flags;
  uint32_t u32MapFlags = 0;
  osp::MapAccess mapaccess = osp::OSP_MAPACCESS_READWRITE;
  Pending pending;
  uint64_t u64FileSize;
  uint64_t u64Actual = 0;
  bool bEmpty = false;
  uint64_t u64View = 0;
  char* pcPointer = nullptr;
};

// False after logging the first argument that cannot be used.
bool ArgumentsValid(EOSSHAREDALLOC a_eossharedalloc, int32_t a_i32View, EOSSHAREDLOCK a_eossharedlock,
                    const char* a_szSrcFile, int a_iSrcLine) {
  // Zero and negative views mean "up to the end" and "the whole file", and are accepted just for
  // opening a mapping that exists already.
  if (a_i32View <= 0 && a_eossharedalloc != OS_SHAREDALLOC_OPEN) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return false;
  }
  // The range test relies on the order of the enumerators, so a new kind must be placed between
  // these two to be accepted.
  if (a_eossharedalloc < OS_SHAREDALLOC_CREATE || a_eossharedalloc > OS_SHAREDALLOC_CREATETEMPORARYUNSHARED) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized a_eossharedalloc...<%d>", static_cast<int>(a_eossharedalloc));
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return false;
  }
  if (a_eossharedlock < OS_SHAREDLOCK_NONE || a_eossharedlock > OS_SHAREDLOCK_LOCKIFCREATED) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Unrecognized a_eossharedlock...<%d>", static_cast<int>(a_eossharedlock));
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return false;
  }
  return true;
}

// The flags the process's shared mode adds to the caller's, and the mapping
// flags and access they make. The caller holds the tracker lock.
void ChooseFlags(COsMemImpl* p, Alloc* a_pa) {
  // Read anew for each allocation, so a forced value still has its effect below when the mode was
  // chosen earlier.
  const int64_t i64Force = cosmem::SharedForceMemoryMap();
  // The mode is chosen once and kept in the manager. Setting it back to undefined makes the next
  // allocation choose again.
  if (p->m_eossharedmode == OS_SHAREDMODE_UNDEFINED) {
    ChooseMode(p, i64Force);
  }
  const EOSSHAREDMODE eosmode = p->m_eossharedmode;
  const EOSSHAREDALLOC eostype = a_pa->eostype;

  uint32_t& u32Flags = a_pa->u32Flags;
  if (eosmode == OS_SHAREDMODE_MAPFILEALL || eosmode == OS_SHAREDMODE_MAPPAGEFILEALL || i64Force == 2 ||
      i64Force == 4) {
    u32Flags |= OS_SHAREDFLAG_MAPALL;
  }
  // Of the forced values only 4 (page file, whole mapping) has bit 2.
  if (a_pa->bTemporary && !(u32Flags & OS_SHAREDFLAG_KEEPFILE) &&
      ((i64Force & 4) != 0 || eosmode == OS_SHAREDMODE_MAPPAGEFILEASNEEDED ||
       eosmode == OS_SHAREDMODE_MAPPAGEFILEALL)) {
    // The page-file flag sends the mapping through CreateLinkedSection, with the file holding the
    // link alone. The unshared kind also has its file opened with no sharing.
    u32Flags |= (eostype == OS_SHAREDALLOC_CREATETEMPORARY) ? OS_SHAREDFLAG_PAGEFILE
                                                            : (OS_SHAREDFLAG_PAGEFILE | OS_SHAREDFLAG_NOSHARE);
  }
  // A request to create has to write to its file, so the read-only flag takes effect just for an
  // open.
  const bool bReadOnly = eostype == OS_SHAREDALLOC_OPEN && (u32Flags & OS_SHAREDFLAG_READONLY) != 0;
  a_pa->bReadOnly = bReadOnly;

  // The caller's flags steer this one allocation, while these are stored in the slot and steer
  // later remaps and flushes. A flag that matters after the allocation must therefore be carried
  // over here.
  uint32_t& u32MapFlags = a_pa->u32MapFlags;
  if (u32Flags & OS_SHAREDFLAG_MAPALL) u32MapFlags |= OS_MAPFLAG_MAPALL;
  if (bReadOnly) u32MapFlags |= OS_MAPFLAG_READONLY;
  if (!bReadOnly && (u32Flags & OS_SHAREDFLAG_COPYONWRITE)) u32MapFlags |= OS_MAPFLAG_COPYONWRITE;
  if (a_pa->bTemporary) u32MapFlags |= OS_MAPFLAG_TEMPORARY;
  if (u32Flags & OS_SHAREDFLAG_FLUSH) u32MapFlags |= OS_MAPFLAG_FLUSH;
  if (u32Flags & OS_SHAREDFLAG_MARK) u32MapFlags |= OS_MAPFLAG_MARK;
  if (u32Flags & OS_SHAREDFLAG_TRUNCATE) u32MapFlags |= OS_MAPFLAG_TRUNCATE;
  a_pa->mapaccess = AccessOf(u32MapFlags);
}

// Opens (or makes) the file, takes its first byte when asked and sizes it.
// False when the allocation fails.
bool OpenFile(Alloc* a_pa) {
  const EOSSHAREDALLOC eostype = a_pa->eostype;
  const char* szPath = a_pa->szPath;
  Pending& pending = a_pa->pending;
  uint32_t& u32Flags = a_pa->u32Flags;
  bool bFailed = false;
  osp::MapOpen mapopen = osp::OSP_MAPOPEN_OPENEXISTING;
  switch (eostype) {
    case OS_SHAREDALLOC_OPEN: mapopen = osp::OSP_MAPOPEN_OPENEXISTING; break;
    case OS_SHAREDALLOC_OPENORCREATE: mapopen = osp::OSP_MAPOPEN_OPENALWAYS; break;
    case OS_SHAREDALLOC_CREATE: mapopen = osp::OSP_MAPOPEN_CREATEALWAYS; break;
    // Peers find temporary files by their name: a fresh file of our own
    // takes the name, whatever held it before.
    default: mapopen = osp::OSP_MAPOPEN_CREATEFRESH; break;
  }
  bool bCreated = false;
  pending.iFile = osp::MapFileOpen(szPath, mapopen, a_pa->bReadOnly, (u32Flags & OS_SHAREDFLAG_SEQUENTIAL) != 0,
                                   (u32Flags & OS_SHAREDFLAG_NOSHARE) != 0, &bCreated);
  if (pending.iFile < 0) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFile failed...<%s> %d", szPath, static_cast<int>(mapopen));
    bFailed = true;
  } else {
    // Remembered only when this call made the file, so that a later failure does not remove a file
    // that was there before.
    pending.bTemporaryCreated = a_pa->bTemporary && bCreated;
    // A lock held elsewhere does not fail the allocation. The locked flag then stays clear, and
    // the caller can learn of it through OsMemSharedIsLocked.
    if (a_pa->eossharedlock == OS_SHAREDLOCK_LOCK || (a_pa->eossharedlock == OS_SHAREDLOCK_LOCKIFCREATED && bCreated)) {
      if (osp::MapFileLockFirstByte(pending.iFile)) {
        pending.bLocked = true;
        a_pa->u32MapFlags |= OS_MAPFLAG_LOCKED;
      } else {
        OSTRACE(OS_LOG_TRACE, "mem>>> first byte is locked elsewhere...<%s>", szPath);
      }
    }
    if (!osp::MapFileSize(pending.iFile, &a_pa->u64Actual)) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> GetFileSizeEx failed...<%s>", szPath);
      bFailed = true;
    }
  }
  if (!bFailed && eostype == OS_SHAREDALLOC_OPEN) {
    // Marked apart from other failures, so that Fail can answer OS_STS_NODATA without writing
    // reports.
    if (a_pa->u64Actual == 0) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> attempt to open a 0-length shared memory file...<%s>", szPath);
      bFailed = true;
      a_pa->bEmpty = true;
    } else {
      if (a_pa->u64FileSize == 0) a_pa->u64FileSize = a_pa->u64Actual;
      // A file this short could be a link, so it is marked as one for now, and OpenLinkedSection
      // looks at its content and decides. Callers that know better keep it an ordinary file with
      // the keep-file or no-link flag.
      if (a_pa->u64Actual < OS_MEMSHARED_LINKMAX && !(u32Flags & (OS_SHAREDFLAG_KEEPFILE | OS_SHAREDFLAG_NOLINK))) {
        u32Flags |= OS_SHAREDFLAG_PAGEFILE;
      }
    }
  }
  // A file that holds or may hold a link is left at its own length, as its length is part of how a
  // link is recognised. For the others the size is rounded to whole granules: 10000 becomes 12288
  // with a granularity of 4096.
  if (!bFailed && !(u32Flags & OS_SHAREDFLAG_PAGEFILE) &&
      (a_pa->bCreating || (eostype == OS_SHAREDALLOC_OPEN && (u32Flags & OS_SHAREDFLAG_RESIZE)))) {
    // A failure here is not final: the mapping below still makes sure the
    // file is long enough.
    if (!osp::MapFileSetSize(pending.iFile, RoundUp(a_pa->u64FileSize, a_pa->u64Gran))) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> SetEndOfFile failed...");
    }
  }
  return !bFailed;
}

// A page-file section for a temporary file, and its link text in the file.
bool CreateLinkedSection(Alloc* a_pa) {
  const char* szPath = a_pa->szPath;
  Pending& pending = a_pa->pending;
  const uint64_t u64FileSize = a_pa->u64FileSize;
  // Stored in pending before the test below, so a section that was made for a size of zero is
  // closed again by the failure path.
  pending.iMapping = osp::MapSectionCreate(RoundUp(u64FileSize, a_pa->u64Gran));
  if (u64FileSize == 0 || pending.iMapping < 0) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFileMapping (pagefile) failed (size = %llu)...<%s>",
          static_cast<unsigned long long>(u64FileSize), szPath);
    return false;
  }
  char szLink[OS_MEMSHARED_LINKMAX + 64];
  // The handle is this process's own descriptor number, which means nothing without the pid beside
  // it. The size is the exact one asked for, not the rounded size of the section.
  const int iLength = std::snprintf(
      szLink, sizeof(szLink), kLinkFormat, static_cast<unsigned long long>(osp::GetCurrentProcessId()),
      reinterpret_cast<void*>(static_cast<intptr_t>(pending.iMapping)), static_cast<unsigned long long>(u64FileSize));
  // The text with its terminator has to stay below the limit, because an opener takes a file of
  // that length or more for ordinary data and would not follow the link.
  if (iLength < 0 || static_cast<size_t>(iLength) + 1 >= OS_MEMSHARED_LINKMAX) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> requested XML link is too large...<%s> %llu %d", szPath,
          static_cast<unsigned long long>(u64FileSize), iLength);
    return false;
  }
  if (!osp::MapFileWriteAt(pending.iFile, szLink, static_cast<size_t>(iLength) + 1, 0)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFileMapping (link) failed...<%s>", szPath);
    return false;
  }
  return true;
}

// A file that may hold a link to another process's section: opens that
// section, or takes the file as an ordinary short one.
bool OpenLinkedSection(Alloc* a_pa) {
  const char* szPath = a_pa->szPath;
  Pending& pending = a_pa->pending;
  const uint64_t u64Actual = a_pa->u64Actual;
  char szLink[OS_MEMSHARED_LINKMAX] = {};
  size_t sizeRead = 0;
  // Reached when the caller itself asked for the page file with a long file, since OpenFile sets
  // the flag just for files under the limit.
  if (u64Actual >= OS_MEMSHARED_LINKMAX) {
    OSLOG(OS_LOG_ALWAYS, "XML link overflow...(got %llu, but only have %d)", static_cast<unsigned long long>(u64Actual),
          static_cast<int>(OS_MEMSHARED_LINKMAX));
    return false;
  }
  if (!osp::MapFileReadAt(pending.iFile, szLink, sizeof(szLink) - 1, 0, &sizeRead)) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> MapViewOfFile failed...<%s> %llu %d", szPath,
          static_cast<unsigned long long>(u64Actual), static_cast<int>(osp::GetLastError()));
    return false;
  }
  if (sizeRead < kLinkMagicLength || std::memcmp(szLink, kLinkMagic, kLinkMagicLength) != 0) {
    // No section is opened here, so iMapping stays at -1 and MakeMapping goes on to map the file
    // itself.
    a_pa->u32Flags &= ~OS_SHAREDFLAG_PAGEFILE;  // an ordinary short file
    return true;
  }
  // The read above asked for one byte less than the buffer holds, which leaves room for this
  // terminator.
  szLink[sizeRead] = 0;
  Link link{};
  int iStage = 0;
  if (!ParseLink(szPath, szLink, &link)) return false;
  // The stage tells which of the two steps failed, finding the process or taking over its handle,
  // and picks the message below.
  if ((pending.iMapping = osp::MapSectionOpen(link.u64Pid, static_cast<int64_t>(link.u64Handle), a_pa->bReadOnly,
                                              link.u64MaxSize, &iStage)) < 0) {
    OSLOG(OS_LOG_ALWAYS,
          iStage == 1 ? "mem>>> OpenProcess failed...<%s> <%s>" : "mem>>> DuplicateHandle failed...<%s> <%s>", szPath,
          szLink);
    return false;
  }
  // The test looks at the caller's size because u64FileSize may by now be the length of the link
  // text, which OpenFile filled in for a request of zero. A request larger than the section is cut
  // to the section's size; a smaller one stands.
  if (a_pa->u64Requested == 0 || a_pa->u64Requested > link.u64MaxSize) {
    a_pa->u64FileSize = link.u64MaxSize;
  }
  return true;
}

// A plain mapping of the file, or of an unnamed section without a path.
bool MapPlain(Alloc* a_pa) {
  const char* szPath = a_pa->szPath;
  Pending& pending = a_pa->pending;
  const uint64_t u64FileSize = a_pa->u64FileSize;
  // A read-only file cannot be made longer, so a size beyond its real end fails, whereas a
  // writable one is first grown to the size needed.
  if (a_pa->bPath) {
    // Nothing is mapped past the end of the file: touching such pages
    // would kill the process.
    if (u64FileSize == 0 ||
        (a_pa->bReadOnly ? u64FileSize > a_pa->u64Actual : !osp::MapFileEnsureSize(pending.iFile, u64FileSize))) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFileMapping failed...<%s>", szPath);
      return false;
    }
    // The mapping gets a descriptor of its own, so file and mapping can be closed separately, just
    // as with a section.
    if ((pending.iMapping = osp::MapDup(pending.iFile)) < 0) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFileMapping failed...<%s>", szPath);
      return false;
    }
  } else if (u64FileSize == 0 || (pending.iMapping = osp::MapSectionCreate(RoundUp(u64FileSize, a_pa->u64Gran))) < 0) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFileMapping (pagefile) failed (size = %llu)...<%s>",
          static_cast<unsigned long long>(u64FileSize), "");
    return false;
  }
  return true;
}

// Picks between three ways: a new section with a link for a temporary file, a link to follow for
// other files marked as page file, and a plain mapping for the rest. Without a path there is no
// file to hold a link, so an unnamed request is always mapped plainly.
bool MakeMapping(Alloc* a_pa) {
  const bool bPageFile = (a_pa->u32Flags & OS_SHAREDFLAG_PAGEFILE) != 0;
  if (bPageFile && a_pa->bPath && a_pa->bTemporary) {
    if (!CreateLinkedSection(a_pa)) return false;
  } else if (bPageFile && a_pa->bPath) {
    if (!OpenLinkedSection(a_pa)) return false;
  }
  // Still empty both when no link was involved and when the supposed link was an ordinary short
  // file.
  if (a_pa->pending.iMapping < 0) return MapPlain(a_pa);
  return true;
}

// Maps the view the caller asked for; it ends with the file.
bool MapTheView(Alloc* a_pa) {
  const uint64_t u64FileSize = a_pa->u64FileSize;
  const uint64_t u64Offset = a_pa->u64Offset;
  const int32_t i32View = a_pa->i32View;
  const uint64_t u64Gran = a_pa->u64Gran;
  Pending& pending = a_pa->pending;
  uint64_t& u64View = a_pa->u64View;
  char*& pcPointer = a_pa->pcPointer;
  // This sets a wish, which is then cut at the end of the file. With a size of 10000, an offset of
  // 5000 and a view of 8000, the view ends up as 5000 bytes.
  if (i32View > 0) {
    u64View = static_cast<uint64_t>(i32View);
    if (u64FileSize <= UINT32_MAX && u64View > u64FileSize) u64View = u64FileSize;
  } else if (i32View == 0) {
    // If the offset lies beyond the size this subtraction wraps, which does no harm, because the
    // next test sets the view to zero.
    u64View = u64FileSize - RoundDown(u64Offset, u64Gran);
  } else {
    u64View = u64FileSize;
  }
  // Tested before the subtraction in the other branch, which would wrap for an offset past the
  // end.
  if (u64Offset >= u64FileSize) {
    u64View = 0;
  } else if (u64View > u64FileSize - u64Offset) {
    u64View = u64FileSize - u64Offset;
  }
  // The slot keeps the view size in 32 bits, so a larger view is refused and not stored cut short.
  // No system call has failed at this point, hence the fixed error number in the message.
  if (u64View == 0 || u64View > UINT32_MAX) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> MapViewOfFile failed...<%s> %llu %d (%d)", a_pa->szPath,
          static_cast<unsigned long long>(u64Offset), static_cast<int>(i32View), EINVAL);
    return false;
  }
  // Everything is mapped from the start and the caller gets a pointer into it, so that a remap can
  // later move within the same view.
  if (a_pa->u32Flags & OS_SHAREDFLAG_MAPALL) {
    pending.pvView =
        osp::MapView(pending.iMapping, 0, static_cast<size_t>(RoundUp(u64FileSize, u64Gran)), a_pa->mapaccess);
    pcPointer = pending.pvView ? static_cast<char*>(pending.pvView) + u64Offset : nullptr;
  } else {
    // A view has to start on a granule, so it starts at or before the offset and the pointer is
    // moved up by the difference. For offset 5000 and view 5000 with a granularity of 4096, the
    // view starts at 4096, covers 5904 bytes, and the pointer is its base plus 904.
    const uint64_t u64Aligned = RoundDown(u64Offset, u64Gran);
    const uint64_t u64Part = u64Offset - u64Aligned;
    pending.pvView =
        osp::MapView(pending.iMapping, u64Aligned, static_cast<size_t>(u64Part + u64View), a_pa->mapaccess);
    pcPointer = pending.pvView ? static_cast<char*>(pending.pvView) + u64Part : nullptr;
  }
  if (pcPointer == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> MapViewOfFile failed...<%s> %llu %d (%d)", a_pa->szPath,
          static_cast<unsigned long long>(u64Offset), static_cast<int>(i32View), static_cast<int>(osp::GetLastError()));
    return false;
  }
  return true;
}

// Enters the mapping in the tracker and counts it.
bool TrackMapping(COsMemImpl* p, const Alloc& a_a, const char* a_szSrcFile, int a_iSrcLine) {
  char* pcPointer = a_a.pcPointer;
  const uint64_t u64FileSize = a_a.u64FileSize;
  // The block is known by the pointer the caller receives, which is not always the start of the
  // view.
  OsMemSlot* pslot = p->Track(OS_MEMTRACKER_ADD, pcPointer);
  if (pslot == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Manage failed...<%s>", a_a.szPath);
    return false;
  }
  pslot->eosmemtype = OS_MEMTYPE_MEMORYMAP;
  pslot->u64Size = u64FileSize;
  pslot->u64Offset = a_a.u64Offset;
  pslot->u32ViewSize = static_cast<uint32_t>(a_a.u64View);
  std::snprintf(pslot->szName, sizeof(pslot->szName), "%s", a_a.szPath);
  pslot->u32MapFlags = a_a.u32MapFlags;
  // From here the slot holds both descriptors. Nothing after this point may fail, or Undo would
  // close what a tracked slot still names.
  pslot->hFile = a_a.pending.iFile;
  pslot->hMapping = a_a.pending.iMapping;
  if (cosmem::SharedFlushes(a_a.u32MapFlags)) {
    (void)osp::FlushView(pcPointer);
  }
  ++p->m_i32AC;
  ++p->m_i32CC;
  // The whole mapped size is counted, not the view, so moving the view leaves the byte counter
  // alone and a cut in a remap has to take off the difference.
  p->m_u64CB += u64FileSize;
  if (p->m_u64CB > p->m_u64PB) p->m_u64PB = p->m_u64CB;
  OSTRACEAT(a_szSrcFile, a_iSrcLine, OS_LOG_MEMVIRTUAL,
            "mem>>> f+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu %s",
            static_cast<void*>(pcPointer), static_cast<unsigned long long>(u64FileSize), p->m_i32AC, p->m_i32FC,
            p->m_i32CC, static_cast<unsigned long long>(p->m_u64CB), static_cast<unsigned long long>(p->m_u64PB),
            a_a.szPath);
  return true;
}

// Gives back what the failed allocation took, lets go of the lock and
// reports the failure.
void Fail(COsMemImpl* p, Alloc* a_pa, const char* a_szSrcFile, int a_iSrcLine, EOSSTS* a_peossts) {
  // Done while the lock is still held; the unlock that follows matches the Lock in
  // OsMemSharedAlloc, so that function must not unlock again on failure.
  a_pa->pending.Undo();
  p->Unlock();
  if (a_pa->bEmpty) {
    // An empty file is "not there", not a memory failure.
    if (a_peossts != nullptr) *a_peossts = OS_STS_NODATA;
    return;
  }
  ErrorHere(a_szSrcFile, a_iSrcLine);
  // The flag is for callers that expect failures and do not want a memory report for each one.
  if (!(a_pa->u32Flags & OS_SHAREDFLAG_NOREPORT)) {
    // The reports run without our lock so that they may allocate.
    p->DumpSlots(nullptr, true);
    DumpSystem("QxrMemCrash.txt");
  }
}

}  // namespace

void* OsMemSharedAlloc(EOSSHAREDALLOC a_eossharedalloc, const char* a_szFile, uint64_t a_u64FileSize,
                       uint64_t a_u64Offset, int32_t a_i32View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags,
                       const char* a_szSrcFile, int a_iSrcLine, EOSSTS* a_peossts) {
  // Set first so that the early returns below need not do it; later just success or an empty file
  // changes it.
  if (a_peossts != nullptr) {
    *a_peossts = OS_STS_FAIL;
  }
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> m_posmemimpl is null...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return nullptr;
  }
  if (!ArgumentsValid(a_eossharedalloc, a_i32View, a_eossharedlock, a_szSrcFile, a_iSrcLine)) return nullptr;
  Alloc a;
  a.bPath = a_szFile != nullptr && a_szFile[0] != 0;
  // Checked before anything is opened or locked, so a path that is too long needs no undoing.
  if (a.bPath && !NormalisePath(a_szFile, a.szPath, sizeof(a.szPath))) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> CreateFile failed...<%s> %d", a_szFile, static_cast<int>(a_eossharedalloc));
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return nullptr;
  }
  a.eostype = a_eossharedalloc;
  a.u64Requested = a_u64FileSize;
  a.u64Offset = a_u64Offset;
  a.i32View = a_i32View;
  a.eossharedlock = a_eossharedlock;
  a.u64Gran = osp::MapGranularity();
  a.bTemporary = a.eostype == OS_SHAREDALLOC_CREATETEMPORARY || a.eostype == OS_SHAREDALLOC_CREATETEMPORARYUNSHARED;
  a.bCreating = a.eostype == OS_SHAREDALLOC_CREATE || a.bTemporary;
  a.u32Flags = a_u32Flags;
  // Points into this same object, so the Alloc must not be copied or moved while pending is in
  // use.
  a.pending.szPath = a.szPath;
  a.u64FileSize = a_u64FileSize;

  // Held from the choice of the mode until the slot is filled in, so that no other thread sees a
  // half-made mapping or picks the mode at the same time.
  p->Lock();
  ChooseFlags(p, &a);
  // The order matters, as each step uses what the one before it left in the Alloc, and the first
  // failure skips the rest. Without a path no file is opened, and the steps go straight to an
  // unnamed section.
  if ((a.bPath && !OpenFile(&a)) || !MakeMapping(&a) || !MapTheView(&a) ||
      !TrackMapping(p, a, a_szSrcFile, a_iSrcLine)) {
    Fail(p, &a, a_szSrcFile, a_iSrcLine, a_peossts);
    return nullptr;
  }
  p->Unlock();
  if (a_peossts != nullptr) *a_peossts = OS_STS_SUCCESS;
  return a.pcPointer;
}

// ---------------------------------------------------------------- locks and flush

namespace {

// The manager for an operation on a mapping; NULL, logged at the caller's
// position, without a manager or a block.
COsMemImpl* ImplFor(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine) {
  COsMemImpl* p = Impl();
  if (p == nullptr || a_pvMem == nullptr) {
    // Both causes share one exit, and a missing manager is reported first when both apply.
    OSLOG(OS_LOG_ALWAYS, p == nullptr ? "mem>>> m_posmemimpl is null..." : "mem>>> a_pvMem is NULL...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return nullptr;
  }
  return p;
}

}  // namespace

EOSSTS OsMemSharedLock(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine) {
  COsMemImpl* p = ImplFor(a_pvMem, a_szSrcFile, a_iSrcLine);
  if (p == nullptr) return OS_STS_FAIL;
  p->Lock();
  // This is also the answer for a pointer that is not a tracked mapping, for a mapping without a
  // file, and when the first byte is held elsewhere. OS_STS_FAIL is kept for a missing manager or
  // a NULL pointer.
  EOSSTS eossts = OS_STS_UNLOCKED;
  if (OsMemSlot* pslot = FindMapping(p, a_pvMem, a_szSrcFile, a_iSrcLine)) {
    // A mapping that already holds the lock answers at once without asking the file again. Locks
    // are not counted, so one unlock ends it however often it was locked.
    if (pslot->u32MapFlags & OS_MAPFLAG_LOCKED) {
      eossts = OS_STS_LOCKED;
    } else if (pslot->hFile >= 0 && osp::MapFileLockFirstByte(static_cast<int>(pslot->hFile))) {
      pslot->u32MapFlags |= OS_MAPFLAG_LOCKED;
      eossts = OS_STS_LOCKED;
    }
  }
  p->Unlock();
  return eossts;
}

EOSSTS OsMemSharedIsLocked(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine) {
  COsMemImpl* p = ImplFor(a_pvMem, a_szSrcFile, a_iSrcLine);
  if (p == nullptr) return OS_STS_FAIL;
  p->Lock();
  EOSSTS eossts = OS_STS_UNLOCKED;
  if (OsMemSlot* pslot = FindMapping(p, a_pvMem, a_szSrcFile, a_iSrcLine)) {
    // Answers from the flag in the slot and does not ask the file, so a lock held by someone else
    // shows as unlocked here.
    if (pslot->u32MapFlags & OS_MAPFLAG_LOCKED) eossts = OS_STS_LOCKED;
  }
  p->Unlock();
  return eossts;
}

EOSSTS OsMemSharedUnlock(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine) {
  COsMemImpl* p = ImplFor(a_pvMem, a_szSrcFile, a_iSrcLine);
  if (p == nullptr) return OS_STS_FAIL;
  p->Lock();
  if (OsMemSlot* pslot = FindMapping(p, a_pvMem, a_szSrcFile, a_iSrcLine)) {
    // Just a lock recorded by this mapping is let go, and the flag is cleared with it so that a
    // second unlock does nothing. The answer is the same whether or not there was a lock.
    if (pslot->u32MapFlags & OS_MAPFLAG_LOCKED) {
      osp::MapFileUnlockFirstByte(static_cast<int>(pslot->hFile));
      pslot->u32MapFlags &= ~OS_MAPFLAG_LOCKED;
    }
  }
  p->Unlock();
  return OS_STS_UNLOCKED;
}

EOSSTS OsMemSharedFlush(void* a_pvMem) {
  COsMemImpl* p = Impl();
  if (p == nullptr || a_pvMem == nullptr) {
    OSLOG(OS_LOG_ALWAYS, p == nullptr ? "mem>>> m_posmemimpl is null..." : "mem>>> a_pvMem is NULL...");
    return OS_STS_FAIL;
  }
  p->Lock();
  EOSSTS eossts = OS_STS_FAIL;
  if (OsMemSlot* pslot = FindMapping(p, a_pvMem, nullptr, 0)) {
    // The status says that the mapping was found; a flush that does not succeed is reported
    // through the log.
    eossts = OS_STS_SUCCESS;
    if (!osp::FlushView(pslot->pvAddress)) {
      OSLOG(OS_LOG_ERROR, "mem>>> FlushViewOfFile failed...<%s>", pslot->szName);
    }
  }
  p->Unlock();
  return eossts;
}

// ---------------------------------------------------------------- remap

void* OsMemSharedRemap(void* a_pvMem, uint64_t a_u64Offset, uint32_t a_u32View, const char* a_szSrcFile, int a_iSrcLine,
                       bool a_bLock, uint64_t a_u64FileSize) {
  COsMemImpl* p = Impl();
  if (p == nullptr || a_pvMem == nullptr) {
    OSLOG(OS_LOG_ALWAYS, p == nullptr ? "mem>>> m_posmemimpl is null..." : "mem>>> a_pvMem is NULL...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    return nullptr;
  }
  // With a_bLock false the caller must already hold the tracker lock, and each return below leaves
  // it in the state it was in on entry.
  if (a_bLock) p->Lock();
  OsMemSlot* pslot = FindMapping(p, a_pvMem, a_szSrcFile, a_iSrcLine);
  // Both 0 and UINT64_MAX mean that the size stays. A cut also needs a size smaller than the
  // present one and a mapping that is backed by its file, so a remap does not make a mapping grow.
  const bool bCut = pslot != nullptr && a_u64FileSize != 0 && a_u64FileSize != UINT64_MAX &&
                    a_u64FileSize < pslot->u64Size && cosmem::SharedFileBacked(pslot);
  const uint64_t u64NewSize = bCut ? a_u64FileSize : (pslot ? pslot->u64Size : 0);
  // Measured against the size after the cut, so the new view cannot start in the part that is
  // about to go. Clearing pslot sends this case through the same exit as a mapping that was not
  // found.
  if (pslot != nullptr && a_u64Offset >= u64NewSize) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> The offset is larger than the file...");
    ErrorHere(a_szSrcFile, a_iSrcLine);
    pslot = nullptr;
  }
  if (pslot == nullptr) {
    if (a_bLock) p->Unlock();
    return nullptr;
  }
  const uint64_t u64Gran = osp::MapGranularity();
  char* pcNew = nullptr;
  uint64_t u64Offset = a_u64Offset;
  uint64_t u64View = 0;

  if (pslot->u32MapFlags & OS_MAPFLAG_MAPALL) {
    // One view of everything: only the pointer moves.
    pcNew = static_cast<char*>(a_pvMem) - pslot->u64Offset + a_u64Offset;
    // The pointer goes back by the old offset to the start and forward by the new one: from offset
    // 4096 to 10000 it moves up by 5904 bytes. The view size is just bookkeeping here, limited to
    // what lies behind the new offset.
    u64View = a_u32View;
    if (u64View > pslot->u64Size - a_u64Offset) u64View = pslot->u64Size - a_u64Offset;
  } else {
    uint64_t u64Aligned = 0;
    uint64_t u64Part = 0;
    if (a_u32View != 0) {
      // Same alignment as in MapTheView. With a size of 10000, an offset of 9000, a view of 4000
      // and a granularity of 4096, the map starts at 8192, the part is 808, the view is cut to
      // 1000, and 1808 bytes are mapped.
      u64Aligned = RoundDown(a_u64Offset, u64Gran);
      u64Part = a_u64Offset - u64Aligned;
      u64View = a_u32View;
      if (u64View > u64NewSize - a_u64Offset) u64View = u64NewSize - a_u64Offset;
    } else {
      // A view of zero asks for no particular place: the mapping moves to its start with one
      // granule, or the whole of it if it is smaller.
      u64Offset = 0;
      u64View = u64Gran < u64NewSize ? u64Gran : u64NewSize;
    }
    if (cosmem::SharedFlushes(pslot->u32MapFlags)) {
      (void)osp::FlushView(a_pvMem);
    }
    // The new view is made before the old one goes, so that a failure leaves
    // the caller's view as it was.
    void* pvBase = osp::MapView(static_cast<int>(pslot->hMapping), u64Aligned, static_cast<size_t>(u64Part + u64View),
                                AccessOf(pslot->u32MapFlags));
    if (pvBase == nullptr) {
      OSLOG(OS_LOG_ALWAYS,
            "mem>>> MapViewOfFile failed...<%s> 0x%0x uoff=%llu uview=%llu coff=%llu cview=%llu pagesize=%llu "
            "aview=%llu size=%llu",
            pslot->szName, static_cast<unsigned>(pslot->u32MapFlags), static_cast<unsigned long long>(a_u64Offset),
            static_cast<unsigned long long>(a_u32View), static_cast<unsigned long long>(pslot->u64Offset),
            static_cast<unsigned long long>(pslot->u32ViewSize), static_cast<unsigned long long>(u64Gran),
            static_cast<unsigned long long>(u64Part + u64View), static_cast<unsigned long long>(u64NewSize));
      OSTRACEAT(a_szSrcFile, a_iSrcLine, OS_LOG_MEMVIRTUAL, "mem>>> remap: %p --> %p %9llu %9d %s", a_pvMem,
                static_cast<void*>(nullptr), static_cast<unsigned long long>(a_u64Offset), static_cast<int>(a_u32View),
                pslot->szName[0] ? pslot->szName : "(null file)");
      if (a_bLock) p->Unlock();
      return nullptr;
    }
    pcNew = static_cast<char*>(pvBase) + u64Part;
    // The new view is in place by now, so a failure is logged and the remap still completes.
    if (!osp::UnmapView(a_pvMem)) {
      OSLOG(OS_LOG_ALWAYS, "mem>>> UnmapViewOfFile failed...we'll keep going...");
    }
    // The old view is gone and the new one ends within the new size, so this mapping no longer
    // reaches into the part that is cut off.
    if (bCut) {
      const int iFile = static_cast<int>(pslot->hFile);
      uint64_t u64Now = 0;
      // The file keeps whole units while the slot takes the exact size: a cut to 100000 leaves a
      // file of 131072 bytes. The comparison below makes sure that the rounding does not lengthen
      // a shorter file.
      const uint64_t u64End = RoundUp(a_u64FileSize, kCutUnit);
      if (osp::MapFileSize(iFile, &u64Now) && u64End < u64Now && !osp::MapFileSetSize(iFile, u64End)) {
        OSLOG(OS_LOG_ALWAYS, "mem>>> SetEndOfFile failed...");
      }
      (void)osp::MapFileSync(iFile);
      // Has to run before the slot's size is overwritten, as the difference is taken from the old
      // value. The peak stays as it is.
      p->m_u64CB -= pslot->u64Size - a_u64FileSize;
      pslot->u64Size = a_u64FileSize;
    }
  }
  // Gives the existing slot the new address and keeps its name, flags and descriptors. The
  // counters stay untouched, because a moved view is still the same mapping.
  OsMemSlot* pslotNew = p->Track(OS_MEMTRACKER_REPLACE, nullptr, nullptr, nullptr, pcNew, pslot);
  if (pslotNew == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> Manage failed...");
  } else {
    // The offset must match the pointer just stored, since the next remap of a fully mapped block
    // subtracts it to find the start of the view.
    pslotNew->u64Offset = u64Offset;
    pslotNew->u32ViewSize = static_cast<uint32_t>(u64View);
  }
  OSTRACEAT(a_szSrcFile, a_iSrcLine, OS_LOG_MEMVIRTUAL, "mem>>> remap: %p --> %p %9llu %9d %s", a_pvMem,
            static_cast<void*>(pcNew), static_cast<unsigned long long>(u64Offset), static_cast<int>(u64View),
            pslot->szName[0] ? pslot->szName : "(null file)");
  if (a_bLock) p->Unlock();
  return pcNew;
}

// ---------------------------------------------------------------- queries

EOSSTS OsMemSharedQuery(void* a_pvMem, OsMemSettings* a_posmemsettings, bool a_bQuiet) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> m_posmemimpl is null...");
    return OS_STS_FAIL;
  }
  if (a_pvMem == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_pvMem is NULL...");
    return OS_STS_FAIL;
  }
  if (a_posmemsettings == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_posmemsettings is NULL...");
    return OS_STS_FAIL;
  }
  p->Lock();
  // The kind is not checked here, so a query also answers for tracked blocks that are not
  // mappings; eosmemtype in the settings tells them apart.
  OsMemSlot* pslot = p->Track(OS_MEMTRACKER_FINDADDRESS, a_pvMem);
  // Copied before the unlock, because another thread could free or reuse the slot afterwards.
  // Below the unlock pslot is only compared with NULL.
  if (pslot != nullptr) FillSettings(p, pslot, a_posmemsettings);
  p->Unlock();
  if (pslot == nullptr) {
    if (a_bQuiet) {
      OSTRACE(OS_LOG_TRACE, "mem>>> Manage didn't find mapping (this is okay)...%p", a_pvMem);
    } else {
      OSLOG(OS_LOG_ALWAYS, "mem>>> Manage didn't find mapping...%p", a_pvMem);
    }
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsMemSharedQueryFile(const char* a_szFile, OsMemSettings* a_posmemsettings, bool a_bQuiet) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> m_posmemimpl is null...");
    return OS_STS_FAIL;
  }
  if (a_szFile == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_szFile is NULL...");
    return OS_STS_FAIL;
  }
  if (a_posmemsettings == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> a_posmemsettings is NULL...");
    return OS_STS_FAIL;
  }
  char szPath[512];
  OsMemSlot* pslot = nullptr;
  // The same conversion as in the allocation, so a path written with backslashes still finds its
  // slot. A path too long for the buffer could not have been allocated either and is reported as
  // not found.
  if (NormalisePath(a_szFile, szPath, sizeof(szPath))) {
    p->Lock();
    pslot = p->Track(OS_MEMTRACKER_FINDNAME, nullptr, szPath);
    if (pslot != nullptr) FillSettings(p, pslot, a_posmemsettings);
    p->Unlock();
  }
  if (pslot == nullptr) {
    if (a_bQuiet) {
      OSTRACE(OS_LOG_TRACE, "mem>>> Manage didn't find mapping (this is okay)...<%s>", a_szFile);
    } else {
      OSLOG(OS_LOG_ALWAYS, "mem>>> Manage didn't find mapping...<%s>", a_szFile);
    }
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------- mode and checks

size_t OsMemGetGranularity() {
  // Asked for once, on the first call, and kept for the life of the process.
  static const size_t s_size = osp::MapGranularity();
  return s_size;
}

EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode) {
  COsMemImpl* p = Impl();
  if (p == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "mem>>> m_posmemimpl is null...");
    // Undefined can therefore mean either that there is no manager or that no mode had been chosen
    // yet.
    return OS_SHAREDMODE_UNDEFINED;
  }
  p->Lock();
  const EOSSHAREDMODE eosOld = p->m_eossharedmode;
  // Taken as it is, without a range check. Mappings that exist already keep the flags stored in
  // their slots, so the change affects later allocations.
  p->m_eossharedmode = a_eossharedmode;
  p->Unlock();
  if (const char* szName = ModeName(a_eossharedmode)) {
    OSTRACE(OS_LOG_TRACE, "mem>>> new shared mode is %s", szName);
  } else {
    OSTRACE(OS_LOG_TRACE, "mem>>> new shared mode is unknown...%d", static_cast<int>(a_eossharedmode));
  }
  return eosOld;
}

EOSSTS COsMem::SetSharedModeQuiet(EOSSHAREDMODE a_eossharedmode, const char* /*a_szFile*/, int /*a_iLine*/) {
  if (m_posmemimpl == nullptr) return OS_STS_FAIL;
  // Works on this object's own manager, not on the global one that the free functions look up.
  m_posmemimpl->Lock();
  m_posmemimpl->m_eossharedmode = a_eossharedmode;
  m_posmemimpl->Unlock();
  return OS_STS_SUCCESS;
}

EOSSTS OsMemSharedCheck(void* a_pvMem) {
  COsMemImpl* p = Impl();
  if (p == nullptr || a_pvMem == nullptr) {
    OSLOG(OS_LOG_ALWAYS, p == nullptr ? "mem>>> m_posmemimpl is null..." : "mem>>> a_pvMem is NULL...");
    return OS_STS_FAIL;
  }
  p->Lock();
  (void)FindMapping(p, a_pvMem, nullptr, 0);
  p->Unlock();
  // The search is made for the messages it logs about an unknown or unsuitable pointer. The status
  // says only that the check could be carried out.
  return OS_STS_SUCCESS;
}

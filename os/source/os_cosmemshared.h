// Views of memory that other processes can map too: a view of a file, of a
// temporary file deleted when freed, or of an unnamed page-file section that
// other processes reach through a small link text written into the file. The
// views are tracked by the memory manager as kind 4 and closed by OsMemFree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmem.h"
#include "os_cossts.h"

// What OsMemSharedAlloc does with the file.
enum EOSSHAREDALLOC : int32_t {
  OS_SHAREDALLOC_CREATE = 1,                   // created anew (an existing file is emptied)
  OS_SHAREDALLOC_CREATETEMPORARY = 2,          // as 1, deleted when freed; page-file backed in modes 3 and 4
  OS_SHAREDALLOC_OPEN = 3,                     // must exist; the only type that takes a view size of -1
  OS_SHAREDALLOC_OPENORCREATE = 4,             // opened, created when missing
  OS_SHAREDALLOC_CREATETEMPORARYUNSHARED = 5,  // as 2; page-file backed, the file is not shared either
};

// The lock on the file's first byte.
enum EOSSHAREDLOCK : int32_t {
  OS_SHAREDLOCK_NONE = 1,
  OS_SHAREDLOCK_LOCK = 2,           // without waiting
  OS_SHAREDLOCK_LOCKIFCREATED = 3,  // only when the call created the file
};

// Flags of OsMemSharedAlloc.
constexpr uint32_t OS_SHAREDFLAG_MAPALL = 0x1;     // one view of the whole mapping
constexpr uint32_t OS_SHAREDFLAG_PAGEFILE = 0x2;   // page-file backing through a link file
constexpr uint32_t OS_SHAREDFLAG_KEEPFILE = 0x4;   // temporary files keep file backing
constexpr uint32_t OS_SHAREDFLAG_NOLINK = 0x8;     // with 0x4: an opened file is never a link
constexpr uint32_t OS_SHAREDFLAG_READONLY = 0x10;  // type 3: read-only
constexpr uint32_t OS_SHAREDFLAG_RESIZE = 0x20;    // type 3: resize the file as the creating types do
constexpr uint32_t OS_SHAREDFLAG_COPYONWRITE = 0x40;
constexpr uint32_t OS_SHAREDFLAG_TRUNCATE = 0x80;  // when freed, cut the file to its recorded size
constexpr uint32_t OS_SHAREDFLAG_SEQUENTIAL = 0x100;
constexpr uint32_t OS_SHAREDFLAG_MARK = 0x200;   // recorded as mapping flag 0x40
constexpr uint32_t OS_SHAREDFLAG_FLUSH = 0x400;  // when freed, flush the file to disk
constexpr uint32_t OS_SHAREDFLAG_NOSHARE = 0x800;
constexpr uint32_t OS_SHAREDFLAG_NOREPORT = 0x1000;  // on failure, write no memory report

// Mapping flags recorded in the tracked slot.
constexpr uint32_t OS_MAPFLAG_LOCKED = 0x1;  // this mapping holds the first-byte lock
constexpr uint32_t OS_MAPFLAG_MAPALL = 0x2;
constexpr uint32_t OS_MAPFLAG_READONLY = 0x4;
constexpr uint32_t OS_MAPFLAG_COPYONWRITE = 0x8;
constexpr uint32_t OS_MAPFLAG_TEMPORARY = 0x10;
constexpr uint32_t OS_MAPFLAG_FLUSH = 0x20;
constexpr uint32_t OS_MAPFLAG_MARK = 0x40;
constexpr uint32_t OS_MAPFLAG_TRUNCATE = 0x80;

// The link text: fewer than 256 bytes with its terminator.
constexpr size_t OS_MEMSHARED_LINKMAX = 256;

// The answer of the queries.
struct OsMemSettings {
  int32_t i32Index;
  void* pvAddress;
  EOSMEMTYPE eosmemtype;
  uint64_t u64Size;
  uint64_t u64Offset;
  uint32_t u32ViewSize;
  char szName[512];
};

// A view at the offset, or NULL. The status out is OS_STS_FAIL while the call
// runs, OS_STS_SUCCESS on success and OS_STS_NODATA when an existing file is
// empty.
void* OsMemSharedAlloc(EOSSHAREDALLOC a_eossharedalloc, const char* a_szFile, uint64_t a_u64FileSize,
                       uint64_t a_u64Offset, int32_t a_i32View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags,
                       const char* a_szSrcFile, int a_iSrcLine, EOSSTS* a_peossts);
// OS_STS_LOCKED when the mapping holds its file's first-byte lock after the
// call, else OS_STS_UNLOCKED.
EOSSTS OsMemSharedLock(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine);
EOSSTS OsMemSharedIsLocked(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine);
EOSSTS OsMemSharedUnlock(void* a_pvMem, const char* a_szSrcFile, int a_iSrcLine);
EOSSTS OsMemSharedFlush(void* a_pvMem);
// The view moved to a new offset and size (the old pointer is no longer
// valid), or NULL. A new file size below the recorded one cuts the file;
// 0 and -1 leave it.
void* OsMemSharedRemap(void* a_pvMem, uint64_t a_u64Offset, uint32_t a_u32View, const char* a_szSrcFile, int a_iSrcLine,
                       bool a_bLock, uint64_t a_u64FileSize);
EOSSTS OsMemSharedQuery(void* a_pvMem, OsMemSettings* a_posmemsettings, bool a_bQuiet);
EOSSTS OsMemSharedQueryFile(const char* a_szFile, OsMemSettings* a_posmemsettings, bool a_bQuiet);
size_t OsMemGetGranularity();
EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode);
EOSSTS OsMemSharedCheck(void* a_pvMem);

// The process's memory manager: every block the library allocates for its own
// use is counted, remembered in a fixed table of slots with its kind, size and
// name, traced at the caller's level, and freed the way it was obtained.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coslog.h"
#include "os_cossts.h"
#include "os_costestaccess.h"

constexpr int OS_MEM_SLOTS = 2048;
// Bytes added behind every ordinary block.
constexpr size_t OS_MEM_EXTRA = 64;

enum EOSMEMTYPE : int32_t {
  OS_MEMTYPE_UNDEFINED = 0,
  OS_MEMTYPE_MALLOC = 1,
  OS_MEMTYPE_GLOBALALLOC = 2,
  OS_MEMTYPE_VIRTUAL = 3,
  OS_MEMTYPE_MEMORYMAP = 4,
  OS_MEMTYPE_EXTERNAL = 5,
  OS_MEMTYPE_DSM = 6,
  OS_MEMTYPE_LAST = 7,
};

enum EOSMEMMETHOD : int32_t {
  OS_MEMMETHOD_MALLOC = 1,
  OS_MEMMETHOD_GLOBALALLOC = 2,
};

enum EOSMEMTRACKER : int32_t {
  OS_MEMTRACKER_ADD = 1,
  OS_MEMTRACKER_REMOVE = 2,
  OS_MEMTRACKER_FINDADDRESS = 3,
  OS_MEMTRACKER_FINDNAME = 4,
  OS_MEMTRACKER_FINDNAMEPART = 5,
  OS_MEMTRACKER_REPLACE = 6,
};

enum EOSMEMACCESS : int32_t {
  OS_MEMACCESS_READONLY = 1,
  OS_MEMACCESS_READWRITE = 2,
};

// The backing choice of shared mappings; kept here, used by the mappings.
enum EOSSHAREDMODE : int32_t {
  OS_SHAREDMODE_UNDEFINED = 0,
  OS_SHAREDMODE_MAPFILEASNEEDED = 1,
  OS_SHAREDMODE_MAPFILEALL = 2,
  OS_SHAREDMODE_MAPPAGEFILEASNEEDED = 3,
  OS_SHAREDMODE_MAPPAGEFILEALL = 4,
  OS_SHAREDMODE_LAST = 5,
};

// One tracked block.
struct OsMemSlot {
  EOSMEMTYPE eosmemtype;
  void* pvAddress;
  uint64_t u64Size;
  uint64_t u64Offset;    // mappings only
  uint32_t u32ViewSize;  // mappings only
  char szName[512];      // name or file path
  uint32_t u32MapFlags;  // mappings only
  intptr_t hFile;        // mappings only
  intptr_t hMapping;     // mappings only
};

// The outside allocator's entry points.
typedef void* (*OsMemDsmAlloc)(uint32_t a_u32Bytes);
typedef void (*OsMemDsmFree)(void* a_handle);
typedef void* (*OsMemDsmLock)(void* a_handle);
typedef void (*OsMemDsmUnlock)(void* a_handle);
// A named global's destructor, given the value.
typedef void (*OsMemGlobalDestructor)(intptr_t a_value);

class COsMemImpl;

class COsMem {
 public:
  COsMem(EOSMEMMETHOD a_eosmemmethod, bool a_bOwner);
  ~COsMem();
  COsMem(const COsMem&) = delete;
  COsMem& operator=(const COsMem&) = delete;

  EOSSTS SetDsm(OsMemDsmAlloc a_pfnalloc, OsMemDsmFree a_pfnfree, OsMemDsmLock a_pfnlock, OsMemDsmUnlock a_pfnunlock);
  void GlobalsCreate();
  void GlobalsDestroy();
  bool GlobalSet(const char* a_szName, intptr_t a_value, OsMemGlobalDestructor a_pfndestructor);
  intptr_t GlobalGet(const char* a_szName);
  void Dump(void* a_pvAddress);
  // Stores the shared-memory mode as OsMemSetSharedMode does, without its
  // trace: OS_STS_FAIL without an implementation.
  EOSSTS SetSharedModeQuiet(EOSSHAREDMODE a_eossharedmode, const char* a_szFile, int a_iLine);

  // Counters, for reports and tests.
  int32_t GetAllocCount() const;
  int32_t GetFreeCount() const;
  int32_t GetCurrentCount() const;
  uint64_t GetCurrentBytes() const;
  uint64_t GetPeakBytes() const;

 private:
  friend class COsMemImpl;
  friend struct OsTestAccess;

  COsMemImpl* GetImpl() const { return m_posmemimpl; }

  COsMemImpl* m_posmemimpl;
};

void* OsMemAlloc(size_t a_sizeBytes, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock,
                 const char* a_szName);
void* OsMemAlloc2(size_t a_sizeBytes, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock,
                  const char* a_szName);
void OsMemFree(void* a_pvBlock, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock);
EOSSTS OsMemTrackExternal(void* a_pvAddress, uint64_t a_u64Size);
void OsMemFreeExternal(void* a_pvBlock, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag, bool a_bLock);
int OsMemHeapValidate(const char* a_szFile, int a_iLine);
void* OsMemLockHandle(void* a_handle);
void OsMemUnlockHandle(void* a_handle);
EOSSTS OsMemSetAccess(void* a_pvBlock, EOSMEMACCESS a_eosmemaccess);
void* OsMemReserve(uint64_t a_u64Size);
void OsMemUnreserve(void* a_pvBase);
void* OsMemNamedAlloc(const char* a_szName, uint64_t a_u64Bytes, const char* a_szFile, int a_iLine,
                      EOSLOGFLAG a_eoslogflag);
void OsMemNamedFree(const char* a_szName, const char* a_szFile, int a_iLine, EOSLOGFLAG a_eoslogflag);
// Logs every tracked slot, or only the slot of the given address.
void OsMemDump(void* a_pvAddress);

// The largest free stretches of the process's user address space.
constexpr int32_t OS_MEMLIST_SIZE = 16;
struct OsMemList {
  int32_t i32Count;                    // always 16
  uint64_t au64Size[OS_MEMLIST_SIZE];  // bytes, largest first; unused places 0
};
// Only address space that nothing is mapped at counts as free (a reserved,
// inaccessible range does not). OS_STS_SUCCESS, or OS_STS_FAIL.
EOSSTS OsMemGetFreeList(OsMemList* a_posmemlist);
// Writes a memory report of the process into the log folder, the time of
// day inserted before the name's extension (NULL: the default name).
void DumpSystem(const char* a_szFileName);
// Writes the volumes' cached data to disk and gives the heap's free pages
// back, logging the free memory before and after.
void CleanRam();

// Creates an object through a tracked allocation and logs it as
// "mem>>> addr:%p  size:%7d  new %s"; NULL when the block cannot be had.
#define OsMemNew(T, ...) (::OsMemNewImpl<T>(__FILE__, __LINE__, #T, ##__VA_ARGS__))
// Destroys and frees such an object, logging "mem>>> addr:%p delete-object".
#define OsMemDelete(p) (::OsMemDeleteImpl((p), __FILE__, __LINE__))

#include <new>
#include <utility>

void OsMemLogNew(const char* a_szFile, int a_iLine, void* a_pvObject, size_t a_sizeBytes, const char* a_szName);
void OsMemLogDelete(const char* a_szFile, int a_iLine, void* a_pvObject);

template <typename T, typename... A>
T* OsMemNewImpl(const char* a_szFile, int a_iLine, const char* a_szName, A&&... a_args) {
  void* pv = OsMemAlloc(sizeof(T), a_szFile, a_iLine, OS_LOG_MEM, true, a_szName);
  if (pv == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...<%s>", a_szName);
    return nullptr;
  }
  T* pt = new (pv) T(std::forward<A>(a_args)...);
  OsMemLogNew(a_szFile, a_iLine, pt, sizeof(T), a_szName);
  return pt;
}

template <typename T>
void OsMemDeleteImpl(T* a_pt, const char* a_szFile, int a_iLine) {
  if (a_pt == nullptr) {
    return;
  }
  OsMemLogDelete(a_szFile, a_iLine, a_pt);
  a_pt->~T();
  OsMemFree(a_pt, a_szFile, a_iLine, OS_LOG_MEM, true);
}

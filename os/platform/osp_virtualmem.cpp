/*
 * Hands out anonymous private mappings and keeps a record of each by its base address, because
 * munmap needs the size and the system call interface has no simple query for it. Commit and
 * reserve share one mapping routine; release, query and protect look the address up in that record
 * under one lock and refuse what is not in it. Failures are reported through the last-error value.
 */
#include "osp_virtualmem.h"

#include <cerrno>
#include <malloc.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "osp_lasterror.h"

namespace osp {

namespace {

struct Region {
  size_t sizeRegion;
  bool bReserved;
  VirtualAccess access;
};

// Our regions by base address. Function-local so that it exists before any
// static constructor that allocates.
std::mutex& RegionsLock() {
  static std::mutex s_mutex;
  return s_mutex;
}
std::map<uintptr_t, Region>& Regions() {
  // The map is allocated and never freed, so that static destructors that still release memory
  // find it alive.
  static std::map<uintptr_t, Region>* s_pmap = new std::map<uintptr_t, Region>;
  return *s_pmap;
}

// The region that holds the address, or end(); the caller holds the lock.
std::map<uintptr_t, Region>::iterator FindRegion(uintptr_t a_uAddress) {
  // upper_bound finds the first base above the address, so the only candidate is the region before
  // it. With base 0x10000 and size 0x2000, 0x11fff is inside (offset 0x1fff) and 0x12000 is not.
  auto it = Regions().upper_bound(a_uAddress);
  if (it == Regions().begin()) {
    return Regions().end();
  }
  --it;
  if (a_uAddress - it->first >= it->second.sizeRegion) {
    return Regions().end();
  }
  return it;
}

int ToProt(VirtualAccess a_access) {
  switch (a_access) {
    case OSP_VIRTUAL_READONLY: return PROT_READ;
    case OSP_VIRTUAL_READWRITE: return PROT_READ | PROT_WRITE;
    default: return PROT_NONE;
  }
}

void* MapRegion(size_t a_sizeBytes, bool a_bReserve, size_t* a_psizeRegion) {
  const size_t sizeRegion = RoundToPages(a_sizeBytes);
  // Covers both a request for 0 bytes and one too large to round up.
  if (sizeRegion == 0) {
    SetLastError(EINVAL);
    return nullptr;
  }
  const int prot = a_bReserve ? PROT_NONE : (PROT_READ | PROT_WRITE);
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (a_bReserve ? MAP_NORESERVE : 0);
  void* pv = ::mmap(nullptr, sizeRegion, prot, flags, -1, 0);
  if (pv == MAP_FAILED) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> guard(RegionsLock());
    Regions()[reinterpret_cast<uintptr_t>(pv)] =
        Region{sizeRegion, a_bReserve, a_bReserve ? OSP_VIRTUAL_NOACCESS : OSP_VIRTUAL_READWRITE};
  } catch (...) {
    ::munmap(pv, sizeRegion);
    // Recording the region can run out of memory; the mapping is undone then, since without a
    // record it could never be released.
    SetLastError(ENOMEM);
    return nullptr;
  }
  if (a_psizeRegion) {
    *a_psizeRegion = sizeRegion;
  }
  return pv;
}

}  // namespace

size_t GetPageSize() {
  static const size_t s_sizePage = [] {
    const long l = ::sysconf(_SC_PAGESIZE);
    return l > 0 ? static_cast<size_t>(l) : static_cast<size_t>(4096);
  }();
  return s_sizePage;
}

size_t RoundToPages(size_t a_sizeBytes) {
  const size_t sizePage = GetPageSize();
  // Checked before the addition below, which would wrap around. With 4096-byte pages, 1 gives
  // 4096, 4096 stays and 4097 gives 8192.
  if (a_sizeBytes > SIZE_MAX - (sizePage - 1)) {
    return 0;
  }
  return (a_sizeBytes + sizePage - 1) / sizePage * sizePage;
}

void* VirtualCommit(size_t a_sizeBytes, size_t* a_psizeRegion) { return MapRegion(a_sizeBytes, false, a_psizeRegion); }

void* VirtualReserve(size_t a_sizeBytes) { return MapRegion(a_sizeBytes, true, nullptr); }

bool VirtualRelease(void* a_pvBase) {
  size_t sizeRegion = 0;
  {
    std::lock_guard<std::mutex> guard(RegionsLock());
    auto it = Regions().find(reinterpret_cast<uintptr_t>(a_pvBase));
    if (it == Regions().end()) {
      SetLastError(EINVAL);
      return false;
    }
    sizeRegion = it->second.sizeRegion;
    // The record goes before the mapping does: once unmapped, the same address may be given to
    // another thread, whose new record must not be the one erased.
    Regions().erase(it);
  }
  if (::munmap(a_pvBase, sizeRegion) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool VirtualQuery(const void* a_pvAddress, VirtualRegion* a_pregion) {
  if (a_pregion == nullptr) {
    SetLastError(EINVAL);
    return false;
  }
  const uintptr_t u = reinterpret_cast<uintptr_t>(a_pvAddress);
  std::lock_guard<std::mutex> guard(RegionsLock());
  auto it = FindRegion(u);
  if (it == Regions().end()) {
    SetLastError(EINVAL);
    return false;
  }
  a_pregion->pvBase = reinterpret_cast<void*>(it->first);
  a_pregion->sizeRegion = it->second.sizeRegion;
  a_pregion->bReserved = it->second.bReserved;
  a_pregion->access = it->second.access;
  return true;
}

bool VirtualProtect(void* a_pvAddress, size_t a_sizeBytes, VirtualAccess a_access) {
  const uintptr_t u = reinterpret_cast<uintptr_t>(a_pvAddress);
  std::lock_guard<std::mutex> guard(RegionsLock());
  auto it = FindRegion(u);
  if (it == Regions().end()) {
    SetLastError(EINVAL);
    return false;
  }
  const uintptr_t uEnd = it->first + it->second.sizeRegion;
  // Comparing with the bytes left in the region avoids the overflow that adding size and address
  // could bring. As base and region size are whole pages, rounding the size up afterwards cannot
  // reach past the region's end.
  if (it->second.bReserved || a_sizeBytes == 0 || a_sizeBytes > uEnd - u || (u % GetPageSize()) != 0) {
    SetLastError(EINVAL);
    return false;
  }
  if (::mprotect(a_pvAddress, RoundToPages(a_sizeBytes), ToProt(a_access)) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (u == it->first && a_sizeBytes >= it->second.sizeRegion) {
    it->second.access = a_access;
  }
  return true;
}

// The output needs a byte for each page begun: 5000 bytes take two with 4096-byte pages.
int PagesResident(const void* a_pvStart, size_t a_sizeBytes, unsigned char* a_pucResident) {
  return ::mincore(const_cast<void*>(a_pvStart), a_sizeBytes, a_pucResident) == 0 ? 0 : errno;
}

void HeapTrim() { ::malloc_trim(0); }

}  // namespace osp

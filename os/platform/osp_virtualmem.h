// Committed and reserved virtual memory over mmap, with protection and a
// query that answers the region an address belongs to. Only regions made
// here are known: each is remembered with its size so that it can be
// released whole and queried later.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

enum VirtualAccess : int32_t {
  OSP_VIRTUAL_NOACCESS = 0,
  OSP_VIRTUAL_READONLY = 1,
  OSP_VIRTUAL_READWRITE = 2,
};

struct VirtualRegion {
  void* pvBase;
  size_t sizeRegion;     // whole pages
  bool bReserved;        // reserved only, never committed
  VirtualAccess access;  // current protection
};

size_t GetPageSize();
// Rounds up to whole pages; 0 stays 0, an overflow answers 0.
size_t RoundToPages(size_t a_sizeBytes);

// A zeroed read-write region of at least a_sizeBytes; its real size (whole
// pages) goes to a_psizeRegion. NULL on failure (last error set).
void* VirtualCommit(size_t a_sizeBytes, size_t* a_psizeRegion);
// Address space only: nothing is committed and any access faults.
void* VirtualReserve(size_t a_sizeBytes);
// Releases a whole region made by VirtualCommit or VirtualReserve, given its
// base. False (and nothing touched) for any other address.
bool VirtualRelease(void* a_pvBase);
// The region that holds the address, when it is one of ours.
bool VirtualQuery(const void* a_pvAddress, VirtualRegion* a_pregion);
// Changes the protection of pages inside one of our committed regions.
bool VirtualProtect(void* a_pvAddress, size_t a_sizeBytes, VirtualAccess a_access);

// One byte for each page of the range whose low bit tells that the page is
// resident; the start is page-aligned. 0 or an errno value.
int PagesResident(const void* a_pvStart, size_t a_sizeBytes, unsigned char* a_pucResident);
// Gives the heap's free pages back to the system.
void HeapTrim();

}  // namespace osp

// The progress record and callback that the package and archive code share.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// The record size the writers and readers set.
constexpr uint32_t OS_FILEPACKAGEPROGRESS_SIZE = 560;

// The 64-bit fields are 8-aligned in the 32-bit build too: one layout, 560
// bytes, everywhere.
struct OsFilePackageProgress {
  uint32_t u32Size;  // OS_FILEPACKAGEPROGRESS_SIZE
  uint32_t u32User;  // the caller's value, never touched
  uint32_t u32ItemsTotal;
  alignas(8) uint64_t u64BytesTotal;
  uint32_t u32ItemsDone;
  alignas(8) uint64_t u64BytesDone;
  char szCurrentPath[512];
  uint8_t u8NestedPackage;  // 1 while a nested log package is being unzipped
  uint8_t u8NestedEntry;    // 1 while the zip reader reports a nested log package
};
static_assert(sizeof(OsFilePackageProgress) == OS_FILEPACKAGEPROGRESS_SIZE);

// Runs on the caller's thread; OS_STS_SUCCESS lets the work go on, any other
// answer stops it and becomes its result.
typedef EOSSTS (*OsFilePackageCallback)(OsFilePackageProgress* a_posfilepackageprogress);

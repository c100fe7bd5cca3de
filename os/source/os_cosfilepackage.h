// The progress record and callback that the package and archive code share.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// The record size the writers and readers set.
constexpr uint32_t OS_FILEPACKAGEPROGRESS_SIZE = 560;

struct OsFilePackageProgress {
  uint32_t u32Size;  // OS_FILEPACKAGEPROGRESS_SIZE
  uint32_t u32User;  // the caller's value, never touched
  uint32_t u32ItemsTotal;
  uint64_t u64BytesTotal;
  uint32_t u32ItemsDone;
  uint64_t u64BytesDone;
  char szCurrentPath[512];
  uint8_t u8NestedPackage;  // 1 while a nested log package is being unzipped
  uint8_t u8NestedEntry;    // 1 while the zip reader reports a nested log package
};
static_assert(sizeof(OsFilePackageProgress) == OS_FILEPACKAGEPROGRESS_SIZE);

// Runs on the caller's thread; OS_STS_SUCCESS lets the work go on, any other
// answer stops it and becomes its result.
typedef EOSSTS (*OsFilePackageCallback)(OsFilePackageProgress* a_posfilepackageprogress);

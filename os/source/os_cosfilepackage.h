// What the package code (compressor, split stream, package writer and
// reader, package data, zip archives) shares: the progress record and the
// progress callback.
#pragma once

#include <cstdint>

#include "os_cossts.h"

// The record's size field.
constexpr uint32_t OS_FILEPACKAGE_PROGRESS_SIZE = 560;
constexpr uint32_t OS_FILEPACKAGE_PATH_SIZE = 512;

// Progress of one package operation. The caller fills the size, its user
// value and the totals; the package code adds to the done fields and names
// the item it is working on. The 64-bit fields are 8-byte aligned in every
// build, as the record's size of 560 has them.
struct OsFilePackageProgress {
  uint32_t u32Size;  // OS_FILEPACKAGE_PROGRESS_SIZE
  uint32_t u32User;  // the caller's own value
  uint32_t u32ItemsTotal;
  alignas(8) uint64_t u64BytesTotal;  // 8-aligned in the 32-bit build too: one layout
  uint32_t u32ItemsDone;
  alignas(8) uint64_t u64BytesDone;
  char szPath[OS_FILEPACKAGE_PATH_SIZE];  // the current item
  uint8_t u8UnzippingNested;              // 1 while a nested log package is unzipped
  uint8_t u8ReportingNested;              // 1 while the zip reader reports a nested log package
};
static_assert(sizeof(OsFilePackageProgress) == OS_FILEPACKAGE_PROGRESS_SIZE, "stored record size");

// Runs on the caller's thread. OS_STS_SUCCESS lets the work go on; any other
// answer stops it and becomes its result.
typedef EOSSTS (*OsFilePackageCallback)(OsFilePackageProgress* a_posfilepackageprogress);

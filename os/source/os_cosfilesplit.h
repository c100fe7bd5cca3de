// The split stream: one file, compressed, written into an open output file
// as a QXRSPL01 header and segments of 32 MiB, each a QXRCMP01 stream behind
// its u32 length. Files of 0 or 1 byte are stored as a u32 size and the byte.
#pragma once

#include <cstdint>

#include "os_cosfilepackage.h"
#include "os_cossts.h"

class COsFile;

constexpr char OS_FILESPLIT_TAG[] = "QXRSPL01";
constexpr uint32_t OS_FILESPLIT_HEADER_SIZE = 28;
constexpr uint32_t OS_FILESPLIT_LENGTH_SIZE = 4;
constexpr uint32_t OS_FILESPLIT_SEGMENT_SIZE = 0x2000000;

// The method argument of OsFileSplitWrite that chooses by name and content.
constexpr uint32_t OS_FILESPLIT_METHOD_AUTO = 1;

#pragma pack(push, 1)
struct OsFileSplitHeader {
  char acTag[8];  // "QXRSPL01", not terminated
  uint32_t u32HeaderSize;
  uint32_t u32LengthSize;
  uint64_t u64Original;     // the file's size
  uint32_t u32SegmentSize;  // 0 for a file of 0 or 1 byte
};
#pragma pack(pop)
static_assert(sizeof(OsFileSplitHeader) == OS_FILESPLIT_HEADER_SIZE, "stored header size");

// Writes the stream of the file at a_szSource at the output's position; the
// written count (from 0) tells how many bytes it added. Method
// OS_FILESPLIT_METHOD_AUTO chooses 2 for text-like names and 3 otherwise; 2
// or 3 is used as given. With a callback (and its record) the file adds 1 to
// items done and exactly the budget (NULL: the file's size) to bytes done;
// the caller's budget is not changed. OS_STS_SUCCESS, the failing step's
// status, or the callback's nonzero answer. What was written stays written.
EOSSTS OsFileSplitWrite(COsFile* a_posfileOutput, uint64_t* a_pu64Written, const char* a_szSource, uint32_t a_u32Method,
                        OsFilePackageCallback a_pfncallback, OsFilePackageProgress* a_posfilepackageprogress,
                        const uint64_t* a_pu64Budget);

// Reads one stream from the input's position and recreates the file at
// a_szOutput (created, replacing one there); the original size is set on
// success. The stream length is not needed: the stream is read until the
// original size is reached, leaving the input just after it. With a callback
// bytes done grows by each segment's bytes and items done by 1 at the end.
// After any failure the output file is deleted. Results as for the writer.
EOSSTS OsFileSplitRead(const char* a_szOutput, uint64_t* a_pu64Original, COsFile* a_posfileInput,
                       uint64_t a_u64StreamLength, OsFilePackageCallback a_pfncallback,
                       OsFilePackageProgress* a_posfilepackageprogress);

// The block compressor: a buffer to a QXRCMP01 stream and back. The stream is
// a 24-byte header and blocks of at most 64 KiB, each coded on its own by the
// method its header names: 2 the rotation sort, move-to-front and PackBits,
// 3 PackBits alone, 0 stored (read, never written). Numbers little-endian.
#pragma once

#include <cstdint>

#include "os_cosfilepackage.h"
#include "os_cossts.h"

constexpr char OS_FILECOMPRESS_TAG[] = "QXRCMP01";
constexpr uint32_t OS_FILECOMPRESS_HEADER_SIZE = 24;
constexpr uint32_t OS_FILECOMPRESS_BLOCKHEADER_SIZE = 16;
constexpr uint32_t OS_FILECOMPRESS_BLOCK_SIZE = 65536;
// The room Decompress wants behind every block's uncompressed length.
constexpr uint32_t OS_FILECOMPRESS_ROOM = 0x100000;
// The work buffer both directions need.
constexpr uint32_t OS_FILECOMPRESS_WORK_SIZE = OS_FILECOMPRESS_BLOCK_SIZE;

constexpr uint32_t OS_FILECOMPRESS_STORED = 0;
constexpr uint32_t OS_FILECOMPRESS_BWT = 2;       // rotation sort, move-to-front, PackBits
constexpr uint32_t OS_FILECOMPRESS_PACKBITS = 3;  // PackBits alone

#pragma pack(push, 1)
struct OsFileCompressHeader {
  char acTag[8];  // "QXRCMP01", not terminated
  uint32_t u32HeaderSize;
  uint32_t u32BlockHeaderSize;
  uint64_t u64Total;  // uncompressed bytes of the whole stream
};
struct OsFileCompressBlock {
  uint32_t u32Method;
  uint32_t u32Primary;  // method 2: the block's own row among the sorted rotations
  uint32_t u32Length;   // uncompressed bytes, 1 to 65536
  uint32_t u32Stored;   // coded bytes that follow the block header
};
#pragma pack(pop)
static_assert(sizeof(OsFileCompressHeader) == OS_FILECOMPRESS_HEADER_SIZE, "stored header size");
static_assert(sizeof(OsFileCompressBlock) == OS_FILECOMPRESS_BLOCKHEADER_SIZE, "stored block header size");

// The longest stream Compress can write for an input of that many bytes: the
// header and, per block, its header and the worst PackBits case (4 bytes for
// every 3 of runs of exactly three).
uint64_t OsFileCompressBound(uint64_t a_u64InputLength);

// Codes the input (at least 1 byte) with method 2 or 3 into the output, which
// holds a_u32OutputSize bytes; a stream that would not fit fails before
// anything is written past it (OsFileCompressBound always fits). The work
// buffer holds OS_FILECOMPRESS_WORK_SIZE bytes. The two index arrays and their
// capacity belong to the caller: pass them NULL and 0, reuse them for later
// inputs, and free both with OsMemFree (OS_LOG_MEMVIRTUAL) when done. With a
// callback (record and budget given with it) each block adds min(its length,
// budget) to the record's bytes done, takes that from the budget and calls
// the callback; a nonzero answer ends the call with that answer and the out
// length covering the blocks coded so far. OS_STS_SUCCESS or OS_STS_FAIL.
EOSSTS Compress(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, uint32_t* a_pu32OutputLength, const uint8_t* a_pu8Input,
                uint32_t a_u32InputLength, uint32_t a_u32Method, uint8_t* a_pu8Work, uint32_t** a_ppu32Sorted,
                uint32_t** a_ppu32Initial, uint32_t* a_pu32Capacity, OsFilePackageCallback a_pfncallback = nullptr,
                OsFilePackageProgress* a_posfilepackageprogress = nullptr, uint64_t* a_pu64Budget = nullptr);

// Decodes a stream into the output (a_u32OutputSize bytes: the stream's
// total plus OS_FILECOMPRESS_ROOM, since every block wants its length plus
// that much room). The work buffer holds OS_FILECOMPRESS_WORK_SIZE bytes. The
// out length is the sum of the blocks' bytes. OS_STS_SUCCESS or OS_STS_FAIL
// (also for any stored size that does not fit the input or the output).
EOSSTS Decompress(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, uint32_t* a_pu32OutputLength,
                  const uint8_t* a_pu8Input, uint32_t a_u32InputLength, uint8_t* a_pu8Work);

// The stages of one block, each OS_STS_SUCCESS or OS_STS_FAIL.
// The rotation sort of the block: output byte i is the last byte of the
// rotation in sorted place i; the primary index is the place of the block
// itself (1 for a one-byte block). The arrays as for Compress.
EOSSTS BWTTransform(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                    uint32_t* a_pu32Primary, uint32_t** a_ppu32Sorted, uint32_t** a_ppu32Initial,
                    uint32_t* a_pu32Capacity);
EOSSTS BWTUntransform(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                      uint32_t a_u32Primary);
EOSSTS MoveToFront(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length);
EOSSTS UnmoveToFront(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length);
// Control byte c: 1..127 that many literal bytes follow, 129..255 the next
// byte c - 128 times, 128 skips the next byte, 0 nothing.
EOSSTS PackBits(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                uint32_t* a_pu32OutputLength);
EOSSTS UnpackBits(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                  uint32_t* a_pu32OutputLength);

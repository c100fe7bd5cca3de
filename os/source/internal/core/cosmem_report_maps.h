// The process's address space as the kernel describes it (its memory map):
// mappings streamed one by one, and the largest free and used stretches of
// user space. Fixed buffers only: the reports run when memory is short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosmem {

constexpr int kChunkCount = 16;

// One line of the maps file.
struct Mapping {
  uint64_t u64Start;
  uint64_t u64End;  // one past the last byte
  bool bRead;
  bool bWrite;
  bool bExecute;
  bool bShared;
  bool bFile;  // backed by a file (an inode)
};

struct Chunk {
  uint64_t u64Start;
  uint64_t u64End;
  uint64_t u64Size;
};

// The 16 largest, largest first; unused places are zero.
struct ChunkList {
  Chunk achunk[kChunkCount];
  void Offer(uint64_t a_u64Start, uint64_t a_u64End);
};

struct SpaceSummary {
  ChunkList chunklistFree;
  ChunkList chunklistUsed;
  int32_t i32FreeCount;  // gaps
  int32_t i32UsedCount;  // runs of adjacent mappings
  uint64_t u64FreeBytes;
  uint64_t u64Limit;  // the end of user space
};

typedef void (*MappingProc)(const Mapping& a_mapping, void* a_pvArg);

// Calls the procedure for every mapping in address order. False when the
// maps file cannot be read.
bool ForEachMapping(MappingProc a_pfnproc, void* a_pvArg);

// The end of user space: the canonical lower half for a 64-bit process; for
// a 32-bit one 4 GiB when anything lies above 3 GiB (a 64-bit kernel), else
// 3 GiB. a_u64HighestEnd is the highest mapping's end.
uint64_t UserSpaceLimit(uint64_t a_u64HighestEnd);

// Gaps and runs of user space. Everything mapped counts as used, reserved
// and inaccessible ranges included.
bool Summarise(SpaceSummary* a_pspacesummary);

}  // namespace cosmem

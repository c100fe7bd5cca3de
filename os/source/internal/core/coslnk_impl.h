// The locked list's state. A place is a node header followed by the item;
// chunks are zeroed blocks of places from the memory manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coslnk.h"

struct OsLnkNode {
  OsLnkNode* posnext;  // header of the following node, NULL at the tail
  uint32_t u32InUse;   // 1 used, 0 free
};

class COsLnkImpl {
 public:
  COsLnkImpl(uint32_t a_u32ItemSize, uint32_t a_u32Chunk, OsLnkCompare a_pfncompare);

  // The header of place number a_u32Index, NULL beyond the last chunk.
  OsLnkNode* GetItem(uint32_t a_u32Index);

  static void* ItemOf(OsLnkNode* a_posnode) {
    return a_posnode ? reinterpret_cast<uint8_t*>(a_posnode) + sizeof(OsLnkNode) : nullptr;
  }
  static OsLnkNode* NodeOf(void* a_pvItem) {
    return reinterpret_cast<OsLnkNode*>(static_cast<uint8_t*>(a_pvItem) - sizeof(OsLnkNode));
  }

  uint32_t m_u32ItemSize;
  uint32_t m_u32PlaceSize;
  uint32_t m_u32Chunk;  // places per chunk
  OsLnkNode* m_posnodeHead = nullptr;
  OsLnkNode* m_posnodeCursor = nullptr;
  uint32_t m_u32Chunks = 0;
  uint8_t** m_ppu8Chunks = nullptr;
  OsLnkCompare m_pfncompare;
  volatile uint32_t m_u32Lock = 0;
  char m_szOwner[256] = {};
  char m_szFile[512] = {};
  int32_t m_i32Line = 0;
  uint64_t m_u64ThreadId = 0;
  bool m_blRefuse = false;  // bad sizes: every add fails
};

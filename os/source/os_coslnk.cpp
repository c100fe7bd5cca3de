/*
 * Keeps a singly linked list of equal-sized items in chunks of places, each place holding a node
 * header and the item's bytes. AddAndLock copies an item into the first free place, growing by a
 * chunk when none is left, and links it in; Remove unlinks and zeroes the place and may give a
 * chunk back. The table of chunks, the links and the owner record are shared state under one spin
 * lock. FindAndLock on a hit, and GetFirst and AddAndLock when they lock, return with that lock
 * held, so the caller works on the item and then calls Unlock.
 */
#include "os_coslnk.h"

#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/core/coslnk_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace {

// Places stay pointer- and 64-bit aligned whatever the item size.
constexpr uint32_t kPlaceAlign = 8;

// Cuts the text to fit and ends it with a zero: a 10-character source in an 8-byte buffer keeps 7
// characters. A null source gives an empty text. a_sizeDst must be at least 1, or the subtraction
// would wrap.
void CopyBounded(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  size_t size = a_szSrc ? std::strlen(a_szSrc) : 0;
  if (size >= a_sizeDst) {
    size = a_sizeDst - 1;
  }
  if (size != 0) {
    std::memcpy(a_szDst, a_szSrc, size);
  }
  a_szDst[size] = 0;
}

void RecordOwner(COsLnkImpl* a_p, const char* a_szOwner, const char* a_szFile, int a_iLine) {
  CopyBounded(a_p->m_szOwner, sizeof(a_p->m_szOwner), a_szOwner);
  CopyBounded(a_p->m_szFile, sizeof(a_p->m_szFile), a_szFile);
  a_p->m_i32Line = a_iLine;
  a_p->m_u64ThreadId = OsGetCurrentThreadId();
}

// First fit in chunk order, so a freed place near the front is reused first and memory order says
// nothing about list order. A place counts as free while u32InUse is 0, which is why removal
// zeroes it.
OsLnkNode* FindFree(COsLnkImpl* a_p) {
  for (uint32_t c = 0; c < a_p->m_u32Chunks; ++c) {
    uint8_t* pu8 = a_p->m_ppu8Chunks[c];
    if (pu8 == nullptr) {
      continue;
    }
    for (uint32_t k = 0; k < a_p->m_u32Chunk; ++k) {
      OsLnkNode* posnode = reinterpret_cast<OsLnkNode*>(pu8 + size_t(k) * a_p->m_u32PlaceSize);
      if (posnode->u32InUse == 0) {
        return posnode;
      }
    }
  }
  return nullptr;
}

// One more chunk. The table and the chunk are both had before anything
// changes, so a failure leaves the list as it was.
bool Grow(COsLnkImpl* a_p) {
  uint8_t** ppu8Table = static_cast<uint8_t**>(
      OsMemAlloc((size_t(a_p->m_u32Chunks) + 2) * sizeof(uint8_t*), __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (ppu8Table == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    return false;
  }
  uint8_t* pu8Chunk = static_cast<uint8_t*>(
      OsMemAlloc(size_t(a_p->m_u32Chunk) * a_p->m_u32PlaceSize, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (pu8Chunk == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    OsMemFree(ppu8Table, __FILE__, __LINE__, OS_LOG_MEM, true);
    return false;
  }
  // Only the table of pointers moves. The chunks stay where they are, so item pointers already
  // handed out and the links between nodes survive growth.
  if (a_p->m_ppu8Chunks != nullptr) {
    std::memcpy(ppu8Table, a_p->m_ppu8Chunks, a_p->m_u32Chunks * sizeof(uint8_t*));
    OsMemFree(a_p->m_ppu8Chunks, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  ppu8Table[a_p->m_u32Chunks] = pu8Chunk;
  a_p->m_ppu8Chunks = ppu8Table;
  a_p->m_u32Chunks += 1;
  return true;
}

// True only for an address inside a chunk and on a place boundary: with 40-byte places, offset 80
// passes and 84 does not. Remove asks this before it zeroes a whole place.
bool IsPlace(COsLnkImpl* a_p, const OsLnkNode* a_posnode) {
  const uint8_t* pu8Node = reinterpret_cast<const uint8_t*>(a_posnode);
  const size_t sizeChunk = size_t(a_p->m_u32Chunk) * a_p->m_u32PlaceSize;
  for (uint32_t c = 0; c < a_p->m_u32Chunks; ++c) {
    const uint8_t* pu8 = a_p->m_ppu8Chunks[c];
    if (pu8 != nullptr && pu8Node >= pu8 && pu8Node < pu8 + sizeChunk) {
      return (size_t(pu8Node - pu8) % a_p->m_u32PlaceSize) == 0;
    }
  }
  return false;
}

// Releases the first all-free chunk when the others still have three free
// places, so that alternating add and remove does not churn chunks.
void ReleaseChunk(COsLnkImpl* a_p) {
  // The last chunk is kept even when all its places are free, so an emptied list can take the next
  // item without allocating.
  if (a_p->m_u32Chunks <= 1) {
    return;
  }
  // The chunk count stands for "no candidate yet", as it is no valid index.
  uint32_t u32Candidate = a_p->m_u32Chunks;
  uint64_t u64FreeElsewhere = 0;
  for (uint32_t c = 0; c < a_p->m_u32Chunks; ++c) {
    uint8_t* pu8 = a_p->m_ppu8Chunks[c];
    if (pu8 == nullptr) {
      continue;
    }
    uint32_t u32Free = 0;
    for (uint32_t k = 0; k < a_p->m_u32Chunk; ++k) {
      if (reinterpret_cast<OsLnkNode*>(pu8 + size_t(k) * a_p->m_u32PlaceSize)->u32InUse == 0) {
        ++u32Free;
      }
    }
    // Only the first all-free chunk becomes the candidate; a later one counts towards the free
    // places elsewhere. With two chunks of 32, free counts of 32 and 2 release nothing, while 32
    // and 3 release the first.
    if (u32Candidate == a_p->m_u32Chunks && u32Free == a_p->m_u32Chunk) {
      u32Candidate = c;
    } else {
      u64FreeElsewhere += u32Free;
    }
  }
  if (u32Candidate == a_p->m_u32Chunks || u64FreeElsewhere < 3) {
    return;
  }
  // No linked node lives here, since every place is free. The table entry dangles until the gap is
  // closed below, so the list must stay locked throughout.
  OsMemFree(a_p->m_ppu8Chunks[u32Candidate], __FILE__, __LINE__, OS_LOG_MEM, true);
  const uint32_t u32Left = a_p->m_u32Chunks - 1;
  uint8_t** ppu8Table = static_cast<uint8_t**>(
      OsMemAlloc(size_t(u32Left) * sizeof(uint8_t*), __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  if (ppu8Table == nullptr) {
    // Close the gap in the old table instead: a hole would be met by every
    // later scan.
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    // The ranges overlap, hence memmove. With 4 chunks and candidate 1, entries 2 and 3 move to 1
    // and 2, and entry 3 is cleared.
    std::memmove(a_p->m_ppu8Chunks + u32Candidate, a_p->m_ppu8Chunks + u32Candidate + 1,
                 (u32Left - u32Candidate) * sizeof(uint8_t*));
    a_p->m_ppu8Chunks[u32Left] = nullptr;
  } else {
    std::memcpy(ppu8Table, a_p->m_ppu8Chunks, u32Candidate * sizeof(uint8_t*));
    std::memcpy(ppu8Table + u32Candidate, a_p->m_ppu8Chunks + u32Candidate + 1,
                (u32Left - u32Candidate) * sizeof(uint8_t*));
    OsMemFree(a_p->m_ppu8Chunks, __FILE__, __LINE__, OS_LOG_MEM, true);
    a_p->m_ppu8Chunks = ppu8Table;
  }
  a_p->m_u32Chunks = u32Left;
}

}  // namespace

// Compares bytes as unsigned values over the whole item size, so the key must be a full item,
// padding included. A null argument gives -999, which the searches here treat as no match because
// they test only for 0.
int32_t OsLnkCompareDefault(const void* a_pvItem, const void* a_pvKey, uint32_t a_u32ItemSize) {
  if (a_pvItem == nullptr || a_pvKey == nullptr) {
    return -999;
  }
  const uint8_t* pu8Item = static_cast<const uint8_t*>(a_pvItem);
  const uint8_t* pu8Key = static_cast<const uint8_t*>(a_pvKey);
  for (uint32_t i = 0; i < a_u32ItemSize; ++i) {
    if (pu8Item[i] != pu8Key[i]) {
      return pu8Item[i] < pu8Key[i] ? -1 : 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- COsLnkImpl

COsLnkImpl::COsLnkImpl(uint32_t a_u32ItemSize, uint32_t a_u32Chunk, OsLnkCompare a_pfncompare)
    : m_u32ItemSize(a_u32ItemSize),
      m_u32PlaceSize(0),
      m_u32Chunk(a_u32Chunk),
      m_pfncompare(a_pfncompare ? a_pfncompare : OsLnkCompareDefault) {
  // Header plus item, rounded up to a multiple of 8: with a 16-byte header, a 20-byte item needs
  // 36 bytes and gets 40. The sum is made in 64 bits so that a huge item size cannot wrap.
  const uint64_t u64Place = (uint64_t(a_u32ItemSize) + sizeof(OsLnkNode) + kPlaceAlign - 1) / kPlaceAlign * kPlaceAlign;
  // A chunk must fit one allocation on this platform, too.
  m_blRefuse =
      a_u32ItemSize == 0 || a_u32Chunk == 0 || u64Place > UINT32_MAX || u64Place * a_u32Chunk > SIZE_MAX - OS_MEM_EXTRA;
  // The place size was tested against 32 bits before the multiplication, so the product with the
  // chunk length fits 64 bits. A refused list keeps place size 0, and AddAndLock turns it away
  // before any place is computed.
  if (!m_blRefuse) {
    m_u32PlaceSize = static_cast<uint32_t>(u64Place);
  }
}

// Maps a running index to a place, used or free, not to a position in the list. With 32 places a
// chunk, index 70 is place 6 of chunk 2.
OsLnkNode* COsLnkImpl::GetItem(uint32_t a_u32Index) {
  if (m_u32Chunk == 0) {
    return nullptr;
  }
  const uint32_t c = a_u32Index / m_u32Chunk;
  if (c >= m_u32Chunks || m_ppu8Chunks[c] == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<OsLnkNode*>(m_ppu8Chunks[c] + size_t(a_u32Index % m_u32Chunk) * m_u32PlaceSize);
}

// ---------------------------------------------------------------- COsLnk

COsLnk::COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32Chunk, OsLnkCompare a_pfncompare) : m_poslnkimpl(nullptr) {
  m_poslnkimpl = cosimpl::New<COsLnkImpl>(__FILE__, __LINE__, "COsLnkImpl", a_u32ItemSize, a_u32Chunk, a_pfncompare);
  if (m_poslnkimpl != nullptr && m_poslnkimpl->m_blRefuse) {
    OSLOG(OS_LOG_ALWAYS, "size is == 0, or chunk is < 32, or we didn't get a compare function...");
  }
}

// Frees the storage only: whatever the items point to stays the caller's to release. Other threads
// must have stopped using the list, because the lock itself goes away with the implementation
// object.
COsLnk::~COsLnk() {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...");
  OsSyncSpinLock(&p->m_u32Lock);
  for (uint32_t c = 0; c < p->m_u32Chunks; ++c) {
    if (p->m_ppu8Chunks[c] != nullptr) {
      OsMemFree(p->m_ppu8Chunks[c], __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  if (p->m_ppu8Chunks != nullptr) {
    OsMemFree(p->m_ppu8Chunks, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  p->m_ppu8Chunks = nullptr;
  p->m_u32Chunks = 0;
  p->m_posnodeHead = nullptr;
  p->m_posnodeCursor = nullptr;
  OsSyncSpinUnlock(&p->m_u32Lock);
  cosimpl::Delete(m_poslnkimpl, __FILE__, __LINE__);
}

// AddAndLock has already released the lock when a plain append fails, so there is something to
// unlock only on success.
bool COsLnk::Add(const void* a_pvItem, void* a_pvAfterItem, bool a_blNewHead) {
  COSIMPL_OR_RETURN(m_poslnkimpl, OS_LOG_ALWAYS, "m_poslnkimpl is null...", false);
  void* pv = AddAndLock(a_pvItem, a_pvAfterItem, true, a_blNewHead);
  // The after-item and new-head forms run inside the caller's walk: its lock
  // is not ours to release.
  if (pv != nullptr && a_pvAfterItem == nullptr && !a_blNewHead) {
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
  }
  return pv != nullptr;
}

// Returns the stored copy, not the caller's item. a_blLock matters only for a plain append; with
// an after-item or a new head the caller must already hold the lock. If both are given, the new
// head wins.
void* COsLnk::AddAndLock(const void* a_pvItem, void* a_pvAfterItem, bool a_blLock, bool a_blNewHead) {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...", nullptr);
  if (p->m_blRefuse) {
    return nullptr;
  }
  // Remembers whether this call took the lock, so that a failure never releases one held by the
  // caller.
  bool blTook = false;
  if (a_pvAfterItem == nullptr && !a_blNewHead) {
    if (a_blLock) {
      OsSyncSpinLock(&p->m_u32Lock);
      blTook = true;
    }
  } else if (p->m_u32Lock == 0) {
    OSLOG(OS_LOG_ERROR, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
  }

  OsLnkNode* posnode = FindFree(p);
  if (posnode == nullptr) {
    if (!Grow(p)) {
      if (blTook) {
        OsSyncSpinUnlock(&p->m_u32Lock);
      }
      return nullptr;
    }
    posnode = FindFree(p);
    if (posnode == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "poslnk is null...");
      if (blTook) {
        OsSyncSpinUnlock(&p->m_u32Lock);
      }
      return nullptr;
    }
  }

  void* pvItem = COsLnkImpl::ItemOf(posnode);
  // A null item only reserves the place; the caller fills it through the returned pointer while
  // the lock is held.
  if (a_pvItem != nullptr) {
    std::memcpy(pvItem, a_pvItem, p->m_u32ItemSize);
  }
  posnode->posnext = nullptr;
  // This mark keeps FindFree from handing the place out again and ReleaseChunk from freeing its
  // chunk.
  posnode->u32InUse = 1;

  if (p->m_posnodeHead == nullptr) {
    p->m_posnodeHead = posnode;
  } else if (a_blNewHead) {
    posnode->posnext = p->m_posnodeHead;
    p->m_posnodeHead = posnode;
  } else {
    OsLnkNode* posnodeAt = p->m_posnodeHead;
    if (a_pvAfterItem != nullptr) {
      // The after-item is matched by address, not by the compare function. After B in A, B, C the
      // new item gives A, B, N, C; an address not in the list ends at the tail, so the item is
      // appended.
      while (posnodeAt->posnext != nullptr && COsLnkImpl::ItemOf(posnodeAt) != a_pvAfterItem) {
        posnodeAt = posnodeAt->posnext;
      }
    } else {
      while (posnodeAt->posnext != nullptr) {
        posnodeAt = posnodeAt->posnext;
      }
    }
    // posnodeAt is the after-item's node, or the tail.
    posnode->posnext = posnodeAt->posnext;
    posnodeAt->posnext = posnode;
  }
  return pvItem;
}

// Among equal items the first in list order wins. A miss or a null key returns NULL with the lock
// not held, so Unlock is due only after a hit.
void* COsLnk::FindAndLock(const char* a_szOwner, const char* a_szFile, int a_iLine, const void* a_pvKey) {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...", nullptr);
  if (a_pvKey == nullptr) {
    return nullptr;
  }
  OsSyncSpinLock(&p->m_u32Lock);
  for (OsLnkNode* posnode = p->m_posnodeHead; posnode != nullptr; posnode = posnode->posnext) {
    void* pvItem = COsLnkImpl::ItemOf(posnode);
    if (p->m_pfncompare(pvItem, a_pvKey, p->m_u32ItemSize) == 0) {
      RecordOwner(p, a_szOwner, a_szFile, a_iLine);
      return pvItem;
    }
  }
  OsSyncSpinUnlock(&p->m_u32Lock);
  return nullptr;
}

// Unlike FindAndLock, an empty list returns NULL with the lock still held when a_blLock is set, so
// the walk must end with Unlock then too. Missing owner arguments return before locking. a_blCheck
// only logs an unlocked walk and does not stop it.
void* COsLnk::GetFirst(const char* a_szOwner, const char* a_szFile, int a_iLine, bool a_blLock, bool a_blCheck) {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...", nullptr);
  if (a_szOwner == nullptr || a_szOwner[0] == 0 || a_szFile == nullptr || a_szFile[0] == 0 || a_iLine == 0) {
    OSLOG(OS_LOG_ERROR, "null argument...<%s> <%s> %d", a_szOwner ? a_szOwner : "", a_szFile ? a_szFile : "", a_iLine);
    return nullptr;
  }
  if (a_blLock) {
    OsSyncSpinLock(&p->m_u32Lock);
  } else if (a_blCheck && p->m_u32Lock == 0) {
    OSLOG(OS_LOG_ERROR, "somebody forgot to lock...<%s> <%s> %d", a_szOwner, a_szFile, a_iLine);
  }
  if (p->m_posnodeHead == nullptr) {
    p->m_posnodeCursor = nullptr;
    return nullptr;
  }
  RecordOwner(p, a_szOwner, a_szFile, a_iLine);
  p->m_posnodeCursor = p->m_posnodeHead->posnext;
  return COsLnkImpl::ItemOf(p->m_posnodeHead);
}

// Takes no lock and reads the link in front of the item, so the walk's lock must be held and the
// item still be in the list. Fetch the next item before removing the current one, whose place is
// zeroed and may be freed.
void* COsLnk::GetNext(void* a_pvItem) {
  COSIMPL_OR_RETURN(m_poslnkimpl, OS_LOG_ALWAYS, "m_poslnkimpl is null...", nullptr);
  if (a_pvItem == nullptr) {
    return nullptr;
  }
  return COsLnkImpl::ItemOf(COsLnkImpl::NodeOf(a_pvItem)->posnext);
}

// The answer holds only for the moment of the lock; another thread may add or remove before the
// caller acts on it.
bool COsLnk::IsEmpty() {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...", true);
  OsSyncSpinLock(&p->m_u32Lock);
  const bool blEmpty = p->m_posnodeHead == nullptr;
  OsSyncSpinUnlock(&p->m_u32Lock);
  return blEmpty;
}

// Removes everything, or the first item that matches the key; later duplicates stay. A null key
// without a_blRemoveAll does nothing. Pass a_blLock as false only when already holding the lock,
// as inside a walk.
void COsLnk::Remove(const void* a_pvKey, bool a_blRemoveAll, bool a_blLock) {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...");
  if (a_blLock) {
    OsSyncSpinLock(&p->m_u32Lock);
  }
  if (p->m_ppu8Chunks == nullptr) {
    // nothing stored yet
  } else if (a_blRemoveAll) {
    for (uint32_t c = 0; c < p->m_u32Chunks; ++c) {
      if (p->m_ppu8Chunks[c] != nullptr) {
        // Zeroing marks every place free while the chunks stay allocated for later adds.
        std::memset(p->m_ppu8Chunks[c], 0, size_t(p->m_u32Chunk) * p->m_u32PlaceSize);
      }
    }
    p->m_posnodeHead = nullptr;
    p->m_posnodeCursor = nullptr;
  } else if (a_pvKey != nullptr) {
    OsLnkNode* posnode = p->m_posnodeHead;
    while (posnode != nullptr && p->m_pfncompare(COsLnkImpl::ItemOf(posnode), a_pvKey, p->m_u32ItemSize) != 0) {
      posnode = posnode->posnext;
    }
    if (posnode != nullptr && IsPlace(p, posnode)) {
      bool blUnlinked = false;
      if (p->m_posnodeHead == posnode) {
        p->m_posnodeHead = posnode->posnext;
        blUnlinked = true;
      } else {
        // Finds the parent by scanning places rather than following links. Zeroed free places have
        // a null link and cannot match.
        const uint32_t u32Places = p->m_u32Chunks * p->m_u32Chunk;
        for (uint32_t i = 0; i < u32Places; ++i) {
          OsLnkNode* posnodeParent = p->GetItem(i);
          if (posnodeParent == nullptr) {
            break;
          }
          if (posnodeParent->posnext == posnode) {
            posnodeParent->posnext = posnode->posnext;
            blUnlinked = true;
            break;
          }
        }
      }
      if (!blUnlinked) {
        // Still linked: the place must stay in use, or the next add would
        // reuse it and cut the list there.
        OSLOG(OS_LOG_ERROR, "Failed to find parent...this shouldn't be happening...");
      } else {
        // The cursor must leave the place before it is zeroed, or it would point at a free place
        // or into a freed chunk.
        if (p->m_posnodeCursor == posnode) {
          p->m_posnodeCursor = posnode->posnext;
        }
        // Must come before ReleaseChunk, which counts this place as free only once its mark is
        // cleared.
        std::memset(posnode, 0, p->m_u32PlaceSize);
        ReleaseChunk(p);
      }
    }
  }
  if (a_blLock) {
    OsSyncSpinUnlock(&p->m_u32Lock);
  }
}

void COsLnk::Unlock() {
  COsLnkImpl* p = m_poslnkimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ALWAYS, "m_poslnkimpl is null...");
  // The owner record is cleared while the lock is still held; done afterwards, it could wipe the
  // record of the next holder.
  p->m_szOwner[0] = 0;
  p->m_szFile[0] = 0;
  p->m_i32Line = 0;
  p->m_u64ThreadId = 0;
  OsSyncSpinUnlock(&p->m_u32Lock);
}

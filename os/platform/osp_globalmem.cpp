/*
 * Hands out zeroed heap blocks and keeps one process-wide table of them, keyed by address, with
 * each block's rounded size, movable mark and lock count. The calls that take a handle look it up
 * in that table under a single mutex, and the memory behind an unknown pointer is neither read nor
 * freed. Locking moves nothing; it only changes the count.
 */
#include "osp_globalmem.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "osp_lasterror.h"

namespace osp {

namespace {

struct Block {
  size_t sizeReported;
  bool bMovable;
  uint32_t u32Locks;
};

std::mutex& BlocksLock() {
  static std::mutex s_mutex;
  return s_mutex;
}
std::unordered_map<void*, Block>& Blocks() {
  // Never deleted, so the table still works for calls made while static objects are destroyed at
  // exit.
  static auto* s_pmap = new std::unordered_map<void*, Block>;
  return *s_pmap;
}

}  // namespace

void* GlobalAlloc(uint32_t a_u32Flags, size_t a_sizeBytes) {
  if (a_sizeBytes > SIZE_MAX - 15) {
    SetLastError(ENOMEM);
    return nullptr;
  }
  // 1 becomes 16, 16 stays 16 and 17 becomes 32. The check above keeps the addition from wrapping.
  // A request of 0 gives 0 here and is raised to 16 below.
  size_t sizeReported = (a_sizeBytes + 15) & ~static_cast<size_t>(15);
  if (sizeReported == 0) {
    sizeReported = 16;
  }
  // Always zeroed: the memory manager asks for it, and stale bytes help nobody.
  void* pv = std::calloc(1, sizeReported);
  if (pv == nullptr) {
    SetLastError(ENOMEM);
    return nullptr;
  }
  // Adding to the map can throw. The block is then freed, since GlobalFree would refuse one that
  // is not in the table.
  try {
    std::lock_guard<std::mutex> guard(BlocksLock());
    Blocks()[pv] = Block{sizeReported, (a_u32Flags & OSP_GMEM_MOVEABLE) != 0, 0};
  } catch (...) {
    std::free(pv);
    SetLastError(ENOMEM);
    return nullptr;
  }
  return pv;
}

void* GlobalFree(void* a_handle) {
  {
    std::lock_guard<std::mutex> guard(BlocksLock());
    auto it = Blocks().find(a_handle);
    if (it == Blocks().end()) {
      SetLastError(EINVAL);
      return a_handle;
    }
    // The entry must go before the memory does: once freed, the address can be handed to another
    // thread, and a later erase would drop that thread's new entry.
    Blocks().erase(it);
  }
  std::free(a_handle);
  return nullptr;
}

size_t GlobalSize(void* a_handle) {
  std::lock_guard<std::mutex> guard(BlocksLock());
  auto it = Blocks().find(a_handle);
  if (it == Blocks().end()) {
    SetLastError(EINVAL);
    return 0;
  }
  return it->second.sizeReported;
}

void* GlobalLock(void* a_handle) {
  std::lock_guard<std::mutex> guard(BlocksLock());
  auto it = Blocks().find(a_handle);
  if (it == Blocks().end()) {
    SetLastError(EINVAL);
    return nullptr;
  }
  if (it->second.bMovable) {
    ++it->second.u32Locks;
  }
  return a_handle;
}

bool GlobalUnlock(void* a_handle) {
  std::lock_guard<std::mutex> guard(BlocksLock());
  auto it = Blocks().find(a_handle);
  if (it == Blocks().end()) {
    SetLastError(EINVAL);
    return false;
  }
  // After two locks the first unlock answers true (one left) and the second false. A surplus
  // unlock stops here, so the unsigned count cannot wrap below 0.
  if (!it->second.bMovable || it->second.u32Locks == 0) {
    return false;
  }
  --it->second.u32Locks;
  return it->second.u32Locks != 0;
}

uint32_t GlobalLockCount(void* a_handle) {
  std::lock_guard<std::mutex> guard(BlocksLock());
  auto it = Blocks().find(a_handle);
  return it == Blocks().end() ? 0 : it->second.u32Locks;
}

}  // namespace osp

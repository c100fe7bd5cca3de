// The system's global memory: zeroed blocks, fixed or movable, with the size
// the system reports for them (the request rounded up to 16 bytes). A movable
// block's handle is the block's own address; locking it counts. Every block
// is remembered, so a pointer that is not one of ours is refused untouched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

constexpr uint32_t OSP_GMEM_FIXED = 0x0;
constexpr uint32_t OSP_GMEM_MOVEABLE = 0x2;
constexpr uint32_t OSP_GMEM_ZEROINIT = 0x40;

// The block (or handle) or NULL; last error set on failure.
void* GlobalAlloc(uint32_t a_u32Flags, size_t a_sizeBytes);
// NULL when freed; the handle itself when it is not one of ours.
void* GlobalFree(void* a_handle);
// The reported size, 0 for a handle that is not ours.
size_t GlobalSize(void* a_handle);
// The block's address (NULL when not ours); counts locks of movable blocks.
void* GlobalLock(void* a_handle);
// True while a movable block stays locked; false when the count reaches 0,
// for fixed blocks and for handles that are not ours.
bool GlobalUnlock(void* a_handle);
// How many times a movable block is locked (0 for others).
uint32_t GlobalLockCount(void* a_handle);

}  // namespace osp

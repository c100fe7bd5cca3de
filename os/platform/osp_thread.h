// Thread identity over Linux task ids.
#pragma once
#include <cstdint>

namespace osp {

// The kernel's id of the calling thread (gettid), cached per thread.
uint64_t GetCurrentThreadId();
// True while a thread of this id exists in this process.
bool IsThreadAlive(uint64_t a_u64ThreadId);
uint64_t GetCurrentProcessId();

}  // namespace osp

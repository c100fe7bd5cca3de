// The thread's last system error: a thread-local value of our own that the
// layer sets from errno, standing in for the platform's per-thread error slot.
#pragma once
#include <cstdint>

namespace osp {

uint32_t GetLastError();
void SetLastError(uint32_t a_u32Error);
// Copies errno into the last error and answers it.
uint32_t SetLastErrorFromErrno();

}  // namespace osp

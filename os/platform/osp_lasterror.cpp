/*
 * Keeps one error number per thread, 0 at first, which stays until that thread sets another.
 */
#include "osp_lasterror.h"

#include <cerrno>

namespace osp {

namespace {
thread_local uint32_t t_u32LastError = 0;
}

uint32_t GetLastError() { return t_u32LastError; }

void SetLastError(uint32_t a_u32Error) { t_u32LastError = a_u32Error; }

uint32_t SetLastErrorFromErrno() {
  t_u32LastError = static_cast<uint32_t>(errno);
  return t_u32LastError;
}

}  // namespace osp

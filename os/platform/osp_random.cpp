/*
 * Fills the caller's buffer by asking getrandom for the part still missing until sizeGot reaches
 * the size; a size of 0 succeeds at once.
 */
#include "osp_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace osp {

int RandomBytes(void* a_pvOut, size_t a_sizeOut) {
  uint8_t* pu8 = static_cast<uint8_t*>(a_pvOut);
  size_t sizeGot = 0;
  while (sizeGot < a_sizeOut) {
    const ssize_t ss = ::getrandom(pu8 + sizeGot, a_sizeOut - sizeGot, 0);
    if (ss < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sizeGot += static_cast<size_t>(ss);
  }
  return 0;
}

}  // namespace osp

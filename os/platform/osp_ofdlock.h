// Byte-range locks that belong to the open file description (F_OFD_*), the
// one lock kind of this layer: two descriptors in one process exclude each
// other, and closing another descriptor of the file drops nothing.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace osp {

// The lock kinds, for callers that do not see fcntl.h.
constexpr short kOfdRead = F_RDLCK;
constexpr short kOfdWrite = F_WRLCK;
constexpr short kOfdUnlock = F_UNLCK;

// F_RDLCK, F_WRLCK or F_UNLCK on [a_offStart, a_offStart + a_offLength);
// with a_bWait it waits for the range. False with errno on failure (EAGAIN
// when another holds it and it did not wait).
inline bool OfdLock(int a_iFd, short a_sType, off_t a_offStart, off_t a_offLength, bool a_bWait) {
  struct flock fl = {};
  fl.l_type = a_sType;
  fl.l_whence = SEEK_SET;
  fl.l_start = a_offStart;
  fl.l_len = a_offLength;
  for (;;) {
    if (::fcntl(a_iFd, a_bWait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace osp

/*
 * Sets SIGPIPE to ignored for the whole process and reports a sigaction failure through the last
 * error.
 */
#include "osp_signal.h"

#include <signal.h>

#include <cerrno>

#include "osp_lasterror.h"

namespace osp {

bool IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
  }
  return true;
}

}  // namespace osp

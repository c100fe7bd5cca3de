/*
 * Answers thread and process ids from the kernel, remembering the calling thread's id in
 * thread-local storage after its first system call.
 */
#include "osp_thread.h"

#include <cerrno>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace osp {

namespace {
thread_local uint64_t t_u64ThreadId = 0;
}

uint64_t GetCurrentThreadId() {
  if (t_u64ThreadId == 0) {
    t_u64ThreadId = static_cast<uint64_t>(::syscall(SYS_gettid));
  }
  return t_u64ThreadId;
}

bool IsThreadAlive(uint64_t a_u64ThreadId) {
  if (a_u64ThreadId == 0) {
    return false;
  }
  const int saved = errno;
  // Signal 0 only checks that the task exists in our thread group.
  const long rc = ::syscall(SYS_tgkill, static_cast<long>(::getpid()), static_cast<long>(a_u64ThreadId), 0);
  // EPERM means that the task exists but may not be signalled, so it counts as alive.
  const bool alive = (rc == 0) || (errno == EPERM);
  errno = saved;
  return alive;
}

uint64_t GetCurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

}  // namespace osp

#include "osp_process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "osp_lasterror.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace osp {

int ProcessOpen(uint64_t a_u64ProcessId) {
  if (a_u64ProcessId == 0 || a_u64ProcessId > 0x7fffffffull) {
    SetLastError(EINVAL);
    return -1;
  }
  // pidfds are close-on-exec from the start.
  int iFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(a_u64ProcessId), 0));
  if (iFd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (iFd <= 2) {
    const int iHigh = ::fcntl(iFd, F_DUPFD_CLOEXEC, 3);
    const int iErr = errno;
    ::close(iFd);
    if (iHigh < 0) {
      SetLastError(static_cast<uint32_t>(iErr));
      return -1;
    }
    iFd = iHigh;
  }
  return iFd;
}

bool ProcessHandleValid(int a_iHandle) { return a_iHandle > 0 && ::fcntl(a_iHandle, F_GETFD) >= 0; }

void ProcessClose(int a_iHandle) {
  if (a_iHandle > 2) ::close(a_iHandle);
}

int ProcessEffectiveUser(uint64_t a_u64ProcessId, uint32_t* a_pu32User) {
  char szPath[64];
  std::snprintf(szPath, sizeof(szPath), "/proc/%llu/status", static_cast<unsigned long long>(a_u64ProcessId));
  const int iFd = ::open(szPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return errno;
  char sz[4096];
  const ssize_t ss = ::read(iFd, sz, sizeof(sz) - 1);
  const int iErr = errno;
  ::close(iFd);
  if (ss < 0) return iErr;
  sz[ss] = '\0';
  const char* szUid = std::strstr(sz, "\nUid:");
  unsigned long ulReal = 0;
  unsigned long ulEffective = 0;
  if (szUid == nullptr || std::sscanf(szUid + 5, "%lu %lu", &ulReal, &ulEffective) != 2) return EINVAL;
  *a_pu32User = static_cast<uint32_t>(ulEffective);
  return 0;
}

}  // namespace osp

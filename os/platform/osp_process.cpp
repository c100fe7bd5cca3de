/*
 * Wraps Linux process queries: a pidfd that can be polled, and facts read from /proc. ProcessOpen
 * yields a descriptor above 2, which the caller gives back through ProcessClose. The /proc readers
 * keep no state between calls, so an id may have passed to another process by the time the next
 * call uses it.
 */
#include "osp_process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "osp_lasterror.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace osp {

int ProcessOpen(uint64_t a_u64ProcessId) {
  // pid_t is a signed 32-bit type: a larger id would be cut by the cast below, 0x100000001 to 1
  // for example, and name another process.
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
    // Takes the lowest free descriptor from 3 up, since ProcessClose leaves 0 to 2 alone. errno is
    // saved before close can change it.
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

int ProcessFindLowestByName(const char* a_szName, uint64_t* a_pu64ProcessId) {
  *a_pu64ProcessId = 0;
  if (a_szName == nullptr || a_szName[0] == 0) return ENOENT;
  DIR* pdir = ::opendir("/proc");
  if (pdir == nullptr) return errno;
  long lFirst = -1;
  while (struct dirent* pdirent = ::readdir(pdir)) {
    const char* szEntry = pdirent->d_name;
    if (szEntry[0] == 0 || std::strspn(szEntry, "0123456789") != std::strlen(szEntry)) continue;
    const long lPid = std::strtol(szEntry, nullptr, 10);
    char szPath[64], szComm[64] = "";
    std::snprintf(szPath, sizeof(szPath), "/proc/%ld/comm", lPid);
    FILE* pfile = std::fopen(szPath, "re");
    if (pfile == nullptr) continue;
    if (std::fgets(szComm, sizeof(szComm), pfile) == nullptr) szComm[0] = 0;
    std::fclose(pfile);
    szComm[std::strcspn(szComm, "\n")] = 0;
    // strncmp compares the terminator too, so a name under 15 characters must match whole: "foo"
    // does not find "foobar". Of a longer name only the first 15 characters count.
    if (std::strncmp(szComm, a_szName, 15) == 0 && (lFirst < 0 || lPid < lFirst)) lFirst = lPid;
  }
  ::closedir(pdir);
  if (lFirst < 0) return ENOENT;
  *a_pu64ProcessId = static_cast<uint64_t>(lFirst);
  return 0;
}

bool ProcessIsTraced() {
  char szStatus[4096];
  FILE* pfile = std::fopen("/proc/self/status", "re");
  if (pfile == nullptr) return false;
  bool bTraced = false;
  while (std::fgets(szStatus, sizeof(szStatus), pfile) != nullptr) {
    if (std::strncmp(szStatus, "TracerPid:", 10) == 0) {
      bTraced = std::strtol(szStatus + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(pfile);
  return bTraced;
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
  // The newline ties the match to the start of a line. In "\nUid:\t1000\t0" the real user comes
  // first, so the second number, 0, is the effective one.
  const char* szUid = std::strstr(sz, "\nUid:");
  unsigned long ulReal = 0;
  unsigned long ulEffective = 0;
  if (szUid == nullptr || std::sscanf(szUid + 5, "%lu %lu", &ulReal, &ulEffective) != 2) return EINVAL;
  *a_pu32User = static_cast<uint32_t>(ulEffective);
  return 0;
}

}  // namespace osp

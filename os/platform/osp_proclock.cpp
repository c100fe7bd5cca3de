/*
 * Compares a running process with files on disk through /proc. Files are matched by device and
 * inode after stat has followed the links, so two different paths to one file count as equal. The
 * lock check walks the process's fd folder, keeps the descriptors of the wanted file, and reads
 * the fdinfo entry of each until one shows the lock. A false answer with result 0 means the check
 * ran and found nothing.
 */
#include "osp_proclock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace osp {

namespace {

void ProcPath(uint64_t a_u64ProcessId, const char* a_szWhat, char* a_szPath, size_t a_sizePath) {
  if (a_u64ProcessId == 0) {
    std::snprintf(a_szPath, a_sizePath, "/proc/self/%s", a_szWhat);
  } else {
    std::snprintf(a_szPath, a_sizePath, "/proc/%llu/%s", static_cast<unsigned long long>(a_u64ProcessId), a_szWhat);
  }
}

bool SameFile(const struct stat& a_st1, const struct stat& a_st2) {
  return a_st1.st_dev == a_st2.st_dev && a_st1.st_ino == a_st2.st_ino;
}

// A "lock:" line of fdinfo: "lock:\t1: OFDLCK  ADVISORY  WRITE -1 08:01:1234 0 EOF".
bool IsOfdWriteLockOnByte0(char* a_szLine) {
  // Cuts the line in place. In the example above, token 1 is "OFDLCK", 3 is "WRITE", 6 is the
  // start "0" and 7 is the end "EOF". Locks of other kinds and read locks are turned down.
  if (std::strncmp(a_szLine, "lock:", 5) != 0) return false;
  const char* apszTokens[9] = {};
  int iTokens = 0;
  char* pcSave = nullptr;
  for (char* pc = ::strtok_r(a_szLine + 5, " \t\n", &pcSave); pc && iTokens < 9;
       pc = ::strtok_r(nullptr, " \t\n", &pcSave)) {
    apszTokens[iTokens++] = pc;
  }
  if (iTokens < 8) return false;
  if (std::strcmp(apszTokens[1], "OFDLCK") != 0 || std::strcmp(apszTokens[3], "WRITE") != 0) return false;
  char* pcEnd = nullptr;
  const long long llStart = std::strtoll(apszTokens[6], &pcEnd, 10);
  // A range that starts at 0 includes byte 0 wherever it ends, so the end is not examined. The
  // start must be a number to its last character.
  if (*pcEnd != '\0' || llStart != 0) return false;
  return true;
}

bool FdInfoHoldsLock(const char* a_szFdInfo) {
  const int iFd = ::open(a_szFdInfo, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return false;
  char szBuffer[8192];
  size_t sizeDone = 0;
  while (sizeDone < sizeof(szBuffer) - 1) {
    const ssize_t n = ::read(iFd, szBuffer + sizeDone, sizeof(szBuffer) - 1 - sizeDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sizeDone += static_cast<size_t>(n);
  }
  ::close(iFd);
  szBuffer[sizeDone] = '\0';
  char* pcSave = nullptr;
  for (char* pc = ::strtok_r(szBuffer, "\n", &pcSave); pc; pc = ::strtok_r(nullptr, "\n", &pcSave)) {
    // The inner strtok_r has its own save pointer and sees one line already cut off, so it does
    // not disturb this outer walk.
    if (IsOfdWriteLockOnByte0(pc)) return true;
  }
  return false;
}

}  // namespace

int ProcessRunsProgram(uint64_t a_u64ProcessId, const char* a_szProgram, bool* a_pbRuns) {
  *a_pbRuns = false;
  struct stat stProgram;
  if (::stat(a_szProgram, &stProgram) != 0) return errno;
  char szExe[64];
  ProcPath(a_u64ProcessId, "exe", szExe, sizeof(szExe));
  // The link leads to the image even when its file was renamed.
  struct stat stExe;
  if (::stat(szExe, &stExe) != 0) return errno;
  *a_pbRuns = SameFile(stProgram, stExe);
  return 0;
}

int ProcessHoldsFileLock(uint64_t a_u64ProcessId, const char* a_szFile, bool* a_pbHolds) {
  *a_pbHolds = false;
  struct stat stFile;
  if (::stat(a_szFile, &stFile) != 0) return errno;
  char szFdFolder[64];
  ProcPath(a_u64ProcessId, "fd", szFdFolder, sizeof(szFdFolder));
  DIR* pdir = ::opendir(szFdFolder);
  if (pdir == nullptr) return errno;
  while (const struct dirent* pdirent = ::readdir(pdir)) {
    if (pdirent->d_name[0] == '.') continue;
    char szFd[384];
    std::snprintf(szFd, sizeof(szFd), "%s/%s", szFdFolder, pdirent->d_name);
    struct stat stFd;
    // stat follows the descriptor's link to the open file. One closed since readdir fails and is
    // passed over.
    if (::stat(szFd, &stFd) != 0 || !SameFile(stFd, stFile)) continue;
    // szFdFolder ends in "fd"; fdinfo is its sibling.
    char szFdInfo[384];
    // Dropping the last two characters keeps the slash: "/proc/42/fd" and descriptor 7 give
    // "/proc/42/fdinfo/7".
    std::snprintf(szFdInfo, sizeof(szFdInfo), "%.*sfdinfo/%s", static_cast<int>(std::strlen(szFdFolder) - 2),
                  szFdFolder, pdirent->d_name);
    if (FdInfoHoldsLock(szFdInfo)) {
      *a_pbHolds = true;
      break;
    }
  }
  ::closedir(pdir);
  return 0;
}

int FileOwner(const char* a_szFile, uint32_t* a_pu32User) {
  struct stat st;
  if (::stat(a_szFile, &st) != 0) return errno;
  *a_pu32User = static_cast<uint32_t>(st.st_uid);
  return 0;
}

uint32_t CurrentUser() { return static_cast<uint32_t>(::getuid()); }

}  // namespace osp

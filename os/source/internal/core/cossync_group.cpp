#include "osp_ofdlock.h"
#include "internal/core/cossync_group.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosstring.h"
#include "osp_lasterror.h"

namespace {

bool Lock(int a_iFd, short a_sType) { return osp::OfdLock(a_iFd, a_sType, 0, 1, false); }

bool SameFile(int a_iFd, const char* a_szPath) {
  struct stat stFd, stPath;
  if (::fstat(a_iFd, &stFd) != 0 || ::lstat(a_szPath, &stPath) != 0) return false;
  return stFd.st_dev == stPath.st_dev && stFd.st_ino == stPath.st_ino;
}

}  // namespace

void CosSyncGroupFolder(char* a_szDst, size_t a_sizeDst) {
  if (a_sizeDst == 0) return;
  a_szDst[0] = '\0';
  if (g_poscfg != nullptr &&
      SStrCpy(a_szDst, a_sizeDst, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY)) != 0) {
    a_szDst[0] = '\0';
  }
}

OsSyncGroup* CosSyncGroupMap(const char* a_szPath, int* a_piFd, bool* a_pbCreated) {
  *a_piFd = -1;
  *a_pbCreated = false;
  for (int iTry = 0; iTry < 5000; ++iTry) {
    const int iFd = ::open(a_szPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (iFd < 0) {
      osp::SetLastErrorFromErrno();
      return nullptr;
    }
    bool bCreated = false;
    if (Lock(iFd, F_WRLCK)) {
      // No live mapper: new, or a leftover; start from a clear record.
      if (!SameFile(iFd, a_szPath)) {
        ::close(iFd);
        continue;
      }
      ::fchmod(iFd, 0660);
      if (::ftruncate(iFd, 0) != 0 || ::ftruncate(iFd, static_cast<off_t>(OS_SYNCGROUP_SIZE)) != 0 ||
          !Lock(iFd, F_RDLCK)) {
        osp::SetLastErrorFromErrno();
        ::close(iFd);
        ::unlink(a_szPath);
        return nullptr;
      }
      bCreated = true;
    } else if (!Lock(iFd, F_RDLCK) || !SameFile(iFd, a_szPath)) {
      // Being made or removed right now.
      ::close(iFd);
      struct timespec ts = {0, 1000000L};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    struct stat st;
    if (::fstat(iFd, &st) != 0 || st.st_size < static_cast<off_t>(OS_SYNCGROUP_SIZE)) {
      // Too short to map without faulting: not one of our records.
      osp::SetLastError(EINVAL);
      ::close(iFd);
      return nullptr;
    }
    void* pv = ::mmap(nullptr, OS_SYNCGROUP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
    if (pv == MAP_FAILED) {
      osp::SetLastErrorFromErrno();
      CosSyncGroupUnmap(nullptr, iFd, a_szPath);
      return nullptr;
    }
    *a_piFd = iFd;
    *a_pbCreated = bCreated;
    return static_cast<OsSyncGroup*>(pv);
  }
  osp::SetLastError(EBUSY);
  return nullptr;
}

void CosSyncGroupUnmap(OsSyncGroup* a_possyncgroup, int a_iFd, const char* a_szPath) {
  if (a_possyncgroup != nullptr) ::munmap(a_possyncgroup, OS_SYNCGROUP_SIZE);
  if (a_iFd < 0) return;
  if (Lock(a_iFd, F_WRLCK) && SameFile(a_iFd, a_szPath)) ::unlink(a_szPath);
  ::close(a_iFd);
}

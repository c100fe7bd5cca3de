// 64-bit offsets also in a 32-bit build: the share marks lie far beyond 4 GiB.
#define _FILE_OFFSET_BITS 64

#include "osp_ofdlock.h"
#include "osp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osp_lasterror.h"

namespace osp {

namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets");
constexpr off_t kMarkHasRead = kShareBase + 0;
constexpr off_t kMarkHasWrite = kShareBase + 1;
constexpr off_t kMarkDenyRead = kShareBase + 2;
constexpr off_t kMarkDenyWrite = kShareBase + 3;
// Tries of create-or-open while another process removes the file between them.
constexpr int kCreateTries = 8;

bool Fail(int a_iErrno) {
  errno = a_iErrno;
  SetLastErrorFromErrno();
  return false;
}

int AccessMode(int a_iFd) {
  const int iFlags = ::fcntl(a_iFd, F_GETFL);
  return iFlags < 0 ? -1 : (iFlags & O_ACCMODE);
}

bool CanRead(int a_iFd) {
  const int iMode = AccessMode(a_iFd);
  return iMode == O_RDONLY || iMode == O_RDWR;
}

bool CanWrite(int a_iFd) {
  const int iMode = AccessMode(a_iFd);
  return iMode == O_WRONLY || iMode == O_RDWR;
}

// Another description of the same open file, reached through the process's
// own descriptor so that a rename in between cannot change the file.
int Reopen(int a_iFd, int a_iMode) {
  char szProc[64];
  std::snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", a_iFd);
  int iFd;
  do {
    iFd = ::open(szProc, a_iMode | O_CLOEXEC | O_NOCTTY);
  } while (iFd < 0 && errno == EINTR);
  return iFd;
}

bool SetLock(int a_iFd, short a_sType, off_t a_offStart, off_t a_offLength) {
  return OfdLock(a_iFd, a_sType, a_offStart, a_offLength, false);
}

// True when a description other than this one holds a lock on the byte.
bool MarkedByOther(int a_iFd, off_t a_offByte) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = a_offByte;
  fl.l_len = 1;
  if (::fcntl(a_iFd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Marks first, then looks: of two opens racing each other at least one sees
// the other.
bool ShareCheck(File* a_pfile, uint32_t a_u32Share) {
  const bool bRead = (a_pfile->u32Access & kGenericRead) != 0;
  const bool bWrite = (a_pfile->u32Access & kGenericWrite) != 0;
  if (!bRead && !bWrite) return true;  // no data access: share modes do not apply
  int iFd = CanRead(a_pfile->iFd) ? a_pfile->iFd : -1;
  if (iFd < 0) {
    a_pfile->iAuxFd = Reopen(a_pfile->iFd, O_RDWR);
    if (a_pfile->iAuxFd < 0) a_pfile->iAuxFd = Reopen(a_pfile->iFd, O_RDONLY);
    // Without any readable description the handle cannot take part.
    if (a_pfile->iAuxFd < 0) return true;
    iFd = a_pfile->iAuxFd;
  }
  return ShareMarkFd(iFd, a_pfile->u32Access, a_u32Share);
}

void CloseFd(int* a_piFd) {
  if (*a_piFd >= 0) ::close(*a_piFd);
  *a_piFd = -1;
}

// The descriptor and lock type for exclusive region locks: a write lock needs
// a writable description, so a read-only handle locks through a read-write
// reopening; when even that is refused, readers share a read lock that still
// excludes every writer.
int LockFd(File* a_pfile, short* a_psType) {
  *a_psType = F_WRLCK;
  if (CanWrite(a_pfile->iFd)) return a_pfile->iFd;
  if (a_pfile->iAuxFd < 0) a_pfile->iAuxFd = Reopen(a_pfile->iFd, O_RDWR);
  if (a_pfile->iAuxFd >= 0 && CanWrite(a_pfile->iAuxFd)) return a_pfile->iAuxFd;
  *a_psType = F_RDLCK;
  return a_pfile->iFd;
}

constexpr mode_t kSharedMode = 0660;

// The folder part of a path ("." when it has none).
void FolderOf(const char* a_szPath, char* a_szFolder, size_t a_sizeFolder) {
  const char* pchSlash = std::strrchr(a_szPath, '/');
  if (pchSlash == nullptr) {
    std::snprintf(a_szFolder, a_sizeFolder, ".");
  } else if (pchSlash == a_szPath) {
    std::snprintf(a_szFolder, a_sizeFolder, "/");
  } else {
    std::snprintf(a_szFolder, a_sizeFolder, "%.*s", static_cast<int>(pchSlash - a_szPath), a_szPath);
  }
}

// The folder's group and mode 0660 on a file of this user's; a file of
// someone else's is left as it is.
void ShareWithFolder(int a_iFd, const char* a_szPath) {
  struct stat st;
  if (::fstat(a_iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  char szFolder[sizeof(File::szPath)];
  FolderOf(a_szPath, szFolder, sizeof(szFolder));
  struct stat stFolder;
  if (::stat(szFolder, &stFolder) == 0 && stFolder.st_gid != st.st_gid) {
    (void)::fchown(a_iFd, static_cast<uid_t>(-1), stFolder.st_gid);
  }
  if ((st.st_mode & 07777) != kSharedMode) (void)::fchmod(a_iFd, kSharedMode);
}

// Puts a new shared file at the name, never replacing one: it is made
// beside it, given its group and mode, then linked into place, so no other
// process ever sees it with the umask's mode. 0, or the errno (EEXIST is
// success: another process made it first).
int MakeShared(const char* a_szPath) {
  char szFolder[sizeof(File::szPath)];
  FolderOf(a_szPath, szFolder, sizeof(szFolder));
  char szTemp[sizeof(File::szPath) + 16];
  if (std::snprintf(szTemp, sizeof(szTemp), "%s/.shared.XXXXXX", szFolder) >= static_cast<int>(sizeof(szTemp))) {
    return ENAMETOOLONG;
  }
  const int iFd = ::mkostemp(szTemp, O_CLOEXEC);
  if (iFd < 0) return errno;
  ShareWithFolder(iFd, szTemp);
  int iErr = ::link(szTemp, a_szPath) == 0 ? 0 : errno;
  if (iErr == EEXIST) iErr = 0;
  ::unlink(szTemp);
  ::close(iFd);
  return iErr;
}

// Opens a shared file without following a link at its name; a missing file
// (or a planted link, which is removed) is made first when a_bCreate.
int OpenShared(const char* a_szPath, int a_iFlags, bool a_bCreate) {
  const int iFlags = (a_iFlags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW;
  for (int iTry = 0; iTry < 3; ++iTry) {
    int iFd;
    do {
      iFd = ::open(a_szPath, iFlags);
    } while (iFd < 0 && errno == EINTR);
    if (iFd >= 0) {
      if (iFlags & (O_WRONLY | O_RDWR)) ShareWithFolder(iFd, a_szPath);
      return iFd;
    }
    if (!a_bCreate || (errno != ENOENT && errno != ELOOP)) return -1;
    if (errno == ELOOP) {
      struct stat st;
      if (::lstat(a_szPath, &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
      if (::unlink(a_szPath) != 0 && errno != ENOENT) return -1;
    }
    const int iErr = MakeShared(a_szPath);
    if (iErr != 0) {
      errno = iErr;
      return -1;
    }
  }
  errno = ENOENT;
  return -1;
}

}  // namespace

bool ShareMarkFd(int a_iFd, uint32_t a_u32Access, uint32_t a_u32Share) {
  const bool bRead = (a_u32Access & kGenericRead) != 0;
  const bool bWrite = (a_u32Access & kGenericWrite) != 0;
  const bool bDenyRead = (a_u32Share & kShareRead) == 0;
  const bool bDenyWrite = (a_u32Share & kShareWrite) == 0;
  const struct {
    bool bOn;
    off_t offMark;
    off_t offConflict;
  } amark[] = {
      {bRead, kMarkHasRead, kMarkDenyRead},
      {bWrite, kMarkHasWrite, kMarkDenyWrite},
      {bDenyRead, kMarkDenyRead, kMarkHasRead},
      {bDenyWrite, kMarkDenyWrite, kMarkHasWrite},
  };
  for (const auto& mark : amark) {
    if (mark.bOn && !SetLock(a_iFd, F_RDLCK, mark.offMark, 1)) return true;  // unmarkable (odd file): do not refuse
  }
  for (const auto& mark : amark) {
    if (mark.bOn && MarkedByOther(a_iFd, mark.offConflict)) return false;
  }
  return true;
}

bool FileCreate(File* a_pfile, const char* a_szPath, uint32_t a_u32Access, uint32_t a_u32Share,
                uint32_t a_u32Disposition, uint32_t a_u32Flags, mode_t a_modeCreate) {
  *a_pfile = File();
  if (a_szPath == nullptr || a_szPath[0] == 0) return Fail(ENOENT);
  if (std::strlen(a_szPath) >= sizeof(a_pfile->szPath)) return Fail(ENAMETOOLONG);
  const bool bRead = (a_u32Access & kGenericRead) != 0;
  const bool bWrite = (a_u32Access & kGenericWrite) != 0;
  const bool bFolders = (a_u32Flags & kFlagBackupSemantics) != 0;
  // Non-blocking for the open only: a pipe planted under the name must not
  // hold the caller until a peer comes; the descriptor blocks again below.
  int iFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  iFlags |= bRead && bWrite ? O_RDWR : bWrite ? O_WRONLY : O_RDONLY;
  bool bTruncate = false;
  switch (a_u32Disposition) {
    case kCreateAlways:
      iFlags |= O_CREAT;
      bTruncate = true;  // only once the share check has passed
      break;
    case kOpenAlways: iFlags |= O_CREAT; break;
    case kOpenExisting: break;
    default: return Fail(EINVAL);
  }
  const int iNoFollow = (a_u32Flags & kFlagNoFollow) != 0 ? O_NOFOLLOW : 0;
  iFlags |= iNoFollow;
  const bool bExactMode = (a_u32Flags & kFlagExactMode) != 0 && (iFlags & O_CREAT) != 0;
  int iFd = -1;
  bool bCreated = false;
  if (a_u32Flags & kFlagSharedFile) {
    iFd = OpenShared(a_szPath, iFlags, (iFlags & O_CREAT) != 0);
  } else if (bExactMode) {
    // Created here (O_EXCL, which never follows a link) or opened as it is:
    // only a file this call made gets the mode.
    for (int iTry = 0; iTry < kCreateTries && iFd < 0; ++iTry) {
      do {
        iFd = ::open(a_szPath, iFlags | O_EXCL, a_modeCreate);
      } while (iFd < 0 && errno == EINTR);
      if (iFd >= 0) {
        bCreated = true;
        break;
      }
      if (errno != EEXIST) break;
      do {
        iFd = ::open(a_szPath, iFlags & ~O_CREAT);
      } while (iFd < 0 && errno == EINTR);
      if (iFd < 0 && errno != ENOENT) break;  // ENOENT: removed meanwhile, created next
    }
  } else {
    do {
      iFd = ::open(a_szPath, iFlags, a_modeCreate);
    } while (iFd < 0 && errno == EINTR);
  }
  if (iFd < 0 && errno == EISDIR && bFolders) {
    // A folder opens for its attributes only.
    iFd = ::open(a_szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | iNoFollow);
  }
  if (iFd < 0 && errno == EACCES && !bRead && !bWrite && !(iFlags & O_CREAT)) {
    iFd = ::open(a_szPath, O_PATH | O_CLOEXEC | iNoFollow);
  }
  if (iFd < 0) return Fail(errno);
  struct stat st;
  const int iStatus = ::fcntl(iFd, F_GETFL);
  if (iStatus == -1 || ::fcntl(iFd, F_SETFL, iStatus & ~O_NONBLOCK) != 0 || ::fstat(iFd, &st) != 0 ||
      (bCreated && ::fchmod(iFd, a_modeCreate & 07777) != 0)) {
    const int iErr = errno;
    ::close(iFd);
    return Fail(iErr);
  }
  if (S_ISDIR(st.st_mode) && !bFolders) {
    ::close(iFd);
    return Fail(EISDIR);
  }
  if (iNoFollow != 0 && S_ISLNK(st.st_mode)) {  // O_PATH | O_NOFOLLOW names the link itself
    ::close(iFd);
    return Fail(ELOOP);
  }
  a_pfile->iFd = iFd;
  a_pfile->u32Access = a_u32Access & (kGenericRead | kGenericWrite);
  a_pfile->u64Device = st.st_dev;
  a_pfile->u64Inode = st.st_ino;
  std::strcpy(a_pfile->szPath, a_szPath);
  if (!S_ISDIR(st.st_mode) && !ShareCheck(a_pfile, a_u32Share)) {
    FileClose(a_pfile);
    return Fail(EBUSY);
  }
  if (bTruncate && st.st_size != 0) {
    int iRc;
    if (CanWrite(iFd)) {
      iRc = ::ftruncate(iFd, 0);
    } else {
      char szProc[64];
      std::snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", iFd);
      iRc = ::truncate(szProc, 0);
    }
    if (iRc != 0) {
      const int iErr = errno;
      FileClose(a_pfile);
      return Fail(iErr);
    }
  }
  a_pfile->bDeleteOnClose = (a_u32Flags & kFlagDeleteOnClose) != 0;
  return true;
}

void FileClose(File* a_pfile) {
  if (a_pfile->iFd < 0) return;
  if (a_pfile->bDeleteOnClose) {
    // Only the file this handle created: a file put in its place survives.
    struct stat st;
    if (::lstat(a_pfile->szPath, &st) == 0 && st.st_dev == a_pfile->u64Device && st.st_ino == a_pfile->u64Inode) {
      ::unlink(a_pfile->szPath);
    }
  }
  CloseFd(&a_pfile->iAuxFd);
  CloseFd(&a_pfile->iFd);
  *a_pfile = File();
}

bool FileRead(File* a_pfile, void* a_pvBuffer, size_t a_sizeBytes, size_t* a_psizeDone) {
  *a_psizeDone = 0;
  if (a_pfile->iFd < 0 || (a_pfile->u32Access & kGenericRead) == 0) return Fail(EBADF);
  char* pc = static_cast<char*>(a_pvBuffer);
  while (*a_psizeDone < a_sizeBytes) {
    const ssize_t n = ::read(a_pfile->iFd, pc + *a_psizeDone, a_sizeBytes - *a_psizeDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n == 0) break;
    *a_psizeDone += static_cast<size_t>(n);
  }
  return true;
}

bool FileWrite(File* a_pfile, const void* a_pvBuffer, size_t a_sizeBytes, size_t* a_psizeDone) {
  *a_psizeDone = 0;
  if (a_pfile->iFd < 0 || (a_pfile->u32Access & kGenericWrite) == 0) return Fail(EBADF);
  const char* pc = static_cast<const char*>(a_pvBuffer);
  while (*a_psizeDone < a_sizeBytes) {
    const ssize_t n = ::write(a_pfile->iFd, pc + *a_psizeDone, a_sizeBytes - *a_psizeDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n == 0) return Fail(EIO);
    *a_psizeDone += static_cast<size_t>(n);
  }
  return true;
}

bool FileFlush(File* a_pfile) {
  if (a_pfile->iFd < 0) return Fail(EBADF);
  return ::fsync(a_pfile->iFd) == 0 ? true : Fail(errno);
}

bool FileSeek(File* a_pfile, int64_t a_i64Distance, int a_iWhence, int64_t* a_pi64Position) {
  if (a_pfile->iFd < 0) return Fail(EBADF);
  const off_t off = ::lseek(a_pfile->iFd, static_cast<off_t>(a_i64Distance), a_iWhence);
  if (off < 0) return Fail(errno);
  if (a_pi64Position) *a_pi64Position = off;
  return true;
}

bool FileSetEnd(File* a_pfile) {
  if (a_pfile->iFd < 0) return Fail(EBADF);
  const off_t off = ::lseek(a_pfile->iFd, 0, SEEK_CUR);
  if (off < 0) return Fail(errno);
  return ::ftruncate(a_pfile->iFd, off) == 0 ? true : Fail(errno);
}

bool FileSize(File* a_pfile, uint64_t* a_pu64Size) {
  struct stat st;
  if (a_pfile->iFd < 0) return Fail(EBADF);
  if (::fstat(a_pfile->iFd, &st) != 0) return Fail(errno);
  *a_pu64Size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileGetTimes(File* a_pfile, int64_t* a_pi64AccessNs, int64_t* a_pi64WriteNs) {
  struct stat st;
  if (a_pfile->iFd < 0) return Fail(EBADF);
  if (::fstat(a_pfile->iFd, &st) != 0) return Fail(errno);
  *a_pi64AccessNs = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  *a_pi64WriteNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool FileSetTimes(File* a_pfile, int64_t a_i64AccessNs, int64_t a_i64WriteNs) {
  if (a_pfile->iFd < 0) return Fail(EBADF);
  auto ToSpec = [](int64_t a_i64Ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(a_i64Ns / 1000000000);
    ts.tv_nsec = static_cast<long>(a_i64Ns % 1000000000);
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  const struct timespec ats[2] = {ToSpec(a_i64AccessNs), ToSpec(a_i64WriteNs)};
  return ::futimens(a_pfile->iFd, ats) == 0 ? true : Fail(errno);
}

bool FileLockRegion(File* a_pfile, uint64_t a_u64Offset, uint64_t a_u64Length) {
  if (a_pfile->iFd < 0) return Fail(EBADF);
  short sType = F_WRLCK;
  const int iFd = LockFd(a_pfile, &sType);
  if (!SetLock(iFd, sType, static_cast<off_t>(a_u64Offset), static_cast<off_t>(a_u64Length))) {
    return Fail(errno == EACCES ? EAGAIN : errno);
  }
  return true;
}

bool FileUnlockRegion(File* a_pfile, uint64_t a_u64Offset, uint64_t a_u64Length) {
  if (a_pfile->iFd < 0) return Fail(EBADF);
  short sType = F_WRLCK;
  const int iFd = LockFd(a_pfile, &sType);
  if (!SetLock(iFd, F_UNLCK, static_cast<off_t>(a_u64Offset), static_cast<off_t>(a_u64Length))) {
    return Fail(errno);
  }
  return true;
}

int FileLockHeld(const char* a_szPath, bool* a_pbHeld) {
  *a_pbHeld = false;
  if (a_szPath == nullptr || a_szPath[0] == 0) return ENOENT;
  // Non-blocking: a pipe planted under the name must not hold the caller.
  int iFd;
  do {
    iFd = ::open(a_szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (iFd < 0 && errno == EINTR);
  if (iFd < 0) return errno;
  struct stat st;
  int iErr = 0;
  if (::fstat(iFd, &st) != 0) {
    iErr = errno;
  } else if (!S_ISREG(st.st_mode)) {
    iErr = EINVAL;
  } else {
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, share marks included
    if (::fcntl(iFd, F_OFD_GETLK, &fl) != 0) {
      iErr = errno;
    } else {
      *a_pbHeld = fl.l_type != F_UNLCK;
    }
  }
  ::close(iFd);
  return iErr;
}

}  // namespace osp

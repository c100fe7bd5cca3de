#include "osp_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace osp {

namespace {

// Deeper trees are refused rather than run out of descriptors or stack.
constexpr int FS_TREE_MAX_DEPTH = 256;

int64_t ToNs(const struct timespec& a_ts) { return static_cast<int64_t>(a_ts.tv_sec) * 1000000000LL + a_ts.tv_nsec; }

void FromStat(const struct stat& a_st, FsStat* a_pfsstat) {
  a_pfsstat->bFolder = S_ISDIR(a_st.st_mode);
  a_pfsstat->bLink = S_ISLNK(a_st.st_mode);
  a_pfsstat->bSpecial = !S_ISDIR(a_st.st_mode) && !S_ISLNK(a_st.st_mode) && !S_ISREG(a_st.st_mode);
  a_pfsstat->u64Size = a_pfsstat->bFolder ? 0 : static_cast<uint64_t>(a_st.st_size);
  a_pfsstat->modeMode = a_st.st_mode;
  a_pfsstat->i64AccessNs = ToNs(a_st.st_atim);
  a_pfsstat->i64WriteNs = ToNs(a_st.st_mtim);
  a_pfsstat->u32Owner = static_cast<uint32_t>(a_st.st_uid);
  a_pfsstat->u32Group = static_cast<uint32_t>(a_st.st_gid);
}

struct timespec FromNs(int64_t a_i64Ns) {
  struct timespec ts;
  int64_t i64Sec = a_i64Ns / 1000000000LL;
  int64_t i64Rem = a_i64Ns % 1000000000LL;
  if (i64Rem < 0) {
    i64Rem += 1000000000LL;
    --i64Sec;
  }
  ts.tv_sec = static_cast<time_t>(i64Sec);
  ts.tv_nsec = static_cast<long>(i64Rem);
  return ts;
}

int WriteAll(int a_fd, const char* a_pch, size_t a_size) {
  while (a_size > 0) {
    ssize_t sz = ::write(a_fd, a_pch, a_size);
    if (sz < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    a_pch += sz;
    a_size -= static_cast<size_t>(sz);
  }
  return 0;
}

// Empties the open folder; the caller removes the folder itself.
int RemoveContents(int a_fdDir, bool a_bSystem, bool* a_pbRefused, int a_iDepth) {
  if (a_iDepth > FS_TREE_MAX_DEPTH) return ENAMETOOLONG;
  struct stat st;
  if (::fstat(a_fdDir, &st) != 0) return errno;
  // A folder without the owner's write bit cannot be emptied: give it back.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(a_fdDir, (st.st_mode & 07777) | S_IRWXU) != 0) return errno;
  int fdList = ::dup(a_fdDir);
  if (fdList < 0) return errno;
  DIR* pdir = ::fdopendir(fdList);
  if (pdir == nullptr) {
    int iErr = errno;
    ::close(fdList);
    return iErr;
  }
  int iResult = 0;
  for (;;) {
    errno = 0;
    struct dirent* pdirent = ::readdir(pdir);
    if (pdirent == nullptr) {
      iResult = errno;
      break;
    }
    const char* szName = pdirent->d_name;
    if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0) continue;
    if (::fstatat(a_fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      iResult = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int fdChild = ::openat(a_fdDir, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fdChild < 0) {
        iResult = errno;
        break;
      }
      iResult = RemoveContents(fdChild, a_bSystem, a_pbRefused, a_iDepth + 1);
      ::close(fdChild);
      if (iResult == 0 && ::unlinkat(a_fdDir, szName, AT_REMOVEDIR) != 0) iResult = errno;
    } else {
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !a_bSystem) {
        *a_pbRefused = true;
        iResult = EPERM;
        break;
      }
      if (::unlinkat(a_fdDir, szName, 0) != 0 && errno != ENOENT) iResult = errno;
    }
    if (iResult != 0) break;
  }
  ::closedir(pdir);
  return iResult;
}

}  // namespace

int FsLstat(const char* a_szPath, FsStat* a_pfsstat) {
  struct stat st;
  if (::lstat(a_szPath, &st) != 0) return errno;
  FromStat(st, a_pfsstat);
  return 0;
}

struct FsDir {
  DIR* pdir;
  int fd;
  int iPhase;  // 0 ".", 1 "..", 2 the listing
};

int FsDirOpen(const char* a_szFolder, bool a_bNoFollow, FsDir** a_ppfsdir) {
  *a_ppfsdir = nullptr;
  int fd = ::open(a_szFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (a_bNoFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
  int fdList = ::dup(fd);
  DIR* pdir = fdList < 0 ? nullptr : ::fdopendir(fdList);
  if (pdir == nullptr) {
    int iErr = errno;
    if (fdList >= 0) ::close(fdList);
    ::close(fd);
    return iErr;
  }
  FsDir* pfsdir = new (std::nothrow) FsDir{pdir, fd, 0};
  if (pfsdir == nullptr) {
    ::closedir(pdir);
    ::close(fd);
    return ENOMEM;
  }
  *a_ppfsdir = pfsdir;
  return 0;
}

const char* FsDirRead(FsDir* a_pfsdir, FsStat* a_pfsstat) {
  if (a_pfsdir == nullptr) return nullptr;
  struct stat st;
  while (a_pfsdir->iPhase < 2) {
    const char* szName = a_pfsdir->iPhase == 0 ? "." : "..";
    ++a_pfsdir->iPhase;
    if (::fstatat(a_pfsdir->fd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      FromStat(st, a_pfsstat);
      return szName;
    }
  }
  for (;;) {
    struct dirent* pdirent = ::readdir(a_pfsdir->pdir);
    if (pdirent == nullptr) return nullptr;
    if (std::strcmp(pdirent->d_name, ".") == 0 || std::strcmp(pdirent->d_name, "..") == 0) continue;
    // An entry removed since the listing was read is left out.
    if (::fstatat(a_pfsdir->fd, pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FromStat(st, a_pfsstat);
    return pdirent->d_name;
  }
}

void FsDirClose(FsDir* a_pfsdir) {
  if (a_pfsdir == nullptr) return;
  ::closedir(a_pfsdir->pdir);
  ::close(a_pfsdir->fd);
  delete a_pfsdir;
}

int FsCopyFile(const char* a_szSource, const char* a_szTarget, bool a_bNoFollow) {
  int fdIn = ::open(a_szSource, O_RDONLY | O_CLOEXEC | (a_bNoFollow ? O_NOFOLLOW : 0));
  if (fdIn < 0) return errno;
  struct stat st;
  int iErr = ::fstat(fdIn, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (iErr != 0) {
    ::close(fdIn);
    return iErr;
  }
  // Written with the owner's write bit so that a read-only source can be
  // copied; its own bits are put on at the end.
  int fdOut = ::open(a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (st.st_mode & 0777) | S_IWUSR);
  if (fdOut < 0) {
    iErr = errno;
    ::close(fdIn);
    return iErr;
  }
  int iResult = 0;
  char ach[65536];
  for (;;) {
    ssize_t sz = ::read(fdIn, ach, sizeof(ach));
    if (sz < 0) {
      if (errno == EINTR) continue;
      iResult = errno;
      break;
    }
    if (sz == 0) break;
    iResult = WriteAll(fdOut, ach, static_cast<size_t>(sz));
    if (iResult != 0) break;
  }
  if (iResult == 0 && ::fchmod(fdOut, st.st_mode & 0777) != 0) iResult = errno;
  if (::close(fdOut) != 0 && iResult == 0) iResult = errno;
  ::close(fdIn);
  if (iResult != 0) ::unlink(a_szTarget);
  return iResult;
}

int FsCopyLink(const char* a_szSource, const char* a_szTarget) {
  char szTarget[4096];
  ssize_t sz = ::readlink(a_szSource, szTarget, sizeof(szTarget) - 1);
  if (sz < 0) return errno;
  szTarget[sz] = 0;
  if (::symlink(szTarget, a_szTarget) != 0) return errno;
  return 0;
}

int FsMove(const char* a_szSource, const char* a_szTarget) {
  if (::renameat2(AT_FDCWD, a_szSource, AT_FDCWD, a_szTarget, RENAME_NOREPLACE) == 0) return 0;
  int iErr = errno;
  if (iErr == EINVAL || iErr == ENOSYS) {
    // A file system without the no-replace rename: test, then rename.
    struct stat st;
    if (::lstat(a_szTarget, &st) == 0) return EEXIST;
    if (::rename(a_szSource, a_szTarget) == 0) return 0;
    iErr = errno;
  }
  if (iErr != EXDEV) return iErr;
  struct stat st;
  if (::lstat(a_szSource, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EXDEV;
  iErr = FsCopyFile(a_szSource, a_szTarget, true);
  if (iErr != 0) return iErr;
  if (::unlink(a_szSource) != 0) {
    iErr = errno;
    ::unlink(a_szTarget);
    return iErr;
  }
  return 0;
}

int FsUnlink(const char* a_szPath) { return ::unlink(a_szPath) == 0 ? 0 : errno; }

int FsRemoveFolder(const char* a_szPath) { return ::rmdir(a_szPath) == 0 ? 0 : errno; }

int FsRemoveTree(const char* a_szFolder, bool a_bSystem, bool* a_pbRefused) {
  *a_pbRefused = false;
  int fd = ::open(a_szFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int iResult = RemoveContents(fd, a_bSystem, a_pbRefused, 0);
  ::close(fd);
  if (iResult == 0 && ::rmdir(a_szFolder) != 0) iResult = errno;
  return iResult;
}

int FsSetTimes(const char* a_szPath, const int64_t* a_pi64AccessNs, const int64_t* a_pi64WriteNs) {
  struct timespec ats[2];
  ats[0] = a_pi64AccessNs ? FromNs(*a_pi64AccessNs) : timespec{0, UTIME_OMIT};
  ats[1] = a_pi64WriteNs ? FromNs(*a_pi64WriteNs) : timespec{0, UTIME_OMIT};
  return ::utimensat(AT_FDCWD, a_szPath, ats, 0) == 0 ? 0 : errno;
}

int FsSetWritable(const char* a_szPath, bool a_bWritable, bool a_bFollow) {
  struct stat st;
  if ((a_bFollow ? ::stat(a_szPath, &st) : ::lstat(a_szPath, &st)) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;
  mode_t mode = st.st_mode & 07777;
  if (a_bWritable) {
    mode |= S_IWUSR;
    if (mode & S_IRGRP) mode |= S_IWGRP;
  } else {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  }
  if (mode == (st.st_mode & 07777)) return 0;
  return ::chmod(a_szPath, mode) == 0 ? 0 : errno;
}

int FsSetShared(const char* a_szPath) {
  struct stat st;
  if (::stat(a_szPath, &st) != 0) return errno;
  const gid_t gid = ::getegid();
  if (st.st_gid != gid && ::chown(a_szPath, static_cast<uid_t>(-1), gid) != 0) return errno;
  const mode_t mode = S_ISDIR(st.st_mode) ? 02770 : 0660;
  return ::chmod(a_szPath, mode) == 0 ? 0 : errno;
}

int FsMakeFolder(const char* a_szPath, mode_t a_mode) { return ::mkdir(a_szPath, a_mode) == 0 ? 0 : errno; }

int FsChmod(const char* a_szPath, mode_t a_mode) { return ::chmod(a_szPath, a_mode) == 0 ? 0 : errno; }

uint32_t FsUser() { return static_cast<uint32_t>(::geteuid()); }

uint32_t FsGroup() { return static_cast<uint32_t>(::getegid()); }

int FsMakeTemp(char* a_szTemplate) {
  int fd = ::mkostemp(a_szTemplate, O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int FsGetCwd(char* a_szOut, size_t a_sizeOut) { return ::getcwd(a_szOut, a_sizeOut) != nullptr ? 0 : errno; }

int FsChdir(const char* a_szFolder) { return ::chdir(a_szFolder) == 0 ? 0 : errno; }

}  // namespace osp

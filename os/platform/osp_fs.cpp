/*
 * Wraps the POSIX file calls so that nearly all of them answer 0 or an errno value, from single
 * calls such as unlink up to whole-tree removal, copying, moving and atomic replacement. Every
 * stat result goes through one conversion into FsStat. An open listing keeps its folder's
 * descriptor beside the stream, and the calls with At in their names work relative to that
 * descriptor instead of a path. Copying and replacing share one write loop, and both remove their
 * new file when a later step fails. A listing must be closed by the caller, and errno is read
 * before any clean-up call that could change it.
 */
#include "osp_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "osp_ofdlock.h"

namespace osp {

namespace {

// Deeper trees are refused rather than run out of descriptors or stack.
constexpr int kTreeMaxDepth = 256;

int64_t ToNs(const struct timespec& a_ts) { return static_cast<int64_t>(a_ts.tv_sec) * 1000000000LL + a_ts.tv_nsec; }

// The three flags exclude each other, and a regular file leaves all of them false. modeMode keeps
// the file-type bits along with the permissions, which FsReadChecked relies on for its S_ISREG
// test.
void FromStat(const struct stat& a_st, FsStat* a_pfsstat) {
  a_pfsstat->bFolder = S_ISDIR(a_st.st_mode);
  a_pfsstat->bLink = S_ISLNK(a_st.st_mode);
  a_pfsstat->bSpecial = !S_ISDIR(a_st.st_mode) && !S_ISLNK(a_st.st_mode) && !S_ISREG(a_st.st_mode);
  // The size the system gives for a folder says nothing about its contents, so a folder counts as
  // 0.
  a_pfsstat->u64Size = a_pfsstat->bFolder ? 0 : static_cast<uint64_t>(a_st.st_size);
  a_pfsstat->modeMode = a_st.st_mode;
  a_pfsstat->i64AccessNs = ToNs(a_st.st_atim);
  a_pfsstat->i64WriteNs = ToNs(a_st.st_mtim);
  a_pfsstat->u32Owner = static_cast<uint32_t>(a_st.st_uid);
  a_pfsstat->u32Group = static_cast<uint32_t>(a_st.st_gid);
}

// The inverse of ToNs. Division rounds towards zero, but tv_nsec must lie between 0 and 999999999,
// so a time before 1970 borrows a second: -1 ns divides to 0 s and -1 ns, and becomes -1 s and
// 999999999 ns.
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

// Empties the open folder; the caller removes the folder itself.
int RemoveContents(int a_fdDir, bool a_bSystem, bool* a_pbRefused, int a_iDepth) {
  // The top folder has depth 0, so depth 256 is still emptied and 257 is refused. Each level holds
  // two descriptors while its children are worked on. What was removed before the refusal stays
  // removed.
  if (a_iDepth > kTreeMaxDepth) return ENAMETOOLONG;
  struct stat st;
  if (::fstat(a_fdDir, &st) != 0) return errno;
  // A folder without the owner's write bit cannot be emptied: give it back.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(a_fdDir, (st.st_mode & 07777) | S_IRWXU) != 0) return errno;
  // closedir closes the descriptor its stream was built on. The stream therefore gets a duplicate,
  // and a_fdDir stays open for the calls below and for the caller, who closes it.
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
    // readdir returns NULL both at the end and on an error, and only an error sets errno. Without
    // the reset, a value left by an earlier call would look like a failed listing.
    errno = 0;
    struct dirent* pdirent = ::readdir(pdir);
    if (pdirent == nullptr) {
      iResult = errno;
      break;
    }
    const char* szName = pdirent->d_name;
    if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0) continue;
    // The entry itself is examined, so a link to a folder takes the unlink branch below and its
    // target is not entered.
    if (::fstatat(a_fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that someone else has already removed is as good as removed here.
      if (errno == ENOENT) continue;
      iResult = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY cover the time since the fstatat: if the folder has been
      // swapped for a link, the open fails instead of leading the walk out of the tree.
      int fdChild = ::openat(a_fdDir, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fdChild < 0) {
        iResult = errno;
        break;
      }
      iResult = RemoveContents(fdChild, a_bSystem, a_pbRefused, a_iDepth + 1);
      ::close(fdChild);
      // The child can be removed only once it is empty, so a failure inside it skips this step and
      // its error goes up unchanged.
      if (iResult == 0 && ::unlinkat(a_fdDir, szName, AT_REMOVEDIR) != 0) iResult = errno;
    } else {
      // EPERM can also come from the system, so the flag is what tells the caller that a special
      // file stopped the walk.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !a_bSystem) {
        *a_pbRefused = true;
        iResult = EPERM;
        break;
      }
      if (::unlinkat(a_fdDir, szName, 0) != 0 && errno != ENOENT) iResult = errno;
    }
    // The first error ends the walk at this level and, through the return value, at every level
    // above.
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

int FsStatFollow(const char* a_szPath, FsStat* a_pfsstat) {
  struct stat st;
  if (::stat(a_szPath, &st) != 0) return errno;
  FromStat(st, a_pfsstat);
  return 0;
}

int FsFstat(int a_iFd, FsStat* a_pfsstat) {
  struct stat st;
  if (a_iFd < 0) return EBADF;
  if (::fstat(a_iFd, &st) != 0) return errno;
  FromStat(st, a_pfsstat);
  return 0;
}

int FsReadLink(const char* a_szPath, std::string* a_pstrTarget) {
  a_pstrTarget->clear();
  char szTarget[4096];
  // readlink neither terminates the text nor reports that it was cut. A completely filled buffer
  // is therefore taken as too long, which makes 4095 bytes the longest target accepted.
  const ssize_t n = ::readlink(a_szPath, szTarget, sizeof(szTarget));
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= sizeof(szTarget)) return ENAMETOOLONG;
  a_pstrTarget->assign(szTarget, static_cast<size_t>(n));
  return 0;
}

namespace {

// The pause between two tries for the lock. With a time-out of 25 ms and a writer that stays, the
// tries fall at about 0, 10, 20 and 30 ms, and the last one gives up; a time-out of 0 makes a
// single try.
constexpr int kLockStepMs = 10;

// A read lock of byte 0 within the time; EAGAIN when a writer kept it.
int LockForReading(int a_iFd, int32_t a_i32LockMs) {
  // The steady clock is used so that setting the system time neither cuts the wait short nor
  // stretches it.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_i32LockMs);
  for (;;) {
    if (OfdLock(a_iFd, kOfdRead, 0, 1, false)) return 0;
    // Either value can mean that another holder is in the way; any other error would not go away
    // by waiting and is returned at once.
    if (errno != EAGAIN && errno != EACCES) return errno;
    if (std::chrono::steady_clock::now() >= tEnd) return EAGAIN;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockStepMs));
  }
}

// A negative time-out reads without a lock. A lock taken here is not released here: it has to
// cover the whole read, and the caller ends it by closing the descriptor. The content must be
// empty on entry, as its size counts against the limit.
int ReadOpen(int a_iFd, size_t a_sizeMax, int32_t a_i32LockMs, std::string* a_pstrContent) {
  if (a_i32LockMs >= 0) {
    const int iErr = LockForReading(a_iFd, a_i32LockMs);
    if (iErr != 0) return iErr;
  }
  char ac[4096];
  for (;;) {
    const ssize_t n = ::read(a_iFd, ac, sizeof(ac));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Tested before appending, so the string never grows past the limit. With a limit of 5000,
    // reads of 4096 and 904 bytes fit exactly, while 4096 and 905 answer EFBIG.
    if (a_pstrContent->size() + static_cast<size_t>(n) > a_sizeMax) return EFBIG;
    a_pstrContent->append(ac, static_cast<size_t>(n));
  }
}

}  // namespace

int FsReadChecked(const char* a_szPath, size_t a_sizeMax, int32_t a_i32LockMs,
                  const std::function<int(const FsStat&)>& a_fnCheck, std::string* a_pstrContent) {
  // The string is cleared at the start and again on any error, so a caller never sees old content
  // or part of a file.
  a_pstrContent->clear();
  if (a_szPath == nullptr || a_szPath[0] == '\0') return ENOENT;
  int iFd;
  do {
    iFd = ::open(a_szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (iFd < 0 && errno == EINTR);
  if (iFd < 0) return errno;
  FsStat fsstat = {};
  int iErr = FsFstat(iFd, &fsstat);
  // The type is tested before the caller's check runs, so a_fnCheck sees regular files only. An
  // empty a_fnCheck is skipped.
  if (iErr == 0 && !S_ISREG(fsstat.modeMode)) iErr = EINVAL;
  if (iErr == 0 && a_fnCheck) iErr = a_fnCheck(fsstat);
  if (iErr == 0) iErr = ReadOpen(iFd, a_sizeMax, a_i32LockMs, a_pstrContent);
  // Closing the descriptor drops its lock.
  ::close(iFd);
  if (iErr != 0) a_pstrContent->clear();
  return iErr;
}

int FsIsRemote(const char* a_szPath, bool* a_pbRemote) {
  *a_pbRemote = false;
  struct statfs st {};
  if (::statfs(a_szPath, &st) != 0) return errno;
  // NFS, SMB, CIFS, SMB2, AFS, Coda, 9P.
  static const unsigned long s_aulRemote[] = {0x6969UL,     0x517BUL,     0xFF534D42UL, 0xFE534D42UL,
                                              0x5346414FUL, 0x73757245UL, 0x01021997UL};
  // The comparison is made unsigned because a value with its top bit set, such as 0xFF534D42, is
  // negative where f_type is a signed 32-bit long.
  for (unsigned long ul : s_aulRemote) {
    if (static_cast<unsigned long>(st.f_type) == ul) *a_pbRemote = true;
  }
  return 0;
}

int FsCheckExists(const char* a_szPath) { return ::access(a_szPath, F_OK) == 0 ? 0 : errno; }

int FsRealPath(const char* a_szPath, char* a_szOut, size_t a_sizeOut) {
  // Given NULL, realpath allocates the result itself, so its length can be compared with the
  // caller's buffer before anything is copied. On an error a_szOut is left untouched.
  char* szReal = ::realpath(a_szPath, nullptr);
  if (szReal == nullptr) return errno;
  const size_t sizeReal = std::strlen(szReal);
  int iResult = 0;
  // The terminating zero needs a place too: "/usr/lib" has 8 characters and fits from a size of 9
  // on.
  if (sizeReal >= a_sizeOut) {
    iResult = ENAMETOOLONG;
  } else {
    std::memcpy(a_szOut, szReal, sizeReal + 1);
  }
  ::free(szReal);
  return iResult;
}

// Owns two descriptors of the same folder: the one inside pdir, which only produces names, and fd,
// against which those names are looked up, opened, created or copied. FsDirClose releases both.
struct FsDir {
  DIR* pdir;
  int fd;
  int iPhase;  // 0 ".", 1 "..", 2 the listing
};

namespace {

// A listing over an open folder descriptor, which it takes over.
int DirFromFd(int a_fd, FsDir** a_ppfsdir) {
  // Ownership of a_fd passes in on every path: it ends up in the FsDir or is closed on failure, so
  // the callers must not close it after an error.
  int fdList = ::dup(a_fd);
  DIR* pdir = fdList < 0 ? nullptr : ::fdopendir(fdList);
  if (pdir == nullptr) {
    int iErr = errno;
    if (fdList >= 0) ::close(fdList);
    ::close(a_fd);
    return iErr;
  }
  FsDir* pfsdir = new (std::nothrow) FsDir{pdir, a_fd, 0};
  if (pfsdir == nullptr) {
    ::closedir(pdir);
    ::close(a_fd);
    return ENOMEM;
  }
  *a_ppfsdir = pfsdir;
  return 0;
}

}  // namespace

int FsDirOpen(const char* a_szFolder, bool a_bNoFollow, FsDir** a_ppfsdir) {
  *a_ppfsdir = nullptr;
  int fd = ::open(a_szFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (a_bNoFollow ? O_NOFOLLOW : 0));
  // A link refused because of a_bNoFollow is reported like any other entry that is not a folder.
  // FsDirOpenAt hands on ELOOP as it is.
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
  return DirFromFd(fd, a_ppfsdir);
}

int FsDirOpenAt(const FsDir* a_pfsdirParent, const char* a_szName, FsDir** a_ppfsdir) {
  *a_ppfsdir = nullptr;
  int fd = ::openat(a_pfsdirParent->fd, a_szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  return DirFromFd(fd, a_ppfsdir);
}

// The umask applies to the mode here, and there is no later step that puts bits back as in
// FsMakeFolder.
int FsMakeFolderAt(const FsDir* a_pfsdirParent, const char* a_szName, uint32_t a_u32Mode) {
  return ::mkdirat(a_pfsdirParent->fd, a_szName, static_cast<mode_t>(a_u32Mode)) == 0 ? 0 : errno;
}

// The name returned for a listed entry lies in the stream's own buffer, so it is good only until
// the next read or the close; copy it to keep it longer. The information describes a link itself,
// not its target.
const char* FsDirRead(FsDir* a_pfsdir, FsStat* a_pfsstat) {
  if (a_pfsdir == nullptr) return nullptr;
  struct stat st;
  while (a_pfsdir->iPhase < 2) {
    const char* szName = a_pfsdir->iPhase == 0 ? "." : "..";
    // The phase moves on before the look-up, so a dot entry that cannot be examined is passed over
    // and not tried again.
    ++a_pfsdir->iPhase;
    if (::fstatat(a_pfsdir->fd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      FromStat(st, a_pfsstat);
      return szName;
    }
  }
  for (;;) {
    struct dirent* pdirent = ::readdir(a_pfsdir->pdir);
    if (pdirent == nullptr) return nullptr;
    // Both were already given by the phases above, whatever place the file system lists them in.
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

namespace {

// Copies between folder descriptors (AT_FDCWD for plain paths).
int CopyFileAt(int a_fdSourceDir, const char* a_szSource, int a_fdTargetDir, const char* a_szTarget, bool a_bNoFollow) {
  // Non-blocking, so that a pipe or device is refused below rather than
  // waited on; a regular file reads the same either way.
  int fdIn = ::openat(a_fdSourceDir, a_szSource,
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (a_bNoFollow ? O_NOFOLLOW : 0));
  if (fdIn < 0) return errno;
  struct stat st;
  // The type is taken from the open descriptor, so it is that of the very file about to be read. A
  // folder gets EISDIR, and a pipe, device or socket EINVAL.
  int iErr = ::fstat(fdIn, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (iErr != 0) {
    ::close(fdIn);
    return iErr;
  }
  // Written with the owner's write bit so that a read-only source can be
  // copied; its own bits are put on at the end.
  int fdOut = ::openat(a_fdTargetDir, a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       (st.st_mode & 0777) | S_IWUSR);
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
    iResult = FsWriteAll(fdOut, ach, static_cast<size_t>(sz));
    if (iResult != 0) break;
  }
  // The final bits are set explicitly because the umask may have taken some away at creation. A
  // source of 0444 is created from 0644 and ends as 0444; set-id and sticky bits are not carried
  // over.
  if (iResult == 0 && ::fchmod(fdOut, st.st_mode & 0777) != 0) iResult = errno;
  // Some file systems report a failed write only at close, so this result counts too, unless an
  // earlier error is already held.
  if (::close(fdOut) != 0 && iResult == 0) iResult = errno;
  ::close(fdIn);
  // Only a file made by this call can be removed here: with O_EXCL an existing target fails the
  // open and returns before this point.
  if (iResult != 0) ::unlinkat(a_fdTargetDir, a_szTarget, 0);
  return iResult;
}

int CopyLinkAt(int a_fdSourceDir, const char* a_szSource, int a_fdTargetDir, const char* a_szTarget) {
  char szTarget[4096];
  // One byte is held back for the terminating zero that readlinkat does not write. The text is
  // copied unresolved, so a relative link is read from its new folder afterwards.
  ssize_t sz = ::readlinkat(a_fdSourceDir, a_szSource, szTarget, sizeof(szTarget) - 1);
  if (sz < 0) return errno;
  szTarget[sz] = 0;
  if (::symlinkat(szTarget, a_fdTargetDir, a_szTarget) != 0) return errno;
  return 0;
}

}  // namespace

int FsCopyFile(const char* a_szSource, const char* a_szTarget, bool a_bNoFollow) {
  return CopyFileAt(AT_FDCWD, a_szSource, AT_FDCWD, a_szTarget, a_bNoFollow);
}

int FsCopyLink(const char* a_szSource, const char* a_szTarget) {
  return CopyLinkAt(AT_FDCWD, a_szSource, AT_FDCWD, a_szTarget);
}

int FsCopyFileAt(const FsDir* a_pfsdirSource, const char* a_szSource, const FsDir* a_pfsdirTarget,
                 const char* a_szTarget) {
  return CopyFileAt(a_pfsdirSource->fd, a_szSource, a_pfsdirTarget->fd, a_szTarget, true);
}

int FsCopyLinkAt(const FsDir* a_pfsdirSource, const char* a_szSource, const FsDir* a_pfsdirTarget,
                 const char* a_szTarget) {
  return CopyLinkAt(a_pfsdirSource->fd, a_szSource, a_pfsdirTarget->fd, a_szTarget);
}

int FsMove(const char* a_szSource, const char* a_szTarget) {
  // The kernel tests for the target and renames in one step, so an existing target answers EEXIST
  // and stays.
  if (::renameat2(AT_FDCWD, a_szSource, AT_FDCWD, a_szTarget, RENAME_NOREPLACE) == 0) return 0;
  int iErr = errno;
  if (iErr == EINVAL || iErr == ENOSYS) {
    // A file system without the no-replace rename: test, then rename.
    struct stat st;
    // lstat makes a dangling link count as an existing target as well.
    if (::lstat(a_szTarget, &st) == 0) return EEXIST;
    if (::rename(a_szSource, a_szTarget) == 0) return 0;
    iErr = errno;
  }
  // Only a move between file systems goes on from here; it can be reported by either of the two
  // renames above.
  if (iErr != EXDEV) return iErr;
  struct stat st;
  if (::lstat(a_szSource, &st) != 0) return errno;
  // Folders, links and special files are not moved by copying; the caller gets EXDEV and both
  // sides are unchanged.
  if (!S_ISREG(st.st_mode)) return EXDEV;
  // The copy creates its target exclusively, so the rule against replacing holds on this path too.
  // It carries over the bytes and the permission bits, not the times or the owner.
  iErr = FsCopyFile(a_szSource, a_szTarget, true);
  if (iErr != 0) return iErr;
  // When the source cannot be removed, the copy is taken back, so that a failed move does not
  // leave the file in both places.
  if (::unlink(a_szSource) != 0) {
    iErr = errno;
    ::unlink(a_szTarget);
    return iErr;
  }
  return 0;
}

// write may accept less than it was given, so the loop goes on from where it stopped: if 4096 of
// 10000 bytes are taken, the pointer advances by 4096 and 5904 remain. A size of 0 succeeds
// without a call. After an error, part of the data may already be written.
int FsWriteAll(int a_iFd, const void* a_pvData, size_t a_sizeData) {
  const char* pch = static_cast<const char*>(a_pvData);
  while (a_sizeData > 0) {
    const ssize_t sWritten = ::write(a_iFd, pch, a_sizeData);
    if (sWritten < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    pch += sWritten;
    a_sizeData -= static_cast<size_t>(sWritten);
  }
  return 0;
}

int FsUnlink(const char* a_szPath) { return ::unlink(a_szPath) == 0 ? 0 : errno; }

// Device and inode together identify a file; an inode number alone can occur on two file systems.
// A link at the path is compared as itself, so it does not match the file it leads to. A missing
// path also answers ENOENT, just like a replaced one.
int FsSameFile(int a_iFd, const char* a_szPath) {
  struct stat stFd;
  struct stat stPath;
  if (::fstat(a_iFd, &stFd) != 0 || ::lstat(a_szPath, &stPath) != 0) return errno;
  return stFd.st_dev == stPath.st_dev && stFd.st_ino == stPath.st_ino ? 0 : ENOENT;
}

int FsMakeFolder(const char* a_szPath, uint32_t a_u32Mode) {
  // With the set-group-id bit the whole mode is put on again after mkdir, so the umask loses its
  // effect: under 027, 02770 stays 02770, while a plain 0770 becomes 0750.
  const mode_t mode = static_cast<mode_t>(a_u32Mode);
  if (::mkdir(a_szPath, mode) != 0) return errno;
  // mkdir leaves out the set-group-id bit under some umasks; put it back on
  // the folder just made, never through a link put in its place.
  if (mode & S_ISGID) {
    int fd = ::open(a_szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, mode);
      ::close(fd);
    }
  }
  return 0;
}

int FsRemoveFolder(const char* a_szPath) { return ::rmdir(a_szPath) == 0 ? 0 : errno; }

int FsRemoveTree(const char* a_szFolder, bool a_bSystem, bool* a_pbRefused) {
  *a_pbRefused = false;
  int fd = ::open(a_szFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int iResult = RemoveContents(fd, a_bSystem, a_pbRefused, 0);
  ::close(fd);
  // The contents went through the descriptor, but the emptied folder itself has to be removed by
  // name. rmdir does not follow a link, so one put there meanwhile makes it fail.
  if (iResult == 0 && ::rmdir(a_szFolder) != 0) iResult = errno;
  return iResult;
}

int FsSetTimes(const char* a_szPath, const int64_t* a_pi64AccessNs, const int64_t* a_pi64WriteNs) {
  struct timespec ats[2];
  // UTIME_OMIT in the nanoseconds tells utimensat to leave that time alone; the seconds beside it
  // are then ignored.
  ats[0] = a_pi64AccessNs ? FromNs(*a_pi64AccessNs) : timespec{0, UTIME_OMIT};
  ats[1] = a_pi64WriteNs ? FromNs(*a_pi64WriteNs) : timespec{0, UTIME_OMIT};
  return ::utimensat(AT_FDCWD, a_szPath, ats, 0) == 0 ? 0 : errno;
}

int FsSetWritable(const char* a_szPath, bool a_bWritable, bool a_bFollow) {
  struct stat st;
  if ((a_bFollow ? ::stat(a_szPath, &st) : ::lstat(a_szPath, &st)) != 0) return errno;
  // Reached only without a_bFollow, as stat never reports a link. It counts as success.
  if (S_ISLNK(st.st_mode)) return 0;
  mode_t mode = st.st_mode & 07777;
  if (a_bWritable) {
    mode |= S_IWUSR;
    // The group gets write access only where it can read: 0440 becomes 0660, while 0400 becomes
    // 0600. Others gain nothing, so 0444 becomes 0664.
    if (mode & S_IRGRP) mode |= S_IWGRP;
  } else {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  }
  // Skipping a chmod that changes nothing lets the call succeed on a file of another user that
  // already has the wanted bits, where chmod would answer EPERM.
  if (mode == (st.st_mode & 07777)) return 0;
  return ::chmod(a_szPath, mode) == 0 ? 0 : errno;
}

int FsSetShared(const char* a_szPath) {
  struct stat st;
  if (::stat(a_szPath, &st) != 0) return errno;
  const gid_t gid = ::getegid();
  // The group comes before the mode: a change of group may clear the set-group-id bit, and chmod
  // by an ordinary user drops that bit when the file's group is not one of the caller's. The owner
  // value -1 leaves the owner as it is.
  if (st.st_gid != gid && ::chown(a_szPath, static_cast<uid_t>(-1), gid) != 0) return errno;
  const mode_t mode = S_ISDIR(st.st_mode) ? 02770 : 0660;
  return ::chmod(a_szPath, mode) == 0 ? 0 : errno;
}

int FsSetModeAndGroup(const char* a_szPath, uint32_t a_u32FileMode, uint32_t a_u32FolderMode, uint32_t a_u32Group) {
  struct stat st;
  if (::lstat(a_szPath, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  const gid_t gid = static_cast<gid_t>(a_u32Group);
  // As in FsSetShared, the group is changed first so that a set-group-id bit in the folder mode
  // survives.
  if (st.st_gid != gid && ::lchown(a_szPath, static_cast<uid_t>(-1), gid) != 0) return errno;
  return ::chmod(a_szPath, S_ISDIR(st.st_mode) ? a_u32FolderMode : a_u32FileMode) == 0 ? 0 : errno;
}

int FsChmod(const char* a_szPath, uint32_t a_u32Mode) {
  return ::chmod(a_szPath, static_cast<mode_t>(a_u32Mode)) == 0 ? 0 : errno;
}

uint32_t FsUser() { return static_cast<uint32_t>(::geteuid()); }

uint32_t FsGroup() { return static_cast<uint32_t>(::getegid()); }

int FsMakeTemp(char* a_szTemplate) {
  // mkostemp writes the chosen name over the X characters, so the template must be writable, and
  // the caller finds the name there. The file stays in place, which keeps the name taken.
  int fd = ::mkostemp(a_szTemplate, O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int FsMakeTempDir(char* a_szTemplate) { return ::mkdtemp(a_szTemplate) != nullptr ? 0 : errno; }

namespace {

// Writes the data to a new file made from the template (mkostemp creates it
// O_EXCL, so never through a link), gives it the mode, flushes it and
// renames it over the path; on a failure the new file goes and the path
// keeps what it had.
int WriteNewAndRename(std::string a_strTemplate, const char* a_szPath, const void* a_pvData, size_t a_sizeData,
                      mode_t a_mode) {
  // The template is passed by value because mkostemp turns it into the real name, which the rename
  // and the clean-up below then use.
  const int iFd = ::mkostemp(a_strTemplate.data(), O_CLOEXEC);
  if (iFd < 0) return errno;
  int iErr = FsWriteAll(iFd, a_pvData, a_sizeData);
  // mkostemp creates the file as 0600, so nobody else can open it before the data is complete and
  // the mode is put on.
  if (iErr == 0 && ::fchmod(iFd, a_mode & 07777) != 0) iErr = errno;
  // Flushed before the rename, so that after a crash the path does not name a file whose data
  // never reached the disk.
  if (iErr == 0 && ::fsync(iFd) != 0) iErr = errno;
  if (::close(iFd) != 0 && iErr == 0) iErr = errno;
  if (iErr == 0 && ::rename(a_strTemplate.c_str(), a_szPath) != 0) iErr = errno;
  if (iErr != 0) ::unlink(a_strTemplate.c_str());
  return iErr;
}

}  // namespace

int FsReplaceFile(const char* a_szPath, const void* a_pvData, size_t a_sizeData) {
  struct stat st;
  // The file must already exist, since its mode is carried over; FsWriteReplace is given the mode
  // and can also create the file.
  if (::stat(a_szPath, &st) != 0) return errno;
  return WriteNewAndRename(std::string(a_szPath) + ".XXXXXX", a_szPath, a_pvData, a_sizeData, st.st_mode);
}

int FsRenameOver(const char* a_szSource, const char* a_szTarget) {
  return ::rename(a_szSource, a_szTarget) == 0 ? 0 : errno;
}

int FsWriteReplace(const char* a_szPath, const void* a_pvData, size_t a_sizeData, uint32_t a_u32Mode) {
  if (a_szPath == nullptr || a_szPath[0] == 0) return ENOENT;
  // The path is split after its last slash so that the new file lies in the same folder, where a
  // rename stays within one file system. "/a/b.txt" gives "/a/.b.txt.XXXXXX", and "b.txt" without
  // a folder gives ".b.txt.XXXXXX".
  const char* szSlash = std::strrchr(a_szPath, '/');
  const char* szName = szSlash != nullptr ? szSlash + 1 : a_szPath;
  // A path that ends in a slash names a folder and leaves no file name to build on.
  if (szName[0] == 0) return EISDIR;
  // A hidden name beside it: ".<name>.XXXXXX".
  const std::string strTemplate = std::string(a_szPath, size_t(szName - a_szPath)) + "." + szName + ".XXXXXX";
  return WriteNewAndRename(strTemplate, a_szPath, a_pvData, a_sizeData, static_cast<mode_t>(a_u32Mode));
}

// A buffer too small for the path and its terminating zero answers ERANGE.
int FsGetCwd(char* a_szOut, size_t a_sizeOut) { return ::getcwd(a_szOut, a_sizeOut) != nullptr ? 0 : errno; }

// The current folder belongs to the whole process, so this changes what relative paths mean in
// every thread.
int FsChdir(const char* a_szFolder) { return ::chdir(a_szFolder) == 0 ? 0 : errno; }

int FsSyncFile(const char* a_szPath) {
  const int iFd = ::open(a_szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (iFd < 0) return errno;
  const int iErr = ::fsync(iFd) == 0 ? 0 : errno;
  ::close(iFd);
  return iErr;
}

void FsSyncAll() { ::sync(); }

}  // namespace osp

/*
 * Opens shared files and anonymous memory sections and maps them into the process. A descriptor
 * from one of the open or create calls belongs to the caller, who sizes it, maps parts of it with
 * MapView and closes it. Views are recorded in one process-wide table, guarded by a mutex, so
 * UnmapView and FlushView accept any address inside a view. MapFileOpenRecord, MapFileReset and
 * MapWholeFile return errno values and leave the last error alone.
 */
#include "osp_ofdlock.h"
#include "osp_mapping.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osp_file.h"
#include "osp_fs.h"
#include "osp_lasterror.h"

namespace osp {

namespace {

// Read and write for owner and group, nothing for others.
constexpr mode_t kSharedFileMode = 0660;
// The name our sections carry in /proc/<pid>/fd.
constexpr char kSectionName[] = "osmem";

// The view's base address is the key in the map, so only the length is kept here.
struct View {
  size_t sizeLength;
};

std::mutex& ViewsLock() {
  static std::mutex s_mutex;
  return s_mutex;
}
std::map<uintptr_t, View>& Views() {
  // Never deleted, so views can still be released while static objects are destroyed at exit.
  static std::map<uintptr_t, View>* s_pmap = new std::map<uintptr_t, View>;
  return *s_pmap;
}

// The view that holds the address, or end(); the caller holds the lock.
std::map<uintptr_t, View>::iterator FindView(uintptr_t a_uAddress) {
  // upper_bound finds the first view that starts above the address, so only the one before it can
  // hold the address. For a view at 0x10000 of length 0x1800, 0x117FF is inside and 0x11800 is
  // not.
  auto it = Views().upper_bound(a_uAddress);
  if (it == Views().begin()) {
    return Views().end();
  }
  --it;
  if (a_uAddress - it->first >= it->second.sizeLength) {
    return Views().end();
  }
  return it;
}

bool SetLock(int a_iFd, short a_sType, off_t a_offStart) {
  if (OfdLock(a_iFd, a_sType, a_offStart, 1, false)) return true;
  SetLastErrorFromErrno();
  return false;
}

// a_pbEmpty: an existing file that must be emptied once the share is ours.
int OpenOnce(const char* a_szPath, MapOpen a_mapopen, int a_iAccess, bool* a_pbCreated, bool* a_pbEmpty) {
  *a_pbCreated = false;
  *a_pbEmpty = false;
  const int iBase = a_iAccess | O_CLOEXEC;
  switch (a_mapopen) {
    case OSP_MAPOPEN_OPENEXISTING: return ::open(a_szPath, iBase);
    case OSP_MAPOPEN_CREATEALWAYS: {
      // O_EXCL makes the test and the creation one step, so *a_pbCreated is set only for the
      // caller that really made the file.
      int iFd = ::open(a_szPath, iBase | O_CREAT | O_EXCL | O_NOFOLLOW, kSharedFileMode);
      if (iFd >= 0) {
        *a_pbCreated = true;
        return iFd;
      }
      if (errno != EEXIST) {
        return -1;
      }
      *a_pbEmpty = true;
      // O_TRUNC is left out on purpose: it would wipe the file before the share check. MapFileOpen
      // empties it afterwards.
      return ::open(a_szPath, iBase | O_NOFOLLOW);
    }
    case OSP_MAPOPEN_OPENALWAYS:
      // Either it exists or we make it; a name that vanishes between the two
      // tries is tried again.
      for (int i = 0; i < 8; ++i) {
        int iFd = ::open(a_szPath, iBase | O_CREAT | O_EXCL | O_NOFOLLOW, kSharedFileMode);
        if (iFd >= 0) {
          *a_pbCreated = true;
          return iFd;
        }
        if (errno != EEXIST) {
          return -1;
        }
        iFd = ::open(a_szPath, iBase);
        // Only ENOENT, a name that vanished after the first try, leads to another round; other
        // errors are final.
        if (iFd >= 0 || errno != ENOENT) {
          return iFd;
        }
      }
      // Reached after eight lost rounds, with errno still ENOENT from the last open.
      return -1;
    case OSP_MAPOPEN_CREATEFRESH: {
      // Whatever holds the name (a stale file, a planted link) is removed,
      // never followed, and a file of our own takes its place.
      int iFd = ::open(a_szPath, iBase | O_CREAT | O_EXCL | O_NOFOLLOW, kSharedFileMode);
      // Unlinking removes just the name; processes that have the old file open keep it. If someone
      // else takes the name before the second try, O_EXCL makes that try fail instead of sharing
      // their file.
      if (iFd < 0 && errno == EEXIST && ::unlink(a_szPath) == 0) {
        iFd = ::open(a_szPath, iBase | O_CREAT | O_EXCL | O_NOFOLLOW, kSharedFileMode);
      }
      if (iFd >= 0) {
        *a_pbCreated = true;
      }
      return iFd;
    }
  }
  // Reached only with a value outside the cases above.
  errno = EINVAL;
  return -1;
}

}  // namespace

size_t MapGranularity() {
  // Worked out once, on the first call; later calls reuse the value.
  static const size_t s_size = [] {
    const long l = ::sysconf(_SC_PAGESIZE);
    return l > 0 ? static_cast<size_t>(l) : static_cast<size_t>(4096);
  }();
  return s_size;
}

// The order matters: open, set the mode, claim the share, and only then empty an existing file. A
// refused claim thus leaves the content of an existing file untouched.
int MapFileOpen(const char* a_szPath, MapOpen a_mapopen, bool a_bReadOnly, bool a_bSequential, bool a_bExclusive,
                bool* a_pbCreated) {
  bool bCreated = false;
  bool bEmpty = false;
  const int iFd = OpenOnce(a_szPath, a_mapopen, a_bReadOnly ? O_RDONLY : O_RDWR, &bCreated, &bEmpty);
  if (iFd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (bCreated) {
    // The umask must not take the group's write right away.
    (void)::fchmod(iFd, kSharedFileMode);
  }
  // The same share marks as the file object's, so that an exclusive mapping
  // and an exclusively opened file see each other.
  const uint32_t u32Access = kGenericRead | (a_bReadOnly ? 0u : kGenericWrite);
  // An exclusive open offers to share nothing. When the claim is refused, a file that this call
  // created is removed again, and the last error is EBUSY whatever the cause.
  if (!ShareMarkFd(iFd, u32Access, a_bExclusive ? 0u : (kShareRead | kShareWrite))) {
    if (bCreated) {
      ::unlink(a_szPath);
    }
    ::close(iFd);
    SetLastError(EBUSY);
    return -1;
  }
  if (bEmpty && !MapFileSetSize(iFd, 0)) {
    const uint32_t u32Error = GetLastError();
    ::close(iFd);
    SetLastError(u32Error);
    return -1;
  }
  if (a_bSequential) {
    (void)::posix_fadvise(iFd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (a_pbCreated) {
    *a_pbCreated = bCreated;
  }
  return iFd;
}

// There is no O_EXCL, so an existing file is opened with its content kept. O_NOFOLLOW refuses a
// name that is itself a symbolic link.
int MapFileOpenRecord(const char* a_szPath, int* a_piFd) {
  *a_piFd = ::open(a_szPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSharedFileMode);
  return *a_piFd < 0 ? errno : 0;
}

int MapFileReset(int a_iFd, uint64_t a_u64Size) {
  if (a_u64Size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  (void)::fchmod(a_iFd, kSharedFileMode);
  // Cutting to 0 first discards the old content, and the growth that follows reads as zeros.
  // Setting the final size alone would keep old bytes up to that size.
  if (::ftruncate(a_iFd, 0) != 0 || ::ftruncate(a_iFd, static_cast<off_t>(a_u64Size)) != 0) return errno;
  return 0;
}

void MapFileClose(int a_iFd) {
  if (a_iFd >= 0) {
    ::close(a_iFd);
  }
}

bool MapFileSize(int a_iFd, uint64_t* a_pu64Size) {
  struct stat st;
  if (::fstat(a_iFd, &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *a_pu64Size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool MapFileSetSize(int a_iFd, uint64_t a_u64Size) {
  // A larger value would turn negative in the signed off_t.
  if (a_u64Size > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(EFBIG);
    return false;
  }
  for (;;) {
    if (::ftruncate(a_iFd, static_cast<off_t>(a_u64Size)) == 0) {
      return true;
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return false;
    }
  }
}

bool MapFileEnsureSize(int a_iFd, uint64_t a_u64Size) {
  uint64_t u64Now = 0;
  if (!MapFileSize(a_iFd, &u64Now)) {
    return false;
  }
  // Never shrinks: asking for 4096 bytes of an 8192-byte file leaves it as it is.
  if (u64Now >= a_u64Size) {
    return true;
  }
  if (!MapFileSetSize(a_iFd, a_u64Size)) {
    return false;
  }
  // Some targets accept the call and keep the old length.
  if (!MapFileSize(a_iFd, &u64Now)) {
    return false;
  }
  if (u64Now < a_u64Size) {
    SetLastError(ENOSPC);
    return false;
  }
  return true;
}

bool MapFileSync(int a_iFd) {
  if (::fsync(a_iFd) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool MapFileWriteAt(int a_iFd, const void* a_pvData, size_t a_sizeData, uint64_t a_u64Offset) {
  const char* pc = static_cast<const char*>(a_pvData);
  // pwrite may write less than asked, so pointer, count and offset move together: if 60 of 100
  // bytes at offset 50 are written, 40 remain for offset 110. The descriptor's own file position
  // is not moved.
  while (a_sizeData > 0) {
    const ssize_t ss = ::pwrite(a_iFd, pc, a_sizeData, static_cast<off_t>(a_u64Offset));
    if (ss < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    // No progress without an error would repeat forever, so it is reported as a full device.
    if (ss == 0) {
      SetLastError(ENOSPC);
      return false;
    }
    pc += ss;
    a_sizeData -= static_cast<size_t>(ss);
    a_u64Offset += static_cast<uint64_t>(ss);
  }
  return true;
}

bool MapFileReadAt(int a_iFd, void* a_pvData, size_t a_sizeData, uint64_t a_u64Offset, size_t* a_psizeRead) {
  size_t sizeDone = 0;
  char* pc = static_cast<char*>(a_pvData);
  while (sizeDone < a_sizeData) {
    const ssize_t ss = ::pread(a_iFd, pc + sizeDone, a_sizeData - sizeDone, static_cast<off_t>(a_u64Offset + sizeDone));
    if (ss < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    // The end of the file is not a failure: asking for 100 bytes with 30 left answers true and a
    // size of 30. Callers must compare the size, not just the result.
    if (ss == 0) break;
    sizeDone += static_cast<size_t>(ss);
  }
  *a_psizeRead = sizeDone;
  return true;
}

bool MapFileUnlinkIfSame(int a_iFd, const char* a_szPath) {
  // The name may have come to mean another file since the descriptor was opened; on a mismatch it
  // is left in place.
  const int iErr = FsSameFile(a_iFd, a_szPath);
  if (iErr != 0) {
    SetLastError(static_cast<uint32_t>(iErr));
    return false;
  }
  if (::unlink(a_szPath) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool MapFileSame(int a_iFd1, int a_iFd2) {
  struct stat st1;
  struct stat st2;
  if (::fstat(a_iFd1, &st1) != 0 || ::fstat(a_iFd2, &st2) != 0) {
    return false;
  }
  // Inode numbers repeat across file systems, so the device must match as well. False can also
  // mean that fstat failed.
  return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

int MapWholeFile(const char* a_szPath, const void** a_ppvData, uint64_t* a_pu64Size) {
  *a_ppvData = nullptr;
  *a_pu64Size = 0;
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Neither kind passes the regular-file test below.
  const int fd = ::open(a_szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  // An fstat failure gives its errno, a regular file with content gives 0 and anything else
  // EINVAL. Empty files are refused because mmap rejects a length of 0.
  int iResult = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) && st.st_size > 0 ? 0 : EINVAL;
  if (iResult == 0) {
    void* pv = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (pv == MAP_FAILED) {
      iResult = errno;
    } else {
      *a_ppvData = pv;
      *a_pu64Size = static_cast<uint64_t>(st.st_size);
    }
  }
  ::close(fd);
  // The mapping outlives the closed descriptor. It is not in the view table, so it must be
  // released with UnmapWholeFile and the same size; UnmapView would refuse it.
  return iResult;
}

void UnmapWholeFile(const void* a_pvData, uint64_t a_u64Size) {
  if (a_pvData != nullptr) ::munmap(const_cast<void*>(a_pvData), static_cast<size_t>(a_u64Size));
}

bool MapFileLockFirstByte(int a_iFd) { return SetLock(a_iFd, F_WRLCK, 0); }

bool MapFileUnlockFirstByte(int a_iFd) { return SetLock(a_iFd, F_UNLCK, 0); }

int MapSectionCreate(uint64_t a_u64Size) {
  // Without MFD_ALLOW_SEALING the seals below could not be added. The size is set before them;
  // afterwards the section can still grow but not shrink, and F_SEAL_SEAL keeps the set of seals
  // as it is.
  const int iFd = ::memfd_create(kSectionName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (iFd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (!MapFileEnsureSize(iFd, a_u64Size)) {
    const uint32_t u32Error = GetLastError();
    ::close(iFd);
    SetLastError(u32Error);
    return -1;
  }
  // Sealed against shrinking: a process that maps it can trust that its
  // view stays backed (a shrunk section would fault it with SIGBUS).
  if (::fcntl(iFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    const uint32_t u32Error = SetLastErrorFromErrno();
    ::close(iFd);
    SetLastError(u32Error);
    return -1;
  }
  return iFd;
}

// Takes a section out of another process through /proc. On failure *a_piStage tells how far it
// got: 1 means the process could not be reached, 2 that its descriptor was not usable.
int MapSectionOpen(uint64_t a_u64ProcessId, int64_t a_i64Fd, bool a_bReadOnly, uint64_t a_u64MinSize, int* a_piStage) {
  *a_piStage = 1;
  if (a_u64ProcessId == 0 || a_u64ProcessId > static_cast<uint64_t>(INT_MAX)) {
    SetLastError(ESRCH);
    return -1;
  }
  char szPath[64];
  std::snprintf(szPath, sizeof(szPath), "/proc/%llu", static_cast<unsigned long long>(a_u64ProcessId));
  // Later lookups go through this one directory descriptor, so they stay with the same process
  // even if its number is reused meanwhile.
  const int iDir = ::open(szPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (iDir < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  *a_piStage = 2;
  if (a_i64Fd < 0 || a_i64Fd > INT_MAX) {
    ::close(iDir);
    SetLastError(EBADF);
    return -1;
  }
  char szFd[32];
  std::snprintf(szFd, sizeof(szFd), "fd/%d", static_cast<int>(a_i64Fd));
  // The descriptor number may since have been reused for something else:
  // only one of our sections is taken.
  char szTarget[128] = {};
  // readlinkat adds no terminator; the zeroed buffer and the byte held back supply it.
  const ssize_t ss = ::readlinkat(iDir, szFd, szTarget, sizeof(szTarget) - 1);
  // Must match kSectionName. The link reads like "/memfd:osmem (deleted)", so the name has to be
  // followed by a space or the end; "/memfd:osmem2" is refused.
  static const char kPrefix[] = "/memfd:osmem";
  if (ss < 0 || std::strncmp(szTarget, kPrefix, sizeof(kPrefix) - 1) != 0 ||
      (szTarget[sizeof(kPrefix) - 1] != 0 && szTarget[sizeof(kPrefix) - 1] != ' ')) {
    if (ss < 0) {
      SetLastErrorFromErrno();
    } else {
      SetLastError(EINVAL);
    }
    ::close(iDir);
    return -1;
  }
  // Opening through /proc gives a new open file on the same memory with its own access mode, not a
  // duplicate of the other process's descriptor.
  const int iFd = ::openat(iDir, szFd, (a_bReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  const uint32_t u32Error = (iFd < 0) ? SetLastErrorFromErrno() : 0;
  ::close(iDir);
  if (iFd < 0) {
    SetLastError(u32Error);
    return -1;
  }
  uint64_t u64Size = 0;
  // A section smaller than the caller needs is refused, since touching pages past its end would
  // raise SIGBUS.
  if (!MapFileSize(iFd, &u64Size) || u64Size < a_u64MinSize) {
    ::close(iFd);
    SetLastError(EINVAL);
    return -1;
  }
  // Only a section that cannot shrink under our view is mapped.
  const int iSeals = ::fcntl(iFd, F_GET_SEALS);
  if (iSeals < 0 || (iSeals & F_SEAL_SHRINK) == 0) {
    ::close(iFd);
    SetLastError(EPERM);
    return -1;
  }
  return iFd;
}

int MapDup(int a_iFd) {
  // Starting at 3 keeps the copy off the standard streams' numbers, even when those are closed.
  const int iFd = ::fcntl(a_iFd, F_DUPFD_CLOEXEC, 3);
  if (iFd < 0) {
    SetLastErrorFromErrno();
  }
  return iFd;
}

void* MapView(int a_iFd, uint64_t a_u64Offset, size_t a_sizeLength, MapAccess a_mapaccess) {
  // mmap takes only offsets on a page boundary: with 4096-byte pages 8192 passes and 6000 is
  // refused. The length may be any value but 0.
  if (a_sizeLength == 0 || a_u64Offset % MapGranularity() != 0 || a_u64Offset > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(EINVAL);
    return nullptr;
  }
  const int iProt = (a_mapaccess == OSP_MAPACCESS_READONLY) ? PROT_READ : (PROT_READ | PROT_WRITE);
  // A copy-on-write view is writable but private, so its changes stay in this process and never
  // reach the file.
  const int iFlags = (a_mapaccess == OSP_MAPACCESS_COPYONWRITE) ? MAP_PRIVATE : MAP_SHARED;
  void* pv = ::mmap(nullptr, a_sizeLength, iProt, iFlags, a_iFd, static_cast<off_t>(a_u64Offset));
  if (pv == MAP_FAILED) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  // A view missing from the table could not be released by UnmapView, so the mapping is undone
  // when recording it throws.
  try {
    std::lock_guard<std::mutex> guard(ViewsLock());
    Views()[reinterpret_cast<uintptr_t>(pv)] = View{a_sizeLength};
  } catch (...) {
    ::munmap(pv, a_sizeLength);
    SetLastError(ENOMEM);
    return nullptr;
  }
  return pv;
}

namespace {

// The view that holds the address, forgotten when a_bForget; false (EINVAL)
// for an address in none of ours.
bool TakeView(const void* a_pvAddress, bool a_bForget, uintptr_t* a_puBase, size_t* a_psizeLength) {
  // Finding and forgetting happen under one lock, so when two threads release the same view only
  // one gets it and the other sees EINVAL.
  std::lock_guard<std::mutex> guard(ViewsLock());
  auto it = FindView(reinterpret_cast<uintptr_t>(a_pvAddress));
  if (it == Views().end()) {
    SetLastError(EINVAL);
    return false;
  }
  *a_puBase = it->first;
  *a_psizeLength = it->second.sizeLength;
  if (a_bForget) Views().erase(it);
  return true;
}

}  // namespace

bool UnmapView(const void* a_pvAddress) {
  uintptr_t uBase = 0;
  size_t sizeLength = 0;
  // The record goes before the mapping does. After munmap another thread could be given the same
  // address, and erasing then would drop its new record.
  if (!TakeView(a_pvAddress, true, &uBase, &sizeLength)) return false;
  if (::munmap(reinterpret_cast<void*>(uBase), sizeLength) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool FlushView(const void* a_pvAddress) {
  uintptr_t uBase = 0;
  size_t sizeLength = 0;
  // The whole view is written, even for an address in its middle, because msync needs a
  // page-aligned start. The table's lock is already released during the wait, so the caller must
  // keep the view mapped until this returns.
  if (!TakeView(a_pvAddress, false, &uBase, &sizeLength)) return false;
  if (::msync(reinterpret_cast<void*>(uBase), sizeLength, MS_SYNC) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace osp

/*
 * Reports that something changed in a folder, through an inotify descriptor, and takes snapshots
 * of a file's identity that can be compared before and after. A FolderWatch belongs to the caller
 * and is open exactly while iFd is not negative. Draining reduces the waiting notices to two
 * flags, so their number and order are lost.
 */
#include "osp_inotify.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace osp {

namespace {

// IN_ONLYDIR makes the watch fail on a path that is not a folder.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

int FolderWatchOpen(FolderWatch* a_pwatch, const char* a_szFolder) {
  // An earlier watch is closed first, so the structure must already be initialized; on failure it
  // stays closed.
  FolderWatchClose(a_pwatch);
  const int iFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (iFd < 0) return errno;
  const int iWatch = ::inotify_add_watch(iFd, a_szFolder, kMask);
  if (iWatch < 0) {
    const int iError = errno;
    ::close(iFd);
    return iError;
  }
  a_pwatch->iFd = iFd;
  a_pwatch->iWatch = iWatch;
  return 0;
}

void FolderWatchClose(FolderWatch* a_pwatch) {
  if (a_pwatch->iFd >= 0) ::close(a_pwatch->iFd);
  a_pwatch->iFd = -1;
  a_pwatch->iWatch = -1;
}

int FolderWatchDrain(FolderWatch* a_pwatch, const char* a_szName, bool* a_pbNamed, bool* a_pbGone) {
  *a_pbNamed = false;
  *a_pbGone = false;
  if (a_pwatch->iFd < 0) return EBADF;
  // Aligned because event structures are read in place. The kernel returns whole events only, so
  // none is split between two reads.
  alignas(struct inotify_event) char acBuffer[16384];
  for (;;) {
    const ssize_t sRead = ::read(a_pwatch->iFd, acBuffer, sizeof(acBuffer));
    if (sRead < 0) {
      if (errno == EINTR) continue;
      // The descriptor does not block, so EAGAIN means the queue is empty and is the normal way
      // out.
      if (errno == EAGAIN) return 0;
      return errno;
    }
    if (sRead == 0) return 0;
    for (ssize_t s = 0; s + static_cast<ssize_t>(sizeof(struct inotify_event)) <= sRead;) {
      const auto* pevent = reinterpret_cast<const struct inotify_event*>(acBuffer + s);
      // An overflow notice carries no name and would never match the comparison below.
      if (pevent->mask & IN_Q_OVERFLOW) *a_pbNamed = true;
      if (pevent->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) *a_pbGone = true;
      // The length counts the zero padding after the name, so strcmp is used. Notices about the
      // folder itself have length 0 and name nothing.
      if (pevent->len > 0 && (a_szName == nullptr || std::strcmp(pevent->name, a_szName) == 0)) *a_pbNamed = true;
      s += static_cast<ssize_t>(sizeof(struct inotify_event) + pevent->len);
    }
  }
}

int FileIdentityGet(const char* a_szPath, FileIdentity* a_pfileidentity) {
  // Zeroed so that two snapshots of a missing file compare equal in all fields.
  std::memset(a_pfileidentity, 0, sizeof(*a_pfileidentity));
  struct stat st;
  if (::stat(a_szPath, &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
  a_pfileidentity->bExists = true;
  a_pfileidentity->u64Device = static_cast<uint64_t>(st.st_dev);
  a_pfileidentity->u64Inode = static_cast<uint64_t>(st.st_ino);
  a_pfileidentity->u64Size = static_cast<uint64_t>(st.st_size);
  a_pfileidentity->i64WriteNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return 0;
}

bool FileIdentityEqual(const FileIdentity& a_a, const FileIdentity& a_b) {
  return a_a.bExists == a_b.bExists && a_a.u64Device == a_b.u64Device && a_a.u64Inode == a_b.u64Inode &&
         a_a.u64Size == a_b.u64Size && a_a.i64WriteNs == a_b.i64WriteNs;
}

}  // namespace osp

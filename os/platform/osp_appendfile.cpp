/*
 * Thin wrappers over descriptor calls that return 0 or the errno value. Comparing the identity of
 * an open descriptor with that of its path tells whether the name still leads to the same file.
 */
#include "osp_appendfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace osp {

namespace {

void FromStatx(const struct statx& a_stx, FileId* a_pfileid) {
  a_pfileid->u64Device = static_cast<uint64_t>(::makedev(a_stx.stx_dev_major, a_stx.stx_dev_minor));
  a_pfileid->u64Inode = a_stx.stx_ino;
}

}  // namespace

int AppendFileOpen(const char* a_szPath, bool a_bNoFollow, int* a_piFd) {
  const int iFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (a_bNoFollow ? O_NOFOLLOW : 0);
  *a_piFd = ::open(a_szPath, iFlags, 0660);
  return *a_piFd < 0 ? errno : 0;
}

void AppendFileClose(int a_iFd) {
  if (a_iFd >= 0) ::close(a_iFd);
}

int AppendFileSyncData(int a_iFd) { return ::fdatasync(a_iFd) == 0 ? 0 : errno; }

int AppendFileId(int a_iFd, FileId* a_pfileid) {
  struct statx stx;
  // AT_EMPTY_PATH with an empty path makes statx describe the descriptor itself, so this works
  // even after the name is gone.
  if (::statx(a_iFd, "", AT_EMPTY_PATH, STATX_INO, &stx) != 0) return errno;
  FromStatx(stx, a_pfileid);
  return 0;
}

int PathFileId(const char* a_szPath, FileId* a_pfileid) {
  struct statx stx;
  if (::statx(AT_FDCWD, a_szPath, 0, STATX_INO, &stx) != 0) return errno;
  FromStatx(stx, a_pfileid);
  return 0;
}

}  // namespace osp

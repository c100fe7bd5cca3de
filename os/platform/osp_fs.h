// The file-system calls under the path and file functions. Every call answers
// 0 or an errno value; none follows a symbolic link unless it says so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace osp {

struct FsStat {
  bool bFolder;
  bool bLink;     // the entry itself is a symbolic link
  bool bSpecial;  // a device, pipe or socket
  uint64_t u64Size;
  mode_t modeMode;
  int64_t i64AccessNs;  // since 1970, UTC
  int64_t i64WriteNs;
  uint32_t u32Owner;  // user and group ids
  uint32_t u32Group;
};

// The entry itself (lstat).
int FsLstat(const char* a_szPath, FsStat* a_pfsstat);
// What the path leads to, links followed (stat).
int FsStatFollow(const char* a_szPath, FsStat* a_pfsstat);
// The file behind an open descriptor (fstat).
int FsFstat(int a_iFd, FsStat* a_pfsstat);
// The text of a symbolic link itself (readlink); ENAMETOOLONG when it does
// not fit, EINVAL when the entry is not a link.
int FsReadLink(const char* a_szPath, std::string* a_pstrTarget);
// A file read through one descriptor, so that what is checked is what is
// read: opened O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC (a
// link answers ELOOP; a pipe or device is never waited on), anything but a
// regular file refused (EINVAL), the descriptor's fstat handed to a_fnCheck
// (its non-zero answer is returned before a byte is read), then read whole
// into *a_pstrContent: EFBIG beyond a_sizeMax bytes. With a lock time-out of
// 0 or more the read holds a read lock of byte 0, the lock the library's
// whole-file writers take, waited for that long (EAGAIN).
int FsReadChecked(const char* a_szPath, size_t a_sizeMax, int32_t a_i32LockMs,
                  const std::function<int(const FsStat&)>& a_fnCheck, std::string* a_pstrContent);
// Whether the path lies on a network file system (NFS, SMB, CIFS, AFS,
// Coda, 9P).
int FsIsRemote(const char* a_szPath, bool* a_pbRemote);
// 0 when the path names something, following links (a dangling link is
// ENOENT).
int FsCheckExists(const char* a_szPath);
// The absolute path with every link resolved; ENAMETOOLONG when it does not
// fit.
int FsRealPath(const char* a_szPath, char* a_szOut, size_t a_sizeOut);

// A folder listing. The folder's last component is not followed when it is a
// link and a_bNoFollow is set.
struct FsDir;
int FsDirOpen(const char* a_szFolder, bool a_bNoFollow, FsDir** a_ppfsdir);
// The next name, "." and ".." included (first, in that order); NULL at the end.
// The entry's own information comes with it.
const char* FsDirRead(FsDir* a_pfsdir, FsStat* a_pfsstat);
void FsDirClose(FsDir* a_pfsdir);

// Walks by descriptor: every name is taken inside an open folder and never
// followed when it is a link, so a folder swapped for a link while a walk
// runs cannot lead it elsewhere.
// A folder inside an open one; a link, or anything else that is not a
// folder, is refused (ELOOP or ENOTDIR).
int FsDirOpenAt(const FsDir* a_pfsdirParent, const char* a_szName, FsDir** a_ppfsdir);
// A new folder inside an open one (EEXIST when the name is taken).
int FsMakeFolderAt(const FsDir* a_pfsdirParent, const char* a_szName, uint32_t a_u32Mode);
// FsCopyFile and FsCopyLink between open folders; the source is never
// followed and only a regular file is copied as a file (EINVAL otherwise,
// without waiting on a pipe or device).
int FsCopyFileAt(const FsDir* a_pfsdirSource, const char* a_szSource, const FsDir* a_pfsdirTarget,
                 const char* a_szTarget);
int FsCopyLinkAt(const FsDir* a_pfsdirSource, const char* a_szSource, const FsDir* a_pfsdirTarget,
                 const char* a_szTarget);

// Copies a file's bytes to a new file (never replacing one) with the source's
// permission bits; a partial copy is removed. Only a regular file is copied
// (EINVAL otherwise, without waiting on a pipe or device).
int FsCopyFile(const char* a_szSource, const char* a_szTarget, bool a_bNoFollow);
// Makes a new link with the same target text as the source link.
int FsCopyLink(const char* a_szSource, const char* a_szTarget);
// Renames without replacing an existing target; a file is copied and removed
// when the target is on another file system.
int FsMove(const char* a_szSource, const char* a_szTarget);
// Writes everything to the descriptor, through interruptions.
int FsWriteAll(int a_iFd, const void* a_pvData, size_t a_sizeData);
int FsUnlink(const char* a_szPath);
// 0 when the path (not followed) still names the open file, ENOENT when it
// names another one, else the errno of the look-up.
int FsSameFile(int a_iFd, const char* a_szPath);
// A new folder; a mode with the set-group-id bit keeps it whatever the umask
// (the folder is not followed when it is replaced by a link meanwhile).
int FsMakeFolder(const char* a_szPath, uint32_t a_u32Mode);
int FsRemoveFolder(const char* a_szPath);
// Removes a folder and everything in it through descriptors: links are
// removed as links, never followed, and nothing outside the folder is
// touched. Special files are removed only with a_bSystem; without it such an
// entry stops the walk and *a_pbRefused is set. The top folder must not be a
// link itself (ELOOP or ENOTDIR).
int FsRemoveTree(const char* a_szFolder, bool a_bSystem, bool* a_pbRefused);

// Access and write times; a NULL pointer keeps that time. Follows links.
int FsSetTimes(const char* a_szPath, const int64_t* a_pi64AccessNs, const int64_t* a_pi64WriteNs);
// Read-only clears the write bits; writable gives them back to the owner
// (and to the group when it may read), never to everyone. A link is left
// alone unless a_bFollow.
int FsSetWritable(const char* a_szPath, bool a_bWritable, bool a_bFollow);
// The shared form: files 0660, folders 02770, the process's group.
int FsSetShared(const char* a_szPath);
// The group (when it differs) and the file's or the folder's mode. A link is
// refused (ELOOP), never followed.
int FsSetModeAndGroup(const char* a_szPath, uint32_t a_u32FileMode, uint32_t a_u32FolderMode, uint32_t a_u32Group);

// chmod: follows a link.
int FsChmod(const char* a_szPath, uint32_t a_u32Mode);
// The effective user and group of this process.
uint32_t FsUser();
uint32_t FsGroup();
// mkstemp on the template (its last six characters "XXXXXX"): the file is
// created 0600 and closed.
int FsMakeTemp(char* a_szTemplate);
// mkdtemp on the template (its last six characters "XXXXXX"): the folder is
// created 0700, private to this user.
int FsMakeTempDir(char* a_szTemplate);

// Replaces a file's content as one step: the data goes to a new file beside
// it (the old one's permission bits, flushed to disk) that is then renamed
// over it; on any failure the old file is left as it was.
int FsReplaceFile(const char* a_szPath, const void* a_pvData, size_t a_sizeData);
// Renames over an existing target.
int FsRenameOver(const char* a_szSource, const char* a_szTarget);
// Writes a whole file in a folder others may write to: the data goes to a
// new file of a unique hidden name in the same folder (created O_EXCL |
// O_NOFOLLOW, given the mode by fchmod, so the umask does not count),
// flushed to disk and renamed over the name. A link under the name is
// replaced, never followed. On a failure the new file is removed and the
// name keeps what it had.
int FsWriteReplace(const char* a_szPath, const void* a_pvData, size_t a_sizeData, uint32_t a_u32Mode);

int FsGetCwd(char* a_szOut, size_t a_sizeOut);
// Writes the file's data and metadata to disk (the file is opened for reading
// to do it).
int FsSyncFile(const char* a_szPath);
// Writes every file system's dirty data to disk.
void FsSyncAll();
int FsChdir(const char* a_szFolder);

}  // namespace osp

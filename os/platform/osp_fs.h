// The file-system calls under the path and file functions. Every call answers
// 0 or an errno value; none follows a symbolic link unless it says so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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

// A folder listing. The folder's last component is not followed when it is a
// link and a_bNoFollow is set.
struct FsDir;
int FsDirOpen(const char* a_szFolder, bool a_bNoFollow, FsDir** a_ppfsdir);
// The next name, "." and ".." included (first, in that order); NULL at the end.
// The entry's own information comes with it.
const char* FsDirRead(FsDir* a_pfsdir, FsStat* a_pfsstat);
void FsDirClose(FsDir* a_pfsdir);

// Copies a file's bytes to a new file (never replacing one) with the source's
// permission bits; a partial copy is removed.
int FsCopyFile(const char* a_szSource, const char* a_szTarget, bool a_bNoFollow);
// Makes a new link with the same target text as the source link.
int FsCopyLink(const char* a_szSource, const char* a_szTarget);
// Renames without replacing an existing target; a file is copied and removed
// when the target is on another file system.
int FsMove(const char* a_szSource, const char* a_szTarget);
int FsUnlink(const char* a_szPath);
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

// mkdir with the mode (less the umask); EEXIST when the name is taken.
int FsMakeFolder(const char* a_szPath, mode_t a_mode);
// chmod: follows a link.
int FsChmod(const char* a_szPath, mode_t a_mode);
// The effective user and group of this process.
uint32_t FsUser();
uint32_t FsGroup();
// mkstemp on the template (its last six characters "XXXXXX"): the file is
// created 0600 and closed.
int FsMakeTemp(char* a_szTemplate);

int FsGetCwd(char* a_szOut, size_t a_sizeOut);
int FsChdir(const char* a_szFolder);

}  // namespace osp

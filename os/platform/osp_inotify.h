// Change notices on one folder over inotify: one non-blocking descriptor,
// readable while notices wait, so a waiter polls it with its other events.
#pragma once

#include <cstdint>

namespace osp {

struct FolderWatch {
  int iFd = -1;
  int iWatch = -1;
};

// Watches the folder's own entries (not its subfolders): names created,
// removed or moved in or out, files written or closed after writing, and
// changed attributes (a new write time). 0, or an errno value.
int FolderWatchOpen(FolderWatch* a_pwatch, const char* a_szFolder);
void FolderWatchClose(FolderWatch* a_pwatch);
inline bool FolderWatchIsOpen(const FolderWatch* a_pwatch) { return a_pwatch->iFd >= 0; }

// Reads every notice waiting, without blocking. *a_pbNamed is set when one
// named a_szName (any name when it is NULL) or when the kernel dropped
// notices, so that nothing is missed; *a_pbGone when the watch has ended
// (the folder was removed or its file system unmounted). 0, or an errno
// value.
int FolderWatchDrain(FolderWatch* a_pwatch, const char* a_szName, bool* a_pbNamed, bool* a_pbGone);

// What tells one state of a file from another without reading it.
struct FileIdentity {
  bool bExists;
  uint64_t u64Device;
  uint64_t u64Inode;
  uint64_t u64Size;
  int64_t i64WriteNs;  // since 1970, UTC
};
// Links followed. A missing file answers 0 with bExists false; another
// failure its errno value.
int FileIdentityGet(const char* a_szPath, FileIdentity* a_pfileidentity);
bool FileIdentityEqual(const FileIdentity& a_a, const FileIdentity& a_b);

}  // namespace osp

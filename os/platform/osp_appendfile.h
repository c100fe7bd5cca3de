// Append-only files by descriptor, as the log keeps its file: opened for
// each path it moves to, written a line at a time, and looked up by identity
// so that a file removed or replaced under its name is noticed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// Opens the file for reading and appending, created 0660 (before the umask)
// when missing, close-on-exec. a_bNoFollow refuses a symbolic link as the
// last component. 0 with the descriptor, or an errno value.
int AppendFileOpen(const char* a_szPath, bool a_bNoFollow, int* a_piFd);
void AppendFileClose(int a_iFd);
// Lines are written with FsWriteAll.
// The data to disk (not the times); 0 or an errno value.
int AppendFileSyncData(int a_iFd);

// Which file it is. Only the inode is asked for: asking for the times would
// make the next write stamp the inode again.
struct FileId {
  uint64_t u64Device;
  uint64_t u64Inode;
};
inline bool operator==(const FileId& a_fileid1, const FileId& a_fileid2) {
  return a_fileid1.u64Device == a_fileid2.u64Device && a_fileid1.u64Inode == a_fileid2.u64Inode;
}
// The open file's identity; 0 or an errno value.
int AppendFileId(int a_iFd, FileId* a_pfileid);
// The identity of the file the path leads to (links followed); 0 or an errno value.
int PathFileId(const char* a_szPath, FileId* a_pfileid);

}  // namespace osp

// Files: the stand-in for the platform's create-file call, its share modes and
// its byte-range locks.
//
// Byte-range locks are open-file-description locks: they belong to the open
// file, so two handles in one process exclude each other and closing some
// other descriptor of the same file releases nothing.
//
// Share modes are emulated among our own processes with read locks on four
// marker bytes far beyond any real data (kShareBase): every handle marks the
// data access it has and the access it denies, then looks for a conflicting
// mark of another handle. Two opens racing each other may both refuse, never
// both succeed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace osp {

// Desired access, share mode, disposition and flag values as the callers
// give them.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kShareRead = 0x1u;
constexpr uint32_t kShareWrite = 0x2u;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kAttributeNormal = 0x80u;
constexpr uint32_t kFlagDeleteOnClose = 0x4000000u;
constexpr uint32_t kFlagBackupSemantics = 0x2000000u;
// Refuses a symbolic link under the name (ELOOP) instead of following it.
constexpr uint32_t kFlagNoFollow = 0x200000u;
// A file the call creates gets a_modeCreate exactly, whatever the umask.
constexpr uint32_t kFlagExactMode = 0x100000u;
// A file that processes of several users share (lock files): a link at its
// name is replaced, never followed, and a file made here is put in place
// whole, with its folder's group and mode 0660 whatever the umask (a file of
// this user's that lacks them gets them).
constexpr uint32_t kFlagSharedFile = 0x1000u;

// The marker bytes of the share-mode emulation: has read, has write, denies
// read, denies write.
constexpr int64_t kShareBase = 0x7fffffff00000000LL;

struct File {
  int iFd = -1;     // the data descriptor
  int iAuxFd = -1;  // a second description for marks or locks the data one cannot take, or -1
  uint32_t u32Access = 0;
  bool bDeleteOnClose = false;
  // Fixed widths: the layer is built with 64-bit offsets, its callers may not be.
  uint64_t u64Device = 0;
  uint64_t u64Inode = 0;
  char szPath[512] = {};
};

inline bool FileIsValid(const File* a_pfile) { return a_pfile->iFd >= 0; }

// Opens or creates the file; false with the last error set (EBUSY for a
// sharing violation). a_modeCreate is the mode of a new file before umask.
bool FileCreate(File* a_pfile, const char* a_szPath, uint32_t a_u32Access, uint32_t a_u32Share,
                uint32_t a_u32Disposition, uint32_t a_u32Flags, mode_t a_modeCreate);
// Marks a readable descriptor with its access and the access it denies, and
// answers false when another open file of ours conflicts (a sharing
// violation). The marks last as long as the open file.
bool ShareMarkFd(int a_iFd, uint32_t a_u32Access, uint32_t a_u32Share);
// Closes every descriptor (releasing its locks and marks) and unlinks a
// delete-on-close file that is still the one created.
void FileClose(File* a_pfile);

// Reads until the size or the end of the file; false on an error.
bool FileRead(File* a_pfile, void* a_pvBuffer, size_t a_sizeBytes, size_t* a_psizeDone);
// Writes everything; false on an error, with the bytes written so far.
bool FileWrite(File* a_pfile, const void* a_pvBuffer, size_t a_sizeBytes, size_t* a_psizeDone);
bool FileFlush(File* a_pfile);
// a_iWhence is SEEK_SET, SEEK_CUR or SEEK_END; the new position is stored
// when the pointer is given.
bool FileSeek(File* a_pfile, int64_t a_i64Distance, int a_iWhence, int64_t* a_pi64Position);
// Ends the file at the current position.
bool FileSetEnd(File* a_pfile);
bool FileSize(File* a_pfile, uint64_t* a_pu64Size);
// Nanoseconds since 1970, UTC.
bool FileGetTimes(File* a_pfile, int64_t* a_pi64AccessNs, int64_t* a_pi64WriteNs);
bool FileSetTimes(File* a_pfile, int64_t a_i64AccessNs, int64_t a_i64WriteNs);

// One non-blocking try for an exclusive lock of the region; false with the
// last error set (EAGAIN when someone else holds part of it).
bool FileLockRegion(File* a_pfile, uint64_t a_u64Offset, uint64_t a_u64Length);
bool FileUnlockRegion(File* a_pfile, uint64_t a_u64Offset, uint64_t a_u64Length);

// Whether another open file holds any lock on the file at the path (its
// region locks or share marks), without taking one and without marking it:
// 0 with the answer, else the errno (ENOENT when there is no such file,
// ELOOP for a link, which is never followed, EINVAL for anything that is not
// a regular file, which is not opened for data).
int FileLockHeld(const char* a_szPath, bool* a_pbHeld);

}  // namespace osp

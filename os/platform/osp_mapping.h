// File mappings over mmap: files opened for mapping, unnamed page-file
// sections as memfd segments that another process of ours reopens through
// /proc/<pid>/fd/<n>, views that are remembered with their length so that
// any address inside one unmaps or flushes it whole, and the first-byte lock
// as an open-file-description lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

enum MapOpen : int32_t {
  OSP_MAPOPEN_CREATEALWAYS = 1,  // created, or an existing file emptied
  OSP_MAPOPEN_OPENEXISTING = 2,
  OSP_MAPOPEN_OPENALWAYS = 3,   // opened, created when missing
  OSP_MAPOPEN_CREATEFRESH = 4,  // a new file in place of whatever has the name
};

enum MapAccess : int32_t {
  OSP_MAPACCESS_READONLY = 1,
  OSP_MAPACCESS_READWRITE = 2,
  OSP_MAPACCESS_COPYONWRITE = 3,
};

// The granularity of view offsets (the page size).
size_t MapGranularity();

// Opens a file for mapping (close-on-exec; created files are 0660 and never
// through a symbolic link). a_bExclusive stands for "no sharing" among our own
// processes; any other open of ours shares. A sharing conflict answers -1 with
// the last error EBUSY. a_pbCreated tells whether this call made the file.
int MapFileOpen(const char* a_szPath, MapOpen a_mapopen, bool a_bReadOnly, bool a_bSequential, bool a_bExclusive,
                bool* a_pbCreated);
// Opens or creates (0660) a record file read-write for mapping, never
// through a symbolic link and without share marks: for files whose sharing
// the callers rule among themselves with first-byte locks. 0 with the
// descriptor, or an errno value.
int MapFileOpenRecord(const char* a_szPath, int* a_piFd);
// Starts the file afresh: mode 0660 again, emptied, then a_u64Size zero
// bytes long. 0 or an errno value.
int MapFileReset(int a_iFd, uint64_t a_u64Size);
void MapFileClose(int a_iFd);
bool MapFileSize(int a_iFd, uint64_t* a_pu64Size);
bool MapFileSetSize(int a_iFd, uint64_t a_u64Size);
// Grows the file to at least the size; never shrinks it. False (last error
// set) when the file cannot be made that long, so that nothing is mapped past
// its end.
bool MapFileEnsureSize(int a_iFd, uint64_t a_u64Size);
bool MapFileSync(int a_iFd);
bool MapFileWriteAt(int a_iFd, const void* a_pvData, size_t a_sizeData, uint64_t a_u64Offset);
// Reads up to a_sizeData bytes; the count read goes to a_psizeRead.
bool MapFileReadAt(int a_iFd, void* a_pvData, size_t a_sizeData, uint64_t a_u64Offset, size_t* a_psizeRead);
// Removes the name only while it still names the file that is open.
bool MapFileUnlinkIfSame(int a_iFd, const char* a_szPath);
// True when both descriptors reach the same file.
bool MapFileSame(int a_iFd1, int a_iFd2);

// A whole regular file mapped read-only and private, for readers that scan
// program files: following links, never waiting on a pipe or device, and
// sharing with every other open. 0, EINVAL for an empty file or one that is
// not regular, or the errno value.
int MapWholeFile(const char* a_szPath, const void** a_ppvData, uint64_t* a_pu64Size);
void UnmapWholeFile(const void* a_pvData, uint64_t a_u64Size);

// The inter-process flag on the file's first byte; never waits.
bool MapFileLockFirstByte(int a_iFd);
bool MapFileUnlockFirstByte(int a_iFd);

// An unnamed page-file section of the size (zero-filled), or -1. It is sealed
// against shrinking, so no process can take memory from under a view.
int MapSectionCreate(uint64_t a_u64Size);
// Another process's section, by its process id and descriptor number. The
// kernel lets only processes of the same user (allowed to inspect the owner)
// reach /proc/<pid>/fd. Answers -1 with *a_piStage 1 when the process cannot
// be reached, 2 when the descriptor cannot be opened or is not a section of
// at least a_u64MinSize bytes sealed against shrinking.
int MapSectionOpen(uint64_t a_u64ProcessId, int64_t a_i64Fd, bool a_bReadOnly, uint64_t a_u64MinSize, int* a_piStage);
// A second descriptor of the same open file, close-on-exec.
int MapDup(int a_iFd);

// Maps a_sizeLength bytes of the file from an offset that is a multiple of the
// granularity. NULL (last error set) on failure.
void* MapView(int a_iFd, uint64_t a_u64Offset, size_t a_sizeLength, MapAccess a_mapaccess);
// Unmaps the view that holds the address. False for an address in no view.
bool UnmapView(const void* a_pvAddress);
// Writes the dirty pages of the view that holds the address to its file.
bool FlushView(const void* a_pvAddress);

}  // namespace osp

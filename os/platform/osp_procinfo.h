// What the kernel tells of processes and of memory under /proc. A process id
// of 0 stands for the calling process. Every call answers 0 or an errno
// value; texts are cut to fit their buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// Calls the procedure with the id of every process until it answers false.
int ProcessForEach(bool (*a_pfnproc)(uint64_t a_u64ProcessId, void* a_pvArg), void* a_pvArg);

// The text of the link to the process's program, as the kernel gives it (a
// program replaced while it runs ends in " (deleted)").
int ProcessProgramLink(uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut);
// The first bytes of the command line (its arguments separated by NULs);
// ENODATA when it is empty.
int ProcessCommandLine(uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut);
// The kernel's short name of the process (at most 15 characters), without
// its line end; ENODATA when it is empty.
int ProcessKernelName(uint64_t a_u64ProcessId, char* a_szOut, size_t a_sizeOut);
// The user id that owns the process.
int ProcessOwner(uint64_t a_u64ProcessId, uint32_t* a_pu32UserId);
// When the process started, in whole seconds since 1970.
int ProcessStartTime(uint64_t a_u64ProcessId, uint64_t* a_pu64Seconds);

// Calls the procedure with each line of the process's memory map (start-end
// perms offset dev inode [path]), each cut to a_sizeLine - 1 characters in
// the caller's buffer, until it answers false. No memory is allocated: it
// serves reports made when memory is short.
int ProcessForEachMapLine(uint64_t a_u64ProcessId, char* a_szLine, size_t a_sizeLine,
                          bool (*a_pfnproc)(const char* a_szLine, void* a_pvArg), void* a_pvArg);
// Calls the procedure with the target of each of the process's descriptors
// that names a regular file or a folder (pipes, sockets and devices are left
// out), cut to a_sizePath - 1 characters in the caller's buffer, until it
// answers false. Needs the right to look into the process (EACCES without).
int ProcessForEachOpenFile(uint64_t a_u64ProcessId, char* a_szPath, size_t a_sizePath,
                           bool (*a_pfnproc)(const char* a_szPath, bool a_bFolder, void* a_pvArg), void* a_pvArg);
// The calling process's resident memory in bytes.
int ProcessResidentBytes(uint64_t* a_pu64Bytes);

// The system's memory figures in bytes; those the kernel does not give are 0.
struct MemInfo {
  uint64_t u64Total;
  uint64_t u64Available;
  uint64_t u64SwapTotal;
  uint64_t u64SwapFree;
};
int ReadMemInfo(MemInfo* a_pmeminfo);

}  // namespace osp

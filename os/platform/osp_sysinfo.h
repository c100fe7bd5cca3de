// What the log header tells of the machine and the process: processors,
// memory, kernel version, the program file and the calling thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

struct SystemInfo {
  int32_t i32Architecture;  // 0 x86, 9 x86-64, 0xffff anything else
  int32_t i32PageSize;
  uint64_t u64ActiveProcessorMask;
  int32_t i32ProcessorCount;
  int32_t i32ProcessorType;      // 586 for x86, 8664 for x86-64
  int32_t i32ProcessorLevel;     // CPU family
  int32_t i32ProcessorRevision;  // model << 8 | stepping
  int32_t i32ProcessBits;
  int32_t i32MachineBits;
  int64_t i64TotalPhysical;
  int64_t i64AvailablePhysical;
  int64_t i64TotalVirtual;  // the process's address space
  int64_t i64AvailableVirtual;
  int32_t i32MemoryLoad;  // percent of physical memory in use
  uint64_t u64ProcessAffinity;
  uint64_t u64SystemAffinity;
};

void GetSystemInfo(SystemInfo* a_psysteminfo);

struct KernelVersion {
  int32_t i32Major;
  int32_t i32Minor;
  int32_t i32Build;
  char szRelease[65];
};

void GetKernelVersion(KernelVersion* a_pkernelversion);

// The absolute path of the running program; false (and empty) when unknown.
bool GetProgramPath(char* a_szPath, size_t a_sizePath);

// The size of the calling thread's stack.
uint64_t GetThreadStackSize();

struct ProcessMemory {
  uint32_t u32PageFaults;
  uint64_t u64PeakResident;  // bytes
  uint64_t u64Virtual;       // bytes mapped now
  uint64_t u64PeakVirtual;   // bytes
};

bool GetProcessMemory(ProcessMemory* a_pprocessmemory);

}  // namespace osp

namespace osp {

// The memory status as the system information answers it: physical memory
// from /proc/meminfo, the "page file" is swap, virtual memory is the
// process's address space.
struct MemoryStatus {
  uint64_t u64TotalPhysical;
  uint64_t u64AvailablePhysical;
  uint64_t u64TotalVirtual;
  uint64_t u64AvailableVirtual;
  uint64_t u64TotalPageFile;
  uint64_t u64AvailablePageFile;
  uint32_t u32MemoryLoad;  // percent of physical memory in use
};

bool GetMemoryStatus(MemoryStatus* a_pmemorystatus);

// Processors online, at least 1.
int32_t GetProcessorCount();

// The clock of processor n from /proc/cpuinfo; 0 when the system does not say.
int32_t GetProcessorMhz(int32_t a_i32Processor);

// Runs CPUID with the leaf and subleaf into EAX, EBX, ECX, EDX; false (and
// zeros) on processors without it.
bool Cpuid(uint32_t a_u32Leaf, uint32_t a_u32Subleaf, uint32_t a_au32Regs[4]);

// The distribution's name from /etc/os-release (PRETTY_NAME, else NAME and
// VERSION_ID), else the kernel's name and release.
bool GetOsPrettyName(char* a_szName, size_t a_sizeName);

// The host name as gethostname gives it.
bool GetHostName(char* a_szName, size_t a_sizeName);

// The account name of the effective user; its number when it has no entry.
bool GetUserName(char* a_szName, size_t a_sizeName);
// The account name of a user id: 0, ENOENT when it has no entry, or an errno value.
int AccountName(uint32_t a_u32UserId, char* a_szName, size_t a_sizeName);

// The effective group of the process.
uint32_t GetEffectiveGroupId();

// The file-system id of the volume that holds the path.
bool GetVolumeId(const char* a_szPath, uint64_t* a_pu64Id);

}  // namespace osp

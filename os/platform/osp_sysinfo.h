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
  int32_t i32ProcessorType;  // 586 for x86, 8664 for x86-64
  int32_t i32ProcessorLevel;  // CPU family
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

#include "osp_sysinfo.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace osp {

namespace {

uint64_t MaskOf(const cpu_set_t& a_cpuset) {
  uint64_t u64Mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &a_cpuset)) u64Mask |= (1ull << i);
  }
  return u64Mask;
}

uint64_t OnlineMask(long a_lCount) {
  if (a_lCount >= 64) return ~0ull;
  if (a_lCount <= 0) return 0;
  return (1ull << a_lCount) - 1;
}

void FillProcessor(SystemInfo* a_psysteminfo) {
#if defined(__x86_64__)
  a_psysteminfo->i32Architecture = 9;
  a_psysteminfo->i32ProcessorType = 8664;
#elif defined(__i386__)
  a_psysteminfo->i32Architecture = 0;
  a_psysteminfo->i32ProcessorType = 586;
#else
  a_psysteminfo->i32Architecture = 0xffff;
  a_psysteminfo->i32ProcessorType = 0;
#endif
#if defined(__i386__) || defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    int iFamily = static_cast<int>((eax >> 8) & 0xf);
    int iModel = static_cast<int>((eax >> 4) & 0xf);
    const int iStepping = static_cast<int>(eax & 0xf);
    if (iFamily == 0xf) iFamily += static_cast<int>((eax >> 20) & 0xff);
    if (iFamily == 0x6 || iFamily >= 0xf) iModel |= static_cast<int>(((eax >> 16) & 0xf) << 4);
    a_psysteminfo->i32ProcessorLevel = iFamily;
    a_psysteminfo->i32ProcessorRevision = (iModel << 8) | iStepping;
  }
#endif
}

// Bytes of address space the process has mapped, from /proc/self/statm.
int64_t MappedBytes(long a_lPageSize) {
  FILE* pfile = std::fopen("/proc/self/statm", "re");
  if (pfile == nullptr) return 0;
  unsigned long ulPages = 0;
  if (std::fscanf(pfile, "%lu", &ulPages) != 1) ulPages = 0;
  std::fclose(pfile);
  return static_cast<int64_t>(ulPages) * a_lPageSize;
}

}  // namespace

void GetSystemInfo(SystemInfo* a_psysteminfo) {
  if (a_psysteminfo == nullptr) return;
  std::memset(a_psysteminfo, 0, sizeof(*a_psysteminfo));
  const long lPageSize = ::sysconf(_SC_PAGESIZE);
  a_psysteminfo->i32PageSize = static_cast<int32_t>(lPageSize);
  const long lOnline = ::sysconf(_SC_NPROCESSORS_ONLN);
  a_psysteminfo->i32ProcessorCount = static_cast<int32_t>(lOnline);
  a_psysteminfo->u64ActiveProcessorMask = OnlineMask(lOnline);
  a_psysteminfo->u64SystemAffinity = a_psysteminfo->u64ActiveProcessorMask;
  cpu_set_t cpuset;
  CPU_ZERO(&cpuset);
  if (::sched_getaffinity(0, sizeof(cpuset), &cpuset) == 0) {
    a_psysteminfo->u64ProcessAffinity = MaskOf(cpuset);
  }
  FillProcessor(a_psysteminfo);

  a_psysteminfo->i32ProcessBits = static_cast<int32_t>(sizeof(void*) * 8);
  a_psysteminfo->i32MachineBits = a_psysteminfo->i32ProcessBits;
  struct utsname uts;
  if (::uname(&uts) == 0 && std::strcmp(uts.machine, "x86_64") == 0) a_psysteminfo->i32MachineBits = 64;

  struct sysinfo si;
  if (::sysinfo(&si) == 0) {
    const int64_t i64Unit = si.mem_unit ? si.mem_unit : 1;
    a_psysteminfo->i64TotalPhysical = static_cast<int64_t>(si.totalram) * i64Unit;
    a_psysteminfo->i64AvailablePhysical = static_cast<int64_t>(si.freeram + si.bufferram) * i64Unit;
    if (a_psysteminfo->i64TotalPhysical > 0) {
      a_psysteminfo->i32MemoryLoad = static_cast<int32_t>(
          (a_psysteminfo->i64TotalPhysical - a_psysteminfo->i64AvailablePhysical) * 100 /
          a_psysteminfo->i64TotalPhysical);
    }
  }

  int64_t i64Space = (sizeof(void*) == 8) ? (int64_t{1} << 47) : (int64_t{3} << 30);
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      static_cast<int64_t>(rl.rlim_cur) < i64Space) {
    i64Space = static_cast<int64_t>(rl.rlim_cur);
  }
  a_psysteminfo->i64TotalVirtual = i64Space;
  const int64_t i64Mapped = MappedBytes(lPageSize);
  a_psysteminfo->i64AvailableVirtual = i64Space > i64Mapped ? i64Space - i64Mapped : 0;
}

void GetKernelVersion(KernelVersion* a_pkernelversion) {
  if (a_pkernelversion == nullptr) return;
  std::memset(a_pkernelversion, 0, sizeof(*a_pkernelversion));
  struct utsname uts;
  if (::uname(&uts) != 0) return;
  std::snprintf(a_pkernelversion->szRelease, sizeof(a_pkernelversion->szRelease), "%s", uts.release);
  int iMajor = 0, iMinor = 0, iBuild = 0;
  std::sscanf(uts.release, "%d.%d.%d", &iMajor, &iMinor, &iBuild);
  a_pkernelversion->i32Major = iMajor;
  a_pkernelversion->i32Minor = iMinor;
  a_pkernelversion->i32Build = iBuild;
}

bool GetProgramPath(char* a_szPath, size_t a_sizePath) {
  if (a_szPath == nullptr || a_sizePath == 0) return false;
  a_szPath[0] = 0;
  const ssize_t sLength = ::readlink("/proc/self/exe", a_szPath, a_sizePath - 1);
  if (sLength <= 0 || static_cast<size_t>(sLength) >= a_sizePath - 1) {
    a_szPath[0] = 0;
    return false;
  }
  a_szPath[sLength] = 0;
  return true;
}

uint64_t GetThreadStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  size_t sizeStack = 0;
  void* pvBase = nullptr;
  if (::pthread_attr_getstack(&attr, &pvBase, &sizeStack) != 0) sizeStack = 0;
  ::pthread_attr_destroy(&attr);
  return sizeStack;
}

bool GetProcessMemory(ProcessMemory* a_pprocessmemory) {
  if (a_pprocessmemory == nullptr) return false;
  std::memset(a_pprocessmemory, 0, sizeof(*a_pprocessmemory));
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    a_pprocessmemory->u32PageFaults = static_cast<uint32_t>(ru.ru_minflt + ru.ru_majflt);
    a_pprocessmemory->u64PeakResident = static_cast<uint64_t>(ru.ru_maxrss) * 1024u;
  }
  FILE* pfile = std::fopen("/proc/self/status", "re");
  if (pfile == nullptr) return false;
  char szLine[256];
  unsigned long long ullKb = 0;
  while (std::fgets(szLine, sizeof(szLine), pfile) != nullptr) {
    if (std::sscanf(szLine, "VmPeak: %llu", &ullKb) == 1) a_pprocessmemory->u64PeakVirtual = ullKb * 1024u;
    if (std::sscanf(szLine, "VmSize: %llu", &ullKb) == 1) a_pprocessmemory->u64Virtual = ullKb * 1024u;
  }
  std::fclose(pfile);
  return true;
}

}  // namespace osp

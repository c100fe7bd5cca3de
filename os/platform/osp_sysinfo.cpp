/*
 * Answers questions about the machine, the process and its user from sysconf, sysinfo, uname,
 * /proc, os-release, CPUID and the password database. No state is kept between calls, so they need
 * no particular order. The functions that fill a struct zero it first, so fields that no source
 * fills stay zero. GetMemoryStatus takes its virtual figures from GetSystemInfo, and GetUserName
 * builds on AccountName. GetHostName and GetVolumeId also record the last error when their system
 * call fails.
 */
#include "osp_sysinfo.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace osp {

namespace {

// Only CPUs 0 to 63 fit the mask; higher ones are left out. CPUs 0, 2 and 3 give 0xd.
uint64_t MaskOf(const cpu_set_t& a_cpuset) {
  uint64_t u64Mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &a_cpuset)) u64Mask |= (1ull << i);
  }
  return u64Mask;
}

// Sets the lowest a_lCount bits, so 4 gives 0xf. Counts of 64 and more are taken out first because
// shifting a 64-bit value by 64 is undefined; the -1 of a failed sysconf gives 0.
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
    // The extended family counts only when the base field is 0xf; the extended model supplies the
    // high four bits for family 6 and from 0xf up. An eax of 0x000906ea gives family 6, model 0x9e
    // and stepping 0xa, hence level 6 and revision 0x9e0a.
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
  // The first number in statm is the total size in pages. On failure the result is 0, and
  // GetSystemInfo then reports the whole address space as available.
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
  // Pid 0 means the calling thread, so this is its affinity and may differ from that of other
  // threads.
  if (::sched_getaffinity(0, sizeof(cpuset), &cpuset) == 0) {
    a_psysteminfo->u64ProcessAffinity = MaskOf(cpuset);
  }
  FillProcessor(a_psysteminfo);

  a_psysteminfo->i32ProcessBits = static_cast<int32_t>(sizeof(void*) * 8);
  a_psysteminfo->i32MachineBits = a_psysteminfo->i32ProcessBits;
  struct utsname uts;
  // A 32-bit process can run on a 64-bit x86 kernel; uname names the machine, so the two bit
  // counts may differ.
  if (::uname(&uts) == 0 && std::strcmp(uts.machine, "x86_64") == 0) a_psysteminfo->i32MachineBits = 64;

  struct sysinfo si;
  if (::sysinfo(&si) == 0) {
    const int64_t i64Unit = si.mem_unit ? si.mem_unit : 1;
    a_psysteminfo->i64TotalPhysical = static_cast<int64_t>(si.totalram) * i64Unit;
    // Free and buffer memory only, without the page cache; GetMemoryStatus prefers the kernel's
    // own MemAvailable.
    a_psysteminfo->i64AvailablePhysical = static_cast<int64_t>(si.freeram + si.bufferram) * i64Unit;
    if (a_psysteminfo->i64TotalPhysical > 0) {
      a_psysteminfo->i32MemoryLoad =
          static_cast<int32_t>((a_psysteminfo->i64TotalPhysical - a_psysteminfo->i64AvailablePhysical) * 100 /
                               a_psysteminfo->i64TotalPhysical);
    }
  }

  // The user address space: 128 TiB for a 64-bit process, 3 GiB for a 32-bit one. An RLIMIT_AS
  // below that lowers it, a higher one does not raise it.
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
  // Parsing stops at the first mismatch and leaves the rest at 0: 1.2.3-x gives 1, 2 and 3, while
  // 1.2-x gives 1, 2 and 0.
  std::sscanf(uts.release, "%d.%d.%d", &iMajor, &iMinor, &iBuild);
  a_pkernelversion->i32Major = iMajor;
  a_pkernelversion->i32Minor = iMinor;
  a_pkernelversion->i32Build = iBuild;
}

bool GetProgramPath(char* a_szPath, size_t a_sizePath) {
  if (a_szPath == nullptr || a_sizePath == 0) return false;
  a_szPath[0] = 0;
  const ssize_t sLength = ::readlink("/proc/self/exe", a_szPath, a_sizePath - 1);
  // readlink neither terminates the text nor reports that it cut it. A result that fills the room
  // offered may be cut and is refused: with a 16-byte buffer, 14 characters pass and 15 fail.
  if (sLength <= 0 || static_cast<size_t>(sLength) >= a_sizePath - 1) {
    a_szPath[0] = 0;
    return false;
  }
  a_szPath[sLength] = 0;
  return true;
}

// Describes the calling thread; 0 means the size could not be found. Once pthread_getattr_np has
// succeeded the attributes must be destroyed, also when pthread_attr_getstack fails.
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
  // False here still leaves the getrusage figures in place, with the virtual sizes 0.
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

#include <pwd.h>
#include <sys/statvfs.h>

#include "osp_lasterror.h"

namespace osp {

namespace {

// The value of a "Key:   1234 kB" line of /proc/meminfo in bytes.
bool MeminfoValue(const char* a_szLine, const char* a_szKey, uint64_t* a_pu64Bytes) {
  const size_t sizeKey = std::strlen(a_szKey);
  // The colon test keeps a key from matching a longer name that starts with it. Without a match
  // the output stays untouched, so GetMemoryStatus can try its keys on each line.
  if (std::strncmp(a_szLine, a_szKey, sizeKey) != 0 || a_szLine[sizeKey] != ':') return false;
  unsigned long long ullKb = 0;
  if (std::sscanf(a_szLine + sizeKey + 1, "%llu", &ullKb) != 1) return false;
  *a_pu64Bytes = static_cast<uint64_t>(ullKb) * 1024u;
  return true;
}

void CopyText(char* a_szOut, size_t a_sizeOut, const char* a_szText) {
  std::snprintf(a_szOut, a_sizeOut, "%s", a_szText);
}

// Takes the value of KEY=value or KEY="value" from an os-release line.
bool OsReleaseValue(const char* a_szLine, const char* a_szKey, char* a_szOut, size_t a_sizeOut) {
  const size_t sizeKey = std::strlen(a_szKey);
  if (std::strncmp(a_szLine, a_szKey, sizeKey) != 0 || a_szLine[sizeKey] != '=') return false;
  const char* szValue = a_szLine + sizeKey + 1;
  size_t sizeValue = std::strcspn(szValue, "\r\n");
  // Quotes go only as a matching pair: "Ab c" has length 6 with them and leaves 4 characters. The
  // minimum of 2 keeps a lone quote from counting as both ends.
  if (sizeValue >= 2 && (szValue[0] == '"' || szValue[0] == '\'') && szValue[sizeValue - 1] == szValue[0]) {
    ++szValue;
    sizeValue -= 2;
  }
  std::snprintf(a_szOut, a_sizeOut, "%.*s", static_cast<int>(sizeValue), szValue);
  return a_szOut[0] != 0;
}

}  // namespace

bool GetMemoryStatus(MemoryStatus* a_pmemorystatus) {
  if (a_pmemorystatus == nullptr) return false;
  std::memset(a_pmemorystatus, 0, sizeof(*a_pmemorystatus));
  SystemInfo si;
  GetSystemInfo(&si);
  a_pmemorystatus->u64TotalVirtual = static_cast<uint64_t>(si.i64TotalVirtual);
  a_pmemorystatus->u64AvailableVirtual = static_cast<uint64_t>(si.i64AvailableVirtual);

  bool bAvailable = false;
  FILE* pfile = std::fopen("/proc/meminfo", "re");
  if (pfile != nullptr) {
    char szLine[256];
    while (std::fgets(szLine, sizeof(szLine), pfile) != nullptr) {
      MeminfoValue(szLine, "MemTotal", &a_pmemorystatus->u64TotalPhysical);
      if (MeminfoValue(szLine, "MemAvailable", &a_pmemorystatus->u64AvailablePhysical)) bAvailable = true;
      MeminfoValue(szLine, "SwapTotal", &a_pmemorystatus->u64TotalPageFile);
      MeminfoValue(szLine, "SwapFree", &a_pmemorystatus->u64AvailablePageFile);
    }
    std::fclose(pfile);
  }
  struct sysinfo sinfo;
  // Without MemTotal, sysinfo supplies total and swap, and the available figure too unless
  // MemAvailable was read. With MemTotal but no MemAvailable, the free and buffer sum from
  // GetSystemInfo stands in.
  if (a_pmemorystatus->u64TotalPhysical == 0 && ::sysinfo(&sinfo) == 0) {
    const uint64_t u64Unit = sinfo.mem_unit ? sinfo.mem_unit : 1;
    a_pmemorystatus->u64TotalPhysical = static_cast<uint64_t>(sinfo.totalram) * u64Unit;
    a_pmemorystatus->u64TotalPageFile = static_cast<uint64_t>(sinfo.totalswap) * u64Unit;
    a_pmemorystatus->u64AvailablePageFile = static_cast<uint64_t>(sinfo.freeswap) * u64Unit;
    if (!bAvailable) {
      a_pmemorystatus->u64AvailablePhysical = static_cast<uint64_t>(sinfo.freeram + sinfo.bufferram) * u64Unit;
    }
  } else if (!bAvailable) {
    a_pmemorystatus->u64AvailablePhysical = static_cast<uint64_t>(si.i64AvailablePhysical);
  }
  if (a_pmemorystatus->u64TotalPhysical == 0) return false;
  // The subtraction below is unsigned and would wrap if the available figure exceeded the total.
  if (a_pmemorystatus->u64AvailablePhysical > a_pmemorystatus->u64TotalPhysical) {
    a_pmemorystatus->u64AvailablePhysical = a_pmemorystatus->u64TotalPhysical;
  }
  a_pmemorystatus->u32MemoryLoad =
      static_cast<uint32_t>((a_pmemorystatus->u64TotalPhysical - a_pmemorystatus->u64AvailablePhysical) * 100u /
                            a_pmemorystatus->u64TotalPhysical);
  return true;
}

int32_t GetProcessorCount() {
  const long lOnline = ::sysconf(_SC_NPROCESSORS_ONLN);
  return lOnline > 0 ? static_cast<int32_t>(lOnline) : 1;
}

// iCurrent holds the processor block being read, which starts at its processor line. The search
// ends at the wanted block's MHz line or at the next block. 0 means unknown; 2399.998 is rounded
// to 2400.
int32_t GetProcessorMhz(int32_t a_i32Processor) {
  FILE* pfile = std::fopen("/proc/cpuinfo", "re");
  if (pfile == nullptr) return 0;
  char szLine[512];
  int iCurrent = -1;
  int32_t i32Mhz = 0;
  while (std::fgets(szLine, sizeof(szLine), pfile) != nullptr) {
    int iIndex = 0;
    double dMhz = 0;
    if (std::sscanf(szLine, "processor : %d", &iIndex) == 1) {
      if (iCurrent == a_i32Processor) break;
      iCurrent = iIndex;
    } else if (iCurrent == a_i32Processor && std::sscanf(szLine, "cpu MHz : %lf", &dMhz) == 1) {
      i32Mhz = static_cast<int32_t>(dMhz + 0.5);
      break;
    }
  }
  std::fclose(pfile);
  return i32Mhz;
}

// Fills EAX, EBX, ECX and EDX in this order, so a_au32Regs needs four elements. The leaf is not
// checked against the processor's highest, so true does not mean that the leaf exists.
bool Cpuid(uint32_t a_u32Leaf, uint32_t a_u32Subleaf, uint32_t a_au32Regs[4]) {
  a_au32Regs[0] = a_au32Regs[1] = a_au32Regs[2] = a_au32Regs[3] = 0;
#if defined(__i386__) || defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The raw instruction: hypervisor leaves lie outside the ranges that
  // __get_cpuid_count accepts.
  __cpuid_count(a_u32Leaf, a_u32Subleaf, eax, ebx, ecx, edx);
  a_au32Regs[0] = eax;
  a_au32Regs[1] = ebx;
  a_au32Regs[2] = ecx;
  a_au32Regs[3] = edx;
  return true;
#else
  (void)a_u32Leaf;
  (void)a_u32Subleaf;
  return false;
#endif
}

// Prefers PRETTY_NAME, then NAME with VERSION_ID, then the kernel's name and release. A result
// longer than the buffer is cut.
bool GetOsPrettyName(char* a_szName, size_t a_sizeName) {
  if (a_szName == nullptr || a_sizeName == 0) return false;
  a_szName[0] = 0;
  char szPretty[512] = "", szName[256] = "", szVersion[128] = "";
  FILE* pfile = std::fopen("/etc/os-release", "re");
  // The file in /etc takes precedence; this one is read only if the first cannot be opened.
  if (pfile == nullptr) pfile = std::fopen("/usr/lib/os-release", "re");
  if (pfile != nullptr) {
    char szLine[1024];
    while (std::fgets(szLine, sizeof(szLine), pfile) != nullptr) {
      OsReleaseValue(szLine, "PRETTY_NAME", szPretty, sizeof(szPretty));
      OsReleaseValue(szLine, "NAME", szName, sizeof(szName));
      OsReleaseValue(szLine, "VERSION_ID", szVersion, sizeof(szVersion));
    }
    std::fclose(pfile);
  }
  if (szPretty[0] != 0) {
    CopyText(a_szName, a_sizeName, szPretty);
  } else if (szName[0] != 0) {
    std::snprintf(a_szName, a_sizeName, "%s%s%s", szName, szVersion[0] ? " " : "", szVersion);
  } else {
    struct utsname uts;
    if (::uname(&uts) != 0) return false;
    std::snprintf(a_szName, a_sizeName, "%s %s", uts.sysname, uts.release);
  }
  return a_szName[0] != 0;
}

bool GetHostName(char* a_szName, size_t a_sizeName) {
  if (a_szName == nullptr || a_sizeName == 0) return false;
  char szHost[256];
  if (::gethostname(szHost, sizeof(szHost)) != 0) {
    SetLastErrorFromErrno();
    a_szName[0] = 0;
    return false;
  }
  // A name cut by gethostname need not be terminated.
  szHost[sizeof(szHost) - 1] = 0;
  CopyText(a_szName, a_sizeName, szHost);
  return true;
}

// Returns an errno code and does not set the last error. For an unknown id getpwuid_r can return 0
// with a null result, which becomes ENOENT here.
int AccountName(uint32_t a_u32UserId, char* a_szName, size_t a_sizeName) {
  if (a_szName == nullptr || a_sizeName == 0) return EINVAL;
  a_szName[0] = 0;
  char achBuffer[4096];
  struct passwd pw;
  struct passwd* ppw = nullptr;
  const int iErr = ::getpwuid_r(static_cast<uid_t>(a_u32UserId), &pw, achBuffer, sizeof(achBuffer), &ppw);
  if (iErr != 0) return iErr;
  if (ppw == nullptr || ppw->pw_name == nullptr) return ENOENT;
  // pw_name points into achBuffer, so it must be copied before the function returns.
  CopyText(a_szName, a_sizeName, ppw->pw_name);
  return 0;
}

// Uses the effective user. An id without an account entry, say 1000, yields the text 1000, so the
// call fails only on a missing buffer.
bool GetUserName(char* a_szName, size_t a_sizeName) {
  if (a_szName == nullptr || a_sizeName == 0) return false;
  const uid_t uid = ::geteuid();
  if (AccountName(static_cast<uint32_t>(uid), a_szName, a_sizeName) != 0 || a_szName[0] == 0) {
    std::snprintf(a_szName, a_sizeName, "%u", static_cast<unsigned>(uid));
  }
  return true;
}

uint32_t GetEffectiveGroupId() { return static_cast<uint32_t>(::getegid()); }

// Any path on the file system will do, as statvfs describes the one that holds it. The id is 0
// when statvfs fails.
bool GetVolumeId(const char* a_szPath, uint64_t* a_pu64Id) {
  if (a_szPath == nullptr || a_pu64Id == nullptr) return false;
  *a_pu64Id = 0;
  struct statvfs sv;
  if (::statvfs(a_szPath, &sv) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *a_pu64Id = static_cast<uint64_t>(sv.f_fsid);
  return true;
}

}  // namespace osp

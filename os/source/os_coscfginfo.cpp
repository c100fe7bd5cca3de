// System information: one process-wide block filled on first use, answered
// through the four COsCfg::Info* members, and the cached probes beside it.
//
// On Linux the version record is read from the kernel (platform NT, kernel
// major.minor.patch as major, minor and build). The enumeration and its name
// stand for the newest row of the table (Win11) so that every component takes
// its modern path; the raw name is the distribution's own name.
#include "os_coscfginfo.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/cfg/coscfg_tags.h"
#include "internal/cfg/coscfginfo_cfg.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "osp_fs.h"
#include "osp_sysinfo.h"

namespace {

OsCfgSystemInfo s_oscfgsysteminfo;
// Set last, with release order, once the block is filled; a reader that sees true with acquire
// order may use the block without taking s_mutexLoad.
std::atomic<bool> s_bLoaded{false};
std::mutex s_mutexLoad;

// The answer for an invalid processor index or an unknown text id; kNoProcessor is the answer when
// the index is valid but the processor records could not be allocated.
const char kNoData[] = "(nodata)";
const char kNoProcessor[] = "***none***";

// The Windows version the layer stands in for: the table's newest row.
constexpr uint32_t kStandInMajor = 11;
constexpr uint32_t kStandInMinor = 0;

// A text that SStrCpy refuses becomes empty rather than partial. The buffer needs at least one
// byte, because the failure path writes to it without a size test.
void CopyOut(char* a_szOut, size_t a_sizeOut, const char* a_szText) {
  if (SStrCpy(a_szOut, a_sizeOut, a_szText) != 0) a_szOut[0] = 0;
}

// --- processors ------------------------------------------------------------

uint8_t Bit(uint32_t a_u32Word, int a_iBit) { return static_cast<uint8_t>((a_u32Word >> a_iBit) & 1u); }

// Asks for one leaf with subleaf 0. The array is both input and output: afterwards it holds EAX,
// EBX, ECX and EDX in that order, which is how the indexes 0 to 3 are to be read below.
void Registers(uint32_t a_u32Leaf, uint32_t a_au32Regs[4]) {
  a_au32Regs[0] = a_u32Leaf;
  a_au32Regs[1] = 0;
  a_au32Regs[2] = 0;
  a_au32Regs[3] = 0;
  OsCfgCpuid(a_au32Regs);
}

// Fills one record from the CPUID leaves. The caller must pass it zeroed, because fields whose
// leaf the processor does not report are left as they are. FillBlock adds the index and the clock
// rate afterwards.
void ReadCpuid(OsCfgCpuInfo* a_poscfgcpuinfo) {
  uint32_t au32[4];
  Registers(0, au32);
  const uint32_t u32MaxLeaf = au32[0];
  // Leaf 0 spreads the vendor over EBX, EDX and ECX, hence the register order 1, 3, 2:
  // "GenuineIntel" arrives as "Genu", "ineI", "ntel". The hypervisor leaf further down uses the
  // plain order 1, 2, 3.
  std::memcpy(a_poscfgcpuinfo->szVendor + 0, &au32[1], 4);
  std::memcpy(a_poscfgcpuinfo->szVendor + 4, &au32[3], 4);
  std::memcpy(a_poscfgcpuinfo->szVendor + 8, &au32[2], 4);
  a_poscfgcpuinfo->szVendor[12] = 0;

  a_poscfgcpuinfo->i32ProcessBits = static_cast<int32_t>(sizeof(void*) * 8);
  osp::SystemInfo si;
  osp::GetSystemInfo(&si);
  a_poscfgcpuinfo->i32MachineBits = si.i32MachineBits;

  uint32_t u32Ecx1 = 0, u32Edx1 = 0;
  if (u32MaxLeaf >= 1) {
    Registers(1, au32);
    // Leaf 1 packs these into four-bit fields of EAX: 0x000906EA gives stepping 10, model 14 and
    // family 6.
    a_poscfgcpuinfo->i32Stepping = static_cast<int32_t>(au32[0] & 0xf);
    a_poscfgcpuinfo->i32Model = static_cast<int32_t>((au32[0] >> 4) & 0xf);
    a_poscfgcpuinfo->i32Family = static_cast<int32_t>((au32[0] >> 8) & 0xf);
    u32Ecx1 = au32[2];
    u32Edx1 = au32[3];
  }
  // The position in this table is the position in au8Flags. Bits 10 and 20 are left out, so bit 11
  // lands in byte 10 and bit 26 in byte 24. Inserting or removing an entry would shift the bytes
  // that the OS_CFGCPU_FLAG_ constants index.
  static const int s_aiEdxBits[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13,
                                    14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26};
  int iByte = 0;
  for (int iBit : s_aiEdxBits) a_poscfgcpuinfo->au8Flags[iByte++] = Bit(u32Edx1, iBit);
  a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_SSE3] = Bit(u32Ecx1, 0);
  a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_SSSE3] = Bit(u32Ecx1, 9);
  a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_SSE41] = Bit(u32Ecx1, 19);
  a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_SSE42] = Bit(u32Ecx1, 20);
  a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_POPCNT] = Bit(u32Ecx1, 23);
  a_poscfgcpuinfo->au8Flags[32] = Bit(u32Edx1, 27);
  a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_HYPERTHREADING] = Bit(u32Edx1, 28);

  // Bit 31 of ECX says that a hypervisor is present; only then does leaf 0x40000000 carry its
  // vendor text. Without leaf 1 the word is still 0 and the field stays empty.
  if (Bit(u32Ecx1, 31)) {
    Registers(0x40000000u, au32);
    std::memcpy(a_poscfgcpuinfo->szHyperVendor + 0, &au32[1], 4);
    std::memcpy(a_poscfgcpuinfo->szHyperVendor + 4, &au32[2], 4);
    std::memcpy(a_poscfgcpuinfo->szHyperVendor + 8, &au32[3], 4);
    a_poscfgcpuinfo->szHyperVendor[12] = 0;
  }

  Registers(0x80000000u, au32);
  // The highest extended leaf bounds the loop. A processor that answers less than 0x80000001 has
  // no extended leaves, and the loop body does not run.
  const uint32_t u32MaxExtended = au32[0];
  char szBrand[49] = "";
  for (uint32_t u32Leaf = 0x80000001u; u32MaxExtended >= 0x80000001u && u32Leaf <= u32MaxExtended; ++u32Leaf) {
    Registers(u32Leaf, au32);
    if (u32Leaf == 0x80000001u) {
      a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_SSE4A] = Bit(au32[2], 6);
      a_poscfgcpuinfo->au8Flags[OS_CFGCPU_FLAG_3DNOW] = Bit(au32[3], 31);
    } else if (u32Leaf >= 0x80000002u && u32Leaf <= 0x80000004u) {
      // Three leaves deliver 16 bytes each, at offsets 0, 16 and 32, which fills 48 bytes and
      // leaves the last one of the 49 for the terminator.
      std::memcpy(szBrand + (u32Leaf - 0x80000002u) * 16, au32, 16);
    } else if (u32Leaf == 0x80000006u) {
      // The upper half of ECX is the second-level cache size in KB: 0x01006040 gives 0x0100, that
      // is 256.
      a_poscfgcpuinfo->i32CacheSize = static_cast<int32_t>((au32[2] >> 16) & 0xffff);
    }
  }
  szBrand[48] = 0;
  // Brand texts may be padded with blanks in front; skipping them stops at the terminator at the
  // latest, so an all-blank brand becomes empty.
  const char* szStart = szBrand;
  while (*szStart == ' ') ++szStart;
  // The record keeps 47 characters and the terminator.
  const void* pvEnd = std::memchr(szStart, 0, sizeof(a_poscfgcpuinfo->szBrand) - 1);
  const size_t sizeBrand =
      pvEnd ? static_cast<size_t>(static_cast<const char*>(pvEnd) - szStart) : sizeof(a_poscfgcpuinfo->szBrand) - 1;
  std::memcpy(a_poscfgcpuinfo->szBrand, szStart, sizeBrand);
  a_poscfgcpuinfo->szBrand[sizeBrand] = 0;
}

// --- the block ---------------------------------------------------------------

void FillMemory() {
  osp::MemoryStatus ms;
  // When the read fails the former figures stay in place, so a refresh does not turn known values
  // into zeros.
  if (!osp::GetMemoryStatus(&ms)) return;
  s_oscfgsysteminfo.u64TotalPhysical = ms.u64TotalPhysical;
  s_oscfgsysteminfo.u64AvailablePhysical = ms.u64AvailablePhysical;
  s_oscfgsysteminfo.u64TotalVirtual = ms.u64TotalVirtual;
  s_oscfgsysteminfo.u64AvailableVirtual = ms.u64AvailableVirtual;
  s_oscfgsysteminfo.u64TotalPageFile = ms.u64TotalPageFile;
  s_oscfgsysteminfo.u64AvailablePageFile = ms.u64AvailablePageFile;
  s_oscfgsysteminfo.u32MemoryLoad = ms.u32MemoryLoad;
}

// Runs with s_mutexLoad held, on a zeroed block that is not yet published. Nothing called from
// here may go through OsCfgLoadSystemInfo: s_bLoaded is still false, and it would try to lock the
// same non-recursive mutex again.
void FillBlock() {
  OsCfgSystemInfo& info = s_oscfgsysteminfo;
  OsCfgVersionInfo osversion;
  OsCfgVersionInfo osversionRaw;
  OsCfgGetVersionEx(&osversion, true);
  OsCfgGetVersionEx(&osversionRaw, false);

  // Two digits each for major and minor: kernel 6.8 becomes "0608", which InfoGetLong later reads
  // as 608 for the kernel version.
  SStrPrintf(info.szVersion, sizeof(info.szVersion), "%02d%02d", static_cast<int>(osversion.u32MajorVersion),
             static_cast<int>(osversion.u32MinorVersion));
  CopyOut(info.szKernelVersion, sizeof(info.szKernelVersion), info.szVersion);
  SStrPrintf(info.szBuild, sizeof(info.szBuild), "%d", static_cast<int>(osversion.u32BuildNumber));

  info.i32OsFamily = 1;
  info.i32OsEnum = OsCfgOsEnumFromVersion(OS_CFGVER_PLATFORM_NT, kStandInMajor, kStandInMinor, osversion.u8ProductType,
                                          info.szOsName, sizeof(info.szOsName));
  // Major and minor share one number, so 3.1 would read 301; SystemVersion leaves both at zero,
  // which gives 0.
  info.i32ServicePack = osversion.u16ServicePackMajor * 100 + osversion.u16ServicePackMinor;
  if (!osp::GetOsPrettyName(info.szOsNameRaw, sizeof(info.szOsNameRaw))) {
    CopyOut(info.szOsNameRaw, sizeof(info.szOsNameRaw), info.szOsName);
  }

  // The count is at least 1, so that processor index 0 is valid even when the system reports none.
  const int32_t i32Count = osp::GetProcessorCount();
  info.i32ProcessorCount = i32Count > 0 ? i32Count : 1;
  // Plain heap: the records outlive the memory manager in OsServicesStop.
  info.poscfgcpuinfo =
      static_cast<OsCfgCpuInfo*>(std::calloc(static_cast<size_t>(info.i32ProcessorCount) + 1, sizeof(OsCfgCpuInfo)));
  // A failed allocation does not stop the load. The count stays, Cpu answers nullptr, and the
  // readers then give 0 or "***none***" for the processor values.
  if (info.poscfgcpuinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "calloc failed...<%d>", static_cast<int>(info.i32ProcessorCount));
  } else {
    OsCfgCpuInfo oscfgcpuinfo;
    std::memset(&oscfgcpuinfo, 0, sizeof(oscfgcpuinfo));
    // CPUID is read once, on whichever processor runs this thread, and copied to each record; just
    // the index and the clock rate are set separately.
    ReadCpuid(&oscfgcpuinfo);
    for (int32_t i = 0; i < info.i32ProcessorCount; ++i) {
      info.poscfgcpuinfo[i] = oscfgcpuinfo;
      info.poscfgcpuinfo[i].i32Index = i;
      info.poscfgcpuinfo[i].i32Mhz = osp::GetProcessorMhz(i);
    }
  }
  FillMemory();
}

// The processor index is valid for every id; a missing record set counts as
// no processors.
bool IndexValid(int32_t a_i32Processor) {
  return a_i32Processor >= 0 && a_i32Processor < s_oscfgsysteminfo.i32ProcessorCount;
}

// The range is not checked here: callers test IndexValid first. A null result means that there are
// no records, not that the index is wrong.
const OsCfgCpuInfo* Cpu(int32_t a_i32Processor) {
  return s_oscfgsysteminfo.poscfgcpuinfo != nullptr ? &s_oscfgsysteminfo.poscfgcpuinfo[a_i32Processor] : nullptr;
}

// The flag byte of a feature id, or -1.
int FlagByte(EOSCFGINFO a_eoscfginfo) {
  // A result of 0 or more is also the index into au8Flags, so one call both recognizes a feature
  // id and locates its value.
  switch (a_eoscfginfo) {
    case OS_CFGINFO_CPU_IS_FPU: return OS_CFGCPU_FLAG_FPU;
    case OS_CFGINFO_CPU_IS_MMX: return OS_CFGCPU_FLAG_MMX;
    case OS_CFGINFO_CPU_IS_SSE: return OS_CFGCPU_FLAG_SSE;
    case OS_CFGINFO_CPU_IS_SSE2: return OS_CFGCPU_FLAG_SSE2;
    case OS_CFGINFO_CPU_IS_SSE3: return OS_CFGCPU_FLAG_SSE3;
    case OS_CFGINFO_CPU_IS_SSSE3: return OS_CFGCPU_FLAG_SSSE3;
    case OS_CFGINFO_CPU_IS_SSE41: return OS_CFGCPU_FLAG_SSE41;
    case OS_CFGINFO_CPU_IS_SSE42: return OS_CFGCPU_FLAG_SSE42;
    case OS_CFGINFO_CPU_IS_SSE4A: return OS_CFGCPU_FLAG_SSE4A;
    case OS_CFGINFO_CPU_IS_POPCNT: return OS_CFGCPU_FLAG_POPCNT;
    case OS_CFGINFO_CPU_IS_3DNOW: return OS_CFGCPU_FLAG_3DNOW;
    case OS_CFGINFO_CPU_IS_HYPERTHREADING: return OS_CFGCPU_FLAG_HYPERTHREADING;
    default: return -1;
  }
}

// The numbers that InfoGetLong and InfoGetLongLong share; false for an id
// that neither answers this way.
bool CommonNumber(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, int64_t* a_pi64Value) {
  // The ids are tried in three steps: feature flags, numbers of the whole system, then numbers of
  // one processor. On false the output is left unset, so callers must use it only after true.
  const OsCfgSystemInfo& info = s_oscfgsysteminfo;
  const OsCfgCpuInfo* poscfgcpuinfo = Cpu(a_i32Processor);
  const int iFlag = FlagByte(a_eoscfginfo);
  if (iFlag >= 0) {
    *a_pi64Value = poscfgcpuinfo ? poscfgcpuinfo->au8Flags[iFlag] : 0;
    return true;
  }
  // Ids 5 and 6 have no name: two reserved numbers.
  switch (static_cast<int32_t>(a_eoscfginfo)) {
    case 5: *a_pi64Value = info.ai32Reserved[0]; return true;
    case 6: *a_pi64Value = info.ai32Reserved[1]; return true;
    case OS_CFGINFO_OS_FAMILY: *a_pi64Value = info.i32OsFamily; return true;
    case OS_CFGINFO_OS_ENUM: *a_pi64Value = info.i32OsEnum; return true;
    case OS_CFGINFO_OS_SERVICEPACK: *a_pi64Value = info.i32ServicePack; return true;
    case OS_CFGINFO_CPU_TOTAL: *a_pi64Value = info.i32ProcessorCount; return true;
    default: break;
  }
  // Without records these ids still count as known and answer 0; other ids return false, so that
  // the caller reports just those as unsupported.
  if (poscfgcpuinfo == nullptr) {
    switch (a_eoscfginfo) {
      case OS_CFGINFO_CPU_CACHESIZE:
      case OS_CFGINFO_CPU_FAMILY:
      case OS_CFGINFO_CPU_LEVEL:
      case OS_CFGINFO_CPU_MODEL:
      case OS_CFGINFO_CPU_MHZ:
      case OS_CFGINFO_CPU_STEPPING:
      case OS_CFGINFO_CPU_PROCESSBITS:
      case OS_CFGINFO_CPU_MACHINEBITS: *a_pi64Value = 0; return true;
      default: return false;
    }
  }
  switch (a_eoscfginfo) {
    case OS_CFGINFO_CPU_CACHESIZE: *a_pi64Value = poscfgcpuinfo->i32CacheSize; return true;
    case OS_CFGINFO_CPU_FAMILY: *a_pi64Value = poscfgcpuinfo->i32Family; return true;
    case OS_CFGINFO_CPU_LEVEL: *a_pi64Value = poscfgcpuinfo->i32Level; return true;
    case OS_CFGINFO_CPU_MODEL: *a_pi64Value = poscfgcpuinfo->i32Model; return true;
    case OS_CFGINFO_CPU_MHZ: *a_pi64Value = poscfgcpuinfo->i32Mhz; return true;
    case OS_CFGINFO_CPU_STEPPING: *a_pi64Value = poscfgcpuinfo->i32Stepping; return true;
    case OS_CFGINFO_CPU_PROCESSBITS: *a_pi64Value = poscfgcpuinfo->i32ProcessBits; return true;
    case OS_CFGINFO_CPU_MACHINEBITS: *a_pi64Value = poscfgcpuinfo->i32MachineBits; return true;
    default: return false;
  }
}

// The user name of id 9; empty and not kept when the service name is empty.
const char* UserName() {
  OsCfgSystemInfo& info = s_oscfgsysteminfo;
  // A name found once is kept in the block until OsCfgFreeSystemInfo clears it.
  if (info.bUserName) return info.szUserName;
  if (OsCfgIsWiaHost() != 0) {
    CopyOut(info.szUserName, sizeof(info.szUserName), "WIA");
    info.bUserName = true;
    return info.szUserName;
  }
  char szProgram[512];
  if (!osp::GetProgramPath(szProgram, sizeof(szProgram))) szProgram[0] = 0;
  // The whole path is put in lower case, in a local copy, so that the search below ignores case.
  for (char* sz = szProgram; *sz; ++sz) *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
  const char* szBase = std::strrchr(szProgram, '/');
  // The last path part alone is searched, so a folder of that name does not count. A longer file
  // name containing the text does match, unlike in OsCfgIsScannerServiceProcess, which compares
  // the whole name.
  if (std::strstr(szBase ? szBase + 1 : szProgram, "vmscannerservice") != nullptr) {
    char szService[256];
    coscfginfo::ServiceName(szService, sizeof(szService));
    if (szService[0] == 0) {
      info.szUserName[0] = 0;
      return info.szUserName;
    }
    // When this process is not the one found, the search falls through to the session user below.
    if (coscfginfo::FirstProcessIsSelf(szService)) {
      CopyOut(info.szUserName, sizeof(info.szUserName), szService);
      info.bUserName = true;
      return info.szUserName;
    }
  }
  CopyOut(info.szUserName, sizeof(info.szUserName), OsCfgGetSessionUserName(nullptr));
  info.bUserName = true;
  return info.szUserName;
}

// Returns pointers to fixed texts or into shared static buffers, so the caller must not free them
// and should copy what it wants to keep. User name and volume texts are worked out on first
// request, the host name on every request, the others while the block is loaded.
const char* Text(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool* a_pbKnown) {
  OsCfgSystemInfo& info = s_oscfgsysteminfo;
  *a_pbKnown = true;
  const OsCfgCpuInfo* poscfgcpuinfo = Cpu(a_i32Processor);
  switch (a_eoscfginfo) {
    case OS_CFGINFO_OS_BUILDSTRING: return info.szBuild;
    case OS_CFGINFO_OS_NAMESTRING: return info.szOsName;
    case OS_CFGINFO_OS_VERSIONSTRING: return info.szVersion;
    case OS_CFGINFO_OS_KERNELVERSIONSTRING: return info.szKernelVersion;
    case OS_CFGINFO_OS_NAMERAWSTRING: return info.szOsNameRaw;
    case OS_CFGINFO_OS_USERNAME: return UserName();
    case OS_CFGINFO_CPU_MODELSTRING: return poscfgcpuinfo ? poscfgcpuinfo->szBrand : kNoProcessor;
    case OS_CFGINFO_CPU_VENDORSTRING: return poscfgcpuinfo ? poscfgcpuinfo->szVendor : kNoProcessor;
    case OS_CFGINFO_CPU_HYPERVENDORSTRING: return poscfgcpuinfo ? poscfgcpuinfo->szHyperVendor : kNoProcessor;
    case OS_CFGINFO_VOLUME_DEVICEID: OsCfgLoadVolumeInfo(); return info.szVolumeDeviceId;
    case OS_CFGINFO_VOLUME_SERIALNUMBER: OsCfgLoadVolumeInfo(); return info.szVolumeSerial;
    case OS_CFGINFO_NETWORK_HOSTNAME: return OsCfgGetHostName();
    default: *a_pbKnown = false; return kNoData;
  }
}

// --- version records ---------------------------------------------------------

int ConditionOf(uint64_t a_u64ConditionMask, int a_iBit) {
  // Each type bit owns three bits of the condition mask: bit 2, the build number, has its
  // condition at bits 6 to 8.
  return static_cast<int>((a_u64ConditionMask >> (a_iBit * 3)) & 7u);
}

// The system stands on the left, so OS_CFGVER_GREATER asks whether the system is newer than the
// record. A condition other than these two fails.
bool Compare(uint32_t a_u32System, uint32_t a_u32Record, int a_iCondition) {
  switch (a_iCondition) {
    case OS_CFGVER_EQUAL: return a_u32System == a_u32Record;
    case OS_CFGVER_GREATER: return a_u32System > a_u32Record;
    default: return false;
  }
}

// Writes one condition for each type named in the mask: a type mask of 0x6 sets bits 3 to 5 and 6
// to 8 and leaves the rest alone. The condition must fit in three bits, or it would spill into the
// next field.
uint64_t SetCondition(uint64_t a_u64ConditionMask, uint32_t a_u32TypeMask, uint8_t a_u8Condition) {
  for (int iBit = 0; iBit < 8; ++iBit) {
    if ((a_u32TypeMask & (1u << iBit)) == 0) continue;
    // The old condition is cleared first, because OR alone would mix it with the new one.
    a_u64ConditionMask &= ~(uint64_t{7} << (iBit * 3));
    a_u64ConditionMask |= uint64_t{a_u8Condition} << (iBit * 3);
  }
  return a_u64ConditionMask;
}

// The search of one field: the middle of the range, then the half the system
// lies in, until the range closes on two neighbours.
template <typename T>
bool Probe(T* a_ptField, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion, T a_tLow, T a_tHigh) {
  // a_ptField must point into *a_posversion: OsCfgVerifyVersion reads the trial values from that
  // record. With the range 0 to 10 and a system value of 6, the trials are 5 (system greater), 7
  // (neither) and 6 (equal).
  if (a_ptField == nullptr || a_posversion == nullptr || a_tLow > a_tHigh) return false;
  const uint64_t u64Equal = OsCfgConditionMaskEqual(0, a_u32TypeMask);
  const uint64_t u64Greater = OsCfgConditionMaskGreater(0, a_u32TypeMask);
  // The bounds are kept in 64 bits for each field width, so the arithmetic does not overflow at
  // the top of a byte, word or 32-bit range.
  uint64_t u64Low = a_tLow, u64High = a_tHigh;
  while (u64High - u64Low > 1) {
    const uint64_t u64Middle = u64Low + (u64High - u64Low) / 2;
    *a_ptField = static_cast<T>(u64Middle);
    if (OsCfgVerifyVersion(a_posversion, a_u32TypeMask, u64Equal)) return true;
    if (OsCfgVerifyVersion(a_posversion, a_u32TypeMask, u64Greater)) {
      u64Low = u64Middle;
    } else {
      u64High = u64Middle;
    }
  }
  // The halving does not test the ends of the range: a system value of 0 in 0 to 10 closes on 0
  // and 1 and is found here. It also covers a range of one or two values. If both fail, the field
  // is reset to 0.
  for (uint64_t u64Try : {u64Low, u64High}) {
    *a_ptField = static_cast<T>(u64Try);
    if (OsCfgVerifyVersion(a_posversion, a_u32TypeMask, u64Equal)) return true;
  }
  *a_ptField = 0;
  return false;
}

// The system's own record: the kernel as the NT platform, a workstation.
bool SystemVersion(OsCfgVersionInfo* a_posversion) {
  // Clearing the record also sets service pack, suite mask and the version text to zero, and no
  // line below fills them.
  std::memset(a_posversion, 0, sizeof(*a_posversion));
  a_posversion->u32Size = sizeof(*a_posversion);
  osp::KernelVersion kv;
  osp::GetKernelVersion(&kv);
  a_posversion->u32PlatformId = OS_CFGVER_PLATFORM_NT;
  a_posversion->u32MajorVersion = static_cast<uint32_t>(kv.i32Major);
  a_posversion->u32MinorVersion = static_cast<uint32_t>(kv.i32Minor);
  a_posversion->u32BuildNumber = static_cast<uint32_t>(kv.i32Build);
  a_posversion->u8ProductType = 1;
  // False means that the release text was empty; the record is filled in either case.
  return kv.szRelease[0] != 0;
}

// The probe caches live for the process: OsServicesStop leaves them.
std::atomic<int> s_iNt5{-1};
// In these caches -1 means not yet probed, 0 no and 1 yes. Threads that arrive together may each
// probe and store, which needs no lock.
std::atomic<int> s_iWiaHost{-1};
std::atomic<int> s_iWiaDisabled{-1};
std::atomic<int> s_iScannerService{-1};
// Guards the flag and the two name buffers below.
std::mutex s_mutexSession;
bool s_bSessionUser = false;
char s_szSessionUser[256];
char s_szOtherUser[256];

}  // namespace

// --- the block's life ----------------------------------------------------------

void OsCfgLoadSystemInfo() {
  // The quick way out once the block is loaded: the acquire load pairs with the release store at
  // the end of this method.
  if (s_bLoaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s_mutexLoad);
  // Tested again under the lock, because another thread may have filled the block while this one
  // waited. The mutex already gives the ordering, so a relaxed load is enough.
  if (s_bLoaded.load(std::memory_order_relaxed)) return;
  std::memset(&s_oscfgsysteminfo, 0, sizeof(s_oscfgsysteminfo));
  s_oscfgsysteminfo.bLoaded = true;
  FillBlock();
  s_bLoaded.store(true, std::memory_order_release);
}

// Takes no lock, because OsCfgFreeSystemInfo calls it with s_mutexLoad already held. Setting the
// pointer to null makes a second call harmless and lets Cpu report the records as missing.
void OsCfgFreeCpuInfo() {
  std::free(s_oscfgsysteminfo.poscfgcpuinfo);
  s_oscfgsysteminfo.poscfgcpuinfo = nullptr;
}

void OsCfgFreeSystemInfo() {
  std::lock_guard<std::mutex> lock(s_mutexLoad);
  // The records go first, since the memset wipes the pointer to them. Clearing the block also
  // drops the kept user name and volume texts, and the next Info call loads everything again.
  OsCfgFreeCpuInfo();
  std::memset(&s_oscfgsysteminfo, 0, sizeof(s_oscfgsysteminfo));
  s_bLoaded.store(false, std::memory_order_release);
}

void OsCfgRefreshMemoryStatus() { FillMemory(); }

void OsCfgLoadVolumeInfo() {
  OsCfgSystemInfo& info = s_oscfgsysteminfo;
  // The block should be loaded before this runs, as InfoGetString sees to: a later first load
  // would zero the texts and the flag.
  if (info.bVolume) return;
  // The system drive is the root here; its serial is the file-system id.
  CopyOut(info.szVolumeDeviceId, sizeof(info.szVolumeDeviceId), "/");
  uint64_t u64Id = 0;
  osp::GetVolumeId("/", &u64Id);
  // The id is laid out like a GUID with the low half first: 0x1122334455667788 becomes
  // "55667788-1122-3344-0000-000000000000".
  SStrPrintf(info.szVolumeSerial, sizeof(info.szVolumeSerial), "%08x-%04x-%04x-0000-000000000000",
             static_cast<unsigned>(u64Id & 0xffffffffu), static_cast<unsigned>((u64Id >> 48) & 0xffffu),
             static_cast<unsigned>((u64Id >> 32) & 0xffffu));
  info.bVolume = true;
  OSTRACE(OS_LOG_TRACE, "OS_CFGINFO_VOLUME_DEVICEID.............<%s>", info.szVolumeDeviceId);
  OSTRACE(OS_LOG_TRACE, "OS_CFGINFO_VOLUME_SERIALNUMBER.........<%s>", info.szVolumeSerial);
}

int32_t OsCfgGetProcessorCount() {
  OsCfgLoadSystemInfo();
  if (s_oscfgsysteminfo.i32ProcessorCount <= 0) {
    OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetLong: Unsupported...%ld >= %ld", 0L,
          static_cast<long>(s_oscfgsysteminfo.i32ProcessorCount));
    return 0;
  }
  return s_oscfgsysteminfo.i32ProcessorCount;
}

const char* OsCfgGetHostName() {
  char* szHost = s_oscfgsysteminfo.szHostName;
  // The name is read anew on each call into the same buffer, so an earlier result changes with it.
  // It is then cut at the first dot: "host.local" becomes "host".
  if (!osp::GetHostName(szHost, sizeof(s_oscfgsysteminfo.szHostName))) szHost[0] = 0;
  char* szDot = std::strchr(szHost, '.');
  if (szDot != nullptr) *szDot = 0;
  OSTRACE(OS_LOG_TRACE, "OS_CFGINFO_NETWORK_HOSTNAME...........%s", szHost);
  return szHost;
}

// --- COsCfg::Info* -------------------------------------------------------------

bool COsCfg::InfoGetBool(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport) {
  // Loading comes first because IndexValid compares with the processor count, which is 0 in an
  // unloaded block and would refuse index 0 as well.
  OsCfgLoadSystemInfo();
  if (!IndexValid(a_i32Processor)) {
    if (a_bReport) {
      OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetBool: Unsupported...%ld >= %ld", static_cast<long>(a_i32Processor),
            static_cast<long>(s_oscfgsysteminfo.i32ProcessorCount));
    }
    return false;
  }
  const int iFlag = FlagByte(a_eoscfginfo);
  if (iFlag < 0) {
    if (a_bReport) OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetBool: Unsupported...%d", static_cast<int>(a_eoscfginfo));
    return false;
  }
  const OsCfgCpuInfo* poscfgcpuinfo = Cpu(a_i32Processor);
  return poscfgcpuinfo != nullptr && poscfgcpuinfo->au8Flags[iFlag] != 0;
}

int32_t COsCfg::InfoGetLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport) {
  OsCfgLoadSystemInfo();
  if (!IndexValid(a_i32Processor)) {
    if (a_bReport) {
      OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetLong: Unsupported...%ld >= %ld", static_cast<long>(a_i32Processor),
            static_cast<long>(s_oscfgsysteminfo.i32ProcessorCount));
    }
    return 0;
  }
  switch (a_eoscfginfo) {
    case OS_CFGINFO_OS_KERNELVERSIONSTRING: {
      // "0601" reads as 601, "1000" as 1000.
      const char* sz = s_oscfgsysteminfo.szKernelVersion;
      if (*sz == '0') ++sz;
      return static_cast<int32_t>(std::strtol(sz, nullptr, 10));
    }
    // This is the load as last read; InfoGetLongLong refreshes the memory figures before it
    // answers the same id.
    case OS_CFGINFO_MEM_LOAD: return static_cast<int32_t>(s_oscfgsysteminfo.u32MemoryLoad);
    case OS_CFGINFO_CPU_IS_SSSE3: break;  // a flag only Bool and LongLong answer
    default: {
      int64_t i64Value = 0;
      // The memory sizes are not among the common numbers, so asking for them here ends as
      // unsupported with 0; they are answered by InfoGetLongLong.
      if (CommonNumber(a_eoscfginfo, a_i32Processor, &i64Value)) return static_cast<int32_t>(i64Value);
      break;
    }
  }
  if (a_bReport) OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetLong: Unsupported...%d", static_cast<int>(a_eoscfginfo));
  return 0;
}

int64_t COsCfg::InfoGetLongLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport) {
  OsCfgLoadSystemInfo();
  if (!IndexValid(a_i32Processor)) {
    if (a_bReport) {
      OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetLongLong: Unsupported...%ld >= %ld", static_cast<long>(a_i32Processor),
            static_cast<long>(s_oscfgsysteminfo.i32ProcessorCount));
    }
    return 0;
  }
  const OsCfgSystemInfo& info = s_oscfgsysteminfo;
  switch (a_eoscfginfo) {
    // Totals are returned as last read, while the available amounts and the load are read anew
    // before each answer because they change all the time.
    case OS_CFGINFO_MEM_TOTALPHYSICAL: return static_cast<int64_t>(info.u64TotalPhysical);
    case OS_CFGINFO_MEM_AVAILABLEPHYSICAL:
      OsCfgRefreshMemoryStatus();
      return static_cast<int64_t>(info.u64AvailablePhysical);
    case OS_CFGINFO_MEM_TOTALVIRTUAL: return static_cast<int64_t>(info.u64TotalVirtual);
    case OS_CFGINFO_MEM_AVAILABLEVIRTUAL:
      OsCfgRefreshMemoryStatus();
      return static_cast<int64_t>(info.u64AvailableVirtual);
    case OS_CFGINFO_MEM_TOTALPAGEFILE: return static_cast<int64_t>(info.u64TotalPageFile);
    case OS_CFGINFO_MEM_AVAILABLEPAGEFILE:
      OsCfgRefreshMemoryStatus();
      return static_cast<int64_t>(info.u64AvailablePageFile);
    case OS_CFGINFO_MEM_LOAD: OsCfgRefreshMemoryStatus(); return static_cast<int64_t>(info.u32MemoryLoad);
    default: {
      int64_t i64Value = 0;
      if (CommonNumber(a_eoscfginfo, a_i32Processor, &i64Value)) return i64Value;
      break;
    }
  }
  if (a_bReport) OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetLongLong: Unsupported...%d", static_cast<int>(a_eoscfginfo));
  return 0;
}

const char* COsCfg::InfoGetString(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport) {
  OsCfgLoadSystemInfo();
  if (!IndexValid(a_i32Processor)) {
    if (a_bReport) {
      OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetString: Unsupported...%d %ld >= %ld", static_cast<int>(a_eoscfginfo),
            static_cast<long>(a_i32Processor), static_cast<long>(s_oscfgsysteminfo.i32ProcessorCount));
    }
    // Failure is a fixed text rather than NULL, so the result can go straight into a print call;
    // compare with "(nodata)" to detect it.
    return kNoData;
  }
  bool bKnown = false;
  const char* szText = Text(a_eoscfginfo, a_i32Processor, &bKnown);
  // Text has already supplied "(nodata)" for an unknown id; this only decides whether it is
  // logged.
  if (!bKnown && a_bReport) {
    OSLOG(OS_LOG_ERROR, "COsCfg::InfoGetString: Unsupported...%d", static_cast<int>(a_eoscfginfo));
  }
  return szText;
}

// --- version probes ------------------------------------------------------------

bool OsCfgGetVersionEx(OsCfgVersionInfo* a_posversion, bool a_bRegistry) {
  if (a_posversion == nullptr) return false;
  // The kernel answers every field at once; there is nothing to search for.
  const bool bRead = SystemVersion(a_posversion);
  // With a_bRegistry the version text takes the distribution's name. A failure here leaves it
  // empty and does not change the result, which tells only whether the kernel release was read.
  if (a_bRegistry && !osp::GetOsPrettyName(a_posversion->szCsdVersion, sizeof(a_posversion->szCsdVersion))) {
    a_posversion->szCsdVersion[0] = 0;
  }
  return bRead;
}

bool OsCfgVerifyVersion(const OsCfgVersionInfo* a_posversion, uint32_t a_u32TypeMask, uint64_t a_u64ConditionMask) {
  // An empty type mask would pass the loop without a single test and so hold for any record; it is
  // refused instead.
  if (a_posversion == nullptr || a_u32TypeMask == 0) return false;
  OsCfgVersionInfo system;
  SystemVersion(&system);
  // The array index is the type bit, so both arrays must keep the same order: bit 0 is the minor
  // version, bit 1 the major, bit 2 the build, and so on.
  const uint32_t au32System[8] = {system.u32MinorVersion, system.u32MajorVersion,     system.u32BuildNumber,
                                  system.u32PlatformId,   system.u16ServicePackMinor, system.u16ServicePackMajor,
                                  system.u16SuiteMask,    system.u8ProductType};
  const uint32_t au32Record[8] = {a_posversion->u32MinorVersion,     a_posversion->u32MajorVersion,
                                  a_posversion->u32BuildNumber,      a_posversion->u32PlatformId,
                                  a_posversion->u16ServicePackMinor, a_posversion->u16ServicePackMajor,
                                  a_posversion->u16SuiteMask,        a_posversion->u8ProductType};
  for (int iBit = 0; iBit < 8; ++iBit) {
    if ((a_u32TypeMask & (1u << iBit)) == 0) continue;
    // Each named field has to satisfy its own condition; there is no ranking from major to minor.
    // With "greater" on both, system 6.1 against record 5.4 fails, because 1 is not above 4.
    if (!Compare(au32System[iBit], au32Record[iBit], ConditionOf(a_u64ConditionMask, iBit))) return false;
  }
  return true;
}

uint64_t OsCfgConditionMaskEqual(uint64_t a_u64ConditionMask, uint32_t a_u32TypeMask) {
  return SetCondition(a_u64ConditionMask, a_u32TypeMask, OS_CFGVER_EQUAL);
}

uint64_t OsCfgConditionMaskGreater(uint64_t a_u64ConditionMask, uint32_t a_u32TypeMask) {
  return SetCondition(a_u64ConditionMask, a_u32TypeMask, OS_CFGVER_GREATER);
}

bool OsCfgProbeVersionValue(uint32_t* a_pu32Field, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion,
                            uint32_t a_u32Low, uint32_t a_u32High) {
  return Probe(a_pu32Field, a_u32TypeMask, a_posversion, a_u32Low, a_u32High);
}

bool OsCfgProbeVersionWord(uint16_t* a_pu16Field, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion,
                           uint16_t a_u16Low, uint16_t a_u16High) {
  return Probe(a_pu16Field, a_u32TypeMask, a_posversion, a_u16Low, a_u16High);
}

bool OsCfgProbeVersionByte(uint8_t* a_pu8Field, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion, uint8_t a_u8Low,
                           uint8_t a_u8High) {
  return Probe(a_pu8Field, a_u32TypeMask, a_posversion, a_u8Low, a_u8High);
}

int32_t OsCfgCompareVersion(const OsCfgVersionInfo* a_posversion, uint32_t a_u32TypeMask, uint64_t a_u64EqualMask,
                            uint64_t a_u64GreaterMask) {
  // 0 means equal and 1 that the system is greater. -1 stands for everything else, including a
  // null record and mixed fields such as system 6.1 against record 5.4.
  if (OsCfgVerifyVersion(a_posversion, a_u32TypeMask, a_u64EqualMask)) return 0;
  if (OsCfgVerifyVersion(a_posversion, a_u32TypeMask, a_u64GreaterMask)) return 1;
  return -1;
}

int32_t OsCfgOsEnumFromVersion(uint32_t a_u32PlatformId, uint32_t a_u32Major, uint32_t a_u32Minor,
                               uint8_t a_u8ProductType, char* a_szName, size_t a_sizeName) {
  // Outside the NT platform the version goes into the name, 4.10 as "WinXX0410", and the number is
  // 1.
  if (a_u32PlatformId != OS_CFGVER_PLATFORM_NT) {
    if (a_szName != nullptr) {
      SStrPrintf(a_szName, a_sizeName, "WinXX%02d%02d", static_cast<int>(a_u32Major), static_cast<int>(a_u32Minor));
    }
    return 1;
  }
  const bool bServer = a_u8ProductType != 0 && a_u8ProductType != 1;
  int32_t i32Enum = 19;
  const char* szName = "Win11";
  if (a_u32Major == 4) {
    i32Enum = 6, szName = "WinNT";
  } else if (a_u32Major == 5) {
    if (a_u32Minor == 0) {
      i32Enum = 7, szName = "Win2K";
    } else {
      // Any minor version other than 0 lands here, so 5.1 and 5.2 both give 8.
      i32Enum = 8, szName = "WinXP";
    }
  } else if (a_u32Major == 6) {
    switch (a_u32Minor) {
      case 0: i32Enum = bServer ? 11 : 10, szName = bServer ? "Win2008" : "WinVista"; break;
      case 1: i32Enum = bServer ? 13 : 12, szName = bServer ? "Win2008R2" : "Win7"; break;
      case 2: i32Enum = bServer ? 15 : 14, szName = bServer ? "Win2012" : "Win8"; break;
      case 3: i32Enum = bServer ? 17 : 16, szName = bServer ? "Win2012R2" : "Win8.1"; break;
      default: i32Enum = 18, szName = "Win10"; break;
    }
  } else if (a_u32Major == 10) {
    i32Enum = 18, szName = "Win10";
  }
  if (a_szName != nullptr) CopyOut(a_szName, a_sizeName, szName);
  return i32Enum;
}

// --- processors ----------------------------------------------------------------

void OsCfgCpuid(uint32_t a_au32Regs[4]) {
  // Works in place: element 0 is the leaf and element 2 the subleaf, the other two are ignored as
  // input, and all four are overwritten with the result.
  if (a_au32Regs == nullptr) return;
  uint32_t au32Out[4];
  osp::Cpuid(a_au32Regs[0], a_au32Regs[2], au32Out);
  std::memcpy(a_au32Regs, au32Out, sizeof(au32Out));
}

int32_t OsCfgCpuCoresPerPackage() {
  uint32_t au32[4];
  Registers(0, au32);
  // Leaf 4 exists only when the highest leaf is at least 4; otherwise one core is assumed.
  if (au32[0] < 4) return 1;
  au32[0] = 4;
  au32[1] = 0;
  au32[2] = 0;
  au32[3] = 0;
  OsCfgCpuid(au32);
  // Cache type 0 means that this subleaf describes no cache, so its core field is not used.
  if ((au32[0] & 0x1f) == 0) return 1;
  // Bits 26 to 31 hold the number of core ids less one: 0x1C004121 gives 7, so the answer is 8.
  return static_cast<int32_t>((au32[0] >> 26) & 0x3f) + 1;
}

uint64_t OsCfgGetFileWriteTime(int a_iFile) {
  osp::FsStat fsstat;
  // A bad handle or a failed query gives 0, so 0 must be read as "no time".
  if (a_iFile < 0 || osp::FsFstat(a_iFile, &fsstat) != 0) return 0;
  // Whole seconds and the nanoseconds within them, the latter never negative.
  int64_t i64Seconds = fsstat.i64WriteNs / 1000000000LL;
  int64_t i64Nanoseconds = fsstat.i64WriteNs % 1000000000LL;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ns gives 0
  // seconds and -1, turned here into -1 second and 999999999 ns.
  if (i64Nanoseconds < 0) {
    i64Nanoseconds += 1000000000LL;
    --i64Seconds;
  }
  // 100 ns ticks from 1601 to 1970.
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  // Seconds before 1970 wrap in the unsigned product, but the sum wraps back. For -1 ns it is the
  // delta less 10000000 plus 9999999, one tick before 1970.
  return kEpochDelta + static_cast<uint64_t>(i64Seconds) * 10000000ull + static_cast<uint64_t>(i64Nanoseconds) / 100u;
}

// --- environment probes ----------------------------------------------------------

bool OsCfgIsNt5() {
  int iCached = s_iNt5.load();
  if (iCached < 0) {
    // NT 5 are the Win2K and WinXP rows; the stand-in version is never one.
    OsCfgLoadSystemInfo();
    // The numbers are the two rows that OsCfgOsEnumFromVersion gives for major version 5.
    iCached = (s_oscfgsysteminfo.i32OsEnum == 7 || s_oscfgsysteminfo.i32OsEnum == 8) ? 1 : 0;
    s_iNt5.store(iCached);
  }
  return iCached == 1;
}

int32_t OsCfgIsWiaHost() {
  int iCached = s_iWiaHost.load();
  if (iCached < 0) {
    // There is no still-image service to host a driver for.
    OSTRACE(OS_LOG_TRACE, "OsCfgIsWiaHost: no WIA here...");
    iCached = 0;
    s_iWiaHost.store(iCached);
  }
  return iCached;
}

bool OsCfgIsWiaDisabled() {
  int iCached = s_iWiaDisabled.load();
  if (iCached >= 0) return iCached == 1;
  const char* szEnv = coscfginfo::GetEnv("QXR_WIADISABLED");
  if (szEnv != nullptr) {
    // The variable decides alone when it is set, and the settings file is then not read. Only the
    // first character counts: "1" disables, while "true" does not.
    iCached = szEnv[0] == '1' ? 1 : 0;
  } else {
    iCached = 0;  // no server products here
    char szPath[512];
    coscfginfo::CommonSettingsPath(szPath, sizeof(szPath));
    char szText[8192];
    uint32_t u32Read = 0;
    // One byte is held back for the terminator, so at most 8191 bytes are read and a key beyond
    // them is not seen. A missing path or a failed read leaves the answer at 0.
    if (szPath[0] != 0 && OsFileReadFile(szPath, szText, true, sizeof(szText) - 1, &u32Read, -1) == OS_STS_SUCCESS) {
      szText[u32Read < sizeof(szText) ? u32Read : sizeof(szText) - 1] = 0;
      for (char* sz = szText; *sz; ++sz) *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
      const char* szLine = std::strstr(szText, "wiadisabled=");
      // "wiadisabled=" has 12 characters, so index 12 is the one right after the equals sign, or
      // the terminator when the text ends there. The first occurrence decides, and a blank before
      // the digit reads as 0.
      if (szLine != nullptr) iCached = szLine[12] == '1' ? 1 : 0;
    }
  }
  s_iWiaDisabled.store(iCached);
  return iCached == 1;
}

bool OsCfgIsScannerServiceProcess() {
  int iCached = s_iScannerService.load();
  if (iCached < 0) {
    // The service's program file has no extension here.
    char szProgram[512];
    // Without a program path the name is empty, matches neither text below and is kept as "no".
    if (!osp::GetProgramPath(szProgram, sizeof(szProgram))) szProgram[0] = 0;
    const char* szSlash = std::strrchr(szProgram, '/');
    const char* szBase = szSlash ? szSlash + 1 : szProgram;
    // The second text is the short 8.3 form of the same name.
    iCached = (coscfg::CfgSameName(szBase, "vmscannerservice") || coscfg::CfgSameName(szBase, "vmscan~1")) ? 1 : 0;
    s_iScannerService.store(iCached);
  }
  return iCached == 1;
}

const char* OsCfgGetSessionUserName(const char** a_pszOtherUser) {
  // Held through the first fill, so that no caller sees a half-written name. The buffers are
  // static and written just once, which keeps the returned pointers usable after the lock is
  // released. A failed lookup is also kept, as an empty name, and not tried again.
  std::lock_guard<std::mutex> lock(s_mutexSession);
  if (!s_bSessionUser) {
    // No terminal-services session stands between the process and its
    // account here: the name is the effective user's, and no other user.
    if (!osp::GetUserName(s_szSessionUser, sizeof(s_szSessionUser))) s_szSessionUser[0] = 0;
    s_szOtherUser[0] = 0;
    s_bSessionUser = true;
  }
  if (a_pszOtherUser != nullptr) *a_pszOtherUser = s_szOtherUser;
  return s_szSessionUser;
}

// System information: the identifiers that COsCfg::InfoGetBool, InfoGetLong,
// InfoGetLongLong and InfoGetString answer.
#pragma once

#include <cstdint>

enum EOSCFGINFO : int32_t {
  OS_CFGINFO_UNDEFINED = 0,
  OS_CFGINFO_OS_BUILDSTRING = 1,
  OS_CFGINFO_OS_NAMESTRING = 2,
  OS_CFGINFO_OS_VERSIONSTRING = 3,
  OS_CFGINFO_OS_KERNELVERSIONSTRING = 4,
  OS_CFGINFO_OS_FAMILY = 7,
  OS_CFGINFO_OS_ENUM = 8,
  OS_CFGINFO_OS_USERNAME = 9,
  OS_CFGINFO_MEM_TOTALPHYSICAL = 10,
  OS_CFGINFO_MEM_AVAILABLEPHYSICAL = 11,
  OS_CFGINFO_MEM_TOTALVIRTUAL = 12,
  OS_CFGINFO_MEM_AVAILABLEVIRTUAL = 13,
  OS_CFGINFO_MEM_TOTALPAGEFILE = 14,
  OS_CFGINFO_MEM_AVAILABLEPAGEFILE = 15,
  OS_CFGINFO_MEM_LOAD = 16,
  OS_CFGINFO_CPU_CACHESIZE = 17,
  OS_CFGINFO_CPU_FAMILY = 18,
  OS_CFGINFO_CPU_IS_FPU = 19,
  OS_CFGINFO_CPU_IS_MMX = 20,
  OS_CFGINFO_CPU_IS_SSE = 21,
  OS_CFGINFO_CPU_IS_SSE2 = 22,
  OS_CFGINFO_CPU_IS_SSE3 = 23,
  OS_CFGINFO_CPU_IS_SSSE3 = 24,
  OS_CFGINFO_CPU_IS_SSE41 = 25,
  OS_CFGINFO_CPU_IS_SSE42 = 26,
  OS_CFGINFO_CPU_IS_SSE4A = 27,
  OS_CFGINFO_CPU_IS_POPCNT = 28,
  OS_CFGINFO_CPU_IS_3DNOW = 29,
  OS_CFGINFO_CPU_LEVEL = 30,
  OS_CFGINFO_CPU_MODEL = 31,
  OS_CFGINFO_CPU_MHZ = 32,
  OS_CFGINFO_CPU_MODELSTRING = 33,
  OS_CFGINFO_CPU_STEPPING = 34,
  OS_CFGINFO_CPU_TOTAL = 35,
  OS_CFGINFO_CPU_VENDORSTRING = 36,
  OS_CFGINFO_CPU_HYPERVENDORSTRING = 37,
  OS_CFGINFO_CPU_PROCESSBITS = 38,
  OS_CFGINFO_CPU_MACHINEBITS = 39,
  OS_CFGINFO_CPU_IS_HYPERTHREADING = 40,
  OS_CFGINFO_VOLUME_DEVICEID = 41,
  OS_CFGINFO_VOLUME_SERIALNUMBER = 42,
  OS_CFGINFO_NETWORK_HOSTNAME = 43,
  OS_CFGINFO_OS_SERVICEPACK = 44,
  OS_CFGINFO_OS_NAMERAWSTRING = 45,
};

#include <cstddef>

// The extended version record (156 bytes, the layout the version probes fill).
struct OsCfgVersionInfo {
  uint32_t u32Size;
  uint32_t u32MajorVersion;
  uint32_t u32MinorVersion;
  uint32_t u32BuildNumber;
  uint32_t u32PlatformId;
  char szCsdVersion[128];
  uint16_t u16ServicePackMajor;
  uint16_t u16ServicePackMinor;
  uint16_t u16SuiteMask;
  uint8_t u8ProductType;  // 1 workstation, 2 domain controller, 3 server
  uint8_t u8Reserved;
};
static_assert(sizeof(OsCfgVersionInfo) == 156, "the version record is 156 bytes");

// Fields a version test looks at, and the conditions it applies to them.
constexpr uint32_t OS_CFGVER_MINORVERSION = 0x1;
constexpr uint32_t OS_CFGVER_MAJORVERSION = 0x2;
constexpr uint32_t OS_CFGVER_BUILDNUMBER = 0x4;
constexpr uint32_t OS_CFGVER_PLATFORMID = 0x8;
constexpr uint32_t OS_CFGVER_SERVICEPACKMINOR = 0x10;
constexpr uint32_t OS_CFGVER_SERVICEPACKMAJOR = 0x20;
constexpr uint32_t OS_CFGVER_SUITENAME = 0x40;
constexpr uint32_t OS_CFGVER_PRODUCT_TYPE = 0x80;
constexpr uint8_t OS_CFGVER_EQUAL = 1;
constexpr uint8_t OS_CFGVER_GREATER = 2;

constexpr uint32_t OS_CFGVER_PLATFORM_NT = 2;

// One processor as CPUID describes it.
constexpr int OS_CFGCPU_FLAGS = 34;
struct OsCfgCpuInfo {
  int32_t i32Index;
  char szVendor[13];
  char szHyperVendor[13];
  int32_t i32Family;
  int32_t i32Model;
  char szBrand[48];
  int32_t i32Stepping;
  int32_t i32Mhz;
  int32_t i32CacheSize;  // second-level cache, KiB
  int32_t i32Level;      // never filled
  int32_t i32ProcessBits;
  int32_t i32MachineBits;
  uint8_t au8Flags[OS_CFGCPU_FLAGS];
};

// Flag bytes of OsCfgCpuInfo::au8Flags.
constexpr int OS_CFGCPU_FLAG_FPU = 0;
constexpr int OS_CFGCPU_FLAG_MMX = 21;
constexpr int OS_CFGCPU_FLAG_SSE = 23;
constexpr int OS_CFGCPU_FLAG_SSE2 = 24;
constexpr int OS_CFGCPU_FLAG_SSE3 = 25;
constexpr int OS_CFGCPU_FLAG_SSSE3 = 26;
constexpr int OS_CFGCPU_FLAG_SSE41 = 27;
constexpr int OS_CFGCPU_FLAG_SSE42 = 28;
constexpr int OS_CFGCPU_FLAG_SSE4A = 29;
constexpr int OS_CFGCPU_FLAG_3DNOW = 30;
constexpr int OS_CFGCPU_FLAG_POPCNT = 31;
constexpr int OS_CFGCPU_FLAG_HYPERTHREADING = 33;

// The process-wide block behind the COsCfg::Info* answers.
struct OsCfgSystemInfo {
  bool bLoaded;
  int32_t i32OsFamily;
  int32_t i32OsEnum;
  int32_t ai32Reserved[2];
  int32_t i32ServicePack;
  char szOsName[512];
  char szOsNameRaw[8192];
  char szVersion[64];
  char szKernelVersion[64];
  char szBuild[128];
  char szUserName[256];
  bool bUserName;
  char szVolumeDeviceId[128];
  char szVolumeSerial[128];
  bool bVolume;
  uint64_t u64TotalPhysical;
  uint64_t u64AvailablePhysical;
  uint64_t u64TotalVirtual;
  uint64_t u64AvailableVirtual;
  uint64_t u64TotalPageFile;
  uint64_t u64AvailablePageFile;
  uint32_t u32MemoryLoad;
  int32_t i32ProcessorCount;
  OsCfgCpuInfo* poscfgcpuinfo;  // count + 1 records
  char szHostName[512];
};

// Fills the block once; later calls return at once.
void OsCfgLoadSystemInfo();
// Frees the processor records and zeroes the block, so that the next request
// fills it again (OsServicesStop).
void OsCfgFreeSystemInfo();
void OsCfgRefreshMemoryStatus();
void OsCfgLoadVolumeInfo();
// The processor count; 0 (logged) when it is not positive.
int32_t OsCfgGetProcessorCount();
void OsCfgFreeCpuInfo();
// The host name as OS_CFGINFO_NETWORK_HOSTNAME computes it.
const char* OsCfgGetHostName();

// Fills the version record; true when every field could be read. With the
// registry flag the corrected form (here: the distribution's name as the
// service-pack text).
bool OsCfgGetVersionEx(OsCfgVersionInfo* a_posversion, bool a_bRegistry);
// The system's version test: true when every field in the type mask compares
// with the record's field as the condition mask asks (3 bits per field).
bool OsCfgVerifyVersion(const OsCfgVersionInfo* a_posversion, uint32_t a_u32TypeMask, uint64_t a_u64ConditionMask);
uint64_t OsCfgConditionMaskEqual(uint64_t a_u64ConditionMask, uint32_t a_u32TypeMask);
uint64_t OsCfgConditionMaskGreater(uint64_t a_u64ConditionMask, uint32_t a_u32TypeMask);
// Searches the system's value of one field between low and high with the
// version test; false (and the field 0) when none is equal.
bool OsCfgProbeVersionValue(uint32_t* a_pu32Field, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion,
                            uint32_t a_u32Low, uint32_t a_u32High);
bool OsCfgProbeVersionWord(uint16_t* a_pu16Field, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion,
                           uint16_t a_u16Low, uint16_t a_u16High);
bool OsCfgProbeVersionByte(uint8_t* a_pu8Field, uint32_t a_u32TypeMask, OsCfgVersionInfo* a_posversion, uint8_t a_u8Low,
                           uint8_t a_u8High);
// 0 equal, 1 the system is greater, -1 less.
int32_t OsCfgCompareVersion(const OsCfgVersionInfo* a_posversion, uint32_t a_u32TypeMask, uint64_t a_u64EqualMask,
                            uint64_t a_u64GreaterMask);
// The enumeration (id 8) and name (id 2) of a version by the design's table.
int32_t OsCfgOsEnumFromVersion(uint32_t a_u32PlatformId, uint32_t a_u32Major, uint32_t a_u32Minor,
                               uint8_t a_u8ProductType, char* a_szName, size_t a_sizeName);

// a_au32Regs: leaf, -, subleaf, - in; EAX, EBX, ECX, EDX out.
void OsCfgCpuid(uint32_t a_au32Regs[4]);
int32_t OsCfgCpuCoresPerPackage();
// The file's last-write time as a FILETIME value (100 ns since 1601); 0 when unknown.
uint64_t OsCfgGetFileWriteTime(int a_iFile);

// Probes of the environment, each computed once.
bool OsCfgIsNt5();
int32_t OsCfgIsWiaHost();
bool OsCfgIsWiaDisabled();
bool OsCfgIsScannerServiceProcess();
// The user name the process works for (cached); the other-user name, when
// one was found, through the out pointer.
const char* OsCfgGetSessionUserName(const char** a_pszOtherUser);

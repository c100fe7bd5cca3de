/*
 * Builds the descriptive lines for the head of a log: time and filter settings, system, operating
 * system and program. Each line is formatted into its own fixed-size row of the caller's array,
 * from values queried at the time of the call. Some fields are constants, kept in the text beside
 * the measured ones.
 */
#include "coslog_header.h"

#include "os_coslog.h"
#include "os_costhread.h"
#include "osp_sysinfo.h"

namespace coslog {

const char* const g_szCosLogVersion = "17.36.0.0";

namespace {

// A level outside 0 to 6 answers "undefined", so the table is not read out of bounds.
const char* IntegrityName(int a_iLevel) {
  static const char* const s_aszNames[] = {"undefined", "protected-low",  "low", "protected-medium",
                                           "medium",    "protected-high", "high"};
  return (a_iLevel >= 0 && a_iLevel <= 6) ? s_aszNames[a_iLevel] : s_aszNames[0];
}

}  // namespace

// The caller provides at least four rows of kHeaderText bytes and a time record that is not NULL;
// the filter may be NULL and then prints as empty.
int HeaderTexts(char (*a_aszLines)[kHeaderText], const OsTimeRecord* a_ptimerecord, int32_t a_i32Debug,
                const char* a_szFilter) {
  LogSStrPrintf(a_aszLines[0], kHeaderText,
                "### (%4.04d/%2.02d/%2.02d %2.02d:%2.02d:%2.02d.%3.03d) Debug=%d DebugFilter=<%s> "
                "Version=~%s UseUsersFolder=%d",
                a_ptimerecord->u16Year, a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour,
                a_ptimerecord->u16Minute, a_ptimerecord->u16Second, a_ptimerecord->u16Millisecond, a_i32Debug,
                a_szFilter ? a_szFilter : "", g_szCosLogVersion, 0);

  // The masks print as pointer-wide hexadecimal digits behind their "0x".
  constexpr int kPointerDigits = static_cast<int>(sizeof(void*) * 2);
  osp::SystemInfo si;
  osp::GetSystemInfo(&si);
  // Starts the row that the two following calls append to, so their order matters. The processor
  // mask is narrowed to unsigned here, while the affinity masks below print in full.
  LogSStrPrintf(a_aszLines[1], kHeaderText,
                "### systemInfo <arch:%d ps:%d pmask:0x%8.8x ncpu:%d cputype:%d cpulevel:%d cpurev:%d stack:%llu",
                si.i32Architecture, si.i32PageSize, static_cast<unsigned>(si.u64ActiveProcessorMask),
                si.i32ProcessorCount, si.i32ProcessorType, si.i32ProcessorLevel, si.i32ProcessorRevision,
                static_cast<unsigned long long>(OsLogGetStackUse()));
  // The * takes its width from kPointerDigits: 8-byte pointers give 16 digits, padded with zeros.
  LogSStrCatf(a_aszLines[1], kHeaderText,
              " bits:proc-%d/mach-%d spd:~%d pid:%llu pmem:%lld/%lld vmem:%lld/%lld memload:%d proc-affinity:0x%0*llX "
              "sys-affinity:0x%0*llX",
              si.i32ProcessBits, si.i32MachineBits, -1, static_cast<unsigned long long>(OsGetCurrentProcessId()),
              static_cast<long long>(si.i64TotalPhysical), static_cast<long long>(si.i64AvailablePhysical),
              static_cast<long long>(si.i64TotalVirtual), static_cast<long long>(si.i64AvailableVirtual),
              si.i32MemoryLoad, kPointerDigits, static_cast<unsigned long long>(si.u64ProcessAffinity), kPointerDigits,
              static_cast<unsigned long long>(si.u64SystemAffinity));
  // The level passed is always 0, so this prints "undefined".
  LogSStrCatf(a_aszLines[1], kHeaderText, " integrity:%s>", IntegrityName(0));

  osp::KernelVersion kv;
  osp::GetKernelVersion(&kv);
  // The build appears in decimal and hexadecimal, 19045 as 19045/0x00004a65. Raw and cooked
  // versions print the same two numbers.
  LogSStrPrintf(a_aszLines[2], kHeaderText,
                "### osInfo <Os:windows Major:%d Minor:%d Build:%d/0x%8.8x Platform:%d Info:[%s] Raw:%d.%d "
                "Cooked:%d.%d>",
                kv.i32Major, kv.i32Minor, kv.i32Build, static_cast<unsigned>(kv.i32Build), 2, kv.szRelease, kv.i32Major,
                kv.i32Minor, kv.i32Major, kv.i32Minor);

  char szProgram[512];
  // On failure the name is emptied, so the line shows "<>" and not whatever the buffer held.
  if (!osp::GetProgramPath(szProgram, sizeof(szProgram))) szProgram[0] = 0;
  LogSStrPrintf(a_aszLines[3], kHeaderText,
                "### appInfo <%s> cd=%s versioninfo=%s versioncfg=%s versionresource=%s versionsimple=%s", szProgram,
                "(n/a)", "(n/a)", "(n/a)", "(none)", "(none)");
  // The number of rows filled, indices 0 to 3.
  return 4;
}

}  // namespace coslog

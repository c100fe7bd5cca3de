// Process queries through the platform's process information, and the answers
// for what has no counterpart here (integrity levels, elevation, system suspend).
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/core/cosfile_use.h"
#include "internal/core/cosstring_case.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "osp_event.h"
#include "osp_procinfo.h"
#include "osp_sysinfo.h"

namespace {

// Names after the fourth in a list are ignored.
constexpr int kMaxNames = 4;
constexpr size_t kNameChars = 128;
// The kernel's short name of a process holds at most this many characters.
constexpr size_t kCommChars = 15;

// This function's traces are kept for the process-search debug bit.
#define FINDTRACE(...)                                                                   \
  do {                                                                                   \
    if (g_poslog && (g_poslog->GetDebug() & 0x8000)) OSTRACE(OS_LOG_TRACE, __VA_ARGS__); \
  } while (0)

// Takes both separators, so "C:\app\x.exe" gives "x.exe". A path that ends in a separator gives
// the empty text, and the result points into the argument.
const char* BaseName(const char* a_szPath) {
  const char* pc = a_szPath;
  for (const char* pcAt = a_szPath; *pcAt; ++pcAt) {
    if (*pcAt == '/' || *pcAt == '\\') pc = pcAt + 1;
  }
  return pc;
}

// Tries the part at every position. An empty part is found in any text, even an empty one, for
// which the loop does not run.
bool ContainsNoCase(const char* a_szText, const char* a_szPart) {
  const size_t sizePart = std::strlen(a_szPart);
  for (const char* pc = a_szText; *pc; ++pc) {
    if (cosstring::CompareNoCaseN(pc, a_szPart, sizePart) == 0) return true;
  }
  return sizePart == 0;
}

// The process's program path; false when it cannot be read.
bool ProgramPath(uint64_t a_u64Pid, char* a_szOut, size_t a_sizeOut) {
  if (osp::ProcessProgramLink(a_u64Pid, a_szOut, a_sizeOut) != 0) return false;
  // An executable replaced while it runs reads " (deleted)" at the end.
  const size_t sizeLen = std::strlen(a_szOut);
  static const char s_szDeleted[] = " (deleted)";
  // The length test is strict, so a path that is nothing but the suffix stays as it is.
  if (sizeLen > sizeof(s_szDeleted) - 1 &&
      std::strcmp(a_szOut + sizeLen - (sizeof(s_szDeleted) - 1), s_szDeleted) == 0) {
    a_szOut[sizeLen - (sizeof(s_szDeleted) - 1)] = 0;
  }
  return true;
}

// The process's image name, lower-cased: the executable's file name, else
// argument 0's, else the (shortened) kernel name. *a_pbShort tells the last.
bool ImageName(uint64_t a_u64Pid, char* a_szOut, size_t a_sizeOut, bool* a_pbShort) {
  char szBuffer[4096];
  *a_pbShort = false;
  // An empty command line, as kernel threads have, falls through to the kernel name.
  if (ProgramPath(a_u64Pid, szBuffer, sizeof(szBuffer)) ||
      (osp::ProcessCommandLine(a_u64Pid, szBuffer, sizeof(szBuffer)) == 0 && szBuffer[0] != 0)) {
    if (SStrNcpy(a_szOut, a_sizeOut, BaseName(szBuffer), a_sizeOut - 1) != OS_STS_SUCCESS) return false;
  } else if (osp::ProcessKernelName(a_u64Pid, szBuffer, sizeof(szBuffer)) == 0) {
    if (SStrNcpy(a_szOut, a_sizeOut, szBuffer, a_sizeOut - 1) != OS_STS_SUCCESS) return false;
    *a_pbShort = true;
  } else {
    return false;
  }
  // The searched names are lower-cased too, which lets NameMatches compare exactly.
  cosstring::LowerAscii(a_szOut);
  return true;
}

// The kernel's name is cut at kCommChars: compare that much of the name.
bool NameMatches(const char* a_szImage, bool a_bShort, const char* a_szName) {
  // A name below 15 characters cannot have been cut and must match in full. A longer one is
  // compared by its first 15, and only with an image of exactly 15: "verylongprocessname" matches
  // "verylongprocess".
  if (!a_bShort || std::strlen(a_szName) < kCommChars) return std::strcmp(a_szImage, a_szName) == 0;
  return std::strlen(a_szImage) == kCommChars && std::strncmp(a_szImage, a_szName, kCommChars) == 0;
}

// Whether the process runs the program at a_szFullPath, or with the module
// match, has any file mapped whose path holds a_szName.
struct ModuleSearch {
  // The caller's text as given, neither split at '|' nor reduced to its file name.
  const char* szName;
  bool bFound;
};

// True asks for the next line, so the first hit ends the walk.
bool OnMapLine(const char* a_szLine, void* a_pvArg) {
  ModuleSearch* pmodulesearch = static_cast<ModuleSearch*>(a_pvArg);
  // The path starts at the first '/'; anonymous mappings and entries such as [heap] have none and
  // are passed over.
  const char* pcPath = std::strchr(a_szLine, '/');
  if (pcPath == nullptr) return true;
  FINDTRACE("FindProcessByName>>> s_pfngetmodulehandlefilenameexa <%s> <%s>", pcPath, pmodulesearch->szName);
  pmodulesearch->bFound = ContainsNoCase(pcPath, pmodulesearch->szName);
  return !pmodulesearch->bFound;
}

// The program's own path is tried first, and the mapped files are walked only when it does not
// match and the caller asked for modules. A process whose path cannot be read can still match by a
// module.
bool ProgramMatches(uint64_t a_u64Pid, const char* a_szFullPath, const char* a_szName, bool a_bModuleMatch) {
  char szExe[4096];
  if (ProgramPath(a_u64Pid, szExe, sizeof(szExe)) && cosstring::CompareNoCase(szExe, a_szFullPath) == 0) return true;
  if (!a_bModuleMatch) return false;
  char szLine[4608];
  ModuleSearch modulesearch{a_szName, false};
  osp::ProcessForEachMapLine(a_u64Pid, szLine, sizeof(szLine), OnMapLine, &modulesearch);
  return modulesearch.bFound;
}

// An owner or account name that cannot be found out counts as no match, so a search by account
// does not report a process of unknown user.
bool AccountMatches(uint64_t a_u64Pid, const char* a_szAccount) {
  FINDTRACE("FindProcessByName>>> checking user");
  const auto ullPid = static_cast<unsigned long long>(a_u64Pid);
  uint32_t u32User = 0;
  if (osp::ProcessOwner(a_u64Pid, &u32User) != 0) {
    FINDTRACE("FindProcessByName>>> OpenProcess failed...<%llu>", ullPid);
    return false;
  }
  char szAccount[256];
  if (osp::AccountName(u32User, szAccount, sizeof(szAccount)) != 0) {
    FINDTRACE("FindProcessByName>>> LookupAccountSidA failed...<%llu>", ullPid);
    return false;
  }
  FINDTRACE("FindProcessByName>>> compare user <%s> <%s>", szAccount, a_szAccount);
  return cosstring::CompareNoCase(szAccount, a_szAccount) == 0;
}

// What the search looks for, and what it found so far.
struct ProcessSearch {
  // Lower-cased file names, of which the first iNames rows are in use.
  const char (*paszNames)[kNameChars + 1];
  int iNames;
  bool bCheckProgram;
  bool bProgramExists;
  const char* szFullPath;
  const char* szName;
  const char* szAccount;
  bool bModuleMatch;
  // May be null; matches are then only counted.
  uint64_t* pu64Ids;
  int32_t i32Capacity;
  int32_t i32Count;
};

// Filters one process, by image name first, then program, then account. True asks for the next
// process, and that is also the answer for one that cannot be read, since processes may end during
// the walk.
bool OnProcess(uint64_t a_u64Pid, void* a_pvArg) {
  ProcessSearch* ps = static_cast<ProcessSearch*>(a_pvArg);
  char szImage[kNameChars + 1];
  bool bShort = false;
  if (!ImageName(a_u64Pid, szImage, sizeof(szImage), &bShort)) return true;
  bool bNameMatch = false;
  for (int i = 0; i < ps->iNames && !bNameMatch; ++i) bNameMatch = NameMatches(szImage, bShort, ps->paszNames[i]);
  if (!bNameMatch) return true;
  FINDTRACE("FindProcessByName>>> found image <%s>", szImage);
  bool bRunning = true;
  // When the names text leads to no existing file there is nothing to compare with, and the name
  // match stands.
  if (ps->bCheckProgram && ps->bProgramExists) {
    bRunning = ProgramMatches(a_u64Pid, ps->szFullPath, ps->szName, ps->bModuleMatch);
    FINDTRACE("FindProcessByName>>> blProgramIsRunning %d", bRunning ? 1 : 0);
  }
  if (bRunning) {
    if (ps->szAccount && ps->szAccount[0]) {
      bRunning = AccountMatches(a_u64Pid, ps->szAccount);
    } else {
      FINDTRACE("FindProcessByName>>> no user check");
    }
  }
  FINDTRACE("FindProcessByName>>> final result %d %d", bRunning ? 1 : 0, ps->i32Count);
  if (!bRunning) return true;
  FINDTRACE("FindProcessByName>>> pid %llu", static_cast<unsigned long long>(a_u64Pid));
  // A match is counted even when there is no room to store it. With capacity 3 the walk ends at
  // the third match; with capacity 0 it ends at the first, which is enough for a yes or no.
  if (ps->pu64Ids && ps->i32Count < ps->i32Capacity) ps->pu64Ids[ps->i32Count] = a_u64Pid;
  ++ps->i32Count;
  return ps->i32Count < ps->i32Capacity;
}

}  // namespace

// Finds running processes by image name, several names being separated by '|', and stores their
// ids in the order found. Success means at least one match. The number is not reported, so the
// array is zeroed first and the ids end at the first 0 or at the capacity. If the walk itself
// fails, the answer is failure although some ids may already be stored.
EOSSTS FindProcessByName(const char* a_szName, bool a_bService, uint64_t* a_pu64Ids, int32_t a_i32Capacity,
                         const char* a_szAccount, bool a_bModuleMatch) {
  if (a_szName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szName is null...");
    return OS_STS_FAIL;
  }
  if (a_pu64Ids) {
    for (int32_t i = 0; i < a_i32Capacity; ++i) a_pu64Ids[i] = 0;
  }
  if (a_bService) {
    OSTRACE(OS_LOG_TRACE, "FindProcessByName>>> there is no service manager to ask...<%s>", a_szName);
    return OS_STS_FAIL;
  }
  char aszNames[kMaxNames + 1][kNameChars + 1] = {};
  int iNames = 0;
  {
    // strtok_r writes into its text, so a copy is split. It also skips empty parts: "a||b" gives
    // two names.
    char szNames[1024];
    if (SStrCpy(szNames, sizeof(szNames), a_szName) != OS_STS_SUCCESS) return OS_STS_FAIL;
    char* pcSave = nullptr;
    for (char* pc = ::strtok_r(szNames, "|", &pcSave); pc && iNames < kMaxNames;
         pc = ::strtok_r(nullptr, "|", &pcSave)) {
      if (SStrNcpy(aszNames[iNames], sizeof(aszNames[iNames]), BaseName(pc), kNameChars) != OS_STS_SUCCESS) continue;
      cosstring::LowerAscii(aszNames[iNames]);
      // The count moves on only for a name that is not empty, so the row of a part such as "dir/"
      // is used again.
      if (aszNames[iNames][0]) ++iNames;
    }
  }
  FINDTRACE("FindProcessByName>>> args <%s> %d %p %d <%s> %d", a_szName, a_bService ? 1 : 0,
            static_cast<void*>(a_pu64Ids), a_i32Capacity, a_szAccount ? a_szAccount : "", a_bModuleMatch ? 1 : 0);
  // One more name to look for when the text holds this one. The test is case-sensitive, unlike the
  // name comparison, and needs a free row.
  if (std::strstr(a_szName, "vmscannerservice") && iNames < kMaxNames) {
    SStrCpy(aszNames[iNames++], sizeof(aszNames[0]), "vmscan~1.exe");
  }
  if (iNames == 0) return OS_STS_FAIL;

  // The program the names text stands for, when it names an existing file.
  const bool bCheckProgram = (a_szAccount && a_szAccount[0]) || a_i32Capacity < 2;
  char szFullPath[1024] = {};
  bool bProgramExists = false;
  // The program is compared only with an account given or when at most one id is wanted; a search
  // for several ids without an account goes by name alone.
  if (bCheckProgram && cosfileuse::GetFullPathName(szFullPath, sizeof(szFullPath), a_szName) == OS_STS_SUCCESS) {
    FINDTRACE("FindProcessByName>>> szProgramFromName <%s>", szFullPath);
    bProgramExists = cosfileuse::Exists(szFullPath);
  }

  ProcessSearch processsearch{aszNames,    iNames,         bCheckProgram, bProgramExists, szFullPath, a_szName,
                              a_szAccount, a_bModuleMatch, a_pu64Ids,     a_i32Capacity,  0};
  if (const int iErr = osp::ProcessForEach(OnProcess, &processsearch); iErr != 0) {
    OSLOG(OS_LOG_ALWAYS, "FindProcessByName>>> opendir failed...%d", iErr);
    return OS_STS_FAIL;
  }
  const int32_t i32Count = processsearch.i32Count;
  FINDTRACE("FindProcessByName>>> count %d", i32Count);
  if (i32Count == 0) return OS_STS_FAIL;
  FINDTRACE("FindProcessByName>>> success");
  return OS_STS_SUCCESS;
}

uint64_t OsGetProcessStartTime(uint64_t a_u64ProcessId) {
  uint64_t u64Seconds = 0;
  // 0 stands for a start time that could not be read.
  return osp::ProcessStartTime(a_u64ProcessId, &u64Seconds) == 0 ? u64Seconds : 0;
}

int32_t OsGetIntegrityLevel() {
  static std::atomic<bool> s_bTraced{false};
  // The exchange lets only the first caller write the trace, whichever thread it is on.
  if (!s_bTraced.exchange(true)) {
    OSTRACE(OS_LOG_TRACE, "OsGetIntegrityLevel: there are no integrity levels here...");
  }
  return 2;
}

bool OsIsElevated() {
  OSTRACE(OS_LOG_TRACE, "OsIsElevated: there is no elevation here...");
  return false;
}

bool OsIsWow64() { return false; }

// For a pidfd, which is what COsThread::GetProcess returns, readable means that the process has
// ended. So no event within a zero wait is alive, and a poll error counts as not alive.
bool OsIsHandleAlive(int a_iHandle) {
  if (a_iHandle < 0) return false;
  bool bEvent = false;
  return osp::PollOne(a_iHandle, 0, &bEvent) == 0 && !bEvent;
}

void OsProcessCleanup() {}

// Suspends nothing: the request is traced and the answer is 1 whatever the arguments.
int32_t OsSuspendSystem(bool a_bHibernate, uint64_t a_u64WakeSeconds, uint32_t a_u32DelaySeconds) {
  OSTRACE(OS_LOG_TRACE, "OsSuspendSystem: suspend with a wake-up timer is not available...%d %llu %u",
          a_bHibernate ? 1 : 0, static_cast<unsigned long long>(a_u64WakeSeconds), a_u32DelaySeconds);
  return 1;
}

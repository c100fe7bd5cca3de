// Process queries over /proc, and the answers for what has no counterpart
// here (integrity levels, elevation, system suspend).
#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/core/cosstring_case.h"
#include "os_coslog.h"
#include "os_cosfileops.h"
#include "os_costhread.h"

namespace {

constexpr int kMaxNames = 4;
constexpr size_t kNameChars = 128;
// /proc/<pid>/comm holds at most this many characters of the name.
constexpr size_t kCommChars = 15;

// This function's traces are kept for the process-search debug bit.
#define FINDTRACE(...)                                                                   \
  do {                                                                                   \
    if (g_poslog && (g_poslog->GetDebug() & 0x8000)) OSTRACE(OS_LOG_TRACE, __VA_ARGS__); \
  } while (0)

const char* BaseName(const char* a_szPath) {
  const char* pc = a_szPath;
  for (const char* pcAt = a_szPath; *pcAt; ++pcAt) {
    if (*pcAt == '/' || *pcAt == '\\') pc = pcAt + 1;
  }
  return pc;
}

bool ContainsNoCase(const char* a_szText, const char* a_szPart) {
  const size_t sizePart = std::strlen(a_szPart);
  for (const char* pc = a_szText; *pc; ++pc) {
    if (::strncasecmp(pc, a_szPart, sizePart) == 0) return true;
  }
  return sizePart == 0;
}

// The link target of /proc/<pid>/<what>; false when it cannot be read.
bool ReadProcLink(const char* a_szPid, const char* a_szWhat, char* a_szOut, size_t a_sizeOut) {
  char szPath[320];
  std::snprintf(szPath, sizeof(szPath), "/proc/%s/%s", a_szPid, a_szWhat);
  const ssize_t n = ::readlink(szPath, a_szOut, a_sizeOut - 1);
  if (n <= 0) return false;
  a_szOut[n] = 0;
  // An executable replaced while it runs reads " (deleted)" at the end.
  const size_t sizeLen = static_cast<size_t>(n);
  static const char s_szDeleted[] = " (deleted)";
  if (sizeLen > sizeof(s_szDeleted) - 1 &&
      std::strcmp(a_szOut + sizeLen - (sizeof(s_szDeleted) - 1), s_szDeleted) == 0) {
    a_szOut[sizeLen - (sizeof(s_szDeleted) - 1)] = 0;
  }
  return true;
}

// The first bytes of /proc/<pid>/<what>; false when it cannot be read.
bool ReadProcFile(const char* a_szPid, const char* a_szWhat, char* a_szOut, size_t a_sizeOut, size_t* a_psizeRead) {
  char szPath[320];
  std::snprintf(szPath, sizeof(szPath), "/proc/%s/%s", a_szPid, a_szWhat);
  FILE* pfile = std::fopen(szPath, "re");
  if (pfile == nullptr) return false;
  const size_t n = std::fread(a_szOut, 1, a_sizeOut - 1, pfile);
  std::fclose(pfile);
  a_szOut[n] = 0;
  if (a_psizeRead) *a_psizeRead = n;
  return n > 0;
}

// The process's image name, lower-cased: the executable's file name, else
// argument 0's, else the (shortened) kernel name. *a_pbShort tells the last.
bool ImageName(const char* a_szPid, char* a_szOut, size_t a_sizeOut, bool* a_pbShort) {
  char szBuffer[4096];
  *a_pbShort = false;
  if (ReadProcLink(a_szPid, "exe", szBuffer, sizeof(szBuffer)) ||
      (ReadProcFile(a_szPid, "cmdline", szBuffer, sizeof(szBuffer), nullptr) && szBuffer[0] != 0)) {
    if (SStrNcpy(a_szOut, a_sizeOut, BaseName(szBuffer), a_sizeOut - 1) != OS_STS_SUCCESS) return false;
  } else if (ReadProcFile(a_szPid, "comm", szBuffer, sizeof(szBuffer), nullptr)) {
    szBuffer[std::strcspn(szBuffer, "\n")] = 0;
    if (SStrNcpy(a_szOut, a_sizeOut, szBuffer, a_sizeOut - 1) != OS_STS_SUCCESS) return false;
    *a_pbShort = true;
  } else {
    return false;
  }
  cosstring::LowerAscii(a_szOut);
  return true;
}

// The kernel's name is cut at kCommChars: compare that much of the name.
bool NameMatches(const char* a_szImage, bool a_bShort, const char* a_szName) {
  if (!a_bShort || std::strlen(a_szName) < kCommChars) return std::strcmp(a_szImage, a_szName) == 0;
  return std::strlen(a_szImage) == kCommChars && std::strncmp(a_szImage, a_szName, kCommChars) == 0;
}

// Whether the process runs the program at a_szFullPath, or with the module
// match, has any file mapped whose path holds a_szName.
bool ProgramMatches(const char* a_szPid, const char* a_szFullPath, const char* a_szName, bool a_bModuleMatch) {
  char szExe[4096];
  if (ReadProcLink(a_szPid, "exe", szExe, sizeof(szExe)) && ::strcasecmp(szExe, a_szFullPath) == 0) return true;
  if (!a_bModuleMatch) return false;
  char szPath[320];
  std::snprintf(szPath, sizeof(szPath), "/proc/%s/maps", a_szPid);
  FILE* pfile = std::fopen(szPath, "re");
  if (pfile == nullptr) return false;
  char szLine[4608];
  bool bFound = false;
  while (!bFound && std::fgets(szLine, sizeof(szLine), pfile)) {
    const char* pcPath = std::strchr(szLine, '/');
    if (pcPath == nullptr) continue;
    FINDTRACE("FindProcessByName>>> s_pfngetmodulehandlefilenameexa <%s> <%s>", pcPath, a_szName);
    bFound = ContainsNoCase(pcPath, a_szName);
  }
  std::fclose(pfile);
  return bFound;
}

bool AccountMatches(const char* a_szPid, const char* a_szAccount) {
  FINDTRACE("FindProcessByName>>> checking user");
  char szPath[320];
  std::snprintf(szPath, sizeof(szPath), "/proc/%s", a_szPid);
  struct stat st;
  if (::stat(szPath, &st) != 0) {
    FINDTRACE("FindProcessByName>>> OpenProcess failed...<%s>", a_szPid);
    return false;
  }
  struct passwd pwd;
  struct passwd* ppwd = nullptr;
  char szBuffer[4096];
  if (::getpwuid_r(st.st_uid, &pwd, szBuffer, sizeof(szBuffer), &ppwd) != 0 || ppwd == nullptr) {
    FINDTRACE("FindProcessByName>>> LookupAccountSidA failed...<%s>", a_szPid);
    return false;
  }
  FINDTRACE("FindProcessByName>>> compare user <%s> <%s>", ppwd->pw_name, a_szAccount);
  return ::strcasecmp(ppwd->pw_name, a_szAccount) == 0;
}

}  // namespace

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
    char szNames[1024];
    if (SStrCpy(szNames, sizeof(szNames), a_szName) != OS_STS_SUCCESS) return OS_STS_FAIL;
    char* pcSave = nullptr;
    for (char* pc = ::strtok_r(szNames, "|", &pcSave); pc && iNames < kMaxNames;
         pc = ::strtok_r(nullptr, "|", &pcSave)) {
      if (SStrNcpy(aszNames[iNames], sizeof(aszNames[iNames]), BaseName(pc), kNameChars) != OS_STS_SUCCESS) continue;
      cosstring::LowerAscii(aszNames[iNames]);
      if (aszNames[iNames][0]) ++iNames;
    }
  }
  FINDTRACE("FindProcessByName>>> args <%s> %d %p %d <%s> %d", a_szName, a_bService ? 1 : 0,
            static_cast<void*>(a_pu64Ids), a_i32Capacity, a_szAccount ? a_szAccount : "", a_bModuleMatch ? 1 : 0);
  if (std::strstr(a_szName, "vmscannerservice") && iNames < kMaxNames) {
    SStrCpy(aszNames[iNames++], sizeof(aszNames[0]), "vmscan~1.exe");
  }
  if (iNames == 0) return OS_STS_FAIL;

  // The program the names text stands for, when it names an existing file.
  const bool bCheckProgram = (a_szAccount && a_szAccount[0]) || a_i32Capacity < 2;
  char szFullPath[1024] = {};
  bool bProgramExists = false;
  if (bCheckProgram && OsFileGetFullPathName(szFullPath, sizeof(szFullPath), a_szName) == OS_STS_SUCCESS) {
    FINDTRACE("FindProcessByName>>> szProgramFromName <%s>", szFullPath);
    bProgramExists = OsFileExists(szFullPath);
  }

  DIR* pdir = ::opendir("/proc");
  if (pdir == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "FindProcessByName>>> opendir failed...%d", errno);
    return OS_STS_FAIL;
  }
  int32_t i32Count = 0;
  while (struct dirent* pdirent = ::readdir(pdir)) {
    const char* szPid = pdirent->d_name;
    if (!std::isdigit(static_cast<unsigned char>(szPid[0]))) continue;
    char szImage[kNameChars + 1];
    bool bShort = false;
    if (!ImageName(szPid, szImage, sizeof(szImage), &bShort)) continue;
    bool bNameMatch = false;
    for (int i = 0; i < iNames && !bNameMatch; ++i) bNameMatch = NameMatches(szImage, bShort, aszNames[i]);
    if (!bNameMatch) continue;
    FINDTRACE("FindProcessByName>>> found image <%s>", szImage);
    bool bRunning = true;
    if (bCheckProgram && bProgramExists) {
      bRunning = ProgramMatches(szPid, szFullPath, a_szName, a_bModuleMatch);
      FINDTRACE("FindProcessByName>>> blProgramIsRunning %d", bRunning ? 1 : 0);
    }
    if (bRunning) {
      if (a_szAccount && a_szAccount[0]) {
        bRunning = AccountMatches(szPid, a_szAccount);
      } else {
        FINDTRACE("FindProcessByName>>> no user check");
      }
    }
    FINDTRACE("FindProcessByName>>> final result %d %d", bRunning ? 1 : 0, i32Count);
    if (!bRunning) continue;
    const uint64_t u64Pid = std::strtoull(szPid, nullptr, 10);
    FINDTRACE("FindProcessByName>>> pid %llu", static_cast<unsigned long long>(u64Pid));
    if (a_pu64Ids && i32Count < a_i32Capacity) a_pu64Ids[i32Count] = u64Pid;
    ++i32Count;
    if (i32Count >= a_i32Capacity) break;
  }
  ::closedir(pdir);
  FINDTRACE("FindProcessByName>>> count %d", i32Count);
  if (i32Count == 0) return OS_STS_FAIL;
  FINDTRACE("FindProcessByName>>> success");
  return OS_STS_SUCCESS;
}

uint64_t OsGetProcessStartTime(uint64_t a_u64ProcessId) {
  char szPid[32];
  if (a_u64ProcessId == 0) {
    std::snprintf(szPid, sizeof(szPid), "self");
  } else {
    std::snprintf(szPid, sizeof(szPid), "%llu", static_cast<unsigned long long>(a_u64ProcessId));
  }
  char szStat[2048];
  if (!ReadProcFile(szPid, "stat", szStat, sizeof(szStat), nullptr)) return 0;
  // The name in parentheses may hold blanks: count the fields after its end.
  const char* pc = std::strrchr(szStat, ')');
  if (pc == nullptr) return 0;
  unsigned long long ullTicks = 0;
  // Fields 3 to 21 are skipped; field 22 is the start in clock ticks since boot.
  int iField = 2;
  for (++pc; *pc && iField < 22; ++pc) {
    if (*pc == ' ') {
      ++iField;
      if (iField == 22) ullTicks = std::strtoull(pc + 1, nullptr, 10);
    }
  }
  if (iField != 22) return 0;
  FILE* pfile = std::fopen("/proc/stat", "re");
  if (pfile == nullptr) return 0;
  char szLine[512];
  unsigned long long ullBoot = 0;
  while (std::fgets(szLine, sizeof(szLine), pfile)) {
    if (std::strncmp(szLine, "btime ", 6) == 0) {
      ullBoot = std::strtoull(szLine + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(pfile);
  const long lTicks = ::sysconf(_SC_CLK_TCK);
  if (ullBoot == 0 || lTicks <= 0) return 0;
  return ullBoot + ullTicks / static_cast<unsigned long long>(lTicks);
}

int32_t OsGetIntegrityLevel() {
  static std::atomic<bool> s_bTraced{false};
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

bool OsIsHandleAlive(int a_iHandle) {
  if (a_iHandle < 0) return false;
  struct pollfd pfd = {a_iHandle, POLLIN, 0};
  int iRc;
  do {
    iRc = ::poll(&pfd, 1, 0);
  } while (iRc < 0 && errno == EINTR);
  return iRc == 0;
}

void OsProcessCleanup() {}

int32_t OsSuspendSystem(bool a_bHibernate, uint64_t a_u64WakeSeconds, uint32_t a_u32DelaySeconds) {
  OSTRACE(OS_LOG_TRACE, "OsSuspendSystem: suspend with a wake-up timer is not available...%d %llu %u",
          a_bHibernate ? 1 : 0, static_cast<unsigned long long>(a_u64WakeSeconds), a_u32DelaySeconds);
  return 1;
}

/*
 * Reads and writes environment variables through the osp layer, adding argument checks, defaults,
 * size limits and logging, and resolves full paths under one lock. GetEnvLong and GetEnvBool take
 * their text from GetEnv, and SetEnvW only measures its texts before handing over to SetEnv. The
 * full-path calls and the module-file lookup all pass through FullPathLocked, so they wait for one
 * another.
 */
#include "os_coscfgenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/cfg/coscfg_tags.h"
#include "internal/cfg/coscfgenv_catalogue.h"
#include "internal/files/cosfileops_path.h"
#include "internal/core/cosstring_utf.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "osp_dl.h"
#include "osp_env.h"
#include "osp_fs.h"
#include "osp_lasterror.h"
#include "osp_sysinfo.h"

namespace {

// One lock for every full-path computation: the current folder is process
// state and may change between reading it and using it.
volatile uint32_t s_u32FullPathLock = 0;

constexpr size_t kWideName = 255;
constexpr size_t kSetWName = 63;
constexpr size_t kSetWValue = 65535;

// UTF-16 units of a value; bytes when it is not UTF-8.
size_t WideUnits(const std::string& a_str) {
  const int64_t i64 = cosstring::Utf8WideLength(a_str.c_str());
  return i64 < 0 ? a_str.size() : static_cast<size_t>(i64);
}

bool FullPathLocked(const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  // The result is kept in bDone so that the lock is released on success and failure alike; a
  // return in between would leave later callers spinning.
  OsSyncSpinLock(&s_u32FullPathLock);
  const bool bDone = cosfileops::FullPath(a_szName, a_szOut, a_sizeOut);
  OsSyncSpinUnlock(&s_u32FullPathLock);
  return bDone;
}

}  // namespace

// Without a default, a missing variable gives OS_STS_SUCCESS and an empty text, so callers test
// the first character, as GetEnvBool does. a_szDefault must not lie in a_szValue, which is emptied
// before the default is copied.
EOSSTS GetEnv(const char* a_szEnvName, const char* a_szDefault, size_t a_sizetBytes, char* a_szValue, bool a_bWide) {
  if (a_szEnvName == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szEnvName is null");
    return OS_STS_BADARG;
  }
  if (a_szEnvName[0] == 0) {
    OSLOG(OS_LOG_ERROR, "a_szEnvName is empty");
    return OS_STS_BADARG;
  }
  if (a_szValue == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szValue is null...<%s>", a_szEnvName);
    return OS_STS_BADARG;
  }
  if (a_sizetBytes <= 1) {
    OSLOG(OS_LOG_ERROR, "a_sizetBytes <= 1...<%s> %d", a_szEnvName, static_cast<int>(a_sizetBytes));
    return OS_STS_BADARG;
  }
  a_szValue[0] = 0;

  std::string strValue;
  bool bFound = osp::EnvGet(a_szEnvName, &strValue) && !strValue.empty();
  // An over-long name counts as a missing variable, so a wide read takes the default instead of
  // reporting an error.
  if (bFound && a_bWide && std::strlen(a_szEnvName) > kWideName) bFound = false;
  osp::SetLastError(0);
  if (bFound) {
    // The wide read needed its units and terminator within the size; the
    // UTF-8 copy then has to fit the caller's bytes as well.
    const size_t sizeNeeded = (a_bWide ? WideUnits(strValue) : strValue.size()) + 1;
    // UTF-8 text never has more UTF-16 units than bytes, so the byte test is the stricter one:
    // three "é" need 4 units but 7 bytes with the terminator, and a buffer of 6 is refused.
    if (sizeNeeded > a_sizetBytes || strValue.size() + 1 > a_sizetBytes) {
      OSLOG(OS_LOG_ERROR, "GetEnv error, buffer too small...<%s> (%d > %d)", a_szEnvName,
            static_cast<int>(a_bWide ? sizeNeeded : strValue.size() + 1), static_cast<int>(a_sizetBytes));
      return OS_STS_LOWMEMORY;
    }
    std::memcpy(a_szValue, strValue.c_str(), strValue.size() + 1);
    return OS_STS_SUCCESS;
  }
  if (a_szDefault == nullptr) return OS_STS_SUCCESS;
  const size_t sizeDefault = std::strlen(a_szDefault);
  if (sizeDefault < a_sizetBytes) {
    std::memcpy(a_szValue, a_szDefault, sizeDefault + 1);
    return OS_STS_SUCCESS;
  }
  OSLOG(OS_LOG_ERROR, "GetEnv error...<%s> <%s> %d", a_szEnvName, a_szDefault, static_cast<int>(a_sizetBytes));
  return OS_STS_LOWMEMORY;
}

int32_t GetEnvLong(const char* a_szEnvName, int32_t a_i32Default) {
  if (a_szEnvName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szEnvName is null...");
    return 0;
  }
  // The default travels through GetEnv as text and is parsed back like a set value. It fits at any
  // size, since "-2147483648" has 11 characters; a value of 32 bytes or more makes GetEnv fail and
  // gives the default directly.
  char szDefault[32];
  std::snprintf(szDefault, sizeof(szDefault), "%d", a_i32Default);
  char szValue[32];
  if (GetEnv(a_szEnvName, szDefault, sizeof(szValue), szValue, false) != OS_STS_SUCCESS) return a_i32Default;
  return static_cast<int32_t>(std::strtol(szValue, nullptr, 10));
}

bool GetEnvBool(const char* a_szEnvName, bool a_bDefault) {
  if (a_szEnvName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szEnvName is null...");
    return false;
  }
  char szValue[32];
  // The null default keeps a missing variable apart from an unrecognized one: the first returns
  // a_bDefault silently, the second is logged below.
  if (GetEnv(a_szEnvName, nullptr, sizeof(szValue), szValue, false) != OS_STS_SUCCESS || szValue[0] == 0) {
    return a_bDefault;
  }
  if (coscfg::CfgSameName(szValue, "false") || std::strcmp(szValue, "0") == 0) return false;
  if (coscfg::CfgSameName(szValue, "true") || std::strcmp(szValue, "1") == 0) return true;
  OSLOG(OS_LOG_ALWAYS, "unrecognized value...<%s>, returning default...%d", szValue, a_bDefault ? 1 : 0);
  return a_bDefault;
}

bool GetEnvIsMissing(const char* a_szEnvName) {
  if (a_szEnvName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szEnvName is null...");
    return true;
  }
  // This asks for existence alone, without the test for an empty value that GetEnv makes.
  return !osp::EnvExists(a_szEnvName);
}

EOSSTS SetEnv(const char* a_szEnvName, const char* a_szValue) {
  if (a_szEnvName == nullptr) {
    OSLOG(OS_LOG_ERROR, "SetEnv bad arg...");
    return OS_STS_BADARG;
  }
  const int iErrno = osp::EnvSet(a_szEnvName, a_szValue);
  // A failed removal (null value) is not reported and still returns success. For a failed write
  // the error code stands in the last error during the log call, then is cleared.
  if (iErrno != 0 && a_szValue != nullptr) {
    osp::SetLastError(static_cast<uint32_t>(iErrno));
    OSLOG(OS_LOG_ERROR, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue);
    osp::SetLastError(0);
    return OS_STS_LOWMEMORY;
  }
  return OS_STS_SUCCESS;
}

EOSSTS SetEnvW(const char* a_szEnvName, const char* a_szValue) {
  if (a_szEnvName == nullptr) {
    OSLOG(OS_LOG_ERROR, "SetEnv bad arg...");
    return OS_STS_BADARG;
  }
  // The wide call took UTF-16: the texts must convert and fit its limits.
  const int64_t i64Name = cosstring::Utf8WideLength(a_szEnvName);
  // A removal has no value to measure, so it counts as 0 units and passes the limit.
  const int64_t i64Value = a_szValue != nullptr ? cosstring::Utf8WideLength(a_szValue) : 0;
  if (i64Name < 0 || i64Value < 0 || static_cast<size_t>(i64Name) > kSetWName ||
      static_cast<size_t>(i64Value) > kSetWValue) {
    OSLOG(OS_LOG_ERROR, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue != nullptr ? a_szValue : "");
    return OS_STS_LOWMEMORY;
  }
  return SetEnv(a_szEnvName, a_szValue);
}

const OsCfgEnvEntry* OsCfgEnvFind(const char* a_szEnvName) {
  if (a_szEnvName == nullptr) return nullptr;
  size_t sizeCount = 0;
  const OsCfgEnvEntry* posentry = OsCfgEnvCatalogue(&sizeCount);
  for (size_t i = 0; i < sizeCount; ++i) {
    if (std::strcmp(posentry[i].szName, a_szEnvName) == 0) return &posentry[i];
  }
  return nullptr;
}

uint32_t LockGetFullPathName(const char16_t* a_wszName, char16_t* a_wszBuffer, uint32_t a_u32Length) {
  if (a_wszName == nullptr || a_wszName[0] == 0) return 0;
  const std::string strName = cosstring::Utf16ToUtf8(a_wszName);
  char szFull[4096];
  if (!FullPathLocked(strName.c_str(), szFull, sizeof(szFull))) return 0;
  const int64_t i64Units = cosstring::Utf8WideLength(szFull);
  if (i64Units < 0) return 0;
  const uint32_t u32Units = static_cast<uint32_t>(i64Units);
  // A null buffer is a size query. For "/tmp/a" (6 units) a length of 7 copies the path and
  // returns 6, while a length of 6 returns 7 and leaves the buffer untouched.
  if (a_wszBuffer == nullptr || u32Units >= a_u32Length) return u32Units + 1;
  return CopyStringFromUtf8(a_wszBuffer, a_u32Length, szFull) > 0 ? u32Units : 0;
}

bool LockGetFullPathNameUtf8(const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return false;
  // The output is emptied before the name is read, so the two must not share a buffer.
  a_szOut[0] = 0;
  if (a_szName == nullptr || a_szName[0] == 0) return false;
  return FullPathLocked(a_szName, a_szOut, a_sizeOut);
}

void OsCfgGetModuleFileName(void* a_pvModule, char* a_szOut, size_t a_sizeOut, bool a_bReport) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  a_szOut[0] = 0;
  // The last error carries the failure of either branch to the one test below, so an older error
  // has to be cleared first.
  osp::SetLastError(0);
  char szModule[510] = "";
  if (a_pvModule == nullptr) {
    if (!osp::GetProgramPath(szModule, sizeof(szModule))) osp::SetLastError(static_cast<uint32_t>(ENOENT));
  } else {
    const int iErrno = osp::DlModulePath(a_pvModule, szModule, sizeof(szModule));
    if (iErrno != 0) osp::SetLastError(static_cast<uint32_t>(iErrno));
  }
  if (osp::GetLastError() != 0) {
    if (a_bReport) OSLOG(OS_LOG_ALWAYS, "GetModuleFileNameW failed...");
    osp::SetLastError(0);
    return;
  }
  char szFull[512];
  // The length is checked before the copy, so the caller gets the whole path or an empty text, and
  // strcpy stays within a_sizeOut.
  if (!FullPathLocked(szModule, szFull, sizeof(szFull)) || std::strlen(szFull) >= a_sizeOut) {
    if (a_bReport) OSLOG(OS_LOG_ALWAYS, "LockGetFullPathName failed...");
    return;
  }
  std::strcpy(a_szOut, szFull);
}

bool OsCfgGetTwainDsmPath(char* a_szOut, size_t a_sizeOut, bool a_bNewManager) {
  if (a_szOut == nullptr || a_sizeOut == 0) return false;
  a_szOut[0] = 0;
  char szPath[512];
  osp::FsStat fsstat;
  // The override wins only when it names an existing file that is no folder; otherwise the search
  // goes on with the fixed path.
  if (GetEnv("QXR_ALTERNATEDSM", "", sizeof(szPath), szPath, false) == OS_STS_SUCCESS && szPath[0] != 0 &&
      osp::FsLstat(szPath, &fsstat) == 0 && !fsstat.bFolder) {
    return SStrCpy(a_szOut, a_sizeOut, szPath) == 0;
  }
  // The system folder holds the new manager, the Windows folder the old one;
  // shared libraries carry ".so" here.
  const char* szCandidate = a_bNewManager ? "/usr/lib/TWAINDSM.so" : "/usr/share/TWAIN_32.so";
  if (osp::FsLstat(szCandidate, &fsstat) == 0 && !fsstat.bFolder) {
    return SStrCpy(a_szOut, a_sizeOut, szCandidate) == 0;
  }
  return false;
}

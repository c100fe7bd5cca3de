// Environment variables read and written with logging and defaults, the
// catalogue of the variables the library reads, and the thread-safe
// full-path and module-file-name calls. Texts are UTF-8; the "wide" forms
// count and limit lengths in UTF-16 units, as the wide system calls did.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// OS_STS_SUCCESS found or default taken, OS_STS_LOWMEMORY value or default
// too long, OS_STS_BADARG bad argument. The buffer never holds a partial
// value. An empty value counts as missing.
EOSSTS GetEnv(const char* a_szEnvName, const char* a_szDefault, size_t a_sizetBytes, char* a_szValue, bool a_bWide);
// The value read in decimal; the default when missing or unreadable.
int32_t GetEnvLong(const char* a_szEnvName, int32_t a_i32Default);
// "true"/"false" in any case, or exactly "1"/"0"; anything else is logged and
// gives the default.
bool GetEnvBool(const char* a_szEnvName, bool a_bDefault);
bool GetEnvIsMissing(const char* a_szEnvName);
// A NULL value removes the variable. OS_STS_SUCCESS, OS_STS_LOWMEMORY
// failure, OS_STS_BADARG NULL name.
EOSSTS SetEnv(const char* a_szEnvName, const char* a_szValue);
// The same with the wide limits: name at most 63, value at most 65,535 units.
EOSSTS SetEnvW(const char* a_szEnvName, const char* a_szValue);

// The catalogue of variables that the library reads.
enum EOSCFGENVKIND : int32_t {
  OS_CFGENVKIND_NUMBER = 1,
  OS_CFGENVKIND_TEXT = 2,
  OS_CFGENVKIND_WIDETEXT = 3,
  OS_CFGENVKIND_BASE64 = 4,
};

struct OsCfgEnvEntry {
  const char* szName;  // a printf pattern when bPattern
  EOSCFGENVKIND eoscfgenvkind;
  uint32_t u32Width;      // the reader's buffer, 0 where it sets none
  const char* szDefault;  // NULL: no default (unset)
  bool bPattern;
};

// The row of a variable by exact name (a pattern row matches its pattern
// text only); NULL when the library does not read it.
const OsCfgEnvEntry* OsCfgEnvFind(const char* a_szEnvName);

// The full path of a name (made absolute against the current folder, "." and
// ".." folded, "\" read as "/") under the process-wide full-path lock, as the
// wide system call answered: the length without terminator when it fits in
// a_u32Length units, else the size needed with the terminator; 0 on failure.
uint32_t LockGetFullPathName(const char16_t* a_wszName, char16_t* a_wszBuffer, uint32_t a_u32Length);
// The same in UTF-8 for the library's own callers: false when it fails or
// does not fit.
bool LockGetFullPathNameUtf8(const char* a_szName, char* a_szOut, size_t a_sizeOut);
// The file of a module (a handle from the shared-library loader, or NULL for
// the program) as a full path in UTF-8; empty on failure, logged with the
// report flag.
void OsCfgGetModuleFileName(void* a_pvModule, char* a_szOut, size_t a_sizeOut, bool a_bReport);
// True with the path when a data source manager file exists.
bool OsCfgGetTwainDsmPath(char* a_szOut, size_t a_sizeOut, bool a_bNewManager);

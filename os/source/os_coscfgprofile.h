// Profiles: INI-like files (section headers in square brackets, key=value
// lines, ";" comments) read and written key by key through one process-wide
// cache of eight files, guarded by one lock. A cached file whose write time
// or size changed on disk is read again; changes reach the file when it is
// flushed. And the TLS security level from the common settings file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfileops.h"
#include "os_cossts.h"

// The entries of the cache.
constexpr int OS_CFGPROFILE_ENTRIES = 8;
constexpr size_t OS_CFGPROFILE_TEXTSIZE = 8192;

// How much of the file the entry holds.
constexpr uint8_t OS_CFGPROFILE_WHOLE = 0;    // the whole file, or no file yet
constexpr uint8_t OS_CFGPROFILE_PARTIAL = 1;  // unreadable or too large: read only

struct OsCfgProfileEntry {
  uint8_t u8Dirty;                      // changed since loaded or written back
  uint64_t u64WriteTime;                // the file's last-write time when loaded (100 ns units), 0 when not opened
  char szFileName[OS_FILE_PATH_SIZE];   // normalised; empty = free entry
  char szText[OS_CFGPROFILE_TEXTSIZE];  // NUL-ended lines, then zeros
  uint64_t u64Size;                     // the file's size when loaded
  uint8_t u8Held;                       // OS_CFGPROFILE_WHOLE or OS_CFGPROFILE_PARTIAL
};

// OS_STS_SUCCESS found, OS_STS_FAIL not found (buffer emptied). A key "@N"
// takes the N-th line (from 0) after the section header and answers its text
// after the first "=". A value longer than the buffer is not cut: the buffer
// is emptied and the read answers OS_STS_FAIL. The lock flag takes the cache
// lock for the call.
EOSSTS OsCfgProfileRead(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szValue,
                        size_t a_sizeValue, bool a_bLock);
// OS_STS_SUCCESS written into the cache, OS_STS_FAIL failed (also when the
// result does not fit the cache, or the file is held only in part).
EOSSTS OsCfgProfileWrite(const char* a_szFile, const char* a_szSection, const char* a_szKey, const char* a_szValue);
EOSSTS OsCfgProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey);
// OS_STS_SUCCESS written or nothing to write, OS_STS_FAIL failed (the entry
// stays dirty).
EOSSTS OsCfgProfileFlush(const char* a_szFile);
// Empties the cache without writing anything back (OsServicesStop).
void OsCfgProfileClear();

// 0, 1 or 2 from the common settings file's "tlssecuritylevel=" line; 1 when
// the file does not say. Decided once per process.
int32_t OsCfgGetTlsSecurityLevel();

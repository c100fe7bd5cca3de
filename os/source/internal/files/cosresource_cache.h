// The process-wide caches of footers and file kinds. No lock: filled from one
// thread at a time, as the readers are used.
#pragma once

#include <cstdint>

#include "os_costime.h"

namespace cosresource {

// A footer copy (absolute offsets) stored for the path, last-write time and size.
bool FooterCacheFind(const char* a_szPath, const OsTimeRecord& a_timeWrite, uint64_t a_u64Size, uint8_t* a_pu8Footer);
void FooterCacheStore(const char* a_szPath, const OsTimeRecord& a_timeWrite, uint64_t a_u64Size,
                      const uint8_t* a_pu8Footer);
void FooterCacheFree();
size_t FooterCacheCount();

bool FileTypeCacheFind(const char* a_szPath, int32_t* a_pi32Kind, const char** a_pszArchitecture);
void FileTypeCacheStore(const char* a_szPath, int32_t a_i32Kind, const char* a_szArchitecture);

}  // namespace cosresource

/*
 * Keeps two lookups by path in memory: a linked list of footers on the heap and a fixed table of
 * 128 file kinds. A footer is handed out only while the file's write time and size equal the
 * stored ones; after a change the lookup misses, and the next store overwrites that path's row.
 * File kinds carry no such check and stay until the process ends.
 */
#include "internal/files/cosresource_cache.h"

#include <cstring>

#include "internal/core/cosstring_case.h"
#include "internal/files/cosresource_footer.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace cosresource {

namespace {

struct OsResourceFooterCache {
  char szPath[512];
  OsTimeRecord timeWrite;
  uint64_t u64Size;
  uint8_t au8Footer[kFooterSize];
  OsResourceFooterCache* pnext;
};

struct OsResourceFileTypeCache {
  char szPath[512];
  const char* szArchitecture;
  int32_t i32Kind;
};

OsResourceFooterCache* s_pfootercache = nullptr;
OsResourceFileTypeCache s_afiletypecache[128];
size_t s_sizeFileTypes = 0;

}  // namespace

bool FooterCacheFind(const char* a_szPath, const OsTimeRecord& a_timeWrite, uint64_t a_u64Size, uint8_t* a_pu8Footer) {
  for (OsResourceFooterCache* p = s_pfootercache; p != nullptr; p = p->pnext) {
    if (std::strcmp(p->szPath, a_szPath) == 0) {
      // A path has one row at most, so a mismatch ends the search. The times are compared byte by
      // byte, so every field of the record counts.
      if (std::memcmp(&p->timeWrite, &a_timeWrite, sizeof(a_timeWrite)) != 0 || p->u64Size != a_u64Size) {
        return false;
      }
      std::memcpy(a_pu8Footer, p->au8Footer, kFooterSize);
      return true;
    }
  }
  return false;
}

void FooterCacheStore(const char* a_szPath, const OsTimeRecord& a_timeWrite, uint64_t a_u64Size,
                      const uint8_t* a_pu8Footer) {
  // A path that does not fit is not cached; cut short, it could match another file.
  if (std::strlen(a_szPath) >= sizeof(OsResourceFooterCache::szPath)) return;
  // The walk stops at the matching row's link or at the empty link of the tail, where a new row is
  // then hooked in.
  OsResourceFooterCache** ppnext = &s_pfootercache;
  for (; *ppnext != nullptr; ppnext = &(*ppnext)->pnext) {
    if (std::strcmp((*ppnext)->szPath, a_szPath) == 0) break;
  }
  OsResourceFooterCache* p = *ppnext;
  if (p == nullptr) {
    p = static_cast<OsResourceFooterCache*>(
        OsMemAlloc(sizeof(OsResourceFooterCache), __FILE__, __LINE__, OS_LOG_MEM, true, "OsResourceFooterCache"));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    SStrCpy(p->szPath, sizeof(p->szPath), a_szPath);
    *ppnext = p;
  }
  p->timeWrite = a_timeWrite;
  p->u64Size = a_u64Size;
  std::memcpy(p->au8Footer, a_pu8Footer, kFooterSize);
}

void FooterCacheFree() {
  while (s_pfootercache != nullptr) {
    OsResourceFooterCache* p = s_pfootercache;
    s_pfootercache = p->pnext;
    OsMemFree(p, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
}

size_t FooterCacheCount() {
  size_t size = 0;
  for (OsResourceFooterCache* p = s_pfootercache; p != nullptr; p = p->pnext) ++size;
  return size;
}

bool FileTypeCacheFind(const char* a_szPath, int32_t* a_pi32Kind, const char** a_pszArchitecture) {
  for (size_t i = 0; i < s_sizeFileTypes; ++i) {
    if (cosstring::CompareNoCase(s_afiletypecache[i].szPath, a_szPath) == 0) {
      *a_pi32Kind = s_afiletypecache[i].i32Kind;
      *a_pszArchitecture = s_afiletypecache[i].szArchitecture;
      return true;
    }
  }
  return false;
}

void FileTypeCacheStore(const char* a_szPath, int32_t a_i32Kind, const char* a_szArchitecture) {
  // A full table drops new entries silently. Existing rows are not searched, so if a path is
  // stored twice, the older row keeps answering.
  if (s_sizeFileTypes >= sizeof(s_afiletypecache) / sizeof(s_afiletypecache[0]) ||
      std::strlen(a_szPath) >= sizeof(OsResourceFileTypeCache::szPath)) {
    return;
  }
  OsResourceFileTypeCache& row = s_afiletypecache[s_sizeFileTypes++];
  SStrCpy(row.szPath, sizeof(row.szPath), a_szPath);
  // Only the pointer is kept, so the text must live as long as the table, as a string literal
  // does.
  row.szArchitecture = a_szArchitecture;
  row.i32Kind = a_i32Kind;
}

}  // namespace cosresource

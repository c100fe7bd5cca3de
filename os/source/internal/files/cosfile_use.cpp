/*
 * Passes path, existence and folder-creation calls on to the file library, so buffer limits and
 * failure results are those of the functions called.
 */
#include "internal/core/cosfile_use.h"

#include "os_cosfileops.h"

namespace cosfileuse {

size_t PathNormalize(char* a_szPath, char a_chSeparator) { return OsFilePathNormalize(a_szPath, a_chSeparator); }

EOSSTS PathCopy(char* a_szOut, size_t a_sizeOut, const char* a_szPath) {
  return OsFilePathCopy(a_szOut, a_sizeOut, a_szPath);
}

EOSSTS PathAppend(char* a_szPath, size_t a_sizePath, const char* a_szPart) {
  // The leading "::" picks the global function; without it the name would mean this one, which
  // would call itself without end.
  return ::PathAppend(a_szPath, a_sizePath, a_szPart);
}

void PathSplit(char* a_szPath, uint32_t* a_pu32FolderLength, char** a_pszName) {
  OsFilePathSplit(a_szPath, a_pu32FolderLength, a_pszName);
}

EOSSTS GetFullPathName(char* a_szAbsolute, size_t a_sizeAbsolute, const char* a_szName) {
  return OsFileGetFullPathName(a_szAbsolute, a_sizeAbsolute, a_szName);
}

bool Exists(const char* a_szFilename) { return OsFileExists(a_szFilename); }

EOSSTS CreateDirectory(const char* a_szDirectory) { return OsFileCreateDirectory(a_szDirectory, nullptr); }

}  // namespace cosfileuse

// The file operations the groups below files use: the log's folder and
// name, a group's shared file, a program's full path. The files group
// defines them, as the OsFile* operations of the same names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

namespace cosfileuse {

size_t PathNormalize(char* a_szPath, char a_chSeparator);
EOSSTS PathCopy(char* a_szOut, size_t a_sizeOut, const char* a_szPath);
EOSSTS PathAppend(char* a_szPath, size_t a_sizePath, const char* a_szPart);
void PathSplit(char* a_szPath, uint32_t* a_pu32FolderLength, char** a_pszName);
EOSSTS GetFullPathName(char* a_szAbsolute, size_t a_sizeAbsolute, const char* a_szName);
bool Exists(const char* a_szFilename);
EOSSTS CreateDirectory(const char* a_szDirectory);

}  // namespace cosfileuse

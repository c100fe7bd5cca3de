// Paths and file-system functions. Paths are UTF-8 texts of at most 511
// bytes; "/" and "\" are both accepted and normalised to "/".
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosstring.h"

// Appends one separator and the part, then normalises. A part that begins
// with a drive letter and a colon loses those two characters.
EOSSTS PathAppend(char* a_szPath, size_t a_sizePath, const char* a_szPart);
// Replaces every run of "/" and "\" by one separator, in place; a path that
// begins with two backslashes (a network path) keeps both. Answers the
// length before.
size_t OsFilePathNormalize(char* a_szPath, char a_chSeparator);
// Bounded copy, normalised to "/".
EOSSTS OsFilePathCopy(char* a_szOut, size_t a_sizeOut, const char* a_szPath);
// Normalises in place; the folder length is the position of the last
// separator and the name starts after it (0 and the whole path without one).
void OsFilePathSplit(char* a_szPath, uint32_t* a_pu32FolderLength, char** a_pszName);
// True when the name exists; a pattern with wildcards is true when anything
// matches.
bool OsFileExists(const char* a_szFilename);
// Creates every missing folder of the path; OS_STS_FILE_ALREADYEXISTS when it
// exists. Folders are made 0770, or 2770 when security attributes are given
// (a folder shared by several processes).
EOSSTS OsFileCreateDirectory(const char* a_szDirectory, const void* a_pvSecurityAttributes);

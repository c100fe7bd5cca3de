// The driver INF file as the WHQL configuration reads it: its model lines
// that the device configuration lacks become new device entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosusbdeviceconfig {

// The INF text block, and the most of a file that is read into it.
constexpr size_t kInfTextSize = 65536;
// The room a WHQL configuration keeps for the entries it adds.
constexpr size_t kWhqlRoom = 65536;

// The working tables: lines beyond them are not looked at.
constexpr int32_t kInfLines = 8191;
constexpr int32_t kModelLines = 31;
constexpr int32_t kStringLines = 31;
constexpr size_t kPidElementSize = 32;
constexpr size_t kModelNameSize = 64;
constexpr size_t kFriendlyNameSize = 64;
constexpr size_t kEntrySize = 2048;
constexpr size_t kBodySize = 262144;

// Adds one "<device>" entry to the configuration text (a_sizeText bytes of
// room, NUL included) for each product id of the INF's x64 model lines that
// the text does not hold yet, each made from the text's own entry of that
// name. Answers how many entries were added; the text is unchanged when
// none was (or when the working memory cannot be had).
int32_t MergeInf(char* a_szText, size_t a_sizeText, const char* a_szInf);

// The INF's file name for a driver file: the name of the folder that holds
// the driver (the folder above "lib" when the driver lies in one) with
// ".inf" appended. False when the path has no such folder.
bool InfNameOfDriver(const char* a_szDriver, char* a_szName, size_t a_sizeName);

// The library name of the WHQL variant: the name's extension (of its last
// component only) replaced by "wia" and the library suffix; a name that
// already ends in "wia.so" or "wia.dll" (any case) stays. False when the
// name has no extension or the result does not fit.
bool WhqlLibraryName(const char* a_szLibrary, char* a_szOut, size_t a_sizeOut);

// Frees every INF text the search kept; for library stop, when no caller
// holds one any more.
void FreeInfCache();

}  // namespace cosusbdeviceconfig

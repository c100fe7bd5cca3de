// Bounded text functions.
//
// Every write into a fixed text array goes through one of these: each takes
// the destination and its size (bytes for narrow texts, UTF-16 units for wide
// ones, the terminator included), never writes past it, and on a result that
// does not fit leaves the destination empty and logs the function's name.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

#define OS_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// Copy and append: 0 on success, a nonzero error number on failure.
int SStrCpy(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);
int SStrNcpy(char* a_szDst, size_t a_sizeDst, const char* a_szSrc, size_t a_sizeCount);
int SStrCat(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);
int SStrNcat(char* a_szDst, size_t a_sizeDst, const char* a_szSrc, size_t a_sizeCount);
int SWcsCpy(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc);
int SWcsNcpy(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc, size_t a_sizeCount);
int SWcsCat(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc);
int SWcsNcat(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc, size_t a_sizeCount);

// Formatting: the number of characters written (no terminator), or -1.
int SStrPrintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int SStrCatf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int SStrVprintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(3, 0);
int SMbsPrintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
// Wide formatting: the format is wide; %s and %ls take wide texts, %hs narrow ones.
int SWcsPrintf(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszFormat, ...);

// Numbers and hexadecimal texts.
char* SStrFromNum(int32_t a_i32Value, char* a_szDst, size_t a_sizeDst, int a_iRadix);
char* SStrFromNum64(int64_t a_i64Value, char* a_szDst, size_t a_sizeDst, int a_iRadix);
int PtrToStr(char* a_szDst, size_t a_sizeDst, uint32_t a_u32Value);
uint32_t SStrHexToU32(const char* a_szText);
uint64_t SStrHexToU64(const char* a_szText);
uintptr_t SStrHexToPtr(const char* a_szText);
uint32_t SStrHexToU32N(const char* a_szText, size_t a_sizeMaxDigits);

// Searches, edits and tests.
char* StrIstr(const char* a_szText, const char* a_szPattern);
char* StrNstr(const char* a_szText, const char* a_szPattern, size_t a_sizeMax, bool a_bIgnoreCase);
bool StrStartsWith(const char* a_szText, const char* a_szPrefix, bool a_bIgnoreCase);
bool StrEndsWith(const char* a_szText, const char* a_szSuffix, bool a_bIgnoreCase);
EOSSTS SStrReplace(char* a_szText, size_t a_sizeText, const char* a_szSearch, const char* a_szReplace, bool a_bAll);
char* SStrTok(char* a_szText, const char* a_szDelimiters, char** a_pszContext);
int SStrTrim(char* a_szDst, size_t a_sizeDst, const char* a_szSrc);
char* SStrSkipSpace(const char* a_szSrc);
char* SStrSkipToSpace(const char* a_szSrc);
int64_t SStrLen(const char* a_szText, size_t a_sizeMax);
bool SStrIsDigits(const char* a_szText);
int SStrWildcardMatch(const char* a_szPattern, const char* a_szText);
size_t SStrUtf8WideLength(const char* a_szUtf8);
// A tracked copy (free it with OsMemFree): extra + length + 1 bytes.
char* OsStrDup(const char* a_szSrc, const char* a_szFile, int a_iLine, size_t a_sizeExtra, size_t a_sizeLength);

// GUIDs and versions.
struct OsGuid {
  uint32_t u32Data1;
  uint16_t u16Data2;
  uint16_t u16Data3;
  uint8_t au8Data4[8];
};
bool OsGuidCreate(char* a_szDst, size_t a_sizeDst, OsGuid* a_posguid, bool a_bBraces);
bool OsGuidToString(char* a_szDst, size_t a_sizeDst, const OsGuid* a_posguid, bool a_bBraces);
bool OsGuidFromString(OsGuid* a_posguid, const char* a_szText, bool a_bBraces);
EOSSTS OsVersionParse(const char* a_szText, int32_t* a_pi32Major, int32_t* a_pi32Minor, int32_t* a_pi32Patch,
                      int32_t* a_pi32Build);
void OsVersionFormat(char* a_szDst, size_t a_sizeDst, bool a_bDotted, const char* a_szVersion);
void OsVersionFormatFields(char* a_szDst, size_t a_sizeDst, bool a_bDotted, int32_t a_i32Major, int32_t a_i32Minor,
                           int32_t a_i32Patch, int32_t a_i32Build);

// Console input.
char* SStrGet(char* a_szDst, size_t a_sizeDst);
bool SStrConsoleKeyCheck(const char* a_szChars, bool a_bFlush);

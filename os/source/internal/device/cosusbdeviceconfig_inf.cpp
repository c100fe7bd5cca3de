#include "internal/device/cosusbdeviceconfig_inf.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal/core/cosstring_case.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"

namespace cosusbdeviceconfig {

namespace {

constexpr char kListClose[] = "</devicelist>";

struct NewEntry {
  char szPid[kPidElementSize];
  char szModel[kModelNameSize];
  char szName[kFriendlyNameSize];
};

void* Alloc(size_t a_size) { return OsMemAlloc(a_size, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr); }
void Free(void* a_pv) { OsMemFree(a_pv, __FILE__, __LINE__, OS_LOG_MEM, true); }

// The working memory of one merge, released on every path.
struct Work {
  char* szInf = nullptr;
  char** apszLines = nullptr;
  char* szBody = nullptr;
  char* szEntry = nullptr;
  char* szOut = nullptr;
  NewEntry* aentry = nullptr;
  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    Free(szInf);
    Free(apszLines);
    Free(szBody);
    Free(szEntry);
    Free(szOut);
    Free(aentry);
  }
};

// Splits in place at CR and LF; empty lines vanish. The table ends with a
// NULL slot, and lines beyond it are not looked at.
int32_t SplitLines(char* a_sz, char** a_apszLines) {
  int32_t i32Count = 0;
  char* sz = a_sz;
  while (*sz != 0 && i32Count < kInfLines) {
    char* szEnd = sz + std::strcspn(sz, "\r\n");
    const bool bLast = *szEnd == 0;
    *szEnd = 0;
    if (*sz != 0) a_apszLines[i32Count++] = sz;
    if (bLast) break;
    sz = szEnd + 1;
  }
  a_apszLines[i32Count] = nullptr;
  return i32Count;
}

// The lines after a_i32Start up to the next one holding "[", at most
// a_i32Max of them (those holding a_szNeedle, when given); answers the index
// of the line that ended the section.
int32_t CollectSection(char** a_apszLines, int32_t a_i32Start, const char* a_szNeedle, const char** a_apszOut,
                       int32_t a_i32Max, int32_t* a_pi32Count) {
  int32_t i = a_i32Start + 1;
  *a_pi32Count = 0;
  for (; a_apszLines[i] != nullptr && std::strchr(a_apszLines[i], '[') == nullptr; i++) {
    if (a_szNeedle != nullptr && std::strstr(a_apszLines[i], a_szNeedle) == nullptr) continue;
    if (*a_pi32Count < a_i32Max) a_apszOut[(*a_pi32Count)++] = a_apszLines[i];
  }
  return i;
}

int32_t FindSection(char** a_apszLines, int32_t a_i32From, const char* a_szSection) {
  for (int32_t i = a_i32From; a_apszLines[i] != nullptr; i++) {
    if (StrStartsWith(a_apszLines[i], a_szSection, true)) return i;
  }
  return -1;
}

// At most a_size - 1 bytes of a_sz, cut there.
void CopyCut(char* a_szOut, size_t a_size, const char* a_sz, size_t a_sizeLength) {
  const size_t size = a_sizeLength < a_size - 1 ? a_sizeLength : a_size - 1;
  std::memcpy(a_szOut, a_sz, size);
  a_szOut[size] = 0;
}

// The model line's text before "=", trailing blanks dropped; false when it
// does not fit the table's slot.
bool ModelName(const char* a_szLine, char* a_szOut, size_t a_sizeOut) {
  const char* szEq = std::strchr(a_szLine, '=');
  size_t size = szEq != nullptr ? static_cast<size_t>(szEq - a_szLine) : std::strlen(a_szLine);
  while (size > 0 && (a_szLine[size - 1] == ' ' || a_szLine[size - 1] == '\t')) size--;
  if (size == 0 || size >= a_sizeOut) return false;
  CopyCut(a_szOut, a_sizeOut, a_szLine, size);
  return true;
}

// The name a [Strings] line gives the model: the first line that begins
// with the model name's letters and digits and "=", its value without quotes.
void NameFromStrings(const NewEntry& a_entry, const char* const* a_apszStrings, int32_t a_i32Strings, char* a_szName,
                     size_t a_sizeName) {
  char szKey[kModelNameSize + 1];
  size_t sizeKey = 0;
  for (const char* sz = a_entry.szModel; *sz != 0; sz++) {
    if (std::isalnum(static_cast<unsigned char>(*sz))) szKey[sizeKey++] = *sz;
  }
  szKey[sizeKey++] = '=';
  szKey[sizeKey] = 0;
  for (int32_t i = 0; i < a_i32Strings; i++) {
    if (!StrStartsWith(a_apszStrings[i], szKey, true)) continue;
    const char* szValue = std::strchr(a_apszStrings[i], '=') + 1;
    size_t sizeOut = 0;
    for (; *szValue != 0 && sizeOut < a_sizeName - 1; szValue++) {
      if (*szValue != '"') a_szName[sizeOut++] = *szValue;
    }
    a_szName[sizeOut] = 0;
    return;
  }
}

// Copies the text of the next "<device>" entry at or after a_sz into
// a_szEntry; answers where the walk goes on, NULL at the end. *a_pbFits is
// false for an entry longer than the buffer.
const char* NextDevice(const char* a_sz, char* a_szEntry, size_t a_sizeEntry, bool* a_pbFits) {
  const char* szOpen = std::strstr(a_sz, "<device>");
  if (szOpen == nullptr) return nullptr;
  szOpen += std::strlen("<device>");
  const char* szClose = std::strstr(szOpen, "</device>");
  if (szClose == nullptr) return nullptr;
  const size_t size = static_cast<size_t>(szClose - szOpen);
  *a_pbFits = size < a_sizeEntry;
  if (*a_pbFits) CopyCut(a_szEntry, a_sizeEntry, szOpen, size);
  return szClose + std::strlen("</device>");
}

bool EntryNamed(const char* a_szEntry, const char* a_szName) {
  char szFriendly[kFriendlyNameSize];
  if (!OsXmlGetTagData(a_szEntry, "<devicefriendlyname>", "</devicefriendlyname>", szFriendly, sizeof(szFriendly), 1,
                       0)) {
    return false;
  }
  return cosstring::CompareNoCase(szFriendly, a_szName) == 0 && std::strstr(a_szEntry, "<usb>") != nullptr;
}

// The template of a new entry: the first entry of its name that has a USB
// wire, else the text's last entry. False when there is none that fits.
bool FindTemplate(const char* a_szText, const char* a_szName, char* a_szEntry) {
  bool bHaveLast = false;
  bool bFits = false;
  for (const char* sz = NextDevice(a_szText, a_szEntry, kEntrySize, &bFits); sz != nullptr;
       sz = NextDevice(sz, a_szEntry, kEntrySize, &bFits)) {
    if (!bFits) {
      bHaveLast = false;
      continue;
    }
    if (EntryNamed(a_szEntry, a_szName)) return true;
    bHaveLast = true;
  }
  // The buffer still holds the last entry that fitted; it counts only when
  // it was the text's last entry.
  return bHaveLast && a_szEntry[0] != 0;
}

// The entry made from the template: the name replaced by the model name,
// the template's product id by the new one. False when it outgrows the buffer.
bool MakeEntry(char* a_szEntry, const NewEntry& a_entry) {
  if (a_szEntry[0] == 0) return false;
  char szPid[kPidElementSize];
  char szOldPid[kPidElementSize + 16];
  const bool bPid = OsXmlGetTagData(a_szEntry, "<pid>", "</pid>", szPid, sizeof(szPid), 0, 0) &&
                    SStrPrintf(szOldPid, sizeof(szOldPid), "<pid>%s</pid>", szPid) > 0;
  if (a_entry.szName[0] != 0 &&
      SStrReplace(a_szEntry, kEntrySize, a_entry.szName, a_entry.szModel, true) == OS_STS_FAIL)
    return false;
  if (bPid && SStrReplace(a_szEntry, kEntrySize, szOldPid, a_entry.szPid, true) == OS_STS_FAIL) return false;
  return true;
}

size_t CountOf(const char* a_szText, const char* a_szNeedle) {
  size_t sizeCount = 0;
  for (const char* sz = std::strstr(a_szText, a_szNeedle); sz != nullptr; sz = std::strstr(sz + 1, a_szNeedle))
    sizeCount++;
  return sizeCount;
}

}  // namespace

int32_t MergeInf(char* a_szText, size_t a_sizeText, const char* a_szInf) {
  if (a_szText == nullptr || a_sizeText == 0 || a_szInf == nullptr || a_szInf[0] == 0) return 0;
  Work work;
  work.szInf = OsStrDup(a_szInf, __FILE__, __LINE__, 0, strnlen(a_szInf, kInfTextSize - 1));
  work.apszLines = static_cast<char**>(Alloc((kInfLines + 1) * sizeof(char*)));
  if (work.szInf == nullptr || work.apszLines == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> OsMemQuickAlloc failed...");
    return 0;
  }
  SplitLines(work.szInf, work.apszLines);

  const int32_t i32Models = FindSection(work.apszLines, 0, "[Models.ntamd64]");
  if (i32Models < 0) return 0;
  const char* apszModels[kModelLines + 1] = {};
  const char* apszStrings[kStringLines + 1] = {};
  int32_t i32ModelCount = 0;
  int32_t i32StringCount = 0;
  const int32_t i32End = CollectSection(work.apszLines, i32Models, "QXR_X64", apszModels, kModelLines, &i32ModelCount);
  const int32_t i32Strings = FindSection(work.apszLines, i32End, "[Strings]");
  if (i32Strings >= 0) CollectSection(work.apszLines, i32Strings, nullptr, apszStrings, kStringLines, &i32StringCount);

  work.szBody = static_cast<char*>(Alloc(kBodySize));
  if (work.szBody == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsStrDup failed...");
    return 0;
  }
  if (!OsXmlGetTagData(a_szText, "<devicelist>", "</devicelist>", work.szBody, kBodySize, 1, 0)) return 0;
  for (char* sz = work.szBody; *sz != 0; sz++) *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
  for (int32_t i = 0; i < 3; i++) SStrReplace(work.szBody, kBodySize, "<pid>0x0", "<pid>0x", true);

  work.aentry = static_cast<NewEntry*>(Alloc(sizeof(NewEntry) * kModelLines));
  if (work.aentry == nullptr) return 0;
  int32_t i32New = 0;
  for (int32_t i = 0; i < i32ModelCount; i++) {
    const size_t sizeLine = std::strlen(apszModels[i]);
    if (sizeLine <= 4) continue;
    const uint32_t u32Pid = SStrHexToU32N(apszModels[i] + sizeLine - 4, 4);
    if (u32Pid == 0) continue;
    NewEntry& entry = work.aentry[i32New];
    SStrPrintf(entry.szPid, sizeof(entry.szPid), "<pid>0x%x</pid>", u32Pid);
    if (std::strstr(work.szBody, entry.szPid) != nullptr) continue;
    if (!ModelName(apszModels[i], entry.szModel, sizeof(entry.szModel))) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> model name too long...<%.63s>", apszModels[i]);
      continue;
    }
    i32New++;
  }
  if (i32New == 0) return 0;

  char szDefault[kFriendlyNameSize];
  if (!OsXmlGetTagData(a_szText, "<devicefriendlyname>", "</devicefriendlyname>", szDefault, sizeof(szDefault), 1, 0))
    szDefault[0] = 0;
  work.szEntry = static_cast<char*>(Alloc(kEntrySize));
  work.szOut = static_cast<char*>(Alloc(kWhqlRoom));
  if (work.szEntry == nullptr || work.szOut == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemQuickAlloc failed...");
    return 0;
  }
  // The closing tag goes after the added entries: keep room for it.
  const size_t sizeRoom = kWhqlRoom - sizeof(kListClose);
  int32_t i32Added = 0;
  for (int32_t i = 0; i < i32New; i++) {
    NewEntry& entry = work.aentry[i];
    SStrCpy(entry.szName, sizeof(entry.szName), szDefault);
    NameFromStrings(entry, apszStrings, i32StringCount, entry.szName, sizeof(entry.szName));
    work.szEntry[0] = 0;
    if (!FindTemplate(a_szText, entry.szName, work.szEntry) || !MakeEntry(work.szEntry, entry)) continue;
    const size_t sizeOut = std::strlen(work.szOut);
    const size_t sizeAdd = std::strlen(work.szEntry) + std::strlen("<device></device>");
    if (sizeOut + sizeAdd >= sizeRoom) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> no room for more entries...%d", int(i32New - i));
      break;
    }
    std::snprintf(work.szOut + sizeOut, kWhqlRoom - sizeOut, "<device>%s</device>", work.szEntry);
    i32Added++;
  }
  if (i32Added == 0) return 0;
  SStrCat(work.szOut, kWhqlRoom, kListClose);
  const size_t sizeCount = CountOf(a_szText, kListClose);
  const size_t sizeGrowth = std::strlen(work.szOut) - std::strlen(kListClose);
  if (std::strlen(a_szText) + sizeCount * sizeGrowth >= a_sizeText) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> no room for the added entries...");
    return 0;
  }
  if (SStrReplace(a_szText, a_sizeText, kListClose, work.szOut, true) != OS_STS_SUCCESS) return 0;
  return i32Added;
}

bool InfNameOfDriver(const char* a_szDriver, char* a_szName, size_t a_sizeName) {
  if (a_szName == nullptr || a_sizeName == 0) return false;
  a_szName[0] = 0;
  if (a_szDriver == nullptr) return false;
  char szPath[1024];
  if (SStrCpy(szPath, sizeof(szPath), a_szDriver) != 0) return false;
  for (char* sz = szPath; *sz != 0; sz++) {
    if (*sz == '\\') *sz = '/';
  }
  auto cutLast = [&szPath]() {
    char* sz = std::strrchr(szPath, '/');
    if (sz == nullptr) return false;
    *sz = 0;
    return true;
  };
  if (std::strstr(szPath, "/lib/") != nullptr && !cutLast()) return false;
  if (!cutLast()) return false;
  const char* szSlash = std::strrchr(szPath, '/');
  const char* szFolder = szSlash != nullptr ? szSlash + 1 : szPath;
  if (szFolder[0] == 0 || std::strcmp(szFolder, ".") == 0 || std::strcmp(szFolder, "..") == 0) return false;
  return SStrPrintf(a_szName, a_sizeName, "%s.inf", szFolder) > 0;
}

bool WhqlLibraryName(const char* a_szLibrary, char* a_szOut, size_t a_sizeOut) {
  if (a_szLibrary == nullptr || a_szOut == nullptr || a_sizeOut == 0) return false;
  if (SStrCpy(a_szOut, a_sizeOut, a_szLibrary) != 0) return false;
  if (StrEndsWith(a_szLibrary, "wia.dll", true) || StrEndsWith(a_szLibrary, "wia.so", true)) return false;
  // Only the file name's own extension counts: a dot in a folder name is not one.
  const char* szSlash = std::strrchr(a_szLibrary, '/');
  const char* szBack = std::strrchr(a_szLibrary, '\\');
  if (szBack != nullptr && (szSlash == nullptr || szBack > szSlash)) szSlash = szBack;
  const char* szName = szSlash != nullptr ? szSlash + 1 : a_szLibrary;
  const char* szDot = std::strrchr(szName, '.');
  if (szDot == nullptr || szDot == szName) return false;
  const char* szSuffix = cosstring::CompareNoCase(szDot, ".dll") == 0 ? "wia.dll" : "wia.so";
  const size_t sizeStem = static_cast<size_t>(szDot - a_szLibrary);
  if (sizeStem + std::strlen(szSuffix) >= a_sizeOut) {
    SStrCpy(a_szOut, a_sizeOut, a_szLibrary);
    return false;
  }
  std::memcpy(a_szOut, a_szLibrary, sizeStem);
  std::strcpy(a_szOut + sizeStem, szSuffix);
  return true;
}

}  // namespace cosusbdeviceconfig

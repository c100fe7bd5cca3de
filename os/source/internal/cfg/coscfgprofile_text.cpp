#include "internal/cfg/coscfgprofile_text.h"
#include "internal/core/cosstring_case.h"

#include <cstdlib>
#include <cstring>

namespace coscfgprofile {

namespace {

// The line at an offset inside the used text.
size_t LineLength(const char* a_pcText, size_t a_sizeUsed, size_t a_offLine) {
  return ::strnlen(a_pcText + a_offLine, a_sizeUsed - a_offLine);
}

bool IsHeader(const char* a_szLine) { return a_szLine[0] == '['; }

bool IsHeaderOf(const char* a_szLine, size_t a_sizeLine, const char* a_szSection) {
  const size_t sizeSection = std::strlen(a_szSection);
  return a_sizeLine == sizeSection + 2 && a_szLine[0] == '[' && a_szLine[a_sizeLine - 1] == ']' &&
         cosstring::CompareNoCaseN(a_szLine + 1, a_szSection, sizeSection) == 0;
}

// A key line for the writer's and the serialiser's purposes: holds "=" and
// is neither a comment nor a header.
bool IsKeyLine(const char* a_szLine) {
  return a_szLine[0] != ';' && !IsHeader(a_szLine) && std::strchr(a_szLine, '=') != nullptr;
}

bool IsLineOfKey(const char* a_szLine, const char* a_szKey, size_t a_sizeKey) {
  return a_szLine[0] != ';' && cosstring::CompareNoCaseN(a_szLine, a_szKey, a_sizeKey) == 0 &&
         a_szLine[a_sizeKey] == '=';
}

// "@N": an at sign and decimal digits only.
bool IsLineIndexKey(const char* a_szKey, unsigned long* a_pulIndex) {
  if (a_szKey[0] != '@' || a_szKey[1] == 0) return false;
  for (const char* pc = a_szKey + 1; *pc; ++pc) {
    if (*pc < '0' || *pc > '9') return false;
  }
  *a_pulIndex = std::strtoul(a_szKey + 1, nullptr, 10);
  return true;
}

// The offset of the section's header line, or a_sizeUsed.
size_t FindSection(const char* a_pcText, size_t a_sizeUsed, const char* a_szSection) {
  for (size_t off = 0; off < a_sizeUsed;) {
    const size_t sizeLine = LineLength(a_pcText, a_sizeUsed, off);
    if (IsHeaderOf(a_pcText + off, sizeLine, a_szSection)) return off;
    off += sizeLine + 1;
  }
  return a_sizeUsed;
}

// Opens a gap of a_sizeGap bytes at a_off (the caller checked the room).
void OpenGap(char* a_pcText, size_t a_sizeUsed, size_t a_off, size_t a_sizeGap) {
  std::memmove(a_pcText + a_off + a_sizeGap, a_pcText + a_off, a_sizeUsed - a_off);
}

// Closes a_sizeGap bytes at a_off and zeroes the freed end.
void CloseGap(char* a_pcText, size_t a_sizeUsed, size_t a_off, size_t a_sizeGap) {
  std::memmove(a_pcText + a_off, a_pcText + a_off + a_sizeGap, a_sizeUsed - a_off - a_sizeGap);
  std::memset(a_pcText + a_sizeUsed - a_sizeGap, 0, a_sizeGap);
}

void PutLine(char* a_pcAt, const char* a_szKey, const char* a_szValue) {
  const size_t sizeKey = std::strlen(a_szKey);
  const size_t sizeValue = std::strlen(a_szValue);
  std::memcpy(a_pcAt, a_szKey, sizeKey);
  a_pcAt[sizeKey] = '=';
  std::memcpy(a_pcAt + sizeKey + 1, a_szValue, sizeValue);
  a_pcAt[sizeKey + 1 + sizeValue] = 0;
}

}  // namespace

namespace {

bool IsMark(const char* a_pc, size_t a_sizeLeft) {
  return a_sizeLeft >= 3 && static_cast<unsigned char>(a_pc[0]) == 0xEF &&
         static_cast<unsigned char>(a_pc[1]) == 0xBB && static_cast<unsigned char>(a_pc[2]) == 0xBF;
}

}  // namespace

size_t TextParse(char* a_pcText, size_t a_sizeRaw) {
  size_t offWrite = 0;
  size_t offLine = 0;
  for (size_t offRead = 0; offRead < a_sizeRaw; ++offRead) {
    const char c = a_pcText[offRead];
    if (c == '\r' || c == 0) continue;
    if (c == '\n') {
      if (offWrite > offLine) {
        a_pcText[offWrite++] = 0;
        offLine = offWrite;
      }
      continue;
    }
    a_pcText[offWrite++] = c;
  }
  if (offWrite > offLine) a_pcText[offWrite++] = 0;
  // Every mark at the start of the text goes, also one that only formed once
  // dropped bytes and blank lines were gone: the file form is written without
  // a mark, and a text that began with one would not read back the same.
  size_t offStart = 0;
  for (;;) {
    if (IsMark(a_pcText + offStart, offWrite - offStart)) {
      offStart += 3;
    } else if (offStart > 0 && offStart < offWrite && a_pcText[offStart] == 0) {
      ++offStart;  // a line that was nothing but marks
    } else {
      break;
    }
  }
  if (offStart > 0) {
    std::memmove(a_pcText, a_pcText + offStart, offWrite - offStart);
    offWrite -= offStart;
  }
  // The end marker and zeros up to the raw end (the writer never passed it
  // but by the last line's NUL).
  const size_t sizeEnd = a_sizeRaw + 2;
  std::memset(a_pcText + offWrite, 0, sizeEnd - offWrite);
  return offWrite;
}

size_t TextLength(const char* a_pcText, size_t a_sizeText) {
  if (a_sizeText == 0) return 0;
  size_t off = 0;
  while (off < a_sizeText - 1 && a_pcText[off] != 0) {
    const size_t sizeLine = ::strnlen(a_pcText + off, a_sizeText - 1 - off);
    if (off + sizeLine >= a_sizeText - 1) break;  // no room for the end marker after it
    off += sizeLine + 1;
  }
  return off;
}

size_t TextFit(const char* a_pcText, size_t a_sizeUsed, size_t a_sizeText) {
  size_t off = 0;
  while (off < a_sizeUsed) {
    const size_t sizeNext = off + LineLength(a_pcText, a_sizeUsed, off) + 1;
    if (sizeNext > a_sizeText - 1) break;
    off = sizeNext;
  }
  return off;
}

bool TextRead(const char* a_pcText, size_t a_sizeText, const char* a_szSection, const char* a_szKey,
              const char** a_ppcValue) {
  *a_ppcValue = nullptr;
  const size_t sizeUsed = TextLength(a_pcText, a_sizeText);
  const size_t offHeader = FindSection(a_pcText, sizeUsed, a_szSection);
  if (offHeader >= sizeUsed) return false;
  unsigned long ulIndex = 0;
  const bool bIndex = IsLineIndexKey(a_szKey, &ulIndex);
  const size_t sizeKey = std::strlen(a_szKey);
  unsigned long ulLine = 0;
  for (size_t off = offHeader + LineLength(a_pcText, sizeUsed, offHeader) + 1; off < sizeUsed;) {
    const char* szLine = a_pcText + off;
    if (IsHeader(szLine)) break;
    if (bIndex) {
      if (ulLine++ == ulIndex) {
        const char* pcEquals = std::strchr(szLine, '=');
        if (pcEquals == nullptr) return false;
        *a_ppcValue = pcEquals + 1;
        return true;
      }
    } else if (IsLineOfKey(szLine, a_szKey, sizeKey)) {
      *a_ppcValue = szLine + sizeKey + 1;
      return true;
    }
    off += LineLength(a_pcText, sizeUsed, off) + 1;
  }
  return false;
}

EOSSTS TextWrite(char* a_pcText, size_t a_sizeText, const char* a_szSection, const char* a_szKey,
                 const char* a_szValue) {
  const size_t sizeUsed = TextLength(a_pcText, a_sizeText);
  const size_t sizeKey = std::strlen(a_szKey);
  const size_t sizeValue = std::strlen(a_szValue);
  const size_t sizeRoom = a_sizeText - 1 - sizeUsed;  // the end marker stays
  const size_t offHeader = FindSection(a_pcText, sizeUsed, a_szSection);

  if (offHeader >= sizeUsed) {
    const size_t sizeSection = std::strlen(a_szSection);
    const size_t sizeNeed = sizeSection + 3 + sizeKey + sizeValue + 2;
    if (sizeNeed > sizeRoom) return OS_STS_FAIL;
    char* pc = a_pcText + sizeUsed;
    *pc++ = '[';
    std::memcpy(pc, a_szSection, sizeSection);
    pc += sizeSection;
    *pc++ = ']';
    *pc++ = 0;
    PutLine(pc, a_szKey, a_szValue);
    return OS_STS_SUCCESS;
  }

  size_t offInsert = offHeader + LineLength(a_pcText, sizeUsed, offHeader) + 1;
  for (size_t off = offInsert; off < sizeUsed;) {
    char* szLine = a_pcText + off;
    const size_t sizeLine = LineLength(a_pcText, sizeUsed, off);
    if (IsHeader(szLine)) break;
    if (IsLineOfKey(szLine, a_szKey, sizeKey)) {
      // The value changes in place; the key keeps its letter case.
      const size_t offValue = off + sizeKey + 1;
      const size_t sizeOld = sizeLine - sizeKey - 1;
      if (sizeValue > sizeOld) {
        if (sizeValue - sizeOld > sizeRoom) return OS_STS_FAIL;
        OpenGap(a_pcText, sizeUsed, offValue + sizeOld, sizeValue - sizeOld);
      } else if (sizeValue < sizeOld) {
        CloseGap(a_pcText, sizeUsed, offValue + sizeValue, sizeOld - sizeValue);
      }
      std::memcpy(a_pcText + offValue, a_szValue, sizeValue);
      return OS_STS_SUCCESS;
    }
    off += sizeLine + 1;
    if (IsKeyLine(szLine)) offInsert = off;
  }
  const size_t sizeNeed = sizeKey + sizeValue + 2;
  if (sizeNeed > sizeRoom) return OS_STS_FAIL;
  OpenGap(a_pcText, sizeUsed, offInsert, sizeNeed);
  PutLine(a_pcText + offInsert, a_szKey, a_szValue);
  return OS_STS_SUCCESS;
}

bool TextDeleteKey(char* a_pcText, size_t a_sizeText, const char* a_szSection, const char* a_szKey) {
  const size_t sizeUsed = TextLength(a_pcText, a_sizeText);
  const size_t offHeader = FindSection(a_pcText, sizeUsed, a_szSection);
  if (offHeader >= sizeUsed) return true;
  const size_t sizeKey = std::strlen(a_szKey);
  size_t off = offHeader + LineLength(a_pcText, sizeUsed, offHeader) + 1;
  while (off < sizeUsed) {
    const char* szLine = a_pcText + off;
    const size_t sizeLine = LineLength(a_pcText, sizeUsed, off);
    if (IsHeader(szLine)) return false;
    if (IsLineOfKey(szLine, a_szKey, sizeKey)) {
      CloseGap(a_pcText, sizeUsed, off, sizeLine + 1);
      return true;
    }
    off += sizeLine + 1;
  }
  return true;
}

size_t TextSerialise(const char* a_pcText, size_t a_sizeText, char* a_pcOut, size_t a_sizeOut) {
  const size_t sizeUsed = TextLength(a_pcText, a_sizeText);
  size_t sizeForm = 0;
  auto Put = [&](const char* a_pc, size_t a_size) {
    if (sizeForm + a_size < a_sizeOut) std::memcpy(a_pcOut + sizeForm, a_pc, a_size);
    sizeForm += a_size;
  };
  bool bHeaderSeen = false;
  bool bAfterKey = false;
  for (size_t off = 0; off < sizeUsed;) {
    const char* szLine = a_pcText + off;
    const size_t sizeLine = LineLength(a_pcText, sizeUsed, off);
    const bool bHeader = IsHeader(szLine);
    const bool bKey = IsKeyLine(szLine);
    if (bHeader ? bHeaderSeen : (!bKey && bAfterKey)) Put("\r\n", 2);
    bHeaderSeen = bHeaderSeen || bHeader;
    Put(szLine, sizeLine);
    Put("\r\n", 2);
    bAfterKey = bKey;
    off += sizeLine + 1;
  }
  if (sizeForm < a_sizeOut) a_pcOut[sizeForm] = 0;
  return sizeForm;
}

bool TextKeyValid(const char* a_szKey) {
  // "@N" reads the N-th line, so a key of that form could never be read back.
  unsigned long ulIndex = 0;
  return a_szKey[0] != 0 && a_szKey[0] != '[' && a_szKey[0] != ';' && std::strpbrk(a_szKey, "=\r\n") == nullptr &&
         !IsLineIndexKey(a_szKey, &ulIndex);
}

bool TextLineValid(const char* a_sz) { return std::strpbrk(a_sz, "\r\n") == nullptr; }

}  // namespace coscfgprofile

// Whether a text is a well-formed XML document of the form the library
// writes, judged here on its own rather than by the library's code: valid
// UTF-8 of characters XML 1.0 allows, one root element, elements without
// attributes that close in order, text whose '&' starts a predefined entity
// or a character reference and that holds no "]]>", CDATA sections, and XML
// 1.0 names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace osfuzz {

namespace xmlcheck {

// The code point at a_sizeAt, its length in a_psize; false for invalid UTF-8.
inline bool Next(const std::string& a_str, size_t a_sizeAt, uint32_t* a_pu32, size_t* a_psize) {
  const unsigned char u = static_cast<unsigned char>(a_str[a_sizeAt]);
  // The high bits of the lead byte give the length. A stray continuation byte such as 0x80, or a
  // lead of 0xF8 and above, gives 0 and is refused.
  size_t size = u < 0x80 ? 1 : (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : (u & 0xF8) == 0xF0 ? 4 : 0;
  // This has to come before the loop, which reads the following bytes without a bounds test of its
  // own.
  if (size == 0 || a_sizeAt + size > a_str.size()) return false;
  uint32_t u32 = size == 1 ? u : size == 2 ? (u & 0x1F) : size == 3 ? (u & 0x0F) : (u & 0x07);
  for (size_t i = 1; i < size; ++i) {
    const unsigned char uc = static_cast<unsigned char>(a_str[a_sizeAt + i]);
    if ((uc & 0xC0) != 0x80) return false;
    u32 = (u32 << 6) | (uc & 0x3F);
  }
  // Smallest code point for each length, so overlong forms fail: C0 AF decodes to 0x2F, below
  // 0x80. Entry 0 is never used, as size 0 has already returned.
  static const uint32_t s_au32Min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (u32 < s_au32Min[size]) return false;
  *a_pu32 = u32;
  *a_psize = size;
  return true;
}

// Also refuses what Next lets through: ED A0 80 decodes to the surrogate 0xD800, and F4 90 80 80
// to 0x110000.
inline bool IsChar(uint32_t a_u32) {
  return a_u32 == 0x9 || a_u32 == 0xA || a_u32 == 0xD || (a_u32 >= 0x20 && a_u32 <= 0xD7FF) ||
         (a_u32 >= 0xE000 && a_u32 <= 0xFFFD) || (a_u32 >= 0x10000 && a_u32 <= 0x10FFFF);
}

inline bool IsNameStart(uint32_t a_u32) {
  // Inclusive ranges. The gaps matter: 0xD7 and 0xF7 are the multiplication and division signs.
  static const uint32_t s_au32[][2] = {{':', ':'},       {'A', 'Z'},       {'_', '_'},       {'a', 'z'},
                                       {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
                                       {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
                                       {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF}};
  for (const auto& r : s_au32) {
    if (a_u32 >= r[0] && a_u32 <= r[1]) return true;
  }
  return false;
}

inline bool IsName(const std::string& a_str) {
  if (a_str.empty()) return false;
  for (size_t i = 0, size = 0; i < a_str.size(); i += size) {
    uint32_t u32 = 0;
    if (!Next(a_str, i, &u32, &size)) return false;
    const bool bOther = u32 == '-' || u32 == '.' || (u32 >= '0' && u32 <= '9') || u32 == 0xB7 ||
                        (u32 >= 0x300 && u32 <= 0x36F) || (u32 >= 0x203F && u32 <= 0x2040);
    // Digits, '-' and '.' may follow but not lead: "a-1" passes, "-a" fails. Spaces, '=' and
    // quotes are in neither set, which is how a tag with attributes gets refused.
    if (!IsNameStart(u32) && (i == 0 || !bOther)) return false;
  }
  return true;
}

// A reference after '&' up to its ';'.
inline bool IsReference(const std::string& a_str) {
  for (const char* sz : {"amp", "lt", "gt", "quot", "apos"}) {
    if (a_str == sz) return true;
  }
  if (a_str.size() < 2 || a_str[0] != '#') return false;
  // Only a lower-case 'x' means hexadecimal; "#X41" fails at the 'X', which is no decimal digit.
  const bool bHex = a_str[1] == 'x';
  if (bHex && a_str.size() < 3) return false;
  uint32_t u32 = 0;
  for (size_t i = bHex ? 2 : 1; i < a_str.size(); ++i) {
    const char ch = a_str[i];
    uint32_t u32Digit = 0;
    if (ch >= '0' && ch <= '9') {
      u32Digit = uint32_t(ch - '0');
    } else if (bHex && ch >= 'a' && ch <= 'f') {
      u32Digit = uint32_t(ch - 'a' + 10);
    } else if (bHex && ch >= 'A' && ch <= 'F') {
      u32Digit = uint32_t(ch - 'A' + 10);
    } else {
      return false;
    }
    u32 = u32 * (bHex ? 16 : 10) + u32Digit;
    // Tested after each digit so that u32 cannot wrap: from 0x10FFFF, one more hex digit gives at
    // most 0x10FFFFF.
    if (u32 > 0x10FFFF) return false;
  }
  // A reference must name an allowed character too: "#x41" gives 65 and passes, "#0" fails.
  return IsChar(u32);
}

}  // namespace xmlcheck

inline bool IsWellFormedXml(const std::string& a_str) {
  // Checking the whole text first lets the scan below go by bytes, since in valid UTF-8 '<', '>'
  // and '&' never occur inside a longer sequence.
  for (size_t i = 0, size = 0; i < a_str.size(); i += size) {
    uint32_t u32 = 0;
    if (!xmlcheck::Next(a_str, i, &u32, &size) || !xmlcheck::IsChar(u32)) return false;
  }
  // Names of the open elements, innermost last.
  std::vector<std::string> vecOpen;
  bool bRootDone = false;
  size_t i = 0;
  while (i < a_str.size()) {
    if (bRootDone) return false;  // nothing after the root element
    if (a_str[i] != '<') {
      if (vecOpen.empty()) return false;  // text outside the root element
      // Without a further '<' the find gives npos, which the minimum turns into the end of the
      // text.
      const size_t sizeEnd = std::min(a_str.find('<', i), a_str.size());
      const std::string strText = a_str.substr(i, sizeEnd - i);
      if (strText.find("]]>") != std::string::npos) return false;
      for (size_t sizeAmp = strText.find('&'); sizeAmp != std::string::npos; sizeAmp = strText.find('&', sizeAmp + 1)) {
        const size_t sizeSemi = strText.find(';', sizeAmp);
        if (sizeSemi == std::string::npos ||
            !xmlcheck::IsReference(strText.substr(sizeAmp + 1, sizeSemi - sizeAmp - 1))) {
          return false;
        }
      }
      i = sizeEnd;
      continue;
    }
    // Must precede the tag branch, which would take "![CDATA[" for a name. An '&' inside the
    // section is left unchecked.
    if (a_str.compare(i, 9, "<![CDATA[") == 0) {
      if (vecOpen.empty()) return false;
      const size_t sizeEnd = a_str.find("]]>", i + 9);
      if (sizeEnd == std::string::npos) return false;
      i = sizeEnd + 3;
      continue;
    }
    const bool bClose = a_str.compare(i, 2, "</") == 0;
    const size_t sizeStart = i + (bClose ? 2 : 1);
    // Comments, processing instructions and an XML declaration also arrive here and fail as names,
    // because of their '!' or '?'.
    const size_t sizeGt = a_str.find('>', sizeStart);
    if (sizeGt == std::string::npos) return false;
    std::string strName = a_str.substr(sizeStart, sizeGt - sizeStart);
    // "<a/>" yields "a/", cut to "a". A closing tag keeps its slash, so "</a/>" fails as a name.
    const bool bEmpty = !bClose && !strName.empty() && strName.back() == '/';
    if (bEmpty) strName.pop_back();
    if (!xmlcheck::IsName(strName)) return false;
    if (bClose) {
      if (vecOpen.empty() || vecOpen.back() != strName) return false;
      vecOpen.pop_back();
      bRootDone = vecOpen.empty();
    } else if (bEmpty) {
      // Ends the document only when nothing is open: "<a/>" alone does, "<b/>" within "<a>" does
      // not.
      bRootDone = vecOpen.empty();
    } else {
      vecOpen.push_back(strName);
    }
    i = sizeGt + 1;
  }
  // Still false for an empty text or one that ends with an element open.
  return bRootDone;
}

}  // namespace osfuzz

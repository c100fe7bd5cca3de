// Letter case of plain ASCII texts: names, file names and tags that are
// lowered in place or compared without regard to case.
#pragma once

#include <cctype>
#include <cstddef>

namespace cosstring {

inline void LowerAscii(char* a_sz) {
  for (; *a_sz; ++a_sz) *a_sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*a_sz)));
}

inline int LowerAsciiByte(unsigned char a_uch) { return a_uch >= 'A' && a_uch <= 'Z' ? a_uch + ('a' - 'A') : a_uch; }

// strcasecmp and strncasecmp as the C locale answers them: the difference of
// the first bytes that differ once ASCII letters are lowered, 0 when equal
// (over at most a_size bytes for the second).
inline int CompareNoCaseN(const char* a_sz1, const char* a_sz2, size_t a_size) {
  const auto* pu1 = reinterpret_cast<const unsigned char*>(a_sz1);
  const auto* pu2 = reinterpret_cast<const unsigned char*>(a_sz2);
  for (size_t size = 0; size < a_size; ++size) {
    const int iDiff = LowerAsciiByte(pu1[size]) - LowerAsciiByte(pu2[size]);
    if (iDiff != 0 || pu1[size] == 0) return iDiff;
  }
  return 0;
}

inline int CompareNoCase(const char* a_sz1, const char* a_sz2) { return CompareNoCaseN(a_sz1, a_sz2, static_cast<size_t>(-1)); }

}  // namespace cosstring

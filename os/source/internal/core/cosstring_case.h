// Letter case of plain ASCII texts in place: names, file names and tags
// that are compared without regard to case.
#pragma once

#include <cctype>

namespace cosstring {

inline void LowerAscii(char* a_sz) {
  for (; *a_sz; ++a_sz) *a_sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*a_sz)));
}

}  // namespace cosstring

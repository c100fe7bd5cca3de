/*
 * Decides whether text may serve as a family name. Both entry points end in PlainSpan, which takes
 * listed ASCII characters only, so path separators, dots and wildcards are refused.
 */
#include "internal/monitor/cosmonitor_family.h"

#include <cstring>

namespace cosmonitor {

namespace {

bool PlainChar(char a_c) {
  return (a_c >= 'a' && a_c <= 'z') || (a_c >= 'A' && a_c <= 'Z') || (a_c >= '0' && a_c <= '9') || a_c == '_' ||
         a_c == '-';
}

bool PlainSpan(const char* a_sz, size_t a_size) {
  if (a_size == 0 || a_size > kFamilyNameMax) return false;
  for (size_t ii = 0; ii < a_size; ii++) {
    if (!PlainChar(a_sz[ii])) return false;
  }
  return true;
}

}  // namespace

bool FamilyNameValid(const char* a_szFamily) {
  if (a_szFamily == nullptr) return false;
  // Stops counting at 64, one past the limit, so an overlong name is refused without being read to
  // its end.
  return PlainSpan(a_szFamily, strnlen(a_szFamily, kFamilyNameMax + 1));
}

bool FamilyFromFileName(const char* a_szFileName, char* a_szFamily, size_t a_sizeFamily) {
  if (a_szFamily == nullptr || a_sizeFamily == 0) return false;
  a_szFamily[0] = '\0';
  if (a_szFileName == nullptr) return false;
  const char* szDot = strchr(a_szFileName, '.');
  size_t size = (szDot != nullptr) ? static_cast<size_t>(szDot - a_szFileName) : strlen(a_szFileName);
  // "abc.filter" yields "abc"; ".filter" has length 0 and fails.
  if (!PlainSpan(a_szFileName, size) || size >= a_sizeFamily) return false;
  memcpy(a_szFamily, a_szFileName, size);
  a_szFamily[size] = '\0';
  return true;
}

}  // namespace cosmonitor

// Placeholder: the bounded text functions are being written.
#include "os_cosstring.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

const char* OsStsToString(EOSSTS a_eossts) {
  static char s_szName[32];
  std::snprintf(s_szName, sizeof(s_szName), "unrecognized error...%d", static_cast<int>(a_eossts));
  return s_szName;
}

int SStrCpy(char* d, size_t n, const char* s) {
  if (!d || !n || !s) return 1;
  size_t l = std::strlen(s);
  if (l >= n) { d[0] = 0; return 1; }
  std::memcpy(d, s, l + 1);
  return 0;
}

int SStrNcpy(char* d, size_t n, const char* s, size_t c) {
  if (!d || !n || !s || !c) return 1;
  size_t l = strnlen(s, c);
  if (l >= n) { d[0] = 0; return 1; }
  std::memcpy(d, s, l);
  d[l] = 0;
  return 0;
}

int SStrCat(char* d, size_t n, const char* s) {
  if (!d || !n || !s) return 1;
  size_t a = strnlen(d, n);
  size_t l = std::strlen(s);
  if (a + l >= n) { d[0] = 0; return 1; }
  std::memcpy(d + a, s, l + 1);
  return 0;
}

int SStrVprintf(char* d, size_t n, const char* f, va_list v) {
  if (!d || !n || !f) return -1;
  int r = std::vsnprintf(d, n, f, v);
  if (r < 0 || static_cast<size_t>(r) >= n) { d[0] = 0; return -1; }
  return r;
}

int SStrPrintf(char* d, size_t n, const char* f, ...) {
  va_list v;
  va_start(v, f);
  int r = SStrVprintf(d, n, f, v);
  va_end(v);
  return r;
}

int SStrCatf(char* d, size_t n, const char* f, ...) {
  if (!d || !n || !f) return -1;
  size_t a = strnlen(d, n);
  va_list v;
  va_start(v, f);
  int r = SStrVprintf(d + a, n - a, f, v);
  va_end(v);
  return r < 0 ? -1 : static_cast<int>(a) + r;
}

uint64_t SStrHexToU64(const char* s) {
  if (!s) return 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  uint64_t v = 0;
  for (; *s; ++s) {
    int d;
    if (*s >= '0' && *s <= '9') d = *s - '0';
    else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
    else break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

char* StrIstr(const char* t, const char* p) {
  if (!t || !p) return nullptr;
  return const_cast<char*>(strcasestr(t, p));
}

#include "internal/usb/cosusb_safename.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace cosusb {

namespace {

bool IsPlain(unsigned char a_uch) {
  return (a_uch >= 'A' && a_uch <= 'Z') || (a_uch >= 'a' && a_uch <= 'z') || (a_uch >= '0' && a_uch <= '9') ||
         a_uch == '_' || a_uch == '-' || a_uch == '.';
}

uint64_t Fnv1a(const char* a_pch, size_t a_size) {
  uint64_t u64 = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < a_size; ++i) {
    u64 ^= static_cast<unsigned char>(a_pch[i]);
    u64 *= 0x100000001b3ull;
  }
  return u64;
}

}  // namespace

bool SafeSerial(const char* a_pchSerial, size_t a_sizeSerial, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return false;
  a_szOut[0] = '\0';
  if (a_pchSerial == nullptr) a_sizeSerial = 0;

  std::string str;
  str.reserve(a_sizeSerial);
  for (size_t i = 0; i < a_sizeSerial; ++i) {
    unsigned char uch = static_cast<unsigned char>(a_pchSerial[i]);
    // A dot next to another dot is encoded so that ".." never appears; one
    // of each pair is enough since "%2E" holds no dot.
    // A leading dot is encoded too, so the component alone is never "." or
    // a hidden name.
    bool blDotRun = uch == '.' && (i == 0 || (i + 1 < a_sizeSerial && a_pchSerial[i + 1] == '.'));
    if (IsPlain(uch) && !blDotRun) {
      str.push_back(static_cast<char>(uch));
    } else {
      char sz[4];
      std::snprintf(sz, sizeof(sz), "%%%02X", uch);
      str.append(sz);
    }
  }
  if (str.size() > kSafeSerialMax) {
    // The head must not end in a cut "%X"; '~' is never produced above, so a
    // hashed name cannot equal an unhashed one.
    char szHash[24];
    std::snprintf(szHash, sizeof(szHash), "~%016llx",
                  static_cast<unsigned long long>(Fnv1a(a_pchSerial, a_sizeSerial)));
    size_t sizeHead = kSafeSerialMax - std::strlen(szHash);
    if (sizeHead >= 1 && str[sizeHead - 1] == '%')
      sizeHead -= 1;
    else if (sizeHead >= 2 && str[sizeHead - 2] == '%')
      sizeHead -= 2;
    str.resize(sizeHead);
    str.append(szHash);
  }
  if (str.size() + 1 > a_sizeOut) return false;
  std::memcpy(a_szOut, str.c_str(), str.size() + 1);
  return true;
}

bool SafeSerial(const char* a_szSerial, char* a_szOut, size_t a_sizeOut) {
  return SafeSerial(a_szSerial, a_szSerial ? std::strlen(a_szSerial) : 0, a_szOut, a_sizeOut);
}

}  // namespace cosusb

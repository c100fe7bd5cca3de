/*
 * Encodes UTF-16 as UTF-8 and decodes or measures UTF-8, one code point at a time. The two
 * directions treat bad input differently: Utf16ToUtf8 puts U+FFFD in place of a lone surrogate and
 * carries on, while Utf8Decode answers 0 and Utf8WideLength passes that on as -1.
 */
#include "internal/core/cosstring_utf.h"

namespace cosstring {

size_t WcsLen(const char16_t* a_wsz) {
  size_t size = 0;
  while (a_wsz[size] != 0) ++size;
  return size;
}

size_t WcsNLen(const char16_t* a_wsz, size_t a_sizeMax) {
  size_t size = 0;
  while (size < a_sizeMax && a_wsz[size] != 0) ++size;
  return size;
}

void AppendUtf8(std::string& a_str, uint32_t a_u32) {
  if (a_u32 < 0x80) {
    a_str += static_cast<char>(a_u32);
  } else if (a_u32 < 0x800) {
    // U+00E9 becomes C3 A9: the top bits go into the lead byte, the low six into the continuation
    // byte.
    a_str += static_cast<char>(0xC0 | (a_u32 >> 6));
    a_str += static_cast<char>(0x80 | (a_u32 & 0x3F));
  } else if (a_u32 < 0x10000) {
    a_str += static_cast<char>(0xE0 | (a_u32 >> 12));
    a_str += static_cast<char>(0x80 | ((a_u32 >> 6) & 0x3F));
    a_str += static_cast<char>(0x80 | (a_u32 & 0x3F));
  } else {
    a_str += static_cast<char>(0xF0 | (a_u32 >> 18));
    a_str += static_cast<char>(0x80 | ((a_u32 >> 12) & 0x3F));
    a_str += static_cast<char>(0x80 | ((a_u32 >> 6) & 0x3F));
    a_str += static_cast<char>(0x80 | (a_u32 & 0x3F));
  }
}

std::string Utf16ToUtf8(const char16_t* a_wsz, size_t a_sizeMax) {
  std::string str;
  if (a_wsz == nullptr) return str;
  for (size_t i = 0; i < a_sizeMax && a_wsz[i] != 0; ++i) {
    uint32_t u32 = a_wsz[i];
    if (u32 >= 0xD800 && u32 <= 0xDBFF && i + 1 < a_sizeMax && a_wsz[i + 1] >= 0xDC00 && a_wsz[i + 1] <= 0xDFFF) {
      // A valid pair uses two units: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u32 = 0x10000 + ((u32 - 0xD800) << 10) + (a_wsz[i + 1] - 0xDC00);
      ++i;
    } else if (u32 >= 0xD800 && u32 <= 0xDFFF) {
      u32 = 0xFFFD;
    }
    AppendUtf8(str, u32);
  }
  return str;
}

// The terminator is no continuation byte, so a NUL-terminated text never
// reads past it.
size_t Utf8Decode(const char* a_sz, uint32_t* a_pu32CodePoint) { return Utf8Decode(a_sz, 4, a_pu32CodePoint); }

// Answers the number of bytes used, or 0 for no bytes or a malformed sequence, in which case the
// output is not written.
size_t Utf8Decode(const char* a_pch, size_t a_sizeLeft, uint32_t* a_pu32CodePoint) {
  if (a_sizeLeft == 0) return 0;
  const auto* pu8 = reinterpret_cast<const unsigned char*>(a_pch);
  uint32_t u32 = pu8[0];
  size_t sizeMore;
  uint32_t u32Min;
  if (u32 < 0x80) {
    *a_pu32CodePoint = u32;
    return 1;
  } else if ((u32 & 0xE0) == 0xC0) {
    u32 &= 0x1F;
    sizeMore = 1;
    u32Min = 0x80;
  } else if ((u32 & 0xF0) == 0xE0) {
    u32 &= 0x0F;
    sizeMore = 2;
    u32Min = 0x800;
  } else if ((u32 & 0xF8) == 0xF0) {
    u32 &= 0x07;
    sizeMore = 3;
    u32Min = 0x10000;
  } else {
    return 0;
  }
  // The lead byte counts too, so a sequence of three bytes needs a_sizeLeft of at least 3.
  if (sizeMore >= a_sizeLeft) return 0;
  for (size_t i = 1; i <= sizeMore; ++i) {
    if ((pu8[i] & 0xC0) != 0x80) return 0;
    u32 = (u32 << 6) | (pu8[i] & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 would decode to 0, below 0x80. Surrogates and values
  // above 0x10FFFF are refused as well.
  if (u32 < u32Min || u32 > 0x10FFFF || (u32 >= 0xD800 && u32 <= 0xDFFF)) return 0;
  *a_pu32CodePoint = u32;
  return sizeMore + 1;
}

int64_t Utf8WideLength(const char* a_sz) {
  int64_t i64Units = 0;
  while (*a_sz != 0) {
    uint32_t u32;
    size_t size = Utf8Decode(a_sz, &u32);
    if (size == 0) return -1;
    // Code points from 0x10000 up take a surrogate pair in UTF-16. The terminator is not counted.
    i64Units += (u32 >= 0x10000) ? 2 : 1;
    a_sz += size;
  }
  return i64Units;
}

}  // namespace cosstring

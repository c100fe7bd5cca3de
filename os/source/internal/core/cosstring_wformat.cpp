/*
 * Expands a wide printf-style format into a caller's char16_t buffer. WideFormat walks the format
 * once: plain units go straight to a WideOut, numbers are handed to snprintf through a rebuilt
 * narrow specification, and texts are padded by PutText. WideOut carries the state of the output,
 * a position and an overflow flag that ends the walk. Arguments are drawn strictly in format
 * order, so each one must have the type its conversion and length name.
 */
#include "internal/core/cosstring_wformat.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/core/cosstring_utf.h"

namespace cosstring {

namespace {

// Writes into the destination while there is room and counts everything.
class WideOut {
 public:
  WideOut(char16_t* a_wsz, size_t a_size) : m_wsz(a_wsz), m_size(a_size) {}
  void Put(char16_t a_wc) {
    // One unit is held back for the terminator: with a size of 4, positions 0 to 2 are stored and
    // the fourth Put sets the overflow flag.
    if (m_sizePos + 1 < m_size) {
      m_wsz[m_sizePos] = a_wc;
    } else {
      m_bOverflow = true;
    }
    ++m_sizePos;
  }
  void PutCodePoint(uint32_t a_u32) {
    if (a_u32 >= 0x10000) {
      a_u32 -= 0x10000;
      Put(static_cast<char16_t>(0xD800 + (a_u32 >> 10)));
      Put(static_cast<char16_t>(0xDC00 + (a_u32 & 0x3FF)));
    } else {
      Put(static_cast<char16_t>(a_u32));
    }
  }
  void PutAscii(const std::string& a_str) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended where char
    // is signed.
    for (char c : a_str) Put(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  void Pad(size_t a_sizeCount) {
    // Ends at the first blank that does not fit, so a large count costs no more than the room
    // left.
    for (size_t i = 0; i < a_sizeCount && !m_bOverflow; ++i) Put(u' ');
  }
  bool Overflow() const { return m_bOverflow; }
  size_t Pos() const { return m_sizePos; }
  size_t Size() const { return m_size; }

 private:
  char16_t* m_wsz;
  size_t m_size;
  size_t m_sizePos = 0;
  bool m_bOverflow = false;
};

// Formats one number. snprintf answers the length needed, so up to 127 characters come from the
// stack buffer, and a longer result, such as 1e300 with %f, is formatted again into a string of
// the right size. The specification must match T; nothing here checks it.
template <typename T>
std::string FormatOne(const std::string& a_strSpec, T a_value) {
  char sz[128];
  int iLen = std::snprintf(sz, sizeof(sz), a_strSpec.c_str(), a_value);
  if (iLen < 0) return std::string();
  if (static_cast<size_t>(iLen) < sizeof(sz)) return std::string(sz, static_cast<size_t>(iLen));
  std::string str(static_cast<size_t>(iLen) + 1, '\0');
  std::snprintf(str.data(), str.size(), a_strSpec.c_str(), a_value);
  str.resize(static_cast<size_t>(iLen));
  return str;
}

// A text conversion: precision limits the units taken, width pads with blanks.
void PutText(WideOut& a_out, const std::u16string& a_wstr, bool a_bLeft, long a_lWidth) {
  // The width counts UTF-16 units, so a surrogate pair fills two places. A missing width arrives
  // as -1 and pads nothing; width 5 with a text of 3 pads 2.
  size_t sizePad = (a_lWidth > 0 && static_cast<size_t>(a_lWidth) > a_wstr.size())
                       ? static_cast<size_t>(a_lWidth) - a_wstr.size()
                       : 0;
  if (!a_bLeft) a_out.Pad(sizePad);
  for (char16_t wc : a_wstr) a_out.Put(wc);
  if (a_bLeft) a_out.Pad(sizePad);
}

std::u16string FromUtf8(const char* a_sz, long a_lPrecision) {
  std::u16string wstr;
  while (*a_sz != 0) {
    uint32_t u32;
    size_t size = Utf8Decode(a_sz, &u32);
    // A bad sequence becomes U+FFFD and costs one byte, so the loop moves on and can pick up again
    // at the next good byte.
    if (size == 0) {
      u32 = 0xFFFD;
      size = 1;
    }
    a_sz += size;
    if (u32 >= 0x10000) {
      // A pair is taken whole or not at all: with precision 3 and two units held, it would make 4,
      // so the text ends at 2 and not on half a character.
      if (a_lPrecision >= 0 && wstr.size() + 2 > static_cast<size_t>(a_lPrecision)) break;
      // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      u32 -= 0x10000;
      wstr += static_cast<char16_t>(0xD800 + (u32 >> 10));
      wstr += static_cast<char16_t>(0xDC00 + (u32 & 0x3FF));
    } else {
      if (a_lPrecision >= 0 && wstr.size() + 1 > static_cast<size_t>(a_lPrecision)) break;
      wstr += static_cast<char16_t>(u32);
    }
  }
  return wstr;
}

bool IsDigit(char16_t a_wc) { return a_wc >= u'0' && a_wc <= u'9'; }

}  // namespace

int WideFormat(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszFormat, va_list a_valist) {
  va_list valist;
  // The copy needs its va_end on every path, which is why errors inside the loop break out instead
  // of returning.
  va_copy(valist, a_valist);
  WideOut out(a_wszDst, a_sizeDst);
  int iResult = 0;
  const char16_t* pwc = a_wszFormat;
  while (*pwc != 0 && !out.Overflow()) {
    if (*pwc != u'%') {
      out.Put(*pwc++);
      continue;
    }
    ++pwc;
    std::string strFlags;
    bool bLeft = false;
    while (*pwc == u'-' || *pwc == u'+' || *pwc == u' ' || *pwc == u'#' || *pwc == u'0') {
      if (*pwc == u'-') bLeft = true;
      strFlags += static_cast<char>(*pwc++);
    }
    // A width or precision larger than the destination cannot fit: stop
    // before the C library is asked to build it.
    long lWidth = -1;
    if (*pwc == u'*') {
      int i = va_arg(valist, int);
      // As in C, a negative width argument means left-justified: -8 becomes the flag '-' and width
      // 8.
      if (i < 0) {
        bLeft = true;
        strFlags += '-';
        lWidth = -static_cast<long>(i);
      } else {
        lWidth = i;
      }
      ++pwc;
    } else if (IsDigit(*pwc)) {
      // Adding digits stops once the value passes the destination size, so a long run of them
      // cannot overflow; the rest is skipped.
      lWidth = 0;
      while (IsDigit(*pwc) && lWidth <= static_cast<long>(a_sizeDst)) lWidth = lWidth * 10 + (*pwc++ - u'0');
      while (IsDigit(*pwc)) ++pwc;
    }
    long lPrecision = -1;
    if (*pwc == u'.') {
      ++pwc;
      // A point without digits means precision 0, while -1 stands for no precision; a negative '*'
      // argument counts as none.
      lPrecision = 0;
      if (*pwc == u'*') {
        int i = va_arg(valist, int);
        lPrecision = i < 0 ? -1 : i;
        ++pwc;
      } else {
        while (IsDigit(*pwc) && lPrecision <= static_cast<long>(a_sizeDst)) {
          lPrecision = lPrecision * 10 + (*pwc++ - u'0');
        }
        while (IsDigit(*pwc)) ++pwc;
      }
    }
    if (lWidth > static_cast<long>(a_sizeDst) || lPrecision > static_cast<long>(a_sizeDst)) {
      iResult = kWFormatTooLong;
      break;
    }
    enum { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_BIGL } eLen = LEN_NONE;
    if (*pwc == u'h') {
      ++pwc;
      eLen = LEN_H;
      if (*pwc == u'h') {
        ++pwc;
        eLen = LEN_HH;
      }
    } else if (*pwc == u'l') {
      ++pwc;
      eLen = LEN_L;
      if (*pwc == u'l') {
        ++pwc;
        eLen = LEN_LL;
      }
    } else if (*pwc == u'j') {
      ++pwc;
      eLen = LEN_J;
    } else if (*pwc == u'z') {
      ++pwc;
      eLen = LEN_Z;
    } else if (*pwc == u't') {
      ++pwc;
      eLen = LEN_T;
    } else if (*pwc == u'L') {
      ++pwc;
      eLen = LEN_BIGL;
    }
    // Width and precision go in as plain numbers, so no '*' reaches the C library and one value
    // per call is enough. Flag 0, width 8 and an x conversion give "%08llx".
    std::string strSpec = "%" + strFlags;
    if (lWidth >= 0) strSpec += std::to_string(lWidth);
    if (lPrecision >= 0) strSpec += "." + std::to_string(lPrecision);
    char16_t wcConv = *pwc;
    if (wcConv == 0) {
      iResult = kWFormatBadFormat;
      break;
    }
    ++pwc;
    switch (wcConv) {
      case u'%': out.Put(u'%'); break;
      case u'd':
      case u'i': {
        long long ll;
        // Types shorter than int arrive promoted, so they are fetched as int and cut back: %hhd
        // with 300 prints 44. All are then widened, which lets one "ll" specification serve every
        // length.
        switch (eLen) {
          case LEN_HH: ll = static_cast<signed char>(va_arg(valist, int)); break;
          case LEN_H: ll = static_cast<short>(va_arg(valist, int)); break;
          case LEN_L: ll = va_arg(valist, long); break;
          case LEN_LL: ll = va_arg(valist, long long); break;
          case LEN_J: ll = va_arg(valist, intmax_t); break;
          case LEN_Z: ll = static_cast<long long>(va_arg(valist, size_t)); break;
          case LEN_T: ll = va_arg(valist, ptrdiff_t); break;
          default: ll = va_arg(valist, int); break;
        }
        out.PutAscii(FormatOne(strSpec + "ll" + static_cast<char>(wcConv), ll));
        break;
      }
      case u'u':
      case u'o':
      case u'x':
      case u'X': {
        unsigned long long ull;
        // The cut to the short type comes before the widening, so %hhx with -1 prints ff and not
        // sixteen digits.
        switch (eLen) {
          case LEN_HH: ull = static_cast<unsigned char>(va_arg(valist, unsigned int)); break;
          case LEN_H: ull = static_cast<unsigned short>(va_arg(valist, unsigned int)); break;
          case LEN_L: ull = va_arg(valist, unsigned long); break;
          case LEN_LL: ull = va_arg(valist, unsigned long long); break;
          case LEN_J: ull = va_arg(valist, uintmax_t); break;
          case LEN_Z: ull = va_arg(valist, size_t); break;
          case LEN_T: ull = static_cast<unsigned long long>(va_arg(valist, ptrdiff_t)); break;
          default: ull = va_arg(valist, unsigned int); break;
        }
        out.PutAscii(FormatOne(strSpec + "ll" + static_cast<char>(wcConv), ull));
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        if (eLen == LEN_BIGL) {
          out.PutAscii(FormatOne(strSpec + "L" + static_cast<char>(wcConv), va_arg(valist, long double)));
        } else {
          out.PutAscii(FormatOne(strSpec + static_cast<char>(wcConv), va_arg(valist, double)));
        }
        break;
      case u'p': out.PutAscii(FormatOne(strSpec + "p", va_arg(valist, void*))); break;
      case u'c': {
        std::u16string wstr;
        int i = va_arg(valist, int);
        if (eLen == LEN_H) {
          auto u8 = static_cast<unsigned char>(i);
          // A single byte from 0x80 up is not a character in UTF-8.
          wstr += u8 < 0x80 ? static_cast<char16_t>(u8) : u'\xFFFD';
        } else {
          wstr += static_cast<char16_t>(i);
        }
        PutText(out, wstr, bLeft, lWidth);
        break;
      }
      case u's': {
        std::u16string wstr;
        if (eLen == LEN_H) {
          const char* sz = va_arg(valist, const char*);
          wstr = FromUtf8(sz ? sz : "(null)", lPrecision);
        } else {
          const char16_t* wsz = va_arg(valist, const char16_t*);
          if (wsz == nullptr) wsz = u"(null)";
          wstr.assign(wsz, lPrecision >= 0 ? WcsNLen(wsz, static_cast<size_t>(lPrecision)) : WcsLen(wsz));
        }
        PutText(out, wstr, bLeft, lWidth);
        break;
      }
      default:
        // %n and anything unknown: refuse the format.
        iResult = kWFormatBadFormat;
        break;
    }
    // The break in the default case leaves only the switch; this one ends the walk.
    if (iResult != 0) break;
  }
  va_end(valist);
  if (iResult == 0 && (out.Overflow() || out.Pos() > static_cast<size_t>(INT32_MAX))) iResult = kWFormatTooLong;
  if (iResult != 0) {
    a_wszDst[0] = 0;
    return iResult;
  }
  // Without overflow the position is at most the size less 1, so the terminator fits.
  a_wszDst[out.Pos()] = 0;
  return static_cast<int>(out.Pos());
}

}  // namespace cosstring

/*
 * Converts text between a code page and UTF-16 through one shared routine, Convert, which puts a
 * replacement where input cannot be converted and goes on. Both public conversions build the
 * converter's name, open a fresh converter for the call and close it again, so threads share no
 * conversion state. A result of -1 may leave part of the output already written. Null pointers and
 * refused code pages answer -1 without setting the last error.
 */
#include "osp_iconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osp_lasterror.h"

namespace osp {

namespace {

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// The byte order is named because iconv may put a byte order mark before the text when asked for
// plain "UTF-16".
const char s_szUtf16[] = "UTF-16BE";
#else
const char s_szUtf16[] = "UTF-16LE";
#endif

bool IsHighSurrogate(char16_t a_wc) { return a_wc >= 0xD800 && a_wc <= 0xDBFF; }
bool IsLowSurrogate(char16_t a_wc) { return a_wc >= 0xDC00 && a_wc <= 0xDFFF; }

// One pass of iconv with substitution: a_bFromUtf16 tells how far to step
// over input that cannot be converted. Answers the bytes written or -1.
int64_t Convert(const char* a_szTo, const char* a_szFrom, bool a_bFromUtf16, const char* a_pIn, size_t a_sizeIn,
                char* a_pOut, size_t a_sizeOut, const char* a_pReplace, size_t a_sizeReplace) {
  iconv_t cd = iconv_open(a_szTo, a_szFrom);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastErrorFromErrno();
    return -1;
  }
  char* pIn = const_cast<char*>(a_pIn);
  size_t sizeInLeft = a_sizeIn;
  char* pOut = a_pOut;
  size_t sizeOutLeft = a_sizeOut;
  int64_t i64Result = -1;
  for (;;) {
    // iconv moves the pointers and counts itself. After an error pIn stands at the offending input
    // and the output made so far is kept, so the loop can resume from there.
    size_t sizeRc = iconv(cd, &pIn, &sizeInLeft, &pOut, &sizeOutLeft);
    if (sizeRc != static_cast<size_t>(-1)) {
      // Stateful code pages (1258) may still hold a character back.
      if (iconv(cd, nullptr, nullptr, &pOut, &sizeOutLeft) == static_cast<size_t>(-1)) {
        SetLastErrorFromErrno();
        break;
      }
      i64Result = static_cast<int64_t>(a_sizeOut - sizeOutLeft);
      break;
    }
    // EILSEQ is input that cannot be converted, EINVAL a sequence cut off at the end of the input;
    // both are replaced. Other errors, such as E2BIG for a full output, end the conversion.
    if (errno != EILSEQ && errno != EINVAL) {
      SetLastErrorFromErrno();
      break;
    }
    if (sizeOutLeft < a_sizeReplace) {
      SetLastError(E2BIG);
      break;
    }
    std::memcpy(pOut, a_pReplace, a_sizeReplace);
    pOut += a_sizeReplace;
    sizeOutLeft -= a_sizeReplace;
    size_t sizeSkip = 1;
    // Code-page input is skipped one byte at a time, UTF-16 one unit at a time. A full surrogate
    // pair is skipped whole, so a character the code page lacks gives one '?' and not two. With an
    // odd byte left at the end only that byte is skipped.
    if (a_bFromUtf16) {
      sizeSkip = sizeInLeft < 2 ? sizeInLeft : 2;
      if (sizeInLeft >= 4) {
        char16_t wc1, wc2;
        std::memcpy(&wc1, pIn, 2);
        std::memcpy(&wc2, pIn + 2, 2);
        if (IsHighSurrogate(wc1) && IsLowSurrogate(wc2)) sizeSkip = 4;
      }
    }
    pIn += sizeSkip;
    sizeInLeft -= sizeSkip;
  }
  iconv_close(cd);
  return i64Result;
}

}  // namespace

bool IconvCodePageName(uint32_t a_u32CodePage, char* a_szName, size_t a_sizeName) {
  if (a_u32CodePage == 0 || a_u32CodePage == 9999 || a_szName == nullptr || a_sizeName == 0) return false;
  int iLength = std::snprintf(a_szName, a_sizeName, "CP%u", a_u32CodePage);
  // snprintf answers the length it wanted to write, so a value at or above the size means a cut
  // name: "CP1252" needs 7 bytes.
  return iLength > 0 && static_cast<size_t>(iLength) < a_sizeName;
}

int64_t IconvCodePageToUtf16(uint32_t a_u32CodePage, const char* a_szIn, size_t a_sizeIn, char16_t* a_wszOut,
                             size_t a_sizeOut) {
  char szName[32];
  if (a_szIn == nullptr || a_wszOut == nullptr || !IconvCodePageName(a_u32CodePage, szName, sizeof(szName))) {
    return -1;
  }
  const char16_t wcReplace = 0xFFFD;
  int64_t i64Bytes =
      Convert(s_szUtf16, szName, false, a_szIn, a_sizeIn, reinterpret_cast<char*>(a_wszOut),
              a_sizeOut * sizeof(char16_t), reinterpret_cast<const char*>(&wcReplace), sizeof(wcReplace));
  // Convert counts bytes, the caller counts units: 6 bytes are 3 units.
  return i64Bytes < 0 ? -1 : i64Bytes / 2;
}

int64_t IconvUtf16ToCodePage(uint32_t a_u32CodePage, const char16_t* a_wszIn, size_t a_sizeIn, char* a_szOut,
                             size_t a_sizeOut) {
  char szName[32];
  if (a_wszIn == nullptr || a_szOut == nullptr || !IconvCodePageName(a_u32CodePage, szName, sizeof(szName))) {
    return -1;
  }
  return Convert(szName, s_szUtf16, true, reinterpret_cast<const char*>(a_wszIn), a_sizeIn * sizeof(char16_t), a_szOut,
                 a_sizeOut, "?", 1);
}

}  // namespace osp

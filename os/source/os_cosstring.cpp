// Status names and the bounded text functions.
#include "os_cosstring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/core/cosstring_utf.h"
#include "internal/core/cosstring_wformat.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_console.h"
#include "osp_lasterror.h"
#include "osp_random.h"

using cosstring::Utf16ToUtf8;
using cosstring::WcsLen;
using cosstring::WcsNLen;

namespace {

// Failure numbers of the copy and append functions.
constexpr int kStrMissing = EINVAL;
// Reports a result that does not fit. The copy and append functions empty the destination before
// returning it, whereas kStrMissing comes back with the destination untouched. SStrTrim uses both
// numbers but leaves the destination as it was in either case.
constexpr int kStrTooLong = ERANGE;

// Sizes and counts print as %u in the messages.
unsigned U(size_t a_size) { return static_cast<unsigned>(a_size); }

// A count as a printf precision.
int Prec(size_t a_size) { return a_size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(a_size); }

// Folds only A to Z, whatever the locale, so the bytes of a multibyte UTF-8 character pass through
// unchanged.
char AsciiLower(char a_c) { return (a_c >= 'A' && a_c <= 'Z') ? static_cast<char>(a_c - 'A' + 'a') : a_c; }

// The cast matters where char is signed: std::isspace is undefined for negative values other than
// EOF, which bytes above 0x7F would become. What counts as space follows the C locale.
bool IsSpace(char a_c) { return std::isspace(static_cast<unsigned char>(a_c)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Status names

static char s_szStsName[32];

// Known codes return string literals, which stay valid for the whole run. An unlisted code falls
// out of the switch and is formatted into s_szStsName, so the next unlisted code overwrites the
// text an earlier call returned. A new status needs its own case here, or it shows up as a bare
// number.
const char* OsStsToString(EOSSTS a_eossts) {
  switch (a_eossts) {
    case OS_STS_SUCCESS: return "OS_STS_SUCCESS";
    case OS_STS_FAIL: return "OS_STS_FAIL";
    case OS_STS_LOWMEMORY: return "OS_STS_LOWMEMORY";
    case OS_STS_BADARG: return "OS_STS_BADARG";
    case OS_STS_BUSY: return "OS_STS_BUSY";
    case OS_STS_TIMEOUT: return "OS_STS_TIMEOUT";
    case OS_STS_ENDOFLIST: return "OS_STS_ENDOFLIST";
    case OS_STS_OFFLINE: return "OS_STS_OFFLINE";
    case OS_STS_CANCEL: return "OS_STS_CANCEL";
    case OS_STS_LOCKED: return "OS_STS_LOCKED";
    case OS_STS_UNLOCKED: return "OS_STS_UNLOCKED";
    case OS_STS_NOTCOMPLETE: return "OS_STS_NOTCOMPLETE";
    case OS_STS_RETRY: return "OS_STS_RETRY";
    case OS_STS_PROCESSEXITED: return "OS_STS_PROCESSEXITED";
    case OS_STS_NODATA: return "OS_STS_NODATA";
    case OS_STS_ECDOCUSTOMLEARNFAIL: return "OS_STS_ECDOCUSTOMLEARNFAIL";
    case OS_STS_NOTOWNER: return "OS_STS_NOTOWNER";
    case OS_STS_UPDATE: return "OS_STS_UPDATE";
    case OS_STS_BADXML: return "OS_STS_BADXML";
    case OS_STS_CRITICALERROR: return "OS_STS_CRITICALERROR";
    case OS_STS_FILE_NOTFOUND: return "OS_STS_FILE_NOTFOUND";
    case OS_STS_FILE_ACCESSDENIED: return "OS_STS_FILE_ACCESSDENIED";
    case OS_STS_FILE_CREATEFAILED: return "OS_STS_FILE_CREATEFAILED";
    case OS_STS_FILE_INUSE: return "OS_STS_FILE_INUSE";
    case OS_STS_FILE_ALREADYEXISTS: return "OS_STS_FILE_ALREADYEXISTS";
    case OS_STS_CALLBACK_CONTINUE: return "OS_STS_CALLBACK_CONTINUE";
    case OS_STS_CALLBACK_STOP: return "OS_STS_CALLBACK_STOP";
  }
  // Bounded by the shared buffer; the caller copies it at once.
  std::snprintf(s_szStsName, sizeof(s_szStsName), "unrecognized error...%d", static_cast<int>(a_eossts));
  return s_szStsName;
}

// ---------------------------------------------------------------------------
// Copy and append

int SStrCpy(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SStrCpy failed...%p %u %p", static_cast<void*>(a_szDst), U(a_sizeDst),
          static_cast<const void*>(a_szSrc));
    return kStrMissing;
  }
  // The scan stops at the destination size, so reaching that size already proves the text too
  // long. With a 4-byte buffer, "abc" gives 3 and fits with its terminator, while "abcd" gives 4
  // and is refused rather than cut.
  size_t sizeSrc = strnlen(a_szSrc, a_sizeDst);
  if (sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SStrCpy failed...<%s>", a_szSrc);
    a_szDst[0] = 0;
    return kStrTooLong;
  }
  // memmove, not memcpy, so source and destination may overlap. The terminator is written
  // separately because sizeSrc does not include it.
  std::memmove(a_szDst, a_szSrc, sizeSrc);
  a_szDst[sizeSrc] = 0;
  return 0;
}

// Copies at most a_sizeCount characters and ends the result itself, so the source needs no
// terminator within that count. Stopping at the count is a success; running out of buffer is not.
// For "abcdef" and a 4-byte buffer, a count of 3 gives "abc", while a count of 4 returns
// kStrTooLong and empties the buffer. A count of zero is rejected as a missing argument.
int SStrNcpy(char* a_szDst, size_t a_sizeDst, const char* a_szSrc, size_t a_sizeCount) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr || a_sizeCount == 0) {
    OSLOG(OS_LOG_ALWAYS, "SStrNcpy failed...%p %u %p %u", static_cast<void*>(a_szDst), U(a_sizeDst),
          static_cast<const void*>(a_szSrc), U(a_sizeCount));
    return kStrMissing;
  }
  // The smaller limit wins. Only when the count is at least the buffer size can the result reach
  // a_sizeDst, which is the overflow case tested next.
  size_t sizeSrc = strnlen(a_szSrc, a_sizeCount < a_sizeDst ? a_sizeCount : a_sizeDst);
  if (sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SStrNcpy failed...<%.*s>", Prec(a_sizeCount), a_szSrc);
    a_szDst[0] = 0;
    return kStrTooLong;
  }
  std::memmove(a_szDst, a_szSrc, sizeSrc);
  a_szDst[sizeSrc] = 0;
  return 0;
}

// Appends to the terminated text already in the buffer; a_sizeDst is the size of the whole buffer,
// not the space left. When the sum does not fit, the existing text is lost as well, unlike in
// SStrCatf, which keeps it.
int SStrCat(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SStrCat failed...%p %u %p", static_cast<void*>(a_szDst), U(a_sizeDst),
          static_cast<const void*>(a_szSrc));
    return kStrMissing;
  }
  size_t sizeDst = strnlen(a_szDst, a_sizeDst);
  // If the destination has no terminator within its size, sizeDst equals a_sizeDst and the source
  // is not measured. Otherwise the source is scanned only as far as the room left. In an 8-byte
  // buffer holding "abc", the room is 5: "defg" makes 7 and fits, "defgh" makes 8 and fails.
  size_t sizeSrc = sizeDst < a_sizeDst ? strnlen(a_szSrc, a_sizeDst - sizeDst) : 0;
  if (sizeDst >= a_sizeDst || sizeDst + sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SStrCat failed...<%s>", a_szSrc);
    a_szDst[0] = 0;
    return kStrTooLong;
  }
  std::memmove(a_szDst + sizeDst, a_szSrc, sizeSrc);
  a_szDst[sizeDst + sizeSrc] = 0;
  return 0;
}

// Appends at most a_sizeCount characters of the source. A count of zero passes the argument check
// here and appends nothing, whereas SWcsNcat returns kStrMissing for it.
int SStrNcat(char* a_szDst, size_t a_sizeDst, const char* a_szSrc, size_t a_sizeCount) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SStrNcat failed...%p %p %p %u", static_cast<void*>(a_szDst),
          reinterpret_cast<void*>(a_sizeDst), static_cast<const void*>(a_szSrc), U(a_sizeCount));
    return kStrMissing;
  }
  size_t sizeDst = strnlen(a_szDst, a_sizeDst);
  size_t sizeRoom = sizeDst < a_sizeDst ? a_sizeDst - sizeDst : 0;
  // Bounded by both the count and the room, so the source is not read beyond whichever is smaller.
  // Reaching sizeRoom means there is no place for the terminator.
  size_t sizeSrc = strnlen(a_szSrc, a_sizeCount < sizeRoom ? a_sizeCount : sizeRoom);
  if (sizeDst >= a_sizeDst || sizeDst + sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SStrNcat failed...<%.*s>", Prec(a_sizeCount), a_szSrc);
    a_szDst[0] = 0;
    return kStrTooLong;
  }
  std::memmove(a_szDst + sizeDst, a_szSrc, sizeSrc);
  a_szDst[sizeDst + sizeSrc] = 0;
  return 0;
}

// The wide counterpart of SStrCpy. Sizes are counted in char16_t units, not bytes: a caller
// passing sizeof of its array would claim twice the real room.
int SWcsCpy(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc) {
  if (a_wszDst == nullptr || a_sizeDst == 0 || a_wszSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SWcsCpy failed...%p %u %p", static_cast<void*>(a_wszDst), U(a_sizeDst),
          static_cast<const void*>(a_wszSrc));
    return kStrMissing;
  }
  size_t sizeSrc = WcsNLen(a_wszSrc, a_sizeDst);
  if (sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SWcsCpy failed...<%s>", Utf16ToUtf8(a_wszSrc).c_str());
    a_wszDst[0] = 0;
    return kStrTooLong;
  }
  // The length is in units while memmove counts bytes, hence the multiplication. The terminator on
  // the next line is indexed in units again.
  std::memmove(a_wszDst, a_wszSrc, sizeSrc * sizeof(char16_t));
  a_wszDst[sizeSrc] = 0;
  return 0;
}

// Follows the rules of SStrNcpy with size and count in char16_t units: the count may shorten the
// text silently, the buffer size may not.
int SWcsNcpy(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc, size_t a_sizeCount) {
  if (a_wszDst == nullptr || a_sizeDst == 0 || a_wszSrc == nullptr || a_sizeCount == 0) {
    OSLOG(OS_LOG_ALWAYS, "SWcsNcpy failed...%p %u %p %u", static_cast<void*>(a_wszDst), U(a_sizeDst),
          static_cast<const void*>(a_wszSrc), U(a_sizeCount));
    return kStrMissing;
  }
  size_t sizeSrc = WcsNLen(a_wszSrc, a_sizeCount < a_sizeDst ? a_sizeCount : a_sizeDst);
  if (sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SWcsNcpy failed...<%s>", Utf16ToUtf8(a_wszSrc, a_sizeCount).c_str());
    a_wszDst[0] = 0;
    return kStrTooLong;
  }
  std::memmove(a_wszDst, a_wszSrc, sizeSrc * sizeof(char16_t));
  a_wszDst[sizeSrc] = 0;
  return 0;
}

// Follows the rules of SStrCat in char16_t units, including the loss of the existing text when the
// sum does not fit.
int SWcsCat(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc) {
  if (a_wszDst == nullptr || a_sizeDst == 0 || a_wszSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SWcsCat failed...%p %u %p", static_cast<void*>(a_wszDst), U(a_sizeDst),
          static_cast<const void*>(a_wszSrc));
    return kStrMissing;
  }
  size_t sizeDst = WcsNLen(a_wszDst, a_sizeDst);
  size_t sizeSrc = sizeDst < a_sizeDst ? WcsNLen(a_wszSrc, a_sizeDst - sizeDst) : 0;
  if (sizeDst >= a_sizeDst || sizeDst + sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SWcsCat failed...<%s>", Utf16ToUtf8(a_wszSrc).c_str());
    a_wszDst[0] = 0;
    return kStrTooLong;
  }
  std::memmove(a_wszDst + sizeDst, a_wszSrc, sizeSrc * sizeof(char16_t));
  a_wszDst[sizeDst + sizeSrc] = 0;
  return 0;
}

// Appends at most a_sizeCount units. Both the existing text and the added part count against
// a_sizeDst, together with one unit for the terminator.
int SWcsNcat(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszSrc, size_t a_sizeCount) {
  if (a_wszDst == nullptr || a_sizeDst == 0 || a_wszSrc == nullptr || a_sizeCount == 0) {
    OSLOG(OS_LOG_ALWAYS, "SWcsNcat failed...%p %u %p %u", static_cast<void*>(a_wszDst), U(a_sizeDst),
          static_cast<const void*>(a_wszSrc), U(a_sizeCount));
    return kStrMissing;
  }
  size_t sizeDst = WcsNLen(a_wszDst, a_sizeDst);
  size_t sizeRoom = sizeDst < a_sizeDst ? a_sizeDst - sizeDst : 0;
  size_t sizeSrc = WcsNLen(a_wszSrc, a_sizeCount < sizeRoom ? a_sizeCount : sizeRoom);
  if (sizeDst >= a_sizeDst || sizeDst + sizeSrc >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SWcsNcat failed...<%s>", Utf16ToUtf8(a_wszSrc, a_sizeCount).c_str());
    a_wszDst[0] = 0;
    return kStrTooLong;
  }
  std::memmove(a_wszDst + sizeDst, a_wszSrc, sizeSrc * sizeof(char16_t));
  a_wszDst[sizeDst + sizeSrc] = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Formatting

// The shared body of the narrow formatters; a_szName names the caller in
// the messages.
static int FormatInto(const char* a_szName, char* a_szDst, size_t a_sizeDst, const char* a_szFormat, va_list a_valist)
    OS_PRINTF_FORMAT(4, 0);

// Returns the length without the terminator, or -1. Bad arguments leave the buffer alone; a
// formatting error or a result that is too long empties it, so callers see the full text or none
// of it. The list is used up by the call, and va_end remains the job of whoever started it.
static int FormatInto(const char* a_szName, char* a_szDst, size_t a_sizeDst, const char* a_szFormat, va_list a_valist) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szFormat == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "%s failed...%p %u %p", a_szName, static_cast<void*>(a_szDst), U(a_sizeDst),
          static_cast<const void*>(a_szFormat));
    return -1;
  }
  int iLen = std::vsnprintf(a_szDst, a_sizeDst, a_szFormat, a_valist);
  // vsnprintf returns the length the full text would have had, so a value equal to the size
  // already means the last character was cut. In an 8-byte buffer, 7 is the longest result
  // accepted.
  if (iLen < 0 || static_cast<size_t>(iLen) >= a_sizeDst) {
    a_szDst[0] = 0;
    OSLOG(OS_LOG_ALWAYS, "%s failed...<%s>", a_szName, a_szFormat);
    return -1;
  }
  return iLen;
}

int SStrVprintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, va_list a_valist) {
  return FormatInto("SStrVprintf", a_szDst, a_sizeDst, a_szFormat, a_valist);
}

// Resets the thread-visible last error to 0 on success, which SStrVprintf and SMbsPrintf do not
// do. Code that needs an earlier error value must read it before calling this, and the same goes
// for callers of OsGuidToString, which formats through here.
int SStrPrintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) {
  va_list valist;
  va_start(valist, a_szFormat);
  int iLen = FormatInto("SStrPrintf", a_szDst, a_sizeDst, a_szFormat, valist);
  va_end(valist);
  if (iLen >= 0) osp::SetLastError(0);
  return iLen;
}

int SMbsPrintf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) {
  va_list valist;
  va_start(valist, a_szFormat);
  int iLen = FormatInto("SMbsPrintf", a_szDst, a_sizeDst, a_szFormat, valist);
  va_end(valist);
  return iLen;
}

// Formats directly behind the existing text and returns the length of the combined text, not just
// of the added part. It does not use FormatInto, because that would empty the buffer it is given
// on failure and could not report the total.
int SStrCatf(char* a_szDst, size_t a_sizeDst, const char* a_szFormat, ...) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szFormat == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SStrCatf failed...%p %u %p", static_cast<void*>(a_szDst), U(a_sizeDst),
          static_cast<const void*>(a_szFormat));
    return -1;
  }
  size_t sizeDst = strnlen(a_szDst, a_sizeDst);
  if (sizeDst >= a_sizeDst) {
    // No terminator inside the buffer: there is no text to keep.
    a_szDst[0] = 0;
    OSLOG(OS_LOG_ALWAYS, "SStrCatf failed...<%s>", a_szFormat);
    return -1;
  }
  va_list valist;
  va_start(valist, a_szFormat);
  int iLen = std::vsnprintf(a_szDst + sizeDst, a_sizeDst - sizeDst, a_szFormat, valist);
  va_end(valist);
  // The room includes the terminator's place. With 5 characters in an 8-byte buffer the room is 3,
  // so an added text of 2 fits and one of 3 is refused.
  if (iLen < 0 || static_cast<size_t>(iLen) >= a_sizeDst - sizeDst) {
    a_szDst[sizeDst] = 0;  // the existing text stays, nothing is added
    OSLOG(OS_LOG_ALWAYS, "SStrCatf failed...<%s>", a_szFormat);
    return -1;
  }
  return static_cast<int>(sizeDst) + iLen;
}

// Leaves the formatting to cosstring::WideFormat and treats any negative result as failure. The
// size is in char16_t units. This function does no clearing of its own when the formatting fails.
int SWcsPrintf(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszFormat, ...) {
  if (a_wszDst == nullptr || a_sizeDst == 0 || a_wszFormat == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SWcsPrintf failed...%p %u %p", static_cast<void*>(a_wszDst), U(a_sizeDst),
          static_cast<const void*>(a_wszFormat));
    return -1;
  }
  va_list valist;
  va_start(valist, a_wszFormat);
  int iLen = cosstring::WideFormat(a_wszDst, a_sizeDst, a_wszFormat, valist);
  va_end(valist);
  if (iLen < 0) {
    OSLOG(OS_LOG_ALWAYS, "SWcsPrintf failed...<%s>", Utf16ToUtf8(a_wszFormat).c_str());
    return -1;
  }
  return iLen;
}

// ---------------------------------------------------------------------------
// Numbers and hexadecimal texts

// Writes the digits of a magnitude; the sign is the caller's.
static char* FromNum(const char* a_szName, bool a_bNegative, uint64_t a_u64Magnitude, char* a_szDst, size_t a_sizeDst,
                     int a_iRadix) {
  // Radix 36 is the limit because the digit string below has 36 characters; below 2 the division
  // loop would not end or would divide by zero.
  if (a_szDst == nullptr || a_sizeDst == 0 || a_iRadix < 2 || a_iRadix > 36) {
    OSLOG(OS_LOG_ALWAYS, "%s failed...%p %u", a_szName, static_cast<void*>(a_szDst), U(a_sizeDst));
    return nullptr;
  }
  // The longest case is a 64-bit value in radix 2: 64 digits, and with room for a sign and the
  // terminator 66 bytes would do.
  char szDigits[72];
  size_t sizeAt = sizeof(szDigits) - 1;
  szDigits[sizeAt] = 0;
  // Digits come out lowest first, so they are stored from the end of the array backwards. 255 in
  // radix 16 stores 'f', then 'f' before it. Testing at the bottom lets zero produce one digit,
  // "0".
  do {
    szDigits[--sizeAt] = "0123456789abcdefghijklmnopqrstuvwxyz"[a_u64Magnitude % static_cast<unsigned>(a_iRadix)];
    a_u64Magnitude /= static_cast<unsigned>(a_iRadix);
  } while (a_u64Magnitude != 0);
  if (a_bNegative) szDigits[--sizeAt] = '-';
  size_t sizeText = sizeof(szDigits) - 1 - sizeAt;
  // A result that does not fit gives back the destination holding an empty text, while bad
  // arguments give nullptr. A caller testing only for nullptr will not notice the first case.
  if (sizeText >= a_sizeDst) {
    a_szDst[0] = 0;
    OSLOG(OS_LOG_ALWAYS, "%s failed...<%s>", a_szName, szDigits + sizeAt);
    return a_szDst;
  }
  // The extra byte copies the terminator placed at the end of szDigits.
  std::memcpy(a_szDst, szDigits + sizeAt, sizeText + 1);
  return a_szDst;
}

char* SStrFromNum(int32_t a_i32Value, char* a_szDst, size_t a_sizeDst, int a_iRadix) {
  // Only radix 10 shows a sign; the others show the 32-bit pattern.
  bool bNegative = a_iRadix == 10 && a_i32Value < 0;
  // Widening to 64 bits before the unsigned subtraction gives the right magnitude even for the
  // lowest value, -2147483648, whose positive counterpart no int32_t can hold. In other radixes
  // the cast through uint32_t keeps the pattern at 32 bits: -1 in radix 16 is "ffffffff", not
  // sixteen digits.
  uint64_t u64 =
      bNegative ? 0u - static_cast<uint64_t>(static_cast<int64_t>(a_i32Value)) : static_cast<uint32_t>(a_i32Value);
  return FromNum("SStrFromNum", bNegative, u64, a_szDst, a_sizeDst, a_iRadix);
}

char* SStrFromNum64(int64_t a_i64Value, char* a_szDst, size_t a_sizeDst, int a_iRadix) {
  bool bNegative = a_iRadix == 10 && a_i64Value < 0;
  // Subtracting in unsigned arithmetic wraps in a defined way, so INT64_MIN yields its magnitude
  // 2^63 without signed overflow. Other radixes show the 64-bit pattern, so -1 in radix 16 has
  // sixteen 'f' digits.
  uint64_t u64 = bNegative ? 0u - static_cast<uint64_t>(a_i64Value) : static_cast<uint64_t>(a_i64Value);
  return FromNum("SStrFromNum64", bNegative, u64, a_szDst, a_sizeDst, a_iRadix);
}

// Writes exactly eight lower-case digits with leading zeros and no prefix, and returns 8, or 0 on
// failure. 0x1a2b becomes "00001a2b". The buffer needs 9 bytes.
int PtrToStr(char* a_szDst, size_t a_sizeDst, uint32_t a_u32Value) {
  if (a_szDst == nullptr || a_sizeDst == 0) {
    OSLOG(OS_LOG_ALWAYS, "PtrToStr failed...%p %u", static_cast<void*>(a_szDst), U(a_sizeDst));
    return 0;
  }
  if (a_sizeDst < 9) {
    a_szDst[0] = 0;
    OSLOG(OS_LOG_ALWAYS, "a_lValueSizeInBytes too small...");
    return 0;
  }
  // Fills from the right, since each step takes the lowest four bits; running the fixed eight
  // steps is what produces the leading zeros.
  for (int i = 7; i >= 0; --i) {
    a_szDst[i] = "0123456789abcdef"[a_u32Value & 0xF];
    a_u32Value >>= 4;
  }
  a_szDst[8] = 0;
  return 8;
}

namespace {

// Each byte's hexadecimal digit value, 255 for a byte that is no digit.
constexpr struct HexTable {
  uint8_t au8[256];
  // The order matters: every entry is first marked as no digit, then the 22 digit characters
  // overwrite their own entries. The value initialisation of au8 lets the constructor run in a
  // constant expression.
  constexpr HexTable() : au8() {
    for (int i = 0; i < 256; ++i) au8[i] = 255;
    for (int i = 0; i < 10; ++i) au8['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
      au8['a' + i] = static_cast<uint8_t>(10 + i);
      au8['A' + i] = static_cast<uint8_t>(10 + i);
    }
  }
} s_hextable;

// Without the cast, a negative char would index in front of the table; with it, every byte value
// lands within the 256 entries.
uint8_t HexDigit(char a_c) { return s_hextable.au8[static_cast<unsigned char>(a_c)]; }

// Reads digits until the limit or the first character that is no digit, and returns what it has so
// far. "12zz" gives 0x12, and null or a text without digits gives 0, so an error cannot be told
// from a real zero. Beyond 16 digits the earliest ones are shifted out at the top.
uint64_t HexRead(const char* a_szText, size_t a_sizeMaxDigits) {
  if (a_szText == nullptr) return 0;
  // The prefix does not count against the limit: "0x12345" with a limit of 2 gives 0x12. The
  // second character is read only after the first proved to be '0', so an empty text is not read
  // past its terminator.
  if (a_szText[0] == '0' && (a_szText[1] == 'x' || a_szText[1] == 'X')) a_szText += 2;
  uint64_t u64 = 0;
  for (size_t i = 0; i < a_sizeMaxDigits; ++i) {
    uint8_t u8 = HexDigit(a_szText[i]);
    // The terminator is no digit either, which is what ends the loop for callers passing SIZE_MAX.
    if (u8 == 255) break;
    u64 = (u64 << 4) | u8;
  }
  return u64;
}

}  // namespace

// Keeps the low 32 bits when there are more than eight significant digits: "123456789" gives
// 0x23456789.
uint32_t SStrHexToU32(const char* a_szText) { return static_cast<uint32_t>(HexRead(a_szText, SIZE_MAX)); }

uint64_t SStrHexToU64(const char* a_szText) { return HexRead(a_szText, SIZE_MAX); }

uintptr_t SStrHexToPtr(const char* a_szText) { return static_cast<uintptr_t>(HexRead(a_szText, SIZE_MAX)); }

uint32_t SStrHexToU32N(const char* a_szText, size_t a_sizeMaxDigits) {
  return static_cast<uint32_t>(HexRead(a_szText, a_sizeMaxDigits));
}

// ---------------------------------------------------------------------------
// Searches, edits and tests

// A full substring search over at most a_sizeMax characters of the text.
static char* Find(const char* a_szText, const char* a_szPattern, size_t a_sizeMax, bool a_bIgnoreCase) {
  // An empty pattern matches only an empty text, unlike strstr, which would return the start of
  // any text. StrStartsWith and StrEndsWith hold to the same rule.
  if (a_szPattern[0] == 0) {
    return (a_szText[0] == 0 && a_sizeMax != 0) ? const_cast<char*>(a_szText) : nullptr;
  }
  for (size_t i = 0; i < a_sizeMax && a_szText[i] != 0; ++i) {
    size_t j = 0;
    // The whole match must lie within a_sizeMax, not just its start. Looking for "cd" in "abcd"
    // with a maximum of 3 stops at i = 2, j = 1, because position 3 is out of bounds. The bound is
    // tested before the character is read, so the text needs no terminator inside the maximum.
    while (a_szPattern[j] != 0 && i + j < a_sizeMax && a_szText[i + j] != 0 &&
           (a_bIgnoreCase ? AsciiLower(a_szText[i + j]) == AsciiLower(a_szPattern[j])
                          : a_szText[i + j] == a_szPattern[j])) {
      ++j;
    }
    if (a_szPattern[j] == 0) return const_cast<char*>(a_szText + i);
  }
  return nullptr;
}

char* StrIstr(const char* a_szText, const char* a_szPattern) {
  if (a_szText == nullptr || a_szPattern == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "StrIstr failed...%p %p", static_cast<const void*>(a_szText),
          static_cast<const void*>(a_szPattern));
    return nullptr;
  }
  return Find(a_szText, a_szPattern, SIZE_MAX, true);
}

char* StrNstr(const char* a_szText, const char* a_szPattern, size_t a_sizeMax, bool a_bIgnoreCase) {
  if (a_szText == nullptr || a_szPattern == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "StrNstr failed...%p %p", static_cast<const void*>(a_szText),
          static_cast<const void*>(a_szPattern));
    return nullptr;
  }
  return Find(a_szText, a_szPattern, a_sizeMax, a_bIgnoreCase);
}

bool StrStartsWith(const char* a_szText, const char* a_szPrefix, bool a_bIgnoreCase) {
  if (a_szText == nullptr || a_szPrefix == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "StrStartsWith failed...%p %p", static_cast<const void*>(a_szText),
          static_cast<const void*>(a_szPrefix));
    return false;
  }
  size_t sizePrefix = std::strlen(a_szPrefix);
  if (sizePrefix == 0) return a_szText[0] == 0;
  // Rejects a text shorter than the prefix without measuring all of a long text.
  if (strnlen(a_szText, sizePrefix) < sizePrefix) return false;
  return a_bIgnoreCase ? cosstring::CompareNoCaseN(a_szText, a_szPrefix, sizePrefix) == 0
                       : std::strncmp(a_szText, a_szPrefix, sizePrefix) == 0;
}

bool StrEndsWith(const char* a_szText, const char* a_szSuffix, bool a_bIgnoreCase) {
  if (a_szText == nullptr || a_szSuffix == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "StrEndsWith failed...%p %p", static_cast<const void*>(a_szText),
          static_cast<const void*>(a_szSuffix));
    return false;
  }
  size_t sizeSuffix = std::strlen(a_szSuffix);
  size_t sizeText = std::strlen(a_szText);
  if (sizeSuffix == 0) return sizeText == 0;
  if (sizeSuffix > sizeText) return false;
  // Valid only because the suffix was just shown to be no longer than the text. The tail has the
  // suffix's length, so comparing whole strings is enough.
  const char* szTail = a_szText + sizeText - sizeSuffix;
  return a_bIgnoreCase ? cosstring::CompareNoCase(szTail, a_szSuffix) == 0 : std::strcmp(szTail, a_szSuffix) == 0;
}

// Edits the text in place within a_sizeText bytes. Returns OS_STS_NODATA when nothing matched and
// OS_STS_FAIL when a replacement would not fit; with a_bAll, replacements made before that point
// remain. The search and replacement texts must not lie inside the edited buffer, since their
// lengths are taken once and the buffer moves beneath them.
EOSSTS SStrReplace(char* a_szText, size_t a_sizeText, const char* a_szSearch, const char* a_szReplace, bool a_bAll) {
  // An empty search text would match everywhere without end.
  if (a_szText == nullptr || a_sizeText == 0 || a_szSearch == nullptr || a_szReplace == nullptr || a_szSearch[0] == 0) {
    OSLOG(OS_LOG_ERROR, "null argument...%p %d %p %p <%.*s> <%s> <%s>", static_cast<void*>(a_szText),
          static_cast<int>(a_sizeText), static_cast<const void*>(a_szSearch), static_cast<const void*>(a_szReplace),
          a_szText ? Prec(a_sizeText) : 0, a_szText ? a_szText : "", a_szSearch ? a_szSearch : "",
          a_szReplace ? a_szReplace : "");
    return OS_STS_FAIL;
  }
  size_t sizeText = strnlen(a_szText, a_sizeText);
  if (sizeText >= a_sizeText) {
    OSLOG(OS_LOG_ERROR, "buffer overflow...<%.*s> %d <%s> <%s>", Prec(a_sizeText), a_szText,
          static_cast<int>(a_sizeText), a_szSearch, a_szReplace);
    return OS_STS_FAIL;
  }
  size_t sizeSearch = std::strlen(a_szSearch);
  size_t sizeReplace = std::strlen(a_szReplace);
  char* szAt = std::strstr(a_szText, a_szSearch);
  if (szAt == nullptr) return OS_STS_NODATA;
  while (szAt != nullptr) {
    size_t sizeAt = static_cast<size_t>(szAt - a_szText);
    size_t sizeRest = sizeText - sizeAt - sizeSearch;  // after the occurrence
    // Only a longer replacement can overflow, and the check comes before any byte moves, so the
    // current occurrence is still intact on failure.
    if (sizeReplace > sizeSearch) {
      size_t sizeNew = sizeText + (sizeReplace - sizeSearch);
      if (sizeNew >= a_sizeText) {
        OSLOG(OS_LOG_ERROR, "buffer overflow...<%s> %d <%s> <%s>", a_szText, static_cast<int>(a_sizeText), a_szSearch,
              a_szReplace);
        return OS_STS_FAIL;
      }
    }
    // The tail has to move before the replacement is written, or a longer replacement would
    // overwrite it. Turning "-" into "--" in "a-b" moves "b" and its terminator, sizeRest + 1 = 2
    // bytes, from index 2 to index 3.
    std::memmove(szAt + sizeReplace, szAt + sizeSearch, sizeRest + 1);
    std::memcpy(szAt, a_szReplace, sizeReplace);
    sizeText = sizeText - sizeSearch + sizeReplace;
    if (!a_bAll) break;
    // Continues behind the inserted text, so a replacement containing the search text is not
    // matched again; "-" to "--" would otherwise go on until the buffer was full.
    szAt = std::strstr(szAt + sizeReplace, a_szSearch);
  }
  return OS_STS_SUCCESS;
}

// Pass the text on the first call and null afterwards with the same context. The text is modified:
// the delimiter after each token becomes a terminator, and the tokens point into the caller's
// buffer. Runs of delimiters count as one, so "a,,b" split at "," gives "a" and "b" with no empty
// token between them.
char* SStrTok(char* a_szText, const char* a_szDelimiters, char** a_pszContext) {
  if (a_szDelimiters == nullptr || a_pszContext == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SStrTok failed...%p %p", static_cast<const void*>(a_szDelimiters),
          static_cast<void*>(a_pszContext));
    return nullptr;
  }
  char* sz = a_szText != nullptr ? a_szText : *a_pszContext;
  if (sz == nullptr) return nullptr;
  sz += std::strspn(sz, a_szDelimiters);
  if (*sz == 0) {
    *a_pszContext = sz;
    return nullptr;
  }
  // At the end of the text the context is left on the terminator rather than behind it, so the
  // next call finds an empty rest and returns nullptr.
  char* szEnd = sz + std::strcspn(sz, a_szDelimiters);
  if (*szEnd != 0) {
    *szEnd = 0;
    *a_pszContext = szEnd + 1;
  } else {
    *a_pszContext = szEnd;
  }
  return sz;
}

int SStrTrim(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "SStrTrim failed...%p %u %p", static_cast<void*>(a_szDst), U(a_sizeDst),
          static_cast<const void*>(a_szSrc));
    return kStrMissing;
  }
  const char* szBegin = a_szSrc;
  while (IsSpace(*szBegin)) ++szBegin;
  // The terminator is not a space, so a blank text leaves szBegin on it; the end then equals the
  // start and the result is an empty text.
  const char* szEnd = szBegin + std::strlen(szBegin);
  while (szEnd > szBegin && IsSpace(szEnd[-1])) --szEnd;
  size_t size = static_cast<size_t>(szEnd - szBegin);
  // Only the trimmed length has to fit: "  ab " needs 3 bytes. On failure the destination keeps
  // its content, which matters when it is also the source.
  if (size >= a_sizeDst) {
    OSLOG(OS_LOG_ALWAYS, "SStrTrim failed...<%.*s>", Prec(size), szBegin);
    return kStrTooLong;
  }
  std::memmove(a_szDst, szBegin, size);  // the destination may be the source
  a_szDst[size] = 0;
  return 0;
}

char* SStrSkipSpace(const char* a_szSrc) {
  if (a_szSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szSrc is null...");
    return nullptr;
  }
  while (IsSpace(*a_szSrc)) ++a_szSrc;
  return const_cast<char*>(a_szSrc);
}

char* SStrSkipToSpace(const char* a_szSrc) {
  if (a_szSrc == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szSrc is null...");
    return nullptr;
  }
  while (*a_szSrc != 0 && !IsSpace(*a_szSrc)) ++a_szSrc;
  return const_cast<char*>(a_szSrc);
}

// Returns the length, or -1 if no terminator appears within a_sizeMax characters. The maximum
// therefore has to exceed the length: "abc" needs at least 4.
int64_t SStrLen(const char* a_szText, size_t a_sizeMax) {
  if (a_szText == nullptr) return -1;
  size_t size = strnlen(a_szText, a_sizeMax);
  if (size >= a_sizeMax) {
    // Never read past the maximum, even to show the text.
    OSLOG(OS_LOG_ALWAYS, "SStrLen failed...<%16.*s>", Prec(a_sizeMax < 16 ? a_sizeMax : 16), a_szText);
    return -1;
  }
  return static_cast<int64_t>(size);
}

// An empty text passes, since no character fails the test; callers needing a number must check the
// length too, as OsVersionParse does.
bool SStrIsDigits(const char* a_szText) {
  if (a_szText == nullptr) return false;
  for (; *a_szText != 0; ++a_szText) {
    if (*a_szText < '0' || *a_szText > '9') return false;
  }
  return true;
}

// Returns 0 for a match and 1 otherwise, in the style of strcmp; null arguments count as no match.
// '?' stands for one character and '*' for any run, including none. The comparison is
// case-sensitive.
int SStrWildcardMatch(const char* a_szPattern, const char* a_szText) {
  if (a_szPattern == nullptr || a_szText == nullptr) return 1;
  const char* p = a_szPattern;
  const char* t = a_szText;
  while (*t != 0 && *p != '*') {
    if (*p != *t && *p != '?') return 1;
    ++p;
    ++t;
  }
  // Here either the text is used up or p is at a '*'.
  const char* pMark = nullptr;
  const char* tMark = nullptr;
  while (*t != 0) {
    // A '*' at the end accepts whatever is left. Otherwise the run is first taken as empty, and
    // the position behind the '*' is remembered with the next place in the text to retry from.
    if (*p == '*') {
      if (*++p == 0) return 0;
      pMark = p;
      tMark = t + 1;
    } else if (*p != 0 && (*p == *t || *p == '?')) {
      ++p;
      ++t;
    } else {
      // On a mismatch the latest '*' takes in one more character. For "*ab" on "aab", 'b' fails
      // against the second 'a', so matching restarts there and succeeds. pMark is set by now,
      // because this loop is entered with text left only when p is at a '*'.
      p = pMark;
      t = tMark++;
    }
  }
  while (*p == '*') ++p;
  return *p == 0 ? 0 : 1;
}

// Null and a text that cannot be converted both give 0, the second with a log entry.
size_t SStrUtf8WideLength(const char* a_szUtf8) {
  if (a_szUtf8 == nullptr) return 0;
  int64_t i64 = cosstring::Utf8WideLength(a_szUtf8);
  if (i64 < 0) {
    OSLOG(OS_LOG_ALWAYS, "MultiByteToWideChar failed <%s>", a_szUtf8);
    return 0;
  }
  return static_cast<size_t>(i64);
}

char* OsStrDup(const char* a_szSrc, const char* a_szFile, int a_iLine, size_t a_sizeExtra, size_t a_sizeLength) {
  if (a_szSrc == nullptr) return nullptr;
  // A length of zero means the whole source. A given length limits the copy but is also reserved
  // in full: "abc" with length 10 and extra 4 takes 4 + 10 + 1 = 15 bytes, of which 3 are copied.
  size_t sizeCopy = a_sizeLength == 0 ? std::strlen(a_szSrc) : strnlen(a_szSrc, a_sizeLength);
  size_t sizeLength = a_sizeLength == 0 ? sizeCopy : a_sizeLength;
  if (sizeLength > SIZE_MAX - 1 - a_sizeExtra) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  size_t sizeBlock = a_sizeExtra + sizeLength + 1;
  auto* sz = static_cast<char*>(OsMemAlloc(sizeBlock, a_szFile, a_iLine, OS_LOG_MEM, true, nullptr));
  if (sz == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  // Clearing the block supplies the terminator, which is not copied, and leaves the unused length
  // and the extra bytes zero.
  std::memset(sz, 0, sizeBlock);
  std::memcpy(sz, a_szSrc, sizeCopy);
  return sz;
}

// ---------------------------------------------------------------------------
// GUIDs and versions

bool OsGuidToString(char* a_szDst, size_t a_sizeDst, const OsGuid* a_posguid, bool a_bBraces) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_posguid == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null argument...");
    return false;
  }
  const uint8_t* pu8 = a_posguid->au8Data4;
  // Success gives 36 characters, or 38 with braces, so the buffer needs 37 or 39 bytes. SStrPrintf
  // returns -1 and empties the buffer when it is smaller, which the comparison turns into false.
  return SStrPrintf(a_szDst, a_sizeDst, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", a_bBraces ? "{" : "",
                    a_posguid->u32Data1, a_posguid->u16Data2, a_posguid->u16Data3, pu8[0], pu8[1], pu8[2], pu8[3],
                    pu8[4], pu8[5], pu8[6], pu8[7], a_bBraces ? "}" : "") > 0;
}

// Either output may be null. A failing random source puts its number in the last error and leaves
// both outputs untouched.
bool OsGuidCreate(char* a_szDst, size_t a_sizeDst, OsGuid* a_posguid, bool a_bBraces) {
  // Random bytes marked as a version-4 (random) GUID of the standard variant.
  uint8_t au8[16];
  if (int iErr = osp::RandomBytes(au8, sizeof(au8)); iErr != 0) {
    osp::SetLastError(static_cast<uint32_t>(iErr));
    return false;
  }
  OsGuid osguid;
  std::memcpy(&osguid.u32Data1, au8, 4);
  std::memcpy(&osguid.u16Data2, au8 + 4, 2);
  std::memcpy(&osguid.u16Data3, au8 + 6, 2);
  std::memcpy(osguid.au8Data4, au8 + 8, 8);
  // Replaces the top four bits with the version: 0xabcd becomes 0x4bcd. The next line sets the top
  // two bits of the first data byte to binary 10, so 0xff becomes 0xbf.
  osguid.u16Data3 = static_cast<uint16_t>((osguid.u16Data3 & 0x0FFF) | 0x4000);
  osguid.au8Data4[0] = static_cast<uint8_t>((osguid.au8Data4[0] & 0x3F) | 0x80);
  // Stored before the text is formatted, so a false return caused by a small text buffer still
  // leaves a new GUID here.
  if (a_posguid != nullptr) *a_posguid = osguid;
  if (a_szDst != nullptr) {
    if (!OsGuidToString(a_szDst, a_sizeDst, &osguid, a_bBraces)) return false;
    for (char* sz = a_szDst; *sz != 0; ++sz) *sz = AsciiLower(*sz);
  }
  return true;
}

bool OsGuidFromString(OsGuid* a_posguid, const char* a_szText, bool a_bBraces) {
  if (a_posguid == nullptr || a_szText == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "null argument...");
    return false;
  }
  // Cleared first and filled only after the whole text has passed, so a malformed text leaves an
  // all-zero GUID instead of a partial one.
  std::memset(a_posguid, 0, sizeof(*a_posguid));
  size_t sizeText = std::strlen(a_szText);
  size_t sizeWant = a_bBraces ? 38 : 36;
  if (sizeText != sizeWant) {
    if (a_bBraces) {
      OSTRACE(OS_LOG_TRACE, "invalid guid, not 38 characters...<%s>", a_szText);
    } else {
      OSTRACE(OS_LOG_TRACE, "invalid guid, not 36 characters...<%s>", a_szText);
    }
    return false;
  }
  size_t sizeOffset = a_bBraces ? 1 : 0;
  uint8_t au8[16];
  size_t sizeDigits = 0;
  // Checks the form and gathers digits in one pass. The opening brace is handled before sizeOffset
  // is subtracted, so the subtraction cannot wrap. The 36 inner characters less four dashes give
  // 32 digits, which fill all 16 bytes of au8.
  for (size_t i = 0; i < sizeWant; ++i) {
    char c = a_szText[i];
    bool bGood;
    if (a_bBraces && i == 0) {
      bGood = c == '{';
    } else if (a_bBraces && i == 37) {
      bGood = c == '}';
    } else if (i - sizeOffset == 8 || i - sizeOffset == 13 || i - sizeOffset == 18 || i - sizeOffset == 23) {
      bGood = c == '-';
    } else {
      bGood = HexDigit(c) != 255;
      if (bGood) {
        // Even digits start a byte with its high half and odd ones add the low half, so "a7"
        // becomes 0xa0 and then 0xa7.
        if (sizeDigits % 2 == 0) {
          au8[sizeDigits / 2] = static_cast<uint8_t>(HexDigit(c) << 4);
        } else {
          au8[sizeDigits / 2] = static_cast<uint8_t>(au8[sizeDigits / 2] | HexDigit(c));
        }
        ++sizeDigits;
      }
    }
    if (!bGood) {
      OSTRACE(OS_LOG_TRACE, "invalid guid at %d...<%s>", static_cast<int>(i), a_szText);
      return false;
    }
  }
  // Puts the bytes together by value, highest first, so the result does not depend on the
  // machine's byte order: "12345678" becomes 0x12345678.
  a_posguid->u32Data1 = (static_cast<uint32_t>(au8[0]) << 24) | (static_cast<uint32_t>(au8[1]) << 16) |
                        (static_cast<uint32_t>(au8[2]) << 8) | au8[3];
  a_posguid->u16Data2 = static_cast<uint16_t>((au8[4] << 8) | au8[5]);
  a_posguid->u16Data3 = static_cast<uint16_t>((au8[6] << 8) | au8[7]);
  std::memcpy(a_posguid->au8Data4, au8 + 8, 8);
  return true;
}

// A decimal field; values beyond the 32-bit range stay at its top.
static int32_t VersionField(const char* a_sz, size_t a_sizeDigits) {
  int64_t i64 = 0;
  for (size_t i = 0; i < a_sizeDigits && a_sz[i] >= '0' && a_sz[i] <= '9'; ++i) {
    i64 = i64 * 10 + (a_sz[i] - '0');
    // Checking after each digit keeps the 64-bit total far from overflow, however many digits
    // follow.
    if (i64 > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(i64);
}

// Accepts eight digits without dots, or up to four decimal fields separated by dots. Fields that
// are absent or empty become 0, so "1..2" gives 1, 0, 2, 0. Once the pointers are accepted, the
// outputs are zeroed before the text is examined, so a text refused with OS_STS_BADARG leaves four
// zeros.
EOSSTS OsVersionParse(const char* a_szText, int32_t* a_pi32Major, int32_t* a_pi32Minor, int32_t* a_pi32Patch,
                      int32_t* a_pi32Build) {
  if (a_szText == nullptr || a_pi32Major == nullptr || a_pi32Minor == nullptr || a_pi32Patch == nullptr ||
      a_pi32Build == nullptr) {
    OSLOG(OS_LOG_ERROR, "invalid argument");
    return OS_STS_FAIL;
  }
  int32_t* api32[4] = {a_pi32Major, a_pi32Minor, a_pi32Patch, a_pi32Build};
  for (int32_t* pi32 : api32) *pi32 = 0;
  size_t sizeText = std::strlen(a_szText);
  // This form takes precedence over a single long field: "01020304" gives 1, 2, 3, 4, and
  // "12345678" gives 12, 34, 56, 78 rather than one major number.
  if (sizeText == 8 && SStrIsDigits(a_szText)) {
    for (int i = 0; i < 4; ++i) *api32[i] = VersionField(a_szText + 2 * i, 2);
    return OS_STS_SUCCESS;
  }
  int iDots = 0;
  for (const char* sz = a_szText; *sz != 0; ++sz) {
    if (*sz == '.') {
      ++iDots;
    } else if (*sz < '0' || *sz > '9') {
      OSTRACE(OS_LOG_TRACE, "Non-numeric version...<%s>", a_szText);
      return OS_STS_BADARG;
    }
  }
  if (iDots > 3) {
    OSTRACE(OS_LOG_TRACE, "More than 4 version fields...<%s>", a_szText);
    return OS_STS_BADARG;
  }
  const char* sz = a_szText;
  for (int i = 0; i < 4; ++i) {
    *api32[i] = VersionField(sz, SIZE_MAX);
    // Looks for the dot from the start of the field, so a field cut short at INT32_MAX does not
    // upset the ones after it.
    sz = std::strchr(sz, '.');
    if (sz == nullptr) break;
    ++sz;
  }
  return OS_STS_SUCCESS;
}

// Undotted, 1, 2, 3, 4 gives "01020304", which OsVersionParse reads back. Dotted, trailing zero
// fields are dropped down to major and minor: 1, 2, 0, 0 gives "1.2", while 1, 0, 0, 5 keeps all
// four.
void OsVersionFormatFields(char* a_szDst, size_t a_sizeDst, bool a_bDotted, int32_t a_i32Major, int32_t a_i32Minor,
                           int32_t a_i32Patch, int32_t a_i32Build) {
  if (!a_bDotted) {
    SStrPrintf(a_szDst, a_sizeDst, "%02d%02d%02d%02d", a_i32Major, a_i32Minor, a_i32Patch, a_i32Build);
  } else if (a_i32Build != 0) {
    SStrPrintf(a_szDst, a_sizeDst, "%d.%d.%d.%d", a_i32Major, a_i32Minor, a_i32Patch, a_i32Build);
  } else if (a_i32Patch != 0) {
    SStrPrintf(a_szDst, a_sizeDst, "%d.%d.%d", a_i32Major, a_i32Minor, a_i32Patch);
  } else {
    SStrPrintf(a_szDst, a_sizeDst, "%d.%d", a_i32Major, a_i32Minor);
  }
}

void OsVersionFormat(char* a_szDst, size_t a_sizeDst, bool a_bDotted, const char* a_szVersion) {
  int32_t i32Major, i32Minor, i32Patch, i32Build;
  if (OsVersionParse(a_szVersion, &i32Major, &i32Minor, &i32Patch, &i32Build) == OS_STS_SUCCESS) {
    OsVersionFormatFields(a_szDst, a_sizeDst, a_bDotted, i32Major, i32Minor, i32Patch, i32Build);
  } else if (a_bDotted) {
    SStrCpy(a_szDst, a_sizeDst, a_szVersion);
  } else {
    OSLOG(OS_LOG_ERROR, "version not supported, use v0...<%s>", a_szVersion ? a_szVersion : "");
    SStrCpy(a_szDst, a_sizeDst, "00000000");
  }
}

// ---------------------------------------------------------------------------
// Console input

char* SStrGet(char* a_szDst, size_t a_sizeDst) {
  if (a_szDst == nullptr || a_sizeDst == 0) {
    OSLOG(OS_LOG_ALWAYS, "SStrGet failed...%p %u", static_cast<void*>(a_szDst), U(a_sizeDst));
    return nullptr;
  }
  // One byte is held back so that the terminator fits even when the line fills the buffer.
  int64_t i64 = osp::ConsoleReadLine(a_szDst, a_sizeDst - 1);
  if (i64 < 0) {
    a_szDst[0] = 0;
    return nullptr;
  }
  auto size = static_cast<size_t>(i64);
  // A line cut by the size, or the last line of the input, has no newline.
  if (size > 0 && a_szDst[size - 1] == '\n') --size;
  a_szDst[size] = 0;
  return a_szDst;
}

// A null or empty a_szChars accepts any waiting character. A negative count from the peek skips
// both the loop and the flush and returns false.
bool SStrConsoleKeyCheck(const char* a_szChars, bool a_bFlush) {
  char ac[osp::kConsoleLookahead];
  int iCount = osp::ConsolePeek(ac, sizeof(ac));
  bool bAny = a_szChars == nullptr || a_szChars[0] == 0;
  for (int i = 0; i < iCount; ++i) {
    if (bAny) {
      if (a_bFlush) osp::ConsoleFlush();
      return true;
    }
    // The test for zero is needed because strchr treats the terminator as part of the string and
    // would report a zero character as found.
    if (ac[i] != 0 && std::strchr(a_szChars, ac[i]) != nullptr) return true;
  }
  if (a_bFlush && iCount >= 0) osp::ConsoleFlush();
  return false;
}

/*
 * Calls bounded string, search, number, GUID, version and console-input functions and checks the
 * return value, the text left in the destination and, in many tests, the logged message. Most
 * tests run on a fixture whose log lives for one test, so a message asserted late in a body comes
 * from an earlier call in that body. Tables of cases feed loops that build or preload a
 * destination per row, which keeps rows independent. The console tests replace standard input with
 * a pipe or a pseudo-terminal through objects whose destructors put the saved descriptor back.
 */
#include "os_cosstring.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_cosmem.h"
// The thread's last error is set directly.
#include "osp_lasterror.h"
#include "test_log.h"

namespace {

// A destination with guard bytes behind its size, to catch writes past it.
struct Guarded {
  // strncpy fills the rest of the size with zeros. For size 8 and "abc", bytes 0 to 2 hold the
  // text, 3 to 7 are zero and 8 to 15 are '#'. An initial text must be shorter than the size, or
  // no terminator is stored.
  explicit Guarded(size_t a_size, const char* a_szInit = "") : size(a_size), buf(a_size + 8, '#') {
    if (a_size > 0) std::strncpy(buf.data(), a_szInit, a_size);
  }
  char* Dst() { return buf.data(); }
  // Scans from the first byte past the size to the end of the buffer. Only a byte other than '#'
  // shows up as a stray write, so test texts should not contain that character.
  bool GuardIntact() const {
    for (size_t i = size; i < buf.size(); ++i) {
      if (buf[i] != '#') return false;
    }
    return true;
  }
  // Reads up to the first zero byte, so the destination must still hold a terminator when this is
  // called.
  std::string Text() const { return std::string(buf.data()); }
  size_t size;
  std::vector<char> buf;
};

// GoogleTest builds a new fixture for each TEST_F, so the exact message counts below cover one
// test's calls only.
class CosString : public ::testing::Test {
 protected:
  ostest::TestLog m_log;
};

// SStrVprintf takes a va_list, so this turns ordinary arguments into one. The result is kept in a
// local because va_end must run before the function returns.
int CallVprintf(char* a_sz, size_t a_size, const char* a_szFormat, ...) {
  va_list v;
  va_start(v, a_szFormat);
  int i = SStrVprintf(a_sz, a_size, a_szFormat, v);
  va_end(v);
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(StatusNames, NamedAndUnnamedValues) {
  EXPECT_STREQ("OS_STS_SUCCESS", OsStsToString(OS_STS_SUCCESS));
  EXPECT_STREQ("OS_STS_CRITICALERROR", OsStsToString(OS_STS_CRITICALERROR));
  EXPECT_STREQ("OS_STS_FILE_ALREADYEXISTS", OsStsToString(OS_STS_FILE_ALREADYEXISTS));
  EXPECT_STREQ("OS_STS_CALLBACK_STOP", OsStsToString(OS_STS_CALLBACK_STOP));
  EXPECT_STREQ("unrecognized error...20", OsStsToString(static_cast<EOSSTS>(20)));
  EXPECT_STREQ("unrecognized error...-1", OsStsToString(static_cast<EOSSTS>(-1)));
  // Unnamed values share one buffer: the next call overwrites the text.
  const char* sz = OsStsToString(static_cast<EOSSTS>(256));
  OsStsToString(static_cast<EOSSTS>(515));
  EXPECT_STREQ("unrecognized error...515", sz);
  // The prefix has 21 characters and "-2147483648" has 11, 32 together, so the answer has to be
  // cut to stay below 32.
  EXPECT_LT(std::strlen(OsStsToString(static_cast<EOSSTS>(INT32_MIN))), 32u);
}

// ---------------------------------------------------------------------------

TEST_F(CosString, CopyAndAppendKeepTheBound) {
  enum Fn { CPY, NCPY, CAT, NCAT };
  struct Case {
    Fn fn;
    size_t size;
    const char* init;
    const char* src;
    // Read only by NCPY and NCAT; the CPY and CAT rows carry a 0 that is not passed on. It is an
    // upper limit, so 100 with the source "ab" copies two characters.
    size_t count;
    bool ok;
    const char* want;
  } cases[] = {
      {CPY, 8, "", "1234567", 0, true, "1234567"},
      {CPY, 8, "xx", "12345678", 0, false, ""},
      {CPY, 1, "", "", 0, true, ""},
      {NCPY, 8, "", "123456789", 7, true, "1234567"},
      {NCPY, 8, "", "123456789", 8, false, ""},
      {NCPY, 4, "", "ab", 100, true, "ab"},
      {CAT, 8, "abc", "1234", 0, true, "abc1234"},
      {CAT, 8, "abc", "12345", 0, false, ""},
      {NCAT, 8, "abc", "123456", 4, true, "abc1234"},
      {NCAT, 8, "abc", "123456", 5, false, ""},
      {NCAT, 8, "abc", "123", 0, true, "abc"},  // count 0 appends nothing
  };
  // The rows sit on both sides of the limit, where the terminator counts as well. In 8 bytes,
  // "abc" plus "1234" needs exactly 8 and fits, while "abc" plus "12345" needs 9, fails and leaves
  // an empty text, losing the old "abc" too.
  for (const auto& c : cases) {
    Guarded g(c.size, c.init);
    int rc = 0;
    switch (c.fn) {
      case CPY: rc = SStrCpy(g.Dst(), c.size, c.src); break;
      case NCPY: rc = SStrNcpy(g.Dst(), c.size, c.src, c.count); break;
      case CAT: rc = SStrCat(g.Dst(), c.size, c.src); break;
      case NCAT: rc = SStrNcat(g.Dst(), c.size, c.src, c.count); break;
    }
    // The trace gives the function as its enum number: "fn 1" is NCPY and "fn 3" is NCAT.
    SCOPED_TRACE(std::string("fn ") + std::to_string(c.fn) + " src " + c.src);
    EXPECT_EQ(c.ok, rc == 0);
    EXPECT_EQ(c.want, g.Text());
    EXPECT_TRUE(g.GuardIntact());
  }
  EXPECT_TRUE(m_log.Has("SStrCpy failed...<12345678>"));
  // The message shows the source only as far as the count: the source was "123456789" with count
  // 8, so the ninth character is absent.
  EXPECT_TRUE(m_log.Has("SStrNcpy failed...<12345678>"));
  EXPECT_TRUE(m_log.Has("SStrCat failed...<12345>"));
  EXPECT_TRUE(m_log.Has("SStrNcat failed...<12345>"));
}

// A missing argument is refused before anything is written, whereas a text that does not fit
// empties the destination. Count 0 is a missing argument for SStrNcpy but not for SStrNcat.
TEST_F(CosString, MissingArgumentsLeaveTheDestinationUntouched) {
  char sz[8] = "keep";
  EXPECT_NE(0, SStrCpy(sz, 0, "x"));
  EXPECT_NE(0, SStrCpy(sz, sizeof(sz), nullptr));
  EXPECT_NE(0, SStrNcpy(sz, sizeof(sz), "x", 0));
  EXPECT_NE(0, SStrCat(sz, 0, "x"));
  EXPECT_NE(0, SStrNcat(sz, sizeof(sz), nullptr, 1));
  EXPECT_EQ(-1, SStrPrintf(sz, 0, "x"));
  EXPECT_EQ(-1, SStrCatf(sz, 0, "x"));
  EXPECT_NE(0, SStrTrim(sz, 0, "x"));
  EXPECT_STREQ("keep", sz);
  EXPECT_NE(0, SStrCpy(nullptr, 8, "x"));
  // The three are the zero size, the null source and the null destination.
  EXPECT_EQ(3, m_log.Count("SStrCpy failed..."));
  // A missing argument is logged without a quoted text; the angle bracket appears only when a
  // source did not fit.
  EXPECT_EQ(0, m_log.Count("SStrCpy failed...<"));
  EXPECT_TRUE(m_log.Has("SStrNcpy failed..."));
  EXPECT_TRUE(m_log.Has("SStrNcat failed..."));
  EXPECT_TRUE(m_log.Has("SStrPrintf failed..."));
  EXPECT_TRUE(m_log.Has("SStrTrim failed..."));
}

TEST(CosStringNoLog, FailuresWithoutALogBehaveTheSame) {
  // A plain TEST has no fixture and so no log of its own. The assertion stops the test if one is
  // still installed, since it would then not cover the path without a log.
  ASSERT_EQ(nullptr, g_poslog);
  char sz[4] = "abc";
  EXPECT_NE(0, SStrCpy(sz, sizeof(sz), "abcd"));
  EXPECT_STREQ("", sz);
}

TEST_F(CosString, WideCopyAndAppend) {
  char16_t wsz[6] = u"ab";
  // Sizes of the wide functions count char16_t units, not bytes: the array is 6 units but 12
  // bytes. "ab" plus "cde" and the terminator fill it exactly.
  EXPECT_EQ(0, SWcsCat(wsz, 6, u"cde"));
  EXPECT_EQ(std::u16string(u"abcde"), wsz);
  EXPECT_NE(0, SWcsCat(wsz, 6, u"f"));
  EXPECT_EQ(std::u16string(u""), wsz);
  EXPECT_EQ(0, SWcsCpy(wsz, 6, u"h\u00e9llo"));
  EXPECT_EQ(std::u16string(u"h\u00e9llo"), wsz);
  // Six characters and the terminator need 7 units, one more than there is room for.
  EXPECT_NE(0, SWcsCpy(wsz, 6, u"h\u00e9llo!"));
  EXPECT_EQ(std::u16string(u""), wsz);
  EXPECT_EQ(0, SWcsNcpy(wsz, 6, u"123456789", 3));
  EXPECT_EQ(std::u16string(u"123"), wsz);
  EXPECT_EQ(0, SWcsNcat(wsz, 6, u"456789", 2));
  EXPECT_EQ(std::u16string(u"12345"), wsz);
  // Unlike the narrow form, a wide append of count 0 is a missing argument.
  EXPECT_NE(0, SWcsNcat(wsz, 6, u"x", 0));
  EXPECT_EQ(std::u16string(u"12345"), wsz);
  EXPECT_NE(0, SWcsNcpy(wsz, 6, u"x", 0));
  EXPECT_EQ(std::u16string(u"12345"), wsz);
  // Wide texts print as UTF-8 in the messages.
  EXPECT_TRUE(m_log.Has("SWcsCpy failed...<h\xc3\xa9llo!>"));
  EXPECT_TRUE(m_log.Has("SWcsCat failed...<f>"));
  EXPECT_TRUE(m_log.Has("SWcsNcat failed..."));
  EXPECT_TRUE(m_log.Has("SWcsNcpy failed..."));
}

// ---------------------------------------------------------------------------

TEST_F(CosString, PrintfFitsOrEmptiesAndLogsTheFormat) {
  char sz[8];
  // A nonzero value is planted so that both outcomes can be seen: a successful SStrPrintf resets
  // the last error to 0, a failed one leaves the 5 in place.
  osp::SetLastError(5);
  EXPECT_EQ(7, SStrPrintf(sz, sizeof(sz), "%s-%d", "abc", 123));
  EXPECT_STREQ("abc-123", sz);
  EXPECT_EQ(0u, osp::GetLastError());

  osp::SetLastError(5);
  // "abc-1234" is 8 characters and needs 9 bytes with its terminator.
  EXPECT_EQ(-1, SStrPrintf(sz, sizeof(sz), "%s-%d", "abc", 1234));
  EXPECT_STREQ("", sz);
  // The message quotes the format as written, with its conversions unexpanded.
  EXPECT_TRUE(m_log.Has("SStrPrintf failed...<%s-%d>"));
  EXPECT_EQ(5u, osp::GetLastError());

  EXPECT_EQ(3, SMbsPrintf(sz, sizeof(sz), "%03d", 7));
  EXPECT_EQ(5u, osp::GetLastError());  // SMbsPrintf leaves the last error
  EXPECT_EQ(2, CallVprintf(sz, sizeof(sz), "%x", 255));
  EXPECT_STREQ("ff", sz);
  EXPECT_EQ(5u, osp::GetLastError());
  // The width of 8 alone fills the buffer and leaves no byte for the terminator.
  EXPECT_EQ(-1, CallVprintf(sz, sizeof(sz), "%08d", 1));
  EXPECT_TRUE(m_log.Has("SStrVprintf failed...<%08d>"));
  EXPECT_EQ(-1, SMbsPrintf(sz, 2, "ab"));
  EXPECT_TRUE(m_log.Has("SMbsPrintf failed...<ab>"));
}

TEST_F(CosString, CatfAnswersTheWholeLengthAndKeepsTextOnOverflow) {
  char sz[10] = "abc";
  // The result counts the text already there: 3 characters plus 3 appended give 6.
  EXPECT_EQ(6, SStrCatf(sz, sizeof(sz), "%d", 123));
  EXPECT_STREQ("abc123", sz);
  // 6 characters, 4 more and the terminator need 11 of 10 bytes. The old text survives here, while
  // SStrCat empties the destination in the same situation.
  EXPECT_EQ(-1, SStrCatf(sz, sizeof(sz), "%s", "wxyz"));
  EXPECT_STREQ("abc123", sz);
  EXPECT_TRUE(m_log.Has("SStrCatf failed...<%s>"));
  EXPECT_EQ(9, SStrCatf(sz, sizeof(sz), "%s", "xyz"));
  EXPECT_STREQ("abc123xyz", sz);
}

TEST_F(CosString, WidePrintf) {
  char16_t wsz[40];
  // In a wide format, a plain %s takes a char16_t text.
  EXPECT_EQ(4, SWcsPrintf(wsz, 40, u"%s-%d", u"ab", 5));
  EXPECT_EQ(std::u16string(u"ab-5"), wsz);
  // %ls takes wide text and %hs takes UTF-8. The precision of 1 counts converted characters rather
  // than bytes, as one byte would split the two-byte e-acute. The length is 1 + 4 + 1 + 3 + 1 =
  // 10.
  EXPECT_EQ(10, SWcsPrintf(wsz, 40, u"[%-4ls|%3.1hs]", u"\u00e9", "\xc3\xa9z"));
  EXPECT_EQ(std::u16string(u"[\u00e9   |  \u00e9]"), wsz);
  EXPECT_EQ(12, SWcsPrintf(wsz, 40, u"%04x %c%% %.2f", 0xAB, u'\u20ac', 1.5));
  EXPECT_EQ(std::u16string(u"00ab \u20ac% 1.50"), wsz);
  // A negative width passed through * means left alignment, so 7 is padded on the right to three
  // places.
  EXPECT_EQ(7, SWcsPrintf(wsz, 40, u"%*d|%lld", -3, 7, -12LL));
  EXPECT_EQ(std::u16string(u"7  |-12"), wsz);
  // One character of four UTF-8 bytes becomes two char16_t units, and the result counts units.
  EXPECT_EQ(2, SWcsPrintf(wsz, 40, u"%hs", "\xf0\x9f\x98\x80"));  // a surrogate pair
  EXPECT_EQ(std::u16string(u"\U0001F600"), wsz);

  EXPECT_EQ(-1, SWcsPrintf(wsz, 4, u"%s", u"abcd"));
  EXPECT_EQ(std::u16string(u""), wsz);
  EXPECT_TRUE(m_log.Has("SWcsPrintf failed...<%s>"));
  // A width far beyond the room must end as an ordinary failure.
  EXPECT_EQ(-1, SWcsPrintf(wsz, 40, u"%999999999d", 1));
  int n = 0;
  // %n is refused although "ab" alone would fit, and the variable behind the pointer is not
  // written.
  EXPECT_EQ(-1, SWcsPrintf(wsz, 40, u"ab%n", &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(3, SWcsPrintf(wsz, 4, u"abc"));
}

// ---------------------------------------------------------------------------

TEST_F(CosString, NumbersToText) {
  struct Case {
    int32_t value;
    int radix;
    const char* want;
  } cases[] = {
      {0, 10, "0"},  {-42, 10, "-42"}, {INT32_MIN, 10, "-2147483648"}, {-1, 16, "ffffffff"}, {255, 16, "ff"},
      {5, 2, "101"}, {35, 36, "z"},
  };
  // Base 10 prints a sign, while base 16 shows the two's complement bits: -1 gives "ffffffff"
  // rather than "-1". The longest text, "-2147483648", needs 12 of the 16 bytes.
  for (const auto& c : cases) {
    char sz[16];
    EXPECT_EQ(sz, SStrFromNum(c.value, sz, sizeof(sz), c.radix));
    EXPECT_STREQ(c.want, sz);
  }
  char sz[24];
  EXPECT_STREQ("-9223372036854775808", SStrFromNum64(INT64_MIN, sz, sizeof(sz), 10));
  EXPECT_STREQ("ffffffffffffffff", SStrFromNum64(-1, sz, sizeof(sz), 16));

  char szSmall[3];
  // "-42" needs 4 bytes with its terminator. The buffer is still returned, now empty, so a
  // non-null result does not prove that the number fitted; null is returned for a missing buffer
  // or size.
  EXPECT_EQ(szSmall, SStrFromNum(-42, szSmall, sizeof(szSmall), 10));
  EXPECT_STREQ("", szSmall);
  EXPECT_TRUE(m_log.Has("SStrFromNum failed...<-42>"));
  EXPECT_EQ(nullptr, SStrFromNum(1, szSmall, 0, 10));
  EXPECT_EQ(nullptr, SStrFromNum64(1, nullptr, 8, 10));
  EXPECT_TRUE(m_log.Has("SStrFromNum64 failed..."));

  // Eight digits and the terminator: the value is padded with zeros to eight lower-case digits, so
  // even the value 1 does not fit in 8 bytes.
  char szPtr[9];
  EXPECT_EQ(8, PtrToStr(szPtr, sizeof(szPtr), 0xAB12));
  EXPECT_STREQ("0000ab12", szPtr);
  EXPECT_EQ(0, PtrToStr(szPtr, 8, 1));
  EXPECT_STREQ("", szPtr);
  EXPECT_TRUE(m_log.Has("a_lValueSizeInBytes too small..."));
  EXPECT_EQ(0, PtrToStr(nullptr, 9, 1));
  EXPECT_TRUE(m_log.Has("PtrToStr failed..."));
}

TEST(HexReaders, PrefixDigitsAndStop) {
  struct Case {
    const char* text;
    uint32_t u32;
    uint64_t u64;
  } cases[] = {
      {"0x1G", 0x1, 0x1},
      {"123456789", 0x23456789, 0x123456789ull},
      {"0XaBcD", 0xABCD, 0xABCD},
      {"", 0, 0},
      {"0x", 0, 0},
      {"x12", 0, 0},
      {"0x0x1", 0, 0},
      {"fffffffffffffffff1", 0xfffffff1, 0xfffffffffffffff1ull},
      {"12 34", 0x12, 0x12},
  };
  // Digits beyond the width push the earliest ones out: "123456789" keeps 0x23456789 in 32 bits
  // and all nine digits in 64. One prefix is skipped, then reading stops at the first character
  // that is no hex digit, so "0x0x1" gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(c.u32, SStrHexToU32(c.text)) << c.text;
    EXPECT_EQ(c.u64, SStrHexToU64(c.text)) << c.text;
    // The cast cuts the expected value to the platform's pointer width, so the row holds for
    // 32-bit and 64-bit builds.
    EXPECT_EQ(static_cast<uintptr_t>(c.u64), SStrHexToPtr(c.text)) << c.text;
  }
  EXPECT_EQ(0u, SStrHexToU32(nullptr));
  // The count limits digits and leaves out the prefix: three digits after "0x" give 0x123.
  EXPECT_EQ(0x123u, SStrHexToU32N("0x12345", 3));
  EXPECT_EQ(0x12u, SStrHexToU32N("12", 8));
  EXPECT_EQ(0u, SStrHexToU32N("12", 0));
}

// ---------------------------------------------------------------------------

TEST_F(CosString, SubstringSearches) {
  const char* sz = "aab";
  EXPECT_EQ(sz + 1, StrIstr(sz, "ab"));  // after a failed partial match
  EXPECT_EQ(sz + 1, StrIstr(sz, "AB"));
  EXPECT_EQ(sz + 1, StrNstr(sz, "ab", 3, false));
  EXPECT_EQ(nullptr, StrNstr(sz, "ab", 2, false));  // the match ends past the maximum
  EXPECT_EQ(nullptr, StrNstr(sz, "AB", 3, false));
  EXPECT_EQ(sz + 1, StrNstr(sz, "AB", 3, true));
  const char* szLong = "xxaxaab!";
  // The search has to restart after failed attempts at index 2 and index 4 before the match at
  // index 5.
  EXPECT_EQ(szLong + 5, StrIstr(szLong, "aB!"));
  EXPECT_EQ(nullptr, StrIstr("abc", "abcd"));
  // An empty pattern matches only the empty text.
  EXPECT_EQ(nullptr, StrIstr("abc", ""));
  // The results are compared by address, so one pointer is used throughout; two separate empty
  // literals need not share an address.
  const char* szEmpty = "";
  EXPECT_EQ(szEmpty, StrIstr(szEmpty, ""));
  EXPECT_EQ(szEmpty, StrNstr(szEmpty, "", 1, false));
  // Even an empty match needs a maximum of at least 1.
  EXPECT_EQ(nullptr, StrNstr(szEmpty, "", 0, false));
  EXPECT_EQ(nullptr, StrIstr(nullptr, "a"));
  EXPECT_TRUE(m_log.Has("StrIstr failed..."));
  EXPECT_EQ(nullptr, StrNstr("a", nullptr, 1, true));
  EXPECT_TRUE(m_log.Has("StrNstr failed..."));
}

TEST_F(CosString, StartsAndEndsWith) {
  struct Case {
    const char* text;
    const char* part;
    bool ignoreCase;
    bool starts;
    bool ends;
  } cases[] = {
      {"abc", "", false, false, false},  {"", "", false, true, true},        {"abc", "ab", false, true, false},
      {"abc", "bc", false, false, true}, {"abc", "AB", false, false, false}, {"abc", "AB", true, true, false},
      {"abc", "BC", true, false, true},  {"ab", "abc", true, false, false},  {"abc", "abc", false, true, true},
  };
  // An empty part counts as start and end of the empty text only. A part longer than the text is
  // false in both directions, which the row "ab" with "abc" covers.
  for (const auto& c : cases) {
    EXPECT_EQ(c.starts, StrStartsWith(c.text, c.part, c.ignoreCase)) << c.text << " " << c.part;
    EXPECT_EQ(c.ends, StrEndsWith(c.text, c.part, c.ignoreCase)) << c.text << " " << c.part;
  }
  EXPECT_FALSE(StrStartsWith(nullptr, "a", false));
  EXPECT_FALSE(StrEndsWith("a", nullptr, false));
  EXPECT_TRUE(m_log.Has("StrStartsWith failed..."));
  EXPECT_TRUE(m_log.Has("StrEndsWith failed..."));
}

TEST_F(CosString, ReplaceInPlace) {
  struct Case {
    const char* text;
    size_t size;
    const char* search;
    const char* replace;
    // When false, replacing stops after the first match: "abab" becomes "aabab".
    bool all;
    // OS_STS_NODATA means the search text did not occur; an empty search text is a failure
    // instead.
    EOSSTS sts;
    const char* want;
  } cases[] = {
      {"abab", 16, "a", "aa", true, OS_STS_SUCCESS, "aabaab"},
      {"abab", 16, "a", "aa", false, OS_STS_SUCCESS, "aabab"},
      {"abab", 6, "a", "aa", true, OS_STS_FAIL, "aabab"},  // the first stays replaced
      {"abab", 7, "a", "aa", true, OS_STS_SUCCESS, "aabaab"},
      {"one two one", 16, "one", "1", true, OS_STS_SUCCESS, "1 two 1"},
      {"abcabc", 16, "bc", "", true, OS_STS_SUCCESS, "aa"},
      {"abc", 16, "x", "y", true, OS_STS_NODATA, "abc"},
      {"abc", 16, "b", "B", true, OS_STS_SUCCESS, "aBc"},
      {"abc", 16, "", "y", true, OS_STS_FAIL, "abc"},
  };
  // Inserted text is not searched again, or replacing "a" by "aa" would never end. Room is checked
  // per replacement: "abab" grows to "aabab", which fills 6 bytes with its terminator, and the
  // second step would need 7, so size 6 fails halfway.
  for (const auto& c : cases) {
    Guarded g(c.size, c.text);
    EXPECT_EQ(c.sts, SStrReplace(g.Dst(), c.size, c.search, c.replace, c.all)) << c.text << " " << c.size;
    EXPECT_EQ(c.want, g.Text()) << c.text << " " << c.size;
    EXPECT_TRUE(g.GuardIntact());
  }
  // The quoted text is the buffer as it stood at the failure, with the first replacement already
  // made.
  EXPECT_TRUE(m_log.Has("buffer overflow...<aabab> 6 <a> <aa>"));
  char sz[4] = "abc";
  EXPECT_EQ(OS_STS_FAIL, SStrReplace(sz, sizeof(sz), nullptr, "x", true));
  EXPECT_TRUE(m_log.Has("null argument..."));
  // A null search text is printed as an empty one.
  EXPECT_TRUE(m_log.Has("<abc> <> <x>"));
}

TEST_F(CosString, TokenizeInPlace) {
  // A writable array is needed because the tokens are cut out of the text itself. Delimiters at
  // the start, at the end and in a row produce no empty tokens.
  char sz[] = ",,a,b;;c,";
  char* szContext = nullptr;
  std::vector<std::string> tokens;
  // Only the first call passes the text. Later calls pass null and continue from the position kept
  // in szContext.
  for (char* szTok = SStrTok(sz, ",;", &szContext); szTok; szTok = SStrTok(nullptr, ",;", &szContext)) {
    tokens.emplace_back(szTok);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), tokens);
  // Asking again after the last token keeps answering null.
  EXPECT_EQ(nullptr, SStrTok(nullptr, ",", &szContext));
  EXPECT_EQ(nullptr, SStrTok(sz, nullptr, &szContext));
  EXPECT_EQ(nullptr, SStrTok(sz, ",", nullptr));
  EXPECT_TRUE(m_log.Has("SStrTok failed..."));
}

TEST_F(CosString, TrimAndSkip) {
  char sz[3] = "zz";
  // Room is measured against the trimmed text: the source has 6 characters, but "ab" and its
  // terminator fit in 3 bytes.
  EXPECT_EQ(0, SStrTrim(sz, 3, "  ab  "));
  EXPECT_STREQ("ab", sz);
  char szTwo[2] = {'q', 'q'};
  // A trimmed text that does not fit leaves the destination as it was, unlike SStrCpy, which
  // empties it.
  EXPECT_NE(0, SStrTrim(szTwo, 2, "  ab  "));
  EXPECT_EQ('q', szTwo[0]);  // not written
  EXPECT_EQ('q', szTwo[1]);
  EXPECT_TRUE(m_log.Has("SStrTrim failed...<ab>"));
  EXPECT_EQ(0, SStrTrim(sz, 3, " \t\r\n "));
  EXPECT_STREQ("", sz);
  char szSame[] = "\t x y \n";
  // Source and destination may be the same buffer. Only the ends are trimmed; the space between x
  // and y stays.
  EXPECT_EQ(0, SStrTrim(szSame, sizeof(szSame), szSame));
  EXPECT_STREQ("x y", szSame);

  const char* szText = " \tab cd";
  EXPECT_EQ(szText + 2, SStrSkipSpace(szText));
  // The text already begins with a space, so the pointer does not move.
  EXPECT_EQ(szText, SStrSkipToSpace(szText));
  EXPECT_EQ(szText + 4, SStrSkipToSpace(szText + 2));
  // No space follows "cd", so the search ends at the terminator, index 7, and not at null.
  EXPECT_EQ(szText + 7, SStrSkipToSpace(szText + 5));
  EXPECT_EQ(nullptr, SStrSkipSpace(nullptr));
  EXPECT_EQ(nullptr, SStrSkipToSpace(nullptr));
  EXPECT_EQ(2, m_log.Count("a_szSrc is null..."));
}

TEST_F(CosString, LengthAndDigits) {
  EXPECT_EQ(3, SStrLen("abc", 4));
  // The size must include the terminator: within 3 bytes of "abc" there is none, so the length is
  // unknown.
  EXPECT_EQ(-1, SStrLen("abc", 3));
  EXPECT_TRUE(m_log.Has("SStrLen failed...<"));
  EXPECT_TRUE(m_log.Has("abc>"));
  EXPECT_EQ(-1, SStrLen(nullptr, 4));
  // The count is still 1 after the null call, so a null text answers -1 without a message.
  EXPECT_EQ(1, m_log.Count("SStrLen failed"));
  char szLong[20];
  std::memset(szLong, 'x', sizeof(szLong));  // no terminator at all
  EXPECT_EQ(-1, SStrLen(szLong, sizeof(szLong)));
  // The text has no terminator, so the message must take a limited number of bytes; fewer than the
  // 20 in the array are shown.
  EXPECT_TRUE(m_log.Has("SStrLen failed...<xxxxxxxxxxxxxxxx>"));

  // No character breaks the rule in an empty text, so callers that need a number must check for
  // emptiness themselves.
  EXPECT_TRUE(SStrIsDigits(""));
  EXPECT_TRUE(SStrIsDigits("0123456789"));
  EXPECT_FALSE(SStrIsDigits("12a"));
  EXPECT_FALSE(SStrIsDigits(" 1"));
}

TEST(Wildcards, MatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a*c", "abbbc", true},     {"a?c", "ac", false},
      {"a?c", "abc", true},       {"*", "", true},
      {"*", "anything", true},    {"", "", true},
      {"", "a", false},           {"a", "", false},
      {"a**", "a", true},         {"*b", "aab", true},
      {"*b", "aba", false},       {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"*ab", "aaab", true},
      {"A*", "abc", false},       {"?*?", "ab", true},
      {"?*?", "a", false},        {"*.txt", "x.txt.txt", true},
      {"ab", "abc", false},       {"abc", "ab", false},
  };
  // A star may have to give up an early match: in "x.txt.txt" the first ".txt" leaves text over,
  // so "*.txt" matches only when the star takes "x.txt". Zero means a match, as with strcmp.
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, SStrWildcardMatch(c.pattern, c.text) == 0) << c.pattern << " vs " << c.text;
  }
  EXPECT_NE(0, SStrWildcardMatch(nullptr, "a"));
}

TEST_F(CosString, Utf8WideLength) {
  EXPECT_EQ(0u, SStrUtf8WideLength(""));
  // The units add up as 1 + 1 + 1 + 2, the emoji needing a surrogate pair.
  EXPECT_EQ(5u, SStrUtf8WideLength("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // a, e-acute, euro, emoji
  // The byte after \xc3 is no continuation byte, and one bad sequence makes the whole answer 0,
  // not the 2 units before it. An empty text also gives 0, so the value alone does not signal an
  // error.
  EXPECT_EQ(0u, SStrUtf8WideLength("ab\xc3("));
  EXPECT_TRUE(m_log.Has("MultiByteToWideChar failed <ab"));
  EXPECT_EQ(0u, SStrUtf8WideLength("\xc0\xaf"));      // overlong
  EXPECT_EQ(0u, SStrUtf8WideLength("\xed\xa0\x80"));  // a surrogate
}

TEST(StrDup, TrackedCopyWithExtraRoom) {
  ostest::TestMem mem;
  // The last two arguments are extra bytes and a length limit, where limit 0 takes the whole
  // source.
  char* sz = OsStrDup("hello", __FILE__, __LINE__, 4, 0);
  ASSERT_NE(nullptr, sz);
  EXPECT_STREQ("hello", sz);
  // 5 characters, the terminator and 4 extra bytes make 10, and everything behind the text is
  // zero.
  for (int i = 5; i < 10; ++i) EXPECT_EQ(0, sz[i]);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);

  sz = OsStrDup("hello", __FILE__, __LINE__, 0, 3);
  ASSERT_NE(nullptr, sz);
  EXPECT_STREQ("hel", sz);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);

  sz = OsStrDup("hi", __FILE__, __LINE__, 0, 6);  // length beyond the source
  ASSERT_NE(nullptr, sz);
  EXPECT_STREQ("hi", sz);
  // The limit sets the allocation even when the source is shorter: 6 bytes and a terminator, with
  // bytes 2 to 6 zero.
  for (int i = 2; i < 7; ++i) EXPECT_EQ(0, sz[i]);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);

  EXPECT_EQ(nullptr, OsStrDup(nullptr, __FILE__, __LINE__, 0, 0));
}

// ---------------------------------------------------------------------------

TEST_F(CosString, GuidCreateGivesRandomVersion4LowerCase) {
  char sz[39];
  OsGuid guid;
  ASSERT_TRUE(OsGuidCreate(sz, sizeof(sz), &guid, true));
  ASSERT_EQ(38u, std::strlen(sz));
  EXPECT_EQ('{', sz[0]);
  EXPECT_EQ('}', sz[37]);
  // With the opening brace, the third group starts at index 1 + 8 + 1 + 4 + 1 = 15, and its first
  // digit is the version.
  EXPECT_EQ('4', sz[15]);
  // The fourth group starts at index 20. Its first digit carries the variant bits 10, which leaves
  // 8, 9, a or b.
  EXPECT_NE(nullptr, std::strchr("89ab", sz[20]));
  for (const char* p = sz; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
  OsGuid guidBack;
  ASSERT_TRUE(OsGuidFromString(&guidBack, sz, true));
  EXPECT_EQ(0, std::memcmp(&guid, &guidBack, sizeof(guid)));

  char szOther[37];
  ASSERT_TRUE(OsGuidCreate(szOther, sizeof(szOther), nullptr, false));
  EXPECT_EQ(36u, std::strlen(szOther));
  // Skipping the brace and taking 36 characters puts both texts in the same form, so a difference
  // means two different GUIDs.
  EXPECT_NE(std::string(sz + 1, 36), std::string(szOther));
  // The text is optional when only the binary form is wanted.
  EXPECT_TRUE(OsGuidCreate(nullptr, 0, &guid, false));
  EXPECT_FALSE(OsGuidCreate(szOther, 36, nullptr, false));  // no room for the text
}

TEST_F(CosString, GuidText) {
  OsGuid guid{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  char sz[39];
  ASSERT_TRUE(OsGuidToString(sz, sizeof(sz), &guid, true));
  // The first two bytes of the trailing array form the fourth group, the other six the last one.
  EXPECT_STREQ("{01234567-89ab-cdef-0123-456789abcdef}", sz);
  ASSERT_TRUE(OsGuidToString(sz, 37, &guid, false));
  EXPECT_STREQ("01234567-89ab-cdef-0123-456789abcdef", sz);
  EXPECT_FALSE(OsGuidToString(sz, 36, &guid, false));
  EXPECT_FALSE(OsGuidToString(sz, sizeof(sz), nullptr, false));
  EXPECT_TRUE(m_log.Has("null argument..."));

  OsGuid back;
  // Parsing accepts upper-case digits although the output is lower case.
  ASSERT_TRUE(OsGuidFromString(&back, "{01234567-89AB-CDEF-0123-456789ABCDEF}", true));
  EXPECT_EQ(0, std::memcmp(&guid, &back, sizeof(guid)));
  ASSERT_TRUE(OsGuidFromString(&back, "01234567-89ab-cdef-0123-456789abcdef", false));
  EXPECT_EQ(0, std::memcmp(&guid, &back, sizeof(guid)));

  const OsGuid zero{};
  struct Case {
    const char* text;
    bool braces;
    const char* message;
  } cases[] = {
      {"{01234567-89ab-cdef-0123-456789abcde}", true, "invalid guid, not 38 characters...<{01234567"},
      {"01234567-89ab-cdef-0123-456789abcdef", true, "invalid guid, not 38 characters...<01234567"},
      {"{01234567-89ab-cdef-0123-456789abcdef}", false, "invalid guid, not 36 characters...<{0123"},
      {"{01234567+89ab-cdef-0123-456789abcdef}", true, "invalid guid at 9...<"},
      {"01234567-89ab-cdef-0123-456789abcdeg", false, "invalid guid at 35...<"},
      {"(01234567-89ab-cdef-0123-456789abcdef}", true, "invalid guid at 0...<"},
      {"{01234567-89ab-cdef-0123-456789abcdef)", true, "invalid guid at 37...<"},
      {"0123456789ab-cdef-0123-456789abcdef-", false, "invalid guid at 8...<"},
  };
  // Length is checked before content, and the expected length depends on the braces flag.
  // Positions in the messages count from 0 and include the brace, so the first dash is at 9 with
  // braces and at 8 without.
  for (const auto& c : cases) {
    // Refilled with a nonzero GUID for each row, otherwise zeros left by the previous row would
    // hide a failure to clear the output.
    back = guid;
    EXPECT_FALSE(OsGuidFromString(&back, c.text, c.braces)) << c.text;
    EXPECT_EQ(0, std::memcmp(&zero, &back, sizeof(back))) << c.text;  // zeroed on failure
    EXPECT_TRUE(m_log.Has(c.message)) << c.message;
  }
}

TEST(GuidTrace, MessagesOnlyWithTracing) {
  ostest::TestLog log(0);
  OsGuid guid;
  // The text has the wrong length, a case that is logged in the tests above, so the missing
  // message comes from how this log was set up.
  EXPECT_FALSE(OsGuidFromString(&guid, "{x}", true));
  EXPECT_FALSE(log.Has("invalid guid"));
}

// ---------------------------------------------------------------------------

TEST_F(CosString, VersionParse) {
  struct Case {
    const char* text;
    EOSSTS sts;
    int32_t f[4];
  } cases[] = {
      {"05020003", OS_STS_SUCCESS, {5, 2, 0, 3}},
      {"1.2.3.4", OS_STS_SUCCESS, {1, 2, 3, 4}},
      {"1.2", OS_STS_SUCCESS, {1, 2, 0, 0}},
      {"12", OS_STS_SUCCESS, {12, 0, 0, 0}},
      {"", OS_STS_SUCCESS, {0, 0, 0, 0}},
      {"1..3", OS_STS_SUCCESS, {1, 0, 3, 0}},
      {"123456789", OS_STS_SUCCESS, {123456789, 0, 0, 0}},
      {"99999999999", OS_STS_SUCCESS, {INT32_MAX, 0, 0, 0}},
      {"1.2.3.4.5", OS_STS_BADARG, {0, 0, 0, 0}},
      {"1.x", OS_STS_BADARG, {0, 0, 0, 0}},
      {"-1", OS_STS_BADARG, {0, 0, 0, 0}},
  };
  // Exactly eight digits without dots are read as four pairs, so "05020003" is 5, 2, 0, 3, while
  // "12" or the nine-digit row is one field. An empty field counts as 0, and a number too large
  // for int32_t becomes INT32_MAX.
  for (const auto& c : cases) {
    // The sevens show that all four fields are written, also when the text is refused.
    int32_t f[4] = {7, 7, 7, 7};
    EXPECT_EQ(c.sts, OsVersionParse(c.text, &f[0], &f[1], &f[2], &f[3])) << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.f[i], f[i]) << c.text << " field " << i;
  }
  EXPECT_TRUE(m_log.Has("More than 4 version fields...<1.2.3.4.5>"));
  EXPECT_TRUE(m_log.Has("Non-numeric version...<1.x>"));
  int32_t i;
  // One missing output pointer fails the call with a different status from that of a malformed
  // text.
  EXPECT_EQ(OS_STS_FAIL, OsVersionParse("1", &i, &i, nullptr, &i));
  EXPECT_TRUE(m_log.Has("invalid argument"));
}

TEST_F(CosString, VersionFormat) {
  struct Case {
    const char* text;
    bool dotted;
    const char* want;
  } cases[] = {
      {"05020003", true, "5.2.0.3"}, {"1.2", false, "01020000"},         {"1.x", true, "1.x"},
      {"1.2.3", true, "1.2.3"},      {"1.2.0.0", true, "1.2"},           {"1.0.0.4", true, "1.0.0.4"},
      {"1.x", false, "00000000"},    {"12.34.56.78", false, "12345678"},
  };
  for (const auto& c : cases) {
    char sz[32] = "junk";
    OsVersionFormat(sz, sizeof(sz), c.dotted, c.text);
    EXPECT_STREQ(c.want, sz) << c.text;
  }
  EXPECT_TRUE(m_log.Has("version not supported, use v0...<1.x>"));
  char sz[16];
  OsVersionFormatFields(sz, sizeof(sz), true, 3, 1, 0, 0);
  EXPECT_STREQ("3.1", sz);
  OsVersionFormatFields(sz, sizeof(sz), false, 3, 1, 0, 9);
  EXPECT_STREQ("03010009", sz);
  // "3.1.2" needs 6 bytes with its terminator.
  OsVersionFormatFields(sz, 4, true, 3, 1, 2, 0);
  EXPECT_STREQ("", sz);  // did not fit
}

// ---------------------------------------------------------------------------

namespace {

// Standard input replaced by a descriptor for the test's lifetime.
class StdinSwap {
 public:
  // The initializer saves the old standard input before the body replaces it. The caller keeps
  // ownership of a_fd and closes it itself.
  explicit StdinSwap(int a_fd) : m_fdSaved(::dup(STDIN_FILENO)) { ::dup2(a_fd, STDIN_FILENO); }
  ~StdinSwap() {
    ::dup2(m_fdSaved, STDIN_FILENO);
    ::close(m_fdSaved);
  }

 private:
  int m_fdSaved;
};

}  // namespace

TEST_F(CosString, GetReadsLinesFromAPipe) {
  int afd[2];
  ASSERT_EQ(0, ::pipe(afd));
  const char sz[] = "one\ntwo\n\nabcdefg\nlast";
  // The whole text goes in before anything reads. It is small enough for the pipe's buffer, so the
  // write does not block.
  ASSERT_EQ(static_cast<ssize_t>(sizeof(sz) - 1), ::write(afd[1], sz, sizeof(sz) - 1));
  ::close(afd[1]);
  std::vector<std::string> lines;
  {
    // The inner scope puts standard input back before the pipe's read end is closed.
    StdinSwap swap(afd[0]);
    // Room for four characters and the terminator, so "abcdefg" arrives as "abcd" and "efg".
    char szLine[5];
    while (SStrGet(szLine, sizeof(szLine)) != nullptr) lines.emplace_back(szLine);
    // The call that finds the end of input returns null and empties the buffer; a size of 0 also
    // returns null but leaves the buffer alone.
    EXPECT_STREQ("", szLine);
  }
  ::close(afd[0]);
  // A line longer than the room is cut, the rest comes next; the last line
  // without a newline keeps its last character.
  EXPECT_EQ((std::vector<std::string>{"one", "two", "", "abcd", "efg", "last"}), lines);
  char szLine[4] = "abc";
  EXPECT_EQ(nullptr, SStrGet(szLine, 0));
  EXPECT_STREQ("abc", szLine);
  EXPECT_TRUE(m_log.Has("SStrGet failed..."));
}

TEST_F(CosString, ConsoleKeyCheckIsFalseWithoutATerminal) {
  int afd[2];
  ASSERT_EQ(0, ::pipe(afd));
  // Input is waiting, so a false answer below cannot come from an empty pipe.
  ASSERT_EQ(2, ::write(afd[1], "x\n", 2));
  {
    StdinSwap swap(afd[0]);
    EXPECT_FALSE(SStrConsoleKeyCheck(nullptr, true));
    char sz[8];
    // The write end is still open, so the read has to stop at the newline; waiting for the end of
    // input would hang.
    ASSERT_NE(nullptr, SStrGet(sz, sizeof(sz)));  // the pipe's input was left alone
    EXPECT_STREQ("x", sz);
  }
  ::close(afd[0]);
  ::close(afd[1]);
}

namespace {

// A pseudo-terminal whose slave end is standard input, in canonical mode
// with echo, so that typed bytes can be waited for through their echo.
class Pty {
 public:
  // Any failed step returns early and leaves m_fdSaved at -1, which Ok reports. The slave can be
  // opened only after grantpt and unlockpt.
  Pty() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    m_fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_fdMaster < 0 || ::grantpt(m_fdMaster) != 0 || ::unlockpt(m_fdMaster) != 0) return;
    const char* szSlave = ::ptsname(m_fdMaster);
    if (szSlave == nullptr) return;
    m_fdSlave = ::open(szSlave, O_RDWR | O_NOCTTY);
    if (m_fdSlave < 0) return;
    termios t;
    ::tcgetattr(m_fdSlave, &t);
    t.c_lflag |= ICANON | ECHO;
    // Control characters would otherwise echo as two characters, a caret and a letter, and Type
    // counts echoed bytes.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    // Without output processing a newline echoes as one byte. As carriage return and newline it
    // would leave a spare byte that the next Type takes for its own echo.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(m_fdSlave, TCSANOW, &t);
    // Set last, once all the steps before it have worked, so it also marks the object as usable.
    m_fdSaved = ::dup(STDIN_FILENO);
    ::dup2(m_fdSlave, STDIN_FILENO);
  }
  ~Pty() {
    // Standard input is restored first, and only if it was replaced; descriptors that were never
    // opened stay at -1 and are skipped.
    if (m_fdSaved >= 0) {
      ::dup2(m_fdSaved, STDIN_FILENO);
      ::close(m_fdSaved);
    }
    if (m_fdSlave >= 0) ::close(m_fdSlave);
    if (m_fdMaster >= 0) ::close(m_fdMaster);
  }
  bool Ok() const { return m_fdSaved >= 0; }
  // Types the text and waits until the terminal has taken it (its echo).
  bool Type(const std::string& a_str) {
    if (::write(m_fdMaster, a_str.data(), a_str.size()) != static_cast<ssize_t>(a_str.size())) return false;
    std::string strEcho;
    // The echo may arrive in pieces, so reading goes on until as many bytes have come back as were
    // typed.
    while (strEcho.size() < a_str.size()) {
      pollfd pfd{m_fdMaster, POLLIN, 0};
      // The limit is 10 seconds per wait, so a lost echo fails the test instead of hanging it.
      if (::poll(&pfd, 1, 10000) <= 0) return false;
      char ac[64];
      ssize_t ss = ::read(m_fdMaster, ac, sizeof(ac));
      if (ss <= 0) return false;
      strEcho.append(ac, static_cast<size_t>(ss));
    }
    return true;
  }

 private:
  int m_fdMaster = -1;
  int m_fdSlave = -1;
  int m_fdSaved = -1;
};

}  // namespace

TEST(ConsoleKeyCheck, LooksAtTypedKeysWithoutTakingThem) {
  Pty pty;
  if (!pty.Ok()) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_FALSE(SStrConsoleKeyCheck(nullptr, false));  // nothing typed yet

  ASSERT_TRUE(pty.Type("x"));  // a line still being typed
  // No match and no flush requested, so the key must still be there for the next check.
  EXPECT_FALSE(SStrConsoleKeyCheck("qQ", false));
  // The text is a set of accepted keys, not a sequence: "x" is found as its third member. An empty
  // set or null accepts any key.
  EXPECT_TRUE(SStrConsoleKeyCheck("abx", false));
  EXPECT_TRUE(SStrConsoleKeyCheck("", false));
  EXPECT_TRUE(SStrConsoleKeyCheck(nullptr, false));
  // A match does not flush even when asked: the key stays for the reader.
  EXPECT_TRUE(SStrConsoleKeyCheck("x", true));
  ASSERT_TRUE(pty.Type("yz\n"));
  char sz[16];
  ASSERT_NE(nullptr, SStrGet(sz, sizeof(sz)));
  // The "x" typed before the checks comes out first, which proves that none of them consumed it.
  EXPECT_STREQ("xyz", sz);

  ASSERT_TRUE(pty.Type("k"));
  EXPECT_FALSE(SStrConsoleKeyCheck("q", true));  // no match: the input is discarded
  EXPECT_FALSE(SStrConsoleKeyCheck(nullptr, false));

  ASSERT_TRUE(pty.Type("m"));
  // With no set given, the flush happens even though a key was found, unlike the check for "x"
  // above.
  EXPECT_TRUE(SStrConsoleKeyCheck(nullptr, true));  // any key, then flushed
  EXPECT_FALSE(SStrConsoleKeyCheck(nullptr, false));
}

/*
 * Exercises the encoding helpers: Base64, percent encoding, SHA-256, checksums, byte swapping,
 * searching, bit runs, password encryption and XOR text coding. Small wrappers size and prefill
 * the buffers, check the reported length and hand back strings, so that the tests compare plain
 * values. Expected results are literal vectors, OpenSSL digests or slow bit-by-bit reference loops
 * driven by fixed-seed generators. Refusals are checked by status and by log text, for which a
 * TestLog has to exist before the call that writes the line.
 */
#include "os_cosencode.h"

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Digests are checked against the platform's own.
#include "osp_crypt.h"
#include "test_log.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& a_s) { return std::vector<uint8_t>(a_s.begin(), a_s.end()); }

std::string Base64(const std::string& a_src, bool a_bUrlSafe) {
  // Twice the source plus 8 covers four characters per started group of three bytes and the
  // terminator: 1 byte needs 5 and gets 10. Because of the 'x' fill, strlen agrees with sizeOut
  // below only if the encoder wrote its own terminator.
  std::vector<char> dst(a_src.size() * 2 + 8, 'x');
  // Preset to a wrong value, so an encoder that leaves the length alone is noticed.
  size_t sizeOut = 99;
  EXPECT_EQ(OS_STS_SUCCESS,
            OsMemBase64Encode(dst.data(), dst.size(), &sizeOut, reinterpret_cast<const uint8_t*>(a_src.data()),
                              a_src.size(), a_bUrlSafe));
  EXPECT_EQ(std::strlen(dst.data()), sizeOut);
  return std::string(dst.data(), sizeOut);
}

// What the decoder answers, and the bytes when it succeeds.
struct Decoded {
  EOSSTS eossts;
  std::string text;
};

// Tests whose plain text is longer than 64 bytes must pass a larger a_sizeDst, or the decoder
// refuses. On failure the text stays empty, so callers look at the status first.
Decoded Unbase64(const std::string& a_src, size_t a_sizeDst = 64) {
  std::vector<uint8_t> dst(a_sizeDst, 0xcc);
  size_t sizeOut = 99;
  const EOSSTS eossts = OsMemBase64Decode(dst.data(), dst.size(), &sizeOut, a_src.data(), a_src.size());
  if (eossts != OS_STS_SUCCESS) return {eossts, ""};
  return {eossts, std::string(dst.begin(), dst.begin() + static_cast<long>(sizeOut))};
}

// ---------------------------------------------------------------------------

struct Rfc4648Case {
  const char* szPlain;
  const char* szBase64;
};

class Base64Vectors : public ::testing::TestWithParam<Rfc4648Case> {};

TEST_P(Base64Vectors, EncodeAndDecodeAgreeWithRfc4648) {
  const Rfc4648Case& c = GetParam();
  // One side is a char pointer and the other a std::string, so the contents are compared, not the
  // addresses.
  EXPECT_EQ(c.szBase64, Base64(c.szPlain, false));
  EXPECT_EQ(c.szBase64, Base64(c.szPlain, true));  // no "+" or "/" in these
  const Decoded d = Unbase64(c.szBase64);
  EXPECT_EQ(OS_STS_SUCCESS, d.eossts);
  EXPECT_EQ(c.szPlain, d.text);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Rfc4648Case{"", ""}, Rfc4648Case{"f", "Zg=="}, Rfc4648Case{"fo", "Zm8="},
                                           Rfc4648Case{"foo", "Zm9v"}, Rfc4648Case{"foob", "Zm9vYg=="},
                                           Rfc4648Case{"fooba", "Zm9vYmE="}, Rfc4648Case{"foobar", "Zm9vYmFy"}));

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // The bits 11111011 11111111 10111111 regroup by six as 62, 63, 62, 63, so the text consists
  // only of the two characters in which the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ("+/+/", Base64(bytes, false));
  EXPECT_EQ("-_-_", Base64(bytes, true));
  // The decoder takes no alphabet flag: it accepts both, even mixed within one group.
  for (const char* szMixed : {"+/+/", "-_-_", "+_-/", "-/+_"}) {
    const Decoded d = Unbase64(szMixed);
    EXPECT_EQ(OS_STS_SUCCESS, d.eossts) << szMixed;
    EXPECT_EQ(bytes, d.text) << szMixed;
  }
}

TEST(Base64, EncoderReadsNoByteBeyondTheSourceLength) {
  // 'a' is 0x61, which gives "Y" and, with zero bits filled in, "Q". If the following 'b' leaked
  // in, the second character would be "W" instead.
  const uint8_t au8[] = {'a', 'b', 'c', 0xff, 0xff};
  for (size_t sizeSrc : {1u, 2u}) {
    char sz[16];
    size_t sizeOut = 0;
    ASSERT_EQ(OS_STS_SUCCESS, OsMemBase64Encode(sz, sizeof(sz), &sizeOut, au8, sizeSrc, false));
    EXPECT_STREQ(sizeSrc == 1 ? "YQ==" : "YWI=", sz);
  }
}

TEST(Base64, RoundTripOfEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths run 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they pass
  // through all three group remainders: no pad, two pads and one pad.
  for (size_t n = 0; n <= all.size(); n += 37) {
    for (bool bUrl : {false, true}) {
      const std::string plain = all.substr(0, n);
      // The longest plain text has 222 bytes, more than the default destination of Unbase64 holds.
      const Decoded d = Unbase64(Base64(plain, bUrl), 400);
      EXPECT_EQ(OS_STS_SUCCESS, d.eossts);
      EXPECT_EQ(plain, d.text) << n;
    }
  }
}

TEST(Base64, FirstPadCharacterEndsDecoding) {
  // Each source is a multiple of four characters long, so the length rule checked in the next test
  // cannot interfere. In "YW=j" the first two characters carry 12 bits: eight make 'a' and the
  // other four are dropped.
  struct Case {
    const char* szSrc;
    const char* szPlain;
  } cases[] = {
      {"YQ==YWJj", "a"},  // later groups are ignored
      {"YWJjYQ==YWJj", "abca"},
      {"YWJj====", "abc"},  // "=" first in a group: nothing from it
      {"YWJjY===", "abc"},  // "=" second: nothing from it either
      {"YW=j", "a"},        // "=" third: one byte
      {"YWJ=", "ab"},       // "=" fourth: two bytes
      {"YQ=!", "a"},        // what follows the pad is not looked at
  };
  for (const Case& c : cases) {
    const Decoded d = Unbase64(c.szSrc);
    EXPECT_EQ(OS_STS_SUCCESS, d.eossts) << c.szSrc;
    EXPECT_EQ(c.szPlain, d.text) << c.szSrc;
  }
}

TEST(Base64, DecoderRefusesBadInput) {
  ostest::TestLog log;
  EXPECT_EQ(OS_STS_FAIL, Unbase64("Zm9vY").eossts);  // 5 characters
  EXPECT_EQ(OS_STS_FAIL, Unbase64("Zm9").eossts);
  EXPECT_EQ(OS_STS_FAIL, Unbase64("Zm9v!A==").eossts);
  // The log gives the offending character as its decimal code; '!' is 33.
  EXPECT_TRUE(log.Has("illegal character...Base64-33"));
  // The explicit length keeps the NUL inside the source. Without it the string would end after
  // "Zm" and be refused for its length instead.
  EXPECT_EQ(OS_STS_FAIL, Unbase64(std::string("Zm\0v", 4)).eossts);
  EXPECT_TRUE(log.Has("illegal character...Base64-0"));

  uint8_t au8[4];
  size_t sizeOut = 0;
  // One argument is bad in each of the four calls, and the count below expects exactly one log
  // line for each.
  EXPECT_EQ(OS_STS_FAIL, OsMemBase64Decode(nullptr, 4, &sizeOut, "Zm9v", 4));
  EXPECT_EQ(OS_STS_FAIL, OsMemBase64Decode(au8, 0, &sizeOut, "Zm9v", 4));
  EXPECT_EQ(OS_STS_FAIL, OsMemBase64Decode(au8, 4, nullptr, "Zm9v", 4));
  EXPECT_EQ(OS_STS_FAIL, OsMemBase64Decode(au8, 4, &sizeOut, nullptr, 4));
  EXPECT_EQ(4, log.Count("bad argument..."));
}

TEST(Base64, DestinationOverflowIsRefused) {
  ostest::TestLog log;
  EXPECT_EQ(OS_STS_FAIL, Unbase64("Zm9v", 2).eossts);
  EXPECT_EQ(OS_STS_FAIL, Unbase64("Zm9vYg==", 3).eossts);
  // The numbers logged are the destination size and the source length in characters, not the four
  // bytes that the text would decode to.
  EXPECT_TRUE(log.Has("destination overflow...3 8"));
  EXPECT_EQ("foo", Unbase64("Zm9v", 3).text);  // exactly enough: no terminator needed

  // The encoder needs the characters and a terminator.
  const uint8_t au8[] = {'f', 'o', 'o', 'b'};
  char sz[9];
  // A nonzero start value shows that a refused call sets the length to 0.
  size_t sizeOut = 7;
  // Three bytes become 4 characters plus a terminator, so 4 is one too small and 5 is enough. Four
  // bytes become 8 characters, so there 8 fails and 9 works.
  EXPECT_EQ(OS_STS_FAIL, OsMemBase64Encode(sz, 4, &sizeOut, au8, 3, false));
  EXPECT_EQ(0u, sizeOut);
  EXPECT_EQ(OS_STS_FAIL, OsMemBase64Encode(sz, 8, &sizeOut, au8, 4, false));
  EXPECT_TRUE(log.Has("destination overflow...8 4"));
  EXPECT_EQ(OS_STS_SUCCESS, OsMemBase64Encode(sz, 5, &sizeOut, au8, 3, false));
  EXPECT_STREQ("Zm9v", sz);
  EXPECT_EQ(OS_STS_SUCCESS, OsMemBase64Encode(sz, 9, &sizeOut, au8, 4, false));
  EXPECT_STREQ("Zm9vYg==", sz);
}

// ---------------------------------------------------------------------------

std::string UrlEncode(const std::vector<uint8_t>& a_src) {
  // The worst case is three characters for each byte, plus the terminator.
  std::vector<char> dst(a_src.size() * 3 + 1, 'x');
  size_t sizeOut = 0;
  EXPECT_EQ(OS_STS_SUCCESS, OsMemUrlEncode(dst.data(), dst.size(), &sizeOut, a_src.data(), a_src.size()));
  EXPECT_EQ(std::strlen(dst.data()), sizeOut);
  return std::string(dst.data());
}

std::string UrlDecode(const std::string& a_src) {
  // The spare byte leaves room for the zero that the decoder puts behind the text. It does so only
  // when there is room; a destination of exactly the text's size succeeds without one.
  std::vector<uint8_t> dst(a_src.size() + 1, 'x');
  size_t sizeOut = 0;
  EXPECT_EQ(OS_STS_SUCCESS, OsMemUrlDecode(dst.data(), dst.size(), &sizeOut, a_src.data(), a_src.size()));
  EXPECT_EQ(0, dst[sizeOut]);
  return std::string(dst.begin(), dst.begin() + static_cast<long>(sizeOut));
}

TEST(PercentEncoding, KeepsOnlyAsciiLettersAndDigits) {
  // Even "-", "_", "." and "~", which RFC 3986 leaves unreserved, are escaped: '-' is 0x2D and
  // becomes "%2D". Bytes from 0x80 up are escaped one by one, with no regard for UTF-8 sequences.
  struct Case {
    std::vector<uint8_t> src;
    const char* szEncoded;
  } cases[] = {
      {Bytes(" "), "%20"},
      {{0xff}, "%FF"},
      {{0x00, 0x0a}, "%00%0A"},
      {Bytes("azAZ09"), "azAZ09"},
      {Bytes("a-b_c.d~e+f%"), "a%2Db%5Fc%2Ed%7Ee%2Bf%25"},
      {{0xc3, 0xa9}, "%C3%A9"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.szEncoded, UrlEncode(c.src));
    // The source can hold a NUL, so the expected string is built from iterators rather than from a
    // C string.
    EXPECT_EQ(std::string(c.src.begin(), c.src.end()), UrlDecode(c.szEncoded)) << c.szEncoded;
  }
}

TEST(PercentEncoding, DecodesEitherCaseAndCopiesWhatIsNoEscape) {
  // A "%" without two hex digits behind it is copied as it is, and scanning goes on with the next
  // character. In "%%41" the first "%" is followed by "%4", so it stays, and "%41" then gives 'A'.
  // A "+" is not turned into a space.
  struct Case {
    const char* szSrc;
    const char* szPlain;
  } cases[] = {
      {"%4a", "J"},   {"%4A", "J"},   {"x%4", "x%4"}, {"%4", "%4"},     {"%", "%"},
      {"%zz", "%zz"}, {"%%41", "%A"}, {"a+b", "a+b"}, {"%4g1", "%4g1"}, {"%41%", "A%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.szPlain, UrlDecode(c.szSrc)) << c.szSrc;
  }
}

TEST(PercentEncoding, TooSmallDestinationsAreRefused) {
  ostest::TestLog log;
  const uint8_t au8[] = {' ', ' ', ' '};
  char sz[16];
  memset(sz, 'x', sizeof(sz));
  // The length pointer may be null. Three spaces need 9 characters and a terminator, so 10 is the
  // smallest size accepted.
  EXPECT_EQ(OS_STS_LOWMEMORY, OsMemUrlEncode(sz, 9, nullptr, au8, 3));  // 3n is one short
  EXPECT_TRUE(log.Has("destination is too small...9 3"));
  // The untouched marker shows that the size is checked before anything is written.
  EXPECT_EQ('x', sz[0]);
  EXPECT_EQ(OS_STS_SUCCESS, OsMemUrlEncode(sz, 10, nullptr, au8, 3));
  EXPECT_STREQ("%20%20%20", sz);

  uint8_t au8Dst[8];
  memset(au8Dst, 'x', sizeof(au8Dst));
  EXPECT_EQ(OS_STS_LOWMEMORY, OsMemUrlDecode(au8Dst, 2, nullptr, "abc", 3));
  EXPECT_TRUE(log.Has("destination is too small...2 3"));
  EXPECT_EQ('x', au8Dst[0]);
  size_t sizeOut = 0;
  EXPECT_EQ(OS_STS_SUCCESS, OsMemUrlDecode(au8Dst, 3, &sizeOut, "abc", 3));
  EXPECT_EQ(3u, sizeOut);
  EXPECT_EQ(0, memcmp(au8Dst, "abc", 3));
  EXPECT_EQ('x', au8Dst[3]);  // nothing written past the size
}

// ---------------------------------------------------------------------------

std::string Sha256Hex(const std::string& a_data) {
  // 64 hex digits and a terminator fill 65 bytes; the last one is a guard that must keep its 'x'.
  char sz[65 + 1];
  memset(sz, 'x', sizeof(sz));
  EXPECT_EQ(OS_STS_SUCCESS, OsSha256Hex(sz, 65, a_data.data(), a_data.size()));
  EXPECT_EQ('x', sz[65]);
  return sz;
}

TEST(Sha256, FipsVectors) {
  EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", Sha256Hex("abc"));
  EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", Sha256Hex(""));
  // This message is 56 bytes long. With the 0x80 byte and the 8-byte length it needs 65 bytes, one
  // more than a block, so the padding spills into a second block.
  EXPECT_EQ("248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1",
            Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ("CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0", Sha256Hex(std::string(1000000, 'a')));
}

// Every padding case (lengths around 55, 56, 64 and beyond) and every way of
// splitting the updates, against the library's own digest.
TEST(Sha256, AgreesWithReferenceForAllLengthsAndSplits) {
  // The fixed seed repeats the same data and splits on each run, so a reported length and split
  // can be reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n = 0; n <= data.size(); ++n) {
    uint8_t au8Want[32];
    unsigned int uLen = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), n, au8Want, &uLen, EVP_sha256(), nullptr));
    // The split lies anywhere from 0 to n, both included, so either update may be given zero
    // bytes.
    const size_t sizeSplit = n == 0 ? 0 : rng() % (n + 1);
    OsSha256Context ctx;
    OsSha256Init(&ctx);
    OsSha256Update(&ctx, data.data(), sizeSplit);
    OsSha256Update(&ctx, data.data() + sizeSplit, n - sizeSplit);
    uint8_t au8Got[32];
    OsSha256Final(&ctx, au8Got);
    ASSERT_EQ(0, memcmp(au8Want, au8Got, 32)) << "length " << n << " split " << sizeSplit;
  }
}

TEST(Sha256, DestinationOf64OrLessIsRefused) {
  ostest::TestLog log;
  char sz[65];
  EXPECT_EQ(OS_STS_LOWMEMORY, OsSha256Hex(sz, 64, "abc", 3));
  EXPECT_EQ(OS_STS_LOWMEMORY, OsSha256Hex(nullptr, 65, "abc", 3));
  EXPECT_EQ(2, log.Count("Bad argument..."));
}

// ---------------------------------------------------------------------------

TEST(Checksum, Rfc1071Example) {
  // As little-endian words this is 0x0100 + 0x03f2 + 0xf5f4 + 0xf7f6 = 0x1f2dc. Folding the carry
  // gives 0xf2dd, and its complement is 0x0d22.
  const uint8_t au8[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const uint16_t u16 = OsMemChecksum(au8, sizeof(au8));
  // The RFC sums big-endian words to 0xddf2; in little-endian order the same
  // checksum ~0xddf2 = 0x220d shows as its byte swap.
  EXPECT_EQ(0x0d22, u16);
  uint8_t au8Stored[2];
  memcpy(au8Stored, &u16, 2);
  EXPECT_EQ(0x22, au8Stored[0]);
  EXPECT_EQ(0x0d, au8Stored[1]);
  // Data followed by its checksum sums to all ones, so checks to 0.
  uint8_t au8With[10];
  memcpy(au8With, au8, 8);
  memcpy(au8With + 8, &u16, 2);
  EXPECT_EQ(0, OsMemChecksum(au8With, sizeof(au8With)));
}

TEST(Checksum, OddLengthsAndEmptyInput) {
  const uint8_t au8[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(static_cast<uint16_t>(~0x0012), OsMemChecksum(au8, 1));  // a last byte counts as a low byte
  // The pair 0x12, 0x34 reads as 0x3412 and the lone last byte as 0x0056; the sum 0x3468
  // complements to 0xcb97.
  EXPECT_EQ(static_cast<uint16_t>(~(0x3412 + 0x0056)), OsMemChecksum(au8, 3));
  std::vector<uint8_t> ones(70000, 0xff);  // sums that carry many times still fold
  EXPECT_EQ(0, OsMemChecksum(ones.data(), static_cast<int64_t>(ones.size())));
  // Empty, negative and null input answer 0, not 0xffff, which would be the complement of an empty
  // sum.
  EXPECT_EQ(0, OsMemChecksum(au8, 0));
  EXPECT_EQ(0, OsMemChecksum(au8, -1));
  EXPECT_EQ(0, OsMemChecksum(nullptr, 3));
}

TEST(Checksum, AddKeepsTheRunningSumAndAnswersItFolded) {
  const uint8_t au8[] = {0x0f, 0xf0};
  // The running sum is kept unfolded between calls, and the answer is folded but not complemented,
  // unlike that of OsMemChecksum.
  uint32_t u32Sum = 0x1fff0;
  EXPECT_EQ(0x0001, OsMemChecksumAdd(au8, 1, &u32Sum));  // 0x1ffff -> 0xffff + 1 -> 0x0001
  EXPECT_EQ(0x1ffffu, u32Sum);
  // Each call starts again at the low byte, so 0xf0 is added as 0x00f0: 0x1ffff + 0xf0 = 0x200ef,
  // which folds to 0x00ef + 2. Pieces of odd length therefore do not add up to the sum of the
  // joined data.
  EXPECT_EQ(0x00f1, OsMemChecksumAdd(au8 + 1, 1, &u32Sum));
  EXPECT_EQ(0x200efu, u32Sum);
}

// ---------------------------------------------------------------------------

TEST(Swab16, SwapsPairsWithoutTouchingBytesBeyondTheLength) {
  uint8_t au8[6];
  memcpy(au8, "abcde!", 6);
  uint8_t au8Dst[6];
  // The '?' marks show which destination bytes a call leaves alone.
  memcpy(au8Dst, "??????", 6);
  OsMemSwab16(au8Dst, au8, 4);
  EXPECT_EQ(0, memcmp(au8Dst, "badc??", 6));
  // The last byte of an odd length is copied to the same position unswapped.
  OsMemSwab16(au8Dst, au8, 5);  // the odd last byte has no partner
  EXPECT_EQ(0, memcmp(au8Dst, "badce?", 6));
  OsMemSwab16(au8, au8, 4);  // in place
  EXPECT_EQ(0, memcmp(au8, "badce!", 6));
  // Zero and negative lengths change nothing.
  OsMemSwab16(au8, au8Dst, 0);
  OsMemSwab16(au8, au8Dst, -2);
  EXPECT_EQ(0, memcmp(au8, "badce!", 6));
}

// ---------------------------------------------------------------------------

TEST(MemFind, Cases) {
  // Size counts from the front of the buffer, not from the start position: start 4 with size 7
  // leaves three bytes to search. The answer is also an offset from the front, so a search from 1
  // finds the second "abc" at 3.
  const char szBuf[] = "abcabcx";  // 7 bytes used
  struct Case {
    const void* pvBuf;
    uint64_t u64Start;
    uint64_t u64Size;
    const char* szPattern;
    uint64_t u64PatternLength;
    uint64_t u64Want;
  } cases[] = {
      {szBuf, 0, 7, "abc", 3, 0},
      {szBuf, 1, 7, "abc", 3, 3},
      {szBuf, 4, 7, "abc", 3, OS_MEMFIND_NOTFOUND},
      {szBuf, 6, 7, "x", 1, 6},                      // start at the last position
      {szBuf, 0, 6, "x", 1, OS_MEMFIND_NOTFOUND},    // the size bounds the search
      {szBuf, 4, 7, "bcx", 3, 4},                    // pattern exactly fills what remains
      {szBuf, 5, 7, "bcx", 3, OS_MEMFIND_NOTFOUND},  // longer than what remains
      {szBuf, 7, 7, "x", 1, OS_MEMFIND_NOTFOUND},    // start at the size
      {szBuf, 99, 7, "x", 1, OS_MEMFIND_NOTFOUND},
      {szBuf, 0, 7, "", 0, OS_MEMFIND_NOTFOUND},  // empty pattern, non-empty buffer
      {szBuf, 0, 0, "", 0, 0},                    // empty pattern, empty buffer
      {szBuf, 0, 7, "abcabcxy", 8, OS_MEMFIND_NOTFOUND},
      {nullptr, 0, 7, "a", 1, OS_MEMFIND_NOTFOUND},
      {szBuf, 0, 7, nullptr, 1, OS_MEMFIND_NOTFOUND},
      {nullptr, 0, 0, nullptr, 0, OS_MEMFIND_NOTFOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.u64Want, OsMemFind(c.pvBuf, c.u64Start, c.u64Size, c.szPattern, c.u64PatternLength))
        << "start " << c.u64Start << " size " << c.u64Size << " pattern " << (c.szPattern ? c.szPattern : "NULL");
  }
  const uint8_t au8Binary[] = {0, 1, 0, 0, 2};
  const uint8_t au8Zeros[] = {0, 0};
  // The zero at offset 0 is followed by 1, so the first pair of zeros is at 2.
  EXPECT_EQ(2u, OsMemFind(au8Binary, 0, 5, au8Zeros, 2));  // NUL bytes are ordinary bytes
}

// ---------------------------------------------------------------------------

bool RefGet(const std::vector<uint8_t>& a_v, uint64_t a_u64Bit) {
  // Bit 0 is the top bit of the first byte. Bit 9 is in byte 1, reached by a shift of 6.
  return (a_v[a_u64Bit / 8] >> (7 - a_u64Bit % 8)) & 1;
}

// Changes one bit and keeps the other seven of its byte; for bit 9 the mask is 0x40 in byte 1.
void RefPut(std::vector<uint8_t>& a_v, uint64_t a_u64Bit, bool a_bOn) {
  const uint8_t u8 = static_cast<uint8_t>(1u << (7 - a_u64Bit % 8));
  a_v[a_u64Bit / 8] = a_bOn ? (a_v[a_u64Bit / 8] | u8) : (a_v[a_u64Bit / 8] & ~u8);
}

// The generator comes by reference, so each call continues its sequence instead of repeating the
// same bytes.
std::vector<uint8_t> RandomBytes(std::mt19937& a_rng, size_t a_size) {
  std::vector<uint8_t> v(a_size);
  for (auto& b : v) b = static_cast<uint8_t>(a_rng());
  return v;
}

TEST(Bits, SetBitZeroIsTheTopBitOfTheFirstByte) {
  uint8_t au8[2] = {0, 0};
  EXPECT_EQ(OS_STS_SUCCESS, OsMemSetBits(au8, 2, 0, 1, 1));
  EXPECT_EQ(0x80, au8[0]);
  // A run of two from bit 7 crosses the byte boundary: it sets the lowest bit of the first byte
  // and the top bit of the second.
  EXPECT_EQ(OS_STS_SUCCESS, OsMemSetBits(au8, 2, 7, 2, 1));
  EXPECT_EQ(0x81, au8[0]);
  EXPECT_EQ(0x80, au8[1]);
}

TEST(Bits, SetAndCopyMatchAReferenceLoopAcrossByteBoundaries) {
  std::mt19937 rng(11);
  for (int iRound = 0; iRound < 2000; ++iRound) {
    const size_t size = 1 + rng() % 9;
    const uint64_t u64Bits = size * 8;
    const uint64_t u64First = rng() % u64Bits;
    // The count is at least 1 and at most what remains behind the first bit, so each run is one
    // that the function has to accept.
    const uint64_t u64Count = 1 + rng() % (u64Bits - u64First);

    std::vector<uint8_t> v = RandomBytes(rng, size);
    std::vector<uint8_t> ref = v;
    const int iValue = static_cast<int>(rng() % 3);  // 0, 1 and 2 (nonzero sets)
    ASSERT_EQ(OS_STS_SUCCESS, OsMemSetBits(v.data(), size, u64First, u64Count, iValue));
    for (uint64_t i = 0; i < u64Count; ++i) RefPut(ref, u64First + i, iValue != 0);
    // Whole buffers are compared, so a changed bit beside the run fails as well as a wrong one
    // inside it.
    ASSERT_EQ(ref, v) << "set first " << u64First << " count " << u64Count;

    const size_t sizeSrc = 1 + rng() % 9;
    const uint64_t u64SrcFirst = rng() % (sizeSrc * 8);
    // The count is limited by whichever is shorter, the rest of the destination or the rest of the
    // source.
    const uint64_t u64CopyCount = 1 + rng() % std::min(u64Bits - u64First, sizeSrc * 8 - u64SrcFirst);
    const std::vector<uint8_t> src = RandomBytes(rng, sizeSrc);
    std::vector<uint8_t> dst = RandomBytes(rng, size);
    ref = dst;
    ASSERT_EQ(OS_STS_SUCCESS, OsMemCpyBits(dst.data(), size, u64First, src.data(), sizeSrc, u64SrcFirst, u64CopyCount));
    for (uint64_t i = 0; i < u64CopyCount; ++i) RefPut(ref, u64First + i, RefGet(src, u64SrcFirst + i));
    ASSERT_EQ(ref, dst) << "copy to " << u64First << " from " << u64SrcFirst << " count " << u64CopyCount;
  }
}

TEST(Bits, OverlappingCopyWithinOneBufferActsAsIfThroughACopy) {
  std::mt19937 rng(5);
  for (int iRound = 0; iRound < 2000; ++iRound) {
    const size_t size = 1 + rng() % 8;
    const uint64_t u64Bits = size * 8;
    const uint64_t u64Count = 1 + rng() % u64Bits;
    // Both starts are drawn so that the run fits: with 8 bits and a count of 3 they lie in 0 to 5.
    // The two runs may overlap in either direction or coincide.
    const uint64_t u64Src = rng() % (u64Bits - u64Count + 1);
    const uint64_t u64Dst = rng() % (u64Bits - u64Count + 1);
    std::vector<uint8_t> v = RandomBytes(rng, size);
    const std::vector<uint8_t> before = v;
    std::vector<uint8_t> ref = v;
    // The reference reads from the snapshot, so bits it has already written cannot feed back into
    // the copy.
    for (uint64_t i = 0; i < u64Count; ++i) RefPut(ref, u64Dst + i, RefGet(before, u64Src + i));
    ASSERT_EQ(OS_STS_SUCCESS, OsMemCpyBits(v.data(), size, u64Dst, v.data(), size, u64Src, u64Count));
    ASSERT_EQ(ref, v) << "to " << u64Dst << " from " << u64Src << " count " << u64Count;
  }
}

TEST(Bits, RunsOutsideTheBuffersAreRefused) {
  ostest::TestLog log;
  uint8_t au8[2] = {0x5a, 0xa5};
  uint8_t au8Src[2] = {0xff, 0xff};
  EXPECT_EQ(OS_STS_FAIL, OsMemSetBits(au8, 2, 9, 8, 1));  // ends at bit 17
  EXPECT_EQ(OS_STS_FAIL, OsMemSetBits(au8, 2, 16, 1, 1));
  EXPECT_EQ(OS_STS_FAIL, OsMemSetBits(au8, 2, 0, 0, 1));
  EXPECT_EQ(OS_STS_FAIL, OsMemSetBits(au8, 0, 0, 1, 1));
  EXPECT_EQ(OS_STS_FAIL, OsMemSetBits(nullptr, 2, 0, 1, 1));
  // Here first plus count would wrap round to 1 and look as if it were inside the buffer.
  EXPECT_EQ(OS_STS_FAIL, OsMemSetBits(au8, 2, UINT64_MAX, 2, 1));  // no wrap-around
  EXPECT_EQ(OS_STS_FAIL, OsMemCpyBits(au8, 2, 8, au8Src, 2, 0, 9));
  EXPECT_EQ(OS_STS_FAIL, OsMemCpyBits(au8, 2, 0, au8Src, 2, 8, 9));
  EXPECT_EQ(OS_STS_FAIL, OsMemCpyBits(au8, 2, 0, au8Src, 1, 0, 9));
  EXPECT_EQ(OS_STS_FAIL, OsMemCpyBits(au8, 2, 0, nullptr, 2, 0, 1));
  EXPECT_EQ(OS_STS_FAIL, OsMemCpyBits(au8, 2, 0, au8Src, 2, 0, 0));
  // The six refused sets are logged under the name of the copy function too, together with the
  // five refused copies.
  EXPECT_EQ(11, log.Count("OsMemCpyBits failed..."));
  EXPECT_EQ(0x5a, au8[0]);
  EXPECT_EQ(0xa5, au8[1]);
  EXPECT_EQ(OS_STS_SUCCESS, OsMemSetBits(au8, 2, 0, 16, 0));  // the whole buffer is fine
  // The buffer was just cleared, so copying 15 ones to bit 1 leaves only the top bit of the first
  // byte at 0.
  EXPECT_EQ(OS_STS_SUCCESS, OsMemCpyBits(au8, 2, 1, au8Src, 2, 0, 15));
  EXPECT_EQ(0x7f, au8[0]);
  EXPECT_EQ(0xff, au8[1]);
}

// The lines logged with the "dspbits>>> " prefix, in order, without it.
std::vector<std::string> DspLines(const ostest::TestLog& a_log) {
  std::vector<std::string> lines;
  const std::string prefix = "dspbits>>> ";
  for (const std::string& line : a_log.Lines()) {
    const size_t pos = line.find(prefix);
    if (pos != std::string::npos) lines.push_back(line.substr(pos + prefix.size()));
  }
  return lines;
}

TEST(Bits, DisplayShowsBitsInGroupsOfEightUnderRulers) {
  // The memory manager serves the whole test, while each block below has its own log, so DspLines
  // sees the lines of a single display.
  ostest::TestMem mem;
  const uint8_t au8[] = {0xa5, 0x0f, 0x81};
  {
    ostest::TestLog log;
    EXPECT_EQ(OS_STS_SUCCESS, OsMemDspBits(au8, 2, 0, 0, true));  // 0 shows all 16 bits
    const std::vector<std::string> want = {"00000000 00111111 ", "01234567 89012345 ", "~~~~~~~~ ~~~~~~~~ ",
                                           "10100101 00001111 "};
    EXPECT_EQ(want, DspLines(log));
  }
  {
    ostest::TestLog log;
    // The run takes the last two bits of 0xa5, 01, and the first two of 0x0f, 00. Four positions
    // need no tens ruler, and an unfinished group gets no trailing space.
    EXPECT_EQ(OS_STS_SUCCESS, OsMemDspBits(au8, 3, 6, 4, true));  // positions count from the first bit shown
    const std::vector<std::string> want = {"0123", "~~~~", "0100"};
    EXPECT_EQ(want, DspLines(log));
  }
  {
    ostest::TestLog log;
    // Without rulers only the bits are logged: 0101 from 0xa5, then 000011 from 0x0f, regrouped by
    // eight from the first bit shown.
    EXPECT_EQ(OS_STS_SUCCESS, OsMemDspBits(au8, 3, 4, 10, false));
    EXPECT_EQ(std::vector<std::string>{"01010000 11"}, DspLines(log));
  }
  {
    ostest::TestLog log;
    std::vector<uint8_t> big(14, 0xff);
    EXPECT_EQ(OS_STS_SUCCESS, OsMemDspBits(big.data(), big.size(), 0, 105, true));
    const std::vector<std::string> lines = DspLines(log);
    ASSERT_EQ(5u, lines.size());  // hundreds, tens, units, "~", bits
    EXPECT_EQ('0', lines[0][0]);
    EXPECT_EQ('1', lines[0].back());  // bit 104
    EXPECT_EQ('0', lines[1].back());
    EXPECT_EQ('4', lines[2].back());
    // 105 bits make 13 full groups, each followed by a space, and one bit left over.
    EXPECT_EQ(105u + 13u, lines[4].size());
  }
  {
    ostest::TestLog log;
    std::vector<uint8_t> big(13, 0xff);
    EXPECT_EQ(OS_STS_SUCCESS, OsMemDspBits(big.data(), big.size(), 0, 99, true));
    EXPECT_EQ(4u, DspLines(log).size());  // no hundreds line below 100 bits
  }
}

TEST(Bits, DisplayRefusesRunsOutsideTheBuffer) {
  ostest::TestLog log;
  const uint8_t au8[] = {0xff};
  EXPECT_EQ(OS_STS_FAIL, OsMemDspBits(au8, 1, 4, 5, false));
  // A count of 0 means the rest of the buffer, but from bit 8 of a single byte nothing is left to
  // show.
  EXPECT_EQ(OS_STS_FAIL, OsMemDspBits(au8, 1, 8, 0, false));
  EXPECT_EQ(OS_STS_FAIL, OsMemDspBits(nullptr, 1, 0, 1, false));
  EXPECT_EQ(OS_STS_FAIL, OsMemDspBits(au8, 0, 0, 0, true));
  EXPECT_EQ(4, log.Count("OsMemCpyBits failed..."));
  EXPECT_EQ(0, log.Count("dspbits>>> "));
}

// ---------------------------------------------------------------------------

class Crypt : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the log ends before the memory manager. Tests free
  // the buffers they were given before the fixture goes.
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
};

TEST_F(Crypt, RoundTripAndThePaddingRule) {
  struct Case {
    std::string text;
    size_t sizeBlock;
    size_t sizeWant;  // text + terminator rounded up, a whole block more when already even
  } cases[] = {
      {"hello world", 16, 16}, {std::string(15, 'a'), 16, 32}, {std::string(16, 'a'), 16, 32}, {"x", 1, 3},
      {"abc", 8, 8},           {std::string(31, 'q'), 8, 40},
  };
  for (const Case& c : cases) {
    uint8_t* pu8Enc = nullptr;
    size_t sizeEnc = 0;
    ASSERT_EQ(OS_STS_SUCCESS, OsCryptEncrypt(&pu8Enc, &sizeEnc, c.text.c_str(), "s3cr3t-pw", c.sizeBlock));
    ASSERT_NE(nullptr, pu8Enc);
    // The size is ((length + 1) / block + 1) * block. "hello world" has 12 bytes with its
    // terminator and gives 16; 15 letters have 16 and give 32; "x" with block 1 has 2 and gives 3.
    EXPECT_EQ(c.sizeWant, sizeEnc) << c.text;
    EXPECT_NE(0, memcmp(pu8Enc, c.text.c_str(), c.text.size()));
    // Only the text and its terminator are encrypted; the padding behind them stays zero in the
    // output.
    for (size_t i = c.text.size() + 1; i < sizeEnc; ++i) {
      EXPECT_EQ(0, pu8Enc[i]) << "padding byte " << i;
    }

    // Decrypting only the text and its terminator must restore exactly them.
    uint8_t* pu8Dec = nullptr;
    size_t sizeDec = 0;
    // A block size of 1 makes the rounding down of the length harmless, so the exact count comes
    // back.
    ASSERT_EQ(OS_STS_SUCCESS, OsCryptDecrypt(&pu8Dec, &sizeDec, pu8Enc, c.text.size() + 1, "s3cr3t-pw", 1));
    EXPECT_EQ(c.text.size() + 1, sizeDec);
    EXPECT_STREQ(c.text.c_str(), reinterpret_cast<char*>(pu8Dec));
    OsMemFree(pu8Dec, __FILE__, __LINE__, OS_LOG_MEM, true);

    // The whole block: the text comes back, the length is rounded down.
    ASSERT_EQ(OS_STS_SUCCESS, OsCryptDecrypt(&pu8Dec, &sizeDec, pu8Enc, sizeEnc - 1, "s3cr3t-pw", c.sizeBlock));
    // The reported length is not that of the text: for "hello world" 15 bytes go in and 15 / 16 *
    // 16 gives 0, yet the terminated text is in the buffer.
    EXPECT_EQ((sizeEnc - 1) / c.sizeBlock * c.sizeBlock, sizeDec);
    EXPECT_STREQ(c.text.c_str(), reinterpret_cast<char*>(pu8Dec));
    OsMemFree(pu8Dec, __FILE__, __LINE__, OS_LOG_MEM, true);
    // Each successful call hands over a new buffer, which the caller releases with OsMemFree.
    OsMemFree(pu8Enc, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  // The password must not reach the log.
  EXPECT_FALSE(m_log.Has("s3cr3t-pw"));
}

TEST_F(Crypt, WrongPasswordGivesOtherBytes) {
  const char szText[] = "the configuration secret";
  uint8_t* pu8Enc = nullptr;
  size_t sizeEnc = 0;
  ASSERT_EQ(OS_STS_SUCCESS, OsCryptEncrypt(&pu8Enc, &sizeEnc, szText, "right", 16));
  uint8_t* pu8Other = nullptr;
  size_t sizeOther = 0;
  ASSERT_EQ(OS_STS_SUCCESS, OsCryptEncrypt(&pu8Other, &sizeOther, szText, "Right", 16));
  EXPECT_NE(0, memcmp(pu8Enc, pu8Other, sizeof(szText)));

  uint8_t* pu8Dec = nullptr;
  size_t sizeDec = 0;
  // A wrong password is not reported: decryption succeeds and only the bytes differ, so callers
  // have to judge the result themselves.
  ASSERT_EQ(OS_STS_SUCCESS, OsCryptDecrypt(&pu8Dec, &sizeDec, pu8Enc, sizeEnc, "wrong", 16));
  EXPECT_NE(0, memcmp(pu8Dec, szText, sizeof(szText)));
  // The index is one past the encrypted size, so the decrypted buffer must hold at least one byte
  // more than its input.
  EXPECT_EQ(0, pu8Dec[sizeEnc]);  // still ends in a terminator for text readers
  OsMemFree(pu8Dec, __FILE__, __LINE__, OS_LOG_MEM, true);
  OsMemFree(pu8Other, __FILE__, __LINE__, OS_LOG_MEM, true);
  OsMemFree(pu8Enc, __FILE__, __LINE__, OS_LOG_MEM, true);
}

TEST_F(Crypt, BadArgumentsAreRefused) {
  uint8_t* pu8 = reinterpret_cast<uint8_t*>(this);
  size_t size = 0;
  const uint8_t au8[4] = {1, 2, 3, 4};
  EXPECT_EQ(OS_STS_FAIL, OsCryptEncrypt(nullptr, &size, "text", "pw", 16));
  EXPECT_EQ(OS_STS_FAIL, OsCryptEncrypt(&pu8, nullptr, "text", "pw", 16));
  // Empty text and an empty password are refused just like null pointers, so an empty string
  // cannot be encrypted.
  EXPECT_EQ(OS_STS_FAIL, OsCryptEncrypt(&pu8, &size, "", "pw", 16));
  EXPECT_EQ(OS_STS_FAIL, OsCryptEncrypt(&pu8, &size, "text", "", 16));
  EXPECT_EQ(OS_STS_FAIL, OsCryptEncrypt(&pu8, &size, "text", "pw", 0));
  EXPECT_EQ(OS_STS_FAIL, OsCryptDecrypt(&pu8, &size, au8, 0, "pw", 16));
  EXPECT_EQ(OS_STS_FAIL, OsCryptDecrypt(&pu8, &size, nullptr, 4, "pw", 16));
  EXPECT_EQ(OS_STS_FAIL, OsCryptDecrypt(&pu8, &size, au8, 4, nullptr, 16));
  EXPECT_EQ(OS_STS_FAIL, OsCryptDecrypt(&pu8, &size, au8, 4, "pw", 0));
  EXPECT_EQ(9, m_log.Count("Bad argument..."));
}

// Pins the cipher so that texts encrypted elsewhere stay readable: the key is
// the password's MD5 digest, the cipher RC4 (RFC 6229, 128-bit key 01..10).
TEST(CryptLayer, KeyIsTheMd5OfThePasswordAndTheCipherIsRc4) {
  osp::CryptProvider provider;
  osp::CryptHash hash;
  osp::CryptKey key;
  // The provider comes first, then the hash, then the key derived from it; they are released in
  // the opposite order.
  ASSERT_TRUE(osp::CryptAcquireContext(&provider));
  ASSERT_TRUE(osp::CryptCreateHash(&provider, &hash));
  ASSERT_TRUE(osp::CryptHashData(&hash, "password", 8));
  ASSERT_TRUE(osp::CryptDeriveKey(&hash, &key));
  uint8_t au8Md5[16];
  unsigned int uLen = 0;
  ASSERT_EQ(1, EVP_Digest("password", 8, au8Md5, &uLen, EVP_md5(), nullptr));
  EXPECT_EQ(0, memcmp(au8Md5, key.au8Key, 16));
  osp::CryptDestroyKey(&key);
  osp::CryptDestroyHash(&hash);
  osp::CryptReleaseContext(&provider);

  osp::CryptKey rc4;
  for (int i = 0; i < 16; ++i) rc4.au8Key[i] = static_cast<uint8_t>(i + 1);
  // The key bytes are filled in directly instead of being derived, so the key also has to be
  // marked valid by hand.
  rc4.bValid = true;
  uint8_t au8[16] = {};
  size_t size = sizeof(au8);
  // With no data this call only asks how much room the output needs.
  ASSERT_TRUE(osp::CryptEncrypt(&rc4, nullptr, &size, 0));
  EXPECT_EQ(sizeof(au8), size);  // a stream cipher adds nothing
  // Encrypting zeros yields the bare RC4 key stream, which can be compared with the published
  // bytes directly.
  ASSERT_TRUE(osp::CryptEncrypt(&rc4, au8, &size, sizeof(au8)));
  const uint8_t au8Want[16] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                               0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97};
  EXPECT_EQ(0, memcmp(au8Want, au8, 16));
  // Decryption works only because the key stream restarts: continuing after the first 16 bytes
  // would XOR with a different part of it.
  ASSERT_TRUE(osp::CryptDecrypt(&rc4, au8, &size));  // each call starts afresh
  EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(au8, au8 + 16));
}

// ---------------------------------------------------------------------------

TEST(XorEncode, RoundTripAndLayout) {
  for (const std::string& text : {std::string(""), std::string("a"), std::string("\x01\x02hello"), std::string(52, 'z'),
                                  std::string(53, 'z'), std::string("\x01\x03\x04\x02")}) {
    std::vector<uint8_t> buf(text.begin(), text.end());
    buf.insert(buf.end(), {0, 0, 0xee, 0xee, 0xee});  // two NULs, two bytes of room, a guard
    // Encoding is done in place and grows the text: the key goes in front and again behind it,
    // then a zero. An empty text becomes 1, 1, 0.
    ASSERT_EQ(OS_STS_SUCCESS, OsMemStrXorEncode(buf.data()));
    const uint8_t u8Key = buf[0];
    // The smallest byte from 1 up that the text does not hold.
    uint8_t u8Want = 1;
    while (text.find(static_cast<char>(u8Want)) != std::string::npos) ++u8Want;
    EXPECT_EQ(u8Want, u8Key);
    for (size_t i = 0; i < text.size(); ++i) {
      // A text byte XORed with the key is zero only if the two are equal, so a key absent from the
      // text keeps the result a valid C string. For the bytes 1, 3, 4, 2 the key is 5 and the
      // result 4, 6, 1, 7.
      EXPECT_NE(0, buf[i + 1]);
      EXPECT_EQ(static_cast<uint8_t>(text[i]) ^ u8Key, buf[i + 1]);
    }
    EXPECT_EQ(u8Key, buf[text.size() + 1]);
    EXPECT_EQ(0, buf[text.size() + 2]);
    // Texts of up to 52 bytes get a second zero here, while from 53 on this byte is left alone.
    // The caller's buffer must have room for it; the byte after it is not touched in either case.
    EXPECT_EQ(text.size() < 53 ? 0 : 0xee, buf[text.size() + 3]);
    EXPECT_EQ(0xee, buf[text.size() + 4]);

    ASSERT_EQ(OS_STS_SUCCESS, OsMemStrXorDecode(buf.data()));
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(buf.data())));
    // Decoding moves the text back to the front, and the place of the closing key must be zero
    // again, so two zeros follow the text.
    EXPECT_EQ(0, buf[text.size() + 1]);
  }
}

TEST(XorEncode, KeyAloneDecodesEmptyAndAFullAlphabetHasNoKey) {
  // A key directly followed by a zero holds no text, and decoding must clear the key itself.
  uint8_t au8[3] = {7, 0, 0};
  EXPECT_EQ(OS_STS_SUCCESS, OsMemStrXorDecode(au8));
  EXPECT_EQ(0, au8[0]);

  ostest::TestLog log;
  std::vector<uint8_t> all;
  // With all 255 nonzero values present no byte is left to serve as key, and the buffer must come
  // back unchanged.
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  all.insert(all.end(), {0, 0, 0, 0});
  const std::vector<uint8_t> before = all;
  EXPECT_EQ(OS_STS_FAIL, OsMemStrXorEncode(all.data()));
  EXPECT_EQ(before, all);
  EXPECT_TRUE(log.Has("OsMemStrXorEncode failed..."));
}

}  // namespace

// The serial-number encoder is internal to the scanner connection.
#include "internal/usb/cosusb_safename.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Encodes a serial into a buffer of the longest encoded form plus its terminator, so a false
// answer is a failure for whatever input a test passes. It uses EXPECT because a fatal ASSERT
// cannot stand in a function that returns a value.
std::string Safe(const std::string& a_str) {
  char sz[cosusb::kSafeSerialMax + 1];
  // The length goes in separately, so a NUL inside the serial reaches the encoder instead of
  // ending the text.
  EXPECT_TRUE(cosusb::SafeSerial(a_str.data(), a_str.size(), sz, sizeof(sz)));
  return sz;
}

bool IsOneComponent(const std::string& a_str) {
  if (a_str.size() > cosusb::kSafeSerialMax) return false;
  // A leading dot covers both "." and hidden names; two dots in a row are refused at any position.
  if (a_str.find("..") != std::string::npos || (!a_str.empty() && a_str[0] == '.')) return false;
  for (unsigned char uch : a_str) {
    bool bl = (uch >= 'A' && uch <= 'Z') || (uch >= 'a' && uch <= 'z') || (uch >= '0' && uch <= '9') || uch == '_' ||
              uch == '-' || uch == '.' || uch == '%' || uch == '~';
    if (!bl) return false;
  }
  return true;
}

TEST(SafeSerial, PlainSerialsStayAsTheyAre) {
  for (const char* sz : {"", "X123456", "AB-12_cd.3", "a.b.c"}) {
    EXPECT_EQ(Safe(sz), sz);
  }
}

TEST(SafeSerial, HostileSerialsBecomeOneSafeComponent) {
  const std::string astr[] = {"../../etc/passwd",
                              "a/b",
                              "a\\b",
                              "..",
                              ".",
                              ".hidden",
                              std::string("nul\0inside", 10),
                              "tab\there\nline\x7f",
                              "sp ace%",
                              "\xff\xfe",
                              std::string(300, 'A'),
                              std::string(200, '/')};
  for (const std::string& str : astr) {
    std::string strSafe = Safe(str);
    EXPECT_TRUE(IsOneComponent(strSafe)) << strSafe;
    // Each input breaks a rule, so it must change. The percent sign is legal in the output yet
    // makes a raw input ambiguous, and 300 letters fail by length alone.
    EXPECT_NE(strSafe, str);
  }
  EXPECT_EQ(Safe("a/b"), "a%2Fb");
  // Only the first dot is escaped: the second then neither leads nor has a dot beside it.
  EXPECT_EQ(Safe(".."), "%2E.");
}

TEST(SafeSerial, DistinctSerialsStayDistinct) {
  // Pairs that a lossy mapping would merge: an encoded form written raw, a
  // NUL against its end, long serials sharing their head.
  const std::string astr[] = {"a/b",
                              "a%2Fb",
                              "a_b",
                              std::string("ab\0", 3),
                              "ab",
                              std::string(200, 'A') + "1",
                              std::string(200, 'A') + "2",
                              std::string(200, 'A'),
                              std::string(cosusb::kSafeSerialMax, 'A'),
                              "a..b",
                              "a%2E.b"};
  std::set<std::string> set;
  // insert answers false in second when an earlier serial already gave the same encoded text.
  for (const std::string& str : astr) EXPECT_TRUE(set.insert(Safe(str)).second) << str;
}

TEST(SafeSerial, TooSmallBufferAnswersFalseAndEmpty) {
  char sz[4] = "zzz";
  // Eight characters cannot fit in four bytes. The "zzz" put there beforehand shows that the
  // refusal clears the buffer.
  EXPECT_FALSE(cosusb::SafeSerial("ABCDEFGH", sz, sizeof(sz)));
  EXPECT_STREQ(sz, "");
  // A null serial counts as an empty one, which succeeds.
  EXPECT_TRUE(cosusb::SafeSerial(nullptr, sz, sizeof(sz)));
  EXPECT_STREQ(sz, "");
}

}  // namespace

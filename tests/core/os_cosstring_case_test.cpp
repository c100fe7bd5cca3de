#include <gtest/gtest.h>
#include <strings.h>

#include <cstddef>
#include <string>

// The comparison is private to the library.
#include "internal/core/cosstring_case.h"

namespace {

int Sign(int a_i) { return (a_i > 0) - (a_i < 0); }

// The comparison answers as the C library's does in the C locale, also for
// bytes past ASCII, which neither folds.
TEST(CompareNoCase, AnswersAsTheCLibraryDoes) {
  struct Case {
    const char* sz1;
    const char* sz2;
    size_t size;
  };
  const Case acase[] = {
      {"", "", 4},       {"Abc", "aBC", 8},       {"abc", "abd", 8}, {"abd", "ABC", 8}, {"ab", "abc", 8},
      {"abc", "ab", 8},  {"ABCx", "abcy", 3},     {"[", "a", 8},     {"_", "A", 8},     {"\xc3\x89", "\xc3\xa9", 8},
      {"Z", "z\x80", 8}, {"anything", "else", 0},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(std::string(c.sz1) + " / " + c.sz2);
    EXPECT_EQ(Sign(::strncasecmp(c.sz1, c.sz2, c.size)), Sign(cosstring::CompareNoCaseN(c.sz1, c.sz2, c.size)));
    EXPECT_EQ(Sign(::strcasecmp(c.sz1, c.sz2)), Sign(cosstring::CompareNoCase(c.sz1, c.sz2)));
  }
}

}  // namespace

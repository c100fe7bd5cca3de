/*
 * Checks the text-based XML helpers, which search for literal tag strings instead of parsing. A
 * table of cases drives the narrow tag reader with a separate output buffer, and single tests
 * cover reading in place, the wide variant, replacing a value and bounded searches. A second table
 * looks for an item in a list and compares the exact range found. The last tests read the numbers
 * of a task's start tag. TestLog captures messages, so refusals can be checked by their text as
 * well as by the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os_cosxmltext.h"
#include "test_log.h"

namespace {

struct TagCase {
  const char* szXml;
  const char* szOpen;
  const char* szClose;
  // The size handed to the function, terminator included, and not that of the real array; 0 means
  // no limit.
  size_t sizeOut;
  // Nonzero strips a CDATA section around the value.
  uint8_t u8Unwrap;
  // Nonzero puts the tags back around the value, provided a size is given.
  uint8_t u8Rewrap;
  bool bResult;
  const char* szOut;
};

class TagDataTest : public ::testing::TestWithParam<TagCase> {
 protected:
  ostest::TestLog m_log;
};

TEST_P(TagDataTest, SeparateBuffer) {
  const TagCase& tc = GetParam();
  char szOut[256];
  // The filling makes an output that was not written visible, and the zero at the end keeps the
  // string comparison inside the array.
  std::memset(szOut, 'X', sizeof(szOut));
  szOut[sizeof(szOut) - 1] = 0;
  EXPECT_EQ(OsXmlGetTagData(tc.szXml, tc.szOpen, tc.szClose, szOut, tc.sizeOut, tc.u8Unwrap, tc.u8Rewrap), tc.bResult);
  EXPECT_STREQ(szOut, tc.szOut);
}

// The value runs from the first opening tag to the first closing tag after it, so nested equal
// tags are cut short. Sizes include the terminator: "abcd" needs 5 bytes, and with its tags 3 + 4
// + 4 + 1 = 12. A found but empty value answers true, while a missing tag or too small a size
// answers false with an empty output.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagDataTest,
    ::testing::Values(
        TagCase{"<a><s>ok</s></a>", "<s>", "</s>", 256, 0, 0, true, "ok"},                     // found
        TagCase{"<a><s>ok</s></a>", "<s>", "</s>", 256, 0, 1, true, "<s>ok</s>"},              // re-wrapped
        TagCase{"<a><s></s></a>", "<s>", "</s>", 256, 0, 0, true, ""},                         // empty value
        TagCase{"<a><s></s></a>", "<s>", "</s>", 256, 0, 1, true, "<s></s>"},                  // empty re-wrapped
        TagCase{"<a><t>ok</t></a>", "<s>", "</s>", 256, 0, 0, false, ""},                      // missing open
        TagCase{"<a><s>ok</a>", "<s>", "</s>", 256, 0, 0, false, ""},                          // missing close
        TagCase{"</s><s>ok", "<s>", "</s>", 256, 0, 0, false, ""},                             // close only before
        TagCase{"<s><![CDATA[x<y]]></s>", "<s>", "</s>", 256, 1, 0, true, "x<y"},              // CDATA unwrapped
        TagCase{"<s><![CDATA[x<y]]></s>", "<s>", "</s>", 256, 0, 0, true, "<![CDATA[x<y]]>"},  // CDATA kept
        TagCase{"<s><![CDATA[]]></s>", "<s>", "</s>", 256, 1, 0, true, ""},                    // empty CDATA
        TagCase{"<s><![CDATA[x</s>", "<s>", "</s>", 256, 1, 0, true, ""},                      // short CDATA
        TagCase{"<s><s>1</s></s>", "<s>", "</s>", 256, 0, 0, true, "<s>1"},                    // nested
        TagCase{"<s a='1'>v</s><s>w</s>", "<s>", "</s>", 256, 0, 0, true, "w"},  // attributes are not tags
        TagCase{"<s a='1'>v</s>", "<s a='1'>", "</s>", 256, 0, 0, true, "v"},    // exact tag text
        TagCase{"<s>abcd</s>", "<s>", "</s>", 5, 0, 0, true, "abcd"},            // size - 1 fits
        TagCase{"<s>abcd</s>", "<s>", "</s>", 4, 0, 0, false, ""},               // size bytes do not
        TagCase{"<s>abcd</s>", "<s>", "</s>", 0, 0, 0, true, "abcd"},            // unbounded
        TagCase{"<s>abcd</s>", "<s>", "</s>", 0, 0, 1, true, "abcd"},            // re-wrap needs a size
        TagCase{"<s>abcd</s>", "<s>", "</s>", 11, 0, 1, false, ""},              // re-wrap too long
        TagCase{"<s>abcd</s>", "<s>", "</s>", 12, 0, 1, true, "<s>abcd</s>"}));  // re-wrap just fits

// Passing the same buffer as source and output changes the rules: CDATA is stripped although the
// flag is 0, and an empty value answers false. A failure also empties the buffer, so the source
// text is lost to the caller.
TEST(TagData, InPlaceAlwaysUnwrapsAndFailsOnEmpty) {
  ostest::TestLog log;
  char sz1[] = "<a><s>ok</s></a>";
  EXPECT_TRUE(OsXmlGetTagData(sz1, "<s>", "</s>", sz1, sizeof(sz1), 0, 0));
  EXPECT_STREQ(sz1, "ok");
  char sz2[] = "<s><![CDATA[x<y]]></s>";
  EXPECT_TRUE(OsXmlGetTagData(sz2, "<s>", "</s>", sz2, sizeof(sz2), 0, 0));
  EXPECT_STREQ(sz2, "x<y");
  char sz3[] = "<a><s></s></a>";
  EXPECT_FALSE(OsXmlGetTagData(sz3, "<s>", "</s>", sz3, sizeof(sz3), 0, 0));
  EXPECT_STREQ(sz3, "");
  char sz4[] = "<a><t>ok</t></a>";
  EXPECT_FALSE(OsXmlGetTagData(sz4, "<s>", "</s>", sz4, sizeof(sz4), 0, 0));
  EXPECT_STREQ(sz4, "");
  char sz5[] = "<s>abcd</s>";
  // The array could hold the value; the size of 4 passed in is what refuses it.
  EXPECT_FALSE(OsXmlGetTagData(sz5, "<s>", "</s>", sz5, 4, 0, 0));
  EXPECT_EQ(sz5[0], 0);
}

TEST(TagData, OverflowIsLoggedWithSecretsMasked) {
  ostest::TestLog log;
  // "long" needs five bytes, one more than there is. The message quotes the whole source text, so
  // the content of the password element has to be masked before it is logged.
  char szOut[4];
  EXPECT_FALSE(
      OsXmlGetTagData("<a><password>hunter2</password><s>long</s></a>", "<s>", "</s>", szOut, sizeof(szOut), 0, 0));
  EXPECT_TRUE(log.Has("data overflow: <s> <a><password>****</password><s>long</s></a>"));
  EXPECT_FALSE(log.Has("hunter2"));
}

// ---------------------------------------------------------------- wide

TEST(TagDataW, MissingTagsAndEmptyValuesAnswerTrue) {
  ostest::TestLog log;
  // Old content shows that the output is really emptied. Unlike the narrow function, this one
  // answers true for a missing tag, so a caller cannot tell a missing element from an empty one by
  // the result.
  char16_t wszOut[16] = u"stale";
  EXPECT_TRUE(OsXmlGetTagDataW(u"<a>x</a>", u"<s>", u"</s>", wszOut, 16, 0));
  EXPECT_EQ(std::u16string(wszOut), u"");
  std::u16string(u"stale").copy(wszOut, 6);
  EXPECT_TRUE(OsXmlGetTagDataW(u"<s>x", u"<s>", u"</s>", wszOut, 16, 0));
  EXPECT_EQ(std::u16string(wszOut), u"");
  EXPECT_TRUE(OsXmlGetTagDataW(u"<s></s>", u"<s>", u"</s>", wszOut, 16, 0));
  EXPECT_EQ(std::u16string(wszOut), u"");
}

TEST(TagDataW, ValuesUnwrapAndBoundsInUnits) {
  ostest::TestLog log;
  char16_t wszOut[16];
  EXPECT_TRUE(OsXmlGetTagDataW(u"<s><![CDATA[\u00e9<]]></s>", u"<s>", u"</s>", wszOut, 16, 1));
  EXPECT_EQ(std::u16string(wszOut), u"\u00e9<");
  EXPECT_TRUE(OsXmlGetTagDataW(u"<s><![CDATA[a]]></s>", u"<s>", u"</s>", wszOut, 16, 0));
  EXPECT_EQ(std::u16string(wszOut), u"<![CDATA[a]]>");
  // Sizes count char16_t units, not bytes: three letters and the terminator fit into 4 units
  // although they take 8 bytes. "abcd" would need 5 units.
  EXPECT_TRUE(OsXmlGetTagDataW(u"<s>\u00e9\u00e9\u00e9</s>", u"<s>", u"</s>", wszOut, 4, 0));
  EXPECT_EQ(std::u16string(wszOut), u"\u00e9\u00e9\u00e9");
  EXPECT_FALSE(OsXmlGetTagDataW(u"<s>abcd</s>", u"<s>", u"</s>", wszOut, 4, 0));
  EXPECT_EQ(std::u16string(wszOut), u"");
  EXPECT_TRUE(log.Has("data overflow: <s> <s>abcd</s>"));
  char16_t wszText[] = u"<s><![CDATA[v]]></s>";
  // Reading in place strips the CDATA section here too, although the flag is 0.
  EXPECT_TRUE(OsXmlGetTagDataW(wszText, u"<s>", u"</s>", wszText, 32, 0));
  EXPECT_EQ(std::u16string(wszText), u"v");
}

// ---------------------------------------------------------------- set, contains

TEST(SetTagData, ReplacesTheFirstElementOnly) {
  ostest::TestLog log;
  char szText[64] = "<a><v>1</v><v>1</v></a>";
  // The new value is longer than the old one, so the rest of the text has to move up by one
  // character. The second equal element stays as it was.
  EXPECT_TRUE(OsXmlSetTagData(szText, sizeof(szText), "<v>", "</v>", "22"));
  EXPECT_STREQ(szText, "<a><v>22</v><v>1</v></a>");
  char szEmpty[64] = "<a><v></v></a>";
  EXPECT_TRUE(OsXmlSetTagData(szEmpty, sizeof(szEmpty), "<v>", "</v>", "x"));
  EXPECT_STREQ(szEmpty, "<a><v>x</v></a>");
  char szMissing[64] = "<a><w>1</w></a>";
  // False means that the element was not found.
  EXPECT_FALSE(OsXmlSetTagData(szMissing, sizeof(szMissing), "<v>", "</v>", "22"));
  EXPECT_STREQ(szMissing, "<a><w>1</w></a>");
}

TEST(SetTagData, NewValueTooLongLeavesTheTextAndAnswersTrue) {
  ostest::TestLog log;
  char szText[16] = "<v>1</v>";
  // The result would need 3 + 10 + 4 + 1 = 18 bytes in a buffer of 16. The answer is still true,
  // so a caller who must know whether the value was stored has to look at the text.
  EXPECT_TRUE(OsXmlSetTagData(szText, sizeof(szText), "<v>", "</v>", "0123456789"));
  EXPECT_STREQ(szText, "<v>1</v>");
}

TEST(Contains, MaximumBoundsTheSearch) {
  EXPECT_TRUE(OsXmlContains("<a><b>", "<b>", -1));
  // "<b>" ends at character 6, and a match must lie wholly within the maximum, so 6 finds it and 5
  // does not. A maximum of -1 searches the whole text.
  EXPECT_TRUE(OsXmlContains("<a><b>", "<b>", 6));
  EXPECT_FALSE(OsXmlContains("<a><b>", "<b>", 5));
  EXPECT_FALSE(OsXmlContains("<a><b>", "<c>", -1));
  EXPECT_TRUE(OsXmlContainsBoth("<a><b>", "<a>", "<b>", -1));
  EXPECT_FALSE(OsXmlContainsBoth("<a><b>", "<a>", "<c>", -1));
  // The limit holds for both searches: "<a>" lies within 4 characters, "<b>" does not.
  EXPECT_FALSE(OsXmlContainsBoth("<a><b>", "<a>", "<b>", 4));
}

// ---------------------------------------------------------------- list items

struct ListCase {
  const char* szXml;
  // Null takes the first item whatever it contains.
  const char* szKey;
  const char* szKeyValue;
  // An element the item must also contain; an item that matches the key but lacks it is passed
  // over.
  const char* szRequired;
  EOSSTS eossts;
  const char* szRange;  // the range found
};

class ListItemTest : public ::testing::TestWithParam<ListCase> {
 protected:
  ostest::TestLog m_log{0x5};
};

TEST_P(ListItemTest, Finds) {
  const ListCase& lc = GetParam();
  // Start values that no found range could have, so outputs left unset do not pass for a result.
  const char* szStart = nullptr;
  int32_t i32Length = -1;
  EXPECT_EQ(OsXmlFindListItem(&szStart, &i32Length, lc.szXml, "l", "d", lc.szKey, lc.szKeyValue, lc.szRequired),
            lc.eossts);
  if (lc.eossts == OS_STS_SUCCESS) {
    ASSERT_NE(szStart, nullptr);
    // The start points into the searched text and the range is not terminated, so the length is
    // needed to cut it out.
    EXPECT_EQ(std::string(szStart, static_cast<size_t>(i32Length)), lc.szRange);
  }
}

// A range takes in the indentation before the item and the line break after it, so whole lines are
// covered. A list without a matching item ends with OS_STS_ENDOFLIST, while a missing list or an
// item that is not closed gives OS_STS_FAIL. The key must be inside the item and equal in full,
// and a CDATA section around it does not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListItemTest,
    ::testing::Values(
        ListCase{"<l>\n\t<d><n>a</n></d>\n\t<d><n>b</n></d>\n</l>", "n", "b", nullptr, OS_STS_SUCCESS,
                 "\t<d><n>b</n></d>\n"},
        ListCase{"<l>\r\n  <d><n>a</n></d> \r\n</l>", "n", "a", nullptr, OS_STS_SUCCESS, "  <d><n>a</n></d> \r\n"},
        ListCase{"<l><d><n><![CDATA[b]]></n></d></l>", "n", "b", nullptr, OS_STS_SUCCESS,
                 "<d><n><![CDATA[b]]></n></d>"},
        ListCase{"<l><d><n>bb</n></d></l>", "n", "b", nullptr, OS_STS_ENDOFLIST, ""},         // exact value only
        ListCase{"<l><d><m>b</m></d><n>b</n></l>", "n", "b", nullptr, OS_STS_ENDOFLIST, ""},  // key outside
        ListCase{"<l><d><n>a</n></d><d><n>a</n><r></r></d></l>", "n", "a", "r", OS_STS_SUCCESS,
                 "<d><n>a</n><r></r></d>"},
        ListCase{"<l><d><x/></d></l>", nullptr, nullptr, nullptr, OS_STS_SUCCESS, "<d><x/></d>"},
        ListCase{"<l><d><n>a</n></l>", "n", "a", nullptr, OS_STS_FAIL, ""},             // item not closed
        ListCase{"<k><d><n>a</n></d></k>", "n", "a", nullptr, OS_STS_FAIL, ""},         // no list
        ListCase{"</l><l><d></d>", nullptr, nullptr, nullptr, OS_STS_FAIL, ""},         // close before open
        ListCase{"<l></l><d><n>a</n></d>", "n", "a", nullptr, OS_STS_ENDOFLIST, ""}));  // item after the list

TEST(ListItem, MessagesAreTraced) {
  ostest::TestLog log(0x5);
  const char* szStart = nullptr;
  int32_t i32Length = 0;
  // The two calls differ in how they fail: the first finds no list, the second finds an empty one.
  OsXmlFindListItem(&szStart, &i32Length, "<x/>", "l", "d", nullptr, nullptr, nullptr);
  EXPECT_TRUE(log.Has("List tag not found: l"));
  OsXmlFindListItem(&szStart, &i32Length, "<l></l>", "l", "d", nullptr, nullptr, nullptr);
  EXPECT_TRUE(log.Has("No match found"));
}

// ---------------------------------------------------------------- task envelope ids

TEST(TaskIds, ReadTheStartTag) {
  ostest::TestLog log;
  const char* szTask =
      "<task bytes='00000000000000000123' id='00000000000000000009' reply='00000000000000000007'>\n</task>";
  uint64_t u64 = 0;
  // These readers accept numbers of any width, as the short ids below show.
  EXPECT_TRUE(OsXmlTaskGetId(szTask, &u64));
  EXPECT_EQ(u64, 9u);
  EXPECT_TRUE(OsXmlTaskGetReply(szTask, &u64));
  EXPECT_EQ(u64, 7u);
  EXPECT_TRUE(OsXmlTaskGetBytes(szTask, &u64));
  EXPECT_EQ(u64, 123u);
  EXPECT_TRUE(OsXmlTaskGetId("<task id='-2'>", &u64));
  // A negative id wraps round to 2^64 - 2, and a number too large for a signed 32-bit integer
  // comes out as 2147483647. Both count as read.
  EXPECT_EQ(u64, static_cast<uint64_t>(-2));
  EXPECT_TRUE(OsXmlTaskGetId("<task id='99999999999'>", &u64));
  EXPECT_EQ(u64, 2147483647u);
}

TEST(TaskIds, RefusalsAreLogged) {
  ostest::TestLog log;
  uint64_t u64 = 0;
  // The text must begin with the tag itself; a single leading space is refused, although
  // COsXmlTask::GetTaskId skips white space.
  EXPECT_FALSE(OsXmlTaskGetId(" <task id='9'>", &u64));
  EXPECT_TRUE(log.Has("not an XML task"));
  EXPECT_FALSE(OsXmlTaskGetId(nullptr, &u64));
  EXPECT_TRUE(log.Has("a_szXml is null"));
  EXPECT_FALSE(OsXmlTaskGetReply("<task id='1'>", nullptr));
  EXPECT_TRUE(log.Has("a_pu64Reply is null"));
  // The attribute is simply absent here, which is a refusal too and not a value of 0.
  EXPECT_FALSE(OsXmlTaskGetReply("<task id='1'>", &u64));
  EXPECT_FALSE(OsXmlTaskGetBytes("<task bytes='12", &u64));  // no closing quote
  // The id starts at offset 6 + 256 = 262, so it is not found even though the start tag is well
  // formed.
  std::string strFar = "<task " + std::string(256, ' ') + "id='5'>";
  EXPECT_FALSE(OsXmlTaskGetId(strFar.c_str(), &u64));  // beyond the first 256 bytes
}

}  // namespace

/*
 * Fixes the byte stream that OsXmlPack writes and OsXmlUnpack reads by comparing both with tokens
 * written out by hand. Table cases give a document, an optional dictionary, the stream and the
 * text it unpacks to; further tables hold inputs that must be refused and the message expected in
 * the log. The helpers Pack and Unpack take over the buffers the two functions allocate, copy them
 * into C++ containers and free them, so the tests handle plain values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxmlpack.h"
#include "test_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The dictionary "r", "a", "b".
const char kDictRab[] = "r\0a\0b\0";

// Both outputs start with junk, so a failing OsXmlPack has to reset them itself: the pointer to
// null and the length to 0. The stream belongs to the caller and is released with OsMemFree once
// it is copied.
Bytes Pack(const char* a_szDocument, const char* a_pchDictionary, bool* a_pbResult = nullptr) {
  uint8_t* pu8 = reinterpret_cast<uint8_t*>(1);
  uint32_t u32 = 99;
  const bool b = OsXmlPack(&pu8, &u32, a_szDocument, a_pchDictionary);
  if (a_pbResult != nullptr) *a_pbResult = b;
  Bytes bytes;
  if (pu8 != nullptr) {
    bytes.assign(pu8, pu8 + u32);
    OsMemFree(pu8, __FILE__, __LINE__, OS_LOG_MEM, true);
  } else {
    EXPECT_EQ(u32, 0u);
  }
  return bytes;
}

// The text, or "<null>" when none came out.
std::string Unpack(const Bytes& a_bytes, const char* a_pchDictionary, int32_t a_i32Indent, bool* a_pbResult) {
  // Starts as a junk pointer so that a failure without text must set it to null. A failed unpack
  // may still hand out the text written so far, so text and result are reported separately.
  char* sz = reinterpret_cast<char*>(1);
  *a_pbResult = OsXmlUnpack(&sz, a_bytes.data(), static_cast<uint32_t>(a_bytes.size()), a_pchDictionary, a_i32Indent);
  if (sz == nullptr) return "<null>";
  std::string str(sz);
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return str;
}

// Builds a token that carries its text inline: the kind byte, the characters and a closing zero.
// Literal(0, "r") gives 0, 'r', 0.
Bytes Literal(uint8_t a_u8Kind, const std::string& a_str) {
  Bytes bytes{a_u8Kind};
  bytes.insert(bytes.end(), a_str.begin(), a_str.end());
  bytes.push_back(0);
  return bytes;
}

Bytes Cat(std::initializer_list<Bytes> a_list) {
  Bytes bytes;
  for (const Bytes& b : a_list) bytes.insert(bytes.end(), b.begin(), b.end());
  return bytes;
}

class XmlPackTest : public ::testing::Test {
 protected:
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
};

// ---------------------------------------------------------------------------
// Packing and unpacking agree with the stream format.

struct RoundTripCase {
  // Becomes the end of the test's name, so it must be unique within the table and use only
  // letters, digits and underscores.
  const char* szName;
  const char* szDocument;
  const char* pchDictionary;
  // The low four bits of a token's first byte are its kind: 0 and 1 open an element, 2 and 3 a
  // leaf, 4 ends an element, 5 and 6 are text, 7 to 14 are numbers. Kinds 1, 3 and 6 refer to the
  // dictionary, the others spell their text out.
  Bytes bytes;
  const char* szText;  // unpacked at indent 0
};

// Takes the parameter interface separately because the shared fixture already derives from
// ::testing::Test.
class RoundTripTest : public XmlPackTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Unpack is fed the expected bytes and not the result of Pack, so a mistake made the same way in
// both directions cannot cancel out.
TEST_P(RoundTripTest, PacksToTheBytesAndUnpacksToTheText) {
  const RoundTripCase& tc = GetParam();
  bool bPacked = false;
  EXPECT_EQ(Pack(tc.szDocument, tc.pchDictionary, &bPacked), tc.bytes);
  EXPECT_TRUE(bPacked);
  bool bUnpacked = false;
  EXPECT_EQ(Unpack(tc.bytes, tc.pchDictionary, 0, &bUnpacked), tc.szText);
  EXPECT_TRUE(bUnpacked);
}

// A reference holds a 12-bit offset, its low four bits above the kind and the rest in the next
// byte. In the dictionary r, a and b start at 0, 2 and 4, so leaf a is 3 + 16 * 2 = 35, leaf b is
// 67 and the value b is 6 + 16 * 4 = 70. A leaf is closed by its value, so the single 4 closes r.
// Inline text returns as CDATA, while numbers and dictionary words return bare.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"Literal", "<r><a>1</a><b>x</b></r>", nullptr,
                      Bytes{0, 'r', 0, 2, 'a', 0, 7, 1, 2, 'b', 0, 5, 'x', 0, 4},
                      "<r>\n\t<a>1</a>\n\t<b><![CDATA[x]]></b>\n</r>"},
        RoundTripCase{"Dictionary", "<r><a>1</a><b>x</b></r>", kDictRab, Bytes{1, 0, 35, 0, 7, 1, 67, 0, 5, 'x', 0, 4},
                      "<r>\n\t<a>1</a>\n\t<b><![CDATA[x]]></b>\n</r>"},
        RoundTripCase{"ValueFromDictionary", "<r><a>b</a></r>", kDictRab, Bytes{1, 0, 35, 0, 70, 0, 4},
                      "<r>\n\t<a>b</a>\n</r>"},
        RoundTripCase{"TopLevelLeaf", "<v>5</v>", nullptr, Bytes{2, 'v', 0, 7, 5}, "<v>5</v>"},
        RoundTripCase{"Nested", "<r><s><a>1</a></s><b>2</b></r>", nullptr,
                      Bytes{0, 'r', 0, 0, 's', 0, 2, 'a', 0, 7, 1, 4, 2, 'b', 0, 7, 2, 4},
                      "<r>\n\t<s>\n\t\t<a>1</a>\n\t</s>\n\t<b>2</b>\n</r>"},
        RoundTripCase{"AttributesAndDeclarationDropped", "<?xml version='1.0'?><r k='v'><a k='w'>1</a></r>", nullptr,
                      Bytes{0, 'r', 0, 2, 'a', 0, 7, 1, 4}, "<r>\n\t<a>1</a>\n</r>"},
        RoundTripCase{"CdataContent", "<r><a><![CDATA[x<y]]></a></r>", nullptr,
                      Bytes{0, 'r', 0, 2, 'a', 0, 5, 'x', '<', 'y', 0, 4}, "<r>\n\t<a><![CDATA[x<y]]></a>\n</r>"},
        RoundTripCase{"EmptyLeafWritesNoValue", "<r><a></a></r>", nullptr, Bytes{0, 'r', 0, 2, 'a', 0, 5, 0, 4},
                      "<r>\n\t<a></a>\n</r>"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& a_info) { return a_info.param.szName; });

struct NumberCase {
  const char* szValue;
  Bytes bytesValue;    // the value token
  const char* szBack;  // the value as it unpacks
};

class NumberTest : public XmlPackTest, public ::testing::WithParamInterface<NumberCase> {};

// The document is a single top-level leaf, so the stream is the name token 2, 'n', 0 followed by
// nothing but the value under test.
TEST_P(NumberTest, TakesTheSmallestKind) {
  const NumberCase& tc = GetParam();
  const std::string strDocument = std::string("<n>") + tc.szValue + "</n>";
  const Bytes bytes = Cat({Bytes{2, 'n', 0}, tc.bytesValue});
  EXPECT_EQ(Pack(strDocument.c_str(), nullptr), bytes);
  bool b = false;
  EXPECT_EQ(Unpack(bytes, nullptr, 0, &b), std::string("<n>") + tc.szBack + "</n>");
  EXPECT_TRUE(b);
}

// Kinds 7 to 10 hold one to four bytes, lowest first; 11 to 14 do the same for negatives, whose
// dropped high bytes are all 255. So -255 fits in the single byte 1, but -256 needs 0, 255. Values
// beyond 32 bits are clamped to the nearest limit and do not come back as written. Anything after
// the digits, even a blank, makes the value text.
INSTANTIATE_TEST_SUITE_P(Cases, NumberTest,
                         ::testing::Values(NumberCase{"0", Bytes{7, 0}, "0"},                          //
                                           NumberCase{"255", Bytes{7, 255}, "255"},                    //
                                           NumberCase{"256", Bytes{8, 0, 1}, "256"},                   //
                                           NumberCase{"65536", Bytes{9, 0, 0, 1}, "65536"},            //
                                           NumberCase{"16777216", Bytes{10, 0, 0, 0, 1}, "16777216"},  //
                                           NumberCase{"-1", Bytes{11, 255}, "-1"},                     //
                                           NumberCase{"-255", Bytes{11, 1}, "-255"},                   //
                                           NumberCase{"-256", Bytes{12, 0, 255}, "-256"},              //
                                           NumberCase{"-65536", Bytes{13, 0, 0, 255}, "-65536"},       //
                                           NumberCase{"-16777216", Bytes{14, 0, 0, 0, 255}, "-16777216"},
                                           NumberCase{"007", Bytes{7, 7}, "7"},  // leading zeros go
                                           NumberCase{"+5", Bytes{7, 5}, "5"},   // so does the sign
                                           NumberCase{" 9", Bytes{7, 9}, "9"},   // and leading blanks
                                           NumberCase{"99999999999", Bytes{10, 255, 255, 255, 127}, "2147483647"},
                                           NumberCase{"-99999999999", Bytes{14, 0, 0, 0, 128}, "-2147483648"},
                                           NumberCase{"12a", Bytes{5, '1', '2', 'a', 0}, "<![CDATA[12a]]>"},
                                           NumberCase{"9 ", Bytes{5, '9', ' ', 0}, "<![CDATA[9 ]]>"}));

TEST_F(XmlPackTest, IndentStartsWhereAskedAndStopsAtTwentyTabs) {
  const Bytes bytes{0, 'r', 0, 2, 'a', 0, 7, 1, 4};
  bool b = false;
  EXPECT_EQ(Unpack(bytes, nullptr, 2, &b), "\t\t<r>\n\t\t\t<a>1</a>\n\t\t</r>");
  EXPECT_TRUE(b);
  const std::string str20(20, '\t');
  // Asked for 25 tabs, the root gets 20, and its child gets 20 as well instead of one more.
  EXPECT_EQ(Unpack(bytes, nullptr, 25, &b), str20 + "<r>\n" + str20 + "<a>1</a>\n" + str20 + "</r>");
  EXPECT_TRUE(b);
}

TEST_F(XmlPackTest, NameWithAtClosesWithoutItAndWithoutIndent) {
  bool b = false;
  // The first of the two closing 4s ends '@s': it is written as </s> at the start of the line,
  // where an ordinary name would get one tab. The second ends r as usual.
  EXPECT_EQ(Unpack(Cat({Literal(0, "r"), Literal(0, "@s"), Bytes{2, 'a', 0, 7, 1, 4, 4}}), nullptr, 0, &b),
            "<r>\n\t<@s>\n\t\t<a>1</a>\n</s>\n</r>");
  EXPECT_TRUE(b);
}

// ---------------------------------------------------------------------------
// A pack that fails answers false with no stream.

struct PackFailCase {
  const char* szName;
  std::string strDocument;
  std::string strDictionary;  // with its closing empty word; "" for none
  const char* szMessage;
};

class PackFailTest : public XmlPackTest, public ::testing::WithParamInterface<PackFailCase> {};

TEST_P(PackFailTest, AnswersFalseWithoutStream) {
  const PackFailCase& tc = GetParam();
  // Starts as true, so the false checked below must have come from the call.
  bool b = true;
  EXPECT_TRUE(Pack(tc.strDocument.c_str(), tc.strDictionary.empty() ? nullptr : tc.strDictionary.data(), &b).empty());
  EXPECT_FALSE(b);
  EXPECT_TRUE(m_log.Has(tc.szMessage)) << m_log.Contents();
}

// The filler words take ten bytes each, so the loop stops at 4,100, and that is the offset of "x".
std::string BigDictionary() {
  // "w0" ... a word past offset 4,095, then "x".
  std::string str;
  while (str.size() <= OS_XML_PACK_DICTIONARY_MAX) str += std::string(9, 'w') + '\0';
  // The zero bytes are appended one character at a time, because appending a string literal would
  // stop at its first zero. The second one is the empty word that closes the dictionary.
  str += "x";
  str += '\0';
  str += '\0';
  return str;
}

// The name and value cases are one byte over the limit. With the big dictionary the value x is
// found, but at an offset that 12 bits cannot hold, and the pack fails instead of spelling the
// word out. <abcd/> has seven characters but needs eight bytes: six for the name token and two for
// an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackFailTest,
    ::testing::Values(
        PackFailCase{"BadDocument", "<r><a>1</b></r>", "", "DocumentLoad failed..."},
        PackFailCase{"NameOf64Bytes", "<r><" + std::string(64, 'n') + ">1</" + std::string(64, 'n') + "></r>", "",
                     "name too long..."},
        PackFailCase{"ValueOf1024Bytes", "<r><a>" + std::string(1024, 'v') + "</a></r>", "", "value too long..."},
        PackFailCase{"DictionaryOffsetOver4095", "<r><a>x</a></r>", BigDictionary(), "offset overflow..."},
        PackFailCase{"StreamLongerThanDocument", "<abcd/>", "", "overflow..."}),
    [](const ::testing::TestParamInfo<PackFailCase>& a_info) { return a_info.param.szName; });

// The other side of the limits in the table above: 63 and 1,023 bytes still pack, which with their
// terminators makes 64 and 1,024.
TEST_F(XmlPackTest, LongestNameAndValueStillPack) {
  const std::string strName(63, 'n');
  const std::string strValue(1023, 'v');
  const std::string strDocument = "<r><" + strName + ">" + strValue + "</" + strName + "></r>";
  bool b = false;
  const Bytes bytes = Pack(strDocument.c_str(), nullptr, &b);
  EXPECT_TRUE(b);
  EXPECT_EQ(bytes, Cat({Literal(0, "r"), Literal(2, strName), Literal(5, strValue), Bytes{4}}));
}

TEST_F(XmlPackTest, NullOutputIsRefused) {
  uint32_t u32 = 0;
  uint8_t* pu8 = nullptr;
  EXPECT_FALSE(OsXmlPack(nullptr, &u32, "<v>1</v>", nullptr));
  EXPECT_FALSE(OsXmlPack(&pu8, nullptr, "<v>1</v>", nullptr));
  EXPECT_TRUE(m_log.Has("null arg..."));
}

// ---------------------------------------------------------------------------
// Streams from outside: every bad one fails without reading or writing out
// of bounds.

struct UnpackFailCase {
  const char* szName;
  Bytes bytes;
  const char* pchDictionary;
  const char* szText;     // what stays in out: "<null>" for nothing
  const char* szMessage;  // nullptr: none asked for
};

class UnpackFailTest : public XmlPackTest, public ::testing::WithParamInterface<UnpackFailCase> {};

TEST_P(UnpackFailTest, AnswersFalse) {
  const UnpackFailCase& tc = GetParam();
  bool b = true;
  // The text is compared although the call fails, since two of the cases leave part of it in the
  // output.
  EXPECT_EQ(Unpack(tc.bytes, tc.pchDictionary, 0, &b), tc.szText);
  EXPECT_FALSE(b);
  if (tc.szMessage != nullptr) {
    EXPECT_TRUE(m_log.Has(tc.szMessage)) << m_log.Contents();
  }
}

// Wraps one leaf in a_iDepth elements, so a_iDepth + 1 names are open at the deepest point.
// Nest(1) is 0, 'e', 0, 2, 'a', 0, 7, 1, 4.
Bytes Nest(int a_iDepth) {
  Bytes bytes;
  for (int ii = 0; ii < a_iDepth; ++ii) bytes = Cat({bytes, Literal(0, "e")});
  bytes = Cat({bytes, Bytes{2, 'a', 0, 7, 1}});
  for (int ii = 0; ii < a_iDepth; ++ii) bytes.push_back(4);
  return bytes;
}

// Kind 15 has no meaning. A 4 right after a leaf's name closes it empty, so the number that
// follows is written as "1" but finds no leaf to close. NumberCutShort announces four bytes and
// has two. Offset 6 is the empty word that ends the dictionary and so is no name; the far
// reference is 15 + 16 * 255 = 4,095, well past it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackFailTest,
    ::testing::Values(
        UnpackFailCase{"InvalidKind", Bytes{0, 'r', 0, 15}, nullptr, "<null>", nullptr},
        UnpackFailCase{"EndWithoutOpen", Bytes{2, 'a', 0, 7, 1, 4}, nullptr, "<a>1</a>\n",
                       "OS_XML_PACKTOKEN_TAG_END underflow..."},
        UnpackFailCase{"ValueAfterClosedLeaf", Bytes{2, 'a', 0, 4, 7, 1}, nullptr, "<a></a>\n1",
                       "iAutoEndTag underflow..."},
        UnpackFailCase{"DeeperThanTheNameStack", Nest(10), nullptr, "<null>", "name stack overflow..."},
        UnpackFailCase{"NameOf64Bytes", Cat({Literal(2, std::string(64, 'n')), Bytes{7, 1}}), nullptr, "<null>",
                       "name too long..."},
        UnpackFailCase{"NameWithoutTerminator", Bytes{0, 'r'}, nullptr, "<null>", nullptr},
        UnpackFailCase{"TextWithoutTerminator", Bytes{2, 'a', 0, 5, 'x'}, nullptr, "<null>", nullptr},
        UnpackFailCase{"NumberCutShort", Bytes{2, 'a', 0, 10, 1, 2}, nullptr, "<null>", nullptr},
        UnpackFailCase{"ReferenceCutShort", Bytes{1}, kDictRab, "<null>", nullptr},
        UnpackFailCase{"ReferenceWithoutDictionary", Bytes{1, 0, 4}, nullptr, "<null>", nullptr},
        UnpackFailCase{"ReferenceBeyondDictionary", Bytes{3 + 16 * 6, 0, 7, 1}, kDictRab, "<null>", nullptr},
        UnpackFailCase{"FarReferenceBeyondDictionary", Bytes{6 + 16 * 15, 255}, kDictRab, "<null>", nullptr}),
    [](const ::testing::TestParamInfo<UnpackFailCase>& a_info) { return a_info.param.szName; });

// Nine elements and the leaf make ten open names, the most that fit; Nest(10) in the table above
// is the first to overflow. The leaf sits below nine elements and so gets nine tabs.
TEST_F(XmlPackTest, TenLevelsUnpack) {
  bool b = false;
  const std::string str = Unpack(Nest(9), nullptr, 0, &b);
  EXPECT_TRUE(b) << m_log.Contents();
  EXPECT_NE(str.find(std::string(9, '\t') + "<a>1</a>\n"), std::string::npos);
}

TEST_F(XmlPackTest, TextThatOutgrowsTheOutputFails) {
  Bytes bytes = Literal(0, "r");
  // Each value stays under the 1,023-byte limit and the stream is well formed, so only the total,
  // more than 70,000 characters, can make this fail. No partial text is handed out here.
  for (int ii = 0; ii < 70; ++ii) bytes = Cat({bytes, Literal(2, "a"), Literal(5, std::string(1000, 'x'))});
  bytes.push_back(4);
  bool b = true;
  EXPECT_EQ(Unpack(bytes, nullptr, 0, &b), "<null>");
  EXPECT_FALSE(b);
  EXPECT_TRUE(m_log.Has("unpacked text overflow..."));
}

TEST_F(XmlPackTest, NullArgumentsAreRefused) {
  // A valid stream for <a>1</a>, so each refusal below is due to the one argument that was
  // spoiled: no output, no input, or a length of zero.
  const uint8_t au8[] = {2, 'a', 0, 7, 1};
  char* sz = nullptr;
  EXPECT_FALSE(OsXmlUnpack(nullptr, au8, sizeof(au8), nullptr, 0));
  EXPECT_FALSE(OsXmlUnpack(&sz, nullptr, sizeof(au8), nullptr, 0));
  EXPECT_FALSE(OsXmlUnpack(&sz, au8, 0, nullptr, 0));
  EXPECT_EQ(sz, nullptr);
  EXPECT_TRUE(m_log.Has("null arg..."));
}

}  // namespace

/*
 * Tests the COsXml reader and writer through the public calls, and through ostest::Impl where the
 * atom array, the node stack or the reader's copy of the text matters. A load turns the text into
 * a flat array of atoms, and the navigation calls then move a current node over it, with NodePush
 * and NodePop marking the way back up. Two parameterized suites run tables of documents: accepted
 * ones are compared with a string written by WalkAll, refused ones with a log message. The tests
 * after them take one subject each, from buffer sizes and memory growth to the files that
 * DocumentSave writes.
 */
#include "os_cosxml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The reader's atoms are inspected.
#include "internal/task/cosxml_impl.h"
#include "os_cosmem.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// Members are built in the order they are declared and destroyed in reverse, so the log and the
// memory helper exist before the reader and outlive its destructor. Keep m_xml last.
class XmlTest : public ::testing::Test {
 protected:
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  COsXml m_xml;

  // The length goes along without the terminator, so "<c/>" counts as 4 bytes. That matters
  // because the reader refuses a text shorter than 7.
  EOSSTS Load(const std::string& a_text) {
    return m_xml.DocumentLoadBuffer(a_text.data(), static_cast<int32_t>(a_text.size()));
  }
  // EXPECT is used because the fatal ASSERT macros need a function that returns void. After a
  // failed call the test goes on with whatever the buffer holds.
  std::string Name() {
    char sz[256] = "";
    EXPECT_EQ(m_xml.NodeGetName(sz, sizeof(sz)), OS_STS_SUCCESS);
    return sz;
  }
  // With a_bKeep the CDATA markers stay in the result; without it just the content comes back.
  std::string Text(bool a_bKeep = false) {
    char sz[1024] = "";
    EXPECT_EQ(m_xml.NodeGetText(sz, sizeof(sz), a_bKeep ? 1 : 0), OS_STS_SUCCESS);
    return sz;
  }
};

// The element at the current node and everything below it, written as
// name(attr=value,...)[children;...] or name{text} for a leaf.
std::string WalkNode(COsXml& a_xml) {
  // One buffer serves first the name and later the text, so the name has to be appended to the
  // result before NodeGetText overwrites it.
  char sz[1024];
  std::string out;
  EXPECT_EQ(a_xml.NodeGetName(sz, sizeof(sz)), OS_STS_SUCCESS);
  out += sz;
  // The list is not null even for an element without attributes; it then starts with the entry
  // whose empty name marks the end.
  OsXmlPropertyEntry* pe = a_xml.NodeGetProperties();
  EXPECT_NE(pe, nullptr);
  if (pe != nullptr) {
    // Without attributes the parentheses are left out: <a/> gives a{} and <b x='1'/> gives
    // b(x=1){}.
    if (pe[0].szName[0] != 0) {
      out += "(";
      for (int i = 0; pe[i].szName[0] != 0; ++i) {
        if (i != 0) out += ",";
        out.append(pe[i].szName).append("=").append(pe[i].szValue);
      }
      out += ")";
    }
    // The list belongs to the caller and is released here, before the recursion below, so a deep
    // walk does not hold one list per level.
    OsMemFree(pe, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  // The stack holds 64 entries: at depth 63 there is no room to go down.
  if (a_xml.NodePush() != OS_STS_SUCCESS) {
    // Marks the refused push and goes on to the text below, so the deepest element of 64 reads
    // "e!{}". No push took place, so there is nothing to pop.
    out += "!";
  } else if (a_xml.NodeFirstChild() == OS_STS_SUCCESS) {
    // The current node is now the first child. Each recursive call has to come back with the
    // current node it was given, or NodeNextSibling would continue from the wrong element.
    out += "[";
    do {
      out.append(WalkNode(a_xml)).append(";");
    } while (a_xml.NodeNextSibling() == OS_STS_SUCCESS);
    out += "]";
    // Goes back to the parent, so that the caller's NodeNextSibling moves on from this element and
    // not from its last child.
    EXPECT_EQ(a_xml.NodePop(), OS_STS_SUCCESS);
    return out;
  } else {
    // The push succeeded although there was no child, so it needs its pop before the text of this
    // element is read.
    EXPECT_EQ(a_xml.NodePop(), OS_STS_SUCCESS);
  }
  // Reached for elements without children and for those at the stack's limit. Text that stands
  // beside child elements does not show up in the walk.
  EXPECT_EQ(a_xml.NodeGetText(sz, sizeof(sz), 0), OS_STS_SUCCESS);
  out.append("{").append(sz).append("}");
  return out;
}

// Elements at the top level are siblings of each other, so "<a>1</a><b/>" gives "a{1}|b{}|". After
// a successful reset there is a current node, which is why the loop can visit first and test
// afterwards.
std::string WalkAll(COsXml& a_xml) {
  std::string out;
  if (a_xml.NodeReset() != OS_STS_SUCCESS) return "<not loaded>";
  do {
    out += WalkNode(a_xml) + "|";
  } while (a_xml.NodeNextSibling() == OS_STS_SUCCESS);
  return out;
}

// Nested(2) gives "<e><e></e></e>". The innermost element has depth a_iLevels - 1.
std::string Nested(int a_iLevels) {
  std::string s;
  for (int i = 0; i < a_iLevels; ++i) s += "<e>";
  for (int i = 0; i < a_iLevels; ++i) s += "</e>";
  return s;
}

// lAtoms counts one atom for each element and one for each attribute; attributes of a <?...?>
// declaration are not counted. TaskEnvelope has two elements and three attributes, hence 5.
struct GoodCase {
  const char* szName;
  std::string text;
  int32_t lAtoms;
  std::string walk;
};

// The parameter comes in through WithParamInterface because XmlTest already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class XmlGood : public XmlTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(XmlGood, LoadsAndWalks) {
  const GoodCase& c = GetParam();
  ASSERT_EQ(Load(c.text), OS_STS_SUCCESS) << m_log.Contents();
  // The state is 1 before a load and after a close, 2 after a load, and 3 after SetSkip.
  EXPECT_EQ(m_xml.GetState(), 2);
  EXPECT_EQ(m_xml.GetAtomCount(), c.lAtoms);
  EXPECT_EQ(WalkAll(m_xml), c.walk);
}

// DeepWalk(3) would give "e[e[e!{};];]|". The "!" is right just for the depth at which NodePush is
// refused, so the result fits a real walk for 64 levels and not for fewer.
std::string DeepWalk(int a_iLevels) {
  std::string s;
  for (int i = 1; i < a_iLevels; ++i) s += "e[";
  s += "e!{}";
  for (int i = 1; i < a_iLevels; ++i) s += ";]";
  return s + "|";
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores. In SelfCloseSkipsOneByte the '/' ends the tag and the 'x' is passed over in the
// place of '>', so b follows as a second top-level element. In LastCdataWinsOverText the 'x' keeps
// the two sections from being joined, while blanks between sections do not.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlGood,
    ::testing::Values(GoodCase{"TaskEnvelope", "<task bytes='1' id='2' reply='3'>\n\t<x>abc</x>\n</task>", 5,
                               "task(bytes=1,id=2,reply=3)[x{abc};]|"},
                      GoodCase{"Siblings", "<r><a k='v'>t</a><b><c>1</c></b></r>", 5, "r[a(k=v){t};b[c{1};];]|"},
                      GoodCase{"EmptyElements", "<r><a/><b x='1'/></r>", 4, "r[a{};b(x=1){};]|"},
                      GoodCase{"Cdata", "<a><![CDATA[<b>]]></a>", 1, "a{<b>}|"},
                      GoodCase{"CdataLongBracketRun", "<a><![CDATA[a]]]></a>", 1, "a{a]}|"},
                      GoodCase{"CdataTextAroundIgnored", "<a>x<![CDATA[y]]>z</a>", 1, "a{y}|"},
                      // A text holding "]]>" is written as sections that follow each other.
                      GoodCase{"AdjacentCdataJoined", "<a><![CDATA[1]]]]><![CDATA[>2]]></a>", 1, "a{1]]>2}|"},
                      GoodCase{"AdjacentCdataJoinedOverBlanks", "<a><![CDATA[1]]>\r\n\t<![CDATA[2]]><![CDATA[3]]></a>",
                               1, "a{123}|"},
                      GoodCase{"LastCdataWinsOverText", "<a><![CDATA[1]]>x<![CDATA[2]]></a>", 1, "a{2}|"},
                      GoodCase{"EntitiesKept", "<a>1 &lt; 2</a>", 1, "a{1 &lt; 2}|"},
                      GoodCase{"LeadingBlanks", "   \r\n<a/>   ", 1, "a{}|"},
                      GoodCase{"SeveralTopLevel", "<a>1</a><b/>trailing text", 2, "a{1}|b{}|"},
                      GoodCase{"Declaration", "<?xml version='1.0' encoding='UTF-8'?>\n<a/>", 1, "a{}|"},
                      GoodCase{"BlanksBetweenAttributes", "<a x='1' \t\r\n y='2'/>", 3, "a(x=1,y=2){}|"},
                      GoodCase{"BlankBeforeEqualsInName", "<a x ='1'/>", 2, "a(x =1){}|"},
                      GoodCase{"TabIsPartOfName", "<a\tbc/>", 1, "a\tbc{}|"},
                      // A blank before '>' takes the bytes up to the next '=' as a name.
                      GoodCase{"BlankBeforeCloseBracket", "<a x='1' >t</a><b y='2'/>", 3, "a(x=1,>t</a><b y=2){}|"},
                      GoodCase{"SelfCloseSkipsOneByte", "<a/x<b/>", 2, "a{}|b{}|"},
                      GoodCase{"Depth64", Nested(64), 64, DeepWalk(64)}),
    [](const ::testing::TestParamInfo<GoodCase>& a_info) { return std::string(a_info.param.szName); });

// szMessage is looked for in the log, since the return code is the same OS_STS_FAIL for each row
// and would not tell which check refused the text.
struct BadCase {
  const char* szName;
  std::string text;
  const char* szMessage;
};

class XmlBad : public XmlTest, public ::testing::WithParamInterface<BadCase> {};

// These checks hold for texts that get past the length check. A text that is too short leaves the
// previous document in place, as TooShortKeepsThePreviousDocument shows.
TEST_P(XmlBad, FailsCleanly) {
  const BadCase& c = GetParam();
  // A good document first: a failed load must leave nothing of it behind.
  ASSERT_EQ(Load("<?p a='1'?><ok x='1'/>"), OS_STS_SUCCESS);
  EXPECT_EQ(Load(c.text), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has(c.szMessage)) << m_log.Contents();
  EXPECT_EQ(m_xml.GetAtomCount(), 0);
  EXPECT_EQ(m_xml.GetState(), 2);  // a failed load leaves the state word
  EXPECT_EQ(m_xml.NodeReset(), OS_STS_FAIL);
  // A depth of -1 means that there is no current node.
  EXPECT_EQ(m_xml.NodeGetDepth(), -1);
  char sz[16] = "x";
  // The name of a declaration's first attribute includes the word before it, so <?p a='1'?> is
  // looked up as "p a". Finding it here would mean that the first document's declarations had
  // survived.
  EXPECT_EQ(m_xml.PiGetProperty("p a", sz, sizeof(sz)), OS_STS_FAIL);
  EXPECT_EQ(m_xml.NodeGetProperties(), nullptr);
}

// The reader takes less than XML allows: double quotes, empty values, comments, DOCTYPE and a
// blank before '>' are legal XML but are refused here. Rows need at least 7 bytes, or the length
// check fails first with another message; that is why "</a>   " carries three blanks. Depth65 goes
// one level past the Depth64 row that loads.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlBad,
    ::testing::Values(
        BadCase{"FirstNotLt", "x <a/></a>", "XML abort...first char not <"},
        BadCase{"OnlyBlanks", "          ", "XML abort...first char not <"},
        BadCase{"DoubleQuotes", "<a x=\"1\"/>", "can't find ' after '=' in property (spaces after = not allowed)"},
        BadCase{"BlankAfterEquals", "<a x= '1'/>", "can't find ' after '=' in property (spaces after = not allowed)"},
        BadCase{"EmptyValue", "<a x=''/>", "XML abort...can't find closing ' in property data."},
        BadCase{"UnclosedValue", "<a x='1/>", "XML abort...can't find closing ' in property data."},
        BadCase{"NoEquals", "<a x></a>", "XML abort...can't find '=' in property."},
        BadCase{"BlankBeforeGt", "<a ></a>", "XML abort...can't find '=' in property."},
        BadCase{"TabAfterValue", "<a x='1'\t/>", "XML abort...expected closing bracket '>' or '/>'."},
        BadCase{"ValueAtEnd", "<a x='1'", "XML abort...expected closing bracket '>' or '/>'."},
        BadCase{"LtInText", "<a>1 < 2</a>", "XML abort...can't find ' ' or '>' or '/>' in tag."},
        BadCase{"NameRunsOut", "<abcdefgh", "XML abort...can't find ' ' or '>' or '/>' in tag."},
        BadCase{"Depth65", Nested(65), "XML abort...exceeded max tag depth."},
        BadCase{"Comment", "<!-- c --><a/>", "XML abort...invalid CDATA section."},
        BadCase{"Doctype", "<!DOCTYPE a><a/>", "XML abort...invalid CDATA section."},
        BadCase{"CdataAtEnd", "<a><![CDATA[", "XML abort...invalid CDATA section."},
        BadCase{"LeadingCdata", "<![CDATA[x]]><a/>", "XML abort...CDATA section outside an element."},
        BadCase{"UnendedCdata", "<a><![CDATA[x</a>", "XML abort...nesting problem in document."},
        BadCase{"LoneClose", "</a>   ", "XML abort...more closing tags than opens."},
        BadCase{"ExtraClose", "<a></a></a>", "XML abort...more closing tags than opens."},
        BadCase{"CloseWithoutGt", "<ab></ab", "XML abort...didn't find '>' in closing tag."},
        BadCase{"EmptyClose", "<a></>   ", "XML abort...didn't find '>' in closing tag."},
        BadCase{"CloseRunsOut", "<abc></a>", "XML abort...ran out of buffer."},
        BadCase{"Mismatch", "<a></b>", "XML abort...tags out of synch (closing doesn't match opening)"},
        BadCase{"BlankInClose", "<a></a >", "XML abort...tags out of synch (closing doesn't match opening)"},
        BadCase{"Unclosed", "<a><b></b>", "XML abort...nesting problem in document."},
        BadCase{"PiNoEquals", "<?xml?><a/>", "XML abort...didn't find '=' in property name."},
        BadCase{"PiDoubleQuote", "<?xml version=\"1.0\"?><a/>", "XML abort...expected single quote."},
        BadCase{"PiEmptyValue", "<?xml v=''?><a/>", "XML abort...didn't find ending single quote in property."},
        BadCase{"PiNoQuestion", "<?xml v='1'><a/>", "XML abort...expected '?' character."},
        BadCase{"PiNoGt", "<?xml v='1'?<a/>", "XML abort...expected '>'."},
        BadCase{"PiOnly", "<?xml v='1'?>", "XML abort...no element in document."}),
    [](const ::testing::TestParamInfo<BadCase>& a_info) { return std::string(a_info.param.szName); });

TEST_F(XmlTest, AtomsDescribeTheTaskEnvelope) {
  const std::string text = "<task bytes='1' id='2' reply='3'>\n\t<x>abc</x>\n</task>";
  ASSERT_EQ(Load(text), OS_STS_SUCCESS);
  // Atoms lie in document order, each element followed directly by its own attributes. The
  // expected array is therefore task, its three attributes, then x.
  const OsXmlAtom* pa = ostest::Impl(m_xml)->m_posxmlatom;
  const EOSXMLTYPE aeType[] = {OS_XML_TYPE_TAG, OS_XML_TYPE_PROPERTY, OS_XML_TYPE_PROPERTY, OS_XML_TYPE_PROPERTY,
                               OS_XML_TYPE_TAG};
  // An attribute has the depth of its element, so the three attributes stay at 0 and x is at 1.
  const int32_t alDepth[] = {0, 0, 0, 0, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pa[i].eosxmltype, aeType[i]) << i;
    EXPECT_EQ(pa[i].lDepth, alDepth[i]) << i;
    EXPECT_EQ(pa[i].lIndex, i) << i;
  }
  EXPECT_EQ(pa[5].eosxmltype, OS_XML_TYPE_UNDEFINED);  // the zero atom behind the last
  // The text of an element with children is the raw stretch between its tags, with the markup and
  // the blanks in it.
  EXPECT_EQ(Text(), "\n\t<x>abc</x>\n");
  int32_t lOffset = 0, lSize = 0;
  ASSERT_EQ(m_xml.NodeGetDataOffset(&lOffset, &lSize), OS_STS_SUCCESS);
  // The opening tag takes 33 bytes and the content 13, so this cuts text.substr(33, 13).
  EXPECT_EQ(text.substr(lOffset, lSize), "\n\t<x>abc</x>\n");
  // The second argument is the index of an atom: 0 is the task tag, and 1 its first attribute.
  EXPECT_EQ(m_xml.TaskGetAttribute("bytes", 1), -1);  // not 20 digits
}

TEST_F(XmlTest, OffsetsCountFromTheFirstLt) {
  ASSERT_EQ(Load("   \r\n<a x='v'/>"), OS_STS_SUCCESS);
  const OsXmlAtom* pa = ostest::Impl(m_xml)->m_posxmlatom;
  // szName and szData are compared as numbers: they are byte offsets, not pointers. Counted from
  // '<' at 0, the name a is at 1 and the value v at 6; the five bytes before the '<' do not count.
  EXPECT_EQ(pa[0].szName, 1);
  EXPECT_EQ(pa[1].szData, 6);
  EXPECT_EQ(pa[0].szData, 10);  // behind "/>"
  EXPECT_EQ(pa[0].lData, 0);
}

TEST_F(XmlTest, NavigationEdges) {
  ASSERT_EQ(Load("<r a='1'><x><y/></x><z/></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.NodeGetDepth(), 0);
  // OS_STS_ENDOFLIST reports that there is nowhere to go, and the current node stays where it was,
  // as the Name() checks confirm.
  EXPECT_EQ(m_xml.NodeNextSibling(), OS_STS_ENDOFLIST);
  EXPECT_EQ(m_xml.NodePop(), OS_STS_SUCCESS);  // at top 0 nothing changes
  EXPECT_EQ(Name(), "r");
  // The push keeps r below the entry that NodeFirstChild moves, so the NodePop further down can
  // return to it from z.
  ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.NodeFirstChild(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "x");
  EXPECT_EQ(m_xml.NodeGetDepth(), 1);
  ASSERT_EQ(m_xml.NodeNextSibling(), OS_STS_SUCCESS);  // passes over y
  EXPECT_EQ(Name(), "z");
  EXPECT_EQ(m_xml.NodeFirstChild(), OS_STS_ENDOFLIST);
  EXPECT_EQ(m_xml.NodeNextSibling(), OS_STS_ENDOFLIST);
  EXPECT_EQ(Name(), "z");
  ASSERT_EQ(m_xml.NodePop(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "r");

  // 64 stack entries: the 64th push is refused and the stack is unchanged.
  for (int i = 1; i < OS_XML_NODESTACK; ++i) ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS) << i;
  EXPECT_EQ(m_xml.NodePush(), OS_STS_LOWMEMORY);
  // 63 pushes fill the stack up to index 63, and the message gives that index.
  EXPECT_TRUE(m_log.Has("pod.m_lCurrentNode is in trouble...63"));
  EXPECT_EQ(Name(), "r");
  // A reset empties the full stack in one call, without a pop for each push.
  EXPECT_EQ(m_xml.NodeReset(), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::Impl(m_xml)->pod.m_lCurrentNode, 0);
  // A top-level element has no parent, which shows as a null pointer.
  EXPECT_EQ(ostest::Impl(m_xml)->NodeGetParentOsXmlAtom(), nullptr);
}

TEST_F(XmlTest, NothingLoaded) {
  char sz[8] = "keep";
  EXPECT_EQ(m_xml.GetState(), 1);
  EXPECT_EQ(m_xml.NodeReset(), OS_STS_FAIL);
  EXPECT_EQ(m_xml.NodePush(), OS_STS_FAIL);
  EXPECT_EQ(m_xml.NodeFirstChild(), OS_STS_FAIL);
  EXPECT_EQ(m_xml.NodeGetName(sz, sizeof(sz)), OS_STS_FAIL);
  EXPECT_EQ(m_xml.NodeGetProperty("a", sz, sizeof(sz)), OS_STS_FAIL);
  // Without a document the buffer ends up empty. With one loaded, a missing name leaves the buffer
  // as it was; see PropertiesAndBufferSizes.
  EXPECT_STREQ(sz, "");
  EXPECT_EQ(m_xml.NodeGetDepth(), -1);
  EXPECT_EQ(m_xml.PiGetProperties(), nullptr);
  EXPECT_EQ(ostest::Impl(m_xml)->NodeGetData(), nullptr);
  EXPECT_TRUE(m_log.Has("Must call COsXmlImpl::Load first..."));
  EXPECT_EQ(m_xml.DocumentLoad(nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("a_szDocument is null..."));
  EXPECT_EQ(m_xml.NodeGetName(nullptr, 4), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("a_szName is null..."));
  // The size includes the terminator, so 0 leaves no room even for an empty string and is refused
  // as an argument. The message ends with the size that was given.
  EXPECT_EQ(m_xml.NodeGetName(sz, 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("a_lName is too small...0"));
}

TEST_F(XmlTest, TooShortKeepsThePreviousDocument) {
  ASSERT_EQ(Load("<a><b/></a>"), OS_STS_SUCCESS);
  // The length check comes before the old document is given up, so this failure, unlike those in
  // XmlBad, leaves the reader usable.
  EXPECT_EQ(Load("<c/>"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("a_lDocumentLength is too small..."));
  EXPECT_EQ(Name(), "a");
  // Only bytes before a NUL count; the length still has to be 7.
  EXPECT_EQ(m_xml.DocumentLoadBuffer("<c/>\0\0\0\0", 8), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "c");
}

TEST_F(XmlTest, PropertiesAndBufferSizes) {
  ASSERT_EQ(Load("<a k='value' k='second'><b k='inner'/></a>"), OS_STS_SUCCESS);
  char sz[16] = "untouched";
  EXPECT_EQ(m_xml.NodeGetProperty("missing", sz, sizeof(sz)), OS_STS_FAIL);
  EXPECT_STREQ(sz, "untouched");
  EXPECT_EQ(m_xml.NodeGetProperty("k", sz, sizeof(sz)), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "value");  // the first wins
  // "value" needs 6 bytes with its terminator. When it does not fit, the buffer is emptied, while
  // NodeGetName below leaves it alone, so callers cannot rely on one rule for both.
  EXPECT_EQ(m_xml.NodeGetProperty("k", sz, 5), OS_STS_LOWMEMORY);
  EXPECT_STREQ(sz, "");
  EXPECT_EQ(m_xml.NodeGetProperty("", sz, sizeof(sz)), OS_STS_FAIL);
  // Names: lName >= size does not fit and leaves the buffer alone.
  char szName[2] = "z";
  EXPECT_EQ(m_xml.NodeGetName(szName, 1), OS_STS_LOWMEMORY);
  EXPECT_STREQ(szName, "z");
  EXPECT_EQ(m_xml.NodeGetName(szName, 2), OS_STS_SUCCESS);
  EXPECT_STREQ(szName, "a");
  char szText[4];
  // The text of a is the 14 bytes of <b k='inner'/>, too long for 4.
  EXPECT_EQ(m_xml.NodeGetText(szText, sizeof(szText), 0), OS_STS_LOWMEMORY);
}

TEST_F(XmlTest, LongNamesAndValuesAreCutInLists) {
  // Both are longer than the fields of a list entry, which keep 63 bytes of a name and 255 of a
  // value, each with a terminator behind.
  const std::string name(100, 'n'), value(400, 'v');
  ASSERT_EQ(Load("<?" + name + "='" + value + "'?><a " + name + "='" + value + "'/>"), OS_STS_SUCCESS);
  // Element attributes and declaration attributes come back in the same kind of list, with the
  // same cuts and the same end entry, and each list is freed by the caller.
  for (OsXmlPropertyEntry* pe : {m_xml.NodeGetProperties(), m_xml.PiGetProperties()}) {
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(std::string(pe[0].szName), name.substr(0, 63));
    EXPECT_EQ(std::string(pe[0].szValue), value.substr(0, 255));
    EXPECT_EQ(pe[1].szName[0], 0);
    OsMemFree(pe, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
}

TEST_F(XmlTest, ManyAttributesListAtMost63) {
  std::string text = "<a";
  for (int i = 0; i < 70; ++i) text += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
  text += "><b/></a>";
  ASSERT_EQ(Load(text), OS_STS_SUCCESS);
  // One atom for a, 70 for its attributes and one for b.
  EXPECT_EQ(m_xml.GetAtomCount(), 72);
  OsXmlPropertyEntry* pe = m_xml.NodeGetProperties();
  ASSERT_NE(pe, nullptr);
  int i = 0;
  while (pe[i].szName[0] != 0) ++i;
  // The last entry of the list is kept for the empty name that ends it, so 64 entries show k0 to
  // k62.
  EXPECT_EQ(i, OS_XML_PROPERTYLIST - 1);
  EXPECT_STREQ(pe[62].szName, "k62");
  OsMemFree(pe, __FILE__, __LINE__, OS_LOG_MEM, true);
  char sz[8];
  EXPECT_EQ(m_xml.NodeGetProperty("k69", sz, sizeof(sz)), OS_STS_SUCCESS);  // the lookup sees them all
  EXPECT_STREQ(sz, "69");
  ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  // The way to b leads past the atoms of the 70 attributes, including those the list left out.
  ASSERT_EQ(m_xml.NodeFirstChild(), OS_STS_SUCCESS);
  EXPECT_EQ(Name(), "b");
}

TEST_F(XmlTest, CdataKeptWhole) {
  ASSERT_EQ(Load("<a><![CDATA[<b>]]></a>"), OS_STS_SUCCESS);
  EXPECT_EQ(Text(false), "<b>");
  EXPECT_EQ(Text(true), "<![CDATA[<b>]]>");
  // The section is 9 + 3 + 3 = 15 bytes, so it needs 16 with the terminator.
  char sz[15];  // one short for the section and its terminator
  EXPECT_EQ(m_xml.NodeGetText(sz, sizeof(sz), 1), OS_STS_LOWMEMORY);
  ASSERT_EQ(Load("<a>plain</a>"), OS_STS_SUCCESS);
  // Plain text has no markers to keep, so the flag makes no difference.
  EXPECT_EQ(Text(true), "plain");
}

TEST_F(XmlTest, DeclarationsBelongToTheirDocument) {
  ASSERT_EQ(Load("<?xml version='1.0' encoding='UTF-8'?><a/>"), OS_STS_SUCCESS);
  char sz[16];
  // The target "xml" and the blank belong to the name of the first attribute; the later ones, such
  // as "encoding", go by their own name.
  EXPECT_EQ(m_xml.PiGetProperty("xml version", sz, sizeof(sz)), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "1.0");
  EXPECT_EQ(m_xml.PiGetProperty("encoding", sz, 5), OS_STS_LOWMEMORY);
  ASSERT_EQ(Load("<?q only='2'?><b/>"), OS_STS_SUCCESS);
  // Each load replaces the declarations together with the atoms, so nothing of the first document
  // answers here.
  EXPECT_EQ(m_xml.PiGetProperty("encoding", sz, sizeof(sz)), OS_STS_FAIL);
  EXPECT_STREQ(sz, "");
  EXPECT_EQ(m_xml.PiGetProperty("q only", sz, sizeof(sz)), OS_STS_SUCCESS);
  OsXmlPropertyEntry* pe = m_xml.PiGetProperties();
  ASSERT_NE(pe, nullptr);
  EXPECT_STREQ(pe[0].szName, "q only");
  EXPECT_EQ(pe[1].szName[0], 0);
  OsMemFree(pe, __FILE__, __LINE__, OS_LOG_MEM, true);
  EXPECT_EQ(m_xml.PiGetProperty("q", sz, 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("a_lValue is too small...0"));
}

TEST_F(XmlTest, CloseForgetsAndReloadReusesBuffers) {
  ASSERT_EQ(Load("<a><b/></a>"), OS_STS_SUCCESS);
  const OsXmlAtom* paBefore = ostest::Impl(m_xml)->m_posxmlatom;
  EXPECT_EQ(m_xml.DocumentClose(), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.GetState(), 1);
  EXPECT_EQ(m_xml.GetAtomCount(), 0);
  EXPECT_EQ(m_xml.NodeReset(), OS_STS_FAIL);
  ASSERT_EQ(Load("<c><d/></c>"), OS_STS_SUCCESS);
  // Closing forgets the content but keeps the array, and the next load fills it again without a
  // new allocation, so the address is the same.
  EXPECT_EQ(ostest::Impl(m_xml)->m_posxmlatom, paBefore);
  EXPECT_EQ(WalkAll(m_xml), "c[d{};]|");
}

TEST_F(XmlTest, AtomArrayGrowsInSteps) {
  EXPECT_EQ(m_xml.SetAtomGrowth(100), 256);  // below 256: not stored
  // The call returns the step that was in force before it: this one stores 300 and returns 256,
  // and the next one returns 300.
  EXPECT_EQ(m_xml.SetAtomGrowth(300), 256);
  EXPECT_EQ(m_xml.SetAtomGrowth(300), 300);
  EXPECT_EQ(m_xml.SetTemplateAtomGrowth(255), 256);
  std::string text = "<r>";
  for (int i = 0; i < 1000; ++i) text += "<e i='" + std::to_string(i) + "'/>";
  text += "</r>";
  ASSERT_EQ(Load(text), OS_STS_SUCCESS);
  // 1000 elements with one attribute each make 2000 atoms, and r makes one more.
  EXPECT_EQ(m_xml.GetAtomCount(), 2001);
  // 300 would not hold them: the room grows at once to what the rest of
  // the text can make.
  EXPECT_EQ(ostest::Impl(m_xml)->pod.m_lAllocatedAtoms, 2001);
  ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.NodeFirstChild(), OS_STS_SUCCESS);
  int n = 1;
  while (m_xml.NodeNextSibling() == OS_STS_SUCCESS) ++n;
  EXPECT_EQ(n, 1000);
  char sz[8];
  EXPECT_EQ(m_xml.NodeGetProperty("i", sz, sizeof(sz)), OS_STS_SUCCESS);
  // A failed NodeNextSibling leaves the current node on the last element, so its attribute can
  // still be read after the loop.
  EXPECT_STREQ(sz, "999");
}

// A large document costs a few reallocations, not one per growth step:
// loading stays linear in the document's size.
TEST_F(XmlTest, ALargeDocumentLoadsWithFewReallocations) {
  std::string text = "<r>";
  const int kElements = 200000;
  text.reserve(kElements * 12);
  for (int i = 0; i < kElements; ++i) text += "<e i='" + std::to_string(i % 10) + "'/>";
  text += "</r>";
  const int32_t lBefore = m_mem.Mem()->GetAllocCount();
  ASSERT_EQ(Load(text), OS_STS_SUCCESS);
  // Growing by steps of 256, the 400001 atoms would take more than 1500 allocations, so a limit of
  // 20 tells the two ways of growing apart.
  EXPECT_LE(m_mem.Mem()->GetAllocCount() - lBefore, 20);
  EXPECT_EQ(m_xml.GetAtomCount(), 2 * kElements + 1);
  EXPECT_GE(ostest::Impl(m_xml)->pod.m_lAllocatedAtoms, 2 * kElements + 1);
  ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.NodeFirstChild(), OS_STS_SUCCESS);
  int n = 1;
  while (m_xml.NodeNextSibling() == OS_STS_SUCCESS) ++n;
  EXPECT_EQ(n, kElements);
  char sz[8];
  EXPECT_EQ(m_xml.NodeGetProperty("i", sz, sizeof(sz)), OS_STS_SUCCESS);
  // The last element was written with 199999 % 10.
  EXPECT_STREQ(sz, "9");
}

// The atoms of a large document get their room once: its load holds no
// smaller array beside the last one, and the last one is not twice what the
// document needs.
TEST_F(XmlTest, ALargeDocumentsAtomsGetTheirRoomOnce) {
  const int kElements = 100000;
  std::string text = "<r>";
  text.reserve(kElements * 4 + 8);
  // One atom for every four bytes of text makes the atom array outweigh the copy, so a wrong size
  // for it shows clearly in the peak.
  for (int i = 0; i < kElements; ++i) text += "<x/>";
  text += "</r>";
  const uint64_t u64Before = m_mem.Mem()->GetCurrentBytes();
  const int32_t lAllocsBefore = m_mem.Mem()->GetAllocCount();
  ASSERT_EQ(Load(text), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.GetAtomCount(), kElements + 1);
  const uint64_t u64Atoms = sizeof(OsXmlAtom) * static_cast<uint64_t>(kElements + 1);
  // The copy and the atoms, each with a step of room, and the first array.
  const uint64_t u64Slack = 3 * 256 * sizeof(OsXmlAtom) + 4096;
  // Had the array grown by stages, an old and a new one would exist together while the atoms are
  // moved, and the peak would rise above this sum.
  EXPECT_LE(m_mem.Mem()->GetPeakBytes() - u64Before, text.size() + u64Atoms + u64Slack);
  // At most one step of room is left over; doubling could leave far more.
  EXPECT_LE(ostest::Impl(m_xml)->pod.m_lAllocatedAtoms, kElements + 1 + 256);
  EXPECT_LE(m_mem.Mem()->GetAllocCount() - lAllocsBefore, 3);
}

TEST_F(XmlTest, TheFirstGrowthIsTheStep) {
  EXPECT_EQ(m_xml.SetAtomGrowth(1000), 256);
  ASSERT_EQ(Load("<r><a/><b/></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::Impl(m_xml)->pod.m_lAllocatedAtoms, 1000);
  // The text is 15 bytes long, and the copy gets the same step of 1000 as spare room. The array
  // takes 1000 atoms although the document needs 3.
  EXPECT_EQ(ostest::Impl(m_xml)->m_lCopyCapacity, 15 + 1000);
}

// Ever larger documents in one reader: the copy grows by its own size, so
// a hundred loads reallocate it a few times only.
TEST_F(XmlTest, TheCopyGrowsByItsOwnSize) {
  const int32_t lBefore = m_mem.Mem()->GetAllocCount();
  for (int i = 1; i <= 100; ++i) {
    const std::string text = "<a>" + std::string(static_cast<size_t>(i) * 1024, 't') + "</a>";
    ASSERT_EQ(Load(text), OS_STS_SUCCESS);
    EXPECT_GE(ostest::Impl(m_xml)->m_lCopyCapacity, static_cast<int32_t>(text.size()));
    char sz[4];
    EXPECT_EQ(m_xml.NodeGetName(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "a");
  }
  // The texts grow from 1031 to 102407 bytes, which is seven doublings. A reallocation for each
  // longer text would come to about a hundred.
  EXPECT_LE(m_mem.Mem()->GetAllocCount() - lBefore, 12);
}

TEST_F(XmlTest, InPlaceTerminatorsRestoreTheCopy) {
  const std::string text = "<r><a k='v'>text</a></r>";
  ASSERT_EQ(Load(text), OS_STS_SUCCESS);
  COsXmlImpl* p = ostest::Impl(m_xml);
  ASSERT_EQ(m_xml.NodePush(), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.NodeFirstChild(), OS_STS_SUCCESS);
  EXPECT_EQ(p->NodeGetParentOsXmlAtom(), &p->m_posxmlatom[0]);
  // The name and the data come back as C strings inside the reader's own copy, each ended by a
  // terminator written over the byte behind it. Until both restore calls have put those bytes
  // back, the copy does not match the document.
  EXPECT_STREQ(p->NodeGetNameInPlace(), "a");
  EXPECT_STREQ(p->NodeGetData(), "text");
  p->NodeRestoreData();
  p->NodeRestoreName();
  // The length is given so that a terminator left behind in the copy shows up as a difference and
  // does not cut the comparison short.
  EXPECT_EQ(std::string(p->m_szCopy, text.size()), text);
}

TEST_F(XmlTest, TaskAttributesAreTwentyDigits) {
  ASSERT_EQ(Load("<task bytes='00000000000000000123' id='0000000000000000000x' reply='1'><a/></task>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.TaskGetAttribute("bytes", 1), 123);
  // This value has 20 characters, but the last is not a digit. The reply below fails for its
  // length. Both give -1, as do a wrong name, an atom that is a tag and an index past the last
  // atom.
  EXPECT_EQ(m_xml.TaskGetAttribute("id", 2), -1);
  EXPECT_EQ(m_xml.TaskGetAttribute("reply", 3), -1);
  EXPECT_EQ(m_xml.TaskGetAttribute("id", 1), -1);     // another name
  EXPECT_EQ(m_xml.TaskGetAttribute("bytes", 0), -1);  // a tag
  EXPECT_EQ(m_xml.TaskGetAttribute("bytes", 99), -1);
}

TEST_F(XmlTest, SetSkipComplainsWhenLoaded) {
  EXPECT_EQ(m_xml.SetSkip(), OS_STS_SUCCESS);
  EXPECT_FALSE(m_log.Has("Setting to skip something that wasn't free..."));
  EXPECT_EQ(m_xml.GetState(), 3);
  ASSERT_EQ(Load("<a></a>"), OS_STS_SUCCESS);
  // The call still succeeds on a loaded reader; the log line is the one sign that a document was
  // there.
  EXPECT_EQ(m_xml.SetSkip(), OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has("Setting to skip something that wasn't free..."));
}

TEST_F(XmlTest, DumpAtomsPrintsEveryAtom) {
  ASSERT_EQ(Load("<a k='v'/>"), OS_STS_SUCCESS);
  ::testing::internal::CaptureStdout();
  m_xml.DumpAtoms();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("pod.m_lAtomsInUse=2\n"), std::string::npos);
  EXPECT_NE(out.find("eosxmltype=OS_XML_TYPE_PROPERTY\n"), std::string::npos);
  // The value stands at offset 6 of <a k='v'/> and is 1 byte long; the dump shows offset, length
  // and the bytes themselves.
  EXPECT_NE(out.find("szData,lData=6,1 \"v\"\n"), std::string::npos);
  EXPECT_NE(out.find("pCallbacks=null\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Saving

class XmlSave : public XmlTest {
 protected:
  // Has to stay before m_path, whose initializer asks it for the file name.
  ostest::TempDir m_dir;
  std::string m_path = m_dir.File("out.xml");

  // The file is read back whatever the result was, so after an expected failure the returned text
  // says nothing about a_text, and those callers ignore it.
  std::string Save(const std::string& a_text, bool a_bCompact, EOSSTS a_eossts = OS_STS_SUCCESS) {
    EXPECT_EQ(
        m_xml.DocumentSave(m_path.c_str(), a_bCompact ? 1 : 0, a_text.c_str(), static_cast<int32_t>(a_text.size())),
        a_eossts)
        << m_log.Contents();
    return ostest::ReadFile(m_path);
  }
};

TEST_F(XmlSave, WritesIndentedLines) {
  // Each level is indented by one tab at these depths, lines end in CR LF, and nothing follows the
  // last closing tag. An element without children stays on one line with its text.
  EXPECT_EQ(Save("<r><a k='v'>t</a><b><c>1</c></b></r>", false),
            "<r>\r\n\t<a k='v'>t</a>\r\n\t<b>\r\n\t\t<c>1</c>\r\n\t</b>\r\n</r>");
  EXPECT_EQ(m_xml.GetState(), 1);  // the given text is forgotten
  EXPECT_EQ(m_xml.GetAtomCount(), 0);
}

TEST_F(XmlSave, CompactKeepsCdataAndDropsRootText) {
  // Empty elements are written as an opening and a closing tag, so <e/> comes back as <e></e>.
  // CDATA sections keep their markers, since the bare <b> would otherwise be read as a tag.
  EXPECT_EQ(Save("<r x='1'>root text<a><![CDATA[<b>]]></a><e/></r>", true),
            "<r x='1'><a><![CDATA[<b>]]></a><e></e></r>");
  // The root loses its text even when it has no children, while its attributes stay.
  EXPECT_EQ(Save("<solo k='v'>text</solo>", false), "<solo k='v'></solo>");
}

TEST_F(XmlSave, DeepElementsIndentWithSpacesBeforeTabs) {
  const std::string out = Save(Nested(13), false);
  // Depth 12: two spaces, then ten tabs.
  EXPECT_NE(out.find("\r\n  \t\t\t\t\t\t\t\t\t\t<e></e>\r\n"), std::string::npos) << out;
}

TEST_F(XmlSave, CurrentDocumentOrDefinedFailure) {
  EXPECT_EQ(m_xml.DocumentSave(m_path.c_str(), 0, nullptr, 0), OS_STS_FAIL);  // nothing loaded
  ASSERT_EQ(Load("<r><a/></r>"), OS_STS_SUCCESS);
  // A null text with length 0 means the document already loaded, which remains loaded afterwards;
  // a text that is passed in is forgotten once it is saved.
  EXPECT_EQ(m_xml.DocumentSave(m_path.c_str(), 1, nullptr, 0), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(m_path), "<r><a></a></r>");
  EXPECT_EQ(m_xml.GetState(), 2);        // its own document stays
  Save(Nested(17), false, OS_STS_FAIL);  // deeper than the 16 levels it keeps
  Save("<bad", false, OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("DocumentLoad failed..."));
  // The exact code is left open; the log line below ties the failure to opening the file in a
  // directory that does not exist.
  EXPECT_NE(m_xml.DocumentSave((m_dir.Path() + "/no/such/dir/x.xml").c_str(), 0, nullptr, 0), OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has("Open failed..."));
}

TEST_F(XmlSave, OutputIsWellFormedForXmllint) {
  const char* szLint = "/usr/bin/xmllint";
  // The test depends on a program outside the build, so it is skipped where that is not installed
  // and does not count as a failure there.
  if (access(szLint, X_OK) != 0) GTEST_SKIP() << "xmllint not installed";
  // Brings together what could spoil the output: markup inside CDATA, an entity that has to be
  // written back as it was, an empty element, and blanks between the children of the root.
  const std::string text =
      "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n"
      "\t<passthroughtavrok>\n\t\t<getfreememory count='16'></getfreememory>\n\t</passthroughtavrok>\n"
      "\t<log><![CDATA[<not> & markup]]></log>\n\t<value>1 &lt; 2</value>\n\t<empty/>\n</task>\n";
  for (bool bCompact : {false, true}) {
    Save(text, bCompact);
    std::string out;
    ostest::RunOptions options;
    options.pstrOut = &out;
    // xmllint reports problems on its error output; sending that into the same string puts the
    // reason into the failure message.
    options.err = ostest::RunOptions::Err::kWithOut;
    // With --noout the program parses the file without printing it, and its exit code is 0 when
    // the file is well-formed.
    const int iExit = ostest::RunProgram({szLint, "--noout", m_path}, options);
    EXPECT_TRUE(iExit == 0) << out << ostest::ReadFile(m_path);
  }
}

}  // namespace

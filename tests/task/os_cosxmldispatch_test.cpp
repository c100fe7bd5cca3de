/*
 * Checks template-driven dispatch in COsXml: an object is registered under a name, a template ties
 * element names to 'object.function' handlers, and a document is then walked against that
 * template. The handlers are static functions that append one word to the DspRecorder they get
 * through pvObject, so a test can compare a whole walk with one string. Registration comes before
 * the template load, because references are resolved there. The fixture aims the global g_hmodule
 * at the running program for the length of a test, which lets the handler names be found.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The reader's atoms are inspected.
#include "internal/task/cosxml_impl.h"
#include "os_cosglobals.h"
#include "os_cosxml.h"
#include "test_access.h"
#include "test_log.h"

// What the handlers saw, one word per call: kind, element name, depth, and
// the user value when there is one.
struct DspRecorder {
  std::string calls;
  std::string lastName;
  std::string lastData;
  intptr_t lastUser = 0;
  void Add(char a_c, const OsXmlCallback* a_p) {
    if (!calls.empty()) calls += ' ';
    calls += a_c;
    calls += ':';
    calls += a_p->szName;
    calls += '@' + std::to_string(a_p->lDepth);
    // pvNameArg carries the template's user attribute, while pvUser carries the argument of
    // Dispatch. The value is printed in decimal, so user='0x1F' shows up as #31, and zero leaves
    // the '#' part out.
    if (a_p->pvNameArg != 0) calls += '#' + std::to_string(a_p->pvNameArg);
    // Copied into strings because the tests read them after the walk has returned. They describe
    // the latest call only.
    lastName = a_p->szName;
    lastData = a_p->szData;
    lastUser = a_p->pvUser;
  }
};

// Handlers are found in the program's export table, as the host's are.
class CDsp {
 public:
  // The method names repeat the class name because 'this.Enter', on an object registered with
  // class CDsp, is looked up as CDsp_Enter. A new handler has to follow the same pattern.
  static EOSSTS CDsp_Enter(OsXmlCallback* a_p);
  static EOSSTS CDsp_Exit(OsXmlCallback* a_p);
  static EOSSTS CDsp_Unknown(OsXmlCallback* a_p);
  static EOSSTS CDsp_Unordered(OsXmlCallback* a_p);
  static EOSSTS CDsp_Stop(OsXmlCallback* a_p);
};

// Shares the function name Enter with CDsp but records a lower-case 'e', so the call string shows
// which class a reference was resolved against.
class CDspOther {
 public:
  static EOSSTS CDspOther_Enter(OsXmlCallback* a_p);
};

// The bodies stand outside the class and outside the unnamed namespace: an inline or internal
// function that no code calls need not leave a symbol to look up. The cast is unchecked, so
// whatever is registered for these classes must really be a DspRecorder.
EOSSTS CDsp::CDsp_Enter(OsXmlCallback* a_p) {
  static_cast<DspRecorder*>(a_p->pvObject)->Add('E', a_p);
  return OS_STS_SUCCESS;
}
EOSSTS CDsp::CDsp_Exit(OsXmlCallback* a_p) {
  static_cast<DspRecorder*>(a_p->pvObject)->Add('X', a_p);
  return OS_STS_SUCCESS;
}
EOSSTS CDsp::CDsp_Unknown(OsXmlCallback* a_p) {
  static_cast<DspRecorder*>(a_p->pvObject)->Add('U', a_p);
  return OS_STS_SUCCESS;
}
EOSSTS CDsp::CDsp_Unordered(OsXmlCallback* a_p) {
  static_cast<DspRecorder*>(a_p->pvObject)->Add('O', a_p);
  return OS_STS_SUCCESS;
}
EOSSTS CDsp::CDsp_Stop(OsXmlCallback* a_p) {
  static_cast<DspRecorder*>(a_p->pvObject)->Add('S', a_p);
  // Any nonzero result would end the walk; this one differs from OS_STS_FAIL, so a test can tell
  // the handler's own result from a failure of Dispatch.
  return OS_STS_BUSY;
}
EOSSTS CDspOther::CDspOther_Enter(OsXmlCallback* a_p) {
  static_cast<DspRecorder*>(a_p->pvObject)->Add('e', a_p);
  return OS_STS_SUCCESS;
}

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    m_hmoduleSaved = g_hmodule;
    // A null file name gives a handle to the main program, through which its exported symbols can
    // be searched.
    m_hmoduleSelf = dlopen(nullptr, RTLD_NOW);
    g_hmodule = m_hmoduleSelf;
  }
  ~DispatchTest() override {
    // The global is put back before the handle is closed, so it does not keep pointing at a closed
    // one. m_xml is destroyed after this body and therefore already sees the saved handle.
    g_hmodule = m_hmoduleSaved;
    if (m_hmoduleSelf != nullptr) dlclose(m_hmoduleSelf);
  }

  // Members are destroyed in reverse order, so m_xml goes first, while the recorders, the memory
  // helper and the log still exist. Keep m_xml last.
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  void* m_hmoduleSaved = nullptr;
  void* m_hmoduleSelf = nullptr;
  DspRecorder m_rec;
  DspRecorder m_recOther;
  COsXml m_xml;
};

// ---------------------------------------------------------------- the walk

struct WalkCase {
  const char* szWhat;
  const char* szTemplate;
  const char* szDocument;
  // The recorder's whole string, calls separated by one blank; empty when no handler may run.
  const char* szCalls;
};

// A matched element calls enter, then its children are walked, then exit is called. An element the
// template lacks goes to the unknown handler, which may come from an enclosing template element,
// and its children are skipped: in "template leaf" c1 is reported but g is not.
TEST_F(DispatchTest, DocumentsCallTheirHandlersInWalkOrder) {
  // The unordered rows fit a place among the template's siblings that moves on by one after each
  // element, known or not, and wraps at the end. With a, b, c in the template and a, x, b, c in
  // the document, a moves the place to b and x moves it to c, so b is reported as 'O' before its
  // enter; the place is then c again and c is in order. Three unknown elements after c lead round
  // to a, which is why a then passes without an 'O'.
  const WalkCase acase[] = {
      {"passthrough task",
       "<task enter='this.Enter' exit='this.Exit'>\n\t<passthroughtavrok enter='this.Enter' exit='this.Exit'>\n"
       "\t\t<getfreememory enter='this.Enter'></getfreememory>\n\t</passthroughtavrok>\n</task>",
       "<task bytes='1' id='2' reply='3'>\n\t<passthroughtavrok>\n\t\t<getfreememory/>\n\t</passthroughtavrok>\n"
       "\t<other><getfreememory/></other>\n</task>",
       "E:task@0 E:passthroughtavrok@1 E:getfreememory@2 X:passthroughtavrok@1 X:task@0"},
      {"root differs", "<r enter='this.Enter' exit='this.Exit' unknown='this.Unknown'><a enter='this.Enter'/></r>",
       "<q><a/></q>", "U:q@0"},
      {"repeated elements", "<r enter='this.Enter' exit='this.Exit'><x enter='this.Enter'/></r>", "<r><x/><x/></r>",
       "E:r@0 E:x@1 E:x@1 X:r@0"},
      {"out of order",
       "<r enter='this.Enter' unknown='this.Unknown' unordered='this.Unordered'>"
       "<a enter='this.Enter'/><b enter='this.Enter'/><c enter='this.Enter'/></r>",
       "<r><a/><x/><b/><c/></r>", "E:r@0 E:a@1 U:x@1 O:b@1 E:b@1 E:c@1"},
      {"template leaf", "<r enter='this.Enter' unknown='this.Unknown'><p enter='this.Enter'/></r>",
       "<r><p><c1><g/></c1><c2/></p></r>", "E:r@0 E:p@1 U:c1@2 U:c2@2"},
      {"inherited unknown", "<r unknown='this.Unknown'><p enter='this.Enter'><q enter='this.Enter'/></p></r>",
       "<r><p><z/><q/></p></r>", "E:p@1 U:z@2 E:q@2"},
      {"no unknown handler", "<r enter='this.Enter'><a enter='this.Enter'/></r>", "<r><z><a/></z><a/></r>",
       "E:r@0 E:a@1"},
      {"exits in nesting order",
       "<r enter='this.Enter' exit='this.Exit'><a enter='this.Enter' exit='this.Exit'>"
       "<b enter='this.Enter' exit='this.Exit'/></a></r>",
       "<r><a><b/></a><a/></r>", "E:r@0 E:a@1 E:b@2 X:b@2 X:a@1 E:a@1 X:a@1 X:r@0"},
      {"first top-level element only", "<r enter='this.Enter'/>", "<r/><r/>", "E:r@0"},
      {"several top-level template elements, none matching", "<a enter='this.Enter'/><b enter='this.Enter'/>",
       "<c></c>", ""},
      {"several top-level template elements, second matching",
       "<a enter='this.Enter'/><b enter='this.Enter' unordered='this.Unordered'/>", "<b><x/></b>", "O:b@0 E:b@0"},
      {"runs of unknown elements turn the template's place",
       "<r enter='this.Enter' unordered='this.Unordered'><a enter='this.Enter'/><b enter='this.Enter'/>"
       "<c enter='this.Enter'/></r>",
       "<r><a/><z/><z/><b/><z/><c/><c/><z k='v'><a/></z><z/><z/><a/><b/><z/></r>",
       "E:r@0 E:a@1 O:b@1 E:b@1 O:c@1 E:c@1 O:c@1 E:c@1 E:a@1 E:b@1"},
      {"unknown runs below a matched element",
       "<r enter='this.Enter' exit='this.Exit' unordered='this.Unordered'><p enter='this.Enter' exit='this.Exit'>"
       "<a enter='this.Enter' exit='this.Exit'/><b enter='this.Enter'/></p><q enter='this.Enter'/></r>",
       "<r><p><z/><b/><y/><y/><a/><y/></p><z/><q/><p><y/><y/></p></r>",
       "E:r@0 E:p@1 E:b@2 E:a@2 X:a@2 X:p@1 O:q@1 E:q@1 E:p@1 X:p@1 X:r@0"},
  };
  // One registration serves all cases, although the template is loaded anew for each.
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  for (const WalkCase& c : acase) {
    SCOPED_TRACE(c.szWhat);
    m_rec.calls.clear();
    ASSERT_EQ(m_xml.DispatchLoad(c.szTemplate), OS_STS_SUCCESS);
    EXPECT_EQ(m_xml.DispatchLoadAndDispatch(c.szDocument, 0), OS_STS_SUCCESS);
    EXPECT_EQ(m_rec.calls, c.szCalls);
    // The same document again gives the same calls: the walk leaves
    // nothing behind.
    m_rec.calls.clear();
    EXPECT_EQ(m_xml.DispatchLoadAndDispatch(c.szDocument, 0), OS_STS_SUCCESS);
    EXPECT_EQ(m_rec.calls, c.szCalls);
  }
}

TEST_F(DispatchTest, NonzeroHandlerResultEndsTheWalk) {
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  // Both r and a have exit handlers, so their absence from the expected string shows that a
  // stopped walk does not unwind through the exits. Element b is not reached either.
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='this.Enter' exit='this.Exit'><a enter='this.Stop' exit='this.Exit'/>"
                               "<b enter='this.Enter'/></r>"),
            OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DocumentLoad("<r><a/><b/></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.Dispatch(0), OS_STS_BUSY);
  EXPECT_EQ(m_rec.calls, "E:r@0 S:a@1");
  // The template outlives the stopped walk: a second document runs against it from the start, this
  // time with the exit of r.
  m_rec.calls.clear();
  ASSERT_EQ(m_xml.DocumentLoad("<r><b/></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.Dispatch(0), OS_STS_SUCCESS);
  EXPECT_EQ(m_rec.calls, "E:r@0 E:b@1 X:r@0");
}

TEST_F(DispatchTest, HandlerSeesTerminatedTextsAndTheDocumentStaysAsItWas) {
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchLoad("<r><a enter='this.Enter'/></r>"), OS_STS_SUCCESS);
  // Element a holds plain text followed by a CDATA section, and the handler is expected to get the
  // section's content, "<in>", as its data.
  const std::string doc = "<r><a k='v'>text<![CDATA[<in>]]></a><b>x</b></r>";
  ASSERT_EQ(m_xml.DocumentLoad(doc.c_str()), OS_STS_SUCCESS);
  COsXmlImpl* p = ostest::Impl(m_xml);
  // Taken by length and not up to the first zero byte, so a terminator left inside the text by the
  // walk would show up in the comparison below.
  const std::string copy(p->m_szCopy, doc.size());
  EXPECT_EQ(m_xml.Dispatch(77), OS_STS_SUCCESS);
  EXPECT_EQ(m_rec.lastName, "a");
  EXPECT_EQ(m_rec.lastData, "<in>");
  EXPECT_EQ(m_rec.lastUser, 77);
  EXPECT_EQ(std::string(p->m_szCopy, doc.size()), copy);
}

TEST_F(DispatchTest, DocumentThatDoesNotLoadCallsNothing) {
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'/>"), OS_STS_SUCCESS);
  // The root matches the template and has an enter handler, so an empty call string proves that
  // the whole document is parsed before the first handler runs.
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch("<r><a></r>", 0), OS_STS_BADXML);
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch(nullptr, 0), OS_STS_BADXML);
  EXPECT_EQ(m_rec.calls, "");
}

// Three ways to be without a template all end in OS_STS_FAIL: none loaded yet, one unloaded again,
// and one whose load failed.
TEST_F(DispatchTest, DispatchNeedsATemplate) {
  ASSERT_EQ(m_xml.DocumentLoad("<r></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.Dispatch(0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Must call DispatchLoad first..."));

  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'/>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DispatchUnload(), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch("<r></r>", 0), OS_STS_FAIL);
  // A template whose handlers do not all resolve is not usable either.
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  // The reference on r resolves and only the one on a does not, yet r must not be called
  // afterwards: a template is taken whole or not at all.
  EXPECT_EQ(m_xml.DispatchLoad("<r enter='this.Enter'><a enter='this.Missing'/></r>"), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch("<r></r>", 0), OS_STS_FAIL);
  EXPECT_EQ(m_rec.calls, "");
}

TEST_F(DispatchTest, TaskWhoseBytesAreOffIsReportedAndStillDispatched) {
  ostest::TestLog log(0x5);
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchLoad("<task enter='this.Enter'/>"), OS_STS_SUCCESS);
  // The count is written with twenty digits so that the right number can replace it later without
  // changing the length being counted.
  std::string task =
      "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n</task>";
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch(task.c_str(), 0), OS_STS_SUCCESS);
  EXPECT_TRUE(log.Has("***INVALID XML TASK - 'bytes' does not match length " + std::to_string(task.size())));
  EXPECT_EQ(m_rec.calls, "E:task@0");

  char sz[24];
  std::snprintf(sz, sizeof(sz), "%020zu", task.size());
  // The digits start at offset 13, right after "<task bytes='". The text is 98 characters long, so
  // they become 00000000000000000098, and the message count below stays at one.
  task.replace(13, 20, sz);
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch(task.c_str(), 0), OS_STS_SUCCESS);
  EXPECT_EQ(log.Count("***INVALID XML TASK"), 1);
}

// ---------------------------------------------------------------- references

TEST_F(DispatchTest, ReferencesNameObjectsAndFunctionsInEveryForm) {
  // On r the object is given by address, which brings no class name, so the function is spelled in
  // full as CDsp_Enter; its exit names the object and gives the function by address. Hence
  // m_recOther gets 'E' and 'X' from CDsp functions but 'e' for b, where 'other.Enter' goes
  // through CDspOther.
  char szTemplate[512];
  std::snprintf(szTemplate, sizeof(szTemplate),
                "<r enter='0x%llx.CDsp_Enter' exit='other.0X%llx' user='0x1F'>"
                "<a enter='this.Enter' user='CDsp_Exit'/><b enter='other.Enter'/></r>",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&m_recOther)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CDsp::CDsp_Exit)));
  // A name that another begins with is matched whole, wherever it stands.
  ASSERT_EQ(m_xml.DispatchAddObject("thisone", "CDspOther", &m_recOther), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchAddObject("other", "CDspOther", &m_recOther), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchLoad(szTemplate), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch("<r><a/><b/></r>", 0), OS_STS_SUCCESS);
  // A user attribute may name a function, which arrives as its address; the recorder prints that
  // in decimal, so the expected text is built the same way.
  const std::string exitAddress = std::to_string(reinterpret_cast<intptr_t>(&CDsp::CDsp_Exit));
  EXPECT_EQ(m_rec.calls, "E:a@1#" + exitAddress);
  EXPECT_EQ(m_recOther.calls, "E:r@0#31 e:b@1 X:r@0#31");
}

struct BadReferenceCase {
  const char* szTemplate;
  const char* szMessage;
};

TEST_F(DispatchTest, UnresolvableReferenceFailsTheTemplate) {
  // Object names must match in full: 'th' is shorter than the registered 'this' and 'thisones' is
  // longer than 'thisone', and both are refused. 'thisEnter' has no dot to split at, and '0x0' is
  // read as an address but gives a null object.
  const BadReferenceCase acase[] = {
      {"<r enter='this.Missing'/>", "callback function <CDsp_Missing> evaluates to NULL"},
      {"<r enter='th.Enter'/>",
       "could not find <th> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()"},
      {"<r enter='thisones.Enter'/>", "could not find <thisones> in object list."},
      {"<r><a exit='thisEnter'/></r>", "callback property must be 'object.function'..."},
      {"<r enter='0x0.CDsp_Enter'/>", "object <0x0> evaluates to NULL"},
  };
  ASSERT_EQ(m_xml.DispatchAddObject("this", "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchAddObject("thisone", "CDsp", &m_rec), OS_STS_SUCCESS);
  for (const BadReferenceCase& c : acase) {
    SCOPED_TRACE(c.szTemplate);
    // Counted before and after, so a line logged by an earlier case cannot satisfy this one, and a
    // message logged twice fails too.
    const int lines = m_log.Count(c.szMessage);
    EXPECT_EQ(m_xml.DispatchLoad(c.szTemplate), OS_STS_FAIL);
    EXPECT_EQ(m_log.Count(c.szMessage), lines + 1);
  }
  // A fresh object is needed here because m_xml already has entries in its list.
  COsXml xmlEmpty;
  EXPECT_EQ(xmlEmpty.DispatchLoad("<r enter='this.Enter'/>"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Must call DispatchAddObject first (null list)..."));
}

TEST_F(DispatchTest, ObjectTableGrowsAndKeepsItsEntries) {
  // Filled completely before the first registration, so the character pointers handed over stay
  // valid until the end of the test.
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back("o" + std::to_string(i));
  for (const std::string& name : names)
    ASSERT_EQ(m_xml.DispatchAddObject(name.c_str(), "CDsp", &m_rec), OS_STS_SUCCESS);
  ASSERT_EQ(m_xml.DispatchAddObject("last", "CDspOther", &m_recOther), OS_STS_SUCCESS);
  // Uses the first entry, the 600th and the one added last. The last has another class and
  // recorder, so its exit handler appears as "e:r@0" in m_recOther.
  ASSERT_EQ(m_xml.DispatchLoad("<r enter='o0.Enter' exit='last.Enter'><a enter='o599.Enter'/></r>"), OS_STS_SUCCESS);
  EXPECT_EQ(m_xml.DispatchLoadAndDispatch("<r><a/></r>", 0), OS_STS_SUCCESS);
  EXPECT_EQ(m_rec.calls, "E:r@0 E:a@1");
  EXPECT_EQ(m_recOther.calls, "e:r@0");
}

// Each call spoils one argument and has its own message, so the log shows that all three checks
// ran.
TEST_F(DispatchTest, BadObjectsAreRefused) {
  EXPECT_EQ(m_xml.DispatchAddObject("", "CDsp", &m_rec), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DispatchAddObject("this", nullptr, &m_rec), OS_STS_FAIL);
  EXPECT_EQ(m_xml.DispatchAddObject("this", "CDsp", nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("a_szObjectName is null or empty..."));
  EXPECT_TRUE(m_log.Has("a_szClassName is null or empty..."));
  EXPECT_TRUE(m_log.Has("a_pvDispatchObj is null..."));
}

}  // namespace

/*
 * Tests COsJson from reading text to writing it again as JSON or XML. The fixture's helpers turn a
 * key path or the edit list into a plain string, which a test compares with a literal or hands to
 * an outside judge: Python's json module for values and written JSON, xmllint for XML. Refusals
 * are checked by the return value, by the message in the log and by what is left in the caller's
 * variables. The log gathers messages for a whole test, so where one message can come up
 * repeatedly its count is taken before and after the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_cosjson.h"
#include "os_coslocale.h"
#include "os_cosmem.h"
#include "pkg/os_coszip_support.h"  // running python3 as a child
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// Hex keeps the spaces, line breaks and NULs of a document out of the case file, where spaces part
// the fields and line breaks part the cases. The loop variable is unsigned because a plain char
// may be signed: 0xC3, the first byte of "é", must pick entries 12 and 3, giving "c3", and not a
// negative index.
std::string Hex(const std::string& a_str) {
  static const char s_ach[] = "0123456789abcdef";
  std::string str;
  for (const unsigned char uch : a_str) {
    str += s_ach[uch >> 4];
    str += s_ach[uch & 0xF];
  }
  return str.empty() ? "-" : str;  // the oracle reads "-" as the empty text
}

// Works in two passes: the call without a buffer only measures, and its result is used as the
// length without the terminator. The string is therefore made one larger for the second call, then
// cut back so that no NUL is left at its end.
std::string Utf8(const char16_t* a_pwsz) {
  const int32_t i32 = CopyUtf8FromUnicode(nullptr, 0, a_pwsz, -1);
  std::string str(static_cast<size_t>(i32) + 1, '\0');
  CopyUtf8FromUnicode(str.data(), str.size(), a_pwsz, -1);
  str.resize(static_cast<size_t>(i32));
  return str;
}

class Json : public ::testing::Test {
 protected:
  // The value at the path as Get answers it, with its type; "<missing>"
  // when Get fails.
  std::string Value(COsJson& a_json, const std::string& a_strPath, EOSJSONTYPE* a_peosjsontype = nullptr) {
    // The first call passes no buffer and asks quietly, so a missing path adds no message to the
    // log that a test may be counting. It yields the length without the terminator, which sizes
    // the buffer for the second call. The caller's type is passed to the second call alone, so it
    // keeps its old value when the path is missing.
    size_t sizeLength = 0;
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    if (!a_json.Get(a_strPath.c_str(), nullptr, 0, &eosjsontype, true, &sizeLength)) return "<missing>";
    std::vector<char> vch(sizeLength + 1);
    EXPECT_TRUE(a_json.Get(a_strPath.c_str(), vch.data(), vch.size(), a_peosjsontype, false, &sizeLength));
    return std::string(vch.data(), sizeLength);
  }

  // The writer's text as JSON text: empty when Python's json reads it as
  // the Python value a_szWant (sys.argv[2] is a_strArg), else what it said.
  std::string PythonDisagrees(const std::string& a_strText, const char* a_szWant, const std::string& a_strArg = "") {
    // Both files have fixed names in the test's directory, so a later call overwrites them. With
    // -c, Python sees the file as sys.argv[1] and the extra argument as sys.argv[2].
    const std::string strFile = m_dir.File("written.json");
    ostest::WriteFile(strFile, a_strText);
    const std::string strOut = m_dir.File("py.out");
    // print returns None, so "print(d) or 1" shows what Python read and makes the exit status 1.
    // Equal values exit with 0, which becomes the empty string for the caller.
    const std::string strScript = std::string("import json,sys\nd = json.load(open(sys.argv[1]))\nwant = ") + a_szWant +
                                  "\nsys.exit(0 if d == want else print(d) or 1)\n";
    if (ostest::RunProgram({"python3", "-c", strScript, strFile, a_strArg}, ostest::OutputTo(strOut)) == 0) return "";
    return ostest::ReadFile(strOut) + " from " + a_strText;
  }
  // The edit list written, as UTF-8.
  std::string Written(COsJson& a_json) {
    // The text comes back as UTF-16 in memory that the caller must release, so it is copied to
    // UTF-8 before OsMemFree.
    char16_t* pwsz = nullptr;
    if (!a_json.EditMakeString(&pwsz)) return "<failed>";
    const std::string str = Utf8(pwsz);
    OsMemFree(pwsz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return str;
  }

  // Members are built in this order and destroyed in reverse, so m_mem is there before the log and
  // the directory and outlives both.
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
};

// ------------------------------------------------------------ against Python

struct OracleCase {
  std::string strDocument;
  std::string strPython;  // the same document as standard JSON; empty: the same
  std::vector<std::string> vecPaths;
};

// Nested(2) is "[[7]]". The depth counts the brackets and not the number inside: 256 loads, 257 is
// refused at the one bracket too many.
std::string Nested(int a_iDepth) { return std::string(a_iDepth, '[') + "7" + std::string(a_iDepth, ']'); }

// COsJson loads each document and answers its paths, then a Python script judges the answers. A
// document in the lenient forms comes with a twin in standard JSON, since Python's json could not
// read the original.
TEST_F(Json, ValuesMatchPythonsJson) {
  const std::vector<OracleCase> vecCases = {
      // A scanner's status body: nesting, every type, numbers in each form.
      {R"({"SystemStatus": {"Vid": "0x04c5", "Pid": 5003, "Online": true, "Cover": false, "Error": null,
          "Counters": {"Pages": 123456, "Rollers": -17, "Ratio": 0.25, "Big": 1.5e+10, "Small": 2E-3,
                       "Zero": 0, "MinusZero": -0, "Exp": 7e5, "Frac": -0.0625}},
          "Trays": [{"Id": 1, "Paper": "A4"}, {"Id": 2, "Paper": "Letter", "Empty": true}],
          "List": [1, "two", [3, [4]], {"five": 5}, null, true, false, [], {}],
          "Empty": "", "EmptyObject": {}, "EmptyArray": []})",
       "",
       {"",
        "SystemStatus",
        "SystemStatus.Vid",
        "SystemStatus.Pid",
        "SystemStatus.Online",
        "SystemStatus.Cover",
        "SystemStatus.Error",
        "SystemStatus.Counters",
        "SystemStatus.Counters.Pages",
        "SystemStatus.Counters.Rollers",
        "SystemStatus.Counters.Ratio",
        "SystemStatus.Counters.Big",
        "SystemStatus.Counters.Small",
        "SystemStatus.Counters.Zero",
        "SystemStatus.Counters.MinusZero",
        "SystemStatus.Counters.Exp",
        "SystemStatus.Counters.Frac",
        "Trays",
        "Trays[0]",
        "Trays[0].Id",
        "Trays[1].Paper",
        "Trays[1].Empty",
        "List",
        "List[0]",
        "List[1]",
        "List[2]",
        "List[3]",
        "List[3].five",
        "List[4]",
        "List[5]",
        "List[6]",
        "List[7]",
        "List[8]",
        "Empty",
        "EmptyObject",
        "EmptyArray"}},
      // Every escape, surrogate pairs, raw UTF-8, an escaped NUL.
      {R"({"esc": "q\" b\\ s\/ \b\f\n\r\t end", "u": "\u00e9\u20AC\ud83d\ude00", "raw": "é€😀 ü",
          "nul": "a\u0000b", "mixed": "tab\there \"quoted\" \\\\ double", "slash": "http:\/\/h\/p",
          "a\u0062": "escaped name", "\u00fc": "non-ASCII name", "ü2": 2})",
       "",
       {"esc", "u", "raw", "nul", "mixed", "slash", "ab", "ü", "ü2"}},
      // An array at the root, white space all around.
      {" \r\n\t[ 1 , \"two\" ,[ 3 ] , { \"four\" : 4 } ,-2.5e-3 ] \n",
       "",
       {"", "[0]", "[1]", "[2]", "[3].four", "[3]", "[4]"}},
      // Nesting to the limit loads.
      {Nested(256), "", {""}},
      // The lenient forms: names in apostrophes or unquoted, strings in
      // apostrophes, strings delimited by escaped quotes.
      {R"({'single': 'it is "quoted"', bare_Name1: 'x', $dollar: 1, 9lives: null, 'esc': 'tab\t\"q\" \u00e9'})",
       R"({"single": "it is \"quoted\"", "bare_Name1": "x", "$dollar": 1, "9lives": null, "esc": "tab\t\"q\" \u00e9"})",
       {"single", "bare_Name1", "$dollar", "9lives", "esc", ""}},
      {R"({\"key\": \"value with 'apostrophes'\", \"n\": -5, \"inner\": {\"a\": [\"x\", 'y']}})",
       R"({"key": "value with 'apostrophes'", "n": -5, "inner": {"a": ["x", "y"]}})",
       {"key", "n", "inner", "inner.a", "inner.a[0]", "inner.a[1]"}},
  };
  std::string strLines;
  int iCases = 0;
  for (const OracleCase& oc : vecCases) {
    COsJson json;
    uint32_t u32Position = 0;
    ASSERT_TRUE(json.Load(oc.strDocument.c_str(), &u32Position, false)) << oc.strDocument << " at " << u32Position;
    for (const std::string& strPath : oc.vecPaths) {
      EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
      const std::string strValue = Value(json, strPath, &eosjsontype);
      // Stops the test here, for the marker would otherwise reach the oracle as if it were a
      // value.
      ASSERT_NE("<missing>", strValue) << strPath;
      // One line for each path: the document as Python can read it, the path, the type as a
      // number, the value, and 1 when the document itself was sent or 0 when its twin was. The
      // root's path is empty and goes out as "-".
      strLines += Hex(oc.strPython.empty() ? oc.strDocument : oc.strPython) + " " + Hex(strPath) + " " +
                  std::to_string(eosjsontype) + " " + Hex(strValue) + " " + (oc.strPython.empty() ? "1" : "0") + "\n";
      ++iCases;
    }
  }
  const std::string strFile = m_dir.File("cases.txt");
  ostest::WriteFile(strFile, strLines);
  const std::string strOut = m_dir.File("oracle.out");
  EXPECT_EQ(0, ostest::RunProgram({"python3", JSON_ORACLE_SCRIPT, strFile}, ostest::OutputTo(strOut)))
      << ostest::ReadFile(strOut);
  // The exit status alone would not show that lines were left unread, so the summary must also
  // name the number of cases written, 65 for the table above.
  EXPECT_NE(std::string::npos, ostest::ReadFile(strOut).find(std::to_string(iCases) + " cases, 0 failures"))
      << ostest::ReadFile(strOut);
}

// ------------------------------------------------------------ malformed input

struct BadCase {
  std::string strText;
  const char* szMessage;  // the check that failed
  int iPosition;          // where parsing stopped; -1: not checked
};

// Each text must fail with its own message, logged once, and with the offset where parsing gave
// up, counted from 0. In {"a" 1} that is 5, the digit found where a colon was due. A comma at the
// very end is reported at the comma, 6 in {"a":1, but a comma before a closing curly at the curly,
// 7. The 300 opening curlies stop at 1 and not at the depth limit, because a curly cannot start a
// property name.
TEST_F(Json, MalformedTextsFailCleanly) {
  // The last text holds 0xC3, which opens a two-byte UTF-8 character, followed by 0x28, which
  // cannot continue one. It ends like the empty text, with the same message and position 0.
  const std::vector<BadCase> vecCases = {
      {"", "json>>> Deserialize: null argument...", 0},
      {"   ", "json>>> Deserialize: we ran out of data...", 3},
      {"5", "json>>> Deserialize: bad token...", 0},
      {"\"x\"", "json>>> Deserialize: bad token...", 0},
      {"{} x", "json>>> Deserialize: found trailing cruft...", 3},
      {"{}{}", "json>>> Deserialize: found trailing cruft...", 2},
      {"{\"a\" 1}", "json>>> ParseObject: expected a colon...", 5},
      {"{\"a\":1,}", "json>>> ParseString: expected a valid property name...", 7},
      {"{\"a\":1 \"b\":2}", "json>>> ParseObject: expected a closing curly...", 7},
      {"{\"a\":1,", "json>>> ParseObject: expected a closing curly...", 6},
      {"{\"a\":", "json>>> ParseObject: we ran out of data...", 5},
      {"{", "json>>> ParseObject: we ran out of data...", 1},
      {"[1 2]", "json>>> ParseArray: expected a closing square bracket...", 3},
      {"[1,", "json>>> ParseArray: expected a closing square bracket...", 2},
      {"[", "json>>> ParseArray: we ran out of data...", 1},
      {"[--1]", "json>>> ParseNumber: problem with how minus is being used...", 2},
      {"[1-]", "json>>> ParseNumber: problem with how minus is being used...", 2},
      {"[01]", "json>>> ParseArray: ParseValue failed...", 2},
      {"[1.2.3]", "json>>> ParseNumber: bad decimal point...", 4},
      {"[.5]", "json>>> ParseValue: unexpected token at (1)...<.>", 1},
      {"[1e]", "json>>> ParseNumber: bad exponent...", 3},
      {"[1e+-2]", "json>>> ParseNumber: bad exponent...", 4},
      {"[+1]", "json>>> ParseValue: unexpected token at (1)...<+>", 1},
      {"[1x]", "json>>> ParseNumber: not a valid token in a number...", 2},
      {"[1", "json>>> ParseArray: ParseValue failed...", 2},
      {"[tru]", "json>>> ParseValue: it ain't truE...", 4},
      {"[trUe]", "json>>> ParseValue: it ain't trUe...", 3},
      {"[fals]", "json>>> ParseValue: it ain't falsE...", 5},
      {"[nul]", "json>>> ParseValue: it ain't nulL...", 4},
      {"[nil]", "json>>> ParseValue: it ain't nUll...", 2},
      {"[\"a\tb\"]", "json>>> ParseString: detected a control character...", 3},
      {"[\"\\u12x4\"]", "json>>> ParseString: it ain't a \\uxxXx", 6},
      {"[\"\\x\"]", "json>>> ParseString: bad escape character at (3)...<x>", -1},
      {"['it\\'s']", "json>>> ParseString: bad escape character at (5)...<'>", -1},
      {"[\"open", "json>>> ParseString: expected a closing quote or something...", 6},
      {"{[1]:2}", "json>>> ParseString: expected a valid property name...", 1},
      {"[\\\"x]", "json>>> ParseString: expected a closing quote or something...", 5},
      {"[@]", "json>>> ParseValue: unexpected token at (1)...<@>", 1},
      {"[1,]", "json>>> ParseValue: unexpected token at (3)...<]>", 3},
      // Nesting beyond the limit is refused, also far beyond it.
      {Nested(257), "json>>> ParseArray: nested too deep...", 256},
      {std::string(1000000, '['), "json>>> ParseArray: nested too deep...", 256},
      {std::string(300, '{'), "json>>> ParseString: expected a valid property name...", 1},
      {[] {
         std::string str;
         // Each round adds five characters and one level. Levels 1 to 256 are accepted, so the
         // curly of level 257 is the one refused, at offset 256 * 5 = 1280.
         for (int i = 0; i < 100000; ++i) str += "{\"a\":";
         return str;
       }(),
       "json>>> ParseObject: nested too deep...", 256 * 5},
      {"{\"bad utf8\": \"\xC3\x28\"}", "json>>> Deserialize: null argument...", 0},
  };
  for (const BadCase& bc : vecCases) {
    COsJson json;
    // Gives the object something to lose: without it, the Get calls at the end of the loop could
    // not tell a dropped document from one that was never loaded.
    ASSERT_TRUE(json.Load("{\"previous\": 1}", nullptr, false));
    // A value that no case expects. Load has to write the position even where it is 0, and a
    // variable starting at 0 would hide that it did not.
    uint32_t u32Position = 12345;
    // Some messages belong to several texts, such as the one for trailing cruft, so only growth by
    // one proves that this load wrote it.
    const int iBefore = m_log.Count(bc.szMessage);
    EXPECT_FALSE(json.Load(bc.strText.c_str(), &u32Position, false)) << bc.strText.substr(0, 40);
    EXPECT_EQ(iBefore + 1, m_log.Count(bc.szMessage)) << bc.strText.substr(0, 40);
    // The two texts with a bad escape skip this check, as their message already holds the
    // position, (3) and (5).
    if (bc.iPosition >= 0) {
      EXPECT_EQ(static_cast<uint32_t>(bc.iPosition), u32Position) << bc.strText.substr(0, 40);
    }
    // A failed load leaves nothing behind.
    char sz[16];
    EXPECT_FALSE(json.Get("", sz, sizeof(sz), nullptr, false, nullptr));
    EXPECT_FALSE(json.Get("previous", sz, sizeof(sz), nullptr, true, nullptr));
  }
}

// Fixes both sides of the leniency, what is taken and what is still refused. A number comes back
// as the text it was written in, not converted, which is why "-" and "1e5.3" are expected
// unchanged.
TEST_F(Json, TheLenientFormsOfTheReaderStay) {
  struct {
    const char* szText;
    const char* szPath;
    // Null marks a text that must be refused; its path and type then go unused.
    const char* szValue;
    EOSJSONTYPE eosjsontype;
  } aCases[] = {
      {"[-]", "[0]", "-", OS_JSONTYPE_NUMBER},  // a lone minus is a number
      {"[1e5.3]", "[0]", "1e5.3", OS_JSONTYPE_NUMBER},
      {"[0E+1]", "[0]", "0E+1", OS_JSONTYPE_NUMBER},
      {"{a:{b:'c'}}", "a.b", "c", OS_JSONTYPE_STRING},
      {"{\\'k\\': \\'v\\'}", "k", "v", OS_JSONTYPE_STRING},  // escaped apostrophes as delimiters
      {"{\"k\": truex}", "", nullptr, OS_JSONTYPE_NONE},     // a literal is read by its letters only...
      {"[true false]", "", nullptr, OS_JSONTYPE_NONE},
      {"\xC4\xA0{\"k\":1}\xC4\xA0", "k", "1", OS_JSONTYPE_NUMBER},  // U+0120: its low byte is a space
  };
  for (const auto& c : aCases) {
    COsJson json;
    const bool bLoaded = json.Load(c.szText, nullptr, false);
    EXPECT_EQ(c.szValue != nullptr, bLoaded) << c.szText;
    if (!bLoaded) continue;
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    EXPECT_EQ(c.szValue, Value(json, c.szPath, &eosjsontype)) << c.szText;
    EXPECT_EQ(c.eosjsontype, eosjsontype) << c.szText;
  }
  // A fraction after a leading zero takes an exponent as JSON allows; a
  // bare point does not.
  COsJson json;
  // The point needs digits on both sides: [0.5e3] loads, [1.e3] below is refused for its exponent,
  // and [.5] is among the malformed texts above.
  for (const char* sz : {"[0.5e3]", "[-0.25E-2]", "[0e1]"}) EXPECT_TRUE(json.Load(sz, nullptr, false)) << sz;
  EXPECT_FALSE(json.Load("[1.e3]", nullptr, false));
  EXPECT_TRUE(m_log.Has("json>>> ParseNumber: bad exponent..."));
  // A null text is accepted, unlike the empty text, which is refused with the message about a null
  // argument.
  EXPECT_TRUE(json.Load(nullptr, nullptr, false));
}

// ------------------------------------------------------------ key paths

TEST_F(Json, KeyPathsAndTheirFailures) {
  // A path is names joined by points, with an index from 0 in square brackets for an array
  // element: a.c[1].d goes through the object a and the second element of c to "deep".
  COsJson json;
  ASSERT_TRUE(json.Load(R"({"a": {"b": "x\ny", "c": [10, {"d": "deep"}]}, "list": [1, 2]})", nullptr, false));
  EXPECT_EQ("x\ny", Value(json, "a.b"));  // the escape is decoded
  // An object is answered as its source text, so the escape is still a backslash and an n here,
  // while a.b above gave a real line break.
  EXPECT_EQ(R"({"b": "x\ny", "c": [10, {"d": "deep"}]})", Value(json, "a"));
  EXPECT_EQ("2", Value(json, "list[1]"));
  EXPECT_EQ("deep", Value(json, "a.c[1].d"));
  char sz[64];
  // The message ends with the path asked for, so this counts failures for list[2] alone. It grows
  // with the first call and must stay the same after the quiet one.
  const int iBefore = m_log.Count("json>>> Get: key not found...list[2]");
  EXPECT_FALSE(json.Get("list[2]", sz, sizeof(sz), nullptr, false, nullptr));
  EXPECT_EQ(iBefore + 1, m_log.Count("json>>> Get: key not found...list[2]"));
  EXPECT_FALSE(json.Get("list[2]", sz, sizeof(sz), nullptr, true, nullptr));  // quiet
  EXPECT_EQ(iBefore + 1, m_log.Count("json>>> Get: key not found...list[2]"));
  // In turn: a member of a string, a name on an array, an empty index, an index that is no number,
  // an unclosed bracket, a name in the wrong case, a member of a number, and an unknown name.
  for (const char* szPath : {"a.b.c", "list.x", "list[]", "list[x]", "list[1", "A", "a.c[0].d", "nothing"}) {
    EXPECT_FALSE(json.Get(szPath, sz, sizeof(sz), nullptr, true, nullptr)) << szPath;
    EXPECT_STREQ("", sz) << szPath;
  }
  // One name and 31 more make a path of 32 names. The document has no such path either, so the
  // message checked below is what shows that the depth was the reason.
  std::string strDeep = "a";
  for (int i = 1; i < 32; ++i) strDeep += ".a";
  EXPECT_FALSE(json.Get(strDeep.c_str(), sz, sizeof(sz), nullptr, false, nullptr));
  EXPECT_TRUE(m_log.Has("json>>> Get: key goes too deep..."));
  EXPECT_FALSE(json.Get(nullptr, sz, sizeof(sz), nullptr, false, nullptr));
  EXPECT_TRUE(m_log.Has("json>>> Get: null argument..."));

  // The buffer: exactly the value and its terminator fits, one byte less
  // fails with the buffer cleared and the length needed.
  size_t sizeLength = 0;
  EXPECT_TRUE(json.Get("a.c[1].d", nullptr, 0, nullptr, false, &sizeLength));
  EXPECT_EQ(4u, sizeLength);
  EXPECT_TRUE(json.Get("a.c[1].d", sz, 5, nullptr, false, nullptr));
  // Overwrites the earlier answer so that the 0 checked below can only come from the failing call.
  // "deep" takes 5 bytes with its terminator, so 4 is the largest size that must fail.
  std::memset(sz, 'X', sizeof(sz));
  EXPECT_FALSE(json.Get("a.c[1].d", sz, 4, nullptr, false, &sizeLength));
  EXPECT_EQ(0, sz[0]);
  EXPECT_EQ(4u, sizeLength);
  EXPECT_TRUE(m_log.Has("json>>> GetValue: buffer is too small..."));

  // An object that was never loaded has a message of its own, distinct from the one for an unknown
  // key.
  COsJson empty;
  EXPECT_FALSE(empty.Get("a", sz, sizeof(sz), nullptr, false, nullptr));
  EXPECT_TRUE(m_log.Has("json>>> Get: empty JSON string..."));
}

// FindKey's numbers are the element to start at and how many elements to look at, 0 meaning up to
// the end. From 3 with a count of 1 it finds b in element 3; from 0 with a count of 1 it sees only
// {"a": 1} and answers -1.
TEST_F(Json, ArrayElementsFoundByKey) {
  COsJson json;
  ASSERT_TRUE(json.Load(R"({"ev": [{"a": 1}, {"b": 2}, {"a": 3, "b": 4}, {"b": 5}], "n": [1]})", nullptr, false));
  EXPECT_EQ(1, json.FindKey("ev[].b", 0, 0));
  EXPECT_EQ(2, json.FindKey("ev[].b", 2, 0));
  EXPECT_EQ(3, json.FindKey("ev[].b", 3, 1));
  EXPECT_EQ(-1, json.FindKey("ev[].a", 3, 0));
  EXPECT_EQ(-1, json.FindKey("ev[].b", 0, 1));
  EXPECT_EQ(-1, json.FindKey("ev[].", 0, 0));
  EXPECT_EQ(-1, json.FindKey("n[].x", 0, 0));  // the element is no object
  EXPECT_EQ(-1, json.FindKey("nothing[].a", 0, 0));
  char sz[16];
  // The result is the element's index and the buffer gets the value: starting at 1, the search
  // passes {"b": 2} and stops at element 2, whose a is 3.
  EXPECT_EQ(2, json.GetArrayItem("ev[].a", 1, 0, sz, sizeof(sz), nullptr, false, nullptr));
  EXPECT_STREQ("3", sz);
  // The buffer still holds "3" from the call above, so the empty string afterwards shows that a
  // failed search clears it.
  EXPECT_EQ(-1, json.GetArrayItem("ev[].c", 0, 0, sz, sizeof(sz), nullptr, true, nullptr));
  EXPECT_STREQ("", sz);
  // Walking back and forth over the elements finds each one.
  const char* const aszB[] = {"<missing>", "2", "4", "5"};
  // The order mixes steps forward, steps back and a repeat, so an answer that depended on the
  // element read before would show up. Element 0 has no b and must stay missing each time.
  for (int i : {3, 0, 2, 2, 1, 3, 0}) EXPECT_EQ(aszB[i], Value(json, "ev[" + std::to_string(i) + "].b")) << i;
}

// ------------------------------------------------------------ writing

TEST_F(Json, TheWriterEscapesEveryInsertedValue) {
  COsJson json;
  // The writer tests load with true as the last argument before using the edit calls, while tests
  // that only read pass false. The null text gives an empty start.
  ASSERT_TRUE(json.Load(nullptr, nullptr, true));
  // A name from a scanner or a user must not add a key.
  const std::string strHostile = "x\",\"admin\":\"1\\\n\t\x01";
  ASSERT_TRUE(json.EditAdd("name", strHostile.c_str(), OS_JSONTYPE_STRING, 0));
  // The point in the key makes level a member of cfg, and this first use creates cfg.
  ASSERT_TRUE(json.EditAdd("cfg.level", "3", OS_JSONTYPE_NUMBER, 0));
  ASSERT_TRUE(json.EditAdd("cfg.on", "true", OS_JSONTYPE_BOOLEAN, 0));
  ASSERT_TRUE(json.EditAdd("cfg.k\"ey", "v", OS_JSONTYPE_STRING, 0));
  // Numbers and booleans are written without quotes, where nothing can be escaped, so text that is
  // more than a number or a boolean has to be refused.
  EXPECT_FALSE(json.EditAdd("n", "1,\"admin\":1", OS_JSONTYPE_NUMBER, 0));
  EXPECT_FALSE(json.EditAdd("b", "true,\"admin\":1", OS_JSONTYPE_BOOLEAN, 0));
  EXPECT_FALSE(json.EditAdd("cfg.level.x", "1", OS_JSONTYPE_NUMBER, 0));         // level is no object
  ASSERT_TRUE(json.EditAdd("name", strHostile.c_str(), OS_JSONTYPE_STRING, 0));  // replaced, not added
  const std::string strText = Written(json);

  // Read back by our reader and by Python's.
  COsJson back;
  ASSERT_TRUE(back.Load(strText.c_str(), nullptr, false)) << strText;
  EXPECT_EQ(strHostile, Value(back, "name"));
  EXPECT_EQ("<missing>", Value(back, "admin"));
  EXPECT_EQ("3", Value(back, "cfg.level"));
  // The hostile name travels as a process argument, so it needs no quoting inside the Python
  // source. This works because it holds no NUL.
  EXPECT_EQ(
      "", PythonDisagrees(strText, "{'name': sys.argv[2], 'cfg': {'level': 3, 'on': True, 'k\"ey': 'v'}}", strHostile));
}

TEST_F(Json, TheWriterTurnsLenientTextIntoJson) {
  COsJson json;
  // Mixes apostrophes, bare names and escaped quotes as delimiters, at the top level and inside an
  // array. The quotes around hi need no escape between apostrophes but must gain one when the
  // writer puts the value between quotes.
  const std::string strLenient =
      R"({'a': 'say "hi"', b: [1, 'z', {c: null}], \"d\": \"e\", "long": ")" + std::string(300, 'L') + "\"}";
  ASSERT_TRUE(json.Load(strLenient.c_str(), nullptr, true));
  const std::string strText = Written(json);
  EXPECT_EQ("",
            PythonDisagrees(strText, "{'a': 'say \"hi\"', 'b': [1, 'z', {'c': None}], 'd': 'e', 'long': 'L' * 300}"));
  // Python's comparison ignores layout, so this line checks the writer's own: CRLF after the
  // opening curly and after a member, and four spaces of indent.
  EXPECT_NE(std::string::npos, strText.find("{\r\n    \"a\": \"say \\\"hi\\\"\",\r\n")) << strText;
  // With the edit list gone EditMakeString fails, which Written reports by its marker.
  json.EditClear();
  EXPECT_EQ("<failed>", Written(json));
}

// ------------------------------------------------------------ XML and dump

TEST_F(Json, XmlConversion) {
  // Unless stripped, a prefix gives each named member's type: o object, a array, s string, n
  // number, b boolean, u null. Array elements have no names: the number 1 goes into a z element,
  // and an object takes the wrapper tag, which is o when none is given.
  COsJson json;
  ASSERT_TRUE(json.Load(R"({"dev": {"name": "a<b & c>", "n": 3, "ok": true, "x": null, "l": [1, {"k": "v"}]}})",
                        nullptr, false));
  struct {
    const char* szRoot;
    const char* szWrapper;
    bool bStrip;
    // Mode 3 writes entities. Mode 2 uses a CDATA section only for a value that holds markup, so
    // name gets one and k does not.
    int32_t i32Escape;
    const char* szXml;
  } aCases[] = {
      {nullptr, nullptr, false, 3,
       "<o><o:dev><s:name>a&lt;b &amp; c&gt;</s:name><n:n>3</n:n><b:ok>true</b:ok><u:x>null</u:x>"
       "<a:l><z>1</z><o><s:k>v</s:k></o></a:l></o:dev></o>"},
      {"root", "item", true, 2,
       "<root><dev><name><![CDATA[a<b & c>]]></name><n>3</n><ok>true</ok><x>null</x>"
       "<l><z>1</z><item><k>v</k></item></l></dev></root>"},
      // Mode 1 cannot write '<' or '&' as they are and stay XML.
      {"", "", false, 1, nullptr},
  };
  for (const auto& c : aCases) {
    char* szXml = nullptr;
    // A null szXml in the table means refusal, which must leave the caller's pointer null so that
    // there is nothing to free.
    if (c.szXml == nullptr) {
      EXPECT_FALSE(json.GetXml(&szXml, c.szRoot, c.szWrapper, c.bStrip, c.i32Escape));
      EXPECT_EQ(nullptr, szXml);
      continue;
    }
    ASSERT_TRUE(json.GetXml(&szXml, c.szRoot, c.szWrapper, c.bStrip, c.i32Escape));
    EXPECT_STREQ(c.szXml, szXml);
    OsMemFree(szXml, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
}

// Whatever the document holds, GetXml's text is well-formed XML as xmllint
// reads it (and its names are names without a colon, so no QName fails),
// in every escape mode, with and without the type prefixes; or GetXml fails
// and writes nothing: for a member name that is no XML name in every mode,
// and in mode 1 (values as they are) for a value that would be markup.
TEST_F(Json, XmlIsWellFormedWhateverTheDocumentHolds) {
  if (!ziptest::Have("xmllint")) GTEST_SKIP() << "xmllint is needed";
  // kWritten succeeds in every mode, kRefused in none, and kNotAsItIs in every mode but 1.
  enum Expect { kWritten, kRefused, kNotAsItIs };
  const struct {
    std::string strJson;
    Expect expect;
  } aCases[] = {
      {R"({"a><evil/><b":"v"})", kRefused},
      {R"({"ok": 1, "a b": 2})", kRefused},
      {R"({"1abc": 1})", kRefused},
      {R"({"-x": 1})", kRefused},
      {R"({"a:b": 1})", kRefused},
      {R"({"xml:lang": "en"})", kRefused},
      {R"({"a&b": 1})", kRefused},
      {R"({"": 1})", kRefused},
      {R"({"\u003cx": 1})", kRefused},
      {R"({"a\u0000b": 1})", kRefused},
      {R"({"a\tb": 1})", kRefused},
      {R"({"d": {"deep": [{"x\"y": 1}]}})", kRefused},
      {R"({a$b: 1})", kRefused},
      {"{\"caf\xc3\xa9\": \"\xc3\xbc\", \"\xe5\x90\x8d\xe5\x89\x8d\": [\"x\", {\"\xc3\x9f\": \"y\"}], \"_a-b.c\": 1}",
       kWritten},
      {R"({"xmlns": "v", "o": {}, "a": [], "s": ""})", kWritten},
      {R"({"v": "a>b", "w": "no markup"})", kWritten},
      {"{\"" + std::string(300, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\": 1}", kWritten},  // cut at a character
      {R"({"v": "\u0001\u0000\u001f\ufffe\uffff\u007f end", "w": "tab\there\r\nline"})", kWritten},
      {R"({"v": "lone \ud800 surrogate"})", kWritten},
      {"{\"a\": [\v], \"o\": {\f}, \"e\": [ ]}", kWritten},  // white space the reader takes
      {R"({"v": "]]>"})", kNotAsItIs},
      {R"({"v": "a]]>b<c", "w": "x]]]>y&"})", kNotAsItIs},
      {R"({"v": "<![CDATA[x]]>"})", kNotAsItIs},
      {R"({"v": "&amp; &#1; &bogus; <evil/>"})", kNotAsItIs},
      {R"([{"o": "<o>"}, {"a": "</o><s:x>"}, [{"k": "]]>\u0002"}]])", kNotAsItIs},
  };
  // Modes 1 to 3 run both with and without the type prefixes, and the root and wrapper tags vary
  // between given and default. Mode 0 must also take the values that mode 1 refuses.
  const struct {
    int32_t i32Escape;
    bool bStrip;
    const char* szRoot;
    const char* szWrapper;
  } aModes[] = {{1, false, nullptr, nullptr}, {1, true, "root", "item"},   {2, false, "root", nullptr},
                {2, true, nullptr, "item"},   {3, false, nullptr, "item"}, {3, true, "root", nullptr},
                {0, true, "root", "item"}};
  std::vector<std::string> vecFiles;
  for (const auto& c : aCases) {
    COsJson json;
    ASSERT_TRUE(json.Load(c.strJson.c_str(), nullptr, false)) << c.strJson;
    for (const auto& m : aModes) {
      SCOPED_TRACE(c.strJson + " in mode " + std::to_string(m.i32Escape) + (m.bStrip ? " stripped" : ""));
      const bool bWant = c.expect == kWritten || (c.expect == kNotAsItIs && m.i32Escape != 1);
      char* szXml = nullptr;
      ASSERT_EQ(bWant, json.GetXml(&szXml, m.szRoot, m.szWrapper, m.bStrip, m.i32Escape)) << (szXml ? szXml : "");
      if (szXml == nullptr) continue;
      // The number is the count before the push, so names run x0.xml, x1.xml and so on. No name
      // may be used twice, as the files are read together after the loops: 7 documents in 7 modes
      // and 5 in 5 modes make 74.
      vecFiles.push_back(m_dir.File("x" + std::to_string(vecFiles.size()) + ".xml"));
      ostest::WriteFile(vecFiles.back(), szXml);
      OsMemFree(szXml, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
  }
  std::vector<std::string> vecArgs = {"xmllint", "--noout"};
  vecArgs.insert(vecArgs.end(), vecFiles.begin(), vecFiles.end());
  const std::string strOut = m_dir.File("lint.out");
  EXPECT_EQ(0, ostest::RunProgram(vecArgs, ostest::OutputTo(strOut))) << ostest::ReadFile(strOut);
  // Undeclared type prefixes are the format's; a name that is no QName is not.
  EXPECT_EQ(std::string::npos, ostest::ReadFile(strOut).find("QName")) << ostest::ReadFile(strOut);
}

// The text of values and names as GetXml writes them.
TEST_F(Json, XmlKeepsValuesAndNames) {
  const struct {
    std::string strJson;
    int32_t i32Escape;
    bool bStrip;
    const char* szRoot;
    const char* szWrapper;
    const char* szXml;  // NULL: GetXml fails
  } aCases[] = {
      // A "]]>" is split over two sections, each read back as the value.
      {R"({"v": "a]]>b<"})", 2, false, nullptr, nullptr, "<o><s:v><![CDATA[a]]]]><![CDATA[>b<]]></s:v></o>"},
      {R"({"v": "a]]>b<"})", 3, false, nullptr, nullptr, "<o><s:v>a]]&gt;b&lt;</s:v></o>"},
      // Tags are not looked for inside values.
      {R"({"v": "<o><s:x></o>"})", 2, true, "r", "w", "<r><v><![CDATA[<o><s:x></o>]]></v></r>"},
      {R"([{"k": "<o>"}])", 2, false, nullptr, "w", "<a><w><s:k><![CDATA[<o>]]></s:k></w></a>"},
      // Mode 1 writes a lone '>' as it is.
      {R"({"v": "a>b"})", 1, false, nullptr, nullptr, "<o><s:v>a>b</s:v></o>"},
      {R"({"v": "a&b"})", 1, false, nullptr, nullptr, nullptr},
      // Characters XML cannot hold, even escaped, become "?" (one a byte);
      // line breaks stay.
      {R"({"v": "a\u0001b\u0000c\ufffe\nd"})", 3, false, nullptr, nullptr, "<o><s:v>a?b?c???\nd</s:v></o>"},
      {R"({"v": "<\u0008>"})", 2, false, nullptr, nullptr, "<o><s:v><![CDATA[<?>]]></s:v></o>"},
      {"{\"a\": [\v], \"o\": {\f}, \"e\": [ ]}", 3, false, nullptr, nullptr,
       "<o><a:a>[?]</a:a><o:o>{?}</o:o><a:e>[ ]</a:e></o>"},
      // Letters outside ASCII make names.
      {"{\"caf\xc3\xa9\": 1, \"\xe5\x90\x8d\": \"x\"}", 3, true, nullptr, nullptr,
       "<o><caf\xc3\xa9>1</caf\xc3\xa9><\xe5\x90\x8d>x</\xe5\x90\x8d></o>"},
      {R"({"a><evil/><b": "v"})", 3, false, nullptr, nullptr, nullptr},
      {R"({"9": "v"})", 3, true, nullptr, nullptr, nullptr},
      // The caller's tags must be names too.
      {R"({"v": 1})", 3, false, "a b", nullptr, nullptr},
      {R"({"v": {}})", 3, false, nullptr, "w><x", nullptr},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.strJson);
    COsJson json;
    ASSERT_TRUE(json.Load(c.strJson.c_str(), nullptr, false));
    char* szXml = nullptr;
    const bool bDone = json.GetXml(&szXml, c.szRoot, c.szWrapper, c.bStrip, c.i32Escape);
    if (c.szXml == nullptr) {
      EXPECT_FALSE(bDone) << szXml;
      EXPECT_EQ(nullptr, szXml);
      continue;
    }
    ASSERT_TRUE(bDone);
    EXPECT_STREQ(c.szXml, szXml);
    OsMemFree(szXml, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
}

// Each level is indented by four spaces, and array elements are labelled by their index. Arrays
// and objects appear as source text, so the escape in a stays as typed, whereas a string is shown
// decoded and kept to one line: its line break becomes "$" and its tab is dropped.
TEST_F(Json, DumpWritesEveryNode) {
  COsJson json;
  ASSERT_TRUE(json.Load("{\"a\": [\"l1\\nl2\", 2], \"b\": {\"c\": \"t\\tx\"}}", nullptr, false));
  json.Dump(false);
  EXPECT_TRUE(m_log.Has("root: {\"a\""));
  EXPECT_TRUE(m_log.Has("    a: [\"l1\\nl2\", 2]"));
  EXPECT_TRUE(m_log.Has("        0: l1$l2"));
  EXPECT_TRUE(m_log.Has("        1: 2"));
  EXPECT_TRUE(m_log.Has("        c: tx"));
}

}  // namespace

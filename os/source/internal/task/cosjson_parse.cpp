// The reader: one pass over the UTF-16 copy, recording positions only.
// Recursion is bounded by COsJson::kMaxDepth, so a hostile text fails
// instead of running out of stack.
#include <cstring>

#include "internal/task/cosjson_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace cosjson {

namespace {

// The low byte decides, as the reader always has: U+0120 counts as a space.
inline bool IsSpace(char16_t a_wch) {
  // An ASCII unit has its own value as low byte, and the zero terminator gives 0, which is no
  // space, so a run of spaces cannot carry Skip past the end of the text.
  const uint8_t u8 = static_cast<uint8_t>(a_wch & 0xFF);
  // The range from tab to carriage return takes in line feed, vertical tab and form feed as well.
  return u8 == ' ' || (u8 >= '\t' && u8 <= '\r');
}

inline bool IsDigit(char16_t a_wch) { return a_wch >= '0' && a_wch <= '9'; }

inline bool IsHex(char16_t a_wch) {
  return IsDigit(a_wch) || (a_wch >= 'a' && a_wch <= 'f') || (a_wch >= 'A' && a_wch <= 'F');
}

// These are the units an unquoted member name may be made of. A digit may also come first, so {1a:
// 2} has the name 1a.
inline bool IsNameChar(char16_t a_wch) {
  return IsDigit(a_wch) || (a_wch >= 'a' && a_wch <= 'z') || (a_wch >= 'A' && a_wch <= 'Z') || a_wch == '_' ||
         a_wch == '$';
}

// The log line prints the unit with %c, so anything outside printable ASCII is shown as a question
// mark.
inline char Printable(char16_t a_wch) { return (a_wch >= 0x20 && a_wch < 0x7F) ? static_cast<char>(a_wch) : '?'; }

// A recursive descent over zero-terminated text. Each method starts with m_u32 on the first unit
// of its construct and, when it succeeds, leaves it on the first unit after it. On failure m_u32
// stays where reading stopped, and Document hands that position out.
class Parser {
 public:
  // The text must be present and end in a zero unit: the methods look ahead by testing units one
  // after another and rely on the terminator to stop them, not on a length.
  Parser(COsJsonImpl* a_pimpl) : m_pimpl(a_pimpl), m_pwsz(a_pimpl->m_pwszText) {}

  bool Document(uint32_t* a_pu32Position);

 private:
  void Skip() {
    while (IsSpace(m_pwsz[m_u32])) ++m_u32;
  }
  // Logs and answers false, so that a caller can fail in one statement. Each enclosing level adds
  // its own message, so a nested error shows in the log from the innermost construct outwards.
  bool Fail(const char* a_szMessage) {
    OSLOG(OS_LOG_ERROR, "%s", a_szMessage);
    return false;
  }
  bool Object(OsJsonNode* a_pnode);
  bool Array(OsJsonNode* a_pnode);
  bool Value(OsJsonNode* a_pnode);
  bool String(OsJsonNode* a_pnode, bool a_bName);
  bool Number(OsJsonNode* a_pnode);
  bool Literal(OsJsonNode* a_pnode, const char* a_szWord, const char* const* a_aszMessages, EOSJSONTYPE a_eosjsontype);

  COsJsonImpl* m_pimpl;
  const char16_t* m_pwsz;
  // The position in UTF-16 units, not bytes.
  uint32_t m_u32 = 0;
  // The objects and arrays open at this point. A failed parse leaves it raised, which does no harm
  // because the first failure ends the whole parse.
  uint32_t m_u32Depth = 0;
};

void LogWholeText(const COsJsonImpl* a_pimpl) {
  std::string str;
  // Without decoding, so the log shows the escapes as they were written.
  AppendUtf8(a_pimpl->m_pwszText, a_pimpl->m_u64Length, false, &str);
  OSLOG(OS_LOG_ERROR, "%s", str.c_str());
}

// Reads the one top-level value, which must be an object or an array; a bare number or string ends
// as a bad token. The stop position is written on success as well, where it is the position of the
// terminator.
bool Parser::Document(uint32_t* a_pu32Position) {
  OsJsonNode* pnode = m_pimpl->NewNode();
  if (pnode == nullptr) return Fail("json>>> Deserialize: OsMemAlloc failed...");
  // The root is set before anything is parsed, so after a failure the partial tree hangs from it
  // and its nodes stay owned by the blocks.
  m_pimpl->m_posjsonnodeRoot = pnode;
  bool bOk = true;
  Skip();
  const char16_t wch = m_pwsz[m_u32];
  if (wch == 0) {
    bOk = Fail("json>>> Deserialize: we ran out of data...");
  } else if (wch == '{') {
    if (!Object(pnode)) bOk = Fail("json>>> Deserialize: ParseObject failed...");
  } else if (wch == '[') {
    if (!Array(pnode)) bOk = Fail("json>>> Deserialize: ParseArray failed...");
  } else {
    bOk = Fail("json>>> Deserialize: bad token...");
  }
  if (bOk) {
    Skip();
    // After the closing bracket only white space may follow: {} {} stops at the second opening
    // brace.
    if (m_pwsz[m_u32] != 0) bOk = Fail("json>>> Deserialize: found trailing cruft...");
  }
  *a_pu32Position = m_u32;
  if (!bOk) LogWholeText(m_pimpl);
  return bOk;
}

// Fills a_pnode's value and chains one node per member under it, in the order of the text.
// Duplicate names are all kept, since nothing here compares them.
bool Parser::Object(OsJsonNode* a_pnode) {
  if (m_pwsz[m_u32] != '{') return Fail("json>>> ParseObject: expected open curly...");
  // Counted before any member is read, so the recursion through Value stops at the limit instead
  // of one level later.
  if (++m_u32Depth > COsJson::kMaxDepth) return Fail("json>>> ParseObject: nested too deep...");
  const uint32_t u32Start = m_u32++;
  Skip();
  if (m_pwsz[m_u32] == 0) return Fail("json>>> ParseObject: we ran out of data...");
  if (m_pwsz[m_u32] != '}') {
    OsJsonNode* pnodeLast = nullptr;
    for (;;) {
      OsJsonNode* pnode = m_pimpl->NewNode();
      if (pnode == nullptr) return Fail("json>>> ParseObject: OsMemAlloc failed...");
      (pnodeLast == nullptr ? a_pnode->posjsonnodeChild : pnodeLast->posjsonnodeNext) = pnode;
      // The node is linked before its content is read. A failure below needs no clean-up here,
      // because nodes are released by block and not one by one.
      pnodeLast = pnode;
      Skip();
      if (m_pwsz[m_u32] == 0) return Fail("json>>> ParseObject: we ran out of data...");
      // The name goes into the name fields and the value into the value fields of the same node,
      // so a member takes one node.
      if (!String(pnode, true)) return Fail("json>>> ParseObject: ParseString failed...");
      Skip();
      if (m_pwsz[m_u32] == 0) return Fail("json>>> ParseObject: we ran out of data...");
      if (m_pwsz[m_u32] != ':') return Fail("json>>> ParseObject: expected a colon...");
      ++m_u32;
      Skip();
      if (m_pwsz[m_u32] == 0) return Fail("json>>> ParseObject: we ran out of data...");
      if (!Value(pnode)) return Fail("json>>> ParseObject: ParseValue failed...");
      Skip();
      const char16_t wch = m_pwsz[m_u32];
      if (wch == 0) return Fail("json>>> ParseObject: we ran out of data...");
      // A comma that is the last unit of the text falls through to the closing curly error with
      // the position on the comma. In {"a":1,} the comma is taken, and the next round fails
      // because a brace cannot start a name.
      if (wch == ',' && m_pwsz[m_u32 + 1] != 0) {
        ++m_u32;
        continue;
      }
      if (wch == '}') break;
      return Fail("json>>> ParseObject: expected a closing curly...");
    }
  }
  a_pnode->eosjsontype = OS_JSONTYPE_OBJECT;
  a_pnode->u32ValueStart = u32Start;
  // Steps over the closing brace first, so the length counts both. For {} at position 0, m_u32
  // goes from 1 to 2 and the length is 2.
  a_pnode->u32ValueLength = ++m_u32 - u32Start;
  --m_u32Depth;
  return true;
}

// Works as Object does, but its elements have no name: their name fields keep the zeros from
// NewNode, which is how the writers tell an element from a member.
bool Parser::Array(OsJsonNode* a_pnode) {
  if (m_pwsz[m_u32] != '[') return Fail("json>>> ParseArray: expected a open square bracket...");
  if (++m_u32Depth > COsJson::kMaxDepth) return Fail("json>>> ParseArray: nested too deep...");
  const uint32_t u32Start = m_u32++;
  Skip();
  if (m_pwsz[m_u32] == 0) return Fail("json>>> ParseArray: we ran out of data...");
  if (m_pwsz[m_u32] != ']') {
    OsJsonNode* pnodeLast = nullptr;
    for (;;) {
      OsJsonNode* pnode = m_pimpl->NewNode();
      if (pnode == nullptr) return Fail("json>>> ParseArray: OsMemAlloc failed...");
      (pnodeLast == nullptr ? a_pnode->posjsonnodeChild : pnodeLast->posjsonnodeNext) = pnode;
      pnodeLast = pnode;
      Skip();
      if (m_pwsz[m_u32] == 0) return Fail("json>>> ParseArray: we ran out of data...");
      if (!Value(pnode)) return Fail("json>>> ParseArray: ParseValue failed...");
      Skip();
      const char16_t wch = m_pwsz[m_u32];
      if (wch == 0) return Fail("json>>> ParseArray: we ran out of data...");
      // As in Object, a comma before the terminator is reported as a missing bracket. In [1,] the
      // next round gives the closing bracket to Value, which refuses it as an unexpected token.
      if (wch == ',' && m_pwsz[m_u32 + 1] != 0) {
        ++m_u32;
        continue;
      }
      if (wch == ']') break;
      return Fail("json>>> ParseArray: expected a closing square bracket...");
    }
  }
  a_pnode->eosjsontype = OS_JSONTYPE_ARRAY;
  a_pnode->u32ValueStart = u32Start;
  a_pnode->u32ValueLength = ++m_u32 - u32Start;
  --m_u32Depth;
  return true;
}

// One message for each letter after the first, so each table must hold one entry less than its
// word has letters. Literal indexes it with i - 1.
const char* const s_aszTrue[] = {"json>>> ParseValue: it ain't tRue...", "json>>> ParseValue: it ain't trUe...",
                                 "json>>> ParseValue: it ain't truE..."};
const char* const s_aszFalse[] = {"json>>> ParseValue: it ain't fAlse...", "json>>> ParseValue: it ain't faLse...",
                                  "json>>> ParseValue: it ain't falSe...", "json>>> ParseValue: it ain't falsE..."};
const char* const s_aszNull[] = {"json>>> ParseValue: it ain't nUll...", "json>>> ParseValue: it ain't nuLl...",
                                 "json>>> ParseValue: it ain't nulL..."};

bool Parser::Literal(OsJsonNode* a_pnode, const char* a_szWord, const char* const* a_aszMessages,
                     EOSJSONTYPE a_eosjsontype) {
  // Value has already matched the first letter, so the comparison starts at the second. What
  // follows the word is left to the caller: in [truex] the word is taken and Array then fails on
  // the x.
  const uint32_t u32Start = m_u32;
  const uint32_t u32Length = static_cast<uint32_t>(std::strlen(a_szWord));
  for (uint32_t i = 1; i < u32Length; ++i) {
    if (m_pwsz[u32Start + i] != static_cast<char16_t>(a_szWord[i])) {
      // The stop position is the first wrong unit. For trXe that is start + 2, with the second
      // message. A text that ends early differs at its terminator, so nothing behind it is read.
      m_u32 = u32Start + i;
      return Fail(a_aszMessages[i - 1]);
    }
  }
  m_u32 = u32Start + u32Length;
  a_pnode->eosjsontype = a_eosjsontype;
  a_pnode->u32ValueStart = u32Start;
  a_pnode->u32ValueLength = u32Length;
  return true;
}

// The first unit alone decides the type. The backslash case is for strings whose delimiters are
// themselves escaped, as in \"text\".
bool Parser::Value(OsJsonNode* a_pnode) {
  const char16_t wch = m_pwsz[m_u32];
  switch (wch) {
    case '"':
    case '\'':
    case '\\': return String(a_pnode, false);
    case '[': return Array(a_pnode);
    case '{': return Object(a_pnode);
    case 't': return Literal(a_pnode, "true", s_aszTrue, OS_JSONTYPE_BOOLEAN);
    case 'f': return Literal(a_pnode, "false", s_aszFalse, OS_JSONTYPE_BOOLEAN);
    case 'n': return Literal(a_pnode, "null", s_aszNull, OS_JSONTYPE_NULL);
    default:
      if (wch == '-' || IsDigit(wch)) return Number(a_pnode);
      OSLOG(OS_LOG_ERROR, "json>>> ParseValue: unexpected token at (%d)...<%c>", static_cast<int>(m_u32),
            Printable(wch));
      return false;
  }
}

// Reads a name or a string value and records its range with the delimiters; nothing is decoded or
// copied here. StringContent takes the delimiters off later and Utf8Into decodes.
bool Parser::String(OsJsonNode* a_pnode, bool a_bName) {
  const uint32_t u32Start = m_u32;
  const char16_t* pwsz = m_pwsz;
  char16_t wchQuote = 0;
  bool bPair = false;
  uint32_t u32Flags = 0;
  // The two-unit delimiter, a backslash and a quote, must be closed by the same two units. The
  // test reads the third unit only when the first two matched, so it stays within the terminator.
  if (pwsz[m_u32] == '\\' && (pwsz[m_u32 + 1] == '"' || pwsz[m_u32 + 1] == '\'') && pwsz[m_u32 + 2] != 0) {
    bPair = true;
    wchQuote = pwsz[m_u32 + 1];
    m_u32 += 2;
  } else if (pwsz[m_u32] == '"' || pwsz[m_u32] == '\'') {
    wchQuote = pwsz[m_u32++];
  } else if (a_bName && IsNameChar(pwsz[m_u32])) {
    while (IsNameChar(pwsz[m_u32])) ++m_u32;
    // An unquoted name is plain ASCII without escapes, so its flags stay zero: no delimiter units
    // and no decoding.
    a_pnode->u32NameStart = u32Start;
    a_pnode->u32NameLength = m_u32 - u32Start;
    return true;
  } else {
    return Fail(a_bName ? "json>>> ParseString: expected a valid property name..."
                        : "json>>> ParseString: expected an opening quote...");
  }
  for (;;) {
    // The plain run of a quoted string in one tight loop.
    if (!bPair) {
      // The run also stops at the terminator, which is below 0x20, and leaves the quote, control
      // character or backslash to the tests below.
      char16_t wchRun;
      while ((wchRun = pwsz[m_u32]) != wchQuote && wchRun >= 0x20 && wchRun != '\\') {
        if (wchRun >= 0x80) u32Flags = kNameEscaped;
        ++m_u32;
      }
    }
    const char16_t wch = pwsz[m_u32];
    if (wch == 0) return Fail("json>>> ParseString: expected a closing quote or something...");
    if (bPair) {
      // With paired delimiters this test must come before the escape switch, which would otherwise
      // take the closing backslash and quote as an escaped quote and read on.
      if (wch == '\\' && pwsz[m_u32 + 1] == wchQuote) {
        m_u32 += 2;
        break;
      }
    } else if (wch == wchQuote) {
      ++m_u32;
      break;
    }
    if (wch < 0x20) return Fail("json>>> ParseString: detected a control character...");
    if (wch != '\\') {
      if (wch >= 0x80) u32Flags = kNameEscaped;
      ++m_u32;
      continue;
    }
    u32Flags = kNameEscaped;
    const char16_t wchEscape = pwsz[m_u32 + 1];
    switch (wchEscape) {
      case '"':
      case '/':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': m_u32 += 2; continue;
      case 'u': {
        static const char* const s_aszHex[] = {
            "json>>> ParseString: it ain't a \\uXxxx", "json>>> ParseString: it ain't a \\uxXxx",
            "json>>> ParseString: it ain't a \\uxxXx", "json>>> ParseString: it ain't a \\uxxxX"};
        // The terminator is no hex digit, so a cut escape fails on it. Only the digits are
        // checked: a surrogate without its partner passes here and becomes U+FFFD when the text is
        // decoded.
        for (uint32_t i = 0; i < 4; ++i) {
          if (!IsHex(pwsz[m_u32 + 2 + i])) {
            m_u32 += 2 + i;
            return Fail(s_aszHex[i]);
          }
        }
        m_u32 += 6;
        continue;
      }
      default:
        OSLOG(OS_LOG_ERROR, "json>>> ParseString: bad escape character at (%d)...<%c>", static_cast<int>(m_u32 + 1),
              Printable(wchEscape));
        ++m_u32;
        return false;
    }
  }
  if (a_bName) {
    a_pnode->u32NameStart = u32Start;
    a_pnode->u32NameLength = m_u32 - u32Start;
    // For a name in plain quotes the bits are 1 << 1 = 2, or 3 with an escape in it; with paired
    // delimiters they are 2 << 1 = 4, or 5.
    a_pnode->u32Flags |= u32Flags | ((bPair ? 2u : 1u) << kNameDelimiterShift);
  } else {
    a_pnode->eosjsontype = OS_JSONTYPE_STRING;
    a_pnode->u32ValueStart = u32Start;
    a_pnode->u32ValueLength = m_u32 - u32Start;
  }
  return true;
}

// Walks the number once with flags for the parts already seen. It stops on the unit after the
// number without taking it, because Object and Array must still see the comma or bracket.
bool Parser::Number(OsJsonNode* a_pnode) {
  const uint32_t u32Start = m_u32;
  const char16_t* pwsz = m_pwsz;
  bool bInt = false, bLeadZero = false, bPoint = false, bFraction = false, bExp = false, bExpSign = false,
       bExpDigit = false;
  for (;; ++m_u32) {
    const char16_t wch = pwsz[m_u32];
    // A number cannot be the end of a document, as it stands inside a container, so the terminator
    // is an error here. The caller logs it.
    if (wch == 0) return false;
    if (wch == '\t' || wch == '\n' || wch == '\r' || wch == ' ' || wch == ',' || wch == ']' || wch == '}') break;
    if (IsDigit(wch)) {
      // The latest part wins: digits after the e belong to the exponent, those after the point to
      // the fraction, others to the integer part.
      if (bExp) {
        bExpDigit = true;
      } else if (bPoint) {
        bFraction = true;
      } else if (wch == '0' && !bInt) {
        if (bLeadZero) return false;
        if (m_u32 != u32Start && !(m_u32 == u32Start + 1 && pwsz[u32Start] == '-')) {
          return Fail("json>>> ParseNumber: found a leading zero...");
        }
        bLeadZero = true;
      } else {
        // A zero that starts the integer part must stay alone in it: 01 fails at the 1, while in
        // 10 the zero comes after bInt is set and is an ordinary digit.
        if (bLeadZero) return false;
        bInt = true;
      }
      continue;
    }
    switch (wch) {
      case '-':
      case '+':
        // Inside an exponent one sign is taken, before its first digit: 1e-5 passes, 1e5-3 and
        // 1e+-3 do not. Outside it a minus may only be the very first unit.
        if (bExp) {
          if (bExpSign || bExpDigit) return Fail("json>>> ParseNumber: bad exponent...");
          bExpSign = true;
        } else if (wch == '+') {
          return Fail("json>>> ParseNumber: bad exponent...");
        } else if (m_u32 != u32Start || pwsz[m_u32 + 1] == 0) {
          return Fail("json>>> ParseNumber: problem with how minus is being used...");
        }
        break;
      case '.':
        if (!(bInt || bLeadZero) || bPoint) return Fail("json>>> ParseNumber: bad decimal point...");
        bPoint = true;
        break;
      case 'e':
      case 'E':
        // An exponent follows the integer part or a fraction with digits
        // (2e3, 0e1, 0.5e3), never a bare point.
        if (!(bInt || bLeadZero) || (bPoint && !bFraction) || bExp) {
          return Fail("json>>> ParseNumber: bad exponent...");
        }
        bExp = true;
        break;
      default: return Fail("json>>> ParseNumber: not a valid token in a number...");
    }
  }
  // Catches 1e and 1e+, where the number ended before an exponent digit came.
  if (bExp && !bExpDigit) return Fail("json>>> ParseNumber: bad exponent...");
  a_pnode->eosjsontype = OS_JSONTYPE_NUMBER;
  a_pnode->u32ValueStart = u32Start;
  a_pnode->u32ValueLength = m_u32 - u32Start;
  return true;
}

}  // namespace

bool Deserialize(COsJsonImpl* a_pimpl, uint32_t* a_pu32Position) {
  // In this case *a_pu32Position is left as it was, since Document has not run.
  if (a_pu32Position == nullptr || a_pimpl->m_pwszText == nullptr || a_pimpl->m_u64Length == 0) {
    OSLOG(OS_LOG_ERROR, "json>>> Deserialize: null argument...");
    return false;
  }
  Parser parser(a_pimpl);
  return parser.Document(a_pu32Position);
}

}  // namespace cosjson

/*
 * Checks a JSON text and passes it on with control characters and broken UTF-8 written as escapes,
 * and escapes plain text for use inside a JSON string. The reader is a recursive descent over a
 * zero-terminated text: its methods share one position that only moves forward, and each appends
 * what it has accepted to the text its caller hands down. The top-level object is instead split
 * into members, each with its own text and decoded name, so that a caller can choose members by
 * name. A false from any method ends the whole reading, since position and output are then left
 * half way. The escaping functions work without the reader but share its byte helpers.
 */
#include "internal/http/cosusbhttp_json.h"

#include <cstdint>
#include <cstring>

#include "internal/core/cosstring_utf.h"
#include "os_cosjson.h"

namespace cosusbhttp {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(unsigned char a_uch, std::string* a_pstr) {
  const char ach[] = {'\\', 'u', '0', '0', kHex[a_uch >> 4], kHex[a_uch & 0xF]};
  a_pstr->append(ach, sizeof(ach));
}

// A control character as JSON writes it.
void AppendControl(unsigned char a_uch, std::string* a_pstr) {
  switch (a_uch) {
    case '\b': a_pstr->append("\\b"); break;
    case '\f': a_pstr->append("\\f"); break;
    case '\n': a_pstr->append("\\n"); break;
    case '\r': a_pstr->append("\\r"); break;
    case '\t': a_pstr->append("\\t"); break;
    default: AppendByteEscape(a_uch, a_pstr);
  }
}

// Just the four characters JSON counts as white space. The terminator is not among them, so loops
// that skip white space stop at the end of the text.
bool IsWhite(unsigned char a_uch) { return a_uch == ' ' || a_uch == '\t' || a_uch == '\n' || a_uch == '\r'; }
bool IsDigit(unsigned char a_uch) { return a_uch >= '0' && a_uch <= '9'; }

int HexValue(unsigned char a_uch) {
  if (IsDigit(a_uch)) return a_uch - '0';
  if (a_uch >= 'a' && a_uch <= 'f') return a_uch - 'a' + 10;
  if (a_uch >= 'A' && a_uch <= 'F') return a_uch - 'A' + 10;
  return -1;
}

// A strict reader of one JSON object over a zero-terminated text: each
// part it passes is appended, made safe, to the text it is given (none:
// only checked).
class ObjectReader {
 public:
  explicit ObjectReader(const char* a_sz) : m_pu8(reinterpret_cast<const unsigned char*>(a_sz)) {}

  // The object and nothing but white space after it; false otherwise.
  bool Document(std::vector<JsonMember>* a_pvecmembers) {
    White(nullptr);
    if (!Object(nullptr, 1, a_pvecmembers)) return false;
    White(nullptr);
    return m_pu8[m_size] == 0;
  }
  // Meaningful only after Document has returned true; a failed reading may stop anywhere.
  size_t Position() const { return m_size; }

 private:
  void White(std::string* a_pstr) {
    while (IsWhite(m_pu8[m_size])) {
      if (a_pstr != nullptr) a_pstr->push_back(static_cast<char>(m_pu8[m_size]));
      ++m_size;
    }
  }
  // Takes the character unseen, so the caller must have looked at it first.
  void Take(std::string* a_pstr) {
    if (a_pstr != nullptr) a_pstr->push_back(static_cast<char>(m_pu8[m_size]));
    ++m_size;
  }

  // With a_pvecmembers (the top level) each member goes there with the
  // white space around it, else the whole object goes to a_pstr.
  bool Object(std::string* a_pstr, uint32_t a_u32Depth, std::vector<JsonMember>* a_pvecmembers) {
    // The depth is tested before going deeper, which bounds the recursion. Objects and arrays both
    // count: in {"a":[{}]} the outer object is 1, the array 2 and the inner object 3.
    if (m_pu8[m_size] != '{' || a_u32Depth > COsJson::kMaxDepth) return false;
    Take(a_pstr);
    // Held back until it is known whether a member follows: it then begins that member's text, or
    // else goes before the closing brace.
    std::string strWhite;
    White(&strWhite);
    if (m_pu8[m_size] == '}') {
      if (a_pstr != nullptr) *a_pstr += strWhite;
      Take(a_pstr);
      return true;
    }
    for (;;) {
      // At the top level { "a" : 1 , "b":2} gives the texts ' "a" : 1 ' and ' "b":2': braces and
      // commas belong to no member, so joining the texts with commas rebuilds the content. Members
      // are kept in order and a repeated name is not refused.
      JsonMember member;
      std::string* pstr = a_pvecmembers != nullptr ? &member.strText : a_pstr;
      if (pstr != nullptr) *pstr += strWhite;
      if (m_pu8[m_size] != '"' || !String(pstr, a_pvecmembers != nullptr ? &member.strName : nullptr)) return false;
      White(pstr);
      if (m_pu8[m_size] != ':') return false;
      Take(pstr);
      White(pstr);
      if (!Value(pstr, a_u32Depth)) return false;
      White(pstr);
      if (a_pvecmembers != nullptr) a_pvecmembers->push_back(std::move(member));
      const unsigned char uch = m_pu8[m_size];
      if (uch == '}') {
        Take(a_pstr);
        return true;
      }
      if (uch != ',') return false;
      Take(a_pstr);
      // After a comma the loop demands another string, so a trailing comma as in {"a":1,} fails.
      strWhite.clear();
      White(&strWhite);
    }
  }

  bool Array(std::string* a_pstr, uint32_t a_u32Depth) {
    if (a_u32Depth > COsJson::kMaxDepth) return false;
    Take(a_pstr);
    White(a_pstr);
    if (m_pu8[m_size] == ']') {
      Take(a_pstr);
      return true;
    }
    for (;;) {
      if (!Value(a_pstr, a_u32Depth)) return false;
      White(a_pstr);
      const unsigned char uch = m_pu8[m_size];
      // Taken before it is judged, so this may step past the terminator; the false that follows
      // keeps anything from reading there.
      Take(a_pstr);
      if (uch == ']') return true;
      if (uch != ',') return false;
      White(a_pstr);
    }
  }

  bool Value(std::string* a_pstr, uint32_t a_u32Depth) {
    switch (m_pu8[m_size]) {
      case '"': return String(a_pstr, nullptr);
      case '{': return Object(a_pstr, a_u32Depth + 1, nullptr);
      case '[': return Array(a_pstr, a_u32Depth + 1);
      case 't': return Literal("true", a_pstr);
      case 'f': return Literal("false", a_pstr);
      case 'n': return Literal("null", a_pstr);
      // Everything else lands here, the terminator and a stray bracket included, and fails for
      // want of a digit.
      default: return Number(a_pstr);
    }
  }

  bool Literal(const char* a_szWord, std::string* a_pstr) {
    const size_t size = std::strlen(a_szWord);
    // The comparison ends at the terminator, so a text cut short is not read beyond its end. In
    // "truex" the word passes here and the caller refuses the x.
    if (std::strncmp(reinterpret_cast<const char*>(m_pu8 + m_size), a_szWord, size) != 0) return false;
    if (a_pstr != nullptr) a_pstr->append(a_szWord, size);
    m_size += size;
    return true;
  }

  bool Digits() {
    if (!IsDigit(m_pu8[m_size])) return false;
    while (IsDigit(m_pu8[m_size])) ++m_size;
    return true;
  }

  bool Number(std::string* a_pstr) {
    const size_t sizeStart = m_size;
    if (m_pu8[m_size] == '-') ++m_size;
    // A leading zero stands alone: of 01 only the 0 is taken, and the caller then fails on the 1.
    // The number is copied as spelt and never converted, so no precision is lost.
    if (m_pu8[m_size] == '0') {
      ++m_size;
    } else if (!Digits()) {
      return false;
    }
    if (m_pu8[m_size] == '.') {
      ++m_size;
      if (!Digits()) return false;
    }
    if (m_pu8[m_size] == 'e' || m_pu8[m_size] == 'E') {
      ++m_size;
      if (m_pu8[m_size] == '+' || m_pu8[m_size] == '-') ++m_size;
      if (!Digits()) return false;
    }
    if (a_pstr != nullptr) a_pstr->append(reinterpret_cast<const char*>(m_pu8 + sizeStart), m_size - sizeStart);
    return true;
  }

  // The four hexadecimal digits at the position; -1 when they are not.
  int32_t Hex4(size_t a_size) const {
    int32_t i32 = 0;
    for (size_t i = 0; i < 4; ++i) {
      // The terminator is no hexadecimal digit, so the loop stops there and reads nothing behind
      // it.
      const int iDigit = HexValue(m_pu8[a_size + i]);
      if (iDigit < 0) return -1;
      i32 = i32 * 16 + iDigit;
    }
    return i32;
  }

  // A string; its text made safe to a_pstr, its decoded value to
  // a_pstrDecoded (each may be NULL).
  bool String(std::string* a_pstr, std::string* a_pstrDecoded) {
    // The sinks let one path serve callers that want only the text, only the value or neither.
    std::string strSink;
    std::string& strText = a_pstr != nullptr ? *a_pstr : strSink;
    std::string strDecodedSink;
    std::string& strDecoded = a_pstrDecoded != nullptr ? *a_pstrDecoded : strDecodedSink;
    strText.push_back('"');
    ++m_size;
    for (;;) {
      const unsigned char uch = m_pu8[m_size];
      if (uch == 0) return false;
      if (uch == '"') {
        strText.push_back('"');
        ++m_size;
        return true;
      }
      if (uch == '\\') {
        const unsigned char uchEscape = m_pu8[m_size + 1];
        static const char kszSimple[] = "\"\\/bfnrt";
        static const char kszMeaning[] = "\"\\/\b\f\n\r\t";
        // strchr would find the terminator of kszSimple for a zero, so a backslash at the end of
        // the text is kept out here and fails below.
        const char* pch = uchEscape != 0 ? std::strchr(kszSimple, uchEscape) : nullptr;
        if (pch != nullptr) {
          strText.append(reinterpret_cast<const char*>(m_pu8 + m_size), 2);
          strDecoded.push_back(kszMeaning[pch - kszSimple]);
          m_size += 2;
          continue;
        }
        if (uchEscape != 'u') return false;
        const int32_t i32 = Hex4(m_size + 2);
        if (i32 < 0) return false;
        // Reading ahead is in bounds: the four digits were present, so the next byte is at worst
        // the terminator, and the one after is read only behind a backslash.
        if (i32 >= 0xD800 && i32 <= 0xDBFF && m_pu8[m_size + 6] == '\\' && m_pu8[m_size + 7] == 'u') {
          const int32_t i32Low = Hex4(m_size + 8);
          if (i32Low >= 0xDC00 && i32Low <= 0xDFFF) {
            strText.append(reinterpret_cast<const char*>(m_pu8 + m_size), 12);
            cosstring::AppendUtf8(strDecoded, 0x10000 + ((static_cast<uint32_t>(i32) - 0xD800) << 10) +
                                                  (static_cast<uint32_t>(i32Low) - 0xDC00));
            m_size += 12;
            continue;
          }
        }
        // Also reached when a high surrogate is followed by an escape that is no low one: only the
        // first six characters are consumed, and the second escape is read on its own in the next
        // round.
        if (i32 >= 0xD800 && i32 <= 0xDFFF) {
          // A lone surrogate is no character: it stands as the library's
          // reader reads it.
          strText.append("\\ufffd");
          cosstring::AppendUtf8(strDecoded, 0xFFFD);
        } else {
          strText.append(reinterpret_cast<const char*>(m_pu8 + m_size), 6);
          cosstring::AppendUtf8(strDecoded, static_cast<uint32_t>(i32));
        }
        m_size += 6;
        continue;
      }
      // A raw control character does not fail the string: a raw tab becomes \t in the text, while
      // the decoded value keeps the tab.
      if (uch < 0x20) {
        AppendControl(uch, &strText);
        strDecoded.push_back(static_cast<char>(uch));
        ++m_size;
        continue;
      }
      if (uch < 0x80) {
        strText.push_back(static_cast<char>(uch));
        strDecoded.push_back(static_cast<char>(uch));
        ++m_size;
        continue;
      }
      uint32_t u32 = 0;
      const size_t size = cosstring::Utf8Decode(reinterpret_cast<const char*>(m_pu8 + m_size), &u32);
      if (size == 0) {
        AppendByteEscape(uch, &strText);
        cosstring::AppendUtf8(strDecoded, uch);
        ++m_size;
      } else {
        strText.append(reinterpret_cast<const char*>(m_pu8 + m_size), size);
        strDecoded.append(reinterpret_cast<const char*>(m_pu8 + m_size), size);
        m_size += size;
      }
    }
  }

  // Not owned: the text must outlive the reader.
  const unsigned char* m_pu8;
  size_t m_size = 0;
};

}  // namespace

// Adds no surrounding quotes; NULL gives an empty text, the same as an empty value.
std::string JsonEscaped(const char* a_szValue) {
  std::string str;
  if (a_szValue == nullptr) return str;
  for (const char* psz = a_szValue; *psz != '\0';) {
    const unsigned char uch = static_cast<unsigned char>(*psz);
    if (uch >= 0x80) {
      uint32_t u32 = 0;
      const size_t size = cosstring::Utf8Decode(psz, &u32);
      if (size == 0) {
        AppendByteEscape(uch, &str);
        ++psz;
      } else {
        str.append(psz, size);
        psz += size;
      }
      continue;
    }
    if (uch == '"' || uch == '\\') {
      str.push_back('\\');
      str.push_back(static_cast<char>(uch));
    } else if (uch < 0x20) {
      AppendControl(uch, &str);
    } else if (uch == 0x7F) {
      AppendByteEscape(uch, &str);
    } else {
      str.push_back(static_cast<char>(uch));
    }
    ++psz;
  }
  return str;
}

bool JsonEscape(const char* a_szValue, char* a_szBuffer, size_t a_sizeBuffer) {
  if (a_szBuffer == nullptr || a_sizeBuffer == 0) return false;
  const std::string str = JsonEscaped(a_szValue);
  // Equal sizes fail too, as the terminator needs a byte. A result that does not fit is dropped
  // whole, so that no escape is cut in the middle.
  if (str.size() >= a_sizeBuffer) {
    a_szBuffer[0] = '\0';
    return false;
  }
  std::memcpy(a_szBuffer, str.c_str(), str.size() + 1);
  return true;
}

bool SplitJsonObject(const char* a_szText, size_t a_sizeText, std::vector<JsonMember>* a_pvecmembers) {
  if (a_pvecmembers != nullptr) a_pvecmembers->clear();
  // A zero inside the given length is refused, since the reader would take it for the end and
  // leave the rest unchecked.
  if (a_szText == nullptr || std::memchr(a_szText, 0, a_sizeText) != nullptr) return false;
  // A copy of its own: the reader looks one character ahead of where it
  // is, and stops at the terminator.
  const std::string str(a_szText, a_sizeText);
  ObjectReader reader(str.c_str());
  // Members are collected before the end of the text has been checked, so they go to a local list
  // first; on failure the caller's list stays empty.
  std::vector<JsonMember> vecmembers;
  if (!reader.Document(&vecmembers) || reader.Position() != a_sizeText) return false;
  if (a_pvecmembers != nullptr) *a_pvecmembers = std::move(vecmembers);
  return true;
}

}  // namespace cosusbhttp

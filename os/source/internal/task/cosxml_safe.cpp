/*
 * Escapes text for XML output and checks element names, both by walking the UTF-8 one code point
 * at a time through Decode. AppendXmlSafe replaces, escapes or copies what it finds and moves on
 * by the bytes it consumed, while IsNcName gives up at the first code point that does not fit.
 * Neither keeps state between calls.
 */
#include "internal/task/cosxml_safe.h"

#include "internal/core/cosstring_utf.h"

namespace cosxml {

namespace {

// The length of the UTF-8 sequence at a_pu (at most a_sizeLeft bytes) with
// its code point; 0 for a byte that starts no valid sequence.
size_t Decode(const unsigned char* a_pu, size_t a_sizeLeft, uint32_t* a_pu32) {
  return cosstring::Utf8Decode(reinterpret_cast<const char*>(a_pu), a_sizeLeft, a_pu32);
}

bool IsCharAllowed(uint32_t a_u32, bool a_bLineBreaks) {
  if (a_u32 == '\t') return true;
  if (a_u32 == '\n' || a_u32 == '\r') return a_bLineBreaks;
  return a_u32 >= 0x20 && a_u32 != 0x7F && a_u32 != 0xFFFE && a_u32 != 0xFFFF;
}

bool IsNameStart(uint32_t a_u32) {
  if ((a_u32 >= 'A' && a_u32 <= 'Z') || (a_u32 >= 'a' && a_u32 <= 'z') || a_u32 == '_') return true;
  // The gaps matter: 0xD7 and 0xF7 are the multiplication and division signs, 0x37E is the Greek
  // question mark. A colon matches nothing here either, which limits IsNcName to names without a
  // prefix.
  static const uint32_t s_au32Ranges[][2] = {{0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
                                             {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
                                             {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF}};
  for (const auto& r : s_au32Ranges) {
    if (a_u32 >= r[0] && a_u32 <= r[1]) return true;
  }
  return false;
}

bool IsNameChar(uint32_t a_u32) {
  return IsNameStart(a_u32) || a_u32 == '-' || a_u32 == '.' || (a_u32 >= '0' && a_u32 <= '9') || a_u32 == 0xB7 ||
         (a_u32 >= 0x300 && a_u32 <= 0x36F) || (a_u32 >= 0x203F && a_u32 <= 0x2040);
}

}  // namespace

void AppendXmlSafe(std::string* a_pstr, const char* a_pch, size_t a_size, uint32_t a_u32How) {
  const unsigned char* pu = reinterpret_cast<const unsigned char*>(a_pch);
  const unsigned char* puEnd = pu + a_size;
  const bool bCdata = (a_u32How & kSafeCdata) != 0;
  while (pu < puEnd) {
    uint32_t u32 = 0;
    size_t size = Decode(pu, size_t(puEnd - pu), &u32);
    const char* szAs = nullptr;
    if (size == 0 || !IsCharAllowed(u32, (a_u32How & kSafeLineBreaks) != 0)) {
      szAs = "?";
      // Only one byte is passed over, even for a longer character: U+FFFE is EF BF BE, and its two
      // trailing bytes then fail to decode, which gives three question marks in all.
      size = 1;
    } else if (bCdata) {
      // Two brackets end up in the first section and the '>' opens the next one, so a reader that
      // joins the sections gets the same three characters back.
      if (u32 == ']' && puEnd - pu >= 3 && pu[1] == ']' && pu[2] == '>') szAs = "]]]]><![CDATA[>", size = 3;
    } else {
      switch (u32) {
        case '&': szAs = "&amp;"; break;
        case '<': szAs = "&lt;"; break;
        case '>': szAs = "&gt;"; break;
        case '"': szAs = (a_u32How & kSafeQuotes) ? "&quot;" : nullptr; break;
        case '\'': szAs = (a_u32How & kSafeQuotes) ? "&apos;" : nullptr; break;
        default: break;
      }
    }
    if (szAs != nullptr) {
      *a_pstr += szAs;
    } else {
      a_pstr->append(reinterpret_cast<const char*>(pu), size);
    }
    pu += size;
  }
}

bool IsNcName(const char* a_pch, size_t a_size) {
  const unsigned char* pu = reinterpret_cast<const unsigned char*>(a_pch);
  if (a_size == 0) return false;
  for (size_t i = 0; i < a_size;) {
    uint32_t u32 = 0;
    const size_t size = Decode(pu + i, a_size - i, &u32);
    if (size == 0 || !(i == 0 ? IsNameStart(u32) : IsNameChar(u32))) return false;
    i += size;
  }
  return true;
}

}  // namespace cosxml

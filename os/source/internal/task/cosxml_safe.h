// Texts made safe for the XML the library writes: whatever a text holds, it
// cannot end its element or section early or make the document malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cosxml {

// How AppendXmlSafe writes a text.
constexpr uint32_t kSafeCdata = 1;       // inside "<![CDATA[...]]>": a "]]>" is split over two sections
constexpr uint32_t kSafeQuotes = 2;      // outside CDATA, '"' and '\'' as entities as well
constexpr uint32_t kSafeLineBreaks = 4;  // line feeds and carriage returns stay instead of becoming "?"

// Appends the a_size bytes: invalid UTF-8 and the characters XML 1.0 cannot
// hold (the C0 controls but tab, NUL among them, and U+FFFE, U+FFFF), and
// DEL, become "?"; outside CDATA '&', '<' and '>' are written as entities.
void AppendXmlSafe(std::string* a_pstr, const char* a_pch, size_t a_size, uint32_t a_u32How);

// True when the UTF-8 text is an XML name without a colon (an NCName of
// Namespaces in XML): a letter, '_' or another name start character of XML
// 1.0, then those, digits, '-', '.' and the other name characters.
bool IsNcName(const char* a_pch, size_t a_size);

}  // namespace cosxml

// The Wi-Fi tools' lines, read without system calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coslinuxtools {

// How a tool writes a network's name between the quotes of ESSID:"...".
enum class EssidText : uint8_t {
  Raw,        // the bytes as they are (iwgetid)
  IwEscaped,  // iwlist: non-ASCII and control bytes as "\xHH", upper case
};

// The name after ESSID:" up to the line's last double quote (or the line's
// end), as bytes: at most a_sizeMax, the tool's escapes decoded. False when
// the line has no ESSID:".
bool EssidOfLine(const char* a_szLine, EssidText a_essidtext, uint8_t* a_pbName, size_t a_sizeMax, size_t* a_psizeName);

}  // namespace coslinuxtools

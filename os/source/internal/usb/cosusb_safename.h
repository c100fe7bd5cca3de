// A device's serial number as one safe file-name component. Serial numbers
// come from the device and may hold anything; they end up in paths of files
// shared between processes, so they are never used raw unless harmless.
#pragma once

#include <cstddef>

namespace cosusb {

// Longest text SafeSerial writes, without its NUL.
constexpr size_t kSafeSerialMax = 96;

// Writes the serial as a component that holds only [A-Za-z0-9_.-], never
// "..", no leading dot, and at most kSafeSerialMax bytes. A serial that already is such a
// text stays as it is; any other byte becomes "%XX" (so distinct serials stay
// distinct); a result that would be too long keeps its head and ends in "~"
// and a 64-bit hash of the whole serial. a_sizeSerial bytes are read (NULs
// included). False (and an empty text) when a_sizeOut cannot hold the result.
bool SafeSerial(const char* a_pchSerial, size_t a_sizeSerial, char* a_szOut, size_t a_sizeOut);
// The same for a NUL-terminated serial; NULL reads as empty.
bool SafeSerial(const char* a_szSerial, char* a_szOut, size_t a_sizeOut);

}  // namespace cosusb

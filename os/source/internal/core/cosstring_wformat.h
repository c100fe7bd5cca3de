// The wide formatter behind SWcsPrintf: a wide printf-style format whose %s,
// %ls and %c take wide values and %hs, %hc narrow (UTF-8) ones; numbers are
// formatted by the C library one conversion at a time.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace cosstring {

constexpr int kWFormatTooLong = -1;
constexpr int kWFormatBadFormat = -2;

// The units written without the terminator, or one of the values above; on a
// failure the destination holds the empty text. a_sizeDst must not be 0.
int WideFormat(char16_t* a_wszDst, size_t a_sizeDst, const char16_t* a_wszFormat, va_list a_valist);

}  // namespace cosstring

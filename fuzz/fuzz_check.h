// What every fuzzer asserts with: a broken promise of the reader aborts, so
// that libFuzzer (and the corpus replay) reports the input.
#pragma once

#include <cstdlib>
#include <cstring>

namespace osfuzz {

inline void Check(bool a_bOk) {
  if (!a_bOk) std::abort();
}

// A fixed text field of a record is NUL-terminated within its size.
template <size_t N>
void Ends(const char (&a_sz)[N]) {
  Check(std::memchr(a_sz, 0, N) != nullptr);
}

}  // namespace osfuzz

// Test data that the shared-memory test and its peer both make: bytes from a
// xorshift generator, so that no stretch repeats at a ring's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace shmtest {

// Where a test's own named objects lie, handed to its peers.
inline constexpr char kNamedRootVariable[] = "OSTEST_NAMED_ROOT";

inline std::string Pattern(size_t a_size, uint32_t a_u32Seed = 0x9E3779B9u) {
  std::string str(a_size, '\0');
  uint32_t u32 = a_u32Seed;
  for (size_t i = 0; i < a_size; ++i) {
    u32 ^= u32 << 13;
    u32 ^= u32 >> 17;
    u32 ^= u32 << 5;
    str[i] = static_cast<char>(u32 >> 24);
  }
  return str;
}

}  // namespace shmtest

// Byte order of the wire and file formats, whatever the machine's own: the
// network's (big-endian) and the little-endian records, read and written a
// byte at a time so that no alignment is assumed.
#pragma once

#include <bit>
#include <cstdint>

namespace cosbyteorder {

constexpr uint16_t Swap16(uint16_t a_u16) { return static_cast<uint16_t>((a_u16 >> 8) | (a_u16 << 8)); }

constexpr uint32_t Swap32(uint32_t a_u32) {
  return (a_u32 >> 24) | ((a_u32 >> 8) & 0xFF00u) | ((a_u32 << 8) & 0xFF0000u) | (a_u32 << 24);
}

// A value in host order as it lies in memory in network order, and back.
constexpr uint16_t HostToNet16(uint16_t a_u16) {
  return std::endian::native == std::endian::big ? a_u16 : Swap16(a_u16);
}
constexpr uint32_t HostToNet32(uint32_t a_u32) {
  return std::endian::native == std::endian::big ? a_u32 : Swap32(a_u32);
}
constexpr uint16_t NetToHost16(uint16_t a_u16) { return HostToNet16(a_u16); }
constexpr uint32_t NetToHost32(uint32_t a_u32) { return HostToNet32(a_u32); }

constexpr uint16_t LoadBe16(const uint8_t* a_pu8) { return static_cast<uint16_t>((a_pu8[0] << 8) | a_pu8[1]); }

constexpr uint32_t LoadBe32(const uint8_t* a_pu8) {
  return (static_cast<uint32_t>(a_pu8[0]) << 24) | (static_cast<uint32_t>(a_pu8[1]) << 16) |
         (static_cast<uint32_t>(a_pu8[2]) << 8) | a_pu8[3];
}

constexpr void StoreBe16(uint8_t* a_pu8, uint16_t a_u16) {
  a_pu8[0] = static_cast<uint8_t>(a_u16 >> 8);
  a_pu8[1] = static_cast<uint8_t>(a_u16);
}

constexpr void StoreBe32(uint8_t* a_pu8, uint32_t a_u32) {
  for (int i = 0; i < 4; ++i) a_pu8[i] = static_cast<uint8_t>(a_u32 >> (8 * (3 - i)));
}

constexpr uint16_t LoadLe16(const uint8_t* a_pu8) { return static_cast<uint16_t>(a_pu8[0] | (a_pu8[1] << 8)); }

constexpr uint32_t LoadLe32(const uint8_t* a_pu8) {
  return static_cast<uint32_t>(a_pu8[0]) | (static_cast<uint32_t>(a_pu8[1]) << 8) |
         (static_cast<uint32_t>(a_pu8[2]) << 16) | (static_cast<uint32_t>(a_pu8[3]) << 24);
}

constexpr uint64_t LoadLe64(const uint8_t* a_pu8) {
  return static_cast<uint64_t>(LoadLe32(a_pu8)) | (static_cast<uint64_t>(LoadLe32(a_pu8 + 4)) << 32);
}

constexpr void StoreLe16(uint8_t* a_pu8, uint16_t a_u16) {
  a_pu8[0] = static_cast<uint8_t>(a_u16);
  a_pu8[1] = static_cast<uint8_t>(a_u16 >> 8);
}

constexpr void StoreLe32(uint8_t* a_pu8, uint32_t a_u32) {
  for (int i = 0; i < 4; ++i) a_pu8[i] = static_cast<uint8_t>(a_u32 >> (8 * i));
}

constexpr void StoreLe64(uint8_t* a_pu8, uint64_t a_u64) {
  for (int i = 0; i < 8; ++i) a_pu8[i] = static_cast<uint8_t>(a_u64 >> (8 * i));
}

}  // namespace cosbyteorder

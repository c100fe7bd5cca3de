/*
 * Builds a ping packet, matches a received message against it, and decides whether a computer name
 * is in-house. The caller must keep the identifier, sequence and asked address, since the reply
 * test compares all three. Nothing is remembered between calls.
 */
#include "internal/task/cossocketnet_impl.h"

#include <cstring>
#include <string>

#include "internal/core/cosbyteorder.h"
#include "os_cosencode.h"
#include "os_cosstring.h"

namespace cossocketnet {

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kHeaderSize = 8;

}  // namespace

const InHouseNetwork kInHouseNetwork = {".tavrok.internal",
                                        {"build.tavrok.internal", "files.tavrok.internal", "logs.tavrok.internal"}};

void BuildEchoRequest(uint8_t (&a_au8)[kEchoSize], uint16_t a_u16Id, uint16_t a_u16Sequence, uint32_t a_u32Counter) {
  // Zeroes the checksum bytes 2 and 3, which must count as zero while the sum is taken.
  std::memset(a_au8, 0, sizeof(a_au8));
  a_au8[0] = kEchoRequest;
  cosbyteorder::StoreBe16(a_au8 + 4, a_u16Id);
  cosbyteorder::StoreBe16(a_au8 + 6, a_u16Sequence);
  std::memcpy(a_au8 + 8, &a_u32Counter, 4);
  const uint32_t u32Fill = 0xDEADBEEF;
  for (size_t ii = 12; ii < kEchoSize; ii += 4) std::memcpy(a_au8 + ii, &u32Fill, 4);
  // Summed over little-endian words, so stored the same way.
  const uint16_t u16Sum = OsMemChecksum(a_au8, sizeof(a_au8));
  a_au8[2] = static_cast<uint8_t>(u16Sum);
  a_au8[3] = static_cast<uint8_t>(u16Sum >> 8);
}

bool IsEchoReply(const uint8_t* a_pu8, size_t a_sizeMessage, uint16_t a_u16Id, uint16_t a_u16Sequence,
                 uint32_t a_u32FromNet, uint32_t a_u32AskedNet) {
  // The tests below read up to byte 7, and the pointer must already be past any IP header.
  if (a_pu8 == nullptr || a_sizeMessage < kHeaderSize) return false;
  return a_pu8[0] == kEchoReply && a_pu8[1] == 0 && cosbyteorder::LoadBe16(a_pu8 + 4) == a_u16Id &&
         cosbyteorder::LoadBe16(a_pu8 + 6) == a_u16Sequence && a_u32FromNet == a_u32AskedNet;
}

bool IsInHouse(const char* a_szComputer, const InHouseNetwork& a_network, ResolvesFn a_pfnResolves) {
  if (a_szComputer != nullptr && a_szComputer[0] != 0) {
    if (StrEndsWith(a_szComputer, a_network.szSuffix, true)) return true;
    if (std::strchr(a_szComputer, '.') != nullptr) return false;
    // With the in-house suffix, "build" is looked up as "build.tavrok.internal".
    const std::string strName = std::string(a_szComputer) + a_network.szSuffix;
    if (a_pfnResolves(strName.c_str())) return true;
  }
  // Reached with a null or empty name, or a bare one that failed to resolve; the first host found
  // ends the search.
  for (const char* szHost : a_network.aszHosts) {
    if (a_pfnResolves(szHost)) return true;
  }
  return false;
}

}  // namespace cossocketnet

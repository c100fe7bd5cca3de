/*
 * Checks fixed-order loads and stores against bytes spelled out in each test, so the expected
 * values do not depend on the host's own byte order. The host and network conversions are judged
 * by their image in memory, copied out with memcpy, and then turned back. The last test ties the
 * multicast group constant to the address text that the socket layer parses.
 */
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

// The helper is private to the library.
#include "internal/core/cosbyteorder.h"
#include "osp_mdnssocket.h"
#include "osp_socket.h"

namespace {

TEST(ByteOrder, BigEndianReadsAndWritesTheHighByteFirst) {
  const uint8_t au8[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(0x1234u, cosbyteorder::LoadBe16(au8));
  EXPECT_EQ(0x12345678u, cosbyteorder::LoadBe32(au8));
  uint8_t au8Out[4] = {};
  cosbyteorder::StoreBe32(au8Out, 0x12345678u);
  EXPECT_EQ(0, std::memcmp(au8, au8Out, 4));
  cosbyteorder::StoreBe16(au8Out, 0xABCDu);
  EXPECT_EQ(0xAB, au8Out[0]);
  EXPECT_EQ(0xCD, au8Out[1]);
}

TEST(ByteOrder, LittleEndianReadsAndWritesTheLowByteFirst) {
  const uint8_t au8[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(0x0201u, cosbyteorder::LoadLe16(au8));
  EXPECT_EQ(0x04030201u, cosbyteorder::LoadLe32(au8));
  EXPECT_EQ(0x8807060504030201ull, cosbyteorder::LoadLe64(au8));
  uint8_t au8Out[8] = {};
  cosbyteorder::StoreLe64(au8Out, 0x8807060504030201ull);
  EXPECT_EQ(0, std::memcmp(au8, au8Out, 8));
  cosbyteorder::StoreLe32(au8Out, 0xA1B2C3D4u);
  EXPECT_EQ(0xD4, au8Out[0]);
  EXPECT_EQ(0xA1, au8Out[3]);
  cosbyteorder::StoreLe16(au8Out, 0x1122u);
  EXPECT_EQ(0x22, au8Out[0]);
  EXPECT_EQ(0x11, au8Out[1]);
}

TEST(ByteOrder, NetworkOrderLiesInMemoryHighByteFirst) {
  const uint32_t u32 = cosbyteorder::HostToNet32(0x0A000001u);
  uint8_t au8[4];
  std::memcpy(au8, &u32, 4);
  EXPECT_EQ(0x0A000001u, cosbyteorder::LoadBe32(au8));
  EXPECT_EQ(0x0A000001u, cosbyteorder::NetToHost32(u32));
  // 0x14E9 is 5353, the mDNS port; its bytes must lie in memory as 0x14, 0xE9.
  const uint16_t u16 = cosbyteorder::HostToNet16(0x14E9u);
  uint8_t au8Port[2];
  std::memcpy(au8Port, &u16, 2);
  EXPECT_EQ(0x14E9u, cosbyteorder::LoadBe16(au8Port));
  EXPECT_EQ(0x14E9u, cosbyteorder::NetToHost16(u16));
}

TEST(ByteOrder, TheMulticastGroupInNetworkOrderIsItsText) {
  uint32_t u32 = 0;
  ASSERT_EQ(0, osp::InetFromText(osp::kFamilyInet, "224.0.0.251", &u32));
  // The parser answers in network order, so the host-order constant is converted before the
  // comparison.
  EXPECT_EQ(u32, cosbyteorder::HostToNet32(osp::kMdnsGroup4));
}

}  // namespace

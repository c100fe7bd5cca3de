// The other end of a ring for the ring-buffer tests (peer "ring"):
//   read FILE BYTES   connect as the reader, read BYTES bytes of the test
//                     stream in varying slices, check them
//   write FILE BYTES  connect as the writer, write BYTES bytes of the test
//                     stream in varying records
// Prints "user <text>" (the user area as found) and then "ok" or
// "bad <position>"; exits 0 only after "ok".
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "os_cosmem.h"
#include "os_cosringbuffer.h"
#include "peer_process.h"

namespace {

// Not periodic in 256, so a slice out of order shows.
uint8_t StreamByte(uint64_t a_u64Pos) { return static_cast<uint8_t>((a_u64Pos * 131u) ^ (a_u64Pos >> 9)); }

bool PastDeadline(const timespec& a_tsEnd) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec > a_tsEnd.tv_sec;
}

}  // namespace

OS_TEST_PEER(ring) {
  if (argc < 4) return 2;
  COsMem osmem(OS_MEMMETHOD_MALLOC, true);
  const bool bWriter = std::strcmp(argv[1], "write") == 0;
  const uint64_t u64Bytes = std::strtoull(argv[3], nullptr, 10);
  timespec tsEnd{};
  ::clock_gettime(CLOCK_MONOTONIC, &tsEnd);
  tsEnd.tv_sec += 60;  // a stuck partner ends the peer, not the test run

  COsRingBuffer ring;
  EOSSTS eossts = OS_STS_BUSY;
  while ((eossts = ring.Connect(argv[2], bWriter)) == OS_STS_BUSY && !PastDeadline(tsEnd)) sched_yield();
  if (eossts != OS_STS_SUCCESS) {
    std::printf("connect %d\n", static_cast<int>(eossts));
    return 1;
  }
  char szUser[65] = {};
  while ((eossts = ring.UserAreaRead(szUser, 64, nullptr)) == OS_STS_BUSY) sched_yield();
  std::printf("user %s\n", szUser);
  std::fflush(stdout);

  std::vector<uint8_t> buffer(4096);
  uint64_t u64Pos = 0;
  uint32_t u32Step = 0;
  while (u64Pos < u64Bytes) {
    if (PastDeadline(tsEnd)) {
      std::printf("timeout %llu\n", static_cast<unsigned long long>(u64Pos));
      return 1;
    }
    // Slices from 1 byte to more than a ring holds.
    const uint32_t u32Slice = 1 + (u32Step++ * 2654435761u) % static_cast<uint32_t>(buffer.size());
    uint32_t u32Done = 0;
    if (bWriter) {
      const uint32_t u32Len = static_cast<uint32_t>(u64Bytes - u64Pos < u32Slice ? u64Bytes - u64Pos : u32Slice);
      for (uint32_t i = 0; i < u32Len; ++i) buffer[i] = StreamByte(u64Pos + i);
      uint32_t u32Off = 0;
      while (u32Off < u32Len && !PastDeadline(tsEnd)) {
        eossts = ring.Write(buffer.data(), u32Off, u32Len - u32Off, &u32Done);
        if (eossts == OS_STS_SUCCESS) {
          u32Off += u32Done;
        } else if (eossts == OS_STS_BUSY || eossts == OS_STS_NODATA) {
          sched_yield();
        } else {
          std::printf("write %d\n", static_cast<int>(eossts));
          return 1;
        }
      }
      u64Pos += u32Off;
    } else {
      eossts = ring.Read(buffer.data(), 0, u32Slice, &u32Done, nullptr);
      if (eossts == OS_STS_BUSY || eossts == OS_STS_NODATA) {
        sched_yield();
        continue;
      }
      if (eossts != OS_STS_SUCCESS) {
        std::printf("read %d\n", static_cast<int>(eossts));
        return 1;
      }
      for (uint32_t i = 0; i < u32Done; ++i) {
        if (buffer[i] != StreamByte(u64Pos + i)) {
          std::printf("bad %llu\n", static_cast<unsigned long long>(u64Pos + i));
          return 1;
        }
      }
      u64Pos += u32Done;
    }
  }
  std::printf("ok\n");
  return 0;
}

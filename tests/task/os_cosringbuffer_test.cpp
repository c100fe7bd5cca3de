/*
 * Checks a ring in shared memory that carries data as records from one writer to one reader, first
 * between two real processes and then through several objects in one. One role creates the ring
 * and the other connects to the same file; Write and Read then move records, beside a separate
 * 64-byte user area. The tests lean on one layout: an 88-byte header, then a record area 16 bytes
 * larger than the requested size. A record is a 16-byte header plus its data, rounded up to a
 * multiple of 8, so one data byte costs 24. Tests that tamper write straight into that layout
 * through a second mapping or the file.
 */
#include "os_cosringbuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_cosmemshared.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// The same stream the peer writes and checks.
uint8_t StreamByte(uint64_t a_u64Pos) { return static_cast<uint8_t>((a_u64Pos * 131u) ^ (a_u64Pos >> 9)); }

// Ring files live in the backing the test asks for: the file itself, or a
// page-file section reached through a link text in the file.
class Ring : public ::testing::Test {
 protected:
  void UseMode(EOSSHAREDMODE a_eosmode) { OsMemSetSharedMode(a_eosmode); }
  // Puts the plain file backing back before each test, so the page-file choice of one RingStream
  // case does not carry over into the next test.
  void SetUp() override { UseMode(OS_SHAREDMODE_MAPFILEASNEEDED); }

  // A second view of the same memory, for tampering with it.
  uint8_t* RawView() {
    // The status is only there to satisfy the call; callers look for a null pointer instead. What
    // is returned must go back through FreeView.
    EOSSTS eossts = OS_STS_FAIL;
    return static_cast<uint8_t*>(OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, m_strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE,
                                                  0, __FILE__, __LINE__, &eossts));
  }
  void FreeView(uint8_t* a_pu8) { OsMemFree(a_pu8, __FILE__, __LINE__, OS_LOG_MEM, true); }
  // Copied bytewise because header fields sit at offsets such as 2, 6 and 14, which are not
  // aligned for a 32-bit store.
  static void Put32(uint8_t* a_pu8, uint32_t a_u32) { std::memcpy(a_pu8, &a_u32, 4); }

  // Members are built in this order and destroyed in reverse, so the log and the memory outlive
  // the folder, and m_dir exists before m_strFile asks it for a path.
  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  std::string m_strFile = m_dir.File("ring.bin");
};

// ---- two processes

struct StreamCase {
  // The backing is set in the parent only. The peer is given just the file name, so it has to find
  // the memory from what the file holds.
  EOSSHAREDMODE eosmode;
  bool bParentWrites;
};

class RingStream : public Ring, public ::testing::WithParamInterface<StreamCase> {};

// The parent creates the ring in one role and the peer process connects in the other. Both compute
// the same byte stream from the position alone, so each side can check or produce any slice
// without exchanging anything else.
TEST_P(RingStream, TwoProcessesCarryMoreThanTheRingHoldsIntactAndInOrder) {
  UseMode(GetParam().eosmode);
  const bool bWriter = GetParam().bParentWrites;
  // An odd data size: the ring wraps through every alignment many times.
  COsRingBuffer ring;
  ASSERT_EQ(OS_STS_SUCCESS, ring.Create(m_strFile.c_str(), bWriter, 1001));
  // Written before the peer starts, because the peer reads the user area first and prints it. The
  // size includes the terminating zero, so the peer gets a complete string.
  const std::string strUser = "pid=" + std::to_string(::getpid());
  ASSERT_EQ(OS_STS_SUCCESS, ring.UserAreaWrite(strUser.c_str(), static_cast<uint32_t>(strUser.size() + 1), nullptr));

  // About 300 times what the ring holds, so neither side can finish without the other making room
  // or supplying data.
  const uint64_t u64Bytes = 300000;
  ostest::PeerProcess peer;
  ASSERT_TRUE(peer.Start("ring", {bWriter ? "read" : "write", m_strFile, std::to_string(u64Bytes)}));

  std::vector<uint8_t> buffer(1500);
  uint64_t u64Pos = 0;
  uint32_t u32Step = 0;
  // UINT64_MAX means that no byte has differed so far; a real position stays below u64Bytes.
  uint64_t u64Bad = UINT64_MAX;
  int iStatus = 0;
  bool bPeerGone = false;
  while (u64Pos < u64Bytes && u64Bad == UINT64_MAX && !bPeerGone) {
    // The slices run 1, 4, 7 and so on up to 1498, then start again, since 40503 leaves 3 when
    // divided by 1500. The largest exceed the ring's 1001 bytes, so a write may be taken only in
    // part.
    const uint32_t u32Slice = 1 + (u32Step++ * 40503u) % static_cast<uint32_t>(buffer.size());
    uint32_t u32Done = 0;
    EOSSTS eossts = OS_STS_FAIL;
    if (bWriter) {
      const uint32_t u32Len = static_cast<uint32_t>(std::min<uint64_t>(u32Slice, u64Bytes - u64Pos));
      // The slice is built afresh from u64Pos on each turn. After a busy answer or a partial write
      // the next turn therefore continues at the first byte not yet accepted, even though its
      // length differs.
      for (uint32_t i = 0; i < u32Len; ++i) buffer[i] = StreamByte(u64Pos + i);
      eossts = ring.Write(buffer.data(), 0, u32Len, &u32Done);
    } else {
      eossts = ring.Read(buffer.data(), 0, u32Slice, &u32Done, nullptr);
      for (uint32_t i = 0; eossts == OS_STS_SUCCESS && i < u32Done; ++i) {
        if (buffer[i] != StreamByte(u64Pos + i)) u64Bad = u64Pos + i;
      }
    }
    if (eossts == OS_STS_SUCCESS) {
      u64Pos += u32Done;
    } else {
      // Busy (the other side holds the lock) and no data (ring full for a writer, empty for a
      // reader) are the normal reasons to try again. Another status is a failure and stops the
      // test at once.
      ASSERT_TRUE(eossts == OS_STS_BUSY || eossts == OS_STS_NODATA) << eossts;
      // A peer that failed ends the test instead of leaving us waiting.
      bPeerGone = peer.Exited(&iStatus);
      sched_yield();
    }
  }
  // Reading to the end of the pipe waits until the peer has closed its output, and collects its
  // verdict for the messages below.
  std::string strOut;
  char ac[256];
  ssize_t ss = 0;
  while ((ss = ::read(peer.iStdout, ac, sizeof(ac))) > 0) strOut.append(ac, static_cast<size_t>(ss));
  // Once Exited has reported the end it has already filled in the status, so the peer is waited
  // for here only if that did not happen.
  if (!bPeerGone) iStatus = peer.Reap();
  EXPECT_EQ(UINT64_MAX, u64Bad);
  EXPECT_EQ(u64Bytes, u64Pos);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << strOut;
  EXPECT_EQ("user " + strUser + "\nok\n", strOut);
}

// Both backings with both directions, so each role is played once by the creator and once by the
// connecting process on either backing.
INSTANTIATE_TEST_SUITE_P(Backings, RingStream,
                         ::testing::Values(StreamCase{OS_SHAREDMODE_MAPFILEASNEEDED, true},
                                           StreamCase{OS_SHAREDMODE_MAPFILEASNEEDED, false},
                                           StreamCase{OS_SHAREDMODE_MAPPAGEFILEASNEEDED, true},
                                           StreamCase{OS_SHAREDMODE_MAPPAGEFILEASNEEDED, false}));

// ---- full and empty

TEST_F(Ring, EmptyRingHasNoDataAndAFullRingWouldBlockUntilRead) {
  COsRingBuffer writer, reader;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 0x20000));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  uint8_t au8[64];
  // An empty ring is answered with NODATA, not with success and a count of zero, so callers can
  // tell it from a read that delivered something.
  EXPECT_EQ(OS_STS_NODATA, reader.Read(au8, 0, sizeof(au8), nullptr, nullptr));
  EXPECT_EQ(0u, reader.Peek());

  std::vector<uint8_t> data(0x30000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = StreamByte(i);
  uint32_t u32Written = 0;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(data.data(), 0, static_cast<uint32_t>(data.size()), &u32Written));
  // A write larger than the ring is cut, not refused: 0x20000 data bytes plus the 16-byte record
  // header fill the record area of 0x20010 exactly. The caller must use the count to go on.
  EXPECT_EQ(0x20000u, u32Written);
  EXPECT_EQ(OS_STS_NODATA, writer.Write(data.data(), u32Written, 1, nullptr));
  EXPECT_EQ(0x20000u, reader.Peek());

  // The reader frees room; the rest of the data follows on from the offset.
  std::vector<uint8_t> got(0x30000);
  uint32_t u32Read = 0, u32Left = 0;
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(got.data(), 0, 0x30000, &u32Read, &u32Left));
  EXPECT_EQ(0x20000u, u32Read);
  EXPECT_EQ(0u, u32Left);
  EXPECT_EQ(OS_STS_NODATA, reader.Read(au8, 0, sizeof(au8), nullptr, nullptr));
  uint32_t u32Rest = 0;
  // Starts at u32Written, the first byte the earlier write left out; 0x20000 + 0x10000 gives the
  // full 0x30000, which the last comparison checks as one piece.
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(data.data(), u32Written, 0x10000, &u32Rest));
  ASSERT_EQ(0x10000u, u32Rest);
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(got.data(), u32Read, 0x10000, &u32Rest, nullptr));
  EXPECT_EQ(0x10000u, u32Rest);
  EXPECT_EQ(data, got);
}

TEST_F(Ring, RingFullOfSmallestRecordsIsNotEmptyAndGivesThemBackInOrder) {
  // Room for exactly 256 one-byte records (24 bytes each): when full, both
  // offsets and both counters are equal, as in an empty ring.
  COsRingBuffer writer, reader;
  // The record area is the requested size plus 16: 256 * 24 - 16 + 16 = 6144 bytes, which 256
  // records of 24 bytes fill with nothing left over.
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 256 * 24 - 16));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  for (int i = 0; i < 256; ++i) {
    const uint8_t u8 = static_cast<uint8_t>(i);
    ASSERT_EQ(OS_STS_SUCCESS, writer.Write(&u8, 0, 1, nullptr)) << i;
  }
  const uint8_t u8More = 0;
  // With equal offsets the answer has to come from the free count in the header: zero here, the
  // whole record area in an empty ring.
  EXPECT_EQ(OS_STS_NODATA, writer.Write(&u8More, 0, 1, nullptr));
  for (int i = 0; i < 256; ++i) {
    uint8_t au8[4] = {};
    uint32_t u32Read = 0;
    ASSERT_EQ(OS_STS_SUCCESS, reader.Read(au8, 0, sizeof(au8), &u32Read, nullptr)) << i;
    ASSERT_EQ(1u, u32Read);
    ASSERT_EQ(i, au8[0]);
  }
  uint8_t au8[4];
  EXPECT_EQ(OS_STS_NODATA, reader.Read(au8, 0, sizeof(au8), nullptr, nullptr));
}

TEST_F(Ring, RingFullJustBeforeTheTailWouldBlockUntilRead) {
  // 80 bytes of record area; the second 56-byte record fills it and leaves
  // the writer at the 8-byte tail, where no record header fits.
  COsRingBuffer writer, reader;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 64));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  uint8_t au8[56], au8Got[64];
  for (int i = 0; i < 56; ++i) au8[i] = static_cast<uint8_t>(i);
  uint32_t u32 = 0;
  // 16 + 56 = 72 bytes, so the writer stops at 72 of 80. The next record cannot start in the last
  // 8 bytes and begins at 0 again; skipped tail and record together use 8 + 72 = 80, which is the
  // full ring tested below.
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(au8, 0, 56, &u32));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(au8Got, 0, 64, &u32, nullptr));
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(au8, 0, 56, &u32));
  ASSERT_EQ(56u, u32);
  EXPECT_EQ(OS_STS_NODATA, writer.Write(au8, 0, 1, nullptr));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(au8Got, 0, 64, &u32, nullptr));
  ASSERT_EQ(56u, u32);
  EXPECT_EQ(0, std::memcmp(au8, au8Got, 56));
  // Reading the second record must give back the skipped tail as well: this one again needs all 80
  // bytes and would not fit if those 8 had been lost.
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(au8, 0, 56, &u32));
  EXPECT_EQ(56u, u32);
}

TEST_F(Ring, RecordsCrossingTheEndOfTheFileComeBackWhole) {
  // 80 bytes of record area: every length below lands the next record
  // somewhere new, across the end of the file and over the short tail that
  // no record header fits in.
  COsRingBuffer writer, reader;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 64));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  // The first three take 56, 56 and 40 bytes. The writer goes from 0 to 56, then across the end to
  // 32, then to 72, where the 8-byte tail is too short for a header and the fourth record starts
  // at 0.
  const uint32_t au32Lengths[] = {40, 40, 24, 10, 56, 1, 33, 17, 8, 9, 56, 55, 2, 47};
  uint64_t u64Pos = 0;
  for (int iRound = 0; iRound < 3; ++iRound) {
    for (uint32_t u32Len : au32Lengths) {
      std::vector<uint8_t> data(u32Len), got(100, 0xEE);
      for (uint32_t i = 0; i < u32Len; ++i) data[i] = StreamByte(u64Pos + i);
      u64Pos += u32Len;
      // u32Left starts at 99 so that the zero expected later must have been stored by Read.
      uint32_t u32Written = 0, u32Read = 0, u32Left = 99;
      ASSERT_EQ(OS_STS_SUCCESS, writer.Write(data.data(), 0, u32Len, &u32Written));
      ASSERT_EQ(u32Len, u32Written);
      ASSERT_EQ(u32Len, reader.Peek());
      ASSERT_EQ(OS_STS_SUCCESS, reader.Read(got.data(), 0, static_cast<uint32_t>(got.size()), &u32Read, &u32Left));
      ASSERT_EQ(u32Len, u32Read);
      EXPECT_EQ(0u, u32Left);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << "length " << u32Len;
      // The byte after the data still has its fill value, so Read copied the record's length and
      // not its padding or the size of the buffer.
      EXPECT_EQ(0xEE, got[u32Len]);
    }
  }
}

TEST_F(Ring, SmallReadsTakeARecordInPartsAtTheCallersOffset) {
  COsRingBuffer writer, reader;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 256));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  const char szData[] = "abcdefghijklmnopqrstuvwxy";  // 25 bytes
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(szData, 0, 25, nullptr));
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write(szData, 3, 2, nullptr));  // "de", the next record
  // Reads of 10 bytes from a 25-byte record give 10, 10 and 5. The last one stops at the record's
  // end although the next record is waiting, and Peek likewise counts only what is left of the
  // current record.
  struct {
    uint32_t u32Read, u32Left;
  } const aexpect[] = {{10, 15}, {10, 5}, {5, 0}};
  char acGot[32] = {};
  uint32_t u32At = 0;
  for (const auto& e : aexpect) {
    EXPECT_EQ(25 - u32At, reader.Peek());
    uint32_t u32Read = 0, u32Left = 0;
    // The offset applies to the caller's buffer, so the parts line up in acGot; the position
    // within the record is kept by the ring.
    ASSERT_EQ(OS_STS_SUCCESS, reader.Read(acGot, u32At, 10, &u32Read, &u32Left));
    EXPECT_EQ(e.u32Read, u32Read);
    EXPECT_EQ(e.u32Left, u32Left);
    u32At += u32Read;
  }
  EXPECT_STREQ(szData, acGot);
  uint32_t u32Read = 0;
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(acGot, 0, 10, &u32Read, nullptr));
  EXPECT_EQ(2u, u32Read);
  EXPECT_EQ(0, std::memcmp(acGot, "de", 2));
}

// ---- the user area

TEST_F(Ring, UserAreaCarriesUpToSixtyFourBytesBetweenTheRoles) {
  COsRingBuffer writer, reader;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 256));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  EXPECT_EQ(64, reader.GetUserAreaSize());
  uint8_t au8Data[100];
  // Values run from 1 to 100 and are never zero, so a zero just behind the moved bytes proves that
  // nothing more was copied.
  for (int i = 0; i < 100; ++i) au8Data[i] = static_cast<uint8_t>(i + 1);
  // A request for 100 bytes is cut to the area's 64 and still succeeds; the count tells the
  // caller.
  struct {
    uint32_t u32Size, u32Moved;
  } const acases[] = {{5, 5}, {64, 64}, {100, 64}};
  for (const auto& c : acases) {
    uint8_t au8Got[100] = {};
    uint32_t u32Written = 0, u32Read = 0;
    // Either role may write it; the records are untouched.
    ASSERT_EQ(OS_STS_SUCCESS, reader.UserAreaWrite(au8Data, c.u32Size, &u32Written));
    ASSERT_EQ(OS_STS_SUCCESS, writer.UserAreaRead(au8Got, c.u32Size, &u32Read));
    EXPECT_EQ(c.u32Moved, u32Written);
    EXPECT_EQ(c.u32Moved, u32Read);
    EXPECT_EQ(0, std::memcmp(au8Data, au8Got, c.u32Moved));
    EXPECT_EQ(0, au8Got[c.u32Moved]);
  }
  EXPECT_EQ(0u, reader.Peek());
  COsRingBuffer none;
  EXPECT_EQ(OS_STS_FAIL, none.UserAreaWrite(au8Data, 5, nullptr));
  EXPECT_EQ(OS_STS_FAIL, none.UserAreaRead(au8Data, 5, nullptr));
  EXPECT_TRUE(m_log.Has("memory not created/connected"));
}

// ---- roles and misuse

TEST_F(Ring, EachRoleIsClaimedOnceAndStaysClaimedAfterDisconnect) {
  COsRingBuffer writer, reader, other;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 256));
  EXPECT_EQ(OS_STS_FAIL, other.Connect(m_strFile.c_str(), true));
  EXPECT_TRUE(m_log.Has("writer process is already in use"));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  // The same object was refused as writer just before. That the log now names the reader role
  // shows the failed attempt left it free to try again.
  EXPECT_EQ(OS_STS_FAIL, other.Connect(m_strFile.c_str(), false));
  EXPECT_TRUE(m_log.Has("reader process is already in use"));
  reader.Disconnect();
  EXPECT_EQ(OS_STS_FAIL, reader.Read(nullptr, 0, 1, nullptr, nullptr));
  // Disconnecting does not hand the role back: the claim stays with the ring, so a new reader is
  // refused although nobody is reading.
  EXPECT_EQ(OS_STS_FAIL, other.Connect(m_strFile.c_str(), false));
  // These two fail for another reason: an object that already has a ring takes no second one,
  // whether by Create or by Connect.
  EXPECT_EQ(OS_STS_FAIL, writer.Create(m_strFile.c_str(), true, 256));
  EXPECT_EQ(OS_STS_FAIL, writer.Connect(m_strFile.c_str(), true));
  EXPECT_TRUE(m_log.Has("memory already created or connected to"));
}

TEST_F(Ring, MisuseAnswersOneAndChangesNothing) {
  COsRingBuffer writer, reader, none;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 256));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  uint8_t au8[8] = {1, 2, 3};
  EXPECT_EQ(OS_STS_FAIL, reader.Write(au8, 0, 3, nullptr));
  EXPECT_EQ(OS_STS_FAIL, writer.Write(nullptr, 0, 3, nullptr));
  EXPECT_EQ(OS_STS_FAIL, writer.Write(au8, 0, 0, nullptr));
  EXPECT_EQ(OS_STS_FAIL, none.Write(au8, 0, 3, nullptr));
  EXPECT_TRUE(m_log.Has("memory not created/connected OR not setup as writer"));
  EXPECT_EQ(OS_STS_FAIL, writer.Read(au8, 0, 8, nullptr, nullptr));
  EXPECT_EQ(OS_STS_FAIL, reader.Read(nullptr, 0, 8, nullptr, nullptr));
  EXPECT_EQ(OS_STS_FAIL, reader.Read(au8, 0, 0, nullptr, nullptr));
  // Peek has no status to return, so an object that is not the reader gets 0, the same as for an
  // empty ring.
  EXPECT_EQ(0u, writer.Peek());
  EXPECT_TRUE(m_log.Has("memory not created/connected OR not setup as reader"));
  // None of the refused writes left a record behind, otherwise this read would find it.
  EXPECT_EQ(OS_STS_NODATA, reader.Read(au8, 0, 8, nullptr, nullptr));

  // With the 88-byte header and the extra 16 bytes this comes to 0x80000000, one more than a
  // signed 32-bit number can hold, so it is the smallest size that must be refused.
  EXPECT_EQ(OS_STS_FAIL, none.Create(m_dir.File("big").c_str(), true, 0x7FFFFFFFu - 88 - 15));
  EXPECT_TRUE(m_log.Has("requested size too large"));
  EXPECT_EQ(OS_STS_FAIL, none.Create(nullptr, true, 16));
  EXPECT_EQ(OS_STS_FAIL, none.Connect(m_dir.File("missing").c_str(), true));
  EXPECT_TRUE(m_log.Has("unable to map view of file"));
}

// ---- the lock

TEST_F(Ring, HeldLockAnswersBusyForEveryLockingOperation) {
  COsRingBuffer writer, reader, late;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 256));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  // A record is waiting, so the busy answer to the read below cannot be confused with an empty
  // ring, and Peek has something to count.
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write("x", 0, 1, nullptr));

  // Another open of the file holds its first byte, as the other process would.
  const int iFd = ::open(m_strFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(iFd, 0);
  // The lock belongs to this open of the file, not to the process, so it conflicts with the ring's
  // lock even inside one process. The structure is zeroed because such locks require a process id
  // of 0. Closing the descriptor releases it.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ASSERT_EQ(0, ::fcntl(iFd, F_OFD_SETLK, &fl));
  uint8_t au8[8];
  EXPECT_EQ(OS_STS_BUSY, writer.Write("y", 0, 1, nullptr));
  EXPECT_EQ(OS_STS_BUSY, reader.Read(au8, 0, 8, nullptr, nullptr));
  EXPECT_EQ(OS_STS_BUSY, reader.UserAreaRead(au8, 8, nullptr));
  EXPECT_EQ(OS_STS_BUSY, writer.UserAreaWrite(au8, 8, nullptr));
  EXPECT_EQ(1u, reader.Peek());  // takes no lock
  ::close(iFd);

  uint32_t u32Read = 0;
  // The record is intact: the busy answers neither consumed it nor added the refused "y".
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(au8, 0, 8, &u32Read, nullptr));
  EXPECT_EQ(1u, u32Read);
  EXPECT_EQ('x', au8[0]);
}

// ---- a corrupt or hostile file

struct Corruption {
  const char* szWhat;
  uint32_t u32Offset;  // in the header
  uint32_t u32Value;
  uint32_t u32Size;  // 1 or 4 bytes
  const char* szMessage;
};

class RingCorrupt : public Ring, public ::testing::WithParamInterface<Corruption> {};

TEST_P(RingCorrupt, HeaderIsRefusedByConnectAndByTheRoleAlreadyIn) {
  const Corruption& c = GetParam();
  COsRingBuffer reader, writer;
  // Created as reader so that the writer role stays free; the connection below then fails because
  // of the header and not because of a claimed role.
  ASSERT_EQ(OS_STS_SUCCESS, reader.Create(m_strFile.c_str(), false, 0x1000));
  uint8_t* pu8 = RawView();
  ASSERT_NE(nullptr, pu8);
  if (c.u32Size == 1) {
    pu8[c.u32Offset] = static_cast<uint8_t>(c.u32Value);
  } else {
    Put32(pu8 + c.u32Offset, c.u32Value);
  }
  EXPECT_EQ(OS_STS_FAIL, writer.Connect(m_strFile.c_str(), true)) << c.szWhat;
  EXPECT_TRUE(m_log.Has(c.szMessage)) << c.szWhat;
  uint8_t au8[16];
  // The ring is empty, so NODATA would be a correct answer too; what matters is that nothing is
  // delivered from a damaged header.
  EXPECT_NE(OS_STS_SUCCESS, reader.Read(au8, 0, sizeof(au8), nullptr, nullptr)) << c.szWhat;
  EXPECT_EQ(0u, reader.Peek());
  FreeView(pu8);
}

// Each value breaks one rule. For a size of 0x1000 the valid total is 88 + 0x1000 + 16. A total of
// 96 leaves 8 bytes, less than a record header; free may be at most 0x1000 + 16; the read offset
// must be at least 88 and a multiple of 8 beyond it, which 92 is not.
INSTANTIATE_TEST_SUITE_P(
    Fields, RingCorrupt,
    ::testing::Values(Corruption{"version 2", 0, 2, 1, "version number not compatible"},
                      Corruption{"total beyond the mapping", 2, 0x7FFFFFF8, 4, "ring header check failed"},
                      Corruption{"total below one record", 2, 96, 4, "ring header check failed"},
                      Corruption{"total not aligned", 2, 88 + 0x1000 + 12, 4, "ring header check failed"},
                      Corruption{"free beyond the record area", 6, 0x1000 + 24, 4, "ring header check failed"},
                      Corruption{"read offset beyond the end", 14, 0x40000000, 4, "ring header check failed"},
                      Corruption{"read offset in the header", 14, 40, 4, "ring header check failed"},
                      Corruption{"read offset not aligned", 14, 92, 4, "ring header check failed"}),
    [](const ::testing::TestParamInfo<Corruption>& a_info) {
      // Test names may hold only letters, digits and underscores, so "version 2" becomes
      // "version_2".
      std::string str = a_info.param.szWhat;
      for (char& ch : str) {
        if (ch == ' ') ch = '_';
      }
      return str;
    });

TEST_F(Ring, RecordHeaderThatOverrunsTheDataWrittenIsRefused) {
  COsRingBuffer writer, reader;
  ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 0x1000));
  ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
  ASSERT_EQ(OS_STS_SUCCESS, writer.Write("abcdefgh", 0, 8, nullptr));
  uint8_t* pu8 = RawView();
  ASSERT_NE(nullptr, pu8);
  // Lengths past the 8 bytes written, up to far outside the file; and a
  // part already read beyond the record's length.
  struct {
    uint32_t u32Length, u32Done;
  } const acases[] = {{9, 0}, {0x1000, 0}, {0xFFFFFFF0, 0}, {8, 9}};
  for (const auto& c : acases) {
    // The only record starts right behind the 88-byte header: its length is at 88 and the part
    // already read at 92. Adding the 16-byte record header to 0xFFFFFFF0 gives 0 in 32 bits, so
    // that case catches a check that overflows; {8, 9} would make the rest negative.
    Put32(pu8 + 88, c.u32Length);
    Put32(pu8 + 92, c.u32Done);
    uint8_t au8[32];
    std::memset(au8, 0xEE, sizeof(au8));
    EXPECT_EQ(OS_STS_FAIL, reader.Read(au8, 0, 16, nullptr, nullptr)) << c.u32Length;
    // The refusal comes before anything is copied, so the buffer keeps its fill.
    EXPECT_EQ(0xEE, au8[0]);
    EXPECT_EQ(0u, reader.Peek());
  }
  EXPECT_TRUE(m_log.Has("ring header check failed"));
  // Mended, the record reads as written.
  Put32(pu8 + 88, 8);
  Put32(pu8 + 92, 0);
  char ac[9] = {};
  // A refused record header does not spoil the ring for good, unlike a file that shrank: once the
  // values are right again the same reader goes on.
  ASSERT_EQ(OS_STS_SUCCESS, reader.Read(ac, 0, 8, nullptr, nullptr));
  EXPECT_STREQ("abcdefgh", ac);
  FreeView(pu8);
}

TEST_F(Ring, ShortFileWithAPlausibleHeaderIsRefused) {
  // A header that claims far more than the file holds.
  std::string str(200, '\0');
  str[0] = 1;
  str[1] = 1;
  // The total is 131176 bytes in a file of 200. The free count equals the whole record area and
  // the read offset points at its start, so these fields agree with each other and only a
  // comparison with the real file size exposes them.
  const uint32_t u32Total = 88 + 0x20000 + 16;
  std::memcpy(&str[2], &u32Total, 4);
  const uint32_t u32Free = 0x20000 + 16;
  std::memcpy(&str[6], &u32Free, 4);
  const uint32_t u32Read = 88;
  std::memcpy(&str[14], &u32Read, 4);
  ostest::WriteFile(m_strFile, str);
  COsRingBuffer writer;
  EXPECT_EQ(OS_STS_FAIL, writer.Connect(m_strFile.c_str(), true));
  EXPECT_TRUE(m_log.Has("ring header check failed"));
}

// The other end shrinks the file under both mappings: no call touches
// memory that is gone (which would be SIGBUS); the ring answers 1 from then
// on, for either role.
TEST_F(Ring, FileShrunkUnderTheMappingFailsCleanly) {
  // With 0 the header goes too; with 4096 the header stays readable and only the record, 20000
  // bytes long, reaches past the new end. Each round uses new objects because a damaged one stays
  // damaged.
  for (const off_t offSize : {off_t{0}, off_t{4096}}) {
    SCOPED_TRACE(offSize);
    COsRingBuffer writer, reader;
    ASSERT_EQ(OS_STS_SUCCESS, writer.Create(m_strFile.c_str(), true, 0x20000));
    ASSERT_EQ(OS_STS_SUCCESS, reader.Connect(m_strFile.c_str(), false));
    const std::vector<uint8_t> data(20000, 0x5a);
    uint32_t u32 = 0;
    ASSERT_EQ(OS_STS_SUCCESS, writer.Write(data.data(), 0, static_cast<uint32_t>(data.size()), &u32));
    ASSERT_EQ(0, ::truncate(m_strFile.c_str(), offSize));
    std::vector<uint8_t> buffer(data.size());
    EXPECT_EQ(OS_STS_FAIL, reader.Read(buffer.data(), 0, static_cast<uint32_t>(buffer.size()), &u32, nullptr));
    EXPECT_TRUE(reader.IsDamaged());
    EXPECT_EQ(0u, reader.Peek());
    EXPECT_EQ(OS_STS_FAIL, reader.UserAreaRead(buffer.data(), 16, nullptr));
    // The writer finds it on its next touch of the record area.
    EXPECT_EQ(OS_STS_FAIL, writer.Write(data.data(), 0, static_cast<uint32_t>(data.size()), &u32));
    EXPECT_TRUE(writer.IsDamaged());
    EXPECT_EQ(OS_STS_FAIL, writer.UserAreaWrite(data.data(), 16, nullptr));
    EXPECT_TRUE(m_log.Has("ring file shrank under its mapping"));
  }
}

// ---- the file

TEST_F(Ring, FileIsForOwnerAndGroupWhateverTheUmaskAndGoesWithItsCreator) {
  // This mask would turn 0660 into 0640, so the expected mode shows that the ring sets it
  // regardless of the mask. The old mask is restored before the first assertion, which could leave
  // the test early and pass the mask on to later ones.
  const mode_t modeOld = ::umask(027);
  COsRingBuffer ring;
  const EOSSTS eossts = ring.Create(m_strFile.c_str(), true, 256);
  ::umask(modeOld);
  ASSERT_EQ(OS_STS_SUCCESS, eossts);
  struct stat st = {};
  ASSERT_EQ(0, ::stat(m_strFile.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 07777);
  ring.Disconnect();
  // The creator's Disconnect removes the file itself, not just its mapping.
  EXPECT_NE(0, ::access(m_strFile.c_str(), F_OK));
}

}  // namespace

/*
 * Checks the split stream format through its writer and reader, on files from zero bytes to more
 * than one segment. A fixture turns a source file into a stream held in a string, and reads a
 * stream back from a temporary file into an output file, so a test can inspect or alter the bytes
 * between the two steps. The tests pin down the stored bytes, the choice between the transform
 * (method 2) and PackBits (method 3), progress and cancelling. Damaged streams must fail with the
 * right message, a zero size and no half-written output.
 */
#include "os_cosfilesplit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_cosfile.h"
#include "os_cosfilecompress.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "test_files.h"
#include "test_log.h"

namespace {

constexpr uint64_t kSegment = OS_FILESPLIT_SEGMENT_SIZE;

// Reads byte by byte, so neither alignment nor the byte order of the host matters. The top byte is
// widened to unsigned first, because shifting it as an int could reach the sign bit.
uint32_t Le32(const std::string& a_str, size_t a_sizeAt) {
  const auto* pu8 = reinterpret_cast<const uint8_t*>(a_str.data() + a_sizeAt);
  return pu8[0] | pu8[1] << 8 | pu8[2] << 16 | static_cast<uint32_t>(pu8[3]) << 24;
}

// The inverse of Le32, lowest byte first: 28 becomes 1C 00 00 00. Tests use it to write expected
// streams and to patch fields.
std::string Le32Text(uint32_t a_u32) {
  std::string str(4, '\0');
  for (int i = 0; i < 4; ++i) str[i] = static_cast<char>(a_u32 >> (8 * i));
  return str;
}

// Log text as the library writes it: a real log filled with lines of the
// kinds the components print.
std::string RealLogText(const ostest::TempDir& a_dir, size_t a_sizeBytes) {
  const std::string strPath = a_dir.File("sample.log");
  {
    // USB-level lines: printed without a flush each.
    COsLog log("sample", strPath.c_str(), OS_LOG_ERROR | OS_LOG_USB, nullptr);
    // The seed is fixed, so each run draws the same numbers. Which number goes to which argument
    // is up to the compiler, so the tests compare with the text itself and not with fixed bytes.
    std::mt19937 gen(5);
    auto rng = [&gen]() { return static_cast<uint32_t>(gen()); };
    const char* aszDevice[] = {"bulk-in", "bulk-out", "interrupt", "control"};
    // Takes about 90 bytes for a line: 2 MiB asks for 23302 lines. The length of the result is
    // only near the requested one, so callers must use its real size.
    for (int i = 0; static_cast<size_t>(i) * 90 < a_sizeBytes; ++i) {
      switch (rng() % 4) {
        case 0:
          log.Print(__FILE__, __LINE__, OS_LOG_USB, "usb>>> transfer done...<%u> bytes:%u pipe:<%s>", rng() % 100000,
                    4096u * (rng() % 16), aszDevice[rng() % 4]);
          break;
        case 1:
          log.Print(__FILE__, __LINE__, OS_LOG_USB, "cfg>>> tag <%s> read from section <device> as 0x%x",
                    aszDevice[rng() % 4], rng());
          break;
        case 2:
          log.Print(__FILE__, __LINE__, OS_LOG_USB, "task>>> reply of %u bytes to <%08x-%04x>", rng() % 9000, rng(),
                    rng() % 0xFFFF);
          break;
        default:
          log.Print(__FILE__, __LINE__, OS_LOG_USB, "mem>>> addr:%p  size:%7u  new COsFile",
                    reinterpret_cast<void*>(static_cast<uintptr_t>(rng()) << 4), rng() % 65536);
      }
    }
  }
  // The log object went out of scope with the block above, so all its lines are in the file before
  // it is read.
  return ostest::ReadFile(strPath);
}

// A file of the given size: every byte taken from the pattern in turn.
void MakeFile(const std::string& a_strPath, uint64_t a_u64Size, const std::string& a_strPattern) {
  // The last copy is cut to fit: 5 bytes of "runs" give "runsr". The pattern must not be empty, or
  // the loop would never end.
  std::string str;
  str.reserve(a_u64Size);
  while (str.size() < a_u64Size) str += a_strPattern.substr(0, a_u64Size - str.size());
  ostest::WriteFile(a_strPath, str);
}

// Write and Read share one stream file, so Read overwrites what Write left there. That is harmless
// because the stream travels between them as a string.
class SplitStream : public ::testing::Test {
 protected:
  // The stream of a file, in a file of its own.
  EOSSTS Write(const std::string& a_strSource, uint32_t a_u32Method, std::string* a_pstrStream,
               OsFilePackageCallback a_pfncallback = nullptr, OsFilePackageProgress* a_pprogress = nullptr,
               const uint64_t* a_pu64Budget = nullptr) {
    COsFile osfile;
    EXPECT_EQ(OS_STS_SUCCESS,
              osfile.Open(m_strStream.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE));
    // Starts at a value no successful stream has, so a writer that forgets to set it is noticed.
    // The size is compared only on success, and a failed write still hands back the bytes that got
    // out.
    uint64_t u64Written = 99;
    const EOSSTS eossts = OsFileSplitWrite(&osfile, &u64Written, a_strSource.c_str(), a_u32Method, a_pfncallback,
                                           a_pprogress, a_pu64Budget);
    osfile.Close();
    *a_pstrStream = ostest::ReadFile(m_strStream);
    if (eossts == OS_STS_SUCCESS) {
      EXPECT_EQ(a_pstrStream->size(), u64Written);
    }
    return eossts;
  }

  // Reads a stream (behind a prefix, followed by a suffix) into the output
  // file; the input must end up just after the stream.
  EOSSTS Read(const std::string& a_strStream, uint64_t* a_pu64Original, OsFilePackageCallback a_pfncallback = nullptr,
              OsFilePackageProgress* a_pprogress = nullptr) {
    ostest::WriteFile(m_strStream, "prefix" + a_strStream);
    COsFile osfile;
    EXPECT_EQ(OS_STS_SUCCESS,
              osfile.Open(m_strStream.c_str(), OS_FILEOPEN_OPEN, OS_FILEACCESS_READ, OS_FILESHARE_READ));
    // Starts behind the 6 bytes of "prefix", so a reader that seeks from the start of the file
    // instead of from its current position would fail.
    osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 6);
    const EOSSTS eossts =
        OsFileSplitRead(m_strOutput.c_str(), a_pu64Original, &osfile, a_strStream.size(), a_pfncallback, a_pprogress);
    uint64_t u64Position = 0;
    osfile.GetFilePointer64(&u64Position);
    if (eossts == OS_STS_SUCCESS) {
      // Packages put further entries behind a stream, so the reader has to stop exactly at its
      // end: for a stream of 33 bytes at position 39.
      EXPECT_EQ(6 + a_strStream.size(), u64Position);
    }
    return eossts;
  }

  void RoundTrip(const std::string& a_strSource, uint32_t a_u32Method) {
    std::string strStream;
    ASSERT_EQ(OS_STS_SUCCESS, Write(a_strSource, a_u32Method, &strStream));
    uint64_t u64Original = 0;
    ASSERT_EQ(OS_STS_SUCCESS, Read(strStream, &u64Original));
    const std::string strWant = ostest::ReadFile(a_strSource);
    EXPECT_EQ(strWant.size(), u64Original);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files, which can be many
    // megabytes.
    EXPECT_TRUE(ostest::ReadFile(m_strOutput) == strWant) << a_strSource;
  }

  // The method of the stream's first block.
  static uint32_t FirstMethod(const std::string& a_strStream) { return Le32(a_strStream, 28 + 4 + 24); }

  ostest::TestLog m_log;
  ostest::TestMem m_mem;
  ostest::TempDir m_dir;
  // Both paths are built from m_dir, which therefore has to be declared before them.
  std::string m_strStream = m_dir.File("stream.bin");
  std::string m_strOutput = m_dir.File("output.dat");
};

// ---------------------------------------------------------------- the stored form

TEST_F(SplitStream, EmptyAndOneByteFilesAreStoredAsTheirSize) {
  std::string strStream;
  ostest::WriteFile(m_dir.File("empty"), "");
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("empty"), 1, &strStream));
  // The header is 28 bytes: tag, header length, width of the length fields, 8 bytes of original
  // size and the segment size. A segment size of 0 goes with the stored form. An empty file makes
  // 32 bytes with its zero length, a one-byte file 33.
  std::string strWant =
      std::string("QXRSPL01") + Le32Text(28) + Le32Text(4) + std::string(8, '\0') + Le32Text(0) + Le32Text(0);
  EXPECT_EQ(strWant, strStream);

  ostest::WriteFile(m_dir.File("one"), "A");
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("one"), 1, &strStream));
  strWant = std::string("QXRSPL01") + Le32Text(28) + Le32Text(4) + Le32Text(1) + Le32Text(0) + Le32Text(0) +
            Le32Text(1) + "A";
  EXPECT_EQ(strWant, strStream);
  RoundTrip(m_dir.File("empty"), 1);
  RoundTrip(m_dir.File("one"), 1);
}

TEST_F(SplitStream, TwoBytesWithPackBitsGiveTheKnownStream) {
  ostest::WriteFile(m_dir.File("two"), "ab");
  std::string strStream;
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("two"), 3, &strStream));
  // 28 for the header, 4 for the length field and 43 for the segment. The 43 are a 24-byte
  // compression header, a 16-byte block header and 3 bytes of data.
  ASSERT_EQ(75u, strStream.size());
  EXPECT_EQ(std::string("QXRSPL01") + Le32Text(28) + Le32Text(4) + Le32Text(2) + Le32Text(0) + Le32Text(kSegment),
            strStream.substr(0, 28));
  EXPECT_EQ(43u, Le32(strStream, 28));
  EXPECT_EQ("QXRCMP01", strStream.substr(32, 8));
  // A count of 2 and the two literal bytes, at 32 + 24 + 16 = 72. The literal is split in two
  // because "\x02ab" would be read as one long hex escape.
  EXPECT_EQ(std::string("\x02"
                        "ab"),
            strStream.substr(72));
  RoundTrip(m_dir.File("two"), 3);
}

// A file of exactly one segment gives one, one byte more gives two.
TEST_F(SplitStream, SegmentBoundaries) {
  const std::string strExact = m_dir.File("exact.bin");
  MakeFile(strExact, kSegment, "runs");
  std::string strStream;
  ASSERT_EQ(OS_STS_SUCCESS, Write(strExact, 1, &strStream));
  // The stream ends right behind its first segment, so no empty second segment is added when the
  // size fits exactly.
  EXPECT_EQ(28 + 4 + Le32(strStream, 28), strStream.size());

  const std::string strMore = m_dir.File("more.bin");
  MakeFile(strMore, kSegment + 1, "runs");
  ASSERT_EQ(OS_STS_SUCCESS, Write(strMore, 1, &strStream));
  const size_t sizeSecond = 28 + 4 + Le32(strStream, 28);
  // The second segment holds one byte: 4 for the length, 24 and 16 for the two headers and 2 for
  // the data, a count and the byte itself.
  ASSERT_EQ(sizeSecond + 4 + 24 + 16 + 2, strStream.size());
  EXPECT_EQ(1u, Le32(strStream, sizeSecond + 4 + 16));  // its total
  EXPECT_EQ(1u, Le32(strStream, sizeSecond + 4 + 24 + 8));
  uint64_t u64Original = 0;
  ASSERT_EQ(OS_STS_SUCCESS, Read(strStream, &u64Original));
  EXPECT_EQ(kSegment + 1, u64Original);
  EXPECT_TRUE(ostest::ReadFile(m_strOutput) == ostest::ReadFile(strMore));
}

// 32 MiB of real log text through the transform, there and back once.
TEST_F(SplitStream, ThirtyTwoMiBOfLogText) {
  const std::string strLog = m_dir.File("big.log");
  // Writing the whole amount through the log would be slow, so a 2 MiB sample is repeated. Copies
  // are added whole, so the file may run a little past one segment.
  const std::string strText = RealLogText(m_dir, 2 * 1024 * 1024);
  std::string strBig;
  while (strBig.size() < kSegment) strBig += strText;
  ostest::WriteFile(strLog, strBig);
  std::string strStream;
  ASSERT_EQ(OS_STS_SUCCESS, Write(strLog, 1, &strStream));
  EXPECT_EQ(2u, FirstMethod(strStream));
  // The text must shrink to less than half, so a transform that merely round-trips without
  // compressing does not pass.
  EXPECT_LT(strStream.size() * 2, strBig.size());
  uint64_t u64Original = 0;
  ASSERT_EQ(OS_STS_SUCCESS, Read(strStream, &u64Original));
  EXPECT_EQ(strBig.size(), u64Original);
  EXPECT_TRUE(ostest::ReadFile(m_strOutput) == strBig);
}

// A segment of runs of exactly three equal bytes codes larger by PackBits
// alone than a reader's segment buffer holds: it is coded by the transform
// instead, and never overruns the writer's buffer.
TEST_F(SplitStream, ASegmentThatGrowsIsWrittenWhole) {
  std::string str;
  str.reserve(kSegment);
  std::mt19937 rng(13);
  char cLast = 0;
  while (str.size() < kSegment) {
    char c = static_cast<char>(rng());
    // Two neighbouring triples of the same byte would merge into a run of six, which codes better.
    // Moving to the next value keeps each run at exactly three.
    if (c == cLast) ++c;
    str.append(3, c);
    cLast = c;
  }
  str.resize(kSegment);
  ostest::WriteFile(m_dir.File("triples.bin"), str);
  std::string strStream;
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("triples.bin"), 3, &strStream));
  // PackBits was asked for as method 3, yet the block says 2: the writer changed over by itself
  // when the result grew too large.
  EXPECT_EQ(2u, FirstMethod(strStream));
  // This is also the largest stored length the reader accepts for a full segment, so a longer one
  // could be written but never read back.
  EXPECT_LE(Le32(strStream, 28), kSegment + OS_FILECOMPRESS_ROOM);
  uint64_t u64Original = 0;
  ASSERT_EQ(OS_STS_SUCCESS, Read(strStream, &u64Original));
  EXPECT_TRUE(ostest::ReadFile(m_strOutput) == str);
}

TEST_F(SplitStream, RoundTripsOfSmallFiles) {
  std::mt19937 rng(9);
  std::string strRandom(100000, '\0');
  for (char& c : strRandom) c = static_cast<char>(rng());
  // The same random bytes appear under two names, because method 1 goes by the name and handles
  // .bin and .txt differently. Methods 2 and 3 ask for the transform and PackBits directly.
  const std::pair<const char*, std::string> afile[] = {
      {"runs.txt", std::string(70000, 'r') + std::string(5, 's') + std::string(70000, 't')},
      {"random.bin", strRandom},
      {"random.txt", strRandom},
      {"real.log", RealLogText(m_dir, 300000)},
  };
  for (const auto& file : afile) {
    ostest::WriteFile(m_dir.File(file.first), file.second);
    for (uint32_t u32Method : {1u, 2u, 3u}) RoundTrip(m_dir.File(file.first), u32Method);
  }
}

// ---------------------------------------------------------------- method choice

TEST_F(SplitStream, MethodChosenByNameAndFirstBytes) {
  std::string strText(100, 'x');
  std::string strBinary = strText;
  // A zero at byte 5 lies in the part that is examined and makes the content count as binary, but
  // only for names whose content is looked at.
  strBinary[5] = '\0';
  std::string strHead = strText;  // bytes 0 to 2 are not looked at
  strHead[0] = strHead[1] = strHead[2] = '\0';
  struct Case {
    const char* szName;
    std::string strContent;
    uint32_t u32Method;
  };
  // The extension is matched without regard to case and as a whole, so "notes.TXT" is text and
  // "x.logs" is not. Among the .log names here, those starting with "dsp" or "trace" have their
  // content examined, and a zero byte turns them to PackBits, while "plain.log" stays with the
  // transform despite the same content.
  const Case acase[] = {
      {"notes.TXT", strText, 2},
      {"data.bin", strText, 3},
      {"readme", strText, 3},
      {"settings.ini", strText, 2},
      {"list.list", strText, 2},
      {"a.profile", strText, 2},
      {"trace_usb.log", std::string(20, '\0'), 2},  // under 32 bytes: not read
      {"dsp.log", strBinary, 3},
      {"dsp.log", strHead, 2},
      {"TRACE_x.LOG", strBinary, 3},
      {"plain.log", strBinary, 2},  // not sniffed
      {"x.logs", strText, 3},
  };
  for (const Case& c : acase) {
    ostest::WriteFile(m_dir.File(c.szName), c.strContent);
    std::string strStream;
    ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File(c.szName), 1, &strStream));
    EXPECT_EQ(c.u32Method, FirstMethod(strStream)) << c.szName;
    uint64_t u64Original = 0;
    ASSERT_EQ(OS_STS_SUCCESS, Read(strStream, &u64Original)) << c.szName;
    EXPECT_EQ(c.strContent, ostest::ReadFile(m_strOutput)) << c.szName;
  }
}

EOSSTS StopAfterTwoSegments(OsFilePackageProgress* a_pprogress) {
  return a_pprogress->u64BytesDone > 2 * kSegment ? OS_STS_CANCEL : OS_STS_SUCCESS;
}

// A text name above 128 MiB gets PackBits alone (the file is sparse, and
// the callback stops the write once the first segment is out).
TEST_F(SplitStream, ALargeTextFileGetsPackBits) {
  const std::string strPath = m_dir.File("app.log");
  ASSERT_EQ(0, ::truncate(strPath.c_str(), 0) == 0 || true ? 0 : 1);
  {
    FILE* pfile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(nullptr, pfile);
    std::fclose(pfile);
  }
  // Extending the empty file makes 200 MiB that read as zeros without being written, well above
  // the limit and cheap to create.
  ASSERT_EQ(0, ::truncate(strPath.c_str(), 200 * 1024 * 1024));
  OsFilePackageProgress progress{};
  std::string strStream;
  EXPECT_EQ(OS_STS_CANCEL, Write(strPath, 1, &strStream, StopAfterTwoSegments, &progress));
  // FirstMethod reads the 4 bytes at 56 to 59, so a shorter stream would be read past its end.
  ASSERT_GT(strStream.size(), 60u);
  EXPECT_EQ(3u, FirstMethod(strStream));
  EXPECT_TRUE(m_log.Has("Compress failed...<" + strPath + ">"));
}

// ---------------------------------------------------------------- progress

EOSSTS Count(OsFilePackageProgress* a_pprogress) {
  ++a_pprogress->u32User;
  return OS_STS_SUCCESS;
}

// Checks that the writer adds the budget, when there is one, in place of the real size. The
// 200000-byte file moves the count from 7 to 1007 with a budget of 1000, to 900007 with 900000 and
// to 200007 without one.
TEST_F(SplitStream, EachFileAdvancesTheProgressByItsBudget) {
  MakeFile(m_dir.File("f.txt"), 200000, "progress text ");
  ostest::WriteFile(m_dir.File("one.txt"), "1");
  struct Case {
    const char* szName;
    bool bBudget;
    uint64_t u64Budget;
    uint64_t u64Want;
  };
  const Case acase[] = {
      {"f.txt", false, 0, 200000}, {"f.txt", true, 1000, 1000}, {"f.txt", true, 900000, 900000},
      {"one.txt", true, 50, 50},   {"one.txt", false, 0, 1},
  };
  for (const Case& c : acase) {
    OsFilePackageProgress progress{};
    // Starting from 7 instead of 0 shows that the count is added to and not overwritten, as a
    // package with several files needs.
    progress.u64BytesDone = 7;
    const uint64_t u64Budget = c.u64Budget;
    std::string strStream;
    ASSERT_EQ(OS_STS_SUCCESS,
              Write(m_dir.File(c.szName), 1, &strStream, Count, &progress, c.bBudget ? &u64Budget : nullptr));
    EXPECT_EQ(7 + c.u64Want, progress.u64BytesDone) << c.szName << " " << c.u64Budget;
    EXPECT_EQ(1u, progress.u32ItemsDone);
    EXPECT_EQ(c.u64Budget, u64Budget);
    EXPECT_GE(progress.u32User, 1u);

    OsFilePackageProgress progressRead{};
    uint64_t u64Original = 0;
    ASSERT_EQ(OS_STS_SUCCESS, Read(strStream, &u64Original, Count, &progressRead));
    // The reader takes no budget and counts the original size.
    EXPECT_EQ(u64Original, progressRead.u64BytesDone);
    EXPECT_EQ(1u, progressRead.u32ItemsDone);
  }
}

EOSSTS CancelInSecondSegment(OsFilePackageProgress* a_pprogress) {
  // The count passes one segment only while the second is being worked on. The status differs from
  // the plain cancel used elsewhere, to show that the callback's own status is handed back
  // unchanged.
  return a_pprogress->u64BytesDone > kSegment ? OS_STS_CALLBACK_STOP : OS_STS_SUCCESS;
}

TEST_F(SplitStream, ACancelDuringTheSecondSegmentStopsTheWriter) {
  const std::string strPath = m_dir.File("two.bin");
  MakeFile(strPath, kSegment + 100000, "z");
  OsFilePackageProgress progress{};
  std::string strStream;
  // The stream then ends exactly behind the first segment: a segment is coded completely before
  // its length and bytes go out, so a stop leaves no partial one.
  EXPECT_EQ(OS_STS_CALLBACK_STOP, Write(strPath, 1, &strStream, CancelInSecondSegment, &progress));
  EXPECT_TRUE(m_log.Has("Compress failed...<" + strPath + ">"));
  // The first segment is out, the second is not.
  EXPECT_EQ(28 + 4 + Le32(strStream, 28), strStream.size());
}

EOSSTS CancelReader(OsFilePackageProgress*) { return OS_STS_CANCEL; }

TEST_F(SplitStream, ACancelledReadLeavesNoOutput) {
  MakeFile(m_dir.File("c.txt"), 5000, "cancel ");
  std::string strStream;
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("c.txt"), 1, &strStream));
  OsFilePackageProgress progress{};
  uint64_t u64Original = 0;
  // The callback refuses at its first call. The output is gone afterwards, so a cancelled restore
  // cannot be taken for a complete file.
  EXPECT_EQ(OS_STS_CANCEL, Read(strStream, &u64Original, CancelReader, &progress));
  EXPECT_FALSE(OsFileExists(m_strOutput.c_str()));
}

// ---------------------------------------------------------------- failures

TEST_F(SplitStream, AMissingSourceAnswersTheOpenStatus) {
  std::string strStream;
  EXPECT_EQ(OS_STS_FILE_NOTFOUND, Write(m_dir.File("missing.txt"), 1, &strStream));
  EXPECT_TRUE(m_log.Has("Open failed...<" + m_dir.File("missing.txt") + ">"));
}

// Longer headers and length fields written by a later version are read by
// the sizes they carry.
TEST_F(SplitStream, LongerHeadersAndLengthFieldsAreSkipped) {
  MakeFile(m_dir.File("l.txt"), 3000, "later version ");
  std::string strStream;
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("l.txt"), 1, &strStream));
  // Widens the header from 28 to 36 bytes and the length field from 4 to 8, filling the new room
  // with X and Y. Bytes 16 to 27, the original size and segment size, keep their place. The 3000
  // bytes fit in one segment, so there is only one length field to widen.
  std::string strLater = strStream.substr(0, 8) + Le32Text(36) + Le32Text(8) + strStream.substr(16, 12) +
                         std::string(8, 'X') + strStream.substr(28, 4) + std::string(4, 'Y') + strStream.substr(32);
  uint64_t u64Original = 0;
  ASSERT_EQ(OS_STS_SUCCESS, Read(strLater, &u64Original));
  EXPECT_EQ(ostest::ReadFile(m_dir.File("l.txt")), ostest::ReadFile(m_strOutput));
}

// Corrupt streams fail, within their buffers, and leave no output file
// (an existing file at the output path is not left half-written either).
TEST_F(SplitStream, HostileStreamsFailAndLeaveNoOutput) {
  MakeFile(m_dir.File("h.txt"), 100000, "hostile stream text ");
  std::string strGood;
  ASSERT_EQ(OS_STS_SUCCESS, Write(m_dir.File("h.txt"), 1, &strGood));
  // Changes one 32-bit field of a good stream. The offsets used are 16 for the original size, 24
  // for the segment size, 28 for the stored length and 68 for the coded length in the first block
  // header.
  auto patch32 = [&](size_t a_sizeAt, uint32_t a_u32) {
    std::string str = strGood;
    str.replace(a_sizeAt, 4, Le32Text(a_u32));
    return str;
  };
  struct Case {
    const char* szName;
    std::string strStream;
    const char* szMessage;
  };
  // This length includes the 24 + 16 = 40 bytes of headers, so as the coded length of the block it
  // claims 40 bytes more than the segment has left.
  const uint32_t u32Stored = Le32(strGood, 28);
  // A small segment size, and a stored length one byte past the buffer
  // that follows from it, with that many bytes behind it.
  std::string strPast = strGood.substr(0, 24) + Le32Text(4096) + Le32Text(4096 + OS_FILECOMPRESS_ROOM + 1);
  // All the announced bytes are really there, so only the check against the buffer size can refuse
  // this stream, not a short read.
  strPast += std::string(4096 + OS_FILECOMPRESS_ROOM + 1, 'P');
  // The message tells which check stopped the reader. A cut at byte 30 falls inside a length field
  // and is a read error, while a cut at 28 falls between segments and shows only as 0 bytes out of
  // 100000.
  const Case acase[] = {
      {"not a split stream", "QXRSPL02" + strGood.substr(8), "Not a split file..."},
      {"shorter than the tag", "QXRS", "Read failed..."},
      {"header cut", strGood.substr(0, 20), "Read failed..."},
      {"huge segment size", patch32(24, 0xFFFFFFF0), "Not a split file"},
      {"segment size 0", patch32(24, 0), "Not a split file"},
      {"stored length past the buffer", patch32(28, 0x7FFFFFFF), "Error reading chunk..."},
      {"stored length one past a small segment's buffer", strPast, "Error reading chunk..."},
      {"stored bytes cut", strGood.substr(0, strGood.size() - 10), "Error reading chunk..."},
      {"length field cut", strGood.substr(0, 30), "Error reading chunk..."},
      {"stream one byte short", patch32(16, 100001),
       "Decompressed size doesn't match original size (100000 != 100001)"},
      {"stream longer than the file", patch32(16, 99999), "Decompressed size doesn't match original size"},
      {"corrupt compressed stream", patch32(32 + 24 + 12, u32Stored), "Decompress failed..."},
      {"no stream at all", strGood.substr(0, 28), "Decompressed size doesn't match original size (0 != 100000)"},
  };
  for (const Case& c : acase) {
    ostest::WriteFile(m_strOutput, "old content");
    // Set to 5 beforehand so that the reader has to clear it itself on failure.
    uint64_t u64Original = 5;
    // The log is shared by all cases and several expect the same message, so the count must rise
    // by exactly one over its earlier value.
    const int iBefore = m_log.Count(c.szMessage);
    EXPECT_NE(OS_STS_SUCCESS, Read(c.strStream, &u64Original)) << c.szName;
    EXPECT_EQ(0u, u64Original) << c.szName;
    EXPECT_EQ(iBefore + 1, m_log.Count(c.szMessage)) << c.szName;
    // Refused before the output is made, or deleted after.
    const bool bExists = OsFileExists(m_strOutput.c_str());
    // Either outcome is allowed: the old file untouched or no file at all. Anything else would be
    // a partly restored file.
    EXPECT_TRUE(!bExists || ostest::ReadFile(m_strOutput) == "old content") << c.szName;
    ::unlink(m_strOutput.c_str());
  }
}

}  // namespace

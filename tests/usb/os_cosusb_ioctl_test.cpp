// The request table and the transfer trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The table and the trace are internal: drivers see only the codes.
#include "internal/usb/cosusb_ioctl.h"
#include "os_coscfg.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using cosusb::IoctlKind;

// The pipe of every code, as the dispatchers route them.
constexpr uint32_t kPipes[OS_USBIOCTL_LAST] = {0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4,  5,  6, 1, 2,  3,  4,  5,
                                               6, 3, 3, 3, 1, 2, 3, 4, 5, 6, 1,  2,  3, 4, 5,  6,  3,  3,
                                               3, 3, 3, 3, 1, 1, 4, 5, 8, 9, 10, 11, 8, 9, 10, 11, 12, 12};

// kPipes takes its length from OS_USBIOCTL_LAST, so a code added without a value here reads as
// pipe 0 and fails unless it really routes there.
TEST(UsbIoctlTable, EveryCodeRoutesToItsPipe) {
  for (uint32_t u32Code = 0; u32Code < OS_USBIOCTL_LAST; u32Code++) {
    // The direct pipe query and the table entry are checked separately, so the two ways of asking
    // cannot drift apart.
    EXPECT_EQ(cosusb::IoctlPipe(u32Code), kPipes[u32Code]) << u32Code;
    EXPECT_EQ(cosusb::IoctlLookup(u32Code).u32Pipe, kPipes[u32Code]) << u32Code;
  }
  // Neither the bulk interrupt pipe nor the end value is ever a target.
  for (uint32_t u32Pipe : kPipes) EXPECT_TRUE(u32Pipe != 7 && u32Pipe != 13);
}

// A sample of the table, chosen for its edges. Codes 35 and 38 lie inside the table and route to
// pipe 3, yet have no name and are refused. 54 and 0xFFFFFFFF must get the same unnamed, refused
// answer, so a caller may look up any 32-bit code without checking its range first.
TEST(UsbIoctlTable, NamesAndKinds) {
  struct Case {
    uint32_t u32Code;
    const char* szName;
    const char* szCommandTag;
    IoctlKind kind;
  };
  // Having a name does not mean a request is accepted: scsiout has both name and tag but its kind
  // is kRefused, so callers must go by the kind.
  const Case acase[] = {
      {0, "undefined", "none", IoctlKind::kRefused},
      {1, "bulkin", "USBBIN:", IoctlKind::kRead},
      {3, "control", "USBCTL:", IoctlKind::kControl},
      {6, "interrupt", "USBINT:", IoctlKind::kInterrupt},
      {12, "canceliointerrupt", "USBCIT:", IoctlKind::kCancel},
      {18, "timeoutinterrupt", "USBTCT:", IoctlKind::kTimeout},
      {19, "resetall", "USBRST:", IoctlKind::kResetAll},
      {21, "scsiout", "SCSIOU:", IoctlKind::kRefused},
      {27, "retryinterrupt", "USBRTT:", IoctlKind::kRetry},
      {29, "getchunksizebulkout", "USBCZO:", IoctlKind::kChunkSize},
      {34, "scanbegin", "USBSBN:", IoctlKind::kScanBegin},
      {35, "???", "USB???:", IoctlKind::kRefused},
      {38, "???", "USB???:", IoctlKind::kRefused},
      {39, "deviceinfo", "USBNFO:", IoctlKind::kDeviceInfo},
      {40, "setminimumdataxfer", "USBMDX:", IoctlKind::kMinimumDataXfer},
      {43, "imagerearvariable", "USBXMR:", IoctlKind::kRead},
      {45, "lockout", "USBLKO:", IoctlKind::kWrite},
      {52, "bulkoutinterrupt", "USBBKI:", IoctlKind::kWrite},
      // Named and routed, but refused on every wire.
      {53, "canceliobulkoutinterrupt", "USBCKI:", IoctlKind::kRefused},
      {54, "???", "USB???:", IoctlKind::kRefused},
      {0xFFFFFFFF, "???", "USB???:", IoctlKind::kRefused},
  };
  for (const Case& c : acase) {
    const cosusb::IoctlEntry& entry = cosusb::IoctlLookup(c.u32Code);
    EXPECT_STREQ(entry.szName, c.szName) << c.u32Code;
    EXPECT_STREQ(entry.szCommandTag, c.szCommandTag) << c.u32Code;
    EXPECT_EQ(entry.kind, c.kind) << c.u32Code;
  }
}

TEST(UsbIoctlTrace, DumpIsBoundedByItsLine) {
  std::vector<uint8_t> vec(2000, 0xAB);
  char szLine[64];
  cosusb::FormatDump(szLine, sizeof(szLine), "USBGET:", vec.data(), vec.size());
  // The tag takes 7 characters and 18 groups take 54, 61 in all. A 19th group would make 64 and
  // leave no room for the terminator in the 64-byte line, so the dump stops before it, although
  // 2000 bytes were offered.
  EXPECT_EQ(std::strlen(szLine), 7u + 3u * 18u);  // whole " ab" groups only
  cosusb::FormatDump(szLine, sizeof(szLine), "USBGET:", vec.data(), 0);
  // With no data the tag stands alone, with no trailing blank.
  EXPECT_STREQ(szLine, "USBGET:");
}

// Gives the trace tests their own configuration through the global g_poscfg, so a test can change
// a trace setting by a Set on m_poscfg.
class UsbTraceTest : public ::testing::Test {
 protected:
  UsbTraceTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {}
  void SetUp() override {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbtrace", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
  }
  void TearDown() override {
    // The global goes back to the saved configuration before the delete, so it does not point at a
    // freed object in between.
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
  }
  // The trace lines written, without the log's line heads.
  std::vector<std::string> Traced(const ostest::TestLog& a_log, const char* a_szTag) {
    std::vector<std::string> vec;
    for (const std::string& str : a_log.Lines()) {
      // The tag may stand anywhere in the line; what precedes it is cut off, so tests can compare
      // whole strings or lengths.
      const size_t sizeAt = str.find(a_szTag);
      if (sizeAt != std::string::npos) vec.push_back(str.substr(sizeAt));
    }
    return vec;
  }
  ostest::TestMem m_mem;
  // Must stay declared before m_envRoot, whose constructor argument is this folder's path: members
  // are built in the order of their declaration.
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  // Indexed by pipe number, 0 to 12. The nonzero values all differ, so a timeout in a trace line
  // tells which slot it was read from.
  int32_t m_ai32Timeouts[13] = {0, 111, 222, 333, 444, 555, 666, 0, 888, 999, 1010, 1111, 1212};
};

TEST_F(UsbTraceTest, ArgumentLineShowsThePipeTimeoutOnlyForDataPipes) {
  ostest::TestLog log(0x1);
  uint8_t au8[8] = {};
  // The data size 8, the slot of pipe 5 and the last argument 7 come out together as "/8
  // timeout:555/7".
  cosusb::IoctlTrace(cosusb::kTraceBefore, OS_USBIOCTL_IMAGEREAR, nullptr, 0, au8, 8, nullptr, m_ai32Timeouts, 7);
  cosusb::IoctlTrace(cosusb::kTraceBefore, OS_USBIOCTL_MGROUT, nullptr, 0, au8, 8, nullptr, m_ai32Timeouts, 0);
  // The interrupt pipe's slot holds 666, but the line must show -1 in its place.
  cosusb::IoctlTrace(cosusb::kTraceBefore, OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, 8, nullptr, m_ai32Timeouts, 0);
  const std::vector<std::string> vec = Traced(log, "USBARG:");
  ASSERT_EQ(vec.size(), 3u);
  EXPECT_NE(vec[0].find("ioctl:imagerear cmd:"), std::string::npos) << vec[0];
  EXPECT_NE(vec[0].find("/8 timeout:555/7"), std::string::npos) << vec[0];
  EXPECT_NE(vec[1].find("timeout:1111/0"), std::string::npos) << vec[1];
  EXPECT_NE(vec[2].find("timeout:-1/0"), std::string::npos) << vec[2];
}

// The dump leaves out the last four bytes: size 6 shows two, size 5 shows one. Size 3 must give
// the bare tag, so the subtraction may not wrap below zero. Written data is traced with kTraceBoth
// and not with kTraceAfter. For control requests the top bit of the setup's first byte decides the
// direction: 0xC0 is in, 0x40 is out.
TEST_F(UsbTraceTest, DataDumpsStopFourBytesShort) {
  struct Case {
    int32_t i32Kind;
    uint32_t u32Code;
    uint8_t u8SetupType;  // first byte of a control request's setup
    uint32_t u32Size;
    const char* szExpected;  // nullptr: no data line
  };
  const Case acase[] = {
      {cosusb::kTraceAfter, OS_USBIOCTL_BULKIN, 0, 3, "USBGET:"},
      {cosusb::kTraceAfter, OS_USBIOCTL_BULKIN, 0, 6, "USBGET: 00 01"},
      {cosusb::kTraceAfter, OS_USBIOCTL_BULKINVARIABLE, 0, 5, "USBXET: 00"},
      {cosusb::kTraceBoth, OS_USBIOCTL_BULKOUT, 0, 7, "USBPUT: 00 01 02"},
      {cosusb::kTraceAfter, OS_USBIOCTL_BULKOUT, 0, 7, nullptr},
      {cosusb::kTraceAfter, OS_USBIOCTL_CONTROL, 0xC0, 6, "USBCIN: 00 01"},
      {cosusb::kTraceBoth, OS_USBIOCTL_CONTROL, 0x40, 6, "USBCOU: 00 01"},
      {cosusb::kTraceAfter, OS_USBIOCTL_CONTROL, 0x40, 6, nullptr},
      {cosusb::kTraceAfter, OS_USBIOCTL_TIMEOUTBULKIN, 0, 6, "USB???: 00 01"},
  };
  for (const Case& c : acase) {
    // A fresh log for each case keeps the lines of earlier cases out of the count.
    ostest::TestLog log(0x1);
    // A USB setup packet; its last two bytes are the length, low byte first, here 6 to match the
    // size of the control cases.
    uint8_t au8Setup[8] = {c.u8SetupType, 1, 0, 0, 0, 0, 6, 0};
    uint8_t au8Data[16];
    // Each byte equals its index, so the dump shows which bytes were taken.
    for (int i = 0; i < 16; i++) au8Data[i] = uint8_t(i);
    cosusb::IoctlTrace(c.i32Kind, c.u32Code, c.u32Code == OS_USBIOCTL_CONTROL ? au8Setup : nullptr,
                       c.u32Code == OS_USBIOCTL_CONTROL ? 8 : 0, au8Data, c.u32Size, nullptr, m_ai32Timeouts, 0);
    std::vector<std::string> vec;
    // All data tags are gathered, not just the expected one, so a line under a wrong tag or a
    // second line fails the case too.
    for (const char* szTag : {"USBGET:", "USBXET:", "USBPUT:", "USBCIN:", "USBCOU:", "USB???:"}) {
      for (const std::string& str : Traced(log, szTag)) vec.push_back(str);
    }
    if (c.szExpected == nullptr) {
      // The message reads vec[0] only when the check fails, and then the vector is not empty.
      EXPECT_TRUE(vec.empty()) << c.u32Code << " kind " << c.i32Kind << ": " << vec[0];
    } else {
      ASSERT_EQ(vec.size(), 1u) << c.u32Code << " kind " << c.i32Kind;
      EXPECT_EQ(vec[0], c.szExpected);
    }
  }
}

TEST_F(UsbTraceTest, DisplayLengthBoundsBothDumps) {
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH, "10");
  ostest::TestLog log(0x1);
  std::vector<uint8_t> vec(100, 0x5A);
  cosusb::IoctlTrace(cosusb::kTraceBoth, OS_USBIOCTL_LOCKOUT, vec.data(), 100, vec.data(), 100, nullptr, m_ai32Timeouts,
                     0);
  const std::vector<std::string> vecCommand = Traced(log, "USBLKO:");
  const std::vector<std::string> vecData = Traced(log, "USBPUT:");
  ASSERT_EQ(vecCommand.size(), 1u);
  ASSERT_EQ(vecData.size(), 1u);
  // The command dump shows the full limit of 10 bytes, 37 characters with the tag.
  EXPECT_EQ(vecCommand[0].size(), 7u + 3u * 10u);
  // The four bytes come off after the limit is applied: 10 - 4 leaves 6 bytes, or 25 characters,
  // not 10 out of the 96 that remain of 100.
  EXPECT_EQ(vecData[0].size(), 7u + 3u * 6u);
}

TEST_F(UsbTraceTest, NothingIsWrittenWhileTheLevelMaskIsZero) {
  ostest::TestLog log(0);
  uint8_t au8[16] = {};
  // Command and data are both given, with 16 bytes each, so that the argument line, the command
  // dump and the data dump would all have something to show if the mask let them through.
  cosusb::IoctlTrace(cosusb::kTraceBoth, OS_USBIOCTL_BULKOUT, au8, 16, au8, 16, nullptr, m_ai32Timeouts, 0);
  EXPECT_FALSE(log.Has("USBARG:"));
  EXPECT_FALSE(log.Has("USBBOU:"));
  EXPECT_FALSE(log.Has("USBPUT:"));
}

}  // namespace

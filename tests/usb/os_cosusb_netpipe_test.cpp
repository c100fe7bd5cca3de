// The network scanner connection against the fake network scanner on
// loopback: the lock connection and its echo tests, the pipe sockets, the
// frames of the transfers with their faults, plain and over TLS.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The transfers run on a scanner object whose network open is not built
// yet: the test fills the open state in its record and calls the lock with
// its reconnect flag directly.
#include "fake_netscanner.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "lock_texts.h"
#include "netscanner_client.h"
#include "openssl_tool.h"
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "peer_process.h"
#include "test_digest.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostest::FakeNetScanner;
using ostest::FakeNetScannerOptions;
using ostest::NetFrame;

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

// The digest of the first bytes of the scanner's image stream.
std::string PatternDigest(uint64_t a_u64Bytes) { return ostest::StreamSha256Hex(a_u64Bytes, ostest::NetPattern); }

// The bytes from the bulk-in pipe in chunks of the chunk size; their
// digest, or the failure as text.
std::string ReadImage(const ostest::NetClient& a_client, uint64_t a_u64Bytes) {
  const uint32_t u32Chunk = a_client.ChunkSize();
  std::vector<uint8_t> vec(u32Chunk);
  ostest::Sha256 sha;
  for (uint64_t u64At = 0; u64At < a_u64Bytes;) {
    uint32_t u32Got = 0;
    const uint32_t u32Want = uint32_t(std::min<uint64_t>(u32Chunk, a_u64Bytes - u64At));
    const EOSSTS eossts = a_client.Ioctl(OS_USBIOCTL_BULKIN, vec.data(), u32Want, &u32Got);
    if (eossts != OS_STS_SUCCESS || u32Got == 0 || u32Got > u32Want) {
      return "read failed at " + std::to_string(u64At) + ": " + std::to_string(int(eossts));
    }
    sha.Update(vec.data(), u32Got);
    u64At += u32Got;
  }
  return sha.Hex();
}

// A lock, an image of the size read through the bulk-in pipe, then the
// unlock: one line with the digest (or what failed).
OS_TEST_PEER(netclient) {
  if (argc < 6) return 2;
  ostest::TestMem mem;
  ostest::TestLog log(0x1 | 0x4 | 0x8);
  ostest::TempDir dir;
  ostest::NetClient client;
  if (!client.Make(dir.Path(), argv[1], uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])), 1)) return 3;
  std::string str;
  const EOSSTS eossts = client.Lock();
  if (eossts != OS_STS_SUCCESS) {
    str = "lock " + std::to_string(int(eossts));
  } else {
    str = ReadImage(client, std::strtoull(argv[4], nullptr, 10));
    client.Impl()->DeviceUnlock(false);
  }
  // What went wrong shows on the test's output.
  if (str.size() != 64) std::fprintf(stderr, "%s", log.Contents().c_str());
  std::printf("%s %s\n", argv[5], str.c_str());
  std::fflush(stdout);
  return 0;
}

class NetPipeTest : public ::testing::Test {
 protected:
  ~NetPipeTest() override {
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  // The scanner started on the address and a client made for it.
  void Start(const FakeNetScannerOptions& a_options, int32_t a_lTls = 1) {
    ASSERT_TRUE(m_scanner.Start(a_options));
    ASSERT_TRUE(
        m_client.Make(m_dir.Path(), a_options.strAddress, m_scanner.LockOutPort(), m_scanner.LockInPort(), a_lTls));
  }

  // A TLS scanner with a certificate of its own, the client on TLS only.
  void StartTls() {
    const std::string strPem = m_dir.File("scanner.pem");
    const std::string strKey = m_dir.File("scanner.key");
    ostest::OpensslSelfSigned("127.0.0.1", strPem, strKey);
    FakeNetScannerOptions options;
    options.strCertPem = strPem;
    options.strKeyPem = strKey;
    Start(options, 2);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4 | 0x8};
  ostest::TempDir m_dir;
  FakeNetScanner m_scanner;
  ostest::NetClient m_client;
};

FakeNetScannerOptions On(const char* a_szAddress) {
  FakeNetScannerOptions options;
  options.strAddress = a_szAddress;
  return options;
}

constexpr uint64_t kImageBytes = 64ull << 20;
// Frames longer than the read chunk: every other read snaps to the caller's
// size and the next one takes the rest of the frame.
constexpr uint32_t kImageFrame = 1500000;

void LockReadWriteUnlock(ostest::NetClient& a_client, FakeNetScanner& a_scanner) {
  ASSERT_EQ(a_client.Lock(), OS_STS_SUCCESS);
  EXPECT_EQ(a_client.Impl()->IsDeviceLocked(), 1);
  EXPECT_EQ(a_client.ppod->m_lLockId, 42);
  for (int32_t e :
       {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT}) {
    EXPECT_NE(a_client.Socket(e), nullptr) << e;
  }

  a_scanner.PushImage("bulkin", kImageBytes, kImageFrame);
  const auto tp = Clock::now();
  EXPECT_EQ(ReadImage(a_client, kImageBytes), PatternDigest(kImageBytes));
  // Well under a second on a quiet machine; the bound only catches a hang.
  EXPECT_LT(MsSince(tp), 30000);

  std::string strWrite(100000, '\0');
  ostest::NetPattern(7, reinterpret_cast<uint8_t*>(strWrite.data()), strWrite.size());
  uint32_t u32Written = 0;
  EXPECT_EQ(a_client.Ioctl(OS_USBIOCTL_BULKOUT, strWrite.data(), uint32_t(strWrite.size()), &u32Written),
            OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, strWrite.size());
  ASSERT_TRUE(a_scanner.WaitFor([&] { return a_scanner.ReceivedBytes("bulkout") == strWrite.size(); }, 3000));
  EXPECT_EQ(a_scanner.Received("bulkout"), strWrite);
  const std::vector<ostest::NetFrameSeen> vecseen = a_scanner.FramesSeen("bulkout");
  ASSERT_EQ(vecseen.size(), 1u);
  EXPECT_EQ(vecseen[0].u32Total, strWrite.size() + 16);
  EXPECT_EQ(vecseen[0].u16Version, 1);
  EXPECT_EQ(vecseen[0].u16HeaderLength, 16);
  EXPECT_EQ(vecseen[0].u32Reserved, 0u);
  EXPECT_EQ(vecseen[0].u32LockId, 42u);

  EXPECT_EQ(a_client.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
  EXPECT_EQ(a_scanner.UnlockRequests(), 1);
  EXPECT_EQ(a_client.Impl()->IsDeviceLocked(), 0);
  for (int32_t e = OS_USBPIPE_BULKIN; e <= OS_USBPIPE_BULKOUTINTERRUPT; e++) EXPECT_EQ(a_client.Socket(e), nullptr);
  // The unlock's request carried the lock id it gives back.
  EXPECT_NE(a_scanner.Received("lockout").find("<lockid>42</lockid>"), std::string::npos);
}

TEST_F(NetPipeTest, LockImageWriteUnlockOverPlainTcp) {
  Start(On("127.0.0.1"));
  LockReadWriteUnlock(m_client, m_scanner);
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  // Lock in and out, then the pipes in the order of the inquiry.
  for (const char* sz : {"lockout", "lockin", "bulkin", "bulkout", "interrupt"}) {
    EXPECT_EQ(m_scanner.Connections(sz), 1) << sz;
  }
  EXPECT_TRUE(m_log.Has("usb>>> COsUsbImpl::DeviceLock: BulkIn: port  -> " + std::to_string(m_scanner.Port("bulkin"))));
}

TEST_F(NetPipeTest, LockImageWriteUnlockOverTls) {
  StartTls();
  LockReadWriteUnlock(m_client, m_scanner);
}

TEST_F(NetPipeTest, TlsWritesGoOutInPiecesOf16000) {
  StartTls();
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  ASSERT_NE(m_client.Socket(OS_USBPIPE_BULKOUT)->GetTlsVersion(), 0u);
  std::string str(40000, 'w');
  uint32_t u32Written = 0;
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKOUT, str.data(), uint32_t(str.size()), &u32Written), OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, 40000u);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_scanner.ReceivedBytes("bulkout") == str.size(); }, 3000));
  EXPECT_EQ(m_scanner.Received("bulkout"), str);
  // The frame of 40,016 bytes went out as 16,000 + 16,000 + 8,016: the
  // scanner's reads end at those records (the header came first).
  EXPECT_EQ(m_scanner.DataReads("bulkout"), (std::vector<size_t>{16000 - 16, 16000, 8016}));
  // Also when the caller does not ask for the count.
  ASSERT_EQ(m_client.posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, str.data(), uint32_t(str.size()), nullptr, 0),
            OS_STS_SUCCESS);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_scanner.ReceivedBytes("bulkout") == 2 * str.size(); }, 3000));
  EXPECT_EQ(m_scanner.Received("bulkout"), str + str);
}

TEST_F(NetPipeTest, TlsFallBackToPlainIsLogged) {
  // A plain scanner asked for TLS first (mode 3): the connection falls back
  // and says so.
  Start(On("127.0.0.1"), 3);
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  EXPECT_EQ(m_client.Socket(OS_USBPIPE_BULKIN)->GetTlsVersion(), 0u);
  EXPECT_TRUE(m_log.Has("sock>>> tls: falling back to plain text for <127.0.0.1>"));
  EXPECT_EQ(m_client.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
}

}  // namespace

namespace {

// A read buffer with guard bytes behind the size the caller gives.
struct Guarded {
  explicit Guarded(size_t a_size) : size(a_size), vec(a_size + kGuard, 0xEE) {}
  bool GuardsIntact() const {
    for (size_t i = size; i < vec.size(); i++) {
      if (vec[i] != 0xEE) return false;
    }
    return true;
  }
  std::string Data(uint32_t a_u32Got) const { return std::string(vec.begin(), vec.begin() + a_u32Got); }
  static constexpr size_t kGuard = 64;
  size_t size;
  std::vector<uint8_t> vec;
};

struct FaultCase {
  const char* szName;
  NetFrame frame;
  EOSSTS eossts;
  const char* szData;  // what a successful read brings
  bool blNoFrame;      // the header is no frame: the stream is lost
};

NetFrame Frame(const std::string& a_strData) {
  NetFrame frame;
  frame.strData = a_strData;
  return frame;
}

NetFrame With(NetFrame a_frame, void (*a_pfn)(NetFrame*)) {
  a_pfn(&a_frame);
  return a_frame;
}

class NetFrameFaultTest : public NetPipeTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault comes before a good frame: a header that is not a frame must
// end the connection, never be read as a length that swallows or shifts
// the frame behind it.
TEST_P(NetFrameFaultTest, AnswersAtOnceAndNeverWritesPastTheBuffer) {
  const FaultCase& c = GetParam();
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  const bool blSilence = c.frame.llTotal == -2;
  if (!blSilence) {
    m_scanner.PushFrame("bulkin", c.frame);
    m_scanner.PushFrame("bulkin", Frame("the next frame"));
  }
  Guarded buffer(256);
  uint32_t u32Got = 12345;
  const auto tp = Clock::now();
  // Silence ends with this read's own short time-out; every other case
  // answers well before the pipe's 3,000 ms.
  const EOSSTS eossts = m_client.posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, buffer.vec.data(), uint32_t(buffer.size),
                                               &u32Got, blSilence ? 300 : 0);
  EXPECT_EQ(eossts, c.eossts);
  EXPECT_LT(MsSince(tp), 2000);
  EXPECT_TRUE(buffer.GuardsIntact());
  if (c.eossts == OS_STS_SUCCESS) {
    EXPECT_EQ(buffer.Data(u32Got), c.szData);
    return;
  }
  if (c.blNoFrame) {
    // The lost connection takes the device offline: its sockets close and
    // its lock goes with them.
    EXPECT_EQ(m_client.Socket(OS_USBPIPE_BULKIN), nullptr);
    EXPECT_EQ(m_client.Socket(OS_USBPIPE_LOCKIN), nullptr);
    EXPECT_EQ(m_client.Socket(OS_USBPIPE_INTERRUPT), nullptr);
    EXPECT_EQ(m_client.Impl()->IsDeviceLocked(), 0);
  }
  // Bytes a broken frame brought are never more than the buffer.
  EXPECT_LE(u32Got, buffer.size);
  EXPECT_EQ(m_client.ppod->m_posusbinfo->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE);
  EXPECT_EQ(m_client.ppod->m_ablFramePending[OS_USBPIPE_BULKIN], 0);
  // The lost scanner answers the next request at once, without a hang.
  EXPECT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKIN, buffer.vec.data(), uint32_t(buffer.size), &u32Got), OS_STS_OFFLINE);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetFrameFaultTest,
    ::testing::Values(
        FaultCase{"SplitHeader", With(Frame("split"), [](NetFrame* a_p) { a_p->blSplitHeader = true; }), OS_STS_SUCCESS,
                  "split", false},
        FaultCase{"HeaderLength20", With(Frame("xxxx"), [](NetFrame* a_p) { a_p->u16HeaderLength = 20; }),
                  OS_STS_OFFLINE, "", true},
        FaultCase{"HeaderLength8", With(Frame("xxxxxxxx"), [](NetFrame* a_p) { a_p->u16HeaderLength = 8; }),
                  OS_STS_OFFLINE, "", true},
        FaultCase{"Version2", With(Frame("xxxx"), [](NetFrame* a_p) { a_p->u16Version = 2; }), OS_STS_OFFLINE, "",
                  true},
        FaultCase{"TotalBelowHeader", With(Frame(""), [](NetFrame* a_p) { a_p->llTotal = 8; }), OS_STS_OFFLINE, "",
                  true},
        FaultCase{"TotalOversized", With(Frame(""), [](NetFrame* a_p) { a_p->llTotal = 0xFFFFFFF0; }), OS_STS_OFFLINE,
                  "", true},
        FaultCase{"CloseMidFrame",
                  With(Frame(std::string(200, 'c')), [](NetFrame* a_p) { a_p->llCloseAfter = 16 + 100; }),
                  OS_STS_OFFLINE, "", false},
        FaultCase{"CloseMidHeader", With(Frame("x"), [](NetFrame* a_p) { a_p->llCloseAfter = 9; }), OS_STS_OFFLINE, "",
                  false},
        FaultCase{"Silence", With(Frame(""), [](NetFrame* a_p) { a_p->llTotal = -2; }), OS_STS_OFFLINE, "", false}),
    [](const ::testing::TestParamInfo<FaultCase>& a_info) { return std::string(a_info.param.szName); });

TEST_F(NetPipeTest, DataSentRightAfterTheEchoIsNotLostToIt) {
  Start(On("127.0.0.1"));
  // Queued before the pipe's socket exists: it follows the echo at once.
  m_scanner.PushFrame("bulkin", Frame("first frame"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  char sz[64] = {};
  uint32_t u32Got = 0;
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKIN, sz, sizeof(sz), &u32Got), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(sz, u32Got), "first frame");
}

TEST_F(NetPipeTest, FrameLongerThanTheBufferIsReadInPiecesAcrossReads) {
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  std::string str(100, '\0');
  for (size_t i = 0; i < str.size(); i++) str[i] = char('A' + i % 26);
  m_scanner.PushFrame("bulkin", Frame(str));
  m_scanner.PushFrame("bulkin", Frame("after"));
  std::string strRead;
  for (uint32_t u32Expected : {30u, 30u, 30u, 10u}) {
    Guarded buffer(30);
    uint32_t u32Got = 0;
    ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKIN, buffer.vec.data(), 30, &u32Got), OS_STS_SUCCESS);
    EXPECT_EQ(u32Got, u32Expected);
    EXPECT_TRUE(buffer.GuardsIntact());
    strRead += buffer.Data(u32Got);
  }
  EXPECT_EQ(strRead, str);
  EXPECT_EQ(m_log.Count("usb>>> size error, request greater than available...30 >= 10"), 1);
  // The next frame starts where the long one ended.
  Guarded buffer(30);
  uint32_t u32Got = 0;
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKIN, buffer.vec.data(), 30, &u32Got), OS_STS_SUCCESS);
  EXPECT_EQ(buffer.Data(u32Got), "after");
}

TEST_F(NetPipeTest, VariableReadReturnsWhatHasArrivedAndKeepsTheRest) {
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  std::string str(1000, '\0');
  ostest::NetPattern(3, reinterpret_cast<uint8_t*>(str.data()), str.size());
  NetFrame frame = Frame(str);
  frame.llPauseAt = 16 + 400;
  frame.lPauseMs = 1500;
  m_scanner.PushFrame("bulkin", frame);
  m_scanner.PushFrame("bulkin", Frame("after"));
  Guarded buffer(1000);
  uint32_t u32Got = 0;
  const auto tp = Clock::now();
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKINVARIABLE, buffer.vec.data(), 1000, &u32Got), OS_STS_SUCCESS);
  EXPECT_LT(MsSince(tp), 1000);
  ASSERT_EQ(u32Got, 400u);
  std::string strRead = buffer.Data(u32Got);
  // The rest of the frame is the next read's, not a new frame's header.
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKIN, buffer.vec.data(), 1000, &u32Got), OS_STS_SUCCESS);
  EXPECT_EQ(u32Got, 600u);
  strRead += buffer.Data(u32Got);
  EXPECT_EQ(strRead, str);
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKIN, buffer.vec.data(), 1000, &u32Got), OS_STS_SUCCESS);
  EXPECT_EQ(buffer.Data(u32Got), "after");
}

TEST_F(NetPipeTest, LockIdFollowsTheLockInPipe) {
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  ASSERT_EQ(m_client.ppod->m_lLockId, 42);
  NetFrame frame = Frame("<reportstatus/>");
  frame.llLockId = 77;
  m_scanner.PushFrame("lockin", frame);
  char sz[64] = {};
  uint32_t u32Got = 0;
  ASSERT_EQ(m_client.Impl()->IoctlSocket(OS_USBIOCTL_LOCKIN, nullptr, 0, sz, sizeof(sz) - 1, &u32Got, 0, 0),
            OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "<reportstatus/>");
  EXPECT_EQ(m_client.ppod->m_lLockId, 77);
  // Every frame sent from now on carries it.
  char ach[8] = "data";
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKOUT, ach, 4, &u32Got), OS_STS_SUCCESS);
  EXPECT_EQ(u32Got, 4u);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_scanner.FramesSeen("bulkout").size() == 1; }, 3000));
  EXPECT_EQ(m_scanner.FramesSeen("bulkout")[0].u32LockId, 77u);
}

TEST_F(NetPipeTest, EqualLockPortsMakeTwoSocketsNamedInAndOut) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.blLockPortsEqual = true;
  Start(options);
  ASSERT_EQ(m_scanner.LockOutPort(), m_scanner.LockInPort());
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  EXPECT_NE(m_client.Socket(OS_USBPIPE_LOCKOUT), m_client.Socket(OS_USBPIPE_LOCKIN));
  EXPECT_TRUE(m_log.Has("sock>>> <UsbPipeLockOut>"));
  EXPECT_TRUE(m_log.Has("sock>>> <UsbPipeLockInOut>"));
  EXPECT_FALSE(m_log.Has("sock>>> <UsbPipeLockIn>"));
}

TEST_F(NetPipeTest, ScannerWithoutEchoIsBusyUnlessTheSwitchIsOff) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.blEcho = false;
  Start(options);
  const auto tp = Clock::now();
  EXPECT_EQ(m_client.Lock(), OS_STS_BUSY);
  EXPECT_GE(MsSince(tp), 450);
  EXPECT_TRUE(m_log.Has("usb>>> COsUsbImpl::DeviceLock: read echo failed: lockout, we're changing this to a busy..."));
  EXPECT_EQ(m_client.Socket(OS_USBPIPE_LOCKOUT), nullptr);
  EXPECT_EQ(m_scanner.LockRequests(), 0);

  ostest::ScopedEnv env("QXR_NETCONNECTECHO", "0");
  cosusb::LockConnectEchoResetForTests();
  EXPECT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  EXPECT_NE(m_client.Socket(OS_USBPIPE_BULKIN), nullptr);
}

TEST_F(NetPipeTest, RefusedLockOutConnectIsTriedThreeTimes) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.lLockOutRefuseMs = 1500;
  Start(options);
  m_scanner.RefuseLockOutFromNow();
  const auto tp = Clock::now();
  EXPECT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  // Two refusals, each followed by a 1,000 ms wait.
  EXPECT_GE(MsSince(tp), 2000);
  EXPECT_LT(MsSince(tp), 3500);
  EXPECT_EQ(m_scanner.Connections("lockout"), 1);
}

TEST_F(NetPipeTest, LockOutNeverAcceptedAnswersBusyAfterThreeAttempts) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.lLockOutRefuseMs = 60000;
  Start(options);
  const auto tp = Clock::now();
  EXPECT_EQ(m_client.Lock(), OS_STS_BUSY);
  EXPECT_GE(MsSince(tp), 2000);
  EXPECT_TRUE(m_log.Has("usb>>> COsUsbImpl::DeviceLock: Connect failed: lockout, we're changing this to a busy..."));
  EXPECT_EQ(m_client.Impl()->IsDeviceLocked(), 0);
}

TEST_F(NetPipeTest, ReportedReadTimeoutRaisesOnlyTheInPipes) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.lReadTimeoutSeconds = 300;
  options.vecPipes = {"bulkin", "bulkout", "interrupt", "mgrin", "mgrout"};
  Start(options);
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  for (int32_t e : {OS_USBPIPE_BULKIN, OS_USBPIPE_INTERRUPT, OS_USBPIPE_MGRIN}) {
    EXPECT_EQ(m_client.ppod->m_alTimeout[e], 300000) << e;
  }
  EXPECT_EQ(m_client.ppod->m_alTimeout[OS_USBPIPE_BULKOUT], 3000);
  EXPECT_EQ(m_client.ppod->m_alTimeout[OS_USBPIPE_LOCKIN], 3000);
}

TEST_F(NetPipeTest, BulkInterruptPortCarriesTheInterruptPipe) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.vecPipes = {"bulkin", "bulkout", "interrupt", "bulkinterrupt"};
  Start(options);
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  EXPECT_NE(m_client.Socket(OS_USBPIPE_INTERRUPT), nullptr);
  EXPECT_EQ(m_client.Socket(OS_USBPIPE_BULKINTERRUPT), nullptr);
  EXPECT_EQ(m_scanner.Connections("bulkinterrupt"), 1);
  EXPECT_EQ(m_scanner.Connections("interrupt"), 0);
}

TEST_F(NetPipeTest, TwoProcessesUseTwoScannersAtOnce) {
  constexpr uint64_t kBytes = 16ull << 20;
  FakeNetScanner ascanner[2];
  ostest::PeerProcess apeer[2];
  const char* const aszAddress[2] = {"127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(ascanner[i].Start(On(aszAddress[i])));
    ascanner[i].PushImage("bulkin", kBytes, kImageFrame);
  }
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(
        apeer[i].Start("netclient", {aszAddress[i], std::to_string(ascanner[i].LockOutPort()),
                                     std::to_string(ascanner[i].LockInPort()), std::to_string(kBytes), aszAddress[i]}));
  }
  const std::string strDigest = PatternDigest(kBytes);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(apeer[i].ReadLine(), std::string(aszAddress[i]) + " " + strDigest);
    EXPECT_EQ(ostest::ExitCodeOf(apeer[i].End()), 0);
    EXPECT_EQ(ascanner[i].LockRequests(), 1);
    EXPECT_EQ(ascanner[i].UnlockRequests(), 1);
  }
}

}  // namespace

namespace {

TEST_F(NetPipeTest, RequestsWithoutDataActOnTheNetworkPipes) {
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  m_client.Set(OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, "4000");
  int32_t lNew = 1234;
  int32_t lOld = 0;
  uint32_t u32Got = 0;
  COsUsb* posusb = m_client.posusb;
  ASSERT_EQ(posusb->Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, &lNew, 4, &lOld, 4, &u32Got, 0), OS_STS_SUCCESS);
  EXPECT_EQ(lOld, 3000);
  EXPECT_EQ(m_client.ppod->m_alTimeout[OS_USBPIPE_BULKIN], 1234);
  // Without a value the configured one comes back.
  ASSERT_EQ(posusb->Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, nullptr, 0, nullptr, 0, &u32Got, 0), OS_STS_SUCCESS);
  EXPECT_EQ(m_client.ppod->m_alTimeout[OS_USBPIPE_BULKIN], 4000);
  // The retry setting of a pipe; its delay word is also the control pipe's
  // time-out.
  OsUsbRetry retry = {3, 700};
  ASSERT_EQ(posusb->Ioctl(OS_USBIOCTL_RETRYBULKIN, &retry, 8, nullptr, 0, &u32Got, 0), OS_STS_SUCCESS);
  EXPECT_EQ(m_client.ppod->m_aRetry[OS_USBPIPE_BULKIN].u32Count, 3u);
  EXPECT_EQ(m_client.ppod->m_alTimeout[OS_USBPIPE_CONTROL], 700);
  // The bulk-out packet size means nothing on a socket.
  uint32_t u32Packet = 99;
  ASSERT_EQ(
      posusb->Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, nullptr, 0, &u32Packet, OS_USBIOCTL_PACKETSIZE_QUERY, &u32Got, 0),
      OS_STS_SUCCESS);
  EXPECT_EQ(u32Packet, 0u);
  EXPECT_EQ(posusb->Ioctl(OS_USBIOCTL_RESETALL, nullptr, 0, nullptr, 0, &u32Got, 0), OS_STS_SUCCESS);
  // Control transfers do not exist on the network.
  uint8_t au8Setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  EXPECT_EQ(posusb->Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, nullptr, 0, &u32Got, 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> control not supported for sockets..."));
}

// The scanner's interrupt frames reach the interrupt pipe's socket (the
// interrupt thread that reads them is not part of these tests).
TEST_F(NetPipeTest, InterruptFramesArriveOnTheInterruptSocket) {
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  m_scanner.PushFrame("interrupt", Frame("button"));
  COsSocket* possocket = m_client.Socket(OS_USBPIPE_INTERRUPT);
  ASSERT_NE(possocket, nullptr);
  std::string str;
  char ach[64];
  while (str.size() < 16 + 6) {
    uint32_t u32Read = 0;
    ASSERT_EQ(possocket->Read(ach, uint32_t(16 + 6 - str.size()), &u32Read, 3000, 0, nullptr, nullptr, true),
              OS_STS_SUCCESS);
    str.append(ach, u32Read);
  }
  EXPECT_EQ(uint8_t(str[0]), 22);
  EXPECT_EQ(str[4], 1);
  EXPECT_EQ(str[6], 16);
  EXPECT_EQ(uint8_t(str[12]), 42);
  EXPECT_EQ(str.substr(16), "button");
}

TEST_F(NetPipeTest, WriteToAClosedPipeTakesTheScannerOffline) {
  Start(On("127.0.0.1"));
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  m_scanner.PushClose("bulkout");
  char ach[8] = "one";
  uint32_t u32Written = 0;
  ASSERT_EQ(m_client.Ioctl(OS_USBIOCTL_BULKOUT, ach, 3, &u32Written), OS_STS_SUCCESS);
  ASSERT_TRUE(m_scanner.WaitFor([&] { return m_scanner.ReceivedBytes("bulkout") == 3; }, 3000));
  // The first writes after the close may still go out; one soon finds the
  // connection gone, tried once more, and then the scanner lost.
  EOSSTS eossts = OS_STS_SUCCESS;
  for (int i = 0; i < 20 && eossts == OS_STS_SUCCESS; i++) {
    usleep(20000);
    eossts = m_client.Ioctl(OS_USBIOCTL_BULKOUT, ach, 3, &u32Written);
  }
  EXPECT_EQ(eossts, OS_STS_OFFLINE);
  EXPECT_EQ(m_client.ppod->m_posusbinfo->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE);
  for (int32_t e = OS_USBPIPE_BULKIN; e <= OS_USBPIPE_BULKOUTINTERRUPT; e++) EXPECT_EQ(m_client.Socket(e), nullptr);
  EXPECT_TRUE(m_log.Has("usb>>> Socket write failed...7"));
}

TEST_F(NetPipeTest, LostLockAnswerIsBusyAndTheLockTriesAgain) {
  Start(On("127.0.0.1"));
  // The first lock-in connection ends right after its echo.
  m_scanner.PushClose("lockin");
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  EXPECT_EQ(m_scanner.LockRequests(), 2);
  EXPECT_EQ(m_scanner.Connections("lockin"), 2);
  EXPECT_TRUE(m_log.Has("usb>>> eosusbpipe 8 busy...4"));
  EXPECT_TRUE(m_log.Has("usb>>> COsUsbImpl::DeviceLock: offline (we might be waking up)..."));
  EXPECT_EQ(m_client.ppod->m_lLockId, 42);
  EXPECT_EQ(m_client.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
  EXPECT_EQ(m_scanner.UnlockRequests(), 1);
}

TEST_F(NetPipeTest, ScannerClosingOnUnlockWithoutAnAnswerIsNoFailure) {
  FakeNetScannerOptions options = On("127.0.0.1");
  options.blAnswerUnlock = false;
  Start(options);
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  const auto tp = Clock::now();
  EXPECT_EQ(m_client.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
  // The closed connection is the answer: no wait for the read's time-out.
  EXPECT_LT(MsSince(tp), 2000);
  EXPECT_EQ(m_scanner.UnlockRequests(), 1);
  EXPECT_FALSE(m_log.Has("failed to unlock the scanner"));
  EXPECT_EQ(m_client.Socket(OS_USBPIPE_LOCKIN), nullptr);
  EXPECT_EQ(m_client.ppod->m_blUnlockSent, 0);
}

}  // namespace

// Requests and USB transfers of the scanner object, driven through
// COsUsb::Ioctl against a fake scanner on the umockdev testbed.
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The open of the pipes is not built yet: the fixture opens them itself
// through the object's state record (usb_pipes.h), as the open will.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_transfer.h"
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_pipes.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostest::UsbTestbed;

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

std::vector<uint8_t> Bytes(const std::string& a_str) { return std::vector<uint8_t>(a_str.begin(), a_str.end()); }

constexpr uint32_t kWithPause = ostest::kUsbPipeWithPause;
constexpr uint32_t kWithAlternate = ostest::kUsbPipeWithAlternate;

class UsbTransferTest : public ostest::UsbTestbedTest {
 protected:
  UsbTransferTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {}

  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    osp::NamedSyncSetRootForTests(m_dir.Path().c_str());
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbxfer", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    UsbTestbed::Device device;
    m_iDevice = m_ptestbed->Plug(device);
    m_posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                          nullptr, false, nullptr, 0, false);
    ASSERT_NE(ostest::Impl(*m_posusb), nullptr);
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    m_ppod = ostest::Impl(*m_posusb)->GetPod();
  }

  void TearDown() override {
    if (m_posusb != nullptr) {
      ClosePipes();
      delete m_posusb;
    }
    EndTestbed();
    if (m_poscfg != nullptr) {
      g_poscfg = m_poscfgSaved;
      delete m_poscfg;
    }
    osp::NamedSyncSetRootForTests(nullptr);
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  void OpenPipes(uint32_t a_u32BulkInObjects = 0, const char* a_szPauseEvent = nullptr) {
    ASSERT_TRUE(ostest::UsbOpenPipes(m_ppod, a_u32BulkInObjects, MutexName().c_str(), a_szPauseEvent));
  }
  void ClosePipes() { ostest::UsbClosePipes(m_ppod); }

  // Another process's pause of the bulk-in pipe, once a read is pending:
  // its own handle of the pipe's mutex, taken, and the pause event set.
  // The handle, 0 on failure.
  int PauseOnceReading() {
    bool bExisted = false;
    const int hPauser = osp::NamedSyncCreate(osp::SyncKind::Mutex, MutexName().c_str(), true, false, &bExisted);
    bool bAbandoned = false;
    if (hPauser == 0 || !m_ptestbed->WaitPending(m_iDevice, 1, 5000) ||
        osp::SyncWaitAny(&hPauser, 1, 5000, &bAbandoned) != 0) {
      if (hPauser != 0) osp::SyncClose(hPauser);
      return 0;
    }
    osp::SyncSet(Info()->ahPause[OS_USBPIPE_BULKIN]);
    return hPauser;
  }

  std::string MutexName() const { return "Global\\qxr_xfertest_" + std::to_string(getpid()) + "_mutex"; }

  EOSSTS Ioctl(uint32_t a_u32Code, void* a_pvCommand, uint32_t a_u32Command, void* a_pvData, uint32_t a_u32Data,
               uint32_t* a_pu32Transferred) {
    return m_posusb->Ioctl(int32_t(a_u32Code), a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Transferred, 0);
  }

  EOSSTS SetPipeTimeout(uint32_t a_u32Code, int32_t a_lMs) {
    return Ioctl(a_u32Code, &a_lMs, sizeof(a_lMs), nullptr, 0, nullptr);
  }

  EOSSTS Write(const std::vector<uint8_t>& a_vecu8, uint32_t* a_pu32Transferred) {
    std::vector<uint8_t> vec = a_vecu8;
    return Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vec.data(), uint32_t(vec.size()), a_pu32Transferred);
  }

  OsUsbInfo* Info() const { return m_ppod->m_posusbinfo; }

  // Claims of the interface that reached the device (libusb claims either
  // way).
  unsigned Claims() const {
    return m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLAIMINTERFACE) +
           m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_DISCONNECT_CLAIM);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1};
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  int m_iDevice = 0;
  COsUsb* m_posusb = nullptr;
  OsUsbImplPod* m_ppod = nullptr;
};

// ---------------------------------------------------------------------------
// Bulk transfers

TEST_F(UsbTransferTest, BulkWritesAndReadsMoveEveryByte) {
  OpenPipes();
  // 512 is exactly one packet of the fake's bulk endpoints.
  for (uint32_t u32Size : {1u, 511u, 512u, 513u, 4u << 20}) {
    std::vector<uint8_t> vecOut(u32Size);
    for (uint32_t u = 0; u < u32Size; u++) vecOut[u] = uint8_t(u * 7 + u32Size);
    uint32_t u32Written = 0;
    ASSERT_EQ(Write(vecOut, &u32Written), OS_STS_SUCCESS) << u32Size;
    EXPECT_EQ(u32Written, u32Size);
    std::vector<uint8_t> vecIn(u32Size);
    uint32_t u32Read = 0;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vecIn.data(), u32Size, &u32Read), OS_STS_SUCCESS) << u32Size;
    EXPECT_EQ(u32Read, u32Size);
    EXPECT_TRUE(vecIn == vecOut) << u32Size;
    EXPECT_TRUE(m_ptestbed->TakeBulkOut(m_iDevice) == vecOut) << u32Size;
  }
}

TEST_F(UsbTransferTest, ZeroLengthWriteReachesTheDevice) {
  OpenPipes();
  const unsigned uBefore = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_SUBMITURB);
  uint8_t u8 = 0;
  uint32_t u32Written = 99;
  ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, &u8, 0, &u32Written), OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, 0u);
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_SUBMITURB), uBefore + 1);
}

TEST_F(UsbTransferTest, DataLargerThanTheChunkSizeIsRefused) {
  OpenPipes();
  uint32_t u32Chunk = 0;
  ASSERT_EQ(Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u32Chunk, 4, nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(u32Chunk, 4u << 20);
  std::vector<uint8_t> vec(u32Chunk + 1);
  EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vec.data(), u32Chunk + 1, nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_ptestbed->TakeBulkOut(m_iDevice).empty());
}

// ---------------------------------------------------------------------------
// Requests that move no data

TEST_F(UsbTransferTest, ValueRequests) {
  OpenPipes();
  struct Case {
    uint32_t u32Code;
    uint32_t u32DataSize;
    EOSSTS eossts;
    uint32_t u32Transferred;
    uint64_t u64Value;  // what the data buffer holds afterwards
  };
  constexpr uint64_t kUntouched = 0xAAAAAAAAAAAAAAAAull;
  constexpr uint64_t kHigh = 0xAAAAAAAA00000000ull;  // a 32-bit answer leaves the high word
  const Case acase[] = {
      {OS_USBIOCTL_GETCHUNKSIZEBULKIN, 4, OS_STS_SUCCESS, 4, kHigh | (4u << 20)},
      {OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR, 8, OS_STS_SUCCESS, 8, 4u << 20},
      {OS_USBIOCTL_GETCHUNKSIZECONTROL, 4, OS_STS_SUCCESS, 4, kHigh | 4096},
      {OS_USBIOCTL_GETCHUNKSIZEINTERRUPT, 8, OS_STS_SUCCESS, 8, 8},
      {OS_USBIOCTL_GETCHUNKSIZEBULKOUT, OS_USBIOCTL_PACKETSIZE_QUERY, OS_STS_SUCCESS, 4, kHigh | 512},
      {OS_USBIOCTL_GETCHUNKSIZEBULKIN, 6, OS_STS_FAIL, 0, kUntouched},
      {OS_USBIOCTL_SCANBEGIN, 8, OS_STS_SUCCESS, 8, kUntouched},
      {OS_USBIOCTL_SETMINIMUMDATAXFER, 4, OS_STS_SUCCESS, 4, kUntouched},
      {OS_USBIOCTL_SETMINIMUMDATAXFER, 8, OS_STS_FAIL, 0, kUntouched},
  };
  for (const Case& c : acase) {
    uint64_t au64[8];
    std::memset(au64, 0xAA, sizeof(au64));
    uint32_t u32Transferred = 99;
    EXPECT_EQ(Ioctl(c.u32Code, nullptr, 0, au64, c.u32DataSize, &u32Transferred), c.eossts) << c.u32Code;
    EXPECT_EQ(u32Transferred, c.u32Transferred) << c.u32Code;
    EXPECT_EQ(au64[0], c.u64Value) << c.u32Code;
  }
  EXPECT_EQ(m_ppod->m_lMinimumDataXfer, 0xAAAAAAAAu);

  // A retry setting is kept (the network uses it) and handed back; without
  // a value it is cleared.
  uint32_t au32Retry[2] = {3, 250};
  uint32_t au32Back[2] = {};
  uint32_t u32Transferred = 0;
  ASSERT_EQ(Ioctl(OS_USBIOCTL_RETRYBULKIN, au32Retry, 8, au32Back, 8, &u32Transferred), OS_STS_SUCCESS);
  EXPECT_EQ(u32Transferred, 8u);
  EXPECT_EQ(au32Back[1], 250u);
  EXPECT_EQ(m_ppod->m_aRetry[OS_USBPIPE_BULKIN].u32Count, 3u);
  EXPECT_EQ(Ioctl(OS_USBIOCTL_RETRYBULKIN, au32Retry, 4, nullptr, 0, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_ppod->m_aRetry[OS_USBPIPE_BULKIN].u32Count, 3u);
  ASSERT_EQ(Ioctl(OS_USBIOCTL_RETRYBULKIN, nullptr, 0, au32Back, 8, &u32Transferred), OS_STS_SUCCESS);
  EXPECT_EQ(au32Back[0], 0u);
  EXPECT_EQ(m_ppod->m_aRetry[OS_USBPIPE_BULKIN].u32Count, 0u);
}

TEST_F(UsbTransferTest, RefusedCodesNeverReachTheDevice) {
  OpenPipes();
  const unsigned uBefore = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_SUBMITURB);
  for (uint32_t u32Code : {0u, 20u, 21u, 35u, 38u, 53u, 54u, 1000u}) {
    uint8_t au8[8] = {};
    uint32_t u32Transferred = 99;
    EXPECT_EQ(Ioctl(u32Code, au8, 8, au8, 8, &u32Transferred), OS_STS_FAIL) << u32Code;
  }
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_SUBMITURB), uBefore);
  EXPECT_TRUE(m_log.Has("usb>>> unrecognized a_eosusbioctl...53"));
  EXPECT_TRUE(m_log.Has("unhandled a_eosusbioctl...20"));
}

TEST_F(UsbTransferTest, TraceShowsTheTransferAndItsStatus) {
  OpenPipes();
  uint32_t u32Count = 0;
  ASSERT_EQ(Write(Bytes("0123456789"), &u32Count), OS_STS_SUCCESS);
  uint8_t au8[10];
  ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has("USBARG: ioctl:bulkout cmd:"));
  EXPECT_TRUE(m_log.Has("USBPUT: 30 31 32 33 34 35"));
  EXPECT_TRUE(m_log.Has("USBGET: 30 31 32 33 34 35"));
  EXPECT_EQ(m_log.Count("USBXFR: 10"), 2);
  EXPECT_EQ(m_log.Count("USBSTS: 0"), 2);
}

// ---------------------------------------------------------------------------
// What a transfer tells: the pipe's transfer callback, the simulator

struct Seen {
  int iCalls = 0;
  OsUsbCallback osusbcallback = {};
};

EOSSTS RecordTransfer(OsUsbCallback* a_posusbcallback) {
  Seen* pseen = static_cast<Seen*>(a_posusbcallback->pvContext);
  pseen->iCalls++;
  pseen->osusbcallback = *a_posusbcallback;
  return OS_STS_SUCCESS;
}

EOSSTS Simulator(int32_t a_lRequest, int32_t, void*, uint32_t, void* a_pvOutput, uint32_t a_u32Output,
                 uint32_t* a_pu32Transferred, int32_t, OsUsbCallback*, COsThread*) {
  const std::string str = "sim" + std::to_string(a_lRequest);
  const uint32_t u32Count = std::min<uint32_t>(a_u32Output, uint32_t(str.size()));
  if (a_pvOutput != nullptr) std::memcpy(a_pvOutput, str.data(), u32Count);
  if (a_pu32Transferred != nullptr) *a_pu32Transferred = u32Count;
  return OS_STS_SUCCESS;
}

TEST_F(UsbTransferTest, EveryTransferEndsWithThePipesCallback) {
  OpenPipes();
  Seen seen;
  ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_BULKIN, OS_USBCALLBACK_TRANSFER, RecordTransfer, &seen),
            OS_STS_SUCCESS);
  uint32_t u32Count = 0;
  ASSERT_EQ(Write(Bytes("12345"), &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(seen.iCalls, 0);  // another pipe
  uint8_t au8[16];
  ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_SUCCESS);
  ASSERT_EQ(seen.iCalls, 1);
  EXPECT_EQ(seen.osusbcallback.u32Size, sizeof(OsUsbCallback));
  EXPECT_EQ(seen.osusbcallback.eosusbpipe, OS_USBPIPE_BULKIN);
  EXPECT_EQ(seen.osusbcallback.eosusbcallback, OS_USBCALLBACK_TRANSFER);
  EXPECT_EQ(seen.osusbcallback.lTimeout, 120000);
  EXPECT_EQ(seen.osusbcallback.posusb, m_posusb);
  // Without a record of the caller's the count is not told.
  EXPECT_EQ(seen.osusbcallback.osusbinterrupt.u32Transferred, 0u);
}

TEST_F(UsbTransferTest, SimulatedDeviceAnswersInsteadOfTheDevice) {
  OpenPipes();
  m_ppod->m_blSimulation = 1;
  ASSERT_EQ(m_posusb->RegisterCallback(
                OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_SIMULATION,
                reinterpret_cast<OsUsbCallbackFunction>(reinterpret_cast<void (*)()>(&Simulator)), nullptr),
            OS_STS_SUCCESS);
  const unsigned uBefore = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_SUBMITURB);
  uint8_t au8[16] = {};
  uint32_t u32Count = 0;
  // Pipes without a file of their own answer too; the lock pipe as its request code.
  for (uint32_t u32Code :
       {uint32_t(OS_USBIOCTL_BULKIN), uint32_t(OS_USBIOCTL_IMAGEFRONT), uint32_t(OS_USBIOCTL_LOCKIN)}) {
    ASSERT_EQ(Ioctl(u32Code, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_SUCCESS) << u32Code;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), u32Count), "sim" + std::to_string(u32Code));
  }
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_SUBMITURB), uBefore);
}

// ---------------------------------------------------------------------------
// Control requests

TEST_F(UsbTransferTest, ControlRequestsInAndOut) {
  OpenPipes();
  m_ptestbed->SetControl(m_iDevice, 0xC0, 0x01, 0x1234, 0x0002, Bytes("FAKE-OK"));
  m_ptestbed->SetControl(m_iDevice, 0x40, 0x02, 0x0007, 0x0000, {});
  uint8_t au8In[8] = {0xC0, 0x01, 0x34, 0x12, 0x02, 0x00, 64, 0};
  uint8_t au8Data[64] = {};
  uint32_t u32Count = 0;
  ASSERT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8In, 8, au8Data, sizeof(au8Data), &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(u32Count, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8Data), 7), "FAKE-OK");

  uint8_t au8Out[8] = {0x40, 0x02, 0x07, 0x00, 0x00, 0x00, 5, 0};
  uint8_t au8Payload[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8Out, 8, au8Payload, 5, &u32Count), OS_STS_SUCCESS);
  const std::vector<UsbTestbed::Control> veccontrol = m_ptestbed->ControlLog(m_iDevice);
  ASSERT_FALSE(veccontrol.empty());
  EXPECT_EQ(veccontrol.back().u8Request, 0x02);
  EXPECT_EQ(veccontrol.back().u16Value, 0x0007);
  EXPECT_TRUE(veccontrol.back().vecu8Data == Bytes("hello"));

  // An unknown request stalls: a failure, not a lost device.
  uint8_t au8Unknown[8] = {0xC0, 0x7F, 0, 0, 0, 0, 4, 0};
  EXPECT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8Unknown, 8, au8Data, 4, &u32Count), OS_STS_FAIL);
  EXPECT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8In, 8, au8Data, sizeof(au8Data), &u32Count), OS_STS_SUCCESS);
}

TEST_F(UsbTransferTest, ControlInNeverWritesPastTheCallersBuffer) {
  OpenPipes();
  std::vector<uint8_t> vecReply(32);
  for (size_t i = 0; i < vecReply.size(); i++) vecReply[i] = uint8_t(0xA0 + i);
  m_ptestbed->SetControl(m_iDevice, 0xC0, 0x03, 0, 0, vecReply);
  // wLength asks for 32 bytes, the buffer holds 4: the rest of the block
  // must stay untouched.
  std::vector<uint8_t> vecBlock(32, 0x55);
  uint8_t au8Setup[8] = {0xC0, 0x03, 0, 0, 0, 0, 32, 0};
  uint32_t u32Count = 0;
  ASSERT_EQ(Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, vecBlock.data(), 4, &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(u32Count, 4u);
  EXPECT_TRUE(std::equal(vecBlock.begin(), vecBlock.begin() + 4, vecReply.begin()));
  for (size_t i = 4; i < vecBlock.size(); i++) ASSERT_EQ(vecBlock[i], 0x55) << i;
}

// ---------------------------------------------------------------------------
// Time-outs, stalls, cancel

TEST_F(UsbTransferTest, ReadThatTimesOutAnswersTimeoutAndStaysOnline) {
  OpenPipes();
  m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kNever);
  // 300 ms leaves the device without a time-out of its own; with 1,500 ms
  // the device's whole second runs out first.
  for (int32_t lMs : {300, 1500}) {
    ASSERT_EQ(SetPipeTimeout(OS_USBIOCTL_TIMEOUTBULKIN, lMs), OS_STS_SUCCESS);
    uint8_t au8[64];
    uint32_t u32Count = 99;
    const Clock::time_point tp = Clock::now();
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_TIMEOUT) << lMs;
    const int64_t i64Ms = MsSince(tp);
    EXPECT_GE(i64Ms, lMs - 550) << lMs;
    EXPECT_LT(i64Ms, lMs + 1000) << lMs;
    EXPECT_EQ(u32Count, 0u);
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u) << "the timed-out read must have ended";
    EXPECT_EQ(Info()->osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE) << lMs;
  }
  EXPECT_TRUE(m_log.Has("usb>>> BULKIN timeout...5 300"));
  uint32_t u32Written = 0;
  EXPECT_EQ(Write(Bytes("still here"), &u32Written), OS_STS_SUCCESS);
}

TEST_F(UsbTransferTest, TimeoutRequestsKeepTheCallersValueButCapTheDevice) {
  OpenPipes();
  int32_t lNew = 200000;
  int32_t lOld = 0;
  uint32_t u32Count = 0;
  ASSERT_EQ(Ioctl(OS_USBIOCTL_TIMEOUTBULKOUT, &lNew, 4, &lOld, 4, &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(lOld, 120000);
  EXPECT_EQ(u32Count, 4u);
  EXPECT_EQ(m_ppod->m_alTimeout[OS_USBPIPE_BULKOUT], 200000);
  EXPECT_TRUE(m_log.Has("USBTMO : maximum timeout exceeded...200, max is 120 seconds..."));
  // Without a value the pipe goes back to 120 s; sizes other than four are refused.
  ASSERT_EQ(Ioctl(OS_USBIOCTL_TIMEOUTBULKOUT, nullptr, 0, &lOld, 4, &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(lOld, 200000);
  EXPECT_EQ(m_ppod->m_alTimeout[OS_USBPIPE_BULKOUT], 120000);
  int64_t i64 = 5;
  EXPECT_EQ(Ioctl(OS_USBIOCTL_TIMEOUTBULKOUT, &i64, 8, nullptr, 0, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_ppod->m_alTimeout[OS_USBPIPE_BULKOUT], 120000);
}

// A stalled endpoint stays halted: a read is a time-out, a write a
// failure, each time, until the reset-all request clears both bulk halts.
TEST_F(UsbTransferTest, StallLastsUntilResetAll) {
  OpenPipes();
  const UsbTestbed::Device device;
  uint32_t u32Count = 0;
  ASSERT_EQ(Write(Bytes("abc"), &u32Count), OS_STS_SUCCESS);
  m_ptestbed->Halt(m_iDevice, device.u8EpBulkIn);
  m_ptestbed->Halt(m_iDevice, device.u8EpBulkOut);
  uint8_t au8[16] = {};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_TIMEOUT);
    EXPECT_EQ(Write(Bytes("def"), &u32Count), OS_STS_FAIL);
  }
  EXPECT_TRUE(m_log.Has("we're going to treat it like a timeout"));
  EXPECT_TRUE(m_log.Has("usb>>> DeviceIoControl failed...(operation aborted)...pipe:OS_USBPIPE_BULKOUT"));
  const unsigned uClears = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT);
  ASSERT_EQ(Ioctl(OS_USBIOCTL_RESETALL, nullptr, 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
  // Both bulk pipes are reset; control and the plain interrupt pipe are not.
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT), uClears + 2);
  ASSERT_EQ(Write(Bytes("def"), &u32Count), OS_STS_SUCCESS);
  ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), u32Count), "abcdef");
  EXPECT_EQ(Info()->osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE);
}

// Each status the device may end a bulk request with, by the class the
// caller sees: bus errors and a lost device take it offline, a stall is a
// time-out on a read and a failure on a write; neither is retried, and no
// transfer clears a halt of its own (only the reset-all request does).
TEST_F(UsbTransferTest, BulkCompletionsByTheirClass) {
  using Completion = UsbTestbed::Completion;
  const UsbTestbed::Device device;
  struct Case {
    bool bRead;
    Completion completion;
    EOSSTS eossts;
    uint32_t u32Count;
    bool bOnline;
    const char* szLog;
  };
  const Case acase[] = {
      {true, {-EPROTO, 0, false}, OS_STS_OFFLINE, 0, false, "LIBUSB_TRANSFER_ERROR -> 31 (general failure)"},
      {true, {-EILSEQ, 0, false}, OS_STS_OFFLINE, 0, false, "GetOverlappedResult failed...pipe:OS_USBPIPE_BULKIN"},
      {true, {-EOVERFLOW, 16, false}, OS_STS_OFFLINE, 0, false, "LIBUSB_TRANSFER_OVERFLOW -> 31"},
      {true, {-ENODEV, 0, false}, OS_STS_OFFLINE, 0, false, "LIBUSB_TRANSFER_NO_DEVICE -> 1167"},
      {true,
       {-EPIPE, 0, false},
       OS_STS_TIMEOUT,
       0,
       true,
       "we're going to treat it like a timeout...pipe:OS_USBPIPE_BULKIN"},
      {true, {0, 5, false}, OS_STS_SUCCESS, 5, true, "USBXFR: 5"},
      {true, {0, 0, true}, OS_STS_TIMEOUT, 0, true, "usb>>> BULKIN timeout...5 300"},
      {false, {-EPROTO, 0, false}, OS_STS_OFFLINE, 0, false, "GetOverlappedResult failed...pipe:OS_USBPIPE_BULKOUT"},
      {false, {-ENODEV, 0, false}, OS_STS_OFFLINE, 0, false, "LIBUSB_TRANSFER_NO_DEVICE -> 1167"},
      {false, {-EPIPE, 0, false}, OS_STS_FAIL, 0, true, "(operation aborted)...pipe:OS_USBPIPE_BULKOUT"},
      {false, {0, 3, false}, OS_STS_SUCCESS, 3, true, "USBXFR: 3"},
      {false, {0, 0, true}, OS_STS_TIMEOUT, 0, true, "usb>>> BULKOUT failed...5"},
  };
  for (const Case& c : acase) {
    const std::string strCase = std::string(c.bRead ? "read " : "write ") + std::to_string(c.completion.iStatus) +
                                (c.completion.bNever ? " never" : "");
    OpenPipes();
    ASSERT_EQ(SetPipeTimeout(c.bRead ? OS_USBIOCTL_TIMEOUTBULKIN : OS_USBIOCTL_TIMEOUTBULKOUT, 300), OS_STS_SUCCESS);
    const uint8_t u8Endpoint = c.bRead ? device.u8EpBulkIn : device.u8EpBulkOut;
    const unsigned uSubmits = m_ptestbed->Submitted(m_iDevice, u8Endpoint);
    const unsigned uClears = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT);
    const int iLogBefore = m_log.Count(c.szLog);
    m_ptestbed->ScriptNext(m_iDevice, u8Endpoint, c.completion);
    std::vector<uint8_t> vec(10, 0x5A);
    uint32_t u32Count = 99;
    EXPECT_EQ(Ioctl(c.bRead ? OS_USBIOCTL_BULKIN : OS_USBIOCTL_BULKOUT, nullptr, 0, vec.data(), uint32_t(vec.size()),
                    &u32Count),
              c.eossts)
        << strCase;
    EXPECT_EQ(u32Count, c.u32Count) << strCase;
    EXPECT_EQ(Info()->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE, c.bOnline) << strCase;
    EXPECT_GT(m_log.Count(c.szLog), iLogBefore) << strCase << ": " << c.szLog;
    EXPECT_EQ(m_ptestbed->Submitted(m_iDevice, u8Endpoint) - uSubmits, 1u) << strCase << ": not retried";
    EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT), uClears) << strCase;
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u) << strCase << ": nothing left on the device";
    ClosePipes();
  }
}

TEST_F(UsbTransferTest, ResetAllWalksThePipesItsModeNames) {
  OpenPipes();
  struct Case {
    int32_t lMode;
    bool blForce;
    uint32_t u32InterruptFlags;
    uint32_t u32BulkOutFlags;
    const char* szForceUsbReset;
    unsigned uResets;
  };
  const Case acase[] = {
      {0, false, 0, 0, "1", 2},  // bulk in and out
      {0, false, OS_USBPIPEFLAGS_BULKINTERRUPT, 0, "1", 3},
      {1, false, OS_USBPIPEFLAGS_BULKINTERRUPT, 0, "1", 0},  // lock pipes only: none open
      {2, false, OS_USBPIPEFLAGS_BULKINTERRUPT, 0, "1", 3},
      {0, false, 0, OS_USBPIPEFLAGS_WINDOWSSKIPRESET, "1", 1},
      {0, true, 0, OS_USBPIPEFLAGS_WINDOWSSKIPRESET, "1", 2},
      {0, false, 0, OS_USBPIPEFLAGS_WINDOWSSKIPRESET, "2", 2},
      {0, true, 0, 0, "0", 0},
  };
  for (const Case& c : acase) {
    m_ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags = c.u32InterruptFlags;
    m_ppod->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKOUT].ulFlags = c.u32BulkOutFlags;
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, c.szForceUsbReset);
    const unsigned uBefore = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT);
    EXPECT_EQ(cosusb::UsbResetAll(ostest::Impl(*m_posusb), c.lMode, c.blForce), OS_STS_SUCCESS);
    EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT) - uBefore, c.uResets)
        << c.lMode << " " << c.blForce << " " << c.u32InterruptFlags << " " << c.u32BulkOutFlags;
  }
}

TEST_F(UsbTransferTest, ResetAllCanBeSwitchedOff) {
  OpenPipes();
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, "0");
  const unsigned uClears = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT);
  EXPECT_EQ(Ioctl(OS_USBIOCTL_RESETALL, nullptr, 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_CLEAR_HALT), uClears);
  EXPECT_TRUE(m_log.Has("usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)..."));
}

TEST_F(UsbTransferTest, CancelFromAnotherThreadEndsAPendingTransferAtOnce) {
  OpenPipes();
  const UsbTestbed::Device device;
  struct Case {
    uint32_t u32Code;
    uint32_t u32Cancel;
    uint8_t u8Endpoint;
    const char* szLog;
  };
  const Case acase[] = {
      {OS_USBIOCTL_BULKIN, OS_USBIOCTL_CANCELIOBULKIN, device.u8EpBulkIn, "Cancel received...pipe:OS_USBPIPE_BULKIN"},
      {OS_USBIOCTL_BULKOUT, OS_USBIOCTL_CANCELIOBULKOUT, device.u8EpBulkOut,
       "Cancel received...pipe:OS_USBPIPE_BULKOUT"},
  };
  for (const Case& c : acase) {
    m_ptestbed->ScriptNext(m_iDevice, c.u8Endpoint, {0, 0, true});
    const unsigned uDiscards = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_DISCARDURB);
    std::atomic<int64_t> i64CancelledAt{0};
    const Clock::time_point tp = Clock::now();
    std::thread thread([&] {
      ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
      i64CancelledAt = MsSince(tp);
      EXPECT_EQ(Ioctl(c.u32Cancel, nullptr, 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
    });
    uint8_t au8[64] = {};
    uint32_t u32Count = 99;
    const EOSSTS eossts = Ioctl(c.u32Code, nullptr, 0, au8, sizeof(au8), &u32Count);
    const int64_t i64Ended = MsSince(tp);
    thread.join();
    EXPECT_EQ(eossts, OS_STS_CANCEL) << c.u32Code;
    EXPECT_EQ(u32Count, 0u) << c.u32Code;
    EXPECT_LT(i64Ended - i64CancelledAt, 500) << c.u32Code;
    EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_DISCARDURB), uDiscards + 1) << c.u32Code;
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u) << c.u32Code << ": the cancelled request must have completed";
    EXPECT_TRUE(m_log.Has(c.szLog)) << c.u32Code;
  }
  // A cancel left over from before does not end the next transfer.
  uint32_t u32Count = 0;
  ASSERT_EQ(Write(Bytes("next"), &u32Count), OS_STS_SUCCESS);
  uint8_t au8[64];
  ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_SUCCESS);
  EXPECT_EQ(u32Count, 4u);
}

// A close on another thread while a read waits: the close cancels the read
// (a partial close through the file itself, a full close through the
// pipe's cancel as well), the read returns, and its file, which the close
// took out, stays valid until then; the device is released once the last
// file has gone. Repeated, as the read wakes while the close goes on.
TEST_F(UsbTransferTest, CloseFromAnotherThreadWhileAReadWaitsLeavesItsFileUntilItReturns) {
  const UsbTestbed::Device device;
  constexpr int kRounds = 10;
  struct Case {
    bool blKeepState;
    std::vector<EOSSTS> veceossts;  // what the read may answer
  };
  const Case acase[] = {
      {true, {OS_STS_TIMEOUT}},
      {false, {OS_STS_CANCEL, OS_STS_TIMEOUT}},
  };
  for (const Case& c : acase) {
    for (int i = 0; i < kRounds; i++) {
      ASSERT_NO_FATAL_FAILURE(OpenPipes());
      m_ptestbed->ScriptNext(m_iDevice, device.u8EpBulkIn, {0, 0, true});
      const unsigned uReleases = m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_RELEASEINTERFACE);
      std::thread thread([&] {
        ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
        ostest::Impl(*m_posusb)->Close(c.blKeepState, __FILE__, __LINE__);
      });
      uint8_t au8[64] = {};
      const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), nullptr);
      thread.join();
      EXPECT_NE(std::find(c.veceossts.begin(), c.veceossts.end(), eossts), c.veceossts.end())
          << c.blKeepState << " " << i << ": " << int(eossts);
      EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u) << c.blKeepState << " " << i;
      EXPECT_EQ(m_ptestbed->IoctlCount(m_iDevice, USBDEVFS_RELEASEINTERFACE), uReleases + 1)
          << c.blKeepState << " " << i;
      ClosePipes();
      if (!c.blKeepState) {
        ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        m_ppod = ostest::Impl(*m_posusb)->GetPod();
      }
    }
  }
}

// A full close from one thread while the driver's other threads keep
// reading, writing and sending control requests: the close cancels what
// runs, refuses what starts and frees the device record only once no
// transfer of another thread can still read it. Repeated, with the device
// busy in every other round so that transfers sit in the busy pause; the
// sanitizers report a transfer that reads the freed record.
TEST_F(UsbTransferTest, FullCloseWhileOtherThreadsTransferFreesTheRecordOnlyOnceTheyAreOut) {
  const UsbTestbed::Device device;
  constexpr int kRounds = 8;
  constexpr int kThreadsPerCode = 2;
  m_ptestbed->SetControl(m_iDevice, 0xC0, 0x01, 0, 0, Bytes("FAKE-OK"));
  for (int i = 0; i < kRounds; i++) {
    const bool blBusy = i % 2 == 1;
    m_ptestbed->SetClaimBusy(m_iDevice, blBusy);
    m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kPattern);
    ASSERT_NO_FATAL_FAILURE(OpenPipes());
    const unsigned uClaims = Claims();
    std::atomic<bool> blStop{false};
    std::atomic<int> iDone{0};
    std::vector<std::thread> vecthread;
    for (uint32_t u32Code :
         {uint32_t(OS_USBIOCTL_BULKIN), uint32_t(OS_USBIOCTL_BULKOUT), uint32_t(OS_USBIOCTL_CONTROL)}) {
      for (int t = 0; t < kThreadsPerCode; t++) {
        vecthread.emplace_back([&, u32Code] {
          uint8_t au8Setup[8] = {0xC0, 0x01, 0, 0, 0, 0, 8, 0};
          uint8_t au8[64] = {};
          while (!blStop) {
            uint32_t u32Count = 0;
            const bool blControl = u32Code == OS_USBIOCTL_CONTROL;
            Ioctl(u32Code, blControl ? au8Setup : nullptr, blControl ? 8 : 0, au8, blControl ? 8 : 16, &u32Count);
            iDone++;
          }
        });
      }
    }
    // Transfers run: answered, or answered "busy" and paused.
    const Clock::time_point tp = Clock::now();
    while (MsSince(tp) < 5000 &&
           (blBusy ? Claims() < uClaims + 2 * kThreadsPerCode : iDone.load() < 20 * kThreadsPerCode))
      std::this_thread::yield();
    std::thread threadClose([&] { ostest::Impl(*m_posusb)->Close(false, __FILE__, __LINE__); });
    threadClose.join();
    blStop = true;
    for (std::thread& thread : vecthread) thread.join();
    EXPECT_EQ(m_ppod->m_posusbinfo, nullptr) << i;
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u) << i;
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS) << i;
    m_ppod = ostest::Impl(*m_posusb)->GetPod();
  }
  m_ptestbed->SetClaimBusy(m_iDevice, false);
}

// A device whose interface another process holds answers "busy": the read
// is tried again every 3 s for as long as the device is online. A cancel
// during that pause ends it at once; the device's loss ends it offline.
TEST_F(UsbTransferTest, BusyDeviceIsRetriedWhileOnlineUntilCancelled) {
  enum class During { kFreed, kCancel, kUnplug };
  struct Case {
    During during;
    EOSSTS eossts;
    int64_t i64MinMs;  // from the first busy answer to the end of the read
    int64_t i64MaxMs;
  };
  const Case acase[] = {
      {During::kCancel, OS_STS_CANCEL, 0, 1500},
      {During::kFreed, OS_STS_SUCCESS, 2500, 6000},
      {During::kUnplug, OS_STS_OFFLINE, 0, 6000},
  };
  for (const Case& c : acase) {
    const int iCase = int(c.during);
    m_ptestbed->SetClaimBusy(m_iDevice, true);
    m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kPattern);
    OpenPipes();
    const unsigned uClaims = Claims();
    std::atomic<bool> blEnded{false};
    std::atomic<int64_t> i64BusyAt{0};
    const Clock::time_point tp = Clock::now();
    std::thread thread([&] {
      // The read has been answered "busy" once and pauses.
      for (int i = 0; i < 500 && Claims() == uClaims; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      i64BusyAt = MsSince(tp);
      switch (c.during) {
        case During::kCancel:
          EXPECT_EQ(Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
          // A read the cancel missed is let go after the test's bound.
          for (int i = 0; i < 200 && !blEnded; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          m_ptestbed->SetClaimBusy(m_iDevice, false);
          break;
        case During::kFreed: m_ptestbed->SetClaimBusy(m_iDevice, false); break;
        case During::kUnplug: m_ptestbed->Unplug(m_iDevice); break;
      }
    });
    uint8_t au8[16];
    uint32_t u32Count = 99;
    const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count);
    blEnded = true;
    const int64_t i64Ms = MsSince(tp) - i64BusyAt;
    thread.join();
    EXPECT_EQ(eossts, c.eossts) << iCase;
    EXPECT_GE(i64Ms, c.i64MinMs) << iCase;
    EXPECT_LT(i64Ms, c.i64MaxMs) << iCase;
    EXPECT_EQ(u32Count, eossts == OS_STS_SUCCESS ? sizeof(au8) : 0u) << iCase;
    // Freed: the first claim and one more after the pause.
    if (c.during == During::kFreed) {
      EXPECT_EQ(Claims(), uClaims + 2);
    }
    EXPECT_EQ(Info()->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE, c.during != During::kUnplug) << iCase;
    ClosePipes();
  }
}

// ---------------------------------------------------------------------------
// Another process's pause and alternate data

TEST_F(UsbTransferTest, PauseHoldsTheReadAndResumeReissuesIt) {
  OpenPipes(kWithPause);
  int hPauser = 0;
  std::thread thread([&] {
    hPauser = PauseOnceReading();
    ASSERT_NE(hPauser, 0);
    // The paused read gives the pipe up...
    for (int i = 0; i < 500 && m_ptestbed->Pending(m_iDevice) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
    // ...and what the device sends meanwhile is read after the resume.
    uint32_t u32Written = 0;
    EXPECT_EQ(Write(Bytes("after pause"), &u32Written), OS_STS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    osp::SyncMutexRelease(hPauser);
  });
  uint8_t au8[64] = {};
  uint32_t u32Count = 0;
  const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count);
  thread.join();
  osp::SyncClose(hPauser);
  EXPECT_EQ(eossts, OS_STS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), u32Count), "after pause");
  EXPECT_TRUE(m_log.Has("rc>>> Pause received...pipe:OS_USBPIPE_BULKIN"));
  EXPECT_TRUE(m_log.Has("rc>>> remote died during pause, auto-resuming...1 pipe:OS_USBPIPE_BULKIN"));
}

// Another process that pauses the pipe and dies holding its mutex.
OS_TEST_PEER(usbpauser) {
  if (argc < 4) return 2;
  osp::NamedSyncSetRootForTests(argv[1]);
  bool bExisted = false;
  const int hMutex = osp::NamedSyncCreate(osp::SyncKind::Mutex, argv[2], true, false, &bExisted);
  const int hPause = osp::NamedSyncCreate(osp::SyncKind::Event, argv[3], true, true, &bExisted);
  bool bAbandoned = false;
  if (hMutex == 0 || hPause == 0 || osp::SyncWaitAny(&hMutex, 1, 5000, &bAbandoned) != 0) return 3;
  osp::SyncSet(hPause);
  std::printf("paused\n");
  std::fflush(stdout);
  // Held until the test closes our input; then gone without a release.
  char ach[16];
  while (std::fgets(ach, sizeof(ach), stdin) != nullptr) {}
  std::_Exit(0);
}

TEST_F(UsbTransferTest, PauserThatDiesLetsTheReadResume) {
  const std::string strPause = "Global\\qxr_xfertest_" + std::to_string(getpid()) + "_pause_event";
  OpenPipes(kWithPause, strPause.c_str());
  ostest::PeerProcess peer;
  std::thread thread([&] {
    ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
    ASSERT_TRUE(peer.Start("usbpauser", {m_dir.Path(), MutexName(), strPause}));
    EXPECT_EQ(peer.ReadLine(), "paused");
    for (int i = 0; i < 500 && m_ptestbed->Pending(m_iDevice) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint32_t u32Written = 0;
    EXPECT_EQ(Write(Bytes("after death"), &u32Written), OS_STS_SUCCESS);
    EXPECT_EQ(peer.End(), 0);
  });
  uint8_t au8[64] = {};
  uint32_t u32Count = 0;
  const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count);
  thread.join();
  EXPECT_EQ(eossts, OS_STS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), u32Count), "after death");
  EXPECT_TRUE(m_log.Has("rc>>> remote died during pause, auto-resuming...129 pipe:OS_USBPIPE_BULKIN"));
}

TEST_F(UsbTransferTest, CancelDuringAPauseEndsTheRead) {
  OpenPipes(kWithPause);
  int hPauser = 0;
  std::thread thread([&] {
    hPauser = PauseOnceReading();
    ASSERT_NE(hPauser, 0);
    for (int i = 0; i < 500 && !m_log.Has("rc>>> Pause received"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
  });
  uint8_t au8[64];
  uint32_t u32Count = 0;
  const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count);
  thread.join();
  osp::SyncMutexRelease(hPauser);
  osp::SyncClose(hPauser);
  EXPECT_EQ(eossts, OS_STS_CANCEL);
  EXPECT_TRUE(m_log.Has("rc>>> canceled during pause...0 pipe:OS_USBPIPE_BULKIN"));
}

TEST_F(UsbTransferTest, AlternateDataStandForTheRead) {
  OpenPipes(kWithAlternate);
  const std::string strShared = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
  ASSERT_FALSE(strShared.empty());
  std::filesystem::create_directories(strShared);
  char szName[256];
  cosusb::PipeObjectName(szName, sizeof(szName), 0x1234, 0x5678, "SN0001", OS_USBPIPE_BULKIN, "alternate.shm");
  ASSERT_STREQ(szName, "qxr_1234_5678_SN0001_bulkin_alternate.shm");
  const std::string strFile = strShared + "/" + szName;
  struct Case {
    uint32_t u32Declared;  // the record's data size
    uint32_t u32Given;     // data bytes in the file
    uint32_t u32Buffer;    // the read's buffer
    uint32_t u32Expected;
    bool bLosing;
  };
  const Case acase[] = {
      {10, 10, 64, 10, false},
      {100, 100, 16, 16, true},   // cut to the buffer
      {1000, 10, 64, 13, false},  // never more than the file holds (the three zero bytes included)
  };
  for (const Case& c : acase) {
    std::string strRecord(268 + c.u32Given + 3, '\0');
    const uint32_t au32Ids[2] = {0x4321, 0x8765};
    std::memcpy(&strRecord[0], au32Ids, 8);
    std::memcpy(&strRecord[8], "OTHER1", 6);
    std::memcpy(&strRecord[264], &c.u32Declared, 4);
    for (uint32_t u = 0; u < c.u32Given; u++) strRecord[268 + u] = char('a' + u % 26);
    ostest::WriteFile(strFile, strRecord);
    m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kNever);
    std::thread thread([&] {
      ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
      osp::SyncSet(Info()->ahAlternate[OS_USBPIPE_BULKIN]);
    });
    const int iLosingBefore = m_log.Count("usb>>> we're losing data...sorry...100 16");
    std::vector<uint8_t> vec(c.u32Buffer + 8, 0xEE);
    uint32_t u32Count = 0;
    const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), c.u32Buffer, &u32Count);
    thread.join();
    ASSERT_EQ(eossts, OS_STS_SUCCESS) << c.u32Declared;
    EXPECT_EQ(u32Count, c.u32Expected) << c.u32Declared;
    EXPECT_EQ(vec[0], 'a');
    EXPECT_EQ(vec[c.u32Buffer], 0xEE) << c.u32Declared;
    EXPECT_EQ(m_log.Count("usb>>> we're losing data...sorry...100 16") - iLosingBefore, c.bLosing ? 1 : 0)
        << c.u32Declared;
    // The read itself has ended: the device's next data go to the next read.
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
    m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kLoopback);
    ASSERT_EQ(Write(Bytes("device"), &u32Count), OS_STS_SUCCESS);
    ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), c.u32Buffer, &u32Count), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vec.data()), u32Count), "device");
  }
  std::filesystem::remove(strFile);
}

// ---------------------------------------------------------------------------
// The device goes away

TEST_F(UsbTransferTest, UnplugDuringAReadTakesTheDeviceOffline) {
  OpenPipes();
  m_ptestbed->SetBulkIn(m_iDevice, UsbTestbed::BulkIn::kNever);
  std::thread thread([&] {
    ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
    m_ptestbed->Unplug(m_iDevice);
  });
  uint8_t au8[64];
  uint32_t u32Count = 0;
  const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &u32Count);
  thread.join();
  EXPECT_EQ(eossts, OS_STS_OFFLINE);
  EXPECT_EQ(Info()->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE);
  // Every later request answers at once, without touching the device.
  for (uint32_t u32Code :
       {uint32_t(OS_USBIOCTL_BULKIN), uint32_t(OS_USBIOCTL_BULKOUT), uint32_t(OS_USBIOCTL_CONTROL)}) {
    uint8_t au8Setup[8] = {0xC0, 0x01, 0, 0, 0, 0, 8, 0};
    const Clock::time_point tp = Clock::now();
    EXPECT_EQ(Ioctl(u32Code, au8Setup, 8, au8, 8, &u32Count), OS_STS_OFFLINE) << u32Code;
    EXPECT_LT(MsSince(tp), 500) << u32Code;
  }
  EXPECT_TRUE(m_log.Has("usb>>> device is offline..."));
  // Cancelling the interrupt pipe still gets through.
  EXPECT_EQ(Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
}

// ---------------------------------------------------------------------------
// How driver failures are taken: the device requests of the open and the
// threads go through the transfer routine too.

TEST_F(UsbTransferTest, DriverFailuresByTheirClass) {
  struct Case {
    EOSUSBPIPE eosusbpipe;
    uint32_t u32Ioctl;
    uint32_t u32InSize;
    EOSSTS eossts;
    const char* szLog;
    bool bOffline;
  };
  const Case acase[] = {
      // Unknown to the driver: a failure, the device stays.
      {OS_USBPIPE_CONTROL, 0x80002FFC, 0, OS_STS_FAIL, "(not supported, this is okay for 1394)...pipe:3", false},
      // Bad sizes: the request and the pipe's state are dumped, the device is given up.
      {OS_USBPIPE_CONTROL, osp::kStiIoctlSetTimeout, 4, OS_STS_OFFLINE, "(bad parameter)...pipe:OS_USBPIPE_CONTROL",
       true},
      // A pipe without a file.
      {OS_USBPIPE_IMAGEFRONT, 0, 0, OS_STS_OFFLINE, "(invalid handle)...pipe:OS_USBPIPE_IMAGEFRONT", true},
  };
  for (const Case& c : acase) {
    OpenPipes();
    uint8_t au8[16] = {};
    uint32_t u32Count = 0;
    EXPECT_EQ(cosusb::LocalDeviceIoControl(ostest::Impl(*m_posusb), c.eosusbpipe, c.u32Ioctl, au8, c.u32InSize, au8,
                                           sizeof(au8), &u32Count, 1000, nullptr, nullptr, 0, true),
              c.eossts)
        << c.szLog;
    EXPECT_TRUE(m_log.Has(c.szLog)) << c.szLog;
    EXPECT_EQ(Info()->osusbfind.eosusbconnection, c.bOffline ? OS_USBCONNECTION_OFFLINE : OS_USBCONNECTION_ONLINE)
        << c.szLog;
    ClosePipes();
  }
  EXPECT_TRUE(m_log.Has("m_posusbinfo="));
}

// ---------------------------------------------------------------------------
// The interrupt pipe: events and standby. A driver's interrupt request goes
// to the interrupt thread, which is not built yet; its wait is the
// transfer's own, called here as that thread will.

class UsbInterruptTest : public UsbTransferTest {
 protected:
  EOSSTS WaitEvent(uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32Count) {
    return cosusb::LocalDeviceIoControl(ostest::Impl(*m_posusb), OS_USBPIPE_INTERRUPT, osp::kStiIoctlWaitOnDeviceEvent,
                                        nullptr, 0, a_pu8, a_u32Size, a_pu32Count, -1, nullptr, nullptr, 0, true);
  }
};

TEST_F(UsbInterruptTest, EventArrivesThroughTheEndlessWait) {
  OpenPipes();
  std::thread thread([&] {
    ASSERT_TRUE(m_ptestbed->WaitPending(m_iDevice, 1, 5000));
    // Past the first one-second slice: idle slices never end the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    m_ptestbed->PushInterrupt(m_iDevice, {0x05, 0x01, 0x02});
  });
  uint8_t au8[8] = {};
  uint32_t u32Count = 0;
  const EOSSTS eossts = WaitEvent(au8, sizeof(au8), &u32Count);
  thread.join();
  ASSERT_EQ(eossts, OS_STS_SUCCESS);
  EXPECT_EQ(u32Count, 3u);
  EXPECT_EQ(au8[0], 0x05);
  EXPECT_EQ(au8[2], 0x02);
  // The request itself needs the interrupt thread.
  EXPECT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), &u32Count), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> the Interrupt Thread isn't running..."));
}

TEST_F(UsbInterruptTest, SliceThatTookTooLongIsStandby) {
  OpenPipes();
  // Every one-second slice spans at least one wall-clock second.
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "1");
  uint8_t au8[8];
  uint32_t u32Count = 0;
  const Clock::time_point tp = Clock::now();
  EXPECT_EQ(WaitEvent(au8, sizeof(au8), &u32Count), OS_STS_TIMEOUT);
  EXPECT_LT(MsSince(tp), 2500);
  EXPECT_TRUE(m_log.Has("usb>>> possible standby/hibernate: "));
  EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
  EXPECT_EQ(Info()->osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE);
}

}  // namespace

// The still-image USB layer against a fake scanner on the umockdev testbed:
// the device list and its registry view, device and pipe files, the
// driver's requests and the asynchronous transfers with their error classes.
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>

// The layer under test and the registry it hooks into are the platform's
// own (no public header).
#include "os_cosusb.h"
#include "osp_event.h"
#include "osp_registry.h"
#include "osp_stillimage.h"
#include "peer_process.h"
#include "test_files.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"

// A process that uses the layer and ends without its tear-down, as a
// program (or a driver library) that never calls it does. Argument: "close"
// closes its file first, "open" leaves it open.
// The file left open is still reachable at the exit, as a program's own.
osp::StiFile* g_pfileKept = nullptr;

// An open that fails ends the process with 2, so the parent test can tell a device it could not
// reach from the 0 of a clean end.
OS_TEST_PEER(sti_exit_without_teardown) {
  if (osp::StiOpen("\\\\.\\Usbscan0", &g_pfileKept) != osp::kStiErrorSuccess) return 2;
  // Without an argument, or with one other than "close", the file stays open and g_pfileKept still
  // points to it when the process exits.
  if (argc > 1 && std::strcmp(argv[1], "close") == 0) {
    osp::StiClose(g_pfileKept);
    g_pfileKept = nullptr;
  }
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using ostest::UsbTestbed;

// Holds one value per listed device, named "0", "1" and so on, beside "Count". These names close
// up when a device leaves, unlike the numbers under kClassKey.
constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
// Has a four-digit subkey for each listed device. The subkey number is the number in the device's
// file name: "0001" belongs to \\.\Usbscan1.
constexpr char kClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char kUsbKey[] = "SYSTEM\\CurrentControlSet\\Enum\\USB";
// The same GUID as in kClassKey but in lower case, and the device's name below it is lower case in
// part as well. Lookups in the view ignore case, so the spelling here need not match the stored
// one.
constexpr char kInterfaceKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// Based on the steady clock, so a change of the system time during a test cannot bend the measured
// span.
int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

// The result of a transfer as the transfer code waits for it: the
// completion or the caller's cancel event, whichever comes first.
struct Outcome {
  // The layer's error class. The raw libusb value behind it is kept in i32Detail, since several
  // libusb results share one class: a stall and a cancel are both kStiErrorOperationAborted.
  uint32_t u32Error = 0;
  uint32_t u32Count = 0;
  int32_t i32Detail = 0;
};

// Needs a transfer that has really started on the file. The completion is entry 0 of the array and
// the cancel event entry 1; without a cancel event the length passed is 1, so the -1 in the second
// entry is not looked at.
Outcome Wait(osp::StiFile* a_pfile, int a_iCancelFd = -1, int64_t a_i64TimeoutMs = 10000) {
  const int aiFds[2] = {osp::StiCompletionFd(a_pfile), a_iCancelFd};
  const int iIndex = osp::WaitReadable(aiFds, a_iCancelFd >= 0 ? 2 : 1, a_i64TimeoutMs);
  // Index 1 is the cancel event and -1 a time-out. Both cancel the transfer, so that it no longer
  // writes to the caller's buffer once this function has returned. A time-out therefore shows up
  // as an aborted transfer, not as kStiErrorSemTimeout.
  if (iIndex != 0) {
    EXPECT_EQ(osp::StiCancel(a_pfile), osp::kStiErrorSuccess);
  }
  Outcome outcome;
  // The false asks for the result without waiting; on a transfer still running that gives
  // kStiErrorIoIncomplete. Here the completion has been signalled or the cancel has returned, so
  // the final result is there to fetch.
  outcome.u32Error = osp::StiGetResult(a_pfile, &outcome.u32Count, false, &outcome.i32Detail);
  return outcome;
}

class StillImageTest : public ostest::UsbTestbedTest {
 protected:
  // Files are closed first because the layer refuses to shut down while one is open. A test that
  // closes a file itself must take it out of m_vecfiles, or it would be closed a second time here.
  void TearDown() override {
    for (osp::StiFile* pfile : m_vecfiles) osp::StiClose(pfile);
    EXPECT_EQ(EndTestbed(), osp::kStiErrorSuccess);
  }

  // Records a failed open as a test failure but goes on and returns null, so callers check the
  // pointer with ASSERT_NE before they use it. An opened file goes into m_vecfiles and is closed
  // by TearDown.
  osp::StiFile* Open(const char* a_szName) {
    osp::StiFile* pfile = nullptr;
    const uint32_t u32Error = osp::StiOpen(a_szName, &pfile);
    EXPECT_EQ(u32Error, osp::kStiErrorSuccess) << a_szName << " " << osp::StiErrorText(u32Error, osp::StiLastDetail());
    if (pfile != nullptr) m_vecfiles.push_back(pfile);
    return pfile;
  }

  // The values are in seconds: TimeOutsAreSemaphoreTimeOuts sets 1 and expects the transfer to end
  // after roughly 1000 ms. The request completes at once, so there is nothing to wait for.
  uint32_t SetTimeout(osp::StiFile* a_pfile, uint32_t a_u32Read, uint32_t a_u32Write, uint32_t a_u32Event) {
    const osp::StiTimeout timeout = {a_u32Read, a_u32Write, a_u32Event};
    return osp::StiDeviceIoControl(a_pfile, osp::kStiIoctlSetTimeout, &timeout, sizeof(timeout), nullptr, 0, nullptr);
  }

  // The size is passed apart from the structure so that a test can claim a smaller buffer than it
  // really has, as ChannelAlignmentTellsTheBulkPacketSize does with 11 bytes.
  uint32_t ChannelInfo(osp::StiFile* a_pfile, osp::StiChannelInfo* a_pchannelinfo, uint32_t a_u32Size,
                       uint32_t* a_pu32Returned) {
    return osp::StiDeviceIoControl(a_pfile, osp::kStiIoctlGetChannelAlignRqst, nullptr, 0, a_pchannelinfo, a_u32Size,
                                   a_pu32Returned);
  }

  // Start and wait in one step. A start that does not go pending is itself the outcome: no
  // transfer is running then, and a call of Wait would only sit out its time-out. The buffer must
  // stay valid until this returns.
  Outcome Read(osp::StiFile* a_pfile, void* a_pv, uint32_t a_u32Size) {
    const uint32_t u32Start = osp::StiStartRead(a_pfile, a_pv, a_u32Size);
    if (u32Start != osp::kStiErrorIoPending) return Outcome{u32Start, 0, 0};
    return Wait(a_pfile);
  }

  // Follows the same pattern as Read: kStiErrorIoPending leads to Wait, and any other start result
  // is returned with a count of 0.
  Outcome Write(osp::StiFile* a_pfile, const void* a_pv, uint32_t a_u32Size) {
    const uint32_t u32Start = osp::StiStartWrite(a_pfile, a_pv, a_u32Size);
    if (u32Start != osp::kStiErrorIoPending) return Outcome{u32Start, 0, 0};
    return Wait(a_pfile);
  }

  // Sends a control request and waits for it. The direction comes from a_bIn, not from a bit in
  // a_u8Type, and a_pvOut serves both ways: it receives the answer when a_bIn is true and holds
  // the data to send when it is false.
  Outcome Control(osp::StiFile* a_pfile, uint8_t a_u8Type, bool a_bIn, uint8_t a_u8Request, uint16_t a_u16Length,
                  void* a_pvOut, uint32_t a_u32OutSize) {
    // Fields that are not set below stay zero, so a request carries no stray values from the
    // stack.
    osp::StiIoBlockEx ioblock{};
    ioblock.uLength = a_u16Length;
    ioblock.bRequest = a_u8Request;
    ioblock.bmRequestType = a_u8Type;
    ioblock.fTransferDirectionIn = a_bIn ? 1 : 0;
    // An arbitrary value that is not 0, so that a start which ends without going pending shows in
    // u32Count whether the layer wrote the count or left it alone.
    uint32_t u32Returned = 99;
    const uint32_t u32Start = osp::StiDeviceIoControl(a_pfile, osp::kStiIoctlSendUsbRequest, &ioblock, sizeof(ioblock),
                                                      a_pvOut, a_u32OutSize, &u32Returned);
    if (u32Start != osp::kStiErrorIoPending) return Outcome{u32Start, u32Returned, 0};
    return Wait(a_pfile);
  }

  // The files TearDown has to close. Tests that close their files earlier clear it.
  std::vector<osp::StiFile*> m_vecfiles;
};

// ---------------------------------------------------------------------------
// Names and descriptors (no device needed).

TEST(StillImageNamesTest, FileNamesParse) {
  // For a name that must be refused, the two numbers are placeholders and are not compared. A pipe
  // of -1 stands for a name without a pipe part, which means the device file itself.
  struct Case {
    const char* szName;
    bool bOk;
    uint32_t u32Number;
    int32_t i32Pipe;
  };
  // Accepted are any letter case and forward slashes. Refused are a missing number, a sign, a
  // leading zero, an empty pipe part, a second pipe part and 99999999999, which exceeds the
  // 4294967295 a uint32_t can hold. Parsing looks at the form alone: pipe 3 passes here, though
  // opening pipe 3 of a three-pipe device fails.
  const Case acases[] = {
      {"\\\\.\\Usbscan0", true, 0, -1},       {"\\\\.\\USBSCAN12\\3", true, 12, 3},
      {"//./usbscan1/0", true, 1, 0},         {"\\\\.\\Usbscan", false, 0, 0},
      {"\\\\.\\Usbscanx", false, 0, 0},       {"\\\\.\\Usbscan-1", false, 0, 0},
      {"\\\\.\\Usbscan01", false, 0, 0},      {"\\\\.\\Usbscan1\\", false, 0, 0},
      {"\\\\.\\Usbscan1\\2\\3", false, 0, 0}, {"\\\\.\\Usbscan99999999999", false, 0, 0},
      {"\\\\.\\Usbprint0", false, 0, 0},      {"", false, 0, 0},
  };
  for (const Case& c : acases) {
    // No row of the table expects 77, so a parser that reports success without writing its outputs
    // is caught.
    uint32_t u32Number = 77;
    int32_t i32Pipe = 77;
    EXPECT_EQ(osp::StiParseFileName(c.szName, &u32Number, &i32Pipe), c.bOk) << c.szName;
    if (c.bOk) {
      EXPECT_EQ(u32Number, c.u32Number) << c.szName;
      EXPECT_EQ(i32Pipe, c.i32Pipe) << c.szName;
    }
  }
  // A null name is refused without touching the outputs, which are null here as well.
  EXPECT_FALSE(osp::StiParseFileName(nullptr, nullptr, nullptr));
}

// Builds an 18-byte device descriptor followed by one configuration with one interface and its
// endpoints, as the bytes would be read from a device. a_u8Endpoints may be 3 at most, the size of
// the endpoint table below.
std::vector<uint8_t> Descriptors(uint8_t a_u8Class, uint8_t a_u8Endpoints) {
  std::vector<uint8_t> vec = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x34, 0x12, 0x78, 0x56, 0x05, 0x01, 1, 2, 3, 1};
  // The length of the configuration without the device descriptor: three endpoints give 9 + 9 + 21
  // = 39, and the whole vector is then 57 bytes long. At most 39 is stored, so the low byte is
  // enough and the high byte stays 0.
  const uint8_t u8Total = static_cast<uint8_t>(9 + 9 + 7 * a_u8Endpoints);
  vec.insert(vec.end(), {0x09, 0x02, u8Total, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32});
  vec.insert(vec.end(), {0x09, 0x04, 0x00, 0x00, a_u8Endpoints, a_u8Class, 0, 0, 0});
  // Bulk in on 0x81, bulk out on 0x02 and interrupt in on 0x83. Packet sizes are little-endian, so
  // 0x00, 0x02 is 512 and 0x08, 0x00 is 8; the last byte is the polling interval.
  const uint8_t au8Endpoints[3][7] = {
      {7, 5, 0x81, 2, 0x00, 0x02, 0}, {7, 5, 0x02, 2, 0x00, 0x02, 0}, {7, 5, 0x83, 3, 0x08, 0x00, 10}};
  for (uint8_t u8 = 0; u8 < a_u8Endpoints; ++u8) vec.insert(vec.end(), au8Endpoints[u8], au8Endpoints[u8] + 7);
  return vec;
}

TEST(StillImageNamesTest, DescriptorsParse) {
  osp::StiDeviceInfo device;
  // Vendor class 0xff is accepted just as the still-image class 6 is in the table below. The other
  // vectors of this test are damaged copies of this good one.
  const std::vector<uint8_t> vecGood = Descriptors(0xff, 3);
  ASSERT_TRUE(osp::StiParseDescriptors(vecGood.data(), vecGood.size(), &device));
  EXPECT_EQ(device.u16Vid, 0x1234);
  EXPECT_EQ(device.u16Pid, 0x5678);
  EXPECT_EQ(device.u16BcdDevice, 0x0105);
  ASSERT_EQ(device.vecpipeinfo.size(), 3u);
  EXPECT_EQ(device.vecpipeinfo[2].u8EndpointAddress, 0x83);
  EXPECT_EQ(device.vecpipeinfo[2].u32PipeType, osp::kStiPipeInterrupt);
  EXPECT_EQ(device.vecpipeinfo[2].u16MaximumPacketSize, 8);
  EXPECT_EQ(device.vecpipeinfo[2].u8Interval, 10);

  struct Case {
    const char* szWhat;
    std::vector<uint8_t> vec;
    bool bOk;
  };
  std::vector<uint8_t> vecZeroLength = vecGood;
  // Offset 27 is 18 for the device descriptor plus 9 for the configuration header. A walk that
  // steps by each descriptor's length would stand still on a 0.
  vecZeroLength[27] = 0;  // the interface descriptor's length
  std::vector<uint8_t> vecLongTotal = vecGood;
  // Offset 20 is the low byte of the configuration's total length (18 + 2). It now claims 255
  // bytes where 39 follow.
  vecLongTotal[20] = 0xff;
  std::vector<uint8_t> vecOverrun = vecGood;
  // Seven bytes from the end is the length byte of the last endpoint, at offset 50. It says 30
  // while 7 bytes are left.
  vecOverrun[vecOverrun.size() - 7] = 30;  // last endpoint claims more than is there
  // The cut configuration loses its last 3 bytes but still states a length of 39, so 36 bytes are
  // there. Checking the stated lengths against the real size is what keeps the parser inside the
  // buffer.
  const Case acases[] = {
      {"still-image class", Descriptors(6, 2), true},
      {"HID class is no still-image device", Descriptors(3, 2), false},
      {"hub class", Descriptors(9, 1), false},
      {"device descriptor cut", std::vector<uint8_t>(vecGood.begin(), vecGood.begin() + 10), false},
      {"configuration cut", std::vector<uint8_t>(vecGood.begin(), vecGood.end() - 3), false},
      {"zero-length descriptor", vecZeroLength, false},
      {"total length beyond the data", vecLongTotal, false},
      {"descriptor beyond its configuration", vecOverrun, false},
  };
  for (const Case& c : acases) {
    // A new object for each case, so nothing parsed from an earlier one can carry over.
    osp::StiDeviceInfo info;
    EXPECT_EQ(osp::StiParseDescriptors(c.vec.data(), c.vec.size(), &info), c.bOk) << c.szWhat;
  }
}

// One int32_t can carry both kinds of libusb result: transfer statuses are zero or positive, error
// codes negative. StiMapDetail folds them into a few classes, and the same event lands in the same
// class from either side, for example a missing device as status or as error.
TEST(StillImageNamesTest, ErrorClasses) {
  struct Case {
    int32_t i32Detail;
    uint32_t u32Error;
    const char* szName;
  };
  const Case acases[] = {
      {LIBUSB_TRANSFER_COMPLETED, osp::kStiErrorSuccess, "LIBUSB_TRANSFER_COMPLETED"},
      {LIBUSB_TRANSFER_NO_DEVICE, osp::kStiErrorDeviceNotConnected, "LIBUSB_TRANSFER_NO_DEVICE"},
      {LIBUSB_TRANSFER_TIMED_OUT, osp::kStiErrorSemTimeout, "LIBUSB_TRANSFER_TIMED_OUT"},
      {LIBUSB_TRANSFER_STALL, osp::kStiErrorOperationAborted, "LIBUSB_TRANSFER_STALL"},
      {LIBUSB_TRANSFER_CANCELLED, osp::kStiErrorOperationAborted, "LIBUSB_TRANSFER_CANCELLED"},
      {LIBUSB_TRANSFER_ERROR, osp::kStiErrorGenFailure, "LIBUSB_TRANSFER_ERROR"},
      {LIBUSB_ERROR_NO_DEVICE, osp::kStiErrorDeviceNotConnected, "LIBUSB_ERROR_NO_DEVICE"},
      {LIBUSB_ERROR_TIMEOUT, osp::kStiErrorSemTimeout, "LIBUSB_ERROR_TIMEOUT"},
      {LIBUSB_ERROR_PIPE, osp::kStiErrorOperationAborted, "LIBUSB_ERROR_PIPE"},
      {LIBUSB_ERROR_NO_MEM, osp::kStiErrorNoSystemResources, "LIBUSB_ERROR_NO_MEM"},
      {LIBUSB_ERROR_BUSY, osp::kStiErrorNotReady, "LIBUSB_ERROR_BUSY"},
      {LIBUSB_ERROR_IO, osp::kStiErrorGenFailure, "LIBUSB_ERROR_IO"},
  };
  for (const Case& c : acases) {
    EXPECT_EQ(osp::StiMapDetail(c.i32Detail), c.u32Error) << c.szName;
    const std::string strText = osp::StiErrorText(c.u32Error, c.i32Detail);
    // The text must hold both the libusb name and the class in decimal. Names alone or numbers
    // alone would not do, since several details share a class.
    EXPECT_NE(strText.find(c.szName), std::string::npos) << strText;
    EXPECT_NE(strText.find(std::to_string(c.u32Error)), std::string::npos) << strText;
  }
}

// ---------------------------------------------------------------------------
// The device list and its registry view.

std::string Text(const std::string& a_strTop, const std::string& a_strKey, const char* a_szName) {
  char sz[512] = {};
  uint32_t u32Type = 0;
  // One byte is held back from the size, so the zero-filled buffer still ends in a 0 when a value
  // takes up all 511 bytes.
  uint32_t u32Size = sizeof(sz) - 1;
  const int iResult = osp::RegQueryValue(a_strTop.c_str(), a_strKey.c_str(), a_szName, &u32Type, sz, &u32Size);
  // A failed query comes back as its error code in angle brackets. The comparison in the calling
  // test then fails and prints the code, and a caller can never mistake it for an empty value.
  if (iResult != 0) return "<" + std::to_string(iResult) + ">";
  EXPECT_EQ(u32Type, osp::REG_TYPE_SZ) << a_strKey << " " << a_szName;
  return sz;
}

uint32_t Dword(const std::string& a_strTop, const std::string& a_strKey, const char* a_szName) {
  // A failed query leaves this marker in place, so the value returned then does not look like a
  // count or flag the tests expect.
  uint32_t u32 = 0xdeadbeef;
  uint32_t u32Type = 0;
  uint32_t u32Size = sizeof(u32);
  EXPECT_EQ(osp::RegQueryValue(a_strTop.c_str(), a_strKey.c_str(), a_szName, &u32Type, &u32, &u32Size), 0)
      << a_strKey << " " << a_szName;
  EXPECT_EQ(u32Type, osp::REG_TYPE_DWORD);
  return u32;
}

std::vector<std::string> Subkeys(const std::string& a_strTop, const std::string& a_strKey) {
  // The list is handed on in the order the registry gives, and the tests compare whole vectors, so
  // they also hold the enumeration to sorted order.
  std::vector<std::string> vec;
  EXPECT_EQ(osp::RegEnumSubkeys(a_strTop.c_str(), a_strKey.c_str(), &vec), 0) << a_strKey;
  return vec;
}

// Waits for the notification and takes it.
bool Notified(osp::RegNotify* a_pnotify, int a_iTimeoutMs = 3000) {
  const int iFd = osp::RegNotifyFd(a_pnotify);
  // With one descriptor in the list, 0 is its index and means it became readable; -1 is a
  // time-out.
  const bool bFired = osp::WaitReadable(&iFd, 1, a_iTimeoutMs) == 0;
  // Rearmed whether or not it fired, so the next call reports only a change that comes after this
  // one. Without it a single change would satisfy every later wait.
  osp::RegNotifyRearm(a_pnotify);
  return bFired;
}

TEST_F(StillImageTest, RegistryViewFollowsPlugAndUnplug) {
  ostest::TempDir dir;
  const std::string strTop = dir.Path() + "/HKEY_LOCAL_MACHINE";
  osp::RegNotify* pnotify = nullptr;
  // The notification is opened before the first plug, so the arrival cannot slip by unseen.
  ASSERT_EQ(osp::RegNotifyOpen(strTop.c_str(), kEnumKey, &pnotify), 0);
  const int iFd = osp::RegNotifyFd(pnotify);
  // A timeout of 0 only looks at the descriptor. It must be quiet here, or the wait after the plug
  // would prove nothing.
  EXPECT_EQ(osp::WaitReadable(&iFd, 1, 0), -1) << "nothing changed yet";
  EXPECT_EQ(Dword(strTop, kEnumKey, "Count"), 0u);
  EXPECT_TRUE(Subkeys(strTop, kClassKey).empty());

  UsbTestbed::Device devicea;
  const int iA = m_ptestbed->Plug(devicea);
  // The view is updated by the device's arrival, not by the call of Plug. Reading it before the
  // notification could still show the old state, so the test waits before each group of checks.
  ASSERT_TRUE(Notified(pnotify)) << "arrival";
  EXPECT_EQ(Dword(strTop, kEnumKey, "Count"), 1u);
  EXPECT_EQ(Text(strTop, kEnumKey, "0"), "USB\\VID_1234&PID_5678\\SN0001");
  const std::string strClassA = std::string(kClassKey) + "\\0000";
  EXPECT_EQ(Text(strTop, strClassA, "CreateFileName"), "\\\\.\\Usbscan0");
  EXPECT_EQ(Text(strTop, strClassA, "MatchingDeviceId"), "usb\\vid_1234&pid_5678");
  EXPECT_EQ(Text(strTop, strClassA, "ProviderName"), "FakeMaker");
  EXPECT_EQ(Text(strTop, strClassA, "DriverDesc"), "FakeScanner");
  // The instance key leads back to the class key; names are found without case.
  EXPECT_EQ(Text(strTop, std::string(kUsbKey) + "\\vid_1234&pid_5678\\sn0001", "Driver"),
            "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000");
  EXPECT_EQ(Dword(strTop,
                  std::string(kInterfaceKey) +
                      "\\##?#USB#vid_1234&pid_5678#SN0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\#\\Control",
                  "Linked"),
            1u);

  // A device without a serial is named by its port; a HID device is none
  // of ours (yet its arrival is a change).
  UsbTestbed::Device deviceb;
  deviceb.u16Pid = 0x9abc;
  // Without a serial the last part of the instance name falls back to the port, here 1-2. Class 6
  // takes the other accepted branch from the vendor class of the first device.
  deviceb.strSerial.clear();
  deviceb.u8InterfaceClass = 6;
  m_ptestbed->Plug(deviceb);
  // Each arrival is taken before the next plug. Two changes close together could otherwise be
  // answered by one notification, and the second wait would fail.
  ASSERT_TRUE(Notified(pnotify));
  UsbTestbed::Device devicehid;
  devicehid.u8InterfaceClass = 3;
  m_ptestbed->Plug(devicehid);
  ASSERT_TRUE(Notified(pnotify));
  // Read after the HID device's own notification, so a count of 2 shows that device was seen and
  // left out, not that it had yet to arrive.
  EXPECT_EQ(Dword(strTop, kEnumKey, "Count"), 2u);
  EXPECT_EQ(Text(strTop, kEnumKey, "1"), "USB\\VID_1234&PID_9ABC\\1-2");
  EXPECT_EQ(Text(strTop, std::string(kClassKey) + "\\0001", "CreateFileName"), "\\\\.\\Usbscan1");
  EXPECT_EQ(Subkeys(strTop, kUsbKey), (std::vector<std::string>{"VID_1234&PID_5678", "VID_1234&PID_9ABC"}));

  // The first leaves: the second keeps its number, and the next arrival
  // takes the free one.
  m_ptestbed->Unplug(iA);
  // The removal must fire the notification too, and the checks below rely on the view having
  // dropped the first device.
  ASSERT_TRUE(Notified(pnotify)) << "removal";
  EXPECT_EQ(Dword(strTop, kEnumKey, "Count"), 1u);
  // The two numberings part here: the remaining device moves from value "1" to value "0" in the
  // Enum key, while its class key stays "0001" and its file name \\.\Usbscan1. Renumbering the
  // class key would change the name of a device a program may have open.
  EXPECT_EQ(Text(strTop, kEnumKey, "0"), "USB\\VID_1234&PID_9ABC\\1-2");
  EXPECT_EQ(Subkeys(strTop, kClassKey), std::vector<std::string>{"0001"});
  EXPECT_FALSE(osp::RegKeyExists(strTop.c_str(), strClassA.c_str()));
  UsbTestbed::Device devicec;
  devicec.strSerial = "SN0003";
  m_ptestbed->Plug(devicec);
  ASSERT_TRUE(Notified(pnotify));
  // The lowest free number is used again: 0000 was released by the first device, so the new one
  // gets it instead of 0002.
  EXPECT_EQ(Subkeys(strTop, kClassKey), (std::vector<std::string>{"0000", "0001"}));
  EXPECT_EQ(Text(strTop, std::string(kUsbKey) + "\\VID_1234&PID_5678\\SN0003", "Driver"),
            "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000");
  osp::RegNotifyClose(pnotify);
}

TEST_F(StillImageTest, RegistryViewIsReadOnlyAndLeavesOtherKeysFileBacked) {
  ostest::TempDir dir;
  const std::string strTop = dir.Path() + "/HKEY_LOCAL_MACHINE";
  const uint32_t u32Group = static_cast<uint32_t>(getgid());
  // Used for the refused write to the view and for the accepted one to the file-backed key. The 5
  // differs from the true Count of 0, so a write that went through would show.
  const uint32_t u32 = 5;
  // Creating a key below the view, setting a value in it and deleting it must each be refused with
  // EACCES, as none of them has a file to go to.
  EXPECT_EQ(osp::RegCreateKey(strTop.c_str(), std::string(kClassKey).append("\\0007").c_str(), u32Group), EACCES);
  EXPECT_EQ(osp::RegSetValue(strTop.c_str(), kEnumKey, "Count", osp::REG_TYPE_DWORD, &u32, 4, u32Group), EACCES);
  EXPECT_EQ(osp::RegDeleteKey(strTop.c_str(), kEnumKey), EACCES);
  EXPECT_EQ(Dword(strTop, kEnumKey, "Count"), 0u);

  // A file-backed key beside the view, and one of the same name in another
  // root, which has no view.
  const char szOther[] = "SYSTEM\\CurrentControlSet\\Services\\other";
  ASSERT_EQ(osp::RegCreateKey(strTop.c_str(), szOther, u32Group), 0);
  ASSERT_EQ(osp::RegSetValue(strTop.c_str(), szOther, "Start", osp::REG_TYPE_DWORD, &u32, 4, u32Group), 0);
  EXPECT_EQ(Dword(strTop, szOther, "Start"), 5u);
  // The listing of the parent merges both sources: "other" comes from the files, "usbscan" from
  // the view. Neither may hide the other.
  EXPECT_EQ(Subkeys(strTop, "SYSTEM\\CurrentControlSet\\Services"), (std::vector<std::string>{"other", "usbscan"}));
  EXPECT_TRUE(osp::RegKeyExists(strTop.c_str(), "SYSTEM\\CurrentControlSet\\Services\\usbscan"));
  const std::string strUserTop = dir.Path() + "/HKEY_CURRENT_USER";
  EXPECT_FALSE(osp::RegKeyExists(strUserTop.c_str(), kEnumKey));
  osp::RegNotify* pnotify = nullptr;
  // Notifications exist for the view's keys alone. The open fails, so there is no notification to
  // close.
  EXPECT_EQ(osp::RegNotifyOpen(strTop.c_str(), szOther, &pnotify), ENOTSUP);
}

// ---------------------------------------------------------------------------
// Files.

TEST_F(StillImageTest, OpenKnownAndUnknownNames) {
  const int iId = m_ptestbed->Plug(UsbTestbed::Device{});
  osp::StiFile* pfile = nullptr;
  struct Case {
    const char* szName;
    uint32_t u32Error;
  };
  // The fake device has three pipes, numbered 0 to 2, so pipe 3 is not found, and neither is a
  // second device. The device's path in the file system is no valid name either.
  const Case acases[] = {
      {"\\\\.\\Usbscan0", osp::kStiErrorSuccess},         {"\\\\.\\usbscan0\\2", osp::kStiErrorSuccess},
      {"\\\\.\\Usbscan0\\3", osp::kStiErrorFileNotFound}, {"\\\\.\\Usbscan1", osp::kStiErrorFileNotFound},
      {"\\\\.\\Usbprint0", osp::kStiErrorFileNotFound},   {"/dev/bus/usb/001/002", osp::kStiErrorFileNotFound},
  };
  for (const Case& c : acases) {
    EXPECT_EQ(osp::StiOpen(c.szName, &pfile), c.u32Error) << c.szName;
    // The same variable runs through all cases, so a failed open must set it to null. When
    // \\.\Usbscan0\3 is tried, it still holds the file of the case before; left unchanged, that
    // file would be recorded twice and closed twice.
    EXPECT_EQ(pfile != nullptr, c.u32Error == osp::kStiErrorSuccess) << c.szName;
    if (pfile != nullptr) m_vecfiles.push_back(pfile);
  }
  // The files share one claim of the interface.
  EXPECT_EQ(
      m_ptestbed->IoctlCount(iId, USBDEVFS_CLAIMINTERFACE) + m_ptestbed->IoctlCount(iId, USBDEVFS_DISCONNECT_CLAIM),
      1u);
  // The shutdown is refused and changes nothing: the files can still be closed in the normal way
  // afterwards.
  EXPECT_EQ(osp::StiShutdown(), osp::kStiErrorNotReady) << "files are open";
  for (osp::StiFile* p : m_vecfiles) osp::StiClose(p);
  // Emptied so that TearDown does not close these files again.
  m_vecfiles.clear();
  // One claim is matched by one release, made when the last of the files is closed and not once
  // for each file.
  EXPECT_EQ(m_ptestbed->IoctlCount(iId, USBDEVFS_RELEASEINTERFACE), 1u);

  m_ptestbed->Unplug(iId);
  // The name is looked up among the devices present now, so it is gone as soon as the device is.
  EXPECT_EQ(osp::StiOpen("\\\\.\\Usbscan0", &pfile), osp::kStiErrorFileNotFound);
}

TEST_F(StillImageTest, InterfaceHeldElsewhereOpensButTransfersWait) {
  const int iId = m_ptestbed->Plug(UsbTestbed::Device{});
  // Set before the open, so that the claim already fails there. The open must succeed all the
  // same.
  m_ptestbed->SetClaimBusy(iId, true);
  osp::StiFile* pfile = Open("\\\\.\\Usbscan0");
  ASSERT_NE(pfile, nullptr);
  // What the descriptors tell needs no claim.
  osp::StiChannelInfo channelinfo{};
  uint32_t u32Returned = 0;
  EXPECT_EQ(ChannelInfo(pfile, &channelinfo, sizeof(channelinfo), &u32Returned), osp::kStiErrorSuccess);
  EXPECT_EQ(channelinfo.u32ReadDataAlignment, 512u);
  uint8_t au8[4];
  // The start finds the interface still held and fails without going pending. The read further
  // down works on the same file, so the claim is tried again at a start and a program need not
  // reopen the file.
  EXPECT_EQ(osp::StiStartRead(pfile, au8, sizeof(au8)), osp::kStiErrorNotReady);
  m_ptestbed->SetClaimBusy(iId, false);
  // Gives the device data to send. The default loop-back source has nothing written to it yet, and
  // the read would stay pending.
  m_ptestbed->SetBulkIn(iId, UsbTestbed::BulkIn::kPattern);
  const Outcome outcome = Read(pfile, au8, sizeof(au8));
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
  EXPECT_EQ(outcome.u32Count, 4u);
}

size_t ThreadCount() {
  size_t size = 0;
  // Linux keeps one directory entry here for each thread of the process, the main thread included.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++size;
  }
  return size;
}

// A joined thread leaves the process's task list a moment after the join
// has returned: the count is given two seconds to come down.
bool ThreadCountComesTo(size_t a_size) {
  // 200 rounds of 10 ms make the two seconds. The loop stops as soon as the count is right, and
  // the count is then taken once more for the result.
  for (int i = 0; i < 200 && ThreadCount() != a_size; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount() == a_size;
}

TEST_F(StillImageTest, StaticTearDownEndsTheEventThreadAndTheNextUseStartsIt) {
  m_ptestbed->Plug(UsbTestbed::Device{});
  // Taken after the plug, so threads the testbed itself may run are part of the base and the
  // difference is the layer's own.
  const size_t sizeBefore = ThreadCount();
  // The second round shows that a layer torn down once starts its event thread again on the next
  // open.
  for (int iRound = 0; iRound < 2; ++iRound) {
    osp::StiFile* pfile = nullptr;
    ASSERT_EQ(osp::StiOpen("\\\\.\\Usbscan0", &pfile), osp::kStiErrorSuccess) << iRound;
    EXPECT_GT(ThreadCount(), sizeBefore) << iRound;
    // Files still open keep the layer running.
    OsUsbTerminateStatic();
    EXPECT_GT(ThreadCount(), sizeBefore) << iRound;
    osp::StiClose(pfile);
    // With no file open any more the same call now ends the thread. The close alone is not
    // expected to do so.
    OsUsbTerminateStatic();
    EXPECT_TRUE(ThreadCountComesTo(sizeBefore))
        << iRound << ": " << ThreadCount() << " threads, " << sizeBefore << " before";
  }
}

// The event thread running at the exit must not abort it.
TEST_F(StillImageTest, AProcessEndsCleanlyWithoutTheTearDown) {
  // The peer opens \\.\Usbscan0, so a device must be there before it starts.
  m_ptestbed->Plug(UsbTestbed::Device{});
  for (const char* szHow : {"close", "open"}) {
    ostest::PeerProcess peer;
    ASSERT_TRUE(peer.Start("sti_exit_without_teardown", {szHow}));
    // Covers both ways to fail: 2 from the peer when its open fails, and whatever an abort at the
    // exit leaves behind.
    EXPECT_EQ(ostest::ExitCodeOf(peer.End()), 0) << szHow;
  }
}

// ---------------------------------------------------------------------------
// The driver's requests.

TEST_F(StillImageTest, ChannelAlignmentTellsTheBulkPacketSize) {
  for (uint16_t u16Packet : {64, 512, 1024}) {
    UsbTestbed::Device device;
    device.u16BulkMaxPacket = u16Packet;
    device.u16InterruptMaxPacket = 16;
    // A serial of its own per round keeps the three devices apart. The file name is then read from
    // the device list instead of being assumed.
    device.strSerial = "SN" + std::to_string(u16Packet);
    const int iId = m_ptestbed->Plug(device);
    std::vector<osp::StiDeviceInfo> vecdevices;
    ASSERT_EQ(osp::StiListDevices(&vecdevices), osp::kStiErrorSuccess);
    ASSERT_FALSE(vecdevices.empty());
    osp::StiFile* pfile = Open(vecdevices.back().strFileName.c_str());
    ASSERT_NE(pfile, nullptr);
    osp::StiChannelInfo channelinfo{};
    uint32_t u32Returned = 0;
    ASSERT_EQ(ChannelInfo(pfile, &channelinfo, sizeof(channelinfo), &u32Returned), osp::kStiErrorSuccess);
    // Three 32-bit fields: the event channel size and the two alignments. The first comes from the
    // interrupt endpoint's packet size, the others from the bulk endpoints.
    EXPECT_EQ(u32Returned, 12u);
    EXPECT_EQ(channelinfo.u32EventChannelSize, 16u);
    EXPECT_EQ(channelinfo.u32ReadDataAlignment, u16Packet);
    EXPECT_EQ(channelinfo.u32WriteDataAlignment, u16Packet);
    // One byte less than the 12 needed: a short buffer is refused and not filled in part.
    EXPECT_EQ(ChannelInfo(pfile, &channelinfo, 11, &u32Returned), osp::kStiErrorInvalidParameter);
    osp::StiClose(pfile);
    // The file was closed by hand just above, before its device is unplugged; leaving it in the
    // list would close it twice.
    m_vecfiles.clear();
    m_ptestbed->Unplug(iId);
  }
}

TEST_F(StillImageTest, DescriptorAndPipeConfiguration) {
  UsbTestbed::Device device;
  device.u16BcdDevice = 0x0210;
  m_ptestbed->Plug(device);
  osp::StiFile* pfile = Open("\\\\.\\Usbscan0");
  ASSERT_NE(pfile, nullptr);
  // The fields are the descriptor type, its index and the language. Type 1 is the device
  // descriptor, 18 bytes long.
  const osp::StiDescriptorRequest request = {1, 0, 0};
  uint8_t au8[64] = {};
  uint32_t u32Returned = 0;
  ASSERT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetUsbDescriptor, &request, sizeof(request), au8, sizeof(au8),
                                    &u32Returned),
            osp::kStiErrorSuccess);
  ASSERT_EQ(u32Returned, 18u);
  EXPECT_EQ(au8[0], 18);
  EXPECT_EQ(au8[1], 1);
  // Two-byte fields arrive low byte first whatever the host's byte order, so they are put together
  // by hand: 0x34 | 0x12 << 8 is 0x1234.
  EXPECT_EQ(au8[8] | (au8[9] << 8), 0x1234);
  EXPECT_EQ(au8[10] | (au8[11] << 8), 0x5678);
  EXPECT_EQ(au8[12] | (au8[13] << 8), 0x0210);

  // The configuration: its header, the interface and three endpoints.
  const osp::StiDescriptorRequest requestConfiguration = {2, 0, 0};
  ASSERT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetUsbDescriptor, &requestConfiguration,
                                    sizeof(requestConfiguration), au8, sizeof(au8), &u32Returned),
            osp::kStiErrorSuccess);
  // 39 bytes, which fits the 64-byte buffer, so the whole configuration is returned and not just
  // its header.
  EXPECT_EQ(u32Returned, 9u + 9u + 3u * 7u);
  EXPECT_EQ(au8[1], 2);
  // Type 3 is a string descriptor, index 1 in US English. The layer serves the device and
  // configuration descriptors but refuses this one.
  const osp::StiDescriptorRequest requestString = {3, 1, 0x409};
  EXPECT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetUsbDescriptor, &requestString, sizeof(requestString), au8,
                                    sizeof(au8), &u32Returned),
            osp::kStiErrorNotSupported);

  osp::StiPipeConfiguration pipeconfiguration{};
  ASSERT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetPipeConfiguration, nullptr, 0, &pipeconfiguration,
                                    sizeof(pipeconfiguration), &u32Returned),
            osp::kStiErrorSuccess);
  // The reply has a fixed size: 4 bytes for the count and 64 for the pipe entries, although only
  // three entries are in use. Readers must go by u32NumberOfPipes.
  EXPECT_EQ(u32Returned, 68u);
  ASSERT_EQ(pipeconfiguration.u32NumberOfPipes, 3u);
  // Each row gives packet size, endpoint address, interval and type. The position in the list is
  // the pipe number in file names: \0 is bulk in, \1 bulk out and \2 the interrupt pipe, which the
  // transfer tests rely on.
  const osp::StiPipeInfo aexpected[3] = {
      {512, 0x81, 0, osp::kStiPipeBulk}, {512, 0x02, 0, osp::kStiPipeBulk}, {8, 0x83, 10, osp::kStiPipeInterrupt}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pipeconfiguration.apipeinfo[i].u16MaximumPacketSize, aexpected[i].u16MaximumPacketSize) << i;
    EXPECT_EQ(pipeconfiguration.apipeinfo[i].u8EndpointAddress, aexpected[i].u8EndpointAddress) << i;
    EXPECT_EQ(pipeconfiguration.apipeinfo[i].u8Interval, aexpected[i].u8Interval) << i;
    EXPECT_EQ(pipeconfiguration.apipeinfo[i].u32PipeType, aexpected[i].u32PipeType) << i;
  }

  // Wrong sizes and unknown requests.
  EXPECT_EQ(SetTimeout(pfile, 1, 1, 0), osp::kStiErrorSuccess);
  // StiTimeout has three 32-bit values, 12 bytes, so 8 are too few. Sizes are checked before the
  // contents are read.
  EXPECT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlSetTimeout, au8, 8, nullptr, 0, nullptr),
            osp::kStiErrorInvalidParameter);
  EXPECT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlGetUsbDescriptor, &request, 2, au8, sizeof(au8), nullptr),
            osp::kStiErrorInvalidParameter);
  EXPECT_EQ(osp::StiDeviceIoControl(pfile, 0x00190012, nullptr, 0, nullptr, 0, nullptr), osp::kStiErrorNotSupported);
}

// ---------------------------------------------------------------------------
// Transfers.

std::vector<uint8_t> Pattern(size_t a_size, uint8_t a_u8Seed) {
  std::vector<uint8_t> vec(a_size);
  // The i >> 8 term shifts the sequence from one 256-byte block to the next. With seed 1, byte 0
  // is 1 and byte 256 is 2; without the term both would be 1, and swapped or repeated blocks would
  // go unnoticed.
  for (size_t i = 0; i < a_size; ++i) vec[i] = static_cast<uint8_t>(i * 13 + a_u8Seed + (i >> 8));
  return vec;
}

TEST_F(StillImageTest, BulkBothWays) {
  const int iId = m_ptestbed->Plug(UsbTestbed::Device{});
  osp::StiFile* pfileIn = Open("\\\\.\\Usbscan0\\0");
  osp::StiFile* pfileOut = Open("\\\\.\\Usbscan0\\1");
  ASSERT_NE(pfileIn, nullptr);
  ASSERT_NE(pfileOut, nullptr);
  // Less than one 512-byte packet, exactly one, and 4 MiB, which takes many packets.
  const uint32_t au32Sizes[] = {1u, 512u, 4u << 20};
  for (uint32_t u32Size : au32Sizes) {
    SCOPED_TRACE(u32Size);
    // Loop-back: what goes out comes back in.
    const std::vector<uint8_t> vecOut = Pattern(u32Size, static_cast<uint8_t>(u32Size));
    Outcome outcome = Write(pfileOut, vecOut.data(), u32Size);
    EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
    EXPECT_EQ(outcome.u32Count, u32Size);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both vectors of up to 4 MiB.
    EXPECT_TRUE(m_ptestbed->TakeBulkOut(iId) == vecOut);
    std::vector<uint8_t> vecIn(u32Size);
    outcome = Read(pfileIn, vecIn.data(), u32Size);
    EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
    EXPECT_EQ(outcome.u32Count, u32Size);
    EXPECT_TRUE(vecIn == vecOut);
  }
  // A source: the device's own stream, read on the device file.
  osp::StiFile* pfileDevice = Open("\\\\.\\Usbscan0");
  ASSERT_NE(pfileDevice, nullptr);
  // Switches the device from loop-back to a continuous stream in which the value of a byte depends
  // on its position.
  m_ptestbed->SetBulkIn(iId, UsbTestbed::BulkIn::kPattern);
  // The stream runs on across the reads: they start at 0, 1 and 513. Bytes lost or sent twice
  // between two transfers therefore show up as wrong values in the next one.
  uint64_t u64Offset = 0;
  for (uint32_t u32Size : au32Sizes) {
    SCOPED_TRACE(u32Size);
    std::vector<uint8_t> vecSource(u32Size);
    const Outcome outcome = Read(pfileDevice, vecSource.data(), u32Size);
    EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
    // Stops the test on a short read, as the later offsets are right only if each read was filled.
    ASSERT_EQ(outcome.u32Count, u32Size);
    // Wrong bytes are counted and checked once, so a shifted stream gives one failure and not
    // millions.
    size_t sizeWrong = 0;
    for (uint32_t u32 = 0; u32 < u32Size; ++u32) {
      if (vecSource[u32] != UsbTestbed::PatternByte(u64Offset + u32)) ++sizeWrong;
    }
    EXPECT_EQ(sizeWrong, 0u);
    u64Offset += u32Size;
  }
}

TEST_F(StillImageTest, ControlRequests) {
  const int iId = m_ptestbed->Plug(UsbTestbed::Device{});
  // 0xC0 is a vendor request from the device to the host and 0x40 one from the host to the device.
  // The requests below must reach the device with these types to be answered.
  m_ptestbed->SetControl(iId, 0xC0, 0x01, 0, 0, {'F', 'A', 'K', 'E', '-', 'O', 'K'});
  m_ptestbed->SetControl(iId, 0x40, 0x02, 0, 0, {});
  osp::StiFile* pfile = Open("\\\\.\\Usbscan0");
  ASSERT_NE(pfile, nullptr);

  uint8_t au8[64] = {};
  // Type 2 with direction in must arrive as 0xC0 to match the first entry. The device sends 7 of
  // the 64 bytes asked for, and this short answer counts as success.
  Outcome outcome = Control(pfile, 2, true, 0x01, 64, au8, sizeof(au8));
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
  EXPECT_EQ(outcome.u32Count, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), 7), "FAKE-OK");

  // The request asks for 64 bytes, the buffer holds 4: 4 are asked of the
  // device and nothing is written past them.
  std::memset(au8, 0xee, sizeof(au8));
  // The type may also be given as 0x40. The direction flag still makes it an in request, since it
  // is answered by the same 0xC0 entry.
  outcome = Control(pfile, 0x40, true, 0x01, 64, au8, 4);
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
  EXPECT_EQ(outcome.u32Count, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), 4), "FAKE");
  // The first byte behind the 4-byte buffer keeps its fill value.
  EXPECT_EQ(au8[4], 0xee);

  uint8_t au8Out[6] = {'a', 'b', 'c', '1', '2', '3'};
  outcome = Control(pfile, 2, false, 0x02, 6, au8Out, sizeof(au8Out));
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
  const std::vector<UsbTestbed::Control> veccontrol = m_ptestbed->ControlLog(iId);
  ASSERT_FALSE(veccontrol.empty());
  // The type passed in was 2; what the device logged is the translated 0x40, with the six bytes
  // from the caller's buffer as its data.
  EXPECT_EQ(veccontrol.back().u8RequestType, 0x40);
  EXPECT_EQ(veccontrol.back().vecu8Data, std::vector<uint8_t>(au8Out, au8Out + 6));

  // An unknown request stalls: aborted.
  outcome = Control(pfile, 2, true, 0x77, 8, au8, sizeof(au8));
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorOperationAborted) << osp::StiErrorText(outcome.u32Error, outcome.i32Detail);
}

TEST_F(StillImageTest, InterruptEvent) {
  const int iId = m_ptestbed->Plug(UsbTestbed::Device{});
  osp::StiFile* pfile = Open("\\\\.\\Usbscan0\\2");
  ASSERT_NE(pfile, nullptr);
  uint8_t au8[8] = {};
  // Preset to a value other than 0, so the check below shows that a pending start really sets the
  // count to 0.
  uint32_t u32Returned = 5;
  ASSERT_EQ(osp::StiDeviceIoControl(pfile, osp::kStiIoctlWaitOnDeviceEvent, nullptr, 0, au8, sizeof(au8), &u32Returned),
            osp::kStiErrorIoPending);
  EXPECT_EQ(u32Returned, 0u);
  // Waits until the request has reached the device, so the checks that follow meet a transfer that
  // is truly running.
  ASSERT_TRUE(m_ptestbed->WaitPending(iId, 1, 2000));
  uint32_t u32Count = 0;
  // Asking early does no harm: the transfer goes on and is fetched later by Wait.
  EXPECT_EQ(osp::StiGetResult(pfile, &u32Count, false, nullptr), osp::kStiErrorIoIncomplete);
  // One transfer at a time on a file; the other pipes go on meanwhile.
  uint8_t au8Other[8];
  EXPECT_EQ(osp::StiStartRead(pfile, au8Other, sizeof(au8Other)), osp::kStiErrorNotReady);
  osp::StiFile* pfileIn = Open("\\\\.\\Usbscan0\\0");
  osp::StiFile* pfileOut = Open("\\\\.\\Usbscan0\\1");
  ASSERT_NE(pfileOut, nullptr);
  EXPECT_EQ(Write(pfileOut, "ping", 4).u32Count, 4u);
  // The loop-back returns the four bytes of "ping". The read asked for 8 and ends with the short
  // packet.
  EXPECT_EQ(Read(pfileIn, au8Other, sizeof(au8Other)).u32Count, 4u);
  // The event request is still waiting, so traffic on the other pipes neither finished nor
  // cancelled it.
  EXPECT_EQ(m_ptestbed->Pending(iId), 1u);
  m_ptestbed->PushInterrupt(iId, {0x01, 0x07});
  const Outcome outcome = Wait(pfile);
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
  EXPECT_EQ(outcome.u32Count, 2u);
  // The data landed in the buffer given at the start, which therefore has to outlive the pending
  // request.
  EXPECT_EQ(au8[1], 0x07);
}

TEST_F(StillImageTest, TimeOutsAreSemaphoreTimeOuts) {
  UsbTestbed::Device device;
  device.bulkin = UsbTestbed::BulkIn::kNever;
  const int iId = m_ptestbed->Plug(device);
  osp::StiFile* pfileControl = Open("\\\\.\\Usbscan0");
  osp::StiFile* pfileIn = Open("\\\\.\\Usbscan0\\0");
  osp::StiFile* pfileEvent = Open("\\\\.\\Usbscan0\\2");
  ASSERT_NE(pfileEvent, nullptr);
  // Set on the device file, applied to the pipe files' transfers by kind.
  ASSERT_EQ(SetTimeout(pfileControl, 1, 5, 1), osp::kStiErrorSuccess);
  // Three limits were set: 1 second for reads, 5 for writes and 1 for events. The write limit
  // differs so that a mix-up of kinds would show in the measured time.
  uint8_t au8[512];
  struct Case {
    const char* szWhat;
    osp::StiFile* pfile;
    bool bEvent;
  };
  const Case acases[] = {{"bulk-in read", pfileIn, false}, {"event wait", pfileEvent, true}};
  for (const Case& c : acases) {
    const Clock::time_point tp = Clock::now();
    const uint32_t u32Start =
        c.bEvent ? osp::StiDeviceIoControl(c.pfile, osp::kStiIoctlWaitOnDeviceEvent, nullptr, 0, au8, 8, nullptr)
                 : osp::StiStartRead(c.pfile, au8, sizeof(au8));
    ASSERT_EQ(u32Start, osp::kStiErrorIoPending) << c.szWhat;
    const Outcome outcome = Wait(c.pfile);
    EXPECT_EQ(outcome.u32Error, osp::kStiErrorSemTimeout)
        << c.szWhat << " " << osp::StiErrorText(outcome.u32Error, outcome.i32Detail);
    // The lower bound leaves 100 ms of slack for timers. The upper one stays below the 5-second
    // write limit and the 10 seconds after which Wait itself would cancel, so the end must come
    // from the right limit.
    EXPECT_GE(MsSince(tp), 900) << c.szWhat;
    EXPECT_LT(MsSince(tp), 4000) << c.szWhat;
    EXPECT_EQ(m_ptestbed->Pending(iId), 0u) << c.szWhat << ": the timed-out request was taken back";
  }
}

TEST_F(StillImageTest, StallUntilTheHaltIsCleared) {
  const int iId = m_ptestbed->Plug(UsbTestbed::Device{});
  osp::StiFile* pfileControl = Open("\\\\.\\Usbscan0");
  osp::StiFile* pfileIn = Open("\\\\.\\Usbscan0\\0");
  osp::StiFile* pfileOut = Open("\\\\.\\Usbscan0\\1");
  ASSERT_NE(pfileOut, nullptr);
  m_ptestbed->StallNextBulkIn(iId);
  uint8_t au8[16];
  // The stall is set up once but read twice: the endpoint stays halted, and the second read fails
  // without a new stall.
  for (int i = 0; i < 2; ++i) {
    const Outcome outcome = Read(pfileIn, au8, sizeof(au8));
    EXPECT_EQ(outcome.u32Error, osp::kStiErrorOperationAborted)
        << osp::StiErrorText(outcome.u32Error, outcome.i32Detail);
  }
  // On the device file the pipe is named by its type.
  const uint32_t u32Read = osp::kStiResetReadDataPipe;
  EXPECT_EQ(
      osp::StiDeviceIoControl(pfileControl, osp::kStiIoctlResetPipe, &u32Read, sizeof(u32Read), nullptr, 0, nullptr),
      osp::kStiErrorSuccess);
  // The reset on the device file reached the device as one clear-halt request.
  EXPECT_EQ(m_ptestbed->IoctlCount(iId, USBDEVFS_CLEAR_HALT), 1u);
  // Feeds the loop-back one byte, which the read below then gets as its count of 1.
  EXPECT_EQ(Write(pfileOut, "x", 1).u32Error, osp::kStiErrorSuccess);
  const Outcome outcome = Read(pfileIn, au8, sizeof(au8));
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorSuccess);
  EXPECT_EQ(outcome.u32Count, 1u);
  // On a pipe file its own endpoint is reset.
  EXPECT_EQ(osp::StiDeviceIoControl(pfileIn, osp::kStiIoctlResetPipe, nullptr, 0, nullptr, 0, nullptr),
            osp::kStiErrorSuccess);
  // A pipe file needs no input for the request, and the reset is sent even though the pipe is not
  // halted at this point.
  EXPECT_EQ(m_ptestbed->IoctlCount(iId, USBDEVFS_CLEAR_HALT), 2u);
}

TEST_F(StillImageTest, CancelFromAnotherThreadEndsAPendingReadAtOnce) {
  UsbTestbed::Device device;
  device.bulkin = UsbTestbed::BulkIn::kNever;
  const int iId = m_ptestbed->Plug(device);
  osp::StiFile* pfile = Open("\\\\.\\Usbscan0\\0");
  ASSERT_NE(pfile, nullptr);
  osp::Event eventCancel;
  ASSERT_TRUE(eventCancel.Create(true, false));
  std::vector<uint8_t> vec(4096);
  ASSERT_EQ(osp::StiStartRead(pfile, vec.data(), static_cast<uint32_t>(vec.size())), osp::kStiErrorIoPending);
  // Without this the cancel could meet a request that had not reached the device, and the count of
  // discarded requests below would not hold.
  ASSERT_TRUE(m_ptestbed->WaitPending(iId, 1, 2000));
  std::thread thread([&eventCancel] {
    // Gives the main thread time to enter Wait, so the event interrupts a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    eventCancel.Set();
  });
  const Clock::time_point tp = Clock::now();
  const Outcome outcome = Wait(pfile, eventCancel.Fd());
  thread.join();
  // Well below the 10 seconds of Wait's own limit, so it was the event that ended the wait.
  EXPECT_LT(MsSince(tp), 2000);
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorOperationAborted) << osp::StiErrorText(outcome.u32Error, outcome.i32Detail);
  // The class alone would fit a stall as well; the detail shows that it was the cancel.
  EXPECT_EQ(outcome.i32Detail, LIBUSB_TRANSFER_CANCELLED);
  // The cancel came back only once the request was really over.
  EXPECT_EQ(m_ptestbed->Pending(iId), 0u);
  EXPECT_EQ(m_ptestbed->IoctlCount(iId, USBDEVFS_DISCARDURB), 1u);
  // The file is usable again.
  m_ptestbed->SetBulkIn(iId, UsbTestbed::BulkIn::kPattern);
  EXPECT_EQ(Read(pfile, vec.data(), 16).u32Count, 16u);
}

// The close of a file another thread still waits on, in its two halves:
// the shut wakes the wait with the read cancelled and refuses every later
// start, the file and the device's claim stay until the free.
TEST_F(StillImageTest, ShutWakesTheWaitAndTheFreeReleasesTheDevice) {
  UsbTestbed::Device device;
  device.bulkin = UsbTestbed::BulkIn::kNever;
  const int iId = m_ptestbed->Plug(device);
  // Opened directly and not through Open: the test frees the file itself, and an entry in
  // m_vecfiles would make TearDown close it again.
  osp::StiFile* pfile = nullptr;
  ASSERT_EQ(osp::StiOpen("\\\\.\\Usbscan0\\0", &pfile), osp::kStiErrorSuccess);
  std::vector<uint8_t> vec(4096);
  ASSERT_EQ(osp::StiStartRead(pfile, vec.data(), static_cast<uint32_t>(vec.size())), osp::kStiErrorIoPending);
  ASSERT_TRUE(m_ptestbed->WaitPending(iId, 1, 2000));
  Outcome outcome;
  // The thread writes outcome, and the test reads it only after the join. Whether the shut comes
  // before or during the wait, the read must end as aborted.
  std::thread thread([&] { outcome = Wait(pfile); });
  osp::StiShut(pfile);
  thread.join();
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorOperationAborted) << osp::StiErrorText(outcome.u32Error, outcome.i32Detail);
  EXPECT_EQ(m_ptestbed->Pending(iId), 0u);
  // The number of bulk-in requests so far. It must be the same after the refused starts, which
  // shows they were turned down before anything went to the device.
  const uint32_t u32Submitted = m_ptestbed->Submitted(iId, device.u8EpBulkIn);
  EXPECT_EQ(osp::StiStartRead(pfile, vec.data(), 16), osp::kStiErrorOperationAborted);
  uint8_t au8Event[8] = {};
  EXPECT_EQ(
      osp::StiDeviceIoControl(pfile, osp::kStiIoctlWaitOnDeviceEvent, nullptr, 0, au8Event, sizeof(au8Event), nullptr),
      osp::kStiErrorOperationAborted);
  EXPECT_EQ(m_ptestbed->Submitted(iId, device.u8EpBulkIn), u32Submitted);
  // Shutting does not give the interface back. The file pointer stays valid as well, so a thread
  // just leaving its wait can still use it.
  EXPECT_EQ(m_ptestbed->IoctlCount(iId, USBDEVFS_RELEASEINTERFACE), 0u);
  EXPECT_EQ(osp::StiShutdown(), osp::kStiErrorNotReady) << "the shut file is still open";
  // May follow only when no thread uses the file any more, here after the join. As the last open
  // file it takes the claim with it.
  osp::StiFree(pfile);
  EXPECT_EQ(m_ptestbed->IoctlCount(iId, USBDEVFS_RELEASEINTERFACE), 1u);
}

TEST_F(StillImageTest, UnplugDuringAReadTakesTheDeviceOffline) {
  UsbTestbed::Device device;
  device.bulkin = UsbTestbed::BulkIn::kNever;
  const int iId = m_ptestbed->Plug(device);
  osp::StiFile* pfile = Open("\\\\.\\Usbscan0\\0");
  osp::StiFile* pfileEvent = Open("\\\\.\\Usbscan0\\2");
  ASSERT_NE(pfileEvent, nullptr);
  std::vector<uint8_t> vec(512);
  uint8_t au8Event[8];
  ASSERT_EQ(osp::StiStartRead(pfile, vec.data(), static_cast<uint32_t>(vec.size())), osp::kStiErrorIoPending);
  ASSERT_EQ(osp::StiDeviceIoControl(pfileEvent, osp::kStiIoctlWaitOnDeviceEvent, nullptr, 0, au8Event, sizeof(au8Event),
                                    nullptr),
            osp::kStiErrorIoPending);
  // Both requests, the read and the event wait, must be at the device before it goes away.
  ASSERT_TRUE(m_ptestbed->WaitPending(iId, 2, 2000));
  std::thread thread([this, iId] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_ptestbed->Unplug(iId);
  });
  // The two results are fetched one after the other; the unplug ends both transfers, so the second
  // wait finds its completion too.
  const Outcome outcome = Wait(pfile);
  const Outcome outcomeEvent = Wait(pfileEvent);
  thread.join();
  EXPECT_EQ(outcome.u32Error, osp::kStiErrorDeviceNotConnected)
      << osp::StiErrorText(outcome.u32Error, outcome.i32Detail);
  EXPECT_EQ(outcomeEvent.u32Error, osp::kStiErrorDeviceNotConnected);
  // Later transfers on the open file find the device gone too.
  const uint32_t u32Start = osp::StiStartRead(pfile, vec.data(), 16);
  // The loss may be noticed at the start or only when the transfer completes. Both are accepted,
  // as long as the error class is the same.
  const uint32_t u32Later = u32Start == osp::kStiErrorIoPending ? Wait(pfile).u32Error : u32Start;
  EXPECT_EQ(u32Later, osp::kStiErrorDeviceNotConnected);
}

}  // namespace

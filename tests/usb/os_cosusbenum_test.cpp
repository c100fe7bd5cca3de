// USB enumeration against the umockdev testbed: a hub on the root hub with
// scanners and another device on its ports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os_cosusb.h"
#include "os_cosusbenum.h"
#include "os_cosusbfind.h"
#include "test_log.h"
#include "usb_testbed.h"

namespace {

using ostest::UsbTestbed;

struct Record {
  uint32_t lVid;
  uint32_t lPid;
  int32_t lPort;
  uint32_t lAddress;
  bool operator==(const Record& a_o) const {
    return lVid == a_o.lVid && lPid == a_o.lPid && lPort == a_o.lPort && lAddress == a_o.lAddress;
  }
};

void PrintTo(const Record& a_r, std::ostream* a_pos) {
  *a_pos << std::hex << "{0x" << a_r.lVid << ", 0x" << a_r.lPid << std::dec << ", port " << a_r.lPort << ", address "
         << a_r.lAddress << "}";
}

// The records of the walk; every field but the four is 0.
std::vector<Record> Walk(COsUsbEnum* a_pos) {
  std::vector<Record> vec;
  OsUsbFind zero = {};
  for (OsUsbFind* p = a_pos->FindFirst("usbenum_test", __FILE__, __LINE__); p; p = a_pos->FindNext()) {
    vec.push_back({p->lVid, p->lPid, p->lAdapterIndex, p->lTtl});
    OsUsbFind copy = *p;
    copy.lVid = copy.lPid = 0;
    copy.lAdapterIndex = 0;
    copy.lTtl = 0;
    EXPECT_EQ(memcmp(&copy, &zero, sizeof(zero)), 0) << "only the four fields are set";
  }
  return vec;
}

UsbTestbed::Device Device(uint16_t a_u16Vid, uint16_t a_u16Pid, uint8_t a_u8Class, uint8_t a_u8InterfaceClass) {
  UsbTestbed::Device device;
  device.u16Vid = a_u16Vid;
  device.u16Pid = a_u16Pid;
  device.u8DeviceClass = a_u8Class;
  device.u8InterfaceClass = a_u8InterfaceClass;
  device.strSerial = "E" + std::to_string(a_u16Pid);
  return device;
}

class UsbEnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strReason;
    if (!UsbTestbed::Available(&strReason)) GTEST_SKIP() << strReason;
    m_ptestbed = std::make_unique<UsbTestbed>();
    UsbTestbed::Device hub = Device(0x05e3, 0x0610, 9, 9);
    hub.u8Ports = 4;
    m_iHub = m_ptestbed->Plug(hub);  // port 1 of the root hub, address 2
    // Vendor class in the device descriptor, vendor class per interface,
    // and a communications device: addresses 3, 4 and 5.
    m_aiDevice[0] = m_ptestbed->PlugInto(m_iHub, 1, Device(0x1234, 0x5678, 0xff, 0xff));
    m_aiDevice[1] = m_ptestbed->PlugInto(m_iHub, 2, Device(0x1234, 0x5679, 0x00, 0xff));
    m_aiDevice[2] = m_ptestbed->PlugInto(m_iHub, 4, Device(0x2345, 0x0001, 0x02, 0x02));
  }
  void TearDown() override { OsUsbEnumUnload(); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
  std::unique_ptr<UsbTestbed> m_ptestbed;
  int m_iHub = 0;
  int m_aiDevice[3] = {};
};

TEST_F(UsbEnumTest, ListsTheVendorDevicesOnTheHubsPorts) {
  COsUsbEnum osusbenum;
  // The hub on the root hub's port and three devices on the hub's four.
  EXPECT_EQ(osusbenum.Enumerate(), 4);
  EXPECT_EQ(Walk(&osusbenum), (std::vector<Record>{{0x1234, 0x5678, 1, 3}, {0x1234, 0x5679, 2, 4}}));
  EXPECT_EQ(osusbenum.FindNext(), nullptr) << "past the end";
}

TEST_F(UsbEnumTest, EachEnumerationSeesTheTreeAsItIsAndUnloadEndsThem) {
  COsUsbEnum osusbenum;
  ASSERT_EQ(osusbenum.Enumerate(), 4);
  m_ptestbed->Unplug(m_aiDevice[0]);
  EXPECT_EQ(osusbenum.Enumerate(), 3) << "the controller is walked again";
  EXPECT_EQ(Walk(&osusbenum), (std::vector<Record>{{0x1234, 0x5679, 2, 4}}));

  // Without the device tree nothing is found, until the next enumerator
  // opens it again.
  OsUsbEnumUnload();
  EXPECT_EQ(osusbenum.Enumerate(), 0);
  EXPECT_EQ(osusbenum.FindFirst("usbenum_test", __FILE__, __LINE__), nullptr);
  OsUsbEnumUnload();
  COsUsbEnum osusbenumNext;
  EXPECT_EQ(osusbenumNext.Enumerate(), 3);
}

// A configuration entry: the wire block it holds the ids in.
std::string Entry(const char* a_szWire, const char* a_szVid, const char* a_szPid) {
  return std::string("<device><devicefriendlyname>s</devicefriendlyname><") + a_szWire + "><vid>" + a_szVid +
         "</vid><pid>" + a_szPid + "</pid></" + a_szWire + "></device>";
}

TEST_F(UsbEnumTest, DeviceConfigIsOnlineWhenOneUsbEntryNamesAnAttachedDevice) {
  const std::string strList = "<devdevicelist><devicelist>";
  const std::string strEnd = "</devicelist></devdevicelist>";
  const struct {
    std::string strConfig;
    bool bOnline;
  } acase[] = {
      {strList + Entry("usb", "0x1234", "0x5679") + strEnd, true},
      {strList + Entry("usb", "0x9999", "0x0001") + Entry("usb", "0x01234", "0x5678") + strEnd, true},
      // The ids of an entry for another wire, the two ids in two entries,
      // and a device that enumeration does not list (communications class).
      {strList + Entry("ethernet", "0x1234", "0x5679") + strEnd, false},
      {strList + Entry("usb", "0x1234", "0x9999") + Entry("usb", "0x9999", "0x5678") + strEnd, false},
      {strList + Entry("usb", "0x2345", "0x0001") + strEnd, false},
      {"", false},
  };
  for (const auto& c : acase) {
    EXPECT_EQ(COsUsb::DeviceConfigOnline(c.strConfig.c_str()), c.bOnline) << c.strConfig;
  }

  // Without a text, the program's own configuration: 0x1234/0x5679.
  EXPECT_TRUE(COsUsb::DeviceConfigOnline(nullptr));
  m_ptestbed->Unplug(m_aiDevice[1]);
  EXPECT_FALSE(COsUsb::DeviceConfigOnline(nullptr));
}

}  // namespace

// The model's filter file primed from a device configuration: USB devices
// taken from the configuration, network devices kept from the present file,
// and no write when only the layout would change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosusbhttp.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// A missing file reads as an empty string, so a comparison with the expected text fails without a
// separate check.
std::string ReadAll(const std::string& a_strFile) {
  std::ifstream stream(a_strFile, std::ios::binary);
  std::stringstream ss;
  ss << stream.rdbuf();
  return ss.str();
}

// Three devices: only the first and third have a usb element and are taken over. Of their members,
// usb and simdefault are kept, while usenewpnplist, validate and compname are left out.
const char kConfig[] =
    "<deviceconfig>\r\n<devicelist><![CDATA[\r\n"
    "<device>\r\n          <usb>\r\n            <vid>0x1234</vid>\r\n          </usb>\r\n"
    "          <usenewpnplist>true</usenewpnplist>\r\n          <validate>x</validate>\r\n"
    "          <simdefault>true</simdefault>\r\n</device>\r\n"
    "<device>\r\n          <ethernet></ethernet>\r\n</device>\r\n"
    "<device>\r\n          <usb><pid>0x0002</pid></usb>\r\n          <compname>host</compname>\r\n</device>\r\n"
    "]]></devicelist>\r\n</deviceconfig>\r\n";

// The USB device here must give way to those of the configuration; the network device must
// survive.
const char kPresent[] =
    "<devicelist>\r\n\t<device><usb><vid>0x9999</vid></usb></device>\r\n"
    "\t<device><network><ip>10.0.0.5</ip></network></device>\r\n</devicelist>";

class PrimeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbhttpfilter", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
  }
  void TearDown() override {
    // The global is put back before the configuration it pointed at is deleted.
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
  }
  ostest::TempDir m_dir;
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  COsCfg* m_poscfgSaved = nullptr;
  COsCfg* m_poscfg = nullptr;
};

TEST_F(PrimeFilterTest, UsbDevicesComeFromTheConfigurationAndNetworkDevicesStay) {
  const std::string strFile = m_dir.File("model.filter");
  ostest::WriteFile(strFile, kPresent);
  ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(0, strFile.c_str(), kConfig));
  // The configuration's USB devices come first, then the kept network device; 0x9999 is gone. The
  // indentation is rewritten as well: ten spaces become one tab and twelve become two.
  EXPECT_EQ(ReadAll(strFile),
            "<devicelist>\r\n\t<device>\r\n\t<usb>\r\n\t\t<vid>0x1234</vid>\r\n\t</usb>\r\n"
            "\t<simdefault>true</simdefault>\r\n</device>\r\n"
            "\t<device>\r\n\t<usb><pid>0x0002</pid></usb>\r\n</device>\r\n"
            "\t<device><network><ip>10.0.0.5</ip></network></device>\r\n</devicelist>");
}

TEST_F(PrimeFilterTest, SecondRunOnTheSameConfigurationWritesNothing) {
  const std::string strFile = m_dir.File("model.filter");
  ostest::WriteFile(strFile, kPresent);
  ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(0, strFile.c_str(), kConfig));
  const std::string strFirst = ReadAll(strFile);
  // The count of this log line stands for the number of writes; it must still be 1 after the two
  // later runs.
  EXPECT_EQ(m_log.Count("PrimeFilterFile: updating"), 1);
  // A layout-only change of the file is no change either.
  std::string strRelaid = strFirst;
  // Each tab becomes two spaces, so the search goes on two characters further, behind the
  // replacement.
  for (size_t size = strRelaid.find('\t'); size != std::string::npos; size = strRelaid.find('\t', size + 2)) {
    strRelaid.replace(size, 1, "  ");
  }
  ostest::WriteFile(strFile, strRelaid);
  ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(0, strFile.c_str(), kConfig));
  ASSERT_TRUE(COsUsbHttp::PrimeFilterFile(0, strFile.c_str(), kConfig));
  EXPECT_EQ(m_log.Count("PrimeFilterFile: updating"), 1);
  // The two-space layout is still there, so the later runs did not write their own layout over it.
  EXPECT_EQ(ReadAll(strFile), strRelaid);
}

TEST_F(PrimeFilterTest, FailuresAnswerFalseAndLeaveTheFile) {
  const std::string strFile = m_dir.File("model.filter");
  ostest::WriteFile(strFile, kPresent);
  // An empty configuration is refused before anything is written; it doesn't count as a list
  // without USB devices, which would drop the present one.
  EXPECT_FALSE(COsUsbHttp::PrimeFilterFile(0, strFile.c_str(), ""));
  EXPECT_TRUE(m_log.Has("DeviceConfig failed..."));
  EXPECT_EQ(ReadAll(strFile), kPresent);
  // The folder doesn't exist and is not created, so this failure comes from the write, with a
  // valid configuration.
  EXPECT_FALSE(COsUsbHttp::PrimeFilterFile(0, m_dir.File("missing/folder/model.filter").c_str(), kConfig));
  EXPECT_TRUE(m_log.Has("OsFileWriteFile failed..."));
}

}  // namespace

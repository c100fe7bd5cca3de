/*
 * Checks how a device configuration text is read from a library's resource and, in the WHQL case,
 * extended with product ids from the driver's INF. The fixture fills a folder with INF files and
 * points QXR_INFDIR at it before a test searches. OsUsbDeviceConfig hands out a text that Take
 * copies and frees, while OsUsbFindDriverInf hands out texts kept in a cache that later searches
 * share. The cache has to be emptied while the fixture's memory object is alive, so the fixture's
 * destructor does it.
 */
#include "os_cosusbdeviceconfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

// The INF merge and the cache release are internal: the table bounds and
// the library's stop are checked on them directly.
#include "internal/device/cosusbdeviceconfig_inf.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosusb.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;
using ostest::TempDir;

// Compared byte for byte with the resource of DEVICE_LIBRARY_PATH, so a change to that resource,
// even in its line ends, has to be repeated here.
const std::string kPlain =
    "<devdevicelist>\n<devicelist>\n<device><devicefriendlyname>Test Scan "
    "100</devicefriendlyname><usb><vid>0x1234</vid><pid>0x0011</pid></usb></device>\n</devicelist>\n</devdevicelist>\n";
// Holds one entry without ids (ether) and one name in CDATA, so the merge has to cope with both.
// Its pid 0x0011 is the one the INF repeats and must not add twice.
const std::string kWia =
    "<devdevicelist>\n<vmscannerservice>true</vmscannerservice>\n<devicelist>\n"
    "<device><devicefriendlyname><![CDATA[Test Scan "
    "100]]></devicefriendlyname><usb><vid>0x1234</vid><pid>0x0011</pid></usb></device>\n"
    "<device><devicefriendlyname>Test Scan 200</devicefriendlyname><ether/></device>\n"
    "<device><devicefriendlyname>Test Scan "
    "200</devicefriendlyname><usb><vid>0x1234</vid><pid>0x0022</pid></usb></device>\n"
    "</devicelist>\n</devdevicelist>\n";

// Expects lone line feeds: "a\n" becomes "a\r\n", but text that already has "\r\n" would end up
// with a doubled carriage return.
std::string Crlf(const std::string& a_str) {
  std::string str;
  for (char c : a_str) {
    if (c == '\n') str += '\r';
    str += c;
  }
  return str;
}

// The INF of the model folder "scan01": x64 lines for a product id the
// configuration has (written 0x0011 there), two new ones (one named in
// [Strings], one not), one without the x64 token and one whose id reads 0.
const std::string kInfScan01 = Crlf(
    "; scan01.inf\n[Version]\nSignature=\"$Windows NT$\"\n\n[Models.ntamd64]\n"
    "Scan100 = Inst.QXR_X64, USB\\VID_1234&PID_0011\n"
    "Scan300 = Inst.QXR_X64, USB\\VID_1234&PID_0033\n"
    "Scan400 = Inst.QXR_X64, USB\\VID_1234&PID_0044\n"
    "Scan500 = Inst.x86, USB\\VID_1234&PID_0055\n"
    "Scan600 = Inst.QXR_X64, USB\\VID_1234&PID_0000\n"
    "[Strings]\nScan300=\"Test Scan 200\"\n");
// The first line is what ties the text to the driver folder scan02: the file is stored as
// oem3.inf, and nothing else in it carries that name.
const std::string kInfScan02 = Crlf("; scan02.inf\n[Models.ntamd64]\nScan900 = Inst.QXR_X64, USB\\VID_1234&PID_0099\n");

// Built from kWia, which must stay defined above it, as globals of one source file are initialized
// in order. Of the five model lines two are added, 0x33 and 0x44, written without leading zeros.
// Scan300 keeps its key as the name, not the quoted text from [Strings], and only Scan400 is
// wrapped in CDATA.
const std::string kWiaMerged = [] {
  std::string str = kWia;
  const std::string strAdded =
      "<device><devicefriendlyname>Scan300</devicefriendlyname><usb><vid>0x1234</vid><pid>0x33</pid></usb></device>"
      "<device><devicefriendlyname><![CDATA[Scan400]]></devicefriendlyname><usb><vid>0x1234</vid><pid>0x44</pid></"
      "usb></device>";
  str.insert(str.find("</devicelist>"), strAdded);
  return str;
}();

// Takes over the text and frees it after copying, so the pointer is dead afterwards. A null is
// recorded as a failure and turned into "<null>", which also differs from the empty text some
// tests expect.
std::string Take(char* a_sz) {
  EXPECT_NE(a_sz, nullptr);
  if (a_sz == nullptr) return "<null>";
  std::string str = a_sz;
  OsMemFree(a_sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  return str;
}

// Member order matters: m_dirInf must exist before m_envInf reads its path, and m_mem comes first
// so that it is destroyed last.
class DeviceConfigTest : public ::testing::Test {
 protected:
  DeviceConfigTest() : m_envInf("QXR_INFDIR", m_dirInf.Path().c_str()) {
    ostest::WriteFile(m_dirInf.File("oem7.inf"), kInfScan01);
    ostest::WriteFile(m_dirInf.File("oem3.inf"), kInfScan02);
    // Not an "oem*.inf": never looked at, though it names scan01 too.
    ostest::WriteFile(m_dirInf.File("scan01.inf"), Crlf("; scan01.inf\n[Models.ntamd64]\nX = QXR_X64 0123\n"));
  }
  // The body runs before the members are destroyed, so the cached texts are released while m_mem
  // still exists, and no INF text is carried over into the next test.
  ~DeviceConfigTest() override { cosusbdeviceconfig::FreeInfCache(); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  TempDir m_dirInf;
  ScopedEnv m_envInf;
};

TEST_F(DeviceConfigTest, ReadsTheLibrarysResourceAndTheRunningModules) {
  EXPECT_EQ(Take(OsUsbDeviceConfig(DEVICE_LIBRARY_PATH, false, nullptr)), kPlain);
  // A null and an empty library name both select the running program's own resource.
  EXPECT_EQ(Take(OsUsbDeviceConfig(nullptr, false, nullptr)), ostest::ReadFile(DEVICECONFIG_PROGRAM_XML));
  EXPECT_EQ(Take(OsUsbDeviceConfig("", false, nullptr)), ostest::ReadFile(DEVICECONFIG_PROGRAM_XML));
}

TEST_F(DeviceConfigTest, HandsTheOpenResourceOutWhenAsked) {
  COsResource* posresource = reinterpret_cast<COsResource*>(1);
  const std::string str = Take(OsUsbDeviceConfig(DEVICE_LIBRARY_PATH, false, &posresource));
  ASSERT_NE(posresource, nullptr);
  // The size counts the text alone, without a terminating zero. Take has freed the text by now, so
  // the resource's data must be a block of its own.
  ASSERT_EQ(posresource->GetSize(), str.size());
  EXPECT_EQ(std::memcmp(posresource->GetData(), str.data(), str.size()), 0);
  // The caller owns the resource it asked for, apart from the text.
  OsMemDelete(posresource);
}

TEST_F(DeviceConfigTest, NoConfigurationIsAnEmptyTextNeverNull) {
  // Starting from a pointer that is not null shows that the call itself writes the null when there
  // is no configuration.
  COsResource* posresource = reinterpret_cast<COsResource*>(1);
  EXPECT_EQ(Take(OsUsbDeviceConfig("/nonexistent/scan01/device.so", false, &posresource)), "");
  EXPECT_EQ(posresource, nullptr);
  // A library without the resource: the test's INF folder holds none.
  EXPECT_EQ(Take(OsUsbDeviceConfig(m_dirInf.File("oem7.inf").c_str(), false, nullptr)), "");
}

TEST_F(DeviceConfigTest, WhqlReadsTheWiaVariantAndAddsTheInfsMissingProductIds) {
  EXPECT_EQ(Take(OsUsbDeviceConfig(DEVICE_LIBRARY_PATH, true, nullptr)), kWiaMerged);
  EXPECT_TRUE(m_log.Has("updated for whql"));
  char szPath[512];
  // With no driver path the last search is reused, so this gives the path of the INF which the
  // WHQL read above has found.
  OsUsbFindDriverInf(nullptr, szPath, sizeof(szPath));
  EXPECT_EQ(std::string(szPath), m_dirInf.File("oem7.inf"));
}

TEST_F(DeviceConfigTest, WhqlNameAlreadyNamingTheWiaLibraryIsOpenedUnchanged) {
  const std::string strWia = std::filesystem::path(DEVICE_LIBRARY_PATH).parent_path() / "devicewia.so";
  TempDir dir;
  std::filesystem::create_directory(dir.File("scan01"));
  // The copy sits in a folder named scan01 so that the same INF applies. The capital WIA shows
  // that the ending is recognized in either case.
  const std::string strUpper = dir.File("scan01/deviceWIA.so");
  std::filesystem::copy_file(strWia, strUpper);
  EXPECT_EQ(Take(OsUsbDeviceConfig(strUpper.c_str(), true, nullptr)), kWiaMerged);
  EXPECT_FALSE(m_log.Has("updated for whql"));
}

TEST_F(DeviceConfigTest, WhqlWithoutTheDriversInfAnswersTheResourceText) {
  TempDir dirEmpty;
  // Replaces the fixture's folder with an empty one, so the search has no candidate and the text
  // comes back unmerged.
  ScopedEnv env("QXR_INFDIR", dirEmpty.Path().c_str());
  EXPECT_EQ(Take(OsUsbDeviceConfig(DEVICE_LIBRARY_PATH, true, nullptr)), kWia);
  // The buffer starts as "x" to show that a failed search clears it; the returned text is empty
  // too, not null.
  char szPath[512] = "x";
  EXPECT_STREQ(OsUsbFindDriverInf(DEVICE_LIBRARY_PATH, szPath, sizeof(szPath)), "");
  EXPECT_STREQ(szPath, "");
}

// A dot in a folder name is no extension: the WHQL name of an extension-less
// library stays as it is instead of losing its folder.
TEST_F(DeviceConfigTest, WhqlNameChangesOnlyTheFileNamesOwnExtension) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("scan01/v1.2"));
  const std::string strLib = dir.File("scan01/v1.2/devicelib");
  std::filesystem::copy_file(std::filesystem::path(DEVICE_LIBRARY_PATH).parent_path() / "devicewia.so", strLib);
  const std::string str = Take(OsUsbDeviceConfig(strLib.c_str(), true, nullptr));
  // The closing tags with their line feeds take 14 + 17 = 31 characters. Leaving out 30 compares
  // everything up to the '<' where added entries would begin, and these start with '<' as well, so
  // the check holds with or without a merge.
  EXPECT_EQ(str.substr(0, kWia.size() - 30), kWia.substr(0, kWia.size() - 30));

  struct Case {
    const char* szIn;
    const char* szOut;
    bool bChanged;
  };
  // "wia" goes in front of the extension, and the result tells whether the name changed. Slash and
  // backslash both end a folder name, and a leading dot, as in ".hidden", starts no extension.
  const Case acase[] = {
      {"/opt/m/lib/device.so", "/opt/m/lib/devicewia.so", true},
      {"/opt/m/lib/device.dll", "/opt/m/lib/devicewia.dll", true},
      {"/opt/m/lib/DeviceWia.DLL", "/opt/m/lib/DeviceWia.DLL", false},
      {"/opt/m.d/lib/device", "/opt/m.d/lib/device", false},
      {"/opt/m.d\\device", "/opt/m.d\\device", false},
      {"/opt/m/.hidden", "/opt/m/.hidden", false},
  };
  for (const Case& c : acase) {
    char sz[512];
    EXPECT_EQ(cosusbdeviceconfig::WhqlLibraryName(c.szIn, sz, sizeof(sz)), c.bChanged) << c.szIn;
    EXPECT_STREQ(sz, c.szOut) << c.szIn;
  }
}

TEST_F(DeviceConfigTest, InfIsNamedAfterTheDriversFolder) {
  struct Case {
    const char* szDriver;
    const char* szName;
  };
  // A folder called lib is stepped over, so its parent gives the name. Without a folder there is
  // no name, and the "x" put into the buffer below must be cleared.
  const Case acase[] = {
      {"/opt/qxr/scan01/driver.so", "scan01.inf"},
      {"/opt/qxr/scan01/lib/driver.so", "scan01.inf"},
      {"C:\\qxr\\scan02\\driver.dll", "scan02.inf"},
      {"driver.so", ""},
  };
  for (const Case& c : acase) {
    char sz[64] = "x";
    cosusbdeviceconfig::InfNameOfDriver(c.szDriver, sz, sizeof(sz));
    EXPECT_STREQ(sz, c.szName) << c.szDriver;
  }
  // The path buffer may be null with size 0 when only the text is wanted. scan01 is searched last,
  // which makes it the text remembered for the call without a path.
  EXPECT_EQ(std::string(OsUsbFindDriverInf("/opt/qxr/scan02/lib/driver.so", nullptr, 0)), kInfScan02);
  EXPECT_EQ(std::string(OsUsbFindDriverInf("/opt/qxr/scan01/driver.so", nullptr, 0)), kInfScan01);
  // Without a path: the text found last, no new search.
  std::filesystem::remove(m_dirInf.File("oem7.inf"));
  EXPECT_EQ(std::string(OsUsbFindDriverInf(nullptr, nullptr, 0)), kInfScan01);
}

// A text handed out stays whole when a later search finds another INF.
TEST_F(DeviceConfigTest, InfTextStaysValidWhenALaterSearchReplacesIt) {
  const char* sz01 = OsUsbFindDriverInf("/opt/qxr/scan01/driver.so", nullptr, 0);
  const char* sz02 = OsUsbFindDriverInf("/opt/qxr/scan02/driver.so", nullptr, 0);
  // Both texts are compared after the second search, since an earlier look at sz01 would not show
  // whether that search had released it.
  EXPECT_EQ(std::string(sz02), kInfScan02);
  EXPECT_EQ(std::string(sz01), kInfScan01);
  // The same text found again is the one kept, not another copy.
  EXPECT_EQ(OsUsbFindDriverInf("/opt/qxr/scan01/driver.so", nullptr, 0), sz01);
}

TEST_F(DeviceConfigTest, InfTextReadOnOneThreadWhileAnotherSearches) {
  std::atomic<bool> bStop{false};
  std::atomic<int> iBad{0};
  // Searching once before the thread starts gives the reader a text from its first pass on; an
  // empty answer would be counted as bad.
  OsUsbFindDriverInf("/opt/qxr/scan01/driver.so", nullptr, 0);
  std::thread thread([&] {
    for (int i = 0; i < 300; i++) {
      // Odd passes look for scan01 and even ones for scan02, so the remembered text keeps changing
      // under the reader.
      OsUsbFindDriverInf(i % 2 ? "/opt/qxr/scan01/driver.so" : "/opt/qxr/scan02/driver.so", nullptr, 0);
    }
    bStop = true;
  });
  while (!bStop) {
    const std::string str = OsUsbFindDriverInf(nullptr, nullptr, 0);
    if (str != kInfScan01 && str != kInfScan02) iBad++;
  }
  thread.join();
  EXPECT_EQ(iBad, 0);
}

TEST_F(DeviceConfigTest, LibraryStopFreesTheInfTexts) {
  // The baseline is taken before the searches, so what remains above it after the stop would be
  // INF memory. The fixture's destructor releases the cache again afterwards, which must work on
  // an emptied cache.
  const int32_t i32Before = m_mem.Mem()->GetCurrentCount();
  OsUsbFindDriverInf("/opt/qxr/scan01/driver.so", nullptr, 0);
  OsUsbFindDriverInf("/opt/qxr/scan02/driver.so", nullptr, 0);
  EXPECT_GT(m_mem.Mem()->GetCurrentCount(), i32Before);
  OsUsbTerminateStatic();
  EXPECT_EQ(m_mem.Mem()->GetCurrentCount(), i32Before);
}

// More model lines than the table holds: the ones beyond it are not added,
// and nothing is written past the tables.
TEST_F(DeviceConfigTest, InfBeyondTheWorkingTablesIsCutAtTheirBounds) {
  std::string strInf = "; scan01.inf\r\n[Models.ntamd64]\r\n";
  // The ids run from 0x101 to 0x128. The 31st, 0x11f, is the last one added and the 32nd, 0x120,
  // is the first left out.
  for (int i = 1; i <= 40; i++) {
    char sz[96];
    std::snprintf(sz, sizeof(sz), "Model%02d = Inst.QXR_X64, USB\\VID_1234&PID_%04X\r\n", i, 0x100 + i);
    strInf += sz;
  }
  strInf += "[Strings]\r\n";
  for (int i = 1; i <= 40; i++) strInf += "Model" + std::to_string(i) + "=\"" + std::string(100, 'n') + "\"\r\n";
  std::string strText = kWia;
  // resize fills the added room with zeros, so the text stays terminated while MergeInf is told
  // the size of the whole buffer.
  strText.resize(kWia.size() + cosusbdeviceconfig::kWhqlRoom);
  EXPECT_EQ(cosusbdeviceconfig::MergeInf(strText.data(), strText.size(), strInf.c_str()),
            cosusbdeviceconfig::kModelLines);
  const std::string strOut = strText.c_str();
  EXPECT_NE(strOut.find("<pid>0x11f</pid>"), std::string::npos);
  EXPECT_EQ(strOut.find("<pid>0x120</pid>"), std::string::npos);

  // A models section after the line table's end is not read.
  std::string strLong;
  // Comment lines use up the line table, which puts the section header just past its end.
  for (int i = 0; i < cosusbdeviceconfig::kInfLines; i++) strLong += "; filler\r\n";
  strLong += "[Models.ntamd64]\r\nScan300 = Inst.QXR_X64, USB\\VID_1234&PID_0033\r\n";
  strText = kWia;
  strText.resize(kWia.size() + cosusbdeviceconfig::kWhqlRoom);
  EXPECT_EQ(cosusbdeviceconfig::MergeInf(strText.data(), strText.size(), strLong.c_str()), 0);
  EXPECT_EQ(std::string(strText.c_str()), kWia);
}

TEST_F(DeviceConfigTest, AddedEntriesThatDoNotFitLeaveTheTextUnchanged) {
  std::string strText = kWia;
  // One added entry needs about 108 characters, so 40 spare bytes hold none. The merge must then
  // report 0 and leave no partial entry behind.
  strText.resize(kWia.size() + 40);
  EXPECT_EQ(cosusbdeviceconfig::MergeInf(strText.data(), strText.size(), kInfScan01.c_str()), 0);
  EXPECT_EQ(std::string(strText.c_str()), kWia);
}

}  // namespace

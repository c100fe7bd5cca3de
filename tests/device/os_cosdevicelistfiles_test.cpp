// The scanner service's list files on a real folder tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "os_cosdevicelist.h"
#include "os_cosfileops.h"
#include "os_cosmonitorstate.h"
#include "os_cosstring.h"
#include "support/device_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using devtest::Device;

bool Exists(const std::string& a_str) {
  struct stat st {};
  return ::stat(a_str.c_str(), &st) == 0;
}

// The file's change time in nanoseconds, 0 when missing.
int64_t Stamp(const std::string& a_str) {
  struct stat st {};
  if (::stat(a_str.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() { OsMonitorSetServiceRunning(true); }
  ~FilesTest() override { OsMonitorSetServiceRunning(false); }

  EOSSTS Update(const char* a_szName, COsDeviceList* a_pos, COsDeviceList* a_posSecond = nullptr) {
    return COsDeviceList::UpdateFile(a_szName, a_pos, nullptr, nullptr, a_posSecond, false, false, __FILE__, __LINE__);
  }
  std::string List(const std::string& a_name) const { return m_cfg.Lists() + "/" + a_name; }

  // A file time that a rewrite would change even within one clock tick.
  void Age(const std::string& a_str) {
    struct timespec ats[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a_str.c_str(), ats, 0), 0);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  ostest::TempDir m_dir;
  devtest::Cfg m_cfg{m_dir.Path()};
};

OsUsbFind Net(const char* a_szIpv4) {
  OsUsbFind o = Device(OS_USBWIRE_ETHER, 0x4b8, 0x140, "N7");
  SStrCpy(o.szFolder, sizeof(o.szFolder), "qxr_n7");
  SStrCpy(o.szIpv4, sizeof(o.szIpv4), a_szIpv4);
  return o;
}

TEST_F(FilesTest, WrittenOnEveryRealChangeOnly) {
  COsDeviceList list;
  OsUsbFind o = Net("192.168.1.23");
  ASSERT_TRUE(list.LinkCreate(&o));
  ASSERT_EQ(Update("net.list", &list), OS_STS_SUCCESS);
  const std::string strPath = List("net.list");
  ASSERT_TRUE(Exists(strPath));
  EXPECT_NE(ostest::ReadFile(strPath).find("192.168.1.23"), std::string::npos);
  EXPECT_NE(ostest::ReadFile(strPath).find("<pid>"), std::string::npos);

  // Nothing changed: the file is left alone.
  Age(strPath);
  const int64_t i64Before = Stamp(strPath);
  ASSERT_EQ(Update("net.list", &list), OS_STS_SUCCESS);
  EXPECT_EQ(Stamp(strPath), i64Before);

  // An address with the same 16-bit sum is still a change.
  list.LinkFreeAll();
  o = Net("192.168.2.13");
  ASSERT_TRUE(list.LinkCreate(&o));
  ASSERT_EQ(Update("net.list", &list), OS_STS_SUCCESS);
  EXPECT_NE(ostest::ReadFile(strPath).find("192.168.2.13"), std::string::npos);
  EXPECT_NE(Stamp(strPath), i64Before);

  // Deleted behind the service's back: written again.
  ASSERT_EQ(::unlink(strPath.c_str()), 0);
  ASSERT_EQ(Update("net.list", &list), OS_STS_SUCCESS);
  EXPECT_TRUE(Exists(strPath));
}

TEST_F(FilesTest, NetListLeavesOutUsb) {
  COsDeviceList list;
  OsUsbFind u = Device(OS_USBWIRE_USB, 1, 2, "U"), n = Net("10.0.0.1");
  ASSERT_TRUE(list.LinkCreate(&u) && list.LinkCreate(&n));
  ASSERT_EQ(Update("NET.LIST", &list), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(List("NET.LIST")).find("<usb>"), std::string::npos);
  ASSERT_EQ(Update("usb.list", &list), OS_STS_SUCCESS);
  EXPECT_NE(ostest::ReadFile(List("usb.list")).find("<usb>"), std::string::npos);
}

// A write that fails is not remembered: the next update writes again.
TEST_F(FilesTest, FailedWriteIsTriedAgain) {
  COsDeviceList list;
  OsUsbFind o = Net("10.0.0.2");
  ASSERT_TRUE(list.LinkCreate(&o));
  const std::string strPath = List("retry.list");
  ASSERT_EQ(OsFileCreateDirectory(strPath.c_str(), nullptr), OS_STS_SUCCESS);  // a folder in the way
  EXPECT_NE(Update("retry.list", &list), OS_STS_SUCCESS);
  ASSERT_EQ(::rmdir(strPath.c_str()), 0);
  // Make the file exist with other content, as if an old service left it.
  ostest::WriteFile(strPath, "stale");
  EXPECT_EQ(Update("retry.list", &list), OS_STS_SUCCESS);
  EXPECT_NE(ostest::ReadFile(strPath).find("10.0.0.2"), std::string::npos);
}

TEST_F(FilesTest, DisarmedWritesNothingButDeletes) {
  COsDeviceList list;
  OsUsbFind o = Net("10.0.0.3");
  ASSERT_TRUE(list.LinkCreate(&o));
  OsMonitorSetServiceRunning(false);
  EXPECT_EQ(Update("off.list", &list), OS_STS_SUCCESS);
  EXPECT_FALSE(Exists(List("off.list")));
  EXPECT_TRUE(m_log.Has("usbpnp>>> COsDeviceList::UpdateFile: disarmed...<off.list>"));
  ostest::WriteFile(List("off.list"), "x");
  EXPECT_EQ(Update("off.list", nullptr), OS_STS_SUCCESS);
  EXPECT_FALSE(Exists(List("off.list")));
}

TEST_F(FilesTest, FamilyListCopiedPerUserAndDeletedWithItsStaticIpState) {
  COsDeviceList list;
  OsUsbFind o = Net("10.0.0.4");
  ASSERT_TRUE(list.LinkCreate(&o));
  ASSERT_EQ(Update("qxr_n7.pnp.list", &list), OS_STS_SUCCESS);
  const std::string strCopy = m_cfg.Legacy() + "/qxr_n7/data/N7/" + m_cfg.User() + ".pnp.list";
  ASSERT_TRUE(Exists(strCopy));
  EXPECT_EQ(ostest::ReadFile(strCopy), ostest::ReadFile(List("qxr_n7.pnp.list")));

  // Deleting the family list: its static-IP records are offline, and the
  // per-user copies are emptied.
  COsDeviceList second;
  OsUsbFind s1 = Device(OS_USBPIPE_STATICIP, 1, 2, "S1"), s2 = Device(OS_USBPIPE_STATICIP, 1, 3, "S2");
  SStrCpy(s1.szFolder, sizeof(s1.szFolder), "qxr_n7");
  SStrCpy(s2.szFolder, sizeof(s2.szFolder), "qxr_other");
  s1.bStaticipOnline = s2.bStaticipOnline = 1;
  ASSERT_TRUE(second.LinkCreate(&s1) && second.LinkCreate(&s2));
  EXPECT_EQ(Update("qxr_n7.pnp.list", nullptr, &second), OS_STS_SUCCESS);
  EXPECT_FALSE(Exists(List("qxr_n7.pnp.list")));
  EXPECT_EQ(ostest::ReadFile(strCopy), "");
  OsUsbFind* p = second.GetFirst("test", __FILE__, __LINE__, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->bStaticipOnline, 0);
  EXPECT_EQ(second.GetNext(p)->bStaticipOnline, 1);
  second.Unlock();
  EXPECT_EQ(Update("*.pnp.list", nullptr, &second), OS_STS_SUCCESS);
  p = second.GetFirst("test", __FILE__, __LINE__, true);
  EXPECT_EQ(second.GetNext(p)->bStaticipOnline, 0);
  second.Unlock();
}

TEST_F(FilesTest, EmptyListAndNoSerialEmptiesThePerUserCopies) {
  // An old copy in another family, and one in a folder that is skipped.
  const std::string strOther = m_cfg.Legacy() + "/qxr_k5/data/K1/" + m_cfg.User() + ".pnp.list";
  const std::string strCommon = m_cfg.Legacy() + "/common/data/K1/" + m_cfg.User() + ".pnp.list";
  for (const std::string& str : {strOther, strCommon}) {
    ASSERT_EQ(OsFileCreateDirectory(str.substr(0, str.rfind('/')).c_str(), nullptr), OS_STS_SUCCESS);
    ostest::WriteFile(str, "<devicelist>old</devicelist>");
  }
  COsDeviceList list;
  OsUsbFind o = Net("10.0.0.5");
  o.szSerialNumber[0] = '\0';
  ASSERT_TRUE(list.LinkCreate(&o));
  ASSERT_EQ(Update("qxr_n7.pnp.list", &list), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(strOther), "");
  EXPECT_EQ(ostest::ReadFile(strCommon), "<devicelist>old</devicelist>");
  // An empty list is an empty document, written like any other content.
  COsDeviceList empty;
  ASSERT_EQ(Update("usb.list", &empty), OS_STS_SUCCESS);
  EXPECT_EQ(ostest::ReadFile(List("usb.list")), "<devicelist>\r\n</devicelist>");
  // The file of a list that is gone is deleted.
  ASSERT_EQ(Update("usb.list", nullptr), OS_STS_SUCCESS);
  EXPECT_FALSE(Exists(List("usb.list")));
}

// A serial number from a scanner names one folder or none.
TEST_F(FilesTest, SerialNumberIsOnePathComponent) {
  for (const char* sz : {"../../escape", "a/b", "a\\b", "..", "x\x01y"}) {
    SCOPED_TRACE(sz);
    COsDeviceList list;
    OsUsbFind o = Net("10.0.0.6");
    SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), sz);
    ASSERT_TRUE(list.LinkCreate(&o));
    ASSERT_EQ(Update("qxr_n7.pnp.list", &list), OS_STS_SUCCESS);
    EXPECT_TRUE(Exists(List("qxr_n7.pnp.list")));
    ASSERT_EQ(Update("qxr_n7.pnp.list", nullptr), OS_STS_SUCCESS);
  }
  EXPECT_FALSE(Exists(m_cfg.Legacy() + "/escape"));
  EXPECT_FALSE(Exists(m_dir.Path() + "/escape"));
  EXPECT_FALSE(Exists(m_cfg.Legacy() + "/qxr_n7/data/a"));
  EXPECT_TRUE(m_log.Has("usbpnp>>> serial number is not a folder name..."));
  // A file name is one component as well.
  COsDeviceList list;
  EXPECT_EQ(Update("../x.list", &list), OS_STS_BADARG);
}

TEST_F(FilesTest, SeventeenthNameIsWrittenEveryTime) {
  COsDeviceList list;
  OsUsbFind o = Net("10.0.0.7");
  ASSERT_TRUE(list.LinkCreate(&o));
  // The cache is process-wide: other tests of this program may hold entries.
  for (int ii = 0; ii < 17; ++ii) {
    const std::string str = "many" + std::to_string(ii) + ".list";
    ASSERT_EQ(Update(str.c_str(), &list), OS_STS_SUCCESS);
  }
  const std::string strPath = List("many16.list");
  Age(strPath);
  const int64_t i64 = Stamp(strPath);
  ASSERT_EQ(Update("many16.list", &list), OS_STS_SUCCESS);
  EXPECT_NE(Stamp(strPath), i64);
  EXPECT_TRUE(m_log.Has("s_achecksum needs to be bigger..."));
}

}  // namespace

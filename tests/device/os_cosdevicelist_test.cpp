/*
 * Drives the COsDeviceList class through linking, lookup, removal, snapshots and loading, and
 * checks the results by list position or by serial number. A typical test links records built by
 * the Device helper, asks the list a question, and compares the answer with the link order, which
 * the list keeps. Calls that hand out a pointer into the list leave it locked, so the helpers
 * finish with the record before they call Unlock. The later tests feed the list from XML text and
 * from driver libraries, with a temporary directory standing in for the system folders.
 */
#include "os_cosdevicelist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "support/device_test_util.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using devtest::Device;
using devtest::Zero;

// Shared fixture: its helpers turn pointers into the list into plain indexes and strings, so a
// test can compare them after the lock is gone.
class ListTest : public ::testing::Test {
 protected:
  // The index of a record in the list, -1 for NULL. Find returns locked.
  int IndexOf(COsDeviceList* a_pos, const OsUsbFind* a_p) {
    // Passes false to GetFirst because the caller already holds the lock from Find; Serials passes
    // true and has to unlock for itself. The index is the number of GetNext steps from the head.
    int i = 0, iFound = -1;
    for (OsUsbFind* p = a_pos->GetFirst("test", __FILE__, __LINE__, false); p; p = a_pos->GetNext(p), ++i)
      if (p == a_p) iFound = i;
    return iFound;
  }
  // Unlock runs for a miss as well as a hit, since Find returns locked in both cases. The index is
  // worked out before the unlock, while the pointer is still protected.
  int Find(COsDeviceList* a_pos, const OsUsbFind& a_key, bool a_bFilter, bool a_bVidPid = false) {
    OsUsbFind* p = a_pos->Find("test", __FILE__, __LINE__, &a_key, a_bFilter, a_bVidPid);
    const int i = p ? IndexOf(a_pos, p) : -1;
    a_pos->Unlock();
    return i;
  }
  // Copies the serials in list order, so one comparison checks both the content and the order. An
  // empty list still takes the lock and needs the Unlock.
  std::vector<std::string> Serials(COsDeviceList* a_pos) {
    std::vector<std::string> vec;
    for (OsUsbFind* p = a_pos->GetFirst("test", __FILE__, __LINE__, true); p; p = a_pos->GetNext(p))
      vec.push_back(p->szSerialNumber);
    a_pos->Unlock();
    return vec;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  // Built from m_dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  devtest::Cfg m_cfg{m_dir.Path()};
};

// The record's own serial is empty, so a match has to come from the bounds. An empty bound leaves
// that side open: with minimum 1000 and no maximum, 999999 matches.
OsUsbFind WithRange(uint32_t a_lPid, const char* a_szMin, const char* a_szMax) {
  OsUsbFind o = Device(OS_USBWIRE_ETHER, 0x4b8, a_lPid, "");
  SStrCpy(o.szMinimumSerialNumber, sizeof(o.szMinimumSerialNumber), a_szMin);
  SStrCpy(o.szMaximumSerialNumber, sizeof(o.szMaximumSerialNumber), a_szMax);
  return o;
}

// One row of a lookup table. iExpected is the zero-based position in link order, or -1 when
// nothing may match.
struct LookupCase {
  const char* szName;
  OsUsbFind key;
  int iExpected;
};

// Starts from a zeroed record, so fields a case doesn't set stay empty and don't narrow the
// search. The default undefined wire matches a record of another wire; a defined one has to agree.
OsUsbFind Key(uint32_t a_lPid, const char* a_szSerial, EOSUSBWIRE a_eosusbwire = OS_USBWIRE_UNDEFINED) {
  OsUsbFind o = Zero();
  o.eosusbwire = a_eosusbwire;
  o.lVid = 0x4b8;
  o.lPid = a_lPid;
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), a_szSerial);
  return o;
}

TEST_F(ListTest, DeviceLookupTable) {
  COsDeviceList list;
  OsUsbFind usb = Device(OS_USBWIRE_USB, 0x4b8, 1, "1500");
  SStrCpy(usb.szDevicefilename, sizeof(usb.szDevicefilename), "\\\\.\\Usbscan0");
  OsUsbFind a1 = Device(OS_USBWIRE_ETHER, 0x4b8, 2, "A1");
  a1.lAdapterIndex = 2;
  OsUsbFind b2 = Device(OS_USBWIRE_ETHER, 0x4b8, 2, "B2");
  b2.lAdapterIndex = 3;
  OsUsbFind adhoc = Device(OS_USBWIRE_WIFI, 0x4b8, 7, "");
  SStrCpy(adhoc.szNicGuid, sizeof(adhoc.szNicGuid), "{ABC}");
  OsUsbSsidFromHex(&adhoc.osusbssid, "4142");
  // The order here fixes the expected indexes: usb is 0, a1 and b2 are 1 and 2, the four ranges
  // are 3 to 6 and adhoc is 7. Inserting a record shifts every index after it.
  const OsUsbFind akeep[] = {usb,
                             a1,
                             b2,
                             WithRange(3, "1000", "1999"),
                             WithRange(4, "1000", ""),
                             WithRange(5, "AB1000", "AB1999"),
                             WithRange(6, "", "99999999999999999999999"),
                             adhoc};
  for (const OsUsbFind& o : akeep) ASSERT_TRUE(list.LinkCreate(&o));

  // These helpers take the key by value and return the changed copy, so they can wrap Key inside
  // the table.
  auto devfile = [](OsUsbFind o, const char* sz) {
    SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), sz);
    return o;
  };
  auto adapter = [](OsUsbFind o, int32_t l) {
    o.lAdapterIndex = l;
    return o;
  };
  auto adhockey = [](const char* szAdhoc, const char* szGuid, const char* szHex) {
    OsUsbFind o = Key(7, "");
    SStrCpy(o.szSsidAdhoc, sizeof(o.szSsidAdhoc), szAdhoc);
    SStrCpy(o.szNicGuid, sizeof(o.szNicGuid), szGuid);
    OsUsbSsidFromHex(&o.osusbssid, szHex);
    return o;
  };
  // Serial ranges compare as numbers: 999 is below 1000 although it sorts after it as text. The
  // two wrapping serials are 2^32 + 1500 and 2^64 + 1500; cut to 32 or 64 bits, both would become
  // 1500 and fall inside 1000 to 1999. The maximum for pid 6 has 23 digits, more than 64 bits can
  // hold, and such a range matches nothing rather than being clipped.
  const LookupCase kacase[] = {
      {"usb file name ignores case", devfile(Key(1, ""), "\\\\.\\USBSCAN0"), 0},
      {"usb other file name", devfile(Key(1, ""), "\\\\.\\Usbscan1"), -1},
      {"wire must agree", devfile(Key(1, "", OS_USBWIRE_ETHER), "\\\\.\\Usbscan0"), -1},
      {"no serial takes the first", Key(2, ""), 1},
      {"serial picks the second", Key(2, "B2"), 2},
      {"adapter picks the second", adapter(Key(2, ""), 3), 2},
      {"adapter and serial disagree", adapter(Key(2, "A1"), 3), -1},
      {"range inside", Key(3, "1500"), 3},
      {"range above", Key(3, "2000"), -1},
      {"range below", Key(3, "999"), -1},
      {"a serial that wraps 32 bits into the range", Key(3, "4294968796"), -1},
      {"a serial that wraps 64 bits into the range", Key(3, "18446744073709553116"), -1},
      {"minimum only", Key(4, "999999"), 4},
      {"letters before the digits", Key(5, "AB1500"), 5},
      {"letters before the digits, above", Key(5, "AB2500"), -1},
      {"a bound that does not fit is refused", Key(6, "5"), -1},
      {"ad hoc network", adhockey("true", "{abc}", "4142"), 7},
      {"ad hoc other network", adhockey("true", "{abc}", "4143"), -1},
      {"ad hoc other adapter", adhockey("true", "{abd}", "4142"), -1},
      {"ad hoc word other than true", adhockey("yes", "{abc}", "4142"), -1},
      {"unknown vid and pid", Key(99, ""), -1},
  };
  for (const LookupCase& c : kacase) {
    // Adds the row's name to a failure message, since every row fails at the same EXPECT_EQ.
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(Find(&list, c.key, false), c.iExpected);
  }
}

// Here the linked records act as filters and Find gets true for a_bFilter. A serial made of zeros,
// or an empty one in the key, counts as no restriction, so 000 matches the filter 3001 while 3002
// does not.
TEST_F(ListTest, FilterLookupTable) {
  COsDeviceList list;
  const OsUsbFind afilter[] = {Device(OS_USBWIRE_USB, 0x4b8, 0x10, "AB12"), Device(OS_USBWIRE_USB, 0x4b8, 0x11, "0"),
                               Device(OS_USBWIRE_USB, 0x4b8, 0x12, "3001")};
  for (const OsUsbFind& o : afilter) ASSERT_TRUE(list.LinkCreate(&o));
  const LookupCase kacase[] = {
      {"serial with letters matches its filter", Key(0x10, "AB12"), 0},
      {"another lettered serial is another scanner", Key(0x10, "XY99"), -1},
      {"empty key serial", Key(0x10, ""), 0},
      {"filter serial 0 takes any", Key(0x11, "ZZ"), 1},
      {"key serial 000 takes any", Key(0x12, "000"), 2},
      {"digits must agree", Key(0x12, "3002"), -1},
      {"no such vid and pid", Key(0x13, ""), -1},
  };
  for (const LookupCase& c : kacase) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(Find(&list, c.key, true), c.iExpected);
  }
  // The same key gave -1 in the table; with a_bVidPid set the serial is left out of the
  // comparison.
  EXPECT_EQ(Find(&list, Key(0x10, "XY99"), true, true), 0);  // vid and pid only
  const std::string strSkip = "1";
  // Set after the table has run, because this setting makes Find ignore serial mismatches and the
  // rows expecting -1 for a wrong serial would then match.
  m_cfg.Set(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, strSkip);
  EXPECT_EQ(Find(&list, Key(0x10, "XY99"), true), 0);
}

// FindNetwork needs the adapter index to agree and then either the mDNS name or the host. The mDNS
// name is compared with case, unlike the USB device file name in the lookup table.
TEST_F(ListTest, FindNetworkByAdapterAndName) {
  COsDeviceList list;
  OsUsbFind a = Device(OS_USBWIRE_ETHER, 1, 2, "A");
  a.lAdapterIndex = 4;
  SStrCpy(a.szMdnsName, sizeof(a.szMdnsName), "scan-a.local");
  OsUsbFind b = Device(OS_USBPIPE_STATICIP, 1, 2, "B");
  b.lAdapterIndex = 4;
  SStrCpy(b.szHost, sizeof(b.szHost), "printer-b");
  ASSERT_TRUE(list.LinkCreate(&a));
  ASSERT_TRUE(list.LinkCreate(&b));
  auto find = [&](int32_t l, const char* szMdns, const char* szHost) {
    OsUsbFind k = Zero();
    k.lAdapterIndex = l;
    SStrCpy(k.szMdnsName, sizeof(k.szMdnsName), szMdns);
    SStrCpy(k.szHost, sizeof(k.szHost), szHost);
    OsUsbFind* p = list.FindNetwork("test", __FILE__, __LINE__, &k);
    // The serial is copied into a string before Unlock, as p points into the list. The dash stands
    // for no match and differs from both serials.
    std::string str = p ? p->szSerialNumber : "-";
    list.Unlock();
    return str;
  };
  EXPECT_EQ(find(4, "scan-a.local", ""), "A");
  EXPECT_EQ(find(4, "", "printer-b"), "B");
  EXPECT_EQ(find(4, "SCAN-A.local", ""), "-");
  EXPECT_EQ(find(5, "scan-a.local", ""), "-");
}

TEST_F(ListTest, LinkFreeBySerial) {
  COsDeviceList list;
  const OsUsbFind a = Device(OS_USBWIRE_USB, 1, 2, "A1"), b = Device(OS_USBWIRE_USB, 1, 2, "B2");
  ASSERT_TRUE(list.LinkCreate(&a) && list.LinkCreate(&b));
  OsUsbFind key = Device(OS_USBWIRE_USB, 1, 2, "B2");
  // Both records share vid and pid, so the serial alone decides which one goes.
  list.LinkFree(&key, true);
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"A1"}));
  ASSERT_TRUE(list.LinkCreate(&b));
  // With an empty serial both records match, yet one call removes just the first: A1 goes and the
  // relinked B2 stays.
  key.szSerialNumber[0] = '\0';
  list.LinkFree(&key, true);
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"B2"}));
  list.LinkFreeAll();
  EXPECT_TRUE(list.IsEmpty());
}

// What the sweep callback gathers through its void pointer. The threads must be joined before this
// is destroyed, because destroying a joinable std::thread ends the process.
struct Removed {
  COsDeviceList* poslist;
  std::vector<OsUsbFind> vec;
  std::vector<std::thread> vecThreads;
  bool bListWasLocked = false;
};

// Asks for the list from another thread: while the sweep holds its lock that
// thread cannot get it. The threads are joined once the sweep has returned.
void OnRemoved(const OsUsbFind* a_p, void* a_pv) {
  Removed* pr = static_cast<Removed*>(a_pv);
  // Keeps a copy, so the later checks don't depend on how long the sweep keeps the record.
  pr->vec.push_back(*a_p);
  // Shared with the thread because the callback may give up and return while the thread is still
  // blocked; a plain local flag would then be gone when the thread writes it.
  auto pbDone = std::make_shared<std::atomic<bool>>(false);
  pr->vecThreads.emplace_back([pr, pbDone] {
    pr->poslist->IsEmpty();
    *pbDone = true;
  });
  // Waits about 300 ms at least before deciding the list is locked. Joining here instead would
  // deadlock if the sweep did hold the lock, as the thread could not finish until the callback
  // returned.
  for (int ii = 0; ii < 300 && !*pbDone; ++ii) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!*pbDone) pr->bListWasLocked = true;
}

TEST_F(ListTest, FoundSweepReportsEachRemovalOutsideTheLock) {
  COsDeviceList list;
  OsUsbFind a = Device(OS_USBWIRE_USB, 1, 2, "A");
  OsUsbFind b = Device(OS_USBWIRE_ETHER, 1, 3, "B");
  OsUsbFind s = Device(OS_USBPIPE_STATICIP, 1, 4, "S");
  OsUsbFind c = Device(OS_USBWIRE_WIFI, 1, 5, "C");
  // Set beforehand so that DeviceFoundClearAll has something to clear; if it left the flags alone,
  // A and C would survive the sweep.
  a.bFound = b.bFound = c.bFound = 1;
  ASSERT_TRUE(list.LinkCreate(&a) && list.LinkCreate(&b) && list.LinkCreate(&s) && list.LinkCreate(&c));
  list.DeviceFoundClearAll();
  // The scan sees only B.
  OsUsbFind* p = list.Find("test", __FILE__, __LINE__, &b, false, false);
  ASSERT_NE(p, nullptr);
  // Apart from the record, every argument is null or zero except a single 1, which marks B as
  // found. The record is changed while the lock from Find is still held.
  COsDeviceList::UpdateFields(p, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr,
                              nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                              nullptr, 0, 0, nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0);
  list.Unlock();
  Removed removed{&list, {}, {}};
  list.DeviceFoundRemoveIfNotFound(OnRemoved, &removed);
  // Joined before the list and removed go out of scope, since the threads use both.
  for (std::thread& th : removed.vecThreads) th.join();
  // B stays because it was found again, and S stays without being found because static-IP entries
  // are exempt from the sweep.
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"B", "S"}));
  ASSERT_EQ(removed.vec.size(), 2u);
  EXPECT_STREQ(removed.vec[0].szSerialNumber, "A");
  EXPECT_STREQ(removed.vec[1].szSerialNumber, "C");
  for (const OsUsbFind& o : removed.vec) {
    EXPECT_EQ(o.lPnp, 2);
    EXPECT_EQ(o.bInUse, 1);
  }
  EXPECT_FALSE(removed.bListWasLocked);
}

TEST_F(ListTest, SweepWithNothingFoundRemovesAllButStaticIp) {
  COsDeviceList list;
  const OsUsbFind a = Device(OS_USBWIRE_USB, 1, 2, "A"), s = Device(OS_USBPIPE_STATICIP, 1, 4, "S");
  ASSERT_TRUE(list.LinkCreate(&a) && list.LinkCreate(&s));
  list.DeviceFoundClearAll();
  // The callback is optional: with null the records are removed without a report.
  list.DeviceFoundRemoveIfNotFound(nullptr, nullptr);
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"S"}));
}

// GetSnapshot returns a separate list filtered by wire, or null when it would be empty, whether
// the source is empty or nothing matches. An undefined wire takes every record.
TEST_F(ListTest, SnapshotByWire) {
  COsDeviceList list;
  EXPECT_EQ(COsDeviceList::GetSnapshot(&list, nullptr), nullptr);
  const OsUsbFind a = Device(OS_USBWIRE_USB, 1, 2, "A"), b = Device(OS_USBWIRE_ETHER, 1, 3, "B");
  ASSERT_TRUE(list.LinkCreate(&a) && list.LinkCreate(&b));
  const EOSUSBWIRE eEther = OS_USBWIRE_ETHER, eWifi = OS_USBWIRE_WIFI, eNone = OS_USBWIRE_UNDEFINED;
  COsDeviceList* pos = COsDeviceList::GetSnapshot(&list, &eEther);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(Serials(pos), std::vector<std::string>({"B"}));
  // The caller owns the snapshot and has to release it with OsMemDelete.
  OsMemDelete(pos);
  EXPECT_EQ(COsDeviceList::GetSnapshot(&list, &eWifi), nullptr);
  pos = COsDeviceList::GetSnapshot(&list, &eNone);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(Serials(pos), std::vector<std::string>({"A", "B"}));
  OsMemDelete(pos);
}

// The smallest list the tests expect to yield a device. Its serial sits in a CDATA section and
// must come out as plain Q1.
const char kszOneDevice[] =
    "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
    "\t\t<vmscannerservice>true</vmscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4b8</vid>\r\n\t\t\t<pid>0x1</pid>\r\n"
    "\t\t\t<serialnumber><![CDATA[Q1]]></serialnumber>\r\n\t\t</usb>\r\n\t</device>\r\n</devicelist>";

TEST_F(ListTest, LoadText) {
  COsDeviceList list;
  const OsUsbFind a = Device(OS_USBWIRE_USB, 1, 2, "old");
  ASSERT_TRUE(list.LinkCreate(&a));
  // Load replaces the content, so the old record disappears even though the new text yields no
  // device. An entry that gives no device is still a success.
  EXPECT_EQ(list.Load(false, "<devicelist><device><group>models</group></device></devicelist>"), OS_STS_SUCCESS);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Load(false, kszOneDevice), OS_STS_SUCCESS);
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"Q1"}));
  // The root element is never closed, so this text is malformed and the load reports failure.
  EXPECT_EQ(list.Load(false, "<devicelist><vmscannerservice>true</vmscannerservice>"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Load failed..."));
}

// A driver library of the build with one of the test's DEVICECONFIG
// resources: "wrapped" (the one-device list in a CDATA section), "usb" (the
// same list as elements), "noservice", "net" (a static-IP entry) and "bare"
// (the list without its <devdevicelist> wrapper).
std::string DeviceLibrary(const char* a_szName) {
  return std::string(DEVICELIST_LIBS_DIR) + "/devicelist_" + a_szName + ".so";
}

// With true and no text, Load searches the driver folders under the system directory for
// lib/device.so. The single Q1 comes from qxr_a: qxr_b adds nothing, and .hidden adds no second
// entry although it holds the same library.
TEST_F(ListTest, LoadAllDrivers) {
  const struct {
    const char* szFolder;
    const char* szLibrary;
  } kafolder[] = {{"qxr_a", "wrapped"}, {"qxr_b", "noservice"}, {".hidden", "wrapped"}};
  for (const auto& f : kafolder) {
    const std::string strLib = m_cfg.m_strSystem + "/" + f.szFolder + "/lib";
    ASSERT_EQ(OsFileCreateDirectory(strLib.c_str(), nullptr), OS_STS_SUCCESS);
    ostest::WriteFile(strLib + "/device.so", ostest::ReadFile(DeviceLibrary(f.szLibrary)));
  }
  COsDeviceList list;
  EXPECT_EQ(list.Load(true, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"Q1"}));
}

}  // namespace

namespace {

TEST_F(ListTest, DriverLibraryServiceTest) {
  const std::string strNet = DeviceLibrary("net"), strUsb = DeviceLibrary("usb"), strBare = DeviceLibrary("bare");
  char* sz = nullptr;
  bool bNetwork = false, bFamily = false;
  // On success the text comes back in memory the caller must release with OsMemFree.
  ASSERT_TRUE(OsUsbDeviceDllUsesVmScannerService(strNet.c_str(), &sz, &bNetwork, &bFamily));
  EXPECT_TRUE(bNetwork);  // the static-IP element alone makes it network capable
  EXPECT_TRUE(bFamily);
  ASSERT_NE(sz, nullptr);
  EXPECT_TRUE(StrStartsWith(sz, "<devicelist>", false));
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  // The text and family outputs may be null. bNetwork is still true from the call before, so
  // reading false shows that it was written.
  ASSERT_TRUE(OsUsbDeviceDllUsesVmScannerService(strUsb.c_str(), nullptr, &bNetwork, nullptr));
  EXPECT_FALSE(bNetwork);
  // Without the wrapper the call returns false and leaves sz null, so there is nothing to release.
  EXPECT_FALSE(OsUsbDeviceDllUsesVmScannerService(strBare.c_str(), &sz, &bNetwork, &bFamily));
  EXPECT_EQ(sz, nullptr);
  COsDeviceList list;
  // LoadDeviceConfig returns true even when it adds nothing, so the result alone doesn't tell
  // whether a device was loaded; the list has to be checked as well.
  EXPECT_TRUE(list.LoadDeviceConfig(strBare.c_str(), nullptr));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(list.LoadDeviceConfig(strUsb.c_str(), nullptr));
  EXPECT_EQ(Serials(&list), std::vector<std::string>({"Q1"}));
  // A file that only holds the text carries no device configuration:
  // nothing is loaded.
  const std::string strText = m_dir.File("text.so");
  ostest::WriteFile(strText, std::string("<devdevicelist>") + kszOneDevice + "</devdevicelist>");
  // A fresh list, because the earlier one already holds Q1 and could not show that nothing was
  // loaded.
  COsDeviceList none;
  EXPECT_TRUE(none.LoadDeviceConfig(strText.c_str(), nullptr));
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(m_log.Has("OsUsbDeviceConfig failed..."));
}

}  // namespace

// The scanner object as host of a device monitor: the monitor calls reach
// the monitor it made, an object without one answers their failures, and
// the device-list helpers walk and free the lists its snapshots hand out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// The logged-in texts the object keeps live in its state record, those the
// monitor keeps in the monitor's state block; the tree is the monitor tests'.
#include "internal/usb/cosusb_impl.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosusb.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "../monitor/support/monitor_test_util.h"

namespace {

using ostest::ScopedEnv;
using ostest::TestLog;
using ostest::TestMem;

// The parameter is int64_t so that statuses, numbers and the bool of a null check all turn into
// text through one function; a true comparison comes out as "1", a false one as "0".
std::string N(int64_t a_i64) { return std::to_string(a_i64); }

// An object made in snapshot mode on a private tree.
class MonitorHost : public ::testing::Test {
 protected:
  // The environment variable has to be set before the object is made, so that the monitor made
  // along with it already finds the private tree. Initialisers run in the order the members are
  // declared, not in the order written here.
  MonitorHost()
      : m_folder("QXR_MONITORFOLDER", m_tree.strFilters.c_str()),
        m_posusb(std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_SNAPSHOT,
                                          "<devicelist></devicelist>", "usbtest", nullptr, nullptr, false, nullptr, 0,
                                          false)) {}
  OsUsbImplPod* Pod() { return ostest::Impl(*m_posusb)->GetPod(); }
  // Dereferences the record's monitor pointer, so it may be called only once that pointer is known
  // to be set; SetUp checks this before each test body.
  COsMonitorImpl* Monitor() { return ostest::Impl(*Pod()->m_posmonitor); }
  // The checks sit here and not in the constructor because ASSERT_* returns from its function,
  // which a constructor does not allow. Each one guards the dereference in the next, and a failure
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(ostest::Impl(*m_posusb), nullptr) << m_log.Contents();
    ASSERT_NE(Pod()->m_posmonitor, nullptr);
    ASSERT_NE(Monitor(), nullptr);
  }
  // What the monitor keeps of the user, as one text.
  std::string MonitorUser() {
    return std::string(Monitor()->m_szloggedin) + "/" + Monitor()->m_szsessionid + "/" + Monitor()->m_szusername;
  }
  // Has the same layout as MonitorUser(), so one expected text can be held against both records.
  std::string ObjectUser() {
    return std::string(Pod()->m_szLoggedIn) + "/" + Pod()->m_szSessionId + "/" + Pod()->m_szUserName;
  }

  // The order of these members matters. The tree must exist before the variable that points to it,
  // and the object comes last so that it is destroyed first, while the memory check, the log, the
  // tree and the variable are still in place.
  TestMem m_mem;
  TestLog m_log{0x5};
  montest::Tree m_tree;
  ScopedEnv m_folder;
  std::unique_ptr<COsUsb> m_posusb;
};

// Only the exact lower-case "true" counts as logged in: "TRUE" and "yes" are both kept as "false",
// while the log line still shows the text as the caller gave it.
TEST_F(MonitorHost, UserTextsAreKeptNormalisedAndPassedOnAsGiven) {
  struct Case {
    const char* szLoggedIn;
    const char* szSession;
    const char* szUser;
    std::string strObject;
    std::string strPassed;
  };
  // Of these 40 characters both records keep the first 15, but the log line carries all 40. The
  // string must outlive the table, which holds only a pointer to its characters.
  const std::string strLongSession(40, '9');
  const Case aCases[] = {
      {"true", "7", "alice", "true/7/alice", "true,7,alice"},
      {"TRUE", "7", "alice", "false/7/alice", "TRUE,7,alice"},
      {"yes", "", "", "false//", "yes,,"},
      // The session text keeps what its field holds.
      {"true", strLongSession.c_str(), "bob", "true/" + strLongSession.substr(0, 15) + "/bob",
       "true," + strLongSession + ",bob"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szLoggedIn);
    m_posusb->MonitorUserChanged(c.szLoggedIn, c.szSession, c.szUser);
    EXPECT_EQ(ObjectUser(), c.strObject);
    EXPECT_TRUE(m_log.Has("usbpnp>>> MonitorUserChanged(" + c.strPassed + ")...")) << m_log.Contents();
    // The monitor got the call (its own reading of the texts).
    EXPECT_EQ(MonitorUser(), c.strObject);
  }
}

TEST_F(MonitorHost, StartTellsTheMonitorTheUserOnlyWhenLoggedIn) {
  // Fills both records with true/7/alice. The call after it goes straight to the monitor, so only
  // the monitor's copy becomes false// and the object's copy stays.
  m_posusb->MonitorUserChanged("true", "7", "alice");
  // The monitor forgets; a start after the log-on tells it again.
  Pod()->m_posmonitor->MonitorUserChanged("false", "", "");
  EXPECT_EQ(m_posusb->MonitorStart(false), OS_STS_SUCCESS);
  // The monitor had been cleared, so the texts can have come only from the object's record, passed
  // on by the start.
  EXPECT_EQ(MonitorUser(), "true/7/alice");

  // "TRUE" is kept as "false", so the start has no logged-in user to pass on and the monitor stays
  // at false//, without 8 or bob.
  m_posusb->MonitorUserChanged("TRUE", "8", "bob");
  Pod()->m_posmonitor->MonitorUserChanged("false", "", "");
  EXPECT_EQ(m_posusb->MonitorStart(false), OS_STS_SUCCESS);
  EXPECT_EQ(MonitorUser(), "false//");
  EXPECT_FALSE(m_log.Has("m_posmonitor is NULL..."));
}

TEST_F(MonitorHost, SnapshotIsAListTheHelpersWalkAndFree) {
  // The records go straight into the monitor's cache, so the snapshot's content does not depend on
  // the devices attached to the machine.
  const char* const aszSerial[] = {"C1", "C2"};
  for (const char* sz : aszSerial) {
    const OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, sz, "qxrfam");
    ASSERT_TRUE(Monitor()->m_posdevicelistcache->LinkCreate(&o));
  }
  COsDeviceList* posdevicelist = m_posusb->MonitorGetSnapshot(false, true, OS_USBWIRE_UNDEFINED);
  ASSERT_NE(posdevicelist, nullptr);
  std::string str;
  for (OsUsbFind* p = m_posusb->DeviceListGetFirst("test", __FILE__, __LINE__, &posdevicelist); p != nullptr;
       p = m_posusb->DeviceListGetNext(&posdevicelist, p))
    str += std::string(p->szSerialNumber) + " ";
  // Closes the walk that DeviceListGetFirst opened; it comes before the free, while the list still
  // exists.
  m_posusb->DeviceListUnlock(&posdevicelist);
  EXPECT_EQ(str, "C1 C2 ");
  // Takes the address of the pointer so that it can set it to null, which makes a second free
  // harmless.
  m_posusb->DeviceListFree(&posdevicelist);
  EXPECT_EQ(posdevicelist, nullptr);
  m_posusb->DeviceListFree(&posdevicelist);  // nothing left to free
}

TEST_F(MonitorHost, AdapterAndFilterCallsReachTheMonitor) {
  // A driver's monitor reads the adapters only from a running service.
  EXPECT_EQ(m_posusb->NicsGet(), nullptr);
  // The fixture's object is in snapshot mode, where NicsGet gives null. Swapping in an online
  // object of service mode, set online, is what lets the same call answer with a list below.
  OsMemDelete(Monitor()->m_posmonitoronline);
  Monitor()->m_posmonitoronline = OsMemNew(COsMonitorOnline, OS_MONITOR_MODE_SERVICE);
  Monitor()->m_posmonitoronline->SetOnline();
  char* sz = m_posusb->NicsGet();
  ASSERT_NE(sz, nullptr) << m_log.Contents();
  EXPECT_STREQ(sz, "<niclist>\n</niclist>");
  // The text belongs to the caller, who has to give it back through OsMemFree.
  OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);

  const std::string strRequest = m_tree.List("request.net");
  ASSERT_TRUE(m_posusb->NicsRevert(strRequest.c_str(), nullptr));
  EXPECT_EQ(ostest::ReadFile(strRequest), "<net>\n\t<revert>true</revert>\n</net>");
  // Without this removal the file left by the revert would satisfy the exists check after the
  // scan, even if the scan wrote nothing.
  std::filesystem::remove(strRequest);
  EXPECT_TRUE(m_posusb->NicsScanSsid(strRequest.c_str(), nullptr, 0));
  EXPECT_TRUE(std::filesystem::exists(strRequest));
  EXPECT_FALSE(m_posusb->NicsSet("<nic></nic>", nullptr));
  EXPECT_TRUE(m_log.Has("not valid for this mode...1"));
  // The filter text is the monitor's, never NULL.
  EXPECT_NE(m_posusb->FilterGet(), nullptr);
}

// An object without monitor: the monitor calls do nothing and answer their
// failures, except the start.
TEST(NoMonitor, EveryMonitorCallAnswersItsFailure) {
  TestMem mem;
  TestLog log;
  std::unique_ptr<COsUsb> posusb = usbtest::MakeUsb();
  ASSERT_NE(ostest::Impl(*posusb), nullptr);
  struct Case {
    const char* szName;
    std::function<std::string(COsUsb*)> call;
    std::string strAnswer;
  };
  // Answers are compared as text so that one table can hold calls of different return types. For
  // the pointer calls "1" means null came back, for FilterSet it is the returned number itself,
  // and MonitorStop, which returns nothing, gives an empty text through the comma operator.
  const Case aCases[] = {
      {"MonitorStart", [](COsUsb* p) { return N(p->MonitorStart(true)); }, "0"},
      {"MonitorStop", [](COsUsb* p) { return p->MonitorStop(), std::string(); }, ""},
      {"MonitorGetSnapshot",
       [](COsUsb* p) { return N(p->MonitorGetSnapshot(false, true, OS_USBWIRE_UNDEFINED) == nullptr); }, "1"},
      {"FilterGet", [](COsUsb* p) { return N(p->FilterGet() == nullptr); }, "1"},
      {"FilterSet", [](COsUsb* p) { return N(p->FilterSet("<devicelist/>", "", "", nullptr, nullptr, nullptr)); }, "1"},
      {"NicsGet", [](COsUsb* p) { return N(p->NicsGet() == nullptr); }, "1"},
      {"NicsSet", [](COsUsb* p) { return N(p->NicsSet("<nic/>", nullptr)); }, "0"},
      {"NicsRevert", [](COsUsb* p) { return N(p->NicsRevert("f", nullptr)); }, "0"},
      {"NicsScanSsid", [](COsUsb* p) { return N(p->NicsScanSsid("f", nullptr, 0)); }, "0"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.call(posusb.get()), c.strAnswer);
  }
  // Nine calls leave a single such line, so a missing monitor is not reported by each of them.
  EXPECT_EQ(log.Count("m_posmonitor is NULL..."), 1) << log.Contents();
  // Nothing is kept for a monitor that is not there.
  posusb->MonitorUserChanged("true", "7", "alice");
  EXPECT_STREQ(ostest::Impl(*posusb)->GetPod()->m_szLoggedIn, "");
  EXPECT_STREQ(ostest::Impl(*posusb)->GetPod()->m_szUserName, "");
}

// Two kinds of null are kept apart: a null address is logged by the first three helpers, while the
// address of a null list pointer is quietly accepted. DeviceListFree logs neither, so the count is
// still 3 at the end.
TEST(DeviceListHelpers, MissingAddressIsLoggedAndAMissingListGivesNothing) {
  TestMem mem;
  TestLog log;
  std::unique_ptr<COsUsb> posusb = usbtest::MakeUsb();
  EXPECT_EQ(posusb->DeviceListGetFirst("test", __FILE__, __LINE__, nullptr), nullptr);
  EXPECT_EQ(posusb->DeviceListGetNext(nullptr, nullptr), nullptr);
  posusb->DeviceListUnlock(nullptr);
  EXPECT_EQ(log.Count("argument is null..."), 3) << log.Contents();
  COsDeviceList* posdevicelist = nullptr;
  EXPECT_EQ(posusb->DeviceListGetFirst("test", __FILE__, __LINE__, &posdevicelist), nullptr);
  EXPECT_EQ(posusb->DeviceListGetNext(&posdevicelist, nullptr), nullptr);
  posusb->DeviceListUnlock(&posdevicelist);
  posusb->DeviceListFree(nullptr);
  posusb->DeviceListFree(&posdevicelist);
  EXPECT_EQ(log.Count("argument is null..."), 3);
}

TEST(DeviceListHelpers, ListTextsGoThroughTheDeviceList) {
  TestMem mem;
  OsUsbFind o = montest::Record(OS_USBWIRE_USB, 0x4a9, 0x1234, "S1", "qxrfam");
  char szText[4096];
  // The list is written into the caller's buffer, whose size is passed along; a null result would
  // mean failure.
  ASSERT_NE(COsUsb::CreateDeviceList(nullptr, false, &o, szText, sizeof(szText), nullptr, false, false, nullptr, false,
                                     false, false),
            nullptr);
  EXPECT_NE(std::strstr(szText, "S1"), nullptr) << szText;
  // The result is an array ended by an entry whose bInUse is 0: the one device given here fills
  // entry 0 and entry 1 is the end mark. The caller frees the array with OsMemFree.
  OsUsbFind* posusbfind = COsUsb::ParseDeviceList(
      nullptr,
      "<devicelist><device><group>models</group><devicetype>adf</devicetype>"
      "<vmscannerservice>true</vmscannerservice><usb><serialnumber>P1</serialnumber></usb></device>"
      "</devicelist>");
  ASSERT_NE(posusbfind, nullptr);
  EXPECT_STREQ(posusbfind[0].szSerialNumber, "P1");
  EXPECT_EQ(posusbfind[1].bInUse, 0);
  OsMemFree(posusbfind, __FILE__, __LINE__, OS_LOG_MEM, true);
}

}  // namespace

// The service's filters: the filter list and the family names that
// FilterAdd and FilterRemove keep, and FilterLoad on a private tree with real
// model folders: the older layout moved over, filters primed from installed
// drivers, stale filters removed with their files, good ones loaded, the
// report, and file names that are not family names left alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/monitor/cosmonitor_family.h"  // the family name rule on its own
#include "os_coscfgdirs.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorstate.h"
#include "os_cosusbvms.h"
#include "peer_process.h"
#include "support/monitor_test_util.h"
#include "support/monitor_wait_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"

namespace {

namespace fs = std::filesystem;
using montest::Tree;

const std::string kModels = TEST_MODELS_ROOT;
constexpr char kszSuccess[] = "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n";
constexpr char kszNotConfigured[] = "\t<reportstatus>\n\t\t<status>notconfigured</status>\n\t</reportstatus>\n";
constexpr char kszUninstall[] = "\t<reportstatus>\n\t\t<status>uninstall</status>\n\t</reportstatus>\n";

// One USB device of a family in the device-list vocabulary.
std::string Device(const std::string& a_strFamily, const std::string& a_strPid, const std::string& a_strSerial) {
  return "<device><group>models</group><devicetype>adf</devicetype><folder>" + a_strFamily +
         "</folder><vmscannerservice>true</vmscannerservice><usb><vid>0x0a01</vid><pid>" + a_strPid +
         "</pid><serialnumber>" + a_strSerial + "</serialnumber></usb></device>";
}
std::string List(const std::vector<std::string>& a_vec) {
  std::string str = "<devicelist>";
  for (const std::string& s : a_vec) str += s;
  return str + "</devicelist>";
}

struct Entry {
  std::string strFamily;
  uint32_t lPid;
  std::string strSerial;
  bool operator==(const Entry& a_o) const {
    return strFamily == a_o.strFamily && lPid == a_o.lPid && strSerial == a_o.strSerial;
  }
};
void PrintTo(const Entry& a_e, std::ostream* a_pos) {
  *a_pos << a_e.strFamily << "/" << a_e.lPid << "/" << a_e.strSerial;
}

std::vector<Entry> FilterList(COsMonitorImpl* a_p) {
  std::vector<Entry> vec;
  for (OsUsbFind* pos = a_p->m_posdevicelistfilter->GetFirst("test", __FILE__, __LINE__, true); pos != nullptr;
       pos = a_p->m_posdevicelistfilter->GetNext(pos)) {
    vec.push_back({pos->szFolder, pos->lPid, pos->szSerialNumber});
  }
  a_p->m_posdevicelistfilter->Unlock();
  return vec;
}
std::vector<std::string> Families(COsMonitorImpl* a_p) {
  std::vector<std::string> vec;
  for (size_t ii = 0; ii < kMonitorFamilyMax && a_p->m_aszfamily[ii][0] != '\0'; ++ii)
    vec.emplace_back(a_p->m_aszfamily[ii]);
  return vec;
}

std::vector<std::string> Names(const std::string& a_strFolder) {
  std::vector<std::string> vec;
  if (!fs::exists(a_strFolder)) return vec;
  for (const auto& entry : fs::directory_iterator(a_strFolder)) vec.push_back(entry.path().filename().string());
  std::sort(vec.begin(), vec.end());
  return vec;
}

class Filters : public ::testing::Test {
 protected:
  // A service monitor made here sets the process's mask.
  void TearDown() override { OsMonitorSetMask(0); }

  // A model folder of the build installed as a driver; without its
  // device-event library nothing primes a filter for it.
  void Install(Tree& a_tree, const char* a_szModel, bool a_bDeviceEvent = true) {
    ostest::InstallModel(kModels, a_szModel, a_tree.strSystem);
    if (!a_bDeviceEvent) fs::remove(a_tree.strSystem + "/" + a_szModel + "/lib/deviceevent.so");
  }
  // A driver whose configuration says it works through the service but whose
  // library has no "DeviceEvent" entry.
  void InstallNoEvent(Tree& a_tree, const char* a_szModel) {
    fs::create_directories(a_tree.strSystem + "/" + a_szModel + "/lib");
    fs::copy_file(NOEVENT_LIBRARY, a_tree.strSystem + "/" + a_szModel + "/lib/device.so");
  }
  // FilterLoad of a monitor that did not run it at construction.
  bool Load(montest::Monitor& a_mon, bool a_bSkip = false) {
    m_szReport[0] = '\0';
    return a_mon->FilterLoad(a_bSkip, m_szReport, sizeof(m_szReport));
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  char m_szReport[512] = {};
};

TEST(FamilyName, OnlyPlainNamesOfAtMost63Characters) {
  struct Case {
    std::string strFile;
    bool bValid;
    const char* szFamily;
  };
  const Case acase[] = {
      {"qxr_fam-1.filter", true, "qxr_fam-1"},
      {"qxr.pnp.filter", true, "qxr"},
      {"Qxr9", true, "Qxr9"},
      {std::string(63, 'a') + ".filter", true, nullptr},
      {std::string(64, 'a') + ".filter", false, ""},
      {"*.filter", false, ""},
      {"...filter", false, ""},
      {".filter", false, ""},
      {"qxr?.filter", false, ""},
      {"qxr*x.filter", false, ""},
      {"a b.filter", false, ""},
      {"a\\b.filter", false, ""},
      {"a/b.filter", false, ""},
      {"\xc3\xa9t\xc3\xa9.filter", false, ""},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.strFile);
    char szFamily[cosmonitor::kFamilyNameMax + 1] = "junk";
    EXPECT_EQ(cosmonitor::FamilyFromFileName(c.strFile.c_str(), szFamily, sizeof(szFamily)), c.bValid);
    const std::string strFamily = c.szFamily ? c.szFamily : c.strFile.substr(0, c.strFile.find('.'));
    EXPECT_EQ(szFamily, strFamily);
    EXPECT_EQ(cosmonitor::FamilyNameValid(c.strFile.substr(0, c.strFile.find('.')).c_str()), c.bValid);
  }
  EXPECT_FALSE(cosmonitor::FamilyNameValid(""));
  EXPECT_FALSE(cosmonitor::FamilyNameValid(".."));
  EXPECT_FALSE(cosmonitor::FamilyNameValid(nullptr));
  // A buffer too small for the name is refused, not cut.
  char szSmall[4];
  EXPECT_FALSE(cosmonitor::FamilyFromFileName("qxrfam.filter", szSmall, sizeof(szSmall)));
  EXPECT_STREQ(szSmall, "");
}

// Each family is registered once, in the order first seen; the records are
// all kept, and the last text is kept whole.
TEST_F(Filters, AddRegistersEachFamilyOnceAndOverflowKeepsTheRecords) {
  Tree tree;
  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  COsMonitorImpl* p = mon.p;
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(mon->FilterAdd(List({Device("qxra", "0x1", "A1"), Device("qxra", "0x2", "A2")}).c_str()));
  const std::string strSecond = List({Device("qxra", "0x3", ""), Device("qxrb", "0x4", "B1")});
  ASSERT_TRUE(mon->FilterAdd(strSecond.c_str()));
  EXPECT_EQ(Families(p), (std::vector<std::string>{"qxra", "qxrb"}));
  EXPECT_EQ(FilterList(p),
            (std::vector<Entry>{{"qxra", 1, "A1"}, {"qxra", 2, "A2"}, {"qxra", 3, ""}, {"qxrb", 4, "B1"}}));
  ASSERT_NE(p->m_pszfamilyfilter, nullptr);
  EXPECT_EQ(p->m_pszfamilyfilter, strSecond);

  // 126 more families fill the 128 slots; the 129th is logged, its record
  // kept and no slot overwritten.
  std::vector<std::string> vecMore;
  for (int i = 0; i < 126; ++i) vecMore.push_back(Device("f" + std::to_string(i), "0x5", ""));
  ASSERT_TRUE(mon->FilterAdd(List(vecMore).c_str()));
  EXPECT_FALSE(m_log.Has("family name overflow..."));
  ASSERT_TRUE(mon->FilterAdd(List({Device("qxrlast", "0x6", "L")}).c_str()));
  EXPECT_TRUE(m_log.Has("family name overflow...")) << m_log.Contents();
  const std::vector<std::string> vec = Families(p);
  ASSERT_EQ(vec.size(), kMonitorFamilyMax);
  EXPECT_EQ(vec.back(), "f125");
  EXPECT_EQ(FilterList(p).back(), (Entry{"qxrlast", 6, "L"}));
  // A family already registered still finds its slot.
  const int iOverflows = m_log.Count("family name overflow...");
  ASSERT_TRUE(mon->FilterAdd(List({Device("qxrb", "0x7", "")}).c_str()));
  EXPECT_EQ(m_log.Count("family name overflow..."), iOverflows);
}

TEST_F(Filters, AddOfATextThatDoesNotLoadAnswersFalseAndKeepsTheList) {
  Tree tree;
  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  ASSERT_TRUE(mon->FilterAdd(List({Device("qxra", "0x1", "A1")}).c_str()));
  EXPECT_FALSE(mon->FilterAdd("<devicelist><vmscannerservice>true</vmscannerservice><device><usb></devicelist>"));
  EXPECT_TRUE(m_log.Has("usbpnp>>> Load failed...")) << m_log.Contents();
  EXPECT_EQ(FilterList(mon.p), (std::vector<Entry>{{"qxra", 1, "A1"}}));
  EXPECT_FALSE(mon->FilterAdd(nullptr));
}

// A text takes out the first record of each of its devices (an empty serial
// number on either side matches); NULL takes them all; the names stay.
TEST_F(Filters, RemoveTakesMatchingRecordsAndKeepsTheNames) {
  Tree tree;
  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  COsMonitorImpl* p = mon.p;
  ASSERT_TRUE(mon->FilterAdd(List({Device("qxra", "0x1", "S1"), Device("qxra", "0x1", "S2"), Device("qxrb", "0x2", ""),
                                   Device("qxrb", "0x3", "T1")})
                                 .c_str()));
  mon->FilterRemove(List({Device("qxra", "0x1", "S2")}).c_str());
  EXPECT_EQ(FilterList(p), (std::vector<Entry>{{"qxra", 1, "S1"}, {"qxrb", 2, ""}, {"qxrb", 3, "T1"}}));
  // Another serial number, a known pid: the record without one matches; the
  // one with another serial number does not.
  mon->FilterRemove(List({Device("qxrb", "0x2", "ANY"), Device("qxrb", "0x3", "T2")}).c_str());
  EXPECT_EQ(FilterList(p), (std::vector<Entry>{{"qxra", 1, "S1"}, {"qxrb", 3, "T1"}}));
  // No serial number in the text: the first record of the pid.
  mon->FilterRemove(List({Device("qxra", "0x1", "")}).c_str());
  EXPECT_EQ(FilterList(p), (std::vector<Entry>{{"qxrb", 3, "T1"}}));
  EXPECT_TRUE(m_log.Has("usbpnp>>> FilterRemove: <<devicelist>"));
  mon->FilterRemove(nullptr);
  EXPECT_TRUE(FilterList(p).empty());
  EXPECT_TRUE(m_log.Has("usbpnp>>> FilterRemove: <*whole list*>"));
  EXPECT_EQ(Families(p), (std::vector<std::string>{"qxra", "qxrb"}));
}

// A filter whose family has no driver, or a driver without "DeviceEvent",
// goes with every file of its family; ForceProbe=0 leaves one alone; a good
// one is loaded and its list file written empty. Old family list files go.
TEST_F(Filters, LoadRemovesStaleFiltersAndLoadsGoodOnes) {
  Tree tree;
  tree.Set(OS_CFGTAG_ROOTPATH, tree.dir.Path() + "/root");
  Install(tree, "qxrgood", false);
  InstallNoEvent(tree, "qxrnoevent");
  const std::string strGood = List({Device("qxrgood", "0x1", "G1"), Device("qxrgood", "0x2", "G2")});
  const std::string strFilters = tree.strFilters + "/";
  ostest::WriteFile(strFilters + "qxrgood.filter", strGood);
  ostest::WriteFile(strFilters + "qxrgood.pi", "");
  for (const char* sz : {"qxrgone.filter", "qxrgone.pi", "qxrgone.inquiry", "qxrnoevent.filter", "qxrnoevent.buttons",
                         "qxrignored.filter", "qxrgonex.pi", "pcid.txt"}) {
    ostest::WriteFile(strFilters + sz, List({Device("qxrx", "0x9", "")}));
  }
  fs::create_directories(tree.dir.Path() + "/root/qxrignored/device");
  ostest::WriteFile(tree.dir.Path() + "/root/qxrignored/device/const.ini", "[dsidentity]\nForceProbe=0\n");
  ostest::WriteFile(tree.List("qxrold.pnp.list"), "<devicelist></devicelist>");

  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  ASSERT_TRUE(Load(mon));
  EXPECT_STREQ(m_szReport, kszSuccess);
  EXPECT_EQ(Names(tree.strFilters),
            (std::vector<std::string>{"pcid.txt", "qxrgonex.pi", "qxrgood.filter", "qxrgood.pi", "qxrignored.filter"}));
  EXPECT_TRUE(m_log.Has("usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<" +
                        strFilters + "qxrgone.filter>"))
      << m_log.Contents();
  EXPECT_TRUE(m_log.Has("usbpnp>>> vmscannerservice is ignoring this scanner: ForceProbe=0 in <qxrignored>"));
  EXPECT_TRUE(m_log.Has("usbpnp>>> COsMonitor::FilterLoad: filter added: <" + strFilters + "qxrgood.filter> <" +
                        strGood + ">"));
  EXPECT_EQ(FilterList(mon.p), (std::vector<Entry>{{"qxrgood", 1, "G1"}, {"qxrgood", 2, "G2"}}));
  EXPECT_EQ(Families(mon.p), std::vector<std::string>{"qxrgood"});
  ASSERT_TRUE(fs::exists(tree.List("qxrgood.pnp.list")));
  EXPECT_EQ(fs::file_size(tree.List("qxrgood.pnp.list")), 0u);
  EXPECT_FALSE(fs::exists(tree.List("qxrold.pnp.list")));

  // A second load starts from an empty list; the skip flag leaves the
  // filters out and finds the installed driver.
  ASSERT_TRUE(Load(mon));
  EXPECT_EQ(FilterList(mon.p).size(), 2u);
  ASSERT_TRUE(Load(mon, true));
  EXPECT_STREQ(m_szReport, kszNotConfigured);
  EXPECT_TRUE(FilterList(mon.p).empty());
  EXPECT_FALSE(fs::exists(tree.List("qxrgood.pnp.list")));
}

// A driver whose device-event library works through the service gets its
// filter written from its configuration, and loaded; one that does not,
// none.
TEST_F(Filters, LoadPrimesFiltersFromServiceDrivers) {
  Tree tree;
  Install(tree, "qxrprime");
  Install(tree, "qxrplain");
  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  ASSERT_TRUE(Load(mon));
  EXPECT_STREQ(m_szReport, kszSuccess);
  EXPECT_EQ(Names(tree.strFilters), std::vector<std::string>{"qxrprime.filter"});
  const std::string str = ostest::ReadFile(tree.strFilters + "/qxrprime.filter");
  EXPECT_NE(str.find("<vid>0x0a02</vid>"), std::string::npos) << str;
  EXPECT_EQ(FilterList(mon.p), (std::vector<Entry>{{"qxrprime", 2, ""}}));
  EXPECT_EQ(Families(mon.p), std::vector<std::string>{"qxrprime"});
  EXPECT_TRUE(fs::exists(tree.List("qxrprime.pnp.list")));
}

// While the set-up wizard runs nothing is primed: a stand-in wizard (a copy
// of this program under the wizard's name) holds while the filters load.
TEST_F(Filters, LoadPrimesNothingWhileTheWizardRuns) {
  Tree tree;
  Install(tree, "qxrprime");
  // Under per-user folders the wizard counts when it runs as the user.
  const struct passwd* ppasswd = ::getpwuid(::getuid());
  ASSERT_NE(ppasswd, nullptr);
  tree.Set(OS_CFGTAG_USERNAME, ppasswd->pw_name);
  const std::string strWizard = tree.dir.File("set_up_wizard");
  fs::copy_file(ostest::TestProgram(), strWizard);
  ostest::ThreadPeer wizard;
  ASSERT_EQ(wizard.Start("wizard_hold", {"x"}, strWizard.c_str()), OS_STS_SUCCESS);
  ASSERT_EQ(wizard.ReadLine(), "ready");
  ASSERT_TRUE(monwait::Eventually([] { return OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr); }));
  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  EXPECT_TRUE(Load(mon));
  wizard.Kill();
  EXPECT_STREQ(m_szReport, kszNotConfigured);
  EXPECT_TRUE(Names(tree.strFilters).empty());
  EXPECT_TRUE(FilterList(mon.p).empty());
}

// The report and the answer: a filter loaded; none, but a driver that works
// through the service; none at all, which also ends the service monitor's
// construction.
TEST_F(Filters, LoadReportsWhatTheServiceFound) {
  struct Case {
    const char* szWhat;
    bool bFilter;         // a good filter in place
    bool bServiceDriver;  // a driver with "DeviceEvent" that works through the service
    bool bNoEventDriver;  // one without the entry
    bool bAnswer;
    const char* szReport;
  };
  const Case acase[] = {
      {"a filter loaded", true, true, false, true, kszSuccess},
      {"a service driver, no filter", false, true, false, true, kszNotConfigured},
      {"only a driver without DeviceEvent", false, false, true, false, kszUninstall},
      {"nothing installed", false, false, false, false, kszUninstall},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szWhat);
    ostest::TestLog log{0x5};
    Tree tree;
    if (c.bServiceDriver) Install(tree, "qxrgood", false);
    if (c.bNoEventDriver) InstallNoEvent(tree, "qxrnoevent");
    if (c.bFilter) ostest::WriteFile(tree.strFilters + "/qxrgood.filter", List({Device("qxrgood", "0x1", "")}));
    {
      montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
      EXPECT_EQ(Load(mon), c.bAnswer);
      EXPECT_STREQ(m_szReport, c.szReport);
      EXPECT_TRUE(log.Has(std::string("usbpnp>>> COsMonitor::FilterLoad: <") + c.szReport + ">"));
      // Without a buffer the answer is the same.
      EXPECT_EQ(mon->FilterLoad(false, nullptr, 0), c.bAnswer);
    }
    if (c.bNoEventDriver) {
      EXPECT_TRUE(log.Has("usbpnp>>> COsMonitor::FilterLoad: Device DLL doesn't use vmscannerservice...<" +
                          tree.strSystem + "/qxrnoevent/lib/device.so>"))
          << log.Contents();
    }
    // The service monitor hands its buffer to the load; a false answer ends
    // its construction before it is made online-capable.
    ostest::ScopedEnv folder("QXR_MONITORFOLDER", tree.strFilters.c_str());
    ostest::ScopedEnv mask("QXR_MONITORMASK", "9");
    char szReport[512] = "junk";
    COsMonitor service(OS_MONITOR_MODE_SERVICE, nullptr, nullptr, nullptr, nullptr, false, szReport, sizeof(szReport),
                       false, false);
    ASSERT_NE(ostest::Impl(service), nullptr);
    EXPECT_STREQ(szReport, c.szReport);
    EXPECT_EQ(ostest::Impl(service)->m_posmonitoronline != nullptr, c.bAnswer);
  }
}

// With per-user folders, a filters folder that holds nothing but pcid.txt
// takes the legacy folder's files (keeping its own pcid.txt) and the legacy
// avatars; the legacy folders go. A filters folder in use is left as it is.
TEST_F(Filters, LoadMovesTheLegacyLayoutIntoAnUnusedFiltersFolder) {
  ostest::ScopedEnv users("QXR_USEUSERSFOLDER", "1");
  ostest::ScopedEnv folder("QXR_MONITORFOLDER", nullptr);
  OsCfgDirsResetProcessState();
  struct Case {
    const char* szWhat;
    bool bInUse;
  };
  for (const Case& c : {Case{"unused", false}, Case{"in use", true}}) {
    SCOPED_TRACE(c.szWhat);
    Tree tree;
    Install(tree, "qxrgood", false);
    const std::string strService = tree.strShared + "/vmscannerservice";
    const std::string strLegacy = tree.strShared + "/legacy/vmscannerservice";
    fs::create_directories(strService + "/filters");
    fs::create_directories(strLegacy + "/filters/sub");
    fs::create_directories(strLegacy + "/avatars");
    fs::create_directories(strLegacy + "/lists");
    fs::create_directories(strLegacy + "/ping");
    ostest::WriteFile(strLegacy + "/filters/qxrgood.filter", List({Device("qxrgood", "0x1", "OLD")}));
    ostest::WriteFile(strLegacy + "/filters/pcid.txt", "OLDPC");
    ostest::WriteFile(strLegacy + "/filters/sub/x", "x");
    ostest::WriteFile(strLegacy + "/avatars/alice.png", "png");
    ostest::WriteFile(strLegacy + "/lists/qxrgood.pnp.list", "");
    ostest::WriteFile(strLegacy + "/ping/ping.lock", "");
    ostest::WriteFile(strService + "/filters/pcid.txt", "NEWPC");
    if (c.bInUse) ostest::WriteFile(strService + "/filters/qxrother.pi", "");

    COsMonitor mon(OS_MONITOR_MODE_PASSIVE, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false, false);
    ASSERT_NE(ostest::Impl(mon), nullptr);
    ASSERT_EQ(std::string(ostest::Impl(mon)->m_szfiltersfolder), strService + "/filters");
    char szReport[512];
    ASSERT_TRUE(mon.FilterLoad(false, szReport, sizeof(szReport)));
    EXPECT_EQ(ostest::ReadFile(strService + "/filters/pcid.txt"), "NEWPC");
    if (c.bInUse) {
      EXPECT_EQ(Names(strService + "/filters"), (std::vector<std::string>{"pcid.txt", "qxrother.pi"}));
      EXPECT_EQ(Names(strLegacy), (std::vector<std::string>{"avatars", "filters", "lists", "ping"}));
      EXPECT_STREQ(szReport, kszNotConfigured);
      continue;
    }
    EXPECT_TRUE(
        m_log.Has("usbpnp>>> COsMonitor::FilterLoad: copying legacy filter folder to the user's filters "
                  "folder..."))
        << m_log.Contents();
    EXPECT_EQ(Names(strService + "/filters"), (std::vector<std::string>{"pcid.txt", "qxrgood.filter", "sub"}));
    EXPECT_EQ(Names(strService + "/filters/sub"), std::vector<std::string>{"x"});
    EXPECT_EQ(ostest::ReadFile(strService + "/avatars/alice.png"), "png");
    EXPECT_TRUE(Names(strLegacy).empty()) << Names(strLegacy).front();
    // The moved filter is loaded in the same run.
    EXPECT_EQ(FilterList(ostest::Impl(mon)), (std::vector<Entry>{{"qxrgood", 1, "OLD"}}));
    EXPECT_STREQ(szReport, kszSuccess);
  }
  OsCfgDirsResetProcessState();
}

// File names in the filters folder that are not family names choose neither
// files to delete nor a library to load: each is logged and left, and so is
// everything else.
TEST_F(Filters, LoadLeavesNamesThatAreNotFamilyNames) {
  Tree tree;
  Install(tree, "qxrgood", false);
  const std::string strLong = std::string(64, 'q') + ".filter";
  const std::vector<std::string> vecHostile = {"*.filter", "...filter", "qxr?.filter", "..filter", strLong};
  std::vector<std::string> vecAll = vecHostile;
  for (const char* sz : {".keep", "pcid.txt", "qxra.filter.bak", "qxra.pi", "qxrb.buttons"}) vecAll.emplace_back(sz);
  for (const std::string& str : vecAll) ostest::WriteFile(tree.strFilters + "/" + str, "x");
  std::sort(vecAll.begin(), vecAll.end());

  montest::Monitor mon(OS_MONITOR_MODE_PASSIVE, tree);
  EXPECT_TRUE(Load(mon));
  EXPECT_STREQ(m_szReport, kszNotConfigured);
  EXPECT_EQ(Names(tree.strFilters), vecAll);
  for (const std::string& str : vecHostile) {
    EXPECT_TRUE(m_log.Has("usbpnp>>> COsMonitor::FilterLoad: not a family name, left alone...<" + str + ">"))
        << str << "\n"
        << m_log.Contents();
  }
  EXPECT_FALSE(m_log.Has("Removing a stale filter"));
  EXPECT_TRUE(FilterList(mon.p).empty());
  EXPECT_TRUE(Families(mon.p).empty());
}

}  // namespace

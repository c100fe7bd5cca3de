// The scanner service's handling of its watchers' reports: the <callback>
// texts it sends, the present-device cache in wire order, and the family
// list files published from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfgpath.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_costime.h"
#include "support/monitor_test_util.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"

namespace {

using montest::Record;

// The ids that the reports here carry unless a case sets others. They are also spelled out as text
// in kUsbDevice and in the log lines the tests look for (04a9, 4a9/1234), so a change here must be
// made there too.
constexpr uint32_t kVid = 0x4a9;
constexpr uint32_t kPid = 0x1234;
constexpr char kFamily[] = "qxrfam";
// The test model whose network scanners keep their buttons to the event
// channel library.
constexpr char kHttpFamily[] = "qxrhttp";

// The expected texts are compared byte for byte, so tabs and line ends count. A whole text is one
// of these two openings, the device element, then kTail.
const std::string kConnected = "<callback>\n\t<event>connected</event>\n\t";
const std::string kDisconnected = "<callback>\n\t<event>disconnected</event>\n\t";
const std::string kTail = "\n</callback>";

// The device element the device list writes for the USB scanner below.
const std::string kUsbDevice =
    "<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[S1]]></model>\r\n"
    "\t\t<devicefriendlyname><![CDATA[Scanner One]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[qxrfam]]></folder>"
    "\r\n\t\t<vmscannerservice>true</vmscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4a9</vid>\r\n\t\t\t<pid>0x1234</"
    "pid>"
    "\r\n\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[SN1]]>"
    "</serialnumber>\r\n\t\t\t<devicefilename><![CDATA[\\\\.\\Usbscan0]]></"
    "devicefilename>\r\n\t\t\t<speed><![CDATA[0x200]]>"
    "</speed>\r\n\t\t</usb>\r\n\t</device>\r\n";

// The filter entry of the family: any serial number of the model.
OsUsbFind Entry(EOSUSBWIRE a_eosusbwire) { return Record(a_eosusbwire, kVid, kPid, "", kFamily); }

// A USB report of the watcher.
OsUsbFind Usb(int32_t a_lPnp, const char* a_szSerial = "SN1", const char* a_szFile = "\\\\.\\Usbscan0") {
  // Fields not set below stay zero, which is where the empty mfg and mdl elements in kUsbDevice
  // come from. The default serial number and device file are the ones in that text as well.
  OsUsbFind o = montest::Zero();
  o.eosusbwire = OS_USBWIRE_USB;
  o.lVid = kVid;
  o.lPid = kPid;
  // The plug state: 1 is an arrival and 2 a removal. Any other value, such as the 3 in the event
  // table, has to be ignored.
  o.lPnp = a_lPnp;
  // Comes out as the speed element, 0x200, in kUsbDevice.
  o.eosusbversion = 0x200;
  o.bInUse = 1;
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), a_szSerial);
  SStrCpy(o.szDevicefilename, sizeof(o.szDevicefilename), a_szFile);
  SStrCpy(o.szFolder, sizeof(o.szFolder), kFamily);
  return o;
}

// A network report as discovery makes it.
OsUsbFind Net(EOSUSBWIRE a_eosusbwire, int32_t a_lPnp, const char* a_szSerial = "SN1") {
  OsUsbFind o = montest::Zero();
  o.eosusbwire = a_eosusbwire;
  o.lVid = kVid;
  o.lPid = kPid;
  o.lPnp = a_lPnp;
  o.bInUse = 1;
  // A removal test gives one scanner adapter 4 instead, so that two network records differ in more
  // than their serial number.
  o.lAdapterIndex = 3;
  SStrCpy(o.szSerialNumber, sizeof(o.szSerialNumber), a_szSerial);
  SStrCpy(o.szNetSerialNumber, sizeof(o.szNetSerialNumber), a_szSerial);
  SStrCpy(o.szIpv4, sizeof(o.szIpv4), "10.0.0.7");
  SStrCpy(o.szMdnsName, sizeof(o.szMdnsName), "scanner1._scanner._tcp.local");
  SStrCpy(o.szFolder, sizeof(o.szFolder), kFamily);
  return o;
}

// The service is marked as running for the whole of each test, because the family list files are
// written only while it runs. A monitor is a local of the test body, so it is gone before the
// destructor clears the mark and before the tree is taken down.
class MonitorEvents : public ::testing::Test {
 protected:
  MonitorEvents() { OsMonitorSetServiceRunning(true); }
  ~MonitorEvents() override { OsMonitorSetServiceRunning(false); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  montest::Tree m_tree;
};

// ---------------------------------------------------------------------------
// The <callback> texts, one table of report sequences.

struct EventCase {
  const char* szName;
  EOSMONITORMODE eosmonitormode;
  bool bWanted;    // the family's filter entry is there
  bool bForceOff;  // ForceProbe 0 for the model
  // Functions rather than finished records, so that each report is built fresh when it is sent.
  // CallbackUsb can write into the record it is given, and a shared record would carry that into
  // the next report.
  std::vector<std::function<OsUsbFind()>> vecReports;
  // The complete list in order: a text too many fails a row just as a missing one does.
  std::vector<std::string> vecTexts;
  // The number of records left in the cache after the last report of the row.
  size_t sizeCached;
};

TEST_F(MonitorEvents, DeviceEventsGiveTheirExactTexts) {
  // Each row differs from a plain arrival in one respect: the order of the reports, the filter,
  // ForceProbe, the mode or the plug state. Rows that expect no text still check the cache, which
  // tells a report that was ignored (0) from one that was cached silently (1, snapshot mode).
  const std::vector<EventCase> cases = {
      {"usb arrival",
       OS_MONITOR_MODE_SERVICE,
       true,
       false,
       {[] { return Usb(1); }},
       {kConnected + kUsbDevice + kTail},
       1},
      {"usb arrival and removal",
       OS_MONITOR_MODE_SERVICE,
       true,
       false,
       {[] { return Usb(1); }, [] { return Usb(2); }},
       {kConnected + kUsbDevice + kTail, kDisconnected + kUsbDevice + kTail},
       0},
      {"usb arrival twice is announced once",
       OS_MONITOR_MODE_SERVICE,
       true,
       false,
       {[] { return Usb(1); }, [] { return Usb(1); }},
       {kConnected + kUsbDevice + kTail},
       1},
      {"no family registered",
       OS_MONITOR_MODE_SERVICE,
       false,
       false,
       {[] { return Usb(1); }, [] { return Usb(2); }},
       {},
       0},
      {"ForceProbe 0 ignores the arrival", OS_MONITOR_MODE_SERVICE, true, true, {[] { return Usb(1); }}, {}, 0},
      {"usb removal of an unknown scanner", OS_MONITOR_MODE_SERVICE, true, false, {[] { return Usb(2); }}, {}, 0},
      {"snapshot mode caches without a word", OS_MONITOR_MODE_SNAPSHOT, true, false, {[] { return Usb(1); }}, {}, 1},
      {"unknown plug state", OS_MONITOR_MODE_SERVICE, true, false, {[] { return Usb(3); }}, {}, 0},
      {"network removal of a scanner never cached",
       OS_MONITOR_MODE_SERVICE,
       true,
       false,
       {[] { return Net(OS_USBWIRE_ETHER, 2); }},
       {},
       0},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // Declared before the monitor, so the setting holds from the monitor's construction until
    // after its destruction, and ends with the row.
    ostest::ScopedEnv force("QXR_FORCEPROBE", c.bForceOff ? "0" : nullptr);
    montest::Monitor mon(c.eosmonitormode, m_tree);
    ASSERT_NE(mon.p, nullptr);
    // Both wires are wanted, so the silent network removal is put down to the empty cache and not
    // to a missing filter entry.
    if (c.bWanted) mon.Want(Entry(OS_USBWIRE_USB));
    if (c.bWanted) mon.Want(Entry(OS_USBWIRE_ETHER));
    for (const auto& report : c.vecReports) {
      OsUsbFind o = report();
      // The wire picks the entry point: USB reports go in by CallbackUsb and network reports by
      // CallbackDns.
      if (o.eosusbwire == OS_USBWIRE_USB)
        mon->CallbackUsb(&o);
      else
        mon->CallbackDns(&o);
    }
    EXPECT_EQ(mon.texts.Take(), c.vecTexts);
    EXPECT_EQ(mon.Cache().size(), c.sizeCached);
  }
}

// A scanner can be taken on by two routes: a match in the family filter, or, failing that, a match
// in the device list configuration. This test takes the second. The scanner then gets a button
// cache, but no record among the present devices, no callback text and no list file.
TEST_F(MonitorEvents, ScannerNoFamilyWantsButADriverKnowsIsWatchedDirectly) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  ASSERT_NE(mon.p->m_posdevicelistconfig, nullptr);
  // The vendor matches but the product id does not (0x5555 against 0x1234), so the filter is not
  // empty and still has nothing for this scanner.
  mon.Want(Record(OS_USBWIRE_USB, kVid, 0x5555, "", "qxrother"));
  OsUsbFind config = Entry(OS_USBWIRE_USB);
  // Puts the scanner into the configured list, which is searched once the filter has found
  // nothing.
  ASSERT_TRUE(mon.p->m_posdevicelistconfig->LinkCreate(&config));
  OsUsbFind o = Usb(1);
  mon->CallbackUsb(&o);
  // The watcher's own record carries the mark into its removal report.
  EXPECT_EQ(o.bMonitorCache, 1);
  EXPECT_TRUE(m_log.Has("usbpnp>>> DeviceConfig finding=0x"));
  // The scanner gets its button cache.
  EXPECT_FALSE(m_log.Has("usbpnp>>> New failed..."));
  ASSERT_NE(mon.p->m_posmonitorcachemgr, nullptr);
  // The call takes the manager's lock, so this is an EXPECT: an ASSERT would return from the test
  // before the Unlock below.
  EXPECT_NE(mon.p->m_posmonitorcachemgr->GetFirstAndLock("test", __FILE__, __LINE__), nullptr);
  mon.p->m_posmonitorcachemgr->Unlock();
  EXPECT_TRUE(mon.Cache().empty());
  // The same record is sent back on purpose, since bMonitorCache was set in it by the arrival.
  o.lPnp = 2;
  mon->CallbackUsb(&o);
  EXPECT_EQ(mon.texts.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(m_tree.List("qxrother.pnp.list")));
  // A scanner no driver knows is not watched at all.
  OsUsbFind stranger = Usb(1);
  // 0x6666 is neither the filter's 0x5555 nor the configured 0x1234, so both searches fail and the
  // mark stays 0.
  stranger.lPid = 0x6666;
  mon->CallbackUsb(&stranger);
  EXPECT_EQ(stranger.bMonitorCache, 0);
}

TEST_F(MonitorEvents, NetworkArrivalAndRemovalCarryTheCachedRecord) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry(OS_USBWIRE_ETHER));
  OsUsbFind o = Net(OS_USBWIRE_ETHER, 1);
  mon->CallbackDns(&o);
  // Set again so that the second call is an arrival whatever the first one left in the record.
  o.lPnp = 1;
  mon->CallbackDns(&o);  // refreshed, not announced again
  // The removal report carries little; the text is the cached record's.
  OsUsbFind gone = montest::Zero();
  // Only the wire, the ids and the serial number are filled in, which is enough to find the cached
  // record. Address, folder and names stay empty, so they can reach the removal text from the
  // cache alone.
  gone.eosusbwire = OS_USBWIRE_ETHER;
  gone.lVid = kVid;
  gone.lPid = kPid;
  gone.lPnp = 2;
  SStrCpy(gone.szSerialNumber, sizeof(gone.szSerialNumber), "SN1");
  mon->CallbackDns(&gone);
  const std::string strDevice =
      "<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[S1]]></model>"
      "\r\n\t\t<devicefriendlyname><![CDATA[Scanner One]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[qxrfam]]>"
      "</folder>\r\n\t\t<vmscannerservice>true</vmscannerservice>\r\n";
  const std::vector<std::string> vec = mon.texts.Take();
  ASSERT_EQ(vec.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the given string.
  EXPECT_EQ(vec[0].rfind(kConnected + strDevice + "\t\t<ether>", 0), 0u) << vec[0];
  EXPECT_EQ(vec[1].rfind(kDisconnected + strDevice + "\t\t<ether>", 0), 0u) << vec[1];
  EXPECT_NE(vec[0].find("<ipv4><![CDATA[10.0.0.7]]></ipv4>"), std::string::npos) << vec[0];
  EXPECT_EQ(vec[0].substr(vec[0].size() - kTail.size()), kTail);
  // With the differing openings cut off, both texts must be the same to the last byte, address
  // included.
  EXPECT_EQ(vec[1].substr(kDisconnected.size()), vec[0].substr(kConnected.size()));
  EXPECT_TRUE(mon.Cache().empty());
}

TEST_F(MonitorEvents, MonitoringMessageGoesOutOnceUntilCleared) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  // The name holds the sequence that closes a CDATA section. It is split between two sections: the
  // first holds al]] and the second >ice, so an XML parser joins them to al]]>ice again.
  SStrCpy(mon.p->m_szusername, sizeof(mon.p->m_szusername), "al]]>ice");
  // The first call sends the text and sets m_bmonitoringsent, which silences the second. The third
  // shows that a null monitor is accepted and sends nothing.
  COsMonitor::MonitoringCallbackThunk(mon.Get());
  COsMonitor::MonitoringCallbackThunk(mon.Get());
  COsMonitor::MonitoringCallbackThunk(nullptr);
  // A user name cannot end the CDATA section early.
  const std::string strText =
      "<callback><event>monitoring</event><username><![CDATA[al]]]]><![CDATA[>ice]]></username></callback>";
  EXPECT_EQ(mon.texts.Take(), std::vector<std::string>{strText});
  // Clearing the flag permits one more message. The count is 1 and not 2 because Take above has
  // already emptied the list.
  mon.p->m_bmonitoringsent.store(0);
  mon->SendMonitoringCallback();
  EXPECT_EQ(mon.texts.Count(), 1u);
}

TEST_F(MonitorEvents, DeviceXmlWithoutARecord) {
  struct Case {
    const char* szName;
    // Resource model name, device type and device file name, in that order. They are written only
    // when all three have text: the row with an empty device type gets none of them, not the other
    // two.
    const char* aszResource[3];
    int32_t i32Size;
    std::string strText;
  };
  // Has no closing tag, so that each row can append its own ending. The ampersand in the friendly
  // name stays as it is because it stands inside CDATA.
  const std::string strBase =
      "<device><wire>usb</wire><model><![CDATA[S1]]></model><devicefriendlyname><![CDATA[Scanner & One]]>"
      "</devicefriendlyname><devicetype>adf</devicetype><devicefilename><![CDATA[\\\\.\\Usbscan2]]></devicefilename>"
      "<serialnumber><![CDATA[SN9]]></serialnumber><directory><![CDATA[/home/alice/log]]></directory><usb></usb>";
  const std::vector<Case> cases = {
      {"plain", {nullptr, nullptr, nullptr}, 4096, strBase + "</device>"},
      {"resource texts",
       {"R1", "flatbedaccessory", "\\\\.\\Usbscan3"},
       4096,
       strBase + "<resourcemodelname>R1</resourcemodelname><resourcedevicetype>flatbedaccessory</resourcedevicetype>"
                 "<resourcedevicefilename><![CDATA[\\\\.\\Usbscan3]]></resourcedevicefilename></device>"},
      {"one resource text empty", {"R1", "", "\\\\.\\Usbscan3"}, 4096, strBase + "</device>"},
      // Too small: nothing rather than a cut element.
      {"does not fit", {nullptr, nullptr, nullptr}, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Filled with x so that the comparison notices a buffer that was left untouched. In the row of
    // 100 bytes the function has to write an empty string over it.
    std::vector<char> buf(size_t(c.i32Size), 'x');
    // True is expected for the row that does not fit as well, so a caller learns of the lack of
    // room from the empty text and not from the result.
    EXPECT_TRUE(OsUsbDeviceXml(buf.data(), c.i32Size, nullptr, "S1", "Scanner & One", "adf", "\\\\.\\Usbscan2", "SN9",
                               c.aszResource[0], c.aszResource[1], c.aszResource[2]));
    EXPECT_EQ(std::string(buf.data()), c.strText);
  }
  // With a record it is the device list's element of that record.
  OsUsbFind o = Usb(1);
  // A watcher's report leaves these four fields empty, so they are filled in here to give the
  // element that kUsbDevice holds.
  SStrCpy(o.szModelName, sizeof(o.szModelName), "S1");
  SStrCpy(o.szDeviceFriendlyName, sizeof(o.szDeviceFriendlyName), "Scanner One");
  SStrCpy(o.szGroup, sizeof(o.szGroup), "models");
  SStrCpy(o.szDeviceType, sizeof(o.szDeviceType), "adf");
  char sz[4096];
  // The record takes precedence over the separate arguments: the model name "ignored" must not
  // show up, and the rest may be null.
  EXPECT_TRUE(
      OsUsbDeviceXml(sz, sizeof(sz), &o, "ignored", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::string(sz), kUsbDevice);
}

TEST_F(MonitorEvents, OwnCallbackDispatchesByEvent) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  struct Case {
    const char* szText;
    bool bForceOff;
    // Part of the log line that tells which branch took the text. The log is shared by all rows,
    // but the four lines differ, so an earlier row cannot satisfy a later one.
    const char* szLine;
  };
  const std::vector<Case> cases = {
      {"<callback><event>connected</event><device><folder><![CDATA[qxrfam]]></folder></device></callback>", true,
       "vmscannerservice is ignoring this scanner: ForceProbe=0 in <qxrfam>"},
      {"<callback><event>disconnected</event><device></device></callback>", false, "usbpnp>>> EventDisconnect <"},
      {"<callback><event>button</event></callback>", false, "usbpnp>>> EventButton <"},
      {"<callback><event>monitoring</event></callback>", false,
       "usbpnp>>> Urecognized event: <<callback><event>monitoring"},
  };
  // Success is expected for each row, including the event that the callback does not recognise: it
  // is logged and is not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szText);
    ostest::ScopedEnv force("QXR_FORCEPROBE", c.bForceOff ? "0" : nullptr);
    EXPECT_EQ(COsMonitor::EventCallbackThunk(mon.Get(), c.szText), OS_STS_SUCCESS);
    EXPECT_TRUE(m_log.Has(c.szLine)) << m_log.Contents();
  }
}

// ---------------------------------------------------------------------------
// The present-device cache.

TEST_F(MonitorEvents, CacheKeepsWireOrder) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  // No filter entries: every report is cached as it comes.
  struct Step {
    EOSUSBWIRE eosusbwire;
    const char* szSerial;
  };
  const std::vector<Step> steps = {{OS_USBWIRE_STATICIP, "s1"}, {OS_USBWIRE_WIFI, "w1"},  {OS_USBWIRE_ETHER, "e1"},
                                   {OS_USBWIRE_USB, "u1"},      {OS_USBWIRE_ETHER, "e2"}, {OS_USBWIRE_STATICIP, "s2"},
                                   {OS_USBWIRE_WIFI, "w2"},     {OS_USBWIRE_USB, "u2"}};
  for (const Step& s : steps) {
    OsUsbFind o = Record(s.eosusbwire, kVid, kPid + 1, s.szSerial, kFamily);
    // Starts as true, so the false checked below must have been written by CacheAdd.
    bool bKnown = true;
    OsUsbFind copy = montest::Zero();
    ASSERT_TRUE(mon->CacheAdd(&o, &copy, &bKnown)) << s.szSerial;
    EXPECT_FALSE(bKnown);
    EXPECT_STREQ(copy.szSerialNumber, s.szSerial);
  }
  std::string strOrder;
  for (const OsUsbFind& o : mon.Cache()) strOrder += std::string(o.szSerialNumber) + " ";
  // The wires are grouped as USB, Ethernet, WiFi, static address, whatever order they came in.
  // Within USB the newest goes to the front (u2 before u1); within the other wires it goes behind
  // its equals (e1 before e2).
  EXPECT_EQ(strOrder, "u2 u1 e1 e2 w1 w2 s1 s2 ");
}

// One scanner seen on two wires, in both orders. USB arriving after Ethernet closes the Ethernet
// button session; Ethernet arriving after USB closes nothing. The match between the wires is made
// on the ids and the serial number.
TEST_F(MonitorEvents, BetterWireEndsTheWorseButtonSession) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  OsUsbFind ether = Net(OS_USBWIRE_ETHER, 1);
  ASSERT_TRUE(mon->CacheAdd(&ether, nullptr, nullptr));
  OsUsbFind usb = Usb(1);
  ASSERT_TRUE(mon->CacheAdd(&usb, nullptr, nullptr));
  EXPECT_TRUE(m_log.Has("usbpnp>>> closing buttons for a better wire: (1 < 2) (4a9/1234 == 4a9/1234) (SN1 == SN1)"))
      << m_log.Contents();
  // Ethernet after USB: no cleanup.
  OsUsbFind ether2 = Net(OS_USBWIRE_ETHER, 1, "SN2");
  // A second serial number keeps this pair apart from the first, so the reverse order starts from
  // a scanner the cache has not seen.
  OsUsbFind usb2 = Usb(1, "SN2", "\\\\.\\Usbscan1");
  ASSERT_TRUE(mon->CacheAdd(&usb2, nullptr, nullptr));
  ASSERT_TRUE(mon->CacheAdd(&ether2, nullptr, nullptr));
  // Still the one line from the first pair.
  EXPECT_EQ(m_log.Count("closing buttons for a better wire"), 1);
  const std::vector<OsUsbFind> vec = mon.Cache();
  // Only the button session ends for a better wire. The records stay, so two scanners on two wires
  // each make four, with both USB records in front.
  ASSERT_EQ(vec.size(), 4u);
  EXPECT_EQ(vec[0].eosusbwire, OS_USBWIRE_USB);
  EXPECT_EQ(vec[1].eosusbwire, OS_USBWIRE_USB);
  EXPECT_EQ(vec[2].eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_EQ(vec[3].eosusbwire, OS_USBWIRE_ETHER);
}

TEST_F(MonitorEvents, CacheTakesOnlyWantedScannersAndStampsTheirEntries) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  OsUsbFind entry = Entry(OS_USBWIRE_USB);
  // The report leaves this name empty, so finding it in the copy shows that the copy began as the
  // filter entry.
  SStrCpy(entry.szDeviceFriendlyName, sizeof(entry.szDeviceFriendlyName), "From the filter");
  mon.Want(entry);
  OsUsbFind other = Usb(1);
  other.lPid = 0x9999;
  EXPECT_FALSE(mon->CacheAdd(&other, nullptr, nullptr));
  EXPECT_TRUE(m_log.Has("usbpnp>>> no match for: 04a9/9999/SN1"));
  OsUsbFind o = Usb(1);
  OsUsbFind copy = montest::Zero();
  ASSERT_TRUE(mon->CacheAdd(&o, &copy, nullptr));
  // The cached record starts from the filter entry, the report's fields win.
  EXPECT_STREQ(copy.szDeviceFriendlyName, "From the filter");
  EXPECT_STREQ(copy.szSerialNumber, "SN1");
  OsUsbFind* pentry = mon.p->m_posdevicelistfilter->GetFirst("test", __FILE__, __LINE__, true);
  // Copied while the list is locked, because the entry belongs to the list and is not to be read
  // after Unlock.
  const uint64_t u64Seen = pentry->u64LastSeen;
  mon.p->m_posdevicelistfilter->Unlock();
  // Time may move on between the stamp and this check, so a stamp up to 5 behind is accepted. An
  // entry that was not stamped is far below that.
  EXPECT_GE(u64Seen, uint64_t(OsTimeNow()) - 5);
  // A known scanner's countdown is reloaded.
  m_tree.Set(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "0x7");
  // Set by hand so that the next arrival has something to clear.
  mon.p->m_posdevicelistcache->GetFirst("test", __FILE__, __LINE__, true)->bSurprisePending = 1;
  mon.p->m_posdevicelistcache->Unlock();
  bool bKnown = false;
  ASSERT_TRUE(mon->CacheAdd(&o, nullptr, &bKnown));
  EXPECT_TRUE(bKnown);
  // The configured text "0x7" is read as hexadecimal, giving 7.
  EXPECT_EQ(mon.Cache()[0].lSurpriseCountdown, 7);
  EXPECT_EQ(mon.Cache()[0].bSurprisePending, 0);
}

TEST_F(MonitorEvents, RemovalTakesOnlyThatScanner) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  // Two serial-less USB scanners of one model, and a network scanner cached
  // without a serial beside one with.
  OsUsbFind a = Usb(1, "", "\\\\.\\Usbscan0");
  OsUsbFind b = Usb(1, "", "\\\\.\\Usbscan1");
  OsUsbFind n0 = Net(OS_USBWIRE_ETHER, 1, "");
  OsUsbFind n1 = Net(OS_USBWIRE_ETHER, 1, "NA");
  // Here n1 has serial NA on adapter 4, while n0 has an empty serial on adapter 3. Removing n1
  // must not let the empty serial pass for a match and take n0 too.
  n1.lAdapterIndex = 4;
  for (OsUsbFind* p : {&a, &b, &n0, &n1}) ASSERT_TRUE(mon->CacheAdd(p, nullptr, nullptr));
  ASSERT_EQ(mon.Cache().size(), 4u);
  mon->CacheRemove(&b);
  mon->CacheRemove(&n1);
  const std::vector<OsUsbFind> vec = mon.Cache();
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_STREQ(vec[0].szDevicefilename, "\\\\.\\Usbscan0");
  EXPECT_EQ(vec[1].eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_STREQ(vec[1].szSerialNumber, "");
}

// Looking a scanner up and adding it must be one step under the lock. If two threads could both
// find it absent before either added it, the cache would hold it twice.
TEST_F(MonitorEvents, OneNewScannerReportedOnManyThreadsIsCachedOnce) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry(OS_USBWIRE_ETHER));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Repeated because such a race need not show in a single round.
  for (int r = 0; r < kRounds; ++r) {
    std::atomic<int> iReady{0};
    std::vector<std::thread> vec;
    for (int t = 0; t < kThreads; ++t) {
      vec.emplace_back([&] {
        OsUsbFind o = Net(OS_USBWIRE_ETHER, 1, "R1");
        iReady++;
        // Holds each thread back until all eight are running, so that the CacheAdd calls overlap.
        // Otherwise the early threads could be done before the last one had started.
        while (iReady.load() < kThreads) {}
        mon->CacheAdd(&o, nullptr, nullptr);
      });
    }
    // Joined before the cache is read, and before iReady, which the threads use by reference, goes
    // out of scope.
    for (std::thread& t : vec) t.join();
    ASSERT_EQ(mon.Cache().size(), 1u) << "round " << r;
    OsUsbFind o = Net(OS_USBWIRE_ETHER, 2, "R1");
    // Empties the cache again, so the scanner is new in the next round too.
    mon->CacheRemove(&o);
  }
}

// ---------------------------------------------------------------------------
// The family list files.

TEST_F(MonitorEvents, FamilyListFilesFollowTheCache) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry(OS_USBWIRE_USB));
  // A second family with another product id. It has no scanner here, which shows which steps write
  // the files of families that are not concerned.
  OsUsbFind second = Record(OS_USBWIRE_USB, kVid, 0x2222, "", "qxrtwo");
  mon.Want(second);
  const std::string strFam = m_tree.List("qxrfam.pnp.list");
  const std::string strTwo = m_tree.List("qxrtwo.pnp.list");

  OsUsbFind o = Usb(1);
  mon->CallbackUsb(&o);
  ASSERT_TRUE(std::filesystem::exists(strFam));
  EXPECT_FALSE(std::filesystem::exists(strTwo));  // only the arrival's family
  // Without an expression the helper checks the file as a whole, and 0 means it passed. With one
  // it also hands back the result, which ends in a line feed, hence "SN1\n".
  EXPECT_EQ(montest::XmlLint(strFam), 0) << ostest::ReadFile(strFam);
  std::string strOut;
  EXPECT_EQ(montest::XmlLint(strFam, "string(/devicelist/device/usb/serialnumber)", &strOut), 0);
  EXPECT_EQ(strOut, "SN1\n");

  // A known scanner's second arrival writes nothing.
  std::filesystem::remove(strFam);
  mon->CallbackUsb(&o);
  EXPECT_FALSE(std::filesystem::exists(strFam));

  // A removal rewrites every family's file.
  o.lPnp = 2;
  mon->CallbackUsb(&o);
  ASSERT_TRUE(std::filesystem::exists(strFam));
  ASSERT_TRUE(std::filesystem::exists(strTwo));
  for (const std::string& str : {strFam, strTwo}) {
    EXPECT_EQ(montest::XmlLint(str), 0) << ostest::ReadFile(str);
    EXPECT_EQ(montest::XmlLint(str, "count(/devicelist/device)", &strOut), 0);
    // A family without scanners keeps a valid file with an empty list; the file is not removed.
    EXPECT_EQ(strOut, "0\n");
  }

  // A family name that no record carries rewrites nothing; outside a
  // running service nothing is written at all.
  std::filesystem::remove(strFam);
  std::filesystem::remove(strTwo);
  OsUsbFind stray = Usb(1);
  SStrCpy(stray.szFolder, sizeof(stray.szFolder), "qxrnone");
  // True is returned here and in the call below although no file is written, so the result does
  // not tell whether anything was published.
  EXPECT_TRUE(mon->UpdatePnpListFiles(&stray));
  OsMonitorSetServiceRunning(false);
  EXPECT_TRUE(mon->UpdatePnpListFiles(nullptr));
  EXPECT_FALSE(std::filesystem::exists(strFam));
  EXPECT_FALSE(std::filesystem::exists(strTwo));
}

// A network scanner heard again at another address and lock port: its
// family's list, which the drivers' probe reads, follows it at once; its
// clients hear of no second arrival.
TEST_F(MonitorEvents, AMovedNetworkScannerIsListedWhereItIsNow) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry(OS_USBWIRE_ETHER));
  const std::string strFam = m_tree.List("qxrfam.pnp.list");
  // Reads one field of the listed scanner's ether element from the file as it is now. The text
  // stays empty if nothing can be read, and otherwise ends in a line feed.
  auto Listed = [&](const char* a_szField) {
    std::string str;
    montest::XmlLint(strFam, std::string("string(/devicelist/device/ether/") + a_szField + ")", &str);
    return str;
  };
  OsUsbFind o = Net(OS_USBWIRE_ETHER, 1);
  SStrCpy(o.szLockPortOut, sizeof(o.szLockPortOut), "9400");
  SStrCpy(o.szLockPortIn, sizeof(o.szLockPortIn), "9401");
  mon->CallbackDns(&o);
  ASSERT_EQ(Listed("ipv4"), "10.0.0.7\n");
  EXPECT_EQ(Listed("lockportout"), "9400\n");

  struct Move {
    const char* szIpv4;
    const char* szLockPortOut;
    const char* szLockPortIn;
  };
  // The moves build on each other: the first changes the address and both ports, the second only
  // the outgoing port (9410 to 9420), the third only the address. So a change of either one alone
  // must be enough to rewrite the list.
  const Move amove[] = {{"10.0.0.8", "9410", "9411"}, {"10.0.0.8", "9420", "9411"}, {"10.0.0.9", "9420", "9411"}};
  for (const Move& m : amove) {
    SCOPED_TRACE(std::string(m.szIpv4) + ":" + m.szLockPortOut);
    // The serial number is still SN1, which makes this the known scanner at a new place and not a
    // second one. The count of 1 below depends on that.
    OsUsbFind moved = Net(OS_USBWIRE_ETHER, 1);
    SStrCpy(moved.szIpv4, sizeof(moved.szIpv4), m.szIpv4);
    SStrCpy(moved.szLockPortOut, sizeof(moved.szLockPortOut), m.szLockPortOut);
    SStrCpy(moved.szLockPortIn, sizeof(moved.szLockPortIn), m.szLockPortIn);
    mon->CallbackDns(&moved);
    EXPECT_EQ(Listed("ipv4"), std::string(m.szIpv4) + "\n") << ostest::ReadFile(strFam);
    EXPECT_EQ(Listed("lockportout"), std::string(m.szLockPortOut) + "\n");
    EXPECT_EQ(Listed("lockportin"), std::string(m.szLockPortIn) + "\n");
    std::string strCount;
    montest::XmlLint(strFam, "count(/devicelist/device)", &strCount);
    EXPECT_EQ(strCount, "1\n");
    ASSERT_EQ(mon.Cache().size(), 1u);
    EXPECT_STREQ(mon.Cache()[0].szIpv4, m.szIpv4);
  }
  EXPECT_EQ(mon.texts.Take().size(), 1u);  // the first arrival's only

  // Heard again where it is: nothing is written.
  std::filesystem::remove(strFam);
  // This report has the last address but no lock ports, while the cached record has 9420 and 9411.
  // Empty ports therefore do not count as a move.
  OsUsbFind same = Net(OS_USBWIRE_ETHER, 1);
  SStrCpy(same.szIpv4, sizeof(same.szIpv4), "10.0.0.9");
  mon->CallbackDns(&same);
  EXPECT_FALSE(std::filesystem::exists(strFam));
}

// The button session of a scanner heard again at another address and ports
// goes on there: the model's event library is told to end the one at the
// old address and to begin one at the new, and the scanner keeps one
// session, with no second arrival for the clients.
TEST_F(MonitorEvents, AMovedNetworkScannersButtonSessionFollowsIt) {
  ostest::InstallModel(TEST_MODELS_ROOT, kHttpFamily, m_tree.strSystem);
  ostest::TestModels models;
  m_tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "0");
  // The session opens only for a family with a buttons file.
  char szButtons[1024] = {};
  // Asks for the path of the family's buttons file, with the family name given for XMODELDIRX. The
  // file is in place before the monitor is created.
  ASSERT_EQ(COsCfg::PathGet(szButtons, sizeof(szButtons), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                            "XMODELDIRX", kHttpFamily, nullptr, nullptr),
            OS_STS_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(szButtons).parent_path());
  ostest::WriteFile(szButtons, "<ocpbuttons>\n</ocpbuttons>\n");
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Record(OS_USBWIRE_ETHER, kVid, kPid, "", kHttpFamily));
  // Loopback addresses are used, so nothing leaves the machine, and two of them are enough to tell
  // the old place from the new.
  auto At = [](const char* a_szIpv4, const char* a_szLockOut, const char* a_szLockIn) {
    OsUsbFind o = Net(OS_USBWIRE_ETHER, 1);
    SStrCpy(o.szFolder, sizeof(o.szFolder), kHttpFamily);
    SStrCpy(o.szIpv4, sizeof(o.szIpv4), a_szIpv4);
    SStrCpy(o.szLockPortOut, sizeof(o.szLockPortOut), a_szLockOut);
    SStrCpy(o.szLockPortIn, sizeof(o.szLockPortIn), a_szLockIn);
    return o;
  };
  auto Begun = [&] { return models.Tasks("DeviceEventHttp", kHttpFamily); };
  auto WaitFor = [](const std::function<bool()>& a_fn) { return ostest::TestModels::WaitUntil(a_fn, 10000); };
  // Begun returns the event tasks recorded so far, beginnings and ends alike. This keeps the texts
  // of one kind, in the order they were recorded.
  auto Named = [&](const char* a_szName) {
    std::vector<std::string> vec;
    for (const ostest::ModelTask& t : Begun())
      if (t.name == a_szName) vec.push_back(t.text);
    return vec;
  };

  OsUsbFind first = At("127.0.0.2", "9400", "9401");
  mon->CallbackDns(&first);
  const std::vector<std::string> vecTexts = mon.texts.Take();
  // An ASSERT, because the first text is used right below.
  ASSERT_EQ(vecTexts.size(), 1u);
  // The service's own callback starts the session, as it does for its
  // monitor's texts.
  ASSERT_EQ(COsMonitor::EventCallbackThunk(mon.Get(), vecTexts[0].c_str()), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Named("monitorbegin").size() == 1; })) << m_log.Contents();
  EXPECT_NE(Named("monitorbegin")[0].find("127.0.0.2"), std::string::npos);

  OsUsbFind moved = At("127.0.0.3", "9410", "9411");
  // No event text is passed on this time: CallbackDns has to move the session by itself, since a
  // known scanner gives no second arrival.
  mon->CallbackDns(&moved);
  ASSERT_TRUE(WaitFor([&] { return Named("monitorbegin").size() == 2; })) << m_log.Contents();
  const std::string strMoved = Named("monitorbegin")[1];
  EXPECT_NE(strMoved.find("127.0.0.3"), std::string::npos) << strMoved;
  EXPECT_NE(strMoved.find("9410"), std::string::npos) << strMoved;
  EXPECT_EQ(strMoved.find("127.0.0.2"), std::string::npos) << strMoved;
  // Needs no wait of its own: the old session ends before the new one begins, and the second
  // beginning has already been seen.
  EXPECT_EQ(Named("monitorend").size(), 1u);
  // The old session ended before the moved one began.
  std::vector<std::string> vecOrder;
  for (const ostest::ModelTask& t : Begun())
    if (t.name == "monitorbegin" || t.name == "monitorend") vecOrder.push_back(t.name);
  EXPECT_EQ(vecOrder, (std::vector<std::string>{"monitorbegin", "monitorend", "monitorbegin"}));
  size_t sizeCaches = 0;
  // GetFirstAndLock holds the manager's lock throughout the walk, and the single Unlock after the
  // loop releases it. One cache must remain: two would mean that the old session's cache was left
  // behind.
  for (COsMonitorCache* pos = mon.p->m_posmonitorcachemgr->GetFirstAndLock("test", __FILE__, __LINE__); pos != nullptr;
       pos = mon.p->m_posmonitorcachemgr->GetNext())
    ++sizeCaches;
  mon.p->m_posmonitorcachemgr->Unlock();
  EXPECT_EQ(sizeCaches, 1u);
  EXPECT_TRUE(mon.texts.Take().empty());

  // Heard again where it is: the session is left alone.
  OsUsbFind same = At("127.0.0.3", "9410", "9411");
  // Address and both ports are those of the last report, so there is nothing to move and the count
  // of ends stays at one.
  mon->CallbackDns(&same);
  EXPECT_EQ(Named("monitorend").size(), 1u);
}

TEST_F(MonitorEvents, CacheRefreshEmptiesTheCache) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  OsUsbFind o = Usb(1);
  ASSERT_TRUE(mon->CacheAdd(&o, nullptr, nullptr));
  // The scanner is dropped although no removal was reported for it: a refresh clears the records
  // rather than checking them one by one.
  EXPECT_TRUE(mon->CacheRefresh());
  EXPECT_TRUE(mon.Cache().empty());
}

}  // namespace

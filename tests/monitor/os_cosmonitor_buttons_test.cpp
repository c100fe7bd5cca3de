// Button monitoring in the scanner service end to end: a peer holds the
// umockdev testbed and the service monitor, whose button caches drive a test
// model library installed as the family's driver. Scanners are plugged and
// unplugged there; the test reads the tasks the library got, fires its
// callbacks, and checks the events file and the program a button starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cfg/coscfgenv_cfg.h"  // the registry's root folder for the test
#include "mdns_netns.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "osp_stillimage.h"  // the USB layer's static tear-down
#include "peer_process.h"
#include "support/monitor_service_util.h"
#include "support/monitor_test_util.h"
#include "support/monitor_wait_util.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"
#include "usb_testbed.h"

namespace {

using ostest::UsbTestbed;

constexpr char kFamily[] = "qxrfam";
constexpr char kEntry[] = "ScannerEntry";

using montest::Say;

}  // namespace

// The scanner service: its monitor in service mode on a private tree,
// watching USB on its own testbed, the family's filter in place and the
// test model installed as the family's driver. Short reconnection waits.
// Lines out: "buttons|<path>", "events|<path>", "log|<path>", "state|...",
// "text|<callback>" (escaped), "caches|<wire>:<serial>;..." (the button
// caches in order). Commands: "plug <serial>", "unplug <serial>", "caches",
// "user <name>" (that user logs in), "quit".
OS_TEST_PEER(button_service) {
  if (!montest::TakePreloadBack("button_service", argc, argv)) {
    Say("state|failed to run again");
    return 1;
  }
  const std::string strModel = argc > 1 ? argv[1] : "qxrbtn";
  const bool bNet = argc > 2 && std::string(argv[2]) == "net";
  std::string strReason;
  if (!UsbTestbed::Available(&strReason)) {
    Say("state|skip " + strReason);
    return 0;
  }
  // A button's program is started by the scanner service only.
  ::setenv("QXR_TAVTSTASVMSCANNERSERVICE", "1", 1);
  // The reconnection thread's 10 s watch of the buttons file in 0.5 s.
  ::setenv("OSTEST_TIME_DIVISOR", "20", 1);
  ostest::TestMem mem;
  ostest::TestLog log(0x200d);
  montest::Tree tree;
  coscfgenv::RegistrySetRootFolder((tree.dir.Path() + "/registry").c_str());
  tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "100");
  tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "300");
  ostest::InstallModel(TEST_MODELS_ROOT, strModel, tree.strSystem, kFamily);
  if (bNet) montest::ShortDiscovery(&tree);
  const auto vecNet = bNet ? montest::NetAttributes() : montest::NetAttributeList();
  Say("log|" + log.Path());
  Say("buttons|" + montest::FamilyFile(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS, kFamily));
  Say("events|" + montest::FamilyFile(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS, kFamily));
  // The test writes the buttons file before the first scanner comes.
  char szLine[256];
  if (std::fgets(szLine, sizeof(szLine), stdin) == nullptr) return 1;
  {
    auto ptestbed = std::make_unique<UsbTestbed>();
    montest::MirrorNetAttributes(*ptestbed, vecNet);
    {
      montest::Monitor mon(OS_MONITOR_MODE_SERVICE, tree);
      COsMonitorImpl* p = mon.p;
      if (p == nullptr) {
        Say("state|failed");
        return 1;
      }
      // The filter primed from the installed model names no family (the
      // model is installed under the family's name): the family's entries
      // are put in place here.
      montest::StartFamilyService(&mon, kFamily, OS_MONITORMASK_USB | (bNet ? OS_MONITORMASK_MDNS : 0));
      montest::ServeCommands(ptestbed.get(), Say, [&](const std::string& strCmd, const std::string& strArg) {
        if (strCmd == "user") {
          mon->MonitorUserChanged("true", "7", strArg.c_str());
          Say("state|user");
          return;
        }
        if (strCmd == "caches") Say("caches|" + montest::CachesText(p));
      });
      mon->MonitorStop();
      montest::ServiceMonitor() = nullptr;
    }
    osp::StiShutdown();
  }
  coscfgenv::RegistrySetRootFolder(nullptr);
  Say("state|ended");
  return 0;
}

namespace {

// The opening of a "ScannerEntry" session as the library sees it.
const std::vector<std::string> kOpening = {"interfaceopen",    "resourcelock",     "sessionbegin",   "setocpbuttons",
                                           "registercallback", "registercallback", "resourceunlock", "resourceunlock"};

class ButtonService : public ::testing::Test {
 protected:
  void SetUp() override { Start("qxrbtn", false); }
  // The service with a model installed as the family's driver; with a_bNet
  // it runs in a namespace of the rig and watches the network too.
  void Start(const std::string& a_strModel, bool a_bNet) {
    std::string strWhy;
    if (!UsbTestbed::Available(&strWhy)) GTEST_SKIP() << strWhy;
    if (a_bNet) {
      m_preload.Move();
      if (!m_rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
      ASSERT_TRUE(m_rig.AddNamespace("svc", "10.77.0.2/24"));
      ASSERT_TRUE(m_rig.AddNamespace("scn1", "10.77.0.11/24"));
      ASSERT_TRUE(m_rig.StartPeer(&m_peer, "svc", "button_service", {a_strModel, "net"}));
    } else {
      ASSERT_TRUE(m_peer.Start("button_service", {a_strModel, "usb"}));
    }
    m_plines = std::make_unique<monwait::PeerLines>(&m_peer);
    m_strLog = m_plines->Take("log|");
    m_strButtons = m_plines->Take("buttons|");
    m_strEvents = m_plines->Take("events|");
    ASSERT_FALSE(m_strButtons.empty()) << History();
    // A helper that writes its arguments to a file, one start a line.
    m_strProgram = m_dir.File("button_program");
    m_strStarts = m_dir.File("starts");
    ASSERT_TRUE(montest::WriteStartRecorder(m_strProgram));
    std::filesystem::create_directories(std::filesystem::path(m_strButtons).parent_path());
    WriteButtons(3, "scan now");
    m_peer.WriteLine("go");
    ASSERT_EQ(m_plines->Take("state|"), "started") << History();
  }
  void TearDown() override {
    montest::EndService(&m_peer, &m_plines, [this] { return History(); });
    m_rig.TearDown();
    m_preload.Restore();
  }

  // The model's buttons file with one button that starts the helper.
  void WriteButtons(int a_iButton, const std::string& a_strArgument) {
    montest::WriteButtons(m_strButtons, a_iButton, m_strProgram, m_strStarts, a_strArgument);
  }
  std::string History() {
    std::string str = m_plines ? m_plines->Unread() : std::string();
    str += "\n--- tasks ---\n";
    for (const ostest::ModelTask& t : m_models.Tasks()) str += t.entry + " " + t.model + " " + t.name + "\n";
    str += "\n--- service log ---\n";
    if (!m_strLog.empty() && std::filesystem::exists(m_strLog)) str += ostest::ReadFile(m_strLog);
    return str;
  }
  bool Command(const std::string& a_strCommand, const std::string& a_strState) {
    return montest::ServiceCommand(&m_peer, m_plines.get(), a_strCommand, a_strState);
  }
  std::string Caches() {
    if (!m_peer.WriteLine("caches")) return "<gone>";
    return m_plines->Take("caches|", 10000);
  }
  // The names of the library's tasks from the a_sizeFrom-th on.
  std::vector<std::string> Names(size_t a_sizeFrom = 0) {
    std::vector<std::string> vec;
    for (const ostest::ModelTask& t : m_models.Tasks(m_strEntry, kFamily)) vec.push_back(t.name);
    vec.erase(vec.begin(), vec.begin() + std::min(a_sizeFrom, vec.size()));
    return vec;
  }
  // The tasks of that name the entry under test got; only it counts, as the
  // service may call the model's other entries for its own ends.
  size_t TaskCount(const std::string& a_strName) {
    const std::vector<std::string> vec = Names();
    return size_t(std::count(vec.begin(), vec.end(), a_strName));
  }
  bool WaitForTask(const std::string& a_strName, size_t a_sizeCount, int a_iTimeoutMs) {
    return ostest::TestModels::WaitUntil([&] { return TaskCount(a_strName) >= a_sizeCount; }, a_iTimeoutMs);
  }
  // Until the library has got a_sizeCount registrations of the button
  // callback (each session makes one).
  bool WaitForSessions(size_t a_sizeCount, int a_iTimeoutMs = 15000) {
    return WaitForTask("resourceunlock", 2 * a_sizeCount, a_iTimeoutMs);
  }
  std::vector<std::string> Starts() {
    return std::filesystem::exists(m_strStarts) ? ostest::SplitLines(ostest::ReadFile(m_strStarts))
                                                : std::vector<std::string>();
  }
  std::string EventsRecord() {
    return std::filesystem::exists(m_strEvents) ? ostest::ReadFile(m_strEvents) : std::string();
  }

  ostest::TempDir m_dir;
  ostest::TestModels m_models;
  ostest::NetnsRig m_rig;
  ostest::PeerProcess m_peer;
  std::unique_ptr<monwait::PeerLines> m_plines;
  std::string m_strLog, m_strButtons, m_strEvents, m_strProgram, m_strStarts;
  std::string m_strEntry = kEntry;
  montest::PreloadAside m_preload;
};

// The model with the event channel's pipe: its device-event library serves
// the scanner, a network one here.
class NetButtonService : public ButtonService {
 protected:
  void SetUp() override {
    m_strEntry = "DeviceEventHttp";
    Start("qxrhttp", true);
  }
};

TEST_F(NetButtonService, ANetworkScannerIsMonitoredThroughTheDeviceEventLibrary) {
  ostest::NetnsDaemon* ppub = m_rig.StartPublisher("scn1", "10.77.0.11", {"Fake Net=_scanner._tcp;sn=NET0001"});
  ASSERT_NE(ppub, nullptr);
  ASSERT_TRUE(ppub->WaitFor("registered", 15000)) << ppub->Output();
  ASSERT_TRUE(WaitForTask("monitorbegin", 1, 30000)) << History();
  EXPECT_EQ(Names(), (std::vector<std::string>{"interfaceopen", "monitorbegin"})) << History();
  const std::vector<ostest::ModelTask> vec = m_models.Tasks(m_strEntry, kFamily);
  ASSERT_EQ(vec.size(), 2u);
  // The library is given the device it monitors.
  EXPECT_NE(vec[1].text.find("<serialnumber><![CDATA[NET0001]]></serialnumber>"), std::string::npos) << vec[1].text;
  EXPECT_NE(vec[1].text.find("<ether>"), std::string::npos) << vec[1].text;
  EXPECT_EQ(Caches(), "2:NET0001");

  // A user logs in: the library is told.
  ASSERT_TRUE(Command("user bob", "user"));
  ASSERT_TRUE(WaitForTask("userchanged", 1, 10000)) << History();
  const ostest::ModelTask user = m_models.Tasks(m_strEntry, kFamily)[2];
  EXPECT_NE(user.text.find("<loggedin>true</loggedin>"), std::string::npos) << user.text;
  EXPECT_NE(user.text.find("<sessionid>7</sessionid>"), std::string::npos) << user.text;
  EXPECT_NE(user.text.find("<username><![CDATA[bob]]></username>"), std::string::npos) << user.text;

  // Withdrawn: the cache goes and the monitoring ends.
  ppub->Stop();
  ASSERT_TRUE(WaitForTask("interfaceclose", 1, 30000)) << History();
  EXPECT_EQ(Names(3), (std::vector<std::string>{"monitorend", "interfaceclose"})) << History();
  EXPECT_TRUE(monwait::Eventually([&] { return Caches().empty(); }, 10000)) << History();
}

TEST_F(ButtonService, EachScannerGetsASessionInTheTasksOrder) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  EXPECT_EQ(Names(), kOpening) << History();
  const std::vector<ostest::ModelTask> vec = m_models.Tasks(kEntry, kFamily);
  ASSERT_FALSE(vec.empty());
  EXPECT_NE(vec[0].text.find("<devicefilename><![CDATA[\\\\.\\Usbscan0]]></devicefilename>"), std::string::npos)
      << vec[0].text;
  EXPECT_NE(vec[0].text.find("<callername>vmscannerservice</callername>"), std::string::npos) << vec[0].text;
  // The button table went to the library under its own element names.
  EXPECT_NE(vec[3].text.find("<ocpbuttonitem>"), std::string::npos) << vec[3].text;
  EXPECT_NE(vec[3].text.find("<buttonnumber>3</buttonnumber>"), std::string::npos) << vec[3].text;
  EXPECT_EQ(Caches(), "1:SN0001");
}

TEST_F(ButtonService, APressWritesTheEventsRecordAndStartsTheProgramOnce) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  m_models.PressButton(kFamily, "*", 3, kFamily);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() >= 1; }, 10000)) << History();
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return !EventsRecord().empty(); }, 5000));
  const std::string strRecord = EventsRecord();
  EXPECT_NE(strRecord.find("\"Event\":\"3\""), std::string::npos) << strRecord;
  EXPECT_NE(strRecord.find("\"EventSeqNum\":\"1\""), std::string::npos) << strRecord;
  EXPECT_NE(strRecord.find("\"Source\":\"ADF\""), std::string::npos) << strRecord;
  EXPECT_NE(strRecord.find("\"program\":\"" + m_strProgram + "\""), std::string::npos) << strRecord;
  // Started once, with its arguments as the buttons file gives them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Starts(), std::vector<std::string>{"scan now"});

  // A button the file does not name starts nothing and writes nothing.
  m_models.PressButton(kFamily, "*", 5, kFamily);
  ASSERT_TRUE(m_models.WaitFor("buttonevent", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(EventsRecord(), strRecord);
}

TEST_F(ButtonService, AChangedButtonTableReachesTheLibraryInItsOwnLock) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  WriteButtons(4, "other");
  ASSERT_TRUE(WaitForTask("setocpbuttons", 2, 10000)) << History();
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return Names(kOpening.size()).size() >= 3; }, 10000));
  EXPECT_EQ(Names(kOpening.size()), (std::vector<std::string>{"resourcelock", "setocpbuttons", "resourceunlock"}))
      << History();
  const std::vector<ostest::ModelTask> vec = m_models.Tasks(kEntry, kFamily);
  const ostest::ModelTask& table = vec[kOpening.size() + 1];
  EXPECT_NE(table.text.find("<buttonnumber>4</buttonnumber>"), std::string::npos) << table.text;
  EXPECT_EQ(table.text.find("<buttonnumber>3</buttonnumber>"), std::string::npos) << table.text;
  // The new button starts its program; the old one is gone.
  m_models.PressButton(kFamily, "*", 3, kFamily);
  m_models.PressButton(kFamily, "*", 4, kFamily);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() >= 1; }, 10000)) << History();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Starts(), std::vector<std::string>{"other"});
}

TEST_F(ButtonService, TheServiceOutlivesACrashInTheLibraryAndOpensTheSessionAgain) {
  m_models.Script("resourcelock crash 1\n");
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  // The crashed attempt closed its interface; the next one opened in full.
  std::vector<std::string> vecWant = {"interfaceopen", "resourcelock", "interfaceclose"};
  vecWant.insert(vecWant.end(), kOpening.begin(), kOpening.end());
  EXPECT_EQ(Names(), vecWant) << History();
  EXPECT_NE(ostest::ReadFile(m_strLog).find("scannerentry crashed..."), std::string::npos);
  EXPECT_EQ(Caches(), "1:SN0001");
  // The session that came back serves its buttons.
  m_models.PressButton(kFamily, "*", 3, kFamily);
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() == 1; }, 10000)) << History();
}

TEST_F(ButtonService, AConnectionLossReopensTheSession) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  // On line again changes nothing; off line ends the session and opens a
  // new one.
  m_models.ConnectionChange(kFamily, "*", true);
  ASSERT_TRUE(m_models.WaitFor("connectionchange", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Names().size(), kOpening.size()) << History();
  m_models.ConnectionChange(kFamily, "*", false);
  ASSERT_TRUE(WaitForSessions(2)) << History();
  std::vector<std::string> vecWant = {"sessionend", "interfaceclose"};
  vecWant.insert(vecWant.end(), kOpening.begin(), kOpening.end());
  // The table had not changed: it is not sent again.
  vecWant.erase(std::find(vecWant.begin(), vecWant.end(), "setocpbuttons"));
  EXPECT_EQ(Names(kOpening.size()), vecWant) << History();
}

TEST_F(ButtonService, TheButtonsFileGoneEndsTheSessionAndItsReturnOpensOne) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  std::filesystem::remove(m_strButtons);
  ASSERT_TRUE(WaitForTask("interfaceclose", 1, 10000)) << History();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The session ends; the table's own watch may have tried to send the
  // table (a lock and its release), but there was none to send.
  const std::vector<std::string> vecAfter = Names(kOpening.size());
  ASSERT_GE(vecAfter.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(vecAfter.end() - 2, vecAfter.end()),
            (std::vector<std::string>{"sessionend", "interfaceclose"}))
      << History();
  EXPECT_EQ(TaskCount("setocpbuttons"), 1u);
  WriteButtons(3, "back");
  ASSERT_TRUE(WaitForSessions(2)) << History();
  m_models.PressButton(kFamily, "*", 3, kFamily);
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts() == std::vector<std::string>{"back"}; }, 10000))
      << History();
}

TEST_F(ButtonService, UnpluggedAndPluggedBack) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  const size_t sizeUnloads = m_models.Count("unload", kFamily);
  ASSERT_TRUE(Command("unplug SN0001", "unplugged"));
  // The cache goes, its session closed and its library unloaded.
  ASSERT_TRUE(WaitForTask("interfaceclose", 1, 10000)) << History();
  EXPECT_TRUE(monwait::Eventually([&] { return Caches().empty(); }, 10000)) << History();
  EXPECT_EQ(Names(kOpening.size()), (std::vector<std::string>{"sessionend", "interfaceclose"}));
  EXPECT_TRUE(
      ostest::TestModels::WaitUntil([&] { return m_models.Count("unload", kFamily) == sizeUnloads + 1; }, 5000));

  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(2)) << History();
  EXPECT_EQ(Caches(), "1:SN0001");
  m_models.PressButton(kFamily, "*", 3, kFamily);
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() == 1; }, 10000)) << History();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(ButtonService, TwoIdenticalScannersEachHaveTheirOwnCacheAndSession) {
  ASSERT_TRUE(Command("plug SN0001", "plugged"));
  ASSERT_TRUE(WaitForSessions(1)) << History();
  ASSERT_TRUE(Command("plug SN0002", "plugged"));
  ASSERT_TRUE(WaitForSessions(2)) << History();
  EXPECT_EQ(Caches(), "1:SN0001;1:SN0002");
  std::vector<std::string> vecFiles;
  for (const ostest::ModelTask& t : m_models.Tasks(kEntry, kFamily)) {
    if (t.name != "interfaceopen") continue;
    const size_t pos = t.text.find("<devicefilename>");
    vecFiles.push_back(t.text.substr(pos, t.text.find("</devicefilename>") - pos));
  }
  EXPECT_EQ(vecFiles, (std::vector<std::string>{"<devicefilename><![CDATA[\\\\.\\Usbscan0]]>",
                                                "<devicefilename><![CDATA[\\\\.\\Usbscan1]]>"}));
  const std::vector<std::string> vecReg = m_models.Registrations(kFamily);
  ASSERT_EQ(vecReg.size(), 2u);
  EXPECT_NE(vecReg[0], vecReg[1]);
  // Each cache counts its own presses.
  m_models.PressButton(kFamily, vecReg[0], 3, kFamily);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() == 1; }, 10000)) << History();
  m_models.PressButton(kFamily, vecReg[1], 3, kFamily);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() == 2; }, 10000)) << History();
  // The record is written before the program starts.
  EXPECT_NE(EventsRecord().find("\"EventSeqNum\":\"1\""), std::string::npos) << EventsRecord();
  m_models.PressButton(kFamily, vecReg[0], 3, kFamily);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() == 3; }, 10000)) << History();
  EXPECT_NE(EventsRecord().find("\"EventSeqNum\":\"2\""), std::string::npos) << EventsRecord();

  // One leaves: the other keeps its session.
  ASSERT_TRUE(Command("unplug SN0001", "unplugged"));
  EXPECT_TRUE(monwait::Eventually([&] { return Caches() == "1:SN0002"; }, 10000)) << History();
  m_models.PressButton(kFamily, vecReg[1], 3, kFamily);
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return Starts().size() == 4; }, 10000)) << History();
  // The library, still loaded for the other scanner, calls the cache that
  // went: nothing is started and the service goes on.
  m_models.PressButton(kFamily, vecReg[0], 3, kFamily);
  ASSERT_TRUE(m_models.WaitFor("buttonevent", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Starts().size(), 4u);
  EXPECT_EQ(Caches(), "1:SN0002");
}

}  // namespace

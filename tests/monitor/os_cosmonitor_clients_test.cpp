// The device monitor's clients as a driver runs them: a driver process (a
// peer) holds a client-mode monitor on a private tree, and the test, as the
// scanner service, writes the shared pnp.list, the model's list, events and
// inquiry files, runs a stand-in service (holding "online"), a stand-in
// uninstaller or set-up wizard and a fake scanner web interface. The texts
// the driver's monitor hands out are checked as they stand.
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_webif.h"
#include "internal/monitor/cosmonitor_impl.h"  // the pnp.list client run in place, its caches counted
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfileio.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbopen.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbvms.h"
#include "os_cosxmltext.h"
#include "osp_namedsync.h"  // the tests' own folder of named objects
#include "other_user.h"
#include "peer_process.h"
#include "support/monitor_wait_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "../device/support/svcenv_test_util.h"

namespace {

using monwait::Say;

EOSSTS OnNotify(OsUsbCallback* a_posusbcallback) {
  Say("notify|" + std::to_string(a_posusbcallback->u32Size == sizeof(OsUsbCallback)) + "|" +
      std::to_string(int(a_posusbcallback->eosusbcallback)) + "|" + std::to_string(a_posusbcallback->lConnectionEvent) +
      "|" + std::to_string(reinterpret_cast<uintptr_t>(a_posusbcallback->pvContext)) + "|" +
      std::to_string(reinterpret_cast<uintptr_t>(a_posusbcallback->posusb)));
  return OS_STS_SUCCESS;
}

}  // namespace

// The driver: shared root, system folder, named-object root, mode ("3",
// "3new", "4new", "4", "4x2": two monitors), start-programs flag ("0"/"1"), then tag=value
// settings of the main section (numbers of EOSCFGTAG). Lines out:
// "pcid|<file>", "state|started", "text|<callback>" (escaped), "notify|...",
// "log|<count>". Commands: "log <text>" (how many log lines hold it),
// "quit".
OS_TEST_PEER(clients_driver) {
  if (argc < 6) return 2;
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  osp::NamedSyncSetRootForTests(argv[3]);
  svcenvtest::Cfg cfg(argv[1], argv[2]);
  for (int i = 6; i < argc; ++i) {
    const char* szEqual = std::strchr(argv[i], '=');
    if (szEqual == nullptr) return 3;
    cfg.Set(EOSCFGTAG(std::atoi(argv[i])), szEqual + 1);
  }
  const std::string strMode = argv[4];
  const EOSMONITORMODE eosmonitormode = strMode[0] == '3' ? OS_MONITOR_MODE_CLIENT : OS_MONITOR_MODE_PASSIVE;
  const bool bNew = strMode.find("new") != std::string::npos;
  Say(std::string("pcid|") + OsUsbGetPcidFile());
  Say("start|" + std::to_string(OsGetProcessStartTime(0)));
  {
    // "x2": two drivers of the process, each with its monitor.
    const int iMonitors = strMode.find("x2") != std::string::npos ? 2 : 1;
    std::vector<std::unique_ptr<COsMonitor>> vecmonitors;
    bool bStarted = true;
    for (int i = 0; i < iMonitors; ++i) {
      vecmonitors.push_back(std::make_unique<COsMonitor>(
          eosmonitormode, nullptr, "clients", eosmonitormode == OS_MONITOR_MODE_CLIENT ? monwait::SayText : nullptr,
          nullptr, std::strcmp(argv[5], "1") == 0, nullptr, 0, bNew, false));
      vecmonitors.back()->SetEventNotify(OnNotify, reinterpret_cast<void*>(uintptr_t(11)),
                                         reinterpret_cast<void*>(uintptr_t(22)));
      bStarted = vecmonitors.back()->MonitorStart(false) && bStarted;
    }
    Say(bStarted ? "state|started" : "state|failed");
    char szLine[512];
    while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
      const std::string strLine(szLine, std::strcspn(szLine, "\r\n"));
      if (strLine.rfind("log ", 0) == 0) {
        Say("log|" + std::to_string(log.Count(strLine.substr(4))));
      } else if (strLine == "quit") {
        break;
      }
    }
    for (auto& pmonitor : vecmonitors) pmonitor->MonitorStop();
  }
  Say("state|ended");
  return 0;
}

// A stand-in for the uninstaller or the set-up wizard (run from a copy of
// this program under that name): says its pid, then waits to be ended.
OS_TEST_PEER(clients_wizard) {
  Say("ready " + std::to_string(::getpid()));
  for (;;) ::pause();
}

namespace {

using monwait::Eventually;
using monwait::PeerLines;

constexpr char kSerialKnown[] = "Q1";
constexpr char kSerialOther[] = "Q9";

std::string Tag(int a_iTag, const std::string& a_strValue) { return std::to_string(a_iTag) + "=" + a_strValue; }

std::string UserName() {
  const struct passwd* ppasswd = ::getpwuid(::getuid());
  return ppasswd != nullptr ? ppasswd->pw_name : "";
}

// The driver process and its output.
class Driver {
 public:
  bool Start(const svcenvtest::Tree& a_tree, const std::string& a_strMode, bool a_bStartPrograms,
             const std::vector<std::string>& a_vecSettings = {}) {
    std::vector<std::string> args = {a_tree.strShared, a_tree.strSystem, a_tree.strNamed, a_strMode,
                                     a_bStartPrograms ? "1" : "0"};
    // The wizards run under this account.
    args.push_back(Tag(OS_CFGTAG_USERNAME, UserName()));
    args.insert(args.end(), a_vecSettings.begin(), a_vecSettings.end());
    if (!m_peer.Start("clients_driver", args)) return false;
    m_plines = std::make_unique<PeerLines>(&m_peer);
    strPcid = m_plines->Take("pcid|");
    i64Start = std::atoll(m_plines->Take("start|").c_str());
    return m_plines->Take("state|") == "started";
  }
  ~Driver() {
    if (m_plines) {
      m_peer.WriteLine("quit");
      m_plines->Take("state|ended", 10000);
      // A driver that crashed (or a sanitizer's report) fails the test.
      EXPECT_EQ(ostest::ExitCodeOf(m_peer.End()), 0);
      m_plines.reset();
    }
  }
  // The next text, "" when none comes in the time.
  std::string Text(int a_iMs = 15000) { return m_plines->Take("text|", a_iMs); }
  std::string Notify(int a_iMs = 15000) { return m_plines->Take("notify|", a_iMs); }
  int LogCount(const std::string& a_strText) {
    m_peer.WriteLine("log " + a_strText);
    return std::atoi(m_plines->Take("log|").c_str());
  }
  bool LogHas(const std::string& a_strText, int a_iMs = 10000) {
    return Eventually([&] { return LogCount(a_strText) > 0; }, a_iMs);
  }
  std::string Unread() { return m_plines->Unread(); }

  std::string strPcid;
  // When the driver process started (seconds since 1970).
  int64_t i64Start = 0;

 private:
  ostest::PeerProcess m_peer;
  std::unique_ptr<PeerLines> m_plines;
};

class ClientsTest : public svcenvtest::TreeTest {
 protected:
  ClientsTest() {
    m_cfg.Set(OS_CFGTAG_USERNAME, UserName());
    // The filter list of a client: every installed driver's devices; this
    // one's is the USB scanner "Q1" (0x4b8/0x1).
    const std::string strLib = m_strSystem + "/qxrmodel/lib";
    std::filesystem::create_directories(strLib);
    std::filesystem::copy_file(CLIENTS_DEVICE_LIBRARY, strLib + "/device.so");
  }
  ~ClientsTest() override {
    if (m_pservice) m_pservice->Kill();
    for (auto& pwizard : m_vecWizards) pwizard->Kill();
  }

  std::string Lists() const { return m_tree.Lists(); }
  std::string ListFile() const { return Lists() + "/qxrmodel.pnp.list"; }
  std::string EventsFile() const { return Lists() + "/qxrmodel.events"; }
  std::string Online() const { return Lists() + "/online"; }

  // The stand-in service: runs the service's program and holds "online".
  void StartService() {
    char szName[256];
    ASSERT_TRUE(OsUsbVmScannerServiceObjectName(0, szName, sizeof(szName)));
    const std::string strPrefix = std::string(szName).substr(0, std::strlen(szName) - 1);
    m_pservice = std::make_unique<ostest::ThreadPeer>(10000);
    ASSERT_EQ(m_pservice->Start("svcenv_service", {Online(), strPrefix, m_strNamed, "-", "-", "-", "-"},
                                m_strProgram.c_str()),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_pservice->ReadLine().rfind("ready ", 0), 0u);
  }
  // The service gone as it stops: its online file first, then its lock.
  void StopService() {
    ::unlink(Online().c_str());
    m_pservice->Kill();
    m_pservice.reset();
  }
  void Write(const std::string& a_strPath, const std::string& a_strText) {
    ASSERT_EQ(OsFileWriteFile(a_strPath.c_str(), a_strText.c_str(), false, true, 5000, 0, false), OS_STS_SUCCESS);
  }

  // A stand-in uninstaller or set-up wizard (this program under that name):
  // its pid, "" when it did not start.
  std::string RunWizard(const char* a_szName) {
    const std::string strProgram = m_dir.File(a_szName);
    std::filesystem::copy_file(ostest::TestProgram(), strProgram, std::filesystem::copy_options::overwrite_existing);
    m_vecWizards.push_back(std::make_unique<ostest::ThreadPeer>(10000));
    if (m_vecWizards.back()->Start("clients_wizard", {"x"}, strProgram.c_str()) != OS_STS_SUCCESS) return "";
    const std::string strLine = m_vecWizards.back()->ReadLine();
    return strLine.rfind("ready ", 0) == 0 ? strLine.substr(6) : "";
  }

  std::unique_ptr<ostest::ThreadPeer> m_pservice;
  std::vector<std::unique_ptr<ostest::ThreadPeer>> m_vecWizards;
};

int64_t Now() { return OsTimeNow(); }

// ------------------------------------------------------------- pnp.list

// An entry of the shared list as a driver publishes it.
std::string PnpEntry(const std::string& a_strSerial, const std::string& a_strFile) {
  return "<device><model>qx-1</model><devicefilename>" + a_strFile + "</devicefilename><folder>qxrmodel</folder><usb>" +
         "<vid>0x4b8</vid><pid>0x1</pid><serialnumber>" + a_strSerial + "</serialnumber></usb></device>";
}

std::string PnpEvents(int64_t a_i64Time, const std::string& a_strButton) {
  return "<events><timestamp>" + std::to_string(a_i64Time) + "</timestamp><buttonnumber>" + a_strButton +
         "</buttonnumber></events>";
}

std::string PnpConnected(const std::string& a_strUser, const std::string& a_strBody) {
  return monwait::OneLine("<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[" + a_strUser +
                          "]]></username>\r\n\t<device>\r\n\t\t" + a_strBody + "</device>\r\n</callback>");
}

std::string PnpDisconnected(const std::string& a_strUser, const std::string& a_strBody) {
  return monwait::OneLine("<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[" + a_strUser +
                          "]]></username>\r\n\t<device>\r\n\t\t" + a_strBody + "</device>\r\n</callback>");
}

std::string PnpButton(const std::string& a_strUser, const std::string& a_strButton) {
  return monwait::OneLine("<callback>\n\t<event>button</event>\n\t<username><![CDATA[" + a_strUser +
                          "]]></username>\t<button>" + a_strButton + "</button>\n</callback>");
}

struct PnpListDeleter {
  void operator()(COsUsbPnpList* a_p) const { COsUsbPnpList::Delete(a_p); }
};
using PnpList = std::unique_ptr<COsUsbPnpList, PnpListDeleter>;

// Arrivals and removals of known devices, and button events that are not
// older than the process (beyond the window), reach the driver as the
// pnp.list texts; a device no installed driver knows is not told.
TEST_F(ClientsTest, PnpListClientTellsKnownDevicesAndFreshButtons) {
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3", false, {Tag(OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW, "5")}));
  PnpList listOther(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
  PnpList list(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
  ASSERT_TRUE(list && listOther);
  const std::string strOther = PnpEntry(kSerialOther, "f9");
  ASSERT_EQ(listOther->Add(strOther.c_str(), nullptr, false), OS_STS_SUCCESS);
  const std::string strEntry = PnpEntry(kSerialKnown, "f1");
  ASSERT_EQ(list->Add(strEntry.c_str(), nullptr, false), OS_STS_SUCCESS);
  const std::string strBody = strEntry.substr(8, strEntry.size() - 8 - 9);
  EXPECT_EQ(driver.Text(), PnpConnected("", "<pnp>added</pnp>" + strBody)) << driver.Unread();

  // A fresh button, then one older than the process by more than the window.
  ASSERT_EQ(list->SetSlotEvents(list->OwnFirstSlot(), 0, PnpEvents(Now(), "2").c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(driver.Text(), PnpButton("", "2"));
  ASSERT_EQ(list->SetSlotEvents(list->OwnFirstSlot(), 0, PnpEvents(driver.i64Start - 60, "3").c_str()), OS_STS_SUCCESS);
  EXPECT_TRUE(driver.LogHas("We spotted an event older than our process, skipping it..."));
  // Within the window it still counts.
  ASSERT_EQ(list->SetSlotEvents(list->OwnFirstSlot(), 0, PnpEvents(driver.i64Start - 3, "4").c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(driver.Text(), PnpButton("", "4"));

  const std::string strEvents = PnpEvents(driver.i64Start - 3, "4");
  list.reset();
  EXPECT_EQ(driver.Text(), PnpDisconnected("", "<pnp>removed</pnp>" + strBody + strEvents));
  listOther.reset();
  EXPECT_EQ(driver.Text(2000), "") << "the unknown device was told";
}

// An entry that arrives with its events tail: connected, then the button.
TEST_F(ClientsTest, PnpListEntryArrivingWithItsButton) {
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3", false));
  PnpList list(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
  ASSERT_TRUE(list);
  const std::string strEntry = PnpEntry(kSerialKnown, "f1");
  const std::string strWith = strEntry.substr(0, strEntry.size() - 9) + PnpEvents(Now(), "3") + "</device>";
  ASSERT_EQ(list->Add(strWith.c_str(), nullptr, false), OS_STS_SUCCESS);
  EXPECT_EQ(driver.Text(), PnpConnected("", "<pnp>added</pnp>" + strWith.substr(8, strWith.size() - 8 - 9)))
      << driver.Unread();
  EXPECT_EQ(driver.Text(), PnpButton("", "3"));
}

// One button cache per connected device, kept without a client callback
// too: two devices removed in one change each take their own cache, and a
// removal no cache serves takes none. (The handler runs here, in place.)
TEST_F(ClientsTest, PnpListKeepsOneCachePerConnectedDevice) {
  COsMonitor monitor(OS_MONITOR_MODE_CLIENT, nullptr, "clients", nullptr, nullptr, false, nullptr, 0, false, false);
  COsMonitorImpl* p = ostest::Impl(monitor);
  ASSERT_NE(p, nullptr);
  // Every serial number of the driver's device counts.
  OsUsbFind osusbfind{};
  osusbfind.eosusbwire = OS_USBWIRE_USB;
  osusbfind.lVid = 0x4b8;
  osusbfind.lPid = 0x1;
  osusbfind.bInUse = 1;
  ASSERT_TRUE(p->m_posdevicelistfilter->LinkCreate(&osusbfind));
  p->m_posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
  ASSERT_NE(p->m_posusbpnplist, nullptr);
  const auto Caches = [&] {
    std::vector<std::string> vec;
    for (COsMonitorCache* pc = p->m_posmonitorcachemgr->GetFirstAndLock("test", __FILE__, __LINE__); pc;
         pc = p->m_posmonitorcachemgr->GetNext()) {
      vec.push_back(pc->GetSerialNumber());
    }
    p->m_posmonitorcachemgr->Unlock();
    std::sort(vec.begin(), vec.end());
    return vec;
  };
  std::vector<PnpList> vecLists;
  for (const char* sz : {"S1", "S2", "S3"}) {
    vecLists.emplace_back(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    const std::string strEntry = PnpEntry(sz, std::string("f") + sz);
    ASSERT_EQ(vecLists.back()->Add(strEntry.c_str(), nullptr, false), OS_STS_SUCCESS);
  }
  EXPECT_EQ(monitor.MonitorPnpListRegistercallback(nullptr), 0);
  EXPECT_EQ(Caches(), (std::vector<std::string>{"S1", "S2", "S3"}));
  // S3's cache goes beforehand: its removal finds none and takes none.
  COsMonitorCache* posS3 = nullptr;
  for (COsMonitorCache* pc = p->m_posmonitorcachemgr->GetFirstAndLock("test", __FILE__, __LINE__); pc;
       pc = p->m_posmonitorcachemgr->GetNext()) {
    if (std::string(pc->GetSerialNumber()) == "S3") posS3 = pc;
  }
  p->m_posmonitorcachemgr->Unlock();
  ASSERT_NE(posS3, nullptr);
  p->m_posmonitorcachemgr->Delete(&posS3);
  ASSERT_EQ(Caches(), (std::vector<std::string>{"S1", "S2"}));
  vecLists[0].reset();
  vecLists[2].reset();
  EXPECT_EQ(monitor.MonitorPnpListRegistercallback(nullptr), 0);
  EXPECT_EQ(Caches(), (std::vector<std::string>{"S2"}));
  // Nothing changed: nothing told, nothing taken.
  EXPECT_EQ(monitor.MonitorPnpListRegistercallback(nullptr), 0);
  EXPECT_EQ(Caches(), (std::vector<std::string>{"S2"}));
}

// Inside the scanner service, with program starts asked for, a button of a
// connected device starts the program its model's buttons file names; a
// driver elsewhere, or one that did not ask, starts nothing.
TEST_F(ClientsTest, PnpListButtonStartsItsProgramOnlyInTheService) {
  char szButtons[512];
  ASSERT_EQ(COsCfg::PathGet(szButtons, sizeof(szButtons), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS,
                            "XMODELDIRX", "qxrmodel", nullptr, nullptr),
            OS_STS_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(szButtons).parent_path());
  const std::string strMarker = m_dir.File("started");
  const std::string strProgram = m_dir.File("prog2");
  ostest::WriteFile(strProgram, "#!/bin/sh\necho prog2 >> " + strMarker + "\n");
  ::chmod(strProgram.c_str(), 0755);
  ostest::WriteFile(szButtons, "<ocpbuttons>\n\t<button>\n\t\t<buttonnumber>2</buttonnumber>\n\t\t<program>" +
                                   strProgram + "</program>\n\t</button>\n</ocpbuttons>\n");
  const struct {
    const char* szWhat;
    bool bService;
    bool bStartPrograms;
    bool bStarted;
  } acase[] = {
      {"the service, asked to", true, true, true},
      {"the service, not asked to", true, false, false},
      {"a driver elsewhere", false, true, false},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szWhat);
    ::unlink(strMarker.c_str());
    ostest::ScopedEnv env("QXR_TAVTSTASVMSCANNERSERVICE", c.bService ? "1" : nullptr);
    Driver driver;
    ASSERT_TRUE(driver.Start(m_tree, "3", c.bStartPrograms));
    PnpList list(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    const std::string strEntry = PnpEntry(kSerialKnown, "f1");
    ASSERT_EQ(list->Add(strEntry.c_str(), nullptr, false), OS_STS_SUCCESS);
    ASSERT_NE(driver.Text(), "");
    ASSERT_EQ(list->SetSlotEvents(list->OwnFirstSlot(), 0, PnpEvents(Now(), "2").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(driver.Text(), PnpButton("", "2"));
    if (c.bStarted) {
      EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(strMarker); })) << driver.Unread();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_FALSE(std::filesystem::exists(strMarker));
    }
  }
}

// ----------------------------------------------------- the model's files

std::string ListDevice(const std::string& a_strSerial, const std::string& a_strWire = "usb",
                       const std::string& a_strExtra = "") {
  return "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[qx-1]]>"
         "</model>\r\n\t\t<folder><![CDATA[qxrmodel]]></folder>\r\n\t\t<vmscannerservice>true</vmscannerservice>\r\n"
         "\t\t<" +
         a_strWire + ">\r\n\t\t\t<vid>0x4b8</vid>\r\n\t\t\t<pid>0x1</pid>\r\n\t\t\t<serialnumber><![CDATA[" +
         a_strSerial + "]]></serialnumber>\r\n" + a_strExtra + "\t\t</" + a_strWire + ">\r\n\t</device>\r\n";
}

std::string ListText(const std::vector<std::string>& a_vecDevices) {
  std::string str = "<devicelist>\r\n";
  for (const std::string& strDevice : a_vecDevices) str += strDevice;
  return str + "</devicelist>\r\n";
}

// The device text of a list's device as the client writes it: the inner
// text of the record's <device> element.
std::string DeviceText(const std::string& a_strList) {
  COsDeviceList list;
  EXPECT_EQ(list.Load(true, a_strList.c_str()), OS_STS_SUCCESS);
  OsUsbFind* pos = list.GetFirst("test", __FILE__, __LINE__, true);
  OsUsbFind osusbfind = *pos;
  list.Unlock();
  osusbfind.bInUse = 1;
  char szList[2048];
  char szDevice[2048];
  EXPECT_NE(COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, szList, sizeof(szList), nullptr, false, false,
                                            nullptr, false, false, false),
            nullptr);
  EXPECT_TRUE(OsXmlGetTagData(szList, "<device>", "</device>", szDevice, sizeof(szDevice), 0, 0));
  return szDevice;
}

std::string Connected(const std::string& a_strUser, const std::string& a_strFormat, const std::string& a_strWidth,
                      const std::string& a_strHeight, const std::string& a_strDevice) {
  return monwait::OneLine("<callback><event>connected</event><username><![CDATA[" + a_strUser +
                          "]]></username><ocpgraphicformat><![CDATA[" + a_strFormat +
                          "]]></ocpgraphicformat><ocpgraphicwidth>" + a_strWidth +
                          "</ocpgraphicwidth><ocpgraphicheight>" + a_strHeight + "</ocpgraphicheight><device>" +
                          a_strDevice + "</device></callback>");
}

std::string Disconnected(const std::string& a_strUser, const std::string& a_strDevice) {
  return monwait::OneLine("<callback><event>disconnected</event><username><![CDATA[" + a_strUser +
                          "]]></username><device>" + a_strDevice + "</device></callback>");
}

std::string Monitoring(const std::string& a_strUser) {
  return "<callback><event>monitoring</event><username><![CDATA[" + a_strUser + "]]></username></callback>";
}

std::string Unregister(const std::string& a_strReason, const std::string& a_strPid) {
  return "<callback><event>unregister</event><username><![CDATA[]]></username><reason>" + a_strReason +
         "</reason><pid>" + a_strPid + "</pid></callback>";
}

std::string Record(int64_t a_i64Time, const std::string& a_strUser, const std::string& a_strSource,
                   const std::string& a_strEvent, const std::string& a_strOwner = "") {
  return "{\"timestamp\":\"" + std::to_string(a_i64Time) + "\",\"username\":\"" + a_strUser + "\",\"owner\":\"" +
         a_strOwner + "\",\"Source\":\"" + a_strSource + "\",\"Event\":\"" + a_strEvent + "\"}";
}

// The model's list: added and removed devices with the panel values of the
// inquiry file (or their defaults), the native notification beside each.
TEST_F(ClientsTest, ModelListTellsDevicesWithInquiryValues) {
  StartService();
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3new", false));
  const std::string strOne = ListText({ListDevice("A1")});
  Write(ListFile(), strOne);
  const std::string strA1 = DeviceText(strOne);
  EXPECT_EQ(driver.Text(), Connected("", "png", "64", "64", strA1)) << driver.Unread();
  EXPECT_EQ(driver.Notify(), "1|2|1|11|22");

  // The inquiry file names the panel graphic; the user list the user.
  char szInquiry[512];
  ASSERT_EQ(COsCfg::PathGet(szInquiry, sizeof(szInquiry), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_INQUIRY,
                            nullptr, nullptr, nullptr, nullptr),
            OS_STS_SUCCESS);
  Write(szInquiry,
        "{\"SystemStatus\":{\"OCPGraphicFormat\":\"bmp\",\"OCPGraphicWidth\":\"128\",\"OCPGraphicHeight\":\"\"}}");
  char szUsers[512];
  ASSERT_EQ(COsCfg::PathGet(szUsers, sizeof(szUsers), OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USERLIST, nullptr,
                            nullptr, nullptr, nullptr),
            OS_STS_SUCCESS);
  Write(szUsers, "true\r\n1\r\n\r\ncarol\r\n");
  const std::string strTwo = ListText({ListDevice("B1")});
  Write(ListFile(), strTwo);
  EXPECT_EQ(driver.Text(), Disconnected("carol", strA1));
  EXPECT_EQ(driver.Notify(), "1|2|2|11|22");
  EXPECT_EQ(driver.Text(), Connected("carol", "bmp", "128", "64", DeviceText(strTwo)));
  EXPECT_EQ(driver.Notify(), "1|2|1|11|22");
}

// Events records: one monitoring text first, buttons with their number and
// owner, other events lower-cased with their source; records older than
// the process beyond the grace period, and events while the list is
// (nearly) empty, are dropped.
TEST_F(ClientsTest, ModelEventsBecomeTexts) {
  StartService();
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3new", false, {Tag(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, "2")}));
  const std::string strList = ListText({ListDevice("A1")});
  Write(ListFile(), strList);
  ASSERT_NE(driver.Text(), "");

  Write(EventsFile(), Record(Now(), "bob", "ADF", "2", "/opt/owner"));
  EXPECT_EQ(driver.Text(), Monitoring("bob"));
  EXPECT_EQ(driver.Text(),
            "<callback><event>button</event><username><![CDATA[bob]]></username><owner><![CDATA[/opt/"
            "owner]]></owner><source>adf</source><button>2</button></callback>");
  Write(EventsFile(), Record(Now(), "bob", "Flatbed", "ScanDone"));
  EXPECT_EQ(driver.Text(),
            "<callback><event>scandone</event><username><![CDATA[bob]]></username><source>flatbed</source></callback>");
  Write(EventsFile(), Record(Now(), "dave", "", "Jam"));
  EXPECT_EQ(driver.Text(), "<callback><event>jam</event><username><![CDATA[dave]]></username></callback>");

  // Outside texts cannot end their CDATA section or add elements.
  Write(EventsFile(), Record(Now(), "ev]]>il", "", "A<B"));
  EXPECT_EQ(driver.Text(),
            "<callback><event>a&lt;b</event><username><![CDATA[ev]]]]><![CDATA[>il]]></username></callback>");
  Write(EventsFile(), Record(Now(), "dave", "", "Jam"));
  EXPECT_NE(driver.Text(), "");

  // Older than the process by more than the grace: dropped; within: told.
  Write(EventsFile(), Record(driver.i64Start - 30, "dave", "", "1"));
  EXPECT_TRUE(driver.LogHas("eventp>>> We spotted an event older than our process, skipping it..."));
  Write(EventsFile(), Record(driver.i64Start - 1, "dave", "", "Late"));
  EXPECT_EQ(driver.Text(), "<callback><event>late</event><username><![CDATA[dave]]></username></callback>");
  // A monitoring record is never too old.
  Write(EventsFile(), Record(driver.i64Start - 300, "dave", "", "monitoring"));
  EXPECT_EQ(driver.Text(), Monitoring("dave"));

  // A list file too short to hold a device: the event is dropped.
  Write(ListFile(), "<devicelist>\r\n</devicelist>\r\n");
  ASSERT_NE(driver.Text(), "");
  Write(EventsFile(), Record(Now(), "dave", "", "Lost"));
  EXPECT_TRUE(driver.LogHas("event>>> discarded (empty pnp.list file)"));
  EXPECT_EQ(driver.Text(1000), "");
}

// Without a callback (mode 4) nothing is handed out, but the scanner object
// still hears of its scanner's connection.
TEST_F(ClientsTest, PassiveClientNotifiesTheScannerObjectOnly) {
  StartService();
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "4new", false));
  const std::string strList = ListText({ListDevice("A1")});
  Write(ListFile(), strList);
  EXPECT_EQ(driver.Notify(), "1|2|1|11|22");
  EXPECT_TRUE(driver.LogHas("<DEV2DRV><callback><event>connected</event>"));
  Write(ListFile(), ListText({}));
  EXPECT_EQ(driver.Notify(), "1|2|2|11|22");
  EXPECT_EQ(driver.Text(500), "");
}

// The service gone while the uninstaller runs: one unregister text with
// the uninstaller's pid; a set-up wizard the next time sends none.
TEST_F(ClientsTest, UnregisterIsSentOnceWhileTheServiceIsGone) {
  StartService();
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3new", false));
  Write(ListFile(), ListText({ListDevice("A1")}));
  ASSERT_NE(driver.Text(), "");
  const std::string strPid = RunWizard("UNWISE");
  ASSERT_FALSE(strPid.empty());
  StopService();
  EXPECT_EQ(driver.Text(), Unregister("uninstall", strPid)) << driver.Unread();
  EXPECT_EQ(driver.Text(), Disconnected("", DeviceText(ListText({ListDevice("A1")}))));

  // Back, and gone again while the set-up wizard runs: no second one.
  m_vecWizards.back()->Kill();
  m_vecWizards.pop_back();
  ASSERT_FALSE(RunWizard("set_up_wizard").empty());
  StartService();
  Write(ListFile(), ListText({ListDevice("A2")}));
  ASSERT_NE(driver.Text(), "");
  StopService();
  EXPECT_EQ(driver.Text(), Disconnected("", DeviceText(ListText({ListDevice("A2")}))));
  EXPECT_EQ(driver.Text(1500), "");
}

TEST_F(ClientsTest, UnregisterNamesTheSetUpWizard) {
  StartService();
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3new", false));
  Write(ListFile(), ListText({ListDevice("A1")}));
  ASSERT_NE(driver.Text(), "");
  const std::string strPid = RunWizard("set_up_wizard");
  ASSERT_FALSE(strPid.empty());
  StopService();
  EXPECT_EQ(driver.Text(), Unregister("install", strPid)) << driver.Unread();
}

// A single-PC network scanner that refuses to let this PC's registration go
// (403) belongs to another PC: nothing of its model is told until a device
// of the model is added again.
TEST_F(ClientsTest, NotOwnerSilencesTheModel) {
  ostest::FakeWebIf webif;
  ASSERT_TRUE(webif.Start(false));
  ASSERT_TRUE(webif.SetSettings("{\"PCMode\":\"SINGLE\"}"));
  ASSERT_TRUE(webif.Script("DELETE", "/api/scanner/event", 403, 5));
  StartService();
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "3new", false));
  const auto Net = [&](const char* a_szSerial) {
    return ListDevice(a_szSerial, "ether", "\t\t\t<ipv4><![CDATA[" + webif.PlainAddress() + "]]></ipv4>\r\n");
  };
  // A PC id file that holds no id sends no release (its text would be the
  // request's query): the device is told as usual.
  Write(driver.strPcid, "0f1e&PCID=other");
  Write(ListFile(), ListText({Net("N0")}));
  EXPECT_EQ(driver.Text(), Connected("", "png", "64", "64", DeviceText(ListText({Net("N0")}))));
  EXPECT_TRUE(webif.Requests("DELETE", "/api/scanner/event").empty());
  EXPECT_EQ(webif.Requests("GET", "/api/config/settings").size(), 1u);

  Write(driver.strPcid, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  Write(ListFile(), ListText({Net("N0"), Net("N1")}));
  EXPECT_TRUE(driver.LogHas("event>>> disabled (not owner)")) << driver.Unread();
  const auto vecDelete = webif.Requests("DELETE", "/api/scanner/event");
  ASSERT_EQ(vecDelete.size(), 1u);
  EXPECT_EQ(vecDelete[0].strPath, "/api/scanner/event?PCID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  Write(EventsFile(), Record(Now(), "bob", "", "2"));
  EXPECT_TRUE(Eventually([&] { return driver.LogCount("event>>> disabled (not owner)") >= 2; }));
  EXPECT_EQ(driver.Text(1000), "");

  // A USB device of the model is added: told again.
  Write(ListFile(), ListText({Net("N0"), Net("N1"), ListDevice("U1")}));
  EXPECT_EQ(driver.Text(), Connected("", "png", "64", "64", DeviceText(ListText({ListDevice("U1")}))));
}

// ------------------------------------------------------ events-folder watch

class EventsFolderTest : public ClientsTest {
 protected:
  EventsFolderTest() { std::filesystem::create_directories(Filters()); }
  std::string Filters() const { return m_strShared + "/vmscannerservice/filters"; }
  // A program that appends its name to the marker file and ends.
  std::string Program(const std::string& a_strName) {
    const std::string strPath = m_dir.File(a_strName);
    ostest::WriteFile(strPath, "#!/bin/sh\necho " + a_strName + " >> " + Marker() + "\n");
    ::chmod(strPath.c_str(), 0755);
    return strPath;
  }
  std::string Marker() const { return m_dir.File("started"); }
  std::vector<std::string> Started() {
    return std::filesystem::exists(Marker()) ? ostest::SplitLines(ostest::ReadFile(Marker()))
                                             : std::vector<std::string>{};
  }
  static std::string Buttons(const std::string& a_strProgram) {
    return "<ocpbuttons>\n\t<button>\n\t\t<buttonnumber>1</buttonnumber>\n\t\t<program>" + a_strProgram +
           "</program>\n\t</button>\n</ocpbuttons>\n";
  }
  static std::string Record(const std::string& a_strProgram, const std::string& a_strEvent) {
    return "{\"timestamp\":\"" + std::to_string(Now()) + "\",\"program\":\"" + a_strProgram + "\",\"Event\":\"" +
           a_strEvent + "\"}";
  }
  // The model's buttons file, naming the program for button 1.
  void PutButtons(const std::string& a_strModel, const std::string& a_strProgram) {
    const std::string strFile = Filters() + "/" + a_strModel + ".buttons";
    ostest::WriteFile(strFile, Buttons(a_strProgram));
    ::chmod(strFile.c_str(), 0644);
  }
  // An events record of button 1, put in the lists folder at once (renamed
  // in), dated a_i64Age seconds ago (negative: ahead), with the model's
  // buttons file naming the same program. With an owner id, the record
  // belongs to that user and group.
  void Put(const std::string& a_strFile, const std::string& a_strProgram, int64_t a_i64Age = 0, mode_t a_mode = 0640,
           int a_iOwner = -1) {
    if (!a_strProgram.empty()) PutButtons(a_strFile.substr(0, a_strFile.rfind('.')), a_strProgram);
    PutRecord(a_strFile, Record(a_strProgram, "1"), a_i64Age, a_mode, a_iOwner);
  }
  void PutRecord(const std::string& a_strFile, const std::string& a_strRecord, int64_t a_i64Age = 0,
                 mode_t a_mode = 0640, int a_iOwner = -1) {
    const std::string strTemp = m_dir.File(a_strFile + ".tmp");
    ostest::WriteFile(strTemp, a_strRecord);
    ::chmod(strTemp.c_str(), a_mode);
    if (a_iOwner >= 0) {
      ASSERT_EQ(::chown(strTemp.c_str(), uid_t(a_iOwner), gid_t(a_iOwner)), 0);
    }
    if (a_i64Age != 0) {
      std::filesystem::last_write_time(strTemp,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::seconds(a_i64Age));
    }
    std::filesystem::rename(strTemp, Lists() + "/" + a_strFile);
  }

  // The scanner-service process.
  ostest::ScopedEnv m_service{"QXR_TAVTSTASVMSCANNERSERVICE", "1"};
};

// Also with two client monitors in the service process, each watching.
TEST_F(EventsFolderTest, FreshRecordsStartTheirProgramsOnce) {
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "4x2", false));
  // Two records at once: both programs.
  Put("a.events", Program("progA"));
  Put("b.events", Program("progB"));
  ASSERT_TRUE(Eventually([&] { return Started().size() >= 2; })) << driver.Unread();
  // More notifications within the window (other files change) do not
  // start them again.
  for (int i = 0; i < 3; ++i) {
    Put("c" + std::to_string(i) + ".events", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::vector<std::string> vec = Started();
  std::sort(vec.begin(), vec.end());
  EXPECT_EQ(vec, (std::vector<std::string>{"progA", "progB"}));
}

TEST_F(EventsFolderTest, OldFutureAndUntrustedRecordsStartNothing) {
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "4", false));
  Put("old.events", Program("progOld"), 4);
  Put("future.events", Program("progFuture"), -120);
  // Files that someone else could have written are refused, logged.
  Put("open.events", Program("progOpen"), 0, 0666);
  EXPECT_TRUE(driver.LogHas("events file refused, writable by others...<" + Lists() + "/open.events>"));
  if (::getuid() == 0) {
    Put("stranger.events", Program("progStranger"), 0, 0640, 54321);
    EXPECT_TRUE(driver.LogHas("events file refused, owned by another user...<" + Lists() + "/stranger.events>"));
  }
  // A fresh one after them shows the watch ran.
  Put("fresh.events", Program("progFresh"));
  ASSERT_TRUE(Eventually([&] { return !Started().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Started(), std::vector<std::string>{"progFresh"});
}

// The record says which button was pressed; only the model's trusted
// buttons file says what that button starts.
TEST_F(EventsFolderTest, ARecordStartsOnlyWhatTheTrustedButtonsFileNamesForItsButton) {
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "4", false));
  const std::string strRecordProgram = Program("progRecord");
  PutButtons("m", Program("progButtons"));
  PutButtons("w", Program("progWord"));
  // A button the file lacks, an event word, a model without a buttons file.
  PutRecord("m.events", Record(strRecordProgram, "2"));
  PutRecord("w.events", Record(strRecordProgram, "notice"));
  PutRecord("nofile.events", Record(strRecordProgram, "1"));
  // A button the file names: its program, not the record's.
  PutButtons("n", Program("progNamed"));
  PutRecord("n.events", Record(strRecordProgram, "1"));
  ASSERT_TRUE(Eventually([&] { return !Started().empty(); })) << driver.Unread();
  // One more after them all shows that every scan before it is done.
  Put("last.events", Program("progLast"));
  ASSERT_TRUE(Eventually([&] { return Started().size() >= 2; }));
  EXPECT_EQ(Started(), (std::vector<std::string>{"progNamed", "progLast"}));
}

// A named pipe is refused at once: the watch goes on to the record beside it.
TEST_F(EventsFolderTest, APipeNamedAsARecordDoesNotHoldTheWatch) {
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "4", false));
  ASSERT_EQ(::mkfifo((Lists() + "/x.events").c_str(), 0640), 0);
  Put("good.events", Program("progGood"));
  EXPECT_TRUE(Eventually([&] { return !Started().empty(); }, 5000)) << driver.Unread();
  EXPECT_EQ(Started(), std::vector<std::string>{"progGood"});
  EXPECT_TRUE(driver.LogHas("events file refused, not a plain file...<" + Lists() + "/x.events>"));
}

// A second user who may write the folders swaps hostile records and buttons
// files in and out of the names the watch reads; what the watch checks is
// what it reads, so the hostile program never runs.
TEST_F(EventsFolderTest, SwappedInFilesOfAnotherUserNeverStartTheirProgram) {
  ostest::OtherUser user;
  OSTEST_NEED_OTHER_USER(user);
  // The other user reaches the folders and may write the two of them.
  struct stat st = {};
  const std::string strRunRoot = std::filesystem::path(m_dir.Path()).parent_path().string();
  ASSERT_EQ(::stat(strRunRoot.c_str(), &st), 0);
  const mode_t modeRunRoot = st.st_mode & 07777;
  ASSERT_EQ(::chmod(strRunRoot.c_str(), modeRunRoot | 0111), 0);
  struct Restore {
    std::string str;
    mode_t mode;
    ~Restore() { ::chmod(str.c_str(), mode); }
  } restore{strRunRoot, modeRunRoot};
  for (const std::string& str : {m_dir.Path(), m_strShared, m_strShared + "/vmscannerservice", Lists(), Filters()}) {
    ASSERT_EQ(::chmod(str.c_str(), 0711), 0);
  }
  for (const std::string& str : {Lists(), Filters()}) {
    ASSERT_EQ(::chown(str.c_str(), 0, user.Gid()), 0);
    ASSERT_EQ(::chmod(str.c_str(), 0770), 0);
  }
  const std::string strHostile = Program("hostile");
  Driver driver;
  ASSERT_TRUE(driver.Start(m_tree, "4", false));
  // Root's good files, and the other user's hostile ones that name the
  // hostile program.
  const std::string strRecord = Lists() + "/s.events";
  const std::string strButtons = Filters() + "/s.buttons";
  struct Swap {
    std::string strTarget;
    std::string strGood;
    std::string strBad;
    std::string strBadText;
  } const aswap[] = {{strRecord, strRecord + ".good", strRecord + ".bad", Record(strHostile, "1")},
                     {strButtons, strButtons + ".good", strButtons + ".bad", Buttons(strHostile)}};
  const std::string strGood = Program("good");
  ostest::WriteFile(aswap[0].strGood, Record(strGood, "1"));
  ostest::WriteFile(aswap[1].strGood, Buttons(strGood));
  for (const Swap& swap : aswap) ASSERT_EQ(::chmod(swap.strGood.c_str(), 0644), 0);

  // Each round the other user puts its own file, locked, under the name;
  // a reader that opened it by name waits for the lock while the good file
  // is renamed over the name, then reads the hostile text. Then the good
  // file gets its own name back. The rounds run within the records'
  // freshness.
  const auto fnSwap = [&aswap]() {
    const struct timespec tsHeld = {0, 300 * 1000 * 1000};
    const struct timespec tsShort = {0, 50 * 1000 * 1000};
    struct timespec tsStart = {};
    struct timespec tsNow = {};
    ::clock_gettime(CLOCK_MONOTONIC, &tsStart);
    do {
      int aiFd[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        aiFd[i] = ::open(aswap[i].strBad.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        if (aiFd[i] < 0 || ::write(aiFd[i], aswap[i].strBadText.data(), aswap[i].strBadText.size()) < 0 ||
            ::fcntl(aiFd[i], F_OFD_SETLK, &fl) != 0 ||
            ::rename(aswap[i].strBad.c_str(), aswap[i].strTarget.c_str()) != 0)
          return 1;
      }
      ::nanosleep(&tsHeld, nullptr);
      for (const Swap& swap : aswap) {
        if (::rename(swap.strGood.c_str(), swap.strTarget.c_str()) != 0) return 2;
      }
      ::nanosleep(&tsShort, nullptr);
      for (int iFd : aiFd) ::close(iFd);
      ::nanosleep(&tsShort, nullptr);
      for (const Swap& swap : aswap) {
        if (::rename(swap.strTarget.c_str(), swap.strGood.c_str()) != 0) return 3;
      }
      ::clock_gettime(CLOCK_MONOTONIC, &tsNow);
    } while ((tsNow.tv_sec - tsStart.tv_sec) * 1000 + (tsNow.tv_nsec - tsStart.tv_nsec) / 1000000 < 4000);
    return 0;
  };
  EXPECT_EQ(user.Run(fnSwap), 0);
  // The good pair in place at last: the watch ran all along and starts the
  // good program.
  ASSERT_EQ(::rename(aswap[1].strGood.c_str(), strButtons.c_str()), 0);
  PutRecord("s.events", Record(strGood, "1"));
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> vec = Started();
    return std::find(vec.begin(), vec.end(), "good") != vec.end();
  })) << driver.Unread();
  const std::vector<std::string> vec = Started();
  EXPECT_EQ(std::count(vec.begin(), vec.end(), "hostile"), 0);
}

}  // namespace

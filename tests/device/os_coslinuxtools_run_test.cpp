// The real lsusb and udevadm run by the library against the umockdev
// testbed, and the network monitor on network interfaces of a testbed with
// stand-in iwgetid and iwlist tools. Each peer runs inside "unshare --mount",
// where a tmpfs over /usr/sbin supplies the tool paths this machine lacks
// (/sbin/udevadm, /sbin/iwgetid, /sbin/iwlist) or a tool is hidden.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_coslinuxtools.h"
#include "os_cosmonitorstate.h"
#include "os_cosxmltask.h"
#include "peer_checks.h"
#include "peer_process.h"
#include "support/device_test_util.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"

namespace {

constexpr char kUnshare[] = "/usr/bin/unshare";

// What a monitor reported, for the peer's checks.
struct Events {
  std::mutex mutex;
  std::vector<OsUsbFind> vec;

  static void Callback(const OsUsbFind* a_posusbfind, void* a_pvUser) {
    auto* p = static_cast<Events*>(a_pvUser);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->vec.push_back(*a_posusbfind);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return vec.size();
  }
  // Waits until that many events came (5 s at most).
  bool WaitFor(size_t a_sizeCount) {
    for (int i = 0; i < 500 && Count() < a_sizeCount; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count() >= a_sizeCount;
  }
  OsUsbFind At(size_t a_size) {
    std::lock_guard<std::mutex> lock(mutex);
    return vec.at(a_size);
  }
};

ostest::PeerChecks g_checks;
void Expect(bool a_bOk, const std::string& a_strWhat) { g_checks.Expect(a_bOk, a_strWhat); }

bool Contains(const std::string& a_strText, const std::string& a_strPart) {
  return a_strText.find(a_strPart) != std::string::npos;
}

void WriteTool(const std::string& a_strPath, const std::string& a_strScript) {
  ostest::WriteFile(a_strPath, "#!/bin/sh\n" + a_strScript);
  ::chmod(a_strPath.c_str(), 0755);
}

// A tmpfs over /usr/sbin (/sbin on this system) with udevadm linked in at
// the design's path; false when it cannot be mounted.
bool SupplySbin() {
  if (::mount("none", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0) {
    std::printf("FAIL mount tmpfs: %s\n", std::strerror(errno));
    return false;
  }
  return ::symlink("/usr/bin/udevadm", "/usr/sbin/udevadm") == 0;
}

std::string ListFile(const devtest::Cfg& a_cfg, const char* a_szName) {
  return ostest::ReadFile(a_cfg.Lists() + "/" + a_szName);
}

int Done(const ostest::TestLog* a_plog = nullptr) { return g_checks.Done(a_plog); }

OS_TEST_PEER(linuxtools_usb) {
  if (!SupplySbin()) return Done();
  // In a sanitizer build the tools inherit its runtime through the preload:
  // their leaks at exit are not ours to report.
  ostest::ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=0");
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  ostest::TempDir dir;
  devtest::Cfg cfg(dir.Path());
  // The store keeps the text's pointer.
  static const std::string s_strOn = "1";
  cfg.Set(static_cast<EOSCFGTAG>(OS_CFGTAG_FORCEUSELSUSB), s_strOn);
  OsMonitorSetServiceRunning(true);
  char szPath[256];
  Expect(OsLinuxToolPath(OS_LINUXTOOL_UDEVADM, szPath, sizeof(szPath)) == OS_STS_SUCCESS &&
             std::strcmp(szPath, "/sbin/udevadm") == 0,
         std::string("udevadm at the design's path: ") + szPath);
  {
    ostest::UsbTestbed testbed;
    ostest::UsbTestbed::Device devA;
    devA.u16Vid = 0x3a5e;
    devA.u16Pid = 0x0101;
    const int iA = testbed.Plug(devA);
    // The drivers' devices: both scanners and, so that the last block of
    // lsusb's output shows, the root hub.
    COsDeviceList known;
    for (uint32_t u32Pid : {0x0101u, 0x0202u}) {
      OsUsbFind o = devtest::Device(OS_USBWIRE_USB, 0x3a5e, u32Pid, "");
      std::snprintf(o.szFolder, sizeof(o.szFolder), "qxr_%x", u32Pid);
      known.LinkCreate(&o);
    }
    OsUsbFind oHub = devtest::Device(OS_USBWIRE_USB, 0x1d6b, 0x0002, "");
    std::snprintf(oHub.szFolder, sizeof(oHub.szFolder), "qxr_hub");
    known.LinkCreate(&oHub);
    COsDeviceList list;
    Events events;
    COsLinuxUdevadm udevadm(&known);
    Expect(udevadm.MonitorStart(COsLinuxUdevadm::kModeUsb, &list, Events::Callback, &events), "start");
    // The listing: the plugged scanner and, last in lsusb's output, the root hub.
    std::string str = ListFile(cfg, "usb.list");
    Expect(Contains(str, "<pid>0x101</pid>"), "listed scanner in usb.list: " + str);
    Expect(Contains(str, "<vid>0x1d6b</vid>"), "root hub, the listing's last device, in usb.list");
    Expect(Contains(str, "SN0001"), "serial number from the listing");
    Expect(events.Count() == 2, "two listed devices reported");
    // udevadm needs a moment to subscribe before the next plug.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ostest::UsbTestbed::Device devB = devA;
    devB.u16Pid = 0x0202;
    devB.strSerial = "SN0002";
    testbed.Plug(devB);
    Expect(events.WaitFor(3), "plug event");
    testbed.Unplug(iA);
    Expect(events.WaitFor(4), "unplug event");
    if (events.Count() >= 4) {
      Expect(events.At(2).lPnp == 1 && events.At(2).lPid == 0x0202, "plug of the second scanner");
      Expect(events.At(3).lPnp == 2 && events.At(3).lPid == 0x0101, "unplug of the first scanner");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    str = ListFile(cfg, "usb.list");
    Expect(Contains(str, "<pid>0x202</pid>"), "plugged scanner in usb.list: " + str);
    Expect(!Contains(str, "<pid>0x101</pid>"), "unplugged scanner gone from usb.list");
    Expect(Contains(str, "<vid>0x1d6b</vid>"), "root hub kept in usb.list");
    udevadm.MonitorStop();
  }
  OsMonitorSetServiceRunning(false);
  return Done(&log);
}

// A network interface on the testbed: its sysfs record and "add" uevent.
bool AddNet(UMockdevTestbed* a_ptestbed, const std::string& a_strName, int a_iIndex, const std::string& a_strType,
            const std::vector<std::string>& a_vecProperties) {
  std::string str = "P: /devices/virtual/net/" + a_strName + "\nE: SUBSYSTEM=net\nE: INTERFACE=" + a_strName +
                    "\nE: IFINDEX=" + std::to_string(a_iIndex) + "\n";
  for (const std::string& s : a_vecProperties) str += "E: " + s + "\n";
  str += "A: type=" + a_strType + "\nA: ifindex=" + std::to_string(a_iIndex) + "\n";
  GError* perror = nullptr;
  if (!umockdev_testbed_add_from_string(a_ptestbed, str.c_str(), &perror)) {
    std::printf("FAIL add %s: %s\n", a_strName.c_str(), perror ? perror->message : "?");
    if (perror) g_error_free(perror);
    return false;
  }
  return true;
}

void RemoveNet(UMockdevTestbed* a_ptestbed, const std::string& a_strName) {
  const std::string strPath = "/sys/devices/virtual/net/" + a_strName;
  umockdev_testbed_uevent(a_ptestbed, strPath.c_str(), "remove");
  umockdev_testbed_remove_device(a_ptestbed, strPath.c_str());
}

OS_TEST_PEER(linuxtools_nic) {
  if (!SupplySbin()) return Done();
  WriteTool("/usr/sbin/iwgetid", "echo \"$1     ESSID:\\\"Home Net\\\"\"\n");
  WriteTool("/usr/sbin/iwlist",
            "[ \"$2 $3\" = \"scanning last\" ] || exit 1\n"
            "echo \"$1     Scan completed :\"\n"
            "echo '          Cell 01 - Address: 02:00:00:00:01:00'\n"
            "echo '                    ESSID:\"Home Net\"'\n"
            "echo '          Cell 02 - Address: 02:00:00:00:02:00'\n"
            "printf '                    ESSID:\"Caf\\303\\251 \"quoted\"\"\\n'\n");
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  ostest::TempDir dir;
  devtest::Cfg cfg(dir.Path());
  OsMonitorSetServiceRunning(true);
  const std::string strNicList = cfg.Lists() + "/nic.list";
  {
    UMockdevTestbed* ptestbed = umockdev_testbed_new();
    // A list of the caller's: the network monitor keeps its own and leaves
    // this one as it is.
    auto* plistCaller = new COsDeviceList;
    OsUsbFind o = devtest::Device(OS_USBWIRE_USB, 0x3a5e, 0x0101, "KEEP");
    plistCaller->LinkCreate(&o);
    Events events;
    COsLinuxUdevadm udevadm(nullptr);
    Expect(udevadm.MonitorStart(COsLinuxUdevadm::kModeNet, plistCaller, Events::Callback, &events), "start");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The first nic.list cannot be written: a folder stands in its place.
    for (size_t size = 1; size != std::string::npos; size = strNicList.find('/', size + 1))
      ::mkdir(strNicList.substr(0, size).c_str(), 0770);
    Expect(::mkdir(strNicList.c_str(), 0770) == 0, "a folder in nic.list's place");
    AddNet(ptestbed, "enp3s0", 2, "1", {"ID_NET_NAME_MAC=enx020000000001", "ID_MODEL_FROM_DATABASE=Fake Ethernet"});
    Expect(events.WaitFor(1), "add of enp3s0");
    if (events.Count() >= 1)
      Expect(events.At(0).eosusbwire == OS_USBWIRE_ETHER, "enp3s0 is Ethernet by its type, not its name");
    ::rmdir(strNicList.c_str());
    // A loopback-type interface never completes; its removal does, and it
    // changes nothing in the text: the file that was never written is
    // written now.
    AddNet(ptestbed, "ghost0", 3, "772", {});
    RemoveNet(ptestbed, "ghost0");
    Expect(events.WaitFor(2), "removal of ghost0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string str = ostest::ReadFile(strNicList);
    Expect(Contains(str, "<![CDATA[enp3s0]]>") && Contains(str, "<iftype>6</iftype>") &&
               Contains(str, "<ether>true</ether>") && Contains(str, "<![CDATA[Fake Ethernet]]>"),
           "nic.list written once it could be: " + str);
    AddNet(ptestbed, "wlp2s0", 4, "1", {"DEVTYPE=wlan", "ID_NET_NAME_MAC=enx020000000002"});
    Expect(events.WaitFor(3), "add of wlp2s0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    str = ostest::ReadFile(strNicList);
    Expect(Contains(str, "<iftype>71</iftype>") && Contains(str, "<wifi>true</wifi>"), "Wi-Fi interface: " + str);
    Expect(Contains(str, "<![CDATA[Home Net]]>") && Contains(str, "<![CDATA[486f6d65204e6574]]>"), "first network");
    Expect(Contains(str, "<![CDATA[Caf\xc3\xa9 \"quoted\"]]>") &&
               Contains(str, "<![CDATA[436166c3a9202271756f74656422]]>"),
           "second network, two digits a byte");
    const size_t sizeConnected = str.find("<connected>true</connected>");
    Expect(sizeConnected != std::string::npos &&
               str.find("<connected>true</connected>", sizeConnected + 1) == std::string::npos &&
               Contains(str, "<connected>false</connected>"),
           "only the current network is connected");
    // A second Ethernet interface, then its removal: the first one stays.
    AddNet(ptestbed, "enp4s0", 5, "1", {"ID_NET_NAME_MAC=enx020000000003"});
    Expect(events.WaitFor(4), "add of enp4s0");
    RemoveNet(ptestbed, "enp4s0");
    Expect(events.WaitFor(5), "removal of enp4s0");
    if (events.Count() >= 5)
      Expect(events.At(4).lPnp == 2 && events.At(4).eosusbwire == OS_USBWIRE_ETHER, "removal reported");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    str = ostest::ReadFile(strNicList);
    Expect(!Contains(str, "enp4s0") && Contains(str, "enp3s0") && Contains(str, "wlp2s0"),
           "enp4s0 gone, enp3s0 and wlp2s0 kept: " + str);
    udevadm.MonitorStop();
    OsUsbFind* p = plistCaller->GetFirst("test", __FILE__, __LINE__, true);
    Expect(p != nullptr && std::strcmp(p->szSerialNumber, "KEEP") == 0, "the caller's list is intact");
    plistCaller->Unlock();
    delete plistCaller;
    g_object_unref(ptestbed);
  }
  OsMonitorSetServiceRunning(false);
  return Done(&log);
}

// The networks iwlist shows, as it prints their names (escapes and all),
// and the bytes each one is.
struct IwlistName {
  const char* szWhat;
  const char* szPrinted;  // between the quotes of ESSID:"..."
  const char* szHex;
  const char* szAfter = "";      // what iwlist prints after the closing quote
  const char* szText = nullptr;  // the name's CDATA text, when not its bytes
};
const IwlistName kaiwlistname[] = {
    {"non-ASCII bytes are escapes", R"(B\xC3\xBCro)", "42c3bc726f"},
    {"plain text", "Home Net", "486f6d65204e6574"},
    {"a backslash that starts no escape is itself", R"(a\b\x4)", "615c625c7834"},
    {"an escaped backslash keeps the escape-like text after it", R"(\x5Cx41z)", "5c7834317a"},
    {"escape-like text at the end, printed as it is", R"(net\x41)", "6e65745c783431"},
    {"a backslash at the end is never escaped", R"(a\x5C)", "615c783543"},
    {"lower-case digits are never an escape", R"(\xc3\xbc)", "5c7863335c786263"},
    {"control bytes are escapes", R"(tab\x09\x7F)", "746162097f"},
    {"a hidden network's NUL bytes", R"(\x00\x00\x00)", "000000"},
    {"quotes inside the name, an index after it", R"(say "hi")", "7361792022686922", " [2]"},
    {"a name from the air ends no CDATA section and holds only what XML allows", R"(a]]>b\x01\xFF)", "615d5d3e6201ff",
     "", "a]]]]><![CDATA[>b??"},
};

// The visible networks of one interface in nic.list, from stand-ins that
// print as iwgetid (the name as it is) and iwlist (the name escaped) do.
OS_TEST_PEER(linuxtools_ssids) {
  if (::mount("none", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0) {
    std::printf("FAIL mount tmpfs: %s\n", std::strerror(errno));
    return Done();
  }
  WriteTool("/usr/sbin/iwgetid", "printf '%s     ESSID:\"B\\303\\274ro\"\\n' \"$1\"\n");
  std::string strScan = "[ \"$2 $3\" = \"scanning last\" ] || exit 1\ncat <<'EOF'\nwlp2s0     Scan completed :\n";
  int iCell = 1;
  for (const IwlistName& name : kaiwlistname) {
    char szCell[128];
    std::snprintf(szCell, sizeof(szCell), "          Cell %02d - Address: 02:00:00:00:%02x:00\n", iCell, iCell);
    ++iCell;
    strScan += szCell;
    strScan += std::string("                    ESSID:\"") + name.szPrinted + "\"" + name.szAfter + "\n";
  }
  WriteTool("/usr/sbin/iwlist", strScan + "EOF\n");
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  {
    COsXmlTask task(nullptr, 65536u);
    task.BeginFragment("niclist", 0);
    task.OpenElement("nic", 1);
    COsLinuxUdevadm udevadm(nullptr);
    udevadm.AddSsids("wlp2s0", &task);
    task.CloseElement("nic");
    task.EndFragment("niclist");
    const std::string str = task.GetText();
    std::vector<std::string> vecHex;
    std::vector<std::string> vecConnected;
    std::vector<std::string> vecText;
    for (size_t size = str.find("<ssidname><![CDATA["); size != std::string::npos;
         size = str.find("<ssidname><![CDATA[", size + 1)) {
      const size_t sizeStart = size + std::strlen("<ssidname><![CDATA[");
      vecText.push_back(str.substr(sizeStart, str.find("]]></ssidname>", sizeStart) - sizeStart));
    }
    for (size_t size = str.find("<ssidnamehex><![CDATA["); size != std::string::npos;
         size = str.find("<ssidnamehex><![CDATA[", size + 1)) {
      const size_t sizeStart = size + std::strlen("<ssidnamehex><![CDATA[");
      vecHex.push_back(str.substr(sizeStart, str.find("]]>", sizeStart) - sizeStart));
      const size_t sizeConnected = str.find("<connected>", sizeStart) + std::strlen("<connected>");
      vecConnected.push_back(str.substr(sizeConnected, str.find('<', sizeConnected) - sizeConnected));
    }
    const size_t sizeCount = sizeof(kaiwlistname) / sizeof(kaiwlistname[0]);
    Expect(vecHex.size() == sizeCount, "one network a cell: " + str);
    for (size_t i = 0; i < vecHex.size() && i < sizeCount; ++i) {
      Expect(vecHex[i] == kaiwlistname[i].szHex,
             std::string(kaiwlistname[i].szWhat) + ": " + kaiwlistname[i].szPrinted + " gave " + vecHex[i]);
      if (kaiwlistname[i].szText != nullptr && i < vecText.size())
        Expect(vecText[i] == kaiwlistname[i].szText, std::string(kaiwlistname[i].szWhat) + ": text " + vecText[i]);
      Expect(vecConnected[i] == (i == 0 ? "true" : "false"),
             std::string(kaiwlistname[i].szWhat) + ": connected " + vecConnected[i]);
    }
    Expect(Contains(str, "<ssidname><![CDATA[B\xc3\xbcro]]></ssidname>") &&
               Contains(str, "<ssidprofile><![CDATA[B\xc3\xbcro]]></ssidprofile>"),
           "the name's text is its bytes: " + str);
  }
  return Done(&log);
}

// No udevadm anywhere on the list: the start fails in bounded time.
OS_TEST_PEER(linuxtools_notool) {
  if (::mount("none", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0 ||
      ::mount("/dev/null", "/usr/bin/udevadm", nullptr, MS_BIND, nullptr) != 0) {
    std::printf("FAIL mount: %s\n", std::strerror(errno));
    return Done();
  }
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  for (int32_t i32Mode : {COsLinuxUdevadm::kModeUsb, COsLinuxUdevadm::kModeNet}) {
    COsDeviceList list;
    COsLinuxUdevadm udevadm(nullptr);
    const auto start = std::chrono::steady_clock::now();
    Expect(!udevadm.MonitorStart(i32Mode, &list, nullptr, nullptr), "start fails without udevadm");
    Expect(std::chrono::steady_clock::now() - start < std::chrono::seconds(5), "and fails at once");
  }
  return Done(&log);
}

class LinuxToolsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!ostest::UsbTestbed::Available(&strWhy)) GTEST_SKIP() << strWhy;
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    if (::access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no unshare";
  }

  // Runs the peer in a mount namespace of its own; its output.
  std::string Run(const char* a_szPeer) {
    ostest::PeerProcess peer;
    EXPECT_TRUE(peer.StartWrapped({kUnshare, "--mount", "--propagation", "private"}, a_szPeer, {}));
    std::string strOut;
    for (std::string str = peer.ReadLine(); !str.empty(); str = peer.ReadLine()) strOut += str + "\n";
    EXPECT_EQ(ostest::ExitCodeOf(peer.Reap()), 0) << strOut;
    return strOut;
  }
};

TEST_F(LinuxToolsRun, LsUsbAndUdevadmKeepUsbListCurrent) {
  const std::string str = Run("linuxtools_usb");
  EXPECT_NE(str.find("DONE 0"), std::string::npos) << str;
}

TEST_F(LinuxToolsRun, NetworkMonitorWritesNicList) {
  const std::string str = Run("linuxtools_nic");
  EXPECT_NE(str.find("DONE 0"), std::string::npos) << str;
}

TEST_F(LinuxToolsRun, NetworkNamesAreTheBytesTheToolsStandFor) {
  const std::string str = Run("linuxtools_ssids");
  EXPECT_NE(str.find("DONE 0"), std::string::npos) << str;
}

TEST_F(LinuxToolsRun, MissingUdevadmFailsTheStart) {
  const std::string str = Run("linuxtools_notool");
  EXPECT_NE(str.find("DONE 0"), std::string::npos) << str;
}

}  // namespace

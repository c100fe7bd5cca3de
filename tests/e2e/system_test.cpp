// The whole system at once: the scanner service (a peer in a network
// namespace), two driver processes as its clients, the real host program
// with the scanner driver, a fake USB scanner on this program's umockdev
// testbed and two network scanners published from namespaces of their own.
// Each step is seen by every process; at the end nothing is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_link.h"
#include "internal/cfg/coscfgenv_cfg.h"  // the registry's root folder for the service
#include "mdns_netns.h"
#include "os_coscfg.h"
#include "os_coscfgpath.h"
#include "os_cosencode.h"
#include "os_cosmonitor.h"
#include "os_cossync.h"
#include "os_cosusbvms.h"
#include "osp_namedsync.h"   // one private folder of named objects for the service and its clients
#include "osp_stillimage.h"  // the USB layer's static tear-down
#include "peer_process.h"
#include "scanner_driver_tasks.h"
#include "test_digest.h"
#include "test_files.h"
#include "test_log.h"
#include "test_models.h"
#include "usb_testbed.h"
#include "../monitor/support/monitor_service_util.h"
#include "../monitor/support/monitor_test_util.h"
#include "../monitor/support/monitor_wait_util.h"

namespace {

using monwait::Say;
using ostest::UsbTestbed;

constexpr char kFamily[] = "qxrfam";
constexpr int kButton = 3;
constexpr char kShm[] = "/dev/shm";

// The adapters of the namespace as the service must see them through the
// testbed's /sys (read while /sys is still the namespace's own).
void MirrorAdaptersInto(const char* a_szTestbedRoot) {
  for (const auto& pair : montest::NetAttributes()) {
    const std::filesystem::path path = std::filesystem::path(a_szTestbedRoot) / "sys" / pair.first;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << pair.second;
  }
}

}  // namespace

// The scanner service: a service-mode monitor on a private tree, watching
// USB (the test's testbed) and the network of its namespace, the test model
// installed as the family's driver. Arguments: the folder of named objects,
// the system folder (this program installed there as the service's).
// Lines out: "log|", "buttons|", "events|", "shared|" paths,
// "state|...", "text|<callback>", "caches|<wire>:<serial>;...". Commands:
// "go" (the buttons file is there), "caches", "quit".
OS_TEST_PEER(e2e_service) {
  const char* szTestbed = std::getenv("UMOCKDEV_DIR");
  if (std::getenv("LD_PRELOAD") == nullptr && szTestbed != nullptr) MirrorAdaptersInto(szTestbed);
  if (!montest::TakePreloadBack("e2e_service", argc, argv)) {
    Say("state|failed to run again");
    return 1;
  }
  if (argc < 3) return 2;
  osp::NamedSyncSetRootForTests(argv[1]);
  // A button's program is started by the scanner service only.
  ::setenv("QXR_TAVTSTASVMSCANNERSERVICE", "1", 1);
  ::setenv("OSTEST_TIME_DIVISOR", "20", 1);
  ostest::TestMem mem;
  ostest::TestLog log(0x200d);
  montest::Tree tree;
  coscfgenv::RegistrySetRootFolder((tree.dir.Path() + "/registry").c_str());
  // The system folder the clients see, where this program is installed as
  // the service's.
  const std::string strSystem = argv[2];
  tree.Set(OS_CFGTAG_SYSTEMDIRECTORY, strSystem);
  tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "100");
  tree.Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "300");
  ostest::InstallModel(TEST_MODELS_ROOT, "qxrbtn", strSystem, kFamily);
  montest::ShortDiscovery(&tree);
  Say("log|" + log.Path());
  Say("buttons|" + montest::FamilyFile(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS, kFamily));
  Say("events|" + montest::FamilyFile(OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS, kFamily));
  Say("shared|" + tree.strShared);
  char szLine[256];
  if (std::fgets(szLine, sizeof(szLine), stdin) == nullptr) return 1;
  // The service program's instance object, by which its clients know it
  // runs, made as the service program makes it.
  COsSync ossyncInstance;
  if (OsUsbVmScannerServiceObjectCreate(&ossyncInstance) != OS_STS_SUCCESS) return 4;
  {
    montest::Monitor mon(OS_MONITOR_MODE_SERVICE, tree);
    COsMonitorImpl* p = mon.p;
    if (p == nullptr) {
      Say("state|failed");
      return 1;
    }
    montest::StartFamilyService(&mon, kFamily, OS_MONITORMASK_USB | OS_MONITORMASK_MDNS);
    while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
      const std::string strLine(szLine, std::strcspn(szLine, "\r\n"));
      if (strLine == "quit") break;
      if (strLine == "caches") Say("caches|" + montest::CachesText(p));
    }
    mon->MonitorStop();
    montest::ServiceMonitor() = nullptr;
  }
  ossyncInstance.Close();
  osp::StiShutdown();
  coscfgenv::RegistrySetRootFolder(nullptr);
  Say("state|ended");
  return 0;
}

// A driver process: a client-mode monitor of the family on the service's
// tree. Arguments: shared root, system folder, folder of named objects.
// Lines out: "state|started", "text|<callback>", "state|ended". Command:
// "quit".
OS_TEST_PEER(e2e_driver) {
  if (argc < 4) return 2;
  osp::NamedSyncSetRootForTests(argv[3]);
  ostest::TestMem mem;
  ostest::TestLog log(0x5);
  Say("log|" + log.Path());
  static const char s_aszVersion[7][16] = {"1", "0", "0", "1", "1", "1", "2024"};
  COsCfg* poscfg = new COsCfg("e2edriver", OS_CFGENTITY_APPUTILITY, nullptr, s_aszVersion, false, "");
  const std::string strShared = argv[1], strLegacy = strShared + "/legacy", strSystem = argv[2];
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, strLegacy.c_str());
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, strSystem.c_str());
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, kFamily);
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_USERNAME, "alice");
  poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, "/home/alice/log");
  {
    COsMonitor monitor(OS_MONITOR_MODE_CLIENT, nullptr, "e2e", monwait::SayText, nullptr, false, nullptr, 0, true,
                       false);
    Say(monitor.MonitorStart(false) ? "state|started" : "state|failed");
    char szLine[256];
    while (std::fgets(szLine, sizeof(szLine), stdin) != nullptr) {
      if (std::strncmp(szLine, "quit", 4) == 0) break;
    }
    monitor.MonitorStop();
  }
  delete poscfg;
  Say("state|ended");
  return 0;
}

namespace {

// A process of the test and the lines it writes.
struct Peer {
  ostest::PeerProcess process;
  std::unique_ptr<monwait::PeerLines> plines;
  std::string strLog;
  std::vector<std::string> vecTexts;  // taken from the lines, not yet matched

  void Follow() { plines = std::make_unique<monwait::PeerLines>(&process); }
  // What it said and logged, for a failure.
  std::string History() {
    std::string str;
    for (const std::string& strText : vecTexts) str += strText + "\n";
    if (plines) str += plines->Unread();
    if (!strLog.empty() && std::filesystem::exists(strLog)) str += "\n--- log ---\n" + ostest::ReadFile(strLog);
    return str;
  }
  // The first text holding every part, waiting for it if need be; texts
  // that do not match stay for later waits. "" when none came in the time.
  std::string TextWith(const std::vector<std::string>& a_vecParts, int a_iTimeoutMs = 30000) {
    const auto Matches = [&](const std::string& str) {
      return std::all_of(a_vecParts.begin(), a_vecParts.end(),
                         [&](const std::string& strPart) { return str.find(strPart) != std::string::npos; });
    };
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    for (;;) {
      const auto it = std::find_if(vecTexts.begin(), vecTexts.end(), Matches);
      if (it != vecTexts.end()) {
        std::string str = *it;
        vecTexts.erase(it);
        return str;
      }
      const auto msLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
      if (msLeft.count() <= 0) return "";
      const std::string str = plines->Take("text|", int(msLeft.count()));
      if (str.empty()) return "";
      vecTexts.push_back(str);
    }
  }
  // Asks it to end and answers whether it said so and exited cleanly.
  bool Quit() {
    if (!plines) return true;
    process.WriteLine("quit");
    const bool bEnded = plines->Take("state|", 30000) == "ended";
    const int iCode = ostest::ExitCodeOf(process.End());
    plines.reset();
    return bEnded && iCode == 0;
  }
};

std::string Serial(const std::string& a_str) { return "<serialnumber><![CDATA[" + a_str + "]]></serialnumber>"; }

const std::string kConnected = "<event>connected</event>";
const std::string kDisconnected = "<event>disconnected</event>";

// The pids of every process below this one.
std::set<pid_t> Descendants() {
  std::map<pid_t, pid_t> mapParent;
  if (DIR* pdir = ::opendir("/proc")) {
    while (const dirent* pent = ::readdir(pdir)) {
      const pid_t pid = std::atoi(pent->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string str((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t pos = str.rfind(')');
      if (pos == std::string::npos) continue;
      std::istringstream fields(str.substr(pos + 2));
      char chState = 0;
      pid_t pidParent = 0;
      fields >> chState >> pidParent;
      mapParent[pid] = pidParent;
    }
    ::closedir(pdir);
  }
  std::set<pid_t> set{::getpid()};
  for (bool bGrew = true; bGrew;) {
    bGrew = false;
    for (const auto& [pid, pidParent] : mapParent) {
      if (set.count(pidParent) && set.insert(pid).second) bGrew = true;
    }
  }
  set.erase(::getpid());
  return set;
}

// Every file below a folder (relative names); the folders that hold them
// are no objects.
std::vector<std::string> Files(const std::string& a_strFolder) {
  std::vector<std::string> vec;
  std::error_code ec;
  if (!std::filesystem::exists(a_strFolder, ec)) return vec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(a_strFolder, ec))
    if (!entry.is_directory()) vec.push_back(std::filesystem::relative(entry.path(), a_strFolder).string());
  std::sort(vec.begin(), vec.end());
  return vec;
}

// Whether some open file description holds a lock on the file (a write
// lock of the whole file is refused then).
bool Locked(const std::string& a_strPath) {
  const int fd = ::open(a_strPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool bLocked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return bLocked;
}

// Whether the name holds the id as a whole word: a number not inside a
// longer one.
bool Names(const std::string& a_strName, const std::string& a_strId) {
  for (size_t pos = a_strName.find(a_strId); pos != std::string::npos; pos = a_strName.find(a_strId, pos + 1)) {
    const bool bBefore = pos > 0 && std::isdigit(static_cast<unsigned char>(a_strName[pos - 1]));
    const size_t posEnd = pos + a_strId.size();
    const bool bAfter = posEnd < a_strName.size() && std::isdigit(static_cast<unsigned char>(a_strName[posEnd]));
    if (!bBefore && !bAfter) return true;
  }
  return false;
}

// Files of that name below a folder.
std::vector<std::string> FilesNamed(const std::string& a_strFolder, const std::string& a_strSuffix) {
  std::vector<std::string> vec;
  for (const std::string& str : Files(a_strFolder)) {
    if (str.size() >= a_strSuffix.size() &&
        str.compare(str.size() - a_strSuffix.size(), a_strSuffix.size(), a_strSuffix) == 0)
      vec.push_back(a_strFolder + "/" + str);
  }
  return vec;
}

// The SHA-256 of the testbed's pattern stream's first bytes, in hex.
std::string PatternDigest(uint64_t a_u64Bytes) {
  return ostest::StreamSha256Hex(a_u64Bytes, [](uint64_t a_u64At, uint8_t* a_pu8, size_t a_size) {
    for (size_t i = 0; i < a_size; i++) a_pu8[i] = UsbTestbed::PatternByte(a_u64At + i);
  });
}

// The parent's side of the real host with the scanner driver, over TCP.
class Host {
 public:
  explicit Host(const std::vector<std::string>& a_vecEnv) : m_link(HostLink::kTcp) {
    std::vector<std::string> vecEnv = {"QXR_LOGDIR=" + m_dir.Path(), "QXR_SHGETFOLDERPATH=" + m_dir.Path()};
    vecEnv.insert(vecEnv.end(), a_vecEnv.begin(), a_vecEnv.end());
    if (m_link.Listen())
      m_pid = m_link.SpawnHost(TAVROKHOST_PATH, SCANNER_DRIVER_PATH, scannerdriver::kEntry, ::getpid(), {}, vecEnv);
    m_bConnected = m_pid > 0 && m_link.Accept(30000);
  }
  ~Host() { End(); }
  bool Connected() const { return m_bConnected; }
  pid_t Pid() const { return m_pid; }
  const std::string& Folder() const { return m_dir.Path(); }

  // The reply to the task: its envelope up to "</task>", "" when none came.
  std::string Ask(const std::string& a_strTask, int a_iTimeoutMs = 30000) {
    if (!m_link.Send(a_strTask)) return "";
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    for (;;) {
      const size_t size = m_strIn.find("</task>");
      if (size != std::string::npos) {
        std::string str = m_strIn.substr(0, size + 7);
        m_strIn.erase(0, size + 7);
        while (!m_strIn.empty() && (m_strIn[0] == '\n' || m_strIn[0] == '\r')) m_strIn.erase(0, 1);
        return str;
      }
      if (std::chrono::steady_clock::now() >= tEnd || !m_link.Receive(&m_strIn, 1000)) {
        if (std::chrono::steady_clock::now() >= tEnd) return "";
      }
    }
  }
  // The connection closed, the host must end by itself: its exit code, -1
  // when it had to be killed.
  int End() {
    if (m_pid <= 0) return m_iExit;
    m_link.Close();
    m_link.Withdraw();
    m_iExit = -1;
    for (int i = 0; i < 3000; ++i) {
      int iStatus = 0;
      if (::waitpid(m_pid, &iStatus, WNOHANG) == m_pid) {
        m_iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        m_pid = -1;
        return m_iExit;
      }
      ::usleep(10000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return m_iExit;
  }
  std::string Log() {
    std::string str;
    for (const std::string& strPath : FilesNamed(m_dir.Path(), ".log")) str += ostest::ReadFile(strPath);
    return str;
  }

 private:
  ostest::TempDir m_dir;
  HostLink m_link;
  pid_t m_pid = -1;
  int m_iExit = -1;
  bool m_bConnected = false;
  std::string m_strIn;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!UsbTestbed::Available(&strWhy)) GTEST_SKIP() << strWhy;
    m_ptestbed = std::make_unique<UsbTestbed>();
    m_strPreload = std::getenv("LD_PRELOAD") != nullptr ? std::getenv("LD_PRELOAD") : "";
    m_preload.Move();
    if (!m_rig.Usable(&strWhy)) GTEST_SKIP() << strWhy;
    ASSERT_TRUE(m_rig.AddNamespace("svc", "10.77.0.2/24"));
    ASSERT_TRUE(m_rig.AddNamespace("scn1", "10.77.0.11/24"));
    ASSERT_TRUE(m_rig.AddNamespace("scn2", "10.77.0.12/24"));
    m_strNamed = m_dir.File("named");
    ASSERT_EQ(::mkdir(m_strNamed.c_str(), 0700), 0);

    // The service runs from a copy of this program where its program is
    // installed: the clients find it by that file.
    m_strSystem = m_dir.File("system");
    const std::string strServiceProgram = m_strSystem + "/vmscannerservice/vmscannerservice";
    std::filesystem::create_directories(std::filesystem::path(strServiceProgram).parent_path());
    std::filesystem::copy_file(ostest::TestProgram(), strServiceProgram);
    ASSERT_EQ(::chmod(strServiceProgram.c_str(), 0755), 0);
    ASSERT_TRUE(m_service.process.StartWrapped({"/usr/sbin/ip", "netns", "exec", m_rig.Ns("svc"), "/bin/sh", "-c",
                                                "shift; exec \"$0\" \"$@\"", strServiceProgram},
                                               "e2e_service", {m_strNamed, m_strSystem}));
    m_service.Follow();
    monwait::PeerLines& lines = *m_service.plines;
    m_strLog = lines.Take("log|");
    m_strButtons = lines.Take("buttons|");
    m_strEvents = lines.Take("events|");
    m_strShared = lines.Take("shared|");
    ASSERT_FALSE(m_strShared.empty()) << History();
    // The button's program: one line per start into a file.
    m_strProgram = m_dir.File("button_program");
    m_strStarts = m_dir.File("starts");
    ASSERT_TRUE(montest::WriteStartRecorder(m_strProgram));
    std::filesystem::create_directories(std::filesystem::path(m_strButtons).parent_path());
    montest::WriteButtons(m_strButtons, kButton, m_strProgram, m_strStarts, "scan to file");
    m_service.process.WriteLine("go");
    ASSERT_EQ(lines.Take("state|", 30000), "started") << History();

    for (Peer& driver : m_drivers) {
      ASSERT_TRUE(driver.process.Start("e2e_driver", {m_strShared, m_strSystem, m_strNamed}));
      driver.Follow();
      driver.strLog = driver.plines->Take("log|");
      ASSERT_EQ(driver.plines->Take("state|", 30000), "started") << History();
    }
  }
  void TearDown() override {
    for (Peer& driver : m_drivers) EXPECT_TRUE(driver.Quit());
    if (m_service.plines) {
      EXPECT_TRUE(m_service.Quit()) << History();
    }
    m_rig.TearDown();
    m_preload.Restore();
  }

  std::string History() {
    std::string str = m_service.History();
    str += "\n--- tasks ---\n";
    for (const ostest::ModelTask& t : m_models.Tasks()) str += t.entry + " " + t.model + " " + t.name + "\n";
    if (!m_strLog.empty() && std::filesystem::exists(m_strLog))
      str += "\n--- service log ---\n" + ostest::ReadFile(m_strLog);
    return str;
  }
  // Every process sees the text (the service its own, the drivers theirs).
  void EverySees(const std::vector<std::string>& a_vecService, const std::vector<std::string>& a_vecDriver,
                 const char* a_szStep) {
    SCOPED_TRACE(a_szStep);
    EXPECT_NE(m_service.TextWith(a_vecService), "") << History();
    for (size_t i = 0; i < std::size(m_drivers); ++i)
      EXPECT_NE(m_drivers[i].TextWith(a_vecDriver), "") << "driver " << i << "\n" << m_drivers[i].History();
  }
  std::string Caches() {
    if (!m_service.process.WriteLine("caches")) return "<gone>";
    return m_service.plines->Take("caches|", 10000);
  }
  bool CachesBecome(const std::string& a_str) {
    return monwait::Eventually([&] { return Caches() == a_str; }, 20000);
  }
  std::vector<std::string> Starts() {
    return std::filesystem::exists(m_strStarts) ? ostest::SplitLines(ostest::ReadFile(m_strStarts))
                                                : std::vector<std::string>();
  }
  size_t TaskCount(const std::string& a_strName) {
    size_t size = 0;
    for (const ostest::ModelTask& t : m_models.Tasks("ScannerEntry", kFamily)) size += t.name == a_strName;
    return size;
  }

  ostest::TempDir m_dir;
  ostest::TestModels m_models;
  std::unique_ptr<UsbTestbed> m_ptestbed;
  montest::PreloadAside m_preload;
  ostest::NetnsRig m_rig;
  Peer m_service;
  Peer m_drivers[2];
  std::string m_strPreload, m_strNamed, m_strLog, m_strButtons, m_strEvents, m_strShared, m_strSystem, m_strProgram,
      m_strStarts;
};

TEST_F(SystemTest, ScannersComeAreUsedAndGoInEveryProcess) {
  const std::string strUsbSerial = "E2E" + std::to_string(::getpid());

  // The USB scanner is plugged: the service opens its button session, and
  // every client hears of it.
  UsbTestbed::Device device;
  device.strSerial = strUsbSerial;
  device.bulkin = UsbTestbed::BulkIn::kPattern;
  // The shared-memory folder is the machine's: only what names this run's
  // scanner or processes counts as ours.
  const std::vector<std::string> vecShmBefore = Files(kShm);
  std::vector<std::string> vecIds = {strUsbSerial, std::to_string(::getpid()), std::to_string(m_service.process.pid)};
  for (const Peer& driver : m_drivers) vecIds.push_back(std::to_string(driver.process.pid));
  const int iUsb = m_ptestbed->Plug(device);
  EverySees({kConnected, "<usb>", Serial(strUsbSerial)}, {kConnected, Serial(strUsbSerial)}, "usb plugged");
  ASSERT_TRUE(CachesBecome("1:" + strUsbSerial)) << History();
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return m_models.Registrations(kFamily).size() >= 1; }, 20000))
      << History();
  const std::string strUsbSession = m_models.Registrations(kFamily)[0];

  // Both network scanners are published.
  ostest::NetnsDaemon* ppub1 = m_rig.StartPublisher("scn1", "10.77.0.11", {"Net One=_scanner._tcp;sn=NET0001"});
  ostest::NetnsDaemon* ppub2 = m_rig.StartPublisher("scn2", "10.77.0.12", {"Net Two=_scanner._tcp;sn=NET0002"});
  ASSERT_TRUE(ppub1 != nullptr && ppub2 != nullptr);
  ASSERT_TRUE(ppub1->WaitFor("registered", 15000)) << ppub1->Output();
  ASSERT_TRUE(ppub2->WaitFor("registered", 15000)) << ppub2->Output();
  for (const char* szSerial : {"NET0001", "NET0002"})
    EverySees({kConnected, "<ether>", Serial(szSerial)}, {kConnected, Serial(szSerial)}, szSerial);
  // The network scanners' caches in the order they were found.
  EXPECT_TRUE(monwait::Eventually(
      [&] {
        const std::string str = Caches();
        return str == "1:" + strUsbSerial + ";2:NET0001;2:NET0002" ||
               str == "1:" + strUsbSerial + ";2:NET0002;2:NET0001";
      },
      20000))
      << History();

  // A scan through the host: the driver finds the USB scanner, opens and
  // locks it, reads the image and closes it again.
  {
    Host host({"LD_PRELOAD=" + m_strPreload});
    ASSERT_TRUE(host.Connected());
    vecIds.push_back(std::to_string(host.Pid()));
    const std::string strOpen =
        host.Ask(scannerdriver::OpenTask(1, "FakeModel", 1, "\t\t<serial>" + strUsbSerial + "</serial>\n"));
    ASSERT_EQ(scannerdriver::Field(strOpen, "status"), "success") << strOpen << host.Log();
    const std::vector<std::string> vecLocks = FilesNamed(host.Folder(), ".lock");
    ASSERT_EQ(vecLocks.size(), 1u);
    EXPECT_NE(vecLocks[0].find(strUsbSerial), std::string::npos) << vecLocks[0];
    EXPECT_TRUE(Locked(vecLocks[0]));
    constexpr uint64_t kBytes = 3 * 65536 + 1234;
    const std::string strScan = host.Ask(scannerdriver::ScanTask(2, kBytes));
    ASSERT_EQ(scannerdriver::Field(strScan, "status"), "success") << strScan << host.Log();
    EXPECT_EQ(scannerdriver::Field(strScan, "bytes"), std::to_string(kBytes));
    EXPECT_EQ(scannerdriver::Field(strScan, "sha256"), PatternDigest(kBytes));
    const std::string strClose = host.Ask(scannerdriver::CloseTask(3));
    EXPECT_EQ(scannerdriver::Field(strClose, "status"), "success") << strClose;
    // Closed: the device lock is free while the host still runs.
    EXPECT_FALSE(Locked(vecLocks[0]));
    EXPECT_EQ(host.End(), 0) << host.Log();
    for (const std::string& strPath : FilesNamed(host.Folder(), "pnp.list"))
      EXPECT_EQ(ostest::ReadFile(strPath).find(strUsbSerial), std::string::npos) << strPath;
  }

  // A button of the USB scanner: the events record, the program started
  // once, every client told.
  m_models.PressButton(kFamily, strUsbSession, kButton, kFamily, strUsbSerial);
  ASSERT_TRUE(ostest::TestModels::WaitUntil([&] { return !Starts().empty(); }, 15000)) << History();
  const std::string strRecord = ostest::ReadFile(m_strEvents);
  EXPECT_NE(strRecord.find("\"Event\":\"" + std::to_string(kButton) + "\""), std::string::npos) << strRecord;
  EXPECT_NE(strRecord.find("\"program\":\"" + m_strProgram + "\""), std::string::npos) << strRecord;
  for (size_t i = 0; i < std::size(m_drivers); ++i)
    EXPECT_NE(m_drivers[i].TextWith({"<event>button</event>", "<button>3</button>"}), "") << "driver " << i << "\n"
                                                                                          << m_drivers[i].History();
  EXPECT_EQ(Starts(), std::vector<std::string>{"scan to file"});

  // The USB scanner is unplugged.
  m_ptestbed->Unplug(iUsb);
  EverySees({kDisconnected, Serial(strUsbSerial)}, {kDisconnected, Serial(strUsbSerial)}, "usb unplugged");
  EXPECT_TRUE(ostest::TestModels::WaitUntil([&] { return TaskCount("interfaceclose") >= 1; }, 15000)) << History();

  // The network scanners are withdrawn.
  ppub1->Stop();
  ppub2->Stop();
  for (const char* szSerial : {"NET0001", "NET0002"})
    EverySees({kDisconnected, Serial(szSerial)}, {kDisconnected, Serial(szSerial)}, szSerial);
  EXPECT_TRUE(CachesBecome("")) << History();
  // Pressed once, started once.
  EXPECT_EQ(Starts().size(), 1u);

  // Every process ends cleanly.
  for (Peer& driver : m_drivers) EXPECT_TRUE(driver.Quit());
  EXPECT_TRUE(m_service.Quit()) << History();
  m_rig.TearDown();

  // Nothing is left: no named object, no pnp.list entry, no held lock, no
  // process.
  EXPECT_EQ(Files(m_strNamed), std::vector<std::string>{});
  const std::string strPnpList = m_strShared + "/pnp.list";
  if (std::filesystem::exists(strPnpList)) {
    EXPECT_FALSE(Locked(strPnpList));
  }
  EXPECT_EQ(Descendants(), std::set<pid_t>{});
  std::vector<std::string> vecShmLeft;
  for (const std::string& strFile : Files(kShm)) {
    if (std::find(vecShmBefore.begin(), vecShmBefore.end(), strFile) != vecShmBefore.end()) continue;
    if (std::any_of(vecIds.begin(), vecIds.end(), [&](const std::string& strId) { return Names(strFile, strId); }))
      vecShmLeft.push_back(strFile);
  }
  EXPECT_EQ(vecShmLeft, std::vector<std::string>{});
}

}  // namespace

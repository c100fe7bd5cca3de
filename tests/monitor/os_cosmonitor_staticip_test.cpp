// "staticipmonitor" against a fake scanner on a loopback address of its own:
// a lock port that echoes (and can be taken down) and the web interface on
// port 80 answering the identity requests from a script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_cosmem.h"
#include "os_costhread.h"
#include "support/monitor_test_util.h"
#include "test_files.h"
#include "test_log.h"
// The poller is started and stopped as the monitor's life does it.
#include "internal/monitor/cosmonitor_service.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kVid = 0x4a9;
constexpr uint32_t kPid = 0x1234;
constexpr char kSerial[] = "SNX1";

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

// A listening TCP socket on the address; -1 when the port cannot be had.
int Listen(const std::string& a_strAddress, uint16_t a_u16Port, uint16_t* a_pu16Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int iOn = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a_u16Port);
  ::inet_pton(AF_INET, a_strAddress.c_str(), &sin.sin_addr);
  socklen_t len = sizeof(sin);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (a_pu16Port != nullptr) *a_pu16Port = ntohs(sin.sin_port);
  return fd;
}

// Serves connections on one listening socket from a thread until stopped;
// each accepted connection goes to the handler on that thread.
class Server {
 public:
  template <class F>
  void Start(int a_fd, F a_handler) {
    m_fd = a_fd;
    m_thread = std::thread([this, a_handler] {
      while (!m_bStop.load()) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        const int fdConn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fdConn < 0) continue;
        a_handler(fdConn);
        ::close(fdConn);
      }
    });
  }
  void Stop() {
    m_bStop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  ~Server() { Stop(); }
  const std::atomic<bool>& Stopping() const { return m_bStop; }

 private:
  int m_fd = -1;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// The fake scanner: lock port (echo) and web interface (scripted replies).
class FakeScanner {
 public:
  struct Reply {
    int iStatus = 200;
    std::string strBody;
    int iDelayMs = 0;
  };

  bool Start(std::string* a_pstrWhy) {
    // An address of this program alone, so parallel runs never meet.
    m_strAddress = "127." + std::to_string(20 + ::getpid() % 200) + "." + std::to_string(1 + (::getpid() / 200) % 250) +
                   "." + std::to_string(++s_iCount % 250 + 1);
    const int fdHttp = Listen(m_strAddress, 80, nullptr);
    if (fdHttp < 0) {
      *a_pstrWhy = "port 80 of " + m_strAddress + " cannot be had: " + std::strerror(errno);
      return false;
    }
    m_http.Start(fdHttp, [this](int a_fd) { ServeHttp(a_fd); });
    return LockUp();
  }
  bool LockUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_plock) return true;
    const int fd = Listen(m_strAddress, m_u16LockPort, &m_u16LockPort);
    if (fd < 0) return false;
    m_plock = std::make_unique<Server>();
    m_plock->Start(fd, [](int a_fd) {
      char ach[64];
      pollfd pfd{a_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 2000) <= 0) return;
      const ssize_t n = ::read(a_fd, ach, sizeof(ach));
      if (n > 0) (void)::write(a_fd, ach, size_t(n));
    });
    return true;
  }
  void LockDown() {
    std::unique_ptr<Server> p;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      p.swap(m_plock);
    }
  }
  void Set(const std::string& a_strPath, const Reply& a_reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[a_strPath] = a_reply;
  }
  int Requests(const std::string& a_strPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests[a_strPath];
  }
  const std::string& Address() const { return m_strAddress; }
  std::string LockPort() const { return std::to_string(m_u16LockPort); }
  static std::string Settings(const char* a_szSerial) {
    return std::string("{\"SystemStatus\":{\"Vid\":\"04A9\",\"Pid\":\"1234\",\"SerialNum\":\"") + a_szSerial + "\"}}";
  }

 private:
  void ServeHttp(int a_fd) {
    std::string strRequest;
    char ach[1024];
    while (strRequest.find("\r\n\r\n") == std::string::npos) {
      pollfd pfd{a_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 2000) <= 0) return;
      const ssize_t n = ::read(a_fd, ach, sizeof(ach));
      if (n <= 0) return;
      strRequest.append(ach, size_t(n));
    }
    const size_t sizeStart = strRequest.find(' ') + 1;
    const std::string strPath = strRequest.substr(sizeStart, strRequest.find(' ', sizeStart) - sizeStart);
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests[strPath]++;
      auto it = m_replies.find(strPath);
      if (it != m_replies.end())
        reply = it->second;
      else
        reply.iStatus = 404;
    }
    for (int i = 0; i < reply.iDelayMs / 10 && !m_http.Stopping().load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string strReply = "HTTP/1.1 " + std::to_string(reply.iStatus) +
                                 " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(reply.strBody.size()) + "\r\n\r\n" + reply.strBody;
    (void)::send(a_fd, strReply.data(), strReply.size(), MSG_NOSIGNAL);
  }

  static inline int s_iCount = 0;
  std::string m_strAddress;
  uint16_t m_u16LockPort = 0;
  Server m_http;
  std::unique_ptr<Server> m_plock;
  std::mutex m_mutex;
  std::map<std::string, Reply> m_replies;
  std::map<std::string, int> m_requests;
};

class StaticIp : public ::testing::Test {
 protected:
  StaticIp() {
    OsMonitorSetServiceRunning(true);
    m_tree.Set(OS_CFGTAG_FORCENETSTATICIPPROBE, "150");
    m_tree.Set(OS_CFGTAG_FORCENETSTATICIPRETRIES, "1");
    m_tree.Set(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, "300");
  }
  ~StaticIp() override { OsMonitorSetServiceRunning(false); }

  void SetUp() override {
    std::string strWhy;
    if (!m_scanner.Start(&strWhy)) GTEST_SKIP() << strWhy;
    m_scanner.Set("/api/config/settings", {200, FakeScanner::Settings(kSerial), 0});
  }

  // The registration of the fake scanner, for a family.
  OsUsbFind Entry(const char* a_szFamily = "qxrfam") {
    OsUsbFind o = montest::Record(OS_USBWIRE_STATICIP, kVid, kPid, kSerial, a_szFamily);
    SStrCpy(o.szIpdns, sizeof(o.szIpdns), m_scanner.Address().c_str());
    SStrCpy(o.szLockPortOut, sizeof(o.szLockPortOut), m_scanner.LockPort().c_str());
    o.lTls = 1;
    return o;
  }

  // The monitor's poller started on the filter list as it is now.
  void StartPoller(montest::Monitor* a_pmon) {
    if (a_pmon->p->m_posthreadstaticip == nullptr) a_pmon->p->m_posthreadstaticip = OsMemNew(COsThread);
    ASSERT_TRUE(cosmonitor::StaticipStart(a_pmon->Get()));
    ASSERT_EQ(a_pmon->p->m_bstaticiprunning.load(), 1u);
  }

  // Waits until the monitor has handed out that many texts.
  bool WaitTexts(montest::Monitor* a_pmon, size_t a_size, int a_iMs = 5000) {
    const auto tp = Clock::now();
    while (a_pmon->texts.Count() < a_size && MsSince(tp) < a_iMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return a_pmon->texts.Count() >= a_size;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  montest::Tree m_tree;
  ostest::ScopedEnv m_divisor{"OSTEST_TIME_DIVISOR", "100"};
  FakeScanner m_scanner;
};

TEST_F(StaticIp, ReachableScannerArrivesOnceAndGoesWhenItStopsAnswering) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry());
  const auto tp = Clock::now();
  StartPoller(&mon);
  ASSERT_TRUE(WaitTexts(&mon, 1));
  // The first cycle has no pause before it.
  EXPECT_LT(MsSince(tp), 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // several more cycles
  std::vector<std::string> vec = mon.texts.Take();
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].rfind("<callback>\n\t<event>connected</event>\n\t<device>", 0), 0u) << vec[0];
  EXPECT_NE(vec[0].find("<serialnumber><![CDATA[SNX1]]></serialnumber>"), std::string::npos) << vec[0];
  EXPECT_NE(vec[0].find("<ipv4><![CDATA[" + m_scanner.Address() + "]]></ipv4>"), std::string::npos) << vec[0];
  EXPECT_TRUE(m_log.Has("staticip>>> add device...<" + m_scanner.Address() + "> <" + m_scanner.Address() + ">"));
  EXPECT_GE(m_scanner.Requests("/api/config/settings"), 1);

  // Without a multicast watcher the poller keeps "net.list".
  const std::string strNetList = m_tree.List("net.list");
  std::string strOut;
  ASSERT_EQ(montest::XmlLint(strNetList, "string(/devicelist/device/staticip/serialnumber)", &strOut), 0)
      << ostest::ReadFile(strNetList);
  EXPECT_EQ(strOut, std::string(kSerial) + "\n");
  ASSERT_EQ(mon.Cache().size(), 1u);
  EXPECT_EQ(mon.Cache()[0].bStaticipOnline, 0);  // the reports carry the flag clear

  m_scanner.LockDown();
  ASSERT_TRUE(WaitTexts(&mon, 1));
  vec = mon.texts.Take();
  ASSERT_EQ(vec.size(), 1u);
  EXPECT_EQ(vec[0].rfind("<callback>\n\t<event>disconnected</event>\n\t<device>", 0), 0u) << vec[0];
  cosmonitor::StaticipStop(mon.p);  // the report has been handled whole
  EXPECT_TRUE(mon.Cache().empty());
  EXPECT_TRUE(m_log.Has("staticip>>> remove device...<" + m_scanner.Address() + ">"));
}

TEST_F(StaticIp, UnreachableScannerIsTriedEachCycleWithinItsTimeOut) {
  m_scanner.LockDown();
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry());
  StartPoller(&mon);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(mon.texts.Count(), 0u);
  EXPECT_EQ(m_scanner.Requests("/api/config/settings"), 0);
  // Coming up, it is reported on a following cycle.
  ASSERT_TRUE(m_scanner.LockUp());
  ASSERT_TRUE(WaitTexts(&mon, 1));
  const auto tp = Clock::now();
  cosmonitor::StaticipStop(mon.p);
  EXPECT_LT(MsSince(tp), 2000);
}

TEST_F(StaticIp, IdentityThatDoesNotMatchIsNeverReported) {
  struct Case {
    const char* szName;
    FakeScanner::Reply reply;
    const char* szLine;
  };
  const std::vector<Case> cases = {
      {"another serial number",
       {200, FakeScanner::Settings("OTHER"), 0},
       "staticip>>> rerun the connection tool for...<qxrfam> <SNX1>"},
      {"no settings", {404, "", 0}, "staticip>>> failed to collect data for...<qxrfam> <SNX1>"},
      {"not JSON", {200, "<html>", 0}, "staticip>>> failed to collect data for...<qxrfam> <SNX1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    m_scanner.Set("/api/config/settings", c.reply);
    montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
    ASSERT_NE(mon.p, nullptr);
    mon.Want(Entry());
    StartPoller(&mon);
    const auto tp = Clock::now();
    while (m_log.Count(c.szLine) < 2 && MsSince(tp) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(m_log.Count(c.szLine), 2) << "logged each cycle";
    cosmonitor::StaticipStop(mon.p);
    EXPECT_EQ(mon.texts.Count(), 0u);
    EXPECT_TRUE(mon.Cache().empty());
  }
}

TEST_F(StaticIp, ExemptFamilyTakesItsSerialNumberFromTheStatus) {
  m_scanner.Set("/api/config/settings", {200, "{\"SystemStatus\":{\"Vid\":\"04a9\",\"Pid\":\"1234\"}}", 0});
  m_scanner.Set("/api/scanner/status", {200, "{\"Status\":{\"Vid\":\"ffff\",\"SerialNum\":\"SNX1\"}}", 0});
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry(OS_MONITOR_EXEMPT_FAMILY));
  StartPoller(&mon);
  ASSERT_TRUE(WaitTexts(&mon, 1));
  cosmonitor::StaticipStop(mon.p);
  EXPECT_GE(m_scanner.Requests("/api/scanner/status"), 1);
  // The settings' vendor id stands; the status only fills what is missing.
  ASSERT_EQ(mon.Cache().size(), 1u);
  EXPECT_EQ(mon.Cache()[0].lVid, kVid);
}

TEST_F(StaticIp, StopEndsARequestInProgressAndNothingIsReportedAfterIt) {
  m_scanner.Set("/api/config/settings", {200, FakeScanner::Settings(kSerial), 20000});
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry());
  StartPoller(&mon);
  const auto tpAsk = Clock::now();
  while (m_scanner.Requests("/api/config/settings") == 0 && MsSince(tpAsk) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(m_scanner.Requests("/api/config/settings"), 1);
  const auto tp = Clock::now();
  cosmonitor::StaticipStop(mon.p);
  EXPECT_LT(MsSince(tp), 3000) << "the stop waited for the request's time-out";
  // The scanner now answers at once; the poller is gone and says nothing.
  m_scanner.Set("/api/config/settings", {200, FakeScanner::Settings(kSerial), 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(mon.texts.Count(), 0u);
  EXPECT_EQ(m_scanner.Requests("/api/config/settings"), 1);
  EXPECT_NE(mon.p->m_posthreadstaticip->IsRunning(), 2);
}

TEST_F(StaticIp, MonitorStopEndsThePollerAndStartRunsItAgain) {
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry());
  // Only the poller is watched here.
  mon.p->m_ulmonitormask = OS_MONITORMASK_STATICIP;
  if (mon.p->m_posthreadstaticip == nullptr) mon.p->m_posthreadstaticip = OsMemNew(COsThread);
  ASSERT_TRUE(mon->MonitorStart(false));
  ASSERT_TRUE(WaitTexts(&mon, 1));
  mon.texts.Take();
  mon->MonitorStop();
  EXPECT_NE(mon.p->m_posthreadstaticip->IsRunning(), 2);
  // Gone now, but nobody polls any more.
  m_scanner.LockDown();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(mon.texts.Count(), 0u);

  ASSERT_TRUE(m_scanner.LockUp());
  ASSERT_TRUE(mon->MonitorStart(false));
  EXPECT_EQ(m_log.Count("staticip>>> started..."), 2);
  mon->MonitorStop();
}

TEST_F(StaticIp, DisabledPollingMarksTheEntriesAndReportsNothing) {
  m_tree.Set(OS_CFGTAG_FORCENETSTATICIPPROBE, "0");
  montest::Monitor mon(OS_MONITOR_MODE_SERVICE, m_tree);
  ASSERT_NE(mon.p, nullptr);
  mon.Want(Entry());
  StartPoller(&mon);
  const auto tp = Clock::now();
  while (!m_log.Has("staticip>>> disabled...") && MsSince(tp) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(m_log.Has("staticip>>> disabled..."));
  EXPECT_EQ(mon.p->m_posthreadstaticip->WaitForEnd(3000), OS_STS_SUCCESS);
  OsUsbFind* pos = mon.p->m_posdevicelistfilter->GetFirst("test", __FILE__, __LINE__, true);
  EXPECT_EQ(pos->bStaticipOnline, 1);
  mon.p->m_posdevicelistfilter->Unlock();
  EXPECT_EQ(mon.texts.Count(), 0u);
  EXPECT_EQ(m_scanner.Requests("/api/config/settings"), 0);
}

}  // namespace

// One table of event-channel scenarios against the fake web interface, run
// over each front the including program names: TCP, TLS, or USB through
// the fake scanner's relay. The channel is the real one: its Monitor and
// Event threads, its requests and its files in a test folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The TLS level is set through the common settings file's stand-in, and the
// channel's state (its Monitor thread's status, its sequence number) is read
// where the scenario checks it.
#include "fake_webif.h"
#include "internal/cfg/coscfgprofile_cfg.h"
#include "internal/http/cosusbhttp_impl.h"
#include "os_coscfg.h"
#include "os_coscfgprofile.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusbhttp.h"
#include "os_cosusbvms.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usbhttp_judge.h"
#ifdef USBHTTP_FRONT_USB
#include "osp_stillimage.h"
#include "usb_http_relay.h"
#include "usb_testbed.h"
#endif

namespace usbhttpscenario {

using Clock = std::chrono::steady_clock;

enum class Front { kTcp, kTls, kUsb };

inline const char* FrontName(Front a_front) {
  switch (a_front) {
    case Front::kTcp: return "Tcp";
    case Front::kTls: return "Tls";
    default: return "Usb";
  }
}

inline int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

inline std::string ReadAll(const std::string& a_strFile) {
  std::ifstream stream(a_strFile, std::ios::binary);
  std::stringstream ss;
  ss << stream.rdbuf();
  return ss.str();
}

// A loopback port that stays while the server behind it is restarted: each
// connection is forwarded, byte for byte, to the target port of the moment;
// Drop breaks every connection open now to the given target (0: to any).
class Forwarder {
 public:
  explicit Forwarder(uint16_t a_u16Target) : m_u16Target(a_u16Target) {
    m_fd = usbhttptest::ListenLoopback(16, &m_u16Port);
    m_threadAccept = std::thread([this] { Accept(); });
  }
  ~Forwarder() {
    m_bStop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_threadAccept.join();
    Drop(0);
    std::list<std::thread> list;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      list.swap(m_listthreads);
    }
    for (std::thread& thread : list) thread.join();
    ::close(m_fd);
  }
  uint16_t Port() const { return m_u16Port; }
  void SetTarget(uint16_t a_u16Target) { m_u16Target = a_u16Target; }
  void Drop(uint16_t a_u16Target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [fd, u16Target] : m_vecfdOpen) {
      if (a_u16Target == 0 || u16Target == a_u16Target) ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  void Accept() {
    while (!m_bStop) {
      const int fdClient = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fdClient < 0) return;
      const int fdServer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const uint16_t u16Target = m_u16Target.load();
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(u16Target);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fdServer, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fdServer);
        ::close(fdClient);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecfdOpen.emplace_back(fdClient, u16Target);
      m_vecfdOpen.emplace_back(fdServer, u16Target);
      m_listthreads.emplace_back([this, fdClient, fdServer] { Pump(fdClient, fdServer); });
    }
  }
  void Pump(int a_fdClient, int a_fdServer) {
    pollfd apfd[2] = {{a_fdClient, POLLIN, 0}, {a_fdServer, POLLIN, 0}};
    char ach[16384];
    for (bool bOpen = true; bOpen;) {
      if (::poll(apfd, 2, -1) < 0) break;
      for (int i = 0; i < 2 && bOpen; ++i) {
        if (apfd[i].revents == 0) continue;
        const ssize_t ss = ::recv(apfd[i].fd, ach, sizeof(ach), 0);
        if (ss <= 0 || ::send(apfd[1 - i].fd, ach, static_cast<size_t>(ss), MSG_NOSIGNAL) != ss) bOpen = false;
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : {a_fdClient, a_fdServer}) {
      for (auto it = m_vecfdOpen.begin(); it != m_vecfdOpen.end(); ++it) {
        if (it->first == fd) {
          m_vecfdOpen.erase(it);
          break;
        }
      }
      ::close(fd);
    }
  }

  int m_fd = -1;
  uint16_t m_u16Port = 0;
  std::atomic<uint16_t> m_u16Target;
  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::vector<std::pair<int, uint16_t>> m_vecfdOpen;  // with the target each one goes to
  std::list<std::thread> m_listthreads;
  std::thread m_threadAccept;
};

// Short pauses: the scenarios run in a few seconds; the long poll keeps its
// usual 35 s (a hold of 30 s), so a poll that ends early shows a cause.
constexpr char kSettling[] = "50";
constexpr char kWaiting[] = "200";
constexpr char kCoolDown[] = "300";
constexpr char kGetEvent[] = "35000";

// How long a scenario waits for the channel's next step where no speed is
// asked: a step of a few hundred milliseconds can take seconds under load.
constexpr int kLiveWaitMs = 10000;

const char kUserName[] = "Ann \"the\" O'Neil\\x\n\xc3\xa9";

class ChannelTest : public ::testing::TestWithParam<Front> {
 protected:
  ChannelTest() : m_envFolders("QXR_SHGETFOLDERPATH", m_root.Path().c_str()) {}

  void SetUp() override {
    coscfgprofile::s_cfgstandin.szSystemFolder = m_root.Path().c_str();
    std::filesystem::create_directories(m_root.Path() + "/vorel/common");
    ostest::WriteFile(m_root.Path() + "/vorel/common/const.ini", "[x]\ntlssecuritylevel=1\n");
    coscfgprofile::ResetProcessState();
    ASSERT_EQ(OsCfgGetTlsSecurityLevel(), 1);
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbhttpchannel", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, kSettling);
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, kWaiting);
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, kCoolDown);
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, kGetEvent);
    ASSERT_TRUE(m_webif.Start(GetParam() == Front::kTls)) << "the fake web interface did not start";
    ostest::WriteFile(m_dir.File("test.buttons"),
                      "<ocpbuttons>\n\t<displaystring>scan</displaystring>\n\t<button>\n\t\t<buttonnumber>2"
                      "</buttonnumber>\n\t\t<text>Scan to PDF</text>\n\t\t<program>/bin/true</program>\n\t\t<owner>"
                      "desk \"7\"</owner>\n\t</button>\n</ocpbuttons>\n");
  }

  void TearDown() override {
    Stop();
#ifdef USBHTTP_FRONT_USB
    m_prelay.reset();
    osp::StiShutdown();
    m_ptestbed.reset();
#endif
    m_pforwarder.reset();
    m_webif.Stop();
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
    coscfgprofile::s_cfgstandin = coscfgprofile::CfgStandIn();
    coscfgprofile::ResetProcessState();
  }

  // Starts the channel on the front, the user logged on, and waits up to
  // 5 s for its first buttons post. With a_bSkipSettings the channel asks
  // for no settings and runs no reader (its skip flag).
  void StartChannel(bool a_bThroughForwarder = false, bool a_bSkipSettings = false) {
    m_posusbhttp = new COsUsbHttp(-1, m_dir.Path().c_str(), nullptr, 1, nullptr, 0, a_bSkipSettings ? 1 : 0);
    m_pimpl = ostest::Impl(*m_posusbhttp);
    ASSERT_NE(m_pimpl, nullptr);
    m_posusbhttp->MonitorUserChanged("true", "1", kUserName);
    std::string strList;
    std::string strEndpoint;
    if (GetParam() == Front::kUsb) {
#ifdef USBHTTP_FRONT_USB
      std::string strReason;
      if (!ostest::UsbTestbed::Available(&strReason)) GTEST_SKIP() << strReason;
      m_ptestbed = std::make_unique<ostest::UsbTestbed>();
      // The channel's pipes are endpoint 3 both ways (what a test folder
      // stands for on every open); no interrupt pipe.
      ostest::UsbTestbed::Device device;
      device.u8EpBulkIn = 0x83;
      device.u8EpBulkOut = 0x03;
      device.bInterrupt = false;
      m_iDevice = m_ptestbed->Plug(device);
      m_prelay = std::make_unique<ostest::UsbHttpRelay>(m_ptestbed.get(), m_iDevice,
                                                        static_cast<uint16_t>(m_webif.ControlPort()));
      m_prelay->SetRelayPath("/relay");
      std::vector<osp::StiDeviceInfo> vecdevices;
      ASSERT_EQ(osp::StiListDevices(&vecdevices), 0u);
      ASSERT_EQ(vecdevices.size(), 1u);
      strList =
          "<devicelist>\n\t<device>\n\t\t<group>models</group>\n\t\t<devicetype>adf</"
          "devicetype>\n\t\t<vmscannerservice>true</vmscannerservice>\n\t\t<usb>\n"
          "\t\t\t<vid>0x1234</vid>\n\t\t\t<pid>0x5678</pid>\n\t\t\t<serialnumber>SN0001</serialnumber>\n"
          "\t\t\t<devicefilename>" +
          vecdevices[0].strFileName + "</devicefilename>\n\t\t</usb>\n\t</device>\n</devicelist>\n";
#endif
    } else {
      const bool bTls = GetParam() == Front::kTls;
      uint16_t u16Port = static_cast<uint16_t>(bTls ? m_webif.TlsPort() : m_webif.PlainPort());
      if (a_bThroughForwarder) {
        m_pforwarder = std::make_unique<Forwarder>(u16Port);
        u16Port = m_pforwarder->Port();
      }
      strList =
          "<devicelist>\n\t<device>\n\t\t<group>models</group>\n\t\t<devicetype>adf</"
          "devicetype>\n\t\t<vmscannerservice>true</vmscannerservice>\n\t\t<ether>\n"
          "\t\t\t<ipv4>127.0.0.1:" +
          std::to_string(u16Port) + "</ipv4>\n\t\t\t<tls>" + (bTls ? "on" : "off") +
          "</tls>\n\t\t\t<serialnumber>SN0001</serialnumber>\n\t\t</ether>\n\t</device>\n</devicelist>\n";
    }
    // The list also in the model's device-list file, where later passes of
    // the Monitor thread read it.
    ostest::WriteFile(m_dir.File("pnp.list"), strList);
    ASSERT_TRUE(m_posusbhttp->MonitorStart(strList.c_str(), 1, strEndpoint.c_str()));
    if (a_bSkipSettings) return;
    WaitFor([&] { return !Posts().empty(); }, 5000);
  }

  // The scanner's web interface restarts while a poll is held: the new one
  // comes up at the channel's address (the forwarder, or the relay pointed
  // at it), then the old one goes, with the requests it was holding.
  void RestartScanner(ostest::FakeWebIf* a_pwebifNew) {
    ASSERT_TRUE(a_pwebifNew->Start(GetParam() == Front::kTls));
#ifdef USBHTTP_FRONT_USB
    if (m_prelay) {
      m_prelay->SetBrokenStatus(503);
      m_prelay->SetPort(static_cast<uint16_t>(a_pwebifNew->ControlPort()));
    }
#endif
    const bool bTls = GetParam() == Front::kTls;
    const uint16_t u16Old = static_cast<uint16_t>(bTls ? m_webif.TlsPort() : m_webif.PlainPort());
    if (m_pforwarder) {
      m_pforwarder->SetTarget(static_cast<uint16_t>(bTls ? a_pwebifNew->TlsPort() : a_pwebifNew->PlainPort()));
    }
    m_webif.Stop();
    // Only the old one's connections: a poll that went to the new one while
    // the old one stopped is the channel's ride through the restart.
    if (m_pforwarder) m_pforwarder->Drop(u16Old);
  }

  void Stop() {
    if (m_posusbhttp == nullptr) return;
    m_posusbhttp->MonitorStop(1);
    delete m_posusbhttp;
    m_posusbhttp = nullptr;
    m_pimpl = nullptr;
  }

  std::vector<ostest::FakeWebIf::Request> Posts() { return m_webif.Requests("POST", "/api/scanner/event"); }
  std::vector<ostest::FakeWebIf::Request> Deletes() { return m_webif.Requests("DELETE", "/api/scanner/event"); }
  std::vector<ostest::FakeWebIf::Request> Polls() { return m_webif.Requests("GET", "/api/scanner/event"); }

  bool WaitFor(const std::function<bool()>& a_fn, int a_iTimeoutMs) {
    const Clock::time_point tp = Clock::now();
    while (!a_fn()) {
      if (MsSince(tp) > a_iTimeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool WaitPosts(size_t a_size, int a_iTimeoutMs) {
    return WaitFor([&] { return Posts().size() >= a_size; }, a_iTimeoutMs);
  }
  // Waits until that many long polls have arrived and one is held now.
  bool WaitHeldPoll(size_t a_size, int a_iTimeoutMs) {
    return WaitFor([&] { return Polls().size() >= a_size && m_webif.WaitingPolls() > 0; }, a_iTimeoutMs);
  }
  static bool WizardRunning() {
    return OsUsbIsSetupWizardRunning(OS_USB_SETUPWIZARD, nullptr) ||
           OsUsbIsSetupWizardRunning(OS_USB_UNINSTALLER, nullptr);
  }
  std::string Events() const { return ReadAll(m_dir.File("test.events")); }
  bool WaitEventsHold(const std::string& a_strPart, int a_iTimeoutMs) {
    return WaitFor([&] { return Events().find(a_strPart) != std::string::npos; }, a_iTimeoutMs);
  }

  ostest::TempDir m_root;
  ostest::ScopedEnv m_envFolders;
  ostest::TempDir m_dir;
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  COsCfg* m_poscfgSaved = nullptr;
  COsCfg* m_poscfg = nullptr;
  ostest::FakeWebIf m_webif;
  std::unique_ptr<Forwarder> m_pforwarder;
  COsUsbHttp* m_posusbhttp = nullptr;
  COsUsbHttpImpl* m_pimpl = nullptr;
#ifdef USBHTTP_FRONT_USB
  std::unique_ptr<ostest::UsbTestbed> m_ptestbed;
  std::unique_ptr<ostest::UsbHttpRelay> m_prelay;
  int m_iDevice = -1;
#endif
};

// The registration: the old one withdrawn, the buttons posted with this
// computer's id, then the long poll with the sequence number the scanner
// gave and the hold time of the settings.
TEST_P(ChannelTest, RegistersThenLongPolls) {
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(1, 5000));
  const std::string strPcid = m_pimpl->m_szPcid;
  ASSERT_EQ(strPcid.size(), 36u);
  const std::vector<ostest::FakeWebIf::Request> vecposts = Posts();
  ASSERT_EQ(vecposts.size(), 1u);
  EXPECT_NE(vecposts[0].strBody.find("\"PCID\":\"" + strPcid + "\""), std::string::npos) << vecposts[0].strBody;
  ASSERT_FALSE(Deletes().empty());
  EXPECT_EQ(Deletes()[0].strPath, "/api/scanner/event?PCID=" + strPcid);
  const std::vector<ostest::FakeWebIf::Request> vecpolls = Polls();
  EXPECT_EQ(vecpolls[0].strPath, "/api/scanner/event?PCID=" + strPcid + "&EventSeqNum=0&Timeout=30&LP");
  EXPECT_EQ(vecpolls[0].strFront, GetParam() == Front::kUsb ? "usb" : "tcp");
  EXPECT_EQ(vecpolls[0].bTls, GetParam() == Front::kTls);
}

// A button pushed on the panel reaches the events file within 100 ms; the
// record is the scanner's event with the user and the button's owner and
// program in front, Python's json reads every value back as it was; the
// next poll carries the event's sequence number.
TEST_P(ChannelTest, ButtonPressBecomesEventsRecordAtOnce) {
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(1, 5000));
  const Clock::time_point tp = Clock::now();
  ASSERT_TRUE(
      m_webif.Push("{\"Event\":\"2\",\"Mark\":\"m1\",\"Note\":\"say \\\"hi\\\" \\\\ back\\nslash \\u00e9\\u20ac\"}"));
  ASSERT_TRUE(WaitEventsHold("m1", 5000));
  // At once: well inside the poll's hold of many seconds, not at its end.
  // How fast it is belongs to the benchmark.
  EXPECT_LT(MsSince(tp), 2000);
  EXPECT_EQ(
      usbhttptest::JudgeRecord(m_dir.File("test.events"), {{"username", kUserName},
                                                           {"owner", "desk \"7\""},
                                                           {"program", "/bin/true"},
                                                           {"Event", "2"},
                                                           {"Mark", "m1"},
                                                           {"EventSeqNum", "1"},
                                                           {"Note", "say \"hi\" \\ back\nslash \xc3\xa9\xe2\x82\xac"}}),
      "timestamp,username,owner,program,Event,Mark,Note,EventSeqNum\nusername same\nowner same\nprogram same\n"
      "Event same\nMark same\nEventSeqNum same\nNote same\n")
      << Events();
  ASSERT_TRUE(WaitHeldPoll(2, 5000));
  EXPECT_NE(Polls()[1].strPath.find("&EventSeqNum=1&"), std::string::npos) << Polls()[1].strPath;
}

// A hostile scanner answers the long poll with 200 and bodies that are not
// one whole JSON object: each is logged and dropped, no events record is
// written for it and its sequence number is not taken; the event that
// follows is written as usual and its number goes with the next poll.
TEST_P(ChannelTest, BadEventRepliesWriteNoRecordAndTheNextEventDoes) {
  const struct {
    const char* szBody;
    int iContentLength;
  } kabad[] = {
      {R"({"Mark":"bad1","Event":"2","EventSeqNum":"5")", -1},            // cut short
      {R"({"Mark":"bad2","Event":"2","EventSeqNum":"6"})", 20},           // Content-Length shorter than the object
      {R"(Mark=bad3&Event=2&EventSeqNum=7)", -1},                         // not JSON
      {R"({"Mark":"bad4","Event":"2","EventSeqNum":"8"} and more)", -1},  // trailing text
      {R"({'Mark':'bad5','Event':'2','EventSeqNum':'9'})", -1},           // apostrophes
  };
  for (const auto& bad : kabad) {
    ASSERT_TRUE(m_webif.Script("GET", "/api/scanner/event", 200, 1, bad.szBody, 0, bad.iContentLength));
  }
  StartChannel();
  if (IsSkipped()) return;
  const size_t sizeBad = sizeof(kabad) / sizeof(kabad[0]);
  ASSERT_TRUE(WaitHeldPoll(sizeBad + 1, kLiveWaitMs)) << Polls().size();
  ASSERT_TRUE(m_webif.Push(R"({"Event":"2","Mark":"good"})"));
  ASSERT_TRUE(WaitEventsHold("good", kLiveWaitMs)) << Events();
  ASSERT_TRUE(WaitHeldPoll(sizeBad + 2, kLiveWaitMs));
  for (const std::string& strLine : m_log.Lines()) {
    if (strLine.find("event>>> COsMonitorCache::ButtonEvent: <") != std::string::npos) {
      EXPECT_EQ(strLine.find("bad"), std::string::npos) << strLine;
    }
  }
  EXPECT_EQ(m_log.Count("not one JSON object, dropped"), static_cast<int>(sizeBad));
  const std::vector<ostest::FakeWebIf::Request> vecpolls = Polls();
  for (size_t i = 0; i <= sizeBad; ++i) {
    EXPECT_NE(vecpolls[i].strPath.find("&EventSeqNum=0&"), std::string::npos) << i << ": " << vecpolls[i].strPath;
  }
  EXPECT_NE(vecpolls[sizeBad + 1].strPath.find("&EventSeqNum=1&"), std::string::npos) << vecpolls[sizeBad + 1].strPath;
  EXPECT_EQ(usbhttptest::JudgeRecord(m_dir.File("test.events"), {{"program", "/bin/true"}, {"Mark", "good"}}),
            "timestamp,username,owner,program,Event,Mark,EventSeqNum\nprogram same\nMark same\n")
      << Events();
}

// The scanner ends a held poll after its hold time (408): the next poll
// goes out at once, without a new registration. The channel's pauses are
// made longer than the whole wait, so a poll sent only after one of them
// shows however slow the machine is.
TEST_P(ChannelTest, TimedOutPollIsRenewedAtOnce) {
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, "60000");
  m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "60000");
  ASSERT_TRUE(m_webif.SetMaxHold(150));
  StartChannel();
  if (IsSkipped()) return;
  // A set-up wizard anywhere on the machine (another run's test of it)
  // rightly makes the channel register again: the count then says nothing.
  bool bWizard = false;
  const bool bPolled = WaitFor(
      [&] {
        bWizard = bWizard || WizardRunning();
        return Polls().size() >= 5;
      },
      kLiveWaitMs);
  if (bWizard || WizardRunning()) GTEST_SKIP() << "a set-up wizard ran on this machine meanwhile";
  ASSERT_TRUE(bPolled) << Polls().size();
  EXPECT_EQ(Posts().size(), 1u);
}

// 420 on the poll: polled again at once; another error status (500):
// registered again first.
TEST_P(ChannelTest, PollAnswersDecideWhetherToRegisterAgain) {
  ASSERT_TRUE(m_webif.Script("GET", "/api/scanner/event", 420, 2));
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(3, kLiveWaitMs));
  // The network cycle polls again at once; the USB reader registers again
  // after every answer but 200 and 408.
  EXPECT_EQ(Posts().size(), GetParam() == Front::kUsb ? 3u : 1u);
  const size_t sizePosts = Posts().size();
  ASSERT_TRUE(m_webif.Script("GET", "/api/scanner/event", 500, 1));
  ASSERT_TRUE(m_webif.Push("{\"Event\":\"monitoring\"}"));  // ends the held poll
  ASSERT_TRUE(WaitPosts(sizePosts + 1, kLiveWaitMs));
  ASSERT_TRUE(WaitHeldPoll(5, kLiveWaitMs));
}

// A registration refused with 403 is tried again after the cool-down.
TEST_P(ChannelTest, RefusedRegistrationIsTriedAgain) {
  ASSERT_TRUE(m_webif.Script("POST", "/api/scanner/event", 403, 1));
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitPosts(2, kLiveWaitMs));
  ASSERT_TRUE(WaitHeldPoll(1, kLiveWaitMs));
  EXPECT_EQ(Posts().size(), 2u);
}

// A withdrawal answered 429 is sent again every 100 ms until it goes
// through; the registration follows.
TEST_P(ChannelTest, WithdrawalAnswered429IsRetried) {
  ASSERT_TRUE(m_webif.Script("DELETE", "/api/scanner/event", 429, 3));
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(1, 5000));
  const std::vector<ostest::FakeWebIf::Request> vecdeletes = Deletes();
  ASSERT_GE(vecdeletes.size(), 4u);
  EXPECT_EQ(Posts().size(), 1u);
}

// A change of the ".buttons" file while a poll is held ends that poll and
// posts the new buttons.
TEST_P(ChannelTest, ButtonsChangeEndsThePollAndPostsAgain) {
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(1, 5000));
  ostest::WriteFile(m_dir.File("test.buttons"),
                    "<ocpbuttons>\n\t<button>\n\t\t<buttonnumber>3</buttonnumber>\n\t\t<text>Scan to mail</text>\n"
                    "\t\t<program>/bin/true</program>\n\t</button>\n</ocpbuttons>\n");
  ASSERT_TRUE(WaitPosts(2, 5000));
  EXPECT_NE(Posts()[1].strBody.find("Scan%20to%20mail"), std::string::npos) << Posts()[1].strBody;
  EXPECT_TRUE(WaitHeldPoll(2, 5000));
}

// The scanner restarts while a poll is held: the channel polls the new one
// (over USB after registering again, the lost request having been answered
// with an error) and its button events arrive.
TEST_P(ChannelTest, ScannerRestartDuringLongPollIsRidden) {
  StartChannel(true);
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(1, 5000));
  ostest::FakeWebIf webifNew;
  RestartScanner(&webifNew);
  ASSERT_TRUE(WaitFor([&] { return webifNew.WaitingPolls() > 0; }, 5000));
  ASSERT_TRUE(webifNew.Push("{\"Event\":\"2\",\"Mark\":\"after\"}"));
  EXPECT_TRUE(WaitEventsHold("after", 10000)) << Events();
  // Over USB the lost poll's error answer made the channel register anew.
  EXPECT_EQ(webifNew.Requests("POST", "/api/scanner/event").size(), GetParam() == Front::kUsb ? 1u : 0u);
}

// Stopping while a poll is held returns at once, not after the hold.
TEST_P(ChannelTest, StopDuringLongPollReturnsAtOnce) {
  StartChannel();
  if (IsSkipped()) return;
  ASSERT_TRUE(WaitHeldPoll(1, 5000));
  const Clock::time_point tp = Clock::now();
  Stop();
  EXPECT_LT(MsSince(tp), 1500);
  // The stop withdrew the registration.
  EXPECT_GE(Deletes().size(), 2u);
}

}  // namespace usbhttpscenario

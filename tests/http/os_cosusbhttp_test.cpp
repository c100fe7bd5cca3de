// The event channel object: its PC id file, its files and start, and its
// requests over TCP against the fake scanner web interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The network request channel is made by the monitor cycle; these tests
// give the channel its socket and scanner record directly.
#include "fake_webif.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_request.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosusbhttp.h"
#include "support/usbhttp_test_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time cannot
// disturb the limits the tests check.
int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

// IsPcid also accepts capitals, as GoodIdIsKeptAsItIs relies on, so the loop adds the stricter
// rule for ids the channel makes itself. Digits and dashes pass.
bool IsLowerPcid(const std::string& a_str) {
  if (!cosusbhttp::IsPcid(a_str.c_str())) return false;
  for (const char ch : a_str) {
    if (ch >= 'A' && ch <= 'Z') return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The PC id file.

class PcidTest : public ::testing::Test {
 protected:
  // Builds a fresh channel per call, with the start flag 0, and returns the id its constructor
  // copied into szPcid. Two calls in a row therefore show whether the id survives in the file and
  // not just in an object.
  std::string Pcid() {
    char szPcid[64] = {};
    COsUsbHttp osusbhttp(-1, m_dir.Path().c_str(), nullptr, 0, szPcid, sizeof(szPcid), 0);
    return szPcid;
  }
  std::string File() const { return m_dir.File("pcid.txt"); }

  ostest::TempDir m_dir;
  ostest::TestLog m_log{0x5};
  ostest::TestMem m_mem;
};

// An id must fill the file exactly: braces or a trailing newline make it a broken one. The
// misplaced dash keeps the length of 36 but sits at index 9 instead of 8, so a check of the length
// alone would let it through.
TEST_F(PcidTest, MissingOrBrokenFileIsMadeAnewAndKept) {
  const struct {
    const char* szName;
    bool bWrite;
    std::string strContent;
  } acase[] = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"braces", true, "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {"trailing newline", true, "0f8fad5b-d9cb-469f-a165-70867728950e\n"},
      {"dash misplaced", true, "0f8fad5bd-9cb-469f-a165-70867728950e"},
      {"other text", true, "this computer"},
      {"longer than the buffer", true, std::string(200, 'a')},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szName);
    // Without this the "missing" case would find whatever an earlier round or case left behind.
    std::filesystem::remove(File());
    if (c.bWrite) ostest::WriteFile(File(), c.strContent);
    const std::string strPcid = Pcid();
    EXPECT_TRUE(IsLowerPcid(strPcid)) << strPcid;
    // The new id is written bare, with no newline, since a trailing newline would make the next
    // channel reject it.
    EXPECT_EQ(ostest::ReadFile(File()), strPcid);
    // The next channel reads the same id back.
    EXPECT_EQ(Pcid(), strPcid);
  }
}

// A valid id in capitals is neither changed to lower case nor written back, so a computer keeps
// the identity it has already given to scanners.
TEST_F(PcidTest, GoodIdIsKeptAsItIs) {
  for (const std::string strGood : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    ostest::WriteFile(File(), strGood);
    EXPECT_EQ(Pcid(), strGood);
    EXPECT_EQ(ostest::ReadFile(File()), strGood);
  }
}

TEST_F(PcidTest, NeitherTheIdNorABrokenOneIsLogged) {
  // The broken text wraps a well-formed id in braces. The log is searched for that inner id as
  // well as for the new one, so masking just the braces would not pass.
  const std::string strBroken = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  ostest::WriteFile(File(), strBroken);
  const std::string strPcid = Pcid();
  ASSERT_TRUE(IsLowerPcid(strPcid));
  EXPECT_TRUE(m_log.Has("Bad pcid (we'll try to make a new one)...<****>"));
  EXPECT_TRUE(m_log.Has("pcid is: <****>"));
  const std::string strLog = m_log.Contents();
  EXPECT_EQ(strLog.find(strPcid), std::string::npos);
  EXPECT_EQ(strLog.find("0f8fad5b-d9cb-469f-a165-70867728950e"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The object's files and start.

class ChannelTest : public ::testing::Test {
 protected:
  ostest::TempDir m_dir;
  ostest::TestLog m_log{0x5};
  ostest::TestMem m_mem;
  ostest::ChannelConfig m_config;
};

// The fourth constructor argument is the start flag. With 0 the object has no dispatcher and its
// file names stay empty; with 1 the names are built in the given folder. The first argument is the
// number of buttons: -1 gives the default of 9, and 40 is taken as it is.
TEST_F(ChannelTest, StartFlagDecidesWhetherFilesAndDispatcherAreMade) {
  {
    COsUsbHttp osusbhttp(-1, m_dir.Path().c_str(), nullptr, 0, nullptr, 0, 0);
    const COsUsbHttpImpl* p = ostest::Impl(osusbhttp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_posxml, nullptr);
    EXPECT_STREQ(p->m_szEventsFile, "");
    EXPECT_STREQ(p->m_szButtonsFile, "");
    EXPECT_EQ(p->m_ulMaxButtons, 9u);
  }
  COsUsbHttp osusbhttp(40, m_dir.Path().c_str(), nullptr, 1, nullptr, 0, 0);
  const COsUsbHttpImpl* p = ostest::Impl(osusbhttp);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->m_posxml, nullptr);
  EXPECT_EQ(p->m_ulMaxButtons, 40u);
  EXPECT_EQ(std::string(p->m_szButtonsFile), m_dir.File("test.buttons"));
  EXPECT_EQ(std::string(p->m_szButtonsFolder), m_dir.Path());
  EXPECT_STREQ(p->m_szButtonsName, "test.buttons");
  EXPECT_EQ(std::string(p->m_szEventsFile), m_dir.File("test.events"));
  EXPECT_EQ(std::string(p->m_szDeviceListFile), m_dir.File("pnp.list"));
  EXPECT_EQ(std::string(p->m_szTestFolder), m_dir.Path());
}

// With the start flag 1 the channel has its files but its monitor was not started, so MonitorStop
// has no thread to end. It still leaves m_bStopping set, and the second call, with the other
// argument, changes nothing.
TEST_F(ChannelTest, StopOfAChannelNeverStartedIsSafeAndActsOnce) {
  COsUsbHttp osusbhttp(-1, m_dir.Path().c_str(), nullptr, 1, nullptr, 0, 0);
  osusbhttp.MonitorStop(0);
  osusbhttp.MonitorStop(1);
  EXPECT_EQ(ostest::Impl(osusbhttp)->m_bStarted, 0);
  EXPECT_EQ(ostest::Impl(osusbhttp)->m_bStopping.load(), 1);
}

// The wait lasts while the status is OS_STS_NOTCOMPLETE. If nothing changes it, the call gives up
// at the limit and returns false; a change to OS_STS_SUCCESS ends it with true.
TEST_F(ChannelTest, StartHandshakeWaitIsBounded) {
  std::atomic<int32_t> status{OS_STS_NOTCOMPLETE};
  const Clock::time_point tp = Clock::now();
  EXPECT_FALSE(cosusbhttp::WaitWhileStarting(status, 300));
  // The lower limit lies 50 ms under the 300 asked for, and the upper one is wide, so that timer
  // rounding or a loaded machine does not fail the test.
  EXPECT_GE(MsSince(tp), 250);
  EXPECT_LT(MsSince(tp), 2000);
  std::thread thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = OS_STS_SUCCESS;
  });
  EXPECT_TRUE(cosusbhttp::WaitWhileStarting(status, 5000));
  thread.join();
}

TEST_F(ChannelTest, TrafficDumpIsNamedBySerialAndDirection) {
  const std::string strLogDir = m_dir.File("log");
  std::filesystem::create_directories(strLogDir);
  m_config.Set(OS_CFGTAG_LOGDIRECTORY, strLogDir);
  // The first part holds zero bytes, so its length of 8 is passed explicitly; built from the
  // pointer alone, the string would end at the first zero. With the 7 bytes of text the frame has
  // 15.
  const std::string strFrame = std::string(
                                   "\x10\0\0\0"
                                   "9\0\0\0",
                                   8) +
                               "GET x\r\n";
  // A first argument of 1 names the file "send", 0 names it "recv". The second call passes no
  // data, and its file then holds a "bad value" text instead of a frame.
  COsUsbHttp::DumpTraffic(1, "SN0001", strFrame.data(), static_cast<uint32_t>(strFrame.size()));
  COsUsbHttp::DumpTraffic(0, "SN0001", nullptr, 0);
  std::vector<std::string> vecNames;
  // A directory is listed in no fixed order, so the name of each entry decides which of the two
  // contents to expect.
  for (const auto& entry : std::filesystem::directory_iterator(strLogDir + "/usb")) {
    const std::string strName = entry.path().filename().string();
    vecNames.push_back(strName);
    // Year to second, six digits, the serial number, the direction.
    ASSERT_GE(strName.size(), 20u);
    // 14 digits for year to second and six more make 20, so the first character that is not a
    // digit stands at index 20.
    EXPECT_EQ(strName.find_first_not_of("0123456789"), 20u) << strName;
    const std::string strText = ostest::ReadFile(entry.path().string());
    if (strName.find("_SN0001_send") != std::string::npos) {
      EXPECT_EQ(strText, strFrame);
    } else {
      EXPECT_NE(strName.find("_SN0001_recv"), std::string::npos) << strName;
      EXPECT_EQ(strText.rfind("bad value: ", 0), 0u) << strText;
    }
  }
  EXPECT_EQ(vecNames.size(), 2u);
}

// ---------------------------------------------------------------------------
// Requests over TCP against the fake web interface.

class NetRequestTest : public ::testing::Test {
 protected:
  // One fake web interface serves the whole suite. If it does not start, the pointer goes back to
  // null and SetUp fails each test with a message instead of using a dead server.
  static void SetUpTestSuite() {
    s_pwebif = new ostest::FakeWebIf();
    if (!s_pwebif->Start(true)) {
      delete s_pwebif;
      s_pwebif = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete s_pwebif;
    s_pwebif = nullptr;
  }
  // Prepares the channel by hand up to the point where requests can go out. It does not build the
  // base URL: a test sets lTls as it needs and calls MakeBaseUrl before its first request.
  void SetUp() override {
    ASSERT_NE(s_pwebif, nullptr) << "the fake web interface did not start (python3 and openssl are needed)";
    // The server is shared, so requests and scripted answers from an earlier test have to go
    // first.
    ASSERT_TRUE(s_pwebif->Clear());
    m_posusbhttp = new COsUsbHttp(-1, m_dir.Path().c_str(), ostest::TraceSink::Receive, 1, nullptr, 0, 0);
    p = ostest::Impl(*m_posusbhttp);
    ASSERT_NE(p, nullptr);
    SStrCpy(p->m_osusbfind.szNetworkAddress, sizeof(p->m_osusbfind.szNetworkAddress), Webif().PlainAddress().c_str());
    SStrCpy(p->m_osusbfind.szIpdns, sizeof(p->m_osusbfind.szIpdns), Webif().TlsHost().c_str());
    p->m_osusbfind.lTls = 1;
    p->m_possocket = OsMemNew(COsSocket);
    ASSERT_NE(p->m_possocket, nullptr);
    // Empties the sink of what the constructor may have traced, so that a test reads the trace of
    // its own requests.
    ostest::TraceSink::Take();
  }
  void TearDown() override {
    // The log is printed while the channel still exists, and just for a failed test.
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
    delete m_posusbhttp;
  }
  ostest::FakeWebIf& Webif() { return *s_pwebif; }

  struct Reply {
    EOSSTS eossts = OS_STS_FAIL;
    uint32_t u32Status = 0;
    std::string strBody;
  };
  // Wraps WriteRead and takes over its reply buffer. The result has two layers: eossts tells
  // whether the exchange itself worked, u32Status what the scanner answered. An empty body is
  // passed as a null pointer with length 0.
  Reply Request(const char* a_szMethod, const char* a_szPath, const std::string& a_strBody = "",
                int32_t a_i32TimeoutMs = 5000) {
    Reply reply;
    char* pszReply = nullptr;
    int32_t i32Length = 0;
    reply.eossts = m_posusbhttp->WriteRead(a_szMethod, a_szPath, a_strBody.empty() ? nullptr : a_strBody.c_str(),
                                           static_cast<int32_t>(a_strBody.size()), &pszReply, &i32Length,
                                           a_i32TimeoutMs, 0, &reply.u32Status, 0);
    if (pszReply != nullptr) {
      // The text is copied by its length, not up to a zero byte, and the buffer then goes back
      // through OsMemFree because the caller owns it.
      reply.strBody.assign(pszReply, static_cast<size_t>(i32Length));
      OsMemFree(pszReply, __FILE__, __LINE__, OS_LOG_MEM, true);
    }
    return reply;
  }

  static inline ostest::FakeWebIf* s_pwebif = nullptr;
  ostest::TempDir m_dir;
  ostest::TestLog m_log{0x5};
  ostest::TestMem m_mem;
  ostest::ChannelConfig m_config;
  COsUsbHttp* m_posusbhttp = nullptr;
  COsUsbHttpImpl* p = nullptr;
};

// The level outranks the scanner's setting at both ends: level 0 stays on plain HTTP even with
// lTls 2, and level 2 uses TLS even with lTls 1. At level 1 the setting decides, with 2 meaning
// TLS.
TEST_F(NetRequestTest, BaseUrlFollowsTheTlsLevelAndTheScannersSetting) {
  // OpenSSL takes its default trusted certificates from the file this variable names, so the
  // fake's own certificate is accepted while the test runs.
  const ostest::ScopedEnv envTrust("SSL_CERT_FILE", Webif().CertPem().c_str());
  const struct {
    int iLevel;
    int32_t lTls;
    bool bTls;
  } acase[] = {{0, 2, false}, {1, 1, false}, {1, 2, true}, {2, 1, true}};
  for (const auto& c : acase) {
    SCOPED_TRACE(std::to_string(c.iLevel) + "/" + std::to_string(c.lTls));
    m_config.SetLevel(c.iLevel);
    p->m_osusbfind.lTls = c.lTls;
    // The URL is computed once from the level and lTls, so it has to be rebuilt after either
    // changes.
    cosusbhttp::MakeBaseUrl(p);
    EXPECT_EQ(std::string(p->m_szBaseUrl),
              c.bTls ? "https://" + Webif().TlsHost() : "http://" + Webif().PlainAddress());
    ASSERT_TRUE(Webif().Clear());
    const Reply reply = Request("GET", "api/config/settings");
    ASSERT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.u32Status, 200u);
    EXPECT_NE(reply.strBody.find("\"SerialNum\": \"SN0001\""), std::string::npos) << reply.strBody;
    const auto vec = Webif().Requests("GET", "/api/config/settings");
    ASSERT_EQ(vec.size(), 1u);
    // The server's own view of the connection, which would reveal a request that did not follow
    // the URL.
    EXPECT_EQ(vec[0].bTls, c.bTls);
  }
}

// Paths are given without a leading slash and arrive with one, and a query string arrives
// unchanged. The exact count of two also rules out a repeated request.
TEST_F(NetRequestTest, EachMethodReachesTheScannerAsSent) {
  for (const bool bTls : {false, true}) {
    SCOPED_TRACE(bTls);
    p->m_osusbfind.lTls = bTls ? 2 : 1;
    cosusbhttp::MakeBaseUrl(p);
    ASSERT_TRUE(Webif().Clear());
    const std::string strBody = "{\"EventType\":\"SetOcpButtons\",\"PCID\":\"x\"}";
    const Reply replyPost = Request("POST", "api/scanner/event", strBody);
    ASSERT_EQ(replyPost.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(replyPost.u32Status, 200u);
    EXPECT_NE(replyPost.strBody.find("Registered"), std::string::npos);
    const Reply replyDelete = Request("DELETE", "api/scanner/event?PCID=x");
    EXPECT_EQ(replyDelete.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(replyDelete.u32Status, 200u);
    const auto vec = Webif().Requests();
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(vec[0].strMethod, "POST");
    EXPECT_EQ(vec[0].strPath, "/api/scanner/event");
    EXPECT_EQ(vec[0].strBody, strBody);
    EXPECT_EQ(vec[0].bTls, bTls);
    EXPECT_EQ(vec[1].strMethod, "DELETE");
    EXPECT_EQ(vec[1].strPath, "/api/scanner/event?PCID=x");
  }
}

// An HTTP error is still a completed exchange: WriteRead returns OS_STS_SUCCESS with the code and
// body intact. A caller that checks the return value alone would take a 500 for a success.
TEST_F(NetRequestTest, ScannerStatusesComeBackWithTheirCode) {
  cosusbhttp::MakeBaseUrl(p);
  for (const int iStatus : {403, 408, 420, 429, 500}) {
    SCOPED_TRACE(iStatus);
    ASSERT_TRUE(Webif().Script("GET", "/api/scanner/status", iStatus));
    const Reply reply = Request("GET", "api/scanner/status");
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.u32Status, static_cast<uint32_t>(iStatus));
    EXPECT_EQ(reply.strBody, "{\"error\": " + std::to_string(iStatus) + "}");
  }
}

TEST_F(NetRequestTest, DeleteEndsAPendingLongPollFirst) {
  cosusbhttp::MakeBaseUrl(p);
  // The server may hold the poll for 20 s and the request itself allows 25 s, so a poll that ends
  // in under 5 s was ended by the DELETE and not by a timeout.
  ASSERT_TRUE(Webif().SetMaxHold(20000));
  // The long poll runs on the channel's socket, as the monitor cycle's does.
  std::atomic<EOSSTS> eosstsPoll{OS_STS_SUCCESS};
  std::atomic<int64_t> i64PollMs{-1};
  std::thread thread([&] {
    const Clock::time_point tp = Clock::now();
    eosstsPoll = Request("GET", "api/scanner/event?PCID=x&EventSeqNum=0&Timeout=20&LP", "", 25000).eossts;
    i64PollMs = MsSince(tp);
  });
  // The DELETE has to wait until the server holds the poll; sent earlier, it would find nothing to
  // end.
  ASSERT_TRUE(Webif().WaitPolls(1, 5000));
  const Reply reply = Request("DELETE", "api/scanner/event?PCID=x");
  thread.join();
  EXPECT_EQ(eosstsPoll.load(), OS_STS_CANCEL);
  EXPECT_LT(i64PollMs.load(), 5000);
  EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(reply.u32Status, 404u);  // nothing was registered
}

// The same body goes out over both kinds of connection. Without TLS the SecurityPin member stays
// but its value is emptied; with TLS it is sent in full.
TEST_F(NetRequestTest, PinGoesOnlyOverTlsAndSecretsNeverReachTheLog) {
  ASSERT_TRUE(cosusbhttp::IsPcid(p->m_szPcid));
  const std::string strPcid = p->m_szPcid;
  const std::string strBody = "{\"EventType\":\"SetOcpButtons\",\"PCID\":\"" + strPcid +
                              "\",\"EventSeqNum\":\"0\",\"DisplayString\":\"\",\"SecurityPin\":\"7Q4X9Z\"}";
  const std::string strPath = "api/scanner/event?PCID=" + strPcid;
  for (const bool bTls : {false, true}) {
    SCOPED_TRACE(bTls);
    p->m_osusbfind.lTls = bTls ? 2 : 1;
    cosusbhttp::MakeBaseUrl(p);
    ASSERT_TRUE(Webif().Clear());
    EXPECT_EQ(Request("POST", "api/scanner/event", strBody).eossts, OS_STS_SUCCESS);
    // The id is part of this URL too, so the log and trace checks below cover request lines as
    // well as bodies.
    EXPECT_EQ(Request("DELETE", strPath.c_str()).eossts, OS_STS_SUCCESS);
    const auto vec = Webif().Requests("POST", "/api/scanner/event");
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_NE(vec[0].strBody.find(bTls ? "\"SecurityPin\":\"7Q4X9Z\"" : "\"SecurityPin\":\"\""), std::string::npos)
        << vec[0].strBody;
    // The scanner still learns who registered.
    EXPECT_NE(vec[0].strBody.find(strPcid), std::string::npos);
  }
  EXPECT_TRUE(m_log.Has("event>>> SecurityPin not sent: the connection is not TLS"));
  const std::string strLog = m_log.Contents();
  const std::string strTrace = ostest::TraceSink::Take();
  // Shows that the trace was really collected; the searches below would pass on an empty one. It
  // holds both rounds, since Take is not called between them.
  EXPECT_NE(strTrace.find(">>> REQUEST BEGIN"), std::string::npos);
  for (const std::string& strSecret : {strPcid, std::string("7Q4X9Z")}) {
    EXPECT_EQ(strLog.find(strSecret), std::string::npos) << strSecret;
    EXPECT_EQ(strTrace.find(strSecret), std::string::npos) << strSecret;
  }
}

// QXR_USBHTTPTEST names a JSON file that describes one request. While it is unset HttpTest returns
// OS_STS_FAIL, and the count of one at the end shows that this first call sent nothing.
TEST_F(NetRequestTest, TestRequestFileIsSentOnce) {
  cosusbhttp::MakeBaseUrl(p);
  EXPECT_EQ(m_posusbhttp->HttpTest(), OS_STS_FAIL);  // no file named
  const std::string strFile = m_dir.File("httptest.json");
  ostest::WriteFile(strFile, "{\"method\":\"GET\",\"uri\":\"api/scanner/status\",\"timeout\":\"0\",\"body\":\"\"}");
  const ostest::ScopedEnv env("QXR_USBHTTPTEST", strFile.c_str());
  EXPECT_EQ(m_posusbhttp->HttpTest(), OS_STS_SUCCESS);
  EXPECT_EQ(Webif().Requests("GET", "/api/scanner/status").size(), 1u);
  EXPECT_TRUE(m_log.Has("httptest>>> rsp <0> <200>"));
}

}  // namespace

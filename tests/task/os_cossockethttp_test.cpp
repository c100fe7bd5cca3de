/*
 * Exercises COsSocket's HTTP requests end to end against a local Python server, then checks URL
 * splitting and secret masking as plain functions. The server runs as a child process with freshly
 * made certificates and is shared by the tests of a suite, while each test gets its own folder,
 * log and TLS level. A request goes through Request(), which copies the reply and frees the
 * buffer, and the server's JSON echo is then searched for what arrived on the wire. Cancel tests
 * need a second thread and watch the socket's busy flag to know when a request has begun. The TLS
 * level has to be set before the request that should obey it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

// The TLS security level is set through the common settings file's stand-in
// folder, and the URL split and secret masks are pure pieces checked alone.
#include "internal/cfg/coscfgprofile_cfg.h"
#include "internal/http/cossockethttp_text.h"
#include "internal/task/cossocket_impl.h"
#include "os_coscfg.h"
#include "os_coscfgprofile.h"
#include "os_cosencode.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, rounded down: 999.9 ms counts as 999. Changes to the
// system time do not disturb it.
int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

using ostest::RunProgram;

// The fake scanner (tests/task/data/fake_scanner.py) with certificates
// made for it, one set per test program: an own authority, the server's
// (for "localhost" only) and a client's, both signed by it. Ended by its
// pid.
class FakeScanner {
 public:
  // Locks the second copy of the client key. The text is distinctive so that searching the log for
  // it cannot hit by chance.
  static constexpr const char* kPassPhrase = "Quince-Harbour-41";

  // The authority comes first because Leaf() signs with its key. The locked key is made from the
  // finished client key, and the DER copy from the finished server certificate. On false the child
  // may already be running, when its first line did not parse, so the caller still has to call
  // Stop().
  bool Start() {
    m_strCert = m_dir.File("cert.pem");
    m_strKey = m_dir.File("key.pem");
    if (RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=Http Test Root", "-days", "2", "-keyout", Key("ca"), "-out", Pem("ca")}) != 0 ||
        !Leaf(m_strCert, m_strKey, "/CN=localhost", "subjectAltName=DNS:localhost") ||
        !Leaf(Pem("client"), Key("client"), "/CN=http client", "extendedKeyUsage=clientAuth") ||
        RunProgram({"openssl", "pkey", "-in", Key("client"), "-aes256", "-passout", std::string("pass:") + kPassPhrase,
                    "-out", Key("client-locked")}) != 0 ||
        RunProgram({"openssl", "x509", "-in", m_strCert, "-outform", "DER", "-out", m_dir.File("cert.der")}) != 0)
      return false;
    // The ports are known only once the server has printed them, so its first line is read before
    // a URL can be built.
    std::string strLine;
    m_pid = ostest::StartReadingFirstLine({"python3", FAKE_SCANNER_SCRIPT, m_strCert, m_strKey, Pem("ca")}, &strLine);
    if (m_pid <= 0) {
      // Brings a failed start to the one value that means no child, so that Stop() has nothing to
      // signal.
      m_pid = -1;
      return false;
    }
    // All three numbers must be read and be positive; a line such as "PORTS 4001 4002" fills two
    // and counts as a failed start.
    return std::sscanf(strLine.c_str(), "PORTS %d %d %d", &m_iPlain, &m_iTls, &m_iMutual) == 3 && m_iPlain > 0 &&
           m_iTls > 0 && m_iMutual > 0;
  }
  void Stop() {
    // The guard matters: kill() with 0 or -1 would signal the whole process group or every process
    // it may reach. It also makes a second call harmless.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    // Set after waitpid() has reaped the child, since the system may then give the number to
    // another process.
    m_pid = -1;
  }
  std::string Plain(const std::string& a_strPath, const char* a_szHost = "127.0.0.1") const {
    return "http://" + std::string(a_szHost) + ":" + std::to_string(m_iPlain) + a_strPath;
  }
  // The default host is the address, which the certificate does not name. Tests that expect the
  // certificate to pass a strict check must give "localhost".
  std::string Tls(const std::string& a_strPath, const char* a_szHost = "127.0.0.1") const {
    return "https://" + std::string(a_szHost) + ":" + std::to_string(m_iTls) + a_strPath;
  }
  // The port that wants a client certificate of the authority.
  std::string Mutual(const std::string& a_strPath, const char* a_szHost = "localhost") const {
    return "https://" + std::string(a_szHost) + ":" + std::to_string(m_iMutual) + a_strPath;
  }
  int PlainPort() const { return m_iPlain; }
  // The binary form of the server's certificate, over which its SHA-256 fingerprint is computed.
  std::string CertDer() const { return ostest::ReadFile(m_dir.File("cert.der")); }
  std::string Pem(const std::string& a_strName) const { return m_dir.File(a_strName + ".pem"); }
  std::string Key(const std::string& a_strName) const { return m_dir.File(a_strName + ".key"); }

 private:
  // A certificate of that subject signed by the authority, and its key.
  bool Leaf(const std::string& a_strCert, const std::string& a_strKey, const std::string& a_strSubject,
            const std::string& a_strExtension) {
    // The extension goes through a file because openssl takes it with -extfile. It carries the
    // host name of the server or the client-use mark.
    const std::string strExt = a_strCert + ".ext";
    ostest::WriteFile(strExt, a_strExtension + "\n");
    // Two steps: a new key with a signing request, then the authority's signature on it. The
    // second runs only if the first returned 0. Both leaves share one serial file, which the first
    // signing creates.
    return RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-subj", a_strSubject, "-keyout", a_strKey, "-out", a_strCert + ".csr"}) == 0 &&
           RunProgram({"openssl", "x509", "-req", "-in", a_strCert + ".csr", "-CA", Pem("ca"), "-CAkey", Key("ca"),
                       "-CAcreateserial", "-CAserial", m_dir.File("ca.srl"), "-days", "2", "-extfile", strExt, "-out",
                       a_strCert}) == 0;
  }

  ostest::TempDir m_dir;
  std::string m_strCert;
  std::string m_strKey;
  pid_t m_pid = -1;
  int m_iPlain = 0;
  int m_iTls = 0;
  int m_iMutual = 0;
};

// Null outside a running suite and after a failed start; SetUp() turns the null into a test
// failure with a reason.
FakeScanner* s_pscanner = nullptr;

// What one request gave back.
struct Reply {
  // The starting values are ones that no successful request leaves behind, so an output that was
  // not filled in shows up. bHanded tells an empty reply from no reply at all, which strBody alone
  // cannot.
  EOSSTS eossts = OS_STS_FAIL;
  int32_t i32Status = -1;
  std::string strBody;
  bool bHanded = false;
};

// Without a body the call gets a null pointer and length 0. A reply buffer belongs to the caller
// afterwards, so it is copied and freed here and the tests hold plain strings.
Reply Request(COsSocket& a_ossocket, const std::string& a_strUrl, const char* a_szVerb = "GET",
              const std::string* a_pstrBody = nullptr, int32_t a_i32TimeoutMs = 5000) {
  Reply reply;
  void* pvReply = nullptr;
  int32_t i32Length = -1;
  reply.eossts = a_ossocket.HttpRequest(a_strUrl.c_str(), a_szVerb, a_pstrBody ? a_pstrBody->data() : nullptr,
                                        a_pstrBody ? static_cast<uint32_t>(a_pstrBody->size()) : 0, &pvReply,
                                        &i32Length, a_i32TimeoutMs, nullptr, nullptr, &reply.i32Status);
  // The length is used only together with a buffer: its starting value of -1, cast to size_t,
  // would be an enormous size.
  if (pvReply != nullptr) {
    reply.bHanded = true;
    reply.strBody.assign(static_cast<const char*>(pvReply), static_cast<size_t>(i32Length));
    OsMemFree(pvReply, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  return reply;
}

// Waits until a request holds the socket: a sleep is no sign that the
// other thread has got that far under load.
bool WaitBusy(OsSocketState* a_ps, bool a_bSpin = false) {
  // Polls for at most about 10 seconds and then gives false, so a request that never starts fails
  // the test instead of hanging it. With a_bSpin it does not sleep between looks, to catch the
  // request as early as possible.
  const Clock::time_point tp = Clock::now();
  for (;;) {
    // The flag is copied under its lock and judged after the unlock, so the request is held up
    // only for the read.
    OsSyncSpinLock(&a_ps->u32HttpLock);
    const bool bBusy = a_ps->bHttpBusy;
    OsSyncSpinUnlock(&a_ps->u32HttpLock);
    if (bBusy) return true;
    if (MsSince(tp) > 10000) return false;
    if (!a_bSpin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The header lines the server saw, in order, from the echo's JSON.
std::vector<std::string> HeadersSeen(const std::string& a_strEcho) {
  // Works by plain text search, not as a JSON parser, and relies on the echo's exact spacing. From
  // "headers": [["Host", "h:1"], ["Accept", "x"]], it gives "Host: h:1" and "Accept: x". Escapes
  // inside values stay as JSON writes them. An echo without the list gives an empty vector.
  std::vector<std::string> vec;
  size_t pos = a_strEcho.find("\"headers\": [");
  if (pos == std::string::npos) return vec;
  const size_t posEnd = a_strEcho.find("]], ", pos);
  // The searched text is 12 characters long, so this lands on the bracket of the first pair.
  pos += 12;
  while (pos < posEnd) {
    const size_t posName = a_strEcho.find("[\"", pos);
    // A pair that begins beyond the end of the list belongs to a later field of the echo and must
    // not be taken for a header.
    if (posName == std::string::npos || posName > posEnd) break;
    const size_t posNameEnd = a_strEcho.find("\", \"", posName);
    const size_t posValueEnd = a_strEcho.find("\"]", posNameEnd);
    // The 2 skips the bracket and quote before the name, the 4 skips the quote, comma, space and
    // quote between name and value. With the pair at position p, "Host" starts at p+2 and its
    // closing quote is at p+6, so 6 - 2 = 4 characters are taken.
    vec.push_back(a_strEcho.substr(posName + 2, posNameEnd - posName - 2) + ": " +
                  a_strEcho.substr(posNameEnd + 4, posValueEnd - posNameEnd - 4));
    // After the last pair this lies one past the list's end mark, which ends the loop.
    pos = posValueEnd + 2;
  }
  return vec;
}

// Fixture with its own settings folder per test. It starts at TLS level 1, and SetLevel() may
// change that in the middle of a test.
class HttpTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and HttpCertTest inherits it, so each of the two suites
  // starts and stops a scanner of its own.
  static void SetUpTestSuite() {
    s_pscanner = new FakeScanner();
    if (!s_pscanner->Start()) {
      // The child may be running although Start() failed, so it is ended before the object that
      // knows its pid is deleted.
      s_pscanner->Stop();
      delete s_pscanner;
      s_pscanner = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (s_pscanner != nullptr) s_pscanner->Stop();
    delete s_pscanner;
    s_pscanner = nullptr;
  }
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so Scanner() is not reached with a
    // null pointer. TearDown() still runs.
    ASSERT_NE(s_pscanner, nullptr) << "the fake scanner did not start (python3 and openssl are needed)";
    coscfgprofile::s_cfgstandin.szSystemFolder = m_dir.Path().c_str();
    ASSERT_EQ(0, ::mkdir((m_dir.Path() + "/vorel").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((m_dir.Path() + "/vorel/common").c_str(), 0700));
    // Not virtual: in HttpCertTest too this calls the base version, which is needed because that
    // fixture's settings object does not exist yet.
    SetLevel(1);
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the settings stop pointing at m_dir while the
    // folder still exists.
    coscfgprofile::s_cfgstandin = coscfgprofile::CfgStandIn();
    coscfgprofile::ResetProcessState();
  }
  void SetLevel(int a_iLevel) {
    ostest::WriteFile(m_dir.Path() + "/vorel/common/const.ini",
                      "[x]\ntlssecuritylevel=" + std::to_string(a_iLevel) + "\n");
    // Must follow the write: the reset makes the next reader go to the new file instead of keeping
    // a level read earlier.
    coscfgprofile::ResetProcessState();
  }
  const FakeScanner& Scanner() const { return *s_pscanner; }

  ostest::TempDir m_dir;
  ostest::TestLog m_log{0x5};
  ostest::TestMem m_mem;
};

// ---------------------------------------------------------------------------
// What the server sees of each verb.

TEST_F(HttpTest, VerbsCarryExactlyTheirHeadersOverPlainAndTls) {
  // Seven bytes, which is where the expected "Content-Length: 7" comes from. A change to this text
  // has to change that header too.
  const std::string strBody = "{\"a\":1}";
  for (const bool bTls : {false, true}) {
    const struct {
      const char* szVerb;
      const std::string* pstrBody;
      std::vector<std::string> vecHeaders;  // after Host
    } acase[] = {
        {"GET", nullptr, {"User-Agent: QXR HttpRequest/1.0"}},
        {"POST", &strBody, {"User-Agent: QXR HttpRequest/1.0", "Content-Type: application/json", "Content-Length: 7"}},
        {"DELETE", nullptr, {"User-Agent: QXR HttpRequest/1.0", "Accept: text/html, */*; q=0.01"}},
    };
    for (const auto& c : acase) {
      COsSocket ossocket;
      const std::string strUrl = bTls ? Scanner().Tls("/echo/x") : Scanner().Plain("/echo/x");
      const Reply reply = Request(ossocket, strUrl, c.szVerb, c.pstrBody);
      ASSERT_EQ(reply.eossts, OS_STS_SUCCESS) << c.szVerb << " " << strUrl;
      EXPECT_EQ(reply.i32Status, 200);
      std::vector<std::string> vecSeen = HeadersSeen(reply.strBody);
      ASSERT_FALSE(vecSeen.empty()) << reply.strBody;
      // The port differs from run to run, so only the start of Host is compared. It is then
      // removed, and the remaining list must match exactly: an extra, missing or reordered header
      // fails.
      EXPECT_EQ(vecSeen[0].rfind("Host: 127.0.0.1:", 0), 0u) << vecSeen[0];
      vecSeen.erase(vecSeen.begin());
      EXPECT_EQ(vecSeen, c.vecHeaders) << c.szVerb << " tls " << bTls;
      EXPECT_NE(reply.strBody.find(std::string("\"method\": \"") + c.szVerb + "\""), std::string::npos);
      EXPECT_NE(reply.strBody.find(bTls ? "\"tls\": true" : "\"tls\": false"), std::string::npos);
      if (c.pstrBody) {
        // The echo carries the body as a JSON string, so its quotes come back with backslashes.
        EXPECT_NE(reply.strBody.find("\"body\": \"{\\\"a\\\":1}\""), std::string::npos);
      }
    }
  }
}

TEST_F(HttpTest, ErrorStatusesAnswerDoneWithTheirCode) {
  COsSocket ossocket;
  for (const int iCode : {403, 404, 408, 500}) {
    // An HTTP error is still a completed exchange: the result says success, the code arrives in
    // the status and the error body is handed over. One socket serves all four requests.
    const Reply reply = Request(ossocket, Scanner().Plain("/status/" + std::to_string(iCode)));
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS) << iCode;
    EXPECT_EQ(reply.i32Status, iCode);
    EXPECT_EQ(reply.strBody, "{\"error\":true}");
  }
}

TEST_F(HttpTest, ReplyNotAskedForIsDropped) {
  COsSocket ossocket;
  int32_t i32Status = 0;
  // Null for both the reply and its length is allowed; the status is still filled in.
  EXPECT_EQ(ossocket.HttpRequest(Scanner().Plain("/big/100000").c_str(), "GET", nullptr, 0, nullptr, nullptr, 5000,
                                 nullptr, nullptr, &i32Status),
            OS_STS_SUCCESS);
  EXPECT_EQ(i32Status, 200);
}

// ---------------------------------------------------------------------------
// Long polls, cancel and time-outs.

TEST_F(HttpTest, LongPollAnsweredAfterASecond) {
  COsSocket ossocket;
  const Clock::time_point tp = Clock::now();
  const Reply reply = Request(ossocket, Scanner().Plain("/delay/1000"));
  EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(reply.i32Status, 200);
  // Only the lower bound is checked, because load can lengthen the wait but not shorten it.
  EXPECT_GE(MsSince(tp), 1000);
}

TEST_F(HttpTest, CancelFromAnotherThreadEndsTheLongPollAtOnce) {
  COsSocket ossocket;
  OsSocketState* ps = ostest::Impl(ossocket)->State();
  // The cancel goes in while the poll is held, counted from the moment it
  // is given.
  Clock::time_point tpCancel;
  // Sleeps after the socket is seen busy, so that the request has most likely got as far as
  // waiting for the server.
  std::thread thread([&] {
    EXPECT_TRUE(WaitBusy(ps));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tpCancel = Clock::now();
    ossocket.HttpCancel(0);
  });
  const Reply reply = Request(ossocket, Scanner().Plain("/delay/20000"), "GET", nullptr, -1);
  const Clock::time_point tpEnd = Clock::now();
  // Joined before tpCancel is read: the other thread writes it without a lock, and the join is
  // what orders the write before the read.
  thread.join();
  EXPECT_EQ(reply.eossts, OS_STS_CANCEL);
  EXPECT_FALSE(reply.bHanded);
  // The server holds its answer for 20 seconds, so an end within 1.5 seconds of the cancel cannot
  // be the answer arriving.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - tpCancel).count(), 1500);
  // The socket carries on: the cancel closed nothing of the next request.
  const Reply replyNext = Request(ossocket, Scanner().Plain("/echo"));
  EXPECT_EQ(replyNext.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(replyNext.i32Status, 200);
}

TEST_F(HttpTest, CancelMarkRefusesRequestsUntilCleared) {
  COsSocket ossocket;
  // With 1 the cancel leaves a mark that turns later requests away as offline. With 0, which
  // elsewhere in these tests ends a running request, the mark is taken off again.
  ossocket.HttpCancel(1);
  EXPECT_EQ(Request(ossocket, Scanner().Plain("/echo")).eossts, OS_STS_OFFLINE);
  ossocket.HttpCancel(0);
  EXPECT_EQ(Request(ossocket, Scanner().Plain("/echo")).eossts, OS_STS_SUCCESS);
}

// A cancel that lands the moment the request has taken the socket, before
// it waits on anything, still ends it.
TEST_F(HttpTest, CancelWhileTheRequestStartsEndsIt) {
  // Where the cancel lands differs from round to round, so it is tried 20 times, each on a fresh
  // socket.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    COsSocket ossocket;
    OsSocketState* ps = ostest::Impl(ossocket)->State();
    std::thread thread([&] {
      EXPECT_TRUE(WaitBusy(ps, true));
      ossocket.HttpCancel(0);
    });
    const Clock::time_point tp = Clock::now();
    const Reply reply = Request(ossocket, Scanner().Plain("/delay/20000"), "GET", nullptr, -1);
    const int64_t i64Ms = MsSince(tp);
    // Joined before the assertion below: ASSERT_LT returns from the test on failure, and
    // destroying a thread that is still joinable would end the program.
    thread.join();
    EXPECT_EQ(reply.eossts, OS_STS_CANCEL);
    EXPECT_FALSE(reply.bHanded);
    ASSERT_LT(i64Ms, 10000);
  }
}

TEST_F(HttpTest, CancelNeverHoldsTheRequestLockWhileItWaits) {
  COsSocket ossocket;
  OsSocketState* ps = ostest::Impl(ossocket)->State();
  // The reply is ignored on purpose, as only the lock's behaviour counts here.
  std::thread threadRequest([&] { Request(ossocket, Scanner().Plain("/delay/3000"), "GET", nullptr, -1); });
  // Well into the request, as a rule: a cancel at its start ends it before
  // it waits, which holds the lock no longer.
  EXPECT_TRUE(WaitBusy(ps));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<bool> bCancelDone{false};
  std::thread threadCancel([&] {
    ossocket.HttpCancel(0);
    bCancelDone = true;
  });
  // While the cancel runs the lock is held only for moments.
  int64_t i64LongestMs = 0;
  const Clock::time_point tpStart = Clock::now();
  // The 2-second bound ends the measuring even if the cancel is slow to return.
  while (!bCancelDone && MsSince(tpStart) < 2000) {
    const Clock::time_point tp = Clock::now();
    // Takes the lock as a competing thread would and times it. A cancel that kept the lock until
    // the 3-second answer came would show up as one round of well over two seconds, far above the
    // 100 ms allowed.
    OsSyncSpinLock(&ps->u32HttpLock);
    OsSyncSpinUnlock(&ps->u32HttpLock);
    i64LongestMs = std::max<int64_t>(i64LongestMs, MsSince(tp));
  }
  threadCancel.join();
  threadRequest.join();
  EXPECT_LT(i64LongestMs, 100);
}

TEST_F(HttpTest, SecondRequestOnABusySocketAnswersCancelAfterASecond) {
  COsSocket ossocket;
  OsSocketState* ps = ostest::Impl(ossocket)->State();
  // The first request holds the socket until it is cancelled below, however
  // long the second one's wait takes under load.
  std::thread thread([&] { Request(ossocket, Scanner().Plain("/delay/20000"), "GET", nullptr, 30000); });
  EXPECT_TRUE(WaitBusy(ps));
  const Clock::time_point tp = Clock::now();
  EXPECT_EQ(Request(ossocket, Scanner().Plain("/echo")).eossts, OS_STS_CANCEL);
  // Taken before the cancel and the join, so that it covers the second request alone.
  const int64_t i64Ms = MsSince(tp);
  // Releases the first request; without it the join would wait out the server's 20 seconds.
  ossocket.HttpCancel(0);
  thread.join();
  // Wide bounds around the expected second. The upper one stays below the 20-second delay, so the
  // second request cannot simply have waited for the first to finish.
  EXPECT_GE(i64Ms, 500);
  EXPECT_LT(i64Ms, 10000);
}

TEST_F(HttpTest, SilentServerTimesOutAsAFailure) {
  COsSocket ossocket;
  const Clock::time_point tp = Clock::now();
  // 1000 ms is raised to 5000; the wait lasts 6000, the pause 1000 more.
  const Reply reply = Request(ossocket, Scanner().Plain("/delay/20000"), "GET", nullptr, 1000);
  const int64_t i64Ms = MsSince(tp);
  EXPECT_EQ(reply.eossts, OS_STS_FAIL);
  // 6000 + 1000 gives 7000 ms; the 100 ms below that leave room for timer rounding.
  EXPECT_GE(i64Ms, 6900);
  // Well before the server would answer; the load may stretch the rest.
  EXPECT_LT(i64Ms, 15000);
  EXPECT_TRUE(m_log.Has("event>>> WinHttpSendRequest timeout, treating it as fail..."));
}

TEST_F(HttpTest, NobodyListeningIsAFailureNotACancel) {
  COsSocket ossocket;
  // The fake scanner's plain port once it is gone is unknown; port 1 is
  // never served here.
  const Reply reply = Request(ossocket, "http://127.0.0.1:1/echo");
  EXPECT_EQ(reply.eossts, OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("event>>> WinHttpConnect failed...<http://127.0.0.1:1/echo> <127.0.0.1>"));
}

// ---------------------------------------------------------------------------
// The reply limit.

TEST_F(HttpTest, ReplyOfThreeMebibytesIsRefusedCleanly) {
  // The limit is 2 x 1048576 = 2097152 bytes. The refused reply is 3 x 1048576, and nothing of it
  // is handed over, not even the part that would have fitted.
  COsSocket ossocket;
  const Reply reply = Request(ossocket, Scanner().Plain("/big/3145728"));
  EXPECT_EQ(reply.eossts, OS_STS_FAIL);
  EXPECT_FALSE(reply.bHanded);
  EXPECT_TRUE(m_log.Has("event>>> HttpRequest reply longer than 2097152 bytes, refused..."));
  // Exactly the limit still fits, on the same socket.
  const Reply replyFull = Request(ossocket, Scanner().Plain("/big/2097152"));
  EXPECT_EQ(replyFull.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(replyFull.strBody.size(), 2097152u);
}

// ---------------------------------------------------------------------------
// TLS: the scheme decides, the levels decide what is accepted.

TEST_F(HttpTest, SchemeDecidesTlsNeverThePort) {
  COsSocket ossocket;
  // https on a port other than 443 is TLS, http is plain whatever the port.
  const Reply replyTls = Request(ossocket, Scanner().Tls("/echo"));
  EXPECT_EQ(replyTls.eossts, OS_STS_SUCCESS);
  EXPECT_NE(replyTls.strBody.find("\"tls\": true"), std::string::npos);
  const Reply replyPlain = Request(ossocket, Scanner().Plain("/echo"));
  EXPECT_EQ(replyPlain.eossts, OS_STS_SUCCESS);
  EXPECT_NE(replyPlain.strBody.find("\"tls\": false"), std::string::npos);
}

TEST_F(HttpTest, LevelOneAcceptsTheCertificateAndLogsItsFingerprint) {
  COsSocket ossocket;
  EXPECT_EQ(Request(ossocket, Scanner().Tls("/echo")).eossts, OS_STS_SUCCESS);
  const std::string strDer = Scanner().CertDer();
  // 32 bytes of SHA-256 make 64 hex digits, plus the terminator.
  char szHex[65];
  // The fingerprint is worked out from the certificate file, independently of the connection, and
  // must equal the one in the log.
  ASSERT_EQ(OsSha256Hex(szHex, sizeof(szHex), strDer.data(), strDer.size()), OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has(std::string("event>>> server certificate accepted without checks, SHA-256 ") + szHex));
}

TEST_F(HttpTest, LevelsZeroAndTwoRefuseAnUntrustedCertificate) {
  for (const int iLevel : {0, 2}) {
    SetLevel(iLevel);
    COsSocket ossocket;
    const Reply reply = Request(ossocket, Scanner().Tls("/echo"));
    EXPECT_EQ(reply.eossts, OS_STS_FILE_ACCESSDENIED) << iLevel;
    // The refusal happens in the handshake, so this 400 is not an answer from the server.
    EXPECT_EQ(reply.i32Status, 400);
    EXPECT_FALSE(reply.bHanded);
  }
}

// ---------------------------------------------------------------------------
// Trusted servers and the client certificate: the suite's authority is
// trusted for this process only (SSL_CERT_FILE), and the settings hold
// ForceHttpsClientCertificate.

class HttpCertTest : public HttpTest {
 protected:
  // m_root must stay declared before m_envFolders: members are built in that order, and the
  // variable takes its value from m_root's path.
  HttpCertTest() : m_envFolders("QXR_SHGETFOLDERPATH", m_root.Path().c_str()) {}
  void SetUp() override {
    HttpTest::SetUp();
    // The global settings are swapped for this test's own after the base has finished, and the old
    // pointer is kept for TearDown() and SetLevel().
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("httptest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
  }
  void TearDown() override {
    // The log is printed while m_log still exists, to help explain a failure.
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
    // The global is put back before the delete, so it does not point at a deleted object.
    g_poscfg = m_poscfgSaved;
    delete m_poscfg;
    HttpTest::TearDown();
  }
  // The level is read, and kept, without the settings in the way.
  void SetLevel(int a_iLevel) {
    g_poscfg = m_poscfgSaved;
    HttpTest::SetLevel(a_iLevel);
    // Besides checking the value, this makes the read happen while the test's settings are out of
    // the way; they return only afterwards.
    ASSERT_EQ(OsCfgGetTlsSecurityLevel(), a_iLevel);
    g_poscfg = m_poscfg;
  }
  // The settings keep the pointer: the texts live as long as the test.
  void SetCertificate(const std::string& a_str) {
    // A list, because adding to it leaves earlier strings where they are. A vector could move them
    // and break pointers already given out.
    m_values.push_back(a_str);
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, m_values.back().c_str());
  }
  // The client the server saw, from the echo.
  static std::string ClientSeen(const Reply& a_reply) {
    // The 10 skips the searched text. For "http client" in quotes the closing quote is at index
    // 12, so 11 characters from index 1 are returned. A null in the echo means that no certificate
    // was shown.
    const size_t pos = a_reply.strBody.find("\"client\": ");
    if (pos == std::string::npos) return "(no echo)";
    const std::string str = a_reply.strBody.substr(pos + 10);
    if (str.rfind("null", 0) == 0) return "(none)";
    return str.substr(1, str.find('"', 1) - 1);
  }

  ostest::TempDir m_root;
  ostest::ScopedEnv m_envFolders;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::list<std::string> m_values;
};

TEST_F(HttpCertTest, StrictLevelsAcceptATrustedCertificateOnlyForItsName) {
  // OpenSSL reads its default trusted certificates from the file named here. The variable is set
  // before the first request and lasts until the end of the test.
  const ostest::ScopedEnv envTrust("SSL_CERT_FILE", Scanner().Pem("ca").c_str());
  for (const int iLevel : {0, 2}) {
    SCOPED_TRACE(iLevel);
    SetLevel(iLevel);
    COsSocket ossocket;
    // Differs from the second request only in the host, so a different outcome comes from the name
    // check and not from trust.
    const Reply reply = Request(ossocket, Scanner().Tls("/echo", "localhost"));
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.i32Status, 200);
    EXPECT_NE(reply.strBody.find("\"tls\": true"), std::string::npos) << reply.strBody;
    // Checked, so nothing was accepted in spite of a failure.
    EXPECT_FALSE(m_log.Has("accepted without checks"));
    // The same server by its address: the certificate names only localhost.
    const Reply replyWrong = Request(ossocket, Scanner().Tls("/echo", "127.0.0.1"));
    EXPECT_EQ(replyWrong.eossts, OS_STS_FILE_ACCESSDENIED);
    EXPECT_EQ(replyWrong.i32Status, 400);
    EXPECT_FALSE(replyWrong.bHanded);
    EXPECT_TRUE(m_log.Has("event>>> server certificate refused:"));
  }
}

TEST_F(HttpCertTest, ClientCertificateIsOfferedOverHttpsAtEveryLevel) {
  const ostest::ScopedEnv envTrust("SSL_CERT_FILE", Scanner().Pem("ca").c_str());
  // Certificate file and key file, separated by a semicolon. A pass phrase for the key may follow
  // as a third part.
  const std::string strPair = Scanner().Pem("client") + ";" + Scanner().Key("client");
  const struct {
    int iLevel;
    std::string strSetting;
    EOSSTS eossts;
    const char* szClient;
  } acase[] = {
      {2, strPair, OS_STS_SUCCESS, "http client"},
      {0, strPair, OS_STS_SUCCESS, "http client"},
      {1, strPair, OS_STS_SUCCESS, "http client"},
      {2, "", OS_STS_FAIL, nullptr},  // none configured: this server ends the handshake
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.iLevel);
    SCOPED_TRACE(c.strSetting);
    SetLevel(c.iLevel);
    SetCertificate(c.strSetting);
    COsSocket ossocket;
    // The mutual port tells the cases apart: the first three rows must get through as the client,
    // the last must fail although the server itself is trusted.
    const Reply reply = Request(ossocket, Scanner().Mutual("/echo"));
    EXPECT_EQ(reply.eossts, c.eossts);
    if (c.szClient != nullptr) {
      EXPECT_EQ(ClientSeen(reply), c.szClient) << reply.strBody;
    }
    // The server that does not ask sees none, also with one configured.
    const Reply replyPlainTls = Request(ossocket, Scanner().Tls("/echo", "localhost"));
    EXPECT_EQ(replyPlainTls.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(ClientSeen(replyPlainTls), "(none)");
  }
}

TEST_F(HttpCertTest, KeyPassPhraseIsUsedAndNeverLogged) {
  // The authority is not made trusted in this test, so level 1 is needed to get past the server's
  // certificate and reach the client's.
  SetLevel(1);
  const std::string strLocked = Scanner().Pem("client") + ";" + Scanner().Key("client-locked") + ";";
  SetCertificate(strLocked + FakeScanner::kPassPhrase);
  {
    COsSocket ossocket;
    const Reply reply = Request(ossocket, Scanner().Mutual("/echo"));
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(ClientSeen(reply), "http client") << reply.strBody;
  }
  EXPECT_TRUE(m_log.Has("event>>> client certificate <"));
  EXPECT_TRUE(m_log.Has("pass phrase <****>"));
  // A wrong pass phrase and a missing file fail before the server is asked.
  for (const std::string& strSetting :
       {strLocked + "Wrong-Guess-12", m_root.File("nothing.pem") + ";" + Scanner().Key("client")}) {
    SCOPED_TRACE(strSetting);
    SetCertificate(strSetting);
    COsSocket ossocket;
    const Reply reply = Request(ossocket, Scanner().Mutual("/echo"));
    EXPECT_EQ(reply.eossts, OS_STS_FAIL);
    EXPECT_FALSE(reply.bHanded);
    EXPECT_TRUE(m_log.Has("event>>> WinHttpSetOption failed to set client certificate...<"));
  }
  // Checked last, so the log holds the successful request as well as both failures.
  EXPECT_FALSE(m_log.Has(FakeScanner::kPassPhrase));
  EXPECT_FALSE(m_log.Has("Wrong-Guess-12"));
}

// ---------------------------------------------------------------------------
// The name cache of level 0.

TEST_F(HttpTest, LevelZeroConnectsToTheCachedAddressButNamesTheHost) {
  SetLevel(0);
  COsSocket ossocket;
  const Reply reply = Request(ossocket, Scanner().Plain("/echo", "localhost"));
  ASSERT_EQ(reply.eossts, OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has("event>>> DNS lookup: localhost --> 127.0.0.1"));
  const std::vector<std::string> vecSeen = HeadersSeen(reply.strBody);
  ASSERT_FALSE(vecSeen.empty());
  // The lookup line shows that the name was resolved to an address, while the Host header must
  // still carry the name and the port.
  EXPECT_EQ(vecSeen[0], "Host: localhost:" + std::to_string(Scanner().PlainPort()));
  // The cache is used again, and replaced for another host.
  EXPECT_EQ(Request(ossocket, Scanner().Plain("/echo", "localhost")).eossts, OS_STS_SUCCESS);
  // One line from each of the two localhost requests. The request by address that follows adds
  // none, so the total stays at 2.
  EXPECT_EQ(m_log.Count("event>>> DNS lookup: localhost --> 127.0.0.1"), 2);
  EXPECT_EQ(Request(ossocket, Scanner().Plain("/echo")).eossts, OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("event>>> DNS lookup:"), 2);
}

TEST_F(HttpTest, LevelZeroTlsStillSendsTheHostAsServerName) {
  SetLevel(0);
  COsSocket ossocket;
  // Nothing makes the authority trusted here, so level 0 refuses the server. The lookup is logged
  // all the same.
  EXPECT_EQ(Request(ossocket, Scanner().Tls("/echo", "localhost")).eossts, OS_STS_FILE_ACCESSDENIED);
  EXPECT_TRUE(m_log.Has("event>>> DNS lookup: localhost --> 127.0.0.1"));
  // The handshake named the host: at level 1 the same socket gets through and
  // the server reports the name it was given.
  SetLevel(1);
  const Reply reply = Request(ossocket, Scanner().Tls("/echo", "localhost"));
  ASSERT_EQ(reply.eossts, OS_STS_SUCCESS);
  EXPECT_NE(reply.strBody.find("\"sni\": \"localhost\""), std::string::npos) << reply.strBody;
}

// ---------------------------------------------------------------------------
// Secrets never reach the log.

TEST_F(HttpTest, SecretsInUrlBodyAndHeadersAreMasked) {
  COsSocket ossocket;
  // Secrets no address, time or counter in the log could spell by chance.
  const std::string strBody = "{\"SecurityPin\":\"81726354\",\"password\": \"hunter2\",\"name\":\"scan\"}";
  const Reply reply = Request(ossocket, Scanner().Plain("/echo?pin=96385274&mode=1"), "POST", &strBody);
  ASSERT_EQ(reply.eossts, OS_STS_SUCCESS);
  const std::string strLog = m_log.Contents();
  // These two checks prove that the request and its headers were logged at all; otherwise a
  // missing secret would prove nothing.
  EXPECT_NE(strLog.find("event>>> HttpRequest POST"), std::string::npos);
  EXPECT_NE(strLog.find("header["), std::string::npos);
  for (const char* szSecret : {"81726354", "hunter2", "96385274", "57294618"})
    EXPECT_EQ(strLog.find(szSecret), std::string::npos) << szSecret;
  EXPECT_NE(strLog.find("\"SecurityPin\":\"****\""), std::string::npos);
  EXPECT_NE(strLog.find("SecurityPin: ****"), std::string::npos);
  // Only the value is hidden; the name and the parameter after it stay readable.
  EXPECT_NE(strLog.find("pin=****&mode=1"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The pure pieces.

TEST(HttpUrl, SplitsSchemeHostPortAndPath) {
  const struct {
    const char* szUrl;
    bool bHttps;
    const char* szHost;
    unsigned uPort;
    const char* szPath;
  } acase[] = {
      {"http://h/a", false, "h", 80, "/a"},
      {"HTTPS://h", true, "h", 443, "/"},
      {"https://h:8443/x", true, "h", 8443, "/x"},
      {"http://h:443/x", false, "h", 443, "/x"},
      {"h:81/y", false, "h", 81, "/y"},
      {"http://h/at?t=12:30", false, "h", 80, "/at?t=12:30"},  // a ':' in the path is no port
      {"http://h?x=1", false, "h", 80, "/?x=1"},
  };
  for (const auto& c : acase) {
    cossockethttp::UrlParts parts;
    ASSERT_TRUE(cossockethttp::SplitUrl(c.szUrl, &parts)) << c.szUrl;
    EXPECT_EQ(parts.bHttps, c.bHttps) << c.szUrl;
    EXPECT_STREQ(parts.szHost, c.szHost) << c.szUrl;
    EXPECT_EQ(parts.u16Port, c.uPort) << c.szUrl;
    EXPECT_STREQ(parts.szPath, c.szPath) << c.szUrl;
  }
  // Each of these must be refused, not repaired: 99999 is above the highest port, 65535, "8x" is
  // no number, and a space or line break would end up inside the request's header lines. An empty
  // host or port and a user part before the host are refused too.
  for (const char* szBad : {"", "http://", "http://:80/", "http://h:99999/", "http://h:/", "http://h/a b",
                            "http://h/a\r\nX-Injected: 1", "http://h@evil/", "http://h:8x/"}) {
    cossockethttp::UrlParts parts;
    EXPECT_FALSE(cossockethttp::SplitUrl(szBad, &parts)) << szBad;
  }
}

TEST(HttpMask, HidesSecretValuesInEveryForm) {
  // What ends a secret depends on its form. A header value is hidden to its end, a JSON string to
  // its closing quote, where the escaped quote in 12\"34 does not count, a bare number to the
  // comma and a query value to the ampersand. In "name=pin" the word is a value, not a name, so it
  // stays.
  const struct {
    const char* szIn;
    const char* szOut;
  } acase[] = {
      {"SecurityPin: 1234", "SecurityPin: ****"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: ****"},
      {"Content-Type: application/json", "Content-Type: application/json"},
      {"{\"SecurityPin\":\"12\\\"34\",\"a\":1}", "{\"SecurityPin\":\"****\",\"a\":1}"},
      {"{\"password\" : \"x\"}", "{\"password\" : \"****\"}"},
      {"{\"pin\":1234,\"b\":2}", "{\"pin\":****,\"b\":2}"},
      {"/echo?pin=4321&mode=1", "/echo?pin=****&mode=1"},
      {"/echo?name=pin", "/echo?name=pin"},
  };
  for (const auto& c : acase) {
    char sz[256];
    // The input's length is passed separately from the buffer's size, and 256 bytes are ample for
    // these cases.
    cossockethttp::MaskSecrets(sz, sizeof(sz), c.szIn, std::strlen(c.szIn));
    EXPECT_STREQ(sz, c.szOut) << c.szIn;
  }
}

}  // namespace

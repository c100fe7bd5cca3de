/*
 * Drives the socket's TLS client and its certificate functions against peer processes on loopback,
 * with certificates made by the openssl tool. Each test swaps its own configuration into g_poscfg,
 * most set the security level before they connect, and each result is judged by the returned
 * status, the log and, where the peer prints one, its line. A TLS peer prints its line when a
 * connection is over, so a test closes its socket before it reads that line, and reads one line
 * per connection to keep later cases in step. The certificate tests need no peer, but they share
 * stores kept for the process, which are closed around each test.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cfg/coscfgprofile_cfg.h"  // the common settings folder and a fresh TLS level
#include "internal/task/cossocket_impl.h"    // the session behind the socket, for its check results
#include "openssl_tool.h"
#include "os_coscfg.h"
#include "os_coscfgprofile.h"
#include "os_cosglobals.h"
#include "os_cossocket.h"
#include "os_cossslclient.h"
#include "peer_process.h"
#include "test_access.h"
#include "test_digest.h"
#include "test_files.h"
#include "test_log.h"

extern char** environ;

namespace {

// This text both locks the client key and is searched for in the log afterwards, so it must be
// something no other log line could contain by chance.
constexpr char kPassPhrase[] = "Pumpkin-Lantern-77";

// The certificates of the suite, made once: an own authority, leaves it
// signed (good, wrong name, expired, a client), and a self-signed one.
struct Certs {
  ostest::TempDir dir;
  // SHA-256 fingerprints as the openssl tool prints them, hex pairs with colons, kept just for the
  // four certificates named at the end of the constructor. Looking up another name with operator[]
  // gives an empty text, not an error.
  std::map<std::string, std::string> fingerprints;  // by name

  std::string Pem(const std::string& a_name) const { return dir.File(a_name + ".pem"); }
  std::string Key(const std::string& a_name) const { return dir.File(a_name + ".key"); }

  // Makes a key and a request, then has the authority sign the request, so "ca" must exist before
  // the first call. The extension text may hold several lines, one extension each. The extensions
  // go in at the signing step through the file, not through the request.
  void Leaf(const std::string& a_name, const std::string& a_strSubject, const std::string& a_strExtension,
            const std::string& a_strDays) {
    const std::string strExt = dir.File(a_name + ".ext");
    ostest::WriteFile(strExt, a_strExtension + "\n");
    ostest::OpensslTool({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                         a_strSubject, "-keyout", Key(a_name), "-out", dir.File(a_name + ".csr")});
    // The first leaf creates the serial file and later ones count on from it, so that leaves of
    // one issuer with the same subject still differ in their serial numbers.
    ostest::OpensslTool({"x509", "-req", "-in", dir.File(a_name + ".csr"), "-CA", Pem("ca"), "-CAkey", Key("ca"),
                         "-CAserial", dir.File("ca.srl"), "-CAcreateserial", "-days", a_strDays, "-extfile", strExt,
                         "-out", Pem(a_name)});
  }

  Certs() {
    ostest::OpensslTool({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                         "/CN=Test Root", "-days", "2", "-keyout", Key("ca"), "-out", Pem("ca")});
    Leaf("good", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1", "2");
    Leaf("wrongname", "/CN=wrong.example", "subjectAltName=DNS:wrong.example", "2");
    // A lifetime of -1 day puts the end of validity a day into the past. Name and issuer are those
    // of "good", so a failed trust check here can come from the date alone.
    Leaf("expired", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1", "-1");
    Leaf("client", "/CN=tavrok client", "extendedKeyUsage=clientAuth", "2");
    // Differs from "good" in the usage extension alone: name and issuer fit, which lets a test see
    // the server usage check by itself.
    Leaf("clientonly", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=clientAuth", "2");
    // The alias is stored beside the signed data, not within it, so this is still the certificate
    // "good": its key fits and its thumbprint is the same.
    ostest::OpensslTool({"x509", "-in", Pem("good"), "-setalias", "Scanner Front Panel", "-out", Pem("aliased")});
    ostest::OpensslTool({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout",
                         Key("unknown"), "-out", Pem("unknown")});
    // The same client key, now encrypted. Both key files pair with client.pem, so a test can
    // change the locking and leave the certificate as it is.
    ostest::OpensslTool({"pkey", "-in", Key("client"), "-aes256", "-passout", std::string("pass:") + kPassPhrase,
                         "-out", Key("client-locked")});
    for (const char* sz : {"good", "wrongname", "expired", "unknown"}) {
      // The tool prints a label, '=', the pairs and a line end. Cutting after '=' and before the
      // line end turns "sha256 Fingerprint=AB:CD" into "AB:CD", the form in which the log is
      // searched.
      std::string str = ostest::OpensslTool({"x509", "-in", Pem(sz), "-noout", "-fingerprint", "-sha256"});
      str = str.substr(str.find('=') + 1);
      fingerprints[sz] = str.substr(0, str.find('\n'));
    }
  }
};

Certs* s_pcerts = nullptr;

// A peer serving on loopback: its port, and its lines.
struct Server : ostest::PeerProcess {
  // The port is the first line a serving peer prints, and it is taken here, so the next ReadLine
  // belongs to the first connection. The checks are EXPECT because googletest's ASSERT cannot be
  // used in a constructor: after a failed start the object exists with an empty port.
  Server(const char* a_szPeer, const std::vector<std::string>& a_args) {
    EXPECT_TRUE(Start(a_szPeer, a_args));
    strPort = ReadLine();
    EXPECT_FALSE(strPort.empty());
  }
  std::string strPort;
};

// Builds the arguments in the order the peer reads them: certificate, key, authority or "-",
// action. The last argument is left out when empty. With a_bClientCertificate the peer refuses a
// client that shows no certificate from "ca".
std::unique_ptr<Server> TlsServer(const std::string& a_strCert, const std::string& a_strAction,
                                  const std::string& a_strArg = "", bool a_bClientCertificate = false) {
  std::vector<std::string> args = {s_pcerts->Pem(a_strCert), s_pcerts->Key(a_strCert),
                                   a_bClientCertificate ? s_pcerts->Pem("ca") : "-", a_strAction};
  if (!a_strArg.empty()) args.push_back(a_strArg);
  return std::make_unique<Server>("tlsserve", args);
}

// The configuration of a test: short waits, the suite's authority trusted
// through SSL_CERT_FILE (the system store untouched), and the TLS level in
// a common settings file of its own.
class TlsTest : public ::testing::Test {
 protected:
  // CertTest inherits this pair, and googletest runs it once for each suite, so the certificates,
  // their keys and fingerprints are made anew for CertTest. Nothing may keep a path or fingerprint
  // from one suite to the next.
  static void SetUpTestSuite() { s_pcerts = new Certs(); }
  static void TearDownTestSuite() {
    delete s_pcerts;
    s_pcerts = nullptr;
  }

  TlsTest()
      : m_envFolders("QXR_SHGETFOLDERPATH", m_root.Path().c_str()),
        m_envTrust("SSL_CERT_FILE", s_pcerts->Pem("ca").c_str()) {
    // The former global is kept so that the destructor can put it back. The environment variables
    // are already set here, since members are initialized before the body runs, so the
    // configuration is built with them in place.
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("tlstest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    Set(OS_CFGTAG_FORCEDELAYAFTERTLS, "50");
    Set(OS_CFGTAG_FORCETLSNEGOTIATIONREADTIMEOUT, "3000");
  }
  // The body runs before the members go, so the log can still be printed and the texts in m_values
  // outlive the configuration that points at them. The reset at the end keeps the level read from
  // this test's folder from reaching the next test.
  ~TlsTest() override {
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
    coscfgprofile::ResetProcessState();
  }

  // The configuration keeps the pointer: the texts live as long as the test.
  void Set(int32_t a_i32Tag, const std::string& a_str) {
    // A list never moves its elements, so a pointer handed out earlier stays good as more settings
    // are added. In a vector, growth would move short strings together with their characters and
    // leave the configuration with dangling pointers.
    m_values.push_back(a_str);
    m_poscfg->Set(OS_CFGSECTION_MAIN, a_i32Tag, m_values.back().c_str());
  }

  // The level is read once per process from the common settings file of
  // the system folder: the stand-in folder of the test names it.
  void SetLevel(int a_iLevel) {
    g_poscfg = nullptr;
    coscfgprofile::s_cfgstandin.szSystemFolder = m_root.Path().c_str();
    char szFolder[4096] = "";
    coscfgprofile::CommonSettingsFolder(szFolder, sizeof(szFolder));
    const std::string strFolder = szFolder;
    // Makes each folder below the root in turn, parents first. With root "/tmp/r" and folder
    // "/tmp/r/a/b" the scan starts at index 7, makes "/tmp/r/a" at the slash at 8 and "/tmp/r/a/b"
    // at the end, 10. On later calls in the same test the folders exist and mkdir's failure is
    // ignored.
    for (size_t size = m_root.Path().size() + 1; size <= strFolder.size(); ++size) {
      if (size == strFolder.size() || strFolder[size] == '/') ::mkdir(strFolder.substr(0, size).c_str(), 0700);
    }
    ostest::WriteFile(strFolder + "/const.ini", "[tls]\ntlssecuritylevel=" + std::to_string(a_iLevel) + "\n");
    coscfgprofile::ResetProcessState();
    const int32_t i32Level = OsCfgGetTlsSecurityLevel();
    coscfgprofile::s_cfgstandin = coscfgprofile::CfgStandIn();
    // Put back before the assertions, because a failed ASSERT returns from this function at once
    // and would leave the test without its configuration. It ends just this helper, not the test
    // that called it.
    g_poscfg = m_poscfg;
    // Never the real system folder.
    ASSERT_EQ(strFolder.rfind(m_root.Path(), 0), 0u) << strFolder;
    ASSERT_EQ(i32Level, a_iLevel);
  }

  // The tests expect this of the modes: 2 insists on TLS and fails without it, 0 and 3 fall back
  // to plain text, and 1 connects without TLS so that a test can run a CSSLClient of its own over
  // the socket. A process id of 0 watches no process.
  EOSSTS Connect(COsSocket& a_ossocket, const std::string& a_strPort, int32_t a_i32Mode, uint64_t a_u64Pid = 0) {
    return a_ossocket.Connect("127.0.0.1", a_strPort.c_str(), "scanner", a_u64Pid, 0, 5000, true, false, a_i32Mode);
  }

  static CSSLClient* Session(COsSocket& a_ossocket) { return ostest::Impl(a_ossocket)->State()->psslclient; }

  // Reads exactly the size (or until a failure).
  static EOSSTS ReadExactly(COsSocket& a_ossocket, size_t a_size, std::string* a_pstr) {
    // Each request is capped at what is still missing, so bytes beyond the size stay for the next
    // read: with 3 of 10 bytes in hand it asks for 7. Text already in the string counts towards
    // the size, and after a failure the string keeps what had arrived.
    std::vector<char> buffer(40000);
    while (a_pstr->size() < a_size) {
      uint32_t u32Read = 0;
      const uint32_t u32Want = static_cast<uint32_t>(std::min(buffer.size(), a_size - a_pstr->size()));
      const EOSSTS eossts = a_ossocket.Read(buffer.data(), u32Want, &u32Read, 5000, 0, nullptr, nullptr, true);
      if (eossts != OS_STS_SUCCESS) return eossts;
      a_pstr->append(buffer.data(), u32Read);
    }
    return OS_STS_SUCCESS;
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  // Must stand before m_envFolders, which takes its path: members are built in this order and
  // destroyed in reverse, so the folder object also outlives the variable that names it.
  ostest::TempDir m_root;
  ostest::ScopedEnv m_envFolders;
  ostest::ScopedEnv m_envTrust;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::list<std::string> m_values;
};

// --- the checks at every level and the modes of Connect ---------------------

TEST_F(TlsTest, LevelsAndModesAgainstEachCertificate) {
  // The expected outcome of the two checks, which does not depend on the level. The level decides
  // what follows from it: 0 and 1 accept all four certificates, 2 accepts just "good".
  struct CertCase {
    const char* szCert;
    bool bNameMatched;
    bool bTrusted;
  };
  const CertCase acertcases[] = {
      {"good", true, true}, {"wrongname", false, true}, {"unknown", true, false}, {"expired", true, false}};
  for (const CertCase& c : acertcases) {
    // One peer serves all nine combinations of level and mode for its certificate, one connection
    // after another. Each branch below must therefore take exactly the lines its connections
    // cause, or the following combinations compare the wrong ones.
    std::unique_ptr<Server> pserver = TlsServer(c.szCert, "hello");
    const std::string& strFingerprint = s_pcerts->fingerprints[c.szCert];
    for (int iLevel : {0, 1, 2}) {
      SetLevel(iLevel);
      for (int32_t i32Mode : {0, 2, 3}) {
        SCOPED_TRACE(std::string(c.szCert) + " level " + std::to_string(iLevel) + " mode " + std::to_string(i32Mode));
        const bool bGood = c.bNameMatched && c.bTrusted;
        // The log grows through the whole test, so counts are taken before the connect and
        // compared as differences. A plain search could be satisfied by an earlier pass.
        const int iAccepted = m_log.Count("in spite of");
        const int iFallBacks = m_log.Count("falling back to plain text");
        COsSocket ossocket;
        const EOSSTS eossts = Connect(ossocket, pserver->strPort, i32Mode);
        if (iLevel < 2 || bGood) {
          // The session is open; the checks were made and recorded.
          ASSERT_EQ(eossts, OS_STS_SUCCESS);
          EXPECT_EQ(ossocket.GetTlsVersion(), 303u);
          ASSERT_NE(Session(ossocket), nullptr);
          EXPECT_EQ(Session(ossocket)->GetNameMatched(), c.bNameMatched);
          EXPECT_EQ(Session(ossocket)->GetTrusted(), c.bTrusted);
          std::string str;
          EXPECT_EQ(ReadExactly(ossocket, 10, &str), OS_STS_SUCCESS);
          EXPECT_EQ(str, "hello tls\n");
          // Accepting a certificate that failed a check says so once.
          EXPECT_EQ(m_log.Count("in spite of") - iAccepted, bGood ? 0 : 1);
          if (!bGood) {
            EXPECT_TRUE(m_log.Has(strFingerprint)) << strFingerprint;
          }
          ossocket.Close(false);
          // The peer reads until the session ends, so its line comes after Close. "close-notify"
          // shows that the socket ended the TLS session properly and did not merely drop the
          // connection; "none" is expected because this peer asked for no certificate.
          EXPECT_EQ(pserver->ReadLine(), "client=none end=close-notify");
        } else if (i32Mode == 2) {
          EXPECT_EQ(eossts, OS_STS_FAIL);
          EXPECT_EQ(pserver->ReadLine(), "failed");
        } else {
          // The plain fall-back, logged with the certificate it refused.
          ASSERT_EQ(eossts, OS_STS_SUCCESS);
          EXPECT_EQ(ossocket.GetTlsVersion(), 0u);
          EXPECT_EQ(m_log.Count("falling back to plain text") - iFallBacks, 1);
          EXPECT_TRUE(m_log.Has("SHA-256 " + strFingerprint)) << strFingerprint;
          // The fall-back uses two connections, hence two lines. The first "failed" is the
          // handshake the client broke off over the certificate. The second comes after Close,
          // from the plain connection on which the peer waited for a handshake that never began.
          EXPECT_EQ(pserver->ReadLine(), "failed");
          ossocket.Close(false);
          EXPECT_EQ(pserver->ReadLine(), "failed");
        }
      }
    }
  }
}

TEST_F(TlsTest, PeerWithoutTlsFallsBackOrFails) {
  // This peer answers a TLS greeting with plain text, which is no TLS record, so the handshake
  // fails for want of TLS and not over a certificate. It prints nothing after its port, so no line
  // is read here.
  Server server("plainserve", {});
  for (int32_t i32Mode : {0, 2, 3}) {
    SCOPED_TRACE(i32Mode);
    const int iFallBacks = m_log.Count("falling back to plain text");
    COsSocket ossocket;
    const EOSSTS eossts = Connect(ossocket, server.strPort, i32Mode);
    if (i32Mode == 2) {
      EXPECT_EQ(eossts, OS_STS_FAIL);
      EXPECT_TRUE(m_log.Has("sock>>> ConnectTls failed...2"));
      continue;
    }
    ASSERT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(ossocket.GetTlsVersion(), 0u);
    EXPECT_EQ(m_log.Count("falling back to plain text") - iFallBacks, 1);
    EXPECT_TRUE(m_log.Has("(no certificate)"));
    std::string str;
    EXPECT_EQ(ReadExactly(ossocket, 12, &str), OS_STS_SUCCESS);
    EXPECT_EQ(str, "plain hello\n");
  }
}

TEST_F(TlsTest, PeerThatNeverAnswersFailsAfterTheNegotiationTimeout) {
  // Shorter than the fixture's 3000, so that the 3 second bound below fails if the setting is not
  // heeded. The peer accepts and keeps the connection open, so the client sees neither data nor an
  // end and has just the timeout to stop it.
  Set(OS_CFGTAG_FORCETLSNEGOTIATIONREADTIMEOUT, "300");
  Server server("muteserve", {});
  COsSocket ossocket;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(ossocket, server.strPort, 2), OS_STS_FAIL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(m_log.Has("reading data from server"));
}

// --- the client certificate -------------------------------------------------

TEST_F(TlsTest, ClientCertificateGoesWithTheStrictLevel) {
  std::unique_ptr<Server> pserver = TlsServer("good", "hello", "", true);
  // The setting holds the certificate file, then its key file, then a pass phrase if there is one,
  // separated by semicolons.
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, s_pcerts->Pem("client") + ";" + s_pcerts->Key("client"));
  for (int iLevel : {0, 1, 2}) {
    SCOPED_TRACE(iLevel);
    SetLevel(iLevel);
    COsSocket ossocket;
    if (iLevel < 2) {
      // The lower levels offer no certificate; this server wants one.
      EXPECT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_FAIL);
      EXPECT_EQ(pserver->ReadLine(), "failed");
      continue;
    }
    ASSERT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_SUCCESS);
    ossocket.Close(false);
    EXPECT_EQ(pserver->ReadLine(), "client=tavrok client end=close-notify");
  }
}

TEST_F(TlsTest, KeyPassPhraseIsUsedAndNeverLogged) {
  std::unique_ptr<Server> pserver = TlsServer("good", "hello", "", true);
  SetLevel(2);
  const std::string strLocked = s_pcerts->Pem("client") + ";" + s_pcerts->Key("client-locked") + ";";
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, strLocked + kPassPhrase);
  {
    COsSocket ossocket;
    ASSERT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_SUCCESS);
    ossocket.Close(false);
    EXPECT_EQ(pserver->ReadLine(), "client=tavrok client end=close-notify");
  }
  // A wrong pass phrase fails before any connection is offered a key; no
  // terminal is asked, and neither phrase is logged.
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, strLocked + "Wrong-Guess-12");
  {
    COsSocket ossocket;
    EXPECT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_FAIL);
    EXPECT_TRUE(m_log.Has("AcquireCredentialsHandle failed"));
    // The TCP connection was already made when the key failed to load, so the peer still reports a
    // handshake that came to nothing.
    EXPECT_EQ(pserver->ReadLine(), "failed");
  }
  EXPECT_TRUE(m_log.Has("pass phrase <****>"));
  // Searched after both connects, so these checks cover the log of the phrase that worked as well
  // as of the wrong one.
  EXPECT_FALSE(m_log.Has(kPassPhrase));
  EXPECT_FALSE(m_log.Has("Wrong-Guess-12"));
}

// --- protocol versions ------------------------------------------------------

TEST_F(TlsTest, VersionIsTheNegotiatedProtocol) {
  std::unique_ptr<Server> pserver = TlsServer("good", "hello");
  SetLevel(2);
  // The version is written as decimal digits: 303 for TLS 1.2 and 304 for TLS 1.3. By the table, 0
  // leaves the default of 303, 0x800 alone gives 303, 0x2000 alone gives 304, and with both set in
  // 0x2800 the higher one is negotiated. 0x10 contains neither, so nothing is left to offer.
  const struct {
    const char* szProtocols;
    uint32_t u32Version;  // 0: no protocol, the connect fails
  } acases[] = {{"0", 303}, {"0x800", 303}, {"0x2000", 304}, {"-1", 304}, {"0x2800", 304}, {"0x10", 0}};
  for (const auto& c : acases) {
    SCOPED_TRACE(c.szProtocols);
    Set(OS_CFGTAG_FORCETLSPROTOCOLS, c.szProtocols);
    COsSocket ossocket;
    const EOSSTS eossts = Connect(ossocket, pserver->strPort, 2);
    if (c.u32Version == 0) {
      EXPECT_EQ(eossts, OS_STS_FAIL);
      EXPECT_TRUE(m_log.Has("names no protocol"));
      // No line is read from the peer here, so a case placed after this one could find a leftover
      // "failed" where it expects its own line.
      continue;
    }
    ASSERT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(ossocket.GetTlsVersion(), c.u32Version);
    ossocket.Close(false);
    EXPECT_EQ(pserver->ReadLine(), "client=none end=close-notify");
    EXPECT_EQ(ossocket.GetTlsVersion(), 0u);
  }
}

// --- data -------------------------------------------------------------------

TEST_F(TlsTest, EightMegabytesRoundTrip) {
  constexpr size_t kSize = 8 << 20;
  // The peer sends nothing until it has read all 8388608 bytes. The client can therefore write
  // everything before it reads, without both sides blocking on full buffers.
  std::unique_ptr<Server> pserver = TlsServer("good", "bulk", std::to_string(kSize));
  SetLevel(2);
  COsSocket ossocket;
  ASSERT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_SUCCESS);
  std::string strData(kSize, '\0');
  // A fixed start makes the same data on each run, and unsigned overflow simply wraps. The top
  // byte is used because the low bits of such a generator repeat after few steps. Varied data lets
  // the digest show a chunk that was lost, doubled or swapped.
  uint32_t u32 = 0x12345678;
  for (char& ch : strData) {
    u32 = u32 * 1103515245u + 12345u;
    ch = static_cast<char>(u32 >> 24);
  }
  // One record at most per write: a longer write is refused whole.
  uint32_t u32Written = 1;
  EXPECT_EQ(ossocket.Write(strData.data(), CSSLClient::kMaxSendData + 1, &u32Written, 0, nullptr, true),
            OS_STS_OFFLINE);
  EXPECT_EQ(u32Written, 0u);
  for (size_t size = 0; size < kSize;) {
    const uint32_t u32Chunk = static_cast<uint32_t>(std::min<size_t>(CSSLClient::kMaxSendData, kSize - size));
    ASSERT_EQ(ossocket.Write(strData.data() + size, u32Chunk, &u32Written, 0, nullptr, true), OS_STS_SUCCESS);
    ASSERT_EQ(u32Written, u32Chunk);
    size += u32Chunk;
  }
  std::string strBack;
  ASSERT_EQ(ReadExactly(ossocket, kSize, &strBack), OS_STS_SUCCESS);
  // Digests are compared, and inside EXPECT_TRUE, so that a failure does not print two texts of
  // eight megabytes.
  EXPECT_TRUE(ostest::Sha256Hex(strBack) == ostest::Sha256Hex(strData));
  ossocket.Close(false);
  EXPECT_EQ(pserver->ReadLine(), "bulk");
}

TEST_F(TlsTest, SmallReadsHandOutTheRestWithoutTheSocket) {
  std::unique_ptr<Server> pserver = TlsServer("good", "hello");
  SetLevel(1);
  COsSocket ossocket;
  ASSERT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_SUCCESS);
  std::string str;
  char ach[4];
  uint32_t u32Read = 0;
  // Takes "hel" from the ten-byte record, which has been decrypted whole. The seven bytes "lo
  // tls\n" are then held by the session, and a ReadString that looked at the socket alone would
  // find nothing there.
  ASSERT_EQ(ossocket.Read(ach, 3, &u32Read, 5000, 0, nullptr, nullptr, true), OS_STS_SUCCESS);
  str.append(ach, u32Read);
  // The rest of the record is kept: ReadString hands it out with nothing
  // waiting on the socket.
  char sz[32];
  ASSERT_EQ(ossocket.ReadString(sz, sizeof(sz), &u32Read, 0, 0), OS_STS_SUCCESS);
  str.append(sz, u32Read);
  EXPECT_EQ(str, "hello tls\n");
}

TEST_F(TlsTest, WriteIntoAStalledPeerReportsOnlyWhatWentOut) {
  std::unique_ptr<Server> pserver = TlsServer("good", "stall");
  SetLevel(1);
  COsSocket ossocket;
  ASSERT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_SUCCESS);
  // This line proves the handshake is over and the peer has stopped reading. From here on written
  // data can only fill the small buffers on both sides, until a write gets no further.
  ASSERT_EQ(pserver->ReadLine(), "stalled");
  ASSERT_EQ(ossocket.SetBufferSizes(8192, 8192), OS_STS_SUCCESS);
  ossocket.SetRetryCount(2);
  const std::string strChunk(CSSLClient::kMaxSendData, 'x');
  uint64_t u64Reported = 0;
  EOSSTS eossts = OS_STS_SUCCESS;
  uint32_t u32Written = 0;
  // The limit of 4096 writes ends the test if the buffers never fill. A write counts only when it
  // succeeds, and the one that fails must report 0 bytes even if part of its record had left.
  for (int i = 0; i < 4096 && eossts == OS_STS_SUCCESS; ++i) {
    eossts = ossocket.Write(strChunk.data(), static_cast<uint32_t>(strChunk.size()), &u32Written, 0, nullptr, true);
    if (eossts == OS_STS_SUCCESS) u64Reported += u32Written;
  }
  ASSERT_EQ(eossts, OS_STS_OFFLINE);
  EXPECT_EQ(u32Written, 0u);
  ossocket.Close(false);
  // The peer now reads all that arrived: exactly what was reported sent.
  pserver->WriteLine("go");
  // A record cut short cannot be decrypted, so the peer does not count its bytes. The totals agree
  // only if each write reported as successful arrived whole and the failed one did not.
  EXPECT_EQ(pserver->ReadLine(), "got " + std::to_string(u64Reported));
}

// --- waits that end -----------------------------------------------------------

TEST_F(TlsTest, CancelEndsATlsRead) {
  std::unique_ptr<Server> pserver = TlsServer("good", "stall");
  SetLevel(2);
  COsSocket ossocket;
  ASSERT_EQ(Connect(ossocket, pserver->strPort, 2), OS_STS_SUCCESS);
  // The peer sends nothing and the read has no time limit, so Cancel from this thread is what ends
  // it. Until the join, the checks must be EXPECT: an ASSERT would return with the thread still
  // joinable, and its destructor would then end the whole process.
  std::thread thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ossocket.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  char ach[64];
  uint32_t u32Read = 0;
  EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u32Read, -1, 0, nullptr, nullptr, true), OS_STS_OFFLINE);
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(m_log.Has("turning it into a disconnect"));
}

TEST_F(TlsTest, EndOfWatchedProcessEndsTheHandshake) {
  // Far above the 5 second bound below, so a connect that returns in time was ended by the death
  // of the watched process and not by the negotiation timeout.
  Set(OS_CFGTAG_FORCETLSNEGOTIATIONREADTIMEOUT, "20000");
  Server server("muteserve", {});
  ostest::PeerProcess watched;
  ASSERT_TRUE(watched.Start("hold", {}));
  std::thread thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(watched.pid, SIGKILL);
  });
  const auto start = std::chrono::steady_clock::now();
  COsSocket ossocket;
  EXPECT_EQ(Connect(ossocket, server.strPort, 2, static_cast<uint64_t>(watched.pid)), OS_STS_FAIL);
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(m_log.Has("remote process died"));
  // Reaped after the connect has returned: a dead child keeps its process id until it is waited
  // for, so the id cannot pass to some other process while it is being watched.
  watched.Reap();
}

}  // namespace

// --- the certificate checks ---------------------------------------------------

class CertTest : public TlsTest {
 protected:
  // The stores are kept for the process: each test reads its own.
  CertTest() { CloseStores(); }
  // Runs before the destructor of TlsTest, so the stores are closed while the configuration they
  // were read from still exists.
  ~CertTest() override { CloseStores(); }
  static void CloseStores() {
    // The first store is the machine's, reached with false in the calls below; the second is the
    // current user's, reached with true.
    OsSocketCloseStore1();
    OsSocketCloseStore2();
  }

  // The SHA-1 thumbprint as the openssl tool prints it (hex pairs, ':').
  static std::string Thumbprint(const std::string& a_strPem) {
    std::string str = ostest::OpensslTool({"x509", "-in", a_strPem, "-noout", "-fingerprint", "-sha1"});
    str = str.substr(str.find('=') + 1);
    return str.substr(0, str.find('\n'));
  }
  // Drops the colons and keeps the letter case: the 59 characters of a SHA-1 thumbprint, 20 pairs
  // and 19 colons, become 40 digits.
  static std::string Digits(const std::string& a_str) {
    std::string str;
    for (char ch : a_str) {
      if (ch != ':') str += ch;
    }
    return str;
  }

  // Frees the certificate when the scope is left, also when a failed ASSERT returns early. Some
  // tests hand in a null pointer, so OsCertificateFree is called with null too. A copy would free
  // the same certificate twice, so hand the pointer over once and do not free it elsewhere.
  struct Loaded {
    explicit Loaded(OsCertificate* a_p) : p(a_p) {}
    ~Loaded() { OsCertificateFree(p); }
    OsCertificate* p;
  };
};

TEST_F(CertTest, ValidServerCertNeedsNameKeyAndServerUsage) {
  struct Case {
    const char* szCert;
    const char* szKey;  // "-": none, "": in the certificate's file
    const char* szServer;
    EOSSTS eossts;
    const char* szLogged;
  };
  // Each failing row breaks a single requirement, either the name, the key or the server usage, so
  // the logged reason tells which check refused it. An empty server name counts as a wrong name,
  // not as a request to skip the check.
  const Case acase[] = {
      {"good", "good", "127.0.0.1", OS_STS_SUCCESS, ""},
      {"good", "good", "127.0.0.2", OS_STS_FAIL, "ValidServerCert: 127.0.0.2 has wrong subject name..."},
      {"good", "good", "", OS_STS_FAIL, "has wrong subject name..."},
      {"wrongname", "wrongname", "wrong.example", OS_STS_SUCCESS, ""},
      {"wrongname", "wrongname", "other.example", OS_STS_FAIL, "other.example has wrong subject name..."},
      {"good", "-", "127.0.0.1", OS_STS_FAIL, "ValidServerCert: 127.0.0.1 has no private key..."},
      // a key that is not the certificate's own is no key for it
      {"good", "wrongname", "127.0.0.1", OS_STS_FAIL, "ValidServerCert: 127.0.0.1 has no private key..."},
      {"clientonly", "clientonly", "127.0.0.1", OS_STS_FAIL,
       "ValidServerCert: 127.0.0.1 is not allowed use for server authentication..."},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(std::string(c.szCert) + " / " + c.szKey + " / " + c.szServer);
    const bool bNoKey = std::string(c.szKey) == "-";
    const std::string strKey = bNoKey ? "" : s_pcerts->Key(c.szKey);
    Loaded cert(OsCertificateLoad(s_pcerts->Pem(c.szCert).c_str(), bNoKey ? nullptr : strKey.c_str(), nullptr));
    ASSERT_NE(cert.p, nullptr);
    EXPECT_EQ(ValidServerCert(cert.p, nullptr, c.szServer), c.eossts);
    if (c.szLogged[0] != '\0') {
      EXPECT_TRUE(m_log.Has(c.szLogged));
      EXPECT_TRUE(m_log.Has("Certificate '<unknown>'"));
    }
  }
}

TEST_F(CertTest, LoadTakesTheKeyFromItsFileOrThePassPhrase) {
  // certificate and key in one file
  const std::string strBoth = m_root.File("both.pem");
  ostest::WriteFile(strBoth, ostest::ReadFile(s_pcerts->Pem("good")) + ostest::ReadFile(s_pcerts->Key("good")));
  Loaded both(OsCertificateLoad(strBoth.c_str(), nullptr, nullptr));
  ASSERT_NE(both.p, nullptr);
  EXPECT_EQ(ValidServerCert(both.p, nullptr, "127.0.0.1"), OS_STS_SUCCESS);

  // an encrypted key loads with its pass phrase only (the key shows as a
  // property)
  Loaded locked(OsCertificateLoad(s_pcerts->Pem("client").c_str(), s_pcerts->Key("client-locked").c_str(), nullptr));
  // Without the phrase the certificate still loads, but without its key. The absence of the
  // property must be checked before the unlocked certificate is shown, since the log keeps
  // everything from then on.
  ASSERT_NE(locked.p, nullptr);
  ShowCertInfo(locked.p);
  EXPECT_FALSE(m_log.Has("CERT_KEY_PROV_INFO_PROP_ID"));
  Loaded unlocked(
      OsCertificateLoad(s_pcerts->Pem("client").c_str(), s_pcerts->Key("client-locked").c_str(), kPassPhrase));
  ASSERT_NE(unlocked.p, nullptr);
  ShowCertInfo(unlocked.p);
  EXPECT_TRUE(m_log.Has("CERT_KEY_PROV_INFO_PROP_ID"));

  // A key file that does not exist fails the whole load, unlike a locked key, which merely leaves
  // the certificate without one. The next line offers a key file as the certificate, and that
  // gives null as well.
  EXPECT_EQ(OsCertificateLoad(s_pcerts->Pem("good").c_str(), m_root.File("missing.key").c_str(), nullptr), nullptr);
  EXPECT_EQ(OsCertificateLoad(s_pcerts->Key("good").c_str(), nullptr, nullptr), nullptr);
  EXPECT_TRUE(m_log.Has("no certificate in the certificate file"));
  EXPECT_FALSE(m_log.Has(kPassPhrase));
}

TEST_F(CertTest, ShowCertInfoTracesSubjectExtensionsAndProperties) {
  Loaded aliased(OsCertificateLoad(s_pcerts->Pem("aliased").c_str(), s_pcerts->Key("good").c_str(), nullptr));
  ASSERT_NE(aliased.p, nullptr);
  EXPECT_STREQ(OsCertificateName(aliased.p), "Scanner Front Panel");
  ShowCertInfo(aliased.p);
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Certificate for /CN=127.0.0.1"));
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Extension subjectAltName"));
  EXPECT_TRUE(m_log.Has("ShowCertInfo: CERT_KEY_PROV_INFO_PROP_ID"));
  EXPECT_TRUE(m_log.Has("ShowCertInfo: CERT_FRIENDLY_NAME_PROP_ID"));
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Scanner Front Panel"));
  // the thumbprint's first bytes, as the hexadecimal dump shows them
  std::string str = ostest::OpensslTool({"x509", "-in", s_pcerts->Pem("good"), "-noout", "-fingerprint", "-sha1"});
  str = str.substr(str.find('=') + 1);
  std::string strHex;
  // Turns "AB:CD:EF" into "ab cd ef ", stepping by three to pass over the colons. It stops at 21
  // characters, which is seven bytes of three characters each, enough to recognize the start of
  // the dump's first row.
  for (size_t size = 0; size + 1 < str.size() && strHex.size() < 3 * 7; size += 3) {
    strHex += static_cast<char>(std::tolower(str[size]));
    strHex += static_cast<char>(std::tolower(str[size + 1]));
    strHex += ' ';
  }
  EXPECT_TRUE(m_log.Has("0000  " + strHex)) << strHex;
  // the key's text never reaches the trace
  EXPECT_FALSE(m_log.Has("PRIVATE KEY"));

  Loaded plain(OsCertificateLoad(s_pcerts->Pem("client").c_str(), nullptr, nullptr));
  ASSERT_NE(plain.p, nullptr);
  EXPECT_STREQ(OsCertificateName(plain.p), "<unknown>");
  ShowCertInfo(plain.p);
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Extension extendedKeyUsage"));
  // Both counts of 1 come from the aliased certificate shown earlier. They prove that showing this
  // one, loaded without key or alias, added neither property.
  EXPECT_EQ(m_log.Count("CERT_KEY_PROV_INFO_PROP_ID"), 1);
  EXPECT_EQ(m_log.Count("CERT_FRIENDLY_NAME_PROP_ID"), 1);
  EXPECT_EQ(ValidServerCert(plain.p, nullptr, "tavrok client"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("Certificate '<unknown>'"));
}

TEST_F(CertTest, StoreHoldsTheConfiguredFileAndTheSystemBundle) {
  // the configured file: the client certificate (its key beside) and the
  // authority after it; the system bundle is SSL_CERT_FILE's authority
  const std::string strFile = m_root.File("client-chain.pem");
  // The key in the setting belongs to the first certificate of the file; the authority that
  // follows it has none.
  ostest::WriteFile(strFile, ostest::ReadFile(s_pcerts->Pem("client")) + ostest::ReadFile(s_pcerts->Pem("ca")));
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, strFile + ";" + s_pcerts->Key("client"));
  OsCertStore* pstore = nullptr;
  ASSERT_EQ(GetStore(true, &pstore), OS_STS_SUCCESS);
  ASSERT_NE(pstore, nullptr);
  OsCertStore* pstoreAgain = nullptr;
  EXPECT_EQ(GetStore(true, &pstoreAgain), OS_STS_SUCCESS);
  // The same pointer shows that the second call returned the store already open and did not read
  // the files again.
  EXPECT_EQ(pstoreAgain, pstore);

  OsCertificate* pcert = nullptr;
  ASSERT_EQ(CertFindCertificateBySignature(&pcert, Thumbprint(s_pcerts->Pem("client")).c_str(), true), OS_STS_SUCCESS);
  Loaded client(pcert);
  ASSERT_NE(client.p, nullptr);
  ShowCertInfo(client.p);
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Certificate for /CN=tavrok client"));
  EXPECT_TRUE(m_log.Has("CERT_KEY_PROV_INFO_PROP_ID"));  // the key came with it

  // the authority, lower-case and without separators, in the machine's store
  std::string strCa = Digits(Thumbprint(s_pcerts->Pem("ca")));
  for (char& ch : strCa) ch = static_cast<char>(std::tolower(ch));
  pcert = nullptr;
  ASSERT_EQ(CertFindCertificateBySignature(&pcert, strCa.c_str(), false), OS_STS_SUCCESS);
  Loaded ca(pcert);
  ASSERT_NE(ca.p, nullptr);
  EXPECT_EQ(ValidServerCert(ca.p, nullptr, "Test Root"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("has no private key"));

  // a certificate of neither
  pcert = nullptr;
  EXPECT_EQ(CertFindCertificateBySignature(&pcert, Thumbprint(s_pcerts->Pem("good")).c_str(), true), OS_STS_NODATA);
  EXPECT_EQ(pcert, nullptr);

  // the store is kept until it is closed: a new setting shows only then
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, s_pcerts->Pem("good") + ";" + s_pcerts->Key("good"));
  // Still not found, although the new setting names this very certificate: the open store was
  // filled from the old one. Closing it makes the next search read the setting again.
  EXPECT_EQ(CertFindCertificateBySignature(&pcert, Thumbprint(s_pcerts->Pem("good")).c_str(), true), OS_STS_NODATA);
  OsSocketCloseStore2();
  ASSERT_EQ(CertFindCertificateBySignature(&pcert, Thumbprint(s_pcerts->Pem("good")).c_str(), true), OS_STS_SUCCESS);
  OsCertificateFree(pcert);
  // the client certificate outlives the store it came from
  OsSocketCloseStore2();
  // The store is gone, yet the certificate still answers. The refusal over usage, and not over a
  // missing key or wrong name, shows that its name and key are intact.
  EXPECT_EQ(ValidServerCert(client.p, nullptr, "tavrok client"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("is not allowed use for server authentication"));
}

TEST_F(CertTest, ThumbprintMustBeExactlyFortyHexDigits) {
  // The authority serves here because it is in the machine's store through SSL_CERT_FILE, so this
  // test needs no certificate setting.
  const std::string strGood = Digits(Thumbprint(s_pcerts->Pem("ca")));
  ASSERT_EQ(strGood.size(), 40u);
  struct Case {
    std::string strText;
    EOSSTS eossts;
  };
  // Colons between pairs and blanks at the ends are accepted, a '-' is not. After that the text
  // must come to 40 hex digits: 38 make 19 bytes and 42 make 21. "0x" with 38 digits has the right
  // length, but 'x' is no digit.
  const Case acase[] = {
      {strGood, OS_STS_SUCCESS},
      {Thumbprint(s_pcerts->Pem("ca")), OS_STS_SUCCESS},
      {" " + strGood + " ", OS_STS_SUCCESS},
      {"", OS_STS_BADARG},
      {strGood.substr(0, 39), OS_STS_BADARG},
      {strGood.substr(0, 38), OS_STS_BADARG},
      {strGood + "0", OS_STS_BADARG},
      {strGood + "00", OS_STS_BADARG},
      {strGood + strGood, OS_STS_BADARG},
      {std::string(4000, 'f'), OS_STS_BADARG},
      {strGood.substr(0, 39) + "g", OS_STS_BADARG},
      {"0x" + strGood.substr(0, 38), OS_STS_BADARG},
      {strGood.substr(0, 20) + "-" + strGood.substr(20), OS_STS_BADARG},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.strText);
    const char szRefused[] = "CertFindCertificateBySignature: Certificate signature length should be exactly 20 bytes.";
    const int iBefore = m_log.Count(szRefused);
    OsCertificate* pcert = nullptr;
    EXPECT_EQ(CertFindCertificateBySignature(&pcert, c.strText.c_str(), false), c.eossts);
    // The result pointer must stay null on each refusal, and be set on success, when the
    // certificate is the caller's to free.
    EXPECT_EQ(pcert != nullptr, c.eossts == OS_STS_SUCCESS);
    OsCertificateFree(pcert);
    EXPECT_EQ(m_log.Count(szRefused) - iBefore, c.eossts == OS_STS_SUCCESS ? 0 : 1);
  }
  OsCertificate* pcert = nullptr;
  EXPECT_EQ(CertFindCertificateBySignature(&pcert, nullptr, false), OS_STS_BADARG);
}

TEST_F(CertTest, ClientCertificateIsTheNamedOneWithAKeyOrTheLastUsable) {
  const std::string strFile = m_root.File("client-chain.pem");
  ostest::WriteFile(strFile, ostest::ReadFile(s_pcerts->Pem("client")) + ostest::ReadFile(s_pcerts->Pem("ca")));
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, strFile + ";" + s_pcerts->Key("client"));
  const std::string strClient = Thumbprint(s_pcerts->Pem("client"));
  struct Case {
    const char* szSubject;
    const char* szLogged;
  };
  const Case acase[] = {
      {nullptr, "CertFindClientCertificate: Certificate is ideal, terminating search..."},
      {"tavrok client", "CertFindClientCertificate: Certificate is ideal, terminating search..."},
      {"someone else", "CertFindClientCertificate: Subject name does not match..."},
  };
  // The third name matches nothing and still succeeds: the search falls back to the last
  // certificate that has a key. Exactly one mismatch is logged, which shows that the authority,
  // having no key, is passed over before names are compared.
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szSubject ? c.szSubject : "(any)");
    const int iBefore = m_log.Count(c.szLogged);
    OsCertificate* pcert = nullptr;
    ASSERT_EQ(CertFindClientCertificate(&pcert, true, c.szSubject), OS_STS_SUCCESS);
    Loaded found(pcert);
    ASSERT_NE(found.p, nullptr);
    ShowCertInfo(found.p);
    EXPECT_TRUE(m_log.Has("ShowCertInfo: Certificate for /CN=tavrok client"));
    EXPECT_EQ(m_log.Count(c.szLogged), iBefore + 1);
  }
  // the authority of the bundle is no client certificate: it has no key
  EXPECT_TRUE(m_log.Has("CertFindClientCertificate: Certificate is unsuitable, it has no private key"));

  // without its key the configured certificate is unusable too
  OsSocketCloseStore2();
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, s_pcerts->Pem("client"));
  OsCertificate* pcert = nullptr;
  EXPECT_EQ(CertFindClientCertificate(&pcert, true, nullptr), OS_STS_NODATA);
  EXPECT_EQ(pcert, nullptr);
  EXPECT_TRUE(m_log.Has("CertFindClientCertificate: Error 0x0000000e returned"));
}

TEST_F(CertTest, IssuerListFindsTheCertificateIssuedByOneOfThem) {
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, s_pcerts->Pem("client") + ";" + s_pcerts->Key("client"));
  struct Case {
    std::vector<const char*> issuers;
    EOSSTS eossts;
  };
  // One matching issuer anywhere in the list is enough, but its name must match in full:
  // "/CN=Test" does not find "/CN=Test Root". An empty list finds nothing; it does not mean that
  // any issuer will do.
  const Case acase[] = {
      {{"/CN=Test Root"}, OS_STS_SUCCESS},
      {{"/CN=Other Root", "/CN=Test Root"}, OS_STS_SUCCESS},
      {{"/CN=Other Root"}, OS_STS_NODATA},
      {{"/CN=Test"}, OS_STS_NODATA},
      {{}, OS_STS_NODATA},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.issuers.empty() ? "(none)" : c.issuers.back());
    OsCertificate* pcert = nullptr;
    EXPECT_EQ(CertFindFromIssuerList(&pcert, c.issuers.data(), c.issuers.size()), c.eossts);
    Loaded found(pcert);
    EXPECT_EQ(found.p != nullptr, c.eossts == OS_STS_SUCCESS);
    if (found.p != nullptr) {
      EXPECT_EQ(ValidServerCert(found.p, nullptr, "tavrok client"), OS_STS_FAIL);
    }
  }
  EXPECT_TRUE(m_log.Has("CertFindFromIssuerList: certificate chain found..."));
  EXPECT_TRUE(
      m_log.Has("CertFindFromIssuerList: No certificate was found that chains to the one in the issuer list..."));

  // the machine's store, not the current user's, is searched
  OsSocketCloseStore1();
  // The machine's store is opened while the setting names no key, and the user's store once it
  // does. The two then hold the same client certificate, with a key in the user's alone, so
  // finding nothing proves which one was searched.
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, s_pcerts->Pem("client"));
  OsCertStore* pstore = nullptr;
  ASSERT_EQ(GetStore(false, &pstore), OS_STS_SUCCESS);
  Set(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, s_pcerts->Pem("client") + ";" + s_pcerts->Key("client"));
  ASSERT_EQ(GetStore(true, &pstore), OS_STS_SUCCESS);
  const char* szRoot = "/CN=Test Root";
  OsCertificate* pcert = nullptr;
  EXPECT_EQ(CertFindFromIssuerList(&pcert, &szRoot, 1), OS_STS_NODATA);
  OsCertificateFree(pcert);
}

TEST_F(CertTest, CreatedCertificateIsSelfSignedWithItsKeyAndGoesIntoTheStore) {
  // The first argument asks for a client or a server certificate, and the last one puts it into
  // the store. With no friendly name given, the default one checked below is used.
  OsCertificate* pcert = CreateCertificate(false, "scanner-7", nullptr, nullptr, true);
  Loaded client(pcert);
  ASSERT_NE(client.p, nullptr);
  EXPECT_STREQ(OsCertificateName(client.p), "SSLStream Testing");
  ShowCertInfo(client.p);
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Certificate for /CN=scanner-7"));
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Extension extendedKeyUsage"));
  EXPECT_TRUE(m_log.Has("ShowCertInfo: Extension nsComment"));
  EXPECT_TRUE(m_log.Has("CERT_KEY_PROV_INFO_PROP_ID"));
  // a client certificate is no server's
  EXPECT_EQ(ValidServerCert(client.p, nullptr, "scanner-7"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("is not allowed use for server authentication"));

  // the current user's store has it, with its key, the machine's not
  OsCertificate* pfound = nullptr;
  ASSERT_EQ(CertFindClientCertificate(&pfound, true, "scanner-7"), OS_STS_SUCCESS);
  OsCertificateFree(pfound);
  pfound = nullptr;
  EXPECT_EQ(CertFindClientCertificate(&pfound, false, "scanner-7"), OS_STS_NODATA);
  // the same subject again replaces it
  Loaded again(CreateCertificate(false, "scanner-7", "Second", "made again", true));
  ASSERT_NE(again.p, nullptr);
  EXPECT_STREQ(OsCertificateName(again.p), "Second");
  // One more line with this subject, together with the name "Second", shows that the search met
  // the new certificate and not the old one beside it.
  const int iBefore = m_log.Count("Subject name = <scanner-7>");
  ASSERT_EQ(CertFindClientCertificate(&pfound, true, "scanner-7"), OS_STS_SUCCESS);
  Loaded found(pfound);
  EXPECT_EQ(m_log.Count("Subject name = <scanner-7>"), iBefore + 1);
  EXPECT_STREQ(OsCertificateName(found.p), "Second");

  // a server certificate, named "localuser" by default, serves that name
  Loaded server(CreateCertificate(true, nullptr, "Panel", nullptr, false));
  ASSERT_NE(server.p, nullptr);
  EXPECT_EQ(ValidServerCert(server.p, nullptr, "localuser"), OS_STS_SUCCESS);
  EXPECT_EQ(ValidServerCert(server.p, nullptr, "otheruser"), OS_STS_FAIL);
}

// --- the acceptance and selection functions ---------------------------------

struct HookSeen {
  // The acceptance and selection functions get no context argument, so they reach the test through
  // this record. bAccept and bOffer are the answers they are to give; the other fields note what
  // they were passed. Each case starts from a fresh record.
  int iCalls = 0;
  bool bTrusted = false;
  bool bNameMatched = false;
  std::string strSubject;
  // Starts at 99 so that the 0 expected later can only have come from a call.
  size_t sizeIssuers = 99;
  bool bAccept = true;
  bool bOffer = true;
};
HookSeen s_hookseen;

bool Accept(OsCertificate* a_poscertificate, bool a_bTrusted, bool a_bNameMatched) {
  ++s_hookseen.iCalls;
  s_hookseen.bTrusted = a_bTrusted;
  s_hookseen.bNameMatched = a_bNameMatched;
  s_hookseen.strSubject = a_poscertificate ? "given" : "";
  return s_hookseen.bAccept;
}

EOSSTS Select(OsCertificate** a_ppcertificate, const char* const*, size_t a_sizeIssuers, bool) {
  // Offering nothing is reported as success with a null certificate, so the session must notice
  // the null itself. When one is offered it is loaded anew for each call, and no pointer to it is
  // kept here.
  ++s_hookseen.iCalls;
  s_hookseen.sizeIssuers = a_sizeIssuers;
  *a_ppcertificate = s_hookseen.bOffer
                         ? OsCertificateLoad(s_pcerts->Pem("client").c_str(), s_pcerts->Key("client").c_str(), nullptr)
                         : nullptr;
  return OS_STS_SUCCESS;
}

TEST_F(TlsTest, SelectionFunctionChoosesTheClientCertificate) {
  SetLevel(1);  // a level that offers no certificate of its own
  for (bool bOffer : {true, false}) {
    SCOPED_TRACE(bOffer);
    s_hookseen = HookSeen();
    s_hookseen.bOffer = bOffer;
    std::unique_ptr<Server> pserver = TlsServer("good", "hello", "", true);
    COsSocket ossocket;
    // Mode 1 leaves the connection plain while the peer already waits for a handshake, which
    // Initialize then performs over the same socket. The session is declared after the socket, so
    // it is destroyed first.
    ASSERT_EQ(Connect(ossocket, pserver->strPort, 1), OS_STS_SUCCESS);
    CSSLClient sslclient(ostest::Impl(ossocket));
    ASSERT_TRUE(sslclient.HasState());
    sslclient.SetSelection(Select);
    EXPECT_EQ(sslclient.Initialize("127.0.0.1", nullptr, 0), bOffer ? OS_STS_SUCCESS : OS_STS_FAIL);
    EXPECT_EQ(s_hookseen.iCalls, 1);
    EXPECT_EQ(s_hookseen.sizeIssuers, 0u);  // this server names no issuers
    EXPECT_TRUE(m_log.Has("GetNewClientCredentials: Issuer list information returned, issuers = 0"));
    if (bOffer) {
      // Shutdown comes before Close so that the closing message can still go out; without it the
      // peer would report "eof" and not "close-notify".
      sslclient.Shutdown();
      ossocket.Close(false);
      EXPECT_EQ(pserver->ReadLine(), "client=tavrok client end=close-notify");
    } else {
      EXPECT_TRUE(m_log.Has("No suitable client certificate is available to return to the server"));
      ossocket.Close(false);
      EXPECT_EQ(pserver->ReadLine(), "failed");
    }
  }
}

TEST_F(TlsTest, AcceptanceFunctionDecidesOnTheServerCertificate) {
  SetLevel(1);
  struct Case {
    const char* szCert;
    bool bAccept;
    bool bNameMatched;
  };
  // The function's answer overrides the result of the checks in both directions: "good" is refused
  // when it says no, and "wrongname" is accepted when it says yes. Both certificates come from the
  // trusted authority, so bTrusted holds in each case.
  const Case acase[] = {{"good", true, true}, {"good", false, true}, {"wrongname", true, false}};
  for (const Case& c : acase) {
    SCOPED_TRACE(std::string(c.szCert) + (c.bAccept ? " accepted" : " refused"));
    s_hookseen = HookSeen();
    s_hookseen.bAccept = c.bAccept;
    const int iRefused = m_log.Count("the server's certificate was refused");
    std::unique_ptr<Server> pserver = TlsServer(c.szCert, "hello");
    COsSocket ossocket;
    ASSERT_EQ(Connect(ossocket, pserver->strPort, 1), OS_STS_SUCCESS);
    CSSLClient sslclient(ostest::Impl(ossocket));
    sslclient.SetAcceptance(Accept);
    EXPECT_EQ(sslclient.Initialize("127.0.0.1", nullptr, 0), c.bAccept ? OS_STS_SUCCESS : OS_STS_FAIL);
    EXPECT_EQ(s_hookseen.iCalls, 1);
    EXPECT_EQ(s_hookseen.strSubject, "given");
    EXPECT_TRUE(s_hookseen.bTrusted);
    EXPECT_EQ(s_hookseen.bNameMatched, c.bNameMatched);
    EXPECT_EQ(m_log.Count("the server's certificate was refused") - iRefused, c.bAccept ? 0 : 1);
    sslclient.Shutdown();
    ossocket.Close(false);
  }
}

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../helpers/shm_pattern.h"
#include "os_coscfg.h"
#include "os_cosencode.h"
#include "os_cosglobals.h"
#include "os_cosringbuffer.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
// To give one test named objects of its own.
#include "osp_namedsync.h"
#include "peer_process.h"
#include "test_files.h"
#include "test_log.h"

namespace {

constexpr int32_t kWaitMs = 60000;

// The connecting end in a second process (the "shm" peer, in
// os_cossocketshm_peers.cpp), started by the library so that Accept can
// watch it.
struct Peer : ostest::ThreadPeer {
  Peer(const std::vector<std::string>& a_args) : ThreadPeer(kWaitMs) {
    EXPECT_EQ(Start("shm", a_args), OS_STS_SUCCESS);
  }
  std::string Line() { return ReadLine(); }
};

std::string Sha(const std::string& a_str) {
  char sz[65] = "";
  OsSha256Hex(sz, sizeof(sz), a_str.data(), a_str.size());
  return sz;
}

EOSSTS HostConnect(COsSocket& a_ossocket, const std::string& a_strPort, uint64_t a_u64ProcessId) {
  return a_ossocket.Connect("@SHAREDMEMORY", a_strPort.c_str(), "tavrok", a_u64ProcessId, 0, -1, true, false, 1);
}

// Reads until a_size bytes have come or a call fails.
EOSSTS ReadBytes(COsSocket& a_ossocket, size_t a_size, std::string* a_pstr) {
  std::vector<char> buffer(50000);
  while (a_pstr->size() < a_size) {
    uint32_t u32Read = 0;
    const EOSSTS eossts = a_ossocket.ReadString(buffer.data(), static_cast<uint32_t>(buffer.size()), &u32Read, -1, -1);
    if (eossts != OS_STS_SUCCESS) return eossts;
    a_pstr->append(buffer.data(), u32Read);
  }
  return OS_STS_SUCCESS;
}

int Mode(const std::string& a_strPath) {
  struct stat st;
  EXPECT_EQ(::lstat(a_strPath.c_str(), &st), 0) << a_strPath;
  return static_cast<int>(st.st_mode & 07777);
}

bool Exists(const std::string& a_strPath) {
  struct stat st;
  return ::lstat(a_strPath.c_str(), &st) == 0;
}

// Files of the named events of a socket (the port text names its rings) in
// either folder of named objects.
int EventFiles(const std::string& a_strPort, const std::string& a_strRoot = "/dev/shm") {
  std::vector<std::string> bases;
  for (size_t sizeStart = 0; sizeStart <= a_strPort.size();) {
    size_t sizeEnd = a_strPort.find(';', sizeStart);
    if (sizeEnd == std::string::npos) sizeEnd = a_strPort.size();
    const std::string strRing = a_strPort.substr(sizeStart, sizeEnd - sizeStart);
    const size_t sizeFile = strRing.rfind('/') + 1;
    bases.push_back(strRing.substr(sizeFile, strRing.rfind('.') - sizeFile));
    sizeStart = sizeEnd + 1;
  }
  int iCount = 0;
  for (const std::string& strFolder : {a_strRoot + "/qxr-global", a_strRoot + "/qxr-" + std::to_string(::geteuid())}) {
    DIR* pdir = ::opendir(strFolder.c_str());
    if (pdir == nullptr) continue;
    while (struct dirent* pdirent = ::readdir(pdir)) {
      for (const std::string& strBase : bases) {
        if (std::strstr(pdirent->d_name, strBase.c_str()) != nullptr) ++iCount;
      }
    }
    ::closedir(pdir);
  }
  return iCount;
}

// A configuration whose log folder is a fresh temporary folder.
class ShmTest : public ::testing::Test {
 protected:
  ShmTest() : m_env("QXR_SHGETFOLDERPATH", m_root.Path().c_str()) {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("shmtest", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    m_strLogDir = m_root.File("log");
    m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_strLogDir.c_str());
  }
  ~ShmTest() override {
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
  }
  std::string SocketFolder() const { return m_strLogDir + "/socket"; }

  // A duplex socket created the way a parent does; its port text.
  std::string Create(COsSocket& a_ossocket) {
    EXPECT_EQ(a_ossocket.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORYDUPLEX, "tavrok"), OS_STS_SUCCESS);
    char szAddress[32] = "";
    char szPort[1100] = "";
    EXPECT_EQ(a_ossocket.GetAddress(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddress, "@SHAREDMEMORY");
    return szPort;
  }
  // Both ends in this process.
  void Pair() {
    const std::string strPort = Create(m_creator);
    ASSERT_EQ(HostConnect(m_connector, strPort, OsGetCurrentProcessId()), OS_STS_SUCCESS);
    ASSERT_EQ(m_creator.Accept(kWaitMs, nullptr, nullptr), OS_STS_SUCCESS);
  }

  ostest::TempDir m_root;
  ostest::ScopedEnv m_env;
  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x5};
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::string m_strLogDir;
  COsSocket m_creator;
  COsSocket m_connector;
};

// --- naming and files ---------------------------------------------------------

TEST_F(ShmTest, GeneratedNamesLieInTheSocketFolderAndGoAwayWithTheCreator) {
  const std::string strPort = Create(m_creator);
  const size_t sizeSemi = strPort.find(';');
  ASSERT_NE(sizeSemi, std::string::npos);
  const std::string strRead = strPort.substr(0, sizeSemi);
  const std::string strWrite = strPort.substr(sizeSemi + 1);
  const std::string strPid = "tavrok_pid" + std::to_string(OsGetCurrentProcessId()) + ".socket";
  for (const auto& [strRing, chLetter] : {std::pair{strRead, 'r'}, std::pair{strWrite, 'w'}}) {
    ASSERT_EQ(strRing.rfind(SocketFolder() + "/", 0), 0u) << strRing;
    const std::string strFile = strRing.substr(SocketFolder().size() + 1);
    EXPECT_EQ(strFile[0], chLetter);
    EXPECT_EQ(strFile.find_first_not_of("0123456789", 1), 18u) << strFile;  // 17 digits of UTC time
    EXPECT_EQ(strFile.substr(18), strPid);
    EXPECT_TRUE(Exists(strRing));
  }
  // Both rings of one socket carry the same time.
  EXPECT_EQ(strRead.substr(strRead.rfind('/') + 2), strWrite.substr(strWrite.rfind('/') + 2));
  m_creator.Close(false);
  EXPECT_FALSE(Exists(strRead));
  EXPECT_FALSE(Exists(strWrite));
}

// Other users reach neither the folder nor the rings, whatever the umask and
// whatever mode a folder left from before had.
TEST_F(ShmTest, FolderAndRingsAreForOwnerAndGroupOnly) {
  const mode_t modeSaved = ::umask(077);
  for (const bool bExisting : {false, true}) {
    SCOPED_TRACE(bExisting);
    if (bExisting) {
      ::umask(0);
      ASSERT_EQ(::chmod(SocketFolder().c_str(), 0777), 0);
    }
    COsSocket ossocket;
    const std::string strPort = Create(ossocket);
    EXPECT_EQ(Mode(SocketFolder()), 02770);
    EXPECT_EQ(Mode(strPort.substr(0, strPort.find(';'))), 0660);
    EXPECT_EQ(Mode(strPort.substr(strPort.find(';') + 1)), 0660);
  }
  ::umask(modeSaved);
}

TEST_F(ShmTest, BadAddressesAndPortsAreRefused) {
  struct {
    const char* szAddress;
    const char* szPort;
    const char* szLine;
  } const aCases[] = {
      {"@SHAREDMEMORY", "/tmp/x/q123.socket", "bad port...</tmp/x/q123.socket>"},
      {"@SHAREDMEMORY", "/tmp/x/", "bad port...</tmp/x/>"},
      {"@MESSAGEQUEUE", "a;b", "Unsupported...8"},
      // Rings that nobody made.
      {"@SHAREDMEMORY", "/nonexistent/r1.socket;/nonexistent/w1.socket",
       "sock>>> the ring is not a file of this user...</nonexistent/w1.socket>"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.szPort);
    COsSocket ossocket;
    EXPECT_EQ(ossocket.Connect(c.szAddress, c.szPort, "tavrok", 0, 0, -1, true, false, 1), OS_STS_FAIL);
    EXPECT_TRUE(m_log.Has(c.szLine));
  }
  // A link to a live ring is not followed.
  const std::string strPort = Create(m_creator);
  const std::string strLink = m_root.File("r-link.socket");
  ASSERT_EQ(::symlink(strPort.substr(0, strPort.find(';')).c_str(), strLink.c_str()), 0);
  COsSocket ossocketLink;
  EXPECT_EQ(HostConnect(ossocketLink, strLink + strPort.substr(strPort.find(';')), 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("sock>>> the ring is not a file of this user...<" + strLink + ">"));
  // A creating end given an address needs both names.
  COsSocket ossocket;
  EXPECT_EQ(ossocket.SocketCreate("@SHAREDMEMORY", "r1.socket", OS_SOCKETTYPE_SHAREDMEMORYDUPLEX, "tavrok"),
            OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("badly constructed name...<r1.socket>"));
}

// Each connection has six named events, two files each. They go with the
// last end that closes, also when the other end was killed; when both ends
// were killed, the next process that starts using named events removes them
// and leaves a live connection's alone.
TEST_F(ShmTest, NamedEventsGoWithTheEndsOfTheConnection) {
  // Every test program sweeps the shared folder on its first use, so in a
  // parallel run the dead holders' files could go before this test looks:
  // here the named objects live in a root of the test's own, peers included.
  const std::string strRoot = m_root.File("named");
  ASSERT_EQ(::mkdir(strRoot.c_str(), 0700), 0);
  ostest::ScopedEnv envRoot(shmtest::kNamedRootVariable, strRoot.c_str());
  osp::NamedSyncSetRootForTests(strRoot.c_str());
  struct RootReset {
    ~RootReset() { osp::NamedSyncSetRootForTests(nullptr); }
  } rootreset;
  {
    COsSocket ossocket;
    const std::string strPort = Create(ossocket);
    Peer peer({"idle", strPort, std::to_string(OsGetCurrentProcessId())});
    ASSERT_EQ(ossocket.Accept(kWaitMs, peer.Thread(), nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(peer.Line(), "ready");
    EXPECT_EQ(EventFiles(strPort, strRoot), 12);
    peer.Kill();
    ossocket.Close(false);
    EXPECT_EQ(EventFiles(strPort, strRoot), 0);
  }
  // Ring names of this run: the events are named after them.
  auto port = [this](const char* a_szTag) {
    const std::string strTag = std::to_string(OsGetCurrentProcessId()) + a_szTag;
    return m_root.File("r" + strTag + ".socket") + ";" + m_root.File("w" + strTag + ".socket");
  };
  const std::string strDead = port("dead");
  {
    Peer peerCreator({"serve", strDead});
    EXPECT_EQ(peerCreator.Line(), "ready");
    Peer peerConnector({"idle", strDead, "0"});
    EXPECT_EQ(peerConnector.Line(), "ready");
    EXPECT_EQ(peerCreator.Line(), "accepted");
    // Either end closes its socket, and removes the events, as soon as it
    // sees the other die: both are halted first, so that both die holding.
    for (Peer* ppeer : {&peerConnector, &peerCreator}) {
      const int iPidfd = static_cast<int>(ppeer->Thread()->GetProcess());
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, iPidfd, SIGSTOP, nullptr, 0), 0);
    }
    peerConnector.Kill();
    peerCreator.Kill();
  }
  EXPECT_EQ(EventFiles(strDead, strRoot), 12);  // nobody is left to remove them
  const std::string strLive = port("live");
  Peer peer({"serve", strLive});
  EXPECT_EQ(peer.Line(), "ready");
  EXPECT_EQ(EventFiles(strDead, strRoot), 0);
  COsSocket ossocket;
  ASSERT_EQ(HostConnect(ossocket, strLive, 0), OS_STS_SUCCESS);
  EXPECT_EQ(peer.Line(), "accepted");
  EXPECT_EQ(EventFiles(strLive, strRoot), 12);
  ossocket.Close(false);
  EXPECT_EQ(peer.ExitCode(), static_cast<uint32_t>(OS_STS_OFFLINE));
  EXPECT_EQ(EventFiles(strLive, strRoot), 0);
}

// A parent that shrinks the ring it writes after the host mapped it cannot
// take the memory from under the host's view (SIGBUS there): the ring's
// memory refuses to shrink, and the host reads on intact.
TEST_F(ShmTest, ParentCannotShrinkTheRingUnderTheHost) {
  const std::string strPort = Create(m_creator);
  ASSERT_EQ(HostConnect(m_connector, strPort, OsGetCurrentProcessId()), OS_STS_SUCCESS);
  ASSERT_EQ(m_creator.Accept(kWaitMs, nullptr, nullptr), OS_STS_SUCCESS);
  const std::string strOut = shmtest::Pattern(20000);
  uint32_t u32 = 0;
  ASSERT_EQ(m_creator.Write(strOut.data(), static_cast<uint32_t>(strOut.size()), &u32, -1, nullptr, true),
            OS_STS_SUCCESS);
  // The creator's write ring (the second name) holds the link to its memory:
  // this process's descriptor, which the parent here tries to shrink.
  const std::string strLink = ostest::ReadFile(strPort.substr(strPort.find(';') + 1));
  const size_t sizeHandle = strLink.find("maphandle");
  ASSERT_NE(sizeHandle, std::string::npos) << strLink;
  const int iFd =
      static_cast<int>(std::strtol(strLink.c_str() + strLink.find_first_of("0123456789", sizeHandle), nullptr, 16));
  EXPECT_NE(::ftruncate(iFd, 0), 0);
  EXPECT_EQ(errno, EPERM);
  std::string strIn;
  ASSERT_EQ(ReadBytes(m_connector, strOut.size(), &strIn), OS_STS_SUCCESS);
  EXPECT_EQ(strIn, strOut);
}

// --- traffic ------------------------------------------------------------------

TEST_F(ShmTest, DuplexPairKeepsDirectionsAndRecordBoundaries) {
  Pair();
  uint32_t u32 = 0;
  ASSERT_EQ(m_connector.WriteString("to creator", &u32, true), OS_STS_SUCCESS);
  ASSERT_EQ(m_creator.WriteString("to connector", &u32, true), OS_STS_SUCCESS);
  char sz[64] = "";
  ASSERT_EQ(m_creator.ReadString(sz, sizeof(sz), &u32, kWaitMs, 0), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "to creator");
  // A buffer smaller than the record: the first part, then the rest.
  ASSERT_EQ(m_connector.Read(sz, 5, &u32, kWaitMs, 0, nullptr, nullptr, true), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(sz, u32), "to co");
  ASSERT_EQ(m_connector.ReadString(sz, sizeof(sz), &u32, kWaitMs, 0), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "nnector");
  // Nothing more: a read without time answers "retry", a timed one 5.
  EXPECT_EQ(m_creator.ReadString(sz, sizeof(sz), &u32, 0, 0), OS_STS_RETRY);
  EXPECT_EQ(u32, 0u);
  EXPECT_EQ(m_connector.Read(sz, sizeof(sz), &u32, 20, 0, nullptr, nullptr, true), OS_STS_TIMEOUT);
}

TEST_F(ShmTest, ClosingOneEndEndsTheOthersWaitsWithPeerClosed) {
  // Either end may close first; what it wrote before is still read out.
  for (bool bCreatorCloses : {true, false}) {
    Pair();
    COsSocket& closer = bCreatorCloses ? m_creator : m_connector;
    COsSocket& other = bCreatorCloses ? m_connector : m_creator;
    uint32_t u32 = 0;
    ASSERT_EQ(closer.WriteString("last words", &u32, true), OS_STS_SUCCESS);
    std::thread thread([&closer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      closer.Close(false);
    });
    char sz[64] = "";
    EXPECT_EQ(other.ReadString(sz, sizeof(sz), &u32, -1, 0), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "last words");
    // Without a time limit, and not waiting for the closer's process to end.
    EXPECT_EQ(other.Read(sz, sizeof(sz), &u32, -1, 0, nullptr, nullptr, true), OS_STS_OFFLINE) << bCreatorCloses;
    thread.join();
    other.Close(false);
  }
}

TEST_F(ShmTest, OneDirectionSocketCarriesToItsCreator) {
  ASSERT_EQ(m_creator.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORYREAD, "tavrok"), OS_STS_SUCCESS);
  char szPort[600] = "";
  ASSERT_EQ(m_creator.GetAddress(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
  ASSERT_EQ(HostConnect(m_connector, szPort, 0), OS_STS_SUCCESS);
  ASSERT_EQ(m_creator.Accept(kWaitMs, nullptr, nullptr), OS_STS_SUCCESS);
  uint32_t u32 = 0;
  ASSERT_EQ(m_connector.WriteString("one way", &u32, true), OS_STS_SUCCESS);
  char sz[16] = "";
  ASSERT_EQ(m_creator.ReadString(sz, sizeof(sz), &u32, kWaitMs, 0), OS_STS_SUCCESS);
  EXPECT_STREQ(sz, "one way");
  // Each end only has its own direction.
  EXPECT_EQ(m_creator.WriteString("back", &u32, true), OS_STS_FAIL);
  EXPECT_EQ(m_connector.ReadString(sz, sizeof(sz), &u32, 0, 0), OS_STS_FAIL);
}

// Several MiB each way between two processes: many times a ring's size, so
// both writers wait for room again and again.
TEST_F(ShmTest, TextsLargerThanARingCrossIntactBothWays) {
  const std::string strOut = shmtest::Pattern(5u << 20, 7);
  const size_t sizeBack = (3u << 20) + 12345;
  COsSocket ossocket;
  const std::string strPort = Create(ossocket);
  Peer peer({"pump", strPort, std::to_string(OsGetCurrentProcessId()), std::to_string(strOut.size()),
             std::to_string(sizeBack)});
  ASSERT_EQ(ossocket.Accept(-1, peer.Thread(), nullptr), OS_STS_SUCCESS);
  uint32_t u32Written = 0;
  ASSERT_EQ(ossocket.Write(strOut.data(), static_cast<uint32_t>(strOut.size()), &u32Written, -1, nullptr, true),
            OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, strOut.size());
  EXPECT_EQ(peer.Line(), Sha(strOut));
  std::string strBack;
  ASSERT_EQ(ReadBytes(ossocket, sizeBack, &strBack), OS_STS_SUCCESS);
  EXPECT_EQ(strBack.size(), sizeBack);
  EXPECT_EQ(Sha(strBack), Sha(shmtest::Pattern(sizeBack)));
  EXPECT_EQ(peer.ExitCode(), 0u);
}

// --- ends of waits ------------------------------------------------------------

// Accepted without a time limit, the peer is still watched: Cancel ends a
// read with 8, the peer's end the next read and write with 13.
TEST_F(ShmTest, CancelAndThePeersEndFinishTheCreatorsWaits) {
  COsSocket ossocket;
  const std::string strPort = Create(ossocket);
  Peer peer({"idle", strPort, std::to_string(OsGetCurrentProcessId())});
  // No time limit; the child only ends the wait should the peer fail.
  ASSERT_EQ(ossocket.Accept(-1, peer.Thread(), nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(peer.Line(), "ready");
  char sz[16];
  uint32_t u32 = 0;
  EOSSTS eossts = OS_STS_SUCCESS;
  std::thread thread([&] { eossts = ossocket.Read(sz, sizeof(sz), &u32, -1, 0, nullptr, nullptr, true); });
  ossocket.Cancel();
  thread.join();
  EXPECT_EQ(eossts, OS_STS_CANCEL);
  peer.Kill();
  EXPECT_EQ(ossocket.Read(sz, sizeof(sz), &u32, -1, 0, nullptr, nullptr, true), OS_STS_PROCESSEXITED);
  const std::string strBig(1u << 20, 'x');
  EXPECT_EQ(ossocket.Write(strBig.data(), static_cast<uint32_t>(strBig.size()), &u32, -1, nullptr, true),
            OS_STS_PROCESSEXITED);
}

// The connecting end's Cancel ends its own wait, not only the creator's.
TEST_F(ShmTest, CancelEndsAWaitOnEitherEnd) {
  Pair();
  for (COsSocket* possocket : {&m_creator, &m_connector}) {
    char sz[16];
    uint32_t u32 = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    std::thread thread([&] { eossts = possocket->Read(sz, sizeof(sz), &u32, -1, 0, nullptr, nullptr, true); });
    possocket->Cancel();
    thread.join();
    EXPECT_EQ(eossts, OS_STS_CANCEL) << (possocket == &m_creator ? "creator" : "connector");
  }
}

// A Cancel ends one wait: a later write that must wait for room is not
// cancelled by it.
TEST_F(ShmTest, ACancelledReadLeavesLaterWritesAlone) {
  Pair();
  m_creator.Cancel();
  char sz[16];
  uint32_t u32 = 0;
  ASSERT_EQ(m_creator.Read(sz, sizeof(sz), &u32, -1, 0, nullptr, nullptr, true), OS_STS_CANCEL);
  const std::string strOut = shmtest::Pattern(3 * 0x20000);
  std::string strIn;
  EOSSTS eosstsRead = OS_STS_FAIL;
  std::thread thread([&] { eosstsRead = ReadBytes(m_connector, strOut.size(), &strIn); });
  const EOSSTS eosstsWrite =
      m_creator.Write(strOut.data(), static_cast<uint32_t>(strOut.size()), &u32, -1, nullptr, true);
  EXPECT_EQ(eosstsWrite, OS_STS_SUCCESS);
  if (eosstsWrite != OS_STS_SUCCESS) m_connector.Cancel();  // the reader waits for nothing more
  thread.join();
  EXPECT_EQ(eosstsRead, OS_STS_SUCCESS);
  EXPECT_EQ(strIn, strOut);
}

// The process given to Connect is watched: its end ends the connecting
// end's read.
TEST_F(ShmTest, ConnectingEndsReadEndsWithTheWatchedProcess) {
  const std::string strPort = Create(m_creator);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(HostConnect(m_connector, strPort, static_cast<uint64_t>(pid)), OS_STS_SUCCESS);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  char sz[16];
  uint32_t u32 = 0;
  EXPECT_EQ(m_connector.Read(sz, sizeof(sz), &u32, -1, 0, nullptr, nullptr, true), OS_STS_PROCESSEXITED);
}

TEST_F(ShmTest, AcceptEndsOnTimeOutAndOnTheChildsEnd) {
  Create(m_creator);
  EXPECT_EQ(m_creator.Accept(20, nullptr, nullptr), OS_STS_TIMEOUT);
  // A child that ends before or during the wait.
  COsThread osthread;
  ASSERT_EQ(osthread.Spawn(0, "/bin/sleep", "/bin/sleep", "0.2", nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(m_creator.Accept(-1, &osthread, nullptr), OS_STS_PROCESSEXITED);
}

// --- the handshake ------------------------------------------------------------

// A connecting end that names another user's process is refused; the same
// handshake naming this process is accepted. The other user's process is
// pid 1 (root's) for an ordinary user, and for root a child that has become
// the user "nobody".
TEST_F(ShmTest, HandshakeNamingAnotherUsersProcessIsRefused) {
  uint64_t u64Foreign = 1;
  pid_t pidChild = -1;
  if (::geteuid() == 0) {
    pidChild = ::fork();
    ASSERT_GE(pidChild, 0);
    if (pidChild == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    u64Foreign = static_cast<uint64_t>(pidChild);
    // Until the child has changed its user, it is no foreign process yet.
    for (;;) {
      const std::string strStatus = ostest::ReadFile("/proc/" + std::to_string(pidChild) + "/status");
      if (strStatus.find("\nUid:\t65534") != std::string::npos) break;
      ::usleep(1000);
    }
  }
  for (const uint64_t u64Pid : {OsGetCurrentProcessId(), u64Foreign}) {
    SCOPED_TRACE(u64Pid);
    COsSocket ossocket;
    const std::string strPort = Create(ossocket);
    const std::string strRing = strPort.substr(0, strPort.find(';'));  // the creator reads it
    // A connecting end by hand: claim the ring, write the handshake, announce.
    COsRingBuffer osringbuffer;
    ASSERT_EQ(osringbuffer.Connect(strRing.c_str(), true), OS_STS_SUCCESS);
    uint8_t au8[16] = {};
    ASSERT_EQ(osringbuffer.UserAreaRead(au8, sizeof(au8), nullptr), OS_STS_SUCCESS);
    for (int i = 0; i < 8; ++i) au8[8 + i] = static_cast<uint8_t>(u64Pid >> (8 * i));
    ASSERT_EQ(osringbuffer.UserAreaWrite(au8, sizeof(au8), nullptr), OS_STS_SUCCESS);
    const std::string strBase = strRing.substr(strRing.rfind('/') + 1, strRing.rfind('.') - strRing.rfind('/') - 1);
    COsSync ossync;
    ASSERT_EQ(ossync.EventOpen((strBase + "EventOkToRead").c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(ossync.EventSet(), OS_STS_SUCCESS);
    EXPECT_EQ(ossocket.Accept(kWaitMs, nullptr, nullptr), u64Pid == u64Foreign ? OS_STS_FAIL : OS_STS_SUCCESS);
    osringbuffer.Disconnect();
  }
  EXPECT_TRUE(m_log.Has("Accept: OsSync.EventIncludeProcessId failed...<" + std::to_string(u64Foreign) + ">"));
  if (pidChild > 0) {
    ::kill(pidChild, SIGKILL);
    ::waitpid(pidChild, nullptr, 0);
  }
}

}  // namespace

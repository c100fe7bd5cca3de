// The network scanner connection against the fake network scanner on
// loopback: the lock connection and its echo tests, the pipe sockets, the
// frames of the transfers with their faults, plain and over TLS.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The transfers run on a scanner object whose network open is not built
// yet: the test fills the open state in its record and calls the lock with
// its reconnect flag directly.
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "fake_netscanner.h"
#include "lock_texts.h"
#include "openssl_tool.h"
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "peer_process.h"
#include "test_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostest::FakeNetScanner;
using ostest::FakeNetScannerOptions;
using ostest::NetFrame;

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

std::string Hex(const unsigned char* a_pu8, size_t a_size) {
  std::string str;
  char sz[3];
  for (size_t i = 0; i < a_size; i++) {
    std::snprintf(sz, sizeof(sz), "%02x", a_pu8[i]);
    str += sz;
  }
  return str;
}

// SHA-256 over the pieces given, as hex text.
class Sha256 {
 public:
  Sha256() : m_pctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_pctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(m_pctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* a_pv, size_t a_size) { EVP_DigestUpdate(m_pctx, a_pv, a_size); }
  std::string Hex() {
    unsigned char au8[EVP_MAX_MD_SIZE];
    unsigned int uLen = 0;
    EVP_DigestFinal_ex(m_pctx, au8, &uLen);
    return ::Hex(au8, uLen);
  }

 private:
  EVP_MD_CTX* m_pctx;
};

// The digest of the first bytes of the scanner's image stream.
std::string PatternDigest(uint64_t a_u64Bytes) {
  Sha256 sha;
  std::vector<uint8_t> vec(1 << 20);
  for (uint64_t u64At = 0; u64At < a_u64Bytes;) {
    const size_t size = size_t(std::min<uint64_t>(vec.size(), a_u64Bytes - u64At));
    ostest::NetPattern(u64At, vec.data(), size);
    sha.Update(vec.data(), size);
    u64At += size;
  }
  return sha.Hex();
}

// One process's scanner object for a network scanner: its configuration
// (short waits), lock folders under a_strDir, and the open state a network
// open leaves: the record online on its address, the lock ports, and the
// lock, bulk and interrupt pipes described.
struct NetClient {
  COsCfg* poscfg = nullptr;
  COsCfg* poscfgSaved = nullptr;
  COsUsb* posusb = nullptr;
  OsUsbImplPod* ppod = nullptr;
  std::deque<std::string> deqValues;

  void Set(int32_t a_lTag, const std::string& a_str) {
    // The configuration keeps the texts, not copies.
    deqValues.push_back(a_str);
    poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, deqValues.back().c_str());
  }

  bool Make(const std::string& a_strDir, const std::string& a_strAddress, uint32_t a_u32LockOut, uint32_t a_u32LockIn,
            int32_t a_lTls) {
    poscfgSaved = g_poscfg;
    poscfg = new COsCfg("netpipe", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = poscfg;
    Set(OS_CFGTAG_DEVICEDIRECTORYLEGACY, a_strDir + "/device");
    Set(OS_CFGTAG_LOGDIRECTORY, a_strDir + "/log");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, a_strDir + "/shared");
    Set(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, "50");
    Set(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "100");
    Set(OS_CFGTAG_FORCEDELAYAFTERTLS, "0");
    Set(OS_CFGTAG_FORCENETCONNECTECHO, "1");
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE}) {
      Set(lTag, "3000");
    }
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO}) {
      Set(lTag, "500");
    }
    cosusb::LockSetRetryDelayForTests(5);
    cosusb::LockConnectEchoResetForTests();
    posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                        nullptr, false, nullptr, 0, false);
    if (posusb->GetImpl() == nullptr || posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
      return false;
    }
    ppod = posusb->GetImpl()->GetPod();
    // The lock files' folder exists where the scanner service made it.
    std::filesystem::create_directories(a_strDir + "/device/usb");
    OsUsbFind& find = ppod->m_posusbinfo->osusbfind;
    find.eosusbwire = OS_USBWIRE_ETHER;
    find.eosusbconnection = OS_USBCONNECTION_ONLINE;
    find.lVid = 0x1234;
    find.lPid = 0x5678;
    find.lTls = a_lTls;
    std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "NET%s", a_strAddress.c_str());
    std::snprintf(find.szNetworkAddress, sizeof(find.szNetworkAddress), "%s", a_strAddress.c_str());
    ppod->m_lPortLockOut = a_u32LockOut;
    ppod->m_lPortLockIn = a_u32LockIn;
    for (int32_t e : {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT, OS_USBPIPE_LOCKIN,
                      OS_USBPIPE_LOCKOUT, OS_USBPIPE_CONTROL, OS_USBPIPE_MGRIN, OS_USBPIPE_MGROUT}) {
      ppod->m_osusbopen.aosusbopenpipe[e].eosusbpipe = EOSUSBPIPE(e);
    }
    ppod->m_lIsOpen = 1;
    return true;
  }

  ~NetClient() {
    if (posusb != nullptr) {
      ppod->m_lIsOpen = 0;
      delete posusb;
    }
    cosusb::LockSetRetryDelayForTests(0);
    cosusb::LockConnectEchoResetForTests();
    if (poscfg != nullptr) {
      g_poscfg = poscfgSaved;
      delete poscfg;
    }
  }

  COsUsbImpl* Impl() const { return posusb->GetImpl(); }
  EOSSTS Lock() const { return Impl()->DeviceLock(0, "Lock", true, false, nullptr, nullptr, false); }
  COsSocket* Socket(int32_t a_eosusbpipe) const { return ppod->m_posusbinfo->apossocket[a_eosusbpipe]; }
  EOSSTS Ioctl(int32_t a_lCode, void* a_pv, uint32_t a_u32Size, uint32_t* a_pu32Got) const {
    return posusb->Ioctl(a_lCode, nullptr, 0, a_pv, a_u32Size, a_pu32Got, 0);
  }
  uint32_t ChunkSize() const { return uint32_t(Impl()->GetChunkSize(OS_USBWIRE_ETHER, false)); }

  // Reads the bytes from the bulk-in pipe in chunks; their digest, or the
  // failure as text.
  std::string ReadImage(uint64_t a_u64Bytes) const {
    const uint32_t u32Chunk = ChunkSize();
    std::vector<uint8_t> vec(u32Chunk);
    Sha256 sha;
    for (uint64_t u64At = 0; u64At < a_u64Bytes;) {
      uint32_t u32Got = 0;
      const uint32_t u32Want = uint32_t(std::min<uint64_t>(u32Chunk, a_u64Bytes - u64At));
      const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, vec.data(), u32Want, &u32Got);
      if (eossts != OS_STS_SUCCESS || u32Got == 0 || u32Got > u32Want) {
        return "read failed at " + std::to_string(u64At) + ": " + std::to_string(int(eossts));
      }
      sha.Update(vec.data(), u32Got);
      u64At += u32Got;
    }
    return sha.Hex();
  }
};

// A lock, an image of the size read through the bulk-in pipe, then the
// unlock: one line with the digest (or what failed).
OS_TEST_PEER(netclient) {
  if (argc < 6) return 2;
  ostest::TestMem mem;
  ostest::TempDir dir;
  NetClient client;
  if (!client.Make(dir.Path(), argv[1], uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])), 1)) return 3;
  std::string str;
  const EOSSTS eossts = client.Lock();
  if (eossts != OS_STS_SUCCESS) {
    str = "lock " + std::to_string(int(eossts));
  } else {
    str = client.ReadImage(std::strtoull(argv[4], nullptr, 10));
    client.Impl()->DeviceUnlock(false);
  }
  std::printf("%s %s\n", argv[5], str.c_str());
  std::fflush(stdout);
  return 0;
}

class NetPipeTest : public ::testing::Test {
 protected:
  ~NetPipeTest() override {
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  // The scanner started on the address and a client made for it.
  void Start(const FakeNetScannerOptions& a_options, int32_t a_lTls = 1) {
    ASSERT_TRUE(m_scanner.Start(a_options));
    ASSERT_TRUE(
        m_client.Make(m_dir.Path(), a_options.strAddress, m_scanner.LockOutPort(), m_scanner.LockInPort(), a_lTls));
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4 | 0x8};
  ostest::TempDir m_dir;
  FakeNetScanner m_scanner;
  NetClient m_client;
};

FakeNetScannerOptions On(const char* a_szAddress) {
  FakeNetScannerOptions options;
  options.strAddress = a_szAddress;
  return options;
}

constexpr uint64_t kImageBytes = 64ull << 20;
// Frames longer than the read chunk: every other read snaps to the caller's
// size and the next one takes the rest of the frame.
constexpr uint32_t kImageFrame = 1500000;

void LockReadWriteUnlock(NetClient& a_client, FakeNetScanner& a_scanner) {
  ASSERT_EQ(a_client.Lock(), OS_STS_SUCCESS);
  EXPECT_EQ(a_client.Impl()->IsDeviceLocked(), 1);
  EXPECT_EQ(a_client.ppod->m_lLockId, 42);
  for (int32_t e :
       {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT}) {
    EXPECT_NE(a_client.Socket(e), nullptr) << e;
  }

  a_scanner.PushImage("bulkin", kImageBytes, kImageFrame);
  const auto tp = Clock::now();
  EXPECT_EQ(a_client.ReadImage(kImageBytes), PatternDigest(kImageBytes));
  EXPECT_LT(MsSince(tp), 5000);

  std::string strWrite(100000, '\0');
  ostest::NetPattern(7, reinterpret_cast<uint8_t*>(strWrite.data()), strWrite.size());
  uint32_t u32Written = 0;
  EXPECT_EQ(a_client.Ioctl(OS_USBIOCTL_BULKOUT, strWrite.data(), uint32_t(strWrite.size()), &u32Written),
            OS_STS_SUCCESS);
  EXPECT_EQ(u32Written, strWrite.size());
  ASSERT_TRUE(a_scanner.WaitFor([&] { return a_scanner.ReceivedBytes("bulkout") == strWrite.size(); }, 3000));
  EXPECT_EQ(a_scanner.Received("bulkout"), strWrite);
  const std::vector<ostest::NetFrameSeen> vecseen = a_scanner.FramesSeen("bulkout");
  ASSERT_EQ(vecseen.size(), 1u);
  EXPECT_EQ(vecseen[0].u32Total, strWrite.size() + 16);
  EXPECT_EQ(vecseen[0].u16Version, 1);
  EXPECT_EQ(vecseen[0].u16HeaderLength, 16);
  EXPECT_EQ(vecseen[0].u32Reserved, 0u);
  EXPECT_EQ(vecseen[0].u32LockId, 42u);

  EXPECT_EQ(a_client.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
  EXPECT_EQ(a_scanner.UnlockRequests(), 1);
  EXPECT_EQ(a_client.Impl()->IsDeviceLocked(), 0);
  for (int32_t e = OS_USBPIPE_BULKIN; e <= OS_USBPIPE_BULKOUTINTERRUPT; e++) EXPECT_EQ(a_client.Socket(e), nullptr);
  // The unlock's request carried the lock id it gives back.
  EXPECT_NE(a_scanner.Received("lockout").find("<lockid>42</lockid>"), std::string::npos);
}

TEST_F(NetPipeTest, LockImageWriteUnlockOverPlainTcp) {
  Start(On("127.0.0.1"));
  LockReadWriteUnlock(m_client, m_scanner);
  EXPECT_EQ(m_scanner.LockRequests(), 1);
  // Lock in and out, then the pipes in the order of the inquiry.
  for (const char* sz : {"lockout", "lockin", "bulkin", "bulkout", "interrupt"}) {
    EXPECT_EQ(m_scanner.Connections(sz), 1) << sz;
  }
  EXPECT_TRUE(m_log.Has("usb>>> COsUsbImpl::DeviceLock: BulkIn: port  -> " + std::to_string(m_scanner.Port("bulkin"))));
}

TEST_F(NetPipeTest, LockImageWriteUnlockOverTls) {
  const std::string strPem = m_dir.File("scanner.pem");
  const std::string strKey = m_dir.File("scanner.key");
  ostest::OpensslSelfSigned("127.0.0.1", strPem, strKey);
  FakeNetScannerOptions options = On("127.0.0.1");
  options.strCertPem = strPem;
  options.strKeyPem = strKey;
  Start(options, 2);
  LockReadWriteUnlock(m_client, m_scanner);
}

TEST_F(NetPipeTest, TlsFallBackToPlainIsLogged) {
  // A plain scanner asked for TLS first (mode 3): the connection falls back
  // and says so.
  Start(On("127.0.0.1"), 3);
  ASSERT_EQ(m_client.Lock(), OS_STS_SUCCESS);
  EXPECT_EQ(m_client.Socket(OS_USBPIPE_BULKIN)->GetTlsVersion(), 0u);
  EXPECT_TRUE(m_log.Has("sock>>> tls: falling back to plain text for <127.0.0.1>"));
  EXPECT_EQ(m_client.Impl()->DeviceUnlock(false), OS_STS_SUCCESS);
}

}  // namespace

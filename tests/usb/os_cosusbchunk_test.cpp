/*
 * Checks how the transfer chunk size is chosen for USB, 1394 and network wires, and how device
 * descriptions and serial numbers are written out as text. The fixture puts a private
 * configuration in the global pointer, then opens a USB object on it. Tests change configuration
 * tags and the object's live state record and ask for the size again. The remaining tests call the
 * shared plug-and-play list with and without a usable list file, and run the serial-number walk on
 * plain strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// The chunk size reads the open device and its description from the state
// record; the pure rules and the serial-number walk are internal helpers.
#include "internal/device/cosusbpnplist_slots.h"
#include "internal/usb/cosusb_impl.h"
#include "named_hosts.h"
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_cosusb.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace {

using ostest::ScopedEnv;
using ostest::TempDir;
using ostest::TestLog;
using ostest::TestMem;

constexpr uint64_t k256K = 0x40000, k1M = 0x100000, k2M = 0x200000, k3M = 0x300000, k4M = 0x400000;

TEST(ChunkSizeUsb, FollowsVersionPipesAndFreeSystemResources) {
  // Versions below 0x200 give 256K; from 0x200 on it is 4M, or 2M with blBoth. The count in
  // u32Ptes then sets a ceiling: 10000 leaves 4M, 9999 gives 2M, 4999 gives 256K, as does
  // blNoResources. A forced size replaces the first choice but not the ceiling: 3M becomes 2M at
  // 7000, while 0x1000 lies below the lowest ceiling and stays.
  const struct {
    uint64_t u64Forced;
    uint32_t u32Version;
    bool blBoth;
    uint32_t u32Ptes;
    bool blNoResources;
    uint64_t u64;
  } kacase[] = {
      {0, 0x101, true, 0xFFFFFFFF, false, k256K},  {0, 0x100, false, 0xFFFFFFFF, false, k256K},
      {0, 0x200, true, 0xFFFFFFFF, false, k2M},    {0, 0x200, false, 0xFFFFFFFF, false, k4M},
      {0, 0x300, false, 10000, false, k4M},        {0, 0x300, false, 9999, false, k2M},
      {0, 0x300, false, 4999, false, k256K},       {0, 0x300, false, 0xFFFFFFFF, true, k256K},
      {k3M, 0x200, false, 4000, false, k256K},     {k3M, 0x200, false, 7000, false, k2M},
      {k3M, 0x200, false, 0xFFFFFFFF, false, k3M}, {0x1000, 0x200, false, 0, true, 0x1000},
  };
  for (const auto& c : kacase) {
    SCOPED_TRACE(testing::Message() << c.u64Forced << " " << c.u32Version << " " << c.u32Ptes);
    EXPECT_EQ(cosusb::ChunkSizeUsb(c.u64Forced, c.u32Version, c.blBoth, c.u32Ptes, c.blNoResources), c.u64);
  }
}

// A configuration in a private tree for the Force tags.
class Chunk : public ::testing::Test {
 protected:
  // The folder member is declared before the environment member, so its path exists when the
  // variable is set. The configuration is created after that and therefore lands in the private
  // tree.
  Chunk() : m_env("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {
    m_poscfgSaved = g_poscfg;
    m_poscfg = new COsCfg("usbchunk", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = m_poscfg;
    m_posusb = usbtest::MakeUsb();
    // An expectation rather than an assertion, because a constructor cannot use the fatal form.
    EXPECT_EQ(m_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  }
  ~Chunk() override {
    // The USB object goes first, while the global pointer still leads to a living configuration;
    // the saved pointer comes back last.
    m_posusb.reset();
    delete m_poscfg;
    g_poscfg = m_poscfgSaved;
  }
  void Set(int32_t a_lTag, const char* a_sz) { m_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, a_sz); }
  OsUsbImplPod* Pod() { return ostest::Impl(*m_posusb)->GetPod(); }
  OsUsbFind& Device() { return Pod()->m_posusbinfo->osusbfind; }
  // Clears the table first, so a second call replaces the pipes of the first. An open pipe is
  // marked by its own number at its own index.
  void Holds(std::initializer_list<EOSUSBPIPE> a_list) {
    for (OsUsbOpenPipe& s : Pod()->m_osusbopen.aosusbopenpipe) s.eosusbpipe = OS_USBPIPE_UNDEFINED;
    for (EOSUSBPIPE e : a_list) Pod()->m_osusbopen.aosusbopenpipe[e].eosusbpipe = e;
  }
  // Recomputes unless told otherwise; with the cached flag set, a size kept earlier may be the
  // answer.
  uint64_t Get(uint32_t a_u32Wire, bool a_blCached = false) {
    return ostest::Impl(*m_posusb)->GetChunkSize(a_u32Wire, a_blCached);
  }

  TestMem m_mem;
  TestLog m_log;
  TempDir m_dir;
  ScopedEnv m_env;
  COsCfg* m_poscfg = nullptr;
  COsCfg* m_poscfgSaved = nullptr;
  std::unique_ptr<COsUsb> m_posusb;
};

TEST_F(Chunk, UsbSizeIsKeptOnlyWhenTheDescriptionReads) {
  Device().eosusbversion = 0x200;
  Holds({OS_USBPIPE_BULKOUT});
  // Without a bulk-in pipe the size is still answered, but the kept value stays 0, so a later
  // cached request is not served from this guess.
  EXPECT_EQ(Get(OS_USBWIRE_USB), k4M);
  EXPECT_EQ(Pod()->m_llChunkSize.load(), 0u);
  // Front and rear image pipes together bring the size down from 4M to 2M, and this time it is
  // kept.
  Holds({OS_USBPIPE_BULKIN, OS_USBPIPE_IMAGEFRONT, OS_USBPIPE_IMAGEREAR});
  EXPECT_EQ(Get(OS_USBWIRE_USB), k2M);
  EXPECT_EQ(Pod()->m_llChunkSize.load(), k2M);
  // The kept size answers a cached request; a recomputation reads the
  // configuration again.
  Set(OS_CFGTAG_FORCEMAXCHUNKUSB, "0x300000");
  EXPECT_EQ(Get(OS_USBWIRE_USB, true), k2M);
  EXPECT_EQ(Get(OS_USBWIRE_USB), k3M);
  // The lack of system resources outranks the forced 3M, which is still configured at this point.
  Pod()->m_blNoSystemResources = 1;
  EXPECT_EQ(Get(OS_USBWIRE_USB), k256K);
  Pod()->m_blNoSystemResources = 0;
  // A zero tag means nothing is forced, so the old version 0x101 decides and gives 256K.
  Set(OS_CFGTAG_FORCEMAXCHUNKUSB, "0");
  Device().eosusbversion = 0x101;
  EXPECT_EQ(Get(OS_USBWIRE_USB), k256K);
  // The found record carries the low 32 bits of the size.
  OsUsbInfo osusbinfo;
  memset(&osusbinfo, 0, sizeof(osusbinfo));
  osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_USB;
  OsUsbFind osusbfind;
  memset(&osusbfind, 0, sizeof(osusbfind));
  ASSERT_EQ(ostest::Impl(*m_posusb)->SetInfoFromFind(&osusbfind, &osusbinfo), OS_STS_SUCCESS);
  EXPECT_EQ(osusbfind.sizetMaxChunkSize, uint32_t(k256K));
}

TEST_F(Chunk, OtherWires) {
  EXPECT_EQ(Get(OS_USBWIRE_1394), k2M);
  // Tags are read as decimal or hexadecimal text: "4096" here, "0x300000" in the USB test.
  Set(OS_CFGTAG_FORCEMAXCHUNK1394, "4096");
  EXPECT_EQ(Get(OS_USBWIRE_1394), 4096u);
  // An unknown wire gets size 0 and a log line, so a caller has to expect 0.
  EXPECT_EQ(Get(3), 0u);
  EXPECT_TRUE(m_log.Has("unrecognized eosusbwire...3"));
  EXPECT_EQ(Get(OS_USBWIRE_WIFI), k1M);
  Set(OS_CFGTAG_FORCEMAXCHUNKSOCKET, "65536");
  EXPECT_EQ(Get(OS_USBWIRE_STATICIP), 65536u);
}

// A configured socket size with the flag bit is the chunk size without
// that bit, and the socket's buffers are left as they are.
TEST_F(Chunk, FlaggedSocketSizeIsTakenWithoutItsFlag) {
  ostest::LockPort lockport(ostest::LockPort::Mode::Echo);
  ASSERT_TRUE(lockport.Ok());
  COsSocket ossocket;
  ASSERT_EQ(ossocket.Connect("127.0.0.1", lockport.PortText().c_str(), "scanner", 0, 0, 5000, true, false, 1),
            OS_STS_SUCCESS);
  // The record borrows a socket that lives on this test's stack.
  Pod()->m_posusbinfo->apossocket[OS_USBPIPE_BULKIN] = &ossocket;
  int32_t lSend = 0, lReceive = 0;
  ASSERT_EQ(ossocket.GetBufferSizes(&lSend, &lReceive), OS_STS_SUCCESS);

  // 0x8100000 is the flag 0x8000000 plus 0x100000; with the flag taken off, exactly 1M remains.
  Set(OS_CFGTAG_FORCEMAXCHUNKSOCKET, "0x8100000");
  EXPECT_EQ(Get(OS_USBWIRE_ETHER), k1M);
  int32_t lSendNow = 0, lReceiveNow = 0;
  ASSERT_EQ(ossocket.GetBufferSizes(&lSendNow, &lReceiveNow), OS_STS_SUCCESS);
  EXPECT_EQ(lReceiveNow, lReceive);

  // Without the flag the receive buffer is grown to the chunk size, and a
  // smaller grant becomes the chunk size.
  Set(OS_CFGTAG_FORCEMAXCHUNKSOCKET, "0");
  const uint64_t u64 = Get(OS_USBWIRE_ETHER);
  ASSERT_EQ(ossocket.GetBufferSizes(&lSendNow, &lReceiveNow), OS_STS_SUCCESS);
  // The system may grant less than was asked. A receive buffer of 0x80000 would make the chunk
  // 0x80000, while one of 0x200000 would leave it at 1M.
  EXPECT_EQ(u64, std::min<uint64_t>(k1M, uint64_t(lReceiveNow)));
  EXPECT_GT(lReceiveNow, lReceive);
  // Taken out again because the socket ends with this function, whereas the USB object lives until
  // the fixture is torn down.
  Pod()->m_posusbinfo->apossocket[OS_USBPIPE_BULKIN] = nullptr;
}

TEST_F(Chunk, DeviceInfoIsTheDevicesListText) {
  size_t size = 0;
  char szUntouched[4] = "abc";
  // A length of 0 or a null buffer turns the call into a question for the needed size: 8192 is
  // reported and nothing is written.
  EXPECT_EQ(ostest::Impl(*m_posusb)->GetDeviceInfo(szUntouched, 0, &size), OS_STS_SUCCESS);
  EXPECT_EQ(size, 8192u);
  EXPECT_STREQ(szUntouched, "abc");
  EXPECT_EQ(ostest::Impl(*m_posusb)->GetDeviceInfo(nullptr, 100, &size), OS_STS_SUCCESS);
  EXPECT_EQ(size, 8192u);

  OsUsbFind& o = Device();
  o.eosusbwire = OS_USBWIRE_USB;
  strcpy(o.szGroup, "models");
  strcpy(o.szDeviceType, "adf");
  strcpy(o.szModelName, "m1");
  strcpy(o.szSerialNumber, "SN42");
  o.lVid = 0x040a;
  o.lPid = 0x6001;
  // The filling of 'x' makes untouched bytes visible; the last one is expected to be zero, far
  // behind the text.
  std::vector<char> vec(8192, 'x');
  ASSERT_EQ(ostest::Impl(*m_posusb)->GetDeviceInfo(vec.data(), vec.size(), &size), OS_STS_SUCCESS);
  const std::string str(vec.data());
  // The reported size includes the closing NUL.
  EXPECT_EQ(size, str.size() + 1);
  EXPECT_EQ(str.rfind("<devicelist>", 0), 0u) << str;
  EXPECT_NE(str.find("SN42"), std::string::npos) << str;
  EXPECT_NE(str.find("\n<device>"), std::string::npos) << str;
  EXPECT_EQ(str.find("\n\t<device>"), std::string::npos) << str;
  EXPECT_EQ(vec.back(), '\0');
  EXPECT_EQ(o.bInUse, 0);  // the record itself is not marked
}

TEST_F(Chunk, PnpListCallsWithoutAList) {
  // A folder in the list file's place: the list cannot be opened.
  std::string strList = m_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
  strList += "/pnp.list";
  // A folder under the list's name makes opening fail whatever the file permissions are.
  ASSERT_EQ(::mkdir(strList.c_str(), 0700), 0) << strList;
  EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan0"), OS_STS_BUSY);
  EXPECT_TRUE(m_log.Has("OsMemNew failed..."));
  char sz[16];
  EXPECT_EQ(m_posusb->PnpListSerialNumbers(sz, sizeof(sz)), OS_STS_BUSY);
  // Adding answers with a plain failure, unlike the two queries above, which report busy.
  EXPECT_EQ(m_posusb->PnpAdd("<device></device>"), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("PnpAdd called at a bad time..."));
  m_posusb->Remove();
  EXPECT_TRUE(m_log.Has("Remove called at a bad time..."));
  ::rmdir(strList.c_str());
}

TEST_F(Chunk, PnpListCallsReachTheSharedList) {
  const char* szName = "\\\\.\\Usbscan0";
  EXPECT_EQ(m_posusb->IsResourceAvailable(szName), OS_STS_FILE_NOTFOUND);
  const std::string strEntry = std::string("<device><model>m1</model><devicefilename>") + szName +
                               "</devicefilename><serialnumber>SN1</serialnumber></device>";
  ASSERT_EQ(m_posusb->PnpAdd(strEntry.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(m_posusb->IsResourceAvailable(szName), OS_STS_SUCCESS);
  char sz[16];
  ASSERT_EQ(m_posusb->PnpListSerialNumbers(sz, sizeof(sz)), OS_STS_SUCCESS);
  // One NUL ends the serial number and a second ends the list. Both strings are given a length of
  // 5, since they would otherwise stop at the first NUL.
  EXPECT_EQ(std::string(sz, 5), std::string("SN1\0\0", 5));
  // Withdraws the entry added above, so the same name is not found afterwards.
  m_posusb->Remove();
  EXPECT_EQ(m_posusb->IsResourceAvailable(szName), OS_STS_FILE_NOTFOUND);
}

std::string Slot(const std::string& a_strSerial) {
  return "<device>\r\n<serialnumber>" + a_strSerial + "</serialnumber>\r\n</device>";
}

TEST(SerialNumbers, ListedDevicesOneAfterTheOther) {
  TestLog log;
  const std::string strLong(300, '7');
  // A1 and B22 take 3 and 4 bytes plus the closing NUL, 8 in all. Slots that do not begin with the
  // device tag are skipped, even for a leading blank. A number that does not fit is left out
  // whole: the 300 digits are passed over and D4 still follows. In 8 bytes E5 leaves no room for
  // F66666, while G7 fits 4 bytes exactly.
  const struct {
    std::vector<std::string> vecSlot;
    size_t sizeOut;
    std::string strOut;  // with its NULs, up to the closing empty string
  } kacase[] = {
      {{}, 16, std::string(1, '\0')},
      {{Slot("A1"), Slot("B22")}, 16, std::string("A1\0B22\0\0", 8)},
      {{"", " <device>", Slot("C3")}, 16, std::string("C3\0\0", 4)},
      {{Slot(strLong), Slot("D4")}, 16, std::string("D4\0\0", 4)},
      {{Slot("E5"), Slot("F66666")}, 8, std::string("E5\0\0", 4)},
      {{Slot("G7")}, 4, std::string("G7\0\0", 4)},
  };
  int i = 0;
  for (const auto& c : kacase) {
    SCOPED_TRACE(i++);
    std::vector<const char*> vecsz;
    for (const std::string& s : c.vecSlot) vecsz.push_back(s.c_str());
    std::vector<char> vecOut(c.sizeOut, 'x');
    cosusbpnplist::SerialNumbersFromSlots(vecsz.data(), int32_t(vecsz.size()), vecOut.data(), vecOut.size());
    EXPECT_EQ(std::string(vecOut.data(), c.strOut.size()), c.strOut);
    // The rest of the buffer has to be zeroed as well, which the 'x' filling makes visible.
    for (size_t s = c.strOut.size(); s < vecOut.size(); s++) EXPECT_EQ(vecOut[s], '\0');
  }
}

}  // namespace

/*
 * Drives the COsUsb facade without a scanner and judges it by its return values, its log lines and
 * the state record behind it. One group of tests makes construction give up, so that no
 * implementation exists, and runs a table of calls against their fixed answers. A second group
 * builds objects from good and bad device configurations and inspects what was recorded. The last
 * group works on a plain object: it writes the state record directly to fake an open device, then
 * checks what Init, Ioctl and the setters accept, refuse and store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

// Open state, wires and the flags the setters write live in the object's
// state record.
#include "internal/usb/cosusb_impl.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_costhread.h"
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

// The text the facade logs when it has no implementation to pass a call to; the table test counts
// its occurrences.
constexpr char kszNull[] = "m_posusbimpl is null...";

// A flatbed object whose shared pnp list cannot be opened (no shared folder
// can be made under a plain file) abandons its construction.
class NoImplementation : public ::testing::Test {
 protected:
  // Initialising m_env already calls NotAFolder, which writes into m_dir, so m_dir has to be
  // declared before m_env. The variable must also be set before the object is built in the body,
  // since construction is what looks for the shared folder.
  NoImplementation() : m_env("QXR_SHGETFOLDERPATH", NotAFolder().c_str()) {
    EXPECT_EQ(m_osresource.Open(nullptr, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
    m_posusb =
        std::make_unique<COsUsb>(&m_osresource, "\\\\.\\Usbscan0", "Flat Scan Bed", "SN7", false, OS_MONITOR_MODE_NONE,
                                 nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false);
  }
  std::string NotAFolder() {
    ostest::WriteFile(m_dir.File("plain"), "x");
    return m_dir.File("plain");
  }

  TestMem m_mem;
  TestLog m_log;
  TempDir m_dir;
  ScopedEnv m_env;
  COsResource m_osresource;
  // Declared last and so destroyed first, while the resource, the environment setting, the folder
  // and the log it was built with still exist.
  std::unique_ptr<COsUsb> m_posusb;
};

// How a call reports the absent implementation: no line at all, the bare text, or the text behind
// the "usb>>> " prefix.
enum class Message { kNone, kPlain, kUsb };

struct FacadeCase {
  const char* szName;
  // Turns whatever the call gives back into text, so that calls with different return types and
  // output arguments fit one table and one comparison.
  std::function<std::string(COsUsb*)> call;
  std::string strAnswer;
  Message message;
};

std::string N(int64_t a_i64) { return std::to_string(a_i64); }

// One row for each facade call, with the answer it must give without an implementation. Numbers
// are status codes or flags as text; where the lambda compares a pointer with nullptr, "1" means
// that null came back. A call that returns nothing yields an empty string, so only its log line is
// really tested.
const FacadeCase kaFacade[] = {
    {"Close", [](COsUsb* p) { return p->Close(false, "test", 1), std::string(); }, "", Message::kPlain},
    {"Init", [](COsUsb* p) { return N(p->Init(1, nullptr, nullptr, nullptr)); }, "1", Message::kPlain},
    {"FindFirst", [](COsUsb* p) { return N(p->FindFirst(nullptr, nullptr)); }, "1", Message::kPlain},
    {"FindNext", [](COsUsb* p) { return N(p->FindNext(nullptr, nullptr)); }, "1", Message::kPlain},
    {"FindFirstRegistered", [](COsUsb* p) { return N(p->FindFirstRegistered(nullptr)); }, "1", Message::kPlain},
    {"FindNextRegistered", [](COsUsb* p) { return N(p->FindNextRegistered(nullptr)); }, "1", Message::kPlain},
    {"FindFirstProbed", [](COsUsb* p) { return N(p->FindFirstProbed(nullptr)); }, "1", Message::kPlain},
    {"FindNextProbed", [](COsUsb* p) { return N(p->FindNextProbed(nullptr)); }, "1", Message::kPlain},
    {"LoadOsUsbOpen", [](COsUsb* p) { return N(p->LoadOsUsbOpen("<osusbopen/>", nullptr)); }, "1", Message::kUsb},
    {"Open", [](COsUsb* p) { return N(p->Open(nullptr, false)); }, "1", Message::kPlain},
    {"Ioctl", [](COsUsb* p) { return N(p->Ioctl(1, nullptr, 0, nullptr, 0, nullptr, 0)); }, "1", Message::kPlain},
    {"SetTimeout", [](COsUsb* p) { return N(p->SetTimeout(OS_USBPIPE_BULKIN, 5)); }, "0", Message::kPlain},
    {"Lock", [](COsUsb* p) { return N(p->Lock(0)); }, "1", Message::kPlain},
    {"DeviceUnlock", [](COsUsb* p) { return N(p->DeviceUnlock()); }, "1", Message::kUsb},
    {"IsDeviceLocked", [](COsUsb* p) { return N(p->IsDeviceLocked()); }, "0", Message::kPlain},
    {"GetResourceLockTask",
     [](COsUsb* p) {
       char sz[16] = "kept";
       // The text and the size are filled in beforehand, so "kept99" proves that the call wrote to
       // neither output.
       size_t size = 99;
       p->GetResourceLockTask(sz, sizeof(sz), &size, 1);
       return std::string(sz) + N(int64_t(size));
     },
     "kept99", Message::kPlain},
    {"IsResourceAvailable", [](COsUsb* p) { return N(p->IsResourceAvailable("x")); }, "4", Message::kUsb},
    {"PnpAdd", [](COsUsb* p) { return N(p->PnpAdd("<device/>")); }, "4", Message::kUsb},
    {"Remove", [](COsUsb* p) { return p->Remove(), std::string(); }, "", Message::kUsb},
    {"PnpListSerialNumbers",
     [](COsUsb* p) {
       char sz[8];
       return N(p->PnpListSerialNumbers(sz, sizeof(sz)));
     },
     "1", Message::kPlain},
    {"GetDeviceChangeText", [](COsUsb* p) { return std::string("<") + p->GetDeviceChangeText() + ">"; }, "<>",
     Message::kPlain},
    {"RegisterCallback",
     [](COsUsb* p) { return N(p->RegisterCallback(OS_USBPIPE_BULKIN, OS_USBCALLBACK_TRANSFER, nullptr, nullptr)); },
     "1", Message::kPlain},
    {"RemoteControlDevice",
     [](COsUsb* p) { return N(p->RemoteControlDevice(1, 2, "sn", OS_USBPIPE_BULKIN, 1, 0, nullptr)); }, "1",
     Message::kPlain},
    {"DiscoverStaticipModel",
     [](COsUsb* p) {
       // The preset text must survive: without an implementation the output buffer is left alone,
       // not emptied.
       char sz[8] = "kept";
       p->DiscoverStaticipModel("h", nullptr, nullptr, nullptr, sz, sizeof(sz));
       return std::string(sz);
     },
     "kept", Message::kPlain},
    {"GetWireName", [](COsUsb* p) { return std::string(p->GetWireName(nullptr)); }, "???", Message::kPlain},
    {"SetDeviceIsReady", [](COsUsb* p) { return N(p->SetDeviceIsReady()); }, "1", Message::kPlain},
    {"SetDeviceConnection", [](COsUsb* p) { return N(p->SetDeviceConnection(OS_USBCONNECTION_ONLINE)); }, "1",
     Message::kUsb},
    {"SetDisconnectWontUnlock", [](COsUsb* p) { return p->SetDisconnectWontUnlock(true), std::string(); }, "",
     Message::kUsb},
    {"SetSessionEnd", [](COsUsb* p) { return p->SetSessionEnd(), std::string(); }, "", Message::kNone},
    {"MonitorStart", [](COsUsb* p) { return N(p->MonitorStart(false)); }, "1", Message::kPlain},
    {"MonitorStop", [](COsUsb* p) { return p->MonitorStop(), std::string(); }, "", Message::kPlain},
    {"MonitorUserChanged", [](COsUsb* p) { return p->MonitorUserChanged("true", "1", "u"), std::string(); }, "",
     Message::kPlain},
    {"MonitorGetSnapshot",
     [](COsUsb* p) { return N(p->MonitorGetSnapshot(false, true, OS_USBWIRE_UNDEFINED) == nullptr); }, "1",
     Message::kPlain},
    {"FilterGet", [](COsUsb* p) { return N(p->FilterGet() == nullptr); }, "1", Message::kPlain},
    {"FilterSet", [](COsUsb* p) { return N(p->FilterSet("<devicelist/>", "", "", nullptr, nullptr, nullptr)); }, "1",
     Message::kPlain},
    {"NicsGet", [](COsUsb* p) { return N(p->NicsGet() == nullptr); }, "1", Message::kPlain},
    {"NicsSet", [](COsUsb* p) { return N(p->NicsSet("<nic/>", nullptr)); }, "0", Message::kPlain},
    {"NicsRevert", [](COsUsb* p) { return N(p->NicsRevert("f", nullptr)); }, "0", Message::kPlain},
    {"NicsScanSsid", [](COsUsb* p) { return N(p->NicsScanSsid("f", nullptr, 0)); }, "0", Message::kPlain},
    // The list is the caller's still: it is neither deleted nor let go.
    {"DeviceListFree",
     [](COsUsb* p) {
       COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
       COsDeviceList* posdevicelistKept = posdevicelist;
       p->DeviceListFree(&posdevicelist);
       // Compared before the list is deleted, through a second copy of the pointer, because the
       // call is handed the address of the first and could change it.
       const bool blKept = posdevicelist == posdevicelistKept;
       OsMemDelete(posdevicelistKept);
       return N(blKept);
     },
     "1", Message::kPlain},
};

TEST_F(NoImplementation, EveryCallAnswersItsFixedFailure) {
  // Stops here if an implementation was built after all, since the table's answers hold only
  // without one.
  ASSERT_EQ(ostest::Impl(*m_posusb), nullptr) << m_log.Contents();
  for (const FacadeCase& c : kaFacade) {
    SCOPED_TRACE(c.szName);
    // The log grows over the whole loop, so each row is judged by the difference: exactly one new
    // line, or none for kNone.
    const int iBefore = m_log.Count(kszNull);
    EXPECT_EQ(c.call(m_posusb.get()), c.strAnswer);
    EXPECT_EQ(m_log.Count(kszNull) - iBefore, c.message == Message::kNone ? 0 : 1);
    if (c.message != Message::kNone) {
      const std::string strLine = usbtest::LastLineWith(m_log, kszNull);
      // Comparing the two truth values checks both directions: a kUsb row must have the prefix and
      // a kPlain row must not.
      EXPECT_EQ(strLine.find("usb>>> m_posusbimpl") != std::string::npos, c.message == Message::kUsb) << strLine;
    }
  }
}

// A device configuration that does not name the flatbed registers nothing,
// and the object is built all the same.
TEST(Construction, FlatbedMissingFromTheConfigurationIsNotRegistered) {
  TestMem mem;
  TestLog log;
  COsResource osresource;
  ASSERT_EQ(osresource.Open(nullptr, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
  COsUsb osusb(&osresource, "\\\\.\\Usbscan0", "Not There", "SN7", false, OS_MONITOR_MODE_NONE, nullptr, nullptr,
               nullptr, nullptr, false, nullptr, 0, false);
  // A name that is not in the configuration costs only the registration: the implementation
  // exists, the pnp list stays null and the record still holds its starting values.
  ASSERT_NE(ostest::Impl(osusb), nullptr);
  EXPECT_TRUE(log.Has("Bad device config (can't find friendly name)...<Not There>")) << log.Contents();
  EXPECT_EQ(ostest::Impl(osusb)->GetPod()->m_posusbpnplist, nullptr);
  EXPECT_EQ(ostest::Impl(osusb)->GetPod()->m_posusb, &osusb);
  EXPECT_EQ(ostest::Impl(osusb)->GetPod()->m_lRetries, 15);
  EXPECT_EQ(ostest::Impl(osusb)->GetPod()->m_usFrameVersion, 1);
}

TEST(Construction, FlatbedRecordComesFromItsDeviceElement) {
  TestLog log;
  COsResource osresource;
  ASSERT_EQ(osresource.Open(nullptr, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
  // Built from pointer and size, so the text handed on by c_str below is terminated whatever the
  // resource data end with.
  const std::string strConfig(static_cast<const char*>(osresource.GetData()), osresource.GetSize());
  std::vector<char> vecWork(65536);
  OsUsbFind o;
  // Calls the record builder directly, without an object. Wire, file name and serial follow from
  // the call, the serial filling both serial fields; model, folder, maker and ids come from the
  // matching device element.
  ASSERT_TRUE(cosusb::FlatbedRecord(strConfig.c_str(), "Flat Scan Bed", "\\\\.\\Usbscan3", "SN9", &o, vecWork.data(),
                                    vecWork.size()));
  EXPECT_EQ(o.eosusbwire, OS_USBWIRE_USB);
  EXPECT_EQ(o.bInUse, 1);
  EXPECT_STREQ(o.szDevicefilename, "\\\\.\\Usbscan3");
  EXPECT_STREQ(o.szSerialNumber, "SN9");
  EXPECT_STREQ(o.szUsbSerialNumber, "SN9");
  EXPECT_STREQ(o.szGroup, "flatbed");
  EXPECT_STREQ(o.szDeviceType, "flatbedaccessory");
  EXPECT_STREQ(o.szModelName, "fb2");
  EXPECT_STREQ(o.szFolder, "fam2");
  EXPECT_STREQ(o.szMfg, "Maker");
  EXPECT_STREQ(o.szMdl, "Bed 2");
  EXPECT_EQ(o.lVid, 0x040au);
  EXPECT_EQ(o.lPid, 0x60f1u);
  // A prefix of a friendly name is not that name; an entry without a device
  // type does not qualify.
  for (const char* sz : {"Flat", "No Type", ""}) {
    SCOPED_TRACE(sz);
    EXPECT_FALSE(cosusb::FlatbedRecord(strConfig.c_str(), sz, "f", "s", &o, vecWork.data(), vecWork.size()));
  }
  // One line for each of the three refused names, which also shows that the successful lookup
  // above logged none.
  EXPECT_EQ(log.Count("Bad device config (can't find friendly name)"), 3);
}

TEST(Construction, MonitorThatCannotBeMadeLeavesAPartialObject) {
  TestMem mem;
  TestLog log;
  COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_SERVICE, nullptr, nullptr, nullptr, nullptr,
               false, nullptr, 0, false);
  // Unlike the abandoned flatbed, this object keeps its implementation, so calls get past the null
  // check and fail later with a message of their own.
  ASSERT_NE(ostest::Impl(osusb), nullptr);
  OsUsbFind osusbfind;
  EXPECT_EQ(osusb.FindFirst(&osusbfind, nullptr), OS_STS_FAIL);
  EXPECT_TRUE(log.Has("usbpnp>>> Not initialized...")) << log.Contents();
  EXPECT_EQ(ostest::Impl(osusb)->GetPod()->m_posfileLock, nullptr);
}

// A fresh object for each test, made without a device. Tests read and write its state record
// through Pod to reach states that would otherwise need a real scanner.
class UsbObject : public ::testing::Test {
 protected:
  OsUsbImplPod* Pod() { return ostest::Impl(*m_posusb)->GetPod(); }

  TestMem m_mem;
  TestLog m_log;
  std::unique_ptr<COsUsb> m_posusb = usbtest::MakeUsb();
};

TEST_F(UsbObject, InitChecksWiresAndKeepsWhatItWasFirstGiven) {
  for (uint32_t u32 : {0u, 18u, 0xFFFFFFFFu}) {
    EXPECT_EQ(m_posusb->Init(u32, nullptr, nullptr, nullptr), OS_STS_FAIL);
    // The refused mask is logged as a signed number, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(m_log.Has("usb>>> please specify one or more valid wires..." + std::to_string(int(u32))));
  }
  // A refused Init must not leave a device record behind; the record first appears with the
  // successful call below.
  EXPECT_EQ(Pod()->m_posusbinfo, nullptr);
  ASSERT_EQ(m_posusb->Init(17, "<devicelist/>", "fam1", nullptr), OS_STS_SUCCESS);
  OsUsbInfo* posusbinfo = Pod()->m_posusbinfo;
  ASSERT_NE(posusbinfo, nullptr);
  EXPECT_EQ(posusbinfo->ahPipe[3], -1);
  // Every pipe starts with a time-out of 120,000 ms, which is two minutes.
  for (int32_t l : Pod()->m_alTimeout) EXPECT_EQ(l, 120000);
  ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB, "<other/>", "fam2", nullptr), OS_STS_SUCCESS);
  // A second Init on a closed object reuses the record and ignores the new device list and model
  // folder; only the wire selection changes, from 17 to USB.
  EXPECT_EQ(Pod()->m_posusbinfo, posusbinfo);
  EXPECT_STREQ(Pod()->m_pszDeviceList, "<devicelist/>");
  EXPECT_STREQ(Pod()->m_pszModelFolder, "fam1");
  EXPECT_EQ(Pod()->m_eosusbwire, uint32_t(OS_USBWIRE_USB));

  // Marks the object open without opening anything, to reach the refusal. It is set back at the
  // end so that the object is not destroyed while it claims to be open.
  Pod()->m_lIsOpen = 1;
  EXPECT_EQ(m_posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> device is already open..."));
  EXPECT_EQ(Pod()->m_eosusbwire, uint32_t(OS_USBWIRE_USB));
  Pod()->m_lIsOpen = 0;
}

// The facade's checks before a request reaches the transfer code.
TEST_F(UsbObject, IoctlChecksInitOpenStateChunkSizeAndWire) {
  EXPECT_EQ(m_posusb->Ioctl(1, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> must call init first..."));
  ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  // Counted after Init, to show that a request on a closed object fails without adding a log line,
  // unlike one before Init.
  const int iLines = int(m_log.Lines().size());
  EXPECT_EQ(m_posusb->Ioctl(1, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(int(m_log.Lines().size()), iLines);

  Pod()->m_lIsOpen = 1;
  // A reference into the live record: changing the wire here changes what the next Ioctl sees. The
  // version and the bulk-in pipe entry are filled in by hand because no open has done it.
  OsUsbFind& o = Pod()->m_posusbinfo->osusbfind;
  o.eosusbversion = 0x200;
  Pod()->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].eosusbpipe = OS_USBPIPE_BULKIN;
  // The largest request by wire: 4 MiB for USB, 2 MiB for 1394 and 1 MiB for Ethernet.
  const struct {
    uint32_t u32Wire;
    uint32_t u32Chunk;
  } kacase[] = {{OS_USBWIRE_USB, 0x400000}, {OS_USBWIRE_1394, 0x200000}, {OS_USBWIRE_ETHER, 0x100000}};
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.u32Wire);
    o.eosusbwire = EOSUSBWIRE(c.u32Wire);
    uint32_t u32 = 0;
    const int iRefused = m_log.Count("exceeds max chunk size");
    // Exactly the limit must pass the size check. The result is dropped, as no pipe is really open
    // and the transfer may still fail; only the absence of a new refusal counts.
    m_posusb->Ioctl(1, nullptr, 0, nullptr, c.u32Chunk, &u32, 0);
    EXPECT_EQ(m_log.Count("exceeds max chunk size"), iRefused) << m_log.Contents();
    EXPECT_FALSE(m_log.Has("unrecognized eosusbwire"));
    // One byte more is refused: for USB the message reads 4194305 > 4194304.
    EXPECT_EQ(m_posusb->Ioctl(1, nullptr, 0, nullptr, c.u32Chunk + 1, &u32, 0), OS_STS_FAIL);
    EXPECT_TRUE(m_log.Has("usb>>> ioctl data size exceeds max chunk size..." + std::to_string(c.u32Chunk + 1) + " > " +
                          std::to_string(c.u32Chunk)))
        << m_log.Contents();
  }
  // A wire value outside the three in the table is refused even with no data, so this check does
  // not depend on the size.
  o.eosusbwire = EOSUSBWIRE(3);
  EXPECT_EQ(m_posusb->Ioctl(1, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("unrecognized eosusbwire...3"));
  Pod()->m_lIsOpen = 0;
}

// Stands in for the connection monitor: waits once for its event, stores the result through the
// thread's argument and ends. The ten-second limit keeps a missed wake-up from hanging the thread.
int32_t ConnectionMonitor(COsThread* a_posthread) {
  std::atomic<int32_t>* pl = static_cast<std::atomic<int32_t>*>(a_posthread->GetArg());
  pl->store(a_posthread->WaitEvent(10000, __FILE__, __LINE__));
  return 0;
}

// A connection request wakes the connection monitor, which reads it then.
TEST_F(UsbObject, ConnectionRequestWakesTheConnectionMonitor) {
  // Starts at -1 so that a thread that never stored a result cannot pass for a successful wait.
  std::atomic<int32_t> lWoken{-1};
  COsThread* posthread = OsMemNew(COsThread);
  ASSERT_NE(posthread, nullptr);
  Pod()->m_posthreadMonitor = posthread;  // the object deletes it
  ASSERT_EQ(posthread->Start("usbmonitor", ConnectionMonitor, &lWoken), OS_STS_SUCCESS);
  EXPECT_EQ(m_posusb->SetDeviceConnection(OS_USBCONNECTION_OFFLINE), OS_STS_SUCCESS);
  // Shorter than the thread's own ten-second wait, so a request that fails to wake it shows up
  // here as a time-out.
  EXPECT_EQ(posthread->WaitForEnd(5000), OS_STS_SUCCESS);
  EXPECT_EQ(lWoken.load(), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_eosusbconnection.load(), int32_t(OS_USBCONNECTION_OFFLINE));
}

TEST_F(UsbObject, SettersWriteTheirFlags) {
  EXPECT_EQ(m_posusb->SetDeviceConnection(EOSUSBCONNECTION(3)), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> unrecognized a_eosusbconnection...3"));
  // The refused value was not stored: the setter checks before it writes.
  EXPECT_EQ(Pod()->m_eosusbconnection.load(), 0);
  for (EOSUSBCONNECTION e : {OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}) {
    EXPECT_EQ(m_posusb->SetDeviceConnection(e), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_eosusbconnection.load(), int32_t(e));
  }
  EXPECT_EQ(m_posusb->SetDeviceIsReady(), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_blDeviceIsReady.load(), 1);
  m_posusb->SetDisconnectWontUnlock(true);
  EXPECT_EQ(Pod()->m_blDisconnectWontUnlock.load(), 1);
  m_posusb->SetDisconnectWontUnlock(false);
  EXPECT_EQ(Pod()->m_blDisconnectWontUnlock.load(), 0);
  m_posusb->SetSessionEnd();
  EXPECT_EQ(Pod()->m_blSessionEnd.load(), 1);
  // With no change text recorded the answer is an empty string, not null, so callers can use it
  // directly.
  EXPECT_STREQ(m_posusb->GetDeviceChangeText(), "");
  char szChange[] = "<pnpchange>";
  Pod()->m_pszDeviceChange = szChange;
  EXPECT_STREQ(m_posusb->GetDeviceChangeText(), "<pnpchange>");
  // The text is a local array, so the pointer is taken out again before the fixture destroys the
  // object.
  Pod()->m_pszDeviceChange = nullptr;
}

}  // namespace

// Finding, opening over USB, closing and reopening a fake scanner on the
// umockdev testbed: the whole road through the public calls, unplugging
// while open, the pipe mapping of the open and the races of the close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The registry root of a test is internal; the mapping, race and rebuild
// cases read and hold the object's state record.
#include "internal/cfg/coscfgenv_cfg.h"
#include "internal/usb/cosusb_impl.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosusbioctl.h"
#include "osp_namedsync.h"
#include "osp_stillimage.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"
#include "usb_testbed_env.h"
#include "usb_testbed_fixture.h"

namespace {

using ostest::UsbTestbed;

// FindFirst is asked for the group "models", so a search for "flatbed" ends empty although the
// scanner is plugged in. The model comes back as szModelName and the pid as lPid.
const char kszDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>FakeModel</model>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb></device></devicelist>";

// One line of an open description. Its index in the vector becomes its index in aosusbopenpipe,
// whatever pipe type it names.
struct Slot {
  EOSUSBPIPE eosusbpipe;
  uint8_t ucEndpoint;
  uint32_t ulFlags;
};

// The testbed's scanner: bulk-in 1 is pipe file 0, bulk-out 2 file 1 and
// interrupt-in 3 file 2.
const std::vector<Slot> kvecBulkPipes = {{OS_USBPIPE_BULKIN, 1, 0}, {OS_USBPIPE_BULKOUT, 2, 0}};

class UsbOpenTest : public ostest::UsbTestbedTest {
 protected:
  // m_dir is declared before m_envRoot and so exists when its path is taken here; the order of the
  // two members must stay.
  UsbOpenTest() : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()) {}

  void SetUp() override {
    UsbTestbedTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // below would go on with no testbed.
    if (IsSkipped()) return;
    m_env.Start(m_dir, "usbopen");
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    m_pusb = usbtest::MakeUsb();
    ASSERT_NE(ostest::Impl(*m_pusb), nullptr);
    ASSERT_EQ(m_pusb->Init(OS_USBWIRE_USB, kszDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
  }

  // The object goes first, while the testbed and the environment it works with still exist. Tests
  // may therefore end with the device open.
  void TearDown() override {
    if (m_ptestbed == nullptr) return;
    m_pusb.reset();
    EXPECT_EQ(EndTestbed(), osp::kStiErrorSuccess);
    m_env.Stop();
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
  }

  // The description a driver hands over: its slots from 0, no device lock
  // (the lock has a test of its own).
  OsUsbOpen Description(const std::vector<Slot>& a_vecslots) {
    // Slots beyond the given list stay zero. The list must not be longer than the aosusbopenpipe
    // array.
    OsUsbOpen osusbopen = {};
    // The address of the fixture's own m_find is handed over, so FindFirst must have filled it
    // before the open and it has to stay in place.
    osusbopen.pvHandle = &m_find;
    osusbopen.blNoDeviceLock = 1;
    for (size_t i = 0; i < a_vecslots.size(); i++) {
      osusbopen.aosusbopenpipe[i].eosusbpipe = a_vecslots[i].eosusbpipe;
      osusbopen.aosusbopenpipe[i].ucEndpoint = a_vecslots[i].ucEndpoint;
      osusbopen.aosusbopenpipe[i].ulFlags = a_vecslots[i].ulFlags;
    }
    return osusbopen;
  }

  // Returns the status of the first step that fails: with the scanner unplugged the caller sees
  // OS_STS_ENDOFLIST from the search, not a failed open. The description stays in m_open, so a
  // test can open with it again.
  EOSSTS FindAndOpen(const std::vector<Slot>& a_vecslots = kvecBulkPipes) {
    m_find = {};
    const EOSSTS eossts = m_pusb->FindFirst(&m_find, "models");
    if (eossts != OS_STS_SUCCESS) return eossts;
    m_open = Description(a_vecslots);
    return m_pusb->Open(&m_open, true);
  }

  // A loop-back through the bulk pipes: what went out comes back.
  EOSSTS RoundTrip(const std::string& a_str) { return usbtest::RoundTrip(m_pusb.get(), a_str); }

  // The live state record, not a copy. Tests also write through it, for instance to pretend that
  // another close is running.
  OsUsbImplPod* Pod() const { return ostest::Impl(*m_pusb)->GetPod(); }

  ostest::TestMem m_mem;
  ostest::TestLog m_log{0x1 | 0x4};
  ostest::TempDir m_dir;
  ostest::ScopedEnv m_envRoot;
  usbtest::TestbedEnv m_env;
  // The testbed's number for the plugged scanner. It must be taken anew after every Plug, since
  // Unplug and Pending are addressed by it.
  int m_iDevice = 0;
  std::unique_ptr<COsUsb> m_pusb;
  OsUsbFind m_find = {};
  OsUsbOpen m_open = {};
};

// Two rounds on one object show that a full close leaves nothing behind that would hinder the next
// search and open.
TEST_F(UsbOpenTest, FindOpenTransferCloseAndOpenAgain) {
  for (int iRound = 0; iRound < 2; iRound++) {
    SCOPED_TRACE(iRound);
    ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
    EXPECT_STREQ(m_find.szDevicefilename, "\\\\.\\Usbscan0");
    EXPECT_EQ(m_find.eosusbversion, 0x200u) << "from the read alignment of a 512-byte bulk endpoint";
    EXPECT_EQ(RoundTrip("round " + std::to_string(iRound)), OS_STS_SUCCESS);
    // The plugged scanner is the only one, yet the answer is OS_STS_FAIL and not OS_STS_ENDOFLIST:
    // the search is turned down while the device is open.
    EXPECT_EQ(m_pusb->FindFirst(&m_find, "models"), OS_STS_FAIL) << "an open device is not probed";
    m_pusb->Close(false, __FILE__, __LINE__);
    EXPECT_EQ(m_ptestbed->Pending(m_iDevice), 0u);
    // Closed completely: the device is forgotten until it is found again.
    EXPECT_EQ(m_pusb->Open(&m_open, true), OS_STS_FAIL);
    EXPECT_TRUE(m_log.Has("usb>>> must call GetFirst first..."));
    // After a full close a transfer fails outright. After a partial close, which keeps the device
    // record, it reports OS_STS_OFFLINE instead.
    EXPECT_EQ(m_pusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAIL);
  }
  // Closing again has nothing left to do.
  m_pusb->Close(false, __FILE__, __LINE__);
  EXPECT_TRUE(m_log.Has("usb>>> closing osusb (ppod->m_posusbinfo is null)..."));
}

TEST_F(UsbOpenTest, FindByGroupAndInOrder) {
  EXPECT_EQ(m_pusb->FindNext(&m_find, nullptr), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> must call FindFirst first..."));
  EXPECT_EQ(m_pusb->FindFirst(&m_find, "flatbed"), OS_STS_ENDOFLIST);
  // A search without a match leaves no device record behind, so there is nothing an open could
  // work on.
  EXPECT_EQ(Pod()->m_posusbinfo, nullptr);
  EXPECT_EQ(m_pusb->FindFirst(nullptr, "models"), OS_STS_FAIL);
  // A null group does not filter: the scanner listed under "models" is found as well.
  ASSERT_EQ(m_pusb->FindFirst(&m_find, nullptr), OS_STS_SUCCESS);
  EXPECT_STREQ(m_find.szModelName, "FakeModel");
  EXPECT_EQ(m_pusb->FindNext(&m_find, "models"), OS_STS_ENDOFLIST) << "one scanner";

  // The probed and the registered searches are walks of their own, each with its own first and
  // next call and its own end of list.
  OsUsbFind find = {};
  ASSERT_EQ(m_pusb->FindFirstProbed(&find), OS_STS_SUCCESS);
  EXPECT_STREQ(find.szSerialNumber, "SN0001");
  EXPECT_EQ(m_pusb->FindNextProbed(&find), OS_STS_ENDOFLIST);
  ASSERT_EQ(m_pusb->FindFirstRegistered(&find), OS_STS_SUCCESS);
  EXPECT_EQ(find.lPid, 0x5678);
  EXPECT_EQ(m_pusb->FindNextRegistered(&find), OS_STS_ENDOFLIST);
  EXPECT_EQ(m_pusb->FindFirstProbed(nullptr), OS_STS_FAIL);
}

TEST_F(UsbOpenTest, UnpluggedWhileOpenGoesOfflineAndIsFoundAgainUnderItsName) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  m_ptestbed->Unplug(m_iDevice);
  std::vector<uint8_t> vec(64);
  uint32_t u32 = 0;
  // A plain read and a write followed by a read are both tried, so either direction has to notice
  // that the scanner went away and report it as offline.
  EXPECT_EQ(m_pusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), uint32_t(vec.size()), &u32, 0), OS_STS_OFFLINE);
  EXPECT_EQ(RoundTrip("gone"), OS_STS_OFFLINE);
  m_pusb->Close(false, __FILE__, __LINE__);
  EXPECT_EQ(FindAndOpen(), OS_STS_ENDOFLIST);

  m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  // The scanner plugged in again gets number 0 back rather than the next free one, so a name kept
  // by a caller still fits.
  EXPECT_STREQ(m_find.szDevicefilename, "\\\\.\\Usbscan0");
  EXPECT_EQ(RoundTrip("back again"), OS_STS_SUCCESS);
}

TEST_F(UsbOpenTest, SlotsMapOntoTheDeviceEndpoints) {
  struct Case {
    const char* szName;
    std::vector<Slot> vecslots;
    EOSUSBPIPE eosusbpipeSlot6;  // what slot 6 holds after the open
    uint32_t ulFlagsSlot6;
    bool blInterruptFile;  // pipe 6 got a pipe file
  };
  // Both flags are given so that a case can show one of them being dropped while the other stays.
  constexpr uint32_t kBulkPause = OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE;
  // The first two cases differ in the endpoint alone. Slot 0 asks for a bulk interrupt and ends up
  // in the interrupt slot: on endpoint 3, an interrupt endpoint, the BULKINTERRUPT flag is removed
  // and PAUSE remains; on endpoint 1, a bulk endpoint, both flags remain. In the last case the
  // interrupt slot stands behind the end marker and is not opened, despite its pause flag.
  const std::vector<Case> cases = {
      {"bulk interrupt on an interrupt endpoint",
       {{OS_USBPIPE_BULKINTERRUPT, 3, kBulkPause}},
       OS_USBPIPE_INTERRUPT,
       OS_USBPIPEFLAGS_PAUSE,
       true},
      {"bulk interrupt on a bulk endpoint",
       {{OS_USBPIPE_BULKINTERRUPT, 1, kBulkPause}},
       OS_USBPIPE_INTERRUPT,
       kBulkPause,
       true},
      {"bulk interrupt on no endpoint", {{OS_USBPIPE_BULKINTERRUPT, 5, kBulkPause}}, OS_USBPIPE_UNDEFINED, 0, false},
      {"an interrupt line nobody needs", {{OS_USBPIPE_INTERRUPT, 3, 0}}, OS_USBPIPE_UNDEFINED, 0, false},
      {"the list ends at pipe 13",
       {{OS_USBPIPE_BULKIN, 1, 0}, {OS_USBPIPE_LAST, 0, 0}, {OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_PAUSE}},
       OS_USBPIPE_UNDEFINED,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ASSERT_EQ(FindAndOpen(c.vecslots), OS_STS_SUCCESS);
    const OsUsbImplPod* p = Pod();
    // Whatever was asked for, the bulk-interrupt slot is empty after the open, because such a
    // request is moved to the interrupt slot or dropped.
    EXPECT_EQ(p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, OS_USBPIPE_UNDEFINED);
    EXPECT_EQ(p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe, c.eosusbpipeSlot6);
    EXPECT_EQ(p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags, c.ulFlagsSlot6);
    EXPECT_EQ(p->m_posusbinfo->ahPipe[OS_USBPIPE_INTERRUPT] > 0, c.blInterruptFile);
    if (c.blInterruptFile) {
      EXPECT_NE(p->m_posusbinfo->ahPause[OS_USBPIPE_INTERRUPT], 0) << "its pause event";
      EXPECT_NE(p->m_posusbinfo->ahMutex[OS_USBPIPE_INTERRUPT], 0) << "its shared mutex";
    }
    // The close is needed before the next case, as FindFirst fails while the device is open.
    m_pusb->Close(false, __FILE__, __LINE__);
  }
}

TEST_F(UsbOpenTest, PartialCloseKeepsTheDescriptionAndOpensThePipesAgain) {
  ASSERT_EQ(FindAndOpen({{OS_USBPIPE_BULKIN, 1, OS_USBPIPEFLAGS_PAUSE}, {OS_USBPIPE_BULKOUT, 2, 0}}), OS_STS_SUCCESS);
  // Kept to compare after the re-open: a partial close must leave the pause event alone, so the
  // handle has to be the same one.
  const OsSyncHandle hPause = Pod()->m_posusbinfo->ahPause[OS_USBPIPE_BULKIN];
  ASSERT_NE(hPause, 0);
  m_pusb->Close(true, __FILE__, __LINE__);
  // To the object the device still counts as open. Only the pipe files are gone, marked by -1, and
  // the connection is set offline.
  EXPECT_EQ(Pod()->m_lIsOpen.load(), 1);
  EXPECT_EQ(Pod()->m_posusbinfo->ahPipe[OS_USBPIPE_BULKIN], -1);
  EXPECT_EQ(Pod()->m_eosusbconnection.load(), int32_t(OS_USBCONNECTION_OFFLINE));
  EXPECT_EQ(RoundTrip("closed"), OS_STS_OFFLINE);
  // The re-open of a device that came back: no description, same objects.
  ASSERT_EQ(m_pusb->Open(nullptr, true), OS_STS_SUCCESS);
  EXPECT_EQ(Pod()->m_posusbinfo->ahPause[OS_USBPIPE_BULKIN], hPause);
  EXPECT_EQ(RoundTrip("reopened pipes"), OS_STS_SUCCESS);
}

TEST_F(UsbOpenTest, FailedOpenClosesWhatItMadeAndCanBeTriedAgain) {
  // Search and open are separate calls here instead of FindAndOpen, so that the scanner can vanish
  // between them.
  ASSERT_EQ(m_pusb->FindFirst(&m_find, "models"), OS_STS_SUCCESS);
  m_open = Description(kvecBulkPipes);
  m_ptestbed->Unplug(m_iDevice);
  EXPECT_EQ(m_pusb->Open(&m_open, true), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> CreateFile control pipe failed...<\\\\.\\Usbscan0>"));
  const OsUsbImplPod* p = Pod();
  EXPECT_EQ(p->m_lIsOpen.load(), 0);
  // The failed open must also take back this flag, not just the pipes, or it would stay set for
  // the next try.
  EXPECT_EQ(p->m_blDisableOsUsbSetConnection.load(), 0);
  ASSERT_NE(p->m_posusbinfo, nullptr) << "the found device is kept";
  for (int32_t e = 0; e < OS_USBOPEN_PIPES; e++) EXPECT_EQ(p->m_posusbinfo->ahPipe[e], -1) << e;

  m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
  // No new search is made: the kept device record and the old description suffice, since the
  // scanner returns under the same name.
  ASSERT_EQ(m_pusb->Open(&m_open, true), OS_STS_SUCCESS);
  EXPECT_EQ(RoundTrip("second try"), OS_STS_SUCCESS);
}

TEST_F(UsbOpenTest, SecondCloseIsBusyAndTheFacadeRetriesIt) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  OsUsbImplPod* p = Pod();
  p->m_blClosing = 1;  // another close runs
  // Called on the inner object, which tries once and reports busy without touching the device
  // record. The public Close below has no status to return and repeats the attempt.
  EXPECT_EQ(ostest::Impl(*m_pusb)->Close(false, __FILE__, __LINE__), OS_STS_BUSY);
  EXPECT_NE(p->m_posusbinfo, nullptr);
  std::thread other([p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p->m_blClosing = 0;
  });
  m_pusb->Close(false, __FILE__, __LINE__);
  other.join();
  EXPECT_EQ(p->m_posusbinfo, nullptr) << "closed after the other close ended";
  // This message would mean that the retries ran out. Its absence shows that the close got through
  // once the flag was cleared after 100 ms.
  EXPECT_FALSE(m_log.Has("Unable to fully close COsUsbImpl, exiting anyways..."));
}

TEST_F(UsbOpenTest, CloseWaitsForALockCallThatStillUsesASocket) {
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  OsUsbImplPod* p = Pod();
  // Allocated with OsMemNew because ownership passes to the object through apossocket.
  COsSocket* possocket = OsMemNew(COsSocket);  // the close deletes it
  p->m_posusbinfo->apossocket[OS_USBPIPE_LOCKOUT] = possocket;
  // A lock exchange on the lock-out socket: it holds the device spin lock
  // for its whole run, longer than a second, and uses the socket last.
  std::atomic<bool> blHeld{false};
  // Cancel is the last use of the socket and comes 1500 ms after the lock was taken. A close that
  // did not wait for the lock would delete the socket under this thread.
  std::thread lock([p, possocket, &blHeld] {
    OsSyncSpinLock(&p->m_lSpinLockDevice);
    blHeld = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    possocket->Cancel();
    OsSyncSpinUnlock(&p->m_lSpinLockDevice);
  });
  while (!blHeld) std::this_thread::yield();
  const auto tp = std::chrono::steady_clock::now();
  m_pusb->Close(false, __FILE__, __LINE__);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tp).count();
  lock.join();
  // The clock starts just after the lock is known to be held, so a little of the 1500 ms is
  // already gone; 1400 leaves room for that.
  EXPECT_GE(ms, 1400) << "the socket went while the lock call still held it";
  EXPECT_EQ(p->m_posusbinfo, nullptr);
}

EOSSTS CountConnection(OsUsbCallback* a_posusbcallback) {
  // pvContext is the vector given to RegisterCallback, so the events are collected in the order in
  // which they arrive.
  static_cast<std::vector<int32_t>*>(a_posusbcallback->pvContext)->push_back(a_posusbcallback->lConnectionEvent);
  return OS_STS_SUCCESS;
}

TEST_F(UsbOpenTest, ReopenRebuildsTheObjectAndAnswersTheOpen) {
  std::vector<int32_t> vecEvents;
  ASSERT_EQ(
      m_pusb->RegisterCallback(OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_CONNECTIONCHANGED, CountConnection, &vecEvents),
      OS_STS_SUCCESS);
  ASSERT_EQ(FindAndOpen(), OS_STS_SUCCESS);
  OsUsbFind find = {};
  ASSERT_EQ(ostest::Impl(*m_pusb)->Reopen(&find), OS_STS_SUCCESS);
  // The callback was registered once, before the rebuild, and still hears the ONLINE that follows
  // it, so registrations are carried over.
  EXPECT_EQ(vecEvents, (std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE, OS_USBCONNECTIONEVENT_ONLINE}));
  EXPECT_STREQ(find.szDevicefilename, "\\\\.\\Usbscan0");
  EXPECT_EQ(RoundTrip("rebuilt"), OS_STS_SUCCESS);

  // Without the scanner the open inside fails, and the rebuild says so.
  vecEvents.clear();
  m_ptestbed->Unplug(m_iDevice);
  EXPECT_NE(ostest::Impl(*m_pusb)->Reopen(&find), OS_STS_SUCCESS);
  // GONE is reported before the open inside is tried; as that open fails, no ONLINE follows.
  EXPECT_EQ(vecEvents, (std::vector<int32_t>{OS_USBCONNECTIONEVENT_GONE}));
}

}  // namespace

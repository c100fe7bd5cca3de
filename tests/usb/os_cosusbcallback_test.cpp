/*
 * Checks which table entries a callback registration fills, when a stored function is called or
 * refused, and how simulated USB requests travel to a simulator library. Tests act through the USB
 * object or its implementation, then read the callback table in the live state record, indexed by
 * pipe row and callback type. The simulator tests load a library, install its entry as the
 * simulation callback of pipes 1 to 12, and send requests. They then read the arguments from a
 * call record the library exports. Installation has to come before the requests, because a pipe
 * without an entry refuses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// The callback table, its invocation and the simulated requests are the
// object's internals.
#include "internal/usb/cosusb_impl.h"
#include "os_cosfile.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "support/usb_object_util.h"
#include "test_access.h"
#include "test_log.h"
#include "usbsim.h"

namespace {

using ostest::TestLog;
using ostest::TestMem;

// Handed over as the callback context by address, so it has to outlive the registration. The
// answer can be set beforehand, which lets a test see whether the callback's own status comes back
// to the caller.
struct Seen {
  int iCalls = 0;
  OsUsbCallback osusbcallback = {};
  EOSSTS eosstsAnswer = OS_STS_SUCCESS;
};

// Casts the context without a check, so it must point to a Seen. The record is copied whole
// because the test examines it after the call has returned.
EOSSTS Record(OsUsbCallback* a_posusbcallback) {
  Seen* pseen = static_cast<Seen*>(a_posusbcallback->pvContext);
  pseen->iCalls++;
  pseen->osusbcallback = *a_posusbcallback;
  return pseen->eosstsAnswer;
}

// Differs from Record so that a refused registration which still overwrote the entry would be
// noticed.
EOSSTS Other(OsUsbCallback*) { return OS_STS_SUCCESS; }

// Members are destroyed in reverse order, so the USB object goes before the log and the memory
// helper declared above it.
class Callbacks : public ::testing::Test {
 protected:
  // Gives the live record, not a copy: a test that writes a field here changes how the object
  // behaves.
  OsUsbImplPod* Pod() { return ostest::Impl(*m_posusb)->GetPod(); }
  // The pipes whose entry of the type holds the function.
  std::vector<int> Rows(EOSUSBCALLBACK a_eosusbcallback, OsUsbCallbackFunction a_pfn) {
    std::vector<int> vec;
    // Starts at row 0 and runs over the whole table, so a function in an unexpected row is found
    // too. Passing nullptr lists the empty rows.
    for (int i = 0; i < OS_USBOPEN_PIPES; i++) {
      if (Pod()->m_apfnCallback[i][a_eosusbcallback] == a_pfn) vec.push_back(i);
    }
    return vec;
  }

  TestMem m_mem;
  TestLog m_log;
  std::unique_ptr<COsUsb> m_posusb = usbtest::MakeUsb();
};

// Row 0 is missing because an undefined pipe stands for these twelve, and row 13 because it holds
// the device-wide types.
const std::vector<int> kAllPipes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST_F(Callbacks, PerPipeTypesFillOnePipeOrAllAndDeviceWideTypesTheirRow) {
  // For a per-pipe type, an undefined, last or out-of-range pipe such as 40 fills rows 1 to 12,
  // while a real pipe fills its own row, 5 or 12 here. A device-wide type ignores the pipe: the
  // rear image pipe, row 5 for a transfer, lands in row 13 for a connection change.
  const struct {
    EOSUSBPIPE eosusbpipe;
    EOSUSBCALLBACK eosusbcallback;
    std::vector<int> vecRows;
  } kacase[] = {
      {OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_TRANSFER, kAllPipes},
      {OS_USBPIPE_IMAGEREAR, OS_USBCALLBACK_TRANSFER, {5}},
      {OS_USBPIPE_LAST, OS_USBCALLBACK_PIPE4, kAllPipes},
      {EOSUSBPIPE(40), OS_USBCALLBACK_SIMULATION, kAllPipes},
      {OS_USBPIPE_BULKOUTINTERRUPT, OS_USBCALLBACK_SIMULATION, {12}},
      {OS_USBPIPE_IMAGEREAR, OS_USBCALLBACK_CONNECTIONCHANGED, {13}},
      {OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_DEVICE3, {13}},
      {OS_USBPIPE_BULKIN, OS_USBCALLBACK_DEVICE6, {13}},
      {OS_USBPIPE_BULKIN, OS_USBCALLBACK_DEVICE7, {13}},
      {OS_USBPIPE_LOCKIN, OS_USBCALLBACK_PNPLISTCHANGED, {13}},
  };
  int i = 0;
  for (const auto& c : kacase) {
    SCOPED_TRACE(i++);
    // Lives for one pass of the loop, so the entries pointing to it are emptied again before the
    // pass ends.
    Seen seen;
    ASSERT_EQ(m_posusb->RegisterCallback(c.eosusbpipe, c.eosusbcallback, Record, &seen), OS_STS_SUCCESS);
    // Comparing the full list proves two things at once: the expected rows hold the function and
    // no other row does.
    EXPECT_EQ(Rows(c.eosusbcallback, Record), c.vecRows);
    for (int iRow : c.vecRows) EXPECT_EQ(Pod()->m_apvCallbackContext[iRow][c.eosusbcallback], &seen);
    // A NULL function empties what it filled.
    ASSERT_EQ(m_posusb->RegisterCallback(c.eosusbpipe, c.eosusbcallback, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(Rows(c.eosusbcallback, Record).empty());
  }
}

TEST_F(Callbacks, UnknownTypeIsRefusedAndChangesNothing) {
  // Occupies one entry first, so that the refusals below have something they could wrongly
  // replace.
  ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_BULKIN, OS_USBCALLBACK_TRANSFER, Other, nullptr), OS_STS_SUCCESS);
  for (int32_t l : {0, 9, -1}) {
    EXPECT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_BULKIN, EOSUSBCALLBACK(l), Record, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(m_log.Has("usb>>> unrecognized a_eosusbcallback..." + std::to_string(l)));
  }
  for (int iRow = 0; iRow < OS_USBOPEN_PIPES; iRow++) {
    for (int iType = 0; iType < OS_USBCALLBACK_ROW; iType++) {
      // Row 1, type 1 is the bulk-in transfer entry set above. It must still hold Other while the
      // remaining entries stay empty.
      EXPECT_EQ(Pod()->m_apfnCallback[iRow][iType], iRow == 1 && iType == 1 ? Other : nullptr);
    }
  }
}

TEST_F(Callbacks, InvokeHandsTheRecordOnAndSkipsWhileClosing) {
  Seen seen;
  // Retry is a status none of the refusals below give, so receiving it proves that the callback's
  // answer was passed back.
  seen.eosstsAnswer = OS_STS_RETRY;
  ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_UNDEFINED, OS_USBCALLBACK_CONNECTIONCHANGED, Record, &seen),
            OS_STS_SUCCESS);
  OsUsbCallback osusbcallback = {};
  osusbcallback.u32Size = sizeof(osusbcallback);
  osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
  // Record reads its Seen from this field, so it is filled in here along with the rest of the
  // record.
  osusbcallback.pvContext = &seen;
  osusbcallback.lConnectionEvent = OS_USBCONNECTIONEVENT_GONE;
  osusbcallback.posusb = m_posusb.get();
  COsUsbImpl* p = ostest::Impl(*m_posusb);
  EXPECT_EQ(p->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback), OS_STS_RETRY);
  EXPECT_EQ(seen.iCalls, 1);
  EXPECT_EQ(seen.osusbcallback.lConnectionEvent, OS_USBCONNECTIONEVENT_GONE);
  EXPECT_EQ(seen.osusbcallback.posusb, m_posusb.get());

  // With the closing flag up the call is answered offline and the count stays at 1, although the
  // entry is still registered.
  Pod()->m_vblIsClosing = 1;
  EXPECT_EQ(p->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback), OS_STS_OFFLINE);
  EXPECT_EQ(seen.iCalls, 1);
  // Has to be cleared before the next checks, otherwise they would meet the closing answer instead
  // of the table checks.
  Pod()->m_vblIsClosing = 0;

  // An empty entry or one outside the table is refused rather than called.
  EXPECT_EQ(p->InvokeCallback(OS_USBPIPE_BULKIN, OS_USBCALLBACK_TRANSFER, &osusbcallback), OS_STS_FAIL);
  // Row 14 is one past the device-wide row 13. Here the type is valid and the row is not; the next
  // call turns that round, so both indexes are tested separately.
  EXPECT_EQ(p->InvokeCallback(EOSUSBPIPE(14), OS_USBCALLBACK_TRANSFER, &osusbcallback), OS_STS_FAIL);
  EXPECT_EQ(p->InvokeCallback(OS_USBPIPE_LAST, EOSUSBCALLBACK(10), &osusbcallback), OS_STS_FAIL);
}

TEST(SimulationRequest, EachPipeStandsForItsRequest) {
  // Indexed by pipe: 6 and 7 share request 6, 8 to 11 give 44 to 47, 12 gives 52, and both ends
  // give 0. The list needs an entry for each value up to OS_USBPIPE_LAST, since the loop includes
  // it.
  const int kaiRequest[] = {0, 1, 2, 3, 4, 5, 6, 6, 44, 45, 46, 47, 52, 0};
  for (int i = 0; i <= OS_USBPIPE_LAST; i++) EXPECT_EQ(cosusb::SimulationRequestOfPipe(EOSUSBPIPE(i)), kaiRequest[i]);
}

// The output buffer must hold 8 bytes, as that length is fixed here. A time-out of -1 leaves the
// end of the wait to the thread that is passed along.
EOSSTS WaitOnInterrupt(COsUsbImpl* a_posusbimpl, uint8_t* a_pb, uint32_t* a_pu32, OsUsbCallback* a_posusbcallback,
                       COsThread* a_posthread) {
  return a_posusbimpl->SimulateIoControl(cosusb::SimulationRequestOfPipe(OS_USBPIPE_INTERRUPT), OS_USBPIPE_INTERRUPT,
                                         osp::kStiIoctlWaitOnDeviceEvent, nullptr, 0, a_pb, 8, a_pu32, -1,
                                         a_posusbcallback, a_posthread);
}

class Simulation : public Callbacks {
 protected:
  // A failed assertion leaves this helper but not the test that called it, so the test goes on
  // with a file object that has no library.
  void Load(COsFile* a_posfile, const char* a_szLibrary) {
    ASSERT_EQ(a_posfile->SharedLibraryLoad(a_szLibrary, OS_FILEOPEN_CREATE, nullptr, 0), OS_STS_SUCCESS);
  }
  // The returned record belongs to the library and changes in place, so a test fetches it once and
  // reads it again after further requests.
  UsbSimCall* Last(COsFile* a_posfile) {
    auto pfn = reinterpret_cast<UsbSimCall* (*)()>(
        a_posfile->SharedLibraryGetProc("SimulationLast", OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
    return pfn ? pfn() : nullptr;
  }
  // The simulator library installed on every pipe; what it keeps of its
  // calls, NULL when it could not be had.
  UsbSimCall* Install() {
    // The installation is tried only after a successful load, because it looks up the callback in
    // the loaded library.
    if (m_osfileSimulator.SharedLibraryLoad(USBSIM_LIBRARY, OS_FILEOPEN_CREATE, nullptr, 0) != OS_STS_SUCCESS ||
        ostest::Impl(*m_posusb)->InstallSimulator(&m_osfileSimulator) != OS_STS_SUCCESS) {
      return nullptr;
    }
    return Last(&m_osfileSimulator);
  }

  // A member rather than a local of Install, because the callback table and the returned call
  // record refer into this library after Install has returned.
  COsFile m_osfileSimulator;
};

TEST_F(Simulation, SimulatorEntryBecomesTheSimulationCallbackOfEveryPipe) {
  COsFile osfileNone;
  EXPECT_EQ(ostest::Impl(*m_posusb)->InstallSimulator(&osfileNone), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> osfile provided, but no library loaded..."));

  COsFile osfileBare;
  Load(&osfileBare, USBSIM_BARE_LIBRARY);
  EXPECT_EQ(ostest::Impl(*m_posusb)->InstallSimulator(&osfileBare), OS_STS_FAIL);
  EXPECT_TRUE(m_log.Has("usb>>> SimulationCallback not found..."));
  // Asking for nullptr counts empty rows; a full count shows that the failed installation left no
  // pipe half set up.
  EXPECT_TRUE(Rows(OS_USBCALLBACK_SIMULATION, nullptr).size() == size_t(OS_USBOPEN_PIPES));

  COsFile osfile;
  Load(&osfile, USBSIM_LIBRARY);
  ASSERT_EQ(ostest::Impl(*m_posusb)->InstallSimulator(&osfile), OS_STS_SUCCESS);
  // The entry is looked up a second time by name, so the table is compared with what the library
  // really exports.
  auto pfn = reinterpret_cast<OsUsbCallbackFunction>(
      osfile.SharedLibraryGetProc("SimulationCallback", OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
  ASSERT_NE(pfn, nullptr);
  EXPECT_EQ(Rows(OS_USBCALLBACK_SIMULATION, pfn), kAllPipes);
  for (int i : kAllPipes) EXPECT_EQ(Pod()->m_apvCallbackContext[i][OS_USBCALLBACK_SIMULATION], nullptr);
}

TEST_F(Simulation, RequestsReachTheSimulatorWithTheirArguments) {
  UsbSimCall* plast = Install();
  ASSERT_NE(plast, nullptr);
  COsUsbImpl* p = ostest::Impl(*m_posusb);
  // Later counts are relative to this one, so the test does not depend on the library starting at
  // zero.
  const int32_t l0 = plast->lCalls;

  // A bulk read: the simulator fills the buffer and reports its size.
  uint8_t abSetup[8] = {0xC0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t abData[64] = {};
  uint32_t u32 = 0;
  OsUsbCallback osusbcallback = {};
  COsThread* posthread = reinterpret_cast<COsThread*>(&osusbcallback);  // only handed on
  EXPECT_EQ(p->SimulateIoControl(cosusb::SimulationRequestOfPipe(OS_USBPIPE_LOCKIN), OS_USBPIPE_LOCKIN, 0, abSetup,
                                 sizeof(abSetup), abData, sizeof(abData), &u32, 2500, &osusbcallback, posthread),
            OS_STS_SUCCESS);
  EXPECT_EQ(plast->lCalls, l0 + 1);
  EXPECT_EQ(plast->lRequest, 44);
  EXPECT_EQ(plast->lCancel, 0);
  EXPECT_EQ(plast->pvInput, abSetup);
  EXPECT_EQ(plast->u32Input, sizeof(abSetup));
  EXPECT_EQ(plast->pvOutput, abData);
  EXPECT_EQ(plast->u32Output, sizeof(abData));
  EXPECT_EQ(plast->lTimeoutMs, 2500);
  EXPECT_EQ(plast->pvRecord, &osusbcallback);
  EXPECT_EQ(plast->pvThread, posthread);
  EXPECT_EQ(u32, sizeof(abData));
  // Index 63 is the last of the 64 bytes and 44 is the request number, so the fill reached the end
  // of the buffer.
  EXPECT_EQ(abData[63], 44);

  // The interrupt wait, a control request and a pass-through go on as they
  // are; the simulator's own failure is the answer.
  char szFail[] = "fail";
  // The input text "fail", passed as 4 bytes without its NUL, makes the simulator answer retry.
  EXPECT_EQ(p->SimulateIoControl(6, OS_USBPIPE_INTERRUPT, osp::kStiIoctlWaitOnDeviceEvent, szFail, 4, abData, 8, &u32,
                                 -1, nullptr, nullptr),
            OS_STS_RETRY);
  EXPECT_EQ(plast->lTimeoutMs, -1);
  EXPECT_EQ(p->SimulateIoControl(3, OS_USBPIPE_CONTROL, osp::kStiIoctlSendUsbRequest, abSetup, 8, abData, 2, &u32, 10,
                                 nullptr, nullptr),
            OS_STS_SUCCESS);
  EXPECT_EQ(p->SimulateIoControl(1, OS_USBPIPE_BULKIN, cosusb::kIoctlScsiScanCmd, abSetup, 8, abData, 2, &u32, 10,
                                 nullptr, nullptr),
            OS_STS_SUCCESS);
  // The bulk read, the failed interrupt wait, the control request and the pass-through make four;
  // a failed request counts as well.
  EXPECT_EQ(plast->lCalls, l0 + 4);

  // A cancel reaches it flagged.
  EXPECT_EQ(p->SimulateIoControl(1, OS_USBPIPE_BULKIN, osp::kStiIoctlCancelIo, nullptr, 0, nullptr, 0, &u32, 0, nullptr,
                                 nullptr),
            OS_STS_CANCEL);
  EXPECT_EQ(plast->lCancel, 1);
  EXPECT_EQ(plast->lCalls, l0 + 5);
}

// Shared between the test and its thread, hence the atomic answer. The value -1 means that no
// answer has been stored yet.
struct Wait {
  COsUsbImpl* posusbimpl;
  std::atomic<int32_t> lAnswer{-1};
};

// The status travels through the shared Wait, not the return value, which is 0 whatever the wait
// answered.
int32_t InterruptThread(COsThread* a_posthread) {
  Wait* pwait = static_cast<Wait*>(a_posthread->GetArg());
  uint8_t ab[8];
  uint32_t u32 = 0;
  OsUsbCallback osusbcallback = {};
  pwait->lAnswer = WaitOnInterrupt(pwait->posusbimpl, ab, &u32, &osusbcallback, a_posthread);
  return 0;
}

// The interrupt wait hands the simulator no time-out and the waiting
// thread, so that the simulator can hold the wait until the thread is
// stopped.
TEST_F(Simulation, InterruptWaitBlocksUntilItsThreadStops) {
  UsbSimCall* plast = Install();
  ASSERT_NE(plast, nullptr);
  // Declared before the thread object and so destroyed after it, because the thread writes its
  // answer here.
  Wait wait;
  wait.posusbimpl = ostest::Impl(*m_posusb);
  COsThread osthread;
  ASSERT_EQ(osthread.Start("InterruptThread", InterruptThread, &wait), OS_STS_SUCCESS);
  // A time-out is the wanted result: after 200 ms the thread is still inside the wait, and the
  // unchanged -1 confirms it.
  EXPECT_EQ(osthread.WaitForEnd(200), OS_STS_TIMEOUT);
  EXPECT_EQ(wait.lAnswer.load(), -1);
  EXPECT_EQ(osthread.Stop(false, 5000), OS_STS_SUCCESS);
  EXPECT_EQ(osthread.WaitForEnd(5000), OS_STS_SUCCESS);
  EXPECT_EQ(wait.lAnswer.load(), OS_STS_CANCEL);
  // Read after the thread has ended, when it can no longer be changing the call record.
  EXPECT_EQ(plast->lTimeoutMs, -1);
  EXPECT_EQ(plast->pvThread, &osthread);
}

TEST_F(Simulation, ResetAndTimeoutSucceedWithoutTheSimulator) {
  UsbSimCall* plast = Install();
  ASSERT_NE(plast, nullptr);
  COsUsbImpl* p = ostest::Impl(*m_posusb);
  const int32_t lCalls = plast->lCalls;
  for (uint32_t u32Ioctl : {osp::kStiIoctlResetPipe, osp::kStiIoctlSetTimeout}) {
    SCOPED_TRACE(u32Ioctl);
    // Starts at a value other than 0, so that the zero expected without an output buffer must have
    // been written.
    uint32_t u32 = 77;
    EXPECT_EQ(p->SimulateIoControl(1, OS_USBPIPE_BULKIN, u32Ioctl, nullptr, 0, nullptr, 0, &u32, 0, nullptr, nullptr),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32, 0u);
    // Just the first word is cleared, yet the reported count covers the whole buffer of 8 bytes.
    uint32_t au32[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(
        p->SimulateIoControl(1, OS_USBPIPE_BULKIN, u32Ioctl, nullptr, 0, au32, sizeof(au32), &u32, 0, nullptr, nullptr),
        OS_STS_SUCCESS);
    EXPECT_EQ(au32[0], 0u);
    EXPECT_EQ(au32[1], 0xFFFFFFFFu);
    EXPECT_EQ(u32, sizeof(au32));
  }
  // The unchanged count shows that both codes were answered without calling the library.
  EXPECT_EQ(plast->lCalls, lCalls);

  uint32_t u32 = 0;
  EXPECT_EQ(p->SimulateIoControl(1, OS_USBPIPE_BULKIN, osp::kStiIoctlGetPipeConfiguration, nullptr, 0, nullptr, 0, &u32,
                                 0, nullptr, nullptr),
            OS_STS_FAIL);
  EXPECT_TRUE(
      m_log.Has("usb>>> unexpected IOCTL..." + std::to_string(int(osp::kStiIoctlGetPipeConfiguration)) + " on pipe 1"));
  // A pipe without a simulator cannot be simulated.
  ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_BULKOUT, OS_USBCALLBACK_SIMULATION, nullptr, nullptr),
            OS_STS_SUCCESS);
  // Code 0 went through for the bulk read on another pipe, so the refusal here comes from the
  // emptied entry.
  EXPECT_EQ(p->SimulateIoControl(2, OS_USBPIPE_BULKOUT, 0, nullptr, 0, nullptr, 0, &u32, 0, nullptr, nullptr),
            OS_STS_FAIL);
  EXPECT_EQ(plast->lCalls, lCalls);
}

}  // namespace

// Requests of the event channel over USB and the USB reply reader, against
// the fake scanner on the umockdev testbed: the test plays the scanner's
// side of the bulk pipes (it reads the request frames and pushes the reply
// frames), so that it decides what comes back and when.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The monitor cycle that opens the pipes and runs the reader is another
// part: these tests open the pipes and run the reader on a thread of their
// own through the channel's state.
#include "fake_webif.h"
#include "internal/http/cosusbhttp_impl.h"
#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbhttp.h"
#include "osp_stillimage.h"
#include "support/usbhttp_test_util.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostest::UsbTestbed;

// Binds endpoint 1 to the bulk-in pipe and endpoint 2 to the bulk-out pipe, in the form UsbOpen
// reads from m_szEndpoint. UsbOpen empties that buffer, so the text has to be copied in again
// before each further open.
constexpr const char* kEndpoints =
    "<pipe>OS_USBPIPE_BULKINTERRUPT</pipe><endpoint>1</endpoint>"
    "<pipe>OS_USBPIPE_BULKOUTINTERRUPT</pipe><endpoint>2</endpoint>";

int64_t MsSince(Clock::time_point a_tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_tp).count();
}

// One frame the channel wrote on the bulk-out pipe.
struct SentFrame {
  // Size of the whole frame, with the 8 header bytes counted in, so the text is u32Total - 8 bytes
  // long.
  uint32_t u32Total = 0;
  uint8_t u8Kind = 0;
  std::string strReserved;
  std::string strText;
};

// A reply frame as the scanner sends it (a Content-Length other than the
// body's when a_iContentLength is not -1).
std::vector<uint8_t> ReplyFrame(uint8_t a_u8Kind, int a_iStatus, const std::string& a_strBody,
                                int a_iContentLength = -1) {
  // a_iContentLength changes only the number written into the header text. The frame total below
  // still counts the bytes really sent, so a test can make the two disagree.
  const size_t sizeLength = a_iContentLength >= 0 ? static_cast<size_t>(a_iContentLength) : a_strBody.size();
  const std::string strText = "HTTP/1.1 " + std::to_string(a_iStatus) +
                              " X\r\nContent-Type: application/json\r\nStatus: " + std::to_string(a_iStatus) +
                              "\r\nContent-Length: " + std::to_string(sizeLength) + "\r\n\r\n" + a_strBody;
  const uint32_t u32Total = static_cast<uint32_t>(strText.size() + 8);
  // Eight zero bytes become the header: total in bytes 0 to 3, kind in byte 4, and bytes 5 to 7
  // stay zero.
  std::string strFrame(8, '\0');
  std::memcpy(strFrame.data(), &u32Total, 4);
  strFrame[4] = static_cast<char>(a_u8Kind);
  strFrame += strText;
  return std::vector<uint8_t>(strFrame.begin(), strFrame.end());
}

// What one request gave back.
struct Reply {
  EOSSTS eossts = OS_STS_FAIL;
  uint32_t u32Status = 0;
  std::string strBody;
};

// Runs one blocking WriteRead and turns its outcome into a Reply that owns its data. The buffer
// WriteRead hands back belongs to the caller, so it is copied and then freed here. When no buffer
// comes back, strBody stays empty and only eossts and u32Status tell what happened.
Reply Request(COsUsbHttp* a_posusbhttp, const char* a_szMethod, const char* a_szPath, int32_t a_i32TimeoutMs,
              uint8_t a_bErrorReturn = 0) {
  Reply reply;
  char* pszReply = nullptr;
  int32_t i32Length = 0;
  reply.eossts = a_posusbhttp->WriteRead(a_szMethod, a_szPath, nullptr, 0, &pszReply, &i32Length, a_i32TimeoutMs,
                                         a_bErrorReturn, &reply.u32Status, 0);
  if (pszReply != nullptr) {
    // Copies by the reported length and not up to a NUL, so a body holding a NUL would still be
    // compared whole.
    reply.strBody.assign(pszReply, static_cast<size_t>(i32Length));
    OsMemFree(pszReply, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  return reply;
}

// A request run on a thread of its own.
class AsyncRequest {
 public:
  // The lambda holds its own copy of the path, so a temporary string may be passed. The method is
  // kept as a bare pointer and must outlive the thread, which the string literals used by the
  // tests do.
  AsyncRequest(COsUsbHttp* a_posusbhttp, const char* a_szMethod, std::string a_strPath, int32_t a_i32TimeoutMs)
      : m_thread([=, this] { m_reply = Request(a_posusbhttp, a_szMethod, a_strPath.c_str(), a_i32TimeoutMs); }) {}
  // Joins even when the test never called Get(), as after a failed ASSERT. Destroying a
  // std::thread that is still joinable would end the whole process.
  ~AsyncRequest() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Blocks until the request has ended. The join is also what makes reading m_reply sound, since
  // the other thread writes it without a lock. A second call finds nothing to join and returns the
  // same reply.
  const Reply& Get() {
    if (m_thread.joinable()) m_thread.join();
    return m_reply;
  }

 private:
  // Has to stay declared before m_thread: members are built in this order, and the thread may
  // write the reply as soon as it starts.
  Reply m_reply;
  std::thread m_thread;
};

// Walks the list without removing items. Unlock is called on an empty list too, so that the reader
// thread can go on using the list afterwards.
size_t Count(COsLnk* a_poslnk) {
  size_t size = 0;
  for (void* pv = a_poslnk->GetFirst("test", __FILE__, __LINE__, true, false); pv != nullptr;
       pv = a_poslnk->GetNext(pv)) {
    ++size;
  }
  a_poslnk->Unlock();
  return size;
}

// Returns the text of the oldest item at the front of the list, or an empty string when there is
// no item or no text. The text is copied before Unlock, because another thread may take the item
// away after it.
std::string FirstText(COsLnk* a_poslnk) {
  std::string str;
  auto* pitem = static_cast<cosusbhttp::Item*>(a_poslnk->GetFirst("test", __FILE__, __LINE__, true, false));
  if (pitem != nullptr && pitem->pszText != nullptr) str = pitem->pszText;
  a_poslnk->Unlock();
  return str;
}

// Sets up an opened channel on a plugged fake device, with the state filled in by hand that a
// monitor cycle would have prepared. A test then picks what the Monitor thread does with
// StartMonitor, watches the written frames with WaitFrames and Frames, and plays the scanner with
// Answer. Frame kinds seen here are '9' for a GET, '8' for a DELETE and 'E' for the reader's long
// poll.
class UsbChannelTest : public ostest::UsbTestbedTest {
 protected:
  void SetUp() override {
    UsbTestbedTest::SetUp();
    // The base class may skip the test, and then there is no testbed to plug into. The channel
    // pointer stays null, which TearDown copes with because deleting null does nothing.
    if (IsSkipped()) return;
    // A long poll held 1 s, read for 6 s; short pauses after a failed
    // registration.
    m_config.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "6000");
    m_config.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "100");
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    m_ptestbed->ScriptBulkIn(m_iDevice, {});
    std::vector<osp::StiDeviceInfo> vecdevices;
    // The plugged device need not be listed at once, so this asks up to 40 times with 50 ms
    // between, about 2 s in all, until exactly one device shows up.
    for (int i = 0; i < 40 && (osp::StiListDevices(&vecdevices) != 0 || vecdevices.size() != 1); i++) usleep(50000);
    ASSERT_EQ(vecdevices.size(), 1u);

    m_posusbhttp = new COsUsbHttp(-1, m_dir.Path().c_str(), nullptr, 1, nullptr, 0, 0);
    p = ostest::Impl(*m_posusbhttp);
    ASSERT_NE(p, nullptr);
    // The device name, version and endpoint text must be in place before UsbOpen below, which
    // opens the pipes from them.
    SStrCpy(p->m_osusbfind.szDevicefilename, sizeof(p->m_osusbfind.szDevicefilename),
            vecdevices[0].strFileName.c_str());
    SStrCpy(p->m_osusbfind.szSerialNumber, sizeof(p->m_osusbfind.szSerialNumber), "SN0001");
    p->m_osusbfind.eosusbversion = 0x200;
    SStrCpy(p->m_szEndpoint, sizeof(p->m_szEndpoint), kEndpoints);
    SStrCpy(p->m_szBaseUrl, sizeof(p->m_szBaseUrl), "http://usb");
    ASSERT_EQ(m_posusbhttp->UsbOpen(), OS_STS_SUCCESS);
    // Reader and requests share these two lists: answers to requests pass through the solicited
    // one, events through the unsolicited one. They must exist before a Monitor thread starts.
    p->m_poslnkSolicited = OsMemNew(COsLnk, uint32_t(sizeof(cosusbhttp::Item)), 8u, OsLnkCompareDefault);
    p->m_poslnkUnsolicited = OsMemNew(COsLnk, uint32_t(sizeof(cosusbhttp::Item)), 8u, OsLnkCompareDefault);
    // With an empty user name the reader would wait for somebody to log on and send no long poll.
    SStrCpy(p->m_szUserName, sizeof(p->m_szUserName), "user");
    p->m_bButtonsChanged = 0;
    // Throws away whatever was written so far, so that Collect starts at the beginning of a frame.
    m_ptestbed->TakeBulkOut(m_iDevice);
  }

  // The channel is deleted while the testbed and the fixture's members still exist, since its
  // pipes belong to the testbed's device and the Monitor thread writes into those members.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "%s", m_log.Contents().c_str());
    delete m_posusbhttp;
    EndTestbed();
  }

  // The Monitor thread: the reader loop, a thread that only waits (so that
  // requests may go out while nobody reads), or one request of its own.
  enum class Monitor { kReader, kIdle, kOwnDelete, kDrainThenGet };
  // Creates the thread object in the channel's own state, where the channel expects its monitor.
  // The status and s_monitor are set before Start because the new thread reads s_monitor at once.
  // One monitor runs at a time; a test that wants another must first wait for the old one and
  // delete it.
  void StartMonitor(Monitor a_monitor) {
    p->m_posthreadMonitor = OsMemNew(COsThread);
    ASSERT_NE(p->m_posthreadMonitor, nullptr);
    p->m_lMonitorStatus = OS_STS_SUCCESS;
    s_monitor = a_monitor;
    ASSERT_EQ(p->m_posthreadMonitor->Start("COsUsbHttps::Monitor", MonitorProc, this), OS_STS_SUCCESS);
  }
  static int32_t MonitorProc(COsThread* a_posthread) {
    auto* ptest = static_cast<UsbChannelTest*>(a_posthread->GetArg());
    COsUsbHttpImpl* p = ptest->p;
    // Must come before any request from this thread. By this id the channel can tell that the
    // caller is the Monitor thread itself, which has to read its answer from the pipe because no
    // reader loop would do it.
    p->m_u64MonitorThreadId = OsGetCurrentThreadId();
    switch (s_monitor) {
      case Monitor::kReader:
        // Returns only when the reader loop ends, so m_eosstsReader keeps its earlier value until
        // then. Tests wait for the end of the thread before they check it.
        ptest->m_eosstsReader = ptest->m_posusbhttp->ReadUsb(a_posthread, nullptr, nullptr, -1, 0, 0, 0, 0, nullptr);
        break;
      case Monitor::kIdle:
        while (a_posthread->GetRunRequest() == 1) a_posthread->WaitEvent(100, __FILE__, __LINE__);
        break;
      case Monitor::kDrainThenGet:
        // Holds the drain back until the test has queued its stale bytes. The run request is
        // checked as well, so that a test that fails early does not leave the thread waiting for
        // good.
        while (!ptest->m_bDrainNow.load() && a_posthread->GetRunRequest() == 1) {
          a_posthread->WaitEvent(10, __FILE__, __LINE__);
        }
        ptest->m_posusbhttp->DrainUsb(200);
        ptest->m_replyOwn = Request(ptest->m_posusbhttp, "GET", "api/scanner/status", 3000);
        // Set after m_replyOwn is complete. The reply is a plain struct, and this atomic flag is
        // what lets the test thread read it once it sees true.
        ptest->m_bOwnDone = true;
        while (a_posthread->GetRunRequest() == 1) a_posthread->WaitEvent(100, __FILE__, __LINE__);
        break;
      case Monitor::kOwnDelete:
        ptest->m_replyOwn = Request(ptest->m_posusbhttp, "DELETE", "api/scanner/event?PCID=x", 3000, 1);
        ptest->m_bOwnDone = true;
        while (a_posthread->GetRunRequest() == 1) a_posthread->WaitEvent(100, __FILE__, __LINE__);
        break;
    }
    a_posthread->Exit();
    return 0;
  }

  // Reads what the channel wrote into frames.
  void Collect() {
    // Taking the bytes also removes them from the testbed, so what does not yet make a whole frame
    // is kept in m_vecu8Out for the next call. With 70 bytes there and a total of 66, one frame is
    // cut off and 4 bytes remain.
    const std::vector<uint8_t> vec = m_ptestbed->TakeBulkOut(m_iDevice);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecu8Out.insert(m_vecu8Out.end(), vec.begin(), vec.end());
    while (m_vecu8Out.size() >= 8) {
      SentFrame frame;
      std::memcpy(&frame.u32Total, m_vecu8Out.data(), 4);
      // A total below 8 cannot cover the header: the text length u32Total - 8 would wrap around to
      // a huge unsigned number. An incomplete frame simply waits for more bytes.
      if (frame.u32Total < 8 || m_vecu8Out.size() < frame.u32Total) break;
      frame.u8Kind = m_vecu8Out[4];
      frame.strReserved.assign(reinterpret_cast<const char*>(m_vecu8Out.data()) + 5, 3);
      frame.strText.assign(reinterpret_cast<const char*>(m_vecu8Out.data()) + 8, frame.u32Total - 8);
      m_vecframes.push_back(frame);
      m_vecu8Out.erase(m_vecu8Out.begin(), m_vecu8Out.begin() + frame.u32Total);
    }
  }
  // Gives copies of all frames of one kind collected since the list was last cleared, not just the
  // new ones. Tests that send a kind more than once therefore compare with a count taken before.
  std::vector<SentFrame> Frames(uint8_t a_u8Kind) {
    Collect();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SentFrame> vec;
    for (const SentFrame& frame : m_vecframes) {
      if (frame.u8Kind == a_u8Kind) vec.push_back(frame);
    }
    return vec;
  }
  // Waits for at least a_sizeCount frames of that kind, counted from the start and not from this
  // call. More frames than asked for also satisfy it.
  bool WaitFrames(uint8_t a_u8Kind, size_t a_sizeCount, int a_iTimeoutMs = 5000) {
    const Clock::time_point tp = Clock::now();
    while (Frames(a_u8Kind).size() < a_sizeCount) {
      if (MsSince(tp) > a_iTimeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // A frame carries no request number, so the kind byte and the order of arrival are all that ties
  // an answer to its request.
  void Answer(uint8_t a_u8Kind, int a_iStatus, const std::string& a_strBody) {
    m_ptestbed->PushBulkIn(m_iDevice, ReplyFrame(a_u8Kind, a_iStatus, a_strBody));
  }
  bool WaitFor(const std::function<bool()>& a_fn, int a_iTimeoutMs = 5000) {
    const Clock::time_point tp = Clock::now();
    while (!a_fn()) {
      if (MsSince(tp) > a_iTimeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static inline Monitor s_monitor = Monitor::kReader;
  ostest::TempDir m_dir;
  ostest::TestLog m_log{0x5};
  ostest::TestMem m_mem;
  ostest::ChannelConfig m_config;
  int m_iDevice = 0;
  // Owned by the fixture and deleted in TearDown.
  COsUsbHttp* m_posusbhttp = nullptr;
  // Borrowed view of the channel's internal state; it must not be used once m_posusbhttp is
  // deleted.
  COsUsbHttpImpl* p = nullptr;
  std::atomic<EOSSTS> m_eosstsReader{OS_STS_SUCCESS};
  Reply m_replyOwn;
  std::atomic<bool> m_bOwnDone{false};
  std::atomic<bool> m_bDrainNow{false};
  std::mutex m_mutex;
  // Bytes taken from the pipe that do not make a whole frame yet.
  std::vector<uint8_t> m_vecu8Out;
  std::vector<SentFrame> m_vecframes;
};

// ---------------------------------------------------------------------------
// Request frames and their answers.

TEST_F(UsbChannelTest, GetGoesOutAsOneFrameAndItsAnswerComesBack) {
  StartMonitor(Monitor::kReader);
  AsyncRequest request(m_posusbhttp, "GET", "api/config/settings", 5000);
  ASSERT_TRUE(WaitFrames('9', 1));
  const SentFrame frame = Frames('9')[0];
  // The text is 58 bytes: 45 for the request line, 11 for the Host line and 2 for the blank line.
  // The 8 header bytes make it 66.
  EXPECT_EQ(frame.u32Total, 66u);
  EXPECT_EQ(frame.strReserved, std::string(3, '\0'));
  EXPECT_EQ(frame.strText, "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n");
  Answer('9', 200, "{\"SystemStatus\":{\"SerialNum\":\"SN0001\"}}");
  const Reply& reply = request.Get();
  EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(reply.u32Status, 200u);
  EXPECT_EQ(reply.strBody, "{\"SystemStatus\":{\"SerialNum\":\"SN0001\"}}");
  // The answer must be taken off the list by the request it was meant for, or a later request
  // could pick it up.
  EXPECT_EQ(Count(p->m_poslnkSolicited), 0u);
}

TEST_F(UsbChannelTest, ReaderLoopLongPollsWithTheChannelsNumbers) {
  // Set before the reader starts, since its first long poll already carries the number.
  p->m_ulEventSeqNum = 12;
  StartMonitor(Monitor::kReader);
  ASSERT_TRUE(WaitFrames('E', 1));
  const SentFrame frame = Frames('E')[0];
  EXPECT_EQ(frame.strText, std::string("GET http://usb/api/scanner/event?PCID=") + p->m_szPcid +
                               "&EventSeqNum=12&Timeout=1&LP HTTP/1.1\r\nHost: USB\r\n\r\n");
  EXPECT_EQ(frame.u32Total, frame.strText.size() + 8);
}

TEST_F(UsbChannelTest, MonitorThreadReadsItsOwnAnswerAndSkipsOtherKinds) {
  StartMonitor(Monitor::kOwnDelete);
  ASSERT_TRUE(WaitFrames('8', 1));
  EXPECT_EQ(
      Frames('8')[0].strText,
      "DELETE http://usb/api/scanner/event?PCID=x HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n");
  // No reader loop runs here, so the DELETE itself meets this '9' frame first. It has to read past
  // it and go on to the '8' frame.
  Answer('9', 200, "{\"not\":\"mine\"}");
  Answer('8', 200, "{\"Deleted\":\"x\"}");
  ASSERT_TRUE(WaitFor([&] { return m_bOwnDone.load(); }));
  EXPECT_EQ(m_replyOwn.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(m_replyOwn.strBody, "{\"Deleted\":\"x\"}");
}

TEST_F(UsbChannelTest, DrainDropsWhatTheScannerHadQueued) {
  StartMonitor(Monitor::kDrainThenGet);
  // A stale answer and some bytes that are no frame at all.
  Answer('9', 200, "{\"stale\":1}");
  // Read as a header, four 'z' bytes would give a total of 0x7A7A7A7A, over two billion bytes.
  // Left in the pipe, they would swallow the fresh answer as part of a frame that never ends.
  m_ptestbed->PushBulkIn(m_iDevice, std::vector<uint8_t>(700, 'z'));
  m_bDrainNow = true;
  // The GET goes out only after DrainUsb has returned, so this wait makes sure the fresh answer is
  // not pushed early and drained along with the stale bytes.
  ASSERT_TRUE(WaitFrames('9', 1));
  Answer('9', 200, "{\"fresh\":1}");
  ASSERT_TRUE(WaitFor([&] { return m_bOwnDone.load(); }));
  EXPECT_EQ(m_replyOwn.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(m_replyOwn.strBody, "{\"fresh\":1}");
}

TEST_F(UsbChannelTest, LogOffOnUsbOnlyWakesTheReader) {
  StartMonitor(Monitor::kReader);
  ASSERT_TRUE(WaitFrames('E', 1));
  const Clock::time_point tp = Clock::now();
  m_posusbhttp->MonitorUserChanged("false", "1", "");
  // The reader's next pass starts at once and finds nobody logged on; the
  // caller's thread sent nothing itself.
  ASSERT_TRUE(WaitFor([&] { return m_log.Has("event>>> COsUsbHttp::ReadUsb: waiting for a username..."); }));
  // The long poll would be read for 6 s, so ending in under 3 s shows that the wait was broken off
  // and did not just run out.
  EXPECT_LT(MsSince(tp), 3000);
  EXPECT_TRUE(m_log.Has("event>>> rsp <canceled-update>"));
  EXPECT_TRUE(m_log.Has("event>>> COsUsbHttp::ReadUsb: we think our user just disconnected..."));
  // The one withdrawal is the reader's, after it noticed the disconnection;
  // none went out from the caller's thread before that.
  const std::string strLog = m_log.Contents();
  const size_t sizeNotice = strLog.find("event>>> MonitorUserChanged(false");
  const size_t sizeReader = strLog.find("we think our user just disconnected");
  ASSERT_NE(sizeNotice, std::string::npos);
  ASSERT_NE(sizeReader, std::string::npos);
  // Looks only at the log between the log-off notice and the moment the reader noticed it. A
  // withdrawal in that stretch would have come from the caller's thread.
  EXPECT_EQ(strLog.substr(sizeNotice, sizeReader - sizeNotice).find("DeleteApiScannerEvent enter"), std::string::npos);
  // The reader's own withdrawal may or may not have reached the pipe by now, so both none and one
  // are accepted.
  EXPECT_LE(Frames('8').size(), 1u);
  EXPECT_STREQ(p->m_szUserName, "");
  EXPECT_EQ(p->m_bButtonsChanged.load(), 1);
  m_posusbhttp->MonitorUserChanged("true", "1", "Ada");
  EXPECT_STREQ(p->m_szUserName, "Ada");
  EXPECT_STREQ(p->m_szDisplayString, "Ada");
  EXPECT_STREQ(p->m_szLoggedIn, "true");
}

TEST_F(UsbChannelTest, RequestsReachTheWebInterfaceThroughARelay) {
  ostest::FakeWebIf webif;
  ASSERT_TRUE(webif.Start(false));
  StartMonitor(Monitor::kReader);
  const struct {
    const char* szMethod;
    const char* szPath;
    uint8_t u8Kind;
    int iStatus;
    const char* szInBody;
  } acase[] = {
      {"GET", "api/config/settings", '9', 200, "\"SerialNum\": \"SN0001\""},
      {"DELETE", "api/scanner/event?PCID=x", '8', 404, nullptr},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szMethod);
    const size_t sizeBefore = Frames(c.u8Kind).size();
    AsyncRequest request(m_posusbhttp, c.szMethod, c.szPath, 5000);
    ASSERT_TRUE(WaitFrames(c.u8Kind, sizeBefore + 1));
    // The scanner's side hands the text to the web interface and sends its
    // whole reply back in a frame of the request's kind.
    const std::string strReply = webif.Relay(Frames(c.u8Kind).back().strText);
    ASSERT_NE(strReply.find("Status: "), std::string::npos) << strReply;
    // The frame is put together by hand because ReplyFrame would write its own status line and
    // headers, while here the web interface's reply must pass through unchanged.
    std::string strFrame(8, '\0');
    const uint32_t u32Total = static_cast<uint32_t>(strReply.size() + 8);
    std::memcpy(strFrame.data(), &u32Total, 4);
    strFrame[4] = static_cast<char>(c.u8Kind);
    strFrame += strReply;
    m_ptestbed->PushBulkIn(m_iDevice, std::vector<uint8_t>(strFrame.begin(), strFrame.end()));
    // Every answer reaches its request with its status, as over TCP.
    const Reply& reply = request.Get();
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.u32Status, static_cast<uint32_t>(c.iStatus));
    if (c.szInBody != nullptr) {
      EXPECT_NE(reply.strBody.find(c.szInBody), std::string::npos) << reply.strBody;
    }
  }
  const auto vec = webif.Requests();
  // The reader's long polls are never relayed, so the web interface sees just the two requests of
  // the table.
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_EQ(vec[0].strMethod, "GET");
  EXPECT_EQ(vec[0].strPath, "/api/config/settings");
  EXPECT_EQ(vec[0].strFront, "usb");
  EXPECT_EQ(vec[0].Header("Host"), "USB");
  EXPECT_EQ(vec[1].strMethod, "DELETE");
  EXPECT_EQ(vec[1].Header("Accept"), "text/html, */*; q=0.01");
}

// ---------------------------------------------------------------------------
// Late and out-of-order answers.

TEST_F(UsbChannelTest, LateAnswerNeverReachesTheNextRequest) {
  StartMonitor(Monitor::kReader);
  // Both rounds let a GET time out after 300 ms, which leaves the scanner owing one '9' answer. It
  // arrives before the next GET in the first round and after it in the second; either way it must
  // be dropped.
  for (const bool bLateBeforeNext : {true, false}) {
    SCOPED_TRACE(bLateBeforeNext);
    const size_t sizeSent = Frames('9').size();
    const Reply replyFirst = Request(m_posusbhttp, "GET", "api/scanner/status", 300);
    EXPECT_EQ(replyFirst.eossts, OS_STS_TIMEOUT);
    ASSERT_EQ(Frames('9').size(), sizeSent + 1);
    if (bLateBeforeNext) {
      Answer('9', 200, "{\"late\":1}");
      // Gives the reader time to take the late frame off the pipe, so that the check on the list
      // is made after it was handled.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(Count(p->m_poslnkSolicited), 0u);
    }
    AsyncRequest request(m_posusbhttp, "GET", "api/config/settings", 5000);
    ASSERT_TRUE(WaitFrames('9', sizeSent + 2));
    // The next GET is already waiting for a '9' frame when this one arrives. Only the count of
    // answers still owed can show that it belongs to the request that gave up.
    if (!bLateBeforeNext) Answer('9', 200, "{\"late\":1}");
    Answer('9', 200, "{\"mine\":1}");
    const Reply& reply = request.Get();
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.strBody, "{\"mine\":1}");
    EXPECT_EQ(Count(p->m_poslnkSolicited), 0u);
  }
}

TEST_F(UsbChannelTest, RequestThatGetsNoAnswerLeavesTheListAsItWas) {
  StartMonitor(Monitor::kReader);
  const Clock::time_point tp = Clock::now();
  EXPECT_EQ(Request(m_posusbhttp, "GET", "api/scanner/status", 400).eossts, OS_STS_TIMEOUT);
  // Checks that the request really waited out its 400 ms, with 50 ms of slack for timer
  // inaccuracy.
  EXPECT_GE(MsSince(tp), 350);
  EXPECT_TRUE(m_log.Has("Timeout waiting for event reply on USB..."));
  EXPECT_EQ(Count(p->m_poslnkSolicited), 0u);
}

TEST_F(UsbChannelTest, EventBetweenAnswersGoesToTheEventQueue) {
  StartMonitor(Monitor::kReader);
  AsyncRequest request(m_posusbhttp, "GET", "api/config/settings", 5000);
  ASSERT_TRUE(WaitFrames('9', 1));
  Answer('E', 200, "{\"EventSeqNum\":\"5\",\"Event\":\"3\"}");
  Answer('9', 200, "{\"answer\":1}");
  EXPECT_EQ(request.Get().strBody, "{\"answer\":1}");
  ASSERT_TRUE(WaitFor([&] { return Count(p->m_poslnkUnsolicited) == 1; }));
  EXPECT_EQ(FirstText(p->m_poslnkUnsolicited), "{\"EventSeqNum\":\"5\",\"Event\":\"3\"}");
  // Read without a further wait as soon as the item is seen, so the reader has to store the number
  // before it puts the event on the list.
  EXPECT_EQ(p->m_ulEventSeqNum, 5u);
}

// ---------------------------------------------------------------------------
// One writer on the pipe at a time.

TEST_F(UsbChannelTest, DeleteWaitsForTheRequestThatHoldsThePipe) {
  StartMonitor(Monitor::kReader);
  AsyncRequest requestGet(m_posusbhttp, "GET", "api/config/settings", 5000);
  ASSERT_TRUE(WaitFrames('9', 1));
  AsyncRequest requestDelete(m_posusbhttp, "DELETE", "api/scanner/event?PCID=x", 5000);
  // The GET waits for its answer: the DELETE must not go out meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Both requests are under way, but sending the DELETE now would put a second exchange on the
  // pipe while the first is open. It may go out only after the GET has its answer.
  EXPECT_EQ(Frames('8').size(), 0u);
  Answer('9', 200, "{\"get\":1}");
  EXPECT_EQ(requestGet.Get().strBody, "{\"get\":1}");
  ASSERT_TRUE(WaitFrames('8', 1));
  Answer('8', 200, "{\"delete\":1}");
  const Reply& replyDelete = requestDelete.Get();
  EXPECT_EQ(replyDelete.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(replyDelete.strBody, "{\"delete\":1}");
}

TEST_F(UsbChannelTest, ZeroLengthPacketFollowsFramesOfWholePackets) {
  // The idle monitor sends nothing, so no long poll gets mixed into the recorded writes.
  StartMonitor(Monitor::kIdle);
  const struct {
    uint32_t u32Version;
    size_t sizeFrame;
    bool bZlp;
  } acase[] = {{0x200, 512, true}, {0x200, 513, false}, {0x100, 512, true},  {0x100, 520, false},
               {0x101, 128, true}, {0x300, 512, false}, {0x300, 1024, true}, {0x300, 2048, true}};
  for (const auto& c : acase) {
    SCOPED_TRACE(std::to_string(c.u32Version) + "/" + std::to_string(c.sizeFrame));
    p->m_osusbfind.eosusbversion = c.u32Version;
    // Forgets the writes of the case before, so that the list read below holds this frame's writes
    // alone.
    m_ptestbed->TakeBulkOutWrites(m_iDevice);
    // The request line with its blank line is 30 bytes and the frame header 8, so a frame of 512
    // bytes takes 474 filler characters.
    const std::string strText = "POST http://usb/x HTTP/1.1\r\n\r\n" + std::string(c.sizeFrame - 8 - 30, 'x');
    ASSERT_EQ(strText.size() + 8, c.sizeFrame);
    // RAW sends the text as it stands. With no place given for a reply the call does not wait for
    // one, which matters because nothing answers here.
    ASSERT_EQ(m_posusbhttp->WriteRead("RAW", strText.c_str(), nullptr, 0, nullptr, nullptr, 2000, 0, nullptr, 0),
              OS_STS_SUCCESS);
    const std::vector<size_t> vecWrites = m_ptestbed->TakeBulkOutWrites(m_iDevice);
    EXPECT_EQ(vecWrites, c.bZlp ? std::vector<size_t>({c.sizeFrame, 0}) : std::vector<size_t>({c.sizeFrame}));
  }
}

// ---------------------------------------------------------------------------
// Reply frames.

TEST_F(UsbChannelTest, FrameLargerThanTheBufferArrivesWhole) {
  StartMonitor(Monitor::kReader);
  AsyncRequest request(m_posusbhttp, "GET", "api/scanner/status", 5000);
  ASSERT_TRUE(WaitFrames('9', 1));
  std::string strBody = "{\"big\":\"";
  // The running alphabet makes parts joined in the wrong order show up in the comparison. The body
  // ends at 69992 bytes, 69990 plus the closing quote and brace.
  for (size_t i = 0; strBody.size() < 69990; ++i) strBody += static_cast<char>('a' + i % 26);
  strBody += "\"}";
  Answer('9', 200, strBody);
  const Reply& reply = request.Get();
  EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
  EXPECT_EQ(reply.strBody, strBody);
}

TEST_F(UsbChannelTest, EventSeqNumIsTakenFromEventAnswers) {
  StartMonitor(Monitor::kReader);
  const struct {
    const char* szBody;
    uint32_t u32Expected;
    bool bBadLogged;
  } acase[] = {
      {"{\"EventSeqNum\":\"9\",\"Event\":\"1\"}", 9, false},
      {"{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}", 9, false},
      {"{\"Registered\":{\"EventSeqNum\":\"7\"}}", 7, false},
      {"{\"EventSeqNum\":\"abc\"}", 0, true},
      {"{\"Other\":{\"EventSeqNum\":\"4\"}}", 0, true},
  };
  size_t sizeItems = 0;
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szBody);
    // A starting value that no case expects, so that a number left untouched by mistake is
    // noticed. The "skip" case starts from 9 instead, because there the old number has to survive.
    p->m_ulEventSeqNum = 77;
    if (std::strcmp(c.szBody, "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}") == 0) p->m_ulEventSeqNum = 9;
    // The log is never emptied between cases, so a new message shows as a higher count and not by
    // its mere presence.
    const int iBad = m_log.Count("event>>> rsp bad EventSeqNum");
    Answer('E', 200, c.szBody);
    ++sizeItems;
    ASSERT_TRUE(WaitFor([&] { return Count(p->m_poslnkUnsolicited) == sizeItems; }));
    EXPECT_EQ(p->m_ulEventSeqNum, c.u32Expected);
    EXPECT_EQ(m_log.Count("event>>> rsp bad EventSeqNum") > iBad, c.bBadLogged);
  }
}

// An event frame whose body (as long as its Content-Length says) is not one
// whole JSON object is dropped: nothing for the Event thread, its number not
// taken, and the reader goes on with the next long poll and the next event.
TEST_F(UsbChannelTest, EventFramesThatAreNotOneJsonObjectAreDropped) {
  p->m_ulEventSeqNum = 77;
  StartMonitor(Monitor::kReader);
  ASSERT_TRUE(WaitFrames('E', 1));
  const struct {
    const char* szName;
    std::string strBody;
    int iContentLength;
  } kacase[] = {
      {"cut short", R"({"EventSeqNum":"5","Event":"2")", -1},
      {"Content-Length shorter", R"({"EventSeqNum":"6","Event":"2"})", 20},
      {"Content-Length longer", R"({"EventSeqNum":"6","Event":"2"})", 40},
      {"not JSON", "EventSeqNum=7&Event=2", -1},
      {"trailing text", R"({"EventSeqNum":"8","Event":"2"}xyz)", -1},
      {"a NUL inside", std::string(R"({"EventSeqNum":"9","Event":"2"})") + '\0' + "}", -1},
      {"apostrophes", R"({'EventSeqNum':'10','Event':'2'})", -1},
  };
  // Starts at 1 for the long poll already seen, so the first case waits for the second poll.
  size_t sizePolls = 1;
  for (const auto& c : kacase) {
    SCOPED_TRACE(c.szName);
    m_ptestbed->PushBulkIn(m_iDevice, ReplyFrame('E', 200, c.strBody, c.iContentLength));
    // The next long poll shows the frame was handled.
    ASSERT_TRUE(WaitFrames('E', ++sizePolls));
    EXPECT_EQ(Count(p->m_poslnkUnsolicited), 0u);
    EXPECT_EQ(p->m_ulEventSeqNum, 77u);
  }
  EXPECT_EQ(m_log.Count("event>>> rsp event not one JSON object, dropped"), static_cast<int>(std::size(kacase)));
  // Bytes after the Content-Length are no part of the event.
  m_ptestbed->PushBulkIn(m_iDevice, ReplyFrame('E', 200,
                                               R"({"EventSeqNum":"12","Event":"2"})"
                                               "\r\n",
                                               32));
  ASSERT_TRUE(WaitFor([&] { return Count(p->m_poslnkUnsolicited) == 1; }));
  EXPECT_EQ(FirstText(p->m_poslnkUnsolicited), R"({"EventSeqNum":"12","Event":"2"})");
  EXPECT_EQ(p->m_ulEventSeqNum, 12u);
}

TEST_F(UsbChannelTest, AnswersOtherThanOkToTheLongPoll) {
  StartMonitor(Monitor::kReader);
  ASSERT_TRUE(WaitFrames('E', 1));
  // 408: the hold time passed, the next long poll follows at once.
  Answer('E', 408, "{\"EventSeqNum\":\"skip\"}");
  ASSERT_TRUE(WaitFrames('E', 2));
  EXPECT_EQ(p->m_bButtonsChanged.load(), 0);
  EXPECT_EQ(Count(p->m_poslnkUnsolicited), 0u);
  // 500: register again before the next long poll.
  Answer('E', 500, "{\"error\":500}");
  // Either sign will do: the reader may already have acted on the flag and sent the withdrawal by
  // the time the test looks.
  ASSERT_TRUE(WaitFor([&] { return m_log.Has("event>>> DeleteApiScannerEvent") || p->m_bButtonsChanged.load() != 0; }));
  EXPECT_EQ(Count(p->m_poslnkUnsolicited), 0u);
}

TEST_F(UsbChannelTest, AnswersThatEndTheReaderLoop) {
  const struct {
    int iStatus;
    const char* szBody;
    EOSSTS eossts;
  } acase[] = {
      {429, "{\"error\":429}", OS_STS_RETRY}, {403, "{\"error\":403}", OS_STS_NOTOWNER}, {200, "", OS_STS_FAIL}};
  for (const auto& c : acase) {
    SCOPED_TRACE(c.iStatus);
    m_eosstsReader = OS_STS_SUCCESS;
    StartMonitor(Monitor::kReader);
    ASSERT_TRUE(WaitFrames('E', 1));
    // Forgets the long poll of this round. Otherwise the next round's WaitFrames would be
    // satisfied by it before the new reader has sent anything.
    m_vecframes.clear();
    Answer('E', c.iStatus, c.szBody);
    ASSERT_TRUE(p->m_posthreadMonitor->WaitForEnd(5000) == OS_STS_SUCCESS);
    EXPECT_EQ(m_eosstsReader.load(), c.eossts);
    // The ended thread object has to go before StartMonitor stores a new one in the same pointer.
    OsMemDelete(p->m_posthreadMonitor);
    p->m_posthreadMonitor = nullptr;
  }
}

TEST_F(UsbChannelTest, UnplugEndsTheReaderAsOffline) {
  StartMonitor(Monitor::kReader);
  ASSERT_TRUE(WaitFrames('E', 1));
  m_ptestbed->Unplug(m_iDevice);
  ASSERT_EQ(p->m_posthreadMonitor->WaitForEnd(5000), OS_STS_SUCCESS);
  EXPECT_EQ(m_eosstsReader.load(), OS_STS_OFFLINE);
  EXPECT_TRUE(m_log.Has("event>>> rsp <offline>"));
}

TEST_F(UsbChannelTest, OpenNeedsBothPipesOfTheEndpointText) {
  // SetUp has already opened the pipes, and the checks below need handles that start out closed.
  m_posusbhttp->UsbClose();
  const struct {
    const char* szEndpoints;
    const char* szLog;
  } acase[] = {
      {"<pipe>OS_USBPIPE_BULKINTERRUPT</pipe><endpoint>1</endpoint>", "missing interrupt info..."},
      {"<pipe>OS_USBPIPE_BULKINTERRUPT</pipe><endpoint>1</endpoint>"
       "<pipe>OS_USBPIPE_BULKOUTINTERRUPT</pipe><endpoint>5</endpoint>",
       "Missing one or more pipes..."},
  };
  for (const auto& c : acase) {
    SCOPED_TRACE(c.szEndpoints);
    SStrCpy(p->m_szEndpoint, sizeof(p->m_szEndpoint), c.szEndpoints);
    EXPECT_EQ(m_posusbhttp->UsbOpen(), OS_STS_FAIL);
    EXPECT_TRUE(m_log.Has(c.szLog));
    EXPECT_EQ(p->m_hBulkinterrupt, nullptr);
    EXPECT_EQ(p->m_hBulkoutinterrupt, nullptr);
    EXPECT_FALSE(p->m_hEventStop.IsCreated());
    // The text served once.
    EXPECT_STREQ(p->m_szEndpoint, "");
  }
  SStrCpy(p->m_szEndpoint, sizeof(p->m_szEndpoint), kEndpoints);
  EXPECT_EQ(m_posusbhttp->UsbOpen(), OS_STS_SUCCESS);
  EXPECT_TRUE(p->m_hEventStop.IsCreated());
  EXPECT_TRUE(p->m_hEventWake.IsCreated());
}

// ---------------------------------------------------------------------------
// Secrets.

TEST_F(UsbChannelTest, PcidIsNeitherLoggedNorDumpedInTheClear) {
  const std::string strLogDir = m_dir.File("log");
  std::filesystem::create_directories(strLogDir);
  m_config.Set(OS_CFGTAG_LOGDIRECTORY, strLogDir);
  m_config.Set(OS_CFGTAG_FORCEUSBEVENTDUMP, "1");
  const std::string strPcid = p->m_szPcid;
  // Makes sure a full id is there to search for, so that the checks below which expect not to find
  // it mean something.
  ASSERT_EQ(strPcid.size(), 36u);
  StartMonitor(Monitor::kReader);
  AsyncRequest request(m_posusbhttp, "DELETE", "api/scanner/event?PCID=" + strPcid, 5000);
  ASSERT_TRUE(WaitFrames('8', 1));
  // The scanner itself gets the id.
  EXPECT_NE(Frames('8')[0].strText.find(strPcid), std::string::npos);
  // The answer repeats the id, so the log and the dumps are tested for both directions.
  Answer('8', 200, "{\"Deleted\":\"" + strPcid + "\"}");
  EXPECT_EQ(request.Get().eossts, OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Contents().find(strPcid), std::string::npos);
  size_t sizeDumps = 0;
  // The dumps land in the "usb" folder below the log directory. The reader's long polls carry the
  // id too, so any dump of them is searched as well.
  for (const auto& entry : std::filesystem::directory_iterator(strLogDir + "/usb")) {
    const std::string strDump = ostest::ReadFile(entry.path().string());
    EXPECT_EQ(strDump.find(strPcid), std::string::npos) << entry.path();
    ++sizeDumps;
  }
  EXPECT_GE(sizeDumps, 2u);  // the request and its answer at least
}

}  // namespace

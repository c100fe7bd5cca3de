// The USB side of the fake web interface: framed requests written on the
// fake scanner's bulk-out pipe reach a loopback HTTP server as plain
// requests, and its answers come back on bulk-in as reply frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The relay is checked at the pipes themselves, below any channel object.
#include "osp_stillimage.h"
#include "usb_http_relay.h"
#include "usb_testbed.h"
#include "usb_testbed_fixture.h"
#include "../http/usbhttp_judge.h"

namespace {

using ostest::UsbHttpRelay;
using ostest::UsbTestbed;

// A transfer that was started and runs on.
constexpr uint32_t kPending = 997;

std::vector<uint8_t> Frame(char a_chKind, const std::string& a_strText) {
  std::vector<uint8_t> vec(8 + a_strText.size());
  const uint32_t u32 = static_cast<uint32_t>(vec.size());
  std::memcpy(vec.data(), &u32, 4);
  vec[4] = static_cast<uint8_t>(a_chKind);
  std::memcpy(vec.data() + 8, a_strText.data(), a_strText.size());
  return vec;
}

// A loopback server answering each connection with the next canned text
// (the last one again and again), closing right after; "" closes without
// an answer, kHold keeps the connection open, unanswered, until the end.
constexpr char kHold[] = "hold";

class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> a_vecstrAnswers) : m_vecstrAnswers(std::move(a_vecstrAnswers)) {
    m_fd = usbhttptest::ListenLoopback(8, &m_u16Port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    m_bStop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
    for (int fd : m_vecfdHeld) ::close(fd);
  }
  uint16_t Port() const { return m_u16Port; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecstrRequests;
  }

 private:
  void Serve() {
    for (size_t i = 0; !m_bStop; ++i) {
      const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string str;
      char ach[4096];
      while (str.find("\r\n\r\n") == std::string::npos) {
        const ssize_t ss = ::recv(fd, ach, sizeof(ach), 0);
        if (ss <= 0) break;
        str.append(ach, static_cast<size_t>(ss));
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecstrRequests.push_back(str);
      }
      const std::string& strAnswer = m_vecstrAnswers[std::min(i, m_vecstrAnswers.size() - 1)];
      if (strAnswer == kHold) {
        m_vecfdHeld.push_back(fd);
        continue;
      }
      if (!strAnswer.empty()) ::send(fd, strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::vector<std::string> m_vecstrAnswers;
  int m_fd = -1;
  uint16_t m_u16Port = 0;
  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::vector<std::string> m_vecstrRequests;
  std::vector<int> m_vecfdHeld;
  std::thread m_thread;
};

class UsbHttpRelayTest : public ostest::UsbTestbedTest {
 protected:
  void SetUp() override {
    UsbTestbedTest::SetUp();
    if (IsSkipped()) return;
    m_iDevice = m_ptestbed->Plug(UsbTestbed::Device());
    std::vector<osp::StiDeviceInfo> vecdevices;
    ASSERT_EQ(osp::StiListDevices(&vecdevices), 0u);
    ASSERT_EQ(vecdevices.size(), 1u);
    ASSERT_EQ(osp::StiOpen((vecdevices[0].strFileName + "\\0").c_str(), &m_pfileIn), 0u);
    ASSERT_EQ(osp::StiOpen((vecdevices[0].strFileName + "\\1").c_str(), &m_pfileOut), 0u);
  }
  void TearDown() override {
    m_prelay.reset();
    if (m_pfileIn != nullptr) osp::StiClose(m_pfileIn);
    if (m_pfileOut != nullptr) osp::StiClose(m_pfileOut);
    EndTestbed();
  }

  void Write(const std::vector<uint8_t>& a_vecu8) {
    const uint32_t u32Start = osp::StiStartWrite(m_pfileOut, a_vecu8.data(), static_cast<uint32_t>(a_vecu8.size()));
    ASSERT_TRUE(u32Start == 0 || u32Start == kPending) << u32Start;
    uint32_t u32 = 0;
    ASSERT_EQ(osp::StiGetResult(m_pfileOut, &u32, true, nullptr), 0u);
  }
  // Exactly the size asked for, as the reader takes a frame: its length
  // first, then the rest.
  std::string Read(uint32_t a_u32Size) {
    std::string str(a_u32Size, '\0');
    uint32_t u32Got = 0;
    while (u32Got < a_u32Size) {
      const uint32_t u32Start = osp::StiStartRead(m_pfileIn, str.data() + u32Got, a_u32Size - u32Got);
      if (u32Start != 0 && u32Start != kPending) return std::string();
      uint32_t u32 = 0;
      if (osp::StiGetResult(m_pfileIn, &u32, true, nullptr) != 0) return std::string();
      u32Got += u32;
    }
    return str;
  }
  std::string ReadFrame(char* a_pchKind) {
    const std::string strLength = Read(4);
    if (strLength.size() != 4) return std::string();
    uint32_t u32 = 0;
    std::memcpy(&u32, strLength.data(), 4);
    const std::string strRest = Read(u32 - 4);
    *a_pchKind = strRest.empty() ? 0 : strRest[0];
    return strRest.size() < 4 ? std::string() : strRest.substr(4);
  }

  std::unique_ptr<UsbHttpRelay> m_prelay;
  int m_iDevice = -1;
  osp::StiFile* m_pfileIn = nullptr;
  osp::StiFile* m_pfileOut = nullptr;
};

TEST_F(UsbHttpRelayTest, RequestReachesServerAsPathAndAnswerComesBackFramedWithItsKind) {
  CannedServer server({"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":\"1\"}"});
  m_prelay = std::make_unique<UsbHttpRelay>(m_ptestbed.get(), m_iDevice, server.Port());
  // The frame split over two writes and followed by a zero-length packet,
  // as the library may send it.
  const std::vector<uint8_t> vecu8 = Frame('9', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n");
  Write(std::vector<uint8_t>(vecu8.begin(), vecu8.begin() + 5));
  Write(std::vector<uint8_t>(vecu8.begin() + 5, vecu8.end()));
  Write({});
  char chKind = 0;
  const std::string strReply = ReadFrame(&chKind);
  EXPECT_EQ(chKind, '9');
  EXPECT_EQ(strReply, "HTTP/1.0 200 OK\r\nStatus: 200\r\nContent-Type: application/json\r\n\r\n{\"a\":\"1\"}");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /api/config/settings HTTP/1.1\r\nHost: USB\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(m_prelay->Exchanges().size(), 1u);
  EXPECT_EQ(m_prelay->Exchanges()[0].iStatus, 200);
  EXPECT_EQ(m_prelay->Exchanges()[0].chKind, '9');
}

TEST_F(UsbHttpRelayTest, ExchangesRunSideBySideSoALongPollDoesNotHoldARequest) {
  // The first connection (the long poll) is held unanswered; the DELETE
  // behind it is answered at once; the third is broken off.
  CannedServer server({kHold, "HTTP/1.0 404 Not Found\r\n\r\n{}", ""});
  m_prelay = std::make_unique<UsbHttpRelay>(m_ptestbed.get(), m_iDevice, server.Port());
  Write(
      Frame('E', "GET http://usb/api/scanner/event?PCID=x&EventSeqNum=0&Timeout=30&LP HTTP/1.1\r\nHost: USB\r\n\r\n"));
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Write(Frame('8', "DELETE http://usb/api/scanner/event?PCID=x HTTP/1.1\r\nHost: USB\r\n\r\n"));
  char chKind = 0;
  const std::string strReply = ReadFrame(&chKind);
  EXPECT_EQ(chKind, '8');
  EXPECT_EQ(strReply, "HTTP/1.0 404 Not Found\r\nStatus: 404\r\n\r\n{}");
  Write(Frame('9', "GET http://usb/api/scanner/status HTTP/1.1\r\nHost: USB\r\n\r\n"));
  while (m_prelay->Exchanges().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The broken-off exchange sent nothing back; the long poll still waits.
  const std::vector<UsbHttpRelay::Exchange> vecexchanges = m_prelay->Exchanges();
  ASSERT_EQ(vecexchanges.size(), 2u);
  EXPECT_EQ(vecexchanges[0].chKind, '8');
  EXPECT_EQ(vecexchanges[1].chKind, '9');
  EXPECT_EQ(vecexchanges[1].iStatus, 0);
  std::string strNothing(4, '\0');
  EXPECT_EQ(osp::StiStartRead(m_pfileIn, strNothing.data(), 4), kPending);  // nothing queued
  osp::StiCancel(m_pfileIn);
  uint32_t u32 = 0;
  osp::StiGetResult(m_pfileIn, &u32, true, nullptr);
  EXPECT_EQ(u32, 0u);
}

TEST(UsbHttpRelayText, ServerRequestAndReplyFrame) {
  struct Case {
    const char* szIn;
    const char* szOut;
  };
  for (const Case& c : {
           Case{"GET http://usb/api/x?a=1 HTTP/1.1\r\nHost: USB\r\n\r\n",
                "GET /api/x?a=1 HTTP/1.1\r\nHost: USB\r\nConnection: close\r\n\r\n"},
           Case{"POST HTTP://USB/api/scanner/event HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}",
                "POST /api/scanner/event HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
           Case{"GET http://usb HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
       }) {
    EXPECT_EQ(UsbHttpRelay::ServerRequest(c.szIn), c.szOut) << c.szIn;
  }
  int iStatus = 0;
  const std::vector<uint8_t> vecu8 = UsbHttpRelay::ReplyFrame(
      'E', "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n4\r\n:\"1\"\r\n1\r\n}\r\n0\r\n\r\n",
      &iStatus);
  EXPECT_EQ(iStatus, 200);
  const std::string str(vecu8.begin() + 8, vecu8.end());
  EXPECT_EQ(str, "HTTP/1.1 200 OK\r\nStatus: 200\r\nContent-Length: 9\r\n\r\n{\"a\":\"1\"}");
  uint32_t u32 = 0;
  std::memcpy(&u32, vecu8.data(), 4);
  EXPECT_EQ(u32, vecu8.size());
  EXPECT_EQ(vecu8[4], 'E');
  // A status header of the server's own stays the only one.
  const std::vector<uint8_t> vecu8Own =
      UsbHttpRelay::ReplyFrame('9', "HTTP/1.1 403 Forbidden\r\nStatus: 403\r\n\r\n", &iStatus);
  EXPECT_EQ(std::string(vecu8Own.begin() + 8, vecu8Own.end()), "HTTP/1.1 403 Forbidden\r\nStatus: 403\r\n\r\n");
  EXPECT_EQ(iStatus, 403);
}

}  // namespace

/*
 * Bulk-out bytes are gathered into frames, and each whole frame gets a thread that makes one HTTP
 * exchange over loopback, frames the answer and pushes it to bulk-in. Answers therefore come back
 * in the order they finish, not the order of the requests. One mutex guards the byte buffer, the
 * thread list, the finished exchanges and the stop flag. Destruction detaches the handler, raises
 * the flag, wakes the waiting threads through an eventfd and joins them before anything they use
 * goes away.
 */
#include "usb_http_relay.h"

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace ostest {

namespace {

// Four length bytes, the kind at offset 4, and three more that are ignored on input and zero in
// replies. The length counts the header too.
constexpr size_t kHeader = 8;
constexpr uint32_t kFrameMax = 16u << 20;

bool StartsWithNoCase(const std::string& a_str, size_t a_sizeAt, const char* a_szPrefix) {
  const size_t size = std::strlen(a_szPrefix);
  if (a_str.size() < a_sizeAt + size) return false;
  return strncasecmp(a_str.c_str() + a_sizeAt, a_szPrefix, size) == 0;
}

// The head's line that starts with the name (case ignored), or npos.
size_t FindHeader(const std::string& a_strHead, const char* a_szName) {
  // The search starts behind the first line end, so the request or status line is never matched.
  // Callers pass a head that still has its last line end, which lets them erase the found line
  // through its "\r\n".
  size_t size = a_strHead.find("\r\n");
  while (size != std::string::npos && size + 2 < a_strHead.size()) {
    if (StartsWithNoCase(a_strHead, size + 2, a_szName)) return size + 2;
    size = a_strHead.find("\r\n", size + 2);
  }
  return std::string::npos;
}

// A chunked body joined; false when it is not whole.
bool Dechunk(const std::string& a_strBody, std::string* a_pstrOut) {
  // For "4\r\nabcd\r\n0\r\n\r\n" the data starts at 3 and the next size line at 3 + 4 + 2 = 9,
  // where the zero chunk ends the body. Whatever follows that chunk is ignored.
  size_t size = 0;
  a_pstrOut->clear();
  for (;;) {
    const size_t sizeEnd = a_strBody.find("\r\n", size);
    if (sizeEnd == std::string::npos) return false;
    const unsigned long ulChunk = std::strtoul(a_strBody.c_str() + size, nullptr, 16);
    size = sizeEnd + 2;
    if (ulChunk == 0) return true;
    if (a_strBody.size() < size + ulChunk) return false;
    a_pstrOut->append(a_strBody, size, ulChunk);
    size += ulChunk + 2;
  }
}

}  // namespace

struct UsbHttpRelay::Impl {
  UsbTestbed* ptestbed = nullptr;
  int iId = 0;
  std::atomic<uint16_t> u16Port{0};
  std::string strRelayPath;  // under mutex
  std::atomic<int> iBrokenStatus{0};
  // Written once and never read, so it stays readable and wakes every thread in Wait, not just
  // one.
  int fdStop = -1;
  std::mutex mutex;
  std::vector<uint8_t> vecu8In;  // bulk-out bytes not yet a whole frame
  // Threads that have finished stay here too, until the destructor joins them.
  std::list<std::thread> listthreads;
  std::vector<Exchange> vecexchanges;
  unsigned uBadFrames = 0;
  bool bStopping = false;

  // On umockdev's thread: collect, and hand each whole frame to a thread.
  void OnBulkOut(const uint8_t* a_pu8, size_t a_size) {
    std::lock_guard<std::mutex> lock(mutex);
    if (bStopping) return;
    vecu8In.insert(vecu8In.end(), a_pu8, a_pu8 + a_size);
    // One write may carry part of a frame or several. Of a frame split after 5 bytes, the first
    // part fails this test and waits in the buffer; an empty write adds nothing.
    while (vecu8In.size() >= kHeader) {
      uint32_t u32Total = 0;
      std::memcpy(&u32Total, vecu8In.data(), 4);
      u32Total = le32toh(u32Total);
      // A wrong length leaves no way to tell where the next frame starts, so the whole buffer
      // goes. Exactly 8 is valid and means an empty text.
      if (u32Total < kHeader || u32Total > kFrameMax) {
        ++uBadFrames;
        vecu8In.clear();
        return;
      }
      if (vecu8In.size() < u32Total) return;
      const char chKind = static_cast<char>(vecu8In[4]);
      std::string strText(vecu8In.begin() + kHeader, vecu8In.begin() + u32Total);
      vecu8In.erase(vecu8In.begin(), vecu8In.begin() + u32Total);
      // The thread gets copies, as the buffer changes under it. Adding it under the same lock that
      // checked bStopping means the destructor's swap cannot miss it.
      listthreads.emplace_back([this, chKind, strText] { Relay(chKind, strText); });
    }
  }

  // Waits for the descriptor or the stop: false on the stop or a failure.
  bool Wait(int a_fd, short a_sEvents) {
    pollfd apfd[2] = {{a_fd, a_sEvents, 0}, {fdStop, POLLIN, 0}};
    for (;;) {
      // There is no time limit, as a long poll may rightly wait; the stop is the way out. An error
      // on the socket also counts as ready, and the send or recv that follows reports it.
      const int i = ::poll(apfd, 2, -1);
      if (i < 0 && errno == EINTR) continue;
      if (i < 0 || apfd[1].revents != 0) return false;
      return true;
    }
  }

  // One exchange with the server: the whole answer up to its close, or
  // empty when it broke off or the relay stops.
  std::string Exchange1(const std::string& a_strRequest) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(u16Port.load());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string strReply;
    // A non-blocking connect normally returns EINPROGRESS. A refused connection then shows as a
    // failure of the first send.
    bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 || errno == EINPROGRESS;
    if (bOk) {
      int iOne = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    }
    size_t sizeSent = 0;
    while (bOk && sizeSent < a_strRequest.size()) {
      if (!Wait(fd, POLLOUT)) {
        bOk = false;
        break;
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
      // default end the whole test process.
      const ssize_t ss = ::send(fd, a_strRequest.data() + sizeSent, a_strRequest.size() - sizeSent, MSG_NOSIGNAL);
      if (ss < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (ss <= 0)
        bOk = false;
      else
        sizeSent += static_cast<size_t>(ss);
    }
    char ach[16384];
    // The server's close is what marks the end of the answer; Content-Length is not looked at.
    // This is why both kinds of request carry "Connection: close".
    while (bOk) {
      if (!Wait(fd, POLLIN)) {
        bOk = false;
        break;
      }
      const ssize_t ss = ::recv(fd, ach, sizeof(ach), 0);
      if (ss < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (ss < 0) bOk = false;
      if (ss <= 0) break;
      strReply.append(ach, static_cast<size_t>(ss));
    }
    ::close(fd);
    // A reply without its head's end is no reply.
    if (!bOk || strReply.find("\r\n\r\n") == std::string::npos) return std::string();
    return strReply;
  }

  void Relay(char a_chKind, const std::string& a_strText) {
    std::string strPath;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied once, so a SetRelayPath during the exchange does not change how its answer is
      // unpacked.
      strPath = strRelayPath;
    }
    std::string strReply;
    if (strPath.empty()) {
      strReply = Exchange1(ServerRequest(a_strText));
    } else {
      const std::string strPost =
          "POST " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(a_strText.size()) +
          "\r\nConnection: close\r\n\r\n" + a_strText;
      const std::string strAnswer = Exchange1(strPost);
      const size_t sizeBody = strAnswer.find("\r\n\r\n");
      if (sizeBody != std::string::npos) strReply = strAnswer.substr(sizeBody + 4);
      // The POST's own head is gone by now. What is left must be a reply with a head of its own,
      // or the exchange counts as broken off.
      if (strReply.find("\r\n\r\n") == std::string::npos) strReply.clear();
    }
    const int iBroken = iBrokenStatus.load();
    if (strReply.empty() && iBroken != 0) {
      strReply = "HTTP/1.1 " + std::to_string(iBroken) + " Broken\r\nStatus: " + std::to_string(iBroken) +
                 "\r\nContent-Length: 2\r\n\r\n{}";
    }
    Exchange exchange;
    exchange.chKind = a_chKind;
    exchange.strText = a_strText;
    if (!strReply.empty()) {
      const std::vector<uint8_t> vecu8 = ReplyFrame(a_chKind, strReply, &exchange.iStatus);
      // Not pushed under our lock: umockdev's thread holds the device's lock
      // when it hands us bulk-out bytes, so the two would wait on each other.
      // Stop joins this thread, so a push never outlives the testbed.
      bool bPush = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        bPush = !bStopping;
      }
      if (bPush) ptestbed->PushBulkIn(iId, vecu8);
    }
    // Recorded last, even when nothing was sent back: once an exchange is listed, its push, if
    // any, is over.
    std::lock_guard<std::mutex> lock(mutex);
    vecexchanges.push_back(exchange);
  }
};

UsbHttpRelay::UsbHttpRelay(UsbTestbed* a_ptestbed, int a_iId, uint16_t a_u16Port) : m_pimpl(std::make_unique<Impl>()) {
  m_pimpl->ptestbed = a_ptestbed;
  m_pimpl->iId = a_iId;
  m_pimpl->u16Port = a_u16Port;
  m_pimpl->fdStop = ::eventfd(0, EFD_CLOEXEC);
  Impl* pimpl = m_pimpl.get();
  // Set last, because bytes may arrive from here on and OnBulkOut needs the fields above. The
  // handler holds a plain pointer, which the destructor detaches first.
  a_ptestbed->SetBulkOutHandler(a_iId,
                                [pimpl](const uint8_t* a_pu8, size_t a_size) { pimpl->OnBulkOut(a_pu8, a_size); });
}

UsbHttpRelay::~UsbHttpRelay() {
  m_pimpl->ptestbed->SetBulkOutHandler(m_pimpl->iId, nullptr);
  std::list<std::thread> listthreads;
  {
    std::lock_guard<std::mutex> lock(m_pimpl->mutex);
    m_pimpl->bStopping = true;
    listthreads.swap(m_pimpl->listthreads);
  }
  const uint64_t u64One = 1;
  if (::write(m_pimpl->fdStop, &u64One, sizeof(u64One)) < 0) {
    // Nothing to do: the threads then end with their servers' answers.
  }
  // Joined without the mutex, which Relay still takes on its way out. The eventfd is closed only
  // afterwards, since the threads poll it until they end.
  for (std::thread& thread : listthreads) thread.join();
  ::close(m_pimpl->fdStop);
}

void UsbHttpRelay::SetPort(uint16_t a_u16Port) { m_pimpl->u16Port = a_u16Port; }

void UsbHttpRelay::SetBrokenStatus(int a_iStatus) { m_pimpl->iBrokenStatus = a_iStatus; }

void UsbHttpRelay::SetRelayPath(const std::string& a_strPath) {
  std::lock_guard<std::mutex> lock(m_pimpl->mutex);
  m_pimpl->strRelayPath = a_strPath;
}

std::vector<UsbHttpRelay::Exchange> UsbHttpRelay::Exchanges() {
  std::lock_guard<std::mutex> lock(m_pimpl->mutex);
  return m_pimpl->vecexchanges;
}

unsigned UsbHttpRelay::BadFrames() {
  std::lock_guard<std::mutex> lock(m_pimpl->mutex);
  return m_pimpl->uBadFrames;
}

std::string UsbHttpRelay::ServerRequest(const std::string& a_strText) {
  std::string str = a_strText;
  const size_t sizeSpace = str.find(' ');
  if (sizeSpace != std::string::npos) {
    size_t sizeUri = sizeSpace + 1;
    if (StartsWithNoCase(str, sizeUri, "http://")) {
      const size_t sizeSlash = str.find_first_of("/ ", sizeUri + 7);
      if (sizeSlash != std::string::npos && str[sizeSlash] == '/')
        str.erase(sizeUri, sizeSlash - sizeUri);
      else if (sizeSlash != std::string::npos)
        str.replace(sizeUri, sizeSlash - sizeUri, "/");
    }
  }
  const size_t sizeHeadEnd = str.find("\r\n\r\n");
  if (sizeHeadEnd != std::string::npos) {
    const std::string strHead = str.substr(0, sizeHeadEnd + 2);
    const size_t sizeConnection = FindHeader(strHead, "Connection:");
    if (sizeConnection != std::string::npos) {
      // The head is a prefix of the text, so its offset holds in both.
      str.erase(sizeConnection, str.find("\r\n", sizeConnection) + 2 - sizeConnection);
    }
    // Searched again because the erase may have moved the head's end. Two past it lies between the
    // last header line and the empty line.
    str.insert(str.find("\r\n\r\n") + 2, "Connection: close\r\n");
  }
  return str;
}

std::vector<uint8_t> UsbHttpRelay::ReplyFrame(char a_chKind, const std::string& a_strReply, int* a_piStatus) {
  std::string str = a_strReply;
  int iStatus = 0;
  const size_t sizeLineEnd = str.find("\r\n");
  if (StartsWithNoCase(str, 0, "HTTP/") && sizeLineEnd != std::string::npos) {
    const size_t sizeSpace = str.find(' ');
    if (sizeSpace != std::string::npos && sizeSpace < sizeLineEnd) iStatus = std::atoi(str.c_str() + sizeSpace + 1);
  }
  const size_t sizeHeadEnd = str.find("\r\n\r\n");
  if (sizeHeadEnd != std::string::npos) {
    std::string strHead = str.substr(0, sizeHeadEnd + 2);
    std::string strBody = str.substr(sizeHeadEnd + 4);
    const size_t sizeChunked = FindHeader(strHead, "Transfer-Encoding:");
    std::string strJoined;
    // A body that does not dechunk whole keeps its header and bytes as they came. Chunks of 4, 4
    // and 1 bytes become one body with "Content-Length: 9".
    if (sizeChunked != std::string::npos && Dechunk(strBody, &strJoined)) {
      strHead.erase(sizeChunked, strHead.find("\r\n", sizeChunked) + 2 - sizeChunked);
      strHead += "Content-Length: " + std::to_string(strJoined.size()) + "\r\n";
      strBody = strJoined;
    }
    // The edits above lie behind the status line, so sizeLineEnd still holds.
    if (FindHeader(strHead, "Status: ") == std::string::npos && sizeLineEnd != std::string::npos) {
      strHead.insert(sizeLineEnd + 2, "Status: " + std::to_string(iStatus) + "\r\n");
    }
    str = strHead + "\r\n" + strBody;
  }
  if (a_piStatus != nullptr) *a_piStatus = iStatus;
  const uint32_t u32Total = htole32(static_cast<uint32_t>(str.size() + kHeader));
  std::vector<uint8_t> vecu8(kHeader + str.size());
  std::memcpy(vecu8.data(), &u32Total, 4);
  vecu8[4] = static_cast<uint8_t>(a_chKind);
  std::memcpy(vecu8.data() + kHeader, str.data(), str.size());
  return vecu8;
}

}  // namespace ostest

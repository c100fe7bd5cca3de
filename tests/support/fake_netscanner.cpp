/*
 * Runs a TCP or TLS server inside the test process: one thread accepts connections, and each
 * connection gets a thread of its own that either sends queued items or reads frames. The
 * direction follows from the pipe's name. Tests and reading threads put items on a pipe's queue
 * and signal m_cv; the sending thread of that pipe takes them off. A lock request read on
 * "lockout" thus becomes an answer queued on "lockin". m_mutex guards the queues, records and
 * connections, while the pipe map itself stays unchanged from the start of the accept thread until
 * Stop has joined the threads.
 */
#include "fake_netscanner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lock_texts.h"

namespace ostest {

namespace {

constexpr size_t kPatternPeriod = 65521;
// Limits only the stored text of a pipe; u64Received goes on counting beyond it.
constexpr size_t kReceivedKept = 1 << 20;
// Receive checks a header's total against this before it sizes its buffer, so a wild length cannot
// cause a huge allocation.
constexpr uint32_t kFrameLimit = 64u << 20;

// The static is initialised once even when several sending threads arrive together. The fixed seed
// gives the same bytes in every run, so a test can compute the expected stream itself through
// NetPattern.
const std::vector<uint8_t>& PatternBlock() {
  static const std::vector<uint8_t> s_vec = [] {
    std::vector<uint8_t> vec(kPatternPeriod);
    uint32_t u32 = 0x9e3779b9u;
    for (uint8_t& u8 : vec) {
      // A xorshift step: the state must start nonzero, since zero would stay zero for ever.
      u32 ^= u32 << 13;
      u32 ^= u32 >> 17;
      u32 ^= u32 << 5;
      u8 = uint8_t(u32 >> 24);
    }
    return vec;
  }();
  return s_vec;
}

// Steady time, so a change of the wall clock moves no deadline. Only differences between two
// values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the low byte first whatever the host's byte order or the pointer's alignment: 272 (0x110)
// becomes 10 01 00 00.
void Put32(uint8_t* a_pu8, uint32_t a_u32) {
  for (int i = 0; i < 4; i++) a_pu8[i] = uint8_t(a_u32 >> (8 * i));
}
void Put16(uint8_t* a_pu8, uint16_t a_u16) {
  a_pu8[0] = uint8_t(a_u16);
  a_pu8[1] = uint8_t(a_u16 >> 8);
}
uint32_t Get32(const uint8_t* a_pu8) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would not
  // fit after a shift by 24.
  return uint32_t(a_pu8[0]) | uint32_t(a_pu8[1]) << 8 | uint32_t(a_pu8[2]) << 16 | uint32_t(a_pu8[3]) << 24;
}
uint16_t Get16(const uint8_t* a_pu8) { return uint16_t(a_pu8[0] | a_pu8[1] << 8); }

// The direction is seen from the scanner: "bulkin" ends in "in" and sends, while "bulkout",
// "control" and "lockout" fall through to false and receive.
bool IsSenderPipe(const std::string& a_str) {
  if (a_str == "bulkoutinterrupt") return false;
  return a_str == "lockin" || a_str == "interrupt" || a_str == "bulkinterrupt" ||
         (a_str.size() > 2 && a_str.compare(a_str.size() - 2, 2, "in") == 0) || a_str == "imagefront" ||
         a_str == "imagerear";
}

}  // namespace

void NetPattern(uint64_t a_u64Offset, uint8_t* a_pu8, size_t a_size) {
  const std::vector<uint8_t>& vec = PatternBlock();
  // The byte at offset n is block[n % 65521], so the stream is the same however it is cut. Offset
  // 65520 with size 3 copies one byte from the block's end, then two from its start.
  size_t sizeAt = size_t(a_u64Offset % kPatternPeriod);
  while (a_size > 0) {
    const size_t sizeTake = std::min(a_size, kPatternPeriod - sizeAt);
    std::memcpy(a_pu8, vec.data() + sizeAt, sizeTake);
    a_pu8 += sizeTake;
    a_size -= sizeTake;
    sizeAt = 0;
  }
}

// One accepted connection; its fd is closed only by Stop or by its own
// thread, under the scanner's mutex.
struct FakeNetScanner::Conn {
  int iFd = -1;
  // Null on a plain connection. Serve creates it, but Stop frees it after the join, so it remains
  // valid for the whole life of the thread.
  SSL* pssl = nullptr;
  // Borrowed from m_mappipes, which Stop clears only after the threads have ended.
  Pipe* ppipe = nullptr;
  // Once the descriptor is closed its number may be given to something else, so Stop must not shut
  // down or close it again.
  bool blClosed = false;

  bool WriteAll(const void* a_pv, size_t a_size) {
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pv);
    while (a_size > 0) {
      ssize_t ss = 0;
      if (pssl != nullptr) {
        // SSL_write takes an int length, so large buffers go in pieces of at most 1 MiB.
        ss = SSL_write(pssl, pu8, int(std::min<size_t>(a_size, 1 << 20)));
      } else {
        // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE and end the test
        // process.
        ss = ::send(iFd, pu8, a_size, MSG_NOSIGNAL);
      }
      if (ss <= 0) {
        if (pssl == nullptr && ss < 0 && errno == EINTR) continue;
        return false;
      }
      pu8 += ss;
      a_size -= size_t(ss);
    }
    return true;
  }
  // At most a_size bytes; 0 at the end of the connection.
  ssize_t ReadSome(void* a_pv, size_t a_size) {
    for (;;) {
      const ssize_t ss = pssl != nullptr ? SSL_read(pssl, a_pv, int(a_size)) : ::recv(iFd, a_pv, a_size, 0);
      if (ss < 0 && pssl == nullptr && errno == EINTR) continue;
      // Errors are folded into 0, so callers treat a broken connection like one that ended.
      return ss < 0 ? 0 : ss;
    }
  }
  // The sizes of the reads are added to a_pvecReads when given.
  bool ReadExact(void* a_pv, size_t a_size, std::vector<size_t>* a_pvecReads = nullptr) {
    uint8_t* pu8 = static_cast<uint8_t*>(a_pv);
    // A size of 0 succeeds without reading, so a frame without data adds no entry to the reads.
    while (a_size > 0) {
      const ssize_t ss = ReadSome(pu8, a_size);
      if (ss <= 0) return false;
      if (a_pvecReads != nullptr) a_pvecReads->push_back(size_t(ss));
      pu8 += ss;
      a_size -= size_t(ss);
    }
    return true;
  }
};

FakeNetScanner::~FakeNetScanner() { Stop(); }

FakeNetScanner::Pipe* FakeNetScanner::Find(const std::string& a_strPipe) {
  auto it = m_mappipes.find(a_strPipe);
  return it == m_mappipes.end() ? nullptr : it->second.get();
}

bool FakeNetScanner::Listen(Pipe* a_ppipe, bool a_blNow) {
  const int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (iFd < 0) return false;
  const int iOne = 1;
  ::setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below fetches the number. With a_blNow
  // false the socket is bound but not listening, so the port is already known while connects to it
  // are refused.
  sin.sin_port = 0;
  if (::inet_pton(AF_INET, m_options.strAddress.c_str(), &sin.sin_addr) != 1 ||
      ::bind(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || (a_blNow && ::listen(iFd, 16) != 0)) {
    ::close(iFd);
    return false;
  }
  socklen_t len = sizeof(sin);
  ::getsockname(iFd, reinterpret_cast<sockaddr*>(&sin), &len);
  a_ppipe->iListen = iFd;
  a_ppipe->u32Port = ntohs(sin.sin_port);
  return true;
}

// The accept thread starts last because it reads the options and the pipe map without the mutex.
// Scripted lock answers are not reset here, but pipes exist only from here on, so pushes made
// earlier find no queue.
bool FakeNetScanner::Start(const FakeNetScannerOptions& a_options) {
  Stop();
  m_options = a_options;
  m_blStop = false;
  m_lLockRequests = m_lUnlockRequests = 0;
  m_lLockOutAccepts = 0;
  m_u32LockedId = 0;
  if (!m_options.strCertPem.empty() && !m_options.strKeyPem.empty()) {
    SSL_CTX* pctx = SSL_CTX_new(TLS_server_method());
    if (pctx == nullptr || SSL_CTX_use_certificate_chain_file(pctx, m_options.strCertPem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pctx, m_options.strKeyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(pctx);
      return false;
    }
    m_psslctx = pctx;
  }
  std::vector<std::string> vecNames = {"lockout"};
  if (!m_options.blLockPortsEqual) vecNames.push_back("lockin");
  for (const std::string& str : m_options.vecPipes) vecNames.push_back(str);
  for (const std::string& str : vecNames) {
    auto ppipe = std::make_unique<Pipe>();
    ppipe->strName = str;
    ppipe->blSender = IsSenderPipe(str);
    const bool blNow = !(str == "lockout" && m_options.lLockOutRefuseMs > 0);
    if (!Listen(ppipe.get(), blNow)) {
      m_mappipes.clear();
      return false;
    }
    m_mappipes[str] = std::move(ppipe);
  }
  if (m_options.blLockPortsEqual) {
    // One listening port, two roles by the order of the connections.
    auto ppipe = std::make_unique<Pipe>();
    // This pipe keeps iListen at -1: the accept loop skips it, and Stop closes the shared socket
    // only once, through "lockout".
    ppipe->strName = "lockin";
    ppipe->blSender = true;
    ppipe->u32Port = m_mappipes["lockout"]->u32Port;
    m_mappipes["lockin"] = std::move(ppipe);
  }
  m_u32LockOut = m_mappipes["lockout"]->u32Port;
  m_u32LockIn = m_mappipes["lockin"]->u32Port;
  // A deadline in NowMs time; 0 means that the port is listening or about to.
  m_llListenLockOutAt = m_options.lLockOutRefuseMs > 0 ? NowMs() + m_options.lLockOutRefuseMs : 0;
  m_iWake = ::eventfd(0, EFD_CLOEXEC);
  m_blRunning = true;
  m_threadAccept = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakeNetScanner::RefuseLockOutFromNow() {
  // Races with AcceptLoop, which swaps the deadline for 0 when it begins to listen. If that swap
  // wins, the failed exchange reloads 0 and the loop ends, as listening is not undone; otherwise
  // the new deadline stands.
  int64_t llListenAt = m_llListenLockOutAt.load();
  while (llListenAt != 0 &&
         !m_llListenLockOutAt.compare_exchange_weak(llListenAt, NowMs() + m_options.lLockOutRefuseMs)) {
  }
}

void FakeNetScanner::Stop() {
  if (!m_blRunning) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blStop = true;
    for (auto& pconn : m_vecconns) {
      // shutdown wakes a thread blocked in a read but keeps the descriptor number reserved until
      // the close.
      if (!pconn->blClosed) ::shutdown(pconn->iFd, SHUT_RDWR);
    }
  }
  m_cv.notify_all();
  const uint64_t u64 = 1;
  (void)!::write(m_iWake, &u64, sizeof(u64));
  // The accept thread is joined first because it appends to m_vecthreads. The joins run without
  // m_mutex, which each serving thread takes on its way out.
  m_threadAccept.join();
  for (std::thread& th : m_vecthreads) th.join();
  m_vecthreads.clear();
  for (auto& pconn : m_vecconns) {
    // SSL objects, pipes and the context are released only now, when no thread can still use them.
    if (pconn->pssl != nullptr) SSL_free(pconn->pssl);
    if (!pconn->blClosed) ::close(pconn->iFd);
  }
  m_vecconns.clear();
  for (auto& [str, ppipe] : m_mappipes) {
    if (ppipe->iListen >= 0) ::close(ppipe->iListen);
  }
  m_mappipes.clear();
  ::close(m_iWake);
  m_iWake = -1;
  if (m_psslctx != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(m_psslctx));
  m_psslctx = nullptr;
  m_blRunning = false;
}

void FakeNetScanner::AcceptLoop() {
  for (;;) {
    std::vector<pollfd> vecpfd;
    std::vector<Pipe*> vecpipes;
    vecpfd.push_back({m_iWake, POLLIN, 0});
    // A null entry for the wake descriptor keeps both vectors on the same index.
    vecpipes.push_back(nullptr);
    bool blPending = false;
    for (auto& [str, ppipe] : m_mappipes) {
      if (ppipe->iListen < 0) continue;
      int64_t llListenAt = m_llListenLockOutAt.load();
      if (str == "lockout" && llListenAt != 0) {
        // A refusal started again in between is seen on the next round.
        if (NowMs() < llListenAt || !m_llListenLockOutAt.compare_exchange_strong(llListenAt, 0)) {
          // No descriptor signals the end of the refusal, so the poll below wakes every 10 ms to
          // look at the clock.
          blPending = true;
          continue;
        }
        ::listen(ppipe->iListen, 16);
      }
      vecpfd.push_back({ppipe->iListen, POLLIN, 0});
      vecpipes.push_back(ppipe.get());
    }
    if (::poll(vecpfd.data(), vecpfd.size(), blPending ? 10 : -1) < 0 && errno != EINTR) return;
    // The eventfd is never read, so it stays readable once Stop has written. After an EINTR all
    // revents are still 0 and the round does nothing.
    if (vecpfd[0].revents != 0) return;
    for (size_t i = 1; i < vecpfd.size(); i++) {
      if ((vecpfd[i].revents & POLLIN) == 0) continue;
      const int iFd = ::accept4(vecpipes[i]->iListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (iFd < 0) continue;
      // Without Nagle's delay the second part of a deliberately split frame need not wait for an
      // acknowledgement of the first.
      const int iOne = 1;
      ::setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
      auto pconn = std::make_shared<Conn>();
      pconn->iFd = iFd;
      Pipe* ppipe = vecpipes[i];
      std::lock_guard<std::mutex> lock(m_mutex);
      if (ppipe->strName == "lockout" && m_options.blLockPortsEqual) {
        // Connections alternate by order of acceptance: the first is lock-out, the second lock-in,
        // the third lock-out again. A client must therefore open them in this order.
        if (m_lLockOutAccepts++ % 2 == 1) ppipe = Find("lockin");
      }
      ppipe->lConnections++;
      pconn->ppipe = ppipe;
      // The answers to requests of an earlier lock connection are gone with
      // it.
      if (ppipe->strName == "lockin") {
        // Only items made by Receive carry the mark; frames a test pushed on "lockin" stay queued
        // for the new connection.
        std::erase_if(ppipe->deque, [](const Item& a_item) { return a_item.blLockAnswer; });
      }
      m_vecconns.push_back(pconn);
      m_vecthreads.emplace_back([this, pconn] { Serve(pconn); });
    }
  }
}

void FakeNetScanner::Serve(std::shared_ptr<Conn> a_pconn) {
  Conn* pconn = a_pconn.get();
  bool blOk = true;
  if (m_psslctx != nullptr) {
    pconn->pssl = SSL_new(static_cast<SSL_CTX*>(m_psslctx));
    SSL_set_fd(pconn->pssl, pconn->iFd);
    blOk = SSL_accept(pconn->pssl) == 1;
  }
  if (blOk && m_options.blEcho) {
    // The echo text ends with its NUL; it comes back as it came.
    char ach[64];
    size_t size = 0;
    // Reads until the last byte so far is NUL or 64 bytes are in. Six bytes arriving as 3 + 3 take
    // two reads and go back in one write. The client must wait for the echo before it sends
    // frames, or their bytes would count as echo text.
    while (blOk && (size == 0 || ach[size - 1] != '\0') && size < sizeof(ach)) {
      const ssize_t ss = pconn->ReadSome(ach + size, sizeof(ach) - size);
      if (ss <= 0)
        blOk = false;
      else
        size += size_t(ss);
    }
    if (blOk) blOk = pconn->WriteAll(ach, size);
  }
  if (blOk) {
    if (pconn->ppipe->blSender)
      Send(pconn, pconn->ppipe);
    else
      Receive(pconn, pconn->ppipe);
  }
  // Closing and marking happen under the mutex, so Stop sees either an open descriptor or the
  // mark, never a stale number.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!pconn->blClosed) {
    if (pconn->pssl != nullptr) SSL_shutdown(pconn->pssl);
    ::close(pconn->iFd);
    pconn->blClosed = true;
  }
}

// False means that the connection has to end, either after a failed write or because the frame
// asked for it. The caller must not hold m_mutex, which is taken here.
bool FakeNetScanner::WriteFrame(Conn* a_pconn, const NetFrame& a_frame) {
  // The zero fill also supplies the reserved word at bytes 8 to 11, which is not written below.
  std::string str(kNetFrameHeader, '\0');
  uint8_t* pu8 = reinterpret_cast<uint8_t*>(str.data());
  const uint32_t u32Total =
      a_frame.llTotal >= 0 ? uint32_t(a_frame.llTotal) : uint32_t(kNetFrameHeader + a_frame.strData.size());
  uint32_t u32LockId = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The current id is read when the frame is sent, not when it is queued, so a frame pushed
    // before the lock carries the id granted since.
    u32LockId = a_frame.llLockId >= 0 ? uint32_t(a_frame.llLockId) : m_u32LockedId;
  }
  Put32(pu8, u32Total);
  Put16(pu8 + 4, a_frame.u16Version);
  Put16(pu8 + 6, a_frame.u16HeaderLength);
  Put32(pu8 + 12, u32LockId);
  str += a_frame.strData;
  size_t sizeSend = str.size();
  // With 100 data bytes the frame has 116; a limit of 20 sends the header and 4 data bytes, though
  // the header still announces the full total.
  if (a_frame.llCloseAfter >= 0) sizeSend = std::min(sizeSend, size_t(a_frame.llCloseAfter));
  const int64_t llPauseAt = a_frame.blSplitHeader ? 5 : a_frame.llPauseAt;
  // A split at 0 or at or beyond the end falls back to a single write.
  if (llPauseAt > 0 && size_t(llPauseAt) < sizeSend) {
    if (!a_pconn->WriteAll(str.data(), size_t(llPauseAt))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(a_frame.blSplitHeader ? 50 : a_frame.lPauseMs));
    if (!a_pconn->WriteAll(str.data() + llPauseAt, sizeSend - size_t(llPauseAt))) return false;
  } else if (!a_pconn->WriteAll(str.data(), sizeSend)) {
    return false;
  }
  return a_frame.llCloseAfter < 0;
}

void FakeNetScanner::Send(Conn* a_pconn, Pipe* a_ppipe) {
  std::vector<uint8_t> vecFrame;
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      for (;;) {
        if (m_blStop) return;
        if (!a_ppipe->deque.empty()) break;
        // m_cv does not report a client hanging up, so the wait is short and the socket is looked
        // at in each round. Items queued by then are still tried first.
        m_cv.wait_for(lock, std::chrono::milliseconds(20));
        // The client sends nothing more on this pipe: anything readable is
        // its end of the connection.
        pollfd pfd = {a_pconn->iFd, POLLIN | POLLRDHUP, 0};
        if (a_ppipe->deque.empty() && ::poll(&pfd, 1, 0) > 0) return;
      }
      // The item is taken out under the lock but sent without it, so a slow client holds up no
      // other pipe. What remains queued belongs to the pipe and waits for its next connection.
      item = a_ppipe->deque.front();
      a_ppipe->deque.pop_front();
    }
    if (item.kind == Item::kClose) return;
    if (item.kind == Item::kFrame) {
      if (!WriteFrame(a_pconn, item.frame)) return;
      continue;
    }
    uint32_t u32LockId = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Read once per image, so all its frames carry one id even if a new lock is granted
      // meanwhile.
      u32LockId = m_u32LockedId;
    }
    for (uint64_t u64At = 0; u64At < item.u64Bytes;) {
      // 100,000 bytes in frames of 65,536 give one full frame and one of 34,464. The frame size
      // must be above 0, as the position advances by it.
      const uint32_t u32Data = uint32_t(std::min<uint64_t>(item.u32FrameData, item.u64Bytes - u64At));
      vecFrame.resize(kNetFrameHeader + u32Data);
      // The buffer is reused and still holds the previous header, so the reserved word has to be
      // cleared again.
      std::memset(vecFrame.data(), 0, kNetFrameHeader);
      Put32(vecFrame.data(), kNetFrameHeader + u32Data);
      Put16(vecFrame.data() + 4, 1);
      Put16(vecFrame.data() + 6, kNetFrameHeader);
      Put32(vecFrame.data() + 12, u32LockId);
      NetPattern(u64At, vecFrame.data() + kNetFrameHeader, u32Data);
      if (!a_pconn->WriteAll(vecFrame.data(), vecFrame.size())) return;
      u64At += u32Data;
    }
  }
}

// The caller holds m_mutex and signals m_cv afterwards. The final true marks the item as belonging
// to the present lock-in connection.
void FakeNetScanner::Answer(const std::string& a_strText) {
  Pipe* ppipe = Find("lockin");
  NetFrame frame;
  frame.strData = a_strText;
  ppipe->deque.push_back({Item::kFrame, frame, 0, 0, true});
}

void FakeNetScanner::Receive(Conn* a_pconn, Pipe* a_ppipe) {
  std::vector<uint8_t> vec;
  for (;;) {
    uint8_t au8[kNetFrameHeader];
    if (!a_pconn->ReadExact(au8, sizeof(au8))) return;
    const NetFrameSeen seen = {Get32(au8), Get16(au8 + 4), Get16(au8 + 6), Get32(au8 + 8), Get32(au8 + 12)};
    // A total below 16 would wrap around in the subtraction below. Version and header length are
    // only recorded, not checked.
    if (seen.u32Total < kNetFrameHeader || seen.u32Total > kFrameLimit) return;
    vec.resize(seen.u32Total - kNetFrameHeader);
    std::vector<size_t> vecReads;
    if (!a_pconn->ReadExact(vec.data(), vec.size(), &vecReads)) return;
    bool blCloseNow = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The limit is tested before the insert, so the last frame's reads may carry the list past
      // 4096.
      if (a_ppipe->vecReads.size() < 4096)
        a_ppipe->vecReads.insert(a_ppipe->vecReads.end(), vecReads.begin(), vecReads.end());
      if (a_ppipe->vecSeen.size() < 4096) a_ppipe->vecSeen.push_back(seen);
      a_ppipe->u64Received += vec.size();
      if (a_ppipe->strReceived.size() < kReceivedKept) {
        a_ppipe->strReceived.append(reinterpret_cast<const char*>(vec.data()),
                                    std::min(vec.size(), kReceivedKept - a_ppipe->strReceived.size()));
      }
      if (a_ppipe->strName == "lockout") {
        const std::string strText(vec.begin(), vec.end());
        // Requests are found by their tag within a single frame; one spread over two frames is not
        // recognised.
        if (strText.find("<resourcelock>") != std::string::npos) {
          m_lLockRequests++;
          std::string strAnswer;
          if (!m_dequeLockAnswers.empty()) {
            strAnswer = m_dequeLockAnswers.front();
            m_dequeLockAnswers.pop_front();
          } else {
            strAnswer = DefaultGrant();
          }
          // The id comes from the answer's own text, so a scripted grant sets it as well. It is
          // stored before the answer is queued, so the answer's header already carries it. An
          // answer without success leaves the id alone.
          if (strAnswer.find("<status>success</status>") != std::string::npos) {
            const size_t at = strAnswer.find("<lockid>");
            // Skips the 8 characters of "<lockid>"; strtoul stops at the next tag, so
            // "<lockid>42</lockid>" gives 42.
            m_u32LockedId =
                at == std::string::npos ? 0 : uint32_t(std::strtoul(strAnswer.c_str() + at + 8, nullptr, 10));
          }
          Answer(strAnswer);
        } else if (strText.find("<resourceunlock>") != std::string::npos) {
          m_lUnlockRequests++;
          // Queued ahead of the close so that it goes out first. The lock id is not cleared, so
          // this answer still carries it.
          if (m_options.blAnswerUnlock) Answer(UnlockAnswer());
          if (m_options.blCloseAfterUnlock) {
            // Marked like an answer, so a close left over from this connection cannot end the next
            // lock-in connection.
            Find("lockin")->deque.push_back({Item::kClose, NetFrame(), 0, 0, true});
            blCloseNow = true;
          }
        }
      }
    }
    m_cv.notify_all();
    if (blCloseNow) return;
    // A close queued on a receiving pipe ends its connection after the
    // frame that came.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a close at the front counts, since a receiving pipe never sends or removes other items.
    if (!a_ppipe->deque.empty() && a_ppipe->deque.front().kind == Item::kClose) {
      a_ppipe->deque.pop_front();
      return;
    }
  }
}

// Takes no lock because Receive calls it with m_mutex held, and locking again would deadlock.
// Ports are filled in only while the scanner runs; otherwise they are 0.
std::string FakeNetScanner::DefaultGrant() const {
  std::vector<std::pair<std::string, uint32_t>> vecPorts;
  for (const std::string& str : m_options.vecPipes) vecPorts.push_back({str, Port(str)});
  return LockGranted(m_options.lLockId, LockInquiry(vecPorts, m_options.lReadTimeoutSeconds, m_options.strLockMode));
}

uint32_t FakeNetScanner::Port(const std::string& a_strPipe) const {
  auto it = m_mappipes.find(a_strPipe);
  return it == m_mappipes.end() ? 0 : it->second->u32Port;
}

void FakeNetScanner::ScriptLock(const std::vector<std::string>& a_vecAnswers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces answers still waiting rather than adding to them.
  m_dequeLockAnswers.assign(a_vecAnswers.begin(), a_vecAnswers.end());
}

// An unknown pipe name is ignored. A frame may be pushed before the client connects; it waits in
// the queue.
void FakeNetScanner::PushFrame(const std::string& a_strPipe, const NetFrame& a_frame) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Pipe* ppipe = Find(a_strPipe)) ppipe->deque.push_back({Item::kFrame, a_frame, 0, 0});
  }
  m_cv.notify_all();
}

// Only the sizes are queued; Send generates the bytes frame by frame, so a large image takes
// little memory.
void FakeNetScanner::PushImage(const std::string& a_strPipe, uint64_t a_u64Bytes, uint32_t a_u32FrameData) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Pipe* ppipe = Find(a_strPipe)) ppipe->deque.push_back({Item::kImage, NetFrame(), a_u64Bytes, a_u32FrameData});
  }
  m_cv.notify_all();
}

void FakeNetScanner::PushClose(const std::string& a_strPipe) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Pipe* ppipe = Find(a_strPipe)) ppipe->deque.push_back({Item::kClose, NetFrame(), 0, 0});
  }
  m_cv.notify_all();
}

std::string FakeNetScanner::Received(const std::string& a_strPipe) {
  // Returns a copy made under the lock, since the receiving thread may append at any moment.
  std::lock_guard<std::mutex> lock(m_mutex);
  Pipe* ppipe = Find(a_strPipe);
  return ppipe ? ppipe->strReceived : "";
}

uint64_t FakeNetScanner::ReceivedBytes(const std::string& a_strPipe) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Pipe* ppipe = Find(a_strPipe);
  return ppipe ? ppipe->u64Received : 0;
}

std::vector<NetFrameSeen> FakeNetScanner::FramesSeen(const std::string& a_strPipe) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Pipe* ppipe = Find(a_strPipe);
  return ppipe ? ppipe->vecSeen : std::vector<NetFrameSeen>();
}

std::vector<size_t> FakeNetScanner::DataReads(const std::string& a_strPipe) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Pipe* ppipe = Find(a_strPipe);
  return ppipe ? ppipe->vecReads : std::vector<size_t>();
}

int32_t FakeNetScanner::LockRequests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counts requests, whatever the answer was; Start sets it back to 0.
  return m_lLockRequests;
}

int32_t FakeNetScanner::UnlockRequests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lUnlockRequests;
}

int32_t FakeNetScanner::Connections(const std::string& a_strPipe) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Pipe* ppipe = Find(a_strPipe);
  // Counted on acceptance, so a connection whose handshake or echo fails later is included.
  return ppipe ? ppipe->lConnections : 0;
}

bool FakeNetScanner::WaitFor(const std::function<bool()>& a_fn, int32_t a_lMs) {
  const int64_t llEnd = NowMs() + a_lMs;
  // The condition is called without m_mutex, so it may use the locking getters above. It is tested
  // before the clock, so even a time of 0 gives it one check.
  while (!a_fn()) {
    if (NowMs() >= llEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ostest

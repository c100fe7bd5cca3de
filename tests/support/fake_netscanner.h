// A network scanner of our own for the tests: on one 127.0.0.x address it
// serves the lock-out and lock-in ports (echo test, scripted lock answers),
// one framed port per pipe it reports in its inquiry, and the interrupt
// pipe, plain or TLS. It runs on threads of the calling process and is
// driven through this object; a peer process that needs one starts its own.
//
// Every frame carries the 16-byte little-endian header: total length,
// version, header length, a reserved word and the lock id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostest {

// The bytes of the generated image stream from an offset: a pseudo-random
// block whose length (65,521) matches no frame size, so a shifted or
// repeated piece changes the digest.
void NetPattern(uint64_t a_u64Offset, uint8_t* a_pu8, size_t a_size);

constexpr uint32_t kNetFrameHeader = 16;

// One frame a pipe of the scanner sends, or a scripted fault in it.
struct NetFrame {
  std::string strData;
  int64_t llTotal = -1;  // the header's total; -1: 16 + the data's size
  uint16_t u16Version = 1;
  uint16_t u16HeaderLength = kNetFrameHeader;
  int64_t llLockId = -1;       // -1: the scanner's current lock id
  bool blSplitHeader = false;  // the header in two writes (5 + 11 bytes), 50 ms apart
  int64_t llPauseAt = -1;      // or the frame in two writes, split here, lPauseMs apart
  int32_t lPauseMs = 50;
  int64_t llCloseAfter = -1;  // the connection closes after this many bytes of the frame
};

// A frame header the scanner received.
struct NetFrameSeen {
  uint32_t u32Total;
  uint16_t u16Version;
  uint16_t u16HeaderLength;
  uint32_t u32Reserved;
  uint32_t u32LockId;
};

struct FakeNetScannerOptions {
  std::string strAddress = "127.0.0.1";
  // TLS when both are set (PEM files).
  std::string strCertPem;
  std::string strKeyPem;
  bool blEcho = true;             // answers the echo test of each new connection
  bool blLockPortsEqual = false;  // lock out and lock in on one port
  // Lock-out connects are refused for this long after Start, or after
  // RefuseLockOutFromNow.
  int32_t lLockOutRefuseMs = 0;
  int32_t lLockId = 42;
  int32_t lReadTimeoutSeconds = 0;
  std::string strLockMode = "normal";
  // The pipes reported in the inquiry, in this order, each on a port of its
  // own: "bulkin", "bulkout", "interrupt", "control", "imagefront", ...
  std::vector<std::string> vecPipes = {"bulkin", "bulkout", "interrupt"};
  bool blCloseAfterUnlock = true;  // the lock connection ends after an unlock
  bool blAnswerUnlock = true;      // false: it ends without an answer
};

class FakeNetScanner {
 public:
  FakeNetScanner() = default;
  ~FakeNetScanner();
  FakeNetScanner(const FakeNetScanner&) = delete;
  FakeNetScanner& operator=(const FakeNetScanner&) = delete;

  // Binds every port on the address and starts serving; false on failure.
  bool Start(const FakeNetScannerOptions& a_options);
  void Stop();

  // The lock-out refusal starts again now, while it still lasts: a client
  // made after Start then meets all of it.
  void RefuseLockOutFromNow();

  uint32_t LockOutPort() const { return m_u32LockOut; }
  uint32_t LockInPort() const { return m_u32LockIn; }
  // The port of a reported pipe, 0 for one not reported.
  uint32_t Port(const std::string& a_strPipe) const;
  // The grant this scanner answers by default (with its inquiry).
  std::string DefaultGrant() const;

  // The answers to the next lock requests, in order; once they are used up
  // every lock request is granted with the inquiry.
  void ScriptLock(const std::vector<std::string>& a_vecAnswers);
  // What a pipe sends next ("bulkin", "interrupt", "lockin", ...).
  void PushFrame(const std::string& a_strPipe, const NetFrame& a_frame);
  // The generated image stream of that many bytes in frames of at most
  // a_u32FrameData data bytes.
  void PushImage(const std::string& a_strPipe, uint64_t a_u64Bytes, uint32_t a_u32FrameData);
  // The pipe's connection closes once what is queued before is sent (on a
  // receiving pipe: after the next frame that arrives).
  void PushClose(const std::string& a_strPipe);

  // What arrived on a receiving pipe ("bulkout", "lockout"): the data of
  // its frames (the first 1 MiB), their count of bytes and headers.
  std::string Received(const std::string& a_strPipe);
  uint64_t ReceivedBytes(const std::string& a_strPipe);
  std::vector<NetFrameSeen> FramesSeen(const std::string& a_strPipe);
  // The sizes of the reads that took the frames' data: under TLS each read
  // ends at a record's end, so they show how the sender cut its writes.
  std::vector<size_t> DataReads(const std::string& a_strPipe);
  int32_t LockRequests();
  int32_t UnlockRequests();
  // Connections accepted on a pipe's port ("lockout", "lockin", "bulkin", ...).
  int32_t Connections(const std::string& a_strPipe);
  // Waits until the condition holds (checked every 5 ms); false after the
  // time.
  bool WaitFor(const std::function<bool()>& a_fn, int32_t a_lMs);

 private:
  struct Item {
    enum Kind { kFrame, kImage, kClose } kind;
    NetFrame frame;
    uint64_t u64Bytes;
    uint32_t u32FrameData;
    bool blLockAnswer = false;  // made for the lock-in connection of its time
  };
  struct Pipe {
    std::string strName;
    int iListen = -1;
    uint32_t u32Port = 0;
    bool blSender = false;
    std::deque<Item> deque;
    std::string strReceived;
    uint64_t u64Received = 0;
    std::vector<NetFrameSeen> vecSeen;
    std::vector<size_t> vecReads;
    int32_t lConnections = 0;
  };
  struct Conn;

  Pipe* Find(const std::string& a_strPipe);
  bool Listen(Pipe* a_ppipe, bool a_blNow);
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> a_pconn);
  void Send(Conn* a_pconn, Pipe* a_ppipe);
  void Receive(Conn* a_pconn, Pipe* a_ppipe);
  bool WriteFrame(Conn* a_pconn, const NetFrame& a_frame);
  void Answer(const std::string& a_strText);

  FakeNetScannerOptions m_options;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, std::unique_ptr<Pipe>> m_mappipes;
  std::vector<std::shared_ptr<Conn>> m_vecconns;
  std::vector<std::thread> m_vecthreads;
  std::thread m_threadAccept;
  int m_iWake = -1;
  bool m_blStop = false;
  bool m_blRunning = false;
  void* m_psslctx = nullptr;
  uint32_t m_u32LockOut = 0;
  uint32_t m_u32LockIn = 0;
  uint32_t m_u32LockedId = 0;
  int32_t m_lLockOutAccepts = 0;  // on equal lock ports: which of the pair comes next
  std::atomic<int64_t> m_llListenLockOutAt{0};
  std::deque<std::string> m_dequeLockAnswers;
  int32_t m_lLockRequests = 0;
  int32_t m_lUnlockRequests = 0;
};

}  // namespace ostest

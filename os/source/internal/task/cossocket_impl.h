// The socket object's implementation and its state record, shared with the
// other transports behind the same object (shared-memory rings, TLS).
#pragma once

#include <cstdint>

#include "os_cossocket.h"
#include "osp_event.h"
#include "osp_socket.h"

class COsRingBuffer;
struct OsSocketHttp;
class CSSLClient;

// What a wait on the socket found (the flags of Select).
constexpr uint32_t kOsSockEvRead = 0x1;
constexpr uint32_t kOsSockEvAccept = 0x2;
constexpr uint32_t kOsSockEvConnect = 0x4;
constexpr uint32_t kOsSockEvWrite = 0x8;
constexpr uint32_t kOsSockEvClose = 0x10;
// The read flag's value that asks for an accept or a connect.
constexpr uint32_t kOsSockSelectAccept = 1;
constexpr uint32_t kOsSockSelectConnect = 2;
// The write flag after a wait that timed out (send anyway).
constexpr uint32_t kOsSockWriteTimedOut = 2;

struct OsSocketState {
  int32_t i32SendRetryCount;
  int32_t i32WaitRetries;
  int32_t i32SendRetryDelayMs;
  EOSSOCKETTYPE eossockettype;
  char szHostAddress[512];
  char szHostName[256];
  int32_t i32PollIntervalMs;
  int32_t i32RingSize;
  uint8_t u8ConnectFlags;
  bool bDestroying;
  bool bHttpCancelled;
  char aszRingName[6][512];  // types 3 to 8
  char szEventName[512];
  // Shared memory, per direction (0 the ring this end reads, 1 the ring it
  // writes): the ring and its ok-to-read, ok-to-write and cancel events.
  COsRingBuffer* aposringbuffer[2];
  COsSync* apossync[2][3];
  bool bSharedCreator;  // this end made the rings and waits in Accept
  // The cancel event is manual-reset: it stays set until a wait takes it.
  osp::Event ospeventCancel;
  int iPeerProcess;  // pidfd, -1 when none
  int iListenSocket;
  int iDataSocket;
  // The read and the write waits on the socket, the cancel event and the
  // peer process, and a write's check of no time on the last two alone;
  // kept between waits, reset before any of their descriptors closes.
  enum { kWaitRead, kWaitWrite, kWaitWriteCheck, kWaitSets };
  osp::SocketWaitSet aospsocketwaitset[kWaitSets];
  uint16_t u16Port;
  uint32_t u32PeerAddressNet;  // the peer's or the bound IPv4 address
  uint16_t u16PeerPort;
  // HTTP requests: the request lock (spin lock word) guards the busy mark
  // and the request state, which the first request makes.
  volatile uint32_t u32HttpLock;
  bool bHttpBusy;
  // A cancel came while the running request was still starting, before it
  // waits on its error event; the request ends on it as on that event.
  bool bHttpCancelPending;
  OsSocketHttp* posockethttp;
  CSSLClient* psslclient;  // the TLS session, NULL without one
};

class COsSocketImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsSocketImpl* Of(const COsSocket& a_ossocket) { return a_ossocket.GetImpl(); }

  COsSocketImpl();
  ~COsSocketImpl();
  COsSocketImpl(const COsSocketImpl&) = delete;
  COsSocketImpl& operator=(const COsSocketImpl&) = delete;

  bool HasState() const { return m_psocketstate != nullptr; }
  OsSocketState* State() { return m_psocketstate; }

  EOSSTS Connect(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName, uint64_t a_u64ProcessId,
                 uint8_t a_u8Flags, int32_t a_i32TimeoutMs, bool a_bLogErrors, bool a_bNoDelay, int32_t a_i32TlsMode);
  EOSSTS SocketCreate(const char* a_szAddress, const char* a_szPort, EOSSOCKETTYPE a_eossockettype,
                      const char* a_szPeerName);
  EOSSTS Listen(int32_t a_i32Backlog);
  EOSSTS Accept(int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possync);
  // The common wait. The read flag chooses accept (1), connect (2) or data
  // (anything else) and receives what was found; the write flag receives
  // room to send (or 2 after a time-out); the exception flag the peer's end.
  EOSSTS Select(uint32_t* a_pu32Read, uint32_t* a_pu32Write, uint32_t* a_pu32Exception, int32_t a_i32TimeoutMs,
                COsThread* a_posthread, COsSync* a_possync, bool a_bLog);
  // a_bCleared: the caller cleared the buffer already.
  EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs, int32_t a_i32WaitMode,
              COsThread* a_posthread, COsSync* a_possync, bool a_bLog, bool a_bRaw, bool a_bCleared = false);
  EOSSTS ReadString(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                    int32_t a_i32WaitMode);
  EOSSTS Write(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
               COsThread* a_posthread, bool a_bLog, bool a_bRaw);
  void Cancel();
  void Disconnect(bool a_bGraceful);
  void MarkDestroying();

  EOSSTS GetAddress(char* a_szAddress, size_t a_sizeAddress, char* a_szPort, size_t a_sizePort);
  EOSSTS GetBufferSizes(int32_t* a_pi32Send, int32_t* a_pi32Receive);
  EOSSTS SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive);
  int32_t GetRetryCount();
  void SetRetryCount(int32_t a_i32Count);
  int32_t GetRetryDelay();
  void SetRetryDelay(int32_t a_i32DelayMs);
  uint32_t GetTlsVersion();

  EOSSTS HttpRequest(const char* a_szUrl, const char* a_szVerb, const void* a_pvBody, uint32_t a_u32BodyLength,
                     void** a_ppvReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs, int32_t* a_pi32Status);
  void HttpCancel(uint8_t a_u8Flag);

 private:
  // The request proper, between taking and giving back the busy mark.
  EOSSTS HttpRun(const char* a_szUrl, const char* a_szVerb, const void* a_pvBody, uint32_t a_u32BodyLength,
                 void** a_ppvReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs);
  // Releases the request state when the socket closes.
  void HttpRelease();

  EOSSTS ConnectTcp(const char* a_szAddress, const char* a_szPort, uint64_t a_u64ProcessId, int32_t a_i32TimeoutMs,
                    bool a_bLogErrors, bool a_bNoDelay);
  // The TLS handshake over the connected socket; the session is attached
  // only when it succeeds. Modes with a plain fall-back log its reason.
  EOSSTS ConnectTls(int32_t a_i32TlsMode);
  // The shared-memory and message-queue transports behind the same object.
  EOSSTS ConnectSharedMemory(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName,
                             uint64_t a_u64ProcessId);
  EOSSTS CreateSharedMemory(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName);
  bool IsSharedMemory() const;
  // Ring names of the direction(s) of the current type, given or generated.
  EOSSTS SharedName(const char* a_szAddress, const char* a_szPort, EOSSOCKETTYPE a_eossockettype,
                    const char* a_szPeerName, bool a_bCreating);
  // Direction 3 (read) or 4 (write): the ring, the handshake and the events.
  EOSSTS SharedOpen(EOSSOCKETTYPE a_eosDirection, bool a_bCreating);
  // The creating end waits for the connecting end's announcement and
  // watches the process it names.
  EOSSTS Accept(EOSSOCKETTYPE a_eosDirection, int32_t a_i32TimeoutMs, COsThread* a_posthread);
  EOSSTS RingRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs);
  EOSSTS RingWrite(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs);
  // One wait on a direction's event (0 ok-to-read, 1 ok-to-write), also
  // ended by this end's cancel (OS_STS_CANCEL), the peer's or the child's end
  // (OS_STS_PROCESSEXITED).
  EOSSTS SharedWait(int a_iDirection, int a_iEvent, int32_t a_i32TimeoutMs, int a_iChildFd);
  void SharedCancel();
  void SharedClose();
  EOSSTS WaitSocketAfterConnect(int32_t a_i32TimeoutMs, bool a_bLogErrors);
  EOSSTS SendAll(const uint8_t* a_pu8Data, uint32_t a_u32Length, uint32_t* a_pu32Written, bool a_bLog);

  OsSocketState* m_psocketstate = nullptr;
};

// The request machinery's share of a socket's close and of the library's
// stop. The request code sets it before a socket's first request: a program
// that makes none does not carry the request library.
struct OsSocketHttpTeardown {
  void (*pfnRelease)(COsSocketImpl* a_posocketimpl);
  void (*pfnTerminate)();
};
void OsSocketSetHttpTeardown(const OsSocketHttpTeardown& a_teardown);

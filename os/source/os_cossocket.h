// The library's byte-stream object: a TCP client, or a server that accepts
// exactly one connection and then becomes it. Every wait of a socket also
// ends on Cancel (from any thread) and, when one is watched, on the end of
// the peer process.
//
// Results: OS_STS_SUCCESS done, OS_STS_FAIL failure, OS_STS_BADARG nothing
// created or connected yet, OS_STS_TIMEOUT time-out, OS_STS_OFFLINE the peer
// closed or the connection broke (also a cancelled wait inside Read and
// Write), OS_STS_CANCEL cancelled, OS_STS_RETRY ReadString found nothing to
// read, OS_STS_PROCESSEXITED the peer process (or the caller's event or
// child) ended.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"
#include "os_costestaccess.h"

class COsSocketImpl;
class COsSync;
class COsThread;

enum EOSSOCKETTYPE : int32_t {
  OS_SOCKETTYPE_UNDEFINED = 0,
  OS_SOCKETTYPE_TCP = 1,
  // 2 is refused everywhere.
  OS_SOCKETTYPE_SHAREDMEMORYREAD = 3,
  OS_SOCKETTYPE_SHAREDMEMORYWRITE = 4,
  OS_SOCKETTYPE_SHAREDMEMORYDUPLEX = 5,
  OS_SOCKETTYPE_MESSAGEQUEUEREAD = 6,
  OS_SOCKETTYPE_MESSAGEQUEUEWRITE = 7,
  OS_SOCKETTYPE_MESSAGEQUEUEDUPLEX = 8,
};

class COsSocket {
 public:
  COsSocket();
  ~COsSocket();
  COsSocket(const COsSocket&) = delete;
  COsSocket& operator=(const COsSocket&) = delete;

  // Connects to the address (NULL: "127.0.0.1") and port. A peer process id
  // other than 0 is watched: its end ends every wait with
  // OS_STS_PROCESSEXITED. A time-out of -1 waits 20,000 ms. TLS mode 1 (and
  // any value other than 0, 2, 3) is plain TCP; 0, 2 and 3 ask for TLS first.
  EOSSTS Connect(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName, uint64_t a_u64ProcessId,
                 uint8_t a_u8Flags, int32_t a_i32TimeoutMs, bool a_bLogErrors, bool a_bNoDelay, int32_t a_i32TlsMode);

  // The server side: bind (port "0" takes a free port, GetAddress tells it),
  // listen, and accept one connection, after which the listening socket is
  // gone and this object is that connection.
  EOSSTS SocketCreate(const char* a_szAddress, const char* a_szPort, EOSSOCKETTYPE a_eossockettype,
                      const char* a_szPeerName);
  EOSSTS Listen(int32_t a_i32Backlog);
  // A time-out of 0 does not wait; the thread's running child and the event
  // also end the wait (OS_STS_PROCESSEXITED).
  EOSSTS Accept(int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possync);

  // What has arrived, at most a_u32Size bytes; waits for it unless the
  // time-out is 0 (a negative time-out waits without limit).
  EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs, int32_t a_i32WaitMode,
              COsThread* a_posthread, COsSync* a_possync, bool a_bLog);
  // What has arrived, at most a_u32Size - 1 bytes, always followed by a zero
  // byte. No delimiter is looked for: callers append until their text is
  // whole. With wait mode -1 and a time-out it waits on until data comes;
  // otherwise nothing pending answers OS_STS_RETRY.
  EOSSTS ReadString(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                    int32_t a_i32WaitMode);
  // Sends the whole length, or answers a failure (OS_STS_OFFLINE when the
  // connection broke or stayed full); a_pu32Written tells how much went out.
  EOSSTS Write(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
               COsThread* a_posthread, bool a_bLog);
  // The text without its terminator.
  EOSSTS WriteString(const char* a_szText, uint32_t* a_pu32Written, bool a_bLog);

  // Ends a wait of another thread on this socket (or the next one).
  void Cancel();
  void Close(bool a_bGraceful);

  // Either output may be NULL.
  EOSSTS GetAddress(char* a_szAddress, size_t a_sizeAddress, char* a_szPort, size_t a_sizePort);
  EOSSTS GetBufferSizes(int32_t* a_pi32Send, int32_t* a_pi32Receive);
  EOSSTS SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive);
  // Further sends after the connection was full, and the pause between them.
  int32_t GetRetryCount();
  void SetRetryCount(int32_t a_i32Count);
  int32_t GetRetryDelay();
  void SetRetryDelay(int32_t a_i32DelayMs);
  // major * 100 + minor of the TLS session, 0 without one.
  uint32_t GetTlsVersion();

  // One HTTP or HTTPS request ("GET", "POST", "DELETE"; a JSON body or
  // NULL), waiting for the whole response. With both reply outputs the body
  // (at most 2 MiB; a longer one fails) is handed over, the caller's to free
  // with OsMemFree. The time-out is at least 5000 ms (-1 waits without
  // limit). The two unused arguments stay NULL. OS_STS_SUCCESS done (the
  // status tells the HTTP outcome), OS_STS_FAIL failure or time-out,
  // OS_STS_OFFLINE the HTTP cancelled mark is set, OS_STS_CANCEL cancelled
  // (or another request of the socket still runs, or the socket is going),
  // OS_STS_FILE_ACCESSDENIED the server's certificate was refused.
  EOSSTS HttpRequest(const char* a_szUrl, const char* a_szVerb, const void* a_pvBody, uint32_t a_u32BodyLength,
                     void** a_ppvReply, int32_t* a_pi32ReplyLength, int32_t a_i32TimeoutMs, void* a_pvUnused1,
                     void* a_pvUnused2, int32_t* a_pi32Status);
  // Ends a running request at once (from any thread). Flag 1 also makes
  // every later request answer OS_STS_OFFLINE until HttpCancel(0).
  void HttpCancel(uint8_t a_u8Flag);

 private:
  friend class COsSocketImpl;
  friend struct OsTestAccess;

  COsSocketImpl* GetImpl() const { return m_possocketimpl; }

  COsSocketImpl* m_possocketimpl;
};

// Start-up and shut-down of the socket services.
void OsSocketResolveInetFunctions();
bool OsSocketInitializeStatic();
void OsSocketTerminateStatic();

// As inet_ntop and inet_pton, for AF_INET and AF_INET6.
const char* OsSocketInetNtop(int a_iFamily, const void* a_pvAddress, char* a_szDst, size_t a_sizeDst);
int OsSocketInetPton(int a_iFamily, const char* a_szText, void* a_pvDst);
// The address conversions the library uses (installed by
// OsSocketResolveInetFunctions).
typedef const char* (*OsSocketInetNtopFn)(int, const void*, char*, size_t);
typedef int (*OsSocketInetPtonFn)(int, const char*, void*);
OsSocketInetNtopFn OsSocketGetInetNtop();
OsSocketInetPtonFn OsSocketGetInetPton();

// The first IPv4 address of a name as dotted text (service NULL or "": "80").
EOSSTS OsSocketGetAddrInfo(const char* a_szName, char* a_szAddress, size_t a_sizeAddress, const char* a_szService);
// The host name of a dotted IPv4 address.
EOSSTS OsSocketGetNameInfo(const char* a_szAddress, char* a_szName, size_t a_sizeName);
// The socket type for links to user-interface processes.
EOSSOCKETTYPE OsSocketGetGuiSocketType();

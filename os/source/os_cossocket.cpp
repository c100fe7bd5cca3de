/*
 * Carries byte streams over TCP, optionally under TLS, and passes shared-memory connections on to
 * the ring functions. COsSocket is a thin handle that forwards to COsSocketImpl, whose
 * OsSocketState holds the descriptors, the cancel event, the kept wait sets and the TLS client. A
 * client calls Connect; a server calls SocketCreate, Listen and Accept in that order, after which
 * the accepted connection replaces the listening socket. Reads and writes wait through Select or
 * osp::SocketWait, which also end on a cancel or at the end of the peer process. Disconnect undoes
 * all of it and runs before each new connection.
 */
#include "os_cossocket.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/core/coscfg_read.h"
#include "internal/core/cosimpl.h"
#include "internal/task/cossocket_impl.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossslclient.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "osp_lasterror.h"
#include "osp_process.h"
#include "osp_socket.h"
#include "osp_time.h"

// Errors when the caller wants them, else traces.
#define SOCKLOG(bLog, ...)                \
  do {                                    \
    if (bLog) {                           \
      OSLOG(OS_LOG_ERROR, __VA_ARGS__);   \
    } else {                              \
      OSTRACE(OS_LOG_TRACE, __VA_ARGS__); \
    }                                     \
  } while (0)

// Traces only when the caller wants them.
#define SOCKTRACE(bLog, ...)                      \
  do {                                            \
    if (bLog) OSTRACE(OS_LOG_TRACE, __VA_ARGS__); \
  } while (0)

namespace {

// Taken when the connect time-out is negative; a time-out of 0 is passed on as it is.
constexpr int32_t kConnectDefaultTimeoutMs = 20000;
// The wait of a graceful Disconnect while no configuration is loaded; with one loaded the
// configured delay applies, 3000 ms by default.
constexpr int32_t kCloseDelayNoCfgMs = 5000;
// Stands in for the caller's time-out in Write as soon as a TLS client is attached, both for plain
// data on its way into the session and for the session's raw records.
constexpr int32_t kTlsSendTimeoutMs = 100;

bool s_bStarted = false;
OsSocketInetNtopFn s_pfnInetNtop = nullptr;
OsSocketInetPtonFn s_pfnInetPton = nullptr;
// Null until OsSocketSetHttpTeardown has been called. Disconnect and OsSocketTerminateStatic load
// the pointer once into a local variable, so the pointer they test is the one they call.
std::atomic<void (*)(COsSocketImpl*)> s_pfnHttpRelease{nullptr};
std::atomic<void (*)()> s_pfnHttpTerminate{nullptr};

// The system's conversions with their own results: the destination or NULL;
// 1 parsed, 0 not an address, -1 another family.
const char* SystemInetNtop(int a_iFamily, const void* a_pvAddress, char* a_szDst, size_t a_sizeDst) {
  return osp::InetToText(a_iFamily, a_pvAddress, a_szDst, a_sizeDst) == 0 ? a_szDst : nullptr;
}

int SystemInetPton(int a_iFamily, const char* a_szText, void* a_pvDst) {
  const int iErr = osp::InetFromText(a_iFamily, a_szText, a_pvDst);
  return iErr == 0 ? 1 : (iErr == EINVAL ? 0 : -1);
}

// Leaves the room of a string read as clearing it before the read would:
// what arrived, then zeros to its end. Only the rest is written, so a large
// room is not written twice.
EOSSTS ClearRest(char* a_szBuffer, uint32_t a_u32Size, const uint32_t* a_pu32Read, EOSSTS a_eossts) {
  // The count comes as a pointer because callers put the receive itself into the last argument: it
  // has run by the time this body starts, so the count is read after the receive and not before.
  // With a room of 100 bytes and 30 received, 70 zeros are written from offset 30; after a failed
  // receive with count 0 the whole room is cleared. The cap keeps the subtraction below from
  // wrapping.
  const uint32_t u32Read = *a_pu32Read < a_u32Size ? *a_pu32Read : a_u32Size;
  std::memset(a_szBuffer + u32Read, 0, a_u32Size - u32Read);
  return a_eossts;
}

// A null text or one without a leading number gives port 0. For SocketCreate that means a port
// chosen by the system, which SocketBind reports back.
uint16_t PortFromText(const char* a_szPort) { return static_cast<uint16_t>(a_szPort ? std::atoi(a_szPort) : 0); }

// The port is printed in network order, so on a little-endian machine port 80 (hex 0050) shows as
// 5000.
void TraceAddressLine(uint16_t a_u16Port, uint32_t a_u32AddressNet) {
  OSTRACE(OS_LOG_TRACE, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", osp::kFamilyInet,
          static_cast<unsigned>(osp::PortToNet(a_u16Port)), static_cast<unsigned>(a_u32AddressNet));
}

void ErrorAddressLine(uint16_t a_u16Port, uint32_t a_u32AddressNet) {
  OSLOG(OS_LOG_ERROR, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", osp::kFamilyInet,
        static_cast<unsigned>(osp::PortToNet(a_u16Port)), static_cast<unsigned>(a_u32AddressNet));
}

// The shared-memory and message-queue type a port text names: ';' both
// directions, else the first letter of its file part ('r': this end writes,
// 'w': this end reads); UNDEFINED when it names none.
EOSSOCKETTYPE TypeFromPort(const char* a_szPort, EOSSOCKETTYPE a_eosDuplex, EOSSOCKETTYPE a_eosWrite,
                           EOSSOCKETTYPE a_eosRead) {
  if (a_szPort == nullptr) return OS_SOCKETTYPE_UNDEFINED;
  // Looked for before the path is taken apart, so a pair of names counts as both directions
  // whatever letters the names start with.
  if (std::strchr(a_szPort, ';') != nullptr) return a_eosDuplex;
  const char* szFile = a_szPort;
  // Finds the file part behind the last slash of either kind. "/tmp/r1" leaves "r1" and gives the
  // write type, "/tmp/w1" gives the read type, and "/tmp/" leaves an empty part, which ends as
  // UNDEFINED and makes Connect refuse the port.
  for (const char* sz = a_szPort; *sz; ++sz) {
    if (*sz == '/' || *sz == '\\') szFile = sz + 1;
  }
  if (*szFile == 'r') return a_eosWrite;
  if (*szFile == 'w') return a_eosRead;
  return OS_SOCKETTYPE_UNDEFINED;
}

// Before a descriptor of the socket's waits closes.
void ResetWaits(OsSocketState* a_ps) {
  // The kept sets go on referring to descriptor numbers between calls. The system may hand a
  // closed number out again, so a set that outlived its socket could end up watching something
  // else; hence the reset comes first and the close second.
  for (osp::SocketWaitSet& ospsocketwaitset : a_ps->aospsocketwaitset) ospsocketwaitset.Reset();
}

// What ends a socket's wait besides the socket itself.
enum { kWaitCancel, kWaitPeer, kWaitCallerEvent, kWaitChild };

// The answer of a wait that one of those ended; each takes the cancel.
EOSSTS WaitEndedBy(OsSocketState* a_ps, int a_iKind, bool a_bLog) {
  // The event stays set until it is reset. Taking it here keeps a cancel that arrived together
  // with another ending from breaking the next, unrelated wait.
  a_ps->ospeventCancel.Reset();
  switch (a_iKind) {
    case kWaitCancel: SOCKTRACE(a_bLog, "sock>>> select: we've been cancelled..."); return OS_STS_CANCEL;
    // The caller's own event is answered like an exited process and is logged whatever a_bLog
    // says.
    case kWaitCallerEvent: OSLOG(OS_LOG_ERROR, "sock>>> select: thread wants to exit..."); return OS_STS_PROCESSEXITED;
    // The peer process and the child process of the caller's thread end a wait in the same way.
    default:
      if (a_bLog) OSLOG(OS_LOG_ERROR, "sock>>> select: remote process died...");
      return OS_STS_PROCESSEXITED;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide services.

void OsSocketResolveInetFunctions() {
  if (s_pfnInetNtop != nullptr && s_pfnInetPton != nullptr) return;
  // The system's own conversions are always there on this platform.
  s_pfnInetNtop = SystemInetNtop;
  s_pfnInetPton = SystemInetPton;
}

// Resolves on first use, so the result can be called without a test, as ConnectTcp and
// OsSocketGetAddrInfo do.
OsSocketInetNtopFn OsSocketGetInetNtop() {
  if (s_pfnInetNtop == nullptr) OsSocketResolveInetFunctions();
  return s_pfnInetNtop;
}

OsSocketInetPtonFn OsSocketGetInetPton() {
  if (s_pfnInetPton == nullptr) OsSocketResolveInetFunctions();
  return s_pfnInetPton;
}

bool OsSocketInitializeStatic() {
  // Sockets need no library start here; the mark keeps the start and stop
  // pairing of the callers.
  s_bStarted = true;
  return true;
}

void OsSocketTerminateStatic() {
  s_bStarted = false;
  // Each TLS session reads its client certificate for itself; only the HTTP
  // layer keeps process-wide state, and only once it has been used.
  if (void (*pfn)() = s_pfnHttpTerminate.load()) pfn();
}

// The HTTP layer registers its two callbacks here. pfnRelease then runs in each Disconnect with
// the socket concerned, pfnTerminate in OsSocketTerminateStatic; as long as nothing is registered,
// both places skip the call.
void OsSocketSetHttpTeardown(const OsSocketHttpTeardown& a_teardown) {
  s_pfnHttpRelease.store(a_teardown.pfnRelease);
  s_pfnHttpTerminate.store(a_teardown.pfnTerminate);
}

const char* OsSocketInetNtop(int a_iFamily, const void* a_pvAddress, char* a_szDst, size_t a_sizeDst) {
  if ((a_iFamily != osp::kFamilyInet && a_iFamily != osp::kFamilyInet6) || a_pvAddress == nullptr || a_szDst == nullptr)
    return nullptr;
  if (!OsSocketInitializeStatic()) {
    OSLOG(OS_LOG_ERROR, "OsSocketInitializeStatic failed...");
    return nullptr;
  }
  // The text is built in a local buffer first, so a failed conversion leaves the caller's buffer
  // untouched. If the copy afterwards fails, the answer is null as well.
  char sz[512];
  if (osp::InetToText(a_iFamily, a_pvAddress, sz, sizeof(sz)) != 0) return nullptr;
  if (SStrCpy(a_szDst, a_sizeDst, sz) != 0) return nullptr;
  return a_szDst;
}

// Answers 1 or 0. Unlike SystemInetPton it has no -1: a family other than IPv4 and IPv6 gives 0
// too.
int OsSocketInetPton(int a_iFamily, const char* a_szText, void* a_pvDst) {
  if ((a_iFamily != osp::kFamilyInet && a_iFamily != osp::kFamilyInet6) || a_szText == nullptr || a_pvDst == nullptr)
    return 0;
  if (!OsSocketInitializeStatic()) {
    OSLOG(OS_LOG_ERROR, "OsSocketInitializeStatic failed...");
    return 0;
  }
  unsigned char au8[16];
  if (osp::InetFromText(a_iFamily, a_szText, au8) != 0) return 0;
  // Copied after a successful parse, 4 bytes for IPv4 and 16 for IPv6, so the destination needs no
  // more room than its family takes and keeps its content when the text is no address.
  std::memcpy(a_pvDst, au8, a_iFamily == osp::kFamilyInet ? 4 : 16);
  return 1;
}

// Looks up one IPv4 address for a name. Success means that the lookup ran, not that it found
// something: without an IPv4 address the status is still OS_STS_SUCCESS and a_szAddress is empty,
// so a caller has to test the text as well, as ConnectTcp does.
EOSSTS OsSocketGetAddrInfo(const char* a_szName, char* a_szAddress, size_t a_sizeAddress, const char* a_szService) {
  if (a_szName == nullptr || *a_szName == '\0' || a_szAddress == nullptr || a_sizeAddress == 0) {
    OSLOG(OS_LOG_ERROR, "bad argument...");
    return OS_STS_FAIL;
  }
  a_szAddress[0] = '\0';
  // No service means "80", while "0" means a lookup without any service; the order of these two
  // lines keeps the cases apart.
  const char* szService = (a_szService == nullptr || *a_szService == '\0') ? "80" : a_szService;
  if (std::strcmp(szService, "0") == 0) szService = nullptr;
  bool bFound = false;
  uint32_t u32AddressNet = 0;
  const int iRc = osp::ResolveInet4(a_szName, szService, &bFound, &u32AddressNet);
  if (iRc != 0) {
    OSTRACE(OS_LOG_TRACE, "GetAddrInfoW failed...%d <%s>", iRc, a_szName);
    return OS_STS_FAIL;
  }
  if (bFound) OsSocketGetInetNtop()(osp::kFamilyInet, &u32AddressNet, a_szAddress, a_sizeAddress);
  return OS_STS_SUCCESS;
}

EOSSTS OsSocketGetNameInfo(const char* a_szAddress, char* a_szName, size_t a_sizeName) {
  uint32_t u32AddressNet = 0;
  // The tests run from left to right and stop at the first failure: the arguments are checked
  // before they are used, and the address is parsed into u32AddressNet before the name lookup
  // needs it. An address that is not IPv4 text therefore fails without a lookup.
  if (!OsSocketInitializeStatic() || a_szAddress == nullptr || a_szName == nullptr || a_sizeName == 0 ||
      OsSocketGetInetPton()(osp::kFamilyInet, a_szAddress, &u32AddressNet) != 1 ||
      osp::NameOfInet4(u32AddressNet, 443, a_szName, a_sizeName) != 0) {
    OSLOG(OS_LOG_ERROR, "getnameinfo failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSOCKETTYPE OsSocketGetGuiSocketType() {
  // 1 picks TCP, and 6, 7 or 8 pick the message queue; any other number, including the default 0,
  // gives shared memory in both directions.
  const int32_t i32 = coscfgread::MainNumber(OS_CFGTAG_FORCEGUISOCKETS, 0);
  if (i32 == 1) return OS_SOCKETTYPE_TCP;
  if (i32 >= 6 && i32 <= 8) return OS_SOCKETTYPE_MESSAGEQUEUEDUPLEX;
  return OS_SOCKETTYPE_SHAREDMEMORYDUPLEX;
}

// ---------------------------------------------------------------------------
// The implementation.

COsSocketImpl::COsSocketImpl() {
  // Without throwing: a failed allocation leaves a null state, which the destructor and
  // MarkDestroying test for.
  m_psocketstate = new (std::nothrow) OsSocketState();
  if (m_psocketstate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  OsSocketState* ps = m_psocketstate;
  ps->i32SendRetryCount = 8;
  ps->i32SendRetryDelayMs = 100;
  ps->eossockettype = OS_SOCKETTYPE_UNDEFINED;
  ps->i32PollIntervalMs = 10;
  // 5000 / 10 gives 500 rounds of 10 ms each, five seconds in all. It is computed once here, so a
  // later change of the interval alone would change the total time.
  ps->i32WaitRetries = 5000 / ps->i32PollIntervalMs;
  ps->i32RingSize = 0x20000;
  // -1 stands for "not open" in all three. The zeros of a fresh state would not do, since 0 is a
  // valid descriptor and would be waited on or closed.
  ps->iPeerProcess = -1;
  ps->iListenSocket = -1;
  ps->iDataSocket = -1;
}

COsSocketImpl::~COsSocketImpl() {
  if (m_psocketstate == nullptr) return;
  // Has to come before the delete, since Disconnect finds everything it closes through the state.
  Disconnect(false);
  delete m_psocketstate;
  m_psocketstate = nullptr;
}

// Called by the handle before it deletes this object, so the mark is already set while the
// destructor disconnects.
void COsSocketImpl::MarkDestroying() {
  if (m_psocketstate) m_psocketstate->bDestroying = true;
}

bool COsSocketImpl::IsSharedMemory() const {
  const EOSSOCKETTYPE e = m_psocketstate->eossockettype;
  return e == OS_SOCKETTYPE_SHAREDMEMORYREAD || e == OS_SOCKETTYPE_SHAREDMEMORYWRITE ||
         e == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX;
}

// Runs the TLS start on the TCP connection that is already up. The client gets this socket as its
// transport and is entered in the state only after Initialize has succeeded; from then on Read and
// Write send their data through it. On failure the client is deleted and the TCP connection is
// left open, for Connect to drop.
EOSSTS COsSocketImpl::ConnectTls(int32_t a_i32TlsMode) {
  OsSocketState* ps = m_psocketstate;
  CSSLClient* psslclient = cosimpl::New<CSSLClient>(__FILE__, __LINE__, "CSSLClient", this);
  if (psslclient == nullptr) return OS_STS_FAIL;
  if (!psslclient->HasState()) {
    cosimpl::Delete(psslclient, __FILE__, __LINE__);
    return OS_STS_FAIL;
  }
  const EOSSTS eossts = psslclient->Initialize(ps->szHostName, nullptr, 0);
  if (eossts == OS_STS_SUCCESS) {
    ps->psslclient = psslclient;
    return OS_STS_SUCCESS;
  }
  OSLOG(OS_LOG_ERROR, "Initialize failed...%d", eossts);
  // In these modes Connect goes on in plain text, so the log records which peer was involved and
  // why. The failure text and fingerprint belong to the client and must be read before it is
  // deleted below.
  if (a_i32TlsMode == 0 || a_i32TlsMode == 3) {
    const char* szFingerprint = psslclient->GetPeerFingerprint();
    OSLOG(OS_LOG_ERROR, "sock>>> tls: falling back to plain text for <%s>: %s, SHA-256 %s", ps->szHostName,
          psslclient->GetFailureText(), szFingerprint[0] ? szFingerprint : "(no certificate)");
  }
  cosimpl::Delete(psslclient, __FILE__, __LINE__);
  return OS_STS_FAIL;
}

// The address picks the transport: "@SHAREDMEMORY" and "@MESSAGEQUEUE" take their direction from
// the port text, anything else is TCP. TLS mode 2 demands TLS, 0 and 3 try TLS and fall back to
// plain text, and other modes stay plain. The loop runs at most twice, since the fallback
// continues with mode 1.
EOSSTS COsSocketImpl::Connect(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName,
                              uint64_t a_u64ProcessId, uint8_t a_u8Flags, int32_t a_i32TimeoutMs, bool a_bLogErrors,
                              bool a_bNoDelay, int32_t a_i32TlsMode) {
  OsSocketState* ps = m_psocketstate;
  OSTRACE(OS_LOG_TRACE, "sock>>> <%s> <%s> <%s> %llu %d %d %d", a_szPeerName ? a_szPeerName : "(null)",
          a_szAddress ? a_szAddress : "(null)", a_szPort ? a_szPort : "(null)",
          static_cast<unsigned long long>(a_u64ProcessId), a_u8Flags, a_i32TimeoutMs, a_i32TlsMode);
  // A connection this object still holds is dropped first.
  Disconnect(false);
  int32_t i32TlsMode = a_i32TlsMode;
  for (;;) {
    ps->u8ConnectFlags = a_u8Flags;
    EOSSOCKETTYPE eos = OS_SOCKETTYPE_TCP;
    if (a_szAddress != nullptr && std::strcmp(a_szAddress, "@SHAREDMEMORY") == 0) {
      eos = TypeFromPort(a_szPort, OS_SOCKETTYPE_SHAREDMEMORYDUPLEX, OS_SOCKETTYPE_SHAREDMEMORYWRITE,
                         OS_SOCKETTYPE_SHAREDMEMORYREAD);
    } else if (a_szAddress != nullptr && std::strcmp(a_szAddress, "@MESSAGEQUEUE") == 0) {
      eos = TypeFromPort(a_szPort, OS_SOCKETTYPE_MESSAGEQUEUEDUPLEX, OS_SOCKETTYPE_MESSAGEQUEUEWRITE,
                         OS_SOCKETTYPE_MESSAGEQUEUEREAD);
    }
    if (eos == OS_SOCKETTYPE_UNDEFINED) {
      OSLOG(OS_LOG_ERROR, "bad port...<%s>", a_szPort ? a_szPort : "(null)");
      Disconnect(false);
      return OS_STS_FAIL;
    }
    // Must be set before IsSharedMemory, which decides by the state and not by the local variable.
    ps->eossockettype = eos;
    if (IsSharedMemory()) {
      const EOSSTS eossts = ConnectSharedMemory(a_szAddress, a_szPort, a_szPeerName, a_u64ProcessId);
      // A ring connect that stopped halfway is undone here.
      if (eossts != OS_STS_SUCCESS) Disconnect(false);
      return eossts;
    }
    // What is left at this point are the message-queue types: they are recognised but refused.
    if (eos != OS_SOCKETTYPE_TCP) {
      OSLOG(OS_LOG_ERROR, "Unsupported...%d", eos);
      Disconnect(false);
      return OS_STS_FAIL;
    }
    EOSSTS eossts = ConnectTcp(a_szAddress, a_szPort, a_u64ProcessId, a_i32TimeoutMs, a_bLogErrors, a_bNoDelay);
    // No Disconnect is needed here: ConnectTcp and WaitSocketAfterConnect close everything
    // themselves on each failing path.
    if (eossts != OS_STS_SUCCESS) return eossts;
    if (i32TlsMode != 0 && i32TlsMode != 2 && i32TlsMode != 3) return OS_STS_SUCCESS;
    OSTRACE(OS_LOG_TRACE, "sock>>> calling ConnectTls()...%d", i32TlsMode);
    eossts = ConnectTls(i32TlsMode);
    if (eossts == OS_STS_SUCCESS) return OS_STS_SUCCESS;
    if (i32TlsMode == 2) {
      OSLOG(OS_LOG_ERROR, "sock>>> ConnectTls failed...%d", i32TlsMode);
      Disconnect(false);
      return OS_STS_FAIL;
    }
    // TLS first, then plain: the whole connect again.
    Disconnect(false);
    // The pause before the second connect to the same peer: the configured number, 5000 ms by
    // default, or none when no configuration is loaded.
    osp::SleepMs(coscfgread::Loaded() ? coscfgread::MainNumber(OS_CFGTAG_FORCEDELAYAFTERTLS, 5000) : 0);
    // Mode 1 fails the TLS test above, so the next round returns right after ConnectTcp, whichever
    // way that ends.
    i32TlsMode = 1;
  }
}

// Turns the address into an IPv4 number, opens the socket and sets its options, then creates the
// cancel event, opens the peer process and starts the connect. This order matters: the final wait
// needs the event and the process handle. Option failures are just logged, the other failures
// disconnect and return.
EOSSTS COsSocketImpl::ConnectTcp(const char* a_szAddress, const char* a_szPort, uint64_t a_u64ProcessId,
                                 int32_t a_i32TimeoutMs, bool a_bLogErrors, bool a_bNoDelay) {
  OsSocketState* ps = m_psocketstate;
  const bool bGiven = a_szAddress != nullptr && *a_szAddress != '\0';
  SStrCpy(ps->szHostAddress, sizeof(ps->szHostAddress), bGiven ? a_szAddress : "127.0.0.1");
  SStrCpy(ps->szHostName, sizeof(ps->szHostName), bGiven ? a_szAddress : "localhost");
  // Holds at most 63 characters for the parser. A longer text whose beginning happens to parse is
  // not taken for an address: the comparison below uses the full szHostAddress, finds a difference
  // and goes on to the lookup.
  char szWork[64];
  SStrNcpy(szWork, sizeof(szWork), ps->szHostAddress, sizeof(szWork) - 1);

  if (!OsSocketInitializeStatic()) {
    OSLOG(OS_LOG_ERROR, "sock>>> connect: OsSocketInitializeStatic failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }

  // A name, or an address not in its plain dotted form, is looked up.
  uint32_t u32AddressNet = 0;  // an IPv4 address in network order
  char szCanonical[64] = "";
  const bool bParsed = OsSocketGetInetPton()(osp::kFamilyInet, szWork, &u32AddressNet) == 1;
  if (bParsed) OsSocketGetInetNtop()(osp::kFamilyInet, &u32AddressNet, szCanonical, sizeof(szCanonical));
  if (!bParsed || std::strcmp(szCanonical, ps->szHostAddress) != 0) {
    char szResolved[64] = "";
    if (OsSocketGetAddrInfo(ps->szHostName, szResolved, sizeof(szResolved), a_szPort) != OS_STS_SUCCESS ||
        szResolved[0] == '\0' || OsSocketGetInetPton()(osp::kFamilyInet, szResolved, &u32AddressNet) != 1) {
      // Connecting to 0.0.0.0 would reach this machine: a name that does not
      // resolve fails here.
      SOCKLOG(a_bLogErrors, "sock>>> connect: address lookup failed...<%s>", ps->szHostName);
      Disconnect(false);
      return OS_STS_FAIL;
    }
    // The address becomes the resolved number while szHostName keeps the name as given, because
    // ConnectTls hands that name to the TLS client.
    SStrCpy(ps->szHostAddress, sizeof(ps->szHostAddress), szResolved);
    SStrCpy(szWork, sizeof(szWork), szResolved);
  }

  ps->iDataSocket = osp::SocketTcp();
  if (ps->iDataSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> connect: socket failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  if (coscfgread::MainNumber(OS_CFGTAG_FORCENETKEEPALIVE, 1) != 0 &&
      osp::SocketOptionSet(ps->iDataSocket, osp::SockOption::KeepAlive, 1) != 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> connect: setsockopt(SO_KEEPALIVE) failed...");
  }
  // 0 switches the option off, 1 (the default) leaves it to a_bNoDelay, and a larger number forces
  // it on whatever the caller asked for.
  const int32_t i32NoDelay = coscfgread::MainNumber(OS_CFGTAG_FORCENETNODELAY, 1);
  if ((i32NoDelay > 1 || (i32NoDelay == 1 && a_bNoDelay)) &&
      osp::SocketOptionSet(ps->iDataSocket, osp::SockOption::NoDelay, 1) != 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> connect: setsockopt(TCP_NODELAY) failed...");
  }

  ps->u16Port = PortFromText(a_szPort);
  ps->u32PeerAddressNet = u32AddressNet;
  ps->u16PeerPort = ps->u16Port;
  TraceAddressLine(ps->u16Port, u32AddressNet);

  // Created before the connect starts, because the wait for its outcome listens on this event and
  // Cancel sets it.
  if (!ps->ospeventCancel.Create(true, false)) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: WSACreateEvent failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  ps->iPeerProcess = -1;
  // Process id 0 means no process to watch. Otherwise the end of that process breaks the waits on
  // this socket, and a process that cannot be opened fails the connect.
  if (a_u64ProcessId != 0) {
    ps->iPeerProcess = osp::ProcessOpen(a_u64ProcessId);
    if (ps->iPeerProcess < 0) {
      OSLOG(OS_LOG_ERROR, "sock>>> create: OpenProcess failed...");
      Disconnect(false);
      return OS_STS_FAIL;
    }
  }

  // A negative answer is an immediate failure. Otherwise the outcome is still open and is settled
  // by the wait that follows.
  if (osp::SocketConnect(ps->iDataSocket, u32AddressNet, ps->u16Port) < 0) {
    SOCKLOG(a_bLogErrors, "sock>>> connect: WSAConnect failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  return WaitSocketAfterConnect(a_i32TimeoutMs, a_bLogErrors);
}

// SocketWait answers 0 for the socket, n for entry n-1 of aiFds, and -1 for the time-out. So 1 is
// the cancel and 2 the peer process, which can come up only when a process was opened, since
// iCount is 1 without one. Everything but a finished connect leaves the switch and shares the
// Disconnect at the end.
EOSSTS COsSocketImpl::WaitSocketAfterConnect(int32_t a_i32TimeoutMs, bool a_bLogErrors) {
  OsSocketState* ps = m_psocketstate;
  int aiFds[2] = {ps->ospeventCancel.Fd(), ps->iPeerProcess};
  const int iCount = ps->iPeerProcess >= 0 ? 2 : 1;
  const int32_t i32Timeout = a_i32TimeoutMs < 0 ? kConnectDefaultTimeoutMs : a_i32TimeoutMs;
  uint32_t u32Found = 0;
  const int iRc = osp::SocketWait(ps->iDataSocket, osp::kSockWrite, &u32Found, aiFds, iCount, i32Timeout);
  EOSSTS eossts = OS_STS_FAIL;
  switch (iRc) {
    case 0: {
      // The wait ends for a refused or broken connect as well: only the
      // socket's own error tells which it was.
      const int iError = osp::SocketPendingError(ps->iDataSocket);
      if (iError == 0 && (u32Found & osp::kSockWrite) != 0) {
        OSTRACE(OS_LOG_TRACE, "sock>>> WSAConnect succeeded...");
        // A cancel set while the connect was finishing is dropped, or the first read on the new
        // connection would end on it.
        ps->ospeventCancel.Reset();
        return OS_STS_SUCCESS;
      }
      // Keeps the socket's own error as the last error before Disconnect closes the socket;
      // without a positive one the current last error stays.
      osp::SetLastError(iError > 0 ? static_cast<uint32_t>(iError) : osp::GetLastError());
      SOCKLOG(a_bLogErrors, "sock>>> WSAConnect failed...%d", iError);
      if (a_bLogErrors) ErrorAddressLine(ps->u16Port, ps->u32PeerAddressNet);
      eossts = OS_STS_FAIL;
      break;
    }
    case 1:
      OSLOG(OS_LOG_ERROR, "sock>>> WSAConnect canceled...");
      ErrorAddressLine(ps->u16Port, ps->u32PeerAddressNet);
      eossts = OS_STS_CANCEL;
      break;
    case 2:
      OSLOG(OS_LOG_ERROR, "sock>>> WSAConnect process exited...");
      ErrorAddressLine(ps->u16Port, ps->u32PeerAddressNet);
      eossts = OS_STS_PROCESSEXITED;
      break;
    case -1:
      SOCKLOG(a_bLogErrors, "sock>>> WSAConnect timed out (device not found)...");
      if (a_bLogErrors) {
        ErrorAddressLine(ps->u16Port, ps->u32PeerAddressNet);
      } else {
        TraceAddressLine(ps->u16Port, ps->u32PeerAddressNet);
      }
      eossts = OS_STS_TIMEOUT;
      break;
    default:
      OSLOG(OS_LOG_ERROR, "sock>>> WSAConnect failed...%d", iRc);
      ErrorAddressLine(ps->u16Port, ps->u32PeerAddressNet);
      eossts = OS_STS_FAIL;
      break;
  }
  Disconnect(false);
  return eossts;
}

// First step of a server. The type is taken from the caller and not from the port text as in
// Connect, and a connection still held is dropped. For TCP the socket is bound but does not listen
// yet. Names are not looked up here: the address must be a dotted IPv4 address, or empty for
// 127.0.0.1.
EOSSTS COsSocketImpl::SocketCreate(const char* a_szAddress, const char* a_szPort, EOSSOCKETTYPE a_eossockettype,
                                   const char* a_szPeerName) {
  OsSocketState* ps = m_psocketstate;
  if (a_szPort == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szPort is null...");
    return OS_STS_FAIL;
  }
  Disconnect(false);
  ps->eossockettype = a_eossockettype;
  if (IsSharedMemory()) {
    const EOSSTS eossts = CreateSharedMemory(a_szAddress, a_szPort, a_szPeerName);
    if (eossts != OS_STS_SUCCESS) Disconnect(false);
    return eossts;
  }
  if (a_eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", a_eossockettype);
    Disconnect(false);
    return OS_STS_FAIL;
  }
  const bool bGiven = a_szAddress != nullptr && *a_szAddress != '\0';
  SStrCpy(ps->szHostAddress, sizeof(ps->szHostAddress), bGiven ? a_szAddress : "127.0.0.1");
  char szWork[64];
  SStrNcpy(szWork, sizeof(szWork), ps->szHostAddress, sizeof(szWork) - 1);
  if (!OsSocketInitializeStatic()) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: OsSocketInitializeStatic failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  // An address that does not parse would bind every interface: refused.
  uint32_t u32AddressNet = 0;  // an IPv4 address in network order
  if (OsSocketGetInetPton()(osp::kFamilyInet, szWork, &u32AddressNet) != 1) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: bad address...<%s>", szWork);
    Disconnect(false);
    return OS_STS_FAIL;
  }
  ps->iListenSocket = osp::SocketTcp();
  if (ps->iListenSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: socket failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  ps->u16Port = PortFromText(a_szPort);
  TraceAddressLine(ps->u16Port, u32AddressNet);
  ps->u32PeerAddressNet = u32AddressNet;
  ps->u16PeerPort = ps->u16Port;
  uint16_t u16Bound = 0;
  if (!osp::SocketBind(ps->iListenSocket, u32AddressNet, ps->u16Port, &u16Bound)) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: bind failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  // When the port text gave 0, the system has picked a port. Storing the bound one lets GetAddress
  // report the number that clients have to connect to.
  ps->u16Port = u16Bound;
  ps->u16PeerPort = u16Bound;
  if (!ps->ospeventCancel.Create(true, false)) {
    OSLOG(OS_LOG_ERROR, "sock>>> create: WSACreateEvent failed...");
    Disconnect(false);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Needs a preceding SocketCreate for TCP; without a listening socket it answers OS_STS_BADARG.
// Shared memory has no such step and succeeds at once.
EOSSTS COsSocketImpl::Listen(int32_t a_i32Backlog) {
  OsSocketState* ps = m_psocketstate;
  if (IsSharedMemory()) return OS_STS_SUCCESS;
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  if (ps->iListenSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> listen: must call SocketCreate() first...");
    return OS_STS_BADARG;
  }
  if (!osp::SocketListen(ps->iListenSocket, a_i32Backlog)) {
    OSLOG(OS_LOG_ERROR, "sock>>> listen: listen failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Waits for a client and turns the server object into the connection with it. With time-out 0
// there is no wait: the accept is tried directly and fails if it gets no connection.
EOSSTS COsSocketImpl::Accept(int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possync) {
  OsSocketState* ps = m_psocketstate;
  if (IsSharedMemory()) {
    const EOSSOCKETTYPE eos =
        ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX ? OS_SOCKETTYPE_SHAREDMEMORYREAD : ps->eossockettype;
    return Accept(eos, a_i32TimeoutMs, a_posthread);
  }
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  if (ps->iListenSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> accept: must call SocketCreate() first...");
    return OS_STS_BADARG;
  }
  if (a_i32TimeoutMs != 0) {
    // The value going in tells Select what to wait for, here a client on the listening socket.
    uint32_t u32Read = kOsSockSelectAccept;
    const EOSSTS eossts = Select(&u32Read, nullptr, nullptr, a_i32TimeoutMs, a_posthread, a_possync, true);
    if (eossts == OS_STS_TIMEOUT) {
      OSLOG(OS_LOG_ERROR, "Select timeout on %d...", ps->u16Port);
      return eossts;
    }
    if (eossts == OS_STS_PROCESSEXITED) {
      OSLOG(OS_LOG_ERROR, "Select failed when process exited on %d...", ps->u16Port);
      return eossts;
    }
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "Select failed on %d...", ps->u16Port);
      return eossts;
    }
  }
  uint32_t u32Address = 0;
  uint16_t u16Port = 0;
  const int iSocket = osp::SocketAccept(ps->iListenSocket, &u32Address, &u16Port);
  if (iSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> accept: accept failed...");
    return OS_STS_FAIL;
  }
  ps->u32PeerAddressNet = u32Address;
  ps->u16PeerPort = u16Port;
  if (coscfgread::MainNumber(OS_CFGTAG_FORCENETKEEPALIVE, 1) != 0 &&
      osp::SocketOptionSet(iSocket, osp::SockOption::KeepAlive, 1) != 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> accept: setsockopt(SO_KEEPALIVE) failed...");
  }
  // One connection per server object: it becomes that connection.
  ResetWaits(ps);
  osp::SocketShutdown(ps->iListenSocket, 2);
  osp::SocketClose(ps->iListenSocket);
  ps->iListenSocket = -1;
  // Select and the buffer-size methods prefer the data socket, so from here on they work on the
  // connection.
  ps->iDataSocket = iSocket;
  // Tested after the swap. On this answer the accepted connection stays in the object until
  // Disconnect or the destructor closes it.
  if (a_posthread != nullptr && !a_posthread->IsProcessAlive()) {
    OSLOG(OS_LOG_ERROR, "sock>>> accept: process exited...");
    return OS_STS_PROCESSEXITED;
  }
  return OS_STS_SUCCESS;
}

// Waits until the socket is ready or something else ends the wait. *a_pu32Read goes both ways: on
// entry it chooses between accept, connect and plain read, so it has to be initialised; on return
// it holds the events found. The write and exception values are output only. The status tells a
// cancel, an exited process, a time-out and a lost connection apart.
EOSSTS COsSocketImpl::Select(uint32_t* a_pu32Read, uint32_t* a_pu32Write, uint32_t* a_pu32Exception,
                             int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possync, bool a_bLog) {
  OsSocketState* ps = m_psocketstate;
  if (IsSharedMemory()) return OS_STS_SUCCESS;
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  // Before Accept there is just the listening socket; afterwards, and on a client, the data socket
  // counts.
  const int iSocket = ps->iDataSocket >= 0 ? ps->iDataSocket : ps->iListenSocket;
  if (iSocket < 0) {
    if (a_bLog) OSLOG(OS_LOG_ERROR, "sock>>> select: must open a socket first...");
    return OS_STS_BADARG;
  }

  uint32_t u32Wanted = 0;
  uint32_t u32ReadKind = kOsSockEvRead;
  if (a_pu32Read != nullptr) {
    if (*a_pu32Read == kOsSockSelectAccept) {
      u32ReadKind = kOsSockEvAccept;
      u32Wanted |= osp::kSockRead;
    } else if (*a_pu32Read == kOsSockSelectConnect) {
      u32ReadKind = kOsSockEvConnect;
      u32Wanted |= osp::kSockWrite;
    } else {
      u32Wanted |= osp::kSockRead;
    }
    *a_pu32Read = 0;
  }
  if (a_pu32Write != nullptr) {
    u32Wanted |= osp::kSockWrite;
    *a_pu32Write = 0;
  }
  if (a_pu32Exception != nullptr) *a_pu32Exception = 0;

  // What else ends the wait, in the order of the kinds.
  int aiFds[4];
  // Runs parallel to aiFds. The entries present depend on the call, so the position alone does not
  // tell what ended the wait: with no peer process but a caller's event, answer 2 is entry 1,
  // kWaitCallerEvent. Four places cover the cancel, the peer, the caller's event and the child.
  int aiKinds[4];
  int iCount = 0;
  aiFds[iCount] = ps->ospeventCancel.Fd();
  aiKinds[iCount++] = kWaitCancel;
  if (ps->iPeerProcess >= 0) {
    aiFds[iCount] = ps->iPeerProcess;
    aiKinds[iCount++] = kWaitPeer;
  }
  if (a_possync != nullptr && a_possync->GetHandle() > 0) {
    aiFds[iCount] = a_possync->GetHandle();
    aiKinds[iCount++] = kWaitCallerEvent;
  }
  if (a_posthread != nullptr && a_posthread->GetProcess() != 0) {
    aiFds[iCount] = static_cast<int>(a_posthread->GetProcess());
    aiKinds[iCount++] = kWaitChild;
  }

  // A socket stays ready to send after its peer process has gone: a write
  // wait asks after the process first, in the same wait.
  const int iFirst = a_pu32Read == nullptr && ps->iPeerProcess >= 0 ? 1 : -1;
  uint32_t u32Found = 0;
  // The socket's own waits, with nothing of the caller's in them, keep
  // their descriptors between calls.
  const bool bOwnWait = iCount == (ps->iPeerProcess >= 0 ? 2 : 1);
  // Read and write waits have a kept set each. A caller's event or child process raises iCount
  // above the socket's own entries, for example from 2 to 3, and the wait then takes the one-off
  // SocketWait instead.
  osp::SocketWaitSet& ospsocketwaitset =
      ps->aospsocketwaitset[a_pu32Read != nullptr ? OsSocketState::kWaitRead : OsSocketState::kWaitWrite];
  const int iRc = bOwnWait ? ospsocketwaitset.Wait(iSocket, u32Wanted, &u32Found, aiFds, iCount, a_i32TimeoutMs, iFirst)
                           : osp::SocketWait(iSocket, u32Wanted, &u32Found, aiFds, iCount, a_i32TimeoutMs, iFirst);
  if (iRc == 0) {
    const bool bClosed = (u32Found & osp::kSockClosed) != 0;
    if (bClosed) {
      // The peer's end alone, with nothing left to read, ends the stream now
      // and on every later wait.
      const bool bDataWait = a_pu32Read != nullptr && u32ReadKind == kOsSockEvRead;
      const bool bBroken =
          (u32Found & osp::kSockError) != 0 || (a_pu32Read == nullptr && (u32Found & osp::kSockWrite) == 0);
      // A data wait ends the stream once nothing is pending: with 10 bytes left after the peer
      // closed, the read event is still reported and the next wait after reading them answers
      // OFFLINE. Other waits need an error, or for a write wait the lack of room to write, because
      // a peer that has closed its sending side may still receive.
      if ((bDataWait && osp::SocketPending(iSocket) <= 0) || (!bDataWait && bBroken)) {
        SOCKTRACE(a_bLog, "sock>>> select: the socket isn't there anymore...");
        return OS_STS_OFFLINE;
      }
    }
    if (a_pu32Read != nullptr) {
      const uint32_t u32ReadFound = u32ReadKind == kOsSockEvConnect ? osp::kSockWrite : osp::kSockRead;
      if (u32Found & u32ReadFound) *a_pu32Read |= u32ReadKind;
      // The close is reported beside the data, so a caller can read what is left and still learn
      // that the end has come.
      if (bClosed) *a_pu32Read |= kOsSockEvClose;
    }
    if (a_pu32Write != nullptr) {
      if (u32Found & osp::kSockWrite) *a_pu32Write |= kOsSockEvWrite;
      if (bClosed) *a_pu32Write |= kOsSockEvClose;
    }
    if (a_pu32Exception != nullptr && bClosed) *a_pu32Exception = kOsSockEvClose;
    return OS_STS_SUCCESS;
  }
  // Answers 1 to iCount name the entry that ended the wait, counted from 1.
  if (iRc >= 1 && iRc <= iCount) return WaitEndedBy(ps, aiKinds[iRc - 1], a_bLog);
  // A time-out on a write wait is a success marked kOsSockWriteTimedOut, so such a caller must
  // look at the value and not just at the status. Without a write argument the answer is
  // OS_STS_TIMEOUT.
  if (iRc == -1) {
    if (a_pu32Write != nullptr) {
      OSTRACE(OS_LOG_TRACE, "sock>>> select: select timeout on write (this is okay)...");
      *a_pu32Write = kOsSockWriteTimedOut;
      return OS_STS_SUCCESS;
    }
    OSTRACE(OS_LOG_TRACE, "sock>>> select: select timeout...");
    return OS_STS_TIMEOUT;
  }
  if (a_bLog) OSLOG(OS_LOG_ERROR, "sock>>> select: WSAWaitForMultipleEvents failed...%d", iRc);
  return OS_STS_FAIL;
}

// Receives one portion, which may be shorter than the room. Data of a TLS session comes from the
// client unless a_bRaw asks for the bytes on the socket itself; shared memory comes from the ring.
// Over TCP a cancel is answered as OS_STS_OFFLINE, so a caller sees a lost connection.
EOSSTS COsSocketImpl::Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                           int32_t a_i32WaitMode, COsThread* a_posthread, COsSync* a_possync, bool a_bLog, bool a_bRaw,
                           bool a_bCleared) {
  OsSocketState* ps = m_psocketstate;
  if (a_pu32Read != nullptr) *a_pu32Read = 0;
  if (ps->psslclient != nullptr && !a_bRaw) {
    return ps->psslclient->RecvPartial(a_pvBuffer, a_u32Size, a_pu32Read, a_i32TimeoutMs, a_i32WaitMode, a_posthread,
                                       a_possync, a_bLog);
  }
  if (ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYREAD || ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX) {
    if (a_pvBuffer == nullptr || a_u32Size == 0) {
      OSLOG(OS_LOG_ERROR, "sock>>> read: bad argument...");
      return OS_STS_FAIL;
    }
    return RingRead(a_pvBuffer, a_u32Size, a_pu32Read, a_i32TimeoutMs);
  }
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  if (ps->iDataSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> read: must open a socket first...");
    return OS_STS_BADARG;
  }
  if (a_pvBuffer == nullptr || a_u32Size == 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> read: bad argument...");
    return OS_STS_FAIL;
  }
  // A read that would block with time-out 0 waits (without limit, but
  // cancellable) instead of spinning on the receive.
  int32_t i32Timeout = a_i32TimeoutMs;
  for (int32_t i32Round = 0;; ++i32Round) {
    if (i32Timeout != 0) {
      OSTRACE(OS_LOG_TRACE, ">>> socket Select(read,%d,%d,%d)", i32Timeout, a_i32WaitMode, i32Round);
      uint32_t u32Read = 0;
      uint32_t u32Exception = 0;
      const EOSSTS eossts = Select(&u32Read, nullptr, &u32Exception, i32Timeout, a_posthread, a_possync, a_bLog);
      if (eossts == OS_STS_TIMEOUT) {
        OSLOG(OS_LOG_ERROR, "Select timeout on %d...%d %d", ps->u16Port, a_i32WaitMode, i32Timeout);
        return eossts;
      }
      if (eossts == OS_STS_CANCEL) {
        OSLOG(OS_LOG_ERROR, "Cancel on %d...%d %d, turning it into a disconnect...", ps->u16Port, a_i32WaitMode,
              i32Timeout);
        return OS_STS_OFFLINE;
      }
      if (eossts != OS_STS_SUCCESS) {
        if (a_bLog) {
          OSTRACE(OS_LOG_TRACE, "Select failed on %d...%d", ps->u16Port, eossts);
        } else {
          OSLOG(OS_LOG_ERROR, "Select failed on %d...%d", ps->u16Port, eossts);
        }
        return eossts;
      }
      // Woken without data and without an exception: the loop waits again, with the full time-out
      // counted anew.
      if ((u32Read & kOsSockEvRead) == 0) {
        if (u32Exception != 0) {
          OSLOG(OS_LOG_ERROR, "Exception on %d...%d %d, turning it into a disconnect...", ps->u16Port, a_i32WaitMode,
                i32Timeout);
          return OS_STS_OFFLINE;
        }
        OSTRACE(OS_LOG_TRACE, "Select was triggered, but said it didn't have any data on %d...%d", ps->u16Port,
                a_i32WaitMode);
        continue;
      }
    }
    // The whole room is cleared before the receive unless a_bCleared is set. ReadString sets it,
    // because ClearRest writes the zeros behind the received data afterwards.
    if (!a_bCleared) std::memset(a_pvBuffer, 0, a_u32Size);
    // The result is a positive count, 0 when the peer has closed, -1 when nothing is there yet,
    // and something else for a broken socket.
    const ssize_t ss = osp::SocketRecv(ps->iDataSocket, a_pvBuffer, a_u32Size);
    if (ss == 0) {
      OSTRACE(OS_LOG_TRACE, "sock>>> read: remote connection has been closed...");
      return OS_STS_OFFLINE;
    }
    if (ss > 0) {
      if (a_pu32Read != nullptr) *a_pu32Read = static_cast<uint32_t>(ss);
      return OS_STS_SUCCESS;
    }
    if (ss == -1) {
      OSTRACE(OS_LOG_TRACE, ">>> goto RETRY_RECV");
      // Time-out 0 tries the receive once without a wait. If that finds nothing, -1 sends the
      // following rounds through Select, where Cancel can end them.
      if (i32Timeout == 0) i32Timeout = -1;
      continue;
    }
    OSLOG(OS_LOG_ERROR, "sock>>> read: recv failed...");
    return OS_STS_OFFLINE;
  }
}

// Reads the text that is there, up to one byte less than the room, and zeroes the rest. It does
// not collect a complete message: a longer text arrives over several calls. OS_STS_RETRY means
// that nothing was there yet and the connection still stands.
EOSSTS COsSocketImpl::ReadString(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                                 int32_t a_i32WaitMode) {
  OsSocketState* ps = m_psocketstate;
  // ClearRest needs a count even when the caller did not ask for one.
  uint32_t u32Own = 0;
  uint32_t* const pu32Read = a_pu32Read != nullptr ? a_pu32Read : &u32Own;
  *pu32Read = 0;
  if (ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYREAD || ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX) {
    // Room for the terminating zero is kept, as over TCP.
    if (a_szBuffer == nullptr || a_u32Size < 2) {
      OSLOG(OS_LOG_ERROR, "sock>>> readstring: bad argument...%u", a_u32Size);
      return OS_STS_FAIL;
    }
    const EOSSTS eossts =
        ClearRest(a_szBuffer, a_u32Size, pu32Read, RingRead(a_szBuffer, a_u32Size - 1, pu32Read, a_i32TimeoutMs));
    // An empty ring is reported as a retry. Over TCP, by contrast, a time-out of the wait comes
    // back as OS_STS_TIMEOUT.
    return eossts == OS_STS_TIMEOUT ? OS_STS_RETRY : eossts;
  }
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  if (ps->iDataSocket < 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> readstring: must open a socket first...");
    return OS_STS_BADARG;
  }
  // Room for the terminating zero is kept: the text always ends.
  if (a_szBuffer == nullptr || a_u32Size < 2) {
    OSLOG(OS_LOG_ERROR, "sock>>> readstring: bad argument...%u", a_u32Size);
    return OS_STS_FAIL;
  }
  // Decrypted data already kept does not show on the socket.
  if (ps->psslclient != nullptr && ps->psslclient->HasBuffered()) {
    // Waiting on the socket could block here although text is at hand, so the kept data is taken
    // first, with time-out 0.
    return ClearRest(
        a_szBuffer, a_u32Size, pu32Read,
        ps->psslclient->RecvPartial(a_szBuffer, a_u32Size - 1, pu32Read, 0, a_i32WaitMode, nullptr, nullptr, true));
  }
  // Repeats only for wait mode -1 with a time-out other than 0; every other path returns within
  // the first round.
  for (;;) {
    bool bReadable = false;
    if (a_i32TimeoutMs != 0) {
      uint32_t u32Read = 0;
      const EOSSTS eossts = Select(&u32Read, nullptr, nullptr, a_i32TimeoutMs, nullptr, nullptr, true);
      if (eossts == OS_STS_TIMEOUT) {
        OSLOG(OS_LOG_ERROR, "Select timeout on %d...", ps->u16Port);
        return eossts;
      }
      if (eossts != OS_STS_SUCCESS) {
        OSTRACE(OS_LOG_TRACE, "Select failed on %d...", ps->u16Port);
        return eossts;
      }
      bReadable = (u32Read & kOsSockEvRead) != 0;
    }
    // What has arrived is what a receive of the whole room takes: asking for
    // the pending count first only costs a call. Nothing there after all
    // (data behind an urgent byte's mark) is left to the count below.
    if (bReadable && ps->psslclient == nullptr) {
      // Skipped under TLS, where the bytes on the socket are encrypted and have to go through the
      // client.
      const ssize_t ss = osp::SocketRecv(ps->iDataSocket, a_szBuffer, a_u32Size - 1);
      if (ss > 0) {
        *pu32Read = static_cast<uint32_t>(ss);
        return ClearRest(a_szBuffer, a_u32Size, pu32Read, OS_STS_SUCCESS);
      }
      if (ss == 0) {
        OSTRACE(OS_LOG_TRACE, "sock>>> read: remote connection has been closed...");
        return OS_STS_OFFLINE;
      }
      // -1 means that nothing could be taken after all, and the pending count below decides.
      if (ss != -1) {
        OSLOG(OS_LOG_ERROR, "sock>>> read: recv failed...");
        return OS_STS_OFFLINE;
      }
    }
    const int iPending = osp::SocketPending(ps->iDataSocket);
    if (iPending < 0) {
      OSLOG(OS_LOG_ERROR, "sock>>> readstring: ioctlsocket failed...");
      return OS_STS_OFFLINE;
    }
    if (iPending == 0 && bReadable) {
      // Data behind an urgent byte's mark is readable while the pending
      // count says none; asking again would find the same.
      return ClearRest(a_szBuffer, a_u32Size, pu32Read,
                       Read(a_szBuffer, a_u32Size - 1, pu32Read, a_i32TimeoutMs, a_i32WaitMode, nullptr, nullptr, true,
                            false, true));
    }
    if (iPending > 0) {
      // With 5000 bytes pending and a room of 1024, 1023 are asked for: the last byte stays free
      // for the zero, and the remainder waits for the next call.
      uint32_t u32Want = static_cast<uint32_t>(iPending);
      if (u32Want > a_u32Size - 1) {
        OSTRACE(OS_LOG_TRACE, "sock>>> readstring: reading requested %d bytes instead of available %d",
                static_cast<int>(a_u32Size - 1), iPending);
        u32Want = a_u32Size - 1;
      }
      // Time-out 0 is enough, as the data has already arrived. Read goes through the TLS client
      // when there is one, since a_bRaw is false.
      return ClearRest(a_szBuffer, a_u32Size, pu32Read,
                       Read(a_szBuffer, u32Want, pu32Read, 0, a_i32WaitMode, nullptr, nullptr, true, false, true));
    }
    // Nothing pending: a peer that has gone answers so at once, also when
    // the caller does not wait.
    uint32_t u32Found = 0;
    // Asks for no event and waits no time, so just the state of the connection comes back. The
    // pending count is taken again because the last data may have arrived together with the close,
    // after the first count.
    if (osp::SocketWait(ps->iDataSocket, 0, &u32Found, nullptr, 0, 0) == 0 && (u32Found & osp::kSockClosed) != 0 &&
        osp::SocketPending(ps->iDataSocket) <= 0) {
      OSTRACE(OS_LOG_TRACE, "sock>>> select: the socket isn't there anymore...");
      return OS_STS_OFFLINE;
    }
    // Wait mode -1 gives up the processor briefly and starts over instead of handing the retry to
    // the caller.
    if (a_i32WaitMode == -1 && a_i32TimeoutMs != 0) {
      osp::SleepMs(0);
      continue;
    }
    OSTRACE(OS_LOG_TRACE, "sock>>> readstring: ioctlsocket says no data, ask for a retry");
    return OS_STS_RETRY;
  }
}

// Sends the data by one of three routes: through the TLS client, into the ring, or over TCP by
// SendAll. The wait beforehand mainly detects a cancel or a dead peer process; a lack of room does
// not stop the send, because SendAll has its own retries. A cancel is answered as OS_STS_OFFLINE.
EOSSTS COsSocketImpl::Write(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
                            COsThread* a_posthread, bool a_bLog, bool a_bRaw) {
  OsSocketState* ps = m_psocketstate;
  if (a_pu32Written != nullptr) *a_pu32Written = 0;
  if (ps->psslclient != nullptr && !a_bRaw) {
    return ps->psslclient->SendPartial(a_pvData, a_u32Length, a_pu32Written, kTlsSendTimeoutMs, a_posthread, a_bLog);
  }
  // The raw records of a TLS session wait at most this long for room.
  if (ps->psslclient != nullptr) a_i32TimeoutMs = kTlsSendTimeoutMs;
  if (ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYWRITE || ps->eossockettype == OS_SOCKETTYPE_SHAREDMEMORYDUPLEX) {
    // The ring gets -1 and not the caller's time-out.
    return RingWrite(a_pvData, a_u32Length, a_pu32Written, -1);
  }
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsuppported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  if (ps->iDataSocket < 0) {
    if (a_bLog) OSLOG(OS_LOG_ERROR, "sock>>> write: must open a socket first...");
    return OS_STS_BADARG;
  }
  // A null pointer with length 0 passes: SendAll then has nothing to do and answers success with 0
  // bytes written. WriteString relies on this for a null text.
  if (a_pvData == nullptr && a_u32Length != 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> write: bad argument...");
    return OS_STS_FAIL;
  }
  // A wait of no time finds the socket ready or not and the send goes on
  // either way; a broken socket fails the send with the wait's answer. So
  // only the watched process and the cancel are asked after, the process
  // first, on a kept set without the socket, where nothing is ready to be
  // polled again. Without a process the send alone answers the same (its
  // own retries watch the cancel): a log line costs one call, not two.
  if (a_i32TimeoutMs == 0) {
    if (ps->iPeerProcess >= 0) {
      const int aiFds[2] = {ps->ospeventCancel.Fd(), ps->iPeerProcess};
      // The answers count as in Select: 1 is the cancel, 2 the peer process. The closing argument
      // 1 is the index of the process in aiFds, which is asked after first. When neither has
      // happened, control falls through to the send.
      const int iRc = ps->aospsocketwaitset[OsSocketState::kWaitWriteCheck].Wait(-1, 0, nullptr, aiFds, 2, 0, 1);
      if (iRc == 1) {
        WaitEndedBy(ps, kWaitCancel, a_bLog);  // takes the cancel
        if (a_bLog) OSLOG(OS_LOG_ERROR, "Cancel on %d, turning it into a disconnect...", ps->u16Port);
        return OS_STS_OFFLINE;
      }
      if (iRc == 2) return WaitEndedBy(ps, kWaitPeer, a_bLog);
      if (iRc == -2) {
        if (a_bLog) OSLOG(OS_LOG_ERROR, "sock>>> select: WSAWaitForMultipleEvents failed...%d", iRc);
        return OS_STS_FAIL;
      }
    }
    return SendAll(static_cast<const uint8_t*>(a_pvData), a_u32Length, a_pu32Written, a_bLog);
  }
  uint32_t u32Write = 0;
  const EOSSTS eossts = Select(nullptr, &u32Write, nullptr, a_i32TimeoutMs, nullptr, nullptr, a_bLog);
  if (eossts == OS_STS_CANCEL) {
    if (a_bLog) OSLOG(OS_LOG_ERROR, "Cancel on %d, turning it into a disconnect...", ps->u16Port);
    return OS_STS_OFFLINE;
  }
  // A time-out is let through. Select reports one on a write wait as success anyway, and the send
  // then shows whether there is room.
  if (eossts != OS_STS_SUCCESS && eossts != OS_STS_TIMEOUT) {
    SOCKTRACE(a_bLog, "Select failed on %d...%d", ps->u16Port, eossts);
    return eossts;
  }
  return SendAll(static_cast<const uint8_t*>(a_pvData), a_u32Length, a_pu32Written, a_bLog);
}

// Keeps sending from the offset reached. Of 10000 bytes a first send may take 6000; the next
// starts at 6000 with 4000 to go. a_pu32Written is set on each way out, so after a failure the
// caller knows how much has left.
EOSSTS COsSocketImpl::SendAll(const uint8_t* a_pu8Data, uint32_t a_u32Length, uint32_t* a_pu32Written, bool a_bLog) {
  OsSocketState* ps = m_psocketstate;
  uint32_t u32Sent = 0;
  int32_t i32Retry = 0;
  EOSSTS eossts = OS_STS_SUCCESS;
  // A send may take part of the data: the rest goes on until all is out.
  // The retries count sends that found no room at all since the last
  // progress.
  while (u32Sent < a_u32Length) {
    const ssize_t ss = osp::SocketSend(ps->iDataSocket, a_pu8Data + u32Sent, a_u32Length - u32Sent);
    if (ss > 0) {
      u32Sent += static_cast<uint32_t>(ss);
      i32Retry = 0;
      continue;
    }
    // -2 is a broken socket and ends at once. Otherwise the count is tested before the pause: with
    // the default of 8, pauses follow the failed sends at counts 0 to 8, nine in all, and the
    // tenth failure in a row gives OFFLINE after roughly 0.9 seconds.
    if (ss == -2 || i32Retry > ps->i32SendRetryCount) {
      eossts = OS_STS_OFFLINE;
      break;
    }
    OSTRACE(OS_LOG_TRACE, "sock>>> write: send failed WSAEWOULDBLOCK. Sleep (%d) and retry again (%d)",
            ps->i32SendRetryDelayMs, i32Retry);
    // The pause ends early when there is room again, on Cancel and at the
    // peer process's end.
    const int aiFds[2] = {ps->ospeventCancel.Fd(), ps->iPeerProcess};
    uint32_t u32Found = 0;
    // The process entry is left out of the count when it is -1.
    const int iRc = osp::SocketWait(ps->iDataSocket, osp::kSockWrite, &u32Found, aiFds, ps->iPeerProcess >= 0 ? 2 : 1,
                                    ps->i32SendRetryDelayMs);
    if (iRc == 1) {
      ps->ospeventCancel.Reset();
      if (a_bLog) OSLOG(OS_LOG_ERROR, "Cancel on %d, turning it into a disconnect...", ps->u16Port);
      eossts = OS_STS_OFFLINE;
      break;
    }
    if (iRc == 2) {
      if (a_bLog) OSLOG(OS_LOG_ERROR, "sock>>> select: remote process died...");
      ps->ospeventCancel.Reset();
      if (a_pu32Written != nullptr) *a_pu32Written = u32Sent;
      return OS_STS_PROCESSEXITED;
    }
    // A close or an error ends the wait immediately without giving room. Sleeping the delay here
    // keeps the retries from being used up in an instant.
    if (iRc == 0 && (u32Found & osp::kSockWrite) == 0) osp::SleepMs(ps->i32SendRetryDelayMs);
    ++i32Retry;
  }
  if (a_pu32Written != nullptr) *a_pu32Written = u32Sent;
  if (eossts != OS_STS_SUCCESS) {
    SOCKLOG(a_bLog, "sock>>> write: send failed...<%u of %u>", u32Sent, a_u32Length);
  }
  return eossts;
}

// Ends a wait that another thread is in. For TCP the event stays set until a wait takes it, so a
// cancel that comes between two waits ends the next one. A socket that was never given a type has
// nothing to cancel.
void COsSocketImpl::Cancel() {
  OsSocketState* ps = m_psocketstate;
  switch (ps->eossockettype) {
    case OS_SOCKETTYPE_UNDEFINED: return;
    case OS_SOCKETTYPE_TCP: ps->ospeventCancel.Set(); return;
    case OS_SOCKETTYPE_SHAREDMEMORYREAD:
    case OS_SOCKETTYPE_SHAREDMEMORYWRITE:
    case OS_SOCKETTYPE_SHAREDMEMORYDUPLEX: SharedCancel(); return;
    default: OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype); return;
  }
}

// Closes whatever is open and can run on an object that holds nothing, which is why Connect and
// SocketCreate start with it. The descriptors go back to -1, but the type stays as it was, so
// later calls still take the branch of the old transport and find no open socket.
void COsSocketImpl::Disconnect(bool a_bGraceful) {
  OsSocketState* ps = m_psocketstate;
  if (ps->psslclient != nullptr) {
    // The peer is told of the end (close-notify) while the socket is there.
    ps->psslclient->Shutdown();
    cosimpl::Delete(ps->psslclient, __FILE__, __LINE__);
    // The TLS shutdown has already told the peer, so the socket is closed without the graceful
    // wait.
    a_bGraceful = false;
  }
  if (ps->eossockettype == OS_SOCKETTYPE_TCP && ps->iDataSocket >= 0) {
    if (a_bGraceful) {
      // 1 ends just the sending side, so the peer sees the end of the data while its own can still
      // arrive; the other branch uses 2 and ends both directions.
      osp::SocketShutdown(ps->iDataSocket, 1);
      Cancel();
      uint32_t u32Read = 0;
      Select(&u32Read, nullptr, nullptr,
             coscfgread::Loaded() ? coscfgread::MainNumber(OS_CFGTAG_FORCENETCLOSEDELAY, 3000) : kCloseDelayNoCfgMs,
             nullptr, nullptr, true);
    } else {
      osp::SocketShutdown(ps->iDataSocket, 2);
      Cancel();
    }
  }
  SharedClose();
  // The HTTP layer gets the socket while its descriptors are still open, and therefore before the
  // closes below.
  if (void (*pfn)(COsSocketImpl*) = s_pfnHttpRelease.load()) pfn(this);
  // The order of the lines from here on counts: first the wait sets, then the event, process and
  // sockets they refer to.
  ResetWaits(ps);
  ps->ospeventCancel.Close();
  if (ps->iPeerProcess >= 0) osp::ProcessClose(ps->iPeerProcess);
  ps->iPeerProcess = -1;
  osp::SocketClose(ps->iListenSocket);
  ps->iListenSocket = -1;
  osp::SocketClose(ps->iDataSocket);
  ps->iDataSocket = -1;
}

// For TCP gives the host address and port: the bound port on a server, the remote one on a client.
// Accept stores the client's address elsewhere, so a server goes on answering its own. Other types
// give the marker Connect understands and the ring names. Either output may be null.
EOSSTS COsSocketImpl::GetAddress(char* a_szAddress, size_t a_sizeAddress, char* a_szPort, size_t a_sizePort) {
  OsSocketState* ps = m_psocketstate;
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    if (ps->eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && ps->eossockettype <= OS_SOCKETTYPE_MESSAGEQUEUEDUPLEX) {
      const bool bQueue = ps->eossockettype >= OS_SOCKETTYPE_MESSAGEQUEUEREAD;
      // Relies on the six types following each other as read, write, duplex, first for shared
      // memory and then for the queue. The queue's write type lies 4 behind the first, 4 % 3 is 1,
      // and with iFirst 3 the name is entry 4.
      const int iKind = (ps->eossockettype - OS_SOCKETTYPE_SHAREDMEMORYREAD) % 3;  // 0 read, 1 write, 2 duplex
      if (a_szAddress != nullptr) SStrCpy(a_szAddress, a_sizeAddress, bQueue ? "@MESSAGEQUEUE" : "@SHAREDMEMORY");
      if (a_szPort != nullptr) {
        const int iFirst = bQueue ? 3 : 0;
        if (iKind == 2) {
          // The ';' between the names is what TypeFromPort reads as both directions, so the text
          // can serve as the port of a matching Connect.
          SStrPrintf(a_szPort, a_sizePort, "%s;%s", ps->aszRingName[iFirst], ps->aszRingName[iFirst + 1]);
        } else {
          SStrCpy(a_szPort, a_sizePort, ps->aszRingName[iFirst + iKind]);
        }
      }
      return OS_STS_SUCCESS;
    }
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  if (a_szAddress != nullptr) SStrCpy(a_szAddress, a_sizeAddress, ps->szHostAddress);
  if (a_szPort != nullptr) SStrPrintf(a_szPort, a_sizePort, "%u", static_cast<unsigned>(ps->u16Port));
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::GetBufferSizes(int32_t* a_pi32Send, int32_t* a_pi32Receive) {
  OsSocketState* ps = m_psocketstate;
  // Zeroed first, so a failure never leaves old numbers; for shared memory and queues the zeros
  // come with a success status.
  if (a_pi32Send) *a_pi32Send = 0;
  if (a_pi32Receive) *a_pi32Receive = 0;
  if (ps->eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && ps->eossockettype <= OS_SOCKETTYPE_MESSAGEQUEUEDUPLEX) {
    return OS_STS_SUCCESS;
  }
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  const int iSocket = ps->iDataSocket >= 0 ? ps->iDataSocket : ps->iListenSocket;
  int iSend = 0;
  int iReceive = 0;
  if (iSocket < 0 || osp::SocketOptionGet(iSocket, osp::SockOption::SendBuffer, &iSend) != 0 ||
      osp::SocketOptionGet(iSocket, osp::SockOption::ReceiveBuffer, &iReceive) != 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> setbuffersizes: getsockopt failed...");
    return OS_STS_FAIL;
  }
  if (a_pi32Send) *a_pi32Send = iSend;
  if (a_pi32Receive) *a_pi32Receive = iReceive;
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive) {
  OsSocketState* ps = m_psocketstate;
  if (ps->eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && ps->eossockettype <= OS_SOCKETTYPE_MESSAGEQUEUEDUPLEX) {
    return OS_STS_SUCCESS;
  }
  if (ps->eossockettype != OS_SOCKETTYPE_TCP) {
    OSLOG(OS_LOG_ALWAYS, "Unsupported...%d", ps->eossockettype);
    return OS_STS_FAIL;
  }
  int32_t i32Send = 0;
  int32_t i32Receive = 0;
  // Used as a test that there is an open socket whose sizes can be read; it has already logged the
  // reason when it fails.
  if (GetBufferSizes(&i32Send, &i32Receive) != OS_STS_SUCCESS) return OS_STS_FAIL;
  const int iSocket = ps->iDataSocket >= 0 ? ps->iDataSocket : ps->iListenSocket;
  // The sizes are set one after the other, so when the receive size is refused the new send size
  // stays in force.
  if (osp::SocketOptionSet(iSocket, osp::SockOption::SendBuffer, a_i32Send) != 0 ||
      osp::SocketOptionSet(iSocket, osp::SockOption::ReceiveBuffer, a_i32Receive) != 0) {
    OSLOG(OS_LOG_ERROR, "sock>>> setbuffersizes: setsockopt failed...");
    return OS_STS_FAIL;
  }
  // Reads the sizes back as a last check that they can be read. They are not compared with the
  // request, since a system may round or adjust them.
  return GetBufferSizes(&i32Send, &i32Receive);
}

int32_t COsSocketImpl::GetRetryCount() { return m_psocketstate->i32SendRetryCount; }
// SendAll tests the count before it pauses, so 0 still allows one pause and a second try, while a
// negative count gives up at the first send without room.
void COsSocketImpl::SetRetryCount(int32_t a_i32Count) { m_psocketstate->i32SendRetryCount = a_i32Count; }
int32_t COsSocketImpl::GetRetryDelay() { return m_psocketstate->i32SendRetryDelayMs; }
void COsSocketImpl::SetRetryDelay(int32_t a_i32DelayMs) { m_psocketstate->i32SendRetryDelayMs = a_i32DelayMs; }
// 0 means that no TLS session is attached, for instance after a fallback to plain text.
uint32_t COsSocketImpl::GetTlsVersion() {
  return m_psocketstate->psslclient ? m_psocketstate->psslclient->GetTlsVersion() : 0;
}

// ---------------------------------------------------------------------------
// The handle.

COsSocket::COsSocket() {
  // When this fails the handle exists without an implementation; the methods below test for that,
  // log it and answer a failure or 0 instead of crashing.
  m_possocketimpl = cosimpl::New<COsSocketImpl>(__FILE__, __LINE__, "COsSocketImpl");
  if (m_possocketimpl == nullptr) OSLOG(OS_LOG_ALWAYS, "OsMemNew failed...");
}

// The mark must be set before the delete, because the implementation's destructor runs Disconnect
// and the state is gone afterwards.
COsSocket::~COsSocket() {
  if (m_possocketimpl == nullptr) return;
  m_possocketimpl->MarkDestroying();
  cosimpl::Delete(m_possocketimpl, __FILE__, __LINE__);  // closes without grace
}

EOSSTS COsSocket::Connect(const char* a_szAddress, const char* a_szPort, const char* a_szPeerName,
                          uint64_t a_u64ProcessId, uint8_t a_u8Flags, int32_t a_i32TimeoutMs, bool a_bLogErrors,
                          bool a_bNoDelay, int32_t a_i32TlsMode) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->Connect(a_szAddress, a_szPort, a_szPeerName, a_u64ProcessId, a_u8Flags, a_i32TimeoutMs, a_bLogErrors,
                    a_bNoDelay, a_i32TlsMode);
}

EOSSTS COsSocket::SocketCreate(const char* a_szAddress, const char* a_szPort, EOSSOCKETTYPE a_eossockettype,
                               const char* a_szPeerName) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->SocketCreate(a_szAddress, a_szPort, a_eossockettype, a_szPeerName);
}

EOSSTS COsSocket::Listen(int32_t a_i32Backlog) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->Listen(a_i32Backlog);
}

// Forwards to the overload that takes a caller's event; that event ends the wait with
// OS_STS_PROCESSEXITED.
EOSSTS COsSocket::Accept(int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possync) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->Accept(a_i32TimeoutMs, a_posthread, a_possync);
}

EOSSTS COsSocket::Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                       int32_t a_i32WaitMode, COsThread* a_posthread, COsSync* a_possync, bool a_bLog) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  // a_bRaw is fixed to false, so a user of the handle gets decrypted data once TLS is up.
  // a_bCleared is left at its default.
  return p->Read(a_pvBuffer, a_u32Size, a_pu32Read, a_i32TimeoutMs, a_i32WaitMode, a_posthread, a_possync, a_bLog,
                 false);
}

EOSSTS COsSocket::ReadString(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                             int32_t a_i32WaitMode) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->ReadString(a_szBuffer, a_u32Size, a_pu32Read, a_i32TimeoutMs, a_i32WaitMode);
}

EOSSTS COsSocket::Write(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
                        COsThread* a_posthread, bool a_bLog) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  // Fixed to not raw as well: with a TLS session attached, the data is handed to it for
  // encryption.
  return p->Write(a_pvData, a_u32Length, a_pu32Written, a_i32TimeoutMs, a_posthread, a_bLog, false);
}

EOSSTS COsSocket::WriteString(const char* a_szText, uint32_t* a_pu32Written, bool a_bLog) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  // The terminating zero is not sent, so the receiver has to find the end of the text by itself. A
  // null text counts as length 0.
  const size_t sizeText = a_szText ? std::strlen(a_szText) : 0;
  // Time-out 0 takes the short path in Write, without a wait for room beforehand.
  return p->Write(a_szText, static_cast<uint32_t>(sizeText), a_pu32Written, 0, nullptr, a_bLog, false);
}

void COsSocket::Cancel() {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...");
  p->Cancel();
}

// The object can be used again afterwards: Connect or SocketCreate set up a new connection in the
// same state.
void COsSocket::Close(bool a_bGraceful) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...");
  p->Disconnect(a_bGraceful);
}

EOSSTS COsSocket::GetAddress(char* a_szAddress, size_t a_sizeAddress, char* a_szPort, size_t a_sizePort) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->GetAddress(a_szAddress, a_sizeAddress, a_szPort, a_sizePort);
}

EOSSTS COsSocket::GetBufferSizes(int32_t* a_pi32Send, int32_t* a_pi32Receive) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->GetBufferSizes(a_pi32Send, a_pi32Receive);
}

EOSSTS COsSocket::SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", OS_STS_FAIL);
  return p->SetBufferSizes(a_i32Send, a_i32Receive);
}

int32_t COsSocket::GetRetryCount() {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", 0);
  // How often in a row SendAll accepts a send without room. The 0 answered without an
  // implementation is also a count that can be set.
  return p->GetRetryCount();
}

void COsSocket::SetRetryCount(int32_t a_i32Count) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...");
  p->SetRetryCount(a_i32Count);
}

int32_t COsSocket::GetRetryDelay() {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", 0);
  return p->GetRetryDelay();
}

void COsSocket::SetRetryDelay(int32_t a_i32DelayMs) {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...");
  // Milliseconds; the longest wait for room between two tries of SendAll, ended early by room, a
  // cancel or the end of the peer process.
  p->SetRetryDelay(a_i32DelayMs);
}

uint32_t COsSocket::GetTlsVersion() {
  COsSocketImpl* p = m_possocketimpl;
  COSIMPL_OR_RETURN(p, OS_LOG_ERROR, "m_possocketimpl is null...", 0);
  // A 0 here can mean a plain connection or a handle without an implementation; the log tells them
  // apart.
  return p->GetTlsVersion();
}

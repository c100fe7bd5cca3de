/*
 * Runs the client side of TLS over a COsSocketImpl and manages certificates and two certificate
 * stores. The session does no socket work of its own here: bytes read from the socket go in
 * through TlsPutInput, and FlushOutput carries what the session produced to the socket.
 * SetAcceptance and SetSelection belong before Initialize, which must succeed before RecvPartial
 * and SendPartial move data; Shutdown ends that phase. The stores are read on first use under one
 * mutex, and the find functions return wrapped copies that the receiver releases with
 * OsCertificateFree.
 */
#include "os_cossslclient.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "internal/core/coscfg_read.h"
#include "internal/task/cossocket_impl.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "osp_lasterror.h"
#include "osp_tls.h"

namespace {

// The read buffer of one raw socket read.
constexpr uint32_t kReceiveBufferSize = 32100;
// The wait for room to send a handshake message.
constexpr int32_t kHandshakeWriteTimeoutMs = 20;
// Applies to each read of the handshake, not to the handshake as a whole: every message that
// arrives starts a new wait.
constexpr int32_t kNegotiationReadTimeoutMs = 10000;
// The schannel protocol bits the setting uses, client and server side.
constexpr int32_t kProtocolsTls10 = 0x40 | 0x80;
constexpr int32_t kProtocolsTls11 = 0x100 | 0x200;
constexpr int32_t kProtocolsTls12 = 0x400 | 0x800;
constexpr int32_t kProtocolsTls13 = 0x1000 | 0x2000;
constexpr int32_t kProtocolsDefault = 0x800;  // TLS 1.2, client side

// Null while no configuration is loaded, which the reader of the certificate setting treats like
// an empty setting.
const char* CfgText(int32_t a_i32Tag) {
  if (!coscfgread::Loaded()) return nullptr;
  return coscfgread::Get(OS_CFGSECTION_MAIN, a_i32Tag);
}

// The protocol versions of ForceTlsProtocols: 0 (or no configuration) is
// TLS 1.2, -1 the provider's defaults; false for a mask that names none.
bool ProtocolVersions(uint32_t* a_pu32Versions) {
  int32_t i32 = coscfgread::MainNumber(OS_CFGTAG_FORCETLSPROTOCOLS, 0);
  *a_pu32Versions = 0;
  // This has to return before the bit tests, because -1 has every bit set and would select all
  // four versions. The result 0 then stands for the provider's defaults.
  if (i32 == -1) return true;
  if (i32 == 0) i32 = kProtocolsDefault;
  // Either bit of a pair, client or server, switches the version on: 0x2800 gives TLS 1.2 and 1.3.
  // A mask such as 0x3 matches no pair, so the result stays 0 and the function returns false.
  if (i32 & kProtocolsTls10) *a_pu32Versions |= osp::kTlsV10;
  if (i32 & kProtocolsTls11) *a_pu32Versions |= osp::kTlsV11;
  if (i32 & kProtocolsTls12) *a_pu32Versions |= osp::kTlsV12;
  if (i32 & kProtocolsTls13) *a_pu32Versions |= osp::kTlsV13;
  return *a_pu32Versions != 0;
}

// The pass phrase does not outlive the key's loading.
void Wipe(std::string* a_pstr) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroes as dead stores.
  // They have to be written before clear(), which sets the size to 0 and would leave the loop
  // nothing to do.
  volatile char* pch = a_pstr->data();
  for (size_t size = 0; size < a_pstr->size(); ++size) pch[size] = 0;
  a_pstr->clear();
}

}  // namespace

OsClientCertificate::~OsClientCertificate() { Wipe(&strPassPhrase); }

// Splits the setting at its first two semicolons into certificate file, key file and pass phrase.
// Later semicolons belong to the phrase: "a.pem;b.key;x;y" gives the phrase "x;y". With "a.pem"
// alone, key and phrase keep what the caller's record held, which is empty for a fresh one.
bool OsClientCertificateRead(const char* a_szTracePrefix, OsClientCertificate* a_pcertificate) {
  const char* szSetting = CfgText(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE);
  if (szSetting == nullptr || szSetting[0] == '\0') return false;
  std::string strSetting = szSetting;
  const size_t sizeKey = strSetting.find(';');
  a_pcertificate->strCertificate = strSetting.substr(0, sizeKey);
  if (sizeKey != std::string::npos) {
    const size_t sizePhrase = strSetting.find(';', sizeKey + 1);
    // For "a.pem;b.key;pw" the semicolons stand at 5 and 11, so the key is the 11 - 5 - 1 = 5
    // characters from 6 on. Without a second semicolon the rest of the setting is the key.
    a_pcertificate->strKey =
        strSetting.substr(sizeKey + 1, sizePhrase == std::string::npos ? std::string::npos : sizePhrase - sizeKey - 1);
    if (sizePhrase != std::string::npos) a_pcertificate->strPassPhrase = strSetting.substr(sizePhrase + 1);
  }
  // This copy of the whole setting contains the pass phrase as well.
  Wipe(&strSetting);
  OSTRACE(OS_LOG_TRACE, "%sclient certificate <%s> key <%s> pass phrase <%s>", a_szTracePrefix,
          a_pcertificate->strCertificate.c_str(),
          a_pcertificate->strKey.empty() ? "(in the certificate file)" : a_pcertificate->strKey.c_str(),
          a_pcertificate->strPassPhrase.empty() ? "(none)" : "****");
  return true;
}

// Owns pcert but has no destructor to release it, so it must end in OsCertificateFree; a plain
// delete would leak the certificate.
struct OsCertificate {
  osp::TlsCert* pcert = nullptr;
  char szName[256] = "";
};

namespace {

// Takes the certificate over (freed when no wrapper can be made).
OsCertificate* Wrap(osp::TlsCert* a_pcert) {
  // Null is passed through, so callers can hand over the result of a copy unchecked and test just
  // the wrapper.
  if (a_pcert == nullptr) return nullptr;
  OsCertificate* poscertificate = new (std::nothrow) OsCertificate();
  if (poscertificate == nullptr) {
    osp::TlsCertFree(a_pcert);
    return nullptr;
  }
  poscertificate->pcert = a_pcert;
  osp::TlsCertAlias(a_pcert, poscertificate->szName, sizeof(poscertificate->szName));
  // ShowCertInfo compares with this exact text to tell that a certificate has no name of its own.
  if (poscertificate->szName[0] == '\0') SStrCpy(poscertificate->szName, sizeof(poscertificate->szName), "<unknown>");
  return poscertificate;
}

}  // namespace

// What a client keeps between calls. Data can flow only while psession is set and bClosed is
// false. The receive buffer is shared by the handshake and RecvPartial and nothing here locks it,
// so two threads must not read through one client at once.
struct OsSslClientState {
  COsSocketImpl* possocketimpl = nullptr;
  osp::TlsSession* psession = nullptr;
  int32_t i32LastError = 0;
  bool bNameMatched = false;
  bool bTrusted = false;
  bool bClosed = true;  // until a handshake succeeds, and again after shut-down
  uint32_t u32TlsVersion = 0;
  OsCertAcceptFn pfnAccept = nullptr;
  OsCertSelectFn pfnSelect = nullptr;
  char szFailure[256] = "";
  char szFingerprint[96] = "";
  uint8_t au8Receive[kReceiveBufferSize];
};

CSSLClient::CSSLClient(COsSocketImpl* a_possocketimpl) {
  m_pstate = new (std::nothrow) OsSslClientState();
  if (m_pstate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  // The socket is borrowed: the destructor frees the session and this state but leaves the socket
  // to its owner.
  m_pstate->possocketimpl = a_possocketimpl;
}

CSSLClient::~CSSLClient() {
  if (m_pstate == nullptr) return;
  // No output is flushed here, so a close-notify reaches the server only if Shutdown ran before.
  osp::TlsFree(m_pstate->psession);
  delete m_pstate;
  m_pstate = nullptr;
}

// Sets up the session, runs the handshake and then judges the server's certificate. Failures after
// the session was created free it and leave the client closed, so another attempt is possible.
// Once it has succeeded, the session stays until the destructor, also after Shutdown, and a second
// call is refused.
EOSSTS CSSLClient::Initialize(const char* a_szServerName, const void* a_pvInitial, uint32_t a_u32Initial) {
  OsSslClientState* ps = m_pstate;
  ps->bNameMatched = false;
  ps->bTrusted = false;
  ps->szFailure[0] = '\0';
  ps->szFingerprint[0] = '\0';
  if (!ps->bClosed || ps->psession != nullptr) {
    OSLOG(OS_LOG_ERROR, "Doing Initialize on a object that hasn't been closed...");
    return OS_STS_FAIL;
  }
  const int32_t i32Level = coscfgread::TlsSecurityLevel();
  osp::TlsOptions tlsoptions;
  tlsoptions.szServerName = a_szServerName ? a_szServerName : "localhost";
  tlsoptions.bStrict = i32Level == 2;
  if (!ProtocolVersions(&tlsoptions.u32Versions)) {
    SStrCpy(ps->szFailure, sizeof(ps->szFailure), "ForceTlsProtocols names no protocol");
    OSLOG(OS_LOG_ERROR, "CreateCredentialsFromCertificate: AcquireCredentialsHandle failed...0x%x <%s>",
          static_cast<unsigned>(coscfgread::MainNumber(OS_CFGTAG_FORCETLSPROTOCOLS, 0)), ps->szFailure);
    return OS_STS_FAIL;
  }
  // The configured client certificate goes with the strict level only: the
  // lower levels offer none.
  OsClientCertificate certificate;
  // The option pointers set below point into this record's strings, so it has to stay alive until
  // TlsCreate has run. Its destructor wipes the pass phrase when Initialize returns.
  if (tlsoptions.bStrict && OsClientCertificateRead("sock>>> tls: ", &certificate)) {
    tlsoptions.szCertificateFile = certificate.strCertificate.c_str();
    tlsoptions.szKeyFile = certificate.strKey.empty() ? nullptr : certificate.strKey.c_str();
    tlsoptions.szPassPhrase = certificate.strPassPhrase.empty() ? nullptr : certificate.strPassPhrase.c_str();
  }
  // Only with a selection callback is the session asked to stop for a certificate; NegotiateLoop
  // answers that stop through GetNewClientCredentials.
  tlsoptions.bSelectCertificate = ps->pfnSelect != nullptr;
  const int iRc = osp::TlsCreate(tlsoptions, &ps->psession, ps->szFailure, sizeof(ps->szFailure));
  if (iRc != 0) {
    ps->i32LastError = iRc;
    OSLOG(OS_LOG_ERROR, "CreateCredentialsFromCertificate: AcquireCredentialsHandle failed...0x%x <%s>",
          static_cast<unsigned>(iRc), ps->szFailure);
    return OS_STS_FAIL;
  }
  // Bytes the caller has already taken from the socket come before anything NegotiateLoop will
  // read, so they must go in first to keep the stream in order.
  if (a_pvInitial != nullptr && a_u32Initial != 0) osp::TlsPutInput(ps->psession, a_pvInitial, a_u32Initial);

  EOSSTS eossts = NegotiateLoop();
  osp::TlsPeerInfo tlspeerinfo;
  // The peer's details are copied before the outcome is looked at, because a failed handshake
  // frees the session and the getters should still be able to report them.
  osp::TlsPeer(ps->psession, &tlspeerinfo);
  SStrCpy(ps->szFingerprint, sizeof(ps->szFingerprint), tlspeerinfo.szFingerprint);
  ps->bNameMatched = tlspeerinfo.bNameMatched;
  ps->bTrusted = tlspeerinfo.bTrusted;
  // A handshake that succeeds without a server certificate is turned into a failure here, since
  // there would be nothing to judge below.
  if (eossts == OS_STS_SUCCESS && !tlspeerinfo.bCertificate) {
    SStrCpy(ps->szFailure, sizeof(ps->szFailure), "the server presented no certificate");
    OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: %s", ps->szFailure);
    eossts = OS_STS_FAIL;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Couldn't connect");
    osp::TlsFree(ps->psession);
    ps->psession = nullptr;
    return OS_STS_FAIL;
  }
  if (ps->pfnAccept != nullptr) {
    // With a callback installed its answer alone decides here; the trust and name results are just
    // passed to it. The certificate is lent for the call and freed right after, so the callback
    // must not keep the pointer. If no wrapper could be made, the connection is refused.
    OsCertificate* poscertificate = Wrap(osp::TlsPeerCertificate(ps->psession));
    const bool bAccept = poscertificate != nullptr && ps->pfnAccept(poscertificate, ps->bTrusted, ps->bNameMatched);
    OsCertificateFree(poscertificate);
    if (!bAccept) {
      SStrCpy(ps->szFailure, sizeof(ps->szFailure), "the server's certificate was refused");
      OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: %s", ps->szFailure);
      OSLOG(OS_LOG_ERROR, "Couldn't connect");
      osp::TlsFree(ps->psession);
      ps->psession = nullptr;
      return OS_STS_FAIL;
    }
  } else if (!ps->bNameMatched || !ps->bTrusted) {
    char szWhy[200];
    // Joins the reasons that apply: both give "a name that is not the server's and " followed by
    // the trust error, while one alone stands without the "and".
    SStrPrintf(szWhy, sizeof(szWhy), "%s%s%s", ps->bNameMatched ? "" : "a name that is not the server's",
               !ps->bNameMatched && !ps->bTrusted ? " and " : "", ps->bTrusted ? "" : tlspeerinfo.szTrustError);
    OSLOG(OS_LOG_ERROR, "sock>>> tls: accepted the certificate of <%s> (%s) in spite of %s, SHA-256 %s",
          tlsoptions.szServerName, tlspeerinfo.szSubject, szWhy, ps->szFingerprint);
  }
  ps->u32TlsVersion = osp::TlsProtocolVersion(ps->psession);
  // The high byte becomes the hundreds and the low byte is added: 0x0303, which is TLS 1.2,
  // becomes 303.
  ps->u32TlsVersion = (ps->u32TlsVersion >> 8) * 100 + (ps->u32TlsVersion & 0xff);
  OSTRACE(OS_LOG_TRACE, "sock>>> tls: session open with <%s>, version %u, SHA-256 %s", tlsoptions.szServerName,
          ps->u32TlsVersion, ps->szFingerprint);
  // Cleared last, since from here on the data functions accept calls.
  ps->bClosed = false;
  return OS_STS_SUCCESS;
}

// Repeats one handshake step, sends what it produced, and then acts on the step's result: finish,
// choose a certificate, read more input or give up. The session must exist; freeing it after a
// failure is left to Initialize.
EOSSTS CSSLClient::NegotiateLoop() {
  OsSslClientState* ps = m_pstate;
  // Without a configuration the setting's default holds: a server that never
  // answers must not keep the connect for ever.
  const int32_t i32ReadTimeoutMs =
      coscfgread::MainNumber(OS_CFGTAG_FORCETLSNEGOTIATIONREADTIMEOUT, kNegotiationReadTimeoutMs);
  for (;;) {
    const osp::TlsResult tlsresult = osp::TlsHandshake(ps->psession);
    // What the step made goes out first, also an alert before a failure.
    const EOSSTS eosstsWrite = FlushOutput(kHandshakeWriteTimeoutMs, nullptr, true, nullptr);
    // Done is not enough on its own: if the client's last message did not go out, the server
    // cannot finish its side.
    if (tlsresult == osp::TlsResult::Done && eosstsWrite == OS_STS_SUCCESS) return OS_STS_SUCCESS;
    if (tlsresult == osp::TlsResult::WantCertificate && eosstsWrite == OS_STS_SUCCESS) {
      const EOSSTS eossts = GetNewClientCredentials();
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: Error %08x returned by GetNewClientCredentials", eossts);
        ps->i32LastError = eossts;
        return eossts;
      }
      // The step was waiting for the choice and not for bytes, so it is repeated without a read
      // that might wait in vain.
      continue;
    }
    // Done and WantCertificate also end up here when their output could not be written. Only
    // WantInput goes on to the read.
    if (tlsresult != osp::TlsResult::WantInput) {
      osp::TlsErrorText(ps->psession, ps->szFailure, sizeof(ps->szFailure));
      OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: Error returned by InitializeSecurityContext (2) <%s>", ps->szFailure);
      ps->i32LastError = static_cast<int32_t>(OS_STS_FAIL);
      return OS_STS_FAIL;
    }
    if (eosstsWrite != OS_STS_SUCCESS) {
      SStrCpy(ps->szFailure, sizeof(ps->szFailure), "the handshake could not be sent");
      OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: Write failed...%d", eosstsWrite);
      ps->i32LastError = eosstsWrite;
      return eosstsWrite;
    }
    uint32_t u32Read = 0;
    const EOSSTS eossts = ps->possocketimpl->Read(ps->au8Receive, sizeof(ps->au8Receive), &u32Read, i32ReadTimeoutMs, 0,
                                                  nullptr, nullptr, true, true);
    if (eossts == OS_STS_OFFLINE) {
      SStrCpy(ps->szFailure, sizeof(ps->szFailure), "the server disconnected during the handshake");
      OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: Server unexpectedly disconnected");
      // The caller gets a plain failure, while GetLastError still tells that the server went
      // offline.
      ps->i32LastError = eossts;
      return OS_STS_FAIL;
    }
    if (eossts != OS_STS_SUCCESS) {
      SStrPrintf(ps->szFailure, sizeof(ps->szFailure), "reading the handshake failed (%d)", eossts);
      OSLOG(OS_LOG_ERROR, "SSPINegotiateLoop: Error %d/%d reading data from server", eossts,
            static_cast<int>(osp::GetLastError()));
      ps->i32LastError = eossts;
      return eossts;
    }
    OsSocketHexDump(u32Read, ps->au8Receive, false);
    // The bytes may hold part of a message or several. The session collects them, and the next
    // step asks again if they do not suffice.
    if (!osp::TlsPutInput(ps->psession, ps->au8Receive, u32Read)) {
      SStrCpy(ps->szFailure, sizeof(ps->szFailure), "out of memory");
      return OS_STS_FAIL;
    }
  }
}

// Empties the session's output into the socket piece by piece. It has to follow each session call
// that may produce output, because nothing else here sends it. The optional count is in bytes of
// the encrypted stream, not of the caller's data.
EOSSTS CSSLClient::FlushOutput(int32_t a_i32TimeoutMs, COsThread* a_posthread, bool a_bLog, uint32_t* a_pu32Sent) {
  OsSslClientState* ps = m_pstate;
  if (a_pu32Sent != nullptr) *a_pu32Sent = 0;
  uint8_t au8[kMaxSendData + 100];
  while (osp::TlsPendingOutput(ps->psession) > 0) {
    const uint32_t u32Have = static_cast<uint32_t>(osp::TlsTakeOutput(ps->psession, au8, sizeof(au8)));
    uint32_t u32Written = 0;
    const EOSSTS eossts =
        ps->possocketimpl->Write(au8, u32Have, &u32Written, a_i32TimeoutMs, a_posthread, a_bLog, true);
    // Added before the status is checked, so the bytes of a write that failed part-way are counted
    // too.
    if (a_pu32Sent != nullptr) *a_pu32Sent += u32Written;
    if (eossts != OS_STS_SUCCESS) return eossts;
    // A short write that reports success is treated as a lost connection, because the bytes
    // already taken from the session cannot be put back.
    if (u32Written != u32Have) return OS_STS_OFFLINE;
  }
  return OS_STS_SUCCESS;
}

// Returns decrypted data as soon as there is some, up to the buffer's size. The many kinds of
// failure come back as OS_STS_OFFLINE; the code that GetLastError returns tells most of them
// apart.
EOSSTS CSSLClient::RecvPartial(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read, int32_t a_i32TimeoutMs,
                               int32_t a_i32WaitMode, COsThread* a_posthread, COsSync* a_possync, bool a_bLog) {
  OsSslClientState* ps = m_pstate;
  if (a_pu32Read != nullptr) *a_pu32Read = 0;
  if (ps->psession == nullptr || ps->bClosed || a_pvBuffer == nullptr || a_u32Size == 0) return OS_STS_OFFLINE;
  for (;;) {
    // The session is asked before the socket, because an earlier socket read may have brought more
    // than one record. Waiting on the socket first could block although data is already here.
    size_t sizeRead = 0;
    const osp::TlsResult tlsresult = osp::TlsRead(ps->psession, a_pvBuffer, a_u32Size, &sizeRead);
    // A read may answer the peer (a key update): that goes out at once.
    if (FlushOutput(kHandshakeWriteTimeoutMs, a_posthread, a_bLog, nullptr) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "RecvPartial: Write failed...");
      ps->i32LastError = OS_STS_OFFLINE;
      return OS_STS_OFFLINE;
    }
    if (tlsresult == osp::TlsResult::Done) {
      if (a_pu32Read != nullptr) *a_pu32Read = static_cast<uint32_t>(sizeRead);
      return OS_STS_SUCCESS;
    }
    if (tlsresult == osp::TlsResult::Closed) {
      OSLOG(OS_LOG_ERROR, "RecvPartial: Server signalled end of session");
      ps->i32LastError = OS_STS_OFFLINE;
      return OS_STS_OFFLINE;
    }
    if (tlsresult == osp::TlsResult::Failed) {
      osp::TlsErrorText(ps->psession, ps->szFailure, sizeof(ps->szFailure));
      OSLOG(OS_LOG_ERROR, "RecvPartial: Couldn't decrypt data from server, error <%s>", ps->szFailure);
      ps->i32LastError = OS_STS_FAIL;
      return OS_STS_OFFLINE;
    }
    uint32_t u32Raw = 0;
    // The time-out holds for each raw read, so a record that arrives in several pieces can take
    // longer in all. A read that times out is reported as offline as well, with the original code
    // kept as the last error.
    const EOSSTS eossts = ps->possocketimpl->Read(ps->au8Receive, sizeof(ps->au8Receive), &u32Raw, a_i32TimeoutMs,
                                                  a_i32WaitMode, a_posthread, a_possync, a_bLog, true);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "RecvPartial: Read failed...%d", eossts);
      ps->i32LastError = eossts;
      return OS_STS_OFFLINE;
    }
    if (!osp::TlsPutInput(ps->psession, ps->au8Receive, u32Raw)) return OS_STS_OFFLINE;
  }
}

// Sends the data whole or reports 0 bytes written. Anything longer than kMaxSendData is refused
// and not shortened, so the caller has to split it.
EOSSTS CSSLClient::SendPartial(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written,
                               int32_t a_i32TimeoutMs, COsThread* a_posthread, bool a_bLog) {
  OsSslClientState* ps = m_pstate;
  if (a_pu32Written != nullptr) *a_pu32Written = 0;
  if (a_pvData == nullptr || a_u32Length == 0 || a_u32Length > kMaxSendData) return OS_STS_OFFLINE;
  if (ps->psession == nullptr || ps->bClosed) return OS_STS_OFFLINE;
  if (osp::TlsWrite(ps->psession, a_pvData, a_u32Length) != osp::TlsResult::Done) {
    osp::TlsErrorText(ps->psession, ps->szFailure, sizeof(ps->szFailure));
    OSLOG(OS_LOG_ERROR, "SendPartial: EncryptMessage failed with <%s>", ps->szFailure);
    ps->i32LastError = OS_STS_FAIL;
    return OS_STS_OFFLINE;
  }
  uint32_t u32Sent = 0;
  const EOSSTS eossts = FlushOutput(a_i32TimeoutMs, a_posthread, a_bLog, &u32Sent);
  if (eossts != OS_STS_SUCCESS) {
    // A record cut short breaks the stream: none of its data counts as sent.
    OSLOG(OS_LOG_ERROR, "SendPartial: Write failed %d (%u bytes of the record sent)", eossts, u32Sent);
    ps->i32LastError = eossts;
    return OS_STS_OFFLINE;
  }
  // The caller's length is reported and not u32Sent, which also includes the record overhead: for
  // 1000 bytes of data, u32Sent is more than 1000 but the caller sees 1000.
  if (a_pu32Written != nullptr) *a_pu32Written = a_u32Length;
  return OS_STS_SUCCESS;
}

// A caller that waits for the socket to become readable has to ask this first: data already taken
// into the session no longer shows on the socket.
bool CSSLClient::HasBuffered() const {
  return m_pstate->psession != nullptr && !m_pstate->bClosed && osp::TlsHasBuffered(m_pstate->psession);
}

void CSSLClient::Shutdown() {
  OsSslClientState* ps = m_pstate;
  if (ps->bClosed || ps->psession == nullptr) return;
  // Set before anything is sent, so a failing close-notify still leaves the client closed and a
  // second call returns at once. The session itself stays until the destructor, and the server's
  // own close-notify is not awaited.
  ps->bClosed = true;
  osp::TlsShutdown(ps->psession);
  if (FlushOutput(kHandshakeWriteTimeoutMs, nullptr, false, nullptr) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Disconnect: the close-notify could not be sent");
  }
}

void CSSLClient::SetAcceptance(OsCertAcceptFn a_pfn) { m_pstate->pfnAccept = a_pfn; }
void CSSLClient::SetSelection(OsCertSelectFn a_pfn) { m_pstate->pfnSelect = a_pfn; }

EOSSTS CSSLClient::GetNewClientCredentials() {
  OsSslClientState* ps = m_pstate;
  std::vector<std::string> issuers;
  char szIssuer[256];
  for (int i = 0; osp::TlsIssuer(ps->psession, i, szIssuer, sizeof(szIssuer)); ++i) issuers.emplace_back(szIssuer);
  std::vector<const char*> aszIssuers;
  // The pointers are taken only when the list of strings is complete, since a growing vector moves
  // its strings and would leave earlier pointers dangling.
  for (const std::string& str : issuers) aszIssuers.push_back(str.c_str());
  OSTRACE(OS_LOG_TRACE, "GetNewClientCredentials: Issuer list information returned, issuers = %d",
          static_cast<int>(issuers.size()));
  OsCertificate* poscertificate = nullptr;
  if (ps->pfnSelect != nullptr) {
    // The callback hands over ownership of what it stores here, and it is freed below even if the
    // callback reports an error. No store lock is held at this point, so it may call the
    // certificate find functions.
    const EOSSTS eossts = ps->pfnSelect(&poscertificate, aszIssuers.data(), aszIssuers.size(), false);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "GetNewClientCredentials: Error 0x%08x selecting client certificate", eossts);
      OsCertificateFree(poscertificate);
      return eossts;
    }
  }
  if (poscertificate == nullptr) {
    OSLOG(OS_LOG_ERROR, "GetNewClientCredentials: No suitable client certificate is available to return to the server");
  }
  // Having no certificate is an answer too: null is passed on, the handshake continues, and the
  // server decides whether it accepts that.
  osp::TlsChooseCertificate(ps->psession, poscertificate ? poscertificate->pcert : nullptr);
  OsCertificateFree(poscertificate);
  return OS_STS_SUCCESS;
}

int32_t CSSLClient::GetLastError() const { return m_pstate->i32LastError; }
// The version is kept after Shutdown, but a closed client reports 0.
uint32_t CSSLClient::GetTlsVersion() const { return m_pstate->bClosed ? 0 : m_pstate->u32TlsVersion; }
bool CSSLClient::GetNameMatched() const { return m_pstate->bNameMatched; }
bool CSSLClient::GetTrusted() const { return m_pstate->bTrusted; }
const char* CSSLClient::GetFailureText() const { return m_pstate->szFailure; }
const char* CSSLClient::GetPeerFingerprint() const { return m_pstate->szFingerprint; }

void OsSocketHexDump(uint32_t a_u32Length, const void* a_pvData, bool a_bWhole) {
  if (a_pvData == nullptr) return;
  const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
  // Unless the whole is asked for, the dump stops after the first 16 bytes.
  const uint32_t u32Count = (a_bWhole || a_u32Length <= 16) ? a_u32Length : 16;
  for (uint32_t u32Line = 0; u32Line < u32Count; u32Line += 16) {
    char szLine[100];
    size_t sizeAt = static_cast<size_t>(SStrPrintf(szLine, sizeof(szLine), "%4.4x  ", u32Line));
    for (uint32_t u = 0; u < 16; ++u) {
      if (u32Line + u < u32Count) {
        SStrPrintf(szLine + sizeAt, sizeof(szLine) - sizeAt, "%02x%c", pu8[u32Line + u], u == 7 ? ':' : ' ');
      } else {
        // Missing bytes are filled with blanks, so the text column of a short last line stays
        // aligned.
        SStrCpy(szLine + sizeAt, sizeof(szLine) - sizeAt, "   ");
      }
      sizeAt += 3;
    }
    szLine[sizeAt++] = ' ';
    for (uint32_t u = 0; u < 16 && u32Line + u < u32Count; ++u) {
      const uint8_t u8 = pu8[u32Line + u];
      szLine[sizeAt++] = (u8 < ' ' || u8 > '~' || u8 == '%') ? '.' : static_cast<char>(u8);
    }
    szLine[sizeAt] = '\0';
    OSTRACE(OS_LOG_TRACE, "%s", szLine);
  }
}

OsCertificate* OsCertificateLoad(const char* a_szCertificateFile, const char* a_szKeyFile, const char* a_szPassPhrase) {
  osp::TlsCert* pcert = nullptr;
  char szError[256] = "";
  const int iRc = osp::TlsCertLoad(a_szCertificateFile, a_szKeyFile, a_szPassPhrase, &pcert, szError, sizeof(szError));
  if (iRc != 0) {
    OSLOG(OS_LOG_ERROR, "OsCertificateLoad: <%s> %s (%d)", a_szCertificateFile ? a_szCertificateFile : "", szError,
          iRc);
    return nullptr;
  }
  return Wrap(pcert);
}

// Accepts null, so error paths can call it without a test. The certificate goes before the
// wrapper, which holds the only pointer to it.
void OsCertificateFree(OsCertificate* a_poscertificate) {
  if (a_poscertificate == nullptr) return;
  osp::TlsCertFree(a_poscertificate->pcert);
  delete a_poscertificate;
}

// The text lives inside the certificate and must not be used after OsCertificateFree.
const char* OsCertificateName(OsCertificate* a_poscertificate) {
  return a_poscertificate ? a_poscertificate->szName : "<unknown>";
}

// Checks the name, then the private key, then the permitted usage. The first check that fails ends
// the function, so the log names one reason even if several apply.
EOSSTS ValidServerCert(OsCertificate* a_poscertificate, void* /*a_pvUnused*/, const char* a_szServerName) {
  if (a_poscertificate == nullptr) return OS_STS_FAIL;
  const char* szName = a_poscertificate->szName;
  if (!osp::TlsCertNameMatches(a_poscertificate->pcert, a_szServerName)) {
    OSLOG(OS_LOG_ERROR, "ValidServerCert: %s has wrong subject name...", a_szServerName ? a_szServerName : "");
    OSLOG(OS_LOG_ERROR, "Certificate '%s'", szName);
    return OS_STS_FAIL;
  }
  if (!osp::TlsCertHasKey(a_poscertificate->pcert)) {
    OSLOG(OS_LOG_ERROR, "ValidServerCert: %s has no private key...", a_szServerName);
    OSLOG(OS_LOG_ERROR, "Certificate '%s'", szName);
    return OS_STS_FAIL;
  }
  if (!osp::TlsCertServerUsage(a_poscertificate->pcert)) {
    OSLOG(OS_LOG_ERROR, "ValidServerCert: %s is not allowed use for server authentication...", a_szServerName);
    OSLOG(OS_LOG_ERROR, "Certificate '%s'", szName);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void ShowCertInfo(OsCertificate* a_poscertificate) {
  if (a_poscertificate == nullptr) return;
  // There is no certificate dialog here: the trace is the view.
  char szSubject[256];
  osp::TlsCertSubject(a_poscertificate->pcert, szSubject, sizeof(szSubject));
  OSTRACE(OS_LOG_TRACE, "ShowCertInfo: Certificate for %s", szSubject);
  char szExtension[128];
  for (int i = 0; osp::TlsCertExtension(a_poscertificate->pcert, i, szExtension, sizeof(szExtension)); ++i) {
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: Extension %s", szExtension);
  }
  // The properties a PEM certificate has; the key itself is never shown.
  constexpr int kKeyProvInfoProp = 2;
  // These are the numbers Windows gives the property identifiers named in the trace lines below.
  constexpr int kSha1HashProp = 3;
  constexpr int kFriendlyNameProp = 11;
  if (osp::TlsCertHasKey(a_poscertificate->pcert)) {
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: Property # %d found->", kKeyProvInfoProp);
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: CERT_KEY_PROV_INFO_PROP_ID");
  }
  uint8_t au8Sha1[20];
  if (osp::TlsCertSha1(a_poscertificate->pcert, au8Sha1)) {
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: Property # %d found->", kSha1HashProp);
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: CERT_SHA1_HASH_PROP_ID");
    OsSocketHexDump(sizeof(au8Sha1), au8Sha1, true);
  }
  if (std::strcmp(a_poscertificate->szName, "<unknown>") != 0) {
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: Property # %d found->", kFriendlyNameProp);
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: CERT_FRIENDLY_NAME_PROP_ID");
    OSTRACE(OS_LOG_TRACE, "ShowCertInfo: %s", a_poscertificate->szName);
  }
}

struct OsCertStore {
  osp::TlsStore* pstore = nullptr;
};

namespace {

// The machine's (0) and the current user's (1) store, closed at exit.
struct Stores {
  ~Stores() {
    // The loop variable is a reference, so that Close sets the slot itself to null. No lock is
    // taken, as this runs at process exit.
    for (OsCertStore*& pstore : apstore) Close(&pstore);
  }
  // Leaves the slot null, which makes the next OpenStoreLocked read the store afresh. Outside the
  // destructor the caller has to hold the mutex.
  static void Close(OsCertStore** a_ppstore) {
    if (*a_ppstore == nullptr) return;
    osp::TlsStoreFree((*a_ppstore)->pstore);
    delete *a_ppstore;
    *a_ppstore = nullptr;
  }
  // Guards both slots. It is not recursive, so code that already holds it must use
  // OpenStoreLocked; calling GetStore there would lock it a second time.
  std::mutex mutex;
  OsCertStore* apstore[2] = {nullptr, nullptr};
};

Stores& TheStores() {
  // Built on first use, so it does not depend on the order in which static objects of different
  // source files are initialised.
  static Stores s_stores;
  return s_stores;
}

// Puts the configured client certificate and the system's certificates into a new store. Null
// means that the store itself could not be made; a source that fails to load is just logged.
OsCertStore* ReadStore() {
  OsCertStore* posstore = new (std::nothrow) OsCertStore();
  if (posstore == nullptr) return nullptr;
  posstore->pstore = osp::TlsStoreCreate();
  if (posstore->pstore == nullptr) {
    delete posstore;
    return nullptr;
  }
  char szError[256] = "";
  OsClientCertificate certificate;
  if (OsClientCertificateRead("GetStore: ", &certificate)) {
    const int iRc = osp::TlsStoreAddFile(
        posstore->pstore, certificate.strCertificate.c_str(),
        certificate.strKey.empty() ? nullptr : certificate.strKey.c_str(),
        certificate.strPassPhrase.empty() ? nullptr : certificate.strPassPhrase.c_str(), szError, sizeof(szError));
    // A store without the configured certificate is still the system's.
    if (iRc != 0) OSLOG(OS_LOG_ERROR, "GetStore: CertOpenStore failed.. <%s> 0x%x", szError, iRc);
  }
  // A failure here still returns the store, which then stays in its slot, perhaps empty, until it
  // is closed.
  const int iRc = osp::TlsStoreAddSystem(posstore->pstore, szError, sizeof(szError));
  if (iRc != 0) OSLOG(OS_LOG_ERROR, "GetStore: CertOpenStore failed.. <%s> 0x%x", szError, iRc);
  return posstore;
}

// With the stores' lock held: the store, read when it is not yet.
OsCertStore* OpenStoreLocked(bool a_bCurrentUser) {
  // The reference makes the assignment below fill the slot. A failed read leaves it null, so the
  // next call tries again. Both slots are filled by the same ReadStore, and CreateCertificate adds
  // to one of them.
  OsCertStore*& pstore = TheStores().apstore[a_bCurrentUser ? 1 : 0];
  if (pstore == nullptr) pstore = ReadStore();
  if (pstore == nullptr) {
    OSLOG(OS_LOG_ERROR, "GetStore: CertOpenStore failed.. 0x%x", static_cast<unsigned>(OS_STS_LOWMEMORY));
  }
  return pstore;
}

}  // namespace

// The store remains the property of its slot, so the caller must not free it. The lock ends with
// this call: the caller has to see to it that the matching close function does not run while the
// pointer is in use.
EOSSTS GetStore(bool a_bCurrentUser, OsCertStore** a_ppstore) {
  if (a_ppstore == nullptr) return OS_STS_BADARG;
  std::lock_guard<std::mutex> lock(TheStores().mutex);
  *a_ppstore = OpenStoreLocked(a_bCurrentUser);
  return *a_ppstore ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Closes the machine's store; OsSocketCloseStore2 does the same for the current user's. Pointers
// from GetStore are invalid afterwards, while the next lookup reads the store again.
void OsSocketCloseStore1() {
  Stores& stores = TheStores();
  std::lock_guard<std::mutex> lock(stores.mutex);
  Stores::Close(&stores.apstore[0]);
}

void OsSocketCloseStore2() {
  Stores& stores = TheStores();
  std::lock_guard<std::mutex> lock(stores.mutex);
  Stores::Close(&stores.apstore[1]);
}

namespace {

int HexDigit(char a_ch) {
  if (a_ch >= '0' && a_ch <= '9') return a_ch - '0';
  if (a_ch >= 'a' && a_ch <= 'f') return a_ch - 'a' + 10;
  if (a_ch >= 'A' && a_ch <= 'F') return a_ch - 'A' + 10;
  return -1;
}

// Exactly 20 bytes of hexadecimal digits; nothing is written past them.
bool ParseThumbprint(const char* a_sz, uint8_t a_au8[20]) {
  size_t sizeDigits = 0;
  for (const char* pch = a_sz; *pch != '\0'; ++pch) {
    if (*pch == ' ' || *pch == ':') continue;
    const int iDigit = HexDigit(*pch);
    // The 41st digit is refused before it could be written to a byte past the end.
    if (iDigit < 0 || sizeDigits == 40) return false;
    if (sizeDigits % 2 == 0) {
      // The first digit of a pair sets the whole byte and the second fills its lower half: "a7"
      // gives 0xa0 and then 0xa7. Digits are counted apart from separators, so "a7:01" and "a701"
      // read alike.
      a_au8[sizeDigits / 2] = static_cast<uint8_t>(iDigit << 4);
    } else {
      a_au8[sizeDigits / 2] |= static_cast<uint8_t>(iDigit);
    }
    ++sizeDigits;
  }
  return sizeDigits == 40;
}

}  // namespace

EOSSTS CertFindCertificateBySignature(OsCertificate** a_ppcertificate, const char* a_szThumbprint,
                                      bool a_bCurrentUser) {
  if (a_ppcertificate == nullptr) return OS_STS_BADARG;
  *a_ppcertificate = nullptr;
  uint8_t au8Want[20] = {};
  if (a_szThumbprint == nullptr || !ParseThumbprint(a_szThumbprint, au8Want)) {
    OSLOG(OS_LOG_ERROR, "CertFindCertificateBySignature: Certificate signature length should be exactly 20 bytes.");
    return OS_STS_BADARG;
  }
  // The store cannot be closed while it is searched.
  std::lock_guard<std::mutex> lock(TheStores().mutex);
  OsCertStore* posstore = OpenStoreLocked(a_bCurrentUser);
  if (posstore == nullptr) return OS_STS_FAIL;
  for (size_t size = 0; size < osp::TlsStoreCount(posstore->pstore); ++size) {
    // This pointer belongs to the store, so a match is copied before it is handed out and outlives
    // a later close of the store.
    osp::TlsCert* pcert = osp::TlsStoreAt(posstore->pstore, size);
    uint8_t au8[20];
    if (osp::TlsCertSha1(pcert, au8) && std::memcmp(au8, au8Want, sizeof(au8)) == 0) {
      *a_ppcertificate = Wrap(osp::TlsCertCopy(pcert));
      return *a_ppcertificate ? OS_STS_SUCCESS : OS_STS_LOWMEMORY;
    }
  }
  OSLOG(OS_LOG_ERROR, "CertFindCertificateBySignature: no certificate with that thumbprint");
  return OS_STS_NODATA;
}

// Looks for a certificate with client usage, a private key and the wanted common name. If no name
// matches, the last suitable one is returned: with A, B and C suitable, "B" gives B and "X" gives
// C. Without a subject the first suitable one is taken. A caller that needs the exact name has to
// compare it.
EOSSTS CertFindClientCertificate(OsCertificate** a_ppcertificate, bool a_bCurrentUser, const char* a_szSubject) {
  if (a_ppcertificate == nullptr) return OS_STS_BADARG;
  *a_ppcertificate = nullptr;
  std::lock_guard<std::mutex> lock(TheStores().mutex);
  OsCertStore* posstore = OpenStoreLocked(a_bCurrentUser);
  if (posstore == nullptr) return OS_STS_FAIL;
  const bool bAnyName = a_szSubject == nullptr || a_szSubject[0] == '\0';
  osp::TlsCert* pcertSaved = nullptr;
  for (size_t size = 0; size < osp::TlsStoreCount(posstore->pstore); ++size) {
    osp::TlsCert* pcert = osp::TlsStoreAt(posstore->pstore, size);
    if (!osp::TlsCertClientUsage(pcert)) continue;
    char szAlias[256];
    osp::TlsCertAlias(pcert, szAlias, sizeof(szAlias));
    char szSubject[256];
    osp::TlsCertCommonName(pcert, szSubject, sizeof(szSubject));
    OSTRACE(OS_LOG_TRACE,
            "CertFindClientCertificate: Certificate '%s' is allowed to be used for client authentication...",
            szAlias[0] ? szAlias : "<unknown>");
    OSTRACE(OS_LOG_TRACE, "CertFindClientCertificate: Subject name = <%s>", szSubject);
    if (!osp::TlsCertHasKey(pcert)) {
      OSTRACE(OS_LOG_TRACE, "CertFindClientCertificate: Certificate is unsuitable, it has no private key");
      continue;
    }
    OSTRACE(OS_LOG_TRACE, "Certificate will be saved in case it is needed...");
    // Still owned by the store; the lock held since the start keeps it valid until it is copied
    // below.
    pcertSaved = pcert;
    if (bAnyName || std::strcmp(szSubject, a_szSubject) == 0) {
      OSTRACE(OS_LOG_TRACE, "CertFindClientCertificate: Certificate is ideal, terminating search...");
      break;
    }
    OSTRACE(OS_LOG_TRACE, "CertFindClientCertificate: Subject name does not match...");
  }
  if (pcertSaved == nullptr) {
    OSLOG(OS_LOG_ERROR, "CertFindClientCertificate: Error 0x%08x returned", static_cast<unsigned>(OS_STS_NODATA));
    return OS_STS_NODATA;
  }
  *a_ppcertificate = Wrap(osp::TlsCertCopy(pcertSaved));
  return *a_ppcertificate ? OS_STS_SUCCESS : OS_STS_LOWMEMORY;
}

// Returns the first certificate with client usage and a private key that chains to one of the
// given issuers. It searches the machine's store, not the current user's. A null list is accepted
// only together with a count of 0.
EOSSTS CertFindFromIssuerList(OsCertificate** a_ppcertificate, const char* const* a_aszIssuers, size_t a_sizeIssuers) {
  if (a_ppcertificate == nullptr || (a_aszIssuers == nullptr && a_sizeIssuers != 0)) return OS_STS_BADARG;
  *a_ppcertificate = nullptr;
  std::lock_guard<std::mutex> lock(TheStores().mutex);
  OsCertStore* posstore = OpenStoreLocked(false);
  if (posstore == nullptr) {
    OSLOG(OS_LOG_ERROR, "CertFindFromIssuerList: Error 0x%08x finding cert chain...",
          static_cast<unsigned>(OS_STS_FAIL));
    return OS_STS_FAIL;
  }
  for (size_t size = 0; size < osp::TlsStoreCount(posstore->pstore); ++size) {
    osp::TlsCert* pcert = osp::TlsStoreAt(posstore->pstore, size);
    if (!osp::TlsCertClientUsage(pcert) || !osp::TlsCertHasKey(pcert)) continue;
    if (!osp::TlsStoreChainsTo(posstore->pstore, pcert, a_aszIssuers, a_sizeIssuers)) continue;
    OSTRACE(OS_LOG_TRACE, "CertFindFromIssuerList: certificate chain found...");
    *a_ppcertificate = Wrap(osp::TlsCertCopy(pcert));
    return *a_ppcertificate ? OS_STS_SUCCESS : OS_STS_LOWMEMORY;
  }
  OSLOG(OS_LOG_ERROR, "CertFindFromIssuerList: No certificate was found that chains to the one in the issuer list...");
  return OS_STS_NODATA;
}

OsCertificate* CreateCertificate(bool a_bMachine, const char* a_szSubject, const char* a_szFriendlyName,
                                 const char* a_szDescription, bool a_bClient) {
  // 5 * 365 + 1 = 1826 days, which is five years with one leap day.
  constexpr int kValidDays = 5 * 365 + 1;
  const char* szSubject = a_szSubject && a_szSubject[0] ? a_szSubject : "localuser";
  const char* szFriendly = a_szFriendlyName && a_szFriendlyName[0] ? a_szFriendlyName : "SSLStream Testing";
  const char* szDescription = a_szDescription && a_szDescription[0] ? a_szDescription
                              : a_bClient                           ? "SSL Stream Client Test created automatically"
                                                                    : "SSLStream Server Test created automatically";
  OSTRACE(OS_LOG_TRACE, "CreateCertificate: CryptGenKey...");
  osp::TlsCert* pcert = nullptr;
  char szError[256] = "";
  const int iRc = osp::TlsCertCreateSelfSigned(szSubject, szFriendly, szDescription, a_bClient, kValidDays, &pcert,
                                               szError, sizeof(szError));
  if (iRc != 0) {
    OSLOG(OS_LOG_ERROR, "CreateCertificate: CertCreateSelfSignCertificate failed... <%s>", szError);
    return nullptr;
  }
  OSTRACE(OS_LOG_TRACE, "CreateCertificate: CertCreateSelfSignCertificate success...");
  OSTRACE(OS_LOG_TRACE, "CreateCertificate: CertAddCertificateContextToStore...");
  // Two objects are needed: the store takes the original, and the caller receives this copy to
  // free.
  OsCertificate* poscertificate = Wrap(osp::TlsCertCopy(pcert));
  std::lock_guard<std::mutex> lock(TheStores().mutex);
  // The argument is turned round because the parameter asks for the machine's store and the
  // function for the current user's.
  OsCertStore* posstore = OpenStoreLocked(!a_bMachine);
  if (poscertificate == nullptr || posstore == nullptr) {
    OSLOG(OS_LOG_ERROR, "CreateCertificate: CertAddCertificateContextToStore failed...");
    // The store has not taken the original yet, so it is released here along with the copy, either
    // of which may be the part that succeeded.
    osp::TlsCertFree(pcert);
    OsCertificateFree(poscertificate);
    return nullptr;
  }
  osp::TlsStoreAdd(posstore->pstore, pcert);
  OSTRACE(OS_LOG_TRACE, "CreateCertificate: CertAddCertificateContextToStore success...");
  return poscertificate;
}

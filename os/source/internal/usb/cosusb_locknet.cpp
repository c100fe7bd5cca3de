// The network side of the device lock: the lock connection (lock-out and
// lock-in sockets) and, after a grant, one socket per pipe the scanner
// reported. Every new socket proves its path with an echo of the pass's
// counter text before anything else travels on it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace {

// Opens the TCP sockets a network scanner lock needs and tests each one before use. LockConnect
// makes a fresh echo text, then opens the lock-out and lock-in sockets; after the scanner's grant,
// LockPipeSockets walks the pipe order taken from the scanner's answer and opens a socket for each
// pipe with a port. Both take a pipe's names and configuration tags from one table, write the port
// into the pipe's slot, store the socket in the device record, set the time-out, connect and echo.
// LockConnect has to run first on the same thread, because the echo text it leaves behind is
// thread-local.
constexpr int32_t kLockOutAttempts = 3;
constexpr int32_t kLockOutRetryMs = 1000;
// The longest 64-bit counter has 20 decimal digits, so with its terminator it takes 21 of these
// bytes and is not cut.
constexpr size_t kEchoSize = 32;

// The echo text of the running pass: LockConnect makes it, the pipe sockets
// of the same pass (same thread, same lock call) use it again.
thread_local char t_szEcho[kEchoSize];

// Gives 0 both for a missing configuration and for a missing value. Base 0 lets the text choose
// its radix: "0x10" reads as 16, "010" as 8 and "10" as 10.
int32_t CfgLong(int32_t a_lTag) {
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return 0;
  const char* sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag);
  return sz ? int32_t(std::strtol(sz, OsCfgGetEndPointer(), 0)) : 0;
}

// What sets one pipe's socket apart from the others, so that LockSocket and LockPipeSockets need
// no code per pipe beyond the interrupt ports and the lock-out retries.
struct PipeSocket {
  int32_t eosusbpipe;
  const char* szTrace;
  const char* szName;
  const char* szNameShared;  // when the port equals that of the pipe below
  // Read only when szNameShared is set; the rows without a shared name hold 0 here.
  int32_t eosusbpipeShared;
  int32_t lTagTimeout;
  int32_t lTagConnect;
  // The tag of the wait for the echo in milliseconds; a configured 0 turns the echo off for this
  // pipe.
  int32_t lTagEcho;
  const char* szWord;
  bool blRaised;  // the pipe's time-out is raised to the scanner's read time-out
};

// Row searches by pipe id, so the order of the rows carries no meaning. Control uses the lock-in
// tags, and the image and interrupt pipes use the bulk-in tags, so changing one of those settings
// moves several pipes at once.
const PipeSocket s_apipesocket[] = {
    {OS_USBPIPE_LOCKOUT, "LockOut", "UsbPipeLockOut", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE,
     OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, "lockout", false},
    {OS_USBPIPE_LOCKIN, "LockIn", "UsbPipeLockIn", "UsbPipeLockInOut", OS_USBPIPE_LOCKOUT,
     OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
     OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, "lockin", false},
    {OS_USBPIPE_CONTROL, "Control", "UsbPipeControl", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD,
     OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, "control", false},
    {OS_USBPIPE_BULKIN, "BulkIn", "UsbPipeBulkIn", "UsbPipeBulkInOut", OS_USBPIPE_BULKOUT,
     OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT,
     OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "bulkin", true},
    {OS_USBPIPE_BULKOUT, "BulkOut", "UsbPipeBulkOut", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE,
     OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO, "bulkout", false},
    {OS_USBPIPE_IMAGEFRONT, "ImageFront", "UsbPipeImageFront", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD,
     OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "imagefront", true},
    {OS_USBPIPE_IMAGEREAR, "ImageRear", "UsbPipeImageRear", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD,
     OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "imagerear", true},
    {OS_USBPIPE_INTERRUPT, "Interrupt", "UsbPipeInterrupt", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD,
     OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "interrupt", true},
    {OS_USBPIPE_MGRIN, "MgrIn", "UsbPipeMgrIn", "UsbPipeMgrInOut", OS_USBPIPE_MGROUT,
     OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT,
     OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO, "mgrin", true},
    {OS_USBPIPE_MGROUT, "MgrOut", "UsbPipeMgrOut", nullptr, 0, OS_CFGTAG_FORCENETTIMEOUTMGROUTWRITE,
     OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO, "mgrout", false},
    {OS_USBPIPE_BULKOUTINTERRUPT, "BulkOutInterrupt", "UsbPipeBulkOutInterrupt", nullptr, 0,
     OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTWRITE, OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECT,
     OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECTECHO, "bulkoutinterrupt", false},
};

// A null result means that the pipe has no socket of its own kind here; LockPipeSockets passes
// over such a pipe instead of failing.
const PipeSocket* Row(int32_t a_eosusbpipe) {
  for (const PipeSocket& row : s_apipesocket) {
    if (row.eosusbpipe == a_eosusbpipe) return &row;
  }
  return nullptr;
}

// The slot of the description that names the pipe (slot k describes pipe k).
OsUsbOpenPipe* Slot(OsUsbImplPod* a_ppod, int32_t a_eosusbpipe) {
  // Pipe 0 is refused along with values past the end, since 0 marks an empty entry in the pipe
  // order.
  if (a_eosusbpipe <= 0 || a_eosusbpipe >= OS_USBOPEN_PIPES) return nullptr;
  OsUsbOpenPipe* pslot = &a_ppod->m_osusbopen.aosusbopenpipe[a_eosusbpipe];
  return pslot->eosusbpipe == a_eosusbpipe ? pslot : nullptr;
}

// The scanner's port for a pipe, from its inquiry.
uint32_t ReportedPort(const OsUsbImplPod* a_ppod, int32_t a_eosusbpipe) {
  // The indexes follow the order of the port names in TakeInquiry; a change to one list has to be
  // made in the other too.
  switch (a_eosusbpipe) {
    case OS_USBPIPE_CONTROL: return a_ppod->m_alPort[0];
    case OS_USBPIPE_BULKIN: return a_ppod->m_alPort[1];
    case OS_USBPIPE_BULKOUT: return a_ppod->m_alPort[2];
    case OS_USBPIPE_IMAGEFRONT: return a_ppod->m_alPort[3];
    case OS_USBPIPE_IMAGEREAR: return a_ppod->m_alPort[4];
    case OS_USBPIPE_MGRIN: return a_ppod->m_alPort[5];
    case OS_USBPIPE_MGROUT: return a_ppod->m_alPort[6];
    // The bulk-interrupt port wins when both are given: with 9007 in entry 7 and 9008 in entry 8
    // the result is 9007, and with 0 in entry 7 it is 9008.
    case OS_USBPIPE_INTERRUPT: return a_ppod->m_alPort[7] != 0 ? a_ppod->m_alPort[7] : a_ppod->m_alPort[8];
    case OS_USBPIPE_BULKOUTINTERRUPT: return a_ppod->m_alPort[9];
    default: return 0;
  }
}

void WritePort(OsUsbOpenPipe* a_pslot, const char* a_szTrace, uint32_t a_u32Port) {
  // Traced before the write, so that the line shows the old port beside the new one.
  OSTRACE(OS_LOG_TRACE, "usb>>> COsUsbImpl::DeviceLock: %s: port %s -> %d", a_szTrace, a_pslot->szSocketPort,
          int(a_u32Port));
  std::snprintf(a_pslot->szSocketPort, sizeof(a_pslot->szSocketPort), "%d", int(a_u32Port));
}

const char* SocketName(OsUsbImplPod* a_ppod, const PipeSocket& a_row, const OsUsbOpenPipe* a_pslot) {
  if (a_row.szNameShared == nullptr) return a_row.szName;
  const OsUsbOpenPipe* pshared = &a_ppod->m_osusbopen.aosusbopenpipe[a_row.eosusbpipeShared];
  // The ports are compared as text, so the other slot must already hold its port. LockConnect
  // makes lock-out first for this: if both slots then read "9000", the lock-in socket is named
  // UsbPipeLockInOut, otherwise UsbPipeLockIn.
  return std::strcmp(a_pslot->szSocketPort, pshared->szSocketPort) == 0 ? a_row.szNameShared : a_row.szName;
}

const char* Host(const OsUsbFind& a_find) {
  // The szIpdns entry goes first; the network address serves only when that is empty.
  return a_find.szIpdns[0] != '\0' ? a_find.szIpdns : a_find.szNetworkAddress;
}

// The pipe's time-out from configuration; the in pipes wait at least as long
// as the scanner said its reads may take.
void SetPipeTimeout(OsUsbImplPod* a_ppod, const PipeSocket& a_row) {
  int32_t lTimeout = CfgLong(a_row.lTagTimeout);
  // Both sides are widened to 64 bits, so a signed and an unsigned value compare correctly. With
  // 30000 configured and a reported read time-out of 60000 the pipe gets 60000; with 90000
  // configured it keeps 90000.
  if (a_row.blRaised && int64_t(a_ppod->m_lReadTimeout) > int64_t(lTimeout)) lTimeout = int32_t(a_ppod->m_lReadTimeout);
  a_ppod->m_alTimeout[a_row.eosusbpipe] = lTimeout;
}

EOSSTS Connect(OsUsbImplPod* a_ppod, COsSocket* a_possocket, const OsUsbOpenPipe* a_pslot, const char* a_szName,
               int32_t a_lTimeoutMs) {
  const OsUsbFind& find = a_ppod->m_posusbinfo->osusbfind;
  return a_possocket->Connect(Host(find), a_pslot->szSocketPort, a_szName, 0, 1, a_lTimeoutMs, true, false, find.lTls);
}

// The echo of the pass's text; OS_STS_BUSY on any failure.
EOSSTS Echo(COsSocket* a_possocket, const PipeSocket& a_row) {
  const int32_t lEchoMs = CfgLong(a_row.lTagEcho);
  // Either the process-wide switch or this pipe's zero time-out skips the test, and a skipped test
  // counts as passed.
  if (cosusb::LockConnectEcho() == 0 || lEchoMs == 0) return OS_STS_SUCCESS;
  uint32_t u32Written = 0;
  // The terminator travels with the text, so "12345" is sent as 6 bytes and the same 6 are
  // expected back.
  EOSSTS eossts = a_possocket->Write(t_szEcho, uint32_t(std::strlen(t_szEcho) + 1), &u32Written, 0, nullptr, true);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d <%s> %d",
          a_row.szWord, int(eossts), t_szEcho, int(u32Written));
    return OS_STS_BUSY;
  }
  // Exactly the echo's bytes: a scanner that sends right after its echo
  // must not lose the start of that to the echo read.
  char szRead[kEchoSize + 1];
  // The buffer is one byte longer than the largest echo and starts as zeros, so whatever arrives
  // is a terminated string for the compare and the log.
  std::memset(szRead, 0, sizeof(szRead));
  const uint32_t u32Want = uint32_t(std::strlen(t_szEcho) + 1);
  uint32_t u32Read = 0;
  // TCP may deliver the echo in pieces, so the loop asks only for what is still missing. Each read
  // gets the full echo time-out, which makes the whole wait possibly longer than that value.
  while (u32Read < u32Want) {
    uint32_t u32Got = 0;
    eossts = a_possocket->Read(szRead + u32Read, u32Want - u32Read, &u32Got, lEchoMs, 0, nullptr, nullptr, true);
    if (eossts != OS_STS_SUCCESS) break;
    u32Read += u32Got;
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d <%s> %d",
          a_row.szWord, int(eossts), t_szEcho, int(u32Read));
    return OS_STS_BUSY;
  }
  // Bytes that came back in the right number can still belong to something else; only the exact
  // text proves the path.
  if (std::strcmp(szRead, t_szEcho) != 0) {
    OSLOG(OS_LOG_ERROR,
          "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", szRead,
          t_szEcho, a_row.szWord);
    return OS_STS_BUSY;
  }
  return OS_STS_SUCCESS;
}

// One lock socket: made, timed, connected (the lock-out one up to three
// times while the scanner refuses) and tested.
EOSSTS LockSocket(OsUsbImplPod* a_ppod, const PipeSocket& a_row, uint32_t a_u32Port) {
  OsUsbOpenPipe* pslot = &a_ppod->m_osusbopen.aosusbopenpipe[a_row.eosusbpipe];
  // The port has to be in the slot first, because both SocketName and Connect read it from there.
  WritePort(pslot, a_row.szTrace, a_u32Port);
  COsSocket* possocket = OsMemNew(COsSocket);
  if (possocket == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...");
    return OS_STS_FAIL;
  }
  // Stored before connecting, so that the device record already holds the socket when a later step
  // fails and the caller cleans up.
  a_ppod->m_posusbinfo->apossocket[a_row.eosusbpipe] = possocket;
  SetPipeTimeout(a_ppod, a_row);
  const char* szName = SocketName(a_ppod, a_row, pslot);
  const int32_t lAttempts = a_row.eosusbpipe == OS_USBPIPE_LOCKOUT ? kLockOutAttempts : 1;
  EOSSTS eossts = OS_STS_FAIL;
  for (int32_t lAttempt = 1; lAttempt <= lAttempts; lAttempt++) {
    eossts = Connect(a_ppod, possocket, pslot, szName, CfgLong(a_row.lTagConnect));
    // Only these two results are tried again; success or any other result ends the loop. The last
    // attempt leaves before the sleep, so three refusals cost two waits, 2,000 ms, on top of the
    // connect times.
    if ((eossts != OS_STS_FAIL && eossts != OS_STS_PROCESSEXITED) || lAttempt == lAttempts) break;
    OsSleep(kLockOutRetryMs);
  }
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s, we're changing this to a busy...",
          a_row.szWord);
    // Whatever the connect returned, the caller sees busy; the code itself is not logged here.
    return OS_STS_BUSY;
  }
  return Echo(possocket, a_row);
}

}  // namespace

namespace cosusb {

EOSSTS LockConnect(COsUsbImpl* a_posusbimpl, bool* a_pblMade) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  if (a_pblMade != nullptr) *a_pblMade = false;
  // Made before any socket, since Echo sends this text, and made again on every pass.
  std::snprintf(t_szEcho, sizeof(t_szEcho), "%llu", static_cast<unsigned long long>(OsTimeGetCounter()));
  // The caller frees the sockets, gives the ping lock back and lowers the
  // count on failure.
  if (p->m_lPortLockOut != 0) {
    // Row's result is used without a test, so the lock-out and lock-in rows must stay in the
    // table.
    const EOSSTS eossts = LockSocket(p, *Row(OS_USBPIPE_LOCKOUT), p->m_lPortLockOut);
    if (eossts != OS_STS_SUCCESS) return eossts;
  }
  if (p->m_lPortLockIn != 0) {
    const EOSSTS eossts = LockSocket(p, *Row(OS_USBPIPE_LOCKIN), p->m_lPortLockIn);
    if (eossts != OS_STS_SUCCESS) return eossts;
    // Set only after the lock-in socket has connected and passed its echo. With a lock-in port of
    // 0 the function can succeed and still leave this false.
    if (a_pblMade != nullptr) *a_pblMade = true;
  }
  return OS_STS_SUCCESS;
}

EOSSTS LockPipeSockets(COsUsbImpl* a_posusbimpl) {
  OsUsbImplPod* p = a_posusbimpl->GetPod();
  // The shared way out of a failure. Each caller lowers the lock count first, never below 0, and
  // the forced unlock runs after that.
  auto Refuse = [&]() {
    a_posusbimpl->DeviceUnlock(true, true);
    return OS_STS_BUSY;
  };
  for (int32_t i = 0; i < kUsbImplPipes; i++) {
    const int32_t e = p->m_aeosusbpipeOrder[i];
    if (e == 0) continue;
    const PipeSocket* prow = Row(e);
    OsUsbOpenPipe* pslot = Slot(p, e);
    // A pipe without a row, a matching slot or a reported port is left out and does not fail the
    // lock.
    if (prow == nullptr || pslot == nullptr || ReportedPort(p, e) == 0) continue;
    if (e == OS_USBPIPE_INTERRUPT) {
      // The bulk-interrupt port, when reported, carries the interrupt pipe.
      if (p->m_alPort[8] != 0) WritePort(pslot, "Interrupt", p->m_alPort[8]);
      // Written second on purpose: when both ports are reported this one stays in the slot, which
      // agrees with the choice in ReportedPort.
      if (p->m_alPort[7] != 0) WritePort(pslot, "BulkInterrupt", p->m_alPort[7]);
    } else {
      WritePort(pslot, prow->szTrace, ReportedPort(p, e));
    }
    COsSocket* possocket = OsMemNew(COsSocket);
    if (possocket == nullptr) {
      if (p->m_lLockCount > 0) p->m_lLockCount--;
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...(ref=%d)...%d", int(p->m_lLockCount),
            int(OS_STS_BUSY));
      return Refuse();
    }
    // Recorded under the pipe's number before the connect, so a socket that fails to connect is
    // still held by the record when the forced unlock runs.
    p->m_posusbinfo->apossocket[e] = possocket;
    SetPipeTimeout(p, *prow);
    // One attempt only; unlike the lock-out socket, a refused pipe socket ends the whole lock
    // call.
    EOSSTS eossts = Connect(p, possocket, pslot, SocketName(p, *prow, pslot), CfgLong(prow->lTagConnect));
    if (eossts != OS_STS_SUCCESS) {
      if (p->m_lLockCount > 0) p->m_lLockCount--;
      OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s...(ref=%d)...%d (changing to busy)",
            prow->szWord, int(p->m_lLockCount), int(eossts));
      return Refuse();
    }
    if (Echo(possocket, *prow) != OS_STS_SUCCESS) {
      if (p->m_lLockCount > 0) p->m_lLockCount--;
      if (e == OS_USBPIPE_CONTROL) {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: %s...(ref=%d)...", prow->szWord,
              int(p->m_lLockCount));
      } else {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: %s...(ref=%d)", prow->szWord,
              int(p->m_lLockCount));
      }
      return Refuse();
    }
  }
  return OS_STS_SUCCESS;
}

}  // namespace cosusb

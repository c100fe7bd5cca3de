// Opening a scanner over the network: one TCP connection per pipe. The open
// prepares the description as the USB open does and takes the device lock,
// which connects the lock sockets, asks the scanner for its pipe ports and
// connects the pipe sockets; then it starts what watches the open device.
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_openusb.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "osp_namedsync.h"

namespace {

constexpr int32_t kControlSendBuffer = 8192;
constexpr int32_t kControlReceiveBuffer = 32768;
constexpr const char* kLockOutConnectDefault = "10000";

// A port text of the device record: a decimal number from 1 to 65535, else
// 0 (no port).
uint32_t PortOf(const char* a_szPort) {
  char* szEnd = nullptr;
  const long l = strtol(a_szPort, &szEnd, 10);
  if (szEnd == a_szPort || l < 1 || l > 65535) return 0;
  return uint32_t(l);
}

}  // namespace

namespace cosusb {

uint32_t PortNumber(const char* a_szPort) { return a_szPort != nullptr ? PortOf(a_szPort) : 0; }

}  // namespace cosusb

void COsUsbImpl::NetSlots(const OsUsbOpen* a_posusbopen) {
  OsUsbImplPod* p = m_ppod;
  OsUsbOpenPipe* aslot = p->m_osusbopen.aosusbopenpipe;
  for (int32_t l = 0; l < OS_USBOPEN_PIPES; l++) {
    const OsUsbOpenPipe& pipe = a_posusbopen->aosusbopenpipe[l];
    if (pipe.eosusbpipe < OS_USBPIPE_BULKIN || pipe.eosusbpipe >= OS_USBPIPE_LAST) break;
    if (cosusb::DropPipeSlot(a_posusbopen, pipe, true)) continue;
    aslot[pipe.eosusbpipe] = pipe;
  }
  // The bulk-interrupt line is the interrupt pipe on the network.
  OsUsbOpenPipe& slot7 = aslot[OS_USBPIPE_BULKINTERRUPT];
  if (slot7.eosusbpipe == OS_USBPIPE_BULKINTERRUPT && slot7.ucEndpoint != 0) {
    aslot[OS_USBPIPE_INTERRUPT] = slot7;
    aslot[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
    aslot[OS_USBPIPE_INTERRUPT].ulFlags &= ~uint32_t(OS_USBPIPEFLAGS_BULKINTERRUPT);
    memset(&slot7, 0, sizeof(slot7));
  }
}

EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen* a_posusbopen, bool a_blConnect, bool a_blHoldsSpinLock) {
  OsUsbImplPod* p = m_ppod;
  if (p->m_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
    return OS_STS_FAIL;
  }
  OsUsbInfo* pinfo = p->m_posusbinfo;
  for (int32_t& l : pinfo->ahPipe) l = -1;

  int32_t lLockTimeout = 0;
  if (a_posusbopen) {
    p->m_vblIsClosing = 0;
    p->m_osusbopen = *a_posusbopen;
    memset(p->m_osusbopen.aosusbopenpipe, 0, sizeof(p->m_osusbopen.aosusbopenpipe));
    lLockTimeout = a_posusbopen->lDeviceLockTimeout;
    if (a_posusbopen->pvHandle == nullptr) {
      OSLOG(OS_LOG_ERROR, "usb>>> OsUsbOpen.pvHandle is null...");
      p->m_blDisableOsUsbSetConnection = 0;
      return OS_STS_FAIL;
    }
    if (a_posusbopen->pvHandle != &pinfo->osusbfind) pinfo->osusbfind = *a_posusbopen->pvHandle;
    NetSlots(a_posusbopen);
  }
  OsUsbFind& find = pinfo->osusbfind;

  EOSSTS eossts = OS_STS_SUCCESS;
  if (!a_blConnect) {
    const char* sz = kLockOutConnectDefault;
    if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) {
      sz = "0";
    } else {
      const char* szValue = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT);
      if (szValue != nullptr && szValue[0] != '\0') sz = szValue;
    }
    p->m_alTimeout[OS_USBPIPE_CONTROL] = int32_t(strtol(sz, OsCfgGetEndPointer(), 0));
  } else {
    p->m_lPortLockIn = cosusb::PortNumber(find.szLockPortIn);
    p->m_lPortLockOut = cosusb::PortNumber(find.szLockPortOut);
    p->m_alPort[cosusb::kPortInterrupt] = cosusb::PortNumber(find.szEventPortIn);
    if (p->m_lPortLockIn == 0 || p->m_lPortLockOut == 0) {
      OSLOG(OS_LOG_ERROR, "Missing lock port...%d/%d", int(p->m_lPortLockIn), int(p->m_lPortLockOut));
      return OS_STS_FAIL;
    }
    if (p->m_osusbopen.blNoDeviceLock == 0) {
      eossts = DeviceLock(lLockTimeout, "OpenSocketAndDeviceLock", true, a_blHoldsSpinLock, nullptr, nullptr, false);
      if (eossts != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "DeviceLock failed...%d", int(eossts));
        return eossts;
      }
    }
    find.eosusbconnection = OS_USBCONNECTION_ONLINE;
    p->m_eosusbconnection = OS_USBCONNECTION_ONLINE;
  }

  eossts = StartMonitor(true);
  if (eossts != OS_STS_SUCCESS) return eossts;

  COsSocket* possocketControl = pinfo->apossocket[OS_USBPIPE_CONTROL];
  if (possocketControl != nullptr &&
      possocketControl->SetBufferSizes(kControlSendBuffer, kControlReceiveBuffer) != OS_STS_SUCCESS) {
    OSTRACE(OS_LOG_TRACE, "usb>>> SetBufferSizes failed...");
  }

  // The interrupt pipe's cancel event: a cancel of the request sets it
  // before it ends the socket's wait.
  if (p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe == OS_USBPIPE_INTERRUPT &&
      pinfo->ahCancel[OS_USBPIPE_INTERRUPT] == 0) {
    pinfo->ahCancel[OS_USBPIPE_INTERRUPT] = osp::SyncEventCreate(true, false);
  }
  bool blThreadFailed = false;
  eossts = StartInterruptThread(eossts, &blThreadFailed);
  if (blThreadFailed) {
    // An open that answers a failure leaves no lock or socket behind.
    if (a_posusbopen != nullptr && p->m_lIsOpen.load() == 0) {
      // The scanner is told while its lock connection is still there.
      if (p->m_osusbopen.blNoDeviceLock == 0) DeviceUnlock(true, a_blHoldsSpinLock);
      p->m_blOpenCleanup = 1;
      Close(true, "OpenSocketAndDeviceLock", __LINE__);
      p->m_blOpenCleanup = 0;
    }
    return eossts;
  }
  p->m_lIsOpen = 1;
  find.eosusbconnection = OS_USBCONNECTION_ONLINE;
  p->m_eosusbconnection = OS_USBCONNECTION_ONLINE;
  return eossts;
}

// A scanner object of one process set up for a network scanner, as the
// network open leaves it: tests and benchmarks of the network pipes use it
// until that open is built.
#pragma once

#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_lock.h"
#include "os_coscfg.h"
#include "os_cosglobals.h"
#include "os_cosusb.h"

namespace ostest {

// One process's scanner object for a network scanner: its configuration
// (short waits), lock folders under a_strDir, and the open state a network
// open leaves: the record online on its address, the lock ports, and the
// lock, bulk and interrupt pipes described.
struct NetClient {
  COsCfg* poscfg = nullptr;
  COsCfg* poscfgSaved = nullptr;
  COsUsb* posusb = nullptr;
  OsUsbImplPod* ppod = nullptr;
  std::deque<std::string> deqValues;

  void Set(int32_t a_lTag, const std::string& a_str) {
    // The configuration keeps the texts, not copies.
    deqValues.push_back(a_str);
    poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, deqValues.back().c_str());
  }

  bool Make(const std::string& a_strDir, const std::string& a_strAddress, uint32_t a_u32LockOut, uint32_t a_u32LockIn,
            int32_t a_lTls) {
    poscfgSaved = g_poscfg;
    poscfg = new COsCfg("netpipe", OS_CFGENTITY_APPUTILITY, nullptr, nullptr, false, "");
    g_poscfg = poscfg;
    Set(OS_CFGTAG_DEVICEDIRECTORYLEGACY, a_strDir + "/device");
    Set(OS_CFGTAG_LOGDIRECTORY, a_strDir + "/log");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, a_strDir + "/shared");
    Set(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, "50");
    Set(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "100");
    Set(OS_CFGTAG_FORCEDELAYAFTERTLS, "0");
    Set(OS_CFGTAG_FORCENETCONNECTECHO, "1");
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
                         OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE}) {
      Set(lTag, "3000");
    }
    for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO,
                         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO}) {
      Set(lTag, "500");
    }
    cosusb::LockSetRetryDelayForTests(5);
    cosusb::LockConnectEchoResetForTests();
    posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                        nullptr, false, nullptr, 0, false);
    if (posusb->GetImpl() == nullptr || posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
      return false;
    }
    ppod = posusb->GetImpl()->GetPod();
    // The lock files' folder exists where the scanner service made it.
    std::filesystem::create_directories(a_strDir + "/device/usb");
    OsUsbFind& find = ppod->m_posusbinfo->osusbfind;
    find.eosusbwire = OS_USBWIRE_ETHER;
    find.eosusbconnection = OS_USBCONNECTION_ONLINE;
    find.lVid = 0x1234;
    find.lPid = 0x5678;
    find.lTls = a_lTls;
    std::snprintf(find.szSerialNumber, sizeof(find.szSerialNumber), "NET%s", a_strAddress.c_str());
    std::snprintf(find.szNetworkAddress, sizeof(find.szNetworkAddress), "%s", a_strAddress.c_str());
    ppod->m_lPortLockOut = a_u32LockOut;
    ppod->m_lPortLockIn = a_u32LockIn;
    for (int32_t e : {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT, OS_USBPIPE_LOCKIN,
                      OS_USBPIPE_LOCKOUT, OS_USBPIPE_CONTROL, OS_USBPIPE_MGRIN, OS_USBPIPE_MGROUT}) {
      ppod->m_osusbopen.aosusbopenpipe[e].eosusbpipe = EOSUSBPIPE(e);
    }
    ppod->m_lIsOpen = 1;
    return true;
  }

  ~NetClient() {
    if (posusb != nullptr) {
      ppod->m_lIsOpen = 0;
      delete posusb;
    }
    cosusb::LockSetRetryDelayForTests(0);
    cosusb::LockConnectEchoResetForTests();
    if (poscfg != nullptr) {
      g_poscfg = poscfgSaved;
      delete poscfg;
    }
  }

  COsUsbImpl* Impl() const { return posusb->GetImpl(); }
  EOSSTS Lock() const { return Impl()->DeviceLock(0, "Lock", true, false, nullptr, nullptr, false); }
  COsSocket* Socket(int32_t a_eosusbpipe) const { return ppod->m_posusbinfo->apossocket[a_eosusbpipe]; }
  EOSSTS Ioctl(int32_t a_lCode, void* a_pv, uint32_t a_u32Size, uint32_t* a_pu32Got) const {
    return posusb->Ioctl(a_lCode, nullptr, 0, a_pv, a_u32Size, a_pu32Got, 0);
  }
  uint32_t ChunkSize() const { return uint32_t(Impl()->GetChunkSize(OS_USBWIRE_ETHER, false)); }
};

}  // namespace ostest

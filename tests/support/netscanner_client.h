// A scanner object of one process set up for a network scanner, as the
// network open leaves it: tests and benchmarks of the network pipes use it
// until that open is built.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "internal/usb/cosusb_impl.h"
#include "netscanner_config.h"
#include "os_cosusb.h"
#include "test_access.h"

namespace ostest {

// One process's scanner object for a network scanner: its configuration
// (short waits), lock folders under a_strDir, and the open state a network
// open leaves: the record online on its address, the lock ports, and the
// lock, bulk and interrupt pipes described.
struct NetClient {
  std::unique_ptr<NetScannerConfig> pconfig;
  COsUsb* posusb = nullptr;
  OsUsbImplPod* ppod = nullptr;

  void Set(int32_t a_lTag, const std::string& a_str) { pconfig->Set(a_lTag, a_str); }

  bool Make(const std::string& a_strDir, const std::string& a_strAddress, uint32_t a_u32LockOut, uint32_t a_u32LockIn,
            int32_t a_lTls) {
    pconfig = std::make_unique<NetScannerConfig>(a_strDir, "netpipe");
    posusb = new COsUsb(nullptr, nullptr, nullptr, nullptr, false, OS_MONITOR_MODE_NONE, nullptr, nullptr, nullptr,
                        nullptr, false, nullptr, 0, false);
    if (ostest::Impl(*posusb) == nullptr ||
        posusb->Init(OS_USBWIRE_ETHER, nullptr, nullptr, nullptr) != OS_STS_SUCCESS) {
      return false;
    }
    ppod = ostest::Impl(*posusb)->GetPod();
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
  }

  COsUsbImpl* Impl() const { return ostest::Impl(*posusb); }
  EOSSTS Lock() const { return Impl()->DeviceLock(0, "Lock", true, false, nullptr, nullptr, false); }
  COsSocket* Socket(int32_t a_eosusbpipe) const { return ppod->m_posusbinfo->apossocket[a_eosusbpipe]; }
  EOSSTS Ioctl(int32_t a_lCode, void* a_pv, uint32_t a_u32Size, uint32_t* a_pu32Got) const {
    return posusb->Ioctl(a_lCode, nullptr, 0, a_pv, a_u32Size, a_pu32Got, 0);
  }
  uint32_t ChunkSize() const { return uint32_t(Impl()->GetChunkSize(OS_USBWIRE_ETHER, false)); }
};

}  // namespace ostest

// Which installed model a scanner at a fixed address is: one lock exchange
// with it for its vendor and product ids, looked up among the static-IP
// entries of every installed driver, answered as that entry's device-list
// XML with the host and the caller's ports filled in.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/usb/cosusb_impl.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace {

constexpr int32_t kLockTimeoutMs = 3000;
constexpr size_t kPortElementWindow = 32;
constexpr size_t kHostMax = sizeof(OsUsbFind::szIpdns) - 1;

const OsUsbFind* FirstStaticip(COsDeviceList* a_posdevicelist, uint32_t a_u32Vid, uint32_t a_u32Pid, bool a_blAny,
                               OsUsbFind* a_posusbfindCopy) {
  const OsUsbFind* pfound = nullptr;
  for (OsUsbFind* p = a_posdevicelist->GetFirst("COsUsbImpl::DiscoverStaticipModel", __FILE__, __LINE__, true);
       p != nullptr; p = a_posdevicelist->GetNext(p)) {
    if (p->eosusbwire != OS_USBWIRE_STATICIP) continue;
    if (!a_blAny && ((p->lVid & 0xffffu) != a_u32Vid || (p->lPid & 0xffffu) != a_u32Pid)) continue;
    *a_posusbfindCopy = *p;
    pfound = a_posusbfindCopy;
    break;
  }
  a_posdevicelist->Unlock();
  return pfound;
}

// A caller's port text when it is a port; 0 (and a line) when it is given
// but no port, so that the entry's own port stands.
uint32_t CallerPort(const char* a_szPort, const char* a_szWhat) {
  if (a_szPort == nullptr) return 0;
  const uint32_t u32Port = cosusb::PortNumber(a_szPort);
  char szCanonical[16];
  std::snprintf(szCanonical, sizeof(szCanonical), "%u", u32Port);
  if (u32Port == 0 || std::strcmp(szCanonical, a_szPort) != 0) {
    if (a_szPort[0] != '\0' && std::strcmp(a_szPort, "0") != 0) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: the %s port is not a port, the entry's own is kept...",
            a_szWhat);
    }
    return 0;
  }
  return u32Port;
}

// The entry's port element replaced by the caller's port: the text from the
// element's first tag, at most 32 characters, up to its last '>'.
bool ReplacePortElement(char* a_szOut, size_t a_sizeOut, const char* a_szElement, uint32_t a_u32Port) {
  if (a_u32Port == 0) return true;
  const std::string strOpen = std::string("<") + a_szElement + ">";
  const char* szAt = std::strstr(a_szOut, strOpen.c_str());
  if (szAt == nullptr) return true;
  std::string strOld(szAt, strnlen(szAt, kPortElementWindow));
  const size_t sizeLast = strOld.rfind('>');
  if (sizeLast == std::string::npos) return true;
  strOld.resize(sizeLast + 1);
  const std::string strNew = strOpen + std::to_string(a_u32Port) + "</" + a_szElement + ">";
  return SStrReplace(a_szOut, a_sizeOut, strOld.c_str(), strNew.c_str(), true) != OS_STS_FAIL;
}

}  // namespace

void COsUsbImpl::DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                                       const char* a_szEventPortIn, char* a_szOut, size_t a_sizeOut) {
  OsUsbImplPod* p = m_ppod;
  if (a_szOut != nullptr && a_sizeOut != 0) memset(a_szOut, 0, a_sizeOut);
  const char* szHost = a_szHost != nullptr ? a_szHost : "";
  if (p->m_lIsOpen.load() != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: the object has an open device...");
    return;
  }

  COsDeviceList* posdevicelist = OsMemNew(COsDeviceList);
  if (posdevicelist == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    return;
  }
  auto DeleteList = [&]() {
    OSTRACE(OS_LOG_TRACE, "mem>>> addr:%p delete-object", static_cast<void*>(posdevicelist));
    OsMemDelete(posdevicelist);
  };
  if (posdevicelist->Load(true, nullptr) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
    DeleteList();
    return;
  }
  OsUsbFind osusbfindDefaults = {};
  if (FirstStaticip(posdevicelist, 0, 0, true, &osusbfindDefaults) == nullptr) {
    OSLOG(OS_LOG_ERROR, "upbpnp>>> DiscoverStaticipModel: no staticip's found...");
    DeleteList();
    return;
  }

  // The object borrows a record of the discovery's own with the lock pipes
  // only; what it had before comes back at the end, and it is left closed.
  OsUsbInfo* pinfoKept = p->m_posusbinfo;
  const uint8_t blOwnKept = p->m_blOwnUsbInfo;
  const OsUsbOpen osusbopenKept = p->m_osusbopen;
  const bool blLockFileWasOpen = p->m_posfileLock != nullptr && p->m_posfileLock->IsOpen();
  OsUsbInfo* pinfo =
      static_cast<OsUsbInfo*>(OsMemAlloc(sizeof(OsUsbInfo), __FILE__, __LINE__, OS_LOG_MEM, true, "OsUsbInfo"));
  if (pinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
    DeleteList();
    return;
  }
  memset(pinfo, 0, sizeof(*pinfo));
  memset(&p->m_osusbopen, 0, sizeof(p->m_osusbopen));
  p->m_posusbinfo = pinfo;
  p->m_blOwnUsbInfo = 0;
  pinfo->osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
  p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
  p->m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKOUT].eosusbpipe = OS_USBPIPE_LOCKOUT;
  p->m_lIsOpen = 1;
  SStrCpy(pinfo->osusbfind.szNetworkAddress, sizeof(pinfo->osusbfind.szNetworkAddress), szHost);

  auto GiveBack = [&]() {
    FreeSockets();
    if (!blLockFileWasOpen && p->m_posfileLock != nullptr && p->m_posfileLock->IsOpen()) {
      // The lock file was named after the borrowed record; the next lock
      // opens the device's own.
      p->m_posfileLock->Close();
    }
    p->m_posusbinfo = pinfoKept;
    p->m_blOwnUsbInfo = blOwnKept;
    p->m_osusbopen = osusbopenKept;
    p->m_lIsOpen = 0;
    OsMemFree(pinfo, __FILE__, __LINE__, OS_LOG_MEM, true);
  };

  COsDnsResolver* posdnsresolver = OsMemNew(COsDnsResolver);
  if (posdnsresolver != nullptr) {
    posdnsresolver->Query(szHost, pinfo->osusbfind.szNetworkAddress, sizeof(pinfo->osusbfind.szNetworkAddress));
    OSTRACE(OS_LOG_TRACE, "upbpnp>>> DiscoverStaticipModel: <%s> --> <%s>", szHost, pinfo->osusbfind.szNetworkAddress);
    OsMemDelete(posdnsresolver);
  } else {
    pinfo->osusbfind.szNetworkAddress[0] = '\0';
  }
  if (pinfo->osusbfind.szNetworkAddress[0] == '\0') {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<%s>", szHost);
    GiveBack();
    DeleteList();
    return;
  }

  const uint32_t u32LockOut = CallerPort(a_szLockPortOut, "lock-out");
  const uint32_t u32LockIn = CallerPort(a_szLockPortIn, "lock-in");
  const uint32_t u32Event = CallerPort(a_szEventPortIn, "event");
  p->m_lPortLockOut = u32LockOut != 0 ? u32LockOut : cosusb::PortNumber(osusbfindDefaults.szLockPortOut);
  p->m_lPortLockIn = u32LockIn != 0 ? u32LockIn : cosusb::PortNumber(osusbfindDefaults.szLockPortIn);
  p->m_alPort[cosusb::kPortInterrupt] = u32Event != 0 ? u32Event : cosusb::PortNumber(osusbfindDefaults.szEventPortIn);

  uint16_t u16Vid = 0;
  uint16_t u16Pid = 0;
  DeviceLock(kLockTimeoutMs, "DiscoverStaticipModel", true, false, &u16Vid, &u16Pid, false);
  DeviceUnlock(true, false);
  GiveBack();

  if (u16Vid == 0 || u16Pid == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: no device found...");
    DeleteList();
    return;
  }
  OsUsbFind osusbfindModel = {};
  if (FirstStaticip(posdevicelist, u16Vid, u16Pid, false, &osusbfindModel) == nullptr || a_szOut == nullptr ||
      a_sizeOut == 0) {
    DeleteList();
    return;
  }
  // The entry is written as the scanner at this host: the writer puts the
  // host into character data, safe whatever it holds.
  osusbfindModel.bInUse = 1;
  SStrCpy(osusbfindModel.szIpdns, sizeof(osusbfindModel.szIpdns),
          std::string(szHost, strnlen(szHost, kHostMax)).c_str());
  if (COsDeviceList::CreateDeviceList(nullptr, false, &osusbfindModel, a_szOut, a_sizeOut, nullptr, false, false,
                                      nullptr, false, false, false) == nullptr) {
    a_szOut[0] = '\0';
    DeleteList();
    return;
  }
  bool blFits = true;
  blFits = blFits && ReplacePortElement(a_szOut, a_sizeOut, "lockportout", u32LockOut);
  blFits = blFits && ReplacePortElement(a_szOut, a_sizeOut, "lockportin", u32LockIn);
  blFits = blFits && ReplacePortElement(a_szOut, a_sizeOut, "eventportin", u32Event);
  // A text cut short is no device list.
  if (!blFits) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: the output is too small...%d", int(a_sizeOut));
    a_szOut[0] = '\0';
  }
  DeleteList();
}

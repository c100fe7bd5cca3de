// The parsers of the tools' texts: one line at a time, no system calls (the
// network parser asks its interface-kind reader, which tests replace).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/device/coslinuxtools_parse.h"
#include "os_cosdevicelist.h"
#include "os_coslinuxtools.h"
#include "os_coslog.h"

namespace {

constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeWifi = 71;

// The value after the prefix when the line begins with it, else NULL.
const char* After(const char* a_szLine, const char* a_szPrefix) {
  const size_t size = std::strlen(a_szPrefix);
  return std::strncmp(a_szLine, a_szPrefix, size) == 0 ? a_szLine + size : nullptr;
}

// Copies the text up to the first CR or LF, cut to the field.
void CopyLine(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  const size_t size = std::strcspn(a_szSrc, "\r\n");
  std::snprintf(a_szDst, a_sizeDst, "%.*s", int(size < a_sizeDst ? size : a_sizeDst - 1), a_szSrc);
}

uint32_t Hex(const char* a_sz) { return uint32_t(std::strtoul(a_sz, nullptr, 16) & 0xffffffffu); }

// The hexadecimal number after the line's first "0x", -1 when there is none.
long HexAfter0x(const char* a_szLine) {
  const char* pc = std::strstr(a_szLine, "0x");
  if (pc == nullptr) return -1;
  return long(std::strtoul(pc + 2, nullptr, 16) & 0xffffffffu);
}

bool Short(const char* a_szLine) { return std::strlen(a_szLine) <= 2; }

int HexDigit(char a_c, bool a_bUpperOnly) {
  if (a_c >= '0' && a_c <= '9') return a_c - '0';
  if (a_c >= 'A' && a_c <= 'F') return a_c - 'A' + 10;
  if (!a_bUpperOnly && a_c >= 'a' && a_c <= 'f') return a_c - 'a' + 10;
  return -1;
}

// The byte an iwlist escape at a_pc stands for, or -1 when the characters
// there are the name's own text. The tool writes every byte below 0x20 or
// above 0x7e as "\xHH" with upper-case digits, and a backslash so only where
// the name has "\x" and two hexadecimal digits there with more bytes after
// them; any other "\xHH" it prints is text (a name that ends in "\x" and two
// digits of a byte it would escape reads as that byte: the tool's text is
// the same for both).
int IwEscape(const char* a_pc, const char* a_pcEnd) {
  if (a_pcEnd - a_pc < 4 || a_pc[0] != '\\' || a_pc[1] != 'x') return -1;
  const int iHigh = HexDigit(a_pc[2], true);
  const int iLow = HexDigit(a_pc[3], true);
  if (iHigh < 0 || iLow < 0) return -1;
  const int iByte = iHigh * 16 + iLow;
  if (iByte < 0x20 || iByte > 0x7e) return iByte;
  if (iByte != '\\') return -1;
  // The escaped backslash is followed by the "x" and the digits it hid,
  // written as they are, and by more of the name.
  return a_pcEnd - a_pc > 7 && a_pc[4] == 'x' && HexDigit(a_pc[5], false) >= 0 && HexDigit(a_pc[6], false) >= 0 ? iByte
                                                                                                                : -1;
}

}  // namespace

bool coslinuxtools::EssidOfLine(const char* a_szLine, EssidText a_essidtext, uint8_t* a_pbName, size_t a_sizeMax,
                                size_t* a_psizeName) {
  if (a_psizeName == nullptr) return false;
  *a_psizeName = 0;
  const char* pc = a_szLine != nullptr ? std::strstr(a_szLine, "ESSID:\"") : nullptr;
  if (pc == nullptr) return false;
  pc += 7;
  const char* pcEnd = std::strrchr(pc, '"');
  if (pcEnd == nullptr) pcEnd = pc + std::strcspn(pc, "\r\n");
  while (pc < pcEnd && *a_psizeName < a_sizeMax) {
    const int iByte = a_essidtext == EssidText::IwEscaped ? IwEscape(pc, pcEnd) : -1;
    a_pbName[(*a_psizeName)++] = iByte >= 0 ? uint8_t(iByte) : uint8_t(*pc);
    pc += iByte >= 0 ? 4 : 1;
  }
  return true;
}

bool COsLinuxLsUsb::ParseLine(OsUsbOpen* a_posusbopen, const char* a_szLine) {
  if (a_posusbopen == nullptr || a_szLine == nullptr) return false;
  OsUsbFind* pf = &a_posusbopen->osusbfind;
  const bool bBus = std::strncmp(a_szLine, "Bus ", 4) == 0;
  if (!m_bInDevice && !bBus) return false;
  if (bBus) {
    // A new device: nothing of an earlier, unfinished block carries over.
    std::memset(a_posusbopen, 0, sizeof(*a_posusbopen));
    m_bInDevice = 0;
    const char* pcId = std::strstr(a_szLine, " ID ");
    if (pcId == nullptr) return false;
    char* pcEnd = nullptr;
    const uint32_t u32Vid = uint32_t(std::strtoul(pcId + 4, &pcEnd, 16) & 0xffff);
    if (pcEnd == nullptr || *pcEnd != ':') return false;
    const uint32_t u32Pid = uint32_t(std::strtoul(pcEnd + 1, nullptr, 16) & 0xffff);
    if (u32Vid == 0 || u32Pid == 0) return false;
    pf->lVid = u32Vid;
    pf->lPid = u32Pid;
    pf->lPnp = 1;
    pf->eosusbwire = OS_USBWIRE_USB;
    if (m_posdevicelistOwner != nullptr) {
      const OsUsbFind* pfound =
          m_posdevicelistOwner->Find("COsLinuxLsUsb::ParseLine", __FILE__, __LINE__, pf, false, false);
      if (pfound != nullptr) COsDeviceList::Update(pf, pfound);
      m_posdevicelistOwner->Unlock();
      if (pfound == nullptr) return false;
    }
    m_bInDevice = 1;
    m_i32Interface = -1;
    m_i32Endpoint = -1;
    return false;
  }
  if (Short(a_szLine)) {
    m_bInDevice = 0;
    return true;
  }
  if (std::strstr(a_szLine, "iSerial") != nullptr) {
    const char* pcSpace = std::strrchr(a_szLine, ' ');
    if (pcSpace != nullptr) {
      CopyLine(pf->szSerialNumber, sizeof(pf->szSerialNumber), pcSpace + 1);
      CopyLine(pf->szUsbSerialNumber, sizeof(pf->szUsbSerialNumber), pcSpace + 1);
    }
    return false;
  }
  if (std::strstr(a_szLine, "Interface Descriptor:") != nullptr) {
    ++m_i32Interface;
    m_i32Endpoint = -1;
    return false;
  }
  if (m_i32Interface > 1) return false;
  if (std::strstr(a_szLine, "Endpoint Descriptor:") != nullptr) {
    ++m_i32Endpoint;
  } else if (std::strstr(a_szLine, "bEndpointAddress") != nullptr) {
    const long lAddress = HexAfter0x(a_szLine);
    if (lAddress >= 0 && m_i32Endpoint >= 0 && m_i32Endpoint < OS_USBOPEN_PIPES)
      a_posusbopen->aosusbopenpipe[m_i32Endpoint].ucEndpoint = uint8_t(lAddress & 0xff);
  } else if (std::strstr(a_szLine, "wMaxPacketSize") != nullptr) {
    const long lValue = HexAfter0x(a_szLine);
    if (lValue < 0) return false;
    // The top bits count extra transactions per microframe, not bytes.
    const long lSize = lValue & 0x7ff;
    uint32_t u32Version = 0x101;
    if (lSize >= 1024)
      u32Version = 0x300;
    else if (lSize >= 512)
      u32Version = 0x200;
    else if (lSize < 64)
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%d",
            int(lSize));
    if (u32Version > pf->eosusbversion) pf->eosusbversion = u32Version;
  }
  return false;
}

bool COsLinuxUdevadm::BlockLine(OsUsbFind* a_posusbfind, const char* a_szLine, const char* a_szSubsystem) {
  if (a_posusbfind == nullptr || a_szLine == nullptr) return false;
  const bool bUdev = std::strncmp(a_szLine, "UDEV ", 5) == 0;
  if (!m_bInBlock && !bUdev && std::strstr(a_szLine, a_szSubsystem) == nullptr) return false;
  if (bUdev) {
    m_bInBlock = 1;
    m_bUsbDevice = 0;
    m_bWlan = 0;
    std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    if (std::strstr(a_szLine, " add ") != nullptr)
      a_posusbfind->lPnp = 1;
    else if (std::strstr(a_szLine, " remove ") != nullptr)
      a_posusbfind->lPnp = 2;
    return false;
  }
  return m_bInBlock != 0;
}

bool COsLinuxUdevadm::ParseLineUsb(OsUsbFind* a_posusbfind, const char* a_szLine) {
  if (!BlockLine(a_posusbfind, a_szLine, "(usb)")) return false;
  if (Short(a_szLine)) {
    m_bInBlock = 0;
    // Only the device counts: its interfaces come with events of their own
    // that carry the same ids.
    if (!m_bUsbDevice || a_posusbfind->lVid == 0 || a_posusbfind->lPid == 0) return false;
    a_posusbfind->eosusbwire = OS_USBWIRE_USB;
    if (m_posdevicelistKnown == nullptr) return true;
    const OsUsbFind* pfound =
        m_posdevicelistKnown->Find("COsLinuxLsUsb::ParseLine", __FILE__, __LINE__, a_posusbfind, false, false);
    if (pfound != nullptr) COsDeviceList::Update(a_posusbfind, pfound);
    m_posdevicelistKnown->Unlock();
    return pfound != nullptr;
  }
  const char* pc;
  if ((pc = After(a_szLine, "DEVTYPE=")) != nullptr) {
    m_bUsbDevice = std::strncmp(pc, "usb_device", 10) == 0 && std::strcspn(pc + 10, "\r\n") == 0;
  } else if ((pc = After(a_szLine, "ID_VENDOR_ID=")) != nullptr) {
    a_posusbfind->lVid = Hex(pc) & 0xffff;
  } else if ((pc = After(a_szLine, "ID_MODEL_ID=")) != nullptr) {
    a_posusbfind->lPid = Hex(pc) & 0xffff;
  } else if ((pc = After(a_szLine, "ID_REVISION=")) != nullptr) {
    a_posusbfind->lRevision = Hex(pc);
  } else if ((pc = After(a_szLine, "ID_SERIAL_SHORT=")) != nullptr) {
    CopyLine(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), pc);
    CopyLine(a_posusbfind->szUsbSerialNumber, sizeof(a_posusbfind->szUsbSerialNumber), pc);
  }
  return false;
}

bool COsLinuxUdevadm::EndBlockNet(OsUsbFind* a_posusbfind) {
  if (a_posusbfind->szNicFriendlyName[0] == 0) return false;
  // The kind by the interface's type, never by its name: Debian names them
  // enp..., eno..., wlp... as well as eth... and wlan....
  uint32_t u32Type = m_bWlan ? kIfTypeWifi : 0;
  if (u32Type == 0 && m_pfnIfTypeReader != nullptr) u32Type = m_pfnIfTypeReader(a_posusbfind->szNicFriendlyName);
  if (u32Type == kIfTypeWifi)
    a_posusbfind->eosusbwire = OS_USBWIRE_WIFI;
  else if (u32Type == kIfTypeEthernet)
    a_posusbfind->eosusbwire = OS_USBWIRE_ETHER;
  // A removed interface is gone from the system by now: the monitor knows
  // it by its name.
  return a_posusbfind->eosusbwire != OS_USBWIRE_UNDEFINED || a_posusbfind->lPnp == 2;
}

bool COsLinuxUdevadm::ParseLineNet(OsUsbFind* a_posusbfind, const char* a_szLine) {
  if (!BlockLine(a_posusbfind, a_szLine, "(net)")) return false;
  if (Short(a_szLine)) {
    m_bInBlock = 0;
    return EndBlockNet(a_posusbfind);
  }
  const char* pc;
  if ((pc = After(a_szLine, "ID_MODEL_FROM_DATABASE=")) != nullptr) {
    CopyLine(a_posusbfind->szAdapterDescription, sizeof(a_posusbfind->szAdapterDescription), pc);
  } else if ((pc = After(a_szLine, "ID_OUI_FROM_DATABASE=")) != nullptr) {
    if (a_posusbfind->szAdapterDescription[0] == 0)
      CopyLine(a_posusbfind->szAdapterDescription, sizeof(a_posusbfind->szAdapterDescription), pc);
  } else if ((pc = After(a_szLine, "INTERFACE=")) != nullptr) {
    CopyLine(a_posusbfind->szNicFriendlyName, sizeof(a_posusbfind->szNicFriendlyName), pc);
  } else if ((pc = After(a_szLine, "ID_NET_NAME_MAC=")) != nullptr) {
    CopyLine(a_posusbfind->szNicGuid, sizeof(a_posusbfind->szNicGuid), pc);
  } else if ((pc = After(a_szLine, "IFINDEX=")) != nullptr) {
    a_posusbfind->lAdapterIndex = int32_t(std::strtol(pc, nullptr, 10));
  } else if ((pc = After(a_szLine, "DEVTYPE=")) != nullptr) {
    m_bWlan = std::strncmp(pc, "wlan", 4) == 0 && std::strcspn(pc + 4, "\r\n") == 0;
  }
  return false;
}

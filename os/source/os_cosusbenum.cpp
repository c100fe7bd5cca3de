// USB enumeration over udev's view of the topology: the root hubs stand
// for the host controllers (a controller is known by its device path), the
// devices of class 9 are the hubs, and a port is connected while a device
// is plugged into it.
#include "os_cosusbenum.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/core/cosimpl.h"
#include "internal/core/cosstring_case.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosusbdeviceconfig.h"
#include "os_cosusbfind.h"
#include "osp_usbtree.h"

namespace {

constexpr uint32_t kDevicesPerChunk = 32;
// Rows of the hub table. A hub that finds no free row is left out of it, and is then walked only
// as the first root hub seen for its controller.
constexpr int32_t kHubPaths = 256;
constexpr size_t kHubPathSize = 512;
// In USB, device class 0 leaves the class to the interfaces, so the device class alone does not
// rule such a device out.
constexpr uint8_t kClassPerInterface = 0x00;
constexpr uint8_t kClassVendor = 0xFF;

}  // namespace

// The enumerator's state block.
struct OsUsbEnumPod {
  COsLnk* m_poslnkDevices = nullptr;
  OsUsbFind* m_posusbfindCurrent = nullptr;
  // Paths of the controllers already walked in the current enumeration.
  std::vector<std::string> m_listHostControllers;
  std::vector<osp::UsbTreeDevice> m_hubInterfaces;
  int32_t m_lPortCount = 0;
  // Holds device names (strSysname), not paths. Rows fill from the front, and an empty first byte
  // marks the end of the table.
  char m_aszHubPath[kHubPaths][kHubPathSize];
};

// Turns the flat device list of the USB tree into OsUsbFind records. Enumerate collects the hubs
// and hands each root hub to EnumerateHostController, which sends the hubs through EnumerateHub to
// EnumerateHubPorts, where the records are added. FindFirst and FindNext then read the finished
// list through one cursor, so two walks on the same object disturb each other.
class COsUsbEnumImpl {
 public:
  COsUsbEnumImpl();
  ~COsUsbEnumImpl();
  COsUsbEnumImpl(const COsUsbEnumImpl&) = delete;
  COsUsbEnumImpl& operator=(const COsUsbEnumImpl&) = delete;

  // True only when both allocations of the constructor succeeded. Enumerate, FindFirst and
  // FindNext use both pointers without a check, so they need this to hold.
  bool HasState() const { return m_ppod != nullptr && m_ppod->m_poslnkDevices != nullptr; }
  int32_t Enumerate();
  OsUsbFind* FindFirst(const char* a_szOwner, const char* a_szFile, int a_iLine);
  OsUsbFind* FindNext();

 private:
  void EnumerateHostController(const osp::UsbTreeDevice& a_roothub, const std::vector<osp::UsbTreeDevice>& a_vec);
  void EnumerateHub(const char* a_szHub, const std::vector<osp::UsbTreeDevice>& a_vec);
  void EnumerateHubPorts(const osp::UsbTreeDevice& a_hub, const std::vector<osp::UsbTreeDevice>& a_vec);

  OsUsbEnumPod* m_ppod = nullptr;
};

COsUsbEnumImpl::COsUsbEnumImpl() {
  m_ppod = OsMemNew(OsUsbEnumPod);
  if (m_ppod == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  // The array has no initializer of its own, and a free row is recognised by its empty first byte.
  memset(m_ppod->m_aszHubPath, 0, sizeof(m_ppod->m_aszHubPath));
  m_ppod->m_poslnkDevices = OsMemNew(COsLnk, uint32_t(sizeof(OsUsbFind)), kDevicesPerChunk, nullptr);
  OSTRACE(OS_LOG_MEM, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_ppod->m_poslnkDevices), 4, "COsLnk");
  // The device tree is opened by the first enumerator of the process and
  // kept until OsUsbEnumUnload; without it enumeration finds nothing.
  if (!osp::UsbTreeIsOpen() && osp::UsbTreeOpen() != 0) {
    OSTRACE(OS_LOG_TRACE, "usb>>> the USB device tree cannot be read...");
  }
}

COsUsbEnumImpl::~COsUsbEnumImpl() {
  if (m_ppod == nullptr) return;
  if (m_ppod->m_poslnkDevices) {
    OSTRACE(OS_LOG_MEM, "mem>>> addr:%p delete-object", static_cast<void*>(m_ppod->m_poslnkDevices));
    OsMemDelete(m_ppod->m_poslnkDevices);
  }
  // Goes last, because the pointer to the device list lives in this block.
  OsMemDelete(m_ppod);
}

// The answer counts ports in use, including those that hold hubs or devices of unlisted classes,
// so it can be above 0 while the list is empty. It is 0 when the tree cannot be read.
int32_t COsUsbEnumImpl::Enumerate() {
  OsUsbEnumPod* p = m_ppod;
  p->m_poslnkDevices->Remove(nullptr, true, false);
  // The cursor points to a record of the list just cleared, so it must not outlive it.
  p->m_posusbfindCurrent = nullptr;
  std::vector<osp::UsbTreeDevice> vec;
  if (!osp::UsbTreeIsOpen() || osp::UsbTreeList(&vec) != 0) return 0;
  p->m_lPortCount = 0;
  // Every enumeration starts from empty lists, so that a second one on the
  // same object walks the controllers again.
  p->m_hubInterfaces.clear();
  p->m_listHostControllers.clear();
  memset(p->m_aszHubPath, 0, sizeof(p->m_aszHubPath));
  // The hub table has to be complete before the first controller is walked, because
  // EnumerateHostController goes through all of its rows.
  for (const osp::UsbTreeDevice& device : vec) {
    if (device.u8DeviceClass != osp::kUsbClassHub) continue;
    p->m_hubInterfaces.push_back(device);
    for (int32_t l = 0; l < kHubPaths; l++) {
      if (p->m_aszHubPath[l][0] != '\0') continue;
      SStrCpy(p->m_aszHubPath[l], kHubPathSize, device.strSysname.c_str());
      break;
    }
  }
  for (const osp::UsbTreeDevice& device : vec) {
    // A device without a parent is a root hub.
    if (device.strParent.empty()) EnumerateHostController(device, vec);
  }
  return p->m_lPortCount;
}

void COsUsbEnumImpl::EnumerateHostController(const osp::UsbTreeDevice& a_roothub,
                                             const std::vector<osp::UsbTreeDevice>& a_vec) {
  OsUsbEnumPod* p = m_ppod;
  // The controller is the device the root hub hangs from.
  const size_t sizeSlash = a_roothub.strSyspath.rfind('/');
  const std::string strController =
      sizeSlash != std::string::npos ? a_roothub.strSyspath.substr(0, sizeSlash) : a_roothub.strSyspath;
  // Two root hubs can share a controller: ".../0000:00:14.0/usb1" and ".../0000:00:14.0/usb2" both
  // give ".../0000:00:14.0", so the second one returns here. Its ports are still covered, since
  // the walk for the first goes through the hub table, which lists "usb2" as well.
  for (const std::string& str : p->m_listHostControllers) {
    if (str == strController) return;
  }
  p->m_listHostControllers.push_back(strController);
  EnumerateHub(a_roothub.strSysname.c_str(), a_vec);
  // Takes the hubs of the whole table, whichever controller they hang from, except the root hub
  // just walked. With a second controller the same hubs come round again, and the duplicate check
  // in EnumerateHubPorts keeps their devices from being added twice.
  for (int32_t l = 0; l < kHubPaths && p->m_aszHubPath[l][0] != '\0'; l++) {
    if (cosstring::CompareNoCase(p->m_aszHubPath[l], a_roothub.strSysname.c_str()) != 0)
      EnumerateHub(p->m_aszHubPath[l], a_vec);
  }
}

// Looks the hub up by its exact name; a name that is not in the list does nothing.
void COsUsbEnumImpl::EnumerateHub(const char* a_szHub, const std::vector<osp::UsbTreeDevice>& a_vec) {
  for (const osp::UsbTreeDevice& device : a_vec) {
    if (device.strSysname == a_szHub) {
      EnumerateHubPorts(device, a_vec);
      return;
    }
  }
}

void COsUsbEnumImpl::EnumerateHubPorts(const osp::UsbTreeDevice& a_hub, const std::vector<osp::UsbTreeDevice>& a_vec) {
  OsUsbEnumPod* p = m_ppod;
  // A hub whose port count udev does not give has at least the ports in use.
  uint32_t u32Ports = a_hub.u8Ports;
  for (const osp::UsbTreeDevice& device : a_vec) {
    // With a given count of 0 and devices on ports 2 and 5, the count becomes 5 and the loop below
    // reaches both.
    if (device.strParent == a_hub.strSysname && device.u8Port > u32Ports) u32Ports = device.u8Port;
  }
  for (uint32_t u32Port = 1; u32Port <= u32Ports; u32Port++) {
    const osp::UsbTreeDevice* pdevice = nullptr;
    for (const osp::UsbTreeDevice& device : a_vec) {
      if (device.strParent == a_hub.strSysname && device.u8Port == u32Port) pdevice = &device;
    }
    if (pdevice == nullptr) continue;
    // Counted before the class checks, so a hub or an unlisted device still counts as a port in
    // use.
    p->m_lPortCount++;
    // A hub gets no record; its own ports are walked through its row in the hub table.
    if (pdevice->u8DeviceClass == osp::kUsbClassHub) continue;
    // Other device classes are skipped: only a vendor-specific device, or one that leaves its
    // class to its interfaces, gets a record.
    if (pdevice->u8DeviceClass != kClassPerInterface && pdevice->u8DeviceClass != kClassVendor) continue;
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.lVid = pdevice->u16Vid;
    osusbfind.lPid = pdevice->u16Pid;
    // The record has no fields of its own for these values here: lAdapterIndex carries the port
    // number and lTtl the device's USB address. Together with the two ids they identify a device
    // in the check below.
    osusbfind.lAdapterIndex = int32_t(u32Port);
    osusbfind.lTtl = pdevice->u8Address;
    bool blListed = false;
    for (OsUsbFind* pfind = static_cast<OsUsbFind*>(
             p->m_poslnkDevices->GetFirst("COsUsbEnumImpl::EnumerateHubPorts", __FILE__, __LINE__, true, true));
         pfind != nullptr && !blListed; pfind = static_cast<OsUsbFind*>(p->m_poslnkDevices->GetNext(pfind))) {
      blListed = pfind->lVid == osusbfind.lVid && pfind->lPid == osusbfind.lPid &&
                 pfind->lAdapterIndex == osusbfind.lAdapterIndex && pfind->lTtl == osusbfind.lTtl;
    }
    // Ends the walk begun by GetFirst, whether or not a match was found, and comes before the list
    // is changed by Add.
    p->m_poslnkDevices->Unlock();
    if (!blListed) p->m_poslnkDevices->Add(&osusbfind);
  }
}

// Sets the cursor that FindNext moves on. Do not keep the returned pointer across another
// Enumerate, which clears the list first.
OsUsbFind* COsUsbEnumImpl::FindFirst(const char* a_szOwner, const char* a_szFile, int a_iLine) {
  m_ppod->m_posusbfindCurrent =
      static_cast<OsUsbFind*>(m_ppod->m_poslnkDevices->GetFirst(a_szOwner, a_szFile, a_iLine, false, false));
  return m_ppod->m_posusbfindCurrent;
}

OsUsbFind* COsUsbEnumImpl::FindNext() {
  // Covers a call before FindFirst and calls after the end: once the cursor is null, it stays null
  // until the next FindFirst.
  if (m_ppod->m_posusbfindCurrent == nullptr) return nullptr;
  m_ppod->m_posusbfindCurrent = static_cast<OsUsbFind*>(m_ppod->m_poslnkDevices->GetNext(m_ppod->m_posusbfindCurrent));
  return m_ppod->m_posusbfindCurrent;
}

COsUsbEnum::COsUsbEnum() : m_posusbenumimpl(cosimpl::New<COsUsbEnumImpl>(__FILE__, __LINE__, "COsUsbEnumImpl")) {
  OSTRACE(OS_LOG_MEM, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posusbenumimpl), 4, "COsUsbEnumImpl");
}

COsUsbEnum::~COsUsbEnum() {
  if (m_posusbenumimpl == nullptr) return;
  OSTRACE(OS_LOG_MEM, "mem>>> addr:%p delete-object", static_cast<void*>(m_posusbenumimpl));
  cosimpl::Delete(m_posusbenumimpl, __FILE__, __LINE__);
}

int32_t COsUsbEnum::Enumerate() {
  // Without the implementation object the answer is 0, the same as for an unreadable tree or no
  // port in use.
  COSIMPL_OR_RETURN(m_posusbenumimpl, OS_LOG_ALWAYS, "m_posusbenumimpl is null...", 0);
  return m_posusbenumimpl->Enumerate();
}

OsUsbFind* COsUsbEnum::FindFirst(const char* a_szOwner, const char* a_szFile, int a_iLine) {
  COSIMPL_OR_RETURN(m_posusbenumimpl, OS_LOG_ALWAYS, "m_posusbenumimpl is null...", nullptr);
  return m_posusbenumimpl->FindFirst(a_szOwner, a_szFile, a_iLine);
}

OsUsbFind* COsUsbEnum::FindNext() {
  COSIMPL_OR_RETURN(m_posusbenumimpl, OS_LOG_ALWAYS, "m_posusbenumimpl is null...", nullptr);
  return m_posusbenumimpl->FindNext();
}

namespace {

// The number in the entry's first <tag>, or -1.
int64_t EntryNumber(const std::string& a_strEntry, const char* a_szTag) {
  const size_t size = a_strEntry.find(a_szTag);
  if (size == std::string::npos) return -1;
  const char* sz = a_strEntry.c_str() + size + std::strlen(a_szTag);
  char* szEnd = nullptr;
  const unsigned long ul = std::strtoul(sz, &szEnd, 16);
  return (szEnd == sz || *szEnd != '<') ? -1 : int64_t(ul);
}

// Whether one <device> entry of the configuration that holds <usb> names
// both ids. The ids are compared as numbers, so that "0x040a" and "0x40a"
// are the same vendor.
bool ConfigListsUsbDevice(const char* a_szConfig, uint32_t a_u32Vid, uint32_t a_u32Pid) {
  // Each round continues from the end tag of the entry before it. An entry without an end tag
  // reaches to the end of the text and is the last one looked at.
  for (const char* sz = std::strstr(a_szConfig, "<device>"); sz != nullptr; sz = std::strstr(sz, "<device>")) {
    const char* szEnd = std::strstr(sz, "</device>");
    const std::string strEntry(sz, szEnd ? size_t(szEnd - sz) : std::strlen(sz));
    // Both ids must come from the same entry, so the vendor of one and the product of another do
    // not make a match. The ids are widened from 32 unsigned bits and cannot be negative, so the
    // -1 of a missing or malformed tag equals none of them.
    if (strEntry.find("<usb>") != std::string::npos && EntryNumber(strEntry, "<vid>") == int64_t(a_u32Vid) &&
        EntryNumber(strEntry, "<pid>") == int64_t(a_u32Pid)) {
      return true;
    }
    if (szEnd == nullptr) break;
    sz = szEnd;
  }
  return false;
}

}  // namespace

bool COsUsb::DeviceConfigOnline(const char* a_szDeviceConfig) {
  char* szOwned = nullptr;
  const char* szConfig = a_szDeviceConfig;
  // szOwned is set only for the text fetched here, so the caller's own text is not freed below.
  if (szConfig == nullptr) szConfig = szOwned = OsUsbDeviceConfig(nullptr, false, nullptr);
  bool bOnline = false;
  if (szConfig != nullptr && szConfig[0] != 0) {
    COsUsbEnum osusbenum;
    (void)osusbenum.Enumerate();
    for (OsUsbFind* p = osusbenum.FindFirst("COsUsb::DeviceConfigOnline", __FILE__, __LINE__); p != nullptr && !bOnline;
         p = osusbenum.FindNext()) {
      bOnline = ConfigListsUsbDevice(szConfig, p->lVid, p->lPid);
    }
  }
  if (szOwned != nullptr) OsMemFree(szOwned, __FILE__, __LINE__, OS_LOG_MEM, true);
  return bOnline;
}

// Does nothing when the tree was never opened or is already closed. An enumerator constructed
// afterwards opens it again.
void OsUsbEnumUnload() {
  if (!osp::UsbTreeIsOpen()) return;
  OSTRACE(OS_LOG_TRACE, "usb>>> releasing the USB device tree...");
  osp::UsbTreeClose();
}

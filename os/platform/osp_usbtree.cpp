/*
 * Lists the USB devices that udev knows and reads each one's identity, address and place in the
 * tree from sysfs. One udev context serves the whole process: it must be opened before a listing
 * and stays until it is closed. A scan yields sysfs paths, each path is opened as a device whose
 * attributes fill one record, and the parent and port are worked out from the kernel name alone.
 */
#include "osp_usbtree.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace osp {

namespace {

// Held through a whole listing too, so that a close on another thread cannot drop the context
// while a scan still uses it.
std::mutex g_mutex;
udev* g_pudev = nullptr;

// A missing attribute gives 0, as does text without digits; a_pbFound tells an absent or empty
// attribute from a real 0. "1d6b" in base 16 gives 0x1d6b.
unsigned long Attribute(udev_device* a_pdevice, const char* a_szName, int a_iBase, bool* a_pbFound) {
  const char* sz = udev_device_get_sysattr_value(a_pdevice, a_szName);
  if (a_pbFound) *a_pbFound = sz != nullptr && sz[0] != '\0';
  return sz != nullptr ? strtoul(sz, nullptr, a_iBase) : 0;
}

// The class from the attribute, else from the device descriptor (the
// first bytes of the binary "descriptors" file).
uint8_t DeviceClass(udev_device* a_pdevice) {
  bool bFound = false;
  const unsigned long ul = Attribute(a_pdevice, "bDeviceClass", 16, &bFound);
  if (bFound) return static_cast<uint8_t>(ul);
  const std::string strPath = std::string(udev_device_get_syspath(a_pdevice)) + "/descriptors";
  const int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return 0;
  uint8_t au8[8] = {};
  const ssize_t n = read(iFd, au8, sizeof(au8));
  close(iFd);
  // bDeviceClass lies at offset 4 of the descriptor, so at least five bytes must have arrived.
  return n > 4 ? au8[4] : 0;
}

// "1-4.2" is port 2 of hub "1-4"; "1-4" port 4 of root hub "usb1".
void PortOf(const std::string& a_strSysname, UsbTreeDevice* a_pdevice) {
  const size_t sizeDash = a_strSysname.find('-');
  // A root hub such as "usb1" has no dash and keeps the defaults: port 0 and no parent.
  if (sizeDash == std::string::npos) return;
  const size_t sizeDot = a_strSysname.rfind('.');
  const size_t sizeLast = sizeDot != std::string::npos && sizeDot > sizeDash ? sizeDot : sizeDash;
  a_pdevice->u8Port = static_cast<uint8_t>(strtoul(a_strSysname.c_str() + sizeLast + 1, nullptr, 10));
  a_pdevice->strParent =
      sizeLast == sizeDash ? "usb" + a_strSysname.substr(0, sizeDash) : a_strSysname.substr(0, sizeLast);
}

}  // namespace

int UsbTreeOpen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Opens are not counted: a second one changes nothing, and a single close ends the context for
  // everybody.
  if (g_pudev != nullptr) return 0;
  g_pudev = udev_new();
  return g_pudev != nullptr ? 0 : ENOMEM;
}

bool UsbTreeIsOpen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_pudev != nullptr;
}

void UsbTreeClose() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pudev != nullptr) udev_unref(g_pudev);
  g_pudev = nullptr;
}

int UsbTreeList(std::vector<UsbTreeDevice>* a_pvecdevices) {
  if (a_pvecdevices == nullptr) return EINVAL;
  a_pvecdevices->clear();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pudev == nullptr) return ENODEV;
  udev_enumerate* penumerate = udev_enumerate_new(g_pudev);
  if (penumerate == nullptr) return ENOMEM;
  udev_enumerate_add_match_subsystem(penumerate, "usb");
  // The "usb" subsystem also holds the interfaces of each device; this leaves them out.
  udev_enumerate_add_match_property(penumerate, "DEVTYPE", "usb_device");
  int iResult = udev_enumerate_scan_devices(penumerate);
  if (iResult < 0) {
    udev_enumerate_unref(penumerate);
    // libudev answers a negative errno value, our callers expect a positive one.
    return -iResult;
  }
  udev_list_entry* pentry = nullptr;
  udev_list_entry_foreach(pentry, udev_enumerate_get_list_entry(penumerate)) {
    udev_device* pdevice = udev_device_new_from_syspath(g_pudev, udev_list_entry_get_name(pentry));
    // A device unplugged since the scan can no longer be opened and is left out.
    if (pdevice == nullptr) continue;
    UsbTreeDevice device;
    const char* szSysname = udev_device_get_sysname(pdevice);
    device.strSysname = szSysname ? szSysname : "";
    device.strSyspath = udev_device_get_syspath(pdevice);
    device.u16Vid = static_cast<uint16_t>(Attribute(pdevice, "idVendor", 16, nullptr));
    device.u16Pid = static_cast<uint16_t>(Attribute(pdevice, "idProduct", 16, nullptr));
    device.u8DeviceClass = DeviceClass(pdevice);
    device.u8BusNumber = static_cast<uint8_t>(Attribute(pdevice, "busnum", 10, nullptr));
    device.u8Address = static_cast<uint8_t>(Attribute(pdevice, "devnum", 10, nullptr));
    device.u8Ports = static_cast<uint8_t>(Attribute(pdevice, "maxchild", 10, nullptr));
    PortOf(device.strSysname, &device);
    a_pvecdevices->push_back(device);
    udev_device_unref(pdevice);
  }
  udev_enumerate_unref(penumerate);
  return 0;
}

}  // namespace osp

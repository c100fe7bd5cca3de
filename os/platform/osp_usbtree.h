// The USB topology as udev sees it: every attached USB device (root hubs,
// hubs and the devices on their ports) with what the enumeration of
// controllers, hubs and ports needs. The udev context is process-wide:
// opened by UsbTreeOpen, kept until UsbTreeClose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osp {

constexpr uint8_t kUsbClassHub = 9;

struct UsbTreeDevice {
  std::string strSysname;  // "usb1" (a root hub), "1-4", "1-4.2"
  std::string strParent;   // the sysname of the hub it is plugged into; "" for a root hub
  std::string strSyspath;
  uint16_t u16Vid = 0;
  uint16_t u16Pid = 0;
  uint8_t u8DeviceClass = 0;  // bDeviceClass of the device descriptor
  uint8_t u8BusNumber = 0;
  uint8_t u8Address = 0;  // devnum
  uint8_t u8Port = 0;     // the port of its hub (0 for a root hub)
  uint8_t u8Ports = 0;    // a hub's ports (maxchild); 0 when udev does not say
};

// 0 or an errno value (ENOMEM when udev cannot be had).
int UsbTreeOpen();
bool UsbTreeIsOpen();
void UsbTreeClose();
// The attached USB devices in udev's order. ENODEV without UsbTreeOpen.
int UsbTreeList(std::vector<UsbTreeDevice>* a_pvecdevices);

}  // namespace osp

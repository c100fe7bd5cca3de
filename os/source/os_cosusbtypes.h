// Types the whole device stack shares: how a scanner is reached and whether
// it is there.
#pragma once

#include <cstdint>

enum EOSUSBWIRE : uint32_t {
  OS_USBWIRE_UNDEFINED = 0,
  OS_USBWIRE_USB = 1,
  OS_USBWIRE_ETHER = 2,
  OS_USBWIRE_WIFI = 4,
  OS_USBPIPE_1394 = 8,
  OS_USBPIPE_STATICIP = 16,
  // The same wires under names of their own kind; the pipe enum has its own
  // OS_USBPIPE_LAST.
  OS_USBWIRE_1394 = 8,
  OS_USBWIRE_STATICIP = 16,
  OS_USBWIRE_LAST = 17,
};

enum EOSUSBCONNECTION : uint32_t {
  OS_USBCONNECTION_UNDEFINED = 0,
  OS_USBCONNECTION_ONLINE = 1,
  OS_USBCONNECTION_OFFLINE = 2,
};

// The name of a wire value as the record dump prints it ("OS_USBWIRE_USB"),
// "OS_USBPIPE_LAST" for anything past the table.
const char* OsUsbWireName(uint32_t a_u32Wire);

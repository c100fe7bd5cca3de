// Remote control between processes: per pipe of an open scanner a mutex, a
// pause event, an alternate event and an alternate-data file, through which
// another process pauses the holder's transfer or hands it data.
#pragma once

#include <cstddef>

#include "os_cossts.h"

class COsUsbImpl;
struct OsUsbImplPod;

namespace cosusb {

// The alternate-data record, little-endian: vid (4), pid (4), the
// requester's serial (256, NUL-terminated), the data size (4), the data,
// three zero bytes.
constexpr size_t kAlternateSerial = 256;
constexpr size_t kAlternateHeader = 8 + kAlternateSerial + 4;
constexpr size_t kAlternateTail = 3;

// Creates the named objects of every pipe of the open description
// (OS_STS_SUCCESS, or OS_STS_FAIL with nothing left behind).
EOSSTS RemoteControlCreate(COsUsbImpl* a_posusbimpl);

// Closes and removes what RemoteControlCreate made; safe to call twice.
void RemoteControlDestroy(COsUsbImpl* a_posusbimpl);

// The requester's mutex handles, kept from the first request for a pipe,
// closed with the object; a pause still held is released first.
void RemoteControlRequesterClose(OsUsbImplPod* a_ppod);

}  // namespace cosusb

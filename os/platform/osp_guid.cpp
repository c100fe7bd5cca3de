/*
 * Fills a GUID from kernel random bytes and then overwrites the six bits that state version and
 * variant; the caller's GUID is written only on success.
 */
#include "osp_guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "osp_lasterror.h"

namespace osp {

bool GuidCreate(OsGuid* a_posguid) {
  uint8_t au8[16];
  size_t sizeGot = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues at the first unfilled
  // byte.
  while (sizeGot < sizeof(au8)) {
    ssize_t ss = ::getrandom(au8 + sizeGot, sizeof(au8) - sizeGot, 0);
    if (ss < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    sizeGot += static_cast<size_t>(ss);
  }
  OsGuid osguid;
  std::memcpy(&osguid.u32Data1, au8, 4);
  std::memcpy(&osguid.u16Data2, au8 + 4, 2);
  std::memcpy(&osguid.u16Data3, au8 + 6, 2);
  std::memcpy(osguid.au8Data4, au8 + 8, 8);
  // Keeps the low 12 random bits: 0xABCD becomes 0x4BCD.
  osguid.u16Data3 = static_cast<uint16_t>((osguid.u16Data3 & 0x0FFF) | 0x4000);
  osguid.au8Data4[0] = static_cast<uint8_t>((osguid.au8Data4[0] & 0x3F) | 0x80);
  *a_posguid = osguid;
  return true;
}

}  // namespace osp

// The pnp.list slot file as another process left it: the input is a 4-byte
// little-endian length, the previous file of that length, then the current
// file. Both are read as the list reads them (header, slot count, slots),
// then compared, and every entry is put through the questions the list
// answers. A report must fit its buffer or fail; it never comes back cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The slot file's reader is internal: the list object only adds the locks.
#include "internal/device/cosusbpnplist_slots.h"
#include "os_cosmem.h"
#include "os_cosusbfind.h"
#include "os_cosusbopen.h"
#include "os_cosusbpnplist.h"

namespace {

using cosusbpnplist::Geometry;
using cosusbpnplist::Image;

void ReadImage(const uint8_t* a_pu8, size_t a_size, Image* a_pimage) {
  Geometry geometry;
  uint32_t u32Version = 0;
  if (a_size <= OS_USBPNPLIST_LOCKSIZE ||
      cosusbpnplist::ParseHeader(a_pu8 + OS_USBPNPLIST_LOCKSIZE, a_size - OS_USBPNPLIST_LOCKSIZE, &u32Version,
                                 &geometry) != OS_STS_SUCCESS) {
    geometry.u32SlotSize = OS_USBPNPLIST_SLOTSIZE;
    geometry.u32LockSize = OS_USBPNPLIST_LOCKSIZE;
  }
  uint32_t u32Count = geometry.SlotCount(a_size);
  if (u32Count > geometry.MaxSlots()) u32Count = geometry.MaxSlots();
  if (!a_pimage->Reset(u32Count, geometry.u32SlotSize)) std::abort();
  a_pimage->FromFile(a_pu8, a_size, geometry);
}

void Report(const Image& a_imageP, const Image& a_imageC, bool a_bAll, size_t a_sizeBuffer) {
  std::vector<uint8_t> vu8Reported(a_imageP.Count() / 2, 1);
  const std::vector<uint8_t> vu8Before = vu8Reported;
  std::string str;
  const EOSSTS eossts = cosusbpnplist::Compare(a_imageP, a_imageC, &vu8Reported, a_bAll, &str, a_sizeBuffer);
  if (eossts == OS_STS_SUCCESS && str.size() >= a_sizeBuffer) std::abort();
  if (eossts != OS_STS_SUCCESS && (!str.empty() || vu8Reported != vu8Before)) std::abort();
  if (!str.empty() && (str.rfind("<pnpchange>\n", 0) != 0 || str.size() < 24 ||
                       str.compare(str.size() - 12, 12, "</pnpchange>") != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  static COsMem* s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  (void)s_posmem;
  if (a_sizeData < 4) return 0;
  uint32_t u32Previous = 0;
  std::memcpy(&u32Previous, a_pu8Data, 4);
  const size_t sizePrevious = std::min<size_t>(u32Previous, a_sizeData - 4);
  Image imageP;
  Image imageC;
  ReadImage(a_pu8Data + 4, sizePrevious, &imageP);
  ReadImage(a_pu8Data + 4 + sizePrevious, a_sizeData - 4 - sizePrevious, &imageC);
  for (bool bAll : {true, false}) {
    Report(imageP, imageC, bAll, 65535);
    Report(imageP, imageC, bAll, 64);
  }

  OsUsbFind osusbfind = {};
  osusbfind.eosusbwire = OS_USBWIRE_USB;
  osusbfind.lVid = 0x040a;
  osusbfind.lPid = 0x6001;
  std::strcpy(osusbfind.szNicGuid, "{0}");
  static OsUsbInfo s_osusbinfo;
  std::string strPrevious;
  for (uint32_t u32 = 1; u32 < imageC.Count(); u32++) {
    if (!imageC.BeginsEntry(u32)) continue;
    const std::string str = imageC.Text(u32);
    if (str.size() > size_t(imageC.Extent(u32)) * imageC.SlotSize()) std::abort();
    cosusbpnplist::Identity identity;
    if (identity.From(str)) identity.SameAs(identity);
    cosusbpnplist::FindMatches(str, &osusbfind);
    std::memset(&s_osusbinfo, 0, sizeof(s_osusbinfo));
    cosusbpnplist::FillOwn(str, &s_osusbinfo);
    if (s_osusbinfo.osusbfind.lVid > 0xffff || s_osusbinfo.osusbfind.lTls > 3) std::abort();
    cosusbpnplist::SameDevice(str, strPrevious);
    const std::string strEvents = cosusbpnplist::WithEvents(str, "<events>e</events>");
    if (!strEvents.empty() && strEvents.compare(strEvents.size() - 9, 9, "</device>") != 0) std::abort();
    strPrevious = str;
  }
  return 0;
}

// The transfer chunk size, the open device's information text and the calls
// on the shared pnp list.
#include <cstdlib>
#include <cstring>

#include "internal/cfg/coscfg_impl.h"
#include "internal/device/cosusbpnplist_slots.h"
#include "internal/usb/cosusb_impl.h"
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmltext.h"

namespace {

// Works out how many bytes one transfer may carry, builds the information text of a device and
// answers calls on a list of connected devices. GetChunkSize starts from a configured or default
// size for the wire, lowers it to what the system or socket allows and keeps the result in
// m_llChunkSize for later cached calls. The two list queries create the list on first use, while
// PnpAdd and Remove need it to exist already.
constexpr uint64_t k256K = 0x40000;
constexpr uint64_t k1M = 0x100000;
constexpr uint64_t k2M = 0x200000;
constexpr uint64_t k4M = 0x400000;
constexpr size_t kDeviceInfoSize = 8192;

// A configured size, read as C reads a number and widened with its sign.
uint64_t CfgChunk(int32_t a_lTag) {
  // Without a configuration the answer is 0, which the callers take as "not configured" and
  // replace with their default.
  if (g_poscfg == nullptr || COsCfgImpl::Of(*g_poscfg) == nullptr) return 0;
  // Base 0 accepts decimal, hex and octal, so "262144" and "0x40000" give the same size. The sign
  // is widened too: "-1" becomes the largest 64-bit value.
  return uint64_t(int64_t(strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag), OsCfgGetEndPointer(), 0)));
}

// A slot counts as in use when it holds its own pipe number. This relies on slot k belonging to
// pipe k.
bool Holds(const OsUsbOpen& a_osusbopen, EOSUSBPIPE a_eosusbpipe) {
  return a_osusbopen.aosusbopenpipe[a_eosusbpipe].eosusbpipe == a_eosusbpipe;
}

}  // namespace

namespace cosusb {

// A forced size replaces the default but is still capped. For example, version 0x200 without both
// image pipes starts at 4M; 7000 free entries cut that to 2M, and 3000 entries or a resource
// shortage cut it to 256K. From 10000 entries on there is no cap.
uint64_t ChunkSizeUsb(uint64_t a_u64Forced, uint32_t a_u32UsbVersion, bool a_blBothImagePipes, uint32_t a_u32Ptes,
                      bool a_blNoSystemResources) {
  uint64_t u64 = a_u64Forced;
  if (u64 == 0) u64 = a_u32UsbVersion <= 0x101 ? k256K : (a_blBothImagePipes ? k2M : k4M);
  if (a_blNoSystemResources || a_u32Ptes < 5000) {
    if (u64 > k256K) u64 = k256K;
  } else if (a_u32Ptes < 10000) {
    if (u64 > k2M) u64 = k2M;
  }
  return u64;
}

// The flag bit is removed from the returned size and reported separately. GetChunkSize then leaves
// the socket's buffers untouched and uses the size as configured. Without the flag, 0 means the 1M
// default.
uint64_t ChunkSizeSocketForced(uint64_t a_u64Configured, bool* a_pblFlagged) {
  *a_pblFlagged = (a_u64Configured & kChunkSocketFlag) != 0;
  if (*a_pblFlagged) return a_u64Configured & ~uint64_t(kChunkSocketFlag);
  return a_u64Configured == 0 ? k1M : a_u64Configured;
}

EOSSTS DeviceInfoText(const OsUsbFind* a_posusbfind, char* a_szText, size_t a_sizeText, size_t* a_psizeLength) {
  // Called without a buffer, this only answers how much room to provide, a fixed 8192 bytes rather
  // than the real text length.
  if (a_szText == nullptr || a_sizeText == 0) {
    if (a_psizeLength) *a_psizeLength = kDeviceInfoSize;
    return OS_STS_SUCCESS;
  }
  // The in-use mark is set on a copy, so the caller's record stays unchanged.
  OsUsbFind osusbfind = *a_posusbfind;
  osusbfind.bInUse = 1;
  memset(a_szText, 0, a_sizeText);
  COsDeviceList osdevicelist;
  if (!osdevicelist.LinkCreate(&osusbfind) ||
      COsDeviceList::CreateDeviceList(&osdevicelist, false, nullptr, a_szText, a_sizeText, nullptr, false, false,
                                      nullptr, false, false, false) == nullptr) {
    // A failed build is not returned as an error: the caller gets success with an empty text and a
    // length of 1.
    a_szText[0] = '\0';
  }
  if (a_szText[0]) {
    // Each pass moves one indent level a tab to the left, and the shallowest must go first. In the
    // reverse order a line with three tabs would be caught by every pass and end with none.
    SStrReplace(a_szText, a_sizeText, "\n\t<", "\n<", true);
    SStrReplace(a_szText, a_sizeText, "\n\t\t<", "\n\t<", true);
    SStrReplace(a_szText, a_sizeText, "\n\t\t\t<", "\n\t\t<", true);
  }
  if (a_psizeLength) *a_psizeLength = strlen(a_szText) + 1;
  OSTRACE(OS_LOG_TRACE, "GetDeviceInfo: <%s>", a_szText);
  return OS_STS_SUCCESS;
}

}  // namespace cosusb

uint64_t COsUsbImpl::GetChunkSize(uint32_t a_eosusbwire, bool a_blUseCached) {
  OsUsbImplPod* p = m_ppod;
  // A stored 0 means that no size is known, so even a cached call computes it then.
  if (a_blUseCached && p->m_llChunkSize.load() != 0) return p->m_llChunkSize.load();
  const OsUsbFind* posusbfind = p->m_posusbinfo ? &p->m_posusbinfo->osusbfind : &p->m_osusbopen.osusbfind;
  const OsUsbOpen& osusbopen = p->m_osusbopen;
  uint64_t u64 = 0;
  switch (a_eosusbwire) {
    case OS_USBWIRE_USB: {
      const uint64_t u64Forced = CfgChunk(OS_CFGTAG_FORCEMAXCHUNKUSB);
      // This first result assumes unlimited page table entries and no shortage. It is the answer
      // for a connection without an input pipe, where the system is not asked at all.
      u64 = cosusb::ChunkSizeUsb(u64Forced, posusbfind->eosusbversion,
                                 Holds(osusbopen, OS_USBPIPE_IMAGEFRONT) && Holds(osusbopen, OS_USBPIPE_IMAGEREAR),
                                 0xFFFFFFFFu, false);
      OSTRACE(OS_LOG_TRACE, "usb>>> chunk size...%u", unsigned(u64));
      // Nothing is ever read: the size is answered but not kept.
      if (!Holds(osusbopen, OS_USBPIPE_BULKIN) && !Holds(osusbopen, OS_USBPIPE_IMAGEFRONT) &&
          !Holds(osusbopen, OS_USBPIPE_IMAGEREAR) && !Holds(osusbopen, OS_USBPIPE_LOCKIN) &&
          !Holds(osusbopen, OS_USBPIPE_MGRIN)) {
        // Zero makes the next cached call compute again, for instance after an input pipe has been
        // opened.
        p->m_llChunkSize = 0;
        OSTRACE(OS_LOG_TRACE, "Chunk size...%u", unsigned(u64));
        return u64;
      }
      // With something to read, the size is computed again under the real limits and may come out
      // smaller.
      u64 = cosusb::ChunkSizeUsb(u64Forced, posusbfind->eosusbversion,
                                 Holds(osusbopen, OS_USBPIPE_IMAGEFRONT) && Holds(osusbopen, OS_USBPIPE_IMAGEREAR),
                                 OsUsbFreeSystemPtes(), p->m_blNoSystemResources.load() != 0);
      OSTRACE(OS_LOG_TRACE, "Chunk size...%u", unsigned(u64));
      break;
    }
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP: {
      bool blFlagged = false;
      u64 = cosusb::ChunkSizeSocketForced(CfgChunk(OS_CFGTAG_FORCEMAXCHUNKSOCKET), &blFlagged);
      COsSocket* possocket = p->m_posusbinfo ? p->m_posusbinfo->apossocket[OS_USBPIPE_BULKIN] : nullptr;
      int32_t lSend = 0, lReceive = 0;
      if (!blFlagged && possocket) {
        // The old sizes are read first so that a failed change can be put back. The send size is
        // passed on unchanged because only receiving matters here.
        possocket->GetBufferSizes(&lSend, &lReceive);
        if (possocket->SetBufferSizes(lSend, int32_t(u64)) != OS_STS_SUCCESS) {
          possocket->SetBufferSizes(lSend, lReceive);
          OSLOG(OS_LOG_ERROR, "usb>>> SetBufferSizes failed for %d", int(u64));
        } else {
          int32_t lSendNow = 0, lReceiveNow = 0;
          possocket->GetBufferSizes(&lSendNow, &lReceiveNow);
          // A successful call may still leave a smaller buffer than requested. If 1M was asked for
          // and 212992 is in force, the chunk becomes 212992.
          if (lReceiveNow >= 0 && uint64_t(lReceiveNow) < u64) u64 = uint64_t(lReceiveNow);
        }
      }
      OSTRACE(OS_LOG_TRACE, "usb>>> chunk size...%u (%u/%u)", unsigned(u64), unsigned(lSend), unsigned(lReceive));
      break;
    }
    case OS_USBWIRE_1394:
      u64 = CfgChunk(OS_CFGTAG_FORCEMAXCHUNK1394);
      if (u64 == 0) u64 = k2M;
      OSTRACE(OS_LOG_TRACE, "usb>>> chunk size...%u", unsigned(u64));
      break;
    default:
      OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", int(a_eosusbwire));
      // The 0 is stored below like any other result, so it is never served as a cached size.
      u64 = 0;
      break;
  }
  p->m_llChunkSize = u64;
  return u64;
}

EOSSTS COsUsbImpl::GetDeviceInfo(char* a_szText, size_t a_sizeText, size_t* a_psizeLength) {
  const OsUsbFind* posusbfind =
      m_ppod->m_posusbinfo ? &m_ppod->m_posusbinfo->osusbfind : &m_ppod->m_osusbopen.osusbfind;
  return cosusb::DeviceInfoText(posusbfind, a_szText, a_sizeText, a_psizeLength);
}

// The list is made on first use, without a flatbed entry.
static bool PnpListReady(OsUsbImplPod* a_p) {
  // An existing list is reused. When creation fails the pointer stays null, the queries answer
  // busy, and a later call tries again.
  if (a_p->m_posusbpnplist) return true;
  a_p->m_posusbpnplist = COsUsbPnpList::Create(a_p->m_posusb, nullptr, nullptr);
  if (a_p->m_posusbpnplist == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return false;
  }
  return true;
}

EOSSTS COsUsbImpl::IsResourceAvailable(const char* a_szDeviceFileName) {
  if (!PnpListReady(m_ppod)) return OS_STS_BUSY;
  return m_ppod->m_posusbpnplist->IsResourceAvailable(a_szDeviceFileName);
}

EOSSTS COsUsbImpl::PnpListSerialNumbers(char* a_szOut, size_t a_sizeOut) {
  if (!PnpListReady(m_ppod)) return OS_STS_BUSY;
  // The slot texts from slot 1 to the count.
  const uint32_t u32Count = m_ppod->m_posusbpnplist->SlotCount();
  const char* aszSlot[256];
  int32_t lTaken = 0;
  // At most 256 slots are collected; further ones are left out of the answer without an error.
  for (uint32_t u32 = 1; u32 < u32Count && lTaken < int32_t(sizeof(aszSlot) / sizeof(aszSlot[0])); u32++) {
    aszSlot[lTaken++] = m_ppod->m_posusbpnplist->SlotText(u32);
  }
  cosusbpnplist::SerialNumbersFromSlots(aszSlot, lTaken, a_szOut, a_sizeOut);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PnpAdd(const char* a_szDeviceXml) {
  // Unlike the queries above, this does not create the list, so adding before it exists fails.
  if (m_ppod->m_posusbpnplist == nullptr) {
    OSLOG(OS_LOG_ERROR, "PnpAdd called at a bad time...");
    return OS_STS_FAIL;
  }
  return m_ppod->m_posusbpnplist->Add(a_szDeviceXml, nullptr, false);
}

void COsUsbImpl::Remove() {
  // Only the slots are released. The list object stays, and later queries use it again.
  if (m_ppod->m_posusbpnplist == nullptr) {
    OSLOG(OS_LOG_ERROR, "Remove called at a bad time...");
    return;
  }
  m_ppod->m_posusbpnplist->ReleaseSlots();
}

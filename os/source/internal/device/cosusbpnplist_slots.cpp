/*
 * Reads and edits an in-memory copy of a slotted device list and works out what changed between
 * two copies. ParseHeader yields the sizes, Geometry turns them into file offsets and counts, and
 * an Image sized by Reset and filled by FromFile holds the slot data without the lock areas. Slot
 * 0 carries the header, so the searches for entries start at slot 1. Compare matches the entries
 * of two images through Identity and carries a flag per slot from one call to the next.
 */
#include "internal/device/cosusbpnplist_slots.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/core/cosstring_case.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbfind.h"
#include "os_cosusbopen.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmltext.h"

namespace cosusbpnplist {

namespace {

constexpr const char* kDevice = "<device>";
constexpr size_t kDeviceLength = 8;
constexpr const char* kDeviceClose = "</device>";
constexpr size_t kDeviceCloseLength = 9;
constexpr const char* kEvents = "<events>";

// A decimal header value; false when missing or out of range.
bool HeaderNumber(const std::string& a_strHeader, const char* a_szElement, uint32_t* a_pu32) {
  const std::string str = Value(a_strHeader, a_szElement, 16);
  // Non-digits are refused first because strtoull would take a sign or leading blanks and stop
  // quietly at trailing text.
  if (str.empty() || !SStrIsDigits(str.c_str())) return false;
  const unsigned long long ull = std::strtoull(str.c_str(), nullptr, 10);
  if (ull > UINT32_MAX) return false;
  *a_pu32 = static_cast<uint32_t>(ull);
  return true;
}

// A missing element gives 0, since there are no digits to convert. The 0x prefix is optional and
// case does not matter: 0x12AB and 12ab both give 4779.
uint32_t Hex(const std::string& a_strText, const char* a_szElement) {
  const std::string str = Value(a_strText, a_szElement, 64);
  return static_cast<uint32_t>(std::strtoul(str.c_str(), nullptr, 16));
}

bool Contains(const std::vector<uint32_t>& a_vu32, uint32_t a_u32) {
  return std::find(a_vu32.begin(), a_vu32.end(), a_u32) != a_vu32.end();
}

// Is the identity already among the listed slots of the image?
bool Listed(const std::vector<uint32_t>& a_vu32Slots, const Image& a_image, const Identity& a_identity) {
  for (uint32_t u32 : a_vu32Slots) {
    Identity identity;
    if (identity.From(a_image.Text(u32)) && a_identity.SameAs(identity)) return true;
  }
  return false;
}

// Does an entry that is the same in both images carry the identity?
bool StillThere(const Image& a_imageP, const Image& a_imageC, const Identity& a_identity) {
  const uint32_t u32Count = std::max(a_imageP.Count(), a_imageC.Count());
  for (uint32_t t = 1; t < u32Count; t++) {
    if (!a_imageC.BeginsEntry(t)) continue;
    const std::string strC = a_imageC.Text(t);
    if (strC != a_imageP.Text(t)) continue;
    Identity identity;
    if (identity.From(strC) && a_identity.SameAs(identity)) return true;
  }
  return false;
}

void MissingIdentity(const std::string& a_strText) {
  OSLOG(OS_LOG_ERROR, "usbpnp>>> missing modelname or (devicefilename and mdnsname and ipdns)...<%s>",
        a_strText.c_str());
}

// One removed or added block.
void Block(std::string* a_pstr, const char* a_szWord, const std::string& a_strText, bool a_bAllEntries) {
  const std::string strBody = a_strText.substr(kDeviceLength);
  if (a_bAllEntries) {
    *a_pstr += "<device><pnp>";
    *a_pstr += a_szWord;
    *a_pstr += "</pnp>" + strBody;
    return;
  }
  // Without the all-entries flag, an entry whose device type does not start with flatbed adds
  // nothing, so Compare can have slots listed and still no blocks.
  if (a_strText.find("<devicetype>flatbed") == std::string::npos) return;
  std::string strResource = strBody;
  const size_t sizeClose = strResource.rfind(kDeviceClose);
  if (sizeClose != std::string::npos) strResource.replace(sizeClose, kDeviceCloseLength, "</resource></device>");
  *a_pstr += "<device><pnp>";
  *a_pstr += a_szWord;
  *a_pstr += "</pnp><resource>" + strResource;
}

}  // namespace

// Rounds up, so a slot counts once one byte of its data is in the file. With 4096-byte slots and
// 1024-byte locks, slot 1's data starts at 6144: a file of 6144 bytes gives 10239 / 5120 = 1, one
// of 6145 gives 10240 / 5120 = 2.
uint32_t Geometry::SlotCount(uint64_t a_u64FileSize) const {
  if (Region() == 0 || a_u64FileSize <= u32LockSize) return 0;
  const uint64_t u64 = (a_u64FileSize - u32LockSize + Region() - 1) / Region();
  return static_cast<uint32_t>(std::min<uint64_t>(u64, UINT32_MAX));
}

// Takes the tighter of two limits. With 4096-byte slots and 1024-byte locks the image allows 16384
// slots and the lock offsets 4294967295 / 5120 = 838860, so the answer is 16384.
uint32_t Geometry::MaxSlots() const {
  if (Region() == 0) return 0;
  const uint64_t u64Image = kMaxImageBytes / u32SlotSize;
  const uint64_t u64Locks = uint64_t(UINT32_MAX) / Region();
  return static_cast<uint32_t>(std::min(u64Image, u64Locks));
}

std::string HeaderText() {
  char sz[128];
  SStrPrintf(sz, sizeof(sz), "<header><version>%d</version><slotsize>%d</slotsize><locksize>%d</locksize></header>",
             int(kVersion), int(OS_USBPNPLIST_SLOTSIZE), int(OS_USBPNPLIST_LOCKSIZE));
  return sz;
}

// The outputs are written only after the version and both sizes have passed, so on failure the
// caller's values are untouched.
EOSSTS ParseHeader(const uint8_t* a_pu8Data, size_t a_sizeData, uint32_t* a_pu32Version, Geometry* a_pgeometry) {
  const size_t sizeData = std::min(a_sizeData, kHeaderRead);
  size_t size = 0;
  while (size < sizeData && a_pu8Data[size] == 0) size++;
  if (size == sizeData) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Can't find the header...");
    return OS_STS_FAIL;
  }
  size_t sizeEnd = size;
  while (sizeEnd < sizeData && a_pu8Data[sizeEnd] != 0) sizeEnd++;
  const std::string strHeader(reinterpret_cast<const char*>(a_pu8Data) + size, sizeEnd - size);
  uint32_t u32Version = 0;
  uint32_t u32Slot = 0;
  uint32_t u32Lock = 0;
  if (!HeaderNumber(strHeader, "version", &u32Version) || u32Version == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Bad version...<%s>", strHeader.c_str());
    return OS_STS_FAIL;
  }
  // The lower bounds here and for the lock size keep the divisors in SlotCount and MaxSlots above
  // zero.
  if (!HeaderNumber(strHeader, "slotsize", &u32Slot) || u32Slot < 512 || u32Slot > kMaxSlotSize) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Bad slotsize...<%s>", strHeader.c_str());
    return OS_STS_FAIL;
  }
  if (!HeaderNumber(strHeader, "locksize", &u32Lock) || u32Lock < 8 || u32Lock > kMaxLockSize) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Bad locksize...<%s>", strHeader.c_str());
    return OS_STS_FAIL;
  }
  *a_pu32Version = u32Version;
  a_pgeometry->u32SlotSize = u32Slot;
  a_pgeometry->u32LockSize = u32Lock;
  return OS_STS_SUCCESS;
}

bool Image::Reset(uint32_t a_u32Slots, uint32_t a_u32SlotSize) {
  try {
    m_vch.assign(size_t(a_u32Slots) * a_u32SlotSize + kPad, 0);
  } catch (...) {
    return false;
  }
  // Count and slot size change only after the allocation has worked, so they do not describe slots
  // that could not be had.
  m_u32Count = a_u32Slots;
  m_u32SlotSize = a_u32SlotSize;
  return true;
}

// resize zeroes only the bytes it adds, so the former pad becomes the start of the new slots;
// anything written past the last slot would make them look occupied. Pointers taken from Slot may
// dangle afterwards.
bool Image::Grow(uint32_t a_u32More) {
  try {
    m_vch.resize(size_t(m_u32Count + a_u32More) * m_u32SlotSize + kPad, 0);
  } catch (...) {
    return false;
  }
  m_u32Count += a_u32More;
  return true;
}

// The geometry must have the slot size given to Reset, because offsets come from the one and copy
// lengths from the other. The count stays as it is, and a slot whose data starts past the file's
// end is left zero and so reads as free.
void Image::FromFile(const uint8_t* a_pu8File, size_t a_sizeFile, const Geometry& a_geometry) {
  for (uint32_t u32 = 0; u32 < m_u32Count; u32++) {
    const uint64_t u64Offset = a_geometry.DataOffset(u32);
    char* pch = Slot(u32);
    std::memset(pch, 0, m_u32SlotSize);
    if (u64Offset >= a_sizeFile) continue;
    std::memcpy(pch, a_pu8File + u64Offset, std::min<uint64_t>(m_u32SlotSize, a_sizeFile - u64Offset));
  }
}

bool Image::IsFree(uint32_t a_u32Slot) const { return a_u32Slot >= m_u32Count || Slot(a_u32Slot)[0] == 0; }

bool Image::BeginsEntry(uint32_t a_u32Slot) const {
  return a_u32Slot < m_u32Count && std::strncmp(Slot(a_u32Slot), kDevice, kDeviceLength) == 0;
}

// Clipped to the image: with 10 slots, a first slot of 8 and 5 asked for, slots 8 and 9 are
// cleared. Subtracting rather than adding the arguments avoids a 32-bit wrap.
void Image::Zero(uint32_t a_u32First, uint32_t a_u32Slots) {
  if (a_u32First >= m_u32Count) return;
  const uint32_t u32Slots = std::min(a_u32Slots, m_u32Count - a_u32First);
  std::memset(Slot(a_u32First), 0, size_t(u32Slots) * m_u32SlotSize);
}

// The slot itself counts whatever it holds, so a free one gives 1. An entry in slot 3 that
// continues in 4, with another starting in 5, gives 2.
uint32_t Image::Extent(uint32_t a_u32Slot) const {
  if (a_u32Slot >= m_u32Count) return 0;
  uint32_t u32 = a_u32Slot + 1;
  while (u32 < m_u32Count && !IsFree(u32) && !BeginsEntry(u32)) u32++;
  return u32 - a_u32Slot;
}

// A free slot reads as an empty string, just like one past the count, so Compare can treat a
// vanished entry and a shorter image alike.
std::string Image::Text(uint32_t a_u32Slot) const {
  const uint32_t u32Extent = Extent(a_u32Slot);
  if (u32Extent == 0) return std::string();
  const char* pch = Slot(a_u32Slot);
  const size_t sizeMax = size_t(u32Extent) * m_u32SlotSize;
  return std::string(pch, strnlen(pch, sizeMax));
}

std::string Value(const std::string& a_strText, const char* a_szElement, size_t a_sizeMax) {
  char szOpen[64];
  char szClose[64];
  SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szElement);
  SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szElement);
  std::vector<char> vch(a_sizeMax + 1, 0);
  if (!OsXmlGetTagData(a_strText.c_str(), szOpen, szClose, vch.data(), a_sizeMax, 1, 0)) return std::string();
  return std::string(vch.data());
}

// All three names are kept, not just the key, because SameAs reads the other side's field by this
// side's index. An over-long name counts as empty, and the next one becomes the key.
bool Identity::From(const std::string& a_strText) {
  strModel = Value(a_strText, "model", 256);
  astrKey[0] = Value(a_strText, "devicefilename", 256);
  astrKey[1] = Value(a_strText, "mdnsname", 256);
  astrKey[2] = Value(a_strText, "ipdns", 256);
  iKey = -1;
  for (int i = 0; i < 3 && iKey < 0; i++) {
    if (!astrKey[i].empty()) iKey = i;
  }
  return !strModel.empty() && iKey >= 0;
}

// Not symmetric: an entry with just an mDNS name matches one of the same model that has that mDNS
// name and also a device file name. Asked the other way round, the file names are compared and
// differ.
bool Identity::SameAs(const Identity& a_identity) const {
  return iKey >= 0 && strModel == a_identity.strModel && astrKey[iKey] == a_identity.astrKey[iKey];
}

// The first pass sorts changed previous entries into event changes and removals, the second finds
// additions among the current ones. A flag of 1 marks a reported entry and suppresses it while its
// text stays unchanged. With the all-entries flag, an unchanged entry whose flag is 0 counts as
// added, so cleared flags bring the existing entries into the report, up to kReportListMax.
EOSSTS Compare(const Image& a_imageP, const Image& a_imageC, std::vector<uint8_t>* a_pvu8Reported, bool a_bAllEntries,
               std::string* a_pstrReport, size_t a_sizeReport) {
  a_pstrReport->clear();
  const uint32_t u32Count = std::max(a_imageP.Count(), a_imageC.Count());
  // Works on a copy, because a report that does not fit must leave the caller's flags alone so
  // that a retry finds the same changes.
  std::vector<uint8_t> vu8Reported = *a_pvu8Reported;
  if (vu8Reported.size() < u32Count) vu8Reported.resize(u32Count, 0);
  std::vector<uint32_t> vu32Events;
  std::vector<uint32_t> vu32Removed;
  std::vector<uint32_t> vu32Added;

  for (uint32_t s = 1; s < u32Count; s++) {
    if (!a_imageP.BeginsEntry(s)) continue;
    const std::string strP = a_imageP.Text(s);
    const std::string strC = a_imageC.Text(s);
    if (strP == strC) continue;
    bool bRemoval = true;
    if (!a_imageC.IsFree(s)) {
      const size_t sizeEventsP = strP.find(kEvents);
      const size_t sizeEventsC = strC.find(kEvents);
      const bool bEventsP = sizeEventsP != std::string::npos;
      const bool bEventsC = sizeEventsC != std::string::npos;
      if (bEventsP && bEventsC && sizeEventsP == sizeEventsC &&
          strP.compare(0, sizeEventsP, strC, 0, sizeEventsC) == 0) {
        bRemoval = false;
        if (vu32Events.size() < kReportListMax) {
          vu32Events.push_back(s);
          vu8Reported[s] = 1;
        } else {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> Overflowed the events buffer...");
        }
      } else if (!bEventsP && bEventsC && strP.find(kDeviceClose) == sizeEventsC &&
                 strP.compare(0, sizeEventsC, strC, 0, sizeEventsC) == 0) {
        // The previous text closes exactly where the current one starts its events, so events were
        // added to an otherwise equal entry. If both share 40 characters, the closing tag and the
        // events tag are both found at 40.
        bRemoval = false;
        if (vu32Events.size() < kReportListMax) {
          vu32Events.push_back(s);
        } else {
          OSLOG(OS_LOG_ERROR, "usbpnp>>> Overflowed the events buffer...");
        }
      } else if (bEventsP && !bEventsC && strC.find(kDeviceClose) == sizeEventsP &&
                 strP.compare(0, sizeEventsP, strC, 0, sizeEventsP) == 0) {
        bRemoval = false;  // the events were cleared
      }
    }
    if (!bRemoval) continue;
    Identity identity;
    if (!identity.From(strP)) {
      MissingIdentity(strP);
      continue;
    }
    // The device is still listed unchanged in another slot, or its removal is already noted, so no
    // second removal is made. Clearing the flag keeps whatever takes this slot over from passing
    // as reported.
    if (StillThere(a_imageP, a_imageC, identity) || Listed(vu32Removed, a_imageP, identity)) {
      vu8Reported[s] = 0;
      continue;
    }
    if (vu32Removed.size() >= kReportListMax) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> Overflowed the removal buffer...");
      break;
    }
    vu32Removed.push_back(s);
    vu8Reported[s] = 0;
  }

  for (uint32_t s = 1; s < u32Count; s++) {
    // An event change already stands for this slot; listing it as added too would report the
    // device twice.
    if (Contains(vu32Events, s) || !a_imageC.BeginsEntry(s)) continue;
    const std::string strC = a_imageC.Text(s);
    if (strC == a_imageP.Text(s) && vu8Reported[s] != 0) continue;
    Identity identity;
    if (!identity.From(strC)) {
      MissingIdentity(strC);
      continue;
    }
    // Without the all-entries flag a device that was there already is no
    // news, whichever slot it is in.
    if (!a_bAllEntries && StillThere(a_imageP, a_imageC, identity)) continue;
    if (Listed(vu32Added, a_imageC, identity)) {
      // Its twin's block stands for it too: it is not news later.
      vu8Reported[s] = 1;
      continue;
    }
    if (vu32Added.size() >= kReportListMax) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> Overflowed the addition buffer...");
      break;
    }
    vu32Added.push_back(s);
    vu8Reported[s] = 1;
  }

  // The flags are stored even with nothing to report, since a removal covered by another slot may
  // have cleared some.
  if (vu32Events.empty() && vu32Removed.empty() && vu32Added.empty()) {
    *a_pvu8Reported = std::move(vu8Reported);
    return OS_STS_SUCCESS;
  }
  std::string strBlocks;
  // Removed entries are read from the previous image, because their slots may by now be free or
  // taken by others.
  for (uint32_t s : vu32Removed) Block(&strBlocks, "removed", a_imageP.Text(s), a_bAllEntries);
  for (uint32_t s : vu32Added) Block(&strBlocks, "added", a_imageC.Text(s), a_bAllEntries);
  for (uint32_t s : vu32Events) {
    const std::string strC = a_imageC.Text(s);
    if (strC.size() < kDeviceLength + kDeviceCloseLength) continue;
    strBlocks += "<device><pnp>events</pnp>";
    strBlocks += strC.substr(kDeviceLength, strC.size() - kDeviceLength - kDeviceCloseLength);
    strBlocks += kDeviceClose;
  }
  std::string strReport = strBlocks.empty() ? std::string() : "<pnpchange>\n" + strBlocks + "</pnpchange>";
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> pnpchange: %s", strReport.c_str());
  // Equal sizes fail as well, because the terminator needs a byte: 1023 characters fit a size of
  // 1024, 1024 do not.
  if (strReport.size() >= a_sizeReport) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> pnpchange does not fit...%zu of %zu", strReport.size() + 1, a_sizeReport);
    return OS_STS_FAIL;
  }
  *a_pvu8Reported = std::move(vu8Reported);
  *a_pstrReport = std::move(strReport);
  return OS_STS_SUCCESS;
}

const char* WireMarker(uint32_t a_u32Wire) {
  switch (a_u32Wire) {
    case OS_USBWIRE_USB: return "<usb>";
    case OS_USBWIRE_ETHER: return "<ether>";
    case OS_USBWIRE_WIFI: return "<wifi>";
    case OS_USBWIRE_STATICIP: return "<staticip>";
    default: return nullptr;
  }
}

// Missing details do not prevent a match: adapter index 0 on either side fits every adapter, and
// serial numbers count only when both sides have one. Vendor and product ids must agree in their
// low 16 bits.
bool FindMatches(const std::string& a_strText, const OsUsbFind* a_posusbfind) {
  const int32_t lAdapter = std::atoi(Value(a_strText, "adapterindex", 64).c_str());
  const uint32_t u32Vid = Hex(a_strText, "vid");
  const uint32_t u32Pid = Hex(a_strText, "pid");
  const std::string strSerial = Value(a_strText, "serialnumber", 256);
  if (lAdapter != a_posusbfind->lAdapterIndex && lAdapter != 0 && a_posusbfind->lAdapterIndex != 0) return false;
  if ((u32Vid & 0xffff) != (a_posusbfind->lVid & 0xffff) || (u32Pid & 0xffff) != (a_posusbfind->lPid & 0xffff)) {
    return false;
  }
  if (!strSerial.empty() && a_posusbfind->szSerialNumber[0] != 0 && strSerial != a_posusbfind->szSerialNumber) {
    return false;
  }
  if (Value(a_strText, "ssidadhoc", 16) != "true") return true;
  const std::string strNicGuid = Value(a_strText, "nicguid", 128);
  // The limits suit a network name of at most 32 bytes: 64 hex digits or 32 characters, plus a
  // terminator. The hex form is preferred, and either form fills the same structure, so one
  // comparison of its hex text is enough.
  const std::string strHex = Value(a_strText, "ssidnamehex", 65);
  OsUsbSsid osusbssid = {};
  if (!strHex.empty()) {
    OsUsbSsidFromHex(&osusbssid, strHex.c_str());
  } else {
    OsUsbSsidFromText(&osusbssid, Value(a_strText, "ssidname", 33).c_str());
  }
  return cosstring::CompareNoCase(strNicGuid.c_str(), a_posusbfind->szNicGuid) == 0 &&
         cosstring::CompareNoCase(osusbssid.szSsidHex, a_posusbfind->osusbssid.szSsidHex) == 0;
}

bool FillOwn(const std::string& a_strText, OsUsbInfo* a_posusbinfo) {
  OsUsbFind* p = &a_posusbinfo->osusbfind;
  SStrCpy(p->szDevicefilename, sizeof(p->szDevicefilename), Value(a_strText, "devicefilename", 32).c_str());
  SStrCpy(p->szMdnsName, sizeof(p->szMdnsName), Value(a_strText, "mdnsname", 256).c_str());
  SStrCpy(p->szIpdns, sizeof(p->szIpdns), Value(a_strText, "ipdns", 256).c_str());
  if (p->szDevicefilename[0] != 0 && p->szMdnsName[0] != 0 && p->szIpdns[0] != 0) return false;
  p->lAdapterIndex = std::atoi(Value(a_strText, "adapterindex", 64).c_str());
  p->lVid = Hex(a_strText, "vid") & 0xffff;
  p->lPid = Hex(a_strText, "pid") & 0xffff;
  SStrCpy(p->szSerialNumber, sizeof(p->szSerialNumber), Value(a_strText, "serialnumber", 256).c_str());
  const std::string strTls = Value(a_strText, "tls", 16);
  p->lTls = strTls == "off" ? 1 : strTls == "on" ? 2 : strTls == "try" ? 3 : 0;
  return true;
}

// Ids are compared as numbers and in full width, unlike FindMatches with its 16-bit masks. Two
// entries that both lack a serial number count as equal in it.
bool SameDevice(const std::string& a_strText, const std::string& a_strDevice) {
  return Hex(a_strText, "vid") == Hex(a_strDevice, "vid") && Hex(a_strText, "pid") == Hex(a_strDevice, "pid") &&
         Value(a_strText, "serialnumber", 256) == Value(a_strDevice, "serialnumber", 256);
}

// The text before the cut stays byte for byte the same, which lets Compare see an event change
// rather than a removal. A null a_szEvents drops the old events and leaves a plain entry.
std::string WithEvents(const std::string& a_strText, const char* a_szEvents) {
  if (a_strText.find(kDeviceClose) == std::string::npos) return std::string();
  size_t sizeCut = a_strText.find(kEvents);
  if (sizeCut == std::string::npos) sizeCut = a_strText.find(kDeviceClose);
  return a_strText.substr(0, sizeCut) + (a_szEvents ? a_szEvents : "") + kDeviceClose;
}

// A serial number longer than this is not one a list entry can hold.
constexpr size_t kSerialField = 256;

// Stops at the first number that does not fit rather than trying shorter ones later. With 8 bytes,
// ABC needs 0 + 3 + 2 = 5 and leaves 4 used; DEF then needs 4 + 3 + 2 = 9 and ends the loop. The
// terminators come from the zeroed buffer.
void SerialNumbersFromSlots(const char* const* a_aszSlots, int32_t a_lSlots, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return;
  std::memset(a_szOut, 0, a_sizeOut);
  size_t sizeUsed = 0;
  for (int32_t l = 0; l < a_lSlots; l++) {
    const char* szSlot = a_aszSlots[l];
    if (szSlot == nullptr || std::strncmp(szSlot, "<device>", 8) != 0) continue;
    char szSerial[kSerialField];
    // A serial number past the entry's field is not one the list can hold.
    if (!OsXmlGetTagData(szSlot, "<serialnumber>", "</serialnumber>", szSerial, sizeof(szSerial), false, false)) {
      continue;
    }
    const size_t sizeSerial = std::strlen(szSerial);
    // Room for this one, its terminator and the closing empty string.
    if (sizeUsed + sizeSerial + 2 > a_sizeOut) break;
    std::memcpy(a_szOut + sizeUsed, szSerial, sizeSerial);
    sizeUsed += sizeSerial + 1;
  }
}

}  // namespace cosusbpnplist

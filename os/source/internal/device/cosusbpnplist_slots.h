// The slot file of the shared pnp list as plain data: the header, the slot
// arithmetic, the entries of an image and the change report between two
// images. Nothing here touches the file; the list object reads and writes it
// under its locks. Everything here reads text another process wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os_cossts.h"

struct OsUsbFind;
struct OsUsbInfo;

namespace cosusbpnplist {

// The header a new file gets, and its version.
constexpr uint32_t kVersion = 1;
// Bytes of slot 0's data that hold the header.
constexpr size_t kHeaderRead = 511;
// Sizes past these are taken for a damaged header: the image of such a file
// could not be held.
constexpr uint32_t kMaxSlotSize = 1u << 20;
constexpr uint32_t kMaxLockSize = 1u << 16;
// The most slots an image holds (with 4,096-byte slots, 64 MiB).
constexpr uint64_t kMaxImageBytes = 64ull << 20;
// Entries each list of one change report takes.
constexpr size_t kReportListMax = 256;

struct Geometry {
  uint32_t u32SlotSize = 0;
  uint32_t u32LockSize = 0;
  uint64_t Region() const { return uint64_t(u32SlotSize) + u32LockSize; }
  // The lock byte of a slot and the start of its data.
  uint64_t LockOffset(uint32_t a_u32Slot) const { return a_u32Slot * Region(); }
  uint64_t DataOffset(uint32_t a_u32Slot) const { return u32LockSize + a_u32Slot * Region(); }
  // The slots a file of this size holds: every slot whose data begins
  // inside it. A file grown by whole regions and the header-only file (one
  // slot's worth of data, without its last lock area) both count right.
  uint32_t SlotCount(uint64_t a_u64FileSize) const;
  // The file length that holds this many whole slots.
  uint64_t FileSize(uint32_t a_u32Slots) const { return a_u32Slots * Region(); }
  // The most slots a file of this geometry may have: its image must be
  // holdable and every lock byte must have a 32-bit offset.
  uint32_t MaxSlots() const;
};

// The header text of a new file.
std::string HeaderText();
// Reads the header from the start of slot 0's data: the text begins at the
// first non-zero byte. OS_STS_SUCCESS with the version and sizes, or
// OS_STS_FAIL (logged) for a missing or bad header.
EOSSTS ParseHeader(const uint8_t* a_pu8Data, size_t a_sizeData, uint32_t* a_pu32Version, Geometry* a_pgeometry);

// The data of every slot, one after the other, then zero bytes so that a
// text that runs past the last slot still ends.
class Image {
 public:
  static constexpr size_t kPad = 65536;

  // Sizes the image for the slots, all zero.
  bool Reset(uint32_t a_u32Slots, uint32_t a_u32SlotSize);
  // Grows by the slots, keeping the content.
  bool Grow(uint32_t a_u32More);
  // Fills the slots from the bytes of the file (missing bytes read as 0).
  void FromFile(const uint8_t* a_pu8File, size_t a_sizeFile, const Geometry& a_geometry);

  uint32_t Count() const { return m_u32Count; }
  uint32_t SlotSize() const { return m_u32SlotSize; }
  char* Slot(uint32_t a_u32Slot) { return m_vch.data() + size_t(a_u32Slot) * m_u32SlotSize; }
  const char* Slot(uint32_t a_u32Slot) const { return m_vch.data() + size_t(a_u32Slot) * m_u32SlotSize; }
  bool IsFree(uint32_t a_u32Slot) const;
  bool BeginsEntry(uint32_t a_u32Slot) const;
  void Zero(uint32_t a_u32First, uint32_t a_u32Slots);
  // The slots of the entry that begins in the slot: the slot and every
  // following slot that continues it (neither free nor the start of
  // another entry). 0 past the count.
  uint32_t Extent(uint32_t a_u32Slot) const;
  // The text of what begins in the slot, bounded by its extent: an entry
  // whose text fills its slots exactly does not run on into the next entry.
  // Empty past the count.
  std::string Text(uint32_t a_u32Slot) const;

 private:
  std::vector<char> m_vch;
  uint32_t m_u32Count = 0;
  uint32_t m_u32SlotSize = 0;
};

// An element's value ("<vid>" ... "</vid>", a CDATA wrapper removed); empty
// when it is missing or not shorter than the size.
std::string Value(const std::string& a_strText, const char* a_szElement, size_t a_sizeMax);

// Model plus the first non-empty of device file name, mDNS name and IP or
// DNS name.
struct Identity {
  std::string strModel;
  std::string astrKey[3];
  int iKey = -1;
  // False for an entry without one.
  bool From(const std::string& a_strText);
  // By this identity's key field.
  bool SameAs(const Identity& a_identity) const;
};

// The "<pnpchange>" report from the previous to the current image, kept
// reported flags updated (one per slot, grown as needed). Empty when there
// is nothing to report. OS_STS_FAIL when the report does not fit the size
// (text included its terminator); the flags are then left as they were.
EOSSTS Compare(const Image& a_imagePrevious, const Image& a_imageCurrent, std::vector<uint8_t>* a_pvu8Reported,
               bool a_bAllEntries, std::string* a_pstrReport, size_t a_sizeReport);

// Does the entry text stand for the queried device?
bool FindMatches(const std::string& a_strText, const OsUsbFind* a_posusbfind);
// The wire marker the query's wire is looked for by; NULL for none.
const char* WireMarker(uint32_t a_u32Wire);
// Fills the identifying fields of the record from one own slot's text;
// true when the walk stops at this slot.
bool FillOwn(const std::string& a_strText, OsUsbInfo* a_posusbinfo);
// Same vendor id, product id and serial number.
bool SameDevice(const std::string& a_strText, const std::string& a_strDevice);
// The entry with its events tail replaced; empty when it has no closing tag.
std::string WithEvents(const std::string& a_strText, const char* a_szEvents);

// The serial numbers of the pnp list's slot texts (those that begin with
// "<device>") as NUL-terminated strings one after the other, an empty one
// last, bounded by the size; a serial number longer than a list entry's
// field is skipped. The buffer is zeroed first.
void SerialNumbersFromSlots(const char* const* a_aszSlots, int32_t a_lSlots, char* a_szOut, size_t a_sizeOut);

}  // namespace cosusbpnplist

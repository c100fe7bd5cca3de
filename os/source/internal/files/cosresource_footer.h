// The resource footer format and its bounds-checked readers, free of any file
// or logging so that the library, the build tool and the fuzzer share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cosresource {

constexpr size_t kFooterSize = 3584;
constexpr size_t kFooterEntries = 63;
constexpr size_t kFooterEntrySize = 56;
constexpr size_t kFooterNameSize = 32;
constexpr size_t kFooterMarkerOffset = 3528;
constexpr size_t kFooterMarkerField = 40;
constexpr size_t kFooterAreaLengthOffset = 3568;
constexpr size_t kFooterFlagsOffset = 3576;
constexpr uint32_t kFooterFlagRelative = 1;

// Built at run time from parts: neither text may stand whole in our own
// constant data, since readers scan program files for them.
const char* EndMarker();    // 9 characters
const char* SectionName();  // 10 characters
constexpr size_t kEndMarkerLength = 9;

uint64_t Get64(const uint8_t* a_pu8);
uint32_t Get32(const uint8_t* a_pu8);
void Put64(uint8_t* a_pu8, uint64_t a_u64);
void Put32(uint8_t* a_pu8, uint32_t a_u32);

inline uint8_t* Entry(uint8_t* a_pu8Footer, size_t a_i) { return a_pu8Footer + kFooterEntrySize * a_i; }
inline const uint8_t* Entry(const uint8_t* a_pu8Footer, size_t a_i) { return a_pu8Footer + kFooterEntrySize * a_i; }
inline bool EntryUsed(const uint8_t* a_pu8Footer, size_t a_i) { return Entry(a_pu8Footer, a_i)[0] != 0; }
inline uint64_t EntryOffset(const uint8_t* a_pu8Footer, size_t a_i) { return Get64(Entry(a_pu8Footer, a_i) + 32); }
inline uint64_t EntrySize(const uint8_t* a_pu8Footer, size_t a_i) { return Get64(Entry(a_pu8Footer, a_i) + 40); }
inline uint64_t AreaLength(const uint8_t* a_pu8Footer) { return Get64(a_pu8Footer + kFooterAreaLengthOffset); }
inline uint32_t Flags(const uint8_t* a_pu8Footer) { return Get32(a_pu8Footer + kFooterFlagsOffset); }
bool HasMarker(const uint8_t* a_pu8Footer);
// The entry's name as a text (at most 32 characters).
std::string EntryName(const uint8_t* a_pu8Footer, size_t a_i);
// Case-insensitive over at most 32 characters.
bool EntryMatches(const uint8_t* a_pu8Footer, size_t a_i, const char* a_szName);

// Where a footer sits in a file and what it says.
struct FooterPlace {
  uint64_t u64AreaStart;  // first byte of the resource area
  uint64_t u64AreaEnd;    // one past the footer's last byte
  bool bElf;              // held in the ELF section rather than appended
};

enum class Found { kNone, kFooter, kBad };

// The appended ("old style") footer at the end of a file. kFooter: a_pu8Footer
// holds a copy with absolute offsets; kBad: a marker but a length or an entry
// outside the file's resource area.
Found ReadAppended(const uint8_t* a_pu8File, uint64_t a_u64Size, uint8_t* a_pu8Footer, FooterPlace* a_pplace);

// The section ".qxrqxrqxr" of an ELF file, found from the section headers.
// kNone: not an ELF file or no such section; kBad: damaged headers, or a
// section that holds no valid footer.
Found FindElfSection(const uint8_t* a_pu8File, uint64_t a_u64Size, uint64_t* a_pu64Offset, uint64_t* a_pu64Size);
Found ReadElf(const uint8_t* a_pu8File, uint64_t a_u64Size, uint8_t* a_pu8Footer, FooterPlace* a_pplace);

// A resource for the writer.
struct Resource {
  std::string strName;
  std::vector<uint8_t> vecData;
};
// The resource area: the resources back to back, then the footer with
// relative offsets. False when there are more than 63, or a name is empty or
// longer than 31 characters.
bool BuildArea(const std::vector<Resource>& a_vecResource, std::vector<uint8_t>* a_pvecArea);
// The resources of a footer with absolute offsets (as ReadAppended answers).
std::vector<Resource> ListResources(const uint8_t* a_pu8File, const uint8_t* a_pu8Footer);

}  // namespace cosresource

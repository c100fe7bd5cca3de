/*
 * Finds, checks and builds the resource area, which is the resources' data followed by a footer
 * listing their names, offsets and sizes. ReadAppended expects the footer at the very end of a
 * file, ReadElf at the end of the section that FindElfSection locates. On success both give a
 * footer copy whose offsets count from the start of the file, the form ListResources needs.
 * BuildArea goes the other way and writes offsets relative to the area, with the flag that says
 * so.
 */
#include "internal/files/cosresource_footer.h"

#include <cstring>

#include "internal/core/cosbyteorder.h"
#include "internal/core/cosstring_case.h"

namespace cosresource {

namespace {

// Build copies no terminating null into either text; the last byte is zero because static storage
// starts zeroed.
char s_szEndMarker[kEndMarkerLength + 1];
char s_szSectionName[11];

// Assembles both texts on first use, giving ".qxrqxrqxr" and "@!@qxr@!@". A non-zero first byte of
// the marker means the work is done.
void Build() {
  if (s_szEndMarker[0] != 0) {
    return;
  }
  const char szAt[] = "@!@";
  const char szQxr[] = "qxr";
  std::memcpy(s_szSectionName, ".", 1);
  for (int i = 0; i < 3; ++i) std::memcpy(s_szSectionName + 1 + 3 * i, szQxr, 3);
  std::memcpy(s_szEndMarker, szAt, 3);
  std::memcpy(s_szEndMarker + 3, szQxr, 3);
  std::memcpy(s_szEndMarker + 6, szAt, 3);
}

// Every used entry must lie inside [a_u64Start, a_u64Limit).
bool EntriesInside(const uint8_t* a_pu8Footer, uint64_t a_u64Start, uint64_t a_u64Limit) {
  for (size_t i = 0; i < kFooterEntries; ++i) {
    if (!EntryUsed(a_pu8Footer, i)) continue;
    const uint64_t u64Offset = EntryOffset(a_pu8Footer, i);
    const uint64_t u64Size = EntrySize(a_pu8Footer, i);
    // The size is compared with the room left, since offset plus size could overflow. The
    // subtraction cannot wrap because the offset was tested first. With limit 1000 and offset 900,
    // size 100 passes and 101 does not.
    if (u64Offset < a_u64Start || u64Offset > a_u64Limit || u64Size > a_u64Limit - u64Offset) {
      return false;
    }
  }
  return true;
}

// Call this only after EntriesInside has accepted the relative offsets, so that the sums stay
// within the file. The offset field lies 32 bytes into an entry, as BuildArea writes it.
void AddToOffsets(uint8_t* a_pu8Footer, uint64_t a_u64Add) {
  for (size_t i = 0; i < kFooterEntries; ++i) {
    if (EntryUsed(a_pu8Footer, i)) {
      Put64(Entry(a_pu8Footer, i) + 32, EntryOffset(a_pu8Footer, i) + a_u64Add);
    }
  }
}

struct Elf {
  const uint8_t* pu8;
  uint64_t u64Size;
  bool b64;
  bool In(uint64_t a_u64Offset, uint64_t a_u64Length) const {
    return a_u64Offset <= u64Size && a_u64Length <= u64Size - a_u64Offset;
  }
  // Reads a little-endian field of 2, 4 or 8 bytes without a bounds check; the caller must have
  // made sure that the bytes lie inside the file.
  uint64_t Word(uint64_t a_u64Offset, int a_iBytes) const {
    return a_iBytes == 8
               ? Get64(pu8 + a_u64Offset)
               : (a_iBytes == 4 ? Get32(pu8 + a_u64Offset) : uint64_t(pu8[a_u64Offset] | (pu8[a_u64Offset + 1] << 8)));
  }
};

}  // namespace

const char* EndMarker() {
  Build();
  return s_szEndMarker;
}

const char* SectionName() {
  Build();
  return s_szSectionName;
}

uint64_t Get64(const uint8_t* a_pu8) { return cosbyteorder::LoadLe64(a_pu8); }
uint32_t Get32(const uint8_t* a_pu8) { return cosbyteorder::LoadLe32(a_pu8); }
void Put64(uint8_t* a_pu8, uint64_t a_u64) { cosbyteorder::StoreLe64(a_pu8, a_u64); }
void Put32(uint8_t* a_pu8, uint32_t a_u32) { cosbyteorder::StoreLe32(a_pu8, a_u32); }

bool HasMarker(const uint8_t* a_pu8Footer) {
  return std::memcmp(a_pu8Footer + kFooterMarkerOffset, EndMarker(), kEndMarkerLength) == 0;
}

std::string EntryName(const uint8_t* a_pu8Footer, size_t a_i) {
  const char* sz = reinterpret_cast<const char*>(Entry(a_pu8Footer, a_i));
  // A name that fills its whole field has no terminating null, so the length is bounded.
  return std::string(sz, strnlen(sz, kFooterNameSize));
}

bool EntryMatches(const uint8_t* a_pu8Footer, size_t a_i, const char* a_szName) {
  return EntryUsed(a_pu8Footer, a_i) &&
         cosstring::CompareNoCaseN(reinterpret_cast<const char*>(Entry(a_pu8Footer, a_i)), a_szName, kFooterNameSize) ==
             0;
}

Found ReadAppended(const uint8_t* a_pu8File, uint64_t a_u64Size, uint8_t* a_pu8Footer, FooterPlace* a_pplace) {
  if (a_pu8File == nullptr || a_u64Size < kFooterSize) {
    return Found::kNone;
  }
  // The caller's buffer is overwritten before the marker is checked, so its content counts only
  // when kFooter is returned.
  std::memcpy(a_pu8Footer, a_pu8File + a_u64Size - kFooterSize, kFooterSize);
  if (!HasMarker(a_pu8Footer)) {
    return Found::kNone;
  }
  const uint64_t u64Length = AreaLength(a_pu8Footer);
  // From here on the marker is present, so a wrong length means a damaged area (kBad) and not a
  // file without resources (kNone).
  if (u64Length < kFooterSize || u64Length > a_u64Size) {
    return Found::kBad;
  }
  const uint64_t u64Start = a_u64Size - u64Length;
  // Relative offsets are checked against the area and then shifted: in a file of 10000 bytes with
  // an area of 3000, the area starts at 7000 and offset 16 becomes 7016. The flag is cleared so
  // that the copy does not pass for relative any more.
  if ((Flags(a_pu8Footer) & kFooterFlagRelative) != 0) {
    if (!EntriesInside(a_pu8Footer, 0, u64Length - kFooterSize)) return Found::kBad;
    Put32(a_pu8Footer + kFooterFlagsOffset, Flags(a_pu8Footer) & ~kFooterFlagRelative);
    AddToOffsets(a_pu8Footer, u64Start);
  } else if (!EntriesInside(a_pu8Footer, u64Start, a_u64Size - kFooterSize)) {
    return Found::kBad;
  }
  a_pplace->u64AreaStart = u64Start;
  a_pplace->u64AreaEnd = a_u64Size;
  a_pplace->bElf = false;
  return Found::kFooter;
}

Found FindElfSection(const uint8_t* a_pu8File, uint64_t a_u64Size, uint64_t* a_pu64Offset, uint64_t* a_pu64Size) {
  // 52 bytes is the size of a 32-bit ELF header. The 64 bytes of the larger header are required
  // below, once the class byte is known.
  if (a_pu8File == nullptr || a_u64Size < 52 ||
      std::memcmp(a_pu8File,
                  "\x7f"
                  "ELF",
                  4) != 0) {
    return Found::kNone;
  }
  Elf elf{a_pu8File, a_u64Size, a_pu8File[4] == 2};
  if ((a_pu8File[4] != 1 && a_pu8File[4] != 2) || a_pu8File[5] != 1) {
    return Found::kBad;  // only little-endian files carry our resources
  }
  if (elf.b64 && a_u64Size < 64) return Found::kBad;
  const int iW = elf.b64 ? 8 : 4;
  const uint64_t u64ShOff = elf.Word(elf.b64 ? 0x28 : 0x20, iW);
  const uint64_t u64ShEntSize = elf.Word(elf.b64 ? 0x3A : 0x2E, 2);
  uint64_t u64ShNum = elf.Word(elf.b64 ? 0x3C : 0x30, 2);
  uint64_t u64ShStrNdx = elf.Word(elf.b64 ? 0x3E : 0x32, 2);
  const uint64_t u64MinEnt = elf.b64 ? 64 : 40;
  if (u64ShOff == 0) return Found::kNone;  // no section headers at all
  // This also proves that section header 0 lies inside the file, which the two fallback reads
  // below depend on.
  if (u64ShEntSize < u64MinEnt || !elf.In(u64ShOff, u64ShEntSize)) return Found::kBad;
  // Section header fields: name +0 (4), type +4 (4), offset and size.
  const uint64_t u64FOff = elf.b64 ? 0x18 : 0x10;
  const uint64_t u64FSize = elf.b64 ? 0x20 : 0x14;
  const uint64_t u64FLink = elf.b64 ? 0x28 : 0x18;
  // ELF keeps a section count too large for its 16-bit field in the size of section 0, and a
  // string table index too large for its field in the link of section 0, marked by 0xFFFF.
  if (u64ShNum == 0) u64ShNum = elf.Word(u64ShOff + u64FSize, iW);
  if (u64ShStrNdx == 0xFFFF) u64ShStrNdx = elf.Word(u64ShOff + u64FLink, 4);
  // Dividing the room left avoids an overflow in count times entry size: 1000 bytes left with
  // entries of 64 allow 15 headers.
  if (u64ShNum == 0 || u64ShNum > (a_u64Size - u64ShOff) / u64ShEntSize || u64ShStrNdx >= u64ShNum) {
    return Found::kBad;
  }
  const uint64_t u64Str = u64ShOff + u64ShStrNdx * u64ShEntSize;
  const uint64_t u64StrOff = elf.Word(u64Str + u64FOff, iW);
  const uint64_t u64StrSize = elf.Word(u64Str + u64FSize, iW);
  if (!elf.In(u64StrOff, u64StrSize)) return Found::kBad;
  const char* szWanted = SectionName();
  // The terminating null is compared too, so a longer name with the same beginning does not match.
  const size_t sizeWanted = std::strlen(szWanted) + 1;
  for (uint64_t i = 0; i < u64ShNum; ++i) {
    const uint64_t u64Hdr = u64ShOff + i * u64ShEntSize;
    const uint64_t u64Name = elf.Word(u64Hdr, 4);
    if (u64Name >= u64StrSize || u64StrSize - u64Name < sizeWanted ||
        std::memcmp(a_pu8File + u64StrOff + u64Name, szWanted, sizeWanted) != 0) {
      continue;
    }
    const uint32_t u32Type = uint32_t(elf.Word(u64Hdr + 4, 4));
    const uint64_t u64Off = elf.Word(u64Hdr + u64FOff, iW);
    const uint64_t u64Size = elf.Word(u64Hdr + u64FSize, iW);
    if (u32Type == 8 /* no bits in the file */ || !elf.In(u64Off, u64Size)) return Found::kBad;
    *a_pu64Offset = u64Off;
    *a_pu64Size = u64Size;
    return Found::kFooter;
  }
  return Found::kNone;
}

Found ReadElf(const uint8_t* a_pu8File, uint64_t a_u64Size, uint8_t* a_pu8Footer, FooterPlace* a_pplace) {
  uint64_t u64Off = 0;
  uint64_t u64Size = 0;
  const Found found = FindElfSection(a_pu8File, a_u64Size, &u64Off, &u64Size);
  if (found != Found::kFooter) {
    return found;
  }
  if (u64Size < kFooterSize) return Found::kBad;
  const uint64_t u64End = u64Off + u64Size;
  // The area is measured back from the section's end, so other bytes may come before it.
  std::memcpy(a_pu8Footer, a_pu8File + u64End - kFooterSize, kFooterSize);
  const uint64_t u64Length = AreaLength(a_pu8Footer);
  // A missing marker is kBad here, unlike in ReadAppended, because a section of this name must
  // hold a footer.
  if (!HasMarker(a_pu8Footer) || u64Length < kFooterSize || u64Length > u64Size) return Found::kBad;
  // Offsets in the section are always relative to the area's start.
  const uint64_t u64Start = u64End - u64Length;
  if (!EntriesInside(a_pu8Footer, 0, u64Length - kFooterSize)) return Found::kBad;
  AddToOffsets(a_pu8Footer, u64Start);
  Put32(a_pu8Footer + kFooterFlagsOffset, Flags(a_pu8Footer) & ~kFooterFlagRelative);
  a_pplace->u64AreaStart = u64Start;
  a_pplace->u64AreaEnd = u64End;
  a_pplace->bElf = true;
  return Found::kFooter;
}

// On false the output may hold part of an area and must not be used.
bool BuildArea(const std::vector<Resource>& a_vecResource, std::vector<uint8_t>* a_pvecArea) {
  if (a_vecResource.size() > kFooterEntries) return false;
  std::vector<uint8_t>& vec = *a_pvecArea;
  vec.clear();
  uint8_t au8Footer[kFooterSize] = {};
  size_t i = 0;
  for (const Resource& r : a_vecResource) {
    // A name must leave one byte of its field free; the zeroed footer supplies the null.
    if (r.strName.empty() || r.strName.size() >= kFooterNameSize) return false;
    uint8_t* pu8 = Entry(au8Footer, i++);
    std::memcpy(pu8, r.strName.data(), r.strName.size());
    // The size before the data is appended is this resource's offset: data of 10 and 20 bytes get
    // offsets 0 and 10, and an area length of 30 plus kFooterSize.
    Put64(pu8 + 32, vec.size());
    Put64(pu8 + 40, r.vecData.size());
    vec.insert(vec.end(), r.vecData.begin(), r.vecData.end());
  }
  std::memcpy(au8Footer + kFooterMarkerOffset, EndMarker(), kEndMarkerLength);
  Put64(au8Footer + kFooterAreaLengthOffset, vec.size() + kFooterSize);
  Put32(au8Footer + kFooterFlagsOffset, kFooterFlagRelative);
  vec.insert(vec.end(), au8Footer, au8Footer + kFooterSize);
  return true;
}

// Takes a footer that ReadAppended or ReadElf returned for these same file bytes, as offsets and
// sizes are not checked again. The data is copied, so the result does not depend on the file
// buffer.
std::vector<Resource> ListResources(const uint8_t* a_pu8File, const uint8_t* a_pu8Footer) {
  std::vector<Resource> vec;
  for (size_t i = 0; i < kFooterEntries; ++i) {
    if (!EntryUsed(a_pu8Footer, i)) continue;
    const uint8_t* pu8 = a_pu8File + EntryOffset(a_pu8Footer, i);
    vec.push_back({EntryName(a_pu8Footer, i), std::vector<uint8_t>(pu8, pu8 + EntrySize(a_pu8Footer, i))});
  }
  return vec;
}

}  // namespace cosresource

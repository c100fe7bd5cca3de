/*
 * Lays out and reads the byte records of a zip archive in memory and does the arithmetic around
 * them: checksum, stream cipher, DOS time packing, entry-name checks and password derivation. When
 * writing, the caller fills a HeaderFields, and LocalHeader and CentralHeader turn it into bytes,
 * so an item's two headers agree only if both get the same values. When reading, FindEnd walks the
 * archive's tail backwards and asks FindEnd64 about each candidate that passes its first checks.
 * The cipher functions share a Keys object and a CRC table, so CrcTable and then KeysInit must run
 * before Encrypt or Decrypt.
 */
#include "internal/pkg/coszip_format.h"


#include <cstring>
#include <string>

#include "internal/core/cosstring_utf.h"
#include "os_cosencode.h"
#include "os_cosjson.h"
#include "os_cosstring.h"

namespace coszip {

// Takes each byte value through eight one-bit shifts, so that CrcUpdate needs one lookup per byte.
// For 128, seven shifts bring the bit down to 1 and the eighth yields 0xEDB88320.
void CrcTable(uint32_t a_au32Table[256]) {
  for (uint32_t u32 = 0; u32 < 256; ++u32) {
    uint32_t u32C = u32;
    for (int i = 0; i < 8; ++i) u32C = (u32C & 1) ? (0xEDB88320u ^ (u32C >> 1)) : (u32C >> 1);
    a_au32Table[u32] = u32C;
  }
}

// Neither sets the start value nor complements the result, so the returned register can be passed
// in again for the next chunk. A size of 0 returns it unchanged.
uint32_t CrcUpdate(const uint32_t a_au32Table[256], uint32_t a_u32Crc, const uint8_t* a_pu8, size_t a_size) {
  for (size_t i = 0; i < a_size; ++i) a_u32Crc = a_au32Table[(a_u32Crc ^ a_pu8[i]) & 0xFF] ^ (a_u32Crc >> 8);
  return a_u32Crc;
}

namespace {

inline uint32_t CrcByte(const uint32_t a_au32Table[256], uint32_t a_u32Crc, uint8_t a_u8) {
  return a_au32Table[(a_u32Crc ^ a_u8) & 0xFF] ^ (a_u32Crc >> 8);
}

// The order matters: key 1 takes the low byte of the new key 0, and key 2 takes the top byte of
// the new key 1. The byte fed in must be plaintext on both sides, or the reader's keys drift away
// from the writer's.
inline void KeysUpdate(const uint32_t a_au32Table[256], Keys* a_pkeys, uint8_t a_u8Plain) {
  a_pkeys->u32Key0 = CrcByte(a_au32Table, a_pkeys->u32Key0, a_u8Plain);
  a_pkeys->u32Key1 = (a_pkeys->u32Key1 + (a_pkeys->u32Key0 & 0xFF)) * 134775813u + 1;
  a_pkeys->u32Key2 = CrcByte(a_au32Table, a_pkeys->u32Key2, uint8_t(a_pkeys->u32Key1 >> 24));
}

inline uint8_t StreamByte(const Keys* a_pkeys) {
  // With at most 16 bits in u32T the product stays below 2^32 (65535 * 65534 = 4294770690), so
  // nothing is lost before the shift picks bits 8 to 15.
  const uint32_t u32T = (a_pkeys->u32Key2 & 0xFFFF) | 2;
  return uint8_t((u32T * (u32T ^ 1)) >> 8);
}

}  // namespace

// Restarts the key state from the fixed constants and mixes in the password byte by byte. A null
// password counts as an empty one and leaves the constants as they are.
void KeysInit(const uint32_t a_au32Table[256], Keys* a_pkeys, const char* a_szPassword) {
  a_pkeys->u32Key0 = 0x12345678;
  a_pkeys->u32Key1 = 0x23456789;
  a_pkeys->u32Key2 = 0x34567890;
  for (const char* pch = a_szPassword ? a_szPassword : ""; *pch != 0; ++pch) {
    KeysUpdate(a_au32Table, a_pkeys, uint8_t(*pch));
  }
}

// Works in place and leaves the keys advanced, so a long stream can be passed in consecutive
// chunks, in order and without a new KeysInit between them.
void Encrypt(const uint32_t a_au32Table[256], Keys* a_pkeys, uint8_t* a_pu8, size_t a_size) {
  for (size_t i = 0; i < a_size; ++i) {
    // The plaintext is saved first because the next line overwrites it and the key update still
    // needs it.
    const uint8_t u8Plain = a_pu8[i];
    a_pu8[i] = u8Plain ^ StreamByte(a_pkeys);
    KeysUpdate(a_au32Table, a_pkeys, u8Plain);
  }
}

void Decrypt(const uint32_t a_au32Table[256], Keys* a_pkeys, uint8_t* a_pu8, size_t a_size) {
  for (size_t i = 0; i < a_size; ++i) {
    a_pu8[i] ^= StreamByte(a_pkeys);
    // The byte in the buffer is already plaintext here, which is what Encrypt fed to its keys at
    // the same position.
    KeysUpdate(a_au32Table, a_pkeys, a_pu8[i]);
  }
}

namespace {

// The Unicode Path extra of the name into a_pu8; its length.
size_t PutUnicodePath(uint8_t* a_pu8, const char* a_pchName, size_t a_sizeName) {
  // Built on the first call and kept, since the header functions are not given a CRC table.
  static const struct Table {
    Table() { CrcTable(au32); }
    uint32_t au32[256];
  } s_table;
  const uint8_t* pu8Name = reinterpret_cast<const uint8_t*>(a_pchName);
  Put16(a_pu8, kTagUnicodePath);
  // The length field leaves out the 4 bytes of tag and length itself: a 10-byte name gives 5 + 10
  // = 15 here and a returned total of 19.
  Put16(a_pu8 + 2, uint16_t(kUnicodePathHead - 4 + a_sizeName));
  a_pu8[4] = 1;
  Put32(a_pu8 + 5, ~CrcUpdate(s_table.au32, 0xFFFFFFFFu, pu8Name, a_sizeName));
  std::memcpy(a_pu8 + kUnicodePathHead, pu8Name, a_sizeName);
  return kUnicodePathHead + a_sizeName;
}

}  // namespace

// The length depends only on the name, the UTF-8 flag and bZip64. A header written again at the
// same place with the final CRC and sizes therefore covers the first one exactly, as long as those
// three stay the same.
size_t LocalHeader(const HeaderFields& a_fields, const char* a_szName, uint8_t a_au8Out[kLocalMax]) {
  const size_t sizeName = strnlen(a_szName, kNameMax);
  const bool bUnicode = (a_fields.u16Flags & kFlagUtf8) != 0;
  // The ZIP64 extra takes 20 bytes: 4 for tag and length, 16 for two 64-bit sizes. With both
  // extras and a 511-byte name the header comes to 30 + 511 + 20 + 520 = 1081 bytes, which is
  // kLocalMax.
  const size_t sizeExtra = (a_fields.bZip64 ? 20 : 0) + (bUnicode ? kUnicodePathHead + sizeName : 0);
  uint8_t* pu8 = a_au8Out;
  Put32(pu8, kSigLocal);
  Put16(pu8 + 4, a_fields.bZip64 ? kVersion64 : kVersion);
  Put16(pu8 + 6, a_fields.u16Flags);
  Put16(pu8 + 8, a_fields.u16Method);
  Put16(pu8 + 10, a_fields.u16Time);
  Put16(pu8 + 12, a_fields.u16Date);
  Put32(pu8 + 14, a_fields.u32Crc);
  // 0xFFFFFFFF sends the reader to the ZIP64 extra for the value. Without bZip64 the sizes are cut
  // to 32 bits, so the caller must set it for sizes that do not fit.
  Put32(pu8 + 18, a_fields.bZip64 ? kMax32 : uint32_t(a_fields.u64Compressed));
  Put32(pu8 + 22, a_fields.bZip64 ? kMax32 : uint32_t(a_fields.u64Size));
  Put16(pu8 + 26, uint16_t(sizeName));
  Put16(pu8 + 28, uint16_t(sizeExtra));
  std::memcpy(pu8 + kLocalSize, a_szName, sizeName);
  if (a_fields.bZip64) {
    uint8_t* pu8Extra = pu8 + kLocalSize + sizeName;
    Put16(pu8Extra, 0x0001);
    Put16(pu8Extra + 2, 16);
    // The extra has the uncompressed size first, the reverse of the fixed fields above.
    Put64(pu8Extra + 4, a_fields.u64Size);
    Put64(pu8Extra + 12, a_fields.u64Compressed);
  }
  if (bUnicode) PutUnicodePath(pu8 + kLocalSize + sizeName + (a_fields.bZip64 ? 20 : 0), a_szName, sizeName);
  return kLocalSize + sizeName + sizeExtra;
}

void CentralHeader(const HeaderFields& a_fields, const char* a_szName, const char* a_szComment,
                   std::vector<uint8_t>* a_pvecOut) {
  const size_t sizeName = strnlen(a_szName, kNameMax);
  const size_t sizeComment = strnlen(a_szComment, kCommentMax);
  // An offset of exactly 0xFFFFFFFF must go into the extra too, because that value in the 32-bit
  // field is the marker.
  const bool bOffset64 = a_fields.u64Offset >= kMax32;
  // The extra holds 0, 8, 16 or 24 bytes of data. The largest, with its 4-byte head, makes the 28
  // reserved in au8 below.
  const size_t sizeData = (a_fields.bZip64 ? 16 : 0) + (bOffset64 ? 8 : 0);
  const size_t sizeExtra = sizeData ? 4 + sizeData : 0;
  const uint16_t u16Version = sizeExtra ? kVersion64 : kVersion;
  const bool bUnicode = (a_fields.u16Flags & kFlagUtf8) != 0;
  const size_t sizeUnicode = bUnicode ? kUnicodePathHead + sizeName : 0;
  uint8_t au8[kCentralSize + 28 + kUnicodePathHead + kNameMax];
  Put32(au8, kSigCentral);
  Put16(au8 + 4, u16Version);
  Put16(au8 + 6, u16Version);
  Put16(au8 + 8, a_fields.u16Flags);
  Put16(au8 + 10, a_fields.u16Method);
  Put16(au8 + 12, a_fields.u16Time);
  Put16(au8 + 14, a_fields.u16Date);
  Put32(au8 + 16, a_fields.u32Crc);
  Put32(au8 + 20, a_fields.bZip64 ? kMax32 : uint32_t(a_fields.u64Compressed));
  Put32(au8 + 24, a_fields.bZip64 ? kMax32 : uint32_t(a_fields.u64Size));
  Put16(au8 + 28, uint16_t(sizeName));
  Put16(au8 + 30, uint16_t(sizeExtra + sizeUnicode));
  Put16(au8 + 32, uint16_t(sizeComment));
  Put16(au8 + 34, 0);
  Put16(au8 + 36, 0);
  Put32(au8 + 38, a_fields.u32External);
  Put32(au8 + 42, bOffset64 ? kMax32 : uint32_t(a_fields.u64Offset));
  // The appends must follow the record's order: fixed part, name, extras, comment. The bytes of
  // au8 after the fixed part are only scratch space, used for the ZIP64 extra and, once that is
  // copied out, for the Unicode Path extra.
  a_pvecOut->insert(a_pvecOut->end(), au8, au8 + kCentralSize);
  a_pvecOut->insert(a_pvecOut->end(), a_szName, a_szName + sizeName);
  if (sizeExtra != 0) {
    uint8_t* pu8 = au8 + kCentralSize;
    Put16(pu8, 0x0001);
    Put16(pu8 + 2, uint16_t(sizeData));
    pu8 += 4;
    if (a_fields.bZip64) {
      Put64(pu8, a_fields.u64Size);
      Put64(pu8 + 8, a_fields.u64Compressed);
      pu8 += 16;
    }
    if (bOffset64) Put64(pu8, a_fields.u64Offset);
    a_pvecOut->insert(a_pvecOut->end(), au8 + kCentralSize, au8 + kCentralSize + sizeExtra);
  }
  if (bUnicode) {
    PutUnicodePath(au8 + kCentralSize, a_szName, sizeName);
    a_pvecOut->insert(a_pvecOut->end(), au8 + kCentralSize, au8 + kCentralSize + sizeUnicode);
  }
  a_pvecOut->insert(a_pvecOut->end(), a_szComment, a_szComment + sizeComment);
}

// The date packs years since 1980, month and day into 7, 4 and 5 bits: 2024-03-15 gives 44 * 512 +
// 3 * 32 + 15 = 22639. Seconds are stored halved, so 31 is stored as 15 and TimeFromDos returns
// 30.
void DosFromTime(const OsTimeRecord* a_ptimerecordLocal, uint16_t* a_pu16Date, uint16_t* a_pu16Time) {
  const OsTimeRecord& t = *a_ptimerecordLocal;
  if (t.u16Year < 1980) {
    *a_pu16Date = (1 << 5) | 1;  // 1980-01-01, the earliest a DOS date holds
    *a_pu16Time = 0;
    return;
  }
  *a_pu16Date = uint16_t(((t.u16Year - 1980) << 9) | ((t.u16Month & 0xF) << 5) | (t.u16Day & 0x1F));
  *a_pu16Time = uint16_t(((t.u16Hour & 0x1F) << 11) | ((t.u16Minute & 0x3F) << 5) | ((t.u16Second & 0x3F) / 2));
}

void TimeFromDos(uint16_t a_u16Date, uint16_t a_u16Time, OsTimeRecord* a_ptimerecordLocal) {
  // Clears the members that a DOS time has no value for. The fields that follow are unpacked
  // without a range check, so a month of 0 or 15 can come out.
  std::memset(a_ptimerecordLocal, 0, sizeof(*a_ptimerecordLocal));
  a_ptimerecordLocal->u16Year = uint16_t(1980 + (a_u16Date >> 9));
  a_ptimerecordLocal->u16Month = uint16_t((a_u16Date >> 5) & 0xF);
  a_ptimerecordLocal->u16Day = uint16_t(a_u16Date & 0x1F);
  a_ptimerecordLocal->u16Hour = uint16_t(a_u16Time >> 11);
  a_ptimerecordLocal->u16Minute = uint16_t((a_u16Time >> 5) & 0x3F);
  a_ptimerecordLocal->u16Second = uint16_t(2 * (a_u16Time & 0x1F));
}

bool NameIsSafe(const char* a_pchName, size_t a_sizeName) {
  if (a_pchName == nullptr || a_sizeName == 0 || a_sizeName > kNameMax) return false;
  if (std::memchr(a_pchName, 0, a_sizeName) != nullptr) return false;
  if (a_pchName[0] == '/' || a_pchName[0] == '\\') return false;
  // The first character is not looked at, so "1:x" is refused as well as "c:x".
  if (a_sizeName >= 2 && a_pchName[1] == ':') return false;  // a drive letter
  size_t sizeEnd = a_sizeName;
  if (a_pchName[sizeEnd - 1] == '/' || a_pchName[sizeEnd - 1] == '\\') --sizeEnd;  // a folder
  if (sizeEnd == 0) return false;
  size_t sizeStart = 0;
  // Runs one step past the last character so that the final component is checked like the others.
  // "a/b/" is cut to "a/b" above and passes; "a//b" fails on the empty part between the
  // separators.
  for (size_t i = 0; i <= sizeEnd; ++i) {
    if (i == sizeEnd || a_pchName[i] == '/' || a_pchName[i] == '\\') {
      const size_t sizePart = i - sizeStart;
      if (sizePart == 0) return false;
      if (sizePart == 1 && a_pchName[sizeStart] == '.') return false;
      if (sizePart == 2 && a_pchName[sizeStart] == '.' && a_pchName[sizeStart + 1] == '.') return false;
      sizeStart = i + 1;
    }
  }
  return true;
}

bool NameWantsUtf8Flag(const char* a_szName) {
  bool bWide = false;
  for (const char* pch = a_szName; *pch != 0;) {
    uint32_t u32 = 0;
    const size_t size = cosstring::Utf8Decode(pch, &u32);
    // A size of 0 means the bytes do not decode. That settles the answer as false even after a
    // valid wide character, and going on would never advance pch.
    if (size == 0) return false;
    bWide = bWide || u32 >= 0x80;
    pch += size;
  }
  return bWide;
}

namespace {

// The ZIP64 end record that the locator before the classic record names.
bool FindEnd64(const uint8_t* a_pu8Tail, size_t a_sizeTail, uint64_t a_u64TailStart, size_t a_sizeEnd,
               EndRecord* a_pendrecord) {
  if (a_sizeEnd < kLocator64Size) return false;
  // The locator has no search of its own: it must sit in the 20 bytes right before the classic
  // record, which starts at a_sizeEnd.
  const uint8_t* pu8Loc = a_pu8Tail + a_sizeEnd - kLocator64Size;
  if (Get32(pu8Loc) != kSigLocator64) return false;
  const uint64_t u64End64 = Get64(pu8Loc + 8);
  if (u64End64 < a_u64TailStart) return false;
  // The locator gives an offset in the archive, while the buffer begins at a_u64TailStart: a
  // record at 1500 with a tail from 1000 is read at index 500.
  const uint64_t u64Rel = u64End64 - a_u64TailStart;
  if (u64Rel + kEnd64Size > a_sizeEnd - kLocator64Size) return false;
  const uint8_t* pu8 = a_pu8Tail + u64Rel;
  if (Get32(pu8) != kSigEnd64) return false;
  // The record's own size (which counts what follows its first 12 bytes)
  // must end at or before the locator.
  const uint64_t u64Size = Get64(pu8 + 4);
  if (u64Size < kEnd64Size - 12 || u64Rel + 12 + u64Size > a_sizeEnd - kLocator64Size) return false;
  // The output is written only after the last check, so on false the caller keeps its classic
  // values. On success the comment fields still come from the classic record, while u64EndOffset
  // moves to the ZIP64 record and becomes the limit for the directory.
  a_pendrecord->u64Records = Get64(pu8 + 32);
  a_pendrecord->u64CentralSize = Get64(pu8 + 40);
  a_pendrecord->u64CentralOffset = Get64(pu8 + 48);
  a_pendrecord->u64EndOffset = u64End64;
  a_pendrecord->bZip64 = true;
  (void)a_sizeTail;
  return true;
}

}  // namespace

bool FindEnd(const uint8_t* a_pu8Tail, size_t a_sizeTail, uint64_t a_u64FileSize, EndRecord* a_pendrecord,
             CentralProbe a_pfnprobe, void* a_pvContext) {
  // A tail longer than the file would make the subtraction below wrap around.
  if (a_pu8Tail == nullptr || a_sizeTail < kEndSize || a_sizeTail > a_u64FileSize) return false;
  const uint64_t u64TailStart = a_u64FileSize - a_sizeTail;
  // The first index tried is a_sizeTail - 22, the last place a whole record fits: 78 for a tail of
  // 100 bytes. Going backwards makes the last acceptable record win.
  for (size_t i = a_sizeTail - kEndSize + 1; i-- > 0;) {
    const uint8_t* pu8 = a_pu8Tail + i;
    if (Get32(pu8) != kSigEnd) continue;
    const uint16_t u16Comment = Get16(pu8 + 20);
    // The comment may end before the tail does, so bytes appended after the archive do not hide
    // the record.
    if (i + kEndSize + u16Comment > a_sizeTail) continue;
    if (Get16(pu8 + 4) != 0 || Get16(pu8 + 6) != 0) continue;  // spanned archives are not read
    EndRecord endrecord = {};
    endrecord.u16CommentLength = u16Comment;
    endrecord.pu8Comment = pu8 + kEndSize;
    endrecord.u64Records = Get16(pu8 + 10);
    endrecord.u64CentralSize = Get32(pu8 + 12);
    endrecord.u64CentralOffset = Get32(pu8 + 16);
    endrecord.u64EndOffset = u64TailStart + i;
    const bool bMarked = Get16(pu8 + 8) == 0xFFFF || endrecord.u64Records == 0xFFFF ||
                         endrecord.u64CentralSize == kMax32 || endrecord.u64CentralOffset == kMax32;
    if (FindEnd64(a_pu8Tail, a_sizeTail, u64TailStart, i, &endrecord)) {
      // The ZIP64 record rules wherever the archive has one.
    } else if (bMarked && endrecord.u64CentralOffset == kMax32) {
      // Without a ZIP64 record there is no telling where the directory starts. A count of 65535
      // alone does not drop the candidate; it is then taken as the real number.
      continue;
    }
    // The directory lies before the end record it belongs to.
    const uint64_t u64End = endrecord.u64EndOffset;
    // Comparing with the difference avoids a sum that could wrap for 64-bit values, and the first
    // test keeps that difference from going negative. A gap between directory and end record is
    // allowed.
    if (endrecord.u64CentralOffset > u64End || endrecord.u64CentralSize > u64End - endrecord.u64CentralOffset) {
      continue;
    }
    // Every central header takes at least 46 bytes.
    if (endrecord.u64Records > endrecord.u64CentralSize / kCentralSize) continue;
    if (endrecord.u64Records == 0 && endrecord.u64CentralSize != 0) continue;
    // The probe comes last, so it is called only with an offset that passed the range checks. An
    // empty archive has no header to confirm and skips it.
    if (endrecord.u64Records != 0 && a_pfnprobe != nullptr && !a_pfnprobe(a_pvContext, endrecord.u64CentralOffset)) {
      continue;
    }
    *a_pendrecord = endrecord;
    return true;
  }
  return false;
}

bool ParsePackageComment(const char* a_pchComment, size_t a_sizeComment, PackageComment* a_ppackagecomment) {
  std::memset(a_ppackagecomment, 0, sizeof(*a_ppackagecomment));
  if (a_pchComment == nullptr) return false;
  // The comment is not terminated in the archive: the length bounds it.
  const std::string strComment(a_pchComment, a_sizeComment);
  COsJson osjson;
  uint32_t u32Position = 0;
  if (!osjson.Load(strComment.c_str(), &u32Position, false)) return false;
  const struct {
    const char* szName;
    char* sz;
    size_t size;
  } aKeys[] = {{"type", a_ppackagecomment->szType, sizeof(a_ppackagecomment->szType)},
               {"brand", a_ppackagecomment->szBrand, sizeof(a_ppackagecomment->szBrand)},
               {"modeldir", a_ppackagecomment->szModelDir, sizeof(a_ppackagecomment->szModelDir)},
               {"version", a_ppackagecomment->szVersion, sizeof(a_ppackagecomment->szVersion)}};
  // All four keys must succeed. If "version" is a number, for example, the three texts already
  // copied are cleared again, so the caller does not see a half-filled result.
  for (const auto& k : aKeys) {
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    if (!osjson.Get(k.szName, k.sz, k.size, &eosjsontype, false, nullptr) || eosjsontype != OS_JSONTYPE_STRING) {
      std::memset(a_ppackagecomment, 0, sizeof(*a_ppackagecomment));
      return false;
    }
  }
  return true;
}

// The password is the first 12 bytes of SHA-256 over kind, ":", lower-cased brand, ":" and the
// unscrambled material, written as 24 hex digits; hence the minimum of 25 bytes for a_szOut. The
// material must be an even number of hex digits, from 2 to 256.
bool PasswordFromMaterial(const char* a_szKind, const char* a_szBrand, const char* a_szMaterial, char* a_szOut,
                          size_t a_sizeOut) {
  if (a_sizeOut > 0) a_szOut[0] = 0;
  if (a_szKind == nullptr || a_szMaterial == nullptr || a_szOut == nullptr || a_sizeOut < 25) return false;
  const size_t sizeMaterial = std::strlen(a_szMaterial);
  if (sizeMaterial == 0 || sizeMaterial % 2 != 0 || sizeMaterial > 256) return false;
  // The material is stored scrambled: hexadecimal bytes, each XORed with a
  // running key.
  uint8_t au8Secret[128];
  const size_t sizeSecret = sizeMaterial / 2;
  for (size_t i = 0; i < sizeSecret; ++i) {
    char szPair[3] = {a_szMaterial[2 * i], a_szMaterial[2 * i + 1], 0};
    for (int j = 0; j < 2; ++j) {
      const char ch = szPair[j];
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
    }
    // The running key grows by 31 per byte and wraps at 8 bits: 0xA5, 0xC4, 0xE3, 0x02 and so on.
    au8Secret[i] = uint8_t(SStrHexToU32(szPair) ^ uint8_t(0xA5 + 31 * i));
  }
  OsSha256Context ctx;
  OsSha256Init(&ctx);
  OsSha256Update(&ctx, a_szKind, std::strlen(a_szKind));
  OsSha256Update(&ctx, ":", 1);
  // Only ASCII capitals are folded, so the brand's spelling in upper or lower case does not change
  // the password. A null brand hashes like an empty one.
  for (const char* pch = a_szBrand ? a_szBrand : ""; *pch != 0; ++pch) {
    const char ch = (*pch >= 'A' && *pch <= 'Z') ? char(*pch + 32) : *pch;
    OsSha256Update(&ctx, &ch, 1);
  }
  OsSha256Update(&ctx, ":", 1);
  OsSha256Update(&ctx, au8Secret, sizeSecret);
  uint8_t au8Digest[32];
  OsSha256Final(&ctx, au8Digest);
  static const char s_achHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 12; ++i) {
    a_szOut[2 * i] = s_achHex[au8Digest[i] >> 4];
    a_szOut[2 * i + 1] = s_achHex[au8Digest[i] & 0xF];
  }
  a_szOut[24] = 0;
  std::memset(au8Secret, 0, sizeof(au8Secret));
  std::memset(au8Digest, 0, sizeof(au8Digest));
  return true;
}

}  // namespace coszip

// The zip records and the pure pieces of the zip code: CRC-32, the
// traditional PKWARE encryption, DOS times, entry-name checks, the end-record
// search and the log-package entry comment. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/core/cosbyteorder.h"
#include "os_costime.h"

namespace coszip {

constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;

constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocator64Size = 20;
constexpr size_t kExtra64Size = 32;
// The end record with the longest comment starts this far from the end.
constexpr size_t kEndSearch = kEndSize + 0xFFFF;

constexpr uint16_t kVersion = 20;
constexpr uint16_t kVersion64 = 45;  // what a reader needs for ZIP64 records
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kChunk = 33554432;  // 32 MiB
constexpr size_t kNameMax = 511;
constexpr size_t kCommentMax = 511;
constexpr size_t kEncryptionHeader = 12;
// General-purpose flag bit 11: the name (and comment) are UTF-8.
constexpr uint16_t kFlagUtf8 = 0x0800;

// Zip numbers are little-endian.
inline uint16_t Get16(const uint8_t* a_pu8) { return cosbyteorder::LoadLe16(a_pu8); }
inline uint32_t Get32(const uint8_t* a_pu8) { return cosbyteorder::LoadLe32(a_pu8); }
inline uint64_t Get64(const uint8_t* a_pu8) { return cosbyteorder::LoadLe64(a_pu8); }
inline void Put16(uint8_t* a_pu8, uint16_t a_u16) { cosbyteorder::StoreLe16(a_pu8, a_u16); }
inline void Put32(uint8_t* a_pu8, uint32_t a_u32) { cosbyteorder::StoreLe32(a_pu8, a_u32); }
inline void Put64(uint8_t* a_pu8, uint64_t a_u64) { cosbyteorder::StoreLe64(a_pu8, a_u64); }

// The table of the reflected polynomial 0xEDB88320.
void CrcTable(uint32_t a_au32Table[256]);
// Runs the bytes through the register (start 0xFFFFFFFF; the CRC is its
// complement).
uint32_t CrcUpdate(const uint32_t a_au32Table[256], uint32_t a_u32Crc, const uint8_t* a_pu8, size_t a_size);

// The traditional PKWARE encryption.
struct Keys {
  uint32_t u32Key0;
  uint32_t u32Key1;
  uint32_t u32Key2;
};
void KeysInit(const uint32_t a_au32Table[256], Keys* a_pkeys, const char* a_szPassword);
void Encrypt(const uint32_t a_au32Table[256], Keys* a_pkeys, uint8_t* a_pu8, size_t a_size);
void Decrypt(const uint32_t a_au32Table[256], Keys* a_pkeys, uint8_t* a_pu8, size_t a_size);

// The fields of one item's headers.
struct HeaderFields {
  uint16_t u16Flags;
  uint16_t u16Method;
  uint16_t u16Time;
  uint16_t u16Date;
  uint32_t u32Crc;
  uint32_t u32External;
  uint64_t u64Size;
  uint64_t u64Compressed;
  uint64_t u64Offset;  // of the local header
  bool bZip64;         // both sizes go into ZIP64 extras
};
// With kFlagUtf8, both headers also carry the Info-ZIP Unicode Path extra
// (tag 0x7075: version 1, the CRC-32 of the name, the name): unzip reads the
// names of an archive made on MS-DOS (version made by 20) as code page 437
// whatever the flag says, unless it finds that extra.
constexpr uint16_t kTagUnicodePath = 0x7075;
constexpr size_t kUnicodePathHead = 4 + 5;
constexpr size_t kLocalMax = kLocalSize + kNameMax + 20 + kUnicodePathHead + kNameMax;
// The local header (a ZIP64 extra with both sizes, and the Unicode Path
// extra with kFlagUtf8); its length. The name is at most kNameMax bytes.
size_t LocalHeader(const HeaderFields& a_fields, const char* a_szName, uint8_t a_au8Out[kLocalMax]);
// Appends the central header: a ZIP64 extra holds, in order, the sizes (with
// bZip64) and the offset (when it does not fit 32 bits), and nothing else;
// the Unicode Path extra follows it with kFlagUtf8.
void CentralHeader(const HeaderFields& a_fields, const char* a_szName, const char* a_szComment,
                   std::vector<uint8_t>* a_pvecOut);

// DOS date and time of a local time, and back.
void DosFromTime(const OsTimeRecord* a_ptimerecordLocal, uint16_t* a_pu16Date, uint16_t* a_pu16Time);
void TimeFromDos(uint16_t a_u16Date, uint16_t a_u16Time, OsTimeRecord* a_ptimerecordLocal);

// Whether an entry name may be written below the destination: not empty,
// not absolute (either separator, or a drive letter), no component "." or
// "..", no empty component inside, no NUL. A trailing "/" marks a folder.
bool NameIsSafe(const char* a_pchName, size_t a_sizeName);

// Whether an entry name is marked UTF-8 (flag bit 11): it holds a byte
// outside ASCII and is well-formed UTF-8 throughout. An ASCII name needs no
// mark; other bytes are stored as they are and left unmarked.
bool NameWantsUtf8Flag(const char* a_szName);

// The reader's end record, whichever kind the archive has.
struct EndRecord {
  uint64_t u64Records;
  uint64_t u64CentralSize;
  uint64_t u64CentralOffset;
  uint64_t u64EndOffset;  // where the accepted record starts in the archive
  uint16_t u16CommentLength;
  const uint8_t* pu8Comment;  // inside the caller's tail buffer
  bool bZip64;
};

// Finds the end record in the archive's tail (the last a_sizeTail bytes of
// an archive of a_u64FileSize bytes): the last classic record whose comment
// ends inside the archive and whose directory lies inside it; a classic
// record with ZIP64 markers leads to the ZIP64 end record through the
// locator. The directory offset and size are checked against the archive,
// and the probe (when given) must confirm a central header at the offset of
// a directory that has records; a candidate that fails is passed over.
typedef bool (*CentralProbe)(void* a_pvContext, uint64_t a_u64Offset);
bool FindEnd(const uint8_t* a_pu8Tail, size_t a_sizeTail, uint64_t a_u64FileSize, EndRecord* a_pendrecord,
             CentralProbe a_pfnprobe, void* a_pvContext);

// The log-package entry comment: {'type':..,'brand':..,'modeldir':..,'version':..}
// with single or double quotes, read by COsJson (which needs the memory
// manager). True when all four are strings that fit.
struct PackageComment {
  char szType[16];
  char szBrand[128];
  char szModelDir[64];
  char szVersion[16];
};
bool ParsePackageComment(const char* a_pchComment, size_t a_sizeComment, PackageComment* a_ppackagecomment);

// A password of the kind ("service" or "trace") for the brand, decoded from
// its scrambled material; false when the material does not decode.
bool PasswordFromMaterial(const char* a_szKind, const char* a_szBrand, const char* a_szMaterial, char* a_szOut,
                          size_t a_sizeOut);

}  // namespace coszip

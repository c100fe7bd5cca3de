// Small codecs and byte utilities: Base64 (standard and URL-safe), percent
// encoding, SHA-256 as hexadecimal text, the 16-bit Internet checksum, byte
// pair swaps, pattern search, bit runs, the password string encryption and
// the byte-string XOR encoders. Failures are logged and answered as EOSSTS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

// The answer of OsMemFind when there is no match.
constexpr uint64_t OS_MEMFIND_NOTFOUND = UINT64_MAX;

// Base64 of RFC 4648. Decoding accepts both alphabets, even mixed in one text,
// and stops at the first "="; the destination is zeroed first.
EOSSTS OsMemBase64Decode(uint8_t* a_pu8Dst, size_t a_sizeDst, size_t* a_psizeDecoded, const char* a_szSrc,
                         size_t a_sizeSrc);
// Writes the text and a terminator; *a_psizeEncoded is the count of characters.
EOSSTS OsMemBase64Encode(char* a_szDst, size_t a_sizeDst, size_t* a_psizeEncoded, const uint8_t* a_pu8Src,
                         size_t a_sizeSrc, bool a_bUrlSafe);

// Percent encoding: letters and digits as they are, every other byte as "%XX".
// Decoding needs a destination at least as large as the source
// (OS_STS_LOWMEMORY otherwise); the result is terminated whenever it is
// shorter than the destination.
EOSSTS OsMemUrlDecode(uint8_t* a_pu8Dst, size_t a_sizeDst, size_t* a_psizeDecoded, const char* a_szSrc,
                      size_t a_sizeSrc);
// Needs 3 * source length + 1 bytes (OS_STS_LOWMEMORY otherwise); the text is
// terminated.
EOSSTS OsMemUrlEncode(char* a_szDst, size_t a_sizeDst, size_t* a_psizeEncoded, const uint8_t* a_pu8Src,
                      size_t a_sizeSrc);

// SHA-256 (FIPS 180-4).
struct OsSha256Context {
  uint8_t au8Block[64];    // bytes not yet compressed
  uint32_t u32BlockCount;  // how many of them
  uint64_t u64Bits;        // message length so far, in bits
  uint32_t au32State[8];
};
void OsSha256Init(OsSha256Context* a_pctx);
void OsSha256Update(OsSha256Context* a_pctx, const void* a_pvData, size_t a_sizeData);
// Compresses one 64-byte block into the state.
void OsSha256Transform(OsSha256Context* a_pctx, const uint8_t* a_pu8Block);
// Pads, compresses the rest and writes the 32-byte digest.
void OsSha256Final(OsSha256Context* a_pctx, uint8_t a_au8Digest[32]);
// 64 upper-case hexadecimal digits and a terminator; the size must exceed 64.
EOSSTS OsSha256Hex(char* a_szDst, size_t a_sizeDst, const void* a_pvData, size_t a_sizeData);

// The 16-bit Internet checksum (RFC 1071) over little-endian words; 0 for no data.
uint16_t OsMemChecksum(const void* a_pvData, int64_t a_i64Length);
// Adds each byte to *a_pu32Sum and answers the sum folded to 16 bits.
uint16_t OsMemChecksumAdd(const void* a_pvData, int64_t a_i64Length, uint32_t* a_pu32Sum);

// Swaps the bytes of each 16-bit pair; source and destination may be the same.
void OsMemSwab16(void* a_pvDst, const void* a_pvSrc, int64_t a_i64Length);

// The position of the first occurrence of the pattern at or after the start,
// or OS_MEMFIND_NOTFOUND.
uint64_t OsMemFind(const void* a_pvBuffer, uint64_t a_u64Start, uint64_t a_u64Size, const void* a_pvPattern,
                   uint64_t a_u64PatternLength);

// Bit i of a buffer is the bit 0x80 >> (i % 8) of byte i / 8.
EOSSTS OsMemSetBits(void* a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64BitCount, int a_iValue);
// The runs may overlap.
EOSSTS OsMemCpyBits(void* a_pvDst, uint64_t a_u64DstSize, uint64_t a_u64DstFirstBit, const void* a_pvSrc,
                    uint64_t a_u64SrcSize, uint64_t a_u64SrcFirstBit, uint64_t a_u64BitCount);
// Logs the bits as "1" and "0" (a bit count of 0 shows the rest of the
// buffer), with position rulers above when asked.
EOSSTS OsMemDspBits(const void* a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64BitCount,
                    bool a_bRuler);

// Encrypts the text and its terminator with a key derived from the password;
// the block (from OsMemAlloc, freed by the caller with OsMemFree) is the text
// length plus one rounded up to the next whole multiple of the block length.
EOSSTS OsCryptEncrypt(uint8_t** a_ppu8Encrypted, size_t* a_psizeEncrypted, const char* a_szText,
                      const char* a_szPassword, size_t a_sizeBlock);
// Decrypts a copy of the data into a new block (freed by the caller with
// OsMemFree); the answered length is rounded down to the block length.
EOSSTS OsCryptDecrypt(uint8_t** a_ppu8Decrypted, size_t* a_psizeDecrypted, const uint8_t* a_pu8Data, size_t a_sizeData,
                      const char* a_szPassword, size_t a_sizeBlock);

// In-place encoding of a text followed by two NULs, with room for two more
// bytes: a key byte, the bytes XORed with it, the key again, then NULs.
EOSSTS OsMemStrXorEncode(uint8_t* a_pu8Text);
EOSSTS OsMemStrXorDecode(uint8_t* a_pu8Text);

/*
 * Converts and inspects raw byte buffers: Base64 and percent encoding, SHA-256, checksums, byte
 * swaps, pattern search, bit runs, password encryption and an in-place XOR form for text. The
 * sections do not call one another; they share just the constant tables and small helpers at the
 * top, so there is no mutable state between calls. SHA-256 needs an order: OsSha256Init, then
 * OsSha256Update as often as wanted, then OsSha256Final, which clears the context. Most results go
 * into the caller's memory, while OsCryptEncrypt and OsCryptDecrypt hand back a block they
 * allocate.
 */
#include "os_cosencode.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "osp_crypt.h"

namespace {

const char s_szBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char s_szBase64UrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char s_szHexUpper[] = "0123456789ABCDEF";

// The six-bit values run from 0 to 63, so 64 and -1 can mark the pad and illegal bytes without
// clashing with a digit.
constexpr int32_t kBase64Pad = 64;
constexpr int32_t kBase64Illegal = -1;

// One table for both alphabets, so a text may mix them.
struct Base64Table {
  int32_t ai32[256];
  // Every entry starts as illegal and the accepted characters then overwrite theirs, so the order
  // matters. Blanks, line breaks and bytes from 0x80 up stay illegal, which makes the decoder
  // reject wrapped text.
  constexpr Base64Table() : ai32() {
    for (int i = 0; i < 256; ++i) ai32[i] = kBase64Illegal;
    for (int i = 0; i < 26; ++i) {
      ai32['A' + i] = i;
      ai32['a' + i] = 26 + i;
    }
    for (int i = 0; i < 10; ++i) ai32['0' + i] = 52 + i;
    ai32[static_cast<unsigned char>('+')] = 62;
    ai32[static_cast<unsigned char>('-')] = 62;
    ai32[static_cast<unsigned char>('/')] = 63;
    ai32[static_cast<unsigned char>('_')] = 63;
    ai32[static_cast<unsigned char>('=')] = kBase64Pad;
  }
};
constexpr Base64Table s_base64table;

// Accepts both letter cases. The failure value is -1 because 0 is a valid digit; OsMemUrlDecode
// tests the sign.
int HexValue(uint8_t a_u8) {
  if (a_u8 >= '0' && a_u8 <= '9') return a_u8 - '0';
  if (a_u8 >= 'a' && a_u8 <= 'f') return a_u8 - 'a' + 10;
  if (a_u8 >= 'A' && a_u8 <= 'F') return a_u8 - 'A' + 10;
  return -1;
}

// Compares byte ranges instead of calling isalnum, so the result does not depend on the locale and
// bytes from 0x80 up do not count as letters.
bool IsAsciiAlnum(uint8_t a_u8) {
  return (a_u8 >= '0' && a_u8 <= '9') || (a_u8 >= 'a' && a_u8 <= 'z') || (a_u8 >= 'A' && a_u8 <= 'Z');
}

// The buffer's size in bits, saturated.
uint64_t BitsOf(uint64_t a_u64Size) { return a_u64Size > UINT64_MAX / 8 ? UINT64_MAX : a_u64Size * 8; }

// Tells whether a run of bits lies inside a buffer of a_u64Size bytes. The count is compared with
// what remains after the first bit, because first plus count could wrap. With 2 bytes there are 16
// bits: first 10 and count 6 fit, count 7 does not.
bool RunFits(uint64_t a_u64Size, uint64_t a_u64First, uint64_t a_u64Count) {
  const uint64_t u64Bits = BitsOf(a_u64Size);
  return a_u64First <= u64Bits && a_u64Count <= u64Bits - a_u64First;
}

// Bit 0 is the highest bit of byte 0, so bit 10 is mask 0x20 in byte 1. PutBit uses the same
// numbering, and neither checks the range: callers test it with RunFits first.
inline bool GetBit(const uint8_t* a_pu8, uint64_t a_u64Bit) {
  return (a_pu8[a_u64Bit / 8] & (0x80u >> (a_u64Bit % 8))) != 0;
}

inline void PutBit(uint8_t* a_pu8, uint64_t a_u64Bit, bool a_bOn) {
  const uint8_t u8Mask = static_cast<uint8_t>(0x80u >> (a_u64Bit % 8));
  if (a_bOn) {
    a_pu8[a_u64Bit / 8] |= u8Mask;
  } else {
    a_pu8[a_u64Bit / 8] &= static_cast<uint8_t>(~u8Mask);
  }
}

// SHA-256 constants (FIPS 180-4, 4.2.2 and 5.3.3).
constexpr uint32_t s_au32Sha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr uint32_t s_au32Sha256H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The bit count must be 1 to 31, since 0 would shift by the full 32 bits, which is undefined. The
// calls here use 2 to 25.
inline uint32_t Rotr(uint32_t a_u32, int a_iBits) { return (a_u32 >> a_iBits) | (a_u32 << (32 - a_iBits)); }

}  // namespace

// ---------------------------------------------------------------------------
// Base64

EOSSTS OsMemBase64Decode(uint8_t* a_pu8Dst, size_t a_sizeDst, size_t* a_psizeDecoded, const char* a_szSrc,
                         size_t a_sizeSrc) {
  // A source length of 0 is accepted and gives success with a count of 0, but the destination must
  // still have at least one byte.
  if (a_pu8Dst == nullptr || a_sizeDst == 0 || a_psizeDecoded == nullptr || a_szSrc == nullptr) {
    OSLOG(OS_LOG_ERROR, "bad argument...%p %d %p %p", static_cast<void*>(a_pu8Dst), static_cast<int>(a_sizeDst),
          static_cast<void*>(a_psizeDecoded), static_cast<const void*>(a_szSrc));
    return OS_STS_FAIL;
  }
  if (a_sizeSrc % 4 != 0) {
    OSLOG(OS_LOG_ERROR, "source length is not a multiple of 4...%zu", a_sizeSrc);
    return OS_STS_FAIL;
  }
  // The count is stored as 0 here and gets its real value only on success. A failure further down
  // therefore reports 0 even when some bytes have already been written.
  std::memset(a_pu8Dst, 0, a_sizeDst);
  *a_psizeDecoded = 0;
  size_t sizeOut = 0;
  const uint8_t* pu8Src = reinterpret_cast<const uint8_t*>(a_szSrc);
  for (size_t sizeGroup = 0; sizeGroup < a_sizeSrc; sizeGroup += 4) {
    uint32_t u32Bits = 0;
    int iChars = 0;
    bool bEnd = false;
    for (; iChars < 4; ++iChars) {
      const uint8_t u8 = pu8Src[sizeGroup + static_cast<size_t>(iChars)];
      const int32_t i32 = s_base64table.ai32[u8];
      if (i32 == kBase64Illegal) {
        OSLOG(OS_LOG_ERROR, "illegal character...Base64-%d", static_cast<int>(u8));
        return OS_STS_FAIL;
      }
      if (i32 == kBase64Pad) {
        bEnd = true;
        break;
      }
      // The four characters fill 24 bits from the top, at shifts 18, 12, 6 and 0. "TWE=" gives 19,
      // 22 and 4, so the bits are 0x4D6100 and the two bytes taken out below are 0x4D and 0x61,
      // the text "Ma".
      u32Bits |= static_cast<uint32_t>(i32) << (18 - 6 * iChars);
    }
    // Two characters make one byte, three make two, four make three.
    const int iBytes = iChars < 2 ? 0 : iChars - 1;
    for (int i = 0; i < iBytes; ++i) {
      // Checked for each byte rather than each group, so a destination of exactly the decoded size
      // is enough; no room for a terminator is asked for.
      if (sizeOut >= a_sizeDst) {
        OSLOG(OS_LOG_ERROR, "destination overflow...%zu %zu", a_sizeDst, a_sizeSrc);
        return OS_STS_FAIL;
      }
      a_pu8Dst[sizeOut++] = static_cast<uint8_t>(u32Bits >> (16 - 8 * i));
    }
    if (bEnd) {
      break;
    }
  }
  *a_psizeDecoded = sizeOut;
  return OS_STS_SUCCESS;
}

// Each group of up to three bytes becomes four characters, padded with '=', so n bytes need 4 *
// ((n + 2) / 3) + 1 bytes of destination: 4 source bytes need 9. The URL-safe form differs in the
// last two alphabet characters and keeps the padding.
EOSSTS OsMemBase64Encode(char* a_szDst, size_t a_sizeDst, size_t* a_psizeEncoded, const uint8_t* a_pu8Src,
                         size_t a_sizeSrc, bool a_bUrlSafe) {
  if (a_szDst == nullptr || a_sizeDst == 0 || a_psizeEncoded == nullptr || a_pu8Src == nullptr) {
    OSLOG(OS_LOG_ERROR, "bad argument...%p %d %p %p", static_cast<void*>(a_szDst), static_cast<int>(a_sizeDst),
          static_cast<void*>(a_psizeEncoded), static_cast<const void*>(a_pu8Src));
    return OS_STS_FAIL;
  }
  // Clearing the whole destination also supplies the terminator, which is not written separately.
  // An empty source thus leaves an empty string.
  std::memset(a_szDst, 0, a_sizeDst);
  *a_psizeEncoded = 0;
  const char* szAlphabet = a_bUrlSafe ? s_szBase64UrlSafe : s_szBase64Standard;
  size_t sizeOut = 0;
  for (size_t sizeIn = 0; sizeIn < a_sizeSrc; sizeIn += 3) {
    const size_t sizeLeft = a_sizeSrc - sizeIn;
    // Four characters and the terminator must fit.
    if (a_sizeDst - sizeOut < 5) {
      // Wipes the groups already written, so an overflow leaves an empty string and not a cut-off
      // text.
      std::memset(a_szDst, 0, a_sizeDst);
      OSLOG(OS_LOG_ERROR, "destination overflow...%zu %zu", a_sizeDst, a_sizeSrc);
      return OS_STS_FAIL;
    }
    // Absent source bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose top two
    // six-bit values are 19 and 16, and the result is "TQ==".
    uint32_t u32Bits = static_cast<uint32_t>(a_pu8Src[sizeIn]) << 16;
    if (sizeLeft > 1) u32Bits |= static_cast<uint32_t>(a_pu8Src[sizeIn + 1]) << 8;
    if (sizeLeft > 2) u32Bits |= a_pu8Src[sizeIn + 2];
    a_szDst[sizeOut++] = szAlphabet[(u32Bits >> 18) & 0x3f];
    a_szDst[sizeOut++] = szAlphabet[(u32Bits >> 12) & 0x3f];
    a_szDst[sizeOut++] = sizeLeft > 1 ? szAlphabet[(u32Bits >> 6) & 0x3f] : '=';
    a_szDst[sizeOut++] = sizeLeft > 2 ? szAlphabet[u32Bits & 0x3f] : '=';
  }
  *a_psizeEncoded = sizeOut;
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Percent encoding

EOSSTS OsMemUrlDecode(uint8_t* a_pu8Dst, size_t a_sizeDst, size_t* a_psizeDecoded, const char* a_szSrc,
                      size_t a_sizeSrc) {
  // A null source is accepted when its length is 0. The count pointer may be null here, unlike in
  // the Base64 functions.
  if (a_pu8Dst == nullptr || (a_szSrc == nullptr && a_sizeSrc != 0)) {
    OSLOG(OS_LOG_ERROR, "bad argument...%p %zu %p %zu", static_cast<void*>(a_pu8Dst), a_sizeDst,
          static_cast<const void*>(a_szSrc), a_sizeSrc);
    return OS_STS_FAIL;
  }
  // Decoding never lengthens the text, so a destination as large as the source always suffices and
  // the loop needs no bounds check. A terminator follows only if the destination is larger than
  // the decoded text.
  if (a_sizeDst < a_sizeSrc) {
    OSLOG(OS_LOG_ERROR, "destination is too small...%zu %zu", a_sizeDst, a_sizeSrc);
    return OS_STS_LOWMEMORY;
  }
  std::memset(a_pu8Dst, 0, a_sizeDst);
  const uint8_t* pu8Src = reinterpret_cast<const uint8_t*>(a_szSrc);
  size_t sizeOut = 0;
  size_t sizeIn = 0;
  while (sizeIn < a_sizeSrc) {
    // An escape needs two characters after the '%'. One that is cut short or has a non-hex digit
    // falls through and is copied literally: "%41" becomes "A", while "%4" and "%zz" stay as they
    // are. A '+' is not turned into a blank.
    if (a_sizeSrc - sizeIn >= 3 && pu8Src[sizeIn] == '%') {
      const int iHigh = HexValue(pu8Src[sizeIn + 1]);
      const int iLow = HexValue(pu8Src[sizeIn + 2]);
      if (iHigh >= 0 && iLow >= 0) {
        a_pu8Dst[sizeOut++] = static_cast<uint8_t>(iHigh * 16 + iLow);
        sizeIn += 3;
        continue;
      }
    }
    a_pu8Dst[sizeOut++] = pu8Src[sizeIn++];
  }
  if (a_psizeDecoded != nullptr) {
    *a_psizeDecoded = sizeOut;
  }
  return OS_STS_SUCCESS;
}

// Letters and digits stand as they are and every other byte becomes "%XX" with upper-case digits,
// including '-', '_' and '.'. So "a b" becomes "a%20b".
EOSSTS OsMemUrlEncode(char* a_szDst, size_t a_sizeDst, size_t* a_psizeEncoded, const uint8_t* a_pu8Src,
                      size_t a_sizeSrc) {
  if (a_szDst == nullptr || (a_pu8Src == nullptr && a_sizeSrc != 0)) {
    OSLOG(OS_LOG_ERROR, "bad argument...%p %zu %p %zu", static_cast<void*>(a_szDst), a_sizeDst,
          static_cast<const void*>(a_pu8Src), a_sizeSrc);
    return OS_STS_FAIL;
  }
  // Demands room for the worst case, three characters per byte and the terminator, whatever the
  // text holds: 3 bytes need 10 even if none is escaped. The first test keeps the multiplication
  // from overflowing.
  if (a_sizeSrc > (SIZE_MAX - 1) / 3 || a_sizeDst < 3 * a_sizeSrc + 1) {
    OSLOG(OS_LOG_ERROR, "destination is too small...%zu %zu", a_sizeDst, a_sizeSrc);
    return OS_STS_LOWMEMORY;
  }
  std::memset(a_szDst, 0, a_sizeDst);
  size_t sizeOut = 0;
  for (size_t sizeIn = 0; sizeIn < a_sizeSrc; ++sizeIn) {
    const uint8_t u8 = a_pu8Src[sizeIn];
    if (IsAsciiAlnum(u8)) {
      a_szDst[sizeOut++] = static_cast<char>(u8);
    } else {
      a_szDst[sizeOut++] = '%';
      a_szDst[sizeOut++] = s_szHexUpper[u8 >> 4];
      a_szDst[sizeOut++] = s_szHexUpper[u8 & 0xf];
    }
  }
  if (a_psizeEncoded != nullptr) {
    *a_psizeEncoded = sizeOut;
  }
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// SHA-256

void OsSha256Init(OsSha256Context* a_pctx) {
  std::memset(a_pctx, 0, sizeof(*a_pctx));
  // The start values must be in place before the first OsSha256Update; zeroing the context alone
  // does not make it usable.
  std::memcpy(a_pctx->au32State, s_au32Sha256H0, sizeof(s_au32Sha256H0));
}

// Mixes one 64-byte block into the state. It touches neither the bit count nor the buffered bytes,
// which are the work of OsSha256Update and OsSha256Final. The sums rely on unsigned 32-bit
// wrap-around.
void OsSha256Transform(OsSha256Context* a_pctx, const uint8_t* a_pu8Block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) {
    // Assembles the words high byte first by shifts, so the result does not depend on the
    // machine's byte order and the block needs no alignment.
    w[t] = (static_cast<uint32_t>(a_pu8Block[4 * t]) << 24) | (static_cast<uint32_t>(a_pu8Block[4 * t + 1]) << 16) |
           (static_cast<uint32_t>(a_pu8Block[4 * t + 2]) << 8) | a_pu8Block[4 * t + 3];
  }
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = a_pctx->au32State[0], b = a_pctx->au32State[1], c = a_pctx->au32State[2], d = a_pctx->au32State[3];
  uint32_t e = a_pctx->au32State[4], f = a_pctx->au32State[5], g = a_pctx->au32State[6], h = a_pctx->au32State[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + S1 + ch + s_au32Sha256K[t] + w[t];
    const uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = S0 + maj;
    // The eight variables move down one place, and the order counts: each must be read before it
    // is overwritten. Both t1 and t2 were computed from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the old state rather than replacing it, which chains each block to
  // those before it.
  a_pctx->au32State[0] += a;
  a_pctx->au32State[1] += b;
  a_pctx->au32State[2] += c;
  a_pctx->au32State[3] += d;
  a_pctx->au32State[4] += e;
  a_pctx->au32State[5] += f;
  a_pctx->au32State[6] += g;
  a_pctx->au32State[7] += h;
}

// Takes data in pieces of any size; the digest depends only on the joined bytes. Between calls
// au8Block holds fewer than 64 bytes. From an empty buffer, 100 bytes cause one transform directly
// from the caller's memory and leave 36 buffered.
void OsSha256Update(OsSha256Context* a_pctx, const void* a_pvData, size_t a_sizeData) {
  const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
  // Counts the message length up front, because OsSha256Final appends it and its own padding must
  // not be included.
  a_pctx->u64Bits += static_cast<uint64_t>(a_sizeData) * 8;
  while (a_sizeData > 0) {
    if (a_pctx->u32BlockCount == 0 && a_sizeData >= 64) {
      OsSha256Transform(a_pctx, pu8);
      pu8 += 64;
      a_sizeData -= 64;
      continue;
    }
    size_t sizeTake = 64 - a_pctx->u32BlockCount;
    if (sizeTake > a_sizeData) sizeTake = a_sizeData;
    std::memcpy(a_pctx->au8Block + a_pctx->u32BlockCount, pu8, sizeTake);
    a_pctx->u32BlockCount += static_cast<uint32_t>(sizeTake);
    pu8 += sizeTake;
    a_sizeData -= sizeTake;
    if (a_pctx->u32BlockCount == 64) {
      OsSha256Transform(a_pctx, a_pctx->au8Block);
      a_pctx->u32BlockCount = 0;
    }
  }
}

// Pads the message with 0x80, zeros and the bit length in eight bytes, high byte first, then
// writes the digest. The context is zeroed at the end, so it needs OsSha256Init before another
// use.
void OsSha256Final(OsSha256Context* a_pctx, uint8_t a_au8Digest[32]) {
  const uint64_t u64Bits = a_pctx->u64Bits;
  uint32_t u32 = a_pctx->u32BlockCount;
  a_pctx->au8Block[u32++] = 0x80;
  // The length takes bytes 56 to 63. With 55 bytes buffered the 0x80 ends at 56 and all fits into
  // one block; with 56 it ends at 57, so this block is filled up and a second one carries the
  // length.
  if (u32 > 56) {
    std::memset(a_pctx->au8Block + u32, 0, 64 - u32);
    OsSha256Transform(a_pctx, a_pctx->au8Block);
    u32 = 0;
  }
  std::memset(a_pctx->au8Block + u32, 0, 56 - u32);
  for (int i = 0; i < 8; ++i) {
    a_pctx->au8Block[56 + i] = static_cast<uint8_t>(u64Bits >> (56 - 8 * i));
  }
  OsSha256Transform(a_pctx, a_pctx->au8Block);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      a_au8Digest[4 * i + j] = static_cast<uint8_t>(a_pctx->au32State[i] >> (24 - 8 * j));
    }
  }
  std::memset(a_pctx, 0, sizeof(*a_pctx));
}

// Needs 65 bytes of destination, for 64 upper-case digits and the terminator. Null pointers give
// OS_STS_LOWMEMORY too, the same status as a short buffer. Null data with length 0 is allowed and
// hashes the empty message.
EOSSTS OsSha256Hex(char* a_szDst, size_t a_sizeDst, const void* a_pvData, size_t a_sizeData) {
  if (a_szDst == nullptr || a_sizeDst <= 64 || (a_pvData == nullptr && a_sizeData != 0)) {
    OSLOG(OS_LOG_ALWAYS, "Bad argument...");
    return OS_STS_LOWMEMORY;
  }
  OsSha256Context ctx;
  OsSha256Init(&ctx);
  OsSha256Update(&ctx, a_pvData, a_sizeData);
  uint8_t au8Digest[32];
  OsSha256Final(&ctx, au8Digest);
  for (int i = 0; i < 32; ++i) {
    a_szDst[2 * i] = s_szHexUpper[au8Digest[i] >> 4];
    a_szDst[2 * i + 1] = s_szHexUpper[au8Digest[i] & 0xf];
  }
  a_szDst[64] = '\0';
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Checksums, swaps and search

uint16_t OsMemChecksum(const void* a_pvData, int64_t a_i64Length) {
  if (a_pvData == nullptr || a_i64Length <= 0) {
    return 0;
  }
  const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
  uint64_t u64Sum = 0;
  int64_t i = 0;
  for (; i + 1 < a_i64Length; i += 2) {
    // Takes each pair low byte first, whatever the machine's order. The bytes 01 02 03 give 0x0201
    // + 0x03 = 0x0204, and the complement returned is 0xFDFB.
    u64Sum += static_cast<uint32_t>(pu8[i]) | (static_cast<uint32_t>(pu8[i + 1]) << 8);
  }
  if (i < a_i64Length) {
    u64Sum += pu8[i];
  }
  // Adds the carries back until the sum fits 16 bits. One round may not do: 0x1FFFF becomes
  // 0x10000 and only then 1.
  while (u64Sum >> 16) {
    u64Sum = (u64Sum & 0xffff) + (u64Sum >> 16);
  }
  return static_cast<uint16_t>(~u64Sum);
}

// Adds single bytes, not pairs, and does not complement, so its result is not interchangeable with
// that of OsMemChecksum. The caller's sum is both start and result, which lets a buffer be summed
// in pieces; it must be set to 0 before the first. Without a sum pointer the call stands alone.
uint16_t OsMemChecksumAdd(const void* a_pvData, int64_t a_i64Length, uint32_t* a_pu32Sum) {
  uint32_t u32Sum = a_pu32Sum != nullptr ? *a_pu32Sum : 0;
  if (a_pvData != nullptr && a_i64Length > 0) {
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
    for (int64_t i = 0; i < a_i64Length; ++i) {
      u32Sum += pu8[i];
    }
  }
  if (a_pu32Sum != nullptr) {
    *a_pu32Sum = u32Sum;
  }
  // Only the returned value is folded, while the stored sum stays whole. The second addition takes
  // in the carry of the first: 0x1FFFF gives 0x10000, then 0x10001, and the cast leaves 1.
  uint32_t u32Fold = (u32Sum & 0xffff) + (u32Sum >> 16);
  u32Fold += u32Fold >> 16;
  return static_cast<uint16_t>(u32Fold);
}

void OsMemSwab16(void* a_pvDst, const void* a_pvSrc, int64_t a_i64Length) {
  if (a_pvDst == nullptr || a_pvSrc == nullptr || a_i64Length <= 0) {
    return;
  }
  uint8_t* pu8Dst = static_cast<uint8_t*>(a_pvDst);
  const uint8_t* pu8Src = static_cast<const uint8_t*>(a_pvSrc);
  int64_t i = 0;
  for (; i + 1 < a_i64Length; i += 2) {
    // Holding the first byte before writing lets source and destination be the same buffer. The
    // bytes 01 02 03 become 02 01 03.
    const uint8_t u8First = pu8Src[i];
    pu8Dst[i] = pu8Src[i + 1];
    pu8Dst[i + 1] = u8First;
  }
  // A last odd byte has no partner inside the buffer: copy it as it is
  // rather than touch the byte beyond.
  if (i < a_i64Length) {
    pu8Dst[i] = pu8Src[i];
  }
}

// The size is that of the whole buffer, and the hit is reported as an offset from its beginning,
// not from a_u64Start. Looking for "ab" in "abcab" from 1 with size 5 gives 3.
uint64_t OsMemFind(const void* a_pvBuffer, uint64_t a_u64Start, uint64_t a_u64Size, const void* a_pvPattern,
                   uint64_t a_u64PatternLength) {
  if (a_pvBuffer == nullptr || a_pvPattern == nullptr) {
    return OS_MEMFIND_NOTFOUND;
  }
  if (a_u64PatternLength == 0) {
    return a_u64Size == 0 ? 0 : OS_MEMFIND_NOTFOUND;
  }
  // The start is tested first, so that the subtraction cannot wrap below zero.
  if (a_u64Start >= a_u64Size || a_u64PatternLength > a_u64Size - a_u64Start) {
    return OS_MEMFIND_NOTFOUND;
  }
  const uint8_t* pu8Buffer = static_cast<const uint8_t*>(a_pvBuffer);
  const void* pvHit = ::memmem(pu8Buffer + a_u64Start, static_cast<size_t>(a_u64Size - a_u64Start), a_pvPattern,
                               static_cast<size_t>(a_u64PatternLength));
  if (pvHit == nullptr) {
    return OS_MEMFIND_NOTFOUND;
  }
  return static_cast<uint64_t>(static_cast<const uint8_t*>(pvHit) - pu8Buffer);
}

// ---------------------------------------------------------------------------
// Bit runs

EOSSTS OsMemSetBits(void* a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64BitCount,
                    int a_iValue) {
  if (a_pvBuffer == nullptr || a_u64Size == 0 || a_u64BitCount == 0 ||
      !RunFits(a_u64Size, a_u64FirstBit, a_u64BitCount)) {
    OSLOG(OS_LOG_ALWAYS, "OsMemCpyBits failed...%p %llu %llu %llu %d", a_pvBuffer,
          static_cast<unsigned long long>(a_u64Size), static_cast<unsigned long long>(a_u64FirstBit),
          static_cast<unsigned long long>(a_u64BitCount), a_iValue);
    return OS_STS_FAIL;
  }
  uint8_t* pu8 = static_cast<uint8_t*>(a_pvBuffer);
  const bool bOn = a_iValue != 0;
  uint64_t u64Bit = a_u64FirstBit;
  const uint64_t u64End = a_u64FirstBit + a_u64BitCount;
  // Goes bit by bit up to a byte boundary, fills whole bytes at once, then does the rest bit by
  // bit. Setting 15 bits from bit 3 writes bits 3 to 7, one full byte and bits 16 and 17: zeroed
  // bytes become 1F FF C0.
  while (u64Bit < u64End && u64Bit % 8 != 0) {
    PutBit(pu8, u64Bit++, bOn);
  }
  const uint64_t u64Bytes = (u64End - u64Bit) / 8;
  if (u64Bytes > 0) {
    std::memset(pu8 + u64Bit / 8, bOn ? 0xff : 0x00, static_cast<size_t>(u64Bytes));
    u64Bit += u64Bytes * 8;
  }
  while (u64Bit < u64End) {
    PutBit(pu8, u64Bit++, bOn);
  }
  return OS_STS_SUCCESS;
}

// Source and destination may start at different positions within a byte, so the bits are moved one
// at a time. Destination bits outside the run keep their values. An empty run is an error, as in
// OsMemSetBits.
EOSSTS OsMemCpyBits(void* a_pvDst, uint64_t a_u64DstSize, uint64_t a_u64DstFirstBit, const void* a_pvSrc,
                    uint64_t a_u64SrcSize, uint64_t a_u64SrcFirstBit, uint64_t a_u64BitCount) {
  if (a_pvDst == nullptr || a_pvSrc == nullptr || a_u64DstSize == 0 || a_u64SrcSize == 0 || a_u64BitCount == 0 ||
      !RunFits(a_u64DstSize, a_u64DstFirstBit, a_u64BitCount) ||
      !RunFits(a_u64SrcSize, a_u64SrcFirstBit, a_u64BitCount)) {
    OSLOG(OS_LOG_ALWAYS, "OsMemCpyBits failed...%p %llu %llu %p %llu %llu %llu %llu %llu", a_pvDst,
          static_cast<unsigned long long>(a_u64DstSize), static_cast<unsigned long long>(a_u64DstFirstBit), a_pvSrc,
          static_cast<unsigned long long>(a_u64SrcSize), static_cast<unsigned long long>(a_u64SrcFirstBit),
          static_cast<unsigned long long>(a_u64BitCount), static_cast<unsigned long long>(BitsOf(a_u64DstSize)),
          static_cast<unsigned long long>(BitsOf(a_u64SrcSize)));
    return OS_STS_FAIL;
  }
  uint8_t* pu8Dst = static_cast<uint8_t*>(a_pvDst);
  const uint8_t* pu8Src = static_cast<const uint8_t*>(a_pvSrc);
  // Like memmove: when the destination run starts after the source run, copy
  // from the end so an overlap does not read bits already overwritten.
  const uintptr_t uptrDst = reinterpret_cast<uintptr_t>(pu8Dst) + static_cast<uintptr_t>(a_u64DstFirstBit / 8);
  const uintptr_t uptrSrc = reinterpret_cast<uintptr_t>(pu8Src) + static_cast<uintptr_t>(a_u64SrcFirstBit / 8);
  // The position within the byte decides when both runs start in the same byte. Copying 8 bits
  // from bit 0 to bit 4 of one buffer must run backward, since going forward would overwrite bit 4
  // before it is read.
  const bool bBackward = uptrDst > uptrSrc || (uptrDst == uptrSrc && a_u64DstFirstBit % 8 > a_u64SrcFirstBit % 8);
  if (bBackward) {
    for (uint64_t i = a_u64BitCount; i-- > 0;) {
      PutBit(pu8Dst, a_u64DstFirstBit + i, GetBit(pu8Src, a_u64SrcFirstBit + i));
    }
  } else {
    for (uint64_t i = 0; i < a_u64BitCount; ++i) {
      PutBit(pu8Dst, a_u64DstFirstBit + i, GetBit(pu8Src, a_u64SrcFirstBit + i));
    }
  }
  return OS_STS_SUCCESS;
}

// Writes the bits to the log as '1' and '0' in groups of eight, with ruler lines above them if
// asked. The ruler counts from the start of the run, not of the buffer.
EOSSTS OsMemDspBits(const void* a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64BitCount,
                    bool a_bRuler) {
  uint64_t u64Count = a_u64BitCount;
  // A count of 0 means all bits from the first one to the buffer's end. A first bit at or past the
  // end leaves the count at 0, which is refused below.
  if (a_pvBuffer != nullptr && u64Count == 0 && a_u64FirstBit < BitsOf(a_u64Size)) {
    u64Count = BitsOf(a_u64Size) - a_u64FirstBit;
  }
  // One character per bit and a blank per group of 8 must stay addressable.
  if (a_pvBuffer == nullptr || a_u64Size == 0 || u64Count == 0 || u64Count > SIZE_MAX / 2 ||
      !RunFits(a_u64Size, a_u64FirstBit, u64Count)) {
    OSLOG(OS_LOG_ALWAYS, "OsMemCpyBits failed...%p %llu %llu %llu %s %llu", a_pvBuffer,
          static_cast<unsigned long long>(a_u64Size), static_cast<unsigned long long>(a_u64FirstBit),
          static_cast<unsigned long long>(a_u64BitCount), a_bRuler ? "true" : "false",
          static_cast<unsigned long long>(BitsOf(a_u64Size)));
    return OS_STS_FAIL;
  }
  const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvBuffer);
  // Sixteen bits need 16 characters, 2 blanks and the terminator, 19 bytes. All lines have the
  // same length, so one buffer serves each of them in turn.
  const size_t sizeLine = static_cast<size_t>(u64Count + u64Count / 8 + 1);
  char* szLine = static_cast<char*>(OsMemAlloc(sizeLine, __FILE__, __LINE__, OS_LOG_MEM, true, "OsMemDspBits"));
  if (szLine == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...<%zu>", sizeLine);
    return OS_STS_FAIL;
  }
  // kind: 0 hundreds, 1 tens, 2 units, 3 "~", 4 the bits.
  auto build = [&](int a_iKind) {
    size_t sizeOut = 0;
    for (uint64_t i = 0; i < u64Count; ++i) {
      char c;
      switch (a_iKind) {
        case 0: c = static_cast<char>('0' + (i / 100) % 10); break;
        case 1: c = static_cast<char>('0' + (i / 10) % 10); break;
        case 2: c = static_cast<char>('0' + i % 10); break;
        case 3: c = '~'; break;
        default: c = GetBit(pu8, a_u64FirstBit + i) ? '1' : '0'; break;
      }
      szLine[sizeOut++] = c;
      if (i % 8 == 7) {
        szLine[sizeOut++] = ' ';
      }
    }
    szLine[sizeOut] = '\0';
    OSLOG(OS_LOG_ERROR, "dspbits>>> %s", szLine);
  };
  if (a_bRuler) {
    if (u64Count >= 100) build(0);
    if (u64Count > 9) build(1);
    build(2);
    build(3);
  }
  build(4);
  OsMemFree(szLine, __FILE__, __LINE__, OS_LOG_MEM, true);
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// String encryption

namespace {

// The provider, the password's hash and the key derived from it; released
// in reverse order whatever step failed.
class CryptSession {
 public:
  CryptSession() = default;
  ~CryptSession() {
    osp::CryptDestroyKey(&m_key);
    osp::CryptDestroyHash(&m_hash);
    osp::CryptReleaseContext(&m_provider);
  }
  CryptSession(const CryptSession&) = delete;
  CryptSession& operator=(const CryptSession&) = delete;

  // Each step needs the result of the one before, so the order is fixed. The password is hashed
  // without its terminator. After a failure the session must not be used for its key; the
  // destructor still runs for what was set up.
  bool Open(const char* a_szPassword) {
    if (!osp::CryptAcquireContext(&m_provider)) {
      OSLOG(OS_LOG_ERROR, "CryptAcquireContext failed...");
      return false;
    }
    if (!osp::CryptCreateHash(&m_provider, &m_hash)) {
      OSLOG(OS_LOG_ERROR, "CryptCreateHash failed...");
      return false;
    }
    if (!osp::CryptHashData(&m_hash, a_szPassword, std::strlen(a_szPassword))) {
      OSLOG(OS_LOG_ERROR, "CryptHashData failed...");
      return false;
    }
    if (!osp::CryptDeriveKey(&m_hash, &m_key)) {
      OSLOG(OS_LOG_ERROR, "CryptDeriveKey failed...");
      return false;
    }
    return true;
  }
  // The pointer refers to a member, so it is valid only as long as the session lives.
  const osp::CryptKey* Key() const { return &m_key; }

 private:
  osp::CryptProvider m_provider;
  osp::CryptHash m_hash;
  osp::CryptKey m_key;
};

}  // namespace

// Encrypts a non-empty text together with its terminator. On success the caller owns the returned
// block, which comes from OsMemAlloc; once the arguments have passed the first check, a failure
// leaves a null pointer and a size of 0.
EOSSTS OsCryptEncrypt(uint8_t** a_ppu8Encrypted, size_t* a_psizeEncrypted, const char* a_szText,
                      const char* a_szPassword, size_t a_sizeBlock) {
  if (a_ppu8Encrypted == nullptr || a_psizeEncrypted == nullptr || a_szText == nullptr || a_szText[0] == '\0' ||
      a_szPassword == nullptr || a_szPassword[0] == '\0' || a_sizeBlock == 0) {
    OSLOG(OS_LOG_ERROR, "Bad argument...");
    return OS_STS_FAIL;
  }
  *a_ppu8Encrypted = nullptr;
  *a_psizeEncrypted = 0;
  // The text and its terminator, rounded up to the next whole block.
  size_t sizeData = std::strlen(a_szText) + 1;
  // Refuses sizes for which the rounded-up product below would overflow.
  if (sizeData / a_sizeBlock >= SIZE_MAX / a_sizeBlock - 1) {
    OSLOG(OS_LOG_ERROR, "Bad argument...");
    return OS_STS_FAIL;
  }
  // There is always at least one byte beyond the text and its terminator. With blocks of 16,
  // "hello" makes 6 bytes and gets 16, while 15 characters make 16 bytes and get 32.
  const size_t sizeBuffer = (sizeData / a_sizeBlock + 1) * a_sizeBlock;
  CryptSession session;
  if (!session.Open(a_szPassword)) {
    return OS_STS_FAIL;
  }
  size_t sizeOutput = sizeBuffer;
  // This call passes no data and serves to learn the output size, which then sets the allocation.
  // The second test keeps the copy of the text below inside that block.
  if (!osp::CryptEncrypt(session.Key(), nullptr, &sizeOutput, 0) || sizeOutput < sizeData) {
    OSLOG(OS_LOG_ERROR, "CryptEncrypt failed...");
    return OS_STS_FAIL;
  }
  uint8_t* pu8Block =
      static_cast<uint8_t*>(OsMemAlloc(sizeOutput, __FILE__, __LINE__, OS_LOG_MEM, true, "OsCryptEncrypt"));
  if (pu8Block == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  std::memset(pu8Block, 0, sizeOutput);
  std::memcpy(pu8Block, a_szText, sizeData);
  if (!osp::CryptEncrypt(session.Key(), pu8Block, &sizeData, sizeOutput)) {
    OsMemFree(pu8Block, __FILE__, __LINE__, OS_LOG_MEM, true);
    OSLOG(OS_LOG_ERROR, "CryptEncrypt failed...");
    return OS_STS_FAIL;
  }
  *a_ppu8Encrypted = pu8Block;
  *a_psizeEncrypted = sizeOutput;
  return OS_STS_SUCCESS;
}

// Works on a copy, so the caller's data stays unchanged, and hands over a block from OsMemAlloc
// that the caller owns. A length of SIZE_MAX is refused because the extra byte would wrap the
// allocation size to 0.
EOSSTS OsCryptDecrypt(uint8_t** a_ppu8Decrypted, size_t* a_psizeDecrypted, const uint8_t* a_pu8Data, size_t a_sizeData,
                      const char* a_szPassword, size_t a_sizeBlock) {
  if (a_ppu8Decrypted == nullptr || a_psizeDecrypted == nullptr || a_pu8Data == nullptr || a_sizeData == 0 ||
      a_sizeData == SIZE_MAX || a_szPassword == nullptr || a_szPassword[0] == '\0' || a_sizeBlock == 0) {
    OSLOG(OS_LOG_ERROR, "Bad argument...");
    return OS_STS_FAIL;
  }
  *a_ppu8Decrypted = nullptr;
  *a_psizeDecrypted = 0;
  CryptSession session;
  if (!session.Open(a_szPassword)) {
    return OS_STS_FAIL;
  }
  // One byte more than the data, kept zero, so that what a wrong password
  // gives still ends in a terminator for callers that read it as text.
  uint8_t* pu8Block =
      static_cast<uint8_t*>(OsMemAlloc(a_sizeData + 1, __FILE__, __LINE__, OS_LOG_MEM, true, "OsCryptDecrypt"));
  if (pu8Block == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  std::memcpy(pu8Block, a_pu8Data, a_sizeData);
  pu8Block[a_sizeData] = 0;
  size_t sizeData = a_sizeData;
  if (!osp::CryptDecrypt(session.Key(), pu8Block, &sizeData)) {
    OsMemFree(pu8Block, __FILE__, __LINE__, OS_LOG_MEM, true);
    OSLOG(OS_LOG_ERROR, "CryptDecrypt failed...");
    return OS_STS_FAIL;
  }
  *a_ppu8Decrypted = pu8Block;
  *a_psizeDecrypted = a_sizeData / a_sizeBlock * a_sizeBlock;
  return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Byte-string XOR encoders

EOSSTS OsMemStrXorEncode(uint8_t* a_pu8Text) {
  if (a_pu8Text == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemStrXorEncode failed...NULL text");
    return OS_STS_FAIL;
  }
  // Works in place on NUL-terminated text and puts the key in front and behind: "abc" with key 01
  // becomes 01 60 63 62 01 00. The function is given no size, so the caller must provide the room
  // for the added bytes.
  const size_t sizeText = std::strlen(reinterpret_cast<const char*>(a_pu8Text));
  bool abSeen[256] = {};
  for (size_t i = 0; i < sizeText; ++i) {
    abSeen[a_pu8Text[i]] = true;
  }
  // A key that occurs in the text would make an encoded byte NUL.
  int iKey = 1;
  // Takes the lowest free value from 1 up; 0 is left out because it ends the text. The search
  // fails only if the text holds all 255 other values, and the text is then unchanged.
  while (iKey < 256 && abSeen[iKey]) {
    ++iKey;
  }
  if (iKey == 256) {
    OSLOG(OS_LOG_ERROR, "OsMemStrXorEncode failed...no free key byte<%zu>", sizeText);
    return OS_STS_FAIL;
  }
  const uint8_t u8Key = static_cast<uint8_t>(iKey);
  // Runs from the end because each byte moves up one place; going forward would overwrite the next
  // byte before it is read. No encoded byte equals the key, as that would need a NUL in the text,
  // so the closing key is unmistakable.
  for (size_t i = sizeText; i-- > 0;) {
    a_pu8Text[i + 1] = static_cast<uint8_t>(a_pu8Text[i] ^ u8Key);
  }
  a_pu8Text[0] = u8Key;
  a_pu8Text[sizeText + 1] = u8Key;
  a_pu8Text[sizeText + 2] = 0;
  // A text under 53 bytes gets a second NUL, so the buffer then needs the text's length plus 4
  // bytes, otherwise plus 3.
  if (sizeText < 53) {
    a_pu8Text[sizeText + 3] = 0;
  }
  return OS_STS_SUCCESS;
}

// Undoes OsMemStrXorEncode in place: 01 60 63 62 01 becomes "abc". A first byte of 0 is taken as
// empty text and succeeds unchanged. Text that was never encoded is not recognized: its first byte
// would be used as the key.
EOSSTS OsMemStrXorDecode(uint8_t* a_pu8Text) {
  if (a_pu8Text == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemStrXorDecode failed...NULL text");
    return OS_STS_FAIL;
  }
  const uint8_t u8Key = a_pu8Text[0];
  if (u8Key == 0) {
    return OS_STS_SUCCESS;
  }
  // Stops at the closing key, or at a NUL when the closing key is missing.
  size_t i = 1;
  while (a_pu8Text[i] != u8Key && a_pu8Text[i] != 0) {
    // Writes one place behind the byte being read, so going forward does not destroy input still
    // needed.
    a_pu8Text[i - 1] = static_cast<uint8_t>(a_pu8Text[i] ^ u8Key);
    ++i;
  }
  // The first NUL ends the decoded text over its last encoded byte, and the second clears the
  // closing key after it.
  a_pu8Text[i - 1] = 0;
  a_pu8Text[i] = 0;
  return OS_STS_SUCCESS;
}

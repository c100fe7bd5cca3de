// The QXRCMP01 stream: blocks of 64 KiB coded by PackBits, optionally after
// the rotation sort and move-to-front. Every stage is told how much room its
// output has and fails rather than write past it, and the reader checks
// every stored size against its input and its output.
#include <algorithm>
#include <cstring>

#include "internal/core/cosbyteorder.h"
#include "os_cosfilecompress.h"
#include "os_coslog.h"

namespace cosfilecompress {
namespace {

// Codes a buffer into a chain of blocks, each behind its own header, and back. Compress runs a
// block through its stages straight into the caller's output and then fills in the header in front
// of it; Decompress walks the headers and undoes the stages in reverse order. With the rotation
// sort the data alternates between two buffers, because no stage is run in place: sorted into the
// output, move-to-front into the work buffer, PackBits back into the output. Reading alternates
// the same way. The stages keep nothing from one block to the next; only the positions, the sort
// arrays and the progress budget carry over.
constexpr uint32_t kStageRoom = 0x110000;

// The first min(stored size, record size) bytes of a record at the input's
// position; the rest of the record reads as 0.
void ReadRecord(uint8_t* a_pu8Record, size_t a_sizeRecord, const uint8_t* a_pu8Input, uint64_t a_u64Available) {
  // Clearing first lets a shorter stored record leave its missing fields at 0. A longer one is cut
  // here, and the caller has to step over the rest by the stored size.
  std::memset(a_pu8Record, 0, a_sizeRecord);
  std::memcpy(a_pu8Record, a_pu8Input, static_cast<size_t>(std::min<uint64_t>(a_sizeRecord, a_u64Available)));
}

// What every stage checks of its buffers before it starts.
bool StageArguments(const char* a_szStage, const uint8_t* a_pu8Output, uint32_t a_u32OutputSize,
                    const uint8_t* a_pu8Input, uint32_t a_u32Length, const uint32_t* a_pu32OutputLength = nullptr,
                    bool a_bWantLength = false) {
  // Null buffers pass when the length is 0, so a stage must not touch them before it has dealt
  // with an empty input.
  if ((a_bWantLength && a_pu32OutputLength == nullptr) ||
      (a_u32Length > 0 && (a_pu8Output == nullptr || a_pu8Input == nullptr))) {
    OSLOG(OS_LOG_ALWAYS, "%s: missing argument...", a_szStage);
    return false;
  }
  // The room is measured against the input length, even for a stage whose result may be shorter.
  // PackBits can still run out later, because its output may be longer than its input.
  if (a_u32OutputSize < a_u32Length) {
    OSLOG(OS_LOG_ALWAYS, "Output buffer is too small...");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace cosfilecompress

// Gives an output size that covers the file header, the block headers and the worst coding. With
// 64 KiB blocks, 70000 bytes take 2 blocks and 23333 * 4 + 8 = 93340 coded bytes, plus the
// headers.
uint64_t OsFileCompressBound(uint64_t a_u64InputLength) {
  const uint64_t u64Blocks = (a_u64InputLength + OS_FILECOMPRESS_BLOCK_SIZE - 1) / OS_FILECOMPRESS_BLOCK_SIZE;
  // Per block the worst PackBits case, 4 bytes for 3, rounded up, and one
  // control byte.
  const uint64_t u64Coded = (a_u64InputLength / 3) * 4 + u64Blocks * 4;
  return OS_FILECOMPRESS_HEADER_SIZE + u64Blocks * OS_FILECOMPRESS_BLOCKHEADER_SIZE + u64Coded;
}

// Replaces each byte by its place in a table of recently seen bytes, so the runs the rotation sort
// produces become runs of 0 for PackBits. The bytes 2, 2, 1 give 2, 0, 2: after the first 2 the
// table starts 2, 0, 1, where 2 is at place 0 and 1 at place 2.
EOSSTS MoveToFront(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length) {
  if (!cosfilecompress::StageArguments("MoveToFront", a_pu8Output, a_u32OutputSize, a_pu8Input, a_u32Length)) {
    return OS_STS_FAIL;
  }
  uint8_t au8Table[256];
  for (int k = 0; k < 256; ++k) au8Table[k] = static_cast<uint8_t>(k);
  for (uint32_t i = 0; i < a_u32Length; ++i) {
    const uint8_t u8 = a_pu8Input[i];
    // The table is a permutation of all 256 byte values, so memchr finds the byte each time and
    // the subtraction never starts from null.
    const uint32_t j =
        static_cast<uint32_t>(static_cast<const uint8_t*>(std::memchr(au8Table, u8, sizeof(au8Table))) - au8Table);
    std::memmove(au8Table + 1, au8Table, j);
    au8Table[0] = u8;
    a_pu8Output[i] = static_cast<uint8_t>(j);
  }
  return OS_STS_SUCCESS;
}

// Replays the table moves of MoveToFront, taking the place from the input and the byte from the
// table. Both must start from the same ordered table and move it in the same way, or each later
// byte decodes wrongly.
EOSSTS UnmoveToFront(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length) {
  if (!cosfilecompress::StageArguments("UnmoveToFront", a_pu8Output, a_u32OutputSize, a_pu8Input, a_u32Length)) {
    return OS_STS_FAIL;
  }
  uint8_t au8Table[256];
  for (int k = 0; k < 256; ++k) au8Table[k] = static_cast<uint8_t>(k);
  for (uint32_t i = 0; i < a_u32Length; ++i) {
    const uint32_t j = a_pu8Input[i];
    const uint8_t u8 = au8Table[j];
    std::memmove(au8Table + 1, au8Table, j);
    au8Table[0] = u8;
    a_pu8Output[i] = u8;
  }
  return OS_STS_SUCCESS;
}

// Writes a control byte before each group: 1 to 127 announces that many literal bytes, 130 to 255
// announces control - 128 copies of the one byte that follows. The last byte of a run is usually
// left for the next group, so "aaa" becomes 130 'a' 1 'a', 4 bytes for 3. A control byte still at
// 0 when the input ends is not counted in the output length.
EOSSTS PackBits(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                uint32_t* a_pu32OutputLength) {
  if (!cosfilecompress::StageArguments("PackBits", a_pu8Output, a_u32OutputSize, a_pu8Input, a_u32Length,
                                       a_pu32OutputLength, true)) {
    return OS_STS_FAIL;
  }
  if (a_u32Length == 0) {
    *a_pu32OutputLength = 0;
    return OS_STS_SUCCESS;
  }
  const uint8_t* in = a_pu8Input;
  const uint32_t n = a_u32Length;
  const uint64_t size = a_u32OutputSize;
  // The current control byte is kept here and stored whenever it changes; a
  // control byte opened at the very end of the room costs nothing unless
  // something follows it.
  uint64_t c = 0;
  uint64_t w = 1;
  uint32_t ctrl = 0;
  // Room for this first control byte is certain: the length is at least 1 here and the room is no
  // smaller than the length.
  a_pu8Output[0] = 0;
  auto open = [&]() {
    c = w++;
    ctrl = 0;
    // c can equal size here when the group before filled the room. The next write then finds w
    // past size and fails, so c is not stored to out of range.
    if (c < size) a_pu8Output[c] = 0;
  };
  auto tooSmall = [&]() {
    OSLOG(OS_LOG_ALWAYS, "Output buffer is too small...");
    return OS_STS_FAIL;
  };
  uint32_t i = 0;
  while (i < n) {
    if (i + 2 < n && in[i] == in[i + 1] && in[i + 1] == in[i + 2]) {
      if (ctrl != 0) open();
      // w below size also covers the control byte, since c lies before w.
      if (w >= size) return tooSmall();
      ctrl = 129;
      a_pu8Output[w++] = in[i];
      ++i;
      // Stops at 127 copies, the most one control byte can hold, or at the last equal byte, which
      // goes on to the next turn of the outer loop.
      while (i + 1 < n && ctrl < 255 && in[i] == in[i + 1]) {
        ++ctrl;
        ++i;
      }
      a_pu8Output[c] = static_cast<uint8_t>(ctrl);
      open();
    } else {
      if (w >= size) return tooSmall();
      a_pu8Output[w++] = in[i++];
      // Storing the count after every literal keeps the group complete at any point the input may
      // end.
      a_pu8Output[c] = static_cast<uint8_t>(++ctrl);
      // Closing the group at 127 keeps a literal count from reaching 128, which the decoder treats
      // as a group without output.
      if (ctrl == 127) open();
    }
  }
  *a_pu32OutputLength = static_cast<uint32_t>(ctrl == 0 ? w - 1 : w);
  return OS_STS_SUCCESS;
}

// Expands the groups PackBits writes, with 64-bit positions so that the bounds sums cannot wrap.
// The output length is set only on success.
EOSSTS UnpackBits(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, const uint8_t* a_pu8Input, uint32_t a_u32Length,
                  uint32_t* a_pu32OutputLength) {
  if (!cosfilecompress::StageArguments("UnpackBits", a_pu8Output, a_u32OutputSize, a_pu8Input, a_u32Length,
                                       a_pu32OutputLength, true)) {
    return OS_STS_FAIL;
  }
  const uint64_t n = a_u32Length;
  uint64_t pos = 0;
  uint64_t w = 0;
  // A control byte needs at least one byte behind it, so a single byte left at the end is passed
  // over. This also keeps the read of a run's byte inside the input.
  while (pos + 1 < n) {
    const uint32_t c = a_pu8Input[pos++];
    if (c == 0) continue;
    if (c < 128) {
      if (pos + c > n) {
        OSLOG(OS_LOG_ERROR, "UnpackBits: a literal run of %u bytes passes the end of the input...", c);
        return OS_STS_FAIL;
      }
      if (w + c > a_u32OutputSize) {
        OSLOG(OS_LOG_ALWAYS, "Output buffer is too small...");
        return OS_STS_FAIL;
      }
      std::memcpy(a_pu8Output + w, a_pu8Input + pos, c);
      pos += c;
      w += c;
    } else if (c == 128) {
      // 128 skips the byte behind it and produces nothing.
      ++pos;
    } else {
      const uint32_t k = c - 128;
      if (w + k > a_u32OutputSize) {
        OSLOG(OS_LOG_ALWAYS, "Output buffer is too small...");
        return OS_STS_FAIL;
      }
      std::memset(a_pu8Output + w, a_pu8Input[pos++], k);
      w += k;
    }
  }
  *a_pu32OutputLength = static_cast<uint32_t>(w);
  return OS_STS_SUCCESS;
}

// Codes the input block by block until it is used up or the callback asks to stop. a_pu8Work must
// hold OS_FILECOMPRESS_WORK_SIZE bytes for the rotation sort and is unused for plain PackBits. The
// sort arrays are handed to BWTTransform, which reuses them from block to block if all three
// pointers are given. On a failure the output length is left as it was.
EOSSTS Compress(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, uint32_t* a_pu32OutputLength, const uint8_t* a_pu8Input,
                uint32_t a_u32InputLength, uint32_t a_u32Method, uint8_t* a_pu8Work, uint32_t** a_ppu32Sorted,
                uint32_t** a_ppu32Initial, uint32_t* a_pu32Capacity, OsFilePackageCallback a_pfncallback,
                OsFilePackageProgress* a_posfilepackageprogress, uint64_t* a_pu64Budget) {
  if (a_u32InputLength == 0) {
    OSLOG(OS_LOG_ALWAYS, "Programmer goofed...");
    return OS_STS_FAIL;
  }
  if (a_u32Method != OS_FILECOMPRESS_BWT && a_u32Method != OS_FILECOMPRESS_PACKBITS) {
    OSLOG(OS_LOG_ALWAYS, "Looks like we need to add a new compression handler...");
    return OS_STS_FAIL;
  }
  if (a_pu8Output == nullptr || a_pu32OutputLength == nullptr || a_pu8Input == nullptr ||
      (a_u32Method == OS_FILECOMPRESS_BWT && a_pu8Work == nullptr)) {
    OSLOG(OS_LOG_ALWAYS, "Compress: missing argument...");
    return OS_STS_FAIL;
  }
  const uint64_t u64Size = a_u32OutputSize;
  uint64_t u64Pos = 0;  // the next block header
  uint64_t u64Done = 0;
  while (u64Done < a_u32InputLength) {
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(a_u32InputLength - u64Done, OS_FILECOMPRESS_BLOCK_SIZE));
    // Position 0 means no block has been written yet, so the first block header goes right behind
    // the file header.
    const uint64_t u64Header = u64Pos == 0 ? OS_FILECOMPRESS_HEADER_SIZE : u64Pos;
    const uint64_t u64Data = u64Header + OS_FILECOMPRESS_BLOCKHEADER_SIZE;
    if (u64Data > u64Size) {
      OSLOG(OS_LOG_ALWAYS, "Output buffer is too small...");
      return OS_STS_FAIL;
    }
    // The check above keeps this difference from going below 0, and the cap keeps it within 32
    // bits.
    const uint32_t u32Room = static_cast<uint32_t>(std::min<uint64_t>(cosfilecompress::kStageRoom, u64Size - u64Data));
    uint8_t* pu8Data = a_pu8Output + u64Data;
    const uint8_t* pu8Block = a_pu8Input + u64Done;
    uint32_t u32Primary = 0;
    uint32_t u32Stored = 0;
    if (a_u32Method == OS_FILECOMPRESS_BWT) {
      if (BWTTransform(pu8Data, u32Room, pu8Block, n, &u32Primary, a_ppu32Sorted, a_ppu32Initial, a_pu32Capacity) !=
          OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "BWTTransform failed...");
        return OS_STS_FAIL;
      }
      // Moving the sorted bytes to the work buffer frees pu8Data as PackBits' target. PackBits
      // writes its control byte ahead of the data, so it would overwrite input it has not read yet
      // if both were the same buffer.
      if (MoveToFront(a_pu8Work, OS_FILECOMPRESS_WORK_SIZE, pu8Data, n) != OS_STS_SUCCESS ||
          PackBits(pu8Data, u32Room, a_pu8Work, n, &u32Stored) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "PackBits failed...");
        return OS_STS_FAIL;
      }
    } else if (PackBits(pu8Data, u32Room, pu8Block, n, &u32Stored) != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "PackBits failed...");
      return OS_STS_FAIL;
    }
    // The file header is written once the first block has been coded, and before u64Pos moves on
    // from 0.
    if (u64Pos == 0) {
      std::memcpy(a_pu8Output, OS_FILECOMPRESS_TAG, 8);
      cosbyteorder::StoreLe32(a_pu8Output + 8, OS_FILECOMPRESS_HEADER_SIZE);
      cosbyteorder::StoreLe32(a_pu8Output + 12, OS_FILECOMPRESS_BLOCKHEADER_SIZE);
      cosbyteorder::StoreLe64(a_pu8Output + 16, a_u32InputLength);
    }
    uint8_t* pu8Header = a_pu8Output + u64Header;
    // The block header can only be filled in now, because the stored size is known after coding.
    // The primary index stays 0 for plain PackBits.
    cosbyteorder::StoreLe32(pu8Header, a_u32Method);
    cosbyteorder::StoreLe32(pu8Header + 4, u32Primary);
    cosbyteorder::StoreLe32(pu8Header + 8, n);
    cosbyteorder::StoreLe32(pu8Header + 12, u32Stored);
    u64Pos = u64Data + u32Stored;
    u64Done += n;
    if (a_pfncallback != nullptr) {
      uint64_t u64Take = n;
      // Progress is credited only up to the remaining budget. With 50000 left, a block of 65536
      // adds 50000 and later blocks add 0, though the callback still runs for each.
      if (a_pu64Budget != nullptr) {
        u64Take = std::min<uint64_t>(n, *a_pu64Budget);
        *a_pu64Budget -= u64Take;
      }
      if (a_posfilepackageprogress != nullptr) a_posfilepackageprogress->u64BytesDone += u64Take;
      const EOSSTS eossts = a_pfncallback(a_posfilepackageprogress);
      if (eossts != OS_STS_SUCCESS) {
        // A stop comes between blocks, so the length covers whole blocks only, and the callback's
        // own status is returned.
        OSTRACE(OS_LOG_TRACE, "Cancel requested...");
        *a_pu32OutputLength = static_cast<uint32_t>(u64Pos);
        return eossts;
      }
    }
  }
  *a_pu32OutputLength = static_cast<uint32_t>(u64Pos);
  return OS_STS_SUCCESS;
}

// Rebuilds the data from the block headers on. The output needs OS_FILECOMPRESS_ROOM bytes beyond
// the end of each coded block, including the last, and a_pu8Work must hold
// OS_FILECOMPRESS_WORK_SIZE bytes. The output length is untouched on failure.
EOSSTS Decompress(uint8_t* a_pu8Output, uint32_t a_u32OutputSize, uint32_t* a_pu32OutputLength,
                  const uint8_t* a_pu8Input, uint32_t a_u32InputLength, uint8_t* a_pu8Work) {
  if (a_u32InputLength == 0) {
    OSLOG(OS_LOG_ALWAYS, "Programmer goofed...");
    return OS_STS_FAIL;
  }
  if (a_pu8Input == nullptr || a_pu32OutputLength == nullptr || a_pu8Output == nullptr || a_pu8Work == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Decompress: missing argument...");
    return OS_STS_FAIL;
  }
  const uint64_t u64Length = a_u32InputLength;
  if (u64Length < 8 || std::memcmp(a_pu8Input, OS_FILECOMPRESS_TAG, 8) != 0) {
    OSLOG(OS_LOG_ERROR, "Not a compression file...");
    return OS_STS_FAIL;
  }
  uint8_t au8Header[OS_FILECOMPRESS_HEADER_SIZE];
  cosfilecompress::ReadRecord(au8Header, sizeof(au8Header), a_pu8Input, u64Length);
  const uint32_t u32HeaderSize = cosbyteorder::LoadLe32(au8Header + 8);
  // Fields beyond the stored header size read as 0.
  if (u32HeaderSize < sizeof(au8Header)) {
    // A stored header size of 20, for example, keeps the low half of the total at offset 16 and
    // clears the high half at offset 20.
    std::memset(au8Header + u32HeaderSize, 0, sizeof(au8Header) - u32HeaderSize);
  }
  const uint32_t u32BlockHeaderSize = cosbyteorder::LoadLe32(au8Header + 12);
  const uint64_t u64Total = static_cast<uint64_t>(cosbyteorder::LoadLe32(au8Header + 16)) |
                            static_cast<uint64_t>(cosbyteorder::LoadLe32(au8Header + 20)) << 32;
  if (u64Total == 0) {
    *a_pu32OutputLength = 0;
    return OS_STS_SUCCESS;
  }
  // Starting from the stored size, not the compiled one, steps over any extra header fields.
  uint64_t u64Pos = u32HeaderSize;
  uint64_t u64Out = 0;
  while (u64Pos < u64Length) {
    // With size 0 every field would read as 0 and the position would not advance.
    if (u32BlockHeaderSize == 0) {
      OSLOG(OS_LOG_ERROR, "Decompress: the block-header size is 0...");
      return OS_STS_FAIL;
    }
    if (u64Pos + u32BlockHeaderSize > u64Length) {
      OSLOG(OS_LOG_ERROR, "Decompress: a block header passes the end of the input...");
      return OS_STS_FAIL;
    }
    uint8_t au8Block[OS_FILECOMPRESS_BLOCKHEADER_SIZE];
    // The whole stored record was just checked to lie inside the input, so ReadRecord may copy
    // from it.
    cosfilecompress::ReadRecord(au8Block, sizeof(au8Block), a_pu8Input + u64Pos, u32BlockHeaderSize);
    const uint32_t u32Method = cosbyteorder::LoadLe32(au8Block);
    const uint32_t u32Primary = cosbyteorder::LoadLe32(au8Block + 4);
    const uint32_t u32Uncompressed = cosbyteorder::LoadLe32(au8Block + 8);
    const uint32_t u32Stored = cosbyteorder::LoadLe32(au8Block + 12);
    const uint64_t u64Data = u64Pos + u32BlockHeaderSize;
    if (u64Data + u32Stored > u64Length) {
      OSLOG(OS_LOG_ERROR, "Decompress: a block's %u stored bytes pass the end of the input...", u32Stored);
      return OS_STS_FAIL;
    }
    const uint8_t* pu8Data = a_pu8Input + u64Data;
    uint8_t* pu8Out = a_pu8Output + u64Out;
    uint64_t u64Produced = 0;
    if (u32Method == OS_FILECOMPRESS_BWT || u32Method == OS_FILECOMPRESS_PACKBITS) {
      // The extra room is needed because coded data can be longer than what it unpacks to, and
      // UnpackBits refuses a room smaller than its input: "aaabbbccc" is 9 bytes but 12 coded.
      // Once the sum passes the check below, u64Room fits 32 bits.
      const uint64_t u64Room = static_cast<uint64_t>(u32Uncompressed) + OS_FILECOMPRESS_ROOM;
      if (u64Out + u64Room > a_u32OutputSize) {
        OSLOG(OS_LOG_ERROR, "Decompress: a block of %u bytes does not fit the output...", u32Uncompressed);
        return OS_STS_FAIL;
      }
      // The move-to-front stage decodes into the work buffer.
      if (u32Method == OS_FILECOMPRESS_BWT && u32Uncompressed > OS_FILECOMPRESS_WORK_SIZE) {
        OSLOG(OS_LOG_ERROR, "Decompress: a block of %u bytes is longer than a block can be...", u32Uncompressed);
        return OS_STS_FAIL;
      }
      uint32_t u32Unpacked = 0;
      if (UnpackBits(pu8Out, static_cast<uint32_t>(u64Room), pu8Data, u32Stored, &u32Unpacked) != OS_STS_SUCCESS) {
        OSLOG(OS_LOG_ERROR, "PackBits failed...");
        return OS_STS_FAIL;
      }
      // The count must match exactly, as the stages below take their length from the header and
      // would otherwise read bytes that were not unpacked.
      if (u32Unpacked != u32Uncompressed) {
        OSLOG(OS_LOG_ERROR, "PackBits failed: error unpacking...");
        return OS_STS_FAIL;
      }
      if (u32Method == OS_FILECOMPRESS_BWT) {
        if (UnmoveToFront(a_pu8Work, OS_FILECOMPRESS_WORK_SIZE, pu8Out, u32Uncompressed) != OS_STS_SUCCESS ||
            BWTUntransform(pu8Out, static_cast<uint32_t>(u64Room), a_pu8Work, u32Uncompressed, u32Primary) !=
                OS_STS_SUCCESS) {
          OSLOG(OS_LOG_ERROR, "BWTUntransform failed...");
          return OS_STS_FAIL;
        }
      }
      u64Produced = u32Uncompressed;
    } else if (u32Method == OS_FILECOMPRESS_STORED) {
      // A stored block takes its length from the stored size alone and needs no extra room.
      // Compress does not accept this method, so such blocks are only read here.
      if (u64Out + u32Stored > a_u32OutputSize) {
        OSLOG(OS_LOG_ERROR, "Decompress: a stored block of %u bytes does not fit the output...", u32Stored);
        return OS_STS_FAIL;
      }
      std::memcpy(pu8Out, pu8Data, u32Stored);
      u64Produced = u32Stored;
    } else {
      OSLOG(OS_LOG_ALWAYS, "Looks like we need to add a new decompression handler...%d", static_cast<int>(u32Method));
      return OS_STS_FAIL;
    }
    u64Out += u64Produced;
    u64Pos = u64Data + u32Stored;
  }
  *a_pu32OutputLength = static_cast<uint32_t>(u64Out);
  return OS_STS_SUCCESS;
}

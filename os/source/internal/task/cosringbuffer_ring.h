// The ring's record logic on a view of known size, apart from the lock and
// the mapping, so that it can be driven on any bytes. Every number taken
// from the view or the header copy is checked before it is followed: no call
// reads or writes outside [view, view + mapped).
#pragma once

#include <cstdint>

namespace cosringbuffer {

constexpr uint32_t kHeader = 88;
constexpr uint32_t kRecord = 16;
constexpr uint32_t kUser = 64;

// Header fields.
constexpr uint32_t kOffVersion = 0;
constexpr uint32_t kOffCreated = 1;
constexpr uint32_t kOffTotal = 2;
constexpr uint32_t kOffFree = 6;
constexpr uint32_t kOffWrite = 10;
constexpr uint32_t kOffRead = 14;
constexpr uint32_t kOffCounter = 18;
constexpr uint32_t kOffUser = 24;
// Record header fields.
constexpr uint32_t kOffLength = 0;
constexpr uint32_t kOffDone = 4;

uint32_t Get32(const uint8_t* a_pu8);
void Put32(uint8_t* a_pu8, uint32_t a_u32);

// The header's numbers, once they have been found to fit the mapping.
struct Layout {
  uint32_t u32Total;
  uint32_t u32Free;
  uint32_t u32Write;
  uint32_t u32Read;
};

// False for a header that would lead outside a_u32Mapped bytes or that no
// writer of ours leaves behind.
bool CheckHeader(const uint8_t* a_pu8Header, uint32_t a_u32Mapped, Layout* a_playout);

enum class Result {
  kDone,
  kFull,  // *a_pu32Count holds the free bytes
  kEmpty,
  kCorrupt,  // the header or the record does not fit
};

// One record from a_pu8Data into the view; the header copy a_pu8Header is
// updated (the caller writes it back), a_pu8Record receives the record
// header written.
Result WriteRecord(uint8_t* a_pu8View, uint32_t a_u32Mapped, uint8_t* a_pu8Header, uint8_t* a_pu8Record,
                   const uint8_t* a_pu8Data, uint32_t a_u32Length, uint32_t* a_pu32Count);
// Up to a_u32Size bytes of the current record into a_pu8Out; *a_pbWhole when
// the record is now read completely.
Result ReadRecord(uint8_t* a_pu8View, uint32_t a_u32Mapped, uint8_t* a_pu8Header, uint8_t* a_pu8Record,
                  uint8_t* a_pu8Out, uint32_t a_u32Size, uint32_t* a_pu32Count, uint32_t* a_pu32Left, bool* a_pbWhole);
// The bytes left in the next record, 0 when there is none; changes nothing
// in the view.
uint32_t PeekRecord(const uint8_t* a_pu8View, uint32_t a_u32Mapped, uint8_t* a_pu8Header, uint8_t* a_pu8Record);

}  // namespace cosringbuffer

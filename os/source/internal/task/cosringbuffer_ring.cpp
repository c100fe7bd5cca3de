#include "internal/task/cosringbuffer_ring.h"

#include <cstring>

#include "internal/core/cosbyteorder.h"

namespace cosringbuffer {

namespace {

constexpr uint32_t Round8(uint32_t a_u32) { return (a_u32 + 7u) & ~7u; }

// An offset that some role holds: 0 (unclaimed) or a record position.
bool OffsetFits(uint32_t a_u32Off, uint32_t a_u32Total) {
  return a_u32Off == 0 || (a_u32Off >= kHeader && a_u32Off < a_u32Total && (a_u32Off % 8) == 0);
}

// Copies between the ring and a flat buffer, continuing at the start of the
// record area at the end of the file. The callers keep a_u32Pos below
// total + (total - 88) and a_u32Count within total - 88, so both parts lie
// in the record area.
uint32_t Wrap(uint32_t a_u32Pos, uint32_t a_u32Total) {
  return a_u32Pos >= a_u32Total ? kHeader + (a_u32Pos - a_u32Total) : a_u32Pos;
}

void CopyOut(const uint8_t* a_pu8View, uint32_t a_u32Total, uint32_t a_u32Pos, uint8_t* a_pu8To, uint32_t a_u32Count) {
  const uint32_t u32Pos = Wrap(a_u32Pos, a_u32Total);
  const uint32_t u32First = a_u32Count < a_u32Total - u32Pos ? a_u32Count : a_u32Total - u32Pos;
  std::memcpy(a_pu8To, a_pu8View + u32Pos, u32First);
  std::memcpy(a_pu8To + u32First, a_pu8View + kHeader, a_u32Count - u32First);
}

void CopyIn(uint8_t* a_pu8View, uint32_t a_u32Total, uint32_t a_u32Pos, const uint8_t* a_pu8From, uint32_t a_u32Count) {
  const uint32_t u32Pos = Wrap(a_u32Pos, a_u32Total);
  const uint32_t u32First = a_u32Count < a_u32Total - u32Pos ? a_u32Count : a_u32Total - u32Pos;
  std::memcpy(a_pu8View + u32Pos, a_pu8From, u32First);
  std::memcpy(a_pu8View + kHeader, a_pu8From + u32First, a_u32Count - u32First);
}

// The record at the reader's place: the read offset after any skip at the
// end of the file, the free bytes with the skip given back, and the record
// header checked against the bytes in use.
Result FindRecord(const uint8_t* a_pu8View, const Layout& a_layout, uint8_t* a_pu8Record, uint32_t* a_pu32Read,
                  uint32_t* a_pu32Free, uint32_t* a_pu32Length, uint32_t* a_pu32Done) {
  const uint32_t u32Area = a_layout.u32Total - kHeader;
  if (a_layout.u32Read == 0) return Result::kCorrupt;
  // Empty is judged before any skip: past the reader's place lie only stale
  // bytes until the writer has wrapped too.
  if (a_layout.u32Read == a_layout.u32Write && a_layout.u32Free == u32Area) return Result::kEmpty;
  uint32_t u32Read = a_layout.u32Read;
  uint32_t u32Free = a_layout.u32Free;
  if (a_layout.u32Total - u32Read < kRecord) {
    u32Free += a_layout.u32Total - u32Read;
    u32Read = kHeader;
    if (u32Free > u32Area) return Result::kCorrupt;
  }
  std::memcpy(a_pu8Record, a_pu8View + u32Read, kRecord);
  const uint32_t u32Length = Get32(a_pu8Record + kOffLength);
  const uint32_t u32Done = Get32(a_pu8Record + kOffDone);
  if (u32Length == 0) return Result::kEmpty;
  // The record and its padding must lie within the bytes the writer used.
  const uint32_t u32Used = u32Area - u32Free;
  if (u32Used < kRecord || u32Length > u32Used - kRecord || Round8(u32Length) > u32Used - kRecord ||
      u32Done > u32Length) {
    return Result::kCorrupt;
  }
  *a_pu32Read = u32Read;
  *a_pu32Free = u32Free;
  *a_pu32Length = u32Length;
  *a_pu32Done = u32Done;
  return Result::kDone;
}

}  // namespace

uint32_t Get32(const uint8_t* a_pu8) { return cosbyteorder::LoadLe32(a_pu8); }

void Put32(uint8_t* a_pu8, uint32_t a_u32) { cosbyteorder::StoreLe32(a_pu8, a_u32); }

bool CheckHeader(const uint8_t* a_pu8Header, uint32_t a_u32Mapped, Layout* a_playout) {
  const uint32_t u32Total = Get32(a_pu8Header + kOffTotal);
  const uint32_t u32Free = Get32(a_pu8Header + kOffFree);
  const uint32_t u32Write = Get32(a_pu8Header + kOffWrite);
  const uint32_t u32Read = Get32(a_pu8Header + kOffRead);
  if (u32Total < kHeader + kRecord || u32Total > a_u32Mapped || u32Total > 0x7FFFFFFFu || (u32Total % 8) != 0) {
    return false;
  }
  if (u32Free > u32Total - kHeader || (u32Free % 8) != 0) return false;
  if (!OffsetFits(u32Write, u32Total) || !OffsetFits(u32Read, u32Total)) return false;
  *a_playout = Layout{u32Total, u32Free, u32Write, u32Read};
  return true;
}

Result WriteRecord(uint8_t* a_pu8View, uint32_t a_u32Mapped, uint8_t* a_pu8Header, uint8_t* a_pu8Record,
                   const uint8_t* a_pu8Data, uint32_t a_u32Length, uint32_t* a_pu32Count) {
  Layout layout{};
  if (!CheckHeader(a_pu8Header, a_u32Mapped, &layout) || layout.u32Write == 0) return Result::kCorrupt;
  uint32_t u32Write = layout.u32Write;
  uint32_t u32Free = layout.u32Free;
  // A record header is never split: the tail of the file is skipped.
  if (layout.u32Total - u32Write < kRecord) {
    const uint32_t u32Skip = layout.u32Total - u32Write;
    if (u32Free < u32Skip) {
      // Full up to the tail: the reader has yet to pass it.
      *a_pu32Count = u32Free;
      return Result::kFull;
    }
    u32Write = kHeader;
    u32Free -= u32Skip;
  }
  if (u32Free < kRecord + 8) {
    *a_pu32Count = u32Free;
    return Result::kFull;
  }
  // The free bytes are a multiple of 8, so the padded record fits them.
  const uint32_t u32Count = a_u32Length < u32Free - kRecord ? a_u32Length : u32Free - kRecord;
  CopyIn(a_pu8View, layout.u32Total, u32Write + kRecord, a_pu8Data, u32Count);
  std::memset(a_pu8Record, 0, kRecord);
  Put32(a_pu8Record + kOffLength, u32Count);
  std::memcpy(a_pu8View + u32Write, a_pu8Record, kRecord);
  Put32(a_pu8Header + kOffWrite, Wrap(u32Write + kRecord + Round8(u32Count), layout.u32Total));
  Put32(a_pu8Header + kOffFree, u32Free - kRecord - Round8(u32Count));
  a_pu8Header[kOffCounter] = static_cast<uint8_t>(a_pu8Header[kOffCounter] + 1);
  *a_pu32Count = u32Count;
  return Result::kDone;
}

Result ReadRecord(uint8_t* a_pu8View, uint32_t a_u32Mapped, uint8_t* a_pu8Header, uint8_t* a_pu8Record,
                  uint8_t* a_pu8Out, uint32_t a_u32Size, uint32_t* a_pu32Count, uint32_t* a_pu32Left, bool* a_pbWhole) {
  Layout layout{};
  if (!CheckHeader(a_pu8Header, a_u32Mapped, &layout)) return Result::kCorrupt;
  uint32_t u32Read = 0, u32Free = 0, u32Length = 0, u32Done = 0;
  const Result result = FindRecord(a_pu8View, layout, a_pu8Record, &u32Read, &u32Free, &u32Length, &u32Done);
  if (result != Result::kDone) return result;
  const uint32_t u32Left = u32Length - u32Done;
  const uint32_t u32Count = a_u32Size < u32Left ? a_u32Size : u32Left;
  CopyOut(a_pu8View, layout.u32Total, u32Read + kRecord + u32Done, a_pu8Out, u32Count);
  if (u32Count == u32Left) {
    std::memset(a_pu8View + u32Read, 0, kRecord);
    const uint32_t u32Used = kRecord + Round8(u32Length);
    Put32(a_pu8Header + kOffRead, Wrap(u32Read + u32Used, layout.u32Total));
    Put32(a_pu8Header + kOffFree, u32Free + u32Used);
  } else {
    Put32(a_pu8Record + kOffDone, u32Done + u32Count);
    std::memcpy(a_pu8View + u32Read, a_pu8Record, kRecord);
    Put32(a_pu8Header + kOffRead, u32Read);
    Put32(a_pu8Header + kOffFree, u32Free);
  }
  *a_pu32Count = u32Count;
  *a_pu32Left = u32Left - u32Count;
  *a_pbWhole = u32Count == u32Left;
  return Result::kDone;
}

uint32_t PeekRecord(const uint8_t* a_pu8View, uint32_t a_u32Mapped, uint8_t* a_pu8Header, uint8_t* a_pu8Record) {
  Layout layout{};
  if (!CheckHeader(a_pu8Header, a_u32Mapped, &layout)) return 0;
  uint32_t u32Read = 0, u32Free = 0, u32Length = 0, u32Done = 0;
  if (FindRecord(a_pu8View, layout, a_pu8Record, &u32Read, &u32Free, &u32Length, &u32Done) != Result::kDone) return 0;
  return u32Length - u32Done;
}

}  // namespace cosringbuffer

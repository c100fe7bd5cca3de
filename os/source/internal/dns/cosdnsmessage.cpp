/*
 * Checks and decodes a DNS message held in memory. Walk drives it: ReadHeader gives the counts,
 * then a cursor moves through questions and records, with DecodeName reading the names and
 * CheckRdata testing the typed data. The whole message is read once before a caller's visitor is
 * called, so a visitor sees nothing of a malformed one. The Rdata functions need the same message
 * buffer as the record, since names in the data may point to bytes elsewhere in it.
 */
#include "internal/dns/cosdnsmessage.h"

#include <cstring>

#include "internal/core/cosbyteorder.h"

namespace cosdnsmessage {

namespace {

// The record's data lies inside the message.
bool RdataInside(size_t a_sizeMsg, const ResourceRecord& a_rr) {
  // The offset is tested first so that the subtraction cannot wrap.
  return a_rr.u32RdataOffset <= a_sizeMsg && a_rr.u16Rdlength <= a_sizeMsg - a_rr.u32RdataOffset;
}

// A name inside a record's data must also end inside that data.
bool NameInRdata(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, size_t a_sizeStart,
                 char* a_szOut, size_t a_sizeOut) {
  size_t sizePos = a_sizeStart;
  if (!DecodeName(a_pbMsg, a_sizeMsg, &sizePos, a_szOut, a_sizeOut)) return false;
  // DecodeName leaves sizePos behind the name as it stands here, after the pointer if there is
  // one. A compressed name may therefore draw on bytes outside the record, while its own bytes
  // must stay inside.
  if (sizePos > static_cast<size_t>(a_rr.u32RdataOffset) + a_rr.u16Rdlength) {
    a_szOut[0] = 0;
    return false;
  }
  return true;
}

// Accepts every string, which turns RdataTxt into a pure length check.
bool TxtCount(void*, const uint8_t*, size_t) { return true; }

// Checks the typed data of the record kinds we read.
const char* CheckRdata(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr) {
  // The decoders are run for their verdict and the values dropped. Null means good, and types not
  // handled here pass unchecked.
  char szName[kNameSize];
  uint8_t abAddress[16];
  uint16_t u16Port = 0, u16Priority = 0, u16Weight = 0;
  switch (a_rr.u16Type) {
    case kTypeA: return RdataA(a_pbMsg, a_sizeMsg, a_rr, abAddress) ? nullptr : "A record data is not 4 bytes";
    case kTypeAaaa:
      return RdataAaaa(a_pbMsg, a_sizeMsg, a_rr, abAddress) ? nullptr : "AAAA record data is not 16 bytes";
    case kTypePtr: return RdataPtr(a_pbMsg, a_sizeMsg, a_rr, szName, sizeof(szName)) ? nullptr : "bad PTR target";
    case kTypeSrv:
      return RdataSrv(a_pbMsg, a_sizeMsg, a_rr, szName, sizeof(szName), &u16Port, &u16Priority, &u16Weight)
                 ? nullptr
                 : "bad SRV data";
    case kTypeTxt:
      return RdataTxt(a_pbMsg, a_sizeMsg, a_rr, TxtCount, nullptr) ? nullptr : "TXT string past its record";
    default: return nullptr;
  }
}

struct Cursor {
  const uint8_t* pbMsg;
  size_t sizeMsg;
  size_t sizePos;
};

const char* ReadQuestion(Cursor* a_pcursor, Question* a_pquestion) {
  if (!DecodeName(a_pcursor->pbMsg, a_pcursor->sizeMsg, &a_pcursor->sizePos, a_pquestion->szName,
                  sizeof(a_pquestion->szName))) {
    return "bad question name";
  }
  // DecodeName ends at most at the message's end, so the subtraction cannot wrap.
  if (a_pcursor->sizeMsg - a_pcursor->sizePos < 4) return "question cut short";
  a_pquestion->u16Type = cosbyteorder::LoadBe16(a_pcursor->pbMsg + a_pcursor->sizePos);
  a_pquestion->u16Class = cosbyteorder::LoadBe16(a_pcursor->pbMsg + a_pcursor->sizePos + 2);
  a_pcursor->sizePos += 4;
  return nullptr;
}

const char* ReadRecord(Cursor* a_pcursor, ResourceRecord* a_prr) {
  if (!DecodeName(a_pcursor->pbMsg, a_pcursor->sizeMsg, &a_pcursor->sizePos, a_prr->szName, sizeof(a_prr->szName))) {
    return "bad record name";
  }
  if (a_pcursor->sizeMsg - a_pcursor->sizePos < 10) return "record header cut short";
  const uint8_t* pb = a_pcursor->pbMsg + a_pcursor->sizePos;
  a_prr->u16Type = cosbyteorder::LoadBe16(pb);
  a_prr->u16Class = cosbyteorder::LoadBe16(pb + 2);
  a_prr->u32Ttl = cosbyteorder::LoadBe32(pb + 4);
  a_prr->u16Rdlength = cosbyteorder::LoadBe16(pb + 8);
  a_pcursor->sizePos += 10;
  a_prr->u32RdataOffset = static_cast<uint32_t>(a_pcursor->sizePos);
  if (!RdataInside(a_pcursor->sizeMsg, *a_prr)) return "record data past the end";
  // The stated length moves the cursor on, not the bytes a decoder used, so records of unknown
  // type are stepped over too.
  a_pcursor->sizePos += a_prr->u16Rdlength;
  return CheckRdata(a_pcursor->pbMsg, a_pcursor->sizeMsg, *a_prr);
}

}  // namespace

bool ReadHeader(const uint8_t* a_pbMsg, size_t a_sizeMsg, Header* a_pheader) {
  if (a_pbMsg == nullptr || a_sizeMsg < kHeaderSize || a_pheader == nullptr) return false;
  a_pheader->u16Id = cosbyteorder::LoadBe16(a_pbMsg);
  a_pheader->u16Flags = cosbyteorder::LoadBe16(a_pbMsg + 2);
  a_pheader->u16Qdcount = cosbyteorder::LoadBe16(a_pbMsg + 4);
  a_pheader->u16Ancount = cosbyteorder::LoadBe16(a_pbMsg + 6);
  a_pheader->u16Nscount = cosbyteorder::LoadBe16(a_pbMsg + 8);
  a_pheader->u16Arcount = cosbyteorder::LoadBe16(a_pbMsg + 10);
  return true;
}

// Writes the labels joined by dots and moves the position only on success; on failure the text is
// empty if there is room for one. The root name gives true with an empty text.
bool DecodeName(const uint8_t* a_pbMsg, size_t a_sizeMsg, size_t* a_psizePos, char* a_szOut, size_t a_sizeOut) {
  if (a_szOut == nullptr || a_sizeOut == 0) return false;
  a_szOut[0] = 0;
  if (a_pbMsg == nullptr || a_psizePos == nullptr) return false;
  size_t sizePos = *a_psizePos;
  size_t sizeEnd = 0;  // where the name ends in place, once known
  bool bJumped = false;
  int iHops = 0;
  // The wire length counts a length byte per label and the closing zero: a.bc takes 1 + 2 + 3 = 6.
  size_t sizeWire = 1;  // the root label
  size_t sizeText = 0;
  for (;;) {
    if (sizePos >= a_sizeMsg) break;
    const uint8_t b = a_pbMsg[sizePos];
    if (b == 0) {
      if (!bJumped) sizeEnd = sizePos + 1;
      a_szOut[sizeText] = 0;
      *a_psizePos = sizeEnd;
      return true;
    }
    if ((b & 0xC0) == 0xC0) {
      // The hop limit ends pointers that lead in a circle.
      if (sizePos + 1 >= a_sizeMsg || ++iHops > kMaxPointerHops) break;
      // Fourteen bits give an offset from the message's start: the bytes C0 0C lead to 12.
      const size_t sizeTarget = (static_cast<size_t>(b & 0x3F) << 8) | a_pbMsg[sizePos + 1];
      // Whatever comes after the name in the message comes after the first pointer, so later jumps
      // must not move this end.
      if (!bJumped) sizeEnd = sizePos + 2;
      bJumped = true;
      sizePos = sizeTarget;
      continue;
    }
    if ((b & 0xC0) != 0) break;  // the reserved label kinds
    const size_t sizeLabel = b;
    if (sizeLabel > a_sizeMsg - sizePos - 1) break;
    sizeWire += sizeLabel + 1;
    if (sizeWire > 255) break;
    const uint8_t* pbLabel = a_pbMsg + sizePos + 1;
    if (std::memchr(pbLabel, 0, sizeLabel) != nullptr) break;  // would cut the text short
    // Dot, label and terminator: the text ab plus the label local needs 2 + 1 + 5 + 1 = 9 bytes.
    const size_t sizeNeed = sizeText + (sizeText != 0 ? 1 : 0) + sizeLabel + 1;
    if (sizeNeed > a_sizeOut) break;
    if (sizeText != 0) a_szOut[sizeText++] = '.';
    std::memcpy(a_szOut + sizeText, pbLabel, sizeLabel);
    sizeText += sizeLabel;
    sizePos += 1 + sizeLabel;
  }
  a_szOut[0] = 0;
  return false;
}

bool RdataA(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, uint8_t a_abAddress[4]) {
  if (a_rr.u16Rdlength != 4 || !RdataInside(a_sizeMsg, a_rr)) return false;
  std::memcpy(a_abAddress, a_pbMsg + a_rr.u32RdataOffset, 4);
  return true;
}

bool RdataAaaa(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, uint8_t a_abAddress[16]) {
  if (a_rr.u16Rdlength != 16 || !RdataInside(a_sizeMsg, a_rr)) return false;
  std::memcpy(a_abAddress, a_pbMsg + a_rr.u32RdataOffset, 16);
  return true;
}

bool RdataPtr(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, char* a_szTarget,
              size_t a_sizeTarget) {
  if (!RdataInside(a_sizeMsg, a_rr)) return false;
  return NameInRdata(a_pbMsg, a_sizeMsg, a_rr, a_rr.u32RdataOffset, a_szTarget, a_sizeTarget);
}

bool RdataSrv(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, char* a_szTarget,
              size_t a_sizeTarget, uint16_t* a_pu16Port, uint16_t* a_pu16Priority, uint16_t* a_pu16Weight) {
  // Six bytes of numbers and at least one for the shortest name. The numbers are handed out only
  // once the name has decoded.
  if (a_rr.u16Rdlength < 7 || !RdataInside(a_sizeMsg, a_rr)) return false;
  const uint8_t* pb = a_pbMsg + a_rr.u32RdataOffset;
  if (!NameInRdata(a_pbMsg, a_sizeMsg, a_rr, a_rr.u32RdataOffset + 6, a_szTarget, a_sizeTarget)) return false;
  *a_pu16Priority = cosbyteorder::LoadBe16(pb);
  *a_pu16Weight = cosbyteorder::LoadBe16(pb + 2);
  *a_pu16Port = cosbyteorder::LoadBe16(pb + 4);
  return true;
}

// Hands the visitor one string at a time, not terminated. Five data bytes, 2 a b 1 c, give calls
// of length 2 and 1 as the position goes 0, 3, 5. False means a bad length or a visitor that
// stopped; empty data gives true without a call.
bool RdataTxt(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, TxtVisitor a_pfnvisit,
              void* a_pvUser) {
  if (!RdataInside(a_sizeMsg, a_rr)) return false;
  const uint8_t* pb = a_pbMsg + a_rr.u32RdataOffset;
  size_t sizePos = 0;
  while (sizePos < a_rr.u16Rdlength) {
    const size_t sizeText = pb[sizePos];
    if (sizeText > a_rr.u16Rdlength - sizePos - 1) return false;
    if (!a_pfnvisit(a_pvUser, pb + sizePos + 1, sizeText)) return false;
    sizePos += 1 + sizeText;
  }
  return true;
}

// A visitor that returns false ends the walk with true and no reason, since stopping early is no
// error. Records of the three sections come in one run, without a mark of which section they
// belong to. Bytes after the last record are not looked at.
bool Walk(const uint8_t* a_pbMsg, size_t a_sizeMsg, Header* a_pheader, QuestionVisitor a_pfnquestion,
          RecordVisitor a_pfnrecord, void* a_pvUser, const char** a_pszReason) {
  const char* szDummy = nullptr;
  const char** pszReason = a_pszReason != nullptr ? a_pszReason : &szDummy;
  *pszReason = nullptr;
  Header header;
  if (!ReadHeader(a_pbMsg, a_sizeMsg, &header)) {
    *pszReason = "shorter than a header";
    return false;
  }
  // Filled in even when the checks below fail.
  if (a_pheader != nullptr) *a_pheader = header;
  const uint32_t u32Records = static_cast<uint32_t>(header.u16Ancount) + header.u16Nscount + header.u16Arcount;
  // Every question takes at least 5 bytes and every record 11: counts the
  // datagram cannot hold are refused before anything is read.
  if (static_cast<uint64_t>(header.u16Qdcount) * 5 + static_cast<uint64_t>(u32Records) * 11 > a_sizeMsg - kHeaderSize) {
    *pszReason = "counts larger than the datagram";
    return false;
  }
  // Both are refilled for each item and in both passes, so a visitor that keeps something needs
  // its own copy.
  Question question;
  ResourceRecord rr;
  // First pass: read everything; second pass: hand it out.
  for (int iPass = 0; iPass < 2; iPass++) {
    Cursor cursor = {a_pbMsg, a_sizeMsg, kHeaderSize};
    for (uint32_t i = 0; i < header.u16Qdcount; i++) {
      if ((*pszReason = ReadQuestion(&cursor, &question)) != nullptr) return false;
      if (iPass == 1 && a_pfnquestion != nullptr && !a_pfnquestion(a_pvUser, question)) return true;
    }
    for (uint32_t i = 0; i < u32Records; i++) {
      if ((*pszReason = ReadRecord(&cursor, &rr)) != nullptr) return false;
      if (iPass == 1 && a_pfnrecord != nullptr && !a_pfnrecord(a_pvUser, rr)) return true;
    }
  }
  return true;
}

}  // namespace cosdnsmessage

// The DNS message reader on arbitrary datagrams: a walk that reads the
// typed data of every record it is handed, and names read from every
// position into buffers of every small size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The reader is internal: the querier's receive loop is its only user.
#include "internal/dns/cosdnsmessage.h"

namespace {

struct Input {
  const uint8_t* pb;
  size_t size;
};

bool CheckText(const char* a_sz, size_t a_size) { return std::memchr(a_sz, 0, a_size) != nullptr; }

bool OnTxt(void*, const uint8_t*, size_t a_size) {
  if (a_size > 255) std::abort();
  return true;
}

bool OnRecord(void* a_pv, const cosdnsmessage::ResourceRecord& a_rr) {
  const Input* pin = static_cast<const Input*>(a_pv);
  if (!CheckText(a_rr.szName, sizeof(a_rr.szName))) std::abort();
  if (a_rr.u32RdataOffset + static_cast<size_t>(a_rr.u16Rdlength) > pin->size) std::abort();
  char sz[cosdnsmessage::kNameSize];
  uint8_t ab[16];
  uint16_t u16a, u16b, u16c;
  // The walk checked these kinds already: each must read again.
  bool bOk = true;
  switch (a_rr.u16Type) {
    case cosdnsmessage::kTypeA: bOk = cosdnsmessage::RdataA(pin->pb, pin->size, a_rr, ab); break;
    case cosdnsmessage::kTypeAaaa: bOk = cosdnsmessage::RdataAaaa(pin->pb, pin->size, a_rr, ab); break;
    case cosdnsmessage::kTypePtr: bOk = cosdnsmessage::RdataPtr(pin->pb, pin->size, a_rr, sz, sizeof(sz)); break;
    case cosdnsmessage::kTypeSrv:
      bOk = cosdnsmessage::RdataSrv(pin->pb, pin->size, a_rr, sz, sizeof(sz), &u16a, &u16b, &u16c);
      break;
    case cosdnsmessage::kTypeTxt: bOk = cosdnsmessage::RdataTxt(pin->pb, pin->size, a_rr, OnTxt, nullptr); break;
    default: break;
  }
  if (!bOk) std::abort();
  return true;
}

bool OnQuestion(void*, const cosdnsmessage::Question& a_q) {
  if (!CheckText(a_q.szName, sizeof(a_q.szName))) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  // An exact-size copy, so that a read past the end is one the sanitizer sees.
  std::vector<uint8_t> vb(a_pu8Data, a_pu8Data + a_sizeData);
  vb.shrink_to_fit();
  Input in = {vb.data(), vb.size()};
  cosdnsmessage::Header header;
  const char* szReason = nullptr;
  if (!cosdnsmessage::Walk(in.pb, in.size, &header, OnQuestion, OnRecord, &in, &szReason) && szReason == nullptr) {
    std::abort();
  }
  for (size_t sizePos = 0; sizePos < in.size && sizePos < 512; sizePos++) {
    for (size_t sizeOut : {1u, 2u, 7u, 64u, 256u}) {
      std::vector<char> vch(sizeOut + 1, 'X');
      size_t sizeAt = sizePos;
      const bool b = cosdnsmessage::DecodeName(in.pb, in.size, &sizeAt, vch.data(), sizeOut);
      if (vch[sizeOut] != 'X' || !CheckText(vch.data(), sizeOut)) std::abort();
      if (b ? (sizeAt <= sizePos || sizeAt > in.size) : sizeAt != sizePos) std::abort();
    }
  }
  return 0;
}

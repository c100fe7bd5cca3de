// Our reader of DNS messages as they arrive from the network. Every offset,
// length and name pointer is checked against the datagram before it is
// read, and a name follows at most kMaxPointerHops pointers, so a crafted
// datagram ends in a refusal, never in a read outside it or a loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosdnsmessage {

constexpr size_t kHeaderSize = 12;
// Dotted text of a name, NUL included: a wire name has at most 255 bytes.
constexpr size_t kNameSize = 256;
// More pointers than a 255-byte name can have labels means a loop.
constexpr int kMaxPointerHops = 127;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;

// In host order.
struct Header {
  uint16_t u16Id;
  uint16_t u16Flags;
  uint16_t u16Qdcount;
  uint16_t u16Ancount;
  uint16_t u16Nscount;
  uint16_t u16Arcount;
};

struct Question {
  char szName[kNameSize];
  uint16_t u16Type;
  uint16_t u16Class;
};

// One resource record; its data stays in the datagram at u32RdataOffset.
struct ResourceRecord {
  char szName[kNameSize];
  uint16_t u16Type;
  uint16_t u16Class;
  uint32_t u32Ttl;
  uint32_t u32RdataOffset;
  uint16_t u16Rdlength;
};

// False when the datagram is shorter than a header.
bool ReadHeader(const uint8_t* a_pbMsg, size_t a_sizeMsg, Header* a_pheader);

// Reads the name at *a_psizePos into dotted text (no trailing dot, "" for
// the root) and moves *a_psizePos past the name where it stands. False for
// a label or pointer outside the message, a pointer chain longer than
// kMaxPointerHops, a reserved label kind or a text that does not fit; the
// output is then empty and the position unchanged.
bool DecodeName(const uint8_t* a_pbMsg, size_t a_sizeMsg, size_t* a_psizePos, char* a_szOut, size_t a_sizeOut);

// The typed data of a record, each checked against the record's own data
// length and the message.
bool RdataA(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, uint8_t a_abAddress[4]);
bool RdataAaaa(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, uint8_t a_abAddress[16]);
bool RdataPtr(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, char* a_szTarget,
              size_t a_sizeTarget);
bool RdataSrv(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, char* a_szTarget,
              size_t a_sizeTarget, uint16_t* a_pu16Port, uint16_t* a_pu16Priority, uint16_t* a_pu16Weight);
// Calls the visitor with each character string (length, bytes) in order;
// false when a string runs past the data or the visitor answers false.
typedef bool (*TxtVisitor)(void* a_pvUser, const uint8_t* a_pbText, size_t a_sizeText);
bool RdataTxt(const uint8_t* a_pbMsg, size_t a_sizeMsg, const ResourceRecord& a_rr, TxtVisitor a_pfnvisit,
              void* a_pvUser);

// Walks a whole message: questions, then the answer, authority and
// additional records. Every question and record is read before any
// visitor sees one, so a malformed message is refused whole: the visitors
// are never called and a_szReason says what was wrong. A visitor answering
// false stops the walk (the answer is still true).
typedef bool (*QuestionVisitor)(void* a_pvUser, const Question& a_question);
typedef bool (*RecordVisitor)(void* a_pvUser, const ResourceRecord& a_rr);
bool Walk(const uint8_t* a_pbMsg, size_t a_sizeMsg, Header* a_pheader, QuestionVisitor a_pfnquestion,
          RecordVisitor a_pfnrecord, void* a_pvUser, const char** a_pszReason);

}  // namespace cosdnsmessage

// The DNS message reader against real answers and crafted datagrams: every
// malformed one is refused whole, with its reason, and nothing is read
// outside it (the sanitizer builds check the reads).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The reader is internal: the querier's receive loop is its only user.
#include "internal/dns/cosdnsmessage.h"
#include "dns_test_msg.h"

namespace {

using cosdnsmessage::ResourceRecord;
using dnstest::Msg;

// Collects what the visitors are handed during one Walk; the walker's untyped context pointer is
// the address of one of these. Two empty vectors afterwards mean no visitor ran.
struct Seen {
  std::vector<ResourceRecord> rr;
  std::vector<std::string> q;
};

bool OnQuestion(void* p, const cosdnsmessage::Question& q) {
  static_cast<Seen*>(p)->q.push_back(q.szName);
  return true;
}
bool OnRecord(void* p, const ResourceRecord& rr) {
  static_cast<Seen*>(p)->rr.push_back(rr);
  return true;
}

// Builds each string from its length, not from a terminator, so an empty TXT string still adds an
// entry.
bool OnTxt(void* p, const uint8_t* pb, size_t n) {
  static_cast<std::vector<std::string>*>(p)->emplace_back(reinterpret_cast<const char*>(pb), n);
  return true;
}

// A responder's answer to one instance: PTR, SRV, TXT and A, names
// compressed against the first one as responders do.
Msg Answer() {
  Msg m;
  m.Header(0, 4);
  // The header takes 12 bytes, so this name starts at offset 12. Offsets are taken just before the
  // name is written, because a pointer counts from the start of the datagram.
  const uint16_t offService = static_cast<uint16_t>(m.Size());  // _scanner._tcp.local
  m.Name("_scanner._tcp.local");
  m.Begin(cosdnsmessage::kTypePtr, 4500);
  const uint16_t offInstance = static_cast<uint16_t>(m.Size());
  // The instance is one label plus a pointer to offset 12. End writes 11 as the data length: nine
  // bytes of label and two of pointer, not the expanded name.
  m.Label("Scan One").Ptr(offService).End();
  m.Ptr(offInstance).Begin(cosdnsmessage::kTypeSrv, 120);
  m.U16(0).U16(0).U16(9400);
  const uint16_t offHost = static_cast<uint16_t>(m.Size());
  m.Name("scanone.local").End();
  m.Ptr(offInstance).Begin(cosdnsmessage::kTypeTxt, 4500);
  // The zero byte is a TXT string of length 0, a third entry after the two keys.
  m.Label("vid=04a9").Label("pid=1234abcd").U8(0).End();
  // The data length is known to be 4 here, so Rr writes it directly and no End follows.
  m.Ptr(offHost).Rr(cosdnsmessage::kTypeA, 120, 4).U8(10).U8(1).U8(2).U8(3);
  return m;
}

TEST(DnsMessage, ReadsAResponderAnswerWithCompressedNames) {
  Msg m = Answer();
  Seen seen;
  const char* reason = nullptr;
  cosdnsmessage::Header h;
  ASSERT_TRUE(cosdnsmessage::Walk(m.b.data(), m.Size(), &h, OnQuestion, OnRecord, &seen, &reason))
      << (reason ? reason : "");
  EXPECT_EQ(h.u16Ancount, 4);
  ASSERT_EQ(seen.rr.size(), 4u);
  EXPECT_STREQ(seen.rr[0].szName, "_scanner._tcp.local");
  EXPECT_EQ(seen.rr[0].u32Ttl, 4500u);
  // The class arrives as it was written: the top bit, which mDNS uses for cache flush, is not
  // stripped from class 1.
  EXPECT_EQ(seen.rr[0].u16Class, 0x8001);
  char target[256];
  // The whole datagram is passed along with the record, since the target's pointer leads back to
  // offset 12, outside the record's own data.
  ASSERT_TRUE(cosdnsmessage::RdataPtr(m.b.data(), m.Size(), seen.rr[0], target, sizeof(target)));
  EXPECT_STREQ(target, "Scan One._scanner._tcp.local");

  EXPECT_STREQ(seen.rr[1].szName, "Scan One._scanner._tcp.local");
  // The priority starts at 1 so that the 0 expected below proves it was written.
  uint16_t port = 0, prio = 1, weight = 1;
  ASSERT_TRUE(cosdnsmessage::RdataSrv(m.b.data(), m.Size(), seen.rr[1], target, sizeof(target), &port, &prio, &weight));
  EXPECT_STREQ(target, "scanone.local");
  EXPECT_EQ(port, 9400);
  EXPECT_EQ(prio, 0);

  std::vector<std::string> txt;
  ASSERT_TRUE(cosdnsmessage::RdataTxt(m.b.data(), m.Size(), seen.rr[2], OnTxt, &txt));
  EXPECT_EQ(txt, (std::vector<std::string>{"vid=04a9", "pid=1234abcd", ""}));

  EXPECT_STREQ(seen.rr[3].szName, "scanone.local");
  uint8_t a[4];
  ASSERT_TRUE(cosdnsmessage::RdataA(m.b.data(), m.Size(), seen.rr[3], a));
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(a[3], 3);
}

TEST(DnsMessage, NameEndsWhereItStandsNotWhereItsPointerLeads) {
  Msg m;
  // "local" fills offsets 12 to 18, "host" starts at 19, its pointer stands at 24 and 25, and the
  // 0xAA follows at 26.
  m.Header(0, 0).Name("local").Label("host").Ptr(12).U8(0xAA);
  size_t pos = 19;
  char out[64];
  ASSERT_TRUE(cosdnsmessage::DecodeName(m.b.data(), m.Size(), &pos, out, sizeof(out)));
  EXPECT_STREQ(out, "host.local");
  EXPECT_EQ(pos, 26u);  // past the pointer, at the 0xAA
}

TEST(DnsMessage, NameTextNeverPassesItsBuffer) {
  Msg m;
  m.Header(0, 0).Name("abcdefgh.ij");
  // The text has 11 characters and needs 12 bytes with its terminator, so 11 is the largest size
  // that must fail.
  for (size_t size : {1u, 8u, 11u}) {
    // One byte more than the reader is told about holds an 'X' that shows any write past the end.
    std::vector<char> out(size + 1, 'X');
    size_t pos = 12;
    EXPECT_FALSE(cosdnsmessage::DecodeName(m.b.data(), m.Size(), &pos, out.data(), size)) << size;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[size], 'X');
    EXPECT_EQ(pos, 12u);
  }
  char out[12];
  size_t pos = 12;
  EXPECT_TRUE(cosdnsmessage::DecodeName(m.b.data(), m.Size(), &pos, out, sizeof(out)));
  EXPECT_STREQ(out, "abcdefgh.ij");
}

// One malformed datagram; the reason must match the reader's text exactly.
struct Bad {
  const char* what;
  Msg msg;
  const char* reason;
};

std::vector<Bad> BadDatagrams() {
  std::vector<Bad> v;
  v.push_back({"shorter than a header", Msg().U16(0).U16(0).U16(1), "shorter than a header"});
  v.push_back({"pointer to itself", Msg().Header(1, 0).Ptr(12).U16(12).U16(1), "bad question name"});
  {
    Msg m;  // two pointers that point at each other
    m.Header(1, 0).Ptr(14).Ptr(12).U16(12).U16(1);
    v.push_back({"pointer loop of two", m, "bad question name"});
  }
  {
    Msg m;  // a label, then back to the start: grows on every round
    m.Header(1, 0).Label("abc").Ptr(12).U16(12).U16(1);
    v.push_back({"growing loop", m, "bad question name"});
  }
  v.push_back({"pointer past the end", Msg().Header(1, 0).Ptr(0x3FFF).U16(12).U16(1), "bad question name"});
  // One byte cannot hold even the smallest question, five bytes with a root name, so the counts
  // are refused before the pointer is looked at.
  v.push_back({"pointer cut in half", Msg().Header(1, 0).U8(0xC0), "counts larger than the datagram"});
  // The four zero bytes make the body long enough for the counts check, leaving the 40-byte label
  // as the fault found.
  v.push_back({"label past the end", Msg().Header(1, 0).U8(40).U8('a').U32(0), "bad question name"});
  v.push_back({"reserved label kind", Msg().Header(1, 0).U8(0x41).U8('a').U8(0).U16(12).U16(1), "bad question name"});
  v.push_back({"NUL inside a label", Msg().Header(1, 0).U8(2).U8('a').U8(0).U8(0).U16(12).U16(1), "bad question name"});
  {
    Msg m;  // 300 bytes of labels: longer than any name
    m.Header(1, 0);
    // Each label is 29 characters, within the limit of 63 for a label, so only the total length is
    // wrong.
    for (int i = 0; i < 10; i++) m.Label(std::string(29, 'a' + i));
    m.U8(0).U16(12).U16(1);
    v.push_back({"name over 255 bytes", m, "bad question name"});
  }
  v.push_back(
      {"huge counts", Msg().Header(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF).Name("a"), "counts larger than the datagram"});
  v.push_back({"question cut short", Msg().Header(1, 0).Name("a").U16(12), "question cut short"});
  {
    Msg m;  // an answer count the datagram does not hold
    // The five trailing bytes bring the body to 22, just enough for two smallest records of 11
    // bytes. The counts therefore pass, and the second name fails as a pointer past the end.
    m.Header(0, 2).Name("a").Rr(1, 10, 4).U32(0x01020304).U32(0xFFFFFFFF).U8(0xFF);
    v.push_back({"second record missing", m, "bad record name"});
  }
  v.push_back(
      {"record header cut short", Msg().Header(0, 1).Name("abcdefgh").U16(1).U16(1).U16(0), "record header cut short"});
  v.push_back(
      {"data length past the end", Msg().Header(0, 1).Name("a").Rr(1, 10, 200).U32(1), "record data past the end"});
  v.push_back(
      {"A of five bytes", Msg().Header(0, 1).Name("a").Rr(1, 10, 5).U32(1).U8(2), "A record data is not 4 bytes"});
  v.push_back(
      {"AAAA of four bytes", Msg().Header(0, 1).Name("a").Rr(28, 10, 4).U32(1), "AAAA record data is not 16 bytes"});
  // The second record supplies enough bytes for the string to stay inside the datagram, so only a
  // check against the record's own end catches it.
  v.push_back({"TXT string past its record",
               Msg().Header(0, 2).Name("a").Rr(16, 10, 2).U8(5).U8('x').Name("b").Rr(1, 1, 4).U32(1),
               "TXT string past its record"});
  {
    Msg m;  // the SRV target runs on into the next record
    m.Header(0, 2).Name("a").Rr(33, 10, 8).U16(0).U16(0).U16(80).U8(3).U8('h');
    m.U8('x').U8(0).Rr(1, 1, 4).U32(1);
    v.push_back({"SRV target past its record", m, "bad SRV data"});
  }
  v.push_back(
      {"SRV without a target", Msg().Header(0, 1).Name("a").Rr(33, 10, 6).U16(0).U16(0).U16(80), "bad SRV data"});
  // The record data starts at offset 25 (12 of header, 3 of name, 10 of record header), so the
  // pointer leads to itself.
  v.push_back({"PTR target loop", Msg().Header(0, 1).Name("a").Rr(12, 10, 2).Ptr(25), "bad PTR target"});
  return v;
}

TEST(DnsMessage, MalformedDatagramsAreRefusedWhole) {
  for (Bad& bad : BadDatagrams()) {
    Seen seen;
    const char* reason = nullptr;
    // Read from an exact-size copy so a read past the end is one the sanitizer sees.
    std::vector<uint8_t> exact(bad.msg.b);
    exact.shrink_to_fit();
    EXPECT_FALSE(cosdnsmessage::Walk(exact.data(), exact.size(), nullptr, OnQuestion, OnRecord, &seen, &reason))
        << bad.what;
    EXPECT_STREQ(reason ? reason : "", bad.reason) << bad.what;
    // Some of these hold a sound first record before the bad one, so this requires the whole
    // datagram to be checked before the first visitor call.
    EXPECT_TRUE(seen.q.empty() && seen.rr.empty()) << bad.what << ": a visitor saw part of it";
  }
}

TEST(DnsMessage, EveryTruncationOfAGoodAnswerIsRefused) {
  const Msg m = Answer();
  // Some cuts fall between records: at 122 bytes three whole records remain, and only the answer
  // count of 4 shows that one is gone.
  for (size_t n = 0; n < m.Size(); n++) {
    std::vector<uint8_t> cut(m.b.begin(), m.b.begin() + static_cast<long>(n));
    Seen seen;
    EXPECT_FALSE(cosdnsmessage::Walk(cut.data(), cut.size(), nullptr, OnQuestion, OnRecord, &seen, nullptr)) << n;
    EXPECT_TRUE(seen.rr.empty()) << n;
  }
}

}  // namespace

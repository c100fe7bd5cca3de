// DNS datagrams built by hand for the tests, the way responders write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dnstest {

// A datagram built by hand, the same way a responder writes one.
struct Msg {
  std::vector<uint8_t> b;
  Msg& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Msg& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xFF); }
  Msg& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  Msg& Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return U16(0).U16(0x8400).U16(qd).U16(an).U16(ns).U16(ar);
  }
  Msg& Label(const std::string& s) {
    U8(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Labels without the root, so a pointer may follow.
  Msg& Labels(const std::string& dotted) {
    size_t start = 0;
    while (start <= dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      Label(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return *this;
  }
  Msg& Name(const std::string& dotted) { return Labels(dotted).U8(0); }
  Msg& Ptr(uint16_t off) { return U16(0xC000 | off); }
  Msg& Rr(uint16_t type, uint32_t ttl, uint16_t len) { return U16(type).U16(0x8001).U32(ttl).U16(len); }
  // A record whose data length is filled in by End.
  Msg& Begin(uint16_t type, uint32_t ttl) {
    Rr(type, ttl, 0);
    lenAt = b.size() - 2;
    return *this;
  }
  Msg& End() {
    const size_t n = b.size() - lenAt - 2;
    b[lenAt] = static_cast<uint8_t>(n >> 8);
    b[lenAt + 1] = static_cast<uint8_t>(n & 0xFF);
    return *this;
  }
  size_t lenAt = 0;
  size_t Size() const { return b.size(); }
};

// An answer of whole records, uncompressed; the answer count follows the
// records added.
struct Answer {
  Msg m;
  uint16_t count = 0;
  Answer() { m.Header(0, 0); }
  Answer& Ptr(const std::string& service, const std::string& instance, uint32_t ttl = 4500) {
    m.Name(service).Begin(12, ttl).Name(instance).End();
    return Add();
  }
  Answer& Srv(const std::string& instance, const std::string& host, uint16_t port, uint32_t ttl = 120) {
    m.Name(instance).Begin(33, ttl).U16(0).U16(0).U16(port).Name(host).End();
    return Add();
  }
  Answer& Txt(const std::string& instance, const std::vector<std::string>& texts, uint32_t ttl = 4500) {
    m.Name(instance).Begin(16, ttl);
    for (const std::string& t : texts) m.Label(t);
    m.End();
    return Add();
  }
  Answer& A(const std::string& host, uint32_t ip, uint32_t ttl = 120) {
    m.Name(host).Begin(1, ttl).U32(ip).End();
    return Add();
  }
  Answer& Aaaa(const std::string& host, uint32_t ttl = 120) {
    m.Name(host).Begin(28, ttl).U32(0xfe800000).U32(0).U32(0).U32(1).End();
    return Add();
  }
  // A whole scanner instance as a responder announces it.
  Answer& Instance(const std::string& name, const std::string& host, uint32_t ip, uint16_t port,
                   const std::vector<std::string>& texts, const std::string& service = "_scanner._tcp.local") {
    const std::string instance = name + "." + service;
    return Ptr(service, instance).Srv(instance, host, port).Txt(instance, texts).A(host, ip);
  }
  const std::vector<uint8_t>& Bytes() const { return m.b; }

 private:
  Answer& Add() {
    count++;
    m.b[6] = static_cast<uint8_t>(count >> 8);
    m.b[7] = static_cast<uint8_t>(count & 0xFF);
    return *this;
  }
};

}  // namespace dnstest

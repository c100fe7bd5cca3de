// SHA-256 by OpenSSL: the suite's reference, apart from the library's own
// code that it checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace ostest {

// SHA-256 over the pieces given.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* a_pv, size_t a_size);
  // The digest in lower-case hex; ends the sum.
  std::string Hex();

 private:
  ::evp_md_ctx_st* m_pctx;
};

std::string Sha256Hex(const std::string& a_str);

// The digest (hex) of the first bytes of a generated stream, filled a piece
// at a time: a_fnFill(offset, buffer, size).
std::string StreamSha256Hex(uint64_t a_u64Bytes, const std::function<void(uint64_t, uint8_t*, size_t)>& a_fnFill);

}  // namespace ostest

/*
 * Feeds bytes through an OpenSSL digest context and renders the result as hex, either from one
 * string or from a stream generated piece by piece, so that a large input need not be in memory at
 * once.
 */
#include "test_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ostest {

Sha256::Sha256() : m_pctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_pctx, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(m_pctx); }

void Sha256::Update(const void* a_pv, size_t a_size) { EVP_DigestUpdate(m_pctx, a_pv, a_size); }

std::string Sha256::Hex() {
  unsigned char au8[EVP_MAX_MD_SIZE];
  unsigned int uLen = 0;
  // Finalising ends the context, so one object gives one digest. For SHA-256 uLen becomes 32,
  // which makes 64 hex characters.
  EVP_DigestFinal_ex(m_pctx, au8, &uLen);
  std::string str;
  char sz[3];
  for (unsigned int i = 0; i < uLen; i++) {
    std::snprintf(sz, sizeof(sz), "%02x", au8[i]);
    str += sz;
  }
  return str;
}

std::string Sha256Hex(const std::string& a_str) {
  Sha256 sha;
  sha.Update(a_str.data(), a_str.size());
  return sha.Hex();
}

std::string StreamSha256Hex(uint64_t a_u64Bytes, const std::function<void(uint64_t, uint8_t*, size_t)>& a_fnFill) {
  Sha256 sha;
  std::vector<uint8_t> vec(1 << 20);
  for (uint64_t u64At = 0; u64At < a_u64Bytes;) {
    // The last piece may be short: 2500000 bytes arrive as 1048576, 1048576 and 402848.
    const size_t size = size_t(std::min<uint64_t>(vec.size(), a_u64Bytes - u64At));
    a_fnFill(u64At, vec.data(), size);
    sha.Update(vec.data(), size);
    u64At += size;
  }
  return sha.Hex();
}

}  // namespace ostest

/*
 * Turns hashed bytes into an RC4 key and applies that key to buffers in place, taking MD5 from
 * OpenSSL. The calls build on each other: acquire the provider, create a hash from it, feed the
 * hash, derive the key, then encrypt or decrypt. Failures leave through Fail, which stores an
 * errno-style code as the last error.
 */
#include "osp_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "osp_lasterror.h"

namespace osp {

namespace {

// RC4 is our own: OpenSSL 3 keeps it in the legacy provider, which a system
// need not load.
struct Rc4State {
  // A permutation of 0 to 255: after the initial fill it changes only by swaps.
  uint8_t au8S[256];
  uint8_t u8I;
  uint8_t u8J;
};

// The key is repeated over the 256 steps, a 16-byte key 16 times. a_sizeKey must not be 0, as it
// is the divisor.
void Rc4Init(Rc4State* a_pstate, const uint8_t* a_pu8Key, size_t a_sizeKey) {
  for (int i = 0; i < 256; ++i) {
    a_pstate->au8S[i] = static_cast<uint8_t>(i);
  }
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + a_pstate->au8S[i] + a_pu8Key[static_cast<size_t>(i) % a_sizeKey]);
    const uint8_t u8 = a_pstate->au8S[i];
    a_pstate->au8S[i] = a_pstate->au8S[j];
    a_pstate->au8S[j] = u8;
  }
  a_pstate->u8I = 0;
  a_pstate->u8J = 0;
}

// XORs the keystream into the data, so a second run from the same starting state restores it;
// encryption and decryption can therefore share Rc4Run.
void Rc4Apply(Rc4State* a_pstate, uint8_t* a_pu8Data, size_t a_sizeData) {
  uint8_t i = a_pstate->u8I;
  uint8_t j = a_pstate->u8J;
  uint8_t* s = a_pstate->au8S;
  for (size_t n = 0; n < a_sizeData; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    const uint8_t u8 = s[i];
    s[i] = s[j];
    s[j] = u8;
    // The sum wraps to stay within the table: 200 + 100 = 300 picks entry 44.
    a_pu8Data[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  a_pstate->u8I = i;
  a_pstate->u8J = j;
}

bool Rc4Run(const CryptKey* a_pkey, uint8_t* a_pu8Data, size_t a_sizeData) {
  Rc4State state;
  Rc4Init(&state, a_pkey->au8Key, sizeof(a_pkey->au8Key));
  Rc4Apply(&state, a_pu8Data, a_sizeData);
  // The permutation depends on the key. A plain memset of a local about to go out of scope could
  // be optimised away.
  OPENSSL_cleanse(&state, sizeof(state));
  return true;
}

bool Fail(uint32_t a_u32Error) {
  SetLastError(a_u32Error);
  return false;
}

}  // namespace

bool CryptAcquireContext(CryptProvider* a_pprovider) {
  if (a_pprovider == nullptr) {
    return Fail(EINVAL);
  }
  // The fetched digest is a counted reference, given back by CryptReleaseContext.
  a_pprovider->pmdMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (a_pprovider->pmdMd5 == nullptr) {
    return Fail(ENOSYS);
  }
  return true;
}

void CryptReleaseContext(CryptProvider* a_pprovider) {
  if (a_pprovider != nullptr) {
    EVP_MD_free(a_pprovider->pmdMd5);
    a_pprovider->pmdMd5 = nullptr;
  }
}

bool CryptCreateHash(CryptProvider* a_pprovider, CryptHash* a_phash) {
  if (a_pprovider == nullptr || a_pprovider->pmdMd5 == nullptr || a_phash == nullptr) {
    return Fail(EINVAL);
  }
  a_phash->pctx = EVP_MD_CTX_new();
  if (a_phash->pctx == nullptr) {
    return Fail(ENOMEM);
  }
  if (EVP_DigestInit_ex(a_phash->pctx, a_pprovider->pmdMd5, nullptr) != 1) {
    CryptDestroyHash(a_phash);
    return Fail(EIO);
  }
  return true;
}

bool CryptHashData(CryptHash* a_phash, const void* a_pvData, size_t a_sizeData) {
  if (a_phash == nullptr || a_phash->pctx == nullptr || (a_pvData == nullptr && a_sizeData != 0)) {
    return Fail(EINVAL);
  }
  if (EVP_DigestUpdate(a_phash->pctx, a_pvData, a_sizeData) != 1) {
    return Fail(EIO);
  }
  return true;
}

void CryptDestroyHash(CryptHash* a_phash) {
  if (a_phash != nullptr) {
    EVP_MD_CTX_free(a_phash->pctx);
    a_phash->pctx = nullptr;
  }
}

bool CryptDeriveKey(CryptHash* a_phash, CryptKey* a_pkey) {
  if (a_phash == nullptr || a_phash->pctx == nullptr || a_pkey == nullptr) {
    return Fail(EINVAL);
  }
  uint8_t au8Digest[EVP_MAX_MD_SIZE];
  unsigned int uDigest = 0;
  // MD5 yields 16 bytes, exactly kRc4KeyBytes, so the whole digest becomes the key. It is wiped on
  // both ways out.
  if (EVP_DigestFinal_ex(a_phash->pctx, au8Digest, &uDigest) != 1 || uDigest < kRc4KeyBytes) {
    OPENSSL_cleanse(au8Digest, sizeof(au8Digest));
    return Fail(EIO);
  }
  std::memcpy(a_pkey->au8Key, au8Digest, kRc4KeyBytes);
  a_pkey->bValid = true;
  OPENSSL_cleanse(au8Digest, sizeof(au8Digest));
  return true;
}

void CryptDestroyKey(CryptKey* a_pkey) {
  if (a_pkey != nullptr) {
    OPENSSL_cleanse(a_pkey->au8Key, sizeof(a_pkey->au8Key));
    a_pkey->bValid = false;
  }
}

bool CryptEncrypt(const CryptKey* a_pkey, uint8_t* a_pu8Data, size_t* a_psizeData, size_t a_sizeBuffer) {
  if (a_pkey == nullptr || !a_pkey->bValid || a_psizeData == nullptr) {
    return Fail(EINVAL);
  }
  // A stream cipher: the output is as long as the input.
  if (a_pu8Data == nullptr) {
    // *a_psizeData already holds the answer and stays as it is.
    return true;
  }
  if (*a_psizeData > a_sizeBuffer) {
    return Fail(ENOSPC);
  }
  return Rc4Run(a_pkey, a_pu8Data, *a_psizeData);
}

bool CryptDecrypt(const CryptKey* a_pkey, uint8_t* a_pu8Data, size_t* a_psizeData) {
  if (a_pkey == nullptr || !a_pkey->bValid || a_psizeData == nullptr || (a_pu8Data == nullptr && *a_psizeData != 0)) {
    return Fail(EINVAL);
  }
  return Rc4Run(a_pkey, a_pu8Data, *a_psizeData);
}

}  // namespace osp

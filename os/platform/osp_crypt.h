// The platform's cryptography services as the string encryption uses them: a
// provider, an MD5 hash of the password, a 128-bit RC4 key derived from that
// hash, and in-place encryption and decryption. Each step answers false on
// failure and sets the thread's last error. Keys are wiped when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace osp {

struct CryptProvider {
  EVP_MD* pmdMd5 = nullptr;
};

struct CryptHash {
  EVP_MD_CTX* pctx = nullptr;
};

constexpr size_t kRc4KeyBytes = 16;

struct CryptKey {
  uint8_t au8Key[kRc4KeyBytes] = {};
  bool bValid = false;
};

bool CryptAcquireContext(CryptProvider* a_pprovider);
void CryptReleaseContext(CryptProvider* a_pprovider);

bool CryptCreateHash(CryptProvider* a_pprovider, CryptHash* a_phash);
bool CryptHashData(CryptHash* a_phash, const void* a_pvData, size_t a_sizeData);
void CryptDestroyHash(CryptHash* a_phash);

// The key is the first 128 bits of the hash value; the hash is finished by this.
bool CryptDeriveKey(CryptHash* a_phash, CryptKey* a_pkey);
void CryptDestroyKey(CryptKey* a_pkey);

// With a NULL data pointer answers the output size for *a_psizeData bytes.
// Otherwise encrypts *a_psizeData bytes in place; a_sizeBuffer is the room.
// Every call is a whole message: the cipher starts afresh from the key.
bool CryptEncrypt(const CryptKey* a_pkey, uint8_t* a_pu8Data, size_t* a_psizeData, size_t a_sizeBuffer);
bool CryptDecrypt(const CryptKey* a_pkey, uint8_t* a_pu8Data, size_t* a_psizeData);

}  // namespace osp

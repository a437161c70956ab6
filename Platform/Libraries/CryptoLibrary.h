#pragma once
// libcrypto, opened at its first use rather than at start-up: its relocations cost every run of
// the host as much as the rest of its start, and most runs neither digest nor verify. A library
// or function that cannot be found ends the process with a message naming it.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace platform::crypto_library {

// MD5's own state, as the library lays it out (its MD5_CTX): the plain MD5 calls need neither
// the provider machinery nor its configuration, which cost a digesting run over 2 MiB of
// memory and their start-up, and a stream is copied as a value.
struct MD5State {
    unsigned int A, B, C, D, Nl, Nh;
    unsigned int data[16];
    unsigned int num;
};

struct Functions {
    decltype(&EVP_MD_CTX_new) contextNew;
    decltype(&EVP_MD_CTX_free) contextFree;
    decltype(&EVP_MD_CTX_copy_ex) contextCopy;
    decltype(&EVP_DigestInit_ex) digestInit;
    decltype(&EVP_DigestUpdate) digestUpdate;
    decltype(&EVP_DigestFinal_ex) digestFinal;
    int (*md5Init)(MD5State*);
    int (*md5Update)(MD5State*, const void*, size_t);
    int (*md5Final)(unsigned char*, MD5State*);
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_sha512) sha512;
    decltype(&EVP_DigestVerifyInit) verifyInit;
    decltype(&EVP_DigestVerify) verify;
    decltype(&EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&EVP_PKEY_free) keyFree;
    decltype(&CRYPTO_memcmp) constantTimeCompare;
};

const Functions& functions();

// Owners of a digest context and of a key, freed through the table.
struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { functions().contextFree(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { functions().keyFree(k); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace platform::crypto_library

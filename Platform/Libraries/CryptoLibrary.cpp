/*
 * Builds one process-wide table of libcrypto function pointers on the first call of functions();
 * the owners in the header free through that same table, so a context or key always goes back to
 * the library that made it.
 */
#include "Platform/Libraries/CryptoLibrary.h"

#include <openssl/opensslv.h>

#include <openssl/md5.h>

#include <type_traits>

#include "Platform/System/SharedLibrary.h"

namespace platform::crypto_library {

// Two levels, so that the argument is expanded before # quotes it: with a major version of 3 the
// name ends in "3", not in "OPENSSL_VERSION_MAJOR".
#define TESSALY_STRING2(x) #x
#define TESSALY_STRING(x) TESSALY_STRING2(x)

namespace {
constinit SharedLibrary cryptoLibrary("libcrypto.so." TESSALY_STRING(OPENSSL_VERSION_MAJOR));
}  // namespace

const Functions& functions() {
    // A local static: threads that arrive during the first call wait until the whole table is
    // filled.
    static const Functions loaded = [] {
        // The cast takes its type from the slot, so the compiler cannot notice a name paired with
        // the wrong field.
        auto symbol = [](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
                cryptoLibrary.required(name));
        };
        Functions f{};
        symbol(f.contextNew, "EVP_MD_CTX_new");
        symbol(f.contextFree, "EVP_MD_CTX_free");
        symbol(f.contextCopy, "EVP_MD_CTX_copy_ex");
        symbol(f.digestInit, "EVP_DigestInit_ex");
        symbol(f.digestUpdate, "EVP_DigestUpdate");
        symbol(f.digestFinal, "EVP_DigestFinal_ex");
        symbol(f.md5Init, "MD5_Init");
        symbol(f.md5Update, "MD5_Update");
        symbol(f.md5Final, "MD5_Final");
        symbol(f.sha256, "EVP_sha256");
        symbol(f.sha512, "EVP_sha512");
        symbol(f.verifyInit, "EVP_DigestVerifyInit");
        symbol(f.verify, "EVP_DigestVerify");
        symbol(f.newRawPublicKey, "EVP_PKEY_new_raw_public_key");
        symbol(f.keyFree, "EVP_PKEY_free");
        symbol(f.constantTimeCompare, "CRYPTO_memcmp");
        return f;
    }();
    return loaded;
}

// The state above is the library's own.
static_assert(sizeof(MD5State) == sizeof(MD5_CTX) && alignof(MD5State) == alignof(MD5_CTX));

#undef TESSALY_STRING
#undef TESSALY_STRING2

}  // namespace platform::crypto_library

#pragma once
// What the verifier (CodeSigning.cpp) and the signer (CodeSigner.cpp) of signature records
// share: the record's signed fields, their rules and encoding, and the digest of an executable.

#include <openssl/evp.h>

#include "Platform/Libraries/CryptoLibrary.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform::codesign_detail {

using Bytes = std::vector<unsigned char>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kDigestSize = 32;
inline constexpr std::int64_t kMaxSettingsFile = 1 << 20;  // records and anchors are small

using Pkey = crypto_library::Key;
using MdCtx = crypto_library::Context;

// Sets *why (when given) and answers false.
bool setWhy(std::string* why, const std::string& text);

// SHA-256 of the file open at fd, read with pread so the descriptor's offset stays as it is;
// given up past the deadline.
bool digestDescriptor(
    int fd, Bytes& digest, std::string* why,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

Pkey publicKeyObject(const Bytes& raw);

// The signed fields, each length-prefixed so no two records encode alike.
struct RecordFields {
    std::string identifier;
    std::string team;
    std::set<std::string> certificateFields;
    std::map<std::string, std::string> subjectFields;
    Bytes digest;
    Bytes anchorKey;
    std::uint64_t size = 0;  // bytes of the executable
};

std::string canonicalEncoding(const RecordFields& r);

// The identity's rules for a record: checked by the signer and again by the verifier.
bool checkFields(const RecordFields& r, std::string* why);

}  // namespace platform::codesign_detail

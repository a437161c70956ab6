#pragma once
// The certificate keys shared by the requirement language and the signature record:
// "<which>[field.<oid>]" and "<which>[subject.<F>]", <which> being "leaf", "root" or 1..99.

#include <optional>
#include <string>
#include <string_view>

namespace platform::codesign_detail {

// "leaf", "root" or "1".."99" (no leading zero); "0" is the leaf. nullopt for anything else.
std::optional<std::string> canonicalCertificateWhich(std::string_view which);

// Dotted decimal object identifier: at least two components, digits only, none empty, no
// leading zero in a component of several digits, at most 128 bytes.
bool isValidOid(std::string_view oid);

// A subject attribute name such as "OU" or "CN": 1 to 32 ASCII letters.
bool isValidSubjectAttribute(std::string_view name);

enum class CertificateKeyKind { field, subject };

// Builds the canonical key text; nullopt when a part is not valid.
std::optional<std::string> certificateKey(std::string_view which, CertificateKeyKind kind,
                                          std::string_view name);

// True when `key` is already a canonical key of that kind.
bool isCanonicalCertificateKey(std::string_view key, CertificateKeyKind kind);

}  // namespace platform::codesign_detail

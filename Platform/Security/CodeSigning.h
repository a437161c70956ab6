#pragma once
// Code identity of executables and the requirement language that tests it.
//
// Code signing does not exist here, so an executable's identity is a detached signature record
// beside it: its identifier, team, certificate markers and the digest of its contents, signed
// with Ed25519 by a key whose public half is one of the trusted anchors. The anchors live in a
// root-owned settings file under the file-system root, never in a program. An identity is
// given only for the executable actually open (its contents are digested from the descriptor).
//
// The signature record: "<host path of the executable>.signature", an XML property list with
// exactly these keys (any other key, a missing one or a wrong type refuses the record):
//   "Format"            integer 1
//   "Identifier"        string, not empty
//   "TeamIdentifier"    string; equal to "leaf[subject.OU]" of SubjectFields, "" when it has none
//   "CertificateFields" array of strings, canonical "<which>[field.<oid>]", no repeats
//   "SubjectFields"     dictionary of canonical "<which>[subject.<F>]" to a non-empty string
//   "Size"              integer, the executable's length in bytes
//   "Digest"            data, the SHA-256 of the executable's bytes
//   "AnchorKey"         data, the 32-byte Ed25519 public key that signed the record
//   "Signature"         data, 64 bytes: Ed25519 over the canonical encoding of all the above
// <which> is "leaf", "root" or a certificate number 1..99 ("0" is written "leaf"). The record
// itself names no authority: whether its key stands for the platform's root authority comes
// from the anchors file only. The record may lie anywhere a packager likes; it is worth nothing
// without a trusted key, and it binds the bytes through the digest.
//
// The trusted anchors: kCodeSigningAnchorsPath under the file-system root, an XML or binary
// property list {"Anchors": [{"PublicKey": data(32), "PlatformRoot": bool,
// "PlatformCode": bool (optional)}]}. It is read without following links, and accepted only
// when the file and every folder from the file-system root down to it are owned by root (or,
// when the process does not run as root, by its own user) and writable by neither group nor
// others. A file that breaks any rule is refused as a whole: then nothing is trusted.
// "anchor apple generic" means signed by a PlatformRoot anchor; "anchor apple" (the platform's
// own programs) by an anchor that also carries PlatformCode.
//
// The record is opened without following a link in any component and parsed within tight
// bounds. The executable's size is compared with the record's before a byte of it is read; the
// digest is read from the open descriptor with pread (never by opening the path again, never
// moving the descriptor's offset); the file must be regular and keep its size while read.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class XPCConnection;

struct CodeIdentity {
    std::string identifier;      // e.g. "com.velmora.Klarevo"
    std::string teamIdentifier;  // the leaf certificate's subject OU
    // The record was signed by a trusted anchor standing for the platform's root authority.
    bool appleAnchor = false;
    // Certificate fields present, written as the requirement language names them:
    // "leaf[field.1.2.840.113635.100.6.1.9]", "1[field.1.2.840.113635.100.6.2.6]", ...
    std::set<std::string> certificateFields;
    // Subject fields by certificate: "leaf[subject.OU]" -> "QX7TLM4RWD".
    std::map<std::string, std::string> subjectFields;
    // The signing anchor also signs the platform's own programs ("anchor apple"); last, so
    // that positional initialisers of the fields above keep working.
    bool applePlatformCode = false;
};

// The verified identity of the executable open at `executableFd` (found by `executablePath`'s
// signature record; a host path, as XPCPeerIdentity gives it); nullopt with a reason when it
// is unsigned, altered, or not signed by a trusted anchor.
// Past the deadline the digest is given up and the executable refused.
std::optional<CodeIdentity> verifiedCodeIdentity(
    int executableFd, const std::string& executablePath, std::string* why = nullptr,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// How long the check of one peer may take.
inline constexpr std::chrono::seconds kCodeCheckTimeLimit{10};

class CodeRequirement {
  public:
    // Parses the part of the requirement language in use: "anchor apple [generic]", identifier
    // "...", certificate <which>[field.<oid>] /* exists */, certificate <which>[subject.<F>] = V,
    // "and" (binding tighter), "or", parentheses, comments.
    static std::optional<CodeRequirement> parse(const std::string& text,
                                                std::string* error = nullptr);
    bool isSatisfiedBy(const CodeIdentity& identity) const;

    struct Node;

  private:
    std::shared_ptr<const Node> root_;
};

// True when the peer of a server-side connection runs a verified executable satisfying the
// requirement text, and nothing else runs in it (peerRuntimeIsSealed). False when its identity
// cannot be obtained or verified. The check of the executable gives up after
// kCodeCheckTimeLimit.
bool peerSatisfiesRequirement(const XPCConnection& connection, const std::string& requirementText,
                              std::string* why = nullptr);

// What a peer refused by the code check is told (the reason in full goes to the service's log
// only): "no trusted anchors at <host path of the anchors file>" when no anchor can be read,
// else "code identity does not match".
std::string codeCheckRefusal();
// The same for this peer, which hears why when the only fault is that it can be changed by
// other programs of its account: "code identity does not match: the client can be changed by
// other programs", or that its program is readable by its account (kReadableProgramReason).
std::string codeCheckRefusal(const XPCConnection& connection);

// ---- anchors ----

// Logical path, under the file-system root, of the trusted anchors.
inline constexpr const char* kCodeSigningAnchorsPath = "/Library/Security/CodeSigningAnchors.plist";

// Host path of the signature record of an executable at this host path.
std::string codeSignatureRecordPath(const std::string& executablePath);

struct CodeSigningAnchor {
    std::vector<unsigned char> publicKey;  // Ed25519, 32 bytes
    bool platformRoot = false;             // "anchor apple generic"
    bool platformCode = false;             // "anchor apple" (only with platformRoot)
};

// The anchors file as it is on disk, after every ownership and format check; nullopt (with a
// reason) when it is missing or refused.
std::optional<std::vector<CodeSigningAnchor>> trustedCodeSigningAnchors(std::string* why = nullptr);

// ---- making keys, anchors files and records: the platformsigning library (CodeSigner.cpp),
// linked by the signing tool and tests, never by the root daemons ----

// XML text of an anchors file holding these anchors.
std::string codeSigningAnchorsPlist(const std::vector<CodeSigningAnchor>& anchors);

struct CodeSigningKey {
    std::vector<unsigned char> privateKey;  // Ed25519 seed, 32 bytes
    std::vector<unsigned char> publicKey;   // 32 bytes
};

std::optional<CodeSigningKey> generateCodeSigningKey(std::string* why = nullptr);
// PEM forms: PKCS #8 "PRIVATE KEY" and SubjectPublicKeyInfo "PUBLIC KEY".
std::string codeSigningPrivateKeyPem(const CodeSigningKey& key);
std::string codeSigningPublicKeyPem(const std::vector<unsigned char>& publicKey);
std::optional<CodeSigningKey> codeSigningKeyFromPem(const std::string& pem,
                                                    std::string* why = nullptr);
std::optional<std::vector<unsigned char>> codeSigningPublicKeyFromPem(const std::string& pem,
                                                                      std::string* why = nullptr);

// Writes the signature record of the executable at host path `executablePath`: its current
// bytes, identifier, team, certificate and subject fields of `identity` (appleAnchor and
// applePlatformCode are ignored: the anchors file decides them). False with a reason when the
// identity breaks the record's rules or the file cannot be read or the record written.
bool signExecutable(const std::string& executablePath, const CodeIdentity& identity,
                    const CodeSigningKey& key, std::string* why = nullptr);

}  // namespace platform

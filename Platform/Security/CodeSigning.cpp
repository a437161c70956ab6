// Signature records, trusted anchors and their check (see CodeSigning.h for the formats).

#include "Platform/Security/CodeSigning.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Security/CodeRequirementKeys.h"
#include "Platform/Security/PeerRuntime.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {

namespace {

using Bytes = std::vector<unsigned char>;
using codesign_detail::CertificateKeyKind;

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kDigestSize = 32;
constexpr off_t kMaxSettingsFile = 1 << 20;  // records and anchors are a few hundred bytes
constexpr const char* kEncodingTag = "tessaly-code-signature-1";

bool setWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

int failedOpen(std::string* why, const std::string& text) {
    setWhy(why, text);
    return -1;
}

struct FdCloser {
    int fd = -1;
    explicit FdCloser(int f) : fd(f) {}
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Whole contents of an open regular file of bounded size.
bool readSmallFile(int fd, std::string& out, std::string* why) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return setWhy(why, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return setWhy(why, "not a regular file");
    if (st.st_size > kMaxSettingsFile) return setWhy(why, "too large");
    out.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return setWhy(why, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != out.size()) return setWhy(why, "changed while read");
    return true;
}

using Clock = std::chrono::steady_clock;

// SHA-256 of the file open at fd, read with pread so the descriptor's offset stays as it is;
// given up past the deadline.
bool digestDescriptor(int fd, Bytes& digest, std::string* why,
                      Clock::time_point deadline = Clock::time_point::max()) {
    struct stat before;
    if (::fstat(fd, &before) != 0) return setWhy(why, std::strerror(errno));
    if (!S_ISREG(before.st_mode)) return setWhy(why, "the executable is not a regular file");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return setWhy(why, "digest unavailable");
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return setWhy(why, std::string("reading the executable: ") + std::strerror(errno));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return setWhy(why, "digest failed");
        offset += n;
        if (Clock::now() > deadline)
            return setWhy(why, "the check of the executable took too long");
    }
    struct stat after;
    if (::fstat(fd, &after) != 0) return setWhy(why, std::strerror(errno));
    if (offset != before.st_size || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return setWhy(why, "the executable changed while it was read");
    digest.assign(kDigestSize, 0);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != kDigestSize)
        return setWhy(why, "digest failed");
    return true;
}

Pkey publicKeyObject(const Bytes& raw) {
    if (raw.size() != kKeySize) return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

Pkey privateKeyObject(const Bytes& seed) {
    if (seed.size() != kKeySize) return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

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

void appendChunk(std::string& out, const void* data, size_t size) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((static_cast<std::uint32_t>(size) >> shift) & 0xff));
    out.append(static_cast<const char*>(data), size);
}
void appendChunk(std::string& out, const std::string& s) {
    appendChunk(out, s.data(), s.size());
}
void appendChunk(std::string& out, const Bytes& b) {
    appendChunk(out, b.data(), b.size());
}

std::string canonicalEncoding(const RecordFields& r) {
    std::string out(kEncodingTag);
    out.push_back('\0');
    appendChunk(out, r.identifier);
    appendChunk(out, r.team);
    appendChunk(out, r.digest);
    appendChunk(out, r.anchorKey);
    appendChunk(out, std::to_string(r.size));
    appendChunk(out, std::to_string(r.certificateFields.size()));
    for (const auto& f : r.certificateFields) appendChunk(out, f);
    appendChunk(out, std::to_string(r.subjectFields.size()));
    for (const auto& [k, v] : r.subjectFields) {
        appendChunk(out, k);
        appendChunk(out, v);
    }
    return out;
}

bool validText(const std::string& s) {
    if (s.empty() || s.size() > 1024) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The identity's rules for a record: checked by the signer and again by the verifier.
bool checkFields(const RecordFields& r, std::string* why) {
    if (!validText(r.identifier)) return setWhy(why, "the identifier is empty or malformed");
    if (!r.team.empty() && !validText(r.team)) return setWhy(why, "the team is malformed");
    for (const auto& f : r.certificateFields)
        if (!codesign_detail::isCanonicalCertificateKey(f, CertificateKeyKind::field))
            return setWhy(why, "malformed certificate field \"" + f + "\"");
    for (const auto& [k, v] : r.subjectFields) {
        if (!codesign_detail::isCanonicalCertificateKey(k, CertificateKeyKind::subject))
            return setWhy(why, "malformed subject field \"" + k + "\"");
        if (!validText(v)) return setWhy(why, "malformed value of " + k);
    }
    auto ou = r.subjectFields.find("leaf[subject.OU]");
    std::string leafOU = ou == r.subjectFields.end() ? std::string() : ou->second;
    if (leafOU != r.team) return setWhy(why, "the team differs from the leaf subject OU");
    return true;
}

const PlistData* dataOf(const PlistDict& d, const char* key, size_t size) {
    const PlistValue* v = d.find(key);
    const PlistData* data = v ? v->asData() : nullptr;
    return data && data->bytes.size() == size ? data : nullptr;
}

bool parseRecord(const std::string& bytes, RecordFields& r, Bytes& signature, std::string* why) {
    // A record is one dictionary of a few fields: anything much larger is not one.
    PlistLimits limits;
    limits.maxDepth = 4;
    limits.maxNodes = 4096;
    limits.maxBytes = static_cast<size_t>(kMaxSettingsFile);
    auto plist = parsePlist(bytes, nullptr, limits);
    const PlistDict* d = plist ? plist->asDict() : nullptr;
    if (!d) return setWhy(why, "the signature record is not a property list dictionary");
    static const std::set<std::string> known = {
        "Format", "Identifier", "TeamIdentifier", "CertificateFields", "SubjectFields",
        "Size",   "Digest",     "AnchorKey",      "Signature"};
    for (const auto& key : d->keys())
        if (!known.count(key)) return setWhy(why, "unknown key \"" + key + "\" in the record");
    const PlistValue* format = d->find("Format");
    if (!format || !format->asInteger() || *format->asInteger() != 1)
        return setWhy(why, "unknown signature record format");
    const PlistValue* identifier = d->find("Identifier");
    const PlistValue* team = d->find("TeamIdentifier");
    const PlistValue* fields = d->find("CertificateFields");
    const PlistValue* subjects = d->find("SubjectFields");
    if (!identifier || !identifier->asString() || !team || !team->asString() || !fields ||
        !fields->asArray() || !subjects || !subjects->asDict())
        return setWhy(why, "the signature record lacks a field or has one of the wrong type");
    const PlistValue* size = d->find("Size");
    if (!size || !size->asInteger() || *size->asInteger() < 0)
        return setWhy(why, "the signature record has no size of the executable");
    r.size = static_cast<std::uint64_t>(*size->asInteger());
    r.identifier = *identifier->asString();
    r.team = *team->asString();
    for (const auto& f : *fields->asArray()) {
        if (!f.asString()) return setWhy(why, "a certificate field is not a string");
        if (!r.certificateFields.insert(*f.asString()).second)
            return setWhy(why, "a certificate field is repeated");
    }
    for (const auto& [k, v] : *subjects->asDict()) {
        if (!v.asString()) return setWhy(why, "a subject field is not a string");
        if (!r.subjectFields.emplace(k, *v.asString()).second)
            return setWhy(why, "a subject field is repeated");
    }
    const PlistData* digest = dataOf(*d, "Digest", kDigestSize);
    const PlistData* anchor = dataOf(*d, "AnchorKey", kKeySize);
    const PlistData* sig = dataOf(*d, "Signature", kSignatureSize);
    if (!digest || !anchor || !sig)
        return setWhy(why, "the record's digest, key or signature is missing or malformed");
    r.digest = digest->bytes;
    r.anchorKey = anchor->bytes;
    signature = sig->bytes;
    return checkFields(r, why);
}

bool verifySignature(const Bytes& publicKey, const std::string& message, const Bytes& signature) {
    Pkey key = publicKeyObject(publicKey);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || signature.size() != kSignatureSize) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

bool ownedSafely(const struct stat& st) {
    uid_t self = ::geteuid();
    bool owner = st.st_uid == 0 || (self != 0 && st.st_uid == self);
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the anchors file from the file-system root down, one component at a time, never
// following a link, checking owner and mode of every step.
int openAnchorsFile(std::string* why) {
    std::string root = fileSystemRoot();
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failedOpen(why, "cannot open the file-system root");
    std::string logical = kCodeSigningAnchorsPath;
    std::string walked;
    size_t start = 1;
    for (;;) {
        struct stat st;
        if (::fstat(dir, &st) != 0 || !ownedSafely(st)) {
            ::close(dir);
            return failedOpen(why, "the folder \"" + (walked.empty() ? "/" : walked) +
                                       "\" of the anchors is not root's or is writable by others");
        }
        size_t slash = logical.find('/', start);
        std::string name =
            logical.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        walked += "/" + name;
        bool last = slash == std::string::npos;
        int flags =
            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
        int next = ::openat(dir, name.c_str(), flags);
        int err = errno;
        ::close(dir);
        if (next < 0) {
            return failedOpen(
                why, "cannot open \"" + walked +
                         "\": " + (err == ELOOP ? "it is a symbolic link" : std::strerror(err)));
        }
        if (last) {
            if (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode) || !ownedSafely(st)) {
                ::close(next);
                return failedOpen(why,
                                  "the anchors file is not a regular file of root's that "
                                  "only root may write");
            }
            return next;
        }
        dir = next;
        start = slash + 1;
    }
}

std::optional<std::vector<CodeSigningAnchor>> parseAnchors(const std::string& bytes,
                                                           std::string* why) {
    auto refuse = [&](const std::string& text) {
        setWhy(why, "anchors file refused: " + text);
        return std::nullopt;
    };
    PlistLimits limits;
    limits.maxDepth = 8;
    limits.maxBytes = static_cast<size_t>(kMaxSettingsFile);
    auto plist = parsePlist(bytes, nullptr, limits);
    const PlistDict* d = plist ? plist->asDict() : nullptr;
    if (!d) return refuse("not a property list dictionary");
    if (d->size() != 1 || !d->find("Anchors") || !d->find("Anchors")->asArray())
        return refuse("it must hold exactly an \"Anchors\" array");
    std::vector<CodeSigningAnchor> anchors;
    for (const auto& entry : *d->find("Anchors")->asArray()) {
        const PlistDict* a = entry.asDict();
        if (!a) return refuse("an anchor is not a dictionary");
        for (const auto& key : a->keys())
            if (key != "PublicKey" && key != "PlatformRoot" && key != "PlatformCode")
                return refuse("unknown key \"" + key + "\"");
        const PlistData* key = dataOf(*a, "PublicKey", kKeySize);
        const PlistValue* root = a->find("PlatformRoot");
        const PlistValue* code = a->find("PlatformCode");
        if (!key || !publicKeyObject(key->bytes)) return refuse("a public key is malformed");
        if (!root || !root->asBool()) return refuse("an anchor lacks PlatformRoot");
        if (code && !code->asBool()) return refuse("PlatformCode is not a boolean");
        CodeSigningAnchor anchor;
        anchor.publicKey = key->bytes;
        anchor.platformRoot = *root->asBool();
        anchor.platformCode = code && *code->asBool();
        if (anchor.platformCode && !anchor.platformRoot)
            return refuse("PlatformCode without PlatformRoot");
        for (const auto& other : anchors)
            if (other.publicKey == anchor.publicKey) return refuse("a key is listed twice");
        anchors.push_back(std::move(anchor));
    }
    return anchors;
}


}  // namespace

std::string codeSignatureRecordPath(const std::string& executablePath) {
    return executablePath + ".signature";
}

std::optional<std::vector<CodeSigningAnchor>> trustedCodeSigningAnchors(std::string* why) {
    int fd = openAnchorsFile(why);
    if (fd < 0) return std::nullopt;
    FdCloser closer(fd);
    std::string bytes, readWhy;
    if (!readSmallFile(fd, bytes, &readWhy)) {
        setWhy(why, "anchors file refused: " + readWhy);
        return std::nullopt;
    }
    return parseAnchors(bytes, why);
}

std::string codeSigningAnchorsPlist(const std::vector<CodeSigningAnchor>& anchors) {
    PlistArray list;
    for (const auto& a : anchors) {
        PlistDict d;
        d.set("PublicKey",
              PlistData{std::vector<std::uint8_t>(a.publicKey.begin(), a.publicKey.end())});
        d.set("PlatformRoot", a.platformRoot);
        if (a.platformCode) d.set("PlatformCode", true);
        list.push_back(std::move(d));
    }
    PlistDict root;
    root.set("Anchors", std::move(list));
    return serializePlist(PlistValue(std::move(root)), PlistFormat::XML).value_or("");
}

std::optional<CodeIdentity> verifiedCodeIdentity(int executableFd,
                                                 const std::string& executablePath,
                                                 std::string* why,
                                                 std::chrono::steady_clock::time_point deadline) {
    auto refuse = [&](const std::string& text) {
        setWhy(why, text);
        return std::nullopt;
    };
    if (executableFd < 0 || executablePath.empty()) return refuse("the executable is unknown");
    std::string anchorsWhy;
    auto anchors = trustedCodeSigningAnchors(&anchorsWhy);
    if (!anchors) return refuse(anchorsWhy);

    std::string recordPath = codeSignatureRecordPath(executablePath);
    int rfd = openWithoutLinks(recordPath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (rfd < 0) {
        int err = errno;
        return refuse(err == ENOENT ? "unsigned: no signature record"
                                    : std::string("signature record: ") +
                                          (err == ELOOP ? "reached through a symbolic link"
                                                        : std::strerror(err)));
    }
    std::string bytes, readWhy;
    {
        FdCloser closer(rfd);
        if (!readSmallFile(rfd, bytes, &readWhy)) return refuse("signature record: " + readWhy);
    }
    RecordFields record;
    Bytes signature;
    std::string recordWhy;
    if (!parseRecord(bytes, record, signature, &recordWhy)) return refuse(recordWhy);

    const CodeSigningAnchor* anchor = nullptr;
    for (const auto& a : *anchors)
        if (a.publicKey == record.anchorKey) anchor = &a;
    if (!anchor) return refuse("signed by a key that is not a trusted anchor");
    if (!verifySignature(anchor->publicKey, canonicalEncoding(record), signature))
        return refuse("the signature does not match the record");

    // A file of another size cannot match: refused before a byte of it is read.
    struct stat st;
    if (::fstat(executableFd, &st) != 0 || !S_ISREG(st.st_mode))
        return refuse("the executable is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) != record.size)
        return refuse("the executable's size differs from its signature record");

    Bytes digest;
    std::string digestWhy;
    if (!digestDescriptor(executableFd, digest, &digestWhy, deadline)) return refuse(digestWhy);
    if (CRYPTO_memcmp(digest.data(), record.digest.data(), kDigestSize) != 0)
        return refuse("the executable was altered after signing (digest mismatch)");

    CodeIdentity identity;
    identity.identifier = record.identifier;
    identity.teamIdentifier = record.team;
    identity.appleAnchor = anchor->platformRoot;
    identity.applePlatformCode = anchor->platformRoot && anchor->platformCode;
    identity.certificateFields = std::move(record.certificateFields);
    identity.subjectFields = std::move(record.subjectFields);
    return identity;
}

bool peerSatisfiesRequirement(const XPCConnection& connection, const std::string& requirementText,
                              std::string* why) {
    std::string parseError;
    auto requirement = CodeRequirement::parse(requirementText, &parseError);
    if (!requirement) return setWhy(why, "the requirement does not parse: " + parseError);
    auto peer = connection.peerIdentity();
    int fd = connection.peerExecutableDescriptor();
    if (!peer || fd < 0 || peer->executablePath.empty())
        return setWhy(why, "the peer's executable is unknown");
    std::string identityWhy;
    auto identity = verifiedCodeIdentity(fd, peer->executablePath, &identityWhy,
                                         std::chrono::steady_clock::now() + kCodeCheckTimeLimit);
    if (!identity) return setWhy(why, identityWhy);
    if (!requirement->isSatisfiedBy(*identity))
        return setWhy(why, "\"" + identity->identifier + "\" does not satisfy the requirement");
    // Signed bytes prove nothing of a process that loads other code or is steered by a tracer.
    if (!peerRuntimeIsSealed(connection, why)) return false;
    if (why) why->clear();
    return true;
}

// ---- keys and signing ----

std::optional<CodeSigningKey> generateCodeSigningKey(std::string* why) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        setWhy(why, "key generation failed");
        return std::nullopt;
    }
    Pkey key(raw);
    CodeSigningKey out;
    out.privateKey.assign(kKeySize, 0);
    out.publicKey.assign(kKeySize, 0);
    size_t privLen = kKeySize, pubLen = kKeySize;
    if (EVP_PKEY_get_raw_private_key(key.get(), out.privateKey.data(), &privLen) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), out.publicKey.data(), &pubLen) != 1 ||
        privLen != kKeySize || pubLen != kKeySize) {
        setWhy(why, "key generation failed");
        return std::nullopt;
    }
    return out;
}

namespace {

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string codeSigningPrivateKeyPem(const CodeSigningKey& key) {
    Pkey pkey = privateKeyObject(key.privateKey);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!pkey || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return "";
    return bioText(bio.get());
}

std::string codeSigningPublicKeyPem(const std::vector<unsigned char>& publicKey) {
    Pkey pkey = publicKeyObject(publicKey);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!pkey || !bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) return "";
    return bioText(bio.get());
}

std::optional<CodeSigningKey> codeSigningKeyFromPem(const std::string& pem, std::string* why) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    CodeSigningKey out;
    out.privateKey.assign(kKeySize, 0);
    out.publicKey.assign(kKeySize, 0);
    size_t privLen = kKeySize, pubLen = kKeySize;
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(pkey.get(), out.privateKey.data(), &privLen) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), out.publicKey.data(), &pubLen) != 1) {
        setWhy(why, "not an Ed25519 private key");
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<unsigned char>> codeSigningPublicKeyFromPem(const std::string& pem,
                                                                      std::string* why) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    Bytes out(kKeySize, 0);
    size_t len = kKeySize;
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != kKeySize) {
        setWhy(why, "not an Ed25519 public key");
        return std::nullopt;
    }
    return out;
}

bool signExecutable(const std::string& executablePath, const CodeIdentity& identity,
                    const CodeSigningKey& key, std::string* why) {
    RecordFields r;
    r.identifier = identity.identifier;
    r.team = identity.teamIdentifier;
    r.certificateFields = identity.certificateFields;
    r.subjectFields = identity.subjectFields;
    if (!checkFields(r, why)) return false;
    Pkey pkey = privateKeyObject(key.privateKey);
    if (!pkey) return setWhy(why, "the signing key is malformed");
    r.anchorKey.assign(kKeySize, 0);
    size_t pubLen = kKeySize;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), r.anchorKey.data(), &pubLen) != 1)
        return setWhy(why, "the signing key is malformed");

    int fd = ::open(executablePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return setWhy(why, executablePath + ": " + std::strerror(errno));
    {
        FdCloser closer(fd);
        if (!digestDescriptor(fd, r.digest, why)) return false;
        struct stat st;
        if (::fstat(fd, &st) != 0) return setWhy(why, executablePath + ": " + std::strerror(errno));
        r.size = static_cast<std::uint64_t>(st.st_size);
    }

    std::string message = canonicalEncoding(r);
    Bytes signature(kSignatureSize, 0);
    size_t sigLen = kSignatureSize;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &sigLen,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        sigLen != kSignatureSize)
        return setWhy(why, "signing failed");

    PlistDict d;
    d.set("Format", 1);
    d.set("Identifier", r.identifier);
    d.set("TeamIdentifier", r.team);
    PlistArray fields;
    for (const auto& f : r.certificateFields) fields.emplace_back(f);
    d.set("CertificateFields", std::move(fields));
    PlistDict subjects;
    for (const auto& [k, v] : r.subjectFields) subjects.set(k, v);
    d.set("SubjectFields", std::move(subjects));
    d.set("Size", static_cast<Int64>(r.size));
    d.set("Digest", PlistData{std::vector<std::uint8_t>(r.digest.begin(), r.digest.end())});
    d.set("AnchorKey",
          PlistData{std::vector<std::uint8_t>(r.anchorKey.begin(), r.anchorKey.end())});
    d.set("Signature", PlistData{std::vector<std::uint8_t>(signature.begin(), signature.end())});
    auto text = serializePlist(PlistValue(std::move(d)), PlistFormat::XML);
    if (!text) return setWhy(why, "cannot encode the record");

    // Written beside the executable under a temporary name, then renamed over the old record.
    std::string recordPath = codeSignatureRecordPath(executablePath);
    std::string temporary = recordPath + ".new" + std::to_string(::getpid());
    guardMutation(temporary);
    guardMutation(recordPath);
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return setWhy(why, temporary + ": " + std::strerror(errno));
    size_t written = 0;
    bool ok = true;
    while (written < text->size()) {
        ssize_t n = ::write(out, text->data() + written, text->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    int err = errno;
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temporary.c_str(), recordPath.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return setWhy(why, recordPath + ": " + std::strerror(err));
    }
    return true;
}

}  // namespace platform

// Making signing keys, their PEM forms, anchors files and signature records: the build's
// signing tool and tests link this; the root daemons, which only verify, do not.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/Security/CodeSigningRecord.h"

namespace platform {

namespace {

using namespace codesign_detail;

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The result is null for a seed of the wrong length or one OpenSSL refuses, so callers test it
// before use.
Pkey privateKeyObject(const Bytes& seed) {
    if (seed.size() != kKeySize) return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// data points into memory the BIO owns, so the text is copied while the BIO is still alive. An
// empty BIO gives an empty string.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Writes one dictionary per anchor, in the order given. PlatformRoot is always present,
// PlatformCode only when true, so a reader has to take its absence for false. The result is empty
// when the list cannot be encoded.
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

std::optional<CodeSigningKey> generateCodeSigningKey(std::string* why) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        setWhy(why, "key generation failed");
        return std::nullopt;
    }
    // From here on the key object belongs to Pkey, which covers the early return below.
    Pkey key(raw);
    CodeSigningKey out;
    out.privateKey.assign(kKeySize, 0);
    out.publicKey.assign(kKeySize, 0);
    // The lengths go in as the room available and come back as the bytes written, hence the
    // comparison with kKeySize afterwards.
    size_t privLen = kKeySize, pubLen = kKeySize;
    if (EVP_PKEY_get_raw_private_key(key.get(), out.privateKey.data(), &privLen) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), out.publicKey.data(), &pubLen) != 1 ||
        privLen != kKeySize || pubLen != kKeySize) {
        setWhy(why, "key generation failed");
        return std::nullopt;
    }
    return out;
}

// Builds the key from privateKey alone; publicKey is not read. No cipher is passed, so the PEM
// text holds the private key unencrypted and has to be kept as secret as the key itself. Failure
// gives an empty string.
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

// The public half is derived from the private key that was read, so the two halves of the result
// belong together.
std::optional<CodeSigningKey> codeSigningKeyFromPem(const std::string& pem, std::string* why) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    CodeSigningKey out;
    out.privateKey.assign(kKeySize, 0);
    out.publicKey.assign(kKeySize, 0);
    size_t privLen = kKeySize, pubLen = kKeySize;
    // PEM can carry other key types, such as RSA, so the type is tested before the raw bytes are
    // asked for.
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(pkey.get(), out.privateKey.data(), &privLen) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), out.publicKey.data(), &pubLen) != 1) {
        setWhy(why, "not an Ed25519 private key");
        return std::nullopt;
    }
    return out;
}

// Expects a "PUBLIC KEY" block; the PEM text of a private key is refused rather than reduced to
// its public half.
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

// Checks the fields, measures the executable, signs the canonical encoding of both and writes the
// result as a property list beside the executable, which is itself only read. The appleAnchor and
// applePlatformCode flags of identity are not copied into the record.
bool signExecutable(const std::string& executablePath, const CodeIdentity& identity,
                    const CodeSigningKey& key, std::string* why) {
    RecordFields r;
    r.identifier = identity.identifier;
    r.team = identity.teamIdentifier;
    r.certificateFields = identity.certificateFields;
    r.subjectFields = identity.subjectFields;
    // Comes before any file is opened, so an identity with unacceptable fields leaves an existing
    // record untouched.
    if (!checkFields(r, why)) return false;
    Pkey pkey = privateKeyObject(key.privateKey);
    if (!pkey) return setWhy(why, "the signing key is malformed");
    // Derived from the private key, not copied from key.publicKey, so the key in the record is the
    // one that matches the signature even if the caller's pair does not.
    r.anchorKey.assign(kKeySize, 0);
    size_t pubLen = kKeySize;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), r.anchorKey.data(), &pubLen) != 1)
        return setWhy(why, "the signing key is malformed");

    {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and
        // O_NOCTTY keeps a terminal from becoming the controlling one. The block closes the
        // descriptor before signing starts.
        UniqueFd fd(::open(executablePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) return setWhy(why, executablePath + ": " + std::strerror(errno));
        if (!digestDescriptor(fd.get(), r.digest, why)) return false;
        // Asked of the same descriptor that was digested, so size and digest describe one file
        // even if the path is replaced meanwhile.
        auto st = statOf(fd.get());
        if (!st) return setWhy(why, executablePath + ": " + std::strerror(st.errorNumber()));
        r.size = static_cast<std::uint64_t>(st->size);
    }

    // r has to be complete by now: a field changed after this line would differ from what was
    // signed.
    std::string message = canonicalEncoding(r);
    Bytes signature(kSignatureSize, 0);
    size_t sigLen = kSignatureSize;
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 hashes internally; OpenSSL offers it only as a
    // one-shot call over the whole message, so there is no update step.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &sigLen,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        sigLen != kSignatureSize)
        return setWhy(why, "signing failed");

    // The values are taken from r, the struct that was signed, not from identity. Signature comes
    // last and is not part of the signed message.
    PlistDict d;
    d.set("Format", 1);
    d.set("Identifier", r.identifier);
    d.set("TeamIdentifier", r.team);
    PlistArray fields;
    for (const auto& f : r.certificateFields) fields.emplace_back(f);
    d.set("CertificateFields", std::move(fields));
    PlistDict subjects;
    // The keys are certificate keys such as leaf[subject.OU], each with its expected text.
    for (const auto& [k, v] : r.subjectFields) subjects.set(k, v);
    d.set("SubjectFields", std::move(subjects));
    d.set("Size", static_cast<Int64>(r.size));
    d.set("Digest", PlistData{std::vector<std::uint8_t>(r.digest.begin(), r.digest.end())});
    d.set("AnchorKey",
          PlistData{std::vector<std::uint8_t>(r.anchorKey.begin(), r.anchorKey.end())});
    d.set("Signature", PlistData{std::vector<std::uint8_t>(signature.begin(), signature.end())});
    auto text = serializePlist(PlistValue(std::move(d)), PlistFormat::XML);
    if (!text) return setWhy(why, "cannot encode the record");

    // Replaces the old record beside the executable (a host path: the build signs its own
    // outputs, which need not lie under a test's root).
    std::string recordPath = codeSignatureRecordPath(executablePath);
    std::string folder(parentFolder(recordPath));
    // A bare name lies in the working folder. (Assigned as a character: GCC 12 at -O2 warns
    // falsely of the one-character literal's copy.)
    if (folder.empty()) folder.assign(1, '.');
    // The folder is opened first, and the record is then replaced by its bare name relative to
    // that descriptor.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return setWhy(why, recordPath + ": " + std::strerror(errno));
    ReplaceOptions options;
    // Everyone may read the record, only its owner may write it.
    options.mode = 0644;
    auto written = replaceFileAt(dir.get(), std::string(lastComponent(recordPath)), *text, options);
    if (!written) return setWhy(why, recordPath + ": " + std::strerror(written.errorNumber()));
    return true;
}

}  // namespace platform

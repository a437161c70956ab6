// Signature records, trusted anchors and their check (see CodeSigning.h for the formats).
// Making keys and records is CodeSigner.cpp, which the root daemons do not link.

#include "Platform/Security/CodeSigning.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Security/CodeRequirementKeys.h"
#include "Platform/Security/CodeSigningRecord.h"
#include "Platform/Security/PeerRuntime.h"
#include "Platform/XPC/XPCConnection.h"

namespace platform {

namespace {

using namespace codesign_detail;

// Whole contents of an open regular file of bounded size.
bool readSmallFile(int fd, std::string& out, std::string* why) {
    // Type and size are taken from the open descriptor, so they describe the very file read below.
    // A size of exactly kMaxSettingsFile (1 << 20, or 1048576 bytes) still passes.
    struct stat st;
    if (::fstat(fd, &st) != 0) return setWhy(why, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return setWhy(why, "not a regular file");
    if (st.st_size > kMaxSettingsFile) return setWhy(why, "too large");
    out.assign(static_cast<size_t>(st.st_size), '\0');
    // pread may return less than asked, so each round asks for the rest: in a file of 3000 bytes,
    // a first read of 2000 is followed by one of 1000 at offset 2000. End of file before the
    // buffer is full means the file shrank after fstat, and the test after the loop refuses it.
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

// Null stands for a missing key, a value that is not data and a wrong length alike, so callers
// make one test and can then rely on the exact size.
const PlistData* dataOf(const PlistDict& d, const char* key, size_t size) {
    const PlistValue* v = d.find(key);
    const PlistData* data = v ? v->asData() : nullptr;
    return data && data->bytes.size() == size ? data : nullptr;
}

// Fills r and signature as it goes, so after a false return they may be half filled and must not
// be used. Success means only that the record is well formed: the caller still has to match its
// key to an anchor and verify the signature.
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
    // canonicalEncoding covers only known fields, so an extra key would sit in the record without
    // being signed; refusing it keeps such content out.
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
    // The sign is tested before the cast: -1 as an unsigned 64-bit number would become
    // 18446744073709551615.
    if (!size || !size->asInteger() || *size->asInteger() < 0)
        return setWhy(why, "the signature record has no size of the executable");
    r.size = static_cast<std::uint64_t>(*size->asInteger());
    r.identifier = *identifier->asString();
    r.team = *team->asString();
    for (const auto& f : *fields->asArray()) {
        if (!f.asString()) return setWhy(why, "a certificate field is not a string");
        // The set would silently drop a repeat, and a record listing a field twice would then
        // encode like one listing it once; a failed insert is therefore a refusal.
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

// Ed25519 hashes the message itself, so the init call gets no digest and the message goes in
// whole. Only a result of 1 is a match; a mismatch and an error both end as false.
bool verifySignature(const Bytes& publicKey, const std::string& message, const Bytes& signature) {
    const auto& crypto = crypto_library::functions();
    Pkey key = publicKeyObject(publicKey);
    MdCtx ctx(crypto.contextNew());
    if (!key || !ctx || signature.size() != kSignatureSize) return false;
    if (crypto.verifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return crypto.verify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
}

// With effective uid 501, owners 0 and 501 pass and 502 fails; with effective uid 0, only owner 0
// passes. The mode test applies to every owner, root included.
bool ownedSafely(const FileStatus& st) {
    uid_t self = ::geteuid();
    bool owner = st.owner == 0 || (self != 0 && st.owner == self);
    return owner && !st.writableByGroupOrOthers();
}

// Opens the anchors file from the file-system root down, one component at a time, never
// following a link, checking owner and mode of every step.
UniqueFd openAnchorsFile(std::string* why) {
    const std::string logical = kCodeSigningAnchorsPath;
    WalkOptions options;
    options.check = [](const WalkStep& step, std::string* w) {
        if (ownedSafely(step.status)) return true;
        *w = "the folder \"" + step.path +
             "\" of the anchors is not root's or is writable by others";
        return false;
    };
    auto dir = walkNoFollow(std::string(parentFolder(logical)), options);
    if (!dir) {
        setWhy(why, dir.error().text);
        return {};
    }
    std::string name(lastComponent(logical));
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name, since the type is known only
    // after statOf; O_NOCTTY keeps a terminal device from becoming the controlling one.
    auto file = openAt(dir->get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        int err = file.errorNumber();
        setWhy(why, "cannot open \"" + logical +
                        "\": " + (err == ELOOP ? "it is a symbolic link" : std::strerror(err)));
        return {};
    }
    // The walk covered the folders only, so the file gets its own check. Using the descriptor
    // means the file judged is the one later read, even if the name is replaced meanwhile.
    auto st = statOf(file->get());
    if (!st || !st->isRegular() || !ownedSafely(*st)) {
        setWhy(why, "the anchors file is not a regular file of root's that only root may write");
        return {};
    }
    return std::move(*file);
}

// Stops at the first fault and drops the anchors gathered so far: a good entry followed by one
// with a bad key yields nullopt, not one anchor. An empty array is no fault and yields an empty
// list, which no record's key can match.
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
        // Keys must be unique because verifiedCodeIdentity takes the flags from the entry whose
        // key matches: two entries with one key and different flags would let their order in the
        // file decide.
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

// Reads and checks the file anew on each call and keeps nothing, so a changed anchors file counts
// from the next check on.
std::optional<std::vector<CodeSigningAnchor>> trustedCodeSigningAnchors(std::string* why) {
    UniqueFd fd = openAnchorsFile(why);
    if (!fd) return std::nullopt;
    std::string bytes, readWhy;
    if (!readSmallFile(fd.get(), bytes, &readWhy)) {
        setWhy(why, "anchors file refused: " + readWhy);
        return std::nullopt;
    }
    return parseAnchors(bytes, why);
}

// Goes from trust to bytes: anchors, record, signature, size, digest. Apart from picking the key,
// no field of the record may be relied on before the signature holds. The digest comes last
// because it alone reads the whole executable. The path serves only to find the record; the
// executable's bytes come from executableFd, which is left open.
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
    UniqueFd rfd(openWithoutLinks(recordPath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!rfd) {
        // errno is copied at once because building the message could change it. ENOENT gets its
        // own text, since a program with no record is unsigned rather than damaged.
        int err = errno;
        return refuse(err == ENOENT ? "unsigned: no signature record"
                                    : std::string("signature record: ") +
                                          (err == ELOOP ? "reached through a symbolic link"
                                                        : std::strerror(err)));
    }
    std::string bytes, readWhy;
    if (!readSmallFile(rfd.get(), bytes, &readWhy)) return refuse("signature record: " + readWhy);
    rfd.reset();
    RecordFields record;
    Bytes signature;
    std::string recordWhy;
    if (!parseRecord(bytes, record, signature, &recordWhy)) return refuse(recordWhy);

    // The key in the record only selects an entry; the flags used later come from the entry
    // itself. The pointer refers into *anchors, which must stay unchanged until the identity is
    // built.
    const CodeSigningAnchor* anchor = nullptr;
    for (const auto& a : *anchors)
        if (a.publicKey == record.anchorKey) anchor = &a;
    if (!anchor) return refuse("signed by a key that is not a trusted anchor");
    // Until this passes, the record's size and digest are unproven. The message is rebuilt from
    // the parsed fields, so the layout of the property list has no effect on the result.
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
    // Both sides are kDigestSize long here: digestDescriptor sizes its result and dataOf checked
    // the record's, so the compare stays within both buffers.
    if (crypto_library::functions().constantTimeCompare(digest.data(), record.digest.data(),
                                                        kDigestSize) != 0)
        return refuse("the executable was altered after signing (digest mismatch)");

    CodeIdentity identity;
    // The two apple flags come from the anchor and the rest from the signed record, so a record
    // cannot raise its own standing.
    identity.identifier = record.identifier;
    identity.teamIdentifier = record.team;
    identity.appleAnchor = anchor->platformRoot;
    identity.applePlatformCode = anchor->platformRoot && anchor->platformCode;
    identity.certificateFields = std::move(record.certificateFields);
    identity.subjectFields = std::move(record.subjectFields);
    return identity;
}

std::string codeCheckRefusal() {
    if (!trustedCodeSigningAnchors())
        return "no trusted anchors at " + toHostPath(kCodeSigningAnchorsPath);
    return "code identity does not match";
}

// Adds at most one cause, with the changeable client taking precedence over the readable program.
// The anchors are tested again so that no cause is attached when there are none to check against.
std::string codeCheckRefusal(const XPCConnection& connection) {
    std::string text = codeCheckRefusal();
    if (trustedCodeSigningAnchors() && peerCanBeChangedByOthers(connection))
        text += std::string(": ") + kChangeableClientReason;
    else if (trustedCodeSigningAnchors() && peerProgramIsReadableByItsAccount(connection))
        text += std::string(": ") + kReadableProgramReason;
    return text;
}

// The requirement is parsed before the peer is looked at, so a malformed text fails for every peer
// alike. Identity, requirement and runtime must all pass.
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
    // The limit becomes a fixed point in time here, so it covers the digest as a whole and not
    // each read.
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

}  // namespace platform

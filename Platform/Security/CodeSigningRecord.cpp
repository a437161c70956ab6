/*
 * Holds the rules that give a signature record its meaning. checkFields decides whether the fields
 * are acceptable, canonicalEncoding turns them into the one message that is signed, and
 * digestDescriptor supplies the SHA-256 that ties this message to an executable's bytes. No state
 * is kept between calls, and failures come back as a false or null result. Any change to the
 * encoding makes signatures already issued fail.
 */
#include "Platform/Security/CodeSigningRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Security/CodeRequirementKeys.h"

namespace platform::codesign_detail {

namespace {

constexpr const char* kEncodingTag = "tessaly-code-signature-1";

// Writes a four-byte big-endian length before the bytes: 300 gives 00 00 01 2c. The prefix keeps
// "ab", "c" from encoding like "a", "bc".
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

// The limit counts bytes, not characters. The loop variable must be unsigned: as a signed char,
// UTF-8 bytes from 0x80 up would be negative and fail the control-character test.
bool validText(const std::string& s) {
    if (s.empty() || s.size() > 1024) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

bool setWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

using Clock = std::chrono::steady_clock;

bool digestDescriptor(int fd, Bytes& digest, std::string* why, Clock::time_point deadline) {
    struct stat before;
    if (::fstat(fd, &before) != 0) return setWhy(why, std::strerror(errno));
    if (!S_ISREG(before.st_mode)) return setWhy(why, "the executable is not a regular file");
    const auto& crypto = crypto_library::functions();
    MdCtx ctx(crypto.contextNew());
    if (!ctx || crypto.digestInit(ctx.get(), crypto.sha256(), nullptr) != 1)
        return setWhy(why, "digest unavailable");
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return setWhy(why, std::string("reading the executable: ") + std::strerror(errno));
        if (n == 0) break;
        if (crypto.digestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return setWhy(why, "digest failed");
        offset += n;
        // Tested after each chunk of up to 1 MiB, so one slow read can run past the deadline
        // before it is noticed.
        if (Clock::now() > deadline)
            return setWhy(why, "the check of the executable took too long");
    }
    struct stat after;
    if (::fstat(fd, &after) != 0) return setWhy(why, std::strerror(errno));
    // The byte count and sizes catch a file that grew or shrank; the modification time can reveal
    // a rewrite that kept the length.
    if (offset != before.st_size || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return setWhy(why, "the executable changed while it was read");
    digest.assign(kDigestSize, 0);
    unsigned int len = 0;
    if (crypto.digestFinal(ctx.get(), digest.data(), &len) != 1 || len != kDigestSize)
        return setWhy(why, "digest failed");
    return true;
}

Pkey publicKeyObject(const Bytes& raw) {
    if (raw.size() != kKeySize) return nullptr;
    return Pkey(crypto_library::functions().newRawPublicKey(EVP_PKEY_ED25519, nullptr, raw.data(),
                                                            raw.size()));
}

// The set and map iterate in sorted order, so the order of entries in the record file does not
// matter. The counts mark where the certificate fields end and the subject fields begin.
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
    // Empty values were refused above, so an empty leafOU means the key is absent. Team "ABC"
    // without that key is refused, and so is an empty team with it.
    auto ou = r.subjectFields.find("leaf[subject.OU]");
    std::string leafOU = ou == r.subjectFields.end() ? std::string() : ou->second;
    if (leafOU != r.team) return setWhy(why, "the team differs from the leaf subject OU");
    return true;
}

}  // namespace platform::codesign_detail

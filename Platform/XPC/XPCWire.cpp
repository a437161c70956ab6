/*
 * Converts frames to length-prefixed binary property lists and back. On the way out, encodeFrame
 * builds a root dictionary, passes the arguments through toWireForm, serialises the result and
 * holds it to the receiver's limits before adding the length. On the way in, FrameReader cuts the
 * byte stream into bodies and decodeBody takes one body at a time. It checks shape and decoded
 * size before parsing, tells the frame type by which root key is present, and undoes the wire
 * forms last. Only FrameReader keeps state between calls; the rest work on their arguments alone.
 */
#include "Platform/XPC/XPCWire.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/Text/Text.h"

namespace platform::xpcwire {
namespace {

// Most significant byte first: 00 00 01 02 gives 258. With n above 8 the leading bytes would be
// shifted out.
std::uint64_t readBE(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

const char* kBytes = "$bytes";
const char* kDict = "$dict";

// NUL is valid UTF-8, so it needs a test of its own.
bool plainText(const std::string& s) {
    return s.find('\0') == std::string::npos && text::isValidUTF8(s);
}

// A dictionary of one key that a decoder would take for a wire form.
bool looksLikeForm(const PlistDict& d) {
    // Only a lone key is ambiguous: {"$bytes": x, "a": y} has two entries and travels as it is.
    return d.size() == 1 && (d.begin()->first == kBytes || d.begin()->first == kDict);
}

// Whether any text or dictionary below needs a wire form (most messages: none, no copy made).
bool needsForm(const PlistValue& v, bool decoding) {
    // When decoding, a bare string already is its own value; only a dictionary can be a form.
    if (const std::string* s = v.asString()) return !decoding && !plainText(*s);
    if (const PlistArray* a = v.asArray()) {
        for (const auto& e : *a)
            if (needsForm(e, decoding)) return true;
        return false;
    }
    if (const PlistDict* d = v.asDict()) {
        // Matters in both directions: encoding has to escape such a dictionary, decoding has to
        // unpack it.
        if (looksLikeForm(*d)) return true;
        for (const auto& [k, e] : *d)
            if ((!decoding && !plainText(k)) || needsForm(e, decoding)) return true;
    }
    return false;
}

PlistValue bytesForm(const std::string& s) {
    PlistDict d;
    d.set(kBytes, PlistData{std::vector<std::uint8_t>(s.begin(), s.end())});
    return PlistValue(std::move(d));
}

// Rebuilds the tree bottom up, so nested values are in wire form before their container is.
// Escaping keeps the round trip exact: the dictionary {"$bytes": 1} becomes {"$dict": ["$bytes",
// 1]}, which decodeTree turns back into the original instead of reading it as bytes.
PlistValue encodeTree(PlistValue v) {
    if (const std::string* s = v.asString()) return plainText(*s) ? v : bytesForm(*s);
    if (PlistArray* a = v.asArray()) {
        for (auto& e : *a) e = encodeTree(std::move(e));
        return v;
    }
    if (PlistDict* d = v.asDict()) {
        bool pairs = looksLikeForm(*d);
        // One key that is not plain text turns the whole dictionary into a pair list, because a
        // property list key has no bytes form.
        for (const auto& [k, e] : *d) pairs = pairs || !plainText(k);
        if (!pairs) {
            PlistDict out;
            for (const auto& [k, e] : *d) out.set(k, encodeTree(e));
            return PlistValue(std::move(out));
        }
        PlistArray flat;
        flat.reserve(2 * d->size());
        for (const auto& [k, e] : *d) {
            // Key and value alternate, and each key picks its own form, so plain and bytes keys
            // may be mixed in one list.
            flat.push_back(plainText(k) ? PlistValue(k) : bytesForm(k));
            flat.push_back(encodeTree(e));
        }
        PlistDict out;
        out.set(kDict, PlistValue(std::move(flat)));
        return PlistValue(std::move(out));
    }
    return v;
}

// Accepts both shapes bytesForm and plain text can give a key or text; any other value yields
// nullopt. The bytes may turn out to be ordinary text, so two different wire keys can decode to
// the same string.
std::optional<std::string> decodeText(const PlistValue& v) {
    if (const std::string* s = v.asString()) return *s;
    const PlistDict* d = v.asDict();
    if (!d || d->size() != 1 || d->begin()->first != kBytes) return std::nullopt;
    const PlistData* data = d->begin()->second.asData();
    if (!data) return std::nullopt;
    return std::string(data->bytes.begin(), data->bytes.end());
}

// Reverses encodeTree; one malformed form anywhere below makes the whole result nullopt. It
// recurses once per nesting level, so the depth must be bounded beforehand, as decodeBody does
// with checkPlistShape.
std::optional<PlistValue> decodeTree(PlistValue v) {
    if (PlistArray* a = v.asArray()) {
        for (auto& e : *a) {
            auto decoded = decodeTree(std::move(e));
            if (!decoded) return std::nullopt;
            e = std::move(*decoded);
        }
        return v;
    }
    PlistDict* d = v.asDict();
    if (!d) return v;
    if (!looksLikeForm(*d)) {
        PlistDict out;
        for (const auto& [k, e] : *d) {
            auto decoded = decodeTree(e);
            if (!decoded) return std::nullopt;
            out.set(k, std::move(*decoded));
        }
        return PlistValue(std::move(out));
    }
    if (d->begin()->first == kBytes) {
        auto text = decodeText(v);
        if (!text) return std::nullopt;
        return PlistValue(std::move(*text));
    }
    const PlistArray* flat = d->begin()->second.asArray();
    // An odd count would leave a key without a value, and the loop below reads i + 1. An empty
    // list is an empty dictionary.
    if (!flat || flat->size() % 2 != 0) return std::nullopt;
    PlistDict out;
    for (size_t i = 0; i < flat->size(); i += 2) {
        auto key = decodeText((*flat)[i]);
        auto value = key ? decodeTree((*flat)[i + 1]) : std::nullopt;
        // The order matters: value is empty whenever key is, so testing it first keeps *key from
        // being read when absent. A repeated key is refused rather than overwritten, also when it
        // came once as text and once as bytes.
        if (!value || out.contains(*key)) return std::nullopt;
        out.set(*key, std::move(*value));
    }
    return PlistValue(std::move(out));
}

// Root keys of the format. encodeFrame writes them and decodeBody looks them up, so changing one
// breaks exchange with a peer that uses the old name.
const char* kSelector = "selector";
const char* kId = "id";
const char* kArgs = "args";
const char* kReply = "reply";
const char* kReplyPart = "replyPart";
const char* kIndex = "index";
const char* kKeys = "keys";
const char* kGreeting = "greeting";
const char* kRefusal = "refusal";

// Length of the UTF-8 sequence starting at p (n bytes left), 0 when none starts there.
std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
    // The lead byte gives the length: 0xC3 & 0xE0 is 0xC0, so two bytes. A continuation byte such
    // as 0x80 matches no pattern and gives 0. Reads p[0], so n must be at least 1.
    std::size_t len = p[0] < 0x80             ? 1
                      : (p[0] & 0xE0) == 0xC0 ? 2
                      : (p[0] & 0xF0) == 0xE0 ? 3
                      : (p[0] & 0xF8) == 0xF0 ? 4
                                              : 0;
    // A sequence cut off by the end of the input counts as invalid, and so does NUL, which a
    // refusal's text may not hold.
    if (len == 0 || len > n || p[0] == 0) return 0;
    if (!text::isValidUTF8(std::string_view(reinterpret_cast<const char*>(p), len))) return 0;
    return len;
}

}  // namespace

std::size_t decodedBudget(std::size_t bodyBytes) {
    // Dividing the bound instead of multiplying the size avoids overflow. Bodies over 2 MiB get
    // the full 16 MiB; 100000 bytes get 800000; 1000 bytes would get 8000 and are raised to 65536.
    if (bodyBytes > kMaxDecodedFrameBytes / kMaxDecodedPerEncodedByte) return kMaxDecodedFrameBytes;
    return std::max(kMinDecodedBudget, bodyBytes * kMaxDecodedPerEncodedByte);
}

// Running it on its own output changes nothing, which encodeFrame relies on to recognise a text
// that is already fit to send. The bytes 'a', 0xFF, 'b' give "a?b".
std::string refusalText(const std::string& reason) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(reason.data());
    std::size_t i = 0;
    while (i < reason.size()) {
        const std::size_t len = sequenceLength(p + i, reason.size() - i);
        const std::size_t step = len ? len : 1;
        // Stops before a character that would not fit whole: with 511 bytes written, a two-byte
        // character ends the text at 511.
        if (out.size() + step > kMaxRefusalLength) break;
        if (len)
            out.append(reason, i, len);
        else
            out.push_back('?');
        i += step;
    }
    return out;
}

static PlistLimits frameLimits(std::size_t maxDepth, std::size_t maxNodes, std::size_t maxBytes) {
    PlistLimits limits;
    limits.maxDepth = maxDepth;
    limits.maxNodes = maxNodes;
    limits.maxBytes = maxBytes;
    // A text with a NUL has to arrive in the bytes form, never as a bare string. The decoded
    // budget is not set here, as it depends on the body's size; callers that need it add it.
    limits.textsMayHoldNul = false;
    return limits;
}

bool checkBinaryPlistShape(const std::string& bytes, std::size_t maxDepth, std::size_t maxNodes,
                           std::size_t maxBytes) {
    // Insisting on the header keeps property lists in any other format from getting through. No
    // decoded budget applies to this check.
    if (bytes.size() < 8 || bytes.compare(0, 8, "bplist00") != 0) return false;
    return checkPlistShape(bytes, frameLimits(maxDepth, maxNodes, maxBytes));
}

PlistValue toWireForm(PlistValue value) {
    if (!needsForm(value, false)) return value;
    return encodeTree(std::move(value));
}

std::optional<PlistValue> fromWireForm(PlistValue wire) {
    if (!needsForm(wire, true)) return wire;
    return decodeTree(std::move(wire));
}

// Every failure gives nullopt and no partial output.
std::optional<std::string> encodeFrame(const Frame& frame) {
    PlistDict root;
    const bool hasArgs = frame.type == Frame::Type::message || frame.type == Frame::Type::reply ||
                         frame.type == Frame::Type::replyPart;
    if (frame.type == Frame::Type::greeting) {
        if (frame.nonce.size() != kNonceLength) return std::nullopt;
        root.set(kGreeting,
                 PlistData{std::vector<std::uint8_t>(frame.nonce.begin(), frame.nonce.end())});
    } else if (frame.type == Frame::Type::refusal) {
        // The caller must have passed the text through refusalText; one that it would still alter
        // is rejected, not repaired here.
        if (frame.text.size() > kMaxRefusalLength || refusalText(frame.text) != frame.text)
            return std::nullopt;
        root.set(kRefusal, frame.text);
    } else if (frame.type == Frame::Type::message) {
        root.set(kSelector, frame.selector);
        root.set(kId, frame.id);
    } else if (frame.type == Frame::Type::replyPart) {
        root.set(kReplyPart, frame.id);
        root.set(kIndex, frame.index);
        PlistArray keys;
        // Keys lead through dictionaries whose keys may be any bytes, so each one needs the same
        // escaping as an argument.
        for (const auto& k : frame.keys) keys.push_back(toWireForm(PlistValue(k)));
        root.set(kKeys, PlistValue(std::move(keys)));
    } else {
        root.set(kReply, frame.id);
    }
    if (hasArgs) root.set(kArgs, toWireForm(PlistValue(frame.args)));
    auto body = serializePlist(PlistValue(std::move(root)), PlistFormat::Binary);
    // The size bound also makes the cast to 32 bits below lossless.
    if (!body || body->empty() || body->size() > kMaxFrameLength) return std::nullopt;
    // What the receiver would refuse is never sent.
    PlistLimits limits = frameLimits(kMaxDepth, kMaxNodes, kMaxExpandedBytes);
    // Derived from the body's size exactly as decodeBody does; if the two differed, a sender could
    // emit frames its receiver drops.
    limits.maxDecodedBytes = decodedBudget(body->size());
    if (hasArgs && !checkPlistShape(*body, limits)) return std::nullopt;
    std::uint32_t n = static_cast<std::uint32_t>(body->size());
    std::string out;
    out.reserve(4 + body->size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out += *body;
    return out;
}

// The order of steps is the protection: size, header and shape are checked before parsePlist
// builds any value, and the root's keys before the arguments are decoded.
std::optional<Frame> decodeBody(const std::string& body, DecodeReport* report) {
    if (body.empty() || body.size() > kMaxFrameLength) return std::nullopt;
    if (body.size() < 8 || body.compare(0, 8, "bplist00") != 0) return std::nullopt;
    PlistLimits limits = frameLimits(kMaxDepth, kMaxNodes, kMaxExpandedBytes);
    limits.maxDecodedBytes = decodedBudget(body.size());
    std::size_t decodedBytes = 0;
    const bool fits = checkPlistShape(body, limits, nullptr, &decodedBytes);
    // Filled in before the refusal below, so a caller can tell an oversized body from a malformed
    // one. The returns above leave the report untouched.
    if (report) {
        report->decodedBytes = decodedBytes;
        report->overBudget = decodedBytes > limits.maxDecodedBytes;
    }
    if (!fits) return std::nullopt;
    auto value = parsePlist(body, nullptr, limits);
    if (!value) return std::nullopt;
    const PlistDict* root = value->asDict();
    if (!root) return std::nullopt;
    if (const PlistValue* refusal = root->find(kRefusal)) {
        const std::string* text = refusal->asString();
        // A root size of 1 rules out a refusal mixed with the keys of another type.
        if (root->size() != 1 || !text || text->size() > kMaxRefusalLength) return std::nullopt;
        Frame frame;
        frame.type = Frame::Type::refusal;
        frame.text = *text;
        return frame;
    }
    if (const PlistValue* greeting = root->find(kGreeting)) {
        const PlistData* nonce = greeting->asData();
        if (root->size() != 1 || !nonce || nonce->bytes.size() != kNonceLength) return std::nullopt;
        Frame frame;
        frame.type = Frame::Type::greeting;
        frame.nonce.assign(nonce->bytes.begin(), nonce->bytes.end());
        return frame;
    }
    const PlistValue* args = root->find(kArgs);
    if (!args || !args->isArray()) return std::nullopt;
    Frame frame;
    if (const PlistValue* part = root->find(kReplyPart)) {
        const PlistValue* index = root->find(kIndex);
        const PlistValue* keys = root->find(kKeys);
        // The four keys are replyPart, index, keys and args; with each of them found, a size of 4
        // proves there is no fifth. The size tests for replies (2) and messages (3) work the same
        // way. The isInteger tests come first so that asInteger is dereferenced only on integers.
        if (root->size() != 4 || !part->isInteger() || *part->asInteger() < 1 || !index ||
            !index->isInteger() || *index->asInteger() < 0 || args->asArray()->size() != 1 ||
            !keys || !keys->asArray() || keys->asArray()->size() > kMaxDepth)
            return std::nullopt;
        frame.type = Frame::Type::replyPart;
        frame.id = *part->asInteger();
        frame.index = *index->asInteger();
        for (const auto& k : *keys->asArray()) {
            auto key = fromWireForm(k);
            if (!key || !key->asString()) return std::nullopt;
            frame.keys.push_back(*key->asString());
        }
    } else if (const PlistValue* reply = root->find(kReply)) {
        // Ids count from 1: nothing is ever sent under a smaller one.
        if (root->size() != 2 || !reply->isInteger() || *reply->asInteger() < 1)
            return std::nullopt;
        frame.type = Frame::Type::reply;
        frame.id = *reply->asInteger();
    } else {
        const PlistValue* selector = root->find(kSelector);
        const PlistValue* id = root->find(kId);
        if (root->size() != 3 || !selector || !selector->isString() || !id || !id->isInteger() ||
            *id->asInteger() < 1)
            return std::nullopt;
        frame.type = Frame::Type::message;
        frame.selector = *selector->asString();
        frame.id = *id->asInteger();
    }
    // Moves the arguments out of the parsed tree, which is why the other fields were copied into
    // the frame before this point.
    auto decoded = fromWireForm(std::move(*value->asDict()->find(kArgs)));
    if (!decoded || !decoded->asArray()) return std::nullopt;
    frame.args = std::move(*decoded->asArray());
    return frame;
}

// Input may be split anywhere, even inside the length; header_, body_ and their counters carry
// over to the next call. One call may also complete several frames. With 00 00 00 05 'a' 'b', two
// body bytes are held and three are awaited.
bool FrameReader::append(const char* data, std::size_t size) {
    while (size > 0 && !failed_) {
        if (!inBody_) {
            while (size > 0 && headerHave_ < 4) {
                header_[headerHave_++] = static_cast<unsigned char>(*data++);
                --size;
            }
            if (headerHave_ < 4) break;
            bodyLength_ = static_cast<std::uint32_t>(readBE(header_, 4));
            // After a bad length the start of the next frame is unknown, so the failure sticks
            // until reset. Bodies completed earlier can still be taken with next.
            if (bodyLength_ == 0 || bodyLength_ > kMaxFrameLength) {
                failed_ = true;
                break;
            }
            inBody_ = true;
            body_.clear();
            // Reserves 1 MiB at most: a length prefix alone, before its bytes arrive, cannot claim
            // the full 16 MiB.
            body_.reserve(std::min<std::size_t>(bodyLength_, 1u << 20));
        }
        // Never takes more than the current body lacks; what is left over starts the next header.
        std::size_t take = std::min<std::size_t>(size, bodyLength_ - body_.size());
        body_.append(data, take);
        data += take;
        size -= take;
        if (body_.size() == bodyLength_) {
            ready_.push_back(std::move(body_));
            // A moved-from string has an unspecified value, so it is replaced before reuse.
            body_ = std::string();
            inBody_ = false;
            headerHave_ = 0;
        }
    }
    return !failed_;
}

// Bodies come out in the order they arrived; nullopt means none is complete yet, not that the
// stream failed.
std::optional<std::string> FrameReader::next() {
    if (ready_.empty()) return std::nullopt;
    std::string out = std::move(ready_.front());
    ready_.pop_front();
    return out;
}

// Meant for a new stream: drops a half-read frame and any bodies not yet taken, and clears the
// failure.
void FrameReader::reset() {
    headerHave_ = 0;
    bodyLength_ = 0;
    body_.clear();
    inBody_ = false;
    failed_ = false;
    ready_.clear();
}

}  // namespace platform::xpcwire

#include "Platform/XPC/XPCWire.h"

#include <cstring>
#include <vector>

#include "Platform/Foundation/Text.h"

namespace platform::xpcwire {
namespace {

std::uint64_t readBE(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The objects of a binary property list, checked one by one as the walk reaches them.
class BinaryPlist {
  public:
    explicit BinaryPlist(const std::string& bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    bool readTrailer() {
        if (size_ < 8 + 32 || std::memcmp(p_, "bplist00", 8) != 0) return false;
        const unsigned char* t = p_ + size_ - 32;
        offsetSize_ = t[6];
        refSize_ = t[7];
        count_ = readBE(t + 8, 8);
        top_ = readBE(t + 16, 8);
        tableOffset_ = readBE(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (count_ == 0 || top_ >= count_) return false;
        std::uint64_t tableEnd = size_ - 32;
        if (tableOffset_ < 8 || tableOffset_ > tableEnd) return false;
        if (count_ > (tableEnd - tableOffset_) / offsetSize_) return false;
        return true;
    }

    std::uint64_t top() const { return top_; }
    std::uint64_t count() const { return count_; }

    // Marker offset of object i, 0 when out of bounds.
    std::uint64_t offsetOf(std::uint64_t i) const {
        std::uint64_t off = readBE(p_ + tableOffset_ + i * offsetSize_, offsetSize_);
        if (off < 8 || off >= tableOffset_) return 0;
        return off;
    }

    // Checks object i and lists the objects it refers to.
    bool children(std::uint64_t i, std::vector<std::uint64_t>& out) const {
        out.clear();
        std::uint64_t off = offsetOf(i);
        if (off == 0) return false;
        unsigned marker = p_[off];
        unsigned type = marker >> 4, info = marker & 0xF;
        std::uint64_t pos = off + 1;
        switch (type) {
            case 0x0:
                return info == 0x0 || info == 0x8 || info == 0x9 || info == 0xF;
            case 0x1:
                return info <= 4 && fits(pos, std::uint64_t(1) << info);
            case 0x2:
                return (info == 2 || info == 3) && fits(pos, std::uint64_t(1) << info);
            case 0x3:
                return info == 3 && fits(pos, 8);
            case 0x4:
            case 0x5:
            case 0x6:
            case 0x7: {
                std::uint64_t n;
                if (!readCount(info, pos, n)) return false;
                std::uint64_t unit = type == 0x6 ? 2 : 1;
                if (n > tableOffset_ / unit || !fits(pos, n * unit)) return false;
                // The parser ends a text at its first NUL: "/x/dir\0zzz/b" would arrive as
                // "/x/dir". A text whose decoded length differs from its encoded one is refused.
                return type == 0x4 || !holdsNul(pos, n, unit);
            }
            case 0x8:
                return fits(pos, info + 1);
            case 0xA:
            case 0xB:
            case 0xC:
            case 0xD: {
                std::uint64_t n;
                if (!readCount(info, pos, n)) return false;
                std::uint64_t refs = type == 0xD ? 2 : 1;
                if (n > tableOffset_ / (refs * refSize_)) return false;
                if (!fits(pos, n * refs * refSize_)) return false;
                out.reserve(n * refs);
                for (std::uint64_t k = 0; k < n * refs; ++k) {
                    std::uint64_t ref = readBE(p_ + pos + k * refSize_, refSize_);
                    if (ref >= count_) return false;
                    if (type == 0xD && k < n && !isString(ref)) return false;
                    out.push_back(ref);
                }
                return true;
            }
            default:
                return false;
        }
    }

  private:
    bool fits(std::uint64_t pos, std::uint64_t n) const {
        return pos <= tableOffset_ && n <= tableOffset_ - pos;
    }
    bool readCount(unsigned info, std::uint64_t& pos, std::uint64_t& n) const {
        if (info != 0xF) {
            n = info;
            return true;
        }
        if (!fits(pos, 1)) return false;
        unsigned m = p_[pos];
        if ((m >> 4) != 0x1 || (m & 0xF) > 3) return false;
        std::uint64_t len = std::uint64_t(1) << (m & 0xF);
        if (!fits(pos + 1, len)) return false;
        n = readBE(p_ + pos + 1, len);
        pos += 1 + len;
        return true;
    }
    bool holdsNul(std::uint64_t pos, std::uint64_t n, std::uint64_t unit) const {
        for (std::uint64_t k = 0; k < n; ++k) {
            const unsigned char* c = p_ + pos + k * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) return true;
        }
        return false;
    }
    bool isString(std::uint64_t i) const {
        std::uint64_t off = offsetOf(i);
        if (off == 0) return false;
        unsigned type = p_[off] >> 4;
        return type == 0x5 || type == 0x6 || type == 0x7;
    }

    const unsigned char* p_;
    std::uint64_t size_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t count_ = 0, top_ = 0, tableOffset_ = 0;
};

const char* kBytes = "$bytes";
const char* kDict = "$dict";

bool plainText(const std::string& s) {
    return s.find('\0') == std::string::npos && text::isValidUTF8(s);
}

// A dictionary of one key that a decoder would take for a wire form.
bool looksLikeForm(const PlistDict& d) {
    return d.size() == 1 && (d.begin()->first == kBytes || d.begin()->first == kDict);
}

// Whether any text or dictionary below needs a wire form (most messages: none, no copy made).
bool needsForm(const PlistValue& v, bool decoding) {
    if (const std::string* s = v.asString()) return !decoding && !plainText(*s);
    if (const PlistArray* a = v.asArray()) {
        for (const auto& e : *a)
            if (needsForm(e, decoding)) return true;
        return false;
    }
    if (const PlistDict* d = v.asDict()) {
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

PlistValue encodeTree(PlistValue v) {
    if (const std::string* s = v.asString()) return plainText(*s) ? v : bytesForm(*s);
    if (PlistArray* a = v.asArray()) {
        for (auto& e : *a) e = encodeTree(std::move(e));
        return v;
    }
    if (PlistDict* d = v.asDict()) {
        bool pairs = looksLikeForm(*d);
        for (const auto& [k, e] : *d) pairs = pairs || !plainText(k);
        if (!pairs) {
            PlistDict out;
            for (const auto& [k, e] : *d) out.set(k, encodeTree(e));
            return PlistValue(std::move(out));
        }
        PlistArray flat;
        flat.reserve(2 * d->size());
        for (const auto& [k, e] : *d) {
            flat.push_back(plainText(k) ? PlistValue(k) : bytesForm(k));
            flat.push_back(encodeTree(e));
        }
        PlistDict out;
        out.set(kDict, PlistValue(std::move(flat)));
        return PlistValue(std::move(out));
    }
    return v;
}

std::optional<std::string> decodeText(const PlistValue& v) {
    if (const std::string* s = v.asString()) return *s;
    const PlistDict* d = v.asDict();
    if (!d || d->size() != 1 || d->begin()->first != kBytes) return std::nullopt;
    const PlistData* data = d->begin()->second.asData();
    if (!data) return std::nullopt;
    return std::string(data->bytes.begin(), data->bytes.end());
}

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
    if (!flat || flat->size() % 2 != 0) return std::nullopt;
    PlistDict out;
    for (size_t i = 0; i < flat->size(); i += 2) {
        auto key = decodeText((*flat)[i]);
        auto value = key ? decodeTree((*flat)[i + 1]) : std::nullopt;
        if (!value || out.contains(*key)) return std::nullopt;
        out.set(*key, std::move(*value));
    }
    return PlistValue(std::move(out));
}

const char* kSelector = "selector";
const char* kId = "id";
const char* kArgs = "args";
const char* kReply = "reply";

}  // namespace

bool checkBinaryPlistShape(const std::string& bytes, std::size_t maxDepth, std::size_t maxNodes) {
    BinaryPlist plist(bytes);
    if (!plist.readTrailer()) return false;
    std::uint64_t count = plist.count();
    // Every object a writer emits is reachable, so a larger table is not a message of ours.
    if (count > maxNodes) return false;
    // Per object: 0 unvisited, 1 on the walk's path, 2 done; and the size of its expanded tree.
    std::vector<unsigned char> state(count, 0);
    std::vector<std::uint32_t> expanded(count, 0);
    struct Step {
        std::uint64_t object;
        std::vector<std::uint64_t> refs;
        std::size_t next = 0;
        std::uint64_t total = 1;
    };
    std::vector<Step> path;
    auto enter = [&](std::uint64_t object) {
        if (path.size() >= maxDepth) return false;
        Step s{object, {}, 0, 1};
        if (!plist.children(object, s.refs)) return false;
        state[object] = 1;
        path.push_back(std::move(s));
        return true;
    };
    if (!enter(plist.top())) return false;
    while (!path.empty()) {
        Step& s = path.back();
        if (s.next < s.refs.size()) {
            std::uint64_t child = s.refs[s.next++];
            if (state[child] == 1) return false;  // a cycle
            if (state[child] == 2) {
                s.total += expanded[child];
                if (s.total > maxNodes) return false;
                continue;
            }
            if (!enter(child)) return false;
            continue;
        }
        std::uint64_t object = s.object, total = s.total;
        state[object] = 2;
        expanded[object] = static_cast<std::uint32_t>(total);
        path.pop_back();
        if (!path.empty()) {
            path.back().total += total;
            if (path.back().total > maxNodes) return false;
        }
    }
    return expanded[plist.top()] <= maxNodes;
}

PlistValue toWireForm(PlistValue value) {
    if (!needsForm(value, false)) return value;
    return encodeTree(std::move(value));
}

std::optional<PlistValue> fromWireForm(PlistValue wire) {
    if (!needsForm(wire, true)) return wire;
    return decodeTree(std::move(wire));
}

std::optional<std::string> encodeFrame(const Frame& frame) {
    PlistDict root;
    if (frame.type == Frame::Type::message) {
        root.set(kSelector, frame.selector);
        root.set(kId, frame.id);
    } else {
        root.set(kReply, frame.id);
    }
    root.set(kArgs, toWireForm(PlistValue(frame.args)));
    auto body = serializePlist(PlistValue(std::move(root)), PlistFormat::Binary);
    if (!body || body->empty() || body->size() > kMaxFrameLength) return std::nullopt;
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

std::optional<Frame> decodeBody(const std::string& body) {
    if (body.empty() || body.size() > kMaxFrameLength) return std::nullopt;
    if (!checkBinaryPlistShape(body)) return std::nullopt;
    auto value = parsePlist(body);
    if (!value) return std::nullopt;
    const PlistDict* root = value->asDict();
    if (!root) return std::nullopt;
    const PlistValue* args = root->find(kArgs);
    if (!args || !args->isArray()) return std::nullopt;
    Frame frame;
    if (const PlistValue* reply = root->find(kReply)) {
        if (root->size() != 2 || !reply->isInteger()) return std::nullopt;
        frame.type = Frame::Type::reply;
        frame.id = *reply->asInteger();
    } else {
        const PlistValue* selector = root->find(kSelector);
        const PlistValue* id = root->find(kId);
        if (root->size() != 3 || !selector || !selector->isString() || !id || !id->isInteger())
            return std::nullopt;
        frame.type = Frame::Type::message;
        frame.selector = *selector->asString();
        frame.id = *id->asInteger();
    }
    auto decoded = fromWireForm(std::move(*value->asDict()->find(kArgs)));
    if (!decoded || !decoded->asArray()) return std::nullopt;
    frame.args = std::move(*decoded->asArray());
    return frame;
}

bool FrameReader::append(const char* data, std::size_t size) {
    while (size > 0 && !failed_) {
        if (!inBody_) {
            while (size > 0 && headerHave_ < 4) {
                header_[headerHave_++] = static_cast<unsigned char>(*data++);
                --size;
            }
            if (headerHave_ < 4) break;
            bodyLength_ = static_cast<std::uint32_t>(readBE(header_, 4));
            if (bodyLength_ == 0 || bodyLength_ > kMaxFrameLength) {
                failed_ = true;
                break;
            }
            inBody_ = true;
            body_.clear();
            body_.reserve(std::min<std::size_t>(bodyLength_, 1u << 20));
        }
        std::size_t take = std::min<std::size_t>(size, bodyLength_ - body_.size());
        body_.append(data, take);
        data += take;
        size -= take;
        if (body_.size() == bodyLength_) {
            ready_.push_back(std::move(body_));
            body_ = std::string();
            inBody_ = false;
            headerHave_ = 0;
        }
    }
    return !failed_;
}

std::optional<std::string> FrameReader::next() {
    if (ready_.empty()) return std::nullopt;
    std::string out = std::move(ready_.front());
    ready_.pop_front();
    return out;
}

void FrameReader::reset() {
    headerHave_ = 0;
    bodyLength_ = 0;
    body_.clear();
    inBody_ = false;
    failed_ = false;
    ready_.clear();
}

}  // namespace platform::xpcwire

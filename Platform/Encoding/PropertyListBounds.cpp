// The shape check that runs before outside bytes are decoded: libplist parses and frees XML
// recursively, and a binary list's shared object is decoded again at every reference, so nesting
// and expansion must be bounded before anything is built. The binary decoder relies on this
// check for every bound it does not test again.

#include <cstring>
#include <vector>

#include "Platform/Encoding/PropertyList.h"

namespace platform {
namespace {

std::uint64_t readBE(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool setWhy(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

// The objects of a binary property list, checked one by one as the walk reaches them.
class BinaryPlist {
  public:
    BinaryPlist(const std::string& bytes, bool textsMayHoldNul)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()),
          textsMayHoldNul_(textsMayHoldNul) {}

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

    // Checks object i, lists the objects it refers to (a dictionary's keys first: *keys of
    // them) and gives the bytes it decodes to.
    bool children(std::uint64_t i, std::vector<std::uint64_t>& out, std::uint64_t& bytes,
                  std::uint64_t& keys) const {
        out.clear();
        bytes = 0;
        keys = 0;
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
                // UTF-16 text becomes up to three bytes of UTF-8 per unit.
                bytes = type == 0x6 ? n * 3 : n;
                return type == 0x4 || textsMayHoldNul_ || !holdsNul(pos, n, unit);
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
                if (type == 0xD) keys = n;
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
    bool textsMayHoldNul_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t count_ = 0, top_ = 0, tableOffset_ = 0;
};

bool checkBinary(const std::string& bytes, const PlistLimits& limits, std::string* why,
                 size_t* decodedBytes) {
    BinaryPlist plist(bytes, limits.textsMayHoldNul);
    if (!plist.readTrailer()) return setWhy(why, "malformed binary property list");
    std::uint64_t count = plist.count();
    // Every object a writer emits is reachable, so a larger table is not a list of ours.
    if (count > limits.maxNodes) return setWhy(why, "too many values");
    // Per object: 0 unvisited, 1 on the walk's path, 2 done; and the size of its expanded tree.
    // Its decoded size leaves out its own value, which costs more as a value than as a key.
    std::vector<unsigned char> state(count, 0);
    std::vector<std::uint64_t> expandedNodes(count, 0), expandedBytes(count, 0),
        expandedDecoded(count, 0);
    struct Step {
        std::uint64_t object;
        std::vector<std::uint64_t> refs;
        std::uint64_t keys = 0;
        std::size_t next = 0;
        std::uint64_t nodes = 1;
        std::uint64_t bytes = 0;
        std::uint64_t decoded = 0;
    };
    std::vector<Step> path;
    const char* fault = nullptr;
    // The decoded size of what the path holds so far, the root's own value included.
    std::uint64_t pathDecoded = PlistLimits::kDecodedValueBytes;
    auto tooLarge = [&](const Step& s) {
        if (s.nodes > limits.maxNodes) fault = "too many values";
        if (s.bytes > limits.maxBytes) fault = "too many bytes";
        if (pathDecoded > limits.maxDecodedBytes) fault = "too large once decoded";
        return fault != nullptr;
    };
    // The child a step reached last: a dictionary's key costs its text object, else a value.
    auto useCost = [](const Step& s) {
        return s.next <= s.keys ? PlistLimits::kDecodedKeyBytes : PlistLimits::kDecodedValueBytes;
    };
    auto refuse = [&](const char* text) {
        if (decodedBytes) *decodedBytes = static_cast<size_t>(pathDecoded);
        return setWhy(why, text);
    };
    auto enter = [&](std::uint64_t object) {
        if (path.size() >= limits.maxDepth) {
            fault = "nested too deeply";
            return false;
        }
        Step s{object, {}, 0, 0, 1, 0, 0};
        if (!plist.children(object, s.refs, s.bytes, s.keys)) {
            fault = "malformed binary property list";
            return false;
        }
        s.decoded = s.bytes;
        pathDecoded += s.bytes;
        state[object] = 1;
        path.push_back(std::move(s));
        return !tooLarge(path.back());
    };
    if (!enter(plist.top())) return refuse(fault);
    while (!path.empty()) {
        Step& s = path.back();
        if (s.next < s.refs.size()) {
            std::uint64_t child = s.refs[s.next++];
            if (state[child] == 1) return refuse("a value contains itself");
            const std::uint64_t cost = useCost(s);
            s.decoded += cost;
            pathDecoded += cost;
            if (state[child] == 2) {
                s.nodes += expandedNodes[child];
                s.bytes += expandedBytes[child];
                s.decoded += expandedDecoded[child];
                pathDecoded += expandedDecoded[child];
                if (tooLarge(s)) return refuse(fault);
                continue;
            }
            if (!enter(child)) return refuse(fault);
            continue;
        }
        std::uint64_t object = s.object, nodes = s.nodes, size = s.bytes, decoded = s.decoded;
        state[object] = 2;
        expandedNodes[object] = nodes;
        expandedBytes[object] = size;
        expandedDecoded[object] = decoded;
        path.pop_back();
        if (!path.empty()) {
            Step& parent = path.back();
            parent.nodes += nodes;
            parent.bytes += size;
            parent.decoded += decoded;
            if (tooLarge(parent)) return refuse(fault);
        }
    }
    if (decodedBytes) *decodedBytes = static_cast<size_t>(pathDecoded);
    return true;
}

// XML text never grows when parsed (entities and base64 shrink), so its length bounds the
// bytes; elements bound the values and their nesting the depth. Counting every element is
// conservative: keys and the plist element count too.
bool checkXml(const std::string& text, const PlistLimits& limits, std::string* why,
              size_t* decodedBytes) {
    if (text.size() > limits.maxBytes) return setWhy(why, "too many bytes");
    // The <plist> element and a leaf inside the deepest container.
    const std::size_t maxDepth = limits.maxDepth + 2;
    std::size_t depth = 0, nodes = 0, at = 0;
    auto skipPast = [&](const char* end) {
        std::size_t found = text.find(end, at);
        if (found == std::string::npos) return false;
        at = found + std::strlen(end);
        return true;
    };
    while ((at = text.find('<', at)) != std::string::npos) {
        if (text.compare(at, 4, "<!--") == 0) {
            if (!skipPast("-->")) return setWhy(why, "unterminated comment");
        } else if (text.compare(at, 9, "<![CDATA[") == 0) {
            if (!skipPast("]]>")) return setWhy(why, "unterminated section");
        } else if (text.compare(at, 2, "<?") == 0) {
            if (!skipPast("?>")) return setWhy(why, "unterminated instruction");
        } else if (text.compare(at, 2, "<!") == 0) {
            // A declaration, with an internal subset in brackets.
            int brackets = 0;
            std::size_t i = at + 2;
            for (; i < text.size(); ++i) {
                if (text[i] == '[') ++brackets;
                if (text[i] == ']') --brackets;
                if (text[i] == '>' && brackets <= 0) break;
            }
            if (i >= text.size()) return setWhy(why, "unterminated declaration");
            at = i + 1;
        } else if (text.compare(at, 2, "</") == 0) {
            if (depth > 0) --depth;
            if (!skipPast(">")) return setWhy(why, "unterminated tag");
        } else {
            std::size_t close = text.find('>', at);
            if (close == std::string::npos) return setWhy(why, "unterminated tag");
            bool empty = close > at && text[close - 1] == '/';
            if (++nodes > limits.maxNodes + 1) return setWhy(why, "too many values");
            if (!empty && ++depth > maxDepth) return setWhy(why, "nested too deeply");
            at = close + 1;
        }
    }
    // Every element as a value and every byte as text: never less than what is built.
    const std::size_t decoded = nodes * PlistLimits::kDecodedValueBytes + text.size();
    if (decodedBytes) *decodedBytes = decoded;
    if (decoded > limits.maxDecodedBytes) return setWhy(why, "too large once decoded");
    return true;
}

}  // namespace

bool checkPlistShape(const std::string& bytes, const PlistLimits& limits, std::string* why,
                     size_t* decodedBytes) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist", 6) == 0)
        return checkBinary(bytes, limits, why, decodedBytes);
    return checkXml(bytes, limits, why, decodedBytes);
}

}  // namespace platform

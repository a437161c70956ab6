// Binary property lists decoded straight into values, without loading libplist: most lists a run
// reads (the catalogue, applications' compiled Info.plists, the helper's frames) are binary, and
// the library's load, its node tree and the conversion of that tree cost more than the list.
//
// The decoder gives exactly what libplist 2.2's reader followed by our conversion of its nodes
// gives, odd lists included:
//   - the null (0x00) and fill (0x0F) markers, 0x7 texts, ordered sets (0xB), an empty UTF-16
//     text and a UID above 2^32-1 make the whole list unreadable;
//   - an ASCII text ends at its first NUL and keeps bytes from 0x80 unchecked; a UTF-16 text
//     keeps its NULs and drops a surrogate with no partner (a lead waits past other units for
//     its trail);
//   - a dictionary key ends at its first NUL whatever its encoding (libplist stops on an
//     assertion for a UTF-16 key holding a NUL; here it ends there as every other key does);
//   - a 16-byte integer is its low eight bytes, unsigned when above INT64_MAX; an 8-byte one
//     above INT64_MAX is negative; a 4-byte real widens to a double;
//   - a set reads as an array; a key given twice keeps its first place and its last value;
//   - a shared object is decoded again at every reference.
//
// It runs only on bytes checkPlistShape has accepted, and relies on that check for everything it
// does not test again: the trailer (sizes of offsets and references from 1 to 8, an offset
// table inside the file, a root below the count), every reachable object's offset inside the
// objects, its marker one of the known ones with its payload, extended count, references and key
// references inside the objects, references below the count, dictionary keys that are texts,
// no object inside itself (so the walk ends), and nesting, values and bytes within the limits
// (so the stack and what is built stay bounded). Without textsMayHoldNul the check has already
// refused texts holding a NUL.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"

namespace platform::detail {
namespace {

constexpr double kSeconds1970To2001 = 978307200.0;

class Reader {
  public:
    explicit Reader(const std::string& bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())) {
        const unsigned char* t = p_ + bytes.size() - 32;
        offsetSize_ = t[6];
        refSize_ = t[7];
        top_ = readBE(t + 16, 8);
        table_ = readBE(t + 24, 8);
    }

    std::uint64_t top() const { return top_; }

    // A container's members, at `refs`: an array's n references, or a dictionary's n key
    // references followed by its n value references.
    struct Container {
        bool isDict = false;
        std::uint64_t refs = 0;
        std::uint64_t count = 0;
        std::uint64_t next = 0;
        PlistArray array;
        PlistDict dict;
        std::string key;  // of the member being decoded
    };
    enum class Kind { leaf, container, unreadable };

    // Object i: a leaf in *leaf, or the head of a container in *container.
    Kind open(std::uint64_t i, PlistValue& leaf, Container& container) const {
        std::uint64_t pos = offsetOf(i);
        const unsigned marker = p_[pos++];
        const unsigned type = marker >> 4, info = marker & 0xF;
        switch (type) {
            case 0x0:
                if (info != 0x8 && info != 0x9) return Kind::unreadable;
                leaf = PlistValue(info == 0x9);
                return Kind::leaf;
            case 0x1: {
                const std::size_t n = std::size_t(1) << info;
                const std::uint64_t v = n == 16 ? readBE(p_ + pos + 8, 8) : readBE(p_ + pos, n);
                if (n == 16)
                    leaf = PlistValue(v);  // an ordinary integer up to INT64_MAX
                else
                    leaf = PlistValue(static_cast<Int64>(v));
                return Kind::leaf;
            }
            case 0x2:
                leaf = PlistValue(readReal(pos, info));
                return Kind::leaf;
            case 0x3:
                leaf = PlistValue(Date(readReal(pos, info) + kSeconds1970To2001));
                return Kind::leaf;
            case 0x4: {
                const std::uint64_t n = readCount(info, pos);
                PlistData data;
                data.bytes.assign(p_ + pos, p_ + pos + n);
                leaf = PlistValue(std::move(data));
                return Kind::leaf;
            }
            case 0x5:
            case 0x6: {
                std::string text;
                if (!readText(type, info, pos, text)) return Kind::unreadable;
                leaf = PlistValue(std::move(text));
                return Kind::leaf;
            }
            case 0x8: {
                const std::size_t n = info + 1;
                const std::uint64_t v = n > 8 ? readBE(p_ + pos + n - 8, 8) : readBE(p_ + pos, n);
                if (v > UINT32_MAX) return Kind::unreadable;
                leaf = PlistValue(PlistUID{v});
                return Kind::leaf;
            }
            case 0xA:
            case 0xC:
            case 0xD:
                container.isDict = type == 0xD;
                container.count = readCount(info, pos);
                container.refs = pos;
                if (!container.isDict) container.array.reserve(container.count);
                return Kind::container;
            default:
                return Kind::unreadable;
        }
    }

    std::uint64_t ref(const Container& c, std::uint64_t k) const {
        return readBE(p_ + c.refs + k * refSize_, refSize_);
    }

    // A dictionary key: its text up to the first NUL.
    bool readKey(std::uint64_t i, std::string& key) const {
        std::uint64_t pos = offsetOf(i);
        const unsigned marker = p_[pos++];
        if (!readText(marker >> 4, marker & 0xF, pos, key)) return false;
        if (const auto nul = key.find('\0'); nul != std::string::npos) key.resize(nul);
        return true;
    }

  private:
    static std::uint64_t readBE(const unsigned char* p, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
        return v;
    }

    std::uint64_t offsetOf(std::uint64_t i) const {
        return readBE(p_ + table_ + i * offsetSize_, offsetSize_);
    }

    std::uint64_t readCount(unsigned info, std::uint64_t& pos) const {
        if (info != 0xF) return info;
        const std::size_t n = std::size_t(1) << (p_[pos] & 0xF);
        const std::uint64_t count = readBE(p_ + pos + 1, n);
        pos += 1 + n;
        return count;
    }

    double readReal(std::uint64_t pos, unsigned info) const {
        if (info == 2) {
            const auto bits = static_cast<std::uint32_t>(readBE(p_ + pos, 4));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        const std::uint64_t bits = readBE(p_ + pos, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    bool readText(unsigned type, unsigned info, std::uint64_t pos, std::string& out) const {
        const std::uint64_t n = readCount(info, pos);
        const unsigned char* s = p_ + pos;
        if (type == 0x5) {
            const void* nul = std::memchr(s, 0, n);
            out.assign(reinterpret_cast<const char*>(s),
                       nul ? static_cast<const unsigned char*>(nul) - s : n);
            return true;
        }
        if (type != 0x6 || n == 0) return false;
        out.clear();
        out.reserve(n * 3);
        bool lead = false;
        std::uint32_t high = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint32_t u = (std::uint32_t(s[2 * k]) << 8) | s[2 * k + 1];
            if (u >= 0xD800 && u <= 0xDBFF) {
                // A second lead drops both; a lead survives other units until its trail.
                lead = !lead;
                if (lead) high = 0x10000 + ((u & 0x3FF) << 10);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                if (!lead) continue;
                lead = false;
                const std::uint32_t c = high | (u & 0x3FF);
                out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x7)));
                out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (u >= 0x800) {
                out.push_back(static_cast<char>(0xE0 | (u >> 12)));
                out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            } else if (u >= 0x80) {
                out.push_back(static_cast<char>(0xC0 | (u >> 6)));
                out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            } else {
                out.push_back(static_cast<char>(u));
            }
        }
        return true;
    }

    const unsigned char* p_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t top_ = 0, table_ = 0;
};

}  // namespace

// With a stack of its own, as the depth of a list must cost no stack of the thread.
std::optional<PlistValue> decodeCheckedBinaryPlist(const std::string& bytes) {
    const Reader reader(bytes);
    using Container = Reader::Container;
    using Kind = Reader::Kind;
    PlistValue leaf;
    Container head;
    switch (reader.open(reader.top(), leaf, head)) {
        case Kind::unreadable:
            return std::nullopt;
        case Kind::leaf:
            return leaf;
        case Kind::container:
            break;
    }
    std::vector<Container> stack;
    stack.push_back(std::move(head));
    auto add = [](Container& c, PlistValue value) {
        if (c.isDict)
            c.dict.set(c.key, std::move(value));
        else
            c.array.push_back(std::move(value));
    };
    while (true) {
        Container& c = stack.back();
        if (c.next < c.count) {
            const std::uint64_t k = c.next++;
            std::uint64_t member = k;
            if (c.isDict) {
                if (!reader.readKey(reader.ref(c, k), c.key)) return std::nullopt;
                member = c.count + k;
            }
            Container child;
            switch (reader.open(reader.ref(c, member), leaf, child)) {
                case Kind::unreadable:
                    return std::nullopt;
                case Kind::leaf:
                    add(c, std::move(leaf));
                    break;
                case Kind::container:
                    stack.push_back(std::move(child));  // c is not used past this
                    break;
            }
            continue;
        }
        Container done = std::move(c);
        stack.pop_back();
        PlistValue value =
            done.isDict ? PlistValue(std::move(done.dict)) : PlistValue(std::move(done.array));
        if (stack.empty()) return value;
        add(stack.back(), std::move(value));
    }
}

}  // namespace platform::detail

// Binary property lists written straight from values, in linear time: libplist's writer (and the
// node tree it needs) grows with the square of the number of objects, and every frame of the
// helpers goes through here.
//
// The bytes are exactly those libplist 2.2's plist_to_bin writes for the tree our conversion
// builds, as stored files and peers have always seen them:
//   - objects in depth-first order, the root first, a dictionary's members as key, value, key,
//     value; an object that equals one already placed is not written again;
//   - booleans, integers, reals, dates, texts and UIDs are shared by type and exact bits (-0.0 is
//     not 0.0, a NaN is shared with the same NaN); a 16-byte integer is never the 8-byte one of
//     the same bits, a key never a text of the same characters; containers and data are never
//     shared (libplist looks data up by the node's address, so equal data meet only by chance);
//   - integers in 1, 2, 4 or 8 bytes (no 3), negative ones in 8, those above INT64_MAX in 16;
//     a real in 4 bytes when a float holds it exactly; a UID as its low 32 bits;
//   - a text of ASCII alone in bytes, any other in UTF-16; counts from 15 on as an integer;
//   - references and offsets in the fewest bytes that hold them, 3 included.

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Text/Text.h"

namespace platform::detail {
namespace {

// Dates count from 2001.
constexpr double kListEpochSince1970 = 978307200.0;

unsigned neededBytes(std::uint64_t v) {
    return v < (1ULL << 8)    ? 1
           : v < (1ULL << 16) ? 2
           : v < (1ULL << 24) ? 3
           : v < (1ULL << 32) ? 4
                              : 8;
}

void appendBE(std::string& out, std::uint64_t v, unsigned n) {
    for (unsigned k = n; k-- > 0;) out.push_back(static_cast<char>(v >> (8 * k)));
}

// An integer's or a UID's own bytes: never 3.
unsigned storedBytes(std::uint64_t v) {
    const unsigned n = neededBytes(v);
    return n == 3 ? 4 : n;
}

void appendInt(std::string& out, std::uint64_t v) {
    const unsigned n = storedBytes(v);
    out.push_back(static_cast<char>(0x10 | std::countr_zero(n)));
    appendBE(out, v, n);
}

void appendMarker(std::string& out, unsigned type, std::uint64_t count) {
    out.push_back(static_cast<char>(type << 4 | (count < 15 ? count : 0xF)));
    if (count >= 15) appendInt(out, count);
}

bool fitsFloat(double d) {
    if (std::isnan(d)) return false;
    if (std::isinf(d)) return true;
    return std::fabs(d) <= FLT_MAX && static_cast<double>(static_cast<float>(d)) == d;
}

void appendText(std::string& out, std::string_view s) {
    const bool ascii = std::all_of(s.begin(), s.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        appendMarker(out, 0x5, s.size());
        out.append(s);
        return;
    }
    // The text has been checked as UTF-8.
    const std::u16string units = text::toUTF16(s);
    appendMarker(out, 0x6, units.size());
    for (char16_t u : units) appendBE(out, u, 2);
}

// What makes two leaves one object: their kind and exact bits, or their text.
enum class Kind : std::uint8_t {
    boolean,
    integer,
    bigUnsigned,
    real,
    date,
    uid,
    text,
    key,
    data,
    array,
    dict
};

struct LeafKey {
    Kind kind;
    std::uint64_t bits;
    std::string_view text;
    bool operator==(const LeafKey&) const = default;
};

struct LeafKeyHash {
    std::size_t operator()(const LeafKey& k) const {
        const std::size_t h = k.kind == Kind::text || k.kind == Kind::key
                                  ? std::hash<std::string_view>{}(k.text)
                                  : std::hash<std::uint64_t>{}(k.bits);
        return h ^ (static_cast<std::size_t>(k.kind) * 0x9E3779B97F4A7C15ULL);
    }
};

double since2001(const Date& d) {
    return d.timeIntervalSince1970() - kListEpochSince1970;
}

class Writer {
  public:
    // Numbers the objects and checks every value in the order the libplist tree was built, so
    // the first refusal is the same one.
    bool collect(const PlistValue& root, std::string* why) {
        const std::size_t values = countValues(root);
        objects_.reserve(values);
        refs_.reserve(values);
        leaves_.reserve(values);
        if (!place(root, why)) return false;
        while (!open_.empty()) {
            Open& top = open_.back();
            const std::size_t k = top.next++;
            if (const PlistArray* array = top.value->asArray()) {
                if (k == array->size()) {
                    open_.pop_back();
                    continue;
                }
                const std::size_t slot = top.slot + k;  // top dies in place()
                auto index = place((*array)[k], why);
                if (!index) return false;
                refs_[slot] = *index;
                continue;
            }
            const auto& entries = top.value->asDict()->entries();
            if (k == entries.size()) {
                open_.pop_back();
                continue;
            }
            const std::size_t keySlot = top.slot + k, valueSlot = keySlot + entries.size();
            const auto& [key, item] = entries[k];
            if (!plistTextIsValid(key, why)) return false;
            refs_[keySlot] = share({Kind::key, 0, key}, &key);
            auto index = place(item, why);
            if (!index) return false;
            refs_[valueSlot] = *index;
        }
        return true;
    }

    std::string write() const {
        const std::uint64_t count = objects_.size();
        const unsigned refSize = neededBytes(count);
        std::string out = "bplist00";
        out.reserve(8 * count);
        std::vector<std::uint64_t> offsets;
        offsets.reserve(count);
        for (const Object& o : objects_) {
            offsets.push_back(out.size());
            writeObject(out, o, refSize);
        }
        const std::uint64_t table = out.size();
        const unsigned offsetSize = neededBytes(table);
        out.reserve(out.size() + count * offsetSize + 32);
        for (std::uint64_t offset : offsets) appendBE(out, offset, offsetSize);
        out.append(6, '\0');
        out.push_back(static_cast<char>(offsetSize));
        out.push_back(static_cast<char>(refSize));
        appendBE(out, count, 8);
        appendBE(out, 0, 8);  // the root is the first object
        appendBE(out, table, 8);
        return out;
    }

  private:
    struct Object {
        Kind kind;
        const void* source;    // the PlistValue, or a key's std::string
        std::size_t slot = 0;  // a container's first member reference in refs_
    };
    struct Open {
        const PlistValue* value;
        std::size_t slot;
        std::size_t next = 0;
    };

    // Values and keys in the list, each counted at every place: what the tables may have to hold.
    static std::size_t countValues(const PlistValue& root) {
        std::size_t n = 1;
        std::vector<const PlistValue*> pending{&root};
        while (!pending.empty()) {
            const PlistValue* v = pending.back();
            pending.pop_back();
            if (const PlistArray* array = v->asArray()) {
                n += array->size();
                for (const PlistValue& item : *array)
                    if (item.isArray() || item.isDict()) pending.push_back(&item);
            } else if (const PlistDict* dict = v->asDict()) {
                n += 2 * dict->size();
                for (const auto& entry : *dict)
                    if (entry.second.isArray() || entry.second.isDict())
                        pending.push_back(&entry.second);
            }
        }
        return n;
    }

    std::uint64_t share(const LeafKey& key, const void* source) {
        auto [it, added] = leaves_.try_emplace(key, objects_.size());
        if (added) objects_.push_back({key.kind, source});
        return it->second;
    }

    std::uint64_t add(Kind kind, const void* source, std::size_t slot = 0) {
        objects_.push_back({kind, source, slot});
        return objects_.size() - 1;
    }

    // The index of the value's object. A container is opened, its members' references reserved.
    std::optional<std::uint64_t> place(const PlistValue& v, std::string* why) {
        const auto& s = v.storage();
        if (std::holds_alternative<std::monostate>(s)) {
            *why = "null is not a property-list value";
            return std::nullopt;
        }
        if (auto* b = std::get_if<bool>(&s)) return share({Kind::boolean, *b ? 1u : 0u, {}}, &v);
        if (auto* i = std::get_if<Int64>(&s))
            return share({Kind::integer, static_cast<std::uint64_t>(*i), {}}, &v);
        if (auto* u = std::get_if<std::uint64_t>(&s)) return share({Kind::bigUnsigned, *u, {}}, &v);
        if (auto* d = std::get_if<double>(&s))
            return share({Kind::real, std::bit_cast<std::uint64_t>(*d), {}}, &v);
        if (auto* t = std::get_if<std::string>(&s)) {
            if (!plistTextIsValid(*t, why)) return std::nullopt;
            return share({Kind::text, 0, *t}, &v);
        }
        if (auto* date = std::get_if<Date>(&s)) {
            if (!std::isfinite(date->timeIntervalSince1970())) {
                *why = "date is not finite";
                return std::nullopt;
            }
            return share({Kind::date, std::bit_cast<std::uint64_t>(since2001(*date)), {}}, &v);
        }
        if (auto* uid = std::get_if<PlistUID>(&s)) return share({Kind::uid, uid->value, {}}, &v);
        if (std::holds_alternative<PlistData>(s)) return add(Kind::data, &v);
        const PlistArray* array = v.asArray();
        const std::size_t members = array ? array->size() : 2 * v.asDict()->size();
        const std::size_t slot = refs_.size();
        refs_.resize(slot + members);
        open_.push_back({&v, slot});
        return add(array ? Kind::array : Kind::dict, &v, slot);
    }

    void writeObject(std::string& out, const Object& o, unsigned refSize) const {
        if (o.kind == Kind::key) {
            appendText(out, *static_cast<const std::string*>(o.source));
            return;
        }
        const PlistValue& v = *static_cast<const PlistValue*>(o.source);
        switch (o.kind) {
            case Kind::boolean:
                out.push_back(*v.asBool() ? '\x09' : '\x08');
                break;
            case Kind::integer:
                appendInt(out, static_cast<std::uint64_t>(*v.asInteger()));
                break;
            case Kind::bigUnsigned:
                out.push_back('\x14');
                appendBE(out, 0, 8);
                appendBE(out, *v.asUnsignedInteger(), 8);
                break;
            case Kind::real: {
                const double d = *v.asReal();
                if (fitsFloat(d)) {
                    out.push_back('\x22');
                    appendBE(out, std::bit_cast<std::uint32_t>(static_cast<float>(d)), 4);
                } else {
                    out.push_back('\x23');
                    appendBE(out, std::bit_cast<std::uint64_t>(d), 8);
                }
                break;
            }
            case Kind::date:
                out.push_back('\x33');
                appendBE(out, std::bit_cast<std::uint64_t>(since2001(*v.asDate())), 8);
                break;
            case Kind::uid: {
                const std::uint32_t low = static_cast<std::uint32_t>(v.asUID()->value);
                const unsigned n = storedBytes(low);
                out.push_back(static_cast<char>(0x80 | (n - 1)));
                appendBE(out, low, n);
                break;
            }
            case Kind::text:
                appendText(out, *v.asString());
                break;
            case Kind::data: {
                const auto& bytes = v.asData()->bytes;
                appendMarker(out, 0x4, bytes.size());
                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                break;
            }
            case Kind::array:
            case Kind::dict: {
                const bool isArray = o.kind == Kind::array;
                const std::size_t members = isArray ? v.asArray()->size() : 2 * v.asDict()->size();
                appendMarker(out, isArray ? 0xA : 0xD, isArray ? members : members / 2);
                for (std::size_t k = 0; k < members; ++k) appendBE(out, refs_[o.slot + k], refSize);
                break;
            }
            case Kind::key:
                break;
        }
    }

    std::vector<Object> objects_;
    std::vector<std::uint64_t> refs_;
    std::vector<Open> open_;
    std::unordered_map<LeafKey, std::uint64_t, LeafKeyHash> leaves_;
};

}  // namespace

std::optional<std::string> encodeBinaryPlist(const PlistValue& value, std::string* why) {
    Writer writer;
    if (!writer.collect(value, why)) return std::nullopt;
    return writer.write();
}

}  // namespace platform::detail

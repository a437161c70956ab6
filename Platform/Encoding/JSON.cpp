#include "Platform/Encoding/JSON.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Platform/Base/Guarded.h"
#include "Platform/Encoding/JsonWriter.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

// Deeper documents are refused rather than risking the stack of the writer and the comparer.
constexpr int kMaxDepth = 512;

// Whether arrays and objects nest more than `limit` deep, texts skipped.
bool nestsDeeper(std::string_view data, int limit) {
    int depth = 0;
    bool inText = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"')
            inText = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

// One pass over a document, accepting what the parser accepts: a byte-order mark at the start,
// strict strings (no control characters, valid escapes and surrogate pairs, well-formed UTF-8),
// numbers of the JSON grammar that are finite, and nothing after the value but white space
// (up to a NUL).
class MemberArrayScan {
  public:
    MemberArrayScan(std::string_view data, std::string_view key) : d_(data), key_(key) {}

    std::optional<JSONMemberArray> run() {
        if (d_.size() >= 1 && static_cast<unsigned char>(d_[0]) == 0xEF) {
            if (!d_.starts_with("\xEF\xBB\xBF")) return std::nullopt;
            i_ = 3;
        }
        skipSpace();
        if (!at('{')) return std::nullopt;
        if (!value()) return std::nullopt;
        skipSpace();
        // The parser reads a NUL as the end of its input.
        if (i_ != d_.size() && d_[i_] != '\0') return std::nullopt;
        return std::move(result_);
    }

  private:
    bool at(char c) const { return i_ < d_.size() && d_[i_] == c; }

    void skipSpace() {
        while (i_ < d_.size()) {
            const char c = d_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++i_;
        }
    }

    // The value at i_, nested ones without recursion.
    bool value() {
        std::vector<char> open;  // the closer of each container entered
        bool matched = false;    // the key just read is the member asked for
        bool inArray = false;    // inside that member's array
        for (;;) {
            // A value starts.
            skipSpace();
            if (i_ >= d_.size()) return false;
            const size_t start = i_;
            if (inArray && open.size() == 2) elementStart_ = start;
            if (open.size() == 1 && matched) {
                result_.found = d_[i_] == '[';
                result_.elements.clear();
                result_.begin = start;
                inArray = result_.found;
            }
            const char c = d_[i_];
            if (c == '{' || c == '[') {
                if (open.size() == static_cast<size_t>(kMaxDepth)) return false;
                open.push_back(c == '{' ? '}' : ']');
                ++i_;
                skipSpace();
                if (at(open.back())) {
                    ++i_;
                    open.pop_back();
                    if (inArray && open.size() == 1) {
                        result_.end = i_;
                        inArray = false;
                    }
                } else {
                    if (c == '{' && !memberKey(open.size() == 1, matched)) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value ended: close what ends with it, then go on to the next one.
            for (;;) {
                if (inArray && open.size() == 2) result_.elements.emplace_back(elementStart_, i_);
                if (open.empty()) return true;
                skipSpace();
                if (at(',')) {
                    ++i_;
                    if (open.back() == '}' && !memberKey(open.size() == 1, matched)) return false;
                    break;
                }
                if (!at(open.back())) return false;
                ++i_;
                open.pop_back();
                if (inArray && open.size() == 1) {
                    result_.end = i_;
                    inArray = false;
                }
            }
        }
    }

    // A member's key and its ":"; `matched` says whether it is the key asked for, at the top.
    bool memberKey(bool top, bool& matched) {
        skipSpace();
        if (!at('"')) return false;
        const size_t start = i_ + 1;
        bool escaped = false;
        if (!string(escaped)) return false;
        matched = false;
        if (top) {
            const std::string_view raw = d_.substr(start, i_ - 1 - start);
            matched = escaped ? unescaped(raw) == key_ : raw == key_;
        }
        skipSpace();
        if (!at(':')) return false;
        ++i_;
        return true;
    }

    bool scalar() {
        const char c = d_[i_];
        bool escaped = false;
        if (c == '"') return string(escaped);
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (std::string_view word : {"true", "false", "null"})
            if (d_.substr(i_, word.size()) == word) {
                i_ += word.size();
                return true;
            }
        return false;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The four hex digits after "\u" at p, or -1.
    int codeUnit(size_t p) const {
        if (p + 4 > d_.size()) return -1;
        int unit = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int h = hex(d_[p + k]);
            if (h < 0) return -1;
            unit = unit * 16 + h;
        }
        return unit;
    }

    // A string from its opening quote to past its closing one.
    bool string(bool& escaped) {
        ++i_;
        for (;;) {
            if (i_ >= d_.size()) return false;
            const auto c = static_cast<unsigned char>(d_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                if (c == '\\') {
                    escaped = true;
                    if (!escape()) return false;
                } else {
                    ++i_;
                }
                continue;
            }
            if (!utf8()) return false;
        }
    }

    bool escape() {
        if (i_ + 1 >= d_.size()) return false;
        switch (d_[i_ + 1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                i_ += 2;
                return true;
            case 'u': {
                const int unit = codeUnit(i_ + 2);
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
                i_ += 6;
                if (unit < 0xD800 || unit > 0xDBFF) return true;
                if (d_.substr(i_, 2) != "\\u") return false;
                const int low = codeUnit(i_ + 2);
                if (low < 0xDC00 || low > 0xDFFF) return false;
                i_ += 6;
                return true;
            }
            default:
                return false;
        }
    }

    // One UTF-8 sequence of two to four bytes.
    bool utf8() {
        size_t bad = 0;
        const size_t length = utf8Sequence(d_.substr(i_), &bad);
        i_ += length;
        return length > 0;
    }

    bool digits() {
        const size_t start = i_;
        while (i_ < d_.size() && d_[i_] >= '0' && d_[i_] <= '9') ++i_;
        return i_ > start;
    }

    // The grammar's number; one that would read as an infinite double is refused.
    bool number() {
        const size_t start = i_;
        if (at('-')) ++i_;
        if (at('0'))
            ++i_;
        else if (!digits())
            return false;
        bool whole = true;
        if (at('.')) {
            ++i_;
            if (!digits()) return false;
            whole = false;
        }
        if (at('e') || at('E')) {
            ++i_;
            if (at('+') || at('-')) ++i_;
            if (!digits()) return false;
            whole = false;
        }
        // Whole numbers of up to 19 digits fit the parser's integers.
        if (whole && i_ - start <= 19) return true;
        const std::string_view text = d_.substr(start, i_ - start);
        double parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc()) return true;
        if (ec != std::errc::result_out_of_range) return false;
        // Out of range either way: only an overflow is refused.
        return std::isfinite(std::strtod(std::string(text).c_str(), nullptr));
    }

    // A key's text with its escapes read (the key is known to be valid).
    static std::string unescaped(std::string_view raw) {
        auto value = JSONValue::parse("\"" + std::string(raw) + "\"", nullptr, false);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    std::string_view d_;
    std::string_view key_;
    size_t i_ = 0;
    size_t elementStart_ = 0;
    JSONMemberArray result_;
};

Guarded<AtomicWriteFault>& writeFaultSlot() {
    static auto* slot = new Guarded<AtomicWriteFault>();
    return *slot;
}

// Builds the value of one parse as the library's own builder does (a key given twice keeps its
// first place and its last value), but finds an object's keys through an index: the library's
// ordered objects look a key up member by member, quadratic in an object of many keys.
class IndexedBuilder {
  public:
    explicit IndexedBuilder(JSONValue& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(JSONValue::number_integer_t v) { return put(v); }
    bool number_unsigned(JSONValue::number_unsigned_t v) { return put(v); }
    bool number_float(JSONValue::number_float_t v, const JSONValue::string_t&) { return put(v); }
    bool string(JSONValue::string_t& v) { return put(std::move(v)); }
    bool binary(JSONValue::binary_t& v) { return put(JSONValue::binary(std::move(v))); }
    bool start_object(std::size_t) {
        JSONValue* v = place(JSONValue(JSONValue::value_t::object));
        open_.push_back({v, {}});
        return true;
    }
    bool key(JSONValue::string_t& k) {
        Open& top = open_.back();
        auto& members = static_cast<Members&>(top.value->get_ref<JSONValue::object_t&>());
        auto [at, fresh] = top.index.try_emplace(k, members.size());
        if (fresh) members.emplace_back(std::move(k), nullptr);
        slot_ = &members[at->second].second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        JSONValue* v = place(JSONValue(JSONValue::value_t::array));
        open_.push_back({v, {}});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    using Members = JSONValue::object_t::Container;
    struct Open {
        JSONValue* value;  // stays in place: its container grows only once it is closed
        std::unordered_map<std::string, size_t> index;  // an object's keys, by position
    };

    template <typename V>
    bool put(V&& v) {
        place(JSONValue(std::forward<V>(v)));
        return true;
    }
    JSONValue* place(JSONValue v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JSONValue& top = *open_.back().value;
        if (top.is_array()) {
            auto& elements = top.get_ref<JSONValue::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    JSONValue& root_;
    std::vector<Open> open_;
    JSONValue* slot_ = nullptr;
};

// The value of the text, nullopt when it is no JSON value.
template <typename Iterator>
std::optional<JSONValue> parseIndexed(Iterator first, Iterator last) {
    JSONValue value;
    IndexedBuilder builder(value);
    if (!JSONValue::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true))
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<JSONValue> jsonObjectWithData(std::string_view data) {
    // Checked in one pass before parsing: a parser callback for the depth would cost a scan of
    // the siblings at the end of every object, quadratic in a long array of them.
    if (nestsDeeper(data, kMaxDepth)) return std::nullopt;
    std::optional<JSONValue> value = parseIndexed(data.begin(), data.end());
    if (!value || (!value->is_object() && !value->is_array())) return std::nullopt;
    return value;
}

std::optional<JSONMemberArray> jsonObjectMemberArray(std::string_view data, std::string_view key) {
    return MemberArrayScan(data, key).run();
}

std::string jsonWithoutElements(std::string_view data, const JSONMemberArray& array,
                                const std::vector<bool>& drop) {
    const auto& elements = array.elements;
    if (!array.found || elements.empty()) return std::string(data);
    std::string out;
    out.reserve(data.size());
    out.append(data.substr(0, elements.front().first));
    bool first = true;
    for (size_t k = 0; k < elements.size(); ++k) {
        if (k < drop.size() && drop[k]) continue;
        // A kept element after another keeps the separator that stood before it.
        if (!first) out.append(data.substr(elements[k - 1].second,
                                           elements[k].first - elements[k - 1].second));
        out.append(data.substr(elements[k].first, elements[k].second - elements[k].first));
        first = false;
    }
    out.append(data.substr(elements.back().second));
    return out;
}

std::optional<JSONValue> jsonElement(std::string_view data, std::pair<size_t, size_t> element) {
    if (element.first > element.second || element.second > data.size()) return std::nullopt;
    return parseIndexed(data.begin() + static_cast<std::ptrdiff_t>(element.first),
                        data.begin() + static_cast<std::ptrdiff_t>(element.second));
}

std::optional<std::string> dataWithJSONObject(const JSONValue& value) {
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    try {
        return value.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<Int64> jsonWholeNumber(const JSONValue& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<Int64>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int64>::max())) return std::nullopt;
        return static_cast<Int64>(n);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself does not fit; every double below it that is whole does.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<Int64>(d);
    }
    return std::nullopt;
}

std::optional<double> jsonDouble(const JSONValue& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

bool jsonEqual(const JSONValue& a, const JSONValue& b) {
    if (a.is_number() && b.is_number()) return a == b;  // mixed kinds compare by value
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // The members of b by key: a look-up of each would read b member by member.
        std::unordered_map<std::string_view, const JSONValue*> members;
        members.reserve(b.size());
        for (auto it = b.begin(); it != b.end(); ++it) members.emplace(it.key(), &it.value());
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = members.find(it.key());
            if (other == members.end() || !jsonEqual(it.value(), *other->second)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!jsonEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

namespace {

// The test hook's error for a write of path, 0 for none.
int writeFault(const std::string& path) {
    AtomicWriteFault fault = writeFaultSlot().get();
    return fault ? fault(path) : 0;
}

}  // namespace

bool writeDataAtomicallyIn(int folderFd, const std::string& folderPath, const std::string& name,
                           std::string_view data, Error* error, mode_t newFileMode) {
    const std::string path = folderPath + "/" + name;
    if (int err = writeFault(path)) {
        if (error) *error = Error::posix(err, path);
        return false;
    }
    ReplaceOptions options;
    options.mode = newFileMode;
    options.keepExistingMode = true;
    options.keepExistingOwner = true;
    auto written = replaceFileAt(folderFd, name, data, options);
    if (!written) {
        if (error) *error = Error::posix(written.errorNumber(), path);
        return false;
    }
    return true;
}

bool writeDataAtomically(const std::string& path, std::string_view data, Error* error,
                         mode_t newFileMode) {
    if (int err = writeFault(path)) {
        if (error) *error = Error::posix(err, path);
        return false;
    }
    ReplaceOptions options;
    options.mode = newFileMode;
    options.keepExistingMode = true;
    auto written = replaceFile(path, data, options);
    if (!written) {
        if (error) *error = Error::posix(written.errorNumber(), path);
        return false;
    }
    return true;
}

void setAtomicWriteFault(AtomicWriteFault fault) {
    writeFaultSlot().set(std::move(fault));
}

}  // namespace platform

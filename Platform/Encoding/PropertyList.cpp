/*
 * Holds the property-list dictionary, the conversion to and from libplist's nodes, and the reading
 * and writing of lists as bytes or files. Input passes a size and shape check before anything
 * decodes it; a binary list then goes to the project's own decoder and other formats to libplist.
 * Output divides the same way, binary through the own encoder and XML through libplist nodes. The
 * file calls add bounded reading and replacement within an open folder. Failures come back as an
 * empty result, with the reason put in the caller's error when there is one.
 */
#include "Platform/Encoding/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Text/Text.h"

namespace platform {

// ---- PlistDict, PlistValue ----

PlistDict::PlistDict(const PlistDict& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

// The copy is complete before this dictionary changes, so a failed allocation leaves it as it was,
// and assigning from a dictionary nested inside this one works too.
PlistDict& PlistDict::operator=(const PlistDict& other) {
    if (this != &other) {
        PlistDict copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PlistDict::PlistDict(PlistDict&& other) noexcept = default;
PlistDict& PlistDict::operator=(PlistDict&& other) noexcept = default;
PlistDict::~PlistDict() = default;

// Uses the index when there is one, else a linear scan. The returned pointer is good until an
// entry is added or erased.
const PlistValue* PlistDict::find(const std::string& key) const {
    if (index_) {
        // The index maps hashes to positions, and different keys may share a hash, so each
        // candidate's text is compared as well.
        auto [first, last] = index_->equal_range(std::hash<std::string>{}(key));
        for (auto it = first; it != last; ++it)
            if (entries_[it->second].first == key) return &entries_[it->second].second;
        return nullptr;
    }
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

PlistValue* PlistDict::find(const std::string& key) {
    // Casting const away is sound because this overload runs only on a dictionary that is not
    // const.
    return const_cast<PlistValue*>(std::as_const(*this).find(key));
}

// Replaces in place or appends, so keys stay unique and in order of first insertion. Going past
// indexThreshold builds the index over all entries; after that each new entry adds its own
// position.
void PlistDict::set(const std::string& key, PlistValue value) {
    if (auto* v = find(key)) {
        *v = std::move(value);
        return;
    }
    entries_.emplace_back(key, std::move(value));
    if (index_)
        index_->emplace(std::hash<std::string>{}(key), entries_.size() - 1);
    else if (entries_.size() > indexThreshold)
        rebuildIndex();
}

bool PlistDict::erase(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            // Erasing shifts later entries down, so after removing position 2 the entry at 3 sits
            // at 2 and the stored positions are wrong. The rebuild also drops the index when few
            // enough entries remain.
            rebuildIndex();
            return true;
        }
    }
    return false;
}

// Small dictionaries get no index, and starting from a reset makes this right whether one existed
// or not.
void PlistDict::rebuildIndex() {
    index_.reset();
    if (entries_.size() <= indexThreshold) return;
    index_ = std::make_unique<Index>();
    index_->reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i)
        index_->emplace(std::hash<std::string>{}(entries_[i].first), i);
}

std::vector<std::string> PlistDict::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(e.first);
    return out;
}

// Dictionaries compare as the platform's do: same keys with equal values, in any order.
bool PlistDict::operator==(const PlistDict& o) const {
    // Keys are unique, so equal sizes and a match for each key on this side are enough; the other
    // side cannot hold an extra one.
    if (entries_.size() != o.entries_.size()) return false;
    for (auto& e : entries_) {
        const PlistValue* other = o.find(e.first);
        if (!other || !(*other == e.second)) return false;
    }
    return true;
}

// Null both for a missing key and for a value that is not a dictionary, so a caller can look up
// without testing the kind first.
const PlistValue* PlistValue::operator[](const std::string& key) const {
    const PlistDict* d = asDict();
    return d ? d->find(key) : nullptr;
}

// ---- libplist conversion ----

namespace {

// The distance between the two epochs: binary lists count dates from 2001, Date is converted here
// from and to 1970.
constexpr double kSeconds1970To2001 = 978307200.0;

// Frees a node with everything below it. A Node must therefore own only a root: a child handed to
// a parent has to be released first.
struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using Node = std::unique_ptr<void, PlistFree>;

Error formatError(const std::string& what) {
    return Error{"NSCocoaErrorDomain", 3840,
                 "The data couldn\u2019t be read because it isn\u2019t in the correct format." +
                     (what.empty() ? std::string() : " (" + what + ")")};
}

Error writeError(const std::string& what) {
    return Error{"NSCocoaErrorDomain", 3851, "Property list invalid for format: " + what};
}

void setError(Error* error, Error e) {
    if (error) *error = std::move(e);
}

// libplist's public calls give dates only as whole seconds in 32 bits and cannot create an
// unsigned 64-bit integer. Its binary reader and writer keep both exactly, so such values go
// through a one-object binary list.
std::string singleObjectBinary(const std::string& object) {
    // Header, object, a one-byte offset table and a 32-byte trailer. A date object takes 9 bytes,
    // so the table lies at 8 + 9 = 17 and the whole is 50 bytes. The table's offset is stored in a
    // single byte, so the object must stay short.
    std::string b = "bplist00";
    b += object;
    const size_t offsetTable = b.size();
    b.push_back(static_cast<char>(8));  // offset of the one object
    // The trailer's wide fields are big-endian, so a small number goes in the last byte of its
    // field. The fields left at zero make object 0 the root.
    std::string trailer(32, '\0');
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // object reference size
    trailer[15] = 1;  // number of objects
    trailer[31] = static_cast<char>(offsetTable);
    return b + trailer;
}

// Highest byte first: 0x0102 becomes six zero bytes, then 01 and 02.
void appendBigEndian(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint64_t readBigEndian(const char* p) {
    std::uint64_t v = 0;
    // The cast matters where char is signed: a byte of 0xFF would otherwise widen to all ones and
    // overwrite the higher bytes. Eight bytes must be readable at p.
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Has libplist read the made-up list and hands over its root. Ownership is taken before the type
// is checked, so a node of an unexpected type is freed and not leaked.
Node nodeFromSingleObject(const std::string& object, plist_type expected) {
    std::string bin = singleObjectBinary(object);
    plist_t node = nullptr;
    plist_from_bin(bin.data(), static_cast<uint32_t>(bin.size()), &node);
    Node owned(node);
    if (!owned || plist_get_node_type(node) != expected) return nullptr;
    return owned;
}

// A date is a marker byte and the eight bytes of a double, seconds since 2001. Midnight UTC on 1
// January 2001 gives 978307200 - 978307200 = 0, so eight zero bytes follow the marker. The bits
// are copied as they are, which keeps fractions of a second.
Node newDateNode(const Date& d) {
    double since2001 = d.timeIntervalSince1970() - kSeconds1970To2001;
    std::uint64_t bits;
    std::memcpy(&bits, &since2001, sizeof bits);
    std::string object(1, static_cast<char>(0x33));
    appendBigEndian(object, bits);
    return nodeFromSingleObject(object, PLIST_DATE);
}

Node newBigUnsignedNode(std::uint64_t v) {
    std::string object(1, static_cast<char>(0x14));  // a 16-byte integer
    // The high half is zero, which makes this a positive 16-byte number; in 8 bytes the same bits
    // would read as negative.
    appendBigEndian(object, 0);
    appendBigEndian(object, v);
    return nodeFromSingleObject(object, PLIST_UINT);
}

// The single object's bytes as libplist's binary writer puts them after the header.
std::string singleObjectBytes(plist_t node) {
    // Works on a copy that stands alone, apart from the tree the node belongs to. What is returned
    // still has the offset table and trailer after the object, so callers look only at its first
    // bytes. Empty when nothing could be written.
    Node copy(plist_copy(node));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(copy.get(), &bin, &length);
    if (!bin) return {};
    std::string out(bin, length);
    plist_to_bin_free(bin);
    return out.size() > 8 ? out.substr(8) : std::string();
}

Date readDate(plist_t node) {
    std::string object = singleObjectBytes(node);
    // A marker and eight bytes are needed before the double is read. Anything else falls back to
    // libplist's own call, in whole seconds and microseconds.
    if (object.size() >= 9 && static_cast<unsigned char>(object[0]) == 0x33) {
        std::uint64_t bits = readBigEndian(object.data() + 1);
        double since2001;
        std::memcpy(&since2001, &bits, sizeof since2001);
        return Date(since2001 + kSeconds1970To2001);
    }
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    return Date(sec + usec / 1e6 + kSeconds1970To2001);
}

// Values up to INT64_MAX are settled without writing the node out, which spares the common case
// the cost.
PlistValue readInteger(plist_t node) {
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return PlistValue(static_cast<Int64>(v));
    // Above INT64_MAX the bits are either a negative number or a large unsigned one; only the
    // stored width (8 or 16 bytes) tells them apart.
    std::string object = singleObjectBytes(node);
    // All 64 bits set is -1 when stored in 8 bytes, but 18446744073709551615 when stored in 16.
    if (!object.empty() && static_cast<unsigned char>(object[0]) == 0x14) return PlistValue(v);
    return PlistValue(static_cast<Int64>(v));
}

// A value that holds no other value.
std::optional<PlistValue> leafFromNode(plist_t node, std::string* why) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT:
            return readInteger(node);
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            // The length comes from libplist and not from a search for a terminator. A null
            // pointer is read as an empty text.
            return PlistValue(p ? std::string(p, length) : std::string());
        }
        case PLIST_DATE:
            return PlistValue(readDate(node));
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            PlistData data;
            if (p) data.bytes.assign(p, p + length);
            return PlistValue(std::move(data));
        }
        case PLIST_UID: {
            uint64_t v = 0;
            plist_get_uid_val(node, &v);
            return PlistValue(PlistUID{v});
        }
        default:
            if (why) *why = "unknown value type";
            return std::nullopt;
    }
}

// Converts with a stack of its own, so the depth of a list costs no stack of the thread, and
// walks arrays with libplist's iterator (its look-up by index is linear).
std::optional<PlistValue> fromNode(plist_t root, std::string* why) {
    // A container still being filled: the libplist node, how far its iterator has come, and the
    // value built so far. The iterator is freed with it, so an early return leaks nothing.
    struct Container {
        plist_t node;
        bool isDict;
        void* iter = nullptr;
        PlistArray array;
        PlistDict dict;
        std::string key;  // of the value being built, in a dictionary
        ~Container() { std::free(iter); }
    };
    auto isContainer = [](plist_t n) {
        plist_type t = plist_get_node_type(n);
        return t == PLIST_ARRAY || t == PLIST_DICT;
    };
    // Held by pointer, because copying a Container when the vector grows would free its iterator
    // twice.
    std::vector<std::unique_ptr<Container>> stack;
    auto open = [&](plist_t n) {
        auto c = std::make_unique<Container>();
        c->node = n;
        c->isDict = plist_get_node_type(n) == PLIST_DICT;
        if (c->isDict)
            plist_dict_new_iter(n, &c->iter);
        else
            plist_array_new_iter(n, &c->iter);
        if (!c->iter) return false;
        stack.push_back(std::move(c));
        return true;
    };
    // A root that is a plain value needs no stack.
    if (!isContainer(root)) return leafFromNode(root, why);
    if (!open(root)) return std::nullopt;
    std::optional<PlistValue> done;
    // Each pass opens a child, stores a leaf or closes the top container. For ["a", ["b"]] it
    // stores "a", opens the inner array, stores "b", closes the inner array into the outer one,
    // and closes the outer one as the result.
    while (!stack.empty()) {
        Container& top = *stack.back();
        plist_t item = nullptr;
        if (top.isDict) {
            char* key = nullptr;
            plist_dict_next_item(top.node, top.iter, &key, &item);
            // libplist hands the key over as an allocated string, which has to be freed on every
            // pass.
            std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
            // Stored in the container and not in a local: a nested child is attached many passes
            // later, and the parent must still know its key by then.
            if (item) top.key = key ? std::string(key) : std::string();
        } else {
            plist_array_next_item(top.node, top.iter, &item);
        }
        std::optional<PlistValue> value;
        if (item) {
            if (isContainer(item)) {
                if (!open(item)) return std::nullopt;
                // The child is now on top of the stack; its value reaches this container when the
                // child is closed.
                continue;
            }
            value = leafFromNode(item, why);
            if (!value) return std::nullopt;
        } else {
            // Taken off the stack before its value is used, so that the back of the stack is its
            // parent.
            std::unique_ptr<Container> finished = std::move(stack.back());
            stack.pop_back();
            value = finished->isDict ? PlistValue(std::move(finished->dict))
                                     : PlistValue(std::move(finished->array));
            if (stack.empty()) {
                done = std::move(value);
                break;
            }
        }
        // After a leaf this is the container it was read from; after a closed container it is the
        // one below.
        Container& parent = *stack.back();
        if (parent.isDict)
            parent.dict.set(parent.key, std::move(*value));
        else
            parent.array.push_back(std::move(*value));
    }
    return done;
}

// Builds a libplist tree, null on failure. Unlike fromNode it recurses, so nesting costs stack.
// The pointer why must not be null, since the visitor writes through it.
Node toNode(const PlistValue& value, std::string* why) {
    struct Visitor {
        std::string* why;
        // Refused at any depth, so one null inside a container makes the whole value unwritable.
        Node operator()(std::monostate) const {
            *why = "null is not a property-list value";
            return nullptr;
        }
        Node operator()(bool b) const { return Node(plist_new_bool(b ? 1 : 0)); }
        Node operator()(Int64 v) const { return Node(plist_new_uint(static_cast<uint64_t>(v))); }
        Node operator()(std::uint64_t v) const {
            Node n = newBigUnsignedNode(v);
            // The helper returns only null, so the reason has to be set here.
            if (!n) *why = "cannot store unsigned integer";
            return n;
        }
        Node operator()(double d) const { return Node(plist_new_real(d)); }
        Node operator()(const std::string& s) const {
            // Checked before the conversion, as c_str() passes no length and the text would end at
            // a NUL.
            if (!detail::plistTextIsValid(s, why)) return nullptr;
            return Node(plist_new_string(s.c_str()));
        }
        Node operator()(const Date& d) const {
            // NaN and the infinities are refused, as they name no point in time.
            if (!std::isfinite(d.timeIntervalSince1970())) {
                *why = "date is not finite";
                return nullptr;
            }
            Node n = newDateNode(d);
            if (!n) *why = "cannot store date";
            return n;
        }
        Node operator()(const PlistData& data) const {
            return Node(plist_new_data(reinterpret_cast<const char*>(data.bytes.data()),
                                       data.bytes.size()));
        }
        Node operator()(const PlistUID& uid) const { return Node(plist_new_uid(uid.value)); }
        Node operator()(const PlistArray& array) const {
            Node n(plist_new_array());
            for (auto& item : array) {
                Node child = toNode(item, why);
                if (!child) return nullptr;
                // The array takes ownership, so the child is released; otherwise both would free
                // it. On an early return the array frees the children already added.
                plist_array_append_item(n.get(), child.release());
            }
            return n;
        }
        Node operator()(const PlistDict& dict) const {
            Node n(plist_new_dict());
            for (auto& [key, item] : dict) {
                // Keys obey the same rules as texts.
                if (!detail::plistTextIsValid(key, why)) return nullptr;
                Node child = toNode(item, why);
                if (!child) return nullptr;
                plist_dict_set_item(n.get(), key.c_str(), child.release());
            }
            return n;
        }
    };
    return std::visit(Visitor{why}, value.storage());
}

}  // namespace

namespace {

bool admitted(const std::string& bytes, Error* error, const PlistLimits& limits) {
    // Lengths are later cast to 32 bits for libplist, so larger input must stop here and not be
    // cut short by the cast.
    if (bytes.empty() || bytes.size() > UINT32_MAX || bytes.size() > limits.maxSourceBytes) {
        setError(error, formatError(bytes.empty() ? "empty" : "too large"));
        return false;
    }
    std::string why;
    // Runs before either decoder sees the bytes, so the limits apply to both.
    if (!checkPlistShape(bytes, limits, &why)) {
        setError(error, formatError(why));
        return false;
    }
    return true;
}

// Expects bytes that admitted has passed. The node tree is freed on return, which is fine because
// fromNode copies every value out of it.
std::optional<PlistValue> parseThroughLibrary(const std::string& bytes, Error* error) {
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    Node owned(root);
    if (!owned) {
        setError(error, formatError({}));
        return std::nullopt;
    }
    std::string why;
    auto value = fromNode(root, &why);
    if (!value) setError(error, formatError(why));
    return value;
}

}  // namespace

std::optional<PlistValue> parsePlist(const std::string& bytes, Error* error,
                                     const PlistLimits& limits) {
    if (!admitted(bytes, error, limits)) return std::nullopt;
    // The shape check has read a binary list's trailer: it starts with the full magic.
    if (bytes.compare(0, 8, "bplist00") != 0) return parseThroughLibrary(bytes, error);
    // Relies on the check just made, so it must not be called on bytes that have not been through
    // admitted.
    auto value = detail::decodeCheckedBinaryPlist(bytes);
    if (!value) setError(error, formatError({}));
    return value;
}

// Applies to texts and keys alike. The reason is optional here.
bool detail::plistTextIsValid(const std::string& s, std::string* why) {
    // Readers end a text at its first NUL: one holding a NUL would come back cut short.
    if (s.find('\0') != std::string::npos) {
        if (why) *why = "text holds a NUL character";
        return false;
    }
    if (!text::isValidUTF8(s)) {
        if (why) *why = "text is not valid UTF-8";
        return false;
    }
    return true;
}

// Takes the same checks as parsePlist but sends binary lists to libplist too, whatever the magic.
std::optional<PlistValue> detail::parsePlistThroughLibrary(const std::string& bytes, Error* error,
                                                           const PlistLimits& limits) {
    if (!admitted(bytes, error, limits)) return std::nullopt;
    return parseThroughLibrary(bytes, error);
}

std::optional<std::string> serializePlist(const PlistValue& value, PlistFormat format,
                                          Error* error) {
    std::string why;
    if (format == PlistFormat::Binary) {
        // The binary form never builds libplist nodes.
        auto bytes = detail::encodeBinaryPlist(value, &why);
        if (!bytes) setError(error, writeError(why));
        return bytes;
    }
    Node root = toNode(value, &why);
    if (!root) {
        setError(error, writeError(why));
        return std::nullopt;
    }
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &out, &length);
    if (!out) {
        setError(error, writeError("serialisation failed"));
        return std::nullopt;
    }
    // Copied first, since the buffer belongs to libplist and is freed on the next line.
    std::string result(out, length);
    plist_to_xml_free(out);
    return result;
}

std::optional<PlistValue> readPlistFile(const std::string& path, Error* error,
                                        const PlistLimits& limits) {
    std::string host = toHostPath(path);
    // A path with no host path is reported as a missing file, which dictionaryContentsOf then
    // treats as no error.
    if (host.empty()) {
        setError(error, Error::posix(ENOENT, path));
        return std::nullopt;
    }
    // Non-blocking, so a FIFO under the name cannot hold the reader.
    const UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        setError(error, Error::posix(errno, path));
        return std::nullopt;
    }
    // For a file both limits apply, and the smaller one decides.
    const std::uint64_t maxSize = std::min(limits.maxBytes, limits.maxSourceBytes);
    struct stat st {};
    // Asks the open descriptor and not the path, so the answer is about the very file that is
    // read. If fstat fails, the zeroed mode is not a regular file and is reported so.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > maxSize) {
        setError(error, formatError(S_ISREG(st.st_mode) ? "too large" : "not a regular file"));
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything; it is tried again.
            if (errno == EINTR) continue;
            setError(error, Error::posix(errno, path));
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // Checked again while reading, because the file may grow after fstat. At most one buffer
        // beyond the limit is held before it is refused.
        if (bytes.size() > maxSize || bytes.size() > UINT32_MAX) {
            setError(error, formatError("too large"));
            return std::nullopt;
        }
    }
    return parsePlist(bytes, error, limits);
}

bool writePlistFile(const std::string& path, const PlistValue& value, PlistFormat format,
                    Error* error, unsigned newFileMode) {
    // Serialised before any file is touched, so a value that cannot be written leaves the old file
    // alone.
    auto bytes = serializePlist(value, format, error);
    if (!bytes) return false;
    std::string host = toHostPath(path);
    // The path must be absolute and end in a file name, since it is split into folder and last
    // component below.
    if (host.empty() || host.back() == '/' || host.front() != '/') {
        setError(error, Error::posix(EINVAL, path));
        return false;
    }
    const std::string folder(parentFolder(host));
    // The folder is opened once and the replacement is made relative to it.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        setError(error, Error::posix(errno, path));
        return false;
    }
    ReplaceOptions options;
    // Given for a file that does not exist yet; keepExistingMode covers one that does.
    options.mode = static_cast<mode_t>(newFileMode);
    options.keepExistingMode = true;
    auto written = replaceFileAt(dir.get(), std::string(lastComponent(host)), *bytes, options);
    if (!written) {
        setError(error, Error::posix(written.errorNumber(), path));
        return false;
    }
    return true;
}

// Drops the reason, so the caller cannot tell a missing file from a broken one.
PlistDict dictionaryContentsOf(const std::string& path) {
    return dictionaryContentsOf(path, PlistLimits{});
}

PlistDict dictionaryContentsOf(const std::string& path, const PlistLimits& limits, Error* error) {
    // Collected locally so that a missing file can be filtered out before the caller's error is
    // set.
    Error why;
    auto value = readPlistFile(path, &why, limits);
    if (value) {
        // The parsed value is local, so its dictionary is moved out and not copied.
        if (auto* d = value->asDict()) return std::move(*d);
        setError(error, formatError("not a dictionary"));
    } else if (!(why.domain == "NSPOSIXErrorDomain" && why.code == ENOENT)) {
        // An empty result with the error untouched means the file is missing or holds an empty
        // dictionary; other failures are reported.
        setError(error, why);
    }
    return {};
}

}  // namespace platform

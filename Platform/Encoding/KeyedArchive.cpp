/*
 * Turns the flat object table of a keyed archive into a tree of ArchivedObject values and back.
 * Reading parses the property list, checks its top-level entries, then follows references from the
 * root through Decoder, which copies what it finds, so the tree can outlive the list. Writing runs
 * Encoder over the tree: it places values in a table and hands back their indexes, and the table
 * is then wrapped and serialised as a binary list. Both directions recurse, are bounded by the
 * same depth, share one table of class names and keep only the first reason for a failure.
 */
#include "Platform/Encoding/KeyedArchive.h"

#include <algorithm>
#include <map>

namespace platform {
namespace {

constexpr const char* kArchiver = "NSKeyedArchiver";
constexpr Int64 kVersion = 100000;
// Depth is 0 at the root and 256 is still accepted, for decoding and encoding alike. Both recurse
// on the thread's stack, so this bounds their use of it too.
constexpr size_t kMaxArchiveDepth = 256;
// Shared objects are decoded at every use: a small archive of references to references must
// not grow into a huge tree.
constexpr size_t kMaxNodes = size_t(1) << 20;

// One row of the class table: the name is matched against "$classname", and the hierarchy is
// written under "$classes", from the class itself up to NSObject.
struct ClassInfo {
    const char* name;
    std::vector<std::string> hierarchy;
};

// The classes an archive may name, each with the chain written under "$classes".
const std::vector<ClassInfo>& allowedClasses() {
    // Built at the first call and constant from then on, so a pointer to a row stays good. A class
    // added here also needs a branch in Decoder::decodeObject; a name without one falls through to
    // the NSNumber refusal at its end.
    static const std::vector<ClassInfo> classes = {
        {"NSDictionary", {"NSDictionary", "NSObject"}},
        {"NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"}},
        {"NSArray", {"NSArray", "NSObject"}},
        {"NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"}},
        {"NSString", {"NSString", "NSObject"}},
        {"NSMutableString", {"NSMutableString", "NSString", "NSObject"}},
        {"NSData", {"NSData", "NSObject"}},
        {"NSMutableData", {"NSMutableData", "NSData", "NSObject"}},
        {"NSNumber", {"NSNumber", "NSValue", "NSObject"}},
        {"NSDate", {"NSDate", "NSObject"}},
        {"NSUUID", {"NSUUID", "NSObject"}},
        {"NSURL", {"NSURL", "NSObject"}},
    };
    return classes;
}

// Names match exactly, and null means the class is off the table.
const ClassInfo* allowedClass(const std::string& name) {
    for (const ClassInfo& c : allowedClasses())
        if (name == c.name) return &c;
    return nullptr;
}

Error archiveFormatError(const std::string& why) {
    Error e;
    e.domain = "NSCocoaErrorDomain";
    e.code = 4864;
    e.localizedDescription =
        "The data couldn’t be read because it isn’t in the correct format (" + why + ").";
    return e;
}

void setError(Error* error, const std::string& why) {
    if (error) *error = archiveFormatError(why);
}

// A reference: a UID of a binary list, or {"CF$UID": n} of an XML one.
std::optional<std::uint64_t> uidOf(const PlistValue* v) {
    // A missing member arrives here as null, so callers can pass the result of find unchecked.
    if (!v) return std::nullopt;
    if (const PlistUID* u = v->asUID()) return u->value;
    // The dictionary must hold this key alone, with an integer of 0 or more: {"CF$UID": 5} gives
    // 5, while -1, or a second key beside it, gives no reference.
    if (const PlistDict* d = v->asDict(); d && d->size() == 1)
        if (const PlistValue* n = d->find("CF$UID"))
            if (const Int64* i = n->asInteger(); i && *i >= 0)
                return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Walks the table depth first from a reference. It holds the array by reference, so the array must
// live as long as the decoder. The node count and the first failure are kept for the decoder's
// whole life, not reset for each call.
class Decoder {
  public:
    explicit Decoder(const PlistArray& objects) : objects_(objects), active_(objects.size()) {}

    // Resolves one reference. Values stored inline are answered here; a dictionary goes to
    // decodeObject, which calls back for its children with depth + 1. The range check has to come
    // first, since the index is then used unchecked on active_ and objects_.
    std::optional<ArchivedObject> decode(std::optional<std::uint64_t> ref, size_t depth) {
        if (!ref) return fail("a reference is missing");
        if (*ref >= objects_.size()) return fail("a reference is out of range");
        if (depth > kMaxArchiveDepth) return fail("the objects nest too deeply");
        // Counts visits, not distinct objects. In a chain of arrays that each refer twice to the
        // next, 20 arrays take 2^20 - 1 visits and pass, while 21 would take 2^21 - 1 and are
        // refused, though the table itself is tiny.
        if (++nodes_ > kMaxNodes) return fail("the archive holds too many objects");
        const size_t index = static_cast<size_t>(*ref);
        // Only objects on the path from the root to here are marked, so two siblings may share an
        // object, but one that reaches itself, directly or through others, is refused.
        if (active_[index]) return fail("an object refers to itself");
        const PlistValue& o = objects_[index];
        if (const std::string* s = o.asString()) {
            // Nil is the text "$null" in slot 0 only. The same text in another slot is an ordinary
            // string.
            if (index == 0 && *s == "$null") return ArchivedObject();
            return ArchivedObject(*s, "NSString");
        }
        if (const PlistData* d = o.asData()) return ArchivedObject(*d, "NSData");
        // Numbers get no class name here and the constructor adds none, so they carry an empty one
        // and are written inline again.
        if (const bool* b = o.asBool()) return ArchivedObject(*b);
        if (const Int64* i = o.asInteger()) return ArchivedObject(*i);
        if (const std::uint64_t* u = o.asUnsignedInteger()) return ArchivedObject(*u);
        if (const double* r = o.asReal()) return ArchivedObject(*r);
        const PlistDict* dict = o.asDict();
        if (!dict) return fail("an object is not of an archived kind");
        // The result is held in a local so that the mark is cleared on failure as well as on
        // success. A mark left behind would make a later use of a shared object look like a cycle.
        active_[index] = true;
        auto out = decodeObject(*dict, depth);
        active_[index] = false;
        return out;
    }

    const std::string& why() const { return why_; }

  private:
    // The deepest failure is recorded first, and callers above it return nullopt without a reason
    // of their own, so the message names the actual cause.
    std::optional<ArchivedObject> fail(std::string why) {
        if (why_.empty()) why_ = std::move(why);
        return std::nullopt;
    }

    // Reads the class entry straight from the table, so it neither counts as a node nor takes part
    // in the cycle check. Only "$classname" is read; the "$classes" chain of the archive plays no
    // part in decoding. An entry that is not a dictionary yields null from the look-up and so no
    // name.
    std::optional<std::string> className(const PlistDict& object) {
        std::optional<std::uint64_t> ref = uidOf(object.find("$class"));
        if (!ref || *ref >= objects_.size()) return std::nullopt;
        const PlistValue* name = objects_[static_cast<size_t>(*ref)]["$classname"];
        if (!name || !name->isString()) return std::nullopt;
        return *name->asString();
    }

    // One element that is not a reference rejects the whole list. A missing list gives nullopt,
    // which differs from an empty list, a valid container with no items.
    std::optional<std::vector<std::uint64_t>> references(const PlistDict& object, const char* key) {
        const PlistValue* list = object.find(key);
        if (!list || !list->isArray()) return std::nullopt;
        std::vector<std::uint64_t> refs;
        for (const PlistValue& v : *list->asArray()) {
            std::optional<std::uint64_t> ref = uidOf(&v);
            if (!ref) return std::nullopt;
            refs.push_back(*ref);
        }
        return refs;
    }

    // Builds the value for a dictionary of the table, chosen by its class name. The depth is that
    // of the object itself. Each branch checks its members before using them, and the class name
    // is passed on so that a mutable class survives a rewrite.
    std::optional<ArchivedObject> decodeObject(const PlistDict& object, size_t depth) {
        std::optional<std::string> name = className(object);
        if (!name) return fail("an object has no class");
        // From here on the name is one of the table's, which the last line of this method relies
        // on.
        if (!allowedClass(*name)) return fail("the class " + *name + " is not allowed");
        const std::string& n = *name;
        if (n == "NSDictionary" || n == "NSMutableDictionary") {
            auto keys = references(object, "NS.keys");
            auto values = references(object, "NS.objects");
            // Key i belongs to value i, so lists of unequal length cannot be paired. An empty
            // dictionary still needs both lists.
            if (!keys || !values || keys->size() != values->size())
                return fail("a dictionary is malformed");
            ArchivedDictionary out;
            for (size_t i = 0; i < keys->size(); ++i) {
                // A key is decoded like any other object and counts as a node. It may be an
                // NSMutableString, but only its text is kept, so it is written back as an
                // immutable one.
                auto key = decode((*keys)[i], depth + 1);
                if (!key) return std::nullopt;
                if (!key->asString()) return fail("a dictionary key is not a text");
                auto value = decode((*values)[i], depth + 1);
                if (!value) return std::nullopt;
                // For a repeated key the later value replaces the earlier one, in the earlier
                // one's place.
                out.set(*key->asString(), std::move(*value));
            }
            return ArchivedObject(std::move(out), n);
        }
        if (n == "NSArray" || n == "NSMutableArray") {
            auto values = references(object, "NS.objects");
            if (!values) return fail("an array is malformed");
            ArchivedArray out;
            out.reserve(values->size());
            for (std::uint64_t ref : *values) {
                auto value = decode(ref, depth + 1);
                if (!value) return std::nullopt;
                out.push_back(std::move(*value));
            }
            return ArchivedObject(std::move(out), n);
        }
        if (n == "NSString" || n == "NSMutableString") {
            const PlistValue* text = object.find("NS.string");
            if (!text || !text->isString()) return fail("a text is malformed");
            return ArchivedObject(*text->asString(), n);
        }
        if (n == "NSData" || n == "NSMutableData") {
            const PlistValue* data = object.find("NS.data");
            if (!data || !data->isData()) return fail("a data object is malformed");
            return ArchivedObject(*data->asData(), n);
        }
        if (n == "NSDate") {
            const PlistValue* time = object.find("NS.time");
            // The time may be stored as a real or as an integer; both become a double, and the
            // encoder writes it as a real.
            if (time && time->isReal()) return ArchivedObject(ArchivedDate{*time->asReal()}, n);
            if (time && time->isInteger())
                return ArchivedObject(ArchivedDate{static_cast<double>(*time->asInteger())}, n);
            return fail("a date is malformed");
        }
        if (n == "NSUUID") {
            const PlistValue* bytes = object.find("NS.uuidbytes");
            // The size must be exactly 16, because the copy below writes into a fixed array of 16
            // bytes without a bound of its own.
            if (!bytes || !bytes->isData() || bytes->asData()->bytes.size() != 16)
                return fail("a UUID is malformed");
            ArchivedUUID uuid;
            std::copy(bytes->asData()->bytes.begin(), bytes->asData()->bytes.end(),
                      uuid.bytes.begin());
            return ArchivedObject(uuid, n);
        }
        if (n == "NSURL") {
            // Both members must be present: a missing one gives no reference and decode fails on
            // it. A URL without a base refers to the "$null" slot instead, which decodes as nil.
            auto relative = decode(uidOf(object.find("NS.relative")), depth + 1);
            if (!relative) return std::nullopt;
            if (!relative->asString()) return fail("a URL is malformed");
            auto base = decode(uidOf(object.find("NS.base")), depth + 1);
            if (!base) return std::nullopt;
            ArchivedURL url;
            url.relative = *relative->asString();
            if (!base->isNil()) {
                // The base may itself have a base, each one a level deeper, so a chain of URLs is
                // held to the depth limit as well.
                if (!std::holds_alternative<ArchivedURL>(base->storage()))
                    return fail("a URL's base is not a URL");
                url.base = std::make_shared<const ArchivedObject>(std::move(*base));
            }
            return ArchivedObject(std::move(url), n);
        }
        // Only NSNumber gets this far, since the other classes of the table have returned above.
        // Numbers are accepted solely as plain values in the table.
        return fail("an NSNumber object is not archived inline");
    }

    const PlistArray& objects_;
    // One flag for each slot of the table, set while that object is being decoded.
    std::vector<bool> active_;
    size_t nodes_ = 0;
    std::string why_;
};

// Builds the table for one archive. Entries are only ever added, so an index once returned stays
// right. After a failure the table may hold unfilled placeholders and must not be used.
class Encoder {
  public:
    // Slot 0 is taken at once, so index 0 can stand for nil everywhere below, and the decoder
    // looks for "$null" in that slot.
    Encoder() { objects_.push_back(PlistValue("$null")); }

    // Returns the index of the value in the table, to be wrapped in a UID by the caller. A class
    // name that does not suit the kind of value held is refused, since setClassName and the
    // constructor accept whatever name they are given.
    std::optional<std::uint64_t> encode(const ArchivedObject& o, size_t depth) {
        if (depth > kMaxArchiveDepth) return fail("the objects nest too deeply");
        const std::string& given = o.className();
        return std::visit(
            [&](const auto& v) -> std::optional<std::uint64_t> {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, ArchivedObject::Nil>) {
                    return 0;
                } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, Int64> ||
                                     std::is_same_v<T, std::uint64_t> ||
                                     std::is_same_v<T, double>) {
                    if (!given.empty() && given != "NSNumber") return mismatch(given);
                    return append(PlistValue(v));
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // Immutable texts go through the shared map. A mutable text gets an object of
                    // its own each time, even when its content repeats.
                    if (given.empty() || given == "NSString") return text(v);
                    if (given != "NSMutableString") return mismatch(given);
                    return object(given, {{"NS.string", PlistValue(v)}});
                } else if constexpr (std::is_same_v<T, PlistData>) {
                    if (given.empty() || given == "NSData") return append(PlistValue(v));
                    if (given != "NSMutableData") return mismatch(given);
                    return object(given, {{"NS.data", PlistValue(v)}});
                } else if constexpr (std::is_same_v<T, ArchivedDate>) {
                    if (!given.empty() && given != "NSDate") return mismatch(given);
                    return object("NSDate", {{"NS.time", PlistValue(v.sinceReferenceDate)}});
                } else if constexpr (std::is_same_v<T, ArchivedUUID>) {
                    if (!given.empty() && given != "NSUUID") return mismatch(given);
                    PlistData bytes{std::vector<std::uint8_t>(v.bytes.begin(), v.bytes.end())};
                    return object("NSUUID", {{"NS.uuidbytes", PlistValue(std::move(bytes))}});
                } else if constexpr (std::is_same_v<T, ArchivedURL>) {
                    if (!given.empty() && given != "NSURL") return mismatch(given);
                    // Starts as nil and is replaced when there is a base, so "NS.base" is written
                    // either way, as the decoder requires.
                    std::optional<std::uint64_t> base = 0;
                    if (v.base) base = encode(*v.base, depth + 1);
                    if (!base) return std::nullopt;
                    const std::uint64_t relative = text(v.relative);
                    return object("NSURL", {{"NS.base", PlistValue(PlistUID{*base})},
                                            {"NS.relative", PlistValue(PlistUID{relative})}});
                } else if constexpr (std::is_same_v<T, ArchivedArray>) {
                    const std::string name = given.empty() ? "NSArray" : given;
                    if (name != "NSArray" && name != "NSMutableArray") return mismatch(name);
                    // The slot is reserved before the items are encoded, so the container comes
                    // ahead of its contents. For the array ["a"] the table becomes "$null" at 0,
                    // the array at 1, "a" at 2 and the class entry at 3.
                    const std::uint64_t index = append(PlistValue());
                    PlistArray refs;
                    for (const ArchivedObject& item : v) {
                        auto ref = encode(item, depth + 1);
                        if (!ref) return std::nullopt;
                        refs.emplace_back(PlistUID{*ref});
                    }
                    fill(index, name, {{"NS.objects", PlistValue(std::move(refs))}});
                    return index;
                } else {
                    const std::string name = given.empty() ? "NSDictionary" : given;
                    if (name != "NSDictionary" && name != "NSMutableDictionary")
                        return mismatch(name);
                    const std::uint64_t index = append(PlistValue());
                    PlistArray keys, values;
                    for (const auto& [key, value] : v.entries()) {
                        // The key's index is kept until its value has been encoded, and both are
                        // then added together, so the two lists stay in step.
                        const std::uint64_t k = text(key);
                        auto ref = encode(value, depth + 1);
                        if (!ref) return std::nullopt;
                        keys.emplace_back(PlistUID{k});
                        values.emplace_back(PlistUID{*ref});
                    }
                    fill(index, name,
                         {{"NS.keys", PlistValue(std::move(keys))},
                          {"NS.objects", PlistValue(std::move(values))}});
                    return index;
                }
            },
            o.storage());
    }

    // Moves the table out, so it is for a single call, after encode has succeeded.
    PlistArray takeObjects() { return std::move(objects_); }
    const std::string& why() const { return why_; }

  private:
    using Members = std::vector<std::pair<std::string, PlistValue>>;

    std::optional<std::uint64_t> fail(std::string why) {
        if (why_.empty()) why_ = std::move(why);
        return std::nullopt;
    }
    std::optional<std::uint64_t> mismatch(const std::string& name) {
        return fail("the class " + name + " cannot hold the value");
    }

    std::uint64_t append(PlistValue v) {
        objects_.push_back(std::move(v));
        return objects_.size() - 1;
    }

    // Immutable texts are shared: every dictionary of a list repeats its keys.
    std::uint64_t text(const std::string& s) {
        // Looked up by content, so two dictionaries that both hold the key "name" refer to one
        // slot.
        auto it = texts_.find(s);
        if (it != texts_.end()) return it->second;
        const std::uint64_t index = append(PlistValue(s));
        texts_.emplace(s, index);
        return index;
    }

    // A class is described once in the table, and each object of that class refers to the same
    // entry. The names that arrive here have been matched by encode and are all in the class
    // table, so the chain is found.
    std::uint64_t classRef(const std::string& name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        PlistDict entry;
        entry.set("$classname", PlistValue(name));
        PlistArray chain;
        if (const ClassInfo* info = allowedClass(name))
            for (const std::string& c : info->hierarchy) chain.push_back(PlistValue(c));
        entry.set("$classes", PlistValue(std::move(chain)));
        const std::uint64_t index = append(PlistValue(std::move(entry)));
        classes_.emplace(name, index);
        return index;
    }

    void fill(std::uint64_t index, const std::string& name, Members members) {
        PlistDict dict;
        for (auto& [key, value] : members) dict.set(key, std::move(value));
        // classRef may append to the table and move its storage, so the slot is looked up only
        // afterwards, on the next line.
        dict.set("$class", PlistValue(PlistUID{classRef(name)}));
        objects_[static_cast<size_t>(index)] = PlistValue(std::move(dict));
    }

    // For objects whose members are ready. Whatever they refer to has been encoded already, and
    // the class entry, if new, follows the object.
    std::uint64_t object(const std::string& name, Members members) {
        const std::uint64_t index = append(PlistValue());
        fill(index, name, std::move(members));
        return index;
    }

    PlistArray objects_;
    std::map<std::string, std::uint64_t> texts_;
    std::map<std::string, std::uint64_t> classes_;
    std::string why_;
};

}  // namespace

// A linear search in archive order; null when the key is absent. The pointer holds only until an
// entry is added.
const ArchivedObject* ArchivedDictionary::find(const std::string& key) const {
    for (const Entry& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

ArchivedObject* ArchivedDictionary::find(const std::string& key) {
    for (Entry& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

// Keeps keys unique: an existing key keeps its position and takes the new value, a new one goes to
// the end.
void ArchivedDictionary::set(const std::string& key, ArchivedObject value) {
    if (ArchivedObject* existing = find(key))
        *existing = std::move(value);
    else
        entries_.emplace_back(key, std::move(value));
}

// Order counts here, unlike in PlistDict: the same entries in another order are not equal.
bool ArchivedDictionary::operator==(const ArchivedDictionary& o) const {
    return entries_ == o.entries_;
}

bool ArchivedURL::operator==(const ArchivedURL& o) const {
    // The negations compare presence alone: a URL with a base never equals one without. When both
    // have one, the bases are compared by content, not by pointer.
    if (relative != o.relative || !base != !o.base) return false;
    return !base || *base == *o.base;
}

ArchivedObject::ArchivedObject(Storage value, std::string className)
    : v_(std::move(value)), className_(std::move(className)) {
    // A name that was given is kept unchecked; the encoder is what compares it with the value. For
    // nil and numbers no branch below applies, and the name stays empty.
    if (!className_.empty()) return;
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                className_ = "NSString";
            else if constexpr (std::is_same_v<T, PlistData>)
                className_ = "NSData";
            else if constexpr (std::is_same_v<T, ArchivedDate>)
                className_ = "NSDate";
            else if constexpr (std::is_same_v<T, ArchivedUUID>)
                className_ = "NSUUID";
            else if constexpr (std::is_same_v<T, ArchivedURL>)
                className_ = "NSURL";
            else if constexpr (std::is_same_v<T, ArchivedArray>)
                className_ = "NSArray";
            else if constexpr (std::is_same_v<T, ArchivedDictionary>)
                className_ = "NSDictionary";
        },
        v_);
}

std::optional<ArchivedObject> unarchiveObjectWithData(const std::string& bytes, Error* error,
                                                      const PlistLimits& limits) {
    Error parseError;
    std::optional<PlistValue> list = parsePlist(bytes, &parseError, limits);
    if (!list) {
        setError(error, "not a property list");
        return std::nullopt;
    }
    const PlistDict* top = list->asDict();
    const PlistValue* archiver = top ? top->find("$archiver") : nullptr;
    const PlistValue* version = top ? top->find("$version") : nullptr;
    const PlistValue* objects = top ? top->find("$objects") : nullptr;
    const PlistValue* roots = top ? top->find("$top") : nullptr;
    // The version must be an integer, but its value is not compared with kVersion.
    if (!archiver || !archiver->isString() || *archiver->asString() != kArchiver || !version ||
        !version->isInteger() || !objects || !objects->isArray() || !roots || !roots->isDict()) {
        setError(error, "not a keyed archive");
        return std::nullopt;
    }
    Decoder decoder(*objects->asArray());
    // A missing "root" gives no reference, and decode reports it as such. The decoder reads from
    // the parsed list, which therefore has to stay alive up to here.
    std::optional<ArchivedObject> root = decoder.decode(uidOf((*roots)["root"]), 0);
    if (!root) setError(error, decoder.why());
    return root;
}

std::optional<std::string> archivedDataWithRootObject(const ArchivedObject& root, Error* error) {
    Encoder encoder;
    std::optional<std::uint64_t> ref = encoder.encode(root, 0);
    if (!ref) {
        setError(error, encoder.why());
        return std::nullopt;
    }
    PlistDict top;
    top.set("$version", PlistValue(kVersion));
    top.set("$archiver", PlistValue(kArchiver));
    PlistDict roots;
    roots.set("root", PlistValue(PlistUID{*ref}));
    top.set("$top", PlistValue(std::move(roots)));
    // Taken only after encode has returned, when each reserved slot has been filled.
    top.set("$objects", PlistValue(encoder.takeObjects()));
    return serializePlist(PlistValue(std::move(top)), PlistFormat::Binary, error);
}

}  // namespace platform

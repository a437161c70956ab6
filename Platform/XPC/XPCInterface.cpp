/*
 * Converts message arguments between the values callers hold and the form sent on the wire,
 * checking them against declared types on the way. An interface maps each selector to its argument
 * and reply types; callers look a method up and pass its type list to encodeArguments or
 * decodeArguments. Both run each value through the same recursive conversion, differing only in
 * direction, which matters just for null. A mismatch anywhere yields nullopt for the whole list,
 * so no partly converted message comes out.
 */
#include "Platform/XPC/XPCInterface.h"

#include <algorithm>

namespace platform {
namespace {

// Deeper values are refused rather than walked: the wire decoder stops at the same depth.
constexpr int kMaxDepth = 256;

// The marker is exactly one entry, "$null", holding boolean true. {"$null": false}, or a
// dictionary with a second key beside it, counts as ordinary data.
bool isNullMarker(const PlistValue& v) {
    const PlistDict* d = v.asDict();
    if (!d || d->size() != 1) return false;
    const PlistValue* flag = d->find("$null");
    return flag && flag->asBool() && *flag->asBool();
}

PlistValue nullMarker() {
    PlistDict d;
    d.set("$null", true);
    return d;
}

// True for a value any message may carry as it is: no null, no UID, not too deep.
bool plainTree(const PlistValue& v, int depth) {
    // The depth continues the caller's count instead of restarting, so typed levels above an
    // untyped value use up the same limit. Depth 256 still passes, 257 does not.
    if (depth > kMaxDepth) return false;
    if (v.isNull() || v.isUID()) return false;
    if (auto* a = v.asArray()) {
        for (auto& e : *a)
            if (!plainTree(e, depth + 1)) return false;
    } else if (auto* d = v.asDict()) {
        for (auto& [k, e] : *d)
            if (!plainTree(e, depth + 1)) return false;
    }
    return true;
}

}  // namespace

// Only the values are typed; keys pass through unchanged. Copies of the resulting type share one
// immutable element type.
XPCType XPCType::dictionaryOf(XPCType valueType) {
    XPCType t(Kind::dictionary);
    t.element_ = std::make_shared<const XPCType>(std::move(valueType));
    return t;
}

XPCType XPCType::arrayOf(XPCType elementType) {
    XPCType t(Kind::array);
    t.element_ = std::make_shared<const XPCType>(std::move(elementType));
    return t;
}

// Works on its own copy, so the type passed in stays non-optional for its other uses.
XPCType XPCType::optional(XPCType type) {
    type.optional_ = true;
    return type;
}

std::optional<PlistValue> XPCType::encode(const PlistValue& value) const {
    return convert(value, true, 0);
}

std::optional<PlistValue> XPCType::decode(const PlistValue& wire) const {
    return convert(wire, false, 0);
}

std::optional<PlistValue> XPCType::convert(const PlistValue& v, bool toWire, int depth) const {
    if (depth > kMaxDepth) return std::nullopt;
    // Null has to be handled before the switch, since no kind accepts it. With an array of
    // optional strings, ["a", null] encodes to ["a", {"$null": true}] and decodes back to the same
    // list; without the optional, the null makes the whole array fail.
    if (optional_) {
        if (toWire && v.isNull()) return nullMarker();
        if (!toWire && isNullMarker(v)) return PlistValue();
    }
    switch (kind_) {
        case Kind::string:
            if (v.isString()) return v;
            return std::nullopt;
        case Kind::integer:
            if (v.isInteger()) return v;
            return std::nullopt;
        case Kind::boolean:
            if (v.isBool()) return v;
            return std::nullopt;
        case Kind::data:
            if (v.isData()) return v;
            return std::nullopt;
        case Kind::any:
            if (plainTree(v, depth)) return v;
            return std::nullopt;
        case Kind::dictionary: {
            const PlistDict* d = v.asDict();
            if (!d) return std::nullopt;
            // With no element type the contents are unconstrained but must be plain: a null nested
            // inside is refused, not turned into a marker.
            if (!element_) {
                if (plainTree(v, depth)) return v;
                return std::nullopt;
            }
            PlistDict out;
            for (auto& [key, item] : *d) {
                auto c = element_->convert(item, toWire, depth + 1);
                if (!c) return std::nullopt;
                out.set(key, std::move(*c));
            }
            return PlistValue(std::move(out));
        }
        case Kind::array: {
            const PlistArray* a = v.asArray();
            if (!a) return std::nullopt;
            if (!element_) {
                if (plainTree(v, depth)) return v;
                return std::nullopt;
            }
            PlistArray out;
            out.reserve(a->size());
            for (auto& item : *a) {
                auto c = element_->convert(item, toWire, depth + 1);
                if (!c) return std::nullopt;
                out.push_back(std::move(*c));
            }
            return PlistValue(std::move(out));
        }
    }
    // Each case above returns, so only a kind outside the listed ones gets here, and it is
    // refused.
    return std::nullopt;
}

XPCInterface::XPCInterface(std::string protocolName) : protocolName_(std::move(protocolName)) {}

XPCInterface& XPCInterface::addSelector(const std::string& selector,
                                        std::vector<XPCType> arguments) {
    XPCMethod m;
    m.arguments = std::move(arguments);
    // Adding a selector again replaces its earlier entry entirely, including whether it had a
    // reply block.
    methods_.insert_or_assign(selector, std::move(m));
    return *this;
}

XPCInterface& XPCInterface::addSelector(const std::string& selector, std::vector<XPCType> arguments,
                                        size_t replyBlockIndex,
                                        std::vector<XPCType> replyArguments) {
    XPCMethod m;
    // Must run before the arguments are moved from, while their count is still known. An index
    // past the end means the last position: 5 with two arguments becomes 2.
    m.replyBlockIndex = std::min(replyBlockIndex, arguments.size());
    m.arguments = std::move(arguments);
    m.replyArguments = std::move(replyArguments);
    methods_.insert_or_assign(selector, std::move(m));
    return *this;
}

// The pointer refers into this interface's own table, so it must not outlive the interface; null
// means the selector is unknown.
const XPCMethod* XPCInterface::method(const std::string& selector) const {
    auto it = methods_.find(selector);
    return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> XPCInterface::selectors() const {
    std::vector<std::string> out;
    for (auto& [name, m] : methods_) out.push_back(name);
    return out;
}

std::optional<PlistArray> XPCInterface::encodeArguments(const std::vector<XPCType>& types,
                                                        const PlistArray& values) {
    // Counts must match exactly: an optional argument is passed as an explicit null, never left
    // out.
    if (types.size() != values.size()) return std::nullopt;
    PlistArray out;
    out.reserve(values.size());
    for (size_t i = 0; i < types.size(); ++i) {
        auto v = types[i].encode(values[i]);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

std::optional<PlistArray> XPCInterface::decodeArguments(const std::vector<XPCType>& types,
                                                        const PlistArray& wire) {
    if (types.size() != wire.size()) return std::nullopt;
    PlistArray out;
    out.reserve(wire.size());
    for (size_t i = 0; i < types.size(); ++i) {
        auto v = types[i].decode(wire[i]);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace platform

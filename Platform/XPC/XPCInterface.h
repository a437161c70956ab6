#pragma once
// Interfaces of XPC connections: the selectors one side exports or calls, the property-list
// types of their arguments, and where each selector's reply block stands.
//
// Arguments travel without the reply block: a selector "handleEvent:eventDict:reply:" declared
// with arguments {integer, dictionary} and reply block index 2 is sent with two arguments and a
// reply handler. The receiver checks every message against its exported interface and every
// reply against the reply types of the message it answers.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"

namespace platform {

class XPCType {
  public:
    enum class Kind { string, integer, boolean, data, dictionary, array, any };

    static XPCType string() { return XPCType(Kind::string); }
    static XPCType integer() { return XPCType(Kind::integer); }  // signed 64-bit
    static XPCType boolean() { return XPCType(Kind::boolean); }
    static XPCType data() { return XPCType(Kind::data); }
    static XPCType dictionary() { return XPCType(Kind::dictionary); }  // any values
    static XPCType array() { return XPCType(Kind::array); }            // any elements
    static XPCType any() { return XPCType(Kind::any); }                // any property-list value
    // A dictionary whose every value, or an array whose every element, has the given type.
    static XPCType dictionaryOf(XPCType valueType);
    static XPCType arrayOf(XPCType elementType);
    // The same type, or nothing (a null PlistValue). On the wire nothing is {"$null": true}.
    static XPCType optional(XPCType type);

    Kind kind() const { return kind_; }
    bool isOptional() const { return optional_; }
    const XPCType* elementType() const { return element_.get(); }

    // The wire form of a value of this type; nullopt when the value does not fit the type or
    // holds something no message may carry (a null outside an optional, a keyed-archive UID).
    std::optional<PlistValue> encode(const PlistValue& value) const;
    // The value of a wire form; nullopt when it does not fit the type.
    std::optional<PlistValue> decode(const PlistValue& wire) const;

  private:
    explicit XPCType(Kind kind) : kind_(kind) {}
    std::optional<PlistValue> convert(const PlistValue& value, bool toWire, int depth) const;

    Kind kind_;
    bool optional_ = false;
    std::shared_ptr<const XPCType> element_;
};

struct XPCMethod {
    std::vector<XPCType> arguments;         // without the reply block
    std::optional<size_t> replyBlockIndex;  // position of the block among the parameters
    std::vector<XPCType> replyArguments;

    bool hasReply() const { return replyBlockIndex.has_value(); }
};

class XPCInterface {
  public:
    explicit XPCInterface(std::string protocolName);

    // A selector without a reply block.
    XPCInterface& addSelector(const std::string& selector, std::vector<XPCType> arguments);
    // A selector with a reply block at replyBlockIndex (0 .. arguments.size()) whose call
    // carries replyArguments. An index past the arguments is clamped to the last position.
    XPCInterface& addSelector(const std::string& selector, std::vector<XPCType> arguments,
                              size_t replyBlockIndex, std::vector<XPCType> replyArguments);

    const std::string& protocolName() const { return protocolName_; }
    const XPCMethod* method(const std::string& selector) const;
    std::vector<std::string> selectors() const;

    // Whole argument lists: nullopt when the count differs or any value does not fit.
    static std::optional<PlistArray> encodeArguments(const std::vector<XPCType>& types,
                                                     const PlistArray& values);
    static std::optional<PlistArray> decodeArguments(const std::vector<XPCType>& types,
                                                     const PlistArray& wire);

  private:
    std::string protocolName_;
    std::map<std::string, XPCMethod> methods_;
};

}  // namespace platform

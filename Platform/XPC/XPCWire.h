#pragma once
// The frames XPC connections exchange (Platform/XPC/README.md describes the format).
//
// A frame is a 4-byte big-endian length followed by that many bytes of a binary property list.
// Its root dictionary is either a message {"selector": string, "id": integer, "args": array},
// a reply {"reply": integer, "args": array} or a greeting {"greeting": data}, and holds no other
// key. The server's first frame is a greeting with a fresh nonce; the client's first frame
// echoes it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "Platform/Foundation/PropertyList.h"

namespace platform::xpcwire {

inline constexpr std::uint32_t kMaxFrameLength = 64u * 1024u * 1024u;
// Limits of one body, checked before the property list is parsed: a nesting or a shared-object
// expansion above them would exhaust the stack or the memory of the receiver. A real request
// (a dictionary of paths to arrays of numbers) stays far below them.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = std::size_t(1) << 21;
inline constexpr std::size_t kMaxExpandedBytes = std::size_t(2) * kMaxFrameLength;

// Bytes of a greeting's nonce.
inline constexpr std::size_t kNonceLength = 16;

struct Frame {
    enum class Type { message, reply, greeting };
    Type type = Type::message;
    std::string selector;  // messages only
    Int64 id = 0;          // the message's id, or the id a reply answers
    PlistArray args;       // wire forms
    std::string nonce;     // greetings only: kNonceLength bytes
};

// Texts a property list cannot hold (not UTF-8, or holding a NUL: a file name on Linux may be
// any bytes) travel as {"$bytes": data}; a dictionary with such a key, or one that could be
// taken for one of these two forms, as {"$dict": [key, value, key, value, ...]}. encodeFrame
// and decodeBody apply them to the arguments; decoding refuses a malformed form.
PlistValue toWireForm(PlistValue value);
std::optional<PlistValue> fromWireForm(PlistValue wire);

// Length prefix and body; nullopt when the frame cannot be serialised or exceeds the limit.
std::optional<std::string> encodeFrame(const Frame& frame);

// A frame from its body (the bytes after the length); nullopt for anything malformed.
std::optional<Frame> decodeBody(const std::string& body);

// True when bytes are a well-formed binary property list (header, trailer, offset table, object
// markers and references in bounds, dictionary keys strings, no cycle) within the depth and
// the values and bytes it expands to.
bool checkBinaryPlistShape(const std::string& bytes, std::size_t maxDepth = kMaxDepth,
                           std::size_t maxNodes = kMaxNodes,
                           std::size_t maxBytes = kMaxExpandedBytes);

// Splits a byte stream into frame bodies.
class FrameReader {
  public:
    // False once a length of 0 or above the limit has been read; nothing more is accepted then.
    bool append(const char* data, std::size_t size);
    std::optional<std::string> next();
    bool failed() const { return failed_; }
    // Bytes held for a frame still arriving.
    std::size_t buffered() const { return inBody_ ? body_.capacity() : 0; }
    void reset();

  private:
    unsigned char header_[4] = {};
    std::size_t headerHave_ = 0;
    std::uint32_t bodyLength_ = 0;
    std::string body_;
    bool inBody_ = false;
    bool failed_ = false;
    std::deque<std::string> ready_;
};

}  // namespace platform::xpcwire

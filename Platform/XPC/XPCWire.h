#pragma once
// The frames XPC connections exchange (Platform/XPC/README.md describes the format).
//
// A frame is a 4-byte big-endian length followed by that many bytes of a binary property list.
// Its root dictionary is either a message {"selector": string, "id": integer, "args": array},
// a reply {"reply": integer, "args": array}, a greeting {"greeting": data} or a refusal
// {"refusal": string}, and holds no other key. The server's first frame is a greeting with a
// fresh nonce, or a refusal saying why it will not serve the peer; the client's first frame
// echoes the greeting.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "Platform/Encoding/PropertyList.h"

namespace platform::xpcwire {

inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;
// What one frame may take once decoded (PlistLimits::maxDecodedBytes): at most this many times
// its own size, and kMaxDecodedFrameBytes in all; a small frame (whose every value costs far
// more than its reference) may always take kMinDecodedBudget. Checked before a value is built;
// a sender checks its own frames the same way.
inline constexpr std::size_t kMaxDecodedPerEncodedByte = 8;
inline constexpr std::size_t kMaxDecodedFrameBytes = std::size_t(16) << 20;
inline constexpr std::size_t kMinDecodedBudget = std::size_t(64) << 10;
std::size_t decodedBudget(std::size_t bodyBytes);
// Limits of one body, checked before the property list is parsed: a nesting or a shared-object
// expansion above them would exhaust the stack or the memory of the receiver. A real request
// (a dictionary of paths to arrays of numbers) stays far below them.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = std::size_t(1) << 21;
inline constexpr std::size_t kMaxExpandedBytes = std::size_t(2) * kMaxFrameLength;

// Bytes of a greeting's nonce.
inline constexpr std::size_t kNonceLength = 16;
// Bytes of a refusal's text at most.
inline constexpr std::size_t kMaxRefusalLength = 512;

// A reply whose frame would be past the receiver's decoded budget goes in parts: frames of type
// replyPart, each with some entries of one dictionary (the argument's index, the keys that lead
// down to it from there, args holding those entries alone), then the reply itself with an empty
// dictionary in that place. The receiver
// takes at most kMaxDecodedReplyBytes of one reply's parts together.
inline constexpr std::size_t kMaxDecodedReplyBytes = 4 * kMaxDecodedFrameBytes;

struct Frame {
    enum class Type { message, reply, greeting, refusal, replyPart };
    Type type = Type::message;
    std::string selector;  // messages only
    Int64 id = 0;          // the message's id, or the id a reply answers
    Int64 index = 0;       // reply parts only: the argument they fill
    std::vector<std::string> keys;  // reply parts only: the dictionary's keys down from there
    PlistArray args;       // wire forms
    std::string nonce;     // greetings only: kNonceLength bytes
    std::string text;      // refusals only: UTF-8, at most kMaxRefusalLength bytes
};

// A refusal's text from any reason: bytes that are not UTF-8 (or a NUL) become "?", and the
// text is cut at a character's start to kMaxRefusalLength bytes.
std::string refusalText(const std::string& reason);

// Texts a property list cannot hold (not UTF-8, or holding a NUL: a file name on Linux may be
// any bytes) travel as {"$bytes": data}; a dictionary with such a key, or one that could be
// taken for one of these two forms, as {"$dict": [key, value, key, value, ...]}. encodeFrame
// and decodeBody apply them to the arguments; decoding refuses a malformed form.
PlistValue toWireForm(PlistValue value);
std::optional<PlistValue> fromWireForm(PlistValue wire);

// Length prefix and body; nullopt when the frame cannot be serialised or exceeds the limit.
std::optional<std::string> encodeFrame(const Frame& frame);

// What decoding a body found: its decoded size (as far as it was counted) and whether that
// went past the frame's budget.
struct DecodeReport {
    std::size_t decodedBytes = 0;
    bool overBudget = false;
};

// A frame from its body (the bytes after the length); nullopt for anything malformed or past
// the decoded budget.
std::optional<Frame> decodeBody(const std::string& body, DecodeReport* report = nullptr);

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
    bool hasReady() const { return !ready_.empty(); }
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

#include "Platform/XPC/XPCWire.h"

#include <cstring>
#include <vector>

namespace platform::xpcwire {
namespace {

std::uint64_t readBE(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

const char* kSelector = "selector";
const char* kId = "id";
const char* kArgs = "args";
const char* kReply = "reply";

}  // namespace

static PlistLimits frameLimits(std::size_t maxDepth, std::size_t maxNodes, std::size_t maxBytes) {
    PlistLimits limits;
    limits.maxDepth = maxDepth;
    limits.maxNodes = maxNodes;
    limits.maxBytes = maxBytes;
    return limits;
}

bool checkBinaryPlistShape(const std::string& bytes, std::size_t maxDepth, std::size_t maxNodes,
                           std::size_t maxBytes) {
    if (bytes.size() < 8 || bytes.compare(0, 8, "bplist00") != 0) return false;
    return checkPlistShape(bytes, frameLimits(maxDepth, maxNodes, maxBytes));
}

std::optional<std::string> encodeFrame(const Frame& frame) {
    PlistDict root;
    if (frame.type == Frame::Type::message) {
        root.set(kSelector, frame.selector);
        root.set(kId, frame.id);
    } else {
        root.set(kReply, frame.id);
    }
    root.set(kArgs, frame.args);
    auto body = serializePlist(PlistValue(std::move(root)), PlistFormat::Binary);
    if (!body || body->empty() || body->size() > kMaxFrameLength) return std::nullopt;
    std::uint32_t n = static_cast<std::uint32_t>(body->size());
    std::string out;
    out.reserve(4 + body->size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out += *body;
    return out;
}

std::optional<Frame> decodeBody(const std::string& body) {
    if (body.empty() || body.size() > kMaxFrameLength) return std::nullopt;
    if (body.size() < 8 || body.compare(0, 8, "bplist00") != 0) return std::nullopt;
    auto value = parsePlist(body, nullptr, frameLimits(kMaxDepth, kMaxNodes, kMaxExpandedBytes));
    if (!value) return std::nullopt;
    const PlistDict* root = value->asDict();
    if (!root) return std::nullopt;
    const PlistValue* args = root->find(kArgs);
    if (!args || !args->isArray()) return std::nullopt;
    Frame frame;
    if (const PlistValue* reply = root->find(kReply)) {
        if (root->size() != 2 || !reply->isInteger()) return std::nullopt;
        frame.type = Frame::Type::reply;
        frame.id = *reply->asInteger();
    } else {
        const PlistValue* selector = root->find(kSelector);
        const PlistValue* id = root->find(kId);
        if (root->size() != 3 || !selector || !selector->isString() || !id || !id->isInteger())
            return std::nullopt;
        frame.type = Frame::Type::message;
        frame.selector = *selector->asString();
        frame.id = *id->asInteger();
    }
    frame.args = std::move(*value->asDict()->find(kArgs)->asArray());
    return frame;
}

bool FrameReader::append(const char* data, std::size_t size) {
    while (size > 0 && !failed_) {
        if (!inBody_) {
            while (size > 0 && headerHave_ < 4) {
                header_[headerHave_++] = static_cast<unsigned char>(*data++);
                --size;
            }
            if (headerHave_ < 4) break;
            bodyLength_ = static_cast<std::uint32_t>(readBE(header_, 4));
            if (bodyLength_ == 0 || bodyLength_ > kMaxFrameLength) {
                failed_ = true;
                break;
            }
            inBody_ = true;
            body_.clear();
            body_.reserve(std::min<std::size_t>(bodyLength_, 1u << 20));
        }
        std::size_t take = std::min<std::size_t>(size, bodyLength_ - body_.size());
        body_.append(data, take);
        data += take;
        size -= take;
        if (body_.size() == bodyLength_) {
            ready_.push_back(std::move(body_));
            body_ = std::string();
            inBody_ = false;
            headerHave_ = 0;
        }
    }
    return !failed_;
}

std::optional<std::string> FrameReader::next() {
    if (ready_.empty()) return std::nullopt;
    std::string out = std::move(ready_.front());
    ready_.pop_front();
    return out;
}

void FrameReader::reset() {
    headerHave_ = 0;
    bodyLength_ = 0;
    body_.clear();
    inBody_ = false;
    failed_ = false;
    ready_.clear();
}

}  // namespace platform::xpcwire

#pragma once
// An immutable-once-set string of Bytes bytes (8 or 16), for text held by millions of records:
// up to Bytes - 1 bytes are kept in place, longer text in one heap block of its exact length.
// It reads as a std::string_view, converts to std::string, and compares with anything a
// std::string_view can be made from. It does not keep a terminating NUL: there is no c_str().
// A 16-byte string made by shared() keeps its long text in a counted block that its copies
// share: for the many records of one page that show the same text. That block comes from the
// BlockPool where it fits, beside the records it is made with.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "Platform/System/BlockPool.h"

namespace platform {

template <std::size_t Bytes>
class CompactString {
    static_assert(Bytes == 8 || Bytes == 16);

  public:
    static constexpr std::size_t inlineCapacity = Bytes - 1;

    CompactString() = default;
    explicit CompactString(std::string_view text) { assign(text); }
    explicit CompactString(const char* text) { assign(std::string_view(text)); }
    explicit CompactString(const std::string& text) { assign(std::string_view(text)); }
    CompactString(const CompactString& o) { copyFrom(o); }
    CompactString(CompactString&& o) noexcept {
        std::memcpy(bytes_, o.bytes_, Bytes);
        std::memset(o.bytes_, 0, Bytes);
    }
    CompactString& operator=(const CompactString& o) {
        if (this != &o) {
            if (o.isShared()) {
                release();
                copyFrom(o);
            } else {
                assign(o.view());
            }
        }
        return *this;
    }
    // The text, its copies sharing one block when it is too long to be kept in place.
    static CompactString shared(std::string_view text)
        requires(Bytes == 16)
    {
        CompactString s;
        if (text.size() <= inlineCapacity) {
            s.assign(text);
            return s;
        }
        const std::size_t n = text.size() > UINT32_MAX ? std::size_t{UINT32_MAX} : text.size();
        const std::size_t bytes = offsetof(SharedBlock, text) + n;
        const bool pooled = bytes <= BlockPool::kMaxObject;
        auto* made = static_cast<SharedBlock*>(pooled ? BlockPool::allocate(bytes)
                                                      : ::operator new(bytes));
        new (&made->refs) std::atomic<std::uint32_t>(1);
        made->size = static_cast<std::uint32_t>(n);
        std::memcpy(made->text, text.data(), n);
        std::memcpy(s.bytes_, &made, sizeof made);
        s.bytes_[Bytes - 1] = pooled ? kPooledSharedTag : kSharedTag;
        return s;
    }
    CompactString& operator=(CompactString&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(bytes_, o.bytes_, Bytes);
            std::memset(o.bytes_, 0, Bytes);
        }
        return *this;
    }
    CompactString& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    CompactString& operator=(const std::string& text) { return *this = std::string_view(text); }
    CompactString& operator=(const char* text) { return *this = std::string_view(text); }
    ~CompactString() { release(); }

    std::size_t size() const {
        if (isInline()) return tag() & 0x7F;
        if (isShared()) return sharedBlock()->size;
        const Block* b = block();
        return b ? b->size : 0;
    }
    std::size_t length() const { return size(); }
    bool empty() const { return size() == 0; }
    const char* data() const {
        if (isInline()) return reinterpret_cast<const char*>(bytes_);
        if (isShared()) return sharedBlock()->text;
        const Block* b = block();
        return b ? b->text : reinterpret_cast<const char*>(bytes_);
    }
    std::string_view view() const { return {data(), size()}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }
    operator std::string() const { return str(); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }
    char operator[](std::size_t i) const { return data()[i]; }
    char front() const { return data()[0]; }
    char back() const { return data()[size() - 1]; }
    void clear() { assign({}); }

    std::size_t find(std::string_view s, std::size_t pos = 0) const { return view().find(s, pos); }
    std::size_t find(char c, std::size_t pos = 0) const { return view().find(c, pos); }
    std::size_t rfind(std::string_view s, std::size_t pos = std::string_view::npos) const {
        return view().rfind(s, pos);
    }
    std::size_t rfind(char c, std::size_t pos = std::string_view::npos) const {
        return view().rfind(c, pos);
    }
    bool starts_with(std::string_view s) const { return view().starts_with(s); }
    bool ends_with(std::string_view s) const { return view().ends_with(s); }
    std::string substr(std::size_t pos = 0, std::size_t n = std::string::npos) const {
        return std::string(view().substr(pos, n));
    }
    int compare(std::string_view s) const { return view().compare(s); }

    friend bool operator==(const CompactString& a, const CompactString& b) {
        return a.view() == b.view();
    }
    template <class T>
        requires std::is_convertible_v<const T&, std::string_view> &&
                 (!std::is_same_v<T, CompactString>)
    friend bool operator==(const CompactString& a, const T& b) {
        return a.view() == std::string_view(b);
    }
    friend auto operator<=>(const CompactString& a, const CompactString& b) {
        return a.view() <=> b.view();
    }
    template <class T>
        requires std::is_convertible_v<const T&, std::string_view> &&
                 (!std::is_same_v<T, CompactString>)
    friend auto operator<=>(const CompactString& a, const T& b) {
        return a.view() <=> std::string_view(b);
    }

    friend std::string operator+(const CompactString& a, std::string_view b) {
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a.view()).append(b);
        return out;
    }
    friend std::string operator+(std::string_view a, const CompactString& b) {
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b.view());
        return out;
    }
    friend std::string operator+(const std::string& a, const CompactString& b) {
        return std::string_view(a) + b;
    }
    friend std::string operator+(const CompactString& a, const std::string& b) {
        return a + std::string_view(b);
    }
    friend std::string operator+(const char* a, const CompactString& b) {
        return std::string_view(a) + b;
    }
    friend std::string operator+(const CompactString& a, const char* b) {
        return a + std::string_view(b);
    }

  private:
    struct Block {
        std::uint32_t size;
        char text[1];
    };
    struct SharedBlock {
        std::atomic<std::uint32_t> refs;
        std::uint32_t size;
        char text[1];
    };
    // The last byte tells the form: its high bit set, the text is in place and the low bits
    // are its length; kSharedTag or kPooledSharedTag (16 bytes only, where the pointer leaves
    // it free), the first word points to a shared block from the heap or the BlockPool; else
    // the first word points to the block (null: empty).
    static constexpr unsigned char kSharedTag = 0x01;
    static constexpr unsigned char kPooledSharedTag = 0x02;
    unsigned char tag() const { return bytes_[Bytes - 1]; }
    bool isInline() const { return (tag() & 0x80) != 0; }
    bool isShared() const {
        return Bytes == 16 && (tag() == kSharedTag || tag() == kPooledSharedTag);
    }
    Block* block() const {
        Block* b;
        std::memcpy(&b, bytes_, sizeof b);
        return b;
    }
    SharedBlock* sharedBlock() const {
        SharedBlock* b;
        std::memcpy(&b, bytes_, sizeof b);
        return b;
    }
    // Into a string that holds nothing.
    void copyFrom(const CompactString& o) {
        if (!o.isShared()) {
            assign(o.view());
            return;
        }
        o.sharedBlock()->refs.fetch_add(1, std::memory_order_relaxed);
        std::memcpy(bytes_, o.bytes_, Bytes);
    }
    void release() {
        if (isShared()) {
            SharedBlock* b = sharedBlock();
            if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                b->refs.~atomic();
                if (tag() == kPooledSharedTag)
                    BlockPool::deallocate(b);
                else
                    ::operator delete(b);
            }
        } else if (!isInline()) {
            ::operator delete(block());
        }
        std::memset(bytes_, 0, Bytes);
    }
    void assign(std::string_view text) {
        if (text.size() <= inlineCapacity) {
            // text may lie in this string's own block: it is copied before that is let go.
            unsigned char copy[Bytes] = {};
            const std::size_t n = std::min(text.size(), inlineCapacity);
            if (n) std::memcpy(copy, text.data(), n);
            release();
            if (n) {
                std::memcpy(bytes_, copy, Bytes);
                bytes_[Bytes - 1] = static_cast<unsigned char>(0x80 | n);
            }
            return;
        }
        // Longer than a record's text ever needs to be kept: the length is 32 bits.
        const std::size_t n = text.size() > UINT32_MAX ? std::size_t{UINT32_MAX} : text.size();
        auto* made = static_cast<Block*>(::operator new(offsetof(Block, text) + n));
        made->size = static_cast<std::uint32_t>(n);
        std::memcpy(made->text, text.data(), n);
        release();
        std::memcpy(bytes_, &made, sizeof made);
    }

    alignas(8) unsigned char bytes_[Bytes] = {};
};

template <std::size_t Bytes>
std::ostream& operator<<(std::ostream& os, const CompactString<Bytes>& s) {
    return os << s.view();
}

}  // namespace platform

template <std::size_t Bytes>
struct std::hash<platform::CompactString<Bytes>> {
    std::size_t operator()(const platform::CompactString<Bytes>& s) const noexcept {
        return std::hash<std::string_view>()(s.view());
    }
};

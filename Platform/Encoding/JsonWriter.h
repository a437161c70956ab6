#pragma once
// A JSON document written as it is made, through a buffer straight to a file descriptor (or
// into a string): no stream locks, no value built per field, text escaped in place. Indented as
// nlohmann's dump(2) indents, or compact. Text need not be UTF-8: what does not decode is
// written as U+FFFD, as nlohmann's replacing mode writes it.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The length of the well-formed UTF-8 sequence at the start of s (not empty), or 0 when it is
// not one. With *bad the number of bytes a U+FFFD stands for: the lead byte alone when it
// cannot begin a sequence, else the bytes before the one that broke it (which is read again),
// as a byte-by-byte decoder finds them.
size_t utf8Sequence(std::string_view s, size_t* bad);

class JsonWriter {
  public:
    // To the descriptor (which it does not close), flushed when full and at the end.
    JsonWriter(int fd, bool pretty);
    // Into *out, appended.
    JsonWriter(std::string* out, bool pretty);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void beginObject() { begin('{'); }
    void endObject() { end('}'); }
    void beginArray() { begin('['); }
    void endArray() { end(']'); }
    // An object's key; its value follows.
    void key(std::string_view name);
    // A key the caller knows needs no escaping (printable ASCII, no quote or backslash), such as
    // a field name of its own: written as it is.
    [[gnu::always_inline]] void plainKey(std::string_view name) {
        element();
        keyText(name);
    }

    void string(std::string_view text);
    void integer(std::int64_t n) {
        // Most numbers of a record (states, kinds, levels) are one digit.
        if (n >= 0 && n < 10) {
            element();
            put(static_cast<char>('0' + n));
        } else {
            wholeNumber(n);
        }
    }
    void unsignedInteger(std::uint64_t n);
    void number(double d);  // written as nlohmann writes it; NaN and infinities as null
    void boolean(bool b);
    void null();

    // Ends the document's line and writes out what is buffered.
    void finish();
    // Whether a write to the descriptor failed (what followed was dropped).
    bool failed() const { return failed_; }

  private:
    // Before a value in an array or a key in an object: the separator and, indented, a new line.
    [[gnu::always_inline]] void element() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (open_.empty()) return;
        if (open_.back()++ > 0) put(',');
        if (pretty_) newLine(open_.size());
    }
    void begin(char bracket);
    void end(char bracket);
    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void put(std::string_view s);
    // Room for n more bytes (n far below the buffer's size), to be written from the pointer on
    // and then taken with advance(end).
    char* room(size_t n) {
        if (sizeof buffer_ - used_ < n) flush();
        return buffer_ + used_;
    }
    void advance(const char* end) { used_ = static_cast<size_t>(end - buffer_); }
    void wholeNumber(std::int64_t n);
    // Inlined, so that a constant name is copied without a call.
    [[gnu::always_inline]] void keyText(std::string_view name) {
        char* p = room(name.size() + 4);
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        *p++ = ':';
        if (pretty_) *p++ = ' ';
        advance(p);
        afterKey_ = true;
    }
    void newLine(size_t depth);
    void escaped(std::string_view text);
    void flush();

    int fd_ = -1;
    std::string* text_ = nullptr;
    bool pretty_;
    bool afterKey_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::vector<std::uint32_t> open_;  // elements written so far in each open container
    size_t used_ = 0;
    char buffer_[64 * 1024];
};

}  // namespace platform

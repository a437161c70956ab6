#pragma once
// URLs as the platform has them: file URLs with percent-encoded paths (directories end in
// "/"), and other schemes kept as parsed text. A file URL carries any byte string: bytes that
// are not UTF-8 are percent-encoded like any other, so the absolute string stays ASCII.
// Equality and hashing go by the absolute string.
//
// A URL is a handle to one immutable text shared by its copies (the parts are offsets into
// it), so copying one costs a count, and a walk's many URLs hold each path once.
//
// The file URL of the empty path names nothing: its absolute string is "file://", its path is
// "" and nothing exists there. It never stands for the working directory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/CountedPointer.h"

namespace platform {

struct FileStatus;  // what an enumerator read of the item, once (NoFollow.h)
struct URLResourceValues;
enum class URLResourceKey;

class URL {
  public:
    URL() = default;  // the empty-path file URL
    URL(const URL& o);
    URL(URL&& o) noexcept = default;
    URL& operator=(const URL& o);
    URL& operator=(URL&& o) noexcept = default;

    static URL emptyPath() { return URL(); }

    // URL(fileURLWithPath:). A directory gets a trailing "/"; without isDirectory the path is
    // looked at (stat through the file-system root). A relative path is taken relative to "/".
    static URL fileURLWithPath(std::string_view path, std::optional<bool> isDirectory = {});

    // URL(string:). Characters a URL may not hold (blanks, non-ASCII, controls, quotes, <>,
    // \, ^, `, {, |, }) are percent-encoded first. nullopt for an empty text, a bad scheme, a
    // bad percent escape or a bad port.
    static std::optional<URL> fromString(std::string_view text);

    // The text of the URL, shared by its copies: valid while one of them lives.
    std::string_view absoluteString() const { return rep_ ? rep_->absolute() : emptyText(); }
    std::string scheme() const;
    bool isFileURL() const;
    std::string host() const;  // decoded authority host, "" when none

    // Decoded path, the exact bytes of the name (which need not be UTF-8), without a trailing
    // "/" except for "/" itself; "" for the empty-path URL (and for a bad percent escape).
    std::string path() const;
    std::string percentEncodedPath() const { return std::string(encodedPath()); }
    bool hasDirectoryPath() const;
    std::string query() const;     // without "?"; "" when none
    std::string fragment() const;  // without "#"; "" when none

    std::vector<std::string> pathComponents() const;  // "/" first for absolute paths
    std::string lastPathComponent() const;            // "" for the empty path, "/" for the root
    // lastPathComponent() made valid UTF-8 (U+FFFD for bytes that are not), for titles.
    std::string displayName() const;
    std::string pathExtension() const;

    // Adds one component (encoded) after a "/" separator. For file URLs without isDirectory
    // the result is looked at to decide the trailing "/", as fileURLWithPath does.
    URL appendingPathComponent(std::string_view component,
                               std::optional<bool> isDirectory = {}) const;
    URL deletingLastPathComponent() const;
    URL appendingPathExtension(std::string_view ext) const;

    // Resource values of the item (lstat; symlinks not followed). An enumerator's URLs carry
    // the values it prefetched. nullopt when the item cannot be looked at.
    std::optional<URLResourceValues> resourceValues(const std::vector<URLResourceKey>& keys) const;
    void setResourceCache(std::shared_ptr<const FileStatus> cache) const;
    // The same URL, without resource values, its text copied into platform::BlockPool: for a
    // URL kept with many made at the same time (a scan's results), so that they fill blocks
    // together instead of growing the heap.
    URL pooledCopy() const;
    const std::shared_ptr<const FileStatus>& resourceCache() const {
        return cache_ ? cache_->cache : noCache();
    }

    bool operator==(const URL& o) const {
        return rep_ == o.rep_ || absoluteString() == o.absoluteString();
    }
    bool operator<(const URL& o) const { return absoluteString() < o.absoluteString(); }

  private:
    struct Rep;

  public:
    // A URL's text alone, shared with it and without its resource values: what a record notes
    // of a URL, in one pointer.
    class Text {
      public:
        Text() = default;
        explicit Text(const URL& url) : rep_(url.rep_) {}
        // Takes url's text; costs nothing when it holds that text already.
        void note(const URL& url) {
            if (!(rep_ == url.rep_)) rep_ = url.rep_;
        }
        std::string_view absoluteString() const { return rep_ ? rep_->absolute() : emptyText(); }

      private:
        CountedPointer<Rep> rep_;
    };

  private:
    friend class DirectoryEnumerator;
    // The text and where its parts lie: scheme ":" "//" authority path "?" query "#" fragment.
    // The text follows the fields in the same allocation, with a NUL after it.
    struct Rep {
        enum : uint8_t { kScheme = 1, kAuthority = 2, kQuery = 4, kFragment = 8, kPooled = 16 };
        std::atomic<uint32_t> refs{1};
        uint32_t size = 0;
        uint32_t pathBegin = 0;
        uint32_t pathEnd = 0;   // the "?" of the query or the "#" of the fragment, if any
        uint32_t queryEnd = 0;  // the "#" of the fragment, if any
        uint8_t parts = 0;

        // A Rep for a text of `size` bytes, still to be written; pooled: from BlockPool when
        // it fits there.
        static Rep* make(size_t size, bool pooled = false);
        char* text() { return reinterpret_cast<char*>(this + 1); }
        std::string_view absolute() const {
            return {reinterpret_cast<const char*>(this + 1), size};
        }
        // Made by make: freed whole, whatever its length, where it came from.
        static void operator delete(Rep* rep, std::destroying_delete_t);
    };

    // A file URL from "file://" and a path already encoded with percentEncodePath; no checks,
    // no stat.
    static URL fileURLWithEncodedText(std::string_view text);
    // folderText (a file URL's text ending in "/") with name encoded after it, and a "/" for
    // a folder: an enumerator's element in one allocation.
    static URL fileURLInFolder(std::string_view folderText, std::string_view name, bool directory,
                               bool pooled);
    static URL build(std::string_view scheme, std::optional<std::string_view> authority,
                     std::string_view path, std::optional<std::string_view> query,
                     std::optional<std::string_view> fragment);
    static constexpr std::string_view emptyText() { return "file://"; }
    static const std::shared_ptr<const FileStatus>& noCache();

    std::string_view encodedPath() const;
    std::string_view schemeText() const;
    std::optional<std::string_view> authorityText() const;
    std::optional<std::string_view> queryText() const;
    std::optional<std::string_view> fragmentText() const;

    // The resource values an enumerator read, shared by the URL's copies through one word, so a
    // URL kept in a record costs two pointers, not four.
    struct CacheBox {
        std::atomic<uint32_t> refs{1};
        std::shared_ptr<const FileStatus> cache;
    };

    CountedPointer<Rep> rep_;  // null: the empty-path file URL
    mutable CountedPointer<CacheBox> cache_;
};

std::ostream& operator<<(std::ostream& os, const URL& url);  // the absolute string

struct URLHash {
    size_t operator()(const URL& u) const {
        return std::hash<std::string_view>()(u.absoluteString());
    }
};

// Percent-encodes every byte outside the path set (ALPHA DIGIT -._~!$&'()*+,;=:@/).
std::string percentEncodePath(std::string_view path);
// Percent-encodes one component: as the path set, and "/" too.
std::string percentEncodeComponent(std::string_view component);
// The same, appended to out (saves a temporary where many names are encoded).
void appendPercentEncodedComponent(std::string& out, std::string_view component);
// The length percentEncodeComponent gives.
size_t percentEncodedComponentLength(std::string_view component);
// Decodes %XX escapes into any bytes; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform

template <>
struct std::hash<platform::URL> {
    size_t operator()(const platform::URL& u) const noexcept {
        return std::hash<std::string_view>()(u.absoluteString());
    }
};

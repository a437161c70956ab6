#pragma once
// URLs as the platform has them: file URLs with percent-encoded paths (directories end in
// "/"), and other schemes kept as parsed text. A file URL carries any byte string: bytes that
// are not UTF-8 are percent-encoded like any other, so the absolute string stays ASCII.
// Equality and hashing go by the absolute string.
//
// The file URL of the empty path names nothing: its absolute string is "file://", its path is
// "" and nothing exists there. It never stands for the working directory.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ResourceCache;  // values read once by an enumerator (ResourceValues.cpp)
struct URLResourceValues;
enum class URLResourceKey;

class URL {
  public:
    URL() : absolute_("file://") {}  // the empty-path file URL

    static URL emptyPath() { return URL(); }

    // URL(fileURLWithPath:). A directory gets a trailing "/"; without isDirectory the path is
    // looked at (stat through the file-system root). A relative path is taken relative to "/".
    static URL fileURLWithPath(std::string_view path, std::optional<bool> isDirectory = {});

    // URL(string:). Characters a URL may not hold (blanks, non-ASCII, controls, quotes, <>,
    // \, ^, `, {, |, }) are percent-encoded first. nullopt for an empty text, a bad scheme, a
    // bad percent escape or a bad port.
    static std::optional<URL> fromString(std::string_view text);

    const std::string& absoluteString() const { return absolute_; }
    std::string scheme() const;
    bool isFileURL() const;
    std::string host() const;  // decoded authority host, "" when none

    // Decoded path, the exact bytes of the name (which need not be UTF-8), without a trailing
    // "/" except for "/" itself; "" for the empty-path URL (and for a bad percent escape).
    std::string path() const;
    std::string percentEncodedPath() const { return path_; }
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
    void setResourceCache(std::shared_ptr<const ResourceCache> cache) const { cache_ = cache; }
    const std::shared_ptr<const ResourceCache>& resourceCache() const { return cache_; }

    bool operator==(const URL& o) const { return absolute_ == o.absolute_; }
    bool operator<(const URL& o) const { return absolute_ < o.absolute_; }

  private:
    friend class DirectoryEnumerator;
    // A file URL from a path already encoded with percentEncodePath; no checks, no stat.
    static URL fileURLWithEncodedPath(std::string encodedPath);
    static URL build(std::string scheme, std::optional<std::string> authority, std::string path,
                     std::optional<std::string> query, std::optional<std::string> fragment);
    void rebuild();

    std::string absolute_;
    std::string scheme_ = "file";
    std::optional<std::string> authority_ = std::string();
    std::string path_;  // percent-encoded
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    mutable std::shared_ptr<const ResourceCache> cache_;
};

std::ostream& operator<<(std::ostream& os, const URL& url);  // the absolute string

struct URLHash {
    size_t operator()(const URL& u) const { return std::hash<std::string>()(u.absoluteString()); }
};

// Percent-encodes every byte outside the path set (ALPHA DIGIT -._~!$&'()*+,;=:@/).
std::string percentEncodePath(std::string_view path);
// Percent-encodes one component: as the path set, and "/" too.
std::string percentEncodeComponent(std::string_view component);
// The same, appended to out (saves a temporary where many names are encoded).
void appendPercentEncodedComponent(std::string& out, std::string_view component);
// Decodes %XX escapes into any bytes; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform

template <>
struct std::hash<platform::URL> {
    size_t operator()(const platform::URL& u) const noexcept {
        return std::hash<std::string>()(u.absoluteString());
    }
};

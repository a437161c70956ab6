/*
 * Keeps a URL as one counted block: the whole text, with 32-bit offsets marking where its path and
 * query end. Text comes in through a parser that escapes and checks it, or through the file-path
 * makers, and is written once into a block of exactly the right size. The readers cut views out of
 * that text, valid only while the block lives, and the public getters copy or decode them. Methods
 * that alter the path build a new URL from the pieces, so the one they are called on stays as it
 * was. A URL without a block reads as a file URL with an empty path.
 */
#include "Platform/Foundation/URL.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/DeepPath.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/System/BlockPool.h"
#include "Platform/Text/Text.h"

namespace platform {
namespace {

const char kHex[] = "0123456789ABCDEF";

// ASCII only: the C library's classes follow the locale and may take bytes above 0x7F.
bool isAsciiAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isUnreserved(unsigned char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}
// The bytes a path component holds unescaped (pchar in RFC 3986). "%" is left out, so a raw one
// becomes "%25", and so is "/", which percentEncodePath lets through by itself.
bool isPathChar(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
// Takes both letter cases; -1 tells the decoders that the byte is no hex digit.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters URL(string:) accepts as they are: unreserved, reserved and "%".
bool allowedInURLText(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        default:
            return true;
    }
}

bool validEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // Both digits must lie inside the text: "%41" has i + 2 = 2 below its size 3, while "%4"
        // has 2 against 2 and fails.
        if (i + 2 >= s.size()) return false;
        if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

// An item that cannot be looked at counts as no folder, so a URL made for a missing item gets no
// trailing "/" on this answer.
bool statIsDirectory(const std::string& logicalPath) {
    std::string host = toHostPath(logicalPath);
    struct stat st;
    return !host.empty() && statHost(host, &st, true) && S_ISDIR(st.st_mode);
}

}  // namespace

// For a raw path whose "/" are separators. "?", "#" and "%" are escaped, so a file name cannot
// start a query or fragment or pass for an escape.
std::string percentEncodePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (isPathChar(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            // The high four bits give the first digit and the low four the second: a space, 0x20,
            // gives 2 and 0, hence "%20".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

// The component's percent-encoding written at out; returns the end of what it wrote.
char* writePercentEncodedComponent(char* out, std::string_view component) {
    for (unsigned char c : component) {
        if (isPathChar(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

void appendPercentEncodedComponent(std::string& out, std::string_view component) {
    const size_t at = out.size();
    // Grows the string once to its final length, then writes in place. The component must not be a
    // view into out, since resize may move the bytes it points at.
    out.resize(at + percentEncodedComponentLength(component));
    writePercentEncodedComponent(out.data() + at, component);
}

size_t percentEncodedComponentLength(std::string_view component) {
    // An escaped byte takes three characters instead of one, so each adds 2: "a b" gives 3 + 2 =
    // 5. This must agree with writePercentEncodedComponent, which writes into space of just this
    // length without checking bounds.
    size_t n = component.size();
    for (unsigned char c : component)
        if (!isPathChar(c)) n += 2;
    return n;
}

std::string percentEncodeComponent(std::string_view component) {
    std::string out;
    out.reserve(component.size());
    appendPercentEncodedComponent(out, component);
    return out;
}

namespace {

// percentDecode into out (replaced, its capacity reused); false where percentDecode gives
// nullopt. Names on Linux are any bytes but "/" and NUL, so the result need not be UTF-8.
bool decodeInto(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    // Runs without escapes are copied whole: paths are long and mostly plain.
    for (size_t i = 0; i < text.size();) {
        const size_t pct = text.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(text.data() + i, text.size() - i);
            break;
        }
        out.append(text.data() + i, pct - i);
        // A cut-off or malformed escape fails the whole text; out then holds what was decoded
        // before it.
        if (pct + 2 >= text.size()) return false;
        int hi = hexValue(text[pct + 1]), lo = hexValue(text[pct + 2]);
        if (hi < 0 || lo < 0) return false;
        // For "a%2Fb", pct is 1 and the digits 2 and 15 give 2 * 16 + 15 = 47, which is "/".
        // Reading goes on at index 4.
        out += static_cast<char>(hi * 16 + lo);
        i = pct + 3;
    }
    return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    if (!decodeInto(text, out)) return std::nullopt;
    return out;
}

URL::Rep* URL::Rep::make(size_t size, bool pooled) {
    // Offsets are 32 bits (no path comes near it); callers write the whole text.
    if (size > UINT32_MAX - 1) throw std::length_error("URL text longer than 4 GiB");
    // Header and text share one allocation; the extra byte is for the closing NUL.
    const size_t bytes = sizeof(Rep) + size + 1;
    // Pooling is only a wish: a block too large for the pool comes from the ordinary heap, and
    // kPooled records which one was used.
    pooled = pooled && bytes <= BlockPool::kMaxObject;
    void* memory = pooled ? BlockPool::allocate(bytes) : ::operator new(bytes);
    Rep* rep = new (memory) Rep;
    if (pooled) rep->parts = kPooled;
    rep->size = static_cast<uint32_t>(size);
    rep->text()[size] = 0;
    return rep;
}

// A destroying delete runs in place of the destructor call, so it must call the destructor itself.
// It does so to read kPooled while the object is still alive; memory has to go back to where make
// took it from.
void URL::Rep::operator delete(Rep* rep, std::destroying_delete_t) {
    const bool pooled = rep->parts & kPooled;
    rep->~Rep();
    if (pooled)
        BlockPool::deallocate(rep);
    else
        ::operator delete(rep);
}

// Joins pieces that are already encoded; nothing is escaped or checked here. An empty scheme means
// none, whereas the optional parts tell absent from empty: an empty authority still writes "//".
// The pieces may be views into another URL's block, since the text goes into a new one.
URL URL::build(std::string_view scheme, std::optional<std::string_view> authority,
               std::string_view path, std::optional<std::string_view> query,
               std::optional<std::string_view> fragment) {
    // Must count exactly what is written below: 1 for ":", 2 for "//", 1 each for "?" and "#". For
    // "file", an empty authority and "/a%20b" that is 5 + 2 + 6 = 13, with pathBegin 7 and pathEnd
    // 13.
    const size_t size = (scheme.empty() ? 0 : scheme.size() + 1) +
                        (authority ? authority->size() + 2 : 0) + path.size() +
                        (query ? query->size() + 1 : 0) + (fragment ? fragment->size() + 1 : 0);
    Rep* rep = Rep::make(size);
    char* const begin = rep->text();
    char* p = begin;
    auto put = [&p](std::string_view piece) {
        if (piece.empty()) return;  // an absent part may have no data at all
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
    };
    if (!scheme.empty()) {
        rep->parts |= Rep::kScheme;
        put(scheme);
        *p++ = ':';
    }
    if (authority) {
        rep->parts |= Rep::kAuthority;
        put("//");
        put(*authority);
    }
    rep->pathBegin = static_cast<uint32_t>(p - begin);
    put(path);
    rep->pathEnd = static_cast<uint32_t>(p - begin);
    if (query) {
        rep->parts |= Rep::kQuery;
        *p++ = '?';
        put(*query);
    }
    // Without a query this equals pathEnd, so the fragment is found the same way in both cases.
    rep->queryEnd = static_cast<uint32_t>(p - begin);
    if (fragment) {
        rep->parts |= Rep::kFragment;
        *p++ = '#';
        put(*fragment);
    }
    URL u;
    u.rep_ = CountedPointer<Rep>::adopt(rep);
    return u;
}

// Out of line: inlined into a vector's growth, GCC 12 warns of bounds it cannot see.
URL::URL(const URL& o) = default;
URL& URL::operator=(const URL& o) = default;

// A new box replaces the old one instead of being written into, so a URL that still shares the old
// box keeps its status. A null cache leaves no box at all.
void URL::setResourceCache(std::shared_ptr<const FileStatus> cache) const {
    cache_.reset();
    if (cache) {
        cache_ = CountedPointer<CacheBox>::adopt(new CacheBox);
        cache_->cache = std::move(cache);
    }
}

// The same text in a pool block where it fits. A block already pooled is shared, not copied. The
// resource cache is not carried over.
URL URL::pooledCopy() const {
    URL u;
    if (!rep_) return u;
    if (rep_->parts & Rep::kPooled) {
        u.rep_ = rep_;
        return u;
    }
    Rep* rep = Rep::make(rep_->size, true);
    std::memcpy(rep->text(), rep_->text(), rep_->size);
    // Keeps the kPooled that make set for the new block and takes only the other flags from the
    // source; copying parts outright would make operator delete release the block the wrong way.
    rep->parts = static_cast<uint8_t>(rep->parts | (rep_->parts & ~Rep::kPooled));
    rep->pathBegin = rep_->pathBegin;
    rep->pathEnd = rep_->pathEnd;
    rep->queryEnd = rep_->queryEnd;
    u.rep_ = CountedPointer<Rep>::adopt(rep);
    return u;
}

const std::shared_ptr<const FileStatus>& URL::noCache() {
    // Static, so that the reference returned stays valid after the call.
    static const std::shared_ptr<const FileStatus> none;
    return none;
}

std::string_view URL::encodedPath() const {
    if (!rep_) return {};
    return rep_->absolute()
        .substr(rep_->pathBegin, rep_->pathEnd - rep_->pathBegin);
}

std::string_view URL::schemeText() const {
    if (!rep_) return "file";
    if (!(rep_->parts & Rep::kScheme)) return {};
    std::string_view text = rep_->absolute();
    return text.substr(0, text.find(':'));
}

std::optional<std::string_view> URL::authorityText() const {
    if (!rep_) return std::string_view();
    if (!(rep_->parts & Rep::kAuthority)) return std::nullopt;
    const size_t begin = (rep_->parts & Rep::kScheme) ? schemeText().size() + 3 : 2;
    return rep_->absolute().substr(begin, rep_->pathBegin - begin);
}

std::optional<std::string_view> URL::queryText() const {
    if (!rep_ || !(rep_->parts & Rep::kQuery)) return std::nullopt;
    return rep_->absolute()
        .substr(rep_->pathEnd + 1, rep_->queryEnd - rep_->pathEnd - 1);
}

std::optional<std::string_view> URL::fragmentText() const {
    if (!rep_ || !(rep_->parts & Rep::kFragment)) return std::nullopt;
    // queryEnd is the place of the "#"; the fragment runs from there to the end of the text.
    return rep_->absolute().substr(rep_->queryEnd + 1);
}

// Takes a raw, unescaped path. The trailing "/" of the result is what marks a folder, so without
// isDirectory or a slash in the path the file system is asked. An empty path gives the URL without
// a block.
URL URL::fileURLWithPath(std::string_view path, std::optional<bool> isDirectory) {
    if (path.empty()) return URL();
    std::string p(path);
    // A relative path is taken from the root, not from the working directory: "a" becomes "/a".
    if (p.front() != '/') p = "/" + p;
    // Collapse repeated slashes, as the platform does when it standardises a file path.
    std::string clean;
    for (char c : p)
        if (!(c == '/' && !clean.empty() && clean.back() == '/')) clean += c;
    bool dir = isDirectory ? *isDirectory : (clean.back() == '/' || statIsDirectory(clean));
    if (dir && clean.back() != '/') clean += '/';
    if (!dir && clean.size() > 1 && clean.back() == '/') dir = true;
    return build("file", std::string_view(), percentEncodePath(clean), std::nullopt, std::nullopt);
}

URL URL::fileURLWithEncodedText(std::string_view text) {
    Rep* rep = Rep::make(text.size());
    if (!text.empty()) std::memcpy(rep->text(), text.data(), rep->size);
    rep->parts |= Rep::kScheme | Rep::kAuthority;
    rep->pathBegin = 7;
    rep->pathEnd = rep->queryEnd = rep->size;
    URL u;
    u.rep_ = CountedPointer<Rep>::adopt(rep);
    return u;
}

URL URL::fileURLInFolder(std::string_view folderText, std::string_view name, bool directory,
                         bool pooled) {
    const size_t encoded = percentEncodedComponentLength(name);
    Rep* rep = Rep::make(folderText.size() + encoded + (directory ? 1 : 0), pooled);
    char* p = rep->text();
    std::memcpy(p, folderText.data(), folderText.size());
    p += folderText.size();
    // Equal lengths mean that no byte needs escaping, so the name can be copied whole.
    if (encoded == name.size()) {
        if (!name.empty()) std::memcpy(p, name.data(), name.size());
        p += name.size();
    } else {
        p = writePercentEncodedComponent(p, name);
    }
    if (directory) *p = '/';
    rep->parts |= Rep::kScheme | Rep::kAuthority;
    rep->pathBegin = 7;
    rep->pathEnd = rep->queryEnd = rep->size;
    URL u;
    u.rep_ = CountedPointer<Rep>::adopt(rep);
    return u;
}

// Escapes characters that may not stand in a URL, but leaves "%" alone: escapes already there are
// kept, and a stray "%", as in "100%", gives nullopt. The result may be relative, with neither
// scheme nor authority.
std::optional<URL> URL::fromString(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Nearly every address needs no escape and holds at most one "#": it is parsed in place,
    // and its parts go straight into the URL's text.
    const size_t firstHash = text.find('#');
    const bool plain =
        std::all_of(text.begin(), text.end(),
                    [](char c) { return allowedInURLText(static_cast<unsigned char>(c)); }) &&
        (firstHash == std::string_view::npos ||
         text.find('#', firstHash + 1) == std::string_view::npos);
    std::string escaped;
    if (!plain) {
        escaped.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            // Runs of characters that stand as they are go in one piece.
            const size_t run = i;
            while (i < text.size() && allowedInURLText(static_cast<unsigned char>(text[i]))) ++i;
            escaped.append(text.data() + run, i - run);
            if (i == text.size()) break;
            // Goes byte by byte, so a UTF-8 "é" becomes "%C3%A9".
            const auto c = static_cast<unsigned char>(text[i++]);
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
        // A second "#" is not allowed in a fragment; encode any after the first.
        const size_t hash = escaped.find('#');
        // The first "#" stays as the fragment's start: "p#a#b" becomes "p#a%23b".
        if (hash != std::string::npos) {
            std::string rest;
            for (size_t i = hash + 1; i < escaped.size(); ++i) {
                if (escaped[i] == '#')
                    rest += "%23";
                else
                    rest += escaped[i];
            }
            escaped = escaped.substr(0, hash + 1) + rest;
        }
    }
    // A view of either text or escaped; both outlive the parts cut from it, which build copies.
    const std::string_view s = plain ? text : std::string_view(escaped);
    if (!validEscapes(s)) return std::nullopt;

    constexpr size_t npos = std::string_view::npos;
    std::string_view scheme;
    size_t pos = 0;
    const size_t colon = s.find(':');
    const size_t firstDelim = s.find_first_of("/?#");
    // A colon ends a scheme only when it comes before any "/", "?" or "#", so "a/b:c" is a plain
    // path. Once it counts as a scheme, a bad one such as "1a:" fails the whole text.
    if (colon != npos && (firstDelim == npos || colon < firstDelim)) {
        scheme = s.substr(0, colon);
        if (scheme.empty() || !isAsciiAlpha(static_cast<unsigned char>(scheme[0])))
            return std::nullopt;
        for (unsigned char c : scheme)
            if (!(isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.'))
                return std::nullopt;
        pos = colon + 1;
    }
    std::optional<std::string_view> authority;
    if (s.substr(pos).starts_with("//")) {
        size_t end = s.find_first_of("/?#", pos + 2);
        if (end == npos) end = s.size();
        authority = s.substr(pos + 2, end - pos - 2);
        // A port must be digits.
        std::string_view hostport = *authority;
        // User information may hold colons of its own, so it is cut off first: "u:p@h:80" leaves
        // "h:80", and only "80" has to be digits. An empty port passes.
        const size_t at = hostport.rfind('@');
        if (at != npos) hostport = hostport.substr(at + 1);
        const size_t pc = hostport.rfind(':');
        if (pc != npos && hostport.find(']') == npos) {
            for (size_t i = pc + 1; i < hostport.size(); ++i)
                if (!isAsciiDigit(static_cast<unsigned char>(hostport[i]))) return std::nullopt;
        }
        pos = end;
    }
    const size_t qpos = s.find_first_of("?#", pos);
    const std::string_view path = s.substr(pos, qpos == npos ? npos : qpos - pos);
    std::optional<std::string_view> query, fragment;
    if (qpos != npos) {
        // When the first delimiter is "#", fpos equals qpos and a later "?" belongs to the
        // fragment: "p#a?b" has no query. In "p?q#f" qpos is 1 and fpos 3, so the query is 3 - 1 -
        // 1 = 1 character.
        const size_t fpos = s.find('#', qpos);
        if (s[qpos] == '?') query = s.substr(qpos + 1, fpos == npos ? npos : fpos - qpos - 1);
        if (fpos != npos) fragment = s.substr(fpos + 1);
    }
    return build(scheme, authority, path, query, fragment);
}

std::string URL::scheme() const {
    return std::string(schemeText());
}
bool URL::isFileURL() const {
    return schemeText() == "file";
}

std::string URL::host() const {
    const auto authority = authorityText();
    if (!authority) return {};
    std::string a(*authority);
    size_t at = a.rfind('@');
    if (at != std::string::npos) a = a.substr(at + 1);
    size_t pc = a.rfind(':');
    if (pc != std::string::npos && a.find(']') == std::string::npos) a = a.substr(0, pc);
    // A host with a malformed escape is given back as it stands.
    return percentDecode(a).value_or(a);
}

// Decoded, without trailing slashes except for the root, so a folder can only be told by
// hasDirectoryPath. A path that does not decode gives an empty string.
std::string URL::path() const {
    std::string p;
    if (!decodeInto(encodedPath(), p)) return {};
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool URL::hasDirectoryPath() const {
    const std::string_view p = encodedPath();
    return !p.empty() && p.back() == '/';
}
std::string URL::query() const {
    return std::string(queryText().value_or(std::string_view()));
}
std::string URL::fragment() const {
    return std::string(fragmentText().value_or(std::string_view()));
}

// Splits the decoded path, so an escaped "/" separates too: "/a%2Fb" gives "/", "a" and "b". Runs
// of slashes yield no empty components.
std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> out;
    std::string p = path();
    if (p.empty()) return out;
    if (p.front() == '/') out.push_back("/");
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j;
    }
    return out;
}

// pathComponents().back() without building the others: walks ask it of every item. A path that
// does not decode has no components, so the whole path is checked; only the last component is
// decoded, unless it holds an escaped "/".
std::string URL::lastPathComponent() const {
    std::string_view p = encodedPath();
    // Also ensures that the decodeInto calls below cannot fail, which is why their results go
    // unread.
    if (!validEscapes(p)) return {};
    p = withoutTrailingSlash(p);
    if (p.empty()) return {};
    if (p == "/") return "/";  // the platform names the root "/"
    const std::string_view last = lastComponent(p);
    std::string out;
    // An escaped "/" would split the component once decoded, so the whole path is decoded first:
    // "/a%2Fb" must give "b", as pathComponents does. The two spellings differ only in the case of
    // the "F".
    if (last.find("%2F") == std::string_view::npos && last.find("%2f") == std::string_view::npos) {
        decodeInto(last, out);
        return out;
    }
    // Kept per thread so that its capacity is reused from call to call; what is returned is a
    // copy.
    thread_local std::string decoded;
    decodeInto(encodedPath(), decoded);
    const std::string_view d = withoutTrailingSlash(decoded);
    if (d == "/") return "/";
    return std::string(lastComponent(d));
}

// For showing only: a name that is not UTF-8 is decoded lossily, so the result may no longer name
// the file.
std::string URL::displayName() const {
    std::string last = lastPathComponent();
    if (text::isValidUTF8(last)) return last;
    return text::decodeUTF8Lossy(last);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    size_t dot = last.rfind('.');
    // A dot at the front marks a hidden file, not an extension: ".profile" has none, while
    // "a.tar.gz" has "gz".
    if (dot == std::string::npos || dot == 0 || last == "/") return {};
    return last.substr(dot + 1);
}

// Takes raw text and keeps the query and fragment. An explicit isDirectory outranks a trailing "/"
// in the component; with neither, a file URL asks the file system.
URL URL::appendingPathComponent(std::string_view component, std::optional<bool> isDirectory) const {
    std::string base(encodedPath());
    std::string comp(component);
    while (!comp.empty() && comp.front() == '/') comp.erase(comp.begin());
    bool trailing = !comp.empty() && comp.back() == '/';
    while (!comp.empty() && comp.back() == '/') comp.pop_back();
    // Components may hold "/" separators of their own ("a/b"): encode each piece.
    std::string encoded;
    size_t i = 0;
    // "<=" lets the last piece through: for "a/b", i goes 0, 2, 4 and stops past the size 3.
    while (i <= comp.size()) {
        size_t j = comp.find('/', i);
        if (j == std::string::npos) j = comp.size();
        if (!encoded.empty()) encoded += '/';
        encoded += percentEncodeComponent(std::string_view(comp).substr(i, j - i));
        i = j + 1;
    }
    if (base.empty() || base.back() != '/') base += '/';
    std::string path = comp.empty() ? base : base + encoded;
    // Appending "" or "/" only makes sure that the path ends in "/".
    if (comp.empty())
        return build(schemeText(), authorityText(), path, queryText(), fragmentText());
    bool dir = isDirectory ? *isDirectory : trailing;
    if (!isDirectory && !trailing && isFileURL()) {
        std::string decoded;
        // Names on disk are raw bytes, so the path is decoded before it is looked up.
        dir = decodeInto(path, decoded) && !decoded.empty() && statIsDirectory(decoded);
    }
    if (dir) path += '/';
    return build(schemeText(), authorityText(), path, queryText(), fragmentText());
}

// Trailing slashes go first, so a folder URL loses its name and not just its slash. An empty path
// and the root stay as they are.
URL URL::deletingLastPathComponent() const {
    std::string_view p = encodedPath();
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/")
        return build(schemeText(), authorityText(), p.empty() ? "" : "/", queryText(),
                     fragmentText());
    size_t slash = p.rfind('/');
    // Keeps the slash, so the parent reads as a folder: "/a/b/" gives "/a/" and "/a" gives "/". A
    // lone "a" leaves an empty path.
    p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
    return build(schemeText(), authorityText(), p, queryText(), fragmentText());
}

// The extension belongs to the name, so a folder's slash is taken off and put back after it: "/a/"
// with "gz" gives "/a.gz/".
URL URL::appendingPathExtension(std::string_view ext) const {
    std::string p(encodedPath());
    bool dir = !p.empty() && p.back() == '/';
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Two appends, not "." + a temporary: GCC 12 at -O3 warns falsely (-Wstringop-overflow)
    // on the insert at the front that the sum inlines to.
    p += '.';
    p += percentEncodeComponent(ext);
    if (dir) p += '/';
    return build(schemeText(), authorityText(), p, queryText(), fragmentText());
}

std::ostream& operator<<(std::ostream& os, const URL& url) {
    return os << url.absoluteString();
}

}  // namespace platform

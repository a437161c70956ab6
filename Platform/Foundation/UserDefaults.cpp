/*
 * Keeps one domain's preferences as a property list in memory and mirrors them to a file. Readers
 * take mutex_, let loadIfNeededLocked bring values_ up to date and convert a copy of the value
 * found; writers change values_ under the same lock and rewrite the whole file through
 * writeLocked. The methods ending in Locked expect mutex_ to be held already, as it is not
 * recursive. The path is worked out anew at each use, so one object can move from one file to
 * another during its life.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/Base/PathParts.h"
#include "Platform/Base/Result.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/System/UserIdentity.h"

namespace platform {
namespace {

// The name goes into the path as it is: a "/" would add a folder level, and a NUL would end the
// path early in C calls such as stat.
bool usableDomain(const std::string& d) {
    return !d.empty() && d != "." && d != ".." && d.find('/') == std::string::npos &&
           d.find('\0') == std::string::npos;
}

// Creates the missing folders of a host path; folders that exist (the root's own parents
// among them) are left alone.
Result<void> makeFolders(const std::string& hostFolder) {
    struct stat st;
    if (::stat(hostFolder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return systemError(ENOTDIR, "cannot make the folder", hostFolder);
    }
    // The recursion climbs to a folder that exists, then makes the missing ones from the outermost
    // in: with only /a there, /a/b/c makes /a/b first.
    const std::string_view parent = parentFolder(hostFolder);
    if (!parent.empty() && parent != "/") PLATFORM_TRY_OK(makeFolders(std::string(parent)));
    guardMutation(hostFolder);
    // EEXIST counts as success, since another process may have made the folder after the stat
    // above.
    if (::mkdir(hostFolder.c_str(), 0755) != 0 && errno != EEXIST)
        return systemError(errno, "cannot make the folder", hostFolder);
    return {};
}

// Casting an out-of-range double is undefined, so the limits are tested first. The upper literal
// rounds to 2^63 as a double, one past the largest 64-bit integer, hence >= and not >. In between,
// the cast cuts toward zero: -2.7 gives -2.
Int clampToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<Int>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<Int>::min();
    return static_cast<Int>(d);
}

// Leading blanks, an optional sign, then digits; stops at the first other character.
Int integerFromText(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    unsigned long long v = 0;
    const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        if (v >= limit) {
            v = limit;
            break;
        }
    }
    // A magnitude of 2^63 has no positive Int to negate, so it maps straight to the minimum.
    if (negative) return v == limit ? std::numeric_limits<Int>::min() : -static_cast<Int>(v);
    return static_cast<Int>(v);
}

// Blanks, one sign and zeros are skipped, and the next character decides: " +007" is true by its
// 7, "0.5" is false because of the ".".
bool boolFromText(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Without a format to_chars gives the shortest text that reads back as the same double, whatever
// the locale. It writes no NUL, so r.ptr marks the end.
std::string textOfReal(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance{StandardTag{}};
    return instance;
}

UserDefaults::UserDefaults(std::string suiteName)
    : standard_(false), suite_(std::move(suiteName)) {}

UserDefaults::UserDefaults(StandardTag) : standard_(true) {}

std::string UserDefaults::domainLocked() const {
    if (!standard_) return suite_;
    // Followed on every use: the host sets its bundle after start-up.
    if (auto id = Bundle::mainBundle()->bundleIdentifier()) return *id;
    return "Tessaly";
}

// An empty result means the domain has no file; loadIfNeededLocked and writeLocked both test for
// it.
std::string UserDefaults::pathLocked() const {
    std::string d = domainLocked();
    if (!usableDomain(d)) return {};
    return "/Users/" + NSUserName() + "/Library/Preferences/" + d + ".plist";
}

std::string UserDefaults::domain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return domainLocked();
}

std::string UserDefaults::filePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pathLocked();
}

// With no file, host is "" each time, so after the first call the values in memory stay. With a
// file, it is read once and not again while the host path stays the same; another path drops the
// held values and reads the new file.
void UserDefaults::loadIfNeededLocked() {
    std::string path = pathLocked();
    std::string host = path.empty() ? std::string() : toHostPath(path);
    // A new root, login name or bundle names another file: its values are the ones in force.
    if (loaded_ && host == loadedHostPath_) return;
    loaded_ = true;
    loadedHostPath_ = host;
    values_ = path.empty() ? PlistDict() : dictionaryContentsOf(path);
}

bool UserDefaults::writeLocked() {
    std::string path = pathLocked();
    if (path.empty()) return false;
    std::string host = toHostPath(path);
    // The folders are made on the host path, while writePlistFile takes the logical one.
    if (!makeFolders(std::string(parentFolder(host)))) return false;
    return writePlistFile(path, PlistValue(values_), PlistFormat::XML, nullptr, 0600);
}

// Returns a copy, since values_ may change once the lock is released. The typed getters call this
// and convert the copy without holding the lock.
std::optional<PlistValue> UserDefaults::objectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfNeededLocked();
    if (const PlistValue* v = values_.find(key)) return *v;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto s = v->asString()) return *s;
    if (auto i = v->asInteger()) return std::to_string(*i);
    if (auto u = v->asUnsignedInteger()) return std::to_string(*u);
    if (auto r = v->asReal()) return textOfReal(*r);
    if (auto b = v->asBool()) return std::string(*b ? "1" : "0");
    return std::nullopt;
}

Int UserDefaults::integerForKey(const std::string& key) {
    auto v = objectForKey(key);
    if (!v) return 0;
    if (auto i = v->asInteger()) return *i;
    // asInteger has given nothing by now, so an unsigned value is taken as too large for Int.
    if (v->isUnsignedInteger()) return std::numeric_limits<Int>::max();
    if (auto r = v->asReal()) return clampToInt(*r);
    if (auto b = v->asBool()) return *b ? 1 : 0;
    if (auto s = v->asString()) return integerFromText(*s);
    return 0;
}

bool UserDefaults::boolForKey(const std::string& key) {
    auto v = objectForKey(key);
    if (!v) return false;
    if (auto b = v->asBool()) return *b;
    if (auto i = v->asInteger()) return *i != 0;
    if (v->isUnsignedInteger()) return true;
    if (auto r = v->asReal()) return *r != 0;
    if (auto s = v->asString()) return boolFromText(*s);
    return false;
}

PlistDict UserDefaults::dictionaryRepresentation() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfNeededLocked();
    return values_;
}

// A null value is handed over before the lock is taken, because removeObjectForKey locks mutex_
// itself. The load must come before the change, or the first set would write a file without the
// keys already stored. The outcome of the write is not reported here; the value stays in memory
// either way.
void UserDefaults::set(const std::string& key, PlistValue value) {
    if (value.isNull()) {
        removeObjectForKey(key);
        return;
    }
    // Refused like the platform refuses a value that is no property list: stored, it would
    // keep every later write from succeeding.
    if (!serializePlist(value, PlistFormat::Binary)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfNeededLocked();
    values_.set(key, std::move(value));
    writeLocked();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfNeededLocked();
    // Removing a key that is not there leaves the file untouched.
    if (values_.erase(key)) writeLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfNeededLocked();
    return writeLocked();
}

}  // namespace platform

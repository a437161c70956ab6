/*
 * Wraps another file manager so that a test can make chosen paths fail and see which calls were
 * made. The test plans faults by path; a call then logs its path where it is counted, looks for a
 * planned fault, and otherwise goes to the inner manager. Plans are matched in the form key()
 * gives, while the log keeps paths as the caller wrote them. One mutex guards the plans and the
 * log, and it is not held while the inner manager works.
 */
#include "tests/support/FaultFileManager.h"

#include <algorithm>

#include "Platform/FileSystem/FileSystemRoot.h"

namespace testsupport {
namespace {

// Brings planned and asked paths to one form: "tmp/a" gets a leading slash and so matches
// "/tmp/a". An empty path stays empty instead of turning into the root.
std::string key(const std::string& path) {
    if (path.empty()) return path;
    return platform::normalizePath(path.front() == '/' ? path : "/" + path);
}

}  // namespace

using platform::Error;
using platform::FileAttributes;
using platform::URL;

// A null inner is allowed and means the default manager.
FaultFileManager::FaultFileManager(std::shared_ptr<platform::FileManager> inner)
    : inner_(inner ? std::move(inner) : platform::FileManager::defaultManager()) {}

void FaultFileManager::failEnumerator(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_);
    noEnumerator_.insert(key(path));
}

void FaultFileManager::failOpeningFolder(const std::string& path, int err) {
    std::lock_guard<std::mutex> lock(m_);
    unopenable_[key(path)] = err;
}

void FaultFileManager::setNotDeletable(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_);
    notDeletable_.insert(key(path));
}

void FaultFileManager::failAttributes(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_);
    noAttributes_.insert(key(path));
}

void FaultFileManager::setOwner(const std::string& path, std::optional<std::string> ownerName) {
    std::lock_guard<std::mutex> lock(m_);
    owners_[key(path)] = std::move(ownerName);
}

// The message names only the last component: for "/a/b.txt" it speaks of “b.txt”. The other
// overload takes the lock, so none is taken here.
void FaultFileManager::failRemove(const std::string& path, int err) {
    failRemove(path, Error::posix(err, "“" + URL::fileURLWithPath(path, false).lastPathComponent() +
                                           "” couldn’t be removed"));
}

void FaultFileManager::failRemove(const std::string& path, const Error& error) {
    std::lock_guard<std::mutex> lock(m_);
    removeErrors_[key(path)] = error;
}

// Only fileExists consults this plan; attributes, listings and removals of the same path still
// follow their own plans or the inner manager.
void FaultFileManager::hide(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_);
    hidden_.insert(key(path));
}

void FaultFileManager::listGhost(const std::string& path) {
    const std::string k = key(path);
    const size_t slash = k.rfind('/');
    std::lock_guard<std::mutex> lock(m_);
    // Kept by parent folder, as contentsOfDirectory looks it up: "/a/b" becomes "b" under "/a".
    // For "/b" the slash is at 0 and the parent part would be empty, so the root is named
    // outright.
    ghosts_[slash == 0 ? "/" : k.substr(0, slash)].insert(k.substr(slash + 1));
}

// Drops the log along with the plans, so a test must read calls() and paths() before this.
void FaultFileManager::clear() {
    std::lock_guard<std::mutex> lock(m_);
    noEnumerator_.clear();
    notDeletable_.clear();
    noAttributes_.clear();
    hidden_.clear();
    ghosts_.clear();
    unopenable_.clear();
    owners_.clear();
    removeErrors_.clear();
    calls_.clear();
}

int FaultFileManager::calls(Call call) const {
    std::lock_guard<std::mutex> lock(m_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> FaultFileManager::paths(Call call) const {
    std::lock_guard<std::mutex> lock(m_);
    auto it = calls_.find(call);
    return it == calls_.end() ? std::vector<std::string>() : it->second;
}

// Locks m_ itself, as has() does. A std::mutex cannot be locked twice by one thread, so neither
// may be called with m_ held.
void FaultFileManager::record(Call call, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_);
    calls_[call].push_back(path);
}

bool FaultFileManager::has(const std::set<std::string>& set, const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_);
    return set.count(key(path)) != 0;
}

bool FaultFileManager::fileExists(const std::string& path, bool* isDirectory) {
    record(Call::fileExists, path);
    // A hidden path returns before the inner call, so *isDirectory keeps the value the caller gave
    // it.
    if (has(hidden_, path)) return false;
    return inner_->fileExists(path, isDirectory);
}

bool FaultFileManager::isReadableFile(const std::string& path) {
    return inner_->isReadableFile(path);
}

bool FaultFileManager::isWritableFile(const std::string& path) {
    return inner_->isWritableFile(path);
}

bool FaultFileManager::isExecutableFile(const std::string& path) {
    return inner_->isExecutableFile(path);
}

bool FaultFileManager::isDeletableFile(const std::string& path) {
    record(Call::isDeletableFile, path);
    if (has(notDeletable_, path)) return false;
    return inner_->isDeletableFile(path);
}

bool FaultFileManager::isDeletableListedItem(const URL& item,
                                             const platform::FolderRemovalRight& folder,
                                             uid_t owner) {
    const std::string path = item.path();
    // Logged as isDeletableFile, so that count covers both forms of the question, and one
    // setNotDeletable plan refuses both.
    record(Call::isDeletableFile, path);
    if (has(notDeletable_, path)) return false;
    return inner_->isDeletableListedItem(item, folder, owner);
}

std::optional<FileAttributes> FaultFileManager::attributesOfItem(const std::string& path,
                                                                 Error* error) {
    record(Call::attributesOfItem, path);
    if (has(noAttributes_, path)) {
        if (error) *error = Error::posix(EACCES, "attributes unavailable");
        return std::nullopt;
    }
    // The outer optional says whether an owner was planned, the inner one holds the name. After
    // setOwner(path, std::nullopt) the outer is set and the inner empty, so the item reports no
    // owner name instead of its real one.
    std::optional<std::optional<std::string>> owner;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = owners_.find(key(path));
        if (it != owners_.end()) owner = it->second;
    }
    auto attrs = inner_->attributesOfItem(path, error);
    // The planned owner goes only into attributes the inner manager returned; it does not make a
    // missing item appear.
    if (attrs && owner) attrs->ownerAccountName = *owner;
    return attrs;
}

// Shared by the three removals. True means the removal was planned to fail; their && then stops
// before the inner manager, so the item stays on disk. The call is logged before the plan is
// looked up, so failed attempts count too.
bool FaultFileManager::removalFails(const std::string& path, Error* error) {
    record(Call::removeItem, path);
    std::lock_guard<std::mutex> lock(m_);
    auto it = removeErrors_.find(key(path));
    if (it == removeErrors_.end()) return false;
    if (error) *error = it->second;
    return true;
}

bool FaultFileManager::removeItem(const std::string& path, Error* error) {
    return !removalFails(path, error) && inner_->removeItem(path, error);
}

bool FaultFileManager::removeItem(const std::string& path, const platform::ScanRecord& scanned,
                                  Error* error, platform::Int64* removedBytes) {
    // Set here because a planned failure never reaches the inner manager, and the caller would
    // otherwise read its old number as bytes removed.
    if (removedBytes) *removedBytes = 0;
    return !removalFails(path, error) && inner_->removeItem(path, scanned, error, removedBytes);
}

bool FaultFileManager::removeOwnItem(const std::string& path, Error* error) {
    return !removalFails(path, error) && inner_->removeOwnItem(path, error);
}

bool FaultFileManager::copyItem(const std::string& src, const std::string& dst, Error* error) {
    // Copies and moves are logged by source path; the destination is not kept.
    record(Call::copyItem, src);
    return inner_->copyItem(src, dst, error);
}

bool FaultFileManager::moveItem(const std::string& src, const std::string& dst, Error* error) {
    record(Call::moveItem, src);
    return inner_->moveItem(src, dst, error);
}

bool FaultFileManager::moveItem(const std::string& src, const std::string& dst,
                                const platform::ScanRecord& scanned, Error* error) {
    record(Call::moveItem, src);
    return inner_->moveItem(src, dst, scanned, error);
}

bool FaultFileManager::createDirectory(const std::string& path, bool withIntermediateDirectories,
                                       Error* error, std::optional<mode_t> mode) {
    record(Call::createDirectory, path);
    return inner_->createDirectory(path, withIntermediateDirectories, error, mode);
}

bool FaultFileManager::createFile(const std::string& path, std::optional<std::string> contents,
                                  std::optional<mode_t> mode) {
    record(Call::createFile, path);
    return inner_->createFile(path, std::move(contents), mode);
}

std::vector<std::string> FaultFileManager::contentsOfDirectory(const std::string& path,
                                                               Error* error) {
    record(Call::contentsOfDirectory, path);
    std::vector<std::string> names = inner_->contentsOfDirectory(path, error);
    std::lock_guard<std::mutex> lock(m_);
    auto it = ghosts_.find(key(path));
    // Without ghosts the inner manager's order is kept. With them the whole list is sorted, so a
    // ghost stands among the real names and not at the end.
    if (it == ghosts_.end()) return names;
    names.insert(names.end(), it->second.begin(), it->second.end());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> FaultFileManager::contents(const std::string& path) {
    return inner_->contents(path);
}

std::optional<std::string> FaultFileManager::destinationOfSymbolicLink(const std::string& path,
                                                                       Error* error) {
    return inner_->destinationOfSymbolicLink(path, error);
}

bool FaultFileManager::createSymbolicLink(const std::string& path, const std::string& destination,
                                          Error* error) {
    return inner_->createSymbolicLink(path, destination, error);
}

std::shared_ptr<platform::DirectoryEnumerator> FaultFileManager::enumerator(
    const URL& url, const std::vector<platform::URLResourceKey>& keys,
    platform::NSDirectoryEnumerationOptions options,
    platform::DirectoryEnumerationErrorHandler errorHandler) {
    record(Call::enumerator, url.path());
    if (has(noEnumerator_, url.path())) return nullptr;
    // A copy taken under the lock, so the enumerator's fault function can read it later without m_
    // and is not changed by later plans or clear().
    std::map<std::string, int> unopenable;
    {
        std::lock_guard<std::mutex> lock(m_);
        unopenable = unopenable_;
    }
    // Only a plan for some folder leaves this route: the enumerator is then opened directly, past
    // the inner manager, because open() accepts a fault function.
    if (unopenable.empty()) return inner_->enumerator(url, keys, options, std::move(errorHandler));
    // Gives the error number planned for a folder, or 0 for none. With {"/a/b": EACCES}, "/a/b"
    // gives EACCES and "/a" gives 0.
    auto fault = [unopenable](const std::string& logical) {
        auto it = unopenable.find(key(logical));
        return it == unopenable.end() ? 0 : it->second;
    };
    return platform::DirectoryEnumerator::open(url, keys, options, std::move(errorHandler), fault)
        .valueOr(nullptr);
}

std::shared_ptr<platform::DirectoryEnumerator> FaultFileManager::enumeratorInside(
    const std::shared_ptr<const platform::FolderHandle>& folder, const URL& url,
    const std::vector<platform::URLResourceKey>& keys,
    platform::NSDirectoryEnumerationOptions options,
    std::optional<platform::DirectoryEnumerator::Listed> listed) {
    const std::string path = url.path();
    record(Call::enumerator, path);
    if (has(noEnumerator_, path)) return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Here a planned folder yields no enumerator at all, and its error number is not passed
        // on. Only the starting folder is checked, not those below it.
        if (unopenable_.count(key(path)) != 0) return nullptr;
    }
    return inner_->enumeratorInside(folder, url, keys, options, listed);
}

std::vector<URL> FaultFileManager::mountedVolumeURLs() {
    // This call has no path, so an empty one is logged to keep calls() counting.
    record(Call::mountedVolumeURLs, "");
    return inner_->mountedVolumeURLs();
}

}  // namespace testsupport

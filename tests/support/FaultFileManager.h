#pragma once
// A FileManager for tests: it hands every call to an inner manager (the default one unless
// given) except where a test has planted a fault for that exact logical path, and it counts
// calls. Put it in the library's slot (tessaly::setFileManager), which scans, cleans and shreds
// read.
//
//   auto fm = std::make_shared<testsupport::FaultFileManager>();
//   fm->failEnumerator("/Users/alice/.Trash");          // enumerator() gives null there
//   fm->failOpeningFolder("/Users/alice/.Trash/junk");  // inside a walk: reported unreadable
//   fm->setNotDeletable("/Users/alice/.Trash/a");       // isDeletableFile() false
//   fm->setOwner("/Users/alice/.Trash/b", "bob");       // attributesOfItem() owner "bob"
//   fm->failAttributes("/Users/alice/.Trash/c");        // attributesOfItem() nullopt
//   fm->failRemove("/Users/alice/.Trash/d");            // removeItem() false, EACCES
//   fm->hide("/Users/alice/x");                         // fileExists() false
//   fm->listGhost("/Users/alice/y/gone");               // listed in y, not there
//   ... run ...
//   EXPECT_EQ(fm->calls(FaultFileManager::Call::removeItem), 2);
//   EXPECT_EQ(fm->paths(FaultFileManager::Call::removeItem)[0], "/Users/alice/.Trash/a");
//
// Paths are compared after normalising (no "//", ".", ".." or trailing "/"), so a folder URL's
// path and the plain text match. Faults stay until clear(). Thread-safe: walks call it from
// several threads.
//
// failOpeningFolder works on enumerators this manager makes itself (the POSIX enumerator with
// a fault hook, which a parallel walk asks too); the inner manager's own enumerator is used only
// when no folder fault is set. A folder a walk opens inside one it holds (enumeratorInside)
// answers to both failEnumerator and failOpeningFolder, as its own enumerator() would.

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/FileManager.h"

namespace testsupport {

class FaultFileManager : public platform::FileManager {
  public:
    enum class Call {
        fileExists,
        isDeletableFile,
        attributesOfItem,
        removeItem,
        copyItem,
        moveItem,
        createDirectory,
        createFile,
        contentsOfDirectory,
        enumerator,
        mountedVolumeURLs,
    };

    explicit FaultFileManager(
        std::shared_ptr<platform::FileManager> inner = platform::FileManager::defaultManager());

    // --- faults (exact logical paths) ---
    void failEnumerator(const std::string& path);
    void failOpeningFolder(const std::string& path, int err = EACCES);
    void setNotDeletable(const std::string& path);
    void failAttributes(const std::string& path);
    // attributesOfItem gives the real attributes with this owner name (nullopt: no owner).
    void setOwner(const std::string& path, std::optional<std::string> ownerName);
    void failRemove(const std::string& path, int err = EACCES);
    void failRemove(const std::string& path, const platform::Error& error);
    void hide(const std::string& path);  // fileExists false
    // contentsOfDirectory of its folder also lists it, though nothing is there: an entry that
    // went between the listing and a look at it.
    void listGhost(const std::string& path);
    void clear();  // faults and counts

    // --- counting ---
    int calls(Call call) const;
    std::vector<std::string> paths(Call call) const;  // the path argument of each call, in order

    // --- FileManager ---
    using FileManager::copyItem;
    using FileManager::createDirectory;
    using FileManager::fileExists;
    using FileManager::moveItem;
    using FileManager::removeItem;

    bool fileExists(const std::string& path, bool* isDirectory) override;
    bool isReadableFile(const std::string& path) override;
    bool isWritableFile(const std::string& path) override;
    bool isExecutableFile(const std::string& path) override;
    bool isDeletableFile(const std::string& path) override;
    // Counted and failed as isDeletableFile.
    bool isDeletableListedItem(const platform::URL& item,
                               const platform::FolderRemovalRight& folder, uid_t owner) override;
    std::optional<platform::FileAttributes> attributesOfItem(
        const std::string& path, platform::Error* error = nullptr) override;
    bool removeItem(const std::string& path, platform::Error* error = nullptr) override;
    // Counted and failed as removeItem.
    bool removeOwnItem(const std::string& path, platform::Error* error = nullptr) override;
    bool removeItem(const std::string& path, const platform::ScanRecord& scanned,
                    platform::Error* error = nullptr,
                    platform::Int64* removedBytes = nullptr) override;
    bool copyItem(const std::string& src, const std::string& dst,
                  platform::Error* error = nullptr) override;
    bool moveItem(const std::string& src, const std::string& dst,
                  platform::Error* error = nullptr) override;
    bool moveItem(const std::string& src, const std::string& dst,
                  const platform::ScanRecord& scanned, platform::Error* error = nullptr) override;
    bool createDirectory(const std::string& path, bool withIntermediateDirectories,
                         platform::Error* error = nullptr,
                         std::optional<mode_t> mode = {}) override;
    bool createFile(const std::string& path, std::optional<std::string> contents = {},
                    std::optional<mode_t> mode = {}) override;
    std::vector<std::string> contentsOfDirectory(const std::string& path,
                                                 platform::Error* error = nullptr) override;
    std::optional<std::string> contents(const std::string& path) override;
    std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                         platform::Error* error = nullptr) override;
    bool createSymbolicLink(const std::string& path, const std::string& destination,
                            platform::Error* error = nullptr) override;
    std::shared_ptr<platform::DirectoryEnumerator> enumerator(
        const platform::URL& url, const std::vector<platform::URLResourceKey>& keys = {},
        platform::NSDirectoryEnumerationOptions options = 0,
        platform::DirectoryEnumerationErrorHandler errorHandler = {}) override;
    // Counted and failed as enumerator, a folder that cannot be opened included.
    std::shared_ptr<platform::DirectoryEnumerator> enumeratorInside(
        const std::shared_ptr<const platform::FolderHandle>& folder, const platform::URL& url,
        const std::vector<platform::URLResourceKey>& keys,
        platform::NSDirectoryEnumerationOptions options,
        std::optional<platform::DirectoryEnumerator::Listed> listed = {}) override;
    std::vector<platform::URL> mountedVolumeURLs() override;

  private:
    void record(Call call, const std::string& path);
    // Counts the removal; true (with *error) when a planted failure answers it.
    bool removalFails(const std::string& path, platform::Error* error);
    bool has(const std::set<std::string>& set, const std::string& path) const;

    std::shared_ptr<platform::FileManager> inner_;
    mutable std::mutex m_;
    std::set<std::string> noEnumerator_, notDeletable_, noAttributes_, hidden_;
    std::map<std::string, int> unopenable_;
    std::map<std::string, std::set<std::string>> ghosts_;  // folder -> names
    std::map<std::string, std::optional<std::string>> owners_;
    std::map<std::string, platform::Error> removeErrors_;
    std::map<Call, std::vector<std::string>> calls_;
};

}  // namespace testsupport

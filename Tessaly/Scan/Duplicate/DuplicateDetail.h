#pragma once
// What the duplicate finder's stages share and the application does not see.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Foundation/ContentRead.h"
#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/ScanCallbacks.h"
#include "Tessaly/Scan/ScanRun.h"
#include "Tessaly/Units/FileHashUnit.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {
class PercentService;
}

namespace tessaly::duplicate_detail {

// One scan's completion (ScanRun); stopDuplicate silences the feature's latest run.
class DuplicateRun : public ScanRun {
  public:
    using ScanRun::ScanRun;
    static std::shared_ptr<DuplicateRun> begin(const std::shared_ptr<FeatureInformation>& feature,
                                               FeatureDoneCallback done);
    // Silences the feature's latest run, if it has not reported, and ends its progress timer.
    static void silenceLatest(Int featureID);

    // The run's progress, which a stop ends with a last 1.0.
    void setPercentService(std::shared_ptr<PercentService> service);
    std::shared_ptr<PercentService> percentService() const;

    // Held by every change of a duplicate tree: a run silenced by a newer one may still be
    // building, and stops at its next change.
    static std::mutex& treeMutex();

    // The paths of files inside folder pairs that stand in a file group for the pair: a copy
    // beside the pair is shown with one, which the group keeps.
    using Paths = std::unordered_set<std::string>;
    void setPairCopies(std::shared_ptr<const Paths> paths);
    std::shared_ptr<const Paths> pairCopies() const;

  protected:
    const char* stopLine() const override;

  private:
    mutable std::mutex mutex_;  // guards percentService_ and pairCopies_
    std::shared_ptr<PercentService> percentService_;
    std::shared_ptr<const Paths> pairCopies_;
};

// In the attachInformation of a file group's member that lies inside a folder pair.
struct PairCopy {};

// A folder read for its digest: the digests of its regular files at any depth, in walk order.
// All or nothing: a sub-folder or file that cannot be opened or read, a hidden item other than
// ".DS_Store", or a stop leaves digest "" and nothing listed.
struct FolderRead {
    std::string digest;
    std::vector<URL> files;
    std::vector<std::string> fileDigests;
    std::vector<platform::ScanRecord> fileStamps;    // each file as it was read
    std::vector<platform::FileIdentity> identities;  // sorted: equal lists are one set of files
    Int total = 0;
};
FolderRead readFolder(const URL& folderURL, const FileHashUnit::StopTest& stopped);

// Visits each regular file of a folder at any depth in walk order, opened in its folder (links
// and special files are no content); false, and no more visits, when a part cannot be listed or
// opened, it holds a hidden item other than ".DS_Store", a visit says false, or on a stop.
using FolderFileVisit = std::function<bool(const URL&, platform::ContentReader&)>;
bool walkFolderFiles(const URL& folderURL, const FileHashUnit::StopTest& stopped,
                     const FolderFileVisit& visit);

// The folder groups of a scan (`groups` largest first: a size and its folders) compared in two
// steps. listFolders lists every folder without reading content (a folder inside one listed
// whole takes its files from that listing) and names the deciding files: those of folders whose
// group size and sequence of file sizes another folder of the group shares, each once. Once the
// digests of those files are known (a file without one has no twin of its size),
// compareFolders groups the twins. A folder is left out only when it lies inside a folder found
// to be a copy, whatever its size.
class FolderListing;
struct ListedFolders {
    std::shared_ptr<FolderListing> listing;  // null when stopped
    std::vector<DuplicateScanService::DuplicateInfo> deciding;
};
ListedFolders listFolders(
    const std::vector<std::pair<Int, std::vector<DuplicateScanService::DuplicateInfo>>>& groups,
    Int limit, const FileHashUnit::StopTest& stopped);

struct FolderComparison {
    // Twins by digest and size ("<digest>/<size>"), each with its byte total as fileSize.
    std::map<std::string, std::vector<DuplicateScanService::DuplicateInfo>> groups;
    std::unordered_set<URL> covered;  // files of copies: listed with them, in no file group of their own
};
// A file's digest and the file as it was when read.
using FileDigests = std::unordered_map<URL, std::pair<std::string, platform::ScanRecord>>;
FolderComparison compareFolders(
    const ListedFolders& listed,
    const std::vector<std::pair<Int, std::vector<DuplicateScanService::DuplicateInfo>>>& groups,
    const FileDigests& digests);

// The digest a group entry was made for, in its attachInformation: the clean checks a twin
// against it before a member goes.
struct GroupDigest {
    std::string md5;  // a file's digest, or a folder's joined file digests
    bool folder = false;
};

// A path as its URL holds it, percent-encoded and without a folder's last "/", viewed in place:
// a deep tree's paths are most of what its walk and its listings weigh, so they are not copied.
// Each byte is encoded alone and "/" never, so one path lies inside another exactly when its
// text does, and a folder is still followed by what it holds in tree order.
std::string_view pathText(const URL& url);

// How many files the digest phase reads at once: one per core.
size_t readers();

// A regular file as its digest read it.
platform::ScanRecord stampOf(const FileHashUnit::Digest& digest);

// Reading only the first and last 64 KiB of each file of a size group, and fully (side by side)
// only those whose ends agree, gives the same groups; off, every file of a group is read whole.
bool quickDigest();
void setQuickDigest(bool on);

// Runs job(0) ... job(count - 1) on the calling thread and free global-queue helpers, and
// returns when all have run.
void parallelFor(size_t count, const std::function<void(size_t)>& job);

// The kind categories of a duplicate category, by finderID.
using KindCategories = std::map<Int, std::shared_ptr<CategoryInformation>>;

// Replaces the duplicate category's kind categories with new empty ones, one per key of
// childrenCateogryDict in ascending order, belonging to `feature`.
KindCategories makeKindCategories(const std::shared_ptr<CategoryInformation>& category,
                                  const std::shared_ptr<FeatureInformation>& feature);

// Group entries in the path order of their first members (members are in path order).
void orderByFirstMember(std::vector<std::shared_ptr<FileInformation>>& groups);

// Files a group entry into the kind categories of the kinds given, adding its size to each.
// A kind without a category is logged once per `missing` set.
void fileGroup(const KindCategories& kinds, const std::shared_ptr<FileInformation>& group,
               const std::vector<Int>& kindList, std::set<Int>& missing);

}  // namespace tessaly::duplicate_detail

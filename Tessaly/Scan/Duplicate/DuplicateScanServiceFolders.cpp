// The folder comparison of the digest phase: twins wherever they lie. Folders are listed first,
// without reading content; only the files of folders whose group size and sequence of file
// sizes another folder shares decide, and their content is read with the file groups' own
// reads (ends first, each content once), so folders that differ early cost little.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "Platform/Foundation/ScanRecord.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"

namespace tessaly::duplicate_detail {

// Named, not anonymous: FolderListing, declared in the header, is one of these.
namespace folders {

using Info = DuplicateScanService::DuplicateInfo;

// Paths ordered so that a folder is followed at once by everything inside it: '/' sorts
// before every other byte ("A/x" before "A-b").
bool treeOrder(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// Strictly below: a path is never inside itself.
bool inside(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// A folder's regular files at any depth in walk order, as they were when listed; `ok` false
// when it could not be listed whole.
struct Listing {
    bool ok = false;
    std::vector<URL> files;
    std::vector<platform::ScanRecord> fileStamps;
};

Listing listFolder(const URL& folderURL, const FileHashUnit::StopTest& stopped) {
    Listing listing;
    listing.ok = walkFolderFiles(folderURL, stopped, [&](const URL& url, platform::ContentReader& r) {
        listing.files.push_back(url);
        listing.fileStamps.push_back(r.record());
        return true;
    });
    if (!listing.ok) return {};
    return listing;
}

// One listing of a folder no other compared folder holds (or whose holder could not be listed).
struct Read {
    Listing read;
};

struct Folder {
    const Info* info;
    Int size;  // its group's
    std::string_view path;  // pathText(info->path)
    int parent = -1;  // the nearest compared folder it lies in
    enum class State { unread, complete, incomplete } state = State::unread;
    // Its files: reads[base].read.files[begin, end).
    int base = -1;
    size_t begin = 0, end = 0;
    bool twinned = false;
};

class Comparison {
  public:
    Comparison(const std::vector<std::pair<Int, std::vector<Info>>>& groups, Int limit) {
        // A folder alone in its size has no twin: it is not listed (one inside it may still be).
        for (const auto& [size, records] : groups) {
            if (size < limit || records.size() < 2) continue;
            for (const auto& r : records) folders_.push_back({&r, size, pathText(r.path)});
        }
        std::vector<size_t> order(folders_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return treeOrder(folders_[a].path, folders_[b].path);
        });
        // In tree order the folders a folder lies in are the ones still open before it.
        std::vector<size_t> open;
        for (size_t i : order) {
            while (!open.empty() && !inside(folders_[i].path, folders_[open.back()].path))
                open.pop_back();
            if (!open.empty()) folders_[i].parent = static_cast<int>(open.back());
            open.push_back(i);
        }
        order_ = std::move(order);
    }

    // Lists what must be listed, outermost first; a folder inside one listed whole takes its
    // files from that listing.
    bool listAll(const FileHashUnit::StopTest& stopped) {
        for (;;) {
            std::vector<size_t> toRead;
            for (size_t i : order_) {
                Folder& f = folders_[i];
                if (f.state != Folder::State::unread) continue;
                const Folder* parent = f.parent < 0 ? nullptr : &folders_[f.parent];
                if (parent && parent->state == Folder::State::complete)
                    derive(f, *parent);
                else if (!parent || parent->state == Folder::State::incomplete)
                    toRead.push_back(i);
            }
            if (toRead.empty()) return !stopped();
            const size_t first = reads_.size();
            reads_.resize(first + toRead.size());
            parallelFor(toRead.size(), [&](size_t k) {
                reads_[first + k].read = listFolder(folders_[toRead[k]].info->path, stopped);
            });
            if (stopped()) return false;
            for (size_t k = 0; k < toRead.size(); ++k) {
                Folder& f = folders_[toRead[k]];
                const Listing& read = reads_[first + k].read;
                // A folder that could not be listed in some part: the folders inside it are
                // listed on their own.
                f.state = read.ok ? Folder::State::complete : Folder::State::incomplete;
                f.base = static_cast<int>(first + k);
                f.begin = 0;
                f.end = read.files.size();
            }
        }
    }

    // The files of every listed folder whose group size and sequence of file sizes another
    // folder of its group shares, each once: only their content can make a twin. Folders are
    // keyed by a hash of their sizes and compared size by size in their listings: a copy of
    // each folder's sizes would weigh the square of a deep chain's depth.
    std::vector<Info> deciding() const {
        std::map<std::tuple<Int, size_t, std::uint64_t>, std::vector<size_t>> byKey;
        for (size_t i = 0; i < folders_.size(); ++i) {
            const Folder& f = folders_[i];
            if (f.state != Folder::State::complete || f.begin == f.end) continue;
            std::uint64_t hash = 14695981039346656037ull;
            for (size_t k = f.begin; k < f.end; ++k) {
                hash ^= static_cast<std::uint64_t>(readOf(f).fileStamps[k].size);
                hash *= 1099511628211ull;
            }
            byKey[{f.size, f.end - f.begin, hash}].push_back(i);
        }
        std::vector<char> shared(folders_.size(), 0);
        for (const auto& [key, list] : byKey) {
            if (list.size() < 2) continue;
            // Classes of equal sizes, each by its first folder: a hash is no proof.
            std::vector<std::pair<size_t, std::vector<size_t>>> classes;
            for (size_t i : list) {
                auto same = std::find_if(classes.begin(), classes.end(), [&](const auto& c) {
                    return sameSizes(folders_[c.first], folders_[i]);
                });
                if (same == classes.end())
                    classes.push_back({i, {i}});
                else
                    same->second.push_back(i);
            }
            for (const auto& [first, members] : classes)
                if (members.size() >= 2)
                    for (size_t i : members) shared[i] = 1;
        }
        std::vector<Info> out;
        std::unordered_set<URL> listed;
        for (size_t i = 0; i < folders_.size(); ++i) {
            if (!shared[i]) continue;
            const Folder& f = folders_[i];
            const Listing& read = readOf(f);
            for (size_t k = f.begin; k < f.end; ++k) {
                if (!listed.insert(read.files[k]).second) continue;
                out.emplace_back(1, static_cast<Int>(read.fileStamps[k].size), read.files[k],
                                 true);
                out.back().scanRecord = read.fileStamps[k];
            }
        }
        return out;
    }

    // Groups from the largest size down; a folder inside a folder already found to be a copy
    // is not compared again, whatever its size. A file without a digest has no twin of its
    // size, so its folder has none either.
    FolderComparison twins(const std::vector<std::pair<Int, std::vector<Info>>>& groups,
                           const FileDigests& digests) {
        digests_ = &digests;
        std::map<Int, std::vector<size_t>> bySize;
        for (size_t i = 0; i < folders_.size(); ++i) bySize[folders_[i].size].push_back(i);
        FolderComparison out;
        for (const auto& [size, ignored] : groups) {
            auto it = bySize.find(size);
            if (it == bySize.end()) continue;
            groupTwins(size, it->second, out);
        }
        digests_ = nullptr;
        return out;
    }

  private:
    void derive(Folder& f, const Folder& parent) {
        const Listing& read = readOf(parent);
        // Every file of the holder's starts with the holder's path: only the rest is compared.
        const size_t known = parent.path.size();
        const std::string_view rest = f.path.substr(known);
        auto within = [&](size_t k) {
            const std::string_view file = pathText(read.files[k]);
            return file.size() > f.path.size() && file.compare(known, rest.size(), rest) == 0 &&
                   file[f.path.size()] == '/';
        };
        // The walk is depth first: what lies in f is one run of its holder's files.
        size_t at = parent.begin;
        while (at < parent.end && !within(at)) ++at;
        size_t end = at;
        while (end < parent.end && within(end)) ++end;
        f.state = Folder::State::complete;
        f.base = parent.base;
        f.begin = at;
        f.end = end;
    }

    const Listing& readOf(const Folder& f) const {
        return reads_[static_cast<size_t>(f.base)].read;
    }

    bool sameSizes(const Folder& a, const Folder& b) const {
        if (a.end - a.begin != b.end - b.begin) return false;
        const Listing& ra = readOf(a);
        const Listing& rb = readOf(b);
        for (size_t k = 0; k < a.end - a.begin; ++k)
            if (ra.fileStamps[a.begin + k].size != rb.fileStamps[b.begin + k].size) return false;
        return true;
    }

    // Its files' digests joined in walk order, as a read of the whole folder gives them; "" when
    // one has none, or was read as another file than the one listed.
    std::string digestOf(const Folder& f) const {
        const Listing& read = readOf(f);
        std::string d;
        for (size_t k = f.begin; k < f.end; ++k) {
            auto it = digests_->find(read.files[k]);
            if (it == digests_->end() || it->second.first.empty() ||
                !platform::stillScanned(read.fileStamps[k], it->second.second))
                return "";
            d += it->second.first;
        }
        return d;
    }

    // Sorted: equal lists are one set of files.
    std::vector<platform::FileIdentity> identitiesOf(const Folder& f) const {
        const Listing& read = readOf(f);
        std::vector<platform::FileIdentity> ids;
        for (size_t k = f.begin; k < f.end; ++k)
            ids.push_back({static_cast<dev_t>(read.fileStamps[k].device),
                           static_cast<ino_t>(read.fileStamps[k].inode)});
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    Int totalOf(const Folder& f) const {
        const Listing& read = readOf(f);
        Int total = 0;
        for (size_t k = f.begin; k < f.end; ++k) total += read.fileStamps[k].size;
        return total;
    }

    bool insideTwin(const Folder& f) const {
        for (int p = f.parent; p >= 0; p = folders_[static_cast<size_t>(p)].parent)
            if (folders_[static_cast<size_t>(p)].twinned) return true;
        return false;
    }

    void groupTwins(Int size, const std::vector<size_t>& members, FolderComparison& out) {
        struct Candidate {
            size_t folder;
            std::string digest;
        };
        std::vector<Candidate> candidates;
        for (size_t i : members) {
            const Folder& f = folders_[i];
            if (f.state != Folder::State::complete || insideTwin(f)) continue;
            std::string d = digestOf(f);
            if (!d.empty()) candidates.push_back({i, std::move(d)});
        }
        // A folder before those it may hold (one of one size holding another has more items).
        std::sort(candidates.begin(), candidates.end(), [this](const auto& a, const auto& b) {
            const Folder& fa = folders_[a.folder];
            const Folder& fb = folders_[b.folder];
            if (fa.info->fileNumSum != fb.info->fileNumSum)
                return fa.info->fileNumSum > fb.info->fileNumSum;
            return treeOrder(fa.info->path.path(), fb.info->path.path());
        });
        // By digest; a folder whose files are the very files of another one (hard links, or
        // the only sub-folder of a folder of that size) frees nothing and is no copy of it.
        std::map<std::string, std::vector<size_t>> byDigest;
        std::map<size_t, std::vector<platform::FileIdentity>> ids;
        for (size_t c = 0; c < candidates.size(); ++c) {
            auto& list = byDigest[candidates[c].digest];
            bool same = false;
            if (!list.empty()) {
                auto mine = identitiesOf(folders_[candidates[c].folder]);
                for (size_t o : list) {
                    auto& theirs = ids[o];
                    if (theirs.empty()) theirs = identitiesOf(folders_[candidates[o].folder]);
                    same = same || theirs == mine;
                }
                ids[c] = std::move(mine);
            }
            if (!same) list.push_back(c);
        }
        // A folder inside another one of this size that has a twin is part of that copy.
        std::vector<size_t> paired;
        for (const auto& [d, list] : byDigest)
            if (list.size() >= 2) paired.insert(paired.end(), list.begin(), list.end());
        auto withinPaired = [&](size_t c) {
            for (size_t o : paired)
                if (inside(folders_[candidates[c].folder].path,
                           folders_[candidates[o].folder].path))
                    return true;
            return false;
        };
        std::map<std::string, std::vector<size_t>> kept;
        for (const auto& [d, list] : byDigest) {
            if (list.size() < 2) continue;
            std::vector<size_t> twins;
            for (size_t c : list)
                if (!withinPaired(c)) twins.push_back(c);
            if (twins.size() >= 2) kept[d] = std::move(twins);
        }
        for (auto& [d, list] : kept) {
            auto& group = out.groups[d + "/" + std::to_string(size)];
            for (size_t c : list) {
                Folder& f = folders_[candidates[c].folder];
                f.twinned = true;
                Info copy = *f.info;
                copy.fileSize = totalOf(f);
                group.push_back(std::move(copy));
            }
        }
        // What a copy holds is listed with it, never as file groups of its own; so are the
        // files of a folder that is one of those copies under another name (hard links).
        for (const auto& c : candidates) {
            if (!kept.count(c.digest)) continue;
            const Folder& f = folders_[c.folder];
            const Listing& read = readOf(f);
            for (size_t k = f.begin; k < f.end; ++k) out.covered.insert(read.files[k]);
        }
    }

    std::vector<Folder> folders_;
    std::vector<size_t> order_;
    std::vector<Read> reads_;
    const FileDigests* digests_ = nullptr;
};

}  // namespace folders

class FolderListing : public folders::Comparison {
  public:
    using Comparison::Comparison;
};

using Info = DuplicateScanService::DuplicateInfo;

ListedFolders listFolders(const std::vector<std::pair<Int, std::vector<Info>>>& groups, Int limit,
                          const FileHashUnit::StopTest& stopped) {
    auto listing = std::make_shared<FolderListing>(groups, limit);
    if (!listing->listAll(stopped)) return {};
    ListedFolders out;
    out.deciding = listing->deciding();
    out.listing = std::move(listing);
    return out;
}

FolderComparison compareFolders(const ListedFolders& listed,
                                const std::vector<std::pair<Int, std::vector<Info>>>& groups,
                                const FileDigests& digests) {
    if (!listed.listing) return {};
    return listed.listing->twins(groups, digests);
}

}  // namespace tessaly::duplicate_detail

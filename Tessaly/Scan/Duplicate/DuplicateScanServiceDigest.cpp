// The digest phase: equal sizes become equal digests.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/ContentRead.h"
#include "Platform/Foundation/Digest.h"
#include "Platform/System/ProcessMemory.h"
#include "Platform/System/Processors.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/OriginalCopy.h"
#include "Tessaly/Scan/PercentService.h"
#include "Tessaly/Units/FileHashUnit.h"

namespace tessaly {

using duplicate_detail::DuplicateRun;
using Info = DuplicateScanService::DuplicateInfo;

namespace {

std::atomic<bool> gQuick{true};

// Bytes compared at each end of a file before it is read whole: most files of one size that
// differ, differ there (headers, trailers, indexes), and the two ends cost two reads.
constexpr Int64 kEdgeBytes = 65536;
constexpr size_t kEndsSize = 2 * static_cast<size_t>(kEdgeBytes);

// The two ends of a file as its first look read them (head, then tail), kept for its full read
// so that they are not read again. What all files hold at once is bounded: past the budget the
// ends are not kept, and a full read reads them again.
class HeldEnds {
  public:
    static std::unique_ptr<HeldEnds> make() {
        if (held().fetch_add(kEndsSize) + kEndsSize > kBudget) {
            held().fetch_sub(kEndsSize);
            return nullptr;
        }
        return std::unique_ptr<HeldEnds>(new HeldEnds);
    }
    ~HeldEnds() { held().fetch_sub(kEndsSize); }
    HeldEnds(const HeldEnds&) = delete;
    HeldEnds& operator=(const HeldEnds&) = delete;
    unsigned char* data() { return bytes_.get(); }

  private:
    static constexpr size_t kBudget = size_t(64) << 20;
    static std::atomic<size_t>& held() {
        static std::atomic<size_t> bytes{0};
        return bytes;
    }
    HeldEnds() : bytes_(new unsigned char[kEndsSize]) {}
    std::unique_ptr<unsigned char[]> bytes_;
};

struct DigestPhase {
    std::shared_ptr<DuplicateRun> run;
    std::shared_ptr<platform::SerialGCDService> dispatch;
    std::shared_ptr<PercentService> percentService;
    Int limit = 0;
    std::vector<std::pair<Int, std::vector<Info>>> folderGroups;  // largest first
    DuplicateScanService::SizeTable files;
    DuplicateScanService::DigestTable folderTable;
    DuplicateScanService::DigestTable fileTable;
    duplicate_detail::ListedFolders listed;
    // What one read of each file covers: the file groups with the folders' deciding files.
    std::map<Int, std::vector<Info>> reads;
};

using Phase = std::shared_ptr<DigestPhase>;

// Asked before every 16 KiB chunk: the status table (a lock) is read every 16th time on a
// thread, so a stop still ends a digest within a few hundred KiB.
FileHashUnit::StopTest stopTestOf(const std::shared_ptr<DuplicateRun>& run) {
    return [run] {
        thread_local unsigned asked = 0;
        return run->reported() || ((++asked & 15) == 0 && run->suspended());
    };
}

void handOver(const Phase& p) {
    DuplicateScanService::organizeDataForDuplicate(p->run, p->fileTable, p->folderTable,
                                                   p->percentService);
}

// What the first look at a file saw: its digest when it is small enough to be read whole at
// once, otherwise a fingerprint of its two ends.
struct Probe {
    bool ok = false;
    std::optional<std::string> whole;
    platform::ScanRecord stamp;  // with whole
    std::uint64_t ends = 0;
    platform::FileIdentity identity;
    Int64 size = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedNanos = 0;
    std::unique_ptr<HeldEnds> bytes;  // the ends read, when they could be kept
};

// Both ends of the file into data; false when it shrank or a read failed.
bool readBothEnds(platform::ContentReader& reader, unsigned char* data) {
    constexpr size_t edge = static_cast<size_t>(kEdgeBytes);
    auto head = reader.readAt(data, edge, 0);
    if (!head || *head != edge) return false;
    auto tail = reader.readAt(data + edge, edge, reader.size() - kEdgeBytes);
    return tail && *tail == edge;
}

// The file opened to be read through, or null: a file that cannot be read has no digest,
// whatever the reason.
std::unique_ptr<platform::ContentReader> openToReadThrough(const std::string& path) {
    return platform::ContentReader::open(path, true).valueOr(nullptr);
}

Probe probe(const std::string& path, const FileHashUnit::StopTest& stopped) {
    Probe out;
    if (stopped()) return out;
    auto opened = platform::ContentReader::open(path);
    if (!opened) return out;
    const std::unique_ptr<platform::ContentReader>& reader = *opened;
    out.identity = reader->identity();
    out.size = reader->size();
    out.modifiedNanos = reader->modifiedNanos();
    out.changedNanos = reader->record().changedNanos;
    if (out.size <= 2 * kEdgeBytes) {
        auto d = FileHashUnit::shard().digestReader(*reader, -1, stopped);
        out.ok = d.md5.has_value();
        out.stamp = duplicate_detail::stampOf(d);
        out.whole = std::move(d.md5);
        return out;
    }
    auto kept = HeldEnds::make();
    thread_local std::vector<unsigned char> scratch(kEndsSize);
    unsigned char* data = kept ? kept->data() : scratch.data();
    if (!readBothEnds(*reader, data)) return out;
    // Only a filter: files with equal fingerprints are compared byte for byte.
    out.ends = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(data), kEndsSize));
    out.bytes = std::move(kept);
    out.ok = true;
    return out;
}

// The file groups, read by one worker per core from one list. A group few enough to be held
// open at once is one task: each file opened once, its ends compared with the others', and only
// the files whose ends another shares read on. A larger one has the two ends of every file read
// first, then, as soon as the group's ends are known, the rest of the files whose ends another
// file shares. Workers take those reads before new ends, so a group's digests are done early and
// no core waits for another group.
class FileReads : public std::enable_shared_from_this<FileReads> {
  public:
    // Every digest found, with the file as it was read; on dispatch.
    using Done = std::function<void(std::vector<std::pair<std::string, Info>>)>;
    FileReads(Phase p, Done done)
        : p_(std::move(p)), done_(std::move(done)), stopped_(stopTestOf(p_->run)) {}

    void start(std::vector<const std::vector<Info>*> groups) {
        // Largest files first: their reads are the long ones.
        std::sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) {
            return a->front().fileSize > b->front().fileSize;
        });
        for (const auto* records : groups) {
            auto g = std::make_shared<Group>();
            for (const auto& r : *records) g->todo.push_back(&r);
            groups_.push_back(g);
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            for (size_t gi = 0; gi < groups_.size(); ++gi) {
                Group& g = *groups_[gi];
                // A file read already has no fingerprint to compare: the rest are read whole.
                g.quick = duplicate_detail::quickDigest() && g.found.empty();
                if (g.todo.empty()) continue;
                if (g.quick && g.todo.size() <= kSideBySide) {
                    // Few enough to be held open at once: read side by side from the start.
                    g.left = 1;
                    probes_.emplace_back(gi, kGroup);
                    unfinished_ += 1;
                    continue;
                }
                if (g.quick) {
                    g.probes.resize(g.todo.size());
                    g.left = g.todo.size();
                    for (size_t i = 0; i < g.todo.size(); ++i) probes_.emplace_back(gi, i);
                } else {
                    g.digests.resize(g.todo.size());
                    g.left = g.todo.size();
                    for (size_t i = 0; i < g.todo.size(); ++i) wholes_.emplace_back(gi, i);
                }
                unfinished_ += g.todo.size();
            }
        }
        for (size_t gi = 0; gi < groups_.size(); ++gi)
            if (groups_[gi]->todo.empty()) groupDone(*groups_[gi]);
        if (unfinished_ == 0) {
            finish();
            return;
        }
        const size_t workers = std::min(duplicate_detail::readers(), unfinished_);
        auto self = shared_from_this();
        for (size_t w = 0; w < workers; ++w)
            platform::DispatchQueue::global().async([self] { self->work(); });
    }

  private:
    // Files of a group with equal ends, read side by side. `complete` when it holds every
    // file with those ends: a member that turns out unlike all the others then has no twin.
    struct Set {
        std::vector<size_t> members;  // todo indexes
        bool complete = true;
    };
    struct Group {
        std::vector<const Info*> todo;
        std::vector<Probe> probes;
        std::vector<std::optional<FileHashUnit::Digest>> digests;  // by todo index
        std::vector<std::pair<std::string, Info>> found;
        std::vector<Set> sets;
        std::mutex m;     // guards left and quick
        size_t left = 0;  // reads of the current stage not yet done; under m_
        bool quick = true;
    };
    // group, and a todo index, kSet | a set index, or kGroup (the whole group side by side)
    using Task = std::pair<size_t, size_t>;
    static constexpr size_t kSet = size_t(1) << (sizeof(size_t) * 8 - 1);
    static constexpr size_t kGroup = kSet >> 1;
    static constexpr size_t kSideBySide = 16;  // files of one set held open at once
    // A member's block at most, and the blocks of one set in all: a set of many members reads
    // in smaller blocks rather than holding more.
    static constexpr size_t kBlock = 8 * FileHashUnit::chunkSize;
    static constexpr size_t kBlockBudget = 2 * kBlock;

    void work() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock,
                     [this] { return !wholes_.empty() || !probes_.empty() || unfinished_ == 0; });
            if (wholes_.empty() && probes_.empty()) return;
            const bool whole = !wholes_.empty();
            Task t = whole ? wholes_.front() : probes_.front();
            (whole ? wholes_ : probes_).pop_front();
            lock.unlock();
            if (whole && (t.second & kSet))
                compareSet(t.first, t.second & ~kSet, false);
            else if (t.second == kGroup)
                compareGroup(t.first);
            else if (whole)
                readWhole(t);
            else
                readEnds(t);
            lock.lock();
            if (--unfinished_ == 0) {
                cv_.notify_all();
                lock.unlock();
                finish();
                return;
            }
        }
    }

    void readEnds(Task t) {
        Group& g = *groups_[t.first];
        g.probes[t.second] = probe(g.todo[t.second]->path.path(), stopped_);
        bool last;
        {
            std::lock_guard<std::mutex> lock(m_);
            last = --g.left == 0;
        }
        if (last) endsKnown(t.first);
    }

    // All ends of a group are known: a file whose ends no other file shares has a digest no
    // other file shares, and is not read again.
    void endsKnown(size_t gi) {
        Group& g = *groups_[gi];
        std::map<std::uint64_t, std::vector<size_t>> byEnds;
        for (size_t i = 0; i < g.todo.size(); ++i) {
            auto& pr = g.probes[i];
            if (!pr.ok) continue;
            if (pr.whole) {
                Info copy = *g.todo[i];
                copy.scanRecord = pr.stamp;
                g.found.emplace_back(std::move(*pr.whole), std::move(copy));
            } else
                byEnds[pr.ends].push_back(i);
        }
        // Files with equal ends are read side by side and compared: one digest per run of
        // equal files. A set too large to hold open at once is read in parts.
        std::vector<size_t> sets;
        for (auto& [ends, list] : byEnds) {
            if (list.size() < 2) {
                g.probes[list.front()].bytes.reset();
                continue;
            }
            for (size_t at = 0; at < list.size(); at += kSideBySide) {
                Set set;
                set.members.assign(list.begin() + static_cast<std::ptrdiff_t>(at),
                                   list.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(list.size(), at + kSideBySide)));
                set.complete = list.size() <= kSideBySide;
                sets.push_back(g.sets.size());
                g.sets.push_back(std::move(set));
            }
        }
        if (sets.empty() || stopped_()) {
            groupDone(g);
            return;
        }
        g.digests.resize(g.todo.size());
        std::lock_guard<std::mutex> lock(m_);
        g.left = sets.size();
        for (size_t set : sets) wholes_.emplace_front(gi, set | kSet);
        unfinished_ += sets.size();
        cv_.notify_all();
    }

    // Files of a set that are equal so far, and the digest of what they have read.
    struct Run {
        std::vector<size_t> members;  // positions in the set's readers
        platform::MD5Stream stream;
    };
    using Runs = std::vector<std::unique_ptr<Run>>;

    // Splits each run by one block of its members (data[m], nullptr for a member that could
    // not be read): the members equal to its first go on with its stream, each other set of
    // equal members with a copy of the stream as it was before the block. So every content is
    // digested once, and a member that diverges goes on from there, never reading its bytes
    // again. A member left alone is dropped when `lonely` (it has no twin).
    static void refine(Runs& runs, const std::vector<const unsigned char*>& data, size_t length,
                       bool lonely) {
        Runs next;
        for (auto& run : runs) {
            std::vector<std::vector<size_t>> parts;
            for (size_t m : run->members) {
                if (!data[m]) continue;
                auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) {
                    return std::memcmp(data[p.front()], data[m], length) == 0;
                });
                if (part == parts.end())
                    parts.push_back({m});
                else
                    part->push_back(m);
            }
            for (size_t i = parts.size(); i-- > 0;) {
                if (lonely && parts[i].size() < 2) continue;
                std::unique_ptr<Run> part;
                if (i == 0) {
                    part = std::move(run);
                } else {
                    part.reset(new Run{{}, platform::MD5Stream(run->stream)});
                }
                part->members = std::move(parts[i]);
                part->stream.update(data[part->members.front()], length);
                next.push_back(std::move(part));
            }
        }
        runs = std::move(next);
    }

    // Reads the files of one set in step, each byte once: the ends kept from their first look,
    // the rest block by block, each block compared across the members and digested once per
    // run of equal members.
    // A group read side by side without a first look: each file is opened once, and only the
    // files whose ends another file shares are read past them.
    void compareGroup(size_t gi) {
        Group& g = *groups_[gi];
        Set set;
        for (size_t i = 0; i < g.todo.size(); ++i) set.members.push_back(i);
        g.sets.push_back(std::move(set));
        g.digests.resize(g.todo.size());
        compareSet(gi, g.sets.size() - 1, true);
    }

    // A file small enough to be read whole at once: the runs of equal files, each digested once.
    void compareWhole(Group& g, const std::vector<size_t>& index,
                      const std::vector<std::unique_ptr<platform::ContentReader>>& readers,
                      const std::vector<const unsigned char*>& bytes, size_t length) {
        std::vector<bool> taken(readers.size());
        for (size_t a = 0; a < readers.size(); ++a) {
            if (taken[a]) continue;
            std::vector<size_t> run{a};
            for (size_t b = a + 1; b < readers.size(); ++b)
                if (!taken[b] && std::memcmp(bytes[a], bytes[b], length) == 0) {
                    taken[b] = true;
                    run.push_back(b);
                }
            if (run.size() < 2) continue;
            platform::MD5Stream stream;
            stream.update(bytes[a], length);
            auto sum = stream.finish();
            const std::string md5 = platform::hexLower(sum.data(), sum.size());
            for (size_t m : run) store(g, index[m], *readers[m], md5);
        }
    }

    // A member's digest, unless it was written while it was read: what was compared may not
    // be its content.
    static void store(Group& g, size_t index, const platform::ContentReader& reader,
                      const std::string& md5) {
        if (!reader.unchangedSinceOpen()) return;
        FileHashUnit::Digest d;
        d.md5 = md5;
        d.size = reader.size();
        d.identity = reader.identity();
        d.modifiedNanos = reader.modifiedNanos();
        d.record = reader.record();
        std::lock_guard<std::mutex> lock(g.m);
        g.digests[index] = std::move(d);
    }

    void compareSet(size_t gi, size_t si, bool fresh) {
        Group& g = *groups_[gi];
        const Set& set = g.sets[si];
        struct Member {
            size_t index;
            std::unique_ptr<platform::ContentReader> reader;
            const unsigned char* ends;
        };
        // One buffer per worker, reused by every set it reads: each member's ends, then one
        // block for each member, the blocks smaller the more members a set has.
        const size_t count = set.members.size();
        const size_t block = std::clamp<size_t>(kBlockBudget / std::max<size_t>(count, 1),
                                                FileHashUnit::chunkSize, kBlock) /
                             FileHashUnit::chunkSize * FileHashUnit::chunkSize;
        unsigned char* const space = workspace(count * (kEndsSize + block));
        auto endsOf = [space](size_t slot) { return space + slot * kEndsSize; };
        auto blockOf = [space, count, block](size_t m) {
            return space + count * kEndsSize + m * block;
        };
        std::vector<Member> members;
        if (fresh && !stopped_()) {
            const Int64 expected = g.todo.front()->fileSize;
            std::vector<size_t> index;
            std::vector<std::unique_ptr<platform::ContentReader>> readers;
            std::vector<const unsigned char*> bytes;
            const bool small = expected <= 2 * kEdgeBytes;  // read whole at once
            const size_t length = static_cast<size_t>(std::min<Int64>(expected, kEndsSize));
            for (size_t i : set.members) {
                auto reader = openToReadThrough(g.todo[i]->path.path());
                // Another size than the walk saw: not the file that was listed.
                if (!reader || reader->size() != expected) continue;
                unsigned char* into = endsOf(readers.size());
                const bool read = small ? readFull(*reader, into, length) ==
                                              static_cast<ssize_t>(length)
                                        : readBothEnds(*reader, into);
                if (!read) continue;
                index.push_back(i);
                bytes.push_back(into);
                readers.push_back(std::move(reader));
            }
            if (small) {
                compareWhole(g, index, readers, bytes, length);
                oneDone(g);
                return;
            }
            // Only the files whose ends another file shares are read on.
            for (size_t a = 0; a < readers.size(); ++a) {
                bool twin = false;
                for (size_t b = 0; b < readers.size() && !twin; ++b)
                    twin = b != a && std::memcmp(bytes[a], bytes[b], kEndsSize) == 0;
                if (twin && readers[a]->seek(kEdgeBytes))
                    members.push_back({index[a], std::move(readers[a]), bytes[a]});
            }
        }
        for (size_t i : fresh ? std::vector<size_t>{} : set.members) {
            Probe& pr = g.probes[i];
            auto reader = openToReadThrough(g.todo[i]->path.path());
            // Changed since its ends were read (or as they were): not the file that was
            // compared.
            if (!reader || reader->identity() != pr.identity || reader->size() != pr.size ||
                reader->modifiedNanos() != pr.modifiedNanos ||
                reader->record().changedNanos != pr.changedNanos)
                continue;
            const unsigned char* ends = pr.bytes ? pr.bytes->data() : nullptr;
            if (!ends) {  // not kept: more were held at once than the budget allows
                unsigned char* into = endsOf(members.size());
                if (!readBothEnds(*reader, into)) continue;
                ends = into;
            }
            if (!reader->seek(kEdgeBytes)) continue;
            members.push_back({i, std::move(reader), ends});
        }
        const Int64 size = members.empty() ? 0 : members.front().reader->size();
        Runs runs;
        if (fresh) {
            // One run per set of equal ends.
            std::vector<bool> taken(members.size());
            for (size_t a = 0; a < members.size(); ++a) {
                if (taken[a]) continue;
                runs.emplace_back(new Run);
                runs.back()->members.push_back(a);
                for (size_t b = a + 1; b < members.size(); ++b)
                    if (!taken[b] &&
                        std::memcmp(members[a].ends, members[b].ends, kEndsSize) == 0) {
                        taken[b] = true;
                        runs.back()->members.push_back(b);
                    }
            }
        } else if (members.size() >= 2 || (!set.complete && !members.empty())) {
            runs.emplace_back(new Run);
            for (size_t m = 0; m < members.size(); ++m) runs.back()->members.push_back(m);
        }
        std::vector<const unsigned char*> data(members.size());
        bool failed = false;
        for (Int64 at = 0; at < size && !runs.empty();) {
            if (stopped_()) {
                failed = true;
                break;
            }
            size_t length = static_cast<size_t>(kEdgeBytes);
            if (at == 0 || at == size - kEdgeBytes) {
                const size_t from = at == 0 ? 0 : length;
                for (size_t m = 0; m < members.size(); ++m) data[m] = members[m].ends + from;
            } else {
                length = static_cast<size_t>(std::min<Int64>(block, size - kEdgeBytes - at));
                std::fill(data.begin(), data.end(), nullptr);
                for (const auto& run : runs)
                    for (size_t m : run->members) {
                        // Shorter than when it was opened, or failing: no digest.
                        if (readFull(*members[m].reader, blockOf(m), length) ==
                            static_cast<ssize_t>(length))
                            data[m] = blockOf(m);
                    }
            }
            refine(runs, data, length, set.complete);
            at += static_cast<Int64>(length);
        }
        for (const auto& run : runs) {
            if (failed) break;
            auto bytes = run->stream.finish();
            const std::string md5 = platform::hexLower(bytes.data(), bytes.size());
            for (size_t m : run->members) store(g, members[m].index, *members[m].reader, md5);
        }
        members.clear();
        if (!fresh)
            for (size_t i : set.members) g.probes[i].bytes.reset();
        oneDone(g);
    }

    // The calling worker's buffer of at least `bytes`, kept for its next set; grown, never
    // filled (what a set reads it writes first).
    static unsigned char* workspace(size_t bytes) {
        thread_local std::unique_ptr<unsigned char[]> space;
        thread_local size_t capacity = 0;
        if (capacity < bytes) {
            space.reset();
            space.reset(new unsigned char[bytes]);
            capacity = bytes;
        }
        return space.get();
    }

    // Up to length bytes, fewer only at the end.
    static ssize_t readFull(platform::ContentReader& reader, unsigned char* data, size_t length) {
        size_t have = 0;
        while (have < length) {
            auto n = reader.read(data + have, length - have);
            if (!n) return -1;
            if (*n == 0) break;
            have += *n;
        }
        return static_cast<ssize_t>(have);
    }

    // One read of a group's last stage is done; the last one stores the group.
    void oneDone(Group& g) {
        bool last;
        {
            std::lock_guard<std::mutex> lock(m_);
            last = --g.left == 0;
        }
        if (!last) return;
        for (size_t i = 0; i < g.digests.size(); ++i)
            if (g.digests[i] && g.digests[i]->md5) {
                Info copy = *g.todo[i];
                copy.scanRecord = duplicate_detail::stampOf(*g.digests[i]);
                g.found.emplace_back(std::move(*g.digests[i]->md5), std::move(copy));
            }
        groupDone(g);
    }

    void readWhole(Task t) {
        Group& g = *groups_[t.first];
        const Info& r = *g.todo[t.second];
        if (!stopped_()) {
            auto d = FileHashUnit::shard().digestFile(r.path.path(), -1, stopped_);
            // Changed since its ends were read: it is not the file that was compared.
            const bool same = g.probes.empty() || (d.identity == g.probes[t.second].identity &&
                                                   d.size == g.probes[t.second].size);
            if (d.md5 && same) {
                std::lock_guard<std::mutex> lock(g.m);
                g.digests[t.second] = std::move(d);
            }
        }
        oneDone(g);
    }

    // A group's digests, in record order, kept until the last read: one step on dispatch for
    // all groups, not one for each.
    void groupDone(Group& g) {
        if (stopped_() || g.found.empty()) return;
        std::lock_guard<std::mutex> lock(foundMutex_);
        for (auto& entry : g.found) found_.push_back(std::move(entry));
        g.found.clear();
    }

    void finish() {
        if (finished_.exchange(true)) return;
        std::vector<std::pair<std::string, Info>> found;
        {
            std::lock_guard<std::mutex> lock(foundMutex_);
            found.swap(found_);
        }
        platform::asyncRunRetrying(p_->dispatch, [done = done_, found = std::move(found)]() mutable {
            done(std::move(found));
        });
    }

    Phase p_;
    Done done_;
    FileHashUnit::StopTest stopped_;
    std::vector<std::shared_ptr<Group>> groups_;
    std::mutex m_;  // guards probes_, wholes_ and unfinished_ (with cv_)
    std::condition_variable cv_;
    std::deque<Task> probes_, wholes_;
    size_t unfinished_ = 0;
    std::atomic<bool> finished_{false};
    std::mutex foundMutex_;  // guards found_
    std::vector<std::pair<std::string, Info>> found_;
};

// A file whose other copies all lie inside folder pairs is still shown: with the copy of the
// folder its pair keeps (else the first in path order), which its group keeps in turn, so the
// file can go while the pair stays as it is. The copies so added, by path.
std::shared_ptr<const DuplicateRun::Paths> showBesidePairs(
    DuplicateScanService::DigestTable& fileTable,
    std::map<std::string, std::vector<Info>>& covered,
    const std::map<std::string, std::vector<Info>>& folderGroups) {
    auto added = std::make_shared<DuplicateRun::Paths>();
    std::vector<std::string> keptFolders;
    for (const auto& [key, members] : folderGroups) {
        std::vector<std::string> paths;
        for (const auto& m : members) {
            const std::string path = m.path.path();
            paths.emplace_back(platform::withoutTrailingSlash(path));
        }
        if (auto kept = original_copy::originalPath(paths)) keptFolders.push_back(*kept + "/");
    }
    for (auto& [digest, copies] : covered) {
        auto alone = fileTable.find(digest);
        if (alone == fileTable.end() || alone->second.size() != 1 || copies.empty()) continue;
        std::sort(copies.begin(), copies.end(),
                  [](const Info& a, const Info& b) { return a.path.path() < b.path.path(); });
        const Info* pick = &copies.front();
        for (const auto& c : copies) {
            const std::string path = c.path.path();
            if (std::any_of(keptFolders.begin(), keptFolders.end(), [&](const std::string& folder) {
                    return path.compare(0, folder.size(), folder) == 0;
                })) {
                pick = &c;
                break;
            }
        }
        added->insert(pick->path.path());
        alone->second.push_back(*pick);
    }
    return added;
}

// On dispatch: one read of each file whose content decides (the file groups', and the deciding
// files of the folders in the groups of their sizes), then the folder twins from those digests,
// then the file groups without the files of copies.
void readFiles(const Phase& p) {
    if (p->run->reported()) return;
    if (p->run->suspended()) {
        p->run->stopHere();
        return;
    }
    auto inFileGroups = std::make_shared<std::unordered_set<URL>>();
    for (const auto& [size, records] : p->files)
        for (const auto& r : records) inFileGroups->insert(r.path);
    for (auto& [size, records] : p->files)
        if (records.size() >= 2) p->reads[size] = std::move(records);
    for (const auto& d : p->listed.deciding)
        if (!inFileGroups->count(d.path)) {
            auto& list = p->reads[d.fileSize];
            if (list.empty()) {
                auto lone = p->files.find(d.fileSize);
                if (lone != p->files.end()) list = lone->second;
            }
            list.push_back(d);
        }
    // The reads hold what is read from here on: a size that no other candidate has is no
    // candidate, and its record goes now rather than after every read.
    p->files = {};
    std::vector<const std::vector<Info>*> groups;
    for (const auto& [size, records] : p->reads)
        if (records.size() >= 2) groups.push_back(&records);
    auto done = [p, inFileGroups](std::vector<std::pair<std::string, Info>> found) {
        duplicate_detail::FileDigests digests;
        for (const auto& [digest, info] : found)
            digests.emplace(info.path, std::make_pair(digest, info.scanRecord));
        auto folders = duplicate_detail::compareFolders(p->listed, p->folderGroups, digests);
        p->folderTable.insert(folders.groups.begin(), folders.groups.end());
        std::map<std::string, std::vector<Info>> covered;
        for (auto& [digest, info] : found) {
            if (!inFileGroups->count(info.path)) continue;
            if (folders.covered.count(info.path))
                covered[digest].push_back(std::move(info));
            else
                p->fileTable[digest].push_back(std::move(info));
        }
        p->run->setPairCopies(showBesidePairs(p->fileTable, covered, folders.groups));
        // What the comparison needed goes, and back to the system, before the groups are built:
        // a deep tree's folders weigh as much as the listings their members get.
        p->listed = {};
        p->reads.clear();
        p->folderGroups = {};
        platform::returnFreedMemory();
        handOver(p);
    };
    std::make_shared<FileReads>(p, std::move(done))->start(std::move(groups));
}

// On a global queue: the folder groups listed, then, on dispatch, the reads.
void folderStage(const Phase& p) {
    auto listed = duplicate_detail::listFolders(p->folderGroups, p->limit, stopTestOf(p->run));
    platform::asyncRunRetrying(p->dispatch, [p, listed = std::move(listed)]() mutable {
        p->listed = std::move(listed);
        if (p->percentService) p->percentService->progressStep();
        readFiles(p);
    });
}

}  // namespace

namespace duplicate_detail {

bool quickDigest() {
    return gQuick.load();
}
void setQuickDigest(bool on) {
    gQuick.store(on);
}

size_t readers() {
    return std::max<size_t>(2, platform::availableProcessorCount());
}

void parallelFor(size_t count, const std::function<void(size_t)>& job) {
    if (count == 0) return;
    struct Shared {
        std::function<void(size_t)> job;
        size_t count;
        std::atomic<size_t> next{0};
        std::mutex lock;  // guards done (with ended)
        std::condition_variable ended;
        size_t done = 0;
        void work() {
            for (size_t i; (i = next.fetch_add(1)) < count;) {
                job(i);
                std::lock_guard<std::mutex> g(lock);
                if (++done == count) ended.notify_all();
            }
        }
    };
    auto s = std::make_shared<Shared>();
    s->job = job;
    s->count = count;
    // Helpers are shared by every caller so that groups read at once do not multiply them; the
    // caller works too, so the items end even when no helper is free.
    static std::atomic<size_t> helpers{0};
    const size_t most = readers();
    for (size_t h = 1; h < count; ++h) {
        if (helpers.fetch_add(1) >= most) {
            helpers.fetch_sub(1);
            break;
        }
        platform::DispatchQueue::global().async([s] {
            s->work();
            helpers.fetch_sub(1);
        });
    }
    s->work();
    std::unique_lock<std::mutex> g(s->lock);
    s->ended.wait(g, [&] { return s->done == s->count; });
}

}  // namespace duplicate_detail

void DuplicateScanService::analysisDataForDuplicate(
    const SizeTable& preSizeAndFilePath, const SizeTable& sizeAndFolderPath,
    const std::shared_ptr<FeatureInformation>& featureInfo, ProgressCallback, PercentCallback,
    SingleDoneCallback, FeatureDoneCallback done,
    const std::shared_ptr<platform::SerialGCDService>& dispatch,
    const std::shared_ptr<PercentService>& percentService, platform::QoSClass) {
    analysisDataForDuplicate(DuplicateRun::begin(featureInfo, std::move(done)), preSizeAndFilePath,
                             sizeAndFolderPath, dispatch, percentService);
}

void DuplicateScanService::analysisDataForDuplicate(
    const std::shared_ptr<DuplicateRun>& run, const SizeTable& preSizeAndFilePath,
    const SizeTable& sizeAndFolderPath, const std::shared_ptr<platform::SerialGCDService>& dispatch,
    const std::shared_ptr<PercentService>& percentService) {
    if (run->reported()) return;
    if (run->suspended()) {
        run->stopHere();
        return;
    }
    if (percentService) percentService->progressStep();
    auto p = std::make_shared<DigestPhase>();
    p->run = run;
    p->dispatch = dispatch;
    p->percentService = percentService;
    p->limit = limitSize() * 1024;
    p->files = preSizeAndFilePath;
    for (const auto& [size, records] : sizeAndFolderPath)
        p->folderGroups.emplace_back(size, records);
    std::sort(p->folderGroups.begin(), p->folderGroups.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    if (p->folderGroups.empty()) {
        if (p->files.empty())
            handOver(p);
        else
            readFiles(p);
        return;
    }
    platform::DispatchQueue::global().async([p] { folderStage(p); });
}

}  // namespace tessaly

#include "Platform/Foundation/ParallelListing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/FileSystem/NoFollow.h"

namespace platform {
namespace {

constexpr int kHandedOnFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders held open for the folders inside them, at most, over every walk of the process;
// past it those are opened by path.
constexpr std::size_t kMaxHeldListingFolders = 256;

// Set while this thread lists for a walk: a walk started from a visitor (a folder measured while
// it is taken) lists on that thread alone, since the outer walk already keeps every core busy.
thread_local bool listingForAWalk = false;

}  // namespace

struct ParallelListing::Node {
    void* data = nullptr;
    // Until it is opened: the folder it lies in (when held), its URL, name and identity.
    std::shared_ptr<const FolderHandle> parentFolder;
    URL url;
    std::string name;
    ino_t inode = 0;
    Int level = 0;
    std::vector<Node*> handedOn;  // in listing order
    // Guarded by the walk's mutex.
    bool listed = false;
    bool skipped = false;  // taken after a stop, not listed
};

struct ParallelListing::Walk {
    Visitor* visitor = nullptr;
    std::vector<URLResourceKey> keys;
    NSDirectoryEnumerationOptions options = 0;
    dev_t device = 0;
    std::uint64_t mount = 0;
    DirectoryEnumerator::OpenFault openFault;  // the root's, asked as a one-thread walk asks it

    std::mutex m;  // guards stack, outstanding and the walk's state below (with ready)
    std::condition_variable ready;  // the caller's: more to list, or nothing left
    std::vector<Node*> stack;       // folders to list; the last is next
    std::size_t outstanding = 0;    // on the stack or being listed
    // Helpers run while there is more to list than their lister takes next, and end when the
    // stack is empty, so none of them holds a pool thread idle.
    std::vector<std::size_t> freeWorkers;  // the worker numbers no helper has now
    std::vector<std::unique_ptr<Node>> nodes;

    // The walk-order cursor, guarded by m: (folder, its next part). Parts go out under order.
    struct Place {
        Node* node;
        std::size_t part;
    };
    std::vector<Place> cursor;
    bool halted = false;
    std::mutex order;  // guards the order listings are handed out in (cursor, halted)
};

ParallelListing::Listing::Listing(Node& node, DirectoryEnumerator& enumerator, std::size_t worker)
    : node_(node), enumerator_(&enumerator), worker_(worker) {}

ParallelListing::Listing::~Listing() = default;

void* ParallelListing::Listing::data() const {
    return node_.data;
}

bool ParallelListing::Listing::entersLast() const {
    return ParallelListing::entersLast(*enumerator_);
}

bool ParallelListing::entersLast(const DirectoryEnumerator& enumerator) {
    return enumerator.pending_.has_value();
}

bool ParallelListing::handOn(Listing& listing, void* data) {
    DirectoryEnumerator& enumerator = *listing.enumerator_;
    auto& pending = enumerator.pending_;
    if (!pending) return false;
    auto node = std::make_unique<Node>();
    node->data = data;
    node->url = std::move(pending->url);
    node->name = std::move(pending->name);
    node->inode = pending->inode;
    node->level = enumerator.level();
    pending.reset();
    // One handle per listing, taken while the bound allows; without it the folders inside are
    // opened by path.
    if (!listing.held_) {
        listing.held_ = true;
        if (FolderHandle::liveCount() < kMaxHeldListingFolders) listing.here_ = enumerator.rootFolder();
    }
    node->parentFolder = listing.here_;
    listing.node_.handedOn.push_back(node.get());
    listing.found_.push_back(std::move(node));
    return true;
}

std::shared_ptr<DirectoryEnumerator> ParallelListing::openFolder(Walk& walk, Node& node) {
    UniqueFd fd;
    std::string logical = node.url.path();
    if (walk.openFault && walk.openFault(logical) != 0) {
        node.parentFolder.reset();
        return nullptr;
    }
    if (node.parentFolder) {
        fd.reset(::openat(node.parentFolder->fd_.get(), node.name.c_str(), kHandedOnFolderFlags));
    } else if (auto opened = openFolderNoFollow(logical, LeafMatch::exact)) {
        fd = std::move(*opened);
    }
    node.parentFolder.reset();
    if (!fd) return nullptr;
    // Swapped for something else since it was listed, or now a mount point: leave it.
    auto looked = DirectoryEnumerator::look(fd.get());
    if (!looked || looked->device != walk.device || looked->inode != node.inode ||
        onAnotherMount(walk.mount, looked->mount))
        return nullptr;
    const DirectoryEnumerator::Seen seen = *looked;
    std::string encoded = node.url.percentEncodedPath();
    if (encoded.empty() || encoded.back() != '/') encoded += '/';
    auto enumerator =
        DirectoryEnumerator::fromDescriptor(std::move(fd), std::move(logical), std::move(encoded),
                                            walk.keys, walk.options, {}, {}, seen)
            .valueOr(nullptr);
    // Only the cursor needs the node from now on.
    node.url = URL();
    std::string().swap(node.name);
    if (enumerator) oneLevel(*enumerator, node.level);
    return enumerator;
}

void ParallelListing::oneLevel(DirectoryEnumerator& enumerator, Int levelBase) {
    enumerator.oneLevel_ = true;
    enumerator.levelBase_ = levelBase;
}

// Under walk.m: the parts that are next in walk order, up to the first folder not listed.
void ParallelListing::advance(Walk& walk, std::vector<std::pair<void*, std::size_t>>& parts) {
    while (!walk.halted && !walk.cursor.empty()) {
        auto& place = walk.cursor.back();
        Node* node = place.node;
        if (!node->listed) return;
        if (node->skipped) {
            walk.halted = true;
            return;
        }
        parts.emplace_back(node->data, place.part);
        if (place.part == node->handedOn.size()) {
            walk.cursor.pop_back();
            continue;
        }
        Node* next = node->handedOn[place.part++];
        walk.cursor.push_back({next, 0});
    }
}

void ParallelListing::work(const std::shared_ptr<Walk>& shared, std::size_t worker, Node* first,
                           std::shared_ptr<DirectoryEnumerator> enumerator) {
    Walk& walk = *shared;
    const bool caller = worker == 0;
    const bool outer = listingForAWalk;
    listingForAWalk = true;
    struct Restore {
        bool value;
        ~Restore() { listingForAWalk = value; }
    } restore{outer};
    std::vector<std::pair<void*, std::size_t>> parts;
    for (Node* node = first;; node = nullptr) {
        if (!node) {
            std::unique_lock<std::mutex> lock(walk.m);
            if (caller)
                walk.ready.wait(lock, [&] { return !walk.stack.empty() || walk.outstanding == 0; });
            if (walk.stack.empty()) {
                if (!caller) walk.freeWorkers.push_back(worker);
                return;
            }
            node = walk.stack.back();
            walk.stack.pop_back();
        }
        const bool stop = walk.visitor->stopped();
        std::vector<std::unique_ptr<Node>> found;
        if (!stop) {
            if (!enumerator) enumerator = openFolder(walk, *node);
            if (enumerator) {
                Listing listing(*node, *enumerator, worker);
                walk.visitor->list(listing);
                found = std::move(listing.found_);
            }
        }
        node->parentFolder.reset();
        enumerator.reset();
        parts.clear();
        std::vector<std::size_t> spawn;
        {
            std::unique_lock<std::mutex> lock(walk.m);
            node->listed = true;
            node->skipped = stop;
            if (!found.empty()) {
                // Pushed in reverse, so the stack gives them out in listing order.
                walk.stack.insert(walk.stack.end(), node->handedOn.rbegin(),
                                  node->handedOn.rend());
                walk.outstanding += found.size();
                for (auto& child : found) walk.nodes.push_back(std::move(child));
                // This worker takes the next one itself.
                for (std::size_t n = walk.stack.size() - 1; n > 0 && !walk.freeWorkers.empty();
                     --n) {
                    spawn.push_back(walk.freeWorkers.back());
                    walk.freeWorkers.pop_back();
                }
                walk.ready.notify_one();
            }
            advance(walk, parts);
            if (!parts.empty()) {
                // Taken before the stack's lock is let go, so the parts keep their order.
                std::unique_lock<std::mutex> inOrder(walk.order);
                lock.unlock();
                for (auto& [data, part] : parts) walk.visitor->inOrder(data, part);
            }
        }
        for (std::size_t helper : spawn)
            DispatchQueue::global().async([shared, helper] { work(shared, helper, nullptr, nullptr); });
        std::lock_guard<std::mutex> lock(walk.m);
        if (--walk.outstanding == 0) walk.ready.notify_all();
    }
}

void ParallelListing::run(std::shared_ptr<DirectoryEnumerator> root, Visitor& visitor,
                          void* rootData, std::size_t workers) {
    if (!root) return;
    auto walk = std::make_shared<Walk>();
    walk->visitor = &visitor;
    walk->keys = root->keys_;
    walk->options = root->options_;
    walk->device = root->device_;
    walk->mount = root->mountId_;
    walk->openFault = root->openFault_;
    oneLevel(*root, 0);
    auto node = std::make_unique<Node>();
    node->data = rootData;
    Node* first = node.get();
    walk->cursor.push_back({first, 0});
    walk->nodes.push_back(std::move(node));
    walk->outstanding = 1;
    if (listingForAWalk) workers = 1;
    for (std::size_t w = workers; w > 1; --w) walk->freeWorkers.push_back(w - 1);
    work(walk, 0, first, std::move(root));
}

}  // namespace platform

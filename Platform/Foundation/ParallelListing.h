#pragma once
// A walk below one folder that lists folders on several threads at once. Each folder is listed
// whole by one worker, as a DirectoryEnumerator of one level (names in byte order, lstat facts
// prefetched, links never entered, hidden items and packages as the options say); the folders a
// listing hands on are listed next by whichever worker is free. What a one-thread walk would
// yield, it yields too, only spread over the workers' listings.
//
// A folder handed on is opened by name inside the folder above it, held open meanwhile, or by
// its path without following a link once too many folders are held; either way only while it is
// still the folder that was listed, on the root's device. So the descriptors held stay bounded
// whatever the tree's depth or width.
//
// For results in the order of a one-thread walk, the visitor is also told, one call at a time
// and in that order, which part of which listed folder comes next.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Foundation/DirectoryEnumerator.h"

namespace platform {

class ParallelListing {
    struct Node;
    struct Walk;

  public:
    class Listing;

    class Visitor {
      public:
        virtual ~Visitor() = default;
        // Reads one folder's listing, to its end or until it stops; hands on the folders to
        // list in turn. Runs on any worker, for several folders at once.
        virtual void list(Listing& folder) = 0;
        // In walk order, one call at a time: part `part` of a listed folder is next, which is
        // what it yielded before the contents of the part-th folder it handed on (after the last
        // one when part equals their number). Ends at the first folder not listed for a stop.
        virtual void inOrder(void* /*data*/, std::size_t /*part*/) {}
        // True once the walk is to stop: no folder is listed after it.
        virtual bool stopped() { return false; }
    };

    // One folder being listed.
    class Listing {
      public:
        DirectoryEnumerator& enumerator() { return *enumerator_; }
        // What handOn gave for this folder (the run's rootData for the root).
        void* data() const;
        // 0 .. workers - 1; a worker lists one folder at a time.
        std::size_t worker() const { return worker_; }
        // Lists the element last yielded in turn, with data as its own, when a one-thread walk
        // would go into it (a folder, on the root's device, not skipped, allowed by the options);
        // false otherwise.
        bool handOn(void* data) { return ParallelListing::handOn(*this, data); }
        // Whether handOn would list the element last yielded.
        bool entersLast() const;

      private:
        friend class ParallelListing;
        Listing(Node& node, DirectoryEnumerator& enumerator, std::size_t worker);
        ~Listing();
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;

        Node& node_;
        DirectoryEnumerator* enumerator_;
        std::size_t worker_;
        std::vector<std::unique_ptr<Node>> found_;
        std::shared_ptr<const FolderHandle> here_;
        bool held_ = false;
    };

    // Lists the walk below root, whose enumerator the caller opened (from the plain file manager,
    // with the walk's keys and options), and every folder handed on: on the calling thread and
    // on up to workers - 1 tasks of the global queue (on the calling thread alone when it is
    // itself listing for a walk). Returns once every listing and every in-order call is done.
    static void run(std::shared_ptr<DirectoryEnumerator> root, Visitor& visitor, void* rootData,
                    std::size_t workers);

  private:
    static bool handOn(Listing& listing, void* data);
    static bool entersLast(const DirectoryEnumerator& enumerator);
    static std::shared_ptr<DirectoryEnumerator> openFolder(Walk& walk, Node& node);
    static void oneLevel(DirectoryEnumerator& enumerator, Int levelBase);
    static void advance(Walk& walk, std::vector<std::pair<void*, std::size_t>>& parts);
    static void work(const std::shared_ptr<Walk>& walk, std::size_t worker, Node* first,
                     std::shared_ptr<DirectoryEnumerator> enumerator);
};

}  // namespace platform

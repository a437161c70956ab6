#pragma once
// Image nodes within a distance of each other, found by comparing every pair: fingerprints of up
// to 64 binary values are packed into one word and compared by XOR and popcount, gray values of
// one byte each into rows of bytes, rows of pairs in turn on a few workers, and only a pair within
// the fingerprint distance has its gray values compared. The result does not depend on the number
// of workers or the order they run in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Tessaly/Tree/SimilarNode.h"

namespace tessaly::near_pairs {

using Int = platform::Int;
// For each node (by its index in the list) the indexes of the nodes near it, ascending.
using Neighbours = std::vector<std::vector<std::uint32_t>>;
// For each node the number of nodes near it.
using Counts = std::vector<std::uint32_t>;

struct Limits {
    Int fingerprint = 0;    // at most this many fingerprint values differ
    Int gray = 0;           // at most this many gray values differ by more than grayTolerance
    Int grayTolerance = 0;
};

// The nodes' values in the form the comparisons read, made once; safe to read from many threads.
class Comparer {
  public:
    Comparer(std::vector<SimilarNodePtr> nodes, Limits limits);
    std::size_t size() const { return nodes_.size(); }
    const std::vector<SimilarNodePtr>& nodes() const { return nodes_; }
    bool near(std::size_t i, std::size_t j) const {
        return nearFingerprint(i, j) && nearGray(i, j);
    }
    // Appends to `out` the j of [from, to) near i, ascending; `scratch` is reused between calls.
    void nearIn(std::size_t i, std::size_t from, std::size_t to, std::vector<std::uint32_t>& out,
                std::vector<std::uint32_t>& scratch) const;

  private:
    bool nearFingerprint(std::size_t i, std::size_t j) const;
    bool nearGray(std::size_t i, std::size_t j) const;

    std::vector<SimilarNodePtr> nodes_;
    Limits limits_;
    // One word per node; packedBits_ when every fingerprint is of one length and binary.
    std::vector<std::uint64_t> bits_;
    bool packedBits_ = true;
    // grayLength_ bytes per node; packedGray_ when every node has that many values of 0 to 255.
    std::vector<std::uint8_t> gray_;
    std::size_t grayLength_ = 0;
    bool packedGray_ = true;
};

// Runs on `workers` tasks of the global queue (at least one) and calls done once, on the last
// of them, with every node's neighbours; a list of fewer than two nodes is done on the calling
// thread. Rows started after `stopped` says true are skipped, and done still comes.
void find(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers,
          std::function<bool()> stopped, std::function<void(Neighbours)> done);

// The same, waiting for the result on the calling thread (never the main queue's).
Neighbours findNow(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers);

// Only the number of near nodes of each node, in memory linear in the nodes however many pairs
// are near; workers, stop and done as find's.
void countNear(std::shared_ptr<const Comparer> comparer, std::size_t workers,
               std::function<bool()> stopped, std::function<void(Counts)> done);
Counts countNearNow(std::shared_ptr<const Comparer> comparer, std::size_t workers);

}  // namespace tessaly::near_pairs

#pragma once
// Every pair of image nodes within a distance of each other, found by comparing every pair:
// fingerprints of up to 64 binary values are packed into one word and compared by XOR and
// popcount, rows of pairs in turn on a few workers, and only a pair within the fingerprint
// distance has its gray values compared. The result does not depend on the number of workers
// or the order they run in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Tessaly/Tree/SimilarNode.h"

namespace tessaly::near_pairs {

using Int = platform::Int;
// For each node (by its index in the list) the indexes of the nodes near it, ascending.
using Neighbours = std::vector<std::vector<std::uint32_t>>;

struct Limits {
    Int fingerprint = 0;    // at most this many fingerprint values differ
    Int gray = 0;           // at most this many gray values differ by more than grayTolerance
    Int grayTolerance = 0;
};

// Runs on `workers` tasks of the global queue (at least one) and calls done once, on the last
// of them, with every node's neighbours; a list of fewer than two nodes is done on the calling
// thread. Rows started after `stopped` says true are skipped, and done still comes.
void find(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers,
          std::function<bool()> stopped, std::function<void(Neighbours)> done);

// The same, waiting for the result on the calling thread (never the main queue's).
Neighbours findNow(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers);

}  // namespace tessaly::near_pairs

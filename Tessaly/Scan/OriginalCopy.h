#pragma once
// Which of several copies of one content is the original, the one a clean keeps: of pictures
// first the one of the most pixels; then the one of the fewest path components, then one whose
// name bears no copy mark (" copy", " copy N", " (N)", "-N", " N", "_copy" before the
// extension, "Copy of " before the name, compared in the user's locale's case rules) that
// another copy's name lacks, then the larger file, then the oldest birth time, then the oldest
// modification time, then the first in path order. A file standing in a group for a folder pair
// goes before all: it stays with its pair.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::original_copy {

struct Candidate {
    std::string path;  // logical
    std::int64_t size = 0;
    bool pairCopy = false;
    // As the scan recorded it; else read now.
    std::optional<std::int64_t> modified;
};

// The index of the original among `count` copies, each made when asked (a copy may be asked for
// again); `pictures` weighs pixels first. 0 for none.
std::size_t originalOf(std::size_t count, const std::function<Candidate(std::size_t)>& candidate,
                       bool pictures);

// The original among copies named by their paths alone (nullopt for none).
std::optional<std::string> originalPath(const std::vector<std::string>& paths);

}  // namespace tessaly::original_copy

#pragma once
// A BK-tree of image nodes over fingerprint distance, and comparisons of value arrays.

#include <string>
#include <tuple>
#include <vector>

#include "Tessaly/Tree/SimilarNode.h"

namespace tessaly {

class BKTreeService {
  public:
    using Int = platform::Int;

    BKTreeService() = default;
    virtual ~BKTreeService() = default;

    SimilarNodePtr root;
    Int count = 0;  // offered to callers; the tree never changes it

    // True when the node joined the same-fingerprint list of a tree node.
    bool put(const SimilarNodePtr& node);

    // Positions of pic1 whose values differ from pic2's by more than thresold.
    static Int calculateGrayHamming(const std::vector<Int>& pic1, const std::vector<Int>& pic2,
                                    Int thresold);
    // (|m1 - m2|, m1, m2), means truncated toward zero; an empty array's mean is 0.
    static std::tuple<Int, Int, Int> calculateMean(const std::vector<Int>& pic1,
                                                   const std::vector<Int>& pic2);
    // The same over the width x height values at each array's start (missing values count 0).
    static std::tuple<Int, Int, Int> calculateLeft(const std::vector<Int>& pic1,
                                                   const std::vector<Int>& pic2, Int width,
                                                   Int height);
    // One lowercase hexadecimal digit per whole group of four values read as binary.
    static std::string getHashString(const std::vector<Int>& fingerprint);
};

}  // namespace tessaly

#pragma once
// An inverted index of image nodes by the four quarters of their fingerprints: a node matches
// the nodes it meets three times or more through its own quarter keys.

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tessaly/Tree/SimilarNode.h"

namespace tessaly {

class InvertedSort {
  public:
    using Int = platform::Int;
    using SearchResult = std::unordered_map<SimilarNodePtr, std::vector<SimilarNodePtr>,
                                            SimilarNode::Hash, SimilarNode::Equal>;

    InvertedSort() = default;
    virtual ~InvertedSort() = default;

    std::map<std::string, std::vector<SimilarNodePtr>> hashDict;

    Int stringBinary2Dec(const std::string& num) const;
    void buildIndex(const std::vector<SimilarNodePtr>& similarNodes);
    SearchResult search(const std::vector<SimilarNodePtr>& searchNodes) const;
};

}  // namespace tessaly

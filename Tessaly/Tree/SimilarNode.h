#pragma once
// One image of the similar-image finder: its URL, name, fingerprint and reduced values, the two
// group marks, and the links that make it a node of a BK-tree over fingerprint distance.
// Not safe for concurrent change; callers that share nodes serialise their changes.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Base/Types.h"
#include "Platform/Foundation/URL.h"

namespace tessaly {

class SimilarNode;
using SimilarNodePtr = std::shared_ptr<SimilarNode>;

// Made with std::make_shared: a search puts the node itself into its results.
class SimilarNode : public std::enable_shared_from_this<SimilarNode> {
  public:
    using Int = platform::Int;

    SimilarNode(platform::URL url, std::string name, std::vector<Int> fingerprint,
                std::vector<Int> grayData, std::vector<Int> meanData);
    virtual ~SimilarNode() = default;

    platform::URL url;
    std::string name;
    std::vector<Int> fingerprint;
    std::vector<Int> grayData;
    std::vector<Int> meanData;
    bool similarHadChoose = false;
    bool duplicateHadChoose = false;
    std::map<Int, SimilarNodePtr> childrenDict;  // keys 1 and up: distance to this node
    std::vector<SimilarNodePtr> childrens;       // inserted at distance 0, in order
    std::vector<std::string> fingerIndex;
    std::vector<std::vector<Int>> cutArray;

    // Positions of pic1 (bounded by pic2's length too) whose values differ.
    static Int calculateHamming(const std::vector<Int>& pic1, const std::vector<Int>& pic2);

    // One insertion step below this node; sets isSameItem when the node joins `childrens`.
    void addChildren(const SimilarNodePtr& childrenNode, bool& isSameItem);

    struct Hash {
        std::size_t operator()(const SimilarNodePtr& n) const;
    };
    struct Equal {
        bool operator()(const SimilarNodePtr& a, const SimilarNodePtr& b) const;
    };
    // A set of nodes under node identity (gray data, URL, name).
    using NodeSet = std::unordered_set<SimilarNodePtr, Hash, Equal>;

    // Collects, once, this node and its same-fingerprint nodes when within threshold, and
    // searches every child whose key lies in [max(1, d - threshold), d + threshold].
    void searchSimilar(const SimilarNodePtr& node, Int threshold, NodeSet& results);
    // Collects, once, the tree node of the same fingerprint and its same-fingerprint nodes.
    void searchDuplicate(const SimilarNodePtr& node, NodeSet& results);

    // Identity: gray data, URL and name; the hash feeds exactly those.
    bool operator==(const SimilarNode& o) const {
        return grayData == o.grayData && url == o.url && name == o.name;
    }
    std::size_t hashValue() const;
};

}  // namespace tessaly

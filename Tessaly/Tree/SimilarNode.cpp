/*
 * Grows a BK-tree of images by fingerprint distance and collects groups of alike images from it.
 * addChildren hangs a node under the key equal to its distance from the parent, and both searches
 * use those keys to skip subtrees. A mark for each kind of search records which nodes were handed
 * out, so a later search of that kind leaves them out. The result sets tell images apart by Hash
 * and Equal, which do not look at the fingerprint.
 */
#include "Tessaly/Tree/SimilarNode.h"

#include <algorithm>
#include <functional>

namespace tessaly {

SimilarNode::SimilarNode(platform::URL url_, std::string name_, std::vector<Int> fingerprint_,
                         std::vector<Int> grayData_, std::vector<Int> meanData_)
    : url(std::move(url_)),
      name(std::move(name_)),
      fingerprint(std::move(fingerprint_)),
      grayData(std::move(grayData_)),
      meanData(std::move(meanData_)) {}

SimilarNode::Int SimilarNode::calculateHamming(const std::vector<Int>& pic1,
                                               const std::vector<Int>& pic2) {
    // Positions past the shorter vector do not count: {1,2,3} against {1,5} gives 1, and an empty
    // fingerprint is at distance 0 from any other.
    const std::size_t n = std::min(pic1.size(), pic2.size());
    Int d = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (pic1[i] != pic2[i]) ++d;
    return d;
}

void SimilarNode::addChildren(const SimilarNodePtr& childrenNode, bool& isSameItem) {
    // Walks down in a loop: at distance 3 with key 3 taken, it moves to the node under key 3 and
    // measures again there. isSameItem is left alone unless a match is found, so it must be false
    // beforehand to mean anything.
    SimilarNode* at = this;
    for (;;) {
        const Int d = calculateHamming(childrenNode->fingerprint, at->fingerprint);
        if (d == 0) {
            at->childrens.push_back(childrenNode);
            isSameItem = true;
            return;
        }
        auto it = at->childrenDict.find(d);
        if (it == at->childrenDict.end()) {
            at->childrenDict.emplace(d, childrenNode);
            return;
        }
        at = it->second.get();
    }
}

void SimilarNode::searchSimilar(const SimilarNodePtr& node, Int threshold, NodeSet& results) {
    const Int d = calculateHamming(fingerprint, node->fingerprint);
    // The mark stops only the collecting; the descent below still runs, because nodes under a
    // marked one may be unmarked.
    if (d <= threshold && !similarHadChoose) {
        for (const auto& c : childrens) {
            c->similarHadChoose = true;
            results.insert(c);
        }
        results.insert(shared_from_this());
        similarHadChoose = true;
    }
    // Any child under a key within threshold of d may hold a match (triangle inequality).
    const Int lower = std::max<Int>(1, d - threshold);
    // With d = 5 and threshold 2 the keys 3 to 7 are visited; with d = 1 the range is 1 to 3.
    const Int upper = d + threshold;
    for (auto it = childrenDict.lower_bound(lower); it != childrenDict.end() && it->first <= upper;
         ++it)
        it->second->searchSimilar(node, threshold, results);
}

void SimilarNode::searchDuplicate(const SimilarNodePtr& node, NodeSet& results) {
    // Follows the path an insertion of this fingerprint would take, so a missing key means that no
    // node in the tree has the same one.
    SimilarNode* at = this;
    for (;;) {
        const Int d = calculateHamming(at->fingerprint, node->fingerprint);
        if (d == 0) {
            if (!at->duplicateHadChoose) {
                for (const auto& c : at->childrens) {
                    c->duplicateHadChoose = true;
                    results.insert(c);
                }
                results.insert(at->shared_from_this());
                at->duplicateHadChoose = true;
            }
            return;
        }
        auto it = at->childrenDict.find(d);
        if (it == at->childrenDict.end()) return;
        at = it->second.get();
    }
}

std::size_t SimilarNode::hashValue() const {
    // The hashed fields are public: changing one while the node sits in a NodeSet leaves it filed
    // under its old hash, where a lookup may miss it.
    std::size_t h = 0xcbf29ce484222325ull;
    auto mix = [&](std::size_t v) { h = (h ^ v) * 0x100000001b3ull + (h >> 29); };
    for (Int v : grayData) mix(std::hash<Int>{}(v));
    mix(grayData.size());
    mix(std::hash<std::string_view>{}(url.absoluteString()));
    mix(std::hash<std::string>{}(name));
    return h;
}

std::size_t SimilarNode::Hash::operator()(const SimilarNodePtr& n) const {
    return n ? n->hashValue() : 0;
}

bool SimilarNode::Equal::operator()(const SimilarNodePtr& a, const SimilarNodePtr& b) const {
    // Two null pointers count as equal, which agrees with their shared hash of 0.
    if (!a || !b) return a == b;
    return *a == *b;
}

}  // namespace tessaly

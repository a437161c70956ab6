/*
 * Finds similar nodes by shared fingerprint quarters. buildIndex files a node in hashDict under
 * its quarters' keys and notes the same keys in its fingerIndex; search follows those keys and
 * counts the meetings, so a node with an empty fingerIndex finds nothing.
 */
#include "Tessaly/Tree/InvertedSort.h"

#include <cstdio>

#include "Tessaly/Tree/BinaryDigits.h"

namespace tessaly {

InvertedSort::Int InvertedSort::stringBinary2Dec(const std::string& num) const {
    return binaryDigitsValue(num);
}

void InvertedSort::buildIndex(const std::vector<SimilarNodePtr>& similarNodes) {
    for (const auto& node : similarNodes) {
        if (!node) continue;
        // Values beyond four equal quarters enter no key: 66 values give quarters of 16 and leave
        // out the last two.
        const std::size_t q = node->fingerprint.size() / 4;
        for (std::size_t i = 0; i < 4; ++i) {
            std::string digits;
            for (std::size_t j = 0; j < q; ++j)
                digits += std::to_string(node->fingerprint[i * q + j]);
            char hex[24];
            std::snprintf(
                hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(binaryDigitsValue(digits)));
            hashDict[hex].push_back(node);
            node->fingerIndex.push_back(hex);
        }
    }
}

InvertedSort::SearchResult InvertedSort::search(
    const std::vector<SimilarNodePtr>& searchNodes) const {
    SearchResult result;
    for (const auto& s : searchNodes) {
        if (!s) continue;
        std::unordered_map<SimilarNodePtr, Int, SimilarNode::Hash, SimilarNode::Equal> tally;
        for (const auto& key : s->fingerIndex) {
            auto it = hashDict.find(key);
            if (it == hashDict.end()) continue;
            for (const auto& t : it->second) ++tally[t];
        }
        // Three shared quarters are enough. An indexed node meets itself at least four times and
        // so appears in its own list.
        for (const auto& [t, n] : tally)
            if (n > 2) result[s].push_back(t);
    }
    return result;
}

}  // namespace tessaly

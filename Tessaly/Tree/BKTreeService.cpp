/*
 * Hands image nodes to a tree through its root and compares value arrays by position, by mean or
 * by a hexadecimal text. The comparisons are static and touch no tree state, so they need no
 * instance; only put changes the tree.
 */
#include "Tessaly/Tree/BKTreeService.h"

#include <cstdio>

#include "Tessaly/Tree/BinaryDigits.h"

namespace tessaly {
namespace {

// Divides by n, not by the array's length, so missing values weigh in as 0: {10, 20} with n = 4
// gives 30 / 4 = 7.
platform::Int meanOf(const std::vector<platform::Int>& v, std::size_t n) {
    if (n == 0) return 0;
    platform::Int sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += i < v.size() ? v[i] : 0;
    return sum / static_cast<platform::Int>(n);
}

platform::Int absDiff(platform::Int a, platform::Int b) {
    return a > b ? a - b : b - a;
}

}  // namespace

bool BKTreeService::put(const SimilarNodePtr& node) {
    bool isSameItem = false;
    // The first node becomes the root and yields false, as there is no node yet whose list it
    // could join.
    if (!root)
        root = node;
    else
        root->addChildren(node, isSameItem);
    return isSameItem;
}

BKTreeService::Int BKTreeService::calculateGrayHamming(const std::vector<Int>& pic1,
                                                       const std::vector<Int>& pic2, Int thresold) {
    // Positions past the end of the shorter array are not counted as differences.
    const std::size_t n = std::min(pic1.size(), pic2.size());
    Int count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (absDiff(pic1[i], pic2[i]) > thresold) ++count;
    return count;
}

std::tuple<BKTreeService::Int, BKTreeService::Int, BKTreeService::Int> BKTreeService::calculateMean(
    const std::vector<Int>& pic1, const std::vector<Int>& pic2) {
    const Int m1 = meanOf(pic1, pic1.size()), m2 = meanOf(pic2, pic2.size());
    return {absDiff(m1, m2), m1, m2};
}

std::tuple<BKTreeService::Int, BKTreeService::Int, BKTreeService::Int> BKTreeService::calculateLeft(
    const std::vector<Int>& pic1, const std::vector<Int>& pic2, Int width, Int height) {
    const std::size_t n = width > 0 && height > 0 ? static_cast<std::size_t>(width * height) : 0;
    const Int m1 = meanOf(pic1, n), m2 = meanOf(pic2, n);
    return {absDiff(m1, m2), m1, m2};
}

std::string BKTreeService::getHashString(const std::vector<Int>& fingerprint) {
    std::string out;
    // A last group of fewer than four values is dropped: {1, 0, 1, 1, 0} gives "1011", which is 11
    // and so "b".
    for (std::size_t g = 0; g + 4 <= fingerprint.size(); g += 4) {
        std::string digits;
        for (std::size_t k = 0; k < 4; ++k) digits += std::to_string(fingerprint[g + k]);
        char hex[24];
        std::snprintf(
            hex, sizeof hex, "%llx",
            static_cast<unsigned long long>(binaryDigitsValue(digits)));
        out += hex;
    }
    return out;
}

}  // namespace tessaly

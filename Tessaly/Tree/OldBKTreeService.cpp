/*
 * Stores named terms in a tree where a child's key is its distance from its parent, so that a
 * search can skip subtrees that cannot hold a match. put walks down by distance until it finds an
 * equal term or a free key. query and within visit the same key range at each node, but query
 * marks the nodes it reports and so changes later queries, while within leaves the tree as it is.
 * The pruning rests on the triangle inequality, which needs terms of one length.
 */
#include "Tessaly/Tree/OldBKTreeService.h"

#include <algorithm>

namespace tessaly {

OldBKTreeService::OldNode::OldNode(std::vector<Int> term, std::string name_)
    : value(std::move(term)), name(std::move(name_)) {}

std::tuple<OldBKTreeService::Int, OldBKTreeService::Int, OldBKTreeService::Int>
OldBKTreeService::calculateHamming(const std::vector<Int>& pic1, const std::vector<Int>& pic2) {
    // Only the positions both terms have are compared: 1,0,1 against 1,1,1,0 gives 1, and an empty
    // term is at distance 0 from any other.
    const std::size_t n = std::min(pic1.size(), pic2.size());
    Int d = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (pic1[i] != pic2[i]) ++d;
    return {d, 0, 0};
}

void OldBKTreeService::OldNode::add(const std::vector<Int>& term, const std::string& newName) {
    OldNode* at = this;
    for (;;) {
        const Int d = std::get<0>(calculateHamming(at->value, term));
        // Distance 0 creates no node, so a child key is at least 1.
        if (d == 0) {
            if (at->name.find(newName) == std::string::npos &&
                std::find(at->sameName.begin(), at->sameName.end(), newName) == at->sameName.end())
                at->sameName.push_back(newName);
            return;
        }
        if (!at->children) at->children.emplace();
        auto it = at->children->find(d);
        if (it == at->children->end()) {
            at->children->emplace(d, std::make_shared<OldNode>(term, newName));
            return;
        }
        // The key is taken, so the term goes below that child. Under root 0000, 0011 gets key 2;
        // 1100 is also at 2, moves down to 0011 and is filed there under 4.
        at = it->second.get();
    }
}

void OldBKTreeService::OldNode::query(const std::vector<Int>& term, const std::string& queryName,
                                      Int threshold, std::set<std::string>& results) {
    const Int d = std::get<0>(calculateHamming(value, term));
    // The mark belongs to the node: names that join it after it was reported are not returned by
    // later queries.
    if (d <= threshold && !hasChoose) {
        results.insert(name);
        results.insert(sameName.begin(), sameName.end());
        hasChoose = true;
    }
    if (!children) return;
    // A match lies within threshold of the term, hence between d - threshold and d + threshold
    // from this node. With d = 5 and threshold 2 only keys 3 to 7 are followed. A node already
    // marked is still searched through.
    const Int lower = std::max<Int>(1, d - threshold), upper = d + threshold;
    for (auto it = children->lower_bound(lower); it != children->end() && it->first <= upper; ++it)
        it->second->query(term, queryName, threshold, results);
}

void OldBKTreeService::put(const std::vector<Int>& term, const std::string& name) {
    if (!root)
        root = std::make_shared<OldNode>(term, name);
    else
        root->add(term, name);
}

std::set<std::string> OldBKTreeService::query(const std::vector<Int>& term, const std::string& name,
                                              Int threshold) {
    std::set<std::string> results;
    if (root) root->query(term, name, threshold, results);
    return results;
}

void OldBKTreeService::within(const std::vector<Int>& term, Int threshold,
                              const std::function<void(const std::string&)>& visit) const {
    if (!root || threshold < 0) return;
    // An explicit stack replaces the recursion. It holds raw pointers into the tree, so visit must
    // not change the tree.
    std::vector<const OldNode*> pending{root.get()};
    while (!pending.empty()) {
        const OldNode* at = pending.back();
        pending.pop_back();
        const Int d = std::get<0>(calculateHamming(at->value, term));
        if (d <= threshold) {
            visit(at->name);
            for (const auto& same : at->sameName) visit(same);
        }
        if (!at->children) continue;
        const Int lower = std::max<Int>(1, d - threshold), upper = d + threshold;
        for (auto it = at->children->lower_bound(lower);
             it != at->children->end() && it->first <= upper; ++it)
            pending.push_back(it->second.get());
    }
}

void OldBKTreeService::nodeCount(const std::shared_ptr<OldNode>& node) {
    if (!node) return;
    if (!node->children || node->children->empty()) {
        count += static_cast<Int>(node->sameName.size());
        return;
    }
    // The starting node itself is not counted. One leaf child with two same names adds 2 + 1 here
    // and 2 more in its own call, 5 in all.
    for (const auto& [key, child] : *node->children) {
        count += static_cast<Int>(child->sameName.size());
        count += 1;
        nodeCount(child);
    }
}

std::shared_ptr<OldBKTreeService> OldBKTreeService::mkBKTree(
    const std::map<std::string, std::vector<Int>>& elems) {
    auto tree = std::make_shared<OldBKTreeService>();
    // The map is walked in name order, so the smallest name's term becomes the root and equal
    // input builds an equal tree.
    for (const auto& [name, term] : elems) tree->put(term, name);
    return tree;
}

}  // namespace tessaly

#pragma once
// Banded hash tables over image fingerprints. A build cuts every fingerprint into bands of
// cutLength values and files the node in one table per ordered selection of `threshold` bands
// (B!/(B - threshold)! tables, numbered in lexicographic order of the selections), under the
// selected values read as one binary number. A search probes each node with `tableThrethod`
// random distinct bands of its own, looks the probe's number up in every table, keeps the nodes
// within `threthold` of the whole fingerprint and reports each candidate set under the probing
// node (the representative) with the rest. Nodes of one fingerprint probing one number find
// one set: it is reported once, under the one of them with the greatest path.
//
// One build and its search use an instance at a time: the search reads the tables unlocked,
// so it is started after the build's allFinish. Tables and results change only on serialQueue.
// A scan's grouping therefore works on an instance of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Base/Types.h"
#include "Tessaly/Tree/SimilarNode.h"

namespace platform {
class SerialGCDService;
}

namespace tessaly {

class FeatureInformation;

class LSHService {
  public:
    using Int = platform::Int;
    using Table = std::unordered_map<Int, std::vector<SimilarNodePtr>>;
    // Representative -> the other nodes found with it (never the representative itself).
    using SearchResult = std::unordered_map<SimilarNodePtr, SimilarNode::NodeSet, SimilarNode::Hash,
                                            SimilarNode::Equal>;
    // One draw function per chunk of a search (by chunk number), so that a seeded source gives
    // the same probes whatever order the chunk tasks run in. Draws must be safe to run on the
    // chunk's own thread.
    using RandomSource = std::function<std::function<std::uint32_t()>(std::size_t chunk)>;

    static LSHService& shard();

    LSHService();
    virtual ~LSHService() = default;

    // Table number -> key -> the nodes filed under it, in merge order.
    std::map<Int, Table> tableDicts;

    // The platform's generator when none is set (or set to null).
    void setRandomSource(RandomSource source);

    virtual std::string getHashString(const std::vector<Int>& fingerprint) const;
    // v = 2v + e for every element; wraps around past 64 bits.
    virtual Int arrayBinary2Dec(const std::vector<Int>& array) const;

    // Replaces the tables by those of similarNodes and sets each node's cutArray; allFinish runs
    // once on serialQueue after every node is filed (at once there for an empty list). Under a
    // suspend, nodes whose task starts later are filed nowhere.
    virtual void generaTable(const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                             const std::vector<SimilarNodePtr>& similarNodes, Int cutLength,
                             Int threshold, const std::shared_ptr<FeatureInformation>& featureInfo,
                             std::function<void()> allFinish);

    // cutLength: nodes per task. finish runs once on serialQueue after the last chunk (at once
    // there for an empty list); under a suspend at the start it runs at once on the calling
    // thread with an empty result. A node with fewer than six bands, or a tableThrethod outside
    // 1 to 6, finds only itself and adds nothing.
    virtual void search(const std::vector<SimilarNodePtr>& similarNodes, Int cutLength,
                        Int tableThrethod, Int threthold,
                        const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                        const std::shared_ptr<FeatureInformation>& featureInfo,
                        std::function<void(const SearchResult&)> finish);

  private:
    RandomSource randomSource_;
};

}  // namespace tessaly

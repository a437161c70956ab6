#pragma once
// The older BK-tree over named terms (fingerprints with file paths). A query reports each
// stored name at most once over the tree's life.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Base/Types.h"

namespace tessaly {

class OldBKTreeService {
  public:
    using Int = platform::Int;

    class OldNode {
      public:
        OldNode(std::vector<Int> term, std::string name);
        virtual ~OldNode() = default;

        std::vector<Int> value;
        std::string name;
        std::vector<std::string> sameName;
        std::optional<std::map<Int, std::shared_ptr<OldNode>>> children{std::in_place};
        bool hasChoose = false;

        void add(const std::vector<Int>& term, const std::string& name);
        void query(const std::vector<Int>& term, const std::string& name, Int threshold,
                   std::set<std::string>& results);
    };

    OldBKTreeService() = default;
    virtual ~OldBKTreeService() = default;

    std::shared_ptr<OldNode> root;
    Int count = 0;

    void put(const std::vector<Int>& term, const std::string& name);
    std::set<std::string> query(const std::vector<Int>& term, const std::string& name,
                                Int threshold);
    // Every name within the threshold of the term, whether or not a query reported it, and no
    // mark set: for a caller that decides itself which of them a query takes.
    void within(const std::vector<Int>& term, Int threshold,
                const std::function<void(const std::string&)>& visit) const;
    // Adds to count as it stands: children and their same names, leaves' same names twice.
    void nodeCount(const std::shared_ptr<OldNode>& node);

    static std::shared_ptr<OldBKTreeService> mkBKTree(
        const std::map<std::string, std::vector<Int>>& elems);
    // (distance, 0, 0)
    static std::tuple<Int, Int, Int> calculateHamming(const std::vector<Int>& pic1,
                                                      const std::vector<Int>& pic2);
};

}  // namespace tessaly

// The pruning after a privacy clean, over model trees: one kind item of 100 000 rows with every
// second row removed, and 1 000 list items of 100 rows with every second row removed and every
// tenth list emptied. Beside it, the same pruning done one erase per row from the highest
// position down, to show what the single compacting pass saves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;

// Builds a category of `groups` items with `rows` rows each and marks the rows to prune. With 1
// 000 lists of 100 rows, 100 lists lose everything and 900 lose half, 55 000 rows in all. The
// single kind item loses 50 000 of its 100 000.
std::shared_ptr<CategoryInformation> makeTree(int groups, int rows, bool lists) {
    auto category = std::make_shared<CategoryInformation>(
        tessaly::rawValue(tessaly::CheckState::unchecked), 0, "Privacy", platform::Image(), 0, "",
        tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy), std::vector<tessaly::URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    const auto removed = tessaly::rawValue(tessaly::DeleteStatus::DeleteSuccess);
    for (int g = 0; g < groups; ++g) {
        auto group = std::make_shared<FileInformation>(
            tessaly::rawValue(tessaly::CheckState::checked), g, 0, "group", platform::Image(), 0,
            platform::Date(), tessaly::URL::fileURLWithPath("/store"), "", true, lists, std::any(),
            std::vector<std::shared_ptr<FileInformation>>{}, category, 3, 0, nullptr);
        group->childrens.reserve(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            auto row = std::make_shared<FileInformation>(
                tessaly::rawValue(tessaly::CheckState::checked), r, g, "row", platform::Image(), 0,
                platform::Date(), tessaly::URL::fileURLWithPath("/store/row" + std::to_string(r)),
                "", true, false, std::any(), std::vector<std::shared_ptr<FileInformation>>{},
                category, 3, 1, group);
            // Even positions go, so removed and kept rows alternate and there are no long runs to
            // drop at once. In list trees all rows of groups 0, 10, 20 and so on go as well.
            if (r % 2 == 0 || (lists && g % 10 == 0)) row->deleteStatus = removed;
            group->childrens.push_back(std::move(row));
        }
        category->childrens.push_back(std::move(group));
    }
    return category;
}

// The pruning as one erase per collected row, from the highest position down.
void sortByErasing(const std::shared_ptr<CategoryInformation>& category) {
    const auto removed = tessaly::rawValue(tessaly::DeleteStatus::DeleteSuccess);
    auto& groups = category->childrens;
    // The test comes before the decrement, so the unsigned index ends at 0 without wrapping and an
    // empty vector is skipped.
    for (size_t i = groups.size(); i-- > 0;) {
        auto& rows = groups[i]->childrens;
        // An unchecked group keeps its rows, even marked ones. The states are therefore cleared
        // only in the last loop, after the pruning has read them.
        if (groups[i]->state == 0) continue;
        // Going down keeps the positions still to be visited valid after an erase. Each erase
        // shifts the kept rows behind it: 1 for the last marked row of the kind item, 50 000 for
        // the first, about 1.25 billion moves in total. A half-emptied list of 100 rows needs only
        // 1 275.
        for (size_t j = rows.size(); j-- > 0;)
            if (rows[j]->deleteStatus == removed) rows.erase(rows.begin() + static_cast<long>(j));
    }
    // Runs after the rows are pruned, since only then is it known which lists are empty. A group
    // without removeCategory stays even with no rows.
    for (size_t i = groups.size(); i-- > 0;)
        if (groups[i]->removeCategory && groups[i]->childrens.empty())
            groups.erase(groups.begin() + static_cast<long>(i));
    for (size_t i = 0; i < groups.size(); ++i) {
        auto& g = groups[i];
        // The group is renumbered before its rows, because they copy its finder ID as their
        // parent. With lists 0 and 10 gone, list 11 moves to position 9 and its rows get
        // parentFinderID 9.
        if (g->removeCategory) g->setFinderID(static_cast<Int>(i));
        g->state = 0;
        for (size_t j = 0; j < g->childrens.size(); ++j) {
            g->childrens[j]->state = 0;
            g->childrens[j]->parentFinderID = g->finderID();
            g->childrens[j]->setFinderID(static_cast<Int>(j));
        }
    }
}

// Both prunings run through this one loop, so they get the same trees and the same timing.
template <void (*Sort)(const std::shared_ptr<CategoryInformation>&)>
void run(benchmark::State& state, int groups, int rows, bool lists) {
    for (auto _ : state) {
        state.PauseTiming();
        // Every iteration needs a fresh tree, because a pruned one has nothing left to remove.
        // Building it and freeing what remains are kept out of the time.
        auto category = makeTree(groups, rows, lists);
        state.ResumeTiming();
        Sort(category);
        benchmark::DoNotOptimize(category->childrens.size());
        state.PauseTiming();
        category.reset();
        state.ResumeTiming();
    }
    // Counts the rows before pruning. Both shapes have 100 000 per iteration, so their rates can
    // be compared directly.
    state.SetItemsProcessed(state.iterations() * groups * rows);
}

void BM_SortCategory_KindItem100k(benchmark::State& s) {
    run<&tessaly::PrivacyCleanService::sortCategory>(s, 1, 100000, false);
}
void BM_EraseEachRow_KindItem100k(benchmark::State& s) {
    run<&sortByErasing>(s, 1, 100000, false);
}
void BM_SortCategory_1000Lists100(benchmark::State& s) {
    run<&tessaly::PrivacyCleanService::sortCategory>(s, 1000, 100, true);
}
void BM_EraseEachRow_1000Lists100(benchmark::State& s) {
    run<&sortByErasing>(s, 1000, 100, true);
}

BENCHMARK(BM_SortCategory_KindItem100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EraseEachRow_KindItem100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortCategory_1000Lists100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EraseEachRow_1000Lists100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

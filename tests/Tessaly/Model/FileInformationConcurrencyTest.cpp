/*
 * Starts four threads that ask a fresh entry for its identity text at once, over fifty rounds, and
 * checks that they all receive the same string object with the right content.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/Model/FileInformation.h"

namespace tessaly {
namespace {

// Readers racing to write an entry's identity text first all get the one kept text.
TEST(FileInformationConcurrencyTest, FirstReadsFromManyThreadsAgreeOnOneText) {
    for (int round = 0; round < 50; ++round) {
        auto entry = std::make_shared<FileInformation>(
            0, round, 3, "a", Image(), 99, Date(), URL::fileURLWithPath("/Users/alice/a", false),
            "", true, false, std::any(), std::vector<std::shared_ptr<FileInformation>>{}, nullptr,
            1, 0, nullptr);
        // Each thread writes its own slot, so the slots need no lock; join makes the writes
        // visible to the checks below.
        std::vector<const std::string*> seen(4);
        std::vector<std::thread> readers;
        for (size_t t = 0; t < seen.size(); ++t)
            readers.emplace_back([&, t] { seen[t] = &entry->hashValueString(); });
        for (auto& reader : readers) reader.join();
        for (const std::string* text : seen) {
            EXPECT_EQ(text, seen[0]);
            EXPECT_EQ(*text, std::to_string(round) + ":3:99:file:///Users/alice/a");
        }
    }
}

}  // namespace
}  // namespace tessaly

// Text, regular expressions and user defaults used from several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/RegularExpression.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Text/Text.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

// Runs the same work on eight threads and checks the results against known answers. Two tests
// count mismatches in a vector with one slot per thread, which the main thread reads after the
// joins. The third has the threads write distinct keys to one store, then reads them back through
// a second instance.
constexpr int kThreads = 8;

// Calls f(t) for t from 0 to 7 and joins every thread before returning, so the lambdas may capture
// the caller's locals by reference.
template <typename F>
void runOnThreads(F f) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(f, t);
    for (auto& t : threads) t.join();
}

TEST(TextConcurrencyTest, OneExpressionAndTheCharacterIteratorsServeManyThreads) {
    auto re = RegularExpression::make("(\\d+)-(\\w+)", RegularExpression::caseInsensitive);
    ASSERT_TRUE(re);
    // Separate int elements need no lock; a vector<bool> could pack several threads' flags into
    // one byte.
    std::vector<int> failures(kThreads, 0);
    runOnThreads([&](int t) {
        for (int i = 0; i < 200; ++i) {
            std::string text = "\xF0\x9F\x98\x80 " + std::to_string(t) + "-a " + std::to_string(i) +
                               "-B e\xCC\x81\r\n";
            auto found = re->matchedSubstrings(text);
            // Whole matches, not groups: t = 3, i = 12 gives "3-a" and "12-B".
            if (found.size() != 2 || found[1] != std::to_string(i) + "-B") ++failures[t];
            // The decomposed e-acute and the CR LF are the last two characters, so the precomposed
            // needle is found at count - 2.
            if (text::characterCount(text) != text::characterCount(text.substr(0)) ||
                text::lastCharacterOffset(text, "\xC3\xA9") != text::characterCount(text) - 2)
                ++failures[t];
        }
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(TextConcurrencyTest, ExpressionsAndCaseMappingsMadeOnEveryThread) {
    std::vector<int> failures(kThreads, 0);
    runOnThreads([&](int t) {
        for (int i = 0; i < 20; ++i) {
            // The count is 1, 2 or 3 by thread; the closing \b leaves one match for each: "abc 1",
            // "d 22" or "e 333".
            auto re = RegularExpression::make(
                "[[:alpha:]]+\\s\\p{Nd}{" + std::to_string(t % 3 + 1) + "}\\b",
                RegularExpression::caseInsensitive);
            if (!re || re->matches("abc 1 d 22 e 333").empty()) ++failures[t];
            if (text::uppercased("stra\xC3\x9F"
                                 "e") != "STRASSE" ||
                text::normalizeNFC("e\xCC\x81") != "\xC3\xA9" ||
                text::caseInsensitiveCompare("\xC3\x89", "\xC3\xA9") != 0)
                ++failures[t];
        }
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(TextConcurrencyTest, UserDefaultsKeepEveryConcurrentWrite) {
    testsupport::TempRoot root;
    {
        // Scoped so that this instance is gone before the second one reads.
        UserDefaults d("com.example.concurrent");
        runOnThreads([&](int t) {
            for (int i = 0; i < 20; ++i) {
                std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
                d.set(key, Int64(i));
                (void)d.integerForKey(key);
            }
        });
        EXPECT_TRUE(d.synchronize());
    }
    UserDefaults again("com.example.concurrent");
    // 8 threads x 20 keys = 160; a lost write would leave fewer.
    EXPECT_EQ(again.dictionaryRepresentation().size(), size_t{kThreads * 20});
    EXPECT_EQ(again.integerForKey("k3.19"), 19);
}

}  // namespace
}  // namespace platform

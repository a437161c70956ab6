// The host's progress line, drawn through its seam: an injected clock and writer.
#include "Host/tessaly-host/ProgressBar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Drawn {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> writes;
    host::ProgressBar bar{[this] { return now; },
                          [this](const std::string& text) { writes.push_back(text); }, 120};
};

}  // namespace

TEST(ProgressBarTest, LineShowsTheFractionTheCountsAndThePathCutToFit) {
    EXPECT_EQ(host::ProgressBar::line("scan ", 0.4f, 1200, 3400000, "/Users/alice/x", 120),
              "scan  [############                  ]  40% 1200 items, 3.4 MB  /Users/alice/x");
    EXPECT_EQ(host::ProgressBar::line("", 1.5f, 1, 0, "", 80),
              "[##############################] 100% 1 item  ");
    EXPECT_EQ(host::ProgressBar::line("", 0, 0, 0, "/a", 80),
              "[                              ]   0% /a");
    const std::string cut =
        host::ProgressBar::line("", 0, 0, 0, "/Users/alice/" + std::string(100, 'x') + "/end", 60);
    EXPECT_EQ(cut.size(), 59u);
    EXPECT_EQ(cut.substr(cut.size() - 7), "xxx/end");
    EXPECT_NE(cut.find("% ...x"), std::string::npos) << cut;
}

// At most one redraw in 100 ms, however many items come; the last state shows at the next one.
TEST(ProgressBarTest, RedrawsAtMostTenTimesASecond) {
    Drawn d;
    for (int i = 1; i <= 1000; ++i) {
        d.now += 1ms;
        d.bar.setItem("/f" + std::to_string(i), i, i * 10);
    }
    ASSERT_EQ(d.writes.size(), 10u);
    EXPECT_NE(d.writes[0].find(" 1 item, 10 B  /f1"), std::string::npos) << d.writes[0];
    EXPECT_NE(d.writes[1].find(" 101 items, 1.0 KB  /f101"), std::string::npos) << d.writes[1];
    d.now += 100ms;
    d.bar.setFraction(1);
    EXPECT_NE(d.writes.back().find("100% 1000 items, 10.0 KB  /f1000"), std::string::npos)
        << d.writes.back();
    // A count older than the one shown (posted from another thread) is passed over.
    d.now += 100ms;
    d.bar.setItem("/old", 5, 50);
    EXPECT_NE(d.writes.back().find("1000 items"), std::string::npos) << d.writes.back();
    d.bar.clear();
    EXPECT_EQ(d.writes.back(), "\r\033[K");
}

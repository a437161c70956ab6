#pragma once
// The host's one progress bar: a line on standard error with a label, the fraction, the items
// seen with their bytes so far and the current path, redrawn in place and drawn only on a
// terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace host {

class ProgressBar {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Write = std::function<void(const std::string& text)>;

    // On standard error, when that is a terminal.
    ProgressBar();
    // Draws through `write` on a line of `columns`, at the times `clock` gives.
    ProgressBar(Clock clock, Write write, int columns);

    void setLabel(std::string label);
    void setFraction(float fraction);
    // The item being looked at, with the count of items seen and their bytes so far.
    void setItem(const std::string& path, std::int64_t items, std::int64_t bytes);
    void clear();
    // Whether anything is drawn (standard error is a terminal).
    bool shown() const { return enabled_; }

    // Redraws come at most this often: a terminal cannot show more, and each costs a write.
    static constexpr std::chrono::milliseconds kInterval{100};

    // "label [####      ]  40% 1200 items, 3.4 MB  /path" cut to `columns`.
    static std::string line(const std::string& label, float fraction, std::int64_t items,
                            std::int64_t bytes, const std::string& path, int columns);

  private:
    void draw();

    bool enabled_;
    Clock clock_;
    Write write_;
    int columns_ = 0;  // 0: the terminal's width
    bool drawn_ = false;
    float fraction_ = 0;
    std::int64_t items_ = 0;
    std::int64_t bytes_ = 0;
    std::string label_;
    std::string path_;
    std::chrono::steady_clock::time_point last_{};
};

// The share of a folder's walk that is known to be done, from its first-level items: the walk
// takes them one after the other, so reaching the k-th of n means k - 1 of them are measured.
// A scan's own figure may stay put for most of a walk (three steps for a whole tree).
class FolderShare {
  public:
    FolderShare(std::string folder, size_t firstLevel);
    // After the walk reached `path`: the share so far, which never goes back.
    float reached(const std::string& path);

  private:
    std::string prefix_;  // the folder and "/"
    size_t firstLevel_;
    std::set<std::string> seen_;
};

// Shows on the bar the items and bytes the walks have yielded so far (platform::walkTally).
void showWalkTally(ProgressBar& bar);

// A scan's progress callback, which may come on any thread: every call is counted where it
// comes, one item with the bytes of its size, and at most one in the bar's interval is passed on
// to the main thread with the counts so far (a call on the main thread goes on at once).
using CountedProgress =
    std::function<void(const std::string& path, std::int64_t items, std::int64_t bytes)>;
std::function<void(const std::string& path, std::int64_t size)> countedProgress(CountedProgress f);

}  // namespace host

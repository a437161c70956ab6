/*
 * Draws a one-line progress display on standard error and works out the figures it shows. The
 * setters store label, fraction, path and counts; setFraction and setItem then call draw(), which
 * limits the rate and writes the text made by line(). FolderShare turns the paths of a walk into a
 * fraction, and countedProgress brings scan callbacks from other threads to the main thread. The
 * bar's fields have no lock, so its setters belong on one thread.
 */
#include "ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Bytes.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/DirectoryEnumerator.h"

namespace host {

ProgressBar::ProgressBar()
    : enabled_(::isatty(2) == 1),
      clock_([] { return std::chrono::steady_clock::now(); }),
      write_([](const std::string& text) {
          std::fputs(text.c_str(), stderr);
          std::fflush(stderr);
      }) {}

ProgressBar::ProgressBar(Clock clock, Write write, int columns)
    : enabled_(true), clock_(std::move(clock)), write_(std::move(write)), columns_(columns) {}

// The root already ends in a slash; a second one would give a prefix that ordinary paths do not
// start with.
FolderShare::FolderShare(std::string folder, size_t firstLevel)
    : prefix_(folder == "/" ? folder : folder + "/"), firstLevel_(firstLevel) {}

// With firstLevel_ 4, paths under b, c and d of the folder put three names in seen_, so the share
// is (3 - 1) / 4 = 0.5. The set only grows, so the result cannot fall, and min() holds it at 1 if
// more names turn up than firstLevel_.
float FolderShare::reached(const std::string& path) {
    if (firstLevel_ > 0 && path.size() > prefix_.size() && path.rfind(prefix_, 0) == 0) {
        const size_t end = path.find('/', prefix_.size());
        seen_.insert(path.substr(prefix_.size(), end - prefix_.size()));
    }
    if (seen_.empty() || firstLevel_ == 0) return 0;
    return static_cast<float>(std::min(seen_.size() - 1, firstLevel_)) /
           static_cast<float>(firstLevel_);
}

void showWalkTally(ProgressBar& bar) {
    const platform::WalkTally t = platform::walkTally();
    bar.setItem("", static_cast<std::int64_t>(t.items), static_cast<std::int64_t>(t.bytes));
}

void ProgressBar::setLabel(std::string label) {
    label_ = std::move(label);
}

void ProgressBar::setFraction(float fraction) {
    fraction_ = fraction;
    draw();
}

void ProgressBar::setItem(const std::string& path, std::int64_t items, std::int64_t bytes) {
    if (items < items_) return;  // a count posted before one already shown
    path_ = path;
    items_ = items;
    bytes_ = bytes;
    draw();
}

void ProgressBar::clear() {
    if (enabled_ && drawn_) write_("\r\033[K");
    drawn_ = false;
}

std::string ProgressBar::line(const std::string& label, float fraction, std::int64_t items,
                              std::int64_t bytes, const std::string& path, int columns) {
    const int width = 30;
    // A fraction that is not finite shows as 0, since casting NaN to int is undefined.
    float f = std::isfinite(fraction) ? std::min(std::max(fraction, 0.0f), 1.0f) : 0.0f;
    int filled = static_cast<int>(f * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    char head[64];
    std::snprintf(head, sizeof head, "[%s] %3d%% ", bar.c_str(), static_cast<int>(f * 100));
    std::string text = label.empty() ? head : label + " " + head;
    if (items > 0) {
        text += std::to_string(items) + (items == 1 ? " item" : " items");
        if (bytes > 0) text += ", " + shortBytes(bytes);
        text += "  ";
    }
    if (static_cast<int>(text.size()) >= columns)
        return text.substr(0, static_cast<size_t>(columns));
    // One column stays free. With label "scan", no items and 80 columns the text takes 43, so room
    // is 36 and a path of 50 characters becomes "..." and its last 33.
    int room = columns - static_cast<int>(text.size()) - 1;
    if (room < 4) return text;
    if (static_cast<int>(path.size()) > room)
        return text + "..." + path.substr(path.size() - static_cast<size_t>(room - 3));
    return text + path;
}

void ProgressBar::draw() {
    if (!enabled_) return;
    auto now = clock_();
    // A skipped redraw keeps the stored values for the next one. The first draw, and the first
    // after clear(), does not wait.
    if (drawn_ && now - last_ < kInterval) return;
    last_ = now;
    int columns = columns_;
    struct winsize ws;
    if (columns <= 0) columns = ::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    write_("\r" + line(label_, fraction_, items_, bytes_, path_, columns) + "\033[K");
    drawn_ = true;
}

std::function<void(const std::string& path, std::int64_t size)> countedProgress(CountedProgress f) {
    struct Counts {
        std::atomic<long long> items{0}, bytes{0}, last{0};
    };
    auto counts = std::make_shared<Counts>();
    return [f, counts](const std::string& path, std::int64_t size) {
        const long long items = ++counts->items;
        const long long bytes = counts->bytes += size;
        if (platform::isMainThread()) return f(path, items, bytes);
        long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        long long before = counts->last.load();
        // Of several threads that read the same last time, only the one whose exchange succeeds
        // posts; the calls of the others are still counted above.
        if (now - before < ProgressBar::kInterval.count() ||
            !counts->last.compare_exchange_strong(before, now))
            return;
        platform::DispatchQueue::main().async([f, path, items, bytes] { f(path, items, bytes); });
    };
}

}  // namespace host

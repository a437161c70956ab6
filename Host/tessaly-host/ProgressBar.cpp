#include "ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace host {

ProgressBar::ProgressBar() : enabled_(::isatty(2) == 1) {}

void ProgressBar::setLabel(std::string label) {
    label_ = std::move(label);
}

void ProgressBar::setFraction(float fraction) {
    fraction_ = fraction;
    draw(true);
}

void ProgressBar::setPath(const std::string& path) {
    path_ = path;
    draw(false);
}

void ProgressBar::clear() {
    if (enabled_ && drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
}

void ProgressBar::draw(bool force) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    int columns = 80;
    struct winsize ws;
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
    const int width = 30;
    float f = std::isfinite(fraction_) ? std::min(std::max(fraction_, 0.0f), 1.0f) : 0.0f;
    int filled = static_cast<int>(f * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    char head[64];
    std::snprintf(head, sizeof head, "[%s] %3d%% ", bar.c_str(), static_cast<int>(f * 100));
    std::string line = label_.empty() ? head : label_ + " " + head;
    int room = columns - static_cast<int>(line.size()) - 1;
    std::string path = path_;
    if (room < 4) {
        path.clear();
    } else if (static_cast<int>(path.size()) > room) {
        path = "..." + path.substr(path.size() - static_cast<size_t>(room - 3));
    }
    std::fprintf(stderr, "\r%s%s\033[K", line.c_str(), path.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace host

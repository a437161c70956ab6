#pragma once
// The host's one progress bar: a line on standard error with a label, the fraction and the
// current path, redrawn in place and drawn only on a terminal.

#include <chrono>
#include <string>

namespace host {

class ProgressBar {
  public:
    ProgressBar();

    void setLabel(std::string label);
    void setFraction(float fraction);
    // Paths come faster than a terminal can show them: at most one is drawn in 50 ms.
    void setPath(const std::string& path);
    void clear();

  private:
    void draw(bool force);

    bool enabled_;
    bool drawn_ = false;
    float fraction_ = 0;
    std::string label_;
    std::string path_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace host

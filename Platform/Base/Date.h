#pragma once
// A point in time (seconds since 1970, sub-second precision), the wall clock behind
// Date::now() (replaceable in tests) and local-time formatting.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class Date {
public:
    Date() : seconds_(0) {}  // 1970-01-01 00:00:00 UTC
    explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}

    static Date now();  // through the current clock
    static Date distantPast() { return Date(-62135769600.0); }
    static Date distantFuture() { return Date(64092211200.0); }

    double timeIntervalSince1970() const { return seconds_; }
    double timeIntervalSince(const Date& other) const { return seconds_ - other.seconds_; }
    Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;

private:
    double seconds_;
};

// The wall clock. Tests install a function returning a fixed or stepped time.
using WallClock = std::function<Date()>;
void setWallClock(WallClock clock);  // an empty function restores the system clock
Date systemNow();

// Formats in the system time zone with Western digits. Supports the fields yyyy, yy, MM, M,
// dd, d, HH, H, hh, h, mm, m, ss, s, SSS, a and quoted literals ('T').
std::string formatLocal(const Date& date, const std::string& format = "yyyy-MM-dd HH:mm:ss");

// ISO 8601 in UTC with milliseconds, "2026-12-15T03:27:19.000Z".
std::string iso8601(const Date& date);
// The same text written into `out`, for writers of many dates; its length.
size_t iso8601(const Date& date, char (&out)[40]);

}  // namespace platform

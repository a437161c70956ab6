/*
 * Supplies the current time through a replaceable clock and turns times into text, local by
 * pattern or UTC in ISO 8601. Both formatters first split the time into whole seconds and
 * milliseconds. Local fields come from the C library, while the ISO path works out the date by
 * arithmetic and uses gmtime_r only outside years 1 to 9999. The last ISO second written is kept
 * per thread.
 */
#include "Platform/Base/Date.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Platform/Base/Guarded.h"

namespace platform {
namespace {

Guarded<WallClock>& clockStorage() {
    static Guarded<WallClock> c;
    return c;
}

// Rounded to the nearest millisecond: a time kept in milliseconds (1700000000.123) is not
// exact in binary and would otherwise show one millisecond early.
void splitSeconds(double seconds, std::time_t& whole, int& millis) {
    const double total = std::round(seconds * 1000.0);
    // Below this bound, just under 2^53, a double holds every whole millisecond exactly and the
    // cast fits.
    if (std::isfinite(total) && std::fabs(total) < 9.0e15) {
        const auto ms = static_cast<long long>(total);
        long long w = ms / 1000, rest = ms % 1000;
        // Division truncates toward zero, so times before 1970 borrow a second: -1.5 s is -1500
        // ms, giving -1 and -500, then -2 and 500.
        if (rest < 0) {
            rest += 1000;
            --w;
        }
        whole = static_cast<std::time_t>(w);
        millis = static_cast<int>(rest);
        return;
    }
    double fl = std::floor(seconds);
    whole = static_cast<std::time_t>(fl);
    millis = 0;
}

// Scans stamp every entry: without an installed clock, now() takes no lock.
std::atomic<bool>& clockInstalled() {
    static std::atomic<bool> installed{false};
    return installed;
}

}  // namespace

Date systemNow() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return Date(std::chrono::duration<double>(t).count());
}

void setWallClock(WallClock clock) {
    clockStorage().with([&](WallClock& installed) {
        // The flag is set under the same lock as the clock, so two concurrent installs cannot
        // leave them disagreeing. It must be read from the argument before the move below empties
        // it.
        clockInstalled().store(static_cast<bool>(clock), std::memory_order_release);
        installed = std::move(clock);
    });
}

Date Date::now() {
    if (!clockInstalled().load(std::memory_order_acquire)) return systemNow();
    WallClock c = clockStorage().get();
    // The clock may have been removed since the flag was read, hence the second test. It runs as a
    // copy, outside the lock, so a clock function may itself install another one.
    return c ? c() : systemNow();
}

std::string formatLocal(const Date& date, const std::string& format) {
    std::time_t whole;
    int millis;
    splitSeconds(date.timeIntervalSince1970(), whole, millis);
    std::tm tm{};
    localtime_r(&whole, &tm);
    std::string out;
    char buf[16];
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        // Quoted text is copied as it stands; a quote left open runs to the end of the pattern,
        // and an empty pair adds nothing.
        if (c == '\'') {
            size_t j = format.find('\'', i + 1);
            if (j == std::string::npos) j = format.size();
            out.append(format, i + 1, j - i - 1);
            i = j + 1;
            continue;
        }
        // The length of the run is the field's minimum width: in March "MM" gives 03 and "M" gives
        // 3.
        size_t n = 1;
        while (i + n < format.size() && format[i + n] == c) ++n;
        auto num = [&](int v, int width) {
            std::snprintf(buf, sizeof buf, "%0*d", width, v);
            out += buf;
        };
        switch (c) {
            case 'y':
                if (n == 2) num((tm.tm_year + 1900) % 100, 2);
                else num(tm.tm_year + 1900, static_cast<int>(n < 4 ? 1 : n));
                break;
            case 'M': num(tm.tm_mon + 1, static_cast<int>(n)); break;
            case 'd': num(tm.tm_mday, static_cast<int>(n)); break;
            case 'H': num(tm.tm_hour, static_cast<int>(n)); break;
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            case 'h': num(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, static_cast<int>(n)); break;
            case 'm': num(tm.tm_min, static_cast<int>(n)); break;
            case 's': num(tm.tm_sec, static_cast<int>(n)); break;
            case 'S': num(millis, 3); break;
            case 'a': out += tm.tm_hour < 12 ? "AM" : "PM"; break;
            default: out.append(n, c); break;
        }
        i += n;
    }
    return out;
}

size_t iso8601(const Date& date, char (&out)[40]) {
    std::time_t whole;
    int millis;
    splitSeconds(date.timeIntervalSince1970(), whole, millis);
    // The civil date of the day by arithmetic, for years 1 to 9999 (the proleptic Gregorian
    // calendar gmtime keeps): gmtime takes the time-zone lock on every call, and a large tree
    // has a date per entry.
    constexpr std::int64_t kFirstDay = -719162, kLastDay = 2932896;  // 0001-01-01, 9999-12-31
    // Rounds down for negative times too: second -1 gives (-1 - 86399) / 86400 = -1, the day
    // before the epoch.
    const std::int64_t day = (whole >= 0 ? whole : whole - 86399) / 86400;
    // The records of one scan mostly share their second: its text is kept per thread.
    constexpr size_t kSecondText = 20;  // "yyyy-MM-ddTHH:mm:ss."
    thread_local std::time_t lastWhole = 0;
    thread_local char lastText[kSecondText] = {};
    auto withMillis = [&out, millis](char* p) {
        p[0] = static_cast<char>('0' + millis / 100);
        p[1] = static_cast<char>('0' + millis / 10 % 10);
        p[2] = static_cast<char>('0' + millis % 10);
        p[3] = 'Z';
        p[4] = 0;
        return static_cast<size_t>(p + 4 - out);
    };
    // The text test tells an unfilled cache from a real hit, since lastWhole starts at 0, which is
    // also the epoch's own second.
    if (lastText[0] != 0 && whole == lastWhole) {
        std::memcpy(out, lastText, kSecondText);
        return withMillis(out + kSecondText);
    }
    std::tm tm{};
    if (day >= kFirstDay && day <= kLastDay) {
        const std::int64_t second = whole - day * 86400;
        // Counting years from 1 March puts the leap day last. The first accepted day gives 306, so
        // nothing below divides a negative number. Day 0 gives 719468: era 4, day 135080 of it,
        // year 369, day 306 of that year, month 10 from March, which is 1 January 1970.
        const std::int64_t z = day + 719468;  // days since 0000-03-01
        const std::int64_t era = z / 146097;
        const std::int64_t dayOfEra = z - era * 146097;
        // Takes out the leap days before dividing by 365: day 1460, a 29 February, gives 1459 /
        // 365 = 3 and stays in year 3.
        const std::int64_t yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
        const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
        // January and February close the March-based year, so they belong to the next calendar
        // year.
        tm.tm_year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
        tm.tm_mon = static_cast<int>(month - 1);
        tm.tm_mday = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
        tm.tm_hour = static_cast<int>(second / 3600);
        tm.tm_min = static_cast<int>(second / 60 % 60);
        tm.tm_sec = static_cast<int>(second % 60);
    } else {
        gmtime_r(&whole, &tm);
    }
    const int year = tm.tm_year + 1900;
    // A sign or a fifth digit would break the fixed columns below and overrun the cached 20
    // characters.
    if (year < 0 || year > 9999) {
        int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
        // snprintf reports the length it wanted, so the result is capped at what the buffer holds.
        return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof out - 1);
    }
    // Digits by hand: a printf per date is most of the cost of writing a large tree.
    char* p = out;
    auto digits = [&p](int v, int width) {
        for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
        p += width;
    };
    digits(year, 4);
    *p++ = '-';
    digits(tm.tm_mon + 1, 2);
    *p++ = '-';
    digits(tm.tm_mday, 2);
    *p++ = 'T';
    digits(tm.tm_hour, 2);
    *p++ = ':';
    digits(tm.tm_min, 2);
    *p++ = ':';
    digits(tm.tm_sec, 2);
    *p++ = '.';
    // Saved while the text ends at the dot, so a later hit can add its own milliseconds.
    lastWhole = whole;
    std::memcpy(lastText, out, kSecondText);
    return withMillis(p);
}

std::string iso8601(const Date& date) {
    char buf[40];
    // The call fills buf while the arguments are evaluated, before the string's constructor reads
    // it.
    return std::string(buf, iso8601(date, buf));
}

}  // namespace platform

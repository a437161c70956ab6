#pragma once
// Sizes as people read them, in powers of 1000.

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

// "999 B", "1.5 KB", "3.4 MB" and so on.
inline std::string shortBytes(std::int64_t n) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace host

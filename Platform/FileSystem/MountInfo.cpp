/*
 * Turns mount table text into records of mount point, source and type. Each line is split at
 * blanks first and its escapes decoded afterwards, so an escaped blank inside a path cannot break
 * a field apart. Lines that do not parse are left out of the result without an error.
 */
#include "Platform/FileSystem/MountInfo.h"

#include <sstream>

namespace platform {

namespace {

// mountinfo writes blanks, tabs, line breaks and backslashes as \ooo.
std::string decodeField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit ends at 3 so that the value fits a byte: \040 gives 0 * 64 + 4 * 8 + 0 =
        // 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

std::optional<MountedVolume> parseMountInfoLine(const std::string& line) {
    // id parent major:minor root mount-point options [optional fields] - type source super
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) fields.push_back(f);
    if (fields.size() < 7) return std::nullopt;
    // Fields 0 to 5 are fixed, so the search starts behind them; with one optional field the dash
    // is at 7 and the type at 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) return std::nullopt;
    MountedVolume v;
    v.mountPoint = decodeField(fields[4]);
    v.fileSystemType = decodeField(fields[dash + 1]);
    v.device = decodeField(fields[dash + 2]);
    if (v.mountPoint.empty() || v.mountPoint.front() != '/') return std::nullopt;
    return v;
}

std::vector<MountedVolume> parseMountInfo(const std::string& text) {
    std::vector<MountedVolume> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto v = parseMountInfoLine(line)) out.push_back(std::move(*v));
    return out;
}

}  // namespace platform

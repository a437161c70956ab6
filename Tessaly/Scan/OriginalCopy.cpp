#include "Tessaly/Scan/OriginalCopy.h"

#include <algorithm>
#include <string_view>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Imaging/ImageDecoder.h"
#include "Platform/Text/Text.h"

namespace tessaly::original_copy {
namespace {

std::size_t components(const std::string& path) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++count;
    return count;
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names a copy's name would have without its mark (lower case in the user's locale): " copy",
// " copy N", " (N)", "-N", " N" and "_copy" before the extension, "copy of " before the name.
std::vector<std::string> withoutCopyMark(const std::string& lowered) {
    const std::size_t dot = lowered.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? lowered.substr(0, dot) : lowered;
    const std::string extension = hasExtension ? lowered.substr(dot) : "";
    std::vector<std::string> out;
    auto add = [&](std::size_t stemLength) {
        if (stemLength > 0) out.push_back(stem.substr(0, stemLength) + extension);
    };
    auto endsWith = [&](std::string_view tail) {
        return stem.size() > tail.size() && stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(" copy")) add(stem.size() - 5);
    if (endsWith("_copy")) add(stem.size() - 5);
    // A number after " copy ", " ", "-" or inside " (...)".
    std::size_t digits = stem.size();
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    if (digits < stem.size() && digits > 0) {
        const std::string_view head(stem.data(), digits);
        if (head.ends_with(" copy ")) add(digits - 6);
        if (head.back() == ' ' || head.back() == '-') add(digits - 1);
    }
    if (stem.size() > 3 && stem.back() == ')') {
        const std::size_t open = stem.rfind(" (");
        if (open != std::string::npos &&
            isDigits(std::string_view(stem).substr(open + 2, stem.size() - open - 3)))
            add(open);
    }
    if (lowered.rfind("copy of ", 0) == 0 && lowered.size() > 8) out.push_back(lowered.substr(8));
    return out;
}

// What the rule weighs of one copy.
struct KeepFacts {
    bool pairCopy = false;
    std::int64_t size = 0;
    std::uint64_t pixels = 0;
    std::size_t depth = 0;
    bool copyMark = false;
    std::optional<std::int64_t> born;
    std::int64_t modified = 0;
    std::string path;
};

// True when `a` is kept rather than `b`.
bool keptBefore(const KeepFacts& a, const KeepFacts& b) {
    // The pair's own copy stays with its pair.
    if (a.pairCopy != b.pairCopy) return a.pairCopy;
    if (a.pixels != b.pixels) return a.pixels > b.pixels;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.copyMark != b.copyMark) return !a.copyMark;
    // Pictures of as many pixels: the larger file is the one less recompressed.
    if (a.size != b.size) return a.size > b.size;
    if (a.born && b.born && *a.born != *b.born) return *a.born < *b.born;
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path < b.path;
}

// Each one's facts: its place, its name beside the others', its times now (the modification
// time as recorded where there is a record), its pixels for pictures.
void weigh(std::vector<KeepFacts>& facts, const std::vector<bool>& recordedModified,
           bool pictures) {
    std::vector<std::string> names;
    for (const auto& f : facts) {
        const std::string_view trimmed = platform::withoutTrailingSlash(f.path);
        names.push_back(platform::text::lowercasedInUserLocale(platform::lastComponent(trimmed)));
    }
    for (std::size_t i = 0; i < facts.size(); ++i) {
        KeepFacts& f = facts[i];
        // The copy nearest the top of its tree, not the one in "Old/" or "Backup/".
        f.depth = components(f.path);
        if (pictures) f.pixels = platform::imagePixelCount(f.path);
        // "report copy.pdf" beside "report.pdf": the one without the mark is the original.
        for (const std::string& base : withoutCopyMark(names[i]))
            for (std::size_t j = 0; j < names.size() && !f.copyMark; ++j)
                f.copyMark = j != i && names[j] == base;
        auto status = platform::statNoFollow(f.path);
        if (status && status->hasBirthTime) f.born = status->born.sinceEpochNanos();
        if (!recordedModified[i]) f.modified = status ? status->modified.sinceEpochNanos() : 0;
    }
}

}  // namespace

std::size_t originalOf(const std::vector<Candidate>& candidates, bool pictures) {
    std::vector<KeepFacts> facts;
    std::vector<bool> recorded;
    for (const auto& c : candidates) {
        KeepFacts& f = facts.emplace_back();
        f.path = c.path;
        f.size = c.size;
        f.pairCopy = c.pairCopy;
        f.modified = c.modified.value_or(0);
        recorded.push_back(c.modified.has_value());
    }
    weigh(facts, recorded, pictures);
    return static_cast<std::size_t>(std::min_element(facts.begin(), facts.end(), keptBefore) -
                                    facts.begin());
}

std::optional<std::string> originalPath(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    std::vector<Candidate> candidates;
    for (const auto& p : paths) candidates.emplace_back().path = p;
    return paths[originalOf(candidates, false)];
}

}  // namespace tessaly::original_copy

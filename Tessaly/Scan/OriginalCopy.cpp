#include "Tessaly/Scan/OriginalCopy.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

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
};

// The order of what is known without looking at the disk again: true when `a` comes first.
bool placedBefore(const KeepFacts& a, const KeepFacts& b) {
    // The pair's own copy stays with its pair.
    if (a.pairCopy != b.pairCopy) return a.pairCopy;
    if (a.pixels != b.pixels) return a.pixels > b.pixels;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.copyMark != b.copyMark) return !a.copyMark;
    // Pictures of as many pixels: the larger file is the one less recompressed.
    return a.size > b.size;
}

// True when `a` (at aPath) is kept rather than `b`, their times read.
bool keptBefore(const KeepFacts& a, const std::string& aPath, const KeepFacts& b,
                const std::string& bPath) {
    if (placedBefore(a, b) || placedBefore(b, a)) return placedBefore(a, b);
    if (a.born && b.born && *a.born != *b.born) return *a.born < *b.born;
    if (a.modified != b.modified) return a.modified < b.modified;
    return aPath < bPath;
}

}  // namespace

std::size_t originalOf(std::size_t count, const std::function<Candidate(std::size_t)>& candidate,
                       bool pictures) {
    // Facts without the paths: a deep tree's copies have paths of many kilobytes each.
    std::vector<KeepFacts> facts;
    std::unordered_set<std::string> names;
    std::vector<std::string> lowered;
    for (std::size_t i = 0; i < count; ++i) {
        const Candidate c = candidate(i);
        KeepFacts& f = facts.emplace_back();
        f.size = c.size;
        f.pairCopy = c.pairCopy;
        // The copy nearest the top of its tree, not the one in "Old/" or "Backup/".
        f.depth = components(c.path);
        if (pictures) f.pixels = platform::imagePixelCount(c.path);
        const std::string_view trimmed = platform::withoutTrailingSlash(c.path);
        lowered.push_back(platform::text::lowercasedInUserLocale(platform::lastComponent(trimmed)));
        names.insert(lowered.back());
    }
    if (facts.empty()) return 0;
    // "report copy.pdf" beside "report.pdf": the one without the mark is the original (a name
    // without its mark is never the name itself).
    for (std::size_t i = 0; i < facts.size(); ++i)
        for (const std::string& base : withoutCopyMark(lowered[i]))
            if (names.count(base)) facts[i].copyMark = true;
    // Times only for the copies still level: a look at a deep path costs a step per component.
    const KeepFacts lead = *std::min_element(facts.begin(), facts.end(), placedBefore);
    std::size_t best = facts.size();
    std::string bestPath;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (placedBefore(lead, facts[i])) continue;
        const Candidate c = candidate(i);
        KeepFacts& f = facts[i];
        auto status = platform::statNoFollow(c.path);
        if (status && status->hasBirthTime) f.born = status->born.sinceEpochNanos();
        f.modified = c.modified.value_or(status ? status->modified.sinceEpochNanos() : 0);
        if (best == facts.size() || keptBefore(f, c.path, facts[best], bestPath)) {
            best = i;
            bestPath = c.path;
        }
    }
    return best;
}

std::optional<std::string> originalPath(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    return paths[originalOf(
        paths.size(),
        [&](std::size_t i) {
            Candidate c;
            c.path = paths[i];
            return c;
        },
        false)];
}

}  // namespace tessaly::original_copy

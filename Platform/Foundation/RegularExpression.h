#pragma once
// Regular expressions with ICU's engine and syntax. Texts are UTF-8; matching runs over the
// whole text in UTF-16 and every offset handed out is a byte offset into the UTF-8 input.
// A compiled expression is immutable and may be used from several threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class RegularExpression {
  public:
    enum Options : unsigned {
        caseInsensitive = 1u << 0,
        dotMatchesLineSeparators = 1u << 1,
        anchorsMatchLines = 1u << 2,
    };

    struct Match {
        size_t location = 0;  // byte offset of the whole match
        size_t length = 0;    // bytes
        // (location, length) in bytes per group: groups[0] is the whole match, groups[i]
        // capture group i; nullopt for a group that took no part in the match.
        std::vector<std::optional<std::pair<size_t, size_t>>> groups;
    };

    // nullopt when the pattern does not compile (an empty pattern does not).
    static std::optional<RegularExpression> make(std::string_view pattern, unsigned options = 0);

    const std::string& pattern() const;
    unsigned options() const;
    size_t numberOfCaptureGroups() const;

    std::vector<Match> matches(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    // The text each whole match covers, in order.
    std::vector<std::string> matchedSubstrings(std::string_view text) const;
    // Every match replaced by the template ($0..$n, ${name}, "\" escapes the next character).
    // A template naming a group the pattern lacks leaves the text unchanged.
    std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;

  private:
    struct Impl;
    explicit RegularExpression(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace platform

#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The regular expressions of the usage probe: Perl-like syntax with Unicode-aware \d, \s and \b,
// compiled once and shared read-only by every thread.
namespace kestrelon::claude_code::detail {

// One match: the whole match is group 0. A group that took no part has no text.
class PatternMatch {
public:
    PatternMatch(std::string_view subject,
                 std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans)
        : subject_(subject), spans_(std::move(spans)) {}

    bool took_part(std::size_t group) const { return group < spans_.size() && spans_[group].has_value(); }
    // The group's text, empty when it took no part.
    std::string_view group(std::size_t group) const;
    std::size_t begin() const { return spans_[0]->first; }
    std::size_t end() const { return spans_[0]->second; }

private:
    std::string_view subject_;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans_;
};

class Pattern {
public:
    // A pattern that does not compile is a fault of this program: it stops the process with
    // "valid Claude usage pattern". Text that is not UTF-8 simply never matches there.
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The leftmost match at or after byte `start`.
    std::optional<PatternMatch> find(std::string_view subject, std::size_t start = 0) const;

    // Every match left to right, without overlap.
    std::vector<PatternMatch> find_all(std::string_view subject) const;

    // Every match replaced by what `replacement` makes of it.
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const PatternMatch&)>& replacement) const;

private:
    void* code_;  // pcre2_code_8
};

}  // namespace kestrelon::claude_code::detail

#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::app_update {

// A Semantic Versioning 2.0.0 version.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    std::string build;                     // after "+", without it; empty when there is none

    bool operator==(const SemanticVersion&) const = default;
};

// Reads a release's version: leading lower-case letters v are dropped (an upper-case V is not),
// the rest must be MAJOR.MINOR.PATCH[-pre-release][+build] with no leading zeros in numbers.
// Error: "Invalid application version <text>: <what is wrong>", <text> as given.
std::expected<SemanticVersion, std::string> parse_update_version(std::string_view text);

// Version precedence: major, minor and patch as numbers, then the pre-release (none ranks above
// any). Build metadata takes no part, so "0.1.29+5" and "0.1.29" are the same release; the check
// and the updater both order releases by this one rule.
std::strong_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right);

// Whether `candidate` is a later release than `running`.
bool is_newer_release(const SemanticVersion& candidate, const SemanticVersion& running);

}  // namespace kestrelon::app_update

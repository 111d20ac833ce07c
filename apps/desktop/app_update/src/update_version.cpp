/*
 * Parses version texts into numbers, pre-release identifiers and build metadata, and orders them
 * by semantic-version precedence. parse_update_version strips leading "v" letters and hands the
 * rest to parse_semver, which cuts the text from the back: build first, then pre-release, then the
 * three numbers. The comparison relies on what the parser enforces, above all that numeric
 * pre-release identifiers carry no leading zeros.
 */
#include "kestrelon/app_update/update_version.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kestrelon::app_update {
namespace {

// ASCII ranges are spelled out so that the locale plays no part; a byte of a multi-byte UTF-8
// character is refused.
bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::uint64_t, std::string> read_number(std::string_view text, std::string_view part) {
    if (text.empty())
        return std::unexpected("empty " + std::string(part) + " version number");
    if (!all_digits(text))
        return std::unexpected("unexpected character in " + std::string(part) + " version number");
    if (text.size() > 1 && text.front() == '0')
        return std::unexpected("invalid leading zero in " + std::string(part) + " version number");
    // The text is known to be digits only, so overflow is what can still fail here:
    // 18446744073709551616 is one too large.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected("value of " + std::string(part) + " version number exceeds u64::MAX");
    return value;
}

// Empty parts are kept for the caller to reject: "1..2" gives "1", "" and "2", and an empty text
// gives one empty part. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view text,
                                                                      std::string_view what,
                                                                      bool numeric_rule) {
    std::vector<std::string> identifiers;
    for (std::string_view identifier : split_dots(text)) {
        if (identifier.empty())
            return std::unexpected("empty identifier segment in " + std::string(what));
        if (!std::ranges::all_of(identifier, is_identifier_char))
            return std::unexpected("unexpected character in " + std::string(what));
        // Pre-release "01" is refused but "0" and "01a" pass. Build metadata is read with
        // numeric_rule off, so "+001" is valid there.
        if (numeric_rule && all_digits(identifier) && identifier.size() > 1 && identifier.front() == '0')
            return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
        identifiers.emplace_back(identifier);
    }
    return identifiers;
}

std::expected<SemanticVersion, std::string> parse_semver(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty string, expected a semver version"));
    SemanticVersion version;
    // Build metadata goes first because it may contain dashes: in "1.0.0+a-b" the dash must not
    // start a pre-release. A second plus lands in the build text and is refused as a character.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = read_identifiers(text.substr(plus + 1), "build metadata", false);
        if (!build)
            return std::unexpected(build.error());
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = read_identifiers(text.substr(dash + 1), "pre-release", true);
        if (!pre)
            return std::unexpected(pre.error());
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto numbers = split_dots(text);
    if (numbers.size() != 3)
        return std::unexpected(std::string("expected MAJOR.MINOR.PATCH"));
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = read_number(numbers[i], names[i]);
        if (!number)
            return std::unexpected(number.error());
        *fields[i] = *number;
    }
    return version;
}

std::strong_ordering compare_identifier(std::string_view left, std::string_view right) {
    const bool left_numeric = all_digits(left);
    const bool right_numeric = all_digits(right);
    if (left_numeric && right_numeric) {
        // No leading zeros, so the longer number is the larger one.
        if (left.size() != right.size())
            return left.size() <=> right.size();
        // At equal length, text order is numeric order. Comparing text also handles identifiers
        // too large for 64 bits.
        return left.compare(right) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, so "1.0.0-9" comes before "1.0.0-a".
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_update_version(std::string_view text) {
    std::string_view rest = text;
    // "v0.1.30" and "vv0.1.30" both read as 0.1.30; a capital V stays and fails the parse.
    while (!rest.empty() && rest.front() == 'v')
        rest.remove_prefix(1);
    auto version = parse_semver(rest);
    if (!version)
        return std::unexpected("Invalid application version " + std::string(text) + ": " + version.error());
    return version;
}

// Build metadata takes no part, so 0.1.30+build.7 and 0.1.30 compare as equal.
std::strong_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right) {
    if (auto order = left.major <=> right.major; order != 0)
        return order;
    if (auto order = left.minor <=> right.minor; order != 0)
        return order;
    if (auto order = left.patch <=> right.patch; order != 0)
        return order;
    // A release outranks its own pre-releases: 1.0.0-rc.1 is less than 1.0.0. If the right side
    // has a pre-release here, the left one must be empty and is therefore greater.
    if (left.pre_release.empty() || right.pre_release.empty())
        return right.pre_release.size() == 0
                   ? (left.pre_release.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
                   : std::strong_ordering::greater;
    const std::size_t shared = std::min(left.pre_release.size(), right.pre_release.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (auto order = compare_identifier(left.pre_release[i], right.pre_release[i]); order != 0)
            return order;
    }
    // With all shared identifiers equal, the longer list wins: "alpha" comes before "alpha.1".
    return left.pre_release.size() <=> right.pre_release.size();
}

// Strictly greater, so the running version itself and older ones are not offered.
bool is_newer_release(const SemanticVersion& candidate, const SemanticVersion& running) {
    return compare_precedence(candidate, running) == std::strong_ordering::greater;
}

}  // namespace kestrelon::app_update

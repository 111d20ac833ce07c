#include "pattern.hpp"

#include <cstdio>
#include <cstdlib>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kestrelon::claude_code::detail {

namespace {

pcre2_code* as_code(void* code) {
    return static_cast<pcre2_code*>(code);
}

}  // namespace

std::string_view PatternMatch::group(std::size_t index) const {
    if (!took_part(index))
        return {};
    const auto [begin, end] = *spans_[index];
    return subject_.substr(begin, end - begin);
}

Pattern::Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code_ == nullptr) {
        std::fputs("valid Claude usage pattern\n", stderr);
        std::abort();
    }
}

Pattern::~Pattern() {
    pcre2_code_free(as_code(code_));
}

std::optional<PatternMatch> Pattern::find(std::string_view subject, std::size_t start) const {
    if (start > subject.size())
        return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
    if (data == nullptr)
        return std::nullopt;
    const int result = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), start, 0, data, nullptr);
    std::optional<PatternMatch> match;
    if (result > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        const auto pairs = pcre2_get_ovector_count(data);
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans(pairs);
        for (std::uint32_t i = 0; i < pairs && i < static_cast<std::uint32_t>(result); ++i) {
            if (ovector[2 * i] != PCRE2_UNSET)
                spans[i] = std::pair<std::size_t, std::size_t>{ovector[2 * i], ovector[2 * i + 1]};
        }
        match.emplace(subject, std::move(spans));
    }
    pcre2_match_data_free(data);
    return match;
}

std::vector<PatternMatch> Pattern::find_all(std::string_view subject) const {
    std::vector<PatternMatch> matches;
    std::size_t start = 0;
    while (auto match = find(subject, start)) {
        // An empty match moves on by one byte; PCRE2 in UTF mode skips to the next character.
        start = match->end() > match->begin() ? match->end() : match->end() + 1;
        matches.push_back(std::move(*match));
        if (start > subject.size())
            break;
    }
    return matches;
}

std::string Pattern::replace_all(std::string_view subject,
                                 const std::function<std::string(const PatternMatch&)>& replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const auto& match : find_all(subject)) {
        out.append(subject.substr(copied, match.begin() - copied));
        out += replacement(match);
        copied = match.end();
    }
    out.append(subject.substr(copied));
    return out;
}

}  // namespace kestrelon::claude_code::detail

/*
 * Builds one-line diagnostic entries, masks credentials in them and appends them to a log file
 * that is rotated by size. Level, category and field keys pass through sanitize_log_label; the
 * message and text values pass through redact_log_text and are then quoted. write_entry holds one
 * lock while it formats, rotates and appends. A failure on the way to the file goes to the error
 * sink as a redacted line and is not returned to the caller. Redaction works on plain text in a
 * fixed order, because later steps rely on what earlier ones have already replaced.
 */
#include "kestrelon/desktop/diagnostic_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/platform/write_all.hpp"
#include "unicode_text.hpp"

namespace kestrelon::desktop {

namespace utf8 = platform::utf8;

namespace {

// Both limits count decoded characters, not bytes, so a label of 64 characters can take up to 256
// bytes of UTF-8.
constexpr std::size_t kMaximumLabelCharacters = 64;
constexpr std::size_t kMaximumTextCharacters = 4000;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedWebhook = "[REDACTED_WEBHOOK]";

// The custom-bot webhook URLs of the two chat services teams send notifications to.
constexpr std::array<std::string_view, 2> kWebhookPrefixes{
    "https://open.feishu.cn/open-apis/bot/v2/hook/",
    "https://open.larksuite.com/open-apis/bot/v2/hook/",
};

// "x-api-key" needs no marker of its own: "api-key" finds it, as "token" finds "x-token".
constexpr std::array<std::string_view, 13> kValueMarkers{
    "bearer ",        "token=",         "token:",   "secret=",  "secret:",   "x-token=",  "x-token:",
    "authorization=", "authorization:", "api-key=", "api-key:", "password=", "password:",
};

// Authorization schemes whose credential is one word after the scheme word. "Bearer" is not here:
// the "bearer " marker masks its credential wherever it stands.
constexpr std::array<std::string_view, 3> kCredentialSchemes{"basic", "negotiate", "ntlm"};

// Field keys whose values are never written, matched inside the key's normal form.
constexpr std::array<std::string_view, 6> kSecretKeyWords{
    "token", "secret", "password", "authorization", "webhook", "credential",
};

// JSON members whose string values are masked in free text, matched at the end of the key.
constexpr std::array<std::string_view, 5> kSecretJsonKeyEndings{"token", "secret", "authorization",
                                                                "password", "api-key"};

// Needs at <= text.size(), since the subtraction is unsigned and would wrap to a huge number
// otherwise. The loop bound in find_ascii_ci keeps to this.
bool starts_with_ascii_ci(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.size() - at >= prefix.size() &&
           platform::ascii::iequals(text.substr(at, prefix.size()), prefix);
}

std::size_t find_ascii_ci(std::string_view text, std::string_view lower_marker, std::size_t from) {
    if (lower_marker.empty() || text.size() < lower_marker.size())
        return std::string_view::npos;
    for (std::size_t at = from; at + lower_marker.size() <= text.size(); ++at) {
        if (starts_with_ascii_ci(text, at, lower_marker))
            return at;
    }
    return std::string_view::npos;
}

bool ends_value(char32_t value) {
    return utf8::is_white_space(value) || value == U'"' || value == U'&' || value == U'\'' || value == U',' ||
           value == U';';
}

// Where a masked value ends: the first white space, quote, "&", "'", "," or ";" at or after `from`.
std::size_t value_end(std::string_view text, std::size_t from) {
    std::size_t at = from;
    while (at < text.size()) {
        const utf8::Decoded decoded = utf8::decode(text, at);
        if (decoded.length == 0) {
            // A byte that does not decode counts as part of the value, so broken UTF-8 inside a
            // secret cannot end the mask early.
            ++at;
            continue;
        }
        if (ends_value(decoded.value))
            break;
        at += decoded.length;
    }
    return at;
}

// Yes replaces the marker together with its value, as for webhook URLs. No keeps the marker, so
// "token=" still shows what was masked.
enum class IncludeMarker { No, Yes };

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at]))
        ++at;
    return at;
}

bool is_credential_scheme(std::string_view word) {
    const std::string lowered = platform::ascii::lower(word);
    for (std::string_view scheme : kCredentialSchemes) {
        if (lowered == scheme)
            return true;
    }
    return false;
}

// Byte offsets into the text, with end exclusive; start == end is an empty value.
struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The value after a marker that `redact_after_marker` replaces, for markers that name a header
// ("X-Token: abc") or an authorization value ("authorization=Basic abc").
Range masked_value(std::string_view text, std::string_view marker, Range plain) {
    // "X-Token: abc" carries its value after a blank, where the plain rule would mask nothing and
    // leave abc in the clear.
    Range value = plain;
    if (marker.back() == ':' && plain.end == plain.start && plain.start < text.size() &&
        is_blank(text[plain.start])) {
        const std::size_t word = skip_blanks(text, plain.start);
        value = Range{word, value_end(text, word)};
        // An empty plain range still gets the replacement inserted at its start. "token: ,x"
        // becomes "token:[REDACTED] ,x", and "Authorization: Bearer [REDACTED]" becomes
        // "Authorization:[REDACTED] Bearer [REDACTED]".
        if (value.end == value.start)
            return plain;
        // The scheme word of "Authorization: Bearer xyz" is left to the "bearer " marker, which
        // has already masked what follows it.
        if (platform::ascii::lower(text.substr(value.start, value.end - value.start)) == "bearer")
            return plain;
    }
    // "Authorization: Basic <credential>": the scheme word is harmless, the credential after it
    // is the secret.
    if (marker.starts_with("authorization") &&
        is_credential_scheme(text.substr(value.start, value.end - value.start))) {
        const std::size_t credential = skip_blanks(text, value.end);
        // The credential counts when at least one blank separates it from the scheme word and text
        // follows. "authorization=Basic abc" becomes "authorization=Basic [REDACTED]", while a
        // lone "authorization=basic" has the word itself masked.
        if (credential > value.end && credential < text.size())
            return Range{credential, value_end(text, credential)};
    }
    return value;
}

// Replaces the value after each match of the marker, editing the text in place. In "token=abc&x=1"
// the value spans 6 to 9, the text becomes "token=[REDACTED]&x=1", and the search resumes at 16,
// on the "&".
void redact_after_marker(std::string& text, std::string_view marker, std::string_view replacement,
                         IncludeMarker include) {
    std::size_t position = 0;
    for (;;) {
        const std::size_t match = find_ascii_ci(text, marker, position);
        if (match == std::string_view::npos)
            return;
        const std::size_t value_start = match + marker.size();
        Range range = masked_value(text, marker, Range{value_start, value_end(text, value_start)});
        if (include == IncludeMarker::Yes)
            range.start = match;
        text.replace(range.start, range.end - range.start, replacement);
        // Resuming behind the replacement keeps inserted text out of the search and guarantees
        // progress even when the masked range was empty.
        position = range.start + replacement.size();
        if (position >= text.size())
            return;
    }
}

// The end of the JSON string whose opening quote is at `open`: the index of its closing quote.
std::size_t json_string_end(std::string_view text, std::size_t open) {
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        if (text[at] == '\\') {
            // Steps over the escaped character, so the quote in \" does not end the string.
            ++at;
            continue;
        }
        if (text[at] == '"')
            return at;
    }
    return std::string_view::npos;
}

bool is_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_secret_json_key(std::string_view key) {
    const std::string lowered = platform::ascii::lower(key);
    for (std::string_view ending : kSecretJsonKeyEndings) {
        // Matching the end of the key takes in "accessToken" and "x-api-key" but leaves
        // "tokenCount" alone.
        if (lowered.ends_with(ending))
            return true;
    }
    return false;
}

// {"token":"abc"} and "authorization": "Bearer abc" in JSON texts: the string value goes.
void redact_json_members(std::string& text) {
    // Each quoted string is first taken as a possible key. It counts as one when its ending
    // matches and a colon and another quoted string follow; otherwise the scan goes on behind its
    // closing quote. Numbers, arrays and objects after a secret key are not replaced as a whole.
    std::size_t position = 0;
    for (;;) {
        const std::size_t open = text.find('"', position);
        if (open == std::string::npos)
            return;
        const std::size_t close = json_string_end(text, open);
        if (close == std::string::npos)
            return;
        position = close + 1;
        if (!is_secret_json_key(std::string_view(text).substr(open + 1, close - open - 1)))
            continue;
        std::size_t at = close + 1;
        while (at < text.size() && is_json_blank(text[at]))
            ++at;
        if (at >= text.size() || text[at] != ':')
            continue;
        ++at;
        while (at < text.size() && is_json_blank(text[at]))
            ++at;
        if (at >= text.size() || text[at] != '"')
            continue;
        const std::size_t value_close = json_string_end(text, at);
        // A value whose closing quote is missing, as in JSON that was cut off, is masked up to the
        // end of the text.
        const std::size_t value_stop = value_close == std::string::npos ? text.size() : value_close;
        text.replace(at + 1, value_stop - at - 1, kRedacted);
        // The last 1 skips the closing quote, which would otherwise be read as the opening of a
        // new string. For an unterminated value the position lies one past the text's length,
        // where find returns npos and the loop ends.
        position = at + 1 + kRedacted.size() + 1;
    }
}

// A space is written just before the next visible character, so leading and trailing white space
// vanish: "  a \t b " becomes "a b". Bytes that do not decode are copied unchanged.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const utf8::Decoded decoded = utf8::decode(text, at);
        const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
        if (decoded.length != 0 && utf8::is_white_space(decoded.value)) {
            pending_space = !out.empty();
        } else {
            if (pending_space)
                out += ' ';
            pending_space = false;
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = utf8::sequence_length(text, at);
        // An undecodable byte counts as one character, which also keeps the loop moving.
        at += length == 0 ? 1 : length;
        ++count;
    }
    return count;
}

std::string normal_key_form(std::string_view cleaned_key) {
    std::string out;
    for (char c : cleaned_key) {
        if (c == '_' || c == '-')
            continue;
        out += platform::ascii::lower(c);
    }
    return out;
}

// The word may stand anywhere in the key, and "_" and "-" are dropped first, so "web_hook" matches
// "webhook". This is wider than the rule for JSON members: "tokenCount" is masked here.
bool is_secret_field_key(std::string_view cleaned_key) {
    const std::string normal = normal_key_form(cleaned_key);
    for (std::string_view word : kSecretKeyWords) {
        if (normal.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string field_text(const nlohmann::json& value) {
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    // Strings are taken directly rather than through dump(), which would add JSON quotes and
    // escapes that quote_log_value would then escape again.
    if (value.is_string())
        return redact_log_text(value.get_ref<const std::string&>());
    std::string text;
    try {
        // dump() throws when a string nested in an array or object is not valid UTF-8. Catching it
        // keeps the rest of the entry.
        text = value.dump();
    } catch (const nlohmann::json::exception&) {
        return "[unavailable]";
    }
    return value.is_number() ? text : redact_log_text(text);
}

std::string path_with_suffix(const std::filesystem::path& path, unsigned index) {
    return path.string() + "." + std::to_string(index);
}

}  // namespace

// Repeats after partial writes and interrupted calls. Other errors, and a write of zero bytes,
// drop the rest of the line silently, as this sink has no further place to report to.
ErrorLineSink standard_error_sink() {
    return [](std::string_view line) {
        while (!line.empty()) {
            const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    };
}

void write_error_line(const ErrorLineSink& sink, std::string_view text) {
    if (!sink)
        return;
    // The line break is added after redaction, which would turn it into a space and strip it. An
    // empty sink turns error lines off.
    sink(redact_log_text(text) + "\n");
}

// Labels are written without quotes, so spaces, "=" and quotes must not survive: "user id" becomes
// "user_id". Each character yields some output, so the fallback applies when the text is empty,
// not when it holds nothing but odd characters.
std::string sanitize_log_label(std::string_view text, std::string_view fallback) {
    const std::string_view head = utf8::first_scalars(text, kMaximumLabelCharacters);
    std::string out;
    std::size_t at = 0;
    while (at < head.size()) {
        const utf8::Decoded decoded = utf8::decode(head, at);
        if (decoded.length == 0) {
            out += '_';
            ++at;
            continue;
        }
        if (decoded.value == U'-' || unicode::is_alphanumeric(decoded.value))
            out.append(head.substr(at, decoded.length));
        else
            out += '_';
        at += decoded.length;
    }
    return out.empty() ? std::string(fallback) : out;
}

std::string redact_log_text(std::string_view input) {
    std::string text(input);
    // Line breaks must become spaces before the markers run, because is_blank knows just space and
    // tab. Otherwise a value on the line after "X-Token:" would not be found.
    for (char& c : text) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    for (std::string_view prefix : kWebhookPrefixes)
        redact_after_marker(text, prefix, kRedactedWebhook, IncludeMarker::Yes);
    // "bearer " has to come first in the list, since masked_value leaves the word "Bearer" in
    // place and counts on the credential being masked by then. Overlapping markers such as
    // "token:" and "x-token:" do no harm: the replacement holds no value-ending character, so a
    // second pass replaces it with itself.
    for (std::string_view marker : kValueMarkers)
        redact_after_marker(text, marker, kRedacted, IncludeMarker::No);
    redact_json_members(text);
    text = collapse_white_space(text);
    // The limit applies to the masked and collapsed text. A cut result holds 4000 characters plus
    // the ellipsis.
    if (count_scalars(text) > kMaximumTextCharacters) {
        text = std::string(utf8::first_scalars(text, kMaximumTextCharacters));
        text += kEllipsis;
    }
    return text;
}

// Escapes backslashes as well as quotes, so a reader can tell an escaped quote from the closing
// one. Line breaks pass through unchanged; callers here hand in text that has gone through
// redaction or holds none.
std::string quote_log_value(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += '"';
    return out;
}

// The result is one of WARN, DEBUG, ERROR or INFO. "warning" gives WARN, and an unknown level such
// as "trace" gives INFO.
std::string map_page_log_level(std::string_view level) {
    std::string upper(level);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "WARN" || upper == "WARNING")
        return "WARN";
    if (upper == "DEBUG" || upper == "ERROR")
        return upper;
    return "INFO";
}

// Formats in UTC, independent of the local time zone: 1500 gives 1970-01-01T00:00:01.500Z.
std::string format_log_time(std::uint64_t unix_millis) {
    const std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(unix_millis % 1000));
    return buffer;
}

DiagnosticLogger::DiagnosticLogger(std::filesystem::path path, const platform::Clock& clock,
                                   ErrorLineSink error_sink, std::uint64_t maximum_file_bytes,
                                   unsigned retained_backups)
    : path_(std::move(path)),
      clock_(clock),
      error_sink_(std::move(error_sink)),
      maximum_file_bytes_(maximum_file_bytes),
      retained_backups_(retained_backups) {}

nlohmann::ordered_json DiagnosticLogger::info() const {
    nlohmann::ordered_json out;
    out["path"] = path_.string();
    out["maximumFileBytes"] = maximum_file_bytes_;
    out["retainedBackups"] = retained_backups_;
    return out;
}

std::string DiagnosticLogger::format_line(std::string_view level, std::string_view category,
                                          std::string_view message, const nlohmann::json& fields) const {
    // The map sorts fields by cleaned key, so their order in a line is stable. Keys that clean to
    // the same label, such as "a b" and "a_b", share one entry and the one visited later wins.
    // Fields that are not a JSON object are left out.
    std::map<std::string, std::string> field_texts;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            std::string cleaned = sanitize_log_label(key, "field");
            // The cleaned key is tested, so a secret key masks its value whatever type that value
            // has.
            std::string text = is_secret_field_key(cleaned) ? std::string(kRedacted) : field_text(value);
            field_texts.insert_or_assign(std::move(cleaned), std::move(text));
        }
    }
    std::string line = format_log_time(clock_.unix_millis());
    line += " level=" + unicode::to_upper(sanitize_log_label(level, "INFO"));
    line += " category=" + sanitize_log_label(category, "app");
    line += " message=" + quote_log_value(redact_log_text(message));
    for (const auto& [key, text] : field_texts)
        line += " " + key + "=" + quote_log_value(text);
    line += '\n';
    return line;
}

void DiagnosticLogger::write_entry(std::string_view level, std::string_view category,
                                   std::string_view message, const nlohmann::json& fields) {
    std::lock_guard guard(write_lock_);
    // The clock is read under the lock, so lines stand in the file in time order.
    append_line(format_line(level, category, message, fields));
}

// Expects write_lock_ to be held, as the size check, the rotation and the append must not
// interleave with those of another thread. The first reported failure ends the call, and the line
// may then be missing or incomplete in the file.
void DiagnosticLogger::append_line(const std::string& line) {
    auto fail = [this](const std::string& text) {
        write_error_line(error_sink_, "Kestrelon diagnostic logging failed: " + text);
    };
    std::error_code error;
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), error);
        if (error)
            return fail(error.message());
    }
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    // A missing file sets error and skips rotation. An empty file is not rotated either, so a line
    // longer than the limit is still written. With a limit of 1000 and 900 bytes in the file, a
    // line of 100 is appended and one of 101 rotates first.
    if (!error && size > 0 &&
        platform::saturating_add(std::uint64_t{size}, line.size()) > maximum_file_bytes_) {
        if (retained_backups_ == 0) {
            std::filesystem::remove(path_, error);
        } else {
            // Runs from the oldest backup down so that each target is free before its source
            // moves. With two backups, ".2" is removed, ".1" becomes ".2", and the current file
            // becomes ".1". A missing source is skipped.
            for (unsigned index = retained_backups_; index >= 1; --index) {
                const std::filesystem::path target = path_with_suffix(path_, index);
                const std::filesystem::path source =
                    index == 1 ? path_ : std::filesystem::path(path_with_suffix(path_, index - 1));
                std::filesystem::remove(target, error);
                if (!std::filesystem::exists(source, error))
                    continue;
                std::filesystem::rename(source, target, error);
                if (error)
                    return fail(error.message());
            }
        }
    }
    // Opened anew for each entry, so a file that was just rotated away is created again. Mode 0600
    // gives a new file to its owner alone.
    platform::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file)
        return fail(platform::system_error_text(errno));
    if (auto written = platform::write_all(file.get(), line); !written)
        return fail(written.error().message);
    // release() hands the descriptor over so the destructor does not close it a second time.
    // Closing by hand lets a write error that surfaces at close be reported; an interrupted close
    // is not treated as a failure.
    if (::close(file.release()) != 0 && errno != EINTR)
        return fail(platform::system_error_text(errno));
}

}  // namespace kestrelon::desktop

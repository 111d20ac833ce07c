#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::desktop {

inline constexpr std::uint64_t kMaximumLogFileBytes = 2'097'152;
inline constexpr unsigned kRetainedLogBackups = 4;

// Where standard-error lines go. The real one writes to file descriptor 2; tests collect them.
using ErrorLineSink = std::function<void(std::string_view line)>;
ErrorLineSink standard_error_sink();

// Writes one line to the sink after masking it with redact_log_text, so that nothing we print on
// standard error carries a secret the log would have hidden. The line feed is added here.
void write_error_line(const ErrorLineSink& sink, std::string_view text);

// The program's one log: one line per entry, secrets masked, rotated before it passes
// kMaximumLogFileBytes into kestrelon.log.1 .. .4. Logging never fails towards its caller: a write
// that cannot be done goes to standard error as "Kestrelon diagnostic logging failed: ..." and is
// dropped. Any thread may write; whole lines are written in the order the writers take the lock.
class DiagnosticLogger {
public:
    // Touches no file: folders and the file are made by the first write.
    DiagnosticLogger(std::filesystem::path path, const platform::Clock& clock,
                     ErrorLineSink error_sink = standard_error_sink(),
                     std::uint64_t maximum_file_bytes = kMaximumLogFileBytes,
                     unsigned retained_backups = kRetainedLogBackups);

    // `fields` contributes key=value pairs only when it is a JSON object.
    void write_entry(std::string_view level, std::string_view category, std::string_view message,
                     const nlohmann::json& fields = nullptr);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t maximum_file_bytes() const { return maximum_file_bytes_; }
    unsigned retained_backups() const { return retained_backups_; }

    // The `diagnostic_log_info` reply: {"path", "maximumFileBytes", "retainedBackups"} in this order.
    nlohmann::ordered_json info() const;

    // The line write_entry would append at this moment (without touching the file).
    std::string format_line(std::string_view level, std::string_view category, std::string_view message,
                            const nlohmann::json& fields) const;

private:
    void append_line(const std::string& line);

    std::filesystem::path path_;
    const platform::Clock& clock_;
    ErrorLineSink error_sink_;
    std::uint64_t maximum_file_bytes_;
    unsigned retained_backups_;
    std::mutex write_lock_;
};

// The cleaning steps, pure functions.

// At most the first 64 characters; letters and digits of any script and "-" stay, every other
// character becomes "_"; `fallback` for an empty text.
std::string sanitize_log_label(std::string_view text, std::string_view fallback);

// Masks secrets in a free text: line breaks become spaces; chat-bot webhook URLs become
// "[REDACTED_WEBHOOK]"; values after "bearer ", "token=", "token:", "secret=", "secret:",
// "x-token=", "x-token:", "authorization=", "authorization:", "api-key=", "api-key:",
// "password=", "password:" (any letter case) become "[REDACTED]"; a header form such as
// "X-Token: abc" masks the word after the blank; after "Authorization: Basic" (or Negotiate, NTLM)
// the credential is masked and the scheme word kept; string values of JSON members whose key ends
// in token, secret, authorization, password or api-key (any case) become "[REDACTED]"; white space
// runs become one space and the ends are trimmed; more than 4,000 characters are cut to 4,000 and
// "…". Never fails.
std::string redact_log_text(std::string_view text);

// Backslashes doubled, double quotes escaped, the whole wrapped in double quotes.
std::string quote_log_value(std::string_view text);

// The level of `write_diagnostic_log`: ASCII upper-cased, then "WARN"/"WARNING" → "WARN", "DEBUG",
// "ERROR"; everything else "INFO".
std::string map_page_log_level(std::string_view level);

// RFC 3339 UTC with milliseconds and "Z": 2025-03-04T05:06:07.089Z.
std::string format_log_time(std::uint64_t unix_millis);

}  // namespace kestrelon::desktop

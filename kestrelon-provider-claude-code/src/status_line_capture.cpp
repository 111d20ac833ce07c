#include "kestrelon/claude_code/status_line_capture.hpp"

#include <poll.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>

#include "kestrelon/claude_code/child_budget.hpp"
#include "kestrelon/claude_code/claude_cli.hpp"
#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/previous_status_line.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/termination_signals.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/platform/write_all.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::claude_code {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kErrorPrefix = "kestrelon-desktop: ";

json copied(const json& status, std::string_view pointer) {
    const auto* value = usage::at_pointer(status, pointer);
    return value != nullptr ? *value : json(nullptr);
}

json window_key(const std::optional<ClaudeRateLimitWindow>& window) {
    if (!window)
        return nullptr;
    // Stored as a float on purpose, so 42 and 42.0 give the same key.
    return json{{"resets_at", window->resets_at},
                {"used_percentage", static_cast<double>(window->used_percentage)}};
}

bool is_positive_integer(const json* value) {
    if (value == nullptr || !value->is_number_integer())
        return false;
    return value->is_number_unsigned() ? value->get<std::uint64_t>() > 0 : value->get<std::int64_t>() > 0;
}

bool shows_api_response(const json& status, const ClaudeRateLimits& limits) {
    if (const auto* usage = usage::at_pointer(status, "/context_window/current_usage");
        usage && !usage->is_null())
        return true;
    if (is_positive_integer(usage::at_pointer(status, "/cost/total_api_duration_ms")))
        return true;
    if (const auto* cost = usage::at_pointer(status, "/cost/total_cost_usd");
        cost && cost->is_number() && cost->get<double>() > 0)
        return true;
    return limits.five_hour.has_value() || limits.seven_day.has_value();
}

std::optional<std::string> trimmed_version(const json& status) {
    const auto* version = usage::at_pointer(status, "/version");
    if (version == nullptr || !version->is_string())
        return std::nullopt;
    auto trimmed = platform::utf8::trim_white_space(version->get_ref<const std::string&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Ties go to the even neighbour, as the status line has always shown them (2.5 -> 2, 3.5 -> 4).
std::string whole_percent(double value) {
    double rounded = std::nearbyint(value);
    if (rounded == 0)
        rounded = 0;  // no "-0"
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", rounded);
    return text;
}

// Why a run failed: the text that follows "kestrelon-desktop: ".
struct Failure {
    std::string text;
    bool stopped = false;
};

// Reads the status JSON up to one byte past the limit, within the run's time and until a stop.
std::expected<std::string, Failure> read_input(int fd, const ChildBudget& budget) {
    std::string input;
    char buffer[64 * 1024];
    while (input.size() <= kStatusInputLimit) {
        const auto left = budget.limit(kCaptureDeadline);
        if (budget.stop_requested())
            return std::unexpected(Failure{"stopped", true});
        if (left.count() == 0)
            return std::unexpected(Failure{"Claude status line input timed out"});
        pollfd entries[2] = {{fd, POLLIN, 0}, {budget.stop_fd(), POLLIN, 0}};
        const int ready = ::poll(entries, budget.stop_fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return std::unexpected(Failure{platform::system_error_text(errno)});
        if (ready <= 0)
            continue;
        if (entries[0].revents == 0)
            continue;  // only the stop descriptor: looked at above
        const std::size_t room = kStatusInputLimit + 1 - input.size();
        const ssize_t count = ::read(fd, buffer, std::min(room, sizeof buffer));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::unexpected(Failure{platform::system_error_text(errno)});
        }
        if (count == 0)
            return input;
        input.append(buffer, static_cast<std::size_t>(count));
    }
    return std::unexpected(Failure{"Claude status line input is too large"});
}

// Takes what the previous capture left when it can be read; a damaged or foreign file is simply
// written over.
std::optional<ClaudeStatusCache> previous_cache(const std::filesystem::path& path) {
    if (!names_file(path))
        return std::nullopt;
    auto cache = read_status_cache(path);
    if (!cache)
        return std::nullopt;
    return std::move(*cache);
}

void record(const json& status, const std::filesystem::path& cache_path,
            const platform::Environment& environment, platform::ProcessRunner& runner,
            const platform::Clock& clock, const ChildBudget& budget) {
    auto cache = record_status_capture(status, clock.unix_seconds(), previous_cache(cache_path));
    if (cache.quota_observation_key && !cache.account_identity) {
        const auto lookup = budget.narrowed(kAccountLookupDeadline);
        if (auto binary = find_claude_binary(environment, runner, lookup)) {
            // An answer without an e-mail (nobody signed in) is kept as an identity naming nobody,
            // so the later refreshes of this observation do not pay for the same question again.
            // A failed query is asked again on the next refresh.
            if (auto auth = claude_auth_status(runner, environment, *binary, lookup))
                cache.account_identity = account_identity_from_json(*auth).value_or(AccountIdentity{});
        }
    }
    // Claude Code's next refresh tries again; nobody could be told about a failure here anyway.
    (void)write_status_cache(cache_path, cache);
}

int fail(const StatusLineCaptureStreams& streams, const Failure& failure, bool print_own_line) {
    if (failure.stopped)
        return kStoppedExitCode;
    // Claude Code shows whatever we print; the user keeps a status line even when the input was bad.
    if (print_own_line)
        (void)platform::write_all(streams.output, default_status_line_text(json(nullptr)));
    (void)platform::write_all(
        streams.error, std::string(kErrorPrefix) + platform::utf8::without_controls(failure.text) + "\n");
    return 1;
}

int print(const StatusLineCaptureStreams& streams, std::string_view line) {
    if (auto written = platform::write_all(streams.output, line); !written)
        return fail(streams, Failure{written.error().message}, false);
    return 0;
}

int capture(const platform::Environment& environment, platform::ProcessRunner& runner,
            const platform::Clock& clock, const StatusLineCaptureStreams& streams) {
    const ChildBudget budget(clock, clock.monotonic_now() + kCaptureDeadline, streams.stop);

    auto input = read_input(streams.input, budget);
    if (!input)
        return fail(streams, input.error(), true);
    auto status = usage::parse_outside_json(*input);
    if (!status)
        return fail(streams, Failure{"Invalid Claude status line JSON: " + status.error()}, true);

    auto location = resolve_claude_config_dir(environment);
    if (location)
        record(*status, status_cache_path(environment, *location), environment, runner, clock, budget);
    if (budget.stop_requested())
        return kStoppedExitCode;

    if (auto command = location ? previous_status_line_command(location->directory) : std::nullopt) {
        auto printed =
            run_previous_status_line(runner, *command, *input, budget.narrowed(kPreviousCommandDeadline));
        if (budget.stop_requested())
            return kStoppedExitCode;
        if (printed && !printed->empty())
            return print(streams, *printed);
    }
    return print(streams, default_status_line_text(*status));
}

}  // namespace

std::string status_observation_key(const json& status, const ClaudeRateLimits& limits) {
    const json key{
        {"duration", copied(status, "/cost/total_api_duration_ms")},
        {"limits",
         json{{"five_hour", window_key(limits.five_hour)}, {"seven_day", window_key(limits.seven_day)}}},
        {"prompt", copied(status, "/prompt_id")},
        {"session", copied(status, "/session_id")},
        {"usage", copied(status, "/context_window/current_usage")},
    };
    return key.dump(-1, ' ', false, json::error_handler_t::replace);
}

ClaudeStatusCache record_status_capture(const json& status, std::uint64_t now,
                                        const std::optional<ClaudeStatusCache>& previous) {
    ClaudeStatusCache cache;
    cache.rate_limits.five_hour = read_status_rate_limit_window(status, "five_hour");
    cache.rate_limits.seven_day = read_status_rate_limit_window(status, "seven_day");
    if (cache.rate_limits.five_hour || cache.rate_limits.seven_day) {
        auto key = status_observation_key(status, cache.rate_limits);
        if (previous && previous->quota_observation_key == key) {
            cache.quota_observed_at = previous->quota_observed_at;
            cache.account_identity = previous->account_identity;
        } else {
            cache.quota_observed_at = now;
        }
        cache.quota_observation_key = std::move(key);
    }
    if (previous) {
        cache.first_captured_at =
            previous->first_captured_at != 0 ? previous->first_captured_at : previous->captured_at;
        cache.capture_count =
            platform::saturating_add(std::max<std::uint64_t>(previous->capture_count, 1), 1);
    } else {
        cache.first_captured_at = now;
        cache.capture_count = 1;
    }
    cache.saw_api_response =
        (previous && previous->saw_api_response) || shows_api_response(status, cache.rate_limits);
    cache.claude_version = trimmed_version(status);
    cache.captured_at = now;
    cache.schema_version = kStatusCacheSchemaVersion;
    return cache;
}

std::string default_status_line_text(const json& status) {
    // Claude Code shows what we print on the user's terminal, so nothing taken from its JSON may
    // carry a control character: an escape sequence in a model name could move the cursor, set
    // the window title or hide a link.
    std::string name;
    if (const auto* display = usage::at_pointer(status, "/model/display_name");
        display != nullptr && display->is_string())
        name = platform::utf8::without_controls(display->get_ref<const std::string&>());
    if (name.empty())
        name = "Claude";
    std::string line = "[" + name + "]";
    if (const auto* used = usage::at_pointer(status, "/rate_limits/five_hour/used_percentage");
        used != nullptr && used->is_number())
        line += " | 5h: " + whole_percent(used->get<double>()) + "%";
    if (const auto* used = usage::at_pointer(status, "/rate_limits/seven_day/used_percentage");
        used != nullptr && used->is_number())
        line += " | 7d: " + whole_percent(used->get<double>()) + "%";
    return line + "\n";
}

int run_status_line_capture(const platform::Environment& environment, platform::ProcessRunner& runner,
                            const platform::Clock& clock, const StatusLineCaptureStreams& streams) {
    try {
        return capture(environment, runner, clock, streams);
    } catch (const std::exception& failure) {
        // Only running out of memory gets here; Claude Code still gets a line and a reason.
        return fail(streams, Failure{failure.what()}, true);
    }
}

int status_line_capture_main() {
    // Blocked before anything else, so a SIGTERM from Claude Code's next refresh can never end us
    // between starting the previous command and passing the signal on to its group.
    auto signals = platform::TerminationSignals::block();
    StatusLineCaptureStreams streams;
    if (signals)
        streams.stop = signals->fd();
    return run_status_line_capture(platform::Environment::from_process(), platform::system_process_runner(),
                                   platform::system_clock(), streams);
}

}  // namespace kestrelon::claude_code

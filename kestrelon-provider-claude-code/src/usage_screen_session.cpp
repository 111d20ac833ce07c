#include "kestrelon/claude_code/usage_screen_session.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kestrelon/claude_code/usage_screen.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/terminal_reader.hpp"
#include "kestrelon/platform/terminal_screen.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::claude_code {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReceiveSlice = 50ms;
constexpr auto kErrorPersistence = 200ms;
constexpr auto kSettleTime = 400ms;
constexpr auto kPauseBeforeStatus = 150ms;
constexpr auto kPauseBeforeEnter = 100ms;
constexpr auto kStatusPatience = 2s;
// The CLI draws the trust question before it reads keys, and discards what was typed meanwhile;
// it asks the terminal about itself once it listens. The question is answered once the output has
// rested this long.
constexpr auto kTrustQuietTime = 300ms;
// A write the CLI does not take within this long means its terminal is gone for our purposes.
constexpr auto kWriteLimit = 1s;

constexpr std::string_view kCursorPositionRequest = "\x1b[6n";
constexpr std::string_view kDeviceAttributesRequest = "\x1b[c";
constexpr std::string_view kDeviceAttributes = "\x1b[?1;2c";
constexpr std::string_view kInputPrompt = "\xe2\x9d\xaf";  // U+276F
constexpr std::string_view kArrowDown = "\x1b[B";
constexpr std::string_view kArrowUp = "\x1b[A";

ProbeFailure failure(std::string message) {
    return ProbeFailure{.message = std::move(message)};
}

ProbeFailure terminal_closed() {
    return failure("Claude terminal closed");
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The rest of a line that starts with the CLI's input prompt, trimmed; nothing for other lines.
std::optional<std::string_view> after_input_prompt(std::string_view line) {
    line = platform::utf8::trim_white_space(line);
    if (!line.starts_with(kInputPrompt))
        return std::nullopt;
    return platform::utf8::trim_white_space(line.substr(kInputPrompt.size()));
}

bool prompt_ready(std::string_view screen, std::string_view lower) {
    if (lower.find("for shortcuts") != std::string_view::npos)
        return true;
    for (auto line : lines_of(screen)) {
        auto rest = after_input_prompt(line);
        if (rest && (rest->empty() || rest->starts_with("Try ")))
            return true;
    }
    return false;
}

// The keys that choose "Yes, I trust this folder": the CLI may have "No, exit" selected, and a bare
// Enter would then make it exit. The selected option is the line that carries the input prompt.
std::string_view keys_to_reach_trust(std::string_view screen) {
    std::optional<std::size_t> selected;
    std::optional<std::size_t> yes;
    const auto lines = lines_of(screen);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (platform::ascii::lower(lines[index]).find("yes, i trust this folder") != std::string::npos &&
            !yes)
            yes = index;
        if (after_input_prompt(lines[index]) && !selected)
            selected = index;
    }
    if (!yes || !selected || *selected == *yes)
        return {};
    return *selected < *yes ? kArrowDown : kArrowUp;
}

platform::Result<void> write_keys(platform::PseudoTerminal& terminal, std::string_view keys) {
    if (keys.empty())
        return {};
    return terminal.write(keys, kWriteLimit);
}

}  // namespace

std::expected<void, ProbeFailure> submit_terminal_command(platform::PseudoTerminal& terminal,
                                                          std::string_view text) {
    if (!terminal.write(text, kWriteLimit))
        return std::unexpected(terminal_closed());
    std::this_thread::sleep_for(kPauseBeforeEnter);
    if (!terminal.write("\r", kWriteLimit))
        return std::unexpected(terminal_closed());
    return {};
}

std::expected<CachedUsage, ProbeFailure> drive_usage_screen(platform::PseudoTerminal& terminal,
                                                            std::chrono::milliseconds budget,
                                                            UsageScreenProgress& progress,
                                                            const platform::Clock& clock,
                                                            const platform::Environment& environment) {
    auto reader_handle = terminal.clone_master();
    if (!reader_handle)
        return std::unexpected(failure("Cannot read Claude terminal"));
    auto reader = platform::TerminalReader::start(std::move(*reader_handle));
    if (!reader)
        return std::unexpected(failure("Cannot read Claude terminal"));

    platform::TerminalScreen screen(kUsageTerminalSize.rows, kUsageTerminalSize.columns);
    std::uint64_t total_output_bytes = 0;
    bool trust_answered = false;
    std::optional<std::pair<ProbeFailure, Clock::time_point>> pending_failure;
    std::optional<Clock::time_point> settle_started;
    std::optional<std::vector<usage::QuotaWindow>> last_windows;
    std::uint64_t observed_at = 0;
    const auto deadline = Clock::now() + budget;
    auto last_output_at = Clock::now();

    // Feeds one piece of output to the screen and answers the terminal queries it holds, at the
    // cursor position of that moment.
    const auto take_piece = [&](const std::string& bytes) -> std::optional<ProbeFailure> {
        last_output_at = Clock::now();
        total_output_bytes += bytes.size();
        if (total_output_bytes > kUsageOutputLimit)
            return failure("Claude usage output exceeded limit");
        screen.feed(bytes);
        if (bytes.find(kCursorPositionRequest) != std::string::npos) {
            const auto cursor = screen.cursor();
            const auto answer =
                "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.column + 1) + "R";
            if (!terminal.write(answer, kWriteLimit))
                return terminal_closed();
        }
        if (bytes.find(kDeviceAttributesRequest) != std::string::npos &&
            !terminal.write(kDeviceAttributes, kWriteLimit))
            return terminal_closed();
        return std::nullopt;
    };

    for (;;) {
        auto received = (*reader)->receive(kReceiveSlice);
        // Pieces already waiting are fed before the screen is read again: reading the whole screen
        // once per piece would let a CLI that floods its terminal outrun the budget.
        // An end met while draining is met again by the next receive, after this screen is read.
        const bool ended = received.status == platform::TerminalReader::Status::Ended;
        while (received.status == platform::TerminalReader::Status::Piece) {
            if (auto fault = take_piece(received.bytes))
                return std::unexpected(std::move(*fault));
            received = (*reader)->receive(std::chrono::milliseconds(0));
        }
        if (ended) {
            if (pending_failure)
                return std::unexpected(pending_failure->first);
            return std::unexpected(failure("Claude usage probe exited before returning quotas"));
        }

        const std::string text = screen.text();
        const std::string lower = platform::ascii::lower(text);
        const auto now = Clock::now();

        if (progress.usage_submitted && shows_api_billing_costs(lower)) {
            return std::unexpected(ProbeFailure{.message = "Claude quotas unavailable: /usage returned API "
                                                           "session costs without subscription limits",
                                                .quotas_unavailable = true});
        }

        const auto check = progress.usage_submitted && !progress.status_submitted_at ? CheckLoadFailure::Yes
                                                                                     : CheckLoadFailure::No;
        if (auto native = classify_native_error(text, check, environment)) {
            const auto first_seen = pending_failure ? pending_failure->second : now;
            pending_failure.emplace(std::move(*native), first_seen);
            if (now - first_seen >= kErrorPersistence || now >= deadline)
                return std::unexpected(pending_failure->first);
            continue;
        }
        pending_failure.reset();

        if (!trust_answered && lower.find("yes, i trust this folder") != std::string::npos &&
            now - last_output_at >= kTrustQuietTime) {
            // Answered once only, however long the question stays on screen.
            trust_answered = true;
            const auto keys = keys_to_reach_trust(text);
            if (!keys.empty()) {
                if (!write_keys(terminal, keys))
                    return std::unexpected(terminal_closed());
                std::this_thread::sleep_for(kPauseBeforeEnter);
            }
            if (!terminal.write("\r", kWriteLimit))
                return std::unexpected(terminal_closed());
            continue;
        }

        if (!progress.usage_submitted && lower.find("trust this folder") == std::string::npos &&
            prompt_ready(text, lower)) {
            if (auto typed = submit_terminal_command(terminal, "/usage"); !typed)
                return std::unexpected(typed.error());
            progress.usage_submitted = true;
        }

        if (progress.usage_submitted && !progress.status_submitted_at) {
            const auto pass_time = clock.unix_seconds();
            std::optional<std::vector<usage::QuotaWindow>> windows;
            if (lower.find("loading usage") == std::string::npos)
                windows = parse_usage_windows(text, pass_time);
            if (!windows) {
                settle_started.reset();
            } else {
                const bool weekly_shown = lower.find("current week (all models)") != std::string::npos ||
                                          lower.find("weekly \xc2\xb7 all models") != std::string::npos;
                const bool weekly_read =
                    std::any_of(windows->begin(), windows->end(),
                                [](const auto& window) { return window.role == "secondary"; });
                if (!weekly_shown || weekly_read) {
                    if (!settle_started)
                        settle_started = Clock::now();
                    last_windows = std::move(windows);
                    observed_at = clock.unix_seconds();
                    if (Clock::now() - *settle_started >= kSettleTime) {
                        if (!terminal.write("\x1b", kWriteLimit))
                            return std::unexpected(terminal_closed());
                        std::this_thread::sleep_for(kPauseBeforeStatus);
                        if (auto typed = submit_terminal_command(terminal, "/status"); !typed)
                            return std::unexpected(typed.error());
                        progress.status_submitted_at = Clock::now();
                    }
                }
            }
        }

        if (progress.status_submitted_at && last_windows) {
            auto identity = read_account_identity(text);
            if (identity.email) {
                return CachedUsage{
                    .observed_at = observed_at, .identity = std::move(identity), .windows = *last_windows};
            }
            if (Clock::now() - *progress.status_submitted_at >= kStatusPatience)
                return CachedUsage{
                    .observed_at = observed_at, .identity = std::nullopt, .windows = *last_windows};
        }

        if (Clock::now() >= deadline) {
            std::string stage;
            if (!progress.usage_submitted)
                stage = "CLI input prompt was not ready; /usage was not submitted";
            else if (!progress.status_submitted_at)
                stage = lower.find("loading usage") != std::string::npos
                            ? "native /usage was still loading quota data"
                            : "native /usage did not return a recognizable complete quota screen";
            else
                stage = "quota data was read; account status did not finish";
            return std::unexpected(failure("Claude /usage timed out; " + stage));
        }
    }
}

}  // namespace kestrelon::claude_code

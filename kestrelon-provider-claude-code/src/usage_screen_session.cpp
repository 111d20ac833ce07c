#include "kestrelon/claude_code/usage_screen_session.hpp"

#include <algorithm>
#include <memory>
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

namespace {

// One look at the screen: its text, the text folded to lower case, and when it was taken.
struct ScreenView {
    std::string text;
    std::string lower;
    Clock::time_point now;
};

// After a step: go on with the next step of this pass, or read the terminal again first.
enum class Then { NextStep, NextPass };

// One screen session, a pass over the terminal's output at a time: each pass takes the output
// waiting, looks at the screen, and goes through the steps below in order.
class UsageScreenSession {
public:
    UsageScreenSession(platform::PseudoTerminal& terminal, std::unique_ptr<platform::TerminalReader> reader,
                       std::chrono::milliseconds budget, UsageScreenProgress& progress,
                       const platform::Clock& clock, const platform::Environment& environment)
        : terminal_(terminal),
          reader_(std::move(reader)),
          progress_(progress),
          clock_(clock),
          environment_(environment),
          screen_(kUsageTerminalSize.rows, kUsageTerminalSize.columns),
          deadline_(Clock::now() + budget),
          last_output_at_(Clock::now()) {}

    std::expected<CachedUsage, ProbeFailure> run() {
        for (;;) {
            if (auto ended = take_output())
                return std::unexpected(std::move(*ended));
            const ScreenView view = look();
            if (auto refused = refuse_api_session_costs(view))
                return std::unexpected(std::move(*refused));
            auto native = wait_out_native_error(view);
            if (!native)
                return std::unexpected(std::move(native.error()));
            if (*native == Then::NextPass)
                continue;
            auto trust = answer_trust_question(view);
            if (!trust)
                return std::unexpected(std::move(trust.error()));
            if (*trust == Then::NextPass)
                continue;
            if (auto typed = submit_usage_when_ready(view); !typed)
                return std::unexpected(std::move(typed.error()));
            if (auto read = read_settled_usage(view); !read)
                return std::unexpected(std::move(read.error()));
            if (auto usage = usage_with_account(view))
                return std::move(*usage);
            if (Clock::now() >= deadline_)
                return std::unexpected(timed_out(view));
        }
    }

private:
    // Feeds the output waiting to the screen; a fault, or the end of the output, ends the session.
    // Pieces already waiting are fed before the screen is read again: reading the whole screen once
    // per piece would let a CLI that floods its terminal outrun the budget. An end met while
    // draining is met again by the next receive, after this screen is read.
    std::optional<ProbeFailure> take_output() {
        auto received = reader_->receive(kReceiveSlice);
        const bool ended = received.status == platform::TerminalReader::Status::Ended;
        while (received.status == platform::TerminalReader::Status::Piece) {
            if (auto fault = take_piece(received.bytes))
                return fault;
            received = reader_->receive(std::chrono::milliseconds(0));
        }
        if (!ended)
            return std::nullopt;
        if (pending_failure_)
            return pending_failure_->first;
        return failure("Claude usage probe exited before returning quotas");
    }

    // Feeds one piece of output to the screen and answers the terminal queries it holds, at the
    // cursor position of that moment.
    std::optional<ProbeFailure> take_piece(const std::string& bytes) {
        last_output_at_ = Clock::now();
        total_output_bytes_ += bytes.size();
        if (total_output_bytes_ > kUsageOutputLimit)
            return failure("Claude usage output exceeded limit");
        screen_.feed(bytes);
        if (bytes.find(kCursorPositionRequest) != std::string::npos) {
            const auto cursor = screen_.cursor();
            const auto answer =
                "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.column + 1) + "R";
            if (!terminal_.write(answer, kWriteLimit))
                return terminal_closed();
        }
        if (bytes.find(kDeviceAttributesRequest) != std::string::npos &&
            !terminal_.write(kDeviceAttributes, kWriteLimit))
            return terminal_closed();
        return std::nullopt;
    }

    ScreenView look() const {
        std::string text = screen_.text();
        std::string lower = platform::ascii::lower(text);
        return ScreenView{std::move(text), std::move(lower), Clock::now()};
    }

    std::optional<ProbeFailure> refuse_api_session_costs(const ScreenView& view) const {
        if (!progress_.usage_submitted || !shows_api_billing_costs(view.lower))
            return std::nullopt;
        return ProbeFailure{.message =
                                "Claude quotas unavailable: /usage returned API "
                                "session costs without subscription limits",
                            .quotas_unavailable = true};
    }

    // A native error on screen ends the session once it has stood for a while (or the time is up);
    // until then nothing else on the screen is acted on.
    std::expected<Then, ProbeFailure> wait_out_native_error(const ScreenView& view) {
        const auto check = progress_.usage_submitted && !progress_.status_submitted_at ? CheckLoadFailure::Yes
                                                                                       : CheckLoadFailure::No;
        auto native = classify_native_error(view.text, check, environment_);
        if (!native) {
            pending_failure_.reset();
            return Then::NextStep;
        }
        const auto first_seen = pending_failure_ ? pending_failure_->second : view.now;
        pending_failure_.emplace(std::move(*native), first_seen);
        if (view.now - first_seen >= kErrorPersistence || view.now >= deadline_)
            return std::unexpected(pending_failure_->first);
        return Then::NextPass;
    }

    std::expected<Then, ProbeFailure> answer_trust_question(const ScreenView& view) {
        if (trust_answered_ || view.lower.find("yes, i trust this folder") == std::string::npos ||
            view.now - last_output_at_ < kTrustQuietTime)
            return Then::NextStep;
        // Answered once only, however long the question stays on screen.
        trust_answered_ = true;
        const auto keys = keys_to_reach_trust(view.text);
        if (!keys.empty()) {
            if (!write_keys(terminal_, keys))
                return std::unexpected(terminal_closed());
            std::this_thread::sleep_for(kPauseBeforeEnter);
        }
        if (!terminal_.write("\r", kWriteLimit))
            return std::unexpected(terminal_closed());
        return Then::NextPass;
    }

    std::expected<void, ProbeFailure> submit_usage_when_ready(const ScreenView& view) {
        if (progress_.usage_submitted || view.lower.find("trust this folder") != std::string::npos ||
            !prompt_ready(view.text, view.lower))
            return {};
        if (auto typed = submit_terminal_command(terminal_, "/usage"); !typed)
            return typed;
        progress_.usage_submitted = true;
        return {};
    }

    // Reads the usage windows once the usage screen is complete; once they have stayed so for the
    // settle time, closes the screen and types "/status".
    std::expected<void, ProbeFailure> read_settled_usage(const ScreenView& view) {
        if (!progress_.usage_submitted || progress_.status_submitted_at)
            return {};
        const auto pass_time = clock_.unix_seconds();
        std::optional<std::vector<usage::QuotaWindow>> windows;
        if (view.lower.find("loading usage") == std::string::npos)
            windows = parse_usage_windows(view.text, pass_time);
        if (!windows) {
            settle_started_.reset();
            return {};
        }
        const bool weekly_shown = view.lower.find("current week (all models)") != std::string::npos ||
                                  view.lower.find("weekly \xc2\xb7 all models") != std::string::npos;
        const bool weekly_read = std::any_of(windows->begin(), windows->end(),
                                             [](const auto& window) { return window.role == "secondary"; });
        if (weekly_shown && !weekly_read)
            return {};
        if (!settle_started_)
            settle_started_ = Clock::now();
        last_windows_ = std::move(windows);
        observed_at_ = clock_.unix_seconds();
        if (Clock::now() - *settle_started_ < kSettleTime)
            return {};
        return ask_account_status();
    }

    std::expected<void, ProbeFailure> ask_account_status() {
        if (!terminal_.write("\x1b", kWriteLimit))
            return std::unexpected(terminal_closed());
        std::this_thread::sleep_for(kPauseBeforeStatus);
        if (auto typed = submit_terminal_command(terminal_, "/status"); !typed)
            return typed;
        progress_.status_submitted_at = Clock::now();
        return {};
    }

    // The windows read, with the account the status screen names, or without one once the status
    // screen has had its time.
    std::optional<CachedUsage> usage_with_account(const ScreenView& view) const {
        if (!progress_.status_submitted_at || !last_windows_)
            return std::nullopt;
        auto identity = read_account_identity(view.text);
        if (identity.email)
            return CachedUsage{
                .observed_at = observed_at_, .identity = std::move(identity), .windows = *last_windows_};
        if (Clock::now() - *progress_.status_submitted_at >= kStatusPatience)
            return CachedUsage{
                .observed_at = observed_at_, .identity = std::nullopt, .windows = *last_windows_};
        return std::nullopt;
    }

    ProbeFailure timed_out(const ScreenView& view) const {
        std::string stage;
        if (!progress_.usage_submitted)
            stage = "CLI input prompt was not ready; /usage was not submitted";
        else if (!progress_.status_submitted_at)
            stage = view.lower.find("loading usage") != std::string::npos
                        ? "native /usage was still loading quota data"
                        : "native /usage did not return a recognizable complete quota screen";
        else
            stage = "quota data was read; account status did not finish";
        return failure("Claude /usage timed out; " + stage);
    }

    platform::PseudoTerminal& terminal_;
    std::unique_ptr<platform::TerminalReader> reader_;
    UsageScreenProgress& progress_;
    const platform::Clock& clock_;
    const platform::Environment& environment_;
    platform::TerminalScreen screen_;
    const Clock::time_point deadline_;
    Clock::time_point last_output_at_;
    std::uint64_t total_output_bytes_ = 0;
    bool trust_answered_ = false;
    std::optional<std::pair<ProbeFailure, Clock::time_point>> pending_failure_;
    std::optional<Clock::time_point> settle_started_;
    std::optional<std::vector<usage::QuotaWindow>> last_windows_;
    std::uint64_t observed_at_ = 0;
};

}  // namespace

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
    return UsageScreenSession(terminal, std::move(*reader), budget, progress, clock, environment).run();
}

}  // namespace kestrelon::claude_code

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "kestrelon/engine/claude_project_log.hpp"
#include "kestrelon/engine/codex_session_log.hpp"
#include "kestrelon/engine/native_turn_source.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::engine {

// Where reading stopped in log files whose cursors were dropped, by path, for so many files at
// most: the oldest entry goes first.
class ResumablePositions {
public:
    static constexpr std::size_t kMaxEntries = 10'000;

    void remember(const std::filesystem::path& path, const platform::FileIdentity& identity,
                  std::uint64_t offset);

    // The offset kept for `path`, taken out of the table, when it was kept for the same file.
    std::optional<std::uint64_t> take(const std::filesystem::path& path,
                                      const platform::FileIdentity& identity);

    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        platform::FileIdentity identity;
        std::uint64_t offset = 0;
        std::uint64_t order = 0;
    };
    std::map<std::filesystem::path, Entry> entries_;
    std::map<std::uint64_t, std::filesystem::path> by_age_;
    std::uint64_t next_order_ = 0;
};

// What the engine keeps of one tailed log source between reads.
template <typename Cursor>
struct SessionLogTurnState {
    // The last batch built and not acknowledged yet; reads return it again until then.
    std::optional<usage::TurnMetricBatch> pending_batch;
    // One reading position per log file.
    std::map<std::filesystem::path, Cursor> cursors;
    // Where the next window starts.
    std::uint64_t committed_window_start = 0;
    // Number of the last batch built; a reset does not clear it, so ids are never reused.
    std::uint64_t batch_sequence = 0;
    // Whether the baseline has been taken.
    bool primed = false;
    // Files that left the listing, so that one written again counts only its new turns.
    ResumablePositions resumable;
};

// The engine's turn-metric state: the four turn sources and what they read the machine through.
struct TurnMetricState {
    TurnMetricState(platform::Environment environment, const platform::Clock& clock)
        : environment(std::move(environment)),
          clock(&clock),
          kiro(native_turn_source("kiro", kiro_native_reader(), this->environment, clock)),
          qwenwork(native_turn_source("qwenwork-cn", qwenwork_native_reader(), this->environment, clock)) {}

    platform::Environment environment;
    const platform::Clock* clock;
    SessionLogTurnState<CodexSessionLogCursor> codex;
    SessionLogTurnState<ClaudeSessionLogCursor> claude_code;
    std::unique_ptr<NativeTurnSource> kiro;
    std::unique_ptr<NativeTurnSource> qwenwork;
};

}  // namespace kestrelon::engine

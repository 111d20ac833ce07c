#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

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

// The log files read lately, kept open so that reading a file again when it grew costs no open and
// no close. A kept file serves only while the listing still finds the same file at its path: one
// replaced under the name is opened anew. Bounded: when every place is taken, the file read least
// lately gives up its place, unless all were read in this very read (then the newcomer is not kept,
// so that files read in turn do not push each other out).
class OpenLogFiles {
public:
    static constexpr std::size_t kMaxOpen = 200;

    // The bound in this process: kMaxOpen, or a sixteenth of the soft limit on open descriptors when
    // that is less (a desktop session's 1024 gives 64 a source, so the logs never starve the web
    // engine's descriptors), and at least 16.
    static std::size_t max_open();
    // The same for a given soft limit (none: unlimited).
    static std::size_t max_open_for(std::optional<std::size_t> open_file_limit);

    // The file kept for `path` when it is the one with `identity`; a kept file that is not is closed.
    const platform::SharedReadFile* find(const std::filesystem::path& path,
                                         const platform::FileIdentity& identity, std::uint64_t read);

    // Keeps `file` for `path` when there is room, and gives it back either way.
    const platform::SharedReadFile& keep(const std::filesystem::path& path, platform::SharedReadFile file,
                                         std::uint64_t read);

    void forget(const std::filesystem::path& path) { files_.erase(path.native()); }
    void clear() { files_.clear(); }
    std::size_t size() const { return files_.size(); }

private:
    struct Kept {
        platform::SharedReadFile file;
        std::uint64_t read = 0;
    };
    std::unordered_map<std::string, Kept> files_;
    // A file that could not be kept, held until the next one is opened.
    std::optional<platform::SharedReadFile> passing_;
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
    // Open files of the cursors read lately, and the number of the read under way.
    OpenLogFiles open_files;
    std::uint64_t reads = 0;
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

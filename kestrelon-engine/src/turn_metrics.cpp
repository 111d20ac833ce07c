#include "kestrelon/engine/turn_metrics.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "kestrelon/engine/params.hpp"
#include "kestrelon/engine/turn_grouping.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/directory_walk.hpp"
#include "kestrelon/platform/system_info.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using usage::TurnMetricBatch;

namespace {

// The sources in the order a read scans them and a combined id names them.
constexpr std::array<std::string_view, 4> kSources{"codex", "claude_code", "kiro", "qwenwork-cn"};

TurnMetricBatch empty_batch(std::uint64_t now) {
    return TurnMetricBatch{.window_started_at = now, .window_ended_at = now};
}

// How one log source turns a listed file into cursor updates and finished turns.
struct CodexLog {
    using Cursor = CodexSessionLogCursor;
    static constexpr std::string_view kBatchPrefix = "";

    static constexpr LogNameRule kNames = LogNameRule::AnyJsonl;
    static auto prime(const platform::SharedReadFile& file, std::uint64_t length) {
        return prime_codex_cursor(file, length);
    }

    // Nothing to read: the same file, no longer than what was consumed, and not being taken in again.
    static bool unchanged(const Cursor& cursor, const platform::FileState& listed) {
        return !cursor.absorbing && cursor.position.identity == listed.identity &&
               cursor.position.offset == listed.size;
    }

    static std::uint64_t visit(Cursor* existing, std::map<std::filesystem::path, Cursor>& cursors,
                               const std::filesystem::path& path, const platform::SharedReadFile& file,
                               const platform::FileState& state, std::vector<ParsedTurn>& turns,
                               std::span<char> buffer) {
        Cursor* cursor = existing;
        if (cursor == nullptr) {
            // A file that appeared after the baseline: every turn it holds is new.
            cursor = &cursors[path];
            cursor->position.identity = state.identity;
        } else if (cursor->position.identity != state.identity || state.size < cursor->position.offset) {
            // Truncated or replaced: take in what is there now without counting it, and keep doing
            // so until one such read succeeds, so the file is never counted whole.
            *cursor = Cursor{};
            cursor->position.identity = state.identity;
            cursor->absorbing = true;
        }
        const Emit emit = cursor->absorbing ? Emit::No : Emit::Yes;
        auto read = read_codex_session_tail(file, *cursor, emit, turns, buffer);
        if (!read)
            return 0;
        cursor->absorbing = false;
        return *read;
    }
};

struct ClaudeLog {
    using Cursor = ClaudeSessionLogCursor;
    static constexpr std::string_view kBatchPrefix = "claude-";

    static constexpr LogNameRule kNames = LogNameRule::SkipOrphaned;
    static auto prime(const platform::SharedReadFile& file, std::uint64_t length) {
        return prime_claude_cursor(file, length);
    }

    static bool unchanged(const Cursor& cursor, const platform::FileState& listed) {
        return !cursor.needs_priming && cursor.position.identity == listed.identity &&
               cursor.position.offset == listed.size;
    }

    static std::uint64_t visit(Cursor* existing, std::map<std::filesystem::path, Cursor>& cursors,
                               const std::filesystem::path& path, const platform::SharedReadFile& file,
                               const platform::FileState& state, std::vector<ParsedTurn>& turns,
                               std::span<char> buffer) {
        if (existing == nullptr) {
            Cursor& cursor = cursors[path];
            cursor.path_role = claude_path_role(path);
            cursor.position.identity = state.identity;
            return read_claude_session_tail(file, cursor, turns, buffer).value_or(0);
        }
        if (existing->needs_priming || existing->position.identity != state.identity ||
            state.size < existing->position.offset) {
            // Truncated or replaced: learn the file again without counting it. When that fails the
            // next read tries again rather than counting the whole file.
            auto primed = prime_claude_cursor(file, state.size);
            if (primed) {
                *existing = std::move(*primed);
                existing->position.identity = state.identity;
            } else {
                *existing = Cursor{};
                existing->path_role = claude_path_role(path);
                existing->needs_priming = true;
            }
            return 0;
        }
        return read_claude_session_tail(file, *existing, turns, buffer).value_or(0);
    }
};

usage::ProviderError listing_failure(const platform::Error& error) {
    return usage::ProviderError{usage::ProviderErrorKind::Operation, error.message};
}

std::string overlong_warning(const std::filesystem::path& path, std::uint64_t lines) {
    return "Passed over " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " longer than " +
           std::to_string(kMaxLogLineBytes / (1024 * 1024)) + " MiB in " +
           platform::utf8::repair(path.native());
}

// A cursor for a file that left the listing and came back: primed up to where reading stopped,
// so only what was written since counts. Nothing when the file was not read before, or is not
// the same file any more, or is shorter now.
template <typename Log>
typename Log::Cursor* resume_cursor(SessionLogTurnState<typename Log::Cursor>& state,
                                    const std::filesystem::path& path, const platform::SharedReadFile& file,
                                    const platform::FileState& now) {
    auto offset = state.resumable.take(path, now.identity);
    if (!offset || *offset > now.size)
        return nullptr;
    auto cursor = Log::prime(file, *offset);
    if (!cursor)
        return nullptr;
    cursor->position.identity = now.identity;
    return &(state.cursors[path] = std::move(*cursor));
}

template <typename Log>
usage::ProviderResult<NativeSourceScan> scan_log_source(SessionLogTurnState<typename Log::Cursor>& state,
                                                        const std::optional<std::filesystem::path>& root,
                                                        const platform::Clock& clock,
                                                        std::span<char> buffer) {
    if (state.pending_batch)
        return NativeSourceScan{*state.pending_batch, {}};
    const std::uint64_t now = clock.unix_seconds();
    SessionLogListing listing;
    if (root) {
        auto listed = list_session_log_entries(*root, now, Log::kNames);
        if (!listed)
            return std::unexpected(listing_failure(listed.error()));
        listing = std::move(*listed);
    }
    NativeSourceScan scan{.batch = empty_batch(now)};
    if (auto warning = platform::unlisted_folders_warning(listing.unreadable_folders))
        scan.warnings.push_back(std::move(*warning));

    if (!state.primed) {
        state.cursors.clear();
        state.resumable.clear();
        state.open_files.clear();
        for (const auto& [path, listed] : listing.files) {
            auto file = platform::SharedReadFile::open(path);
            if (!file)
                continue;
            const platform::FileState& file_state = file->state_at_open();
            auto cursor = Log::prime(*file, file_state.size);
            if (!cursor)
                continue;
            cursor->position.identity = file_state.identity;
            state.cursors.emplace(path, std::move(*cursor));
        }
        state.primed = true;
        state.committed_window_start = now;
        return scan;
    }

    // The listing and the cursors are both in path order, so one pass pairs them and drops the
    // cursors of files no longer listed. Equal texts are equal paths, which spares the
    // component-wise comparison for every file that was there before.
    auto same_path = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return a.native() == b.native() || a == b;
    };
    // A file that leaves the listing (not written for 14 days, or among the oldest) may be written
    // again; where its reading stopped is kept so that only its new turns count then.
    auto forget = [&](auto at) {
        if (at->second.position.identity)
            state.resumable.remember(at->first, *at->second.position.identity, at->second.position.offset);
        state.open_files.forget(at->first);
        return state.cursors.erase(at);
    };
    state.reads = platform::saturating_add(state.reads, std::uint64_t{1});
    // Turns are grouped file by file, so a read holds one file's turns at a time.
    TurnGrouper grouper;
    std::vector<ParsedTurn> turns;
    auto cursor = state.cursors.begin();
    for (const auto& [path, listed] : listing.files) {
        while (cursor != state.cursors.end() && !same_path(cursor->first, path) && cursor->first < path)
            cursor = forget(cursor);
        typename Log::Cursor* existing = nullptr;
        if (cursor != state.cursors.end() && same_path(cursor->first, path)) {
            existing = &cursor->second;
            ++cursor;
        }
        // Most files did not change since the last read; the listing already tells, unopened.
        if (existing != nullptr && Log::unchanged(*existing, listed))
            continue;
        // A file read lately is still open, and still the one at its path when the listing found
        // the same identity there; its size is the listing's. Files that cannot be opened now are
        // skipped for this read; their cursors stay.
        const platform::SharedReadFile* file = state.open_files.find(path, listed.identity, state.reads);
        platform::FileState file_state = listed;
        if (file == nullptr) {
            auto opened = platform::SharedReadFile::open(path);
            if (!opened)
                continue;
            file_state = opened->state_at_open();
            file = &state.open_files.keep(path, std::move(*opened), state.reads);
        }
        if (existing == nullptr)
            existing = resume_cursor<Log>(state, path, *file, file_state);
        const std::uint64_t overlong =
            Log::visit(existing, state.cursors, path, *file, file_state, turns, buffer);
        if (overlong > 0)
            scan.warnings.push_back(overlong_warning(path, overlong));
        for (const auto& turn : turns)
            grouper.add(turn);
        turns.clear();
    }
    while (cursor != state.cursors.end())
        cursor = forget(cursor);

    if (grouper.empty()) {
        state.committed_window_start = now;
        return scan;
    }
    state.batch_sequence = platform::saturating_add(state.batch_sequence, std::uint64_t{1});
    TurnMetricBatch batch{.records = std::move(grouper).records(),
                          .window_started_at = std::min(state.committed_window_start, now),
                          .window_ended_at = now};
    batch.batch_id = std::string(Log::kBatchPrefix) + std::to_string(batch.window_started_at) + "-" +
                     std::to_string(batch.window_ended_at) + "-" + std::to_string(state.batch_sequence);
    state.pending_batch = batch;
    scan.batch = std::move(batch);
    return scan;
}

// The sources a read names: the strings of providerIds when it is a list, else Codex alone.
std::vector<std::string> selected_sources(const json& params) {
    if (!params.is_object())
        return {"codex"};
    auto ids = params.find("providerIds");
    if (ids == params.end() || !ids->is_array())
        return {"codex"};
    std::vector<std::string> selected;
    for (const auto& id : *ids) {
        if (id.is_string())
            selected.push_back(id.get<std::string>());
    }
    return selected;
}

struct Combined {
    json contributors = json::object();
    std::uint64_t window_started_at = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t window_ended_at = 0;
    json groups = json::array();
    std::vector<std::string> warnings;

    void add(std::string_view source, const TurnMetricBatch& batch) {
        if (batch.batch_id.empty() || batch.records.empty())
            return;
        window_started_at = std::min(window_started_at, batch.window_started_at);
        window_ended_at = std::max(window_ended_at, batch.window_ended_at);
        contributors[std::string(source)] = batch.batch_id;
        for (auto record : batch.records) {
            record.window_started_at = batch.window_started_at;
            record.window_ended_at = batch.window_ended_at;
            groups.push_back(json(record));
        }
    }

    json reply() && {
        if (window_started_at == std::numeric_limits<std::uint64_t>::max())
            window_started_at = window_ended_at;
        json result{
            {"batchId", contributors.empty() ? std::string() : contributors.dump()},
            {"windowStartedAt", window_started_at},
            {"windowEndedAt", window_ended_at},
            {"groups", std::move(groups)},
        };
        if (!warnings.empty())
            result["warnings"] = std::move(warnings);
        return result;
    }
};

}  // namespace

const platform::SharedReadFile* OpenLogFiles::find(const std::filesystem::path& path,
                                                   const platform::FileIdentity& identity,
                                                   std::uint64_t read) {
    auto kept = files_.find(path.native());
    if (kept == files_.end())
        return nullptr;
    if (kept->second.file.state_at_open().identity != identity) {
        files_.erase(kept);
        return nullptr;
    }
    kept->second.read = read;
    return &kept->second.file;
}

std::size_t OpenLogFiles::max_open_for(std::optional<std::size_t> open_file_limit) {
    constexpr std::size_t kLeast = 16;
    if (!open_file_limit)
        return kMaxOpen;
    return std::clamp<std::size_t>(*open_file_limit / 16, kLeast, kMaxOpen);
}

std::size_t OpenLogFiles::max_open() {
    static const std::size_t bound = max_open_for(platform::open_file_limit());
    return bound;
}

const platform::SharedReadFile& OpenLogFiles::keep(const std::filesystem::path& path,
                                                   platform::SharedReadFile file, std::uint64_t read) {
    files_.erase(path.native());
    if (files_.size() >= max_open()) {
        auto oldest = std::min_element(files_.begin(), files_.end(), [](const auto& a, const auto& b) {
            return a.second.read < b.second.read;
        });
        if (oldest->second.read == read) {
            passing_ = std::move(file);
            return *passing_;
        }
        files_.erase(oldest);
    }
    return files_.emplace(path.native(), Kept{std::move(file), read}).first->second.file;
}

void ResumablePositions::remember(const std::filesystem::path& path, const platform::FileIdentity& identity,
                                  std::uint64_t offset) {
    if (auto kept = entries_.find(path); kept != entries_.end()) {
        by_age_.erase(kept->second.order);
        entries_.erase(kept);
    }
    while (entries_.size() >= kMaxEntries) {
        entries_.erase(by_age_.begin()->second);
        by_age_.erase(by_age_.begin());
    }
    const std::uint64_t order = next_order_++;
    entries_.emplace(path, Entry{identity, offset, order});
    by_age_.emplace(order, path);
}

std::optional<std::uint64_t> ResumablePositions::take(const std::filesystem::path& path,
                                                      const platform::FileIdentity& identity) {
    auto kept = entries_.find(path);
    if (kept == entries_.end())
        return std::nullopt;
    const Entry entry = kept->second;
    by_age_.erase(entry.order);
    entries_.erase(kept);
    if (entry.identity != identity)
        return std::nullopt;
    return entry.offset;
}

void ResumablePositions::clear() {
    entries_.clear();
    by_age_.clear();
}

std::optional<std::filesystem::path> codex_sessions_root(const platform::Environment& environment) {
    if (auto codex_home = environment.get_non_empty("CODEX_HOME"))
        return std::filesystem::path(*codex_home) / "sessions";
    if (auto home = environment.get_non_empty("HOME"))
        return std::filesystem::path(*home) / ".codex" / "sessions";
    return std::nullopt;
}

std::optional<std::filesystem::path> claude_projects_root(const platform::Environment& environment) {
    for (const char* name : {"KESTRELON_CLAUDE_CONFIG_DIR", "CLAUDE_CONFIG_DIR"}) {
        if (auto folder = environment.get_non_empty(name))
            return std::filesystem::path(*folder) / "projects";
    }
    if (auto home = environment.get_non_empty("HOME"))
        return std::filesystem::path(*home) / ".claude" / "projects";
    return std::nullopt;
}

std::expected<json, EngineError> read_turn_metrics(TurnMetricState& state, const json& params) {
    const auto selected = selected_sources(params);
    auto is_selected = [&](std::string_view source) {
        return std::find(selected.begin(), selected.end(), source) != selected.end();
    };

    // Every selected source is scanned before the outcomes are combined, so a failing source does
    // not keep the others from building (and keeping) their batches. A source that fails is a
    // warning of the reply; the others still report.
    std::vector<char> buffer(kTailChunkBytes);
    std::array<std::optional<usage::ProviderResult<NativeSourceScan>>, kSources.size()> outcomes;
    if (is_selected(kSources[0]))
        outcomes[0] = scan_log_source<CodexLog>(state.codex, codex_sessions_root(state.environment),
                                                *state.clock, buffer);
    if (is_selected(kSources[1]))
        outcomes[1] = scan_log_source<ClaudeLog>(state.claude_code, claude_projects_root(state.environment),
                                                 *state.clock, buffer);
    if (is_selected(kSources[2]))
        outcomes[2] = state.kiro->scan();
    if (is_selected(kSources[3]))
        outcomes[3] = state.qwenwork->scan();

    Combined combined;
    for (std::size_t index = 0; index < kSources.size(); ++index) {
        const auto& outcome = outcomes[index];
        const std::string source(kSources[index]);
        if (!outcome)
            continue;
        if (!*outcome) {
            combined.warnings.push_back(source + ": " + usage::provider_error_display(outcome->error()));
            continue;
        }
        for (const auto& warning : (*outcome)->warnings)
            combined.warnings.push_back(source + ": " + warning);
        combined.add(source, (*outcome)->batch);
    }
    return std::move(combined).reply();
}

bool acknowledge_turn_metrics(TurnMetricState& state, std::string_view batch_id) {
    auto parsed = usage::parse_outside_json(batch_id);
    if (!parsed)
        return ack_turn_batch(state.codex, batch_id);
    // A combined id is an object naming at least one source's batch by a text. Anything else
    // (another JSON value, an empty object, a source holding no text) confirms nothing.
    if (!parsed->is_object())
        return false;
    bool names_a_batch = false;
    for (auto source : kSources) {
        auto value = parsed->find(source);
        if (value == parsed->end())
            continue;
        if (!value->is_string())
            return false;
        names_a_batch = true;
    }
    if (!names_a_batch)
        return false;

    auto id_for = [&](std::string_view source) -> std::optional<std::string> {
        auto value = parsed->find(source);
        if (value == parsed->end())
            return std::nullopt;
        return value->get<std::string>();
    };
    // Each named source is confirmed whatever the others answer; the answer is true only when all did.
    bool acked = true;
    if (auto id = id_for(kSources[0]))
        acked = ack_turn_batch(state.codex, *id) && acked;
    if (auto id = id_for(kSources[1]))
        acked = ack_turn_batch(state.claude_code, *id) && acked;
    if (auto id = id_for(kSources[2]))
        acked = state.kiro->acknowledge(*id) && acked;
    if (auto id = id_for(kSources[3]))
        acked = state.qwenwork->acknowledge(*id) && acked;
    return acked;
}

void reset_turn_metrics(TurnMetricState& state) {
    auto reset_log = [](auto& source) {
        source.cursors.clear();
        source.resumable.clear();
        source.open_files.clear();
        source.primed = false;
        source.pending_batch.reset();
        source.committed_window_start = 0;
    };
    reset_log(state.codex);
    reset_log(state.claude_code);
    state.kiro->reset();
    state.qwenwork->reset();
}

std::expected<json, EngineError> turn_metrics_read(Engine& engine, const json& params) {
    return read_turn_metrics(engine.turn_metrics(), params);
}

std::expected<json, EngineError> turn_metrics_ack(Engine& engine, const json& params) {
    auto request = read_turn_metric_ack_params(params);
    if (!request)
        return std::unexpected(EngineError{"invalid_params", request.error()});
    return json{{"acked", acknowledge_turn_metrics(engine.turn_metrics(), request->batch_id)}};
}

std::expected<json, EngineError> turn_metrics_reset(Engine& engine, const json&) {
    reset_turn_metrics(engine.turn_metrics());
    return json{{"reset", true}};
}

}  // namespace kestrelon::engine

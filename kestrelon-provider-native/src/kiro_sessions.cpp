/*
 * Turns the messages.jsonl transcripts found two folders below "sessions" into turn records, one
 * for each turn that has ended and settled. A scan reads the bytes added to each transcript since
 * the last scan, splits them into lines, files the lines by turn id, and then reports the turns
 * whose end is old enough. A cursor per transcript path carries the offset, the open line, the
 * pending turns and the reported ids from one scan to the next. Reading must come before
 * reporting, which empties the turn table that reading fills. Trouble with one folder or
 * transcript becomes a warning, while failing to list the sessions folder fails the scan.
 */
#include "kestrelon/native/kiro_sessions.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrelon/native/native_helpers.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/line_splitter.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::native {

using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr std::size_t kReadBufferBytes = 8 * 1024;
// Age a turn's end must reach before the turn is reported. With a summary, an end 4,999 ms old
// still waits and one 5,000 ms old goes out.
constexpr std::int64_t kSettleMs = 5'000;
// Without a summary line the wait is longer, since a summary that arrives after the report would
// be passed over.
constexpr std::int64_t kSettleWithoutSummaryMs = 30'000;

// A lasting null, so that member() can return a reference even when there is nothing to refer to.
const json kNull = nullptr;

// Gives null for a missing key and for a value that is no object, so lookups can be chained
// without checks between them. The reference points into `value` and lives no longer than it.
const json& member(const json& value, std::string_view key) {
    if (!value.is_object())
        return kNull;
    auto found = value.find(key);
    return found == value.end() ? kNull : *found;
}

// Subtraction overflows only when the signs differ, so the sign of `b` tells the direction: the
// largest value minus -1 stays at the largest, and the smallest minus 1 stays at the smallest.
std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return difference;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

enum class EntryKind { Folder, Other, Vanished, Unreadable };

// Links are never followed: a link to a folder elsewhere is not one of Kiro's sessions.
EntryKind kind_of(const std::filesystem::path& folder, const dirent& entry) {
    if (entry.d_type == DT_DIR)
        return EntryKind::Folder;
    // Some file systems leave the type unknown, and only then is a further system call needed.
    if (entry.d_type != DT_UNKNOWN)
        return EntryKind::Other;
    struct stat status {};
    // lstat describes a link itself and not its target. ENOENT here means the entry went away
    // after it was listed.
    if (::lstat((folder / entry.d_name).c_str(), &status) != 0)
        return errno == ENOENT ? EntryKind::Vanished : EntryKind::Unreadable;
    return S_ISDIR(status.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

struct Listed {
    std::vector<std::string> folders;
    std::vector<std::string> unreadable;
};

// The folders in `folder`, in the order the system lists them; nothing when the folder vanished.
// A listing that fails part-way is a failure: a partial listing is never taken for the whole.
std::optional<Listed> list_folders(const std::filesystem::path& folder, bool& vanished) {
    // Tells the caller which empty result it got: true only when the folder did not exist at
    // opening, false for every other failure.
    vanished = false;
    Dir dir(::opendir(folder.c_str()));
    if (!dir) {
        vanished = errno == ENOENT;
        return std::nullopt;
    }
    Listed listed;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset an older errno would make a complete listing look failed.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::nullopt;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        switch (kind_of(folder, *entry)) {
            case EntryKind::Folder:
                listed.folders.emplace_back(name);
                break;
            case EntryKind::Unreadable:
                listed.unreadable.emplace_back(name);
                break;
            case EntryKind::Other:
            case EntryKind::Vanished:
                break;
        }
    }
    return listed;
}

// Folder names are raw bytes from the file system, so `unit` is repaired to valid UTF-8 before it
// goes into the message.
std::string warning(const ProviderError& error, std::string_view unit) {
    return usage::provider_error_display(error) + " (" + platform::utf8::repair(unit) + ")";
}

// The latest line of each kind that counts for one turn.
struct TurnLines {
    // Each stays null until its line arrives, and member() on null gives null again, so a missing
    // line reads as missing fields.
    json start;
    json summary;
    json end;
};

using TurnTable = std::map<std::string, TurnLines>;

// Lines of a turn already reported are passed over: Kiro may write another end for it later, and
// a turn is reported once.
void take_line(std::string_view line, TurnTable& turns, const std::unordered_set<std::string>& reported) {
    auto parsed = usage::parse_outside_json(line);
    if (!parsed)
        return;
    const json& payload = member(*parsed, "payload");
    // "executionId" wins when both ids are present; "turnId" serves only when the first gives no
    // string.
    auto turn_id = json_string_field(payload, "executionId");
    if (!turn_id)
        turn_id = json_string_field(payload, "turnId");
    if (!turn_id || reported.contains(*turn_id))
        return;
    // The entry is made before the type is looked at, so a turn seen only through other kinds of
    // line still gets a place in the table and its key becomes known.
    TurnLines& lines = turns[*turn_id];
    const json& type = member(payload, "type");
    if (!type.is_string())
        return;
    // `kind` points into `*parsed`, so the line may be moved away only after the comparison. The
    // whole line is kept and not just the payload, because the timestamp sits outside the payload.
    const auto& kind = type.get_ref<const std::string&>();
    if (kind == "turn_start")
        lines.start = std::move(*parsed);
    else if (kind == "usage_summary")
        lines.summary = std::move(*parsed);
    else if (kind == "turn_end")
        lines.end = std::move(*parsed);
}

// The end line's stop reason outranks the summary's status: "end_turn" gives "completed" even
// beside a status of "failed". A missing field is null, equals none of these strings and falls
// through to the next test.
std::string status_of(const json& end_payload, const json& usage) {
    const json& stop = member(end_payload, "stopReason");
    if (stop == "end_turn")
        return "completed";
    if (stop == "cancelled")
        return "aborted";
    const json& status = member(usage, "status");
    if (status == "success")
        return "completed";
    if (status == "aborted")
        return "aborted";
    if (status == "failed" || status == "error")
        return "error";
    return std::string(kUnknown);
}

// Adds up the entries measured in "credit" and skips the rest: credits of 0.5 and 0.25 beside an
// entry in another unit give 0.75. When no entry counts the result is empty, not zero.
std::optional<double> credits_of(const json& usage) {
    const json& items = member(usage, "promptTurnSummaries");
    if (!items.is_array())
        return std::nullopt;
    std::optional<double> sum;
    for (const auto& item : items) {
        const json& unit = member(item, "unit");
        const json& used = member(item, "usage");
        if (unit != "credit" || !used.is_number())
            continue;
        const double value = used.get<double>();
        if (!std::isfinite(value) || value < 0)
            continue;
        // Negative zero is the exact identity of addition, so the first value comes through
        // unchanged, even a -0.0, which passes the check above.
        sum = sum.value_or(-0.0) + value;
    }
    // Finite values can still add up to infinity.
    if (!sum || !std::isfinite(*sum))
        return std::nullopt;
    return sum;
}

// Adds one record or none. take_turns() tells the two apart by the size of `scan.records`, so each
// early return here means that the turn stays pending.
void take_turn(const std::string& key_prefix, const std::string& turn_id, const TurnLines& lines,
               const std::optional<std::string>& configured_model, std::int64_t now_ms,
               NativeTurnScan& scan) {
    std::string turn_key = key_prefix + turn_id;
    // Comes before the early returns, so that an unfinished turn counts as known too.
    scan.known_turn_keys.insert(turn_key);

    auto ended_at = rfc3339_millis(member(lines.end, "timestamp"));
    if (!ended_at)
        return;
    // An end that lies in the future gives a negative age, so the turn waits.
    const std::int64_t age = saturating_difference(now_ms, *ended_at);
    if (age < kSettleMs || (lines.summary.is_null() && age < kSettleWithoutSummaryMs))
        return;
    const json& usage = member(lines.summary, "payload");
    const auto started_at = rfc3339_millis(member(lines.start, "timestamp"));

    auto record = new_native_turn_record("kiro", "kiro-ide");
    record.configured_model = configured_model.value_or(std::string(kUnknown));
    record.status = status_of(member(lines.end, "payload"), usage);

    // The summary's own figure is preferred; the span from the start line to the end line stands
    // in for it.
    std::optional<std::int64_t> duration = non_negative_json_integer(member(usage, "elapsedTime"));
    if (!duration && started_at)
        duration = saturating_difference(*ended_at, *started_at);
    // An end stamped before its start gives a negative span, which is left out instead of being
    // recorded.
    if (duration && *duration >= 0) {
        record.duration_count = 1;
        record.duration_sum_ms = *duration;
        record.duration_max_ms = *duration;
    }

    const json& request_ids = member(usage, "requestIds");
    if (request_ids.is_array()) {
        // Repeated ids count once: "a", "b", "a" makes 2 calls. The views point into the summary,
        // which outlives this set.
        std::unordered_set<std::string_view> distinct;
        for (const auto& id : request_ids) {
            if (id.is_string())
                distinct.insert(id.get_ref<const std::string&>());
        }
        record.model_calls = static_cast<std::int64_t>(distinct.size());
        // Set for an empty list too, which records 0 known calls. Without a list both fields keep
        // their initial values.
        record.model_call_usage_count = 1;
    }
    record.credits_used = credits_of(usage);

    scan.records.push_back(NativeTurnRecord{.started_at = started_at,
                                            .record = std::move(record),
                                            .turn_key = std::move(turn_key),
                                            .ended_at = *ended_at});
}

enum class TranscriptOutcome { Read, Vanished, CannotOpen, CannotRead };

// A line that parses as one JSON value is whole, even without its line feed yet: a transcript
// that ends without one still ends in a line.
bool is_whole_line(std::string_view line) {
    return usage::parse_outside_json(line).has_value();
}

}  // namespace

// What the reader keeps of one transcript between scans.
struct KiroTranscriptCursor {
    // Tells a file that replaced another under the same path from one that merely grew.
    platform::FileIdentity identity;
    // Bytes consumed, the open line included.
    std::uint64_t offset = 0;
    // Bytes of the last line read so far without its line feed. It must move together with
    // `offset`, or the next read would lose or repeat part of a line.
    platform::OpenLine open_line;
    // Turns met and not reported yet: unfinished, or not settled at the last scan.
    TurnTable turns;
    // Turn ids already reported, so their keys stay known.
    std::unordered_set<std::string> reported;
    // Empty when session.json could not be read or names no model; records then carry the unknown
    // marker.
    std::optional<std::string> configured_model;
    // Seen by the current scan; cursors of transcripts that went away are dropped after it.
    bool visited = false;
};

struct KiroSessionReader::State {
    std::map<std::filesystem::path, KiroTranscriptCursor> cursors;
    // Shared by all transcripts in turn, as the cursors are by all scans, so scans of one reader
    // must not overlap.
    std::array<char, kReadBufferBytes> buffer{};
};

namespace {

// What one transcript read found beyond its lines.
struct TranscriptRead {
    TranscriptOutcome outcome = TranscriptOutcome::Read;
    // Whether there were bytes past the cursor. `cut` means that some of them were skipped to stay
    // within the limit for one read.
    bool grew = false;
    bool cut = false;
    std::uint64_t overlong_lines = 0;
};

// Reads from the cursor up to the size the file had when it was opened; bytes appended during the
// read wait for the next scan. An empty `open` falls back to the platform's shared open.
TranscriptRead read_transcript(const std::filesystem::path& path, const TranscriptOpener& open,
                               KiroTranscriptCursor& cursor, std::span<char> buffer) {
    TranscriptRead result;
    auto file = open ? open(path) : platform::SharedReadFile::open(path);
    if (!file) {
        result.outcome = file.error().kind == platform::ErrorKind::NotFound ? TranscriptOutcome::Vanished
                                                                            : TranscriptOutcome::CannotOpen;
        return result;
    }
    const platform::FileState& state = file->state_at_open();
    if (state.identity != cursor.identity || state.size < cursor.offset) {
        // Another file under the same name, or one rewritten shorter: read it from its start.
        KiroTranscriptCursor fresh;
        fresh.identity = state.identity;
        // Kept so that turns which appear again in the new file are not reported twice. The
        // offset, open line and pending turns belong to the old content and start afresh.
        fresh.reported = std::move(cursor.reported);
        // A fresh cursor starts unvisited, and would be dropped at the end of this very scan.
        fresh.visited = true;
        cursor = std::move(fresh);
    }
    // The caller still runs take_turns() after this, as a pending turn can settle by the passing
    // of time alone.
    if (state.size == cursor.offset)
        return result;
    result.grew = true;
    if (state.size - cursor.offset > kMaxKiroReadBytes) {
        // More than one read may take: its last part only, from the first whole line in it.
        cursor.offset = state.size - kMaxKiroReadBytes;
        // The read now starts at an arbitrary byte, probably inside a line. Marking the open line
        // overlong has the rest of that line passed over instead of parsed as a line.
        cursor.open_line = platform::OpenLine{.bytes = {}, .overlong = true};
        result.cut = true;
    }
    auto take = [&](std::string_view line) { take_line(line, cursor.turns, cursor.reported); };
    auto read =
        file->read_chunks(cursor.offset, state.size - cursor.offset, buffer, [&](std::string_view chunk) {
            platform::split_lines(chunk, cursor.open_line, kMaxKiroLineBytes, result.overlong_lines, take);
            // Advances chunk by chunk, so after a failed read the next scan goes on behind the
            // last chunk handled.
            cursor.offset = platform::saturating_add(cursor.offset, std::uint64_t{chunk.size()});
        });
    // The line cut at the start of the part read is no line of its own.
    if (result.cut && result.overlong_lines > 0)
        --result.overlong_lines;
    if (!read) {
        result.outcome = TranscriptOutcome::CannotRead;
        return result;
    }
    // A last line without a line feed is taken only if it parses: {"a":1} is, while {"a":1 stays
    // open for the next scan to complete.
    if (!cursor.open_line.overlong && !cursor.open_line.bytes.empty() &&
        is_whole_line(cursor.open_line.bytes))
        platform::finish_lines(cursor.open_line, result.overlong_lines, take);
    return result;
}

// Reports the turns of `cursor` that are finished and settled, and keeps the others for the next
// scan; every turn met stays known.
void take_turns(const std::string& key_prefix, KiroTranscriptCursor& cursor, std::int64_t now_ms,
                NativeTurnScan& scan) {
    for (const auto& id : cursor.reported)
        scan.known_turn_keys.insert(key_prefix + id);
    for (auto turn = cursor.turns.begin(); turn != cursor.turns.end();) {
        const std::size_t before = scan.records.size();
        take_turn(key_prefix, turn->first, turn->second, cursor.configured_model, now_ms, scan);
        if (scan.records.size() == before) {
            ++turn;
            continue;
        }
        // The id must be copied before the erase below destroys the key.
        cursor.reported.insert(turn->first);
        turn = cursor.turns.erase(turn);
    }
}

}  // namespace

KiroSessionReader::KiroSessionReader() : state_(std::make_unique<State>()) {}
KiroSessionReader::~KiroSessionReader() = default;
// A moved-from reader has lost its state, which scan() and transcripts() use unchecked, so it may
// only be assigned to or destroyed.
KiroSessionReader::KiroSessionReader(KiroSessionReader&&) noexcept = default;
KiroSessionReader& KiroSessionReader::operator=(KiroSessionReader&&) noexcept = default;

std::size_t KiroSessionReader::transcripts() const {
    return state_->cursors.size();
}

// A record is handed out by one scan only, while `known_turn_keys` lists the pending and reported
// turns again each time, for every transcript read without failure.
usage::ProviderResult<NativeTurnScan> KiroSessionReader::scan(const std::filesystem::path& kiro_home,
                                                              std::int64_t now_ms,
                                                              const TranscriptOpener& open_transcript) {
    NativeTurnScan scan;
    auto& cursors = state_->cursors;
    for (auto& [path, cursor] : cursors)
        cursor.visited = false;
    // Cursors of transcripts that are no longer there go, whatever way the scan ends.
    struct DropUnvisited {
        std::map<std::filesystem::path, KiroTranscriptCursor>& cursors;
        // A scan that ends before reaching any transcript has visited none, so every cursor goes.
        // The next scan then reads from the start and reports those turns again under the same
        // keys.
        ~DropUnvisited() {
            std::erase_if(cursors, [](const auto& entry) { return !entry.second.visited; });
        }
    } drop_unvisited{cursors};

    const auto sessions = kiro_home / "sessions";
    struct stat status {};
    // No sessions folder gives an empty scan, not an error. stat follows links, so this folder
    // itself may be one, unlike the folders below it.
    if (::stat(sessions.c_str(), &status) != 0)
        return scan;
    bool vanished = false;
    auto groups = list_folders(sessions, vanished);
    if (!groups) {
        if (vanished)
            return scan;
        return std::unexpected(ProviderError{ProviderErrorKind::Operation, "Cannot list Kiro sessions"});
    }
    for (const auto& name : groups->unreadable)
        scan.warnings.push_back(
            warning({ProviderErrorKind::Operation, "Cannot read Kiro session directory"}, name));

    for (const auto& group : groups->folders) {
        const auto group_path = sessions / group;
        auto session_folders = list_folders(group_path, vanished);
        if (!session_folders) {
            if (!vanished)
                scan.warnings.push_back(warning(cannot_list_kiro_session_files(), group));
            continue;
        }
        for (const auto& name : session_folders->unreadable)
            scan.warnings.push_back(warning({ProviderErrorKind::Operation, "Cannot read Kiro session entry"},
                                            group + "/" + name));

        for (const auto& session : session_folders->folders) {
            const auto session_path = group_path / session;
            const auto transcript = session_path / "messages.jsonl";
            if (!native::is_regular_file(transcript))
                continue;
            KiroTranscriptCursor& cursor = cursors[transcript];
            // Set before reading, so that a transcript that fails to open or read keeps its cursor
            // and is tried again from the same place.
            cursor.visited = true;

            const std::string unit = group + "/" + session;
            const TranscriptRead read = read_transcript(transcript, open_transcript, cursor, state_->buffer);
            switch (read.outcome) {
                case TranscriptOutcome::Read:
                    break;
                case TranscriptOutcome::Vanished:
                    // Takes the mark back, so the cursor is dropped with those of the other
                    // missing transcripts.
                    cursor.visited = false;
                    continue;
                case TranscriptOutcome::CannotOpen:
                    scan.warnings.push_back(warning(cannot_read_kiro_transcript(), unit));
                    continue;
                case TranscriptOutcome::CannotRead:
                    scan.warnings.push_back(
                        warning({ProviderErrorKind::Operation, "Cannot read Kiro transcript row"}, unit));
                    continue;
            }
            if (read.cut)
                scan.warnings.push_back(warning(
                    {ProviderErrorKind::Operation, "Kiro transcript grew by more than " +
                                                       std::to_string(kMaxKiroReadBytes / (1024 * 1024)) +
                                                       " MiB; only its last part was read"},
                    unit));
            if (read.overlong_lines > 0)
                scan.warnings.push_back(
                    warning({ProviderErrorKind::InvalidData,
                             "Passed over " + std::to_string(read.overlong_lines) + " Kiro transcript " +
                                 (read.overlong_lines == 1 ? "line" : "lines") + " longer than " +
                                 std::to_string(kMaxKiroLineBytes / (1024 * 1024)) + " MiB"},
                            unit));
            // The description changes with the session, so it is read again when the transcript grew.
            if (read.grew) {
                auto description = read_native_state_file(session_path / "session.json");
                cursor.configured_model =
                    description ? json_string_field(*description, "modelId") : std::optional<std::string>();
            }
            // Makes keys such as "group/session/turn". The folder names are repaired here as in
            // the warnings, so both show the same text.
            const std::string key_prefix =
                platform::utf8::repair(group) + "/" + platform::utf8::repair(session) + "/";
            take_turns(key_prefix, cursor, now_ms, scan);
        }
    }
    return scan;
}

usage::ProviderResult<NativeTurnScan> scan_kiro_sessions(const std::filesystem::path& kiro_home,
                                                         std::int64_t now_ms,
                                                         const TranscriptOpener& open_transcript) {
    // A new reader has no cursors, so each call starts over and reports every settled turn it
    // reads, including those an earlier call returned.
    KiroSessionReader reader;
    return reader.scan(kiro_home, now_ms, open_transcript);
}

}  // namespace kestrelon::native

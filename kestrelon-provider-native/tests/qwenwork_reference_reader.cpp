// The QwenWork database reader as it stood before the field scanner replaced it: each message's
// metadata parsed into a JSON value, the rows sorted by SQLite. Kept only so that the tests can
// compare the reader with it over generated databases.
#include "qwenwork_reference_reader.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <date/tz.h>

#include "kestrelon/native/native_helpers.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::native::reference {

using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr int kBusyTimeoutMs = 500;
constexpr std::int64_t kLastRepresentableYear = 262'142;
// SQLite asks the progress handler after this many steps of its machine, a fraction of a
// millisecond of work.
constexpr int kProgressSteps = 1'000;
// Sorting and temporary tables stay in memory, under this limit for all of SQLite in the process
// (the limit is process-wide; this reader is the program's only SQLite user): a database built to
// make a query grow without end fails the read instead of filling the disk or the memory.
constexpr std::int64_t kSqliteHeapLimitBytes = 256 * 1024 * 1024;
// Shanghai has kept UTC+8 since 1991; without a zone database days are counted at that offset.
constexpr std::int64_t kShanghaiOffsetSeconds = 8 * 3600;

ProviderError database_error() {
    return {ProviderErrorKind::Operation, "Cannot read QwenWork native usage database"};
}

ProviderError database_error(std::string_view reason) {
    return {ProviderErrorKind::Operation,
            "Cannot read QwenWork native usage database: " + std::string(reason)};
}

const json kNull = nullptr;

const json& member(const json& value, std::string_view key) {
    if (!value.is_object())
        return kNull;
    auto found = value.find(key);
    return found == value.end() ? kNull : *found;
}

const json& at_pointer(const json& value, std::string_view first, std::string_view second) {
    return member(member(value, first), second);
}

bool add_overflows(std::int64_t a, std::int64_t b, std::int64_t& sum) {
    return __builtin_add_overflow(a, b, &sum);
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A TEXT column that is valid UTF-8, without copying it.
std::optional<std::string_view> text_column(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const int length = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr)
        return std::string_view();
    std::string_view text(bytes, static_cast<std::size_t>(length));
    if (!platform::utf8::is_valid(text))
        return std::nullopt;
    return text;
}

// Days since 1970-01-01 to a civil date, for any 64-bit day count (H. Hinnant's algorithm).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
    const std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t month_part = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * month_part + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(month_part < 10 ? month_part + 3 : month_part - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Turns UTC milliseconds into Asia/Shanghai days. The zone's offset is looked up once per stretch
// of time the tz database gives it, not once per row. Without the zone (no tz database on the
// machine, or one without that zone) days are counted at UTC+8 and `zone_missing` tells.
class ShanghaiDays {
public:
    explicit ShanghaiDays(std::string_view zone_name = kQwenWorkZone) : zone_name_(zone_name) {}

    std::optional<std::string> day_of(std::int64_t unix_ms) {
        using namespace std::chrono;
        const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-(unix_ms + 1)) / 1000) - 1;
        if (!zone_ && !zone_missing_)
            locate();
        if (!known_ || seconds < begin_ || seconds >= end_)
            look_up(seconds);
        std::int64_t local_seconds = 0;
        if (__builtin_add_overflow(seconds, offset_, &local_seconds))
            return std::nullopt;
        const std::int64_t days =
            local_seconds >= 0 ? local_seconds / 86'400 : -((-(local_seconds + 1)) / 86'400) - 1;
        const auto date = civil_from_days(days);
        if (date.year > kLastRepresentableYear)
            return std::nullopt;
        char text[32];
        std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month,
                      date.day);
        return std::string(text);
    }

    bool zone_missing() const { return zone_missing_; }
    const std::string& zone_name() const { return zone_name_; }

private:
    // The tz library answers a missing database or zone with an exception; here it is a fact.
    void locate() {
        try {
            zone_ = date::locate_zone(zone_name_);
        } catch (const std::exception&) {
            zone_missing_ = true;
        }
    }

    void look_up(std::int64_t seconds) {
        using namespace std::chrono;
        if (zone_missing_ || !look_up_in_zone(seconds)) {
            zone_missing_ = true;
            offset_ = kShanghaiOffsetSeconds;
            begin_ = std::numeric_limits<std::int64_t>::min();
            end_ = std::numeric_limits<std::int64_t>::max();
            known_ = true;
        }
    }

    bool look_up_in_zone(std::int64_t seconds) {
        using namespace std::chrono;
        // Past the last transition the zone keeps its last offset; the tz library's own calendar
        // stops long before 64-bit seconds do, so far-off times reuse the offset of year 9999.
        constexpr std::int64_t kLatestLookup = 253'402'300'799;  // 9999-12-31T23:59:59Z
        const std::int64_t lookup = std::min(seconds, kLatestLookup);
        date::sys_info info;
        try {
            info = zone_->get_info(date::sys_seconds(date::sys_seconds::duration(lookup)));
        } catch (const std::exception&) {
            return false;
        }
        offset_ = info.offset.count();
        begin_ = info.begin.time_since_epoch().count();
        end_ = lookup == kLatestLookup ? std::numeric_limits<std::int64_t>::max()
                                       : info.end.time_since_epoch().count();
        if (seconds < begin_)
            begin_ = seconds;
        known_ = true;
        return true;
    }

    std::string zone_name_;
    bool zone_missing_ = false;
    const date::time_zone* zone_ = nullptr;
    bool known_ = false;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;
    std::int64_t offset_ = 0;
};

// The members of a message's metadata that the reader looks at, by where they sit.
enum class MetadataPath { Root, Time, Tokens, Cache, Model, Ignored };

MetadataPath child_path(MetadataPath parent, std::string_view key) {
    switch (parent) {
        case MetadataPath::Root:
            if (key == "time")
                return MetadataPath::Time;
            if (key == "tokens")
                return MetadataPath::Tokens;
            if (key == "model")
                return MetadataPath::Model;
            return MetadataPath::Ignored;
        case MetadataPath::Tokens:
            return key == "cache" ? MetadataPath::Cache : MetadataPath::Ignored;
        default:
            return MetadataPath::Ignored;
    }
}

bool wanted(MetadataPath parent, std::string_view key) {
    switch (parent) {
        case MetadataPath::Root:
            return key == "role" || key == "time" || key == "tokens" || key == "parentID" ||
                   key == "modelID" || key == "finish" || key == "error" || key == "model" ||
                   key == "variant";
        case MetadataPath::Time:
            return key == "created" || key == "completed";
        case MetadataPath::Tokens:
            return key == "input" || key == "output" || key == "reasoning" || key == "total" ||
                   key == "cache";
        case MetadataPath::Cache:
            return key == "read" || key == "write";
        case MetadataPath::Model:
            return key == "modelID" || key == "id";
        case MetadataPath::Ignored:
            return false;
    }
    return false;
}

// Reads a message's metadata text into the value the whole text would parse to, less every member
// the reader never looks at: QwenWork's metadata carries paths, summaries and costs that would
// otherwise be built and thrown away for every row. The text is checked in full all the same (the
// JSON library's own parser, UTF-8 included), nesting is limited as for all outside JSON, and a
// repeated key keeps its last value, as a full parse does.
class SparseMetadataBuilder {
public:
    using string_t = json::string_t;

    explicit SparseMetadataBuilder(json& root) : root_(root) {}

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(json::number_integer_t value) { return place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
    bool number_float(json::number_float_t value, const string_t&) { return place(json(value)); }
    bool string(string_t& value) { return place_string(value); }
    bool binary(json::binary_t&) { return place(json(nullptr)); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() { return close(); }
    bool key(string_t& name) {
        const Frame& top = frames_.back();
        key_wanted_ = top.node != nullptr && wanted(top.path, name);
        if (key_wanted_)
            key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    struct Frame {
        json* node;  // null while inside something no member of which is wanted
        MetadataPath path;
    };

    // Where a value lands: the root, the wanted member just named, or nowhere.
    json* slot() {
        if (frames_.empty())
            return &root_;
        const Frame& top = frames_.back();
        if (top.node == nullptr || !top.node->is_object() || !key_wanted_)
            return nullptr;
        return &(*top.node)[key_];
    }

    bool place(json value) {
        if (json* target = slot())
            *target = std::move(value);
        return true;
    }

    bool place_string(string_t& value) {
        if (json* target = slot())
            *target = std::move(value);
        return true;
    }

    bool open(json::value_t type) {
        if (frames_.size() >= usage::kMaxJsonDepth)
            return false;
        const MetadataPath path =
            frames_.empty() ? MetadataPath::Root : child_path(frames_.back().path, key_);
        json* target = slot();
        if (target != nullptr)
            *target = json(type);
        const bool descend =
            target != nullptr && type == json::value_t::object && path != MetadataPath::Ignored;
        frames_.push_back(Frame{descend ? target : nullptr, path});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    json& root_;
    std::vector<Frame> frames_;
    std::string key_;
    bool key_wanted_ = false;
};

}  // namespace

std::optional<json> reference_metadata(std::string_view text) {
    json metadata;
    SparseMetadataBuilder builder(metadata);
    try {
        if (json::sax_parse(text, &builder))
            return metadata;
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

namespace {

struct AssistantMessage {
    bool completed = false;
    std::int64_t completed_at = 0;
    std::optional<QwenWorkTokenCounts> tokens;
    std::string message_id;
    std::string model;
    std::string finish;
    std::int64_t created_at = 0;
    bool failed = false;
};

struct UserMessage {
    std::optional<std::int64_t> created_at;
    std::string configured_model;
    std::string variant;
};

// Two texts as one hash key. The first one's length leads, so no two different pairs can give
// the same key whatever bytes the texts hold.
std::string pair_key(std::string_view first, std::string_view second) {
    std::string key;
    key.reserve(first.size() + second.size() + 9);
    key += std::to_string(first.size());
    key += ':';
    key += first;
    key += second;
    return key;
}

struct Reader {
    explicit Reader(std::string_view zone_name) : days(zone_name) {}

    QwenWorkUsageData data;
    std::unordered_map<std::string, std::optional<std::string>> sessions;
    std::unordered_set<std::string> seen_responses;
    std::unordered_map<std::string, std::vector<AssistantMessage>> responses;
    std::map<std::pair<std::string, std::string>, UserMessage> prompts;
    ShanghaiDays days;
    std::uint64_t unreadable_sessions = 0;
    std::uint64_t unreadable_messages = 0;
    std::uint64_t invalid_metadata = 0;
    std::uint64_t oversized_messages = 0;

    void assistant(std::string_view message_id, std::string_view session_id, const json& metadata) {
        if (!seen_responses.insert(pair_key(session_id, message_id)).second)
            return;
        AssistantMessage message;
        if (auto completed = non_negative_json_integer(at_pointer(metadata, "time", "completed"))) {
            message.completed = true;
            message.completed_at = *completed;
        }
        message.tokens = reference_tokens(member(metadata, "tokens"));
        if (message.completed && !message.tokens)
            data.missing_usage_count = platform::saturating_add(data.missing_usage_count, std::uint64_t{1});
        if (message.completed && message.tokens) {
            if (auto day = days.day_of(message.completed_at)) {
                auto& total = data.daily_totals[*day];
                total = platform::saturating_add(total, static_cast<std::uint64_t>(message.tokens->total));
            }
        }
        auto parent = json_string_field(metadata, "parentID");
        if (!parent)
            return;
        message.message_id = message_id;
        message.model = json_string_field(metadata, "modelID").value_or(std::string(kUnknown));
        message.finish = json_string_field(metadata, "finish").value_or(std::string());
        message.created_at = usage::json_int64(at_pointer(metadata, "time", "created")).value_or(0);
        const json& error = member(metadata, "error");
        message.failed = metadata.is_object() && metadata.contains("error") && !error.is_null();
        responses[pair_key(session_id, *parent)].push_back(std::move(message));
    }

    void user(std::string_view message_id, std::string_view session_id, const json& metadata) {
        UserMessage message;
        message.created_at = usage::json_int64(at_pointer(metadata, "time", "created"));
        const json& model = member(metadata, "model");
        auto configured = json_string_field(model, "modelID");
        if (!configured)
            configured = json_string_field(model, "id");
        message.configured_model = configured.value_or(std::string(kUnknown));
        message.variant = json_string_field(metadata, "variant").value_or(std::string(kUnknown));
        prompts.insert_or_assign(std::pair{std::string(session_id), std::string(message_id)},
                                 std::move(message));
    }

    void turn(const std::string& session_id, const std::string& user_id, const UserMessage& prompt) {
        std::string turn_key = session_id + "/" + user_id;
        data.turns.known_turn_keys.insert(turn_key);
        auto found = responses.find(pair_key(session_id, user_id));
        if (found == responses.end())
            return;
        auto answers = std::move(found->second);
        responses.erase(found);
        std::stable_sort(
            answers.begin(), answers.end(), [](const AssistantMessage& a, const AssistantMessage& b) {
                return std::tie(a.created_at, a.message_id) < std::tie(b.created_at, b.message_id);
            });
        const AssistantMessage& last = answers.back();
        if (!last.completed)
            return;
        std::string status;
        if (last.failed)
            status = "error";
        else if (last.finish == "stop" || last.finish == "length" || last.finish == "content-filter")
            status = "completed";
        else if (last.finish == "aborted" || last.finish == "cancelled")
            status = "aborted";
        else
            return;

        auto record = new_native_turn_record("qwenwork-cn", "qwenwork-desktop");
        record.status = std::move(status);
        record.configured_model = prompt.configured_model;
        record.reasoning_effort = prompt.variant;
        auto session = sessions.find(session_id);
        if (session != sessions.end() && session->second)
            record.agent_role = "subagent";
        record.model = answers.front().model;
        for (const auto& answer : answers) {
            if (answer.model != record.model) {
                record.model = "mixed";
                break;
            }
        }
        if (prompt.created_at) {
            std::int64_t duration = 0;
            if (!__builtin_sub_overflow(last.completed_at, *prompt.created_at, &duration) && duration >= 0) {
                record.duration_count = 1;
                record.duration_sum_ms = duration;
                record.duration_max_ms = duration;
            }
        }
        record.model_call_usage_count = 1;
        bool all_counted = true;
        for (const auto& answer : answers) {
            if (!answer.completed)
                continue;
            record.model_calls = platform::saturating_add(record.model_calls, std::int64_t{1});
            if (!answer.tokens) {
                all_counted = false;
                continue;
            }
            record.token_usage_count = 1;
            const auto& tokens = *answer.tokens;
            record.input_tokens = platform::saturating_add(record.input_tokens, tokens.input_total);
            record.cached_input_tokens =
                platform::saturating_add(record.cached_input_tokens, tokens.cache_read);
            record.cache_write_input_tokens =
                platform::saturating_add(record.cache_write_input_tokens, tokens.cache_write);
            record.output_tokens = platform::saturating_add(record.output_tokens, tokens.output_total);
            record.reasoning_output_tokens =
                platform::saturating_add(record.reasoning_output_tokens, tokens.reasoning);
            record.total_tokens = platform::saturating_add(record.total_tokens, tokens.total);
        }
        if (!all_counted)
            record.token_usage_count = 0;
        data.turns.records.push_back(NativeTurnRecord{.started_at = prompt.created_at,
                                                      .record = std::move(record),
                                                      .turn_key = std::move(turn_key),
                                                      .ended_at = last.completed_at});
    }

    void add_warnings() {
        auto add = [&](std::uint64_t rows, const ProviderError& error) {
            if (rows == 0)
                return;
            data.turns.warnings.push_back(usage::provider_error_display(error) + " (" + std::to_string(rows) +
                                          (rows == 1 ? " row)" : " rows)"));
        };
        add(unreadable_sessions, {ProviderErrorKind::InvalidData, "Invalid QwenWork session row"});
        add(unreadable_messages, {ProviderErrorKind::InvalidData, "Invalid QwenWork message row"});
        add(invalid_metadata, invalid_qwenwork_message_metadata());
        add(oversized_messages,
            {ProviderErrorKind::InvalidData, "QwenWork message data longer than " +
                                                 std::to_string(kMaxQwenWorkMessageChars / (1024 * 1024)) +
                                                 " MiB characters passed over"});
        if (days.zone_missing())
            data.turns.warnings.push_back("Time zone " + days.zone_name() +
                                          " is missing from the time-zone database; days are counted at "
                                          "UTC+08:00");
    }
};

// Steps through every row of `sql`, its one parameter (when it has one) bound to `parameter`,
// handing each row to `row`. False when the statement cannot be prepared or a step fails (a lock
// held past the busy timeout, a damaged file, the deadline or the memory limit reached).
template <typename RowFunction>
bool each_row(sqlite3* db, const char* sql, RowFunction&& row, std::int64_t parameter = 0) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return false;
    Statement statement(raw);
    if (sqlite3_bind_parameter_count(raw) > 0 && sqlite3_bind_int64(raw, 1, parameter) != SQLITE_OK)
        return false;
    for (;;) {
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_DONE)
            return true;
        if (step != SQLITE_ROW)
            return false;
        row(statement.get());
    }
}

}  // namespace

std::optional<QwenWorkTokenCounts> reference_tokens(const json& value) {
    auto input = non_negative_json_integer(member(value, "input"));
    auto output = non_negative_json_integer(member(value, "output"));
    auto reasoning = non_negative_json_integer(member(value, "reasoning"));
    auto cache_read = non_negative_json_integer(at_pointer(value, "cache", "read"));
    auto cache_write = non_negative_json_integer(at_pointer(value, "cache", "write"));
    if (!input || !output || !reasoning || !cache_read || !cache_write)
        return std::nullopt;
    QwenWorkTokenCounts counts{
        .cache_read = *cache_read, .cache_write = *cache_write, .reasoning = *reasoning};
    std::int64_t input_and_read = 0;
    if (add_overflows(*input, *cache_read, input_and_read) ||
        add_overflows(input_and_read, *cache_write, counts.input_total) ||
        add_overflows(*output, *reasoning, counts.output_total) ||
        add_overflows(counts.input_total, counts.output_total, counts.total))
        return std::nullopt;
    const json& total = member(value, "total");
    if (!total.is_null()) {
        auto stated = usage::json_int64(total);
        if (!stated || *stated != counts.total)
            return std::nullopt;
    }
    return counts;
}

namespace {

// SQLite opens the database and, in WAL mode, its two companion files itself. Each must be a
// regular file (or, for the companions, absent): a named pipe would hold the open for ever and a
// device such as /dev/zero would feed it without end.
bool is_readable_database(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return false;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const auto companion = path.native() + suffix;
        if (::stat(companion.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            return false;
    }
    return true;
}

struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool passed = false;
};

int past_deadline(void* context) {
    auto* deadline = static_cast<Deadline*>(context);
    deadline->passed = deadline->passed || std::chrono::steady_clock::now() >= deadline->at;
    return deadline->passed ? 1 : 0;
}

// Both tables must be tables: a view can be made to run for ever, however simple our query.
// Nothing when the schema cannot be read (a lock held past the busy timeout).
std::optional<bool> has_usage_tables(sqlite3* db) {
    int tables = 0;
    const bool listed = each_row(db,
                                 "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                                 "('message','session')",
                                 [&](sqlite3_stmt* row) { tables = sqlite3_column_int(row, 0); });
    if (!listed)
        return std::nullopt;
    return tables == 2;
}

}  // namespace

usage::ProviderResult<QwenWorkUsageData> read_qwenwork_database_as_before(
    const std::filesystem::path& qwenwork_home, const QwenWorkReadOptions& options) {
    const auto path = qwenwork_home / kQwenWorkDatabase;
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos || !platform::utf8::is_valid(native))
        return std::unexpected(database_error());
    if (!is_readable_database(path))
        return std::unexpected(database_error("not a regular file"));
    sqlite3_hard_heap_limit64(kSqliteHeapLimitBytes);

    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        return std::unexpected(database_error());
    if (sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK)
        return std::unexpected(database_error());
    // Both queries read one state of the database. The transaction is never committed: closing the
    // connection ends it, and query_only keeps even a mistaken statement from writing.
    Deadline deadline{std::chrono::steady_clock::now() + options.deadline};
    sqlite3_progress_handler(db.get(), kProgressSteps, past_deadline, &deadline);
    auto failure = [&] {
        return std::unexpected(deadline.passed ? database_error("timed out") : database_error());
    };
    if (sqlite3_exec(db.get(), "PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; BEGIN DEFERRED;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        return failure();
    const auto tables = has_usage_tables(db.get());
    if (!tables)
        return failure();
    if (!*tables)
        return std::unexpected(database_error("message and session must be tables"));

    Reader reader(options.zone_name);
    const bool sessions_read = each_row(db.get(), "SELECT id,parent_id FROM session", [&](sqlite3_stmt* row) {
        auto id = text_column(row, 0);
        std::optional<std::string> parent;
        const int parent_type = sqlite3_column_type(row, 1);
        bool readable = id.has_value();
        if (parent_type == SQLITE_TEXT) {
            auto text = text_column(row, 1);
            readable = readable && text.has_value();
            if (text)
                parent = std::string(*text);
        } else if (parent_type != SQLITE_NULL) {
            readable = false;
        }
        if (!readable) {
            ++reader.unreadable_sessions;
            return;
        }
        reader.sessions.insert_or_assign(std::string(*id), std::move(parent));
    });
    if (!sessions_read)
        return failure();

    // Metadata longer than the cap never leaves SQLite; the row is only counted.
    const bool messages_read = each_row(
        db.get(),
        "SELECT id,session_id,CASE WHEN length(data)<=?1 THEN data END,length(data)>?1 FROM message "
        "ORDER BY time_created,id",
        [&](sqlite3_stmt* row) {
            if (sqlite3_column_int(row, 3) != 0) {
                ++reader.oversized_messages;
                return;
            }
            auto id = text_column(row, 0);
            auto session_id = text_column(row, 1);
            auto data = text_column(row, 2);
            if (!id || !session_id || !data) {
                ++reader.unreadable_messages;
                return;
            }
            auto metadata = reference_metadata(*data);
            if (!metadata) {
                ++reader.invalid_metadata;
                return;
            }
            const json& role = member(*metadata, "role");
            if (role == "assistant")
                reader.assistant(*id, *session_id, *metadata);
            else if (role == "user")
                reader.user(*id, *session_id, *metadata);
        },
        static_cast<std::int64_t>(kMaxQwenWorkMessageChars));
    if (!messages_read)
        return failure();
    db.reset();

    for (const auto& [key, prompt] : reader.prompts)
        reader.turn(key.first, key.second, prompt);
    reader.add_warnings();
    return std::move(reader.data);
}

}  // namespace kestrelon::native::reference

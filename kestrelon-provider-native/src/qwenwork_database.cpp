#include "kestrelon/native/qwenwork_database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "kestrelon/native/native_helpers.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "kestrelon/usage/json_skim.hpp"

namespace kestrelon::native {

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

// Turns UTC milliseconds into Asia/Shanghai day numbers (days since 1970-01-01 there). The zone's
// offset is looked up once per stretch of time the tz database gives it, not once per row. Without
// the zone (no tz database on the machine, or one without that zone) days are counted at UTC+8 and
// `zone_missing` tells.
class ShanghaiDays {
public:
    explicit ShanghaiDays(std::string_view zone_name = kQwenWorkZone) : zone_name_(zone_name) {}

    // Nothing when the local time is past the 64-bit range.
    std::optional<std::int64_t> day_of(std::int64_t unix_ms) {
        const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-(unix_ms + 1)) / 1000) - 1;
        if (!zone_ && !zone_missing_)
            locate();
        if (!known_ || seconds < begin_ || seconds >= end_)
            look_up(seconds);
        std::int64_t local_seconds = 0;
        if (__builtin_add_overflow(seconds, offset_, &local_seconds))
            return std::nullopt;
        return local_seconds >= 0 ? local_seconds / 86'400 : -((-(local_seconds + 1)) / 86'400) - 1;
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
        if (zone_missing_ || !look_up_in_zone(seconds)) {
            zone_missing_ = true;
            offset_ = kShanghaiOffsetSeconds;
            begin_ = std::numeric_limits<std::int64_t>::min();
            end_ = std::numeric_limits<std::int64_t>::max();
            known_ = true;
        }
    }

    bool look_up_in_zone(std::int64_t seconds) {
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

// The "%Y-%m-%d" text of a day number; nothing past the last representable year.
std::optional<std::string> day_text(std::int64_t day) {
    const auto date = civil_from_days(day);
    if (date.year > kLastRepresentableYear)
        return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month,
                  date.day);
    return std::string(text);
}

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

std::optional<json> parse_qwenwork_metadata(std::string_view text) {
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

// A number member as far as the reader looks at it. Missing and null are the same to every rule
// here, and so are fractions, exponents and values that are not numbers: no rule reads them.
struct NumberMember {
    enum class Kind : std::uint8_t { Null, Signed, Unsigned, Other };
    Kind kind = Kind::Null;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
};

NumberMember number_member(const json& value) {
    if (value.is_number_unsigned())
        return {.kind = NumberMember::Kind::Unsigned, .unsigned_value = value.get<std::uint64_t>()};
    if (value.is_number_integer())
        return {.kind = NumberMember::Kind::Signed, .signed_value = value.get<std::int64_t>()};
    return {.kind = value.is_null() ? NumberMember::Kind::Null : NumberMember::Kind::Other};
}

// A JSON integer within the signed 64-bit range (as usage::json_int64).
std::optional<std::int64_t> int64_of(const NumberMember& number) {
    switch (number.kind) {
        case NumberMember::Kind::Signed:
            return number.signed_value;
        case NumberMember::Kind::Unsigned:
            if (number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(number.unsigned_value);
        default:
            return std::nullopt;
    }
}

// A JSON integer from 0 to the largest signed 64-bit value (as non_negative_json_integer).
std::optional<std::int64_t> non_negative_of(const NumberMember& number) {
    auto value = int64_of(number);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

// The members of a `tokens` object that parse_qwenwork_tokens reads; all null when there is no
// such object.
struct TokenMembers {
    NumberMember input;
    NumberMember output;
    NumberMember reasoning;
    NumberMember total;
    NumberMember cache_read;
    NumberMember cache_write;
};

TokenMembers token_members(const json& value) {
    return TokenMembers{.input = number_member(member(value, "input")),
                        .output = number_member(member(value, "output")),
                        .reasoning = number_member(member(value, "reasoning")),
                        .total = number_member(member(value, "total")),
                        .cache_read = number_member(at_pointer(value, "cache", "read")),
                        .cache_write = number_member(at_pointer(value, "cache", "write"))};
}

std::optional<QwenWorkTokenCounts> token_counts(const TokenMembers& members) {
    auto input = non_negative_of(members.input);
    auto output = non_negative_of(members.output);
    auto reasoning = non_negative_of(members.reasoning);
    auto cache_read = non_negative_of(members.cache_read);
    auto cache_write = non_negative_of(members.cache_write);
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
    if (members.total.kind != NumberMember::Kind::Null) {
        auto stated = int64_of(members.total);
        if (!stated || *stated != counts.total)
            return std::nullopt;
    }
    return counts;
}

// A text member as written (JSON strings only); its room is kept from one row to the next.
struct TextMember {
    bool present = false;
    std::string text;

    // Trimmed by the rule of json_string_field: absent when nothing is left.
    std::optional<std::string_view> trimmed() const {
        if (!present)
            return std::nullopt;
        const auto inner = platform::utf8::trim_white_space(text);
        if (inner.empty())
            return std::nullopt;
        return inner;
    }

    bool operator==(std::string_view other) const { return present && text == other; }
};

// What the reader takes from one message's metadata. A member met twice keeps its last value, as
// in a whole parse.
struct MessageFields {
    TextMember role;
    NumberMember created;
    NumberMember completed;
    TokenMembers tokens;
    TextMember parent_id;
    TextMember model_id;
    TextMember finish;
    TextMember variant;
    // "modelID" and "id" of the `model` object.
    TextMember chosen_model_id;
    TextMember chosen_id;
    bool failed = false;

    // Empty again, keeping the texts' room.
    void clear() {
        for (TextMember* text :
             {&role, &parent_id, &model_id, &finish, &variant, &chosen_model_id, &chosen_id})
            text->present = false;
        created = {};
        completed = {};
        tokens = {};
        failed = false;
    }
};

void set_text(TextMember& text, const json& value, std::string_view key) {
    const json& found = member(value, key);
    text.present = found.is_string();
    if (text.present)
        text.text = found.get_ref<const std::string&>();
}

// The fields of metadata that was parsed whole: only for the few texts the scanner is not sure of.
void fields_of_parsed(const json& metadata, MessageFields& fields) {
    fields.clear();
    set_text(fields.role, metadata, "role");
    fields.created = number_member(at_pointer(metadata, "time", "created"));
    fields.completed = number_member(at_pointer(metadata, "time", "completed"));
    fields.tokens = token_members(member(metadata, "tokens"));
    set_text(fields.parent_id, metadata, "parentID");
    set_text(fields.model_id, metadata, "modelID");
    set_text(fields.finish, metadata, "finish");
    set_text(fields.variant, metadata, "variant");
    set_text(fields.chosen_model_id, member(metadata, "model"), "modelID");
    set_text(fields.chosen_id, member(metadata, "model"), "id");
    fields.failed =
        metadata.is_object() && metadata.contains("error") && !member(metadata, "error").is_null();
}

using usage::JsonSkim;

// Whether a metadata key is `name`. The names are constants, so the comparison is a few
// instructions in place rather than a library call for every member of every row.
template <std::size_t N>
bool is_key(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && __builtin_memcmp(key.data(), name, N - 1) == 0;
}

// A number token as the JSON reader types it, as far as the rules here tell types apart: an
// integer is unsigned when not negative and signed when negative; a fraction, an exponent or an
// integer past 64 bits is a double to the reader.
NumberMember integer_token(std::string_view token) {
    const bool negative = token.starts_with('-');
    if (negative)
        token.remove_prefix(1);
    // Nineteen digits always fit 64 bits; longer integers are rare enough to be checked digit by
    // digit.
    constexpr std::size_t kSurelyFittingDigits = 19;
    std::uint64_t magnitude = 0;
    for (const char digit : token) {
        const auto value = static_cast<unsigned>(digit - '0');
        if (value > 9)
            return {.kind = NumberMember::Kind::Other};
        if (token.size() <= kSurelyFittingDigits)
            magnitude = magnitude * 10 + value;
        else if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                 __builtin_add_overflow(magnitude, value, &magnitude))
            return {.kind = NumberMember::Kind::Other};
    }
    if (!negative)
        return {.kind = NumberMember::Kind::Unsigned, .unsigned_value = magnitude};
    // The most negative value has no positive counterpart.
    constexpr auto kLargestMagnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kLargestMagnitude)
        return {.kind = NumberMember::Kind::Other};
    return {.kind = NumberMember::Kind::Signed,
            .signed_value = magnitude == kLargestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude)};
}

// A number's token is read in place, without building a JSON value for it.
NumberMember skim_number(JsonSkim& skim) {
    switch (skim.peek()) {
        case JsonSkim::Kind::Number:
            if (auto token = skim.take_number_text())
                return integer_token(*token);
            return {};
        case JsonSkim::Kind::Null:
            skim.skip();
            return {};
        default:
            skim.skip();
            return {.kind = NumberMember::Kind::Other};
    }
}

void skim_text(JsonSkim& skim, TextMember& text) {
    text.present = skim.take_text(text.text);
}

void skim_time(JsonSkim& skim, MessageFields& fields) {
    fields.created = {};
    fields.completed = {};
    if (!skim.enter_object())
        return;
    while (auto key = skim.next_key()) {
        if (is_key(*key, "created"))
            fields.created = skim_number(skim);
        else if (is_key(*key, "completed"))
            fields.completed = skim_number(skim);
        else
            skim.skip();
    }
}

void skim_cache(JsonSkim& skim, TokenMembers& tokens) {
    tokens.cache_read = {};
    tokens.cache_write = {};
    if (!skim.enter_object())
        return;
    while (auto key = skim.next_key()) {
        if (is_key(*key, "read"))
            tokens.cache_read = skim_number(skim);
        else if (is_key(*key, "write"))
            tokens.cache_write = skim_number(skim);
        else
            skim.skip();
    }
}

void skim_tokens(JsonSkim& skim, TokenMembers& tokens) {
    tokens = {};
    if (!skim.enter_object())
        return;
    while (auto key = skim.next_key()) {
        if (is_key(*key, "input"))
            tokens.input = skim_number(skim);
        else if (is_key(*key, "output"))
            tokens.output = skim_number(skim);
        else if (is_key(*key, "reasoning"))
            tokens.reasoning = skim_number(skim);
        else if (is_key(*key, "total"))
            tokens.total = skim_number(skim);
        else if (is_key(*key, "cache"))
            skim_cache(skim, tokens);
        else
            skim.skip();
    }
}

void skim_chosen_model(JsonSkim& skim, MessageFields& fields) {
    fields.chosen_model_id.present = false;
    fields.chosen_id.present = false;
    if (!skim.enter_object())
        return;
    while (auto key = skim.next_key()) {
        if (is_key(*key, "modelID"))
            skim_text(skim, fields.chosen_model_id);
        else if (is_key(*key, "id"))
            skim_text(skim, fields.chosen_id);
        else
            skim.skip();
    }
}

// Reads one member of the metadata object into `fields`, or steps over it. Keys are told apart by
// their length first: most members of a message are none of these.
void skim_member(JsonSkim& skim, std::string_view key, MessageFields& fields) {
    switch (key.size()) {
        case 4:
            if (is_key(key, "role"))
                return skim_text(skim, fields.role);
            if (is_key(key, "time"))
                return skim_time(skim, fields);
            break;
        case 5:
            if (is_key(key, "model"))
                return skim_chosen_model(skim, fields);
            if (is_key(key, "error")) {
                fields.failed = skim.peek() != JsonSkim::Kind::Null;
                return skim.skip();
            }
            break;
        case 6:
            if (is_key(key, "tokens"))
                return skim_tokens(skim, fields.tokens);
            if (is_key(key, "finish"))
                return skim_text(skim, fields.finish);
            break;
        case 7:
            if (is_key(key, "modelID"))
                return skim_text(skim, fields.model_id);
            if (is_key(key, "variant"))
                return skim_text(skim, fields.variant);
            break;
        case 8:
            if (is_key(key, "parentID"))
                return skim_text(skim, fields.parent_id);
            break;
        default:
            break;
    }
    skim.skip();
}

// Reads a metadata text's fields in one pass over its bytes, without building any value: the
// paths, summaries and costs QwenWork also keeps there are only checked. The pass checks the whole
// text, UTF-8 included. False when it is not sure of the text, which is then parsed whole.
bool skim_fields(std::string_view text, MessageFields& fields) {
    fields.clear();
    JsonSkim skim(text);
    if (skim.peek() != JsonSkim::Kind::Object) {
        skim.skip();
        return skim.finish();
    }
    skim.enter_object();
    while (auto key = skim.next_key())
        skim_member(skim, *key, fields);
    return skim.finish();
}

}  // namespace

std::optional<QwenWorkTokenCounts> parse_qwenwork_tokens(const json& value) {
    return token_counts(token_members(value));
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Every id of a read (sessions, messages within their session, model and variant texts) is kept
// once and stood for by its number, so the working tables are keyed by integers and a message
// costs no allocation of its own. Texts sit back to back in one buffer; the lookup is open
// addressing over numbers into `entries_`, each slot holding part of its entry's hash so that most
// probes are answered without visiting the entry. The message ids of each session have a lookup of
// their own: a session's rows mostly come together, and its small lookup then stays in the
// processor's cache where one lookup for all ids would be visited at random.
class IdTable {
public:
    // The scopes a text is kept in besides the sessions' numbers, which scope message ids.
    static constexpr std::uint32_t kSessions = kNone;
    static constexpr std::uint32_t kValues = kNone - 1;

    std::uint32_t intern(std::uint32_t scope, std::string_view text) {
        Lookup& lookup = lookup_of(scope);
        if (2 * (lookup.count + 1) > lookup.slots.size())
            grow(lookup);
        const std::uint64_t hash = hash_of(scope, text);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = lookup.slots.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = lookup.slots[at];
            if (slot.index == kNone) {
                const auto number = static_cast<std::uint32_t>(entries_.size());
                entries_.push_back(Entry{.offset = texts_.size(),
                                         .length = static_cast<std::uint32_t>(text.size()),
                                         .scope = scope});
                texts_.append(text);
                slot = Slot{.tag = tag, .index = number};
                ++lookup.count;
                return number;
            }
            if (slot.tag == tag && entries_[slot.index].scope == scope && this->text(slot.index) == text)
                return slot.index;
        }
    }

    std::string_view text(std::uint32_t index) const {
        const Entry& entry = entries_[index];
        return std::string_view(texts_).substr(entry.offset, entry.length);
    }

    // Makes room for about `texts` texts of `bytes` bytes in all.
    void reserve(std::size_t texts, std::size_t bytes) {
        entries_.reserve(texts);
        texts_.reserve(bytes);
    }

    // How many texts are kept; their numbers are below it.
    std::size_t size() const { return entries_.size(); }

    // Gives back the room of the lookups once no more texts are added; their numbers still name
    // them.
    void stop_adding() {
        shared_ = Lookup();
        std::unordered_map<std::uint32_t, Lookup>().swap(by_session_);
        last_scope_ = kNone;
        last_lookup_ = nullptr;
    }

    // Gives back all the room, texts included; no number names a text any more.
    void give_back() {
        stop_adding();
        std::vector<Entry>().swap(entries_);
        std::string().swap(texts_);
    }

private:
    struct Entry {
        std::size_t offset;
        std::uint32_t length;
        std::uint32_t scope;
    };
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t index = kNone;
    };
    struct Lookup {
        std::vector<Slot> slots;
        std::size_t count = 0;
    };

    // Sessions and values share one lookup; the ids of a session are in the session's own.
    Lookup& lookup_of(std::uint32_t scope) {
        if (scope == kSessions || scope == kValues)
            return shared_;
        if (last_lookup_ == nullptr || scope != last_scope_) {
            last_lookup_ = &by_session_[scope];
            last_scope_ = scope;
        }
        return *last_lookup_;
    }

    static std::uint64_t hash_of(std::uint32_t scope, std::string_view text) {
        const std::uint64_t hash = std::hash<std::string_view>{}(text) ^ (scope * 0x9E3779B97F4A7C15ULL);
        // The low bits pick the slot and the high ones are the tag; mixing spreads both.
        return (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ULL;
    }

    void grow(Lookup& lookup) {
        constexpr std::size_t kFirstSlots = 8;
        std::vector<Slot> slots(std::max(kFirstSlots, lookup.slots.size() * 2));
        const std::size_t mask = slots.size() - 1;
        for (const Slot& old : lookup.slots) {
            if (old.index == kNone)
                continue;
            const std::uint64_t hash = hash_of(entries_[old.index].scope, text(old.index));
            std::size_t at = hash & mask;
            while (slots[at].index != kNone)
                at = (at + 1) & mask;
            slots[at] = old;
        }
        lookup.slots = std::move(slots);
    }

    std::vector<Entry> entries_;
    std::string texts_;
    Lookup shared_;
    std::unordered_map<std::uint32_t, Lookup> by_session_;
    // The lookup of the session whose ids were looked up last (references into the map stay valid
    // as it grows).
    std::uint32_t last_scope_ = kNone;
    Lookup* last_lookup_ = nullptr;
};

// How a response ended, as far as a turn's status is concerned.
enum class Finish : std::uint8_t { Unfinished, Completed, Aborted };

Finish finish_of(std::optional<std::string_view> finish) {
    if (finish == "stop" || finish == "length" || finish == "content-filter")
        return Finish::Completed;
    if (finish == "aborted" || finish == "cancelled")
        return Finish::Aborted;
    return Finish::Unfinished;
}

// The responses to one prompt, folded as they are read: the turn needs its last response, whether
// all of them name one model, and sums over the completed ones, none of which depends on the order
// the responses come in.
struct ResponseGroup {
    // The last response so far by creation time, then message id.
    std::int64_t last_created_at = 0;
    std::uint32_t last_message = kNone;
    std::int64_t last_completed_at = 0;
    bool last_completed = false;
    bool last_failed = false;
    Finish last_finish = Finish::Unfinished;

    std::uint32_t model = kNone;
    bool mixed_models = false;

    std::int64_t model_calls = 0;
    bool any_counted = false;
    bool all_counted = true;
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t cache_write_input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t reasoning_output_tokens = 0;
    std::int64_t total_tokens = 0;
};

struct Prompt {
    std::uint32_t session;
    std::uint32_t message;
    std::optional<std::int64_t> created_at;
    std::uint32_t configured_model;
    std::uint32_t variant;
    // Its responses, once all rows are read.
    std::uint32_t group = kNone;
};

// Which rows of a message pair (a session and a message id within it) were taken, and what they
// feed.
struct PairState {
    bool response_taken = false;
    std::uint32_t prompt = kNone;
    std::uint32_t group = kNone;
};

// How the message rows are stepped through.
enum class RowOrder { Stored, Sorted };

struct Reader {
    explicit Reader(std::string_view zone_name, RowOrder order) : days(zone_name), order(order) {}

    QwenWorkUsageData data;
    ShanghaiDays days;
    RowOrder order;
    // Rows stored in any order are folded as they come, which is the sorted order's answer as long as
    // no message pair comes twice: only then does it matter which of the two comes first. The
    // first pair met twice sends the read back to the sorted rows.
    bool needs_sorted_rows = false;

    IdTable ids;
    // By the session's number: whether the session table gives it a parent.
    std::vector<bool> subagent_sessions;
    // By a pair's number.
    std::vector<PairState> pairs;
    std::vector<ResponseGroup> groups;
    std::vector<Prompt> prompts;
    // Token totals by Shanghai day number, turned into date texts once at the end.
    std::map<std::int64_t, std::uint64_t> day_totals;
    std::uint32_t unknown = ids.intern(IdTable::kValues, kUnknown);

    std::uint64_t unreadable_sessions = 0;
    std::uint64_t unreadable_messages = 0;
    std::uint64_t invalid_metadata = 0;
    std::uint64_t oversized_messages = 0;

    // The fields of the row being read, kept from row to row for their texts' room.
    MessageFields fields;

    // The last session a message row named, since rows of one session usually come together.
    std::string last_session_text;
    std::uint32_t last_session = kNone;

    std::uint32_t session_number(std::string_view id) {
        if (last_session != kNone && id == last_session_text)
            return last_session;
        last_session = ids.intern(IdTable::kSessions, id);
        last_session_text.assign(id);
        return last_session;
    }

    // The number of a message pair, with its state made room for.
    std::uint32_t pair_number(std::uint32_t session, std::string_view message) {
        const std::uint32_t number = ids.intern(session, message);
        if (number >= pairs.size())
            pairs.resize(static_cast<std::size_t>(number) + 1);
        return number;
    }

    // A text met in the row before is looked up once: the responses of one prompt come together
    // and name the same parent and model.
    struct RecentText {
        std::uint32_t scope = kNone;
        std::string text;
        std::uint32_t number = kNone;
    };

    std::uint32_t recent_pair_number(std::uint32_t session, std::string_view message, RecentText& recent) {
        if (recent.number == kNone || recent.scope != session || recent.text != message) {
            recent.number = pair_number(session, message);
            recent.scope = session;
            recent.text.assign(message);
        }
        return recent.number;
    }

    std::uint32_t value_number(std::optional<std::string_view> text, RecentText& recent) {
        if (!text)
            return unknown;
        if (recent.number == kNone || recent.text != *text) {
            recent.number = ids.intern(IdTable::kValues, *text);
            recent.text.assign(*text);
        }
        return recent.number;
    }

    RecentText recent_parent;
    RecentText recent_model;
    RecentText recent_configured_model;
    RecentText recent_variant;

    // Sizes the working tables for about `count` message rows up front, so that they are not
    // copied as they grow: a growing table touches twice its pages, and on a shared machine a
    // fresh page costs more than the bytes it holds. Room a guess leaves unused is never touched
    // and costs no memory.
    void expect_messages(std::size_t count) {
        // A message's id and its session's, and text for ids of some 20 characters each.
        constexpr std::size_t kBytesPerId = 24;
        ids.reserve(count + count / 8, count * kBytesPerId);
        pairs.reserve(count);
        prompts.reserve(count / 2);
        groups.reserve(count / 2);
    }

    void session(std::string_view id, bool has_parent) {
        const std::uint32_t number = ids.intern(IdTable::kSessions, id);
        if (number >= subagent_sessions.size())
            subagent_sessions.resize(static_cast<std::size_t>(number) + 1);
        subagent_sessions[number] = has_parent;
    }

    void count_day(std::int64_t completed_at, std::int64_t total) {
        auto day = days.day_of(completed_at);
        if (!day)
            return;
        auto& sum = day_totals[*day];
        sum = platform::saturating_add(sum, static_cast<std::uint64_t>(total));
    }

    void assistant(std::string_view message_id, std::string_view session_id, const MessageFields& fields) {
        const std::uint32_t session = session_number(session_id);
        const std::uint32_t number = pair_number(session, message_id);
        if (pairs[number].response_taken) {
            needs_sorted_rows = needs_sorted_rows || order == RowOrder::Stored;
            return;
        }
        pairs[number].response_taken = true;
        const auto completed_at = non_negative_of(fields.completed);
        const auto tokens = token_counts(fields.tokens);
        if (completed_at && !tokens)
            data.missing_usage_count = platform::saturating_add(data.missing_usage_count, std::uint64_t{1});
        if (completed_at && tokens)
            count_day(*completed_at, tokens->total);
        const auto parent = fields.parent_id.trimmed();
        if (!parent)
            return;

        const std::int64_t created_at = int64_of(fields.created).value_or(0);
        const std::uint32_t model = value_number(fields.model_id.trimmed(), recent_model);
        PairState& parent_state = pairs[recent_pair_number(session, *parent, recent_parent)];
        if (parent_state.group == kNone) {
            parent_state.group = static_cast<std::uint32_t>(groups.size());
            groups.push_back(ResponseGroup{.model = model});
        }
        ResponseGroup& group = groups[parent_state.group];
        if (group.last_message == kNone || created_at > group.last_created_at ||
            (created_at == group.last_created_at && message_id > ids.text(group.last_message))) {
            group.last_created_at = created_at;
            group.last_message = number;
            group.last_completed = completed_at.has_value();
            group.last_completed_at = completed_at.value_or(0);
            group.last_failed = fields.failed;
            group.last_finish = finish_of(fields.finish.trimmed());
        }
        group.mixed_models = group.mixed_models || model != group.model;
        if (!completed_at)
            return;
        group.model_calls = platform::saturating_add(group.model_calls, std::int64_t{1});
        if (!tokens) {
            group.all_counted = false;
            return;
        }
        group.any_counted = true;
        group.input_tokens = platform::saturating_add(group.input_tokens, tokens->input_total);
        group.cached_input_tokens = platform::saturating_add(group.cached_input_tokens, tokens->cache_read);
        group.cache_write_input_tokens =
            platform::saturating_add(group.cache_write_input_tokens, tokens->cache_write);
        group.output_tokens = platform::saturating_add(group.output_tokens, tokens->output_total);
        group.reasoning_output_tokens =
            platform::saturating_add(group.reasoning_output_tokens, tokens->reasoning);
        group.total_tokens = platform::saturating_add(group.total_tokens, tokens->total);
    }

    void user(std::string_view message_id, std::string_view session_id, const MessageFields& fields) {
        const std::uint32_t session = session_number(session_id);
        const std::uint32_t number = pair_number(session, message_id);
        PairState& state = pairs[number];
        auto configured = fields.chosen_model_id.trimmed();
        if (!configured)
            configured = fields.chosen_id.trimmed();
        Prompt prompt{.session = session,
                      .message = number,
                      .created_at = int64_of(fields.created),
                      .configured_model = value_number(configured, recent_configured_model),
                      .variant = value_number(fields.variant.trimmed(), recent_variant)};
        if (state.prompt != kNone) {
            // A later row of the same prompt replaces the earlier one.
            needs_sorted_rows = needs_sorted_rows || order == RowOrder::Stored;
            prompts[state.prompt] = prompt;
            return;
        }
        state.prompt = static_cast<std::uint32_t>(prompts.size());
        prompts.push_back(prompt);
    }

    void message(std::string_view message_id, std::string_view session_id, const MessageFields& fields) {
        if (fields.role == "assistant")
            assistant(message_id, session_id, fields);
        else if (fields.role == "user")
            user(message_id, session_id, fields);
    }

    // The group of responses of a prompt whose turn is finished; none while it is not.
    const ResponseGroup* finished_group(const Prompt& prompt) const {
        if (prompt.group == kNone)
            return nullptr;
        const ResponseGroup& group = groups[prompt.group];
        if (!group.last_completed || (!group.last_failed && group.last_finish == Finish::Unfinished))
            return nullptr;
        return &group;
    }

    // The model and variant texts of the turns, kept apart so that the id table can be given back
    // before the turns are built.
    std::map<std::uint32_t, std::string> value_texts;

    void keep_value_text(std::uint32_t number) { value_texts.try_emplace(number, ids.text(number)); }

    // What the record of a finished turn is made of, taken from its prompt and its responses so that
    // the tables of the rows can be given back before the records are built.
    struct FinishedTurn {
        const std::string* turn_key;  // as kept among the known keys
        std::optional<std::int64_t> started_at;
        std::int64_t ended_at;
        std::int64_t model_calls;
        std::int64_t input_tokens;
        std::int64_t cached_input_tokens;
        std::int64_t cache_write_input_tokens;
        std::int64_t output_tokens;
        std::int64_t reasoning_output_tokens;
        std::int64_t total_tokens;
        std::uint32_t configured_model;
        std::uint32_t variant;
        std::uint32_t model;  // kNone when the responses name more than one
        bool failed;
        Finish finish;
        bool subagent;
        bool counted;
    };

    // Notes the turn of a prompt among the known keys and gives what its record needs when the turn
    // is finished.
    std::optional<FinishedTurn> note_turn(const Prompt& prompt) {
        const std::string_view session_id = ids.text(prompt.session);
        const std::string_view message_id = ids.text(prompt.message);
        std::string turn_key;
        turn_key.reserve(session_id.size() + 1 + message_id.size());
        turn_key.append(session_id).append("/").append(message_id);
        const std::string& kept = *data.turns.known_turn_keys.insert(std::move(turn_key)).first;
        const ResponseGroup* found = finished_group(prompt);
        if (found == nullptr)
            return std::nullopt;
        const ResponseGroup& group = *found;
        keep_value_text(prompt.configured_model);
        keep_value_text(prompt.variant);
        if (!group.mixed_models)
            keep_value_text(group.model);
        return FinishedTurn{
            .turn_key = &kept,
            .started_at = prompt.created_at,
            .ended_at = group.last_completed_at,
            .model_calls = group.model_calls,
            .input_tokens = group.input_tokens,
            .cached_input_tokens = group.cached_input_tokens,
            .cache_write_input_tokens = group.cache_write_input_tokens,
            .output_tokens = group.output_tokens,
            .reasoning_output_tokens = group.reasoning_output_tokens,
            .total_tokens = group.total_tokens,
            .configured_model = prompt.configured_model,
            .variant = prompt.variant,
            .model = group.mixed_models ? kNone : group.model,
            .failed = group.last_failed,
            .finish = group.last_finish,
            .subagent = prompt.session < subagent_sessions.size() && subagent_sessions[prompt.session],
            .counted = group.any_counted && group.all_counted};
    }

    void turn(const FinishedTurn& turn) {
        const char* status = turn.failed                        ? "error"
                             : turn.finish == Finish::Completed ? "completed"
                                                                : "aborted";

        auto record = new_native_turn_record("qwenwork-cn", "qwenwork-desktop");
        record.status = status;
        record.configured_model = value_texts.at(turn.configured_model);
        record.reasoning_effort = value_texts.at(turn.variant);
        if (turn.subagent)
            record.agent_role = "subagent";
        record.model = turn.model == kNone ? std::string("mixed") : value_texts.at(turn.model);
        if (turn.started_at) {
            std::int64_t duration = 0;
            if (!__builtin_sub_overflow(turn.ended_at, *turn.started_at, &duration) && duration >= 0) {
                record.duration_count = 1;
                record.duration_sum_ms = duration;
                record.duration_max_ms = duration;
            }
        }
        record.model_call_usage_count = 1;
        record.model_calls = turn.model_calls;
        record.token_usage_count = turn.counted ? 1 : 0;
        record.input_tokens = turn.input_tokens;
        record.cached_input_tokens = turn.cached_input_tokens;
        record.cache_write_input_tokens = turn.cache_write_input_tokens;
        record.output_tokens = turn.output_tokens;
        record.reasoning_output_tokens = turn.reasoning_output_tokens;
        record.total_tokens = turn.total_tokens;
        data.turns.records.push_back(NativeTurnRecord{.started_at = turn.started_at,
                                                      .record = std::move(record),
                                                      .turn_key = *turn.turn_key,
                                                      .ended_at = turn.ended_at});
    }

    // The prompts in the order of their session id, then message id, byte-wise. The sessions are
    // put in order once, so that the sort compares the texts of message ids only within a session.
    void sort_prompts() {
        std::vector<std::uint32_t> sessions;
        sessions.reserve(prompts.size());
        for (const auto& prompt : prompts)
            if (sessions.empty() || sessions.back() != prompt.session)
                sessions.push_back(prompt.session);
        std::sort(sessions.begin(), sessions.end());
        sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
        std::sort(sessions.begin(), sessions.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return ids.text(a) < ids.text(b); });
        std::vector<std::uint32_t> session_rank(ids.size());
        for (std::uint32_t rank = 0; rank < sessions.size(); ++rank)
            session_rank[sessions[rank]] = rank;
        std::vector<std::uint32_t>().swap(sessions);
        std::sort(prompts.begin(), prompts.end(), [&](const Prompt& a, const Prompt& b) {
            if (a.session != b.session)
                return session_rank[a.session] < session_rank[b.session];
            return ids.text(a.message) < ids.text(b.message);
        });
    }

    // The turns in the order of their prompts. The tables that only served reading the rows are
    // given back as soon as they have served, so that they and the turns are not held at once.
    void turns() {
        for (auto& prompt : prompts)
            prompt.group = pairs[prompt.message].group;
        std::vector<PairState>().swap(pairs);
        ids.stop_adding();
        sort_prompts();
        std::vector<FinishedTurn> finished;
        finished.reserve(static_cast<std::size_t>(std::count_if(
            prompts.begin(), prompts.end(), [&](const Prompt& prompt) { return finished_group(prompt); })));
        data.turns.known_turn_keys.reserve(prompts.size());
        for (const auto& prompt : prompts)
            if (auto turn = note_turn(prompt))
                finished.push_back(*turn);
        ids.give_back();
        std::vector<Prompt>().swap(prompts);
        std::vector<ResponseGroup>().swap(groups);
        data.turns.records.reserve(finished.size());
        for (const auto& turn : finished)
            this->turn(turn);
    }

    // The day totals under their date texts.
    void daily_totals() {
        for (const auto& [day, total] : day_totals) {
            if (auto text = day_text(day))
                data.daily_totals.emplace(std::move(*text), total);
        }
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

// Steps through the rows of `sql`, its one parameter (when it has one) bound to `parameter`,
// handing each row to `row` for as long as it answers true. False when the statement cannot be
// prepared or a step fails (a lock held past the busy timeout, a damaged file, the deadline or the
// memory limit reached).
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
        if (!row(statement.get()))
            return true;
    }
}

}  // namespace

std::optional<std::string> qwenwork_day(std::int64_t unix_ms) {
    ShanghaiDays days;
    auto day = days.day_of(unix_ms);
    if (!day)
        return std::nullopt;
    return day_text(*day);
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
                                 [&](sqlite3_stmt* row) {
                                     tables = sqlite3_column_int(row, 0);
                                     return true;
                                 });
    if (!listed)
        return std::nullopt;
    return tables == 2;
}

// One message row: its ids must be text and its metadata one JSON value. The metadata's UTF-8 is
// checked by the scanner as it reads; only a text it is not sure of is checked again and parsed
// whole, so that a row counts as unreadable or invalid exactly as a whole parse would have it.
// The characters of a text as SQLite's length() counts them; nothing when SQLite fails to count.
std::optional<std::int64_t> sqlite_length(sqlite3* db, std::string_view text) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT length(?1)", -1, &raw, nullptr) != SQLITE_OK)
        return std::nullopt;
    Statement statement(raw);
    if (sqlite3_bind_text64(raw, 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK ||
        sqlite3_step(raw) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(raw, 0);
}

// Whether a message's metadata is longer than kMaxQwenWorkMessageChars; nothing when its
// characters cannot be counted, which fails the read as a failed step does. The sorted query
// answers in its last column. In the stored order the metadata comes as it is and is measured
// here, byte counts first: the sorted query's measure of every row's text adds about half again
// to SQLite's time per row. A text has at most as many characters as bytes, so only one with more
// bytes than the cap has its characters counted.
std::optional<bool> longer_than_cap(sqlite3* db, sqlite3_stmt* row, RowOrder order) {
    constexpr auto kCap = static_cast<std::int64_t>(kMaxQwenWorkMessageChars);
    if (order == RowOrder::Sorted)
        return sqlite3_column_int(row, 3) != 0;
    switch (sqlite3_column_type(row, 2)) {
        case SQLITE_BLOB:
            return sqlite3_column_bytes(row, 2) > kCap;
        case SQLITE_TEXT: {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 2));
            if (bytes == nullptr || size <= kMaxQwenWorkMessageChars)
                return false;
            auto characters = sqlite_length(db, std::string_view(bytes, size));
            if (!characters)
                return std::nullopt;
            return *characters > kCap;
        }
        default:
            return false;
    }
}

// False when the row's metadata could not be measured.
bool read_message_row(sqlite3* db, sqlite3_stmt* row, RowOrder order, Reader& reader) {
    const auto oversized = longer_than_cap(db, row, order);
    if (!oversized)
        return false;
    if (*oversized) {
        ++reader.oversized_messages;
        return true;
    }
    auto id = text_column(row, 0);
    auto session_id = text_column(row, 1);
    if (!id || !session_id || sqlite3_column_type(row, 2) != SQLITE_TEXT) {
        ++reader.unreadable_messages;
        return true;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
    const std::string_view data =
        bytes == nullptr ? std::string_view()
                         : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, 2)));
    if (skim_fields(data, reader.fields)) {
        reader.message(*id, *session_id, reader.fields);
        return true;
    }
    if (!platform::utf8::is_valid(data)) {
        ++reader.unreadable_messages;
        return true;
    }
    auto metadata = parse_qwenwork_metadata(data);
    if (!metadata) {
        ++reader.invalid_metadata;
        return true;
    }
    fields_of_parsed(*metadata, reader.fields);
    reader.message(*id, *session_id, reader.fields);
    return true;
}

// About how many rows `message` holds: its largest rowid, found in one walk down its b-tree, and
// never more than the database file has room for or a million. Nothing when it cannot be told (a table
// without rowids, say); the tables then grow as the rows come.
std::optional<std::size_t> expected_messages(sqlite3* db) {
    // A row takes a few bytes of the file at the very least. Past a million rows the tables grow
    // as they fill, so that a rowid far beyond the row count never reserves much address space.
    constexpr std::int64_t kLeastBytesPerRow = 8;
    constexpr std::int64_t kMostExpected = 1'000'000;
    std::int64_t largest = 0;
    std::int64_t file_bytes = 0;
    const bool read =
        each_row(db,
                 "SELECT (SELECT max(rowid) FROM message),"
                 "(SELECT page_count FROM pragma_page_count)*(SELECT page_size FROM pragma_page_size)",
                 [&](sqlite3_stmt* row) {
                     largest = sqlite3_column_int64(row, 0);
                     file_bytes = sqlite3_column_int64(row, 1);
                     return false;
                 });
    if (!read || largest <= 0 || file_bytes <= 0)
        return std::nullopt;
    return static_cast<std::size_t>(std::min({largest, file_bytes / kLeastBytesPerRow, kMostExpected}));
}

// Reads both tables into a new reader; none when a statement fails. With RowOrder::Stored the
// message rows come as SQLite stores them and the read stops at the first message pair met twice.
std::unique_ptr<Reader> read_tables(sqlite3* db, const QwenWorkReadOptions& options, RowOrder order) {
    auto reader = std::make_unique<Reader>(options.zone_name, order);
    const bool sessions_read = each_row(db, "SELECT id,parent_id FROM session", [&](sqlite3_stmt* row) {
        auto id = text_column(row, 0);
        const int parent_type = sqlite3_column_type(row, 1);
        bool readable = id.has_value();
        if (parent_type == SQLITE_TEXT)
            readable = readable && text_column(row, 1).has_value();
        else if (parent_type != SQLITE_NULL)
            readable = false;
        if (!readable)
            ++reader->unreadable_sessions;
        else
            reader->session(*id, parent_type == SQLITE_TEXT);
        return true;
    });
    if (!sessions_read)
        return nullptr;

    if (auto count = expected_messages(db))
        reader->expect_messages(*count);

    // In the sorted order, metadata longer than the cap never leaves SQLite (the sorter would
    // otherwise hold it); the row is only counted. A text has at most as many characters as bytes,
    // so only one with more bytes than the cap has its characters counted.
    static constexpr const char* kStoredRows = "SELECT id,session_id,data FROM message";
    static constexpr const char* kSortedRows =
        "SELECT id,session_id,"
        "CASE WHEN length(CAST(data AS BLOB))<=?1 THEN data WHEN length(data)<=?1 THEN data END,"
        "CASE WHEN length(CAST(data AS BLOB))<=?1 THEN 0 ELSE length(data)>?1 END FROM message "
        "ORDER BY time_created,id";
    bool measured = true;
    const bool messages_read = each_row(
        db, order == RowOrder::Sorted ? kSortedRows : kStoredRows,
        [&](sqlite3_stmt* row) {
            measured = read_message_row(db, row, order, *reader);
            return measured && !reader->needs_sorted_rows;
        },
        static_cast<std::int64_t>(kMaxQwenWorkMessageChars));
    if (!messages_read || !measured)
        return nullptr;
    return reader;
}

}  // namespace

usage::ProviderResult<QwenWorkUsageData> read_qwenwork_database(const std::filesystem::path& qwenwork_home,
                                                                const QwenWorkReadOptions& options) {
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

    // Rows as stored cost no sort, which would hold every metadata text in memory at once; only a
    // database holding a message pair twice is read again in the sorted order.
    auto reader = read_tables(db.get(), options, RowOrder::Stored);
    if (reader && reader->needs_sorted_rows)
        reader = read_tables(db.get(), options, RowOrder::Sorted);
    if (!reader)
        return failure();
    db.reset();

    if (options.builds == QwenWorkRead::TurnsAndDays)
        reader->turns();
    reader->daily_totals();
    reader->add_warnings();
    return std::move(reader->data);
}

usage::ProviderResult<NativeTurnScan> read_qwenwork_usage_data(const std::filesystem::path& qwenwork_home,
                                                               const QwenWorkReadOptions& options) {
    struct stat status {};
    if (::stat((qwenwork_home / kQwenWorkDatabase).c_str(), &status) != 0)
        return NativeTurnScan{};
    auto data = read_qwenwork_database(qwenwork_home, options);
    if (!data)
        return std::unexpected(data.error());
    return std::move(data->turns);
}

}  // namespace kestrelon::native

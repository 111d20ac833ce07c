#include "session_log_reader.hpp"

#include <cstring>
#include <span>
#include <utility>

#include <simdjson.h>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/shared_read_file.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::claude_code::detail {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Large reads keep the system calls few and the lines that straddle two reads (and so are copied)
// rare; each thread holds one such buffer.
constexpr std::size_t kChunkBytes = 512 * 1024;
// The parser reads up to this many bytes past a line's end, which must be there to be read.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
constexpr std::size_t kInitialParserCapacity = 64 * 1024;

constexpr std::string_view kUsageMembers[] = {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                                              "cache_read_input_tokens"};

// The day of a timestamp as written, its first ten bytes, when they end on a character boundary.
// The text is valid UTF-8, so only the byte after them needs a look.
std::optional<std::string_view> day_of(std::string_view timestamp) {
    if (timestamp.size() < 10)
        return std::nullopt;
    if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) == 0x80)
        return std::nullopt;
    return timestamp.substr(0, 10);
}

// What a line says about one message.
struct LineUsage {
    std::uint64_t tokens = 0;
    std::string_view day;
    std::string_view id;  // empty when the line names no message
};

std::uint64_t unsigned_member(const object& usage, std::string_view key) {
    element value;
    if (usage.at_key(key).get(value) != simdjson::SUCCESS)
        return 0;
    if (value.type() == element_type::UINT64)
        return value.get_uint64().value_unsafe();
    if (value.type() == element_type::INT64) {
        const std::int64_t signed_value = value.get_int64().value_unsafe();
        return signed_value >= 0 ? static_cast<std::uint64_t>(signed_value) : 0;
    }
    return 0;
}

std::optional<LineUsage> usage_of(const element& root) {
    object line;
    if (root.get_object().get(line) != simdjson::SUCCESS)
        return std::nullopt;
    // "/message/usage", and the top-level "usage" only when that pointer leads nowhere.
    object message;
    const bool has_message = line.at_key("message").get_object().get(message) == simdjson::SUCCESS;
    element usage_value;
    if (!has_message || message.at_key("usage").get(usage_value) != simdjson::SUCCESS) {
        if (line.at_key("usage").get(usage_value) != simdjson::SUCCESS)
            return std::nullopt;
    }
    object usage;
    if (usage_value.get_object().get(usage) != simdjson::SUCCESS || usage.size() == 0)
        return std::nullopt;

    LineUsage found;
    for (auto key : kUsageMembers)
        found.tokens = platform::saturating_add(found.tokens, unsigned_member(usage, key));
    if (found.tokens == 0)
        return std::nullopt;

    std::string_view timestamp;
    if (line.at_key("timestamp").get_string().get(timestamp) != simdjson::SUCCESS)
        return std::nullopt;
    auto day = day_of(timestamp);
    if (!day)
        return std::nullopt;
    found.day = *day;
    if (has_message && message.at_key("id").get_string().get(found.id) != simdjson::SUCCESS)
        found.id = {};
    return found;
}

// The same rules over the general JSON reader, for the rare lines the fast parser refuses although
// they are JSON: numbers beyond 64 bits, which count as no tokens but must not hide the others.
std::uint64_t unsigned_member(const nlohmann::json& usage, const char* key) {
    const auto found = usage.find(key);
    if (found == usage.end() || !found->is_number_unsigned())
        return 0;
    return found->get<std::uint64_t>();
}

std::optional<LineUsage> usage_of(const nlohmann::json& line) {
    if (!line.is_object())
        return std::nullopt;
    const auto message = line.find("message");
    const bool has_message = message != line.end() && message->is_object();
    const nlohmann::json* usage = nullptr;
    if (has_message) {
        if (auto inner = message->find("usage"); inner != message->end())
            usage = &*inner;
    }
    if (usage == nullptr) {
        if (auto outer = line.find("usage"); outer != line.end())
            usage = &*outer;
    }
    if (usage == nullptr || !usage->is_object() || usage->empty())
        return std::nullopt;

    LineUsage found;
    for (auto key : kUsageMembers)
        found.tokens = platform::saturating_add(found.tokens, unsigned_member(*usage, key.data()));
    if (found.tokens == 0)
        return std::nullopt;

    const auto timestamp = line.find("timestamp");
    if (timestamp == line.end() || !timestamp->is_string())
        return std::nullopt;
    auto day = day_of(timestamp->get_ref<const std::string&>());
    if (!day)
        return std::nullopt;
    found.day = *day;
    if (has_message) {
        if (auto id = message->find("id"); id != message->end() && id->is_string())
            found.id = id->get_ref<const std::string&>();
    }
    return found;
}

}  // namespace

void keep_record(MessageRecords& records, std::string_view key, const MessageRecord& record) {
    auto kept = records.find(key);
    if (kept == records.end())
        records.emplace(std::string(key), record);
    else if (replaces(record, kept->second))
        kept->second = record;
}

struct SessionLogReader::State {
    simdjson::dom::parser parser;
    // Value-initialized once, so that the padding the parser may look at is never uninitialized.
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kChunkBytes + kPadding);
    // A line that a read cut in two, gathered here with padding behind it.
    std::string pending;
    std::string key;
    MessageRecords records;
    ReadCounts counts;

    State() {
        // Lines nest no deeper than other JSON from outside. Without memory now, the first line
        // allocates again, with the parser's own depth limit.
        [[maybe_unused]] const auto allocated = parser.allocate(kInitialParserCapacity, usage::kMaxJsonDepth);
    }

    void record(const LineUsage& usage, const ListedLogFile& file, std::uint32_t file_index,
                std::uint64_t line_number) {
        MessageRecord record{.tokens = usage.tokens, .file = file_index, .line = line_number};
        std::memcpy(record.day.data(), usage.day.data(), record.day.size());
        std::string_view key = usage.id;
        if (key.empty()) {
            key_for_line(file, line_number);
            key = this->key;
        }
        keep_record(records, key, record);
        ++counts.usage_lines;
    }

    void key_for_line(const ListedLogFile& file, std::uint64_t line_number) {
        key.assign(file.path.native());
        key += ':';
        key += std::to_string(line_number);
    }

    // One line without its "\n", followed in memory by at least kPadding readable bytes.
    void line(const char* data, std::size_t size, const ListedLogFile& file, std::uint32_t file_index,
              std::uint64_t line_number) {
        ++counts.lines;
        if (size > 0 && data[size - 1] == '\r')
            --size;
        element root;
        const auto error = parser.parse(data, size, false).get(root);
        if (error == simdjson::SUCCESS) {
            if (auto usage = usage_of(root))
                record(*usage, file, file_index, line_number);
            return;
        }
        if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
            auto value = usage::parse_outside_json(std::string_view(data, size));
            if (value) {
                if (auto usage = usage_of(*value))
                    record(*usage, file, file_index, line_number);
                return;
            }
        }
        ++counts.unreadable_lines;
    }
};

SessionLogReader::SessionLogReader() : state_(std::make_unique<State>()) {}
SessionLogReader::~SessionLogReader() = default;

MessageRecords& SessionLogReader::records() {
    return state_->records;
}

const ReadCounts& SessionLogReader::counts() const {
    return state_->counts;
}

void SessionLogReader::read(const ListedLogFile& file, std::uint32_t file_index) {
    // The file may have vanished since it was listed, or been replaced by something else.
    auto opened = platform::SharedReadFile::open(file.path);
    if (!opened)
        return;
    State& state = *state_;
    ++state.counts.files_read;
    state.pending.clear();
    std::uint64_t line_number = 0;

    auto finish_pending = [&] {
        const std::size_t size = state.pending.size();
        state.pending.append(kPadding, '\0');
        state.line(state.pending.data(), size, file, file_index, line_number++);
        state.pending.clear();
    };
    auto consume = [&](std::string_view piece) {
        const char* at = piece.data();
        const char* const end = at + piece.size();
        while (at < end) {
            const auto* newline =
                static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (newline == nullptr) {
                state.pending.append(at, end);
                return;
            }
            if (state.pending.empty()) {
                // The rest of the buffer and its padding follow the line.
                state.line(at, static_cast<std::size_t>(newline - at), file, file_index, line_number++);
            } else {
                state.pending.append(at, newline);
                finish_pending();
            }
            at = newline + 1;
        }
    };

    // Only what the listing saw: a log that grows meanwhile is read up to its listed size, one that
    // shrank up to its new end. A failed read ends the file; the line it cut is dropped.
    auto read = opened->read_chunks(0, file.size, std::span<char>(state.buffer.get(), kChunkBytes), consume);
    if (read && !state.pending.empty())
        finish_pending();
    state.pending.clear();
}

}  // namespace kestrelon::claude_code::detail

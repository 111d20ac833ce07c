#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrelon/claude_code/session_logs.hpp"

// Reading Claude Code's session logs line by line: the hot path of the token history, which may go
// over a hundred megabytes of logs. Only this file's implementation knows the fast JSON parser.
namespace kestrelon::claude_code::detail {

// One message as the lines read so far record it.
struct MessageRecord {
    std::uint64_t tokens = 0;
    std::array<char, 10> day{};
    // Where the winning line stands in reading order: the file's place in the list, then its line.
    std::uint32_t file = 0;
    std::uint64_t line = 0;
};

// Whether `candidate` takes the place of `kept` for the same message: more tokens win, and of equal
// tokens the line read first in the serial order (newest file first, then line by line). Deciding
// by place rather than by arrival lets files be read in any order, or at once, with one result.
inline bool replaces(const MessageRecord& candidate, const MessageRecord& kept) {
    if (candidate.tokens != kept.tokens)
        return candidate.tokens > kept.tokens;
    if (candidate.file != kept.file)
        return candidate.file < kept.file;
    return candidate.line < kept.line;
}

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Message records by key: the message id, or "<path>:<line>" for a line without one.
using MessageRecords = std::unordered_map<std::string, MessageRecord, KeyHash, std::equal_to<>>;

// Keeps `record` for `key` unless what is kept already wins.
void keep_record(MessageRecords& records, std::string_view key, const MessageRecord& record);

// The counts of one reader.
struct ReadCounts {
    std::uint64_t files_read = 0;
    std::uint64_t lines = 0;
    std::uint64_t unreadable_lines = 0;
    std::uint64_t usage_lines = 0;
};

// Reads session logs one after another into its own records; one per thread.
class SessionLogReader {
public:
    SessionLogReader();
    SessionLogReader(const SessionLogReader&) = delete;
    SessionLogReader& operator=(const SessionLogReader&) = delete;
    ~SessionLogReader();

    // Reads at most the listed size of the file (it may grow while we read), recording each message
    // with `file_index` as the file's place. A file that cannot be opened is passed over; a read
    // error ends the file, keeping the lines before it.
    void read(const ListedLogFile& file, std::uint32_t file_index);

    MessageRecords& records();
    const ReadCounts& counts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrelon::claude_code::detail

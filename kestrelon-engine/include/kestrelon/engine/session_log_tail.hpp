#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/line_splitter.hpp"
#include "kestrelon/platform/shared_read_file.hpp"

// What the Codex and Claude Code log readers share: the listing of log files, the incremental
// read of complete lines, and the bounded reads that prime a cursor on an existing file.
namespace kestrelon::engine {

// How far a cursor has consumed one log file.
struct SessionLogPosition {
    // Bytes consumed, the unfinished line included.
    std::uint64_t offset = 0;
    // The raw bytes after the last newline, up to the line cap. They stay bytes until their line
    // completes, so a character cut between two reads is decoded whole once the rest arrives.
    platform::OpenLine unfinished_line;
    // The file the bytes came from. A file replaced under the same name is not this one.
    std::optional<platform::FileIdentity> identity;
};

inline constexpr std::uint64_t kSessionLogMaxAgeSeconds = 1'209'600;  // 14 days
inline constexpr std::size_t kSessionLogMaxDepth = 4;
inline constexpr std::uint64_t kPrimeHeadBytes = 65'536;
inline constexpr std::uint64_t kPrimeTailBytes = 524'288;
// Reads go through a buffer of this size, so memory follows the longest line, not the file.
inline constexpr std::size_t kTailChunkBytes = 256 * 1024;
// A read takes the newest files only, as the token history does; older ones wait until they are
// among the newest again.
inline constexpr std::size_t kMaxTailedLogFiles = 2'000;
// A line longer than this is passed over as one unreadable line.
inline constexpr std::size_t kMaxLogLineBytes = platform::kMaxOutsideLineBytes;

// Which file names of a listing are logs; the extension "jsonl" is checked before this.
enum class LogNameRule { AnyJsonl, SkipOrphaned };

// A listed log file, with its identity and size as the listing found them.
struct SessionLogFile {
    std::filesystem::path path;
    platform::FileState state;
};

// What a listing found: the files, and the folders below the root it could not list.
struct SessionLogListing {
    std::vector<SessionLogFile> files;
    std::vector<std::filesystem::path> unreadable_folders;
};

// The .jsonl files under `root` as `list_session_log_files` lists them, each with what the listing
// saw of it, so a reader can pass over a file that did not change without opening it. Only the
// kMaxTailedLogFiles most recently written are kept.
platform::Result<SessionLogListing> list_session_log_entries(const std::filesystem::path& root,
                                                             std::uint64_t now_seconds, LogNameRule rule);

// The .jsonl files under `root` down to four folders deep, last written at or after `now_seconds`
// minus 14 days, in ascending path order. A missing root lists nothing; a root that cannot be
// listed fails the listing, a folder below it that cannot be listed is passed over.
platform::Result<std::vector<std::filesystem::path>> list_session_log_files(const std::filesystem::path& root,
                                                                            std::uint64_t now_seconds,
                                                                            LogNameRule rule);

// Reads what was appended after `position.offset` and hands every line it completes, without its
// newline and decoded as UTF-8 (ill-formed bytes become U+FFFD), to `on_line`. The part after the
// last newline waits in `position` for the next read, up to kMaxLogLineBytes; a longer line is
// passed over to its newline and counted in `overlong_lines`. `position` follows every piece
// handed over, so on an error it stands after the lines already given to `on_line`: they are not
// read a second time.
platform::Result<void> read_complete_lines(const platform::SharedReadFile& file, SessionLogPosition& position,
                                           std::span<char> buffer, std::uint64_t& overlong_lines,
                                           const std::function<void(std::string_view)>& on_line);

// The same, each line handed over with its bytes as read, valid UTF-8 or not: for readers that try
// the bytes first and decode only a line they cannot take as it is (see `read_raw_log_line`).
platform::Result<void> read_complete_raw_lines(const platform::SharedReadFile& file,
                                               SessionLogPosition& position, std::span<char> buffer,
                                               std::uint64_t& overlong_lines,
                                               const std::function<void(std::string_view)>& on_line);

// The line as `read_complete_lines` hands it over: `raw` itself when it is valid UTF-8, else its
// repair (ill-formed bytes as U+FFFD), kept in `repaired`.
std::string_view decoded_line(std::string_view raw, std::string& repaired);

// What `read` gives for the line as `read_complete_lines` would hand it over, without weighing every
// line's UTF-8 first: a line `skim` takes whole as read is valid JSON, so valid UTF-8 (the skim
// checks every string's bytes as UTF-8 and allows nothing else outside strings), and decoding would
// leave it as it is. Only a line the skim refuses is decoded and read again.
template <typename Line, std::optional<Line> (*kSkim)(std::string_view),
          std::optional<Line> (*kRead)(std::string_view)>
std::optional<Line> read_raw_log_line(std::string_view raw) {
    if (auto skimmed = kSkim(raw))
        return skimmed;
    std::string repaired;
    return kRead(decoded_line(raw, repaired));
}

// The first min(length, 64 KiB) bytes of the file, decoded with replacement characters.
platform::Result<std::string> read_prime_head(const platform::SharedReadFile& file, std::uint64_t length);

// The last 512 KiB of the file's first `length` bytes, decoded with replacement characters. When
// the file is longer, the text starts after the first newline, because the first line is cut.
platform::Result<std::string> read_prime_tail(const platform::SharedReadFile& file, std::uint64_t length);

// Calls `on_line` for each line of a block read whole: split at "\n", a "\r" before it removed,
// and the last piece counting as a line even without a newline. `on_line` answers whether to go on.
void for_each_block_line(std::string_view text, const std::function<bool(std::string_view)>& on_line);

// Whether `holds_words` finds what it looks for in the line in any spelling JSON allows. A letter,
// a digit or an underscore can be written as itself or as a \u escape, and as nothing else; so a
// line is searched as it is, and once more with those escapes decoded when it holds any. A line
// that fails both searches holds none of the words, not even as a key or a value spelled out.
bool holds_words_in_any_spelling(std::string_view line, bool (*holds_words)(std::string_view));

// A log line as a JSON object, or nothing for a line that is no valid JSON object.
std::optional<nlohmann::json> parse_log_line(std::string_view line);

// Milliseconds since the epoch of the line's RFC 3339 "timestamp", when it has one.
std::optional<std::int64_t> event_timestamp_ms(const nlohmann::json& line);

// Milliseconds since the epoch of an RFC 3339 text, when there is one and it parses.
std::optional<std::int64_t> timestamp_ms(const std::optional<std::string>& text);

}  // namespace kestrelon::engine

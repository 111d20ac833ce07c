#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::platform {

// Lines of outside logs are held whole only up to this many bytes: an agent that writes a longer
// line (or a file that never ends its line) would otherwise keep growing our memory.
inline constexpr std::size_t kMaxOutsideLineBytes = 16 * 1024 * 1024;

// The part of a line that the bytes read so far left open, between two reads of a growing file.
struct OpenLine {
    // The raw bytes after the last line feed, at most the line cap of them.
    std::string bytes;
    // The open line grew past the cap: its bytes are dropped up to the next line feed.
    bool overlong = false;

    bool empty() const { return bytes.empty() && !overlong; }
};

// Splits `chunk` at line feeds, appending to `open` and handing each line it completes (without
// its line feed) to `on_line`. A line longer than `max_line_bytes` is never held: its bytes are
// passed over up to its line feed, and `overlong_lines` counts it once, when that arrives. The
// bytes after the last line feed stay in `open`.
void split_lines(std::string_view chunk, OpenLine& open, std::size_t max_line_bytes,
                 std::uint64_t& overlong_lines, const std::function<void(std::string_view)>& on_line);

// Hands the open line to `on_line` as a last line (a file that ends without a line feed) and
// empties it; an overlong one is counted instead.
void finish_lines(OpenLine& open, std::uint64_t& overlong_lines,
                  const std::function<void(std::string_view)>& on_line);

// The lines of a whole text held in memory: split at line feeds, a carriage return before a line
// feed dropped, a last line without a line feed counted; the empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace kestrelon::platform

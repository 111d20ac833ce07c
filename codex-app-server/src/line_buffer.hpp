#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestrelon::codex::detail {

// The output of a child that has not yet been handed out as whole lines, held in one block of
// address space reserved up front for the longest line we accept. Pages are backed by memory only
// as bytes arrive, so memory follows the longest line seen and never exceeds the cap; a line is
// never copied while it grows, and the pages a long line used are given back once it has been
// handed out.
class LineBuffer {
public:
    // Reserves room for a line of `max_line_bytes` bytes and its line feed. Nothing when the
    // system refuses the address space; errno then says why.
    static std::optional<LineBuffer> reserve(std::size_t max_line_bytes);

    LineBuffer(LineBuffer&& other) noexcept;
    LineBuffer& operator=(LineBuffer&&) = delete;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer();

    // Where the next read may put at most `limit` bytes. Empty only when the unfinished line is
    // already longer than the cap (`overflowed`).
    std::span<char> space(std::size_t limit);

    // Counts `count` bytes just written at the start of `space()`.
    void commit(std::size_t count);

    // The next whole line, its line feed included. The view stays valid until `compact`.
    std::optional<std::string_view> next_line();

    // Moves the unfinished line to the front once whole lines have been handed out.
    void compact();

    // The bytes after the last whole line.
    std::string_view rest() const;

    // Whether the unfinished line holds more than the cap without a line feed, so no line that
    // fits can come of it.
    bool overflowed() const;

private:
    LineBuffer(char* data, std::size_t reserved, std::size_t max_line_bytes);

    char* data_;
    std::size_t reserved_;        // bytes of address space, whole pages
    std::size_t max_line_bytes_;  // not counting the line feed
    std::size_t begin_ = 0;       // start of the unfinished line
    std::size_t end_ = 0;         // end of the bytes received
    std::size_t searched_ = 0;    // [begin_, searched_) is known to hold no line feed
    std::size_t touched_ = 0;     // the highest `end_` since pages were last given back
};

}  // namespace kestrelon::codex::detail

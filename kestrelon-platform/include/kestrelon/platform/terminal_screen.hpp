#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrelon::platform {

// Where the cursor stands, counted from 0.
struct CursorPosition {
    int row = 0;
    int column = 0;
    bool operator==(const CursorPosition&) const = default;
};

// What a terminal of a fixed size shows after a program has drawn on it with escape sequences:
// cursor moves, erasing, scrolling, colours (ignored) and wide characters. Lines scrolled off the
// top are gone; there is no scrollback. Terminal queries in the output are not answered here: the
// caller sees the bytes and decides what to answer.
class TerminalScreen {
public:
    TerminalScreen(std::uint16_t rows, std::uint16_t columns);
    TerminalScreen(TerminalScreen&&) noexcept;
    TerminalScreen& operator=(TerminalScreen&&) noexcept;
    ~TerminalScreen();

    // Takes the program's output as it comes; a UTF-8 sequence split between two calls is joined.
    void feed(std::string_view bytes);

    CursorPosition cursor() const;

    // The screen as plain text, one line per row, rows separated by a line feed: blank cells at the
    // end of a row are left out, a wide character counts once, and a row that the terminal wrapped
    // into the next one is joined to it without a line feed.
    std::string text() const;

private:
    struct Model;
    std::unique_ptr<Model> model_;
};

}  // namespace kestrelon::platform

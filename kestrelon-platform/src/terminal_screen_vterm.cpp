#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelon/platform/terminal_screen.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::platform {
namespace {

// One character cell. A wide character fills its first cell; the cell to its right is a `tail`.
struct Cell {
    std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> chars{};  // chars[0] == 0: blank
    bool tail = false;
};

// libvterm 0.1.4, the version Debian ships, keeps the numbers of a control sequence in an array of
// 16 and does not stop at its end: ESC [ followed by 16 colons writes past it and crashes the
// process. What a program draws is outside input, so each control sequence is looked at before
// libvterm sees it, and one with more than 16 numbers, or a number of more than 9 digits (beyond
// an int), is left out whole. Nothing a real program draws comes near either.
//
// The same version loops for ever on REP (ESC [ n b, repeat the last character) when the last thing
// it drew had no width: nothing drawn yet, or a combining mark with nothing to combine with. Which
// of these libvterm holds is its own state, so REP is always left out; the programs we read draw
// their text in full and do not use it.
//
// It also takes the C1 controls (U+0080 to U+009F) for characters of width -1: each moves the
// cursor back a cell, over the character before or to column -1 at the start of a row. Programs
// draw none of them as text, so they are left out.
class ControlSequenceGuard {
public:
    // Appends to `out` what libvterm may be given of `bytes`. A sequence split between two calls is
    // held back until its end is seen.
    void pass(std::string_view bytes, std::string& out) {
        for (const char c : bytes)
            take(c, out);
    }

private:
    static constexpr char kEscape = '\x1b';
    static constexpr char kRepeat = 'b';
    static constexpr char kC1Lead = '\xc2';  // the first byte of U+0080 to U+00BF in UTF-8
    static constexpr int kMostSeparators = 15;
    static constexpr int kMostDigits = 9;
    static constexpr std::size_t kMostHeld = 256;

    enum class State { Text, Escape, Sequence };

    void take(char c, std::string& out) {
        const auto byte = static_cast<unsigned char>(c);
        switch (state_) {
            case State::Text:
                if (after_c1_lead_) {
                    after_c1_lead_ = false;
                    if (byte >= 0x80 && byte <= 0x9f)
                        return;
                    out += kC1Lead;
                }
                if (c == kEscape)
                    start_escape();
                else if (c == kC1Lead)
                    after_c1_lead_ = true;
                else
                    out += c;
                return;
            case State::Escape:
                if (c == '[') {
                    state_ = State::Sequence;
                    held_ += c;
                    separators_ = 0;
                    digits_ = 0;
                    refused_ = false;
                    numbers_only_ = true;
                    return;
                }
                if (c == kEscape) {
                    cut_short(out);
                    return;
                }
                if (keeps_escape_open(byte)) {
                    // libvterm is still waiting for the escape's final byte, and a '[' after these
                    // starts a control sequence as if it had followed the ESC at once, so they are
                    // held with the ESC. An escape that never ends is dropped whole: without its
                    // ESC, what follows is plain text to libvterm.
                    held_ += c;
                    if (held_.size() >= kMostHeld) {
                        held_.clear();
                        state_ = State::Text;
                    }
                    return;
                }
                out += held_;
                held_.clear();
                out += c;
                state_ = State::Text;
                return;
            case State::Sequence:
                if (byte >= 0x40 && byte <= 0x7e) {
                    if (c == kRepeat && numbers_only_)
                        refused_ = true;
                    if (!refused_)
                        out += held_ + c;
                    held_.clear();
                    state_ = State::Text;
                    return;
                }
                if (c == kEscape) {
                    if (!refused_)
                        cut_short(out);
                    else
                        start_escape();
                    return;
                }
                if (!(c >= '0' && c <= '9') && c != ';' && c != ':')
                    numbers_only_ = false;
                if (c >= '0' && c <= '9')
                    refused_ = refused_ || ++digits_ > kMostDigits;
                if (c == ';' || c == ':') {
                    digits_ = 0;
                    refused_ = refused_ || ++separators_ > kMostSeparators;
                }
                // Controls inside a sequence are carried out where they stand, so they stay in it.
                refused_ = refused_ || held_.size() >= kMostHeld;
                if (!refused_)
                    held_ += c;
                return;
        }
    }

    // Bytes after an ESC that leave libvterm's escape unfinished: intermediates (space to '/'), the
    // controls it carries out in place (all but CAN and SUB, which cancel the escape), DEL, and
    // bytes above ASCII, which it skips.
    static bool keeps_escape_open(unsigned char byte) {
        if (byte == 0x18 || byte == 0x1a)
            return false;
        return byte < 0x30 || byte >= 0x7f;
    }

    // The escape or sequence held ends unfinished at a new ESC. libvterm would drop it and carry
    // out only the controls inside it, so only those are passed on: were its start passed and the
    // new one then left out, libvterm would read the text after as the rest of the old one.
    void cut_short(std::string& out) {
        for (const char held : held_) {
            if (static_cast<unsigned char>(held) < 0x20 && held != kEscape)
                out += held;
        }
        start_escape();
    }

    void start_escape() {
        held_.assign(1, kEscape);
        state_ = State::Escape;
    }

    State state_ = State::Text;
    std::string held_;  // ESC, or ESC [ and what followed it so far
    int separators_ = 0;
    int digits_ = 0;  // of the number being read
    bool refused_ = false;
    bool numbers_only_ = true;  // no leader or intermediate byte: the sequence is one of the plain ones
    bool after_c1_lead_ = false;  // a 0xc2 in text, held until the next byte shows what it starts
};

}  // namespace

// libvterm parses the escape sequences and keeps the cursor; the cells are kept here, on its state
// layer, because its own screen layer (in the version Debian ships) does not remember which rows
// were wrapped, and the usage screen's text depends on joining them.
struct TerminalScreen::Model {
    int rows;
    int columns;
    VTerm* vt = nullptr;
    VTermState* state = nullptr;
    std::vector<Cell> cells;
    // wrapped[r]: the terminal continued row r on row r + 1 because the text ran past its end.
    std::vector<bool> wrapped;
    // The cursor after a glyph written at the end of a row, so that a glyph at the start of the
    // next row, with no cursor move in between, means the terminal wrapped.
    std::optional<VTermPos> at_row_end;
    std::optional<std::pair<std::vector<Cell>, std::vector<bool>>> saved_primary;
    ControlSequenceGuard guard;

    Model(int rows_, int columns_) : rows(rows_), columns(columns_) {
        cells.resize(static_cast<std::size_t>(rows) * columns);
        wrapped.assign(rows, false);
        vt = vterm_new(rows, columns);
        if (vt == nullptr)
            std::abort();
        vterm_set_utf8(vt, 1);
        // Answers to queries are the caller's business.
        vterm_output_set_callback(
            vt, [](const char*, std::size_t, void*) {}, nullptr);
        state = vterm_obtain_state(vt);
        vterm_state_set_callbacks(state, &kCallbacks, this);
        vterm_state_reset(state, 1);
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    ~Model() { vterm_free(vt); }

    Cell& at(int row, int column) { return cells[static_cast<std::size_t>(row) * columns + column]; }
    const Cell& at(int row, int column) const {
        return cells[static_cast<std::size_t>(row) * columns + column];
    }

    bool full_width(VTermRect rect) const { return rect.start_col <= 0 && rect.end_col >= columns; }

    void put_glyph(const VTermGlyphInfo& info, VTermPos pos) {
        if (pos.row < 0 || pos.row >= rows || pos.col < 0 || pos.col >= columns)
            return;
        if (pos.col == 0 && pos.row > 0)
            wrapped[pos.row - 1] = at_row_end && at_row_end->row + 1 == pos.row;
        Cell& cell = at(pos.row, pos.col);
        cell = Cell{};
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && info.chars[i] != 0; ++i)
            cell.chars[i] = info.chars[i];
        for (int extra = 1; extra < info.width && pos.col + extra < columns; ++extra)
            at(pos.row, pos.col + extra) = Cell{.tail = true};
        // A glyph in the last column, or a wide one left of it that the next wide glyph would not
        // fit beside, leaves the cursor where the terminal wraps on the next glyph.
        const int end = pos.col + std::max(info.width, 1);
        if (end >= columns - 1)
            at_row_end = VTermPos{pos.row, std::min(end, columns - 1)};
        else
            at_row_end.reset();
    }

    void move_cursor(VTermPos pos) {
        if (at_row_end && (at_row_end->row != pos.row || at_row_end->col != pos.col))
            at_row_end.reset();
    }

    void erase(VTermRect rect) {
        for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, rows); ++row) {
            for (int column = std::max(rect.start_col, 0); column < std::min(rect.end_col, columns); ++column)
                at(row, column) = Cell{};
            if (full_width(rect)) {
                wrapped[row] = false;
                if (row > 0)
                    wrapped[row - 1] = false;
            }
        }
    }

    bool inside(int row, int column) const {
        return row >= 0 && row < rows && column >= 0 && column < columns;
    }

    // libvterm's rectangles can reach past the screen (a scroll region set by outside input), so
    // cells outside it read as blank and are not written.
    void move_rect(VTermRect dest, VTermRect src) {
        const int height = std::min(src.end_row - src.start_row, rows);
        const int width = std::min(src.end_col - src.start_col, columns);
        if (height <= 0 || width <= 0)
            return;
        std::vector<Cell> copy;
        copy.reserve(static_cast<std::size_t>(height) * width);
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const int from_row = src.start_row + row;
                const int from_column = src.start_col + column;
                copy.push_back(inside(from_row, from_column) ? at(from_row, from_column) : Cell{});
            }
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const int to_row = dest.start_row + row;
                const int to_column = dest.start_col + column;
                if (inside(to_row, to_column))
                    at(to_row, to_column) = copy[static_cast<std::size_t>(row) * width + column];
            }
    }

    void scroll_rect(VTermRect rect, int downward, int rightward) {
        if (full_width(rect) && rightward == 0 && downward != 0) {
            std::vector<bool> moved(wrapped);
            const int first = std::max(rect.start_row, 0);
            const int end = std::min(rect.end_row, rows);
            for (int row = first; row < end; ++row) {
                const int from = row + downward;
                moved[row] = from >= first && from < end ? wrapped[from] : false;
            }
            wrapped = std::move(moved);
            if (at_row_end && at_row_end->row >= rect.start_row && at_row_end->row < rect.end_row)
                at_row_end->row -= downward;
        }
        vterm_scroll_rect(
            rect, downward, rightward,
            // libvterm passes the destination first, whatever the parameter names in its header say.
            [](VTermRect dest, VTermRect src, void* user) {
                static_cast<Model*>(user)->move_rect(dest, src);
                return 1;
            },
            [](VTermRect erased, int, void* user) {
                static_cast<Model*>(user)->erase(erased);
                return 1;
            },
            this);
    }

    // A program that switches to the alternate screen gets a blank one and finds its own screen
    // again when it switches back, as in a terminal window.
    void set_alternate(bool alternate) {
        if (alternate && !saved_primary) {
            saved_primary.emplace(cells, wrapped);
            std::fill(cells.begin(), cells.end(), Cell{});
            wrapped.assign(rows, false);
        } else if (!alternate && saved_primary) {
            cells = std::move(saved_primary->first);
            wrapped = std::move(saved_primary->second);
            saved_primary.reset();
        }
        at_row_end.reset();
    }

    std::string text() const {
        std::string out;
        for (int row = 0; row < rows; ++row) {
            std::string line;
            // Where the written cells end: a wrapped row keeps the blanks it was given, which
            // stand between words, but not the cells left empty at its end.
            std::size_t written_end = 0;
            for (int column = 0; column < columns; ++column) {
                const Cell& cell = at(row, column);
                if (cell.tail)
                    continue;
                if (cell.chars[0] == 0) {
                    line += ' ';
                    continue;
                }
                for (std::uint32_t value : cell.chars) {
                    if (value == 0)
                        break;
                    utf8::append(line, static_cast<char32_t>(value));
                }
                written_end = line.size();
            }
            if (wrapped[row]) {
                line.resize(written_end);
            } else {
                line.erase(line.find_last_not_of(' ') + 1);
                if (row + 1 < rows)
                    line += '\n';
            }
            out += line;
        }
        return out;
    }

    static const VTermStateCallbacks kCallbacks;
};

const VTermStateCallbacks TerminalScreen::Model::kCallbacks = {
    .putglyph =
        [](VTermGlyphInfo* info, VTermPos pos, void* user) {
            static_cast<Model*>(user)->put_glyph(*info, pos);
            return 1;
        },
    .movecursor =
        [](VTermPos pos, VTermPos, int, void* user) {
            static_cast<Model*>(user)->move_cursor(pos);
            return 1;
        },
    .scrollrect =
        [](VTermRect rect, int downward, int rightward, void* user) {
            static_cast<Model*>(user)->scroll_rect(rect, downward, rightward);
            return 1;
        },
    .moverect =
        [](VTermRect dest, VTermRect src, void* user) {
            static_cast<Model*>(user)->move_rect(dest, src);
            return 1;
        },
    .erase =
        [](VTermRect rect, int, void* user) {
            static_cast<Model*>(user)->erase(rect);
            return 1;
        },
    .initpen = nullptr,
    .setpenattr = nullptr,
    .settermprop =
        [](VTermProp prop, VTermValue* value, void* user) {
            if (prop == VTERM_PROP_ALTSCREEN)
                static_cast<Model*>(user)->set_alternate(value->boolean != 0);
            return 1;
        },
    .bell = nullptr,
    .resize = nullptr,
    .setlineinfo = nullptr,
};

TerminalScreen::TerminalScreen(std::uint16_t rows, std::uint16_t columns)
    : model_(std::make_unique<Model>(std::max<int>(rows, 1), std::max<int>(columns, 1))) {}
TerminalScreen::TerminalScreen(TerminalScreen&&) noexcept = default;
TerminalScreen& TerminalScreen::operator=(TerminalScreen&&) noexcept = default;
TerminalScreen::~TerminalScreen() = default;

void TerminalScreen::feed(std::string_view bytes) {
    std::string safe;
    safe.reserve(bytes.size());
    model_->guard.pass(bytes, safe);
    vterm_input_write(model_->vt, safe.data(), safe.size());
}

CursorPosition TerminalScreen::cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(model_->state, &pos);
    return {pos.row, pos.col};
}

std::string TerminalScreen::text() const {
    return model_->text();
}

}  // namespace kestrelon::platform

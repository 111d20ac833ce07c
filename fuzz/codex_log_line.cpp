// Codex session log lines, split as the tail read splits them (in pieces of every size, under a
// small line cap) and folded into a cursor. No line handed on is longer than the cap, no turn
// reports negative tokens, and a line the skim steps over whole (long strings by blocks) is one the
// outside reader takes too; the lines as read fold as the lines decoded first do.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "kestrelon/engine/codex_session_log.hpp"
#include "kestrelon/platform/line_splitter.hpp"

using kestrelon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    if (size == 0)
        return 0;
    // The first byte picks the piece size and the line cap, so reads cut lines everywhere.
    const std::size_t piece = 1 + data[0] % 64;
    const std::size_t cap = 16 + data[0];
    const auto text = fuzz::as_text(data + 1, size - 1);

    engine::CodexSessionLogCursor cursor;
    engine::CodexSessionLogCursor raw_cursor;
    engine::CodexSessionLogCursor decoded_cursor;
    std::vector<engine::ParsedTurn> turns;
    std::vector<engine::ParsedTurn> raw_turns;
    std::vector<engine::ParsedTurn> decoded_turns;
    platform::OpenLine open;
    std::uint64_t overlong = 0;
    auto fold = [&](std::string_view line) {
        check(line.size() <= cap);
        engine::parse_codex_session_event(line, cursor, engine::Emit::Yes, turns);
        fuzz::check_skim_takes_only_what_the_reader_takes(line);
        engine::parse_raw_codex_session_event(line, raw_cursor, engine::Emit::Yes, raw_turns);
        std::string repaired;
        engine::parse_codex_session_event(engine::decoded_line(line, repaired), decoded_cursor,
                                          engine::Emit::Yes, decoded_turns);
    };
    for (std::size_t at = 0; at < text.size(); at += piece) {
        platform::split_lines(text.substr(at, piece), open, cap, overlong, fold);
        check(open.bytes.size() <= cap);
    }
    platform::finish_lines(open, overlong, fold);
    check(overlong <= text.size() / cap + 1);
    check(raw_turns == decoded_turns);

    for (const auto& turn : turns) {
        check(turn.input_tokens >= 0 && turn.output_tokens >= 0 && turn.reasoning_output_tokens >= 0);
        check(turn.model_calls >= 0);
    }
    return 0;
}

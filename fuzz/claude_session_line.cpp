// Claude Code session log lines through both of their readers: the turn metrics fold each line
// into a cursor, and the token history reads the same bytes as a log file. Neither may crash, and
// a turn never reports negative tokens or more model calls than lines. A line the skim steps over
// whole is one the outside reader takes too, and the lines as read fold as the lines decoded
// first do.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "kestrelon/claude_code/session_logs.hpp"
#include "kestrelon/engine/claude_project_log.hpp"
#include "kestrelon/engine/session_log_tail.hpp"
#include "temp_file.hpp"

using kestrelon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    const auto text = fuzz::as_text(data, size);

    engine::ClaudeSessionLogCursor cursor;
    engine::ClaudeSessionLogCursor raw_cursor;
    engine::ClaudeSessionLogCursor decoded_cursor;
    std::vector<engine::ParsedTurn> turns;
    std::vector<engine::ParsedTurn> raw_turns;
    std::vector<engine::ParsedTurn> decoded_turns;
    std::size_t lines = 0;
    engine::for_each_block_line(text, [&](std::string_view line) {
        ++lines;
        engine::parse_claude_session_line(line, cursor, engine::Emit::Yes, turns);
        fuzz::check_skim_takes_only_what_the_reader_takes(line);
        engine::parse_raw_claude_session_line(line, raw_cursor, engine::Emit::Yes, raw_turns);
        std::string repaired;
        engine::parse_claude_session_line(engine::decoded_line(line, repaired), decoded_cursor,
                                          engine::Emit::Yes, decoded_turns);
        return true;
    });
    check(raw_turns == decoded_turns && raw_cursor.entrypoint == decoded_cursor.entrypoint);
    for (const auto& turn : turns) {
        check(turn.input_tokens >= 0 && turn.output_tokens >= 0 && turn.total_tokens >= 0);
        check(turn.model_calls >= 0 && static_cast<std::size_t>(turn.model_calls) <= lines);
    }

    const auto path = fuzz::write_scratch("projects/p/s.jsonl", text);
    const auto scan = claude_code::read_claude_sessions(
        {claude_code::ListedLogFile{path, platform::UnixTime{}, static_cast<std::uint64_t>(size)}}, 1);
    check(scan.lines <= lines + 1);
    check(scan.usage_lines + scan.unreadable_lines <= scan.lines);
    return 0;
}

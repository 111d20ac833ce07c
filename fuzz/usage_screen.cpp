// What the Claude CLI draws on its terminal during a usage probe, through the terminal model to the
// readers of the usage screen: the bytes go in pieces (the first byte sets their size, so escape
// sequences and UTF-8 split between reads) into the 80 x 140 screen, whose text then goes to the
// window parser, the account reader, the billing check and the error classifier. None may crash;
// the cursor stays on the screen, the screen shows no more than its rows, a window read is a
// five-hour or seven-day window used 0 to 100 percent that resets after now, and an e-mail read is
// in lower case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kestrelon/claude_code/probe_outcome.hpp"
#include "kestrelon/claude_code/usage_screen.hpp"
#include "kestrelon/claude_code/usage_screen_session.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/terminal_screen.hpp"
#include "kestrelon/platform/time_zone.hpp"

using kestrelon::fuzz::check;

namespace {

using namespace kestrelon;

constexpr std::uint64_t kNow = 1'765'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = static_cast<std::size_t>(data[0] % 64) + 1;
    std::string_view output = fuzz::as_text(data + 1, size - 1);

    const auto rows = claude_code::kUsageTerminalSize.rows;
    const auto columns = claude_code::kUsageTerminalSize.columns;
    platform::TerminalScreen screen(rows, columns);
    while (!output.empty()) {
        const auto taken = output.substr(0, piece);
        screen.feed(taken);
        output.remove_prefix(taken.size());
    }
    const auto cursor = screen.cursor();
    check(cursor.row >= 0 && cursor.row < rows && cursor.column >= 0 && cursor.column <= columns);

    const std::string text = screen.text();
    std::size_t line_feeds = 0;
    for (char c : text)
        line_feeds += c == '\n' ? 1 : 0;
    check(line_feeds < rows);

    static const platform::TimeZone zone =
        platform::TimeZone::named("UTC").value_or(platform::TimeZone::local());
    if (auto windows = claude_code::parse_usage_windows(text, kNow, zone)) {
        for (const auto& window : *windows) {
            check(window.id == "five_hour" || window.id == "seven_day");
            check(window.used_percent && *window.used_percent >= 0 && *window.used_percent <= 100);
            check(!window.resets_at || *window.resets_at > kNow);
        }
    }
    const auto identity = claude_code::read_account_identity(text);
    if (identity.email)
        check(platform::ascii::lower(*identity.email) == *identity.email);
    (void)claude_code::shows_api_billing_costs(platform::ascii::lower(text));
    const platform::Environment environment;
    for (const auto load : {claude_code::CheckLoadFailure::No, claude_code::CheckLoadFailure::Yes})
        (void)claude_code::classify_native_error(text, load, environment);
    return 0;
}

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/native/native_turn.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::native {

// Where QwenWork keeps its database below its data folder.
inline constexpr std::string_view kQwenWorkDatabase = ".harness/flash-cli/qwenwork/qwenwork.db";

// The token counts of one response.
struct QwenWorkTokenCounts {
    std::int64_t input_total = 0;   // input + cache read + cache write
    std::int64_t output_total = 0;  // output + reasoning
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t reasoning = 0;
    std::int64_t total = 0;
    bool operator==(const QwenWorkTokenCounts&) const = default;
};

// The counts of a `tokens` object: input, output, reasoning, cache/read and cache/write must all
// be integers from 0 up, their sums must fit, and a `total` member (when not null) must equal the
// computed total. Anything else is no counts at all.
std::optional<QwenWorkTokenCounts> parse_qwenwork_tokens(const nlohmann::json& value);

// A message's metadata text as the JSON value it holds, less the members the reader never looks
// at (they are checked, not built); nothing for a text that is not one JSON value or nests deeper
// than other outside JSON. The reader scans each text for its members without building a value,
// and parses a text this way only when the scan is not sure of it.
std::optional<nlohmann::json> parse_qwenwork_metadata(std::string_view text);

// What one read of the database yields.
struct QwenWorkUsageData {
    NativeTurnScan turns;
    // Tokens of finished responses per day ("%Y-%m-%d" in Asia/Shanghai), ascending.
    std::map<std::string, std::uint64_t> daily_totals;
    // Finished responses without usable token counts.
    std::uint64_t missing_usage_count = 0;
};

// The zone whose calendar days QwenWork's totals are counted in.
inline constexpr std::string_view kQwenWorkZone = "Asia/Shanghai";

// A message's metadata longer than this many characters is not read.
inline constexpr std::size_t kMaxQwenWorkMessageChars = 4 * 1024 * 1024;

// What a read builds: the turns and the days (the engine's turn source), or the days alone (the
// provider's token totals), which spares a record and a key for every turn. The rows are read
// alike either way, so the days, the counts and the warnings are the same.
enum class QwenWorkRead { TurnsAndDays, DaysOnly };

struct QwenWorkReadOptions {
    // How long one read of the database may take before it is given up.
    std::chrono::milliseconds deadline{3'000};
    // The zone of the days; the caller of a test names one the database lacks.
    std::string zone_name{kQwenWorkZone};
    QwenWorkRead builds = QwenWorkRead::TurnsAndDays;
};

// Reads the whole database under `qwenwork_home` inside one read-only transaction, never writing
// it and waiting at most 500 ms for QwenWork's locks. A database that is not a regular file, whose
// `message` or `session` is not a table, that cannot be opened or queried, or whose read outlasts
// the deadline fails ("Cannot read QwenWork native usage database", with the reason when there is
// one); a row that cannot be read (a column of the wrong type, metadata that is not JSON or longer
// than kMaxQwenWorkMessageChars) is left out and counted in a warning. A missing zone is a warning
// too, and days are then counted at UTC+08:00.
usage::ProviderResult<QwenWorkUsageData> read_qwenwork_database(const std::filesystem::path& qwenwork_home,
                                                                const QwenWorkReadOptions& options = {});

// The engine's turn source: the turns of the database, or nothing when there is no database file.
usage::ProviderResult<NativeTurnScan> read_qwenwork_usage_data(const std::filesystem::path& qwenwork_home,
                                                               const QwenWorkReadOptions& options = {});

// The calendar day of a Unix millisecond time in Asia/Shanghai, whatever the machine's zone;
// nothing for a time whose year is past 262142.
std::optional<std::string> qwenwork_day(std::int64_t unix_ms);

}  // namespace kestrelon::native

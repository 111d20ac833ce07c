// A daily-usage answer as "account/usage/read" gives it, checked and written back as the
// AccountUsage object that the raw collection carries. The answer is read as the client reads
// every app-server line, through the depth-limited reader.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kestrelon/codex_app_server/usage_series.hpp"
#include "kestrelon/usage/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = kestrelon::usage::parse_outside_json(kestrelon::fuzz::as_text(data, size));
    if (!value)
        return -1;
    for (auto source : {kestrelon::codex::kAppServerUsageSource, kestrelon::codex::kProfileUsageSource}) {
        auto usage = kestrelon::codex::build_daily_usage_series(*value, source);
        if (usage)
            (void)nlohmann::json(*usage);
        else
            (void)kestrelon::codex::profile_error_text(usage.error());
    }
    return 0;
}

#pragma once

#include <filesystem>
#include <string_view>

namespace kestrelon::test_support {

// A fixture file of test-support/data, shared by the tests of several components. Among them:
//   claude-status-at-start.json    what Claude Code 2.1.351 hands its status-line command when a
//                                  session starts (no rate limits known yet)
//   claude-status-after-turn.json  the same after one turn against the loopback Messages API
//                                  (prompt_id, current_usage and rate_limits with 42.4 and 7.6)
// Both were captured from the real CLI; only the temporary folders were renamed.
std::filesystem::path data_file(std::string_view name);

}  // namespace kestrelon::test_support

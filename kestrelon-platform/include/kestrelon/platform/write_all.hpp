#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::platform {

// Writes all of `bytes` to `fd`, going on after an interrupted or partial write. A non-blocking
// descriptor that is full is waited for until it takes more, or until `deadline` when one is given:
// a reader that stops reading must not hold the writer for ever. The deadline can only hold for a
// non-blocking descriptor; a blocking one waits inside write() itself.
//
// A failed write answers system_error(errno), and errno still holds that value on return, so a
// caller that words the failure its own way can read it; a passed deadline answers TimedOut.
Result<void> write_all(int fd, std::string_view bytes,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace kestrelon::platform

#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestrelon::platform {

// The operating-system word the program reports to its pages: "linux" in this build.
std::string platform_name();

// The machine architecture as the kernel names it ("x86_64", "aarch64").
std::string architecture_name();

// The machine's host name as the kernel holds it, or nothing when it cannot be read or is not
// valid UTF-8.
std::optional<std::string> host_name();

// How many files this process may hold open (the soft limit), or nothing when it is unlimited or
// cannot be read.
std::optional<std::size_t> open_file_limit();

}  // namespace kestrelon::platform

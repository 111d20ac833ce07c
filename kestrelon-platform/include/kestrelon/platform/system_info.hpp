#pragma once

#include <string>

namespace kestrelon::platform {

// The operating-system word the program reports to its pages: "linux" in this build.
std::string platform_name();

// The machine architecture as the kernel names it ("x86_64", "aarch64").
std::string architecture_name();

}  // namespace kestrelon::platform

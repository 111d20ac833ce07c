#pragma once

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::workbuddy::detail {

// Whether the desktop program is installed where its installer puts it. Only Windows installs it
// that way; elsewhere the data folder alone tells.
bool workbuddy_program_installed(const platform::Environment& environment);

}  // namespace kestrelon::workbuddy::detail

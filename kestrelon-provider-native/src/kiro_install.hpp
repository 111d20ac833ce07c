#pragma once

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::native {

// Whether the per-user Windows installation of Kiro ("Programs/Kiro/Kiro.exe" under LOCALAPPDATA)
// is there. Only a Windows build looks; this build answers false.
bool kiro_windows_install_present(const platform::Environment& environment);

}  // namespace kestrelon::native

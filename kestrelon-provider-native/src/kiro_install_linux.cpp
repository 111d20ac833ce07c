#include "kiro_install.hpp"

namespace kestrelon::native {

// Kiro.exe never runs here, so a LOCALAPPDATA that happens to be set on Linux says nothing about
// an installation.
bool kiro_windows_install_present(const platform::Environment&) {
    return false;
}

}  // namespace kestrelon::native

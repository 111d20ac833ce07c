#include <filesystem>
#include <system_error>

#include "program_probe.hpp"

namespace kestrelon::workbuddy::detail {

bool workbuddy_program_installed(const platform::Environment& environment) {
    const auto local = environment.get("LOCALAPPDATA");
    if (!local)
        return false;
    const std::filesystem::path base(*local);
    std::error_code error;
    return std::filesystem::exists(base / "Programs" / "WorkBuddy" / "WorkBuddy.exe", error) ||
           std::filesystem::exists(base / "WorkBuddy" / "WorkBuddy.exe", error);
}

}  // namespace kestrelon::workbuddy::detail

#include "program_probe.hpp"

namespace kestrelon::workbuddy::detail {

bool workbuddy_program_installed(const platform::Environment&) {
    return false;
}

}  // namespace kestrelon::workbuddy::detail

#include <sys/utsname.h>

#include "kestrelon/platform/system_info.hpp"

namespace kestrelon::platform {

std::string platform_name() {
    return "linux";
}

std::string architecture_name() {
    struct utsname names {};
    if (::uname(&names) != 0 || names.machine[0] == '\0')
        return "unknown";
    return names.machine;
}

}  // namespace kestrelon::platform

/*
 * Describes the host through system calls, answering "unknown" or an empty optional where a call
 * fails or its result is unusable.
 */
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "kestrelon/platform/system_info.hpp"
#include "kestrelon/platform/utf8.hpp"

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

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Offering one byte less than the buffer keeps the last zero in place, so the name is
    // terminated even if it was cut.
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    std::string text(name);
    if (!utf8::is_valid(text))
        return std::nullopt;
    return text;
}

std::optional<std::size_t> open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kestrelon::platform

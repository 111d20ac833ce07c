/*
 * Turns errno values into Error objects, with a kind for code to branch on, Io when no other fits,
 * and a text for people.
 */
#include "kestrelon/platform/system_error.hpp"

#include <cerrno>
#include <system_error>

namespace kestrelon::platform {

ErrorKind error_kind_of(int code) {
    if (code == ENOENT || code == ENOTDIR)
        return ErrorKind::NotFound;
    if (code == EACCES || code == EPERM)
        return ErrorKind::PermissionDenied;
    return ErrorKind::Io;
}

std::string system_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Error system_error(int code) {
    return Error{error_kind_of(code), system_error_text(code)};
}

// Path "/a", action "open" and ENOENT give "Cannot open /a: No such file or directory", without
// the number that system_error_text() adds.
Error path_error(const std::filesystem::path& path, std::string_view action, int code) {
    std::string message = "Cannot ";
    message += action;
    message += ' ';
    message += path.string();
    message += ": ";
    message += std::system_category().message(code);
    return Error{error_kind_of(code), std::move(message)};
}

}  // namespace kestrelon::platform

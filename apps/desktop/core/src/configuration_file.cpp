#include "kestrelon/desktop/configuration_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kestrelon/integration/stored_integration.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::desktop {

namespace {

constexpr const char* kTooLarge = "The configuration file must be smaller than 1 MB.";

bool has_json_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    return platform::ascii::iequals(std::string_view(name).substr(dot + 1), "json");
}

}  // namespace

void GrantedFiles::grant(const std::string& window_label, const std::string& path) {
    std::lock_guard guard(lock_);
    paths_[window_label].insert(path);
}

bool GrantedFiles::is_granted(const std::string& window_label, const std::string& path) const {
    std::lock_guard guard(lock_);
    const auto window = paths_.find(window_label);
    return window != paths_.end() && window->second.contains(path);
}

std::expected<std::string, std::string> read_configuration_file(const GrantedFiles& granted,
                                                                const std::string& window_label,
                                                                const std::string& path) {
    const std::string refused = kSelectConfigurationFile;
    // Pages run web content; they may only have read back what the user chose in this window.
    if (!granted.is_granted(window_label, path))
        return std::unexpected(refused);
    const std::filesystem::path file(path);
    const std::string name = file.filename().string();
    if (name.empty() || name == ".." || name == "." || !has_json_extension(name))
        return std::unexpected(refused);

    // O_NOFOLLOW refuses a link as the last component, and the checks below look at the file we
    // opened, so nothing can be swapped in between a check and the read.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP)
            return std::unexpected(refused);
        return std::unexpected(platform::system_error_text(errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(platform::system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(refused);
    if (static_cast<std::uint64_t>(status.st_size) > kMaximumConfigurationFileBytes)
        return std::unexpected(std::string(kTooLarge));

    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(platform::system_error_text(errno));
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
        // The file may grow after the size check; the read stops one byte past the limit.
        if (content.size() > kMaximumConfigurationFileBytes)
            return std::unexpected(std::string(kTooLarge));
    }
    if (!platform::utf8::is_valid(content))
        return std::unexpected(integration::configuration_utf8_error());
    return content;
}

}  // namespace kestrelon::desktop

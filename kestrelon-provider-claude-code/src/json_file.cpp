#include "kestrelon/claude_code/json_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

ProviderError operation(std::string text) {
    return ProviderError{ProviderErrorKind::Operation, std::move(text)};
}

ProviderError invalid_data(std::string text) {
    return ProviderError{ProviderErrorKind::InvalidData, std::move(text)};
}

usage::ProviderResult<std::string> read_bytes(const fs::path& path, std::size_t max_bytes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(operation(platform::system_error_text(errno)));
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_bytes)
        return std::unexpected(invalid_data(path.string() + " is too large"));
    auto bytes = platform::read_bounded(path, max_bytes);
    if (!bytes) {
        // The file grew between the look and the read.
        if (bytes.error().kind == platform::ErrorKind::TooLarge)
            return std::unexpected(invalid_data(path.string() + " is too large"));
        return std::unexpected(operation(bytes.error().message));
    }
    return std::move(*bytes);
}

enum class Readers { AsTheFileAllows, OwnerOnly };

template <typename Json>
usage::ProviderResult<void> write_value(const fs::path& path, const Json& value, platform::FlushToDisk flush,
                                        Readers readers = Readers::AsTheFileAllows) {
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error)
            return std::unexpected(operation(platform::system_error_text(error.value())));
    }
    std::string text;
    try {
        text = value.dump(2);
    } catch (const std::exception& failure) {
        return std::unexpected(invalid_data(failure.what()));
    }
    auto written = readers == Readers::OwnerOnly
                       ? platform::replace_private_file_atomically(path, text, flush)
                       : platform::replace_file_atomically(path, text, fs::perms(0644), flush);
    if (!written)
        return std::unexpected(operation(written.error().message));
    return {};
}

}  // namespace

usage::ProviderResult<std::string> read_json_file_text(const fs::path& path, std::size_t max_bytes) {
    return read_bytes(path, max_bytes);
}

usage::ProviderResult<nlohmann::json> read_json_file(const fs::path& path, std::size_t max_bytes) {
    auto bytes = read_bytes(path, max_bytes);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto value = usage::parse_outside_json(*bytes);
    if (!value)
        return std::unexpected(invalid_data(value.error()));
    return std::move(*value);
}

usage::ProviderResult<nlohmann::ordered_json> read_ordered_json_file(const fs::path& path,
                                                                     std::size_t max_bytes) {
    auto bytes = read_bytes(path, max_bytes);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto value = usage::parse_outside_ordered_json(*bytes);
    if (!value)
        return std::unexpected(invalid_data(value.error()));
    return std::move(*value);
}

usage::ProviderResult<void> write_json_file(const fs::path& path, const nlohmann::json& value,
                                            platform::FlushToDisk flush) {
    return write_value(path, value, flush);
}

usage::ProviderResult<void> write_json_file(const fs::path& path, const nlohmann::ordered_json& value,
                                            platform::FlushToDisk flush) {
    return write_value(path, value, flush);
}

usage::ProviderResult<void> write_private_json_file(const fs::path& path, const nlohmann::json& value,
                                                    platform::FlushToDisk flush) {
    return write_value(path, value, flush, Readers::OwnerOnly);
}

bool names_file(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace kestrelon::claude_code

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelon::test_support {

// A private folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

    // Writes `contents` to `relative` below the folder, creating the folders on the way.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

// The whole file as it is on disk, byte for byte; empty when it cannot be opened.
std::string read_text(const std::filesystem::path& path);

}  // namespace kestrelon::test_support

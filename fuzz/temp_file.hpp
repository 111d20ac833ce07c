#pragma once

// A file for harnesses whose code under test reads from the file system: one private folder per
// process, the input written to a fixed name in it before each run.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrelon::fuzz {

inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrelon-fuzz-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        return std::filesystem::path(made != nullptr ? made : "/nonexistent");
    }();
    return folder;
}

// Writes `bytes` to `relative` below the scratch folder (truncating it) and answers its path.
inline std::filesystem::path write_scratch(const std::filesystem::path& relative, std::string_view bytes,
                                           std::ios::openmode mode = std::ios::trunc) {
    const auto path = scratch_folder() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | mode)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace kestrelon::fuzz

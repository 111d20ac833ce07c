#pragma once

// Files as discovery meets them, laid out by the tests of the candidate list, the executable check
// and the version probe: ELF headers that look runnable, shell scripts, copies of real programs
// and symbolic links.

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "kestrelon/codex_app_server/candidate_list.hpp"

namespace kestrelon::codex {

// Readable failure messages for candidate lists.
inline void PrintTo(const CodexCandidate& candidate, std::ostream* out) {
    *out << candidate.path;
}

namespace test_files {

namespace fs = std::filesystem;

inline constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
inline constexpr const char* kTriple = "x86_64-unknown-linux-musl";

// The start of an ELF file: enough for the executable check, not enough to run.
inline std::string elf_header(unsigned char type = 2, unsigned char byte_order = 1) {
    std::string bytes = std::string(
                            "\x7f"
                            "ELF",
                            4) +
                        '\x02' + static_cast<char>(byte_order) + '\x01';
    bytes.resize(16, '\0');
    if (byte_order == 1)
        bytes += {static_cast<char>(type), '\0'};
    else
        bytes += {'\0', static_cast<char>(type)};
    bytes.resize(64, '\0');
    return bytes;
}

inline fs::path write_file(const fs::path& path, const std::string& contents, fs::perms perms = kExecutable) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    fs::permissions(path, perms);
    return path;
}

inline fs::path write_elf(const fs::path& path) {
    return write_file(path, elf_header());
}

inline fs::path write_script(const fs::path& path, const std::string& body = "exit 0\n") {
    return write_file(path, "#!/bin/sh\n" + body);
}

inline fs::path copy_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, kExecutable);
    return to;
}

inline void symlink_to(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

}  // namespace test_files
}  // namespace kestrelon::codex

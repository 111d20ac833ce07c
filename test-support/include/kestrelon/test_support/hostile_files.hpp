#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "kestrelon/platform/unique_fd.hpp"

// What the tests of every reader of outside files share for their hostile cases: a line of a
// gigabyte that costs no disk, the peak memory and time of a read, and a way to run as a user
// that the permission bits apply to (tests run as root in CI).
namespace kestrelon::test_support {

// Appends `bytes` zero bytes (none of them a line feed) to `path` as a hole, so a line of a
// gigabyte costs neither disk nor the time to write it; `then` follows the hole.
inline void append_sparse_line(const std::filesystem::path& path, std::uint64_t bytes,
                               std::string_view then = {}) {
    std::filesystem::create_directories(path.parent_path());
    const kestrelon::platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file)
        return;
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (::ftruncate(file.get(), end + static_cast<off_t>(bytes)) == 0 && !then.empty())
        (void)::pwrite(file.get(), then.data(), then.size(), end + static_cast<off_t>(bytes));
}

inline std::uint64_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// The peak resident memory and the time of what runs between construction and `report`. The
// kernel's high-water mark is reset first, so earlier work does not hide the rise.
class ReadCost {
public:
    ReadCost() : started_(std::chrono::steady_clock::now()) {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_kib_ = status_kib("VmHWM");
    }

    std::uint64_t rise_bytes() const {
        const std::uint64_t now = status_kib("VmHWM");
        return now > start_kib_ ? (now - start_kib_) * 1024 : 0;
    }

    // Prints the figures under `name`; figures are for people, bounds live in the benchmarks.
    void report(std::string_view name) const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        std::cout << "[ cost     ] " << name << ": " << elapsed.count() << " ms, peak RSS rise "
                  << rise_bytes() / (1024 * 1024) << " MiB\n";
    }

private:
    std::chrono::steady_clock::time_point started_;
    std::uint64_t start_kib_ = 0;
};

// For a child process of a death test: gives up root (when run as root) for the nobody user, so
// that permission bits hold. `readable` is opened to that user first.
inline void become_unprivileged(const std::filesystem::path& readable) {
    if (::geteuid() != 0)
        return;
    std::filesystem::permissions(readable, std::filesystem::perms(0755));
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        std::cerr << "cannot drop root";
        std::_Exit(2);
    }
}

}  // namespace kestrelon::test_support

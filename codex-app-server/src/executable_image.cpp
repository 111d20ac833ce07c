#include "kestrelon/codex_app_server/executable_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::codex {
namespace {

namespace fs = std::filesystem;

std::uint16_t read_le16(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t read_le32(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The ELF identification and e_type field: what tells an executable (or a position-independent
// executable, which has the shared-object type) from an object file or a core dump.
constexpr std::size_t kElfHeaderBytes = 18;

bool is_elf_executable_image(std::span<const unsigned char> header) {
    if (header.size() < kElfHeaderBytes)
        return false;
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return false;
    const unsigned char elf_class = header[4];
    const unsigned char data = header[5];
    if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2))
        return false;
    const unsigned type = data == 1 ? (header[16] | (header[17] << 8)) : ((header[16] << 8) | header[17]);
    constexpr unsigned kExecutable = 2;
    constexpr unsigned kSharedObject = 3;
    return type == kExecutable || type == kSharedObject;
}

// Reads exactly `buffer.size()` bytes at `offset`; a short read is a failure.
bool read_exact_at(int fd, std::span<unsigned char> buffer, off_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t count =
            ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

bool is_console_executable(const fs::path& path) {
    if (path.empty())
        return false;
    // O_NONBLOCK keeps a FIFO that was put in the file's place from blocking the open.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode) || (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return false;
    std::array<unsigned char, kElfHeaderBytes> header{};
    if (!read_exact_at(fd.get(), header, 0))
        return false;
    return is_elf_executable_image(header);
}

bool is_windows_console_image(std::span<const unsigned char> header) {
    constexpr std::size_t kDosHeaderBytes = 64;
    constexpr std::size_t kPeHeaderBytes = 24;
    constexpr std::size_t kOptionalHeaderBytes = 70;
    if (header.size() < kDosHeaderBytes || header[0] != 'M' || header[1] != 'Z')
        return false;
    const std::uint64_t pe_offset = read_le32(header, 60);
    if (pe_offset < kDosHeaderBytes || pe_offset + kPeHeaderBytes + kOptionalHeaderBytes > header.size())
        return false;
    const auto pe = header.subspan(static_cast<std::size_t>(pe_offset));
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return false;
    constexpr std::uint16_t kExecutableImage = 0x0002;
    constexpr std::uint16_t kDll = 0x2000;
    const auto characteristics = read_le16(pe, 22);
    if (read_le16(pe, 20) < kOptionalHeaderBytes || (characteristics & kExecutableImage) == 0 ||
        (characteristics & kDll) != 0)
        return false;
    const auto optional = pe.subspan(kPeHeaderBytes);
    const auto magic = read_le16(optional, 0);
    constexpr std::uint16_t kConsoleSubsystem = 3;
    return (magic == 0x10b || magic == 0x20b) && read_le16(optional, 68) == kConsoleSubsystem;
}

}  // namespace kestrelon::codex

#include "kestrelon/codex_app_server/executable_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "discovery_files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrelon::codex::test_files;
using kestrelon::test_support::TempDir;

// Table rows print as their names when a check fails.
template <typename Row>
requires requires(const Row& row) {
    row.name;
}
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct ExecutableRow {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
    bool expected;
};

class ConsoleExecutable : public testing::TestWithParam<ExecutableRow> {};

TEST_P(ConsoleExecutable, AcceptsOnlyElfExecutablesWithAnExecuteBit) {
    TempDir temp;
    EXPECT_EQ(kestrelon::codex::is_console_executable(GetParam().make(temp.path())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConsoleExecutable,
    testing::Values(
        ExecutableRow{"RealProgram", [](const fs::path& t) { return copy_program("/bin/true", t / "codex"); },
                      true},
        ExecutableRow{"ExecutableType",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(2)); }, true},
        ExecutableRow{"PositionIndependentType",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(3)); }, true},
        ExecutableRow{"BigEndianExecutable",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(2, 2)); }, true},
        ExecutableRow{"ExecuteBitForOthersOnly",
                      [](const fs::path& t) {
                          return write_file(t / "codex", elf_header(),
                                            fs::perms::owner_read | fs::perms::others_exec);
                      },
                      true},
        ExecutableRow{"LinkToExecutable",
                      [](const fs::path& t) {
                          write_elf(t / "real/codex");
                          symlink_to(t / "codex", t / "real/codex");
                          return t / "codex";
                      },
                      true},
        ExecutableRow{"NoExecuteBit",
                      [](const fs::path& t) {
                          return write_file(t / "codex", elf_header(),
                                            fs::perms::owner_read | fs::perms::owner_write);
                      },
                      false},
        ExecutableRow{"RelocatableObject",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(1)); }, false},
        ExecutableRow{"CoreDump", [](const fs::path& t) { return write_file(t / "codex", elf_header(4)); },
                      false},
        ExecutableRow{"ShorterThanItsHeader",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header().substr(0, 17)); },
                      false},
        ExecutableRow{"EmptyFile", [](const fs::path& t) { return write_file(t / "codex", ""); }, false},
        ExecutableRow{"ShellScript", [](const fs::path& t) { return write_script(t / "codex"); }, false},
        ExecutableRow{
            "WindowsImage",
            [](const fs::path& t) { return write_file(t / "codex", "MZ" + std::string(200, '\0')); }, false},
        ExecutableRow{"Folder",
                      [](const fs::path& t) {
                          fs::create_directories(t / "codex");
                          fs::permissions(t / "codex", fs::perms::owner_all);
                          return t / "codex";
                      },
                      false},
        ExecutableRow{"DanglingLink",
                      [](const fs::path& t) {
                          symlink_to(t / "codex", t / "missing");
                          return t / "codex";
                      },
                      false},
        ExecutableRow{"Missing", [](const fs::path& t) { return t / "codex"; }, false},
        ExecutableRow{"EmptyPath", [](const fs::path&) { return fs::path(); }, false},
        ExecutableRow{"Fifo",
                      [](const fs::path& t) {
                          ::mkfifo((t / "codex").c_str(), 0755);
                          return t / "codex";
                      },
                      false}),
    [](const auto& row) { return row.param.name; });

struct PeRow {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> change;
    bool expected;
};

void put16(std::vector<unsigned char>& bytes, std::size_t at, unsigned value) {
    bytes[at] = static_cast<unsigned char>(value & 0xff);
    bytes[at + 1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

void put32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, value & 0xffff);
    put16(bytes, at + 2, value >> 16);
}

constexpr std::size_t kPeOffset = 128;

// The headers of a 64-bit console program: DOS header, PE signature and file header, and the part
// of the optional header that holds the subsystem.
std::vector<unsigned char> console_pe_image() {
    std::vector<unsigned char> bytes(kPeOffset + 24 + 70, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put32(bytes, 60, kPeOffset);
    bytes[kPeOffset] = 'P';
    bytes[kPeOffset + 1] = 'E';
    put16(bytes, kPeOffset + 4, 0x8664);   // machine, not looked at
    put16(bytes, kPeOffset + 20, 240);     // size of the optional header
    put16(bytes, kPeOffset + 22, 0x0022);  // executable image, large-address aware
    put16(bytes, kPeOffset + 24, 0x20b);
    put16(bytes, kPeOffset + 24 + 68, 3);
    return bytes;
}

class WindowsConsoleImage : public testing::TestWithParam<PeRow> {};

TEST_P(WindowsConsoleImage, ChecksTheHeadersOfAConsoleProgram) {
    auto bytes = console_pe_image();
    GetParam().change(bytes);
    EXPECT_EQ(kestrelon::codex::is_windows_console_image(bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsConsoleImage,
    testing::Values(PeRow{"ConsoleProgram64", [](auto&) {}, true},
                    PeRow{"ConsoleProgram32", [](auto& b) { put16(b, kPeOffset + 24, 0x10b); }, true},
                    PeRow{"OtherMachine", [](auto& b) { put16(b, kPeOffset + 4, 0xaa64); }, true},
                    PeRow{"TrailingBytes", [](auto& b) { b.resize(b.size() + 512, 0xcc); }, true},
                    PeRow{"LowestHeaderOffset",
                          [](auto& b) {
                              std::vector<unsigned char> moved(b.begin(), b.begin() + 64);
                              moved.insert(moved.end(), b.begin() + kPeOffset, b.end());
                              put32(moved, 60, 64);
                              b = moved;
                          },
                          true},
                    PeRow{"GuiProgram", [](auto& b) { put16(b, kPeOffset + 24 + 68, 2); }, false},
                    PeRow{"Dll", [](auto& b) { put16(b, kPeOffset + 22, 0x2022); }, false},
                    PeRow{"NotAnExecutableImage", [](auto& b) { put16(b, kPeOffset + 22, 0x0020); }, false},
                    PeRow{"NoMzSignature", [](auto& b) { b[1] = 'Y'; }, false},
                    PeRow{"HeaderOffsetInsideDosHeader", [](auto& b) { put32(b, 60, 63); }, false},
                    PeRow{"HeaderOffsetPastTheEnd", [](auto& b) { put32(b, 60, 0xffffffff); }, false},
                    PeRow{"NoPeSignature", [](auto& b) { b[kPeOffset + 2] = 'x'; }, false},
                    PeRow{"OptionalHeaderTooSmall", [](auto& b) { put16(b, kPeOffset + 20, 69); }, false},
                    PeRow{"UnknownOptionalHeaderMagic", [](auto& b) { put16(b, kPeOffset + 24, 0x107); },
                          false},
                    PeRow{"OptionalHeaderCutShort", [](auto& b) { b.pop_back(); }, false},
                    PeRow{"ShorterThanDosHeader", [](auto& b) { b.resize(63); }, false},
                    PeRow{"Empty", [](auto& b) { b.clear(); }, false}),
    [](const auto& row) { return row.param.name; });

}  // namespace

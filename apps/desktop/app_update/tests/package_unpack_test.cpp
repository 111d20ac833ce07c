/*
 * Packs small archives with write_tar_gz into a temporary folder, hands them to
 * unpack_release_package and looks at what lands on disk. One test takes a well-formed program
 * package; the UnsafePackage rows take archives with escaping paths, links, a pipe or too much
 * data, which must fail with a given text. The size limit has its own test through
 * unpacked_byte_cap. The tests create the output folder themselves before they unpack.
 */
#include "kestrelon/app_update/package_unpack.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kestrelon/test_support/temp_dir.hpp"
#include "test_package.hpp"

using namespace kestrelon::app_update;
using kestrelon::app_update::testing::PackageEntry;
using kestrelon::app_update::testing::write_tar_gz;
using kestrelon::test_support::TempDir;
namespace fs = std::filesystem;
namespace aut = kestrelon::app_update::testing;

namespace {

TEST(PackageUnpack, UnpacksFoldersAndFilesWithTheirModes) {
    TempDir dir;
    write_tar_gz(dir.path() / "p.tar.gz", aut::program_package("0.1.30", 1000));
    fs::create_directory(dir.path() / "out");
    const auto done = unpack_release_package(dir.path() / "p.tar.gz", dir.path() / "out");
    ASSERT_TRUE(done) << done.error();
    const auto program = dir.path() / "out" / "bin" / "kestrelon";
    ASSERT_TRUE(fs::is_regular_file(program));
    // Only the owner's execute bit is compared, so the other bits of the stored 0755 may come out
    // differently, for example under a umask.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::file_size(dir.path() / "out" / "share" / "kestrelon" / "resources.bin"), 1000u);
}

struct UnsafeCase {
    const char* name;
    std::vector<PackageEntry> entries;
    const char* error;
    // Googletest prints a parameter through this function; without it a failing row would show as
    // a dump of raw bytes.
    friend void PrintTo(const UnsafeCase& row, std::ostream* out) { *out << row.name; }
};

class UnsafePackage : public ::testing::TestWithParam<UnsafeCase> {};

std::vector<PackageEntry> many_zero_files(std::size_t count, std::size_t each) {
    std::vector<PackageEntry> entries;
    for (std::size_t index = 0; index < count; ++index)
        entries.push_back({"f" + std::to_string(index), std::string(each, '\0')});
    return entries;
}

TEST_P(UnsafePackage, IsRefusedAndWritesNothingOutsideTheFolder) {
    TempDir dir;
    write_tar_gz(dir.path() / "p.tar.gz", GetParam().entries);
    fs::create_directory(dir.path() / "out");
    const auto done = unpack_release_package(dir.path() / "p.tar.gz", dir.path() / "out");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(GetParam().error), std::string::npos) << done.error();
    // From out, both bin/../../escaped and a link bin that points to .. lead to this path beside
    // the folder. The fixed path in /tmp below is the target of the Absolute row.
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/kestrelon-unpack-escaped"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsafePackage,
    ::testing::Values(
        UnsafeCase{"DotDot", {{"bin/../../escaped", "x"}}, "unsafe path"},
        UnsafeCase{"Absolute", {{"/tmp/kestrelon-unpack-escaped", "x"}}, "unsafe path"},
        UnsafeCase{"SymlinkThenWriteThroughIt",
                   {{"bin", "..", PackageEntry::Kind::Symlink}, {"bin/escaped", "x"}},
                   "neither a file nor a folder"},
        UnsafeCase{"HardLink", {{"a", "x"}, {"b", "a", PackageEntry::Kind::HardLink}}, "hard link"},
        UnsafeCase{"Fifo", {{"pipe", "", PackageEntry::Kind::Fifo}}, "neither a file nor a folder"},
        UnsafeCase{"Empty", {}, ""},
        // Zeros compress about a thousand to one: far over the cap of a package this small.
        UnsafeCase{
            "OneFileOverTheCap", {{"bin/kestrelon", std::string(4 << 20, '\0')}}, "unpacks to more than"},
        UnsafeCase{"FilesOverTheCapOnlyTogether", many_zero_files(100, 20 << 10), "unpacks to more than"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PackageUnpack, CapIsEightTimesThePackageAndOneGibibyteAtMost) {
    EXPECT_EQ(unpacked_byte_cap(0), 0u);
    EXPECT_EQ(unpacked_byte_cap(1000), 8000u);
    // 128 MiB is the size at which eight times the package is exactly 1 GiB. The largest 64-bit
    // size below must give the same cap, although eight times that number does not fit in 64 bits.
    EXPECT_EQ(unpacked_byte_cap(128u << 20), 1u << 30);
    EXPECT_EQ(unpacked_byte_cap(UINT64_MAX), 1u << 30);
}

TEST(PackageUnpack, RefusesWhatIsNotATarGz) {
    TempDir dir;
    const auto file = dir.write("p.tar.gz", "just text, no archive");
    fs::create_directory(dir.path() / "out");
    EXPECT_FALSE(unpack_release_package(file, dir.path() / "out"));
}

}  // namespace

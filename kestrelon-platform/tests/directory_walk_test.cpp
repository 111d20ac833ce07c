/*
 * Runs the directory walk over real folder trees and compares what the callback saw. Most trees go
 * through one helper that turns entries into sorted texts, while the permission tests run the walk
 * in a child process, since they give up root and report through exit code and stderr. Together
 * they fix the depth limit, the handling of links, and which failures end a walk and which are
 * passed over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kestrelon/platform/directory_walk.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::platform;
using kestrelon::test_support::TempDir;

namespace {

// The walked entries as "depth path" texts relative to the root, sorted for comparison.
std::vector<std::string> walk_names(const std::filesystem::path& root, std::size_t max_depth) {
    std::vector<std::string> names;
    auto walked = walk_directory(root, max_depth, [&](const WalkedEntry& entry) {
        names.push_back(std::to_string(entry.depth) + " " + entry.path.lexically_relative(root).string());
    });
    // EXPECT is needed here because ASSERT returns without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_TRUE(walked) << walked.error().message;
    std::sort(names.begin(), names.end());
    return names;
}

// Depth counts the folders between the root and the entry: a/b/c/d/four.jsonl has depth 4 and is
// visited at limit 4, while five.jsonl would have depth 5 and is left out. Folders themselves are
// not reported, so a/empty leaves no trace, but the pipe is, as the walk does not filter by file
// type.
TEST(DirectoryWalk, ReadsFoldersDownToTheDepthLimitAndVisitsEverythingElse) {
    TempDir dir;
    dir.write("top.jsonl", "");
    dir.write("a/b/c/d/four.jsonl", "");
    dir.write("a/b/c/d/e/five.jsonl", "");
    std::filesystem::create_directories(dir.path() / "a/empty");
    ASSERT_EQ(::mkfifo((dir.path() / "a/pipe.jsonl").c_str(), 0600), 0);

    EXPECT_EQ(walk_names(dir.path(), 4),
              (std::vector<std::string>{"0 top.jsonl", "1 a/pipe.jsonl", "4 a/b/c/d/four.jsonl"}));
    // Limit 0 still lists the root itself.
    EXPECT_EQ(walk_names(dir.path(), 0), (std::vector<std::string>{"0 top.jsonl"}));
}

TEST(DirectoryWalk, VisitsLinksWithoutFollowingFolderLinksAndDropsDanglingOnes) {
    TempDir dir;
    auto target = dir.write("elsewhere/real.jsonl", "x");
    std::filesystem::create_directories(dir.path() / "root");
    std::filesystem::create_symlink(target, dir.path() / "root/link.jsonl");
    // Reported as an entry of its own; were it entered, "1 folder-link/real.jsonl" would show up
    // in the result.
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root/folder-link");
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "root/dangling.jsonl");

    EXPECT_EQ(walk_names(dir.path() / "root", 4),
              (std::vector<std::string>{"0 folder-link", "0 link.jsonl"}));
}

TEST(DirectoryWalk, ReportsTheLastWriteTimeThroughLinks) {
    TempDir dir;
    auto target = dir.write("real.jsonl", "x");
    // Twenty days back keeps the target's time well apart from that of the link, which is created
    // just now.
    const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 20);
    std::filesystem::last_write_time(target, written);
    std::filesystem::create_directories(dir.path() / "root");
    std::filesystem::create_symlink(target, dir.path() / "root/link.jsonl");

    std::vector<UnixTime> times;
    ASSERT_TRUE(walk_directory(dir.path() / "root", 4,
                               [&](const WalkedEntry& entry) { times.push_back(entry.last_write); }));
    ASSERT_EQ(times.size(), 1u);
    // The walk reports Unix seconds, so the file clock's time is moved to the system clock and its
    // fraction dropped before comparing.
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();
    EXPECT_EQ(times[0].seconds, expected);
}

// The helper also expects the walk to succeed, so both roots must give an empty result and not an
// error.
TEST(DirectoryWalk, TreatsAMissingRootOrAFileRootAsEmpty) {
    TempDir dir;
    auto file = dir.write("file.jsonl", "");
    EXPECT_TRUE(walk_names(dir.path() / "missing", 4).empty());
    EXPECT_TRUE(walk_names(file, 4).empty());
}

// Root lists every folder, so these walks run in a child that gives up root first and closes a
// folder of its own to everyone, its owner included.
TEST(DirectoryWalk, PassesOverASubFolderItCannotListAndNamesIt) {
    TempDir dir;
    dir.write("ok/one.jsonl", "");
    // The child may run as another user by the time it walks, so it needs the right to create
    // "locked" here and to list both folders.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir.path() / "ok", std::filesystem::perms::all);

    // The statement runs in a child process, so dropping root does not affect later tests. The
    // group goes first, because setgid is no longer allowed once the user is changed. Exit code 2
    // means root could not be given up and 3 that the walk gave a wrong result. Neither exit call
    // destroys local objects, so the child does not run the destructor of dir.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                std::_Exit(2);
            std::filesystem::create_directories(dir.path() / "locked" / "inner");
            std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::none);
            std::size_t files = 0;
            auto walked = walk_directory(dir.path(), 4, [&](const WalkedEntry&) { ++files; });
            if (!walked || files != 1 || walked->size() != 1)
                std::_Exit(3);
            std::cerr << "passed over " << walked->front().string();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "passed over .*/locked$");
}

// Unlike a locked subfolder, which is passed over and named in the result, a locked root makes the
// whole walk fail.
TEST(DirectoryWalk, FailsWhenTheRootCannotBeListed) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);

    // The folder is created after root is given up, so the child owns it and is still refused,
    // having no permission bits left.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                std::_Exit(2);
            std::filesystem::create_directory(dir.path() / "locked");
            std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::none);
            auto walked = walk_directory(dir.path() / "locked", 4, [](const WalkedEntry&) {});
            if (walked || walked.error().kind != ErrorKind::PermissionDenied)
                std::_Exit(3);
            std::cerr << walked.error().message;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Cannot list .*locked: Permission denied");
}

}  // namespace

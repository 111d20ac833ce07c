/*
 * Exercises file reading and replacement against a real file system, each test in a temporary
 * folder of its own. It covers reads with a size limit, atomic replacement, replacement that holds
 * only while the file is still the version read, and creation of private files. Small helpers list
 * a folder, read a mode and read contents; listing the folder after a write is how leftover
 * temporary files are caught. Umask, file-size limit and signal handler belong to the whole
 * process, so tests that change them restore them before their first check of the result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::platform;
using kestrelon::test_support::TempDir;

TEST(ReadBounded, ReadsAFileUpToItsLimit) {
    TempDir dir;
    auto path = dir.write("exact.txt", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass at limit 100, and the next test shows 101 refused.
    auto text = read_bounded(path, 100);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 100u);
}

TEST(ReadBounded, RefusesFilesOverTheLimitMissingFilesAndFolders) {
    TempDir dir;
    auto path = dir.write("big.txt", std::string(101, 'x'));

    auto too_large = read_bounded(path, 100);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, ErrorKind::TooLarge);

    auto missing = read_bounded(dir.path() / "nothing.txt", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    // The message must name the file, so that a caller can show it as it is.
    EXPECT_NE(missing.error().message.find("nothing.txt"), std::string::npos);

    auto folder = read_bounded(dir.path(), 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::InvalidInput);
}

TEST(ReadBounded, RefusesANamedPipeInsteadOfWaitingForAWriter) {
    TempDir dir;
    const auto fifo = dir.path() / "auth.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears, so the read runs on its
    // own thread where the test can time it out.
    auto reading = std::async(std::launch::async, [&] { return read_bounded(fifo, 100); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let a reader that waits for a writer go, so the test fails instead of hanging.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing succeeds only while a reader has the pipe open or is
        // waiting to. Releasing that reader matters because the destructor of a future from
        // std::async waits for its task.
        if (writer >= 0)
            ::close(writer);
        FAIL() << "read_bounded waited for a writer";
    }
    auto result = reading.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "Cannot read " + fifo.string() + ": it is not a regular file");

    // This device never reaches an end, so it must be refused by its type and not by its size.
    auto device = read_bounded("/dev/zero", 100);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, ErrorKind::InvalidInput);
}

namespace {

namespace fs = std::filesystem;

// Iteration order is unspecified, hence the sort. Hidden names are listed too, so a leftover
// temporary file shows up even if its name starts with a dot.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, so for a link this is the mode of the file it leads to.
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions();
}

// Reads through read_bounded itself. A failed read becomes a marker text that no test expects, so
// it surfaces as an ordinary mismatch.
std::string contents_of(const fs::path& path) {
    auto text = read_bounded(path, 1024 * 1024);
    return text ? *text : "<unreadable>";
}

}  // namespace

TEST(ReplaceFileAtomically, CreatesANewFileWithTheGivenModeWhateverTheUmask) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    // With umask 0077 a plain create with mode 0644 would end up as 0600, so the mode has to be
    // set explicitly to pass. The old mask is put back before the first ASSERT, which could leave
    // the test early.
    const mode_t old_umask = ::umask(0077);
    auto replaced = replace_file_atomically(path, "{}\n", fs::perms(0644));
    ::umask(old_umask);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(contents_of(path), "{}\n");
    EXPECT_EQ(mode_of(path), fs::perms(0644));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFileAtomically, ReplacesAnExistingFileKeepingItsModeAndLeavingNoTemporaryFile) {
    TempDir dir;
    // The old text is longer than the new one, so writing over it without truncating would leave a
    // visible tail.
    const auto path = dir.write("credentials.json", "old contents that are longer than the new ones");
    fs::permissions(path, fs::perms(0600));
    // The mode argument counts only for a file that does not exist yet: the 0644 given here must
    // not widen the existing 0600.
    auto replaced = replace_file_atomically(path, "new", fs::perms(0644));
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(contents_of(path), "new");
    EXPECT_EQ(mode_of(path), fs::perms(0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"credentials.json"});

    // Empty contents are valid and must give an empty file, not leave the old one in place.
    ASSERT_TRUE(replace_file_atomically(path, ""));
    EXPECT_EQ(contents_of(path), "");

    // Leaving the flush out changes nothing a reader can see.
    ASSERT_TRUE(replace_file_atomically(path, "unflushed", fs::perms(0644), FlushToDisk::No));
    EXPECT_EQ(contents_of(path), "unflushed");
    EXPECT_EQ(mode_of(path), fs::perms(0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"credentials.json"});
}

// The chain runs from home/settings.json over home/middle.json to dotfiles/settings.json. A rename
// onto the first path would turn the link into a plain file and leave the real one stale, so the
// end of the chain has to be found first.
TEST(ReplaceFileAtomically, KeepsALinkAndReplacesTheFileAtTheEndOfItsChain) {
    TempDir dir;
    const auto real = dir.write("dotfiles/settings.json", "old");
    fs::permissions(real, fs::perms(0640));
    fs::create_directory(dir.path() / "home");
    const auto middle = dir.path() / "home/middle.json";
    const auto link = dir.path() / "home/settings.json";
    // Relative targets count from the folder of the link that holds them, not from the working
    // directory, so each step must be resolved against its own folder.
    fs::create_symlink("../dotfiles/settings.json", middle);
    fs::create_symlink("middle.json", link);

    auto replaced = replace_file_atomically(link, "new", fs::perms(0644));
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "middle.json");
    EXPECT_TRUE(fs::is_symlink(middle));
    EXPECT_EQ(contents_of(real), "new");
    EXPECT_EQ(mode_of(real), fs::perms(0640));
    // Both folders are listed, since a temporary file could be left beside the link as well as
    // beside the real file.
    EXPECT_EQ(names_in(dir.path() / "dotfiles"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(names_in(dir.path() / "home"), (std::vector<std::string>{"middle.json", "settings.json"}));
}

// A link to nothing is a file yet to be created at the link's target, so here the given mode does
// apply.
TEST(ReplaceFileAtomically, CreatesTheMissingTargetOfADanglingLink) {
    TempDir dir;
    const auto link = dir.path() / "settings.json";
    fs::create_symlink("elsewhere.json", link);
    auto replaced = replace_file_atomically(link, "new", fs::perms(0600));
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents_of(dir.path() / "elsewhere.json"), "new");
    EXPECT_EQ(mode_of(dir.path() / "elsewhere.json"), fs::perms(0600));
}

TEST(ReplacePrivateFileAtomically, LeavesTheFileReadableByItsOwnerOnlyWhateverItWasBefore) {
    TempDir dir;
    const auto path = dir.path() / "status.json";
    // With umask 0 nothing is masked off, so 0600 can come only from the call itself.
    const mode_t old_umask = ::umask(0);
    auto created = replace_private_file_atomically(path, "first");
    ::umask(old_umask);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(mode_of(path), fs::perms(0600));

    // A file an earlier version left readable by everyone is made private by the next write.
    fs::permissions(path, fs::perms(0644));
    ASSERT_TRUE(replace_private_file_atomically(path, "second", FlushToDisk::No));
    EXPECT_EQ(contents_of(path), "second");
    EXPECT_EQ(mode_of(path), fs::perms(0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status.json"});

    const auto real = dir.write("elsewhere/real.json", "old");
    // The private variant narrows the mode of the file behind a link too: 0664 becomes 0600, where
    // the ordinary replacement would keep it.
    fs::permissions(real, fs::perms(0664));
    const auto link = dir.path() / "linked.json";
    fs::create_symlink(real, link);
    ASSERT_TRUE(replace_private_file_atomically(link, "third"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents_of(real), "third");
    EXPECT_EQ(mode_of(real), fs::perms(0600));
}

// One way a replacement must fail, with the folder state that brings it about and the error kind
// expected.
struct ReplaceFailureCase {
    std::string name;
    // Prepares the folder and returns the path to replace.
    std::function<fs::path(const TempDir&)> prepare;
    ErrorKind kind;
    friend void PrintTo(const ReplaceFailureCase& row, std::ostream* out) { *out << row.name; }
};

class ReplaceFileAtomicallyFailure : public testing::TestWithParam<ReplaceFailureCase> {};

// Every case works as root too: the folder's contents before and after must be the same.
TEST_P(ReplaceFileAtomicallyFailure, ReportsTheErrorAndChangesNothing) {
    TempDir dir;
    dir.write("bystander.json", "untouched");
    const auto path = GetParam().prepare(dir);
    // Taken after prepare has run, so that the folders, links and pipes it made count as the
    // starting state.
    const auto before = names_in(dir.path());

    auto replaced = replace_file_atomically(path, "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, GetParam().kind);
    // The error names the path as the caller gave it, even where that path is a link.
    EXPECT_NE(replaced.error().message.find(path.string()), std::string::npos) << replaced.error().message;
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(contents_of(dir.path() / "bystander.json"), "untouched");
}

// The kinds separate three situations: a missing parent folder is NotFound, something that is not
// a regular file is InvalidInput, also when reached through a link, and links that never end are
// Io.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplaceFileAtomicallyFailure,
    testing::Values(ReplaceFailureCase{"FolderMissing",
                                       [](const TempDir& dir) { return dir.path() / "gone/settings.json"; },
                                       ErrorKind::NotFound},
                    ReplaceFailureCase{"TargetIsAFolder",
                                       [](const TempDir& dir) {
                                           fs::create_directory(dir.path() / "settings.json");
                                           return dir.path() / "settings.json";
                                       },
                                       ErrorKind::InvalidInput},
                    ReplaceFailureCase{"LinkToAFolder",
                                       [](const TempDir& dir) {
                                           fs::create_directory(dir.path() / "real");
                                           fs::create_symlink("real", dir.path() / "settings.json");
                                           return dir.path() / "settings.json";
                                       },
                                       ErrorKind::InvalidInput},
                    ReplaceFailureCase{"LinkLoop",
                                       [](const TempDir& dir) {
                                           // Each link points at the other, so following either
                                           // never arrives at a file, and resolving must stop with
                                           // an error.
                                           fs::create_symlink("b.json", dir.path() / "a.json");
                                           fs::create_symlink("a.json", dir.path() / "b.json");
                                           return dir.path() / "a.json";
                                       },
                                       ErrorKind::Io},
                    ReplaceFailureCase{"NamedPipe",
                                       [](const TempDir& dir) {
                                           ::mkfifo((dir.path() / "settings.json").c_str(), 0600);
                                           return dir.path() / "settings.json";
                                       },
                                       ErrorKind::InvalidInput}),
    [](const auto& row) { return row.param.name; });

// A write that fails half-way (here: the file-size limit, which binds root as well) must leave the
// old file whole and no temporary file behind.
TEST(ReplaceFileAtomically, KeepsTheOldFileWhenTheWriteFailsHalfWay) {
    TempDir dir;
    const auto path = dir.write("settings.json", "old");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
    // write fail with an error code that the function can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Starts from the old values so that just the soft limit changes. An unprivileged process that
    // lowered the hard limit could not raise it again.
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 64 KiB against a limit of 1024 bytes, so some bytes can reach the disk before the write
    // fails.
    auto replaced = replace_file_atomically(path, std::string(64 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, ErrorKind::Io);
    EXPECT_EQ(contents_of(path), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Readers racing two writers only ever see one whole version.
TEST(ReplaceFileAtomically, ReadersNeverSeeHalfAFile) {
    TempDir dir;
    // The two versions differ in both letter and length, so a mixture, a cut-off copy or a
    // leftover tail equals neither of them.
    const std::string first(40'000, 'a');
    const std::string second(30'000, 'b');
    const auto path = dir.write("settings.json", first);
    std::atomic<bool> done = false;
    auto writer = [&](const std::string& bytes) {
        for (int round = 0; round < 100; ++round)
            EXPECT_TRUE(replace_file_atomically(path, bytes));
    };
    auto reader = std::async(std::launch::async, [&] {
        int torn = 0;
        while (!done) {
            auto text = read_bounded(path, 1024 * 1024);
            // A failed read counts as torn as well: the path must exist at every moment, with no
            // gap between the old file and the new one.
            if (!text || (*text != first && *text != second))
                ++torn;
        }
        return torn;
    });
    auto a = std::async(std::launch::async, writer, first);
    auto b = std::async(std::launch::async, writer, second);
    // Both writers must finish before the flag is set, so that the reader keeps reading through
    // all 200 replacements. Without the flag its loop would not end.
    a.get();
    b.get();
    done = true;
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

namespace {

// Reads a version, lets the callback act in between, then replaces on the strength of that
// version. This makes the race with another writer repeatable without threads. A failed read is
// returned as it is, and the callback then does not run.
Result<void> replace_after(const fs::path& path, const std::function<void()>& meanwhile,
                           std::string_view bytes) {
    auto version = read_file_version(path, 1024 * 1024);
    if (!version)
        return std::unexpected(version.error());
    meanwhile();
    return replace_file_version(*version, bytes);
}

}  // namespace

TEST(ReplaceFileVersion, ReplacesTheVersionReadKeepingItsModeAndLink) {
    TempDir dir;
    const auto real = dir.write("dotfiles/settings.json", "old");
    fs::permissions(real, fs::perms(0640));
    const auto link = dir.path() / "settings.json";
    fs::create_symlink("dotfiles/settings.json", link);

    // Read through the link, yet the later write must reach the real file, keep its 0640 mode and
    // leave the link standing.
    auto version = read_file_version(link, 100);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_TRUE(version->exists());
    EXPECT_EQ(version->bytes(), "old");
    ASSERT_TRUE(replace_file_version(*version, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents_of(real), "new");
    EXPECT_EQ(mode_of(real), fs::perms(0640));
    EXPECT_EQ(names_in(dir.path() / "dotfiles"), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFileVersion, CreatesAMissingFileOnlyWhileItIsStillMissing) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    // Reading a missing file succeeds and yields a version that records its absence; otherwise
    // replace_after would return the read error here. The new file gets mode 0644, although no
    // mode is passed.
    ASSERT_TRUE(replace_after(
        path, [] {}, "ours"));
    EXPECT_EQ(contents_of(path), "ours");
    EXPECT_EQ(mode_of(path), fs::perms(0644));

    fs::remove(path);
    // The version says "missing", but a file has appeared since, so the replacement must give way
    // instead of overwriting it.
    auto raced = replace_after(
        path, [&] { dir.write("settings.json", "theirs"); }, "ours");
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().kind, ErrorKind::Changed);
    EXPECT_EQ(contents_of(path), "theirs");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// One kind of interference by another writer, run by replace_after between its read and its write.
struct ChangeCase {
    std::string name;
    // What another writer does to the file between our read and our write.
    std::function<void(const fs::path&)> change;
    friend void PrintTo(const ChangeCase& row, std::ostream* out) { *out << row.name; }
};

class ReplaceFileVersionChanged : public testing::TestWithParam<ChangeCase> {};

// Whatever the other writer did stays, and nothing of ours is left beside it.
TEST_P(ReplaceFileVersionChanged, WritesNothingAndSaysSo) {
    TempDir dir;
    const auto path = dir.write("settings.json", "read");
    auto replaced = replace_after(
        path, [&] { GetParam().change(path); }, "ours");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, ErrorKind::Changed);
    EXPECT_EQ(replaced.error().message, "Cannot replace " + path.string() + ": another program changed it");
    // A removed file gets a marker of its own, so that removal passes both checks below.
    const auto after = fs::exists(path) ? contents_of(path) : "<removed>";
    EXPECT_NE(after, "ours");
    // Proves that the change really took place; otherwise the row would test nothing.
    EXPECT_NE(after, "read");
    auto names = names_in(dir.path());
    // The folder is empty after the "Removed" row and holds the one file after the others. A
    // further name would be a leftover temporary file.
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"settings.json"});
}

// The rows change different things: the whole file, the bytes alone, or whether the file exists. A
// check based on size or identity alone would miss the second.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplaceFileVersionChanged,
    testing::Values(ChangeCase{"ReplacedWhole",
                               [](const fs::path& path) {
                                   ASSERT_TRUE(replace_file_atomically(path, "theirs"));
                               }},
                    // Same size, written in place within the same clock tick: only the bytes tell.
                    ChangeCase{"RewrittenInPlace",
                               [](const fs::path& path) {
                                   // Opened without truncation, so it stays the same file, and
                                   // "rea!" covers exactly the four bytes of "read".
                                   const int fd = ::open(path.c_str(), O_WRONLY);
                                   // A failed ASSERT leaves just this lambda; the test body goes
                                   // on after it.
                                   ASSERT_GE(fd, 0);
                                   ASSERT_EQ(::pwrite(fd, "rea!", 4, 0), 4);
                                   ::close(fd);
                               }},
                    ChangeCase{"Removed", [](const fs::path& path) { fs::remove(path); }}),
    [](const auto& row) { return row.param.name; });

// No write bit at all is the user's word, which binds root as well. The read still works, so an
// edit that turns out to need no write can go on.
TEST(ReadFileVersion, AFileWithoutAWriteBitIsNotWritable) {
    TempDir dir;
    const auto path = dir.write("settings.json", "read");
    fs::permissions(path, fs::perms(0444));
    auto version = read_file_version(path, 100);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->bytes(), "read");
    // The missing write permission is kept as a separate answer, so the read itself does not fail.
    ASSERT_FALSE(version->writable());
    EXPECT_EQ(version->writable().error().kind, ErrorKind::PermissionDenied);
    // The replacement refuses by itself, so the rule holds even for a caller that did not ask
    // writable() first.
    auto replaced = replace_file_version(*version, "ours");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "Cannot replace " + path.string() + ": it is read-only");
    EXPECT_EQ(contents_of(path), "read");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReadFileVersion, RefusesALinkLoopAFolderAndAPipe) {
    TempDir dir;
    fs::create_symlink("b.json", dir.path() / "a.json");
    fs::create_symlink("a.json", dir.path() / "b.json");
    auto loop = read_file_version(dir.path() / "a.json", 100);
    ASSERT_FALSE(loop);
    // This is the system's text for ELOOP, which tells a loop apart from a missing file.
    EXPECT_NE(loop.error().message.find("Too many levels of symbolic links"), std::string::npos);

    fs::create_directory(dir.path() / "folder");
    auto folder = read_file_version(dir.path() / "folder", 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::InvalidInput);

    // As with read_bounded, a pipe must be refused at once, for waiting on a writer would hang the
    // test.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    auto pipe = read_file_version(dir.path() / "pipe", 100);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().kind, ErrorKind::InvalidInput);

    dir.write("big.json", std::string(101, 'x'));
    auto big = read_file_version(dir.path() / "big.json", 100);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::TooLarge);
}

// A shared folder lets anyone rename over a file in it; the file's own permission must still hold.
// Root passes every permission check, so the reader gives it up first.
TEST(ReadFileVersion, AnotherUsersFileInASharedFolderIsNotWritable) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    TempDir dir;
    const auto path = dir.write("shared/settings.json", "theirs");
    // The outer folder has to be passable for the other user, and the inner one writable by
    // everyone. Renaming over the file would then succeed, so a refusal can come only from a check
    // of the file's own permission.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.path() / "shared", fs::perms::all);
    // Runs in a child process because root cannot be regained after setuid. Exit code 2 means root
    // could not be given up, 3 that the version was unreadable, writable or replaced, and 4 that
    // the contents changed or a second file was left in the folder.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                std::_Exit(2);
            auto version = read_file_version(path, 100);
            if (!version || version->writable() || replace_file_version(*version, "ours"))
                std::_Exit(3);
            if (contents_of(path) != "theirs" || names_in(path.parent_path()).size() != 1)
                std::_Exit(4);
            std::cerr << version->writable().error().message;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Cannot write .*/settings.json: Permission denied");
}

TEST(CreatePrivateFile, WritesANewFileForItsOwnerOnly) {
    TempDir dir;
    const auto path = dir.path() / "script";
    ASSERT_TRUE(create_private_file(path, "echo hi\n"));
    EXPECT_EQ(kestrelon::test_support::read_text(path), "echo hi\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CreatePrivateFile, RefusesAPlantedLinkAndAnExistingFileWithoutTouchingThem) {
    TempDir dir;
    const auto target = dir.write("target", "theirs");
    const auto link = dir.path() / "link";
    // A create that followed links would make the file "nowhere" through this one, which the last
    // check rules out.
    const auto dangling = dir.path() / "dangling";
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_symlink(dir.path() / "nowhere", dangling);
    // Creation must be exclusive: a name already taken is refused, whether by a file, a link to a
    // file or a link to nothing.
    for (const auto& path : {link, dangling, target}) {
        const auto created = create_private_file(path, "ours");
        ASSERT_FALSE(created) << path;
        EXPECT_NE(created.error().message.find("File exists"), std::string::npos) << created.error().message;
    }
    EXPECT_EQ(kestrelon::test_support::read_text(target), "theirs");
    // Here exists() is asked about the target's own path, because on the dangling link it would be
    // false in any case.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

/*
 * Checks reading a file through an open handle: ranges delivered in buffer-sized chunks, reads
 * that outlive the file's name, identity as the sign of replacement, and which paths are refused.
 * Each test works in its own TempDir and opens the path first, since reads and state queries go
 * through the handle and not the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrelon/platform/shared_read_file.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::platform;
using kestrelon::test_support::TempDir;

namespace {

TEST(SharedReadFile, ReadsFromAnOffsetInBoundedChunks) {
    TempDir dir;
    auto path = dir.write("log.jsonl", "0123456789");
    auto file = SharedReadFile::open(path);
    ASSERT_TRUE(file) << file.error().message;

    std::array<char, 4> buffer{};
    std::vector<std::string> chunks;
    // The limit counts bytes from the offset. From 3 the ten-byte file has 7 left, which a 4-byte
    // buffer splits into "3456" and "789".
    auto read =
        file->read_chunks(3, UINT64_MAX, buffer, [&](std::string_view chunk) { chunks.emplace_back(chunk); });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 7u);
    EXPECT_EQ(chunks, (std::vector<std::string>{"3456", "789"}));

    chunks.clear();
    // A limit inside the second buffer load cuts that chunk short: 5 bytes arrive as 4 and 1,
    // though more of the file follows.
    read = file->read_chunks(0, 5, buffer, [&](std::string_view chunk) { chunks.emplace_back(chunk); });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 5u);
    EXPECT_EQ(chunks, (std::vector<std::string>{"0123", "4"}));

    // An offset equal to the size is a successful read of zero bytes, and the callback must not
    // run even with an empty chunk.
    read = file->read_chunks(10, UINT64_MAX, buffer,
                             [&](std::string_view) { ADD_FAILURE() << "nothing to read"; });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 0u);
}

TEST(SharedReadFile, KeepsReadingAFileThatIsRenamedAndRemovedMeanwhile) {
    TempDir dir;
    auto path = dir.write("log.jsonl", "kept");
    auto file = SharedReadFile::open(path);
    ASSERT_TRUE(file);
    // The open handle keeps the file's data alive on Linux after its last name is gone. Code that
    // reopened the path for each read would fail here.
    std::filesystem::rename(path, dir.path() / "moved.jsonl");
    std::filesystem::remove(dir.path() / "moved.jsonl");

    std::array<char, 16> buffer{};
    std::string text;
    ASSERT_TRUE(file->read_chunks(0, UINT64_MAX, buffer, [&](std::string_view chunk) { text += chunk; }));
    EXPECT_EQ(text, "kept");
}

TEST(SharedReadFile, TellsAReplacedFileByItsIdentity) {
    TempDir dir;
    auto path = dir.write("log.jsonl", "same size");
    auto before = SharedReadFile::open(path)->state();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 9u);

    // Both texts are 9 bytes, so size can't tell them apart. The second file is written while the
    // first still exists, so the two can't share an inode number.
    dir.write("next.jsonl", "same SIZE");
    std::filesystem::rename(dir.path() / "next.jsonl", path);
    auto after = SharedReadFile::open(path)->state();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, before->size);
    EXPECT_NE(after->identity, before->identity);
}

TEST(SharedReadFile, RefusesPipesDevicesAndFoldersWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir.path() / "pipe.jsonl";
    // Nobody opens the other end of this pipe, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {fifo, std::filesystem::path("/dev/zero"), dir.path()}) {
        auto file = SharedReadFile::open(path);
        ASSERT_FALSE(file) << path;
        EXPECT_EQ(file.error().kind, ErrorKind::InvalidInput) << path;
    }

    auto missing = SharedReadFile::open(dir.path() / "missing.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace

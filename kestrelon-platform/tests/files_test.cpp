#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::platform;
using kestrelon::test_support::TempDir;

TEST(ReadBounded, ReadsAFileUpToItsLimit) {
    TempDir dir;
    auto path = dir.write("exact.txt", std::string(100, 'x'));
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
    EXPECT_NE(missing.error().message.find("nothing.txt"), std::string::npos);

    auto folder = read_bounded(dir.path(), 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::InvalidInput);
}

TEST(ReadBounded, RefusesANamedPipeInsteadOfWaitingForAWriter) {
    TempDir dir;
    const auto fifo = dir.path() / "auth.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] { return read_bounded(fifo, 100); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let a reader that waits for a writer go, so the test fails instead of hanging.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        FAIL() << "read_bounded waited for a writer";
    }
    auto result = reading.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "Cannot read " + fifo.string() + ": it is not a regular file");

    auto device = read_bounded("/dev/zero", 100);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, ErrorKind::InvalidInput);
}

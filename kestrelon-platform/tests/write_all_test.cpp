#include "kestrelon/platform/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe(int write_flags) {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (write_flags != 0) {
        EXPECT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, write_flags), 0);
    }
    return pipe;
}

// More than a pipe holds, so a reader that does not read leaves the writer waiting.
std::string more_than_a_pipe_holds(const Pipe& pipe) {
    const int capacity = ::fcntl(pipe.write_end.get(), F_GETPIPE_SZ);
    EXPECT_GT(capacity, 0);
    return std::string(static_cast<std::size_t>(capacity) * 2, 'x');
}

TEST(WriteAll, ReaderThatDoesNotReadEndsTheWriteAtTheDeadline) {
    Pipe pipe = make_pipe(O_NONBLOCK);
    const std::string bytes = more_than_a_pipe_holds(pipe);
    const auto start = std::chrono::steady_clock::now();
    auto written = write_all(pipe.write_end.get(), bytes, start + 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::TimedOut);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s) << "the writer must not wait for the reader";
}

TEST(WriteAll, DeadlineAlreadyPassedStillWritesWhatFitsAtOnce) {
    Pipe pipe = make_pipe(O_NONBLOCK);
    ASSERT_TRUE(write_all(pipe.write_end.get(), "small", std::chrono::steady_clock::now() - 1s));
    std::array<char, 8> buffer{};
    ASSERT_EQ(::read(pipe.read_end.get(), buffer.data(), buffer.size()), 5);
    EXPECT_EQ(std::string(buffer.data(), 5), "small");
}

TEST(WriteAll, WaitsForASlowReaderUntilEverythingIsWritten) {
    for (const bool with_deadline : {false, true}) {
        SCOPED_TRACE(with_deadline ? "with a deadline" : "without a deadline");
        Pipe pipe = make_pipe(O_NONBLOCK);
        const std::string bytes = more_than_a_pipe_holds(pipe);
        std::string received;
        std::thread reader([&] {
            std::this_thread::sleep_for(100ms);
            std::array<char, 4096> buffer{};
            ssize_t count = 0;
            while ((count = ::read(pipe.read_end.get(), buffer.data(), buffer.size())) > 0)
                received.append(buffer.data(), static_cast<std::size_t>(count));
        });
        auto written = with_deadline
                           ? write_all(pipe.write_end.get(), bytes, std::chrono::steady_clock::now() + 60s)
                           : write_all(pipe.write_end.get(), bytes);
        pipe.write_end.reset();
        reader.join();
        EXPECT_TRUE(written) << written.error().message;
        EXPECT_EQ(received.size(), bytes.size());
    }
}

TEST(WriteAll, FailedWriteAnswersTheSystemsWordsAndLeavesErrnoSet) {
    Pipe pipe = make_pipe(0);
    errno = 0;
    auto written = write_all(pipe.read_end.get(), "bytes");
    const int code = errno;
    ASSERT_FALSE(written);
    EXPECT_EQ(code, EBADF);
    EXPECT_EQ(written.error().kind, ErrorKind::Io);
    EXPECT_EQ(written.error().message, "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace kestrelon::platform

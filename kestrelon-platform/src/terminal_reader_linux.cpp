/*
 * Reads a terminal on its own thread and hands the output over in pieces through a bounded queue.
 * run() fills the queue and receive() empties it, both under one mutex and one condition variable.
 * While the queue is full nothing is read, so a program that keeps writing is eventually held up
 * by the terminal itself. stop() must wake the thread in two places: the condition variable for a
 * full queue, the eventfd for poll().
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "child_process_linux.hpp"
#include "kestrelon/platform/terminal_reader.hpp"

namespace kestrelon::platform {

// `master` has to be non-blocking already: a thread stuck inside read() would not notice the
// eventfd, and stop() would wait in join().
Result<std::unique_ptr<TerminalReader>> TerminalReader::start(UniqueFd master, std::size_t capacity,
                                                              std::size_t piece_size) {
    if (!master)
        return std::unexpected(Error{ErrorKind::InvalidInput, "no terminal to read"});
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return std::unexpected(system_error(errno));
    // A capacity of 0 would leave run() waiting for room for ever, and a piece size of 0 would
    // make read() return 0, which counts as the end.
    std::unique_ptr<TerminalReader> reader(new TerminalReader(std::move(master), std::move(wake),
                                                              std::max<std::size_t>(capacity, 1),
                                                              std::max<std::size_t>(piece_size, 1)));
    try {
        reader->thread_ = std::thread([raw = reader.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return std::unexpected(Error{ErrorKind::Io, error.what()});
    }
    return reader;
}

TerminalReader::~TerminalReader() {
    stop();
}

void TerminalReader::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Nothing reads the eventfd back, so it stays readable and a stop that comes just before
    // poll() is still seen.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
}

void TerminalReader::run() {
    std::string buffer(piece_size_, '\0');
    for (;;) {
        {
            // A full queue holds the thread until the receiver takes a piece or stops us.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || pieces_.size() < capacity_; });
            if (stopping_)
                break;
        }
        // Read without the lock, so receive() can take pieces meanwhile.
        const ssize_t count = ::read(master_.get(), buffer.data(), buffer.size());
        if (count > 0) {
            std::lock_guard lock(mutex_);
            pieces_.emplace_back(buffer.data(), static_cast<std::size_t>(count));
            changed_.notify_all();
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entries[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0 && errno != EINTR)
                break;
            if (entries[1].revents != 0)
                break;
            continue;
        }
        // End of file, or EIO: Linux reports a terminal that no process holds any more as a read
        // error. Any other error ends the output just the same.
        break;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

TerminalReader::Received TerminalReader::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !pieces_.empty() || ended_; });
    // Queued pieces go out before the end is reported, so the last output is not lost.
    if (!pieces_.empty()) {
        Received received{Status::Piece, std::move(pieces_.front())};
        pieces_.pop_front();
        changed_.notify_all();
        return received;
    }
    return {ended_ ? Status::Ended : Status::Nothing, {}};
}

}  // namespace kestrelon::platform

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::platform {

// Drains a terminal's master side on a thread of its own into a bounded queue of byte pieces, so
// that the program on the terminal never stalls on a full terminal while its reader is busy
// looking at the screen. The thread blocks while the queue is full. It ends at the end of the
// program's output or when the reader is stopped; destroying the reader stops and joins it, so no
// thread outlives its reader.
class TerminalReader {
public:
    // Starts reading `master`, which the reader then owns (a duplicate of the terminal's
    // descriptor, non-blocking). Fails when the thread or its wake-up descriptor cannot be made.
    static Result<std::unique_ptr<TerminalReader>> start(UniqueFd master, std::size_t capacity = 8,
                                                         std::size_t piece_size = 8192);

    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;
    ~TerminalReader();

    enum class Status { Piece, Nothing, Ended };
    struct Received {
        Status status = Status::Nothing;
        std::string bytes;
    };

    // One piece, waiting at most `limit` for it. Ended once the output has ended (or failed to
    // read) and every piece before that has been taken.
    Received receive(std::chrono::milliseconds limit);

    // Ends the thread (it stops reading at once) and joins it. Safe to call more than once.
    void stop();

private:
    TerminalReader(UniqueFd master, UniqueFd wake, std::size_t capacity, std::size_t piece_size)
        : master_(std::move(master)), wake_(std::move(wake)), capacity_(capacity), piece_size_(piece_size) {}

    void run();

    UniqueFd master_;
    UniqueFd wake_;  // an eventfd that interrupts the thread's poll()
    std::size_t capacity_;
    std::size_t piece_size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pieces_;
    bool ended_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrelon::platform

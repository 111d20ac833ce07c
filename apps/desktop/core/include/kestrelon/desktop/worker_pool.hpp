#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrelon::desktop {

// The blocking worker pool of the async commands. It grows with demand: a job that finds no idle
// worker gets a new thread, so a slow body (a child program, the network, the engine lock) never
// holds up another command. Idle workers end after `idle_limit`. The destructor stops taking jobs,
// waits for the running ones and joins every thread.
class WorkerPool {
public:
    WorkerPool() : WorkerPool(std::chrono::seconds(30)) {}
    explicit WorkerPool(std::chrono::milliseconds idle_limit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False once the pool is shutting down; the job is then not run.
    bool submit(std::function<void()> job);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    void work();

    std::chrono::milliseconds idle_limit_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> finished_;  // ended on their own, to be joined
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

// The runtime's description of a job that stopped with an exception:
// "task <name> stopped with a fault: <what>" (without ": <what>" when the fault has no message).
std::string describe_worker_fault(std::string_view task, const std::exception_ptr& fault);

}  // namespace kestrelon::desktop

/*
 * Runs submitted jobs on threads that start on demand and end after idle_limit_ without work.
 * submit() queues a job and wakes an idle thread or starts a new one, while work() takes jobs from
 * the front of the queue. One lock guards the queue, the counters and the thread lists, and it is
 * released while a job runs, so a job may itself submit. Destruction refuses new jobs, lets the
 * queued ones finish and joins the threads.
 */
#include "kestrelon/desktop/worker_pool.hpp"

namespace kestrelon::desktop {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
    std::list<std::thread> threads;
    {
        // The threads are moved out under the lock but joined without it, because each needs the
        // lock to finish.
        std::lock_guard guard(lock_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

bool WorkerPool::submit(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (stopping_)
        return false;
    jobs_.push_back(std::move(job));
    // A notified thread counts as idle until it wakes, so idle threads are compared with all
    // waiting jobs: with one idle thread and two jobs queued, another thread starts.
    if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return true;
    }
    // Threads that ended after their idle time are joined here, so the list holds only threads
    // that may still run. They have left work() already and need nothing of the lock.
    for (const std::thread::id id : finished_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                it->join();
                threads_.erase(it);
                break;
            }
        }
    }
    finished_.clear();
    // The new thread waits for the lock held here, so it cannot lower live_ before it has been
    // counted.
    threads_.emplace_back([this] { work(); });
    ++live_;
    return true;
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard guard(lock_);
    return live_;
}

std::size_t WorkerPool::idle_count() const {
    std::lock_guard guard(lock_);
    return idle_;
}

void WorkerPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            // The condition is tested once more at the time limit, so a job queued at the last
            // moment is still taken.
            const bool woken =
                wake_.wait_for(guard, idle_limit_, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Woken with an empty queue means the pool is stopping or another thread took the job.
            if (!woken || jobs_.empty()) {
                --live_;
                if (!stopping_)
                    finished_.push_back(std::this_thread::get_id());
                return;
            }
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        // Jobs report their own failures; one that throws anyway must not end the process.
        try {
            job();
        } catch (...) {
        }
        // Destroys what the job captured while the lock is free; a destructor that calls submit()
        // would otherwise deadlock.
        job = nullptr;
        guard.lock();
    }
}

// A null fault, an empty message or an exception of another type leaves just the base sentence.
std::string describe_worker_fault(std::string_view task, const std::exception_ptr& fault) {
    std::string text = "task " + std::string(task) + " stopped with a fault";
    try {
        if (fault)
            std::rethrow_exception(fault);
    } catch (const std::exception& error) {
        if (*error.what() != '\0')
            text += std::string(": ") + error.what();
    } catch (...) {
    }
    return text;
}

}  // namespace kestrelon::desktop

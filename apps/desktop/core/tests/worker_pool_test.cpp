/*
 * Checks that a pool starts threads on demand, reuses idle ones, lets them end and finishes its
 * queue on destruction, and how a job's exception becomes text. Promises signal from inside the
 * jobs, while polling covers the pool's own counts, which change a little later.
 */
#include "kestrelon/desktop/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

using namespace kestrelon::desktop;

namespace {

TEST(WorkerPool, GrowsSoThatABlockedJobHoldsUpNoOther) {
    WorkerPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> second_ran;
    ASSERT_TRUE(pool.submit([released] { released.wait(); }));
    ASSERT_TRUE(pool.submit([&second_ran] { second_ran.set_value(); }));
    EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Read before the release, while the first job still holds its worker, so both threads must
    // exist.
    EXPECT_EQ(pool.thread_count(), 2u);
    release.set_value();
}

bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more, so a condition that came true during the last sleep still counts at the
    // deadline.
    return condition();
}

TEST(WorkerPool, ReusesIdleWorkersAndLetsThemGoAfterTheirIdleTime) {
    WorkerPool pool(std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) {
        std::promise<void> done;
        ASSERT_TRUE(pool.submit([&done] { done.set_value(); }));
        done.get_future().wait();
        // The promise is fulfilled inside the job, before its worker is idle again; submitting at
        // once could start a second thread and break the count of 1.
        ASSERT_TRUE(wait_until([&pool] { return pool.idle_count() == 1; }));
    }
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(WorkerPool, IdleWorkersEndAndNewOnesStartOnDemand) {
    WorkerPool pool(std::chrono::milliseconds(20));
    std::promise<void> first;
    ASSERT_TRUE(pool.submit([&first] { first.set_value(); }));
    first.get_future().wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.thread_count(), 0u);
    std::promise<void> after;
    ASSERT_TRUE(pool.submit([&after] { after.set_value(); }));
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(WorkerPool, FinishesQueuedJobsBeforeItGoes) {
    // Declared outside the pool's scope, since jobs still add to it while the pool is being
    // destroyed.
    std::atomic<int> ran = 0;
    {
        WorkerPool pool;
        for (int i = 0; i < 20; ++i)
            pool.submit([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
    }
    EXPECT_EQ(ran, 20);
}

TEST(WorkerFault, NamesTheTaskAndTheFaultsMessage) {
    EXPECT_EQ(describe_worker_fault("show_settings", std::make_exception_ptr(std::runtime_error("boom"))),
              "task show_settings stopped with a fault: boom");
    // An int is no std::exception and carries no message, so the text ends without a colon.
    EXPECT_EQ(describe_worker_fault("show_settings", std::make_exception_ptr(42)),
              "task show_settings stopped with a fault");
}

}  // namespace

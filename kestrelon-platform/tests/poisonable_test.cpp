/*
 * Exercises a value guarded by a lock that refuses further use once a change to the value has
 * thrown. The tests reach the value through `with` for changing it and `read` for looking at it;
 * both run a callable and give an answer that tests false when the lock is broken. A shared helper
 * breaks the lock for either mutex type, so the plain and the shared variant meet the same
 * failure.
 */
#include "kestrelon/platform/poisonable.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrelon::platform {
namespace {

// Leaves `text` poisoned with "half" already written. The holder's own exception must come out of
// `with`, not be turned into an empty answer.
template <typename Mutex>
void break_lock(Poisonable<std::string, Mutex>& text) {
    EXPECT_THROW((void)text.with([](std::string& value) -> int {
        value = "half";
        throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
}

TEST(Poisonable, ChangeAnswersWhatItReturnsAndKeepsTheChange) {
    Poisonable<std::string> text("a");
    auto length = text.with([](std::string& value) {
        value += "bc";
        return value.size();
    });
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, 3u);
    auto copy = text.read([](const std::string& value) { return value; });
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, "abc");
    EXPECT_TRUE(text.with([](std::string& value) { value.clear(); }));
    EXPECT_FALSE(text.poisoned());
}

TEST(Poisonable, ChangeThatThrowsBreaksTheLockForEveryLaterUse) {
    Poisonable<std::string> text("whole");
    break_lock(text);
    EXPECT_TRUE(text.poisoned());
    // Both callables below set this flag, so one check shows that neither was run.
    bool ran = false;
    EXPECT_FALSE(text.with([&](std::string&) { ran = true; }));
    EXPECT_FALSE(text.read([&](const std::string&) { ran = true; }));
    EXPECT_FALSE(ran) << "nobody may see the half-changed value";
}

TEST(Poisonable, ReadThatThrowsLeavesTheLockWhole) {
    Poisonable<std::string, std::shared_mutex> text("kept");
    EXPECT_THROW(
        (void)text.read([](const std::string&) -> int { throw std::runtime_error("reader failed"); }),
        std::runtime_error);
    auto copy = text.read([](const std::string& value) { return value; });
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, "kept");
}

TEST(Poisonable, SharedLockBreaksTheSameWay) {
    Poisonable<std::string, std::shared_mutex> text("whole");
    break_lock(text);
    EXPECT_FALSE(text.read([](const std::string& value) { return value; }));
}

TEST(Poisonable, ChangesFromManyThreadsAreEachApplied) {
    Poisonable<int> count(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads of 1000 steps must give 4000; unguarded increments could overwrite each
            // other and end lower.
            for (int i = 0; i < 1000; ++i)
                (void)count.with([](int& value) { ++value; });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(count.read([](const int& value) { return value; }), 4000);
}

}  // namespace
}  // namespace kestrelon::platform

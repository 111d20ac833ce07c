#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace kestrelon::platform {

// The answer of a lock whose holder once threw. Callers turn it into their own text.
struct LockPoisoned {};

// A value behind a lock that breaks ("is poisoned") when a change throws while holding it: the
// value may be half changed, so every later use learns of it instead of reading it, for the rest of
// the process. `Mutex` may be std::shared_mutex, so that readers run side by side.
template <typename T, typename Mutex = std::mutex>
class Poisonable {
public:
    template <typename... Args>
    explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // Runs `change` on the value under the lock and answers what it returns. A throw from `change`
    // breaks the lock and goes on to the caller.
    template <typename Change>
    auto with(Change&& change) -> std::expected<std::invoke_result_t<Change, T&>, LockPoisoned> {
        std::unique_lock guard(lock_);
        if (poisoned_)
            return std::unexpected(LockPoisoned{});
        try {
            return call(std::forward<Change>(change), value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // Runs `look` on the value without changing it (under a shared lock when the mutex has one).
    // A throw here leaves the value as it was, so it does not break the lock.
    template <typename Look>
    auto read(Look&& look) const -> std::expected<std::invoke_result_t<Look, const T&>, LockPoisoned> {
        std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>, std::shared_lock<Mutex>,
                           std::unique_lock<Mutex>>
            guard(lock_);
        if (poisoned_)
            return std::unexpected(LockPoisoned{});
        return call(std::forward<Look>(look), value_);
    }

    bool poisoned() const {
        std::unique_lock guard(lock_);
        return poisoned_;
    }

private:
    template <typename F, typename V>
    static auto call(F&& f, V& value) -> std::expected<std::invoke_result_t<F, V&>, LockPoisoned> {
        if constexpr (std::is_void_v<std::invoke_result_t<F, V&>>) {
            std::invoke(std::forward<F>(f), value);
            return {};
        } else {
            return std::invoke(std::forward<F>(f), value);
        }
    }

    mutable Mutex lock_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace kestrelon::platform

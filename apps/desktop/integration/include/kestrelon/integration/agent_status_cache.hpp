#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::integration {

// The Connector's answer to "status <agent>", kept for a minute so that a status refresh (which
// every integration command ends with) does not start the Connector once per agent every time.
// Whatever changes an agent's state (an enable, a disable, a plugin install or update, a disconnect)
// drops every entry; an answer whose query began before such a drop is not kept, so a refresh
// running beside a change cannot bring back the state from before it. Failed queries are not
// kept: the next refresh asks again.
class AgentStatusCache {
public:
    static constexpr std::chrono::seconds kLifetime{60};

    explicit AgentStatusCache(const platform::Clock& clock) : clock_(clock) {}

    // Taken before a query starts and handed back to store().
    std::uint64_t generation() const;
    // The fresh answer for `agent`, if any.
    std::optional<bool> enabled(std::string_view agent) const;
    // Keeps `enabled` for `agent`, unless the cache was dropped since `generation`.
    void store(std::string_view agent, bool enabled, std::uint64_t generation);
    // Forgets every answer.
    void drop();

private:
    struct Entry {
        bool enabled = false;
        std::chrono::steady_clock::time_point stored_at;
    };

    const platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kestrelon::integration

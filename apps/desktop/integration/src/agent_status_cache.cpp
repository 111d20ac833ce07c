#include "kestrelon/integration/agent_status_cache.hpp"

namespace kestrelon::integration {

std::uint64_t AgentStatusCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::optional<bool> AgentStatusCache::enabled(std::string_view agent) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(agent);
    if (found == entries_.end() || clock_.monotonic_now() - found->second.stored_at >= kLifetime)
        return std::nullopt;
    return found->second.enabled;
}

void AgentStatusCache::store(std::string_view agent, bool enabled, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_)
        return;
    entries_.insert_or_assign(std::string(agent), Entry{enabled, clock_.monotonic_now()});
}

void AgentStatusCache::drop() {
    std::lock_guard lock(mutex_);
    ++generation_;
    entries_.clear();
}

}  // namespace kestrelon::integration

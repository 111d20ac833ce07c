#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kestrelon/app_update/app_update_manager.hpp"

namespace kestrelon::app_update::testing {

// Keeps every event with its payload as the page would receive it (compact JSON text).
class RecordingEvents final : public EventSink {
public:
    void send(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard guard(lock_);
        events_.push_back({event, payload});
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events())
            out.push_back(payload.at("state").get<std::string>());
        return out;
    }
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Breaks the manager's lock the way a failing holder would.
inline void poison(AppUpdateManager& manager) {
    try {
        (void)manager.with_record([](AppUpdateRecord&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
}

}  // namespace kestrelon::app_update::testing

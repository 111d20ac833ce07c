#pragma once

#include "kestrelon/app_update/app_update_manager.hpp"
#include "qt_shell_host.hpp"

namespace kestrelon::desktop::shell {

// Delivers self-update events to the page of every window, on the main thread, keeping the
// record's member order.
class AppUpdateEvents final : public app_update::EventSink {
public:
    explicit AppUpdateEvents(QtShellHost& host) : host_(host) {}
    void send(const std::string& event, const nlohmann::ordered_json& payload) override;

private:
    QtShellHost& host_;
};

}  // namespace kestrelon::desktop::shell

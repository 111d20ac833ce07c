/*
 * Serializes an update event once, on the calling thread, then posts the text to the main thread,
 * where the window list is read and each window's bridge gets it.
 */
#include "app_update_events.hpp"

#include "page_bridge.hpp"
#include "shell_window.hpp"

namespace kestrelon::desktop::shell {

void AppUpdateEvents::send(const std::string& event, const nlohmann::ordered_json& payload) {
    // Invalid UTF-8 in the payload becomes a replacement character; the default handler would
    // throw here.
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    host_.post_to_main_thread([this, event, text = std::move(text)] {
        for (ShellWindow* target : host_.windows())
            target->bridge()->send_event_text(event, text);
    });
}

}  // namespace kestrelon::desktop::shell

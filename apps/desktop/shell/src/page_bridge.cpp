#include "page_bridge.hpp"

#include <QPointer>

#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::desktop::shell {

QString json_for_page(const nlohmann::ordered_json& value) {
    return QString::fromStdString(json_text_for_page(value));
}

PageBridge::PageBridge(std::string label, CommandSink sink)
    : label_(std::move(label)), sink_(std::move(sink)) {}

void PageBridge::send_event(const std::string& name, const nlohmann::json& payload) {
    emit event(QString::fromStdString(name), json_for_page(payload));
}

void PageBridge::send_event_text(const std::string& name, const std::string& payload_json) {
    emit event(QString::fromStdString(name), QString::fromStdString(payload_json));
}

void PageBridge::invoke(const QString& name, const QString& arguments, int call) {
    if (origin_check_ && !origin_check_()) {
        emit reply(call, false, json_for_page("Commands are only available to Kestrelon's own pages."));
        return;
    }
    // bridge.js sends JSON.stringify of the page's argument object; it is outside input all the same.
    auto args = usage::parse_outside_json(arguments.toStdString());
    if (!args) {
        emit reply(call, false, json_for_page("Command arguments are not valid JSON: " + args.error()));
        return;
    }
    QPointer<PageBridge> self(this);
    sink_(label_, name.toStdString(), std::move(*args), [self, call](CommandReply answer) {
        // Replies of async commands arrive on the main thread, where this object lives; a window
        // is never destroyed before the process ends, but a reply racing the shut-down is dropped.
        if (self)
            emit self->reply(call, answer.ok, json_for_page(answer.value));
    });
}

}  // namespace kestrelon::desktop::shell

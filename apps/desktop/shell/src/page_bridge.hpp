#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/desktop/command_dispatcher.hpp"

namespace kestrelon::desktop::shell {

// Hands one page call to the dispatcher: window label, command name, arguments, reply.
using CommandSink = std::function<void(const std::string& label, const std::string& name, nlohmann::json args,
                                       ReplyCallback)>;

// Decides whether the page currently in the window may call commands: only our own origin may.
using OriginCheck = std::function<bool()>;

// The object bridge.js reaches over the web channel, one per window. A call carries a number the
// page chose; its answer comes back through `reply` with the same number, exactly once.
class PageBridge final : public QObject {
    Q_OBJECT
public:
    PageBridge(std::string label, CommandSink sink);

    void set_origin_check(OriginCheck check) { origin_check_ = std::move(check); }

    // Sends an event to the page's listeners; main thread only.
    void send_event(const std::string& name, const nlohmann::json& payload);
    // The same for a payload already written as JSON text (records whose member order is fixed).
    void send_event_text(const std::string& name, const std::string& payload_json);

public slots:
    void invoke(const QString& name, const QString& arguments, int call);

signals:
    void reply(int call, bool ok, const QString& value);
    void event(const QString& name, const QString& payload);

private:
    std::string label_;
    CommandSink sink_;
    OriginCheck origin_check_;
};

// json_text_for_page as the page's text. Replies are ordered JSON, so a record reaches the page
// with its members in the order it was built; a plain JSON value converts with its keys sorted.
QString json_for_page(const nlohmann::ordered_json& value);

}  // namespace kestrelon::desktop::shell

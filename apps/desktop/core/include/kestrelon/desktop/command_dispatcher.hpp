#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/desktop/command_table.hpp"

namespace kestrelon::desktop {

struct DesktopServices;

// One answer to a page's call: a success with the command's JSON result (null when there is nothing
// to return), or a failure with the error text the page's promise is rejected with.
struct CommandReply {
    bool ok = true;
    // The result, or a JSON string holding the error text. Records keep their members in the order
    // the pages are promised (engine results and the brand profile come in ascending key order).
    nlohmann::ordered_json value;

    static CommandReply success(nlohmann::ordered_json result) { return {true, std::move(result)}; }
    static CommandReply failure(std::string text) { return {false, nlohmann::ordered_json(std::move(text))}; }
    bool operator==(const CommandReply&) const = default;
};

using ReplyCallback = std::function<void(CommandReply)>;

// The JSON text a page receives for a reply or an event. Members keep the order the record was
// built in, and text that is not UTF-8 is replaced rather than refused, so a reply always reaches
// the page.
std::string json_text_for_page(const nlohmann::ordered_json& value);

enum class DispatchOutcome { Handled, NotFound };

// The one entry for every `invoke(name, args)` of every page. What each command takes and runs is
// its row in the command table.
//
// dispatch() calls `reply` exactly once:
// - a name that is no row of the table (compared byte for byte): at once, with the failure
//   "Command <name> not found", and answers NotFound;
// - a command whose shared state is missing from the services (a start-up fault): at once, with
//   "state not managed for field `<parameter>` on command `<name>`: ..." (a missing launch-at-login
//   manager, which comes with the application handle, answers as the failed worker it would be);
// - an argument error: at once, with the argument reader's text;
// - an inline command: on the calling thread, before dispatch() returns;
// - an async command: the arguments are read on the calling thread, the body runs on the services'
//   worker pool, and the reply is posted to the main thread through ShellHost::post_to_main_thread.
// A body that throws is a failed worker: its command's label followed by the runtime's description
// ("task <name> stopped with a fault: <what>").
class CommandDispatcher {
public:
    explicit CommandDispatcher(std::shared_ptr<DesktopServices> services);

    DispatchOutcome dispatch(std::string_view window_label, std::string_view name, nlohmann::json args,
                             ReplyCallback reply);

    // "Command " + name + " not found".
    static std::string not_found_text(std::string_view name);
    // name + " is not available in this build yet.": a command, or a kind of one, whose body this
    // build does not carry.
    static std::string not_available_text(std::string_view name);

private:
    std::shared_ptr<DesktopServices> services_;
};

}  // namespace kestrelon::desktop

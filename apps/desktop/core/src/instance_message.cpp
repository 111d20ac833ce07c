#include "kestrelon/desktop/instance_message.hpp"

namespace kestrelon::desktop {

InstanceMessage read_instance_message(std::string_view received) {
    const std::string_view window = received.substr(0, kInstanceMessageBytes);
    const auto line_feed = window.find('\n');
    if (line_feed == std::string_view::npos)
        return received.size() < kInstanceMessageBytes ? InstanceMessage::Incomplete
                                                       : InstanceMessage::Unknown;
    return window.substr(0, line_feed + 1) == kShowPanelRequest ? InstanceMessage::ShowPanel
                                                                : InstanceMessage::Unknown;
}

}  // namespace kestrelon::desktop

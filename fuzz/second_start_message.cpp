// What a second start (or anything else that reaches the running instance's local socket) sends.
// Only the exact request may show the panel, and the reader may only wait for more while the bytes
// so far could still become one short line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "kestrelon/desktop/instance_message.hpp"

using namespace kestrelon::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received = kestrelon::fuzz::as_text(data, size);
    switch (read_instance_message(received)) {
        case InstanceMessage::ShowPanel:
            if (!received.starts_with(kShowPanelRequest))
                std::abort();
            break;
        case InstanceMessage::Incomplete:
            if (received.size() >= kInstanceMessageBytes || received.find('\n') != std::string_view::npos)
                std::abort();
            break;
        case InstanceMessage::Unknown:
            if (received.starts_with(kShowPanelRequest))
                std::abort();
            break;
    }
    return 0;
}

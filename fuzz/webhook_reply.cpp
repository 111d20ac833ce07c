// The body of a 2xx reply from a chat webhook, judged as delivered or refused. A refusal's detail
// reaches a page and the log, so it must stay short and plain: the target checks that it holds no
// control character and at most the allowed number of characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "kestrelon/engine/notification.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace utf8 = kestrelon::platform::utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto verdict = kestrelon::engine::check_notification_reply(kestrelon::fuzz::as_text(data, size));
    if (verdict)
        return 0;
    const std::string& detail = verdict.error().detail;
    if (detail.empty() || !utf8::is_valid(detail))
        std::abort();
    std::size_t characters = 0;
    for (std::size_t index = 0; index < detail.size(); ++characters) {
        const utf8::Decoded scalar = utf8::decode(detail, index);
        if (utf8::is_control(scalar.value))
            std::abort();
        index += scalar.length;
    }
    // "service code " and a 64-bit number is the longest text that is not the service's own.
    if (characters > kestrelon::engine::kRejectionDetailLength)
        std::abort();
    return 0;
}

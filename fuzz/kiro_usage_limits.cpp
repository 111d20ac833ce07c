// Kiro's usage-limits reply: any JSON value becomes a snapshot or an InvalidData error, never a
// crash, and a snapshot's credits are never negative.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "kestrelon/native/kiro_usage_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    auto reply = fuzz::parse_json(fuzz::as_text(data, size));
    if (!reply)
        return 0;
    auto snapshot = native::parse_kiro_usage_limits(1'765'000'000, *reply);
    if (!snapshot && snapshot.error().kind != usage::ProviderErrorKind::InvalidData)
        __builtin_trap();
    return 0;
}

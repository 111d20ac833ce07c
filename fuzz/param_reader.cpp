// Method parameters through the shared parameter reader: the engine's own records, and one record
// per presence rule with a field of every type, in object and in array form alike.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "kestrelon/engine/params.hpp"
#include "kestrelon/usage/param_reader.hpp"

namespace {

using kestrelon::usage::FieldRule;
using kestrelon::usage::FieldType;
using kestrelon::usage::Presence;

constexpr std::array<FieldRule, 5> every_type(Presence presence) {
    return {
        FieldRule{"text", FieldType::String, presence},     FieldRule{"flag", FieldType::Boolean, presence},
        FieldRule{"small", FieldType::U32, presence},       FieldRule{"large", FieldType::U64, presence},
        FieldRule{"list", FieldType::StringList, presence},
    };
}

constexpr std::array kRequired = every_type(Presence::Required);
constexpr std::array kOptional = every_type(Presence::Optional);
constexpr std::array kNullable = every_type(Presence::Nullable);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto params = kestrelon::fuzz::parse_json(kestrelon::fuzz::as_text(data, size));
    if (!params)
        return -1;
    (void)kestrelon::engine::read_initialize_params(*params);
    (void)kestrelon::engine::read_snapshot_refresh_params(*params);
    (void)kestrelon::engine::read_usage_history_params(*params);
    for (const auto& fields : {kRequired, kOptional, kNullable})
        (void)kestrelon::usage::read_param_record(*params, "FuzzParams", fields);

    // The reader names values in its texts; every kind of value may stand where a field is expected.
    (void)kestrelon::usage::describe_json_value(*params);
    if (params->is_structured()) {
        for (const auto& element : *params)
            (void)kestrelon::usage::describe_json_value(element);
    }
    return 0;
}

// The arguments a page sends with a command, read by the dispatcher's argument reader against the
// rules of every command that takes arguments, and of one that takes none. A reading that succeeds
// has one value per rule and a value for every required one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "kestrelon/desktop/argument_reader.hpp"

using namespace kestrelon::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto payload = kestrelon::fuzz::parse_json(kestrelon::fuzz::as_text(data, size));
    if (!payload)
        return -1;
    for (const auto command : commands_with_arguments()) {
        const auto rules = command_arguments(command);
        const auto values = read_arguments(command, rules, *payload);
        if (!values)
            continue;
        if (values->size() != rules.size())
            std::abort();
        for (std::size_t index = 0; index < rules.size(); ++index) {
            if (rules[index].need == Need::Required && !(*values)[index])
                std::abort();
        }
    }
    if (const auto none =
            read_arguments("app_update_status", command_arguments("app_update_status"), *payload);
        !none || !none->empty())
        std::abort();
    return 0;
}

// The arguments a page sends with a command, read by the dispatcher's argument reader against the
// rules of every row of the command table, those that take no arguments included. A reading that
// succeeds holds one entry per rule and a value for every required one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "kestrelon/desktop/command_table.hpp"

using namespace kestrelon::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto payload = kestrelon::fuzz::parse_json(kestrelon::fuzz::as_text(data, size));
    if (!payload)
        return -1;
    for (const Command& command : command_table()) {
        const auto arguments = read_arguments(command.name, command.arguments, *payload);
        if (!arguments) {
            // A command without rules reads any payload.
            if (command.arguments.empty())
                std::abort();
            continue;
        }
        if (arguments->size() != command.arguments.size())
            std::abort();
        for (const ArgumentRule& rule : command.arguments) {
            if (rule.presence == kestrelon::usage::Presence::Required && !arguments->value(rule.key))
                std::abort();
        }
    }
    return 0;
}

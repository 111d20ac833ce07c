// QwenWork message metadata through the reader that builds only the members it wants. It accepts
// a text only when the JSON reader does, and what it keeps of the top level agrees with a whole
// parse.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "kestrelon/native/qwenwork_database.hpp"
#include "kestrelon/usage/json_reader.hpp"

using kestrelon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    const auto text = fuzz::as_text(data, size);
    auto sparse = native::parse_qwenwork_metadata(text);
    auto whole = usage::parse_outside_json(text);
    check(sparse.has_value() == whole.has_value());
    if (!sparse || !sparse->is_object())
        return 0;
    for (const char* key : {"role", "parentID", "modelID", "finish"}) {
        const auto kept = sparse->find(key);
        const auto full = whole->find(key);
        check((kept == sparse->end()) == (full == whole->end()));
        if (kept != sparse->end() && kept->is_primitive())
            check(*kept == *full);
    }
    (void)native::parse_qwenwork_tokens(sparse->value("tokens", nlohmann::json()));
    return 0;
}

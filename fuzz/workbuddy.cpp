// WorkBuddy's data files and billing replies: the first input byte picks the reader. A file is
// read from disk as the provider reads it; a reply goes through the data-object rule and both
// answer readers. Nothing may crash, and a file's error never repeats the token the file holds
// (marked here by the word SECRETTOKEN, which no reader text contains).

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "kestrelon/workbuddy/credit_request.hpp"
#include "kestrelon/workbuddy/data_files.hpp"
#include "temp_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    if (size == 0)
        return 0;
    const auto text = fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        const auto path = fuzz::write_scratch("workbuddy/auth/auth.info", text);
        auto read = workbuddy::read_workbuddy_json(path);
        constexpr std::string_view kMarker = "SECRETTOKEN";
        if (!read && text.find(kMarker) != std::string_view::npos &&
            read.error().text.find(kMarker) != std::string::npos)
            __builtin_trap();
        return 0;
    }
    auto answer = fuzz::parse_json(text);
    if (!answer)
        return 0;
    const auto& object = workbuddy::billing_data_object(*answer);
    (void)workbuddy::read_enterprise_answer(object);
    (void)workbuddy::read_personal_answer(object);
    return 0;
}

// Kiro transcripts read by the cursor reader: the input is written as a transcript in two steps,
// its first half and then the rest, with a scan after each, as Kiro appends while we read. Every
// record belongs to the one session and no turn is reported twice.

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "fuzz_input.hpp"
#include "kestrelon/native/kiro_sessions.hpp"
#include "temp_file.hpp"

using kestrelon::fuzz::check;

namespace {

constexpr std::int64_t kNow = 1'765'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrelon;
    const auto text = fuzz::as_text(data, size);
    const auto home = fuzz::scratch_folder() / "kiro";
    std::filesystem::remove_all(home);
    const std::filesystem::path transcript = "kiro/sessions/g/s/messages.jsonl";

    native::KiroSessionReader reader;
    std::unordered_set<std::string> reported;
    fuzz::write_scratch(transcript, text.substr(0, size / 2));
    for (int scan_number = 0; scan_number < 2; ++scan_number) {
        if (scan_number == 1)
            fuzz::write_scratch(transcript, text.substr(size / 2), std::ios::app);
        auto scan = reader.scan(home, kNow);
        check(scan.has_value());
        for (const auto& record : scan->records) {
            check(record.turn_key.starts_with("g/s/"));
            check(reported.insert(record.turn_key).second);
            check(scan->known_turn_keys.contains(record.turn_key));
        }
    }
    return 0;
}

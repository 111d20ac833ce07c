// A PATH value split as Linux and as Windows split it, each entry shown as a candidate's path
// text and put through the duplicate check that builds the candidate list.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "kestrelon/codex_app_server/candidate_list.hpp"
#include "kestrelon/platform/path_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = kestrelon::fuzz::as_text(data, size);
    for (const auto& entries :
         {kestrelon::platform::split_path_list(value), kestrelon::platform::split_windows_path_list(value)}) {
        std::vector<kestrelon::codex::CodexCandidate> candidates;
        for (const auto& entry : entries) {
            const std::filesystem::path folder(entry);
            (void)kestrelon::codex::candidate_path_text(folder);
            kestrelon::codex::push_unique_candidate(candidates, folder / "codex");
        }
    }
    return 0;
}

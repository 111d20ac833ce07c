#include "kestrelon/test_support/otlp_decoder.hpp"

#include <chrono>
#include <string>

#include "kestrelon/platform/process.hpp"

namespace kestrelon::test_support {

platform::Result<nlohmann::json> decode_otlp_metrics(std::string_view bytes) {
    using platform::Error;
    using platform::ErrorKind;
    const std::string node = KESTRELON_TEST_NODE;
    if (node.empty() || node.ends_with("NOTFOUND"))
        return std::unexpected(
            Error{ErrorKind::NotFound, "node was not found when the build was configured"});
    const platform::ProcessSpec decoder{
        .program = node,
        .arguments = {KESTRELON_OTLP_DECODE_SCRIPT, KESTRELON_TEST_SUPPORT_NPM_PREFIX},
        .stdin_mode = platform::StreamMode::Pipe,
        .stdout_mode = platform::StreamMode::Pipe,
        .stderr_mode = platform::StreamMode::Pipe,
    };
    auto output = platform::system_process_runner().run(
        decoder,
        {.deadline = std::chrono::seconds(60), .output_cap = 256u << 20, .stdin_text = std::string(bytes)});
    if (!output)
        return std::unexpected(output.error());
    if (output->timed_out || output->truncated || output->status.code != 0)
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "the OTLP decoder failed" +
                                               std::string(output->timed_out ? " (timed out)" : "") + ": " +
                                               output->stderr_text});
    auto decoded = nlohmann::json::parse(output->stdout_text, nullptr, false);
    if (decoded.is_discarded())
        return std::unexpected(Error{ErrorKind::InvalidInput, "the OTLP decoder printed no JSON"});
    return decoded;
}

}  // namespace kestrelon::test_support

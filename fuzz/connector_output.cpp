// What the Connector prints, as the integration reads it: the input's first line goes to standard
// output and the rest to standard error, decoded as the runner decodes them. Every reader must
// answer without fault; what is shown must be well-formed and within its length; the version order
// must never call each of two versions newer than the other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kestrelon/integration/connector_output.hpp"
#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/connector_version.hpp"
#include "kestrelon/platform/utf8.hpp"

using namespace kestrelon::integration;
namespace utf8 = kestrelon::platform::utf8;
using kestrelon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kestrelon::fuzz::as_text(data, size);
    const auto line_feed = text.find('\n');
    const std::string_view first = text.substr(0, line_feed);
    const std::string_view rest = line_feed == std::string_view::npos ? std::string_view() : text.substr(line_feed + 1);
    const CommandOutput output{.stdout_text = utf8::repair(first), .stderr_text = utf8::repair(rest), .exit_code = 1};

    const std::string joined = join_command_output(output);
    const std::string readable = readable_connector_output(joined);
    check(readable.find('\0') == std::string::npos);

    (void)parse_agent_status_fields(joined);
    (void)codex_install_signature(joined);
    (void)fold_command_output(joined);
    for (const std::string_view agent : {"claude", "codex", "kiro", "qwenwork-cn", "workbuddy", "doctor"}) {
        (void)output_says_absent(readable, agent);
        (void)plugin_list_names_agent(readable, agent);
    }

    // A stored credential is always well-formed (its reader refuses any other); the first line serves.
    const std::string shown = command_output_diagnostics(joined, output.stdout_text);
    check(!shown.empty() && utf8::is_valid(shown));
    check(utf8::first_scalars(shown, 4000).size() == shown.size());

    if (const auto version = connector_version_status(joined)) {
        check(!version->installed_version.empty());
        check(utf8::first_scalars(version->installed_version, 120).size() == version->installed_version.size());
    }
    const std::string left(first);
    const std::string right(rest.substr(0, rest.find('\n')));
    (void)parse_version_numbers(left);
    check(!(compare_connector_versions(left, right) && compare_connector_versions(right, left)));
    check(!compare_connector_versions(left, left));
    return 0;
}

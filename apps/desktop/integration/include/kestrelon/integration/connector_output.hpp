#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How we read what the Connector prints. Its output is read by whole lines and labelled fields
// ("label: value"), never by searching the whole text for a word, and an answer we do not
// recognise is a failure, never a success: a Connector that prints something new must not be
// taken to have enabled an agent it did not enable.
namespace kestrelon::integration {

// The output as its words are read: NUL characters (a Connector writing UTF-16 read as UTF-8) and
// byte-order marks (also in their replaced form at the very start) left out, A-Z lower-cased.
std::string readable_connector_output(std::string_view output);

// The value of the first line of the form label, colon, value (the label trimmed and compared
// ignoring ASCII case), trimmed and lower-cased; none when no line has that label.
std::optional<std::string> lowercase_output_field(std::string_view text, std::string_view label);

// Whether a line of the output is the answer that the agent is absent: the line "not installed"
// or "not found" on its own, or a line ending in it that names the agent as a word before it
// ("Error: plugin codex is not installed", "codex: not found"), ignoring case, surrounding white
// space and a closing full stop. The words inside a longer sentence ("config file not found,
// using defaults") or about something else ("config.json not found") do not count.
bool output_says_absent(std::string_view text, std::string_view agent);

// Whether the plugin list names `agent`: a line whose first word (after a list bullet) is the
// agent's name exactly. A name inside another word ("codex-beta", "mycodex") or further along a
// sentence does not count.
bool plugin_list_names_agent(std::string_view text, std::string_view agent);

// What an agent's status query answered.
enum class AgentEnabled { No, Yes };

// The answer of "status <agent>" that exited with 0, from its joined output: an Installed field,
// when there is one, must be a yes or a no (a no answers No whatever follows); then the Enabled
// field decides. Anything else is a failure: "The Connector status output did not contain an
// Enabled field.", "The Connector returned an unrecognized Agent Installed status: <value>." or
// "The Connector returned an unrecognized Agent Enabled status: <value>.". (A non-zero exit is
// "not installed" only when output_says_absent; otherwise the query fails with its diagnostics.)
std::expected<AgentEnabled, std::string> parse_agent_status_fields(std::string_view joined_output);

// The known outputs of a failed Codex plugin install (compared lower-cased, NULs left out).
enum class CodexInstallSignature { None, HookWarning, UndefinedVariable };
CodexInstallSignature codex_install_signature(std::string_view joined_output);

}  // namespace kestrelon::integration

#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

// The Connector stand-in (fakes/connector_standin.cpp, where its subcommands and modes are listed),
// installed where a test wants a qor-agent-connector.exe.
namespace kestrelon::test_support {

// Copies the stand-in into `folder` (created with its parents) as qor-agent-connector.exe and
// answers its path.
std::filesystem::path install_connector_standin(const std::filesystem::path& folder);

// Writes the stand-in's mode file beside `executable`, which every later run reads.
void write_connector_standin_mode(const std::filesystem::path& executable, const nlohmann::json& mode);

// One JSON record per run of the stand-in at `executable`, in the order they ran: pid, pgid,
// arguments, environment (PATH, HOME, CODEX_HOME, QOR_* and KESTRELON_*), stdin and config.
std::vector<nlohmann::json> connector_standin_invocations(const std::filesystem::path& executable);

// The plugin state the stand-in keeps beside the configuration file `config_path`:
// {"plugins": {"<agent>": {"enabled": bool, "config_options": [...], "version": "..."}}}; an empty
// object when it has none yet.
nlohmann::json connector_standin_state(const std::filesystem::path& config_path);

// The pid of the process the "grandchild" mode left in a session of its own, or 0 when none.
int connector_standin_grandchild(const std::filesystem::path& executable);

}  // namespace kestrelon::test_support

#include "kestrelon/test_support/connector_standin.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::test_support {

namespace fs = std::filesystem;

fs::path install_connector_standin(const fs::path& folder) {
    fs::create_directories(folder);
    const auto executable = folder / "qor-agent-connector.exe";
    fs::copy_file(KESTRELON_CONNECTOR_STANDIN, executable, fs::copy_options::overwrite_existing);
    fs::permissions(executable, fs::perms::owner_all);
    return executable;
}

void write_connector_standin_mode(const fs::path& executable, const nlohmann::json& mode) {
    std::ofstream(executable.parent_path() / "standin-mode.json", std::ios::binary | std::ios::trunc)
        << mode.dump();
}

std::vector<nlohmann::json> connector_standin_invocations(const fs::path& executable) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(read_text(executable.parent_path() / "standin-invocations.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

nlohmann::json connector_standin_state(const fs::path& config_path) {
    const auto text = read_text(config_path.parent_path() / "standin-state.json");
    if (text.empty())
        return nlohmann::json::object();
    return nlohmann::json::parse(text);
}

int connector_standin_grandchild(const fs::path& executable) {
    const auto text = read_text(executable.parent_path() / "standin-grandchild.pid");
    return text.empty() ? 0 : std::stoi(text);
}

}  // namespace kestrelon::test_support

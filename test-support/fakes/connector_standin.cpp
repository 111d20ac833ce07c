// A stand-in for qor-agent-connector.exe, started as a real child by the tests of the Connector
// runner and of the integration code that drives the Connector. Tests install it with
// test_support::install_connector_standin, which copies it into a folder as qor-agent-connector.exe.
//
// Subcommands, as the integration relies on them:
//   version                      "version: ", "latest release: " and "status: " lines
//   list                         the installed plugins, one name a line
//   --help                       a usage text naming every subcommand, "doctor" among them
//   status <agent>               "installed: yes" and "enabled: true|false"; exit 1 with
//                                "plugin <agent> is not installed" when the plugin is absent
//   install|update <agent>       needs "Y\r\n" on standard input
//   enable|disable <agent>       switches the plugin
//   config <agent> edit <opts>   stores the options it got with the plugin
//   doctor <agent>               exit 0 when the plugin is installed and enabled
//   remove <agent>               needs "Y\n" on standard input; removes the plugin
//
// Plugin state lives in standin-state.json beside the configuration file, which is
// $KESTRELON_STANDIN_CONFIG when set, else $HOME/.qor-agent-connector/config.json, else
// config.json beside the executable.
//
// Behaviour is chosen by standin-mode.json beside the executable, or by the JSON text of
// $KESTRELON_STANDIN_MODE when that is set (test_support::write_connector_standin_mode writes the file):
//   {"version": "1.4.2", "latest_release": "1.5.0", "status": "...",  (version lines; "" leaves one out)
//    "mode": "<mode>",                                    (for every subcommand)
//    "scripts": {"<subcommand>": {"mode": "<mode>", "stdout": "...", "stderr": "...", "exit": 3}},
//    "flood_bytes": 104857600, "grandchild_seconds": 30}
// A script with stdout, stderr or exit but no mode prints exactly that and exits; stdout_hex and
// stderr_hex give bytes that are not UTF-8 as hexadecimal digits. Modes:
//   too-old             exit 1, unknown command "config" on standard error
//   no-codex            exit 1, exec: "codex": executable file not found in $PATH
//   hook-warning        exit 1 with the Codex plugin's hook warning lines
//   undefined-variable  exit 1 with the Codex plugin's undefined-variable lines
//   utf16               the script's stderr (else the no-codex text, upper case, for codex.exe) as
//                       UTF-16LE, exit as scripted (else 1)
//   never-ends          prints "working" and sleeps for ever, with a child of its own in its group
//   grandchild          starts a process in a session of its own that holds standard output for
//                       grandchild_seconds (its pid in standin-grandchild.pid), then answers normally
//   stdin-closed        closes standard input once its run is logged, then sleeps for ever
//   flood               writes flood_bytes (100 MiB) of "x" to standard output, exit 0
//
// Every run appends one JSON line to standin-invocations.jsonl beside the executable: pid, process
// group, arguments, PATH, HOME, CODEX_HOME, every variable starting with QOR_ or KESTRELON_, the
// standard input read (null when not read), and the configuration file's text (null when absent).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kAgents = {"claude", "codex", "kiro", "qwenwork-cn", "workbuddy"};

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    const auto temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, path);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void append_line(const fs::path& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    write_all(fd, line + "\n");
    ::close(fd);
}

[[noreturn]] void sleep_for_ever() {
    for (;;)
        ::pause();
}

std::string read_stdin() {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

struct Standin {
    fs::path folder;
    json mode;
    fs::path config_path;
    fs::path state_path;
    json state;

    void save_state() const { write_file(state_path, state.dump(2)); }
    bool installed(const std::string& agent) const { return state["plugins"].contains(agent); }
};

json load_json(const std::optional<std::string>& text) {
    if (!text)
        return json::object();
    auto parsed = json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

fs::path config_path_for(const fs::path& folder) {
    if (const char* set = std::getenv("KESTRELON_STANDIN_CONFIG"); set && *set)
        return set;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".qor-agent-connector" / "config.json";
    return folder / "config.json";
}

json recorded_environment() {
    json variables = json::object();
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string name(text.substr(0, equals));
        if (name == "PATH" || name == "HOME" || name == "CODEX_HOME" || name.starts_with("QOR_") ||
            name.starts_with("KESTRELON_"))
            variables[name] = std::string(text.substr(equals + 1));
    }
    return variables;
}

int finish(std::string_view out, std::string_view err, int code) {
    write_all(STDOUT_FILENO, out);
    write_all(STDERR_FILENO, err);
    return code;
}

// Bytes given as hexadecimal digits, for output that is not UTF-8 (JSON cannot carry it).
std::string from_hex(std::string_view digits) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::string utf16le(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        encoded += c;
        encoded += '\0';
    }
    return encoded;
}

std::string version_text(const json& mode) {
    const std::string version = mode.value("version", "1.4.2");
    const std::string latest = mode.value("latest_release", version);
    const std::string status = mode.value("status", latest == version ? "up to date" : "update available");
    std::string text = "qor-agent-connector\n";
    if (!version.empty())
        text += "version: " + version + "\n";
    if (!latest.empty())
        text += "latest release: " + latest + "\n";
    if (!status.empty())
        text += "status: " + status + "\n";
    return text;
}

constexpr std::string_view kHelp =
    "Usage: qor-agent-connector <command> [arguments]\n\n"
    "Commands:\n"
    "  version   show the installed and latest version\n"
    "  list      list installed agent plugins\n"
    "  status    show an agent plugin's state\n"
    "  install   install an agent plugin\n"
    "  update    update an agent plugin\n"
    "  enable    enable an agent plugin\n"
    "  disable   disable an agent plugin\n"
    "  config    edit an agent plugin's configuration\n"
    "  doctor    check an agent plugin\n"
    "  remove    remove an agent plugin\n";

// The normal answer of one subcommand.
int answer(Standin& standin, const std::vector<std::string>& args, const std::optional<std::string>& input) {
    const std::string& command = args[0];
    if (command == "version")
        return finish(version_text(standin.mode), "", 0);
    if (command == "--help" || command == "help")
        return finish(kHelp, "", 0);
    if (command == "list") {
        std::string names;
        for (const auto& [name, plugin] : standin.state["plugins"].items())
            names += name + "\n";
        return finish(names, "", 0);
    }
    const bool takes_agent = command == "status" || command == "install" || command == "update" ||
                             command == "enable" || command == "disable" || command == "config" ||
                             command == "doctor" || command == "remove";
    if (!takes_agent)
        return finish("", "Error: unknown command \"" + command + "\" for \"qor-agent-connector\"\n", 1);
    if (args.size() < 2)
        return finish("", "Error: " + command + " needs an agent name\n", 2);
    const std::string& agent = args[1];
    if (std::find(kAgents.begin(), kAgents.end(), agent) == kAgents.end())
        return finish("", "Error: unknown agent \"" + agent + "\"\n", 2);
    auto& plugins = standin.state["plugins"];
    const bool present = standin.installed(agent);
    const std::string absent = "Error: plugin " + agent + " is not installed\n";

    if (command == "status") {
        if (!present)
            return finish("", absent, 1);
        const bool enabled = plugins[agent].value("enabled", false);
        return finish(
            "plugin: " + agent + "\ninstalled: yes\nenabled: " + (enabled ? "true" : "false") + "\n", "", 0);
    }
    if (command == "install" || command == "update") {
        if (input != "Y\r\n")
            return finish("", "Aborted: the answer was not Y\n", 1);
        if (command == "update" && !present)
            return finish("", absent, 1);
        if (!present)
            plugins[agent] = json{{"enabled", false}};
        plugins[agent]["version"] = standin.mode.value("version", "1.4.2");
        standin.save_state();
        return finish((command == "install" ? "Installed plugin " : "Updated plugin ") + agent + "\n", "", 0);
    }
    if (command == "remove") {
        if (input != "Y\n")
            return finish("", "Aborted: the answer was not Y\n", 1);
        plugins.erase(agent);
        standin.save_state();
        return finish("Removed plugin " + agent + "\n", "", 0);
    }
    if (!present)
        return finish("", absent, 1);
    if (command == "enable" || command == "disable") {
        plugins[agent]["enabled"] = command == "enable";
        standin.save_state();
        return finish(command == "enable" ? "Enabled " + agent + "\n" : "Disabled " + agent + "\n", "", 0);
    }
    if (command == "config") {
        if (args.size() < 3 || args[2] != "edit")
            return finish("", "Error: config needs \"edit\"\n", 2);
        plugins[agent]["config_options"] = std::vector<std::string>(args.begin() + 3, args.end());
        standin.save_state();
        return finish("Saved configuration for " + agent + "\n", "", 0);
    }
    // doctor
    if (!plugins[agent].value("enabled", false))
        return finish("", "doctor: " + agent + " integration is disabled\n", 1);
    return finish("doctor: " + agent + " integration works\n", "", 0);
}

void start_grandchild(const Standin& standin) {
    const int seconds = standin.mode.value("grandchild_seconds", 30);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::sleep(static_cast<unsigned>(seconds));
        ::_exit(0);
    }
    if (pid > 0)
        write_file(standin.folder / "standin-grandchild.pid", std::to_string(pid));
}

// The answer of a scripted mode, or nothing for the normal answer.
std::optional<int> scripted(Standin& standin, const json& script, const std::string& mode) {
    const std::string out =
        script.contains("stdout_hex") ? from_hex(script.value("stdout_hex", "")) : script.value("stdout", "");
    const std::string err =
        script.contains("stderr_hex") ? from_hex(script.value("stderr_hex", "")) : script.value("stderr", "");
    const int code = script.value("exit", 1);
    if (mode == "too-old")
        return finish(out, "Error: unknown command \"config\" for \"qor-agent-connector\"\n", 1);
    if (mode == "no-codex")
        return finish(out, "Error: exec: \"codex\": executable file not found in $PATH\n", 1);
    if (mode == "hook-warning")
        return finish(
            "Wrote plugin: /home/user/.codex/plugins/tracing\n"
            "Hook command: /home/user/.codex/plugins/tracing/bin/hook\n"
            "Installed plugin root: /home/user/.codex/plugins/tracing\n"
            "Updated plugin cache: ok\n"
            "Updated Codex config: ok\n"
            "Updated Codex hooks: ok\n"
            "Warning: Codex did not discover the morvask user hook\n",
            "Error: failed to run prebuilt installer helper action: trust-hook\n", 1);
    if (mode == "undefined-variable")
        return finish(
            "Wrote plugin: /home/user/.codex/plugins/tracing\n"
            "Hook command: /home/user/.codex/plugins/tracing/bin/hook\n",
            "The variable '$HookRoot' cannot be retrieved because it has not been set.\n"
            "FullyQualifiedErrorId : VariableIsUndefined\n",
            1);
    if (mode == "utf16") {
        const std::string text = script.contains("stderr")
                                     ? err
                                     : "ERROR: EXEC: \"CODEX.EXE\": EXECUTABLE FILE NOT FOUND IN %PATH%\r\n";
        return finish(utf16le(out), utf16le(text), code);
    }
    if (mode == "never-ends") {
        if (::fork() == 0)
            sleep_for_ever();
        write_all(STDOUT_FILENO, "working\n");
        sleep_for_ever();
    }
    if (mode == "stdin-closed") {
        // After the record is written, so that a test always finds the run in the log.
        ::close(STDIN_FILENO);
        sleep_for_ever();
    }
    if (mode == "flood") {
        const std::size_t total = standin.mode.value("flood_bytes", std::size_t{100} * 1024 * 1024);
        const std::string chunk(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < total; sent += chunk.size())
            write_all(STDOUT_FILENO, std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)));
        return 0;
    }
    if (mode == "grandchild") {
        start_grandchild(standin);
        return std::nullopt;
    }
    const bool has_output = script.contains("stdout") || script.contains("stderr") ||
                            script.contains("stdout_hex") || script.contains("stderr_hex") ||
                            script.contains("exit");
    if (mode.empty() && has_output)
        return finish(out, err, code);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = argv[0];
    Standin standin;
    standin.folder = self.parent_path();
    if (const char* inline_mode = std::getenv("KESTRELON_STANDIN_MODE"); inline_mode && *inline_mode)
        standin.mode = load_json(std::string(inline_mode));
    else
        standin.mode = load_json(read_file(standin.folder / "standin-mode.json"));

    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? std::string() : args[0];
    json script = json::object();
    if (standin.mode.contains("scripts") && standin.mode["scripts"].is_object() &&
        standin.mode["scripts"].contains(command))
        script = standin.mode["scripts"][command];
    const std::string mode = script.value("mode", standin.mode.value("mode", ""));
    standin.config_path = config_path_for(standin.folder);
    standin.state_path = standin.config_path.parent_path() / "standin-state.json";
    standin.state = load_json(read_file(standin.state_path));
    if (!standin.state.contains("plugins") || !standin.state["plugins"].is_object())
        standin.state["plugins"] = json::object();

    std::optional<std::string> input;
    if (mode != "stdin-closed" && (command == "install" || command == "update" || command == "remove"))
        input = read_stdin();

    const auto config = read_file(standin.config_path);
    json record{
        {"pid", ::getpid()},
        {"pgid", ::getpgrp()},
        {"arguments", args},
        {"environment", recorded_environment()},
        {"stdin", input ? json(*input) : json(nullptr)},
        {"config", config ? json(*config) : json(nullptr)},
    };
    append_line(standin.folder / "standin-invocations.jsonl",
                record.dump(-1, ' ', false, json::error_handler_t::replace));

    if (args.empty())
        return finish(kHelp, "", 1);
    if (auto code = scripted(standin, script, mode))
        return *code;
    fs::create_directories(standin.state_path.parent_path());
    return answer(standin, args, input);
}

// A scripted stand-in for "codex app-server --listen stdio://", for tests of the app-server client
// and of the code that uses it.
//
// The script is a JSON file named by the environment variable KESTRELON_FAKE_CODEX_SCRIPT or, when
// that is not set, found beside the program as "<program path as started>.json". Tests usually
// make a symbolic link to this executable in a temporary folder and write the script next to it,
// so each test has its own script without touching the environment. Without a script the fake
// answers "initialize" and refuses every other method.
//
// Script members (all optional):
//   "version_exit_code": exit code of "--version" (default 0).
//   "startup": steps run once, before the first line is read.
//   "methods": {method: steps} runs the steps for every request of that method, or
//              {method: {"calls": [steps, steps, ...]}} runs the n-th list for the n-th request
//              (the last list repeats).
//   "unknown": steps for methods that "methods" does not list.
//   "received_log": a file to which every line read from standard input is appended at once.
//
// Steps, run in order:
//   {"respond": {...}}    writes the object with "id" set to the request's id
//   {"send": value}       writes any JSON value as one line (notifications, responses to other ids)
//   {"line": "text"}      writes the text and a line feed as they are (garbage lines)
//   {"bytes_hex": "ff0a"} writes raw bytes (no line feed added)
//   {"nested_reply": n}   writes, as one line, a response whose result is arrays nested n deep
//   {"fill": n, "byte": " "}
//                         writes n times the byte ("x" when not given; no line feed), a megabyte
//                         at a time, so a huge line costs the fake no memory
//   {"orphan": {"hold_ms": n, "pid_file": "path"}}
//                         starts a grandchild in a session of its own (out of reach of a kill of
//                         the fake's process group) that keeps standard output open for n ms;
//                         its pid is written to the file first
//   {"sleep_ms": n}       waits
//   {"exit": code}        ends the process at once
// An empty list of steps is silence: the request is read and never answered.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void write_bytes(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + offset, bytes.size() - offset);
        if (written < 0)
            std::_Exit(3);
        offset += static_cast<std::size_t>(written);
    }
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16)));
    return bytes;
}

void start_orphan(const json& orphan) {
    const pid_t pid = ::fork();
    if (pid < 0)
        std::_Exit(4);
    if (pid == 0) {
        ::setsid();
        std::this_thread::sleep_for(std::chrono::milliseconds(orphan["hold_ms"].get<int>()));
        std::_Exit(0);
    }
    std::ofstream(orphan["pid_file"].get<std::string>()) << pid << '\n';
}

void run_steps(const json& steps, const json& request_id) {
    if (!steps.is_array())
        return;
    for (const auto& step : steps) {
        if (step.contains("respond")) {
            json response = step["respond"];
            response["id"] = request_id;
            write_bytes(response.dump() + "\n");
        } else if (step.contains("send")) {
            write_bytes(step["send"].dump() + "\n");
        } else if (step.contains("line")) {
            write_bytes(step["line"].get<std::string>() + "\n");
        } else if (step.contains("bytes_hex")) {
            write_bytes(from_hex(step["bytes_hex"].get<std::string>()));
        } else if (step.contains("nested_reply")) {
            // Written as text: building the value would recurse once per level.
            const auto depth = step["nested_reply"].get<std::size_t>();
            write_bytes(R"({"id":)" + request_id.dump() + R"(,"result":)" + std::string(depth, '[') +
                        std::string(depth, ']') + "}\n");
        } else if (step.contains("fill")) {
            const std::string chunk(1024 * 1024, step.value("byte", std::string("x")).at(0));
            for (auto left = step["fill"].get<std::size_t>(); left > 0;) {
                const std::size_t count = std::min(left, chunk.size());
                write_bytes(std::string_view(chunk).substr(0, count));
                left -= count;
            }
        } else if (step.contains("orphan")) {
            start_orphan(step["orphan"]);
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        } else if (step.contains("exit")) {
            std::_Exit(step["exit"].get<int>());
        }
    }
}

json load_script(const char* program) {
    std::string path;
    if (const char* named = std::getenv("KESTRELON_FAKE_CODEX_SCRIPT"); named != nullptr && *named != '\0')
        path = named;
    else
        path = std::string(program) + ".json";
    std::ifstream file(path);
    if (!file)
        return json::object();
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

json steps_for(const json& script, const std::string& method, std::map<std::string, std::size_t>& calls) {
    const json methods = script.value("methods", json::object());
    if (!methods.contains(method)) {
        if (script.contains("unknown"))
            return script["unknown"];
        if (method == "initialize")
            return json::array({{{"respond",
                                  {{"result",
                                    {{"userAgent", "fake-codex-app-server/0.0.0"},
                                     {"codexHome", "/nonexistent/.codex"}}}}}}});
        return json::array(
            {{{"respond", {{"error", {{"code", -32601}, {"message", "unknown method: " + method}}}}}}});
    }
    const json& entry = methods[method];
    if (entry.is_object() && entry.contains("calls")) {
        const json& lists = entry["calls"];
        const std::size_t call = calls[method]++;
        if (lists.empty())
            return json::array();
        return lists[std::min(call, lists.size() - 1)];
    }
    return entry;
}

}  // namespace

int main(int argc, char** argv) {
    const json script = load_script(argv[0]);
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts("codex-cli 0.0.0-fake");
        return script.value("version_exit_code", 0);
    }
    if (argc != 4 || std::string(argv[1]) != "app-server" || std::string(argv[2]) != "--listen" ||
        std::string(argv[3]) != "stdio://") {
        std::fputs("fake-codex-app-server: expected \"app-server --listen stdio://\" or \"--version\"\n",
                   stderr);
        return 2;
    }

    std::ofstream log;
    if (script.contains("received_log"))
        log.open(script["received_log"].get<std::string>(), std::ios::app);

    run_steps(script.value("startup", json::array()), nullptr);

    std::map<std::string, std::size_t> calls;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (log.is_open())
            log << line << '\n' << std::flush;
        const json message = json::parse(line, nullptr, false);
        // Notifications from the client ("initialized") need no answer.
        if (!message.is_object() || !message.contains("id") || !message.contains("method"))
            continue;
        run_steps(steps_for(script, message["method"].get<std::string>(), calls), message["id"]);
    }
    return 0;
}

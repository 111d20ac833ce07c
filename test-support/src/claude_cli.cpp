#include "kestrelon/test_support/claude_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/files.hpp"

namespace kestrelon::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 2> kPlatformPackages{"claude-code-linux-x64",
                                                            "claude-code-linux-arm64"};

bool is_elf_executable(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return false;
    const auto permissions = fs::status(path, error).permissions();
    if ((permissions & fs::perms::owner_exec) == fs::perms::none)
        return false;
    std::ifstream file(path, std::ios::binary);
    std::array<char, 4> magic{};
    file.read(magic.data(), magic.size());
    return file && magic == std::array<char, 4>{'\x7f', 'E', 'L', 'F'};
}

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    if (auto written = platform::replace_file_atomically(path, text, mode); !written)
        throw std::runtime_error(written.error().message);
}

std::uint64_t unix_millis_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::optional<fs::path> npm_claude_binary(const fs::path& npm_prefix) {
    const auto modules = npm_prefix / "node_modules" / "@anthropic-ai";
    auto placed = modules / "claude-code" / "bin" / "claude.exe";
    if (is_elf_executable(placed))
        return placed;
    for (const auto package : kPlatformPackages) {
        auto native = modules / package / "claude";
        if (is_elf_executable(native))
            return native;
    }
    return std::nullopt;
}

ClaudeHome::ClaudeHome(ClaudeAccount account) : account_(std::move(account)) {
    // Claude Code keys its per-project settings by the folder's real path.
    const auto root = fs::canonical(dir_.path());
    home_ = root / "home";
    project_ = root / "project";
    scratch_ = root / "scratch";
    for (const auto& folder : {home_ / ".claude", project_, scratch_})
        fs::create_directories(folder);

    const json state = {
        {"hasCompletedOnboarding", true},
        {"projects", {{project_.string(), {{"hasTrustDialogAccepted", true}}}}},
        {"oauthAccount",
         {{"accountUuid", "4b1c2d3e-0000-4000-8000-000000000001"},
          {"emailAddress", account_.email},
          {"organizationUuid", "4b1c2d3e-0000-4000-8000-000000000002"},
          {"organizationName", account_.organization}}},
    };
    write_file(home_ / ".claude.json", state.dump(2) + "\n", fs::perms(0600));

    // A day ahead, so that the session never tries to refresh the token.
    const json credentials = {
        {"claudeAiOauth",
         {{"accessToken", "sk-ant-oat01-loopback-access"},
          {"refreshToken", "sk-ant-ort01-loopback-refresh"},
          {"expiresAt", unix_millis_now() + 24ull * 3600 * 1000},
          {"scopes", {"user:inference", "user:profile", "user:sessions:claude_code"}},
          {"subscriptionType", account_.subscription}}},
    };
    write_file(config_dir() / ".credentials.json", credentials.dump(2) + "\n", fs::perms(0600));
}

void ClaudeHome::write_settings(std::string_view text) const {
    write_file(settings_file(), text, fs::perms(0644));
}

fs::path write_status_recorder(const fs::path& folder, std::string_view line) {
    if (folder.string().find('\'') != std::string::npos || line.find('\'') != std::string_view::npos)
        throw std::invalid_argument("the status recorder takes no single quotes");
    // The status JSON goes to a hidden file first and gets its final name, which sorts by time,
    // only when complete.
    std::string script =
        "#!/bin/sh\n"
        "folder='" +
        folder.string() +
        "'\n"
        "partial=$(mktemp \"$folder/.partial.XXXXXX\") || exit 1\n"
        "cat > \"$partial\"\n"
        "mv \"$partial\" \"$folder/status-$(date +%s%N)-${partial##*.}.json\"\n"
        "printf '%s\\n' '" +
        std::string(line) + "'\n";
    const auto path = folder / "status-line.sh";
    write_file(path, script, fs::perms(0755));
    return path;
}

std::vector<std::string> recorded_statuses(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("status-") && name.ends_with(".json"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& file : files) {
        if (auto text = platform::read_bounded(file, 1024 * 1024))
            texts.push_back(std::move(*text));
    }
    return texts;
}

platform::Result<ClaudeSession> ClaudeSession::start(const ClaudeLaunch& launch) {
    platform::TerminalCommand command;
    command.program = launch.program;
    command.working_directory = launch.project;
    command.size = launch.size;
    command.environment = {
        {"HOME", launch.home.string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"TERM", "xterm-256color"},
        {"ANTHROPIC_BASE_URL", launch.api_base_url},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    };
    for (const auto& [name, value] : launch.environment)
        command.environment[name] = value;
    auto terminal = platform::PseudoTerminal::create(command);
    if (!terminal)
        return std::unexpected(terminal.error());
    return ClaudeSession(std::move(*terminal));
}

bool ClaudeSession::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (!terminal_ || std::chrono::steady_clock::now() >= deadline)
            return false;
        if (closed_) {
            // Nothing more to read; the condition may still come true through files.
            std::this_thread::sleep_for(100ms);
            continue;
        }
        auto read = terminal_->read(100ms);
        if (!read) {
            closed_ = true;
            continue;
        }
        output_ += read->bytes;
        closed_ = read->closed;
    }
}

bool ClaudeSession::wait_for_text(std::string_view text, std::chrono::milliseconds limit) {
    return wait_until([&] { return visible_text().find(text) != std::string::npos; }, limit);
}

platform::Result<void> ClaudeSession::type(std::string_view keys) {
    if (!terminal_)
        return std::unexpected(platform::Error{platform::ErrorKind::InvalidInput, "the session has ended"});
    return terminal_->write(keys);
}

std::string ClaudeSession::visible_text() const {
    return strip_terminal_controls(output_);
}

void ClaudeSession::end() {
    terminal_.reset();
}

std::string strip_terminal_controls(std::string_view output) {
    std::string text;
    text.reserve(output.size());
    std::size_t at = 0;
    const auto skip_string = [&](std::size_t from) {
        // OSC, DCS and the like run to BEL or to ESC "\".
        for (std::size_t i = from; i < output.size(); ++i) {
            if (output[i] == '\a')
                return i + 1;
            if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '\\')
                return i + 2;
        }
        return output.size();
    };
    while (at < output.size()) {
        const char c = output[at];
        if (c != '\x1b') {
            if (c == '\n' || static_cast<unsigned char>(c) >= 0x20)
                text.push_back(c);
            ++at;
            continue;
        }
        if (at + 1 >= output.size())
            break;
        const char kind = output[at + 1];
        if (kind == '[') {
            std::size_t end = at + 2;
            while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e))
                ++end;
            at = end + 1;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
            at = skip_string(at + 2);
        } else if (kind == '(' || kind == ')' || kind == '#' || kind == '%') {
            at += 3;
        } else {
            at += 2;
        }
    }
    return text;
}

}  // namespace kestrelon::test_support

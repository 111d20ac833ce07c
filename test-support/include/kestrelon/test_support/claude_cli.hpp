#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/pseudo_terminal.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::test_support {

// The native Claude Code executable that the pinned npm package carries under `npm_prefix`;
// nothing when it is not installed (or its install script never ran).
//
// How npm reaches it: node_modules/.bin/claude is a symbolic link to
// node_modules/@anthropic-ai/claude-code/bin/claude.exe. The package ships that file as a small
// shell script that only prints how to finish the installation and exits 126; its install script
// (install.cjs) then hard-links (or copies) the native ELF executable of the platform package,
// node_modules/@anthropic-ai/claude-code-linux-x64/claude, over it. So after a complete install
// bin/claude.exe is itself the native executable (not a launcher that starts one), and the
// platform package's "claude" is the same file. The ".exe" suffix is there for Windows only.
std::optional<std::filesystem::path> npm_claude_binary(const std::filesystem::path& npm_prefix);

// The sign-in a temporary HOME pretends to have.
struct ClaudeAccount {
    std::string email = "Tester@Example.COM";
    std::string organization = "Example Organization";
    std::string subscription = "max";
};

// A temporary HOME in which Claude Code starts without asking anything: onboarding done, a fake
// claude.ai login that has not expired (.claude/.credentials.json, mode 0600), and the project
// folder trusted. The project folder lies beside the HOME, not in it. No settings.json is written
// until a test writes one. Construction throws std::runtime_error when the files cannot be written.
class ClaudeHome {
public:
    explicit ClaudeHome(ClaudeAccount account = {});

    // Writes ~/.claude/settings.json exactly as given; throws std::runtime_error on failure.
    void write_settings(std::string_view text) const;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config_dir() const { return home_ / ".claude"; }
    std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }
    // Where the session runs; trusted in ~/.claude.json.
    const std::filesystem::path& project() const { return project_; }
    // A folder for the test's own files, outside both.
    const std::filesystem::path& scratch() const { return scratch_; }
    const ClaudeAccount& account() const { return account_; }

private:
    TempDir dir_;
    ClaudeAccount account_;
    std::filesystem::path home_;
    std::filesystem::path project_;
    std::filesystem::path scratch_;
};

// Writes an executable status-line command into `folder` that keeps every status JSON it is handed
// as its own file in `folder` and prints `line`. Returns the command's path.
std::filesystem::path write_status_recorder(const std::filesystem::path& folder, std::string_view line);

// The status JSON texts the recorder in `folder` has kept, oldest first. Only whole ones: each is
// written under a hidden name first and renamed when complete.
std::vector<std::string> recorded_statuses(const std::filesystem::path& folder);

struct ClaudeLaunch {
    std::filesystem::path program;  // the native executable
    std::filesystem::path home;
    std::filesystem::path project;  // the working folder
    std::string api_base_url;       // ANTHROPIC_BASE_URL
    // Added to (or replacing) the environment described at ClaudeSession::start.
    std::map<std::string, std::string> environment;
    platform::TerminalSize size{120, 40};
};

// Claude Code running interactively on a pseudo terminal, as a user would run it.
class ClaudeSession {
public:
    // Starts the program with nothing of our own environment but HOME, PATH ("/usr/local/bin:
    // /usr/bin:/bin", so that the status-line command's shell and git are found), TERM
    // "xterm-256color", ANTHROPIC_BASE_URL and CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 (no
    // update checks, telemetry or error reports), then the launch's own variables.
    static platform::Result<ClaudeSession> start(const ClaudeLaunch& launch);

    ClaudeSession(ClaudeSession&& other) noexcept
        : terminal_(std::exchange(other.terminal_, std::nullopt)),
          output_(std::move(other.output_)),
          closed_(other.closed_) {}
    ClaudeSession& operator=(ClaudeSession&&) = delete;
    ~ClaudeSession() { end(); }

    // Keeps reading what the program shows (so that it never blocks on a full terminal) until
    // `condition` holds, checking it at least every 100 ms; false when `limit` passes first or the
    // program closes its terminal without the condition holding.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

    // Waits until `text` is on screen, in visible_text().
    bool wait_for_text(std::string_view text, std::chrono::milliseconds limit);

    // Sends keys as typed; "\r" is Enter.
    platform::Result<void> type(std::string_view keys);

    // Everything the program has written to its terminal so far.
    const std::string& output() const { return output_; }
    // The output with terminal control sequences removed: roughly the text a user has seen.
    std::string visible_text() const;

    // Ends the program's whole process group and reaps it. Safe to call more than once.
    void end();

    platform::PseudoTerminal& terminal() { return *terminal_; }

private:
    explicit ClaudeSession(platform::PseudoTerminal terminal) : terminal_(std::move(terminal)) {}

    std::optional<platform::PseudoTerminal> terminal_;
    std::string output_;
    bool closed_ = false;
};

// Removes terminal control sequences (CSI, OSC, DCS and two-byte escapes) and other control
// characters but line ends from `output`.
std::string strip_terminal_controls(std::string_view output);

}  // namespace kestrelon::test_support

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::test_support {

// What the fake answers to one query.
struct FakeClaudeAnswer {
    std::string output;  // written to standard output byte for byte
    int exit_code = 0;
    int sleep_seconds = 0;  // waited before answering
};

struct FakeClaudeScript {
    FakeClaudeAnswer version{"2.1.351 (Claude Code)\n"};
    FakeClaudeAnswer auth_status{R"({"loggedIn":true,"authMethod":"claude.ai","email":"User@Example.com"})"
                                 "\n"};
};

// A scripted stand-in for the Claude CLI: a /bin/sh script at `path` answering "--version" and
// "auth status --json" as the test set up (anything else exits 64). Each call is noted in a journal
// beside it, so tests see how often and with which configuration folder it was asked.
class FakeClaudeCli {
public:
    FakeClaudeCli(std::filesystem::path path, const FakeClaudeScript& script);

    const std::filesystem::path& path() const { return path_; }

    // One line per call: the arguments joined by spaces, then " CLAUDE_CONFIG_DIR=" and that
    // variable's value ("<unset>" when not set) and " DISABLE_AUTOUPDATER=" likewise.
    std::vector<std::string> calls() const;

    // The calls whose arguments were "auth status --json".
    int auth_status_calls() const;

private:
    std::filesystem::path path_;
    std::filesystem::path journal_;
};

}  // namespace kestrelon::test_support

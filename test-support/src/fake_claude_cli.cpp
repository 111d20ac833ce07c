#include "kestrelon/test_support/fake_claude_cli.hpp"

#include <fstream>
#include <stdexcept>

namespace kestrelon::test_support {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Single-quoted for the shell.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    // A quote closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : path.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string answer(const fs::path& output_file, const FakeClaudeAnswer& answer) {
    std::string lines;
    if (answer.sleep_seconds > 0)
        lines += "  sleep " + std::to_string(answer.sleep_seconds) + "\n";
    // Ends in exit, so a matched branch never reaches the fallback.
    lines += "  cat " + quoted(output_file) + "\n";
    lines += "  exit " + std::to_string(answer.exit_code) + "\n";
    return lines;
}

}  // namespace

FakeClaudeCli::FakeClaudeCli(fs::path path, const FakeClaudeScript& script)
    : path_(std::move(path)), journal_(path_.string() + ".calls") {
    const fs::path version_output = path_.string() + ".version";
    const fs::path auth_output = path_.string() + ".auth";
    write_file(version_output, script.version.output);
    write_file(auth_output, script.auth_status.output);
    std::string body = "#!/bin/sh\n";
    // Expansion without a colon keeps unset apart from empty: an unset variable is logged as
    // <unset>, an empty one as nothing.
    body +=
        "printf '%s CLAUDE_CONFIG_DIR=%s DISABLE_AUTOUPDATER=%s\\n' \"$*\" "
        "\"${CLAUDE_CONFIG_DIR-<unset>}\" \"${DISABLE_AUTOUPDATER-<unset>}\" >> " +
        quoted(journal_) + "\n";
    body += "if [ \"$*\" = \"--version\" ]; then\n" + answer(version_output, script.version) + "fi\n";
    body +=
        "if [ \"$*\" = \"auth status --json\" ]; then\n" + answer(auth_output, script.auth_status) + "fi\n";
    body += "exit 64\n";
    write_file(path_, body);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> FakeClaudeCli::calls() const {
    std::vector<std::string> lines;
    // Before the first run there is no journal, and the result is empty.
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int FakeClaudeCli::auth_status_calls() const {
    int count = 0;
    for (const auto& line : calls()) {
        // The journal puts a space after the arguments, so --jsonx does not match.
        if (line.starts_with("auth status --json "))
            ++count;
    }
    return count;
}

}  // namespace kestrelon::test_support

// A stand-in for the interactive Claude CLI, drawn the way the real one draws: absolute and
// relative cursor moves, erased lines, colours and a wide glyph, on a terminal it puts in raw mode.
// It answers "--version" and "auth status --json" like the real CLI, and otherwise shows the
// folder-trust dialog (with "No, exit" selected), the prompt, and the "/usage" and "/status" screens.
//
// Environment:
//   KESTRELON_FAKE_CLAUDE_MODE     "quota" by default; "session-only", "weekly-late", "flicker",
//                                  "load-failure", "offline", "not-logged-in", "api-billing", "flood",
//                                  "exit-mid-screen" and "hang" change what "/usage" shows;
//                                  "status-no-email" the "/status" screen; "silent" draws nothing,
//                                  "trust-stuck" keeps the trust dialog, and "stubborn" ignores
//                                  SIGTERM, keeps a grandchild on the terminal and never loads usage
//   KESTRELON_FAKE_CLAUDE_TRUST    "0" starts at the prompt without the trust dialog
//   KESTRELON_FAKE_CLAUDE_EMAIL    the e-mail "/status" shows ("User@Example.com")
//   KESTRELON_FAKE_CLAUDE_AUTH     the text "auth status --json" prints
//   KESTRELON_FAKE_CLAUDE_RETRY    the seconds a load failure asks to wait ("42")
//   KESTRELON_FAKE_CLAUDE_JOURNAL  a file to which arguments, folder, environment and keys are added
// "--draw NAME" prints one screen (see screen_named) and exits, for recording the screens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

void journal(const std::string& line) {
    const char* path = std::getenv("KESTRELON_FAKE_CLAUDE_JOURNAL");
    if (path == nullptr)
        return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

void emit(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            std::_Exit(3);
        }
        done += static_cast<std::size_t>(written);
    }
}

const std::string kRule = [] {
    std::string rule;
    for (int i = 0; i < 140; ++i)
        rule += "\xe2\x94\x80";  // ─
    return rule;
}();
const std::string kDim = "\x1b[38;5;248m";
const std::string kReset = "\x1b[39m";
const std::string kPrompt = "\xe2\x9d\xaf";  // ❯

// Words placed by column moves instead of blanks, as the real CLI lays out its rows.
std::string spread(const std::vector<std::pair<int, std::string>>& words) {
    std::string line;
    for (const auto& [column, word] : words)
        line += "\x1b[" + std::to_string(column) + "G" + word;
    return line;
}

std::string bar(int eighths) {
    std::string text;
    for (int i = 0; i < eighths / 8; ++i)
        text += "\xe2\x96\x88";  // █
    if (eighths % 8 >= 4)
        text += "\xe2\x96\x8c";  // ▌
    return text;
}

using Screen = std::vector<std::string>;

Screen tabs(const std::string& selected) {
    std::string line = "  \x1b[1mSettings\x1b[22m";
    for (const char* tab : {"Status", "Config", "Usage", "Stats"}) {
        line += selected == tab ? "  \x1b[48;5;153m\x1b[38;5;16m " + std::string(tab) + " \x1b[49m" + kReset
                                : "   " + std::string(tab);
    }
    return {"\x1b[38;5;244m" + kRule + kReset, line, ""};
}

Screen footer(Screen screen) {
    screen.push_back("");
    screen.push_back("  " + kDim + "\xe2\x86\x90/\xe2\x86\x92 to switch \xc2\xb7 esc to close" + kReset);
    return screen;
}

Screen trust_screen(bool yes_selected, const std::string& folder) {
    const std::string no = std::string(yes_selected ? "  " : kPrompt + " ") + "No, exit";
    const std::string yes = std::string(yes_selected ? kPrompt + " " : "  ") + "Yes, I trust this folder";
    return {"\x1b[38;5;244m" + kRule + kReset,
            " \x1b[1mAccessing workspace:\x1b[22m",
            "",
            " " + folder,
            "",
            " Quick safety check: Is this a project you created or one you trust? (Like your own code, a "
            "well-known open source project, or work from your team). If not, take a moment to review what's "
            "in this folder first.",
            "",
            " \x1b[38;5;153m" + no + kReset,
            " " + yes,
            "",
            " " + kDim + "Enter to confirm \xc2\xb7 Esc to cancel" + kReset};
}

Screen prompt_screen(const std::string& input) {
    const std::string shown = input.empty() ? kDim + "Try \"write a test for utils.ts\"" + kReset : input;
    return {
        " \x1b[38;5;174m\xe2\x9c\xbb\x1b[39m Welcome to \x1b[1mClaude Code\x1b[22m",
        "",
        "\x1b[38;5;244m" + kRule + kReset,
        kPrompt + "\xc2\xa0" + shown,
        "\x1b[38;5;244m" + kRule + kReset,
        "  " +
            spread({{3, "\x1b[38;5;220m\xe2\x8f\xb5\xe2\x8f\xb5"}, {6, "auto"}, {11, "mode"}, {16, "on"}}) +
            kReset};
}

Screen loading_screen() {
    auto screen = tabs("Usage");
    screen.push_back("  \x1b[38;5;231m*\x1b[39m" +
                     spread({{5, "Loading"}, {13, "usage"}, {19, "data\xe2\x80\xa6"}}));
    return footer(screen);
}

struct Section {
    std::string heading;
    std::string amount;  // "12% used"; empty while not drawn yet
    std::string reset;
};

Screen quota_screen(const std::vector<Section>& sections) {
    auto screen = tabs("Usage");
    for (const auto& section : sections) {
        screen.push_back("  \x1b[1m" + section.heading + "\x1b[22m");
        if (section.amount.empty()) {
            screen.push_back("  " + kDim + "Loading\xe2\x80\xa6" + kReset);
        } else {
            screen.push_back("  \x1b[38;5;153m" + bar(60) + kReset + "\x1b[60G" + section.amount);
            screen.push_back("  " + kDim + section.reset + kReset);
        }
        screen.push_back("");
    }
    screen.push_back("  \x1b[1mExtra usage\x1b[22m");
    screen.push_back("  Extra usage not enabled \xc2\xb7 /extra-usage to enable");
    screen.push_back("");
    // The wide glyphs take two columns each.
    screen.push_back("  " + kDim +
                     "\xe7\x94\xa8\xe9\x87\x8f What's contributing to your limits usage? /stats" + kReset);
    return footer(screen);
}

const Section kSession{"Current session", "12% used", "Resets 3:59pm (Europe/Berlin)"};
const Section kWeek{"Current week (all models)", "40% used", "Resets Mon 9am (Europe/Berlin)"};
const Section kWeekPending{"Current week (all models)", "", ""};
const Section kSonnetWeek{"Current week (Sonnet only)", "6% used", "Resets Mon 9am (Europe/Berlin)"};

Screen error_screen(const std::vector<std::string>& lines) {
    auto screen = tabs("Usage");
    for (const auto& line : lines)
        screen.push_back("  " + line);
    return screen;
}

Screen load_failure_screen() {
    return error_screen(
        {"\x1b[38;5;211m\xe2\x9c\x98\x1b[39m\x1b[5GFailed to load usage data",
         "  Rate limited. Please try again in " + env_or("KESTRELON_FAKE_CLAUDE_RETRY", "42") + " seconds.",
         "", kDim + "r to retry \xc2\xb7 esc to close" + kReset});
}

Screen offline_screen() {
    return error_screen({"\x1b[38;5;211m\xe2\x9c\x98\x1b[39m\x1b[5GCouldn't load usage data", "",
                         kDim + "r to retry \xc2\xb7 esc to close" + kReset});
}

Screen api_billing_screen() {
    auto screen = tabs("Usage");
    for (const char* line :
         {"\x1b[1mAPI Usage Billing\x1b[22m", "", "\x1b[1mTotal cost:\x1b[22m\x1b[27G$1.2345",
          "\x1b[1mTotal duration (API):\x1b[22m\x1b[27G3s"})
        screen.push_back(std::string("  ") + line);
    return footer(screen);
}

Screen not_logged_in_screen() {
    return error_screen({"\x1b[38;5;211mNot logged in \xc2\xb7 Please run /login" + kReset});
}

Screen status_screen(bool with_email) {
    auto screen = tabs("Status");
    auto field = [](const std::string& name, const std::string& value) {
        return "  " + kDim + name + kReset + "\x1b[22G" + value;
    };
    screen.push_back(field("Version:", "2.1.351"));
    screen.push_back(field("Login method:", "Claude Max account"));
    screen.push_back(field("Organization:", "  Example Org  "));
    if (with_email)
        screen.push_back(field("Email:", env_or("KESTRELON_FAKE_CLAUDE_EMAIL", "User@Example.com")));
    screen.push_back(field("Model:", "Default"));
    return footer(screen);
}

// Draws a whole screen from the top, erasing what each row held before and everything below.
void draw(const Screen& screen) {
    std::string out = "\x1b[?25l";
    for (std::size_t row = 0; row < screen.size(); ++row)
        out += "\x1b[" + std::to_string(row + 1) + ";1H\x1b[2K" + screen[row] + "\x1b[K";
    out += "\x1b[" + std::to_string(screen.size() + 1) + ";1H\x1b[J\x1b[?25h";
    emit(out);
}

std::optional<Screen> screen_named(const std::string& name) {
    const std::string folder = "/home/user/.local/state/kestrelon/claude-usage-probe";
    if (name == "trust")
        return trust_screen(false, folder);
    if (name == "prompt")
        return prompt_screen("");
    if (name == "loading")
        return loading_screen();
    if (name == "usage")
        return quota_screen({kSession, kWeek, kSonnetWeek});
    if (name == "usage-session-only")
        return quota_screen({kSession});
    if (name == "usage-weekly-pending")
        return quota_screen({kSession, kWeekPending});
    if (name == "load-failure")
        return load_failure_screen();
    if (name == "offline")
        return offline_screen();
    if (name == "api-billing")
        return api_billing_screen();
    if (name == "not-logged-in")
        return not_logged_in_screen();
    if (name == "status")
        return status_screen(true);
    if (name == "status-no-email")
        return status_screen(false);
    return std::nullopt;
}

struct termios g_saved;  // restored at exit so a shell run of the fake stays usable

void enter_raw_mode() {
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return;
    struct termios raw = g_saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::atexit([] { ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved); });
}

// Keys as the CLI tells them apart.
enum class KeyKind { Text, Enter, Escape, Up, Down, Report, None };
struct Key {
    KeyKind kind = KeyKind::None;
    std::string text;
};

std::string pending_input;

bool fill_input(std::chrono::milliseconds wait) {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char buffer[256];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        if (count == 0 || errno != EINTR)
            std::_Exit(0);  // the terminal is gone
        return false;
    }
    pending_input.append(buffer, static_cast<std::size_t>(count));
    return true;
}

Key next_key(std::chrono::milliseconds wait) {
    if (pending_input.empty() && !fill_input(wait))
        return {};
    const char first = pending_input[0];
    if (first == '\x1b') {
        // A lone ESC is the Escape key when nothing follows it at once.
        if (pending_input.size() == 1 && !fill_input(30ms)) {
            pending_input.clear();
            return {KeyKind::Escape, {}};
        }
        if (pending_input.size() >= 2 && (pending_input[1] == '[' || pending_input[1] == 'O')) {
            std::size_t end = 2;
            while (end < pending_input.size() && !(pending_input[end] >= 0x40 && pending_input[end] <= 0x7e))
                ++end;
            if (end == pending_input.size()) {
                fill_input(30ms);
                return {};
            }
            const std::string sequence = pending_input.substr(0, end + 1);
            pending_input.erase(0, end + 1);
            const char final = sequence.back();
            if (final == 'A')
                return {KeyKind::Up, {}};
            if (final == 'B')
                return {KeyKind::Down, {}};
            if (final == 'R' || final == 'c')
                return {KeyKind::Report, sequence.substr(2)};
            return {};
        }
        pending_input.erase(0, 1);
        return {KeyKind::Escape, {}};
    }
    pending_input.erase(0, 1);
    if (first == '\r' || first == '\n')
        return {KeyKind::Enter, {}};
    return {KeyKind::Text, std::string(1, first)};
}

// Holds the output for `how_long` while keeping up with what is typed meanwhile: answers to the
// queries are noted, anything else is kept for later.
void pause_for(std::chrono::milliseconds how_long) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (!fill_input(std::max(left, 1ms)))
            continue;
    }
}

[[noreturn]] void hang() {
    for (;;)
        ::pause();
}

// The "/usage" command in the chosen mode; returns whether the usage view is now shown.
bool run_usage(const std::string& mode) {
    if (mode == "not-logged-in") {
        draw(not_logged_in_screen());
        return true;
    }
    draw(loading_screen());
    pause_for(300ms);
    if (mode == "flood") {
        const std::string noise(4096, 'x');
        for (;;)
            emit(noise);
    }
    if (mode == "exit-mid-screen") {
        auto screen = tabs("Usage");
        screen.push_back("  \x1b[1mCurrent session\x1b[22m");
        draw(screen);
        std::_Exit(0);
    }
    // Loading for ever; a stubborn CLI never gets further either.
    if (mode == "hang" || mode == "stubborn")
        return true;
    if (mode == "load-failure") {
        draw(load_failure_screen());
    } else if (mode == "offline") {
        draw(offline_screen());
    } else if (mode == "api-billing") {
        draw(api_billing_screen());
    } else if (mode == "flicker") {
        draw(load_failure_screen());
        pause_for(60ms);
        draw(quota_screen({kSession, kWeek, kSonnetWeek}));
    } else if (mode == "weekly-late") {
        draw(quota_screen({kSession, kWeekPending}));
        pause_for(1500ms);
        draw(quota_screen({kSession, kWeek, kSonnetWeek}));
    } else if (mode == "session-only") {
        draw(quota_screen({kSession}));
    } else {
        draw(quota_screen({kSession, kWeek, kSonnetWeek}));
    }
    return true;
}

// Ignores SIGTERM and leaves a grandchild in its group that keeps the terminal open and ignores
// SIGTERM as well, as a CLI that spawned a helper process might.
void become_stubborn() {
    ::signal(SIGTERM, SIG_IGN);
    const pid_t helper = ::fork();
    if (helper == 0)
        hang();
    journal("grandchild: " + std::to_string(helper));
}

int interactive(const std::string& mode) {
    enter_raw_mode();
    if (mode == "silent")
        hang();
    if (mode == "stubborn")
        become_stubborn();

    // The real CLI asks where the cursor is and what the terminal is before it draws.
    emit("\x1b[6n");
    for (const auto give_up = Clock::now() + 2s; Clock::now() < give_up;) {
        if (const Key key = next_key(100ms); key.kind == KeyKind::Report) {
            journal("report: " + key.text);
            break;
        }
    }
    enum class View { Trust, Prompt, Usage, Status } view = View::Prompt;
    bool yes_selected = false;
    const std::string folder = [] {
        char path[4096];
        return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string("?");
    }();
    if (env_or("KESTRELON_FAKE_CLAUDE_TRUST", "1") != "0") {
        view = View::Trust;
        draw(trust_screen(yes_selected, folder));
        // Like the real CLI, it starts listening only after the question is drawn, discards keys
        // typed before, and then asks the terminal what it is.
        std::this_thread::sleep_for(80ms);
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        pending_input.clear();
        emit("\x1b[c");
    } else {
        draw(prompt_screen(""));
    }
    std::string input;
    for (;;) {
        const Key key = next_key(1000ms);
        switch (key.kind) {
            case KeyKind::None:
                continue;
            case KeyKind::Report:
                journal("report: " + key.text);
                continue;
            case KeyKind::Escape:
                journal("key: escape");
                break;
            case KeyKind::Up:
            case KeyKind::Down:
                journal(key.kind == KeyKind::Up ? "key: up" : "key: down");
                break;
            case KeyKind::Enter:
                journal("key: enter");
                break;
            case KeyKind::Text:
                break;
        }
        if (view == View::Trust) {
            if (key.kind == KeyKind::Up || key.kind == KeyKind::Down) {
                yes_selected = !yes_selected;
                draw(trust_screen(yes_selected, folder));
            } else if (key.kind == KeyKind::Enter) {
                journal(yes_selected ? "trust: yes" : "trust: no");
                if (mode == "trust-stuck") {
                    // A dialog that never goes away must not be answered again and again.
                    draw(trust_screen(yes_selected, folder));
                    continue;
                }
                if (!yes_selected) {
                    emit("\x1b[2J\x1b[H");
                    std::_Exit(1);
                }
                view = View::Prompt;
                draw(prompt_screen(""));
            } else if (key.kind == KeyKind::Escape) {
                std::_Exit(1);
            }
            continue;
        }
        if (view != View::Prompt) {
            if (key.kind == KeyKind::Escape) {
                view = View::Prompt;
                draw(prompt_screen(""));
            }
            continue;
        }
        if (key.kind == KeyKind::Text) {
            input += key.text;
            draw(prompt_screen(input));
        } else if (key.kind == KeyKind::Enter) {
            journal("command: " + input);
            if (input == "/usage") {
                input.clear();
                if (run_usage(mode))
                    view = View::Usage;
            } else if (input == "/status") {
                input.clear();
                view = View::Status;
                draw(status_screen(mode != "status-no-email"));
            } else {
                input.clear();
                draw(prompt_screen(""));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "--draw") {
        auto screen = screen_named(arguments[1]);
        if (!screen) {
            std::fprintf(stderr, "no screen named %s\n", arguments[1].c_str());
            return 64;
        }
        draw(*screen);
        return 0;
    }
    if (arguments == std::vector<std::string>{"--version"}) {
        emit("2.1.351 (Claude Code)\n");
        return 0;
    }
    if (arguments == std::vector<std::string>{"auth", "status", "--json"}) {
        emit(
            env_or(
                "KESTRELON_FAKE_CLAUDE_AUTH",
                R"({"loggedIn":true,"authMethod":"claude.ai","email":"user@example.com","orgName":"Example Org"})") +
            "\n");
        return 0;
    }
    std::string line = "arguments:";
    for (const auto& argument : arguments)
        line += " [" + argument + "]";
    journal(line);
    char folder[4096];
    journal(std::string("folder: ") + (::getcwd(folder, sizeof folder) != nullptr ? folder : "?"));
    for (const char* name : {"DISABLE_AUTOUPDATER", "TERM", "CLAUDE_CONFIG_DIR"})
        journal(std::string("environment: ") + name + "=" + env_or(name, "<unset>"));
    return interactive(env_or("KESTRELON_FAKE_CLAUDE_MODE", "quota"));
}

#include "chromium_switches.hpp"

#include <cctype>

namespace kestrelon::desktop::shell {

namespace {

constexpr std::string_view kSwitchStem = "remote-debugging";

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

}  // namespace

bool is_remote_debugging_switch(std::string_view argument) {
    if (argument.starts_with("--"))
        argument.remove_prefix(2);
    else if (argument.starts_with("-"))
        argument.remove_prefix(1);
    else
        return false;
    // Chromium's own switch names are lower case; other spellings are refused too, which costs
    // nothing and leaves no doubt.
    if (argument.size() < kSwitchStem.size())
        return false;
    for (std::size_t i = 0; i < kSwitchStem.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(argument[i])) != kSwitchStem[i])
            return false;
    }
    return true;
}

std::vector<std::string> without_remote_debugging_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> kept;
    kept.reserve(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!is_remote_debugging_switch(argument)) {
            kept.push_back(argument);
            continue;
        }
        const bool has_value = argument.find('=') != std::string::npos;
        if (!has_value && i + 1 < arguments.size() && !arguments[i + 1].starts_with("-"))
            ++i;
    }
    return kept;
}

std::string engine_flags_for_desktop(std::string_view inherited_flags) {
    std::string flags;
    for (const std::string& word :
         without_remote_debugging_arguments(split_at_white_space(inherited_flags))) {
        flags += word;
        flags += ' ';
    }
    flags += kBackgroundSwitches;
    return flags;
}

std::string loopback_debugging_address(std::string_view port_text) {
    if (port_text.empty() || port_text.size() > 5)
        return {};
    unsigned port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9')
            return {};
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535)
        return {};
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace kestrelon::desktop::shell

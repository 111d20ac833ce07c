/*
 * Rewrites the command line and the inherited flags that the web engine will see. Remote-debugging
 * switches are dropped from both, and the disabled features found in the engine's arguments and
 * the flags are merged with this application's own into a single switch at the end of the flags. A
 * separate helper turns a port text into a loopback address.
 */
#include "chromium_switches.hpp"

#include <algorithm>
#include <cctype>
#include "kestrelon/platform/ascii.hpp"

namespace kestrelon::desktop::shell {

namespace {

constexpr std::string_view kSwitchStem = "remote-debugging";

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // The clear() after the move matters: a moved-from string has an unspecified value,
            // and the next word is built in the same variable.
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

// The text after the dashes of a switch: "disable-features=A" for "--disable-features=A".
std::string_view without_dashes(std::string_view argument) {
    if (argument.starts_with("--"))
        return argument.substr(2);
    if (argument.starts_with("-"))
        return argument.substr(1);
    return {};
}

// Appends in order of first appearance, skipping empty items and duplicates: "A,,B,A" added to an
// empty list gives A, B.
void add_features(std::vector<std::string>& features, std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view feature = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (feature.empty())
            continue;
        if (std::find(features.begin(), features.end(), feature) == features.end())
            features.emplace_back(feature);
    }
}

// Moves the features of every --disable-features switch in `words` into `features`.
std::vector<std::string> take_disabled_features(const std::vector<std::string>& words,
                                                std::vector<std::string>& features) {
    std::vector<std::string> kept;
    for (const std::string& word : words) {
        if (!is_disable_features_switch(word)) {
            kept.push_back(word);
            continue;
        }
        // A switch without "=" names no features, yet it is still left out of the kept words.
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos)
            add_features(features, std::string_view(word).substr(equals + 1));
    }
    return kept;
}

}  // namespace

bool is_disable_features_switch(std::string_view argument) {
    const std::string_view name = without_dashes(argument);
    const std::string_view stem = std::string_view(kDisableFeaturesSwitch).substr(2);
    // The name must end at the stem or go on with "=", so a longer switch that merely begins with
    // the same text is not taken for this one.
    return name == stem || (name.starts_with(stem) && name.size() > stem.size() && name[stem.size()] == '=');
}

// Matches by prefix, so whatever follows the stem is covered: "--remote-debugging-port=1" and
// "-Remote-Debugging-Pipe" both count. A word without a leading dash never does.
bool is_remote_debugging_switch(std::string_view argument) {
    if (argument.starts_with("--"))
        argument.remove_prefix(2);
    else if (argument.starts_with("-"))
        argument.remove_prefix(1);
    else
        return false;
    // Chromium's own switch names are lower case; other spellings are refused too, which costs
    // nothing and leaves no doubt.
    return argument.size() >= kSwitchStem.size() &&
           platform::ascii::iequals(argument.substr(0, kSwitchStem.size()), kSwitchStem);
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
        // The value may be a word of its own: "--remote-debugging-port 9222" loses both words,
        // while "--remote-debugging-port=9222 page" keeps "page". A next word starting with "-" is
        // not skipped here and gets its own check.
        if (!has_value && i + 1 < arguments.size() && !arguments[i + 1].starts_with("-"))
            ++i;
    }
    return kept;
}

EngineCommandLine engine_command_line_for_desktop(const std::vector<std::string>& arguments,
                                                  std::string_view inherited_flags) {
    EngineCommandLine out;
    std::vector<std::string> features;

    const std::vector<std::string> kept_arguments = without_remote_debugging_arguments(arguments);
    // Arguments before the marker are copied as they stand, including any feature switch among
    // them. The filtering above has already covered both sides of the marker.
    const auto marker = std::find(kept_arguments.begin(), kept_arguments.end(), kEngineArgumentsMarker);
    out.arguments.assign(kept_arguments.begin(), marker);
    if (marker != kept_arguments.end()) {
        // This range starts at the marker itself, so the marker stays in the output ahead of the
        // engine's arguments.
        const std::vector<std::string> engine_arguments(marker, kept_arguments.end());
        for (std::string& word : take_disabled_features(engine_arguments, features))
            out.arguments.push_back(std::move(word));
    }

    // Debugging switches go before the features are collected, so that a skipped value is still
    // next to its switch.
    const std::vector<std::string> words = take_disabled_features(
        without_remote_debugging_arguments(split_at_white_space(inherited_flags)), features);
    for (const std::string& word : words) {
        out.flags += word;
        out.flags += ' ';
    }
    out.flags += kBackgroundSwitches;

    // Added last, after the features from the arguments and the inherited flags; a name already
    // collected is not repeated.
    add_features(features, kBackgroundFeatures);
    out.flags += ' ';
    out.flags += kDisableFeaturesSwitch;
    out.flags += '=';
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (i > 0)
            out.flags += ',';
        out.flags += features[i];
    }
    return out;
}

std::string engine_flags_for_desktop(std::string_view inherited_flags) {
    return engine_command_line_for_desktop({}, inherited_flags).flags;
}

// Gives an empty string for anything but a decimal port from 1 to 65535. Signs, spaces and a host
// part are refused by the digit check.
std::string loopback_debugging_address(std::string_view port_text) {
    // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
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

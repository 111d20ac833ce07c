#include "kestrelon/platform/path_list.hpp"

namespace kestrelon::platform {

std::vector<std::string> split_path_list(std::string_view value) {
    std::vector<std::string> entries;
    for (;;) {
        const auto colon = value.find(':');
        entries.emplace_back(value.substr(0, colon));
        if (colon == std::string_view::npos)
            return entries;
        value.remove_prefix(colon + 1);
    }
}

std::vector<std::string> split_windows_path_list(std::string_view value) {
    std::vector<std::string> entries(1);
    bool quoted = false;
    for (const char c : value) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            entries.emplace_back();
        else
            entries.back().push_back(c);
    }
    return entries;
}

}  // namespace kestrelon::platform

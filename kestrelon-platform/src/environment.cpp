/*
 * Holds a copy of environment variables, so set() and unset() change this object and not the
 * process.
 */
#include "kestrelon/platform/environment.hpp"

#include <cstring>

extern char** environ;

namespace kestrelon::platform {

Environment::Environment(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {}

Environment Environment::from_process() {
    std::map<std::string, std::string> variables;
    // environ itself can be null, for instance after clearenv().
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        const char* equals = std::strchr(text, '=');
        if (equals == nullptr || equals == text)
            continue;
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". For a repeated
        // name, emplace keeps the first value.
        variables.emplace(std::string(text, equals), std::string(equals + 1));
    }
    return Environment(std::move(variables));
}

std::optional<std::string> Environment::get(const std::string& name) const {
    auto found = variables_.find(name);
    if (found == variables_.end())
        return std::nullopt;
    return found->second;
}

// Treats a variable set to nothing like one that is not set.
std::optional<std::string> Environment::get_non_empty(const std::string& name) const {
    auto value = get(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

void Environment::set(const std::string& name, std::string value) {
    variables_[name] = std::move(value);
}

void Environment::unset(const std::string& name) {
    variables_.erase(name);
}

}  // namespace kestrelon::platform

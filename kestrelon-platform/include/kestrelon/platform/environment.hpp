#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestrelon::platform {

// A snapshot of environment variables. Code reads the environment only through this map, so tests
// can hand in exactly the variables they mean. A variable that is set to the empty text is kept
// apart from one that is not set at all.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string> variables);

    // The environment of the running process, read once.
    static Environment from_process();

    std::optional<std::string> get(const std::string& name) const;

    // The value when the variable is set and not empty.
    std::optional<std::string> get_non_empty(const std::string& name) const;

    void set(const std::string& name, std::string value);
    void unset(const std::string& name);

    const std::map<std::string, std::string>& variables() const { return variables_; }

private:
    std::map<std::string, std::string> variables_;
};

}  // namespace kestrelon::platform

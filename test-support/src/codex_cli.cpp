#include "kestrelon/test_support/codex_cli.hpp"

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace kestrelon::test_support {

std::optional<std::filesystem::path> npm_codex_binary(const std::filesystem::path& npm_prefix) {
    const auto vendor = npm_prefix / "node_modules/@openai/codex-linux-x64/vendor";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(vendor, error)) {
        auto binary = entry.path() / "bin" / "codex";
        if (std::filesystem::is_regular_file(binary, error))
            return binary;
    }
    return std::nullopt;
}

bool real_peers_required() {
    const char* value = std::getenv("KESTRELON_REQUIRE_REAL_PEERS");
    return value != nullptr && std::string(value) == "1";
}

ScopedVariable::ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedVariable::~ScopedVariable() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string base64url_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        accumulator = (accumulator << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text.push_back(kAlphabet[(accumulator >> bits) & 0x3F]);
        }
    }
    if (bits > 0)
        text.push_back(kAlphabet[(accumulator << (6 - bits)) & 0x3F]);
    return text;
}

}  // namespace kestrelon::test_support

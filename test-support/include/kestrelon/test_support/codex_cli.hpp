#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::test_support {

// The native executable that the pinned npm package of the Codex CLI carries under `npm_prefix`,
// whatever its target triple; nothing when the package is not installed.
std::optional<std::filesystem::path> npm_codex_binary(const std::filesystem::path& npm_prefix);

// CI sets KESTRELON_REQUIRE_REAL_PEERS=1 so that a missing real peer fails the tests that need it
// instead of skipping them.
bool real_peers_required();

// Sets (or, with no value, clears) one variable of this process for the length of a test. Children
// inherit the process environment, so this is how a test keeps a real CLI away from the machine
// user's own sign-in.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> value);
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// base64url without padding, for building sign-in tokens in tests.
std::string base64url_encode(std::string_view bytes);

}  // namespace kestrelon::test_support

#pragma once

#include <string>

namespace kestrelon::engine {

// The ChatGPT account behind the current Codex sign-in, as the sign-in token's claims name it.
// Everything the Codex provider keeps between collections belongs to one such identity.
struct CodexAccountIdentity {
    std::string account_id;
    std::string user_id;

    bool operator==(const CodexAccountIdentity&) const = default;
};

}  // namespace kestrelon::engine

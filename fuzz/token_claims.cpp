// A sign-in token as getAuthStatus hands it over, read for its claims the way the sign-in step
// reads them: the claims object, the auth claims inside it and the account and user ids.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kestrelon/codex_app_server/token_claims.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto claims = kestrelon::codex::decode_token_claims(kestrelon::fuzz::as_text(data, size));
    if (!claims || !claims->is_object())
        return 0;
    const auto auth = claims->find("https://api.openai.com/auth");
    if (auth == claims->end() || !auth->is_object())
        return 0;
    for (const char* key : {"chatgpt_account_id", "account_id", "chatgpt_user_id", "user_id"}) {
        const auto found = auth->find(key);
        if (found != auth->end() && found->is_string())
            (void)found->get_ref<const std::string&>().size();
    }
    return 0;
}

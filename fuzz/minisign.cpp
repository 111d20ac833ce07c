// Minisign public keys and signature files as the updater settings and the manifest give them (the
// Base64 text of the whole file). An input of two lines is also read as a key and a signature and
// checked against a fixed digest, which must never verify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "kestrelon/app_update/minisign.hpp"

using namespace kestrelon::app_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kestrelon::fuzz::as_text(data, size);
    (void)read_minisign_public_key(text);
    (void)read_minisign_signature(text);

    const auto line_feed = text.find('\n');
    if (line_feed == std::string_view::npos)
        return 0;
    const auto key = read_minisign_public_key(text.substr(0, line_feed));
    const auto signature = read_minisign_signature(text.substr(line_feed + 1));
    if (!key || !signature)
        return 0;
    // Forging an Ed25519 signature over this digest is out of the fuzzer's reach; a "yes" would
    // mean the check itself is broken.
    if (verify_minisign(*key, *signature, Blake2b512{}))
        std::abort();
    return 0;
}

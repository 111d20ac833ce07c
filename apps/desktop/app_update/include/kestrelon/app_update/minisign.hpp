#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelon::app_update {

using KeyId = std::array<std::uint8_t, 8>;
using Blake2b512 = std::array<std::uint8_t, 64>;

// A minisign public key: "Ed", the key id and the Ed25519 key.
struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A minisign signature file: the algorithm ("ED" prehashed, or the legacy "Ed"), the signing key's
// id, the signature, the trusted comment and the signature over signature and trusted comment.
struct MinisignSignature {
    std::string algorithm;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Both read the Base64 text of the whole file, as the updater settings and the manifest give them.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view base64_file);
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view base64_file);

// The Base64 text of a whole key or signature file, the form the two readers take.
std::string minisign_file_base64(std::string_view file_text);

// BLAKE2b-512 over a package that arrives in pieces, so it never has to be whole in memory.
class Blake2bStream {
public:
    Blake2bStream();
    void update(std::string_view bytes);
    Blake2b512 finish();

private:
    alignas(64) std::array<unsigned char, 384> state_{};
};

// Checks a prehashed ("ED") signature of the package whose BLAKE2b-512 is `digest`: the key ids
// must match, the signature must verify over the digest, and the global signature over signature
// and trusted comment. Legacy "Ed" signatures (over the whole file in memory) are refused.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const Blake2b512& digest);

// The same for a file, read in pieces.
std::expected<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                      std::string_view public_key_base64,
                                                      std::string_view signature_base64);

}  // namespace kestrelon::app_update

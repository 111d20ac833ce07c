/*
 * Reads minisign public keys and signatures that arrive as Base64 of the whole text file, and
 * checks a file on disk against them with libsodium. Both readers peel two layers of Base64, the
 * outer one around the file and the inner one on its data lines, and copy the result into
 * fixed-size fields. verify_minisign_file parses key and signature first, then streams the file
 * through Blake2bStream and hands the 64-byte digest to verify_minisign. That function checks the
 * signature over the digest and then the one over the trusted comment. Failures come back as text
 * in std::expected, so a file counts as verified only when the result holds a value.
 */
#include "kestrelon/app_update/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "kestrelon/platform/line_splitter.hpp"

namespace kestrelon::app_update {
namespace {

// Blake2bStream casts its state_ bytes to this libsodium type; the build stops if the type ever
// needs more than 384 bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The buffer starts as long as the text, which is enough because four Base64 characters give at
// most three bytes, and is then cut to the decoded length. No characters to ignore and no end
// pointer are passed, so a stray character, even a line break, fails the whole decode. `what`
// names the input in the error text.
std::expected<std::string, std::string> decode_base64(std::string_view text, std::string_view what) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(std::string(what) + " is not valid Base64");
    bytes.resize(length);
    return bytes;
}

// Walks the id from its last byte to its first: the bytes 01 02 03 04 05 06 07 08 print as
// 0807060504030201.
std::string hex_of(const KeyId& id) {
    // minisign shows key ids as the little-endian number they are.
    std::string text;
    // Two hex digits and the terminating zero that snprintf writes.
    char digits[3];
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(digits, sizeof digits, "%02X", *it);
        text += digits;
    }
    return text;
}

}  // namespace

std::string minisign_file_base64(std::string_view file_text) {
    // The encoded length counts a terminating zero: 3 input bytes need a buffer of 5. The resize
    // below cuts at that zero and leaves the 4 characters.
    std::string text(sodium_base64_encoded_len(file_text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(file_text.data()),
                      file_text.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
}

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view base64_file) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        return std::unexpected(std::string("the signature library could not start"));
    auto file = decode_base64(base64_file, "the public key");
    if (!file)
        return std::unexpected(file.error());
    const auto lines = platform::text_lines(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("the public key is not a minisign public-key file"));
    auto bytes = decode_base64(lines[1], "the public key");
    if (!bytes)
        return std::unexpected(bytes.error());
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The fixed offsets copied below
    // rely on this length.
    if (bytes->size() != 42 || !bytes->starts_with("Ed"))
        return std::unexpected(std::string("the public key is not a minisign Ed25519 key"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view base64_file) {
    if (sodium_init() < 0)
        return std::unexpected(std::string("the signature library could not start"));
    auto file = decode_base64(base64_file, "the signature");
    if (!file)
        return std::unexpected(file.error());
    const auto lines = platform::text_lines(*file);
    // The line count is tested first, because the other two tests index into the lines. Expected
    // are the untrusted comment, the signature, the trusted comment and the signature over that
    // comment.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the signature is not a complete minisign signature file"));
    auto bytes = decode_base64(lines[1], "the signature");
    if (!bytes)
        return std::unexpected(bytes.error());
    // 2 bytes of algorithm, 8 of key id and 64 of signature. The algorithm is stored as read;
    // verify_minisign decides whether it is accepted.
    if (bytes->size() != 74)
        return std::unexpected(std::string("the signature has the wrong length"));
    auto global = decode_base64(lines[3], "the signature's trusted comment signature");
    if (!global)
        return std::unexpected(global.error());
    if (global->size() != 64)
        return std::unexpected(std::string("the signature's trusted comment signature has the wrong length"));
    MinisignSignature signature;
    signature.algorithm = bytes->substr(0, 2);
    std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
    // The prefix is cut off because the signature over the comment covers only the text after it.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

Blake2bStream::Blake2bStream() {
    // Only picks the fastest implementation; the hash works without it.
    [[maybe_unused]] const int ready = sodium_init();
    // No key is used, and the 64 must equal the size of the digest that finish() asks for: BLAKE2b
    // mixes the output length into the hash.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void Blake2bStream::update(std::string_view bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the stream. The libsodium state is spent after the final call, so one object gives one
// digest and takes no further updates.
Blake2b512 Blake2bStream::finish() {
    Blake2b512 digest{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest.data(),
                             digest.size());
    return digest;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const Blake2b512& digest) {
    // A legacy signature covers the file's own bytes, and only the digest is at hand here, so it
    // could not be checked.
    if (signature.algorithm == "Ed")
        return std::unexpected(std::string(
            "the package has a legacy signature; releases must be signed prehashed (minisign's default)"));
    if (signature.algorithm != "ED")
        return std::unexpected(std::string("the signature uses an unknown algorithm"));
    // Matching ids prove nothing by themselves, as neither signature below covers the id. The
    // comparison gives a wrong key a clearer message than a failed signature check would.
    if (signature.key_id != key.key_id)
        return std::unexpected("the package was signed with another key (key id " + hex_of(signature.key_id) +
                               ", expected " + hex_of(key.key_id) + ")");
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the package's signature does not verify"));
    // The second signature covers the 64 raw signature bytes followed by the comment, in this
    // order. That ties the comment to this one signature, so it cannot be carried over from
    // another release.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the signature's trusted comment does not verify"));
    return {};
}

std::expected<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                      std::string_view public_key_base64,
                                                      std::string_view signature_base64) {
    auto key = read_minisign_public_key(public_key_base64);
    if (!key)
        return std::unexpected(key.error());
    auto signature = read_minisign_signature(signature_base64);
    if (!signature)
        return std::unexpected(signature.error());
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected("could not open " + file.string());
    Blake2bStream hash;
    std::vector<char> buffer(1 << 20);
    // The last read usually comes up short and sets the fail bit, yet its bytes still count, so
    // they are hashed before the loop tests the stream again. A file of 2.5 MiB gives two full
    // blocks and one of 524288 bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The end of the file also sets the fail bit, so only the bad bit tells a read error. Without
    // this test a half-read file would be reported as having a wrong signature.
    if (in.bad())
        return std::unexpected("could not read " + file.string());
    return verify_minisign(*key, *signature, hash.finish());
}

}  // namespace kestrelon::app_update

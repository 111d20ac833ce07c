// The updater's check of a downloaded package, from the file: one pass computing SHA-256 and
// BLAKE2b-512, then the minisign signature over the BLAKE2b digest, as the install does.
//
//   kestrelon-update-verify <package> <public-key file> <minisig file> <sha256 hex>
//
// Exit 0 when the package is intact and signed by the key; 1 with the reason otherwise.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrelon/app_update/minisign.hpp"

namespace {

std::string base64_of_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <package> <public-key file> <minisig file> <sha256 hex>\n", argv[0]);
        return 2;
    }
    using namespace kestrelon::app_update;
    auto key = read_minisign_public_key(base64_of_file(argv[2]));
    auto signature = read_minisign_signature(base64_of_file(argv[3]));
    if (!key || !signature) {
        std::fprintf(stderr, "%s\n", (!key ? key.error() : signature.error()).c_str());
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    Blake2bStream blake2b;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        EVP_DigestUpdate(sha, buffer.data(), got);
        blake2b.update(std::string_view(buffer.data(), got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, digest, &length);
    EVP_MD_CTX_free(sha);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    if (hex != argv[4]) {
        std::fprintf(stderr, "the package's SHA-256 does not match\n");
        return 1;
    }
    if (auto verified = verify_minisign(*key, *signature, blake2b.finish()); !verified) {
        std::fprintf(stderr, "%s\n", verified.error().c_str());
        return 1;
    }
    return 0;
}

#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/process.hpp"

namespace kestrelon::app_update::testing {

// The real minisign program, for signing test packages as a release is signed.
inline std::string run_minisign(const std::vector<std::string>& arguments) {
    platform::ProcessSpec request{.program = "/usr/bin/minisign",
                               .arguments = arguments,
                               .stdout_mode = platform::StreamMode::Pipe,
                               .stderr_mode = platform::StreamMode::Pipe};
    auto output = platform::system_process_runner().run(request, {.deadline = std::chrono::seconds(20)});
    if (!output)
        throw std::runtime_error("minisign did not start: " + output.error().message);
    if (output->status.code != 0)
        throw std::runtime_error("minisign failed: " + output->stderr_text);
    return output->stdout_text;
}

inline std::string read_file(const std::filesystem::path& path) {
    auto text = platform::read_bounded(path, 1 << 20);
    if (!text)
        throw std::runtime_error("could not read " + path.string());
    return *text;
}

// A whole file of any size (a program for a test package).
inline std::string read_file_whole(const std::filesystem::path& path) {
    auto text = platform::read_bounded(path, std::size_t(1) << 30);
    if (!text)
        throw std::runtime_error("could not read " + path.string());
    return *text;
}

inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// The SHA-256 of `bytes` in lower-case hexadecimal, as release manifests and scripts write it.
inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// A throwaway key pair without a password, in `folder`.
struct MinisignKeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKeyPair generate(const std::filesystem::path& folder, const std::string& name) {
        MinisignKeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
        run_minisign({"-G", "-W", "-p", pair.public_file.string(), "-s", pair.secret_file.string()});
        return pair;
    }

    // The Base64 text of the public-key file, as the updater settings hold it.
    std::string public_base64() const { return base64(read_file(public_file)); }

    // Signs `file` and answers the Base64 text of its signature file, as the manifest carries it.
    std::string sign(const std::filesystem::path& file, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments{"-S", "-s", secret_file.string(), "-m", file.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        run_minisign(arguments);
        return base64(read_file(file.string() + ".minisig"));
    }
};

}  // namespace kestrelon::app_update::testing

/*
 * Tests signature verification against keys and signatures made by the real minisign program. Each
 * row prepares a key and a signature for its own copy of one package, optionally damages
 * something, and names the error it expects. The fixture is built once and shared, so rows work on
 * copies and leave its package alone. A last test checks that the streaming hash does not depend
 * on how its input is cut.
 */
#include "kestrelon/app_update/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kestrelon/test_support/temp_dir.hpp"
#include "minisign_tool.hpp"

using namespace kestrelon::app_update;
using kestrelon::app_update::testing::base64;
using kestrelon::app_update::testing::MinisignKeyPair;
using kestrelon::app_update::testing::read_file;
using kestrelon::test_support::TempDir;

namespace {

// Shared by every row: key generation and signing by the real program.
class MinisignFixture {
public:
    // Must stay the first member: the key pairs and the package below are created inside this
    // folder during initialisation.
    TempDir dir;
    MinisignKeyPair release = MinisignKeyPair::generate(dir.path(), "release");
    MinisignKeyPair other = MinisignKeyPair::generate(dir.path(), "other");
    // Large enough that a change can sit deep inside the file, away from both ends.
    std::filesystem::path package = dir.write("kestrelon.tar.gz", std::string(300'000, 'k') + "end");

    // Built on first use and kept until the test program ends, so the keys are generated once and
    // not for every row.
    static MinisignFixture& get() {
        static MinisignFixture fixture;
        return fixture;
    }
};

struct VerifyCase {
    const char* name;
    // Answers {public key Base64, signature Base64}; may change the package's copy it is given.
    std::function<std::pair<std::string, std::string>(MinisignFixture&, const std::filesystem::path&)>
        prepare;
    // A fragment of the expected message, not the whole text.
    const char* error;  // empty: verifies
    friend void PrintTo(const VerifyCase& row, std::ostream* out) { *out << row.name; }
};

class MinisignVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(MinisignVerify, AcceptsOnlyAnIntactPrehashedReleaseSignature) {
    MinisignFixture& f = MinisignFixture::get();
    TempDir own;
    // A fresh copy in a folder of its own, because a row may alter the package, and signing leaves
    // a signature file beside it.
    const auto copy = own.path() / "package.tar.gz";
    std::filesystem::copy_file(f.package, copy);
    const auto [key, signature] = GetParam().prepare(f, copy);
    const auto verified = verify_minisign_file(copy, key, signature);
    // An empty expectation marks the row that must verify; the others go on to the failure checks.
    if (std::string(GetParam().error).empty()) {
        EXPECT_TRUE(verified) << verified.error();
        return;
    }
    ASSERT_FALSE(verified);
    // The fragment ties the failure to its cause; a row refused for some other reason would not
    // pass.
    EXPECT_NE(verified.error().find(GetParam().error), std::string::npos) << verified.error();
}

// Lines count from zero, and the line must exist. For "a\nb\nc" and index 1, start is 2 and end is
// 3, so just the "b" is replaced and its newline stays. On a last line without a newline, end is
// npos and the rest of the text is replaced.
std::string replace_line(std::string text, std::size_t index, const std::string& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    const auto end = text.find('\n', start);
    return text.replace(start, end - start, line);
}

// Rows that edit the signature need its plain text, which signing has written next to the package;
// they encode it again with base64 afterwards.
std::string signature_file(const std::filesystem::path& copy) {
    return read_file(copy.string() + ".minisig");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MinisignVerify,
    ::testing::Values(
        VerifyCase{"Good",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       return std::pair{f.release.public_base64(), f.release.sign(copy)};
                   },
                   ""},
        VerifyCase{"ByteChanged",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       // Signed before the change, so the signature is genuine and only the
                       // package differs from what was signed.
                       auto signature = f.release.sign(copy);
                       std::string bytes = read_file(copy);
                       // Flips one bit near the middle and turns a "k" into a "j"; the length
                       // stays the same, so only the digest can reveal it.
                       bytes[150'000] ^= 1;
                       kestrelon::platform::replace_file_atomically(copy, bytes).value();
                       return std::pair{f.release.public_base64(), signature};
                   },
                   "does not verify"},
        VerifyCase{"OtherKey",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       // A valid signature by the wrong key must be reported as such, not as a
                       // damaged package.
                       return std::pair{f.release.public_base64(), f.other.sign(copy)};
                   },
                   "signed with another key"},
        VerifyCase{"Legacy",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       // The -l option makes minisign sign the file itself instead of its hash.
                       // The signature is genuine, yet this form has to be refused.
                       return std::pair{f.release.public_base64(), f.release.sign(copy, {"-l"})};
                   },
                   "legacy signature"},
        VerifyCase{"AlteredTrustedComment",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       f.release.sign(copy, {"-t", "version 0.1.30"});
                       const std::string altered =
                           replace_line(signature_file(copy), 2, "trusted comment: version 9.9.9");
                       return std::pair{f.release.public_base64(), base64(altered)};
                   },
                   "trusted comment does not verify"},
        VerifyCase{"TruncatedSignature",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       f.release.sign(copy);
                       const std::string whole = signature_file(copy);
                       // Half the file loses its closing lines, while the outer Base64 is still
                       // valid; the parser has to notice the missing part.
                       return std::pair{f.release.public_base64(), base64(whole.substr(0, whole.size() / 2))};
                   },
                   "not a complete minisign signature file"},
        VerifyCase{"ShortSignatureLine",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       f.release.sign(copy);
                       // Valid Base64 of 70 bytes, where a minisign signature line holds 74: two
                       // for the algorithm, eight for the key id and 64 for the signature.
                       // Decoding succeeds, so the length check is what gets tested.
                       const std::string cut =
                           replace_line(signature_file(copy), 1, base64(std::string(70, 'x')));
                       return std::pair{f.release.public_base64(), base64(cut)};
                   },
                   "wrong length"},
        VerifyCase{"SignatureNotBase64",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       f.release.sign(copy);
                       return std::pair{f.release.public_base64(), std::string("not base64!")};
                   },
                   "not valid Base64"},
        VerifyCase{"BadKey",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       // The outer Base64 is valid and the signature is good, so the refusal must
                       // come from the key file's contents.
                       return std::pair{base64("untrusted comment: x\nRWQ=\n"), f.release.sign(copy)};
                   },
                   "not a minisign Ed25519 key"},
        VerifyCase{"KeyNotBase64",
                   [](MinisignFixture& f, const std::filesystem::path& copy) {
                       // Expects the same text as the bad signature row, but here the signature is
                       // genuine and the key is at fault.
                       return std::pair{std::string("%%%"), f.release.sign(copy)};
                   },
                   "not valid Base64"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Blake2bStream, GivesTheSameDigestWhateverThePieces) {
    Blake2bStream whole;
    whole.update("hello, release");
    Blake2bStream pieces;
    pieces.update("hello");
    // An empty piece must leave the digest unchanged.
    pieces.update("");
    pieces.update(", release");
    EXPECT_EQ(whole.finish(), pieces.finish());
}

}  // namespace

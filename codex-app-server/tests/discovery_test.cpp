/*
 * Checks how a Codex executable is found, judged and chosen, from the candidate list to the
 * version probe. Helpers build npm trees, ELF headers, scripts and links in a temporary folder,
 * and table rows feed them to discovery, the header checks and the text helpers. The probe tests
 * put candidates on PATH in a known order and run them through a scripted runner with a fake
 * clock, or as real children. They then read the process-wide discovery record, which a later
 * probe replaces, so a test reads it after its own probe.
 */
#include "kestrelon/codex_app_server/discovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::codex {

// Readable failure messages for candidate lists.
void PrintTo(const CodexCandidate& candidate, std::ostream* out) {
    *out << candidate.path;
}

}  // namespace kestrelon::codex

namespace {

namespace fs = std::filesystem;
using kestrelon::codex::CodexCandidate;
using kestrelon::codex::DiscoveryPlaces;
using kestrelon::codex::ProbeOptions;
using kestrelon::platform::ChildProcess;
using kestrelon::platform::Environment;
using kestrelon::platform::Error;
using kestrelon::platform::ErrorKind;
using kestrelon::platform::ExitStatus;
using kestrelon::platform::ProcessRunner;
using kestrelon::platform::ProcessSpec;
using kestrelon::platform::Result;
using kestrelon::platform::RunOptions;
using kestrelon::platform::RunOutput;
using kestrelon::platform::UniqueFd;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::TempDir;
using nlohmann::json;

// Table rows print as their names when a check fails.
template <typename Row>
requires requires(const Row& row) {
    // Having a name member is all a type needs to match, so one printer serves the row structs of
    // all the tables here. Without it GoogleTest would print a row as raw bytes.
    row.name;
}
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Owner write is included, so a later write to the same path can truncate and refill the file.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr const char* kTriple = "x86_64-unknown-linux-musl";

// The start of an ELF file: enough for the executable check, not enough to run.
std::string elf_header(unsigned char type = 2, unsigned char byte_order = 1) {
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one. The explicit length of 4 fixes how many bytes are taken.
    std::string bytes = std::string(
                            "\x7f"
                            "ELF",
                            4) +
                        '\x02' + static_cast<char>(byte_order) + '\x01';
    // Seven bytes are set so far. Filling up to 16 places the two type bytes at offsets 16 and 17,
    // where an ELF header keeps them.
    bytes.resize(16, '\0');
    // The type is a 16-bit field in the file's own byte order: type 2 becomes 02 00 when
    // byte_order is 1 and 00 02 otherwise. A reader that ignored the order would see 512 in place
    // of 2.
    if (byte_order == 1)
        bytes += {static_cast<char>(type), '\0'};
    else
        bytes += {'\0', static_cast<char>(type)};
    // 64 bytes is the size of a 64-bit ELF header. There are no program headers behind it, so the
    // system has nothing to load.
    bytes.resize(64, '\0');
    return bytes;
}

// Creates the parent folders, replaces any earlier contents and returns the path, so a table row
// can build its file and hand it on in one expression.
fs::path write_file(const fs::path& path, const std::string& contents, fs::perms perms = kExecutable) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    // Permissions come last because some rows ask for a file without owner write, which could not
    // be opened for writing afterwards. The temporary stream is already closed here, so the
    // contents are on the file before anyone runs it.
    fs::permissions(path, perms);
    return path;
}

fs::path write_elf(const fs::path& path) {
    return write_file(path, elf_header());
}

// The result carries the execute bits and can be run through its #! line, yet it does not start
// with the ELF bytes. That makes it the standard example of a runnable file that is not a native
// executable.
fs::path write_script(const fs::path& path, const std::string& body = "exit 0\n") {
    return write_file(path, "#!/bin/sh\n" + body);
}

// Gives a real system program the name of a candidate, so a probe can start it and get a true exit
// code. The permissions are set explicitly and do not depend on those of the source file.
fs::path copy_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, kExecutable);
    return to;
}

// The link comes first and the target second, the reverse of create_symlink. A relative target is
// stored as given and resolved from the folder of the link, so ../lib from prefix/bin means
// prefix/lib.
void symlink_to(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// npm may put the platform package inside the main package's own node_modules (Nested) or next to
// the main package in the shared @openai folder (Beside). Discovery has to handle both.
enum class NativePlace { Nested, Beside };

// Lays out an npm installation of Codex under `node_modules` as npm does: the main package with its
// launcher script and the platform package carrying the native executable, which is returned.
fs::path install_npm_codex(const fs::path& node_modules, NativePlace place,
                           const std::string& package = "codex-linux-x64",
                           const std::string& triple = kTriple) {
    // The launcher is a script and so can never be a candidate itself; it only marks the package
    // from which the native executable is found.
    write_file(node_modules / "@openai/codex/bin/codex.js", "#!/usr/bin/env node\n");
    // With the default package, Nested gives @openai/codex/node_modules/@openai/codex-linux-x64
    // and Beside gives @openai/codex-linux-x64, both below node_modules.
    const auto root = place == NativePlace::Nested
                          ? node_modules / "@openai/codex/node_modules/@openai" / package
                          : node_modules / "@openai" / package;
    return write_elf(root / "vendor" / triple / "bin/codex");
}

// A runner for discovery that has no npm to ask: any use of it is a fault.
class UnusedRunner final : public ProcessRunner {
public:
    // ADD_FAILURE marks the test as failed without ending it, and the error returned lets
    // discovery carry on to its normal end. The test then still reports its candidate list.
    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& command) override {
        ADD_FAILURE() << "unexpected start of " << command.program;
        return std::unexpected(Error{ErrorKind::Io, "no runner"});
    }
    Result<RunOutput> run(const ProcessSpec& command, const RunOptions&) override {
        ADD_FAILURE() << "unexpected run of " << command.program;
        return std::unexpected(Error{ErrorKind::Io, "no runner"});
    }
};

// Keeps the order given, since the comparisons with discovery results are comparisons of order as
// well as content.
std::vector<CodexCandidate> candidates(std::initializer_list<fs::path> paths) {
    std::vector<CodexCandidate> list;
    for (const auto& path : paths)
        list.push_back(CodexCandidate{path});
    return list;
}

// The default places hold an empty list of npm prefixes, so what is installed on the machine
// running the tests cannot enter the result. Because the runner fails the test on use, callers
// must not put an npm program in an absolute PATH folder.
std::vector<CodexCandidate> discover(const Environment& environment, const DiscoveryPlaces& places = {{}}) {
    UnusedRunner runner;
    return kestrelon::codex::discover_codex_candidates(environment, runner, places);
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(CodexDiscovery, ListsEveryKindOfPlaceInOrderAndEachPathOnce) {
    TempDir temp;
    const auto& t = temp.path();
    const auto home = t / "home";
    const auto explicit_binary = write_elf(t / "explicit/codex");
    // This file is a proper executable, so leaving it out of the result can only come from the
    // relative spelling of its PATH entry.
    write_elf(t / "relative/codex");
    const auto path_binary = write_elf(t / "bin1/codex");
    // Reachable in two ways: through the launcher link in global/bin on PATH, and through the
    // prefix t/global passed as a place. It must appear once, at the earlier PATH position.
    const auto global_native = install_npm_codex(t / "global/lib/node_modules", NativePlace::Beside);
    symlink_to(t / "global/bin/codex", "../lib/node_modules/@openai/codex/bin/codex.js");
    // Lies below the packages folder as well, so the package scan meets it again after it was
    // listed as the standalone installation.
    const auto standalone = write_elf(home / ".codex/packages/standalone/current/bin/codex");
    const auto scanned = write_elf(home / ".codex/packages/other/1.0/bin/codex");
    // No bin, vendor or resources folder stands above this file, so the scan must leave it out
    // although it is a valid executable.
    write_elf(home / ".codex/packages/loose/codex");
    const auto npm_global_native =
        install_npm_codex(home / ".npm-global/lib/node_modules", NativePlace::Nested);
    const auto local_native = install_npm_codex(t / "local/node_modules", NativePlace::Beside);

    // An empty and a relative entry would both reach files through the current folder; neither
    // may contribute. The relative one names a folder that really holds an executable.
    const auto relative = fs::relative(t / "relative", fs::current_path()).string();
    // PATH ends with the folder of the explicit binary. That path is already in the list from
    // CODEX_BINARY and must not be added again at the end.
    Environment environment({
        {"CODEX_BINARY", explicit_binary.string()},
        {"HOME", home.string()},
        {"PATH", ":" + relative + ":" + (t / "bin1").string() + ":" + (t / "global/bin").string() + ":" +
                     (t / "explicit").string()},
    });
    const auto found = discover(environment, DiscoveryPlaces{{t / "global", t / "local"}});

    // The order is the contract, since the probe tries candidates from the front: CODEX_BINARY,
    // then PATH, the standalone package, the scanned packages, the npm folder under HOME, and the
    // remaining npm prefixes.
    EXPECT_EQ(found, candidates({explicit_binary, path_binary, global_native, standalone, scanned,
                                 npm_global_native, local_native}));
}

struct CodexBinaryRow {
    std::string name;
    // Builds the files below the folder and returns CODEX_BINARY's value and the expected list.
    std::function<std::pair<std::string, std::vector<fs::path>>(const fs::path&)> setup;
};

class CodexBinaryVariable : public testing::TestWithParam<CodexBinaryRow> {};

// The files are built by the row first, because CODEX_BINARY's value depends on the temporary
// folder. The environment holds no other variable, so anything found must have come from this one.
TEST_P(CodexBinaryVariable, ContributesOnlyANativeExecutable) {
    TempDir temp;
    const auto [value, expected] = GetParam().setup(temp.path());
    std::vector<CodexCandidate> expected_list;
    for (const auto& path : expected)
        expected_list.push_back(CodexCandidate{path});
    EXPECT_EQ(discover(Environment({{"CODEX_BINARY", value}})), expected_list);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CodexBinaryVariable,
    testing::Values(
        CodexBinaryRow{"EmptyIsIgnored",
                       [](const fs::path&) {
                           return std::pair{std::string(), std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"ElfIsTakenAsItIs",
                       [](const fs::path& t) {
                           const auto elf = write_elf(t / "tools/codex");
                           return std::pair{elf.string(), std::vector{elf}};
                       }},
        CodexBinaryRow{
            "RelativePathIsIgnored",
            [](const fs::path& t) {
                // The file exists and would be accepted under its absolute path; the relative
                // spelling alone rules it out.
                const auto elf = write_elf(t / "tools/codex");
                return std::pair{fs::relative(elf, fs::current_path()).string(), std::vector<fs::path>{}};
            }},
        CodexBinaryRow{"FolderGivesNothing",
                       [](const fs::path& t) {
                           // Folders usually carry execute bits, so the check has to look at the
                           // kind of file and not just at its permissions.
                           fs::create_directories(t / "tools/codex");
                           return std::pair{(t / "tools/codex").string(), std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"ElfWithoutExecuteBitGivesNothing",
                       [](const fs::path& t) {
                           // The header is valid and readable here, which leaves the absent
                           // execute bit as the one reason for refusal.
                           const auto elf =
                               write_file(t / "tools/codex", elf_header(), fs::perms::owner_read);
                           return std::pair{elf.string(), std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"LinkedLauncherLeadsToNativeOfItsPackage",
                       [](const fs::path& t) {
                           // The value leads through a link in prefix/bin to codex.js, and from
                           // there to the package that holds it. The expected path is the native
                           // executable, not the link and not the script.
                           const auto native =
                               install_npm_codex(t / "prefix/lib/node_modules", NativePlace::Beside);
                           symlink_to(t / "prefix/bin/codex",
                                      "../lib/node_modules/@openai/codex/bin/codex.js");
                           return std::pair{(t / "prefix/bin/codex").string(), std::vector{native}};
                       }},
        CodexBinaryRow{"LauncherScriptLeadsToNestedNative",
                       [](const fs::path& t) {
                           // Here CODEX_BINARY names the launcher itself, with no link in between,
                           // and the native executable sits inside the launcher's own package.
                           const auto native = install_npm_codex(t / "p/node_modules", NativePlace::Nested);
                           return std::pair{(t / "p/node_modules/@openai/codex/bin/codex.js").string(),
                                            std::vector{native}};
                       }},
        CodexBinaryRow{"LauncherWithoutNativeGivesNothing",
                       [](const fs::path& t) {
                           // Only the main package is laid out. A launcher that leads to no native
                           // executable must not be offered in its place.
                           write_file(t / "p/node_modules/@openai/codex/bin/codex.js",
                                      "#!/usr/bin/env node\n");
                           return std::pair{(t / "p/node_modules/@openai/codex/bin/codex.js").string(),
                                            std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"ScriptOutsideAnyPackageGivesNothing",
                       [](const fs::path& t) {
                           // A complete installation stands close by, but the script is in p/tools
                           // and not inside the package. The search must start from the script's
                           // own package and not wander into neighbouring folders.
                           install_npm_codex(t / "p/node_modules", NativePlace::Beside);
                           const auto script = write_script(t / "p/tools/codex");
                           return std::pair{script.string(), std::vector<fs::path>{}};
                       }}),
    [](const auto& row) { return row.param.name; });

struct NpmLayoutRow {
    std::string name;
    std::vector<std::string> natives;  // below the prefix; ELF files
    std::string expected;              // below the prefix; empty when nothing is found
};

class NpmPrefixLayout : public testing::TestWithParam<NpmLayoutRow> {};

// The result is compared as a whole list, so a prefix holding several executables must yield
// exactly one of them.
TEST_P(NpmPrefixLayout, YieldsTheFirstNativeExecutable) {
    TempDir temp;
    const auto prefix = temp.path() / "prefix";
    for (const auto& native : GetParam().natives)
        write_elf(prefix / native);
    // With an empty environment the prefix is the single source of candidates.
    const auto found = discover(Environment(), DiscoveryPlaces{{prefix}});
    if (GetParam().expected.empty())
        EXPECT_EQ(found, candidates({}));
    else
        EXPECT_EQ(found, candidates({prefix / GetParam().expected}));
}

// These paths are relative to a prefix, so a test can place them directly below it or behind lib/,
// as a global installation does.
const std::string kBesideX64 =
    "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
const std::string kNestedX64 =
    "node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/"
    "codex";
const std::string kNestedArm64 =
    "node_modules/@openai/codex/node_modules/@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/"
    "codex";

// The rows with two files fix the ranking. lib/node_modules goes before node_modules, and nested
// goes before beside. X64BeforeArm64 sets a nested arm64 file against an x64 file beside the
// package and expects x64, so the architecture outranks the placement. Among target folders the
// name decides: aarch64-unknown-linux-musl sorts before x86_64-unknown-linux-musl, even within the
// x64 package.
INSTANTIATE_TEST_SUITE_P(
    Rows, NpmPrefixLayout,
    testing::Values(
        NpmLayoutRow{"LocalInstall", {kBesideX64}, kBesideX64},
        NpmLayoutRow{"GlobalInstall", {"lib/" + kBesideX64}, "lib/" + kBesideX64},
        NpmLayoutRow{"GlobalBeforeLocal", {kBesideX64, "lib/" + kBesideX64}, "lib/" + kBesideX64},
        NpmLayoutRow{"NestedBeforeBeside", {kBesideX64, kNestedX64}, kNestedX64},
        NpmLayoutRow{"X64BeforeArm64", {kNestedArm64, kBesideX64}, kBesideX64},
        NpmLayoutRow{"Arm64WhenAlone", {kNestedArm64}, kNestedArm64},
        NpmLayoutRow{"AnyTargetTripleFolder",
                     {"node_modules/@openai/codex-linux-x64/vendor/some-new-triple/bin/codex"},
                     "node_modules/@openai/codex-linux-x64/vendor/some-new-triple/bin/codex"},
        NpmLayoutRow{
            "TripleFoldersInNameOrder",
            {kBesideX64, "node_modules/@openai/codex-linux-x64/vendor/aarch64-unknown-linux-musl/bin/codex"},
            "node_modules/@openai/codex-linux-x64/vendor/aarch64-unknown-linux-musl/bin/codex"},
        NpmLayoutRow{"OlderVendorLayout",
                     {"node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex"},
                     "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex"},
        NpmLayoutRow{"OtherPlatformPackageIgnored",
                     {"node_modules/@openai/codex-darwin-x64/vendor/x86_64-apple-darwin/bin/codex"},
                     ""}),
    [](const auto& row) { return row.param.name; });

TEST(CodexDiscovery, LauncherReachedThroughALinkedPrefixIsListedOnce) {
    TempDir temp;
    const auto& t = temp.path();
    // The files live under real-prefix, while both PATH and the place given to discovery go
    // through the link named prefix. Two different spellings of one executable would pass as two
    // candidates.
    install_npm_codex(t / "real-prefix/lib/node_modules", NativePlace::Beside);
    symlink_to(t / "real-prefix/bin/codex", "../lib/node_modules/@openai/codex/bin/codex.js");
    fs::create_directory_symlink(t / "real-prefix", t / "prefix");
    // The launcher is found in the linked folder and keeps that spelling, so the npm prefix step
    // reaching the same executable through the same link adds nothing.
    const auto found =
        discover(Environment({{"PATH", (t / "prefix/bin").string()}}), DiscoveryPlaces{{t / "prefix"}});
    // The expected path starts with prefix, not real-prefix: the linked folder is not replaced by
    // its target.
    EXPECT_EQ(found, candidates({t / "prefix/lib" / kBesideX64}));
}

TEST(CodexDiscovery, NpmNativeThatIsNotAnElfIsPassedOver) {
    TempDir temp;
    const auto prefix = temp.path() / "prefix";
    // The nested place is looked at first, so a script there shows that the search moves on to the
    // next place instead of giving up on the prefix.
    write_script(prefix / kNestedX64);
    const auto beside = write_elf(prefix / kBesideX64);
    EXPECT_EQ(discover(Environment(), DiscoveryPlaces{{prefix}}), candidates({beside}));
}

TEST(CodexDiscovery, PackageScanKeepsToItsDepthAndToShippedBinaryFolders) {
    TempDir temp;
    const auto packages = temp.path() / "home/.codex/packages";
    // The scan lists the start folder and six levels below it.
    const auto deepest = write_elf(packages / "1/2/3/4/5/bin/codex");
    // One folder deeper: bin is at level 7 here, so its file is not seen.
    write_elf(packages / "a/b/c/d/e/f/bin/codex");
    // A bin, vendor or resources folder must be among the file's five nearest ancestors.
    const auto fifth = write_elf(packages / "x/vendor/1/2/3/4/codex");
    // Now vendor is the sixth ancestor. The depth is still within the limit, so this file is
    // dropped by the ancestor rule alone.
    write_elf(packages / "vendor/1/2/3/4/5/codex");
    write_elf(packages / "z/codex");
    // In a bin folder at a small depth, and refused because it is a script.
    write_script(packages / "s/bin/codex");

    auto found = discover(Environment({{"HOME", (temp.path() / "home").string()}}));
    // This test is about which files are found, so both lists are brought into path order: the
    // path starting with 1 comes before the one starting with x.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(found, candidates({deepest, fifth}));
}

TEST(CodexDiscovery, PackageScanStopsAtSixtyFourPaths) {
    TempDir temp;
    const auto home = temp.path() / "home";
    // Six files more than the limit, each in a folder that qualifies, so nothing but the count can
    // hold them back.
    for (int index = 0; index < 70; ++index)
        write_elf(home / ".codex/packages" / ("p" + std::to_string(index)) / "bin/codex");
    const auto npm_native = install_npm_codex(home / ".npm-global/node_modules", NativePlace::Beside);

    const auto found = discover(Environment({{"HOME", home.string()}}));
    // The limit stops the scans only; the npm prefixes that come after are still looked at.
    ASSERT_EQ(found.size(), 65u);
    EXPECT_EQ(found.back().path, npm_native);
}

TEST(CodexDiscovery, HomeThatIsEmptyOrRelativeIsNotUsed) {
    TempDir temp;
    const auto relative_home = fs::relative(temp.path(), fs::current_path());
    // A real executable waits at the standalone place, so an empty result means that the home
    // folder was refused and not that there was nothing to find.
    write_elf(temp.path() / ".codex/packages/standalone/current/bin/codex");
    EXPECT_EQ(discover(Environment({{"HOME", relative_home.string()}})), candidates({}));
    // An empty HOME still wins over USERPROFILE, as on the platform the rule comes from.
    EXPECT_EQ(discover(Environment({{"HOME", ""}, {"USERPROFILE", temp.path().string()}})), candidates({}));
    // The counterpart of the two checks above: with HOME absent altogether, the same folder is
    // used through USERPROFILE and the file turns up.
    EXPECT_EQ(discover(Environment({{"USERPROFILE", temp.path().string()}})),
              candidates({temp.path() / ".codex/packages/standalone/current/bin/codex"}));
}

TEST(CodexDiscovery, AsksNpmForItsGlobalPrefixFromTheRootFolder) {
    TempDir temp;
    const auto& t = temp.path();
    const auto native = install_npm_codex(t / "npm-prefix/lib/node_modules", NativePlace::Beside);
    write_script(t / "npm-bin/npm", "pwd > \"$NPM_LOG\"\necho \"$@\" >> \"$NPM_LOG\"\necho '" +
                                        (t / "npm-prefix").string() + "'\n");
    Environment environment({{"PATH", (t / "npm-bin").string()}, {"NPM_LOG", (t / "npm.log").string()}});

    // The script has to run for real here, so the system runner takes the place of UnusedRunner.
    auto& runner = kestrelon::platform::system_process_runner();
    EXPECT_EQ(kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{}}),
              candidates({native}));
    // The log has two lines, in the order the script wrote them: the working folder, then the
    // arguments joined by a space.
    std::ifstream log(t / "npm.log");
    std::string folder, arguments;
    std::getline(log, folder);
    std::getline(log, arguments);
    EXPECT_EQ(folder, "/");
    EXPECT_EQ(arguments, "prefix -g");
}

TEST(CodexDiscovery, FailingOrSilentNpmOnlyDropsItsPrefix) {
    TempDir temp;
    const auto& t = temp.path();
    const auto fallback = install_npm_codex(t / "fixed/node_modules", NativePlace::Beside);
    auto& runner = kestrelon::platform::system_process_runner();
    // Three ways for npm to give no usable prefix: a failing exit code, an answer that is not an
    // absolute path, and success without output. In each case the fixed prefix must still be
    // searched.
    for (const std::string body : {"exit 1\n", "echo relative/prefix\n", "exit 0\n"}) {
        SCOPED_TRACE(body);
        write_script(t / "npm-bin/npm", body);
        Environment environment({{"PATH", (t / "npm-bin").string()}});
        EXPECT_EQ(
            kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{t / "fixed"}}),
            candidates({fallback}));
    }
}

TEST(CodexDiscovery, NpmInARelativePathEntryIsNeverRun) {
    TempDir temp;
    write_script(temp.path() / "npm-bin/npm", "echo /\n");
    // Joined with two colons below, this gives one relative and two empty entries, none of which
    // may be used to find npm.
    const auto relative = fs::relative(temp.path() / "npm-bin", fs::current_path()).string();
    // UnusedRunner fails the test if npm is started.
    EXPECT_EQ(discover(Environment({{"PATH", relative + "::"}})), candidates({}));
}

#ifdef KESTRELON_TEST_NPM_PREFIX
TEST(CodexDiscovery, FindsTheRealNpmPackageThroughItsLauncherLink) {
    const fs::path prefix = KESTRELON_TEST_NPM_PREFIX;
    const auto native = prefix / "node_modules/@openai/codex-linux-x64/vendor" / kTriple / "bin/codex";
    // The package is an optional part of the setup, so its absence skips the test.
    if (!fs::exists(native))
        GTEST_SKIP() << "the Codex npm package is not installed under " << prefix;
    // npm places links to launchers in node_modules/.bin, so this goes the full way from a link on
    // PATH over the script to the native file of a real installation.
    const auto found = discover(Environment({{"PATH", (prefix / "node_modules/.bin").string()}}));
    EXPECT_EQ(found, candidates({native}));
}
#endif

// ---------------------------------------------------------------------------------------------
// Executable check

struct ExecutableRow {
    std::string name;
    // Builds the file below the given folder and returns the path to check; the path may
    // deliberately lead to nothing.
    std::function<fs::path(const fs::path&)> make;
    bool expected;
};

class ConsoleExecutable : public testing::TestWithParam<ExecutableRow> {};

// The check returns a plain bool, so an absent file, a broken link or an empty path must come out
// as false and not as an exception.
TEST_P(ConsoleExecutable, AcceptsOnlyElfExecutablesWithAnExecuteBit) {
    TempDir temp;
    EXPECT_EQ(kestrelon::codex::is_console_executable(GetParam().make(temp.path())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConsoleExecutable,
    testing::Values(
        ExecutableRow{"RealProgram", [](const fs::path& t) { return copy_program("/bin/true", t / "codex"); },
                      true},
        ExecutableRow{"ExecutableType",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(2)); }, true},
        ExecutableRow{"PositionIndependentType",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(3)); }, true},
        ExecutableRow{"BigEndianExecutable",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(2, 2)); }, true},
        ExecutableRow{"ExecuteBitForOthersOnly",
                      [](const fs::path& t) {
                          // The owner, who runs this test, has no execute bit on the file.
                          // Acceptance shows that any of the three execute bits is enough, and
                          // that the check does not ask whether this user may run it.
                          return write_file(t / "codex", elf_header(),
                                            fs::perms::owner_read | fs::perms::others_exec);
                      },
                      true},
        ExecutableRow{"LinkToExecutable",
                      [](const fs::path& t) {
                          // The check follows the link and judges the file behind it.
                          write_elf(t / "real/codex");
                          symlink_to(t / "codex", t / "real/codex");
                          return t / "codex";
                      },
                      true},
        ExecutableRow{"NoExecuteBit",
                      [](const fs::path& t) {
                          return write_file(t / "codex", elf_header(),
                                            fs::perms::owner_read | fs::perms::owner_write);
                      },
                      false},
        ExecutableRow{"RelocatableObject",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header(1)); }, false},
        ExecutableRow{"CoreDump", [](const fs::path& t) { return write_file(t / "codex", elf_header(4)); },
                      false},
        ExecutableRow{"ShorterThanItsHeader",
                      [](const fs::path& t) { return write_file(t / "codex", elf_header().substr(0, 17)); },
                      false},
        ExecutableRow{"EmptyFile", [](const fs::path& t) { return write_file(t / "codex", ""); }, false},
        ExecutableRow{"ShellScript", [](const fs::path& t) { return write_script(t / "codex"); }, false},
        ExecutableRow{
            "WindowsImage",
            [](const fs::path& t) { return write_file(t / "codex", "MZ" + std::string(200, '\0')); }, false},
        ExecutableRow{"Folder",
                      [](const fs::path& t) {
                          // The execute bit is set explicitly, so the refusal rests on this being
                          // a folder.
                          fs::create_directories(t / "codex");
                          fs::permissions(t / "codex", fs::perms::owner_all);
                          return t / "codex";
                      },
                      false},
        ExecutableRow{"DanglingLink",
                      [](const fs::path& t) {
                          symlink_to(t / "codex", t / "missing");
                          return t / "codex";
                      },
                      false},
        ExecutableRow{"Missing", [](const fs::path& t) { return t / "codex"; }, false},
        ExecutableRow{"EmptyPath", [](const fs::path&) { return fs::path(); }, false},
        ExecutableRow{"Fifo",
                      [](const fs::path& t) {
                          ::mkfifo((t / "codex").c_str(), 0755);
                          // The pipe has execute bits and no writer. An ordinary open for reading
                          // would wait for one forever, so the check must turn it away without
                          // getting stuck.
                          return t / "codex";
                      },
                      false}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// Windows console image

struct PeRow {
    std::string name;
    // Alters a valid image in place, so each row differs from an accepted file in the one respect
    // it names.
    std::function<void(std::vector<unsigned char>&)> change;
    bool expected;
};

// Writes the low byte first, as PE files require: 0x20b is stored as 0b 02. The caller must keep
// at + 1 inside the vector, since the index is not checked.
void put16(std::vector<unsigned char>& bytes, std::size_t at, unsigned value) {
    bytes[at] = static_cast<unsigned char>(value & 0xff);
    bytes[at + 1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

// Low half first, so 128 at offset 60 becomes 80 00 00 00.
void put32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, value & 0xffff);
    put16(bytes, at + 2, value >> 16);
}

// Lies beyond the 64 bytes of the DOS header, leaving a gap that the LowestHeaderOffset row can
// cut out.
constexpr std::size_t kPeOffset = 128;

// The headers of a 64-bit console program: DOS header, PE signature and file header, and the part
// of the optional header that holds the subsystem.
std::vector<unsigned char> console_pe_image() {
    // 128 bytes up to the PE signature, 24 for the signature and file header, and 70 of the
    // optional header make 222. The subsystem field takes offsets 220 and 221, so the image ends
    // exactly behind the last field that is needed.
    std::vector<unsigned char> bytes(kPeOffset + 24 + 70, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Offset 60 of the DOS header says where the PE signature starts. The two bytes after P and E
    // stay zero, as the signature demands.
    put32(bytes, 60, kPeOffset);
    bytes[kPeOffset] = 'P';
    bytes[kPeOffset + 1] = 'E';
    put16(bytes, kPeOffset + 4, 0x8664);   // machine, not looked at
    // The header claims 240 bytes although the image carries 70 of them. It is still accepted, so
    // the check needs the bytes up to the subsystem and not the whole optional header.
    put16(bytes, kPeOffset + 20, 240);     // size of the optional header
    put16(bytes, kPeOffset + 22, 0x0022);  // executable image, large-address aware
    put16(bytes, kPeOffset + 24, 0x20b);
    // The subsystem field: 3 marks a console program, and the GuiProgram row changes it to 2.
    put16(bytes, kPeOffset + 24 + 68, 3);
    return bytes;
}

class WindowsConsoleImage : public testing::TestWithParam<PeRow> {};

TEST_P(WindowsConsoleImage, ChecksTheHeadersOfAConsoleProgram) {
    auto bytes = console_pe_image();
    GetParam().change(bytes);
    EXPECT_EQ(kestrelon::codex::is_windows_console_image(bytes), GetParam().expected);
}

// Several rows sit right at a limit. The stated optional header size of 69 is one short of the 70
// needed, and pop_back removes the second byte of the subsystem field. A header offset of 64 is
// accepted and 63 is not. The offset 0xffffffff also guards the arithmetic: adding 24 to it in 32
// bits would wrap round to 23 and seem to lie inside the image.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsConsoleImage,
    testing::Values(PeRow{"ConsoleProgram64", [](auto&) {}, true},
                    PeRow{"ConsoleProgram32", [](auto& b) { put16(b, kPeOffset + 24, 0x10b); }, true},
                    PeRow{"OtherMachine", [](auto& b) { put16(b, kPeOffset + 4, 0xaa64); }, true},
                    PeRow{"TrailingBytes", [](auto& b) { b.resize(b.size() + 512, 0xcc); }, true},
                    PeRow{"LowestHeaderOffset",
                          [](auto& b) {
                              // Joins the 64-byte DOS header directly to the PE headers and
                              // corrects the stored offset to match. The result has 64 + 94 = 158
                              // bytes.
                              std::vector<unsigned char> moved(b.begin(), b.begin() + 64);
                              moved.insert(moved.end(), b.begin() + kPeOffset, b.end());
                              put32(moved, 60, 64);
                              b = moved;
                          },
                          true},
                    PeRow{"GuiProgram", [](auto& b) { put16(b, kPeOffset + 24 + 68, 2); }, false},
                    PeRow{"Dll", [](auto& b) { put16(b, kPeOffset + 22, 0x2022); }, false},
                    PeRow{"NotAnExecutableImage", [](auto& b) { put16(b, kPeOffset + 22, 0x0020); }, false},
                    PeRow{"NoMzSignature", [](auto& b) { b[1] = 'Y'; }, false},
                    PeRow{"HeaderOffsetInsideDosHeader", [](auto& b) { put32(b, 60, 63); }, false},
                    PeRow{"HeaderOffsetPastTheEnd", [](auto& b) { put32(b, 60, 0xffffffff); }, false},
                    PeRow{"NoPeSignature", [](auto& b) { b[kPeOffset + 2] = 'x'; }, false},
                    PeRow{"OptionalHeaderTooSmall", [](auto& b) { put16(b, kPeOffset + 20, 69); }, false},
                    PeRow{"UnknownOptionalHeaderMagic", [](auto& b) { put16(b, kPeOffset + 24, 0x107); },
                          false},
                    PeRow{"OptionalHeaderCutShort", [](auto& b) { b.pop_back(); }, false},
                    PeRow{"ShorterThanDosHeader", [](auto& b) { b.resize(63); }, false},
                    PeRow{"Empty", [](auto& b) { b.clear(); }, false}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// Pure helpers

struct SamePathRow {
    std::string name;
    std::string a;
    std::string b;
    bool expected;
};

class CandidatePathEquality : public testing::TestWithParam<SamePathRow> {};

// The comparison works on the text alone; the paths in the rows need not exist.
TEST_P(CandidatePathEquality, ComparesComponents) {
    EXPECT_EQ(kestrelon::codex::same_codex_path(GetParam().a, GetParam().b), GetParam().expected);
}

// Repeated separators, a trailing separator and inner dot components do not make a path different.
// Parent components do: /opt/x may be a link, so /opt/x/../codex need not be /opt/codex, and only
// the file system could tell.
INSTANTIATE_TEST_SUITE_P(
    Rows, CandidatePathEquality,
    testing::Values(SamePathRow{"Identical", "/opt/codex", "/opt/codex", true},
                    SamePathRow{"RepeatedSeparators", "/opt//bin///codex", "/opt/bin/codex", true},
                    SamePathRow{"TrailingSeparator", "/opt/bin/", "/opt/bin", true},
                    SamePathRow{"DotComponents", "/opt/./bin/./codex", "/opt/bin/codex", true},
                    SamePathRow{"CaseMatters", "/opt/Codex", "/opt/codex", false},
                    SamePathRow{"ParentIsNotResolved", "/opt/x/../codex", "/opt/codex", false},
                    SamePathRow{"AbsoluteAgainstRelative", "/opt/codex", "opt/codex", false},
                    SamePathRow{"LeadingDotOfRelativeKept", "./codex", "codex", false},
                    SamePathRow{"BackslashIsAName", "/opt\\codex", "/opt/codex", false}),
    [](const auto& row) { return row.param.name; });

struct ExitCodeRow {
    std::string name;
    std::uint32_t code;
    std::string expected;
};

class ExitCodeText : public testing::TestWithParam<ExitCodeRow> {};

// Codes from 0 to 0x7fffffff are printed in decimal, and from 0x80000000 on as eight lowercase hex
// digits, the form in which Windows status codes are usually written.
TEST_P(ExitCodeText, IsDecimalUnlessTheHighestBitIsSet) {
    EXPECT_EQ(kestrelon::codex::exit_code_text(GetParam().code), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExitCodeText,
                         testing::Values(ExitCodeRow{"One", 1, "exit code: 1"},
                                         ExitCodeRow{"Byte", 255, "exit code: 255"},
                                         ExitCodeRow{"LargestDecimal", 0x7fffffff, "exit code: 2147483647"},
                                         ExitCodeRow{"HighestBitOnly", 0x80000000, "exit code: 0x80000000"},
                                         ExitCodeRow{"AccessViolation", 0xc0000005, "exit code: 0xc0000005"},
                                         ExitCodeRow{"AllBits", 0xffffffff, "exit code: 0xffffffff"}),
                         [](const auto& row) { return row.param.name; });

// Valid sequences of two and four bytes pass through unchanged, and each replacement is the three
// bytes ef bf bd. The text has to be valid UTF-8 because it goes into a JSON record.
TEST(CandidatePathText, ReplacesBytesThatAreNotUtf8) {
    using kestrelon::codex::candidate_path_text;
    EXPECT_EQ(candidate_path_text("/opt/codex"), "/opt/codex");
    EXPECT_EQ(candidate_path_text("/opt/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80"),
              "/opt/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80");
    // The byte ff cannot occur in UTF-8, so it is replaced by itself and the text after it
    // continues normally.
    EXPECT_EQ(candidate_path_text("/opt/\xff/x"), "/opt/\xef\xbf\xbd/x");
    EXPECT_EQ(candidate_path_text("/a\xc3"), "/a\xef\xbf\xbd");                                // cut short
    // c0 can never begin a valid sequence, so it is replaced alone; the af left over is a
    // continuation byte without a start and gets a replacement of its own.
    EXPECT_EQ(candidate_path_text("/\xc0\xaf"), "/\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
    // After ed, a byte of a0 or more would encode a surrogate and is not allowed. The sequence
    // therefore breaks after its first byte, and the three bytes give three replacements.
    EXPECT_EQ(candidate_path_text("/\xed\xa0\x80"), "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    // A sequence cut short before another byte is one replacement, not one per byte.
    EXPECT_EQ(candidate_path_text("/\xe2\x82/x"), "/\xef\xbf\xbd/x");
}

// ---------------------------------------------------------------------------------------------
// Probe with a scripted runner and a clock that moves only while the probe sleeps

struct ChildScript {
    // CannotStart makes spawn itself fail, while CannotWait starts a child whose status query
    // fails. The other three kinds describe how a started child ends, if it does.
    enum class Kind { Exits, Signals, NeverExits, CannotStart, CannotWait } kind = Kind::Exits;
    int value = 0;  // exit code or signal
    // The number of polls answered with "still running". With 2, the first and second try_wait
    // return no status and the third returns the exit, so the probe has to sleep in between.
    int polls_before_exit = 2;
};

// Stands in for the system: it starts nothing, follows the script stored for a program's path, and
// notes what was started, killed and waited for. The children hold a reference to it and write
// into these lists, so it must outlive them.
class ScriptedRunner final : public ProcessRunner {
public:
    std::map<fs::path, ChildScript> scripts;
    std::vector<ProcessSpec> started;
    std::vector<fs::path> killed;
    std::vector<fs::path> waited_after_kill;
    // Called during spawn, which lets a test change the files of later candidates while an earlier
    // one is being started.
    std::function<void(const fs::path&)> on_spawn;

    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& command) override {
        // Recorded before the script is consulted, so a start that fails still counts as an
        // attempt to start.
        started.push_back(command);
        if (on_spawn)
            on_spawn(command.program);
        // A path without a script gets the default one, which exits with 0 after two polls. Tests
        // therefore script just the candidates that should behave differently.
        const auto script = scripts.count(command.program) ? scripts.at(command.program) : ChildScript{};
        if (script.kind == ChildScript::Kind::CannotStart)
            return std::unexpected(Error{ErrorKind::Io, "Exec format error (os error 8)"});
        return std::unique_ptr<ChildProcess>(std::make_unique<Child>(*this, command.program, script));
    }

    Result<RunOutput> run(const ProcessSpec& command, const RunOptions&) override {
        ADD_FAILURE() << "unexpected run of " << command.program;
        return std::unexpected(Error{ErrorKind::Io, "no run"});
    }

private:
    class Child final : public ChildProcess {
    public:
        Child(ScriptedRunner& runner, fs::path path, ChildScript script)
            : runner_(runner), path_(std::move(path)), script_(script) {}
        int pid() const override { return 4242; }
        UniqueFd take_stdin() override { return {}; }
        UniqueFd take_stdout() override { return {}; }
        UniqueFd take_stderr() override { return {}; }
        Result<std::optional<ExitStatus>> try_wait() override {
            using Kind = ChildScript::Kind;
            // Comes first, so that this kind fails on the very first poll.
            if (script_.kind == Kind::CannotWait)
                return std::unexpected(Error{ErrorKind::Io, "No child processes (os error 10)"});
            // The count goes up with each poll of a child that will end. For NeverExits the left
            // side already decides, and the counter stays untouched.
            if (script_.kind == Kind::NeverExits || polls_++ < script_.polls_before_exit)
                return std::optional<ExitStatus>{};
            // ExitStatus holds the exit code first and the signal second, and just one of the two
            // is set.
            if (script_.kind == Kind::Signals)
                return std::optional<ExitStatus>{ExitStatus{std::nullopt, script_.value}};
            return std::optional<ExitStatus>{ExitStatus{script_.value, std::nullopt}};
        }
        // Returns at once, whatever time was allowed, with a status of ended by signal 9. The wait
        // is noted only after kill(), so the list shows that the probe killed first and collected
        // the child afterwards.
        Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds) override {
            if (killed_)
                runner_.waited_after_kill.push_back(path_);
            return std::optional<ExitStatus>{ExitStatus{std::nullopt, 9}};
        }
        void kill() override {
            killed_ = true;
            runner_.killed.push_back(path_);
        }

    private:
        ScriptedRunner& runner_;
        fs::path path_;
        ChildScript script_;
        int polls_ = 0;
        bool killed_ = false;
    };
};

// Joins the scripted runner and the fake clock into a probe without real waiting. Time moves only
// when the probe sleeps, so elapsed_ is the sum of the sleeps it asked for.
class CodexProbe : public testing::Test {
protected:
    // Candidates bin0, bin1, ... each in its own PATH folder, probed in that order.
    std::vector<fs::path> make_candidates(int count) {
        std::vector<fs::path> paths;
        std::string path_value;
        for (int index = 0; index < count; ++index) {
            // Each candidate needs a folder of its own, because a PATH folder can hold just one
            // file named codex. The position in PATH sets the order, so bin10 would follow bin9
            // and not bin1.
            const auto folder = temp_.path() / ("bin" + std::to_string(index));
            paths.push_back(write_elf(folder / "codex"));
            path_value += (index ? ":" : "") + folder.string();
        }
        environment_.set("PATH", path_value);
        return paths;
    }

    std::optional<CodexCandidate> probe() {
        ProbeOptions options;
        // Clears the default npm prefixes, which could otherwise bring executables of this machine
        // into the list.
        options.places.system_npm_prefixes.clear();
        // The probe's sleep is replaced by a step of the clock. This keeps a three-second timeout
        // instant, and makes the deadline arrive after a known number of polls.
        options.sleep = [this](std::chrono::milliseconds duration) { clock_.advance(duration); };
        const auto before = clock_.monotonic_now();
        auto chosen = kestrelon::codex::probe_codex_candidates(environment_, runner_, clock_, options);
        elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now() - before);
        return chosen;
    }

    // Builds one entry of the record. A null error marks the candidate that was chosen; the others
    // carry the reason for their rejection.
    static json attempt(const fs::path& path, const std::optional<std::string>& error) {
        return json{{"path", path.string()}, {"error", error ? json(*error) : json(nullptr)}};
    }

    TempDir temp_;
    Environment environment_;
    ScriptedRunner runner_;
    FakeClock clock_;
    std::chrono::milliseconds elapsed_{};
};

TEST_F(CodexProbe, RecordsNotFoundWhenThereIsNoCandidate) {
    // The environment is still empty here, so discovery has no PATH and no home folder to look
    // into.
    EXPECT_EQ(probe(), std::nullopt);
    EXPECT_TRUE(runner_.started.empty());
    // No candidate at all is reported as not_found, which differs from probe_failed, where
    // candidates existed and none passed.
    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", json::array()}, {"binary", nullptr}, {"state", "not_found"}}));
}

TEST_F(CodexProbe, ChoosesTheFirstCandidateThatExitsWithZero) {
    const auto paths = make_candidates(3);
    runner_.scripts[paths[0]] = ChildScript{ChildScript::Kind::Exits, 1};
    environment_.set("MARKER", "passed on");

    EXPECT_EQ(probe(), CodexCandidate{paths[1]});

    // Two starts for three candidates: the search ends with the first success, and the third is
    // never tried.
    ASSERT_EQ(runner_.started.size(), 2u);
    const auto& command = runner_.started[1];
    EXPECT_EQ(command.program, paths[1]);
    EXPECT_EQ(command.arguments, std::vector<std::string>{"--version"});
    // All three streams are closed off, so a child cannot wait for input or stall on a full pipe,
    // and the exit code is the whole verdict.
    EXPECT_EQ(command.stdin_mode, kestrelon::platform::StreamMode::Null);
    EXPECT_EQ(command.stdout_mode, kestrelon::platform::StreamMode::Null);
    EXPECT_EQ(command.stderr_mode, kestrelon::platform::StreamMode::Null);
    // The probe passes on the environment it was given, which need not be that of the test
    // process.
    ASSERT_TRUE(command.environment.has_value());
    EXPECT_EQ(command.environment->at("MARKER"), "passed on");
    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts",
                     {attempt(paths[0], "--version failed: exit code: 1"), attempt(paths[1], std::nullopt)}},
                    {"binary", paths[1].string()},
                    {"state", "found"}}));
}

struct OutcomeRow {
    std::string name;
    ChildScript script;
    std::string error;
    // True where the child may still be running when the probe gives up on it, so that it has to
    // be ended.
    bool killed;
};

class CodexProbeOutcome : public CodexProbe, public testing::WithParamInterface<OutcomeRow> {};

TEST_P(CodexProbeOutcome, IsRecordedAsTheAttemptsError) {
    // A single candidate leaves nothing to fall back on, so its failure is also the outcome of the
    // whole probe.
    const auto paths = make_candidates(1);
    runner_.scripts[paths[0]] = GetParam().script;

    EXPECT_EQ(probe(), std::nullopt);

    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", {attempt(paths[0], GetParam().error)}},
                    {"binary", nullptr},
                    {"state", "probe_failed"}}));
    if (GetParam().killed) {
        EXPECT_EQ(runner_.killed, std::vector{paths[0]});
        // Ending a child is not enough: unless it is also waited for, it would remain as a zombie.
        EXPECT_EQ(runner_.waited_after_kill, std::vector{paths[0]});
    } else {
        EXPECT_TRUE(runner_.killed.empty());
    }
}

using Kind = ChildScript::Kind;
// The cast turns 0xc0000135 into a negative int, and the text shows it as an unsigned hex value
// again. CannotWait counts as killed, because a failed status query does not prove that the child
// has ended. The children that exited, died from a signal or never started must not be killed.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexProbeOutcome,
    testing::Values(OutcomeRow{"ExitCode", {Kind::Exits, 2}, "--version failed: exit code: 2", false},
                    OutcomeRow{"ExitCodeWithHighestBit",
                               {Kind::Exits, static_cast<int>(0xc0000135u)},
                               "--version failed: exit code: 0xc0000135",
                               false},
                    OutcomeRow{"Signal", {Kind::Signals, 11}, "--version failed: signal: 11", false},
                    OutcomeRow{"CannotStart",
                               {Kind::CannotStart},
                               "could not execute --version: Exec format error (os error 8)",
                               false},
                    OutcomeRow{"CannotWait",
                               {Kind::CannotWait},
                               "could not wait for --version: No child processes (os error 10)",
                               true},
                    OutcomeRow{"NeverExits",
                               {Kind::NeverExits},
                               "--version timed out (maximum 3 seconds per candidate)",
                               true}),
    [](const auto& row) { return row.param.name; });

TEST_F(CodexProbe, EndsAChildThatOverrunsAfterThreeSeconds) {
    const auto paths = make_candidates(2);
    runner_.scripts[paths[0]] = ChildScript{Kind::NeverExits};
    EXPECT_EQ(probe(), CodexCandidate{paths[1]});
    // The timeout takes the full three seconds. The 100 ms allowed above that cover the polling of
    // the second candidate, which needs a few short sleeps before it exits.
    EXPECT_GE(elapsed_, std::chrono::milliseconds(3000));
    EXPECT_LT(elapsed_, std::chrono::milliseconds(3100));
}

TEST_F(CodexProbe, AClockThatStandsStillCannotKeepItPollingForever) {
    const auto paths = make_candidates(1);
    runner_.scripts[paths[0]] = ChildScript{Kind::NeverExits};
    ProbeOptions options;
    options.places.system_npm_prefixes.clear();
    // Sleeping does nothing here, so the clock never reaches a deadline. The probe must therefore
    // also have a bound that does not depend on the clock, or this test would not return. The
    // outcome is recorded as an ordinary timeout.
    options.sleep = [](std::chrono::milliseconds) {};

    EXPECT_EQ(kestrelon::codex::probe_codex_candidates(environment_, runner_, clock_, options), std::nullopt);
    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"][0]["error"],
              "--version timed out (maximum 3 seconds per candidate)");
}

TEST_F(CodexProbe, StopsWhenTheTimeBudgetIsSpent) {
    const auto paths = make_candidates(5);
    for (const auto& path : paths)
        runner_.scripts[path] = ChildScript{Kind::NeverExits};

    EXPECT_EQ(probe(), std::nullopt);

    // Three candidates use 3 seconds each; the fourth is cut at the overall deadline one second
    // later, and the fifth is never started.
    EXPECT_EQ(elapsed_, std::chrono::milliseconds(10'000));
    ASSERT_EQ(runner_.started.size(), 4u);
    const std::string timed_out = "--version timed out (maximum 3 seconds per candidate)";
    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"],
              json({attempt(paths[0], timed_out), attempt(paths[1], timed_out), attempt(paths[2], timed_out),
                    attempt(paths[3], timed_out)}));
}

TEST_F(CodexProbe, ProbesEveryRejectedCandidateButRecordsTheFirstEight) {
    // Nine failures are one more than the record keeps, so all nine are started but the list of
    // attempts ends after eight.
    const auto paths = make_candidates(9);
    json expected = json::array();
    for (const auto& path : paths) {
        runner_.scripts[path] = ChildScript{Kind::Exits, 1};
        // Caps the expected list the way the record is capped: the earliest attempts are kept and
        // later ones are dropped.
        if (expected.size() < 8)
            expected.push_back(attempt(path, "--version failed: exit code: 1"));
    }

    EXPECT_EQ(probe(), std::nullopt);

    EXPECT_EQ(runner_.started.size(), 9u);
    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", expected}, {"binary", nullptr}, {"state", "probe_failed"}}));
}

TEST_F(CodexProbe, RecordsTheChosenTenthCandidateBesideTheFirstEightFailures) {
    // The eight places are taken before the winner is reached. The success is therefore missing
    // from the attempts and shows only in binary and state.
    const auto paths = make_candidates(10);
    json expected = json::array();
    for (int index = 0; index < 9; ++index) {
        runner_.scripts[paths[index]] = ChildScript{Kind::Exits, 1};
        if (index < 8)
            expected.push_back(attempt(paths[index], "--version failed: exit code: 1"));
    }

    EXPECT_EQ(probe(), CodexCandidate{paths[9]});

    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", expected}, {"binary", paths[9].string()}, {"state", "found"}}));
}

TEST_F(CodexProbe, DoesNotStartACandidateThatStoppedBeingAnExecutable) {
    const auto paths = make_candidates(3);
    runner_.scripts[paths[0]] = ChildScript{Kind::Exits, 1};
    // Discovery saw three executables; while the first runs, the second is replaced by a script.
    runner_.on_spawn = [&](const fs::path& program) {
        if (program == paths[0])
            write_script(paths[1]);
    };

    EXPECT_EQ(probe(), CodexCandidate{paths[2]});

    // The second candidate is rejected without a start, yet it takes its place among the attempts
    // between the other two.
    ASSERT_EQ(runner_.started.size(), 2u);
    EXPECT_EQ(runner_.started[1].program, paths[2]);
    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"][1],
              attempt(paths[1], "not a readable Windows console executable"));
}

// Discovery's record is shared by the whole process, so both threads write to it. Each must still
// return the answer that belongs to its own environment.
TEST(CodexProbeConcurrency, TwoProbesAtOnceBothCompleteAndOneRecordStays) {
    TempDir temp;
    const auto good = write_elf(temp.path() / "good/codex");
    const auto bad = write_elf(temp.path() / "bad/codex");
    const auto run = [](const fs::path& folder, int exit_code) {
        // Runner, clock and options are local to each call; the two threads share nothing but what
        // the probe itself shares.
        ScriptedRunner runner;
        runner.scripts[folder / "codex"] = ChildScript{Kind::Exits, exit_code, 3};
        FakeClock clock;
        ProbeOptions options;
        options.places.system_npm_prefixes.clear();
        options.sleep = [&clock](std::chrono::milliseconds duration) {
            clock.advance(duration);
            // Three polls with a yield after each sleep give the other thread a chance to run in
            // the middle of this probe.
            std::this_thread::yield();
        };
        return kestrelon::codex::probe_codex_candidates(Environment({{"PATH", folder.string()}}), runner,
                                                        clock, options);
    };
    std::optional<CodexCandidate> first, second;
    std::thread a([&] { first = run(good.parent_path(), 0); });
    std::thread b([&] { second = run(bad.parent_path(), 1); });
    // Both threads must be joined before first and second are read, as nothing else orders the
    // writes before the reads.
    a.join();
    b.join();

    EXPECT_EQ(first, CodexCandidate{good});
    EXPECT_EQ(second, std::nullopt);
    // Which probe finishes last is open, so either state is right. A different value would mean
    // that the record was not written as a whole.
    const auto state = kestrelon::codex::codex_discovery_state()["state"];
    EXPECT_TRUE(state == "found" || state == "probe_failed") << state;
}

// The store starts empty once per process, so this runs in a fresh copy of the test program.
TEST(CodexDiscoveryStoreDeathTest, HoldsNotCheckedBeforeTheFirstProbe) {
    // This style runs the program anew and goes straight to this test. Plain forking would copy
    // the store as earlier probes in this process had left it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 if the store held not_checked, 1 if not. _Exit
    // ends it at once, without running the destructors of static objects.
    EXPECT_EXIT(
        {
            const bool initial =
                kestrelon::codex::codex_discovery_state() == json({{"state", "not_checked"}});
            std::_Exit(initial ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Probe with real children

class RecordingRunner final : public ProcessRunner {
public:
    // Ids of the children that really started, in order. They are plain numbers: the child objects
    // belong to the probe, and an id says nothing once its process has been waited for and the
    // number is reused.
    std::vector<int> pids;
    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& command) override {
        // Passes the call to the system runner and hands its result back unchanged, errors
        // included. A failed start has no child and adds no id.
        auto child = kestrelon::platform::system_process_runner().spawn(command);
        if (child)
            pids.push_back((*child)->pid());
        return child;
    }
    Result<RunOutput> run(const ProcessSpec& command, const RunOptions& options) override {
        return kestrelon::platform::system_process_runner().run(command, options);
    }
};

// Uses the system clock and the default sleep, so timeouts take real time here. The machine's own
// npm prefixes are still kept out.
std::optional<CodexCandidate> probe_for_real(const Environment& environment, ProcessRunner& runner) {
    ProbeOptions options;
    options.places.system_npm_prefixes.clear();
    return kestrelon::codex::probe_codex_candidates(environment, runner, kestrelon::platform::system_clock(),
                                                    options);
}

TEST(CodexProbeWithRealChildren, JudgesEachCandidateByItsExitCode) {
    TempDir temp;
    const auto failing = copy_program("/bin/false", temp.path() / "a/codex");
    const auto working = copy_program("/bin/true", temp.path() / "b/codex");
    // CODEX_BINARY comes before PATH, which guarantees that the failing program is tried first.
    Environment environment({{"CODEX_BINARY", failing.string()}, {"PATH", (temp.path() / "b").string()}});
    RecordingRunner runner;

    EXPECT_EQ(probe_for_real(environment, runner), CodexCandidate{working});
    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts",
                     {{{"path", failing.string()}, {"error", "--version failed: exit code: 1"}},
                      {{"path", working.string()}, {"error", nullptr}}}},
                    {"binary", working.string()},
                    {"state", "found"}}));
}

TEST(CodexProbeWithRealChildren, ReportsAnExecutableTheSystemCannotStart) {
    TempDir temp;
    // A valid ELF header with nothing behind it passes the check but cannot be loaded.
    const auto broken = write_elf(temp.path() / "a/codex");
    RecordingRunner runner;

    EXPECT_EQ(probe_for_real(Environment({{"CODEX_BINARY", broken.string()}}), runner), std::nullopt);
    // One attempt is expected, since the broken file is the sole candidate. The middle of the
    // message is the system's own wording, so only its beginning and the error number marker are
    // checked.
    const auto error = kestrelon::codex::codex_discovery_state()["attempts"][0]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("could not execute --version: ")) << error;
    EXPECT_NE(error.find(" (os error "), std::string::npos) << error;
}

#ifdef KESTRELON_DISCOVERY_SLEEPER
TEST(CodexProbeWithRealChildren, EndsAndReapsACandidateThatNeverAnswers) {
    TempDir temp;
    const auto sleeper = copy_program(KESTRELON_DISCOVERY_SLEEPER, temp.path() / "slow/codex");
    const auto working = copy_program("/bin/true", temp.path() / "fast/codex");
    // The slow folder stands first in PATH, so the probe has to get past the sleeping child to
    // reach the working one.
    Environment environment(
        {{"PATH", (temp.path() / "slow").string() + ":" + (temp.path() / "fast").string()}});
    RecordingRunner runner;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_for_real(environment, runner), CodexCandidate{working});
    // A lower limit only: the machine may be slow, but the probe must not give up on a candidate
    // before its three seconds are over.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"][0]["error"],
              "--version timed out (maximum 3 seconds per candidate)");
    // Needed before pids[0] is read, since indexing an empty vector is undefined.
    ASSERT_FALSE(runner.pids.empty());
    // Ended and waited for: not even a zombie is left under its id.
    EXPECT_EQ(::kill(runner.pids[0], 0), -1);
    EXPECT_EQ(errno, ESRCH);
}
#endif

#ifdef KESTRELON_TEST_NPM_PREFIX
TEST(CodexProbeWithRealChildren, ChoosesTheRealCodexFromItsNpmPackage) {
    const fs::path prefix = KESTRELON_TEST_NPM_PREFIX;
    const auto native = prefix / "node_modules/@openai/codex-linux-x64/vendor" / kTriple / "bin/codex";
    if (!fs::exists(native))
        GTEST_SKIP() << "the Codex npm package is not installed under " << prefix;
    RecordingRunner runner;
    // CODEX_BINARY names the launcher link, but the choice must be the native file of the package.
    // This also shows that the real program answers --version with exit code 0 within the time
    // allowed.
    EXPECT_EQ(probe_for_real(Environment({{"CODEX_BINARY", (prefix / "node_modules/.bin/codex").string()}}),
                             runner),
              CodexCandidate{native});
}
#endif

}  // namespace

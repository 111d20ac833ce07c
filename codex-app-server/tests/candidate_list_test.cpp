/*
 * Builds small file trees in a temporary folder, runs Codex discovery over them with a hand-made
 * Environment and DiscoveryPlaces, and compares the whole ordered list of paths that comes back.
 * Layout rules are checked through discover(), whose scripted runner has nothing to answer with,
 * so those tests must not lead to an npm start. The npm tests use the system process runner and
 * put a fake npm script on PATH, which answers with a prefix and in several tests logs its runs so
 * they can be counted. The last tests cover the helpers that compare candidate paths and turn them
 * into text.
 */
#include "kestrelon/codex_app_server/candidate_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery_files.hpp"
#include "kestrelon/test_support/scripted_process_runner.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrelon::codex::test_files;
using kestrelon::codex::CodexCandidate;
using kestrelon::codex::DiscoveryPlaces;
using kestrelon::codex::NpmPrefixCache;
using kestrelon::platform::Environment;
using kestrelon::test_support::ScriptedProcessRunner;
using kestrelon::test_support::TempDir;

// Table rows print as their names when a check fails.
template <typename Row>
requires requires(const Row& row) {
    row.name;
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the row types. The constraint limits it to types with a `name` member.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Nested puts the platform package in the main package's own node_modules; Beside makes it a
// sibling under the same @openai folder.
enum class NativePlace { Nested, Beside };

// Lays out an npm installation of Codex under `node_modules` as npm does: the main package with its
// launcher script and the platform package carrying the native executable, which is returned.
fs::path install_npm_codex(const fs::path& node_modules, NativePlace place,
                           const std::string& package = "codex-linux-x64",
                           const std::string& triple = kTriple) {
    // The launcher is written for both places, so a test can enter through the script or a link to
    // it and expect the returned native path.
    write_file(node_modules / "@openai/codex/bin/codex.js", "#!/usr/bin/env node\n");
    // With Beside and the default package the result is
    // `node_modules/@openai/codex-linux-x64/vendor/<triple>/bin/codex`; Nested puts
    // `@openai/codex/node_modules` in front of that @openai part.
    const auto root = place == NativePlace::Nested
                          ? node_modules / "@openai/codex/node_modules/@openai" / package
                          : node_modules / "@openai" / package;
    return write_elf(root / "vendor" / triple / "bin/codex");
}

// Keeps the order given, so comparing against this list checks order and repeats as well as
// membership.
std::vector<CodexCandidate> candidates(std::initializer_list<fs::path> paths) {
    std::vector<CodexCandidate> list;
    for (const auto& path : paths)
        list.push_back(CodexCandidate{path});
    return list;
}

// The default passes an empty list of places, so a test sees just what its own Environment leads
// to. No cache is passed either. An absolute PATH entry holding an npm must not be used with this
// helper, because the runner has no answer for it.
std::vector<CodexCandidate> discover(const Environment& environment, const DiscoveryPlaces& places = {{}}) {
    // Discovery here has no npm to ask: a runner with nothing scripted fails the test when used.
    ScriptedProcessRunner runner;
    return kestrelon::codex::discover_codex_candidates(environment, runner, places);
}

// The expected order is CODEX_BINARY, then PATH entries, the standalone package, the package scan,
// the npm prefix under HOME, and last the places passed in. Several files are reachable by two
// routes, and each must appear at its first position.
TEST(CodexDiscovery, ListsEveryKindOfPlaceInOrderAndEachPathOnce) {
    TempDir temp;
    const auto& t = temp.path();
    const auto home = t / "home";
    const auto explicit_binary = write_elf(t / "explicit/codex");
    // Not expected in the result: the sole route to it is the relative PATH entry built below.
    write_elf(t / "relative/codex");
    const auto path_binary = write_elf(t / "bin1/codex");
    const auto global_native = install_npm_codex(t / "global/lib/node_modules", NativePlace::Beside);
    // PATH leads to this link, not to the native file. Following it reaches codex.js, and from
    // that package the sibling platform package.
    symlink_to(t / "global/bin/codex", "../lib/node_modules/@openai/codex/bin/codex.js");
    // This folder also lies under the scanned packages folder, yet the path is expected once and
    // ahead of the scanned one.
    const auto standalone = write_elf(home / ".codex/packages/standalone/current/bin/codex");
    const auto scanned = write_elf(home / ".codex/packages/other/1.0/bin/codex");
    // Has no bin, vendor or resources folder above it within packages, so the scan must leave it
    // out even though it is a real executable.
    write_elf(home / ".codex/packages/loose/codex");
    const auto npm_global_native =
        install_npm_codex(home / ".npm-global/lib/node_modules", NativePlace::Nested);
    const auto local_native = install_npm_codex(t / "local/node_modules", NativePlace::Beside);

    // An empty and a relative entry would both reach files through the current folder; neither
    // may contribute. The relative one names a folder that really holds an executable.
    const auto relative = fs::relative(t / "relative", fs::current_path()).string();
    // The leading colon makes the empty entry. The last entry reaches the CODEX_BINARY file a
    // second time and so must add nothing.
    Environment environment({
        {"CODEX_BINARY", explicit_binary.string()},
        {"HOME", home.string()},
        {"PATH", ":" + relative + ":" + (t / "bin1").string() + ":" + (t / "global/bin").string() + ":" +
                     (t / "explicit").string()},
    });
    // The global place was already reached through the link on PATH, so just the local one
    // contributes a new path.
    const auto found = discover(environment, DiscoveryPlaces{{t / "global", t / "local"}});

    EXPECT_EQ(found, candidates({explicit_binary, path_binary, global_native, standalone, scanned,
                                 npm_global_native, local_native}));
}

// The rows exist before any test has a temporary folder, so each carries a function that builds
// its files once the test body supplies one.
struct CodexBinaryRow {
    std::string name;
    // Builds the files below the folder and returns CODEX_BINARY's value and the expected list.
    std::function<std::pair<std::string, std::vector<fs::path>>(const fs::path&)> setup;
};

class CodexBinaryVariable : public testing::TestWithParam<CodexBinaryRow> {};

// The environment holds CODEX_BINARY and nothing else, so whatever is listed must have come from
// that value.
TEST_P(CodexBinaryVariable, ContributesOnlyANativeExecutable) {
    TempDir temp;
    const auto [value, expected] = GetParam().setup(temp.path());
    std::vector<CodexCandidate> expected_list;
    for (const auto& path : expected)
        expected_list.push_back(CodexCandidate{path});
    EXPECT_EQ(discover(Environment({{"CODEX_BINARY", value}})), expected_list);
}

// The final lambda names each test after its row. GoogleTest needs these names to be non-empty,
// unique within the suite and free of spaces and punctuation, which is why the rows use CamelCase
// words.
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
                // The file is a real executable that would be accepted by its absolute path, so
                // the relative spelling alone is what rules it out.
                const auto elf = write_elf(t / "tools/codex");
                return std::pair{fs::relative(elf, fs::current_path()).string(), std::vector<fs::path>{}};
            }},
        CodexBinaryRow{"FolderGivesNothing",
                       [](const fs::path& t) {
                           // Folders normally carry execute bits, so existence and permission
                           // together are not enough to accept a path.
                           fs::create_directories(t / "tools/codex");
                           return std::pair{(t / "tools/codex").string(), std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"ElfWithoutExecuteBitGivesNothing",
                       [](const fs::path& t) {
                           // The content is a proper ELF header and the mode is read-only, which
                           // separates the permission check from the content check.
                           const auto elf =
                               write_file(t / "tools/codex", elf_header(), fs::perms::owner_read);
                           return std::pair{elf.string(), std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"LinkedLauncherLeadsToNativeOfItsPackage",
                       [](const fs::path& t) {
                           const auto native =
                               install_npm_codex(t / "prefix/lib/node_modules", NativePlace::Beside);
                           // The relative target is resolved from the link's own folder:
                           // `prefix/bin` plus `../lib` gives `prefix/lib`, where the package
                           // lies.
                           symlink_to(t / "prefix/bin/codex",
                                      "../lib/node_modules/@openai/codex/bin/codex.js");
                           return std::pair{(t / "prefix/bin/codex").string(), std::vector{native}};
                       }},
        CodexBinaryRow{"LauncherScriptLeadsToNestedNative",
                       [](const fs::path& t) {
                           const auto native = install_npm_codex(t / "p/node_modules", NativePlace::Nested);
                           return std::pair{(t / "p/node_modules/@openai/codex/bin/codex.js").string(),
                                            std::vector{native}};
                       }},
        CodexBinaryRow{"LauncherWithoutNativeGivesNothing",
                       [](const fs::path& t) {
                           // A launcher is a script that needs its native part, so with no
                           // platform package installed the script itself must not be listed.
                           write_file(t / "p/node_modules/@openai/codex/bin/codex.js",
                                      "#!/usr/bin/env node\n");
                           return std::pair{(t / "p/node_modules/@openai/codex/bin/codex.js").string(),
                                            std::vector<fs::path>{}};
                       }},
        CodexBinaryRow{"ScriptOutsideAnyPackageGivesNothing",
                       [](const fs::path& t) {
                           // A usable native sits close by in `p/node_modules`, but the script is
                           // in `p/tools`, outside any npm package, so nothing may connect the
                           // two.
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

// The prefix is the single source here, with an empty environment. No codex.js is written, which
// shows that a prefix search finds the native file without its launcher. With several natives, the
// search order decides, not the order of creation.
TEST_P(NpmPrefixLayout, YieldsTheFirstNativeExecutable) {
    TempDir temp;
    const auto prefix = temp.path() / "prefix";
    for (const auto& native : GetParam().natives)
        write_elf(prefix / native);
    const auto found = discover(Environment(), DiscoveryPlaces{{prefix}});
    // An empty expectation needs its own branch, since appending an empty string to the prefix
    // still gives a path and the list would then hold one entry.
    if (GetParam().expected.empty())
        EXPECT_EQ(found, candidates({}));
    else
        EXPECT_EQ(found, candidates({prefix / GetParam().expected}));
}

// Relative to the prefix of a local install; rows for a global install put `lib/` in front.
const std::string kBesideX64 =
    "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
const std::string kNestedX64 =
    "node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/"
    "codex";
const std::string kNestedArm64 =
    "node_modules/@openai/codex/node_modules/@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/"
    "codex";

// Taken together the rows fix the priority: `lib/node_modules` before `node_modules`, and within
// one, the x64 package before arm64 and nested before beside. Architecture outweighs place, as
// X64BeforeArm64 shows: a nested arm64 file loses to an x64 file beside. Inside a package the
// triple folders go by name, so `aarch64-...` comes before `x86_64-...` even in the x64 package.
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
    install_npm_codex(t / "real-prefix/lib/node_modules", NativePlace::Beside);
    symlink_to(t / "real-prefix/bin/codex", "../lib/node_modules/@openai/codex/bin/codex.js");
    // PATH and the prefix both go through this link. If one route resolved it to `real-prefix` and
    // the other did not, the same file would be listed under two spellings.
    fs::create_directory_symlink(t / "real-prefix", t / "prefix");
    // The launcher is found in the linked folder and keeps that spelling, so the npm prefix step
    // reaching the same executable through the same link adds nothing.
    const auto found =
        discover(Environment({{"PATH", (t / "prefix/bin").string()}}), DiscoveryPlaces{{t / "prefix"}});
    EXPECT_EQ(found, candidates({t / "prefix/lib" / kBesideX64}));
}

TEST(CodexDiscovery, NpmNativeThatIsNotAnElfIsPassedOver) {
    TempDir temp;
    const auto prefix = temp.path() / "prefix";
    // Takes the nested place, which would normally win, with a file that is not ELF. The search
    // has to go on to the next place instead of giving up on the prefix.
    write_script(prefix / kNestedX64);
    const auto beside = write_elf(prefix / kBesideX64);
    EXPECT_EQ(discover(Environment(), DiscoveryPlaces{{prefix}}), candidates({beside}));
}

TEST(CodexDiscovery, PackageScanKeepsToItsDepthAndToShippedBinaryFolders) {
    TempDir temp;
    const auto packages = temp.path() / "home/.codex/packages";
    // The scan lists the start folder and six levels below it.
    const auto deepest = write_elf(packages / "1/2/3/4/5/bin/codex");
    // Here `bin` is the seventh level, one too deep.
    write_elf(packages / "a/b/c/d/e/f/bin/codex");
    // A bin, vendor or resources folder must be among the file's five nearest ancestors.
    const auto fifth = write_elf(packages / "x/vendor/1/2/3/4/codex");
    // The depth is allowed, since folder 5 is at level six, but vendor is now the sixth ancestor,
    // so the ancestor rule alone excludes it.
    write_elf(packages / "vendor/1/2/3/4/5/codex");
    write_elf(packages / "z/codex");
    // In a proper bin folder, but a script: the scan takes native executables and does not follow
    // launchers.
    write_script(packages / "s/bin/codex");

    auto found = discover(Environment({{"HOME", (temp.path() / "home").string()}}));
    // The order in which a directory is read is unspecified, so the result is sorted first.
    // `1/...` sorts before `x/...`, which matches the expected list.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_EQ(found, candidates({deepest, fifth}));
}

TEST(CodexDiscovery, PackageScanStopsAtSixtyFourPaths) {
    TempDir temp;
    const auto home = temp.path() / "home";
    // Seventy matching files are six more than the limit. Which ones are dropped depends on
    // directory order, so the test checks just the count.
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
    // Points at a folder that does hold an installation, so a relative HOME is refused for its
    // form and not for lack of files.
    const auto relative_home = fs::relative(temp.path(), fs::current_path());
    write_elf(temp.path() / ".codex/packages/standalone/current/bin/codex");
    EXPECT_EQ(discover(Environment({{"HOME", relative_home.string()}})), candidates({}));
    // An empty HOME still wins over USERPROFILE, as on the platform the rule comes from.
    EXPECT_EQ(discover(Environment({{"HOME", ""}, {"USERPROFILE", temp.path().string()}})), candidates({}));
    // With HOME absent altogether, USERPROFILE takes its place and the same file is found.
    EXPECT_EQ(discover(Environment({{"USERPROFILE", temp.path().string()}})),
              candidates({temp.path() / ".codex/packages/standalone/current/bin/codex"}));
}

TEST(CodexDiscovery, AsksNpmForItsGlobalPrefixFromTheRootFolder) {
    TempDir temp;
    const auto& t = temp.path();
    const auto native = install_npm_codex(t / "npm-prefix/lib/node_modules", NativePlace::Beside);
    // The script writes its working folder and then its arguments as two log lines, and prints the
    // prefix as its answer. It finds the log through NPM_LOG, so the child process has to receive
    // the Environment given to discovery. Single quotes keep a prefix with spaces in one piece.
    write_script(t / "npm-bin/npm", "pwd > \"$NPM_LOG\"\necho \"$@\" >> \"$NPM_LOG\"\necho '" +
                                        (t / "npm-prefix").string() + "'\n");
    Environment environment({{"PATH", (t / "npm-bin").string()}, {"NPM_LOG", (t / "npm.log").string()}});

    auto& runner = kestrelon::platform::system_process_runner();
    EXPECT_EQ(kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{}}),
              candidates({native}));
    std::ifstream log(t / "npm.log");
    std::string folder, arguments;
    std::getline(log, folder);
    std::getline(log, arguments);
    // npm takes project settings from the folder it runs in, so starting it in the root folder
    // keeps the caller's current folder from affecting the answer.
    EXPECT_EQ(folder, "/");
    EXPECT_EQ(arguments, "prefix -g");
}

TEST(CodexDiscovery, FailingOrSilentNpmOnlyDropsItsPrefix) {
    TempDir temp;
    const auto& t = temp.path();
    const auto fallback = install_npm_codex(t / "fixed/node_modules", NativePlace::Beside);
    auto& runner = kestrelon::platform::system_process_runner();
    // Three ways to get no usable prefix: a failing exit status, a relative answer, and success
    // without output. In each case the fixed place must still be searched.
    for (const std::string body : {"exit 1\n", "echo relative/prefix\n", "exit 0\n"}) {
        SCOPED_TRACE(body);
        write_script(t / "npm-bin/npm", body);
        Environment environment({{"PATH", (t / "npm-bin").string()}});
        EXPECT_EQ(
            kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{t / "fixed"}}),
            candidates({fallback}));
    }
}

// npm that appends one line to a log for every run and answers `answer` (or fails with 1).
fs::path write_counting_npm(const fs::path& folder, const fs::path& log,
                            const std::optional<fs::path>& answer) {
    // The log line is written before the answer or the failure, so failed runs are counted too.
    // Appending keeps the count across runs.
    return write_script(folder / "npm", "echo run >> '" + log.string() + "'\n" +
                                            (answer ? "echo '" + answer->string() + "'\n" : "exit 1\n"));
}

// A file that cannot be opened counts as zero lines, so an npm that never ran shows up as a wrong
// count and not as a read error.
std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

TEST(CodexDiscovery, KeptNpmAnswerSparesLaterRunsUntilTheEnvironmentChanges) {
    TempDir temp;
    const auto& t = temp.path();
    const auto native = install_npm_codex(t / "npm-prefix/lib/node_modules", NativePlace::Beside);
    write_counting_npm(t / "npm-bin", t / "npm.log", t / "npm-prefix");
    Environment environment({{"PATH", (t / "npm-bin").string()}});
    auto& runner = kestrelon::platform::system_process_runner();
    NpmPrefixCache cache;

    // All three discoveries share one cache, so the first runs npm and the other two reuse its
    // answer.
    for (int discovery = 0; discovery < 3; ++discovery)
        EXPECT_EQ(
            kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{}}, &cache),
            candidates({native}));
    EXPECT_EQ(lines_in(t / "npm.log"), 1u);

    // npm reads its settings from the environment, so another environment asks again.
    environment.set("NPM_CONFIG_PREFIX", (t / "npm-prefix").string());
    EXPECT_EQ(kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{}}, &cache),
              candidates({native}));
    EXPECT_EQ(lines_in(t / "npm.log"), 2u);
}

TEST(CodexDiscovery, KeptNpmFailureIsNotAskedAgainAndWithoutACacheNpmAlwaysRuns) {
    TempDir temp;
    const auto& t = temp.path();
    const auto fallback = install_npm_codex(t / "fixed/node_modules", NativePlace::Beside);
    write_counting_npm(t / "npm-bin", t / "npm.log", std::nullopt);
    Environment environment({{"PATH", (t / "npm-bin").string()}});
    auto& runner = kestrelon::platform::system_process_runner();
    NpmPrefixCache cache;

    // A failure is kept like an answer: the second discovery must not start npm again, and both
    // still fall back to the fixed place.
    for (int discovery = 0; discovery < 2; ++discovery)
        EXPECT_EQ(kestrelon::codex::discover_codex_candidates(environment, runner,
                                                              DiscoveryPlaces{{t / "fixed"}}, &cache),
                  candidates({fallback}));
    EXPECT_EQ(lines_in(t / "npm.log"), 1u);

    // No cache is passed, so both calls run npm and the log grows from 1 line to 3. The lists were
    // checked above; here the runs are what counts.
    for (int discovery = 0; discovery < 2; ++discovery)
        (void)kestrelon::codex::discover_codex_candidates(environment, runner,
                                                          DiscoveryPlaces{{t / "fixed"}});
    EXPECT_EQ(lines_in(t / "npm.log"), 3u);
}

TEST(CodexDiscovery, DiscoveriesRunningTogetherWaitForOneNpmRun) {
    TempDir temp;
    const auto& t = temp.path();
    const auto native = install_npm_codex(t / "npm-prefix/lib/node_modules", NativePlace::Beside);
    // Slow enough that the discoveries all ask while the first run is still going.
    write_script(t / "npm-bin/npm", "sleep 0.3\necho run >> '" + (t / "npm.log").string() + "'\necho '" +
                                        (t / "npm-prefix").string() + "'\n");
    const Environment environment({{"PATH", (t / "npm-bin").string()}});
    auto& runner = kestrelon::platform::system_process_runner();
    NpmPrefixCache cache;

    // Declared after the objects the lambdas capture by reference. Futures from std::async wait in
    // their destructor, so if the test ends early the threads finish before the cache and
    // environment are destroyed.
    std::vector<std::future<std::vector<CodexCandidate>>> discoveries;
    // std::launch::async gives each discovery its own thread. The default policy could defer them
    // and run them one after another inside get().
    for (int discovery = 0; discovery < 3; ++discovery)
        discoveries.push_back(std::async(std::launch::async, [&] {
            return kestrelon::codex::discover_codex_candidates(environment, runner, DiscoveryPlaces{{}},
                                                               &cache);
        }));
    // get() waits for each discovery, so the log is complete by the time its lines are counted.
    for (auto& discovery : discoveries)
        EXPECT_EQ(discovery.get(), candidates({native}));
    EXPECT_EQ(lines_in(t / "npm.log"), 1u);
}

TEST(CodexDiscovery, NpmInARelativePathEntryIsNeverRun) {
    TempDir temp;
    write_script(temp.path() / "npm-bin/npm", "echo /\n");
    const auto relative = fs::relative(temp.path() / "npm-bin", fs::current_path()).string();
    // The runner fails the test if npm is started.
    EXPECT_EQ(discover(Environment({{"PATH", relative + "::"}})), candidates({}));
}

#ifdef KESTRELON_TEST_NPM_PREFIX
// Built just when the macro names a prefix. PATH then holds npm's `.bin` folder, whose links lead
// to the package launchers, so this checks the link route against the real package layout instead
// of the imitated one.
TEST(CodexDiscovery, FindsTheRealNpmPackageThroughItsLauncherLink) {
    const fs::path prefix = KESTRELON_TEST_NPM_PREFIX;
    const auto native = prefix / "node_modules/@openai/codex-linux-x64/vendor" / kTriple / "bin/codex";
    // The path names the x64 package, so a prefix without it is skipped and not reported as a
    // failure.
    if (!fs::exists(native))
        GTEST_SKIP() << "the Codex npm package is not installed under " << prefix;
    const auto found = discover(Environment({{"PATH", (prefix / "node_modules/.bin").string()}}));
    EXPECT_EQ(found, candidates({native}));
}
#endif

struct SamePathRow {
    std::string name;
    std::string a;
    std::string b;
    bool expected;
};

class CandidatePathEquality : public testing::TestWithParam<SamePathRow> {};

// The test creates none of these paths, so the expected results must follow from the text of the
// two paths alone.
TEST_P(CandidatePathEquality, ComparesComponents) {
    EXPECT_EQ(kestrelon::codex::same_codex_path(GetParam().a, GetParam().b), GetParam().expected);
}

// Plain fs::path equality would already ignore repeated separators, but it tells `/opt/bin/` from
// `/opt/bin` and keeps dot components. Parent components must stay, because `x` could be a link
// and `x/..` then leads somewhere other than `/opt`. A leading dot in a relative path also stays
// significant: `./codex` names a file, while a bare `codex` may be looked up on PATH.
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

TEST(CandidatePathText, ReplacesBytesThatAreNotUtf8) {
    using kestrelon::codex::candidate_path_text;
    EXPECT_EQ(candidate_path_text("/opt/codex"), "/opt/codex");
    // Valid two-byte and four-byte sequences pass through unchanged.
    EXPECT_EQ(candidate_path_text("/opt/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80"),
              "/opt/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80");
    // The byte ff can never occur in UTF-8, so it becomes one U+FFFD, written here as ef bf bd,
    // and the text around it is kept.
    EXPECT_EQ(candidate_path_text("/opt/\xff/x"), "/opt/\xef\xbf\xbd/x");
    EXPECT_EQ(candidate_path_text("/a\xc3"), "/a\xef\xbf\xbd");                                // cut short
    // c0 cannot start any valid sequence, so it is replaced alone, and af, now a stray
    // continuation byte, gets a replacement of its own.
    EXPECT_EQ(candidate_path_text("/\xc0\xaf"), "/\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
    // After ed, a0 is outside the permitted range, so no valid start is formed and the three bytes
    // give three replacements. In contrast, e2 82 below is a valid beginning and gives one.
    EXPECT_EQ(candidate_path_text("/\xed\xa0\x80"), "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    // A sequence cut short before another byte is one replacement, not one per byte.
    EXPECT_EQ(candidate_path_text("/\xe2\x82/x"), "/\xef\xbf\xbd/x");
}

}  // namespace

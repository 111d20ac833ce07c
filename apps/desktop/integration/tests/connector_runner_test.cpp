#include "kestrelon/integration/connector_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/test_support/connector_standin.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::connector_standin_grandchild;
using kestrelon::test_support::connector_standin_invocations;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::install_connector_standin;
using kestrelon::test_support::TempDir;
using kestrelon::test_support::wait_until_gone;
using kestrelon::test_support::wait_until_group_gone;
using kestrelon::test_support::write_connector_standin_mode;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;
using std::chrono::seconds;

// A file that looks like the npm package's platform binary; it is never run.
fs::path make_codex(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    // The iterator throws when the folder is missing, so an empty result means a folder that
    // exists and holds nothing.
    for (const auto& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    return entries;
}

// Keeps empty entries: "a::b" gives a, the empty text and b. A stray colon in a PATH therefore
// shows up in the comparisons.
std::vector<std::string> split_at_colons(const std::string& value) {
    std::vector<std::string> entries;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = value.find(':', start);
        // At the last entry `end` is npos, and npos - start is at least as long as the rest of the
        // text; substr clips it to that rest.
        entries.push_back(value.substr(start, end - start));
        if (end == std::string::npos)
            return entries;
        start = end + 1;
    }
}

// The integration with its Connector folder, a private temporary folder for the Codex alias (so a
// test sees every folder a run leaves behind), a home folder and a Codex executable that is not
// named "codex".
class ConnectorRunner : public testing::Test {
protected:
    ConnectorRunner() {
        fs::create_directories(temporary);
        fs::create_directories(home);
    }

    // Built anew for a run, so changes a test made to `environment` beforehand are seen.
    // locate_codex captures the fixture and reads `codex` when it is called, so the host must not
    // outlive the test.
    ConnectorHost host() {
        return ConnectorHost{
            .integration = integration,
            .runner = kestrelon::platform::system_process_runner(),
            .environment = environment,
            .locate_codex = [this] { return codex; },
        };
    }

    fs::path install() {
        return install_connector_standin(integration.paths.connector_executable.parent_path());
    }

    // Runs with the fixture's host. The 20 seconds are an upper bound for runs that end by
    // themselves; tests about the deadline pass a shorter one.
    std::expected<CommandOutput, std::string> run(const std::vector<std::string>& arguments,
                                                  std::optional<std::string_view> input = std::nullopt,
                                                  seconds deadline = seconds(20)) {
        auto bound = host();
        return run_connector_command(bound, arguments, input, deadline);
    }

    // Nothing of the runs is left: every stand-in's process group is gone and so is every alias folder.
    void expect_nothing_left(const fs::path& executable) {
        for (const auto& record : connector_standin_invocations(executable))
            EXPECT_TRUE(wait_until_group_gone(record["pgid"].get<pid_t>())) << record.dump();
        EXPECT_TRUE(entries_of(temporary).empty());
    }

    // The order of these members matters, because they are initialised from top to bottom: the
    // paths come from `dir`, the environment from the paths, and `integration` from `dir`,
    // `environment` and `clock`.
    TempDir dir;
    fs::path temporary = dir.path() / "tmp";
    fs::path home = dir.path() / "home";
    Environment environment{
        Variables{{"HOME", home.string()}, {"TMPDIR", temporary.string()}, {"PATH", "/usr/bin:/bin"}}};
    // Tests replace this, with nullopt standing for a machine on which Codex is not found.
    std::optional<fs::path> codex = make_codex(dir.path() / "tools" / "codex-x86_64-unknown-linux-musl");
    FakeClock clock;
    ServiceIntegration integration{integration_paths(dir.path() / "app", environment), StoredIntegration{},
                                   IntegrationCredentials(std::make_shared<MemoryCredentialStore>(),
                                                          {.x_token = "id/x", .device = "id/device"}),
                                   clock};
};

// The runner gives these sentences in place of the child's own output when it recognises the
// failure.
constexpr const char* kTooOld =
    "The connector version is too old. Update the connector, then try enabling the Agent again.";
constexpr const char* kNoCodex =
    "Could not find a runnable Codex executable. Check the Codex installation, then retry enabling enhanced "
    "collection. See diagnostics for the detected path.";

// One run of the stand-in in a scripted mode and what it must come to.
struct RunCase {
    // Doubles as the test's name through PrintToStringParamName, so it may hold letters, digits
    // and underscores but no spaces.
    std::string name;
    json mode;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    seconds deadline;
    // Compared as a prefix, because a sentence such as "Could not write to the Connector process:
    // " goes on with the system's own words.
    std::string error_prefix;     // empty: the run must succeed
    std::string stdout_text;      // on success
    std::uint32_t exit_code = 0;  // on success
    friend void PrintTo(const RunCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectorRunnerModes : public ConnectorRunner, public testing::WithParamInterface<RunCase> {};

TEST_P(ConnectorRunnerModes, EndsAsScriptedAndLeavesNothingBehind) {
    const auto& row = GetParam();
    const auto executable = install();
    write_connector_standin_mode(executable, row.mode);

    const auto result = run(row.arguments, row.input, row.deadline);

    if (row.error_prefix.empty()) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->stdout_text, row.stdout_text);
        EXPECT_EQ(result->exit_code, row.exit_code);
    } else {
        ASSERT_FALSE(result) << result->stdout_text << result->stderr_text;
        EXPECT_EQ(result.error().substr(0, row.error_prefix.size()), row.error_prefix) << result.error();
    }
    // Exactly one record also for the rows that fail: the child did start, and the runner did not
    // try a second time.
    ASSERT_EQ(connector_standin_invocations(executable).size(), 1U);
    expect_nothing_left(executable);
}

// A non-zero exit alone is a result. "Too old" takes the unknown-command text in any letter case
// and a failing exit, and "codex": permission denied is not a missing Codex. In the hex row, ff
// and fe can never occur in UTF-8, so 61 ff fe 62 becomes a, two replacement characters and b; its
// literal is split because a hex escape would swallow the b. The refused input is 1 MiB, more than
// a Linux pipe holds by default, so the write cannot finish unread.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectorRunnerModes,
    testing::Values(
        RunCase{"VersionPrintsItsLabelledLines",
                json::object(),
                {"version"},
                std::nullopt,
                seconds(20),
                "",
                "qor-agent-connector\nversion: 1.4.2\nlatest release: 1.4.2\nstatus: up to date\n"},
        RunCase{"NonZeroExitIsAResult",
                {{"scripts", {{"doctor", {{"stdout", "broken"}, {"exit", 3}}}}}},
                {"doctor", "codex"},
                std::nullopt,
                seconds(20),
                "",
                "broken",
                3},
        RunCase{"InvalidUtf8BecomesReplacementCharacters",
                {{"scripts", {{"list", {{"stdout_hex", "61fffe62"}, {"exit", 0}}}}}},
                {"list"},
                std::nullopt,
                seconds(20),
                "",
                "a\xEF\xBF\xBD\xEF\xBF\xBD"
                "b"},
        RunCase{"TooOldForConfigFails",
                {{"scripts", {{"config", {{"mode", "too-old"}}}}}},
                {"config", "codex", "edit"},
                std::nullopt,
                seconds(20),
                kTooOld},
        RunCase{"TooOldMarkerInAnyCaseFails",
                {{"scripts", {{"config", {{"stderr", "Error: UNKNOWN COMMAND \"Config\""}, {"exit", 1}}}}}},
                {"config", "codex", "edit"},
                std::nullopt,
                seconds(20),
                kTooOld},
        RunCase{"TooOldMarkerWithExitZeroIsOutput",
                {{"scripts", {{"config", {{"stdout", "unknown command \"config\""}, {"exit", 0}}}}}},
                {"config", "codex", "edit"},
                std::nullopt,
                seconds(20),
                "",
                "unknown command \"config\""},
        RunCase{"MissingCodexFails",
                {{"mode", "no-codex"}},
                {"install", "codex"},
                "Y\r\n",
                seconds(20),
                kNoCodex},
        RunCase{"MissingCodexMarkerWithoutNotFoundIsOutput",
                {{"scripts", {{"doctor", {{"stdout", "exec: \"codex\": permission denied"}, {"exit", 1}}}}}},
                {"doctor", "codex"},
                std::nullopt,
                seconds(20),
                "",
                "exec: \"codex\": permission denied",
                1},
        RunCase{"Utf16MissingCodexFails",
                {{"mode", "utf16"}},
                {"install", "codex"},
                "Y\r\n",
                seconds(20),
                kNoCodex},
        RunCase{"CodexInstallSignatureIsOutputForTheCaller",
                {{"mode", "hook-warning"}},
                {"install", "codex"},
                "Y\r\n",
                seconds(20),
                "",
                "Wrote plugin: /home/user/.codex/plugins/tracing\n"
                "Hook command: /home/user/.codex/plugins/tracing/bin/hook\n"
                "Installed plugin root: /home/user/.codex/plugins/tracing\n"
                "Updated plugin cache: ok\nUpdated Codex config: ok\nUpdated Codex hooks: ok\n"
                "Warning: Codex did not discover the morvask user hook\n",
                1},
        RunCase{"RunPastItsDeadlineIsKilled",
                {{"mode", "never-ends"}},
                {"version"},
                std::nullopt,
                seconds(1),
                "The Connector operation timed out."},
        RunCase{"OutputOverTheCapFails",
                {{"mode", "flood"}},
                {"version"},
                std::nullopt,
                seconds(60),
                "The Connector wrote more than 16 MiB of output on one stream."},
        RunCase{"InputTheChildRefusesFails",
                {{"mode", "stdin-closed"}},
                {"install", "codex"},
                std::string(1024 * 1024, 'Y'),
                seconds(20),
                "Could not write to the Connector process: "}),
    testing::PrintToStringParamName());

TEST_F(ConnectorRunner, ReturnsOnceTheChildEndsEvenWhenADetachedProcessHoldsItsOutput) {
    const auto executable = install();
    // The detached process would live 120 seconds, far beyond the run's 20-second deadline, so a
    // timely return cannot come from its ending by itself.
    write_connector_standin_mode(executable, {{"mode", "grandchild"}, {"grandchild_seconds", 120}});

    // Without a bound on reading after the child's end this would wait for the detached process,
    // and the deadline would end the run as timed out.
    const auto result = run({"version"}, std::nullopt, seconds(20));

    const pid_t grandchild = connector_standin_grandchild(executable);
    // kill with 0 signals the caller's own process group, and with -1 everything it may signal, so
    // a pid that is not positive has to stop the test here.
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(wait_until_gone(grandchild));
    // Checked after the kill, because a failing ASSERT returns from the test at once and would
    // leave the detached process running.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 0U);
    EXPECT_NE(result->stdout_text.find("version: 1.4.2"), std::string::npos);
    expect_nothing_left(executable);
}

TEST_F(ConnectorRunner, GivesTheChildOurPathAndTheInputAndRemovesTheCodexAlias) {
    const auto executable = install();
    environment.set("QOR_EXTRA", "kept");

    const auto result = run({"remove", "codex"}, "Y\n");

    ASSERT_TRUE(result) << result.error();
    const auto records = connector_standin_invocations(executable);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["arguments"], json({"remove", "codex"}));
    // The input arrives with a bare newline, just as it was passed; the runner must not turn it
    // into "\r\n".
    EXPECT_EQ(records[0]["stdin"], "Y\n");
    EXPECT_EQ(records[0]["environment"]["QOR_EXTRA"], "kept");
    EXPECT_EQ(records[0]["environment"]["HOME"], home.string());
    const auto path = split_at_colons(records[0]["environment"]["PATH"].get<std::string>());
    // The checks below index four entries, so a shorter PATH has to end the test first.
    ASSERT_GE(path.size(), 4U);
    // The test knows the parent of the alias folder but not its name. The folder has to come
    // first, so that a search for "codex" meets the link before anything else.
    EXPECT_EQ(fs::path(path[0]).parent_path(), temporary);
    EXPECT_EQ(path[1], codex->parent_path().string());
    EXPECT_EQ(path[2], executable.parent_path().string());
    EXPECT_EQ(path[3], "/usr/bin");
    expect_nothing_left(executable);
}

TEST_F(ConnectorRunner, RefusesAMissingConnectorWithoutTakingTheLock) {
    // A broken lock would answer its own sentence: the check comes first.
    EXPECT_THROW((void)integration.connector_process_lock().with(
                     [](std::monostate&) -> int { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    // The holder above has thrown and so poisoned the lock. Getting this sentence and not the one
    // about the lock shows that no run got as far as taking it.
    EXPECT_EQ(run({"version"}).error(), "qor-agent-connector is not installed.");

    // Something now exists at the executable's path, but it is a folder, so a check for mere
    // existence would not be enough.
    fs::create_directories(integration.paths.connector_executable);
    EXPECT_EQ(run({"version"}).error(), "qor-agent-connector is not installed.");
}

TEST_F(ConnectorRunner, FollowsALinkToTheConnector) {
    const auto real = install_connector_standin(dir.path() / "elsewhere");
    fs::create_directories(integration.paths.connector_executable.parent_path());
    fs::create_symlink(real, integration.paths.connector_executable);
    const auto result = run({"--help"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(result->stdout_text.find("doctor"), std::string::npos);
}

TEST_F(ConnectorRunner, ABrokenLockRefusesEveryLaterRun) {
    const auto executable = install();
    auto bound = host();
    // Codex is looked for while the run holds the process lock, so an exception from the search
    // leaves the lock poisoned.
    bound.locate_codex = []() -> std::optional<fs::path> { throw std::runtime_error("probe failed"); };
    EXPECT_THROW((void)run_connector_command(bound, {"version"}, std::nullopt, seconds(20)),
                 std::runtime_error);

    // This run uses the fixture's working search again, so the lock is the one thing that can
    // refuse it.
    EXPECT_EQ(run({"version"}).error(), "Connector process lock was poisoned.");
    // No record at all: the first run failed before it started the child, and the second was
    // turned away.
    EXPECT_TRUE(connector_standin_invocations(executable).empty());
}

TEST_F(ConnectorRunner, RefusesAProgramNamedByARelativePath) {
    auto bound = host();
    // "sh" could be found along the PATH, so this refusal is a rule about relative names and not a
    // failed lookup.
    const auto result = run_connector(
        bound, ConnectorCommand{.program = "sh", .arguments = {"-c", "true"}, .environment = {}},
        std::nullopt, seconds(20));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Could not start the Connector process: the program sh is not an absolute path.");
    EXPECT_TRUE(entries_of(temporary).empty());
}

TEST_F(ConnectorRunner, RunsTheInstallerShellWithTheCommandsVariables) {
    auto bound = host();
    const auto result = run_connector(
        bound,
        ConnectorCommand{.program = "/bin/sh",
                         .arguments = {"-c", "read answer; printf '%s|%s' \"$answer\" \"$QOR_VERSION\""},
                         .environment = {{"QOR_VERSION", "latest"}}},
        "Y\r\n", seconds(20));
    ASSERT_TRUE(result) << result.error();
    // The shell's read stops at the newline and keeps the carriage return. "Y\r" therefore shows
    // that the input arrived unchanged, and "latest" that the command's own variable reached the
    // child.
    EXPECT_EQ(result->stdout_text, "Y\r|latest");
}

TEST_F(ConnectorRunner, ASecondRunWaitsForTheFirst) {
    const auto executable = install();
    // Just doctor is scripted to hang; version answers as usual, so the second run can end soon
    // after it gets the lock.
    write_connector_standin_mode(executable, {{"scripts", {{"doctor", {{"mode", "never-ends"}}}}}});
    using Clock = std::chrono::steady_clock;
    Clock::time_point first_done;
    std::thread first([&] {
        auto bound = host();
        EXPECT_EQ(run_connector_command(bound, {"doctor", "codex"}, std::nullopt, seconds(1)).error(),
                  "The Connector operation timed out.");
        first_done = Clock::now();
    });
    // A record from the first run proves that it holds the lock. Without this wait the second run
    // could get there first, and the test would show nothing.
    while (connector_standin_invocations(executable).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto second = run({"version"});
    const auto second_done = Clock::now();
    // The thread writes first_done without a lock, so it has to be joined before the value is
    // read.
    first.join();

    ASSERT_TRUE(second) << second.error();
    EXPECT_GE(second_done, first_done);
    const auto records = connector_standin_invocations(executable);
    ASSERT_EQ(records.size(), 2U);
    // Records are kept in order of starting, so the second one must belong to the run that waited.
    EXPECT_EQ(records[1]["arguments"], json({"version"}));
    expect_nothing_left(executable);
}

TEST_F(ConnectorRunner, ReportsAProgramThatCannotStart) {
    auto bound = host();
    // The path is absolute and so passes the rule that refuses "sh"; the failure comes from the
    // start itself. Error 2 is ENOENT, and the alias folder has to be removed on this way out as
    // well.
    const auto result = run_connector(
        bound, ConnectorCommand{.program = dir.path() / "missing", .arguments = {}, .environment = {}},
        std::nullopt, seconds(20));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Could not start the Connector process: No such file or directory (os error 2)");
    EXPECT_TRUE(entries_of(temporary).empty());
}

// The stand-in's plugin life cycle as the integration drives it, through the runner.
TEST_F(ConnectorRunner, StandinKeepsPluginStateAcrossRuns) {
    const auto executable = install();
    const auto config = *integration.paths.connector_config_path;
    EXPECT_NE(run({"status", "codex"})->stderr_text.find("not installed"), std::string::npos);
    EXPECT_EQ(run({"install", "codex"}, "Y\n")->exit_code, 1U);  // the answer must be "Y\r\n"
    EXPECT_EQ(run({"install", "codex"}, "Y\r\n")->exit_code, 0U);
    EXPECT_EQ(run({"list"})->stdout_text, "codex\n");
    EXPECT_NE(run({"status", "codex"})->stdout_text.find("installed: yes\nenabled: false"),
              std::string::npos);
    EXPECT_EQ(run({"doctor", "codex"})->exit_code, 1U);
    EXPECT_EQ(run({"enable", "codex"})->exit_code, 0U);
    EXPECT_NE(run({"status", "codex"})->stdout_text.find("enabled: true"), std::string::npos);
    EXPECT_EQ(run({"config", "codex", "edit", "--x-token", "kxtok_1"})->exit_code, 0U);
    EXPECT_EQ(run({"doctor", "codex"})->exit_code, 0U);
    // Read from the saved state and not from printed output, which shows that the option and its
    // value arrived as two separate arguments.
    EXPECT_EQ(kestrelon::test_support::connector_standin_state(config)["plugins"]["codex"]["config_options"],
              json({"--x-token", "kxtok_1"}));
    // Removing accepts a bare newline, while installing insisted on "\r\n".
    EXPECT_EQ(run({"remove", "codex"}, "Y\n")->exit_code, 0U);
    EXPECT_EQ(run({"list"})->stdout_text, "");
    EXPECT_EQ(run({"frobnicate"})->stderr_text,
              "Error: unknown command \"frobnicate\" for \"qor-agent-connector\"\n");
    expect_nothing_left(executable);
}

TEST_F(ConnectorRunner, StandinTakesItsModeFromTheEnvironmentAndLogsItsConfiguration) {
    const auto executable = install();
    write_connector_standin_mode(executable, {{"mode", "no-codex"}});
    // The variable wins over the mode written just above, since the run answers and does not fail
    // for want of Codex. A latest release other than the version is what changes the status line
    // to "update available".
    environment.set("KESTRELON_STANDIN_MODE", R"({"version": "2.0.0", "latest_release": "2.1.0"})");
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_1"})");

    const auto result = run({"version"});

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_text,
              "qor-agent-connector\nversion: 2.0.0\nlatest release: 2.1.0\nstatus: update available\n");
    EXPECT_EQ(connector_standin_invocations(executable).at(0)["config"], R"({"x_token":"kxtok_1"})");
}

// The command environment alone, as the collection diagnostics use it.
TEST_F(ConnectorRunner, AliasFolderHoldsCodexAndGoesWithTheRecord) {
    const auto connector = integration.paths.connector_executable;
    std::optional<fs::path> alias;
    {
        // The prepared environment owns the alias folder, so this inner scope decides how long the
        // folder lives.
        auto prepared = prepare_command_environment(connector, host());
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(prepared->temporary_codex_folder());
        alias = prepared->temporary_codex_folder();
        EXPECT_EQ(alias->parent_path(), temporary);
        // The mask takes in the bits of the group and of others, so equality means that nobody but
        // the owner has access.
        EXPECT_EQ((fs::status(*alias).permissions() & fs::perms::all), fs::perms::owner_all);
        // The link leads straight to the Codex file, whose own name is not "codex"; that is how
        // the plain command name finds it.
        EXPECT_EQ(fs::read_symlink(*alias / "codex"), *codex);
        EXPECT_EQ(prepared->codex_executable(), codex);
        // Ownership passes to `moved`. The folder must outlast the move and then go when `moved`
        // leaves the scope, and `alias` keeps a copy of the path for that last check.
        const auto moved = std::move(*prepared);
        EXPECT_TRUE(fs::exists(*alias));
    }
    EXPECT_FALSE(fs::exists(*alias));
}

TEST_F(ConnectorRunner, AliasFailureNamesTheFolder) {
    // This folder does not exist, and preparing must fail on it; it may neither create the folder
    // nor go on without an alias.
    environment.set("TMPDIR", (dir.path() / "missing").string());
    const auto prepared = prepare_command_environment(integration.paths.connector_executable, host());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              "Could not prepare the Codex command directory: No such file or directory (os error 2)");
}

// The command environment's PATH for one Codex executable and inherited environment.
struct EnvironmentCase {
    std::string name;
    std::optional<std::string> codex;  // below the test folder; nothing: Codex not found
    Variables variables;               // HOME and TMPDIR are added
    bool alias;
    // "<connector>" stands in the same way for the Connector's own folder.
    std::vector<std::string> path;  // below the test folder when relative; the alias folder as "<alias>"
    friend void PrintTo(const EnvironmentCase& row, std::ostream* out) { *out << row.name; }
};

class CommandEnvironmentPath : public ConnectorRunner, public testing::WithParamInterface<EnvironmentCase> {};

TEST_P(CommandEnvironmentPath, ListsTheFoldersInOrder) {
    const auto& row = GetParam();
    // Setting the member is enough, because host() hands out a search that reads it later.
    codex = row.codex ? std::optional(make_codex(dir.path() / *row.codex)) : std::nullopt;
    // Applied on top of the fixture's values, so a row can also replace HOME, as the one with an
    // empty HOME does.
    for (const auto& [name, value] : row.variables)
        environment.set(name, value);
    // The fixture sets a PATH of its own, which would add folders that the row does not list.
    if (!row.variables.contains("PATH"))
        environment.unset("PATH");
    const auto connector = integration.paths.connector_executable;

    const auto prepared = prepare_command_environment(connector, host());

    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->temporary_codex_folder().has_value(), row.alias);
    std::vector<std::string> expected;
    // An entry of a row must not be empty, because front() is called on it.
    for (const auto& entry : row.path) {
        // If the alias is missing, value_or puts an empty entry here and the comparison fails,
        // where dereferencing the optional would be undefined.
        if (entry == "<alias>")
            expected.push_back(prepared->temporary_codex_folder().value_or("").string());
        else if (entry == "<connector>")
            expected.push_back(connector.parent_path().string());
        else
            expected.push_back(entry.front() == '/' ? entry : (dir.path() / entry).string());
    }
    EXPECT_EQ(split_at_colons(prepared->path_value()), expected);
}

// The order is alias, Codex's folder, the Connector's folder, the npm or inherited folders, then
// the usual system ones. An alias is made when the file's name is not exactly "codex". In the long
// PATH, the empty entry, ".", "bin" and "./y" are dropped as not absolute, and "/opt//x/" as a
// repeat of /opt/x. /usr/bin keeps its inherited place and is not added again at the end, and
// /Opt/x stays because letter case counts.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandEnvironmentPath,
    testing::Values(
        EnvironmentCase{"CodexUnderAnotherNameGetsAnAliasFirst",
                        "tools/codex-x86_64-unknown-linux-musl",
                        {{"PATH", "/opt/x"}},
                        true,
                        {"<alias>", "tools", "<connector>", "/opt/x", "/usr/local/bin", "/usr/bin", "/bin"}},
        EnvironmentCase{"CodexNamedCodexNeedsNoAlias",
                        "tools/codex",
                        {{"PATH", "/opt/x"}},
                        false,
                        {"tools", "<connector>", "/opt/x", "/usr/local/bin", "/usr/bin", "/bin"}},
        EnvironmentCase{"CodexInUpperCaseIsAnotherName",
                        "tools/CODEX",
                        {},
                        true,
                        {"<alias>", "tools", "<connector>", "/usr/local/bin", "/usr/bin", "/bin"}},
        EnvironmentCase{"NoCodexStartsWithTheConnector",
                        std::nullopt,
                        {},
                        false,
                        {"<connector>", "/usr/local/bin", "/usr/bin", "/bin"}},
        EnvironmentCase{"InheritedEntriesThatAreEmptyRelativeOrRepeatedAreDropped",
                        std::nullopt,
                        {{"PATH", "/opt/x::.:bin:./y:/opt//x/:/usr/bin:/Opt/x"}},
                        false,
                        {"<connector>", "/opt/x", "/usr/bin", "/Opt/x", "/usr/local/bin", "/bin"}},
        EnvironmentCase{"NpmPrefixAddsItsBinFolderWhenAbsolute",
                        std::nullopt,
                        {{"NPM_CONFIG_PREFIX", "/opt/npm"}},
                        false,
                        {"<connector>", "/opt/npm/bin", "/usr/local/bin", "/usr/bin", "/bin"}},
        EnvironmentCase{"RelativeNpmPrefixAndEmptyHomeAddNothing",
                        std::nullopt,
                        {{"NPM_CONFIG_PREFIX", "npm"}, {"HOME", ""}, {"CODEX_HOME", "rel"}},
                        false,
                        {"<connector>", "/usr/local/bin", "/usr/bin", "/bin"}}),
    testing::PrintToStringParamName());

struct PathValueCase {
    std::string name;
    std::vector<std::string> candidates;
    std::string value;
    friend void PrintTo(const PathValueCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectorPathValue : public testing::TestWithParam<PathValueCase> {};

TEST_P(ConnectorPathValue, KeepsAbsoluteFoldersOnceInTheirFirstPlace) {
    EXPECT_EQ(connector_path_value(GetParam().candidates), GetParam().value);
}

// Slashes are reduced before folders are compared, so "//a/" and "/a//" are both /a, while "//"
// becomes "/" and not the empty text. An entry with a colon has to go because the colon separates
// entries: "/a:b" would be read as the two folders /a and b.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectorPathValue,
    testing::Values(
        PathValueCase{"RepeatedAndTrailingSlashesNameTheSameFolder", {"/a", "//a/", "/a//", "/b"}, "/a:/b"},
        PathValueCase{"LetterCaseNamesAnotherFolder", {"/A", "/a"}, "/A:/a"},
        PathValueCase{"EmptyRelativeAndDotEntriesAreDropped", {"", ".", "bin", "./x", "../y", "/ok"}, "/ok"},
        PathValueCase{"AnEntryHoldingAColonIsDropped", {"/a:b", "/c"}, "/c"},
        PathValueCase{"RootStaysRoot", {"/", "//"}, "/"},
        PathValueCase{"NothingUsableGivesTheEmptyValue", {"", "x"}, ""}),
    testing::PrintToStringParamName());

struct JoinCase {
    std::string name;
    // The rows fill in standard output, standard error and the exit code, in that order.
    CommandOutput output;
    std::string joined;
    friend void PrintTo(const JoinCase& row, std::ostream* out) { *out << row.name; }
};

class JoinCommandOutput : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinCommandOutput, TrimsEachStreamAndJoinsTheNonEmptyOnes) {
    EXPECT_EQ(join_command_output(GetParam().output), GetParam().joined);
}

// A stream is trimmed before it is judged empty, so "   \r\n" adds no blank line in front of
// "word". E3 80 80 is the ideographic space and C2 A0 the no-break space, so trimming goes beyond
// ASCII; the literal is split there because the hex escape would take in the letter a. The exit
// code does not appear in the joined text.
INSTANTIATE_TEST_SUITE_P(
    Rows, JoinCommandOutput,
    testing::Values(JoinCase{"StandardOutputAlone", {"v", "", 0}, "v"},
                    JoinCase{"BlankStandardOutputLeavesTheErrorWord", {"   \r\n", "word\n", 1}, "word"},
                    JoinCase{"BothStreamsStandardOutputFirst", {" out \n", "\terr ", 0}, "out\nerr"},
                    JoinCase{"UnicodeWhiteSpaceIsTrimmed",
                             {"\xE3\x80\x80"
                              "a\xC2\xA0",
                              "", 0},
                             "a"},
                    JoinCase{"NothingGivesTheEmptyText", {"", " ", 2}, ""}),
    testing::PrintToStringParamName());

struct DiagnosticsCase {
    std::string name;
    std::string output;
    // The stored token to look for; the empty text means that there is none.
    std::string credential;
    std::string shown;
    friend void PrintTo(const DiagnosticsCase& row, std::ostream* out) { *out << row.name; }
};

class CommandOutputDiagnostics : public testing::TestWithParam<DiagnosticsCase> {};

TEST_P(CommandOutputDiagnostics, ShowsOutputWithoutTokens) {
    EXPECT_EQ(command_output_diagnostics(GetParam().output, GetParam().credential), GetParam().shown);
}

// Takes a text as its unit, because std::string's own repeating constructor handles single bytes
// and could not repeat a two-byte character.
std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

// Eight bullet characters of three bytes each. The mask is the same for kxtok_1 and for the longer
// kxtok_secret, so it does not give away a token's length.
const std::string kMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The limit counts characters and not bytes: 5000 two-byte characters are cut to 4000, which is
// 8000 bytes, and none is split. A token header costs its whole line, indentation and trailing
// words included, even when no stored token is given. The stored token itself is replaced wherever
// it stands, and the words around it stay.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandOutputDiagnostics,
    testing::Values(DiagnosticsCase{"BlankOutputSaysSo", "   ", "", "No diagnostic output."},
                    DiagnosticsCase{"LongOutputKeepsItsFirst4000Characters", repeated("\xC3\xA9", 5000), "",
                                    repeated("\xC3\xA9", 4000)},
                    DiagnosticsCase{"ATokenHeaderLineIsMaskedWhole", "ok\n  x-token: kxtok_1 trailing\nend",
                                    "", "ok\nX-Token: " + kMask + "\nend"},
                    DiagnosticsCase{"TheStoredTokenIsRedactedAnywhere", "sent kxtok_secret to the endpoint",
                                    "kxtok_secret", "sent " + kMask + " to the endpoint"},
                    DiagnosticsCase{"TrimmedAfterMasking", "\n\n  done  \n", "", "done"}),
    testing::PrintToStringParamName());

}  // namespace

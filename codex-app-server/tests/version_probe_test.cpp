/*
 * Checks how probe_codex_candidates runs candidates one after another with --version, returns the
 * first that exits with zero and leaves a record that codex_discovery_state gives out as JSON.
 * That record belongs to the process, not to a test, so a test that reads it first runs a probe of
 * its own; the death test, which wants it untouched, uses a new process. The CodexProbe fixture
 * writes the candidate files, scripts how they behave and moves a fake clock from the probe's
 * sleep callback, so timeouts there cost no real time. The last tests start real children under
 * the system clock.
 */
#include "kestrelon/codex_app_server/version_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery_files.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/scripted_process_runner.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrelon::codex::test_files;
using kestrelon::codex::CodexCandidate;
using kestrelon::codex::DiscoveryPlaces;
using kestrelon::codex::NpmPrefixCache;
using kestrelon::codex::ProbeOptions;
using kestrelon::platform::Environment;
using kestrelon::platform::Error;
using kestrelon::platform::ErrorKind;
using kestrelon::platform::ProcessRunner;
using kestrelon::platform::ProcessSpec;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::ScriptedProcess;
using kestrelon::test_support::ScriptedProcessRunner;
using kestrelon::test_support::TempDir;
using nlohmann::json;

// Table rows print as their names when a check fails.
template <typename Row>
requires requires(const Row& row) {
    // The constraint makes this overload more specialised than gtest's own PrintTo template, which
    // takes the same parameters. Without it a call for a row type would be ambiguous.
    row.name;
}
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct ExitCodeRow {
    std::string name;
    std::uint32_t code;
    std::string expected;
};

class ExitCodeText : public testing::TestWithParam<ExitCodeRow> {};

TEST_P(ExitCodeText, IsDecimalUnlessTheHighestBitIsSet) {
    EXPECT_EQ(kestrelon::codex::exit_code_text(GetParam().code), GetParam().expected);
}

// The form changes between 0x7fffffff, printed as 2147483647, and 0x80000000, the first value
// printed in hexadecimal. The code is unsigned, so no row may come out with a minus sign.
INSTANTIATE_TEST_SUITE_P(Rows, ExitCodeText,
                         testing::Values(ExitCodeRow{"One", 1, "exit code: 1"},
                                         ExitCodeRow{"Byte", 255, "exit code: 255"},
                                         ExitCodeRow{"LargestDecimal", 0x7fffffff, "exit code: 2147483647"},
                                         ExitCodeRow{"HighestBitOnly", 0x80000000, "exit code: 0x80000000"},
                                         ExitCodeRow{"AccessViolation", 0xc0000005, "exit code: 0xc0000005"},
                                         ExitCodeRow{"AllBits", 0xffffffff, "exit code: 0xffffffff"}),
                         [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// Probe with a scripted runner and a clock that moves only while the probe sleeps

// Candidates answer after two polls, as a real one takes a moment to start.
constexpr int kPollsBeforeExit = 2;

// Member state is fresh for each test, since gtest builds a new fixture object every time. Call
// make_candidates first, then change single scripts or the environment, then probe().
class CodexProbe : public testing::Test {
protected:
    // Candidates bin0, bin1, ... each in its own PATH folder, probed in that order.
    std::vector<fs::path> make_candidates(int count) {
        std::vector<fs::path> paths;
        std::string path_value;
        for (int index = 0; index < count; ++index) {
            const auto folder = temp_.path() / ("bin" + std::to_string(index));
            paths.push_back(write_elf(folder / "codex"));
            // Every candidate succeeds by default. Tests that need another outcome call on() again
            // for the same path and rely on the later script taking effect.
            runner_.on(paths.back(), ScriptedProcess::exits(0, kPollsBeforeExit));
            // The separator goes before every folder but the first, because an empty PATH entry
            // traditionally means the current directory.
            path_value += (index ? ":" : "") + folder.string();
        }
        environment_.set("PATH", path_value);
        return paths;
    }

    std::optional<CodexCandidate> probe() {
        ProbeOptions options;
        // Emptied so that a Codex installed under one of these prefixes on the test machine cannot
        // join the candidates.
        options.places.system_npm_prefixes.clear();
        // This is what moves the fake clock during a probe, so elapsed_ is the total time the
        // probe asked to sleep.
        options.sleep = [this](std::chrono::milliseconds duration) { clock_.advance(duration); };
        const auto before = clock_.monotonic_now();
        auto chosen = kestrelon::codex::probe_codex_candidates(environment_, runner_, clock_, options);
        elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now() - before);
        return chosen;
    }

    // Builds one entry of the attempts list. nullopt becomes a JSON null, which marks the
    // candidate that was chosen; both branches are wrapped in json because the conditional needs
    // one common type.
    static json attempt(const fs::path& path, const std::optional<std::string>& error) {
        return json{{"path", path.string()}, {"error", error ? json(*error) : json(nullptr)}};
    }

    TempDir temp_;
    Environment environment_;
    ScriptedProcessRunner runner_;
    FakeClock clock_;
    std::chrono::milliseconds elapsed_{};
};

// With no PATH set there is nothing to try, which is recorded as not_found. probe_failed is kept
// for the case where candidates existed and none passed.
TEST_F(CodexProbe, RecordsNotFoundWhenThereIsNoCandidate) {
    EXPECT_EQ(probe(), std::nullopt);
    EXPECT_TRUE(runner_.spawned().empty());
    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", json::array()}, {"binary", nullptr}, {"state", "not_found"}}));
}

// The first candidate exits with 1, the second with 0, and the third must not be started at all,
// hence two spawned commands for three candidates.
TEST_F(CodexProbe, ChoosesTheFirstCandidateThatExitsWithZero) {
    const auto paths = make_candidates(3);
    runner_.on(paths[0], ScriptedProcess::exits(1, kPollsBeforeExit));
    environment_.set("MARKER", "passed on");

    EXPECT_EQ(probe(), CodexCandidate{paths[1]});

    // Must stop the test on failure, since the next line reads index 1.
    ASSERT_EQ(runner_.spawned().size(), 2u);
    const auto command = runner_.spawned()[1];
    EXPECT_EQ(command.program, paths[1]);
    EXPECT_EQ(command.arguments, std::vector<std::string>{"--version"});
    // Only the exit status is judged. With all three streams on the null device, a candidate can
    // neither wait for input nor block on a pipe that nobody reads.
    EXPECT_EQ(command.stdin_mode, kestrelon::platform::StreamMode::Null);
    EXPECT_EQ(command.stdout_mode, kestrelon::platform::StreamMode::Null);
    EXPECT_EQ(command.stderr_mode, kestrelon::platform::StreamMode::Null);
    // Checks that the command carries an environment before it is dereferenced; MARKER then shows
    // that the one given to the probe reached the child.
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
    ScriptedProcess script;
    std::string error;
    // Whether the probe has to end the child itself. True for the rows where a child was started
    // but its exit was never observed.
    bool killed;
};

// Joins the fixture with a parameter, so each row can use make_candidates and probe() like the
// plain tests.
class CodexProbeOutcome : public CodexProbe, public testing::WithParamInterface<OutcomeRow> {};

TEST_P(CodexProbeOutcome, IsRecordedAsTheAttemptsError) {
    const auto paths = make_candidates(1);
    runner_.on(paths[0], GetParam().script);

    EXPECT_EQ(probe(), std::nullopt);

    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", {attempt(paths[0], GetParam().error)}},
                    {"binary", nullptr},
                    {"state", "probe_failed"}}));
    if (GetParam().killed) {
        // A kill alone leaves a zombie on POSIX systems until the parent waits, so both the kill
        // and the wait after it are required.
        EXPECT_EQ(runner_.killed(), std::vector{paths[0]});
        EXPECT_EQ(runner_.waited_after_kill(), std::vector{paths[0]});
    } else {
        EXPECT_TRUE(runner_.killed().empty());
    }
}

// 0xc0000135 does not fit in an int, so the cast turns it into -1073741515; the expected text
// shows that it is read back as unsigned 32 bits before formatting. CannotStart expects no kill
// because no child exists, while CannotWait expects one because a failed wait does not tell
// whether the child has ended.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodexProbeOutcome,
    testing::Values(
        OutcomeRow{"ExitCode", ScriptedProcess::exits(2, kPollsBeforeExit), "--version failed: exit code: 2",
                   false},
        OutcomeRow{"ExitCodeWithHighestBit",
                   ScriptedProcess::exits(static_cast<int>(0xc0000135u), kPollsBeforeExit),
                   "--version failed: exit code: 0xc0000135", false},
        OutcomeRow{"Signal", ScriptedProcess::signals(11, kPollsBeforeExit), "--version failed: signal: 11",
                   false},
        OutcomeRow{"CannotStart",
                   ScriptedProcess::cannot_start(Error{ErrorKind::Io, "Exec format error (os error 8)"}),
                   "could not execute --version: Exec format error (os error 8)", false},
        OutcomeRow{"CannotWait",
                   ScriptedProcess::cannot_wait(Error{ErrorKind::Io, "No child processes (os error 10)"}),
                   "could not wait for --version: No child processes (os error 10)", true},
        OutcomeRow{"NeverExits", ScriptedProcess::never_exits(),
                   "--version timed out (maximum 3 seconds per candidate)", true}),
    [](const auto& row) { return row.param.name; });

// The 100 milliseconds of slack must cover both the last sleep past the 3-second limit and the
// polls of the second candidate, so a much longer poll interval would break this test.
TEST_F(CodexProbe, EndsAChildThatOverrunsAfterThreeSeconds) {
    const auto paths = make_candidates(2);
    runner_.on(paths[0], ScriptedProcess::never_exits());
    EXPECT_EQ(probe(), CodexCandidate{paths[1]});
    EXPECT_GE(elapsed_, std::chrono::milliseconds(3000));
    EXPECT_LT(elapsed_, std::chrono::milliseconds(3100));
}

// Here sleep returns at once and leaves the clock alone, so a deadline read from the clock is
// never reached. The probe needs a second bound that does not depend on the clock, or this test
// would hang.
TEST_F(CodexProbe, AClockThatStandsStillCannotKeepItPollingForever) {
    const auto paths = make_candidates(1);
    runner_.on(paths[0], ScriptedProcess::never_exits());
    ProbeOptions options;
    options.places.system_npm_prefixes.clear();
    options.sleep = [](std::chrono::milliseconds) {};

    EXPECT_EQ(kestrelon::codex::probe_codex_candidates(environment_, runner_, clock_, options), std::nullopt);
    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"][0]["error"],
              "--version timed out (maximum 3 seconds per candidate)");
}

// Five candidates at 3 seconds each would take 15 seconds against a budget of 10. The exact
// elapsed time also means that the last sleep may not run past the overall deadline.
TEST_F(CodexProbe, StopsWhenTheTimeBudgetIsSpent) {
    const auto paths = make_candidates(5);
    for (const auto& path : paths)
        runner_.on(path, ScriptedProcess::never_exits());

    EXPECT_EQ(probe(), std::nullopt);

    // Three candidates use 3 seconds each; the fourth is cut at the overall deadline one second
    // later, and the fifth is never started.
    EXPECT_EQ(elapsed_, std::chrono::milliseconds(10'000));
    ASSERT_EQ(runner_.spawned().size(), 4u);
    // The fourth candidate gets the same text, even though it had only the remaining second and
    // not the full three.
    const std::string timed_out = "--version timed out (maximum 3 seconds per candidate)";
    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"],
              json({attempt(paths[0], timed_out), attempt(paths[1], timed_out), attempt(paths[2], timed_out),
                    attempt(paths[3], timed_out)}));
}

// The limit of eight applies to the record, not to the work: the ninth candidate is still started,
// but leaves no entry.
TEST_F(CodexProbe, ProbesEveryRejectedCandidateButRecordsTheFirstEight) {
    const auto paths = make_candidates(9);
    json expected = json::array();
    for (const auto& path : paths) {
        runner_.on(path, ScriptedProcess::exits(1, kPollsBeforeExit));
        if (expected.size() < 8)
            expected.push_back(attempt(path, "--version failed: exit code: 1"));
    }

    EXPECT_EQ(probe(), std::nullopt);

    EXPECT_EQ(runner_.spawned().size(), 9u);
    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", expected}, {"binary", nullptr}, {"state", "probe_failed"}}));
}

// The full list does not make room for the winner. Nine candidates fail, the first eight fill
// attempts, and the tenth shows up only in binary and state.
TEST_F(CodexProbe, RecordsTheChosenTenthCandidateBesideTheFirstEightFailures) {
    const auto paths = make_candidates(10);
    json expected = json::array();
    for (int index = 0; index < 9; ++index) {
        runner_.on(paths[index], ScriptedProcess::exits(1, kPollsBeforeExit));
        if (index < 8)
            expected.push_back(attempt(paths[index], "--version failed: exit code: 1"));
    }

    EXPECT_EQ(probe(), CodexCandidate{paths[9]});

    EXPECT_EQ(kestrelon::codex::codex_discovery_state(),
              json({{"attempts", expected}, {"binary", paths[9].string()}, {"state", "found"}}));
}

TEST_F(CodexProbe, DoesNotStartACandidateThatStoppedBeingAnExecutable) {
    const auto paths = make_candidates(3);
    runner_.on(paths[0], ScriptedProcess::exits(1, kPollsBeforeExit));
    // Discovery saw three executables; while the first runs, the second is replaced by a script.
    runner_.before_each([&](const ProcessSpec& command) {
        // The hook is called for later commands too, so the check limits the replacement to the
        // moment the first candidate is started.
        if (command.program == paths[0])
            write_script(paths[1]);
    });

    EXPECT_EQ(probe(), CodexCandidate{paths[2]});

    // Two starts for three candidates: the replaced one is skipped after a new look at its file,
    // yet it still gets its own entry in attempts.
    ASSERT_EQ(runner_.spawned().size(), 2u);
    EXPECT_EQ(runner_.spawned()[1].program, paths[2]);
    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"][1],
              attempt(paths[1], "not a readable Windows console executable"));
}

// Each thread has its own runner, clock and environment, so the discovery record is the state that
// the two probes share.
TEST(CodexProbeConcurrency, TwoProbesAtOnceBothCompleteAndOneRecordStays) {
    TempDir temp;
    const auto good = write_elf(temp.path() / "good/codex");
    const auto bad = write_elf(temp.path() / "bad/codex");
    const auto run = [](const fs::path& folder, int exit_code) {
        ScriptedProcessRunner runner;
        // Several polls keep each probe busy for a while, and the yield in sleep gives the other
        // thread a chance to run in between.
        runner.on(folder / "codex", ScriptedProcess::exits(exit_code, 3));
        FakeClock clock;
        ProbeOptions options;
        options.places.system_npm_prefixes.clear();
        options.sleep = [&clock](std::chrono::milliseconds duration) {
            clock.advance(duration);
            std::this_thread::yield();
        };
        return kestrelon::codex::probe_codex_candidates(Environment({{"PATH", folder.string()}}), runner,
                                                        clock, options);
    };
    // Each thread writes only its own result, and the results are read after both joins, so they
    // need no lock.
    std::optional<CodexCandidate> first, second;
    std::thread a([&] { first = run(good.parent_path(), 0); });
    std::thread b([&] { second = run(bad.parent_path(), 1); });
    a.join();
    b.join();

    EXPECT_EQ(first, CodexCandidate{good});
    EXPECT_EQ(second, std::nullopt);
    // Either probe may write last, so both end states are valid: found from the good folder or
    // probe_failed from the bad one.
    const auto state = kestrelon::codex::codex_discovery_state()["state"];
    EXPECT_TRUE(state == "found" || state == "probe_failed") << state;
}

// The store starts empty once per process, so this runs in a fresh copy of the test program.
TEST(CodexDiscoveryStoreDeathTest, HoldsNotCheckedBeforeTheFirstProbe) {
    // The fast style only forks, so the child would inherit what earlier tests had recorded. The
    // threadsafe style executes the test program again and runs just this test in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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

std::optional<CodexCandidate> probe_for_real(const Environment& environment, ProcessRunner& runner) {
    ProbeOptions options;
    options.places.system_npm_prefixes.clear();
    // The sleep option keeps its default and the clock is the system's, so a candidate that hangs
    // costs real seconds here.
    return kestrelon::codex::probe_codex_candidates(environment, runner, kestrelon::platform::system_clock(),
                                                    options);
}

// CODEX_BINARY is tried before PATH, which puts the failing program first and makes the probe go
// on to the working one. /bin/false exits with 1 whatever its arguments are.
TEST(CodexProbeWithRealChildren, JudgesEachCandidateByItsExitCode) {
    TempDir temp;
    const auto failing = copy_program("/bin/false", temp.path() / "a/codex");
    const auto working = copy_program("/bin/true", temp.path() / "b/codex");
    Environment environment({{"CODEX_BINARY", failing.string()}, {"PATH", (temp.path() / "b").string()}});
    ScriptedProcessRunner runner;
    // Programs without a script of their own are started for real, while the runner still keeps
    // track of them.
    runner.otherwise(ScriptedProcess::real());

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
    ScriptedProcessRunner runner;
    runner.otherwise(ScriptedProcess::real());

    EXPECT_EQ(probe_for_real(Environment({{"CODEX_BINARY", broken.string()}}), runner), std::nullopt);
    const auto error = kestrelon::codex::codex_discovery_state()["attempts"][0]["error"].get<std::string>();
    // The system's wording may differ, so only the fixed start and the error number marker are
    // compared.
    EXPECT_TRUE(error.starts_with("could not execute --version: ")) << error;
    EXPECT_NE(error.find(" (os error "), std::string::npos) << error;
}

#ifdef KESTRELON_DISCOVERY_SLEEPER
TEST(CodexProbeWithRealChildren, EndsAndReapsACandidateThatNeverAnswers) {
    TempDir temp;
    const auto sleeper = copy_program(KESTRELON_DISCOVERY_SLEEPER, temp.path() / "slow/codex");
    const auto working = copy_program("/bin/true", temp.path() / "fast/codex");
    Environment environment(
        {{"PATH", (temp.path() / "slow").string() + ":" + (temp.path() / "fast").string()}});
    ScriptedProcessRunner runner;
    runner.otherwise(ScriptedProcess::real());

    // Measures real time. Only a lower bound is checked, since a busy machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_for_real(environment, runner), CodexCandidate{working});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    EXPECT_EQ(kestrelon::codex::codex_discovery_state()["attempts"][0]["error"],
              "--version timed out (maximum 3 seconds per candidate)");
    // Guards the index below. The slow folder comes first in PATH, so the first process id is that
    // of the sleeper.
    ASSERT_FALSE(runner.pids().empty());
    // Ended and waited for: not even a zombie is left under its id.
    EXPECT_TRUE(kestrelon::test_support::process_reaped(runner.pids()[0]));
}
#endif

#ifdef KESTRELON_TEST_NPM_PREFIX
TEST(CodexProbeWithRealChildren, ChoosesTheRealCodexFromItsNpmPackage) {
    const fs::path prefix = KESTRELON_TEST_NPM_PREFIX;
    const auto native = prefix / "node_modules/@openai/codex-linux-x64/vendor" / kTriple / "bin/codex";
    if (!fs::exists(native))
        GTEST_SKIP() << "the Codex npm package is not installed under " << prefix;
    ScriptedProcessRunner runner;
    runner.otherwise(ScriptedProcess::real());
    // CODEX_BINARY names the launcher in .bin, but the expected candidate is the native program
    // inside the platform package, so the probe has to resolve one to the other. The environment
    // holds nothing else, so no PATH entry can supply the answer.
    EXPECT_EQ(probe_for_real(Environment({{"CODEX_BINARY", (prefix / "node_modules/.bin/codex").string()}}),
                             runner),
              CodexCandidate{native});
}
#endif

}  // namespace

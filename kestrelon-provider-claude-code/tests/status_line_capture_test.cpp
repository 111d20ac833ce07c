#include "kestrelon/claude_code/status_line_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/data_files.hpp"
#include "kestrelon/test_support/fake_claude_cli.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using Vars = std::map<std::string, std::string>;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Environment;
using platform::UniqueFd;
using test_support::FakeClaudeCli;
using test_support::FakeClock;
using test_support::TempDir;

// What Claude Code 2.1.351 really hands its status-line command, at start and after one turn.
std::string fixture(const std::string& name) {
    auto text = platform::read_bounded(test_support::data_file(name), 1 << 20);
    if (!text)
        throw std::runtime_error(text.error().message);
    return *text;
}

json after_turn() {
    return json::parse(fixture("claude-status-after-turn.json"));
}

json startup() {
    return json::parse(fixture("claude-status-at-start.json"));
}

constexpr std::uint64_t kNow = 1'765'000'000;

// ---- record_status_capture ----

TEST(RecordStatusCapture, FirstCaptureAtStartUpHasNoObservation) {
    auto cache = record_status_capture(startup(), kNow, std::nullopt);
    EXPECT_EQ(cache, (ClaudeStatusCache{.captured_at = kNow,
                                        .first_captured_at = kNow,
                                        .capture_count = 1,
                                        .saw_api_response = false,
                                        .claude_version = "2.1.351"}));
}

TEST(RecordStatusCapture, FirstCaptureAfterATurnStartsAnObservation) {
    auto cache = record_status_capture(after_turn(), kNow, std::nullopt);
    EXPECT_EQ(cache.capture_count, 1u);
    EXPECT_EQ(cache.first_captured_at, kNow);
    EXPECT_EQ(cache.quota_observed_at, kNow);
    EXPECT_TRUE(cache.saw_api_response);
    EXPECT_EQ(cache.rate_limits, (ClaudeRateLimits{ClaudeRateLimitWindow{42.4, 1'797'546'761},
                                                   ClaudeRateLimitWindow{7.6, 1'797'975'161}}));
    EXPECT_EQ(cache.account_identity, std::nullopt);
    EXPECT_EQ(
        cache.quota_observation_key,
        R"({"duration":262,"limits":{"five_hour":{"resets_at":1797546761,"used_percentage":42.4},)"
        R"("seven_day":{"resets_at":1797975161,"used_percentage":7.6}},)"
        R"("prompt":"ac91f00f-7805-48c2-a584-4f9f78ac3bd5","session":"927abea4-46b4-423f-83ce-a513fe24d260",)"
        R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":12,)"
        R"("output_tokens":5}})");
}

TEST(RecordStatusCapture, ObservationKeyWritesWholePercentagesAsFloatsAndMissingPartsAsNull) {
    auto status = json::parse(R"({"rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 7}}})");
    EXPECT_EQ(
        status_observation_key(status, {ClaudeRateLimitWindow{42, 7}, std::nullopt}),
        R"({"duration":null,"limits":{"five_hour":{"resets_at":7,"used_percentage":42.0},"seven_day":null},)"
        R"("prompt":null,"session":null,"usage":null})");
}

TEST(RecordStatusCapture, SameObservationKeepsItsTimeAndIdentity) {
    auto first = record_status_capture(after_turn(), kNow, std::nullopt);
    first.account_identity = AccountIdentity{"a@b.c", "Org"};
    auto second = record_status_capture(after_turn(), kNow + 30, first);
    EXPECT_EQ(second.capture_count, 2u);
    EXPECT_EQ(second.first_captured_at, kNow);
    EXPECT_EQ(second.captured_at, kNow + 30);
    EXPECT_EQ(second.quota_observed_at, kNow);
    EXPECT_EQ(second.account_identity, first.account_identity);
}

TEST(RecordStatusCapture, AnyChangeOfSessionPromptUsageOrDurationIsANewObservation) {
    auto first = record_status_capture(after_turn(), kNow, std::nullopt);
    first.account_identity = AccountIdentity{"a@b.c", std::nullopt};
    for (const char* pointer : {"/session_id", "/prompt_id", "/context_window/current_usage/output_tokens",
                                "/cost/total_api_duration_ms"}) {
        auto status = after_turn();
        status[json::json_pointer(pointer)] = 99;
        auto next = record_status_capture(status, kNow + 10, first);
        EXPECT_EQ(next.quota_observed_at, kNow + 10) << pointer;
        EXPECT_EQ(next.account_identity, std::nullopt) << pointer;
        EXPECT_NE(next.quota_observation_key, first.quota_observation_key) << pointer;
    }
}

TEST(RecordStatusCapture, CaptureWithoutRateLimitsClearsTheObservationButCounts) {
    auto first = record_status_capture(after_turn(), kNow, std::nullopt);
    first.account_identity = AccountIdentity{"a@b.c", std::nullopt};
    auto next = record_status_capture(startup(), kNow + 5, first);
    EXPECT_EQ(next.rate_limits, ClaudeRateLimits{});
    EXPECT_EQ(next.quota_observation_key, std::nullopt);
    EXPECT_EQ(next.quota_observed_at, std::nullopt);
    EXPECT_EQ(next.account_identity, std::nullopt);
    EXPECT_EQ(next.capture_count, 2u);
    EXPECT_TRUE(next.saw_api_response) << "once seen, an answer stays seen";
}

TEST(RecordStatusCapture, CountsFromThePreviousCacheAndSaturates) {
    const ClaudeStatusCache zero{.captured_at = 50, .first_captured_at = 0, .capture_count = 0};
    auto from_zero = record_status_capture(json::array(), kNow, zero);
    EXPECT_EQ(from_zero.capture_count, 2u);
    EXPECT_EQ(from_zero.first_captured_at, 50u);

    const ClaudeStatusCache full{.captured_at = 50,
                                 .first_captured_at = 40,
                                 .capture_count = std::numeric_limits<std::uint64_t>::max()};
    auto from_full = record_status_capture(json::array(), kNow, full);
    EXPECT_EQ(from_full.capture_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(from_full.first_captured_at, 40u);
}

struct EvidenceCase {
    std::string name;
    std::string status;
    bool saw_api_response;
    std::optional<std::string> version;
};

void PrintTo(const EvidenceCase& row, std::ostream* out) {
    *out << row.name;
}

class CaptureEvidence : public testing::TestWithParam<EvidenceCase> {};

TEST_P(CaptureEvidence, TellsAnAnswerFromTheServiceAndTrimsTheVersion) {
    auto cache = record_status_capture(json::parse(GetParam().status), kNow, std::nullopt);
    EXPECT_EQ(cache.saw_api_response, GetParam().saw_api_response);
    EXPECT_EQ(cache.claude_version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CaptureEvidence,
    testing::Values(
        EvidenceCase{"Nothing", R"({"version": 2})", false, std::nullopt},
        EvidenceCase{"CurrentUsage", R"({"context_window": {"current_usage": {}}})", true, std::nullopt},
        EvidenceCase{"NullCurrentUsage", R"({"context_window": {"current_usage": null}})", false,
                     std::nullopt},
        EvidenceCase{"ApiDuration", R"({"cost": {"total_api_duration_ms": 1}})", true, std::nullopt},
        EvidenceCase{"FractionalApiDuration", R"({"cost": {"total_api_duration_ms": 1.5}})", false,
                     std::nullopt},
        EvidenceCase{"Cost", R"({"cost": {"total_cost_usd": 0.01}})", true, std::nullopt},
        EvidenceCase{"ZeroCost", R"({"cost": {"total_cost_usd": 0}})", false, std::nullopt},
        EvidenceCase{"Window", R"({"rate_limits": {"seven_day": {"used_percentage": 1, "resets_at": 2}}})",
                     true, std::nullopt},
        EvidenceCase{"VersionWithSpaces", R"({"version": "  2.1.351 "})", false, "2.1.351"},
        EvidenceCase{"VersionOfSpacesOnly", R"({"version": "   "})", false, std::nullopt}),
    [](const auto& row) { return row.param.name; });

// ---- default_status_line_text ----

struct LineCase {
    std::string name;
    std::string status;
    std::string line;
};

void PrintTo(const LineCase& row, std::ostream* out) {
    *out << row.name;
}

class OwnStatusLine : public testing::TestWithParam<LineCase> {};

TEST_P(OwnStatusLine, ShowsTheModelAndRoundedPercentages) {
    EXPECT_EQ(default_status_line_text(json::parse(GetParam().status)), GetParam().line);
}

std::string five_hour(const std::string& percentage) {
    return R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": )" +
           percentage + "}}}";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, OwnStatusLine,
    testing::Values(
        LineCase{
            "BothWindows",
            R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 42.4},
                    "seven_day": {"used_percentage": 7.6}}})",
            "[Opus] | 5h: 42% | 7d: 8%\n"},
        LineCase{"EmptyArray", "[]", "[Claude]\n"},
        LineCase{"EmptyDisplayName", R"({"model": {"display_name": ""}})", "[Claude]\n"},
        LineCase{"DisplayNameNotText", R"({"model": {"display_name": 4}})", "[Claude]\n"},
        LineCase{"DisplayNameUntrimmed", R"({"model": {"display_name": " Sonnet "}})", "[ Sonnet ]\n"},
        // Claude Code puts what we print on the user's terminal: no escape sequence of the JSON's
        // may reach it, nor a line break, a bell or an 8-bit control.
        LineCase{"ControlsInTheNameAreDropped",
                 R"({"model": {"display_name": "\u001b]0;owned\u0007Op\u001b[2Jus\n\u009b1m\u007f"}})",
                 "[]0;ownedOp[2Jus1m]\n"},
        LineCase{"NameOfControlsOnly", R"({"model": {"display_name": "\u001b\r\u0085"}})", "[Claude]\n"},
        LineCase{"PercentageAsText", five_hour("\"42\""), "[Opus]\n"},
        LineCase{"UnclampedPercentage", five_hour("150"), "[Opus] | 5h: 150%\n"},
        LineCase{"HalfRoundsToEvenDown", five_hour("2.5"), "[Opus] | 5h: 2%\n"},
        LineCase{"HalfRoundsToEvenUp", five_hour("3.5"), "[Opus] | 5h: 4%\n"},
        LineCase{"SmallNegativeIsZero", five_hour("-0.4"), "[Opus] | 5h: 0%\n"},
        LineCase{"OnlySevenDay", R"({"rate_limits": {"seven_day": {"used_percentage": 99.5}}})",
                 "[Claude] | 7d: 100%\n"}),
    [](const auto& row) { return row.param.name; });

// ---- run_status_line_capture ----

// One hook run in this process: the input from a file, both output streams into files, a temporary
// home folder and a scripted Claude CLI.
class CaptureRun : public testing::Test {
protected:
    CaptureRun() : cli_(home_.path() / "tools" / "claude", {}) {
        fs::create_directories(home_.path() / ".claude");
        environment_ =
            Environment(Vars{{"HOME", home_.path().string()}, {"CLAUDE_BINARY", cli_.path().string()}});
    }

    int run(std::string_view input, int stop_fd = -1) {
        const auto input_path = home_.write("input.json", input);
        UniqueFd in(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd out(::open((home_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        UniqueFd err(::open((home_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return run_status_line_capture(
            environment_, platform::system_process_runner(), clock_,
            {.input = in.get(), .output = out.get(), .error = err.get(), .stop = stop_fd});
    }

    std::string out() const { return *platform::read_bounded(home_.path() / "out", 1 << 20); }
    std::string err() const { return *platform::read_bounded(home_.path() / "err", 1 << 20); }
    fs::path cache_path() const { return home_.path() / ".claude" / "kestrelon-status.json"; }
    std::optional<ClaudeStatusCache> cache() const {
        auto read = read_status_cache(cache_path());
        return read ? std::optional(*read) : std::nullopt;
    }
    void save_previous_command(const std::string& command) {
        home_.write(
            ".claude/kestrelon-statusline-backup.json",
            json{{"previousStatusLine", {{"command", command}, {"type", "command"}}}, {"schemaVersion", 1}}
                .dump());
    }

    TempDir home_;
    FakeClaudeCli cli_;
    Environment environment_;
    FakeClock clock_{kNow};
};

TEST_F(CaptureRun, RecordsTheWindowsWithTheAccountAndPrintsItsOwnLine) {
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(out(), "[Opus 5.5] | 5h: 42% | 7d: 8%\n");
    EXPECT_EQ(err(), "");
    auto cache = this->cache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->capture_count, 1u);
    EXPECT_EQ(cache->quota_observed_at, kNow);
    EXPECT_EQ(cache->account_identity, (AccountIdentity{"user@example.com", std::nullopt}));
    EXPECT_EQ(cache->claude_version, "2.1.351");
    EXPECT_EQ(cli_.auth_status_calls(), 1);
    EXPECT_EQ(fs::status(cache_path()).permissions(), fs::perms(0600)) << "it names the account";

    // The same observation again: the identity is known, so no child is started.
    clock_.advance(30s);
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(cli_.auth_status_calls(), 1);
    EXPECT_EQ(this->cache()->capture_count, 2u);
    EXPECT_EQ(this->cache()->account_identity->email, "user@example.com");
}

// Signed out, the CLI answers with exit code 1 and "loggedIn": false. That answer names nobody and
// is kept for the observation: each refresh would otherwise pay for "--version" and "auth status".
TEST_F(CaptureRun, AsksASignedOutCliOncePerObservation) {
    FakeClaudeCli signed_out(home_.path() / "out-tools" / "claude",
                             {.auth_status = {R"({"loggedIn": false})", 1}});
    environment_.set("CLAUDE_BINARY", signed_out.path().string());
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(signed_out.auth_status_calls(), 1);
    EXPECT_EQ(cache()->account_identity, AccountIdentity{});
    EXPECT_EQ(cache()->capture_count, 2u);

    auto next_prompt = after_turn();
    next_prompt["prompt_id"] = "another prompt";
    EXPECT_EQ(run(next_prompt.dump()), 0);
    EXPECT_EQ(signed_out.auth_status_calls(), 2) << "a new observation asks again";
}

TEST_F(CaptureRun, AsksAgainAfterAQueryThatFailed) {
    FakeClaudeCli broken(home_.path() / "broken-tools" / "claude", {.auth_status = {"", 3}});
    environment_.set("CLAUDE_BINARY", broken.path().string());
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(broken.auth_status_calls(), 2);
    EXPECT_EQ(cache()->account_identity, std::nullopt);
}

TEST_F(CaptureRun, AsksTheRealSignedOutCliOncePerObservation) {
    const auto binary = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
    if (!binary) {
        if (test_support::real_peers_required())
            FAIL() << "the Claude Code CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        GTEST_SKIP() << "the Claude Code CLI is not installed";
    }
    // The real CLI behind a script that notes each call; nobody is signed in in this home.
    const auto journal = home_.path() / "calls";
    const auto noting = home_.write("noting/claude", "#!/bin/sh\necho \"$*\" >> '" + journal.string() +
                                                         "'\nexec '" + binary->string() + "' \"$@\"\n");
    fs::permissions(noting, fs::perms::owner_all);
    environment_ = Environment(Vars{{"HOME", home_.path().string()},
                                    {"CLAUDE_BINARY", noting.string()},
                                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    for (int refresh = 0; refresh < 3; ++refresh) {
        EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
        EXPECT_EQ(out(), "[Opus 5.5] | 5h: 42% | 7d: 8%\n");
    }
    auto calls = platform::read_bounded(journal, 4096);
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, "--version\nauth status --json\n");
    EXPECT_EQ(cache()->account_identity, AccountIdentity{});
    EXPECT_EQ(cache()->capture_count, 3u);
}

TEST_F(CaptureRun, StartUpInputStartsNoChild) {
    EXPECT_EQ(run(fixture("claude-status-at-start.json")), 0);
    EXPECT_EQ(out(), "[Opus 5.5]\n");
    EXPECT_TRUE(cli_.calls().empty());
    EXPECT_EQ(cache()->capture_count, 1u);
}

TEST_F(CaptureRun, AcceptsInputOfExactlyTheLimitAndRefusesOneByteMore) {
    const std::string padded = "[]" + std::string(kStatusInputLimit - 2, ' ');
    EXPECT_EQ(run(padded), 0);
    EXPECT_EQ(out(), "[Claude]\n");
    EXPECT_EQ(cache()->capture_count, 1u);

    EXPECT_EQ(run(padded + " "), 1);
    EXPECT_EQ(out(), "[Claude]\n");
    EXPECT_EQ(err(), "kestrelon-desktop: Claude status line input is too large\n");
    EXPECT_EQ(cache()->capture_count, 1u) << "a refused input records nothing";
}

TEST_F(CaptureRun, BadInputStillGetsOurLineAndAReason) {
    for (const std::string input : {"", "{\"model\":", "\xff\xfe"}) {
        EXPECT_EQ(run(input), 1);
        EXPECT_EQ(out(), "[Claude]\n");
        EXPECT_TRUE(err().starts_with("kestrelon-desktop: Invalid Claude status line JSON: ")) << err();
        EXPECT_TRUE(err().ends_with("\n"));
    }
    EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(CaptureRun, TakesADamagedCacheAsNoneAndWritesItAnew) {
    home_.write(".claude/kestrelon-status.json",
                R"({"schemaVersion": 2, "capturedAt": 1, "captureCount": 9})");
    EXPECT_EQ(run("[]"), 0);
    EXPECT_EQ(cache()->capture_count, 1u);
}

TEST_F(CaptureRun, WithoutAConfigurationFolderPrintsTheLineAndTouchesNothing) {
    environment_ =
        Environment(Vars{{"CLAUDE_BINARY", cli_.path().string()},
                         {"KESTRELON_CLAUDE_STATUS_CACHE", (home_.path() / "cache.json").string()}});
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(out(), "[Opus 5.5] | 5h: 42% | 7d: 8%\n");
    EXPECT_FALSE(fs::exists(home_.path() / "cache.json"));
    EXPECT_TRUE(cli_.calls().empty());
}

TEST_F(CaptureRun, IgnoresACacheThatCannotBeWritten) {
    home_.write("blocker", "");
    environment_.set("KESTRELON_CLAUDE_STATUS_CACHE", (home_.path() / "blocker" / "cache.json").string());
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(out(), "[Opus 5.5] | 5h: 42% | 7d: 8%\n");
    EXPECT_EQ(err(), "");
}

TEST_F(CaptureRun, PrintsWhatThePreviousCommandPrintsUnchanged) {
    save_previous_command("printf 'mine: '; head -c 12; printf '\\n'");
    EXPECT_EQ(run(fixture("claude-status-after-turn.json")), 0);
    EXPECT_EQ(out(), "mine: {\"session_id\n");
    EXPECT_EQ(cache()->capture_count, 1u) << "the capture is recorded all the same";

    save_previous_command("echo");
    EXPECT_EQ(run("[]"), 0);
    EXPECT_EQ(out(), "\n");

    save_previous_command("exit 3");
    EXPECT_EQ(run("[]"), 0);
    EXPECT_EQ(out(), "[Claude]\n");
}

TEST_F(CaptureRun, ReportsStreamsItCannotUse) {
    const auto input_path = home_.write("input.json", "[]");
    UniqueFd in(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd err(::open((home_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd read_only(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(run_status_line_capture(environment_, platform::system_process_runner(), clock_,
                                      {.input = in.get(), .output = read_only.get(), .error = err.get()}),
              1);
    EXPECT_EQ(this->err(), "kestrelon-desktop: Bad file descriptor (os error 9)\n");

    UniqueFd out(::open((home_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err_again(
        ::open((home_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd write_only(::open((home_.path() / "sink").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(
        run_status_line_capture(environment_, platform::system_process_runner(), clock_,
                                {.input = write_only.get(), .output = out.get(), .error = err_again.get()}),
        1);
    EXPECT_EQ(this->err(), "kestrelon-desktop: Bad file descriptor (os error 9)\n");
    EXPECT_EQ(this->out(), "[Claude]\n");
}

TEST_F(CaptureRun, StopPassesSigtermToThePreviousCommandAndKeepsTheCacheWhole) {
    const auto pid_file = home_.path() / "command.pid";
    save_previous_command("echo $$ > '" + pid_file.string() + "'; while :; do sleep 1; done");
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    UniqueFd stop_read(stop[0]);
    UniqueFd stop_write(stop[1]);
    std::thread stopper([&] {
        // The shell creates the file before it writes the number into it.
        const auto written = [&] {
            std::error_code error;
            const auto size = fs::file_size(pid_file, error);
            return !error && size >= 2;
        };
        for (int attempt = 0; attempt < 1000 && !written(); ++attempt)
            std::this_thread::sleep_for(10ms);
        (void)::write(stop_write.get(), "x", 1);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(fixture("claude-status-after-turn.json"), stop_read.get()), kStoppedExitCode);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms) << "stopped before the deadline";
    EXPECT_EQ(out(), "");
    ASSERT_TRUE(cache());
    EXPECT_EQ(cache()->capture_count, 1u);
    std::ifstream pid_in(pid_file);
    pid_t pid = 0;
    pid_in >> pid;
    ASSERT_GT(pid, 0);
    // The runner reaped the command after passing the signal on: its id names nothing now.
    EXPECT_TRUE(test_support::process_reaped(pid));
}

}  // namespace
}  // namespace kestrelon::claude_code

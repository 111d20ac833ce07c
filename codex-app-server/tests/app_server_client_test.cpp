#include "kestrelon/codex_app_server/app_server_client.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::codex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Long enough for a sanitizer build of the fake to start on a busy machine, short enough that the
// cases that must time out stay quick.
constexpr milliseconds kTestTimeout{1'500};

// The fake app-server behind a symbolic link named "codex" in a private folder, with its script
// beside it and a log of every line the client wrote.
class FakeAppServer {
public:
    explicit FakeAppServer(json script = json::object()) {
        executable_ = folder_.path() / "codex";
        std::filesystem::create_symlink(KESTRELON_FAKE_CODEX_APP_SERVER, executable_);
        script["received_log"] = (folder_.path() / "received.log").string();
        folder_.write("codex.json", script.dump());
    }

    CodexCandidate candidate() const { return CodexCandidate{executable_}; }

    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        std::ifstream log(folder_.path() / "received.log");
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }

private:
    test_support::TempDir folder_;
    std::filesystem::path executable_;
};

json respond_result(json result) {
    return json{{"respond", {{"result", std::move(result)}}}};
}

json method_steps(const std::string& method, json steps) {
    return json{{"methods", {{method, std::move(steps)}}}};
}

std::unique_ptr<CodexAppServerClient> start(const FakeAppServer& fake, milliseconds timeout = kTestTimeout) {
    auto client = start_app_server(fake.candidate(), platform::system_process_runner(), timeout);
    if (!client) {
        ADD_FAILURE() << app_server_error_text(client.error());
        return nullptr;
    }
    return std::move(*client);
}

std::string base64url(std::string_view bytes) {
    return test_support::base64url_encode(bytes);
}

std::string token_with_claims(const json& claims) {
    return base64url(R"({"alg":"RS256"})") + "." + base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// The bytes of a text as the fake's "bytes_hex" step takes them.
std::string hex_of(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : text) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

// What a client must give back when it goes: the threads and descriptors of this process.
struct Holdings {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    bool operator==(const Holdings&) const = default;
    friend void PrintTo(const Holdings& holdings, std::ostream* out) {
        *out << holdings.threads << " threads, " << holdings.descriptors << " descriptors";
    }
};

std::size_t entries_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

Holdings current_holdings() {
    return Holdings{entries_in("/proc/self/task"), entries_in("/proc/self/fd")};
}

// Teardown joins the reader, but the kernel may list a joined thread for a moment longer; a thread
// or descriptor that is really left behind stays far beyond this wait.
Holdings holdings_once_settled(const Holdings& expected) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Holdings now = current_holdings();
    while (now != expected && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(10));
        now = current_holdings();
    }
    return now;
}

std::size_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoul(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

// How far the peak resident memory of this process rises above where it stood at construction.
// The kernel's high-water mark is reset first where the system allows it, so earlier work does not
// hide the rise; sanitizer builds use more memory per byte held, which only the margin must cover.
class MemoryPeak {
public:
    MemoryPeak() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_kib_ = status_kib("VmHWM");
    }
    std::size_t rise_bytes() const { return (status_kib("VmHWM") - start_kib_) * 1024; }

private:
    std::size_t start_kib_ = 0;
};

// A grandchild the fake starts in a session of its own is out of reach of the client's group
// kill; the test ends it once it has made its point.
class OrphanGuard {
public:
    explicit OrphanGuard(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {}
    ~OrphanGuard() {
        int pid = 0;
        if (std::ifstream(pid_file_) >> pid && pid > 0)
            ::kill(pid, SIGKILL);
    }

private:
    std::filesystem::path pid_file_;
};

// The fake's steps with every "orphan" step told where to write its grandchild's pid.
json with_orphan_pid_file(json steps, const std::filesystem::path& pid_file) {
    for (auto& step : steps) {
        if (step.contains("orphan"))
            step["orphan"]["pid_file"] = pid_file.string();
    }
    return steps;
}

TEST(AppServerClient, HandshakeAndTypedRequestsWriteCompactSortedLines) {
    FakeAppServer fake(json{{"unknown", json::array({respond_result(json::object())})}});
    auto client = start(fake);
    ASSERT_TRUE(client);

    ASSERT_TRUE(app_server_request(*client, "custom/nullParams", nullptr));
    ASSERT_TRUE(read_thread(*client, "thr_1", IncludeTurns::Yes));
    ASSERT_TRUE(read_account(*client));
    ASSERT_TRUE(list_threads(*client, 25));
    EXPECT_FALSE(read_auth_status(*client, RefreshToken::Yes));  // the empty result is not a sign-in

    EXPECT_EQ(fake.received(),
              (std::vector<std::string>{
                  R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                  R"("clientInfo":{"name":"kestrelon-engine","title":"Kestrelon","version":"0.1.0"}}})",
                  R"({"method":"initialized"})",
                  R"({"id":2,"method":"custom/nullParams"})",
                  R"({"id":3,"method":"thread/read","params":{"includeTurns":true,"threadId":"thr_1"}})",
                  R"({"id":4,"method":"account/read","params":{"refreshToken":false}})",
                  R"({"id":5,"method":"thread/list","params":{"limit":25,"sortDirection":"desc",)"
                  R"("sortKey":"updated_at","sourceKinds":["cli","vscode","exec","appServer","subAgent",)"
                  R"("subAgentThreadSpawn"],"useStateDbOnly":true}})",
                  R"({"id":6,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":true}})",
              }));
}

TEST(AppServerClient, MethodThatIsNotUtf8IsAJsonErrorAndNothingIsSent) {
    FakeAppServer fake;
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto result = app_server_request(*client, "bad\xff", nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CodexAppServerErrorKind::Json);
    EXPECT_TRUE(app_server_error_text(result.error()).starts_with("JSON error: "));
}

// One request, "probe" (id 2, after initialize), answered by the row's steps.
struct ResponseCase {
    const char* name;
    json steps;
    std::optional<json> result;  // the expected result, or an error:
    CodexAppServerErrorKind kind = CodexAppServerErrorKind::Server;
    std::string text;
};

void PrintTo(const ResponseCase& row, std::ostream* out) {
    *out << row.name;
}

class AppServerResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(AppServerResponse, IsReadAsTheRowSays) {
    const auto& row = GetParam();
    FakeAppServer fake(method_steps("probe", row.steps));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto result = app_server_request(*client, "probe", json::object());
    if (row.result) {
        ASSERT_TRUE(result) << app_server_error_text(result.error());
        EXPECT_EQ(*result, *row.result);
    } else {
        ASSERT_FALSE(result) << result->dump();
        EXPECT_EQ(result.error().kind, row.kind);
        EXPECT_EQ(app_server_error_text(result.error()), row.text);
    }
}

const json kNotification = {{"method", "configWarning"}, {"params", {{"summary", "noise"}}}};
const json kMismatchedIds = json::array({
    {{"send", {{"id", "2"}, {"result", "text id"}}}},
    {{"send", {{"id", -2}, {"result", "negative id"}}}},
    {{"send", {{"id", 2.0}, {"result", "fractional id"}}}},
    {{"send", {{"id", 3}, {"result", "other id"}}}},
    {{"send", {{"result", "no id"}}}},
});

// Arrays nested `depth` deep, built by wrapping.
json nested_arrays(std::size_t depth) {
    json value = json::array();
    for (std::size_t level = 1; level < depth; ++level) {
        json outer = json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

json with_tail(json steps, const json& tail) {
    steps.push_back(tail);
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppServerResponse,
    testing::Values(
        ResponseCase{"ResultIsReturned", json::array({respond_result({{"a", 1}})}), json{{"a", 1}}},
        ResponseCase{"NullResultIsReturned", json::array({respond_result(nullptr)}), json(nullptr)},
        ResponseCase{"ErrorMessageIsServer",
                     json::array({{{"respond", {{"error", {{"code", -32600}, {"message", "boom"}}}}}}}),
                     std::nullopt, CodexAppServerErrorKind::Server, "boom"},
        ResponseCase{"ErrorWithoutMessageIsServer", json::array({{{"respond", {{"error", {{"code", -1}}}}}}}),
                     std::nullopt, CodexAppServerErrorKind::Server, "codex app-server request failed"},
        ResponseCase{"NullErrorBeatsResult",
                     json::array({{{"respond", {{"error", nullptr}, {"result", json::object()}}}}}),
                     std::nullopt, CodexAppServerErrorKind::Server, "codex app-server request failed"},
        ResponseCase{"NeitherErrorNorResultIsInvalid", json::array({{{"respond", json::object()}}}),
                     std::nullopt, CodexAppServerErrorKind::InvalidResponse,
                     "codex app-server returned an invalid response"},
        ResponseCase{"OtherMessagesBeforeTheResponseAreDropped",
                     json::array({{{"send", kNotification}},
                                  {{"send", json::array({1, 2})}},
                                  {{"send", {{"id", 99}, {"result", "other"}}}},
                                  {{"send", {{"id", 5}, {"method", "item/requestApproval"}}}},
                                  respond_result("ok")}),
                     json("ok")},
        ResponseCase{"MismatchedIdsThenTheResponse", with_tail(kMismatchedIds, respond_result("ok")),
                     json("ok")},
        ResponseCase{"OnlyMismatchedIdsTimeOut", kMismatchedIds, std::nullopt,
                     CodexAppServerErrorKind::Timeout, "Timed out waiting for codex app-server."},
        ResponseCase{"SilenceTimesOut", json::array(), std::nullopt, CodexAppServerErrorKind::Timeout,
                     "Timed out waiting for codex app-server."},
        ResponseCase{"ExitMidRequestIsLaunchDisconnected",
                     json::array({{{"send", kNotification}}, {{"exit", 0}}}), std::nullopt,
                     CodexAppServerErrorKind::Launch,
                     "Could not launch codex app-server: codex app-server disconnected"},
        ResponseCase{"LastLineWithoutLineFeedCounts",
                     json::array({{{"bytes_hex", "7b226964223a322c22726573756c74223a377d"}}, {{"exit", 0}}}),
                     json(7)},
        ResponseCase{"ReplyAtTheDepthLimitIsRead", json::array({{{"nested_reply", 511}}}),
                     nested_arrays(511)},
        ResponseCase{
            "ReplyNestedHundredThousandDeepIsInvalidJson", json::array({{{"nested_reply", 100'000}}}),
            std::nullopt, CodexAppServerErrorKind::Launch,
            "Could not launch codex app-server: invalid app-server JSON: JSON nested deeper than 512 "
            "levels"},
        ResponseCase{"BytesThatAreNotUtf8EndTheStream",
                     json::array({{{"bytes_hex", "22ff220a"}}, {{"sleep_ms", 5000}}}), std::nullopt,
                     CodexAppServerErrorKind::Launch,
                     "Could not launch codex app-server: stream did not contain valid UTF-8"}),
    [](const auto& row) { return std::string(row.param.name); });

enum class TextMatch { Whole, Start };

// A child that misbehaves while "probe" (id 2, after initialize) waits, answering with the row's
// steps. The client runs with its full 12-second time-out.
struct HostileChildCase {
    const char* name;
    json steps;
    std::optional<json> result;  // the expected result, or an error:
    CodexAppServerErrorKind kind = CodexAppServerErrorKind::Launch;
    std::string text;
    TextMatch match = TextMatch::Whole;

    friend void PrintTo(const HostileChildCase& row, std::ostream* out) { *out << row.name; }
};

class AppServerHostileChild : public testing::TestWithParam<HostileChildCase> {};

// Far more than the reader itself needs beside its line; far less than a second cap's worth.
constexpr std::size_t kMemoryMarginBytes = 24 * 1024 * 1024;

TEST_P(AppServerHostileChild, EndsTheRequestAtOnceWithinBoundedMemoryAndLeavesNothingBehind) {
    const auto& row = GetParam();
    test_support::TempDir scratch;
    const auto pid_file = scratch.path() / "orphan.pid";
    const OrphanGuard orphan(pid_file);
    FakeAppServer fake(method_steps("probe", with_orphan_pid_file(row.steps, pid_file)));

    const Holdings before = current_holdings();
    const MemoryPeak peak;
    {
        auto client = start(fake, kAppServerRequestTimeout);
        ASSERT_TRUE(client);
        const auto started = std::chrono::steady_clock::now();
        auto result = app_server_request(*client, "probe", nullptr);
        const auto waited = std::chrono::steady_clock::now() - started;

        if (row.result) {
            ASSERT_TRUE(result) << app_server_error_text(result.error());
            EXPECT_EQ(*result, *row.result);
        } else {
            ASSERT_FALSE(result) << result->dump();
            EXPECT_EQ(result.error().kind, row.kind) << app_server_error_text(result.error());
            const std::string text = app_server_error_text(result.error());
            if (row.match == TextMatch::Whole)
                EXPECT_EQ(text, row.text);
            else
                EXPECT_TRUE(text.starts_with(row.text)) << text;
            EXPECT_TRUE(is_connection_failure(result.error()));
        }
        // A behavioural bound, not a speed target: a request that waited for its time-out or for
        // the grandchild would take 12 seconds or more.
        EXPECT_LT(waited, std::chrono::seconds(6));
    }
    EXPECT_LT(peak.rise_bytes(), kMaxAppServerLineBytes + kMemoryMarginBytes);
    EXPECT_EQ(holdings_once_settled(before), before);
}

const std::string kReplyStart = hex_of(R"({"id":2,"result":")");
const std::string kLineTooLong =
    "Could not launch codex app-server: app-server line longer than 67108864 bytes";
// The grandchild keeps the fake's output open far longer than any bound the test checks.
const json kOrphan = {{"orphan", {{"hold_ms", 60'000}}}};

INSTANTIATE_TEST_SUITE_P(
    Rows, AppServerHostileChild,
    testing::Values(
        HostileChildCase{
            "LineOfHundredMegabytesEndsTheClient",
            json::array({{{"bytes_hex", kReplyStart}}, {{"fill", 100'000'000}}, {{"line", "\"}"}}}),
            std::nullopt, CodexAppServerErrorKind::Launch, kLineTooLong},
        HostileChildCase{"GigabyteWithoutLineFeedEndsTheClient",
                         json::array({{{"fill", 1024 * 1024 * 1024}}}), std::nullopt,
                         CodexAppServerErrorKind::Launch, kLineTooLong},
        HostileChildCase{"ExitMidReplyEndsWithTheUnfinishedLineAsLastLine",
                         json::array({{{"bytes_hex", hex_of(R"({"id":2,"res)")}}, {{"exit", 0}}}),
                         std::nullopt, CodexAppServerErrorKind::Launch,
                         "Could not launch codex app-server: invalid app-server JSON: ", TextMatch::Start},
        HostileChildCase{"ExitWhileAGrandchildHoldsTheOutputIsDisconnected",
                         json::array({kOrphan, {{"send", kNotification}}, {{"exit", 0}}}), std::nullopt,
                         CodexAppServerErrorKind::Disconnected, "codex app-server disconnected"},
        HostileChildCase{"ExitMidReplyWhileAGrandchildHoldsTheOutputIsDisconnected",
                         json::array({kOrphan, {{"bytes_hex", hex_of(R"({"id":2,"res)")}}, {{"exit", 0}}}),
                         std::nullopt, CodexAppServerErrorKind::Disconnected,
                         "codex app-server disconnected"},
        HostileChildCase{"ReplyWrittenBeforeTheChildEndedIsStillRead",
                         json::array({kOrphan, respond_result("last words"), {{"exit", 0}}}),
                         json("last words")}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AppServerClient, LineOfExactlyTheCapIsReadAndOneByteMoreEndsTheClient) {
    // A line that is not JSON is refused at its first byte, so a line as long as the cap costs no
    // parsing; it fails only the pending request, and the next one shows the reader went on.
    for (const std::size_t length : {kMaxAppServerLineBytes, kMaxAppServerLineBytes + 1}) {
        SCOPED_TRACE("a line of " + std::to_string(length) + " bytes");
        FakeAppServer fake(json{{"methods",
                                 {{"probe", json::array({{{"fill", length}}, {{"line", ""}}})},
                                  {"after", json::array({respond_result("next")})}}}});
        // Checking a line this long for UTF-8 takes seconds in a sanitizer build on a busy
        // machine; the time-out is not what this test is about.
        auto client = start(fake, milliseconds(120'000));
        ASSERT_TRUE(client);

        auto result = app_server_request(*client, "probe", nullptr);
        ASSERT_FALSE(result);
        const std::string text = app_server_error_text(result.error());
        auto after = app_server_request(*client, "after", nullptr);
        if (length == kMaxAppServerLineBytes) {
            EXPECT_TRUE(text.starts_with("Could not launch codex app-server: invalid app-server JSON: "))
                << text;
            ASSERT_TRUE(after) << app_server_error_text(after.error());
            EXPECT_EQ(*after, "next");
        } else {
            EXPECT_EQ(text, kLineTooLong);
            EXPECT_FALSE(after);
        }
    }
}

TEST(AppServerClient, LineThatIsNotJsonFailsThePendingRequestAndReadingGoesOn) {
    const json garbled_lines =
        json::array({{{"line", "this is not JSON"}}, {{"line", ""}}, {{"nested_reply", 100'000}}});
    for (const json& garbled : garbled_lines) {
        SCOPED_TRACE(garbled.dump());
        FakeAppServer fake(
            json{{"methods",
                  {{"probe", json::array({{{"send", kNotification}}, garbled, respond_result("too late")})},
                   {"after", json::array({respond_result("next")})}}}});
        auto client = start(fake);
        ASSERT_TRUE(client);

        auto result = app_server_request(*client, "probe", nullptr);
        ASSERT_FALSE(result) << result->dump();
        EXPECT_EQ(result.error().kind, CodexAppServerErrorKind::Launch);
        EXPECT_TRUE(app_server_error_text(result.error())
                        .starts_with("Could not launch codex app-server: invalid app-server JSON: "))
            << app_server_error_text(result.error());

        // The reader went on past the line: the late answer is dropped for its id and the next
        // request is answered.
        auto after = app_server_request(*client, "after", nullptr);
        ASSERT_TRUE(after) << app_server_error_text(after.error());
        EXPECT_EQ(*after, "next");
    }
}

TEST(AppServerClient, LineCutOffInsideATokenIsNotQuotedInTheError) {
    // The child sends a getAuthStatus answer whose line ends inside the token.
    const std::string secret = "eyJzZWNyZXQiOiJ0b2tlbiJ9-secret-part";
    FakeAppServer fake(method_steps(
        "getAuthStatus",
        json::array({{{"line", R"({"id":2,"result":{"authMethod":"chatgpt","authToken":")" + secret}},
                     {{"sleep_ms", 5'000}}})));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto credentials = read_auth_status(*client, RefreshToken::No);
    ASSERT_FALSE(credentials);
    const std::string text = app_server_error_text(credentials.error());
    EXPECT_TRUE(text.starts_with("Could not launch codex app-server: invalid app-server JSON: ")) << text;
    EXPECT_EQ(text.find("secret-part"), std::string::npos) << text;
}

TEST(AppServerClient, StrayLinesQueuedBeforeARequestDoNotFailIt) {
    FakeAppServer fake(json{{"methods",
                             {{"initialize", json::array({respond_result(json::object()),
                                                          {{"line", "garbage before the next request"}},
                                                          {{"send", kNotification}}})},
                              {"probe", json::array({respond_result("fine")})}}}});
    auto client = start(fake);
    ASSERT_TRUE(client);
    // Let the stray lines reach the queue before the request is sent.
    std::this_thread::sleep_for(milliseconds(200));

    auto result = app_server_request(*client, "probe", nullptr);
    ASSERT_TRUE(result) << app_server_error_text(result.error());
    EXPECT_EQ(*result, "fine");
    EXPECT_TRUE(client->is_running());
}

TEST(AppServerClient, ChatterDoesNotExtendTheDeadlineOfARequest) {
    // The child talks every 100 ms for four seconds and then answers; the request gives up after
    // its own time-out instead of waiting for the answer.
    json steps = json::array();
    for (int index = 0; index < 40; ++index) {
        steps.push_back({{"send", kNotification}});
        steps.push_back({{"sleep_ms", 100}});
    }
    steps.push_back(respond_result("too late"));
    FakeAppServer fake(method_steps("probe", steps));
    auto client = start(fake, milliseconds(1'000));
    ASSERT_TRUE(client);

    const auto started = std::chrono::steady_clock::now();
    auto result = app_server_request(*client, "probe", nullptr);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CodexAppServerErrorKind::Timeout);
    EXPECT_LT(waited, milliseconds(3'500));
}

TEST(AppServerClient, ChildThatStopsReadingTimesOutTheWrite) {
    // After answering initialize the child sleeps without reading, so a request larger than the
    // pipe's buffer cannot be written in full.
    FakeAppServer fake(
        method_steps("initialize", json::array({respond_result(json::object()), {{"sleep_ms", 10'000}}})));
    auto client = start(fake, milliseconds(1'000));
    ASSERT_TRUE(client);

    auto result = app_server_request(*client, "probe", json{{"blob", std::string(4 * 1024 * 1024, 'x')}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CodexAppServerErrorKind::Timeout);
}

TEST(AppServerClient, LateResponseIsDroppedByTheNextRequest) {
    FakeAppServer fake(json{{"methods",
                             {{"slow", json::array({{{"sleep_ms", 1'300}}, respond_result("late")})},
                              {"probe", json::array({respond_result("probe answer")})}}}});
    auto client = start(fake, milliseconds(1'000));
    ASSERT_TRUE(client);

    auto slow = app_server_request(*client, "slow", nullptr);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, CodexAppServerErrorKind::Timeout);

    auto probe = app_server_request(*client, "probe", nullptr);
    ASSERT_TRUE(probe) << app_server_error_text(probe.error());
    EXPECT_EQ(*probe, "probe answer");
}

// Several requests in flight on one client. After initialize (id 1) the requests get ids 2, 3, ...
// in the order they are sent, so a script can answer one request from the steps of another.
json in_flight_script(json methods) {
    return json{{"methods", std::move(methods)}};
}

json respond_to(std::uint64_t id, json result) {
    return json{{"send", {{"id", id}, {"result", std::move(result)}}}};
}

TEST(AppServerRequestsInFlight, ResponsesInAnyOrderReachTheirOwnRequests) {
    FakeAppServer fake(in_flight_script(
        {{"first", json::array()}, {"second", json::array({respond_result("two"), respond_to(2, "one")})}}));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto first = send_app_server_request(*client, "first", nullptr);
    auto second = send_app_server_request(*client, "second", nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), 2u);
    EXPECT_EQ(second->id(), 3u);

    // The answer to the second arrives first and is kept while the first is awaited.
    auto first_answer = await_app_server_response(*client, *first);
    ASSERT_TRUE(first_answer) << app_server_error_text(first_answer.error());
    EXPECT_EQ(*first_answer, "one");
    auto second_answer = await_app_server_response(*client, *second);
    ASSERT_TRUE(second_answer) << app_server_error_text(second_answer.error());
    EXPECT_EQ(*second_answer, "two");
}

TEST(AppServerRequestsInFlight, PlainRequestKeepsTheAnswerOfARequestInFlight) {
    FakeAppServer fake(in_flight_script(
        {{"first", json::array()}, {"probe", json::array({respond_to(2, "one"), respond_result("probe")})}}));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto first = send_app_server_request(*client, "first", nullptr);
    ASSERT_TRUE(first);
    auto probe = app_server_request(*client, "probe", nullptr);
    ASSERT_TRUE(probe) << app_server_error_text(probe.error());
    EXPECT_EQ(*probe, "probe");
    auto first_answer = await_app_server_response(*client, *first);
    ASSERT_TRUE(first_answer) << app_server_error_text(first_answer.error());
    EXPECT_EQ(*first_answer, "one");
}

TEST(AppServerRequestsInFlight, OneRequestFailingLeavesTheOthersTheirAnswers) {
    FakeAppServer fake(in_flight_script(
        {{"refused", json::array({{{"respond", {{"error", {{"code", -32600}, {"message", "boom"}}}}}}})},
         {"silent", json::array()},
         {"fine", json::array({respond_result("fine")})}}));
    auto client = start(fake, milliseconds(1'000));
    ASSERT_TRUE(client);

    auto refused = send_app_server_request(*client, "refused", nullptr);
    auto silent = send_app_server_request(*client, "silent", nullptr);
    auto fine = send_app_server_request(*client, "fine", nullptr);
    ASSERT_TRUE(refused && silent && fine);

    auto silent_answer = await_app_server_response(*client, *silent);
    ASSERT_FALSE(silent_answer) << silent_answer->dump();
    EXPECT_EQ(silent_answer.error().kind, CodexAppServerErrorKind::Timeout);
    auto refused_answer = await_app_server_response(*client, *refused);
    ASSERT_FALSE(refused_answer) << refused_answer->dump();
    EXPECT_EQ(refused_answer.error().kind, CodexAppServerErrorKind::Server);
    EXPECT_EQ(app_server_error_text(refused_answer.error()), "boom");
    auto fine_answer = await_app_server_response(*client, *fine);
    ASSERT_TRUE(fine_answer) << app_server_error_text(fine_answer.error());
    EXPECT_EQ(*fine_answer, "fine");
}

// The steps of "second" (id 3) while "first" (id 2) waits without an answer.
struct InFlightEndCase {
    const char* name;
    json second_steps;
};

void PrintTo(const InFlightEndCase& row, std::ostream* out) {
    *out << row.name;
}

class AppServerInFlightEnd : public testing::TestWithParam<InFlightEndCase> {};

TEST_P(AppServerInFlightEnd, FailsEveryRequestInFlight) {
    FakeAppServer fake(in_flight_script({{"first", json::array()}, {"second", GetParam().second_steps}}));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto first = send_app_server_request(*client, "first", nullptr);
    auto second = send_app_server_request(*client, "second", nullptr);
    ASSERT_TRUE(first && second);
    auto first_answer = await_app_server_response(*client, *first);
    auto second_answer = await_app_server_response(*client, *second);
    ASSERT_FALSE(first_answer) << first_answer->dump();
    ASSERT_FALSE(second_answer) << second_answer->dump();
    EXPECT_TRUE(is_connection_failure(first_answer.error())) << app_server_error_text(first_answer.error());
    EXPECT_TRUE(is_connection_failure(second_answer.error())) << app_server_error_text(second_answer.error());
}

INSTANTIATE_TEST_SUITE_P(Rows, AppServerInFlightEnd,
                         testing::Values(InFlightEndCase{"LineThatIsNotJson",
                                                         json::array({{{"line", "not JSON"}},
                                                                      {{"sleep_ms", 5'000}}})},
                                         InFlightEndCase{"ChildThatExits", json::array({{{"exit", 0}}})}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(AppServerRequestsInFlight, LineThatIsNotJsonFailsOnlyTheRequestsSentBeforeIt) {
    FakeAppServer fake(in_flight_script({{"first", json::array({{{"line", "not JSON"}}})},
                                         {"second", json::array({respond_result("two")})}}));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto first = send_app_server_request(*client, "first", nullptr);
    ASSERT_TRUE(first);
    // Let the line reach the queue before the second request is sent.
    std::this_thread::sleep_for(milliseconds(200));
    auto second = send_app_server_request(*client, "second", nullptr);
    ASSERT_TRUE(second);

    auto second_answer = await_app_server_response(*client, *second);
    ASSERT_TRUE(second_answer) << app_server_error_text(second_answer.error());
    EXPECT_EQ(*second_answer, "two");
    auto first_answer = await_app_server_response(*client, *first);
    ASSERT_FALSE(first_answer) << first_answer->dump();
    EXPECT_EQ(first_answer.error().kind, CodexAppServerErrorKind::Launch);
}

TEST(AppServerClient, ChildThatEndsIsNoLongerRunningAndFailsTheNextRequest) {
    FakeAppServer fake;
    auto client = start(fake);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->is_running());

    ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (client->is_running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(client->is_running());

    auto result = app_server_request(*client, "probe", nullptr);
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_connection_failure(result.error())) << app_server_error_text(result.error());

    // Once the reader has reported the end, later requests see the queue without a sender.
    auto again = app_server_request(*client, "probe", nullptr);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().kind == CodexAppServerErrorKind::Disconnected ||
                again.error().kind == CodexAppServerErrorKind::Io)
        << app_server_error_text(again.error());
}

TEST(AppServerClient, ReaderThreadCarriesItsName) {
    FakeAppServer fake;
    auto client = start(fake);
    ASSERT_TRUE(client);

    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "codex-app-serve";
    }
    EXPECT_TRUE(found);
}

TEST(AppServerClient, DestroyingTheClientEndsAndReapsTheChild) {
    FakeAppServer fake;
    auto client = start(fake);
    ASSERT_TRUE(client);
    const int pid = client->pid();
    ASSERT_FALSE(test_support::process_reaped(pid));

    client.reset();
    EXPECT_TRUE(test_support::process_reaped(pid));
}

TEST(AppServerStart, ChildThatExitsBeforeInitializeFailsToStart) {
    FakeAppServer fake(json{{"startup", json::array({{{"exit", 1}}})}});
    auto client = start_app_server(fake.candidate(), platform::system_process_runner(), kTestTimeout);
    ASSERT_FALSE(client);
    EXPECT_EQ(app_server_error_text(client.error()),
              "Could not launch codex app-server: codex app-server disconnected");
}

TEST(AppServerStart, InitializeErrorFailsTheStartAndEndsTheChild) {
    FakeAppServer fake(method_steps(
        "initialize", json::array({{{"respond", {{"error", {{"code", -32600}, {"message", "too old"}}}}}}})));
    auto client = start_app_server(fake.candidate(), platform::system_process_runner(), kTestTimeout);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, CodexAppServerErrorKind::Server);
    EXPECT_EQ(app_server_error_text(client.error()), "too old");
}

TEST(AppServerStart, FileThatIsNotAnExecutableIsRefusedWithoutStartingIt) {
    test_support::TempDir folder;
    const auto script = folder.write("codex", "#!/bin/sh\ntouch \"$0.ran\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    for (const auto& path : {script, folder.path() / "missing"}) {
        auto client = start_app_server(CodexCandidate{path}, platform::system_process_runner(), kTestTimeout);
        ASSERT_FALSE(client);
        EXPECT_EQ(app_server_error_text(client.error()),
                  "Could not launch codex app-server: " + path.string() +
                      " is not a readable Windows console executable; select the Codex CLI binary");
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "codex.ran"));
}

TEST(AppServerStart, NoCandidatesIsNotFound) {
    auto client = start_first_app_server({}, platform::system_process_runner(), kTestTimeout);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, CodexAppServerErrorKind::NotFound);
    EXPECT_EQ(
        app_server_error_text(client.error()),
        "Could not find Codex CLI. Install it with `npm install -g @openai/codex`, restart Kestrelon, or set "
        "CODEX_BINARY to the native codex executable.");
}

TEST(AppServerStart, FirstCandidateThatStartsWins) {
    FakeAppServer broken(json{{"startup", json::array({{{"exit", 1}}})}});
    FakeAppServer working;
    const std::vector<CodexCandidate> candidates{CodexCandidate{"/nonexistent/codex"}, broken.candidate(),
                                                 working.candidate()};
    auto client = start_first_app_server(candidates, platform::system_process_runner(), kTestTimeout);
    ASSERT_TRUE(client) << app_server_error_text(client.error());
    EXPECT_FALSE(working.received().empty());
    EXPECT_TRUE(broken.received().empty());  // it ended before reading anything
}

TEST(AppServerStart, FailureListKeepsEightEntriesAndCutsLongOnes) {
    const std::string long_path = "/nonexistent/" + std::string(387, 'x');  // 400 characters
    std::vector<CodexCandidate> candidates{CodexCandidate{long_path}};
    for (int index = 2; index <= 9; ++index)
        candidates.push_back(CodexCandidate{"/nonexistent/codex-" + std::to_string(index)});

    auto client = start_first_app_server(candidates, platform::system_process_runner(), kTestTimeout);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, CodexAppServerErrorKind::Launch);

    const std::string refused = " is not a readable Windows console executable; select the Codex CLI binary";
    const std::string long_entry = long_path + ": Could not launch codex app-server: " + long_path + refused;
    std::string expected =
        "Could not launch codex app-server: none of the discovered Codex executables could "
        "start app-server (" +
        long_entry.substr(0, 320) + "\u2026";
    for (int index = 2; index <= 8; ++index) {
        const std::string path = "/nonexistent/codex-" + std::to_string(index);
        expected += "; " + path + ": Could not launch codex app-server: " + path + refused;
    }
    expected += ")";
    EXPECT_EQ(app_server_error_text(client.error()), expected);
}

TEST(AppServerStart, FromCandidatesStartsTheExecutableThatCodexBinaryNames) {
    FakeAppServer fake;
    test_support::TempDir home;
    platform::Environment environment(
        {{"CODEX_BINARY", fake.candidate().path.string()}, {"HOME", home.path().string()}});
    auto client = start_app_server_from_candidates(environment, platform::system_process_runner());
    ASSERT_TRUE(client) << app_server_error_text(client.error());
    EXPECT_TRUE((*client)->is_running());
}

struct ErrorTextCase {
    const char* name;
    CodexAppServerError error;
    std::string text;
    bool connection_failure;
};

void PrintTo(const ErrorTextCase& row, std::ostream* out) {
    *out << row.name;
}

class AppServerErrorText : public testing::TestWithParam<ErrorTextCase> {};

TEST_P(AppServerErrorText, HasItsTextAndClass) {
    const auto& row = GetParam();
    EXPECT_EQ(app_server_error_text(row.error), row.text);
    EXPECT_EQ(is_connection_failure(row.error), row.connection_failure);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppServerErrorText,
    testing::Values(
        ErrorTextCase{
            "NotFound",
            {CodexAppServerErrorKind::NotFound, ""},
            "Could not find Codex CLI. Install it with `npm install -g @openai/codex`, restart Kestrelon, "
            "or set CODEX_BINARY to the native codex executable.",
            false},
        ErrorTextCase{"Launch",
                      {CodexAppServerErrorKind::Launch, "No such file"},
                      "Could not launch codex app-server: No such file",
                      true},
        ErrorTextCase{"Disconnected",
                      {CodexAppServerErrorKind::Disconnected, ""},
                      "codex app-server disconnected",
                      true},
        ErrorTextCase{"Timeout",
                      {CodexAppServerErrorKind::Timeout, ""},
                      "Timed out waiting for codex app-server.",
                      true},
        ErrorTextCase{"InvalidResponse",
                      {CodexAppServerErrorKind::InvalidResponse, ""},
                      "codex app-server returned an invalid response",
                      true},
        ErrorTextCase{"AuthDirectoryMissing",
                      {CodexAppServerErrorKind::AuthDirectoryMissing, ""},
                      "Could not locate the Codex authentication directory.",
                      false},
        ErrorTextCase{"Server", {CodexAppServerErrorKind::Server, "rate limited"}, "rate limited", false},
        ErrorTextCase{"Io", {CodexAppServerErrorKind::Io, "Broken pipe"}, "I/O error: Broken pipe", true},
        ErrorTextCase{"Json", {CodexAppServerErrorKind::Json, "bad"}, "JSON error: bad", true}),
    [](const auto& row) { return std::string(row.param.name); });

// getAuthStatus answered with the row's result.
struct AuthStatusCase {
    const char* name;
    json result;
    std::optional<ChatGptCredentials> credentials;  // expected, or an error:
    CodexAppServerErrorKind kind = CodexAppServerErrorKind::Server;
    std::string text;
};

void PrintTo(const AuthStatusCase& row, std::ostream* out) {
    *out << row.name;
}

class AuthStatus : public testing::TestWithParam<AuthStatusCase> {};

TEST_P(AuthStatus, IsReadAsTheRowSays) {
    const auto& row = GetParam();
    FakeAppServer fake(method_steps("getAuthStatus", json::array({respond_result(row.result)})));
    auto client = start(fake);
    ASSERT_TRUE(client);

    auto credentials = read_auth_status(*client, RefreshToken::No);
    if (row.credentials) {
        ASSERT_TRUE(credentials) << app_server_error_text(credentials.error());
        EXPECT_EQ(credentials->token, row.credentials->token);
        EXPECT_EQ(credentials->account_id, row.credentials->account_id);
        EXPECT_EQ(credentials->user_id, row.credentials->user_id);
    } else {
        ASSERT_FALSE(credentials);
        EXPECT_EQ(credentials.error().kind, row.kind);
        EXPECT_EQ(app_server_error_text(credentials.error()), row.text);
    }
}

const std::string kAuthKey = "https://api.openai.com/auth";
const std::string kFullToken = token_with_claims(
    {{"sub", "sub-1"}, {kAuthKey, {{"chatgpt_account_id", "acc-1"}, {"chatgpt_user_id", "usr-1"}}}});
const std::string kFallbackToken = token_with_claims(
    {{"sub", "sub-2"},
     {kAuthKey, {{"chatgpt_account_id", ""}, {"account_id", "acc-2"}, {"user_id", "usr-2"}}}});
const std::string kSubToken = token_with_claims({{"sub", "sub-3"}, {kAuthKey, {{"account_id", "acc-3"}}}});
const std::string kNoAccountToken =
    token_with_claims({{"sub", "sub-4"}, {kAuthKey, {{"chatgpt_user_id", "u"}}}});
const std::string kNoNamespaceToken =
    token_with_claims({{"sub", "sub-5"}, {"chatgpt_account_id", "top-level"}});
const std::string kNoUserToken =
    token_with_claims({{kAuthKey, {{"chatgpt_account_id", "acc-6"}}}, {"sub", ""}});

json auth_result(json method, json token) {
    return json{
        {"authMethod", std::move(method)}, {"authToken", std::move(token)}, {"requiresOpenaiAuth", true}};
}

const std::string kSignIn = "Sign in with a ChatGPT account to read profile token usage";
const std::string kInvalid = "codex app-server returned an invalid response";

INSTANTIATE_TEST_SUITE_P(
    Rows, AuthStatus,
    testing::Values(AuthStatusCase{"ChatGptSignIn", auth_result("chatgpt", kFullToken),
                                   ChatGptCredentials{kFullToken, "acc-1", "usr-1"}},
                    AuthStatusCase{"ExternalTokens", auth_result("chatgptAuthTokens", kFullToken),
                                   ChatGptCredentials{kFullToken, "acc-1", "usr-1"}},
                    AuthStatusCase{"EmptyChatGptAccountIdFallsBack", auth_result("chatgpt", kFallbackToken),
                                   ChatGptCredentials{kFallbackToken, "acc-2", "usr-2"}},
                    AuthStatusCase{"SubjectStandsInForTheUser", auth_result("chatgpt", kSubToken),
                                   ChatGptCredentials{kSubToken, "acc-3", "sub-3"}},
                    AuthStatusCase{"SignedOut", auth_result(nullptr, nullptr), std::nullopt,
                                   CodexAppServerErrorKind::Server, kSignIn},
                    AuthStatusCase{"ApiKey", auth_result("apikey", kFullToken), std::nullopt,
                                   CodexAppServerErrorKind::Server, kSignIn},
                    AuthStatusCase{"MethodCaseMatters", auth_result("ChatGPT", kFullToken), std::nullopt,
                                   CodexAppServerErrorKind::Server, kSignIn},
                    AuthStatusCase{"ResultNotAnObject", json("chatgpt"), std::nullopt,
                                   CodexAppServerErrorKind::Server, kSignIn},
                    AuthStatusCase{"EmptyToken", auth_result("chatgpt", ""), std::nullopt,
                                   CodexAppServerErrorKind::Server, "ChatGPT authentication unavailable"},
                    AuthStatusCase{"TokenNotAText", auth_result("chatgpt", 42), std::nullopt,
                                   CodexAppServerErrorKind::Server, "ChatGPT authentication unavailable"},
                    AuthStatusCase{"OneSegmentToken", auth_result("chatgpt", "abc"), std::nullopt,
                                   CodexAppServerErrorKind::InvalidResponse, kInvalid},
                    AuthStatusCase{"PaddedPayload", auth_result("chatgpt", "h.e30=.s"), std::nullopt,
                                   CodexAppServerErrorKind::InvalidResponse, kInvalid},
                    AuthStatusCase{"NoAccountId", auth_result("chatgpt", kNoAccountToken), std::nullopt,
                                   CodexAppServerErrorKind::InvalidResponse, kInvalid},
                    AuthStatusCase{"AccountIdOutsideTheNamespace", auth_result("chatgpt", kNoNamespaceToken),
                                   std::nullopt, CodexAppServerErrorKind::InvalidResponse, kInvalid},
                    AuthStatusCase{"NoUserId", auth_result("chatgpt", kNoUserToken), std::nullopt,
                                   CodexAppServerErrorKind::InvalidResponse, kInvalid}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrelon::codex

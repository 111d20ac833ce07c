/*
 * Tests the `notifications.send` engine method along with the signing and reply-judging helpers
 * behind it. Most tests build parameters as JSON, pass them through engine_dispatch to a server on
 * the loopback interface, and flatten the response into one string that is compared whole. The
 * server side then shows what was really posted, or that nothing was. Failing rows check two
 * things at once: the exact text a caller sees, and that the webhook URL, which carries a token,
 * stays out of it. Table rows become separate tests named after their first field.
 */
#include "kestrelon/engine/notification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/test_support/fake_chat_webhook.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResponse;
using test_support::FakeChatWebhook;
using test_support::LoopbackHttpServer;
using test_support::LoopbackRequest;
using test_support::LoopbackResponse;
using test_support::LoopbackTransport;

// Goes in front of the detail in refusals that come from the service's reply; local checks and
// transport failures have other texts.
constexpr const char* kRejected = "Notification service rejected the request: ";

// An engine whose webhook client trusts the loopback server's throwaway CA, as the real client
// trusts the system store.
Engine engine_trusting(const std::filesystem::path& ca_file) {
    EngineSeams seams;
    // The path is captured by value because the factory stays in the engine after this function
    // has returned, when the caller's path may be gone.
    seams.http_client_factory = [ca_file](const HttpClientOptions& options) {
        // Only the CA file is changed on the copy, so the timeout, redirect policy and reply cap
        // the engine asked for stay in force during the tests.
        HttpClientOptions trusting = options;
        trusting.ca_file_override = ca_file;
        return platform::create_http_client(trusting);
    };
    return Engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"}, std::move(seams));
}

// The request id is fixed at 3 so that a test can check that the response carries it back.
EngineResponse send(Engine& engine, json params) {
    return engine_dispatch(engine, EngineRequest{"notifications.send", std::move(params), 3});
}

// "sent" or "<code>: <message>", so a failing expectation shows what came back.
std::string outcome(const EngineResponse& response) {
    // The error is looked at first, so a response holding both an error and a result would show
    // the error. A response with neither gives "nothing", which equals no expected text.
    if (response.error)
        return response.error->code + ": " + response.error->message;
    return response.result ? response.result->dump() : "nothing";
}

// Compared with the result's dump(), which writes no spaces, so this literal must not have any
// either.
const std::string kSent = R"({"sent":true})";

// Builds the whole outcome() text of a refusal: refused("service code 7") is "notification_error:
// Notification service rejected the request: service code 7".
std::string refused(const std::string& detail) {
    return std::string("notification_error: ") + kRejected + detail;
}

// --- Signing -------------------------------------------------------------------------------------

struct SignCase {
    // Becomes the end of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string timestamp;
    std::string secret;
    const char* sign;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a
    // dump of its bytes.
    friend void PrintTo(const SignCase& row, std::ostream* out) { *out << row.name; }
};

class SignNotification : public testing::TestWithParam<SignCase> {};

// Expected values were computed independently (Python's hmac and base64 modules).
TEST_P(SignNotification, GivesTheBase64OfTheKeyedHmacOverNothing) {
    const auto& row = GetParam();
    const std::string sign = sign_notification(row.timestamp, row.secret);
    EXPECT_EQ(sign, row.sign);
    // A 32-byte digest in padded base64 takes 44 characters: eleven groups of up to three bytes,
    // four characters each.
    EXPECT_EQ(sign.size(), 44u);
    // A second call with the same input must agree, so the signature may depend on nothing but its
    // two arguments.
    EXPECT_EQ(sign_notification(row.timestamp, row.secret), sign);
}

// The second and third rows each change one thing from the first: blanks around the secret change
// the signature, so it must not be trimmed, and so does a timestamp one second later. At 200 bytes
// the last secret is longer than the HMAC block, which makes HMAC hash the key before using it.
// The non-ASCII secret is split into several literals because a hex escape takes in every hex
// digit that follows, so a "c" or "d" right after one would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignNotification,
    testing::Values(SignCase{"KnownVector", "1700000000", "demo-secret",
                             "mYHw2R2SOm8Rw/sne3lQdmz4sOfntKR+1P/8RKKTwmA="},
                    SignCase{"BlanksAroundTheSecretAreKept", "1700000000", " demo-secret ",
                             "z/hB2zjiM+aSGlHZqB7JsP4mZzamc4JbCq6f+z+LdHw="},
                    SignCase{"NextSecondSignsDifferently", "1700000001", "demo-secret",
                             "0k4iGfjMia/mKMaFmkgMGLqvM1aXQ5rh4tynYZROQLo="},
                    SignCase{"EmptySecret", "0", "", "53Uo/MgTNtccNH6hl2kbCPCXeH8rG/QOkjtyrF19SMe="},
                    SignCase{"NonAsciiSecret", "1599360473",
                             "\xC3\xBCn\xC3\xAF"
                             "c\xC3\xB8"
                             "d\xC3\xA9-\xE7\xA7\x98\xE5\xAF\x86",
                             "gDGfOs3NGPS6GJzuoGW39AGGDT2+2cznTNc5RHed5dg="},
                    SignCase{"SecretLongerThanTheHashBlock", "1700000000", std::string(200, 'k'),
                             "HoQm5xjCIj+DdPWe7cTtvWcLQiBalgdGufl4DnXUlUo="}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Judging a 2xx reply -------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    // The raw reply text, which need not be JSON; text that does not parse as a whole counts as
    // delivered.
    std::string body;
    // The refusal's detail, or nothing when the reply counts as delivered.
    std::optional<std::string> detail;

    friend void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }
};

class CheckNotificationReply : public testing::TestWithParam<ReplyCase> {};

// The member "code" is looked up first, and its mere presence hides "StatusCode", even when it is
// null, text or zero. The chosen value counts only if it is an integer that fits 64 signed bits:
// 1.5, 1.0 and 9223372036854775808 are all ignored, while 9223372036854775807 is still a refusal.
// A reply that gives no such non-zero code is taken as delivered.
TEST_P(CheckNotificationReply, RefusesOnlyAnExplicitNonZeroCode) {
    const auto& row = GetParam();
    auto verdict = check_notification_reply(row.body);
    if (!row.detail) {
        // The streamed part is evaluated only when the expectation fails, so error() is not read
        // from a successful verdict.
        EXPECT_TRUE(verdict) << notification_error_text(verdict.error());
        // Leaves before the checks below, which read an error that a delivered reply does not
        // have.
        return;
    }
    // ASSERT rather than EXPECT, because reading error() from a verdict that holds success would
    // be undefined.
    ASSERT_FALSE(verdict);
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ(verdict.error(), (NotificationError{NotificationErrorKind::Rejected, *row.detail}));
}

// The detail is the first text found among "msg", "message" and "StatusMessage". A number or null
// is passed over, but an empty text is still chosen and then gives way to "service code 7", so
// "later" is not used. Control characters are removed while the printable rest of an escape
// sequence stays, which is why "[31m" survives. Blanks are kept as sent, and 300 characters are
// cut to 240. The 30000 nested brackets check that very deep JSON is got through without running
// out of stack.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckNotificationReply,
    testing::Values(
        ReplyCase{"EmptyBody", "", std::nullopt}, ReplyCase{"BlankBody", " \r\n\t", std::nullopt},
        ReplyCase{"NotJson", "ok", std::nullopt},
        ReplyCase{"JsonWithTrailingText", R"({"code":7,"msg":"x"} and more)", std::nullopt},
        ReplyCase{"JsonArray", R"([{"code":7}])", std::nullopt},
        ReplyCase{"JsonText", R"("failed")", std::nullopt},
        ReplyCase{"NoCode", R"({"msg":"queued"})", std::nullopt},
        ReplyCase{"CodeZeroWhateverTheMessage", R"({"code":0,"msg":"sign match fail"})", std::nullopt},
        ReplyCase{"CodeWithMessage", R"({"code":19021,"msg":"sign match fail"})", "sign match fail"},
        ReplyCase{"StatusCodeZero", R"({"StatusCode":0,"StatusMessage":"success"})", std::nullopt},
        ReplyCase{"StatusCodeWithStatusMessage", R"({"StatusCode":9499,"StatusMessage":"Bad Request"})",
                  "Bad Request"},
        ReplyCase{"TextCodeHidesStatusCode", R"({"code":"1","StatusCode":5,"StatusMessage":"x"})",
                  std::nullopt},
        ReplyCase{"NullCodeHidesStatusCode", R"({"code":null,"StatusCode":5})", std::nullopt},
        ReplyCase{"ZeroCodeHidesStatusCode", R"({"code":0,"StatusCode":5})", std::nullopt},
        ReplyCase{"FractionCode", R"({"code":1.5,"msg":"x"})", std::nullopt},
        ReplyCase{"WholeFractionCode", R"({"code":1.0,"msg":"x"})", std::nullopt},
        ReplyCase{"CodeAboveSigned64Bits", R"({"code":9223372036854775808,"msg":"x"})", std::nullopt},
        ReplyCase{"LargestCode", R"({"code":9223372036854775807})", "service code 9223372036854775807"},
        ReplyCase{"SmallestCode", R"({"code":-9223372036854775808})", "service code -9223372036854775808"},
        ReplyCase{"NegativeCodeWithoutMessage", R"({"code":-1})", "service code -1"},
        ReplyCase{"EmptyMsgIsChosenAndGivesTheCode", R"({"code":7,"msg":"","message":"later"})",
                  "service code 7"},
        ReplyCase{"MsgThatIsNoTextIsPassedOver", R"({"code":7,"msg":5,"message":"from message"})",
                  "from message"},
        ReplyCase{"StatusMessageComesLast", R"({"code":7,"msg":null,"StatusMessage":"status text"})",
                  "status text"},
        ReplyCase{"DeeplyNestedJson", std::string(30000, '[') + std::string(30000, ']'), std::nullopt},
        ReplyCase{"MessageKeepsItsBlanks", R"({"code":7,"msg":"  two  blanks  "})", "  two  blanks  "},
        ReplyCase{"MessageIsCutTo240Characters", R"({"code":7,"msg":")" + std::string(300, 'm') + R"("})",
                  std::string(240, 'm')},
        ReplyCase{"MessageLosesControlCharacters",
                  R"({"code":7,"msg":"\u001b[31mdenied\u001b]0;x\u0007\r\n\tnow\u009b"})",
                  "[31mdenied]0;xnow"},
        ReplyCase{"MessageOfControlCharactersOnlyGivesTheCode", R"({"code":7,"msg":"\u001b\n"})",
                  "service code 7"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Posting to a chat webhook -------------------------------------------------------------------

TEST(NotificationsSend, SignedPostIsAcceptedByTheService) {
    // Given a secret, the fake service checks signatures, so acceptance here means that the
    // signature was right as well as present.
    FakeChatWebhook webhook("bot-signing-secret");
    auto engine = engine_trusting(webhook.ca_file());
    // Read before the send so that the timestamp in the body can be bounded from both sides. The
    // bounds are inclusive because the clock counts whole seconds and all three readings may fall
    // in the same one.
    const auto before = platform::unix_time_seconds();

    // Blanks around a pasted URL are not part of it.
    auto response = send(engine, json{{"webhookUrl", " \n" + webhook.url() + "\t"},
                                      {"signatureVerificationEnabled", true},
                                      {"signingSecret", "bot-signing-secret"},
                                      {"text", "Codex task finished: 42 minutes"}});
    EXPECT_EQ(outcome(response), kSent);
    EXPECT_EQ(response.id, 3u);

    const auto requests = webhook.requests();
    // Stops the test here if the count is wrong, since the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const json body = json::parse(requests[0].body);
    // The timestamp must travel as text; converting a JSON number to a string on the next line
    // would throw.
    ASSERT_TRUE(body["timestamp"].is_string());
    const std::string timestamp = body["timestamp"];
    EXPECT_GE(std::stoull(timestamp), before);
    EXPECT_LE(std::stoull(timestamp), platform::unix_time_seconds());
    // The test cannot know the second in advance, so it signs the timestamp that was really sent
    // and compares.
    EXPECT_EQ(body["sign"], sign_notification(timestamp, "bot-signing-secret"));
    // Compact, keys in byte order, the secret itself nowhere.
    EXPECT_EQ(requests[0].body, R"({"content":{"text":"Codex task finished: 42 minutes"},"msg_type":"text",)"
                                R"("sign":")" +
                                    body["sign"].get<std::string>() + R"(","timestamp":")" + timestamp +
                                    R"("})");
    EXPECT_EQ(requests[0].body.find("bot-signing-secret"), std::string::npos);
}

TEST(NotificationsSend, UnsignedPostCarriesNeitherTimestampNorSign) {
    FakeChatWebhook webhook;
    auto engine = engine_trusting(webhook.ca_file());

    // With signing off the secret is not looked at, whatever it holds; the array form names the
    // members in declaration order.
    EXPECT_EQ(outcome(send(engine, json::array({webhook.url(), false, "ignored secret", "Task failed"}))),
              kSent);
    // Leaving out both signing members of the object form acts like signing turned off. The line
    // break and quotes in the text must arrive escaped inside the JSON string.
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", webhook.url()}, {"text", "line 1\nline \"2\""}})),
              kSent);

    const auto requests = webhook.requests();
    // One request for each send, in the order they were made, so nothing was posted twice.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"content":{"text":"Task failed"},"msg_type":"text"})");
    EXPECT_EQ(requests[1].body, R"({"content":{"text":"line 1\nline \"2\""},"msg_type":"text"})");
}

TEST(NotificationsSend, WrongSecretIsRefusedWithTheServicesMessage) {
    FakeChatWebhook webhook("the-right-secret");
    auto engine = engine_trusting(webhook.ca_file());
    // Both sends below expect this same text, the fake service's own mismatch message behind the
    // refusal prefix.
    const std::string expected = refused(FakeChatWebhook::kSignatureMismatchText);

    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", webhook.url()},
                                        {"signatureVerificationEnabled", true},
                                        {"signingSecret", "a-wrong-secret"},
                                        {"text", "done"}})),
              expected);
    // A bot that checks signatures refuses an unsigned post the same way.
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", webhook.url()}, {"text", "done"}})), expected);
    // Both posts did reach the service, so the refusals come from its replies and not from a local
    // check.
    EXPECT_EQ(webhook.requests().size(), 2u);
}

// The secret is checked for being blank before any post. The bytes E3 80 80 are the ideographic
// space U+3000, so Unicode blanks count too, although blanks around a real secret are kept when
// signing.
TEST(NotificationsSend, BlankSecretWithSigningOnSendsNothing) {
    FakeChatWebhook webhook("the-right-secret");
    auto engine = engine_trusting(webhook.ca_file());
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", webhook.url()},
                                        {"signatureVerificationEnabled", true},
                                        {"signingSecret", " \t\xE3\x80\x80"},
                                        {"text", "done"}})),
              "notification_error: Signing secret is empty.");
    // A missing secret reads as an empty one and gives the same error, not a parameter error; an
    // explicit null is refused earlier, while the parameters are read.
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", webhook.url()},
                                        {"signatureVerificationEnabled", true},
                                        {"text", "done"}})),
              "notification_error: Signing secret is empty.");
    EXPECT_TRUE(webhook.requests().empty());
}

struct UrlCase {
    const char* name;
    std::string url;
    // Only the part after "notification_error: ", which the test puts in front.
    const char* message;

    friend void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }
};

class NotificationUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(NotificationUrl, IsRefusedBeforeAnythingIsSent) {
    // The factory would fail loudly; no row may get as far as building a client.
    EngineSeams seams;
    // Stands in for the real client factory, so the URL check is proved to come before a client is
    // built and not merely before a post.
    seams.http_client_factory =
        [](const HttpClientOptions&) -> std::expected<std::unique_ptr<HttpClient>, HttpError> {
        // Marks the test as failed without stopping it; the error returned next gives the send a
        // way to finish without a client.
        ADD_FAILURE() << "a client was built";
        return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "unexpected"});
    };
    Engine engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"}, std::move(seams));
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", GetParam().url}, {"text", "t"}})),
              std::string("notification_error: ") + GetParam().message);
}

// Chosen when nothing is left after blanks are trimmed from both ends, whether ASCII blanks or
// U+00A0 and U+3000.
constexpr const char* kEmpty = "Webhook URL is empty.";
constexpr const char* kNotHttps = "Webhook URL must be a valid HTTPS URL.";

INSTANTIATE_TEST_SUITE_P(
    Rows, NotificationUrl,
    testing::Values(UrlCase{"Empty", "", kEmpty}, UrlCase{"Blanks", " \t\r\n ", kEmpty},
                    UrlCase{"UnicodeBlanks", "\xC2\xA0\xE3\x80\x80", kEmpty},
                    UrlCase{"PlainHttp", "http://open.example.com/bot/v2/hook/abc", kNotHttps},
                    UrlCase{"NoScheme", "open.example.com/bot/v2/hook/abc", kNotHttps},
                    UrlCase{"NoHost", "https://", kNotHttps},
                    UrlCase{"OtherScheme", "ftp://open.example.com/hook", kNotHttps},
                    UrlCase{"BlankInside", "https://open.example.com/bot hook", kNotHttps},
                    UrlCase{"NotAUrl", "paste your webhook here", kNotHttps}),
    [](const auto& row) { return std::string(row.param.name); });

struct StatusCase {
    const char* name;
    // Any 2xx status leaves the verdict to the body; the 4xx and 5xx rows are refused whatever the
    // body says.
    int status;
    // A body longer than kNotificationReplyCap is treated as if it were empty. With status 400
    // that gives "empty response", while with 200 it counts as delivered, even though the
    // oversized JSON holds code 7.
    std::string body;
    // The full outcome() text, either kSent or a refused() string.
    const std::string expected;

    friend void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }
};

class NotificationStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(NotificationStatus, IsJudgedByItsCodeAndBody) {
    const auto& row = GetParam();
    // The handler answers the same way whatever it is asked, and captures the row by reference,
    // which outlives the server.
    LoopbackHttpServer server(
        [&](const LoopbackRequest&) {
            return LoopbackResponse{row.status, {}, row.body};
        },
        LoopbackTransport::Https);
    auto engine = engine_trusting(server.ca_file());
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", server.base_url() + "/hook/t0ken"}, {"text", "t"}})),
              row.expected);
}

// Repeats a piece of several bytes, which the std::string fill constructor cannot do, as it
// repeats a single char.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += piece;
    return text;
}

// Error bodies are tidied before they are cut: runs of blanks become one space and the ends are
// trimmed. "ab  " a hundred times therefore shrinks to 299 characters, and the cut at 240 leaves
// "ab " eighty times with its last space. The cut counts characters, so 240 two-byte letters keep
// all their 480 bytes. The broken byte FF becomes the replacement character U+FFFD, and escape,
// bell and delete are dropped. Unlike an error body, a message taken from a 2xx reply keeps its
// runs of blanks.
INSTANTIATE_TEST_SUITE_P(
    Rows, NotificationStatus,
    testing::Values(
        StatusCase{"BadRequestWithEmptyBody", 400, "", refused("empty response")},
        StatusCase{"BadRequestWithBlankBody", 400, " \r\n ", refused("empty response")},
        StatusCase{"ServerErrorBodyHasItsBlanksCollapsed", 500, "  Internal\n\n\t server   error \n",
                   refused("Internal server error")},
        StatusCase{"LongBodyIsCutTo240Characters", 400, repeated("ab  ", 100), refused(repeated("ab ", 80))},
        StatusCase{"CutCountsCharactersNotBytes", 403, repeated("\xC3\xA9", 300),
                   refused(repeated("\xC3\xA9", 240))},
        StatusCase{"BrokenUtf8IsShownAsReplacement", 400, "bad \xFF byte", refused("bad \xEF\xBF\xBD byte")},
        StatusCase{"StatusCodeIsNotPartOfTheMessage", 404, "no such hook", refused("no such hook")},
        StatusCase{"ErrorBodyLosesControlCharacters", 400, "\x1b]0;title\x07 denied\x7f",
                   refused("]0;title denied")},
        StatusCase{"BodyOverTheCapCountsAsEmpty", 400, std::string(kNotificationReplyCap + 1, 'x'),
                   refused("empty response")},
        StatusCase{"SuccessWithEmptyBody", 200, "", kSent}, StatusCase{"NoContent", 204, "", kSent},
        StatusCase{"SuccessWithTextThatIsNotJson", 200, "ok", kSent},
        StatusCase{"SuccessWithHtml", 201, "<html><body>Accepted</body></html>", kSent},
        StatusCase{"SuccessOverTheCapCountsAsEmpty", 200,
                   R"({"code":7,"msg":")" + std::string(kNotificationReplyCap, 'x') + R"("})", kSent},
        StatusCase{"SuccessWithNonZeroCodeAndNoMessage", 200, R"({"code":7})", refused("service code 7")}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NotificationsSend, RedirectIsARefusalNamingItsStatusAndIsNotFollowed) {
    // Plain HTTP, so a followed redirect would reach it without a certificate standing in the way.
    LoopbackHttpServer elsewhere([](const LoopbackRequest&) { return LoopbackResponse{200, {}, "{}"}; });
    // Clients commonly turn a POST into a GET for 301 and 302 but repeat it, body included, for
    // 307 and 308, so both kinds are covered.
    for (int status : {301, 302, 307, 308}) {
        // Adds the status to failure messages, because each round of the loop fails on the same
        // lines.
        SCOPED_TRACE(status);
        // A new server for each status, so that its request count starts at zero.
        LoopbackHttpServer moved(
            [&](const LoopbackRequest&) {
                // The body "Moved" must not turn up in the error: a redirect is described by its
                // status, whereas other refusals quote the body.
                return LoopbackResponse{status, {{"Location", elsewhere.base_url() + "/stolen"}}, "Moved"};
            },
            LoopbackTransport::Https);
        auto engine = engine_trusting(moved.ca_file());
        EXPECT_EQ(
            outcome(send(engine, json{{"webhookUrl", moved.base_url() + "/hook/t0ken"}, {"text", "t"}})),
            refused("redirect (HTTP " + std::to_string(status) + ") not followed"));
        // The first hop is asked once and not tried again.
        EXPECT_EQ(moved.requests().size(), 1u);
    }
    // Checked after the loop, so it covers all four statuses.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(NotificationsSend, UnreachableWebhookFailsWithoutNamingTheUrl) {
    Engine engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"});
    // Nothing listens on this port, so the connection is expected to fail, and the URL holds the
    // token whose absence is checked below.
    const std::string url = "https://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) +
                            "/bot/v2/hook/" + FakeChatWebhook::kToken;
    const auto response = send(engine, json{{"webhookUrl", url}, {"text", "t"}});
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, "notification_error");
    // Only the start is compared, as the rest of the text comes from below and can differ between
    // systems.
    EXPECT_TRUE(response.error->message.starts_with("Notification transport failed: "))
        << response.error->message;
    EXPECT_EQ(response.error->message.find(url), std::string::npos) << response.error->message;
    // Searched for apart from the full URL, because a message could quote just the path and still
    // give the token away.
    EXPECT_EQ(response.error->message.find(FakeChatWebhook::kToken), std::string::npos)
        << response.error->message;
}

TEST(NotificationsSend, UntrustedCertificateIsATransportFailure) {
    FakeChatWebhook webhook;
    // The real client trusts only the system store, which does not hold the throwaway CA.
    Engine engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"});
    const auto response = send(engine, json{{"webhookUrl", webhook.url()}, {"text", "t"}});
    ASSERT_TRUE(response.error);
    EXPECT_TRUE(response.error->message.starts_with("Notification transport failed: "))
        << response.error->message;
    EXPECT_EQ(response.error->message.find(FakeChatWebhook::kToken), std::string::npos)
        << response.error->message;
    // The TLS handshake fails before any HTTP is sent, so the token and text do not reach a server
    // whose certificate was not accepted.
    EXPECT_TRUE(webhook.requests().empty());
}

// A client that fails the way a less careful HTTP library might: by quoting the URL it was given.
class QuotingClient final : public HttpClient {
public:
    // Quotes the URL twice, once whole and once from "/bot" onwards, so that redacting only the
    // full form would not be enough. The URL must contain "/bot", or substr would throw.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request) override {
        return std::unexpected(
            HttpError{HttpErrorKind::Connect, "error sending request for url (" + request.url +
                                                  "): connection refused; path " +
                                                  request.url.substr(request.url.find("/bot"))});
    }
};

TEST(NotificationsSend, ClientTextsNeverCarryTheWebhookUrl) {
    // Both the path and the query hold the word "secret", so the single search at the end of the
    // test covers both.
    const std::string url = "https://open.example.com/bot/v2/hook/5f0c-secret-token?key=also-secret";
    // The leading blanks are trimmed before the URL is used, and the redaction has to match that
    // trimmed form.
    const json params{{"webhookUrl", "  " + url}, {"text", "t"}};

    // First case: the client cannot even be built, and the builder's error text quotes the URL.
    EngineSeams failing_build;
    failing_build.http_client_factory =
        [&](const HttpClientOptions&) -> std::expected<std::unique_ptr<HttpClient>, HttpError> {
        return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "builder error for " + url});
    };
    Engine build_engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"}, std::move(failing_build));
    EXPECT_EQ(outcome(send(build_engine, params)),
              "notification_error: Could not build notification request: builder error for [webhook URL]");

    // Second case: the client is built, but its send fails with a text that quotes the URL and its
    // path.
    EngineSeams quoting;
    quoting.http_client_factory =
        [](const HttpClientOptions&) -> std::expected<std::unique_ptr<HttpClient>, HttpError> {
        return std::make_unique<QuotingClient>();
    };
    Engine transport_engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"}, std::move(quoting));
    const std::string text = outcome(send(transport_engine, params));
    EXPECT_EQ(
        text,
        "notification_error: Notification transport failed: error sending request for url ([webhook URL]): "
        "connection refused; path [webhook URL]");
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

// The 200 dashes and " unknown hook " take 214 characters, leaving 26 before the cut at 240.
// Cutting first would leave a piece of the URL that no longer matches the whole one and so would
// escape redaction. Replaced first, the text is 227 characters long and is not cut at all.
TEST(NotificationsSend, ServiceTextsEchoingTheUrlAreRedactedBeforeTheyAreCut) {
    std::string url;
    LoopbackHttpServer server(
        [&](const LoopbackRequest&) {
            // The token would straddle the 240-character cut.
            return LoopbackResponse{400, {}, std::string(200, '-') + " unknown hook " + url};
        },
        LoopbackTransport::Https);
    // The address is known only once the server is running, so the handler captures the string by
    // reference and it is filled in here, before the first request.
    url = server.base_url() + "/bot/v2/hook/0123456789-abcdefghij-klmnopqrst";
    auto engine = engine_trusting(server.ca_file());
    EXPECT_EQ(outcome(send(engine, json{{"webhookUrl", url}, {"text", "t"}})),
              refused(std::string(200, '-') + " unknown hook [webhook URL]"));
}

TEST(NotificationsSend, ClientIsBuiltForOneBoundedPostWithoutRedirects) {
    FakeChatWebhook webhook;
    std::optional<HttpClientOptions> seen;
    // Calls send_notification directly instead of going through an engine, so that the clock can
    // be fixed as well as the client factory.
    NotificationSeams seams{
        [&](const HttpClientOptions& options) {
            // Recorded before the test's CA is added, so the checks below see exactly what the
            // sender asked for.
            seen = options;
            HttpClientOptions trusting = options;
            trusting.ca_file_override = webhook.ca_file();
            return platform::create_http_client(trusting);
        },
        [] { return std::uint64_t{1700000000}; },
    };
    auto sent = send_notification(SendNotificationParams{webhook.url(), true, "demo-secret", "done"}, seams);
    ASSERT_TRUE(sent) << notification_error_text(sent.error());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->total_timeout, kNotificationTimeout);
    EXPECT_EQ(seen->redirects, platform::RedirectPolicy::DoNotFollow);
    EXPECT_EQ(seen->body_cap, kNotificationReplyCap);

    // The clock's second is both the body's timestamp and the start of the signing key.
    const json body = json::parse(webhook.requests().at(0).body);
    EXPECT_EQ(body["timestamp"], "1700000000");
    // The same timestamp and secret as the KnownVector signing row, and so the same signature.
    EXPECT_EQ(body["sign"], "mYHw2R2SOm8Rw/sne3lQdmz4sOfntKR+1P/8RKKTwmA=");
}

// --- Reading the parameters ----------------------------------------------------------------------

struct ParamsCase {
    const char* name;
    // JSON text rather than a built value, so that a row can be of any type, including null or a
    // bare string.
    const char* params;
    const char* message;

    friend void PrintTo(const ParamsCase& row, std::ostream* out) { *out << row.name; }
};

class NotificationParams : public testing::TestWithParam<ParamsCase> {};

TEST_P(NotificationParams, AreRefusedWithTheReadersText) {
    // This engine has the real client factory, but each row is refused while its parameters are
    // being read, before the URL is used.
    Engine engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"});
    EXPECT_EQ(outcome(send(engine, json::parse(GetParam().params))),
              std::string("invalid_params: ") + GetParam().message);
}

// The object form may leave out the flag and the secret, but the array form needs all four
// elements: lengths 0 and 3 are too short, and 5 gets a text of its own. Types are not converted,
// so "yes" is no boolean and 12 is no string. A null secret is refused even though a missing one
// is accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, NotificationParams,
    testing::Values(
        ParamsCase{"Null", "null", "invalid type: null, expected struct SendNotificationParams"},
        ParamsCase{"Text", R"("https://h/")",
                   R"(invalid type: string "https://h/", expected struct SendNotificationParams)"},
        ParamsCase{"MissingUrl", R"({"text":"t"})", "missing field `webhookUrl`"},
        ParamsCase{"MissingText", R"({"webhookUrl":"https://h/"})", "missing field `text`"},
        ParamsCase{"NullSecret", R"({"webhookUrl":"https://h/","text":"t","signingSecret":null})",
                   "invalid type: null, expected a string"},
        ParamsCase{"FlagAsText",
                   R"({"webhookUrl":"https://h/","text":"t","signatureVerificationEnabled":"yes"})",
                   R"(invalid type: string "yes", expected a boolean)"},
        ParamsCase{"UrlAsNumber", R"({"webhookUrl":12,"text":"t"})",
                   "invalid type: integer `12`, expected a string"},
        ParamsCase{"EmptyArray", "[]",
                   "invalid length 0, expected struct SendNotificationParams with 4 elements"},
        ParamsCase{"ArrayWithoutText", R"(["https://h/", false, ""])",
                   "invalid length 3, expected struct SendNotificationParams with 4 elements"},
        ParamsCase{"LongArray", R"(["https://h/", false, "", "t", 1])",
                   "invalid length 5, expected fewer elements in array"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrelon::engine

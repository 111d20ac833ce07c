// The notification channel's webhook URL and signing secret stay in the credential store: pages
// save, clear and test them, learn only whether each is set, and never see them in a reply.

#include "kestrelon/desktop/notification_channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fake_shell_host.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/test_support/fake_chat_webhook.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::FakeChatWebhook;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::TempDir;
using nlohmann::json;
namespace engine = kestrelon::engine;
namespace platform = kestrelon::platform;

namespace {

constexpr const char* kUrl = "https://open.example.test/open-apis/bot/v2/hook/0d9e-secret-token";
// The blanks at both ends make a trimmed secret differ from the stored one, so the comparisons
// below would catch it.
constexpr const char* kSecret = " bot secret ";

using Stored = std::map<std::string, std::string>;

// Records what would have been posted and answers as told.
struct RecordingSender {
    // Parameters in the order they were sent, one element for each call.
    std::vector<json> posted;
    // Given back on each call until a test puts another value or an error here.
    std::expected<json, std::string> answer = json{{"sent", true}};

    // The returned function holds a pointer to this object, so the RecordingSender must outlive
    // it. It reads `answer` at the time of the call, which lets a test change the answer after
    // making a sender.
    NotificationSender sender() {
        return [this](json params) {
            posted.push_back(std::move(params));
            return answer;
        };
    }
};

TEST(NotificationChannel, StatusSaysOnlyWhetherEachPartIsSet) {
    MemoryCredentialStore store;
    // The status comes back as a std::expected, and comparing it with a plain value is false when
    // it holds an error, so a failed read cannot pass as unset.
    EXPECT_EQ(notification_channel_status(store), (NotificationChannelStatus{false, false}));
    ASSERT_TRUE(store.set(kSigningSecretCredential, "s"));
    // Comparing the dumped text pins the whole reply: two booleans and no further key. A secret
    // without a URL does not make the channel configured.
    EXPECT_EQ(notification_channel_status(store)->to_json().dump(),
              R"({"configured":false,"signingSecretConfigured":true})");
    ASSERT_TRUE(store.set(kWebhookUrlCredential, kUrl));
    EXPECT_EQ(notification_channel_status(store), (NotificationChannelStatus{true, true}));
    // An empty stored text is no channel.
    ASSERT_TRUE(store.set(kWebhookUrlCredential, ""));
    EXPECT_EQ(notification_channel_status(store), (NotificationChannelStatus{false, true}));
}

TEST(NotificationChannel, SaveReplacesWithNonEmptyValuesAndKeepsTheRest) {
    MemoryCredentialStore store;
    // The stored URL starts with a blank and a line feed and ends with a tab and a blank before
    // saving; all four are gone in the contents checked next.
    EXPECT_EQ(save_notification_channel(
                  store, {.webhook_url = std::string(" \n") + kUrl + "\t ", .signing_secret = kSecret}),
              (NotificationChannelStatus{true, true}));
    // The URL loses its surrounding blanks; the secret is kept exactly as typed.
    EXPECT_EQ(store.contents(), (Stored{{kWebhookUrlCredential, kUrl}, {kSigningSecretCredential, kSecret}}));

    // Not given, empty, or (for the URL) only blanks: kept.
    EXPECT_TRUE(save_notification_channel(store, {}));
    // U+3000 is the ideographic space, three bytes in UTF-8, so the check for a blank URL has to
    // know more than the ASCII blanks.
    EXPECT_TRUE(save_notification_channel(store, {.webhook_url = " \u3000 ", .signing_secret = ""}));
    EXPECT_EQ(store.contents(), (Stored{{kWebhookUrlCredential, kUrl}, {kSigningSecretCredential, kSecret}}));

    // One part replaced, the other kept; a secret of blanks is a secret.
    EXPECT_TRUE(save_notification_channel(store, {.signing_secret = "  "}));
    EXPECT_EQ(store.contents(), (Stored{{kWebhookUrlCredential, kUrl}, {kSigningSecretCredential, "  "}}));
}

TEST(NotificationChannel, ClearRemovesOnlyThePartsAskedFor) {
    MemoryCredentialStore store;
    ASSERT_TRUE(save_notification_channel(store, {.webhook_url = kUrl, .signing_secret = kSecret}));
    // The reply is the status after the removal, not before it: the URL is already reported as
    // unset while the secret is still set.
    EXPECT_EQ(clear_notification_channel(store, ClearWebhookUrl::Yes, ClearSigningSecret::No),
              (NotificationChannelStatus{false, true}));
    EXPECT_EQ(store.contents(), (Stored{{kSigningSecretCredential, kSecret}}));
    // Clearing what is not there succeeds.
    EXPECT_EQ(clear_notification_channel(store, ClearWebhookUrl::Yes, ClearSigningSecret::Yes),
              (NotificationChannelStatus{false, false}));
    EXPECT_TRUE(store.contents().empty());
}

TEST(NotificationChannel, StoreFailuresAreTheRepliesAndNothingIsSent) {
    MemoryCredentialStore store;
    RecordingSender sender;
    store.fail("get", "Could not read from the Secret Service: the keyring is locked");
    EXPECT_EQ(notification_channel_status(store).error(),
              "Could not read from the Secret Service: the keyring is locked");
    // The stored values are read before anything is sent, so the read error itself becomes the
    // reply and the sender is not called.
    EXPECT_EQ(send_task_notification(store, sender.sender(), "done", true).error(),
              "Could not read from the Secret Service: the keyring is locked");
    // A typed URL still needs the stored secret when none is typed.
    EXPECT_FALSE(
        test_notification_channel(store, sender.sender(), {.typed = {.webhook_url = kUrl}, .text = "t"}));
    // Covers both attempts above, the task notification and the channel test.
    EXPECT_TRUE(sender.posted.empty());

    // Reads work again from here, so the text that comes back from saving can only be the one set
    // up for writing.
    store.clear_failures();
    store.fail("set", "Could not write to the Secret Service: no collection");
    EXPECT_EQ(save_notification_channel(store, {.webhook_url = kUrl}).error(),
              "Could not write to the Secret Service: no collection");
    store.fail("remove", "Could not remove from the Secret Service: denied");
    EXPECT_EQ(clear_notification_channel(store, ClearWebhookUrl::No, ClearSigningSecret::Yes).error(),
              "Could not remove from the Secret Service: denied");
}

TEST(NotificationChannel, TaskNotificationsGoToTheStoredChannel) {
    MemoryCredentialStore store;
    RecordingSender sender;
    ASSERT_TRUE(save_notification_channel(store, {.webhook_url = kUrl, .signing_secret = kSecret}));

    EXPECT_EQ(send_task_notification(store, sender.sender(), "Codex task finished", true),
              json({{"sent", true}}));
    // std::nullopt means that the caller did not say whether to sign, which differs from false:
    // the key is then left out of the parameters altogether.
    EXPECT_EQ(send_task_notification(store, sender.sender(), "Codex task failed", std::nullopt),
              json({{"sent", true}}));
    ASSERT_EQ(sender.posted.size(), 2u);
    // The whole object is compared, so an extra or renamed key in what the engine receives fails
    // the test too.
    EXPECT_EQ(sender.posted[0], (json{{"webhookUrl", kUrl},
                                      {"signingSecret", kSecret},
                                      {"signatureVerificationEnabled", true},
                                      {"text", "Codex task finished"}}));
    // Not told to sign: the engine's default, unsigned.
    EXPECT_FALSE(sender.posted[1].contains("signatureVerificationEnabled"));

    // Nothing stored: the engine gets the empty URL and answers for it.
    MemoryCredentialStore empty;
    // A missing channel is no error on this side. The call succeeds because the sender answered
    // with success, and an engine that refuses the empty URL would decide otherwise.
    EXPECT_TRUE(send_task_notification(empty, sender.sender(), "x", false));
    EXPECT_EQ(sender.posted.back()["webhookUrl"], "");
}

// One row: what the page typed, and the URL and secret that must then be sent while kUrl and
// kSecret are stored.
struct TestCase {
    const char* name;
    NotificationChannelInput typed;
    std::string url_sent;
    std::string secret_sent;
    friend void PrintTo(const TestCase& row, std::ostream* out) { *out << row.name; }
};

class TestMessage : public ::testing::TestWithParam<TestCase> {};

TEST_P(TestMessage, TakesTypedValuesOverStoredOnes) {
    MemoryCredentialStore store;
    RecordingSender sender;
    ASSERT_TRUE(save_notification_channel(store, {.webhook_url = kUrl, .signing_secret = kSecret}));
    // The same stored channel and the same text serve all rows, so a difference in what is sent
    // can come from the typed values alone.
    const auto sent = test_notification_channel(
        store, sender.sender(),
        {.typed = GetParam().typed, .signature_verification_enabled = true, .text = "✅"});
    EXPECT_EQ(sent, json({{"sent", true}}));
    // Checked with ASSERT because the next line indexes the first element.
    ASSERT_EQ(sender.posted.size(), 1u);
    EXPECT_EQ(sender.posted[0], (json{{"webhookUrl", GetParam().url_sent},
                                      {"signingSecret", GetParam().secret_sent},
                                      {"signatureVerificationEnabled", true},
                                      {"text", "✅"}}));
    // Testing never saves.
    EXPECT_EQ(store.contents(), (Stored{{kWebhookUrlCredential, kUrl}, {kSigningSecretCredential, kSecret}}));
}

// Each part falls back on its own. A typed URL of one blank trims to nothing and an empty secret
// counts as not typed, so both stored values are sent; a secret typed with blanks around it goes
// out with those blanks, while a URL loses them.
INSTANTIATE_TEST_SUITE_P(
    Rows, TestMessage,
    ::testing::Values(TestCase{"NothingTyped", {}, kUrl, kSecret},
                      TestCase{"EmptyFields", {.webhook_url = " ", .signing_secret = ""}, kUrl, kSecret},
                      TestCase{"TypedUrlTrimmed",
                               {.webhook_url = " https://other.test/hook/1 "},
                               "https://other.test/hook/1",
                               kSecret},
                      TestCase{"TypedSecretAsTyped", {.signing_secret = " typed "}, kUrl, " typed "},
                      TestCase{"BothTyped",
                               {.webhook_url = "https://other.test/h", .signing_secret = "x"},
                               "https://other.test/h",
                               "x"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NotificationChannel, ErrorsNeverCarryTheUrlOrTheSecret) {
    MemoryCredentialStore store;
    RecordingSender sender;
    ASSERT_TRUE(save_notification_channel(store, {.webhook_url = kUrl, .signing_secret = "stored-secret"}));
    // A service that echoes everything it was given.
    sender.answer = std::unexpected("Notification service rejected the request: got " + std::string(kUrl) +
                                    " signed with stored-secret and typed-secret");
    // Redaction replaces the values used for this very send. The URL and the stored secret were
    // used, so they become placeholders; the other word was not part of the call and stays.
    const auto from_stored = send_task_notification(store, sender.sender(), "t", true);
    EXPECT_EQ(from_stored.error(),
              "Notification service rejected the request: got [webhook URL] signed with [signing secret] and "
              "typed-secret");
    // Now the roles are swapped: the typed secret was used and is replaced, and the stored one
    // played no part in this call. The URL still comes from the store.
    const auto from_typed = test_notification_channel(
        store, sender.sender(), {.typed = {.signing_secret = "typed-secret"}, .text = "t"});
    EXPECT_EQ(from_typed.error(),
              "Notification service rejected the request: got [webhook URL] signed with stored-secret and "
              "[signing secret]");

    // Webhook addresses the log's masking knows go too, whoever typed them; very short values do not
    // blank out ordinary words.
    EXPECT_EQ(redact_channel_error("bad https://open.feishu.cn/open-apis/bot/v2/hook/abc here", {}, {"e"}),
              "bad [REDACTED_WEBHOOK] here");
}

// The commands through the dispatcher, posting for real to a loopback chat webhook through the
// engine.
class NotificationCommands : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last, after the services whose log file lies in it.
    TempDir dir;
    FakeClock clock;
    FakeShellHost host;
    // The secret given here is the one the loopback service checks signatures against, so a
    // channel must be saved with the same text for a signed post to be accepted.
    FakeChatWebhook webhook{"hook-signing-secret"};
    // Shared with the services, so a test can fill the store directly without going through a
    // command.
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<DesktopServices> services;
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        engine::EngineSeams seams;
        // The loopback service has its own certificate authority, and HTTPS to it fails unless the
        // client trusts that. The file is set on a copy of the options, so the engine's other
        // settings stay as they were.
        seams.http_client_factory = [ca = webhook.ca_file()](const platform::HttpClientOptions& options) {
            platform::HttpClientOptions trusting = options;
            trusting.ca_file_override = ca;
            return platform::create_http_client(trusting);
        };
        // The registry is empty because sending notifications needs no usage provider.
        auto core = std::make_unique<engine::Engine>(
            kestrelon::usage::ProviderRegistry{}, engine::PlatformInfo{"linux", "x86_64"}, std::move(seams));
        // Designated initialisers work only in a braced list, which make_shared cannot forward,
        // hence the plain new inside the shared_ptr.
        services = std::shared_ptr<DesktopServices>(new DesktopServices{
            .host = host,
            .clock = clock,
            .logger = std::make_shared<DiagnosticLogger>(dir.path() / "kestrelon.log", clock,
                                                         [](std::string_view) {}),
            .engine = std::make_shared<DesktopEngine>(
                std::move(core),
                [] {
                    return json{{"state", "found"}};
                },
                clock),
            .credentials = store,
        });
        dispatcher = std::make_unique<CommandDispatcher>(services);
    }

    // Turns the callback of dispatch into a return value. Replies may arrive through work posted
    // to the host, so this thread has to run that work itself while it waits; merely sleeping
    // would never see such a reply.
    CommandReply call(std::string_view name, json args) {
        std::optional<CommandReply> reply;
        dispatcher->dispatch("settings", name, std::move(args), [&](CommandReply answer) { reply = answer; });
        // Real time, not the FakeClock, which would not move on during the wait. After 60 seconds
        // without a reply the call returns a failure, so a lost reply shows up as a failed
        // comparison instead of a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            if (host.run_posted() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reply.value_or(CommandReply::failure("no reply"));
    }
};

TEST_F(NotificationCommands, SaveThenSendSignedThroughTheEngine) {
    EXPECT_EQ(call("notification_channel_status", json::object()).value.dump(),
              R"({"configured":false,"signingSecretConfigured":false})");
    // The line feed after the URL is trimmed, and a null secret is treated like one not given, so
    // the secret stays unset.
    EXPECT_EQ(
        call("save_notification_channel", {{"webhookUrl", webhook.url() + "\n"}, {"signingSecret", nullptr}}),
        CommandReply::success({{"configured", true}, {"signingSecretConfigured", false}}));
    // The URL is absent from these arguments, and `configured` stays true because the saved one is
    // kept.
    EXPECT_EQ(call("save_notification_channel", {{"signingSecret", "hook-signing-secret"}}),
              CommandReply::success({{"configured", true}, {"signingSecretConfigured", true}}));

    // This goes the whole way: dispatcher, stored values, engine, HTTPS and the loopback service,
    // whose acceptance becomes the reply.
    EXPECT_EQ(call("send_task_notification",
                   {{"text", "Codex task finished"}, {"signatureVerificationEnabled", true}}),
              CommandReply::success({{"sent", true}}));
    const auto requests = webhook.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body["content"]["text"], "Codex task finished");
    // Presence is enough here, since the service compares the signature itself and refuses a wrong
    // one, as the next test shows.
    EXPECT_TRUE(body.contains("sign"));

    // Neither the URL's token nor the secret reached the log.
    std::ifstream log(services->logger->path());
    std::stringstream text;
    text << log.rdbuf();
    // The file is read after all commands have replied, so the log covers saving as well as
    // sending.
    EXPECT_EQ(text.str().find(FakeChatWebhook::kToken), std::string::npos);
    EXPECT_EQ(text.str().find("hook-signing-secret"), std::string::npos);
}

TEST_F(NotificationCommands, TestUsesTypedValuesAndRepliesTheEnginesErrorWithoutThem) {
    ASSERT_TRUE(call("save_notification_channel",
                     {{"webhookUrl", webhook.url()}, {"signingSecret", "hook-signing-secret"}})
                    .ok);

    // A typed secret is tried instead of the stored one, and the service refuses it.
    const CommandReply wrong = call("test_notification_channel", {{"signingSecret", "typed-wrong-secret"},
                                                                  {"signatureVerificationEnabled", true},
                                                                  {"text", "✅ test"}});
    // The service's own text follows the engine's prefix. The typed secret must be absent, and the
    // exact comparison proves that.
    EXPECT_EQ(wrong, CommandReply::failure(std::string("Notification service rejected the request: ") +
                                           FakeChatWebhook::kSignatureMismatchText));
    // The stored values, unsaved edits gone.
    EXPECT_EQ(call("test_notification_channel",
                   {{"webhookUrl", ""}, {"signatureVerificationEnabled", true}, {"text", "✅ test"}}),
              CommandReply::success({{"sent", true}}));
    // A typed URL the engine refuses: its text, with nothing of the URL in it.
    const CommandReply refused =
        call("test_notification_channel", {{"webhookUrl", "http://127.0.0.1/hook/typed-token"},
                                           {"signatureVerificationEnabled", false},
                                           {"text", "t"}});
    // The address is plain http, so it is turned down before a request is made.
    EXPECT_EQ(refused, CommandReply::failure("Webhook URL must be a valid HTTPS URL."));
    // Two of the three tests reached the service: the one with the wrong signature and the one
    // with the stored values. Saving posts nothing.
    EXPECT_EQ(webhook.requests().size(), 2u);
}

TEST_F(NotificationCommands, ArgumentsAreCheckedAndClearTakesBothFlags) {
    // Both flags are required, so leaving one out is an error and not a silent false.
    EXPECT_EQ(call("clear_notification_channel", {{"webhookUrl", true}}),
              CommandReply::failure(
                  "invalid args `signingSecret` for command `clear_notification_channel`: command "
                  "clear_notification_channel missing required key signingSecret"));
    // No conversion takes place: the text "yes" is not accepted for a boolean, and the reply names
    // the argument and the type it found.
    EXPECT_EQ(
        call("send_task_notification", {{"text", "t"}, {"signatureVerificationEnabled", "yes"}}),
        CommandReply::failure("invalid args `signatureVerificationEnabled` for command "
                              "`send_task_notification`: invalid type: string \"yes\", expected a boolean"));
    ASSERT_TRUE(store->set(kWebhookUrlCredential, webhook.url()));
    // The secret reads false although its flag was false, because none had been stored; the flag
    // only says what to remove.
    EXPECT_EQ(call("clear_notification_channel", {{"webhookUrl", true}, {"signingSecret", false}}),
              CommandReply::success({{"configured", false}, {"signingSecretConfigured", false}}));

    // Without a store the command is refused before its arguments.
    services->credentials.reset();
    // The dispatcher was given the same DesktopServices object, so it sees the reset store pointer
    // on its next call.
    EXPECT_EQ(call("notification_channel_status", json::object()),
              CommandReply::failure("state not managed for field `credentials` on command "
                                    "`notification_channel_status`: no CredentialStore is registered"));
}

}  // namespace

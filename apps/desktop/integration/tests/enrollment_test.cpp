#include "kestrelon/integration/enrollment.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>

#include "kestrelon/integration/connection.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::HttpClientOptions;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::platform::RedirectPolicy;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::LoopbackHttpServer;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::LoopbackTransport;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;
using nlohmann::json;

namespace {

const std::string kInvitationCode = "inv_0123456789-abcdefghijklmnopqrst";  // 35 characters
const std::string kXToken = "kxtok_live-4f1c9";
const std::string kDeviceToken = "kdevt_" + std::string(32, 'a') + std::string(32, 'F');
const CredentialTargets kTargets{"com.example.kestrelon/service-integration",
                                 "com.example.kestrelon/device-enrollment"};
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

json granted(json changes = json::object()) {
    json config{{"xToken", kXToken},
                {"deviceToken", kDeviceToken},
                {"user_id", "u-17"},
                {"user_name", "Ada"},
                {"ingestEndpoint", "https://Ingest.Example.com/otlp/"}};
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null())
            config.erase(key);
        else
            config[key] = value;
    }
    return config;
}

std::string binding_reply(json config = granted()) {
    return json{{"code", 200}, {"message", "ok"}, {"content", {{"config", std::move(config)}}}}.dump();
}

// The keyring of these tests; reads can be made slow, so that two enrollments that were not kept
// apart would both find no device secret.
class Keyring final : public kestrelon::platform::CredentialStore {
public:
    MemoryCredentialStore memory;
    std::chrono::milliseconds read_delay{0};

    kestrelon::platform::Result<std::optional<std::string>> get(std::string_view name) override {
        std::this_thread::sleep_for(read_delay);
        return memory.get(name);
    }
    kestrelon::platform::Result<void> set(std::string_view name, std::string_view secret) override {
        return memory.set(name, secret);
    }
    kestrelon::platform::Result<void> remove(std::string_view name) override { return memory.remove(name); }
};

// An enrollment service on loopback TLS with a throwaway CA: it answers every request with the
// scripted reply and keeps what it was sent.
class Enrollment : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<Keyring> keyring = std::make_shared<Keyring>();
    MemoryCredentialStore* store = &keyring->memory;
    FakeClock clock{1'765'000'000};
    ServiceIntegration state{IntegrationPaths{.state_path = dir.path() / "service-integration.json"},
                             StoredIntegration{}, IntegrationCredentials(keyring, kTargets), clock};
    LoopbackResponse reply{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = binding_reply()};
    LoopbackHttpServer service{[this](const LoopbackRequest&) { return reply; }, LoopbackTransport::Https};
    std::mutex asked_lock;
    std::vector<HttpClientOptions> asked;  // every client the enrollment built
    // The clients really built trust the service's CA and give up sooner than enrollment asks, so
    // that a late reply does not hold the test for the real time-out.
    std::chrono::milliseconds client_timeout{10'000};
    bool trust_service = true;

    EnrollmentSeams seams() {
        return EnrollmentSeams{
            .http_clients =
                [this](const HttpClientOptions& options) {
                    {
                        std::lock_guard guard(asked_lock);
                        asked.push_back(options);
                    }
                    HttpClientOptions used = options;
                    used.total_timeout = std::min(options.total_timeout, client_timeout);
                    if (trust_service)
                        used.ca_file_override = service.ca_file();
                    return kestrelon::platform::create_http_client(used);
                },
            .host = EnrollmentHost{"build-box-7", "arm64"},
        };
    }

    std::string endpoint() const { return service.base_url() + "/v1/devices/bind"; }

    json configuration(std::string endpoint_text = {}, std::string code = kInvitationCode) const {
        return json{
            {"schemaVersion", 2},
            {"enrollment",
             {{"endpoint", endpoint_text.empty() ? endpoint() : endpoint_text}, {"invitationCode", code}}}};
    }

    std::expected<IntegrationStatus, std::string> enroll(const json& config) {
        return enroll_device(state, config, seams());
    }

    std::optional<std::string> stored(const std::string& name) {
        auto contents = store->contents();
        auto found = contents.find(name);
        return found == contents.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> device_secret() { return stored(kTargets.device); }
    std::optional<std::string> credential() { return stored(kTargets.x_token); }
};

TEST_F(Enrollment, SavesTheGrantedConnectionAndAnswersTheNewStatus) {
    const std::string typed = "  " + endpoint() + "/";
    const auto status = enroll(configuration(typed));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->endpoint, "https://ingest.example.com/otlp");
    EXPECT_EQ(status->user_id, "u-17");
    EXPECT_EQ(status->user_name, "Ada");
    EXPECT_TRUE(status->configured);
    EXPECT_EQ(status->enrollment_endpoint, typed);
    EXPECT_EQ(status->masked_invitation_code, kMask);

    EXPECT_EQ(credential(), "{\"deviceToken\":\"" + kDeviceToken + "\",\"xToken\":\"" + kXToken + "\"}");
    const std::string file = read_text(state.paths.state_path);
    EXPECT_NE(file.find("\"maskedInvitationCode\": \"" + kMask + "\""), std::string::npos) << file;
    for (const std::string& secret : {kXToken, kDeviceToken, kInvitationCode, *device_secret()})
        EXPECT_EQ(file.find(secret), std::string::npos) << "the settings file holds a secret";
}

TEST_F(Enrollment, PostsACompactSortedBodyWithTheDeviceSecretToTheParsedEndpoint) {
    const std::string typed = "HTTPS://127.0.0.1:" + std::to_string(service.port()) + "/v1/x/../devices/bind";
    ASSERT_TRUE(enroll(configuration(typed)));

    const auto secret = device_secret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/devices/bind");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body,
              "{\"arch\":\"arm64\",\"authVersion\":2,\"deviceName\":\"build-box-7\",\"deviceSecret\":\"" +
                  *secret + "\",\"invitationCode\":\"" + kInvitationCode +
                  "\",\"kestrelonVersion\":\"0.1.0\",\"os\":\"linux\"}");
}

TEST_F(Enrollment, AsksForATwentySecondClientThatFollowsNoRedirectAndReadsAtMostOneMebibyte) {
    ASSERT_TRUE(enroll(configuration()));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].total_timeout, std::chrono::seconds(20));
    EXPECT_LE(asked[0].connect_timeout, std::chrono::seconds(20));
    EXPECT_EQ(asked[0].redirects, RedirectPolicy::DoNotFollow);
    EXPECT_EQ(asked[0].body_cap, 1024u * 1024u);
    EXPECT_FALSE(asked[0].ca_file_override);
}

TEST_F(Enrollment, ASecondEnrollmentSendsTheSameDeviceSecret) {
    ASSERT_TRUE(enroll(configuration()));
    const auto first = device_secret();
    ASSERT_TRUE(enroll(configuration()));
    EXPECT_EQ(device_secret(), first);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[0].body)["deviceSecret"], json::parse(requests[1].body)["deviceSecret"]);
}

TEST_F(Enrollment, AStoredDeviceSecretIsUsedAsItIs) {
    ASSERT_TRUE(store->set(kTargets.device, "secret from an earlier version"));
    ASSERT_TRUE(enroll(configuration()));
    EXPECT_EQ(json::parse(service.requests().at(0).body)["deviceSecret"], "secret from an earlier version");
}

TEST_F(Enrollment, TheConfiguredIngestEndpointReplacesTheGrantedOneAndABlankOneDoesNot) {
    json config = configuration();
    config["ingestEndpoint"] = "https://Collector.Example.com:443/";
    auto status = enroll(config);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->endpoint, "https://collector.example.com");

    config["ingestEndpoint"] = "   ";
    status = enroll(config);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->endpoint, "https://ingest.example.com/otlp");
}

TEST_F(Enrollment, TwoEnrollmentsAtOnceMakeOneDeviceSecret) {
    keyring->read_delay = std::chrono::milliseconds(200);
    std::expected<IntegrationStatus, std::string> results[2];
    std::thread first([&] { results[0] = enroll(configuration()); });
    std::thread second([&] { results[1] = enroll(configuration()); });
    first.join();
    second.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[0].body)["deviceSecret"], *device_secret());
    EXPECT_EQ(json::parse(requests[1].body)["deviceSecret"], *device_secret());
}

TEST_F(Enrollment, ALateReplyIsAFailedExchange) {
    client_timeout = std::chrono::milliseconds(500);
    reply.delay = std::chrono::milliseconds(3'000);
    const auto status = enroll(configuration());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Device binding connection failed. Please retry.");
    EXPECT_EQ(asked.at(0).total_timeout, std::chrono::seconds(20));
}

TEST_F(Enrollment, AServiceWhoseCertificateIsNotTrustedGetsNoRequest) {
    trust_service = false;
    const auto status = enroll(configuration());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Device binding connection failed. Please retry.");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(credential());
}

TEST_F(Enrollment, PlainHttpToLocalhostInCapitalsIsAllowed) {
    LoopbackHttpServer plain([this](const LoopbackRequest&) { return reply; });
    const auto status = enroll(configuration("HTTP://LOCALHOST:" + std::to_string(plain.port()) + "/bind"));
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].target, "/bind");
}

TEST_F(Enrollment, AnUnreadableDeviceIdentityStopsBeforeAnyRequest) {
    store->fail("get", "the keyring is locked");
    const auto status = enroll(configuration());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Unable to read device identity.");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Enrollment, ADeviceIdentityThatCannotBeSavedStopsBeforeAnyRequest) {
    store->fail("set", "the keyring is read-only");
    const auto status = enroll(configuration());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Unable to save device identity.");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Enrollment, AFailedSaveAfterTheBindingKeepsTheDeviceSecretAndNoConnection) {
    reply.body = binding_reply(granted({{"user_name", "  "}}));
    const auto status = enroll(configuration());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "user_name is required.");
    EXPECT_TRUE(device_secret());
    EXPECT_FALSE(credential());
    EXPECT_FALSE(std::filesystem::exists(state.paths.state_path));
}

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty when the enrollment succeeds
    std::vector<std::pair<std::string, std::string>> headers = {};

    friend void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }
};

class EnrollmentReply : public Enrollment, public testing::WithParamInterface<ReplyCase> {};

TEST_P(EnrollmentReply, IsAcceptedOrRefusedWithItsText) {
    const auto& row = GetParam();
    reply.status = row.status;
    reply.body = row.body;
    reply.headers.insert(reply.headers.end(), row.headers.begin(), row.headers.end());
    const auto status = enroll(configuration());
    if (row.error.empty()) {
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(credential(), "{\"deviceToken\":\"" + kDeviceToken + "\",\"xToken\":\"" + kXToken + "\"}");
        return;
    }
    ASSERT_FALSE(status) << status->endpoint;
    EXPECT_EQ(status.error(), row.error);
    EXPECT_FALSE(credential());
    EXPECT_FALSE(std::filesystem::exists(state.paths.state_path));
}

constexpr const char* kRefusedStatus =
    "Device binding failed. Check whether the invitation is expired, revoked, or already used on another "
    "device.";
constexpr const char* kRefusedBinding = "Device binding failed. Check the invitation and retry.";
constexpr const char* kInvalidResponse = "Invalid binding response.";

// A valid reply padded with blanks to exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
    std::string body = binding_reply();
    body.append(size - body.size(), ' ');
    return body;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EnrollmentReply,
    testing::Values(
        ReplyCase{"Created", 201, binding_reply(), ""},
        ReplyCase{"RedirectToAnotherHost",
                  302,
                  binding_reply(),
                  kRefusedStatus,
                  {{"Location", "https://elsewhere.example/v1/devices/bind"}}},
        ReplyCase{"Gone", 410, "{\"code\":410}", kRefusedStatus},
        ReplyCase{"ServerErrorWithHugeBody", 500, std::string(2 * 1024 * 1024, 'x'), kRefusedStatus},
        ReplyCase{"CodeAsText", 200, "{\"code\":\"200\",\"content\":{\"config\":" + granted().dump() + "}}",
                  kRefusedBinding},
        ReplyCase{"CodeAsFraction", 200, "{\"code\":200.0,\"content\":{\"config\":" + granted().dump() + "}}",
                  kRefusedBinding},
        ReplyCase{"CodeMissing", 200, "{\"content\":{\"config\":" + granted().dump() + "}}", kRefusedBinding},
        ReplyCase{"ContentMissing", 200, "{\"code\":200}", kRefusedBinding},
        ReplyCase{"ArrayInsteadOfObject", 200, "[200]", kRefusedBinding},
        ReplyCase{"EnrollmentMemberInConfig", 200, binding_reply(granted({{"enrollment", json::object()}})),
                  kRefusedBinding},
        ReplyCase{"DeviceTokenOf69Characters", 200,
                  binding_reply(granted({{"deviceToken", kDeviceToken.substr(1)}})), kRefusedBinding},
        ReplyCase{"DeviceTokenOf71Characters", 200,
                  binding_reply(granted({{"deviceToken", kDeviceToken + "a"}})), kRefusedBinding},
        ReplyCase{"DeviceTokenWithNonHexDigit", 200,
                  binding_reply(granted({{"deviceToken", kDeviceToken.substr(0, 69) + "g"}})),
                  kRefusedBinding},
        ReplyCase{"DeviceTokenWithOtherPrefix", 200,
                  binding_reply(granted({{"deviceToken", "kxtok_" + kDeviceToken.substr(6)}})),
                  kRefusedBinding},
        ReplyCase{"XTokenWithOtherPrefix", 200, binding_reply(granted({{"xToken", "token-4f1c9"}})),
                  kRefusedBinding},
        ReplyCase{"XTokenNotText", 200, binding_reply(granted({{"xToken", 7}})), kRefusedBinding},
        ReplyCase{"NotJson", 200, "<html>bound</html>", kInvalidResponse},
        ReplyCase{"Empty", 200, "", kInvalidResponse},
        ReplyCase{"ExactlyOneMebibyte", 200, reply_of_size(1024 * 1024), ""},
        ReplyCase{"OneByteOverOneMebibyte", 200, reply_of_size(1024 * 1024 + 1), kInvalidResponse},
        ReplyCase{"UserIdMissing", 200, binding_reply(granted({{"user_id", nullptr}})), kInvalidResponse},
        ReplyCase{"UserNameNotText", 200, binding_reply(granted({{"user_name", 5}})), kInvalidResponse},
        ReplyCase{"IngestEndpointMissing", 200, binding_reply(granted({{"ingestEndpoint", nullptr}})),
                  kInvalidResponse},
        ReplyCase{"IngestEndpointWithQuery", 200,
                  binding_reply(granted({{"ingestEndpoint", "https://ingest.example.com/?t=1"}})),
                  std::string(kEndpointNotBaseUrlError)},
        ReplyCase{"IngestEndpointInClear", 200,
                  binding_reply(granted({{"ingestEndpoint", "http://ingest.example.com/"}})),
                  std::string(kEndpointNotSecureError)}),
    [](const auto& row) { return std::string(row.param.name); });

struct ConfigurationCase {
    const char* name;
    json config;  // "ENDPOINT" in the endpoint stands for the service's base URL
    std::string error;

    friend void PrintTo(const ConfigurationCase& row, std::ostream* out) { *out << row.name; }
};

class EnrollmentConfiguration : public Enrollment, public testing::WithParamInterface<ConfigurationCase> {};

// Nothing of a refused configuration reaches the service or the keyring.
TEST_P(EnrollmentConfiguration, IsRefusedBeforeAnythingIsCreatedOrSent) {
    json config = GetParam().config;
    if (config.is_object() && config.contains("enrollment") && config["enrollment"].is_object() &&
        config["enrollment"].value("endpoint", json()).is_string()) {
        std::string text = config["enrollment"]["endpoint"];
        if (const auto at = text.find("ENDPOINT"); at != std::string::npos)
            text.replace(at, 8, service.base_url());
        config["enrollment"]["endpoint"] = text;
    }
    const auto status = enroll(config);
    ASSERT_FALSE(status) << status->endpoint;
    EXPECT_EQ(status.error(), GetParam().error);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(store->contents().empty());
}

json with_enrollment(std::string endpoint, std::string code = kInvitationCode) {
    return json{{"enrollment", {{"endpoint", std::move(endpoint)}, {"invitationCode", std::move(code)}}}};
}

json with_schema(json version) {
    json config = with_enrollment("ENDPOINT/bind");
    config["schemaVersion"] = std::move(version);
    return config;
}

constexpr const char* kInsecure =
    "Invalid enrollment configuration. Use HTTPS or a local development address.";

INSTANTIATE_TEST_SUITE_P(
    Rows, EnrollmentConfiguration,
    testing::Values(
        ConfigurationCase{"Null", nullptr, "Missing enrollment configuration."},
        ConfigurationCase{"EmptyObject", json::object(), "Missing enrollment configuration."},
        ConfigurationCase{"NoEnrollment", json{{"schemaVersion", 1}}, "Missing enrollment configuration."},
        ConfigurationCase{"EnrollmentNotAnObject", json{{"enrollment", "ENDPOINT"}},
                          "Invalid enrollment endpoint."},
        ConfigurationCase{"EnrollmentEmpty", json{{"enrollment", json::object()}},
                          "Invalid enrollment endpoint."},
        ConfigurationCase{"EndpointNotText",
                          json{{"enrollment", {{"endpoint", 1}, {"invitationCode", kInvitationCode}}}},
                          "Invalid enrollment endpoint."},
        ConfigurationCase{"NoInvitationCode", json{{"enrollment", {{"endpoint", "ENDPOINT"}}}},
                          "Invalid invitation credential."},
        ConfigurationCase{"EndpointNotAUrl", with_enrollment("enroll.example.com/bind"),
                          "Invalid enrollment endpoint."},
        ConfigurationCase{"PlainHttpToAnotherHost", with_enrollment("http://enroll.example.com/bind"),
                          kInsecure},
        ConfigurationCase{"PlainHttpToAnotherLoopbackAddress", with_enrollment("http://127.0.0.2/bind"),
                          kInsecure},
        ConfigurationCase{"FtpScheme", with_enrollment("ftp://enroll.example.com/bind"), kInsecure},
        ConfigurationCase{"UserAndPassword", with_enrollment("https://user:pw@enroll.example.com/bind"),
                          kInsecure},
        ConfigurationCase{"Query", with_enrollment("ENDPOINT/bind?team=1"), kInsecure},
        ConfigurationCase{"BareQuestionMark", with_enrollment("ENDPOINT/bind?"), kInsecure},
        ConfigurationCase{"BareHash", with_enrollment("ENDPOINT/bind#"), kInsecure},
        ConfigurationCase{"CodeOf31Characters", with_enrollment("ENDPOINT/bind", std::string(31, 'a')),
                          kInsecure},
        ConfigurationCase{"CodeOf129Characters", with_enrollment("ENDPOINT/bind", std::string(129, 'a')),
                          kInsecure},
        ConfigurationCase{"CodeWithDot", with_enrollment("ENDPOINT/bind", std::string(40, 'a') + "."),
                          kInsecure},
        ConfigurationCase{"CodeWithSpace",
                          with_enrollment("ENDPOINT/bind", std::string(20, 'a') + " " + std::string(20, 'b')),
                          kInsecure},
        ConfigurationCase{"SchemaZero", with_schema(0), "Unsupported configuration schema version."},
        ConfigurationCase{"SchemaThree", with_schema(3), "Unsupported configuration schema version."},
        ConfigurationCase{"SchemaAsFraction", with_schema(1.0), "Unsupported configuration schema version."},
        ConfigurationCase{"SchemaAsText", with_schema("1"), "Unsupported configuration schema version."},
        ConfigurationCase{
            "IngestEndpointNull",
            json{{"ingestEndpoint", nullptr}, {"enrollment", with_enrollment("ENDPOINT")["enrollment"]}},
            std::string(kEndpointNotUrlError)},
        ConfigurationCase{"BadIngestEndpointBeforeMissingEnrollment",
                          json{{"ingestEndpoint", "ftp://x.example"}},
                          std::string(kEndpointNotBaseUrlError)}),
    [](const auto& row) { return std::string(row.param.name); });

struct AcceptedCodeCase {
    const char* name;
    std::string code;
    json schema;  // null: no schemaVersion member

    friend void PrintTo(const AcceptedCodeCase& row, std::ostream* out) { *out << row.name; }
};

class EnrollmentAccepted : public Enrollment, public testing::WithParamInterface<AcceptedCodeCase> {};

TEST_P(EnrollmentAccepted, ReachesTheService) {
    json config = configuration({}, GetParam().code);
    if (GetParam().schema.is_null())
        config.erase("schemaVersion");
    else
        config["schemaVersion"] = GetParam().schema;
    const auto status = enroll(config);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(json::parse(service.requests().at(0).body)["invitationCode"], GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnrollmentAccepted,
                         testing::Values(AcceptedCodeCase{"CodeOf32Characters", std::string(32, 'Z'), 1},
                                         AcceptedCodeCase{"CodeOf128Characters",
                                                          std::string(64, '-') + std::string(64, '_'), 2},
                                         AcceptedCodeCase{"NoSchemaVersion", kInvitationCode, nullptr}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(EnrollmentHost, NamesTheArchitectureAsThePlatformDoes) {
    EXPECT_EQ(enrollment_architecture("x86_64"), "amd64");
    EXPECT_EQ(enrollment_architecture("aarch64"), "arm64");
    EXPECT_EQ(enrollment_architecture("riscv64"), "riscv64");
}

}  // namespace

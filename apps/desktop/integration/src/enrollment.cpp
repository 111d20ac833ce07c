#include "kestrelon/integration/enrollment.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "kestrelon/integration/connection.hpp"
#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/poisonable.hpp"
#include "kestrelon/platform/system_info.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "web_url.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::json;

constexpr std::string_view kMissingConfigurationDirectory = "Missing configuration directory.";
constexpr std::string_view kMissingConfiguration = "Missing enrollment configuration.";
constexpr std::string_view kInvalidEndpoint = "Invalid enrollment endpoint.";
constexpr std::string_view kInvalidInvitation = "Invalid invitation credential.";
constexpr std::string_view kInsecureConfiguration =
    "Invalid enrollment configuration. Use HTTPS or a local development address.";
constexpr std::string_view kUnsupportedSchema = "Unsupported configuration schema version.";
constexpr std::string_view kBusy = "Device enrollment is busy.";
constexpr std::string_view kInvalidIdentity = "Invalid device identity.";
constexpr std::string_view kUnreadableIdentity = "Unable to read device identity.";
constexpr std::string_view kUnsavedIdentity = "Unable to save device identity.";
constexpr std::string_view kNoConnection = "Unable to initialize enrollment connection.";
constexpr std::string_view kExchangeFailed = "Device binding connection failed. Please retry.";
constexpr std::string_view kRefusedStatus =
    "Device binding failed. Check whether the invitation is expired, revoked, or already used on another "
    "device.";
constexpr std::string_view kInvalidResponse = "Invalid binding response.";
constexpr std::string_view kRefusedBinding = "Device binding failed. Check the invitation and retry.";
constexpr std::string_view kInvalidCredentials = "Invalid binding credentials.";

constexpr std::size_t kShortestInvitationCode = 32;
constexpr std::size_t kLongestInvitationCode = 128;
constexpr std::size_t kDeviceSecretBytes = 32;
constexpr std::size_t kLargestBindingResponse = 1024 * 1024;
constexpr std::chrono::seconds kEnrollmentTimeout{20};
// The client version the enrollment service is told, a fixed value of its protocol rather than
// the release number of this program.
constexpr std::string_view kEnrollmentClientVersion = "0.1.0";

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The configuration as checked before anything is read, created or sent.
struct EnrollmentPlan {
    std::optional<std::string> ingest_endpoint;  // normalised; none when the reply names it
    std::string endpoint_text;                   // as configured, for the saved settings
    std::string endpoint_url;                    // as parsed, where the request goes
    std::string invitation_code;
};

bool is_invitation_code(std::string_view code) {
    return code.size() >= kShortestInvitationCode && code.size() <= kLongestInvitationCode &&
           std::ranges::all_of(code, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// The device secret and the invitation code go to this address, so it must be reached over TLS,
// or stay on this machine.
bool is_trusted_enrollment_url(const WebUrl& url) {
    return is_trusted_transport(url) && !url.has_credentials() && !url.query && !url.fragment;
}

std::expected<std::optional<std::string>, std::string> configured_ingest_endpoint(const json& config) {
    const auto member = config.find("ingestEndpoint");
    if (member == config.end())
        return std::nullopt;
    if (!member->is_string())
        return fail(kEndpointNotUrlError);
    const auto& text = member->get_ref<const std::string&>();
    if (platform::utf8::trim_white_space(text).empty())
        return std::nullopt;
    auto normalized = normalize_ingest_endpoint(text);
    if (!normalized)
        return std::unexpected(std::move(normalized.error()));
    return std::move(*normalized);
}

bool is_supported_schema(const json& config) {
    const auto member = config.find("schemaVersion");
    if (member == config.end())
        return true;
    if (member->is_number_unsigned())
        return member->get<std::uint64_t>() == 1 || member->get<std::uint64_t>() == 2;
    if (member->is_number_integer())
        return member->get<std::int64_t>() == 1 || member->get<std::int64_t>() == 2;
    return false;
}

std::expected<EnrollmentPlan, std::string> read_enrollment_configuration(
    const json& config, const std::filesystem::path& settings) {
    if (!settings.has_parent_path())
        return fail(kMissingConfigurationDirectory);
    if (!config.is_object() || config.empty())
        return fail(kMissingConfiguration);
    EnrollmentPlan plan;
    auto ingest = configured_ingest_endpoint(config);
    if (!ingest)
        return std::unexpected(std::move(ingest.error()));
    plan.ingest_endpoint = std::move(*ingest);

    const auto enrollment = config.find("enrollment");
    if (enrollment == config.end())
        return fail(kMissingConfiguration);
    if (!enrollment->is_object() || enrollment->empty() || !enrollment->value("endpoint", json()).is_string())
        return fail(kInvalidEndpoint);
    if (!enrollment->value("invitationCode", json()).is_string())
        return fail(kInvalidInvitation);
    plan.endpoint_text = enrollment->at("endpoint").get<std::string>();
    plan.invitation_code = enrollment->at("invitationCode").get<std::string>();

    const auto url = parse_web_url(plan.endpoint_text);
    if (!url)
        return fail(kInvalidEndpoint);
    if (!is_trusted_enrollment_url(*url) || !is_invitation_code(plan.invitation_code))
        return fail(kInsecureConfiguration);
    plan.endpoint_url = url->serialize();
    if (!is_supported_schema(config))
        return fail(kUnsupportedSchema);
    return plan;
}

std::string new_device_secret() {
    std::array<unsigned char, kDeviceSecretBytes> bytes{};
    // RAND_bytes draws from the operating system's generator; it fails only when that is not
    // seeded, and a device secret must never be guessable.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        secret.push_back(kDigits[byte >> 4]);
        secret.push_back(kDigits[byte & 0xf]);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return secret;
}

std::string enrollment_request_body(const EnrollmentPlan& plan, const std::string& device_secret,
                                    const EnrollmentHost& host) {
    // nlohmann::json keeps object members in ascending byte order of their names, and dump()
    // without an indent writes no spaces: the form the platform signs and compares.
    const json body{{"arch", host.architecture},
                    {"authVersion", 2},
                    {"deviceName", host.device_name},
                    {"deviceSecret", device_secret},
                    {"invitationCode", plan.invitation_code},
                    {"kestrelonVersion", kEnrollmentClientVersion},
                    {"os", platform::platform_name()}};
    return body.dump();
}

// The connection the service granted, when its reply is a binding at all.
std::expected<json, std::string> granted_connection(const platform::HttpResponse& response) {
    if (response.status < 200 || response.status > 299)
        return fail(kRefusedStatus);
    if (response.body.size() > kLargestBindingResponse)
        return fail(kInvalidResponse);
    auto reply = usage::parse_outside_json(response.body);
    if (!reply)
        return fail(kInvalidResponse);
    const json* code = reply->is_object() && reply->contains("code") ? &(*reply)["code"] : nullptr;
    if (!code || !code->is_number_integer() || code->get<std::int64_t>() != 200)
        return fail(kRefusedBinding);
    json connection;
    if (const auto content = reply->find("content"); content != reply->end() && content->is_object())
        connection = content->value("config", json());
    if (!connection.is_object() || connection.contains("enrollment") ||
        !is_x_token(connection.value("xToken", json())) ||
        !is_device_token(connection.value("deviceToken", json())))
        return fail(kRefusedBinding);
    return connection;
}

// Sends the binding request. Neither the secret nor the invitation code may reach a message, so
// no client error text is passed on.
std::expected<json, std::string> request_binding(const EnrollmentPlan& plan, std::string device_secret,
                                                 const EnrollmentSeams& seams) {
    platform::HttpClientOptions options;
    options.connect_timeout = kEnrollmentTimeout;
    options.total_timeout = kEnrollmentTimeout;
    options.redirects = platform::RedirectPolicy::DoNotFollow;
    options.body_cap = kLargestBindingResponse;
    if (!seams.http_clients)
        return fail(kNoConnection);
    auto client = seams.http_clients(options);
    if (!client)
        return fail(kNoConnection);
    platform::HttpRequest request{.method = "POST",
                                  .url = plan.endpoint_url,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = enrollment_request_body(plan, device_secret, seams.host)};
    OPENSSL_cleanse(device_secret.data(), device_secret.size());
    auto response = (*client)->send(request);
    OPENSSL_cleanse(request.body.data(), request.body.size());
    if (!response && response.error().kind == platform::HttpErrorKind::TooLarge) {
        const long status = response.error().status.value_or(200);
        return fail(status < 200 || status > 299 ? kRefusedStatus : kInvalidResponse);
    }
    if (!response)
        return fail(kExchangeFailed);
    return granted_connection(*response);
}

// The secret this machine identifies itself with: the stored one, or a new one made and stored
// the first time.
std::expected<std::string, std::string> device_secret(ServiceIntegration& state) {
    platform::CredentialStore& store = state.credentials.store();
    const std::string& target = state.credentials.targets().device;
    auto stored = store.get(target);
    if (!stored)
        return fail(kUnreadableIdentity);
    if (*stored) {
        if (!platform::utf8::is_valid(**stored))
            return fail(kInvalidIdentity);
        return std::move(**stored);
    }
    std::string secret = new_device_secret();
    if (secret.empty())
        return fail(kUnsavedIdentity);
    if (!store.set(target, secret)) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return fail(kUnsavedIdentity);
    }
    return secret;
}

std::expected<json, std::string> bind_device(ServiceIntegration& state, const EnrollmentPlan& plan,
                                             const EnrollmentSeams& seams) {
    auto bound = state.enrollment_lock().with([&](std::monostate&) -> std::expected<json, std::string> {
        auto secret = device_secret(state);
        if (!secret)
            return std::unexpected(std::move(secret.error()));
        return request_binding(plan, std::move(*secret), seams);
    });
    if (!bound)
        return fail(kBusy);
    return std::move(*bound);
}

std::expected<std::string, std::string> enrolled_credential_text(const json& connection) {
    const json x_token = connection.value("xToken", json());
    const json device_token = connection.value("deviceToken", json());
    if (!x_token.is_string() || !device_token.is_string())
        return fail(kInvalidResponse);
    try {
        return json{{"deviceToken", device_token}, {"xToken", x_token}}.dump();
    } catch (const json::exception&) {
        return fail(kInvalidCredentials);
    }
}

}  // namespace

std::expected<IntegrationStatus, std::string> enroll_device(ServiceIntegration& state,
                                                            const nlohmann::json& config,
                                                            const EnrollmentSeams& seams) {
    auto plan = read_enrollment_configuration(config, state.paths.state_path);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    auto connection = bind_device(state, *plan, seams);
    if (!connection)
        return std::unexpected(std::move(connection.error()));

    std::string endpoint;
    if (plan->ingest_endpoint)
        endpoint = *plan->ingest_endpoint;
    else if (const auto granted = connection->find("ingestEndpoint");
             granted != connection->end() && granted->is_string())
        endpoint = granted->get<std::string>();
    else
        return fail(kInvalidResponse);
    auto credential = enrolled_credential_text(*connection);
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    const json user_id = connection->value("user_id", json());
    const json user_name = connection->value("user_name", json());
    if (!user_id.is_string() || !user_name.is_string())
        return fail(kInvalidResponse);

    auto saved = save_connection(state, endpoint, *credential, user_id.get_ref<const std::string&>(),
                                 user_name.get_ref<const std::string&>(),
                                 EnrollmentDetails{plan->endpoint_text, std::string(kTokenMask)});
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return refresh_integration_status(state);
}

std::string enrollment_architecture(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64")
        return "amd64";
    if (machine == "aarch64" || machine == "arm64")
        return "arm64";
    return std::string(machine);
}

EnrollmentHost current_enrollment_host() {
    return EnrollmentHost{platform::host_name().value_or("Kestrelon"),
                          enrollment_architecture(platform::architecture_name())};
}

}  // namespace kestrelon::integration

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/basic_report.hpp"
#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/integration/stored_integration.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/otlp_decoder.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

// What the Basic collection tests share: a Data Endpoint on loopback HTTP that answers every post
// with the scripted reply and keeps what it was sent, the integration state over a settings file in
// a temporary folder and an in-memory keyring, and the report's seams, which build real clients.
namespace kestrelon::integration::testing {

inline const std::string kXToken = "kxtok_live-4f1c9e2d";
inline const std::string kDeviceToken = "kdevt_" + std::string(32, 'a') + std::string(32, 'F');
inline const CredentialTargets kTargets{"com.example.kestrelon/service-integration",
                                        "com.example.kestrelon/device-enrollment"};
inline const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr std::uint64_t kNow = 1'765'000'000;

// One ResourceMetrics of a request as the official decoder reads it back: its scope, its provider
// attribute, how many metrics it holds and every time its points carry.
struct DecodedResource {
    std::string scope;
    std::string provider;
    std::size_t metrics = 0;
    std::set<std::string> times;

    friend bool operator==(const DecodedResource&, const DecodedResource&) = default;
    friend void PrintTo(const DecodedResource& resource, std::ostream* out) {
        *out << resource.scope << "/" << resource.provider << " (" << resource.metrics << " metrics)";
    }
};

inline std::vector<DecodedResource> decoded_resources(const std::string& body) {
    auto decoded = test_support::decode_otlp_metrics(body);
    if (!decoded) {
        ADD_FAILURE() << decoded.error().message;
        return {};
    }
    std::vector<DecodedResource> resources;
    for (const nlohmann::json& resource_metrics :
         decoded->value("resourceMetrics", nlohmann::json::array())) {
        DecodedResource resource;
        for (const nlohmann::json& attribute : resource_metrics["resource"]["attributes"]) {
            if (attribute["key"] == "provider")
                resource.provider = attribute["value"]["stringValue"];
        }
        for (const nlohmann::json& scope : resource_metrics.value("scopeMetrics", nlohmann::json::array())) {
            resource.scope = scope["scope"]["name"];
            for (const nlohmann::json& metric : scope.value("metrics", nlohmann::json::array())) {
                ++resource.metrics;
                for (const nlohmann::json& point : metric["gauge"]["dataPoints"])
                    resource.times.insert(point["timeUnixNano"].get<std::string>());
            }
        }
        resources.push_back(std::move(resource));
    }
    return resources;
}

struct LoggedEntry {
    std::string level;
    std::string message;
    nlohmann::json fields;
};

// A machine connected to `endpoint` with Basic collection on and no report made yet.
inline StoredIntegration connected(const std::string& endpoint) {
    return StoredIntegration{
        .endpoint = endpoint, .user_id = "u-17", .user_name = "ada", .basic_enabled = true};
}

class BasicCollectionTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::filesystem::path app_folder = dir.path() / "app";
    std::shared_ptr<platform::MemoryCredentialStore> keyring =
        std::make_shared<platform::MemoryCredentialStore>();
    test_support::FakeClock clock{kNow};
    std::unique_ptr<ServiceIntegration> state;

    std::mutex reply_lock;
    test_support::LoopbackResponse reply{.status = 200};
    // Runs as each post arrives, before the reply.
    std::function<void(const test_support::LoopbackRequest&)> on_post;
    test_support::LoopbackHttpServer server{[this](const test_support::LoopbackRequest& request) {
        if (on_post)
            on_post(request);
        std::lock_guard guard(reply_lock);
        return reply;
    }};

    std::mutex seen_lock;
    std::vector<platform::HttpClientOptions> clients;  // every client the reports built
    std::vector<LoggedEntry> logged;
    // The clients really built give up sooner than a report asks, so that a late reply does not
    // hold the test for the real time-out.
    std::chrono::milliseconds client_timeout{10'000};
    std::optional<std::filesystem::path> trusted_ca;

    void SetUp() override {
        std::filesystem::create_directories(app_folder);
        ASSERT_TRUE(keyring->set(kTargets.x_token, kXToken));
        state = std::make_unique<ServiceIntegration>(
            IntegrationPaths{.state_path = app_folder / "service-integration.json"},
            connected(server.base_url()), IntegrationCredentials(keyring, kTargets), clock);
    }

    void change_settings(const std::function<void(StoredIntegration&)>& change) {
        ASSERT_TRUE(state->with_settings(change));
    }

    StoredIntegration settings() { return state->copy_settings().value(); }

    // The settings as the file holds them.
    StoredIntegration saved() {
        return read_stored_integration(test_support::read_text(state->paths.state_path)).value();
    }

    BasicReportSeams seams() {
        return BasicReportSeams{
            .http_clients =
                [this](const platform::HttpClientOptions& options) {
                    {
                        std::lock_guard guard(seen_lock);
                        clients.push_back(options);
                    }
                    platform::HttpClientOptions used = options;
                    used.connect_timeout = std::min(options.connect_timeout, client_timeout);
                    used.total_timeout = std::min(options.total_timeout, client_timeout);
                    used.ca_file_override = trusted_ca;
                    return platform::create_http_client(used);
                },
            .log =
                [this](std::string_view level, std::string_view, std::string_view message,
                       const nlohmann::json& fields) {
                    std::lock_guard guard(seen_lock);
                    logged.push_back({std::string(level), std::string(message), fields});
                },
        };
    }

    void answer(test_support::LoopbackResponse response) {
        std::lock_guard guard(reply_lock);
        reply = std::move(response);
    }

    std::vector<test_support::LoopbackRequest> posts() const { return server.requests(); }

    // Makes the app folder unwritable for the rest of the test: a file takes its place, so no
    // settings file can be written below it (the tests run as root, for whom permission bits do not
    // hold).
    void make_app_folder_unwritable() {
        std::filesystem::remove_all(app_folder);
        std::ofstream(app_folder) << "not a folder";
    }
};

}  // namespace kestrelon::integration::testing

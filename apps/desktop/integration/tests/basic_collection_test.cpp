#include "kestrelon/integration/basic_collection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ostream>
#include <thread>

#include "basic_collection_fixture.hpp"
#include "kestrelon/engine/engine.hpp"

using namespace kestrelon::integration;
using namespace kestrelon::integration::testing;
using kestrelon::test_support::LoopbackRequest;
using kestrelon::test_support::LoopbackResponse;
using nlohmann::json;

namespace {

const json kUsage =
    json{{"snapshots", {{{"providerId", "codex"}}, {{"providerId", "kiro"}}}}, {"errors", json::array()}};
const json kBatch = json{{"batchId", "{\"codex\":\"b-1\"}"}, {"groups", {{{"providerId", "codex"}}}}};

struct EngineCallRecord {
    std::string method;
    json params;
    friend bool operator==(const EngineCallRecord&, const EngineCallRecord&) = default;
    friend void PrintTo(const EngineCallRecord& call, std::ostream* out) {
        *out << call.method << " " << call.params.dump();
    }
};

// The engine as the integration reaches it: every call recorded; "turn.metrics.read" answers the
// scripted batch or error.
class FakeEngine {
public:
    std::expected<json, std::string> batch = kBatch;
    // Runs inside each read, before it answers.
    std::function<void()> during_read;

    EngineCall call() {
        return [this](const std::string& method, json params) -> std::expected<json, std::string> {
            {
                std::lock_guard guard(lock_);
                calls_.push_back({method, params});
            }
            if (method == "turn.metrics.read") {
                if (during_read)
                    during_read();
                return batch;
            }
            if (method == "turn.metrics.ack")
                return json{{"acked", true}};
            return json{{"reset", true}};
        };
    }

    std::vector<EngineCallRecord> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::vector<EngineCallRecord> calls_of(std::string_view method) const {
        std::vector<EngineCallRecord> found;
        for (const auto& call : calls())
            if (call.method == method)
                found.push_back(call);
        return found;
    }

private:
    mutable std::mutex lock_;
    std::vector<EngineCallRecord> calls_;
};

const EngineCallRecord kAck{"turn.metrics.ack", json{{"batchId", "{\"codex\":\"b-1\"}"}}};
const EngineCallRecord kReset{"turn.metrics.reset", nullptr};

EngineCallRecord read_of(std::vector<std::string> providers) {
    return {"turn.metrics.read", json{{"providerIds", std::move(providers)}}};
}

class ReportCommand : public BasicCollectionTest {
protected:
    FakeEngine engine;

    std::expected<IntegrationStatus, std::string> run(const json& usage = kUsage) {
        return run_basic_report(*state, usage, engine.call(), seams());
    }
};

TEST_F(ReportCommand, ReadsTheBatchPostsItAndAcknowledgesItOnDelivery) {
    const auto status = run();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->basic_state, "active");
    // The selection was never set: codex alone has its turns read.
    EXPECT_EQ(engine.calls(), (std::vector<EngineCallRecord>{read_of({"codex"}), kAck}));
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(ReportCommand, WhenNotDueAnswersTheStatusWithoutTheEngineOrAPost) {
    change_settings([](StoredIntegration& s) { s.last_basic_collected_at = kNow - 54; });
    const auto status = run();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_basic_collected_at, kNow - 54);
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(posts().empty());

    change_settings([](StoredIntegration& s) {
        s.last_basic_collected_at = kNow - 55;
        s.user_name.clear();
    });
    EXPECT_TRUE(run());
    EXPECT_TRUE(engine.calls().empty());

    change_settings([](StoredIntegration& s) { s.user_name = "ada"; });
    EXPECT_TRUE(run());
    EXPECT_EQ(engine.calls().size(), 2u);
}

TEST_F(ReportCommand, AStampFarInTheFutureDoesNotStopReports) {
    change_settings([](StoredIntegration& s) { s.last_basic_collected_at = kNow + 10; });
    EXPECT_TRUE(run());
    EXPECT_TRUE(posts().empty());
    change_settings([](StoredIntegration& s) { s.last_basic_collected_at = kNow + 3600; });
    EXPECT_TRUE(run());
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(saved().last_basic_collected_at, kNow);
}

struct TurnProvidersCase {
    const char* name;
    std::vector<std::string> selection;
    std::vector<EngineCallRecord> calls;
    friend void PrintTo(const TurnProvidersCase& row, std::ostream* out) { *out << row.name; }
};

class ReportTurnProviders : public ReportCommand, public ::testing::WithParamInterface<TurnProvidersCase> {};

TEST_P(ReportTurnProviders, AreTheSelectedAgentsWithTurns) {
    change_settings([&](StoredIntegration& s) {
        s.basic_provider_selection_initialized = true;
        s.basic_provider_ids = GetParam().selection;
    });
    const json usage{{"snapshots", {{{"providerId", "kiro"}}, {{"providerId", "workbuddy"}}}}};
    ASSERT_TRUE(run(usage));
    EXPECT_EQ(engine.calls(), GetParam().calls);
    // The snapshot metrics go out either way.
    EXPECT_EQ(posts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReportTurnProviders,
    ::testing::Values(
        TurnProvidersCase{"WorkBuddyAloneReadsNothingAndAcknowledgesNothing", {"workbuddy"}, {}},
        TurnProvidersCase{
            "RepeatsKeptOthersDropped", {"kiro", "kiro", "workbuddy"}, {read_of({"kiro", "kiro"}), kAck}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportCommand, AFailedReadIsDroppedTheReportStillGoesAndNothingIsAcknowledged) {
    engine.batch = std::unexpected("Engine method turn.metrics.read failed: the log folder is unreadable");
    const auto status = run();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->basic_state, "active");
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(engine.calls(), (std::vector<EngineCallRecord>{read_of({"codex"})}));
}

TEST_F(ReportCommand, ABatchWithoutATextIdIsNotAcknowledged) {
    for (const json& batch :
         {json{{"groups", json::array()}}, json{{"batchId", ""}}, json{{"batchId", 7}}, json::array()}) {
        engine.batch = batch;
        clock.advance(std::chrono::seconds(60));
        ASSERT_TRUE(run());
    }
    EXPECT_EQ(posts().size(), 4u);
    EXPECT_TRUE(engine.calls_of("turn.metrics.ack").empty());
}

TEST_F(ReportCommand, AFailedPostIsRetriedWithTheSameBatchAndAcknowledgedOnlyThen) {
    answer(LoopbackResponse{.status = 503});
    const auto failed = run();
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->basic_state, "retrying");
    EXPECT_EQ(failed->last_basic_error, "The Data Endpoint returned HTTP 503.");
    EXPECT_TRUE(engine.calls_of("turn.metrics.ack").empty());

    answer(LoopbackResponse{.status = 204});
    clock.advance(std::chrono::seconds(55));
    const auto delivered = run();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->basic_state, "active");
    EXPECT_EQ(engine.calls(), (std::vector<EngineCallRecord>{read_of({"codex"}), read_of({"codex"}), kAck}));
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(ReportCommand, ADeliveryWhoseRecordCannotBeSavedIsStillAcknowledgedOnce) {
    on_post = [this](const LoopbackRequest&) { make_app_folder_unwritable(); };
    const auto status = run();
    ASSERT_FALSE(status);
    EXPECT_EQ(engine.calls(), (std::vector<EngineCallRecord>{read_of({"codex"}), kAck}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields["error"], status.error());
}

TEST_F(ReportCommand, TwoOverlappingReportsPostAndAcknowledgeOnce) {
    // Both read the pending batch before either stamps its attempt.
    std::mutex lock;
    std::condition_variable both_read;
    int reads = 0;
    engine.during_read = [&] {
        std::unique_lock guard(lock);
        ++reads;
        both_read.notify_all();
        both_read.wait_for(guard, std::chrono::seconds(5), [&] { return reads == 2; });
    };
    std::expected<IntegrationStatus, std::string> first, second;
    std::thread a([&] { first = run(); });
    std::thread b([&] { second = run(); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(engine.calls_of("turn.metrics.ack"), (std::vector<EngineCallRecord>{kAck}));
}

TEST_F(ReportCommand, TheStatusComesFromTheSavedSettingsAlone) {
    change_settings([](StoredIntegration& s) {
        s.enhanced_version = "1.4.0";
        s.enhanced_version_availability = "update_available";
    });
    const auto status = run();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->enhanced_version, "1.4.0");
    EXPECT_EQ(status->enhanced_version_availability, "update_available");
    EXPECT_EQ(status->enhanced_state, "not_installed");
}

// The real engine reading a Codex session log, in the form the Codex CLI writes it.
class ReportWithEngine : public BasicCollectionTest {
protected:
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path log = home / ".codex/sessions/2025/12/01/rollout-a.jsonl";
    kestrelon::engine::Engine engine{
        kestrelon::usage::ProviderRegistry{}, kestrelon::engine::PlatformInfo{"linux", "x86_64"},
        kestrelon::engine::EngineSeams{kestrelon::platform::Environment({{"HOME", home.string()}}), &clock}};

    EngineCall call() {
        return [this](const std::string& method, json params) -> std::expected<json, std::string> {
            auto response = kestrelon::engine::engine_dispatch(
                engine, kestrelon::engine::EngineRequest{method, std::move(params), 1});
            if (response.error)
                return std::unexpected(response.error->message);
            return response.result.value_or(json());
        };
    }

    void append_turn(const std::string& id, bool with_meta = false) {
        std::filesystem::create_directories(log.parent_path());
        std::ofstream out(log, std::ios::binary | std::ios::app);
        if (with_meta)
            out << R"({"type":"session_meta","payload":{"originator":"codex_cli_rs","source":"cli"}})"
                   "\n";
        out << R"({"timestamp":"2025-12-01T09:00:00Z","type":"turn_context","payload":{"turn_id":")" << id
            << R"(","model":"gpt-5","effort":"medium"}})"
               "\n"
            << R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)"
            << R"({"input_tokens":10,"output_tokens":7,"total_tokens":17}}}})"
               "\n"
            << R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":")" << id
            << R"(","duration_ms":1200}})"
               "\n";
    }

    // The scopes of the resources of the last post, in order.
    std::vector<std::string> last_scopes() {
        std::vector<std::string> scopes;
        for (const DecodedResource& resource : decoded_resources(posts().back().body))
            scopes.push_back(resource.scope);
        return scopes;
    }
};

TEST_F(ReportWithEngine, ATurnAfterTheBaselineIsSentOnceAndConfirmed) {
    const std::string snapshots = "app.kestrelon.basic-collection";
    const std::string turns = "app.kestrelon.turn-collection";
    const json usage{{"snapshots", {{{"providerId", "codex"}}}}};
    append_turn("before", true);
    ASSERT_TRUE(run_basic_report(*state, usage, call(), seams()));
    EXPECT_EQ(last_scopes(), std::vector<std::string>{snapshots});

    append_turn("after");
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(run_basic_report(*state, usage, call(), seams()));
    EXPECT_EQ(last_scopes(), (std::vector<std::string>{snapshots, turns}));

    // Acknowledged, the turn is not sent again.
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(run_basic_report(*state, usage, call(), seams()));
    EXPECT_EQ(last_scopes(), std::vector<std::string>{snapshots});
    EXPECT_EQ(posts().size(), 3u);
}

class EnableBasic : public BasicCollectionTest {
protected:
    void SetUp() override {
        BasicCollectionTest::SetUp();
        change_settings([](StoredIntegration& s) { s.basic_enabled = false; });
    }
    std::expected<IntegrationStatus, std::string> enable() {
        return enable_basic_collection(*state, kUsage, seams());
    }
};

TEST_F(EnableBasic, SwitchesOnAndReportsAtOnceEvenRightAfterAnotherReport) {
    change_settings([](StoredIntegration& s) { s.last_basic_collected_at = kNow - 5; });
    const auto status = enable();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->basic_state, "active");
    EXPECT_TRUE(saved().basic_enabled);
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(EnableBasic, WithoutAStoredXTokenRefusesAndStaysOff) {
    ASSERT_TRUE(keyring->remove(kTargets.x_token));
    const auto status = enable();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Save a connection configuration first.");
    EXPECT_FALSE(settings().basic_enabled);
    EXPECT_TRUE(posts().empty());
}

TEST_F(EnableBasic, AFailedFirstReportSwitchesOffWithItsTextAsTheLastError) {
    answer(LoopbackResponse{.status = 401, .body = "bad token"});
    const auto status = enable();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "The Data Endpoint returned HTTP 401: bad token");
    const StoredIntegration file = saved();
    EXPECT_FALSE(file.basic_enabled);
    EXPECT_EQ(file.last_basic_error, "The Data Endpoint returned HTTP 401: bad token");
    EXPECT_EQ(refresh_integration_status(*state)->basic_state, "disabled");
}

TEST_F(EnableBasic, AFirstReportThatCouldNotBeSwitchedOffAgainSaysBoth) {
    on_post = [this](const LoopbackRequest&) { make_app_folder_unwritable(); };
    answer(LoopbackResponse{.status = 500});
    const auto status = enable();
    ASSERT_FALSE(status);
    // The record of the failure could not be saved either, and that is the report's failure.
    EXPECT_NE(status.error().find(" Basic collection could not be disabled after the failed first report: "),
              std::string::npos)
        << status.error();
    EXPECT_TRUE(settings().basic_enabled);
}

class SwitchBasic : public BasicCollectionTest {
protected:
    FakeEngine engine;
};

TEST_F(SwitchBasic, ResetsTheTurnMetricsAfterEverySuccessfulSwitch) {
    ASSERT_TRUE(switch_basic_collection(*state, true, engine.call()));
    ASSERT_TRUE(switch_basic_collection(*state, true, engine.call()));
    const auto off = switch_basic_collection(*state, false, engine.call());
    ASSERT_TRUE(off);
    EXPECT_EQ(off->basic_state, "disabled");
    EXPECT_EQ(engine.calls(), (std::vector<EngineCallRecord>{kReset, kReset, kReset}));
    EXPECT_FALSE(saved().basic_enabled);

    ASSERT_TRUE(keyring->remove(kTargets.x_token));
    EXPECT_EQ(switch_basic_collection(*state, true, engine.call()).error(),
              "Save a connection configuration first.");
    EXPECT_EQ(engine.calls().size(), 3u);
}

class BasicSelection : public SwitchBasic {};

TEST_F(BasicSelection, StoresTheSupportedIdsOnceEachAndSwitchesByWhetherAnyRemain) {
    const std::vector<std::string> picked{"codex", "claude", "codex", "other"};
    const auto status = apply_basic_selection(*state, "basic", picked, engine.call());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->basic_provider_ids, (std::vector<std::string>{"codex", "claude_code"}));
    EXPECT_TRUE(status->basic_enabled);
    const StoredIntegration file = saved();
    EXPECT_TRUE(file.basic_provider_selection_initialized);
    EXPECT_TRUE(file.basic_per_agent_controls_migrated);

    const auto none = apply_basic_selection(*state, "basic", {}, engine.call());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->basic_enabled);
    EXPECT_TRUE(none->basic_provider_ids.empty());
    EXPECT_EQ(engine.calls(), (std::vector<EngineCallRecord>{kReset, kReset}));
}

TEST_F(BasicSelection, AnyOtherKindIsUnknownAndChangesNothing) {
    const StoredIntegration before = settings();
    for (std::string_view kind : {"Basic", "", "basic "}) {
        const std::vector<std::string> picked{"codex"};
        const auto refused = apply_basic_selection(*state, kind, picked, engine.call());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Unknown collection kind.");
    }
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(std::filesystem::exists(state->paths.state_path));
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(BasicSelection, AFailedSaveAnswersItsTextWithoutAReset) {
    make_app_folder_unwritable();
    const std::vector<std::string> picked{"codex"};
    EXPECT_FALSE(apply_basic_selection(*state, "basic", picked, engine.call()));
    EXPECT_FALSE(settings().basic_provider_selection_initialized);
    EXPECT_TRUE(engine.calls().empty());
}

struct MigrationCase {
    const char* name;
    bool enabled;
    std::vector<std::string> saved;
    std::vector<std::string> expected;
    friend void PrintTo(const MigrationCase& row, std::ostream* out) { *out << row.name; }
};

class Migration : public BasicCollectionTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(Migration, GivesEachKindItsSelectionOnce) {
    const MigrationCase& row = GetParam();
    change_settings([&](StoredIntegration& s) {
        s.basic_enabled = row.enabled;
        s.basic_provider_ids = row.saved;
        s.enhanced_enabled = row.enabled;
        s.enhanced_provider_ids = row.saved;
    });
    const std::vector<std::string> offered{"claude", "kiro", "nobody"};
    ASSERT_TRUE(migrate_collection_selections(*state, offered));
    const StoredIntegration file = saved();
    EXPECT_EQ(file.basic_provider_ids, row.expected);
    EXPECT_EQ(file.basic_enabled, !row.expected.empty());
    EXPECT_TRUE(file.basic_provider_selection_initialized);
    EXPECT_TRUE(file.basic_per_agent_controls_migrated);
    EXPECT_EQ(file.enhanced_provider_ids, row.expected);
    EXPECT_EQ(file.enhanced_enabled, !row.expected.empty());
    EXPECT_TRUE(file.enhanced_provider_selection_initialized);
    EXPECT_TRUE(file.enhanced_per_agent_controls_migrated);

    // A second run changes no selection and still saves.
    std::filesystem::remove(state->paths.state_path);
    const std::vector<std::string> others{"workbuddy"};
    ASSERT_TRUE(migrate_collection_selections(*state, others));
    EXPECT_EQ(saved(), file);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Migration,
    ::testing::Values(
        MigrationCase{"OnKeepsTheSupportedSavedIds", true, {"codex", "Codex", "codex"}, {"codex"}},
        MigrationCase{"OnWithoutSavedIdsTakesTheOfferedOnes", true, {}, {"claude_code", "kiro"}},
        MigrationCase{
            "OnWithOnlyUnsupportedSavedIdsTakesTheOfferedOnes", true, {"x"}, {"claude_code", "kiro"}},
        MigrationCase{"OffGetsAnEmptySelection", false, {"codex"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BasicCollectionTest, MigrationLeavesAKindAlreadySetUpAlone) {
    change_settings([](StoredIntegration& s) {
        s.basic_per_agent_controls_migrated = true;
        s.basic_provider_ids = {"nobody"};
    });
    const std::vector<std::string> offered{"codex"};
    ASSERT_TRUE(migrate_collection_selections(*state, offered));
    EXPECT_EQ(saved().basic_provider_ids, (std::vector<std::string>{"nobody"}));
    EXPECT_EQ(saved().enhanced_provider_ids, std::vector<std::string>{});
}

}  // namespace

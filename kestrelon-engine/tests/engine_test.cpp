/*
 * Drives an Engine through engine_dispatch with a method name, JSON parameters and an id, and
 * checks the result, error, id and shutdown flag that come back. Most tests fill a FakeEngine with
 * providers, build the Engine from it, and then read call counts or the shared journal to see what
 * the providers were asked. The tests of deep parameters put a real CodexProvider behind the
 * engine, with a fake client, profile service and clock. The last test builds the engine through
 * Engine::create, with its own set of providers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "codex_fakes.hpp"
#include "fake_engine.hpp"
#include "kestrelon/engine/codex_provider.hpp"
#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/fake_clock.hpp"

using namespace kestrelon::engine;
using kestrelon::engine::testing::FakeEngine;
using nlohmann::json;

namespace {

// The default id of 7 lets a test see that the response repeats the id of its request. Null
// parameters stand for a call made without any.
EngineResponse call(Engine& engine, const std::string& method, json params = nullptr, std::uint64_t id = 7) {
    return engine_dispatch(engine, EngineRequest{method, std::move(params), id});
}

// Joins code and message so that one comparison covers both. It also accepts a successful
// response, so it can be streamed into the message of a failed assertion.
std::string error_of(const EngineResponse& response) {
    return response.error ? response.error->code + ": " + response.error->message : "no error";
}

TEST(EngineHealth, ReportsStartingUntilInitializedThenReady) {
    FakeEngine fakes;
    fakes.add("codex");
    auto engine = fakes.build();

    // health has to answer before initialize; the status alone tells the two phases apart.
    auto before = call(engine, "health");
    ASSERT_TRUE(before.result);
    EXPECT_EQ(before.result->dump(), R"({"codexConnected":false,"protocolVersion":1,"status":"starting"})");
    EXPECT_EQ(before.id, 7u);

    ASSERT_TRUE(call(engine, "initialize", json{{"protocolVersion", 1}}).result);
    EXPECT_EQ((*call(engine, "health").result)["status"], "ready");
}

TEST(EngineHealth, AsksTheCodexProviderWhetherItIsConnected) {
    FakeEngine fakes;
    fakes.add("codex").connected = true;
    auto engine = fakes.build();
    EXPECT_EQ((*call(engine, "health").result)["codexConnected"], true);

    // Without a codex provider, health answers false and not an error, unlike the methods that are
    // handed to that provider.
    FakeEngine without_codex;
    auto bare = without_codex.build();
    EXPECT_EQ((*call(bare, "health").result)["codexConnected"], false);
}

TEST(EngineInitialize, AnswersTheFixedResultWithSortedKeys) {
    FakeEngine fakes;
    auto engine = fakes.build();
    auto response = call(engine, "initialize", json{{"protocolVersion", 1}, {"clientName", "tray"}});
    ASSERT_TRUE(response.result) << error_of(response);
    EXPECT_FALSE(response.shutdown);
    // The text is compared as dumped. Object keys come out sorted, but capabilities is an array
    // and keeps the engine's own order, so adding or moving a capability changes this literal.
    EXPECT_EQ(
        response.result->dump(),
        R"({"architecture":"x86_64","capabilities":["usage.refresh","account.read","account.usage.read",)"
        R"("threads.list","threads.read","codex.raw","providers.list","snapshots.refresh","snapshots.read",)"
        R"("usage.history","turn.metrics.read","turn.metrics.ack","turn.metrics.reset",)"
        R"("claude.statusline.status","claude.statusline.install","claude.statusline.uninstall",)"
        R"("notifications.send","shutdown"],"engineVersion":"0.1.0","minimumProtocolVersion":1,)"
        R"("platform":"linux","protocolVersion":1})");
}

// In the array form the members go by position, with the protocol version first. The later
// elements may be left out.
TEST(EngineInitialize, AcceptsTheArrayForm) {
    FakeEngine fakes;
    auto engine = fakes.build();
    EXPECT_TRUE(call(engine, "initialize", json::array({1})).result);
    EXPECT_TRUE(engine.initialized());
}

TEST(EngineInitialize, AsksEveryProviderForItsDescriptorOnEachCall) {
    FakeEngine fakes;
    // These references are read after another add and after build, so FakeEngine has to keep each
    // provider at a fixed address.
    auto& codex = fakes.add("codex");
    auto& other = fakes.add("kiro", false);
    auto engine = fakes.build();
    // Registration asks once for the id.
    const int at_start = codex.descriptor_calls;

    ASSERT_TRUE(call(engine, "initialize", json{{"protocolVersion", 1}}).result);
    // Counts are taken relative to at_start. Both providers are asked on each call, including
    // kiro, which was added as unavailable, and a second initialize asks again instead of reusing
    // the first answers.
    EXPECT_EQ(codex.descriptor_calls, at_start + 1);
    EXPECT_EQ(other.descriptor_calls, at_start + 1);
    ASSERT_TRUE(call(engine, "initialize", json::array({1})).result);
    EXPECT_EQ(codex.descriptor_calls, at_start + 2);
    EXPECT_EQ(other.descriptor_calls, at_start + 2);
}

// params is JSON text, parsed when the test runs; code and message must match the error exactly.
struct InitializeFailure {
    const char* name;
    const char* params;
    const char* code;
    const char* message;

    friend void PrintTo(const InitializeFailure& row, std::ostream* out) { *out << row.name; }
};

class EngineInitializeFailure : public ::testing::TestWithParam<InitializeFailure> {};

TEST_P(EngineInitializeFailure, AnswersTheErrorAndStaysStarting) {
    FakeEngine fakes;
    auto& codex = fakes.add("codex");
    auto engine = fakes.build();
    const int at_start = codex.descriptor_calls;
    auto response = call(engine, "initialize", json::parse(GetParam().params));
    ASSERT_TRUE(response.error);
    EXPECT_FALSE(response.result);
    EXPECT_EQ(response.error->code, GetParam().code);
    EXPECT_EQ(response.error->message, GetParam().message);
    EXPECT_FALSE(engine.initialized());
    // An unchanged count shows that the parameters are checked before any descriptor is asked for,
    // so a refused call leaves no effect behind.
    EXPECT_EQ(codex.descriptor_calls, at_start);
}

// Two codes are told apart. A version that can be read but lies outside 1 through 1 is
// incompatible_protocol, as with 2 or the leading 0 of the three-element array. Parameters that
// cannot be read are invalid_params. The array form takes one to three elements, so none and four
// both fail. 1e23 is parsed as a floating point number, and the message writes it out in full.
INSTANTIATE_TEST_SUITE_P(
    Rows, EngineInitializeFailure,
    ::testing::Values(InitializeFailure{"Version2", R"({"protocolVersion": 2})", "incompatible_protocol",
                                        "Protocol 2 is unsupported; engine supports 1 through 1"},
                      InitializeFailure{"Version0InArray", R"([0, "a", "b"])", "incompatible_protocol",
                                        "Protocol 0 is unsupported; engine supports 1 through 1"},
                      InitializeFailure{"NullParams", "null", "invalid_params",
                                        "invalid type: null, expected struct InitializeParams"},
                      InitializeFailure{"EmptyArray", "[]", "invalid_params",
                                        "invalid length 0, expected struct InitializeParams with 3 elements"},
                      InitializeFailure{"FourElements", R"([1, "a", "b", "c"])", "invalid_params",
                                        "invalid length 4, expected fewer elements in array"},
                      InitializeFailure{"NegativeVersion", R"({"protocolVersion": -1})", "invalid_params",
                                        "invalid value: integer `-1`, expected u32"},
                      InitializeFailure{"TextVersion", R"({"protocolVersion": "1"})", "invalid_params",
                                        R"(invalid type: string "1", expected u32)"},
                      InitializeFailure{
                          "FractionVersion", R"({"protocolVersion": 1e23})", "invalid_params",
                          "invalid type: floating point `100000000000000000000000.0`, expected u32"},
                      InitializeFailure{"MissingVersion", R"({"clientName": "tray"})", "invalid_params",
                                        "missing field `protocolVersion`"},
                      InitializeFailure{"NullClientName", R"({"protocolVersion": 1, "clientName": null})",
                                        "invalid_params", "invalid type: null, expected a string"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(EngineDispatch, MatchesMethodNamesByExactBytes) {
    FakeEngine fakes;
    auto engine = fakes.build();
    // The names differ from real ones by case, by a space at either end, or by one extra letter,
    // so matching that trims, folds case or compares prefixes would fail here.
    for (const char* name : {"Health", "HEALTH", " health", "health ", "", "turn.metrics.readx"}) {
        auto response = call(engine, name, json::object(), 99);
        ASSERT_TRUE(response.error) << name;
        EXPECT_EQ(response.error->code, "method_not_found");
        EXPECT_EQ(response.error->message, std::string("Unsupported engine method: ") + name);
        EXPECT_EQ(response.id, 99u);
        EXPECT_FALSE(response.shutdown);
    }
}

TEST(EngineDispatch, ShutdownIsAcceptedAndTheEngineGoesOnServing) {
    FakeEngine fakes;
    auto engine = fakes.build();
    ASSERT_TRUE(call(engine, "initialize", json{{"protocolVersion", 1}}).result);

    // Parameters are ignored, so even a plain string is accepted. The shutdown flag only informs
    // the caller: the engine keeps its state and still answers ready afterwards.
    auto response = call(engine, "shutdown", "anything");
    EXPECT_TRUE(response.shutdown);
    EXPECT_EQ(response.result->dump(), R"({"accepted":true})");
    EXPECT_EQ((*call(engine, "health").result)["status"], "ready");
}

TEST(EngineDispatch, AThrowingProviderFailsItsCallAloneAndTheEngineGoesOnServing) {
    FakeEngine fakes;
    fakes.add("codex").throws = true;
    fakes.add("kiro").throws = true;
    fakes.add("workbuddy");
    auto engine = fakes.build();

    // The two methods reach a provider by different routes, one through the ids named in the
    // refresh and one by handing the request to codex. On both, the exception must turn into an
    // internal_error that names the method and carries the exception's text.
    for (const auto& [method, params] : {std::pair{"snapshots.refresh", json{{"providerIds", {"kiro"}}}},
                                         std::pair{"threads.read", json{{"threadId", "t1"}}}}) {
        auto failed = call(engine, method, params, 11);
        EXPECT_EQ(error_of(failed),
                  std::string("internal_error: Engine method ") + method + " failed: provider blew up");
        EXPECT_EQ(failed.id, 11u);
    }

    // The status is still starting because initialize was never called, not because of the
    // failures.
    EXPECT_EQ((*call(engine, "health").result)["status"], "starting");
    // Naming only workbuddy keeps the two throwing providers out of this refresh.
    auto others = call(engine, "snapshots.refresh", json{{"providerIds", {"workbuddy"}}});
    ASSERT_TRUE(others.result) << error_of(others);
    EXPECT_EQ((*others.result)["snapshots"][0]["providerId"], "workbuddy");
    EXPECT_EQ((*call(engine, "providers.list").result)["providers"].size(), 3u);
}

TEST(EngineDispatch, OnlyTheWebhookPostRunsWithoutTheCallersLock) {
    // The match is exact, as the capitalised "Notifications.send" below shows, and a name the
    // engine does not know falls on the side that needs the lock.
    EXPECT_FALSE(engine_method_needs_lock("notifications.send"));
    for (const char* method : {"health", "snapshots.refresh", "turn.metrics.read", "usage.refresh",
                               "threads.read", "Notifications.send", ""})
        EXPECT_TRUE(engine_method_needs_lock(method)) << method;
}

TEST(EngineProvidersList, GivesTheSameSortedListForAnyParameters) {
    FakeEngine fakes;
    // The ids are added out of order so that the sorted answer cannot come from the order of
    // registration. kiro is the one added as unavailable and must still be listed, at index 2.
    for (const char* id : {"workbuddy", "codex", "qwenwork-cn", "claude_code", "kiro"})
        fakes.add(id, std::string(id) != "kiro");
    auto engine = fakes.build();

    auto first = call(engine, "providers.list", nullptr);
    ASSERT_TRUE(first.result);
    std::vector<std::string> ids;
    for (const auto& provider : (*first.result)["providers"])
        ids.push_back(provider["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude_code", "codex", "kiro", "qwenwork-cn", "workbuddy"}));
    EXPECT_EQ((*first.result)["providers"][2]["available"], false);

    // Parameters of any shape are ignored here, even a bare number that no method could read as an
    // object.
    for (json params : {json::object(), json{{"refreshDiscovery", true}}, json(3)})
        EXPECT_EQ(*call(engine, "providers.list", params).result, *first.result);
}

TEST(EngineDispatch, HandsCodexMethodsToTheCodexProviderUnchanged) {
    FakeEngine fakes;
    fakes.add("codex");
    auto engine = fakes.build();
    for (const char* method : {"usage.refresh", "account.read", "account.usage.read", "threads.list",
                               "threads.read", "codex.raw"}) {
        auto response = call(engine, method, json{{"threadId", "t1"}});
        ASSERT_TRUE(response.result) << method << " " << error_of(response);
        // The fake echoes what it received, so this shows that neither the method name nor the
        // parameters were altered on the way.
        EXPECT_EQ(*response.result, (json{{"echo", method}, {"params", {{"threadId", "t1"}}}}));
    }
    EXPECT_EQ(fakes.journal->back(), R"(codex: request codex.raw {"threadId":"t1"})");
}

TEST(EngineDispatch, ConvertsCodexFailuresAndAMissingCodexProvider) {
    FakeEngine fakes;
    // The provider supplies only a kind and a detail. The engine turns InvalidData into the code
    // provider_invalid_data and puts a fixed phrase before the detail.
    fakes.add("codex").failure = kestrelon::usage::ProviderError{
        kestrelon::usage::ProviderErrorKind::InvalidData, "threads.read requires threadId"};
    auto engine = fakes.build();
    auto failed = call(engine, "threads.read", json::object());
    EXPECT_EQ(error_of(failed),
              "provider_invalid_data: provider returned invalid data: threads.read requires threadId");

    FakeEngine without_codex;
    auto bare = without_codex.build();
    EXPECT_EQ(error_of(call(bare, "threads.list", nullptr)),
              "provider_not_found: provider codex is not registered");
}

// Built by wrapping: building a deep value must not recurse either.
json nested_arrays(std::size_t depth) {
    // depth counts every array including the innermost empty one, so 1 gives [] and 3 gives
    // [[[]]]. The loop therefore starts at 1.
    json value = json::array();
    for (std::size_t level = 1; level < depth; ++level) {
        json outer = json::array();
        // Moving keeps each step at a constant cost; copying would walk through all the levels
        // built so far.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// Counts levels like nested_arrays, with one member per object: a depth of 2 gives {"k":{}}.
json nested_objects(std::size_t depth) {
    json value = json::object();
    for (std::size_t level = 1; level < depth; ++level) {
        json outer = json::object();
        outer["k"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}

TEST(EngineDispatch, ParamsAtTheDepthLimitReachTheMethodAndOneLevelMoreAreInvalid) {
    FakeEngine fakes;
    fakes.add("codex");
    auto engine = fakes.build();

    // The enclosing object is a level of its own, so 511 arrays make 512 levels, which is the
    // limit, and 512 arrays make 513.
    auto at_limit = call(engine, "codex.raw", json{{"params", nested_arrays(511)}});
    ASSERT_TRUE(at_limit.result) << error_of(at_limit);
    EXPECT_EQ(fakes.journal->size(), 1u);

    auto too_deep = call(engine, "codex.raw", json{{"params", nested_arrays(512)}});
    EXPECT_EQ(error_of(too_deep), "invalid_params: JSON nested deeper than 512 levels");
    // The journal still has only the entry of the first call, so the refused parameters never
    // reached the provider.
    EXPECT_EQ(fakes.journal->size(), 1u);

    // A method name the engine does not know is answered as such, whatever the parameters.
    EXPECT_EQ(error_of(call(engine, "nothing", nested_arrays(513))),
              "method_not_found: Unsupported engine method: nothing");
}

// Deep parameters through the engine to the real Codex provider, which would copy them and write
// them into a request line to its app-server, both recursing once per level.
struct DeepParamsRow {
    const char* name;
    const char* method;
    std::function<json()> params;  // built when the row runs: copying a deep value recurses

    friend void PrintTo(const DeepParamsRow& row, std::ostream* out) { *out << row.name; }
};

class EngineDeepParams : public ::testing::TestWithParam<DeepParamsRow> {
protected:
    // Builds the engine over a real CodexProvider. Its client starter comes from codex_, and the
    // probe reports no installed candidate. The fakes are members of the fixture, so they outlive
    // the engine that a test keeps as a local.
    Engine engine() {
        auto codex = CodexProvider::create(
            {.environment = kestrelon::platform::Environment{},
             .runner = kestrelon::platform::system_process_runner(),
             .clock = clock_,
             .profile_service = profile_.client(),
             .start_client = codex_.starter(),
             .probe = [] { return std::optional<kestrelon::codex::CodexCandidate>(); }});
        // ASSERT_TRUE cannot be used here, because it returns without a value and this function
        // returns an Engine.
        EXPECT_TRUE(codex);
        kestrelon::usage::ProviderRegistry registry;
        EXPECT_TRUE(registry.register_provider(std::move(*codex)));
        return Engine(std::move(registry), PlatformInfo{"linux", "x86_64"});
    }

    kestrelon::test_support::FakeClock clock_;
    kestrelon::engine::testing::FakeCodex codex_;
    kestrelon::engine::testing::FakeProfileService profile_;
};

TEST_P(EngineDeepParams, AreInvalidBeforeAnyMethodSeesThemAndTheEngineGoesOn) {
    codex_.set_script(kestrelon::engine::testing::signed_in_script());
    auto codex_engine = engine();

    auto response = call(codex_engine, GetParam().method, GetParam().params());
    EXPECT_EQ(error_of(response), "invalid_params: JSON nested deeper than 512 levels");
    // A count of zero shows that the parameters were refused before the provider started a client
    // for them.
    EXPECT_EQ(codex_.starts(), 0u);

    // A following call shows that the engine survived the refusal and, for the initialize row,
    // that it was not marked as initialized.
    auto health = call(codex_engine, "health");
    ASSERT_TRUE(health.result) << error_of(health);
    EXPECT_EQ((*health.result)["status"], "starting");
}

// The depth of 100,000 is far beyond the limit of 512, and the rows put it in different places:
// under a member the method uses, under "x" beside the providerIds and force of a refresh, in
// clientName, and as the parameters themselves. The check must cover the whole value and not just
// the members a method reads.
INSTANTIATE_TEST_SUITE_P(
    Rows, EngineDeepParams,
    ::testing::Values(
        DeepParamsRow{"CodexRawArrays", "codex.raw",
                      [] {
                          return json{{"method", "thread/list"}, {"params", nested_arrays(100'000)}};
                      }},
        DeepParamsRow{"CodexRawObjects", "codex.raw",
                      [] {
                          return json{{"method", "thread/list"}, {"params", nested_objects(100'000)}};
                      }},
        DeepParamsRow{
            "SnapshotsRefresh", "snapshots.refresh",
            [] {
                return json{{"providerIds", {"codex"}}, {"force", true}, {"x", nested_arrays(100'000)}};
            }},
        DeepParamsRow{"SnapshotsRefreshParamsThemselves", "snapshots.refresh",
                      [] { return nested_arrays(100'000); }},
        DeepParamsRow{"Initialize", "initialize",
                      [] {
                          return json{{"protocolVersion", 1}, {"clientName", nested_objects(100'000)}};
                      }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

namespace {

TEST(EngineCreate, RegistersEveryProviderOfThisBuildAndReportsThisMachine) {
    // No fakes are involved: this is the engine with its own providers, so the test looks only at
    // what holds without any of them being signed in.
    auto engine = Engine::create();
    for (const char* id : {"codex", "claude_code", "workbuddy", "kiro", "qwenwork-cn"})
        EXPECT_NE(engine.registry().find(id), nullptr) << id;
    // Ties this test to Linux, since the engine reports the platform it runs on.
    EXPECT_EQ(engine.platform().platform, "linux");
    // Nothing has asked the codex provider to do any work yet, so it must report that it is not
    // connected.
    EXPECT_FALSE((*engine_dispatch(engine, {"health", nullptr, 0}).result)["codexConnected"]);
}

}  // namespace

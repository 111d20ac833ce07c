/*
 * Checks how snapshots_refresh turns JSON params into provider calls and their outcomes into one
 * answer. Each test registers fake providers, builds an engine from them, makes the call and
 * compares both the answer and the journal in which the fakes record the calls they receive. The
 * journal shows what the answer cannot: order, repeats, the interval handed over, and whether a
 * provider was asked at all. Failures of single providers belong in the answer's errors list,
 * while malformed params fail the whole call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "kestrelon/engine/snapshots.hpp"

using namespace kestrelon::engine;
using kestrelon::engine::testing::FakeEngine;
using kestrelon::usage::ProviderError;
using kestrelon::usage::ProviderErrorKind;
using nlohmann::json;
using Journal = std::vector<std::string>;

namespace {

// For calls that should succeed. A failed call is recorded as a test failure and gives back null
// JSON, so the caller carries on to its own expectations.
json refresh(Engine& engine, const json& params, SnapshotMode mode = SnapshotMode::Refresh) {
    auto answer = snapshots_refresh(engine, params, mode);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? *answer : json();
}

// Providers are added out of order to show that the result is sorted by id. The unavailable one
// leaves no trace in the journal, the snapshots or the errors. Each provider gets its interval
// before its snapshot call, and the interval is 60 when none is given.
TEST(SnapshotsRefresh, AsksEveryAvailableProviderInIdOrderWithDefaults) {
    FakeEngine fakes;
    fakes.add("kiro");
    fakes.add("codex");
    fakes.add("workbuddy", false);
    fakes.add("claude_code");
    auto engine = fakes.build();

    auto result = refresh(engine, json::object());
    EXPECT_EQ(*fakes.journal,
              (Journal{"claude_code: interval 60", "claude_code: snapshot default", "codex: interval 60",
                       "codex: snapshot default", "kiro: interval 60", "kiro: snapshot default"}));
    EXPECT_EQ(result["snapshots"].size(), 3u);
    EXPECT_EQ(result["errors"], json::array());
    // Members sorted by key: errors before snapshots.
    EXPECT_EQ(result.dump().rfind(R"({"errors":[],"snapshots":[{)", 0), 0u);
}

// Naming ids replaces the sorted default with the caller's order. "codex" is named twice, so it is
// asked twice and yields two snapshots; "nobody" becomes an error entry carrying the requested
// instance, and the ids after it are still served.
TEST(SnapshotsRefresh, TakesRequestedIdsInOrderWithDuplicatesAndUnknownIds) {
    FakeEngine fakes;
    fakes.add("codex");
    auto engine = fakes.build();

    auto result = refresh(engine, json{{"providerIds", {"codex", "nobody", "codex"}},
                                       {"instanceId", "work"},
                                       {"force", true},
                                       {"quotaRefreshIntervalSeconds", 45}});
    EXPECT_EQ(*fakes.journal, (Journal{"codex: interval 45", "codex: force work", "codex: interval 45",
                                       "codex: force work"}));
    EXPECT_EQ(result["snapshots"].size(), 2u);
    EXPECT_EQ(
        result["errors"].dump(),
        R"([{"code":"provider_not_found","instanceId":"work","message":"provider nobody is not registered",)"
        R"("providerId":"nobody","retryable":false}])");
}

// Values are held between 30 and 60: 5 becomes 30, 600 becomes 60, and 45 passes unchanged. An
// explicit null counts as not given and yields the default of 60.
TEST(SnapshotsRefresh, ClampsTheIntervalHandedToProviders) {
    struct Row {
        json interval;
        std::uint64_t handed;
    };
    for (const auto& row :
         {Row{5, 30}, Row{45, 45}, Row{600, 60}, Row{nullptr, 60}, Row{30, 30}, Row{60, 60}}) {
        // New fakes for each row keep the first journal entry that of the current row.
        FakeEngine fakes;
        fakes.add("codex");
        auto engine = fakes.build();
        refresh(engine, json{{"quotaRefreshIntervalSeconds", row.interval}});
        EXPECT_EQ(fakes.journal->front(), "codex: interval " + std::to_string(row.handed)) << row.interval;
    }
}

TEST(SnapshotsRead, UsesTheStoredSnapshotEvenWhenForced) {
    FakeEngine fakes;
    fakes.add("codex");
    auto engine = fakes.build();
    // Params may also be an array, with ids, instance and force taken by position. Force is true
    // here, yet Read mode must still lead to a "read" entry and not a "force" one.
    refresh(engine, json::array({json::array({"codex"}), "", true}), SnapshotMode::Read);
    EXPECT_EQ(*fakes.journal, (Journal{"codex: interval 60", "codex: read default"}));
}

// Two kinds share the code provider_invalid_data, and only Unavailable and Operation are marked
// retryable.
TEST(SnapshotsRefresh, TurnsEachProviderFailureIntoAnErrorEntry) {
    struct Row {
        ProviderErrorKind kind;
        const char* code;
        bool retryable;
    };
    for (const auto& row : {Row{ProviderErrorKind::Unavailable, "provider_unavailable", true},
                            Row{ProviderErrorKind::Operation, "provider_error", true},
                            Row{ProviderErrorKind::InvalidData, "provider_invalid_data", false},
                            Row{ProviderErrorKind::InvalidIdentifier, "provider_invalid_data", false},
                            Row{ProviderErrorKind::CapabilityUnsupported, "capability_unsupported", false},
                            Row{ProviderErrorKind::DuplicateProvider, "provider_duplicate", false}}) {
        FakeEngine fakes;
        fakes.add("codex").failure = ProviderError{row.kind, "why"};
        fakes.add("kiro");
        auto engine = fakes.build();
        auto result = refresh(engine, json{{"providerIds", {"codex", "kiro"}}});
        ASSERT_EQ(result["errors"].size(), 1u);
        EXPECT_EQ(result["errors"][0]["code"], row.code);
        EXPECT_EQ(result["errors"][0]["retryable"], row.retryable);
        EXPECT_EQ(result["errors"][0]["providerId"], "codex");
        // The failing provider comes first but leaves no placeholder, so the first snapshot is
        // already kiro's.
        EXPECT_EQ(result["snapshots"][0]["providerId"], "kiro");
    }
}

// Without requested ids, having nothing to ask is no error, and both members are still present as
// empty arrays.
TEST(SnapshotsRefresh, AnswersEmptyListsWhenNothingIsAvailable) {
    FakeEngine fakes;
    fakes.add("codex", false);
    auto engine = fakes.build();
    EXPECT_EQ(refresh(engine, json::object()).dump(), R"({"errors":[],"snapshots":[]})");
    EXPECT_TRUE(fakes.journal->empty());
}

struct BadParams {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    const char* params;
    const char* message;

    // Without this, GoogleTest would print the row as raw bytes, including pointer values that can
    // change between runs.
    friend void PrintTo(const BadParams& row, std::ostream* out) { *out << row.name; }
};

class SnapshotsRefreshBadParams : public ::testing::TestWithParam<BadParams> {};

// Params are checked as a whole before work starts: the journal lacks even the interval entry that
// comes before a snapshot.
TEST_P(SnapshotsRefreshBadParams, FailsWithoutAskingAnyProvider) {
    FakeEngine fakes;
    fakes.add("codex");
    auto engine = fakes.build();
    auto answer = snapshots_refresh(engine, json::parse(GetParam().params), SnapshotMode::Refresh);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "invalid_params");
    EXPECT_EQ(answer.error().message, GetParam().message);
    EXPECT_TRUE(fakes.journal->empty());
}

// Values are not coerced: 45.5 is not cut to 45, and "yes" is not taken as true. Null is refused
// for the instance and the id list, although the interval accepts it. Messages are compared in
// full, so a change of wording breaks these rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, SnapshotsRefreshBadParams,
    ::testing::Values(
        BadParams{"NullParams", "null", "invalid type: null, expected struct SnapshotRefreshParams"},
        BadParams{"NegativeInterval", R"({"quotaRefreshIntervalSeconds": -5})",
                  "invalid value: integer `-5`, expected u64"},
        BadParams{"FractionalInterval", R"({"quotaRefreshIntervalSeconds": 45.5})",
                  "invalid type: floating point `45.5`, expected u64"},
        BadParams{"NullInstance", R"({"instanceId": null})", "invalid type: null, expected a string"},
        BadParams{"NullProviders", R"({"providerIds": null})", "invalid type: null, expected a sequence"},
        BadParams{"TextProviders", R"({"providerIds": "codex"})",
                  R"(invalid type: string "codex", expected a sequence)"},
        BadParams{"NumberProvider", R"({"providerIds": [1]})",
                  "invalid type: integer `1`, expected a string"},
        BadParams{"TextForce", R"({"force": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
        BadParams{"FiveElements", R"([[], "default", false, null, 1])",
                  "invalid length 5, expected fewer elements in array"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

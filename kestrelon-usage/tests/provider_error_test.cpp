/*
 * Pins down how a provider error becomes display text, a code, a retry decision and a debug form.
 * A parameterized test runs over a table of rows and gives each error the payload "x"; the display
 * text needs the whole error, while code and retry rule come from the kind alone. A separate test
 * covers the quoting and escaping of the debug form.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrelon/usage/provider_error.hpp"

using namespace kestrelon::usage;

namespace {

struct KindCase {
    const char* name;
    ProviderErrorKind kind;
    const char* display;
    const char* code;
    bool retryable;

    // GoogleTest finds this through argument-dependent lookup and prints the row's name when a
    // case fails; without it the struct would show up as raw bytes.
    friend void PrintTo(const KindCase& row, std::ostream* out) { *out << row.name; }
};

class ProviderErrorKinds : public testing::TestWithParam<KindCase> {};

TEST_P(ProviderErrorKinds, HaveTheirDisplayTextCodeAndRetryRule) {
    const auto& row = GetParam();
    ProviderError error{row.kind, "x"};
    EXPECT_EQ(provider_error_display(error), row.display);
    EXPECT_EQ(provider_error_code(row.kind), row.code);
    EXPECT_EQ(provider_error_retryable(row.kind), row.retryable);
}

// Codes are not unique: InvalidIdentifier and InvalidData both give provider_invalid_data, so
// callers that must tell them apart need the kind. The row names become test name suffixes and
// must stay unique and free of spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProviderErrorKinds,
    testing::Values(KindCase{"InvalidIdentifier", ProviderErrorKind::InvalidIdentifier,
                             "invalid provider or instance identifier: x", "provider_invalid_data", false},
                    KindCase{"DuplicateProvider", ProviderErrorKind::DuplicateProvider,
                             "provider x is already registered", "provider_duplicate", false},
                    KindCase{"ProviderNotFound", ProviderErrorKind::ProviderNotFound,
                             "provider x is not registered", "provider_not_found", false},
                    KindCase{"CapabilityUnsupported", ProviderErrorKind::CapabilityUnsupported,
                             "provider capability is not supported: x", "capability_unsupported", false},
                    KindCase{"Unavailable", ProviderErrorKind::Unavailable, "provider is unavailable: x",
                             "provider_unavailable", true},
                    KindCase{"InvalidData", ProviderErrorKind::InvalidData,
                             "provider returned invalid data: x", "provider_invalid_data", false},
                    KindCase{"Operation", ProviderErrorKind::Operation, "provider operation failed: x",
                             "provider_error", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ProviderError, DebugFormQuotesAndEscapesTheText) {
    EXPECT_EQ(provider_error_debug({ProviderErrorKind::DuplicateProvider, "claude_code"}),
              "DuplicateProvider(\"claude_code\")");
    EXPECT_EQ(provider_error_debug({ProviderErrorKind::Operation, "a\"b\\c\nd\x01"}),
              "Operation(\"a\\\"b\\\\c\\nd\\u{1}\")");
    // U+0085, a C1 control, is escaped like the C0 ones.
    EXPECT_EQ(provider_error_debug({ProviderErrorKind::Unavailable, "x\u0085y"}),
              "Unavailable(\"x\\u{85}y\")");
}

}  // namespace

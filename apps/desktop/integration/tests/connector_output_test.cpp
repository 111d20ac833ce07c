/*
 * Pins how text printed by the Connector becomes an answer: whether an agent is installed and
 * enabled, whether it is reported absent, whether a plugin list names it, and which known Codex
 * install output a text matches. Most groups are tables run through one parser, where texts that
 * count stand beside close ones that must not. as_utf16_read_as_utf8 supplies a garbled form that
 * several of the parsers must read like the plain text.
 */
#include "kestrelon/integration/connector_output.hpp"

#include <gtest/gtest.h>

#include <ostream>

using namespace kestrelon::integration;

namespace {

// What the runner hands on when the Connector writes UTF-16 (little-endian, with its mark): the
// mark's two bytes become replacement characters and every ASCII character is followed by a NUL.
std::string as_utf16_read_as_utf8(std::string_view text) {
    // EF BF BD is the replacement character U+FFFD in UTF-8.
    std::string bytes = "\xEF\xBF\xBD\xEF\xBF\xBD";
    for (char c : text) {
        // "yes" comes out as six bytes: y, NUL, e, NUL, s, NUL.
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

struct StatusCase {
    std::string name;
    std::string output;
    // Either the answer or the exact error sentence; comparing two std::expected values checks
    // which side is held as well as its content.
    std::expected<AgentEnabled, std::string> answer;
    friend void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }
};

class AgentStatusFields : public testing::TestWithParam<StatusCase> {};

TEST_P(AgentStatusFields, ReadsTheInstalledAndEnabledLines) {
    EXPECT_EQ(parse_agent_status_fields(GetParam().output), GetParam().answer);
}

const std::string kNoEnabledField = "The Connector status output did not contain an Enabled field.";

// Installed is judged first: "no" settles the answer even beside "enabled: yes", and an unknown
// value is an error although Enabled is readable. A missing Installed line is no error, as the
// "enabled: Off" row shows. The label has to be all of the text before the colon, so "plugin
// enabled state: yes" has no Enabled field. Unknown values are reported in lower case, Maybe as
// maybe.
INSTANTIATE_TEST_SUITE_P(
    Rows, AgentStatusFields,
    testing::Values(
        StatusCase{"AnyCaseAndSpacingAroundTheColon", "Installed :  yes\nENABLED:TRUE", AgentEnabled::Yes},
        StatusCase{"InstalledNoWhateverEnabledSays", "installed: no\nenabled: yes", AgentEnabled::No},
        StatusCase{"EnabledOffWithCarriageReturns", "codex\r\nenabled: Off\r\n", AgentEnabled::No},
        StatusCase{"Utf16OutputWithNuls", as_utf16_read_as_utf8("Installed: yes\r\nEnabled: yes\r\n"),
                   AgentEnabled::Yes},
        StatusCase{"NoEnabledLine", "installed: yes\nversion: 1.2", std::unexpected(kNoEnabledField)},
        StatusCase{"EnabledOnlyInsideALongerLabel", "plugin enabled state: yes",
                   std::unexpected(kNoEnabledField)},
        StatusCase{"EnabledMaybe", "enabled: Maybe",
                   std::unexpected("The Connector returned an unrecognized Agent Enabled status: maybe.")},
        StatusCase{"InstalledNeitherYesNorNo", "installed: partly\nenabled: yes",
                   std::unexpected("The Connector returned an unrecognized Agent Installed status: partly.")},
        StatusCase{"TooOldMarkerWithExitZero", "Error: unknown command \"config\" for \"connector\"",
                   std::unexpected(kNoEnabledField)},
        StatusCase{"EmptyOutput", "", std::unexpected(kNoEnabledField)}),
    [](const auto& row) { return row.param.name; });

struct TextCase {
    std::string name;
    std::string text;
    bool says = false;
    friend void PrintTo(const TextCase& row, std::ostream* out) { *out << row.name; }
};

class AbsenceLine : public testing::TestWithParam<TextCase> {};

TEST_P(AbsenceLine, CountsOnlyTheAnswersOwnLineAboutTheAgent) {
    // The two functions are checked as a pair: together they must cope with the NULs of the UTF-16
    // row.
    EXPECT_EQ(output_says_absent(readable_connector_output(GetParam().text), "codex"), GetParam().says);
}

// What decides is whom the line is about. A bare "Not Installed" counts for the agent asked about,
// and so does a line that names codex as a whole word in any letter case. Lines about config.json,
// kiro or mycodex speak of something else, and so does a phrase that the sentence carries on from,
// such as "not installed yet; retry".
INSTANTIATE_TEST_SUITE_P(
    Rows, AbsenceLine,
    testing::Values(TextCase{"OwnLine", "Error: status failed\nNot Installed", true},
                    TextCase{"SentenceNamingTheAgent", "Error: plugin codex is not installed", true},
                    TextCase{"LabelledValueWithFullStop", "codex: not found.", true},
                    TextCase{"Utf16WithNuls", as_utf16_read_as_utf8("Plugin CODEX is NOT INSTALLED\r\n"),
                             true},
                    TextCase{"NotFoundInsideASentence", "config file not found, using defaults", false},
                    TextCase{"SomethingElseNotFound", "Error: config.json not found", false},
                    TextCase{"AnotherAgentNotInstalled", "Error: plugin kiro is not installed", false},
                    TextCase{"AgentInsideAnotherWord", "Error: plugin mycodex is not installed", false},
                    TextCase{"NotInstalledInsideASentence", "hook helper is not installed yet; retry", false},
                    TextCase{"NoOutput", "", false}),
    [](const auto& row) { return row.param.name; });

struct ListCase {
    std::string name;
    std::string list;
    std::string agent;
    bool names = false;
    friend void PrintTo(const ListCase& row, std::ostream* out) { *out << row.name; }
};

class PluginList : public testing::TestWithParam<ListCase> {};

TEST_P(PluginList, NamesAnAgentOnlyByALineOfItsOwn) {
    EXPECT_EQ(plugin_list_names_agent(GetParam().list, GetParam().agent), GetParam().names);
}

// The name must be the first word of a line, after an optional bullet, so "- codex   1.4.0" counts
// and "No plugin for codex" does not. A hyphen belongs to the name: "codex-beta" is not codex, and
// "qwenwork-cn" is not qwenwork.
INSTANTIATE_TEST_SUITE_P(
    Rows, PluginList,
    testing::Values(
        ListCase{"NameAlone", "claude\ncodex\n", "codex", true},
        ListCase{"BulletAndColumns", "Installed plugins:\n  - codex   1.4.0   enabled", "codex", true},
        ListCase{"HyphenatedName", "qwenwork-cn 0.3.1", "qwenwork-cn", true},
        ListCase{"NameInsideAnotherWord", "mycodex 1.0\ncodex-beta 2.0", "codex", false},
        ListCase{"ShorterNameOfAHyphenatedOne", "qwenwork-cn 0.3.1", "qwenwork", false},
        ListCase{"NameFurtherAlongASentence", "No plugin for codex is installed.", "codex", false},
        ListCase{"EmptyList", "", "codex", false}),
    [](const auto& row) { return row.param.name; });

// The signature depends on the last line too, so a new line appended here would change what the
// shortened text below leaves out.
const std::string kHookWarning =
    "wrote plugin: a\nhook command: b\ninstalled plugin root: c\nupdated plugin cache: d\n"
    "updated codex config: e\nupdated codex hooks: f\nCodex did not discover the Morvask user hook\n"
    "Failed to run prebuilt installer helper action: trust-hook";

TEST(CodexInstallSignature, RecognisesEachKnownOutputAlsoAsUtf16) {
    EXPECT_EQ(codex_install_signature(kHookWarning), CodexInstallSignature::HookWarning);
    EXPECT_EQ(codex_install_signature(as_utf16_read_as_utf8(kHookWarning)),
              CodexInstallSignature::HookWarning);
    // Far fewer lines make this signature: the undefined variable together with the plugin and
    // hook lines.
    EXPECT_EQ(codex_install_signature("$x : VariableIsUndefined\nWrote plugin: a\nHook command: b"),
              CodexInstallSignature::UndefinedVariable);
    // One line short of the hook warning is no signature at all.
    EXPECT_EQ(codex_install_signature(kHookWarning.substr(0, kHookWarning.rfind('\n'))),
              CodexInstallSignature::None);
}

TEST(LowercaseOutputField, TakesTheFirstLineWithTheLabel) {
    // "Build Enabled" is a longer label and is passed over. "Enabled: YES" is then the first
    // match, wins over the later "no" and comes back in lower case.
    EXPECT_EQ(lowercase_output_field("Build Enabled: no\nEnabled: YES\nenabled: no", "enabled"), "yes");
    EXPECT_EQ(lowercase_output_field("enabled yes", "enabled"), std::nullopt);
    // A label with nothing after its colon is a field with an empty value, which a caller can tell
    // from the nullopt of a missing field.
    EXPECT_EQ(lowercase_output_field("Enabled:", "enabled"), "");
}

}  // namespace

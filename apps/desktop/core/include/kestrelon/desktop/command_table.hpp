#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrelon/desktop/argument_reader.hpp"
#include "kestrelon/desktop/shell_host.hpp"

namespace kestrelon::desktop {

struct CommandReply;
struct DesktopServices;

// Inline commands run in the dispatcher on the calling (main) thread and reply before dispatch()
// returns. Async commands run their body on the worker pool; the reply is posted back to the main
// thread.
enum class CommandMode { Inline, Async };

// The shared states a command takes, each found by its type among what start-up registered.
enum class SharedState {
    DesktopEngine,
    DiagnosticLogger,
    TrayPanelState,
    UrlOpener,
    GrantedFiles,
    CredentialStore,
    AppUpdateManager,
    // The integration state: `state` for the integration commands, `integrationState` for the
    // collection diagnostics.
    IntegrationState,
    // Reached through the application handle rather than registered as a state of its own, so a
    // missing one is answered as the fault its body would have met.
    LaunchAtLogin,
};

struct StateRule {
    std::string_view parameter;  // the name the refusal text gives
    SharedState state;
};

// What a body receives: the services, its checked arguments by key, the window that called and the
// tray panel's anchor when the command started (a click recorded while the body runs does not move
// a resize).
struct CommandCall {
    DesktopServices& services;
    const ArgumentRecord& arguments;
    std::string_view window_label;
    std::optional<PhysicalPoint> anchor;
};

using CommandHandler = CommandReply (*)(const CommandCall&);

// One page command, whole. The dispatcher takes the states first and then the arguments, each in
// the row's order; the first one missing or of the wrong type is the reply and no body runs.
struct Command {
    std::string_view name;
    CommandMode mode;
    // What starts the reply when an async command's worker fails; a label that ends with a full stop
    // is the whole reply (`integration_enroll`). Empty for inline commands and `app_update_install`.
    std::string_view label;
    std::vector<ArgumentRule> arguments;
    std::vector<StateRule> states;
    // The body; none when this build does not carry it yet: such a command answers "<name> is not
    // available in this build yet." after its arguments have been read.
    CommandHandler handler = nullptr;
};

// The complete vocabulary the pages may call comes first: 36 names, 10 inline and 26 async. The
// commands of this program beyond it follow: the long-task notification channel, whose webhook URL
// and signing secret live in the user's Secret Service and never reach a page; pages save, clear
// and test them here and learn only whether each is set.
inline constexpr std::size_t kVocabularySize = 36;
std::span<const Command> command_table();

// The row whose name equals `name` byte for byte; none for any other text.
const Command* find_command(std::string_view name);

}  // namespace kestrelon::desktop

/*
 * Carries out window commands by passing window labels to the host. Showing the history or
 * settings window goes through show_app_window, which puts the tray panel away first and stops at
 * the first essential step that fails. A window that does not exist is an error when it is to be
 * shown or dragged, but counts as done when it is to be hidden or retitled.
 */
#include "kestrelon/desktop/window_commands.hpp"

#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::desktop {

namespace {

// A further window can be hidden through hide_auxiliary_window only once its label is listed here.
bool is_auxiliary_label(const std::string& label) {
    return label == kTrayPanelWindow || label == kTokenHistoryWindow || label == kSettingsWindow;
}

}  // namespace

std::string window_not_created_text(const std::string& label) {
    return "Kestrelon window was not created: " + label;
}

// The tray panel is hidden before the label is checked, so it closes even when the requested
// window turns out not to exist.
HostStatus show_app_window(ShellHost& host, const std::string& label) {
    if (host.has_window(kTrayPanelWindow))
        (void)host.hide(kTrayPanelWindow);
    if (!host.has_window(label))
        return std::unexpected(window_not_created_text(label));
    if (auto status = host.show_in_taskbar(label); !status)
        return status;
    // Queued before the show, so the page has switched to its view when the window appears.
    if (label == kTokenHistoryWindow)
        (void)host.run_script(label, "window.activateKestrelonHistory?.()");
    else if (label == kSettingsWindow)
        (void)host.run_script(label, "window.showKestrelonSettingsSection?.('general')");
    if (auto status = host.show(label); !status)
        return status;
    // Restored before it takes the focus, since showing a window need not undo its minimised
    // state.
    if (auto status = host.unminimize(label); !status)
        return status;
    return host.focus(label);
}

std::string history_provider_script(const std::string& provider, const std::string& instance) {
    // JSON string literals are valid script string literals, so any text stays one argument. The
    // replacement handler keeps ill-formed bytes from making the dump throw.
    const auto literal = [](const std::string& text) {
        // Quotes and backslashes come out escaped: a"b is written as "a\"b" and cannot end the
        // argument early.
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // The ?. makes the call do nothing if the page has not defined the function. With the default
    // values the script ends in ("codex", "default").
    return "window.setKestrelonHistoryProvider?.(" + literal(provider) + ", " + literal(instance) + ")";
}

HostStatus show_token_history(ShellHost& host, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& instance_id) {
    // The provider is set before the window is shown. A missing window is passed over here because
    // show_app_window reports it.
    if (host.has_window(kTokenHistoryWindow)) {
        const std::string script =
            history_provider_script(provider_id.value_or("codex"), instance_id.value_or("default"));
        if (auto status = host.run_script(kTokenHistoryWindow, script); !status)
            return status;
    }
    return show_app_window(host, kTokenHistoryWindow);
}

HostStatus show_settings(ShellHost& host) {
    return show_app_window(host, kSettingsWindow);
}

// Trimming only decides whether the title is blank; any other title is returned with its outer
// spaces intact.
std::string settings_title_for(const std::string& requested) {
    return platform::utf8::trim_white_space(requested).empty() ? std::string("Settings") : requested;
}

HostStatus set_settings_title(ShellHost& host, const std::string& title) {
    const std::string effective = settings_title_for(title);
    if (!host.has_window(kSettingsWindow))
        return {};
    return host.set_title(kSettingsWindow, effective);
}

HostStatus start_history_window_drag(ShellHost& host) {
    if (!host.has_window(kTokenHistoryWindow))
        return std::unexpected(window_not_created_text(kTokenHistoryWindow));
    return host.start_drag(kTokenHistoryWindow);
}

// The label is checked before existence, so an unlisted label is an error whether or not such a
// window exists.
HostStatus hide_auxiliary_window(ShellHost& host, const std::string& label) {
    if (!is_auxiliary_label(label))
        return std::unexpected(std::string("Only auxiliary Kestrelon windows may be hidden."));
    if (!host.has_window(label))
        return {};
    return host.hide(label);
}

void hide_window_task(ShellHost& host, const std::string& label) {
    (void)host.hide(label);
}

}  // namespace kestrelon::desktop

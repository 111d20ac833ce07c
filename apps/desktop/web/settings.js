// The settings window's frame (sidebar, section switching, closing, start-up, focus, error logging)
// and its General section. The other sections live in settings-*.js and register themselves with
// `SettingsPage.registerSection` before start-up runs on DOMContentLoaded.
"use strict";

const SettingsPage = (() => {
    const UI = window.KestrelonUI;
    const KEYS = UI.storageKeys;
    const { invoke, errorText } = UI;

    // Used until platform_capabilities answers, and kept when it fails. Its platform names no
    // system, so every platform-dependent text takes its neutral form.
    const fallbackCapabilities = Object.freeze({
        platform: "desktop",
        displayName: "Desktop",
        trayPopupOnLeftClick: true,
        trayIconBadge: false,
        trayTitleIndicator: false,
        trayTooltip: true,
        enhancedCollection: false,
        credentialStorage: "platform credential storage",
    });

    // The General section's neutral wordings, for a platform that is neither Linux nor Windows; the
    // shared table holds the rest.
    const t = UI.texts({
        "Open Kestrelon automatically when you log in.": "登录时自动打开 Kestrelon。",
        "Follows the current system appearance.": "跟随当前系统外观。",
    });

    const state = {
        platformCapabilities: { ...fallbackCapabilities },
        currentSection: "general",
    };
    const sections = new Map();

    function log(level, category, message, fields) {
        invoke("write_diagnostic_log", { level, category, message, fields: fields || {} }).catch(() => {});
    }

    function platform() {
        return state.platformCapabilities.platform;
    }

    function isLinux() {
        return platform() === "linux";
    }

    // Picks the wording of a platform-dependent text: Linux, Windows, or neutral for any other.
    function platformText(linux, windows, neutral) {
        if (platform() === "linux") {
            return linux;
        }
        return platform() === "windows" ? windows : neutral;
    }

    // A section's handlers, each optional: startup, shown, focus, platformLoaded, render, keydown,
    // away (the section went out of view or the window closed) and whatever one section asks of
    // another through runHook.
    function registerSection(key, handlers) {
        sections.set(key, handlers);
    }

    function eachSection(hook, ...args) {
        for (const handlers of sections.values()) {
            if (typeof handlers[hook] === "function") {
                handlers[hook](...args);
            }
        }
    }

    // A hook of one section with its answer (undefined when the section has none): how one section
    // asks another, as the Agents list asks Service Integration to carry its agents over.
    function runHook(key, hook, ...args) {
        const handlers = sections.get(key);
        if (handlers && typeof handlers[hook] === "function") {
            return handlers[hook](...args);
        }
        return undefined;
    }

    // Every section but `current` is told it is out of view (all of them when the window closes).
    function leaveSections(current) {
        for (const [key, handlers] of sections) {
            if (key !== current && typeof handlers.away === "function") {
                handlers.away();
            }
        }
    }

    function sectionPage(key) {
        return document.querySelector(`.settings-page[data-section="${key}"]`);
    }

    function scrollArea(key) {
        const page = sectionPage(key);
        return page ? page.querySelector(".page-body") : null;
    }

    function showSettingsSection(key) {
        const section = sectionPage(key) ? key : "general";
        state.currentSection = section;
        for (const button of document.querySelectorAll(".nav-button")) {
            const active = button.dataset.section === section;
            button.classList.toggle("active", active);
            if (active) {
                button.setAttribute("aria-current", "page");
            } else {
                button.removeAttribute("aria-current");
            }
        }
        for (const page of document.querySelectorAll(".settings-page")) {
            page.hidden = page.dataset.section !== section;
        }
        leaveSections(section);
        runHook(section, "shown");
    }

    function hideSettingsWindow() {
        leaveSections(null);
        invoke("hide_auxiliary_window", { label: "settings" }).catch(() => {});
    }

    // General section ------------------------------------------------------------------------

    function storedTheme() {
        const value = UI.stored(KEYS.theme);
        return value ? value : "system";
    }

    function renderPreferencePickers() {
        const theme = storedTheme();
        for (const button of document.querySelectorAll(".theme-option")) {
            const selected = button.dataset.themeValue === theme;
            button.classList.toggle("selected", selected);
            button.setAttribute("aria-checked", selected ? "true" : "false");
        }
        const select = document.getElementById("language-select");
        const language = UI.selectedLanguage();
        select.value = language;
        if (select.value !== language) {
            select.value = "system";
        }
        document.getElementById("theme-description").textContent =
            theme === "system"
                ? t(
                      platformText(
                          "Follows the current Linux appearance.",
                          "Follows the current Windows appearance.",
                          "Follows the current system appearance.",
                      ),
                  )
                : t("Uses the selected app appearance.");
        document.getElementById("launch-description").textContent = t(
            platformText(
                "Open Kestrelon automatically when you log in to Linux.",
                "Open Kestrelon automatically when you log in to Windows.",
                "Open Kestrelon automatically when you log in.",
            ),
        );
        UI.applyLanguage();
        const title = t("Settings");
        document.title = title;
        invoke("set_settings_title", { title }).catch(() => {});
    }

    // Redraws everything that carries texts: the pickers and whatever the sections keep.
    function renderAll() {
        renderPreferencePickers();
        eachSection("render");
    }

    function showLaunchError(text) {
        const line = document.getElementById("launch-error");
        line.textContent = text;
        line.hidden = !text;
    }

    // Focus starts loads too; a load started before a change may answer after it with the old state.
    // Only the newest load's answer reaches the switch, and a change always starts a load of its own.
    let launchLoad = null;
    let launchGeneration = 0;

    function loadLaunchAtLogin(options = {}) {
        if (launchLoad && !options.fresh) {
            return launchLoad;
        }
        const generation = ++launchGeneration;
        const toggle = document.getElementById("launch-at-login");
        const load = invoke("launch_at_login_enabled")
            .then(
                (enabled) => {
                    if (generation === launchGeneration) {
                        toggle.checked = enabled === true;
                        showLaunchError("");
                    }
                },
                (error) => {
                    if (generation === launchGeneration) {
                        showLaunchError(errorText(error));
                    }
                },
            )
            .finally(() => {
                if (launchLoad === load) {
                    launchLoad = null;
                }
            });
        launchLoad = load;
        return load;
    }

    async function changeLaunchAtLogin(event) {
        const toggle = event.target;
        const requested = toggle.checked;
        toggle.disabled = true;
        // A load already under way answers for the state before this change: it no longer counts.
        launchGeneration += 1;
        try {
            await invoke("set_launch_at_login", { enabled: requested });
            await loadLaunchAtLogin({ fresh: true });
        } catch (error) {
            toggle.checked = !requested;
            showLaunchError(errorText(error));
        } finally {
            toggle.disabled = false;
        }
    }

    async function loadPlatformCapabilities() {
        try {
            const answer = await invoke("platform_capabilities");
            if (answer && typeof answer === "object") {
                state.platformCapabilities = { ...fallbackCapabilities, ...answer };
            }
        } catch (error) {
            console.warn("Platform capabilities:", error);
        }
        // The window's title bar follows the system on Linux: there is no native theme to set.
        renderPreferencePickers();
        eachSection("platformLoaded");
    }

    // Key handling -----------------------------------------------------------------------------

    function onKeyDown(event) {
        if (event.defaultPrevented || event.isComposing || event.keyCode === 229) {
            return;
        }
        if (event.key === "Escape") {
            event.preventDefault();
            hideSettingsWindow();
            return;
        }
        const handlers = sections.get(state.currentSection);
        if (handlers && typeof handlers.keydown === "function") {
            handlers.keydown(event);
        }
    }

    // Failure logging --------------------------------------------------------------------------

    function scriptName(source) {
        if (typeof source !== "string" || source === "") {
            return "unknown";
        }
        const path = source.split(/[?#]/)[0];
        const last = path.split("/").pop();
        return last || "unknown";
    }

    function onWindowError(event) {
        const message = event && event.error && event.error.message ? event.error.message : event.message;
        log("ERROR", "ui", "Unhandled settings window error", {
            error: message ? String(message) : "unknown",
            source: scriptName(event.filename),
            line: Number.isFinite(event.lineno) ? event.lineno : 0,
        });
    }

    function onUnhandledRejection(event) {
        log("ERROR", "ui", "Unhandled settings promise rejection", {
            error: errorText(event ? event.reason : undefined),
        });
    }

    // Start-up ---------------------------------------------------------------------------------

    async function initializeSettings() {
        await loadPlatformCapabilities();
        await runHook("about", "startup");
        runHook("notifications", "startup");
        await runHook("service", "startup");
        loadLaunchAtLogin();
        runHook("notifications", "monitor");
        await runHook("agents", "startup");
        runHook("service", "render");
        // Start-up has settled: the page tests and the end-to-end run wait for this mark.
        document.body.dataset.ready = "true";
    }

    function wireControls() {
        for (const button of document.querySelectorAll(".nav-button")) {
            button.addEventListener("click", () => showSettingsSection(button.dataset.section));
        }
        for (const button of document.querySelectorAll(".close-button")) {
            button.addEventListener("click", hideSettingsWindow);
        }
        for (const button of document.querySelectorAll(".theme-option")) {
            button.addEventListener("click", () => {
                UI.setTheme(button.dataset.themeValue);
                renderPreferencePickers();
            });
        }
        document.getElementById("language-select").addEventListener("change", (event) => {
            // setLanguage dispatches "kestrelon-preferences", whose listener redraws.
            UI.setLanguage(event.target.value);
        });
        document.getElementById("launch-at-login").addEventListener("change", changeLaunchAtLogin);
    }

    window.addEventListener("error", onWindowError);
    window.addEventListener("unhandledrejection", onUnhandledRejection);
    window.addEventListener("kestrelon-preferences", renderAll);
    // Another window changed the language or theme: the shared script re-translates its own
    // marks; this window's texts and title follow here.
    window.addEventListener("storage", (event) => {
        if (event.key === KEYS.language || event.key === KEYS.theme || event.key === null) {
            renderAll();
        }
    });
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("focus", () => {
        loadLaunchAtLogin();
        eachSection("focus");
    });
    // The shell runs this each time it shows the window.
    window.showKestrelonSettingsSection = showSettingsSection;

    document.addEventListener("DOMContentLoaded", () => {
        wireControls();
        showSettingsSection("general");
        initializeSettings();
    });

    return {
        state,
        log,
        platform,
        isLinux,
        platformText,
        registerSection,
        runHook,
        scrollArea,
        showSettingsSection,
        hideSettingsWindow,
    };
})();

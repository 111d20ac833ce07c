// Shared by the settings window's page tests: engine and shell answers for a Linux desktop with
// Claude Code and Codex detected and Kiro missing, and the page opened on them.
"use strict";

const rig = require("./rig.cjs");

function provider(id, displayName, available, capabilities, detail) {
    const instance = { id: "default", displayName: "Default", available };
    if (detail !== undefined) {
        instance.detail = detail;
    }
    return { id, displayName, capabilities, instances: available ? [instance] : [], available };
}

const providers = [
    provider("claude_code", "Claude Code", true, ["usage.quotas", "usage.tokens.history"], "/usr/local/bin/claude"),
    provider("codex", "Codex", true, ["usage.quotas", "usage.tokens.history"], ""),
    provider("kiro", "Kiro", false, ["usage.quotas"]),
];

const statusLine = {
    installed: false,
    hasExistingStatusLine: true,
    settingsPath: "/home/dev/.claude/settings.json",
    quotaState: "status_line_confirmation_required",
    configAmbiguous: false,
    configCandidates: [],
    lastCapturedAt: null,
    lastError: null,
};

const notAvailable = (name) => ({ error: `${name} is not available in this build yet.` });

// integration_status on a machine with no saved connection, no credential and no Connector, every
// key in the order the native side writes them.
const freshIntegrationStatus = Object.freeze({
    endpoint: "",
    userId: "",
    userName: "",
    configured: false,
    tokenPresent: false,
    enrollmentEndpoint: null,
    maskedInvitationCode: null,
    basicEnabled: false,
    basicProviderIds: [],
    basicProviderSelectionInitialized: false,
    basicPerAgentControlsMigrated: false,
    basicState: "disabled",
    lastBasicCollectedAt: null,
    lastBasicReportedAt: null,
    lastBasicError: null,
    enhancedEnabled: false,
    enhancedProviderIds: [],
    enhancedProviderSelectionInitialized: false,
    enhancedPerAgentControlsMigrated: false,
    connectorInstalled: false,
    enhancedAvailable: false,
    enhancedState: "not_installed",
    enhancedMessage: "Install qor-agent-connector before enabling individual Agent integrations.",
    enhancedVersion: null,
    enhancedLatestVersion: null,
    enhancedVersionAvailability: "unavailable",
    enhancedLastCheckedAt: null,
    enhancedUpdateError: null,
    enhancedRestartRequired: false,
});

// The same with a connection saved and both collection kinds carried over to per-agent selections.
const configuredIntegrationStatus = Object.freeze({
    ...freshIntegrationStatus,
    endpoint: "https://ingest.velmora.example/v1/metrics",
    userName: "dev",
    configured: true,
    tokenPresent: true,
    basicPerAgentControlsMigrated: true,
    basicProviderSelectionInitialized: true,
    enhancedPerAgentControlsMigrated: true,
    enhancedProviderSelectionInitialized: true,
});

function defaultReplies() {
    return {
        "engine_request:providers.list": { ok: { providers } },
        "engine_request:claude.statusline.status": { ok: statusLine },
        "engine_request:health": { ok: { status: "ready", codexConnected: true } },
        set_settings_title: { ok: null },
        hide_auxiliary_window: { ok: null },
        launch_at_login_enabled: { ok: true },
        set_launch_at_login: { ok: null },
        diagnostic_log_info: { ok: { path: "/home/dev/.local/state/kestrelon/Logs/kestrelon.log" } },
        notification_channel_status: { ok: { configured: false, signingSecretConfigured: false } },
        integration_status: { ok: freshIntegrationStatus },
        integration_migrate_collection_controls: notAvailable("integration_migrate_collection_controls"),
        app_update_status: notAvailable("app_update_status"),
        app_update_check: notAvailable("app_update_check"),
        app_update_install: notAvailable("app_update_install"),
    };
}

// Opens settings.html and waits until its start-up has settled.
async function openSettings(browser, options = {}) {
    const opened = await rig.openPage(browser, {
        file: "settings.html",
        viewport: { width: 720, height: 560 },
        ...options,
        replies: { ...defaultReplies(), ...(options.replies || {}) },
    });
    await opened.page.waitForSelector("body[data-ready='true']");
    return opened;
}

async function showSection(page, key) {
    await page.click(`.nav-button[data-section="${key}"]`);
}

// Opens settings.html on the Service Integration section with `integration` as every status
// answer, once the section's first loads have settled. The clock runs on from `now` (Unix seconds),
// so that relative times read the same on every run.
async function openServiceSection(browser, now, integration, options = {}) {
    const opened = await openSettings(browser, {
        viewport: { width: 720, height: 900 },
        clock: { time: now * 1000, flowing: true },
        ...options,
        replies: {
            integration_status: { ok: integration },
            integration_migrate_collection_controls: { ok: integration },
            ...(options.replies || {}),
        },
    });
    await showSection(opened.page, "service");
    await waitForCalls(opened, "integration_status", 2);
    await settle(opened.page);
    return opened;
}

// The calls a test cares about, without the log writes and the title (they follow every render).
function namesOf(calls) {
    return calls.map((call) => (call.name === "engine_request" ? `engine_request:${call.args.method}` : call.name));
}

// The arguments of every call of `name` ("engine_request:<method>" for an engine method).
function argsOf(calls, name) {
    return namesOf(calls).flatMap((entry, index) => (entry === name ? [calls[index].args] : []));
}

function logCalls(calls) {
    return calls.filter((call) => call.name === "write_diagnostic_log").map((call) => call.args);
}

// Page errors other than images the shell does not embed yet (shared agent logos).
function scriptErrors(opened) {
    return opened.errors().filter((text) => !/Failed to load resource/.test(text));
}

// Waits until `count` calls of `name` have been made.
async function waitForCalls(opened, name, count = 1) {
    for (let tries = 0; tries < 200; tries += 1) {
        const calls = await opened.calls();
        if (namesOf(calls).filter((entry) => entry === name).length >= count) {
            return calls;
        }
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    throw new Error(`no ${count} call(s) of ${name}`);
}

// Lets the page take the answers already given (the fake bridge answers on later turns).
async function settle(page) {
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 30)));
}

// A command held open until the test answers it: `reply` is the command's reply function,
// `release` answers it ({ ok } or { error }).
function held() {
    let release;
    const answer = new Promise((resolve) => {
        release = resolve;
    });
    return { reply: () => answer, release: (value) => release(value) };
}

module.exports = {
    providers,
    provider,
    statusLine,
    notAvailable,
    freshIntegrationStatus,
    configuredIntegrationStatus,
    openSettings,
    showSection,
    openServiceSection,
    namesOf,
    argsOf,
    logCalls,
    scriptErrors,
    waitForCalls,
    settle,
    held,
    rig,
};

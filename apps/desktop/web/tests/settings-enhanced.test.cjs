// The Service Integration section's Enhanced collection card: a build without a Connector download
// host, the Connector row and its badge, installing, the version details, checking for and
// installing an update, the feedback line, the per-agent switches with the restart reminder, the
// shared diagnostics panel, and a saved connection taking Enhanced collection up again.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { openServiceSection, namesOf, argsOf, logCalls, scriptErrors, waitForCalls, configuredIntegrationStatus,
        settle, held, rig } = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

const NOW = Date.parse("2026-03-01T12:00:00Z") / 1000;
const TOKEN = "kxtok_5e1b7c9d2a4f4b0e9c3d";

const offered = { ok: { ...rig.linuxCapabilities, enhancedCollection: true } };

const notInstalled = Object.freeze({ ...configuredIntegrationStatus, enhancedAvailable: true });

function status(overrides = {}) {
    return { ...notInstalled, ...overrides };
}

const upToDate = status({
    connectorInstalled: true,
    enhancedState: "disabled",
    enhancedMessage: "qor-agent-connector is installed. Choose the Agent integrations to enable.",
    enhancedVersion: "1.3.0",
    enhancedLatestVersion: "1.3.0",
    enhancedVersionAvailability: "up_to_date",
    enhancedLastCheckedAt: NOW - 150,
});

const updateAvailable = status({ ...upToDate, enhancedLatestVersion: "1.4.0", enhancedVersionAvailability: "update_available" });

function versionOf(record) {
    const fields = ["enhancedVersion", "enhancedLatestVersion", "enhancedVersionAvailability", "enhancedLastCheckedAt",
                    "enhancedUpdateError"];
    return Object.fromEntries(fields.map((key) => [key, record[key]]));
}

function openService(integration, options = {}) {
    return openServiceSection(browser(), NOW, integration, {
        viewport: { width: 720, height: 1100 },
        ...options,
        replies: {
            platform_capabilities: offered,
            integration_refresh_enhanced_version: { ok: versionOf(integration) },
            ...(options.replies || {}),
        },
    });
}

// Answers every dialog as told and records it.
function answerDialogs(page, accept = true) {
    const dialogs = [];
    page.on("dialog", (dialog) => {
        dialogs.push([dialog.type(), dialog.message()]);
        return accept ? dialog.accept() : dialog.dismiss();
    });
    return dialogs;
}

function enhancedCard(page) {
    return page.evaluate(() => {
        const node = (id) => document.getElementById(id);
        const shown = (id) => !node(id).hidden && node(id).offsetParent !== null;
        const feedback = node("enhanced-feedback");
        return {
            description: node("enhanced-description").textContent,
            unavailable: shown("enhanced-unavailable-badge"),
            body: shown("enhanced-collection-body"),
            badge: shown("enhanced-collection-body") ? node("connector-badge").textContent : null,
            badgeStyle: node("connector-badge").className.replace("badge", "").trim(),
            hint: shown("connector-hint"),
            installed: shown("connector-installed"),
            install: shown("connector-install") ? (node("connector-install").disabled ? "disabled" : "enabled") : null,
            checked: shown("connector-checked") ? node("connector-checked").textContent : null,
            updateStatus: node("connector-update-status").textContent,
            check: shown("connector-check") ? (node("connector-check").disabled ? "disabled" : "enabled") : null,
            update: shown("connector-update") ? node("connector-update").textContent : null,
            feedback: feedback.hidden ? "" : feedback.textContent,
            feedbackStyle: feedback.hidden ? "" : feedback.className.replace("connection-feedback", "").trim(),
            agents: [...document.querySelectorAll("#enhanced-agent-switches .collection-agent")].map((row) => ({
                id: row.dataset.providerId,
                detail: row.querySelector(".collection-agent-detail").textContent,
                on: row.querySelector("input").checked,
                disabled: row.querySelector("input").disabled,
            })),
        };
    });
}

async function enhancedFeedbackShows(page, text) {
    await page.waitForFunction((expected) => document.getElementById("enhanced-feedback").textContent === expected, text);
}

async function screenshotCard(page, name) {
    await page.evaluate(() => document.getElementById("enhanced-collection-card").scrollIntoView());
    await rig.screenshot(page, name);
}

test("a build without a download host says Enhanced collection is not in it; a status without it says the platform lacks it", async () => {
    const build = await openService(upToDate, { replies: { platform_capabilities: { ok: rig.linuxCapabilities } } });
    const card = await enhancedCard(build.page);
    assert.deepEqual([card.unavailable, card.body, card.description],
        [true, false, "Collect detailed traces and metrics from detected Agents."]);
    await screenshotCard(build.page, "settings-enhanced-not-in-build-en");
    await build.close();

    const platform = await openService(status({ enhancedAvailable: false }));
    const unavailable = await enhancedCard(platform.page);
    assert.deepEqual({ badge: unavailable.badge, badgeStyle: unavailable.badgeStyle, hint: unavailable.hint,
                       install: unavailable.install, feedback: unavailable.feedback, style: unavailable.feedbackStyle }, {
        badge: "Unavailable on this platform", badgeStyle: "neutral", hint: false, install: "disabled",
        feedback: "Install qor-agent-connector before enabling individual Agent integrations.", style: "failed",
    });
    assert.equal(unavailable.unavailable, false);
    await platform.close();
});

const rowStates = [
    {
        name: "no saved connection: the hint shows and nothing can be installed or switched",
        status: status({ configured: false, endpoint: "", userName: "" }),
        view: { description: "Install the connector first, then enable integrations for individual Agents below.",
                badge: "Not installed", badgeStyle: "neutral", hint: true, installed: false, install: "disabled",
                checked: null, updateStatus: "", check: null, update: null, feedback: "" },
        switches: [["claude_code", false, true], ["codex", false, true]],
    },
    {
        name: "configured and not installed: Install is offered, the switches wait for it",
        status: notInstalled,
        view: { description: "Install the connector first, then enable integrations for individual Agents below.",
                badge: "Not installed", badgeStyle: "neutral", hint: false, installed: false, install: "enabled",
                checked: null, updateStatus: "", check: null, update: null, feedback: "" },
        switches: [["claude_code", false, true], ["codex", false, true]],
        screenshot: "settings-enhanced-not-installed-en",
    },
    {
        name: "a failed install needs attention and shows the stored error",
        status: status({ enhancedState: "failed", enhancedMessage: "Connector installation failed: exit 3" }),
        view: { description: "Install the connector first, then enable integrations for individual Agents below.",
                badge: "Needs attention", badgeStyle: "error", hint: false, installed: false, install: "enabled",
                checked: null, updateStatus: "", check: null, update: null,
                feedback: "Connector installation failed: exit 3" },
        switches: [["claude_code", false, true], ["codex", false, true]],
    },
    {
        name: "installed and up to date: the version, its check and the switches",
        status: status({ ...upToDate, enhancedProviderIds: ["codex"] }),
        view: { description: "Choose an Agent below to enable its enhanced collection integration.",
                badge: "1.3.0", badgeStyle: "positive", hint: false, installed: true, install: null,
                checked: "Version checked: 2m", updateStatus: "Up to date", check: "enabled", update: null, feedback: "" },
        switches: [["claude_code", false, false], ["codex", true, false]],
        screenshot: "settings-enhanced-up-to-date-en",
    },
    {
        name: "installed without a version reading and never checked",
        status: status({ ...upToDate, enhancedVersion: null, enhancedLatestVersion: null,
                         enhancedVersionAvailability: "unavailable", enhancedLastCheckedAt: null }),
        view: { description: "Choose an Agent below to enable its enhanced collection integration.",
                badge: "Installed", badgeStyle: "positive", hint: false, installed: true, install: null,
                checked: "Version checked: Never", updateStatus: "", check: "enabled", update: null, feedback: "" },
        switches: [["claude_code", false, false], ["codex", false, false]],
    },
    {
        name: "active with an update available and a failed earlier update",
        status: status({ ...updateAvailable, enhancedState: "active", enhancedProviderIds: ["codex", "claude_code"],
                         enhancedUpdateError: "Could not download the Connector installer: timed out",
                         enhancedMessage: "qor-agent-connector is installed and the detected Agent integrations are enabled." }),
        view: { description: "Enhanced collection is active",
                badge: "1.3.0", badgeStyle: "positive", hint: false, installed: true, install: null,
                checked: "Version checked: 2m", updateStatus: "Update available", check: "enabled",
                update: "Update to 1.4.0", feedback: "Could not download the Connector installer: timed out" },
        switches: [["claude_code", true, false], ["codex", true, false]],
        screenshot: "settings-enhanced-update-available-en",
    },
];
for (const row of rowStates) {
    test(`card: ${row.name}`, async () => {
        const opened = await openService(row.status);
        const card = await enhancedCard(opened.page);
        const { agents, unavailable, body, feedbackStyle, ...view } = card;
        assert.deepEqual(view, row.view);
        assert.equal(feedbackStyle, row.view.feedback === "" ? "" : "failed");
        assert.deepEqual(agents.map((agent) => [agent.id, agent.on, agent.disabled]), row.switches);
        assert.ok(agents.every((agent) => agent.detail === "Manage this Agent through qor-agent-connector."));
        if (row.screenshot) {
            await screenshotCard(opened.page, row.screenshot);
        }
        assert.deepEqual(scriptErrors(opened), []);
        await opened.close();
    });
}

test("Install asks first, locks the card while it runs, reloads and then says how it went", async () => {
    const installing = held();
    const opened = await openService(notInstalled, { replies: {
        integration_install_enhanced_connector: () => installing.reply(),
    } });
    const { page } = opened;
    const declined = answerDialogs(page, false);
    await page.click("#connector-install");
    await settle(page);
    assert.deepEqual(declined, [["confirm", "Install qor-agent-connector?"]]);
    assert.deepEqual(argsOf(await opened.calls(), "integration_install_enhanced_connector"), []);
    page.removeAllListeners("dialog");

    const dialogs = answerDialogs(page);
    await page.click("#connector-install");
    await waitForCalls(opened, "integration_install_enhanced_connector");
    const busy = await enhancedCard(page);
    assert.deepEqual([busy.install, busy.feedback, busy.feedbackStyle],
        ["disabled", "Installing qor-agent-connector…", "succeeded"]);
    assert.equal(await page.isDisabled("#agents-refresh"), true);
    await page.click("#basic-agent-switches [data-provider-id='codex'] .switch", { force: true });
    await settle(page);
    assert.deepEqual(argsOf(await opened.calls(), "integration_set_collection_provider_ids"), [],
        "no switch works while the install runs");

    const loads = argsOf(await opened.calls(), "integration_status").length;
    await opened.reply("integration_status", { ok: upToDate });
    await opened.reply("integration_refresh_enhanced_version", { ok: versionOf(upToDate) });
    installing.release({ ok: upToDate });
    await enhancedFeedbackShows(page, "qor-agent-connector installed. Choose the Agent integrations to enable below.");
    assert.equal(argsOf(await opened.calls(), "integration_status").length, loads + 1, "a forced reload");
    const done = await enhancedCard(page);
    assert.deepEqual([done.installed, done.install, done.badge, done.feedbackStyle], [true, null, "1.3.0", "succeeded"]);
    assert.deepEqual(dialogs, [["confirm", "Install qor-agent-connector?"]]);
    await screenshotCard(page, "settings-enhanced-installed-en");
    await opened.close();

    const failing = await openService(notInstalled, { replies: {
        integration_install_enhanced_connector: { error: "Connector installer download returned HTTP 404." },
    } });
    answerDialogs(failing.page);
    await failing.page.click("#connector-install");
    await enhancedFeedbackShows(failing.page, "Connector installer download returned HTTP 404.");
    const failed = await enhancedCard(failing.page);
    assert.deepEqual([failed.feedbackStyle, failed.install], ["failed", "enabled"]);
    await failing.close();
});

test("Check for updates asks with force, lays the answer over the status and offers the update", async () => {
    const checking = held();
    const opened = await openService(upToDate, { replies: {
        integration_refresh_enhanced_version: (args) => (args.force ? checking.reply() : { ok: versionOf(upToDate) }),
    } });
    const { page } = opened;
    await page.click("#connector-check");
    await page.waitForFunction(() => document.getElementById("connector-check").disabled);
    assert.equal((await enhancedCard(page)).feedback, "Checking for updates…");
    checking.release({ ok: { ...versionOf(updateAvailable), enhancedLastCheckedAt: NOW } });
    await page.waitForFunction(() => !document.getElementById("connector-update").hidden);
    const card = await enhancedCard(page);
    assert.deepEqual([card.update, card.updateStatus, card.checked, card.check, card.feedback],
        ["Update to 1.4.0", "Update available", "Version checked: Just now", "enabled", ""]);
    const asked = argsOf(await opened.calls(), "integration_refresh_enhanced_version");
    assert.deepEqual(asked[asked.length - 1], { force: true });
    assert.equal(argsOf(await opened.calls(), "integration_status").length, 2, "a check redraws without reloading");

    await page.evaluate(() => KestrelonUI.setLanguage("simplifiedChinese"));
    const chinese = await enhancedCard(page);
    assert.deepEqual([chinese.update, chinese.updateStatus, chinese.description],
        ["更新到 1.4.0", "有可用更新", "在下方选择一个 Agent 以启用其增强采集集成。"]);
    await screenshotCard(page, "settings-enhanced-update-available-zh");
    await opened.close();

    const failing = await openService(upToDate, { replies: {
        integration_refresh_enhanced_version: (args) =>
            (args.force ? { error: "qor-agent-connector is not installed." } : { ok: versionOf(upToDate) }),
    } });
    await failing.page.click("#connector-check");
    await enhancedFeedbackShows(failing.page, "qor-agent-connector is not installed.");
    assert.equal((await enhancedCard(failing.page)).feedbackStyle, "failed", "kept as the status's update error");
    await failing.close();
});

test("an update asks first; success says so, a failure stays in the feedback line through later draws", async () => {
    const updating = held();
    const opened = await openService(updateAvailable, { replies: {
        integration_update_enhanced_connector: () => updating.reply(),
    } });
    const { page } = opened;
    const dialogs = answerDialogs(page);
    await page.click("#connector-update");
    await waitForCalls(opened, "integration_update_enhanced_connector");
    const busy = await enhancedCard(page);
    assert.deepEqual([busy.feedback, busy.check], ["Updating qor-agent-connector…", "disabled"]);
    assert.equal(await page.isDisabled("#connector-update"), true);
    updating.release({ ok: { ...versionOf(upToDate), enhancedVersion: "1.4.0", enhancedLatestVersion: "1.4.0",
                             enhancedLastCheckedAt: NOW } });
    await enhancedFeedbackShows(page, "qor-agent-connector updated.");
    const done = await enhancedCard(page);
    assert.deepEqual([done.badge, done.update, done.updateStatus, done.feedbackStyle],
        ["1.4.0", null, "Up to date", "succeeded"]);
    assert.deepEqual(dialogs, [["confirm", "Update qor-agent-connector?"]]);
    await opened.close();

    const failure = "Could not download the Connector installer: connection refused";
    const failing = await openService(updateAvailable, { replies: {
        integration_update_enhanced_connector: { error: failure },
    } });
    answerDialogs(failing.page);
    await failing.page.click("#connector-update");
    await enhancedFeedbackShows(failing.page, failure);
    // A later draw (a language change) takes the line from the status, which keeps the failure.
    await failing.page.evaluate(() => KestrelonUI.setLanguage("english"));
    const failed = await enhancedCard(failing.page);
    assert.deepEqual([failed.feedback, failed.feedbackStyle, failed.update], [failure, "failed", "Update to 1.4.0"]);
    await screenshotCard(failing.page, "settings-enhanced-update-failed-en");
    await failing.close();
});

test("a switch turned on says what it does, saves the Enhanced selection, reminds of a restart and reloads", async () => {
    const saving = held();
    const active = status({ ...upToDate, enhancedState: "active", enhancedEnabled: true, enhancedProviderIds: ["codex"],
                            enhancedRestartRequired: true,
                            enhancedMessage: "qor-agent-connector is installed and the detected Agent integrations are enabled." });
    const opened = await openService(upToDate, { replies: {
        integration_set_collection_provider_ids: () => saving.reply(),
    } });
    const { page } = opened;
    const dialogs = answerDialogs(page);
    await page.click("#enhanced-agent-switches [data-provider-id='codex'] .switch");
    await waitForCalls(opened, "integration_set_collection_provider_ids");
    const busy = await enhancedCard(page);
    assert.equal(busy.feedback, "Enabling Codex integration…");
    assert.deepEqual(busy.agents.map((agent) => [agent.id, agent.on, agent.disabled]),
        [["claude_code", false, true], ["codex", true, true]]);
    assert.equal(busy.check, "disabled");
    await opened.reply("integration_status", { ok: { ...active, enhancedRestartRequired: false } });
    saving.release({ ok: active });
    await page.waitForFunction(() => document.getElementById("enhanced-description").textContent === "Enhanced collection is active");
    const calls = await opened.calls();
    assert.deepEqual(argsOf(calls, "integration_set_collection_provider_ids"), [{ kind: "enhanced", providerIds: ["codex"] }]);
    assert.deepEqual(argsOf(calls, "integration_report_basic"), [], "no Basic report for an Enhanced change");
    assert.deepEqual(dialogs, [["alert",
        "The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect."]]);
    const done = await enhancedCard(page);
    assert.deepEqual([done.feedback, done.agents.map((agent) => [agent.id, agent.on, agent.disabled])],
        ["", [["claude_code", false, false], ["codex", true, false]]]);
    await screenshotCard(page, "settings-enhanced-active-en");
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

test("a failed switch is logged, shown in the Enhanced line, and the reload restores the stored selection", async () => {
    const refusal = "The connector version is too old. Update the connector, then try enabling the Agent again.";
    const stored = status({ ...upToDate, enhancedProviderIds: ["codex"], enhancedState: "failed", enhancedMessage: refusal });
    const opened = await openService(status({ ...upToDate, enhancedProviderIds: ["codex"] }), { replies: {
        integration_set_collection_provider_ids: { error: refusal },
    } });
    const { page } = opened;
    await opened.reply("integration_status", { ok: stored });
    await page.click("#enhanced-agent-switches [data-provider-id='codex'] .switch");
    await waitForCalls(opened, "integration_status", 3);
    await settle(page);
    const calls = await opened.calls();
    assert.deepEqual(argsOf(calls, "integration_set_collection_provider_ids"), [{ kind: "enhanced", providerIds: [] }]);
    assert.deepEqual(logCalls(calls).filter((entry) => entry.category === "collection"), [{
        level: "ERROR", category: "collection", message: "Agent collection selection update failed",
        fields: { kind: "enhanced", providerId: "codex", error: refusal },
    }]);
    const card = await enhancedCard(page);
    assert.deepEqual([card.feedback, card.feedbackStyle, card.badgeStyle], [refusal, "failed", "error"]);
    assert.deepEqual(card.agents.map((agent) => [agent.id, agent.on, agent.disabled]),
        [["claude_code", false, false], ["codex", true, false]], "the stored selection, unlocked");
    assert.equal(await page.evaluate(() => document.getElementById("connection-feedback").hidden), true,
        "an Enhanced failure is not the connection's");
    await page.evaluate(() => KestrelonUI.setLanguage("simplifiedChinese"));
    assert.equal((await enhancedCard(page)).feedback, "连接器版本过旧。请更新连接器，然后重新尝试启用该 Agent。");
    await screenshotCard(page, "settings-enhanced-switch-failed-zh");
    await opened.close();
});

test("Basic then Enhanced diagnostics before the first answer shows only the Enhanced report; pressing it twice hides it", async () => {
    const basic = held();
    const report = "Kestrelon enhanced diagnostics\nPlatform: linux\nConnector: installed 1.3.0";
    const opened = await openService(upToDate, { replies: {
        integration_diagnostics: (args) => (args.kind === "basic" ? basic.reply() : { ok: report }),
    } });
    const { page } = opened;
    await page.click("#basic-diagnostics");
    await page.click("#enhanced-diagnostics");
    await page.waitForFunction((text) => document.getElementById("diagnostics-output").textContent === text, report);
    basic.release({ ok: "Kestrelon basic diagnostics" });
    await settle(page);
    const pressed = () => page.evaluate(() => ["basic-diagnostics", "enhanced-diagnostics"].map(
        (id) => document.getElementById(id).getAttribute("aria-pressed")));
    assert.equal(await page.textContent("#diagnostics-output"), report, "the older Basic answer is dropped");
    assert.deepEqual(await pressed(), ["false", "true"]);
    assert.deepEqual(argsOf(await opened.calls(), "integration_diagnostics"), [{ kind: "basic" }, { kind: "enhanced" }]);
    await page.evaluate(() => document.getElementById("diagnostics-output").scrollIntoView());
    await rig.screenshot(page, "settings-enhanced-diagnostics-en");
    await page.click("#enhanced-diagnostics");
    assert.deepEqual([await page.isHidden("#diagnostics-output"), await pressed()], [true, ["false", "false"]]);
    await opened.close();
});

test("a saved connection takes Enhanced collection up again for the saved agents, with no token left anywhere", async () => {
    const resumed = status({ ...upToDate, enhancedEnabled: true, enhancedState: "active", enhancedProviderIds: ["codex"],
                             enhancedRestartRequired: true });
    const was = status({ ...resumed, enhancedRestartRequired: false });
    const opened = await openService(was, { replies: {
        integration_save_configuration: { ok: was },
        integration_set_enhanced_enabled: { ok: resumed },
    } });
    const { page } = opened;
    const dialogs = answerDialogs(page);
    await page.click("#connection-replace");
    await page.click('[data-entry-mode="manual"]');
    await page.fill("#connection-token", TOKEN);
    await page.click("#connection-submit");
    await page.waitForFunction(() => document.getElementById("connection-feedback").textContent === "Connection configuration saved.");
    const calls = await opened.calls();
    const names = namesOf(calls);
    assert.ok(names.indexOf("integration_set_enhanced_enabled") > names.indexOf("integration_save_configuration"));
    assert.deepEqual(argsOf(calls, "integration_set_enhanced_enabled"), [{ enabled: true, providerIds: ["codex"] }]);
    assert.deepEqual(dialogs.map(([type]) => type), ["alert"]);

    const places = await page.evaluate(() => [document.documentElement.outerHTML,
        [...document.querySelectorAll("input")].map((input) => input.value).join("\n"),
        JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })].join("\n"));
    const log = JSON.stringify(logCalls(calls));
    assert.deepEqual([places.includes(TOKEN), log.includes(TOKEN)], [false, false]);
    await opened.close();

    const failing = await openService(was, { replies: {
        integration_save_configuration: { ok: was },
        integration_set_enhanced_enabled: { error: "Could not find a runnable Codex executable." },
    } });
    await failing.page.click("#connection-replace");
    await failing.page.click('[data-entry-mode="manual"]');
    await failing.page.fill("#connection-token", TOKEN);
    await failing.page.click("#connection-submit");
    await failing.page.waitForFunction(() =>
        document.getElementById("connection-feedback").textContent === "Could not find a runnable Codex executable.");
    assert.equal(await failing.page.getAttribute("#connection-feedback", "class"), "connection-feedback failed");
    assert.equal(await failing.page.isVisible("#connection-summary"), true, "the connection stays saved");
    await failing.close();
});

// The Service Integration section's Basic collection card: its status row, the per-agent switches and
// what a switch change sends, the times of the last collection and report, the diagnostics panel,
// and the Agents list carrying the earlier single switch over to per-agent selections as it loads.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { openSettings, openServiceSection, showSection, namesOf, argsOf, logCalls, scriptErrors, waitForCalls,
        freshIntegrationStatus, configuredIntegrationStatus, settle, held, rig } = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

const NOW = Date.parse("2026-03-01T12:00:00Z") / 1000;

const configured = configuredIntegrationStatus;

function status(overrides = {}) {
    return { ...configured, ...overrides };
}

const activeStatus = status({
    basicEnabled: true,
    basicProviderIds: ["codex"],
    basicState: "active",
    lastBasicCollectedAt: NOW - 90,
    lastBasicReportedAt: NOW - 7200,
});

const snapshotsAnswer = { snapshots: [{ providerId: "codex", status: "ok" }], errors: [] };


function openService(integration, options = {}) {
    return openServiceSection(browser(), NOW, integration, options);
}

function basicCard(page) {
    return page.evaluate(() => {
        const text = (id) => document.getElementById(id).textContent;
        return {
            badge: text("basic-badge"),
            body: !document.getElementById("basic-collection-body").hidden,
            dot: document.getElementById("basic-status-dot").className.replace("status-dot", "").trim(),
            status: text("basic-status-text"),
            description: text("basic-status-description"),
            times: text("basic-times"),
            tags: [...document.querySelectorAll(".collection-tag")].map((tag) => tag.textContent),
            agents: [...document.querySelectorAll("#basic-agent-switches .collection-agent")].map((row) => ({
                id: row.dataset.providerId,
                name: row.querySelector(".collection-agent-name").textContent,
                detail: row.querySelector(".collection-agent-detail").textContent,
                logo: new URL(row.querySelector("img").src).pathname,
                on: row.querySelector("input").checked,
                disabled: row.querySelector("input").disabled,
                dimmed: getComputedStyle(row).opacity === "0.55",
            })),
        };
    });
}

function diagnosticsView(page) {
    return page.evaluate(() => {
        const panel = document.getElementById("diagnostics-output");
        const button = document.getElementById("basic-diagnostics");
        return { shown: !panel.hidden, text: panel.textContent, pressed: button.getAttribute("aria-pressed") };
    });
}

const stateRows = [
    {
        name: "no saved connection asks for one, whatever the state says",
        status: { ...freshIntegrationStatus, basicState: "active" },
        view: { dot: "good", status: "Save a connection configuration first.",
                description: "Detected Agent usage and account metrics are being reported successfully.", times: "" },
    },
    {
        name: "configured with no agent chosen asks for one",
        status: status(),
        view: { dot: "idle", status: "Choose an Agent below to start basic collection.",
                description: "Report detected Agent usage, quota, account, subscription, and credit metrics.",
                times: "Last collected: Never · Last reported: Never" },
    },
    {
        name: "active reads its minutes and hours",
        status: activeStatus,
        view: { dot: "good", status: "Basic collection is active",
                description: "Detected Agent usage and account metrics are being reported successfully.",
                times: "Last collected: 1m · Last reported: 2h" },
    },
    {
        name: "retrying shows the stored error as it came and the hours past a day",
        status: status({ basicState: "retrying", lastBasicError: "HTTP 503 from the Data Endpoint",
                         lastBasicCollectedAt: NOW - 20, lastBasicReportedAt: NOW - 50 * 3600 }),
        view: { dot: "warning", status: "Basic collection is retrying", description: "HTTP 503 from the Data Endpoint",
                times: "Last collected: Just now · Last reported: 50h" },
    },
    {
        name: "starting, with a report time in the future read as just now",
        status: status({ basicState: "starting", lastBasicCollectedAt: NOW + 600, lastBasicReportedAt: 0 }),
        view: { dot: "idle", status: "Starting basic collection…",
                description: "Report detected Agent usage, quota, account, subscription, and credit metrics.",
                times: "Last collected: Just now · Last reported: Never" },
    },
    {
        name: "a state this page does not know reads Disabled",
        status: status({ basicState: "constructor" }),
        view: { dot: "idle", status: "Disabled",
                description: "Report detected Agent usage, quota, account, subscription, and credit metrics.",
                times: "Last collected: Never · Last reported: Never" },
    },
];
for (const row of stateRows) {
    test(`status row: ${row.name}`, async () => {
        const opened = await openService(row.status);
        const card = await basicCard(opened.page);
        assert.deepEqual({ dot: card.dot, status: card.status, description: card.description, times: card.times },
            row.view);
        assert.deepEqual(scriptErrors(opened), []);
        await opened.close();
    });
}

test("the card lists the detected collection agents with their switches, tags and the built-in pill", async () => {
    const opened = await openService(activeStatus);
    const { page } = opened;
    const card = await basicCard(page);
    assert.equal(card.badge, "Built into Kestrelon");
    assert.deepEqual(card.tags, ["Token Usage", "Rate Limits", "Account & Plan", "Credits"]);
    const detail = "Include this Agent in basic usage and account reporting.";
    assert.deepEqual(card.agents, [
        { id: "claude_code", name: "Claude Code", detail, logo: "/claude-code-logo.png", on: false, disabled: false,
          dimmed: false },
        { id: "codex", name: "Codex", detail, logo: "/codex-logo.png", on: true, disabled: false, dimmed: false },
    ], "Kiro is not installed and is not offered");
    assert.equal(await page.textContent("#enhanced-collection-card .badge"), "Not available in this build");
    await page.evaluate(() => document.getElementById("basic-collection-card").scrollIntoView());
    await rig.screenshot(page, "settings-basic-collection-active-en");

    await page.evaluate(() => KestrelonUI.setLanguage("simplifiedChinese"));
    const chinese = await basicCard(page);
    assert.deepEqual([chinese.badge, chinese.status, chinese.times, chinese.tags[0]],
        ["Kestrelon 内置", "基础采集已启用", "上次采集: 1m · 上次上报: 2h", "Token 用量"]);
    await page.evaluate(() => document.getElementById("basic-collection-card").scrollIntoView());
    await rig.screenshot(page, "settings-basic-collection-active-zh");
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

test("without a saved connection every switch is off-limits and dimmed; a build without the integration says so", async () => {
    const fresh = await openService(freshIntegrationStatus);
    const card = await basicCard(fresh.page);
    assert.equal(card.status, "Save a connection configuration first.");
    assert.deepEqual(card.agents.map((agent) => [agent.id, agent.disabled, agent.dimmed]),
        [["claude_code", true, true], ["codex", true, true]]);
    await fresh.close();

    const missing = await openService(null, { replies: {
        integration_status: { error: "integration_status is not available in this build yet." },
        integration_migrate_collection_controls: { error: "integration_migrate_collection_controls is not available in this build yet." },
    } });
    const absent = await basicCard(missing.page);
    assert.deepEqual([absent.badge, absent.body], ["Not available in this build", false]);
    await missing.page.waitForSelector("#agent-list .agent-row", { state: "attached" });
    assert.equal(await missing.page.$eval("#agent-list", (list) => list.classList.contains("failed")), false,
        "a build without the integration has nothing to carry over, which is no failure");
    await missing.close();
});

test("a switch turned on saves the selection, reports a fresh refresh of it and reloads; meanwhile everything is locked", async () => {
    const saving = held();
    const opened = await openService(activeStatus, { replies: {
        integration_set_collection_provider_ids: () => saving.reply(),
        "engine_request:snapshots.refresh": { ok: snapshotsAnswer },
        integration_report_basic: { ok: activeStatus },
    } });
    const { page } = opened;
    await page.click('#basic-agent-switches [data-provider-id="claude_code"] .switch');
    await waitForCalls(opened, "integration_set_collection_provider_ids");
    const locked = await basicCard(page);
    assert.deepEqual(locked.agents.map((agent) => [agent.id, agent.on, agent.disabled]),
        [["claude_code", true, true], ["codex", true, true]], "the clicked switch shows its new state, locked");
    assert.equal(await page.isDisabled("#agents-refresh"), true, "no detection while a change runs");
    // A second click while the first change runs changes nothing.
    await page.evaluate(() => {
        const input = document.querySelector('#basic-agent-switches [data-provider-id="codex"] input');
        input.disabled = false;
        input.click();
    });
    await settle(page);
    assert.equal(await page.isChecked('#basic-agent-switches [data-provider-id="codex"] input'), true);
    // Focus does not reload the status over the change.
    const loadsBefore = argsOf(await opened.calls(), "integration_status").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.equal(argsOf(await opened.calls(), "integration_status").length, loadsBefore);

    const saved = status({ ...activeStatus, basicProviderIds: ["codex", "claude_code"] });
    await opened.reply("integration_status", { ok: saved });
    saving.release({ ok: saved });
    await waitForCalls(opened, "integration_status", loadsBefore + 1);
    await settle(page);
    const calls = await opened.calls();
    assert.deepEqual(argsOf(calls, "integration_set_collection_provider_ids"),
        [{ kind: "basic", providerIds: ["codex", "claude_code"] }]);
    const afterSave = namesOf(calls).slice(namesOf(calls).indexOf("integration_set_collection_provider_ids"))
        .filter((name) => name.startsWith("integration_") || name.startsWith("engine_request:snapshots"));
    assert.deepEqual(afterSave, ["integration_set_collection_provider_ids", "engine_request:snapshots.refresh",
        "integration_report_basic", "integration_status"]);
    assert.deepEqual(argsOf(calls, "engine_request:snapshots.refresh"),
        [{ method: "snapshots.refresh", params: { providerIds: ["codex", "claude_code"], instanceId: "default" } }]);
    assert.deepEqual(argsOf(calls, "integration_report_basic"), [{ usage: snapshotsAnswer }]);
    const after = await basicCard(page);
    assert.deepEqual(after.agents.map((agent) => [agent.id, agent.on, agent.disabled]),
        [["claude_code", true, false], ["codex", true, false]]);
    assert.equal(await page.isDisabled("#agents-refresh"), false);
    assert.deepEqual(logCalls(calls).filter((entry) => entry.category === "collection"), []);
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

test("switching the last agent off saves the empty selection and sends no report", async () => {
    const off = status({ basicProviderIds: [], basicState: "disabled" });
    const opened = await openService(activeStatus, { replies: {
        integration_set_collection_provider_ids: { ok: off },
    } });
    const { page } = opened;
    await opened.reply("integration_status", { ok: off });
    await page.click('#basic-agent-switches [data-provider-id="codex"] .switch');
    await waitForCalls(opened, "integration_status", 3);
    await settle(page);
    const calls = await opened.calls();
    assert.deepEqual(argsOf(calls, "integration_set_collection_provider_ids"), [{ kind: "basic", providerIds: [] }]);
    assert.deepEqual(argsOf(calls, "engine_request:snapshots.refresh"), []);
    assert.deepEqual(argsOf(calls, "integration_report_basic"), []);
    assert.equal((await basicCard(page)).status, "Choose an Agent below to start basic collection.");
    await opened.close();
});

const failureRows = [
    {
        name: "a refused selection",
        replies: { integration_set_collection_provider_ids: { error: "Save a connection configuration first." } },
        text: "Save a connection configuration first.",
    },
    {
        name: "a failed refresh of the new selection",
        replies: {
            integration_set_collection_provider_ids: { ok: activeStatus },
            "engine_request:snapshots.refresh": { error: "Kestrelon Engine lock was poisoned." },
        },
        text: "Kestrelon Engine lock was poisoned.",
        reported: false,
    },
    {
        name: "a failed first report",
        replies: {
            integration_set_collection_provider_ids: { ok: activeStatus },
            "engine_request:snapshots.refresh": { ok: snapshotsAnswer },
            integration_report_basic: { error: "Basic collection task failed: stopped" },
        },
        text: "Basic collection task failed: stopped",
        reported: true,
    },
];
for (const row of failureRows) {
    test(`switch failure: ${row.name} is logged, shown in the connection line and followed by a reload`, async () => {
        const opened = await openService(activeStatus, { replies: row.replies });
        const { page } = opened;
        await page.click('#basic-agent-switches [data-provider-id="claude_code"] .switch');
        await waitForCalls(opened, "integration_status", 3);
        await page.waitForFunction((text) => document.getElementById("connection-feedback").textContent === text,
            row.text);
        const calls = await opened.calls();
        assert.deepEqual(logCalls(calls).filter((entry) => entry.category === "collection"), [{
            level: "ERROR", category: "collection", message: "Agent collection selection update failed",
            fields: { kind: "basic", providerId: "claude_code", error: row.text },
        }]);
        assert.equal(await page.getAttribute("#connection-feedback", "class"), "connection-feedback failed");
        if (row.reported !== undefined) {
            assert.equal(argsOf(calls, "integration_report_basic").length, row.reported ? 1 : 0);
        }
        // The reloaded status is what was stored: Claude Code is off again and nothing is locked.
        const card = await basicCard(page);
        assert.deepEqual(card.agents.map((agent) => [agent.id, agent.on, agent.disabled]),
            [["claude_code", false, false], ["codex", true, false]]);
        await opened.close();
    });
}

test("the diagnostics panel loads the report, keeps only the latest answer, and hides on a second press, another section or closing", async () => {
    const first = held();
    const report = [
        "Kestrelon Basic Collection Diagnostics",
        "Platform: linux",
        "Configured: true",
        "Endpoint: https://ingest.velmora.example/v1/metrics",
        "State: active",
    ].join("\n");
    const opened = await openService(activeStatus, { replies: {
        integration_diagnostics: (args, call) => (call === 1 ? first.reply() : { ok: report }),
    } });
    const { page } = opened;
    assert.deepEqual(await diagnosticsView(page), { shown: false, text: "", pressed: "false" });
    await page.click("#basic-diagnostics");
    assert.deepEqual(await diagnosticsView(page), { shown: true, text: "Loading diagnostics...", pressed: "true" });
    await page.click("#basic-diagnostics");
    assert.deepEqual(await diagnosticsView(page), { shown: false, text: "", pressed: "false" });
    await page.click("#basic-diagnostics");
    await page.waitForFunction(() => document.getElementById("diagnostics-output").textContent.startsWith("Kestrelon"));
    // The first request answers last: its report is no longer asked for.
    first.release({ ok: "an answer to a request nobody waits for" });
    await settle(page);
    assert.deepEqual(await diagnosticsView(page), { shown: true, text: report, pressed: "true" });
    assert.deepEqual(argsOf(await opened.calls(), "integration_diagnostics"), [{ kind: "basic" }, { kind: "basic" }]);
    const style = await page.$eval("#diagnostics-output", (panel) => {
        const computed = getComputedStyle(panel);
        return [computed.fontSize, computed.whiteSpace, computed.minHeight];
    });
    assert.deepEqual(style, ["11px", "pre-wrap", "120px"]);
    await page.evaluate(() => document.getElementById("diagnostics-output").scrollIntoView());
    await rig.screenshot(page, "settings-basic-diagnostics-en");

    await showSection(page, "general");
    await showSection(page, "service");
    assert.deepEqual(await diagnosticsView(page), { shown: false, text: "", pressed: "false" });
    await page.click("#basic-diagnostics");
    await page.waitForFunction(() => document.getElementById("diagnostics-output").textContent.startsWith("Kestrelon"));
    await page.click("#section-service .close-button");
    await waitForCalls(opened, "hide_auxiliary_window");
    assert.deepEqual(await diagnosticsView(page), { shown: false, text: "", pressed: "false" }, "closing hides it too");
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

test("a failed diagnostics request shows its text in the panel", async () => {
    const opened = await openService(activeStatus, { replies: {
        integration_diagnostics: { error: "Kestrelon snapshot diagnostics lock was poisoned." },
    } });
    await opened.page.click("#basic-diagnostics");
    await opened.page.waitForFunction(() =>
        document.getElementById("diagnostics-output").textContent === "Kestrelon snapshot diagnostics lock was poisoned.");
    await opened.close();
});

test("the Agents list carries the collection agents over before drawing, and shows the failure in its place", async () => {
    const migrated = status({ basicEnabled: true, basicProviderIds: ["claude_code"], basicState: "starting" });
    // Start-up loads the status, then the agent list; the section is never shown, so the card shows
    // the migration's answer.
    const opened = await openSettings(browser(), { replies: {
        integration_migrate_collection_controls: { ok: migrated },
    } });
    const { page } = opened;
    const calls = await opened.calls();
    const migrations = argsOf(calls, "integration_migrate_collection_controls");
    assert.deepEqual(migrations[0], { providerIds: ["claude_code", "codex"] }, "the available collection agents in list order");
    const names = namesOf(calls);
    assert.ok(names.indexOf("integration_migrate_collection_controls") > names.indexOf("engine_request:providers.list"));
    // Its answer is the status the card shows.
    const card = await basicCard(page);
    assert.equal(card.status, "Starting basic collection…");
    assert.deepEqual(card.agents.map((agent) => [agent.id, agent.on]), [["claude_code", true], ["codex", false]]);
    await opened.close();

    const failing = await openSettings(browser(), { replies: {
        integration_migrate_collection_controls: { error: "Service Integration state lock was poisoned." },
    } });
    await showSection(failing.page, "agents");
    await failing.page.waitForSelector("#agent-list.failed");
    assert.equal(await failing.page.textContent("#agent-list"), "Service Integration state lock was poisoned.",
        "the failure takes the list's place");
    assert.equal(await failing.page.$$eval("#agent-list .agent-row", (rows) => rows.length), 0);
    assert.deepEqual(await failing.page.evaluate(() => [localStorage.getItem("panelProviders"),
        localStorage.getItem("quotaIndicatorProviders")]), [null, null], "nothing is stored");
    await failing.close();

    const none = await openSettings(browser(), { replies: {
        "engine_request:providers.list": { ok: { providers: [] } },
    } });
    await showSection(none.page, "agents");
    await settle(none.page);
    assert.deepEqual(argsOf(await none.calls(), "integration_migrate_collection_controls"), [],
        "no collection agent, nothing to carry over");
    await none.close();
});

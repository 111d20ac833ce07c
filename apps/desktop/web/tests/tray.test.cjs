// The tray panel page against the fake bridge: what it draws from the engine's answers, what it
// asks the shell, and when (its timers run on the rig's clock).
"use strict";

const { test, describe } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");

const agents = rig.fixture("tray-agents.json");
const START = "2026-03-01T12:00:00Z";
const NOW = Date.parse(START) / 1000;
const NOT_AVAILABLE = (name) => ({ error: `${name} is not available in this build yet.` });

const browser = rig.sharedBrowser();

function snapshot(id, changes = {}) {
    return { ...structuredClone(agents.snapshots[id]), ...changes };
}

function snapshotsOf(ids) {
    return ids.map((id) => snapshot(id));
}

// Replies of a shell whose engine lists the fixture's providers and answers `snapshots` (a list, or
// a function of the requested ids) to both snapshot methods.
function replies({ descriptors = agents.descriptors, snapshots = [], extra = {} } = {}) {
    const answer = (args) => {
        const list = typeof snapshots === "function" ? snapshots(args.params.providerIds) : snapshots;
        return { ok: { snapshots: list, errors: [] } };
    };
    return {
        "engine_request:initialize": { ok: { protocolVersion: 1 } },
        "engine_request:providers.list": { ok: { providers: descriptors } },
        "engine_request:snapshots.refresh": answer,
        "engine_request:snapshots.read": answer,
        resize_tray_panel: { ok: null },
        update_tray_indicator: { ok: null },
        app_update_status: NOT_AVAILABLE("app_update_status"),
        ...extra,
    };
}

async function openTray(options = {}) {
    const opened = await rig.openPage(browser(), {
        file: "tray.html",
        timezoneId: "UTC",
        viewport: { width: 406, height: 640 },
        clock: { time: START },
        ...options,
        replies: options.replies || replies(),
    });
    await settle(opened.page);
    return opened;
}

// Lets pending bridge answers and their follow-ups run without moving the clock much (one frame,
// so that a requested resize is sent).
async function settle(page) {
    for (let i = 0; i < 4; i++) {
        await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
        await page.clock.runFor(20);
    }
}

async function waitForRender(page) {
    await page.waitForFunction(() => !document.getElementById("tray-popover").classList.contains("connecting"),
        null, { polling: 50, timeout: 5000 });
}

const engineCalls = (calls, method) => calls.filter((call) => call.name === "engine_request" && call.args.method === method);
const named = (calls, name) => calls.filter((call) => call.name === name);
const snapshotCalls = (calls) =>
    calls.filter((call) => call.name === "engine_request" && call.args.method.startsWith("snapshots."));

async function view(page) {
    return page.evaluate(() => ({
        summary: document.getElementById("agent-summary").textContent.trim(),
        degraded: document.getElementById("agent-summary").classList.contains("degraded"),
        cards: [...document.querySelectorAll("#agent-cards .agent-card")].map((card) => card.dataset.provider),
        names: [...document.querySelectorAll("#agent-cards .agent-name")].map((name) => name.textContent),
        cardsHidden: document.getElementById("agent-cards").hidden,
        message: document.getElementById("empty-state").hidden ? null : document.getElementById("empty-message").textContent,
        error: document.getElementById("empty-state").classList.contains("error"),
        footer: document.getElementById("last-updated").textContent,
        retry: !document.getElementById("retry-refresh").hidden,
        scrolling: document.getElementById("agent-cards").classList.contains("scrolling"),
    }));
}

function storage(panel, badge = panel) {
    return { panelProviders: JSON.stringify(panel), quotaIndicatorProviders: JSON.stringify(badge) };
}

describe("what the panel draws", () => {
    const five = ["codex", "claude_code", "kiro", "workbuddy", "qwenwork-cn"];
    const rows = [
        {
            name: "no providers",
            descriptors: [],
            snapshots: [],
            expect: { summary: "0 agents", cards: [], message: "Choose agents to show in Settings.",
                footer: "Waiting for agent data" },
            zh: { summary: "0 个 Agent", message: "请在设置中选择要显示的 Agent。" },
        },
        {
            name: "one provider",
            storage: storage(["codex"]),
            snapshots: snapshotsOf(["codex"]),
            expect: { summary: "1 agent", cards: ["codex"], message: null, footer: "Refreshed 12:00:00" },
            zh: { summary: "1 个 Agent", footer: "刷新于 12:00:00" },
        },
        {
            name: "five providers in the stored order",
            storage: storage(five),
            // The engine answers in its own order; the cards follow the stored one.
            snapshots: snapshotsOf(["claude_code", "codex", "kiro", "qwenwork-cn", "workbuddy"]),
            expect: { summary: "5 agents", degraded: true, cards: five, message: null, footer: "Refreshed 12:00:00",
                scrolling: true },
            zh: { summary: "5 个 Agent" },
        },
        {
            name: "one provider's snapshot failed",
            storage: storage(["codex", "claude_code"]),
            snapshots: snapshotsOf(["claude_code"]),
            expect: { summary: "1 agent", cards: ["claude_code"], footer: "Refreshed 11:59:50" },
        },
        {
            name: "every selected snapshot failed",
            storage: storage(["codex", "claude_code"]),
            snapshots: [],
            expect: { summary: "0 agents", cards: [], message: "Selected agent data is temporarily unavailable.",
                footer: "Waiting for agent data" },
            zh: { message: "暂时无法读取所选 Agent 的数据。" },
        },
        {
            name: "only unknown ids selected",
            storage: storage(["gemini"]),
            snapshots: [],
            expect: { cards: [], message: "Choose agents to show in Settings." },
        },
        {
            name: "stale token data",
            storage: storage(["codex"]),
            snapshots: [snapshot("codex", { tokenUsageStatus: { available: false, lastSuccessAt: NOW - 7200 } })],
            expect: { cards: ["codex"] },
            text: /Token data is out of date/,
            zhText: /Token 数据已过期/,
        },
        {
            name: "long, right-to-left and emoji names",
            storage: storage(["codex", "kiro", "workbuddy"]),
            snapshots: [
                snapshot("codex", { displayName: "C".repeat(200) }),
                snapshot("kiro", { displayName: "وكيل البرمجة الذكي" }),
                snapshot("workbuddy", { displayName: "Work 🤖🚀 Buddy 👩🏽‍💻" }),
            ],
            expect: { cards: ["codex", "kiro", "workbuddy"], names: ["C".repeat(200), "وكيل البرمجة الذكي", "Work 🤖🚀 Buddy 👩🏽‍💻"],
                scrolling: true },
        },
        {
            name: "mistyped and out-of-range fields",
            storage: storage(["codex", "kiro"]),
            snapshots: [
                snapshot("codex", { collectedAt: 1e300, displayName: 42, quotas: { value: [{ role: "primary",
                    remainingPercent: "80", durationMinutes: 300, resetsAt: 1e300 }] }, warnings: null }),
                snapshot("kiro", { collectedAt: "yesterday", tokenUsage: { value: { lifetime: 1e308, daily: "none" } } }),
            ],
            expect: { cards: ["codex", "kiro"], footer: "Waiting for agent data", error: false },
        },
        {
            name: "mark-up in names and warnings",
            storage: storage(["codex"]),
            snapshots: [snapshot("codex", {
                displayName: "<img src=x id=injected>Codex & \"co\"",
                warnings: ["<script>window.injected = 1</script> failed"],
            })],
            expect: { cards: ["codex"], names: ["<img src=x id=injected>Codex & \"co\""], degraded: true },
        },
    ];

    const textual = new Set(["summary", "message", "footer"]);
    for (const row of rows) {
        test(row.name, async () => {
            for (const language of ["english", "simplifiedChinese"]) {
                const { page, calls, errors, close } = await openTray({
                    storage: { ...(row.storage || {}), appLanguage: language },
                    replies: replies({ descriptors: row.descriptors, snapshots: row.snapshots }),
                });
                await waitForRender(page);
                await settle(page);
                const seen = await view(page);
                // Texts are checked in Chinese where the row gives them; the rest in both languages.
                const expected = language === "english" ? row.expect : {
                    ...Object.fromEntries(Object.entries(row.expect).filter(([key]) => !textual.has(key))),
                    ...(row.zh || {}),
                };
                for (const [key, value] of Object.entries(expected)) {
                    assert.deepEqual(seen[key], value, `${language} ${key}`);
                }
                const text = await page.textContent("#agent-cards");
                const pattern = language === "english" ? row.text : row.zhText;
                if (pattern) {
                    assert.match(text, pattern);
                }
                assert.equal(await page.evaluate(() => document.querySelector("#injected, script:not([src])") === null
                    && window.injected === undefined), true, "text is never mark-up");
                // No card is wider than the panel, whatever its name.
                assert.equal(await page.evaluate(() => [...document.querySelectorAll(".agent-card")]
                    .every((card) => card.scrollWidth <= card.clientWidth)), true, "no card overflows");
                if (row.expect.cards.length === 0 && row.storage === undefined) {
                    assert.equal(snapshotCalls(await calls()).length, 0);
                }
                assert.deepEqual(errors(), []);
                await rig.screenshot(page, `tray-${row.name.replace(/[^a-z0-9]+/gi, "-")}-${language === "english" ? "en" : "zh"}`);
                await close();
            }
        });
    }
});

describe("the engine calls", () => {
    test("start-up initializes the engine as the Linux tray, then lists providers and refreshes the selection", async () => {
        const { page, calls, close } = await openTray({
            storage: storage(["codex", "claude_code"], ["claude_code", "codex", "kiro", "", "kiro"]),
            replies: replies({ snapshots: snapshotsOf(["codex", "claude_code", "kiro"]) }),
        });
        await waitForRender(page);
        const made = await calls();
        const engine = made.filter((call) => call.name === "engine_request").map((call) => call.args);
        assert.deepEqual(engine.slice(0, 3), [
            { method: "initialize", params: { protocolVersion: 1, clientName: "Kestrelon Linux Tray", clientVersion: "0.1.29" } },
            { method: "providers.list", params: null },
            { method: "snapshots.refresh", params: {
                providerIds: ["codex", "claude_code", "kiro"], instanceId: "default", force: false,
                quotaRefreshIntervalSeconds: 60 } },
        ]);
        // A provider chosen only for the badge is fetched but gets no card.
        assert.deepEqual((await view(page)).cards, ["codex", "claude_code"]);
        assert.ok(named(made, "platform_capabilities").length === 1 && named(made, "desktop_app_info").length === 1);
        await close();
    });

    test("the first provider list seeds both selections once, and a stored empty choice is kept", async () => {
        const { page, calls, reply, close } = await openTray({ replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        const stored = () => page.evaluate(() => [localStorage.getItem("panelProviders"), localStorage.getItem("quotaIndicatorProviders")]);
        assert.deepEqual(await stored(), ['["claude_code","codex","kiro","workbuddy"]', '["claude_code","codex","workbuddy"]']);

        // Later lists never overwrite them, even when the available agents change.
        await reply("engine_request:providers.list", { ok: { providers: [{ id: "codex", available: true, capabilities: [] }] } });
        await page.click("#refresh");
        await settle(page);
        assert.equal(engineCalls(await calls(), "providers.list").length, 2);
        assert.deepEqual(await stored(), ['["claude_code","codex","kiro","workbuddy"]', '["claude_code","codex","workbuddy"]']);
        await close();

        const empty = await openTray({ storage: storage([], []) });
        await waitForRender(empty.page);
        assert.deepEqual(await empty.page.evaluate(() => localStorage.getItem("panelProviders")), "[]");
        assert.equal(snapshotCalls(await empty.calls()).length, 0);
        const seen = await view(empty.page);
        assert.equal(seen.message, "Choose agents to show in Settings.");
        assert.equal(seen.footer, "Waiting for agent data");
        await empty.close();
    });

    test("a refresh asked for while one runs is dropped, not queued", async () => {
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        const { page, calls, close } = await openTray({
            storage: storage(["codex"]),
            replies: replies({ extra: {
                "engine_request:snapshots.refresh": async () => {
                    await held;
                    return { ok: { snapshots: snapshotsOf(["codex"]), errors: [] } };
                },
            } }),
        });
        assert.equal(await page.isDisabled("#refresh"), true, "the button is busy while the first refresh runs");
        await page.evaluate(() => {
            window.dispatchEvent(new Event("focus"));
            document.getElementById("refresh").disabled = false;
            document.getElementById("refresh").click();
        });
        await page.clock.runFor(31000);  // a timer tick as well
        await settle(page);
        assert.equal(snapshotCalls(await calls()).length, 1);
        release();
        await settle(page);
        await waitForRender(page);
        assert.deepEqual((await view(page)).cards, ["codex"]);
        assert.equal(await page.isDisabled("#refresh"), false);
        await page.click("#refresh");
        await settle(page);
        const refreshes = snapshotCalls(await calls());
        assert.equal(refreshes.length, 2);
        assert.equal(refreshes[1].args.params.force, true, "the button forces");
        await close();
    });

    test("a failed refresh clears the cards and the badge and shows the failure with a retry link", async () => {
        const { page, calls, reply, close } = await openTray({
            storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]) }),
        });
        await waitForRender(page);
        const tray = (made) => named(made, "update_tray_indicator").at(-1).args;
        const before = tray(await calls());
        assert.equal(before.tooltip, "Kestrelon\nCodex · 5h · 80%\nCodex · W · 25%");
        assert.equal(before.badge.rgba.length, 16384);

        await reply("engine_request:snapshots.refresh", { error: "engine bridge is unavailable: the engine lock is broken" });
        await page.click("#refresh");
        await settle(page);
        const seen = await view(page);
        assert.deepEqual(seen.cards, []);
        assert.equal(seen.message, "engine bridge is unavailable: the engine lock is broken");
        assert.equal(seen.error, true);
        assert.equal(seen.retry, true);
        assert.equal(seen.footer, "Refreshed 12:00:00", "the footer keeps the time of the data it last showed");
        assert.deepEqual(tray(await calls()), { tooltip: "Kestrelon", badge: null, title: null });
        await rig.screenshot(page, "tray-failed-refresh-en");

        // The retry link forces a refresh, and success leaves the error view.
        await reply("engine_request:snapshots.refresh", { ok: { snapshots: snapshotsOf(["codex"]), errors: [] } });
        await page.click("#retry-refresh");
        await settle(page);
        const again = await view(page);
        assert.deepEqual(again.cards, ["codex"]);
        assert.equal(again.error, false);
        assert.equal(again.retry, false);
        assert.equal(snapshotCalls(await calls()).at(-1).args.params.force, true);
        await close();
    });

    test("a failed start-up shows its text and the timers still refresh later", async () => {
        const { page, calls, reply, close } = await openTray({
            storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]), extra: {
                "engine_request:initialize": { error: "Protocol 1 is unsupported; engine supports 2 through 2" },
            } }),
        });
        await waitForRender(page);
        let seen = await view(page);
        assert.equal(seen.message, "Protocol 1 is unsupported; engine supports 2 through 2");
        assert.equal(seen.retry, true);
        assert.equal(snapshotCalls(await calls()).length, 0);
        await reply("engine_request:initialize", { ok: {} });
        await page.clock.runFor(30000);
        await settle(page);
        seen = await view(page);
        assert.deepEqual(seen.cards, ["codex"]);
        assert.equal(engineCalls(await calls(), "initialize").length, 1, "start-up is not repeated");
        await close();
    });
});

describe("the refresh schedule", () => {
    async function refreshTimes(page, calls, fromCount) {
        return snapshotCalls(await calls()).slice(fromCount).map((call) => call.args.params);
    }

    test("the background interval is the stored one held to 30..60 seconds", async () => {
        const rows = [
            { stored: undefined, period: 30 },
            { stored: "15", period: 30 },
            { stored: "abc", period: 30 },
            { stored: "60", period: 60 },
            { stored: "300", period: 60 },
        ];
        for (const row of rows) {
            const extra = row.stored === undefined ? {} : { refreshInterval: row.stored };
            const { page, calls, close } = await openTray({ storage: { ...storage(["codex"]), ...extra },
                replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
            await waitForRender(page);
            const first = snapshotCalls(await calls()).length;
            // openTray's settling already moved the clock by a few frames.
            await page.clock.runFor(row.period * 1000 - 300);
            await settle(page);
            assert.equal(snapshotCalls(await calls()).length, first, `${row.stored}: not before ${row.period} s`);
            await page.clock.runFor(400);
            await settle(page);
            const ticks = await refreshTimes(page, calls, first);
            assert.equal(ticks.length, 1, `${row.stored}: one tick at ${row.period} s: ${JSON.stringify(ticks)}`);
            assert.deepEqual([ticks[0].force, ticks[0].quotaRefreshIntervalSeconds], [false, 60]);
            await close();
        }
    });

    test("focus refreshes at once and every 30 s while shown; blur goes back to the background period", async () => {
        const { page, calls, close } = await openTray({ storage: { ...storage(["codex"]), refreshInterval: "300" },
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        const first = snapshotCalls(await calls()).length;
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await settle(page);
        await page.clock.runFor(30000);
        await settle(page);
        let ticks = await refreshTimes(page, calls, first);
        assert.deepEqual(ticks.map((tick) => [tick.force, tick.quotaRefreshIntervalSeconds]), [[false, 30], [false, 30]]);
        assert.equal(named(await calls(), "app_update_status").length, 2, "focus reads the update status again");

        await page.evaluate(() => window.dispatchEvent(new Event("blur")));
        await page.clock.runFor(59000);
        await settle(page);
        assert.equal((await refreshTimes(page, calls, first)).length, 2);
        await page.clock.runFor(1100);
        await settle(page);
        ticks = await refreshTimes(page, calls, first);
        assert.deepEqual(ticks.slice(2).map((tick) => [tick.force, tick.quotaRefreshIntervalSeconds]), [[false, 60]]);
        await close();
    });

    test("a focus 40 s after a 60 s tick gives plain refreshes; only a real gap forces one", async () => {
        const { page, calls, close } = await openTray({ storage: { ...storage(["codex"]), refreshInterval: "60" },
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        const first = snapshotCalls(await calls()).length;
        await page.clock.runFor(60000);
        await settle(page);
        await page.clock.runFor(40000);
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await settle(page);
        await page.clock.runFor(30000);
        await settle(page);
        let ticks = await refreshTimes(page, calls, first);
        assert.deepEqual(ticks.map((tick) => tick.force), [false, false, false], "tick, focus, first tick after focus");

        // The machine sleeps for five minutes: the overdue tick fires once on waking, forced.
        await page.clock.fastForward(5 * 60 * 1000);
        await settle(page);
        ticks = await refreshTimes(page, calls, first);
        assert.deepEqual(ticks.slice(3).map((tick) => tick.force), [true]);
        // and the next one is on time again.
        await page.clock.runFor(30000);
        await settle(page);
        ticks = await refreshTimes(page, calls, first);
        assert.deepEqual(ticks.slice(4).map((tick) => tick.force), [false]);
        await close();
    });

    test("a plain refresh runs 200 ms after the earliest future Claude reset", async () => {
        const claude = (resets) => snapshot("claude_code", { quotas: { value: resets.map((resetsAt, i) => ({
            id: `w${i}`, role: i === 0 ? "primary" : "secondary", remainingPercent: 50, resetsAt, durationMinutes: 300 })) } });
        const rows = [
            { name: "two future resets", resets: [NOW + 20, NOW + 25], refreshAt: 20200 },
            { name: "a reset already passed", resets: [NOW - 5], refreshAt: null },
            { name: "a reset forty days ahead", resets: [NOW + 40 * 86400], refreshAt: null },
        ];
        for (const row of rows) {
            const { page, calls, close } = await openTray({ storage: storage(["claude_code"]),
                replies: replies({ snapshots: () => [claude(row.resets)] }) });
            await waitForRender(page);
            const first = snapshotCalls(await calls()).length;
            const probeAt = row.refreshAt === null ? 20000 : row.refreshAt - 100;
            await page.clock.runFor(probeAt - 100);
            await settle(page);
            assert.equal(snapshotCalls(await calls()).length, first, `${row.name}: nothing early`);
            if (row.refreshAt !== null) {
                await page.clock.runFor(200);
                await settle(page);
                const after = snapshotCalls(await calls()).slice(first);
                assert.equal(after.length, 1, row.name);
                assert.equal(after[0].args.method, "snapshots.refresh");
                assert.equal(after[0].args.params.force, false);
            }
            await close();
        }
    });
});

describe("preferences and updates", () => {
    test("a language change in another window re-renders through one snapshots.read", async () => {
        const { page, calls, open, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        const first = snapshotCalls(await calls()).length;
        const other = await open("settings.html");
        await other.page.evaluate(() => localStorage.setItem("appLanguage", "simplifiedChinese"));
        await page.waitForFunction(() => document.getElementById("agent-summary").textContent.includes("个"),
            null, { polling: 50, timeout: 5000 });
        await settle(page);
        const after = snapshotCalls(await calls()).slice(first);
        assert.deepEqual(after.map((call) => call.args.method), ["snapshots.read"]);
        const seen = await view(page);
        assert.equal(seen.summary, "1 个 Agent");
        assert.equal(seen.footer, "刷新于 12:00:00");
        assert.equal(await page.getAttribute("#refresh", "title"), "刷新");
        await rig.screenshot(page, "tray-language-change-zh");
        await close();
    });

    test("badge settings changed elsewhere send the indicator again from the first frame", async () => {
        const { page, calls, open, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        await page.clock.runFor(5000);
        await settle(page);
        const sent = () => calls().then((made) => named(made, "update_tray_indicator").map((call) => call.args));
        assert.equal((await sent()).length, 2, "after the refresh, and one rotation step");
        const other = await open("settings.html");
        await other.page.evaluate(() => localStorage.setItem("showQuotaBadge", "false"));
        await page.waitForFunction(() => true);
        await settle(page);
        const last = (await sent()).at(-1);
        assert.equal(last.badge, null);
        assert.equal(last.tooltip, "Kestrelon\nCodex · 5h · 80%\nCodex · W · 25%");
        assert.equal(snapshotCalls(await calls()).length, 1, "no refresh for a badge setting");
        await close();
    });

    test("the update button stays hidden while the updater is not in this build", async () => {
        const { page, calls, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        assert.equal(await page.isHidden("#install-update"), true);
        assert.equal(await page.isHidden("#app-update-error"), true);
        assert.equal(named(await calls(), "app_update_status").length, 1);
        await close();
    });

    test("an update event arriving while a status read is in flight wins over the read", async () => {
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        const { page, emit, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]), extra: {
                app_update_status: async () => {
                    await held;
                    return { ok: { state: "idle" } };
                },
            } }) });
        await waitForRender(page);
        assert.equal(await emit("app-update-status", { state: "update_available", latestVersion: "0.2.0" }), 1);
        release();
        await settle(page);
        assert.equal(await page.isVisible("#install-update"), true);
        assert.equal(await page.getAttribute("#install-update", "title"), "Update to 0.2.0");
        await rig.screenshot(page, "tray-update-available-en");
        await close();
    });

    test("the update button keeps the version in its title when the page's texts are applied after the status", async () => {
        // An early status answer can land before the shared script's first pass over the marked
        // texts (and a storage notice runs that pass again): the pass must not put back "Update
        // available".
        const { page, emit, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        await emit("app-update-status", { state: "update_available", latestVersion: "0.2.0" });
        await page.evaluate(() => KestrelonUI.applyLanguage());
        assert.equal(await page.getAttribute("#install-update", "title"), "Update to 0.2.0");
        assert.equal(await page.getAttribute("#install-update", "aria-label"), "Update to 0.2.0");
        await close();
    });

    test("a failed install shows its text under the footer", async () => {
        const { page, emit, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]), extra: {
                app_update_install: { error: "signature check failed" },
            } }) });
        await waitForRender(page);
        await emit("app-update-status", { state: "update_available", latestVersion: "0.2.0" });
        await page.click("#install-update");
        await settle(page);
        assert.equal(await page.textContent("#app-update-error"), "signature check failed");
        assert.equal(await page.isHidden("#install-update"), true);
        await close();
    });
});

describe("panel size", () => {
    test("the panel asks for its content height once per change", async () => {
        const { page, calls, reply, close } = await openTray({ storage: storage(["codex"]),
            replies: replies({ snapshots: snapshotsOf(["codex"]) }) });
        await waitForRender(page);
        await settle(page);
        const heights = async () => named(await calls(), "resize_tray_panel").map((call) => call.args.height);
        const height = await page.evaluate(() => Math.ceil(document.getElementById("tray-popover").getBoundingClientRect().height));
        assert.equal((await heights()).at(-1), height);
        const count = (await heights()).length;
        await page.click("#refresh");
        await settle(page);
        assert.equal((await heights()).length, count, "the same height is not sent again");

        await reply("engine_request:snapshots.refresh", { ok: { snapshots: snapshotsOf(["codex", "claude_code"]), errors: [] } });
        await page.evaluate(() => localStorage.setItem("panelProviders", '["codex","claude_code"]'));
        await page.click("#refresh");
        await settle(page);
        const taller = await page.evaluate(() => Math.ceil(document.getElementById("tray-popover").getBoundingClientRect().height));
        assert.ok(taller > height);
        assert.equal((await heights()).at(-1), taller);
        await close();
    });

    test("three cards show the first two and scroll; two cards do not", async () => {
        for (const [ids, scrolls] of [[["kiro", "qwenwork-cn", "workbuddy"], true], [["kiro", "qwenwork-cn"], false]]) {
            const { page, close } = await openTray({ storage: storage(ids), replies: replies({ snapshots: snapshotsOf(ids) }) });
            await waitForRender(page);
            const box = await page.evaluate(() => {
                const list = document.getElementById("agent-cards");
                const cards = [...list.children].map((card) => card.getBoundingClientRect());
                const area = list.getBoundingClientRect();
                return { scrolls: list.scrollHeight > list.clientHeight, scrolling: list.classList.contains("scrolling"), areaBottom: area.bottom,
                    secondBottom: cards[1].bottom, thirdTop: cards[2] ? cards[2].top : null };
            });
            assert.equal(box.scrolls, scrolls, `${ids.join()}: ${JSON.stringify(box)}`);
            assert.equal(box.scrolling, scrolls);
            if (scrolls) {
                assert.ok(Math.abs(box.secondBottom - box.areaBottom) <= 1 && box.thirdTop >= box.areaBottom - 0.5,
                JSON.stringify(box));
            }
            await close();
        }
    });
});

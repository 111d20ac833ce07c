// The token-history window: loading, the sidebar's weeks and months, failures, the account block and
// the window's keys and drag.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");
const { snapshotsAnswer, historyRecord, days, openHistory, activate, texts } = require("./history-support.cjs");

const browser = rig.sharedBrowser();

const visibleArea = (page) => page.evaluate(() =>
    ["loading", "empty", "error", "content"].filter((name) => !document.getElementById(`history-${name}`).hidden));

async function openWith(daily, options = {}) {
    const opened = await openHistory(browser(), {
        ...options,
        replies: { "engine_request:snapshots.read": snapshotsAnswer(daily), ...(options.replies || {}) },
    });
    await activate(opened.page);
    return opened;
}

// The week table as [date, tokens] rows.
const weekRows = (page) => page.$$eval(".week-table tbody tr", (rows) =>
    rows.map((row) => [row.dataset.day, row.lastElementChild.textContent]));

const periodCards = (page) => page.$$eval(".period-card", (cards) => cards.map((card) => ({
    title: card.querySelector(".period-title").textContent,
    total: card.querySelector(".period-total").textContent,
    change: card.querySelector(".period-change").textContent,
    hint: card.querySelector(".period-change").title,
    accessory: card.querySelector(".period-bottom").lastElementChild.textContent,
})));

function assertClean(opened) {
    assert.deepEqual(opened.errors(), [], "no script or console error");
}

test("buckets with a bad date or a count that is not a finite number >= 0 are left out", async (t) => {
    const rows = [
        {
            name: "only bad buckets show the empty area",
            daily: [
                { startDate: "2026-3-1", tokens: 10 },
                { startDate: "2026-03-02", tokens: "12" },
                { startDate: "2026-03-03", tokens: null },
                { startDate: "2026-03-04", tokens: -5 },
                { startDate: "2026-02-30", tokens: 7 },
                { startDate: 20260305, tokens: 7 },
                { tokens: 7 },
                null,
            ],
            areas: ["empty"],
        },
        {
            name: "a rolled-over date never replaces the real day",
            daily: [{ startDate: "2026-03-02", tokens: 500 }, { startDate: "2026-02-30", tokens: 9 }],
            areas: ["content"],
            rows: [["2026-03-01", "0"], ["2026-03-02", "500"], ["2026-03-03", "0"], ["2026-03-04", "0"],
                ["2026-03-05", "0"], ["2026-03-06", "0"], ["2026-03-07", "0"]],
            total: "500",
        },
        {
            name: "an overflowing count spoils neither the total nor the axis",
            daily: [{ startDate: "2026-03-04", tokens: 1200 }, { startDate: "2026-03-05", tokens: "__1e309__" },
                { startDate: "2026-03-06", tokens: -5 }],
            areas: ["content"],
            total: "1,200",
            axis: ["1.2K", "800", "400", "0"],
        },
    ];
    for (const row of rows) {
        await t.test(row.name, async () => {
            const opened = await openHistory(browser(), { file: "desktop.css" });
            // The rig sends answers as JSON it wrote itself, which cannot hold 1e309; the real bridge
            // parses the engine's text, where such a literal reads as Infinity.
            await opened.context.addInitScript(() => {
                const invoke = window.__kestrelonRigInvoke;
                window.__kestrelonRigInvoke = (name, args) => invoke(name, args).then((answer) =>
                    (answer && typeof answer.ok === "string"
                        ? { ok: answer.ok.replace(/"__1e309__"/g, "1e309") } : answer));
            });
            await opened.reply("engine_request:snapshots.read", snapshotsAnswer(row.daily));
            const { page, errors } = await opened.open("history.html");
            await activate(page);
            assert.deepEqual(await visibleArea(page), row.areas);
            if (row.rows) {
                assert.deepEqual(await weekRows(page), row.rows);
            }
            if (row.total) {
                assert.deepEqual((await periodCards(page)).map((card) => card.total), [row.total]);
                await page.click('[data-mode="month"]');
                assert.deepEqual(await texts(page, ".period-title"), ["March 2026"], "no February from 2026-02-30");
                await page.click('[data-mode="week"]');
            }
            if (row.axis) {
                assert.deepEqual(await texts(page, ".week-axis-label"), row.axis);
                const heights = await page.$$eval(".week-bar", (bars) => bars.map((bar) => bar.style.height));
                assert.ok(heights.every((height) => /^\d+(\.\d+)?px$/.test(height)), heights.join(" "));
            }
            assert.deepEqual(errors(), []);
            await opened.close();
        });
    }
});

test("two buckets for one day: the later one in the list is shown", async () => {
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 100 }, { startDate: "2026-03-04", tokens: 250 }]);
    assert.deepEqual((await weekRows(opened.page)).find((row) => row[0] === "2026-03-04"), ["2026-03-04", "250"]);
    assertClean(opened);
    await opened.close();
});

test("history on one Wednesday lists one week with six empty days and one month with one active day", async () => {
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 4200 }]);
    const { page } = opened;
    assert.deepEqual(await periodCards(page), [{
        title: "Mar 1 – Mar 7", total: "4,200", change: "–", hint: "No previous data", accessory: "",
    }]);
    assert.deepEqual((await weekRows(page)).filter((row) => row[1] === "0").length, 6);
    assert.deepEqual(await page.$$eval(".period-bar.zero", (bars) => bars.length), 6);
    await page.click('[data-mode="month"]');
    assert.deepEqual((await periodCards(page)).map((card) => [card.title, card.accessory]),
        [["March 2026", "1/31 active"]]);
    const figure = await page.$eval('[data-figure="Previous Month"]', (node) => node.textContent);
    assert.equal(figure, "Previous MonthNo data");
    assertClean(opened);
    await opened.close();
});

test("buckets in the first and third weeks: two weeks, the third compared with the first", async () => {
    const opened = await openWith([{ startDate: "2026-03-02", tokens: 1000 }, { startDate: "2026-03-17", tokens: 1500 }]);
    const cards = await periodCards(opened.page);
    assert.deepEqual(cards.map((card) => [card.title, card.change, card.hint]), [
        ["Mar 15 – Mar 21", "↑ 50.0%", "vs previous week"],
        ["Mar 1 – Mar 7", "–", "No previous data"],
    ]);
    // A click selects the older week.
    await opened.page.click(".period-card:nth-child(2)");
    assert.equal(await opened.page.textContent(".detail-title"), "Mar 1 – Mar 7");
    assertClean(opened);
    await opened.close();
});

test("after a month of 0 both the list and the Previous Month figure show a dash", async () => {
    const opened = await openWith([{ startDate: "2026-02-10", tokens: 0 }, { startDate: "2026-03-04", tokens: 300 },
        { startDate: "2026-04-02", tokens: 150 }]);
    const { page } = opened;
    await page.click('[data-mode="month"]');
    assert.deepEqual((await periodCards(page)).map((card) => [card.title, card.change]),
        [["April 2026", "↓ 50.0%"], ["March 2026", "–"], ["February 2026", "–"]]);
    const previous = () => page.$eval('[data-figure="Previous Month"]', (node) => ({
        value: node.querySelector(".month-figure-value").textContent,
        note: node.querySelector(".month-figure-note")?.textContent ?? null,
        fall: node.querySelector(".month-figure-value").classList.contains("fall"),
    }));
    assert.deepEqual(await previous(), { value: "↓ 50.0%", note: "lower", fall: true });
    await page.click('.period-card[data-period="2026-03-01"]');
    assert.deepEqual(await previous(), { value: "–", note: null, fall: false });
    assertClean(opened);
    await opened.close();
});

test("switching provider during a load drops the old answer and loads the new provider", async () => {
    let release;
    const held = new Promise((resolve) => {
        release = resolve;
    });
    const opened = await openHistory(browser(), {
        replies: {
            "engine_request:snapshots.read": async () => {
                await held;
                return snapshotsAnswer([{ startDate: "2026-03-04", tokens: 999 }]);
            },
            "engine_request:usage.history": {
                ok: historyRecord("claude_code", [{ startDate: "2026-03-05", tokens: 77 }]),
            },
        },
    });
    const { page } = opened;
    const first = page.evaluate(() => window.activateKestrelonHistory());
    await page.waitForFunction(() => !document.getElementById("history-loading").hidden);
    await page.evaluate(() => window.setKestrelonHistoryProvider("claude_code", "default"));
    // The switch shows the new provider's placeholder at once.
    assert.deepEqual(await visibleArea(page), ["empty"]);
    assert.equal(await page.textContent("#history-account-type"), "Claude Code");
    release();
    await first;
    await page.waitForFunction(() => !document.getElementById("history-content").hidden);
    assert.deepEqual((await periodCards(page)).map((card) => card.total), ["77"]);
    assert.equal(await page.textContent("#history-account-type"), "Claude Code");
    const engineCalls = (await opened.calls()).filter((call) => call.name === "engine_request"
        && call.args.method !== "initialize");
    assert.deepEqual(engineCalls.map((call) => [call.args.method, call.args.params]), [
        ["snapshots.read", { providerIds: ["codex"], instanceId: "default", force: false }],
        ["usage.history", { providerId: "claude_code", instanceId: "default" }],
    ]);
    assertClean(opened);
    await opened.close();
});

test("start-up initialises the engine, and activations while one runs share its single load", async () => {
    let release;
    let reads = 0;
    const opened = await openHistory(browser(), {
        replies: {
            "engine_request:snapshots.read": async () => {
                reads += 1;
                await new Promise((resolve) => {
                    release = resolve;
                });
                return snapshotsAnswer([{ startDate: "2026-03-04", tokens: 1 }]);
            },
        },
    });
    const { page } = opened;
    // Start-up activates by itself when the page has the focus; either way one load is open now.
    await page.evaluate(() => window.activateKestrelonHistory() && null);
    await page.waitForFunction(() => !document.getElementById("history-loading").hidden);
    const activations = page.evaluate(() => Promise.all([window.activateKestrelonHistory(),
        window.activateKestrelonHistory(), window.dispatchEvent(new Event("focus"))]));
    while (!release) {
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    release();
    await activations;
    await page.waitForFunction(() => !document.getElementById("history-content").hidden);
    assert.equal(reads, 1);
    const own = (await opened.calls()).filter((call) => call.name !== "brand_profile");
    assert.deepEqual(own.slice(0, 2), [
        { name: "desktop_app_info", args: {} },
        { name: "engine_request", args: { method: "initialize", params: {
            protocolVersion: 1, clientName: "Kestrelon Token History", clientVersion: "0.1.29" } } },
    ]);
    assertClean(opened);
    await opened.close();
});

test("a Codex read without a Codex snapshot shows the page's error, and Refresh asks for a fresh one", async () => {
    const opened = await openHistory(browser(), {
        replies: {
            "engine_request:snapshots.read": { ok: { snapshots: [], errors: [
                { providerId: "codex", instanceId: "default", code: "cache_miss", retryable: true, message: "none" }] } },
            "engine_request:snapshots.refresh": snapshotsAnswer([{ startDate: "2026-03-04", tokens: 31 }]),
        },
    });
    const { page } = opened;
    await activate(page);
    assert.deepEqual(await visibleArea(page), ["error"]);
    assert.equal(await page.textContent("#history-error-message"), "Error: Token data unavailable");
    assert.equal(await page.textContent("#history-account-email"), "Local agent account");
    assert.equal(await page.$$eval(".period-card", (cards) => cards.length), 0);
    await page.click("#history-retry");
    await page.waitForFunction(() => !document.getElementById("history-content").hidden);
    const refresh = (await opened.calls()).find((call) => call.args && call.args.method === "snapshots.refresh");
    assert.deepEqual(refresh.args.params, { providerIds: ["codex"], instanceId: "default", force: true });
    assert.equal(await page.textContent("#history-account-email"), "dev@example.com");
    assertClean(opened);
    await opened.close();
});

test("a failed load clears the history of the account shown before", async () => {
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 31 }]);
    await opened.reply("engine_request:snapshots.refresh", { error: "Codex app-server is not running" });
    // Refresh is in the error area, hidden over content: a reload over content is asked directly.
    await opened.page.evaluate(() => document.getElementById("history-retry").click());
    await opened.page.waitForFunction(() => !document.getElementById("history-error").hidden);
    assert.equal(await opened.page.textContent("#history-error-message"), "Codex app-server is not running");
    assert.equal(await opened.page.$$eval(".period-card", (cards) => cards.length), 0);
    assert.equal(await opened.page.textContent("#history-account-type"), "Codex");
    await opened.close();
});

test("the token status line shows stale Codex data only", async (t) => {
    const rows = [
        { name: "Codex out of date with a last success", providerId: "codex",
            status: { available: false, lastSuccessAt: 1772800000 }, line: /^Token data is out of date · \S/ },
        { name: "Codex unavailable without a last success", providerId: "codex",
            status: { available: false, lastSuccessAt: null }, line: /^Token data unavailable$/ },
        { name: "Codex up to date", providerId: "codex", status: { available: true, lastSuccessAt: 1 }, line: null },
        { name: "another provider never shows it", providerId: "kiro",
            status: { available: false, lastSuccessAt: null }, line: null },
    ];
    for (const row of rows) {
        await t.test(row.name, async () => {
            const daily = [{ startDate: "2026-03-04", tokens: 31 }];
            const opened = await openHistory(browser(), {
                replies: {
                    "engine_request:snapshots.read": snapshotsAnswer(daily, { tokenUsageStatus: row.status }),
                    "engine_request:usage.history": { ok: historyRecord(row.providerId, daily,
                        { tokenUsageStatus: row.status }) },
                },
            });
            await opened.page.evaluate((id) => window.setKestrelonHistoryProvider(id, "default"), row.providerId);
            await activate(opened.page);
            const line = await opened.page.$eval("#history-token-status", (node) => (node.hidden ? null : node.textContent));
            if (row.line) {
                assert.match(line, row.line);
            } else {
                assert.equal(line, null);
            }
            await opened.close();
        });
    }
});

test("a provider without token history shows the engine's error under its placeholder account", async () => {
    const opened = await openHistory(browser(), {
        replies: { "engine_request:usage.history": { error: "kiro does not provide token history" } },
    });
    const { page } = opened;
    await page.evaluate(() => window.setKestrelonHistoryProvider("kiro", ""));
    await activate(page);
    assert.deepEqual(await visibleArea(page), ["error"]);
    assert.equal(await page.textContent("#history-error-message"), "kiro does not provide token history");
    assert.equal(await page.textContent("#history-account-type"), "Kiro");
    assert.equal(await page.getAttribute("#history-account", "aria-label"), "Local agent account, LOCAL, Kiro");
    const history = (await opened.calls()).find((call) => call.args && call.args.method === "usage.history");
    assert.deepEqual(history.args.params, { providerId: "kiro", instanceId: "default" });
    assertClean(opened);
    await opened.close();
});

test("the account block names the account type in its usual spelling", async () => {
    const rows = [
        [{ accountType: "chatgpt" }, null, "ChatGPT"],
        [{ accountType: "API" }, null, "API"],
        [{ accountType: "api_key" }, null, "Api Key"],
        [{ accountType: "claude.ai" }, null, "Claude.ai"],
        [{ accountType: "Team Account" }, null, "Team"],
        [{ accountType: "enterprise_account" }, null, "Enterprise"],
        [{ accountType: "codex" }, null, "Codex"],
        [{ accountType: "qwenwork-cn" }, null, "Qwenwork-Cn"],
        [{ accountType: "pro 2x plan" }, null, "Pro 2x Plan"],
        [{}, "WorkBuddy", "WorkBuddy"],
        [{}, "", "Claude Code"],
    ];
    const opened = await openHistory(browser(), {
        replies: {
            "engine_request:usage.history": (args, call) => {
                const [account, displayName] = rows[call - 1];
                return { ok: historyRecord("claude_code", [{ startDate: "2026-03-04", tokens: 1 }], {
                    account: { value: account }, displayName,
                }) };
            },
        },
    });
    const { page } = opened;
    await page.evaluate(() => window.setKestrelonHistoryProvider("claude_code", "default"));
    const shown = [];
    for (let index = 0; index < rows.length; index += 1) {
        await activate(page);
        shown.push(await page.textContent("#history-account-type"));
    }
    assert.deepEqual(shown, rows.map((row) => row[2]));
    assertClean(opened);
    await opened.close();
});

test("the account block shows the agent's mark, whatever account type the engine reports", async () => {
    const opened = await openHistory(browser(), {
        replies: {
            "engine_request:snapshots.read": snapshotsAnswer([{ startDate: "2026-03-04", tokens: 5 }]),
            "engine_request:usage.history": (args) => ({
                ok: historyRecord(args.params.providerId, [{ startDate: "2026-03-05", tokens: 7 }],
                                  { account: { value: { accountType: "codex" } } }),
            }),
        },
    });
    const { page } = opened;
    const shown = {};
    for (const id of ["codex", "claude_code", "workbuddy", "kiro", "qwenwork-cn", "something-else"]) {
        await page.evaluate((provider) => window.setKestrelonHistoryProvider(provider, "default"), id);
        await activate(page);
        await page.waitForFunction(() => document.getElementById("history-loading").hidden);
        shown[id] = await page.$eval("#history-account-icon", async (icon) => {
            await icon.decode();
            return `${new URL(icon.src).pathname} ${icon.naturalWidth}x${icon.naturalHeight}`;
        });
    }
    assert.deepEqual(shown, {
        codex: "/agent-list-icons/codex.png 96x96",
        claude_code: "/agent-list-icons/claude_code.png 96x96",
        workbuddy: "/agent-list-icons/workbuddy.png 96x96",
        kiro: "/app-icon.png 96x96",
        "qwenwork-cn": "/app-icon.png 96x96",
        "something-else": "/app-icon.png 96x96",
    });
    assertClean(opened);
    await opened.close();
});

test("account texts from the engine land as text, never as markup", async () => {
    const email = '<img src=x onerror="window.__pwned=1">‮evil@example.com 🦊';
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 1 }]);
    await opened.reply("engine_request:snapshots.refresh", snapshotsAnswer([{ startDate: "2026-03-04", tokens: 1 }], {
        account: { value: { email, planType: "<b>pro</b>", accountType: 42 } },
    }));
    await opened.page.evaluate(() => document.getElementById("history-retry").click());
    await opened.page.waitForFunction((text) =>
        document.getElementById("history-account-email").textContent === text, email);
    assert.equal(await opened.page.evaluate(() => document.querySelectorAll("#history-account img:not(#history-account-icon), b").length), 0);
    assert.equal(await opened.page.textContent("#history-plan-badge"), "<B>PRO</B>");
    assert.equal(await opened.page.textContent("#history-account-type"), "Codex");
    assertClean(opened);
    await opened.close();
});

test("a language change here or in another window renders the dates and texts again", async () => {
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 1234 }]);
    const { page } = opened;
    assert.deepEqual(await texts(page, ".period-title"), ["Mar 1 – Mar 7"]);
    // Another window of the same storage switches to Chinese: only the storage notice arrives here.
    const other = await opened.open("desktop.css");
    await other.page.evaluate(() => localStorage.setItem("appLanguage", "simplifiedChinese"));
    await page.waitForFunction(() => document.querySelector(".period-title").textContent === "3月1日 – 3月7日");
    assert.equal(await page.textContent(".week-day-name"), "周日");
    assert.equal(await page.textContent("#history-account-email"), "dev@example.com");
    // This window's own switch announces itself with the preferences event.
    await page.evaluate(() => window.KestrelonUI.setLanguage("english"));
    assert.deepEqual(await texts(page, ".period-title"), ["Mar 1 – Mar 7"]);
    assert.equal(await page.textContent(".detail-card-title"), "Daily Token Usage");
    assertClean(opened);
    await opened.close();
});

test("Escape and the close button hide the window; a press on the title bar drags it", async () => {
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 1 }], {
        replies: {
            hide_auxiliary_window: { ok: null },
            start_history_window_drag: (args, call) => (call === 1 ? { ok: null } : { error: "no window" }),
        },
    });
    const { page } = opened;
    const windowCalls = async () => (await opened.calls())
        .filter((call) => ["hide_auxiliary_window", "start_history_window_drag"].includes(call.name));
    await page.keyboard.press("Escape");
    await page.click("#history-close");
    await page.mouse.move(60, 30);
    await page.mouse.down();
    await page.mouse.up();
    // The close button and a secondary press do not drag.
    await page.click("#history-close", { button: "left" });
    await page.click(".window-title", { button: "right" });
    await page.click(".window-title");
    await page.waitForFunction(() => true);
    assert.deepEqual(await windowCalls(), [
        { name: "hide_auxiliary_window", args: { label: "token-history" } },
        { name: "hide_auxiliary_window", args: { label: "token-history" } },
        { name: "start_history_window_drag", args: {} },
        { name: "hide_auxiliary_window", args: { label: "token-history" } },
        { name: "start_history_window_drag", args: {} },
    ]);
    // A failed drag is written to the console only.
    await page.waitForFunction(() => true);
    assert.ok(opened.errors().some((text) => text.includes("no window")), opened.errors().join("\n"));
    await opened.close();
});

test("the page fits a small and a narrow window without sideways scrolling", async (t) => {
    const daily = days("2026-01-01", 120, (index) => (index * 7919) % 90000);
    for (const viewport of [{ width: 560, height: 420 }, { width: 360, height: 640 }]) {
        await t.test(`${viewport.width} x ${viewport.height}`, async () => {
            const opened = await openWith(daily, { viewport });
            const { page } = opened;
            for (const mode of ["week", "month"]) {
                await page.click(`[data-mode="${mode}"]`);
                const fit = await page.evaluate(() => {
                    const close = document.getElementById("history-close").getBoundingClientRect();
                    const content = document.getElementById("history-content");
                    const detail = document.getElementById("history-detail");
                    return {
                        sideways: document.documentElement.scrollWidth > window.innerWidth
                            || content.scrollWidth > content.clientWidth || detail.scrollWidth > detail.clientWidth,
                        closeVisible: close.right <= window.innerWidth && close.bottom <= window.innerHeight,
                        // The lower parts of the detail are reachable by scrolling.
                        scrollable: content.scrollHeight > content.clientHeight
                            || detail.scrollHeight > detail.clientHeight,
                    };
                });
                assert.deepEqual(fit, { sideways: false, closeVisible: true, scrollable: true }, mode);
                await rig.screenshot(page, `history-${viewport.width}x${viewport.height}-${mode}-en`);
            }
            assertClean(opened);
            await opened.close();
        });
    }
});

test("weeks and months keep their calendar days across a clock change", async (t) => {
    const rows = [
        { timezoneId: "America/New_York", first: "2026-03-01", week: "2026-03-08", month: "March 2026" },
        { timezoneId: "Europe/Berlin", first: "2026-10-11", week: "2026-10-25", month: "October 2026" },
    ];
    for (const row of rows) {
        await t.test(row.timezoneId, async () => {
            const daily = days(row.first, 21, (index) => 100 + index);
            const opened = await openWith(daily, { timezoneId: row.timezoneId, clock: { time: `${row.week}T15:00:00Z` } });
            const { page } = opened;
            assert.equal((await periodCards(page)).length, 3);
            await page.click(`.period-card[data-period="${row.week}"]`);
            const ids = (await weekRows(page)).map((entry) => entry[0]);
            assert.deepEqual(ids, days(row.week, 7, () => 0).map((day) => day.startDate));
            assert.deepEqual(await texts(page, ".week-day-date"), ids.map((id) => {
                const [, month, day] = id.split("-").map(Number);
                return `${["", "", "", "Mar", "", "", "", "", "", "", "Oct"][month]} ${day}`;
            }));
            await page.click('[data-mode="month"]');
            assert.deepEqual(await texts(page, ".period-title"), [row.month]);
            const cells = await page.$$eval(".calendar-cell:not(.outside)", (nodes) => nodes.map((node) => node.dataset.day));
            assert.equal(new Set(cells).size, 31);
            assert.deepEqual(cells.slice(0, 2), [`${row.month === "March 2026" ? "2026-03" : "2026-10"}-01`,
                `${row.month === "March 2026" ? "2026-03" : "2026-10"}-02`]);
            assertClean(opened);
            await opened.close();
        });
    }
});

const screenshotFixtures = {
    year: days("2025-11-20", 120, (index) => (index % 7 === 6 ? 0 : ((index * 7919) % 900000) + 1000)),
    single: [{ startDate: "2026-03-04", tokens: 1234567 }],
};

test("screenshots: each fixture in English and Chinese, light and dark", async () => {
    for (const [fixture, daily] of Object.entries(screenshotFixtures)) {
        const opened = await openWith(daily);
        const { page } = opened;
        for (const [lang, language] of [["en", "english"], ["zh", "simplifiedChinese"]]) {
            for (const scheme of ["light", "dark"]) {
                await page.emulateMedia({ colorScheme: scheme });
                await page.evaluate((value) => window.KestrelonUI.setLanguage(value), language);
                await page.waitForFunction((dark) => (document.documentElement.dataset.theme === "dark") === dark,
                    scheme === "dark");
                const suffix = scheme === "dark" ? "-dark" : "";
                await page.click('[data-mode="week"]');
                await rig.screenshot(page, `history-${fixture}-week-${lang}${suffix}`);
                await page.click('[data-mode="month"]');
                await page.click('[data-detail-mode="calendar"]');
                await rig.screenshot(page, `history-${fixture}-calendar-${lang}${suffix}`);
                await page.click('[data-detail-mode="trend"]');
                const box = await (await page.$(".trend-plot")).boundingBox();
                await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2);
                await rig.screenshot(page, `history-${fixture}-trend-${lang}${suffix}`);
                await page.mouse.move(0, 0);
                if (lang === "zh") {
                    assert.equal(await page.getAttribute("html", "lang"), "zh-Hans");
                    assert.equal(await page.textContent(".window-title"), "Token 历史");
                    const hints = await page.$$eval(".period-change.rise, .period-change.fall", (nodes) =>
                        nodes.map((node) => node.title));
                    assert.ok(hints.every((hint) => hint.startsWith("较")), hints.join(" "));
                }
            }
        }
        assertClean(opened);
        await opened.close();
    }
    const opened = await openHistory(browser(), { replies: { "engine_request:snapshots.read": { error: "engine stopped" } } });
    await activate(opened.page);
    await rig.screenshot(opened.page, "history-error-en");
    await opened.close();
});

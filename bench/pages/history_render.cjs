// Script time and layouts of the token-history window on a year of history: five providers with 365
// days each, opened in turn (week view, then month calendar, then month trend), measured with the
// renderer's own counters (CDP Performance.getMetrics: ScriptDuration, LayoutCount) against an empty
// page that loads only ui-common.js and is driven by the same number of steps in the same run.
//
//   node bench/pages/history_render.cjs [rounds]
//
// Prints figures only; nothing is asserted. Uses the page-test rig (Debian's chromium and
// playwright-core from .deps/npm, or KESTRELON_CHROMIUM and KESTRELON_NPM_DEPS).
"use strict";

const path = require("node:path");
const rig = require(path.join(__dirname, "..", "..", "apps", "desktop", "web", "tests", "rig.cjs"));
const { snapshotsAnswer, historyRecord, days } = require(
    path.join(__dirname, "..", "..", "apps", "desktop", "web", "tests", "history-support.cjs"));

const PROVIDERS = ["codex", "claude_code", "workbuddy", "kiro", "qwenwork-cn"];
const VIEWS = ["week", "calendar", "trend"];
const rounds = Math.max(1, Number(process.argv[2]) || 5);

function yearOf(seed) {
    return days("2025-12-18", 365, (index) => (index % 11 === 3 ? 0 : ((index + 1) * seed * 7919) % 2500000));
}

const replies = {
    "engine_request:initialize": { ok: {} },
    "engine_request:snapshots.read": snapshotsAnswer(yearOf(1)),
};
PROVIDERS.slice(1).forEach((id, index) => {
    replies[`engine_request:usage.history:${id}`] = historyRecord(id, yearOf(index + 2));
});
replies["engine_request:usage.history"] = (args) => ({ ok: replies[`engine_request:usage.history:${args.params.providerId}`] });

// Page-side helpers, installed before the pages load. Answers of the rig's fake bridge and the
// measured actions both run as ordinary tasks of the page, as the shell's answers and the user's
// clicks do, so that the renderer counts their script time like any other.
function pageHelpers() {
    const invoke = window.__kestrelonRigInvoke;
    window.__kestrelonRigInvoke = (name, args) => invoke(name, args).then((answer) =>
        new Promise((resolve) => setTimeout(() => resolve(answer), 0)));
    const actions = {
        openProvider: async (id) => {
            window.setKestrelonHistoryProvider(id, "default");
            await window.activateKestrelonHistory();
        },
        click: (selector) => document.querySelector(selector).click(),
        nothing: () => undefined,
    };
    window.__benchRun = (name, argument) => new Promise((resolve, reject) => {
        setTimeout(() => {
            Promise.resolve(actions[name](argument)).then(() => {
                // Let a frame be drawn, so that the step's layout is counted with it.
                requestAnimationFrame(() => setTimeout(resolve, 0));
            }, reject);
        }, 0);
    });
}

async function measure(page, session, name, argument) {
    const read = async () => {
        const { metrics } = await session.send("Performance.getMetrics");
        return Object.fromEntries(metrics.map((metric) => [metric.name, metric.value]));
    };
    const before = await read();
    await page.evaluate(([action, value]) => window.__benchRun(action, value), [name, argument]);
    const after = await read();
    return {
        scriptMs: (after.ScriptDuration - before.ScriptDuration) * 1000,
        layouts: after.LayoutCount - before.LayoutCount,
    };
}

const run = (page, name, argument) => page.evaluate(([action, value]) => window.__benchRun(action, value), [name, argument]);

async function historyRound(page, session) {
    const figures = [];
    for (const id of PROVIDERS) {
        const week = await measure(page, session, "openProvider", id);
        const calendar = await measure(page, session, "click", '[data-mode="month"]');
        const trend = await measure(page, session, "click", '[data-detail-mode="trend"]');
        figures.push({ id, week, calendar, trend });
        // Back to the starting views for the next provider; not counted.
        await run(page, "click", '[data-detail-mode="calendar"]');
        await run(page, "click", '[data-mode="week"]');
    }
    return figures;
}

async function emptyRound(page, session) {
    const figures = [];
    for (const id of PROVIDERS) {
        const steps = {};
        for (const view of VIEWS) {
            steps[view] = await measure(page, session, "nothing");
        }
        await run(page, "nothing");
        await run(page, "nothing");
        figures.push({ id, ...steps });
    }
    return figures;
}

const sum = (figures, key) => figures.reduce((total, entry) => total + VIEWS.reduce((part, view) => part + entry[view][key], 0), 0);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
    const browser = await rig.startBrowser();
    const opened = await rig.openPage(browser, { file: "desktop.css", replies, viewport: { width: 980, height: 700 } });
    await opened.context.route(`${rig.origin}/bench-empty.html`, (route) => route.fulfill({
        status: 200,
        contentType: "text/html; charset=utf-8",
        body: '<!doctype html><html><head><meta charset="utf-8"><script src="./ui-common.js"></script></head><body></body></html>',
    }));
    await opened.context.addInitScript(pageHelpers);
    const history = await opened.open("history.html");
    const empty = await opened.open("bench-empty.html");
    const sessions = {};
    for (const [name, entry] of Object.entries({ history, empty })) {
        sessions[name] = await opened.context.newCDPSession(entry.page);
        await sessions[name].send("Performance.enable");
    }
    await history.page.evaluate(() => window.activateKestrelonHistory());

    const totals = [];
    for (let round = 1; round <= rounds; round += 1) {
        await history.page.bringToFront();
        const figures = await historyRound(history.page, sessions.history);
        await empty.page.bringToFront();
        const baseline = await emptyRound(empty.page, sessions.empty);
        const script = sum(figures, "scriptMs");
        const base = sum(baseline, "scriptMs");
        totals.push(script - base);
        console.log(`round ${round}: script ${script.toFixed(1)} ms, empty page ${base.toFixed(1)} ms, `
            + `above empty ${(script - base).toFixed(1)} ms`);
        for (const entry of figures) {
            console.log(`  ${entry.id.padEnd(12)} ${VIEWS.map((view) =>
                `${view} ${entry[view].scriptMs.toFixed(1)} ms / ${entry[view].layouts} layout(s)`).join(", ")}`);
        }
    }
    const layouts = [];
    console.log(`median above the empty page over ${rounds} round(s): ${median(totals).toFixed(1)} ms `
        + "(goal: at most 100 ms for the five providers together)");
    for (const entry of await historyRound(history.page, sessions.history)) {
        layouts.push(...VIEWS.map((view) => entry[view].layouts));
    }
    console.log(`layouts per render: at most ${Math.max(...layouts)} (goal: at most 2)`);
    const errors = [...history.errors(), ...empty.errors()];
    if (errors.length) {
        console.log(`page errors:\n${errors.join("\n")}`);
    }
    await browser.close();
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});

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
const runner = require("./run.cjs");
const rig = require(path.join(__dirname, "..", "..", "apps", "desktop", "web", "tests", "rig.cjs"));
const { snapshotsAnswer, historyRecord, days } = require(
    path.join(__dirname, "..", "..", "apps", "desktop", "web", "tests", "history-support.cjs"));

const PROVIDERS = ["codex", "claude_code", "workbuddy", "kiro", "qwenwork-cn"];
const VIEWS = ["week", "calendar", "trend"];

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

async function measure(opened, name, argument) {
    const counted = await opened.during(() => run(opened.page, name, argument));
    return { scriptMs: counted.ScriptDuration, layouts: counted.LayoutCount };
}

const run = (page, name, argument) => page.evaluate(([action, value]) => window.__benchRun(action, value), [name, argument]);

async function historyRound(opened) {
    const { page } = opened;
    const figures = [];
    for (const id of PROVIDERS) {
        const week = await measure(opened, "openProvider", id);
        const calendar = await measure(opened, "click", '[data-mode="month"]');
        const trend = await measure(opened, "click", '[data-detail-mode="trend"]');
        figures.push({ id, week, calendar, trend });
        // Back to the starting views for the next provider; not counted.
        await run(page, "click", '[data-detail-mode="calendar"]');
        await run(page, "click", '[data-mode="week"]');
    }
    return figures;
}

async function emptyRound(opened) {
    const { page } = opened;
    const figures = [];
    for (const id of PROVIDERS) {
        const steps = {};
        for (const view of VIEWS) {
            steps[view] = await measure(opened, "nothing");
        }
        await run(page, "nothing");
        await run(page, "nothing");
        figures.push({ id, ...steps });
    }
    return figures;
}

const sum = (figures, key) => figures.reduce((total, entry) => total + VIEWS.reduce((part, view) => part + entry[view][key], 0), 0);

const EMPTY_PAGE = '<!doctype html><html><head><meta charset="utf-8">'
    + '<script src="./ui-common.js"></script></head><body></body></html>';

async function openBoth(bench) {
    const history = await bench.open({ file: null, replies, viewport: { width: 980, height: 700 } });
    await history.context.addInitScript(pageHelpers);
    await history.page.goto(rig.url("history.html"));
    const empty = await bench.open({ file: null, viewport: { width: 980, height: 700 } });
    await empty.context.route(rig.url("bench-empty.html"), (route) => route.fulfill({
        status: 200, contentType: "text/html; charset=utf-8", body: EMPTY_PAGE,
    }));
    await empty.context.addInitScript(pageHelpers);
    await empty.page.goto(rig.url("bench-empty.html"));
    return { history, empty };
}

async function runBenchmark(bench, rounds = 5) {
    const { history, empty } = await openBoth(bench);
    await history.page.evaluate(() => window.activateKestrelonHistory());
    const above = [];
    const layouts = [];
    for (let round = 1; round <= rounds; round += 1) {
        const figures = await historyRound(history);
        const baseline = await emptyRound(empty);
        const script = sum(figures, "scriptMs");
        const base = sum(baseline, "scriptMs");
        above.push(script - base);
        layouts.push(...figures.flatMap((entry) => VIEWS.map((view) => entry[view].layouts)));
        console.log(`  round ${round}: ${figures.map((entry) => `${entry.id} ${VIEWS.map((view) =>
            `${entry[view].scriptMs.toFixed(1)}/${entry[view].layouts}`).join(" ")}`).join(", ")}`
            + ` (ms/layouts of week, calendar, trend); empty page ${base.toFixed(1)} ms`);
    }
    bench.report([
        { figure: "script ms above the empty page, five providers (median)", value: bench.median(above),
            goal: "at most 100" },
        { figure: "script ms above the empty page, first round", value: above[0] },
        { figure: "layouts per render (most)", value: Math.max(...layouts), goal: "at most 2" },
    ]);
    const errors = [...history.errors(), ...empty.errors()];
    if (errors.length) {
        console.log(`  page errors:\n${errors.join("\n")}`);
    }
    await history.close();
    await empty.close();
}

module.exports = { title: "Token history, five providers x 365 days", run: (bench) => runBenchmark(bench) };

if (require.main === module) {
    (async () => {
        const browser = await rig.startBrowser();
        try {
            console.log(module.exports.title);
            await runBenchmark({
                browser, rig, open: (options) => runner.open(browser, options), median: runner.median,
                percentile: runner.percentile, report: runner.report,
            }, Math.max(1, Number(process.argv[2]) || 5));
        } finally {
            await browser.close();
        }
    })().catch((error) => {
        console.error(error);
        process.exitCode = 1;
    });
}

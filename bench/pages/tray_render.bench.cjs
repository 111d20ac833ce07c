// The tray panel: what its first render with five agents costs over an empty page, how many layouts
// one refresh takes, and whether 1,000 timer refreshes leave listeners, nodes or heap behind (and
// 900 more, to tell a leak from warm-up).
//
//   node bench/pages/run.cjs tray_render
"use strict";

const agents = require("../../apps/desktop/web/tests/fixtures/tray-agents.json");

const START = "2026-03-01T12:00:00Z";
const five = ["codex", "claude_code", "kiro", "workbuddy", "qwenwork-cn"];
const loads = 5;

// Counts the snapshot calls itself: the rig's call record holds every badge image sent, and copying
// it on each look would cost more than the page does.
function replies(counter = { snapshots: 0 }) {
    const answer = { ok: { snapshots: five.map((id) => agents.snapshots[id]), errors: [] } };
    const snapshots = () => {
        counter.snapshots += 1;
        return answer;
    };
    return {
        "engine_request:initialize": { ok: { protocolVersion: 1 } },
        "engine_request:providers.list": { ok: { providers: agents.descriptors } },
        "engine_request:snapshots.refresh": snapshots,
        "engine_request:snapshots.read": snapshots,
        resize_tray_panel: { ok: null },
        update_tray_indicator: { ok: null },
        app_update_status: { error: "app_update_status is not available in this build yet." },
    };
}

const storage = { panelProviders: JSON.stringify(five), quotaIndicatorProviders: JSON.stringify(five) };

const rendered = () => !document.getElementById("tray-popover").classList.contains("connecting")
    && document.querySelectorAll("#agent-cards .agent-card").length === 5;

// Waits until the refresh that made snapshot call number `count` has finished (the button is free
// again).
async function refreshed(bench, opened, counter, count) {
    await bench.rig.eventually(async () => (counter.snapshots >= count
        && !(await opened.page.isDisabled("#refresh"))) || null, 10000);
}

async function firstRender(bench) {
    const opened = await bench.open({ file: "tray.html", storage, replies: replies(), viewport: { width: 406, height: 640 } });
    await opened.page.waitForFunction(rendered, null, { polling: 10 });
    const { ScriptDuration } = await opened.metrics();
    const at = await opened.page.evaluate(() => performance.now());
    await opened.close();
    return { script: ScriptDuration, at };
}

async function emptyLoad(bench) {
    const opened = await bench.open({ file: "tests/fixtures/empty.html" });
    await opened.page.waitForLoadState("load");
    const { ScriptDuration } = await opened.metrics();
    const at = await opened.page.evaluate(() => performance.now());
    await opened.close();
    return { script: ScriptDuration, at };
}

module.exports = {
    title: "Tray panel (tray.html)",
    run: async (bench) => {
        const trayRuns = [];
        const emptyRuns = [];
        for (let round = 0; round < loads; round += 1) {
            emptyRuns.push(await emptyLoad(bench));
            trayRuns.push(await firstRender(bench));
        }

        // Layouts of one forced refresh (button), real clock.
        const counter = { snapshots: 0 };
        const page = await bench.open({ file: "tray.html", storage, replies: replies(counter),
            viewport: { width: 406, height: 640 } });
        await page.page.waitForFunction(rendered, null, { polling: 10 });
        await refreshed(bench, page, counter, 1);
        const layouts = [];
        const scripts = [];
        for (let i = 0; i < 10; i += 1) {
            const before = counter.snapshots;
            const spent = await page.during(async () => {
                await page.page.click("#refresh");
                await refreshed(bench, page, counter, before + 1);
                await page.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
            });
            layouts.push(spent.LayoutCount);
            scripts.push(spent.ScriptDuration);
        }
        await page.close();

        // 1,000 background timer refreshes on the fake clock (30 s each, six badge steps between).
        const cycles = { snapshots: 0 };
        const cycling = await bench.open({ file: "tray.html", storage, replies: replies(cycles), clock: { time: START },
            viewport: { width: 406, height: 640 } });
        await cycling.page.clock.runFor(100);
        await refreshed(bench, cycling, cycles, 1);
        const cycle = async (count) => {
            for (let i = 0; i < count; i += 1) {
                const before = cycles.snapshots;
                await cycling.page.clock.runFor(30000);
                await refreshed(bench, cycling, cycles, before + 1);
            }
        };
        await cycle(100);
        const atHundred = await cycling.settledMetrics();
        await cycle(900);
        const atThousand = await cycling.settledMetrics();
        // A further 900 tell a leak (growing on) from the heap's warm-up (flat from here).
        await cycle(900);
        const atNineteenHundred = await cycling.settledMetrics();
        const errors = cycling.errors();
        await cycling.close();

        const median = (runs, key) => bench.median(runs.map((run) => run[key]));
        bench.report([
            { figure: "script ms to first render, 5 agents (median)", value: median(trayRuns, "script") },
            { figure: "script ms of an empty page load (median)", value: median(emptyRuns, "script") },
            { figure: "script ms above empty", value: median(trayRuns, "script") - median(emptyRuns, "script"), goal: "at most 50" },
            { figure: "performance.now at first render, 5 agents (median)", value: median(trayRuns, "at") },
            { figure: "performance.now after empty page load (median)", value: median(emptyRuns, "at") },
            { figure: "layouts per forced refresh (median of 10)", value: bench.median(layouts) },
            { figure: "script ms per forced refresh (median of 10)", value: bench.median(scripts) },
            { figure: "JSEventListeners at 100 / 1000 refreshes", value: `${atHundred.JSEventListeners} / ${atThousand.JSEventListeners}`, goal: "equal" },
            { figure: "Nodes at 100 / 1000 refreshes", value: `${atHundred.Nodes} / ${atThousand.Nodes}`, goal: "equal" },
            { figure: "JSHeapUsedSize growth 100 -> 1000 %", value: ((atThousand.JSHeapUsedSize / atHundred.JSHeapUsedSize) - 1) * 100, goal: "within 10" },
            { figure: "JSHeapUsedSize growth 1000 -> 1900 %", value: ((atNineteenHundred.JSHeapUsedSize / atThousand.JSHeapUsedSize) - 1) * 100 },
            { figure: "page errors during the cycles", value: errors.length, goal: "0" },
        ]);
    },
};

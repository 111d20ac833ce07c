// Memory and start-up of the tray program against a bare QtWebEngine program, in one run under
// Xvfb with a tray host. PSS (/proc/PID/smaps_rollup) is summed over each program's own process
// tree, the web engine's helper processes included. The agents' processes the program starts (the
// Codex app-server) are the agents' cost, not the program's: each is reported on a line of its own
// and left out of the program's figures.
//
//   node desktop_memory.cjs <reference program> <test-hooks kestrelon> <npm prefix> [runs]
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const e2e = require("../apps/desktop/shell/e2e/desktop_e2e.cjs");

const [reference, kestrelon, npmPrefix, runsText] = process.argv.slice(2);
const runs = Number(runsText || 3);
e2e.useNpmPrefix(npmPrefix);

function processTree(rootPid) {
    const pids = [rootPid];
    for (let i = 0; i < pids.length; i++) {
        try {
            for (const task of fs.readdirSync(`/proc/${pids[i]}/task`)) {
                const kids = fs.readFileSync(`/proc/${pids[i]}/task/${task}/children`, "utf8").trim();
                if (kids) {
                    pids.push(...kids.split(/\s+/).map(Number));
                }
            }
        } catch {
            // ended meanwhile
        }
    }
    return pids;
}

function pssKib(pid) {
    try {
        const match = /^Pss:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
        return match ? Number(match[1]) : 0;
    } catch {
        return 0; // ended meanwhile
    }
}

function commandLine(pid) {
    try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
    } catch {
        return [];
    }
}

function childrenOf(pid) {
    const kids = [];
    try {
        for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
            const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
            if (text) {
                kids.push(...text.split(/\s+/).map(Number));
            }
        }
    } catch {
        // ended meanwhile
    }
    return kids;
}

// An agent's process the program started: the Codex app-server, whether the npm launcher or the
// native binary it runs.
function agentName(pid) {
    const args = commandLine(pid);
    return args.includes("app-server") ? `codex app-server (${path.basename(args[0] ?? "?")})` : null;
}

// Sum of PSS over the tree, in MiB, and the number of processes. With `separateAgents`, the subtree
// of each agent child is left out and reported in `agents` instead.
function treePss(rootPid, separateAgents = false) {
    let kib = 0;
    let processes = 0;
    const agents = [];
    const pending = [rootPid];
    while (pending.length) {
        const pid = pending.pop();
        const agent = separateAgents && pid !== rootPid ? agentName(pid) : null;
        if (agent) {
            const subtree = processTree(pid);
            agents.push({ name: agent, mib: subtree.reduce((sum, each) => sum + pssKib(each), 0) / 1024,
                processes: subtree.length });
            continue;
        }
        kib += pssKib(pid);
        processes += 1;
        pending.push(...childrenOf(pid));
    }
    return { mib: kib / 1024, processes, agents };
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

async function settle() {
    await e2e.sleep(2000);
}

// Both programs are timed alike: from just before they are started to the end of their page's load
// event on the page's own clock, which the reference prints and the tray program's page is asked for.
// (Timed by when its "loaded" line reached us instead, the reference would also count the engine
// telling the program that the load finished, the pipe and our polling: some 10 to 20 ms.)
async function measureReference(display) {
    const startedAt = Date.now();
    const child = e2e.start(reference, [], { env: { ...process.env, DISPLAY: display, QTWEBENGINE_DISABLE_SANDBOX: "1" } });
    const loadedAt = await e2e.waitFor("the reference page", () => {
        const line = /^loaded ([0-9.]+)$/m.exec(child.output);
        return line ? Number(line[1]) : null;
    }, 60000, 10);
    const loadMs = loadedAt - startedAt;
    await settle();
    const loaded = treePss(child.pid);
    child.kill("SIGTERM");
    await e2e.exitOf(child, 20000).catch(() => child.kill("SIGKILL"));
    return { loadMs, loaded };
}

async function measureApp(display) {
    const user = e2e.temporaryUser();
    const port = await e2e.freePort();
    const startedAt = Date.now();
    const child = e2e.start(kestrelon, [], {
        env: user.env(display, { KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port) }),
    });
    const tray = await e2e.connectPage(port, "tray.html");
    await e2e.waitFor("the tray page", async () => (await e2e.evaluate(tray, "document.readyState")) === "complete",
        60000, 10);
    // The page's own clock says when its load ended, so the time DevTools takes to list the page and
    // to connect to it, which the reference does not have, stays out of the figure.
    const loadedAt = await e2e.evaluate(tray,
        "performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd");
    const loadMs = loadedAt - startedAt;
    await settle();
    const loaded = treePss(child.pid, true);
    // A tray host runs, so the panel opens from the icon.
    const icon = await e2e.waitFor("the tray icon", () => e2e.visibleWindows(display, ["--class", "Kestrelon"])[0]);
    const box = e2e.windowGeometry(display, icon);
    e2e.x(display, "xdotool", ["mousemove", String(box.x + Math.floor(box.width / 2)),
        String(box.y + Math.floor(box.height / 2)), "click", "1"]);
    await e2e.waitFor("the panel to show", async () => (await e2e.visibility(tray)) === "visible", 10000);
    for (const command of ["show_settings", "show_token_history"]) {
        await e2e.invoke(tray, command, {});
    }
    await settle();
    const allOpened = treePss(child.pid, true);
    await e2e.invoke(tray, "quit_app").catch(() => {});
    await tray.close().catch(() => {});
    await e2e.exitOf(child, 20000).catch(() => child.kill("SIGKILL"));
    fs.rmSync(user.root, { recursive: true, force: true });
    return { loadMs, loaded, allOpened };
}

async function main() {
    const display = await e2e.displayWithTray();
    await e2e.startTray(display);
    const references = [];
    const apps = [];
    for (let run = 0; run < runs; run++) {
        references.push(await measureReference(display));
        apps.push(await measureApp(display));
    }
    const reference = {
        loadMs: median(references.map((r) => r.loadMs)),
        pss: median(references.map((r) => r.loaded.mib)),
        processes: references[0].loaded.processes,
    };
    const app = {
        loadMs: median(apps.map((a) => a.loadMs)),
        pss: median(apps.map((a) => a.loaded.mib)),
        allPss: median(apps.map((a) => a.allOpened.mib)),
        processes: apps[0].loaded.processes,
        allProcesses: apps[0].allOpened.processes,
    };
    // Each agent child by name, the median over the runs of its PSS at each of the two points (a
    // run where it had not started yet counts as 0).
    const agentNames = [...new Set(apps.flatMap((a) => [...a.loaded.agents, ...a.allOpened.agents]
        .map((agent) => agent.name)))].sort();
    const agentPss = (name, point) => median(apps.map((a) => a[point].agents.filter((agent) => agent.name === name)
        .reduce((sum, agent) => sum + agent.mib, 0))).toFixed(1);
    const agentRows = agentNames.map((name) => [`agent child ${name}, PSS (not the program's)`,
        `${agentPss(name, "loaded")} MiB at tray page loaded, ${agentPss(name, "allOpened")} MiB all opened`, "", ""]);
    const rows = [
        ["reference: one page loaded, PSS", `${reference.pss.toFixed(1)} MiB (${reference.processes} processes)`, "", ""],
        ["reference: start to page loaded", `${reference.loadMs.toFixed(0)} ms`, "", ""],
        ["tray page loaded, program's tree PSS", `${app.pss.toFixed(1)} MiB (${app.processes} processes)`,
            (app.pss / reference.pss).toFixed(2), "<= 1.2"],
        ["all windows opened once, program's tree PSS", `${app.allPss.toFixed(1)} MiB (${app.allProcesses} processes)`,
            (app.allPss / reference.pss).toFixed(2), "<= 1.4"],
        ["start to tray page loaded", `${app.loadMs.toFixed(0)} ms`, (app.loadMs / reference.loadMs).toFixed(2), "<= 1.3"],
        ...agentRows,
    ];
    console.log(`desktop memory benchmark, median of ${runs} runs under Xvfb with a tray host`);
    console.log("| figure | value | ratio to the reference | goal |");
    console.log("|---|---|---|---|");
    for (const row of rows) {
        console.log(`| ${row.join(" | ")} |`);
    }
    e2e.stopAll();
}

main().catch(e2e.reportFailure);

// Memory and start-up of the tray program against a bare QtWebEngine program, in one run under
// Xvfb. PSS (/proc/PID/smaps_rollup) is summed over each program's whole process tree, the web
// engine's helper processes included.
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

// Sum of PSS over the tree, in MiB, and the number of processes.
function treePss(rootPid) {
    let kib = 0;
    const pids = processTree(rootPid);
    for (const pid of pids) {
        try {
            const match = /^Pss:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
            kib += match ? Number(match[1]) : 0;
        } catch {
            // ended meanwhile
        }
    }
    return { mib: kib / 1024, processes: pids.length };
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

async function settle() {
    await e2e.sleep(2000);
}

async function measureReference(display) {
    const started = process.hrtime.bigint();
    const child = e2e.start(reference, [], { env: { ...process.env, DISPLAY: display, QTWEBENGINE_DISABLE_SANDBOX: "1" } });
    await e2e.waitFor("the reference page", () => child.output.includes("loaded"), 60000, 10);
    const loadMs = Number(process.hrtime.bigint() - started) / 1e6;
    await settle();
    const loaded = treePss(child.pid);
    child.kill("SIGTERM");
    await e2e.exitOf(child, 20000).catch(() => child.kill("SIGKILL"));
    return { loadMs, loaded };
}

async function measureApp(display) {
    const user = e2e.temporaryUser();
    const port = await e2e.freePort();
    const started = process.hrtime.bigint();
    const child = e2e.start(kestrelon, [], {
        env: user.env(display, { KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port) }),
    });
    const tray = await e2e.connectPage(port, "tray.html");
    await e2e.waitFor("the tray page", async () => (await e2e.evaluate(tray, "document.readyState")) === "complete",
        60000, 10);
    const loadMs = Number(process.hrtime.bigint() - started) / 1e6;
    await settle();
    const loaded = treePss(child.pid);
    for (const command of ["show_settings", "show_token_history"]) {
        await e2e.invoke(tray, command, {});
    }
    // No tray host runs here, so the panel opened as a window at start: all three have been shown.
    await settle();
    const allOpened = treePss(child.pid);
    await e2e.invoke(tray, "quit_app").catch(() => {});
    await tray.close().catch(() => {});
    await e2e.exitOf(child, 20000).catch(() => child.kill("SIGKILL"));
    fs.rmSync(user.root, { recursive: true, force: true });
    return { loadMs, loaded, allOpened };
}

async function main() {
    const display = await e2e.displayWithTray();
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
    };
    const rows = [
        ["reference: one page loaded, PSS", `${reference.pss.toFixed(1)} MiB (${reference.processes} processes)`, "", ""],
        ["reference: start to page loaded", `${reference.loadMs.toFixed(0)} ms`, "", ""],
        ["tray page loaded, PSS", `${app.pss.toFixed(1)} MiB (${app.processes} processes)`,
            (app.pss / reference.pss).toFixed(2), "<= 1.2"],
        ["all windows opened once, PSS", `${app.allPss.toFixed(1)} MiB`, (app.allPss / reference.pss).toFixed(2), "<= 1.4"],
        ["start to tray page loaded", `${app.loadMs.toFixed(0)} ms`, (app.loadMs / reference.loadMs).toFixed(2), "<= 1.5"],
    ];
    console.log(`desktop memory benchmark, median of ${runs} runs under Xvfb`);
    console.log("| figure | value | ratio to the reference | goal |");
    console.log("|---|---|---|---|");
    for (const row of rows) {
        console.log(`| ${row.join(" | ")} |`);
    }
    e2e.stopAll();
}

main().catch(e2e.reportFailure);

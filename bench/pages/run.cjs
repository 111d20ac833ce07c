// Page benchmarks: the page-test rig's browser (apps/desktop/web/tests/rig.cjs), with script time read
// in the page (performance.now) and the web engine's own counters read over DevTools
// (Performance.getMetrics). They print figures beside their goals and never pass or fail on time.
//
// Run:  node bench/pages/run.cjs                 every bench/pages/*.bench.cjs, in name order
//       node bench/pages/run.cjs tray history    only tray.bench.cjs and history.bench.cjs
//
// A benchmark is a file bench/pages/<name>.bench.cjs exporting
//   module.exports = { title: "Tray panel", run: async (bench) => { ... } };
// where `bench` offers:
//   bench.browser                         the running browser (one for the whole run)
//   bench.rig                             rig.cjs itself (fixture, url, openPage, eventually...)
//   await bench.open(options)             rig.openPage options; the page is attached to DevTools
//                                         before it loads options.file, so load counts. Answers the
//                                         rig's { page, calls, emit, reply, open, errors, close }
//                                         plus:
//       await metrics()                   { ScriptDuration (ms), TaskDuration (ms), LayoutCount,
//                                           RecalcStyleCount, JSEventListeners, Nodes,
//                                           JSHeapUsedSize (bytes), ... } of the page now
//       await settledMetrics()            the same after a forced garbage collection (for leak checks)
//       await timed(pageFunction, arg)    runs pageFunction(arg) in the page (awaiting a Promise)
//                                         between two performance.now() reads:
//                                         { ms, result }
//       await during(action)              counter differences over `await action()` (Node side):
//                                         { ScriptDuration, LayoutCount, RecalcStyleCount, ... }
//   bench.median(numbers), bench.percentile(numbers, p)
//   bench.report(rows)                    prints one table: rows of { figure, value, goal? }
//                                         (value a number or text; goal a text shown beside it)
// The pages' own clock can be faked with the rig's `clock` option and driven with page.clock.
//
// bench/pages/shared.bench.cjs, measuring the shared page script, is the example to copy.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const rig = require("../../apps/desktop/web/tests/rig.cjs");

const benchFolder = __dirname;

const millisecondMetrics = new Set(["ScriptDuration", "TaskDuration", "LayoutDuration", "RecalcStyleDuration"]);

function toMetrics(list) {
    const out = {};
    for (const { name, value } of list) {
        // DevTools reports durations in seconds; figures here are in milliseconds.
        out[name] = millisecondMetrics.has(name) ? value * 1000 : value;
    }
    return out;
}

function difference(after, before) {
    const out = {};
    for (const [name, value] of Object.entries(after)) {
        if (typeof before[name] === "number") {
            out[name] = value - before[name];
        }
    }
    return out;
}

async function open(browser, options = {}) {
    const file = options.file === undefined ? "index.html" : options.file;
    const opened = await rig.openPage(browser, { ...options, file: null });
    const cdp = await opened.context.newCDPSession(opened.page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    if (file !== null) {
        await opened.page.goto(rig.url(file));
    }
    const metrics = async () => toMetrics((await cdp.send("Performance.getMetrics")).metrics);
    return {
        ...opened,
        cdp,
        metrics,
        settledMetrics: async () => {
            await cdp.send("HeapProfiler.collectGarbage");
            return metrics();
        },
        // The function's text is evaluated as an expression by DevTools, which the pages' security
        // policy (no eval for page scripts) does not bind.
        timed: (pageFunction, arg) =>
            opened.page.evaluate(`(async () => {
                const run = (${pageFunction.toString()});
                const value = ${JSON.stringify(arg === undefined ? null : arg)};
                const start = performance.now();
                const result = await run(value);
                return { ms: performance.now() - start, result };
            })()`),
        during: async (action) => {
            const before = await metrics();
            await action();
            return difference(await metrics(), before);
        },
    };
}

function median(numbers) {
    return percentile(numbers, 50);
}

function percentile(numbers, p) {
    if (numbers.length === 0) {
        return NaN;
    }
    const sorted = [...numbers].sort((a, b) => a - b);
    const index = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
    return sorted[index];
}

function formatValue(value) {
    if (typeof value !== "number") {
        return String(value);
    }
    return Number.isInteger(value) ? String(value) : value.toFixed(2);
}

function report(rows) {
    const cells = rows.map((row) => [row.figure, formatValue(row.value), row.goal || ""]);
    const widths = [0, 1, 2].map((column) => Math.max(...cells.map((cell) => cell[column].length), 0));
    for (const cell of cells) {
        console.log(`  ${cell[0].padEnd(widths[0])}  ${cell[1].padStart(widths[1])}  ${cell[2]}`.trimEnd());
    }
}

function benchFiles(names) {
    if (names.length > 0) {
        return names.map((name) => path.join(benchFolder, `${name}.bench.cjs`));
    }
    return fs.readdirSync(benchFolder)
        .filter((name) => name.endsWith(".bench.cjs"))
        .sort()
        .map((name) => path.join(benchFolder, name));
}

async function main(names) {
    const browser = await rig.startBrowser();
    const bench = {
        browser,
        rig,
        open: (options) => open(browser, options),
        median,
        percentile,
        report,
    };
    let failed = false;
    try {
        for (const file of benchFiles(names)) {
            const benchmark = require(file);
            console.log(`${benchmark.title || path.basename(file)}`);
            try {
                await benchmark.run(bench);
            } catch (error) {
                failed = true;
                console.error(`  could not run: ${error && error.stack ? error.stack : error}`);
            }
        }
    } finally {
        await browser.close();
    }
    return failed ? 1 : 0;
}

module.exports = { open, median, percentile, report, difference };

if (require.main === module) {
    main(process.argv.slice(2)).then((code) => {
        process.exitCode = code;
    }, (error) => {
        console.error(error);
        process.exitCode = 1;
    });
}

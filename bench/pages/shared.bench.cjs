// The shared page script: what loading it costs over an empty page, the compact number form in bulk,
// and whether re-rendering language and brand texts leaves listeners, nodes or heap behind.
"use strict";

const probe = "tests/fixtures/ui-common-probe.html";
const empty = "tests/fixtures/empty.html";
const loads = 5;

async function loadScriptTime(bench, file) {
    const opened = await bench.open({ file });
    await opened.page.waitForLoadState("load");
    const { ScriptDuration } = await opened.metrics();
    await opened.close();
    return ScriptDuration;
}

module.exports = {
    title: "Shared page script (ui-common.js)",
    run: async (bench) => {
        const emptyTimes = [];
        const probeTimes = [];
        // Alternating, so that both see the same machine.
        for (let round = 0; round < loads; round += 1) {
            emptyTimes.push(await loadScriptTime(bench, empty));
            probeTimes.push(await loadScriptTime(bench, probe));
        }

        const page = await bench.open({ file: probe });
        await page.page.waitForFunction(() => document.getElementById("byline").textContent !== "");
        const compact = await page.timed(() => {
            let length = 0;
            for (let value = 0; value < 100000; value += 1) {
                length += KestrelonUI.compactNumber(value * 997.5).length;
            }
            return length;
        });

        const cycle = (count) => page.page.evaluate((times) => {
            for (let index = 0; index < times; index += 1) {
                KestrelonUI.setLanguage(index % 2 === 0 ? "simplifiedChinese" : "english");
            }
        }, count);
        await cycle(100);
        const atHundred = await page.settledMetrics();
        const relanguage = await page.during(() => cycle(900));
        const atThousand = await page.settledMetrics();
        await page.close();

        bench.report([
            { figure: "load script ms, empty page (median)", value: bench.median(emptyTimes) },
            { figure: "load script ms, probe page (median)", value: bench.median(probeTimes) },
            { figure: "load script ms above empty", value: bench.median(probeTimes) - bench.median(emptyTimes) },
            { figure: "compactNumber x100000 ms", value: compact.ms },
            { figure: "layouts over 900 language switches", value: relanguage.LayoutCount },
            { figure: "JSEventListeners at 100 / 1000 switches", value: `${atHundred.JSEventListeners} / ${atThousand.JSEventListeners}`, goal: "equal" },
            { figure: "Nodes at 100 / 1000 switches", value: `${atHundred.Nodes} / ${atThousand.Nodes}`, goal: "equal" },
            { figure: "JSHeapUsedSize growth 100 -> 1000 %", value: ((atThousand.JSHeapUsedSize / atHundred.JSHeapUsedSize) - 1) * 100, goal: "within 10" },
        ]);
    },
};

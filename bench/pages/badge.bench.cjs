// The quota badge: what fitting each line into the square costs. 100 frames drawn by
// renderQuotaBadge (sizes stepped down until the shipped face fits) against the same 100 frames
// drawn at the fixed starting sizes with the same face, alternating in one run.
"use strict";

const page = "tests/card-page.html";
const rounds = 7;
const frames = 100;

module.exports = {
    title: "Quota badge fit (badge.js)",
    run: async (bench) => {
        const opened = await bench.open({ file: page, storage: { quotaIndicatorProviders: '["codex","kiro"]' } });
        await opened.page.evaluate(() => window.KestrelonBadge.faceReady);
        const values = (count) => {
            const list = [];
            for (let index = 0; index < count; index += 1) {
                list.push({ providerId: "codex", providerName: "Codex", providerShortName: "Cx",
                            showsProviderPrefix: index % 2 === 0, quota: { role: index % 3 ? "primary" : "secondary" },
                            remaining: index % 101, windowLabel: index % 4 ? "5h" : "W" });
            }
            return list;
        };
        const fitted = [];
        const fixed = [];
        for (let round = 0; round < rounds; round += 1) {
            fitted.push((await opened.timed((list) => {
                let bytes = 0;
                for (const value of list) {
                    bytes += window.KestrelonBadge.renderQuotaBadge(value).rgba.length;
                }
                return bytes;
            }, values(frames))).ms);
            // The same drawing with the starting sizes taken as they are: what the badge cost
            // before it measured anything.
            fixed.push((await opened.timed((list) => {
                let bytes = 0;
                for (const value of list) {
                    const canvas = document.createElement("canvas");
                    canvas.width = 64;
                    canvas.height = 64;
                    const context = canvas.getContext("2d", { willReadFrequently: true });
                    context.fillStyle = window.KestrelonCard.usageColor(value.remaining, value.quota.role, "badge");
                    context.beginPath();
                    context.roundRect(2, 2, 60, 60, 15);
                    context.fill();
                    context.fillStyle = "#ffffff";
                    context.textAlign = "center";
                    context.textBaseline = "middle";
                    const family = '"Kestrelon Badge", "Segoe UI", sans-serif';
                    const upper = value.showsProviderPrefix ? `${value.providerShortName}·${value.windowLabel}` : value.windowLabel;
                    context.font = `bold ${value.showsProviderPrefix ? 12 : 14}px ${family}`;
                    context.fillText(upper, 32, 17);
                    context.font = `bold ${value.remaining === 100 ? 22 : 28}px ${family}`;
                    context.fillText(`${value.remaining}%`, 32, 43);
                    bytes += Array.from(context.getImageData(0, 0, 64, 64).data).length;
                }
                return bytes;
            }, values(frames))).ms);
        }
        await opened.close();
        const ratio = bench.median(fitted) / bench.median(fixed);
        bench.report([
            { figure: `${frames} frames fitted, ms (median of ${rounds})`, value: bench.median(fitted) },
            { figure: `${frames} frames at fixed sizes, ms (median of ${rounds})`, value: bench.median(fixed) },
            { figure: "fitted / fixed", value: ratio, goal: "at most 1.5" },
            { figure: "one fitted frame, ms", value: bench.median(fitted) / frames, goal: "well inside 5000" },
        ]);
    },
};

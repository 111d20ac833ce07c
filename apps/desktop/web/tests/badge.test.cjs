"use strict";

// The tray's quota badge (badge.js): which frames and tooltip lines the snapshots give, what each
// frame draws, and how the controller sends update_tray_indicator after refreshes, on rotation and
// on badge-setting changes made in another window.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");

const PAGE = "tests/card-page.html";
const FONT = '"Kestrelon Badge", "Segoe UI", sans-serif';

const browser = rig.sharedBrowser();

function hexRgba(hex) {
    const value = parseInt(hex.slice(1), 16);
    return [value >> 16, (value >> 8) & 255, value & 255, 255];
}

function snapshot(providerId, displayName, ...windows) {
    return { providerId, displayName, quotas: { value: windows } };
}

const win = (role, remainingPercent, durationMinutes, extra = {}) => ({ role, remainingPercent, durationMinutes, ...extra });
const codex = snapshot("codex", "Codex", win("primary", 80, 300), win("secondary", 25, 10080));
const claude = snapshot("claude_code", "Claude Code", win("primary", 40, 300), win("secondary", 90, 10080));
const both = JSON.stringify(["codex", "claude_code"]);

// A frame as the user sees it: the two lines drawn, the size each starts from before it is fitted,
// and the fill colour.
function frame(upper, upperPx, lower, lowerPx, color) {
    return { upper, upperStartPx: upperPx, lower, lowerStartPx: lowerPx, fill: hexRgba(color) };
}

// Whether pixel (x, y) reaches into the rounded square whose straight sides run from `low` to
// `high` on both axes and whose corners have `radius`: the pixel's nearest point to the square's
// core is at most `radius` away.
function pixelReaches(x, y, low, high, radius) {
    const dx = Math.max(low + radius - (x + 1), 0, x - (high - radius));
    const dy = Math.max(low + radius - (y + 1), 0, y - (high - radius));
    return dx * dx + dy * dy <= radius * radius;
}

// What the Part promises of every drawn frame, read from its pixels alone: nothing outside the
// 60 x 60 square at (2, 2), text only 2 px or more inside it, each line centred on x 32.
function assertBadgePixels(image, fill, label) {
    const rows = { upper: [], lower: [] };
    for (let y = 0; y < 64; y++) {
        for (let x = 0; x < 64; x++) {
            const [r, g, b, a] = image.rgba.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 4);
            // Half a pixel of the square's own edge smoothing is allowed; nothing beyond it.
            if (!pixelReaches(x, y, 1.5, 62.5, 15.5)) {
                assert.equal(a, 0, `${label}: pixel ${x},${y} outside the square is transparent`);
                continue;
            }
            const distance = Math.abs(r - fill[0]) + Math.abs(g - fill[1]) + Math.abs(b - fill[2]);
            if (a === 255 && distance > 24) {
                assert.ok(pixelReaches(x, y, 4, 60, 13), `${label}: text pixel ${x},${y} keeps 2 px inside the square`);
                (y < 30 ? rows.upper : rows.lower).push(x);
            }
        }
    }
    for (const [line, xs] of Object.entries(rows)) {
        assert.ok(xs.length > 0, `${label}: the ${line} line is drawn`);
        const centre = (Math.min(...xs) + Math.max(...xs) + 1) / 2;
        assert.ok(Math.abs(centre - 32) <= 2, `${label}: the ${line} line is centred (${centre})`);
    }
}

// Frames and tooltip for one set of snapshots and stored settings, drawn for real. With the shipped
// face a line needs at most `shrinkPx` steps below its size to fit.
async function framesOf(page, snapshots, storage, shrinkPx = 4) {
    const result = await page.evaluate(async ([list, settings]) => {
        await window.KestrelonBadge.faceReady;
        localStorage.clear();
        for (const [key, value] of Object.entries(settings)) {
            localStorage.setItem(key, value);
        }
        const drawn = [];
        const proto = CanvasRenderingContext2D.prototype;
        if (!proto.__spied) {
            const fillText = proto.fillText;
            proto.fillText = function (text, x, y) {
                window.__drawn.push({ text, x, y, font: this.font, align: this.textAlign, baseline: this.textBaseline });
                return fillText.apply(this, arguments);
            };
            proto.__spied = true;
        }
        window.__drawn = drawn;
        const measure = document.createElement("canvas").getContext("2d");
        const frames = window.KestrelonBadge.quotaIndicatorFrames(list).map((value) => {
            drawn.length = 0;
            const image = window.KestrelonBadge.renderQuotaBadge(value);
            const layout = window.KestrelonBadge.badgeTextLayout(measure, value);
            assertDrawing(drawn, image, layout);
            return { upper: drawn[0].text, upperStartPx: layout[0].startPx, lower: drawn[1].text,
                     lowerStartPx: layout[1].startPx, fill: image.rgba.slice((3 * 64 + 32) * 4, (3 * 64 + 32) * 4 + 4),
                     rgba: image.rgba, fonts: drawn.map((call) => call.font), sizes: layout.map((line) => line.px) };
        });
        function assertDrawing(calls, image, layout) {
            const anchors = calls.map((call) => [call.x, call.y, call.align, call.baseline].join(" "));
            if (anchors.join("|") !== "32 17 center middle|32 43 center middle" || image.width !== 64 ||
                image.height !== 64 || calls.some((call, i) => call.font !== layout[i].font)) {
                throw new Error(`unexpected drawing ${JSON.stringify(calls)}`);
            }
        }
        const update = window.KestrelonBadge.trayIndicatorUpdate(list, { trayIconBadge: true }, 0);
        return { frames, tooltip: update.tooltip.split("\n") };
    }, [snapshots, storage]);
    for (const [index, drawn] of result.frames.entries()) {
        const label = `frame ${index} (${drawn.upper} / ${drawn.lower})`;
        assertBadgePixels({ rgba: drawn.rgba }, drawn.fill, label);
        drawn.fonts.forEach((font, line) => {
            assert.equal(font, `bold ${drawn.sizes[line]}px ${FONT}`, `${label}: bold in the shipped face`);
            const start = line === 0 ? drawn.upperStartPx : drawn.lowerStartPx;
            assert.ok(drawn.sizes[line] <= start && drawn.sizes[line] >= start - shrinkPx,
                      `${label}: ${drawn.sizes[line]} px, fitted from ${start} px`);
        });
        delete drawn.rgba;
        delete drawn.fonts;
        delete drawn.sizes;
    }
    return result;
}

const rows = [
    {
        name: "codex and claude code rotating: four frames and five tooltip lines",
        snapshots: [codex, claude],
        storage: { quotaIndicatorProviders: both },
        frames: [frame("Cx·5h", 12, "80%", 28, "#1ac73f"), frame("Cx·W", 12, "25%", 28, "#ff1f29"),
                 frame("Cl·5h", 12, "40%", 28, "#ff8000"), frame("Cl·W", 12, "90%", 28, "#0073ff")],
        tooltip: ["Kestrelon", "Codex · 5h · 80%", "Codex · W · 25%", "Claude Code · 5h · 40%", "Claude Code · W · 90%"],
    },
    {
        name: "the same without rotation: each agent's lowest window, the tooltip unchanged",
        snapshots: [codex, claude],
        storage: { quotaIndicatorProviders: both, rotateQuotaBadge: "false" },
        frames: [frame("Cx·W", 12, "25%", 28, "#ff1f29"), frame("Cl·5h", 12, "40%", 28, "#ff8000")],
        tooltip: ["Kestrelon", "Codex · 5h · 80%", "Codex · W · 25%", "Claude Code · 5h · 40%", "Claude Code · W · 90%"],
    },
    {
        name: "only codex without rotation: one frame, no prefix, 14 px",
        snapshots: [codex, claude],
        storage: { quotaIndicatorProviders: '["codex"]', rotateQuotaBadge: "false" },
        frames: [frame("W", 14, "25%", 28, "#ff1f29")],
        tooltip: ["Kestrelon", "Codex · 5h · 80%", "Codex · W · 25%"],
    },
    {
        name: "only codex rotating: two frames without prefix",
        snapshots: [codex],
        storage: { quotaIndicatorProviders: '["codex"]', rotateQuotaBadge: "true" },
        frames: [frame("5h", 14, "80%", 28, "#1ac73f"), frame("W", 14, "25%", 28, "#ff1f29")],
    },
    {
        name: "two agents selected, one with data: the prefix and 12 px stay",
        snapshots: [codex],
        storage: { quotaIndicatorProviders: '["claude_code","codex"]', rotateQuotaBadge: "false" },
        frames: [frame("Cx·W", 12, "25%", 28, "#ff1f29")],
    },
    {
        name: "badge order follows the selection, not the snapshots; repeats and empty ids are ignored",
        snapshots: [claude, codex],
        storage: { quotaIndicatorProviders: '["codex","","codex","claude_code"]', rotateQuotaBadge: "false" },
        frames: [frame("Cx·W", 12, "25%", 28, "#ff1f29"), frame("Cl·5h", 12, "40%", 28, "#ff8000")],
    },
    {
        name: "100 percent is drawn in 22 px, 99 in 28 px",
        snapshots: [snapshot("codex", "Codex", win("primary", 100, 300), win("primary", 99, 300))],
        storage: { quotaIndicatorProviders: '["codex"]' },
        frames: [frame("5h", 14, "100%", 22, "#1ac73f"), frame("5h", 14, "99%", 28, "#1ac73f")],
    },
    {
        name: "badge colours at the primary thresholds",
        snapshots: [snapshot("kiro", "Kiro", win("primary", 50, 60), win("primary", 51, 60), win("primary", 5, 60),
                             win("primary", 6, 60))],
        storage: { quotaIndicatorProviders: '["kiro"]' },
        frames: [frame("1h", 14, "50%", 28, "#ff8000"), frame("1h", 14, "51%", 28, "#1ac73f"),
                 frame("1h", 14, "5%", 28, "#616b7d"), frame("1h", 14, "6%", 28, "#ff1f29")],
    },
    {
        name: "badge colours at the other roles' thresholds",
        snapshots: [snapshot("kiro", "Kiro", win("secondary", 70, 60), win("secondary", 71, 60), win("other", 10, 60),
                             win("other", 30, 60))],
        storage: { quotaIndicatorProviders: '["kiro"]' },
        frames: [frame("1h", 14, "70%", 28, "#ff8000"), frame("1h", 14, "71%", 28, "#0073ff"),
                 frame("1h", 14, "10%", 28, "#616b7d"), frame("1h", 14, "30%", 28, "#ff1f29")],
    },
    {
        name: "used percent stands in for a null remaining; windows without either, or with text or NaN, are left out",
        snapshots: [snapshot("kiro", "Kiro", win("primary", null, 45, { usedPercent: 30 }), win("secondary", undefined, 0),
                             win("primary", "50", 300, { usedPercent: 10 }), win("primary", NaN, 300),
                             win("secondary", 12.6, 0), "junk")],
        storage: { quotaIndicatorProviders: '["kiro"]' },
        frames: [frame("45m", 14, "70%", 28, "#1ac73f"), frame("W", 14, "13%", 28, "#ff1f29")],
        tooltip: ["Kestrelon", "Kiro · 45m · 70%", "Kiro · W · 13%"],
    },
    {
        name: "a cached claude code snapshot takes no part in badge or tooltip",
        snapshots: [codex, { ...claude, warnings: ["Claude quotas cached: offline"] }],
        storage: { quotaIndicatorProviders: both, rotateQuotaBadge: "false" },
        frames: [frame("Cx·W", 12, "25%", 28, "#ff1f29")],
        tooltip: ["Kestrelon", "Codex · 5h · 80%", "Codex · W · 25%"],
    },
    {
        name: "short names of other agents, huge values held to 100, line breaks in names kept on one line",
        snapshots: [snapshot("qwenwork-cn", "Qwen\nWork", win("primary", 1e300, 600)),
                    snapshot("workbuddy", "WorkBuddy", win("primary", -5, 20160))],
        storage: { quotaIndicatorProviders: '["qwenwork-cn","workbuddy"]' },
        frames: [frame("Qw·10h", 12, "100%", 22, "#1ac73f"), frame("Wo·W", 12, "0%", 28, "#616b7d")],
        tooltip: ["Kestrelon", "Qwen Work · 10h · 100%", "WorkBuddy · W · 0%"],
    },
    {
        name: "nothing selected, or a selection that is not a list: no frame and the tooltip alone",
        snapshots: [codex],
        storage: { quotaIndicatorProviders: "{not json" },
        frames: [],
        tooltip: ["Kestrelon"],
    },
];

test("frames and tooltip lines follow the selection and the settings", async (t) => {
    const { page, errors, close } = await rig.openPage(browser(), { file: PAGE });
    for (const row of rows) {
        await t.test(row.name, async () => {
            const result = await framesOf(page, row.snapshots, row.storage);
            assert.deepEqual(result.frames, row.frames);
            if (row.tooltip) {
                assert.deepEqual(result.tooltip, row.tooltip);
            }
        });
    }
    assert.deepEqual(errors(), []);
    await close();
});

// Every percentage the badge can show, with and without the agent prefix, in both themes: each
// frame fits the square, in the shipped face and, when that cannot load, in whatever face is left.
const fitPercentages = [0, 5, 9, 10, 50, 88, 99, 100];
const fitSnapshots = [snapshot("codex", "Codex", ...fitPercentages.map((p) => win("primary", p, 300))),
                      snapshot("qwenwork-cn", "QwenWork", ...fitPercentages.map((p) => win("secondary", p, 600)))];

for (const scheme of ["light", "dark"]) {
    for (const [name, selection] of [["without prefix", '["codex"]'], ["with prefix", '["codex","qwenwork-cn"]']]) {
        test(`every percentage fits the square ${name}, ${scheme} theme`, async () => {
            const { page, errors, close } = await rig.openPage(browser(), { file: PAGE, colorScheme: scheme });
            const { frames } = await framesOf(page, fitSnapshots, { quotaIndicatorProviders: selection });
            const expected = selection.includes("qwenwork") ? fitPercentages.length * 2 : fitPercentages.length;
            assert.equal(frames.length, expected);
            assert.deepEqual(errors(), []);
            await close();
        });
    }
}

test("a face that fails to load still leaves every frame inside the square", async () => {
    const { context, page, errors, close } = await rig.openPage(browser(), { file: null });
    await context.route("**/fonts/**", (route) => route.abort("failed"));
    await page.goto(rig.url(PAGE));
    assert.equal(await page.evaluate(() => window.KestrelonBadge.faceReady), false);
    const { frames } = await framesOf(page, fitSnapshots, { quotaIndicatorProviders: '["codex","qwenwork-cn"]' }, 22);
    assert.equal(frames.length, fitPercentages.length * 2);
    assert.ok(errors().every((text) => /Failed to load resource|request failed: .*\/fonts\//.test(text)),
              errors().join("\n"));
    await close();
});

test("the badge image is 64 x 64 RGBA bytes: transparent corners, the fill inside, white text", async () => {
    const { page, close } = await rig.openPage(browser(), { file: PAGE, storage: { quotaIndicatorProviders: '["codex"]' } });
    const image = await page.evaluate(async (list) => {
        await window.KestrelonBadge.faceReady;
        const [value] = window.KestrelonBadge.quotaIndicatorFrames(list);
        return window.KestrelonBadge.renderQuotaBadge(value);
    }, [codex]);
    assert.equal(image.width, 64);
    assert.equal(image.height, 64);
    assert.equal(image.rgba.length, 16384);
    assert.ok(image.rgba.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255));
    const pixel = (x, y) => image.rgba.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 4);
    for (const [x, y] of [[0, 0], [63, 0], [0, 63], [63, 63], [4, 4], [1, 32]]) {
        assert.equal(pixel(x, y)[3], 0, `pixel ${x},${y} is transparent`);
    }
    for (const [x, y] of [[3, 32], [60, 32], [32, 3], [32, 60], [10, 10]]) {
        assert.deepEqual(pixel(x, y), hexRgba("#1ac73f"), `pixel ${x},${y} is the fill`);
    }
    const white = [];
    for (let i = 0; i < 4096; i++) {
        if (image.rgba.slice(i * 4, i * 4 + 4).join() === "255,255,255,255") {
            white.push(Math.floor(i / 64));
        }
    }
    assert.ok(white.some((row) => row < 26) && white.some((row) => row > 32), "text on both lines");
    await close();
});

test("the tray update: badge only where the platform shows one and the setting allows it, title only where the platform has one", async () => {
    const { page, close } = await rig.openPage(browser(), { file: PAGE, storage: { quotaIndicatorProviders: both } });
    const result = await page.evaluate(([list]) => {
        const update = (platform, index) => {
            const { tooltip, badge, title } = window.KestrelonBadge.trayIndicatorUpdate(list, platform, index);
            return { lines: tooltip.split("\n").length, badge: badge ? badge.rgba.length : null, title };
        };
        const linux = { trayIconBadge: true, trayTitleIndicator: false };
        const rows = {
            linux: update(linux, 0),
            wrapsIndex: update({ trayIconBadge: false, trayTitleIndicator: true }, 6),
            noPlatform: update(null, 0),
        };
        localStorage.setItem("showQuotaBadge", "false");
        rows.badgeOff = update(linux, 0);
        localStorage.setItem("showQuotaBadge", "true");
        list.length = 0;
        rows.failedRefresh = update(linux, 0);
        return rows;
    }, [[codex, claude]]);
    assert.deepEqual(result, {
        linux: { lines: 5, badge: 16384, title: null },
        wrapsIndex: { lines: 5, badge: null, title: "Cl·5h 40%" },
        noPlatform: { lines: 5, badge: null, title: null },
        badgeOff: { lines: 5, badge: null, title: null },
        failedRefresh: { lines: 1, badge: null, title: null },
    });
    await close();
});

// The tray page's use: a controller fed with the page's snapshots, on the fake clock.
async function openController(options) {
    const opened = await rig.openPage(browser(), {
        file: PAGE,
        clock: { time: "2026-03-01T12:00:00Z" },
        replies: { update_tray_indicator: { ok: null } },
        ...options,
    });
    await opened.page.evaluate(([list]) => {
        window.__snapshots = list;
        window.__indicator = window.KestrelonBadge.createTrayIndicator({
            snapshots: () => window.__snapshots,
            platform: () => ({ platform: "linux", trayIconBadge: true, trayTitleIndicator: false }),
        });
        window.__indicator.start();
        window.__indicator.start();
        window.__indicator.reset();
    }, [options.snapshots]);
    return opened;
}

// What each update_tray_indicator call showed: the fill colour of the badge (or null) and the tooltip's line count.
async function sent(calls, count) {
    let updates = [];
    for (let attempt = 0; attempt < 100; attempt++) {
        updates = (await calls()).filter((call) => call.name === "update_tray_indicator");
        if (updates.length >= count) {
            break;
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return updates.map(({ args }) => ({
        fill: args.badge ? args.badge.rgba.slice((32 * 64 + 3) * 4, (32 * 64 + 3) * 4 + 4) : null,
        lines: args.tooltip.split("\n").length,
        title: args.title,
        size: args.badge ? [args.badge.width, args.badge.height, args.badge.rgba.length] : null,
    }));
}

test("rotation steps every 5 seconds through the frames and wraps; one frame is never resent", async () => {
    const { page, calls, close } = await openController({
        snapshots: [codex, claude],
        storage: { quotaIndicatorProviders: both },
    });
    await page.clock.runFor(4999);
    assert.equal((await sent(calls, 1)).length, 1);
    await page.clock.runFor(1 + 3 * 5000);
    const colours = (await sent(calls, 5)).map((update) => update.fill);
    assert.deepEqual(colours, ["#1ac73f", "#ff1f29", "#ff8000", "#0073ff", "#1ac73f"].map(hexRgba));
    assert.deepEqual((await sent(calls, 5))[0], { fill: hexRgba("#1ac73f"), lines: 5, title: null, size: [64, 64, 16384] });

    // After a refresh with a single frame the timer stays quiet.
    await page.evaluate(() => {
        localStorage.setItem("rotateQuotaBadge", "false");
        localStorage.setItem("quotaIndicatorProviders", '["codex"]');
        window.__indicator.reset();
    });
    await page.clock.runFor(20000);
    const after = await sent(calls, 6);
    assert.equal(after.length, 6);
    assert.deepEqual(after[5].fill, hexRgba("#ff1f29"));
    await close();
});

test("badge settings changed in another window take effect at once and restart at the first frame", async () => {
    const { page, calls, open, close } = await openController({
        snapshots: [codex, claude],
        storage: { quotaIndicatorProviders: both },
    });
    await page.clock.runFor(10000); // now on the third frame
    const settings = await open(PAGE);
    await settings.page.evaluate(() => localStorage.setItem("showQuotaBadge", "false"));
    let updates = await sent(calls, 4);
    assert.deepEqual(updates[3], { fill: null, lines: 5, title: null, size: null });
    await settings.page.evaluate(() => localStorage.setItem("showQuotaBadge", "true"));
    updates = await sent(calls, 5);
    assert.deepEqual(updates[4].fill, hexRgba("#1ac73f"));
    await settings.page.evaluate(() => localStorage.setItem("rotateQuotaBadge", "false"));
    updates = await sent(calls, 6);
    assert.deepEqual(updates[5].fill, hexRgba("#ff1f29"), "the lowest window of the first agent");
    await settings.page.evaluate(() => localStorage.setItem("unrelated", "1"));
    await page.clock.runFor(4999);
    assert.equal((await sent(calls, 7)).length, 6);
    await close();
});

test("a failed refresh clears the badge and a failing update_tray_indicator is ignored", async () => {
    const { page, calls, errors, close } = await openController({
        snapshots: [codex],
        storage: { quotaIndicatorProviders: '["codex"]' },
        replies: { update_tray_indicator: { error: "Kestrelon tray icon is unavailable." } },
    });
    await page.evaluate(() => {
        window.__snapshots = [];
        window.__indicator.reset();
    });
    const updates = await sent(calls, 2);
    assert.deepEqual(updates[1], { fill: null, lines: 1, title: null, size: null });
    assert.equal((await calls()).filter((call) => call.name === "update_tray_indicator")[1].args.tooltip, "Kestrelon");
    await page.evaluate(([list]) => {
        window.__snapshots = list;
        window.__indicator.stop();
    }, [[codex]]);
    await page.clock.runFor(20000);
    assert.equal((await sent(calls, 3)).length, 2, "a stopped controller does not rotate");
    assert.deepEqual(errors(), []);
    await close();
});

test("screenshot of the badge frames", async () => {
    const { page, close } = await rig.openPage(browser(), {
        file: PAGE,
        storage: { quotaIndicatorProviders: JSON.stringify(["codex", "claude_code", "kiro", "qwenwork-cn"]) },
    });
    await page.evaluate(async (list) => {
        await window.KestrelonBadge.faceReady;
        const host = document.getElementById("cards");
        host.style.gridTemplateColumns = "repeat(8, 64px)";
        for (const value of window.KestrelonBadge.quotaIndicatorFrames(list)) {
            const image = window.KestrelonBadge.renderQuotaBadge(value);
            const canvas = document.createElement("canvas");
            canvas.width = image.width;
            canvas.height = image.height;
            canvas.getContext("2d").putImageData(new ImageData(Uint8ClampedArray.from(image.rgba), 64, 64), 0, 0);
            host.appendChild(canvas);
        }
    }, [codex, claude, snapshot("kiro", "Kiro", win("primary", 100, 60), win("secondary", 3, 45)), ...fitSnapshots]);
    await rig.screenshot(page, "badge-frames");
    await close();
});

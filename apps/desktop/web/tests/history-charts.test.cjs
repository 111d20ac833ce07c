// The token-history window's detail area: the week's axis and bars, the month's figures, calendar and
// trend, and the tooltip.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");
const { snapshotsAnswer, days, openHistory, activate, texts } = require("./history-support.cjs");

const browser = rig.sharedBrowser();

async function openWith(daily, options = {}) {
    const opened = await openHistory(browser(), {
        ...options,
        replies: { "engine_request:snapshots.read": snapshotsAnswer(daily) },
    });
    await activate(opened.page);
    return opened;
}

async function openMonth(daily, detailMode = "calendar") {
    const opened = await openWith(daily);
    await opened.page.click('[data-mode="month"]');
    if (detailMode === "trend") {
        await opened.page.click('[data-detail-mode="trend"]');
    }
    return opened;
}

const near = (a, b) => Math.abs(a - b) < 0.01;

const figures = (page) => page.$$eval(".month-figure", (nodes) => Object.fromEntries(nodes.map((node) => [
    node.dataset.figure,
    [...node.querySelectorAll(".month-figure-value, .month-figure-note")].map((part) => part.textContent),
])));

test("the week's axis steps in thirds of a round number above the largest day", async (t) => {
    const rows = [
        { name: "1,234,567 tokens", peak: 1234567, labels: ["1.5M", "1M", "500K", "0"], tallest: 144.9 },
        { name: "a week of zeros", peak: 0, labels: ["3", "2", "1", "0"], tallest: 1 },
        { name: "exactly three", peak: 3, labels: ["3", "2", "1", "0"], tallest: 176 },
        { name: "100 tokens", peak: 100, labels: ["120", "80", "40", "0"], tallest: 146.7 },
    ];
    for (const row of rows) {
        await t.test(row.name, async () => {
            const opened = await openWith([{ startDate: "2026-03-03", tokens: row.peak },
                { startDate: "2026-03-04", tokens: 0 }]);
            const { page } = opened;
            assert.deepEqual(await texts(page, ".week-axis-label"), row.labels);
            const bars = await page.$$eval(".week-bar", (nodes) => nodes.map((node) => ({
                height: parseFloat(node.style.height), zero: node.classList.contains("zero"),
            })));
            assert.equal(bars.length, 7);
            assert.ok(Math.abs(bars[2].height - row.tallest) < 0.1, `${bars[2].height}`);
            assert.deepEqual(bars[3], { height: 1, zero: true });
            // Axis labels stand at the grid line of their value.
            const gaps = await page.evaluate(() => {
                const labels = [...document.querySelectorAll(".week-axis-label")].map((node) => node.style.bottom);
                const lines = [...document.querySelectorAll(".week-grid-line")].map((node) => node.style.bottom);
                return { labels, lines };
            });
            assert.deepEqual(gaps.labels, gaps.lines);
            assert.deepEqual(gaps.lines, ["176px", "117.333px", "58.6667px", "0px"]);
            assert.deepEqual(opened.errors(), []);
            await opened.close();
        });
    }
});

test("pointing at a bar or a table row highlights both", async () => {
    const opened = await openWith([{ startDate: "2026-03-04", tokens: 5 }]);
    const { page } = opened;
    const highlighted = () => page.$$eval(".highlighted", (nodes) => nodes.map((node) => `${node.tagName}:${node.dataset.day}`));
    await page.hover('.week-column[data-day="2026-03-04"]');
    assert.deepEqual(await highlighted(), ["DIV:2026-03-04", "TR:2026-03-04"]);
    await page.hover('tr[data-day="2026-03-06"]');
    assert.deepEqual(await highlighted(), ["DIV:2026-03-06", "TR:2026-03-06"]);
    assert.equal(await page.getAttribute('.week-column[data-day="2026-03-04"]', "title"), "Mar 4, 2026: 5 tokens");
    await opened.close();
});

test("August 2026 spans six calendar rows and its trend labels every fifth day and the 31st", async () => {
    const opened = await openMonth(days("2026-08-01", 31, (index) => (index + 1) * 10));
    const { page } = opened;
    const cells = await page.$$eval(".calendar-cell", (nodes) => nodes.map((node) =>
        (node.classList.contains("outside") ? `(${node.textContent})` : node.querySelector(".calendar-day").textContent)));
    assert.equal(cells.length, 42);
    assert.deepEqual(cells.slice(0, 7), ["(26)", "(27)", "(28)", "(29)", "(30)", "(31)", "1"]);
    assert.deepEqual(cells.slice(35), ["30", "31", "(1)", "(2)", "(3)", "(4)", "(5)"]);
    assert.deepEqual(await texts(page, ".calendar-weekday"), ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]);

    await page.click('[data-detail-mode="trend"]');
    const trend = await page.evaluate(() => ({
        labels: [...document.querySelectorAll(".trend-x-label")].map((node) => [Number(node.dataset.index), node.style.left]),
        dots: [...document.querySelectorAll(".trend-dot")].map((node) => node.style.left),
    }));
    assert.deepEqual(trend.labels.map((label) => label[0]), [0, 5, 10, 15, 20, 25, 30]);
    // Each day label stands under its point.
    for (const [index, left] of trend.labels) {
        assert.equal(left, trend.dots[index]);
    }
    assert.deepEqual(await texts(page, ".trend-x-label"),
        ["Aug 1", "Aug 6", "Aug 11", "Aug 16", "Aug 21", "Aug 26", "Aug 31"]);
    assert.deepEqual(opened.errors(), []);
    await opened.close();
});

test("February 2026 fills exactly four rows", async () => {
    const opened = await openMonth([{ startDate: "2026-02-14", tokens: 8 }]);
    const cells = await opened.page.$$eval(".calendar-cell", (nodes) => nodes.map((node) => node.className));
    assert.equal(cells.length, 28);
    assert.ok(cells.every((name) => !name.includes("outside")));
    await opened.close();
});

test("calendar heat levels change at 0.3, 0.55 and 0.8 of the largest day", async () => {
    const counts = [0, 1, 299, 300, 549, 550, 799, 800, 1000];
    const opened = await openMonth(counts.map((tokens, index) => ({ startDate: `2026-08-0${index + 1}`, tokens })));
    const levels = await opened.page.$$eval(".calendar-cell:not(.outside)", (nodes) =>
        nodes.slice(0, 9).map((node) => node.dataset.level));
    assert.deepEqual(levels, ["zero", "low", "low", "medium", "medium", "high", "high", "peak", "peak"]);
    assert.deepEqual(await opened.page.$$eval(".calendar-cell.level-zero .calendar-value", (nodes) => nodes.length), 0);
    assert.equal(await opened.page.getAttribute('.calendar-cell[data-day="2026-08-09"]', "aria-label"),
        "Aug 9, 2026 1,000 tokens");
    await opened.close();
});

test("month figures: average, the earlier of two highest days, active days and the previous month", async () => {
    const opened = await openMonth([
        { startDate: "2026-07-10", tokens: 400 },
        { startDate: "2026-08-05", tokens: 500 },
        { startDate: "2026-08-12", tokens: 500 },
        { startDate: "2026-08-20", tokens: 100 },
    ]);
    assert.deepEqual(await figures(opened.page), {
        "Average": ["35", "tokens/day"],
        "Highest Day": ["500", "Aug 5"],
        "Active Days": ["3 / 31"],
        "Previous Month": ["↑ 175.0%", "higher"],
    });
    await opened.close();
});

test("a month of zeros: zero cells, a flat trend on the base line with faded points, average 0", async () => {
    const opened = await openMonth([{ startDate: "2026-02-14", tokens: 0 }]);
    const { page } = opened;
    assert.deepEqual(await figures(page), {
        "Average": ["0", "tokens/day"],
        "Highest Day": ["0", "Feb 1"],
        "Active Days": ["0 / 28"],
        "Previous Month": ["No data"],
    });
    assert.ok((await page.$$eval(".calendar-cell", (nodes) => nodes.map((node) => node.dataset.level)))
        .every((level) => level === "zero"));
    await page.click('[data-detail-mode="trend"]');
    const dots = await page.$$eval(".trend-dot", (nodes) => nodes.map((node) => [parseFloat(node.style.top), node.className]));
    assert.equal(dots.length, 28);
    assert.ok(dots.every(([top, name]) => near(top, (252 / 270) * 100) && name === "trend-dot zero"), String(dots[0]));
    assert.deepEqual(await texts(page, ".trend-y-label"), ["1", "1", "0", "0"]);
    await opened.close();
});

test("trend grid lines and their labels stand at the plotted values", async () => {
    const opened = await openMonth(days("2026-08-01", 31, (index) => (index === 9 ? 900 : 300)), "trend");
    const { page } = opened;
    const drawing = await page.evaluate(() => ({
        grid: [...document.querySelectorAll(".trend-grid")].map((line) => Number(line.getAttribute("y1"))),
        labels: [...document.querySelectorAll(".trend-y-label")].map((node) => [node.textContent, parseFloat(node.style.top)]),
        line: getComputedStyle(document.querySelector(".trend-line")).vectorEffect,
        viewBox: document.querySelector(".trend-drawing").getAttribute("viewBox"),
        aspect: document.querySelector(".trend-drawing").getAttribute("preserveAspectRatio"),
        dot: parseFloat(document.querySelector('.trend-dot[data-day="2026-08-01"]').style.top),
    }));
    assert.deepEqual(drawing.grid, [18, 96, 174, 252]);
    assert.deepEqual(drawing.labels.map((label) => label[0]), ["900", "600", "300", "0"]);
    drawing.grid.forEach((y, index) => assert.ok(near(drawing.labels[index][1], (y / 270) * 100), String(drawing.labels)));
    // A day of 300 sits on the "300" line.
    assert.ok(near(drawing.dot, drawing.labels[2][1]));
    assert.equal(drawing.line, "non-scaling-stroke");
    assert.equal(drawing.viewBox, "0 0 520 270");
    assert.equal(drawing.aspect, "none");
    // Dots stay round however the drawing is stretched.
    const box = await page.$eval(".trend-dot", (node) => {
        const rect = node.getBoundingClientRect();
        return [rect.width, rect.height];
    });
    assert.equal(box[0], box[1]);
    await opened.close();
});

test("the pointer over the trend picks the nearest point and shows its tooltip", async () => {
    const opened = await openMonth(days("2026-08-01", 31, (index) => index * 100), "trend");
    const { page } = opened;
    const plot = await (await page.$(".trend-plot")).boundingBox();
    const dot = await (await page.$('.trend-dot[data-day="2026-08-11"]')).boundingBox();
    await page.mouse.move(dot.x + dot.width / 2 + 3, plot.y + 10);
    assert.deepEqual(await page.$$eval(".trend-dot.active", (nodes) => nodes.map((node) => node.dataset.day)),
        ["2026-08-11"]);
    assert.deepEqual(await texts(page, ".history-tooltip:not([hidden]) div"), ["Aug 11, 2026", "1,000 tokens"]);
    await page.mouse.move(plot.x - 2, plot.y - 40);
    assert.deepEqual(await page.$$eval(".trend-dot.active", (nodes) => nodes.length), 0);
    assert.equal(await page.$eval(".history-tooltip", (node) => node.hidden), true);
    await opened.close();
});

test("the tooltip stays 90 px inside the area's sides and 28 px below its visible top", async (t) => {
    await t.test("placement rule", async () => {
        const opened = await openWith([{ startDate: "2026-03-04", tokens: 1 }]);
        const rows = [
            [[10, 200, 600, 0], { left: 90, top: 142 }],
            [[300, 200, 600, 0], { left: 300, top: 200 - 58 }],
            [[590, 200, 600, 0], { left: 510, top: 142 }],
            [[300, 40, 600, 0], { left: 300, top: 28 }],
            [[300, 340, 600, 300], { left: 300, top: 328 }],
        ];
        const placed = await opened.page.evaluate((cases) =>
            cases.map(([args]) => window.KestrelonHistoryCharts.tooltipPosition(...args)), rows);
        assert.deepEqual(placed, rows.map((row) => row[1]));
        await opened.close();
    });
    await t.test("on the calendar's corner cells", async () => {
        const opened = await openMonth(days("2026-08-01", 31, () => 5));
        const { page } = opened;
        const area = await (await page.$("#history-detail")).boundingBox();
        const first = await (await page.$('.calendar-cell[data-day="2026-08-01"]')).boundingBox();
        await page.mouse.move(first.x + first.width - 1, first.y + 2);
        const right = await page.$eval(".history-tooltip", (node) => [node.hidden, parseFloat(node.style.left)]);
        assert.equal(right[0], false);
        assert.equal(right[1], area.width - 90, "the Saturday cell on the right edge");
        const last = await (await page.$('.calendar-cell[data-day="2026-08-30"]')).boundingBox();
        await page.mouse.move(last.x + 1, last.y + 2);
        assert.equal(await page.$eval(".history-tooltip", (node) => parseFloat(node.style.left)), 90);
        await page.mouse.move(area.x - 5, area.y + 5);
        assert.equal(await page.$eval(".history-tooltip", (node) => node.hidden), true);
        await opened.close();
    });
});

test("the month's Calendar or Trend choice stays when another period is selected", async () => {
    const opened = await openMonth([{ startDate: "2026-07-10", tokens: 4 }, { startDate: "2026-08-05", tokens: 5 }], "trend");
    const { page } = opened;
    await page.click('.period-card[data-period="2026-07-01"]');
    assert.equal(await page.$$eval(".trend-plot", (nodes) => nodes.length), 1);
    assert.equal(await page.getAttribute('[data-detail-mode="trend"]', "aria-pressed"), "true");
    await page.click('[data-mode="week"]');
    await page.click('[data-mode="month"]');
    assert.equal(await page.textContent(".detail-title"), "July 2026", "each mode keeps its selection");
    assert.equal(await page.$$eval(".trend-plot", (nodes) => nodes.length), 1);
    await opened.close();
});

"use strict";

// The agent card (card.js) rendered in a tray-wide test page: tiles, colours, bars, fallbacks for
// bad snapshots, and text that never turns into mark-up.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");

const PAGE = "tests/card-page.html";
const NOW = Date.UTC(2026, 2, 1, 12, 0, 0) / 1000; // 2026-03-01 12:00:00 UTC
const DAY = 86400;
const INK = "rgb(0, 100, 104)";

function rgb(hex) {
    const value = parseInt(hex.slice(1), 16);
    return `rgb(${value >> 16}, ${(value >> 8) & 255}, ${value & 255})`;
}

// Reset captions and expiry dates, in the page's time zone (UTC).
function minuteText(seconds) {
    return new Date(seconds * 1000).toISOString().slice(0, 16).replace("T", " ");
}

const browser = rig.sharedBrowser();

async function openCards(options = {}) {
    return rig.openPage(browser(), {
        file: PAGE,
        timezoneId: "UTC",
        clock: { time: NOW * 1000 },
        viewport: { width: 420, height: 900 },
        replies: { show_token_history: { ok: null } },
        ...options,
    });
}

// Renders the snapshots as cards and reads back what a user sees of each.
async function render(page, snapshots, descriptors = []) {
    return page.evaluate(async ([list, known]) => {
        const host = document.getElementById("cards");
        host.replaceChildren(...list.map((snapshot) => window.KestrelonCard.cardElement(snapshot, known)));
        // Every logo is a shipped picture that loads (decode() rejects for a missing one).
        await Promise.all([...host.querySelectorAll(".agent-logo")].map((logo) => logo.decode()));
        const textOf = (root, selector) => {
            const node = root.querySelector(selector);
            return node ? node.textContent : null;
        };
        return [...host.children].map((card) => {
            const grid = card.querySelector(".metric-grid");
            const bar = (selector) => {
                const node = card.querySelector(selector);
                if (!node) {
                    return null;
                }
                const caption = node.querySelector(".credit-caption");
                return {
                    label: textOf(node, ".credit-label"),
                    amount: textOf(node, ".credit-amount"),
                    caption: caption ? caption.textContent : null,
                    amber: caption ? caption.classList.contains("expires-soon") : false,
                };
            };
            return {
                provider: card.dataset.provider,
                logo: new URL(card.querySelector(".agent-logo").src).pathname.split("/").pop(),
                name: textOf(card, ".agent-name"),
                account: textOf(card, ".agent-account"),
                meta: textOf(card, ".agent-meta"),
                status: textOf(card, ".status-label"),
                degraded: card.querySelector(".status-pill").classList.contains("degraded"),
                columns: getComputedStyle(grid).gridTemplateColumns.split(" ").length,
                tiles: [...grid.children].map((tile) => ({
                    title: textOf(tile, ".metric-title"),
                    value: textOf(tile, ".metric-value"),
                    caption: textOf(tile, ".metric-caption"),
                    color: getComputedStyle(tile.querySelector(".metric-value")).color,
                    history: tile.classList.contains("metric-history"),
                })),
                tokenStatus: textOf(card, ".token-status"),
                resetBar: bar(".reset-credit-bar"),
                creditBar: bar(".credit-breakdown-bar"),
                hasResetCredit: card.classList.contains("has-reset-credit"),
                warnings: card.querySelector(".card-warnings")
                              ? [...card.querySelectorAll(".warning-line")].map((line) => line.textContent)
                              : null,
                disclosure: textOf(card, ".card-warnings > summary"),
            };
        });
    }, [snapshots, descriptors]);
}

// Checks only the keys the row names; tiles are compared field by field where given.
function assertCard(actual, expected, name) {
    for (const [key, value] of Object.entries(expected)) {
        if (key === "tiles") {
            assert.equal(actual.tiles.length, value.length, `${name}: tile count ${JSON.stringify(actual.tiles)}`);
            value.forEach((tile, index) => {
                for (const [field, wanted] of Object.entries(tile)) {
                    assert.deepEqual(actual.tiles[index][field], wanted, `${name}: tile ${index} ${field}`);
                }
            });
        } else {
            assert.deepEqual(actual[key], value, `${name}: ${key}`);
        }
    }
}

const quotas = (...windows) => ({ value: windows });
const codexDescriptor = { id: "codex", available: true, capabilities: ["usage.quotas", "usage.tokens", "usage.tokens.history"] };

const codexTwoWindows = {
    providerId: "codex",
    instanceId: "default",
    displayName: "Codex",
    account: { value: { email: "dev@example.com", planType: "plus", accountType: "CHATGPT" } },
    quotas: quotas(
        { role: "primary", remainingPercent: 80, durationMinutes: 300, resetsAt: NOW + 3600 },
        { role: "secondary", remainingPercent: 25, durationMinutes: 10080, resetsAt: NOW + 3 * DAY }),
    tokenUsage: { value: { lifetime: 5000000, daily: [
        { startDate: "2026-02-28", tokens: 12345 },
        { startDate: "2026-03-01", tokens: 999 },
        { startDate: "2026-02-27", tokens: 1 },
    ], history: { kind: "daily" } } },
};

const claudeCached = {
    providerId: "claude_code",
    displayName: "Claude Code",
    warnings: ["Claude quotas cached: the usage endpoint did not answer"],
    quotas: quotas({ role: "primary", remainingPercent: 40, durationMinutes: 300, resetsAt: NOW + 600 }),
};

const workbuddyPlan = {
    providerId: "workbuddy",
    displayName: "WorkBuddy",
    credits: { value: { balance: 650, available: true, pools: [
        { kind: "subscription", balance: 150, total: 1000 },
        { kind: "gift", balance: 500, expiresAt: NOW + 10 * DAY },
    ] } },
};

function codexResetCredits(fields) {
    return { providerId: "codex", displayName: "Codex", credits: { value: fields } };
}

const availableRow = (days) => ({ status: "available", expiresAt: NOW + days * DAY });

// The card's behaviour, one named row per case: `snapshot`, optional `descriptors`, and the parts of
// the rendered card that the row is about.
const rows = [
    {
        name: "codex with two windows and daily tokens: two tiles side by side, the token tile across the row",
        snapshot: codexTwoWindows,
        descriptors: [codexDescriptor],
        expect: {
            name: "Codex", account: "dev@example.com", meta: "PLUS · ChatGPT", logo: "codex-logo.png", status: "Updated",
            degraded: false, columns: 2,
            tiles: [
                { title: "5 hour quota", value: "80%", caption: `Resets ${minuteText(NOW + 3600)}`, color: INK },
                { title: "Weekly quota", value: "25%", caption: `Resets ${minuteText(NOW + 3 * DAY)}`,
                  color: rgb("#b81a24") },
                { title: "Latest daily tokens", value: "999", caption: "2026-03-01", history: true },
            ],
        },
    },
    {
        name: "three windows and token data: no token tile, two columns",
        snapshot: { providerId: "kiro", displayName: "Kiro", quotas: quotas(
            { role: "primary", remainingPercent: 60, displayTitle: "Chat" },
            { role: "secondary", remainingPercent: 61, displayTitle: "Agent" },
            { role: "secondary", remainingPercent: 62, displayTitle: "Tasks" }),
                    tokenUsage: { value: { lifetime: 10, daily: [] } } },
        expect: { logo: "kiro-logo.png", columns: 2, tiles: [{ title: "Chat" }, { title: "Agent" }, { title: "Tasks" }] },
    },
    {
        name: "a window without title, duration or reset time gets no tile",
        snapshot: { providerId: "qwenwork-cn", displayName: "QwenWork", quotas: quotas({ role: "primary", remainingPercent: 10 }) },
        expect: { logo: "qwenwork-logo.png", columns: 1,
                  tiles: [{ title: "Collection", value: "—", caption: "No usage data is available" }] },
    },
    {
        name: "titles from the duration: 90 minutes, a week, and zero for each role",
        snapshot: { providerId: "x", quotas: quotas(
            { role: "primary", remainingPercent: 50, durationMinutes: 90 },
            { role: "primary", remainingPercent: 50, durationMinutes: 10080 },
            { role: "primary", remainingPercent: 50, durationMinutes: 0, resetsAt: NOW + 60 }) },
        expect: { tiles: [{ title: "2 hour quota", caption: "Reset unavailable" }, { title: "Weekly quota" },
                          { title: "Short quota" }] },
    },
    {
        name: "zero minutes for a secondary role reads long quota",
        snapshot: { providerId: "x", quotas: quotas({ role: "secondary", remainingPercent: 50, resetsAt: NOW + 60 }) },
        expect: { columns: 1, tiles: [{ title: "Long quota" }] },
    },
    {
        name: "percentages are rounded and held to 0..100; missing, mistyped or NaN count 0",
        snapshot: { providerId: "x", quotas: quotas(
            { role: "secondary", remainingPercent: 100.4, displayTitle: "a" },
            { role: "secondary", remainingPercent: -3, displayTitle: "b" },
            { role: "secondary", displayTitle: "c" }) },
        expect: { tiles: [{ value: "100%" }, { value: "0%" }, { value: "0%" }] },
    },
    {
        name: "mistyped percentages: text, NaN and huge",
        snapshot: { providerId: "x", quotas: quotas(
            { role: "secondary", remainingPercent: "50", displayTitle: "a" },
            { role: "secondary", remainingPercent: NaN, displayTitle: "b" },
            { role: "secondary", remainingPercent: 1e308, displayTitle: "c", resetsAt: 1e20 }) },
        expect: { tiles: [{ value: "0%" }, { value: "0%" }, { value: "100%", caption: "Reset unavailable" }] },
    },
    {
        name: "card colours for role primary: 5, 6 and 21",
        snapshot: { providerId: "x", quotas: quotas(
            { role: "primary", remainingPercent: 5, displayTitle: "a" },
            { role: "primary", remainingPercent: 6, displayTitle: "b" },
            { role: "primary", remainingPercent: 21, displayTitle: "c" }) },
        expect: { tiles: [{ color: rgb("#616b7d") }, { color: rgb("#b81a24") }, { color: INK }] },
    },
    {
        name: "card colours for other roles: 10, 30 and 31",
        snapshot: { providerId: "x", quotas: quotas(
            { role: "secondary", remainingPercent: 10, displayTitle: "a" },
            { role: "secondary", remainingPercent: 30, displayTitle: "b" },
            { role: "tertiary", remainingPercent: 31, displayTitle: "c" }) },
        expect: { tiles: [{ color: rgb("#616b7d") }, { color: rgb("#b81a24") }, { color: INK }] },
    },
    {
        name: "claude code with a plan and no windows: the subscription quota tile",
        snapshot: { providerId: "claude_code", displayName: "Claude Code", account: { value: { planType: "max" } } },
        expect: { logo: "claude-code-logo.png", meta: "MAX", account: "Local agent account",
                  tiles: [{ title: "Subscription quota", value: "—", caption: "Claude did not return limits for this plan",
                            color: "rgb(35, 41, 48)" }] },
    },
    {
        name: "claude code without a plan or token data: collection",
        snapshot: { providerId: "claude_code", displayName: "Claude Code" },
        expect: { tiles: [{ title: "Collection", value: "—" }] },
    },
    {
        name: "cached claude quotas: cached status, local-history captions, grey values, warning in the disclosure",
        snapshot: claudeCached,
        expect: {
            status: "Cached data", degraded: true,
            tiles: [{ value: "40%", caption: "Local history, not live quota", color: rgb("#525d6d") }],
            disclosure: "Data request failed · View full error", warnings: claudeCached.warnings,
        },
    },
    {
        name: "codex quotas from local sessions count as cached",
        snapshot: { providerId: "codex", quotas: { value: [{ role: "primary", remainingPercent: 3, durationMinutes: 300 }],
                                                   provenance: { source: "local_sessions" } } },
        expect: { status: "Cached data", tiles: [{ caption: "Local history, not live quota", color: rgb("#525d6d") }],
                  warnings: null },
    },
    {
        name: "a codex warning with live quotas reads data unavailable",
        snapshot: { providerId: "codex", warnings: ["usage endpoint failed"],
                    quotas: { value: [], provenance: { source: "remote" } } },
        expect: { status: "Data unavailable", degraded: true, warnings: ["usage endpoint failed"] },
    },
    {
        name: "reset credits: details observed 901 s ago are stale",
        snapshot: codexResetCredits({ resetAvailable: 2, resetCreditDetailsObservedAt: NOW - 901,
                                      resetCredits: [availableRow(2), availableRow(5)] }),
        expect: { hasResetCredit: true,
                  resetBar: { label: "Usage reset", amount: "2 total", caption: "Expiry unavailable", amber: false } },
    },
    {
        name: "reset credits: observed 900 s ago, nearest of two expiries, amber",
        snapshot: codexResetCredits({ resetAvailable: 2, resetCreditDetailsObservedAt: NOW - 900,
                                      resetCredits: [availableRow(5), availableRow(2)] }),
        expect: { resetBar: { label: "Usage reset", amount: "2 total",
                              caption: `Nearest expiry ${minuteText(NOW + 2 * DAY)}`, amber: true } },
    },
    {
        name: "reset credits: one row, count 1, expires in exactly three days is amber",
        snapshot: codexResetCredits({ resetAvailable: 1, resetCredits: [availableRow(3)] }),
        expect: { resetBar: { label: "Usage reset", amount: "1 total", caption: `Expires ${minuteText(NOW + 3 * DAY)}`,
                              amber: true } },
    },
    {
        name: "reset credits: three days and one second ahead is not amber",
        snapshot: codexResetCredits({ resetAvailable: 1, resetCredits: [{ expiresAt: NOW + 3 * DAY + 1 }] }),
        expect: { resetBar: { label: "Usage reset", amount: "1 total",
                              caption: `Expires ${minuteText(NOW + 3 * DAY + 1)}`, amber: false } },
    },
    {
        name: "reset credits: every row never expires",
        snapshot: codexResetCredits({ resetAvailable: 2, resetCredits: [{ status: " Available ", neverExpires: true },
                                                                        { status: "", neverExpires: true }] }),
        expect: { resetBar: { label: "Usage reset", amount: "2 total", caption: "No expiry", amber: false } },
    },
    {
        name: "reset credits: partial details",
        snapshot: codexResetCredits({ resetAvailable: 1, resetCreditDetailsStatus: "partial",
                                      resetCredits: [availableRow(1)] }),
        expect: { resetBar: { label: "Usage reset", amount: "1 total", caption: "Expiry unavailable", amber: false } },
    },
    {
        name: "reset credits: a used row no longer matches the count",
        snapshot: codexResetCredits({ resetAvailable: 2, resetCredits: [availableRow(1), { status: "used", expiresAt: NOW + DAY }] }),
        expect: { resetBar: { label: "Usage reset", amount: "2 total", caption: "Expiry unavailable", amber: false } },
    },
    {
        name: "reset credits: none available, or a mistyped count, give no bar",
        snapshot: codexResetCredits({ resetAvailable: 0, resetCredits: [availableRow(1)] }),
        expect: { resetBar: null, hasResetCredit: false },
    },
    {
        name: "reset credits: a count given as text gives no bar",
        snapshot: codexResetCredits({ resetAvailable: "2" }),
        expect: { resetBar: null },
    },
    {
        name: "workbuddy unlimited",
        snapshot: { providerId: "workbuddy", credits: { value: { unlimited: true, balance: 3 } } },
        expect: { logo: "workbuddy-logo.svg", tiles: [{ title: "Remaining credit", value: "∞", caption: "Unlimited" }] },
    },
    {
        name: "workbuddy with no credit remaining",
        snapshot: { providerId: "workbuddy", credits: { value: { available: false, balance: 0 } } },
        expect: { tiles: [{ title: "Remaining credit", value: "0", caption: "No credit remaining" }], creditBar: null },
    },
    {
        name: "workbuddy plan plus an additional pool",
        snapshot: workbuddyPlan,
        expect: {
            columns: 2, hasResetCredit: true,
            tiles: [
                { title: "Remaining credit", value: "650", caption: "Plan 150 + additional 500" },
                { title: "Subscription credit", value: "15%", caption: "150 / 1K", color: rgb("#b81a24") },
            ],
            creditBar: { label: "Additional credits", amount: "500", caption: `Nearest expiry ${minuteText(NOW + 10 * DAY)}`,
                         amber: false },
        },
    },
    {
        name: "workbuddy subscription total 0 gives no subscription tile",
        snapshot: { providerId: "workbuddy", credits: { value: { balance: 5, pools: [{ kind: "subscription", balance: 5, total: 0 }] } } },
        expect: { columns: 1, tiles: [{ title: "Remaining credit", value: "5", caption: "WorkBuddy credit balance" }],
                  creditBar: null },
    },
    {
        name: "workbuddy without a subscription pool: no bar and the plain caption",
        snapshot: { providerId: "workbuddy", credits: { value: { balance: "lots", pools: [{ kind: "gift", balance: 9 }] } } },
        expect: { tiles: [{ value: "—", caption: "WorkBuddy credit balance" }], creditBar: null },
    },
    {
        name: "codex without daily buckets: a dash and token data unavailable",
        snapshot: { providerId: "codex", tokenUsage: { value: { lifetime: 5000, daily: [] } } },
        descriptors: [codexDescriptor],
        expect: { columns: 1, tiles: [{ title: "Latest daily tokens", value: "—", caption: "Token data unavailable",
                                        history: true }] },
    },
    {
        name: "another provider without buckets: lifetime total and device-derived data, no history without the capability",
        snapshot: { providerId: "kiro", tokenUsage: { value: { lifetime: 2500000 } } },
        expect: { tiles: [{ title: "Latest daily tokens", value: "2.5M", caption: "Device-derived data", history: false }] },
    },
    {
        name: "history kind unavailable makes a plain tile",
        snapshot: { providerId: "codex", tokenUsage: { value: { daily: [{ startDate: "2026-02-01", tokens: 1050 }],
                                                               history: { kind: "unavailable" } } } },
        descriptors: [codexDescriptor],
        expect: { tiles: [{ value: "1.1K", caption: "2026-02-01", history: false }] },
    },
    {
        name: "codex token status unavailable without a last success",
        snapshot: { providerId: "codex", tokenUsageStatus: { available: false } },
        expect: { tokenStatus: "Token data unavailable" },
    },
    {
        name: "codex token status out of date with the last success",
        snapshot: { providerId: "codex", tokenUsageStatus: { available: false, lastSuccessAt: NOW - 3661 } },
        expect: { tokenStatus: "Token data is out of date · 03/01/2026, 10:58:59" },
    },
    {
        name: "token status available shows no line",
        snapshot: { providerId: "codex", tokenUsageStatus: { available: true } },
        expect: { tokenStatus: null },
    },
    {
        name: "instance id Default is hidden and an account type reads as words",
        snapshot: { providerId: "kiro", instanceId: "Default", account: { value: { accountType: "team_plan" } } },
        expect: { meta: "Team Plan" },
    },
    {
        name: "instance id work is shown after the plan and the account type",
        snapshot: { providerId: "kiro", instanceId: " work ", account: { value: { planType: "pro", accountType: "api" } } },
        expect: { meta: "PRO · API · work" },
    },
    {
        name: "mark-up in names, accounts and warnings stays text",
        snapshot: { providerId: "codex", displayName: "<img src=x onerror=alert(1)><b>bold</b>",
                    account: { value: { email: "<script>alert(2)</script>" } }, warnings: ["<i>failed</i> & \"quoted\""] },
        expect: { name: "<img src=x onerror=alert(1)><b>bold</b>", account: "<script>alert(2)</script>",
                  warnings: ["<i>failed</i> & \"quoted\""] },
    },
    {
        name: "unknown id: generic logo and its own name",
        snapshot: { providerId: "gemini-cli", displayName: "Something Else" },
        expect: { logo: "agent-generic.svg", name: "Something Else", status: "Updated" },
    },
    {
        name: "an empty snapshot: dash for the name, generic logo, collection tile",
        snapshot: {},
        expect: { provider: "", logo: "agent-generic.svg", name: "—", account: "Local agent account", meta: null, columns: 1,
                  tiles: [{ title: "Collection", value: "—" }], warnings: null },
    },
    {
        name: "null snapshot renders the same fallbacks",
        snapshot: null,
        expect: { logo: "agent-generic.svg", name: "—", tiles: [{ title: "Collection" }] },
    },
    {
        name: "mistyped containers count as absent",
        snapshot: { providerId: 42, displayName: 7, account: [], quotas: "none", tokenUsage: { value: [] },
                    credits: { value: 5 }, warnings: "not a list" },
        expect: { logo: "agent-generic.svg", name: "—", status: "Updated", tiles: [{ title: "Collection" }], warnings: null },
    },
    {
        name: "huge and broken token counts",
        snapshot: { providerId: "kiro", tokenUsage: { value: { lifetime: 1e30, daily: [
            { startDate: "2026-02-01", tokens: Infinity }, { tokens: 5 }, "junk"] } } },
        expect: { tiles: [{ value: "—", caption: "2026-02-01" }] },
    },
];

test("the card's cases render as their rows say", async (t) => {
    const { page, errors, close } = await openCards();
    for (const row of rows) {
        await t.test(row.name, async () => {
            const [card] = await render(page, [row.snapshot], row.descriptors);
            assertCard(card, row.expect, row.name);
        });
    }
    assert.deepEqual(errors(), []);
    await close();
});

test("in Chinese the card's own texts, dates and counts take their Chinese forms", async () => {
    const { page, close } = await openCards({ storage: { appLanguage: "simplifiedChinese" } });
    const [codex, workbuddy, claude, empty] = await render(page, [
        { ...codexTwoWindows, credits: { value: { resetAvailable: 2, resetCredits: [availableRow(2), availableRow(5)] } },
          tokenUsageStatus: { available: false } },
        workbuddyPlan,
        claudeCached,
        { providerId: "x", quotas: quotas({ role: "secondary", remainingPercent: 1, resetsAt: NOW + 60 }) },
    ], [codexDescriptor]);
    assertCard(codex, {
        account: "dev@example.com", status: "已更新",
        tiles: [{ title: "5 小时额度", caption: `${minuteText(NOW + 3600)} 重置` }, { title: "周额度" },
                { title: "最近单日 Tokens" }],
        tokenStatus: "Token 数据暂不可用",
        resetBar: { label: "重置额度", amount: "共 2 次", caption: `最近到期 ${minuteText(NOW + 2 * DAY)}`, amber: true },
    }, "codex");
    assertCard(workbuddy, {
        account: "本地智能体账户",
        tiles: [{ title: "剩余 Credit", caption: "套餐 150 + 额外 500" }, { title: "套餐额度" }],
        creditBar: { label: "额外积分", amount: "500", caption: `最近到期 ${minuteText(NOW + 10 * DAY)}`, amber: false },
    }, "workbuddy");
    assertCard(claude, { status: "缓存数据", tiles: [{ caption: "本地历史记录，非实时额度" }],
                         disclosure: "数据获取失败 · 查看完整错误" }, "claude");
    assertCard(empty, { tiles: [{ title: "长期额度" }] }, "empty");
    await close();
});

test("layout: the third tile spans the row, long, right-to-left and emoji names end in an ellipsis inside the panel", async () => {
    const { page, close } = await openCards();
    const long = "N".repeat(200);
    const names = [long, "مساعد البرمجة الخاص بي مع اسم طويل جدا جدا جدا جدا", "🦅🦅🦅 Agent 🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀"];
    await render(page, names.map((displayName) => ({ ...codexTwoWindows, displayName,
                                                       account: { value: { email: `${long}@example.com` } } })),
                 [codexDescriptor]);
    const layout = await page.evaluate(() => [...document.querySelectorAll(".agent-card")].map((card) => {
        const tiles = [...card.querySelectorAll(".metric")].map((tile) => tile.getBoundingClientRect());
        const name = card.querySelector(".agent-name");
        const account = card.querySelector(".agent-account");
        const logo = card.querySelector(".agent-logo").getBoundingClientRect();
        return {
            cardWidth: card.getBoundingClientRect().width,
            gridWidth: card.querySelector(".metric-grid").getBoundingClientRect().width,
            tileWidths: tiles.map((rect) => Math.round(rect.width)),
            sameRow: tiles[0].top === tiles[1].top,
            nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis",
            accountCut: account.scrollWidth > account.clientWidth,
            nameRight: name.getBoundingClientRect().right,
            pillLeft: card.querySelector(".status-pill").getBoundingClientRect().left,
            logo: [logo.width, logo.height],
        };
    }));
    for (const card of layout) {
        assert.equal(card.cardWidth, 368);
        assert.ok(card.sameRow);
        assert.equal(card.tileWidths[2], Math.round(card.gridWidth));
        assert.ok(card.tileWidths[0] < card.gridWidth / 2);
        assert.ok(card.nameCut && card.accountCut, JSON.stringify(card));
        assert.ok(card.nameRight <= card.pillLeft, "the name stops before the status pill");
        assert.deepEqual(card.logo, [58, 58]);
    }
    await close();
});

test("mark-up in snapshot texts creates no elements and runs nothing", async () => {
    const { page, errors, close } = await openCards();
    await page.evaluate(() => {
        window.__ran = false;
    });
    await render(page, [{ providerId: "<b>x</b>", displayName: "<img src=x onerror=\"window.__ran=true\">",
                          instanceId: "<svg onload=\"window.__ran=true\">", warnings: ["<script>window.__ran=true</script>"],
                          quotas: quotas({ role: "primary", remainingPercent: 9, displayTitle: "<u>t</u>" }) }]);
    const found = await page.evaluate(() => ({
        ran: window.__ran,
        elements: document.querySelectorAll("#cards img:not(.agent-logo), #cards script, #cards b, #cards u, #cards svg").length,
        meta: document.querySelector(".agent-meta").textContent,
        title: document.querySelector(".metric-title").textContent,
    }));
    assert.deepEqual(found, { ran: false, elements: 0, meta: "<svg onload=\"window.__ran=true\">", title: "<u>t</u>" });
    assert.deepEqual(errors(), []);
    await close();
});

test("the history tile opens the token history of its agent, and the warnings ask for a resize", async () => {
    const { page, calls, close } = await openCards();
    await render(page, [{ ...codexTwoWindows, instanceId: "work", warnings: ["first", "second"] },
                        { ...codexTwoWindows, instanceId: undefined, providerId: "kiro" }],
                 [codexDescriptor, { id: "kiro", capabilities: ["usage.tokens.history"] }]);
    await page.evaluate(() => {
        window.__resizes = 0;
        document.getElementById("cards").addEventListener("agent-card-resize", () => window.__resizes++);
    });
    await page.click(".agent-card[data-provider=codex] .metric-history");
    await page.click(".agent-card[data-provider=kiro] .metric-history");
    await page.click(".card-warnings > summary");
    await page.waitForFunction(() => window.__resizes === 1);
    assert.deepEqual((await calls()).filter((call) => call.name === "show_token_history").map((call) => call.args), [
        { providerId: "codex", instanceId: "work" },
        { providerId: "kiro", instanceId: "default" },
    ]);
    assert.equal(await page.textContent(".warning-lines"), "firstsecond");
    await close();
});

const screenshotFixtures = [
    { ...codexTwoWindows, credits: { value: { resetAvailable: 2, resetCredits: [availableRow(2), availableRow(5)] } },
      tokenUsageStatus: { available: false, lastSuccessAt: NOW - 7200 } },
    claudeCached,
    workbuddyPlan,
    { providerId: "kiro", displayName: "مساعد البرمجة 🚀 " + "Long name ".repeat(20), instanceId: "work",
      account: { value: { email: "<b>markup</b>@example.com", planType: "pro" } },
      warnings: ["<script>alert(1)</script> request failed"] },
    { providerId: "unknown-agent" },
];

for (const [language, storage] of [["en", {}], ["zh", { appLanguage: "simplifiedChinese" }]]) {
    test(`screenshot of the card fixtures in ${language}`, async () => {
        const { page, close } = await openCards({ storage });
        await render(page, screenshotFixtures, [codexDescriptor]);
        await page.click(".agent-card[data-provider=claude_code] .card-warnings > summary");
        await rig.screenshot(page, `card-fixtures-${language}`);
        await close();
    });
}

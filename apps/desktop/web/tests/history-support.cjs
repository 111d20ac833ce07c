// Shared by the token-history page tests and the page benchmark: engine answers built from a list of
// daily buckets, and the page opened on them.
"use strict";

const rig = require("./rig.cjs");

// A Codex snapshot as "snapshots.read" answers it.
function codexSnapshot(daily, extra = {}) {
    return {
        providerId: "codex",
        instanceId: "default",
        displayName: "Codex",
        collectedAt: 1772800000,
        account: { value: { email: "dev@example.com", planType: "plus", accountType: "chatgpt" } },
        tokenUsageStatus: { available: true, lastSuccessAt: 1772800000 },
        tokenUsage: { value: { lifetime: 0, peakDaily: 0, daily } },
        warnings: [],
        ...extra,
    };
}

const snapshotsAnswer = (daily, extra) => ({ ok: { snapshots: [codexSnapshot(daily, extra)], errors: [] } });

// A "usage.history" record of another provider.
function historyRecord(providerId, daily, extra = {}) {
    return {
        providerId,
        instanceId: "default",
        displayName: providerId,
        tokenUsage: { value: { lifetime: 0, peakDaily: 0, daily } },
        account: null,
        tokenUsageStatus: { available: true, lastSuccessAt: null },
        ...extra,
    };
}

// Consecutive days from a date key: tokens(index, key) gives each day's count.
function days(first, count, tokens) {
    const [year, month, day] = first.split("-").map(Number);
    const out = [];
    for (let index = 0; index < count; index += 1) {
        const date = new Date(Date.UTC(year, month - 1, day + index));
        const key = date.toISOString().slice(0, 10);
        out.push({ startDate: key, tokens: tokens(index, key) });
    }
    return out;
}

// Opens history.html and waits until its first load has settled (loading area hidden).
async function openHistory(browser, options = {}) {
    const opened = await rig.openPage(browser, {
        file: "history.html",
        viewport: { width: 980, height: 700 },
        ...options,
        replies: { "engine_request:initialize": { ok: {} }, ...(options.replies || {}) },
    });
    return opened;
}

async function activate(page) {
    await page.evaluate(() => window.activateKestrelonHistory());
}

// Text of every element matching the selector.
function texts(page, selector) {
    return page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.trim()));
}

module.exports = { codexSnapshot, snapshotsAnswer, historyRecord, days, openHistory, activate, texts };

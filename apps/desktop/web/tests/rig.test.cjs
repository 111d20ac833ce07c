"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");

const browser = rig.sharedBrowser();

const probe = "tests/fixtures/rig-probe.html";

test("the fake bridge answers from replies and defaults, and records every call in order", async () => {
    const { page, calls, close } = await rig.openPage(browser(), { file: probe });
    await page.waitForFunction(() => document.getElementById("failure").textContent !== "");
    assert.equal(await page.textContent("#version"), "0.1.29");
    assert.equal(await page.textContent("#failure"), "no fixture for engine_request:snapshots.read");
    assert.deepEqual(await calls(), [
        { name: "desktop_app_info", args: {} },
        { name: "engine_request", args: { method: "snapshots.read", params: { ids: ["codex"] } } },
    ]);
    await close();
});

test("a reply function gets the arguments and the call number, and an error reply rejects with its text", async () => {
    const seen = [];
    const { page, open, close } = await rig.openPage(browser(), {
        file: probe,
        replies: {
            "engine_request:snapshots.read": (args, callNumber) => {
                seen.push([args.params.ids, callNumber]);
                return { error: `read ${callNumber} failed` };
            },
        },
    });
    await page.waitForFunction(() => document.getElementById("failure").textContent !== "");
    assert.equal(await page.textContent("#failure"), "read 1 failed");
    const second = await open(probe);
    await second.page.waitForFunction(() => document.getElementById("failure").textContent !== "");
    assert.equal(await second.page.textContent("#failure"), "read 2 failed");
    assert.deepEqual(seen, [[["codex"], 1], [["codex"], 2]]);
    await close();
});

test("a reply replaced later answers the next call", async () => {
    const { page, reply, close } = await rig.openPage(browser(), { file: probe });
    await reply("desktop_app_info", { ok: { version: "9.9.9", buildNumber: "2" } });
    await page.reload();
    await page.waitForFunction(() => document.getElementById("version").textContent === "9.9.9");
    await close();
});

test("pages outside the web folder and other origins are not served", async () => {
    const { page, close } = await rig.openPage(browser(), { file: probe });
    const outside = await page.evaluate(() => fetch("/..%2fCMakeLists.txt").then((r) => r.status));
    assert.equal(outside, 404);
    const foreign = await page.evaluate(() => fetch("https://example.com/").then(() => "fetched", () => "refused"));
    assert.equal(foreign, "refused");
    await close();
});

test("a page opened blank loads its file later with the same fake bridge", async () => {
    const { page, calls, close } = await rig.openPage(browser(), { file: null });
    assert.equal(page.url(), "about:blank");
    await page.goto(rig.url(probe));
    await page.waitForFunction(() => document.getElementById("version").textContent === "0.1.29");
    assert.equal((await calls())[0].name, "desktop_app_info");
    await close();
});

test("emit reaches the page's listen handlers", async () => {
    const { page, emit, close } = await rig.openPage(browser(), { file: probe });
    await page.waitForFunction(() => document.getElementById("version").textContent !== "waiting");
    assert.equal(await emit("probe-event", { count: 3 }), 1);
    assert.equal(await page.textContent("#event"), 'probe-event:{"count":3}');
    assert.equal(await emit("nobody-listens", null), 0);
    await close();
});

test("two pages of one context share seeded storage and see each other's changes as storage events", async () => {
    const { page, open, close } = await rig.openPage(browser(), {
        file: probe,
        storage: { appLanguage: "simplifiedChinese", panelProviders: ["codex"] },
    });
    const other = await open(probe);
    assert.equal(await other.page.evaluate(() => localStorage.getItem("appLanguage")), "simplifiedChinese");
    assert.equal(await other.page.evaluate(() => localStorage.getItem("panelProviders")), '["codex"]');
    await page.evaluate(() => localStorage.setItem("appTheme", "dark"));
    await other.page.waitForFunction(() => document.getElementById("storage").textContent !== "");
    assert.equal(await other.page.textContent("#storage"), "appTheme=dark");
    // The writer itself gets no storage event.
    assert.equal(await page.textContent("#storage"), "");
    await close();
});

test("the installed clock starts at the given time and moves timers only when told", async () => {
    const { page, close } = await rig.openPage(browser(), {
        file: probe,
        clock: { time: "2026-03-01T12:00:00Z" },
    });
    assert.equal(await page.evaluate(() => new Date().toISOString()), "2026-03-01T12:00:00.000Z");
    await page.clock.runFor(5000);
    assert.equal(await page.textContent("#ticks"), "5");
    assert.equal(await page.evaluate(() => new Date().toISOString()), "2026-03-01T12:00:05.000Z");
    await close();
});

test("a flowing clock starts at the given time and runs on", async () => {
    const { page, close } = await rig.openPage(browser(), {
        file: probe,
        clock: { time: "2026-03-01T12:00:00Z", flowing: true },
    });
    await page.waitForFunction(() => document.getElementById("ticks").textContent === "1");
    const now = await page.evaluate(() => Date.now());
    assert.ok(now >= Date.parse("2026-03-01T12:00:01Z") && now < Date.parse("2026-03-01T12:01:00Z"));
    await close();
});

test("a screenshot lands in the screenshot folder", async () => {
    const fs = require("node:fs");
    const { page, close } = await rig.openPage(browser(), { file: probe });
    const file = await rig.screenshot(page, "rig-probe");
    assert.ok(fs.statSync(file).size > 0);
    await close();
});

// The hidden main page: its refresh timer, the snapshots hand-off, the long-task monitor and its
// notifications, and the secrets it must never hold. Time moves only through the fake clock.
"use strict";

const { test, describe } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");

const T0 = Date.parse("2026-03-01T12:00:00Z");
const T0_SECONDS = T0 / 1000;

const notAvailable = (name) => ({ error: `${name} is not available in this build yet.` });

const snapshotsResult = {
    snapshots: [{
        providerId: "codex",
        instanceId: "default",
        displayName: "Codex",
        collectedAt: T0_SECONDS,
        quotas: {
            value: [{ id: "5h", role: "primary", displayTitle: null, usedPercent: 12, remainingPercent: 88,
                resetsAt: T0_SECONDS + 3600, durationMinutes: 300 }],
            provenance: { source: "app_server", scope: "account", quality: "exact", observedAt: T0_SECONDS },
        },
        warnings: [],
    }],
    errors: [{ providerId: "kiro", instanceId: "default", code: "provider_unavailable", retryable: true,
        message: "Kiro is not installed" }],
};

const browser = rig.sharedBrowser();

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// The page is idle once no call has been made for a while and none waits for its answer: every
// step of a refresh is a bridge call.
async function settle(session) {
    let count = -1;
    let quiet = 0;
    while (quiet < 3) {
        await session.page.evaluate(() => 0);
        const now = (await session.calls()).length;
        quiet = now === count && session.pending() === 0 ? quiet + 1 : 0;
        count = now;
        await sleep(10);
    }
}

async function openMain({ storage, replies } = {}) {
    const session = await rig.openPage(browser(), {
        file: "index.html",
        storage,
        timezoneId: "UTC",
        clock: { time: T0 },
        replies: {
            "engine_request:initialize": { ok: { protocolVersion: 1, engineVersion: "0.1.0" } },
            "engine_request:snapshots.read": { ok: snapshotsResult },
            "engine_request:snapshots.refresh": { ok: snapshotsResult },
            integration_report_basic: notAvailable("integration_report_basic"),
            integration_refresh_enhanced_version: notAvailable("integration_refresh_enhanced_version"),
            ...replies,
        },
    });
    await settle(session);
    return session;
}

async function advance(session, ms) {
    await session.page.clock.runFor(ms);
    await settle(session);
}

const nextCycle = (session) => advance(session, 30000);

// The fake clock also holds the page's animation frames, so waiting polls from here.
async function until(page, predicate) {
    for (let tries = 0; tries < 200; tries++) {
        if (await page.evaluate(predicate)) {
            return;
        }
        await sleep(25);
    }
    throw new Error(`never true: ${predicate}`);
}

function keyOf(call) {
    return call.name === "engine_request" ? `engine_request:${call.args.method}` : call.name;
}

function named(calls, key) {
    return calls.filter((call) => keyOf(call) === key);
}

function logs(calls, message) {
    return named(calls, "write_diagnostic_log").map((call) => call.args)
        .filter((entry) => message === undefined || entry.message === message);
}

function snapshotCalls(calls) {
    return calls.filter((call) => /^engine_request:snapshots\./.test(keyOf(call)));
}

const localTime = (session, ms) => session.page.evaluate((value) => new Date(value).toLocaleString(), ms);

describe("refresh timer", { concurrency: 4 }, () => {
    const rows = [
        { name: "absent", stored: undefined, seconds: 30, after: null },
        { name: "30", stored: "30", seconds: 30, after: "30" },
        { name: "45", stored: "45", seconds: 45, after: "45" },
        { name: "60", stored: "60", seconds: 60, after: "60" },
        { name: "300 is held to the background 60", stored: "300", seconds: 60, after: "300" },
        { name: "15 counts 30 and is written back", stored: "15", seconds: 30, after: "30" },
        { name: "10 counts 30 and stays", stored: "10", seconds: 30, after: "10" },
        { name: "empty", stored: "", seconds: 30, after: "" },
        { name: "not a number", stored: "soon", seconds: 30, after: "soon" },
        { name: "negative", stored: "-60", seconds: 30, after: "-60" },
        { name: "zero", stored: "0", seconds: 30, after: "0" },
    ];
    for (const row of rows) {
        test(`a stored refreshInterval of ${row.name} refreshes every ${row.seconds} seconds`, async () => {
            const storage = row.stored === undefined ? {} : { refreshInterval: row.stored };
            const session = await openMain({ storage });
            assert.equal(snapshotCalls(await session.calls()).length, 1);
            await advance(session, row.seconds * 1000 - 1000);
            assert.equal(snapshotCalls(await session.calls()).length, 1, "no tick before the period ends");
            await advance(session, 1000);
            await advance(session, row.seconds * 1000);
            assert.deepEqual(snapshotCalls(await session.calls()).map(keyOf),
                ["engine_request:snapshots.read", "engine_request:snapshots.refresh",
                    "engine_request:snapshots.refresh"]);
            assert.equal(await session.page.evaluate(() => localStorage.getItem("refreshInterval")), row.after);
            await session.close();
        });
    }
});

describe("refresh", { concurrency: 4 }, () => {
    test("start introduces the page, reads cached snapshots first and refreshes without force afterwards", async () => {
        const session = await openMain();
        // Logs and the shared script's brand profile aside.
        const startCalls = (await session.calls())
            .filter((call) => call.name !== "write_diagnostic_log" && call.name !== "brand_profile");
        const params = { providerIds: [], instanceId: "default", force: false, quotaRefreshIntervalSeconds: 60 };
        assert.deepEqual(startCalls, [
            { name: "platform_capabilities", args: {} },
            { name: "desktop_app_info", args: {} },
            { name: "engine_request", args: { method: "initialize",
                params: { protocolVersion: 1, clientName: "Kestrelon Desktop", clientVersion: "0.1.29" } } },
            { name: "engine_request", args: { method: "snapshots.read", params } },
            { name: "integration_report_basic", args: { usage: snapshotsResult } },
            { name: "integration_refresh_enhanced_version", args: { force: false } },
        ]);
        assert.deepEqual(logs(await session.calls())[0],
            { level: "INFO", category: "ui", message: "Desktop web interface initialized" });

        const before = (await session.calls()).length;
        await nextCycle(session);
        const later = (await session.calls()).slice(before);
        assert.deepEqual(later.map(keyOf),
            ["engine_request:snapshots.refresh", "integration_report_basic", "integration_refresh_enhanced_version"]);
        assert.deepEqual(later[0].args.params, params);
        assert.deepEqual(session.errors(), [], "no script error and nothing the page policy refused");
        await session.close();
    });

    test("a command this build lacks is logged once, and each further distinct failure once", async () => {
        const session = await openMain();
        await nextCycle(session);
        await nextCycle(session);
        const basicFailures = () => session.calls().then((calls) => logs(calls, "Basic collection report failed"));
        assert.equal(named(await session.calls(), "integration_report_basic").length, 3, "still handed every result");
        assert.deepEqual(await basicFailures(), [{ level: "ERROR", category: "collection",
            message: "Basic collection report failed",
            fields: { error: "integration_report_basic is not available in this build yet." } }]);
        assert.deepEqual(logs(await session.calls(), "Connector version monitor failed"), [{ level: "WARN",
            category: "collection", message: "Connector version monitor failed",
            fields: { error: "integration_refresh_enhanced_version is not available in this build yet." } }]);

        await session.reply("integration_report_basic", { error: "Basic collection task failed: stopped" });
        await nextCycle(session);
        await nextCycle(session);
        await session.reply("integration_report_basic", { ok: { basicState: "active" } });
        await nextCycle(session);
        await session.reply("integration_report_basic", { error: "Basic collection task failed: stopped" });
        await nextCycle(session);
        assert.deepEqual((await basicFailures()).map((entry) => entry.fields.error), [
            "integration_report_basic is not available in this build yet.",
            "Basic collection task failed: stopped",
            "Basic collection task failed: stopped",
        ], "after a success the same failure is news again");
        await session.close();
    });

    test("a failed snapshots request is logged and skips the report, the monitor and the version check", async () => {
        const session = await openMain({
            storage: { notificationSettings: JSON.stringify({ enabled: true }) },
            replies: {
                "engine_request:snapshots.refresh": { error: "Kestrelon Engine lock was poisoned." },
                notification_channel_status: { ok: { configured: true, signingSecretConfigured: false } },
                "engine_request:threads.list": { ok: { data: [] } },
            },
        });
        const before = (await session.calls()).length;
        await nextCycle(session);
        await nextCycle(session);
        const cycle = (await session.calls()).slice(before);
        assert.deepEqual(cycle.map(keyOf), [
            "engine_request:snapshots.refresh", "write_diagnostic_log",
            "engine_request:snapshots.refresh", "write_diagnostic_log",
        ]);
        assert.deepEqual(cycle[1].args, { level: "ERROR", category: "engine", message: "Agent data refresh failed",
            fields: { error: "Kestrelon Engine lock was poisoned." } });
        await session.close();
    });

    const startRows = [
        {
            name: "another platform skips the Connector version and a failed app info sends dev",
            replies: { platform_capabilities: { ok: { platform: "windows" } }, desktop_app_info: { error: "no" } },
            clientVersion: "dev", firstRead: true, versionCheck: false,
        },
        {
            name: "failed platform capabilities count as desktop",
            replies: { platform_capabilities: { error: "no" } },
            clientVersion: "0.1.29", firstRead: true, versionCheck: false,
        },
        {
            name: "a failed initialize ends the start quietly and the timer still refreshes",
            replies: { "engine_request:initialize": { error: "Protocol 1 is unsupported" } },
            clientVersion: "0.1.29", firstRead: false, versionCheck: true,
        },
    ];
    for (const row of startRows) {
        test(`start: ${row.name}`, async () => {
            const session = await openMain({ replies: row.replies });
            await nextCycle(session);
            const calls = await session.calls();
            assert.equal(named(calls, "engine_request:initialize")[0].args.params.clientVersion, row.clientVersion);
            assert.deepEqual(snapshotCalls(calls).map(keyOf), row.firstRead
                ? ["engine_request:snapshots.read", "engine_request:snapshots.refresh"]
                : ["engine_request:snapshots.refresh"]);
            assert.equal(named(calls, "integration_refresh_enhanced_version").length > 0, row.versionCheck);
            assert.deepEqual(logs(calls, "Agent data refresh failed"), []);
            await session.close();
        });
    }

    test("uncaught errors and rejections of the page are logged with their source file and line", async () => {
        const session = await openMain();
        await session.page.evaluate(() => {
            Promise.reject(new Error("lost promise"));
            window.dispatchEvent(new ErrorEvent("error",
                { message: "Uncaught TypeError: x is null", filename: "https://kestrelon.test/app.js?v=2", lineno: 12 }));
            window.dispatchEvent(new ErrorEvent("error", { filename: "C:\\pages\\tray.js" }));
            window.dispatchEvent(new ErrorEvent("error"));
        });
        await settle(session);
        const calls = await session.calls();
        assert.deepEqual(logs(calls, "Unhandled promise rejection").map((entry) => entry.fields),
            [{ error: "lost promise" }]);
        assert.deepEqual(logs(calls, "Unhandled window error").map((entry) => entry.fields), [
            { error: "Uncaught TypeError: x is null", source: "app.js?v=2", line: 12 },
            { error: "unknown", source: "tray.js", line: 0 },
            { error: "unknown", source: "unknown", line: 0 },
        ]);
        await session.close();
    });
});

// A scripted Codex: `active` is what threads.list reports running, `reads` answers threads.read by
// id (a function of whether the thread is listed as active, or undefined for a failed read), and
// `send` answers send_task_notification (every text is kept in `sent`).
function codexWorld() {
    const world = { active: [], reads: {}, listError: null, sent: [], send: () => ({ ok: { sent: true } }) };
    world.replies = {
        notification_channel_status: { ok: { configured: true, signingSecretConfigured: false } },
        "engine_request:threads.list": (args) => {
            assert.deepEqual(args.params, { limit: 50 });
            if (world.listError) {
                return { error: world.listError };
            }
            return { ok: { data: [
                { id: "idle-thread", status: { type: "idle" } },
                ...world.active.map((thread) => ({ status: { type: "active" }, ...thread })),
            ] } };
        },
        "engine_request:threads.read": (args) => {
            assert.equal(args.params.includeTurns, true);
            const id = args.params.threadId;
            const read = world.reads[id];
            const thread = typeof read === "function" ? read(world.active.some((entry) => entry.id === id)) : read;
            return thread === undefined ? { error: `thread ${id} could not be read` } : { ok: { thread } };
        },
        send_task_notification: (args, callNumber) => {
            world.sent.push(args.text);
            return world.send(args, callNumber);
        },
    };
    return world;
}

const enabledSettings = (thresholdMinutes = 5) =>
    ({ notificationSettings: JSON.stringify({ enabled: true, thresholdMinutes, signatureVerificationEnabled: false }) });

describe("long-task monitor", { concurrency: 4 }, () => {
    test("ended tasks: threshold exact notifies, a second short does not, failed notifies, cancelled and unread do not",
        async () => {
            const world = codexWorld();
            const ids = {
                exact: "019b2c-thread-aaaa1111",
                short: "019b2c-thread-bbbb2222",
                failed: "019b2c-thread-cccc3333",
                cancelled: "019b2c-thread-dddd4444",
                unread: "eeee5555",
            };
            const running = (startedAt) => [
                { id: "turn-old", status: "completed", startedAt: T0_SECONDS - 4000, completedAt: T0_SECONDS - 3900 },
                { id: "turn-now", status: "inProgress", startedAt },
            ];
            const ended = (status, extra = {}) => [
                { id: "turn-old", status: "completed", startedAt: T0_SECONDS - 4000, completedAt: T0_SECONDS - 3900 },
                { id: "turn-now", status, ...extra },
                { id: "turn-next", status: "completed" },
            ];
            world.active = [
                { id: ids.exact, name: "  ", agentPath: "agents/code_reviewer--bot/", cwd: "C:\\work\\a-repo\\" },
                { id: ids.short, name: "Short task", cwd: "/srv/b-repo" },
                { id: ids.failed, source: { subagent: { thread_spawn: { agent_path: "roles/test_runner" } } },
                    cwd: "/home/dev/c-repo" },
                { id: ids.cancelled, preview: "Cancel me" },
                { id: ids.unread, agentNickname: "Scout" },
            ];
            world.reads = {
                [ids.exact]: (active) => (active ? { id: ids.exact, turns: running(T0_SECONDS - 270) }
                    : { id: ids.exact, name: "Fix the login flow", turns: ended("completed") }),
                [ids.short]: (active) => ({ id: ids.short, turns: active ? running(T0_SECONDS - 269) : ended("completed") }),
                [ids.failed]: (active) => ({ id: ids.failed, turns: active ? running(T0_SECONDS - 10)
                    : ended("  Failed ", { completedAt: T0_SECONDS + 20 }) }),
                [ids.cancelled]: (active) => ({ id: ids.cancelled, turns: active ? running(T0_SECONDS)
                    : ended("user_cancelled") }),
            };
            const session = await openMain({ storage: enabledSettings(5), replies: world.replies });
            assert.deepEqual(logs(await session.calls(), "Active Codex task detected").map((entry) => entry.fields), [
                { taskRef: "aaaa1111", startSource: "engine" },
                { taskRef: "bbbb2222", startSource: "engine" },
                { taskRef: "cccc3333", startSource: "engine" },
                { taskRef: "dddd4444", startSource: "engine" },
                { taskRef: "eeee5555", startSource: "local_clock" },
            ]);

            world.active = [];
            await nextCycle(session);
            const at = T0 + 30000;
            assert.deepEqual(world.sent, [
                ["✅ Codex task completed", "Task\nFix the login flow",
                    `Summary\nDuration: 5m 0s\nWorkspace: a-repo\nCompleted: ${await localTime(session, at)}`,
                    "Rule\nLong task threshold: ≥ 5m", `Thread\n${ids.exact}`].join("\n\n"),
                ["❌ Codex task failed", "Task\nTest runner",
                    `Summary\nWorkspace: c-repo\nFailed: ${await localTime(session, (T0_SECONDS + 20) * 1000)}\nReason: failed`,
                    `Thread\n${ids.failed}`].join("\n\n"),
            ]);
            const notificationLogs = logs(await session.calls()).filter((entry) => entry.category === "notification")
                .map((entry) => [entry.message, entry.fields]);
            assert.deepEqual(notificationLogs.slice(6), [
                ["Sending long-task completion notification",
                    { taskRef: "aaaa1111", durationSeconds: 300, thresholdMinutes: 5 }],
                ["Long-task completion notification sent", { taskRef: "aaaa1111" }],
                ["Completed task was below notification threshold",
                    { taskRef: "bbbb2222", durationSeconds: 299, thresholdMinutes: 5 }],
                ["Sending failed-task notification", { taskRef: "cccc3333", status: "failed" }],
                ["Failed-task notification sent", { taskRef: "cccc3333" }],
                ["Cancelled Codex task will not notify", { taskRef: "dddd4444", status: "user_cancelled" }],
                ["Completed task was below notification threshold",
                    { taskRef: "eeee5555", durationSeconds: 30, thresholdMinutes: 5 }],
            ]);

            world.listError = "Codex app-server is not running";
            await nextCycle(session);
            assert.deepEqual(logs(await session.calls(), "Task monitor cycle failed").map((entry) => entry.fields),
                [{ error: "Codex app-server is not running" }]);
            assert.equal(world.sent.length, 2);
            await session.close();
        });

    test("the 201st notified id pushes out the oldest, which may then notify again; the others never do", async () => {
        const world = codexWorld();
        const ids = Array.from({ length: 201 }, (_, index) => `thread-${String(index + 1).padStart(3, "0")}`);
        for (const id of ids) {
            world.reads[id] = (active) => ({ id, name: id, turns: [
                { id: "turn-1", status: active ? "inProgress" : "failed", startedAt: T0_SECONDS - 5 },
            ] });
        }
        world.active = ids.map((id) => ({ id }));
        const session = await openMain({ storage: enabledSettings(), replies: world.replies });
        world.active = [];
        await nextCycle(session);
        assert.equal(world.sent.length, 201);

        // Tracked in this order, so the oldest is pushed out only after the others were checked.
        world.active = [{ id: ids[200] }, { id: ids[1] }, { id: ids[0] }];
        await nextCycle(session);
        world.active = [];
        await nextCycle(session);
        assert.equal(world.sent.length, 202);
        assert.match(world.sent[201], /\nThread\nthread-001$/);
        await session.close();
    });

    test("a failed send stays pending with its first text, is retried each cycle and given up after five tries",
        async () => {
            const world = codexWorld();
            world.active = [
                { id: "thread-flaky-send", name: "Flaky" },
                { id: "thread-never-sent", name: "Long build", cwd: "/srv/build" },
            ];
            world.reads = {
                "thread-flaky-send": (active) => ({ id: "thread-flaky-send",
                    turns: [{ id: "t", status: active ? "inProgress" : "errored", startedAt: T0_SECONDS - 60 }] }),
                "thread-never-sent": (active) => ({ id: "thread-never-sent",
                    turns: [{ id: "t", status: active ? "inProgress" : "completed", startedAt: T0_SECONDS - 3600 }] }),
            };
            let flakyTries = 0;
            world.send = (args) => {
                if (args.text.endsWith("thread-flaky-send") && ++flakyTries >= 3) {
                    return { ok: { sent: true } };
                }
                return { error: "Notification transport failed: timed out" };
            };
            const session = await openMain({ storage: enabledSettings(), replies: world.replies });
            world.active = [];
            for (let cycle = 0; cycle < 8; cycle++) {
                await nextCycle(session);
            }
            const flaky = world.sent.filter((text) => text.endsWith("thread-flaky-send"));
            const never = world.sent.filter((text) => text.endsWith("thread-never-sent"));
            assert.equal(flaky.length, 3);
            assert.equal(new Set(flaky).size, 1);
            assert.equal(never.length, 5);
            assert.equal(new Set(never).size, 1, "the message keeps the time of its first handling");
            assert.match(never[0], new RegExp(`Duration: 1h 0m 30s\\nWorkspace: build\\nCompleted: ${
                (await localTime(session, T0 + 30000)).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
            const calls = await session.calls();
            assert.deepEqual(logs(calls, "Failed-task notification sent").map((entry) => entry.fields),
                [{ taskRef: "aky-send" }]);
            assert.deepEqual(logs(calls, "Long-task completion notification sent"), []);
            assert.deepEqual(logs(calls).filter((entry) => entry.level === "ERROR" && entry.category === "notification"), [{
                level: "ERROR", category: "notification", message: "Task notification was not sent",
                fields: { taskRef: "ver-sent", attempts: 5, error: "Notification transport failed: timed out" },
            }]);
            await session.close();
        });

    const modeRows = [
        { name: "no settings stored", storage: {}, mode: "disabled", threshold: 5 },
        { name: "settings that are not JSON", storage: { notificationSettings: "{oops" }, mode: "disabled", threshold: 5 },
        { name: "notifications off", storage: { notificationSettings: JSON.stringify({ enabled: false, thresholdMinutes: 7 }) },
            mode: "disabled", threshold: 7 },
        { name: "no webhook set", storage: enabledSettings(9),
            status: { ok: { configured: false, signingSecretConfigured: false } }, mode: "missing_webhook", threshold: 9 },
        { name: "the channel status not available", storage: enabledSettings(),
            status: notAvailable("notification_channel_status"), mode: "missing_webhook", threshold: 5,
            failure: "notification_channel_status is not available in this build yet." },
        { name: "a webhook set", storage: enabledSettings(3),
            status: { ok: { configured: true, signingSecretConfigured: true } }, mode: "enabled", threshold: 3 },
    ];
    for (const row of modeRows) {
        test(`monitor mode with ${row.name}: ${row.mode}, logged once`, async () => {
            const world = codexWorld();
            const replies = { ...world.replies };
            if (row.status) {
                replies.notification_channel_status = row.status;
            }
            const session = await openMain({ storage: row.storage, replies });
            await nextCycle(session);
            await nextCycle(session);
            const calls = await session.calls();
            const enabled = row.mode === "enabled";
            const modeLogs = logs(calls).filter((entry) => /^Long-task notification monitor/.test(entry.message));
            assert.deepEqual(modeLogs, [{
                level: enabled ? "INFO" : "WARN", category: "notification",
                message: enabled ? "Long-task notification monitor enabled" : "Long-task notification monitor inactive",
                fields: { reason: row.mode, thresholdMinutes: row.threshold },
            }]);
            assert.equal(named(calls, "engine_request:threads.list").length, enabled ? 3 : 0);
            assert.equal(named(calls, "notification_channel_status").length, row.mode === "disabled" ? 0 : 3);
            assert.deepEqual(logs(calls, "Task monitor cycle failed").map((entry) => entry.fields.error),
                row.failure ? [row.failure] : []);
            await session.close();
        });
    }

    test("a change of mode is logged when it happens and tracked tasks wait while disabled", async () => {
        const world = codexWorld();
        world.active = [{ id: "thread-waiting", name: "Waiting" }];
        world.reads["thread-waiting"] = (active) => ({ id: "thread-waiting",
            turns: [{ id: "t", status: active ? "inProgress" : "failed", startedAt: T0_SECONDS }] });
        const session = await openMain({ storage: enabledSettings(), replies: world.replies });
        await session.page.evaluate(() => localStorage.setItem("notificationSettings",
            JSON.stringify({ enabled: false, thresholdMinutes: 5 })));
        world.active = [];
        await nextCycle(session);
        assert.deepEqual(world.sent, []);
        await session.page.evaluate(() => localStorage.setItem("notificationSettings",
            JSON.stringify({ enabled: true, thresholdMinutes: 5 })));
        await nextCycle(session);
        assert.equal(world.sent.length, 1);
        assert.deepEqual(logs(await session.calls()).filter((entry) => /^Long-task/.test(entry.message))
            .map((entry) => entry.fields.reason), ["enabled", "disabled", "enabled"]);
        await session.close();
    });
});

describe("secrets and requests in web storage", { concurrency: 4 }, () => {
    test("an old webhook URL and signing secret move to the keyring, then leave storage, and reach no other call, log or DOM",
        async () => {
            const url = "https://open.example.test/open-apis/bot/v2/hook/TOKEN-0f3c9a";
            const secret = "sign-SECRET-77a1";
            const world = codexWorld();
            world.active = [{ id: "thread-secret-test", name: "Deploy" }];
            world.reads["thread-secret-test"] = (active) => ({ id: "thread-secret-test",
                turns: [{ id: "t", status: active ? "inProgress" : "completed", startedAt: T0_SECONDS - 600 }] });
            const session = await openMain({
                storage: {
                    notificationSettings: JSON.stringify({ enabled: true, webhookUrl: url, thresholdMinutes: 1,
                        signatureVerificationEnabled: true, signingSecret: secret }),
                    kestrelonRequestedPage: "settings",
                },
                replies: { ...world.replies, save_notification_channel: { ok: null } },
            });
            const stored = () => session.page.evaluate(() => ({
                settings: localStorage.getItem("notificationSettings"),
                requested: localStorage.getItem("kestrelonRequestedPage"),
            }));
            assert.deepEqual(await stored(), {
                settings: JSON.stringify({ enabled: true, thresholdMinutes: 1, signatureVerificationEnabled: true }),
                requested: null,
            });

            // Another window writes the old form and asks for a page: the main page moves it at once.
            const other = await session.open("tests/fixtures/rig-probe.html");
            const otherUrl = url.replace("0f3c9a", "1a2b3c");
            await other.page.evaluate(([address, key]) => {
                localStorage.setItem("notificationSettings",
                    JSON.stringify({ enabled: true, thresholdMinutes: 1, webhookUrl: address, signingSecret: key }));
                localStorage.setItem("kestrelonRequestedPage", "history");
            }, [otherUrl, secret]);
            // Asked from the other window: this one may not have seen the writes yet, and its storage
            // then still reads clean from the first move.
            await until(other.page, () => !localStorage.getItem("notificationSettings").includes("hook") &&
                localStorage.getItem("kestrelonRequestedPage") === null);
            assert.deepEqual(JSON.parse((await stored()).settings), { enabled: true, thresholdMinutes: 1 });

            world.active = [];
            await nextCycle(session);
            assert.equal(world.sent.length, 1);
            const calls = await session.calls();
            assert.deepEqual(named(calls, "save_notification_channel").map((call) => call.args), [
                { webhookUrl: url, signingSecret: secret },
                { webhookUrl: otherUrl, signingSecret: secret },
            ]);
            // The flag comes from the record as it is at sending time (the other window left it out).
            assert.deepEqual(named(calls, "send_task_notification").map((call) => call.args.signatureVerificationEnabled),
                [false]);
            const others = calls.filter((call) => call.name !== "save_notification_channel");
            const seen = [JSON.stringify(others), await session.page.content(), JSON.stringify(await stored())];
            for (const text of seen) {
                assert.equal(/TOKEN-0f3c9a|TOKEN-1a2b3c|SECRET-77a1/.test(text), false);
            }
            await session.close();
        });

    test("a failed keyring save keeps the old record, is tried again on the next write, and the page reads only the plain settings",
        async () => {
            const url = "https://open.example.test/open-apis/bot/v2/hook/TOKEN-9d8e7f";
            const world = codexWorld();
            world.active = [{ id: "thread-kept", name: "Kept" }];
            world.reads["thread-kept"] = (active) => ({ id: "thread-kept",
                turns: [{ id: "t", status: active ? "inProgress" : "failed", startedAt: T0_SECONDS }] });
            const record = JSON.stringify({ enabled: true, thresholdMinutes: 1, signatureVerificationEnabled: true,
                webhookUrl: url });
            const session = await openMain({
                storage: { notificationSettings: record },
                replies: { ...world.replies, save_notification_channel: { error: "The Secret Service is locked." } },
            });
            assert.equal(await session.page.evaluate(() => localStorage.getItem("notificationSettings")), record,
                "an upgrading user's webhook is not lost");

            const other = await session.open("tests/fixtures/rig-probe.html");
            await other.page.evaluate((text) => localStorage.setItem("notificationSettings", text),
                record.replace("\"enabled\":true", "\"enabled\":true,\"note\":1"));
            // The write reaches this window as a storage event, on no clock of the page's.
            await rig.eventually(async () =>
                (named(await session.calls(), "save_notification_channel").length === 2 ? true : null));
            world.active = [];
            await nextCycle(session);
            const calls = await session.calls();
            assert.equal(named(calls, "save_notification_channel").length, 2);
            assert.deepEqual(logs(calls, "Could not move the notification channel to the keyring").map((entry) => entry.fields),
                [{ error: "The Secret Service is locked." }]);
            assert.deepEqual(named(calls, "send_task_notification").map((call) => Object.keys(call.args).sort()),
                [["signatureVerificationEnabled", "text"]]);
            assert.equal(named(calls, "send_task_notification")[0].args.signatureVerificationEnabled, true);
            const others = calls.filter((call) => call.name !== "save_notification_channel");
            assert.equal(JSON.stringify(others).includes("TOKEN-9d8e7f"), false);
            await session.close();
        });
});

describe("surface", { concurrency: 2 }, () => {
    for (const [language, tag] of [["english", "en"], ["simplifiedChinese", "zh"]]) {
        test(`the never-shown page carries only the name and the byline (${tag})`, async () => {
            const session = await openMain({ storage: { appLanguage: language } });
            assert.deepEqual(await session.page.evaluate(() => [...document.querySelectorAll("main > *")]
                .map((element) => element.textContent)), ["Kestrelon", "by Brivel"]);
            await rig.screenshot(session.page, `index-start-${tag}`);
            await session.close();
        });
    }
});

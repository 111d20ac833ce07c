// The settings window's Notifications section. The webhook URL and the signing secret go only to
// the native channel commands: these tests look for them everywhere else after a Save.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { openSettings, showSection, namesOf, logCalls, scriptErrors, waitForCalls, rig } = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

async function openNotifications(options = {}) {
    const opened = await openSettings(browser(), { viewport: { width: 720, height: 900 }, ...options });
    await showSection(opened.page, "notifications");
    await waitForCalls(opened, "notification_channel_status", 2);
    return opened;
}

function storedSettings(page) {
    return page.evaluate(() => localStorage.getItem("notificationSettings"));
}

function callsNamed(calls, name) {
    return calls.filter((call) => call.name === name).map((call) => call.args);
}

test("the stepper stays within 1..1440 and the presets set and mark the number", async () => {
    const opened = await openNotifications();
    const { page } = opened;
    assert.equal(await page.inputValue("#threshold-value"), "5");
    assert.deepEqual(await page.$$eval("#threshold-presets .chip.selected", (chips) => chips.map((chip) => chip.textContent)), ["5m"]);
    await page.click('#threshold-presets .chip[data-minutes="60"]');
    assert.equal(await page.inputValue("#threshold-value"), "60");
    assert.deepEqual(await page.$$eval("#threshold-presets .chip.selected", (chips) => chips.map((chip) => chip.textContent)), ["60m"]);
    await page.fill("#threshold-value", "1440");
    await page.click("#threshold-up");
    assert.equal(await page.inputValue("#threshold-value"), "1440");
    await page.fill("#threshold-value", "1");
    await page.click("#threshold-down");
    assert.equal(await page.inputValue("#threshold-value"), "1");
    assert.deepEqual(await page.$$eval("#threshold-presets .chip.selected", (chips) => chips.map((chip) => chip.textContent)), ["1m"]);
    await page.click("#threshold-up");
    assert.equal(await page.inputValue("#threshold-value"), "2");
    assert.equal(await storedSettings(page), null, "nothing is stored before Save");
    await opened.close();
});

const typedThresholds = [
    { typed: "abc", stored: 5 },
    { typed: "", stored: 5 },
    { typed: "2.6", stored: 3 },
    { typed: "0", stored: 1 },
    { typed: "-4", stored: 1 },
    { typed: "99999", stored: 1440 },
    { typed: "1e400", stored: 5 },
];

test("Save stores a whole threshold within 1..1440 for any typed text, never NaN", async () => {
    const opened = await openNotifications();
    const { page } = opened;
    for (const row of typedThresholds) {
        await page.fill("#threshold-value", row.typed);
        await page.click("#notify-save");
        await page.waitForFunction(
            (expected) => JSON.parse(localStorage.getItem("notificationSettings") || "{}").thresholdMinutes === expected,
            row.stored,
        );
        assert.deepEqual(JSON.parse(await storedSettings(page)), {
            enabled: false,
            thresholdMinutes: row.stored,
            signatureVerificationEnabled: false,
        }, JSON.stringify(row.typed));
        await page.evaluate(() => localStorage.removeItem("notificationSettings"));
    }
    await opened.close();
});

const storedRecords = [
    { name: "a threshold of 0 shows as stored and saves as 1", text: '{"enabled":true,"thresholdMinutes":0}', shown: "0", enabled: true, saved: 1 },
    { name: "a record that is not JSON loads the defaults", text: "{not json", shown: "5", enabled: false, saved: 5 },
    { name: "a threshold that is not a number shows 5", text: '{"thresholdMinutes":"soon"}', shown: "5", enabled: false, saved: 5 },
];
for (const row of storedRecords) {
    test(`stored record: ${row.name}`, async () => {
        const opened = await openNotifications({ storage: { notificationSettings: row.text } });
        const { page } = opened;
        assert.equal(await page.inputValue("#threshold-value"), row.shown);
        assert.equal(await page.isChecked("#notify-enabled"), row.enabled);
        await page.click("#notify-save");
        await waitForCalls(opened, "hide_auxiliary_window");
        assert.equal(JSON.parse(await storedSettings(page)).thresholdMinutes, row.saved);
        await opened.close();
    });
}

test("Test with no URL typed and none saved sends nothing and says so", async () => {
    const opened = await openNotifications();
    const { page } = opened;
    assert.equal(await page.isHidden("#test-result"), true);
    await page.click("#webhook-test");
    await page.waitForFunction(() => !document.getElementById("test-result").hidden);
    assert.equal(await page.textContent("#test-result"), "Webhook URL is empty.");
    assert.equal(await page.$eval("#test-result", (line) => line.classList.contains("failed")), true);
    const calls = await opened.calls();
    assert.equal(namesOf(calls).includes("test_notification_channel"), false);
    assert.deepEqual(
        logCalls(calls).filter((entry) => entry.category === "notification"),
        [{ level: "WARN", category: "notification", message: "Test notification skipped because webhook is empty", fields: {} }],
    );
    await opened.close();
});

test("a typed URL and secret reach test_notification_channel unsaved; the engine's error is shown", async () => {
    let answer = { ok: { sent: true } };
    const opened = await openNotifications({ replies: { test_notification_channel: () => answer } });
    const { page } = opened;
    await page.fill("#webhook-url", "  https://hooks.example.test/open-apis/bot/v2/hook/abc  ");
    await page.click("#signature-enabled");
    await page.fill("#signing-secret", " s3cret with spaces ");
    await page.click("#send-test");
    await page.waitForFunction(() => document.getElementById("test-result").textContent === "Test notification sent.");
    const [sent] = callsNamed(await opened.calls(), "test_notification_channel");
    assert.equal(sent.webhookUrl, "https://hooks.example.test/open-apis/bot/v2/hook/abc");
    assert.equal(sent.signingSecret, " s3cret with spaces ");
    assert.equal(sent.signatureVerificationEnabled, true);
    assert.match(sent.text, /^\u2705 Kestrelon test notification\n\nSent: \S/);
    const entries = logCalls(await opened.calls()).filter((entry) => entry.category === "notification");
    assert.deepEqual(entries.map((entry) => [entry.level, entry.message, entry.fields]), [
        ["INFO", "Sending test notification", { signatureEnabled: true }],
        ["INFO", "Test notification sent", {}],
    ]);

    answer = { error: "Webhook URL must be a valid HTTPS URL." };
    await page.click("#webhook-test");
    await page.waitForFunction(() => document.getElementById("test-result").classList.contains("failed"));
    assert.equal(await page.textContent("#test-result"), "Webhook URL must be a valid HTTPS URL.");
    const failed = logCalls(await opened.calls()).at(-1);
    assert.deepEqual([failed.level, failed.message, failed.fields], ["ERROR", "Test notification failed", { error: "Webhook URL must be a valid HTTPS URL." }]);
    await rig.screenshot(page, "settings-notifications-test-failed-en");

    // Cancel drops the typed values; nothing was stored.
    await page.click("#notify-cancel");
    await waitForCalls(opened, "hide_auxiliary_window");
    assert.equal(await page.inputValue("#webhook-url"), "");
    assert.equal(await page.inputValue("#signing-secret"), "");
    assert.equal(await storedSettings(page), null);
    await opened.close();
});

test("with a saved channel an empty Test uses the stored values through the native side", async () => {
    const opened = await openNotifications({
        replies: {
            notification_channel_status: { ok: { configured: true, signingSecretConfigured: true } },
            test_notification_channel: { ok: { sent: true } },
        },
    });
    const { page } = opened;
    await page.click("#webhook-test");
    await page.waitForFunction(() => document.getElementById("test-result").textContent === "Test notification sent.");
    const [sent] = callsNamed(await opened.calls(), "test_notification_channel");
    assert.deepEqual(Object.keys(sent).sort(), ["signatureVerificationEnabled", "text"]);
    await opened.close();
});

test("after Save the URL and secret are in no input, mark-up, storage or log entry", async () => {
    const url = "https://hooks.example.test/open-apis/bot/v2/hook/very-private-token";
    const secret = "sIgNiNg-SeCrEt-42";
    let configured = false;
    const opened = await openNotifications({
        replies: {
            notification_channel_status: () => ({ ok: { configured, signingSecretConfigured: configured } }),
            save_notification_channel: () => {
                configured = true;
                return { ok: null };
            },
        },
    });
    const { page } = opened;
    await page.click("#notify-enabled");
    await page.fill("#webhook-url", ` ${url} `);
    await page.click("#signature-enabled");
    await page.fill("#signing-secret", secret);
    await page.click("#secret-toggle");
    assert.equal(await page.getAttribute("#signing-secret", "type"), "text");
    assert.equal(await page.textContent("#secret-toggle"), "Hide");
    await page.click('#threshold-presets .chip[data-minutes="30"]');
    await page.click("#notify-save");
    await waitForCalls(opened, "hide_auxiliary_window");

    const calls = await opened.calls();
    assert.deepEqual(callsNamed(calls, "save_notification_channel"), [{ webhookUrl: url, signingSecret: secret }]);
    assert.deepEqual(JSON.parse(await storedSettings(page)), {
        enabled: true,
        thresholdMinutes: 30,
        signatureVerificationEnabled: true,
    });
    const saved = logCalls(calls).find((entry) => entry.message === "Notification settings saved");
    assert.deepEqual(saved.fields, {
        enabled: true,
        webhookConfigured: true,
        signatureEnabled: true,
        signingSecretConfigured: true,
        thresholdMinutes: 30,
    });
    const everywhere = await page.evaluate(() => ({
        markup: document.documentElement.outerHTML,
        inputs: [...document.querySelectorAll("input")].map((input) => input.value).join("\n"),
        storage: Object.keys(localStorage).map((key) => `${key}=${localStorage.getItem(key)}`).join("\n"),
    }));
    const logged = JSON.stringify(logCalls(calls));
    for (const [where, text] of Object.entries({ ...everywhere, logged })) {
        assert.equal(text.includes(secret), false, `secret in ${where}`);
        assert.equal(text.includes("very-private-token"), false, `URL in ${where}`);
    }
    assert.equal(await page.getAttribute("#webhook-url", "placeholder"), "Saved");
    assert.equal(await page.getAttribute("#signing-secret", "placeholder"), "Saved");
    assert.equal(await page.getAttribute("#signing-secret", "type"), "password");
    assert.equal(await page.isVisible("#webhook-remove"), true);
    assert.equal(await page.isVisible("#secret-remove"), true);
    await rig.screenshot(page, "settings-notifications-saved-en");

    await page.click("#webhook-remove");
    await waitForCalls(opened, "clear_notification_channel");
    assert.deepEqual(callsNamed(await opened.calls(), "clear_notification_channel"), [{ webhookUrl: true, signingSecret: false }]);
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

test("a failed keyring save keeps the window open with the error and stores nothing", async () => {
    const opened = await openNotifications({
        replies: { save_notification_channel: { error: "The Secret Service is locked." } },
    });
    const { page } = opened;
    await page.fill("#webhook-url", "https://hooks.example.test/h");
    await page.click("#notify-save");
    await page.waitForFunction(() => !document.getElementById("test-result").hidden);
    assert.equal(await page.textContent("#test-result"), "The Secret Service is locked.");
    assert.equal(await storedSettings(page), null);
    assert.equal(namesOf(await opened.calls()).includes("hide_auxiliary_window"), false);
    await opened.close();
});

test("a URL and secret left in the stored record move to the keyring and leave storage", async () => {
    const record = JSON.stringify({
        enabled: true,
        webhookUrl: " https://hooks.example.test/old ",
        thresholdMinutes: 12,
        signatureVerificationEnabled: true,
        signingSecret: "old-secret",
    });
    const opened = await openNotifications({
        storage: { notificationSettings: record },
        replies: { save_notification_channel: { ok: null } },
    });
    const { page } = opened;
    const calls = await opened.calls();
    assert.deepEqual(callsNamed(calls, "save_notification_channel")[0], {
        webhookUrl: "https://hooks.example.test/old",
        signingSecret: "old-secret",
    });
    assert.deepEqual(JSON.parse(await storedSettings(page)), {
        enabled: true,
        thresholdMinutes: 12,
        signatureVerificationEnabled: true,
    });
    assert.equal(await page.inputValue("#webhook-url"), "");
    assert.equal(JSON.stringify(logCalls(calls)).includes("old-secret"), false);
    await opened.close();

    const kept = await openNotifications({
        storage: { notificationSettings: record },
        replies: { save_notification_channel: { error: "The Secret Service is not running." } },
    });
    assert.equal(await storedSettings(kept.page), record, "a failed move keeps the record for the next try");
    const keptCalls = await kept.calls();
    assert.ok(callsNamed(keptCalls, "save_notification_channel").length >= 1);
    assert.deepEqual(logCalls(keptCalls).filter((entry) => entry.level === "ERROR"), [{
        level: "ERROR", category: "notification", message: "Could not move the notification channel to the keyring",
        fields: { error: "The Secret Service is not running." },
    }]);
    assert.equal(await kept.page.inputValue("#webhook-url"), "");
    await kept.close();
});

test("the secret field follows the signature switch; the status card shows monitor and log path", async () => {
    const opened = await openNotifications({ storage: { appLanguage: "simplifiedChinese" } });
    const { page } = opened;
    assert.equal(await page.isDisabled("#signing-secret"), true);
    assert.equal(await page.isDisabled("#secret-toggle"), true);
    await page.click("#signature-enabled");
    assert.equal(await page.isDisabled("#signing-secret"), false);
    assert.equal(await page.textContent("#monitor-badge"), "任务监控已连接");
    assert.equal(await page.$eval("#monitor-badge", (badge) => badge.classList.contains("positive")), true);
    assert.equal(await page.textContent("#log-path"), "/home/dev/.local/state/kestrelon/Logs/kestrelon.log");
    await rig.screenshot(page, "settings-notifications-default-zh");
    await opened.close();

    const failing = await openNotifications({
        colorScheme: "dark",
        replies: {
            "engine_request:health": { error: "engine stopped" },
            diagnostic_log_info: { error: "no log" },
        },
    });
    await failing.page.waitForFunction(() => document.getElementById("log-row").hidden);
    assert.equal(await failing.page.textContent("#monitor-badge"), "Task monitor reconnecting");
    assert.equal(await failing.page.$eval("#monitor-badge", (badge) => badge.classList.contains("warning")), true);
    await rig.screenshot(failing.page, "settings-notifications-default-en-dark");
    await failing.close();
});

test("Enter on the page body saves; Enter in a field does not", async () => {
    const opened = await openNotifications();
    const { page } = opened;
    await page.focus("#threshold-value");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(50);
    assert.equal(await storedSettings(page), null);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Enter");
    await waitForCalls(opened, "hide_auxiliary_window");
    assert.notEqual(await storedSettings(page), null);
    await opened.close();
});

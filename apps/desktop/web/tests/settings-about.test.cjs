// The settings window's About section: version rows, the self-update state table and its
// confirmation, the not-available reply of this build, and the brand rows and links.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { openSettings, showSection, namesOf, scriptErrors, waitForCalls, rig } = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

const idle = { state: "idle", currentVersion: "0.1.29" };

// The update commands as a build that has the self-update would answer them; the check is held
// open unless a test says otherwise, so that only events move the section.
function updateReplies(extra = {}) {
    return {
        app_update_status: { ok: idle },
        app_update_check: () => new Promise(() => {}),
        ...extra,
    };
}

async function openAbout(options = {}) {
    const opened = await openSettings(browser(), { viewport: { width: 720, height: 900 }, ...options });
    await showSection(opened.page, "about");
    await waitForCalls(opened, "app_update_check");
    return opened;
}

function updateView(page) {
    return page.evaluate(() => {
        const badge = document.getElementById("update-badge");
        const button = document.getElementById("update-button");
        const detail = document.getElementById("update-detail");
        const latest = document.getElementById("latest-version");
        return {
            badge: badge.textContent,
            style: badge.className.replace("badge ", ""),
            button: button.hidden ? null : button.textContent,
            disabled: button.disabled,
            detail: detail.hidden ? "" : detail.textContent,
            latest: latest.hidden ? "" : latest.textContent,
        };
    });
}

const table = [
    { name: "idle", status: { state: "idle" }, view: { badge: "Not checked", style: "neutral", button: "Check for updates", disabled: false, detail: "" } },
    { name: "checking", status: { state: "checking" }, view: { badge: "Checking", style: "neutral", button: "Checking for updates…", disabled: true, detail: "" } },
    { name: "up to date", status: { state: "up_to_date", latestVersion: "0.1.29" }, view: { badge: "Up to date", style: "positive", button: "Check again", disabled: false, detail: "", latest: "Latest version: 0.1.29" } },
    { name: "update available", status: { state: "update_available", latestVersion: "0.2.0" }, view: { badge: "New version available", style: "neutral", button: "Update", disabled: false, detail: "", latest: "Latest version: 0.2.0" } },
    { name: "downloading, size unknown", status: { state: "downloading", downloadedBytes: 4096 }, view: { badge: "Downloading", style: "neutral", button: "Downloading update…", disabled: true, detail: "" } },
    { name: "downloading half", status: { state: "downloading", downloadedBytes: 512, totalBytes: 1024 }, view: { badge: "Downloading", style: "neutral", button: "Downloading update… 50%", disabled: true, detail: "" } },
    { name: "installing", status: { state: "installing", latestVersion: "0.2.0" }, view: { badge: "Installing", style: "neutral", button: "Installing update…", disabled: true, detail: "Kestrelon will restart when the update is complete.", latest: "Latest version: 0.2.0" } },
    { name: "error with text", status: { state: "error", error: "The update server returned HTTP 503" }, view: { badge: "Update failed", style: "error", button: "Retry", disabled: false, detail: "The update server returned HTTP 503" } },
    { name: "error without text", status: { state: "error" }, view: { badge: "Update failed", style: "error", button: "Retry", disabled: false, detail: "Could not check for updates." } },
    { name: "unknown state", status: { state: "paused" }, view: { badge: "Not checked", style: "neutral", button: "Check for updates", disabled: false, detail: "" } },
];

test("every update state shows its badge, button and detail line", async () => {
    const opened = await openAbout({ replies: updateReplies() });
    const { page } = opened;
    for (const row of table) {
        await opened.emit("app-update-status", { currentVersion: "0.1.29", ...row.status });
        assert.deepEqual(await updateView(page), { latest: "", ...row.view }, row.name);
        if (row.name === "downloading half") {
            await rig.screenshot(page, "settings-about-downloading-en");
        }
    }
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

const percentages = [
    { downloadedBytes: 2048, totalBytes: 1024, text: "Downloading update… 100%" },
    { downloadedBytes: 1, totalBytes: 3, text: "Downloading update… 33%" },
    { downloadedBytes: 2, totalBytes: 3, text: "Downloading update… 67%" },
    { downloadedBytes: 1, totalBytes: 200, text: "Downloading update… 1%" },
    { totalBytes: 1000, text: "Downloading update… 0%" },
    { downloadedBytes: 10, totalBytes: 0, text: "Downloading update…" },
    { downloadedBytes: 10, totalBytes: -5, text: "Downloading update…" },
    { downloadedBytes: 10, totalBytes: "1000", text: "Downloading update…" },
];

test("the download percentage is capped at 100 and shown only with a total above 0", async () => {
    const opened = await openAbout({ replies: updateReplies() });
    for (const row of percentages) {
        const { text, ...bytes } = row;
        await opened.emit("app-update-status", { state: "downloading", ...bytes });
        assert.equal((await updateView(opened.page)).button, text, JSON.stringify(bytes));
    }
    await opened.close();
});

test("the install confirmation names the version; cancelling changes nothing; a failed install shows why", async () => {
    const opened = await openAbout({
        replies: updateReplies({ app_update_install: { error: "Could not install the update: signature mismatch" } }),
    });
    const { page } = opened;
    const messages = [];
    let accept = false;
    page.on("dialog", (dialog) => {
        messages.push(dialog.message());
        return accept ? dialog.accept() : dialog.dismiss();
    });
    await opened.emit("app-update-status", { state: "update_available", latestVersion: "0.2.0" });
    await page.click("#update-button");
    assert.deepEqual(messages, ["Install Kestrelon update 0.2.0?"]);
    assert.equal(namesOf(await opened.calls()).includes("app_update_install"), false);
    assert.equal((await updateView(page)).badge, "New version available");

    await opened.emit("app-update-status", { state: "update_available" });
    accept = true;
    await page.click("#update-button");
    assert.equal(messages.at(-1), "Install Kestrelon update?");
    await waitForCalls(opened, "app_update_install");
    await page.waitForFunction(() => document.getElementById("update-badge").textContent === "Update failed");
    assert.deepEqual(await updateView(page), {
        badge: "Update failed",
        style: "error",
        button: "Retry",
        disabled: false,
        detail: "Could not install the update: signature mismatch",
        latest: "",
    });
    await opened.close();
});

test("the button checks with force in every other state, and a failed check reads as failed", async () => {
    const opened = await openAbout({
        replies: updateReplies({
            app_update_check: (args, call) =>
                call === 1 ? new Promise(() => {}) : { error: "Could not check for updates: connection refused" },
        }),
    });
    const { page } = opened;
    await opened.emit("app-update-status", { state: "up_to_date" });
    await page.click("#update-button");
    await page.waitForFunction(() => document.getElementById("update-badge").textContent === "Update failed");
    const checks = (await opened.calls()).filter((call) => call.name === "app_update_check").map((call) => call.args);
    assert.deepEqual(checks, [{ force: false }, { force: true }]);
    assert.equal((await updateView(page)).detail, "Could not check for updates: connection refused");
    await opened.close();
});

test("an update found while the window is hidden shows when the section opens", async () => {
    const opened = await openSettings(browser(), { replies: updateReplies() });
    const { page } = opened;
    await opened.emit("app-update-status", { state: "update_available", latestVersion: "0.3.1" });
    await showSection(page, "about");
    assert.equal((await updateView(page)).badge, "New version available");
    assert.equal((await updateView(page)).latest, "Latest version: 0.3.1");
    await rig.screenshot(page, "settings-about-update-available-en");
    await opened.close();
});

for (const language of ["en", "zh"]) {
    test(`this build's not-available reply shows a neutral line and no button (${language})`, async () => {
        const opened = await openAbout({
            storage: language === "zh" ? { appLanguage: "simplifiedChinese" } : {},
            colorScheme: language === "zh" ? "dark" : "light",
        });
        const { page } = opened;
        const view = await updateView(page);
        assert.deepEqual(view, {
            badge: language === "zh" ? "此版本暂不可用" : "Not available in this build",
            style: "neutral",
            button: null,
            disabled: view.disabled,
            detail: "",
            latest: "",
        });
        const text = await page.innerText("#section-about");
        assert.doesNotMatch(text, /Update failed|更新失败/);
        assert.equal(await page.textContent("#app-version"), "0.1.29");
        assert.equal(await page.textContent("#build-version"), "1");
        await rig.screenshot(page, `settings-about-unavailable-${language}${language === "zh" ? "-dark" : ""}`);
        await opened.close();
    });
}

test("brand rows follow the language and links open through the shell", async () => {
    const opened = await openAbout({ replies: { open_brand_link: { ok: null } } });
    const { page } = opened;
    assert.equal(await page.textContent('[data-brand="companyName"]'), "Brivel Technology Co., Ltd.");
    assert.equal(await page.textContent('.about-label[data-brand="missionLabel"]'), "Mission");
    assert.equal(await page.textContent('[data-brand="phone"]'), "+00 000 0000 0000");
    await page.click('[data-brand-link="websiteURL"]');
    await showSection(page, "general");
    await page.selectOption("#language-select", "simplifiedChinese");
    await showSection(page, "about");
    assert.equal(await page.textContent('.about-label[data-brand="missionLabel"]'), "使命");
    assert.equal(await page.textContent('[data-brand="companyName"]'), "Brivel 科技有限公司");
    await page.click('[data-brand-link="contactURL"]');
    await waitForCalls(opened, "open_brand_link", 2);
    const links = (await opened.calls()).filter((call) => call.name === "open_brand_link").map((call) => call.args);
    assert.deepEqual(links, [
        { field: "websiteURL", locale: "en" },
        { field: "contactURL", locale: "zh" },
    ]);
    assert.equal(page.url().endsWith("/settings.html"), true, "the page did not navigate");
    await opened.close();
});

test("without app information the version rows keep their dash", async () => {
    const opened = await openAbout({ replies: { desktop_app_info: { error: "no info" } } });
    assert.equal(await opened.page.textContent("#app-version"), "—");
    assert.equal(await opened.page.textContent("#build-version"), "—");
    await opened.close();
});

// The settings window's frame and its General section.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const {
    openSettings,
    showSection,
    namesOf,
    logCalls,
    scriptErrors,
    waitForCalls,
    freshIntegrationStatus,
    rig,
} = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

const quiet = new Set(["write_diagnostic_log", "set_settings_title", "brand_profile"]);

test("start-up asks in its order and calls no integration command but the status and the agents' carry-over", async () => {
    const opened = await openSettings(browser());
    const names = namesOf(await opened.calls()).filter((name) => !quiet.has(name));
    const position = (name) => {
        assert.ok(names.includes(name), `${name} was called`);
        return names.indexOf(name);
    };
    const steps = [
        "platform_capabilities",
        "desktop_app_info",
        "app_update_status",
        "diagnostic_log_info",
        "integration_status",
        "launch_at_login_enabled",
        "engine_request:providers.list",
        "integration_migrate_collection_controls",
    ];
    for (let index = 1; index < steps.length; index += 1) {
        assert.ok(position(steps[index - 1]) < position(steps[index]), `${steps[index - 1]} before ${steps[index]}`);
    }
    for (const name of ["notification_channel_status", "engine_request:health", "engine_request:claude.statusline.status"]) {
        position(name);
    }
    assert.deepEqual(
        names.filter((name) => name.startsWith("integration_")),
        ["integration_status", "integration_migrate_collection_controls"],
    );
    const page = opened.page;
    assert.equal(await page.getAttribute(".nav-button.active", "data-section"), "general");
    assert.equal(
        await page.textContent("#launch-description"),
        "Open Kestrelon automatically when you log in to Linux.",
    );
    assert.equal(await page.textContent("#theme-description"), "Follows the current Linux appearance.");
    assert.equal(await page.isChecked("#launch-at-login"), true);
    const titles = (await opened.calls()).filter((call) => call.name === "set_settings_title");
    assert.deepEqual(titles.at(-1).args, { title: "Settings" });
    assert.deepEqual(scriptErrors(opened), []);
    await rig.screenshot(page, "settings-general-en");
    await opened.close();
});

test("each section loads its own data when shown", async () => {
    // A saved connection, so the badge can only read "Configured" once the status has been drawn.
    const configured = {
        ...freshIntegrationStatus,
        endpoint: "https://collector.example.test",
        userName: "ada",
        configured: true,
        tokenPresent: true,
    };
    const opened = await openSettings(browser(), { replies: { integration_status: { ok: configured } } });
    const { page } = opened;
    const rows = [
        { section: "agents", call: "engine_request:providers.list", count: 2 },
        { section: "notifications", call: "notification_channel_status", count: 2 },
        { section: "service", call: "integration_status", count: 2 },
        { section: "about", call: "app_update_check", count: 1 },
    ];
    for (const row of rows) {
        await showSection(page, row.section);
        await waitForCalls(opened, row.call, row.count);
        assert.equal(await page.isVisible(`#section-${row.section}`), true, row.section);
        assert.equal(await page.isVisible("#section-general"), false);
    }
    const check = (await opened.calls()).find((call) => call.name === "app_update_check");
    assert.deepEqual(check.args, { force: false });
    await page.waitForFunction(() => document.getElementById("integration-badge").textContent === "Configured");
    await page.evaluate(() => window.showKestrelonSettingsSection("general"));
    assert.equal(await page.getAttribute(".nav-button.active", "data-section"), "general");
    assert.equal(await page.isVisible("#section-general"), true);
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

for (const scheme of ["light", "dark"]) {
    test(`Chinese relabels every section and sets the native title 设置 (${scheme})`, async () => {
        const opened = await openSettings(browser(), {
            storage: { appLanguage: "simplifiedChinese" },
            colorScheme: scheme,
        });
        const { page } = opened;
        const titles = (await opened.calls()).filter((call) => call.name === "set_settings_title");
        assert.deepEqual(titles.at(-1).args, { title: "设置" });
        assert.equal(await page.title(), "设置");
        assert.equal(await page.textContent(".sidebar-heading"), "设置");
        assert.equal(await page.textContent('.nav-button[data-section="agents"] span'), "Agents");
        assert.equal(await page.textContent('.nav-button[data-section="general"] span'), "通用");
        assert.equal(await page.inputValue("#language-select"), "simplifiedChinese");
        assert.equal(await page.textContent("#agents-title"), "支持的 Agents");
        await rig.screenshot(page, `settings-general-zh${scheme === "dark" ? "-dark" : ""}`);
        await opened.close();
    });
}

test("switching the language relabels the loaded agent list without asking the engine again", async () => {
    const opened = await openSettings(browser(), { colorScheme: "dark" });
    const { page } = opened;
    await rig.screenshot(page, "settings-general-en-dark");
    const before = namesOf(await opened.calls()).filter((name) => name === "engine_request:providers.list").length;
    await page.selectOption("#language-select", "simplifiedChinese");
    await page.waitForFunction(() => document.title === "设置");
    assert.equal(await page.textContent("#agents-title"), "支持的 Agents");
    assert.equal(await page.textContent('.agent-row[data-provider-id="kiro"] .detection-pill'), "未安装");
    const calls = await opened.calls();
    assert.equal(namesOf(calls).filter((name) => name === "engine_request:providers.list").length, before);
    assert.deepEqual(calls.filter((call) => call.name === "set_settings_title").at(-1).args, { title: "设置" });
    assert.equal(await page.evaluate(() => localStorage.getItem("appLanguage")), "simplifiedChinese");
    await opened.close();
});

test("choosing a theme stores it through the shared script and marks its button", async () => {
    const opened = await openSettings(browser());
    const { page } = opened;
    await page.click('.theme-option[data-theme-value="dark"]');
    assert.equal(await page.evaluate(() => localStorage.getItem("appTheme")), "dark");
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    assert.equal(await page.getAttribute('.theme-option[data-theme-value="dark"]', "aria-checked"), "true");
    assert.equal(await page.textContent("#theme-description"), "Uses the selected app appearance.");
    await opened.close();
});

test("a failed launch-at-login change puts the switch back and shows the error under the row", async () => {
    const opened = await openSettings(browser(), {
        replies: { set_launch_at_login: { error: "Could not remove the autostart entry: permission denied" } },
    });
    const { page } = opened;
    assert.equal(await page.isChecked("#launch-at-login"), true);
    await page.click("#section-general .switch");
    await page.waitForFunction(() => !document.getElementById("launch-error").hidden);
    assert.equal(await page.isChecked("#launch-at-login"), true);
    assert.equal(await page.textContent("#launch-error"), "Could not remove the autostart entry: permission denied");
    const set = (await opened.calls()).find((call) => call.name === "set_launch_at_login");
    assert.deepEqual(set.args, { enabled: false });
    await opened.close();
});

test("a successful launch-at-login change reads the state back", async () => {
    let enabled = false;
    const opened = await openSettings(browser(), {
        replies: {
            launch_at_login_enabled: () => ({ ok: enabled }),
            set_launch_at_login: (args) => {
                enabled = args.enabled;
                return { ok: null };
            },
        },
    });
    const { page } = opened;
    assert.equal(await page.isChecked("#launch-at-login"), false);
    await page.click("#section-general .switch");
    await waitForCalls(opened, "launch_at_login_enabled", 2);
    await page.waitForFunction(() => !document.getElementById("launch-at-login").disabled);
    assert.equal(await page.isChecked("#launch-at-login"), true);
    assert.equal(await page.isHidden("#launch-error"), true);
    await opened.close();
});

test("a launch-at-login read already under way when the switch changes never decides the switch", async () => {
    let enabled = false;
    let releaseStale;
    const opened = await openSettings(browser(), {
        replies: {
            launch_at_login_enabled: (args, call) => {
                // The second read, started by a focus, answers only after the change with what it read before.
                if (call === 2) {
                    const before = enabled;
                    return new Promise((resolve) => {
                        releaseStale = () => resolve({ ok: before });
                    });
                }
                return { ok: enabled };
            },
            set_launch_at_login: (args) => {
                enabled = args.enabled;
                return { ok: null };
            },
        },
    });
    const { page } = opened;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCalls(opened, "launch_at_login_enabled", 2);
    await page.click("#section-general .switch");
    await waitForCalls(opened, "launch_at_login_enabled", 3);
    await page.waitForFunction(() => !document.getElementById("launch-at-login").disabled);
    releaseStale();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await page.isChecked("#launch-at-login"), true);
    const order = (await opened.calls()).map((call) => call.name)
        .filter((name) => name === "set_launch_at_login" || name === "launch_at_login_enabled");
    assert.deepEqual(order.slice(-2), ["set_launch_at_login", "launch_at_login_enabled"]);
    await opened.close();
});

test("Escape closes the window, but not while an input method is composing", async () => {
    const opened = await openSettings(browser());
    const { page } = opened;
    await page.evaluate(() => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", isComposing: true, bubbles: true }));
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", keyCode: 229, bubbles: true }));
    });
    await page.waitForTimeout(50);
    assert.equal(namesOf(await opened.calls()).includes("hide_auxiliary_window"), false);
    await page.keyboard.press("Escape");
    const calls = await waitForCalls(opened, "hide_auxiliary_window");
    assert.deepEqual(calls.find((call) => call.name === "hide_auxiliary_window").args, { label: "settings" });
    await page.click("#section-general .close-button");
    await waitForCalls(opened, "hide_auxiliary_window", 2);
    await opened.close();
});

test("uncaught errors and unhandled rejections are written to the log", async () => {
    const opened = await openSettings(browser());
    const { page } = opened;
    await page.evaluate(() => {
        setTimeout(() => {
            throw new Error("broken render");
        }, 0);
        Promise.reject("engine went away");
        Promise.reject();
    });
    await page.waitForTimeout(100);
    const entries = logCalls(await opened.calls()).filter((entry) => entry.category === "ui");
    const windowError = entries.find((entry) => entry.message === "Unhandled settings window error");
    assert.equal(windowError.level, "ERROR");
    assert.equal(windowError.fields.error, "broken render");
    assert.equal(typeof windowError.fields.source, "string");
    assert.equal(typeof windowError.fields.line, "number");
    const rejections = entries.filter((entry) => entry.message === "Unhandled settings promise rejection");
    assert.deepEqual(
        rejections.map((entry) => entry.fields),
        [{ error: "engine went away" }, { error: "unknown" }],
    );
    await opened.close();
});

test("without platform capabilities the window uses neutral wording that names no system", async () => {
    const opened = await openSettings(browser(), { replies: { platform_capabilities: { error: "no capabilities" } } });
    const { page } = opened;
    assert.equal(await page.textContent("#launch-description"), "Open Kestrelon automatically when you log in.");
    assert.equal(await page.textContent("#theme-description"), "Follows the current system appearance.");
    assert.equal(await page.isHidden("#tray-badge-card"), true);
    assert.equal(await page.textContent("#column-tray"), "System tray");
    for (const section of ["general", "agents", "notifications", "service", "about"]) {
        await showSection(page, section);
        const text = await page.innerText(`#section-${section}`);
        assert.doesNotMatch(text, /Windows|Linux/, section);
    }
    await opened.close();
});

const sizes = [
    { name: "short", viewport: { width: 560, height: 420 } },
    { name: "narrow", viewport: { width: 400, height: 640 } },
];
for (const size of sizes) {
    test(`every section fits a ${size.name} window without sideways scrolling`, async () => {
        const opened = await openSettings(browser(), { viewport: size.viewport });
        const { page } = opened;
        for (const section of ["general", "agents", "notifications", "service", "about"]) {
            await showSection(page, section);
            const fit = await page.evaluate((key) => {
                const pageElement = document.getElementById(`section-${key}`);
                const footer = pageElement.querySelector(".page-footer").getBoundingClientRect();
                const body = pageElement.querySelector(".page-body");
                return {
                    wide: document.documentElement.scrollWidth <= window.innerWidth,
                    bodyWide: body.scrollWidth <= body.clientWidth,
                    footerInside: footer.bottom <= window.innerHeight + 0.5 && footer.top >= 0,
                };
            }, section);
            assert.deepEqual(fit, { wide: true, bodyWide: true, footerInside: true }, section);
        }
        await showSection(page, "general");
        await rig.screenshot(page, `settings-general-${size.name}-en`);
        await opened.close();
    });
}

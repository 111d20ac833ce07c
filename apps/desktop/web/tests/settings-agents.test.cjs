// The settings window's Agents section: seeding and switches over the shared storage keys, row
// order and dragging, and Claude Code's quota collection.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const {
    openSettings,
    showSection,
    namesOf,
    scriptErrors,
    waitForCalls,
    provider,
    providers,
    statusLine,
    rig,
} = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

// Tall enough for every row to show without scrolling (the drags aim at rows on screen).
async function openAgents(options = {}) {
    const opened = await openSettings(browser(), { viewport: { width: 720, height: 900 }, ...options });
    await showSection(opened.page, "agents");
    await opened.page.waitForSelector("#agent-list .agent-row, #agent-list .list-error");
    return opened;
}

function stored(page, key) {
    return page.evaluate((name) => localStorage.getItem(name), key);
}

function rowIds(page) {
    return page.$$eval("#agent-list .agent-row", (rows) => rows.map((row) => row.dataset.providerId));
}

function switchState(page, id, kind) {
    return page.$eval(`.agent-row[data-provider-id="${id}"] .${kind}-switch input`, (input) => ({
        checked: input.checked,
        disabled: input.disabled,
    }));
}

async function drag(page, fromId, toId, where) {
    const handle = await page.$(`.agent-row[data-provider-id="${fromId}"] .drag-handle`).then((h) => h.boundingBox());
    const target = await page.$(`.agent-row[data-provider-id="${toId}"] .agent-row-main`).then((h) => h.boundingBox());
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    const y = where === "above" ? target.y + 4 : target.y + target.height - 4;
    await page.mouse.move(handle.x + handle.width / 2, y, { steps: 6 });
    await page.mouse.up();
}

test("a first start seeds both lists with the detected agents in list order; Kiro is not installed", async () => {
    const opened = await openAgents();
    const { page } = opened;
    assert.equal(await stored(page, "panelProviders"), '["claude_code","codex"]');
    assert.equal(await stored(page, "quotaIndicatorProviders"), '["claude_code","codex"]');
    assert.equal(await stored(page, "panelProviderOrder"), null);
    assert.deepEqual(await rowIds(page), ["claude_code", "codex", "kiro"]);
    assert.equal(await page.textContent('.agent-row[data-provider-id="kiro"] .detection-pill'), "Not installed");
    assert.deepEqual(await switchState(page, "kiro", "panel"), { checked: false, disabled: true });
    assert.deepEqual(await switchState(page, "kiro", "tray"), { checked: false, disabled: true });
    assert.equal(await page.textContent('.agent-row[data-provider-id="claude_code"] .agent-detail'), "/usr/local/bin/claude");
    assert.equal(
        await page.textContent('.agent-row[data-provider-id="codex"] .agent-detail'),
        "Local usage data is available",
    );
    assert.equal(await page.textContent("#column-tray"), "Linux panel");
    assert.equal(
        await page.textContent("#agents-caption"),
        "Choose where each Agent appears. Drag to set the floating panel order.",
    );
    assert.deepEqual(scriptErrors(opened), []);
    await rig.screenshot(page, "settings-agents-seeded-en");
    await opened.close();
});

const storedLists = [
    {
        name: "an empty panel list stays empty",
        storage: { panelProviders: "[]" },
        panel: "[]",
        panelOn: { claude_code: false, codex: false },
        trayOn: { claude_code: true, codex: true },
    },
    {
        name: "unreadable lists count as empty and are not reseeded",
        storage: { panelProviders: "{oops", quotaIndicatorProviders: '{"codex":true}' },
        panel: "{oops",
        panelOn: { claude_code: false, codex: false },
        trayOn: { claude_code: false, codex: false },
    },
    {
        name: "the indicator list drops empty entries and duplicates",
        storage: { panelProviders: '["codex",7]', quotaIndicatorProviders: '["codex","","codex"]' },
        panel: '["codex",7]',
        panelOn: { claude_code: false, codex: true },
        trayOn: { claude_code: false, codex: true },
    },
];
for (const row of storedLists) {
    test(`stored lists: ${row.name}`, async () => {
        const opened = await openAgents({ storage: row.storage });
        const { page } = opened;
        assert.equal(await stored(page, "panelProviders"), row.panel);
        for (const [id, on] of Object.entries(row.panelOn)) {
            assert.equal((await switchState(page, id, "panel")).checked, on, `panel ${id}`);
        }
        for (const [id, on] of Object.entries(row.trayOn)) {
            assert.equal((await switchState(page, id, "tray")).checked, on, `tray ${id}`);
        }
        await opened.close();
    });
}

test("rows follow the stored order, skipping unknown ids, then the list's order", async () => {
    const opened = await openAgents({ storage: { panelProviderOrder: '["kiro","ghost","codex","codex"]' } });
    assert.deepEqual(await rowIds(opened.page), ["kiro", "codex", "claude_code"]);
    await opened.close();
});

test("panel switches store the switched-on rows in row order; tray switches append and remove", async () => {
    const opened = await openAgents({ storage: { panelProviderOrder: '["codex","claude_code"]' } });
    const { page } = opened;
    await page.click('.agent-row[data-provider-id="codex"] .panel-switch');
    assert.equal(await stored(page, "panelProviders"), '["claude_code"]');
    await page.click('.agent-row[data-provider-id="claude_code"] .panel-switch');
    assert.equal(await stored(page, "panelProviders"), "[]");
    await page.click('.agent-row[data-provider-id="claude_code"] .panel-switch');
    await page.click('.agent-row[data-provider-id="codex"] .panel-switch');
    assert.equal(await stored(page, "panelProviders"), '["codex","claude_code"]');

    await page.click('.agent-row[data-provider-id="claude_code"] .tray-switch');
    assert.equal(await stored(page, "quotaIndicatorProviders"), '["codex"]');
    await page.click('.agent-row[data-provider-id="claude_code"] .tray-switch');
    assert.equal(await stored(page, "quotaIndicatorProviders"), '["codex","claude_code"]');
    await opened.close();
});

test("with the indicator off the tray switches are disabled but keep their state", async () => {
    const opened = await openAgents();
    const { page } = opened;
    await page.click("#tray-badge-card .switch");
    assert.equal(await stored(page, "showQuotaBadge"), "false");
    assert.equal(await stored(page, "rotateQuotaBadge"), "true");
    assert.deepEqual(await switchState(page, "codex", "tray"), { checked: true, disabled: true });
    assert.equal(await page.isDisabled("#badge-mode-lowest"), true);
    await rig.screenshot(page, "settings-agents-indicator-off-en");
    await page.click("#tray-badge-card .switch");
    assert.equal(await stored(page, "showQuotaBadge"), "true");
    assert.deepEqual(await switchState(page, "codex", "tray"), { checked: true, disabled: false });
    await page.click("#badge-mode-lowest");
    assert.equal(await stored(page, "rotateQuotaBadge"), "false");
    assert.equal(await stored(page, "quotaIndicatorProviders"), '["claude_code","codex"]');
    await opened.close();
});

test("dragging Codex above Claude Code stores the order; the panel list follows, the indicator list does not", async () => {
    const opened = await openAgents({
        storage: { panelProviders: '["claude_code","codex"]', quotaIndicatorProviders: '["claude_code","codex"]' },
    });
    const { page } = opened;
    await drag(page, "codex", "claude_code", "above");
    assert.deepEqual(await rowIds(page), ["codex", "claude_code", "kiro"]);
    assert.equal(await stored(page, "panelProviderOrder"), '["codex","claude_code","kiro"]');
    assert.equal(await stored(page, "panelProviders"), '["codex","claude_code"]');
    assert.equal(await stored(page, "quotaIndicatorProviders"), '["claude_code","codex"]');
    // Dropping on the lower half of a row puts the dragged row after it.
    await drag(page, "codex", "kiro", "below");
    assert.deepEqual(await rowIds(page), ["claude_code", "kiro", "codex"]);
    assert.equal(await stored(page, "panelProviders"), '["claude_code","codex"]');
    await opened.close();
});

test("a drag released on its own row, or cancelled by Escape, saves nothing and keeps the window open", async () => {
    const opened = await openAgents();
    const { page } = opened;
    const handle = await page.$('.agent-row[data-provider-id="codex"] .drag-handle').then((h) => h.boundingBox());
    const x = handle.x + handle.width / 2;
    const y = handle.y + handle.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + 10, { steps: 3 });
    await page.mouse.move(x, y + 2, { steps: 2 });
    await page.mouse.up();
    assert.equal(await stored(page, "panelProviderOrder"), null);

    const other = await page.$('.agent-row[data-provider-id="claude_code"] .agent-row-main').then((h) => h.boundingBox());
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, other.y + 4, { steps: 4 });
    assert.equal(await page.$eval('.agent-row[data-provider-id="codex"]', (row) => row.classList.contains("dragging")), true);
    await page.keyboard.press("Escape");
    await page.mouse.up();
    assert.equal(await page.$eval('.agent-row[data-provider-id="codex"]', (row) => row.style.transform), "");
    assert.deepEqual(await rowIds(page), ["claude_code", "codex", "kiro"]);
    assert.equal(await stored(page, "panelProviderOrder"), null);
    assert.equal(namesOf(await opened.calls()).includes("hide_auxiliary_window"), false);
    await opened.close();
});

test("holding a dragged row near the bottom edge keeps scrolling without further moves", async () => {
    const many = [...providers];
    for (let index = 1; index <= 8; index += 1) {
        many.push(provider(`extra-${index}`, `Extra ${index}`, true, [], ""));
    }
    const opened = await openAgents({
        viewport: { width: 560, height: 420 },
        replies: { "engine_request:providers.list": { ok: { providers: many } } },
    });
    const { page } = opened;
    const scrollTop = () => page.$eval("#section-agents .page-body", (body) => body.scrollTop);
    await page.$eval("#section-agents .page-body", (body) => {
        body.scrollTop = body.scrollHeight;
        body.scrollTop = 0;
    });
    await page.$eval('.agent-row[data-provider-id="claude_code"]', (row) => row.scrollIntoView({ block: "center" }));
    const start = await scrollTop();
    const handle = await page.$('.agent-row[data-provider-id="claude_code"] .drag-handle').then((h) => h.boundingBox());
    const area = await page.$("#section-agents .page-body").then((h) => h.boundingBox());
    await page.mouse.move(handle.x + 4, handle.y + 4);
    await page.mouse.down();
    await page.mouse.move(handle.x + 4, area.y + area.height - 10, { steps: 5 });
    const first = await scrollTop();
    await page.waitForTimeout(300);
    const later = await scrollTop();
    assert.ok(first > start, `scrolled on the move (${start} -> ${first})`);
    assert.ok(later > first, `kept scrolling while held (${first} -> ${later})`);
    assert.equal((later - start) % 8, 0);
    await page.mouse.up();
    await opened.close();
});

const quotaRows = [
    { state: "available", label: "Active", style: "available" },
    { state: "waiting_for_session", label: "Waiting for Claude to start once", style: "waiting" },
    { state: "waiting_for_quota", label: "Waiting for Claude quota data", style: "waiting" },
    { state: "plan_not_provided", label: "Current plan does not provide quota", style: "neutral" },
    { state: "path_confirmation_required", label: "Configuration path needs confirmation", style: "attention" },
    { state: "status_line_confirmation_required", label: "Existing status line needs confirmation", style: "attention" },
    { state: "disabled", label: "Disabled", style: "neutral" },
    { state: "error", label: "Error", style: "error" },
    { state: "ready_to_enable", label: "Ready to enable automatically", style: "waiting" },
    { state: "something_new", label: "Ready to enable automatically", style: "waiting", help: "Claude quota reading will be configured automatically on first use." },
    { state: null, installed: true, shown: "waiting_for_session", label: "Waiting for Claude to start once", style: "waiting" },
    { state: null, installed: false, shown: "ready_to_enable", label: "Ready to enable automatically", style: "waiting" },
];

test("the Claude Code quota bar shows every state's label and style, and an unknown one as ready to enable", async () => {
    let current = statusLine;
    const opened = await openAgents({
        replies: { "engine_request:claude.statusline.status": () => ({ ok: current }) },
    });
    const { page } = opened;
    for (const row of quotaRows) {
        current = { ...statusLine, quotaState: row.state, installed: row.installed === true };
        await page.click("#agents-refresh");
        await page.waitForFunction(
            (expected) => {
                const bar = document.querySelector(".quota-bar");
                return bar && bar.dataset.quotaState === expected;
            },
            row.shown || row.state,
        );
        const bar = await page.$eval(".quota-bar", (element) => ({
            label: element.querySelector(".quota-label").textContent,
            className: element.className,
            help: element.title.split("\n")[0],
        }));
        assert.equal(bar.label, row.label, String(row.state));
        assert.ok(bar.className.includes(`style-${row.style}`), `${row.state}: ${bar.className}`);
        if (row.help) {
            assert.equal(bar.help, row.help);
        }
    }
    const refreshes = (await opened.calls()).filter(
        (call) => call.name === "engine_request" && call.args.method === "providers.list" && call.args.params.refreshDiscovery,
    );
    assert.equal(refreshes.length, quotaRows.length);
    await opened.close();
});

test("the quota bar's help lists the path, both candidates, the heartbeat and the error", async () => {
    const opened = await openAgents({
        timezoneId: "UTC",
        replies: {
            "engine_request:claude.statusline.status": {
                ok: {
                    ...statusLine,
                    quotaState: "path_confirmation_required",
                    configAmbiguous: true,
                    configCandidates: ["/home/dev/.claude", "/home/dev/.config/claude"],
                    lastCapturedAt: 1772800000,
                    lastError: "Two configuration folders exist.",
                },
            },
        },
    });
    const help = await opened.page.getAttribute(".quota-bar", "title");
    const lines = help.split("\n");
    assert.equal(lines[0], "The Claude configuration path could not be selected safely, so no configuration was changed automatically.");
    assert.equal(lines[1], "Claude configuration: /home/dev/.claude/settings.json");
    assert.equal(lines[2], "Detected configuration directories: /home/dev/.claude, /home/dev/.config/claude");
    assert.match(lines[3], /^Last Claude heartbeat: .*2026.*/);
    assert.equal(lines[4], "Error: Two configuration folders exist.");
    assert.equal(lines.length, 5);
    await opened.close();
});

test("one candidate adds no directories line; a failed status shows the error state with its text", async () => {
    const opened = await openAgents({
        replies: {
            "engine_request:claude.statusline.status": { error: "Claude configuration folder is unreadable" },
        },
    });
    const { page } = opened;
    assert.equal(await page.textContent(".quota-label"), "Error");
    assert.equal(
        await page.getAttribute(".quota-bar", "title"),
        "Kestrelon could not read the Claude integration state. No automatic configuration change was made.\nError: Claude configuration folder is unreadable",
    );
    await opened.close();
    const single = await openAgents({
        replies: {
            "engine_request:claude.statusline.status": {
                ok: { ...statusLine, configAmbiguous: true, configCandidates: ["/home/dev/.claude"] },
            },
        },
    });
    assert.doesNotMatch(await single.page.getAttribute(".quota-bar", "title"), /Detected configuration directories/);
    await single.close();
});

test("enabling asks with the path, installs and reloads; a failed install alerts and re-enables the item", async () => {
    let installs = 0;
    const opened = await openAgents({
        replies: {
            "engine_request:claude.statusline.install": () => {
                installs += 1;
                return installs === 1 ? { error: "settings.json is not a JSON object" } : { ok: { installed: true } };
            },
        },
    });
    const { page } = opened;
    const dialogs = [];
    let answer = false;
    page.on("dialog", (dialog) => {
        dialogs.push({ type: dialog.type(), message: dialog.message() });
        if (dialog.type() === "confirm" && !answer) {
            dialog.dismiss();
        } else {
            dialog.accept();
        }
    });
    await page.click(".quota-manage-button");
    assert.equal(await page.isVisible(".quota-menu"), true);
    assert.equal(await page.textContent(".quota-toggle"), "Enable Claude quota collection");
    await page.click(".quota-toggle");
    assert.deepEqual(dialogs[0], {
        type: "confirm",
        message: "Enable Claude quota collection with this configuration?\n/home/dev/.claude/settings.json",
    });
    assert.equal(installs, 0, "a cancelled confirmation installs nothing");

    answer = true;
    await page.click(".quota-manage-button");
    await page.click(".quota-toggle");
    await page.waitForFunction(() => !document.querySelector(".quota-toggle").disabled);
    assert.deepEqual(dialogs.at(-1), { type: "alert", message: "settings.json is not a JSON object" });

    const loads = namesOf(await opened.calls()).filter((name) => name === "engine_request:providers.list").length;
    await page.click(".quota-manage-button");
    await page.click(".quota-toggle");
    await waitForCalls(opened, "engine_request:providers.list", loads + 1);
    assert.equal(installs, 2);
    await opened.close();
});

test("in Chinese the rows, the quota bar and the disable confirmation use their Chinese texts", async () => {
    const opened = await openAgents({
        storage: { appLanguage: "simplifiedChinese" },
        replies: { "engine_request:claude.statusline.status": { ok: { ...statusLine, installed: true, quotaState: "available" } } },
    });
    const { page } = opened;
    assert.equal(await page.textContent('.agent-row[data-provider-id="codex"] .detection-pill'), "已检测");
    assert.equal(await page.textContent(".quota-label"), "正常");
    assert.equal(await page.textContent(".quota-manage-button"), "管理");
    assert.equal(await page.getAttribute('.agent-row[data-provider-id="codex"] .drag-handle', "title"), "拖拽调整顺序");
    await rig.screenshot(page, "settings-agents-seeded-zh");
    const messages = [];
    page.on("dialog", (dialog) => {
        messages.push(dialog.message());
        dialog.dismiss();
    });
    await page.click(".quota-manage-button");
    assert.equal(await page.textContent(".quota-toggle"), "停用 Claude 额度采集");
    await page.click(".quota-toggle");
    assert.deepEqual(messages, ["停用后 Kestrelon 不会再次自动启用 Claude 额度采集。是否继续？"]);
    assert.equal(namesOf(await opened.calls()).includes("engine_request:claude.statusline.uninstall"), false);
    await opened.close();
});

test("a failed provider list shows its text in place of the rows and leaves storage alone", async () => {
    const opened = await openAgents({
        colorScheme: "dark",
        replies: { "engine_request:providers.list": { error: "Kestrelon Engine task failed: engine stopped" } },
    });
    const { page } = opened;
    assert.equal(await page.textContent("#agent-list .list-error"), "Kestrelon Engine task failed: engine stopped");
    assert.equal(await stored(page, "panelProviders"), null);
    assert.equal(await page.textContent("#agents-title"), "Detected agents");
    await rig.screenshot(page, "settings-agents-failed-en-dark");
    await opened.close();
});

test("every agent's row shows its own mark, and an unknown agent the generic one", async () => {
    const ids = ["codex", "claude_code", "workbuddy", "kiro", "qwenwork-cn", "something-else"];
    const providers = ids.map((id) => ({ id, displayName: id, available: true, capabilities: ["usage.quotas"] }));
    const opened = await openAgents({ replies: { "engine_request:providers.list": { ok: { providers } } } });
    const icons = await opened.page.$$eval("#agent-list .agent-row", (rows) => Promise.all(rows.map(async (row) => {
        const icon = row.querySelector(".agent-icon");
        await icon.decode();
        return [row.dataset.providerId, `${new URL(icon.src).pathname} ${icon.naturalWidth > 0}`];
    })));
    assert.deepEqual(Object.fromEntries(icons), {
        codex: "/agent-list-icons/codex.png true",
        claude_code: "/agent-list-icons/claude_code.png true",
        workbuddy: "/agent-list-icons/workbuddy.png true",
        kiro: "/kiro-logo.png true",
        "qwenwork-cn": "/qwenwork-logo.png true",
        "something-else": "/agent-generic.svg true",
    });
    assert.deepEqual(opened.errors(), []);
    await opened.close();
});

test("odd provider entries are drawn as text with fallbacks, never as mark-up", async () => {
    const odd = [
        null,
        42,
        { id: "", displayName: "no id" },
        { id: "x-markup", displayName: '<img src=x onerror="window.hit=1"><b>Bold</b>', available: true, capabilities: "usage.quotas", instances: [null] },
        { id: "x-rtl", displayName: "\u202eإيجنت 🤖", available: true, capabilities: ["usage.quotas"], instances: [{ detail: 12 }] },
        { id: "x-bare", available: "yes" },
    ];
    const opened = await openAgents({ replies: { "engine_request:providers.list": { ok: { providers: odd } } } });
    const { page } = opened;
    assert.deepEqual(await rowIds(page), ["x-markup", "x-rtl", "x-bare"]);
    assert.equal(
        await page.textContent('.agent-row[data-provider-id="x-markup"] .agent-title'),
        '<img src=x onerror="window.hit=1"><b>Bold</b>',
    );
    assert.equal(await page.$$eval("#agent-list b, #agent-list img:not(.agent-icon)", (found) => found.length), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.equal(await page.textContent('.agent-row[data-provider-id="x-rtl"] .agent-detail'), "Local usage data is available");
    assert.equal(await page.textContent('.agent-row[data-provider-id="x-bare"] .agent-title'), "x-bare");
    assert.equal(await page.textContent('.agent-row[data-provider-id="x-bare"] .detection-pill'), "Not installed");
    // Only a real capability list counts: the mark-up row reports no quotas.
    assert.equal(await stored(page, "quotaIndicatorProviders"), '["x-rtl"]');
    assert.equal(await page.$eval('.agent-row[data-provider-id="x-rtl"] .agent-icon', (icon) => new URL(icon.src).pathname),
                 "/agent-generic.svg");
    await opened.close();
});

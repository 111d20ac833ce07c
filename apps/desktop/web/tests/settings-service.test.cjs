// The settings window's Service Integration section: the connection card's states, the status load
// and its guards, importing a configuration file (picker, page drop, drop from the operating
// system), typed entry, device enrollment, the 15-second save race and disconnecting. The X-Token
// and the invitation code go only to the integration commands: after a save these tests look for
// them everywhere else.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { openSettings, showSection, namesOf, logCalls, scriptErrors, waitForCalls, notAvailable,
        freshIntegrationStatus, settle, held, rig } = require("./settings-support.cjs");

const browser = rig.sharedBrowser();

const TOKEN = "kxtok_0f3a9c2e7b114d5e8a6f";
const INVITATION = "inv_7Q2mX9kL4pR8sT1vW6yZ3bN5cD0fG2hJ";

function status(overrides = {}) {
    return { ...freshIntegrationStatus, ...overrides };
}

const savedStatus = status({
    endpoint: "https://ingest.velmora.example/v1/metrics",
    userId: "u-1024",
    userName: "dev",
    configured: true,
    tokenPresent: true,
});

const enrolledStatus = status({
    ...savedStatus,
    enrollmentEndpoint: "https://enroll.velmora.example/v1/devices",
    maskedInvitationCode: "••••••••",
});

const directFile = {
    ingestEndpoint: "https://ingest.velmora.example/v1/metrics",
    xToken: TOKEN,
    user_name: "dev",
    user_id: "u-1024",
};

async function openService(options = {}) {
    const opened = await openSettings(browser(), { viewport: { width: 720, height: 900 }, ...options });
    await showSection(opened.page, "service");
    await waitForCalls(opened, "integration_status", 2);
    await settle(opened.page);
    return opened;
}


function callsNamed(calls, name) {
    return calls.filter((call) => call.name === name).map((call) => call.args);
}


function cardView(page) {
    return page.evaluate(() => {
        const shown = (id) => !document.getElementById(id).hidden && document.getElementById(id).offsetParent !== null;
        const feedback = document.getElementById("connection-feedback");
        return {
            badge: document.getElementById("integration-badge").textContent,
            badgeStyle: document.getElementById("integration-badge").className.replace("badge ", ""),
            description: document.getElementById("integration-message").textContent,
            summary: shown("connection-summary"),
            editor: shown("connection-editor"),
            mode: document.querySelector("#connection-editor .segment.selected")?.dataset.entryMode ?? null,
            submit: shown("connection-submit") ? document.getElementById("connection-submit").textContent : null,
            cancel: shown("connection-cancel"),
            disconnect: shown("integration-disconnect"),
            feedback: feedback.hidden ? "" : feedback.textContent,
            feedbackStyle: feedback.hidden ? "" : feedback.className.replace("connection-feedback", "").trim(),
        };
    });
}

async function feedbackShows(page, text) {
    await page.waitForFunction(
        (expected) => document.getElementById("connection-feedback").textContent === expected,
        text,
    );
}

async function chooseFile(page, name, contents) {
    const buffer = Buffer.isBuffer(contents) ? contents : Buffer.from(contents, "utf8");
    await page.setInputFiles("#configuration-file", { name, mimeType: "application/json", buffer });
}

// Everything the page keeps where a secret could linger: the mark-up, every field's value, its
// visible text, both web storages and the log entries it wrote. Answers the secrets found.
async function secretsLeft(opened, secrets) {
    const places = await opened.page.evaluate(() => ({
        markup: document.documentElement.outerHTML,
        values: [...document.querySelectorAll("input")].map((input) => input.value).join("\n"),
        text: document.body.innerText,
        storage: JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
    }));
    places.log = JSON.stringify(logCalls(await opened.calls()));
    const found = [];
    for (const secret of secrets) {
        for (const [place, text] of Object.entries(places)) {
            if (text.includes(secret)) {
                found.push(`${secret} in ${place}`);
            }
        }
    }
    return found;
}

test("a fresh machine shows the import editor, the Secret Service note, Basic collection and Enhanced not in this build", async () => {
    const opened = await openService();
    const { page } = opened;
    assert.deepEqual(await cardView(page), {
        badge: "Not configured",
        badgeStyle: "neutral",
        description: "Import a JSON file or enter the connection configuration manually.",
        summary: false,
        editor: true,
        mode: "import",
        submit: null,
        cancel: false,
        disconnect: false,
        feedback: "",
        feedbackStyle: "",
    });
    assert.equal(await page.textContent("#credential-note"),
        "Credentials are stored in Secret Service. The connector keeps a protected local configuration.");
    assert.equal(await page.getAttribute("#drop-zone", "title"),
        "Invitation enrollment also supports enrollment.endpoint and enrollment.invitationCode.");
    assert.equal(await page.getAttribute("#configuration-file", "accept"), ".json,application/json");
    assert.equal(await page.textContent("#basic-collection-card .badge"), "Built into Kestrelon");
    assert.equal(await page.textContent("#enhanced-collection-card .badge"), "Not available in this build");
    assert.deepEqual(
        namesOf(await opened.calls()).filter((name) => name.startsWith("integration_")),
        ["integration_status", "integration_migrate_collection_controls", "integration_status"],
        "no Connector version check without a Connector",
    );
    await rig.screenshot(page, "settings-service-fresh-en");

    await page.click('[data-entry-mode="manual"]');
    assert.equal(await page.evaluate(() => document.activeElement.id), "connection-endpoint");
    const manual = await cardView(page);
    assert.equal(manual.mode, "manual");
    assert.equal(manual.submit, "Save Configuration");
    assert.equal(await page.getAttribute("#connection-token", "type"), "password");
    assert.equal(await page.getAttribute("#connection-invitation-code", "type"), "password");
    await rig.screenshot(page, "settings-service-manual-en");
    await page.click('[data-entry-mode="import"]');
    assert.equal(await page.evaluate(() => document.activeElement.id), "configuration-file");
    assert.equal(await page.isDisabled("#connection-endpoint"), true, "the manual fields are off outside their editor");
    assert.deepEqual(scriptErrors(opened), []);
    await opened.close();
});

const badgeRows = [
    {
        name: "a saved connection is Configured and shows its summary",
        reply: { ok: savedStatus },
        view: { badge: "Configured", badgeStyle: "positive", summary: true, editor: false, disconnect: true,
                description: "The Velmora endpoint and X-Token used for data reporting." },
    },
    {
        name: "an endpoint without a token Needs attention and keeps the editor",
        reply: { ok: status({ endpoint: "https://ingest.velmora.example", userName: "dev" }) },
        view: { badge: "Needs attention", badgeStyle: "neutral", summary: false, editor: true, disconnect: false,
                description: "Import a JSON file or enter the connection configuration manually." },
    },
    {
        name: "a build without the integration says so and offers no editor",
        reply: notAvailable("integration_status"),
        view: { badge: "Not available in this build", badgeStyle: "neutral", summary: false, editor: false,
                disconnect: false, description: "" },
    },
];
for (const row of badgeRows) {
    test(`badge: ${row.name}`, async () => {
        const opened = await openService({ replies: { integration_status: row.reply } });
        const view = await cardView(opened.page);
        assert.deepEqual(
            { badge: view.badge, badgeStyle: view.badgeStyle, summary: view.summary, editor: view.editor,
              disconnect: view.disconnect, description: view.description },
            row.view,
        );
        assert.equal(view.feedback, "", "a reply of this build is not a failure");
        await opened.close();
    });
}

test("with a Connector installed every status load asks for its version unforced and keeps the status", async () => {
    const opened = await openService({
        replies: {
            integration_status: { ok: { ...savedStatus, connectorInstalled: true, enhancedState: "disabled" } },
            integration_refresh_enhanced_version: { ok: {
                enhancedVersion: "1.4.0", enhancedLatestVersion: "1.5.0", enhancedVersionAvailability: "update_available",
                enhancedLastCheckedAt: 1772366400, enhancedUpdateError: null,
            } },
        },
    });
    const calls = await opened.calls();
    assert.deepEqual(callsNamed(calls, "integration_refresh_enhanced_version"), [{ force: false }, { force: false }]);
    assert.equal((await cardView(opened.page)).badge, "Configured");
    await opened.close();
});

test("the summary masks the token, fills gaps with a dash, and Replace opens a prefilled editor", async () => {
    const opened = await openService({ replies: { integration_status: { ok: enrolledStatus } } });
    const { page } = opened;
    const rows = await page.$$eval(".summary-row", (items) => items.map((item) => [
        item.querySelector("dt").textContent, item.querySelector("dd").textContent]));
    assert.deepEqual(rows, [
        ["Ingest Endpoint", "https://ingest.velmora.example/v1/metrics"],
        ["X-Token", "••••••••"],
        ["User ID", "u-1024"],
        ["User Name", "dev"],
        ["Binding Endpoint (Optional)", "https://enroll.velmora.example/v1/devices"],
        ["Invitation Code (Optional)", "••••••••"],
    ]);
    await rig.screenshot(page, "settings-service-configured-en");

    await opened.reply("integration_status", { ok: savedStatus });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCalls(opened, "integration_status", 3);
    await page.waitForFunction(() => document.getElementById("summary-invitation-code").textContent === "—");
    assert.equal(await page.textContent("#summary-binding-endpoint"), "—");

    await page.click("#connection-replace");
    const editing = await cardView(page);
    assert.deepEqual([editing.editor, editing.summary, editing.cancel, editing.mode, editing.badge],
        [true, false, true, "import", "Configured"]);
    await page.click('[data-entry-mode="manual"]');
    assert.equal((await cardView(page)).submit, "Save Replacement");
    assert.equal(await page.inputValue("#connection-endpoint"), "https://ingest.velmora.example/v1/metrics");
    assert.equal(await page.inputValue("#connection-user-id"), "u-1024");
    assert.equal(await page.inputValue("#connection-user-name"), "dev");
    assert.equal(await page.inputValue("#connection-token"), "");
    await rig.screenshot(page, "settings-service-replace-en");

    // Focus does not reload over an open editor.
    const loads = callsNamed(await opened.calls(), "integration_status").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.equal(callsNamed(await opened.calls(), "integration_status").length, loads);

    await page.fill("#connection-user-name", "someone else");
    await page.click("#connection-cancel");
    const closed = await cardView(page);
    assert.deepEqual([closed.summary, closed.editor], [true, false]);
    assert.equal(await page.inputValue("#connection-user-name"), "dev", "Cancel drops what was typed");
    await opened.close();
});

test("a typed connection is trimmed, saved, and leaves no token in the page, its storage or its log", async () => {
    const save = held();
    const opened = await openService({ replies: { integration_save_configuration: save.reply } });
    const { page } = opened;
    await page.click('[data-entry-mode="manual"]');
    await page.fill("#connection-endpoint", "  https://ingest.velmora.example/v1/metrics ");
    await page.fill("#connection-token", ` ${TOKEN} `);
    await page.fill("#connection-user-name", " dev ");
    await page.click("#connection-submit");
    await waitForCalls(opened, "integration_save_configuration");
    const busy = await cardView(page);
    assert.deepEqual([busy.submit, busy.feedback, busy.feedbackStyle], ["Saving connection…", "Saving connection…", "succeeded"]);
    const locked = await page.$$eval("#connection-editor button, #connection-editor input",
        (controls) => controls.filter((control) => !control.disabled).map((control) => control.id || control.textContent));
    assert.deepEqual(locked, [], "the whole editor is locked while the save runs");
    // Status loads are skipped while it runs.
    const loads = callsNamed(await opened.calls(), "integration_status").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.equal(callsNamed(await opened.calls(), "integration_status").length, loads);

    save.release({ ok: savedStatus });
    await feedbackShows(page, "Connection configuration saved.");
    assert.deepEqual(callsNamed(await opened.calls(), "integration_save_configuration"), [{
        endpoint: "https://ingest.velmora.example/v1/metrics",
        xToken: TOKEN,
        userId: "",
        userName: "dev",
    }]);
    const view = await cardView(page);
    assert.deepEqual([view.badge, view.summary, view.feedbackStyle, view.disconnect], ["Configured", true, "succeeded", true]);
    assert.deepEqual(await secretsLeft(opened, [TOKEN]), []);
    await rig.screenshot(page, "settings-service-saved-en");
    await opened.close();
});

const typedRefusals = [
    { name: "an endpoint that is not http or https", fields: { endpoint: "ftp://ingest.velmora.example", token: TOKEN, userName: "dev" },
      text: "The ingest endpoint must be a valid HTTP or HTTPS URL." },
    { name: "an endpoint without a host", fields: { endpoint: "https://", token: TOKEN, userName: "dev" },
      text: "The ingest endpoint must be a valid HTTP or HTTPS URL." },
    { name: "no token while none is stored", fields: { endpoint: "https://ingest.velmora.example", token: "   ", userName: "dev" },
      text: "X-Token is required." },
    { name: "a blank user name", fields: { endpoint: "https://ingest.velmora.example", token: TOKEN, userName: "   " },
      text: "user_name is required." },
    { name: "only the invitation code", fields: { endpoint: "https://ingest.velmora.example", token: TOKEN, userName: "dev", invitationCode: INVITATION },
      text: "Enter both the binding endpoint and invitation code, or leave both empty." },
    { name: "only the binding endpoint", fields: { endpoint: "https://ingest.velmora.example", token: TOKEN, userName: "dev", bindingEndpoint: "https://enroll.velmora.example" },
      text: "Enter both the binding endpoint and invitation code, or leave both empty." },
];

test("typed entries the page refuses send no command, say why, and keep what was typed", async () => {
    const opened = await openService();
    const { page } = opened;
    await page.click('[data-entry-mode="manual"]');
    for (const row of typedRefusals) {
        await page.fill("#connection-endpoint", row.fields.endpoint);
        await page.fill("#connection-token", row.fields.token);
        await page.fill("#connection-user-name", row.fields.userName);
        await page.fill("#connection-binding-endpoint", row.fields.bindingEndpoint || "");
        await page.fill("#connection-invitation-code", row.fields.invitationCode || "");
        await page.click("#connection-submit");
        await feedbackShows(page, row.text);
        const view = await cardView(page);
        assert.deepEqual([view.feedbackStyle, view.editor, view.submit], ["failed", true, "Save Configuration"], row.name);
        assert.equal(await page.inputValue("#connection-user-name"), row.fields.userName, row.name);
    }
    const sent = namesOf(await opened.calls()).filter((name) => /save_configuration|enroll/.test(name));
    assert.deepEqual(sent, []);
    await rig.screenshot(page, "settings-service-refused-en");
    await opened.close();
});

test("a typed replacement with an empty X-Token keeps the stored one; a failed save keeps the editor", async () => {
    let answer = { error: "userName is invalid." };
    const opened = await openService({
        replies: { integration_status: { ok: savedStatus }, integration_save_configuration: () => answer },
    });
    const { page } = opened;
    await page.click("#connection-replace");
    await page.click('[data-entry-mode="manual"]');
    await page.fill("#connection-user-name", "dev2");
    await page.click("#connection-submit");
    await feedbackShows(page, "userName is invalid.");
    assert.deepEqual([(await cardView(page)).editor, (await cardView(page)).feedbackStyle], [true, "failed"]);
    const failed = logCalls(await opened.calls()).filter((entry) => entry.message === "Settings operation failed");
    assert.deepEqual(failed, [{ level: "ERROR", category: "ui", message: "Settings operation failed",
                                fields: { command: "integration_save_configuration", error: "userName is invalid." } }]);

    answer = { ok: { ...savedStatus, userName: "dev2" } };
    await page.click("#connection-submit");
    await feedbackShows(page, "Connection configuration saved.");
    const saves = callsNamed(await opened.calls(), "integration_save_configuration");
    assert.deepEqual(saves.at(-1), { endpoint: savedStatus.endpoint, xToken: "", userId: "u-1024", userName: "dev2" });
    assert.equal(await page.textContent("#summary-user-name"), "dev2");
    await opened.close();
});

test("a native failure that echoes the token is shown and logged without it", async () => {
    const opened = await openService({
        replies: { integration_save_configuration: { error: `The Secret Service refused ${TOKEN}.` } },
    });
    const { page } = opened;
    await page.click('[data-entry-mode="manual"]');
    await page.fill("#connection-endpoint", "https://ingest.velmora.example");
    await page.fill("#connection-token", TOKEN);
    await page.fill("#connection-user-name", "dev");
    await page.click("#connection-submit");
    await feedbackShows(page, "The Secret Service refused [redacted].");
    const entry = logCalls(await opened.calls()).find((call) => call.message === "Settings operation failed");
    assert.equal(entry.fields.error, "The Secret Service refused [redacted].");
    await opened.close();
});

test("a typed enrollment sends the whole configuration to integration_enroll and keeps no invitation code", async () => {
    const enroll = held();
    const opened = await openService({ replies: { integration_enroll: enroll.reply } });
    const { page } = opened;
    await page.click('[data-entry-mode="manual"]');
    await page.fill("#connection-binding-endpoint", " https://enroll.velmora.example/v1/devices ");
    await page.fill("#connection-invitation-code", ` ${INVITATION} `);
    await page.click("#connection-submit");
    await waitForCalls(opened, "integration_enroll");
    await feedbackShows(page, "Binding device…");
    assert.deepEqual(callsNamed(await opened.calls(), "integration_enroll"), [{
        config: {
            ingestEndpoint: "",
            xToken: "",
            user_id: "",
            user_name: "",
            enrollment: { endpoint: "https://enroll.velmora.example/v1/devices", invitationCode: INVITATION },
        },
    }]);
    assert.equal(await page.isDisabled("#connection-submit"), true);
    await rig.screenshot(page, "settings-service-binding-en");
    enroll.release({ ok: enrolledStatus });
    await feedbackShows(page, "Connection configuration saved.");
    assert.equal(await page.textContent("#summary-invitation-code"), "••••••••");
    assert.deepEqual(await secretsLeft(opened, [INVITATION]), []);
    assert.equal(namesOf(await opened.calls()).includes("integration_save_configuration"), false);
    await opened.close();
});

test("enrollment busy: the native refusal is shown, and an import during an import is ignored", async () => {
    const enroll = held();
    const opened = await openService({ replies: { integration_enroll: enroll.reply } });
    const { page } = opened;
    const enrollment = { schemaVersion: 2, enrollment: { endpoint: "https://enroll.velmora.example", invitationCode: INVITATION } };
    await chooseFile(page, "invite.json", JSON.stringify(enrollment));
    await waitForCalls(opened, "integration_enroll");
    assert.equal(await page.isDisabled("#configuration-file"), true);
    assert.equal(await page.$eval("#drop-zone", (zone) => zone.classList.contains("busy")), true);
    assert.equal(await page.$eval("#drop-zone", (zone) => getComputedStyle(zone).cursor), "wait");
    // A second file dropped in the page while the first is read is not taken.
    await page.evaluate((text) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([text], "second.json", { type: "application/json" }));
        document.getElementById("drop-zone").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, JSON.stringify(enrollment));
    await settle(page);
    assert.equal(callsNamed(await opened.calls(), "integration_enroll").length, 1);
    await rig.screenshot(page, "settings-service-importing-en");

    enroll.release({ error: "Device enrollment is busy." });
    await feedbackShows(page, "Device enrollment is busy.");
    const view = await cardView(page);
    assert.deepEqual([view.editor, view.feedbackStyle], [true, "failed"]);
    assert.equal(await page.isDisabled("#configuration-file"), false);
    assert.deepEqual(callsNamed(await opened.calls(), "integration_enroll"), [{ config: enrollment }]);
    await opened.close();
});

// One page per file: a successful import changes what the card shows.
const importRows = [
    { name: "an upper-case .JSON name is taken", file: "settings.JSON", text: JSON.stringify(directFile), saves: 1, feedback: "Connection configuration saved." },
    { name: "a .txt name is refused before reading", file: "settings.txt", text: JSON.stringify(directFile), feedback: "Select a JSON configuration file." },
    { name: "a UTF-8 byte-order mark is skipped", file: "bom.json", bytes: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(JSON.stringify(directFile))]), saves: 1, feedback: "Connection configuration saved." },
    { name: "exactly 1 MiB is read", file: "big.json", text: JSON.stringify(directFile).padEnd(1048576, " "), saves: 1, feedback: "Connection configuration saved." },
    { name: "one byte more than 1 MiB is refused", file: "big.json", text: JSON.stringify(directFile).padEnd(1048577, " "), feedback: "The configuration file must be smaller than 1 MB." },
    { name: "text that is not JSON", file: "broken.json", text: "{ingestEndpoint:", feedback: "The configuration file is not valid JSON." },
    { name: "an array", file: "list.json", text: "[]", feedback: "The configuration file must contain ingestEndpoint, xToken, and user_name. user_id is optional." },
    { name: "null", file: "null.json", text: "null", feedback: "The configuration file must contain ingestEndpoint, xToken, and user_name. user_id is optional." },
    { name: "schemaVersion 2", file: "v2.json", text: JSON.stringify({ ...directFile, schemaVersion: 2 }), feedback: "Unsupported configuration schema version: 2" },
    { name: "schemaVersion 1.5 is not a version at all", file: "v15.json", text: JSON.stringify({ ...directFile, schemaVersion: 1.5 }), feedback: "The configuration file must contain ingestEndpoint, xToken, and user_name. user_id is optional." },
    { name: "schemaVersion 1 is taken", file: "v1.json", text: JSON.stringify({ ...directFile, schemaVersion: 1 }), saves: 1, feedback: "Connection configuration saved." },
    { name: "schemaVersion 2 with an enrollment goes to the native check", file: "v2-enroll.json", text: JSON.stringify({ schemaVersion: 2, enrollment: { endpoint: "https://enroll.velmora.example", invitationCode: INVITATION } }), enrolls: 1, feedback: "Connection configuration saved." },
    { name: "a user_id that is a number", file: "id.json", text: JSON.stringify({ ...directFile, user_id: 7 }), feedback: "The configuration file must contain ingestEndpoint, xToken, and user_name. user_id is optional." },
    { name: "an empty xToken even with one stored", file: "empty-token.json", status: savedStatus, text: JSON.stringify({ ...directFile, xToken: "" }), feedback: "X-Token is required." },
    { name: "an ftp endpoint", file: "ftp.json", text: JSON.stringify({ ...directFile, ingestEndpoint: "ftp://ingest.velmora.example" }), feedback: "The ingest endpoint must be a valid HTTP or HTTPS URL." },
];
for (const row of importRows) {
    test(`import: ${row.name}`, async () => {
        const opened = await openService({
            replies: {
                integration_status: { ok: row.status || freshIntegrationStatus },
                integration_save_configuration: { ok: savedStatus },
                integration_enroll: { ok: enrolledStatus },
            },
        });
        const { page } = opened;
        if (row.status) {
            await page.click("#connection-replace");
        }
        await chooseFile(page, row.file, row.bytes || row.text);
        await feedbackShows(page, row.feedback);
        const calls = await opened.calls();
        assert.equal(callsNamed(calls, "integration_save_configuration").length, row.saves || 0);
        assert.equal(callsNamed(calls, "integration_enroll").length, row.enrolls || 0);
        const view = await cardView(page);
        const succeeded = Boolean(row.saves || row.enrolls);
        assert.equal(view.feedbackStyle, succeeded ? "succeeded" : "failed");
        assert.equal(view.editor, !succeeded, "after a failure the editor stays open");
        if (row.saves) {
            assert.deepEqual(callsNamed(calls, "integration_save_configuration")[0], {
                endpoint: directFile.ingestEndpoint, xToken: TOKEN, userId: "u-1024", userName: "dev",
            });
            assert.deepEqual(await secretsLeft(opened, [TOKEN]), []);
        }
        assert.equal(await page.inputValue("#configuration-file"), "", "the picker is cleared for the next choice");
        await opened.close();
    });
}

test("the same file chosen twice is imported twice", async () => {
    const opened = await openService({ replies: { integration_save_configuration: { error: "Endpoint is invalid." } } });
    const { page } = opened;
    for (let round = 1; round <= 2; round += 1) {
        await chooseFile(page, "settings.json", JSON.stringify(directFile));
        await waitForCalls(opened, "integration_save_configuration", round);
        await feedbackShows(page, "Endpoint is invalid.");
    }
    await opened.close();
});

// The drop zone's centre in the page, and that point as the shell reports it.
async function zoneCentre(page) {
    return page.$eval("#drop-zone", (zone) => {
        const box = zone.getBoundingClientRect();
        return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
    });
}

function highlighted(page) {
    return page.$eval("#drop-zone", (zone) => zone.classList.contains("drag-over"));
}

test("files dropped from the system highlight the zone, need one path, and are read by read_configuration_file", async () => {
    let readAnswer = { ok: `\uFEFF${JSON.stringify(directFile)}` };
    const opened = await openService({
        replies: {
            read_configuration_file: () => readAnswer,
            integration_save_configuration: { error: "Device binding connection failed. Please retry." },
        },
    });
    const { page } = opened;
    const inside = await zoneCentre(page);
    const outside = { x: 5, y: 5 };
    const drop = (payload) => opened.emit("window-file-drop", payload);

    assert.equal(await drop({ type: "enter", paths: ["/home/dev/a.json"], position: inside }), 1);
    assert.equal(await highlighted(page), true);
    await drop({ type: "over", position: outside });
    assert.equal(await highlighted(page), false, "outside the zone the highlight goes");
    await drop({ type: "over", position: inside });
    assert.equal(await highlighted(page), true);
    await rig.screenshot(page, "settings-service-drag-over-en");
    await drop({ type: "leave" });
    assert.equal(await highlighted(page), false);

    await drop({ type: "drop", paths: ["/home/dev/a.json"], position: outside });
    await drop({ type: "drop", paths: ["/home/dev/a.json", "/home/dev/b.json"], position: inside });
    await feedbackShows(page, "Select a JSON configuration file.");
    assert.equal(namesOf(await opened.calls()).includes("read_configuration_file"), false);

    await drop({ type: "drop", paths: ["/home/dev/Downloads/kestrelon.json"], position: inside });
    await waitForCalls(opened, "integration_save_configuration");
    assert.deepEqual(callsNamed(await opened.calls(), "read_configuration_file"), [{ path: "/home/dev/Downloads/kestrelon.json" }]);
    assert.equal(callsNamed(await opened.calls(), "integration_save_configuration")[0].xToken, TOKEN,
        "the mark in front of the text read is skipped");
    await feedbackShows(page, "Device binding connection failed. Please retry.");

    readAnswer = { error: "The configuration file must contain valid UTF-8 text." };
    await drop({ type: "drop", paths: ["/home/dev/Downloads/kestrelon.json"], position: inside });
    await feedbackShows(page, "Unable to read the configuration file. Save it locally and select it again.");
    await drop({ type: "drop", paths: ["C:\\Users\\dev\\kestrelon.txt"], position: inside });
    await feedbackShows(page, "Select a JSON configuration file.");
    assert.equal(callsNamed(await opened.calls(), "read_configuration_file").length, 2, "a .txt name is not read");

    // Over the manual editor the zone is not there to drop on.
    await page.click('[data-entry-mode="manual"]');
    await drop({ type: "drop", paths: ["/home/dev/Downloads/kestrelon.json"], position: inside });
    await settle(page);
    assert.equal(callsNamed(await opened.calls(), "read_configuration_file").length, 2);
    await opened.close();
});

test("a file dropped in the page is imported on the zone and ignored anywhere else", async () => {
    const opened = await openService({ replies: { integration_save_configuration: { ok: savedStatus } } });
    const { page } = opened;
    const dropOn = (selector, text) => page.evaluate(([target, contents]) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([contents], "kestrelon.json", { type: "application/json" }));
        const event = new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true });
        document.querySelector(target).dispatchEvent(event);
        return event.defaultPrevented;
    }, [selector, text]);
    assert.equal(await dropOn(".page-header", JSON.stringify(directFile)), true, "the web view does not open the file");
    await settle(page);
    assert.equal(namesOf(await opened.calls()).includes("integration_save_configuration"), false);
    await dropOn("#drop-zone", JSON.stringify(directFile));
    await feedbackShows(page, "Connection configuration saved.");
    assert.equal(callsNamed(await opened.calls(), "integration_save_configuration").length, 1);
    await opened.close();
});

test("a status load that began before an edit is dropped; loads never overlap", async () => {
    const load = held();
    const opened = await openService({
        replies: { integration_status: (args, call) => (call === 3 ? load.reply() : { ok: savedStatus }) },
    });
    const { page } = opened;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCalls(opened, "integration_status", 3);
    // A second focus while the load runs shares it.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.equal(callsNamed(await opened.calls(), "integration_status").length, 3);

    await page.click("#connection-replace");
    load.release({ ok: freshIntegrationStatus });
    await settle(page);
    const view = await cardView(page);
    assert.deepEqual([view.badge, view.editor, view.cancel], ["Configured", true, true], "the stale answer is not drawn");
    assert.equal(await page.inputValue("#connection-endpoint"), savedStatus.endpoint);
    await opened.close();
});

test("a status load that answers after an import started is dropped", async () => {
    const load = held();
    const save = held();
    const opened = await openService({
        replies: {
            integration_status: (args, call) => (call === 3 ? load.reply() : { ok: freshIntegrationStatus }),
            integration_save_configuration: save.reply,
        },
    });
    const { page } = opened;
    // Coming back from the file picker focuses the window just before the import begins.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCalls(opened, "integration_status", 3);
    await chooseFile(page, "kestrelon.json", JSON.stringify(directFile));
    await waitForCalls(opened, "integration_save_configuration");
    load.release({ ok: savedStatus });
    await settle(page);
    assert.equal((await cardView(page)).badge, "Not configured");
    save.release({ error: "Endpoint is invalid." });
    await feedbackShows(page, "Endpoint is invalid.");
    assert.equal((await cardView(page)).badge, "Not configured");
    await opened.close();
});

test("a failed status load is shown once and never replaces a message already shown", async () => {
    const opened = await openService({
        replies: { integration_status: (args, call) => (call === 1 ? { ok: freshIntegrationStatus } : { error: "Service Integration state lock was poisoned." }) },
    });
    const { page } = opened;
    await feedbackShows(page, "Service Integration state lock was poisoned.");
    assert.equal((await cardView(page)).feedbackStyle, "failed");
    await page.click('[data-entry-mode="manual"]');
    await page.click("#connection-submit");
    await feedbackShows(page, "The ingest endpoint must be a valid HTTP or HTTPS URL.");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCalls(opened, "integration_status", 3);
    await settle(page);
    assert.equal((await cardView(page)).feedback, "The ingest endpoint must be a valid HTTP or HTTPS URL.");
    await opened.close();
});

test("disconnect asks first; declined sends nothing, confirmed clears the card, a failure is shown", async () => {
    let answer = { error: "The Secret Service could not delete the X-Token." };
    const opened = await openService({
        colorScheme: "dark",
        replies: { integration_status: { ok: savedStatus }, integration_disconnect: () => answer },
    });
    const { page } = opened;
    const dialogs = [];
    let accept = false;
    page.on("dialog", (dialog) => {
        dialogs.push([dialog.type(), dialog.message()]);
        return accept ? dialog.accept() : dialog.dismiss();
    });
    await rig.screenshot(page, "settings-service-disconnect-en-dark");
    await page.click("#integration-disconnect");
    await settle(page);
    assert.deepEqual(dialogs, [["confirm", "Disconnect Service Integration?"]]);
    assert.equal(namesOf(await opened.calls()).includes("integration_disconnect"), false);

    accept = true;
    await page.click("#integration-disconnect");
    await feedbackShows(page, "The Secret Service could not delete the X-Token.");
    assert.equal((await cardView(page)).badge, "Configured");

    answer = { ok: freshIntegrationStatus };
    await page.click("#integration-disconnect");
    await page.waitForFunction(() => document.getElementById("integration-badge").textContent === "Not configured");
    const view = await cardView(page);
    assert.deepEqual([view.summary, view.editor, view.mode, view.disconnect, view.feedback, view.cancel],
        [false, true, "import", false, "", false]);
    assert.equal(callsNamed(await opened.calls(), "integration_disconnect").length, 2);
    assert.deepEqual(callsNamed(await opened.calls(), "integration_disconnect")[0], {});
    await opened.close();
});

// The fake clock holds the page's timers; waiting polls from Node.
async function until(page, look) {
    return rig.eventually(async () => ((await page.evaluate(look)) ? true : null));
}

test("a save slower than 15 seconds times out, logs it, ignores the late answer; the next load shows the save", async () => {
    const save = held();
    let saved = false;
    const opened = await openSettings(browser(), {
        viewport: { width: 720, height: 900 },
        clock: { time: "2026-03-01T12:00:00Z" },
        replies: {
            integration_status: () => ({ ok: saved ? savedStatus : freshIntegrationStatus }),
            integration_save_configuration: save.reply,
        },
    });
    const { page } = opened;
    await showSection(page, "service");
    await page.click('[data-entry-mode="manual"]');
    await page.fill("#connection-endpoint", "https://ingest.velmora.example/v1/metrics");
    await page.fill("#connection-token", TOKEN);
    await page.fill("#connection-user-name", "dev");
    await page.click("#connection-submit");
    await waitForCalls(opened, "integration_save_configuration");
    await page.clock.runFor(14999);
    assert.equal((await cardView(page)).feedback, "Saving connection…");
    await page.clock.runFor(1);
    await until(page, () => document.getElementById("connection-feedback").textContent === "The operation timed out. Please try again.");
    const view = await cardView(page);
    assert.deepEqual([view.editor, view.mode, view.submit, view.feedbackStyle, view.badge],
        [true, "manual", "Save Configuration", "failed", "Not configured"]);
    assert.deepEqual(logCalls(await opened.calls()).filter((entry) => entry.message === "Settings operation failed"), [{
        level: "ERROR", category: "ui", message: "Settings operation failed",
        fields: { command: "integration_save_configuration", error: "The operation timed out. Please try again." },
    }]);
    await rig.screenshot(page, "settings-service-timed-out-en");

    // The native save finishes after all: its answer is not drawn; the next load shows it.
    saved = true;
    save.release({ ok: savedStatus });
    await page.clock.runFor(100);
    assert.equal((await cardView(page)).badge, "Not configured");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(page, () => document.getElementById("integration-badge").textContent === "Configured");
    assert.equal((await cardView(page)).summary, true);
    await opened.close();
});

test("Chinese labels the card and translates the native texts that have an entry", async () => {
    const opened = await openService({
        storage: { appLanguage: "simplifiedChinese" },
        replies: { integration_enroll: { error: "Device binding connection failed. Please retry." } },
    });
    const { page } = opened;
    assert.equal(await page.textContent("#integration-badge"), "未配置");
    assert.equal(await page.textContent("#credential-note"), "凭据保存在 Secret Service 中。连接器保留一份受保护的本地配置。");
    await chooseFile(page, "invite.json", JSON.stringify({ enrollment: { endpoint: "https://enroll.velmora.example", invitationCode: INVITATION } }));
    await feedbackShows(page, "设备绑定连接失败，请重试。");
    await page.click('[data-entry-mode="manual"]');
    assert.equal(await page.textContent("#connection-submit"), "保存配置");
    await rig.screenshot(page, "settings-service-zh");
    await page.evaluate(() => window.KestrelonUI.setLanguage("english"));
    assert.equal(await page.textContent("#connection-feedback"), "Device binding connection failed. Please retry.");
    await opened.close();
});

test("Windows and a shell without capabilities word the credential note for their store", async () => {
    const rows = [
        { capabilities: { ok: { ...rig.linuxCapabilities, platform: "windows", credentialStorage: "Windows Credential Manager" } },
          note: "Credentials are stored in Windows Credential Manager. The connector keeps a protected local configuration." },
        { capabilities: { error: "no capabilities" },
          note: "Credentials are stored in platform credential storage. The connector keeps a protected local configuration." },
    ];
    for (const row of rows) {
        const opened = await openService({ replies: { platform_capabilities: row.capabilities } });
        assert.equal(await opened.page.textContent("#credential-note"), row.note);
        await opened.close();
    }
});

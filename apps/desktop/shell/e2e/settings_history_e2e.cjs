// End-to-end test of the settings and token-history windows in the real `kestrelon`, with the real
// agent CLIs behind the engine:
//   - Claude Code (CLAUDE_BINARY) in a temporary home whose settings hold the user's own status
//     line: the Agents section asks before it takes the line over, keeps a backup and gives the
//     line back on Disable;
//   - the Codex app-server signed in with a made-up token against a loopback stand-in of its
//     backend, which also answers the daily token buckets the history window lists by week;
//   - with a session keyring (run under dbus-run-session with an unlocked gnome-keyring, see
//     CMakeLists.txt), a webhook saved in the Notifications section lands in the Secret Service and
//     nowhere in the page.
// No page may log a script error along the way.
//
// The Service Integration section, also in a session keyring: a connection typed in lands with its
// X-Token in the Secret Service and in no file, stays configured across a restart, is enrolled with
// an invitation code against a loopback enrollment service and is disconnected again.
//
// Basic collection, in a session keyring with Codex signed in against its loopback stand-in: Basic
// switched on for Codex in Settings reports at once to a loopback Data Endpoint, the hidden page's
// later reports carry a Codex turn once it has finished and never again after it was acknowledged,
// and every report decodes with the Codex windows.
//
// Enhanced collection, in a session keyring with Codex signed in: Install Connector fetches a
// signed install.sh from a loopback HTTPS download host, which installs the Connector stand-in and
// puts the X-Token into the user's own Connector configuration; Codex is switched on through the
// Connector, a newer release is offered and installed and still shown after a restart, and
// Disconnect gives the user's configuration back byte for byte, removes the Connector and leaves
// the X-Token in no file.
//
//   node settings_history_e2e.cjs settings-history <test-hooks kestrelon> <npm prefix> <screenshot folder>
//       <claude binary>
//   node settings_history_e2e.cjs service-integration <test-hooks kestrelon> <npm prefix>
//       <screenshot folder>
//   node settings_history_e2e.cjs basic-collection <test-hooks kestrelon> <npm prefix> <screenshot folder>
//   node settings_history_e2e.cjs enhanced-collection <test-hooks kestrelon> <npm prefix> <screenshot folder>
//       <Connector stand-in>
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");

const harness = require("./desktop_e2e.cjs");

const { step, waitFor, invoke, visibility, connectPage } = harness;

// An answer that never comes (a page or a shell that stopped) fails the step instead of the run.
function evaluate(client, expression, timeoutMs = 30000) {
    let timer;
    const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer within ${timeoutMs} ms: ${expression.slice(0, 120)}`)),
            timeoutMs);
    });
    return Promise.race([harness.evaluate(client, expression), late]).finally(() => clearTimeout(timer));
}

let screenshotFolder;
let npmPrefix;

// A hidden window draws no frames, and DevTools waits for one before it answers a screenshot:
// without a deadline a screenshot of a window the page has just hidden stops the run.
async function screenshot(client, name, timeoutMs = 30000) {
    fs.mkdirSync(screenshotFolder, { recursive: true });
    let timer;
    const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`no screenshot ${name} within ${timeoutMs} ms`)), timeoutMs);
    });
    const { data } = await Promise.race([client.Page.captureScreenshot({ format: "png" }), late])
        .finally(() => clearTimeout(timer));
    const file = path.join(screenshotFolder, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(data, "base64"));
    step(`screenshot ${file}`);
}

// Script errors and console errors of a page from the moment we connect; the pages' own handlers
// also write the ones before that to the diagnostic log, which is checked at the end.
function recordPageErrors(client, file, errors) {
    client.Runtime.exceptionThrown(({ exceptionDetails }) => {
        errors.push(`${file}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    });
    client.Runtime.consoleAPICalled(({ type, args }) => {
        if (type === "error" || type === "assert") {
            errors.push(`${file}: console.${type} ${args.map((arg) => arg.value ?? arg.description).join(" ")}`);
        }
    });
}

function base64url(text) {
    return Buffer.from(text).toString("base64url");
}

function utcDateKey(date) {
    return date.toISOString().slice(0, 10);
}

// The last fourteen days up to today, each with its own count, so that every week's total differs.
function dailyBuckets() {
    const today = new Date();
    const buckets = [];
    for (let back = 13; back >= 0; back--) {
        const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - back));
        buckets.push({ start_date: utcDateKey(day), tokens: 100 + (13 - back) * 10 });
    }
    return buckets;
}

// The backend as the Codex CLI asks it: its rate limits and the profile statistics behind
// "account/usage/read". Everything else is not found.
async function startCodexBackend(buckets) {
    const requests = [];
    const server = http.createServer((request, response) => {
        const target = request.url.split("?")[0];
        requests.push(target);
        const send = (body) => {
            response.writeHead(200, { "Content-Type": "application/json" });
            response.end(JSON.stringify(body));
        };
        const now = Math.floor(Date.now() / 1000);
        const window = (usedPercent, length, resetAfter) => ({
            used_percent: usedPercent, limit_window_seconds: length, reset_after_seconds: resetAfter,
            reset_at: now + resetAfter,
        });
        if (target === "/backend-api/wham/usage") {
            send({
                plan_type: "plus",
                rate_limit: { allowed: true, limit_reached: false, primary_window: window(12, 18000, 3600),
                    secondary_window: window(30, 604800, 86400) },
            });
        } else if (target === "/backend-api/wham/profiles/me") {
            const tokens = buckets.map((bucket) => bucket.tokens);
            send({ stats: { daily_usage_buckets: buckets, lifetime_tokens: tokens.reduce((a, b) => a + b, 0),
                peak_daily_tokens: Math.max(...tokens) } });
        } else {
            response.writeHead(404);
            response.end();
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { server, requests, baseUrl: `http://127.0.0.1:${server.address().port}` };
}

function writeCodexHome(folder, baseUrl) {
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    const claims = {
        sub: "user-e2e", email: "e2e@example.invalid", exp: 4102444800,
        "https://api.openai.com/auth": { chatgpt_account_id: "acct-e2e", chatgpt_user_id: "user-e2e",
            chatgpt_plan_type: "plus" },
    };
    const token = `${base64url(JSON.stringify({ alg: "none", typ: "JWT" }))}.${base64url(JSON.stringify(claims))}.signature`;
    fs.writeFileSync(path.join(folder, "auth.json"), JSON.stringify({
        OPENAI_API_KEY: null,
        tokens: { id_token: token, access_token: token, refresh_token: "e2e-refresh-token", account_id: "acct-e2e" },
        last_refresh: "2099-01-01T00:00:00Z",
    }));
    fs.writeFileSync(path.join(folder, "config.toml"), `chatgpt_base_url = "${baseUrl}/backend-api/"\n`);
}

const USER_STATUS_LINE = { type: "command", command: "printf users-own-line", padding: 0 };

function readJson(file) {
    return JSON.parse(fs.readFileSync(file, "utf8"));
}

// Brings a page element into the middle of its scrolled section and waits two frames, so that the
// screenshot after it shows that element as it is now.
async function showInView(client, selector) {
    await evaluate(client, `(async () => {
        const node = document.querySelector(${JSON.stringify(selector)});
        if (!node) {
            throw new Error("nothing matches ${selector.replace(/"/g, "")}");
        }
        node.scrollIntoView({ block: "center" });
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return true;
    })()`);
}

async function agentsQuotaLabel(settings) {
    return evaluate(settings, "document.querySelector('.quota-label')?.textContent ?? null");
}

// The Manage menu's one switch; the page asks with window.confirm first. Qt's web engine answers a
// page's confirm() with a native message box, which DevTools cannot reach, so the test puts its own
// answer in the page (and keeps the question) before the click.
async function switchQuotaCollection(settings, expectedItem) {
    await evaluate(settings, `(() => {
        window.__questions = [];
        window.confirm = (question) => { window.__questions.push(String(question)); return true; };
        return true;
    })()`);
    await evaluate(settings, "document.querySelector('.quota-manage-button').click(), true");
    const item = await evaluate(settings, "document.querySelector('.quota-toggle').textContent");
    assert.equal(item, expectedItem);
    await evaluate(settings, "document.querySelector('.quota-toggle').click(), true");
    const questions = await waitFor("the confirmation question", async () => {
        const asked = await evaluate(settings, "window.__questions");
        return asked.length ? asked : null;
    }, 10000);
    return questions;
}

async function claudeStatusLine(settings, user, claudeConfig, executable) {
    step("settings from the tray, Agents: the user's own status line waits for confirmation");
    const settingsFile = path.join(claudeConfig, "settings.json");
    await harness.showSettingsSection(settings, "agents");
    const label = await waitFor("the Claude Code quota row", () => agentsQuotaLabel(settings), 60000);
    assert.equal(label, "Existing status line needs confirmation");
    assert.deepEqual(readJson(settingsFile).statusLine, USER_STATUS_LINE, "nothing is changed before the user asks");
    await showInView(settings, ".quota-bar");
    await screenshot(settings, "settings-agents-status-line-confirmation");

    step("Enable, confirm: Kestrelon takes the line over and keeps the user's");
    const [question] = await switchQuotaCollection(settings, "Enable Claude quota collection");
    assert.match(question, /^Enable Claude quota collection with this configuration\?\n/);
    assert.ok(question.includes(settingsFile), question);
    await waitFor("the waiting state", async () =>
        (await agentsQuotaLabel(settings)) === "Waiting for Claude to start once", 30000);
    const installed = readJson(settingsFile);
    assert.equal(installed.statusLine.command, `'${fs.realpathSync(executable)}' capture-claude-status`);
    const backup = readJson(path.join(claudeConfig, "kestrelon-statusline-backup.json"));
    assert.deepEqual(backup.previousStatusLine, USER_STATUS_LINE);
    await showInView(settings, ".quota-bar");
    await screenshot(settings, "settings-agents-status-line-enabled");

    step("Disable gives the user's line back");
    const [disableQuestion] = await switchQuotaCollection(settings, "Disable Claude quota collection");
    assert.match(disableQuestion, /will not enable Claude quota collection automatically again/);
    await waitFor("the disabled state", async () => (await agentsQuotaLabel(settings)) === "Disabled", 30000);
    assert.deepEqual(readJson(settingsFile).statusLine, USER_STATUS_LINE);
    await showInView(settings, ".quota-bar");
    await screenshot(settings, "settings-agents-status-line-disabled");
    void user;
}

// The history window loads its page when first shown, so it is connected once it has been asked for.
async function codexHistory(tray, openHistory, buckets) {
    step("the Codex token history lists the backend's days by week");
    assert.deepEqual(await invoke(tray, "show_token_history", { provider: "codex" }), { ok: true, value: null });
    const history = await openHistory();
    await waitFor("the token history window", async () => (await visibility(history)) === "visible");
    const totals = await waitFor("the weeks of the history", async () => {
        const texts = await evaluate(history,
            "[...document.querySelectorAll('#period-list .period-total')].map((node) => node.textContent)");
        return texts.length ? texts : null;
    }, 90000);
    const numbers = totals.map((text) => Number(text.replace(/[^0-9]/g, "")));
    // Fourteen days touch two or three calendar weeks, whichever day the week starts on.
    assert.ok(numbers.length === 2 || numbers.length === 3, JSON.stringify(totals));
    assert.equal(numbers.reduce((a, b) => a + b, 0), buckets.reduce((a, bucket) => a + bucket.tokens, 0),
        JSON.stringify(totals));
    // The newest week comes first and holds today.
    const today = buckets.at(-1);
    assert.ok(numbers[0] >= today.tokens, JSON.stringify(totals));
    await screenshot(history, "token-history-codex-weeks");
    assert.deepEqual(await invoke(history, "hide_auxiliary_window", { label: "token-history" }), { ok: true, value: null });
}

function secretLookup(name) {
    try {
        return childProcess.execFileSync("secret-tool", ["lookup", "application", "com.brivel.kestrelon", "name", name],
            { encoding: "utf8", timeout: 10000 });
    } catch {
        return null;
    }
}

// A webhook service on loopback whose certificate no system authority signed. The release build
// trusts the system's authorities alone (its libcurl reads no CA variable), so a test send must
// reach it and then refuse the peer.
async function startUntrustedWebhook(folder) {
    const key = path.join(folder, "webhook-key.pem");
    const cert = path.join(folder, "webhook-cert.pem");
    childProcess.execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
    const seen = { handshakesRefused: 0, requests: [] };
    const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (request, response) => {
        seen.requests.push(request.url);
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ code: 0, msg: "success" }));
    });
    server.on("tlsClientError", () => { seen.handshakesRefused += 1; });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { server, seen, port: server.address().port };
}

async function webhookInKeyring(tray, settings, user, figures) {
    step("Notifications: a saved webhook lives in the keyring alone");
    const fake = await startUntrustedWebhook(user.root);
    const webhook = `https://127.0.0.1:${fake.port}/hooks/e2e-secret-path-4711`;
    const secret = "e2e-signing-secret-0815";
    await harness.showSettingsSection(settings, "notifications");
    await waitFor("the notifications form", () => evaluate(settings,
        "!document.getElementById('section-notifications').hidden"), 20000);
    await evaluate(settings, `(() => {
        const type = (id, value) => {
            const input = document.getElementById(id);
            input.value = value;
            input.dispatchEvent(new Event("input", { bubbles: true }));
        };
        type("webhook-url", ${JSON.stringify(webhook)});
        const signature = document.getElementById("signature-enabled");
        if (!signature.checked) {
            signature.click();
        }
        type("signing-secret", ${JSON.stringify(secret)});
        document.getElementById("notify-save").click();
        return true;
    })()`);
    const started = Date.now();
    await waitFor("the webhook in the keyring", () => secretLookup("notification.webhookUrl") === webhook, 20000);
    figures.keyringSaveMs = Date.now() - started;
    console.log(`keyring save: ${figures.keyringSaveMs} ms until secret-tool finds the URL`);
    step("the signing secret is in the keyring too");
    assert.equal(secretLookup("notification.signingSecret"), secret);
    step("Save closes the settings window, and the form holds neither value");
    await waitFor("the settings window to close", async () => (await visibility(settings)) === "hidden", 20000);
    const fields = await evaluate(settings,
        "[document.getElementById('webhook-url').value, document.getElementById('signing-secret').value]", 10000);
    assert.deepEqual(fields, ["", ""]);
    step("neither value is in the page or its storage");
    const page = await evaluate(settings, `JSON.stringify({
        html: document.documentElement.outerHTML,
        local: Object.entries(localStorage),
        session: Object.entries(sessionStorage),
    })`);
    for (const value of [webhook, "e2e-secret-path-4711", secret]) {
        assert.ok(!page.includes(value), `${value} is in the page`);
    }
    step("opened again, the Notifications section says Saved and shows no value");
    assert.deepEqual(await invoke(tray, "show_settings"), { ok: true, value: null });
    await waitFor("the settings window again", async () => (await visibility(settings)) === "visible", 20000);
    await harness.showSettingsSection(settings, "notifications");
    await waitFor("the saved channel in the form", () => evaluate(settings, `(() => {
        const url = document.getElementById("webhook-url");
        return !document.getElementById("section-notifications").hidden && url.value === ""
            && !url.placeholder.startsWith("https://");
    })()`), 20000);
    await showInView(settings, "#webhook-url");
    await screenshot(settings, "settings-notifications-saved");

    step("Send Test with the stored webhook reaches the service and refuses its unknown certificate");
    await evaluate(settings, "document.getElementById('send-test').click(), true");
    const result = await waitFor("the test result", async () => {
        const line = await evaluate(settings, `(() => {
            const node = document.getElementById("test-result");
            return node.hidden ? null : node.textContent;
        })()`);
        return line && line !== "Sending" ? line : null;
    }, 30000);
    fake.server.close();
    assert.ok(fake.seen.handshakesRefused >= 1, `the send never reached the service: ${result}`);
    assert.deepEqual(fake.seen.requests, [], "nothing is sent to a peer the system does not trust");
    assert.notEqual(result, "Test notification sent.");
    for (const value of ["e2e-secret-path-4711", secret]) {
        assert.ok(!result.includes(value), `the failure names ${value}: ${result}`);
    }
    console.log(`test send to the untrusted webhook: ${result}`);
    await showInView(settings, "#test-result");
    await screenshot(settings, "settings-notifications-test-refused");
}

// Figures for the record, never asserted: a Launch at Login toggle timed in the page from its input
// event until the switch has settled from launch_at_login_enabled, against a bare
// platform_capabilities round trip of the same run. An even number of toggles leaves the state as
// it was; a leftover difference (a toggle that failed half-way) is put back.
const LAUNCH_TOGGLES = 20;

async function measureLaunchAtLogin(settings) {
    step(`figures: ${LAUNCH_TOGGLES} Launch at Login toggles in General`);
    await evaluate(settings, "document.querySelector('.nav-button[data-section=\"general\"]')?.click(), true");
    await waitFor("the General section", () => evaluate(settings,
        "!document.getElementById('section-general').hidden && !document.getElementById('launch-at-login').disabled"),
    20000);
    return evaluate(settings, `(async () => {
        const toggle = document.getElementById("launch-at-login");
        const before = toggle.checked;
        const settled = () => new Promise((resolve, reject) => {
            const observer = new MutationObserver(() => {
                if (!toggle.disabled) {
                    observer.disconnect();
                    clearTimeout(timer);
                    resolve(performance.now());
                }
            });
            const timer = setTimeout(() => {
                observer.disconnect();
                reject(new Error("the switch did not settle within 10 s"));
            }, 10000);
            observer.observe(toggle, { attributes: true, attributeFilter: ["disabled"] });
        });
        const median = (values) => {
            const sorted = [...values].sort((a, b) => a - b);
            const middle = sorted.length >> 1;
            return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
        };
        const toggles = [];
        const capabilities = [];
        let restored = false;
        try {
            for (let i = 0; i < ${LAUNCH_TOGGLES}; i++) {
                const expected = !toggle.checked;
                let inputAt = null;
                toggle.addEventListener("input", () => { inputAt = performance.now(); }, { once: true, capture: true });
                const done = settled();
                toggle.click();
                const settledAt = await done;
                if (inputAt === null) {
                    throw new Error("the click raised no input event");
                }
                if (toggle.checked !== expected) {
                    throw new Error("toggle " + (i + 1) + " did not take: "
                        + document.getElementById("launch-error").textContent);
                }
                toggles.push(settledAt - inputAt);
            }
            for (let i = 0; i < 2; i++) {
                const started = performance.now();
                await window.kestrelon.invoke("platform_capabilities");
                capabilities.push(performance.now() - started);
            }
        } finally {
            const enabled = await window.kestrelon.invoke("launch_at_login_enabled").catch(() => null);
            if (enabled !== null && (enabled === true) !== before) {
                await window.kestrelon.invoke("set_launch_at_login", { enabled: before }).catch(() => {});
                toggle.checked = before;
                restored = true;
            }
        }
        return { toggles, toggleMedian: median(toggles), capabilities, capabilitiesMedian: median(capabilities),
                 before, restored };
    })()`, 120000);
}

function roundMs(ms) {
    return Math.round(ms * 1000) / 1000;
}

// One labelled block on the output and the same figures as JSON beside the screenshots.
function reportFigures(launch, launchError, keyringSaveMs) {
    const figures = { measured: launch !== null };
    if (launch) {
        const ratio = launch.capabilitiesMedian > 0 ? launch.toggleMedian / launch.capabilitiesMedian : null;
        Object.assign(figures, {
            launchAtLoginToggles: launch.toggles.length,
            launchAtLoginToggleMedianMs: roundMs(launch.toggleMedian),
            launchAtLoginToggleMs: launch.toggles.map(roundMs),
            platformCapabilitiesRoundTripMs: launch.capabilities.map(roundMs),
            platformCapabilitiesMedianMs: roundMs(launch.capabilitiesMedian),
            ratio: ratio === null ? null : roundMs(ratio),
            goal: "toggle median <= 3 x platform_capabilities round trip",
            goalMet: ratio !== null && ratio <= 3,
            launchAtLoginBefore: launch.before,
            launchAtLoginRestoredByCall: launch.restored,
        });
    } else {
        figures.reason = launchError;
    }
    figures.keyringSaveMs = keyringSaveMs;
    const lines = ["--- launch-at-login figures (not asserted) ---"];
    if (launch) {
        lines.push(
            `Launch at Login toggle, median of ${figures.launchAtLoginToggles}: ${figures.launchAtLoginToggleMedianMs} ms`,
            `platform_capabilities round trips: ${figures.platformCapabilitiesRoundTripMs.join(" ms, ")} ms `
                + `(median ${figures.platformCapabilitiesMedianMs} ms)`,
            `ratio: ${figures.ratio} (goal: <= 3, ${figures.goalMet ? "met" : "not met"})`);
    } else {
        lines.push(`figures not measured: ${launchError}`);
    }
    lines.push(`keyring save: ${keyringSaveMs === null ? "not measured"
        : `${keyringSaveMs} ms until secret-tool finds the URL`}`, "--- end of figures ---");
    console.log(lines.join("\n"));
    try {
        fs.mkdirSync(screenshotFolder, { recursive: true });
        const file = path.join(screenshotFolder, "launch-at-login-figures.json");
        fs.writeFileSync(file, `${JSON.stringify(figures, null, 2)}\n`);
        step(`figures ${file}`);
    } catch (error) {
        console.log(`figures not written: ${error.message ?? error}`);
    }
}

async function run(executable, claudeBinary) {
    const display = await harness.displayWithTray();
    await harness.startTray(display);
    const user = harness.temporaryUser();
    const port = await harness.freePort();

    const claudeConfig = path.join(user.folders.home, ".claude");
    fs.mkdirSync(claudeConfig, { mode: 0o700 });
    fs.writeFileSync(path.join(claudeConfig, "settings.json"),
        JSON.stringify({ theme: "dark", statusLine: USER_STATUS_LINE }, null, 2));

    const buckets = dailyBuckets();
    const backend = await startCodexBackend(buckets);
    const codexHome = path.join(user.folders.home, ".codex");
    writeCodexHome(codexHome, backend.baseUrl);

    const keyring = Boolean(process.env.DBUS_SESSION_BUS_ADDRESS) && secretToolWorks();
    const env = user.env(display, {
        KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port),
        CLAUDE_BINARY: claudeBinary,
        CLAUDE_CONFIG_DIR: claudeConfig,
        CODEX_HOME: codexHome,
        ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
    });

    step("start the tray program");
    const app = harness.start(executable, [], { env });
    const errors = [];
    const tray = await connectPage(port, "tray.html");
    recordPageErrors(tray, "tray.html", errors);
    // Settings and token history load their pages when first shown.
    let history = null;
    const openHistory = async () => {
        if (!history) {
            history = await connectPage(port, "history.html");
            recordPageErrors(history, "history.html", errors);
        }
        return history;
    };

    assert.deepEqual(await invoke(tray, "show_settings"), { ok: true, value: null });
    const settings = await connectPage(port, "settings.html");
    recordPageErrors(settings, "settings.html", errors);
    await waitFor("the settings window", async () => (await visibility(settings)) === "visible");

    const failures = [];
    const attempt = async (name, body) => {
        try {
            await body();
        } catch (error) {
            failures.push(`${name}: ${error.stack ?? error}`);
            console.error(`FAILED ${name}: ${error.message ?? error}`);
        }
    };
    // Measured first, while the window opens on General; printed at the end with the keyring time.
    // Never a failure of the run.
    const figures = { keyringSaveMs: null };
    let launch = null;
    let launchError = null;
    try {
        launch = await measureLaunchAtLogin(settings);
    } catch (error) {
        launchError = String(error.message ?? error).split("\n")[0];
    }
    await attempt("Claude Code status line", () => claudeStatusLine(settings, user, claudeConfig, executable));
    await attempt("Codex token history", () => codexHistory(tray, openHistory, buckets));
    if (keyring) {
        await attempt("webhook in the keyring", () => webhookInKeyring(tray, settings, user, figures));
    } else {
        step("keyring steps left out (no usable session keyring)");
    }

    try {
        reportFigures(launch, launchError, figures.keyringSaveMs);
    } catch (error) {
        console.log(`figures not measured: ${error.message ?? error}`);
    }

    step("quit");
    await invoke(tray, "quit_app").catch(() => null);
    await Promise.all([tray, settings, history].filter(Boolean).map((client) => client.close().catch(() => {})));
    await harness.exitOf(app, 30000);
    backend.server.close();

    const log = fs.existsSync(user.logFile) ? fs.readFileSync(user.logFile, "utf8") : "";
    const unhandled = log.split("\n").filter((line) => /message="Unhandled [^"]* (error|rejection)"/.test(line));
    errors.push(...unhandled);
    if (errors.length) {
        failures.push(`page script errors:\n${errors.join("\n")}`);
    }
    if (failures.length) {
        throw new Error(`${failures.join("\n\n")}\n\nbackend requests: ${backend.requests.join(" ")}\n--- log:\n${log}`);
    }
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// ---- Service Integration: a typed connection, a restart, an enrollment and a disconnect ----

// The credential targets of the packaged brand: its desktop identifier and the item's role. The
// Secret Service store files each under the shell's identifier as "application" and the target as
// "name".
const X_TOKEN_TARGET = "com.brivel.kestrelon/service-integration";
const DEVICE_TARGET = "com.brivel.kestrelon/device-enrollment";
const TOKEN_MASK = "\u2022".repeat(8);
const ENROLL_PATH = "/api/v1/devices/enroll";

// The enrollment service as the program asks it: every request is kept, and a POST to its path is
// answered with the connection the platform grants.
async function startEnrollmentService(grant) {
    const requests = [];
    const server = http.createServer((request, response) => {
        const chunks = [];
        request.on("data", (chunk) => chunks.push(chunk));
        request.on("end", () => {
            requests.push({ method: request.method, url: request.url, headers: request.headers,
                body: Buffer.concat(chunks).toString("utf8") });
            if (request.method !== "POST" || request.url !== ENROLL_PATH) {
                response.writeHead(404);
                response.end();
                return;
            }
            response.writeHead(200, { "Content-Type": "application/json" });
            response.end(JSON.stringify({ code: 200, message: "ok", content: { config: grant } }));
        });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { server, requests, url: `http://127.0.0.1:${server.address().port}${ENROLL_PATH}` };
}

function randomHex(bytes) {
    return crypto.randomBytes(bytes).toString("hex");
}

// Every regular file under `root` that holds one of the secrets, as UTF-8 or as UTF-16 (the web
// engine's storage keeps page strings in either); files that vanish meanwhile are passed over.
function filesHolding(root, secrets) {
    const found = [];
    let scanned = 0;
    const walk = (folder) => {
        let entries = [];
        try {
            entries = fs.readdirSync(folder, { withFileTypes: true });
        } catch {
            return;
        }
        for (const entry of entries) {
            const file = path.join(folder, entry.name);
            if (entry.isDirectory()) {
                walk(file);
                continue;
            }
            if (!entry.isFile()) {
                continue;
            }
            let bytes;
            try {
                bytes = fs.readFileSync(file);
            } catch {
                continue;
            }
            scanned += 1;
            for (const secret of secrets) {
                for (const encoding of ["utf8", "utf16le"]) {
                    if (bytes.includes(Buffer.from(secret, encoding))) {
                        found.push(`${file} holds ${secret.slice(0, 6)}… (${encoding})`);
                    }
                }
            }
        }
    };
    walk(root);
    return { found, scanned };
}

// `known` is a text the program does write (the user name in the settings file, a log line), so
// that a scan that could not see into the files fails instead of passing.
function assertNoFileHolds(root, secrets, known) {
    assert.notDeepEqual(filesHolding(root, [known]).found, [], `the scan finds no file holding ${known}`);
    const { found, scanned } = filesHolding(root, secrets);
    assert.deepEqual(found, [], "a secret is in a file");
    step(`none of ${secrets.length} secrets is in any of ${scanned} files under the temporary folders`);
}

// The connection card as the user sees it.
function integrationCard(settings) {
    return evaluate(settings, `(() => {
        const text = (id) => document.getElementById(id).textContent;
        const shown = (id) => !document.getElementById(id).hidden;
        const feedback = document.getElementById("connection-feedback");
        return {
            section: shown("section-service"),
            badge: text("integration-badge"),
            summary: shown("connection-summary"),
            editor: shown("connection-editor"),
            endpoint: text("summary-endpoint"),
            token: text("summary-token"),
            userId: text("summary-user-id"),
            userName: text("summary-user-name"),
            bindingEndpoint: text("summary-binding-endpoint"),
            invitationCode: text("summary-invitation-code"),
            feedback: feedback.hidden ? "" : feedback.textContent,
            failed: feedback.classList.contains("failed"),
            disconnect: shown("integration-disconnect"),
            busy: document.getElementById("connection-submit").disabled,
        };
    })()`);
}

// Waits until the card that `read` gives passes `test`; a timeout names the card as it last was.
async function viewWhen(read, settings, what, test, timeoutMs) {
    let card = null;
    try {
        return await waitFor(what, async () => {
            card = await read(settings);
            return test(card) ? card : null;
        }, timeoutMs);
    } catch (error) {
        throw new Error(`${error.message}; the card: ${JSON.stringify(card)}`);
    }
}

function cardWhen(settings, what, test, timeoutMs = 60000) {
    return viewWhen(integrationCard, settings, what, test, timeoutMs);
}

async function openServiceSection(running) {
    assert.deepEqual(await invoke(running.tray, "show_settings"), { ok: true, value: null });
    if (!running.settings) {
        running.settings = await connectPage(running.port, "settings.html");
        recordPageErrors(running.settings, "settings.html", running.errors);
    }
    const settings = running.settings;
    await waitFor("the settings window", async () => (await visibility(settings)) === "visible", 60000);
    await harness.showSettingsSection(settings, "service");
}

// Fills the manual editor's fields as typing would: the value, then the input event the page hears.
async function typeFields(settings, values) {
    await evaluate(settings, `(() => {
        for (const [id, value] of Object.entries(${JSON.stringify(values)})) {
            const input = document.getElementById(id);
            if (input.disabled || input.closest("[hidden]")) {
                throw new Error(id + " cannot be typed into");
            }
            input.focus();
            input.value = value;
            input.dispatchEvent(new Event("input", { bubbles: true }));
        }
        return true;
    })()`);
}

async function chooseManualEntry(settings) {
    await evaluate(settings, "document.querySelector('[data-entry-mode=\"manual\"]').click(), true");
    await waitFor("the manual editor", () => evaluate(settings, `!document.getElementById("manual-editor").hidden
        && !document.getElementById("connection-endpoint").disabled`), 10000);
}

// None of the secrets in the page's mark-up, its fields or its storage.
async function assertPageHoldsNone(settings, secrets) {
    const page = await evaluate(settings, `JSON.stringify({
        html: document.documentElement.outerHTML,
        fields: [...document.querySelectorAll("input")].map((input) => input.value),
        local: Object.entries(localStorage),
        session: Object.entries(sessionStorage),
    })`);
    for (const secret of secrets) {
        assert.ok(!page.includes(secret), `${secret.slice(0, 6)}… is in the page`);
    }
}

// The program with DevTools on a fresh port, its tray page connected and its script errors recorded.
// The settings page loads when its window is first shown; openServiceSection connects it then.
async function startKestrelon(executable, env, errors) {
    const port = await harness.freePort();
    const app = harness.start(executable, [],
        { env: { ...env, KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port) } });
    const tray = await connectPage(port, "tray.html");
    recordPageErrors(tray, "tray.html", errors);
    return { app, tray, settings: null, port, errors };
}

async function quitKestrelon(running) {
    const quit = await invoke(running.tray, "quit_app")
        .catch((error) => ({ ok: true, value: null, closed: error.message }));
    assert.equal(quit.ok, true, JSON.stringify(quit));
    await Promise.all([running.tray, running.settings].filter(Boolean)
        .map((client) => client.close().catch(() => {})));
    assert.deepEqual(await harness.exitOf(running.app, 30000), { code: 0, signal: null }, running.app.output);
}

function enrollmentArchitecture() {
    return { x64: "amd64", arm64: "arm64" }[os.arch()] ?? os.arch();
}

// A display with a tray host and a fresh user, for a run that needs the session keyring.
async function keyringSession() {
    assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS && secretToolWorks(),
        "no usable session keyring: run through with_session_keyring.sh");
    const display = await harness.displayWithTray();
    await harness.startTray(display);
    return { display, user: harness.temporaryUser() };
}

// No page script error was recorded, and the program's log has no unhandled error nor a line
// holding `failure`.
function assertNothingFailed(user, errors, failure = null) {
    const log = fs.existsSync(user.logFile) ? fs.readFileSync(user.logFile, "utf8") : "";
    const unhandled = /message="Unhandled [^"]* (error|rejection)"/;
    errors.push(...log.split("\n").filter((line) => unhandled.test(line) || (failure && line.includes(failure))));
    assert.deepEqual(errors, [], `page script errors or failures; the log:\n${log}`);
}

async function serviceIntegration(executable) {
    const { display, user } = await keyringSession();
    const env = user.env(display, { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS });
    const settingsFile = path.join(user.folders.data, "com.brivel.kestrelon", "service-integration.json");

    const dataPort = await harness.freePort();
    const dataEndpoint = `http://127.0.0.1:${dataPort}/v1/ingest`;
    const xToken = `kxtok_e2e-${randomHex(12)}`;
    const userName = "Ada Lovelace";
    const grant = {
        xToken: `kxtok_enrolled-${randomHex(12)}`,
        deviceToken: `kdevt_${randomHex(32)}`,
        user_id: "u-e2e-17",
        user_name: "Enrolled Ada",
        ingestEndpoint: dataEndpoint,
    };
    const invitationCode = `inv_e2e_${randomHex(16)}`;
    const enrollment = await startEnrollmentService(grant);
    const errors = [];

    step("start the tray program with an empty home and open Settings, Service Integration");
    let running = await startKestrelon(executable, env, errors);
    await openServiceSection(running);
    let card = await cardWhen(running.settings, "the section, not configured", (c) =>
        c.section && c.badge === "Not configured" && c.editor && !c.summary && !c.disconnect, 60000);
    await showInView(running.settings, "#connection-card");
    await screenshot(running.settings, "service-integration-not-configured");

    step("Enter Manually: a Data Endpoint on loopback, an X-Token and a user name, then apply");
    await chooseManualEntry(running.settings);
    await typeFields(running.settings, {
        "connection-endpoint": dataEndpoint, "connection-token": xToken, "connection-user-name": userName,
    });
    await showInView(running.settings, "#connection-submit");
    await screenshot(running.settings, "service-integration-manual-entry");
    await evaluate(running.settings, "document.getElementById('connection-submit').click(), true");
    card = await cardWhen(running.settings, "the saved connection", (c) =>
        c.badge === "Configured" && c.summary && !c.busy, 60000);
    assert.equal(card.feedback, "Connection configuration saved.", JSON.stringify(card));
    assert.equal(card.failed, false);
    assert.ok(card.endpoint.startsWith(`http://127.0.0.1:${dataPort}/`), JSON.stringify(card));
    assert.equal(card.token, TOKEN_MASK);
    assert.equal(card.userName, userName);
    assert.equal(card.disconnect, true);
    await showInView(running.settings, "#connection-card");
    await screenshot(running.settings, "service-integration-configured");

    step("the X-Token is in the Secret Service, and in no file, page or storage");
    assert.equal(secretLookup(X_TOKEN_TARGET), xToken);
    const saved = readJson(settingsFile);
    assert.equal(saved.userName, userName, JSON.stringify(saved));
    assert.equal(fs.statSync(settingsFile).mode & 0o777, 0o600);
    await assertPageHoldsNone(running.settings, [xToken]);
    assertNoFileHolds(user.root, [xToken], userName);

    step("quit and start again: the connection is still configured");
    await quitKestrelon(running);
    running = await startKestrelon(executable, env, errors);
    await openServiceSection(running);
    card = await cardWhen(running.settings, "the connection after the restart", (c) =>
        c.section && c.badge === "Configured" && c.summary, 60000);
    assert.equal(card.token, TOKEN_MASK);
    assert.equal(card.userName, userName);
    await showInView(running.settings, "#connection-card");
    await screenshot(running.settings, "service-integration-configured-after-restart");

    step("Replace Configuration, Enter Manually: enroll with a binding endpoint and an invitation code");
    await evaluate(running.settings, "document.getElementById('connection-replace').click(), true");
    await cardWhen(running.settings, "the editor", (c) => c.editor && !c.summary, 10000);
    await chooseManualEntry(running.settings);
    await typeFields(running.settings, {
        "connection-binding-endpoint": enrollment.url, "connection-invitation-code": invitationCode,
    });
    await showInView(running.settings, "#connection-submit");
    await screenshot(running.settings, "service-integration-enrollment-entry");
    await evaluate(running.settings, "document.getElementById('connection-submit').click(), true");
    card = await cardWhen(running.settings, "the enrolled connection", (c) =>
        c.summary && !c.busy && c.bindingEndpoint !== "—", 60000);
    assert.equal(card.feedback, "Connection configuration saved.", JSON.stringify(card));
    assert.equal(card.badge, "Configured");
    assert.equal(card.bindingEndpoint, enrollment.url);
    assert.equal(card.invitationCode, TOKEN_MASK);
    assert.equal(card.token, TOKEN_MASK);
    assert.equal(card.userId, grant.user_id);
    assert.equal(card.userName, grant.user_name);
    await showInView(running.settings, "#connection-card");
    await screenshot(running.settings, "service-integration-enrolled");

    step("the service got one binding request, compact and sorted, for this device");
    assert.equal(enrollment.requests.length, 1, JSON.stringify(enrollment.requests.map((r) => r.url)));
    const [request] = enrollment.requests;
    assert.equal(request.method, "POST");
    assert.equal(request.url, ENROLL_PATH);
    assert.match(request.headers["content-type"], /^application\/json/);
    const body = JSON.parse(request.body);
    assert.deepEqual(Object.keys(body), ["arch", "authVersion", "deviceName", "deviceSecret", "invitationCode",
        "kestrelonVersion", "os"]);
    assert.equal(JSON.stringify(body), request.body, "the body is compact");
    assert.equal(body.os, "linux");
    assert.equal(body.arch, enrollmentArchitecture());
    assert.equal(body.deviceName, os.hostname());
    assert.equal(body.invitationCode, invitationCode);
    assert.match(body.deviceSecret, /^[0-9a-f]{64}$/);

    step("the keyring holds the granted tokens and the device secret; no file holds any secret");
    assert.deepEqual(JSON.parse(secretLookup(X_TOKEN_TARGET)),
        { deviceToken: grant.deviceToken, xToken: grant.xToken });
    assert.equal(secretLookup(DEVICE_TARGET), body.deviceSecret);
    const secrets = [xToken, grant.xToken, grant.deviceToken, invitationCode, body.deviceSecret];
    await assertPageHoldsNone(running.settings, secrets);
    assertNoFileHolds(user.root, secrets, grant.user_name);

    step("Disconnect and Remove, confirmed: not configured, and the keyring item is gone");
    // Qt's web engine answers a page's confirm() with a native message box, which DevTools cannot
    // reach: the test answers it in the page and keeps the question.
    await evaluate(running.settings, `(() => {
        window.__questions = [];
        window.confirm = (question) => { window.__questions.push(String(question)); return true; };
        return true;
    })()`);
    await evaluate(running.settings, "document.getElementById('integration-disconnect').click(), true");
    card = await cardWhen(running.settings, "the disconnected card", (c) =>
        c.badge === "Not configured" && c.editor && !c.summary && !c.disconnect, 60000);
    assert.deepEqual(await evaluate(running.settings, "window.__questions"),
        ["Disconnect Service Integration?"]);
    assert.equal(secretLookup(X_TOKEN_TARGET), null);
    assert.equal(fs.existsSync(settingsFile), false, "the settings file is removed");
    assert.equal(secretLookup(DEVICE_TARGET), body.deviceSecret, "the device identity is kept");
    await showInView(running.settings, "#connection-card");
    await screenshot(running.settings, "service-integration-disconnected");

    step("quit");
    await quitKestrelon(running);
    enrollment.server.close();
    // The settings file is gone by now; the log is what the program surely wrote.
    assertNoFileHolds(user.root, secrets, 'message="');
    assertNothingFailed(user, errors);
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// ---- Basic collection: Codex reported to a loopback Data Endpoint ----

// The Data Endpoint as the program posts to it: every request is kept with its raw body and
// answered 200 with an empty body.
async function startDataEndpoint() {
    const requests = [];
    const server = http.createServer((request, response) => {
        const chunks = [];
        request.on("data", (chunk) => chunks.push(chunk));
        request.on("end", () => {
            requests.push({ at: Date.now(), method: request.method, url: request.url, headers: request.headers,
                body: Buffer.concat(chunks) });
            response.writeHead(200, { "Content-Type": "application/x-protobuf" });
            response.end();
        });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { server, requests, url: `http://127.0.0.1:${server.address().port}/v1/ingest` };
}

// One finished Codex turn in a session log of its own, as the Codex CLI writes them. A file that
// appears after the engine took its baseline is read whole, so the turn counts once.
const CODEX_TURN = { model: "gpt-5-codex", effort: "medium", input: 1200, cached: 200, output: 300,
    reasoning: 50, total: 1500, contextWindow: 272000, durationMs: 4200 };

function writeCodexTurn(codexHome) {
    const now = new Date();
    const day = [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, "0"));
    const folder = path.join(codexHome, "sessions", ...day);
    fs.mkdirSync(folder, { recursive: true });
    const at = (ms) => new Date(now.getTime() + ms).toISOString();
    const lines = [
        { timestamp: at(-5000), type: "session_meta", payload: { id: "e2e-session", originator: "codex_cli_rs",
            source: "cli" } },
        { timestamp: at(-4200), type: "turn_context", payload: { turn_id: "e2e-turn-1", model: CODEX_TURN.model,
            effort: CODEX_TURN.effort } },
        { timestamp: at(-1000), type: "event_msg", payload: { type: "token_count", info: {
            last_token_usage: { input_tokens: CODEX_TURN.input, cached_input_tokens: CODEX_TURN.cached,
                output_tokens: CODEX_TURN.output, reasoning_output_tokens: CODEX_TURN.reasoning,
                total_tokens: CODEX_TURN.total },
            model_context_window: CODEX_TURN.contextWindow } } },
        { timestamp: at(0), type: "event_msg", payload: { type: "task_complete", turn_id: "e2e-turn-1",
            duration_ms: CODEX_TURN.durationMs } },
    ];
    const file = path.join(folder, `rollout-${now.toISOString().replace(/[:.]/g, "-")}-e2e.jsonl`);
    fs.writeFileSync(file, lines.map((line) => JSON.stringify(line)).join("\n") + "\n");
    return file;
}

// The test-support decoder: the published OTLP definitions' own decoder, as JSON.
const OTLP_DECODER = path.resolve(__dirname, "..", "..", "..", "..", "test-support", "scripts", "otlp_decode.cjs");

function decodeMetricsRequest(body) {
    return JSON.parse(childProcess.execFileSync(process.execPath, [OTLP_DECODER, npmPrefix],
        { input: body, encoding: "utf8", timeout: 30000 }));
}

function attributesOf(list) {
    return Object.fromEntries((list || []).map((kv) => [kv.key, kv.value?.[kv.value.value]]));
}

// A request as its ResourceMetrics: the resource attributes, and per instrumentation scope each
// gauge's points as {value, attributes}.
function metricsOf(request) {
    const decoded = decodeMetricsRequest(request.body);
    return (decoded.resourceMetrics || []).map((resource) => ({
        resource: attributesOf(resource.resource?.attributes),
        scopes: Object.fromEntries((resource.scopeMetrics || []).map((scope) => [scope.scope?.name,
            Object.fromEntries((scope.metrics || []).map((metric) => [metric.name,
                (metric.gauge?.dataPoints || []).map((point) => ({
                    value: point.value === "asInt" ? Number(point.asInt) : point.asDouble,
                    attributes: attributesOf(point.attributes),
                }))]))])),
    }));
}

function scopeOf(resources, scopeName) {
    return resources.filter((resource) => resource.scopes[scopeName]).map((resource) => ({
        resource: resource.resource, metrics: resource.scopes[scopeName],
    }));
}

function pointValue(metrics, name) {
    const points = metrics[name];
    assert.ok(points && points.length === 1, `${name}: ${JSON.stringify(points)}`);
    return points[0];
}

// The snapshot half of a report: one Codex resource with the backend's two windows.
function assertCodexWindows(resources, what) {
    const snapshots = scopeOf(resources, "app.kestrelon.basic-collection");
    assert.deepEqual(snapshots.map((entry) => entry.resource.provider), ["codex"], `${what}: the selected agent alone`);
    const [{ resource, metrics }] = snapshots;
    assert.equal(resource.user_name, BASIC_USER, what);
    const primary = pointValue(metrics, "kestrelon.rate_limit.primary.used");
    assert.equal(primary.value, 12, what);
    assert.equal(primary.attributes.quota_window, "5h", what);
    assert.equal(pointValue(metrics, "kestrelon.rate_limit.primary.remaining").value, 88, what);
    const secondary = pointValue(metrics, "kestrelon.rate_limit.secondary.used");
    assert.equal(secondary.value, 30, what);
    assert.equal(secondary.attributes.quota_window, "7d", what);
    assert.equal(pointValue(metrics, "kestrelon.rate_limit.secondary.remaining").value, 70, what);
    assert.equal(pointValue(metrics, "kestrelon.collector.up").value, 1, what);
}

const BASIC_USER = "Basic Ada";

// The Basic collection card as the user sees it.
function basicCard(settings) {
    return evaluate(settings, `(() => {
        const text = (id) => document.getElementById(id).textContent;
        return {
            status: text("basic-status-text"),
            times: text("basic-times"),
            agents: [...document.querySelectorAll("#basic-agent-switches .collection-agent")].map((row) => ({
                id: row.dataset.providerId,
                on: row.querySelector("input").checked,
                disabled: row.querySelector("input").disabled,
            })),
        };
    })()`);
}

function basicWhen(settings, what, test, timeoutMs) {
    return viewWhen(basicCard, settings, what, test, timeoutMs);
}

async function requestNumber(endpoint, count, what, timeoutMs) {
    await waitFor(what, () => endpoint.requests.length >= count, timeoutMs, 250);
    return endpoint.requests[count - 1];
}

async function basicCollection(executable) {
    const { display, user } = await keyringSession();
    const backend = await startCodexBackend(dailyBuckets());
    const codexHome = path.join(user.folders.home, ".codex");
    writeCodexHome(codexHome, backend.baseUrl);
    const endpoint = await startDataEndpoint();
    const env = user.env(display, { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
        CODEX_HOME: codexHome });
    const xToken = `kxtok_basic-${randomHex(12)}`;
    const errors = [];

    step("start the tray program with Codex signed in and save a connection to the loopback Data Endpoint");
    const running = await startKestrelon(executable, env, errors);
    await openServiceSection(running);
    const settings = running.settings;
    await cardWhen(settings, "the section, not configured", (c) => c.section && c.editor, 60000);
    await chooseManualEntry(settings);
    await typeFields(settings, {
        "connection-endpoint": endpoint.url, "connection-token": xToken, "connection-user-name": BASIC_USER,
    });
    await evaluate(settings, "document.getElementById('connection-submit').click(), true");
    await cardWhen(settings, "the saved connection", (c) => c.badge === "Configured" && c.summary && !c.busy, 60000);

    step("the Basic card offers Codex, switched off; nothing is reported while Basic is off");
    let card = await basicWhen(settings, "the Codex switch", (c) =>
        c.agents.some((agent) => agent.id === "codex" && !agent.disabled), 90000);
    assert.equal(card.status, "Choose an Agent below to start basic collection.", JSON.stringify(card));
    assert.equal(card.agents.find((agent) => agent.id === "codex").on, false);
    assert.deepEqual(endpoint.requests.map((request) => request.url), []);

    step("switch Basic on for Codex: the first report goes out at once");
    await evaluate(settings,
        "document.querySelector('#basic-agent-switches [data-provider-id=\"codex\"] input').click(), true");
    const first = await requestNumber(endpoint, 1, "the first report", 60000);
    card = await basicWhen(settings, "Basic collection active", (c) => c.status === "Basic collection is active", 60000);
    assert.equal(card.agents.find((agent) => agent.id === "codex").on, true);
    assert.equal(first.method, "POST");
    assert.equal(first.url, "/v1/ingest/v1/write/otel-metrics");
    assert.equal(first.headers["content-type"], "application/x-protobuf");
    assert.equal(first.headers["x-token"], xToken);
    const firstMetrics = metricsOf(first);
    assertCodexWindows(firstMetrics, "first report");
    assert.deepEqual(scopeOf(firstMetrics, "app.kestrelon.turn-collection"), [],
        "no turn counts before the first baseline");
    await showInView(settings, "#basic-collection-card");
    await screenshot(settings, "service-integration-basic-active");

    step("a Codex turn finishes; the hidden page's next report carries it");
    writeCodexTurn(codexHome);
    const second = await requestNumber(endpoint, 2, "the hidden page's report", 150000);
    // The 55 seconds between attempts count whole seconds of their stamps, not arrivals.
    assert.ok(second.at - first.at >= 54000, `reports ${second.at - first.at} ms apart`);
    const secondMetrics = metricsOf(second);
    assertCodexWindows(secondMetrics, "second report");
    const turns = scopeOf(secondMetrics, "app.kestrelon.turn-collection");
    assert.equal(turns.length, 1, JSON.stringify(turns));
    assert.equal(turns[0].resource.model, CODEX_TURN.model);
    assert.equal(turns[0].resource.provider, "codex");
    assert.equal(pointValue(turns[0].metrics, "kestrelon.turn.count").value, 1);
    assert.equal(pointValue(turns[0].metrics, "kestrelon.turn.tokens.input").value, CODEX_TURN.input);
    assert.equal(pointValue(turns[0].metrics, "kestrelon.turn.tokens.total").value, CODEX_TURN.total);
    assert.equal(pointValue(turns[0].metrics, "kestrelon.turn.duration.sum").value, CODEX_TURN.durationMs / 1000);

    step("the report after it has the windows again and not the acknowledged turn");
    const third = await requestNumber(endpoint, 3, "the next report", 150000);
    const thirdMetrics = metricsOf(third);
    assertCodexWindows(thirdMetrics, "third report");
    assert.deepEqual(scopeOf(thirdMetrics, "app.kestrelon.turn-collection"), [], "the acknowledged batch is not sent again");

    step("View Basic Diagnostics shows the report of this connection");
    await evaluate(settings, "document.getElementById('basic-diagnostics').click(), true");
    const report = await waitFor("the diagnostics report", async () => {
        const text = await evaluate(settings, "document.getElementById('diagnostics-output').textContent");
        return text.startsWith("Kestrelon Basic Collection Diagnostics") ? text : null;
    }, 60000);
    assert.match(report, /^State: active$/m);
    assert.match(report, /^Agent: codex$/m);
    assert.ok(!report.includes(xToken), "the report shows no X-Token");
    await showInView(settings, "#diagnostics-output");
    await screenshot(settings, "service-integration-basic-diagnostics");

    step("quit");
    await quitKestrelon(running);
    endpoint.server.close();
    backend.server.close();
    assertNothingFailed(user, errors, "Basic collection report failed");
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// ---- Enhanced collection: the Connector installed from a loopback download host ----

const CONNECTOR_PATH = "/qor-agent-connector";
// The user's own Connector configuration, written by hand before Kestrelon ever installed one.
const USERS_CONNECTOR_CONFIG = '{\n  "endpoint": "https://users-own.example/ingest",\n  "x_token": "users-own-token"\n}\n';

// The signed install.sh the download host serves: it takes the "Y" the program answers, checks the
// Connector stand-in's SHA-256 (written into the signed script) before it copies it into
// KESTRELON_INSTALL_DIR, and sets the version the stand-in reports: 1.4.2, up to date, for the
// install, and KESTRELON_TARGET_VERSION for the update. Each run appends its form to `runsFile`.
function connectorInstallScript(standin, runsFile) {
    const sha256 = crypto.createHash("sha256").update(fs.readFileSync(standin)).digest("hex");
    return `#!/bin/sh
set -eu
source='${standin}'
IFS= read -r answer
[ "$answer" = "$(printf 'Y\\r')" ] || { echo 'installation cancelled' >&2; exit 3; }
[ "$(sha256sum "$source" | cut -d' ' -f1)" = '${sha256}' ] || { echo 'checksum mismatch' >&2; exit 4; }
if [ -n "\${KESTRELON_TARGET_VERSION:-}" ]; then
    version=$KESTRELON_TARGET_VERSION
    given=none
    [ -z "\${KESTRELON_X_TOKEN:-}" ] || given=given
    echo "update $version, X-Token: $given" >> '${runsFile}'
else
    version=1.4.2
    [ -n "$KESTRELON_X_TOKEN" ] && [ -d "$KESTRELON_CONFIG_DIR" ] || { echo 'no connection given' >&2; exit 5; }
    echo "install $KESTRELON_USER_NAME_TAG" >> '${runsFile}'
fi
mkdir -p "$KESTRELON_INSTALL_DIR"
cp "$source" "$KESTRELON_INSTALL_DIR/qor-agent-connector.exe.new"
mv "$KESTRELON_INSTALL_DIR/qor-agent-connector.exe.new" "$KESTRELON_INSTALL_DIR/qor-agent-connector.exe"
printf '{"version":"%s","latest_release":"%s"}' "$version" "$version" > "$KESTRELON_INSTALL_DIR/standin-mode.json"
echo "installed $version"
`;
}

// The Connector's download host over loopback TLS: install.sh and its minisign signature below
// /qor-agent-connector, signed with a throwaway key. Every request is kept.
async function startConnectorDownloadHost(work, standin) {
    const file = (name) => path.join(work, name);
    const runsFile = file("installer-runs");
    fs.writeFileSync(file("install.sh"), connectorInstallScript(standin, runsFile));
    harness.run("minisign", ["-G", "-W", "-p", file("installer.pub"), "-s", file("installer.key")]);
    harness.run("minisign", ["-S", "-s", file("installer.key"), "-m", file("install.sh")]);
    const routes = {
        [`${CONNECTOR_PATH}/install.sh`]: fs.readFileSync(file("install.sh")),
        [`${CONNECTOR_PATH}/install.sh.minisig`]: fs.readFileSync(file("install.sh.minisig")),
    };
    const tls = harness.throwawayTls(work);
    const requests = [];
    const server = https.createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
        requests.push(request.url);
        const body = routes[request.url];
        response.writeHead(body ? 200 : 404);
        response.end(body);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        server, requests,
        runs: () => (fs.existsSync(runsFile) ? fs.readFileSync(runsFile, "utf8").trim().split("\n") : []),
        env: {
            KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE: `https://127.0.0.1:${server.address().port}${CONNECTOR_PATH}`,
            KESTRELON_TEST_CONNECTOR_INSTALLER_KEY: fs.readFileSync(file("installer.pub")).toString("base64"),
            KESTRELON_TEST_CONNECTOR_CA_FILE: tls.caFile,
        },
    };
}

// The Enhanced collection card as the user sees it.
function enhancedCard(settings) {
    return evaluate(settings, `(() => {
        const node = (id) => document.getElementById(id);
        const shown = (id) => !node(id).hidden && !node(id).closest("[hidden]");
        const feedback = node("enhanced-feedback");
        return {
            offered: shown("enhanced-collection-body"),
            description: node("enhanced-description").textContent,
            badge: node("connector-badge").textContent,
            installed: shown("connector-installed"),
            install: shown("connector-install") && !node("connector-install").disabled,
            updateStatus: node("connector-update-status").textContent,
            check: shown("connector-check") && !node("connector-check").disabled,
            update: shown("connector-update") && !node("connector-update").disabled ? node("connector-update").textContent : "",
            feedback: feedback.hidden ? "" : feedback.textContent,
            failed: feedback.classList.contains("failed"),
            agents: [...document.querySelectorAll("#enhanced-agent-switches .collection-agent")].map((row) => ({
                id: row.dataset.providerId,
                on: row.querySelector("input").checked,
                disabled: row.querySelector("input").disabled,
            })),
        };
    })()`);
}

function enhancedWhen(settings, what, test, timeoutMs = 60000) {
    return viewWhen(enhancedCard, settings, what, test, timeoutMs);
}

async function enhancedScreenshot(settings, name) {
    await showInView(settings, "#enhanced-collection-card");
    await screenshot(settings, `service-integration-enhanced-${name}`);
}

function fileMode(file) {
    return fs.statSync(file).mode & 0o777;
}

// Qt's web engine answers confirm() and alert() with native message boxes, which DevTools cannot
// reach: the test answers them in the page (confirming) and keeps what they said.
function answerDialogs(settings) {
    return evaluate(settings, `(() => {
        window.__questions = [];
        window.confirm = (question) => { window.__questions.push(String(question)); return true; };
        window.alert = (text) => { window.__questions.push(String(text)); };
        return true;
    })()`);
}

async function enhancedCollection(executable, standin) {
    const { display, user } = await keyringSession();
    const backend = await startCodexBackend(dailyBuckets());
    const codexHome = path.join(user.folders.home, ".codex");
    writeCodexHome(codexHome, backend.baseUrl);
    const work = fs.mkdtempSync(path.join(user.root, "download-"));
    const host = await startConnectorDownloadHost(work, standin);
    const env = user.env(display, { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
        CODEX_HOME: codexHome, ...host.env });
    const appFolder = path.join(user.folders.data, "com.brivel.kestrelon");
    const connectorFolder = path.join(appFolder, "connector");
    const connector = path.join(connectorFolder, "current", "bin", "qor-agent-connector.exe");
    const configFile = path.join(user.folders.home, ".qor-agent-connector", "config.json");
    const xToken = `kxtok_enhanced-${randomHex(12)}`;
    const errors = [];

    step("the user's own Connector configuration is there before Kestrelon installs anything");
    fs.mkdirSync(path.dirname(configFile), { mode: 0o700 });
    fs.writeFileSync(configFile, USERS_CONNECTOR_CONFIG, { mode: 0o644 });

    step("start the tray program with Codex signed in and save a connection");
    let running = await startKestrelon(executable, env, errors);
    await openServiceSection(running);
    let settings = running.settings;
    await answerDialogs(settings);
    await cardWhen(settings, "the section, not configured", (c) => c.section && c.editor, 60000);
    await chooseManualEntry(settings);
    await typeFields(settings, {
        "connection-endpoint": "http://127.0.0.1:9/v1/ingest", "connection-token": xToken,
        "connection-user-name": "Enhanced Ada",
    });
    await evaluate(settings, "document.getElementById('connection-submit').click(), true");
    await cardWhen(settings, "the saved connection", (c) => c.badge === "Configured" && c.summary && !c.busy, 60000);

    step("the Enhanced card offers the install, its Codex switch locked until the Connector is there");
    let card = await enhancedWhen(settings, "Install Connector offered", (c) => c.offered && c.install);
    assert.equal(card.badge, "Not installed", JSON.stringify(card));
    assert.equal(card.installed, false);
    assert.ok(card.agents.every((agent) => agent.disabled), JSON.stringify(card));
    await enhancedScreenshot(settings, "not-installed");

    step("Install Connector: the signed install.sh from the download host installs the stand-in");
    await evaluate(settings, "document.getElementById('connector-install').click(), true");
    card = await enhancedWhen(settings, "the installed Connector", (c) => c.installed && c.badge === "1.4.2");
    assert.equal(card.feedback, "qor-agent-connector installed. Choose the Agent integrations to enable below.",
        JSON.stringify(card));
    assert.equal(card.failed, false);
    assert.equal(card.updateStatus, "Up to date");
    assert.ok(fs.statSync(connector).isFile(), `no Connector at ${connector}`);
    assert.deepEqual(host.runs(), ["install user_name=Enhanced Ada"]);
    assert.deepEqual(host.requests, [`${CONNECTOR_PATH}/install.sh`, `${CONNECTOR_PATH}/install.sh.minisig`]);
    const backup = path.join(appFolder, "connector-config.backup.json");
    assert.equal(fs.readFileSync(backup, "utf8"), USERS_CONNECTOR_CONFIG, "the user's configuration is kept aside");
    assert.equal(fileMode(backup), 0o600);
    assert.deepEqual(fs.readdirSync(user.folders.tmp), [], "the installer's folder is gone");
    const config = readJson(configFile);
    assert.equal(config.x_token, xToken, JSON.stringify(Object.keys(config)));
    assert.equal(config.endpoint, "https://users-own.example/ingest", "the file's other members are kept");
    assert.equal(fileMode(configFile), 0o600);
    await enhancedScreenshot(settings, "installed");

    step("switch Codex on: the Connector's Codex plugin is on, the configuration still owner-only");
    card = await enhancedWhen(settings, "the Codex switch", (c) =>
        c.agents.some((agent) => agent.id === "codex" && !agent.disabled), 90000);
    await evaluate(settings,
        "document.querySelector('#enhanced-agent-switches [data-provider-id=\"codex\"] input').click(), true");
    card = await enhancedWhen(settings, "Enhanced collection active", (c) =>
        c.description === "Enhanced collection is active" &&
        c.agents.some((agent) => agent.id === "codex" && agent.on && !agent.disabled));
    assert.equal(card.failed, false, JSON.stringify(card));
    assert.equal(readJson(configFile).x_token, xToken);
    assert.equal(fileMode(configFile), 0o600);
    const state = readJson(path.join(path.dirname(configFile), "standin-state.json"));
    assert.equal(state.plugins?.codex?.enabled, true, JSON.stringify(state));
    await enhancedScreenshot(settings, "active");

    step("Check for updates, the Connector naming a newer release: Update to 1.5.0 is offered");
    fs.writeFileSync(path.join(path.dirname(connector), "standin-mode.json"),
        JSON.stringify({ version: "1.4.2", latest_release: "1.5.0" }));
    await evaluate(settings, "document.getElementById('connector-check').click(), true");
    card = await enhancedWhen(settings, "the update offered", (c) => c.update === "Update to 1.5.0");
    assert.equal(card.updateStatus, "Update available", JSON.stringify(card));
    assert.equal(card.badge, "1.4.2");
    await enhancedScreenshot(settings, "update-available");

    step("Update to 1.5.0: the installer's update form runs and the card shows the new version");
    await evaluate(settings, "document.getElementById('connector-update').click(), true");
    card = await enhancedWhen(settings, "the updated Connector", (c) =>
        c.feedback === "qor-agent-connector updated." && c.badge === "1.5.0");
    assert.equal(card.updateStatus, "Up to date", JSON.stringify(card));
    assert.equal(card.update, "");
    assert.equal(card.failed, false);
    assert.deepEqual(host.runs(), ["install user_name=Enhanced Ada", "update 1.5.0, X-Token: none"]);
    assert.equal(readJson(configFile).x_token, xToken);
    await assertPageHoldsNone(settings, [xToken]);
    await enhancedScreenshot(settings, "updated");
    const questions = await evaluate(settings, "window.__questions");

    step("quit and start again: the card still shows the updated Connector with Codex on");
    await quitKestrelon(running);
    running = await startKestrelon(executable, env, errors);
    await openServiceSection(running);
    settings = running.settings;
    await answerDialogs(settings);
    card = await enhancedWhen(settings, "the Connector after the restart", (c) =>
        c.installed && c.badge === "1.5.0" && c.description === "Enhanced collection is active" &&
        c.agents.some((agent) => agent.id === "codex" && agent.on && !agent.disabled));
    assert.equal(card.updateStatus, "Up to date", JSON.stringify(card));
    assert.equal(card.failed, false);

    step("Disconnect: the user's configuration is back byte for byte and the Connector is gone");
    await evaluate(settings, "document.getElementById('integration-disconnect').click(), true");
    await cardWhen(settings, "the disconnected card", (c) =>
        c.badge === "Not configured" && c.editor && !c.summary && !c.disconnect, 60000);
    assert.deepEqual(questions, ["Install qor-agent-connector?",
        "The collection integrations were installed successfully. Restart active Agent sessions for enhanced "
        + "collection to take effect.", "Update qor-agent-connector?"]);
    assert.deepEqual(await evaluate(settings, "window.__questions"), ["Disconnect Service Integration?"]);
    assert.equal(fs.readFileSync(configFile, "utf8"), USERS_CONNECTOR_CONFIG);
    assert.equal(fs.existsSync(connectorFolder), false, "the Connector folder is removed");
    assert.equal(fs.existsSync(backup), false, "the backup is removed");
    assert.equal(readJson(path.join(path.dirname(configFile), "standin-state.json")).plugins?.codex, undefined,
        "the Codex plugin is removed");
    assert.equal(secretLookup(X_TOKEN_TARGET), null);
    card = await enhancedWhen(settings, "the card without a connection", (c) => !c.installed && !c.install);
    await enhancedScreenshot(settings, "disconnected");

    step("quit");
    await quitKestrelon(running);
    host.server.close();
    backend.server.close();
    // Disconnect leaves the X-Token in no file: not in the Connector's configuration, its plugins'
    // settings or anything the installer or the Connector left behind.
    assertNoFileHolds(user.root, [xToken], 'message="');
    assertNothingFailed(user, errors);
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

function secretToolWorks() {
    try {
        childProcess.execFileSync("secret-tool", ["lookup", "application", "probe"], { stdio: "ignore" });
        return true;
    } catch (error) {
        // 1 is "not found", which needs a working service to say.
        return error.status === 1;
    }
}

if (require.main === module) {
    const [mode, program, prefix, screenshots, peer] = process.argv.slice(2);
    harness.useNpmPrefix(prefix);
    npmPrefix = prefix;
    screenshotFolder = screenshots;
    const modes = {
        "settings-history": () => run(program, peer),
        "service-integration": () => serviceIntegration(program),
        "basic-collection": () => basicCollection(program),
        "enhanced-collection": () => enhancedCollection(program, peer),
    };
    modes[mode]().then(() => {
        harness.stopAll();
        console.log(`${mode}: passed`);
    }, harness.reportFailure);
}

// The page-test rig: Debian's chromium driven by playwright-core, the pages of apps/desktop/web served
// on one fake origin, and a fake bridge that answers commands from the test and records every call.
//
//   const rig = require("./rig.cjs");
//   const browser = await rig.startBrowser();
//   const { context, page, calls, emit, reply, open, errors, close } = await rig.openPage(browser, {
//       file: "tray.html",               // page under apps/desktop/web (null: stay blank until
//                                        // the test calls page.goto(rig.url("tray.html")))
//       replies: { "engine_request:snapshots.read": { ok: {...} }, show_settings: { ok: null } },
//       storage: { appLanguage: "simplifiedChinese" },   // localStorage before any page script
//                                        // runs; the keys are KestrelonUI.storageKeys (ui-common.js)
//       locale: "en-US", timezoneId: "UTC", colorScheme: "light", viewport: { width, height },
//       clock: { time: "2026-03-01T12:00:00Z" }, // playwright's clock, installed before load and
//                                                // paused there ({ time, flowing: true }: runs on)
//   });
//
// Replies are keyed by command name, or "engine_request:<method>" for engine methods. A reply is
// { ok: <json> }, { error: "<text>" } or a function (args, callNumber) => reply (may return a
// Promise, to hold a call open); callNumber counts the calls of that key in the context from 1. A
// command without a reply rejects with "no fixture for <key>" (and is recorded like the rest).
//
// calls() gives the page's invokes in order as { name, args }; emit(event, payload) delivers a shell
// event to the page's listen handlers and answers how many it reached; reply(key, value) replaces a
// reply; open(file) opens another page in the same context (same web storage, `storage` events
// between them) and gives { page, calls, emit, errors } for it; errors() lists the page's uncaught
// errors, console.error texts and requests that failed or were refused. close() closes the context.
//
// rig.eventually(look, timeoutMs) polls a Node-side condition, e.g. until a call is recorded:
//   await rig.eventually(async () => (await calls()).find((c) => c.name === "show_settings"));
// rig.screenshot(page, name) writes <KESTRELON_PAGE_SCREENSHOTS or build/page-screenshots>/<name>.png;
// rig.fixture("name.json") reads tests/fixtures/name.json.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const repoRoot = path.resolve(__dirname, "..", "..", "..", "..");
const webRoot = path.resolve(__dirname, "..");
const fixturesRoot = path.join(__dirname, "fixtures");
const origin = "https://kestrelon.test";
const fakeBridgeSource = fs.readFileSync(path.join(__dirname, "fake-bridge.js"), "utf8");

const contentTypes = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".woff2": "font/woff2",
    ".ttf": "font/ttf",
};

// What the shell answers on Linux, as apps/desktop/core/src/shell_configuration.cpp builds it.
const linuxCapabilities = {
    platform: "linux",
    displayName: "Linux",
    trayPopupOnLeftClick: true,
    trayIconBadge: true,
    trayTitleIndicator: false,
    trayTooltip: true,
    enhancedCollection: false,
    credentialStorage: "Secret Service",
};

const brandProfile = {
    productName: "Kestrelon",
    phone: "+00 000 0000 0000",
    id: "brivel",
    displayName: "Brivel",
    macosBundleIdentifier: "app.kestrelon.macos",
    desktopIdentifier: "com.brivel.kestrelon",
    updateBaseURL: "https://downloads.brivel.example/kestrelon/",
    contactURL: "mailto:sales@brivel.example",
    locales: {
        en: {
            companyName: "Brivel Technology Co., Ltd.",
            introduction: "Brivel builds tools for teams that use AI coding agents.",
            mission: "Make the cost of AI-assisted work visible.",
            headquarters: "Brivel headquarters",
            websiteURL: "https://www.brivel.example/en/",
            websiteDisplayText: "www.brivel.example",
            contactDisplayText: "sales@brivel.example",
            missionLabel: "Mission",
        },
        zh: {
            companyName: "Brivel 科技有限公司",
            introduction: "Brivel 为使用 AI 编程助手的团队打造工具。",
            mission: "让 AI 辅助工作的成本清晰可见。",
            headquarters: "Brivel 总部",
            websiteURL: "https://www.brivel.example/zh/",
            websiteDisplayText: "www.brivel.example",
            contactDisplayText: "sales@brivel.example",
            missionLabel: "使命",
        },
    },
};

function defaultReplies() {
    return {
        platform_capabilities: { ok: linuxCapabilities },
        desktop_app_info: { ok: { version: "0.1.29", buildNumber: "1" } },
        brand_profile: { ok: brandProfile },
        write_diagnostic_log: { ok: null },
    };
}

function playwright() {
    const deps = process.env.KESTRELON_NPM_DEPS || path.join(repoRoot, ".deps", "npm");
    return require(path.join(deps, "node_modules", "playwright-core"));
}

// KESTRELON_PAGE_FONTS=dejavu-core starts the browser with a fontconfig that knows only the files of
// Debian's fonts-dejavu-core, the least a machine may have, so a test can show that what it checks
// does not depend on the fonts a machine happens to hold.
const dejavuCoreFiles = ["DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
                         "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf"];

function dejavuCoreFontconfig() {
    const folder = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "kestrelon-fonts-"));
    const fonts = path.join(folder, "fonts");
    fs.mkdirSync(fonts);
    for (const name of dejavuCoreFiles) {
        const source = path.join("/usr/share/fonts/truetype/dejavu", name);
        if (fs.existsSync(source)) {
            fs.symlinkSync(source, path.join(fonts, name));
        }
    }
    process.on("exit", () => fs.rmSync(folder, { recursive: true, force: true }));
    const config = path.join(folder, "fonts.conf");
    fs.writeFileSync(config, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>${fonts}</dir>
  <cachedir>${path.join(folder, "cache")}</cachedir>
</fontconfig>
`);
    return config;
}

// One browser for a test file: started before its first test and closed after its last; the
// function returned answers it inside a test.
function sharedBrowser() {
    const { before, after } = require("node:test");
    let browser;
    before(async () => {
        browser = await startBrowser();
    });
    after(async () => {
        await browser?.close();
    });
    return () => browser;
}

async function startBrowser() {
    const args = [];
    // Chromium refuses to start its sandbox as root (CI containers).
    if (typeof process.getuid === "function" && process.getuid() === 0) {
        args.push("--no-sandbox");
    }
    const env = { ...process.env };
    if (process.env.KESTRELON_PAGE_FONTS === "dejavu-core") {
        env.FONTCONFIG_FILE = dejavuCoreFontconfig();
    }
    return playwright().chromium.launch({
        executablePath: process.env.KESTRELON_CHROMIUM || "/usr/bin/chromium",
        headless: true,
        args,
        env,
    });
}

function fixture(name) {
    return JSON.parse(fs.readFileSync(path.join(fixturesRoot, name), "utf8"));
}

function replyKey(name, args) {
    if (name === "engine_request" && args && typeof args.method === "string") {
        return `engine_request:${args.method}`;
    }
    return name;
}

// Serves apps/desktop/web on the fake origin; everything else is refused, as the shell's scheme
// serves nothing outside its embedded files.
async function serve(route) {
    const requested = new URL(route.request().url());
    if (requested.origin !== origin) {
        return route.abort("blockedbyclient");
    }
    let file;
    try {
        file = path.resolve(webRoot, "." + decodeURIComponent(requested.pathname));
    } catch (error) {
        return route.fulfill({ status: 400, contentType: "text/plain", body: "bad path" });
    }
    const inside = file.startsWith(webRoot + path.sep);
    if (!inside || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        return route.fulfill({ status: 404, contentType: "text/plain", body: "not found" });
    }
    return route.fulfill({
        status: 200,
        contentType: contentTypes[path.extname(file)] || "application/octet-stream",
        body: fs.readFileSync(file),
    });
}

function url(file) {
    return `${origin}/${file}`;
}

function storageState(storage) {
    const entries = Object.entries(storage || {}).map(([name, value]) => ({
        name,
        value: typeof value === "string" ? value : JSON.stringify(value),
    }));
    return { cookies: [], origins: entries.length ? [{ origin, localStorage: entries }] : [] };
}

async function openPage(browser, options = {}) {
    const context = await browser.newContext({
        locale: options.locale || "en-US",
        timezoneId: options.timezoneId,
        viewport: options.viewport || { width: 360, height: 640 },
        colorScheme: options.colorScheme || "light",
        storageState: storageState(options.storage),
        serviceWorkers: "block",
    });
    const replies = { ...defaultReplies(), ...(options.replies || {}) };
    const callCounts = new Map();
    const records = new Map(); // page -> { calls: [], errors: [], pending: calls not yet answered }

    function recordOf(page) {
        if (!records.has(page)) {
            records.set(page, { calls: [], errors: [], pending: 0 });
        }
        return records.get(page);
    }

    await context.exposeBinding("__kestrelonRigInvoke", async (source, name, argsText) => {
        const record = recordOf(source.page);
        record.pending += 1;
        try {
            return await answerCall(record, name, argsText);
        } finally {
            record.pending -= 1;
        }
    });

    async function answerCall(record, name, argsText) {
        const args = JSON.parse(argsText);
        record.calls.push({ name, args });
        const key = replyKey(name, args);
        const callNumber = (callCounts.get(key) || 0) + 1;
        callCounts.set(key, callNumber);
        let answer = replies[key];
        if (typeof answer === "function") {
            try {
                answer = await answer(args, callNumber);
            } catch (error) {
                // A broken reply function is the test's fault: say so loudly, and let the page see
                // a failed command rather than a hang.
                console.error(`reply function for ${key} threw:`, error);
                return { error: `reply function for ${key} threw: ${error && error.message ? error.message : error}` };
            }
        }
        if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) {
            return { error: answer.error };
        }
        if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) {
            return { ok: JSON.stringify(answer.ok === undefined ? null : answer.ok) };
        }
        return { error: `no fixture for ${key}` };
    }
    await context.addInitScript({ content: fakeBridgeSource });
    await context.route("**/*", serve);
    if (options.clock) {
        // Paused at the given time: timers move only through page.clock (runFor, fastForward...),
        // unless the test asks for a clock that flows from there in real time.
        await context.clock.install({ time: options.clock.time });
        if (!options.clock.flowing) {
            await context.clock.pauseAt(options.clock.time);
        }
    }

    async function openFile(file) {
        const page = await context.newPage();
        const record = recordOf(page);
        page.on("pageerror", (error) => record.errors.push(String(error && error.stack ? error.stack : error)));
        page.on("console", (message) => {
            if (message.type() === "error") {
                record.errors.push(message.text());
            }
        });
        // A picture, font or script the page asks for and does not get is a fault of the page.
        page.on("requestfailed", (request) => record.errors.push(`request failed: ${request.url()}`));
        page.on("response", (response) => {
            if (response.status() >= 400) {
                record.errors.push(`HTTP ${response.status()}: ${response.url()}`);
            }
        });
        // No file leaves the page blank, for a caller that attaches to it (DevTools metrics) before
        // it navigates with page.goto(rig.url(file)).
        if (file !== null) {
            await page.goto(url(file));
        }
        return {
            page,
            calls: async () => record.calls.map((call) => structuredClone(call)),
            pending: () => record.pending,
            errors: () => [...record.errors],
            emit: (event, payload) =>
                page.evaluate(([name, text]) => window.__kestrelonRigDeliver(name, text), [
                    String(event),
                    JSON.stringify(payload === undefined ? null : payload),
                ]),
        };
    }

    const first = await openFile(options.file === undefined ? "index.html" : options.file);
    return {
        context,
        page: first.page,
        calls: first.calls,
        pending: first.pending,
        emit: first.emit,
        errors: first.errors,
        reply: async (key, value) => {
            replies[key] = value;
        },
        open: openFile,
        close: () => context.close(),
    };
}

// Polls a condition on the Node side (recorded calls, console lines) until it gives a value other
// than null or undefined, and answers that value; throws after timeoutMs.
async function eventually(look, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await look();
        if (value !== null && value !== undefined) {
            return value;
        }
        if (Date.now() > deadline) {
            throw new Error(`condition not met within ${timeoutMs} ms`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

function screenshotFolder() {
    return process.env.KESTRELON_PAGE_SCREENSHOTS || path.join(repoRoot, "build", "page-screenshots");
}

async function screenshot(page, name) {
    const folder = screenshotFolder();
    fs.mkdirSync(folder, { recursive: true });
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    const file = path.join(folder, `${name}${process.env.KESTRELON_PAGE_SCREENSHOT_SUFFIX || ""}.png`);
    await page.screenshot({ path: file, fullPage: true });
    return file;
}

module.exports = { startBrowser, sharedBrowser, openPage, screenshot, fixture, eventually, url, origin, webRoot, repoRoot, linuxCapabilities, brandProfile };

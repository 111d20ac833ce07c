// End-to-end tests of the tray program: the real `kestrelon` on a virtual X display with a tray
// host, driven like a person would (a click on the tray icon) and through its pages over the
// DevTools protocol, which only the test-hooks build opens.
//
//   node desktop_e2e.cjs flow <test-hooks kestrelon> <npm prefix> <screenshot folder>
//   node desktop_e2e.cjs release-port <kestrelon> <npm prefix>
//   node desktop_e2e.cjs codex-card <test-hooks kestrelon> <npm prefix> <screenshot folder>
//   node desktop_e2e.cjs badge-rotation <test-hooks kestrelon> <npm prefix> <minutes hidden>
//   node desktop_e2e.cjs self-update <build folder> <npm prefix> <screenshot folder>
//   node desktop_e2e.cjs history-resize <test-hooks kestrelon> <npm prefix> <screenshot folder>
//   node desktop_e2e.cjs hanging-codex <test-hooks kestrelon> <npm prefix> <Codex stand-in that never answers>
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const https = require("node:https");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

// Set by the command line, or by a program that requires this file for its helpers (the memory
// benchmark) through useNpmPrefix().
let npmPrefix;
let screenshotFolder;
let CDP;

function useNpmPrefix(prefix) {
    npmPrefix = prefix;
    CDP = require(path.join(npmPrefix, "node_modules", "chrome-remote-interface"));
}

const SCREEN = { width: 1280, height: 800 };
const TRAY_HEIGHT = 32;
const children = [];

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(what, probe, timeoutMs = 60000, intervalMs = 100) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
        try {
            last = await probe();
            if (last) {
                return last;
            }
        } catch (error) {
            last = error;
        }
        await sleep(intervalMs);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function step(text) {
    console.log(`-- ${text}`);
}

function start(program, args, options = {}) {
    const child = childProcess.spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    child.output = "";
    child.stdout?.on("data", (chunk) => { child.output += chunk; });
    child.stderr?.on("data", (chunk) => { child.output += chunk; });
    child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    children.push(child);
    return child;
}

// The deadline's timer is cleared once the child ends: a pending one would keep the test's own
// process alive for the rest of the deadline after it has passed.
async function exitOf(child, timeoutMs) {
    let timer;
    const late = new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), timeoutMs);
    });
    const outcome = await Promise.race([child.exited, late]).finally(() => clearTimeout(timer));
    if (!outcome) {
        throw new Error(`${child.spawnfile} did not end within ${timeoutMs} ms; output:\n${child.output}`);
    }
    return outcome;
}

function stopAll() {
    for (const child of children.reverse()) {
        if (child.exitCode === null && child.signalCode === null) {
            child.kill("SIGKILL");
        }
    }
}

function x(display, program, args) {
    return childProcess.execFileSync(program, args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
}

// Xvfb picks a free display itself and tells its number on the descriptor we hand it.
async function displayWithTray() {
    const xvfb = childProcess.spawn("Xvfb", ["-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
        `${SCREEN.width}x${SCREEN.height}x24`], { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    children.push(xvfb);
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => { text += chunk; });
    const display = await waitFor("Xvfb to name its display", () => (text.includes("\n") ? `:${text.trim()}` : null),
        20000, 50);
    // Xvfb has no window manager, so nothing tells programs where a panel stands. This is the root
    // property a desktop sets: the work area is the screen less the tray's strip at the bottom.
    // (-noreset keeps it when the last client of the moment disconnects.)
    x(display, "xprop", ["-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
        `0, 0, ${SCREEN.width}, ${SCREEN.height - TRAY_HEIGHT}`]);
    return display;
}

async function startTray(display) {
    start("trayer", ["--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "64",
        "--heighttype", "pixel", "--height", String(TRAY_HEIGHT), "--SetDockType", "true", "--expand", "false",
        "--transparent", "false"], { env: { ...process.env, DISPLAY: display } });
    await waitFor("the tray host", () => x(display, "xdotool", ["search", "--class", "trayer"]).trim(), 20000);
}

async function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function temporaryUser() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "kestrelon-e2e-"));
    const folders = {};
    for (const name of ["home", "runtime", "config", "data", "state", "tmp"]) {
        folders[name] = path.join(root, name);
        fs.mkdirSync(folders[name], { mode: 0o700 });
    }
    return {
        root,
        folders,
        logFile: path.join(folders.state, "Kestrelon", "Logs", "kestrelon.log"),
        socketFile: path.join(folders.runtime, "kestrelon", "desktop.socket"),
        env: (display, extra = {}) => ({
            PATH: `${path.join(npmPrefix, "node_modules", ".bin")}:/usr/local/bin:/usr/bin:/bin`,
            HOME: folders.home,
            XDG_RUNTIME_DIR: folders.runtime,
            XDG_CONFIG_HOME: folders.config,
            XDG_DATA_HOME: folders.data,
            XDG_STATE_HOME: folders.state,
            TMPDIR: folders.tmp,
            DISPLAY: display,
            // The tests run as root in CI, where Chromium's sandbox cannot start.
            QTWEBENGINE_DISABLE_SANDBOX: "1",
            ...extra,
        }),
    };
}

// Listening TCP sockets of a process and its children, from /proc.
function listeningPorts(rootPid) {
    const pids = [rootPid];
    for (let i = 0; i < pids.length; i++) {
        try {
            const tasks = fs.readdirSync(`/proc/${pids[i]}/task`);
            for (const task of tasks) {
                const kids = fs.readFileSync(`/proc/${pids[i]}/task/${task}/children`, "utf8").trim();
                if (kids) {
                    pids.push(...kids.split(/\s+/).map(Number));
                }
            }
        } catch {
            // a process that ended meanwhile
        }
    }
    const inodes = new Set();
    for (const pid of pids) {
        let fds = [];
        try {
            fds = fs.readdirSync(`/proc/${pid}/fd`);
        } catch {
            continue;
        }
        for (const fd of fds) {
            try {
                const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
                if (match) {
                    inodes.add(match[1]);
                }
            } catch {
                // closed meanwhile
            }
        }
    }
    const ports = [];
    for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
        for (const line of fs.readFileSync(table, "utf8").split("\n").slice(1)) {
            const columns = line.trim().split(/\s+/);
            if (columns.length > 9 && columns[3] === "0A" && inodes.has(columns[9])) {
                ports.push(parseInt(columns[1].split(":").pop(), 16));
            }
        }
    }
    return ports;
}

async function pageTargets(port) {
    const targets = await CDP.List({ host: "127.0.0.1", port });
    return targets.filter((target) => target.type === "page" && target.url.startsWith("kestrelon://localhost/"));
}

async function connectPage(port, file) {
    const target = await waitFor(`the page ${file}`, async () =>
        (await pageTargets(port)).find((candidate) => candidate.url === `kestrelon://localhost/${file}`));
    const client = await CDP({ host: "127.0.0.1", port, target });
    await client.Runtime.enable();
    await client.Page.enable();
    return client;
}

// DevTools lets its own expressions evaluate text even where the page's policy forbids it; ours
// run under the page's rules.
async function evaluate(client, expression) {
    const { result, exceptionDetails } = await client.Runtime.evaluate({
        expression, awaitPromise: true, returnByValue: true, allowUnsafeEvalBlockedByCSP: false,
    });
    if (exceptionDetails) {
        throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
}

// Shows a section of the settings page as a click on its button does. The page loads when its
// window is first shown, and the window's own switch to General runs once that load has finished,
// which may come after a click made as soon as the buttons exist: so click until the section has
// stayed for two looks in a row.
async function showSettingsSection(settings, key) {
    await waitFor(`the settings section ${key}`, () => evaluate(settings, `(() => {
        const section = document.getElementById(${JSON.stringify(`section-${key}`)});
        if (document.body.dataset.ready === "true" && section && !section.hidden) {
            window.shownSectionLooks = (window.shownSectionLooks || 0) + 1;
            return window.shownSectionLooks >= 2;
        }
        window.shownSectionLooks = 0;
        document.querySelector(${JSON.stringify(`.nav-button[data-section="${key}"]`)})?.click();
        return false;
    })()`), 60000, 250);
}

// Resolves to {ok, value}: the command's result or the text its promise was rejected with.
function invoke(client, name, args) {
    const call = `window.kestrelon.invoke(${JSON.stringify(name)}${args === undefined ? "" : `, ${JSON.stringify(args)}`})`;
    return evaluate(client, `${call}.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }))`);
}

async function visibility(client) {
    return evaluate(client, "document.visibilityState");
}

async function screenshot(client, name) {
    fs.mkdirSync(screenshotFolder, { recursive: true });
    const { data } = await client.Page.captureScreenshot({ format: "png" });
    const file = path.join(screenshotFolder, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(data, "base64"));
    step(`screenshot ${file}`);
}

// The tray page's first render ends its connecting view, after the engine answered.
async function trayRendered(tray, timeoutMs = 90000) {
    await waitFor("the tray page's first render", async () =>
        !(await evaluate(tray, "document.getElementById('tray-popover').classList.contains('connecting')")), timeoutMs);
}

function windowGeometry(display, id) {
    const text = x(display, "xdotool", ["getwindowgeometry", "--shell", id]);
    const values = Object.fromEntries(text.trim().split("\n").map((line) => line.split("=")));
    return { x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

function visibleWindows(display, args) {
    try {
        return x(display, "xdotool", ["search", "--onlyvisible", ...args]).trim().split("\n").filter(Boolean);
    } catch {
        return [];  // xdotool answers 1 when nothing matches
    }
}

// ---- The token-history window resized by its corner, under a real window manager ----

// Openbox carries out the system moves and resizes the program asks for (Xvfb alone has no window
// manager to do so), and honours the window's minimum size while it resizes.
async function startWindowManager(display) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "kestrelon-openbox-"));
    start("openbox", ["--sm-disable"], { env: { ...process.env, DISPLAY: display, HOME: home } });
    await waitFor("openbox to manage the display", () =>
        /window id #/.test(x(display, "xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])), 20000);
}

// A person's drag with the left button: press at `from`, move to `to` in a few steps, release.
async function drag(display, from, to) {
    x(display, "xdotool", ["mousemove", String(from.x), String(from.y)]);
    await sleep(300);
    x(display, "xdotool", ["mousedown", "1"]);
    await sleep(500);
    for (let i = 1; i <= 5; i++) {
        x(display, "xdotool", ["mousemove", String(Math.round(from.x + ((to.x - from.x) * i) / 5)),
            String(Math.round(from.y + ((to.y - from.y) * i) / 5))]);
        await sleep(100);
    }
    await sleep(300);
    x(display, "xdotool", ["mouseup", "1"]);
}

async function historyResize(executable) {
    const display = await displayWithTray();
    await startWindowManager(display);
    await startTray(display);
    const user = temporaryUser();
    const port = await freePort();
    step("start the tray program under openbox and open Token History");
    const app = start(executable, [], { env: user.env(display, { KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port) }) });
    const tray = await connectPage(port, "tray.html");
    await trayRendered(tray);
    assert.deepEqual(await invoke(tray, "show_token_history", {}), { ok: true, value: null });
    const history = await connectPage(port, "history.html");
    await waitFor("the token history window", async () => (await visibility(history)) === "visible");
    await waitFor("the token history load", async () =>
        evaluate(history, "document.getElementById('history-loading').hidden"));
    const id = await waitFor("the history window on the display", () =>
        visibleWindows(display, ["--name", "^Token History$"])[0]);
    const settled = async (what, test) => {
        let box;
        return waitFor(what, () => {
            box = windowGeometry(display, id);
            return test(box) ? box : null;
        }, 10000).catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(box)}`); });
    };
    // Sized for the monitor at start-up; read once it stands still.
    let previous = null;
    const opened = await settled("the history window to stand still", (box) => {
        const still = previous !== null && JSON.stringify(previous) === JSON.stringify(box);
        previous = box;
        return still && box.width >= 760 && box.height >= 420;
    });

    step("no compositing manager runs: the page's surface fills the window, corners included");
    assert.equal(await evaluate(history, "document.documentElement.dataset.windowSurface"), "opaque");
    assert.equal(await evaluate(history,
        "getComputedStyle(document.getElementById('history-window')).borderTopLeftRadius"), "0px");
    assert.equal(await evaluate(tray, "document.documentElement.dataset.windowSurface"), "opaque");
    assert.equal(await evaluate(tray,
        "getComputedStyle(document.getElementById('tray-popover')).borderBottomRightRadius"), "0px");

    step("drag the bottom-right corner outward: the window grows with the pointer");
    const corner = (box) => ({ x: box.x + box.width - 2, y: box.y + box.height - 2 });
    // On a loaded machine a press can reach the window before it takes pointer input again after
    // the last change; a drag that moved nothing is made once more, from the same place.
    const dragUntil = async (what, from, to, test) => {
        for (let attempt = 1; ; ++attempt) {
            await drag(display, from, to);
            try {
                return await settled(what, test);
            } catch (error) {
                if (attempt === 3) {
                    throw error;
                }
                await sleep(1000);
            }
        }
    };
    // The grown corner must stay clear of the tray host in the screen's bottom-right corner, where
    // the next drag starts.
    const grow = {
        x: Math.min(150, SCREEN.width - 64 - 20 - corner(opened).x),
        y: Math.min(90, SCREEN.height - TRAY_HEIGHT - 20 - corner(opened).y),
    };
    assert.ok(grow.x >= 20 && grow.y >= 20, JSON.stringify({ opened, grow }));
    const grown = await dragUntil("the window to grow", corner(opened),
        { x: corner(opened).x + grow.x, y: corner(opened).y + grow.y },
        (box) => box.width > opened.width && box.height > opened.height);
    assert.equal(grown.x, opened.x, JSON.stringify({ opened, grown }));
    assert.equal(grown.y, opened.y, JSON.stringify({ opened, grown }));
    assert.ok(Math.abs(grown.width - (opened.width + grow.x)) <= 4, JSON.stringify({ opened, grown }));
    assert.ok(Math.abs(grown.height - (opened.height + grow.y)) <= 4, JSON.stringify({ opened, grown }));
    // The page follows the window's new size.
    await waitFor("the page at the new size", async () =>
        (await evaluate(history, "[innerWidth, innerHeight].join('x')")) === `${grown.width}x${grown.height}`, 10000);
    await sleep(300);
    await screenshot(history, "token-history-resized");

    step("drag it far inward: it stops at its minimum, 760 x 420");
    const smallest = await dragUntil("the window at its minimum", corner(grown), { x: grown.x + 200, y: grown.y + 150 },
        (box) => box.width === 760 && box.height === 420);
    assert.equal(smallest.x, opened.x, JSON.stringify({ opened, smallest }));
    await waitFor("the page at the minimum size", async () =>
        (await evaluate(history, "[innerWidth, innerHeight].join('x')")) === "760x420", 10000);
    await screenshot(history, "token-history-minimum");

    step("the header still moves the window");
    const title = await evaluate(history, `(() => {
        const box = document.querySelector("#history-header .window-title").getBoundingClientRect();
        return { x: Math.round(box.right + 8), y: Math.round(box.top + box.height / 2) };
    })()`);
    const grip = { x: smallest.x + title.x, y: smallest.y + title.y };
    await drag(display, grip, { x: grip.x - 120, y: grip.y - 60 });
    const moved = await settled("the window to move", (box) => box.x !== smallest.x || box.y !== smallest.y);
    assert.deepEqual({ dx: moved.x - smallest.x, dy: moved.y - smallest.y, width: moved.width, height: moved.height },
        { dx: -120, dy: -60, width: 760, height: 420 });

    step("quit");
    const quit = await invoke(tray, "quit_app").catch((error) => ({ ok: true, value: null, closed: error.message }));
    assert.equal(quit.ok, true, JSON.stringify(quit));
    await Promise.all([tray, history].map((client) => client.close().catch(() => {})));
    assert.deepEqual(await exitOf(app, 30000), { code: 0, signal: null }, app.output);
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

async function flow(executable) {
    const display = await displayWithTray();
    await startTray(display);
    const user = temporaryUser();
    const port = await freePort();
    const env = user.env(display, { KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port) });

    // A socket file left by a killed run: the lock holder replaces it, so second starts still reach it.
    fs.mkdirSync(path.dirname(user.socketFile), { mode: 0o700 });
    fs.writeFileSync(user.socketFile, "");

    step("start the tray program");
    const first = start(executable, [], { env });
    const tray = await connectPage(port, "tray.html");
    await trayRendered(tray);
    // The tray and hidden main pages load at start; settings and token history when first shown.
    assert.deepEqual((await pageTargets(port)).map((target) => target.url).sort(),
        ["index.html", "tray.html"].map((file) => `kestrelon://localhost/${file}`));
    assert.equal(await visibility(tray), "hidden", "every window starts hidden");
    assert.ok(listeningPorts(first.pid).includes(port), "the test build opens DevTools on the asked port");

    step("the page reaches the native side and the engine");
    // Codex is on the PATH but signed out in this home: its card still shows, with the warning.
    const cards = await evaluate(tray, "[...document.querySelectorAll('.agent-card')].map((card) => card.dataset.provider)");
    assert.ok(cards.includes("codex"), JSON.stringify({ cards, text: await evaluate(tray, "document.body.innerText") }));
    const listed = await invoke(tray, "engine_request", { method: "providers.list" });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.ok(listed.value.providers.some((provider) => provider.id === "codex"), JSON.stringify(listed.value));

    step("click the tray icon: the panel opens beside it");
    const icon = await waitFor("the tray icon", () => visibleWindows(display, ["--class", "Kestrelon"])[0]);
    const iconBox = windowGeometry(display, icon);
    const click = { x: iconBox.x + Math.floor(iconBox.width / 2), y: iconBox.y + Math.floor(iconBox.height / 2) };
    x(display, "xdotool", ["mousemove", String(click.x), String(click.y), "click", "1"]);
    await waitFor("the panel to show", async () => (await visibility(tray)) === "visible");
    const panelWindow = await waitFor("the panel window", () => visibleWindows(display, ["--name", "^Kestrelon$"])
        .find((id) => id !== icon));
    // The page asks for the height of its content, within 238..640.
    const contentHeight = await evaluate(tray, "Math.ceil(document.getElementById('tray-popover').getBoundingClientRect().height)");
    const panelHeight = Math.min(640, Math.max(238, contentHeight));
    let lastBox;
    const panel = await waitFor("the panel to be sized and placed", () => {
        lastBox = windowGeometry(display, panelWindow);
        return lastBox.height === panelHeight && lastBox.y + lastBox.height === SCREEN.height - TRAY_HEIGHT - 10
            ? lastBox : null;
    }, 10000).catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify({ lastBox, panelHeight, click, iconBox })}`);
    });
    // The click is near the bottom edge: the panel stands above the tray, 10 pixels inside the work
    // area, pushed left from the click until it fits.
    assert.equal(panel.x + panel.width, SCREEN.width - 10, JSON.stringify({ panel, click }));
    assert.equal(panel.width, 406);

    await screenshot(tray, "tray-panel");

    step("a second click closes it");
    await sleep(400);
    x(display, "xdotool", ["mousemove", String(click.x), String(click.y), "click", "1"]);
    await waitFor("the panel to hide", async () => (await visibility(tray)) === "hidden");

    step("the page policy and the scheme refuse what they must");
    assert.equal(await evaluate(tray, "(() => { try { eval('1'); return 'ran'; } catch (e) { return 'refused'; } })()"),
        "refused");
    assert.equal(await evaluate(tray, `(() => {
        const script = document.createElement("script");
        script.textContent = "window.inlineRan = true";
        document.head.append(script);
        return window.inlineRan ? "ran" : "refused";
    })()`), "refused");
    assert.equal(await evaluate(tray, `(() => {
        document.body.style.outline = "1px solid red";
        return document.body.style.outline ? "styled" : "refused";
    })()`), "styled");
    assert.equal(await evaluate(tray, "fetch('https://example.invalid/').then(() => 'fetched', () => 'refused')"),
        "refused");
    // This engine version offers fetch() to http(s) only; the pages' own requests go through XHR.
    const load = (url) => `new Promise((resolve) => {
        const request = new XMLHttpRequest();
        try {
            request.open("GET", ${JSON.stringify(url)});
        } catch {
            resolve("refused");
            return;
        }
        request.onload = () => resolve(request.status + " " + request.responseText.length);
        request.onerror = () => resolve("refused");
        request.send();
    })`;
    assert.match(await evaluate(tray, load("./tray.js")), /^200 [1-9]/);
    for (const probe of ["/%2e%2e%2ftray.js", "/tray.js%00", "/..%5ctray.js", "/missing.js",
        "kestrelon://elsewhere/tray.js"]) {
        assert.equal(await evaluate(tray, load(probe)), "refused", probe);
    }

    // A page of ours never goes elsewhere, so no other site ever holds the bridge.
    await evaluate(tray, "location.assign('https://example.invalid/'), true");
    await sleep(1000);
    assert.equal(await evaluate(tray, "location.href"), "kestrelon://localhost/tray.html");

    step("window commands");
    assert.deepEqual(await invoke(tray, "show_settings"), { ok: true, value: null });
    const settings = await connectPage(port, "settings.html");
    await waitFor("the settings window", async () => (await visibility(settings)) === "visible");
    await screenshot(settings, "settings");

    step("About in a build without an update host: not available, never a failed update");
    assert.deepEqual(await invoke(settings, "app_update_check", { force: true }),
        { ok: false, value: "app_update_check is not available in this build yet." });
    await showSettingsSection(settings, "about");
    const about = await waitFor("About's neutral update state", async () => {
        const seen = await aboutSection(settings);
        return seen.badge === "Not available in this build" ? seen : null;
    }, 20000);
    assert.deepEqual({ ...about, version: "" }, { version: "", badge: "Not available in this build", latest: "",
        button: "" });
    await screenshot(settings, "settings-about-not-available");
    assert.deepEqual(await invoke(tray, "show_token_history", {}), { ok: true, value: null });
    const history = await connectPage(port, "history.html");
    await waitFor("the token history window", async () => (await visibility(history)) === "visible");
    // The window loads Codex's history on opening; the engine logs what that read brings, so the
    // load ends before the log is compared below.
    await waitFor("the token history load", async () =>
        evaluate(history, "document.getElementById('history-loading').hidden"));
    await screenshot(history, "token-history");
    assert.deepEqual(await invoke(history, "hide_auxiliary_window", { label: "settings" }), { ok: true, value: null });
    await waitFor("the settings window to hide", async () => (await visibility(settings)) === "hidden");
    assert.deepEqual(await invoke(history, "hide_auxiliary_window", { label: "main" }),
        { ok: false, value: "Only auxiliary Kestrelon windows may be hidden." });
    assert.deepEqual(await invoke(history, "Quit_app"), { ok: false, value: "Command Quit_app not found" });
    assert.deepEqual(await invoke(history, "hide_auxiliary_window", { label: "token-history" }), { ok: true, value: null });
    await waitFor("the token history window to hide", async () => (await visibility(history)) === "hidden");

    step("a second start shows the first one's panel and ends");
    const logBefore = fs.readFileSync(user.logFile, "utf8");
    const second = start(executable, [], { env: user.env(display) });
    const secondExit = await exitOf(second, 30000);
    assert.deepEqual(secondExit, { code: 0, signal: null }, second.output);
    await waitFor("the panel after the second start", async () => (await visibility(tray)) === "visible", 10000);
    assert.equal(fs.readFileSync(user.logFile, "utf8"), logBefore, "the second start writes no log line");

    // The start entry names the program's own version, the one About shows.
    const version = (await invoke(tray, "desktop_app_info")).value.version;
    assert.match(version, /^\d+\.\d+\.\d+/);

    step("quit");
    // The reply is sent before the loop ends, but the process may be gone before it crosses DevTools.
    const quit = await invoke(tray, "quit_app").catch((error) => ({ ok: true, value: null, closed: error.message }));
    assert.equal(quit.ok, true, JSON.stringify(quit));
    assert.equal(quit.value, null);
    await Promise.all([tray, settings, history].map((client) => client.close().catch(() => {})));
    assert.deepEqual(await exitOf(first, 30000), { code: 0, signal: null }, first.output);
    const log = fs.readFileSync(user.logFile, "utf8");
    assert.ok(log.includes(`level=INFO category=app message="Kestrelon desktop starting" platform="linux" version="${version}"\n`),
        log);
    assert.match(log, /message="Launch at login enabled by default"/);
    assert.ok(fs.existsSync(path.join(user.folders.config, "autostart", "com.brivel.kestrelon.desktop")));
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

async function releasePort(executable) {
    const display = await displayWithTray();
    const user = temporaryUser();
    const ports = await Promise.all([freePort(), freePort(), freePort(), freePort()]);
    const app = start(executable, [`--remote-debugging-port=${ports[0]}`], {
        env: user.env(display, {
            QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${ports[1]}`,
            QTWEBENGINE_CHROMIUM_FLAGS: `--remote-debugging-port=${ports[2]}`,
            KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(ports[3]),
        }),
    });
    // The instance socket is set up after the windows and their pages are made.
    await waitFor("the program to be ready", () => fs.existsSync(user.socketFile), 60000);
    await sleep(3000);
    assert.equal(app.exitCode, null, app.output);
    assert.deepEqual(listeningPorts(app.pid), [], "no listening socket at all");
    for (const port of ports) {
        const answered = await new Promise((resolve) => {
            const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
            socket.on("error", () => resolve(false));
        });
        assert.equal(answered, false, `port ${port}`);
    }
    app.kill("SIGTERM");
    await exitOf(app, 20000);
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// ---- Codex signed in against a loopback stand-in of its backend ----

const FAKE_ACCOUNT = "acct-e2e";

function base64url(text) {
    return Buffer.from(text).toString("base64url");
}

// A ChatGPT sign-in that Codex accepts without asking anyone: an unsigned token that expires in 2100.
function unsignedToken() {
    const claims = {
        sub: "user-e2e",
        email: "e2e@example.invalid",
        exp: 4102444800,
        "https://api.openai.com/auth": { chatgpt_account_id: FAKE_ACCOUNT, chatgpt_user_id: "user-e2e",
            chatgpt_plan_type: "plus" },
    };
    return `${base64url(JSON.stringify({ alg: "none", typ: "JWT" }))}.${base64url(JSON.stringify(claims))}.signature`;
}

// The usage endpoint Codex's app-server reads its rate limits from: 12 % of the 5-hour window and
// 30 % of the week used, so the card shows 88 % and 70 % left. Everything else is not found.
async function fakeCodexBackend() {
    const requests = [];
    const server = http.createServer((request, response) => {
        const target = request.url.split("?")[0];
        requests.push(target);
        if (target === "/backend-api/wham/usage") {
            const now = Math.floor(Date.now() / 1000);
            const window = (used, length, resetAfter) => ({ used_percent: used, limit_window_seconds: length,
                reset_after_seconds: resetAfter, reset_at: now + resetAfter });
            response.writeHead(200, { "Content-Type": "application/json" });
            response.end(JSON.stringify({ plan_type: "plus", rate_limit: { allowed: true, limit_reached: false,
                primary_window: window(12, 18000, 3600), secondary_window: window(30, 604800, 86400) } }));
            return;
        }
        response.writeHead(404);
        response.end();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

function signedInCodexHome(user, backendUrl) {
    const home = path.join(user.folders.home, ".codex-e2e");
    fs.mkdirSync(home, { mode: 0o700 });
    const token = unsignedToken();
    fs.writeFileSync(path.join(home, "auth.json"), JSON.stringify({
        OPENAI_API_KEY: null,
        tokens: { id_token: token, access_token: token, refresh_token: "e2e-refresh-token", account_id: FAKE_ACCOUNT },
        last_refresh: "2099-01-01T00:00:00Z",
    }));
    fs.writeFileSync(path.join(home, "config.toml"), `chatgpt_base_url = "${backendUrl}/backend-api/"\n`);
    return home;
}

// Connects to the tray page, collecting its uncaught exceptions and console errors from the start
// (the inspector replays what the page logged before we came), and records every tray indicator
// update the page sends, through a breakpoint that never pauses.
async function watchTrayPage(port) {
    const target = await waitFor("the page tray.html", async () =>
        (await pageTargets(port)).find((candidate) => candidate.url === "kestrelon://localhost/tray.html"));
    const client = await CDP({ host: "127.0.0.1", port, target });
    const scriptErrors = [];
    client.Runtime.exceptionThrown(({ exceptionDetails }) =>
        scriptErrors.push(exceptionDetails.exception?.description ?? exceptionDetails.text));
    client.Runtime.consoleAPICalled(({ type, args }) => {
        if (type === "error" || type === "assert") {
            scriptErrors.push(args.map((arg) => arg.value ?? arg.description).join(" "));
        }
    });
    const scripts = [];
    client.Debugger.scriptParsed((script) => scripts.push(script));
    await client.Runtime.enable();
    await client.Page.enable();
    await client.Debugger.enable();
    const badge = await waitFor("badge.js", () => scripts.find((script) => script.url.endsWith("/badge.js")), 10000);
    const { scriptSource } = await client.Debugger.getScriptSource({ scriptId: badge.scriptId });
    const lines = scriptSource.split("\n");
    const lineNumber = lines.findIndex((line) => line.includes('invoke("update_tray_indicator"'));
    assert.ok(lineNumber >= 0, "badge.js sends update_tray_indicator");
    const columnNumber = lines[lineNumber].indexOf("invoke(");
    // The fill colour at (3, 32): inside the badge's rounded square (drawn from x = 2) and in the
    // 2 px band that the text never enters, whatever size it was fitted to.
    // A condition that throws counts as false, so a renamed variable would record nothing at all:
    // it is recorded as a fault instead.
    const record = `(window.__trayIndicatorUpdates || (window.__trayIndicatorUpdates = [])).push(
        typeof update === "undefined" ? { fault: "badge.js has no 'update' where it sends" } : {
        at: Date.now(), tooltip: update.tooltip, badgeBytes: update.badge ? update.badge.rgba.length : null,
        fill: update.badge ? update.badge.rgba.slice((32 * 64 + 3) * 4, (32 * 64 + 3) * 4 + 4).join() : null,
    }) && false`;
    await client.Debugger.setBreakpoint({ location: { scriptId: badge.scriptId, lineNumber, columnNumber },
        condition: record });
    const updates = async () => {
        const recorded = await evaluate(client, "window.__trayIndicatorUpdates || []");
        const fault = recorded.find((update) => update.fault);
        if (fault) {
            throw new Error(fault.fault);
        }
        return recorded;
    };
    return { client, scriptErrors, updates, port };
}

async function startWithSignedInCodex(executable) {
    const display = await displayWithTray();
    await startTray(display);
    const user = temporaryUser();
    const backend = await fakeCodexBackend();
    const codexHome = signedInCodexHome(user, backend.url);
    const port = await freePort();
    step("start the tray program with Codex signed in against the loopback backend");
    const app = start(executable, [], { env: user.env(display, {
        KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port), CODEX_HOME: codexHome,
    }) });
    const tray = await watchTrayPage(port);
    await trayRendered(tray.client);
    return { app, display, user, backend, tray };
}

const CODEX_TOOLTIP = "Kestrelon\nCodex · 5h · 88%\nCodex · W · 70%";

async function codexCard(executable) {
    const { app, display, user, backend, tray } = await startWithSignedInCodex(executable);
    const card = await waitFor("a Codex card with quota tiles", async () => {
        const seen = await evaluate(tray.client, `(() => {
            const card = document.querySelector('.agent-card[data-provider="codex"]');
            return card && {
                name: card.querySelector(".agent-name")?.textContent,
                tiles: [...card.querySelectorAll(".metric")].map((tile) => [
                    tile.querySelector(".metric-title")?.textContent, tile.querySelector(".metric-value")?.textContent]),
            };
        })()`);
        return seen && seen.tiles.some(([, value]) => value === "88%") ? seen : null;
    }, 90000);
    assert.equal(card.name, "Codex");
    assert.deepEqual(card.tiles.slice(0, 2), [["5 hour quota", "88%"], ["Weekly quota", "70%"]], JSON.stringify(card));
    assert.ok(backend.requests.includes("/backend-api/wham/usage"), JSON.stringify(backend.requests));

    step("the tray indicator lists the Codex windows and the badge rotates between them");
    const updates = await waitFor("two badge frames", async () => {
        const sent = (await tray.updates()).filter((update) => update.tooltip === CODEX_TOOLTIP);
        return new Set(sent.map((update) => update.fill)).size >= 2 ? sent : null;
    }, 30000);
    assert.ok(updates.every((update) => update.badgeBytes === 16384), JSON.stringify(updates));
    // The badge's face ships in the module and loads in the shell's own web engine, so the digits
    // are drawn in it and not in whatever font the machine has.
    assert.equal(await evaluate(tray.client, "window.KestrelonBadge.faceReady"), true, "the badge's face loads");
    assert.equal(await evaluate(tray.client, "document.fonts.check('bold 28px \"Kestrelon Badge\"')"), true);
    // The shell takes the same update (the page ignores the answers of its own sends).
    assert.deepEqual(await invoke(tray.client, "update_tray_indicator", { tooltip: CODEX_TOOLTIP, badge: null, title: null }),
        { ok: true, value: null });

    step("open the panel");
    const icon = await waitFor("the tray icon", () => visibleWindows(display, ["--class", "Kestrelon"])[0]);
    const iconBox = windowGeometry(display, icon);
    x(display, "xdotool", ["mousemove", String(iconBox.x + Math.floor(iconBox.width / 2)),
        String(iconBox.y + Math.floor(iconBox.height / 2)), "click", "1"]);
    await waitFor("the panel to show", async () => (await visibility(tray.client)) === "visible");
    await sleep(1500);
    await screenshot(tray.client, "tray-codex-card");
    assert.deepEqual(tray.scriptErrors, [], "no page script error");
    await tray.client.close().catch(() => {});
    app.kill("SIGTERM");
    await exitOf(app, 30000);
    backend.close();
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// The processes that run the program at `file` (a zombie has no program left to read).
function processesRunning(file) {
    return fs.readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
        try {
            return fs.readlinkSync(`/proc/${pid}/exe`) === file;
        } catch {
            return false;
        }
    });
}

// A Codex that never answers "--version" holds up neither the tray icon nor the pages: both are up
// while the start's discovery still waits for it, the panel says meanwhile that it is connecting,
// and its first refresh answers once the probe has given that Codex up (3 seconds). An npm that
// never answers "prefix -g" (given up after 3 seconds too) comes first, so the start's discovery
// takes 6 seconds: a machine whose first web-engine start is slow still shows the icon well within.
async function hangingCodex(executable, sleeper) {
    const display = await displayWithTray();
    await startTray(display);
    const user = temporaryUser();
    const port = await freePort();
    const hanging = path.join(user.root, "hanging");
    const codex = path.join(hanging, "codex");
    const npm = path.join(hanging, "npm");
    fs.mkdirSync(hanging);
    for (const file of [codex, npm]) {
        fs.copyFileSync(sleeper, file);
        fs.chmodSync(file, 0o755);
    }
    const base = user.env(display);
    const env = user.env(display, {
        PATH: `${hanging}:${base.PATH}`,
        KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port),
        CODEX_BINARY: codex,
    });

    step("start the tray program with an npm and a Codex that never answer");
    // Every engine call that lists the agents asks again once the engine is built, so only the first
    // npm and the first Codex seen are the start's own.
    const first = {};
    const watch = setInterval(() => {
        for (const [name, file] of [["npm", npm], ["codex", codex]]) {
            if (!first[name])
                first[name] = processesRunning(file)[0];
        }
    }, 20);
    const app = start(executable, [], { env });
    try {
        await waitFor("the start to ask that npm", () => first.npm, 20000, 20);
        const tray = await connectPage(port, "tray.html");
        await waitFor("the tray page to load", async () => (await evaluate(tray, "document.readyState")) === "complete");
        await waitFor("the tray icon", () => visibleWindows(display, ["--class", "Kestrelon"])[0]);
        const stillAsking = [first.npm, first.codex].filter(Boolean).some((pid) => fs.existsSync(`/proc/${pid}`));
        assert.ok(stillAsking, "the tray icon and the tray page are up while the start's discovery still waits");
        assert.equal(await evaluate(tray, "document.getElementById('tray-popover').classList.contains('connecting')"), true);
        assert.equal(await evaluate(tray, "document.querySelector('.connecting-text').textContent"), "Connecting to agents");

        step("the first refresh answers once the probe has given that Codex up");
        await trayRendered(tray);
        const log = fs.readFileSync(user.logFile, "utf8");
        assert.ok(log.includes("--version timed out (maximum 3 seconds per candidate)"), log);
        await tray.close().catch(() => {});
    } finally {
        clearInterval(watch);
    }
    app.kill("SIGTERM");
    await exitOf(app, 30000);
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// Settings and token history load their pages when they are first shown. A first click on the
// panel's buttons must still open each window with its page drawn: the settings' General section at
// once, and the history either loading or settled, never a blank window, and settled within the time
// its read takes.
async function firstOpen(executable) {
    const { app, display, user, backend, tray } = await startWithSignedInCodex(executable);
    assert.deepEqual((await pageTargets(tray.port)).map((target) => target.url).sort(),
        ["index.html", "tray.html"].map((file) => `kestrelon://localhost/${file}`));
    await waitFor("a Codex card", () =>
        evaluate(tray.client, "!!document.querySelector('.agent-card[data-provider=\"codex\"]')"), 90000);

    step("open the panel and click its settings button");
    const icon = await waitFor("the tray icon", () => visibleWindows(display, ["--class", "Kestrelon"])[0]);
    const iconBox = windowGeometry(display, icon);
    x(display, "xdotool", ["mousemove", String(iconBox.x + Math.floor(iconBox.width / 2)),
        String(iconBox.y + Math.floor(iconBox.height / 2)), "click", "1"]);
    await waitFor("the panel to show", async () => (await visibility(tray.client)) === "visible");
    const clickedSettings = Date.now();
    await evaluate(tray.client, "document.getElementById('open-settings').click(), true");
    const settings = await connectPage(tray.port, "settings.html");
    await waitFor("the settings window", async () => (await visibility(settings)) === "visible", 10000);
    const general = await waitFor("the General section drawn", async () => {
        const seen = await evaluate(settings, `(() => {
            const section = document.getElementById("section-general");
            return {
                shown: section.getClientRects().length > 0,
                heading: section.querySelector("h2").textContent,
                launch: document.getElementById("launch-description").textContent,
            };
        })()`);
        return seen.shown && seen.launch ? seen : null;
    }, 10000);
    assert.equal(general.heading, "General");
    const settingsMs = Date.now() - clickedSettings;
    await screenshot(settings, "settings-first-open");

    step("ask for the Codex token history as the card's history tile does");
    // This stand-in backend answers no daily tokens, so the card draws no history tile; the command
    // is the one its click sends.
    const clickedHistory = Date.now();
    assert.deepEqual(await invoke(tray.client, "show_token_history", { providerId: "codex", instanceId: "default" }),
        { ok: true, value: null });
    const history = await connectPage(tray.port, "history.html");
    await waitFor("the token history window", async () => (await visibility(history)) === "visible", 10000);
    const areas = `["loading", "empty", "error", "content"].filter((area) =>
        !document.getElementById("history-" + area).hidden)`;
    const first = await evaluate(history, areas);
    assert.equal(first.length, 1, `one state of the history shows from the first look: ${JSON.stringify(first)}`);
    const settled = await waitFor("the history settled", async () => {
        const shown = await evaluate(history, areas);
        return shown.length === 1 && shown[0] !== "loading" ? shown[0] : null;
    }, 30000);
    assert.ok(["empty", "content"].includes(settled), settled);
    // The header names the signed-in account's type, so the read reached the engine.
    assert.equal(await evaluate(history, "document.getElementById('history-account-type').textContent"), "ChatGPT");
    const historyMs = Date.now() - clickedHistory;
    await screenshot(history, "token-history-first-open");
    console.log(`settings drawn ${settingsMs} ms after the click; history settled (${settled}) after ${historyMs} ms`);

    assert.deepEqual(tray.scriptErrors, [], "no page script error");
    await Promise.all([tray.client, settings, history].map((client) => client.close().catch(() => {})));
    app.kill("SIGTERM");
    await exitOf(app, 30000);
    backend.close();
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

async function badgeRotation(executable, minutesHidden) {
    const { app, user, backend, tray } = await startWithSignedInCodex(executable);
    await waitFor("the Codex tooltip", async () =>
        (await tray.updates()).some((update) => update.tooltip === CODEX_TOOLTIP), 90000);
    step(`leave the panel hidden for ${minutesHidden} minutes`);
    const hiddenSince = Date.now();
    while (Date.now() - hiddenSince < minutesHidden * 60000) {
        assert.equal(await visibility(tray.client), "hidden");
        await sleep(30000);
    }
    const from = (await tray.updates()).length;
    await sleep(21000);
    const late = (await tray.updates()).slice(from);
    const gaps = late.slice(1).map((update, i) => update.at - late[i].at);
    step(`badge updates in 21 s after ${minutesHidden} minutes hidden: ${late.length}, gaps ${gaps.join(", ")} ms`);
    assert.ok(late.length >= 3, JSON.stringify(late));
    // A refresh resends at once, so a gap may be shorter; none may be much longer than a step.
    assert.ok(gaps.every((gap) => gap <= 6500), JSON.stringify(gaps));
    assert.ok(late.slice(1).some((update, i) => update.fill !== late[i].fill), "the frames alternate");
    assert.deepEqual(tray.scriptErrors, [], "no page script error");
    await tray.client.close().catch(() => {});
    app.kill("SIGTERM");
    await exitOf(app, 30000);
    backend.close();
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// ---- Self-update from a loopback release server ----

const REPOSITORY = path.resolve(__dirname, "..", "..", "..", "..");

function run(program, args, options = {}) {
    return childProcess.execFileSync(program, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...options });
}

// A throwaway CA and a certificate it signed for 127.0.0.1, made for this run only.
function throwawayTls(folder) {
    const file = (name) => path.join(folder, name);
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    run("openssl", ["req", "-x509", ...ec, "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2",
        "-subj", "/CN=Kestrelon e2e CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
    run("openssl", ["req", ...ec, "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1"]);
    fs.writeFileSync(file("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
        + "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    run("openssl", ["x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
        "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile", file("server.ext")]);
    return { caFile: file("ca.pem"), key: fs.readFileSync(file("server.key")), cert: fs.readFileSync(file("server.pem")) };
}

// The manifest and the package. The package goes out in parts with short pauses, so the page has
// downloads to show.
async function releaseServer(tls, manifest, packageBytes) {
    const requests = [];
    const server = https.createServer({ key: tls.key, cert: tls.cert }, async (request, response) => {
        requests.push(request.url);
        if (request.url === "/latest.json") {
            response.writeHead(200, { "Content-Type": "application/json" });
            response.end(JSON.stringify(manifest()));
            return;
        }
        if (request.url === "/kestrelon-0.1.30.tar.gz") {
            response.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": packageBytes.length });
            const part = Math.ceil(packageBytes.length / 40);
            for (let at = 0; at < packageBytes.length && !response.destroyed; at += part) {
                response.write(packageBytes.subarray(at, at + part));
                await sleep(50);
            }
            response.end();
            return;
        }
        response.writeHead(404);
        response.end();
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { url: `https://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

async function openAbout(tray, port) {
    assert.deepEqual(await invoke(tray, "show_settings"), { ok: true, value: null });
    const settings = await connectPage(port, "settings.html");
    await waitFor("the settings window", async () => (await visibility(settings)) === "visible");
    await showSettingsSection(settings, "about");
    return settings;
}

function aboutSection(settings) {
    return evaluate(settings, `({
        version: document.getElementById("app-version").textContent,
        badge: document.getElementById("update-badge").textContent,
        latest: document.getElementById("latest-version").hidden ? "" : document.getElementById("latest-version").textContent,
        button: document.getElementById("update-button").hidden ? "" : document.getElementById("update-button").textContent,
    })`);
}

async function selfUpdate(build) {
    const user = temporaryUser();
    const work = path.join(user.root, "release");
    fs.mkdirSync(work);
    const file = (name) => path.join(work, name);

    step("package both versions, sign the next one with a throwaway key, install the first");
    const packageEnv = { ...process.env, KESTRELON_PACKAGE_TEST_HOOKS: "1" };
    run("bash", [path.join(REPOSITORY, "scripts", "package.sh"), build, file("kestrelon-0.1.29.tar.gz"), "kestrelon"],
        { env: packageEnv });
    run("bash", [path.join(REPOSITORY, "scripts", "package.sh"), build, file("kestrelon-0.1.30.tar.gz"), "kestrelon-next"],
        { env: packageEnv });
    run("minisign", ["-G", "-W", "-p", file("k.pub"), "-s", file("k.key")]);
    run("minisign", ["-S", "-s", file("k.key"), "-m", file("kestrelon-0.1.30.tar.gz")]);
    const userEnv = { ...process.env, HOME: user.folders.home, XDG_DATA_HOME: user.folders.data };
    run("bash", [path.join(REPOSITORY, "scripts", "install.sh"), file("kestrelon-0.1.29.tar.gz")], { env: userEnv });
    const root = path.join(user.folders.data, "kestrelon");
    assert.equal(fs.readlinkSync(path.join(root, "current")), "versions/0.1.29");

    const tls = throwawayTls(work);
    const packageBytes = fs.readFileSync(file("kestrelon-0.1.30.tar.gz"));
    let server;
    const manifest = () => {
        const url = `${server.url}/kestrelon-0.1.30.tar.gz`;
        return {
            schemaVersion: 1, version: "0.1.30", buildNumber: "202612180430", publishedAt: "2026-12-18T04:30:00Z",
            notes: "End-to-end release",
            artifacts: { "linux-x86_64": { url, format: "tar.gz",
                sha256: require("node:crypto").createHash("sha256").update(packageBytes).digest("hex") } },
            platforms: { "linux-x86_64": { url,
                signature: fs.readFileSync(file("kestrelon-0.1.30.tar.gz.minisig")).toString("base64") } },
        };
    };
    server = await releaseServer(tls, manifest, packageBytes);

    const display = await displayWithTray();
    await startTray(display);
    const port = await freePort();
    const env = user.env(display, {
        KESTRELON_TEST_REMOTE_DEBUGGING_PORT: String(port),
        KESTRELON_TEST_UPDATE_ENDPOINT: `${server.url}/latest.json`,
        KESTRELON_TEST_UPDATE_PUBLIC_KEY: fs.readFileSync(file("k.pub")).toString("base64"),
        KESTRELON_TEST_UPDATE_CA_FILE: tls.caFile,
    });
    step("start the installed program the way a user does");
    const app = start(path.join(user.folders.home, ".local", "bin", "kestrelon"), [], { env });
    let tray = await connectPage(port, "tray.html");
    await trayRendered(tray);
    assert.deepEqual(await invoke(tray, "desktop_app_info").then((reply) => reply.value.version), "0.1.29");

    step("About offers the next release");
    let settings = await openAbout(tray, port);
    const offered = await waitFor("About to offer 0.1.30", async () => {
        const seen = await aboutSection(settings);
        return seen.badge === "New version available" ? seen : null;
    }, 60000);
    assert.deepEqual(offered, { version: "0.1.29", badge: "New version available", latest: "Latest version: 0.1.30",
        button: "Update" });
    await screenshot(settings, "about-update-available");

    step("Update, confirm, and watch the progress until the program restarts");
    // The confirmation is window.confirm: replaced in the page to accept, keeping what it asked.
    await evaluate(settings, `(() => {
        window.__confirmations = [];
        window.confirm = (text) => { window.__confirmations.push(text); return true; };
        window.__updateStates = [];
        window.kestrelon.listen("app-update-status", (event) => window.__updateStates.push({
            state: event.payload.state, downloaded: event.payload.downloadedBytes, total: event.payload.totalBytes,
            button: document.getElementById("update-button").textContent }));
        document.getElementById("update-button").click();
        return true;
    })()`);
    const seen = { confirmations: [], states: [] };
    // The page goes away with the process's exec; what it recorded is read until then.
    while (true) {
        try {
            const now = await Promise.race([
                evaluate(settings, "({ confirmations: window.__confirmations, states: window.__updateStates })"),
                sleep(5000).then(() => { throw new Error("the page no longer answers"); }),
            ]);
            Object.assign(seen, now);
        } catch {
            break;
        }
        await sleep(50);
        if (app.exitCode !== null || app.signalCode !== null) {
            break;
        }
    }
    assert.deepEqual(seen.confirmations, ["Install Kestrelon update 0.1.30?"]);
    const downloads = seen.states.filter((update) => update.state === "downloading");
    assert.ok(downloads.length >= 2, JSON.stringify(seen.states));
    assert.ok(downloads.some((update) => update.downloaded > 0 && update.downloaded < update.total),
        JSON.stringify(downloads));
    assert.ok(downloads.some((update) => /^Downloading update… \d+%$/.test(update.button)), JSON.stringify(downloads));
    // "installing" lasts a moment and the restart follows at once, so the last poll before the
    // exec may miss it; the restarted program answering 0.1.30 below shows the install happened.
    if (!seen.states.some((update) => update.state === "installing")) {
        console.log("-- (the short installing state fell between two polls)");
    }
    assert.ok(server.requests.includes("/kestrelon-0.1.30.tar.gz"), JSON.stringify(server.requests));
    await Promise.all([tray, settings].map((client) => client.close().catch(() => {})));

    step("the same process, restarted into the new release, answers as 0.1.30");
    tray = await waitFor("the restarted program's tray page", async () => {
        const client = await connectPage(port, "tray.html");
        const info = await invoke(client, "desktop_app_info");
        if (info.ok && info.value.version === "0.1.30") {
            return client;
        }
        await client.close().catch(() => {});
        return null;
    }, 90000, 500);
    assert.equal(app.exitCode, null, app.output);
    assert.equal(fs.readlinkSync(path.join(root, "current")), "versions/0.1.30");
    assert.ok(fs.existsSync(path.join(root, "versions", "0.1.29", "bin", "kestrelon")), "the previous release is kept");
    await trayRendered(tray);
    settings = await openAbout(tray, port);
    const after = await waitFor("About to show 0.1.30", async () => {
        const about = await aboutSection(settings);
        return about.version === "0.1.30" && about.badge === "Up to date" ? about : null;
    }, 60000);
    assert.equal(after.latest, "Latest version: 0.1.30", JSON.stringify(after));
    await screenshot(settings, "about-after-update");

    step("quit");
    const quit = await invoke(tray, "quit_app").catch((error) => ({ ok: true, value: null, closed: error.message }));
    assert.equal(quit.ok, true, JSON.stringify(quit));
    await Promise.all([tray, settings].map((client) => client.close().catch(() => {})));
    assert.deepEqual(await exitOf(app, 30000), { code: 0, signal: null }, app.output);
    server.close();
    fs.rmSync(user.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

function reportFailure(error) {
    stopAll();
    console.error(error);
    for (const child of children) {
        if (child.output) {
            console.error(`--- output of ${child.spawnfile}:\n${child.output}`);
        }
    }
    process.exit(1);
}

module.exports = {
    useNpmPrefix, sleep, waitFor, step, start, exitOf, stopAll, displayWithTray, startTray, freePort, temporaryUser,
    connectPage, evaluate, invoke, visibility, showSettingsSection, reportFailure, x, visibleWindows,
    windowGeometry, run, throwawayTls,
};

if (require.main === module) {
    const [mode, program, prefix, screenshots] = process.argv.slice(2);
    useNpmPrefix(prefix);
    screenshotFolder = screenshots;
    const modes = {
        flow: () => flow(program),
        "release-port": () => releasePort(program),
        "codex-card": () => codexCard(program),
        "badge-rotation": () => badgeRotation(program, Number(screenshots)),
        "self-update": () => selfUpdate(program),
        "history-resize": () => historyResize(program),
        "first-open": () => firstOpen(program),
        "hanging-codex": () => hangingCodex(program, screenshots),
    };
    modes[mode]().then(() => {
        stopAll();
        console.log(`${mode}: passed`);
    }, reportFailure);
}

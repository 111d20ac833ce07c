// The hidden main window's worker: it keeps every agent's snapshots fresh, hands each result to
// Basic collection, watches Codex threads for failed or long tasks and announces them through the
// notification channel. It has nothing to show.
//
// The webhook URL and the signing secret never reach this page: the native side keeps them in the
// protected store, tells us only whether they are set, and adds them itself when it sends a text.
"use strict";

(() => {
    const REFRESH_FLOOR_SECONDS = 30;
    // The main window never has input focus, so its refresh period never goes below the background
    // quota interval and the providers are always told 60 seconds.
    const BACKGROUND_SECONDS = 60;
    const THREAD_LIST_LIMIT = 50;
    const NOTIFIED_TASK_LIMIT = 200;
    const SEND_ATTEMPTS = 5;
    // Distinct failure texts remembered per command, so a text that changes every time (a counter,
    // a time) cannot grow the memory without bound.
    const REMEMBERED_FAILURES = 20;

    const UI = window.KestrelonUI;
    const { invoke, engine, errorText } = UI;
    const REFRESH_INTERVAL_KEY = UI.storageKeys.refreshInterval;
    const NOTIFICATION_SETTINGS_KEY = UI.storageKeys.notificationSettings;
    const REQUESTED_PAGE_KEY = UI.storageKeys.requestedPage;
    const NOTIFICATION_DEFAULTS = Object.freeze({
        enabled: false,
        thresholdMinutes: 5,
        signatureVerificationEnabled: false,
    });

    const CANCELLED_STATUSES = new Set([
        "interrupted", "cancelled", "canceled", "user_interrupted", "user_cancelled", "user_canceled",
    ]);
    const FAILED_STATUSES = new Set(["failed", "error", "errored", "aborted"]);

    function writeItem(key, value) {
        try {
            window.localStorage.setItem(key, value);
        } catch {
            // storage full or refused: the next read falls back as for an absent key
        }
    }

    function removeItem(key) {
        try {
            window.localStorage.removeItem(key);
        } catch {
            // nothing else to do
        }
    }

    function isPlainObject(value) {
        return value !== null && typeof value === "object" && !Array.isArray(value);
    }

    // Only the three plain settings are read: a webhook URL or signing secret that an older settings
    // page left in the record is never taken into this page (KestrelonUI moves them to the keyring).
    function readNotificationSettings() {
        let stored = null;
        try {
            stored = JSON.parse(UI.stored(NOTIFICATION_SETTINGS_KEY) ?? "null");
        } catch {
            stored = null;
        }
        const settings = { ...NOTIFICATION_DEFAULTS, ...(isPlainObject(stored) ? stored : {}) };
        const minutes = Number(settings.thresholdMinutes);
        return {
            enabled: settings.enabled === true,
            // A threshold that is not a number would make every comparison false and announce
            // every short task.
            thresholdMinutes: Number.isFinite(minutes) ? minutes : NOTIFICATION_DEFAULTS.thresholdMinutes,
            signatureVerificationEnabled: settings.signatureVerificationEnabled === true,
        };
    }

    function moveChannelSecrets() {
        UI.moveNotificationSecretsToKeyring();
    }

    // Whole seconds between refreshes as the user stored them; anything unusable counts 30, and so
    // does anything shorter. A stored 15 (an old default) is rewritten as "30".
    function readRefreshInterval() {
        const text = UI.stored(REFRESH_INTERVAL_KEY);
        const value = text === null ? Number.NaN : Number(text);
        if (value === 15) {
            writeItem(REFRESH_INTERVAL_KEY, "30");
        }
        return Number.isFinite(value) && value > REFRESH_FLOOR_SECONDS ? value : REFRESH_FLOOR_SECONDS;
    }

    function log(level, category, message, fields) {
        const request = { level, category, message };
        if (fields) {
            request.fields = fields;
        }
        invoke("write_diagnostic_log", request).catch(() => {});
    }

    const state = {
        intervalSeconds: REFRESH_FLOOR_SECONDS,
        timer: null,
        refreshing: false,
        activeTasks: new Map(),
        notifiedTasks: new Set(),
        // Messages that were composed but not yet delivered, by thread id, in the order they came.
        pendingNotifications: new Map(),
        notificationMonitorMode: null,
        platform: "desktop",
        // Per command: failure texts already logged since its last success.
        loggedFailures: new Map(),
    };

    // A command that fails the same way on every refresh (one not built yet, a lasting outage) is
    // logged once per distinct text; a success lets the next failure be logged again. A command
    // this build does not have yet ("… is not available in this build yet.") is thus logged once.
    function logFailureOnce(command, level, category, message, error) {
        const text = errorText(error);
        let seen = state.loggedFailures.get(command);
        if (!seen) {
            seen = new Set();
            state.loggedFailures.set(command, seen);
        }
        if (seen.has(text)) {
            return;
        }
        seen.add(text);
        if (seen.size > REMEMBERED_FAILURES) {
            seen.delete(seen.values().next().value);
        }
        log(level, category, message, { error: text });
    }

    function noteSuccess(command) {
        state.loggedFailures.delete(command);
    }

    function taskReference(id) {
        if (!id) {
            return "unknown";
        }
        return id.length > 8 ? id.slice(-8) : id;
    }

    function trimmedText(value) {
        return typeof value === "string" ? value.trim() : "";
    }

    function firstText(...values) {
        for (const value of values) {
            const text = trimmedText(value);
            if (text) {
                return text;
            }
        }
        return "";
    }

    function agentPathOf(thread) {
        const source = isPlainObject(thread.source) ? thread.source : {};
        const subAgent = [source.subAgent, source.subagent].find(isPlainObject) ?? {};
        const spawn = [subAgent.threadSpawn, subAgent.thread_spawn].find(isPlainObject) ?? {};
        return firstText(thread.agentPath, thread.agent_path, spawn.agentPath, spawn.agent_path);
    }

    function agentNameFromPath(path) {
        const last = path.split("/").filter((part) => part.length > 0).pop() ?? "";
        const words = last.replace(/[_-]/g, " ").replace(/\s+/g, " ").trim();
        return words ? words.charAt(0).toUpperCase() + words.slice(1) : "";
    }

    function codexTaskName(thread, fallback) {
        if (!isPlainObject(thread)) {
            return fallback;
        }
        const named = trimmedText(thread.name);
        if (named) {
            return named;
        }
        const agentName = agentNameFromPath(agentPathOf(thread));
        if (agentName) {
            return agentName;
        }
        const preview = trimmedText(thread.preview);
        if (preview) {
            return Array.from(preview).slice(0, 80).join("");
        }
        return firstText(thread.agentRole, thread.agent_role) ||
            firstText(thread.agentNickname, thread.agent_nickname) || fallback;
    }

    function taskWorkspace(cwd) {
        if (typeof cwd !== "string") {
            return null;
        }
        const parts = cwd.replace(/\\/g, "/").split("/").filter((part) => part.length > 0);
        return parts.length > 0 ? parts[parts.length - 1] : null;
    }

    function durationText(seconds) {
        const total = Math.round(seconds);
        const hours = Math.floor(total / 3600);
        const minutes = Math.floor((total % 3600) / 60);
        const rest = total % 60;
        if (hours > 0) {
            return `${hours}h ${minutes}m ${rest}s`;
        }
        return minutes > 0 ? `${minutes}m ${rest}s` : `${rest}s`;
    }

    // In the web view's own locale, not the interface language: the message is read in a chat.
    function localTime(ms) {
        return new Date(ms).toLocaleString();
    }

    function message(blocks) {
        return blocks.map((lines) => lines.join("\n")).join("\n\n");
    }

    function failureMessage(task, turn, status) {
        const failedAt = Number.isFinite(turn?.completedAt) && turn.completedAt !== 0
            ? turn.completedAt * 1000 : Date.now();
        const workspace = taskWorkspace(task.cwd);
        return message([
            ["❌ Codex task failed"],
            ["Task", task.name],
            ["Summary", ...(workspace ? [`Workspace: ${workspace}`] : []), `Failed: ${localTime(failedAt)}`,
                `Reason: ${status.replace(/_/g, " ")}`],
            ["Thread", task.id],
        ]);
    }

    function completionMessage(task, seconds, thresholdMinutes) {
        const workspace = taskWorkspace(task.cwd);
        return message([
            ["✅ Codex task completed"],
            ["Task", task.name],
            ["Summary", `Duration: ${durationText(seconds)}`, ...(workspace ? [`Workspace: ${workspace}`] : []),
                `Completed: ${localTime(Date.now())}`],
            ["Rule", `Long task threshold: ≥ ${thresholdMinutes}m`],
            ["Thread", task.id],
        ]);
    }

    function turnsOf(thread) {
        return isPlainObject(thread) && Array.isArray(thread.turns) ? thread.turns.filter(isPlainObject) : [];
    }

    async function readThread(threadId) {
        try {
            const answer = await engine("threads.read", { threadId, includeTurns: true });
            return isPlainObject(answer) && isPlainObject(answer.thread) ? answer.thread : null;
        } catch {
            // Not an error of the cycle: the page's own clock and tracked values stand in.
            return null;
        }
    }

    async function trackActiveThread(thread) {
        const read = await readThread(thread.id);
        const turns = turnsOf(read);
        const turn = turns.findLast((candidate) => candidate.status === "inProgress") ?? turns[turns.length - 1];
        const fromTurn = Number.isFinite(turn?.startedAt) && turn.startedAt > 0;
        state.activeTasks.set(thread.id, {
            id: thread.id,
            turnId: typeof turn?.id === "string" ? turn.id : null,
            name: codexTaskName(thread, "Codex task"),
            cwd: typeof thread.cwd === "string" ? thread.cwd : null,
            startedAt: fromTurn ? turn.startedAt * 1000 : Date.now(),
        });
        log("INFO", "notification", "Active Codex task detected", {
            taskRef: taskReference(thread.id),
            startSource: fromTurn ? "engine" : "local_clock",
        });
    }

    async function completedTaskSnapshot(task) {
        const read = await readThread(task.id);
        if (!read) {
            return { task, turn: null };
        }
        const turns = turnsOf(read);
        const turn = (task.turnId !== null && turns.find((candidate) => candidate.id === task.turnId)) ||
            turns[turns.length - 1] || null;
        const cwd = typeof read.cwd === "string" && read.cwd ? read.cwd : task.cwd;
        return { task: { ...task, name: codexTaskName(read, task.name), cwd }, turn };
    }

    function rememberNotifiedTask(id) {
        state.notifiedTasks.delete(id);
        state.notifiedTasks.add(id);
        if (state.notifiedTasks.size > NOTIFIED_TASK_LIMIT) {
            state.notifiedTasks.delete(state.notifiedTasks.values().next().value);
        }
    }

    // One delivery attempt. The text was fixed when the task was first handled, so a retry sends
    // exactly what the first attempt tried; a success is remembered before anything else can run.
    async function attemptSend(pending) {
        pending.attempts += 1;
        try {
            // The shell signs with the stored secret only when the user asked for signed requests.
            await invoke("send_task_notification", {
                text: pending.text,
                signatureVerificationEnabled: readNotificationSettings().signatureVerificationEnabled,
            });
        } catch (error) {
            if (pending.attempts >= SEND_ATTEMPTS) {
                state.pendingNotifications.delete(pending.id);
                log("ERROR", "notification", "Task notification was not sent", {
                    taskRef: taskReference(pending.id),
                    attempts: pending.attempts,
                    error: errorText(error),
                });
            }
            return;
        }
        state.pendingNotifications.delete(pending.id);
        rememberNotifiedTask(pending.id);
        log("INFO", "notification", pending.sentMessage, { taskRef: taskReference(pending.id) });
    }

    async function notify(id, text, sentMessage) {
        const pending = { id, text, sentMessage, attempts: 0 };
        state.pendingNotifications.set(id, pending);
        await attemptSend(pending);
    }

    async function handleEndedTask(tracked, settings) {
        const { task, turn } = await completedTaskSnapshot(tracked);
        const taskRef = taskReference(task.id);
        const status = trimmedText(turn?.status).toLowerCase();
        if (CANCELLED_STATUSES.has(status)) {
            log("INFO", "notification", "Cancelled Codex task will not notify", { taskRef, status });
            return;
        }
        if (FAILED_STATUSES.has(status)) {
            log("INFO", "notification", "Sending failed-task notification", {
                taskRef, status: status.replace(/_/g, " "),
            });
            await notify(task.id, failureMessage(task, turn, status), "Failed-task notification sent");
            return;
        }
        const seconds = Math.max(0, Date.now() - task.startedAt) / 1000;
        const fields = {
            taskRef, durationSeconds: Math.round(seconds), thresholdMinutes: settings.thresholdMinutes,
        };
        if (seconds < settings.thresholdMinutes * 60) {
            log("INFO", "notification", "Completed task was below notification threshold", fields);
            return;
        }
        log("INFO", "notification", "Sending long-task completion notification", fields);
        await notify(task.id, completionMessage(task, seconds, settings.thresholdMinutes),
            "Long-task completion notification sent");
    }

    async function webhookConfigured() {
        try {
            const status = await invoke("notification_channel_status");
            noteSuccess("notification_channel_status");
            return isPlainObject(status) && status.configured === true;
        } catch (error) {
            // Without an answer we cannot tell a webhook is set, so nothing is watched.
            logFailureOnce("notification_channel_status", "ERROR", "notification", "Task monitor cycle failed", error);
            return false;
        }
    }

    async function monitorMode(settings) {
        if (!settings.enabled) {
            return "disabled";
        }
        return (await webhookConfigured()) ? "enabled" : "missing_webhook";
    }

    async function monitorTasks() {
        const settings = readNotificationSettings();
        const mode = await monitorMode(settings);
        if (mode !== state.notificationMonitorMode) {
            state.notificationMonitorMode = mode;
            const fields = { reason: mode, thresholdMinutes: settings.thresholdMinutes };
            if (mode === "enabled") {
                log("INFO", "notification", "Long-task notification monitor enabled", fields);
            } else {
                log("WARN", "notification", "Long-task notification monitor inactive", fields);
            }
        }
        if (mode !== "enabled") {
            return;
        }

        for (const pending of [...state.pendingNotifications.values()]) {
            await attemptSend(pending);
        }

        let listed;
        try {
            listed = await engine("threads.list", { limit: THREAD_LIST_LIMIT });
        } catch (error) {
            log("ERROR", "notification", "Task monitor cycle failed", { error: errorText(error) });
            return;
        }
        const threads = isPlainObject(listed) && Array.isArray(listed.data) ? listed.data : [];
        const activeNow = new Set();
        for (const thread of threads) {
            // A thread without an id text could never be read back or told apart from another.
            if (!isPlainObject(thread) || !isPlainObject(thread.status) || thread.status.type !== "active" ||
                typeof thread.id !== "string" || thread.id === "") {
                continue;
            }
            activeNow.add(thread.id);
            if (!state.activeTasks.has(thread.id)) {
                await trackActiveThread(thread);
            }
        }

        for (const [id, task] of [...state.activeTasks]) {
            if (activeNow.has(id)) {
                continue;
            }
            state.activeTasks.delete(id);
            if (state.notifiedTasks.has(id) || state.pendingNotifications.has(id)) {
                continue;
            }
            await handleEndedTask(task, settings);
        }
    }

    async function monitorConnectorVersion() {
        if (state.platform !== "linux") {
            return;
        }
        try {
            await invoke("integration_refresh_enhanced_version", { force: false });
            noteSuccess("integration_refresh_enhanced_version");
        } catch (error) {
            logFailureOnce("integration_refresh_enhanced_version", "WARN", "collection",
                "Connector version monitor failed", error);
        }
    }

    function reportBasic(usage) {
        invoke("integration_report_basic", { usage }).then(
            () => noteSuccess("integration_report_basic"),
            (error) => logFailureOnce("integration_report_basic", "ERROR", "collection",
                "Basic collection report failed", error));
    }

    async function refresh(cachedAllowed) {
        if (state.refreshing) {
            return;
        }
        state.refreshing = true;
        try {
            let result;
            try {
                result = await engine(cachedAllowed ? "snapshots.read" : "snapshots.refresh", {
                    providerIds: [],
                    instanceId: "default",
                    force: false,
                    quotaRefreshIntervalSeconds: BACKGROUND_SECONDS,
                });
            } catch (error) {
                log("ERROR", "engine", "Agent data refresh failed", { error: errorText(error) });
                return;
            }
            reportBasic(result);
            try {
                await monitorTasks();
            } catch (error) {
                log("ERROR", "notification", "Task monitor cycle failed", { error: errorText(error) });
            }
            await monitorConnectorVersion();
        } finally {
            state.refreshing = false;
        }
    }

    function consumeRequestedPage() {
        if (UI.stored(REQUESTED_PAGE_KEY) !== null) {
            removeItem(REQUESTED_PAGE_KEY);
        }
    }

    function scriptName(address) {
        if (typeof address !== "string" || address === "") {
            return "unknown";
        }
        return address.split(/[/\\]/).pop() || "unknown";
    }

    function installListeners() {
        window.addEventListener("error", (event) => {
            log("ERROR", "ui", "Unhandled window error", {
                error: event.message || "unknown",
                source: scriptName(event.filename),
                line: event.lineno || 0,
            });
        });
        window.addEventListener("unhandledrejection", (event) => {
            log("ERROR", "ui", "Unhandled promise rejection", {
                error: errorText(event.reason),
            });
        });
        window.addEventListener("storage", (event) => {
            // A null key means the whole storage was cleared.
            if (event.key === REQUESTED_PAGE_KEY || event.key === null) {
                consumeRequestedPage();
            }
            if (event.key === NOTIFICATION_SETTINGS_KEY) {
                moveChannelSecrets();
            }
        });
    }

    async function start() {
        state.intervalSeconds = readRefreshInterval();
        installListeners();
        state.timer = setInterval(() => {
            refresh(false);
        }, Math.min(state.intervalSeconds, BACKGROUND_SECONDS) * 1000);
        consumeRequestedPage();
        moveChannelSecrets();
        log("INFO", "ui", "Desktop web interface initialized");

        try {
            const capabilities = await invoke("platform_capabilities");
            if (isPlainObject(capabilities) && typeof capabilities.platform === "string") {
                state.platform = capabilities.platform;
            }
        } catch {
            // "desktop" stands in
        }
        let version = "dev";
        try {
            const info = await invoke("desktop_app_info");
            if (isPlainObject(info) && typeof info.version === "string") {
                version = info.version;
            }
        } catch {
            // "dev" stands in
        }
        try {
            await engine("initialize", { protocolVersion: 1, clientName: "Kestrelon Desktop", clientVersion: version });
        } catch {
            return;  // the timer's refreshes still run
        }
        await refresh(true);
    }

    // Only the main window runs the worker.
    if (document.body && document.body.dataset.window === "main") {
        start();
    }
})();

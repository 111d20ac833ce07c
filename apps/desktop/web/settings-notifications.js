// The Notifications section: long-task alerts, the webhook channel and the task-monitor status.
// The webhook URL and the signing secret live in the system keyring behind native commands; this
// page sends typed values to them and never reads a stored one back, so after Save neither value
// is left in the form, the page's storage or its log entries.
"use strict";

(() => {
    const page = SettingsPage;
    const UI = window.KestrelonUI;
    const { invoke, errorText } = UI;
    // The section's own texts; the shared table holds the rest.
    const t = UI.texts({
        "Saved": "已保存",
        "The test notification was not sent.": "测试通知未发送。",
    });

    const STORAGE_KEY = UI.storageKeys.notificationSettings;
    const MIN_MINUTES = 1;
    const MAX_MINUTES = 1440;
    const DEFAULT_MINUTES = 5;
    const WEBHOOK_PLACEHOLDER = "https://open.feishu.cn/open-apis/bot/v2/hook/...";

    const defaults = Object.freeze({
        enabled: false,
        thresholdMinutes: DEFAULT_MINUTES,
        signatureVerificationEnabled: false,
    });

    let channel = { configured: false, signingSecretConfigured: false };
    let notificationDraft = null;
    let secretShown = false;

    function byId(id) {
        return document.getElementById(id);
    }

    // A number, or a text holding one, rounded; anything else gives null.
    function parseMinutes(value) {
        let number = Number.NaN;
        if (typeof value === "number") {
            number = value;
        } else if (typeof value === "string" && value.trim() !== "") {
            number = Number(value.trim());
        }
        return Number.isFinite(number) ? Math.round(number) : null;
    }

    // Non-numeric counts as the default, fractions round, then 1..1440: never NaN.
    function clampMinutes(value) {
        const number = parseMinutes(value);
        return number === null ? DEFAULT_MINUTES : Math.min(MAX_MINUTES, Math.max(MIN_MINUTES, number));
    }

    // The number shown for a stored threshold: as stored, so that an out-of-range value is visible
    // until Save clamps it.
    function shownMinutes(value) {
        const number = parseMinutes(value);
        return number === null ? DEFAULT_MINUTES : number;
    }

    function readStoredRecord() {
        const text = UI.stored(STORAGE_KEY);
        if (text === null) {
            return null;
        }
        try {
            const value = JSON.parse(text);
            return value && typeof value === "object" && !Array.isArray(value) ? value : null;
        } catch {
            return null;
        }
    }

    function savedNotifications() {
        const stored = readStoredRecord() || {};
        return {
            enabled: typeof stored.enabled === "boolean" ? stored.enabled : defaults.enabled,
            thresholdMinutes: stored.thresholdMinutes === undefined ? defaults.thresholdMinutes : stored.thresholdMinutes,
            signatureVerificationEnabled:
                typeof stored.signatureVerificationEnabled === "boolean"
                    ? stored.signatureVerificationEnabled
                    : defaults.signatureVerificationEnabled,
        };
    }

    async function loadChannelStatus() {
        try {
            const status = await invoke("notification_channel_status");
            channel = {
                configured: Boolean(status && status.configured === true),
                signingSecretConfigured: Boolean(status && status.signingSecretConfigured === true),
            };
        } catch (error) {
            channel = { configured: false, signingSecretConfigured: false };
        }
        renderChannel();
    }

    function renderChannel() {
        byId("webhook-url").placeholder = channel.configured ? t("Saved") : WEBHOOK_PLACEHOLDER;
        byId("webhook-remove").hidden = !channel.configured;
        byId("signing-secret").placeholder = channel.signingSecretConfigured ? t("Saved") : t("Signing secret");
        byId("secret-remove").hidden = !channel.signingSecretConfigured;
    }

    function highlightPresets() {
        const shown = byId("threshold-value").value.trim();
        for (const chip of document.querySelectorAll("#threshold-presets .chip")) {
            chip.classList.toggle("selected", chip.dataset.minutes === shown);
        }
    }

    function setShownMinutes(value) {
        byId("threshold-value").value = String(value);
        highlightPresets();
    }

    function renderSecretControls() {
        const signature = byId("signature-enabled").checked;
        const field = byId("signing-secret");
        field.disabled = !signature;
        byId("secret-toggle").disabled = !signature;
        field.type = secretShown ? "text" : "password";
        byId("secret-toggle").textContent = t(secretShown ? "Hide" : "Show");
        byId("secret-toggle").dataset.i18n = secretShown ? "Hide" : "Show";
    }

    function clearSecretFields() {
        byId("webhook-url").value = "";
        byId("signing-secret").value = "";
        secretShown = false;
    }

    async function loadNotificationDraft() {
        // An old record may still hold the URL or the secret: they go to the keyring before the form
        // reads the record.
        await UI.moveNotificationSecretsToKeyring();
        const settings = savedNotifications();
        byId("notify-enabled").checked = settings.enabled;
        byId("signature-enabled").checked = settings.signatureVerificationEnabled;
        clearSecretFields();
        setShownMinutes(shownMinutes(settings.thresholdMinutes));
        renderSecretControls();
        notificationDraft = settings;
        await loadChannelStatus();
    }

    function readNotificationDraft() {
        notificationDraft = {
            enabled: byId("notify-enabled").checked,
            webhookUrl: byId("webhook-url").value.trim(),
            thresholdMinutes: clampMinutes(byId("threshold-value").value),
            signatureVerificationEnabled: byId("signature-enabled").checked,
            signingSecret: byId("signing-secret").value,
        };
        return notificationDraft;
    }

    function showResult(text, failed) {
        const line = byId("test-result");
        line.textContent = text;
        line.classList.toggle("failed", failed);
        line.hidden = false;
    }

    function testText() {
        const sent = new Date().toLocaleString();
        return `\u2705 Kestrelon test notification\n\nSent: ${sent}`;
    }

    async function testNotification() {
        const draft = readNotificationDraft();
        if (draft.webhookUrl === "" && !channel.configured) {
            showResult(t("Webhook URL is empty."), true);
            page.log("WARN", "notification", "Test notification skipped because webhook is empty", {});
            return;
        }
        showResult(t("Sending"), false);
        page.log("INFO", "notification", "Sending test notification", {
            signatureEnabled: draft.signatureVerificationEnabled,
        });
        const args = { signatureVerificationEnabled: draft.signatureVerificationEnabled, text: testText() };
        if (draft.webhookUrl !== "") {
            args.webhookUrl = draft.webhookUrl;
        }
        if (draft.signingSecret !== "") {
            args.signingSecret = draft.signingSecret;
        }
        try {
            const answer = await invoke("test_notification_channel", args);
            if (answer && answer.sent === false) {
                throw new Error(t("The test notification was not sent."));
            }
            showResult(t("Test notification sent."), false);
            page.log("INFO", "notification", "Test notification sent", {});
        } catch (error) {
            const text = errorText(error);
            showResult(text, true);
            page.log("ERROR", "notification", "Test notification failed", { error: text });
        }
    }

    async function saveNotifications() {
        const draft = readNotificationDraft();
        const channelArgs = {};
        if (draft.webhookUrl !== "") {
            channelArgs.webhookUrl = draft.webhookUrl;
        }
        if (draft.signingSecret !== "") {
            channelArgs.signingSecret = draft.signingSecret;
        }
        if (Object.keys(channelArgs).length > 0) {
            try {
                await invoke("save_notification_channel", channelArgs);
            } catch (error) {
                // The typed values stay in the form so that the user can try again.
                showResult(errorText(error), true);
                page.log("ERROR", "notification", "Notification channel save failed", {
                    error: errorText(error),
                });
                return;
            }
        }
        const record = {
            enabled: draft.enabled,
            thresholdMinutes: draft.thresholdMinutes,
            signatureVerificationEnabled: draft.signatureVerificationEnabled,
        };
        window.localStorage.setItem(STORAGE_KEY, JSON.stringify(record));
        clearSecretFields();
        setShownMinutes(draft.thresholdMinutes);
        renderSecretControls();
        notificationDraft = { ...record };
        await loadChannelStatus();
        page.log("INFO", "notification", "Notification settings saved", {
            enabled: record.enabled,
            webhookConfigured: channel.configured,
            signatureEnabled: record.signatureVerificationEnabled,
            signingSecretConfigured: channel.signingSecretConfigured,
            thresholdMinutes: record.thresholdMinutes,
        });
        page.hideSettingsWindow();
    }

    async function removeStored(which) {
        try {
            await invoke("clear_notification_channel", {
                webhookUrl: which === "webhookUrl",
                signingSecret: which === "signingSecret",
            });
        } catch (error) {
            showResult(errorText(error), true);
        }
        await loadChannelStatus();
    }

    async function cancelNotifications() {
        await loadNotificationDraft();
        page.hideSettingsWindow();
    }

    function stepMinutes(delta) {
        const shown = shownMinutes(byId("threshold-value").value);
        setShownMinutes(Math.min(MAX_MINUTES, Math.max(MIN_MINUTES, shown + delta)));
    }

    async function refreshMonitorStatus() {
        let connected = false;
        try {
            const health = await UI.engine("health");
            connected = Boolean(health && health.codexConnected === true);
        } catch {
            connected = false;
        }
        const badge = byId("monitor-badge");
        const text = connected ? "Task monitor connected" : "Task monitor reconnecting";
        badge.dataset.i18n = text;
        badge.textContent = t(text);
        badge.classList.toggle("positive", connected);
        badge.classList.toggle("warning", !connected);
    }

    async function loadDiagnosticLogInfo() {
        try {
            const info = await invoke("diagnostic_log_info");
            const path = info && typeof info.path === "string" && info.path !== "" ? info.path : "—";
            byId("log-path").textContent = path;
            byId("log-path").title = path;
            byId("log-row").hidden = false;
        } catch {
            byId("log-row").hidden = true;
        }
    }

    // Enter on the page body (nothing focused) saves, like the Save button.
    function onKeyDown(event) {
        if (event.key !== "Enter" || event.repeat || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) {
            return;
        }
        const focused = document.activeElement;
        if (focused && focused !== document.body && focused !== document.documentElement) {
            return;
        }
        event.preventDefault();
        saveNotifications();
    }

    document.addEventListener("DOMContentLoaded", () => {
        byId("webhook-test").addEventListener("click", testNotification);
        byId("send-test").addEventListener("click", testNotification);
        byId("notify-save").addEventListener("click", saveNotifications);
        byId("notify-cancel").addEventListener("click", cancelNotifications);
        byId("webhook-remove").addEventListener("click", () => removeStored("webhookUrl"));
        byId("secret-remove").addEventListener("click", () => removeStored("signingSecret"));
        byId("signature-enabled").addEventListener("change", renderSecretControls);
        byId("secret-toggle").addEventListener("click", () => {
            secretShown = !secretShown;
            renderSecretControls();
        });
        byId("threshold-down").addEventListener("click", () => stepMinutes(-1));
        byId("threshold-up").addEventListener("click", () => stepMinutes(1));
        byId("threshold-value").addEventListener("input", highlightPresets);
        for (const chip of document.querySelectorAll("#threshold-presets .chip")) {
            chip.addEventListener("click", () => setShownMinutes(Number(chip.dataset.minutes)));
        }
        renderChannel();
    });

    page.registerSection("notifications", {
        startup: () => {
            loadDiagnosticLogInfo();
            loadNotificationDraft();
        },
        monitor: refreshMonitorStatus,
        focus: refreshMonitorStatus,
        shown: loadNotificationDraft,
        keydown: onKeyDown,
        render: () => {
            renderChannel();
            renderSecretControls();
        },
    });
})();

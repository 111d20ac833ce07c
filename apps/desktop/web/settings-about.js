// The About section: version, build, the self-update state and the brand's company and contact rows.
"use strict";

(() => {
    const page = SettingsPage;
    const UI = window.KestrelonUI;
    const { t, invoke, errorText } = UI;

    let appUpdateState = { state: "idle", currentVersion: "" };
    // Set while the update commands give the dispatcher's "not available in this build" reply:
    // that is no failed update, so the section shows a neutral line and no button.
    let updatesUnavailable = false;

    const states = {
        idle: { badge: "Not checked", style: "neutral", button: "Check for updates", busy: false },
        checking: { badge: "Checking", style: "neutral", button: "Checking for updates…", busy: true },
        up_to_date: { badge: "Up to date", style: "positive", button: "Check again", busy: false },
        update_available: { badge: "New version available", style: "neutral", button: "Update", busy: false },
        downloading: { badge: "Downloading", style: "neutral", button: "Downloading update…", busy: true },
        installing: { badge: "Installing", style: "neutral", button: "Installing update…", busy: true },
        error: { badge: "Update failed", style: "error", button: "Retry", busy: false },
    };

    function byId(id) {
        return document.getElementById(id);
    }

    function count(value) {
        return typeof value === "number" && Number.isFinite(value) ? value : 0;
    }

    // The download share, or "" while the total is unknown.
    function downloadPercent(status) {
        const total = count(status.totalBytes);
        if (total <= 0) {
            return "";
        }
        const share = Math.min(100, Math.round((Math.max(0, count(status.downloadedBytes)) * 100) / total));
        return `${share}%`;
    }

    function hasText(value) {
        return typeof value === "string" && value !== "";
    }

    function renderAppUpdateStatus() {
        const badge = byId("update-badge");
        const button = byId("update-button");
        const detail = byId("update-detail");
        const latest = byId("latest-version");
        if (updatesUnavailable) {
            badge.className = "badge neutral";
            badge.textContent = t("Not available in this build");
            latest.hidden = true;
            button.hidden = true;
            detail.hidden = true;
            detail.textContent = "";
            return;
        }
        const name = appUpdateState.state;
        const entry = Object.prototype.hasOwnProperty.call(states, name) ? states[name] : states.idle;
        badge.className = `badge ${entry.style}`;
        badge.textContent = t(entry.badge);
        let label = t(entry.button);
        if (name === "downloading") {
            const percent = downloadPercent(appUpdateState);
            if (percent) {
                label = `${label} ${percent}`;
            }
        }
        button.hidden = false;
        button.textContent = label;
        button.disabled = entry.busy;
        button.dataset.state = states[name] ? name : "idle";
        if (hasText(appUpdateState.latestVersion)) {
            latest.textContent = `${t("Latest version")}: ${appUpdateState.latestVersion}`;
            latest.hidden = false;
        } else {
            latest.textContent = "";
            latest.hidden = true;
        }
        let detailText = "";
        if (name === "installing") {
            detailText = t("Kestrelon will restart when the update is complete.");
        } else if (name === "error") {
            detailText = hasText(appUpdateState.error) ? appUpdateState.error : t("Could not check for updates.");
        }
        detail.textContent = detailText;
        detail.hidden = detailText === "";
    }

    function acceptStatus(status) {
        if (status && typeof status === "object" && !Array.isArray(status)) {
            appUpdateState = status;
            updatesUnavailable = false;
        }
    }

    function failWith(error) {
        if (UI.isNotAvailableReply(error)) {
            updatesUnavailable = true;
            return;
        }
        appUpdateState = { ...appUpdateState, state: "error", error: errorText(error) };
    }

    async function loadAppUpdateStatus(force) {
        try {
            acceptStatus(await invoke("app_update_check", { force }));
        } catch (error) {
            failWith(error);
        }
        renderAppUpdateStatus();
    }

    async function installUpdate() {
        const version = hasText(appUpdateState.latestVersion) ? ` ${appUpdateState.latestVersion}` : "";
        if (!window.confirm(`${t("Install Kestrelon update")}${version}?`)) {
            return;
        }
        appUpdateState = { ...appUpdateState, state: "downloading" };
        delete appUpdateState.error;
        renderAppUpdateStatus();
        try {
            await invoke("app_update_install");
        } catch (error) {
            failWith(error);
            renderAppUpdateStatus();
        }
    }

    function onButton() {
        if (appUpdateState.state === "update_available") {
            installUpdate();
        } else {
            loadAppUpdateStatus(true);
        }
    }

    async function loadAppInfo() {
        try {
            const info = await invoke("desktop_app_info");
            if (info && hasText(info.version)) {
                byId("app-version").textContent = info.version;
            }
            const build = info ? info.buildNumber : undefined;
            if (hasText(build) || (typeof build === "number" && Number.isFinite(build))) {
                byId("build-version").textContent = String(build);
            }
        } catch {
            // The rows keep their dash.
        }
    }

    async function startup() {
        await loadAppInfo();
        try {
            acceptStatus(await invoke("app_update_status"));
        } catch (error) {
            if (UI.isNotAvailableReply(error)) {
                updatesUnavailable = true;
            }
        }
        renderAppUpdateStatus();
    }

    // The event keeps the page's copy current whichever section shows, and while the window is
    // hidden; without it the section still shows what the commands answer.
    UI.listen("app-update-status", (event) => {
        acceptStatus(event ? event.payload : null);
        renderAppUpdateStatus();
    }).catch(() => {});

    document.addEventListener("DOMContentLoaded", () => {
        byId("update-button").addEventListener("click", onButton);
        renderAppUpdateStatus();
    });

    page.registerSection("about", {
        startup,
        shown: () => loadAppUpdateStatus(false),
        render: renderAppUpdateStatus,
    });
})();

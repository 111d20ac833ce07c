// The tray panel. Its window is created hidden at start-up and never reloaded, so this script runs
// for the whole life of the program: besides drawing the panel it is the tray's periodic refresher
// and the only sender of the tray icon's badge and tooltip.
"use strict";

(() => {
    const UI = window.KestrelonUI;
    const KEYS = UI.storageKeys;
    const agents = window.KestrelonProviders;
    const SECOND = 1000;
    // A tick this much later than it was due means the machine was away (suspended): that tick asks
    // the providers for fresh data instead of what they hold.
    const LATE_TICK_GRACE_MS = 30 * SECOND;
    const RESET_REFRESH_DELAY_MS = 200;
    // Longer delays make setTimeout fire at once; a later refresh schedules such a reset again.
    const LONGEST_TIMER_MS = 2147483647;
    const CARD_GAP_PX = 12;
    const LARGEST_DATE_SECONDS = 8640000000000;

    // The panel's own texts; the shared table holds the rest.
    const t = UI.texts({
        "{count} agent": "{count} 个 Agent",
        "{count} agents": "{count} 个 Agent",
        "Selected agent data is temporarily unavailable.": "暂时无法读取所选 Agent 的数据。",
        "Choose agents to show in Settings.": "请在设置中选择要显示的 Agent。",
    });

    const state = {
        descriptors: [],
        snapshots: [],
        refreshing: false,
        platform: null,
        lastMeasuredHeight: 0,
        resizeFrame: 0,
        appUpdate: { state: "idle" },
        appUpdateRevision: 0,
        updateRequested: false,
        panelVisible: false,
    };
    let refreshTimer = 0;
    let resetTimer = 0;
    // The badge keeps its own frame index and 5-second rotation over the page's last snapshots.
    const trayIndicator = window.KestrelonBadge.createTrayIndicator({
        snapshots: () => state.snapshots,
        platform: () => state.platform,
    });

    const $ = (id) => document.getElementById(id);
    const elements = {
        panel: $("tray-popover"),
        summary: $("agent-summary"),
        summaryText: document.querySelector("#agent-summary .summary-text"),
        settings: $("open-settings"),
        dismiss: $("dismiss-loading"),
        cards: $("agent-cards"),
        emptyState: $("empty-state"),
        emptyMessage: $("empty-message"),
        refresh: $("refresh"),
        lastUpdated: $("last-updated"),
        retry: $("retry-refresh"),
        update: $("install-update"),
        updateError: $("app-update-error"),
    };

    const { hasBridge, invoke, engine, failureText } = UI;

    // ---- selections in web storage ----

    function panelIds() {
        return UI.storedList(KEYS.panelProviders);
    }

    function badgeIds() {
        return unique(UI.storedList(KEYS.quotaIndicatorProviders)
            .filter((id) => id !== "" && id !== null && id !== undefined));
    }

    function unique(list) {
        const seen = new Set();
        return list.filter((item) => {
            const key = typeof item === "string" ? `s:${item}` : `j:${JSON.stringify(item)}`;
            if (seen.has(key)) {
                return false;
            }
            seen.add(key);
            return true;
        });
    }

    // ---- refresh ----

    function setRefreshing(refreshing) {
        state.refreshing = refreshing;
        elements.refresh.disabled = refreshing;
        elements.refresh.classList.toggle("busy", refreshing);
        elements.refresh.setAttribute("aria-busy", String(refreshing));
        if (refreshing) {
            elements.retry.hidden = true;
        }
    }

    function showError(text) {
        elements.panel.classList.remove("connecting");
        elements.cards.hidden = true;
        elements.emptyState.hidden = false;
        elements.emptyState.classList.add("error");
        elements.emptyMessage.textContent = text;
        elements.retry.hidden = false;
    }

    async function refresh(options = {}) {
        if (state.refreshing) {
            return;
        }
        setRefreshing(true);
        try {
            const listed = await engine("providers.list", null);
            state.descriptors = listed && Array.isArray(listed.providers) ? listed.providers : [];
            UI.seedAgentSelections(state.descriptors);
            const ids = unique([...panelIds(), ...badgeIds()]);
            if (ids.length > 0) {
                const result = await engine(options.preferCache ? "snapshots.read" : "snapshots.refresh", {
                    providerIds: ids,
                    instanceId: "default",
                    force: options.force === true,
                    quotaRefreshIntervalSeconds: state.panelVisible ? 30 : 60,
                });
                state.snapshots = result && Array.isArray(result.snapshots) ? result.snapshots : [];
            } else {
                state.snapshots = [];
            }
            elements.emptyState.classList.remove("error");
            render();
            trayIndicator.reset();
            showNewestCollection();
        } catch (error) {
            state.snapshots = [];
            try {
                render();
            } catch {
                elements.cards.replaceChildren();
            }
            trayIndicator.reset();
            showError(failureText(error));
        } finally {
            setRefreshing(false);
            resizeTrayToContent();
            scheduleQuotaResetRefresh();
        }
    }

    function showNewestCollection() {
        let newest = 0;
        for (const snapshot of state.snapshots) {
            // A time no date can hold counts as none, so a damaged snapshot cannot fail the refresh.
            const collected = snapshot && Number.isFinite(snapshot.collectedAt)
                && Math.abs(snapshot.collectedAt) <= LARGEST_DATE_SECONDS ? snapshot.collectedAt : 0;
            newest = Math.max(newest, collected);
        }
        if (newest > 0) {
            const time = new Intl.DateTimeFormat(UI.locale(), {
                hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
            }).format(new Date(newest * SECOND));
            elements.lastUpdated.textContent = `${t("Refreshed")} ${time}`;
        } else {
            elements.lastUpdated.textContent = t("Waiting for agent data");
        }
    }

    // ---- render ----

    function visibleSnapshots() {
        const selected = panelIds();
        const position = new Map();
        selected.forEach((id, index) => position.set(id, index));  // a repeated id keeps its last place
        return state.snapshots
            .map((snapshot, order) => ({ snapshot, order }))
            .filter(({ snapshot }) => snapshot && typeof snapshot.providerId === "string" && position.has(snapshot.providerId))
            .sort((a, b) => position.get(a.snapshot.providerId) - position.get(b.snapshot.providerId) || a.order - b.order)
            .map(({ snapshot }) => snapshot);
    }

    function render() {
        elements.panel.classList.remove("connecting");
        const visible = visibleSnapshots();
        const cards = window.KestrelonCard;

        const degraded = visible.some((snapshot) => cards.snapshotStatus(snapshot).degraded);
        elements.summary.classList.toggle("degraded", degraded);
        const count = visible.length;
        elements.summaryText.textContent = t(count === 1 ? "{count} agent" : "{count} agents", { count });

        elements.cards.replaceChildren(...visible.map((snapshot) => cards.cardElement(snapshot, state.descriptors)));
        elements.cards.hidden = visible.length === 0;
        elements.emptyState.hidden = visible.length > 0;

        elements.cards.style.removeProperty("--visible-cards-height");
        elements.cards.classList.remove("scrolling");
        if (visible.length > 2) {
            const [first, second] = elements.cards.children;
            const height = first.getBoundingClientRect().height + second.getBoundingClientRect().height + CARD_GAP_PX;
            elements.cards.style.setProperty("--visible-cards-height", `${Math.ceil(height)}px`);
            elements.cards.classList.add("scrolling");
        }

        if (visible.length === 0) {
            const known = new Set(state.descriptors.map((descriptor) => descriptor && descriptor.id));
            const anyKnown = panelIds().some((id) => known.has(id));
            elements.emptyMessage.textContent = t(anyKnown ? "Selected agent data is temporarily unavailable."
                                                           : "Choose agents to show in Settings.");
        }
        resizeTrayToContent();
    }

    // ---- panel size ----

    function resizeTrayToContent() {
        if (!hasBridge()) {
            return;
        }
        if (state.resizeFrame) {
            cancelAnimationFrame(state.resizeFrame);
        }
        state.resizeFrame = requestAnimationFrame(() => {
            state.resizeFrame = 0;
            const height = Math.ceil(elements.panel.getBoundingClientRect().height);
            if (height !== 0 && height !== state.lastMeasuredHeight) {
                state.lastMeasuredHeight = height;
                invoke("resize_tray_panel", { height }).catch(() => {});
            }
        });
    }

    // ---- schedule ----

    function refreshIntervalMs() {
        const stored = Number(UI.stored(KEYS.refreshInterval));
        const configured = Number.isFinite(stored) ? Math.max(30, stored) : 30;
        return Math.min(configured, state.panelVisible ? 30 : 60) * SECOND;
    }

    // Lateness is measured from when the tick was due, not from the previous tick: a focus or blur
    // starts a new period, and that must never make its first tick look late.
    function restartRefreshTimer() {
        clearTimeout(refreshTimer);
        const interval = refreshIntervalMs();
        const due = Date.now() + interval;
        refreshTimer = setTimeout(() => {
            const late = Date.now() - due > LATE_TICK_GRACE_MS;
            restartRefreshTimer();
            refresh({ force: late });
        }, interval);
    }

    function scheduleQuotaResetRefresh() {
        clearTimeout(resetTimer);
        resetTimer = 0;
        const now = Date.now();
        let earliest = Infinity;
        for (const snapshot of state.snapshots) {
            if (!snapshot || !agents.provider(snapshot.providerId).quota.refreshAtReset) {
                continue;
            }
            const windows = snapshot.quotas && Array.isArray(snapshot.quotas.value) ? snapshot.quotas.value : [];
            for (const window of windows) {
                const resetsAt = window ? window.resetsAt : null;
                if (typeof resetsAt === "number" && Number.isFinite(resetsAt) && resetsAt * SECOND > now) {
                    earliest = Math.min(earliest, resetsAt * SECOND);
                }
            }
        }
        const delay = earliest - now + RESET_REFRESH_DELAY_MS;
        if (Number.isFinite(delay) && delay <= LONGEST_TIMER_MS) {
            resetTimer = setTimeout(() => {
                resetTimer = 0;
                refresh();
            }, delay);
        }
    }

    // ---- updates ----

    function renderAppUpdate() {
        const status = state.appUpdate;
        const busy = status.state === "downloading" || status.state === "installing";
        const button = elements.update;
        button.hidden = !(status.state === "update_available" || busy);
        button.disabled = busy;
        button.classList.toggle("busy", busy);
        button.setAttribute("aria-busy", String(busy));
        let title;
        if (busy) {
            title = t(status.state === "installing" ? "Installing update…" : "Downloading update…");
        } else if (status.latestVersion) {
            title = `${t("Update to")} ${status.latestVersion}`;
        } else {
            title = t("Update available");
        }
        button.title = title;
        button.setAttribute("aria-label", title);
        const showError = state.updateRequested && status.state === "error";
        elements.updateError.hidden = !showError;
        elements.updateError.textContent = showError ? (status.error || t("Could not install update.")) : "";
        resizeTrayToContent();
    }

    function acceptAppUpdateStatus(status) {
        state.appUpdate = status && typeof status === "object" ? status : { state: "idle" };
        state.appUpdateRevision += 1;
        renderAppUpdate();
    }

    async function readAppUpdateStatus() {
        if (!hasBridge()) {
            return;
        }
        const revision = state.appUpdateRevision;
        try {
            const status = await invoke("app_update_status");
            if (state.appUpdateRevision === revision) {
                acceptAppUpdateStatus(status);
            }
        } catch (error) {
            // Builds without the updater answer "not available": the button simply stays hidden.
            if (UI.isNotAvailableReply(error)) {
                renderAppUpdate();
            }
        }
    }

    async function initializeAppUpdates() {
        if (!hasBridge()) {
            return;
        }
        try {
            await UI.listen("app-update-status", (event) => acceptAppUpdateStatus(event.payload));
        } catch {
            // without the event the reads below still keep the button right
        }
        await readAppUpdateStatus();
    }

    async function installAvailableUpdate() {
        if (state.appUpdate.state !== "update_available") {
            return;
        }
        state.updateRequested = true;
        acceptAppUpdateStatus({ ...state.appUpdate, state: "downloading", error: null });
        try {
            await invoke("app_update_install");
            await readAppUpdateStatus();
        } catch (error) {
            acceptAppUpdateStatus({ ...state.appUpdate, state: "error", error: failureText(error) });
        }
    }

    // ---- start ----

    async function initialize() {
        try {
            state.platform = await invoke("platform_capabilities");
            if (state.platform && state.platform.platform === "windows") {
                elements.panel.classList.add("windows");
            }
            let version = "dev";
            try {
                const info = await invoke("desktop_app_info");
                if (info && typeof info.version === "string" && info.version) {
                    version = info.version;
                }
            } catch {
                // the engine is told "dev"
            }
            const displayName = state.platform && state.platform.displayName;
            await engine("initialize", {
                protocolVersion: 1,
                clientName: `Kestrelon ${displayName} Tray`,
                clientVersion: version,
            });
        } catch (error) {
            showError(failureText(error));
            resizeTrayToContent();
            return;
        }
        await refresh();
    }

    function onStorage(event) {
        if (event.storageArea !== localStorage) {
            return;
        }
        if (event.key === KEYS.language) {
            renderAppUpdate();
        }
        if (event.key === KEYS.panelProviders || event.key === KEYS.quotaIndicatorProviders ||
            event.key === KEYS.language) {
            refresh({ preferCache: true });
        }
    }

    function start() {
        elements.lastUpdated.textContent = t("Waiting for agent data");
        elements.settings.addEventListener("click", () => invoke("show_settings").catch(() => {}));
        elements.dismiss.addEventListener("click", () =>
            invoke("hide_auxiliary_window", { label: "tray-panel" }).catch(() => {}));
        elements.refresh.addEventListener("click", () => refresh({ force: true }));
        elements.retry.addEventListener("click", (event) => {
            event.preventDefault();
            refresh({ force: true });
        });
        elements.update.addEventListener("click", installAvailableUpdate);
        $("quit").addEventListener("click", () => invoke("quit_app").catch(() => {}));
        window.addEventListener("focus", () => {
            state.panelVisible = true;
            restartRefreshTimer();
            refresh();
            readAppUpdateStatus();
        });
        window.addEventListener("blur", () => {
            state.panelVisible = false;
            restartRefreshTimer();
        });
        window.addEventListener("kestrelon-preferences", () => {
            UI.applyLanguage();
            renderAppUpdate();
            refresh({ preferCache: true });
        });
        window.addEventListener("storage", onStorage);
        // History tiles open the token history themselves; an opened or closed warning changes the
        // card's height.
        elements.cards.addEventListener("agent-card-resize", resizeTrayToContent);
        if (typeof ResizeObserver === "function") {
            new ResizeObserver(resizeTrayToContent).observe(elements.panel);
        }

        initialize();
        initializeAppUpdates();
        restartRefreshTimer();
        trayIndicator.start();
    }

    start();
})();

// The token-history window: daily token buckets of one provider instance, listed by week or by month
// in the sidebar, with the selected period drawn by history-charts.js.
"use strict";

(() => {
    const ui = () => window.KestrelonUI;
    // The window's own text; the shared table holds the rest.
    const t = window.KestrelonUI.texts({
        "vs {period}": "较{period}",
    });
    const charts = window.KestrelonHistoryCharts;
    const agents = window.KestrelonProviders;
    // The agent shown until the shell names one.
    const DEFAULT_PROVIDER = "codex";

    const historyState = {
        providerId: DEFAULT_PROVIDER,
        instanceId: "default",
        mode: "week",
        detailMode: "calendar",
        weeks: [],
        months: [],
        selectedWeek: null,
        selectedMonth: null,
        payload: null,
        refreshing: false,
        activating: null,
        // Bumped on every change of provider or instance, so that an answer can tell it is stale.
        selection: 0,
    };

    const byId = (id) => document.getElementById(id);

    const { invoke, engine } = window.KestrelonUI;

    // A bucket counts when its date names a real calendar day (parseDateKey refuses 2026-02-30, which
    // would otherwise stand for 2 March and replace that day's count) and its tokens are a finite
    // count: NaN and Infinity are numbers too, and one of them would spoil every total and the axis.
    function normalizedDays(buckets) {
        const byDay = new Map();
        for (const bucket of Array.isArray(buckets) ? buckets : []) {
            if (!bucket || typeof bucket.startDate !== "string") {
                continue;
            }
            const { tokens } = bucket;
            if (typeof tokens !== "number" || !Number.isFinite(tokens) || tokens < 0) {
                continue;
            }
            const date = ui().parseDateKey(bucket.startDate);
            if (!date) {
                continue;
            }
            byDay.set(bucket.startDate, { id: bucket.startDate, date, tokens });
        }
        return [...byDay.values()].sort((a, b) => a.date - b.date);
    }

    function dayList(start, count, tokensByDay) {
        const days = [];
        for (let index = 0; index < count; index += 1) {
            const date = ui().addDays(start, index);
            const id = ui().dateKey(date);
            days.push({ id, date, tokens: tokensByDay.get(id) || 0 });
        }
        return days;
    }

    function makeWeeks(days) {
        const tokensByDay = new Map(days.map((day) => [day.id, day.tokens]));
        const starts = new Map();
        for (const day of days) {
            const start = ui().startOfWeek(day.date);
            starts.set(ui().dateKey(start), start);
        }
        return [...starts.entries()].sort((a, b) => a[1] - b[1]).map(([id, start]) => {
            const weekDays = dayList(start, 7, tokensByDay);
            return {
                id, start, end: weekDays[6].date, days: weekDays,
                total: weekDays.reduce((sum, day) => sum + day.tokens, 0),
            };
        });
    }

    function makeMonths(days) {
        const tokensByDay = new Map(days.map((day) => [day.id, day.tokens]));
        const starts = new Map();
        for (const day of days) {
            const start = new Date(day.date.getFullYear(), day.date.getMonth(), 1, 12);
            starts.set(ui().dateKey(start), start);
        }
        return [...starts.entries()].sort((a, b) => a[1] - b[1]).map(([id, start]) => {
            const count = new Date(start.getFullYear(), start.getMonth() + 1, 0, 12).getDate();
            const monthDays = dayList(start, count, tokensByDay);
            return {
                id, start, days: monthDays,
                total: monthDays.reduce((sum, day) => sum + day.tokens, 0),
                activeDays: monthDays.filter((day) => day.tokens > 0).length,
            };
        });
    }

    function normalizedAccountType(type) {
        const cleaned = String(type || "Codex").replace(/_/g, " ").trim().replace(/\s+account$/i, "").trim();
        const lower = cleaned.toLowerCase();
        if (lower === "chatgpt") {
            return "ChatGPT";
        }
        if (lower === "api") {
            return "API";
        }
        if (lower === "claude.ai") {
            return "Claude.ai";
        }
        if (lower === "codex" || lower === "") {
            return "Codex";
        }
        return cleaned.replace(/[A-Za-z0-9]+/g, (word) => word[0].toUpperCase() + word.slice(1));
    }

    const placeholderAccount = (providerId) => ({ type: providerId });

    function renderHistoryAccount(account) {
        const type = normalizedAccountType(typeof account.type === "string" ? account.type : "");
        // The mark follows the agent shown, never the account type it reports.
        const icon = byId("history-account-icon");
        icon.src = agents.provider(historyState.providerId).historyIcon;
        icon.dataset.provider = historyState.providerId;
        const emailNode = byId("history-account-email");
        delete emailNode.dataset.i18n;
        const email = typeof account.email === "string" && account.email ? account.email : t("Local agent account");
        const plan = (typeof account.planType === "string" && account.planType ? account.planType : "LOCAL")
            .toUpperCase();
        emailNode.textContent = email;
        emailNode.title = email;
        byId("history-plan-badge").textContent = plan;
        byId("history-account-type").textContent = type;
        byId("history-account").setAttribute("aria-label", [email, plan, type].join(", "));
    }

    function showArea(name) {
        for (const area of ["loading", "empty", "error", "content"]) {
            byId(`history-${area}`).hidden = area !== name;
        }
    }

    function periodChange(period, previous, label) {
        const node = document.createElement("span");
        node.className = "period-change";
        if (!previous || !(previous.total > 0)) {
            node.textContent = "–";
            node.title = t("No previous data");
            node.setAttribute("aria-label", node.title);
            return node;
        }
        const ratio = (period.total - previous.total) / previous.total;
        node.textContent = `${ratio < 0 ? "↓" : "↑"} ${(Math.abs(ratio) * 100).toFixed(1)}%`;
        node.classList.add(ratio < 0 ? "fall" : "rise");
        node.title = t("vs {period}", { period: t(label) });
        return node;
    }

    function miniBars(week) {
        const node = document.createElement("span");
        node.className = "period-bars";
        const peak = Math.max(...week.days.map((day) => day.tokens)) || 1;
        for (const day of week.days) {
            const bar = document.createElement("span");
            bar.className = day.tokens > 0 ? "period-bar" : "period-bar zero";
            bar.style.height = `${Math.max(2, (day.tokens / peak) * 16)}px`;
            node.append(bar);
        }
        return node;
    }

    function periodCard(period, previous, selected) {
        const isWeek = historyState.mode === "week";
        const card = document.createElement("button");
        card.type = "button";
        card.className = selected ? "period-card active" : "period-card";
        card.dataset.period = period.id;
        card.setAttribute("aria-pressed", String(selected));
        const top = document.createElement("span");
        top.className = "period-top";
        const title = document.createElement("span");
        title.className = "period-title";
        title.textContent = isWeek ? charts.weekRange(period) : charts.monthTitle(period.start);
        top.append(title, periodChange(period, previous, isWeek ? "previous week" : "previous month"));
        const bottom = document.createElement("span");
        bottom.className = "period-bottom";
        const total = document.createElement("span");
        total.className = "period-total";
        total.textContent = charts.formatNumber(period.total);
        let accessory;
        if (isWeek) {
            accessory = miniBars(period);
        } else {
            accessory = document.createElement("span");
            accessory.className = "period-active muted";
            accessory.textContent = `${period.activeDays}/${period.days.length} ${t("active")}`;
        }
        bottom.append(total, accessory);
        card.append(top, bottom);
        card.addEventListener("click", () => {
            if (isWeek) {
                historyState.selectedWeek = period.id;
            } else {
                historyState.selectedMonth = period.id;
            }
            renderHistoryView();
        });
        return card;
    }

    function renderHistoryView() {
        const isWeek = historyState.mode === "week";
        const periods = isWeek ? historyState.weeks : historyState.months;
        const selectedKey = isWeek ? "selectedWeek" : "selectedMonth";
        for (const button of document.querySelectorAll(".history-mode button")) {
            const active = button.dataset.mode === historyState.mode;
            button.classList.toggle("active", active);
            button.setAttribute("aria-pressed", String(active));
        }
        if (periods.length === 0) {
            byId("period-list").replaceChildren();
            byId("history-detail").replaceChildren();
            return;
        }
        let index = periods.findIndex((period) => period.id === historyState[selectedKey]);
        if (index < 0) {
            index = periods.length - 1;
        }
        historyState[selectedKey] = periods[index].id;
        const cards = [];
        for (let at = periods.length - 1; at >= 0; at -= 1) {
            cards.push(periodCard(periods[at], periods[at - 1], at === index));
        }
        byId("period-list").replaceChildren(...cards);
        const detail = byId("history-detail");
        if (isWeek) {
            charts.renderWeek(detail, periods[index]);
        } else {
            charts.renderMonth(detail, periods[index], {
                previous: periods[index - 1],
                detailMode: historyState.detailMode,
                onDetailMode: (mode) => {
                    historyState.detailMode = mode;
                    renderHistoryView();
                },
            });
        }
        ui().applyLanguage();
    }

    function renderHistoryPayload(payload) {
        historyState.payload = payload;
        byId("history-error").hidden = true;
        renderHistoryAccount(payload.account);
        const days = normalizedDays(payload.daily);
        if (days.length === 0) {
            historyState.weeks = [];
            historyState.months = [];
            historyState.selectedWeek = null;
            historyState.selectedMonth = null;
            byId("period-list").replaceChildren();
            byId("history-detail").replaceChildren();
            showArea("empty");
            return;
        }
        historyState.weeks = makeWeeks(days);
        historyState.months = makeMonths(days);
        showArea("content");
        renderHistoryView();
    }

    function hideTokenStatus() {
        byId("history-token-status").hidden = true;
    }

    function renderTokenStatus(record) {
        const status = record && record.tokenUsageStatus;
        const line = byId("history-token-status");
        const agent = agents.provider(historyState.providerId);
        if (!agent.tokens.statusLine || !status || status.available !== false) {
            line.hidden = true;
            return;
        }
        const seconds = status.lastSuccessAt;
        line.textContent = typeof seconds === "number" && Number.isFinite(seconds)
            ? `${t("Token data is out of date")} · ${new Date(seconds * 1000).toLocaleString()}`
            : t("Token data unavailable");
        line.hidden = false;
    }

    function payloadOf(record) {
        const account = (record.account && record.account.value) || {};
        const text = (value) => (typeof value === "string" && value ? value : undefined);
        const usage = record.tokenUsage && record.tokenUsage.value;
        return {
            account: {
                type: text(account.accountType) || text(record.displayName) || historyState.providerId,
                email: text(account.email),
                planType: text(account.planType),
                accountId: text(account.accountId),
                userId: text(account.userId),
            },
            daily: usage && Array.isArray(usage.daily) ? usage.daily : [],
        };
    }

    function clearSelection() {
        historyState.weeks = [];
        historyState.months = [];
        historyState.selectedWeek = null;
        historyState.selectedMonth = null;
    }

    async function refreshHistory(cachedAllowed = true) {
        if (historyState.refreshing) {
            return;
        }
        historyState.refreshing = true;
        const selection = historyState.selection;
        const { providerId, instanceId } = historyState;
        if (historyState.weeks.length === 0) {
            showArea("loading");
        }
        try {
            let record;
            if (agents.provider(providerId).history.fromSnapshot) {
                const answer = await engine(cachedAllowed ? "snapshots.read" : "snapshots.refresh", {
                    providerIds: [providerId], instanceId, force: !cachedAllowed,
                });
                const snapshots = answer && Array.isArray(answer.snapshots) ? answer.snapshots : [];
                record = snapshots.find((snapshot) => snapshot && snapshot.providerId === providerId);
            } else {
                record = await engine("usage.history", { providerId, instanceId });
            }
            if (selection === historyState.selection) {
                if (!record || typeof record !== "object") {
                    throw new Error(t("Token data unavailable"));
                }
                renderHistoryPayload(payloadOf(record));
                renderTokenStatus(record);
            }
        } catch (error) {
            if (selection === historyState.selection) {
                clearSelection();
                renderHistoryPayload({ account: placeholderAccount(historyState.providerId), daily: [] });
                byId("history-empty").hidden = true;
                hideTokenStatus();
                byId("history-error-message").textContent = ui().failureText(error);
                showArea("error");
            }
        } finally {
            byId("history-loading").hidden = true;
            historyState.refreshing = false;
        }
        if (selection !== historyState.selection) {
            await refreshHistory(true);
        }
    }

    function activateHistory() {
        if (!historyState.activating) {
            historyState.activating = refreshHistory(true).finally(() => {
                historyState.activating = null;
            });
        }
        return historyState.activating;
    }

    function setHistoryProvider(providerId, instanceId) {
        const changed = providerId !== historyState.providerId || instanceId !== historyState.instanceId;
        historyState.providerId =
            typeof providerId === "string" && providerId ? providerId : DEFAULT_PROVIDER;
        historyState.instanceId = typeof instanceId === "string" && instanceId ? instanceId : "default";
        if (!changed) {
            return;
        }
        historyState.selection += 1;
        clearSelection();
        renderHistoryPayload({ account: placeholderAccount(historyState.providerId), daily: [] });
        hideTokenStatus();
        historyState.activating = null;
    }

    function rerender() {
        if (!historyState.payload) {
            return;
        }
        renderHistoryAccount(historyState.payload.account);
        if (!byId("history-content").hidden) {
            renderHistoryView();
        }
    }

    function hideWindow() {
        invoke("hide_auxiliary_window", { label: "token-history" }).catch(() => {});
    }

    function wire() {
        byId("history-close").addEventListener("click", hideWindow);
        byId("history-retry").addEventListener("click", () => refreshHistory(false));
        for (const button of document.querySelectorAll(".history-mode button")) {
            button.addEventListener("click", () => {
                historyState.mode = button.dataset.mode;
                renderHistoryView();
            });
        }
        document.addEventListener("keydown", (event) => {
            if (event.key === "Escape" && !event.isComposing) {
                hideWindow();
            }
        });
        byId("history-header").addEventListener("pointerdown", (event) => {
            if (event.button !== 0 || event.target.closest("button")) {
                return;
            }
            invoke("start_history_window_drag").catch((error) => console.error("Could not drag the window:", error));
        });
        window.addEventListener("focus", () => {
            activateHistory();
        });
        window.addEventListener("kestrelon-preferences", rerender);
        // Another window changed the language: the shared script re-translates the marked texts, and
        // the dates and numbers drawn here follow on the next render.
        window.addEventListener("storage", (event) => {
            if (event.key === ui().storageKeys.language) {
                rerender();
            }
        });
    }

    async function start() {
        let version = "dev";
        try {
            const info = await invoke("desktop_app_info");
            if (info && typeof info.version === "string" && info.version) {
                version = info.version;
            }
        } catch (_) {
            // The version only labels the engine client.
        }
        try {
            await engine("initialize", {
                protocolVersion: 1, clientName: "Kestrelon Token History", clientVersion: version,
            });
        } catch (_) {
            // The engine initialises itself on first use as well.
        }
        if (document.hasFocus()) {
            activateHistory();
        }
    }

    window.setKestrelonHistoryProvider = setHistoryProvider;
    window.activateKestrelonHistory = activateHistory;
    wire();
    start();
})();

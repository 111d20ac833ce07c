// The Agents section: where each agent appears (floating panel, tray quota indicator), the order of
// the panel, and Claude Code's quota collection through its status line.
"use strict";

(() => {
    const page = SettingsPage;
    const UI = window.KestrelonUI;
    const KEYS = UI.storageKeys;
    const agents = window.KestrelonProviders;
    const STORAGE = {
        panel: KEYS.panelProviders,
        indicator: KEYS.quotaIndicatorProviders,
        order: KEYS.panelProviderOrder,
        showBadge: KEYS.showQuotaBadge,
        rotateBadge: KEYS.rotateQuotaBadge,
    };

    // The section's own texts; the shared table holds the rest, and words "Refresh" and "Disabled"
    // differently.
    const t = UI.texts({
        "Active": "正常",
        "Claude Code is providing subscription quota data.": "Claude Code 正在提供订阅额度数据。",
        "Waiting for Claude to start once": "等待启动一次 Claude Code",
        "Kestrelon is ready. Open or restart a Claude Code session once.":
            "Kestrelon 已准备好，请打开或重启一次 Claude Code 会话。",
        "Waiting for Claude quota data": "等待 Claude 返回额度",
        "The integration is running. Use Claude Code once while Kestrelon waits for the first quota response.":
            "接入命令已运行；请使用一次 Claude Code，Kestrelon 正在等待首个额度响应。",
        "Current plan does not provide quota": "当前套餐未提供额度",
        "Claude Code ran the integration, but this account did not provide rate limit fields. Token history remains available separately.":
            "Claude Code 已执行接入命令，但当前账号没有提供额度字段；Token 历史仍可独立使用。",
        "Configuration path needs confirmation": "需要确认配置目录",
        "The Claude configuration path could not be selected safely, so no configuration was changed automatically.":
            "无法安全确定 Claude 配置路径，因此没有自动修改配置。",
        "Existing status line needs confirmation": "需要确认已有状态栏",
        "Claude Code already has a custom status line. Kestrelon will preserve and forward it after confirmation.":
            "Claude Code 已有自定义状态栏；确认后 Kestrelon 会保留并继续转发它。",
        "Disabled": "已停用",
        "You turned off Claude quota reading. Kestrelon will not enable it again automatically.":
            "你已关闭 Claude 额度读取，Kestrelon 不会再次自动开启。",
        "Error": "异常",
        "Kestrelon could not read the Claude integration state. No automatic configuration change was made.":
            "Kestrelon 无法读取 Claude 接入状态，未执行任何自动配置变更。",
        "Ready to enable automatically": "准备自动启用",
        "Claude quota reading will be configured automatically on first use.":
            "首次使用时将自动配置 Claude 额度读取。",
        "Claude configuration: {path}": "Claude 配置: {path}",
        "Detected configuration directories: {directories}": "检测到的配置目录: {directories}",
        "Last Claude heartbeat: {time}": "最近 Claude 心跳: {time}",
        "Error: {error}": "错误: {error}",
        "Supported agents": "支持的 Agents",
        "Choose where each Agent appears. Drag to set the floating panel order.":
            "选择每个 Agent 的显示位置。拖拽可调整浮动面板中的顺序。",
        "Refresh": "重新检测",
        "Changes apply immediately and are saved automatically.": "更改会立即生效并自动保存。",
        "Quota collection": "额度采集",
        "Manage": "管理",
        "Disable Claude quota collection": "停用 Claude 额度采集",
        "Enable Claude quota collection": "启用 Claude 额度采集",
        "Copy Claude configuration file path": "复制 Claude 配置文件路径",
        "Drag to reorder": "拖拽调整顺序",
        "Local usage data is available": "可读取本地用量数据",
        "Detected": "已检测",
        "Show selected Agent quotas directly in the system tray icon.":
            "在系统托盘图标中直接显示所选 Agent 的额度。",
        "Detecting installed agents…": "正在检测已安装的 Agent…",
        "Enable Claude quota collection with this configuration?\n{path}":
            "将使用以下配置启用 Claude 额度采集：\n{path}\n\n是否继续？",
        "After disabling it, Kestrelon will not enable Claude quota collection automatically again. Continue?":
            "停用后 Kestrelon 不会再次自动启用 Claude 额度采集。是否继续？",
    });

    const DRAG_THRESHOLD_PX = 3;
    const EDGE_PX = 24;
    const SCROLL_STEP_PX = 8;

    // Kept between loads so that a language or switch change redraws without asking the engine.
    let detectedQuotaProviders = null;
    let detectedClaudeStatusLine = null;
    let loading = null;
    let drag = null;

    const quotaStates = {
        available: {
            style: "available",
            label: "Active",
            description: "Claude Code is providing subscription quota data.",
        },
        waiting_for_session: {
            style: "waiting",
            label: "Waiting for Claude to start once",
            description: "Kestrelon is ready. Open or restart a Claude Code session once.",
        },
        waiting_for_quota: {
            style: "waiting",
            label: "Waiting for Claude quota data",
            description: "The integration is running. Use Claude Code once while Kestrelon waits for the first quota response.",
        },
        plan_not_provided: {
            style: "neutral",
            label: "Current plan does not provide quota",
            description: "Claude Code ran the integration, but this account did not provide rate limit fields. Token history remains available separately.",
        },
        path_confirmation_required: {
            style: "attention",
            label: "Configuration path needs confirmation",
            description: "The Claude configuration path could not be selected safely, so no configuration was changed automatically.",
        },
        status_line_confirmation_required: {
            style: "attention",
            label: "Existing status line needs confirmation",
            description: "Claude Code already has a custom status line. Kestrelon will preserve and forward it after confirmation.",
        },
        disabled: {
            style: "neutral",
            label: "Disabled",
            description: "You turned off Claude quota reading. Kestrelon will not enable it again automatically.",
        },
        error: {
            style: "error",
            label: "Error",
            description: "Kestrelon could not read the Claude integration state. No automatic configuration change was made.",
        },
        ready_to_enable: {
            style: "waiting",
            label: "Ready to enable automatically",
            description: "Claude quota reading will be configured automatically on first use.",
        },
    };

    function nonEmptyText(value) {
        return typeof value === "string" && value !== "";
    }

    function localDateTime(unixSeconds) {
        const date = new Date(unixSeconds * 1000);
        if (Number.isNaN(date.getTime())) {
            return String(unixSeconds);
        }
        const locale = window.KestrelonUI ? window.KestrelonUI.locale() : undefined;
        return date.toLocaleString(locale, { hour12: false });
    }

    function claudeQuotaPresentation(status) {
        const record = status && typeof status === "object" ? status : {};
        let stateName = nonEmptyText(record.quotaState) ? record.quotaState : "";
        if (!stateName) {
            stateName = record.installed === true ? "waiting_for_session" : "ready_to_enable";
        }
        const entry = Object.prototype.hasOwnProperty.call(quotaStates, stateName)
            ? quotaStates[stateName]
            : quotaStates.ready_to_enable;
        const lines = [t(entry.description)];
        if (nonEmptyText(record.settingsPath)) {
            lines.push(t("Claude configuration: {path}", { path: record.settingsPath }));
        }
        const candidates = Array.isArray(record.configCandidates)
            ? record.configCandidates.filter((value) => typeof value === "string")
            : [];
        if (record.configAmbiguous === true && candidates.length > 1) {
            lines.push(t("Detected configuration directories: {directories}",
                         { directories: candidates.join(", ") }));
        }
        if (typeof record.lastCapturedAt === "number" && Number.isFinite(record.lastCapturedAt)) {
            lines.push(t("Last Claude heartbeat: {time}", { time: localDateTime(record.lastCapturedAt) }));
        }
        if (nonEmptyText(record.lastError)) {
            lines.push(t("Error: {error}", { error: record.lastError }));
        }
        return { state: stateName, label: t(entry.label), style: entry.style, help: lines.join("\n") };
    }

    // Storage ----------------------------------------------------------------------------------

    function readList(key, { unique }) {
        const ids = UI.storedList(key).filter((id) => typeof id === "string" && (!unique || id !== ""));
        return unique ? [...new Set(ids)] : ids;
    }

    function writeList(key, ids) {
        window.localStorage.setItem(key, JSON.stringify(ids));
    }

    function indicatorOn() {
        return UI.stored(STORAGE.showBadge) !== "false";
    }

    function rotateOn() {
        return UI.stored(STORAGE.rotateBadge) !== "false";
    }

    function hasQuotas(provider) {
        return Array.isArray(provider.capabilities) && provider.capabilities.includes("usage.quotas");
    }

    function orderedAgentProviders(providers) {
        const byId = new Map(providers.map((provider) => [provider.id, provider]));
        const ordered = [];
        const placed = new Set();
        for (const id of readList(STORAGE.order, { unique: true })) {
            if (byId.has(id) && !placed.has(id)) {
                ordered.push(byId.get(id));
                placed.add(id);
            }
        }
        for (const provider of providers) {
            if (!placed.has(provider.id)) {
                ordered.push(provider);
                placed.add(provider.id);
            }
        }
        return ordered;
    }

    // Rendering --------------------------------------------------------------------------------

    const element = (tag, className, text) => UI.element(tag, className, text);

    function makeSwitch(className, checked, disabled, label) {
        const wrapper = element("label", `switch ${className}`);
        const input = element("input");
        input.type = "checkbox";
        input.setAttribute("role", "switch");
        input.checked = checked;
        input.disabled = disabled;
        input.setAttribute("aria-label", label);
        wrapper.append(input, element("span", "switch-track"));
        return { wrapper, input };
    }

    function trayColumnLabel() {
        return t(page.isLinux() ? "Linux panel" : "System tray");
    }

    function renderCardTexts() {
        document.getElementById("agents-title").textContent = t("Supported agents");
        // Dragging orders the floating panel only; the tray indicator keeps the order in which its
        // agents were switched on, so the caption speaks of the panel alone.
        document.getElementById("agents-caption").textContent =
            t("Choose where each Agent appears. Drag to set the floating panel order.");
        document.getElementById("agents-refresh-label").textContent = t("Refresh");
        document.getElementById("column-status").textContent = t("Detection Status");
        document.getElementById("column-panel").textContent = t("Floating panel");
        document.getElementById("column-tray").textContent = trayColumnLabel();
        document.getElementById("agents-note").textContent =
            t("Changes apply immediately and are saved automatically.");
    }

    function closeMenus(except) {
        for (const menu of document.querySelectorAll(".quota-menu")) {
            if (menu !== except) {
                menu.hidden = true;
            }
        }
    }

    function quotaBar(status) {
        const presentation = claudeQuotaPresentation(status);
        const bar = element("div", `quota-bar style-${presentation.style}`);
        bar.dataset.quotaState = presentation.state;
        bar.title = presentation.help;
        bar.append(
            element("span", "quota-dot"),
            element("span", "quota-caption", t("Quota collection")),
            element("span", "quota-separator", "·"),
            element("span", "quota-label", presentation.label),
        );
        const manage = element("div", "quota-manage");
        const button = element("button", "button small quota-manage-button", t("Manage"));
        button.type = "button";
        const menu = element("div", "quota-menu");
        menu.hidden = true;
        menu.setAttribute("role", "menu");
        const installed = Boolean(status && status.installed === true);
        const toggle = element(
            "button",
            "menu-item quota-toggle",
            t(installed ? "Disable Claude quota collection" : "Enable Claude quota collection"),
        );
        toggle.type = "button";
        toggle.setAttribute("role", "menuitem");
        toggle.addEventListener("click", () => changeStatusLine(!installed, toggle, menu));
        const settingsPath = status && nonEmptyText(status.settingsPath) ? status.settingsPath : "";
        const copy = element("button", "menu-item quota-copy", t("Copy Claude configuration file path"));
        copy.type = "button";
        copy.setAttribute("role", "menuitem");
        copy.disabled = !settingsPath;
        copy.addEventListener("click", () => copySettingsText(settingsPath, menu));
        menu.append(toggle, copy);
        button.addEventListener("click", (event) => {
            event.stopPropagation();
            const opening = menu.hidden;
            closeMenus(menu);
            menu.hidden = !opening;
        });
        manage.append(button, menu);
        bar.append(manage);
        return bar;
    }

    function agentRow(provider, panelIds, indicatorIds) {
        const available = provider.available === true;
        const row = element("div", "agent-row");
        row.dataset.providerId = provider.id;
        const main = element("div", "agent-row-main");

        const handle = element("span", "drag-handle");
        handle.title = t("Drag to reorder");
        handle.setAttribute("aria-label", handle.title);
        for (let dot = 0; dot < 6; dot += 1) {
            handle.append(element("span", "grip-dot"));
        }
        handle.addEventListener("pointerdown", (event) => startAgentReordering(event, row));

        const icon = element("img", `agent-icon icon-${provider.id}`);
        icon.alt = "";
        icon.addEventListener("error", () => {
            icon.classList.add("missing");
        });
        icon.src = agents.provider(provider.id).listIcon;

        const name = element("div", "agent-name");
        name.append(element("span", "agent-title", nonEmptyText(provider.displayName) ? provider.displayName : provider.id));
        if (available) {
            const first = Array.isArray(provider.instances) ? provider.instances[0] : null;
            const detail = first && typeof first === "object" && nonEmptyText(first.detail) ? first.detail : "";
            name.append(element("span", "agent-detail", detail || t("Local usage data is available")));
        }

        const pill = element(
            "span",
            `detection-pill ${available ? "detected" : "missing"}`,
            t(available ? "Detected" : "Not installed"),
        );

        const panel = makeSwitch(
            "panel-switch",
            available && panelIds.includes(provider.id),
            !available,
            t("Floating panel"),
        );
        panel.input.addEventListener("change", savePanelSelection);

        const quotaCapable = hasQuotas(provider);
        const tray = makeSwitch(
            "tray-switch",
            available && quotaCapable && indicatorIds.includes(provider.id),
            !available || !quotaCapable || !indicatorOn(),
            trayColumnLabel(),
        );
        tray.input.addEventListener("change", () => changeIndicatorProvider(provider.id, tray.input.checked));

        main.append(handle, icon, name, pill, panel.wrapper, tray.wrapper);
        row.append(main);
        if (agents.provider(provider.id).quota.statusLine && available) {
            row.append(quotaBar(detectedClaudeStatusLine));
        }
        return row;
    }

    function renderAgentSettings() {
        if (!detectedQuotaProviders) {
            return;
        }
        const list = document.getElementById("agent-list");
        const panelIds = readList(STORAGE.panel, { unique: false });
        const indicatorIds = readList(STORAGE.indicator, { unique: true });
        renderCardTexts();
        const rows = orderedAgentProviders(detectedQuotaProviders).map((provider) =>
            agentRow(provider, panelIds, indicatorIds),
        );
        list.classList.remove("failed");
        list.replaceChildren(...rows);
    }

    function renderTrayBadgeSettings() {
        const capabilities = page.state.platformCapabilities;
        const card = document.getElementById("tray-badge-card");
        card.hidden = !(capabilities.trayIconBadge === true || capabilities.trayTitleIndicator === true);
        document.getElementById("tray-badge-title").textContent = t(
            page.isLinux() ? "Linux panel quota indicator" : "System tray quota indicator",
        );
        document.getElementById("tray-badge-description").textContent = page.isLinux()
            ? t("Show selected Agent quotas directly in the Linux system panel.")
            : page.platformText(
                  "",
                  t("Show selected Agent quotas directly in the Windows tray icon."),
                  t("Show selected Agent quotas directly in the system tray icon."),
              );
        const on = indicatorOn();
        document.getElementById("show-quota-badge").checked = on;
        const lowest = document.getElementById("badge-mode-lowest");
        const rotate = document.getElementById("badge-mode-rotate");
        lowest.checked = !rotateOn();
        rotate.checked = rotateOn();
        lowest.disabled = !on;
        rotate.disabled = !on;
        document.getElementById("display-mode").classList.toggle("dimmed", !on);
    }

    function saveTrayBadgeSettings() {
        const on = document.getElementById("show-quota-badge").checked;
        const rotate = document.getElementById("badge-mode-rotate").checked;
        window.localStorage.setItem(STORAGE.showBadge, on ? "true" : "false");
        window.localStorage.setItem(STORAGE.rotateBadge, rotate ? "true" : "false");
        renderTrayBadgeSettings();
        renderAgentSettings();
    }

    function savePanelSelection() {
        const ids = [...document.querySelectorAll("#agent-list .agent-row")]
            .filter((row) => row.querySelector(".panel-switch input").checked)
            .map((row) => row.dataset.providerId);
        writeList(STORAGE.panel, ids);
    }

    function changeIndicatorProvider(id, on) {
        const ids = readList(STORAGE.indicator, { unique: true }).filter((value) => value !== id);
        if (on) {
            ids.push(id);
        }
        writeList(STORAGE.indicator, ids);
        renderAgentSettings();
    }

    function showListError(text) {
        const list = document.getElementById("agent-list");
        list.classList.add("failed");
        list.replaceChildren(element("p", "list-error", text));
    }

    // The available agents the integration can collect from, as {id, displayName}, in list order.
    function collectionProviderOptions(providers) {
        return providers
            .filter((provider) => provider.available === true && agents.provider(provider.id).collected)
            .map((provider) => ({
                id: provider.id,
                displayName: nonEmptyText(provider.displayName) ? provider.displayName : provider.id,
            }));
    }

    // Loading ----------------------------------------------------------------------------------

    async function statusLineStatus() {
        try {
            return await UI.engine("claude.statusline.status");
        } catch (error) {
            return { quotaState: "error", lastError: UI.errorText(error) };
        }
    }

    function loadAgents(refreshDiscovery) {
        // Two loads never overlap: a request during one is dropped.
        if (loading) {
            return loading;
        }
        cancelDrag();
        const list = document.getElementById("agent-list");
        list.classList.remove("failed");
        list.replaceChildren(element("p", "list-loading", t("Detecting installed agents…")));
        loading = (async () => {
            try {
                const [answer, status] = await Promise.all([
                    UI.engine("providers.list", { refreshDiscovery: refreshDiscovery === true }),
                    statusLineStatus(),
                ]);
                const providers =
                    answer && Array.isArray(answer.providers)
                        ? answer.providers.filter(
                              (provider) => provider && typeof provider === "object" && nonEmptyText(provider.id),
                          )
                        : [];
                detectedQuotaProviders = providers;
                detectedClaudeStatusLine = status && typeof status === "object" ? status : null;
                // The agents offered for collection are carried over to per-agent selections before
                // any row is drawn or anything is stored; when that fails, its text takes the list's
                // place.
                await page.runHook("service", "collectionAgentsFound", collectionProviderOptions(providers));
                UI.seedAgentSelections(providers);
                renderAgentSettings();
                renderTrayBadgeSettings();
            } catch (error) {
                showListError(UI.errorText(error));
            } finally {
                loading = null;
            }
        })();
        return loading;
    }

    async function changeStatusLine(enable, item, menu) {
        menu.hidden = true;
        const settingsPath =
            detectedClaudeStatusLine && nonEmptyText(detectedClaudeStatusLine.settingsPath)
                ? detectedClaudeStatusLine.settingsPath
                : "";
        const question = enable
            ? t("Enable Claude quota collection with this configuration?\n{path}", { path: settingsPath })
            : t("After disabling it, Kestrelon will not enable Claude quota collection automatically again. Continue?");
        if (!window.confirm(question)) {
            return;
        }
        item.disabled = true;
        try {
            await UI.engine(enable ? "claude.statusline.install" : "claude.statusline.uninstall");
        } catch (error) {
            window.alert(UI.errorText(error));
            item.disabled = false;
            return;
        }
        await loadAgents(false);
    }

    async function copySettingsText(text, menu) {
        if (!text) {
            return;
        }
        try {
            if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
                await navigator.clipboard.writeText(text);
            } else {
                const area = document.createElement("textarea");
                area.value = text;
                area.readOnly = true;
                area.className = "copy-buffer";
                document.body.append(area);
                area.select();
                const copied = document.execCommand("copy");
                area.remove();
                if (!copied) {
                    throw new Error("The clipboard is not available.");
                }
            }
            menu.hidden = true;
        } catch (error) {
            menu.hidden = true;
            window.alert(UI.errorText(error));
        }
    }

    // Dragging rows ----------------------------------------------------------------------------
    // Pointer events with capture rather than HTML drag and drop, so that native file drops on the
    // window stay free for other uses.

    function startAgentReordering(event, row) {
        if (!event.isPrimary || event.button !== 0 || drag) {
            return;
        }
        const list = document.getElementById("agent-list");
        const scroller = page.scrollArea("agents");
        if (!scroller) {
            return;
        }
        event.preventDefault();
        list.setPointerCapture(event.pointerId);
        drag = {
            row,
            list,
            scroller,
            pointerId: event.pointerId,
            startY: event.clientY,
            startScroll: scroller.scrollTop,
            lastX: event.clientX,
            lastY: event.clientY,
            active: false,
            frame: 0,
            lastScroll: scroller.scrollTop,
        };
        list.addEventListener("pointermove", onDragMove);
        list.addEventListener("pointerup", onDragRelease);
        list.addEventListener("pointercancel", cancelDrag);
        list.addEventListener("lostpointercapture", cancelDrag);
    }

    function onDragMove(event) {
        if (!drag || event.pointerId !== drag.pointerId) {
            return;
        }
        drag.lastX = event.clientX;
        drag.lastY = event.clientY;
        if (!drag.active) {
            if (Math.abs(event.clientY - drag.startY) < DRAG_THRESHOLD_PX) {
                return;
            }
            drag.active = true;
            drag.row.classList.add("dragging");
            drag.list.classList.add("reordering");
        }
        if (!drag.frame) {
            updateDrag();
        }
    }

    function updateDrag() {
        if (!drag) {
            return;
        }
        drag.frame = 0;
        const { row, scroller } = drag;
        if (!row.isConnected || scroller.clientHeight === 0) {
            cancelDrag();
            return;
        }
        const bounds = scroller.getBoundingClientRect();
        const before = scroller.scrollTop;
        if (drag.lastY - bounds.top <= EDGE_PX) {
            scroller.scrollTop = before - SCROLL_STEP_PX;
        } else if (bounds.bottom - drag.lastY <= EDGE_PX) {
            scroller.scrollTop = before + SCROLL_STEP_PX;
        }
        const offset = drag.lastY - drag.startY + (scroller.scrollTop - drag.startScroll);
        row.style.transform = `translateY(${offset}px)`;
        // While the area keeps scrolling, the row follows every frame without further moves.
        if (scroller.scrollTop !== before) {
            drag.frame = window.requestAnimationFrame(updateDrag);
        }
    }

    function endDrag() {
        const ended = drag;
        drag = null;
        if (!ended) {
            return null;
        }
        if (ended.frame) {
            window.cancelAnimationFrame(ended.frame);
        }
        ended.list.removeEventListener("pointermove", onDragMove);
        ended.list.removeEventListener("pointerup", onDragRelease);
        ended.list.removeEventListener("pointercancel", cancelDrag);
        ended.list.removeEventListener("lostpointercapture", cancelDrag);
        ended.row.classList.remove("dragging");
        ended.row.style.transform = "";
        ended.list.classList.remove("reordering");
        if (ended.list.hasPointerCapture(ended.pointerId)) {
            ended.list.releasePointerCapture(ended.pointerId);
        }
        return ended;
    }

    function cancelDrag() {
        endDrag();
    }

    function onDragRelease(event) {
        if (!drag || event.pointerId !== drag.pointerId) {
            return;
        }
        const ended = endDrag();
        if (!ended.active) {
            return;
        }
        const hit = document.elementFromPoint(event.clientX, event.clientY);
        const target = hit ? hit.closest(".agent-row") : null;
        if (!target || target === ended.row || target.parentElement !== ended.list) {
            return;
        }
        const bounds = target.getBoundingClientRect();
        if (event.clientY >= bounds.top + bounds.height / 2) {
            target.after(ended.row);
        } else {
            target.before(ended.row);
        }
        saveAgentOrderFromDOM();
    }

    function saveAgentOrderFromDOM() {
        const order = [...document.querySelectorAll("#agent-list .agent-row")].map((row) => row.dataset.providerId);
        const selected = new Set(readList(STORAGE.panel, { unique: false }));
        writeList(STORAGE.order, order);
        writeList(
            STORAGE.panel,
            order.filter((id) => selected.has(id)),
        );
    }

    // Escape cancels a drag before the window's own key listener would close the window.
    window.addEventListener(
        "keydown",
        (event) => {
            if (event.key === "Escape" && drag) {
                event.preventDefault();
                cancelDrag();
            }
        },
        true,
    );
    window.addEventListener("blur", cancelDrag);
    document.addEventListener("click", () => closeMenus(null));

    document.addEventListener("DOMContentLoaded", () => {
        document.getElementById("agents-refresh").addEventListener("click", () => loadAgents(true));
        document.getElementById("show-quota-badge").addEventListener("change", saveTrayBadgeSettings);
        document.getElementById("badge-mode-lowest").addEventListener("change", saveTrayBadgeSettings);
        document.getElementById("badge-mode-rotate").addEventListener("change", saveTrayBadgeSettings);
    });

    page.registerSection("agents", {
        startup: () => loadAgents(false),
        shown: () => loadAgents(false),
        // Service Integration needs the collection agents before it resumes Enhanced collection.
        load: () => loadAgents(false),
        // A collection operation of Service Integration is running: detecting again would carry the
        // agents over in the middle of it.
        collectionBusy: (busy) => {
            document.getElementById("agents-refresh").disabled = busy;
        },
        platformLoaded: renderTrayBadgeSettings,
        render: () => {
            renderTrayBadgeSettings();
            renderAgentSettings();
        },
    });
})();

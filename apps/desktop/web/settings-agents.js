// The Agents section: where each agent appears (floating panel, tray quota indicator), the order of
// the panel, and Claude Code's quota collection through its status line.
"use strict";

(() => {
    const page = SettingsPage;
    const { t, pair } = page;

    const STORAGE = {
        panel: "panelProviders",
        indicator: "quotaIndicatorProviders",
        order: "panelProviderOrder",
        showBadge: "showQuotaBadge",
        rotateBadge: "rotateQuotaBadge",
    };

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
            label: ["Active", "正常"],
            description: [
                "Claude Code is providing subscription quota data.",
                "Claude Code 正在提供订阅额度数据。",
            ],
        },
        waiting_for_session: {
            style: "waiting",
            label: ["Waiting for Claude to start once", "等待启动一次 Claude Code"],
            description: [
                "Kestrelon is ready. Open or restart a Claude Code session once.",
                "Kestrelon 已准备好，请打开或重启一次 Claude Code 会话。",
            ],
        },
        waiting_for_quota: {
            style: "waiting",
            label: ["Waiting for Claude quota data", "等待 Claude 返回额度"],
            description: [
                "The integration is running. Use Claude Code once while Kestrelon waits for the first quota response.",
                "接入命令已运行；请使用一次 Claude Code，Kestrelon 正在等待首个额度响应。",
            ],
        },
        plan_not_provided: {
            style: "neutral",
            label: ["Current plan does not provide quota", "当前套餐未提供额度"],
            description: [
                "Claude Code ran the integration, but this account did not provide rate limit fields. Token history remains available separately.",
                "Claude Code 已执行接入命令，但当前账号没有提供额度字段；Token 历史仍可独立使用。",
            ],
        },
        path_confirmation_required: {
            style: "attention",
            label: ["Configuration path needs confirmation", "需要确认配置目录"],
            description: [
                "The Claude configuration path could not be selected safely, so no configuration was changed automatically.",
                "无法安全确定 Claude 配置路径，因此没有自动修改配置。",
            ],
        },
        status_line_confirmation_required: {
            style: "attention",
            label: ["Existing status line needs confirmation", "需要确认已有状态栏"],
            description: [
                "Claude Code already has a custom status line. Kestrelon will preserve and forward it after confirmation.",
                "Claude Code 已有自定义状态栏；确认后 Kestrelon 会保留并继续转发它。",
            ],
        },
        disabled: {
            style: "neutral",
            label: ["Disabled", "已停用"],
            description: [
                "You turned off Claude quota reading. Kestrelon will not enable it again automatically.",
                "你已关闭 Claude 额度读取，Kestrelon 不会再次自动开启。",
            ],
        },
        error: {
            style: "error",
            label: ["Error", "异常"],
            description: [
                "Kestrelon could not read the Claude integration state. No automatic configuration change was made.",
                "Kestrelon 无法读取 Claude 接入状态，未执行任何自动配置变更。",
            ],
        },
        ready_to_enable: {
            style: "waiting",
            label: ["Ready to enable automatically", "准备自动启用"],
            description: [
                "Claude quota reading will be configured automatically on first use.",
                "首次使用时将自动配置 Claude 额度读取。",
            ],
        },
    };

    function pick(pairOfTexts) {
        return pair(pairOfTexts[0], pairOfTexts[1]);
    }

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
        const lines = [pick(entry.description)];
        if (nonEmptyText(record.settingsPath)) {
            lines.push(`${pair("Claude configuration", "Claude 配置")}: ${record.settingsPath}`);
        }
        const candidates = Array.isArray(record.configCandidates)
            ? record.configCandidates.filter((value) => typeof value === "string")
            : [];
        if (record.configAmbiguous === true && candidates.length > 1) {
            lines.push(`${pair("Detected configuration directories", "检测到的配置目录")}: ${candidates.join(", ")}`);
        }
        if (typeof record.lastCapturedAt === "number" && Number.isFinite(record.lastCapturedAt)) {
            lines.push(`${pair("Last Claude heartbeat", "最近 Claude 心跳")}: ${localDateTime(record.lastCapturedAt)}`);
        }
        if (nonEmptyText(record.lastError)) {
            lines.push(`${pair("Error", "错误")}: ${record.lastError}`);
        }
        return { state: stateName, label: pick(entry.label), style: entry.style, help: lines.join("\n") };
    }

    // Storage ----------------------------------------------------------------------------------

    function readList(key, { unique }) {
        const text = window.localStorage.getItem(key);
        if (text === null) {
            return [];
        }
        let value;
        try {
            value = JSON.parse(text);
        } catch {
            return [];
        }
        if (!Array.isArray(value)) {
            return [];
        }
        const ids = value.filter((id) => typeof id === "string" && (!unique || id !== ""));
        return unique ? [...new Set(ids)] : ids;
    }

    function writeList(key, ids) {
        window.localStorage.setItem(key, JSON.stringify(ids));
    }

    function indicatorOn() {
        return window.localStorage.getItem(STORAGE.showBadge) !== "false";
    }

    function rotateOn() {
        return window.localStorage.getItem(STORAGE.rotateBadge) !== "false";
    }

    function hasQuotas(provider) {
        return Array.isArray(provider.capabilities) && provider.capabilities.includes("usage.quotas");
    }

    // A present key is never reseeded: an empty list is the user's choice.
    function seedSelections(providers) {
        const available = providers.filter((provider) => provider.available === true);
        if (window.localStorage.getItem(STORAGE.panel) === null) {
            writeList(
                STORAGE.panel,
                available.map((provider) => provider.id),
            );
        }
        if (window.localStorage.getItem(STORAGE.indicator) === null) {
            writeList(
                STORAGE.indicator,
                available.filter(hasQuotas).map((provider) => provider.id),
            );
        }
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

    const element = (tag, className, text) => window.KestrelonUI.element(tag, className, text);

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
        document.getElementById("agents-title").textContent = pair("Supported agents", "支持的 Agents");
        // Dragging orders the floating panel only; the tray indicator keeps the order in which its
        // agents were switched on, so the caption speaks of the panel alone.
        document.getElementById("agents-caption").textContent = pair(
            "Choose where each Agent appears. Drag to set the floating panel order.",
            "选择每个 Agent 的显示位置。拖拽可调整浮动面板中的顺序。",
        );
        document.getElementById("agents-refresh-label").textContent = pair("Refresh", "重新检测");
        document.getElementById("column-status").textContent = t("Detection Status");
        document.getElementById("column-panel").textContent = t("Floating panel");
        document.getElementById("column-tray").textContent = trayColumnLabel();
        document.getElementById("agents-note").textContent = pair(
            "Changes apply immediately and are saved automatically.",
            "更改会立即生效并自动保存。",
        );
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
            element("span", "quota-caption", pair("Quota collection", "额度采集")),
            element("span", "quota-separator", "·"),
            element("span", "quota-label", presentation.label),
        );
        const manage = element("div", "quota-manage");
        const button = element("button", "button small quota-manage-button", pair("Manage", "管理"));
        button.type = "button";
        const menu = element("div", "quota-menu");
        menu.hidden = true;
        menu.setAttribute("role", "menu");
        const installed = Boolean(status && status.installed === true);
        const toggle = element(
            "button",
            "menu-item quota-toggle",
            installed
                ? pair("Disable Claude quota collection", "停用 Claude 额度采集")
                : pair("Enable Claude quota collection", "启用 Claude 额度采集"),
        );
        toggle.type = "button";
        toggle.setAttribute("role", "menuitem");
        toggle.addEventListener("click", () => changeStatusLine(!installed, toggle, menu));
        const settingsPath = status && nonEmptyText(status.settingsPath) ? status.settingsPath : "";
        const copy = element(
            "button",
            "menu-item quota-copy",
            pair("Copy Claude configuration file path", "复制 Claude 配置文件路径"),
        );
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
        handle.title = pair("Drag to reorder", "拖拽调整顺序");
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
        icon.src = window.KestrelonUI.agentListIcon(provider.id);

        const name = element("div", "agent-name");
        name.append(element("span", "agent-title", nonEmptyText(provider.displayName) ? provider.displayName : provider.id));
        if (available) {
            const first = Array.isArray(provider.instances) ? provider.instances[0] : null;
            const detail = first && typeof first === "object" && nonEmptyText(first.detail) ? first.detail : "";
            name.append(
                element(
                    "span",
                    "agent-detail",
                    detail || pair("Local usage data is available", "可读取本地用量数据"),
                ),
            );
        }

        const pill = element(
            "span",
            `detection-pill ${available ? "detected" : "missing"}`,
            available ? pair("Detected", "已检测") : t("Not installed"),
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
        if (provider.id === "claude_code" && available) {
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
                  pair("Show selected Agent quotas directly in the system tray icon.", "在系统托盘图标中直接显示所选 Agent 的额度。"),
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

    // Loading ----------------------------------------------------------------------------------

    async function statusLineStatus() {
        try {
            return await page.invoke("engine_request", { method: "claude.statusline.status", params: null });
        } catch (error) {
            return { quotaState: "error", lastError: page.errorText(error) };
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
        list.replaceChildren(element("p", "list-loading", pair("Detecting installed agents…", "正在检测已安装的 Agent…")));
        loading = (async () => {
            try {
                const [answer, status] = await Promise.all([
                    page.invoke("engine_request", {
                        method: "providers.list",
                        params: { refreshDiscovery: refreshDiscovery === true },
                    }),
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
                seedSelections(providers);
                renderAgentSettings();
                renderTrayBadgeSettings();
            } catch (error) {
                showListError(page.errorText(error));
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
            ? pair(
                  `Enable Claude quota collection with this configuration?\n${settingsPath}`,
                  `将使用以下配置启用 Claude 额度采集：\n${settingsPath}\n\n是否继续？`,
              )
            : pair(
                  "After disabling it, Kestrelon will not enable Claude quota collection automatically again. Continue?",
                  "停用后 Kestrelon 不会再次自动启用 Claude 额度采集。是否继续？",
              );
        if (!window.confirm(question)) {
            return;
        }
        item.disabled = true;
        try {
            await page.invoke("engine_request", {
                method: enable ? "claude.statusline.install" : "claude.statusline.uninstall",
                params: null,
            });
        } catch (error) {
            window.alert(page.errorText(error));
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
            window.alert(page.errorText(error));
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
        platformLoaded: renderTrayBadgeSettings,
        render: () => {
            renderTrayBadgeSettings();
            renderAgentSettings();
        },
    });
})();

// Agent card: the tray panel's picture of one agent, built from one provider snapshot and its
// descriptor. The card keeps no state: every call builds a fresh element from the snapshot, the
// descriptor, the interface language and the current time.
//
// Load after ui-common.js (it uses KestrelonUI for translation, numbers and dates) and providers.js:
// what differs by agent (logo, cached quotas, credit tiles and bars, the token tile's rule) comes
// from KestrelonProviders. Publishes `KestrelonCard`:
//   cardElement(snapshot, descriptors) -> HTMLElement
//       One card (class "agent-card", data-provider = providerId). `descriptors` is the page's
//       provider list; the card looks up the descriptor with the snapshot's providerId in it.
//       A history tile (button.metric-history) calls show_token_history {providerId, instanceId}
//       when clicked. Opening or closing the warnings dispatches a bubbling "agent-card-resize"
//       event on the card so the page can fit its window.
//   quotaIsCached(snapshot) -> boolean       quota windows are local history, not live data
//   snapshotStatus(snapshot) -> {degraded, label}   label is the translated pill text
//   usageColor(remaining, role, form) -> colour text, form "card" or "badge"
//   displayName(snapshot) -> text            the agent's name as cards and the tray tooltip show it
//
// Every text that comes from a snapshot is set as text content, never parsed as mark-up.
"use strict";

(function () {
    const LARGEST_DATE_SECONDS = 8640000000000;
    const STALE_RESET_DETAILS_SECONDS = 900;
    const EXPIRES_SOON_SECONDS = 259200;
    const CACHED_INK = "#525d6d";
    const QUOTA_INK = "var(--quota-ink)";

    // The card's own texts; the shared table holds the rest (and differs for "Updated").
    const text = window.KestrelonUI.texts({
        "Local agent account": "本地智能体账户",
        "Cached data": "缓存数据",
        "Data unavailable": "数据获取异常",
        "Updated": "已更新",
        "Weekly quota": "周额度",
        "hour quota": "小时额度",
        "Short quota": "短周期额度",
        "Long quota": "长期额度",
        "Reset unavailable": "重置时间未知",
        "Local history, not live quota": "本地历史记录，非实时额度",
        "Subscription quota": "订阅额度",
        "Claude did not return limits for this plan": "Claude 未返回此订阅的额度数据",
        "Remaining credit": "剩余 Credit",
        "Unlimited": "不限量",
        "No credit remaining": "Credit 已用尽",
        "WorkBuddy credit balance": "WorkBuddy 积分余额",
        "Subscription credit": "套餐额度",
        "Latest daily tokens": "最近单日 Tokens",
        "Device-derived data": "设备推导数据",
        "Collection": "采集状态",
        "No usage data is available": "该 Agent 暂未提供用量数据",
        "Usage reset": "重置额度",
        "No expiry": "无到期限制",
        "Expiry unavailable": "到期时间未知",
        "Additional credits": "额外积分",
        "Data request failed · View full error": "数据获取失败 · 查看完整错误",
        "Resets {date}": "{date} 重置",
        "Plan {plan} + additional {additional}": "套餐 {plan} + 额外 {additional}",
        "{count} total": "共 {count} 次",
        "Expires {date}": "到期 {date}",
        "Nearest expiry {date}": "最近到期 {date}",
    });

    function ui() {
        return window.KestrelonUI;
    }

    // Snapshot readers: every field may be absent or of the wrong type.
    function isObject(value) {
        return value !== null && typeof value === "object" && !Array.isArray(value);
    }

    function object(value) {
        return isObject(value) ? value : {};
    }

    function list(value) {
        return Array.isArray(value) ? value : [];
    }

    function objects(value) {
        return list(value).filter(isObject);
    }

    function finite(value) {
        return typeof value === "number" && Number.isFinite(value) ? value : null;
    }

    function textField(value) {
        return typeof value === "string" ? value : "";
    }

    function providerId(snapshot) {
        return textField(object(snapshot).providerId);
    }

    function warnings(snapshot) {
        return list(object(snapshot).warnings).filter((warning) => typeof warning === "string");
    }

    function quotaWindows(snapshot) {
        return objects(object(object(snapshot).quotas).value);
    }

    function compact(value) {
        return finite(value) === null ? "—" : ui().compactNumber(value);
    }

    // A Unix-seconds time that a Date can hold, else null.
    function epochDate(seconds) {
        const value = finite(seconds);
        if (value === null || Math.abs(value) > LARGEST_DATE_SECONDS) {
            return null;
        }
        const date = new Date(value * 1000);
        return Number.isNaN(date.getTime()) ? null : date;
    }

    function pad(number) {
        return String(number).padStart(2, "0");
    }

    function minuteText(date) {
        return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
               `${pad(date.getHours())}:${pad(date.getMinutes())}`;
    }

    function resetCaption(resetsAt) {
        const date = epochDate(resetsAt);
        if (date === null) {
            return text("Reset unavailable");
        }
        return text("Resets {date}", { date: minuteText(date) });
    }

    function nowSeconds() {
        return Date.now() / 1000;
    }

    function displayName(snapshot) {
        const name = textField(object(snapshot).displayName).trim();
        if (name) {
            return name;
        }
        return providerId(snapshot) || "—";
    }

    function rules(snapshot) {
        return window.KestrelonProviders.provider(providerId(snapshot));
    }

    function quotaIsCached(snapshot) {
        return rules(snapshot).quota.cached(snapshot);
    }

    function snapshotStatus(snapshot) {
        if (quotaIsCached(snapshot)) {
            return { degraded: true, label: text("Cached data") };
        }
        if (warnings(snapshot).length > 0) {
            return { degraded: true, label: text("Data unavailable") };
        }
        return { degraded: false, label: text("Updated") };
    }

    function usageColor(remaining, role, form) {
        const value = finite(remaining) === null ? 0 : remaining;
        const primary = role === "primary";
        const badge = form === "badge";
        if (value <= (primary ? 5 : 10)) {
            return "#616b7d";
        }
        if (value <= (primary ? 20 : 30)) {
            return badge ? "#ff1f29" : "#b81a24";
        }
        if (value <= (primary ? 50 : 70)) {
            return badge ? "#ff8000" : QUOTA_INK;
        }
        if (!badge) {
            return QUOTA_INK;
        }
        return primary ? "#1ac73f" : "#0073ff";
    }

    function displayAccountType(value) {
        const type = textField(value).trim().toLowerCase();
        const fixed = { chatgpt: "ChatGPT", api: "API", claude_code: "Claude Code", codex: "Codex" };
        if (!type) {
            return "";
        }
        if (Object.prototype.hasOwnProperty.call(fixed, type)) {
            return fixed[type];
        }
        if (type === "claude.ai") {
            return "Claude.ai";
        }
        return type.replace(/_/g, " ").replace(/(^|\s)(\S)/g, (match, space, letter) => space + letter.toUpperCase());
    }

    function displayInstanceId(value) {
        const id = textField(value).trim();
        return id && id.toLowerCase() !== "default" ? id : "";
    }

    // DOM helpers.
    const element = (tag, className, text) => window.KestrelonUI.element(tag, className, text);

    function agentLogo(snapshot) {
        const mark = element("img", "agent-logo");
        mark.alt = "";
        mark.src = rules(snapshot).logo;
        return mark;
    }

    function header(snapshot) {
        const row = element("div", "agent-header");
        row.appendChild(agentLogo(snapshot));

        const identity = element("div", "agent-identity");
        const name = element("div", "agent-name", displayName(snapshot));
        name.dir = "auto";
        identity.appendChild(name);

        const account = object(object(object(snapshot).account).value);
        const email = textField(account.email).trim();
        const accountLine = element("div", "agent-account", email || text("Local agent account"));
        accountLine.dir = "auto";
        identity.appendChild(accountLine);

        const meta = [
            textField(account.planType).trim().toUpperCase(),
            displayAccountType(account.accountType),
            displayInstanceId(object(snapshot).instanceId),
        ].filter(Boolean);
        if (meta.length > 0) {
            const metaLine = element("div", "agent-meta", meta.join(" · "));
            metaLine.dir = "auto";
            identity.appendChild(metaLine);
        }
        row.appendChild(identity);

        const status = snapshotStatus(snapshot);
        const pill = element("span", status.degraded ? "status-pill degraded" : "status-pill");
        pill.appendChild(element("span", "status-dot"));
        pill.appendChild(element("span", "status-label", status.label));
        row.appendChild(pill);
        return row;
    }

    function quotaTitle(quota) {
        const title = textField(quota.displayTitle).trim();
        if (title) {
            return title;
        }
        const minutes = finite(quota.durationMinutes) || 0;
        if (minutes >= 10080) {
            return text("Weekly quota");
        }
        if (minutes >= 60) {
            return `${Math.floor(minutes / 60 + 0.5)} ${text("hour quota")}`;
        }
        return text(quota.role === "primary" ? "Short quota" : "Long quota");
    }

    function percent(value) {
        return Math.min(100, Math.max(0, Math.round(finite(value) || 0)));
    }

    function hasResetTime(quota) {
        return epochDate(quota.resetsAt) !== null;
    }

    function quotaTiles(snapshot) {
        const cached = quotaIsCached(snapshot);
        return quotaWindows(snapshot)
            .filter((quota) => textField(quota.displayTitle).trim() || (finite(quota.durationMinutes) || 0) !== 0 ||
                               hasResetTime(quota))
            .map((quota) => {
                const remaining = percent(quota.remainingPercent);
                return {
                    kind: "quota",
                    title: quotaTitle(quota),
                    value: `${remaining}%`,
                    caption: cached ? text("Local history, not live quota") : resetCaption(quota.resetsAt),
                    color: cached ? CACHED_INK : usageColor(remaining, quota.role, "card"),
                };
            });
    }

    function subscriptionPool(pools) {
        return pools.find((pool) => pool.kind === "subscription");
    }

    function creditTiles(snapshot) {
        const credits = object(object(object(snapshot).credits).value);
        if (!isObject(object(object(snapshot).credits).value)) {
            return [];
        }
        const pools = objects(credits.pools);
        const subscription = subscriptionPool(pools);
        const others = pools.filter((pool) => pool !== subscription);
        const otherSum = others.reduce((sum, pool) => sum + (finite(pool.balance) || 0), 0);

        let caption;
        if (credits.unlimited === true) {
            caption = text("Unlimited");
        } else if (credits.available === false) {
            caption = text("No credit remaining");
        } else if (subscription && otherSum > 0) {
            caption = text("Plan {plan} + additional {additional}",
                           { plan: compact(subscription.balance), additional: compact(otherSum) });
        } else {
            caption = text("WorkBuddy credit balance");
        }
        const tiles = [{
            kind: "credit",
            title: text("Remaining credit"),
            value: credits.unlimited === true ? "∞" : compact(credits.balance),
            caption,
        }];

        const total = subscription ? finite(subscription.total) : null;
        if (total !== null && total > 0) {
            const share = percent(((finite(subscription.balance) || 0) / total) * 100);
            let shareCaption = `${compact(subscription.balance)} / ${compact(total)}`;
            if (epochDate(subscription.resetsAt) !== null) {
                shareCaption += ` · ${resetCaption(subscription.resetsAt)}`;
            }
            tiles.push({
                kind: "subscription",
                title: text("Subscription credit"),
                value: `${share}%`,
                caption: shareCaption,
                color: usageColor(share, "primary", "card"),
            });
        }
        return tiles;
    }

    function tokenTile(snapshot, descriptor) {
        const dailyOnly = rules(snapshot).tokens.dailyOnly;
        const usage = object(object(snapshot).tokenUsage).value;
        if (!isObject(usage)) {
            return null;
        }
        let latest = null;
        for (const bucket of objects(usage.daily)) {
            if (typeof bucket.startDate === "string" && (latest === null || bucket.startDate >= latest.startDate)) {
                latest = bucket;
            }
        }
        let value;
        let caption;
        if (latest !== null) {
            const tokens = finite(latest.tokens);
            value = compact(tokens === null && !dailyOnly ? usage.lifetime : tokens);
            caption = latest.startDate;
        } else if (dailyOnly) {
            value = "—";
            caption = text("Token data unavailable");
        } else {
            value = compact(usage.lifetime);
            caption = text("Device-derived data");
        }
        const capabilities = list(object(descriptor).capabilities);
        const history = capabilities.includes("usage.tokens.history") && object(usage.history).kind !== "unavailable";
        return { kind: "tokens", title: text("Latest daily tokens"), value, caption, history };
    }

    function tileCandidates(snapshot, descriptor) {
        const agent = rules(snapshot);
        const candidates = quotaTiles(snapshot);
        const account = object(object(object(snapshot).account).value);
        if (agent.quota.planWithoutWindows && candidates.length === 0 && textField(account.planType).trim()) {
            candidates.push({
                kind: "subscription-quota",
                title: text("Subscription quota"),
                value: "—",
                caption: text("Claude did not return limits for this plan"),
            });
        }
        if (agent.credits.balance) {
            candidates.push(...creditTiles(snapshot));
        }
        const tokens = tokenTile(snapshot, descriptor);
        if (tokens !== null) {
            candidates.push(tokens);
        }
        if (candidates.length === 0) {
            candidates.push({ kind: "collection", title: text("Collection"), value: "—",
                              caption: text("No usage data is available") });
        }
        return candidates;
    }

    function tileElement(tile, snapshot) {
        const node = element(tile.history ? "button" : "div", tile.history ? "metric metric-history" : "metric");
        node.dataset.kind = tile.kind;
        node.appendChild(element("div", "metric-title", tile.title));
        const value = element("div", "metric-value", tile.value);
        if (tile.color) {
            value.style.color = tile.color;
        }
        node.appendChild(value);
        node.appendChild(element("div", "metric-caption", tile.caption));
        if (tile.history) {
            node.type = "button";
            node.appendChild(element("span", "metric-arrow", "›"));
            const instanceId = textField(object(snapshot).instanceId) || "default";
            const args = { providerId: providerId(snapshot), instanceId };
            node.addEventListener("click", () => {
                if (ui().hasBridge()) {
                    ui().invoke("show_token_history", args).catch(() => {});
                }
            });
        }
        return node;
    }

    function tileGrid(snapshot, descriptor) {
        const candidates = tileCandidates(snapshot, descriptor);
        const grid = element("div", "metric-grid");
        grid.style.setProperty("--metric-count", candidates.length === 1 ? "1" : "2");
        for (const tile of candidates.slice(0, 3)) {
            grid.appendChild(tileElement(tile, snapshot));
        }
        return grid;
    }

    function tokenStatusLine(snapshot) {
        const status = object(snapshot).tokenUsageStatus;
        if (!rules(snapshot).tokens.statusLine || !isObject(status) || status.available === true) {
            return null;
        }
        const last = epochDate(status.lastSuccessAt);
        let line = text("Token data unavailable");
        if (last !== null) {
            const when = ui().formatDate(last, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit",
                                                  minute: "2-digit", second: "2-digit", hourCycle: "h23" });
            line = `${text("Token data is out of date")} · ${when}`;
        }
        return element("div", "token-status", line);
    }

    function usableExpiry(value, now) {
        const expiry = finite(value);
        return expiry !== null && expiry > 0 && expiry > now && expiry <= LARGEST_DATE_SECONDS ? expiry : null;
    }

    function resetCreditDisplay(snapshot, now) {
        const credits = object(object(object(snapshot).credits).value);
        const count = finite(credits.resetAvailable) || 0;
        if (count <= 0) {
            return null;
        }
        const observedAt = finite(credits.resetCreditDetailsObservedAt);
        const stale = observedAt !== null && now - observedAt > STALE_RESET_DETAILS_SECONDS;
        const rows = stale ? [] : objects(credits.resetCredits).filter((row) => {
            const status = row.status;
            return status === undefined || status === null || status === "" ||
                   (typeof status === "string" && status.trim().toLowerCase() === "available");
        });
        const complete = credits.resetCreditDetailsStatus !== "partial" && rows.length === count &&
                         rows.every((row) => row.neverExpires === true || usableExpiry(row.expiresAt, now) !== null);
        let expiresAt = null;
        if (complete) {
            for (const row of rows) {
                const expiry = usableExpiry(row.expiresAt, now);
                if (expiry !== null && (expiresAt === null || expiry < expiresAt)) {
                    expiresAt = expiry;
                }
            }
        }
        const neverExpires = complete && rows.every((row) => row.neverExpires === true);
        return { count, expiresAt, neverExpires };
    }

    function creditBar(className, label, amount, caption, amber) {
        const bar = element("div", className);
        bar.appendChild(element("span", "credit-label", label));
        bar.appendChild(element("span", "credit-amount", amount));
        if (caption) {
            bar.appendChild(element("span", amber ? "credit-caption expires-soon" : "credit-caption", caption));
        }
        return bar;
    }

    function resetCreditBar(snapshot, now) {
        if (!rules(snapshot).credits.resetBar) {
            return null;
        }
        const display = resetCreditDisplay(snapshot, now);
        if (display === null) {
            return null;
        }
        const { count, expiresAt, neverExpires } = display;
        let caption;
        if (expiresAt === null) {
            caption = text(neverExpires ? "No expiry" : "Expiry unavailable");
        } else {
            const date = minuteText(new Date(expiresAt * 1000));
            caption = text(count === 1 ? "Expires {date}" : "Nearest expiry {date}", { date });
        }
        const amber = expiresAt !== null && expiresAt - now >= 0 && expiresAt - now <= EXPIRES_SOON_SECONDS;
        const amount = text("{count} total", { count });
        return creditBar("reset-credit-bar", text("Usage reset"), amount, caption, amber);
    }

    function additionalCreditBar(snapshot) {
        if (!rules(snapshot).credits.balance) {
            return null;
        }
        const pools = objects(object(object(object(snapshot).credits).value).pools);
        const subscription = subscriptionPool(pools);
        if (!subscription) {
            return null;
        }
        const extra = pools.filter((pool) => pool !== subscription && (finite(pool.balance) || 0) > 0);
        const sum = extra.reduce((total, pool) => total + pool.balance, 0);
        if (!(sum > 0)) {
            return null;
        }
        let earliest = null;
        for (const pool of extra) {
            const expiry = finite(pool.expiresAt);
            if (expiry !== null && expiry > 0 && epochDate(expiry) !== null && (earliest === null || expiry < earliest)) {
                earliest = expiry;
            }
        }
        let caption = "";
        if (earliest !== null) {
            caption = text("Nearest expiry {date}", { date: minuteText(new Date(earliest * 1000)) });
        }
        return creditBar("credit-breakdown-bar", text("Additional credits"), compact(sum), caption, false);
    }

    function warningsDisclosure(card, snapshot) {
        const lines = warnings(snapshot);
        if (lines.length === 0) {
            return null;
        }
        const details = element("details", "card-warnings");
        details.appendChild(element("summary", "", text("Data request failed · View full error")));
        const body = element("div", "warning-lines");
        for (const line of lines) {
            const row = element("div", "warning-line", line);
            row.dir = "auto";
            body.appendChild(row);
        }
        details.appendChild(body);
        details.addEventListener("toggle", () => {
            card.dispatchEvent(new CustomEvent("agent-card-resize", { bubbles: true }));
        });
        return details;
    }

    function cardElement(snapshot, descriptors) {
        const id = providerId(snapshot);
        const descriptor = list(descriptors).find((candidate) => isObject(candidate) && candidate.id === id);
        const now = nowSeconds();
        const card = element("article", "agent-card");
        card.dataset.provider = id;
        card.appendChild(header(snapshot));
        card.appendChild(tileGrid(snapshot, descriptor));
        const tokenLine = tokenStatusLine(snapshot);
        const resetBar = resetCreditBar(snapshot, now);
        const additionalBar = additionalCreditBar(snapshot);
        const disclosure = warningsDisclosure(card, snapshot);
        for (const part of [tokenLine, resetBar, additionalBar, disclosure]) {
            if (part !== null) {
                card.appendChild(part);
            }
        }
        if (resetBar !== null || additionalBar !== null) {
            card.classList.add("has-reset-credit");
        }
        return card;
    }

    window.KestrelonCard = Object.freeze({ cardElement, quotaIsCached, snapshotStatus, usageColor, displayName });
})();

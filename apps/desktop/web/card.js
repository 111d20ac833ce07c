// Stand-in agent card until the real one lands: name and the quota windows' remaining percent.
"use strict";
window.KestrelonCard = (() => {
    const UI = window.KestrelonUI;
    function quotaIsCached(snapshot) {
        return snapshot.providerId === "codex" && snapshot.quotas?.provenance?.source === "local_sessions";
    }
    function snapshotStatus(snapshot) {
        if (quotaIsCached(snapshot)) return { degraded: true, label: "Cached data" };
        if ((snapshot.warnings || []).length > 0) return { degraded: true, label: "Data unavailable" };
        return { degraded: false, label: "Updated" };
    }
    function cardMarkup(snapshot) {
        const e = UI.escapeHtml;
        const windows = Array.isArray(snapshot.quotas?.value) ? snapshot.quotas.value : [];
        const tiles = windows.map((w) => `<div class="metric"><span class="metric-title">${e(w.displayTitle || w.role)}</span>` +
            `<span class="metric-value">${e(Math.round(w.remainingPercent ?? 0))}%</span></div>`).join("");
        return `<article class="agent-card" provider="${e(snapshot.providerId)}"><div class="card-header">` +
            `<div class="identity"><div class="agent-name">${e(snapshot.displayName)}</div></div>` +
            `<span class="status-pill">${e(snapshotStatus(snapshot).label)}</span></div>` +
            `<div class="metrics">${tiles}</div></article>`;
    }
    return { cardMarkup, snapshotStatus, quotaIsCached };
})();

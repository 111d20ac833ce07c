// Stand-in quota badge until the real one lands: the tooltip only.
"use strict";
window.KestrelonBadge = (() => {
    function values(snapshots) {
        let selected = [];
        try { selected = JSON.parse(localStorage.getItem("quotaIndicatorProviders")) || []; } catch { selected = []; }
        const out = [];
        for (const snapshot of snapshots) {
            if (!selected.includes(snapshot.providerId)) continue;
            for (const w of snapshot.quotas?.value || []) {
                if (typeof w.remainingPercent === "number") {
                    out.push({ name: snapshot.displayName, label: w.durationMinutes >= 10080 ? "W" : "5h", remaining: Math.round(w.remainingPercent) });
                }
            }
        }
        return out;
    }
    function quotaIndicatorFrames(snapshots) {
        return values(snapshots);
    }
    function updateNativeTray({ snapshots, invoke }) {
        const lines = values(snapshots).map((v) => `${v.name} · ${v.label} · ${v.remaining}%`);
        invoke("update_tray_indicator", { tooltip: ["Kestrelon", ...lines].join("\n"), badge: null, title: null }).catch(() => {});
    }
    return { quotaIndicatorFrames, updateNativeTray };
})();

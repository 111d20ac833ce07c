// Quota badge: the tray icon's 64 x 64 picture of one quota window and the tooltip listing every
// selected window. The tray page owns the snapshots; this file turns them into the arguments of
// update_tray_indicator and keeps the 5-second rotation.
//
// Load after ui-common.js, providers.js (the short names) and card.js (the colour rule and the
// cached-quota test are the card's). Reads web storage: "quotaIndicatorProviders"
// (badge agents in order), "showQuotaBadge" and "rotateQuotaBadge" (anything but "false" is on).
// Publishes `KestrelonBadge`:
//   createTrayIndicator({ snapshots, platform }) -> controller
//       snapshots() gives the last snapshots list, platform() the PlatformCapabilities or null.
//       controller.reset()   frame index to 0 and send; call after every refresh, failed ones too
//       controller.start()   starts the 5-second rotation and follows "showQuotaBadge" and
//                            "rotateQuotaBadge" changes made in other windows (once; idempotent)
//       controller.stop()    undoes start()
//       controller.index()   the frame index shown
//   quotaIndicatorGroups(snapshots) -> [[value]]   values per selected agent, in badge order
//   quotaIndicatorFrames(snapshots) -> [value]     the frames the badge steps through
//   trayIndicatorUpdate(snapshots, platform, index) -> {tooltip, badge, title}
//   renderQuotaBadge(value) -> {rgba, width: 64, height: 64} or null
//   badgeTextLayout(context, value) -> [{text, font, px, startPx, x, y, box}]   the two lines as drawn
//                                      (px fitted down from startPx), each ink box {left, top, right,
//                                      bottom} inside the square with 2 px to spare
//   faceReady -> Promise<boolean>      settles once the shipped face has loaded (true) or failed; the
//                                      face is fetched after the page's load event
// A value is {providerId, providerName, providerShortName, showsProviderPrefix, quota, remaining,
// windowLabel}.
"use strict";

(function () {
    const SIZE = 64;
    const ROTATION_MS = 5000;
    const PRODUCT = "Kestrelon";
    // The badge's face ships with the program, so its digits look and fit the same on every machine;
    // "Segoe UI" and the generic family only stand in when the file could not be loaded.
    const FACE = "Kestrelon Badge";
    const FONT_FAMILY = `"${FACE}", "Segoe UI", sans-serif`;
    const FACE_URL = new URL("fonts/DejaVuSansCondensed-Bold.ttf", document.currentScript.src).href;
    // The square's inner edge, 2 px inside the drawn 60 x 60 square with corner radius 15.
    const TEXT_AREA = { left: 4, top: 4, right: 60, bottom: 60, radius: 13 };
    const SMALLEST_PX = 6;
    const UI = window.KestrelonUI;
    const KEYS = UI.storageKeys;
    const agents = window.KestrelonProviders;

    function loadFace() {
        if (typeof FontFace !== "function" || !document.fonts) {
            return Promise.resolve(false);
        }
        const face = new FontFace(FACE, `url("${FACE_URL}")`, { weight: "700" });
        return face.load().then(
            (loaded) => {
                document.fonts.add(loaded);
                return true;
            },
            () => false);
    }
    // The face is a file of some 650 KiB. Fetched while the page loads, it would hold the page's load
    // event back until the web engine has read and checked it, and the tray page is the one that
    // loads at start; so it is fetched once the page has loaded. Nothing is drawn with it before
    // that: the badge's first frame waits for it.
    const faceReady = document.readyState === "complete"
        ? loadFace()
        : new Promise((resolve) => window.addEventListener("load", () => resolve(loadFace()), { once: true }));

    function isObject(value) {
        return value !== null && typeof value === "object" && !Array.isArray(value);
    }

    function selectedProviders() {
        const ids = [];
        for (const id of UI.storedList(KEYS.quotaIndicatorProviders)) {
            if (typeof id === "string" && id !== "" && !ids.includes(id)) {
                ids.push(id);
            }
        }
        return ids;
    }

    function badgeEnabled() {
        return UI.stored(KEYS.showQuotaBadge) !== "false";
    }

    function rotationEnabled() {
        return UI.stored(KEYS.rotateQuotaBadge) !== "false";
    }

    function quotaWindowLabel(quota) {
        const minutes = typeof quota.durationMinutes === "number" && Number.isFinite(quota.durationMinutes)
                            ? quota.durationMinutes
                            : 0;
        if (minutes >= 10080) {
            return "W";
        }
        if (minutes >= 60) {
            return `${Math.round(minutes / 60)}h`;
        }
        if (minutes > 0) {
            return `${Math.round(minutes)}m`;
        }
        return quota.role === "secondary" ? "W" : "5h";
    }

    function remainingOf(quota) {
        let raw;
        if (quota.remainingPercent !== undefined && quota.remainingPercent !== null) {
            raw = quota.remainingPercent;
        } else if (typeof quota.usedPercent === "number") {
            raw = 100 - quota.usedPercent;
        }
        if (typeof raw !== "number" || !Number.isFinite(raw)) {
            return null;
        }
        return Math.min(100, Math.max(0, Math.round(raw)));
    }

    function quotaIndicatorGroups(snapshots) {
        const selected = selectedProviders();
        const showsProviderPrefix = selected.length > 1;
        const chosen = (Array.isArray(snapshots) ? snapshots : [])
                           .filter((snapshot) => isObject(snapshot) && selected.includes(snapshot.providerId) &&
                                                 !window.KestrelonCard.quotaIsCached(snapshot))
                           .map((snapshot, order) => ({ snapshot, order }));
        // Array sort is stable, so equal positions keep the order of the snapshots result.
        chosen.sort((a, b) => selected.indexOf(a.snapshot.providerId) - selected.indexOf(b.snapshot.providerId));
        const groups = [];
        for (const { snapshot } of chosen) {
            const quotas = isObject(snapshot.quotas) && Array.isArray(snapshot.quotas.value) ? snapshot.quotas.value : [];
            const values = [];
            for (const quota of quotas.filter(isObject)) {
                const remaining = remainingOf(quota);
                if (remaining === null) {
                    continue;
                }
                values.push({
                    providerId: snapshot.providerId,
                    providerName: window.KestrelonCard.displayName(snapshot),
                    providerShortName: agents.provider(snapshot.providerId).shortName,
                    showsProviderPrefix,
                    quota,
                    remaining,
                    windowLabel: quotaWindowLabel(quota),
                });
            }
            if (values.length > 0) {
                groups.push(values);
            }
        }
        return groups;
    }

    function lowest(values) {
        return values.reduce((low, value) => (value.remaining < low.remaining ? value : low));
    }

    function quotaIndicatorFrames(snapshots) {
        const groups = quotaIndicatorGroups(snapshots);
        return rotationEnabled() ? groups.flat() : groups.map(lowest);
    }

    function compactQuotaLabel(value) {
        const prefix = value.showsProviderPrefix ? `${value.providerShortName}·` : "";
        return `${prefix}${value.windowLabel} ${value.remaining}%`;
    }

    function tooltipText(groups) {
        const lines = [PRODUCT];
        for (const value of groups.flat()) {
            // A line break inside a name would read as a window line of its own.
            const name = value.providerName.replace(/\s+/g, " ");
            lines.push(`${name} · ${value.windowLabel} · ${value.remaining}%`);
        }
        return lines.join("\n");
    }

    function roundedSquare(context, x, y, size, radius) {
        context.beginPath();
        context.moveTo(x + radius, y);
        context.arcTo(x + size, y, x + size, y + size, radius);
        context.arcTo(x + size, y + size, x, y + size, radius);
        context.arcTo(x, y + size, x, y, radius);
        context.arcTo(x, y, x + size, y, radius);
        context.closePath();
    }

    function insideTextArea(x, y) {
        const { left, top, right, bottom, radius } = TEXT_AREA;
        if (x < left || x > right || y < top || y > bottom) {
            return false;
        }
        const cx = Math.min(Math.max(x, left + radius), right - radius);
        const cy = Math.min(Math.max(y, top + radius), bottom - radius);
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius;
    }

    // The ink box of `text` centred on (x, y) in the context's current font.
    function inkBox(context, text, x, y) {
        const metrics = context.measureText(text);
        const left = Number.isFinite(metrics.actualBoundingBoxLeft) ? metrics.actualBoundingBoxLeft : metrics.width / 2;
        const right = Number.isFinite(metrics.actualBoundingBoxRight) ? metrics.actualBoundingBoxRight : metrics.width / 2;
        const ascent = Number.isFinite(metrics.actualBoundingBoxAscent) ? metrics.actualBoundingBoxAscent : 0;
        const descent = Number.isFinite(metrics.actualBoundingBoxDescent) ? metrics.actualBoundingBoxDescent : 0;
        return { left: x - left, right: x + right, top: y - ascent, bottom: y + descent };
    }

    // The Part's sizes are where a line starts; whatever face the engine ends up using, the size
    // steps down until the line's ink sits inside the rounded square with 2 px to spare.
    function fittedLine(context, text, x, y, startPx) {
        let px = startPx;
        for (;;) {
            const font = `bold ${px}px ${FONT_FAMILY}`;
            context.font = font;
            const box = inkBox(context, text, x, y);
            const fits = insideTextArea(box.left, box.top) && insideTextArea(box.right, box.top) &&
                         insideTextArea(box.left, box.bottom) && insideTextArea(box.right, box.bottom);
            if (fits || px <= SMALLEST_PX) {
                return { text, font, px, startPx, x, y, box };
            }
            px -= 1;
        }
    }

    function badgeTextLayout(context, value) {
        context.textAlign = "center";
        context.textBaseline = "middle";
        const upper = value.showsProviderPrefix ? `${value.providerShortName}·${value.windowLabel}` : value.windowLabel;
        return [
            fittedLine(context, upper, 32, 17, value.showsProviderPrefix ? 12 : 14),
            fittedLine(context, `${value.remaining}%`, 32, 43, value.remaining === 100 ? 22 : 28),
        ];
    }

    function renderQuotaBadge(value) {
        if (!value) {
            return null;
        }
        const canvas = document.createElement("canvas");
        canvas.width = SIZE;
        canvas.height = SIZE;
        const context = canvas.getContext("2d", { willReadFrequently: true });
        if (!context) {
            return null;
        }
        context.fillStyle = window.KestrelonCard.usageColor(value.remaining, value.quota.role, "badge");
        roundedSquare(context, 2, 2, 60, 15);
        context.fill();

        context.fillStyle = "#ffffff";
        for (const line of badgeTextLayout(context, value)) {
            context.font = line.font;
            context.fillText(line.text, line.x, line.y);
        }

        const pixels = context.getImageData(0, 0, SIZE, SIZE).data;
        return { rgba: Array.from(pixels), width: SIZE, height: SIZE };
    }

    function trayIndicatorUpdate(snapshots, platform, index) {
        const groups = quotaIndicatorGroups(snapshots);
        const frames = rotationEnabled() ? groups.flat() : groups.map(lowest);
        const position = Number.isInteger(index) ? index : 0;
        const current = frames.length > 0 ? frames[((position % frames.length) + frames.length) % frames.length] : null;
        const enabled = badgeEnabled();
        const capabilities = isObject(platform) ? platform : {};
        const showBadge = capabilities.trayIconBadge === true && enabled && current !== null;
        const showTitle = capabilities.trayTitleIndicator === true && enabled && current !== null;
        return {
            tooltip: tooltipText(groups),
            badge: showBadge ? renderQuotaBadge(current) : null,
            title: showTitle ? compactQuotaLabel(current) : null,
        };
    }

    function createTrayIndicator(source) {
        let index = 0;
        let timer = null;

        function send() {
            if (!UI.hasBridge()) {
                return;
            }
            // The first frame waits for the shipped face (a local file, so a moment at most); later
            // frames find it settled. The state is read after the wait, so a newer reset wins.
            faceReady
                .then(() => {
                    const update = trayIndicatorUpdate(source.snapshots(), source.platform(), index);
                    return UI.invoke("update_tray_indicator", update);
                })
                .catch(() => {});
        }

        function reset() {
            index = 0;
            send();
        }

        function rotate() {
            const count = quotaIndicatorFrames(source.snapshots()).length;
            if (count < 2) {
                return;
            }
            index = (index + 1) % count;
            send();
        }

        function onStorage(event) {
            if (event.key === KEYS.showQuotaBadge || event.key === KEYS.rotateQuotaBadge) {
                reset();
            }
        }

        function start() {
            if (timer !== null) {
                return;
            }
            timer = window.setInterval(rotate, ROTATION_MS);
            window.addEventListener("storage", onStorage);
        }

        function stop() {
            if (timer === null) {
                return;
            }
            window.clearInterval(timer);
            timer = null;
            window.removeEventListener("storage", onStorage);
        }

        return { reset, start, stop, index: () => index };
    }

    window.KestrelonBadge = Object.freeze({
        createTrayIndicator,
        quotaIndicatorGroups,
        quotaIndicatorFrames,
        trayIndicatorUpdate,
        renderQuotaBadge,
        badgeTextLayout,
        faceReady,
    });
})();

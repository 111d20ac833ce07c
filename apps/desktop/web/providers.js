// The pages' one provider table: everything they do differently by agent, keyed by provider id.
// The card, the tray badge and panel, the Agents list and the token history read it here, so a new
// agent is one entry (and its mark in this folder, drawn from artwork/ by artwork/draw.cjs). An id
// without an entry gets the generic mark, a short name made of its first two letters and none of the
// rules.
//
// Load before the scripts that read it. Publishes `KestrelonProviders`:
//   PROVIDERS      the table (frozen)
//   provider(id)   one agent's entry with every rule present and its pictures as addresses
//
// Fields of a table entry:
//   mark        the logo file: the card, and the Agents list where no list icon ships
//   listIcon    the icon file of the Agents list and the token history's account block
//   shortName   the tray badge's prefix when it shows more than one agent
//   quota       cached(snapshot): its quota windows are local history, not live data (the card
//                 marks them, the badge skips them);
//               planWithoutWindows: a plan with no quota window gets a "Subscription quota" tile;
//               refreshAtReset: the tray panel refreshes once a quota window has reset;
//               statusLine: its quotas come through its status line, which the Agents list lets
//                 the user switch on and off
//   tokens      dailyOnly: the token tile shows only daily buckets, never the lifetime total;
//               statusLine: the card and the token history say when token data is out of date
//   credits     balance: credit tiles and the additional-credit bar; resetBar: the usage-reset bar
//   history     fromSnapshot: the token history reads its daily buckets from the agent's snapshot
//                 rather than the engine's usage.history
//   collected   the Service Integration section offers the agent for Basic and Enhanced collection
//                 (the integration reports agents by these ids)
"use strict";

(() => {
    const hasOwn = (record, key) => Object.prototype.hasOwnProperty.call(record, key);

    function deepFreeze(value) {
        for (const inner of Object.values(value)) {
            if (inner !== null && typeof inner === "object") {
                deepFreeze(inner);
            }
        }
        return Object.freeze(value);
    }

    const PROVIDERS = deepFreeze({
        codex: {
            mark: "codex-logo.png",
            listIcon: "agent-list-icons/codex.png",
            shortName: "Cx",
            quota: { cached: (snapshot) => snapshot.quotas?.provenance?.source === "local_sessions" },
            tokens: { dailyOnly: true, statusLine: true },
            credits: { resetBar: true },
            history: { fromSnapshot: true },
            collected: true,
        },
        claude_code: {
            mark: "claude-code-logo.png",
            listIcon: "agent-list-icons/claude_code.png",
            shortName: "Cl",
            quota: {
                cached: (snapshot) => Array.isArray(snapshot.warnings) && snapshot.warnings.some((warning) =>
                    typeof warning === "string" && warning.startsWith("Claude quotas cached:")),
                planWithoutWindows: true,
                refreshAtReset: true,
                statusLine: true,
            },
            collected: true,
        },
        kiro: { mark: "kiro-logo.png", collected: true },
        "qwenwork-cn": { mark: "qwenwork-logo.png", collected: true },
        workbuddy: {
            mark: "workbuddy-logo.svg",
            listIcon: "agent-list-icons/workbuddy.png",
            credits: { balance: true },
            collected: true,
        },
    });

    // Asset paths are resolved against this script, so a page in a sub-folder finds the same files.
    const assetBase = document.currentScript ? document.currentScript.src : window.location.href;
    const assetUrl = (file) => new URL(file, assetBase).href;

    function genericShortName(id) {
        const letters = String(id).replace(/[^A-Za-z]/g, "").slice(0, 2);
        return letters.charAt(0).toUpperCase() + letters.slice(1);
    }

    // One agent's entry with every rule present (false where the table says nothing) and its
    // pictures as addresses: `logo`, `listIcon` (the list icon, else the logo) and `historyIcon`
    // (the list icon, else the program's icon). Cards ask for it several times per render, so the
    // entries of the table are made once.
    const resolvedProviders = new Map();

    function provider(id) {
        const known = typeof id === "string" && hasOwn(PROVIDERS, id);
        if (known && resolvedProviders.has(id)) {
            return resolvedProviders.get(id);
        }
        const resolved = resolveProvider(id, known ? PROVIDERS[id] : {});
        if (known) {
            resolvedProviders.set(id, resolved);
        }
        return resolved;
    }

    function resolveProvider(id, entry) {
        const quota = entry.quota || {};
        const tokens = entry.tokens || {};
        const credits = entry.credits || {};
        const history = entry.history || {};
        const logo = assetUrl(entry.mark || "agent-generic.svg");
        return deepFreeze({
            id,
            logo,
            listIcon: entry.listIcon ? assetUrl(entry.listIcon) : logo,
            historyIcon: assetUrl(entry.listIcon || "app-icon.png"),
            shortName: entry.shortName || genericShortName(id),
            quota: {
                cached: (snapshot) => typeof quota.cached === "function" && snapshot !== null &&
                    typeof snapshot === "object" && quota.cached(snapshot) === true,
                planWithoutWindows: quota.planWithoutWindows === true,
                refreshAtReset: quota.refreshAtReset === true,
                statusLine: quota.statusLine === true,
            },
            tokens: { dailyOnly: tokens.dailyOnly === true, statusLine: tokens.statusLine === true },
            credits: { balance: credits.balance === true, resetBar: credits.resetBar === true },
            history: { fromSnapshot: history.fromSnapshot === true },
            collected: entry.collected === true,
        });
    }

    window.KestrelonProviders = Object.freeze({ PROVIDERS, provider });
})();

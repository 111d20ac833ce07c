"use strict";

// The pages' provider table (providers.js): the pictures every agent shows, that the shell embeds
// them, and the rules an agent without an entry gets.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const rig = require("./rig.cjs");

const browser = rig.sharedBrowser();

test("every agent's pictures ship and are embedded in the shell; an agent without an entry gets the generic rules", async (t) => {
    const opened = await rig.openPage(browser(), { file: "tests/card-page.html" });
    try {
        const { page } = opened;
        const table = await page.evaluate(() => Object.fromEntries(Object.entries(KestrelonProviders.PROVIDERS)
            .map(([id, entry]) => [id, [entry.mark, entry.listIcon].filter(Boolean)])));
        const shellList = fs.readFileSync(path.join(rig.repoRoot, "apps", "desktop", "shell", "CMakeLists.txt"), "utf8");
        const embedded = new Set(shellList.match(/set\(kestrelon_web_files([\s\S]*?)\)/)[1].split(/\s+/).filter(Boolean));
        await t.test("the table, each agent's mark and list icon, the generic mark and the program's icon are in the shell's list", () => {
            const files = ["providers.js", ...Object.values(table).flat(), "agent-generic.svg", "app-icon.png"];
            assert.deepEqual(files.filter((file) => !embedded.has(file)), []);
        });
        const loaded = await page.evaluate(async (ids) => Promise.all(ids.map(async (id) => {
            const agent = KestrelonProviders.provider(id);
            const sizes = [];
            for (const address of [agent.logo, agent.listIcon, agent.historyIcon]) {
                const image = new Image();
                image.src = address;
                await image.decode();
                sizes.push(image.naturalWidth > 0);
            }
            return [id, sizes.every(Boolean)];
        })), [...Object.keys(table), "something-else"]);
        await t.test("each picture of every agent loads", () =>
            assert.deepEqual(loaded.filter(([, ok]) => !ok), []));
        const unknown = await page.evaluate(() => {
            const agent = KestrelonProviders.provider("some_agent-2");
            const file = (address) => new URL(address).pathname.split("/").pop();
            return {
                pictures: [file(agent.logo), file(agent.listIcon), file(agent.historyIcon)],
                shortName: agent.shortName,
                cached: agent.quota.cached({ warnings: ["Claude quotas cached: yes"], quotas: { provenance: { source: "local_sessions" } } }),
                rules: [agent.quota.planWithoutWindows, agent.quota.refreshAtReset, agent.quota.statusLine, agent.tokens.dailyOnly,
                    agent.tokens.statusLine, agent.credits.balance, agent.credits.resetBar, agent.history.fromSnapshot, agent.collected],
                notText: KestrelonProviders.provider(null).logo === agent.logo,
            };
        });
        await t.test("an agent without an entry: generic pictures, its first two letters, no rule", () =>
            assert.deepEqual(unknown, {
                pictures: ["agent-generic.svg", "agent-generic.svg", "app-icon.png"],
                shortName: "So",
                cached: false,
                rules: [false, false, false, false, false, false, false, false, false],
                notText: true,
            }));
    } finally {
        await opened.close();
    }
});

// Draws the PNG marks the pages ship from their SVG sources, in the page tests' browser, so that
// every picture of an agent is the same drawing at any size. Run after changing a source:
//
//   node apps/desktop/web/artwork/draw.cjs
//
// The PNGs are committed; the build embeds them as they are.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const rig = require("../tests/rig.cjs");

const web = path.resolve(__dirname, "..");
const size = 96;
// source (relative to apps/desktop/web) -> the PNGs drawn from it
const marks = {
    "artwork/codex.svg": ["codex-logo.png", "agent-list-icons/codex.png"],
    "artwork/claude_code.svg": ["claude-code-logo.png", "agent-list-icons/claude_code.png"],
    "artwork/kiro.svg": ["kiro-logo.png"],
    "artwork/qwenwork.svg": ["qwenwork-logo.png"],
    "workbuddy-logo.svg": ["agent-list-icons/workbuddy.png"],
    "../shell/resources/kestrelon.svg": ["app-icon.png"],
};

(async () => {
    const browser = await rig.startBrowser();
    const page = await browser.newPage();
    for (const [source, outputs] of Object.entries(marks)) {
        const svg = fs.readFileSync(path.join(web, source), "utf8");
        const base64 = await page.evaluate(async ([text, side]) => {
            const image = new Image();
            image.src = `data:image/svg+xml;base64,${btoa(text)}`;
            await image.decode();
            const canvas = document.createElement("canvas");
            canvas.width = side;
            canvas.height = side;
            canvas.getContext("2d").drawImage(image, 0, 0, side, side);
            return canvas.toDataURL("image/png").split(",")[1];
        }, [svg, size]);
        for (const output of outputs) {
            fs.writeFileSync(path.join(web, output), Buffer.from(base64, "base64"));
            console.log(`${output} from ${source}`);
        }
    }
    await browser.close();
})().catch((error) => {
    console.error(error);
    process.exit(1);
});

"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const rig = require("./rig.cjs");

const probe = "tests/fixtures/ui-common-probe.html";

const browser = rig.sharedBrowser();

async function withProbe(options, body) {
    const opened = await rig.openPage(browser(), { file: probe, ...options });
    try {
        await body(opened);
    } finally {
        await opened.close();
    }
}

// Rows run in one page; each row's result is checked as its own named subtest.
async function checkRows(t, page, rows, evaluate) {
    const results = await page.evaluate(evaluate, rows.map((row) => row.input));
    for (const [index, row] of rows.entries()) {
        await t.test(row.name, () => assert.deepEqual(results[index], row.expected));
    }
}

test("compactNumber writes one compact form for cards and badges", async (t) => {
    const rows = [
        { name: "999 stays 999", input: 999, expected: "999" },
        { name: "a negative value below a thousand stays as it is", input: -42, expected: "-42" },
        { name: "12.5 stays 12.5, unrounded", input: 12.5, expected: "12.5" },
        { name: "zero is 0", input: 0, expected: "0" },
        { name: "1,000 is 1K", input: 1000, expected: "1K" },
        { name: "1,050 rounds its half up to 1.1K", input: 1050, expected: "1.1K" },
        { name: "1,450 rounds its half up to 1.5K", input: 1450, expected: "1.5K" },
        { name: "1,500 is 1.5K", input: 1500, expected: "1.5K" },
        { name: "99,500 is 99.5K", input: 99500, expected: "99.5K" },
        { name: "99,950 rounds up to 100K on its decimal value", input: 99950, expected: "100K" },
        { name: "100,000 is 100K", input: 100000, expected: "100K" },
        { name: "123,456 drops the decimals at a hundred units", input: 123456, expected: "123K" },
        { name: "999,999 stays in thousands as 1000K", input: 999999, expected: "1000K" },
        { name: "2,500,000 is 2.5M", input: 2500000, expected: "2.5M" },
        { name: "12,345,678 is 12.3M", input: 12345678, expected: "12.3M" },
        { name: "1,250,000,000 rounds up to 1.3B", input: 1250000000, expected: "1.3B" },
        { name: "2,500,000,000,000 is 2.5T", input: 2500000000000, expected: "2.5T" },
        { name: "-1,500 keeps its sign as -1.5K", input: -1500, expected: "-1.5K" },
        { name: "-1,450 rounds away from zero to -1.5K", input: -1450, expected: "-1.5K" },
        { name: "the text 12 is not a number", input: "12", expected: "—" },
        { name: "a missing value gives a dash", input: undefined, expected: "—" },
        { name: "null gives a dash", input: null, expected: "—" },
        { name: "NaN gives a dash", input: NaN, expected: "—" },
        { name: "Infinity gives a dash", input: Infinity, expected: "—" },
        { name: "-Infinity gives a dash", input: -Infinity, expected: "—" },
        { name: "5e17 is still 500000T", input: 5e17, expected: "500000T" },
        { name: "1e18 and beyond give a dash, never an exponent", input: 1e18, expected: "—" },
        { name: "-1e18 gives a dash", input: -1e18, expected: "—" },
        { name: "1e308 gives a dash", input: 1e308, expected: "—" },
    ];
    await withProbe({}, ({ page }) =>
        checkRows(t, page, rows, (inputs) => inputs.map((value) => KestrelonUI.compactNumber(value))));
});

test("escapeHtml makes any text safe in element content and quoted attributes", async (t) => {
    const rows = [
        { name: "a bold tag, double quotes and an ampersand", input: '<b>"A" & B</b>', expected: "&lt;b&gt;&quot;A&quot; &amp; B&lt;/b&gt;" },
        { name: "a single quote", input: "it's", expected: "it&#39;s" },
        { name: "a no-break space", input: "5\u00a0GB", expected: "5&nbsp;GB" },
        { name: "null is an empty text", input: null, expected: "" },
        { name: "undefined is an empty text", input: undefined, expected: "" },
        { name: "a number is written as text", input: 42, expected: "42" },
    ];
    await withProbe({}, async ({ page }) => {
        await checkRows(t, page, rows, (inputs) => inputs.map((value) => KestrelonUI.escapeHtml(value)));
        const hostile = `x" onmouseover="alert(1)' data-x='<img src=x onerror=alert(2)>&amp;`;
        const roundTrip = await page.evaluate((text) => {
            const holder = document.createElement("div");
            holder.innerHTML = `<span title="${KestrelonUI.escapeHtml(text)}" data-q='${KestrelonUI.escapeHtml(text)}'>${KestrelonUI.escapeHtml(text)}</span>`;
            const span = holder.firstElementChild;
            return {
                attributes: span.getAttributeNames(),
                title: span.title,
                single: span.dataset.q,
                text: span.textContent,
                children: span.children.length,
            };
        }, hostile);
        await t.test("markup in a template comes back as the same text, in both attribute quotings and in content", () => {
            assert.deepEqual(roundTrip, { attributes: ["title", "data-q"], title: hostile, single: hostile, text: hostile, children: 0 });
        });
    });
});

test("isNotAvailableReply recognises the shell's reply for commands not in this build", async (t) => {
    const rows = [
        { name: "the reply text itself", input: "integration_status is not available in this build yet.", expected: true },
        { name: "an update command's reply", input: "app_update_check is not available in this build yet.", expected: true },
        { name: "another failure", input: "Codex is not running.", expected: false },
        { name: "the reply inside a longer text", input: "Failed: integration_status is not available in this build yet.", expected: false },
        { name: "the reply without its full stop", input: "integration_status is not available in this build yet", expected: false },
        { name: "a missing error", input: null, expected: false },
    ];
    await withProbe({}, async ({ page }) => {
        await checkRows(t, page, rows, (inputs) => inputs.map((value) => KestrelonUI.isNotAvailableReply(value)));
        const fromError = await page.evaluate(() =>
            KestrelonUI.isNotAvailableReply(new Error("integration_enroll is not available in this build yet.")));
        await t.test("an Error carrying the reply", () => assert.equal(fromError, true));
    });
});

test("date keys are strict local days held at noon", async (t) => {
    const rows = [
        { name: "2026-03-07 is 7 March 2026 at 12:00 and keys back to itself", input: "2026-03-07", expected: ["2026-03-07", 12, 0] },
        { name: "a leap day in a leap year is a day", input: "2024-02-29", expected: ["2024-02-29", 12, 0] },
        { name: "2026-02-30 is no day, not 2 March", input: "2026-02-30", expected: null },
        { name: "a leap day in a common year is no day", input: "2026-02-29", expected: null },
        { name: "month 13 is no day", input: "2026-13-01", expected: null },
        { name: "month 00 is no day", input: "2026-00-10", expected: null },
        { name: "day 00 is no day", input: "2026-03-00", expected: null },
        { name: "one-digit month and day are refused", input: "2026-3-7", expected: null },
        { name: "blanks around the key are refused", input: " 2026-03-07", expected: null },
        { name: "a time after the day is refused", input: "2026-03-07T00:00", expected: null },
        { name: "no text gives null", input: undefined, expected: null },
        { name: "a number gives null", input: 20260307, expected: null },
    ];
    await withProbe({ timezoneId: "America/New_York" }, async ({ page }) => {
        await checkRows(t, page, rows, (inputs) => inputs.map((text) => {
            const date = KestrelonUI.parseDateKey(text);
            return date ? [KestrelonUI.dateKey(date), date.getHours(), date.getMinutes()] : null;
        }));
        const moved = await page.evaluate(() => {
            const day = KestrelonUI.parseDateKey("2026-03-07");
            const across = KestrelonUI.addDays(day, 2);
            const back = KestrelonUI.addDays(across, -2);
            const sunday = KestrelonUI.startOfWeek(new Date(2026, 2, 8, 15, 0));
            const saturday = KestrelonUI.startOfWeek(new Date(2026, 2, 14, 9, 30));
            return {
                across: [KestrelonUI.dateKey(across), across.getHours()],
                back: [KestrelonUI.dateKey(back), back.getHours()],
                sunday: [KestrelonUI.dateKey(sunday), sunday.getHours()],
                saturday: [KestrelonUI.dateKey(saturday), saturday.getHours(), saturday.getMinutes()],
                original: KestrelonUI.dateKey(day),
            };
        });
        await t.test("adding days across the spring clock change keeps noon on the right days", () => {
            assert.deepEqual(moved.across, ["2026-03-09", 12]);
            assert.deepEqual(moved.back, ["2026-03-07", 12]);
            assert.equal(moved.original, "2026-03-07");
        });
        await t.test("a week starts on Sunday and keeps the time of day", () => {
            assert.deepEqual(moved.sunday, ["2026-03-08", 15]);
            assert.deepEqual(moved.saturday, ["2026-03-08", 9, 30]);
        });
    });
});

test("percentChange and formatNumber", async (t) => {
    await withProbe({}, async ({ page }) => {
        const got = await page.evaluate(() => ({
            more: KestrelonUI.percentChange(150, 100),
            fromZero: KestrelonUI.percentChange(150, 0),
            missing: KestrelonUI.percentChange(150, undefined),
            toZero: KestrelonUI.percentChange(0, 100),
            grouped: KestrelonUI.formatNumber(12345),
            text: KestrelonUI.formatNumber("12345"),
            nan: KestrelonUI.formatNumber(NaN),
        }));
        await t.test("150 against 100 is 0.5, unscaled", () => assert.equal(got.more, 0.5));
        await t.test("against 0 or nothing there is no change", () => {
            assert.equal(got.fromZero, null);
            assert.equal(got.missing, null);
        });
        await t.test("0 against 100 is -1", () => assert.equal(got.toZero, -1));
        await t.test("numbers are grouped in the interface locale and anything else is a dash", () => {
            assert.equal(got.grouped, "12,345");
            assert.equal(got.text, "—");
            assert.equal(got.nan, "—");
        });
    });
});

test("the interface language follows the stored choice, else the web view's language", async (t) => {
    const rows = [
        { name: "zh-TW with no choice gives Simplified Chinese", locale: "zh-TW", stored: null, expected: ["simplifiedChinese", "zh-CN", "zh-Hans", "设置"] },
        { name: "zh-HK with no choice gives Simplified Chinese", locale: "zh-HK", stored: null, expected: ["simplifiedChinese", "zh-CN", "zh-Hans", "设置"] },
        { name: "zh-CN with the choice system gives Simplified Chinese", locale: "zh-CN", stored: "system", expected: ["simplifiedChinese", "zh-CN", "zh-Hans", "设置"] },
        { name: "an empty choice counts as system", locale: "zh-CN", stored: "", expected: ["simplifiedChinese", "zh-CN", "zh-Hans", "设置"] },
        { name: "fr-FR with no choice gives English", locale: "fr-FR", stored: null, expected: ["english", "en-US", "en", "Settings"] },
        { name: "english chosen on a Chinese system stays English", locale: "zh-CN", stored: "english", expected: ["english", "en-US", "en", "Settings"] },
        { name: "simplifiedChinese chosen on an English system gives Chinese", locale: "en-US", stored: "simplifiedChinese", expected: ["simplifiedChinese", "zh-CN", "zh-Hans", "设置"] },
        { name: "an unknown stored language is kept and behaves as English", locale: "zh-CN", stored: "klingon", expected: ["klingon", "en-US", "en", "Settings"] },
    ];
    for (const row of rows) {
        await t.test(row.name, () =>
            withProbe({ locale: row.locale, storage: row.stored === null ? {} : { appLanguage: row.stored } }, async ({ page }) => {
                const got = await page.evaluate(() => [
                    KestrelonUI.language(),
                    KestrelonUI.locale(),
                    document.documentElement.lang,
                    document.querySelector("h1").textContent,
                ]);
                assert.deepEqual(got, row.expected);
            }));
    }
});

test("Chinese texts: the telling rows, the fallback and the marked attributes", async (t) => {
    const telling = {
        "Token Usage": "Token 用量",
        Resets: "重置于",
        Updated: "更新于",
        Refreshed: "刷新于",
        left: "剩余",
        "Token data is out of date": "Token 数据已过期，上次成功更新",
        "Refresh failed · Retry": "刷新失败 · 重试",
        "Follow System": "跟随系统",
        Settings: "设置",
        "Built into Kestrelon": "Kestrelon 内置",
        "Binding Endpoint (Optional)": "绑定端点（可选）",
        "Replace Configuration…": "替换配置…",
        "A text the table lacks": "A text the table lacks",
        constructor: "constructor",
    };
    await withProbe({ storage: { appLanguage: "simplifiedChinese" } }, async ({ page }) => {
        const got = await page.evaluate((keys) => Object.fromEntries(keys.map((key) => [key, KestrelonUI.t(key)])), Object.keys(telling));
        await t.test("each English text gives its Chinese text, an unknown one stays English", () => assert.deepEqual(got, telling));
        const marked = await page.evaluate(() => ({
            untranslated: document.getElementById("untranslated").textContent,
            placeholder: document.getElementById("search").placeholder,
            title: document.getElementById("close").title,
            label: document.getElementById("close").getAttribute("aria-label"),
        }));
        await t.test("placeholders, tooltips and accessible labels are translated", () =>
            assert.deepEqual(marked, { untranslated: "Nothing like this in the table", placeholder: "Webhook URL", title: "关闭", label: "关闭" }));
    });
});

test("a script's own texts come before the shared table, and values fill a text's braces", async (t) => {
    // Each row: [English text, values or null] through a script table holding "Updated" (which the
    // shared table words differently) and two texts with braces.
    const own = { Updated: "已更新", "Resets {date}": "{date} 重置", "{count} total": "共 {count} 次" };
    const rows = [
        { name: "an own text", input: ["Updated", null], expected: ["Updated", "已更新", "更新于"] },
        { name: "a shared text through a script's table", input: ["Refreshed", null], expected: ["Refreshed", "刷新于", "刷新于"] },
        { name: "a text neither table holds", input: ["Nowhere", null], expected: ["Nowhere", "Nowhere", "Nowhere"] },
        { name: "a value in its braces, in either order of words", input: ["Resets {date}", { date: "2026-03-01 12:00" }],
            expected: ["Resets 2026-03-01 12:00", "2026-03-01 12:00 重置", "Resets 2026-03-01 12:00"] },
        { name: "a number value", input: ["{count} total", { count: 2 }], expected: ["2 total", "共 2 次", "2 total"] },
        { name: "braces without a value stay", input: ["{count} total", {}], expected: ["{count} total", "共 {count} 次", "{count} total"] },
        { name: "a value holding braces and replacement patterns is put in as it is",
            input: ["Resets {date}", { date: "{date} $& $1" }],
            expected: ["Resets {date} $& $1", "{date} $& $1 重置", "Resets {date} $& $1"] },
    ];
    const results = [];
    for (const language of ["english", "simplifiedChinese"]) {
        await withProbe({ storage: { appLanguage: language } }, async ({ page }) => {
            results.push(await page.evaluate(([table, inputs]) => {
                const script = KestrelonUI.texts(table);
                return inputs.map(([text, values]) => [script(text, values), KestrelonUI.t(text, values)]);
            }, [own, rows.map((row) => row.input)]));
        });
    }
    for (const [index, row] of rows.entries()) {
        await t.test(row.name, () => {
            const [english, chinese] = results.map((perLanguage) => perLanguage[index]);
            assert.deepEqual([english[0], chinese[0], chinese[1]], row.expected);
            assert.equal(english[1], english[0], "in English the shared t gives the same text");
        });
    }
});

test("failure texts: a command's text unchanged, a page's error by its message, nothing as unknown", async (t) => {
    // Each row: the failure (built in the page), then errorText and failureText of it.
    const rows = [
        { name: "a command's failure text", input: "text", expected: ["Codex is not running.", "Codex is not running."] },
        { name: "an error raised in the page", input: "error", expected: ["Token data unavailable", "Error: Token data unavailable"] },
        { name: "no reason at all", input: "undefined", expected: ["unknown", "Error: unknown"] },
        { name: "null", input: "null", expected: ["unknown", "Error: unknown"] },
        { name: "a number", input: "number", expected: ["42", "Error: 42"] },
    ];
    await withProbe({}, ({ page }) =>
        checkRows(t, page, rows, (inputs) => inputs.map((kind) => {
            const failure = { text: "Codex is not running.", error: new Error("Token data unavailable"),
                undefined: undefined, null: null, number: 42 }[kind];
            return [KestrelonUI.errorText(failure), KestrelonUI.failureText(failure)];
        })));
});

test("a language or theme change in one window reaches another window, which gets no preferences event", async () => {
    await withProbe({ locale: "en-US", colorScheme: "light" }, async ({ page, open }) => {
        const other = await open(probe);
        await page.evaluate(() => KestrelonUI.setLanguage("simplifiedChinese"));
        assert.equal(await page.textContent("h1"), "设置", "the changing window renders at once");
        await other.page.waitForFunction(() => document.querySelector("h1").textContent === "设置");
        assert.equal(await other.page.getAttribute("html", "lang"), "zh-Hans");
        assert.equal(await other.page.getAttribute("#close", "title"), "关闭");

        await page.evaluate(() => KestrelonUI.setTheme("dark"));
        assert.equal(await page.getAttribute("html", "data-theme"), "dark");
        await other.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");

        assert.equal(await page.textContent("#preferences"), "2", "setLanguage and setTheme each announce once");
        assert.equal(await other.page.textContent("#preferences"), "0");
        assert.deepEqual(other.errors(), []);
    });
});

test("the theme on system follows the system's colour scheme in every window; a chosen theme does not", async () => {
    await withProbe({ colorScheme: "light" }, async ({ page, open }) => {
        const other = await open(probe);
        assert.equal(await page.getAttribute("html", "data-theme"), "light");
        await page.emulateMedia({ colorScheme: "dark" });
        await other.page.emulateMedia({ colorScheme: "dark" });
        await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
        await other.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");

        await page.evaluate(() => KestrelonUI.setTheme("light"));
        await other.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
        await other.page.emulateMedia({ colorScheme: "dark" });
        await other.page.emulateMedia({ colorScheme: "light" });
        await other.page.emulateMedia({ colorScheme: "dark" });
        assert.equal(await other.page.getAttribute("html", "data-theme"), "light");
        assert.equal(await other.page.evaluate(() => KestrelonUI.effectiveTheme()), "light");
    });
});

test("an unknown stored theme is written into the page as stored", async () => {
    await withProbe({ storage: { appTheme: "sepia" } }, async ({ page }) => {
        assert.equal(await page.getAttribute("html", "data-theme"), "sepia");
    });
});

async function brandTexts(page) {
    await page.waitForFunction(() => document.getElementById("byline").textContent !== "");
    return page.evaluate(() => ({
        byline: document.getElementById("byline").textContent,
        company: document.getElementById("company").textContent,
        phone: document.getElementById("phone").textContent,
        missing: document.getElementById("missing").textContent,
        website: document.getElementById("website").getAttribute("href"),
        contact: document.getElementById("contact").getAttribute("href"),
    }));
}

test("brand texts come from the interface language's entry, then from the top level", async (t) => {
    const profile = {
        displayName: "Brivel",
        phone: "+00 1",
        companyName: "Top-level company",
        contactURL: "mailto:sales@brivel.example",
        locales: {
            en: { companyName: "English company", websiteURL: "https://www.brivel.example/en/" },
            zh: { websiteURL: "https://www.brivel.example/zh/" },
        },
    };
    const replies = { brand_profile: { ok: profile } };
    await t.test("in English", () =>
        withProbe({ replies }, async ({ page }) => {
            assert.deepEqual(await brandTexts(page), {
                byline: "by Brivel",
                company: "English company",
                phone: "+00 1",
                missing: "",
                website: "https://www.brivel.example/en/",
                contact: "mailto:sales@brivel.example",
            });
        }));
    await t.test("in Chinese, falling back to the top level where the entry lacks a field", () =>
        withProbe({ replies, storage: { appLanguage: "simplifiedChinese" } }, async ({ page }) => {
            assert.deepEqual(await brandTexts(page), {
                byline: "by Brivel",
                company: "Top-level company",
                phone: "+00 1",
                missing: "",
                website: "https://www.brivel.example/zh/",
                contact: "mailto:sales@brivel.example",
            });
        }));
});

test("a brand link asks the shell once per click, however often the page was rendered", async () => {
    await withProbe({ replies: { open_brand_link: { ok: null } }, storage: { appLanguage: "simplifiedChinese" } }, async ({ page, calls }) => {
        await brandTexts(page);
        await page.evaluate(() => {
            KestrelonUI.applyLanguage();
            KestrelonUI.applyLanguage(document.body);
        });
        await page.click("#website");
        await page.click("#contact");
        const opened = await rig.eventually(async () => {
            const made = (await calls()).filter((call) => call.name === "open_brand_link");
            return made.length >= 2 ? made : null;
        });
        assert.deepEqual(opened, [
            { name: "open_brand_link", args: { field: "websiteURL", locale: "zh" } },
            { name: "open_brand_link", args: { field: "contactURL", locale: "zh" } },
        ]);
        assert.equal(page.url(), `${rig.origin}/${probe}`, "the web view itself did not navigate");
    });
});

test("a failed brand profile leaves the mark-up's texts and says so on the console", async () => {
    await withProbe({ replies: { brand_profile: { error: "profile broken" } } }, async ({ page, calls, errors }) => {
        const logged = await rig.eventually(async () =>
            errors().find((text) => text.startsWith("Could not load the packaged brand profile:")) || null);
        assert.match(logged, /profile broken/);
        assert.deepEqual((await calls()).map((call) => call.name), ["brand_profile"]);
        assert.equal(await page.textContent("#company"), "Company from the mark-up");
        assert.equal(await page.textContent("#byline"), "");
    });
});

// ---- moving an old stored webhook into the keyring ----------------------------------------------

const oldUrl = " https://hooks.example.test/open-apis/bot/v2/hook/TOKEN-5e1d ";
const oldSecret = "sign-SECRET-90b2";
const oldRecord = JSON.stringify({ enabled: true, webhookUrl: oldUrl, thresholdMinutes: 12,
    signatureVerificationEnabled: true, signingSecret: oldSecret });

function channelCalls(calls) {
    return calls.filter((call) => call.name === "save_notification_channel" || call.name === "write_diagnostic_log");
}

function storedNotificationSettings(page) {
    return page.evaluate(() => localStorage.getItem("notificationSettings"));
}

test("old channel values move to the keyring once, then leave storage; calls at the same time share the move", async () => {
    await withProbe({ storage: { notificationSettings: oldRecord }, replies: { save_notification_channel: { ok: null } } },
        async ({ page, calls }) => {
            const [shared, results] = await page.evaluate(async () => {
                const first = KestrelonUI.moveNotificationSecretsToKeyring();
                const second = KestrelonUI.moveNotificationSecretsToKeyring();
                return [first === second, await Promise.all([first, second])];
            });
            assert.deepEqual([shared, results], [true, [true, true]]);
            assert.deepEqual(JSON.parse(await storedNotificationSettings(page)),
                { enabled: true, thresholdMinutes: 12, signatureVerificationEnabled: true });
            assert.deepEqual(channelCalls(await calls()), [
                { name: "save_notification_channel",
                    args: { webhookUrl: oldUrl.trim(), signingSecret: oldSecret } },
                { name: "write_diagnostic_log", args: { level: "INFO", category: "notification",
                    message: "Notification channel moved to the keyring",
                    fields: { webhookConfigured: true, signingSecretConfigured: true } } },
            ]);
            assert.equal(await page.evaluate(() => KestrelonUI.moveNotificationSecretsToKeyring()), true);
            assert.equal((await calls()).filter((call) => call.name === "save_notification_channel").length, 1,
                "nothing left to move");
        });
});

test("a failed keyring save keeps the record for the next try and logs its text once, without the values", async () => {
    // A native error that echoes the URL must not carry it into the log.
    const failure = `Could not store ${oldUrl.trim()}: the Secret Service is locked.`;
    await withProbe({ storage: { notificationSettings: oldRecord },
        replies: { save_notification_channel: { error: failure } } }, async ({ page, calls }) => {
        const results = await page.evaluate(async () => [
            await KestrelonUI.moveNotificationSecretsToKeyring(),
            await KestrelonUI.moveNotificationSecretsToKeyring(),
        ]);
        assert.deepEqual(results, [false, false]);
        assert.equal(await storedNotificationSettings(page), oldRecord);
        const made = channelCalls(await calls());
        assert.equal(made.filter((call) => call.name === "save_notification_channel").length, 2, "each call tries again");
        const logged = made.filter((call) => call.name === "write_diagnostic_log").map((call) => call.args);
        assert.deepEqual(logged, [{
            level: "ERROR", category: "notification", message: "Could not move the notification channel to the keyring",
            fields: { error: "Could not store [redacted]: the Secret Service is locked." },
        }]);
        assert.equal(/TOKEN-5e1d|SECRET-90b2/.test(JSON.stringify(logged)), false);
    });
});

test("records with nothing to move: empty values are only removed, other forms are left alone", async (t) => {
    const rows = [
        { name: "both keys empty strings", stored: JSON.stringify({ enabled: true, webhookUrl: "  ", signingSecret: "" }),
            after: JSON.stringify({ enabled: true }) },
        { name: "not JSON", stored: "{oops", after: "{oops" },
        { name: "a JSON array", stored: "[1, 2]", after: "[1, 2]" },
        { name: "no channel keys", stored: JSON.stringify({ enabled: false }), after: JSON.stringify({ enabled: false }) },
        { name: "no record", stored: null, after: null },
    ];
    for (const row of rows) {
        await t.test(row.name, async () => {
            const storage = row.stored === null ? {} : { notificationSettings: row.stored };
            await withProbe({ storage }, async ({ page, calls }) => {
                assert.equal(await page.evaluate(() => KestrelonUI.moveNotificationSecretsToKeyring()), true);
                assert.equal(await storedNotificationSettings(page), row.after);
                assert.deepEqual(channelCalls(await calls()), []);
            });
        });
    }
});

// Shared by every page, loaded before the page's own script: interface language and the
// English-to-Simplified-Chinese table, light or dark theme, number and date formats, HTML escaping, the
// brand texts, the way to the native side (invoke, engine requests, failure texts) and the names of the
// web-storage keys the windows share. (What the pages do differently by agent is providers.js.)
// Language and theme live in web storage, which all windows share; a change made in one window
// reaches the others through the storage change notice, and only the changing window gets the
// "kestrelon-preferences" event.
//
// Texts: every text a page shows passes through `t` (or a script's own `t` made by `texts`). Mark-up
// names its English text in data-i18n (content), data-i18n-placeholder or data-i18n-title (tooltip and
// accessible label), and applyLanguage translates them through the shared table below; a text that
// carries values names them in braces ("Resets {date}") and gets them from `t`'s second argument.
(() => {
    "use strict";

    // Every web-storage key the windows share. Values are texts: lists of provider ids and the
    // notification settings are stored as JSON.
    const storageKeys = Object.freeze({
        language: "appLanguage",
        theme: "appTheme",
        refreshInterval: "refreshInterval",
        notificationSettings: "notificationSettings",
        panelProviders: "panelProviders",
        quotaIndicatorProviders: "quotaIndicatorProviders",
        panelProviderOrder: "panelProviderOrder",
        showQuotaBadge: "showQuotaBadge",
        rotateQuotaBadge: "rotateQuotaBadge",
        requestedPage: "kestrelonRequestedPage",
    });
    const languageKey = storageKeys.language;
    const themeKey = storageKeys.theme;
    const preferencesEvent = "kestrelon-preferences";

    // Looked up by the exact English text a page passes.
    const translations = new Map([
        ["Binding Endpoint (Optional)", "绑定端点（可选）"],
        ["Invitation Code (Optional)", "邀请码（可选）"],
        ["Replace Configuration…", "替换配置…"],
        ["Import from File", "从文件导入"],
        ["Enter Manually", "手动输入"],
        ["Save Configuration", "保存配置"],
        ["Save Replacement", "保存替换"],
        ["Disconnect and Remove", "断开连接并移除"],
        ["Built into Kestrelon", "Kestrelon 内置"],
        ["Requires qor-agent-connector", "需要 qor-agent-connector"],
        ["Token Usage", "Token 用量"],
        ["Rate Limits", "速率限制"],
        ["Account & Plan", "账户与套餐"],
        ["Credits", "积分"],
        ["View Basic Diagnostics", "查看基础诊断"],
        ["View Diagnostics", "查看诊断"],
        ["Version checked", "已检查版本"],
        ["Not checked", "未检查"],
        ["Checking", "正在检查"],
        ["New version available", "有新版本可用"],
        ["Downloading", "正在下载"],
        ["Installing", "正在安装"],
        ["Update failed", "更新失败"],
        ["Up to date", "已是最新版本"],
        ["ingestEndpoint, xToken, user_name · user_id optional", "ingestEndpoint，xToken，user_name · user_id 可选"],
        ["For invitation enrollment, enter both optional fields; otherwise leave both empty.", "邀请注册时，请填写两个可选字段；否则两者都留空。"],
        ["Enter both the binding endpoint and invitation code, or leave both empty.", "请同时填写绑定端点和邀请码，或两者都留空。"],
        ["Import a JSON file or enter the connection configuration manually.", "导入 JSON 文件，或手动输入连接配置。"],
        ["The Velmora endpoint and X-Token used for data reporting.", "用于数据上报的 Velmora 端点和 X-Token。"],
        ["Credentials are stored in Windows Credential Manager. The connector keeps a protected local configuration.", "凭据保存在 Windows 凭据管理器中。连接器保留一份受保护的本地配置。"],
        ["Credentials are stored in a protected local file. The connector keeps a protected local configuration.", "凭据保存在受保护的本地文件中。连接器保留一份受保护的本地配置。"],
        ["Save the connection configuration above before installing the connector.", "安装连接器前，请先保存上方的连接配置。"],
        ["Save a connection configuration first.", "请先保存连接配置。"],
        ["Choose an Agent below to start basic collection.", "在下方选择一个 Agent 以开始基础采集。"],
        ["Detected Agent usage and account metrics are being reported successfully.", "已检测到的 Agent 用量和账户指标正在成功上报。"],
        ["Choose an Agent below to enable its enhanced collection integration.", "在下方选择一个 Agent 以启用其增强采集集成。"],
        ["Install the connector first, then enable integrations for individual Agents below.", "请先安装连接器，然后在下方为各个 Agent 启用集成。"],
        ["Local agent account", "本地智能体账户"],
        ["Settings", "设置"],
        ["Refresh", "刷新"],
        ["Latest daily tokens", "最近单日 Tokens"],
        ["Token data unavailable", "Token 数据暂不可用"],
        ["Token data is out of date", "Token 数据已过期，上次成功更新"],
        ["View History", "查看历史"],
        ["Waiting for Codex", "正在等待 Codex"],
        ["Loading agent usage...", "正在加载 Agent 用量..."],
        ["Codex returned no usage limits.", "Codex 未返回用量限制。"],
        ["Reset unavailable", "重置时间未知"],
        ["Resets soon", "即将重置"],
        ["Resets", "重置于"],
        ["Primary window", "主额度窗口"],
        ["Secondary window", "次额度窗口"],
        ["Weekly window", "周额度窗口"],
        ["Used", "已用"],
        ["left", "剩余"],
        ["Loading", "正在加载"],
        ["Unavailable", "不可用"],
        ["Local session data", "本地会话数据"],
        ["Updated", "更新于"],
        ["Refreshed", "刷新于"],
        ["Waiting for agent data", "等待 Agent 数据"],
        ["Quit Kestrelon", "退出 Kestrelon"],
        ["Update", "更新"],
        ["Update available", "有可用更新"],
        ["Update to", "更新到"],
        ["Confirm update", "确认更新"],
        ["Confirm update to", "确认更新到"],
        ["Bucket date", "统计日期"],
        ["Disabled", "已禁用"],
        ["Webhook URL is empty.", "Webhook URL 为空。"],
        ["Disconnect Service Integration?", "断开服务集成？"],
        ["The ingest endpoint must be a valid HTTP or HTTPS URL.", "上报端点必须是有效的 HTTP 或 HTTPS URL。"],
        ["X-Token is required.", "X-Token 为必填项。"],
        ["Sending", "正在发送"],
        ["Never", "从未"],
        ["Just now", "刚刚"],
        ["Last collected", "上次采集"],
        ["Last reported", "上次上报"],
        ["Basic collection is retrying", "基础采集正在重试"],
        ["Starting basic collection…", "正在启动基础采集…"],
        ["Unavailable on this platform", "此平台不可用"],
        ["Loading diagnostics...", "正在加载诊断信息..."],
        ["Quit", "退出"],
        ["Token History", "Token 历史"],
        ["Close", "关闭"],
        ["Week", "周"],
        ["Month", "月"],
        ["Calendar", "日历"],
        ["Trend", "趋势"],
        ["Data updates every 15 minutes", "数据每 15 分钟更新一次"],
        ["Loading token history...", "正在加载 Token 历史..."],
        ["No token history available", "暂无 Token 历史"],
        ["History appears after Codex returns daily usage buckets.", "Codex 返回每日用量数据后将显示历史。"],
        ["No previous data", "无往期数据"],
        ["tokens", "Token"],
        ["Date", "日期"],
        ["Day", "日"],
        ["Tokens", "Token 数"],
        ["Average", "平均"],
        ["Highest Day", "最高单日"],
        ["Active Days", "活跃天数"],
        ["Previous Month", "上月"],
        ["previous week", "上周"],
        ["previous month", "上月"],
        ["vs", "对比"],
        ["active", "活跃"],
        ["lower", "下降"],
        ["higher", "上升"],
        ["(tokens)", "（Token）"],
        ["tokens/day", "Token/天"],
        ["No data", "无数据"],
        ["Daily Token Usage", "每日 Token 用量"],
        ["Daily Token Usage Trend", "每日 Token 用量趋势"],
        ["High", "高"],
        ["General", "通用"],
        ["Notifications", "通知"],
        ["Diagnostic log", "诊断日志"],
        ["Service Integration", "服务集成"],
        ["About", "关于"],
        ["Latest version", "最新版本"],
        ["Check again", "重新检查"],
        ["Retry", "重试"],
        ["A new version is ready to download.", "新版本已可下载。"],
        ["Kestrelon is up to date.", "Kestrelon 已是最新版本。"],
        ["Downloading update…", "正在下载更新…"],
        ["Installing update…", "正在安装更新…"],
        ["Kestrelon will restart when the update is complete.", "更新完成后 Kestrelon 将重新启动。"],
        ["Could not check for updates.", "无法检查更新。"],
        ["Install Kestrelon update", "安装 Kestrelon 更新"],
        ["Could not install update.", "无法安装更新。"],
        ["Set startup behavior, appearance, and interface language.", "设置启动行为、外观和界面语言。"],
        ["Launch at Login", "登录时启动"],
        ["Open Kestrelon automatically when you log in to Windows.", "登录 Windows 时自动打开 Kestrelon。"],
        ["Open Kestrelon automatically when you log in to Linux.", "登录 Linux 时自动打开 Kestrelon。"],
        ["Show the current quota directly in the Windows tray icon.", "在 Windows 托盘图标中直接显示当前额度。"],
        ["Show quota indicator", "显示额度指示器"],
        ["Show the current quota directly in the Linux system panel.", "在 Linux 系统面板中直接显示当前额度。"],
        ["System tray quota indicator", "系统托盘额度指示器"],
        ["Linux panel quota indicator", "Linux 面板额度指示器"],
        ["Show selected Agent quotas directly in the Windows tray icon.", "在 Windows 托盘图标中直接显示所选 Agent 的额度。"],
        ["Show selected Agent quotas directly in the Linux system panel.", "在 Linux 系统面板中直接显示所选 Agent 的额度。"],
        ["Display mode", "显示模式"],
        ["Lowest remaining quota", "最低剩余额度"],
        ["Show only the quota window with the lowest remaining percentage for each Agent.", "每个 Agent 只显示剩余百分比最低的额度窗口。"],
        ["Connecting to agents", "正在连接 Agent"],
        ["Refresh failed · Retry", "刷新失败 · 重试"],
        ["Rotate all quota windows", "轮播所有额度窗口"],
        ["Rotate through every quota window from the selected Agents every 5 seconds.", "每 5 秒轮播所选 Agent 的每个额度窗口。"],
        ["Floating panel", "浮动面板"],
        ["System tray", "系统托盘"],
        ["Linux panel", "Linux 面板"],
        ["View detection status and choose where quotas appear.", "查看检测状态，并选择额度的显示位置。"],
        ["Choose where each Agent appears. Drag to set the floating panel and system tray rotation order.", "选择每个 Agent 的显示位置。拖动以设置浮动面板和系统托盘的轮播顺序。"],
        ["Choose where each Agent appears. Drag to set the floating panel and Linux panel rotation order.", "选择每个 Agent 的显示位置。拖动以设置浮动面板和 Linux 面板的轮播顺序。"],
        ["Rotate quota indicator", "轮播额度指示器"],
        ["Alternate between the 5-hour and weekly quota.", "在 5 小时额度和周额度之间交替显示。"],
        ["Rotate quota windows", "轮播额度窗口"],
        ["Quota indicator Agents", "额度指示器 Agent"],
        ["Select one Agent to pin, or select multiple Agents to rotate.", "选择一个 Agent 固定显示，或选择多个 Agent 轮播。"],
        ["Choose the Agents shown in the system tray. Multiple selections rotate every 5 seconds.", "选择在系统托盘中显示的 Agent。多选时每 5 秒轮播一次。"],
        ["Rotate every quota window; otherwise each Agent uses its lowest remaining window.", "轮播每个额度窗口；否则每个 Agent 使用剩余最低的窗口。"],
        ["Theme", "主题"],
        ["Follows the current Windows appearance.", "跟随当前 Windows 外观。"],
        ["Follows the current Linux appearance.", "跟随当前 Linux 外观。"],
        ["Uses the selected app appearance.", "使用所选的应用外观。"],
        ["System", "系统"],
        ["Configure alerts for completed long tasks.", "为已完成的长任务配置提醒。"],
        ["Version Information", "版本信息"],
        ["App Version", "应用版本"],
        ["Build Version", "构建版本"],
        ["Update Status", "更新状态"],
        ["Company Name", "公司名称"],
        ["Company Introduction", "公司简介"],
        ["Detection Status", "检测状态"],
        ["About Kestrelon", "关于 Kestrelon"],
        ["Follow System", "跟随系统"],
        ["Dark", "深色"],
        ["Light", "浅色"],
        ["Language", "语言"],
        ["Choose the language used throughout Kestrelon.", "选择 Kestrelon 全局使用的语言。"],
        ["Interface changes are applied immediately and saved automatically.", "界面更改会立即生效并自动保存。"],
        ["Long Task Completion Notifications", "长任务完成通知"],
        ["Get notified when a long task completes.", "长任务完成时接收通知。"],
        ["Notification Channel", "通知渠道"],
        ["Choose how you want to receive notifications.", "选择接收通知的方式。"],
        ["Feishu Bot", "Feishu 机器人"],
        ["Send notifications to a Feishu group via webhook.", "通过 Webhook 将通知发送到 Feishu 群组。"],
        ["Webhook URL", "Webhook URL"],
        ["Enter your Feishu robot webhook URL.", "输入 Feishu 机器人的 Webhook URL。"],
        ["Test", "测试"],
        ["Signature Verification", "签名校验"],
        ["Verify requests using a signing secret.", "使用签名密钥校验请求。"],
        ["Signing secret", "签名密钥"],
        ["Show", "显示"],
        ["Hide", "隐藏"],
        ["Long Task Threshold", "长任务阈值"],
        ["Notify when task duration is at least the following time.", "任务时长达到以下时间时发送通知。"],
        ["minutes", "分钟"],
        ["Minimum is 1 minute.", "最少为 1 分钟。"],
        ["Task monitor connected", "任务监控已连接"],
        ["Task monitor reconnecting", "任务监控正在重新连接"],
        ["Send Test Notification", "发送测试通知"],
        ["Cancel", "取消"],
        ["Save", "保存"],
        ["Configure Agent data reporting and collection connections.", "配置 Agent 数据上报和采集连接。"],
        ["1. Connection Configuration", "1. 连接配置"],
        ["Configured", "已配置"],
        ["Not configured", "未配置"],
        ["Needs attention", "需要处理"],
        ["Import Configuration", "导入配置"],
        ["Manual Entry", "手动输入"],
        ["Invitation enrollment also supports enrollment.endpoint and enrollment.invitationCode.", "邀请注册也支持 enrollment.endpoint 和 enrollment.invitationCode。"],
        ["Drop a JSON configuration file", "拖放 JSON 配置文件"],
        ["JSON fields: ingestEndpoint, xToken, and user_name; user_id is optional", "JSON 字段：ingestEndpoint，xToken 和 user_name；user_id 可选"],
        ["Choose file", "选择文件"],
        ["Select a JSON configuration file.", "请选择 JSON 配置文件。"],
        ["The configuration file must be smaller than 1 MB.", "配置文件必须小于 1 MB。"],
        ["The configuration file must contain ingestEndpoint, xToken, and user_name. user_id is optional.", "配置文件必须包含 ingestEndpoint，xToken 和 user_name。user_id 可选。"],
        ["user_name is required.", "user_name 为必填项。"],
        ["Unsupported configuration schema version", "不支持的配置架构版本"],
        ["Ingest Endpoint", "上报端点"],
        ["X-Token", "X-Token"],
        ["User ID", "用户 ID"],
        ["User ID (Optional)", "用户 ID（可选）"],
        ["User Name", "用户名"],
        ["Save Connection", "保存连接"],
        ["Saving connection…", "正在保存连接…"],
        ["The operation timed out. Please try again.", "操作超时，请重试。"],
        ["Edit Connection", "编辑连接"],
        ["Disconnect", "断开连接"],
        ["2. Basic Collection", "2. 基础采集"],
        ["Report detected Agent usage, quota, account, subscription, and credit metrics.", "上报已检测到的 Agent 用量、额度、账户、订阅和积分指标。"],
        ["3. Enhanced Collection", "3. 增强采集"],
        ["Collect detailed traces and metrics from detected Agents.", "从已检测到的 Agent 采集详细的追踪和指标。"],
        ["Include this Agent in basic usage and account reporting.", "将此 Agent 纳入基础用量和账户上报。"],
        ["Manage this Agent through qor-agent-connector.", "通过 qor-agent-connector 管理此 Agent。"],
        ["Collect detailed traces and metrics from Codex.", "从 Codex 采集详细的追踪和指标。"],
        ["Diagnostics", "诊断"],
        ["Connector status", "连接器状态"],
        ["Installed", "已安装"],
        ["Connector Installed", "连接器已安装"],
        ["Install Connector", "安装连接器"],
        ["Install qor-agent-connector?", "安装 qor-agent-connector？"],
        ["Installing qor-agent-connector…", "正在安装 qor-agent-connector…"],
        ["qor-agent-connector installed. Choose the Agent integrations to enable below.", "qor-agent-connector 已安装。请在下方选择要启用的 Agent 集成。"],
        ["Not installed", "未安装"],
        ["App Information", "应用信息"],
        ["Version", "版本"],
        ["Company", "公司"],
        ["Company Mission", "公司使命"],
        ["Headquarters", "总部"],
        ["Contact", "联系方式"],
        ["Website", "网站"],
        ["Sales", "销售"],
        ["Phone", "电话"],
        ["Test notification sent.", "测试通知已发送。"],
        ["Connection configuration saved.", "连接配置已保存。"],
        ["Reading configuration…", "正在读取配置…"],
        ["Binding device…", "正在绑定设备…"],
        ["Configuration loaded. Click Save Connection to apply it.", "配置已加载。点击“保存连接”即可应用。"],
        ["Unable to read the configuration file. Save it locally and select it again.", "无法读取配置文件。请将其保存到本地后重新选择。"],
        ["The configuration file is not valid JSON.", "配置文件不是有效的 JSON。"],
        ["Device binding connection failed. Please retry.", "设备绑定连接失败，请重试。"],
        ["Device binding failed. Check whether the invitation is expired, revoked, or already used on another device.", "设备绑定失败。请检查邀请是否已过期、已撤销或已在其他设备上使用。"],
        ["Basic collection is active", "基础采集已启用"],
        ["Enhanced collection is active", "增强采集已启用"],
        ["qor-agent-connector is not installed. Turning on enhanced collection will install integrations for the detected Agents and enable them.", "qor-agent-connector 未安装。开启增强采集将为已检测到的 Agent 安装并启用集成。"],
        ["Installing and configuring enhanced collection…", "正在安装并配置增强采集…"],
        ["Disabling enhanced collection…", "正在关闭增强采集…"],
        ["Update Connector", "更新连接器"],
        ["Check for updates", "检查更新"],
        ["Checking for updates…", "正在检查更新…"],
        ["The connector version is too old. Update the connector, then try enabling the Agent again.", "连接器版本过旧。请更新连接器，然后重新尝试启用该 Agent。"],
        ["Could not find a runnable Codex executable. Check the Codex installation, then retry enabling enhanced collection. See diagnostics for the detected path.", "找不到可运行的 Codex 可执行文件。请检查 Codex 安装，然后重新尝试启用增强采集。检测到的路径见诊断信息。"],
        ["Update qor-agent-connector?", "更新 qor-agent-connector？"],
        ["Updating qor-agent-connector…", "正在更新 qor-agent-connector…"],
        ["qor-agent-connector updated.", "qor-agent-connector 已更新。"],
        ["The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect.", "采集集成已成功安装。请重启正在运行的 Agent 会话，使增强采集生效。"],
        ["Kestrelon basic diagnostics", "Kestrelon 基础诊断"],
        ["Kestrelon enhanced diagnostics", "Kestrelon 增强诊断"],
        ["Platform", "平台"],
        ["Endpoint", "端点"],
        ["Basic collection", "基础采集"],
        ["Enhanced collection", "增强采集"],
        ["enabled", "已启用"],
        ["disabled", "已禁用"],
        ["Connector", "连接器"],
        ["Usage data source", "用量数据来源"],
        // The settings window's mark-up and more than one of its sections show these.
        ["Remove", "移除"],
        ["Not available in this build", "此版本暂不可用"],
    ]);

    function hasOwn(record, key) {
        return Object.prototype.hasOwnProperty.call(record, key);
    }

    function stored(key) {
        try {
            return window.localStorage.getItem(key);
        } catch (error) {
            return null;
        }
    }

    function store(key, value) {
        try {
            window.localStorage.setItem(key, String(value));
        } catch (error) {
            console.error(`Could not store ${key}:`, error);
        }
    }

    // ---- the native side ------------------------------------------------------------------------
    // The shell's bridge script gives every page window.kestrelon (Qt web channel); a page opened
    // outside the shell has none, and then every command fails with the one text below.

    const bridgeUnavailable = "Kestrelon desktop bridge is unavailable.";

    function bridge() {
        return window.kestrelon && typeof window.kestrelon.invoke === "function" ? window.kestrelon : null;
    }

    function hasBridge() {
        return bridge() !== null;
    }

    // Runs a program command; resolves with its JSON result, rejects with its failure text.
    function invoke(name, args) {
        const shell = bridge();
        if (!shell) {
            return Promise.reject(bridgeUnavailable);
        }
        try {
            return Promise.resolve(shell.invoke(name, args));
        } catch (error) {
            return Promise.reject(error);
        }
    }

    // One engine method through engine_request; params null when none is given.
    function engine(method, params) {
        return invoke("engine_request", { method, params: params === undefined ? null : params });
    }

    // Subscribes to a shell event; resolves with the function that ends the subscription.
    function listen(event, handler) {
        const shell = bridge();
        if (!shell || typeof shell.listen !== "function") {
            return Promise.reject(bridgeUnavailable);
        }
        try {
            return Promise.resolve(shell.listen(event, handler));
        } catch (error) {
            return Promise.reject(error);
        }
    }

    // A failure as text, for error lines and log fields: a command fails with its own text, which
    // stays as it is; an error raised in a page gives its message; no reason at all gives "unknown".
    function errorText(error) {
        if (typeof error === "string") {
            return error;
        }
        if (error && typeof error.message === "string") {
            return error.message;
        }
        return error === undefined || error === null ? "unknown" : String(error);
    }

    // `text` with every value in `values` (a text, and the same text trimmed) replaced by
    // "[redacted]": a failure text is cleared of the secrets a page sent before it is shown or
    // logged, should the native side ever echo one back. Values that are not texts, or are white
    // space alone, are skipped.
    function withoutValues(text, values) {
        let clean = text;
        for (const value of values) {
            if (typeof value === "string" && value.trim() !== "") {
                for (const form of new Set([value, value.trim()])) {
                    clean = clean.split(form).join("[redacted]");
                }
            }
        }
        return clean;
    }

    // A failure where the tray panel and the token history show it: a command's text unchanged, an
    // error raised in the page as "Error: " and its message, so the two can be told apart.
    function failureText(error) {
        return typeof error === "string" ? error : `Error: ${errorText(error)}`;
    }

    // A stored JSON array, or an empty one for anything else; the entries are not checked.
    function storedList(key) {
        const text = stored(key);
        if (text === null) {
            return [];
        }
        try {
            const value = JSON.parse(text);
            return Array.isArray(value) ? value : [];
        } catch (error) {
            return [];
        }
    }

    // The first provider list seeds the panel and badge selections: every available agent for the
    // panel, those of them that report quotas for the badge. A stored list, an empty one too, is the
    // user's choice and is never replaced.
    function seedAgentSelections(descriptors) {
        const available = descriptors.filter((descriptor) => descriptor && descriptor.available === true);
        if (stored(storageKeys.panelProviders) === null) {
            window.localStorage.setItem(storageKeys.panelProviders,
                JSON.stringify(available.map((descriptor) => descriptor.id)));
        }
        if (stored(storageKeys.quotaIndicatorProviders) === null) {
            const quotas = available.filter((descriptor) =>
                Array.isArray(descriptor.capabilities) && descriptor.capabilities.includes("usage.quotas"));
            window.localStorage.setItem(storageKeys.quotaIndicatorProviders,
                JSON.stringify(quotas.map((descriptor) => descriptor.id)));
        }
    }

    // ---- language ------------------------------------------------------------------------------

    function selectedLanguage() {
        const value = stored(languageKey);
        return value ? value : "system";
    }

    function systemLanguage() {
        const tag = String(navigator.language || "").toLowerCase();
        // Every Chinese variant (zh-TW and zh-HK too) gets the one Chinese we have.
        return tag.startsWith("zh") ? "simplifiedChinese" : "english";
    }

    function language() {
        const selected = selectedLanguage();
        return selected === "system" ? systemLanguage() : selected;
    }

    function isChinese() {
        return language() === "simplifiedChinese";
    }

    function locale() {
        return isChinese() ? "zh-CN" : "en-US";
    }

    // Puts values into the braces of a text: "{count} total" with {count: 3} gives "3 total". A brace
    // without a value stays as it is, and a value is never read for braces of its own.
    function fill(text, values) {
        if (values === null || typeof values !== "object") {
            return text;
        }
        return text.replace(/\{(\w+)\}/g,
                            (whole, name) => (hasOwn(values, name) ? String(values[name]) : whole));
    }

    function lookUp(table, text) {
        const translated = table.get(text);
        return translated === undefined ? text : translated;
    }

    function t(text, values) {
        return fill(isChinese() ? lookUp(translations, text) : text, values);
    }

    // A script's own texts: English -> Chinese pairs that only it shows, or that it words differently
    // from the shared table (the card's status "Updated" is "已更新" where the shared "Updated", which
    // stands before a time, is "更新于"). Answers the script's `t`: its own table first, then the
    // shared one.
    function texts(own) {
        const table = new Map(Object.entries(own));
        return (text, values) => {
            if (!isChinese()) {
                return fill(text, values);
            }
            return fill(table.has(text) ? table.get(text) : lookUp(translations, text), values);
        };
    }

    // ---- brand ---------------------------------------------------------------------------------

    let brand = null;
    const brandClicks = new WeakMap();

    function brandLocale() {
        return isChinese() ? "zh" : "en";
    }

    // The interface language's entry first, then the top level: phone and contactURL live only at
    // the top level and serve both languages.
    function brandValue(field) {
        if (!brand || typeof brand !== "object") {
            return "";
        }
        const locales = brand.locales && typeof brand.locales === "object" ? brand.locales : {};
        const local = locales[brandLocale()];
        if (local && typeof local === "object" && typeof local[field] === "string") {
            return local[field];
        }
        return typeof brand[field] === "string" ? brand[field] : "";
    }

    function elementsUnder(root, selector) {
        const found = [...root.querySelectorAll(selector)];
        if (root.matches && root.matches(selector)) {
            found.unshift(root);
        }
        return found;
    }

    function renderBrand(root) {
        if (!brand) {
            return;
        }
        for (const element of elementsUnder(root, "[data-brand]")) {
            const field = element.dataset.brand;
            element.textContent = field === "byline" ? `by ${typeof brand.displayName === "string" ? brand.displayName : ""}` : brandValue(field);
        }
        for (const element of elementsUnder(root, "[data-brand-link]")) {
            const field = element.dataset.brandLink;
            element.setAttribute("href", brandValue(field));
            const previous = brandClicks.get(element);
            if (previous) {
                element.removeEventListener("click", previous);
            }
            const open = (event) => {
                if (!hasBridge()) {
                    return;
                }
                event.preventDefault();
                invoke("open_brand_link", { field, locale: brandLocale() }).catch((error) => {
                    console.error("Could not open the brand link:", error);
                });
            };
            brandClicks.set(element, open);
            element.addEventListener("click", open);
        }
    }

    async function loadBrand() {
        if (!hasBridge()) {
            return;
        }
        try {
            brand = await invoke("brand_profile");
        } catch (error) {
            console.error("Could not load the packaged brand profile:", error);
            return;
        }
        renderBrand(document);
    }

    function applyLanguage(root) {
        const scope = root || document;
        document.documentElement.setAttribute("lang", isChinese() ? "zh-Hans" : "en");
        for (const element of elementsUnder(scope, "[data-i18n]")) {
            element.textContent = t(element.dataset.i18n);
        }
        for (const element of elementsUnder(scope, "[data-i18n-placeholder]")) {
            element.setAttribute("placeholder", t(element.dataset.i18nPlaceholder));
        }
        for (const element of elementsUnder(scope, "[data-i18n-title]")) {
            const text = t(element.dataset.i18nTitle);
            element.setAttribute("title", text);
            element.setAttribute("aria-label", text);
        }
        renderBrand(scope);
    }

    // ---- theme ---------------------------------------------------------------------------------

    const darkScheme = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

    function selectedTheme() {
        const value = stored(themeKey);
        return value ? value : "system";
    }

    function effectiveTheme() {
        const selected = selectedTheme();
        if (selected !== "system") {
            return selected;
        }
        return darkScheme && darkScheme.matches ? "dark" : "light";
    }

    function applyTheme() {
        document.documentElement.setAttribute("data-theme", effectiveTheme());
    }

    function announcePreferences() {
        window.dispatchEvent(new Event(preferencesEvent));
    }

    function setLanguage(value) {
        store(languageKey, value);
        applyLanguage(document);
        announcePreferences();
    }

    function setTheme(value) {
        store(themeKey, value);
        applyTheme();
        announcePreferences();
    }

    // ---- numbers -------------------------------------------------------------------------------

    function isNumber(value) {
        return typeof value === "number" && Number.isFinite(value);
    }

    function formatNumber(value) {
        return isNumber(value) ? new Intl.NumberFormat(locale()).format(value) : "—";
    }

    // Moves the decimal point of a number's shortest decimal text, so that rounding sees the
    // decimal value (99,950 is 99.95 thousands, which rounds up to 100.0) rather than the nearest
    // binary fraction of a division.
    function shiftDecimal(value, places) {
        const [digits, exponent] = String(value).split("e");
        return Number(`${digits}e${Number(exponent || 0) + places}`);
    }

    const compactUnits = [
        [12, "T"],
        [9, "B"],
        [6, "M"],
        [3, "K"],
    ];

    // One compact form for the agent cards and the tray badge. Below 1,000 the value stays as it is
    // (12.5 stays 12.5); a half rounds up on the decimal value; the unit never steps up after
    // rounding (999,999 gives 1000K).
    // From a million T on, the figure would be an exponent ("1e+296T"), which no count of tokens
    // or credits reaches honestly: it shows as unknown.
    const compactLimit = 1e18;

    function compactNumber(value) {
        if (!isNumber(value) || Math.abs(value) >= compactLimit) {
            return "—";
        }
        const magnitude = Math.abs(value);
        const unit = compactUnits.find(([power]) => magnitude >= 10 ** power);
        if (!unit) {
            return String(value);
        }
        const [power, letter] = unit;
        const scaled = shiftDecimal(magnitude, -power);
        const text = scaled >= 100
            ? String(Math.round(scaled))
            : String(Math.round(shiftDecimal(magnitude, 1 - power)) / 10);
        return `${value < 0 ? "-" : ""}${text}${letter}`;
    }

    function percentChange(current, previous) {
        if (!isNumber(previous) || previous === 0 || !isNumber(current)) {
            return null;
        }
        return (current - previous) / previous;
    }

    // ---- text ----------------------------------------------------------------------------------

    const htmlEntities = {
        "&": "&amp;",
        "<": "&lt;",
        ">": "&gt;",
        "\u00a0": "&nbsp;",
        '"': "&quot;",
        "'": "&#39;",
    };

    // Safe in element content and in quoted attribute values alike.
    function escapeHtml(value) {
        if (value === null || value === undefined) {
            return "";
        }
        return String(value).replace(/[&<>\u00a0"']/g, (character) => htmlEntities[character]);
    }

    // The shell's reply for a command whose subsystem is not in this build.
    const notAvailablePattern = /^\S+ is not available in this build yet\.$/;

    function isNotAvailableReply(error) {
        return notAvailablePattern.test(errorText(error));
    }

    // ---- dates ---------------------------------------------------------------------------------
    // Calendar arithmetic is local; a day is held at 12:00 so that moving across a daylight-saving
    // change stays on the intended day.

    function addDays(date, days) {
        const moved = new Date(date.getTime());
        moved.setDate(moved.getDate() + days);
        return moved;
    }

    function startOfWeek(date) {
        return addDays(date, -date.getDay());
    }

    function pad(number) {
        return String(number).padStart(2, "0");
    }

    function dateKey(date) {
        return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
    }

    // A day that is not in the calendar (2026-02-30) gives null rather than rolling into the next
    // month, so a bad key can never stand for, and overwrite, a real day.
    function parseDateKey(text) {
        if (typeof text !== "string") {
            return null;
        }
        const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
        if (!match) {
            return null;
        }
        const [year, month, day] = match.slice(1).map(Number);
        const date = new Date(2000, 0, 1, 12, 0, 0, 0);
        date.setFullYear(year, month - 1, day);
        if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) {
            return null;
        }
        return date;
    }

    function formatDate(date, options) {
        return new Intl.DateTimeFormat(locale(), options).format(date);
    }

    // ---- notification channel ------------------------------------------------------------------
    // Settings written before the webhook URL and the signing secret moved to the keyring may still
    // hold them in web storage. The main window and the settings window both run this one move: the
    // values reach the keyring first and leave storage only once the keyring has them, so a failed
    // save keeps them for the next try. Neither value is ever logged.

    const notificationSettingsKey = storageKeys.notificationSettings;
    const channelSecretKeys = ["webhookUrl", "signingSecret"];
    // A record that keeps changing while it is moved is tried again this often, then left for the
    // next call.
    const channelMoveRounds = 3;
    // Distinct failure texts already logged, so a keyring that stays locked is not logged at every
    // storage change; bounded so that a text that changes every time cannot grow it.
    const rememberedMoveFailures = 20;
    const loggedMoveFailures = new Set();
    let channelMove = null;

    function storedNotificationRecord() {
        const text = stored(notificationSettingsKey);
        if (text === null) {
            return null;
        }
        try {
            const value = JSON.parse(text);
            return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
        } catch (error) {
            return null;
        }
    }

    function holdsChannelSecrets(record) {
        return record !== null && channelSecretKeys.some((key) => hasOwn(record, key));
    }

    // Empty values (and anything that is not text) have nothing to keep: they are only removed.
    function channelArguments(record) {
        const args = {};
        if (typeof record.webhookUrl === "string" && record.webhookUrl.trim() !== "") {
            args.webhookUrl = record.webhookUrl.trim();
        }
        if (typeof record.signingSecret === "string" && record.signingSecret !== "") {
            args.signingSecret = record.signingSecret;
        }
        return args;
    }

    // The log is best effort: its own failures are dropped.
    function diagnosticLog(level, message, fields) {
        invoke("write_diagnostic_log", { level, category: "notification", message, fields }).catch(() => {});
    }

    // The failure text without either value, even if the native side echoed one back.
    function moveFailureText(error, record) {
        return withoutValues(errorText(error), channelSecretKeys.map((key) => record[key]));
    }

    function logMoveFailure(text) {
        if (loggedMoveFailures.has(text)) {
            return;
        }
        loggedMoveFailures.add(text);
        if (loggedMoveFailures.size > rememberedMoveFailures) {
            loggedMoveFailures.delete(loggedMoveFailures.values().next().value);
        }
        diagnosticLog("ERROR", "Could not move the notification channel to the keyring", { error: text });
    }

    // True once storage holds neither key; false when they had to stay.
    async function moveChannelSecrets() {
        for (let round = 0; round < channelMoveRounds; round++) {
            const record = storedNotificationRecord();
            if (!holdsChannelSecrets(record)) {
                return true;
            }
            const args = channelArguments(record);
            const saving = Object.keys(args).length > 0;
            if (saving) {
                if (!hasBridge()) {
                    return false;
                }
                try {
                    await invoke("save_notification_channel", args);
                } catch (error) {
                    logMoveFailure(moveFailureText(error, record));
                    return false;
                }
            }
            // Another window may have written the record while the keyring was saving: only the
            // values that were saved leave it, a newer one is moved in the next round.
            const current = storedNotificationRecord();
            if (current === null) {
                return true;
            }
            for (const key of channelSecretKeys) {
                if (hasOwn(record, key) && hasOwn(current, key) && JSON.stringify(current[key]) === JSON.stringify(record[key])) {
                    delete current[key];
                }
            }
            try {
                window.localStorage.setItem(notificationSettingsKey, JSON.stringify(current));
            } catch (error) {
                return false;  // the keyring has the values; the next call saves them again and retries
            }
            if (saving) {
                diagnosticLog("INFO", "Notification channel moved to the keyring", {
                    webhookConfigured: hasOwn(args, "webhookUrl"),
                    signingSecretConfigured: hasOwn(args, "signingSecret"),
                });
            }
        }
        return !holdsChannelSecrets(storedNotificationRecord());
    }

    // Calls made while a move is running share it. The promise never rejects.
    function moveNotificationSecretsToKeyring() {
        if (channelMove === null) {
            channelMove = moveChannelSecrets()
                .catch(() => false)
                .finally(() => {
                    channelMove = null;
                });
        }
        return channelMove;
    }

    // ---- start ---------------------------------------------------------------------------------

    applyTheme();
    const whenParsed = () => {
        applyLanguage(document);
        loadBrand();
    };
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", whenParsed, { once: true });
    } else {
        whenParsed();
    }
    if (darkScheme) {
        darkScheme.addEventListener("change", () => {
            if (selectedTheme() === "system") {
                applyTheme();
            }
        });
    }
    // Another window changed a preference: follow it here without announcing it again.
    window.addEventListener("storage", (event) => {
        if (event.storageArea !== window.localStorage) {
            return;
        }
        if (event.key === themeKey || event.key === null) {
            applyTheme();
        }
        if (event.key === languageKey || event.key === null) {
            applyLanguage(document);
        }
    });
    window.addEventListener("languagechange", () => {
        if (selectedLanguage() === "system") {
            applyLanguage(document);
            announcePreferences();
        }
    });

    // A new element with an optional class and text; pages build their DOM through it so that
    // outside text only ever lands as text.
    function element(tag, className, text) {
        const node = document.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (text !== undefined) {
            node.textContent = text;
        }
        return node;
    }

    window.KestrelonUI = Object.freeze({
        element,
        engine,
        errorText,
        failureText,
        hasBridge,
        invoke,
        listen,
        seedAgentSelections,
        storageKeys,
        stored,
        storedList,
        texts,
        loadBrand,
        addDays,
        applyLanguage,
        applyTheme,
        compactNumber,
        dateKey,
        effectiveTheme,
        escapeHtml,
        formatDate,
        formatNumber,
        isNotAvailableReply,
        language,
        locale,
        moveNotificationSecretsToKeyring,
        parseDateKey,
        percentChange,
        selectedLanguage,
        setLanguage,
        setTheme,
        startOfWeek,
        t,
        withoutValues,
    });
})();

// The Service Integration section: the connection to the observability platform. It shows the saved
// connection with its token masked, imports a configuration file or takes one typed in, saves it
// (or enrolls the device with an invitation code) and disconnects. The X-Token, the device
// credentials and the invitation code live in the system keyring behind the integration commands:
// the page hands typed or imported values to them and never reads one back, and after a save none
// of them is left in the form, the page's storage or its log entries.
//
// Below the connection, the Basic collection card switches the program's own reporting on per agent
// and shows how it goes. The Enhanced collection card installs the Connector, keeps it up to date
// and switches it on per agent; a build that names no Connector download host offers none, and the
// card says so. The diagnostics of either card open in the output panel under the cards.
"use strict";

(() => {
    const page = SettingsPage;
    const UI = window.KestrelonUI;
    const { invoke, errorText } = UI;
    // The section's own texts; the shared table holds the rest.
    const t = UI.texts({
        "Credentials are stored in {store}. The connector keeps a protected local configuration.":
            "凭据保存在 {store} 中。连接器保留一份受保护的本地配置。",
    });

    const supportedIntegrationSchemaVersion = 1;
    const maxConfigurationBytes = 1048576;
    const saveTimeoutMs = 15000;
    // The shell's drag-and-drop events of this window: files dropped from the operating system,
    // with their paths and the pointer's position.
    const fileDropEvent = "window-file-drop";
    const maskedToken = "••••••••";
    const missingValue = "—";
    const agents = window.KestrelonProviders;

    // The page's copy of the integration status until the first answer.
    const initialIntegrationState = Object.freeze({
        endpoint: "",
        userId: "",
        userName: "",
        configured: false,
        tokenPresent: false,
        enrollmentEndpoint: null,
        maskedInvitationCode: null,
        basicEnabled: false,
        basicProviderIds: [],
        basicProviderSelectionInitialized: false,
        basicPerAgentControlsMigrated: false,
        basicState: "disabled",
        lastBasicCollectedAt: null,
        lastBasicReportedAt: null,
        lastBasicError: null,
        enhancedEnabled: false,
        enhancedProviderIds: [],
        enhancedProviderSelectionInitialized: false,
        enhancedPerAgentControlsMigrated: false,
        connectorInstalled: false,
        enhancedAvailable: false,
        enhancedState: "unavailable",
        enhancedMessage: "",
        enhancedVersion: null,
        enhancedLatestVersion: null,
        enhancedVersionAvailability: "unavailable",
        enhancedLastCheckedAt: null,
        enhancedUpdateError: null,
        enhancedRestartRequired: false,
    });
    const connectorVersionFields = [
        "enhancedVersion",
        "enhancedLatestVersion",
        "enhancedVersionAvailability",
        "enhancedLastCheckedAt",
        "enhancedUpdateError",
    ];

    let integrationState = { ...initialIntegrationState };
    // False while the native side answers that the integration is not in this build.
    let integrationAvailable = true;
    // An import, a manual save or an enrollment is running: the editor, the summary's button and
    // Disconnect are locked and status loads are skipped.
    let enrollmentInProgress = false;
    // Bumped by every import, manual save, edit, cancel and disconnect; a status load that began
    // under an older value answers for a state the user has already moved away from.
    let connectionRevision = 0;
    // The editor is shown in place of the summary of a configured connection.
    let connectionEditing = false;
    let connectionEntryMode = "import";
    let integrationLoadPromise = null;
    // The English text (translated when drawn), what follows it untranslated, and its colour.
    let feedback = { text: "", suffix: "", error: false };
    // The agents the Agents list found that collection can report, as {id, displayName}.
    let detectedCollectionProviders = [];
    // A collection operation of that kind is running: every collection control is locked, focus
    // does not reload the status, and status answers that arrive meanwhile are dropped.
    let pendingBasicEnabled = false;
    let pendingEnhancedEnabled = false;
    // The kind whose diagnostics the output panel shows (null: hidden), and the number of the
    // latest request: an answer to an older one is dropped.
    let visibleDiagnosticsKind = null;
    let diagnosticsRequestId = 0;

    // The collection cards by kind: where a card lists its agents and which status field holds its
    // selection.
    const collectionKinds = {
        basic: {
            list: "basic-agent-switches",
            selection: "basicProviderIds",
            detail: "Include this Agent in basic usage and account reporting.",
        },
        enhanced: {
            list: "enhanced-agent-switches",
            selection: "enhancedProviderIds",
            detail: "Manage this Agent through qor-agent-connector.",
        },
    };
    const agentRestartReminder =
        "The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect.";

    // A check of the page's own, whose text is one of the section's English texts.
    class ConnectionCheckError extends Error {
        constructor(text, suffix = "") {
            super(text);
            this.suffix = suffix;
        }
    }

    function byId(id) {
        return document.getElementById(id);
    }

    function hasOwn(record, key) {
        return Object.prototype.hasOwnProperty.call(record, key);
    }

    function isObject(value) {
        return value !== null && typeof value === "object" && !Array.isArray(value);
    }

    function filled(value) {
        return typeof value === "string" && value !== "" ? value : missingValue;
    }

    function isJsonName(name) {
        return typeof name === "string" && name.toLowerCase().endsWith(".json");
    }

    function operationPending() {
        return pendingBasicEnabled || pendingEnhancedEnabled || enrollmentInProgress;
    }

    function keepStatus(status) {
        if (isObject(status)) {
            integrationState = status;
        }
    }

    function idList(value) {
        return Array.isArray(value) ? value.filter((id) => typeof id === "string") : [];
    }

    // A Connector version answer laid over a status: its five fields, those it carries.
    function withConnectorVersion(status, version) {
        const merged = { ...status };
        for (const key of connectorVersionFields) {
            if (isObject(version) && hasOwn(version, key)) {
                merged[key] = version[key];
            }
        }
        return merged;
    }

    // Feedback ---------------------------------------------------------------------------------

    function setConnectionFeedback(text, error, suffix = "") {
        feedback = { text, suffix, error: Boolean(error) };
        renderFeedback();
    }

    function showFailure(error, secrets) {
        if (error instanceof ConnectionCheckError) {
            setConnectionFeedback(error.message, true, error.suffix);
        } else {
            setConnectionFeedback(UI.withoutValues(errorText(error), secrets), true);
        }
    }

    // The Enhanced card's line, an English text translated as it is drawn. Each draw of the section
    // sets it from the status; a text an action sets after a draw stays until the next one.
    function setEnhancedFeedback(text, error) {
        const line = byId("enhanced-feedback");
        const shown = typeof text === "string" && text !== "";
        line.hidden = !shown;
        line.textContent = shown ? t(text) : "";
        line.classList.toggle("failed", shown && Boolean(error));
        line.classList.toggle("succeeded", shown && !error);
    }

    function renderFeedback() {
        const line = byId("connection-feedback");
        const shown = feedback.text !== "";
        line.hidden = !shown;
        line.textContent = shown ? `${t(feedback.text)}${feedback.suffix}` : "";
        line.classList.toggle("failed", shown && feedback.error);
        line.classList.toggle("succeeded", shown && !feedback.error);
    }

    // Drawing ----------------------------------------------------------------------------------

    function credentialNote() {
        const capabilities = page.state.platformCapabilities;
        if (capabilities.platform === "windows") {
            return t("Credentials are stored in Windows Credential Manager. The connector keeps a protected local configuration.");
        }
        const named = capabilities.credentialStorage;
        const store = typeof named === "string" && named !== "" ? named : "platform credential storage";
        return t("Credentials are stored in {store}. The connector keeps a protected local configuration.",
                 { store });
    }

    function renderBadge(summaryShown) {
        const badge = byId("integration-badge");
        const description = byId("integration-message");
        if (!integrationAvailable) {
            badge.className = "badge neutral";
            badge.textContent = t("Not available in this build");
            description.textContent = "";
            return;
        }
        const configured = integrationState.configured === true;
        badge.className = configured ? "badge positive" : "badge neutral";
        let label = "Not configured";
        if (configured) {
            label = "Configured";
        } else if (typeof integrationState.endpoint === "string" && integrationState.endpoint !== "") {
            label = "Needs attention";
        }
        badge.textContent = t(label);
        description.textContent = summaryShown
            ? t("The Velmora endpoint and X-Token used for data reporting.")
            : t("Import a JSON file or enter the connection configuration manually.");
    }

    function renderSummary() {
        const status = integrationState;
        byId("summary-endpoint").textContent = filled(status.endpoint);
        byId("summary-token").textContent = status.tokenPresent === true ? maskedToken : missingValue;
        byId("summary-user-id").textContent = filled(status.userId);
        byId("summary-user-name").textContent = filled(status.userName);
        byId("summary-binding-endpoint").textContent = filled(status.enrollmentEndpoint);
        byId("summary-invitation-code").textContent = filled(status.maskedInvitationCode);
        byId("connection-replace").disabled = enrollmentInProgress;
    }

    function renderEditor() {
        const configured = integrationState.configured === true;
        const manual = connectionEntryMode === "manual";
        for (const button of document.querySelectorAll("#connection-editor [data-entry-mode]")) {
            const selected = button.dataset.entryMode === connectionEntryMode;
            button.classList.toggle("selected", selected);
            button.setAttribute("aria-pressed", selected ? "true" : "false");
            button.disabled = enrollmentInProgress;
        }
        byId("import-editor").hidden = manual;
        byId("manual-editor").hidden = !manual;
        const fileInput = byId("configuration-file");
        fileInput.disabled = enrollmentInProgress;
        byId("drop-zone").classList.toggle("busy", fileInput.disabled);
        for (const field of document.querySelectorAll("#manual-editor input")) {
            field.disabled = !manual || enrollmentInProgress;
        }
        const cancel = byId("connection-cancel");
        cancel.hidden = !configured;
        cancel.disabled = enrollmentInProgress;
        const submit = byId("connection-submit");
        submit.hidden = !manual;
        submit.disabled = enrollmentInProgress;
        let label = configured ? "Save Replacement" : "Save Configuration";
        if (enrollmentInProgress) {
            label = "Saving connection…";
        }
        submit.textContent = t(label);
    }

    // Each draw derives the whole card from the status and the guards. The editor's fields keep
    // what the user typed: only an editor reset writes them.
    function renderIntegration() {
        const configured = integrationState.configured === true;
        const summaryShown = integrationAvailable && configured && !connectionEditing;
        const editorShown = integrationAvailable && !summaryShown;
        renderBadge(summaryShown);
        byId("connection-summary").hidden = !summaryShown;
        byId("connection-editor").hidden = !editorShown;
        renderSummary();
        renderEditor();
        const note = byId("credential-note");
        note.hidden = !integrationAvailable;
        note.textContent = credentialNote();
        const disconnect = byId("integration-disconnect");
        disconnect.hidden = !(integrationAvailable && configured);
        disconnect.disabled = enrollmentInProgress;
        renderFeedback();
        renderBasicCollection();
        renderEnhancedCollection();
        renderDiagnosticsButtons();
        page.runHook("agents", "collectionBusy", operationPending());
    }

    function resetConnectionDraft() {
        const status = integrationState;
        byId("connection-endpoint").value = typeof status.endpoint === "string" ? status.endpoint : "";
        byId("connection-user-id").value = typeof status.userId === "string" ? status.userId : "";
        byId("connection-user-name").value = typeof status.userName === "string" ? status.userName : "";
        byId("connection-token").value = "";
        byId("connection-binding-endpoint").value = "";
        byId("connection-invitation-code").value = "";
        byId("configuration-file").value = "";
        connectionEntryMode = "import";
    }

    // Basic collection -------------------------------------------------------------------------

    // How long ago a Unix time was, in the largest of seconds, minutes and hours that fits.
    function relativeEpoch(seconds) {
        if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds === 0) {
            return t("Never");
        }
        const elapsed = Math.max(0, Math.floor(Date.now() / 1000 - seconds));
        if (elapsed < 60) {
            return t("Just now");
        }
        if (elapsed < 3600) {
            return `${Math.max(1, Math.floor(elapsed / 60))}m`;
        }
        return `${Math.max(1, Math.floor(elapsed / 3600))}h`;
    }

    const basicStateTexts = new Map([
        ["active", "Basic collection is active"],
        ["retrying", "Basic collection is retrying"],
        ["starting", "Starting basic collection…"],
    ]);

    function basicStatusView(status) {
        const state = status.basicState;
        let dot = "idle";
        if (state === "active") {
            dot = "good";
        } else if (state === "retrying") {
            dot = "warning";
        }
        let text = "Disabled";
        if (status.configured !== true) {
            text = "Save a connection configuration first.";
        } else if (state === "disabled") {
            text = "Choose an Agent below to start basic collection.";
        } else if (basicStateTexts.has(state)) {
            text = basicStateTexts.get(state);
        }
        let description = t("Report detected Agent usage, quota, account, subscription, and credit metrics.");
        if (state === "retrying") {
            // The native side's own text, shown as it came.
            description = typeof status.lastBasicError === "string" ? status.lastBasicError : "";
        } else if (state === "active") {
            description = t("Detected Agent usage and account metrics are being reported successfully.");
        }
        return { dot, text: t(text), description };
    }

    function renderCollectionAgentSwitches(kind) {
        const card = collectionKinds[kind];
        const selected = idList(integrationState[card.selection]);
        const locked = integrationState.configured !== true || operationPending() ||
            (kind === "enhanced" && integrationState.connectorInstalled !== true);
        const rows = detectedCollectionProviders.map((option) => {
            const row = UI.element("div", "collection-agent");
            row.dataset.providerId = option.id;
            row.classList.toggle("disabled", locked);
            const logo = UI.element("img", `collection-logo icon-${option.id}`);
            logo.alt = "";
            logo.src = agents.provider(option.id).logo;
            const name = UI.element("div", "collection-agent-text");
            name.append(UI.element("span", "collection-agent-name", option.displayName),
                        UI.element("span", "collection-agent-detail", t(card.detail)));
            const wrapper = UI.element("label", "switch");
            const input = UI.element("input");
            input.type = "checkbox";
            input.setAttribute("role", "switch");
            input.setAttribute("aria-label", option.displayName);
            input.checked = selected.includes(option.id);
            input.disabled = locked;
            input.addEventListener("change", () => changeCollectionAgentSelection(kind, option, input.checked));
            wrapper.append(input, UI.element("span", "switch-track"));
            row.append(logo, name, wrapper);
            return row;
        });
        byId(card.list).replaceChildren(...rows);
    }

    function renderBasicCollection() {
        const status = integrationState;
        const badge = byId("basic-badge");
        badge.textContent = t(integrationAvailable ? "Built into Kestrelon" : "Not available in this build");
        byId("basic-collection-body").hidden = !integrationAvailable;
        const view = basicStatusView(status);
        byId("basic-status-dot").className = `status-dot ${view.dot}`;
        byId("basic-status-text").textContent = view.text;
        byId("basic-status-description").textContent = view.description;
        renderCollectionAgentSwitches("basic");
        byId("basic-times").textContent = status.configured === true
            ? `${t("Last collected")}: ${relativeEpoch(status.lastBasicCollectedAt)} · ` +
              `${t("Last reported")}: ${relativeEpoch(status.lastBasicReportedAt)}`
            : "";
    }

    function setPending(kind, on) {
        if (kind === "enhanced") {
            pendingEnhancedEnabled = on;
        } else {
            pendingBasicEnabled = on;
        }
    }

    // One switch changed: the selection is saved, a non-empty Basic selection is reported at once,
    // and the status is loaded again whatever happened, so the switches show what was stored.
    async function changeCollectionAgentSelection(kind, option, on) {
        if (operationPending()) {
            renderIntegration();
            return;
        }
        const card = collectionKinds[kind];
        const others = idList(integrationState[card.selection]).filter((id) => id !== option.id);
        const providerIds = on ? [...others, option.id] : others;
        setPending(kind, true);
        integrationState = { ...integrationState, [card.selection]: providerIds };
        renderIntegration();
        if (kind === "enhanced") {
            const name = typeof option.displayName === "string" && option.displayName !== "" ? option.displayName
                                                                                               : option.id;
            setEnhancedFeedback(`${on ? "Enabling" : "Disabling"} ${name} integration…`, false);
        }
        try {
            const status = await invoke("integration_set_collection_provider_ids", { kind, providerIds });
            keepStatus(status);
            if (kind === "basic" && providerIds.length > 0) {
                const usage = await UI.engine("snapshots.refresh", { providerIds, instanceId: "default" });
                keepStatus(await invoke("integration_report_basic", { usage }));
            }
            if (kind === "enhanced") {
                remindOfRestart(status);
            }
        } catch (error) {
            const text = errorText(error);
            page.log("ERROR", "collection", "Agent collection selection update failed",
                     { kind, providerId: option.id, error: text });
            if (kind === "enhanced") {
                setEnhancedFeedback(text, true);
            } else {
                setConnectionFeedback(text, true);
            }
        } finally {
            setPending(kind, false);
            await loadIntegration({ force: true });
        }
    }

    // Enhanced collection -----------------------------------------------------------------------

    function enhancedOffered() {
        return integrationAvailable && page.state.platformCapabilities.enhancedCollection === true;
    }

    function enhancedDescription(status, installed) {
        if (status.enhancedState === "active") {
            return "Enhanced collection is active";
        }
        return installed ? "Choose an Agent below to enable its enhanced collection integration."
                         : "Install the connector first, then enable integrations for individual Agents below.";
    }

    function connectorBadge(status, installed) {
        const failed = status.enhancedState === "failed";
        let text = "Unavailable on this platform";
        if (status.enhancedAvailable === true) {
            text = "Not installed";
            if (installed) {
                // A version is the Connector's own word: it is not translated.
                const version = status.enhancedVersion;
                return { text: typeof version === "string" && version !== "" ? version : t("Installed"),
                         style: failed ? "error" : "positive" };
            }
            if (failed) {
                text = "Needs attention";
            }
        }
        return { text: t(text), style: failed ? "error" : "neutral" };
    }

    const updateStatusTexts = new Map([
        ["up_to_date", "Up to date"],
        ["update_available", "Update available"],
    ]);

    function knownText(value) {
        return typeof value === "string" && value !== "" ? value : null;
    }

    // The feedback line as the status has it: an update error, or else the Connector message, shown
    // as an error when Enhanced collection is unavailable, failed or has an update error.
    function statusFeedback(status) {
        const updateError = knownText(status.enhancedUpdateError);
        const message = updateError || knownText(status.enhancedMessage) || "";
        const alarming = status.enhancedAvailable !== true || status.enhancedState === "failed" || updateError !== null;
        return message !== "" && alarming ? message : "";
    }

    function renderEnhancedCollection() {
        const status = integrationState;
        const offered = enhancedOffered();
        const installed = status.connectorInstalled === true;
        byId("enhanced-unavailable-badge").hidden = offered;
        byId("enhanced-collection-body").hidden = !offered;
        byId("enhanced-description").textContent = offered ? t(enhancedDescription(status, installed))
                                                           : t("Collect detailed traces and metrics from detected Agents.");
        if (!offered) {
            return;
        }
        const badge = connectorBadge(status, installed);
        const badgeNode = byId("connector-badge");
        badgeNode.className = `badge ${badge.style}`;
        badgeNode.textContent = badge.text;
        const configured = status.configured === true;
        const available = status.enhancedAvailable === true;
        byId("connector-hint").hidden = configured || installed || !available;
        byId("connector-installed").hidden = !installed;
        const install = byId("connector-install");
        install.hidden = installed;
        install.disabled = !(configured && available && !installed && !operationPending());

        const availability = status.enhancedVersionAvailability;
        byId("connector-update-status").textContent =
            updateStatusTexts.has(availability) ? t(updateStatusTexts.get(availability)) : "";
        const checked = byId("connector-checked");
        checked.hidden = !installed;
        checked.textContent = installed ? `${t("Version checked")}: ${relativeEpoch(status.enhancedLastCheckedAt)}` : "";
        const check = byId("connector-check");
        check.hidden = !installed;
        check.disabled = operationPending();
        const latest = knownText(status.enhancedLatestVersion);
        const update = byId("connector-update");
        update.hidden = !(installed && availability === "update_available" && latest !== null);
        update.disabled = operationPending();
        update.textContent = latest !== null ? `${t("Update to")} ${latest}` : "";

        const line = statusFeedback(status);
        setEnhancedFeedback(line, line !== "");
        renderCollectionAgentSwitches("enhanced");
    }

    function remindOfRestart(status) {
        if (isObject(status) && status.enhancedRestartRequired === true) {
            window.alert(t(agentRestartReminder));
        }
    }

    // A Connector operation begins: the card is locked and says what runs.
    function startEnhancedOperation(text) {
        pendingEnhancedEnabled = true;
        renderIntegration();
        setEnhancedFeedback(text, false);
    }

    async function installConnector() {
        if (operationPending() || !window.confirm(t("Install qor-agent-connector?"))) {
            return;
        }
        startEnhancedOperation("Installing qor-agent-connector…");
        let result;
        try {
            keepStatus(await invoke("integration_install_enhanced_connector"));
            result = { text: "qor-agent-connector installed. Choose the Agent integrations to enable below.", error: false };
        } catch (error) {
            result = { text: errorText(error), error: true };
        } finally {
            pendingEnhancedEnabled = false;
            await loadIntegration({ force: true });
        }
        setEnhancedFeedback(result.text, result.error);
    }

    // The version check and the update answer the five version fields; a failure is kept as the
    // status's update error, so the feedback line shows it by the status rule.
    async function runConnectorVersionCommand(name, args) {
        try {
            integrationState = withConnectorVersion(integrationState, await invoke(name, args));
            return null;
        } catch (error) {
            const text = errorText(error);
            integrationState = { ...integrationState, enhancedUpdateError: text };
            return text;
        }
    }

    async function checkConnectorVersion() {
        if (operationPending()) {
            return;
        }
        startEnhancedOperation("Checking for updates…");
        try {
            await runConnectorVersionCommand("integration_refresh_enhanced_version", { force: true });
        } finally {
            pendingEnhancedEnabled = false;
            renderIntegration();
        }
    }

    async function updateConnector() {
        if (operationPending() || !window.confirm(t("Update qor-agent-connector?"))) {
            return;
        }
        startEnhancedOperation("Updating qor-agent-connector…");
        let failure = null;
        try {
            failure = await runConnectorVersionCommand("integration_update_enhanced_connector", {});
        } finally {
            pendingEnhancedEnabled = false;
            renderIntegration();
        }
        setEnhancedFeedback(failure === null ? "qor-agent-connector updated." : failure, failure !== null);
    }

    // A saved connection takes Enhanced collection up again where it was on: the Connector is
    // switched on for the saved selection, which the Agents list must have carried over first.
    async function resumeEnhancedCollection() {
        try {
            if (detectedCollectionProviders.length === 0) {
                await page.runHook("agents", "load");
            }
            const status = await invoke("integration_set_enhanced_enabled",
                                        { enabled: true, providerIds: idList(integrationState.enhancedProviderIds) });
            keepStatus(status);
            remindOfRestart(status);
        } catch (error) {
            renderIntegration();
            setEnhancedFeedback(errorText(error), true);
            throw error;
        }
    }

    // The Agents list found its agents: the earlier single switches become per-agent selections
    // (once, on the native side) before the list is drawn. A build without the command has nothing
    // to carry over; any other failure is the caller's to show.
    async function initializeCollectionProviderSelections(options) {
        detectedCollectionProviders = options;
        try {
            if (options.length === 0) {
                return;
            }
            const revision = connectionRevision;
            const status = await invoke("integration_migrate_collection_controls",
                                        { providerIds: options.map((option) => option.id) });
            if (isObject(status) && revision === connectionRevision && !operationPending()) {
                integrationState = status;
            }
        } catch (error) {
            if (!UI.isNotAvailableReply(error)) {
                throw error;
            }
        } finally {
            renderIntegration();
        }
    }

    // Diagnostics ------------------------------------------------------------------------------

    function renderDiagnosticsButtons() {
        for (const button of document.querySelectorAll("#section-service [data-diagnostics-kind]")) {
            const pressed = button.dataset.diagnosticsKind === visibleDiagnosticsKind;
            button.classList.toggle("pressed", pressed);
            button.setAttribute("aria-pressed", pressed ? "true" : "false");
        }
    }

    function hideDiagnostics() {
        diagnosticsRequestId += 1;
        visibleDiagnosticsKind = null;
        const panel = byId("diagnostics-output");
        panel.hidden = true;
        panel.textContent = "";
        renderDiagnosticsButtons();
    }

    function toggleDiagnostics(kind) {
        if (visibleDiagnosticsKind === kind) {
            hideDiagnostics();
            return;
        }
        diagnosticsRequestId += 1;
        const request = diagnosticsRequestId;
        visibleDiagnosticsKind = kind;
        const panel = byId("diagnostics-output");
        panel.textContent = t("Loading diagnostics...");
        panel.hidden = false;
        renderDiagnosticsButtons();
        panel.scrollIntoView({ behavior: "smooth", block: "nearest" });
        const show = (text) => {
            if (request === diagnosticsRequestId && visibleDiagnosticsKind === kind) {
                panel.textContent = text;
            }
        };
        invoke("integration_diagnostics", { kind }).then(
            (report) => show(typeof report === "string" ? report : JSON.stringify(report)),
            (error) => show(errorText(error)),
        );
    }

    // Status load ------------------------------------------------------------------------------

    async function fetchIntegrationStatus() {
        const status = await invoke("integration_status");
        const platform = page.platform();
        const checksVersion = platform === "windows" || platform === "linux";
        if (checksVersion && isObject(status) && status.connectorInstalled === true) {
            return withConnectorVersion(status, await invoke("integration_refresh_enhanced_version", { force: false }));
        }
        return status;
    }

    // At most one load runs; a call during one shares it, and a forced call waits for it and then
    // loads afresh. An answer for an older revision, or one that arrives after an import, a save or
    // a collection change has started, is dropped and nothing is drawn.
    function loadIntegration(options = {}) {
        if (enrollmentInProgress) {
            return Promise.resolve();
        }
        if (integrationLoadPromise) {
            return options.force ? integrationLoadPromise.then(() => loadIntegration(options))
                                 : integrationLoadPromise;
        }
        const revision = connectionRevision;
        const stale = () => revision !== connectionRevision || operationPending();
        const load = fetchIntegrationStatus()
            .then(
                (status) => {
                    if (stale()) {
                        return;
                    }
                    integrationAvailable = true;
                    integrationState = isObject(status) ? status : { ...initialIntegrationState };
                    renderIntegration();
                },
                (error) => {
                    if (stale()) {
                        return;
                    }
                    if (UI.isNotAvailableReply(error)) {
                        integrationAvailable = false;
                    } else if (feedback.text === "") {
                        setConnectionFeedback(errorText(error), true);
                    }
                    renderIntegration();
                },
            )
            .finally(() => {
                if (integrationLoadPromise === load) {
                    integrationLoadPromise = null;
                }
            });
        integrationLoadPromise = load;
        return load;
    }

    // Applying a configuration -----------------------------------------------------------------

    function isHttpUrl(text) {
        try {
            const url = new URL(text);
            return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
        } catch {
            return false;
        }
    }

    function validateConnection(config, typed) {
        if (!isHttpUrl(config.ingestEndpoint)) {
            throw new ConnectionCheckError("The ingest endpoint must be a valid HTTP or HTTPS URL.");
        }
        if (config.xToken === "" && !(typed && integrationState.tokenPresent === true)) {
            throw new ConnectionCheckError("X-Token is required.");
        }
    }

    // The page stops waiting after `ms`; the command itself runs on, and a later answer is not
    // applied (the next status load shows what it did).
    function invokeWithTimeout(name, args, ms) {
        let timer = null;
        const timedOut = new ConnectionCheckError("The operation timed out. Please try again.");
        const timeout = new Promise((resolve, reject) => {
            timer = setTimeout(() => reject(timedOut), ms);
        });
        return Promise.race([invoke(name, args), timeout]).finally(() => clearTimeout(timer));
    }

    function closeEditorWith(status) {
        integrationState = isObject(status) ? status : integrationState;
        connectionEditing = false;
        resetConnectionDraft();
        renderIntegration();
    }

    async function applyConnectionConfiguration(config, { typed }) {
        if (hasOwn(config, "enrollment")) {
            setConnectionFeedback("Binding device…", false);
            closeEditorWith(await invoke("integration_enroll", { config }));
        } else {
            validateConnection(config, typed);
            if (config.user_name.trim() === "") {
                throw new ConnectionCheckError("user_name is required.");
            }
            const resumeEnhanced = page.state.platformCapabilities.enhancedCollection === true &&
                integrationState.enhancedEnabled === true;
            const args = {
                endpoint: config.ingestEndpoint,
                xToken: config.xToken,
                userId: typeof config.user_id === "string" ? config.user_id : "",
                userName: config.user_name,
            };
            let status;
            try {
                status = await invokeWithTimeout("integration_save_configuration", args, saveTimeoutMs);
            } catch (error) {
                page.log("ERROR", "ui", "Settings operation failed", {
                    command: "integration_save_configuration",
                    error: UI.withoutValues(errorText(error), [config.xToken]),
                });
                throw error;
            }
            closeEditorWith(status);
            if (resumeEnhanced) {
                await resumeEnhancedCollection();
                closeEditorWith(integrationState);
            }
        }
        setConnectionFeedback("Connection configuration saved.", false);
    }

    // Importing --------------------------------------------------------------------------------

    // The page's checks of a configuration file's text, in their order; answers the configuration.
    function parseConfiguration(text) {
        const mustContain = "The configuration file must contain ingestEndpoint, xToken, and user_name. user_id is optional.";
        let config;
        try {
            config = JSON.parse(text.startsWith("\uFEFF") ? text.slice(1) : text);
        } catch {
            throw new ConnectionCheckError("The configuration file is not valid JSON.");
        }
        if (!isObject(config)) {
            throw new ConnectionCheckError(mustContain);
        }
        const versioned = hasOwn(config, "schemaVersion");
        if (versioned && !Number.isInteger(config.schemaVersion)) {
            throw new ConnectionCheckError(mustContain);
        }
        // An enrollment is checked by the native side.
        if (hasOwn(config, "enrollment")) {
            return config;
        }
        if (versioned && config.schemaVersion !== supportedIntegrationSchemaVersion) {
            throw new ConnectionCheckError("Unsupported configuration schema version",
                                           `: ${config.schemaVersion}`);
        }
        const required = ["ingestEndpoint", "xToken", "user_name"];
        const texts = required.every((key) => typeof config[key] === "string");
        if (!texts || (hasOwn(config, "user_id") && typeof config.user_id !== "string")) {
            throw new ConnectionCheckError(mustContain);
        }
        return config;
    }

    function secretsOf(config) {
        if (!isObject(config)) {
            return [];
        }
        const enrollment = isObject(config.enrollment) ? config.enrollment : {};
        return [config.xToken, enrollment.invitationCode];
    }

    async function importConfigurationContents(name, readText) {
        if (enrollmentInProgress) {
            return;
        }
        connectionRevision += 1;
        enrollmentInProgress = true;
        connectionEditing = true;
        renderIntegration();
        setConnectionFeedback("Reading configuration…", false);
        let config = null;
        try {
            if (!isJsonName(name)) {
                throw new ConnectionCheckError("Select a JSON configuration file.");
            }
            let text = null;
            try {
                text = await readText();
            } catch {
                text = null;
            }
            if (typeof text !== "string") {
                throw new ConnectionCheckError(
                    "Unable to read the configuration file. Save it locally and select it again.");
            }
            config = parseConfiguration(text);
            await applyConnectionConfiguration(config, { typed: false });
        } catch (error) {
            showFailure(error, secretsOf(config));
        } finally {
            enrollmentInProgress = false;
            renderIntegration();
        }
    }

    // A file from the picker or dropped on the zone inside the page.
    function importConfigurationFile(file) {
        if (!file) {
            return;
        }
        if (!isJsonName(file.name)) {
            setConnectionFeedback("Select a JSON configuration file.", true);
            return;
        }
        if (file.size > maxConfigurationBytes) {
            setConnectionFeedback("The configuration file must be smaller than 1 MB.", true);
            return;
        }
        importConfigurationContents(file.name, () => file.text());
    }

    function onFileChosen(event) {
        const input = event.target;
        const file = input.files && input.files.length > 0 ? input.files[0] : null;
        // Cleared at once, so that choosing the same file again starts a new import.
        input.value = "";
        importConfigurationFile(file);
    }

    function highlightDropZone(on) {
        byId("drop-zone").classList.toggle("drag-over", on);
    }

    function dropZoneOpen() {
        return !byId("configuration-file").disabled;
    }

    function onZoneDragOver(event) {
        event.preventDefault();
        if (event.dataTransfer) {
            event.dataTransfer.dropEffect = dropZoneOpen() ? "copy" : "none";
        }
        highlightDropZone(dropZoneOpen());
    }

    function onZoneDrop(event) {
        event.preventDefault();
        highlightDropZone(false);
        if (!dropZoneOpen()) {
            return;
        }
        const files = event.dataTransfer ? event.dataTransfer.files : null;
        importConfigurationFile(files && files.length > 0 ? files[0] : null);
    }

    // Files dropped from the operating system come with their paths through the shell's window
    // events; the position is in physical pixels on Windows and in the page's pixels elsewhere.
    function dropPoint(position) {
        if (!isObject(position) || !Number.isFinite(position.x) || !Number.isFinite(position.y)) {
            return null;
        }
        const platform = page.platform();
        const browserOnWindows = String(navigator.platform || "").startsWith("Win");
        const windows = platform === "windows" || (platform === "desktop" && browserOnWindows);
        const scale = windows ? window.devicePixelRatio || 1 : 1;
        return { x: position.x / scale, y: position.y / scale };
    }

    function insideDropZone(point) {
        const zone = byId("drop-zone").getBoundingClientRect();
        return point !== null && zone.width > 0 && zone.height > 0 &&
            point.x >= zone.left && point.x <= zone.right && point.y >= zone.top && point.y <= zone.bottom;
    }

    function fileName(path) {
        const parts = path.split(/[\\/]/);
        return parts[parts.length - 1];
    }

    function onWindowFileDrop(event) {
        const drop = event && isObject(event.payload) ? event.payload : {};
        if (drop.type === "leave" || !dropZoneOpen() || !insideDropZone(dropPoint(drop.position))) {
            highlightDropZone(false);
            return;
        }
        if (drop.type === "enter" || drop.type === "over") {
            highlightDropZone(true);
            return;
        }
        if (drop.type !== "drop") {
            return;
        }
        highlightDropZone(false);
        const paths = Array.isArray(drop.paths) ? drop.paths : [];
        if (paths.length !== 1 || typeof paths[0] !== "string") {
            setConnectionFeedback("Select a JSON configuration file.", true);
            return;
        }
        const path = paths[0];
        importConfigurationContents(fileName(path), () => invoke("read_configuration_file", { path }));
    }

    function listenForFileDrops() {
        UI.listen(fileDropEvent, onWindowFileDrop).catch((error) => {
            setConnectionFeedback(errorText(error), true);
        });
    }

    // Typed entry, editing and disconnecting ---------------------------------------------------

    function fieldText(id) {
        return byId(id).value.trim();
    }

    async function submitTypedConnection(event) {
        event.preventDefault();
        if (enrollmentInProgress || connectionEntryMode !== "manual") {
            return;
        }
        connectionRevision += 1;
        const config = {
            ingestEndpoint: fieldText("connection-endpoint"),
            xToken: fieldText("connection-token"),
            user_id: fieldText("connection-user-id"),
            user_name: fieldText("connection-user-name"),
        };
        const endpoint = fieldText("connection-binding-endpoint");
        const invitationCode = fieldText("connection-invitation-code");
        enrollmentInProgress = true;
        renderIntegration();
        setConnectionFeedback("Saving connection…", false);
        try {
            if ((endpoint === "") !== (invitationCode === "")) {
                throw new ConnectionCheckError("Enter both the binding endpoint and invitation code, or leave both empty.");
            }
            if (endpoint !== "") {
                config.enrollment = { endpoint, invitationCode };
            }
            await applyConnectionConfiguration(config, { typed: true });
        } catch (error) {
            showFailure(error, [config.xToken, invitationCode]);
        } finally {
            enrollmentInProgress = false;
            renderIntegration();
        }
    }

    function chooseEntryMode(mode) {
        if (enrollmentInProgress) {
            return;
        }
        connectionEntryMode = mode;
        renderIntegration();
        byId(mode === "manual" ? "connection-endpoint" : "configuration-file").focus();
    }

    function editConnection(open) {
        if (enrollmentInProgress) {
            return;
        }
        connectionEditing = open;
        connectionRevision += 1;
        resetConnectionDraft();
        feedback = { text: "", suffix: "", error: false };
        renderIntegration();
    }

    async function disconnectIntegration() {
        if (enrollmentInProgress || !window.confirm(t("Disconnect Service Integration?"))) {
            return;
        }
        try {
            const status = await invoke("integration_disconnect");
            integrationState = isObject(status) ? status : { ...initialIntegrationState };
            connectionEditing = false;
            connectionRevision += 1;
            resetConnectionDraft();
            feedback = { text: "", suffix: "", error: false };
            renderIntegration();
        } catch (error) {
            setConnectionFeedback(errorText(error), true);
        }
    }

    document.addEventListener("DOMContentLoaded", () => {
        byId("connection-editor").addEventListener("submit", submitTypedConnection);
        for (const button of document.querySelectorAll("#connection-editor [data-entry-mode]")) {
            button.addEventListener("click", () => chooseEntryMode(button.dataset.entryMode));
        }
        byId("configuration-file").addEventListener("change", onFileChosen);
        const zone = byId("drop-zone");
        zone.addEventListener("dragenter", onZoneDragOver);
        zone.addEventListener("dragover", onZoneDragOver);
        zone.addEventListener("dragleave", () => highlightDropZone(false));
        zone.addEventListener("drop", onZoneDrop);
        // A file dropped anywhere else must not make the web view open it in place of the page.
        for (const type of ["dragover", "drop"]) {
            document.addEventListener(type, (event) => event.preventDefault());
        }
        byId("connection-replace").addEventListener("click", () => editConnection(true));
        byId("connection-cancel").addEventListener("click", () => editConnection(false));
        byId("integration-disconnect").addEventListener("click", disconnectIntegration);
        for (const button of document.querySelectorAll("#section-service [data-diagnostics-kind]")) {
            button.addEventListener("click", () => toggleDiagnostics(button.dataset.diagnosticsKind));
        }
        byId("connector-install").addEventListener("click", installConnector);
        byId("connector-check").addEventListener("click", checkConnectorVersion);
        byId("connector-update").addEventListener("click", updateConnector);
        renderIntegration();
    });

    page.registerSection("service", {
        startup: () => {
            listenForFileDrops();
            return loadIntegration();
        },
        shown: () => loadIntegration(),
        away: hideDiagnostics,
        // Focus does not reload over an operation or an open editor: the user is mid-change.
        focus: () => {
            if (!operationPending() && !connectionEditing) {
                loadIntegration();
            }
        },
        platformLoaded: renderIntegration,
        render: renderIntegration,
        collectionAgentsFound: initializeCollectionProviderSelections,
    });
})();

// The Service Integration entry. The integration itself is not part of this build: the section
// asks for the integration status and shows what the native side answers, nothing more.
"use strict";

(() => {
    const page = SettingsPage;
    const UI = window.KestrelonUI;
    const { t, invoke, errorText } = UI;

    // What the last status load found: "loading", "unavailable", "failed" or "loaded".
    let result = { kind: "loading", error: "", status: null };
    let loadPromise = null;

    function render() {
        const badge = document.getElementById("integration-badge");
        const message = document.getElementById("integration-message");
        badge.className = "badge neutral";
        message.classList.remove("failed");
        if (result.kind === "loading") {
            badge.textContent = t("Loading");
            message.textContent = "";
            return;
        }
        if (result.kind === "unavailable") {
            badge.textContent = t("Not available in this build");
            message.textContent = "";
            return;
        }
        if (result.kind === "failed") {
            badge.className = "badge error";
            badge.textContent = t("Unavailable");
            message.textContent = result.error;
            message.classList.add("failed");
            return;
        }
        const configured = Boolean(result.status && result.status.configured === true);
        badge.className = configured ? "badge positive" : "badge neutral";
        badge.textContent = t(configured ? "Configured" : "Not configured");
        message.textContent = t("Import a JSON file or enter the connection configuration manually.");
    }

    function loadIntegrationStatus() {
        if (loadPromise) {
            return loadPromise;
        }
        loadPromise = invoke("integration_status")
            .then(
                (status) => {
                    result = { kind: "loaded", error: "", status };
                },
                (error) => {
                    result = UI.isNotAvailableReply(error)
                        ? { kind: "unavailable", error: "", status: null }
                        : { kind: "failed", error: errorText(error), status: null };
                },
            )
            .then(render)
            .finally(() => {
                loadPromise = null;
            });
        return loadPromise;
    }

    page.registerSection("service", {
        startup: loadIntegrationStatus,
        shown: loadIntegrationStatus,
        focus: loadIntegrationStatus,
        render,
    });
})();

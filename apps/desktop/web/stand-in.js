// Shared script of the stand-in pages: it shows that the page reaches the native side, and on the
// tray panel what the engine answers for "providers.list".
"use strict";

function setState(element, state, text) {
    element.dataset.state = state;
    element.textContent = text;
}

function describeError(error) {
    return typeof error === "string" ? error : String(error && error.message ? error.message : error);
}

async function checkBridge() {
    const target = document.getElementById("bridge-check");
    try {
        const capabilities = await window.kestrelon.invoke("platform_capabilities");
        const info = await window.kestrelon.invoke("desktop_app_info");
        setState(target, "ready", `connected: ${capabilities.displayName}, version ${info.version}`);
    } catch (error) {
        setState(target, "failed", `no answer: ${describeError(error)}`);
    }
}

async function listProviders() {
    const status = document.getElementById("providers");
    const list = document.getElementById("provider-list");
    try {
        const answer = await window.kestrelon.invoke("engine_request", { method: "providers.list" });
        const providers = (answer && Array.isArray(answer.providers)) ? answer.providers : [];
        list.replaceChildren(...providers.map((provider) => {
            const item = document.createElement("li");
            const name = provider.displayName || provider.id;
            item.textContent = `${name} (${provider.id}): ${provider.available ? "found" : "not found"}`;
            item.dataset.providerId = provider.id;
            return item;
        }));
        setState(status, "ready", `${providers.length} provider(s):`);
    } catch (error) {
        setState(status, "failed", `providers.list failed: ${describeError(error)}`);
    }
}

// The panel takes the height of its content (the document's own height never drops below the
// window's, so the content is measured).
function fitTrayPanel() {
    const height = Math.ceil(document.querySelector("main").getBoundingClientRect().bottom);
    window.kestrelon.invoke("resize_tray_panel", { height }).catch(() => {});
}

document.addEventListener("DOMContentLoaded", async () => {
    const windowLabel = document.body.dataset.window;
    await checkBridge();
    if (windowLabel === "tray-panel") {
        document.getElementById("open-settings").addEventListener("click", () => {
            window.kestrelon.invoke("show_settings").catch(() => {});
        });
        document.getElementById("open-history").addEventListener("click", () => {
            window.kestrelon.invoke("show_token_history", {}).catch(() => {});
        });
        document.getElementById("quit").addEventListener("click", () => {
            window.kestrelon.invoke("quit_app").catch(() => {});
        });
        await listProviders();
        fitTrayPanel();
    }
});

#pragma once

#include <memory>

#include "kestrelon/app_update/app_update_service.hpp"
#include "kestrelon/desktop/configuration_file.hpp"
#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/engine_bridge.hpp"
#include "kestrelon/desktop/launch_at_login.hpp"
#include "kestrelon/desktop/shell_host.hpp"
#include "kestrelon/desktop/tray_panel.hpp"
#include "kestrelon/desktop/url_opener.hpp"
#include "kestrelon/desktop/worker_pool.hpp"
#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::desktop {

// The shared states the commands take, built once at start-up and kept for the process. The host,
// the clock and the URL opener's runner must outlive it. Destroying it (after the event loop has
// ended) waits for the bodies still running; their replies are dropped.
struct DesktopServices {
    ShellHost& host;
    const platform::Clock& clock;
    std::shared_ptr<DiagnosticLogger> logger;
    std::shared_ptr<DesktopEngine> engine;
    std::shared_ptr<TrayPanelState> tray_panel;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    std::shared_ptr<GrantedFiles> granted_files;
    std::shared_ptr<UrlOpener> url_opener;
    // The notification channel's webhook URL and signing secret.
    std::shared_ptr<platform::CredentialStore> credentials;
    // The self-update (`manager` of the update commands).
    std::shared_ptr<app_update::AppUpdateService> app_update;
    // The integration state (`state` of the integration commands), registered by start-up once the
    // saved settings are loaded.
    std::shared_ptr<integration::ServiceIntegration> integration;
    // How the integration builds its HTTP clients (device enrollment, Basic collection reports):
    // the libcurl client in the program, a client trusting a loopback server's CA in tests.
    platform::HttpClientFactory integration_http_clients;
    // The program's environment as start-up read it: the collection diagnostics say which proxy
    // variables Codex inherits.
    platform::Environment environment;
    // What the Connector's runs need beside the integration state: the process runner that starts
    // them and where they find Codex. Registered together with the integration state, which counts
    // as registered only with its runner.
    platform::ProcessRunner* connector_runner = nullptr;
    integration::CodexLocator locate_codex;
    // Last member, so it is destroyed first: running bodies still see every state above.
    WorkerPool pool;
};

}  // namespace kestrelon::desktop

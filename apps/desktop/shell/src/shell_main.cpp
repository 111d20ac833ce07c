// Desktop mode: the tray program. `kestrelon` loads this module and calls kestrelon_shell_main only
// when it is not Claude Code's status-line command, so the status line never pays for the toolkit.

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "asset_path.hpp"
#include "asset_scheme.hpp"
#include "engine_environment.hpp"
#include "instance_channel.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_paths.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/desktop/instance_lock.hpp"
#include "kestrelon/desktop/launch_at_login.hpp"
#include "kestrelon/desktop/settings_file.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/desktop/window_commands.hpp"
#include "kestrelon/desktop/window_fit.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/executable_path.hpp"
#include "kestrelon/platform/process.hpp"
#include "page_bridge.hpp"
#include "qt_shell_host.hpp"
#include "shell_window.hpp"

namespace kestrelon::desktop::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWebResourceRoot = ":/kestrelon/web";
constexpr const char* kBridgeScript = ":/kestrelon/shell/bridge.js";
constexpr const char* kChannelScript = ":/qtwebchannel/qwebchannel.js";
constexpr const char* kIcon = ":/kestrelon/shell/kestrelon.svg";

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

QString resource_text(const char* path) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The one profile of all four windows, so they share one origin's storage. It keeps its data in
// the app folder and holds the bridge script every page gets.
QWebEngineProfile* create_profile(const DesktopPaths& paths, QObject* parent) {
    auto* profile = new QWebEngineProfile(QStringLiteral("kestrelon"), parent);
    const fs::path storage = paths.app_folder / "WebView";
    profile->setPersistentStoragePath(QString::fromStdString(storage.string()));
    profile->setCachePath(QString::fromStdString((storage / "Cache").string()));
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);

    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("kestrelon-bridge"));
    bridge.setSourceCode(resource_text(kChannelScript) + QStringLiteral("\n") + resource_text(kBridgeScript));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    profile->scripts()->insert(bridge);
    return profile;
}

// The click point the tray reports, in physical pixels. The X11 tray gives no position with its
// activation, so the pointer's position at that moment stands for it.
PhysicalPoint physical_cursor_position() {
    const QPoint logical = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(logical);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const double ratio = screen ? screen->devicePixelRatio() : 1.0;
    return {.x = logical.x() * ratio, .y = logical.y() * ratio};
}

// Where a panel opened by a second start stands: beside the tray icon when the tray tells where it
// is, else at the pointer.
PhysicalPoint panel_point_for(const QSystemTrayIcon* tray) {
    if (tray) {
        const QRect icon = tray->geometry();
        if (icon.isValid()) {
            const QScreen* screen = QGuiApplication::screenAt(icon.center());
            const double ratio = screen ? screen->devicePixelRatio() : 1.0;
            return {.x = icon.center().x() * ratio, .y = icon.center().y() * ratio};
        }
    }
    return physical_cursor_position();
}

void write_stderr(const std::string& text) {
    write_error_line(standard_error_sink(), text);
}

int run(int argc, char** argv) {
    if (!has_display()) {
        write_stderr(
            "kestrelon: no graphical display to show the tray program on (DISPLAY and "
            "WAYLAND_DISPLAY are unset)");
        return 1;
    }
    // Everything the web engine could read must be cleaned before any Qt object exists.
    static std::vector<std::string> arguments = prepare_engine_environment(argc, argv);
    static std::vector<char*> argument_pointers;
    for (std::string& argument : arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);
    static int argument_count = static_cast<int>(arguments.size());

    const platform::Environment environment = platform::Environment::from_process();
    const platform::Clock& clock = platform::system_clock();
    auto logger = std::make_shared<DiagnosticLogger>(diagnostic_log_path(environment), clock);

    auto paths = desktop_paths(environment);
    if (!paths) {
        logger->write_entry("ERROR", "app", "Could not acquire the desktop instance lock",
                            {{"error", paths.error()}});
        return 0;
    }
    auto lock = acquire_instance_lock(paths->instance_lock_file);
    if (!lock) {
        if (lock.error().refusal == LockRefusal::HeldByAnotherInstance) {
            QCoreApplication second(argument_count, argument_pointers.data());
            ask_running_instance_to_show_panel(paths->instance_socket_file);
            return 0;
        }
        logger->write_entry("ERROR", "app", "Could not acquire the desktop instance lock",
                            {{"error", lock.error().message}});
        return 0;
    }
    logger->write_entry("INFO", "app", "Kestrelon desktop starting",
                        {{"version", kDesktopPackageVersion}, {"platform", "linux"}});

    auto engine = create_desktop_engine(clock);
    const ShellConfiguration configuration = build_shell_config();

    register_asset_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argument_count, argument_pointers.data());
    QApplication::setApplicationName(QString::fromLatin1(kProductName));
    QApplication::setDesktopFileName(QString::fromLatin1(kShellIdentifier));
    QApplication::setQuitOnLastWindowClosed(false);
    const QIcon icon(QString::fromLatin1(kIcon));
    QApplication::setWindowIcon(icon);

    QtShellHost host;
    const auto executable = platform::current_executable_path();
    auto launch_at_login =
        std::make_shared<LaunchAtLogin>(paths->autostart_entry, executable ? *executable : fs::path(argv[0]));
    platform::Environment opener_environment = environment;
    auto services = std::shared_ptr<DesktopServices>(new DesktopServices{
        .host = host,
        .clock = clock,
        .logger = logger,
        .engine = engine,
        .tray_panel = std::make_shared<TrayPanelState>(),
        .launch_at_login = launch_at_login,
        .granted_files = std::make_shared<GrantedFiles>(),
        .url_opener = std::make_shared<UrlOpener>(platform::system_process_runner(), opener_environment),
        .credentials = std::shared_ptr<platform::CredentialStore>(
            platform::create_secret_service_store(kShellIdentifier, kProductName)),
    });
    auto dispatcher = std::make_shared<CommandDispatcher>(services);

    auto* profile = create_profile(*paths, &application);
    auto* scheme = new AssetSchemeHandler(QString::fromLatin1(kWebResourceRoot), &application);
    profile->installUrlSchemeHandler(kAssetScheme, scheme);

    // Set when no tray host is running: the panel is then an ordinary window that stays open.
    bool panel_is_window = !QSystemTrayIcon::isSystemTrayAvailable();
    WindowEventHandlers handlers{
        .close_requested =
            [&services, &host](const std::string& label) {
                services->pool.submit([&host, label] { hide_window_task(host, label); });
            },
        .focus_lost =
            [&](const std::string& label) {
                if (label == kTrayPanelWindow && !panel_is_window)
                    on_tray_panel_focus_lost(host, *services->tray_panel, clock);
            },
    };
    const CommandSink sink = [dispatcher](const std::string& label, const std::string& name,
                                          nlohmann::json args, ReplyCallback reply) {
        dispatcher->dispatch(label, name, std::move(args), std::move(reply));
    };
    for (const WindowDefinition& definition : configuration.windows) {
        auto* bridge = new PageBridge(definition.label, sink);
        auto* window = new ShellWindow(definition, profile, bridge, handlers);
        bridge->set_origin_check([window] {
            const QUrl url = window->page()->url();
            return url.scheme() == QLatin1String(kAssetScheme) && url.host() == QLatin1String(kAssetHost);
        });
        host.add_window(window);
    }

    // The setup steps of a start, in order.
    fit_auxiliary_windows(host);
    std::error_code folder_error;
    fs::create_directories(paths->app_folder, folder_error);
    if (folder_error) {
        write_stderr("kestrelon: could not create the app folder " + paths->app_folder.string() + ": " +
                     folder_error.message());
        ::_exit(1);
    }
    const SettingsValidator integration_record =
        [](const nlohmann::json& document) -> std::optional<std::string> {
        if (!document.is_object())
            return std::string("invalid type: expected the saved integration settings object");
        return std::nullopt;
    };
    if (auto settings =
            load_settings_file(paths->service_integration_file, integration_record, clock, *logger);
        !settings) {
        write_stderr("kestrelon: could not read " + paths->service_integration_file.string() + ": " +
                     settings.error());
        ::_exit(1);
    }
    apply_launch_at_login_default(paths->launch_at_login_marker, *launch_at_login, *logger);

    std::unique_ptr<QSystemTrayIcon> tray;
    if (!panel_is_window) {
        tray = std::make_unique<QSystemTrayIcon>(icon);
        tray->setToolTip(QString::fromLatin1(kProductName));
        // The X11 tray reports a left click as Trigger when the button goes down and has no event
        // for its release; Trigger stands for the click here.
        QObject::connect(
            tray.get(), &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason reason) {
                if (reason != QSystemTrayIcon::Trigger)
                    return;
                const PhysicalPoint click = physical_cursor_position();
                services->pool.submit([&host, &services, click, &clock] {
                    toggle_tray_panel(host, *services->tray_panel, click, clock, *services->logger);
                });
            });
        tray->show();
        host.set_tray(tray.get(), icon);
    } else {
        logger->write_entry("WARN", "ui", "No system tray is available; the tray panel opens as a window");
        if (ShellWindow* panel = host.window(kTrayPanelWindow)) {
            panel->setWindowFlags(Qt::Window);
            panel->show();
        }
    }

    InstanceServer instance_server([&] {
        if (panel_is_window) {
            (void)host.show(kTrayPanelWindow);
            (void)host.focus(kTrayPanelWindow);
            return;
        }
        const PhysicalPoint point = panel_point_for(tray.get());
        services->pool.submit([&host, &services, point, &clock] {
            const auto visible = host.is_visible(kTrayPanelWindow);
            if (visible && *visible) {
                (void)host.focus(kTrayPanelWindow);
                return;
            }
            toggle_tray_panel(host, *services->tray_panel, point, clock, *services->logger);
        });
    });
    if (auto failure = instance_server.listen(paths->instance_socket_file))
        logger->write_entry("WARN", "app", "Could not listen for a second start", {{"error", *failure}});

    const int exit_code = QApplication::exec();

    // The pages go before their profile, so the engine can write their storage out. Workers may
    // still wait on the main thread, which no longer answers, so the process ends here without
    // waiting for them.
    host.set_tray(nullptr, {});
    tray.reset();
    for (ShellWindow* window : host.windows())
        delete window;
    delete profile;
    std::fflush(nullptr);
    ::_exit(exit_code);
}

}  // namespace

}  // namespace kestrelon::desktop::shell

extern "C" __attribute__((visibility("default"))) int kestrelon_shell_main(int argc, char** argv) {
    return kestrelon::desktop::shell::run(argc, argv);
}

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

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_update_events.hpp"
#include "asset_path.hpp"
#include "asset_scheme.hpp"
#include "engine_environment.hpp"
#include "instance_channel.hpp"
#include "kestrelon/app_update/install_layout.hpp"
#include "kestrelon/app_update/update_settings.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_paths.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/desktop/instance_lock.hpp"
#include "kestrelon/desktop/integration_calls.hpp"
#include "kestrelon/desktop/launch_at_login.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/desktop/window_commands.hpp"
#include "kestrelon/desktop/window_fit.hpp"
#include "kestrelon/integration/settings_file.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/executable_path.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/version/application_version.hpp"
#include "page_bridge.hpp"
#include "qt_shell_host.hpp"
#include "shell_window.hpp"
#include "window_surface.hpp"

namespace kestrelon::desktop::shell {

namespace {

namespace fs = std::filesystem;
using integration::load_settings_file;
using integration::SettingsValidator;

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

// Marks every descriptor but stdin, stdout and stderr close-on-exec: close_range where the kernel
// has its flag, else one by one from /proc/self/fd.
void close_on_exec_above_standard_streams() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own)
            continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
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
    log_desktop_start(*logger);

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
    const std::optional<fs::path> install_root = app_update::default_install_root(environment);
    fs::path login_program = executable ? *executable : fs::path(argv[0]);
    // An installed copy starts at login through current, so that an update needs no new entry.
    if (install_root) {
        if (auto layout = app_update::self_update_layout(*install_root, login_program))
            login_program = layout->current_executable();
    }
    auto launch_at_login = std::make_shared<LaunchAtLogin>(paths->autostart_entry, login_program);
    platform::Environment opener_environment = environment;
    // The one self-update state of the process, registered before any page can call a command.
    AppUpdateEvents update_events(host);
    const app_update::UpdateSettings update_settings = app_update::compiled_update_settings(environment);
    std::atomic<bool> restart_requested{false};
    auto app_update_service = std::make_shared<app_update::AppUpdateService>(app_update::AppUpdateService{
        .manager = std::make_shared<app_update::AppUpdateManager>(application_version()),
        .check = {.manifest_url = update_settings.manifest_url,
                  .platform_key = app_update::running_platform_key(),
                  .http = platform::create_http_client,
                  .ca_file = update_settings.ca_file,
                  .clock = clock,
                  .events = update_events},
        .updater = {.public_key = update_settings.public_key,
                    .stall_timeout = update_settings.stall_timeout,
                    .install_root = install_root,
                    .running_executable = executable ? *executable : fs::path(argv[0]),
                    .runner = &platform::system_process_runner()},
        .request_restart =
            [&host, &restart_requested] {
                restart_requested = true;
                host.quit(0);
            },
    });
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
        .app_update = app_update_service,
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
    // Decided once at start-up: a compositing manager that starts or stops later does not change
    // windows that already exist.
    const bool translucent_possible = translucent_windows_possible();
    for (const WindowDefinition& definition : configuration.windows) {
        auto* bridge = new PageBridge(definition.label, sink);
        const WindowSurface surface = definition.transparent && translucent_possible
                                          ? WindowSurface::Translucent
                                          : WindowSurface::Opaque;
        auto* window = new ShellWindow(definition, surface, profile, bridge, handlers);
        bridge->set_origin_check([window] {
            const QUrl url = window->page()->url();
            return url.scheme() == QLatin1String(kAssetScheme) && url.host() == QLatin1String(kAssetHost);
        });
        host.add_window(window);
    }

    // The setup steps of a start, in order.
    fit_auxiliary_windows(host);
    // The app-update thread runs for the life of the process; the process ends with _exit, without
    // waiting for it. A build without an update host has nothing to check, so it starts none.
    std::unique_ptr<app_update::AppUpdateThread> update_thread;
    try {
        if (!update_settings.manifest_url.empty())
            update_thread = std::make_unique<app_update::AppUpdateThread>(app_update_service);
    } catch (const std::system_error& failure) {
        write_stderr(std::string("kestrelon: could not start the app-update thread: ") + failure.what());
        ::_exit(1);
    }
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
    // A damaged or unreadable file is logged and the defaults stand in; start-up goes on.
    (void)load_settings_file(paths->service_integration_file, integration_record, clock,
                             log_entry_of(*logger));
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
    if (restart_requested && install_root) {
        // The instance lock and the socket are closed on exec (close-on-exec), and the new run
        // removes the old socket file; it starts as the version current now names. The web
        // engine's descriptors are not all close-on-exec (its listening sockets among them), so
        // every one above the standard three is marked before the exec.
        close_on_exec_above_standard_streams();
        const fs::path next = app_update::InstallLayout{*install_root}.current_executable();
        ::execv(next.c_str(), argv);
        write_stderr("kestrelon: could not start " + next.string() + ": " + std::strerror(errno));
        ::_exit(1);
    }
    ::_exit(exit_code);
}

}  // namespace

}  // namespace kestrelon::desktop::shell

extern "C" __attribute__((visibility("default"))) int kestrelon_shell_main(int argc, char** argv) {
    return kestrelon::desktop::shell::run(argc, argv);
}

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
#include <optional>
#include <string>
#include <vector>

#include "app_update_events.hpp"
#include "asset_path.hpp"
#include "asset_scheme.hpp"
#include "engine_environment.hpp"
#include "instance_channel.hpp"
#include "kestrelon/app_update/install_layout.hpp"
#include "kestrelon/app_update/update_settings.hpp"
#include "kestrelon/codex_app_server/version_probe.hpp"
#include "kestrelon/desktop/brand_profile.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_paths.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/desktop/instance_lock.hpp"
#include "kestrelon/desktop/integration_calls.hpp"
#include "kestrelon/desktop/launch_at_login.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/desktop/window_commands.hpp"
#include "kestrelon/desktop/window_fit.hpp"
#include "kestrelon/integration/service_integration.hpp"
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

// The tray panel is what a user opens most, and loads at once. The hidden main page does its work
// from start-up on; it loads as soon as the tray panel's page has (see start_main_page_after_tray),
// so the two do not share the renderer's one script thread during the panel's load. Settings and
// token history load when their window is first shown: a page that is never opened then costs the
// web engine nothing.
PageLoading page_loading_for(const std::string& label) {
    return label == kTrayPanelWindow ? PageLoading::AtStart : PageLoading::OnFirstShow;
}

// The windows in the order they are built: the tray panel's first, the others as configured.
std::vector<const WindowDefinition*> tray_panel_first(const std::vector<WindowDefinition>& windows) {
    std::vector<const WindowDefinition*> order;
    for (const WindowDefinition& definition : windows) {
        if (definition.label == kTrayPanelWindow)
            order.insert(order.begin(), &definition);
        else
            order.push_back(&definition);
    }
    return order;
}

void start_main_page_after_tray(ShellWindow& tray, ShellWindow& main) {
    QObject::connect(
        tray.page(), &QWebEnginePage::loadFinished, &main, [&main](bool) { main.load_page(); },
        Qt::SingleShotConnection);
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

// The arguments Qt is given. QApplication keeps the count and the values for its whole life, so
// they live as long as the process.
struct QtArguments {
    int& count;
    char** values;
};

// Everything the web engine could read must be cleaned before any Qt object exists.
QtArguments clean_engine_environment(int argc, char** argv) {
    static std::vector<std::string> arguments = prepare_engine_environment(argc, argv);
    static std::vector<char*> argument_pointers;
    for (std::string& argument : arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);
    static int argument_count = static_cast<int>(arguments.size());
    return {.count = argument_count, .values = argument_pointers.data()};
}

// One start of the tray program. run() takes the steps of a start in order; what they build lives
// here until the process ends, which it does with _exit, so nothing here is torn down but what
// end_process closes by hand.
class TrayProgram {
public:
    TrayProgram(QtArguments arguments, char** argv) : qt_arguments_(arguments), argv_(argv) {}

    int run() {
        if (!hold_instance_lock())
            return 0;
        log_desktop_start(*logger_);
        build_engine();
        configuration_ = build_shell_config();
        create_application();
        create_services();
        create_web_profile();
        // The setup steps of a start, in order. What needs no window comes first, so that the tray
        // panel's page starts loading as soon as its window exists, and the other windows and the
        // tray icon are built while the web engine starts the page's renderer. The update thread
        // starts once every window can take its events.
        create_app_folder();
        load_saved_settings();
        create_windows();
        fit_auxiliary_windows(*host_);
        start_update_thread();
        show_tray_or_panel_window();
        listen_for_second_start();
        end_process(QApplication::exec());
    }

private:
    // Only one instance runs. A second start asks the running one to show its panel and ends; a
    // lock that cannot be taken at all is logged and ends the start too. False when this start ends.
    bool hold_instance_lock() {
        auto paths = desktop_paths(environment_);
        if (!paths) {
            logger_->write_entry("ERROR", "app", "Could not acquire the desktop instance lock",
                                 {{"error", paths.error()}});
            return false;
        }
        paths_ = std::move(*paths);
        auto lock = acquire_instance_lock(paths_.instance_lock_file);
        if (!lock) {
            if (lock.error().refusal == LockRefusal::HeldByAnotherInstance) {
                QCoreApplication second(qt_arguments_.count, qt_arguments_.values);
                ask_running_instance_to_show_panel(paths_.instance_socket_file);
                return false;
            }
            logger_->write_entry("ERROR", "app", "Could not acquire the desktop instance lock",
                                 {{"error", lock.error().message}});
            return false;
        }
        lock_.emplace(std::move(*lock));
        return true;
    }

    // The engine with every provider of this build. Finding the agents' tools takes a while (npm,
    // each candidate's "--version"), so it is built on a thread of its own that starts before the
    // GUI toolkit and overlaps the windows' start; the tray icon and the pages do not wait for it,
    // only their first engine call does, and the panel shows that it is connecting meanwhile.
    void build_engine() { engine_ = create_desktop_engine(clock_); }

    void create_application() {
        register_asset_scheme();
        choose_web_view_renderer();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        application_ = std::make_unique<QApplication>(qt_arguments_.count, qt_arguments_.values);
        QApplication::setApplicationName(QString::fromLatin1(kProductName));
        QApplication::setDesktopFileName(QString::fromLatin1(kShellIdentifier));
        QApplication::setQuitOnLastWindowClosed(false);
        icon_ = QIcon(QString::fromLatin1(kIcon));
        QApplication::setWindowIcon(icon_);
    }

    // The services every page command reaches, and the dispatcher that runs the commands.
    void create_services() {
        host_ = std::make_unique<QtShellHost>();
        const auto executable = platform::current_executable_path();
        running_executable_ = executable ? *executable : fs::path(argv_[0]);
        install_root_ = app_update::default_install_root(environment_);
        fs::path login_program = running_executable_;
        // An installed copy starts at login through current, so that an update needs no new entry.
        if (install_root_) {
            if (auto layout = app_update::self_update_layout(*install_root_, login_program))
                login_program = layout->current_executable();
        }
        launch_at_login_ = std::make_shared<LaunchAtLogin>(paths_.autostart_entry, login_program);
        create_update_service();
        services_ = std::shared_ptr<DesktopServices>(new DesktopServices{
            .host = *host_,
            .clock = clock_,
            .logger = logger_,
            .engine = engine_,
            .tray_panel = std::make_shared<TrayPanelState>(),
            .launch_at_login = launch_at_login_,
            .granted_files = std::make_shared<GrantedFiles>(),
            .url_opener = std::make_shared<UrlOpener>(platform::system_process_runner(), environment_),
            .credentials = std::shared_ptr<platform::CredentialStore>(
                platform::create_secret_service_store(kShellIdentifier, kProductName)),
            .app_update = app_update_service_,
        });
        dispatcher_ = std::make_shared<CommandDispatcher>(services_);
    }

    // The one self-update state of the process, registered before any page can call a command.
    void create_update_service() {
        update_events_ = std::make_unique<AppUpdateEvents>(*host_);
        update_settings_ = app_update::compiled_update_settings(environment_);
        app_update_service_ = std::make_shared<app_update::AppUpdateService>(app_update::AppUpdateService{
            .manager = std::make_shared<app_update::AppUpdateManager>(application_version()),
            .check = {.manifest_url = update_settings_.manifest_url,
                      .platform_key = app_update::running_platform_key(),
                      .http = platform::create_http_client,
                      .ca_file = update_settings_.ca_file,
                      .clock = clock_,
                      .events = *update_events_},
            .updater = {.public_key = update_settings_.public_key,
                        .stall_timeout = update_settings_.stall_timeout,
                        .install_root = install_root_,
                        .running_executable = running_executable_,
                        .runner = &platform::system_process_runner()},
            .request_restart =
                [this] {
                    restart_requested_ = true;
                    host_->quit(0);
                },
        });
    }

    void create_web_profile() {
        profile_ = create_profile(paths_, application_.get());
        auto* scheme = new AssetSchemeHandler(QString::fromLatin1(kWebResourceRoot), application_.get());
        profile_->installUrlSchemeHandler(kAssetScheme, scheme);
    }

    // All four windows exist from start-up on; the tray panel's is built first, since its page loads
    // at once.
    void create_windows() {
        WindowEventHandlers handlers{
            .close_requested =
                [this](const std::string& label) {
                    services_->pool.submit([host = host_.get(), label] { hide_window_task(*host, label); });
                },
            .focus_lost =
                [this](const std::string& label) {
                    if (label == kTrayPanelWindow && !panel_is_window_)
                        on_tray_panel_focus_lost(*host_, *services_->tray_panel, clock_);
                },
        };
        const CommandSink sink = [dispatcher = dispatcher_](const std::string& label, const std::string& name,
                                                            nlohmann::json args, ReplyCallback reply) {
            dispatcher->dispatch(label, name, std::move(args), std::move(reply));
        };
        // Decided once at start-up: a compositing manager that starts or stops later does not change
        // windows that already exist.
        const bool translucent_possible = translucent_windows_possible();
        for (const WindowDefinition* each : tray_panel_first(configuration_.windows)) {
            const WindowDefinition& definition = *each;
            auto* bridge = new PageBridge(definition.label, sink);
            const WindowSurface surface = definition.transparent && translucent_possible
                                              ? WindowSurface::Translucent
                                              : WindowSurface::Opaque;
            auto* window = new ShellWindow(definition, surface, page_loading_for(definition.label), profile_,
                                           bridge, handlers);
            bridge->set_origin_check([window] {
                const QUrl url = window->page()->url();
                return url.scheme() == QLatin1String(kAssetScheme) && url.host() == QLatin1String(kAssetHost);
            });
            host_->add_window(window);
        }
        ShellWindow* tray = host_->window(kTrayPanelWindow);
        ShellWindow* main = host_->window(kMainWindow);
        if (tray && main)
            start_main_page_after_tray(*tray, *main);
        else if (main)
            main->load_page();
    }

    // The app-update thread runs for the life of the process; the process ends with _exit, without
    // waiting for it. A build without an update host has nothing to check, so it starts none.
    void start_update_thread() {
        try {
            if (!update_settings_.manifest_url.empty())
                update_thread_ = std::make_unique<app_update::AppUpdateThread>(app_update_service_);
        } catch (const std::system_error& failure) {
            write_stderr(std::string("kestrelon: could not start the app-update thread: ") + failure.what());
            ::_exit(1);
        }
    }

    void create_app_folder() {
        std::error_code folder_error;
        fs::create_directories(paths_.app_folder, folder_error);
        if (folder_error) {
            write_stderr("kestrelon: could not create the app folder " + paths_.app_folder.string() + ": " +
                         folder_error.message());
            ::_exit(1);
        }
    }

    // The integration state is registered here, before the event loop runs, so no page command
    // can reach the integration before it exists.
    void load_saved_settings() {
        integration::IntegrationPaths integration_paths =
            integration::integration_paths(paths_.app_folder, environment_);
        // A damaged or unreadable file is logged and the defaults stand in; start-up goes on.
        integration::StoredIntegration settings = integration::load_stored_integration(
            integration_paths.state_path, clock_, log_entry_of(*logger_));
        integration::IntegrationCredentials credentials(
            services_->credentials,
            {.x_token = x_token_credential_target(), .device = device_credential_target()});
        services_->integration = std::make_shared<integration::ServiceIntegration>(
            std::move(integration_paths), std::move(settings), std::move(credentials), clock_);
        services_->integration_http_clients = platform::create_http_client;
        services_->environment = environment_;
        services_->connector_runner = &platform::system_process_runner();
        // The Connector's runs find the Codex that the agents' own discovery would choose, asking
        // npm for its prefix once per process as that discovery does, not once per Connector run.
        services_->locate_codex = [this]() -> std::optional<fs::path> {
            auto found = codex::probe_codex_candidates(environment_, platform::system_process_runner(), clock_,
                                                       {.npm_prefix = &codex::process_npm_prefix_cache()});
            if (!found)
                return std::nullopt;
            return found->path;
        };
        apply_launch_at_login_default(paths_.launch_at_login_marker, *launch_at_login_, *logger_);
    }

    void show_tray_or_panel_window() {
        // Set when no tray host is running: the panel is then an ordinary window that stays open.
        // Asking takes a while (the desktop bus is asked first), so it is asked once the tray
        // panel's page has been asked to load.
        panel_is_window_ = !QSystemTrayIcon::isSystemTrayAvailable();
        if (!panel_is_window_) {
            tray_ = std::make_unique<QSystemTrayIcon>(icon_);
            tray_->setToolTip(QString::fromLatin1(kProductName));
            // The X11 tray reports a left click as Trigger when the button goes down and has no event
            // for its release; Trigger stands for the click here.
            QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                             [this](QSystemTrayIcon::ActivationReason reason) {
                                 if (reason != QSystemTrayIcon::Trigger)
                                     return;
                                 toggle_panel_on_worker(physical_cursor_position());
                             });
            tray_->show();
            host_->set_tray(tray_.get(), icon_);
        } else {
            logger_->write_entry("WARN", "ui",
                                 "No system tray is available; the tray panel opens as a window");
            if (ShellWindow* panel = host_->window(kTrayPanelWindow)) {
                panel->setWindowFlags(Qt::Window);
                panel->show();
            }
        }
    }

    void toggle_panel_on_worker(PhysicalPoint click) {
        services_->pool.submit([this, click] {
            toggle_tray_panel(*host_, *services_->tray_panel, click, clock_, *services_->logger);
        });
    }

    // A second start asks this one to show its panel.
    void listen_for_second_start() {
        instance_server_ = std::make_unique<InstanceServer>([this] {
            if (panel_is_window_) {
                (void)host_->show(kTrayPanelWindow);
                (void)host_->focus(kTrayPanelWindow);
                return;
            }
            const PhysicalPoint point = panel_point_for(tray_.get());
            services_->pool.submit([this, point] {
                const auto visible = host_->is_visible(kTrayPanelWindow);
                if (visible && *visible) {
                    (void)host_->focus(kTrayPanelWindow);
                    return;
                }
                toggle_tray_panel(*host_, *services_->tray_panel, point, clock_, *services_->logger);
            });
        });
        if (auto failure = instance_server_->listen(paths_.instance_socket_file))
            logger_->write_entry("WARN", "app", "Could not listen for a second start", {{"error", *failure}});
    }

    // The pages go before their profile, so the engine can write their storage out. Workers may
    // still wait on the main thread, which no longer answers, so the process ends here without
    // waiting for them.
    [[noreturn]] void end_process(int exit_code) {
        host_->set_tray(nullptr, {});
        tray_.reset();
        for (ShellWindow* window : host_->windows())
            delete window;
        delete profile_;
        std::fflush(nullptr);
        if (restart_requested_ && install_root_)
            restart_into_current();
        ::_exit(exit_code);
    }

    // The instance lock and the socket are closed on exec (close-on-exec), and the new run removes
    // the old socket file; it starts as the version current now names. The web engine's descriptors
    // are not all close-on-exec (its listening sockets among them), so every one above the standard
    // three is marked before the exec.
    [[noreturn]] void restart_into_current() {
        close_on_exec_above_standard_streams();
        const fs::path next = app_update::InstallLayout{*install_root_}.current_executable();
        ::execv(next.c_str(), argv_);
        write_stderr("kestrelon: could not start " + next.string() + ": " + std::strerror(errno));
        ::_exit(1);
    }

    QtArguments qt_arguments_;
    char** argv_;
    const platform::Environment environment_ = platform::Environment::from_process();
    const platform::Clock& clock_ = platform::system_clock();
    std::shared_ptr<DiagnosticLogger> logger_ =
        std::make_shared<DiagnosticLogger>(diagnostic_log_path(environment_), clock_);
    DesktopPaths paths_;
    std::optional<InstanceLock> lock_;
    std::shared_ptr<DesktopEngine> engine_;
    ShellConfiguration configuration_;
    std::unique_ptr<QApplication> application_;
    QIcon icon_;
    std::unique_ptr<QtShellHost> host_;
    fs::path running_executable_;
    std::optional<fs::path> install_root_;
    std::shared_ptr<LaunchAtLogin> launch_at_login_;
    std::unique_ptr<AppUpdateEvents> update_events_;
    app_update::UpdateSettings update_settings_;
    std::atomic<bool> restart_requested_{false};
    std::shared_ptr<app_update::AppUpdateService> app_update_service_;
    std::shared_ptr<DesktopServices> services_;
    std::shared_ptr<CommandDispatcher> dispatcher_;
    QWebEngineProfile* profile_ = nullptr;
    bool panel_is_window_ = false;
    std::unique_ptr<app_update::AppUpdateThread> update_thread_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<InstanceServer> instance_server_;
};

int run(int argc, char** argv) {
    if (!has_display()) {
        write_stderr(
            "kestrelon: no graphical display to show the tray program on (DISPLAY and "
            "WAYLAND_DISPLAY are unset)");
        return 1;
    }
    const QtArguments arguments = clean_engine_environment(argc, argv);
    TrayProgram program(arguments, argv);
    return program.run();
}

}  // namespace

}  // namespace kestrelon::desktop::shell

extern "C" __attribute__((visibility("default"))) int kestrelon_shell_main(int argc, char** argv) {
    return kestrelon::desktop::shell::run(argc, argv);
}

#include "shell_window.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "asset_path.hpp"
#include "frameless_resize.hpp"
#include "heap_release.hpp"
#include "kestrelon/desktop/shell_host.hpp"
#include "page_bridge.hpp"

namespace kestrelon::desktop::shell {

QUrl page_url(const std::string& path) {
    QUrl url;
    url.setScheme(QString::fromLatin1(kAssetScheme));
    url.setHost(QString::fromLatin1(kAssetHost));
    url.setPath(QStringLiteral("/") + QString::fromStdString(path));
    return url;
}

namespace {

// Runs as the document is created, before the page's own scripts and styles apply: the root element
// does not exist yet at that point, so the attribute is set as soon as the parser adds it.
QWebEngineScript window_surface_script(WindowSurface surface) {
    QWebEngineScript script;
    script.setName(QStringLiteral("kestrelon-window-surface"));
    script.setSourceCode(QStringLiteral(R"((() => {
    const mark = () => { document.documentElement.dataset.windowSurface = "%1"; };
    if (document.documentElement) {
        mark();
        return;
    }
    const observer = new MutationObserver(() => {
        if (document.documentElement) {
            observer.disconnect();
            mark();
        }
    });
    observer.observe(document, { childList: true });
})();)")
                             .arg(QString::fromLatin1(window_surface_name(surface))));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return url.scheme() == QLatin1String(kAssetScheme) && url.host() == QLatin1String(kAssetHost);
}

Qt::WindowFlags ShellWindow::flags_for(const WindowDefinition& definition) {
    Qt::WindowFlags flags = Qt::Window;
    if (definition.skip_taskbar)
        flags = Qt::Tool;
    if (!definition.decorations)
        flags |= Qt::FramelessWindowHint;
    if (definition.always_on_top)
        flags |= Qt::WindowStaysOnTopHint;
    return flags;
}

ShellWindow::ShellWindow(const WindowDefinition& definition, WindowSurface surface, PageLoading loading,
                         QWebEngineProfile* profile, PageBridge* bridge, WindowEventHandlers handlers)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      label_(definition.label),
      url_(page_url(definition.url)),
      bridge_(bridge),
      channel_(new QWebChannel(this)),
      handlers_(std::move(handlers)) {
    setWindowFlags(flags_for(definition));
    setWindowTitle(QString::fromStdString(definition.title));
    setObjectName(QString::fromStdString(definition.label));
    setContextMenuPolicy(Qt::NoContextMenu);
    // The windows live for the whole process; quitting is the program's decision, never the
    // closing of its last window.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(qRound(definition.width), qRound(definition.height));
    if (definition.min_width && definition.min_height)
        setMinimumSize(qRound(*definition.min_width), qRound(*definition.min_height));
    // A window with a frame is resized by the window manager's frame; one without needs a band of
    // its own. A window that is not resizable is sized by the program alone (the tray panel by its
    // page's height), so it gets neither.
    if (definition.resizable && !definition.decorations)
        new FramelessResize(this);
    // Set before the native window exists: X11 gives the window an alpha channel only then.
    if (surface == WindowSurface::Translucent)
        setAttribute(Qt::WA_TranslucentBackground);

    auto* page = new ShellPage(profile, this);
    if (surface == WindowSurface::Translucent)
        page->setBackgroundColor(Qt::transparent);
    page->scripts().insert(window_surface_script(surface));
    // The settings window copies the diagnostic log's path to the clipboard.
    if (definition.label == kSettingsWindow)
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    bridge_->setParent(this);
    channel_->registerObject(QStringLiteral("kestrelon"), bridge_);
    page->setWebChannel(channel_);
    setPage(page);
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool) { on_first_load_finished(); });
    if (loading == PageLoading::AtStart)
        load_page();
}

void ShellWindow::load_page() {
    if (load_requested_)
        return;
    load_requested_ = true;
    setUrl(url_);
}

void ShellWindow::on_first_load_finished() {
    if (loaded_)
        return;
    // A load that failed leaves an error document; the waiting scripts call the page's functions
    // only where they exist, so running them there is harmless, and keeping them would let them
    // pile up for the life of the process.
    loaded_ = true;
    std::vector<QString> scripts = std::move(waiting_scripts_);
    waiting_scripts_.clear();
    for (const QString& script : scripts)
        page()->runJavaScript(script);
    release_free_heap_soon();
}

void ShellWindow::run_script(const QString& script) {
    if (loaded_) {
        page()->runJavaScript(script);
        return;
    }
    waiting_scripts_.push_back(script);
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (handlers_.close_requested)
        handlers_.close_requested(label_);
}

void ShellWindow::showEvent(QShowEvent* event) {
    // Asked before the window is drawn, so the page starts loading as the window appears.
    load_page();
    QWebEngineView::showEvent(event);
}

void ShellWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    release_free_heap_soon();
}

void ShellWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible() && handlers_.focus_lost)
        handlers_.focus_lost(label_);
}

}  // namespace kestrelon::desktop::shell

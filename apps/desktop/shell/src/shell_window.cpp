#include "shell_window.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QWebChannel>
#include <QWebEngineSettings>

#include "asset_path.hpp"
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

ShellWindow::ShellWindow(const WindowDefinition& definition, QWebEngineProfile* profile, PageBridge* bridge,
                         WindowEventHandlers handlers)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      label_(definition.label),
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

    auto* page = new ShellPage(profile, this);
    // The settings window copies the diagnostic log's path to the clipboard.
    if (definition.label == kSettingsWindow)
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    bridge_->setParent(this);
    channel_->registerObject(QStringLiteral("kestrelon"), bridge_);
    page->setWebChannel(channel_);
    setPage(page);
    setUrl(page_url(definition.url));
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (handlers_.close_requested)
        handlers_.close_requested(label_);
}

void ShellWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible() && handlers_.focus_lost)
        handlers_.focus_lost(label_);
}

}  // namespace kestrelon::desktop::shell

#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>
#include <vector>

#include "kestrelon/desktop/shell_configuration.hpp"
#include "window_surface.hpp"

class QWebChannel;
class QWebEngineProfile;

namespace kestrelon::desktop::shell {

class PageBridge;

// What a window tells the shell about itself, on the main thread.
struct WindowEventHandlers {
    std::function<void(const std::string& label)> close_requested;
    std::function<void(const std::string& label)> focus_lost;
};

// A page of ours: it may only go to our own origin. Links elsewhere, and pages opened by
// window.open, are refused, so the bridge to the native commands is never offered to another site.
class ShellPage final : public QWebEnginePage {
    Q_OBJECT
public:
    ShellPage(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

// When a window's page is loaded. Each loaded page costs the web engine a document and its scripts,
// so the windows a user may never open load theirs when they are first shown.
enum class PageLoading {
    AtStart,
    // On the first show, or earlier when load_page is called.
    OnFirstShow,
};

// One of the program's four windows: a web view showing one embedded page, created hidden at
// start-up and kept until the process ends. Closing it only hides it, so a page once loaded stays
// loaded.
class ShellWindow final : public QWebEngineView {
    Q_OBJECT
public:
    // `surface` says whether the window may be see-through around its page's surface; the page
    // finds it in its root element's data-window-surface attribute before its own scripts run. A
    // resizable window without a frame gets a resize band along its edges.
    ShellWindow(const WindowDefinition& definition, WindowSurface surface, PageLoading loading,
                QWebEngineProfile* profile, PageBridge* bridge, WindowEventHandlers handlers);

    const std::string& label() const { return label_; }
    PageBridge* bridge() const { return bridge_; }

    // The window flags a definition asks for: frameless without decorations, a tool window (no
    // taskbar entry) when it skips the taskbar, above others when always on top.
    static Qt::WindowFlags flags_for(const WindowDefinition& definition);

    // Runs a script in the page. Until the page's first load has finished, scripts wait and then
    // run in the order they came, so a script sent to a page that is not loaded yet (or is still
    // loading) reaches the page it was meant for rather than the empty document before it.
    void run_script(const QString& script);

    // Starts the page's first load; later calls do nothing.
    void load_page();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void on_first_load_finished();

    std::string label_;
    QUrl url_;
    bool load_requested_ = false;
    bool loaded_ = false;
    std::vector<QString> waiting_scripts_;
    PageBridge* bridge_;
    QWebChannel* channel_;
    WindowEventHandlers handlers_;
};

// kestrelon://localhost/<path>
QUrl page_url(const std::string& path);

}  // namespace kestrelon::desktop::shell

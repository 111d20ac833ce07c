#pragma once

#include <QCursor>
#include <QObject>
#include <QPointer>

class QWidget;

namespace kestrelon::desktop::shell {

// The resize band of a frameless, resizable window (see resize_band.hpp). The page's web view
// takes every mouse event of the window, so this filter sits on the view and on each widget the
// view adds (the web engine's render widget among them): over the band the cursor shows the resize
// shape, and a left press there starts the window system's resize instead of reaching the page.
class FramelessResize final : public QObject {
    Q_OBJECT
public:
    // Watches `window` and its children for as long as it lives; `window` is also its parent.
    explicit FramelessResize(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QObject* object);
    void show_band_cursor(QWidget* widget, Qt::CursorShape shape);
    void restore_cursor();

    QWidget* window_;
    // The widget whose cursor the band replaced, and the cursor the page had given it.
    QPointer<QWidget> cursor_owner_;
    QCursor saved_cursor_;
    bool had_cursor_ = false;
};

}  // namespace kestrelon::desktop::shell

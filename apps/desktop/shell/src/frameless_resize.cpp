/*
 * Turns mouse events near a window's edges into resize cursors and system resizes. The constructor
 * puts one event filter on the window and its whole widget tree, and ChildAdded events extend it
 * to widgets added later. Mouse moves and presses are mapped to window coordinates and tested
 * against the band, then either consumed or passed on to the widget. One widget at a time has its
 * cursor replaced, and its own is kept until the pointer leaves the band or that widget.
 */
#include "frameless_resize.hpp"

#include <QChildEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include "resize_band.hpp"

namespace kestrelon::desktop::shell {

namespace {

Qt::Edges qt_edges(const ResizeEdges& edges) {
    Qt::Edges out;
    out.setFlag(Qt::LeftEdge, edges.left);
    out.setFlag(Qt::TopEdge, edges.top);
    out.setFlag(Qt::RightEdge, edges.right);
    out.setFlag(Qt::BottomEdge, edges.bottom);
    return out;
}

// Corners are tested before single edges, since left with top would otherwise match the horizontal
// case. With no edge set the result would be the vertical shape, so the caller checks any() first.
Qt::CursorShape cursor_for(const ResizeEdges& edges) {
    if ((edges.left && edges.top) || (edges.right && edges.bottom))
        return Qt::SizeFDiagCursor;
    if ((edges.right && edges.top) || (edges.left && edges.bottom))
        return Qt::SizeBDiagCursor;
    if (edges.left || edges.right)
        return Qt::SizeHorCursor;
    return Qt::SizeVerCursor;
}

}  // namespace

FramelessResize::FramelessResize(QWidget* window) : QObject(window), window_(window) {
    watch(window);
}

void FramelessResize::watch(QObject* object) {
    object->installEventFilter(this);
    // Without tracking, Qt sends move events only while a button is held, and the band cursor
    // would not appear on hover.
    if (auto* widget = qobject_cast<QWidget*>(object))
        widget->setMouseTracking(true);
    for (QObject* child : object->children()) {
        if (child->isWidgetType())
            watch(child);
    }
}

void FramelessResize::show_band_cursor(QWidget* widget, Qt::CursorShape shape) {
    // The cursor is saved only when the band takes over another widget: on later moves the widget
    // already shows the band's shape, and saving that would lose the page's.
    if (cursor_owner_ != widget) {
        restore_cursor();
        cursor_owner_ = widget;
        had_cursor_ = widget->testAttribute(Qt::WA_SetCursor);
        saved_cursor_ = widget->cursor();
    }
    widget->setCursor(shape);
}

void FramelessResize::restore_cursor() {
    if (!cursor_owner_)
        return;
    // The page sets its cursor only when it changes, so the one it set last is put back.
    if (had_cursor_)
        cursor_owner_->setCursor(saved_cursor_);
    else
        cursor_owner_->unsetCursor();
    cursor_owner_ = nullptr;
}

bool FramelessResize::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ChildAdded: {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType())
                watch(child);
            return false;
        }
        case QEvent::Leave:
            if (watched == cursor_owner_)
                restore_cursor();
            return false;
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            break;
        default:
            return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (!widget || widget->window() != window_ || window_->isMaximized() || window_->isFullScreen())
        return false;
    const QPoint at = widget->mapTo(window_, mouse->position().toPoint());
    const ResizeEdges edges = resize_edges_at(at.x(), at.y(), window_->width(), window_->height());
    if (event->type() == QEvent::MouseMove) {
        // While a button is held the page (or a resize) owns the pointer; the cursor stays.
        if (mouse->buttons() != Qt::NoButton)
            return false;
        if (!edges.any()) {
            restore_cursor();
            return false;
        }
        show_band_cursor(widget, cursor_for(edges));
        return true;
    }
    if (!edges.any() || mouse->button() != Qt::LeftButton)
        return false;
    // A window system that cannot resize leaves the press to the page.
    QWindow* handle = window_->windowHandle();
    // True consumes the press, so the page sees only those presses that started no resize.
    return handle && handle->startSystemResize(qt_edges(edges));
}

}  // namespace kestrelon::desktop::shell

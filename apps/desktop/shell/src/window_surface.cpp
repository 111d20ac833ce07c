#include "window_surface.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace kestrelon::desktop::shell {

namespace {

// The X11 convention: a compositing manager owns the selection _NET_WM_CM_S<n> of the screen it
// composites. Without one, an ARGB window's transparent pixels are drawn as they are (black), so
// nothing may be left transparent.
bool x11_compositing_manager_running() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* connection = x11->connection();
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    // The display name Qt connected with: DISPLAY, or the -display argument it was given.
    const QByteArray name = qgetenv("DISPLAY");
    if (xcb_parse_display(name.isEmpty() ? nullptr : name.constData(), &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
    const auto atom_reply = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(selection.size()), selection.c_str()),
            nullptr),
        &std::free);
    if (!atom_reply)
        return false;
    const auto owner_reply = std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)>(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom_reply->atom),
                                      nullptr),
        &std::free);
    return owner_reply && owner_reply->owner != XCB_NONE;
}

}  // namespace

bool translucent_windows_possible() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb"))
        return x11_compositing_manager_running();
    return platform.startsWith(QLatin1String("wayland"));
}

const char* window_surface_name(WindowSurface surface) {
    return surface == WindowSurface::Translucent ? "translucent" : "opaque";
}

}  // namespace kestrelon::desktop::shell

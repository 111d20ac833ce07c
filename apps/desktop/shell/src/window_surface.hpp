#pragma once

namespace kestrelon::desktop::shell {

// How a window's page meets the desktop. Translucent: what the page leaves transparent (the corners
// around its rounded surface) shows the desktop behind. Opaque: the window system cannot blend
// windows, so the page's surface fills the window with square corners.
enum class WindowSurface { Opaque, Translucent };

// Whether the display blends translucent windows, asked once the application exists: on X11 only
// while a compositing manager owns the _NET_WM_CM_S<screen> selection; on Wayland always; on any
// other platform (offscreen, minimal) never.
bool translucent_windows_possible();

// The text the page's root element carries in its data-window-surface attribute.
const char* window_surface_name(WindowSurface surface);

}  // namespace kestrelon::desktop::shell

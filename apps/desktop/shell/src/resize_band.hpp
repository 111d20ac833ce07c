#pragma once

namespace kestrelon::desktop::shell {

// A frameless window has no border for the window manager to offer, so it keeps a thin band along
// its own edges: a press there starts the system's resize from that edge.
inline constexpr int kResizeBand = 6;
// Near a corner the band reaches further along the edge, so a corner is easy to catch.
inline constexpr int kResizeCorner = 16;

// The edges a resize started at a point moves; none set when the point is not in the band.
struct ResizeEdges {
    bool left = false;
    bool top = false;
    bool right = false;
    bool bottom = false;

    bool any() const { return left || top || right || bottom; }
    friend bool operator==(const ResizeEdges&, const ResizeEdges&) = default;
};

// The edges for the point (x, y) of a window `width` x `height` (window coordinates, logical
// pixels): within kResizeBand of an edge picks that edge, and within kResizeCorner of a corner on
// top of that picks both of the corner's edges. A point outside the window picks nothing. In a
// window too small for two bands the nearer edge wins.
ResizeEdges resize_edges_at(int x, int y, int width, int height);

}  // namespace kestrelon::desktop::shell

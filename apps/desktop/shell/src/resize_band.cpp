/*
 * Marks the window edges whose band holds the point, widens a hit near a corner to both its edges,
 * then settles opposite edges that both matched.
 */
#include "resize_band.hpp"

namespace kestrelon::desktop::shell {

ResizeEdges resize_edges_at(int x, int y, int width, int height) {
    // Without this a negative x would count as left; a zero-sized window also ends here.
    if (x < 0 || y < 0 || x >= width || y >= height)
        return {};
    ResizeEdges edges{.left = x < kResizeBand,
                      .top = y < kResizeBand,
                      .right = x >= width - kResizeBand,
                      .bottom = y >= height - kResizeBand};
    if (!edges.any())
        return edges;
    // In a 200 x 100 window, (3, 10) has only left so far; 10 < 16 adds top.
    if (edges.left || edges.right) {
        edges.top = edges.top || y < kResizeCorner;
        edges.bottom = edges.bottom || y >= height - kResizeCorner;
    }
    if (edges.top || edges.bottom) {
        edges.left = edges.left || x < kResizeCorner;
        edges.right = edges.right || x >= width - kResizeCorner;
    }
    // Both edges of one axis can only meet in a window narrower than the corner reach.
    if (edges.left && edges.right) {
        // At width 11, x = 5 compares 5 < 5, so the middle pixel goes right.
        edges.left = x < width - 1 - x;
        edges.right = !edges.left;
    }
    if (edges.top && edges.bottom) {
        edges.top = y < height - 1 - y;
        edges.bottom = !edges.top;
    }
    return edges;
}

}  // namespace kestrelon::desktop::shell

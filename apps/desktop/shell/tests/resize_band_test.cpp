// The band along a frameless window's edges: which edges a press there resizes from.

#include <gtest/gtest.h>

#include <string>

#include "resize_band.hpp"

namespace kestrelon::desktop::shell {
namespace {

// A point in window coordinates, the window's size, and the edges a press at that point should
// drag.
struct BandCase {
    std::string name;
    int x;
    int y;
    int width;
    int height;
    ResizeEdges edges;
    friend void PrintTo(const BandCase& row, std::ostream* out) { *out << row.name; }
};

class ResizeBandEdges : public testing::TestWithParam<BandCase> {};

TEST_P(ResizeBandEdges, PicksTheEdgesUnderThePoint) {
    const BandCase& row = GetParam();
    const ResizeEdges edges = resize_edges_at(row.x, row.y, row.width, row.height);
    // On failure the four flags are printed as digits in the order left, top, right, bottom, so
    // 0011 means the bottom right corner was found.
    EXPECT_EQ(edges, row.edges) << edges.left << edges.top << edges.right << edges.bottom;
}

// Designated initializers must follow the order in which ResizeEdges declares its members, and a
// member left out keeps its default.
constexpr ResizeEdges kNone{};
constexpr ResizeEdges kLeft{.left = true};
constexpr ResizeEdges kTop{.top = true};
constexpr ResizeEdges kRight{.right = true};
constexpr ResizeEdges kBottom{.bottom = true};
constexpr ResizeEdges kBottomRight{.right = true, .bottom = true};
constexpr ResizeEdges kTopLeft{.left = true, .top = true};
constexpr ResizeEdges kTopRight{.top = true, .right = true};
constexpr ResizeEdges kBottomLeft{.left = true, .bottom = true};

// The band is six pixels deep: columns 0 to 5 on the left, and 820 - 6 = 814 to 819 on the right.
// Along an edge a corner reaches further: row 566 is 14 short of the height 580 and adds the
// bottom edge, row 563 is 17 short and does not. Being near a corner is not enough without
// touching a band, as (10, 10) shows. Coordinates equal to the size are already outside. At width
// 8 the side bands overlap in columns 2 to 5; column 1 must give left alone and column 6 right
// alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeBandEdges,
    testing::Values(BandCase{"Middle", 400, 300, 820, 580, kNone},
                    BandCase{"JustInsideTheBandOnTheLeft", 5, 300, 820, 580, kLeft},
                    BandCase{"JustPastTheBandOnTheLeft", 6, 300, 820, 580, kNone},
                    BandCase{"LastColumn", 819, 300, 820, 580, kRight},
                    BandCase{"FirstColumnPastTheRightBand", 813, 300, 820, 580, kNone},
                    BandCase{"RightBandStarts", 814, 300, 820, 580, kRight},
                    BandCase{"TopRow", 400, 0, 820, 580, kTop},
                    BandCase{"BottomRow", 400, 579, 820, 580, kBottom},
                    BandCase{"BottomRightPixel", 819, 579, 820, 580, kBottomRight},
                    BandCase{"TopLeftPixel", 0, 0, 820, 580, kTopLeft},
                    BandCase{"RightEdgeNearTheBottomCorner", 817, 566, 820, 580, kBottomRight},
                    BandCase{"RightEdgePastTheCornerReach", 817, 563, 820, 580, kRight},
                    BandCase{"BottomEdgeNearTheRightCorner", 806, 577, 820, 580, kBottomRight},
                    BandCase{"TopEdgeNearTheRightCorner", 810, 2, 820, 580, kTopRight},
                    BandCase{"LeftEdgeNearTheBottomCorner", 1, 570, 820, 580, kBottomLeft},
                    BandCase{"CornerReachAloneIsNoBand", 10, 10, 820, 580, kNone},
                    BandCase{"LeftOfTheWindow", -1, 300, 820, 580, kNone},
                    BandCase{"BelowTheWindow", 400, 580, 820, 580, kNone},
                    BandCase{"NarrowWindowPicksTheNearerSide", 1, 300, 8, 580, kLeft},
                    BandCase{"NarrowWindowRightHalf", 6, 300, 8, 580, kRight},
                    BandCase{"EmptyWindow", 0, 0, 0, 0, kNone}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrelon::desktop::shell

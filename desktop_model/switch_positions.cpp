/*
 * Maps between the switch's positions and its thumb's pixels, and finds the two positions the
 * thumb snaps to. It also turns scroll events into a target position. FindSwitchPositions samples
 * ThumbLeft, and SwitchTarget keeps drags between the positions it found.
 */
#include "desktop_model/switch_positions.h"

#include <algorithm>

namespace hbt {

int ThumbLeft(int position, int width, int thumbLength) {
    const int travel = std::max(0, width - thumbLength);
    // Position 500 in a control 100 wide with a 20-long thumb gives a travel of 80 and a left edge
    // of 500*80/1000 = 40. The long long product keeps wide controls from overflowing int.
    return static_cast<int>(static_cast<long long>(position) * travel / kSwitchMaximum);
}

int PositionForThumbCentre(int x, int width, int thumbLength) {
    // The travel is at least 1, so a thumb as wide as the control does not divide by zero.
    const int travel = std::max(1, width - thumbLength);
    const long long left = x - thumbLength / 2;
    // Half the travel is added to round to the nearest position. With x 50, width 100 and thumb
    // 20, left is 40 and (40000+40)/80 gives 500.
    const long long position = (left * kSwitchMaximum + travel / 2) / travel;
    return static_cast<int>(std::clamp<long long>(position, 0, kSwitchMaximum));
}

SwitchPositions FindSwitchPositions(int width, int thumbLength) {
    SwitchPositions positions{kSwitchMiddle, kSwitchMiddle};
    for (int p = 0; p <= kSwitchMaximum; ++p) {
        // With width 100 and thumb 20, OFF is 325, the first position whose left edge of 26 passes
        // 25. ON is 687, the last whose left stays under 55. Either end stays at 500 when no
        // position qualifies.
        if (ThumbLeft(p, width, thumbLength) > width / 4) {
            positions.off = p;
            break;
        }
    }
    for (int p = kSwitchMaximum; p >= 0; --p) {
        if (ThumbLeft(p, width, thumbLength) + thumbLength < width * 3 / 4) {
            positions.on = p;
            break;
        }
    }
    return positions;
}

bool InActiveBand(int x, int width) { return x >= width / 4 && x <= width * 3 / 4; }

int IntoActiveBand(int x, int width) { return std::clamp(x, width / 4, width * 3 / 4); }

std::optional<int> SwitchTarget(SwitchScroll scroll, int p, SwitchPositions positions) {
    switch (scroll) {
        case SwitchScroll::LineDown:
        case SwitchScroll::PageDown:
        case SwitchScroll::Bottom: return positions.on;
        case SwitchScroll::LineUp:
        case SwitchScroll::PageUp:
        case SwitchScroll::Top: return positions.off;
        // A release snaps by the middle, and exactly 500 goes OFF.
        case SwitchScroll::Released: return p > kSwitchMiddle ? positions.on : positions.off;
        case SwitchScroll::Dragged:
            if (p > positions.on) return positions.on;
            if (p < positions.off) return positions.off;
            return p;
        case SwitchScroll::EndTracking: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace hbt

#pragma once

class QScrollBar;

namespace olvane {

inline constexpr int VERTICAL_SCROLL_BAR_WIDTH = 22;
inline constexpr int HORIZONTAL_SCROLL_BAR_HEIGHT = 20;

// The shared look of the monitor's and the history's scroll bars: raised 2 px border "#d7d7d7",
// trough "#f2f2f2", "#a9c7dd" under the pointer. Also fixes the bar's thickness.
void apply_shared_scroll_bar_style(QScrollBar* bar);

} // namespace olvane

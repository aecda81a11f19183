#pragma once

#include <QColor>
#include <QFont>

namespace olvane {

inline constexpr const char* HEADER_BLUE = "#125a92";
inline constexpr const char* HEADER_CAPTION = "#d8ebf8";
inline constexpr const char* ALERT_RED = "#bd1e1e";
inline constexpr const char* DOT_GREEN = "#17a65b";
inline constexpr const char* DOT_RED = "#c21f1f";
inline constexpr const char* DOT_AMBER = "#e0a100";
inline constexpr const char* NOTE_GREY = "#555555";

// "Segoe UI" in the given point size; where it is missing the font system's substitute is used. GUI thread only.
QFont ui_font(int point_size, bool bold = false);
// "Consolas" 10 for the text views, falling back to any fixed-width font.
QFont text_view_font();

// Chooses the theme and the fonts of the multi-column lists, application-wide. Missing themes and fonts
// are replaced silently.
void create_style();

} // namespace olvane

#include "ui/scroll_bar_style.h"

#include <QScrollBar>

namespace olvane {

void apply_shared_scroll_bar_style(QScrollBar*) {}

} // namespace olvane

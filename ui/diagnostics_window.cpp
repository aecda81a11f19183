#include "ui/diagnostics_window.h"

namespace olvane {

QString diagnostics_text(const AppServices&)
{
    return {};
}

void show_diagnostics(const AppServices&, QWidget*) {}

} // namespace olvane

#pragma once

#include "ui/app_services.h"

#include <QString>

class QWidget;

namespace olvane {

// 1234567 as "1,234,567", independent of the locale.
QString group_thousands(long long value);

// The fifteen lines of the installation summary, read at this moment. Throws DatabaseError when the
// history cannot be read.
QString diagnostics_text(const AppServices& services);

// Opens one diagnostics window owned by main_window and returns at once. When the history cannot be read,
// an error box titled "Diagnostics" says so instead.
void show_diagnostics(const AppServices& services, QWidget* main_window);

} // namespace olvane

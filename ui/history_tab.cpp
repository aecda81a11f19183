#include "ui/history_tab.h"

#include "ui/history_model.h"

#include <QTableView>

namespace olvane {

HistoryTab::HistoryTab(const AppServices& services, QWidget* parent) : QWidget(parent), services_(services) {}

void HistoryTab::refresh_history() {}
void HistoryTab::view_selected_history() {}
void HistoryTab::export_csv() {}

bool HistoryTab::eventFilter(QObject* watched, QEvent* event)
{
    return QWidget::eventFilter(watched, event);
}

} // namespace olvane

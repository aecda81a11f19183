#pragma once

#include "ui/fitted_label.h"

#include <QWidget>

#include <functional>

class QTabWidget;
class QVBoxLayout;

namespace olvane {

// The main window: the blue header band and the notebook. A close request is handed to the close handler
// (the application's orderly shutdown) and then accepted. GUI thread only.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Builds the header band; customer_display_name is the name or "Not configured".
    void create_header(const QString& customer_display_name);
    // Builds the notebook with the three pages, the first shown.
    void create_tabs(QWidget* monitor_tab, QWidget* history_tab, QWidget* email_tab);

    void set_customer_name(const QString& customer_display_name);
    void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
    // Asked before each close request is handed on; false keeps the window open and the program running.
    void set_close_guard(std::function<bool()> guard) { close_guard_ = std::move(guard); }

    FittedLabel* customer_header_label() const { return customer_header_label_; }
    QTabWidget* notebook() const { return notebook_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    // The first showing fits the window to its screen, not below its minimum size.
    void showEvent(QShowEvent* event) override;

private:
    bool fitted_ = false;
    QVBoxLayout* layout_ = nullptr;
    FittedLabel* customer_header_label_ = nullptr;
    QTabWidget* notebook_ = nullptr;
    std::function<void()> close_handler_;
    std::function<bool()> close_guard_;
};

} // namespace olvane

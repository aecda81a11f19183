#pragma once

#include <QModelIndex>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QTableView;
class QPushButton;
class QScrollBar;
class QTimer;

namespace olvane {

class Dialogs;
class HistoryDatabase;
class HistoryModel;
class HistoryWindow;
class SettingsHolder;

// The history page: the list of stored events, newest first, with Refresh, View Details and Export CSV.
class HistoryTab : public QWidget
{
    Q_OBJECT

public:
    // history is only read; settings give the customer name of the export and of the details window.
    HistoryTab(std::shared_ptr<HistoryDatabase> history, std::shared_ptr<const SettingsHolder> settings,
               Dialogs& dialogs, QWidget* parent = nullptr);
    // Lets go of the hooks the view and the window call back with, before the widgets below go.
    ~HistoryTab() override;

    // Replaces every row with the database's content; leaves no row selected. A history held busy by
    // another process is not waited for: the list stays as it was, says "History is busy; trying again"
    // and tries again a second later.
    void refresh_history();

    static constexpr int BUSY_RETRY_MS = 1000;
    // The refresh after newly stored events: adds their rows at the top without reading the others again,
    // and, like a full refresh, leaves no row selected. A busy history is handled as by refresh_history.
    void show_new_events();
    // Opens the details window of the selected event, or tells the operator to select one.
    void view_selected_history();
    // Writes the whole history to a CSV file that the operator chooses. The file is written by a thread of
    // its own while a progress bar counts the rows, so the window, the pump and the alerts go on meanwhile;
    // the outcome box opens once it ends. Does nothing while an export runs.
    void export_csv();
    bool export_running() const { return export_job_ != nullptr; }
    // Stops the running export; the earlier file at its path stays as it was, and no box opens.
    void cancel_export();
    static constexpr int EXPORT_POLL_MS = 100;
    // Called on the exporting thread after each row written (tests hold the export up with it).
    void set_export_row_hook(std::function<void(qint64)> hook) { export_row_hook_ = std::move(hook); }

    // The view is given a window of the history's rows (HistoryWindow), moved as the operator scrolls; the
    // visible vertical bar spans the whole history.
    QTableView* history_tree() const { return history_tree_; }
    // Whether wheel input is taken as X11 button presses, which the list alone handles; by default where the
    // window system is X11.
    void set_wheel_buttons(bool buttons) { wheel_buttons_ = buttons; }
    HistoryModel* history_model() const { return model_; }
    HistoryWindow* history_window() const { return window_; }
    // The history's row at the top of the list, and scrolling the list so that a row is at the top (as far
    // as the end of the history lets it).
    int top_row() const;
    void scroll_list_to(int top);
    // The rows kept between the rows in view and the window's edges before the window moves.
    static constexpr int WINDOW_EDGE_ROWS = 500;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ExportJob;
    void follow_export();

    // Runs a read of the history; a busy history shows the notice and is read again later. False then.
    bool read_unless_busy(const std::function<void()>& read);

    int visible_rows() const;
    // Whether the rows in view from `top` sit in the window with room to spare (or up to the history's end).
    bool window_fits(int top) const;
    // Where the window starts for the rows in view from `top`: where it is, if they fit.
    int window_first_for(int top) const;
    void window_about_to_change();
    void window_changed();
    void follow_view_scroll();
    void sync_vertical_bar();
    // Before a key moves the current row: the window is put around it, or at one of the history's ends.
    enum class ListMove
    {
        step,
        history_top,
        history_bottom
    };
    std::optional<QModelIndex> before_cursor_move(ListMove move);
    void clear_list_selection();
    std::optional<qint64> id_of_window_row(int row) const;
    std::shared_ptr<HistoryDatabase> history_;
    std::shared_ptr<const SettingsHolder> settings_;
    Dialogs* dialogs_;
    HistoryModel* model_ = nullptr;
    HistoryWindow* window_ = nullptr;
    QScrollBar* vertical_bar_ = nullptr;
    // The top row to show once the window's reset is done.
    std::optional<int> pending_top_;
    // The selected and the current event, by id, so that they outlast the window's moves.
    std::optional<qint64> selected_id_;
    std::optional<qint64> current_id_;
    bool placing_ = false;
    bool syncing_ = false;
    bool follow_queued_ = false;
    QTableView* history_tree_ = nullptr;
    QLabel* busy_label_ = nullptr;
    QTimer* busy_retry_ = nullptr;
    bool wheel_buttons_;
    QPushButton* export_button_ = nullptr;
    QProgressBar* export_progress_ = nullptr;
    QPushButton* export_cancel_ = nullptr;
    QTimer* export_poll_ = nullptr;
    std::shared_ptr<ExportJob> export_job_;
    std::function<void(qint64)> export_row_hook_;
};

} // namespace olvane

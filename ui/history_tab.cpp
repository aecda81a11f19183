#include "ui/history_tab.h"

#include "base/background_thread.h"
#include "base/diagnostic_log.h"
#include "history/csv_export.h"
#include "history/history_database.h"
#include "notify/notification_settings.h"
#include "ui/details_window.h"
#include "ui/dialogs.h"
#include "ui/history_model.h"
#include "ui/scroll_bar_style.h"
#include "ui/wheel_input.h"

#include <QDate>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>

namespace olvane {

namespace {

// Used both for the row header and in sizeHint(), so the height the list asks for agrees with the
// rows it draws.
constexpr int ROW_HEIGHT = 27;
constexpr int MINIMUM_COLUMN_WIDTH = 60;
constexpr int NATURAL_ROWS = 8;

// The list at its natural size shows eight rows under its headings. Its model is a window of the history's
// rows; indexes of the history model itself are taken too, as the tab's callers hold those.
class HistoryTableView : public QTableView
{
public:
    // Given whether the move goes to the history's first row (Ctrl+Home), its last (Ctrl+End) or elsewhere;
    // a returned index is the move's target.
    using CursorHook = std::function<std::optional<QModelIndex>(int jump, bool by_key)>;
    static constexpr int STEP = 0;
    static constexpr int TO_TOP = 1;
    static constexpr int TO_BOTTOM = 2;

    HistoryTableView(HistoryWindow* window, QWidget* parent) : QTableView(parent), window_(window) {}

    QSize sizeHint() const override
    {
        const int frame = 2 * frameWidth();
        // Eight rows of 27 pixels make 216, to which the heading height and the frame on both
        // sides are added; the width stays the one QTableView proposes.
        return {QTableView::sizeHint().width(),
                horizontalHeader()->sizeHint().height() + NATURAL_ROWS * ROW_HEIGHT + frame};
    }

    QRect visualRect(const QModelIndex& index) const override
    {
        if (index.isValid() && index.model() == window_->history()) {
            const std::optional<int> row = window_->window_row(index.row());
            return row ? QTableView::visualRect(window_->index(*row, index.column())) : QRect();
        }
        return QTableView::visualRect(index);
    }

    // Sets the scroll position once the window's rows are laid out.
    void place(int value)
    {
        updateGeometries();
        verticalScrollBar()->setValue(value);
    }

    void set_cursor_hook(CursorHook hook) { cursor_hook_ = std::move(hook); }
    // After the view set its own bar's range and page step (in that order, so the range's signal comes
    // before the page step is known).
    void set_geometry_hook(std::function<void()> hook) { geometry_hook_ = std::move(hook); }

    void updateGeometries() override
    {
        QTableView::updateGeometries();
        if (geometry_hook_)
            geometry_hook_();
    }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        if (cursor_hook_) {
            const bool ends = modifiers & Qt::ControlModifier;
            const int jump = ends && action == MoveHome ? TO_TOP : ends && action == MoveEnd ? TO_BOTTOM : STEP;
            if (std::optional<QModelIndex> target = cursor_hook_(jump, in_key_press_))
                return *target;
        }
        return QTableView::moveCursor(action, modifiers);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        // The view also asks for a move when it gains the focus; only a key's move may scroll.
        in_key_press_ = true;
        QTableView::keyPressEvent(event);
        in_key_press_ = false;
    }

private:
    HistoryWindow* window_;
    CursorHook cursor_hook_;
    std::function<void()> geometry_hook_;
    bool in_key_press_ = false;
};

// The view's own bars stay hidden; the visible ones sit in the grid beside it and follow them both ways.
void link_scroll_bars(QScrollBar* internal, QScrollBar* external)
{
    // The range goes first because setValue() clamps to the range in force; a value copied earlier
    // would be cut to the new bar's default range.
    external->setRange(internal->minimum(), internal->maximum());
    external->setPageStep(internal->pageStep());
    external->setSingleStep(internal->singleStep());
    external->setValue(internal->value());
    // QScrollBar has no signal for a changed page or single step, so both are copied again
    // whenever the range changes, as it does when rows are added or the view is resized.
    QObject::connect(internal, &QScrollBar::rangeChanged, external, [internal, external](int minimum, int maximum) {
        external->setRange(minimum, maximum);
        external->setPageStep(internal->pageStep());
        external->setSingleStep(internal->singleStep());
    });
    // The two connections form a loop that ends by itself: setValue() emits valueChanged only when
    // the value really changes, so the second bar's answer finds the first already there.
    QObject::connect(internal, &QScrollBar::valueChanged, external, &QScrollBar::setValue);
    QObject::connect(external, &QScrollBar::valueChanged, internal, &QScrollBar::setValue);
}

// A failure that escapes one operator action ends that action only: it is recorded and the program goes on.
template <typename Action> void run_guarded(const char* action_name, Action action)
{
    // The callers are slots and an event filter, and an exception must not travel from there
    // through Qt's event loop. Anything not derived from std::exception is still passed on.
    try {
        action();
    } catch (const std::exception& failure) {
        DiagnosticLog::instance().error(QStringLiteral("Operator action \"%1\" failed").arg(QLatin1String(action_name)),
                                        QString::fromStdString(failure.what()));
    }
}

} // namespace

HistoryTab::HistoryTab(std::shared_ptr<HistoryDatabase> history, std::shared_ptr<const SettingsHolder> settings,
                       Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), history_(std::move(history)), settings_(std::move(settings)), dialogs_(&dialogs),
      wheel_buttons_(wheel_arrives_as_buttons())
{
    setObjectName(QStringLiteral("history_tab"));

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(10, 10, 10, 10);
    toolbar->setSpacing(8);
    auto* refresh_button = new QPushButton(QStringLiteral("Refresh"), this);
    refresh_button->setObjectName(QStringLiteral("history_refresh_button"));
    auto* details_button = new QPushButton(QStringLiteral("View Details"), this);
    details_button->setObjectName(QStringLiteral("history_details_button"));
    auto* export_button = new QPushButton(QStringLiteral("Export CSV"), this);
    export_button->setObjectName(QStringLiteral("history_export_button"));
    toolbar->addWidget(refresh_button);
    toolbar->addWidget(details_button);
    toolbar->addWidget(export_button);
    export_button_ = export_button;
    export_progress_ = new QProgressBar(this);
    export_progress_->setObjectName(QStringLiteral("history_export_progress"));
    export_progress_->setFormat(QStringLiteral("%v of %m rows"));
    export_progress_->setMinimumWidth(220);
    export_progress_->hide();
    toolbar->addWidget(export_progress_);
    export_cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    export_cancel_->setObjectName(QStringLiteral("history_export_cancel_button"));
    export_cancel_->hide();
    toolbar->addWidget(export_cancel_);
    connect(export_cancel_, &QPushButton::clicked, this, [this] { cancel_export(); });
    export_poll_ = new QTimer(this);
    export_poll_->setInterval(EXPORT_POLL_MS);
    connect(export_poll_, &QTimer::timeout, this, [this] { follow_export(); });
    busy_label_ = new QLabel(QStringLiteral("History is busy; trying again"), this);
    busy_label_->setObjectName(QStringLiteral("history_busy_label"));
    busy_label_->setStyleSheet(QStringLiteral("color: #555555;"));
    busy_label_->hide();
    toolbar->addWidget(busy_label_);
    toolbar->addStretch(1);
    busy_retry_ = new QTimer(this);
    busy_retry_->setSingleShot(true);
    busy_retry_->setInterval(BUSY_RETRY_MS);
    connect(busy_retry_, &QTimer::timeout, this, [this] { run_guarded("Refresh", [this] { refresh_history(); }); });
    page->addLayout(toolbar);
    connect(refresh_button, &QPushButton::clicked, this,
            [this] { run_guarded("Refresh", [this] { refresh_history(); }); });
    connect(details_button, &QPushButton::clicked, this,
            [this] { run_guarded("View Details", [this] { view_selected_history(); }); });
    connect(export_button, &QPushButton::clicked, this,
            [this] { run_guarded("Export CSV", [this] { export_csv(); }); });

    model_ = new HistoryModel(history_, this);
    window_ = new HistoryWindow(model_, this);
    window_->set_first_chooser([this] { return window_first_for(pending_top_.value_or(0)); });
    auto* view = new HistoryTableView(window_, this);
    view->set_cursor_hook([this](int jump, bool by_key) -> std::optional<QModelIndex> {
        if (!by_key)
            return std::nullopt;
        return before_cursor_move(jump == HistoryTableView::TO_TOP      ? ListMove::history_top
                                  : jump == HistoryTableView::TO_BOTTOM ? ListMove::history_bottom
                                                                        : ListMove::step);
    });
    view->set_geometry_hook([this] { sync_vertical_bar(); });
    history_tree_ = view;
    history_tree_->setObjectName(QStringLiteral("history_tree"));
    history_tree_->setModel(window_);
    history_tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    history_tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    history_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    history_tree_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    history_tree_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    history_tree_->setShowGrid(false);
    history_tree_->setWordWrap(false);
    history_tree_->setCornerButtonEnabled(false);
    history_tree_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    history_tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    history_tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    history_tree_->setFont(QFont(QStringLiteral("Segoe UI"), 9));
    // Tab leaves the list instead of walking its cells; Return opens the selected event.
    history_tree_->setTabKeyNavigation(false);
    history_tree_->installEventFilter(this);

    QHeaderView* rows = history_tree_->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(ROW_HEIGHT);
    rows->setDefaultSectionSize(ROW_HEIGHT);

    QHeaderView* headings = history_tree_->horizontalHeader();
    QFont heading_font(QStringLiteral("Segoe UI"), 9);
    heading_font.setBold(true);
    headings->setFont(heading_font);
    headings->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    headings->setHighlightSections(false);
    headings->setStretchLastSection(false);
    headings->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
    headings->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < HistoryModel::COLUMN_COUNT; ++column)
        headings->resizeSection(column, HistoryModel::column_width(column));

    auto* vertical_bar = new QScrollBar(Qt::Vertical, this);
    vertical_bar->setObjectName(QStringLiteral("history_vertical_scroll_bar"));
    apply_shared_scroll_bar_style(vertical_bar);
    auto* horizontal_bar = new QScrollBar(Qt::Horizontal, this);
    horizontal_bar->setObjectName(QStringLiteral("history_horizontal_scroll_bar"));
    apply_shared_scroll_bar_style(horizontal_bar);
    vertical_bar_ = vertical_bar;
    link_scroll_bars(history_tree_->horizontalScrollBar(), horizontal_bar);
    // The visible vertical bar spans the whole history: the view's own bar spans the window only.
    QScrollBar* internal = history_tree_->verticalScrollBar();
    connect(internal, &QScrollBar::rangeChanged, this, [this] { sync_vertical_bar(); });
    connect(internal, &QScrollBar::valueChanged, this, [this] { follow_view_scroll(); });
    connect(vertical_bar_, &QScrollBar::valueChanged, this, [this](int top) {
        if (!syncing_)
            scroll_list_to(top);
    });
    connect(window_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { window_about_to_change(); });
    connect(window_, &QAbstractItemModel::modelReset, this, [this] { window_changed(); });
    QItemSelectionModel* selection = history_tree_->selectionModel();
    connect(selection, &QItemSelectionModel::selectionChanged, this, [this, selection] {
        if (placing_)
            return;
        const QModelIndexList rows = selection->selectedRows();
        selected_id_ = rows.isEmpty() ? std::nullopt : id_of_window_row(rows.front().row());
    });
    connect(selection, &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (!placing_)
            current_id_ = current.isValid() ? id_of_window_row(current.row()) : std::nullopt;
    });
    sync_vertical_bar();

    auto* list_area = new QGridLayout;
    list_area->setContentsMargins(10, 0, 10, 10);
    list_area->setSpacing(4);
    list_area->addWidget(history_tree_, 0, 0);
    list_area->addWidget(vertical_bar, 0, 1);
    list_area->addWidget(horizontal_bar, 1, 0);
    list_area->addItem(new QSpacerItem(VERTICAL_SCROLL_BAR_WIDTH, HORIZONTAL_SCROLL_BAR_HEIGHT, QSizePolicy::Fixed,
                                       QSizePolicy::Fixed),
                       1, 1);
    list_area->setRowStretch(0, 1);
    list_area->setColumnStretch(0, 1);
    page->addLayout(list_area, 1);

    history_tree_->viewport()->installEventFilter(this);
}

HistoryTab::~HistoryTab()
{
    // A view hidden or resized while QWidget tears the children down would call into this object after its
    // own destructor ran.
    if (auto* view = dynamic_cast<HistoryTableView*>(history_tree_)) {
        view->set_geometry_hook({});
        view->set_cursor_hook({});
    }
    if (window_)
        window_->set_first_chooser({});
}

// Errors other than a busy database are thrown on to the caller. On false the model has kept its
// old rows, and the caller must leave out whatever it would do after a successful read.
bool HistoryTab::read_unless_busy(const std::function<void()>& read)
{
    const auto& alerting = settings_->current()->alerting;
    const bool acknowledged = alerting.record_acknowledgements && alerting.record_ack_details;
    // Compared on each read, so a changed setting takes effect with the next refresh or new event
    // and an unchanged one costs no page reads.
    if (acknowledged != model_->acknowledged_shown()) {
        // The column must be shown before it is resized, since its heading section exists only
        // from then on. Showing it again after it was hidden sets its default width anew.
        model_->set_acknowledged_shown(acknowledged);
        if (acknowledged)
            history_tree_->horizontalHeader()->resizeSection(
                HistoryModel::ACKNOWLEDGED_COLUMN, HistoryModel::column_width(HistoryModel::ACKNOWLEDGED_COLUMN));
    }
    try {
        read();
    } catch (const DatabaseError& failure) {
        if (!failure.is_busy())
            throw;
        busy_label_->show();
        // Starting a timer that is already running restarts its interval, so repeated clicks on
        // Refresh while the history is busy leave a single retry pending.
        busy_retry_->start();
        return false;
    }
    return true;
}

void HistoryTab::refresh_history()
{
    if (!read_unless_busy([this] { model_->refresh(); }))
        return;
    busy_retry_->stop();
    busy_label_->hide();
    clear_list_selection();
}

void HistoryTab::show_new_events()
{
    // A retry is due: it reads the whole list anyway.
    if (busy_retry_->isActive())
        return;
    const int top = top_row();
    int added = 0;
    if (!read_unless_busy([&] { added = model_->append_newer(); }))
        return;
    // Rows were added at the top: the operator who scrolled down keeps the rows in view; at the top the newest
    // come into view.
    if (top != 0 && added != 0)
        scroll_list_to(top + added);
    clear_list_selection();
}

void HistoryTab::clear_list_selection()
{
    selected_id_.reset();
    history_tree_->clearSelection();
}

std::optional<qint64> HistoryTab::id_of_window_row(int row) const
{
    const int history_row = window_->history_row(row);
    if (row < 0 || history_row >= model_->rowCount())
        return std::nullopt;
    return model_->id_at(history_row);
}

void HistoryTab::view_selected_history()
{
    const QModelIndexList selected = history_tree_->selectionModel()->selectedRows();
    // A selected row that the window no longer holds is still the selection.
    const std::optional<qint64> id = selected.isEmpty() ? selected_id_ : id_of_window_row(selected.front().row());
    if (!id) {
        dialogs_->information(window(), QStringLiteral("History"), QStringLiteral("Select an event first."));
        return;
    }
    show_event_details(*history_, *settings_, window(), *id);
}

int HistoryTab::top_row() const
{
    return window_->first() + history_tree_->verticalScrollBar()->value();
}

int HistoryTab::visible_rows() const
{
    return std::max(1, history_tree_->verticalScrollBar()->pageStep());
}

bool HistoryTab::window_fits(int top) const
{
    // Sized from the history's rows, as this is asked while the window is being given again.
    const int first = window_->first();
    const int end = first + std::min(HistoryWindow::WINDOW_ROWS, std::max(0, model_->rowCount() - first));
    const int low = first == 0 ? 0 : first + WINDOW_EDGE_ROWS;
    const int high = end >= model_->rowCount() ? end : end - WINDOW_EDGE_ROWS;
    return top >= low && top + visible_rows() <= high;
}

int HistoryTab::window_first_for(int top) const
{
    if (window_fits(top))
        return window_->first();
    return top - (HistoryWindow::WINDOW_ROWS - visible_rows()) / 2;
}

void HistoryTab::scroll_list_to(int top)
{
    top = std::clamp(top, 0, std::max(0, model_->rowCount() - 1));
    if (!window_fits(top)) {
        pending_top_ = top;
        if (window_->move_to(window_first_for(top)))
            return; // placed by window_changed
        pending_top_.reset();
    }
    placing_ = true;
    static_cast<HistoryTableView*>(history_tree_)->place(top - window_->first());
    placing_ = false;
    sync_vertical_bar();
}

void HistoryTab::window_about_to_change()
{
    // A change of the history's rows keeps the scroll position, as a view over every row would.
    if (!pending_top_)
        pending_top_ = top_row();
}

void HistoryTab::window_changed()
{
    const int top = pending_top_.value_or(0);
    pending_top_.reset();
    placing_ = true;
    // The view's reset dropped its selection and its current row; the ids bring them back where the window
    // holds them.
    const auto window_index = [this](const std::optional<qint64>& id) -> std::optional<QModelIndex> {
        if (!id)
            return std::nullopt;
        const std::optional<int> history_row = model_->row_of(*id);
        const std::optional<int> row = history_row ? window_->window_row(*history_row) : std::nullopt;
        if (!row)
            return std::nullopt;
        return window_->index(*row, 0);
    };
    if (const std::optional<QModelIndex> current = window_index(current_id_))
        history_tree_->selectionModel()->setCurrentIndex(*current, QItemSelectionModel::NoUpdate);
    if (const std::optional<QModelIndex> selected = window_index(selected_id_))
        history_tree_->selectionModel()->select(*selected,
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    static_cast<HistoryTableView*>(history_tree_)->place(top - window_->first());
    placing_ = false;
    sync_vertical_bar();
}

void HistoryTab::follow_view_scroll()
{
    if (placing_)
        return;
    sync_vertical_bar();
    // The view scrolled itself (wheel, keys, a selection): the window follows once the view is done.
    if (window_fits(top_row()) || follow_queued_)
        return;
    follow_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        follow_queued_ = false;
        scroll_list_to(top_row());
    });
}

void HistoryTab::sync_vertical_bar()
{
    if (!vertical_bar_)
        return; // still being built
    QScrollBar* internal = history_tree_->verticalScrollBar();
    syncing_ = true;
    const int beyond = model_->rowCount() - window_->size();
    vertical_bar_->setRange(0, internal->maximum() + beyond);
    vertical_bar_->setPageStep(internal->pageStep());
    vertical_bar_->setSingleStep(internal->singleStep());
    vertical_bar_->setValue(top_row());
    syncing_ = false;
}

std::optional<QModelIndex> HistoryTab::before_cursor_move(ListMove move)
{
    const int total = model_->rowCount();
    if (total == 0)
        return std::nullopt;
    const int column = std::max(0, history_tree_->currentIndex().column());
    // Ctrl+Home and Ctrl+End go to the ends of the whole history.
    if (move != ListMove::step) {
        const int target = move == ListMove::history_top ? 0 : total - 1;
        scroll_list_to(target);
        if (const std::optional<int> row = window_->window_row(target))
            return window_->index(*row, column);
        return std::nullopt;
    }
    // The current row with room around it in the window, as the move may go a page beyond it.
    const std::optional<int> current = current_id_ ? model_->row_of(*current_id_) : std::nullopt;
    if (current) {
        const int first = window_->first();
        const int end = first + window_->size();
        const bool room_above = first == 0 || *current >= first + WINDOW_EDGE_ROWS;
        const bool room_below = end >= total || *current < end - WINDOW_EDGE_ROWS;
        if (!room_above || !room_below)
            scroll_list_to(*current - visible_rows() / 2);
    } else if (window_->first() != 0) {
        // No current row: a move starts at the history's first row, as over a list of every row.
        scroll_list_to(0);
    } else if (!window_fits(top_row())) {
        scroll_list_to(top_row());
    }
    return std::nullopt;
}

struct HistoryTab::ExportJob
{
    CsvExportControl control;
    QString path;
    std::atomic<bool> finished{false};
    // Set by the exporting thread before `finished`.
    CsvExportOutcome outcome;
    std::optional<QString> read_failure;
};

void HistoryTab::export_csv()
{
    if (export_job_)
        return;
    // Fixed before the dialog opens: events that arrive meanwhile are not in the file. Two look-ups at the
    // ends of the table; the rows themselves are read by the exporting thread.
    const std::optional<std::pair<qint64, qint64>> range = history_->id_range();
    const QString title = QStringLiteral("Export History");
    if (!range) {
        dialogs_->information(window(), title, QStringLiteral("There are no events to export."));
        return;
    }
    const QString customer_site = settings_->customer_display_name();

    Dialogs::SaveFileRequest request;
    request.title = QStringLiteral("Export Olvane History");
    request.default_name = default_export_file_name(QDate::currentDate());
    request.default_suffix = QStringLiteral("csv");
    request.filters = QStringList{QStringLiteral("CSV files (*.csv)"), QStringLiteral("All files (*.*)")};
    const std::optional<QString> path = dialogs_->save_file(window(), request);
    if (!path)
        return;

    auto job = std::make_shared<ExportJob>();
    job->path = *path;
    job->control.after_row = export_row_hook_;
    const bool with_acknowledged =
        settings_->current()->alerting.record_acknowledgements && settings_->current()->alerting.record_ack_details;
    // The id range is the count for a history without gaps; the bar ends at the rows written in any case.
    const qint64 total = range->second - range->first + 1;
    export_progress_->setRange(0, static_cast<int>(std::min<qint64>(total, std::numeric_limits<int>::max())));
    export_progress_->setValue(0);
    export_progress_->show();
    export_cancel_->setEnabled(true);
    export_cancel_->show();
    export_button_->setEnabled(false);
    export_job_ = job;
    export_poll_->start();
    start_background_thread(
        "export_csv", [job, history = history_, newest = range->second, customer_site, with_acknowledged] {
            try {
                job->outcome =
                    export_history_csv(job->path, *history, newest, customer_site, with_acknowledged, job->control);
            } catch (const std::exception& failure) {
                // A read of the history that failed; the earlier file is left as it was.
                const auto* database = dynamic_cast<const DatabaseError*>(&failure);
                job->read_failure = database ? database->text() : QString::fromStdString(failure.what());
            }
            job->finished.store(true, std::memory_order_release);
        });
}

void HistoryTab::cancel_export()
{
    if (!export_job_)
        return;
    export_job_->control.cancel.store(true);
    export_cancel_->setEnabled(false);
}

void HistoryTab::follow_export()
{
    if (!export_job_)
        return;
    const std::shared_ptr<ExportJob> job = export_job_;
    const qint64 done = job->control.rows_done.load(std::memory_order_relaxed);
    const bool finished = job->finished.load(std::memory_order_acquire);
    if (finished && !job->read_failure && job->outcome.result == CsvExportResult::written)
        export_progress_->setMaximum(static_cast<int>(std::min<qint64>(done, std::numeric_limits<int>::max())));
    export_progress_->setValue(static_cast<int>(std::min<qint64>(done, export_progress_->maximum())));
    if (!finished)
        return;
    export_poll_->stop();
    export_job_.reset();
    export_progress_->hide();
    export_cancel_->hide();
    export_button_->setEnabled(true);

    const QString title = QStringLiteral("Export History");
    if (job->read_failure) {
        dialogs_->error(window(), title, *job->read_failure);
        return;
    }
    switch (job->outcome.result) {
    case CsvExportResult::written:
        dialogs_->information(window(), title, QStringLiteral("History exported to:\n") + job->path);
        return;
    case CsvExportResult::write_failed:
        dialogs_->error(window(), title, job->outcome.failure);
        return;
    case CsvExportResult::cancelled:
        return;
    }
}

bool HistoryTab::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == history_tree_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
            run_guarded("View Details", [this] { view_selected_history(); });
            // Returning true consumes the key, so the table does not act on it as well; other keys
            // return false and keep their normal effect, such as moving the selection.
            return true;
        }
        return false;
    }
    if (watched == history_tree_->viewport()) {
        if (event->type() == QEvent::Wheel) {
            // The X11 wheel buttons have no handler of the program's own: the list's scrolling alone runs.
            if (wheel_buttons_)
                return false;
            // Whole notches only, cut towards zero; the view's own wheel scrolling still runs afterwards.
            const int rows = -static_cast<QWheelEvent*>(event)->angleDelta().y() / 120;
            // One notch is 120 units: a delta of 120 gives -1, one row up, and -240 gives 2 rows
            // down. A fine-grained device sending 40 at a time gives 0, which leaves the scrolling
            // to the view. setValue() keeps the result within the list.
            if (rows != 0) {
                QScrollBar* bar = history_tree_->verticalScrollBar();
                bar->setValue(bar->value() + rows);
            }
            return false;
        }
        if (event->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // The first press of the double click has already reached the view and selected the
            // row, so the selection can be used here.
            run_guarded("View Details", [this] { view_selected_history(); });
            return false;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace olvane

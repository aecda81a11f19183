#pragma once

#include <QLabel>
#include <QStringList>

#include <array>
#include <optional>

class QFont;

namespace olvane {

// The characters of text kept for showing it in a few lines: a megabyte of outside text must never be laid out
// whole on the GUI thread. Cuts only between characters, never inside a surrogate pair.
QString display_prefix(const QString& text, qsizetype limit = 2048);

// text as a screen reader is to read it: each line without the blanks that pad or align it on screen (runs of
// white space are one blank, none at either end), and no empty lines. Reads at most limit characters of text.
QString spoken_text(const QString& text, qsizetype limit = 4096);

// text broken into lines no wider than width: at blanks, or anywhere inside a word longer than a line. With
// max_lines above 0 at most that many lines come back, the last ending in "…" when text did not fit. Lays out
// only a prefix of text when max_lines bounds it.
// elided, when given, tells whether the lines end in that "…".
QStringList fit_text_lines(const QString& text, const QFont& font, int width, int max_lines, bool* elided = nullptr);

// A plain-text label that wraps and elides itself: its lines come from fit_text_lines at its own width (at
// most wrap_width), so nothing is cut off silently, and its height follows its width. text() is what is
// shown; full_text() what was given, and read by screen readers as spoken_text, not cut where the lines are.
// GUI thread only.
class FittedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit FittedLabel(QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_text_; }
    // 0: as many lines as the text needs.
    void set_max_lines(int lines);
    // The widest a line may be; 0: the label's width only.
    void set_wrap_width(int pixels);
    // The narrowest the layout may make the label.
    void set_minimum_text_width(int pixels);
    // True when the text shown is not the whole text.
    bool is_elided() const { return elided_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Fit
    {
        int width = -1;
        QStringList lines;
        bool elided = false;
    };
    int line_width_for(int label_width) const;
    const Fit& lines_for(int line_width) const;
    // The width of the whole text as one line, or -1 where it may not be laid out as one (line breaks,
    // controls, a prefix shown): a text narrower than the line needs no layout to be one line.
    int single_line_width() const;
    void forget_fits();
    void refit();

    QString full_text_;
    int max_lines_ = 0;
    int wrap_width_ = 0;
    int minimum_text_width_ = 40;
    bool elided_ = false;
    // The layout asks for the height at a few widths in turn (the hint's, the column's, the window's), so the
    // last few fits are kept: each one lays the text out anew.
    static constexpr int KEPT_FITS = 4;
    mutable std::array<Fit, KEPT_FITS> fits_;
    mutable int next_fit_ = 0;
    mutable std::optional<int> single_line_width_;
};

} // namespace olvane

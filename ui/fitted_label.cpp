/*
 * Shows a text in a label on lines it breaks itself to a pixel width, ending the last one in "…"
 * when a line limit cuts the text. FittedLabel keeps the full text apart from the shown one; its
 * setters, resizes and font or style changes lead to refit, which joins the fitted lines and sets
 * them as the label's text. Painting and heightForWidth both take their lines from lines_for, so
 * the height asked for matches the lines shown. Fits are stored by line width alone, so
 * forget_fits has to run before refit when the text, the font or a limit changes.
 */
#include "ui/fitted_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

#include <algorithm>

namespace olvane {
namespace {

const QString ELLIPSIS = QString(QChar(0x2026));

// No line of any width a screen offers holds more characters than this.
constexpr qsizetype CHARACTERS_PER_LINE_BOUND = 512;
// Longer texts are always laid out: measuring them whole as one line would cost what the layout saves.
constexpr qsizetype SINGLE_LINE_BOUND = 1024;

QString without_trailing_blanks(QString line)
{
    qsizetype end = line.size();
    while (end > 0 && line.at(end - 1).isSpace())
        --end;
    line.truncate(end);
    return line;
}

// Takes a surrogate pair away whole, so that no half character is left before the "…".
void chop_one_character(QString& text)
{
    const bool pair = text.size() >= 2 && text.back().isLowSurrogate() && text.at(text.size() - 2).isHighSurrogate();
    text.chop(pair ? 2 : 1);
}

// The start of source in one line of width pixels, ending in "…".
QString elided_line(QString source, const QFontMetrics& metrics, int width)
{
    // The source runs on past the last line's own paragraph: "alpha\nbeta" becomes "alpha beta",
    // so the line is filled with what follows instead of stopping at the break.
    source.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QString elided = metrics.elidedText(source, Qt::ElideRight, width);
    if (elided.endsWith(ELLIPSIS))
        return elided;
    // The rest of the text was not in source: mark the cut all the same.
    QString line = without_trailing_blanks(source);
    // Stops at an empty line at the latest, so a width narrower than the sign still gives "…"
    // alone.
    while (!line.isEmpty() && metrics.horizontalAdvance(line + ELLIPSIS) > width)
        chop_one_character(line);
    return without_trailing_blanks(line) + ELLIPSIS;
}

} // namespace

// May return one unit less than limit: where the cut would fall between the halves of a surrogate
// pair, the first half goes too. With limit 4, three letters and an emoji (five units) give the
// three letters.
QString display_prefix(const QString& text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    qsizetype end = limit;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
}

// Collapses blanks within lines and drops empty ones, keeping the other breaks: " A  b\n\nc"
// becomes "A b\nc".
QString spoken_text(const QString& text, qsizetype limit)
{
    QStringList lines = display_prefix(text, limit).split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = line.simplified();
    lines.removeAll(QString());
    return lines.join(QLatin1Char('\n'));
}

// Breaks text at its newlines, then each paragraph by words, or inside a word too long for the
// width. A max_lines of 0 or less means no limit; elided may be null.
QStringList fit_text_lines(const QString& text, const QFont& font, int width, int max_lines, bool* elided)
{
    const QFontMetrics metrics(font);
    width = std::max(width, 1);
    // Bounds the layout work for a huge text: 3 lines look at no more than 1536 characters. A cut
    // here counts as elided even if the lines found stay within max_lines.
    const QString source = max_lines > 0 ? display_prefix(text, max_lines * CHARACTERS_PER_LINE_BOUND) : text;
    const bool cut = source.size() < text.size();
    bool more = false; // lines beyond max_lines
    QStringList lines;
    qsizetype last_start = 0; // in source, of the last line kept
    qsizetype paragraph_start = 0;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The end itself is included, so an empty text gives one empty line and "a\n" gives two.
    while (paragraph_start <= source.size()) {
        if (max_lines > 0 && lines.size() >= max_lines) {
            more = true;
            break;
        }
        qsizetype paragraph_end = source.indexOf(QLatin1Char('\n'), paragraph_start);
        if (paragraph_end < 0)
            paragraph_end = source.size();
        const QString paragraph = source.mid(paragraph_start, paragraph_end - paragraph_start);
        if (paragraph.isEmpty()) {
            last_start = paragraph_start;
            lines.append(QString());
        } else {
            QTextLayout layout(paragraph, font);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // Checked after createLine: a valid line here proves that text is left over, while
                // a paragraph ending exactly at the limit does not count as cut.
                if (max_lines > 0 && lines.size() >= max_lines) {
                    more = true;
                    break;
                }
                line.setLineWidth(width);
                last_start = paragraph_start + line.textStart();
                lines.append(without_trailing_blanks(paragraph.mid(line.textStart(), line.textLength())));
            }
            layout.endLayout();
        }
        if (more)
            break;
        paragraph_start = paragraph_end + 1;
    }
    more = more || cut;
    // The last line is built anew from where it starts in source, since its wrapped form has
    // already lost the words that could still fill it.
    if (more && !lines.isEmpty())
        lines.back() = elided_line(source.mid(last_start), metrics, width);
    if (elided)
        *elided = more;
    return lines;
}

FittedLabel::FittedLabel(QWidget* parent) : QLabel(parent)
{
    // Plain text keeps markup in a message from being interpreted; word wrap is off because the
    // breaks are already in the text.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Never squeezed below the height of its lines: that would cut them off.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FittedLabel::set_full_text(const QString& text)
{
    full_text_ = text;
    // Taken from the full text, so a screen reader is not limited to the elided lines.
    setAccessibleName(spoken_text(text));
    forget_fits();
    refit();
    updateGeometry();
}

void FittedLabel::set_max_lines(int lines)
{
    max_lines_ = std::max(lines, 0);
    forget_fits();
    refit();
    updateGeometry();
}

void FittedLabel::set_wrap_width(int pixels)
{
    wrap_width_ = std::max(pixels, 0);
    forget_fits();
    refit();
    updateGeometry();
}

// Only the minimum size hint depends on this, so the stored fits stay valid.
void FittedLabel::set_minimum_text_width(int pixels)
{
    minimum_text_width_ = std::max(pixels, 1);
    updateGeometry();
}

// With a wrap width of 300 and 10 pixels of margins, a label 400 wide gives 390, capped to 300,
// less the slack: 299.
int FittedLabel::line_width_for(int label_width) const
{
    const QMargins margins = contentsMargins();
    int width = label_width - margins.left() - margins.right() - 2 * margin();
    if (wrap_width_ > 0)
        width = std::min(width, wrap_width_);
    // One pixel of slack: a line measured to the pixel may be painted a fraction wider.
    return std::max(width - 1, 1);
}

// The slots are reused in turn, so the returned reference holds only until later misses overwrite
// its slot or forget_fits clears it.
const FittedLabel::Fit& FittedLabel::lines_for(int line_width) const
{
    for (const Fit& fit : fits_) {
        if (fit.width == line_width)
            return fit;
    }
    Fit& fit = fits_[static_cast<std::size_t>(next_fit_)];
    next_fit_ = (next_fit_ + 1) % KEPT_FITS;
    // Two pixels to spare, so that no rounding of the advance can decide it.
    if (const int single = single_line_width(); single >= 0 && single + 2 <= line_width) {
        fit.lines = QStringList{without_trailing_blanks(full_text_)};
        fit.elided = false;
    } else {
        fit.lines = fit_text_lines(full_text_, font(), line_width, max_lines_, &fit.elided);
    }
    fit.width = line_width;
    return fit;
}

// Measured once and kept; -1 means the text must go through the layout, as an empty one does.
int FittedLabel::single_line_width() const
{
    if (!single_line_width_) {
        const qsizetype bound = max_lines_ > 0 ? max_lines_ * CHARACTERS_PER_LINE_BOUND : SINGLE_LINE_BOUND;
        const bool one_line = !full_text_.isEmpty() && full_text_.size() <= std::min(bound, SINGLE_LINE_BOUND) &&
                              std::none_of(full_text_.begin(), full_text_.end(), [](QChar c) {
                                  // Control characters and the Unicode line and paragraph
                                  // separators can break a line or be spaced differently in a
                                  // layout, so one plain advance would not describe them.
                                  const char16_t u = c.unicode();
                                  return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
                              });
        single_line_width_ = one_line ? fontMetrics().horizontalAdvance(full_text_) : -1;
    }
    return *single_line_width_;
}

void FittedLabel::forget_fits()
{
    for (Fit& fit : fits_)
        fit = Fit{};
    next_fit_ = 0;
    single_line_width_.reset();
}

int FittedLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const auto count = static_cast<int>(std::max<qsizetype>(lines_for(line_width_for(width)).lines.size(), 1));
    return count * fontMetrics().lineSpacing() + margins.top() + margins.bottom() + 2 * margin();
}

QSize FittedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    const int frame = margins.left() + margins.right() + 2 * margin();
    int natural = 0;
    if (const int single = single_line_width(); single >= 0) {
        natural = single + 2;
    } else {
        // Only a prefix is measured, to keep the hint cheap for long texts; the height below still
        // comes from the real fit.
        const QString shown = display_prefix(full_text_, max_lines_ > 0 ? 4 * CHARACTERS_PER_LINE_BOUND : 8192);
        for (const QString& paragraph : shown.split(QLatin1Char('\n')))
            natural = std::max(natural, fontMetrics().horizontalAdvance(paragraph) + 2);
    }
    if (wrap_width_ > 0)
        natural = std::min(natural, wrap_width_ + 1);
    const int width = natural + frame;
    return {width, heightForWidth(width)};
}

// The width may shrink to the minimum text width, but a shorter text asks for no more than its
// own: a hint of 60 with a minimum of 120 gives 60.
QSize FittedLabel::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    const QMargins margins = contentsMargins();
    return {std::min(hint.width(), minimum_text_width_),
            fontMetrics().lineSpacing() + margins.top() + margins.bottom() + 2 * margin()};
}

void FittedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    refit();
}

void FittedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        forget_fits();
        refit();
        updateGeometry();
    }
}

void FittedLabel::refit()
{
    // Before the first layout the label has no width of its own yet; fit at its hint until it has.
    const int width = testAttribute(Qt::WA_Resized) || isVisible() ? this->width() : sizeHint().width();
    const Fit& fit = lines_for(line_width_for(width));
    const QString shown = fit.lines.join(QLatin1Char('\n'));
    elided_ = fit.elided;
    // Runs on each resize, so an unchanged text is not set again and causes no new layout round.
    if (text() != shown)
        setText(shown);
}

} // namespace olvane

// The tree control: text measuring, shortening and wrapping helpers, and the
// hint window.

#include "tree/BranchlyTree.Core.Private.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QToolTip>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Text helpers

namespace {

// Positions (in UTF-16 units) of the user-perceived character boundaries of
// s, from 0 to s.size(), so that no cut splits a surrogate pair or a
// combining sequence.
std::vector<int> CharacterBoundaries(const QString &s)
{
    std::vector<int> bounds;
    bounds.push_back(0);
    // An empty string yields the single boundary 0, so callers that take size() - 1 as the
    // character count get zero.
    if (s.isEmpty())
        return bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    int p;
    while ((p = finder.toNextBoundary()) != -1)
        if (p > bounds.back())
            bounds.push_back(p);
    if (bounds.back() != s.size())
        bounds.push_back(int(s.size()));
    return bounds;
}

// Gives the width of the widest line when s contains line breaks, because GetTextSize measures
// line by line.
int MeasureWidth(const TTextMeasurer &dc, const QString &s, int drawFormat)
{
    TBTRect r;
    GetTextSize(dc, s, r, drawFormat);
    return r.Width();
}

} // namespace

// Binary search for the longest prefix that fits in width together with the ellipsis. The ellipsis
// is appended even to text that would fit whole, so callers must check that first. An
// ellipsisWidth of 0 means it is measured here.
QString ShortenString(const TTextMeasurer &dc, const QString &s, int width, int ellipsisWidth)
{
    if (s.isEmpty() || width <= 0)
        return QString();
    if (ellipsisWidth == 0)
        ellipsisWidth = dc.TextWidth(Ellipsis);
    if (ellipsisWidth >= width)
        return QString();
    const std::vector<int> bounds = CharacterBoundaries(s);
    const int length = int(bounds.size()) - 1;
    // The search stops at length - 1, so at least one character is dropped. Prefix 0 needs no
    // measuring, since the ellipsis alone is already known to fit.
    int low = 0, high = length - 1;
    while (low < high) {
        // Rounding up keeps the loop moving when high is low + 1. With five characters of 10, an
        // ellipsis of 25 and width 50, probe 2 fits (45), probe 3 does not (55), and two
        // characters remain.
        const int probe = (low + high + 1) / 2;
        if (width < dc.TextWidth(s.left(bounds[size_t(probe)])) + ellipsisWidth)
            high = probe - 1;
        else
            low = probe;
    }
    return s.left(bounds[size_t(low)]) + Ellipsis;
}

// Left and Top are inputs; only Right and Bottom are set from them. An empty string still gets the
// height of one line, and a trailing line break adds another.
void GetTextSize(const TTextMeasurer &dc, const QString &s, TBTRect &r, int drawFormat)
{
    Q_UNUSED(drawFormat);
    r.Right = r.Left + 1;
    r.Bottom = r.Top + 1;
    const QStringList lines = QString(s).replace(QLatin1String("\r\n"), QLatin1String("\n")).split(QLatin1Char('\n'));
    int w = 0;
    for (const QString &line : lines)
        w = std::max(w, dc.TextWidth(line));
    r.Right = r.Left + w;
    r.Bottom = r.Top + int(lines.size()) * dc.LineHeight();
}

// Greedy wrapping at spaces. Right-to-left text is filled from its last word backwards: where two
// words fit, "a b c" gives "b c" then "a", instead of "a b" then "c".
QString WrapString(const TTextMeasurer &dc, const QString &s, const TBTRect &bounds, bool rightToLeft, int drawFormat)
{
    if (s.isEmpty())
        return QString();
    const int w = bounds.Width();
    QStringList words = s.split(QLatin1Char(' '));
    if (rightToLeft)
        std::reverse(words.begin(), words.end());
    QStringList lines;
    QString line;
    // An empty line cannot stand for "no word yet", because leading or doubled spaces produce
    // empty words that must be kept.
    bool lineHasWord = false;
    int i = 0;
    while (i < words.size()) {
        const QString &word = words[i];
        const QString candidate = !lineHasWord ? word
                                  : rightToLeft ? word + QLatin1Char(' ') + line
                                                : line + QLatin1Char(' ') + word;
        if (MeasureWidth(dc, candidate, drawFormat) <= w) {
            line = candidate;
            lineHasWord = true;
            ++i;
            continue;
        }
        // The index stays put, so the same word is tried again alone on a fresh line.
        if (lineHasWord) {
            lines << line;
            line.clear();
            lineHasWord = false;
            continue;
        }
        // The word alone is too wide: cut it a character at a time, keeping
        // at least two characters on the line.
        const std::vector<int> b = CharacterBoundaries(word);
        const int chars = int(b.size()) - 1;
        int take = chars;
        QString piece = word;
        while (take > 2) {
            --take;
            piece = rightToLeft ? word.mid(b[size_t(chars - take)]) : word.left(b[size_t(take)]);
            if (MeasureWidth(dc, piece, drawFormat) <= w)
                break;
        }
        if (take >= chars) {
            // A word of one or two characters is taken whole.
            lines << word;
            ++i;
            continue;
        }
        lines << piece;
        // The remainder replaces the word and is wrapped next, possibly sharing its line with
        // following words. If four of the six characters in "abcdef" fit, "ef" remains;
        // right-to-left, "cdef" is taken and "ab" remains.
        words[i] = rightToLeft ? word.left(b[size_t(chars - take)]) : word.mid(b[size_t(take)]);
    }
    if (lineHasWord)
        lines << line;
    return lines.join(QLatin1String("\r\n"));
}

TBTRect OrderRect(const TBTRect &r)
{
    return {std::min(r.Left, r.Right), std::min(r.Top, r.Bottom), std::max(r.Left, r.Right),
            std::max(r.Top, r.Bottom)};
}

// Sorts the inclusive range l to r by the node values themselves, not by tree position. An invalid
// range, or one with fewer than two entries, is left alone.
void QuickSort(std::vector<PBranchlyNode> &nodes, int l, int r)
{
    if (l < 0 || r >= int(nodes.size()) || l >= r)
        return;
    std::sort(nodes.begin() + l, nodes.begin() + r + 1, std::less<PBranchlyNode>());
}

// Replaces the painter's clip with r, narrowed by visibleRegion if given. r is in logical
// coordinates, visibleRegion in device coordinates.
void ClipCanvas(QPainter &canvas, const TBTRect &r, const QRegion *visibleRegion)
{
    QRegion region(canvas.transform().mapRect(r.toQRect()));
    if (visibleRegion)
        region &= *visibleRegion;
    const QTransform t = canvas.transform();
    // The region is already mapped, so the transform must be off here or it would be applied
    // twice.
    canvas.resetTransform();
    canvas.setClipRegion(region);
    canvas.setTransform(t);
}

// The point is mapped with the transform in force now, so call this after setting the transform.
void SetBrushOrigin(QPainter &canvas, int x, int y)
{
    canvas.setBrushOrigin(canvas.transform().map(QPoint(x, y)));
}

// ===========================================================================
// Hint window

TBranchlyTreeHintWindow::TBranchlyTreeHintWindow(QWidget *parent) : QWidget(parent, Qt::ToolTip)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
}

// Besides returning the size, this stores the data and font that paintEvent uses and may move
// HintInfo's HintPos, so it must run before each showing.
TBTRect TBranchlyTreeHintWindow::CalcHintRect(int maxWidth, const QString &text, const TBTHintData *data)
{
    if (!data)
        return {};
    m_hintData = *data;
    m_text = text;
    TBaseBranchlyTree *tree = data->Tree;
    if (tree && data->Node && data->HintKind == hkOwnerDraw)
        return data->HintRect;
    QFont font = QToolTip::font();
    if (tree && data->Node && tree->GetHintMode() == hmTooltip) {
        font = tree->font();
        // A string tree's paint-text event may change the font for the
        // node's normal text (a bold row), and the tooltip shows it so.
        if (auto *strings = dynamic_cast<TCustomBranchlyStringTree *>(tree)) {
            // The image only gives the event a painter to set its font on; nothing drawn there is
            // used.
            QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
            QPainter canvas(&scratch);
            canvas.setFont(font);
            strings->DoPaintText(data->Node, canvas, data->Column, ttNormal);
            font = canvas.font();
        }
    }
    setFont(font);
    const QFontMetrics metrics(font);
    const QRect bounding = metrics.boundingRect(QRect(0, 0, std::max(maxWidth, 1), 100000),
                                                Qt::TextWordWrap | Qt::AlignLeft, text);
    // The extra 8 and 4 match the margins of 4 and 2 per side in paintEvent; change them together.
    TBTRect r{0, 0, bounding.width() + 8, bounding.height() + 4};
    if (tree && data->HintInfo) {
        const bool tooltipOfNode = data->Node && tree->GetHintMode() == hmTooltip;
        if (!(tooltipOfNode && r.Width() >= tree->width())) {
            const QPoint origin = tree->viewport()->mapToGlobal(QPoint(0, 0));
            if (tree->layoutDirection() == Qt::LeftToRight) {
                data->HintInfo->HintPos.setX(std::max(data->HintInfo->HintPos.x(), origin.x()));
            } else if (!tooltipOfNode) {
                // Leaves the right edge 20 pixels beyond the old position: x 300 with width 120
                // becomes 200, ending at 320.
                data->HintInfo->HintPos.rx() -= r.Width() - 20;
            } else {
                const int right = std::min(origin.x() + tree->viewport()->width(),
                                           data->HintInfo->CursorRect.Right);
                // Aligns the right edge with the nearer of the viewport's edge and CursorRect's,
                // but never moves the hint left.
                data->HintInfo->HintPos.setX(std::max(data->HintInfo->HintPos.x(), right - r.Width()));
            }
        }
    }
    return r;
}

void TBranchlyTreeHintWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    TBaseBranchlyTree *tree = m_hintData.Tree;
    // Must stay the same test as in CalcHintRect, which sizes such hints from HintRect.
    if (tree && m_hintData.Node && m_hintData.HintKind == hkOwnerDraw) {
        tree->DoDrawHint(painter, m_hintData.Node, TBTRect{0, 0, width() - 2, height() - 2}, m_hintData.Column);
        return;
    }
    painter.fillRect(rect(), palette().color(QPalette::ToolTipBase));
    painter.setPen(palette().color(QPalette::ToolTipText));
    // The flags equal those used for measuring, so lines break where CalcHintRect expected.
    painter.drawText(rect().adjusted(4, 2, -4, -2), Qt::TextWordWrap | Qt::AlignLeft, m_text);
}

void TBranchlyTreeHintWindow::hideEvent(QHideEvent *event)
{
    // Drops the tree and node pointers, so a hidden window does not hold on to a node that may be
    // deleted.
    m_hintData = TBTHintData();
    QWidget::hideEvent(event);
}

} // namespace flowtally

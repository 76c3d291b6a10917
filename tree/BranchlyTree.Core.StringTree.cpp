// The tree control: the string tree, the filtered string tree and the
// owner-drawn tree.

#include "tree/BranchlyTree.Core.Private.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <optional>

namespace flowtally {

// ===========================================================================
// String tree

TCustomBranchlyStringTree::TCustomBranchlyStringTree(QWidget *parent, int pixelsPerInch)
    : TBaseBranchlyTree(parent, pixelsPerInch)
{
    // A tree made in code for a form starts without a placeholder text.
    if (!parent)
        m_defaultText = QStringLiteral("Node");
    // Two per-node areas are reserved here: one 32-bit word for the main column's width, then
    // CachedColumns words for the other columns. The offsets are bytes from the start of a node
    // and must be set before FontChanged runs, because it reaches the caches through them.
    m_internalDataOffset = AllocateInternalDataArea(sizeof(uint32_t));
    m_columnCacheOffset = AllocateInternalDataArea(CachedColumns * sizeof(uint32_t));
    FontChanged();
}

// A value of 0 means "not measured yet". DoGetNodeWidth stores at least 1, while FontChanged,
// InvalidateNode, ReinitNode and MainColumnChanged write 0 to force a new measurement.
uint32_t &TCustomBranchlyStringTree::WidthCache(PBranchlyNode node) const
{
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(node) + m_internalDataOffset);
}

// Points at the first of CachedColumns slots. Nothing is checked here, so the caller must keep its
// column index below CachedColumns.
uint32_t *TCustomBranchlyStringTree::ColumnWidthCache(PBranchlyNode node) const
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(node) + m_columnCacheOffset);
}

int TCustomBranchlyStringTree::CachedTextWidth(PBranchlyNode node) const
{
    // Reads the cache without measuring, so 0 stands both for a null node and for a node whose
    // width is not known yet.
    return node ? int(WidthCache(node)) : 0;
}

TCustomStringTreeOptions &TCustomBranchlyStringTree::TreeOptions() const
{
    // The cast is unchecked: an override of GetOptionsClass has to return a class derived from
    // TCustomStringTreeOptions.
    return static_cast<TCustomStringTreeOptions &>(GetTreeOptions());
}

std::unique_ptr<TCustomBranchlyTreeOptions> TCustomBranchlyStringTree::GetOptionsClass()
{
    return std::make_unique<TCustomStringTreeOptions>(this);
}

void TCustomBranchlyStringTree::SetDefaultText(const QString &value)
{
    if (value == m_defaultText)
        return;
    m_defaultText = value;
    if (!IsLoading())
        Invalidate();
}

QString TCustomBranchlyStringTree::Text(PBranchlyNode node, TColumnIndex column)
{
    // The default text is put in first, so it stays when the OnGetText handler leaves the string
    // alone. A null node or the root gets it without any handler call.
    QString text = m_defaultText;
    if (node && node != RootNode()) {
        // The node is initialised before the handler is asked, because the handler may depend on
        // data set during initialisation.
        if (!node->Has(nsInitialized))
            InitNode(node);
        DoGetText(node, column, ttNormal, text);
    }
    return text;
}

QString TCustomBranchlyStringTree::StaticText(PBranchlyNode node, TColumnIndex column)
{
    // Static text starts empty instead of with the default text, so a node shows none unless the
    // handler supplies it.
    QString text;
    if (node && node != RootNode()) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        DoGetText(node, column, ttStatic, text);
    }
    return text;
}

void TCustomBranchlyStringTree::DoGetText(PBranchlyNode node, TColumnIndex column, TBSTTextType textType, QString &text)
{
    if (OnGetText)
        OnGetText(this, node, column, textType, text);
}

void TCustomBranchlyStringTree::DoPaintText(PBranchlyNode node, QPainter &canvas, TColumnIndex column,
                                            TBSTTextType textType)
{
    if (OnPaintText)
        OnPaintText(this, canvas, node, column, textType);
}

void TCustomBranchlyStringTree::DoNewText(PBranchlyNode node, TColumnIndex column, const QString &text)
{
    if (OnNewText)
        OnNewText(this, node, column, text);
    // The new text can change the extent of the tree. Inside an update bracket this is left to
    // EndUpdate, which refreshes the scroll bars itself.
    if (GetUpdateCount() == 0)
        UpdateScrollBars(true);
}

void TCustomBranchlyStringTree::changeEvent(QEvent *event)
{
    TBaseBranchlyTree::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        FontChanged();
}

void TCustomBranchlyStringTree::FontChanged()
{
    // Text height and ellipsis width are kept for the tree font so that painting need not measure
    // them per cell. The cached widths of all nodes belong to the old font and are set back to 0
    // below.
    const QFontMetrics metrics(font());
    m_textHeight = metrics.height();
    m_ellipsisWidth = metrics.horizontalAdvance(Ellipsis);
    if (RootNode())
        for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
            WidthCache(run) = 0;
            std::fill_n(ColumnWidthCache(run), CachedColumns, 0u);
        }
}

QSize TCustomBranchlyStringTree::DoTextMeasuring(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                 const QString &text)
{
    // The height defaults to that of the tree font, even if the canvas has another font. Multiline
    // nodes replace both values with the extent of the wrapped text.
    int width = MeasureTextWidth(canvas.font(), text);
    int height = m_textHeight;
    if (node && node->Has(nsMultiline)) {
        int flags = Qt::TextWordWrap;
        flags |= m_alignment == taRightJustify ? Qt::AlignRight : m_alignment == taCenter ? Qt::AlignHCenter
                                                                                          : Qt::AlignLeft;
        // The width just measured is the wrapping limit, raised to 1 so that the rectangle is not
        // empty. The height of 1 << 20 (1048576) pixels leaves room for as many lines as the text
        // needs.
        const QRect laid = QFontMetrics(canvas.font()).boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), flags, text);
        width = laid.width();
        height = laid.height();
    }
    // The handlers run last and receive the computed values by reference, so they can adjust them
    // or replace them outright.
    if (OnMeasureTextWidth)
        OnMeasureTextWidth(this, canvas, node, column, text, width);
    if (OnMeasureTextHeight)
        OnMeasureTextHeight(this, canvas, node, column, text, height);
    return QSize(width, height);
}

namespace {

// Text extents on a painter's current font, for the shortening helper.
class TCanvasMeasurer : public TTextMeasurer
{
public:
    explicit TCanvasMeasurer(const QPainter &canvas) : m_font(canvas.font()), m_metrics(m_font) {}
    int TextWidth(const QString &text) const override { return MeasureTextWidth(m_font, text); }
    int LineHeight() const override { return m_metrics.height(); }

private:
    // The font must stay declared before the metrics: members are initialised in declaration
    // order, and m_metrics is built from m_font. Both are copies, so later font changes on the
    // painter do not reach a measurer.
    QFont m_font;
    QFontMetrics m_metrics;
};

} // namespace

QString TCustomBranchlyStringTree::DoShortenString(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                   const QString &s, int width, int ellipsisWidth)
{
    QString result;
    bool done = false;
    if (OnShortenString)
        OnShortenString(this, canvas, node, column, s, width, result, done);
    // The done flag decides, not the content of the result, so a handler can deliberately return
    // an empty string.
    if (done)
        return result;
    return ShortenString(TCanvasMeasurer(canvas), s, width, ellipsisWidth);
}

void TCustomBranchlyStringTree::DoTextDrawing(TBTPaintInfo &paintInfo, const QString &text, const TBTRect &cellRect,
                                              int drawFormat)
{
    bool defaultDraw = true;
    if (OnDrawText)
        OnDrawText(this, *paintInfo.Canvas, paintInfo.Node, paintInfo.Column, text, cellRect, defaultDraw);
    if (defaultDraw)
        paintInfo.Canvas->drawText(cellRect.toQRect(), drawFormat, text);
}

int TCustomBranchlyStringTree::CalculateTextWidth(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                  const QString &text)
{
    // The width includes a text margin on both sides. With a margin of 4 and a measured text of 60
    // the result is 68. An empty text gives the two margins alone, without calling a handler.
    int width = 2 * m_textMargin;
    if (!text.isEmpty()) {
        // The canvas may still carry the font of another cell. Measuring has to start from the
        // tree font, which OnPaintText may then change for this node; the change stays on the
        // canvas, so DoGetNodeWidth saves and restores around this call.
        if (canvas.font() != font())
            canvas.setFont(font());
        DoPaintText(node, canvas, column, ttNormal);
        width += DoTextMeasuring(canvas, node, column, text).width();
    }
    return width;
}

int TCustomBranchlyStringTree::CalculateStaticTextWidth(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                        const QString &text)
{
    // These are the cases in which DoPaintNode paints no static text, so they must take up no
    // width either. Keep the two conditions in step.
    if (text.isEmpty() || m_alignment == taCenter || (node && node->Has(nsMultiline)) ||
        !TreeOptions().StringOptions().contains(toShowStaticText))
        return 0;
    DoPaintText(node, canvas, column, ttStatic);
    return DoTextMeasuring(canvas, node, column, text).width() + m_textMargin;
}

namespace {

// A painter on a one-pixel image for measuring outside painting.
struct TScratchCanvas
{
    // The image must stay declared before the painter. The painter is constructed on it and, as
    // members are destroyed in reverse order, ends before its device goes away.
    QImage image{1, 1, QImage::Format_ARGB32_Premultiplied};
    QPainter painter{&image};
};

} // namespace

int TCustomBranchlyStringTree::DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas)
{
    if (!node || node == RootNode())
        return 0;
    // Multiline text wraps inside its column, so the column's width counts and nothing is
    // measured. A column index without a column gives 0.
    if (column >= 0 && node->Has(nsMultiline)) {
        const TBranchlyTreeColumn *col = GetHeader().Columns().Items(column);
        return col ? col->Width : 0;
    }
    // NoColumn, the main column and a tree without columns in use share the single WidthCache
    // word. This word carries no text tag, so it stays in force until it is set to 0.
    const bool mainColumn = column == NoColumn || column == GetHeader().MainColumn() || !GetHeader().UseColumns();
    if (mainColumn && WidthCache(node) != 0)
        return int(WidthCache(node));
    // Other columns: a slot holds 20 bits of the text's hash and the width
    // (below 4096), valid while no handler changes the font or the measure.
    uint32_t *slot = nullptr;
    uint32_t tag = 0;
    QString text;
    // With one of these handlers the width could change while the text stays the same, and the
    // hash would not show it. In that case the slot stays null and the cell is measured on each
    // call.
    if (!mainColumn && column < CachedColumns && !OnPaintText && !OnMeasureTextWidth && !OnMeasureTextHeight &&
        !node->Has(nsMultiline)) {
        text = Text(node, column);
        slot = ColumnWidthCache(node) + column;
        // The low 20 bits of the hash go to bits 12 to 31 and the width plus one to the low 12
        // bits. Hash bits 0x12345 with a width of 99 are stored as 0x12345064, and reading takes
        // 0x064 = 100 minus 1. The added one keeps a filled slot from ever being 0, which marks an
        // empty slot.
        tag = (uint32_t(qHash(text)) & 0xFFFFFu) << 12;
        if (*slot != 0 && (*slot & ~0xFFFu) == tag)
            return int(*slot & 0xFFFu) - 1;
    }
    // The scratch painter is built just when the caller gave none, and lives in this scope because
    // canvas points into it until the measuring is done.
    std::optional<TScratchCanvas> scratch;
    if (!canvas) {
        scratch.emplace();
        scratch->painter.setFont(font());
        canvas = &scratch->painter;
    }
    // Only an OnPaintText handler can change the canvas beyond its font.
    int width;
    if (OnPaintText) {
        canvas->save();
        width = CalculateTextWidth(*canvas, node, column, Text(node, column));
        canvas->restore();
    } else {
        width = CalculateTextWidth(*canvas, node, column, slot ? text : Text(node, column));
    }
    // A measured width of 0 is stored as 1, since 0 would read as "not measured". In a column slot
    // the largest width that fits is 4094, stored as 4095; a larger one would spill into the hash
    // bits, so it is measured anew each time.
    if (mainColumn)
        WidthCache(node) = uint32_t(std::max(width, 1));
    else if (slot && width >= 0 && width < 0xFFF)
        *slot = tag | uint32_t(width + 1);
    return width;
}

int TCustomBranchlyStringTree::DoGetNodeExtraWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas)
{
    if (!node || node == RootNode() || !TreeOptions().StringOptions().contains(toShowStaticText))
        return 0;
    std::optional<TScratchCanvas> scratch;
    if (!canvas) {
        scratch.emplace();
        scratch->painter.setFont(font());
        canvas = &scratch->painter;
    }
    return CalculateStaticTextWidth(*canvas, node, column, StaticText(node, column));
}

bool TCustomBranchlyStringTree::ColumnIsEmpty(PBranchlyNode node, TColumnIndex column)
{
    // A cell with text is never empty. For one without text the base class decides, and the answer
    // controls whether AdjustPaintCellRect lets the cell to its left extend over it.
    if (!Text(node, column).isEmpty())
        return false;
    return TBaseBranchlyTree::ColumnIsEmpty(node, column);
}

TBTRect TCustomBranchlyStringTree::InvalidateNode(PBranchlyNode node)
{
    if (node && node != RootNode()) {
        // Both width caches are dropped along with the height flag, so the next use measures the
        // node again. Without clearing nsHeightMeasured, MeasureItemHeight would return at once.
        WidthCache(node) = 0;
        std::fill_n(ColumnWidthCache(node), CachedColumns, 0u);
        node->States.exclude(nsHeightMeasured);
    }
    return TBaseBranchlyTree::InvalidateNode(node);
}

void TCustomBranchlyStringTree::ReinitNode(PBranchlyNode node, bool recursive)
{
    if (node && node != RootNode()) {
        // Initialising the node again can lead to other texts, so the widths must be forgotten
        // before the base class does it.
        WidthCache(node) = 0;
        std::fill_n(ColumnWidthCache(node), CachedColumns, 0u);
    }
    TBaseBranchlyTree::ReinitNode(node, recursive);
}

void TCustomBranchlyStringTree::MainColumnChanged()
{
    // The WidthCache word belongs to whichever column is the main one, so it would now describe
    // the wrong column. The column slots are found by column number and checked against the text,
    // and can stay.
    TBaseBranchlyTree::MainColumnChanged();
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false))
        WidthCache(run) = 0;
}

int TCustomBranchlyStringTree::ComputeNodeHeight(QPainter &canvas, PBranchlyNode node, TColumnIndex column, QString s)
{
    if (s.isEmpty())
        s = Text(node, column);
    // Only the horizontal extent matters here, as it sets where the lines wrap. A column 200 wide
    // with a column margin of 4 and a text margin of 4 gives Left 8 and Right 196, thus 188 pixels
    // for the text.
    TBTRect r{0, 0, GetClientWidth(), 0};
    const TBranchlyTreeColumn *col = GetHeader().Columns().Items(column);
    if (col) {
        r.Left = col->Margin + m_textMargin;
        r.Right = col->Width - m_textMargin;
    }
    if (column == GetHeader().MainColumn() || !GetHeader().UseColumns()) {
        // The main column loses the indentation of the tree. A node at level 2 with toShowRoot and
        // an indent of 18 starts 3 * 18 = 54 pixels further right; with toFixedIndent it is one
        // indent at any level.
        const TBTPaintOptions paint = GetTreeOptions().PaintOptions();
        const int levels = paint.contains(toFixedIndent)
                               ? 1
                               : int(GetNodeLevel(node)) + (paint.contains(toShowRoot) ? 1 : 0);
        r.Left += int(m_indent) * levels;
    }
    // If automatic spanning lets the cell run over empty neighbours, the text has more room and
    // needs fewer lines. The paint code's own rectangle logic is used, so that measuring and
    // painting agree.
    TBTPaintInfo info;
    info.Node = node;
    info.Column = column;
    info.CellRect = r;
    TColumnIndex next = column;
    AdjustPaintCellRect(info, next);
    r.Right = std::max(info.CellRect.Right, r.Right);
    int flags = Qt::AlignTop | Qt::TextWordWrap;
    if (col && col->UseRightToLeftReading())
        flags |= Qt::AlignRight;
    const QRect laid = QFontMetrics(canvas.font()).boundingRect(QRect(0, 0, std::max(r.Width(), 1), 1 << 20), flags, s);
    int height = laid.height();
    if (GetTreeOptions().PaintOptions().contains(toShowHorzGridLines))
        ++height;
    return height;
}

void TCustomBranchlyStringTree::AdjustPaintCellRect(TBTPaintInfo &paintInfo, TColumnIndex &nextNonEmpty)
{
    TBranchlyTreeColumns &columns = GetHeader().Columns();
    if (GetTreeOptions().AutoOptions().contains(toAutoSpanColumns) && GetHeader().UseColumns() &&
        !paintInfo.RightToLeft && paintInfo.Column >= 0) {
        // The cell grows over following columns until one has content or reads right to left. With
        // a cell 100 wide and empty neighbours of 50 and 80, Right moves by 130. nextNonEmpty ends
        // at the column that stopped the loop, or negative when the columns run out.
        nextNonEmpty = columns.GetNextVisibleColumn(paintInfo.Column);
        while (nextNonEmpty >= 0) {
            const TBranchlyTreeColumn *next = columns.Items(nextNonEmpty);
            if (!ColumnIsEmpty(paintInfo.Node, nextNonEmpty) || next->UseRightToLeftReading())
                break;
            paintInfo.CellRect.Right += next->Width;
            nextNonEmpty = columns.GetNextVisibleColumn(nextNonEmpty);
        }
        return;
    }
    nextNonEmpty = GetHeader().UseColumns() ? columns.GetNextVisibleColumn(paintInfo.Column) : InvalidColumn;
}

void TCustomBranchlyStringTree::DoPaintNode(TBTPaintInfo &paintInfo)
{
    const QString text = Text(paintInfo.Node, paintInfo.Column);
    if (!text.isEmpty())
        PaintNormalText(paintInfo, text);
    if (m_alignment != taCenter && !paintInfo.Node->Has(nsMultiline) &&
        TreeOptions().StringOptions().contains(toShowStaticText)) {
        const QString staticText = StaticText(paintInfo.Node, paintInfo.Column);
        if (!staticText.isEmpty())
            PaintStaticText(paintInfo, staticText);
    }
}

namespace {

// The colour of selected text: the drop target when dropping on it or
// selected, other selected nodes while the tree has the focus (or pops up).
bool UsesSelectionTextColour(TBaseBranchlyTree &tree, const TBTPaintInfo &paintInfo, TDropMode lastDropMode)
{
    const TBTSelectionOptions selection = tree.GetTreeOptions().SelectionOptions();
    if (!paintInfo.PaintOptions.contains(poDrawSelection))
        return false;
    if (paintInfo.Column != tree.GetFocusedColumn() && !selection.contains(toFullRowSelect))
        return false;
    PBranchlyNode node = paintInfo.Node;
    // The drop target is decided here, before the focus test, so a selected drop target keeps the
    // selection colour even when the tree has no focus.
    if (node == tree.GetDropTargetNode())
        return lastDropMode == dmOnNode || node->Has(nsSelected);
    return node->Has(nsSelected) &&
           (tree.IsTreeFocused() || tree.GetTreeOptions().PaintOptions().contains(toPopupMode));
}

} // namespace

void TCustomBranchlyStringTree::PaintNormalText(TBTPaintInfo &paintInfo, QString text)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    QFont treeFont = font();
    const TBTColors &colours = GetColors();
    // Later choices win: the normal or disabled colour first, then the hot colour, then the
    // selection colour. Font and pen are set before DoPaintText, so the handler can still override
    // them.
    QColor colour = isEnabled() ? colours.NodeFontColor() : colours.GetColor(TBTColors::DisabledColor).resolve(palette());
    if (GetTreeOptions().PaintOptions().contains(toHotTrack) && node == GetHotNode()) {
        treeFont.setUnderline(true);
        colour = colours.GetColor(TBTColors::HotColor).resolve(palette());
    }
    if (UsesSelectionTextColour(*this, paintInfo, m_lastDropMode))
        colour = colours.GetColor(TBTColors::SelectionTextColor).resolve(palette());
    if (!colour.isValid())
        colour = palette().color(QPalette::Text);
    canvas.setFont(treeFont);
    canvas.setPen(colour);
    TBTRect r = paintInfo.ContentRect;
    r.Left += m_textMargin;
    r.Right -= m_textMargin;
    const bool disabled = !isEnabled() || node->Has(nsDisabled);
    int flags = 0;
    const int alignFlag = paintInfo.Alignment == taRightJustify ? Qt::AlignRight
                          : paintInfo.Alignment == taCenter    ? Qt::AlignHCenter
                                                               : Qt::AlignLeft;
    if (node->Has(nsMultiline)) {
        DoPaintText(node, canvas, paintInfo.Column, ttNormal);
        // The height is computed after the handler has run, so a font it chose counts. Text lower
        // than the cell is centred: 40 pixels of text in 60 move the top and the bottom in by 10
        // each. Taller text starts at the top.
        const int height = ComputeNodeHeight(canvas, node, paintInfo.Column, text);
        if (disabled)
            canvas.setPen(colours.GetColor(TBTColors::DisabledColor).resolve(palette()));
        flags = alignFlag | Qt::TextWordWrap;
        if (height < r.Height()) {
            const int shrink = (r.Height() - height) / 2;
            r.Top += shrink;
            r.Bottom -= shrink;
        }
    } else {
        const QFont before = canvas.font();
        int ellipsisWidth = m_ellipsisWidth;
        DoPaintText(node, canvas, paintInfo.Column, ttNormal);
        m_fontChanged = canvas.font() != before;
        // NodeWidth is corrected because the fitting test below uses it, and so does
        // PaintStaticText to find where its text begins. The stored ellipsis width belongs to the
        // tree font, so 0 is passed on instead.
        if (m_fontChanged) {
            // The handler changed the font: measure in that font.
            paintInfo.NodeWidth = 2 * m_textMargin + MeasureTextWidth(canvas.font(), text);
            ellipsisWidth = 0;
        }
        // The disabled colour is set after the handler, so a colour chosen there does not show on
        // a disabled node.
        if (disabled)
            canvas.setPen(colours.GetColor(TBTColors::DisabledColor).resolve(palette()));
        flags = Qt::TextSingleLine | Qt::AlignVCenter;
        // NodeWidth contains both margins. At 108 with margins of 4 the text needs 100, so a
        // rectangle 90 wide gets shortened text. Shortened text is aligned left even in a centred
        // column, as it fills the width anyway.
        if (paintInfo.Column == NoColumn || r.Width() >= paintInfo.NodeWidth - 2 * m_textMargin) {
            flags |= alignFlag;
        } else {
            text = DoShortenString(canvas, node, paintInfo.Column, text, r.Width(), ellipsisWidth);
            flags |= paintInfo.Alignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
        }
    }
    if (paintInfo.RightToLeft)
        canvas.setLayoutDirection(Qt::RightToLeft);
    DoTextDrawing(paintInfo, text, r, flags);
    if (paintInfo.RightToLeft)
        canvas.setLayoutDirection(Qt::LeftToRight);
}

void TCustomBranchlyStringTree::PaintStaticText(TBTPaintInfo &paintInfo, const QString &text)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    const TBTColors &colours = GetColors();
    // The normal text may have left a hot-track underline or a handler's font on the canvas, so
    // the tree font is set again.
    canvas.setFont(font());
    QColor colour = colours.NodeFontColor();
    if (GetTreeOptions().SelectionOptions().contains(toFullRowSelect) &&
        UsesSelectionTextColour(*this, paintInfo, m_lastDropMode))
        colour = colours.GetColor(TBTColors::SelectionTextColor).resolve(palette());
    canvas.setPen(colour.isValid() ? colour : palette().color(QPalette::Text));
    DoPaintText(node, canvas, paintInfo.Column, ttStatic);
    if (!isEnabled() || node->Has(nsDisabled))
        canvas.setPen(colours.GetColor(TBTColors::DisabledColor).resolve(palette()));
    // Static text follows the normal text on its free side. With a NodeWidth of 68 and a margin of
    // 4 it begins 72 pixels from the left of the content, or ends 72 from the right when aligned
    // right.
    TBTRect r = paintInfo.ContentRect;
    if (paintInfo.Alignment == taRightJustify)
        r.Right -= paintInfo.NodeWidth + m_textMargin;
    else
        r.Left += paintInfo.NodeWidth + m_textMargin;
    canvas.drawText(r.toQRect(), Qt::TextSingleLine | Qt::AlignVCenter |
                                     (paintInfo.Alignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft),
                    text);
}

void TCustomBranchlyStringTree::GetTextInfo(PBranchlyNode node, TColumnIndex column, QFont &font, TBTRect &r,
                                            QString &text)
{
    // The font parameter goes both ways: the caller passes the starting font and gets back the one
    // OnPaintText chose. The node is dereferenced below, so it must not be null.
    TScratchCanvas scratch;
    scratch.painter.setFont(font);
    DoPaintText(node, scratch.painter, column, ttNormal);
    int height = m_textHeight;
    if (scratch.painter.font() != font) {
        font = scratch.painter.font();
        height = QFontMetrics(font).height();
    }
    text = Text(node, column);
    r = GetDisplayRect(node, column, true, !node->Has(nsMultiline));
    if (GetTreeOptions().PaintOptions().contains(toShowHorzGridLines))
        r.Bottom -= 1;
    // The rectangle is fitted around its centre to the text height. A text height of 16 in a
    // rectangle of 20 gives -2, so both edges move in by 2; a height of 24 gives 2, and both move
    // out.
    const int difference = (height - r.Height()) / 2;
    r.Top -= difference;
    r.Bottom += difference;
}

QString TCustomBranchlyStringTree::DoGetNodeHint(PBranchlyNode node, TColumnIndex column,
                                                 TBTTooltipLineBreakStyle &lineBreakStyle)
{
    QString hint = TBaseBranchlyTree::DoGetNodeHint(node, column, lineBreakStyle);
    if (OnGetHint)
        OnGetHint(this, node, column, lineBreakStyle, hint);
    return hint;
}

QString TCustomBranchlyStringTree::DoGetNodeTooltip(PBranchlyNode node, TColumnIndex column,
                                                    TBTTooltipLineBreakStyle &lineBreakStyle)
{
    // With an OnGetHint handler its answer is final, even if empty. The cell text serves as
    // tooltip just when no handler is set.
    lineBreakStyle = hlbDefault;
    if (OnGetHint) {
        QString hint;
        OnGetHint(this, node, column, lineBreakStyle, hint);
        return hint;
    }
    return Text(node, column);
}

int TCustomBranchlyStringTree::DoIncrementalSearch(PBranchlyNode node, const QString &text)
{
    if (OnIncrementalSearch)
        return TBaseBranchlyTree::DoIncrementalSearch(node, text);
    // The result works like a comparison: 0 is a match. Without a handler the focused column's
    // text must begin with the typed text, including its case.
    return Text(node, GetFocusedColumn()).startsWith(text, Qt::CaseSensitive) ? 0 : 1;
}

bool TCustomBranchlyStringTree::AddToSelection(PBranchlyNode node)
{
    // With toRestoreSelection the column 0 texts of selected nodes are remembered, so that
    // AddChild can select nodes with the same text after the tree is filled again. Nodes with
    // equal texts share one entry in the set.
    const bool result = TBaseBranchlyTree::AddToSelection(node);
    if (GetTreeOptions().SelectionOptions().contains(toRestoreSelection) && OnGetText && node &&
        node->Has(nsSelected) && !HasState(tsPreviouslySelectedLocked)) {
        if (!m_previouslySelected)
            m_previouslySelected = std::make_unique<std::set<QString>>();
        // One selected node means that a new selection has begun, so the texts of the former one
        // are dropped.
        if (GetSelectionCount() == 1)
            m_previouslySelected->clear();
        QString text;
        OnGetText(this, node, 0, ttNormal, text);
        m_previouslySelected->insert(text);
        SetNextNodeToSelect(node);
    }
    return result;
}

void TCustomBranchlyStringTree::RemoveFromSelection(PBranchlyNode node)
{
    // The base class goes first, and the text is forgotten only if the node is really no longer
    // selected.
    TBaseBranchlyTree::RemoveFromSelection(node);
    if (!m_previouslySelected || !node || node->Has(nsSelected))
        return;
    if (GetSelectionCount() == 0) {
        m_previouslySelected->clear();
        return;
    }
    if (OnGetText) {
        QString text;
        OnGetText(this, node, 0, ttNormal, text);
        m_previouslySelected->erase(text);
    }
}

PBranchlyNode TCustomBranchlyStringTree::AddChild(PBranchlyNode parent, void *userData)
{
    PBranchlyNode node = TBaseBranchlyTree::AddChild(parent, userData);
    if (node && GetTreeOptions().SelectionOptions().contains(toRestoreSelection) && m_previouslySelected &&
        !m_previouslySelected->empty() && OnGetText) {
        QString text;
        OnGetText(this, node, 0, ttNormal, text);
        if (m_previouslySelected->count(text)) {
            // The lock keeps AddToSelection from touching the remembered texts. Otherwise the
            // first restored node, with a selection count of 1, would clear the set, and the nodes
            // added after it would not be found.
            DoStateChange({tsPreviouslySelectedLocked});
            try {
                SetSelected(node, true);
            } catch (...) {
                DoStateChange({}, {tsPreviouslySelectedLocked});
                throw;
            }
            DoStateChange({}, {tsPreviouslySelectedLocked});
            if (PBranchlyNode first = GetFirstSelected())
                ScrollIntoView(first, true);
        }
    }
    return node;
}

// ---------------------------------------------------------------------------
// Filtered string tree

void TBranchlyStringTree::FilterNodes(const QString &text)
{
    BeginUpdate();
    // The guard closes the update bracket on the early return for an empty text and when a handler
    // throws.
    struct End
    {
        TBaseBranchlyTree *tree;
        ~End() { tree->EndUpdate(); }
    } end{this};
    if (text.isEmpty()) {
        for (PBranchlyNode node = GetFirstNoInit(false); node; node = GetNextNoInit(node, false))
            if (node->Has(nsFiltered))
                SetFiltered(node, false);
        return;
    }
    // A tree without columns is still searched once, as column 0.
    const int columnCount = std::max(GetHeader().Columns().Count(), 1);
    QString cell;
    for (PBranchlyNode node = GetFirst(); node; node = GetNext(node)) {
        bool matches = false;
        for (TColumnIndex column = 0; column < columnCount && !matches; ++column) {
            cell.clear();
            // The handler is asked directly, with a cleared string, so the default text that Text
            // would fill in never counts as a match.
            DoGetText(node, column, ttNormal, cell);
            // A plain search: the typed text is never a pattern.
            matches = cell.contains(text, Qt::CaseInsensitive);
        }
        if (matches) {
            // A match also brings back its ancestors, which may have been filtered earlier in the
            // walk; otherwise it would stay hidden below them. Its own children are tested
            // separately and can still be filtered out.
            for (PBranchlyNode run = node; run && run != RootNode(); run = run->Parent)
                if (run->Has(nsFiltered))
                    SetFiltered(run, false);
        } else if (!node->Has(nsFiltered)) {
            SetFiltered(node, true);
        }
    }
}

void TBranchlyStringTree::DoNodeDblClick(const THitInfo &hitInfo)
{
    // Double clicks beside the item or on its check box are dropped here and do not reach the base
    // class.
    if (hitInfo.HitNode && hitInfo.HitPositions.contains(hiOnItem) &&
        !hitInfo.HitPositions.contains(hiOnItemCheckbox))
        TBaseBranchlyTree::DoNodeDblClick(hitInfo);
}

std::unique_ptr<TCustomBranchlyTreeOptions> TBranchlyStringTree::GetOptionsClass()
{
    return std::make_unique<TStringTreeOptions>(this);
}

// ---------------------------------------------------------------------------
// Owner-drawn tree

QPoint TCustomBranchlyDrawTree::DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType,
                                                       QPainter *canvas)
{
    QPoint margin(0, 0);
    if (OnGetCellContentMargin) {
        std::optional<TScratchCanvas> scratch;
        if (!canvas) {
            scratch.emplace();
            canvas = &scratch->painter;
        }
        OnGetCellContentMargin(this, *canvas, node, column, marginType, margin);
    }
    return margin;
}

QString TCustomBranchlyDrawTree::DoGetNodeHint(PBranchlyNode node, TColumnIndex column,
                                               TBTTooltipLineBreakStyle &lineBreakStyle)
{
    QString hint = TBaseBranchlyTree::DoGetNodeHint(node, column, lineBreakStyle);
    if (GetDefaultHintKind() == hkText && OnGetHint)
        OnGetHint(this, node, column, lineBreakStyle, hint);
    return hint;
}

int TCustomBranchlyDrawTree::DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas)
{
    // The two text margins are the starting value, and the handler may replace it. Nothing is
    // cached in this class, so the handler runs on each call.
    int width = 2 * GetTextMargin();
    if (OnGetNodeWidth) {
        std::optional<TScratchCanvas> scratch;
        if (!canvas) {
            scratch.emplace();
            canvas = &scratch->painter;
        }
        OnGetNodeWidth(this, *canvas, node, column, width);
    }
    return width;
}

void TCustomBranchlyDrawTree::DoPaintNode(TBTPaintInfo &paintInfo)
{
    if (OnDrawNode)
        OnDrawNode(this, paintInfo);
}

} // namespace flowtally

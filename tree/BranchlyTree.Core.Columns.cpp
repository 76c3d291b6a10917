// The tree control: the column collection with its display order and layout,
// and the painting of the header cells.

#include "tree/BranchlyTree.Core.Private.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>

#include <algorithm>

namespace flowtally {

// ---------------------------------------------------------------------------
// Header painting: cells are drawn by the widget style, their content in the
// layout computed below.

void TBTHeader::ComputeHeaderLayout(TBranchlyTreeColumn &column, const QFont &font, const TBTRect &client,
                                    bool useImage, bool useSortGlyph, QPoint *imagePos, QPoint *sortGlyphPos,
                                    QSize *sortGlyphSize, TBTRect *textBounds)
{
    // Works in coordinates relative to client and adds the client origin at the end. Steps:
    // measure image and text, place them by layout and alignment, then clamp them between the
    // margins. As a side effect it refreshes column.m_captionText.
    const QFontMetrics metrics(font);
    const QString text = column.GetText();
    const bool hasText = !text.isEmpty();
    // With nothing to place, the output arguments stay untouched, so a caller must hand in
    // initialised ones.
    if (!hasText && !useImage && !useSortGlyph)
        return;
    const int w = client.Width(), h = client.Height();
    const bool rtl = column.RightToLeft;
    TAlignment alignment = column.Options.contains(coUseCaptionAlignment) ? column.CaptionAlignment : column.Alignment;
    // Right-to-left columns mirror left and right alignment, so the branches below deal with the
    // physical side only. Centred captions stay centred.
    if (rtl && alignment != taCenter)
        alignment = alignment == taLeftJustify ? taRightJustify : taLeftJustify;

    QSize imageSize;
    if (useImage) {
        // A check box takes the image slot even when an image list is present. Its size must match
        // the one PaintColumnCell draws with, 16 scaled pixels.
        if (column.CheckBox)
            imageSize = QSize(m_owner->Scaled(16), m_owner->Scaled(16));
        else if (m_images)
            imageSize = m_images->Size();
    }
    const int gw = imageSize.width(), gh = imageSize.height();
    // The sort glyph reserves a slot of 29 by 9 pixels. PaintColumnCell draws into the 11 pixels
    // from 9 to 20 of it, which leaves 9 free on either side.
    const int sw = useSortGlyph ? 29 : 0;
    QSize sortSize = useSortGlyph ? QSize(29, 9) : QSize();
    QPoint sortPos(0, (h - 9) / 2);

    int tw = 0, th = 0;
    if (hasText) {
        if (column.Options.contains(coWrapCaption)) {
            // Wrapping is done here only when no wrapped caption is cached; SetText empties the
            // cache to force it. The wrap against the final width follows at the end.
            if (column.m_captionText.isEmpty()) {
                TFontMeasurer measurer(font);
                column.m_captionText = WrapString(measurer, text, client, rtl, 0);
            }
            TBTRect size;
            GetTextSize(TFontMeasurer(font), column.m_captionText, size, 0);
            // A wrapped caption claims the whole client width at first; the margin limits below
            // cut it down.
            tw = w;
            th = size.Height();
        } else {
            column.m_captionText = text;
            tw = metrics.horizontalAdvance(text) + 2;
            th = metrics.height();
        }
    }
    // Without text, no gap is kept for it, so an image alone in a stacked layout is centred
    // exactly.
    const int textSpacing = hasText ? column.Spacing : 0;
    const bool beside = column.Layout == blGlyphLeft || column.Layout == blGlyphRight;

    QPoint image, textPos;
    if (beside || !useImage) {
        image.setY((h - gh) / 2);
        // Text taller than the cell may start at most 5 pixels above it. With h = 16 and th = 30
        // the centred value would be -7, and -5 is used.
        textPos.setY(std::max(-5, (h - th) / 2));
    } else if (column.Layout == blGlyphTop) {
        // Image, gap and text are centred as one block. With h = 40, gh = 16, th = 14 and a
        // spacing of 3, the image starts at (40 - 33) / 2 = 3 and the text at 22.
        image.setY((h - gh - th - textSpacing) / 2);
        textPos.setY(image.y() + gh + textSpacing);
    } else {
        textPos.setY((h - gh - th - textSpacing) / 2);
        image.setY(textPos.y() + th + textSpacing);
    }
    // In stacked layouts the image starts out centred across the cell; the alignment branches move
    // it only where it would cross their edge.
    if (!beside)
        image.setX((w - gw) / 2);

    if (!hasText && !useImage) {
        sortPos = QPoint((w - sw) / 2, (h - 9) / 2);
    } else if (alignment == taLeftJustify) {
        // Here x is a cursor moving right from the margin. With Margin 4, Spacing 3 and a 16 pixel
        // image on the left, the image lands at 4 and the text at 23.
        int x = column.Margin;
        if (rtl && useSortGlyph) {
            sortPos.setX(x);
            x += sw + column.Spacing;
        }
        if (beside) {
            if (useImage && column.Layout == blGlyphLeft) {
                image.setX(x);
                x += column.Spacing + gw;
            }
            textPos.setX(x);
            x += textSpacing + tw;
            if (useImage && column.Layout == blGlyphRight) {
                image.setX(x);
                x += column.Spacing + gw;
            }
        } else {
            textPos.setX(x);
            if (!useImage) {
                x += tw + textSpacing;
            } else {
                // The centred image is kept unless it would begin left of the cursor. The cursor
                // then moves past whichever of image and text reaches further right.
                image.setX(std::max(image.x(), x));
                x = std::max(image.x() + gw + column.Spacing, textPos.x() + tw + textSpacing);
            }
        }
        if (!rtl && useSortGlyph)
            sortPos.setX(x);
    } else if (alignment == taCenter) {
        if (beside) {
            // Image, gap and text are centred together, and the sort glyph is not counted. With w
            // = 100, an image of 16, a spacing of 3 and text of 41, x starts at 20 and the text at
            // 39.
            int x = (w - gw - textSpacing - tw) / 2;
            if (useImage && column.Layout == blGlyphLeft) {
                image.setX(x);
                x += textSpacing + gw;
            }
            textPos.setX(x);
            if (useImage && column.Layout == blGlyphRight)
                image.setX(x + textSpacing + tw);
        } else {
            // Without an image beside it, the text gives way to the sort glyph by half the glyph's
            // slot.
            textPos.setX((w - tw) / 2 - (useSortGlyph ? sw / 2 : 0));
        }
        // The outer edges of image and text together decide where the sort glyph goes: left of
        // them in right-to-left columns, right of them otherwise.
        const int l = useImage ? std::min(image.x(), textPos.x()) : textPos.x();
        const int r = useImage ? std::max(textPos.x() + tw, image.x() + gw) : textPos.x() + tw;
        if (useSortGlyph)
            sortPos.setX(rtl ? l - column.Spacing - sw : r + column.Spacing);
    } else {
        // The mirror of the left-aligned branch: x starts at the right margin and moves left, so
        // each item's width is subtracted before it is placed.
        int x = w - column.Margin;
        if (!rtl && useSortGlyph) {
            sortPos.setX(x - sw);
            x -= sw + column.Spacing;
        }
        if (beside) {
            if (useImage && column.Layout == blGlyphRight) {
                image.setX(x - gw);
                x = image.x() - column.Spacing;
            }
            textPos.setX(x - tw);
            x = textPos.x() - textSpacing;
            if (useImage && column.Layout == blGlyphLeft) {
                image.setX(x - gw);
                x = image.x() - column.Spacing;
            }
        } else {
            textPos.setX(x - tw);
            if (!useImage) {
                x = textPos.x() - textSpacing;
            } else {
                // An image that would come closer than Spacing to the cursor is pulled left;
                // otherwise it stays centred.
                if (image.x() + gw > x - column.Spacing)
                    image.setX(x - gw - column.Spacing);
                x = std::min(textPos.x() - textSpacing, image.x() - column.Spacing);
            }
        }
        if (rtl && useSortGlyph)
            sortPos.setX(x - sw);
    }

    // Keep everything inside the margins.
    int minLeft = column.Margin, maxRight = w - column.Margin;
    if (useSortGlyph) {
        if (!rtl) {
            // In left-to-right columns the glyph ends at the right margin, whatever x was chosen
            // above, and the room left of it shrinks. With w = 96, Margin 4 and Spacing 3 it
            // starts at 92 - 29 = 63 and maxRight becomes 60.
            sortPos.setX(std::max(maxRight - sw, minLeft));
            maxRight -= sw + column.Spacing;
        } else {
            // In right-to-left columns the glyph keeps its computed place and becomes the left
            // limit for image and text.
            minLeft = sortPos.x() + sw + column.Spacing;
        }
    }
    if (useImage) {
        // The left limit is applied last, so it wins when the column is too narrow for the image.
        image.setX(std::max(std::min(image.x(), maxRight - gw), minLeft));
        // An image beside the text narrows the text's range on its own side, so the two cannot
        // overlap after clamping.
        if (column.Layout == blGlyphRight)
            maxRight = image.x() - column.Spacing;
        if (column.Layout == blGlyphLeft)
            minLeft = image.x() + gw + column.Spacing;
        if (column.CheckBox || column.m_index != MainColumn())
            image.rx() -= 2;
    }
    // The text may start no further left than minLeft and is cut off at maxRight. A rectangle
    // narrower than the text makes PaintColumnText shorten an unwrapped caption.
    TBTRect bounds{std::max(textPos.x(), minLeft), textPos.y(), 0, textPos.y() + th};
    bounds.Right = std::min(bounds.Left + tw, maxRight);
    if (hasText && column.Options.contains(coWrapCaption)) {
        // Only now is the width left by margins, image and sort glyph known, so the caption is
        // wrapped again and the cached lines fit the rectangle returned.
        TFontMeasurer measurer(font);
        column.m_captionText = WrapString(measurer, text, bounds, rtl, 0);
    }
    const QPoint origin(client.Left, client.Top);
    if (imagePos)
        *imagePos = image + origin;
    if (sortGlyphPos)
        *sortGlyphPos = sortPos + origin;
    if (sortGlyphSize)
        *sortGlyphSize = sortSize;
    if (textBounds)
        *textBounds = TBTRect{bounds.Left + origin.x(), bounds.Top + origin.y(), bounds.Right + origin.x(),
                              bounds.Bottom + origin.y()};
}

// Draws one caption inside bounds, for header cells and for group cells. Unwrapped text that is
// too wide is shortened first. The hot colour applies to enabled text only, as the disabled branch
// uses palette colours.
void TBTHeader::PaintColumnText(QPainter &canvas, const QString &text, const TBTRect &bounds, bool enabled, bool hot,
                                int flags, bool wrap)
{
    QString shown = text;
    if (!wrap) {
        TFontMeasurer measurer(canvas.font());
        if (measurer.TextWidth(text) > bounds.Width())
            shown = ShortenString(measurer, text, bounds.Width());
        flags |= Qt::TextSingleLine;
    } else {
        // Qt breaks lines at the newline character alone, so the carriage returns of two-character
        // line ends are dropped first.
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    }
    if (shown.isEmpty())
        return;
    const QPalette &palette = m_owner->palette();
    if (enabled) {
        QColor colour = m_owner->GetColors().HeaderFontColor();
        if (hot) {
            const QColor hotColour = m_owner->GetColors().GetColor(TBTColors::HeaderHotColor).resolve(palette);
            // When the hot colour does not resolve to a valid colour, the text keeps the normal
            // header colour.
            if (hotColour.isValid())
                colour = hotColour;
        }
        canvas.setPen(colour);
        canvas.drawText(bounds.toQRect(), flags, shown);
    } else {
        // Disabled text looks engraved: a light copy shifted by one pixel, then the dark text over
        // it. The order matters, as the second drawing must cover the first.
        canvas.setPen(palette.color(QPalette::Light));
        canvas.drawText(bounds.toQRect().translated(1, 1), flags, shown);
        canvas.setPen(palette.color(QPalette::Dark));
        canvas.drawText(bounds.toQRect(), flags, shown);
    }
}

// Collects the cell's state in info, lets the owner-draw handlers claim parts, and paints the rest
// from back to front: background, image or check box, text, sort glyph, drop mark. It also records
// the image rectangle that the mouse code tests later.
void TBTHeader::PaintColumnCell(QPainter &canvas, TBranchlyTreeColumn &column, const TBTRect &cell)
{
    TBaseBranchlyTree *tree = m_owner;
    TBranchlyTreeColumns &columns = *m_columns;
    const TColumnIndex index = column.m_index;
    THeaderPaintInfo info;
    info.TargetCanvas = &canvas;
    info.Column = &column;
    info.PaintRectangle = cell;
    info.IsHoverIndex = index == columns.HoverIndex && m_options.contains(hoHotTrack) &&
                        column.Options.contains(coEnabled);
    // A press that hit the check box does not sink the cell; DetermineDownIndex sets CheckBoxHit
    // for that.
    info.IsDownIndex = index == columns.DownIndex && !columns.CheckBoxHit;
    // The dragged column never shows a drop mark on itself. DropBefore picks the side of the
    // target on which the mark appears.
    if (m_states.contains(hsDragging) && column.Options.contains(coShowDropMark) && index == columns.DropTarget &&
        index != columns.DragIndex)
        info.DropMark = columns.DropBefore ? dmmLeft : dmmRight;
    info.IsEnabled = column.Options.contains(coEnabled) && tree->isEnabled();
    // A check box needs no image list. For any other column the list must exist and the index must
    // not be negative, which is what lets the image branch below use m_images unchecked.
    info.ShowHeaderGlyph = m_options.contains(hoShowImages) && (column.CheckBox || (m_images && column.ImageIndex >= 0));
    info.ShowSortGlyph = index == m_sortColumn && m_options.contains(hoShowSortGlyphs);
    info.ShowRightBorder = !(index == columns.Count() - 1 && m_options.contains(hoAutoResize) &&
                             m_style != hsThickButtons);

    const bool ownerDraw = m_options.contains(hoOwnerDraw);
    // Advanced drawing needs both handlers, since the query tells which elements the draw handler
    // takes over. If only one is set, the column is painted without either.
    const bool advanced = ownerDraw && tree->OnHeaderDrawQueryElements && tree->OnAdvancedHeaderDraw;
    // Simple owner drawing replaces the whole cell, so nothing below runs for it. It gives way to
    // advanced drawing when that is available.
    if (column.Style == colOwnerDraw && ownerDraw && tree->OnHeaderDraw && !advanced) {
        tree->DoHeaderDraw(canvas, &column, cell, info.IsHoverIndex, info.IsDownIndex, info.DropMark);
        return;
    }
    // Each bit set by the query handler suppresses the default painting of that element. Without
    // advanced drawing the set stays empty and everything is painted here.
    THeaderPaintElements elements = 0;
    if (advanced)
        tree->DoHeaderDrawQueryElements(info, elements);

    if (!(elements & HeaderPaintElement(hpeBackground))) {
        QStyleOptionHeader option;
        // initFrom fills in the rectangle and state of the whole tree widget, so both are
        // overwritten with those of the cell afterwards.
        option.initFrom(tree);
        option.rect = cell.toQRect();
        option.orientation = Qt::Horizontal;
        option.section = index;
        option.state = QStyle::State_Horizontal;
        if (info.IsEnabled)
            option.state |= QStyle::State_Enabled;
        option.state |= info.IsDownIndex ? QStyle::State_Sunken : QStyle::State_Raised;
        // With the plates style the cell under the mouse is highlighted even when hot tracking is
        // off or the column is disabled.
        if (info.IsHoverIndex || (m_style == hsPlates && index == columns.HoverIndex))
            option.state |= QStyle::State_MouseOver;
        // The section position follows the display order of visible columns, not their index, so
        // that a style can draw the outer ends of the header differently.
        const TColumnIndex first = columns.GetFirstVisibleColumn(), last = columns.GetLastVisibleColumn();
        option.position = first == last ? QStyleOptionHeader::OnlyOneSection
                          : index == first ? QStyleOptionHeader::Beginning
                          : index == last  ? QStyleOptionHeader::End
                                           : QStyleOptionHeader::Middle;
        tree->style()->drawControl(QStyle::CE_HeaderSection, &option, &canvas, tree);
        if (info.ShowRightBorder && m_style == hsPlates) {
            canvas.setPen(tree->palette().color(QPalette::Mid));
            canvas.drawLine(cell.Right - 1, cell.Top + 2, cell.Right - 1, cell.Bottom - 3);
        }
    }

    // The content keeps 2 pixels from each cell edge: a cell of 100 by 24 leaves 96 by 20.
    const TBTRect content{cell.Left + 2, cell.Top + 2, cell.Right - 2, cell.Bottom - 2};
    int flags = Qt::AlignVCenter;
    const TAlignment alignment =
        column.Options.contains(coUseCaptionAlignment) ? column.CaptionAlignment : column.Alignment;
    flags |= alignment == taRightJustify ? Qt::AlignRight : alignment == taCenter ? Qt::AlignHCenter : Qt::AlignLeft;
    QPoint imagePos, sortPos;
    QSize sortSize;
    TBTRect textBounds;
    ComputeHeaderLayout(column, canvas.font(), content, info.ShowHeaderGlyph, info.ShowSortGlyph, &imagePos,
                        &sortPos, &sortSize, &textBounds);
    // Image, sort glyph and text of a pressed cell move together by one pixel right and down, so
    // the content seems to sink with the background.
    if (info.IsDownIndex) {
        imagePos += QPoint(1, 1);
        sortPos += QPoint(1, 1);
        textBounds = TBTRect{textBounds.Left + 1, textBounds.Top + 1, textBounds.Right + 1, textBounds.Bottom + 1};
    }
    info.TextRectangle = textBounds;
    info.GlyphPos = imagePos;
    info.SortGlyphPos = sortPos;

    // When the handler paints the glyph itself, or none is shown, HasImageRect is cleared below
    // and the mouse code finds no image or check box to hit.
    if (info.ShowHeaderGlyph && !(elements & HeaderPaintElement(hpeHeaderGlyph))) {
        if (column.CheckBox) {
            const int size = tree->Scaled(16);
            QStyleOptionButton check;
            check.initFrom(tree);
            check.rect = QRect(imagePos, QSize(size, size));
            check.state = info.IsEnabled ? QStyle::State_Enabled : QStyle::State_None;
            // Pressed check states look like their normal counterparts; anything neither checked
            // nor mixed is drawn as off.
            const bool checked = column.CheckState == csCheckedNormal || column.CheckState == csCheckedPressed;
            const bool mixed = column.CheckState == csMixedNormal || column.CheckState == csMixedPressed;
            check.state |= checked ? QStyle::State_On : mixed ? QStyle::State_NoChange : QStyle::State_Off;
            tree->style()->drawPrimitive(column.CheckType == ctRadioButton ? QStyle::PE_IndicatorRadioButton
                                                                            : QStyle::PE_IndicatorCheckBox,
                                         &check, &canvas, tree);
            // Hit testing uses this rectangle, so it reflects the cell as last painted. A check
            // box that was never painted cannot be clicked.
            column.ImageRect = TBTRect::fromQRect(check.rect);
        } else {
            const QSize size = m_images->Size();
            const QPixmap pixmap = m_images->Pixmap(column.ImageIndex, size, canvas.device()->devicePixelRatioF());
            if (info.IsEnabled) {
                canvas.drawPixmap(imagePos, pixmap);
            } else {
                // A disabled image is drawn at 40 percent opacity; save and restore keep that
                // opacity from reaching the later drawing.
                canvas.save();
                canvas.setOpacity(0.4);
                canvas.drawPixmap(imagePos, pixmap);
                canvas.restore();
            }
            column.ImageRect = TBTRect{imagePos.x(), imagePos.y(), imagePos.x() + size.width(),
                                       imagePos.y() + size.height()};
        }
        column.HasImageRect = true;
    } else {
        column.HasImageRect = false;
    }
    if (!(elements & HeaderPaintElement(hpeText))) {
        // Wrapped captions are drawn from the top of textBounds, which the layout has already
        // placed vertically. Single lines are centred in it instead.
        const bool wrap = column.Options.contains(coWrapCaption);
        PaintColumnText(canvas, wrap ? column.CaptionText() : column.GetText(), textBounds, info.IsEnabled,
                        info.IsHoverIndex, wrap ? (flags & ~Qt::AlignVCenter) | Qt::AlignTop | Qt::TextWordWrap : flags,
                        wrap);
    }
    if (info.ShowSortGlyph && !(elements & HeaderPaintElement(hpeSortGlyph))) {
        // Only the middle 11 pixels of the 29 pixel slot are drawn on, so the glyph keeps its
        // distance from the text and the edge.
        const TBTRect box{sortPos.x() + 9, sortPos.y(), sortPos.x() + 20, sortPos.y() + 9};
        tree->GetRenderer().PaintSortGlyph(canvas, box, m_sortDirection == sdDescending);
    }
    if (info.DropMark != dmmNone && !(elements & HeaderPaintElement(hpeDropMark)))
        tree->DoPaintHeaderDropMark(canvas, cell, info.DropMark);
    // The handler runs last, over the default painting, and gets the same elements set that
    // suppressed parts of it. Whatever it does to the painter's state is undone afterwards.
    if (advanced) {
        canvas.save();
        tree->DoAdvancedHeaderDraw(info, elements);
        canvas.restore();
    }
}

// Fills the upper half of the header. Visible columns that are neighbours in display order and
// share a GroupText get one merged cell: with the texts A, A, empty, B there is one cell over the
// first two columns and one over the last.
void TBTHeader::PaintGroupRow(QPainter &canvas, const TBTRect &r, int offsetX)
{
    TBranchlyTreeColumns &columns = *m_columns;
    const std::vector<TColumnIndex> visible = columns.GetVisibleColumns();
    QFont bold = canvas.font();
    bold.setBold(true);
    const int half = m_height / 2;
    for (size_t i = 0; i < visible.size();) {
        TBranchlyTreeColumn *first = columns.Items(visible[i]);
        size_t j = i + 1;
        // Extends the run to the first column with another text. i then jumps to j, so equal texts
        // that are not adjacent give separate cells.
        while (j < visible.size() && columns.Items(visible[j])->GroupText == first->GroupText)
            ++j;
        if (!first->GroupText.isEmpty()) {
            // The first column of the run decides whether the whole group cell scrolls. offsetX is
            // added here, while GetLeft subtracts the tree's own offset.
            const int shift = first->Fixed() ? 0 : offsetX;
            const int left = first->Left + shift;
            // The cell ends where the next visible column begins, or at the total width when the
            // run reaches the last column.
            const int right = (j < visible.size() ? columns.Items(visible[j])->Left : columns.TotalWidth()) + shift;
            const TBTRect cell{left, 0, right, half};
            if (cell.Left < r.Right && cell.Right > r.Left) {
                QStyleOptionHeader option;
                option.initFrom(m_owner);
                option.rect = cell.toQRect();
                option.orientation = Qt::Horizontal;
                option.state = QStyle::State_Enabled | QStyle::State_Raised | QStyle::State_Horizontal;
                m_owner->style()->drawControl(QStyle::CE_HeaderSection, &option, &canvas, m_owner);
                canvas.save();
                canvas.setFont(bold);
                PaintColumnText(canvas, first->GroupText, TBTRect{left + 2, 2, right - 2, half - 2}, true, false,
                                Qt::AlignHCenter | Qt::AlignVCenter, false);
                canvas.restore();
            }
        }
        i = j;
    }
}

// Paints the header part inside r: background, group row if there is one, then the cells in two
// passes. offsetX shifts the scrolling columns and leaves the fixed ones in place.
void TBTHeader::PaintHeader(QPainter &canvas, const TBTRect &r, int offsetX)
{
    TBaseBranchlyTree *tree = m_owner;
    if (r.IsEmpty() || !tree)
        return;
    canvas.save();
    canvas.setClipRect(r.toQRect());
    // The layout code measures with the painter's font, so it has to be set before the first cell
    // is painted.
    canvas.setFont(m_parentFont ? tree->font() : m_font);
    canvas.fillRect(r.toQRect(), m_background.resolve(tree->palette()));
    TBranchlyTreeColumns &columns = *m_columns;
    const bool groupRow = columns.HasGroupRow();
    if (groupRow)
        PaintGroupRow(canvas, r, offsetX);
    // A group row takes the upper half and the column cells shrink to the lower one. The hit tests
    // divide the height in the same way.
    const int top = groupRow ? m_height / 2 : 0;
    const int fixedWidth = columns.GetVisibleFixedWidth();
    // Scrolling cells first, under the fixed ones.
    for (int pass = 0; pass < 2; ++pass) {
        for (TColumnIndex index : columns.m_positionToIndex) {
            TBranchlyTreeColumn &column = *columns.Items(index);
            if (!column.Visible() || column.Fixed() != (pass == 1))
                continue;
            const int left = column.Left + (column.Fixed() ? 0 : offsetX);
            const TBTRect cell{left, top, left + column.Width, m_height};
            if (cell.Right <= r.Left || cell.Left >= r.Right)
                continue;
            // setClipRect replaces the clip set for the whole header, so r has to be part of each
            // cell's own clip.
            QRect clip = cell.toQRect().intersected(r.toQRect());
            // Scrolling cells may not show through the fixed area. With 80 pixels of fixed
            // columns, a cell scrolled to 60 is painted from 80 onwards.
            if (!column.Fixed())
                clip = clip.intersected(QRect(QPoint(fixedWidth, 0), QPoint(r.Right, m_height)));
            if (clip.isEmpty())
                continue;
            canvas.save();
            canvas.setClipRect(clip);
            // The full cell is passed, not the clipped part, so a half-hidden column keeps its
            // layout while scrolling.
            PaintColumnCell(canvas, column, cell);
            canvas.restore();
        }
    }
    canvas.restore();
}

// ===========================================================================
// Columns: the header's collection with its display order

TBaseBranchlyTree *TBranchlyTreeColumn::Tree() const
{
    // A column outside a collection has no tree, so callers have to check for null.
    return m_owner ? m_owner->m_header->Treeview() : nullptr;
}

// Property setters end here. The collection then updates positions and repaints this column's
// header cell; without an owner the value is merely stored.
void TBranchlyTreeColumn::Changed()
{
    if (m_owner)
        m_owner->Update(this);
}

void TBranchlyTreeColumn::SetText(const QString &value)
{
    if (value == m_text)
        return;
    m_text = value;
    // The cached caption holds the old text in wrapped form; emptying it makes the next layout
    // wrap the new one.
    m_captionText.clear();
    Changed();
}

QString TBranchlyTreeColumn::GetDisplayName() const
{
    const QString text = GetText();
    // The number is the zero-based index, so the first column without text is called "Column 0".
    return text.isEmpty() ? QStringLiteral("Column %1").arg(m_index) : text;
}

void TBranchlyTreeColumn::SetAlignment(TAlignment value)
{
    Alignment = value;
    Changed();
}

// Setting a direction explicitly ends the inheritance from the tree. Otherwise
// ParentBiDiModeChanged could replace it again.
void TBranchlyTreeColumn::SetBiDiMode(bool rightToLeft)
{
    RightToLeft = rightToLeft;
    Options.exclude(coParentBidiMode);
    Changed();
}

void TBranchlyTreeColumn::SetColor(TBTColor value)
{
    Color = value;
    Options.exclude(coParentColor);
    Changed();
    // Changed repaints only the header cell, while the colour also concerns the tree below it.
    if (TBaseBranchlyTree *tree = Tree())
        tree->Invalidate();
}

void TBranchlyTreeColumn::SetCaptionAlignment(TAlignment value)
{
    CaptionAlignment = value;
    // Without this option the layout would go on using Alignment for the caption and ignore the
    // new value.
    Options.include(coUseCaptionAlignment);
    if (m_owner)
        m_owner->m_header->Invalidate(m_index);
}

void TBranchlyTreeColumn::SetCheckBox(bool value)
{
    CheckBox = value;
    Changed();
}

void TBranchlyTreeColumn::SetCheckState(TCheckState value)
{
    CheckState = value;
    Changed();
}

void TBranchlyTreeColumn::SetCheckType(TCheckType value)
{
    CheckType = value;
    Changed();
}

void TBranchlyTreeColumn::SetImageIndex(int value)
{
    ImageIndex = value;
    Changed();
}

void TBranchlyTreeColumn::SetLayout(TBTHeaderColumnLayout value)
{
    Layout = value;
    Changed();
}

void TBranchlyTreeColumn::SetSpacing(int value)
{
    Spacing = value;
    Changed();
}

void TBranchlyTreeColumn::SetStyle(TBranchlyTreeColumnStyle value)
{
    Style = value;
    Changed();
}

void TBranchlyTreeColumn::SetMargin(int value)
{
    // A negative margin selects the default of 4, while 0 is kept as a real margin.
    Margin = value < 0 ? 4 : value;
    Changed();
}

void TBranchlyTreeColumn::SetMinWidth(int value)
{
    // The minimum stays between 0 and MaxWidth: with a maximum of 100, a value of 150 is stored as
    // 100. To raise both limits, set the maximum first.
    MinWidth = std::min(std::max(value, 0), MaxWidth);
    SetWidth(Width);
}

void TBranchlyTreeColumn::SetMaxWidth(int value)
{
    MaxWidth = std::max(value, MinWidth);
    // Setting the current width again runs it through the new limits, so a column that is now too
    // wide shrinks at once.
    SetWidth(Width);
}

void TBranchlyTreeColumn::SetFixed(bool value)
{
    if (Fixed() == value)
        return;
    // Goes through SetOptions rather than changing the flag directly, because that is where the
    // fixed area limits are applied again.
    TBTColumnOptions options = Options;
    value ? options.include(coFixed) : options.exclude(coFixed);
    SetOptions(options);
}

void TBranchlyTreeColumn::SetVisible(bool value)
{
    if (Visible() == value)
        return;
    TBTColumnOptions options = Options;
    value ? options.include(coVisible) : options.exclude(coVisible);
    SetOptions(options);
}

// Every option change with side effects passes through here. Old and new sets are compared so that
// a side effect runs only when its option really changes.
void TBranchlyTreeColumn::SetOptions(TBTColumnOptions value)
{
    const TBTColumnOptions old = Options;
    // The new set is stored before the handlers below run, as they look at Options to see whether
    // the column follows its parent.
    Options = value;
    const auto newlySet = [&](TBTColumnOption o) { return value.contains(o) && !old.contains(o); };
    if (newlySet(coParentBidiMode))
        ParentBiDiModeChanged();
    if (newlySet(coParentColor))
        ParentColorChanged();
    if (newlySet(coAutoSpring))
        SpringRest = 0;
    const bool visibilityChanged = value.contains(coVisible) != old.contains(coVisible);
    // Switching a visible column between fixed and scrolling changes the width of the fixed area,
    // so its limits have to be applied again.
    if (value.contains(coFixed) != old.contains(coFixed) && value.contains(coVisible) && m_owner)
        m_owner->m_header->ApplyFixedAreaConstraints();
    Changed();
    TBaseBranchlyTree *tree = Tree();
    // Showing or hiding a column changes the body and the scroll range too. This work is skipped
    // while the tree is loading, in an update block or without a window handle.
    if (tree && !tree->IsLoading() && (newlySet(coParentColor) || visibilityChanged) && tree->GetUpdateCount() == 0 &&
        tree->HandleAllocated()) {
        tree->Invalidate();
        if (visibilityChanged)
            tree->UpdateScrollBars(true);
    }
}

void TBranchlyTreeColumn::SetPosition(uint32_t value)
{
    TBaseBranchlyTree *tree = Tree();
    // While loading, the other columns may not exist yet, so the position is just noted.
    // FixPositions later builds the display order from these values.
    if (!m_owner || (tree && tree->IsLoading())) {
        Position = value;
        return;
    }
    const uint32_t count = uint32_t(m_owner->Count());
    // Positions past the end mean the last place: in a collection of 4 columns, 10 becomes 3.
    if (value >= count)
        value = count - 1;
    if (value == Position)
        return;
    // AdjustPosition does nothing for positions outside the array, so the array must first have an
    // entry for each column.
    m_owner->InitializePositionArray();
    m_owner->AdjustPosition(this, value);
    Changed();
    if (tree && tree->GetUpdateCount() == 0 && tree->HandleAllocated()) {
        m_owner->m_header->Invalidate();
        tree->Invalidate();
    }
    // A column takes the fixed state of the columns it moved among.
    const bool lookLeft = Fixed() && Position != 0;
    // Past the last position the lookup finds no neighbour and the state stays. A scrolling column
    // moved to position 0 in front of a fixed one becomes fixed; a fixed one moved behind a
    // scrolling one stops being fixed.
    const TColumnIndex neighbour = m_owner->ColumnFromPosition(lookLeft ? Position - 1 : Position + 1);
    if (TBranchlyTreeColumn *n = m_owner->Items(neighbour))
        SetFixed(n->Fixed());
}

// Limits the requested width, stores it and lets the auto-size column take up the difference.
// Visible fixed columns also obey the percentage limits of the fixed area.
void TBranchlyTreeColumn::SetWidth(int value)
{
    if (!m_owner) {
        Width = value;
        return;
    }
    TBTHeader &header = *m_owner->m_header;
    if (header.m_states.contains(hsScaling))
        return;
    TBaseBranchlyTree *tree = header.Treeview();
    int v;
    if (Visible() && Fixed() && tree) {
        const TBTFixedAreaConstraints &c = header.m_fixedAreaConstraints;
        const int clientWidth = tree->GetClientWidth();
        const int maxPx = clientWidth * c.MaxWidthPercent() / 100;
        const int minPx = clientWidth * c.MinWidthPercent() / 100;
        // f includes this column, so Width - f below is minus the width of the other visible fixed
        // columns. Adding it to a limit for the whole area gives the limit for this column.
        const int f = m_owner->GetVisibleFixedWidth();
        int sumMin = 0, sumMax = 0;
        for (const auto &column : m_owner->m_items)
            if (column->Visible() && column->Fixed()) {
                sumMin += column->MinWidth;
                sumMax += column->MaxWidth;
            }
        const int lower =
            std::max(MinWidth, ((c.MaxWidthPercent() != 0 && maxPx < sumMin) ? maxPx : sumMin) + Width - f);
        const int upper =
            std::min(MaxWidth, Width + ((c.MinWidthPercent() != 0 && sumMax < minPx) ? minPx : sumMax) - f);
        v = std::min(std::max(value, lower), upper);
        // A percentage of 0 means no limit. With a client width of 1000, limits of 10 and 50
        // percent and 60 pixels of other fixed columns, this column stays between 100 - 60 = 40
        // and 500 - 60 = 440. The maximum is applied last and wins a conflict.
        if (c.MinWidthPercent() != 0)
            v = std::max(v, minPx + Width - f);
        if (c.MaxWidthPercent() != 0)
            v = std::min(v, maxPx + Width - f);
    } else {
        v = std::min(std::max(value, MinWidth), MaxWidth);
    }
    if (v == Width)
        return;
    // Kept for RestoreLastWidth. The early return above ensures that setting the same width again
    // does not overwrite it.
    LastWidth = Width;
    if (!header.m_states.contains(hsResizing))
        ResizeToggle = 0;
    // The auto-size column takes what the others leave, so a width asked for it is not stored
    // here; AdjustAutoSize computes it below.
    const bool autoSized = header.m_options.contains(hoAutoResize) && m_index == m_owner->AutoSizeColumn();
    if (!autoSized) {
        Width = v;
        m_owner->UpdatePositions();
    }
    // Resizing the auto-size column and notifying the tree wait until neither the collection nor
    // the tree is inside an update block.
    if (tree && !tree->IsLoading() && m_owner->m_updateCount == 0 && tree->GetUpdateCount() == 0) {
        if (header.m_options.contains(hoAutoResize))
            m_owner->AdjustAutoSize();
        tree->DoColumnResize(m_index);
    }
}

// The rectangle is in unscrolled header coordinates; GetLeft gives the scrolled position.
TBTRect TBranchlyTreeColumn::GetRect() const
{
    const int height = m_owner ? m_owner->m_header->Height() : 0;
    return TBTRect{Left, 0, Left + Width, height};
}

int TBranchlyTreeColumn::GetLeft() const
{
    TBaseBranchlyTree *tree = Tree();
    // Fixed columns do not move with the horizontal offset, so their Left is already the position
    // on screen.
    if (!tree || (Visible() && Fixed()))
        return Left;
    return Left - tree->GetEffectiveOffsetX();
}

void TBranchlyTreeColumn::ParentBiDiModeChanged()
{
    TBaseBranchlyTree *tree = Tree();
    if (!tree || !Options.contains(coParentBidiMode))
        return;
    const bool rtl = tree->layoutDirection() == Qt::RightToLeft;
    if (rtl != RightToLeft) {
        RightToLeft = rtl;
        Changed();
    }
}

// Following the parent means using clWindow. The colour is assigned directly, since SetColor would
// switch coParentColor off.
void TBranchlyTreeColumn::ParentColorChanged()
{
    if (!Options.contains(coParentColor) || Color == clWindow)
        return;
    Color = clWindow;
    Changed();
}

void TBranchlyTreeColumn::RestoreLastWidth()
{
    // The inner max keeps the upper limit from falling below the lower one, which std::clamp
    // requires. SetWidth saves the width it replaces: from 120 with a LastWidth of 80 the column
    // goes to 80 and remembers 120.
    if (m_owner && m_owner->IsValidColumn(m_index))
        SetWidth(std::clamp(LastWidth, MinWidth, std::max(MinWidth, MaxWidth)));
}

void TBranchlyTreeColumn::Assign(const TBranchlyTreeColumn &source)
{
    const TBTColumnOptions oldOptions = Options;
    // With empty options the column counts as neither visible nor fixed while the setters run, so
    // SetWidth applies only the column's own limits. The setters that change options cannot
    // disturb the result either, as the set is replaced at the end.
    Options = {};
    SetBiDiMode(source.RightToLeft);
    SetImageIndex(source.ImageIndex);
    SetLayout(source.Layout);
    SetMargin(source.Margin);
    // MaxWidth goes before MinWidth because SetMinWidth clamps to the current maximum: with an old
    // maximum of 100, a new minimum of 200 would end up as 100.
    SetMaxWidth(source.MaxWidth);
    SetMinWidth(source.MinWidth);
    SetPosition(source.Position);
    SetSpacing(source.Spacing);
    SetStyle(source.Style);
    SetText(source.GetText());
    GroupText = source.GroupText;
    Hint = source.Hint;
    SetWidth(source.Width);
    SetAlignment(source.Alignment);
    CaptionAlignment = source.CaptionAlignment;
    SetColor(source.Color);
    Tag = source.Tag;
    // The former options come back first so that SetOptions compares them with the source's and
    // runs the right side effects.
    Options = oldOptions;
    SetOptions(source.Options);
}

// Compares the properties that Assign copies. Check box settings, the default sort direction,
// index and computed Left do not count.
bool TBranchlyTreeColumn::Equals(const TBranchlyTreeColumn &other) const
{
    return RightToLeft == other.RightToLeft && ImageIndex == other.ImageIndex && Layout == other.Layout &&
           Margin == other.Margin && MaxWidth == other.MaxWidth && MinWidth == other.MinWidth &&
           Position == other.Position && Spacing == other.Spacing && Style == other.Style &&
           GetText() == other.GetText() && GroupText == other.GroupText && Hint == other.Hint &&
           Width == other.Width && Alignment == other.Alignment && CaptionAlignment == other.CaptionAlignment &&
           Color == other.Color && Tag == other.Tag && Options == other.Options;
}

TBranchlyTreeColumns::TBranchlyTreeColumns(TBTHeader *header)
    : m_header(header), m_defaultWidth(header && header->Treeview() ? header->Treeview()->Scaled(50) : 50)
{
}

TBranchlyTreeColumns::~TBranchlyTreeColumns() = default;

TBranchlyTreeColumn &TBranchlyTreeColumns::Add()
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    // The tree decides which class its columns have; without a tree the plain class is used.
    std::unique_ptr<TBranchlyTreeColumn> column =
        tree ? tree->GetColumnClass() : std::make_unique<TBranchlyTreeColumn>();
    // The fields are written directly because the column is not in the list yet; the setters would
    // call Update too early. Index and Position both equal the old count, so the column starts out
    // last in display order.
    column->m_owner = this;
    column->m_index = Count();
    column->Width = m_defaultWidth;
    column->LastWidth = m_defaultWidth;
    column->Position = uint32_t(Count());
    if (tree) {
        column->Margin = tree->Scaled(4);
        column->Spacing = tree->Scaled(3);
        column->RightToLeft = tree->layoutDirection() == Qt::RightToLeft;
    }
    m_items.push_back(std::move(column));
    // Must follow push_back, as Update sizes the position array by the number of items.
    Update(nullptr);
    // The list holds pointers, so this reference outlives later additions and ends only when the
    // column is deleted.
    return *m_items.back();
}

TBranchlyTreeColumn &TBranchlyTreeColumns::Add(int width)
{
    // The width is set after the column has joined the collection, so the usual limits and
    // auto-sizing apply.
    TBranchlyTreeColumn &column = Add();
    column.SetWidth(width);
    return column;
}

// Keeps a stored column index right after a deletion. With column 2 removed, 5 becomes 4, 1 stays,
// and 2 becomes NoColumn, or 0 with toFirst. It expects the column to be gone already, as Count()
// tells whether a first column remains.
void TBranchlyTreeColumns::AdjustIndex(TColumnIndex &index, TColumnIndex removed, bool toFirst) const
{
    if (index == removed)
        index = (toFirst && Count() > 0) ? 0 : NoColumn;
    else if (index > removed)
        --index;
}

void TBranchlyTreeColumns::Delete(TColumnIndex column)
{
    if (!IsValidColumn(column))
        return;
    // The display order drops the column and closes the gap in the numbering: deleting column 1
    // from {2, 0, 1, 3} gives {2, 0, 3} and then {1, 0, 2}.
    m_positionToIndex.erase(std::remove(m_positionToIndex.begin(), m_positionToIndex.end(), column),
                            m_positionToIndex.end());
    for (TColumnIndex &index : m_positionToIndex)
        if (index > column)
            --index;
    std::unique_ptr<TBranchlyTreeColumn> removed = std::move(m_items[size_t(column)]);
    m_items.erase(m_items.begin() + column);
    for (size_t i = size_t(column); i < m_items.size(); ++i)
        m_items[i]->m_index = TColumnIndex(i);
    // The removed column lives until the end of this method; without an owner its setters no
    // longer reach the collection.
    removed->m_owner = nullptr;
    AdjustIndex(HoverIndex, column);
    AdjustIndex(DownIndex, column);
    AdjustIndex(TrackIndex, column);
    AdjustIndex(ClickIndex, column);
    AdjustIndex(DropTarget, column);
    TBTHeader &header = *m_header;
    AdjustIndex(header.m_autoSizeIndex, column);
    AdjustIndex(header.m_sortColumn, column);
    // The main column falls back to the first remaining one, while the other indexes simply become
    // empty.
    AdjustIndex(header.m_mainColumn, column, true);
    if (TBaseBranchlyTree *tree = header.Treeview(); tree && !tree->IsLoading())
        AdjustIndex(tree->m_focusedColumn, column);
    Update(nullptr);
}

// Stored indexes are reset before the columns go, so none refers to a destroyed column. While the
// header loads, its auto-size, main and sort columns are kept.
void TBranchlyTreeColumns::Clear()
{
    ClearingColumns = true;
    HoverIndex = DownIndex = TrackIndex = ClickIndex = DropTarget = NoColumn;
    CheckBoxHit = false;
    TBaseBranchlyTree *tree = m_header->Treeview();
    if (!m_header->m_states.contains(hsLoading)) {
        m_header->m_autoSizeIndex = NoColumn;
        m_header->m_mainColumn = NoColumn;
        m_header->m_sortColumn = NoColumn;
    }
    if (tree && !tree->IsLoading())
        tree->m_focusedColumn = NoColumn;
    m_items.clear();
    m_positionToIndex.clear();
    ClearingColumns = false;
    // Runs when items and display order are both empty, so the position array agrees with the list
    // again.
    Update(nullptr);
}

void TBranchlyTreeColumns::Assign(const TBranchlyTreeColumns &source)
{
    if (&source == this)
        return;
    // Blocks the unforced UpdatePositions calls that each setter below triggers; the forced one at
    // the end does the work once.
    ++m_updateCount;
    // Existing columns are reused, and only the surplus or shortfall is deleted or added.
    while (Count() > source.Count())
        Delete(Count() - 1);
    while (Count() < source.Count())
        Add();
    for (int i = 0; i < Count(); ++i) {
        const TBTColumnOptions options = source.m_items[size_t(i)]->Options;
        TBranchlyTreeColumn &column = *m_items[size_t(i)];
        column.Assign(*source.m_items[size_t(i)]);
        column.Options = options;
    }
    --m_updateCount;
    // Each SetPosition in the loop also shifts other columns, so the display order is copied as a
    // whole at the end.
    m_positionToIndex = source.m_positionToIndex;
    // Must be cleared first, as UpdatePositions does nothing while it is set, even when forced.
    NeedPositionsFix = false;
    UpdatePositions(true);
}

bool TBranchlyTreeColumns::Equals(const TBranchlyTreeColumns &other) const
{
    if (Count() != other.Count() || m_positionToIndex != other.m_positionToIndex)
        return false;
    for (int i = 0; i < Count(); ++i)
        if (!m_items[size_t(i)]->Equals(*other.m_items[size_t(i)]))
            return false;
    return true;
}

// The position array is the authority here: Position and Left of every column are derived from it.
// Call it after any change of order, width or visibility.
void TBranchlyTreeColumns::UpdatePositions(bool force)
{
    // While a fix is pending, the columns' Position values hold the loaded order and must not be
    // overwritten from the array.
    if (NeedPositionsFix || (!force && m_updateCount > 0))
        return;
    int left = 0;
    for (size_t p = 0; p < m_positionToIndex.size(); ++p) {
        TBranchlyTreeColumn &column = *m_items[size_t(m_positionToIndex[p])];
        column.Position = uint32_t(p);
        column.Left = left;
        // A hidden column takes no room and shares its Left with the next one. For widths of 100,
        // 50 hidden and 80, the left edges are 0, 100 and 100.
        if (column.Visible())
            left += column.Width;
    }
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    // Without a window handle only the horizontal range is updated; the scroll bars need the
    // handle.
    if (tree && tree->RootNode() && !tree->IsLoading() && !tree->IsDestroying()) {
        if (tree->HandleAllocated())
            tree->UpdateScrollBars(true);
        else
            tree->UpdateHorizontalRange();
    }
}

void TBranchlyTreeColumns::InitializePositionArray()
{
    const size_t count = m_items.size();
    if (m_positionToIndex.size() == count)
        return;
    const size_t old = m_positionToIndex.size();
    m_positionToIndex.resize(count);
    if (count > old) {
        // New columns are appended to the display order, leaving the existing arrangement alone.
        for (size_t i = old; i < count; ++i)
            m_positionToIndex[i] = TColumnIndex(i);
    } else {
        bool changed = true;
        while (changed) {
            changed = false;
            for (TColumnIndex &index : m_positionToIndex)
                if (index >= TColumnIndex(count)) {
                    --index;
                    changed = true;
                }
        }
    }
}

// Turns the Position values noted during loading into the display order. Positions beyond the
// array are ignored.
void TBranchlyTreeColumns::FixPositions()
{
    for (const auto &column : m_items)
        if (column->Position < m_positionToIndex.size())
            m_positionToIndex[column->Position] = column->m_index;
    // Cleared before the call, since UpdatePositions would otherwise return at once.
    NeedPositionsFix = false;
    UpdatePositions(true);
}

void TBranchlyTreeColumns::ReorderColumns(bool rightToLeft)
{
    const int count = Count();
    m_positionToIndex.resize(size_t(count));
    // Discards any custom order. Three columns become {0, 1, 2}, or {2, 1, 0} for right to left.
    for (int i = 0; i < count; ++i)
        m_positionToIndex[size_t(i)] = rightToLeft ? count - 1 - i : i;
    UpdatePositions(true);
}

// Moves a column within the display order by shifting those between the old and the new place: in
// {0, 1, 2, 3}, moving column 0 to position 2 gives {1, 2, 0, 3}. The shifted columns' own
// Position fields stay outdated until UpdatePositions runs.
void TBranchlyTreeColumns::AdjustPosition(TBranchlyTreeColumn *column, uint32_t position)
{
    const uint32_t old = column->Position;
    if (old >= m_positionToIndex.size() || position >= m_positionToIndex.size())
        return;
    if (old < position)
        for (uint32_t p = old; p < position; ++p)
            m_positionToIndex[p] = m_positionToIndex[p + 1];
    else
        for (uint32_t p = old; p > position; --p)
            m_positionToIndex[p] = m_positionToIndex[p - 1];
    m_positionToIndex[position] = column->m_index;
    column->Position = position;
}

TColumnIndex TBranchlyTreeColumns::AutoSizeColumn() const
{
    const TColumnIndex index = m_header->m_autoSizeIndex;
    // Without a valid choice the column with the highest index is used. An empty collection yields
    // -1, so callers must rule that out first.
    return (index < 0 || index >= Count()) ? Count() - 1 : index;
}

// Gives the auto-size column the room that the other visible columns leave: with a client width of
// 500 and others of 120 and 200, it gets 180 within its limits.
void TBranchlyTreeColumns::AdjustAutoSize(bool force)
{
    if (Count() == 0)
        return;
    TBaseBranchlyTree *tree = m_header->Treeview();
    const TColumnIndex index = AutoSizeColumn();
    TBranchlyTreeColumn &column = *m_items[size_t(index)];
    int width = tree ? (tree->HandleAllocated() ? tree->GetClientWidth() : tree->width()) : 0;
    for (const auto &other : m_items)
        if (other.get() != &column && other->Visible())
            width -= other->Width;
    width = std::min(std::max(width, column.MinWidth), std::max(column.MinWidth, column.MaxWidth));
    if (!force && width == column.Width)
        return;
    // Assigned directly, because SetWidth does not store a width for the auto-size column and
    // would call this method again.
    column.Width = width;
    UpdatePositions();
    // The flag marks that the notification is running. A nested call caused by it may still change
    // the width but does not notify again, which ends the recursion.
    if (tree && !m_header->m_states.contains(hsAutoSizing)) {
        m_header->m_states.include(hsAutoSizing);
        try {
            tree->DoColumnResize(index);
        } catch (...) {
            // The flag is cleared on an exception too; left set, it would silence this
            // notification for good.
            m_header->m_states.exclude(hsAutoSizing);
            throw;
        }
        m_header->m_states.exclude(hsAutoSizing);
    }
}

// The central reaction to a change: item names the changed column, null stands for the whole
// collection. The position array comes first, as positions, auto-sizing and repainting rely on it.
void TBranchlyTreeColumns::Update(TBranchlyTreeColumn *item)
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    if (tree && tree->IsDestroying())
        return;
    InitializePositionArray();
    // During loading the positions read so far are kept for FixPositions instead of being
    // renumbered.
    if (tree && tree->IsLoading())
        NeedPositionsFix = true;
    else
        UpdatePositions();
    // The first column to appear becomes the main column, and also the focused one unless extended
    // focus is on.
    if (Count() > 0 && m_header->m_mainColumn < 0) {
        m_header->m_mainColumn = 0;
        if (tree && !tree->GetTreeOptions().SelectionOptions().contains(toExtendedFocus))
            tree->m_focusedColumn = 0;
    }
    if (!tree || tree->IsLoading() || m_header->m_states.contains(hsLoading))
        return;
    if (m_header->m_options.contains(hoAutoResize))
        AdjustAutoSize();
    // A change to one column repaints its header cell only; a change to the collection repaints
    // header and tree.
    if (item) {
        m_header->Invalidate(item->m_index);
    } else if (tree->HandleAllocated()) {
        m_header->Invalidate();
        tree->Invalidate();
    }
}

TColumnIndex TBranchlyTreeColumns::ColumnFromPosition(uint32_t position) const
{
    // Out-of-range positions are allowed and give NoColumn; SetPosition relies on this when it
    // looks past the last column.
    return position < m_positionToIndex.size() ? m_positionToIndex[position] : NoColumn;
}

namespace {

inline bool ColumnQualifies(const TBranchlyTreeColumn &column, bool considerAllowFocus)
{
    return column.Options.contains(coVisible) && (!considerAllowFocus || column.Options.contains(coAllowFocus));
}

} // namespace

// Searches in display order, not by index, so the result is the leftmost match in the array's
// order. InvalidColumn means that nothing qualifies.
TColumnIndex TBranchlyTreeColumns::GetFirstVisibleColumn(bool considerAllowFocus) const
{
    for (TColumnIndex index : m_positionToIndex)
        if (ColumnQualifies(*m_items[size_t(index)], considerAllowFocus))
            return index;
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetLastVisibleColumn(bool considerAllowFocus) const
{
    for (auto it = m_positionToIndex.rbegin(); it != m_positionToIndex.rend(); ++it)
        if (ColumnQualifies(*m_items[size_t(*it)], considerAllowFocus))
            return *it;
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetNextColumn(TColumnIndex column) const
{
    if (!IsValidColumn(column))
        return InvalidColumn;
    // Hidden columns are included here, unlike in GetNextVisibleColumn.
    const uint32_t p = m_items[size_t(column)]->Position + 1;
    return p < m_positionToIndex.size() ? m_positionToIndex[p] : InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetNextVisibleColumn(TColumnIndex column, bool considerAllowFocus) const
{
    if (!IsValidColumn(column))
        return InvalidColumn;
    for (size_t p = m_items[size_t(column)]->Position + 1; p < m_positionToIndex.size(); ++p)
        if (ColumnQualifies(*m_items[size_t(m_positionToIndex[p])], considerAllowFocus))
            return m_positionToIndex[p];
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetPreviousColumn(TColumnIndex column) const
{
    if (!IsValidColumn(column) || m_items[size_t(column)]->Position == 0)
        return InvalidColumn;
    return m_positionToIndex[m_items[size_t(column)]->Position - 1];
}

TColumnIndex TBranchlyTreeColumns::GetPreviousVisibleColumn(TColumnIndex column, bool considerAllowFocus) const
{
    if (!IsValidColumn(column))
        return InvalidColumn;
    // The counter is signed so that the loop can end below zero; for a column at position 0 it
    // does not run at all.
    for (int p = int(m_items[size_t(column)]->Position) - 1; p >= 0; --p)
        if (ColumnQualifies(*m_items[size_t(m_positionToIndex[size_t(p)])], considerAllowFocus))
            return m_positionToIndex[size_t(p)];
    return InvalidColumn;
}

std::vector<TColumnIndex> TBranchlyTreeColumns::GetVisibleColumns() const
{
    std::vector<TColumnIndex> result;
    for (TColumnIndex index : m_positionToIndex)
        if (m_items[size_t(index)]->Visible())
            result.push_back(index);
    return result;
}

int TBranchlyTreeColumns::GetVisibleFixedWidth() const
{
    int width = 0;
    for (const auto &column : m_items)
        if (column->Options.contains(coVisible) && column->Options.contains(coFixed))
            width += column->Width;
    return width;
}

int TBranchlyTreeColumns::TotalWidth() const
{
    // Relies on Left being current, so UpdatePositions must have run after the last width change.
    const TColumnIndex last = GetLastVisibleColumn();
    return last >= 0 ? m_items[size_t(last)]->Left + m_items[size_t(last)]->Width : 0;
}

// Average width of the visible scrolling columns, rounded: 100 and 51 give 76. Without such
// columns the tree's indent is used.
int TBranchlyTreeColumns::GetScrollWidth() const
{
    int sum = 0, count = 0;
    for (const auto &column : m_items)
        if (column->Visible() && !column->Fixed()) {
            sum += column->Width;
            ++count;
        }
    if (count == 0)
        return m_header && m_header->Treeview() ? int(m_header->Treeview()->GetIndent()) : 0;
    return int(std::lround(double(sum) / count));
}

bool TBranchlyTreeColumns::HasGroupRow() const
{
    for (const auto &column : m_items)
        if (column->Visible() && !column->GroupText.isEmpty())
            return true;
    return false;
}

TColumnIndex TBranchlyTreeColumns::ColumnFromPosition(QPoint p, bool relative) const
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    // With a group row the upper half of the header belongs to no column. At a height of 40 those
    // are the rows 0 to 19.
    if (HasGroupRow() && p.y() >= 0 && p.y() < m_header->Height() / 2)
        return InvalidColumn;
    if (p.x() < 0 || p.y() < 0 || (tree && p.y() > tree->height()))
        return InvalidColumn;
    int sum = 0;
    // Only points beyond the fixed columns are scrolled. With 80 fixed pixels, scrolling columns
    // of 100 and an offset of 50, x = 90 starts at -50, passes the fixed edge at 30 and hits the
    // first scrolling column, which ends at 130.
    if (relative && tree && p.x() >= GetVisibleFixedWidth())
        sum = -tree->GetEffectiveOffsetX();
    if (tree && tree->layoutDirection() == Qt::RightToLeft)
        sum += tree->ComputeRTLOffset(true);
    for (TColumnIndex index : m_positionToIndex) {
        const TBranchlyTreeColumn &column = *m_items[size_t(index)];
        if (!column.Visible())
            continue;
        sum += column.Width;
        // The right edge itself already belongs to the next column.
        if (sum > p.x())
            return index;
    }
    return InvalidColumn;
}

// Finds the column by its stored Left and returns its edges as well. left and right stay untouched
// when nothing is hit, and the height of the point plays no part.
TColumnIndex TBranchlyTreeColumns::GetColumnAndBounds(QPoint p, int &left, int &right, bool relative) const
{
    if (p.x() < 0)
        return InvalidColumn;
    const int offset = (relative && m_header) ? m_header->Treeview()->GetEffectiveOffsetX() : 0;
    for (TColumnIndex index : m_positionToIndex) {
        const TBranchlyTreeColumn &column = *m_items[size_t(index)];
        if (!column.Options.contains(coVisible))
            continue;
        const bool fixed = column.Options.contains(coFixed);
        const int l = column.Left - (fixed ? 0 : offset);
        if (p.x() >= l && p.x() < l + column.Width) {
            left = l;
            right = l + column.Width;
            return index;
        }
    }
    return InvalidColumn;
}

void TBranchlyTreeColumns::GetColumnBounds(TColumnIndex column, int &left, int &right) const
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    const TBranchlyTreeColumn *col = Items(column);
    // An invalid column stands for the whole client width.
    if (!col) {
        left = 0;
        right = tree ? tree->GetClientWidth() : 0;
        return;
    }
    left = col->GetLeft();
    right = left + col->Width;
    if (tree && tree->layoutDirection() == Qt::RightToLeft) {
        const int shift = tree->ComputeRTLOffset(true);
        left += shift;
        right += shift;
    }
}

// Returns whether the hovered column changed. Both the old and the new cell are repainted, so the
// highlight moves without painting the whole header.
bool TBranchlyTreeColumns::DetermineHoverIndex(QPoint p)
{
    if (HasGroupRow() && p.y() >= 0 && p.y() < m_header->Height() / 2) {
        if (HoverIndex == NoColumn)
            return false;
        m_header->Invalidate(HoverIndex);
        HoverIndex = NoColumn;
        return true;
    }
    const TColumnIndex column = ColumnFromPosition(p, true);
    // Folds every miss into NoColumn, so moving through empty space does not count as a change
    // each time.
    const TColumnIndex hover = column >= 0 ? column : NoColumn;
    if (hover == HoverIndex)
        return false;
    m_header->Invalidate(HoverIndex);
    m_header->Invalidate(hover);
    HoverIndex = hover;
    return true;
}

// Returns the column under the point even when it cannot be clicked; DownIndex changes only for an
// enabled, clickable column that is not already down.
TColumnIndex TBranchlyTreeColumns::DetermineDownIndex(QPoint p)
{
    if (HasGroupRow() && p.y() >= 0 && p.y() < m_header->Height() / 2)
        return NoColumn;
    const TColumnIndex column = ColumnFromPosition(p, true);
    TBranchlyTreeColumn *col = Items(column);
    if (col && column != DownIndex && col->Options.contains(coAllowClick) && col->Options.contains(coEnabled)) {
        m_header->Invalidate(DownIndex);
        DownIndex = column;
        // Uses the rectangle stored when the cell was last painted.
        CheckBoxHit = col->HasImageRect && col->ImageRect.toQRect().contains(p) && col->CheckBox;
        m_header->Invalidate(DownIndex);
    }
    return column;
}

// Handles a release or double click in the header: works out what was hit, toggles a check box,
// sorts if so configured and then tells the tree.
void TBranchlyTreeColumns::HandleClick(QPoint p, Qt::MouseButton button, bool force, bool dblClick)
{
    TBaseBranchlyTree *tree = m_header->Treeview();
    if (!tree)
        return;
    TBTHeaderHitInfo info;
    info.X = p.x();
    info.Y = p.y();
    info.Button = button;
    info.Shift = QGuiApplication::keyboardModifiers();
    info.Column = ColumnFromPosition(p, true);
    TBranchlyTreeColumn *column = Items(info.Column);
    bool checkBoxHit = false;
    const TColumnIndex previousClick = ClickIndex;
    // A click counts only on the column that was pressed, unless force is set.
    if (column && column->Options.contains(coAllowClick) && (info.Column == DownIndex || force)) {
        ClickIndex = info.Column;
        // HitPosition is a set of bits, so a click on a check box carries the column, icon and
        // check box bits together.
        info.HitPosition = 1u << hhiOnColumn;
        if (column->HasImageRect && column->ImageRect.toQRect().contains(p)) {
            info.HitPosition |= 1u << hhiOnIcon;
            if (column->CheckBox) {
                info.HitPosition |= 1u << hhiOnCheckbox;
                checkBoxHit = true;
                if (button == Qt::LeftButton)
                    tree->UpdateColumnCheckState(column);
            }
        }
    } else {
        ClickIndex = NoColumn;
        info.HitPosition = 1u << hhiNoWhere;
    }
    // A click on the check box must not sort as well, and neither does a double click.
    if (m_header->m_options.contains(hoHeaderClickAutoSort) && button == Qt::LeftButton && !dblClick &&
        !checkBoxHit && ClickIndex >= 0) {
        if (ClickIndex == m_header->m_sortColumn) {
            // Clicking the current sort column again flips its direction.
            m_header->SetSortDirection(m_header->m_sortDirection == sdDescending ? sdAscending : sdDescending);
        } else {
            // One sort for the new column: the direction setter sorts.
            m_header->Invalidate(m_header->m_sortColumn);
            m_header->m_sortColumn = ClickIndex;
            // column cannot be null here, since ClickIndex is not negative only if the first
            // branch above ran.
            m_header->SetSortDirection(column->DefaultSortDirection);
        }
    }
    // A release over another column than the pressed one is no click.
    if (ClickIndex >= 0) {
        if (dblClick)
            tree->DoHeaderDblClick(info);
        else
            tree->DoHeaderClick(info);
    }
    // Tested anew because the handlers may have removed columns; Delete and Clear adjust
    // ClickIndex then.
    if (ClickIndex >= 0) {
        m_header->Invalidate(ClickIndex);
        if (previousClick != ClickIndex)
            m_header->Invalidate(previousClick);
    }
}

bool TBranchlyTreeColumns::CanSplitterResize(QPoint p, TColumnIndex column) const
{
    const TBranchlyTreeColumn *col = Items(column);
    // The column must exist, be resizable and be visible. This answer is handed to the handler
    // before it is returned, and the handler is asked even when it is negative.
    bool result = col && col->Options.contains(coResizable) && col->Visible();
    TBaseBranchlyTree *tree = m_header->Treeview();
    if (tree && tree->OnCanSplitterResizeColumn)
        tree->OnCanSplitterResizeColumn(m_header, column, p, result);
    return result;
}

} // namespace flowtally

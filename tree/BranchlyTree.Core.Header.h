#pragma once
//
// The BranchlyTree control's header and columns. Included through
// BranchlyTree.Core.h.
#include "tree/BranchlyTree.Core.Types.h"

namespace flowtally {

// ---------------------------------------------------------------------------
// Header and columns: the tree keeps one header; its layout, painting and
// mouse handling live with the column code.

enum TBTHeaderOption : uint8_t {
    hoAutoResize, hoColumnResize, hoDblClickResize, hoDrag, hoGroupView, hoHotTrack, hoOwnerDraw, hoShowHint,
    hoShowImages, hoShowSortGlyphs, hoVisible, hoAutoSpring, hoFullRepaintOnResize, hoHeightResize,
    hoHeightDblClickResize, hoHeaderClickAutoSort
};
using TBTHeaderOptions = TSet<TBTHeaderOption, uint16_t>;

enum TBTColumnOption : uint8_t {
    coAllowClick, coDraggable, coEnabled, coParentBidiMode, coParentColor, coResizable, coShowDropMark, coVisible,
    coAutoSpring, coFixed, coBranchlyResize, coAllowFocus, coWrapCaption, coUseCaptionAlignment, coEditable
};
using TBTColumnOptions = TSet<TBTColumnOption, uint16_t>;
inline constexpr TBTColumnOptions DefaultColumnOptions = TBTColumnOptions::fromBits(0x48FF);

enum TBranchlyTreeColumnStyle : uint8_t { colText, colOwnerDraw };
enum TBTHeaderColumnLayout : uint8_t { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
enum TBTHeaderStyle : uint8_t { hsThickButtons, hsFlatButtons, hsPlates };
// Hit positions of a header click (bits of TBTHeaderHitInfo::HitPosition).
enum TBTHeaderHitPosition : uint8_t { hhiNoWhere, hhiOnColumn, hhiOnIcon, hhiOnCheckbox };
// Elements of a header cell the application paints itself (bits of THeaderPaintElements).
enum THeaderPaintElement : uint8_t { hpeBackground, hpeDropMark, hpeHeaderGlyph, hpeSortGlyph, hpeText };
inline constexpr THeaderPaintElements HeaderPaintElement(THeaderPaintElement e) { return THeaderPaintElements(1u << e); }

// Internal states of the header; the mouse states are the drag and tracking bits.
enum THeaderState : uint8_t {
    hsAutoSizing, hsDragging, hsDragPending, hsLoading, hsColumnWidthTracking, hsColumnWidthTrackPending,
    hsHeightTracking, hsHeightTrackPending, hsResizing, hsRecalculating, hsNeedRecalculation, hsScaling
};
using THeaderStates = TSet<THeaderState, uint16_t>;
inline constexpr THeaderStates HeaderMouseStates{hsDragging, hsDragPending, hsColumnWidthTracking,
                                                 hsColumnWidthTrackPending, hsHeightTracking, hsHeightTrackPending};

class TBranchlyTreeColumns;

// One column of the header. The painter and the hit tests read the layout
// fields (left edge before scrolling, width, display position, options) and
// the look directly; every change goes through the setters, which keep the
// collection's layout and the header's indexes in step.
class TBranchlyTreeColumn
{
public:
    TBranchlyTreeColumn() = default;
    virtual ~TBranchlyTreeColumn() = default;
    TBranchlyTreeColumn(const TBranchlyTreeColumn &) = delete;
    TBranchlyTreeColumn &operator=(const TBranchlyTreeColumn &) = delete;

    int Left = 0;
    int Width = 50;
    uint32_t Position = 0;
    TBTColumnOptions Options = DefaultColumnOptions;
    TAlignment Alignment = taLeftJustify;
    bool RightToLeft = false;
    TBTColor Color = clWindow;
    bool UseRightToLeftReading() const { return RightToLeft; }

    QString Hint;
    QString GroupText;
    int MinWidth = 10;
    int MaxWidth = 10000;
    TBranchlyTreeColumnStyle Style = colText;
    int ImageIndex = -1;
    TBTHeaderColumnLayout Layout = blGlyphLeft;
    int Margin = 4;
    int Spacing = 3;
    intptr_t Tag = 0;
    TAlignment CaptionAlignment = taLeftJustify;
    int LastWidth = 50;
    uint8_t ResizeToggle = 0;
    float SpringRest = 0;
    bool CheckBox = false;
    TCheckType CheckType = ctCheckBox;
    TCheckState CheckState = csUncheckedNormal;
    TBTRect ImageRect;
    bool HasImageRect = false;
    TSortDirection DefaultSortDirection = sdAscending;

    TBranchlyTreeColumns *Owner() const { return m_owner; }
    TColumnIndex Index() const { return m_index; }
    TBaseBranchlyTree *Tree() const;

    virtual QString GetText() const { return m_text; }
    virtual void SetText(const QString &value);
    // The caption as drawn: the text, wrapped into lines with coWrapCaption.
    const QString &CaptionText() const { return m_captionText; }
    QString GetDisplayName() const;
    bool Visible() const { return Options.contains(coVisible); }
    bool Fixed() const { return Options.contains(coFixed); }

    void SetAlignment(TAlignment value);
    void SetBiDiMode(bool rightToLeft);
    void SetColor(TBTColor value);
    void SetCaptionAlignment(TAlignment value);
    void SetCheckBox(bool value);
    void SetCheckState(TCheckState value);
    void SetCheckType(TCheckType value);
    void SetImageIndex(int value);
    void SetLayout(TBTHeaderColumnLayout value);
    void SetSpacing(int value);
    void SetStyle(TBranchlyTreeColumnStyle value);
    void SetMargin(int value);
    void SetMinWidth(int value);
    void SetMaxWidth(int value);
    void SetFixed(bool value);
    void SetVisible(bool value);
    void SetOptions(TBTColumnOptions value);
    void SetPosition(uint32_t value);
    void SetWidth(int value);

    // Header rectangle of the column without scrolling.
    TBTRect GetRect() const;
    // Left edge as shown: scrolled unless the column is visible and fixed.
    int GetLeft() const;
    void GetAbsoluteBounds(int &left, int &right) const
    {
        left = Left;
        right = Left + Width;
    }
    void ParentBiDiModeChanged();
    void ParentColorChanged();
    void RestoreLastWidth();
    // Copies the layout and look of another column (not its check box or sort direction).
    virtual void Assign(const TBranchlyTreeColumn &source);
    bool Equals(const TBranchlyTreeColumn &other) const;

protected:
    // The collection's change notice for this column.
    void Changed();

private:
    friend class TBranchlyTreeColumns;
    friend class TBTHeader;
    TBranchlyTreeColumns *m_owner = nullptr;
    TColumnIndex m_index = NoColumn;
    QString m_text;
    QString m_captionText;
};

// The header's columns by index, with the display order (position to index),
// the layout along x, the hit tests and the header cell state indexes.
class TBranchlyTreeColumns
{
public:
    explicit TBranchlyTreeColumns(TBTHeader *header);
    virtual ~TBranchlyTreeColumns();
    TBranchlyTreeColumns(const TBranchlyTreeColumns &) = delete;
    TBranchlyTreeColumns &operator=(const TBranchlyTreeColumns &) = delete;

    TBTHeader *Header() const { return m_header; }
    int Count() const { return int(m_items.size()); }
    bool IsValidColumn(TColumnIndex column) const { return column >= 0 && column < Count(); }
    TBranchlyTreeColumn *Items(TColumnIndex column) const
    {
        return IsValidColumn(column) ? m_items[size_t(column)].get() : nullptr;
    }
    TBranchlyTreeColumn *operator[](TColumnIndex column) const { return Items(column); }
    int DefaultWidth() const { return m_defaultWidth; }
    void SetDefaultWidth(int value) { m_defaultWidth = value; }
    const std::vector<TColumnIndex> &PositionToIndex() const { return m_positionToIndex; }

    // Appends a column (of the tree's column class) at the last display position.
    TBranchlyTreeColumn &Add();
    TBranchlyTreeColumn &Add(int width);
    // Removes a column; the header's indexes that pointed past it move down.
    void Delete(TColumnIndex column);
    void Clear();
    void Assign(const TBranchlyTreeColumns &source);
    bool Equals(const TBranchlyTreeColumns &other) const;

    // Recomputes positions and left edges (kept for existing callers).
    void AdjustPositions() { UpdatePositions(true); }
    void UpdatePositions(bool force = false);
    void InitializePositionArray();
    void FixPositions();
    void ReorderColumns(bool rightToLeft);
    void AdjustPosition(TBranchlyTreeColumn *column, uint32_t position);
    void AdjustAutoSize(bool force = false);
    // The column that takes the rest with hoAutoResize: AutoSizeIndex, or the last one.
    TColumnIndex AutoSizeColumn() const;
    // The change notice: null for the whole collection.
    void Update(TBranchlyTreeColumn *item);

    // Navigation by display position; InvalidColumn when there is none.
    TColumnIndex GetFirstVisibleColumn(bool considerAllowFocus = false) const;
    TColumnIndex GetLastVisibleColumn(bool considerAllowFocus = false) const;
    TColumnIndex GetNextColumn(TColumnIndex column) const;
    TColumnIndex GetNextVisibleColumn(TColumnIndex column, bool considerAllowFocus = false) const;
    TColumnIndex GetPreviousColumn(TColumnIndex column) const;
    TColumnIndex GetPreviousVisibleColumn(TColumnIndex column, bool considerAllowFocus = false) const;
    std::vector<TColumnIndex> GetVisibleColumns() const;
    // Sum of the widths of the visible fixed columns.
    int GetVisibleFixedWidth() const;
    // Right edge of the last visible column.
    int TotalWidth() const;
    int GetScrollWidth() const;
    TColumnIndex ColumnFromPosition(uint32_t position) const;
    // The column under p (window coordinates of the tree, header at y 0);
    // InvalidColumn for none or the group row.
    TColumnIndex ColumnFromPosition(QPoint p, bool relative = true) const;
    // The visible column under x (tree coordinates, fixed columns not
    // scrolled when relative), with its bounds; InvalidColumn for none.
    TColumnIndex GetColumnAndBounds(QPoint p, int &left, int &right, bool relative = true) const;
    void GetColumnBounds(TColumnIndex column, int &left, int &right) const;
    // Whether some visible column has a group caption.
    bool HasGroupRow() const;

    bool DetermineHoverIndex(QPoint p);
    TColumnIndex DetermineDownIndex(QPoint p);
    void HandleClick(QPoint p, Qt::MouseButton button, bool force, bool dblClick);
    bool CanSplitterResize(QPoint p, TColumnIndex column) const;

    TColumnIndex HoverIndex = NoColumn;
    TColumnIndex DownIndex = NoColumn;
    TColumnIndex TrackIndex = NoColumn;
    TColumnIndex ClickIndex = NoColumn;
    bool CheckBoxHit = false;
    bool NeedPositionsFix = false;
    bool ClearingColumns = false;
    TColumnIndex DragIndex = 0;
    TColumnIndex DropTarget = NoColumn;
    bool DropBefore = false;

private:
    friend class TBranchlyTreeColumn;
    friend class TBTHeader;
    void AdjustIndex(TColumnIndex &index, TColumnIndex removed, bool toFirst = false) const;
    TBTHeader *m_header;
    int m_defaultWidth;
    int m_updateCount = 0;
    std::vector<std::unique_ptr<TBranchlyTreeColumn>> m_items;
    std::vector<TColumnIndex> m_positionToIndex;
};

// Limits of the share the fixed columns (width) and the header (height) take
// of the tree; percentages, 0 = no limit.
class TBTFixedAreaConstraints
{
public:
    explicit TBTFixedAreaConstraints(TBTHeader *header) : m_header(header) {}
    enum Index : int { MaxHeightPercentIndex, MaxWidthPercentIndex, MinHeightPercentIndex, MinWidthPercentIndex };
    uint8_t MaxHeightPercent() const { return m_values[MaxHeightPercentIndex]; }
    uint8_t MaxWidthPercent() const { return m_values[MaxWidthPercentIndex]; }
    uint8_t MinHeightPercent() const { return m_values[MinHeightPercentIndex]; }
    uint8_t MinWidthPercent() const { return m_values[MinWidthPercentIndex]; }
    void SetMaxHeightPercent(uint8_t v) { SetConstraints(MaxHeightPercentIndex, v); }
    void SetMaxWidthPercent(uint8_t v) { SetConstraints(MaxWidthPercentIndex, v); }
    void SetMinHeightPercent(uint8_t v) { SetConstraints(MinHeightPercentIndex, v); }
    void SetMinWidthPercent(uint8_t v) { SetConstraints(MinWidthPercentIndex, v); }
    void SetConstraints(int index, uint8_t value);
    void Assign(const TBTFixedAreaConstraints &source);

private:
    void Change();
    TBTHeader *m_header;
    uint8_t m_values[4] = {0, 0, 0, 0};
};

class TBTHeader
{
public:
    explicit TBTHeader(TBaseBranchlyTree *owner);
    virtual ~TBTHeader();
    TBTHeader(const TBTHeader &) = delete;
    TBTHeader &operator=(const TBTHeader &) = delete;
    TBaseBranchlyTree *Treeview() const { return m_owner; }

    int Height() const { return m_height; }
    virtual void SetHeight(int value);
    int DefaultHeight() const { return m_defaultHeight; }
    void SetDefaultHeight(int value);
    int MinHeight() const { return m_minHeight; }
    void SetMinHeight(int value);
    int MaxHeight() const { return m_maxHeight; }
    void SetMaxHeight(int value);
    TBTHeaderOptions Options() const { return m_options; }
    virtual void SetOptions(TBTHeaderOptions value);
    TBTHeaderStyle Style() const { return m_style; }
    void SetStyle(TBTHeaderStyle value);
    TBTColor Background() const { return m_background; }
    void SetBackground(TBTColor value);
    const QFont &Font() const { return m_font; }
    void SetFont(const QFont &value);
    bool ParentFont() const { return m_parentFont; }
    void SetParentFont(bool value);
    TColumnIndex AutoSizeIndex() const { return m_autoSizeIndex; }
    void SetAutoSizeIndex(TColumnIndex value);
    QMenu *PopupMenu() const { return m_popupMenu; }
    void SetPopupMenu(QMenu *value) { m_popupMenu = value; }
    TCustomImageList *Images() const { return m_images; }
    void SetImages(TCustomImageList *value);
    int ImagesWidth() const { return m_imagesWidth; }
    void SetImagesWidth(int value);
    // -1 without columns.
    TColumnIndex MainColumn() const { return ColumnCount() > 0 ? m_mainColumn : NoColumn; }
    virtual void SetMainColumn(TColumnIndex value);
    TColumnIndex SortColumn() const { return m_sortColumn; }
    void SetSortColumn(TColumnIndex value);
    TSortDirection SortDirection() const { return m_sortDirection; }
    void SetSortDirection(TSortDirection value);
    TBTFixedAreaConstraints &FixedAreaConstraints() { return m_fixedAreaConstraints; }
    THeaderStates States() const { return m_states; }
    virtual int ColumnCount() const { return m_columns ? m_columns->Count() : 0; }
    // The tree paints cells by column only when the header has columns.
    bool UseColumns() const { return ColumnCount() > 0; }
    TBranchlyTreeColumns &Columns() const { return *m_columns; }
    void SetColumns(const TBranchlyTreeColumns &value) { m_columns->Assign(value); }
    virtual void Assign(const TBTHeader &source);

    // The header row in the tree's window: from the top, the window's width.
    TBTRect HeaderRect() const;
    bool InHeader(QPoint p) const;
    bool InHeaderSplitterArea(QPoint p) const;
    // Repaints a column's cell (the whole header for an invalid column).
    void Invalidate(TColumnIndex column = NoColumn, bool expandToBorder = false);
    void InvalidateColumnGroup(TColumnIndex column);
    void RecalculateHeader();
    void ApplyFixedAreaConstraints();
    // Spreads a width change over the columns first..last that have all of `options`.
    int ResizeColumns(int changeBy, TColumnIndex first, TColumnIndex last, TBTColumnOptions options = {coVisible});
    void AutoFitColumns(TBranchlyAutoFitType autoFitType = braAllColumns, int firstPosition = 0,
                        int lastPosition = -1);
    void UpdateSpringColumns();
    void RestoreColumns();
    void ChangeScale(int m, int d);
    // A change of display density: sizes that differ from their scaled
    // defaults are multiplied by the factors (heights by y, column sizes by
    // x); sizes at their defaults become the defaults of the new density.
    void AutoAdjustLayout(double xProportion, double yProportion);
    // The header's own font (not a parent font) rescaled to the density ppi.
    void ScaleFontPPI(int ppi);
    // Finds the column border near p; sets TrackIndex.
    bool DetermineSplitterIndex(QPoint p);
    bool IsOnColumnSplitter(QPoint p);
    // Mouse, key and focus messages of the tree's window; true when handled.
    virtual bool HandleMessage(QEvent *event);
    // Paints the header row into r (client coordinates) scrolled by -offsetX.
    virtual void PaintHeader(QPainter &canvas, const TBTRect &r, int offsetX);
    // Positions of image, sort glyph and caption inside a cell's client rectangle.
    void ComputeHeaderLayout(TBranchlyTreeColumn &column, const QFont &font, const TBTRect &client,
                             bool useImage, bool useSortGlyph, QPoint *imagePos, QPoint *sortGlyphPos,
                             QSize *sortGlyphSize, TBTRect *textBounds);

    // Event dispatchers to the tree's published events.
    bool DoBeforeAutoFitColumn(TColumnIndex column, TBranchlyAutoFitType &autoFitType);
    void DoAfterAutoFitColumn(TColumnIndex column);
    void DoBeforeColumnWidthTracking(TColumnIndex column, TShiftState shift);
    bool DoColumnWidthTracking(TColumnIndex column, TShiftState shift, QPoint &trackPoint, QPoint p);
    void DoAfterColumnWidthTracking(TColumnIndex column);
    bool DoColumnWidthDblClickResize(TColumnIndex column, QPoint p, TShiftState shift);
    bool DoCanSplitterResize(QPoint p);

    int LastHeaderWidth = 0;
    QPoint DragStart, TrackPoint, TrackStart;

protected:
    void PaintColumnCell(QPainter &canvas, TBranchlyTreeColumn &column, const TBTRect &cell);
    void PaintColumnText(QPainter &canvas, const QString &text, const TBTRect &bounds, bool enabled, bool hot,
                         int flags, bool wrap);
    void PaintGroupRow(QPainter &canvas, const TBTRect &r, int offsetX);

private:
    friend class TBranchlyTreeColumns;
    friend class TBranchlyTreeColumn;
    friend class TBTFixedAreaConstraints;
    class TDragCursorGuard;
    void InternalSetSortColumn(TColumnIndex value);
    void AutoSortIfWanted();
    void EndDrag();
    bool HandleMouseMoveStates(QPoint p, TShiftState shift);
    TBaseBranchlyTree *m_owner;
    int m_height;
    int m_defaultHeight;
    int m_minHeight;
    int m_maxHeight = 10000;
    TBTHeaderOptions m_options = TBTHeaderOptions::fromBits(554);
    TBTHeaderStyle m_style = hsFlatButtons;
    TBTColor m_background = clBtnFace;
    QFont m_font;
    bool m_parentFont = false;
    TColumnIndex m_autoSizeIndex = 0;
    QMenu *m_popupMenu = nullptr;
    TCustomImageList *m_images = nullptr;
    QMetaObject::Connection m_imageChangeLink;
    int m_imagesWidth = 0;
    TColumnIndex m_mainColumn = NoColumn;
    TColumnIndex m_sortColumn = NoColumn;
    TSortDirection m_sortDirection = sdAscending;
    THeaderStates m_states;
    bool m_cursorSet = false;
    TBTFixedAreaConstraints m_fixedAreaConstraints{this};
    std::unique_ptr<TDragCursorGuard> m_dragCursor;
    std::unique_ptr<TBranchlyTreeColumns> m_columns;
};

} // namespace flowtally

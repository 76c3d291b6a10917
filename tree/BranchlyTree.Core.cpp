#include "tree/BranchlyTree.Core.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTimerEvent>
#include <QToolTip>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

namespace flowtally {

// ===========================================================================
// Options

TCustomBranchlyTreeOptions::TCustomBranchlyTreeOptions(TBaseBranchlyTree *owner)
    : m_owner(owner), m_paint(DefaultPaintOptions.bits()), m_animation(DefaultAnimationOptions.bits()),
      m_auto(DefaultAutoOptions.bits()), m_selection(DefaultSelectionOptions.bits()), m_misc(DefaultMiscOptions.bits())
{
}

void TCustomBranchlyTreeOptions::SetPaintOptions(TBTPaintOptions value)
{
    const TBTPaintOptions old = PaintOptions();
    if (value.contains(toFixedIndent) && !old.contains(toFixedIndent))
        value.include(toShowRoot);
    if (value == old)
        return;
    m_paint.store(value.bits(), std::memory_order_relaxed);
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return;
    const auto changed = [&](TBTPaintOption o) { return old.contains(o) != value.contains(o); };
    if (changed(toShowFilteredNodes) && !tree->IsLoading())
        tree->ApplyFilteredNodesOption(value.contains(toShowFilteredNodes));
    if (!tree->IsLive())
        return;
    if (changed(toThemeAware)) {
        if (value.contains(toThemeAware))
            tree->DoStateChange({tsUseThemes});
        else
            tree->DoStateChange({}, {tsUseThemes});
        tree->RedrawFrame();
    }
    if (changed(toChildrenAbove)) {
        tree->InvalidateCache();
        if (tree->GetUpdateCount() == 0)
            tree->ValidateCache();
    }
    tree->Invalidate();
}

void TCustomBranchlyTreeOptions::SetAnimationOptions(TBTAnimationOptions value)
{
    m_animation.store(value.bits(), std::memory_order_relaxed);
}

void TCustomBranchlyTreeOptions::SetAutoOptions(TBTAutoOptions value)
{
    const TBTAutoOptions old = AutoOptions();
    if (value == old)
        return;
    m_auto.store(value.bits(), std::memory_order_relaxed);
    if (m_owner && old.contains(toAutoSpanColumns) != value.contains(toAutoSpanColumns) && m_owner->IsLive())
        m_owner->Invalidate();
}

void TCustomBranchlyTreeOptions::SetSelectionOptions(TBTSelectionOptions value)
{
    const TBTSelectionOptions old = SelectionOptions();
    if (value == old)
        return;
    m_selection.store(value.bits(), std::memory_order_relaxed);
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return;
    const bool multiChanged = old.contains(toMultiSelect) != value.contains(toMultiSelect);
    const bool levelSet = value.contains(toLevelSelectConstraint) && !old.contains(toLevelSelectConstraint);
    const bool siblingSet = value.contains(toSiblingSelectConstraint) && !old.contains(toSiblingSelectConstraint);
    if (multiChanged || levelSet || siblingSet)
        tree->ClearSelection();
    const TColumnIndex main = tree->GetHeader().MainColumn();
    if (old.contains(toExtendedFocus) && !value.contains(toExtendedFocus) && tree->GetFocusedColumn() > 0 &&
        tree->HandleAllocated()) {
        tree->m_focusedColumn = main;
        tree->Invalidate();
    }
    if (!value.contains(toExtendedFocus))
        tree->m_focusedColumn = main;
}

void TCustomBranchlyTreeOptions::SetMiscOptions(TBTMiscOptions value)
{
    const TBTMiscOptions old = MiscOptions();
    if (value == old)
        return;
    m_misc.store(value.bits(), std::memory_order_relaxed);
    if (!m_owner || !m_owner->IsLive())
        return;
    if (old.contains(toCheckSupport) != value.contains(toCheckSupport))
        m_owner->Invalidate();
    if (old.contains(toFullRepaintOnResize) != value.contains(toFullRepaintOnResize))
        m_owner->RecreateWnd();
}

void TCustomBranchlyTreeOptions::AssignTo(TCustomBranchlyTreeOptions &destination) const
{
    destination.SetPaintOptions(PaintOptions());
    destination.SetAnimationOptions(AnimationOptions());
    destination.SetAutoOptions(AutoOptions());
    destination.SetSelectionOptions(SelectionOptions());
    destination.SetMiscOptions(MiscOptions());
}

TCustomStringTreeOptions::TCustomStringTreeOptions(TBaseBranchlyTree *owner)
    : TCustomBranchlyTreeOptions(owner), m_string(DefaultStringOptions)
{
}

void TCustomStringTreeOptions::SetStringOptions(TBTStringOptions value)
{
    const TBTStringOptions old = m_string;
    if (value == old)
        return;
    m_string = value;
    if (Owner() && old.contains(toShowStaticText) != value.contains(toShowStaticText) && Owner()->IsLive())
        Owner()->Invalidate();
}

void TCustomStringTreeOptions::AssignTo(TCustomBranchlyTreeOptions &destination) const
{
    if (auto *strings = dynamic_cast<TCustomStringTreeOptions *>(&destination))
        strings->SetStringOptions(StringOptions());
    TCustomBranchlyTreeOptions::AssignTo(destination);
}

// ===========================================================================
// Colours

TBTColors::TBTColors(TBaseBranchlyTree *owner) : m_owner(owner)
{
    const TColor initial[Count] = {clGrayText,  clHighlight, clHighlight, clHighlight, clGrayText,
                                   clGrayText,  clBtnFace,   clBtnFace,   clWindowText, clHighlight,
                                   clBtnFace,   clHighlight, clHighlight, clHighlight, clGrayText,
                                   clHighlightText, clBtnFace, clNone, clNone};
    std::copy(std::begin(initial), std::end(initial), m_colors);
}

TColor TBTColors::GetColor(int index) const
{
    return (index >= 0 && index < Count) ? m_colors[index] : clNone;
}

void TBTColors::SetColor(int index, TColor value)
{
    if (index < 0 || index >= Count || m_colors[index] == value)
        return;
    m_colors[index] = value;
    if (!m_owner || !m_owner->IsLive())
        return;
    if (index == BorderColor)
        m_owner->RedrawFrame();
    else
        m_owner->Invalidate();
}

void TBTColors::Assign(const TBTColors &source)
{
    if (&source == this)
        return;
    std::copy(std::begin(source.m_colors), std::end(source.m_colors), m_colors);
    if (m_owner && m_owner->GetUpdateCount() == 0)
        m_owner->Invalidate();
}

QColor TBTColors::BackgroundColor() const
{
    return m_owner ? m_owner->viewport()->palette().color(m_owner->viewport()->backgroundRole()) : QColor();
}

QColor TBTColors::HeaderFontColor() const
{
    return m_owner ? m_owner->palette().color(QPalette::ButtonText) : QColor();
}

QColor TBTColors::NodeFontColor() const
{
    return m_owner ? m_owner->palette().color(QPalette::Text) : QColor();
}

// ===========================================================================
// Scroll-bar options

void TScrollBarOptions::ApplyToTree()
{
    if (m_owner && m_owner->IsLive())
        m_owner->RecreateWnd();
}

void TScrollBarOptions::SetAlwaysVisible(bool value)
{
    if (value == m_alwaysVisible)
        return;
    m_alwaysVisible = value;
    ApplyToTree();
}

void TScrollBarOptions::SetScrollBars(TScrollStyle value)
{
    if (value == m_scrollBars)
        return;
    m_scrollBars = value;
    ApplyToTree();
}

void TScrollBarOptions::SetScrollBarStyle(TBTScrollBarStyle value)
{
    m_scrollBarStyle = value;
}

void TScrollBarOptions::SetHorizontalIncrement(int value)
{
    m_horizontalIncrement = static_cast<uint16_t>(std::clamp(value, 1, 10000));
}

void TScrollBarOptions::SetVerticalIncrement(int value)
{
    m_verticalIncrement = static_cast<uint16_t>(std::clamp(value, 1, 10000));
}

void TScrollBarOptions::Assign(const TScrollBarOptions &source)
{
    if (&source == this)
        return;
    SetAlwaysVisible(source.m_alwaysVisible);
    m_horizontalIncrement = source.m_horizontalIncrement;
    SetScrollBars(source.m_scrollBars);
    SetScrollBarStyle(source.m_scrollBarStyle);
    m_verticalIncrement = source.m_verticalIncrement;
}

// ===========================================================================
// Check image lists

namespace {

struct CheckImageShape { int shape, mark, look; };

CheckImageShape CheckImageFor(int index)
{
    if (index <= 0)
        return {0, 0, 0};
    const int group = (index - 1) / 4, look = (index - 1) % 4;
    static const int shapes[6] = {1, 1, 2, 2, 2, 2};
    static const int marks[6] = {0, 1, 0, 1, 2, 0};
    return {shapes[group], marks[group], look};
}

TCheckImageList *g_checkImageLists[2] = {nullptr, nullptr};
bool g_checkListsRoutineAdded = false;

void FreeCheckImageLists()
{
    for (auto *&list : g_checkImageLists) {
        delete list;
        list = nullptr;
    }
}

} // namespace

TCheckImageList::TCheckImageList(bool dark) : TCustomImageList(QSize(16, 16))
{
    for (int i = 0; i < ImageCount; ++i) {
        const CheckImageShape s = CheckImageFor(i);
        for (int r = 0; r < 5; ++r)
            m_images[i][r] = CreateCheckGlyph(Resolutions[r], dark, s.shape, s.mark, s.look);
    }
}

QIcon TCheckImageList::Icon(int index) const
{
    QIcon icon;
    if (index < 0 || index >= ImageCount)
        return icon;
    for (int r = 0; r < 5; ++r)
        icon.addPixmap(QPixmap::fromImage(m_images[index][r]));
    return icon;
}

QImage TCheckImageList::Image(int index, int pixelSize) const
{
    if (index < 0 || index >= ImageCount)
        return QImage();
    for (int r = 0; r < 5; ++r)
        if (Resolutions[r] >= pixelSize)
            return m_images[index][r];
    return m_images[index][4];
}

TCheckImageList *TBaseBranchlyTree::GetCheckImageListFor(TCheckImageKind kind)
{
    if (kind == ckSystem || kind > ckSystem)
        return nullptr;
    if (!g_checkImageLists[kind]) {
        g_checkImageLists[kind] = new TCheckImageList(kind == ckDark);
        if (!g_checkListsRoutineAdded && QCoreApplication::instance()) {
            // Freed while the application object still exists.
            qAddPostRoutine(FreeCheckImageLists);
            g_checkListsRoutineAdded = true;
        }
    }
    return g_checkImageLists[kind];
}

// ===========================================================================
// Header

TBTHeader::TBTHeader(TBaseBranchlyTree *owner)
    : m_owner(owner), m_height(owner ? owner->Scaled(25) : 25), m_defaultHeight(m_height),
      m_minHeight(owner ? owner->Scaled(10) : 10)
{
}

void TBTHeader::SetHeight(int value)
{
    m_height = std::clamp(value, m_minHeight, m_maxHeight);
}

void TBTHeader::SetDefaultHeight(int value)
{
    value = std::clamp(value, m_minHeight, m_maxHeight);
    if (m_height == m_defaultHeight)
        SetHeight(value);
    m_defaultHeight = value;
}

void TBTHeader::Assign(const TBTHeader &source)
{
    if (&source == this)
        return;
    m_height = source.m_height;
    m_defaultHeight = source.m_defaultHeight;
    m_minHeight = source.m_minHeight;
    m_maxHeight = source.m_maxHeight;
    m_options = source.m_options;
    m_mainColumn = source.m_mainColumn;
    m_sortColumn = source.m_sortColumn;
    m_sortDirection = source.m_sortDirection;
}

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

int MeasureWidth(const TTextMeasurer &dc, const QString &s, int drawFormat)
{
    TBTRect r;
    GetTextSize(dc, s, r, drawFormat);
    return r.Width();
}

} // namespace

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
    int low = 0, high = length - 1;
    while (low < high) {
        const int probe = (low + high + 1) / 2;
        if (width < dc.TextWidth(s.left(bounds[size_t(probe)])) + ellipsisWidth)
            high = probe - 1;
        else
            low = probe;
    }
    return s.left(bounds[size_t(low)]) + Ellipsis;
}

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

void QuickSort(std::vector<PBranchlyNode> &nodes, int l, int r)
{
    if (l < 0 || r >= int(nodes.size()) || l >= r)
        return;
    std::sort(nodes.begin() + l, nodes.begin() + r + 1, std::less<PBranchlyNode>());
}

void ClipCanvas(QPainter &canvas, const TBTRect &r, const QRegion *visibleRegion)
{
    QRegion region(canvas.transform().mapRect(r.toQRect()));
    if (visibleRegion)
        region &= *visibleRegion;
    const QTransform t = canvas.transform();
    canvas.resetTransform();
    canvas.setClipRegion(region);
    canvas.setTransform(t);
}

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
    if (tree && data->Node && tree->GetHintMode() == hmTooltip)
        font = tree->font();
    setFont(font);
    const QFontMetrics metrics(font);
    const QRect bounding = metrics.boundingRect(QRect(0, 0, std::max(maxWidth, 1), 100000),
                                                Qt::TextWordWrap | Qt::AlignLeft, text);
    TBTRect r{0, 0, bounding.width() + 8, bounding.height() + 4};
    if (tree && data->HintInfo) {
        const bool tooltipOfNode = data->Node && tree->GetHintMode() == hmTooltip;
        if (!(tooltipOfNode && r.Width() >= tree->width())) {
            const QPoint origin = tree->viewport()->mapToGlobal(QPoint(0, 0));
            if (tree->layoutDirection() == Qt::LeftToRight) {
                data->HintInfo->HintPos.setX(std::max(data->HintInfo->HintPos.x(), origin.x()));
            } else if (!tooltipOfNode) {
                data->HintInfo->HintPos.rx() -= r.Width() - 20;
            } else {
                const int right = std::min(origin.x() + tree->viewport()->width(),
                                           data->HintInfo->CursorRect.Right);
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
    if (tree && m_hintData.Node && m_hintData.HintKind == hkOwnerDraw) {
        tree->DoDrawHint(painter, m_hintData.Node, TBTRect{0, 0, width() - 2, height() - 2}, m_hintData.Column);
        return;
    }
    painter.fillRect(rect(), palette().color(QPalette::ToolTipBase));
    painter.setPen(palette().color(QPalette::ToolTipText));
    painter.drawText(rect().adjusted(4, 2, -4, -2), Qt::TextWordWrap | Qt::AlignLeft, m_text);
}

void TBranchlyTreeHintWindow::hideEvent(QHideEvent *event)
{
    m_hintData = TBTHintData();
    QWidget::hideEvent(event);
}

// ===========================================================================
// Shared validation worker

namespace {

// Posted by the worker to hand a state change to the GUI thread; the tree
// drops it when its validation generation has moved on.
class TStateChangeEvent : public QEvent
{
public:
    static QEvent::Type type()
    {
        static const QEvent::Type t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    TStateChangeEvent(uint64_t generation, uint8_t enter, uint8_t leave)
        : QEvent(type()), Generation(generation), Enter(enter), Leave(leave)
    {
    }
    uint64_t Generation;
    uint8_t Enter, Leave;
};

// Compact coding of the four validation states in a posted change.
constexpr TBranchlyTreeState CompactStates[4] = {tsStopValidation, tsUseCache, tsValidating, tsValidationNeeded};

uint8_t EncodeStates(TBranchlyTreeStates states)
{
    uint8_t bits = 0;
    for (int i = 0; i < 4; ++i)
        if (states.contains(CompactStates[i]))
            bits |= uint8_t(1u << i);
    return bits;
}

TBranchlyTreeStates DecodeStates(uint8_t bits)
{
    TBranchlyTreeStates states;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i))
            states.include(CompactStates[i]);
    return states;
}

} // namespace

class TValidationWorker
{
public:
    TValidationWorker() : m_thread([this] { Execute(); }) {}
    ~TValidationWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_terminated = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void AddTree(TBaseBranchlyTree *tree)
    {
        tree->DoStateChange({}, {tsStopValidation});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (std::find(m_queue.begin(), m_queue.end(), tree) == m_queue.end())
                m_queue.push_back(tree);
        }
        m_wake.notify_all();
    }

    // Takes the tree off the queue and waits until the worker has left it.
    // Answers whether the worker was working on it.
    bool RemoveTree(TBaseBranchlyTree *tree)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), tree), m_queue.end());
        const bool wasCurrent = m_current == tree;
        m_idle.wait(lock, [&] { return m_current != tree; });
        return wasCurrent;
    }

    void WaitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [&] { return m_queue.empty() && m_current == nullptr; });
    }

    uint64_t Passes() const { return m_passes.load(); }
    int RefCount = 0;

private:
    void Execute()
    {
        for (;;) {
            TBaseBranchlyTree *tree = nullptr;
            uint64_t generation = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_terminated || !m_queue.empty(); });
                if (m_terminated)
                    return;
                tree = m_queue.front();
                m_queue.pop_front();
                m_current = tree;
                generation = tree->ValidationGeneration();
                ++m_passes;
            }
            bool result = false;
            try {
                tree->ChangeTreeStatesAsync({tsValidating}, {tsUseCache, tsValidationNeeded}, generation);
                if (!tree->IsValidationStopped())
                    result = tree->DoValidateCache();
            } catch (...) {
                // A failing tree loses its cache; the worker goes on serving the others.
                result = false;
            }
            try {
                tree->ChangeTreeStatesAsync(result ? TBranchlyTreeStates{tsUseCache} : TBranchlyTreeStates{},
                                            {tsStopValidation, tsValidating}, generation);
            } catch (...) {
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_current = nullptr;
            }
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<TBaseBranchlyTree *> m_queue;
    TBaseBranchlyTree *m_current = nullptr;
    bool m_terminated = false;
    std::atomic<uint64_t> m_passes{0};
    std::thread m_thread;
};

namespace {
// Created and freed on the GUI thread only.
TValidationWorker *g_worker = nullptr;
} // namespace

bool TWorkerThread::Exists()
{
    return g_worker != nullptr;
}

void TWorkerThread::WaitUntilIdle()
{
    if (g_worker)
        g_worker->WaitUntilIdle();
}

uint64_t TWorkerThread::PassCount()
{
    return g_worker ? g_worker->Passes() : 0;
}

void AddThreadReference()
{
    if (!g_worker) {
        try {
            g_worker = new TValidationWorker();
        } catch (const std::system_error &) {
            throw EBranchlyTreeError(QStringLiteral("The validation thread of the tree control could not be created."));
        }
    }
    ++g_worker->RefCount;
}

void ReleaseThreadReference(TBaseBranchlyTree *tree)
{
    if (!g_worker)
        return;
    --g_worker->RefCount;
    tree->InterruptValidation();
    if (g_worker->RefCount <= 0) {
        delete g_worker;
        g_worker = nullptr;
    }
}

// ===========================================================================
// Node memory: fixed-size blocks carved from large chunks, one allocator per
// tree, so a node costs its own size and nothing more.

class TBaseBranchlyTree::TNodeAllocator
{
public:
    PBranchlyNode Allocate(size_t size)
    {
        size = (size + 7) & ~size_t(7);
        if (m_live == 0 && size != m_blockSize)
            Reset(size);
        if (size != m_blockSize)
            throw EBranchlyTreeError(QStringLiteral("Node size changed while nodes exist."));
        void *block;
        if (m_free) {
            block = m_free;
            m_free = *static_cast<void **>(m_free);
        } else {
            if (m_chunks.empty() || m_used == m_chunkNodes) {
                m_chunks.emplace_back(static_cast<char *>(std::malloc(m_chunkNodes * m_blockSize)));
                if (!m_chunks.back())
                    throw std::bad_alloc();
                m_used = 0;
            }
            block = m_chunks.back().get() + m_used * m_blockSize;
            ++m_used;
        }
        std::memset(block, 0, m_blockSize);
        ++m_live;
        return static_cast<PBranchlyNode>(block);
    }

    void Free(PBranchlyNode node)
    {
        *reinterpret_cast<void **>(node) = m_free;
        m_free = node;
        if (--m_live == 0)
            Reset(m_blockSize);
    }

    size_t BlockSize() const { return m_blockSize; }
private:
    // Blocks of about 1 MiB, a little under so that the allocator's own
    // header does not spill onto another page.
    static constexpr size_t ChunkBytes = (size_t(1) << 20) - 64;
    struct FreeDeleter
    {
        void operator()(char *p) const { std::free(p); }
    };
    void Reset(size_t size)
    {
        m_chunks.clear();
        m_free = nullptr;
        m_used = 0;
        m_blockSize = size;
        m_chunkNodes = std::max<size_t>(1, ChunkBytes / std::max<size_t>(size, 1));
    }
    std::vector<std::unique_ptr<char, FreeDeleter>> m_chunks;
    void *m_free = nullptr;
    size_t m_used = 0;
    size_t m_blockSize = 0;
    size_t m_chunkNodes = 1;
    size_t m_live = 0;
};

// ===========================================================================
// The tree: construction and destruction

TBaseBranchlyTree::TBaseBranchlyTree(QWidget *parent, int pixelsPerInch)
    : QAbstractScrollArea(parent), m_allocator(std::make_unique<TNodeAllocator>())
{
    m_fontPPI = pixelsPerInch > 0 ? pixelsPerInch : (logicalDpiY() > 0 ? logicalDpiY() : 96);
    resize(200, 100);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::StyledPanel);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setMouseTracking(true);
    m_nodeDataSize = -1;
    m_hotCursor = Qt::ArrowCursor;
    m_hintMode = hmTooltip;
    m_scrollBarOptions = std::make_unique<TScrollBarOptions>(this);
    m_focusedColumn = NoColumn;
    m_anchorLevel = -1;
    m_selectionBlendFactor = 128;
    m_defaultNodeHeight = uint32_t(Scaled(25));
    m_indent = uint32_t(Scaled(18));
    m_margin = Scaled(4);
    m_textMargin = Scaled(4);
    m_dragHeight = Scaled(350);
    m_dragWidth = Scaled(200);
    m_buttonStyle = bsRectangle;
    m_density = tdStandard;
    // The renderer takes the nominal size; it scales the glyphs itself.
    m_renderer = std::make_unique<TTreeRenderer>(uint8_t(m_buttonStyle), 13, m_fontPPI / 96.0);
    m_rootIndexCacheDirty = true;
    m_paintScaleFactor = 1.0;
    m_checkImageKind = ckSystem;
    m_autoExpandDelay = 1000;
    m_autoScrollDelay = 1000;
    m_autoScrollInterval = 1;
    m_defaultPasteMode = amAddChildLast;
    m_colors = std::make_unique<TBTColors>(this);
    m_animationDuration = 200;
    m_incrementalSearchTimeout = 1000;
    m_incrementalSearchStart = ssFocusedNode;
    m_nodeAlignment = naProportional;
    m_incrementalSearch = isNone;
    AddThreadReference();
}

void TBaseBranchlyTree::AfterConstruction()
{
    if (!m_header)
        m_header = GetHeaderClass();
    if (!m_options)
        m_options = GetOptionsClass();
    if (!m_root)
        CreateRootNode();
}

TBaseBranchlyTree::~TBaseBranchlyTree()
{
    m_destroying = true;
    InterruptValidation();
    if (m_options)
        m_options->StoreMiscOptions(m_options->MiscOptions() - TBTMiscOptions{toReadOnly});
    ReleaseThreadReference(this);
    m_changeTimer.stop();
    m_structureChangeTimer.stop();
    if (m_root && m_options) {
        try {
            Clear();
        } catch (const std::exception &e) {
            if (TreeExceptionHandler())
                TreeExceptionHandler()(e);
        }
    }
    QObject::disconnect(m_imageChangeLink);
    QObject::disconnect(m_stateChangeLink);
    QObject::disconnect(m_imagesDestroyed);
    QObject::disconnect(m_stateImagesDestroyed);
    m_colors.reset();
    m_renderer.reset();
    m_rootIndexCache.clear();
    m_scrollBarOptions.reset();
    m_options.reset();
    m_header.reset();
    std::free(m_root);
    m_root = nullptr;
}

std::unique_ptr<TCustomBranchlyTreeOptions> TBaseBranchlyTree::GetOptionsClass()
{
    return std::make_unique<TCustomBranchlyTreeOptions>(this);
}

std::unique_ptr<TBTHeader> TBaseBranchlyTree::GetHeaderClass()
{
    return std::make_unique<TBTHeader>(this);
}

std::unique_ptr<TBranchlyTreeColumn> TBaseBranchlyTree::GetColumnClass()
{
    return std::make_unique<TBranchlyTreeColumn>();
}

TBranchlyTreeHintWindow *TBaseBranchlyTree::GetHintWindowClass()
{
    return new TBranchlyTreeHintWindow(this);
}

bool TBaseBranchlyTree::HandleAllocated() const
{
    return testAttribute(Qt::WA_WState_Created);
}

void TBaseBranchlyTree::Invalidate()
{
    viewport()->update();
}

void TBaseBranchlyTree::RedrawFrame()
{
    update();
}

void TBaseBranchlyTree::RecreateWnd()
{
    const TScrollStyle style = m_scrollBarOptions->ScrollBars();
    const bool always = m_scrollBarOptions->AlwaysVisible();
    auto policy = [&](bool wanted, bool automatic) {
        if (!wanted)
            return Qt::ScrollBarAlwaysOff;
        return (always && !automatic) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded;
    };
    const bool horz = style == ssHorizontal || style == ssBoth || style == ssAutoHorizontal || style == ssAutoBoth;
    const bool vert = style == ssVertical || style == ssBoth || style == ssAutoVertical || style == ssAutoBoth;
    const bool autoStyle = style == ssAutoHorizontal || style == ssAutoVertical || style == ssAutoBoth;
    setHorizontalScrollBarPolicy(policy(horz, autoStyle));
    setVerticalScrollBarPolicy(policy(vert, autoStyle));
    UpdateScrollBars(true);
}

int TBaseBranchlyTree::GetNodeButtonSize() const
{
    int size = Scaled(13);
    if (size % 2 == 0)
        --size;
    return size;
}

void TBaseBranchlyTree::SetUpdateState(bool updating)
{
    if (isVisible() && HandleAllocated() && m_updateCount == 0)
        viewport()->setUpdatesEnabled(!updating);
}

void TBaseBranchlyTree::BeginLoading()
{
    m_loading = true;
}

void TBaseBranchlyTree::Loaded()
{
    m_loading = false;
    if (HasState(tsNeedRootCountUpdate)) {
        DoStateChange({}, {tsNeedRootCountUpdate});
        const uint32_t count = m_pendingRootCount;
        m_pendingRootCount = 0;
        const TBTMiscOptions misc = m_options->MiscOptions();
        m_options->StoreMiscOptions(misc - TBTMiscOptions{toReadOnly});
        BeginUpdate();
        SetChildCount(m_root, count);
        EndUpdate();
        m_options->StoreMiscOptions(misc);
    }
}

// ===========================================================================
// Node record

void TBaseBranchlyTree::CreateRootNode()
{
    const size_t size = NodeHeaderSize + m_totalInternalDataSize;
    m_root = static_cast<PBranchlyNode>(std::calloc(1, size));
    if (!m_root)
        throw std::bad_alloc();
    m_root->States = TBranchlyNodeStates{nsInitialized, nsExpanded, nsHasChildren, nsVisible};
    m_root->Parent = &m_rootParentSentinel;
    m_root->PrevSibling = m_root;
    m_root->NextSibling = m_root;
    m_root->TotalCount = 1;
    m_root->NodeHeight = uint16_t(std::min<uint32_t>(m_defaultNodeHeight, MaxNodeHeight));
    m_root->TotalHeight = m_defaultNodeHeight;
    m_root->Align = 50;
}

uint32_t TBaseBranchlyTree::AllocateInternalDataArea(uint32_t size)
{
    if (m_root && m_root->ChildCount > 0)
        throw EBranchlyTreeError(QStringLiteral("Internal data can only be reserved before nodes exist."));
    const uint32_t rounded = (size + 7) & ~uint32_t(7);
    const uint32_t offset = NodeHeaderSize + m_totalInternalDataSize;
    m_totalInternalDataSize += rounded;
    if (m_root) {
        const size_t newSize = NodeHeaderSize + m_totalInternalDataSize;
        auto *grown = static_cast<PBranchlyNode>(std::realloc(m_root, newSize));
        if (!grown)
            throw std::bad_alloc();
        std::memset(reinterpret_cast<char *>(grown) + offset, 0, rounded);
        m_root = grown;
        m_root->PrevSibling = m_root;
        m_root->NextSibling = m_root;
    }
    return offset;
}

void TBaseBranchlyTree::ValidateNodeDataSize(int &size)
{
    size = 8;
    if (OnGetNodeDataSize)
        OnGetNodeDataSize(this, size);
}

PBranchlyNode TBaseBranchlyTree::MakeNewNode()
{
    if (m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    const size_t size = NodeHeaderSize + m_totalInternalDataSize + size_t(std::max(m_nodeDataSize, 0));
    PBranchlyNode node = m_allocator->Allocate(size);
    node->TotalCount = 1;
    node->NodeHeight = uint16_t(std::min<uint32_t>(m_defaultNodeHeight, MaxNodeHeight));
    node->TotalHeight = node->NodeHeight;
    node->States = TBranchlyNodeStates{nsVisible};
    node->Align = 50;
    return node;
}

void TBaseBranchlyTree::FreeNodeMemory(PBranchlyNode node)
{
    m_allocator->Free(node);
}

void TBaseBranchlyTree::UpdateVerticalRange()
{
    if (!m_root)
        return;
    if (m_root->TotalHeight < m_defaultNodeHeight)
        m_root->TotalHeight = m_defaultNodeHeight;
    m_rangeY = int(int64_t(m_root->TotalHeight) + m_bottomSpace - m_root->NodeHeight);
}

void TBaseBranchlyTree::AdjustTotalCount(PBranchlyNode node, int value, bool relative)
{
    if (!node)
        return;
    const int64_t difference = relative ? value : int64_t(value) - node->TotalCount;
    if (difference == 0)
        return;
    for (PBranchlyNode run = node; run && run != &m_rootParentSentinel; run = run->Parent) {
        run->TotalCount = uint32_t(int64_t(run->TotalCount) + difference);
        if (run == m_root)
            break;
    }
}

void TBaseBranchlyTree::AdjustTotalHeight(PBranchlyNode node, int value, bool relative)
{
    if (!node)
        return;
    const int64_t difference = relative ? value : int64_t(value) - node->TotalHeight;
    if (difference != 0) {
        PBranchlyNode run = node;
        for (;;) {
            run->TotalHeight = uint32_t(int64_t(run->TotalHeight) + difference);
            if (!run->Has(nsVisible) || run == m_root)
                break;
            PBranchlyNode parent = run->Parent;
            if (!parent->Has(nsExpanded))
                break;
            run = parent;
        }
    }
    UpdateVerticalRange();
}

bool TBaseBranchlyTree::IsEffectivelyFiltered(PBranchlyNode node) const
{
    return node && node->Has(nsFiltered) && !m_options->PaintOptions().contains(toShowFilteredNodes);
}

bool TBaseBranchlyTree::IsEffectivelyVisible(PBranchlyNode node) const
{
    return node && node->Has(nsVisible) && !IsEffectivelyFiltered(node);
}

bool TBaseBranchlyTree::FullyVisible(PBranchlyNode node) const
{
    if (!node || !node->Has(nsVisible))
        return false;
    if (node == m_root)
        return true;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        if (!run->Has(nsExpanded) || !run->Has(nsVisible))
            return false;
    return true;
}

PBranchlyNode TBaseBranchlyTree::GetVisibleParent(PBranchlyNode node, bool includeFiltered) const
{
    if (!node || node == m_root)
        return m_root;
    PBranchlyNode run = node->Parent;
    while (run != m_root && !(FullyVisible(run) && (includeFiltered || !IsEffectivelyFiltered(run))))
        run = run->Parent;
    return run;
}

uint32_t TBaseBranchlyTree::GetNodeLevel(PBranchlyNode node) const
{
    uint32_t level = 0;
    if (!node || node == m_root)
        return 0;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        ++level;
    return level;
}

bool TBaseBranchlyTree::HasAsParent(PBranchlyNode node, PBranchlyNode potentialParent) const
{
    if (!node || !potentialParent || node == potentialParent || node == m_root)
        return false;
    if (potentialParent == m_root)
        return true;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        if (run == potentialParent)
            return true;
    return false;
}

void *TBaseBranchlyTree::GetNodeData(PBranchlyNode node)
{
    if (m_nodeDataSize <= 0 || !node || node == m_root)
        return nullptr;
    node->States.include(nsOnFreeNodeCallRequired);
    return reinterpret_cast<char *>(node) + NodeHeaderSize + m_totalInternalDataSize;
}

int TBaseBranchlyTree::CompareNodePositions(PBranchlyNode node1, PBranchlyNode node2, bool considerChildrenAbove) const
{
    if (node1 == node2)
        return 0;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    if (HasAsParent(node1, node2))
        return above ? -1 : 1;
    if (HasAsParent(node2, node1))
        return above ? 1 : -1;
    uint32_t level1 = GetNodeLevel(node1), level2 = GetNodeLevel(node2);
    while (level1 > level2) {
        node1 = node1->Parent;
        --level1;
    }
    while (level2 > level1) {
        node2 = node2->Parent;
        --level2;
    }
    while (node1->Parent != node2->Parent) {
        node1 = node1->Parent;
        node2 = node2->Parent;
    }
    return int(int64_t(node1->Index) - int64_t(node2->Index));
}

uint32_t TBaseBranchlyTree::CountVisibleChildren(PBranchlyNode node) const
{
    if (!node || !node->Has(nsExpanded))
        return 0;
    uint32_t count = 0;
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
        if (child->Has(nsVisible))
            count += CountVisibleChildren(child) + (IsEffectivelyFiltered(child) ? 0 : 1);
    return count;
}

int TBaseBranchlyTree::CountLevelDifference(PBranchlyNode node1, PBranchlyNode node2) const
{
    return int(GetNodeLevel(node2)) - int(GetNodeLevel(node1));
}

void TBaseBranchlyTree::DetermineHiddenChildrenFlag(PBranchlyNode node)
{
    if (!node)
        return;
    if (node->FirstChild) {
        bool anyShown = false;
        for (PBranchlyNode child = node->FirstChild; child && !anyShown; child = child->NextSibling)
            anyShown = IsEffectivelyVisible(child);
        if (anyShown)
            node->States.exclude(nsAllChildrenHidden);
        else
            node->States.include(nsAllChildrenHidden);
    } else if (node->Has(nsHasChildren)) {
        node->States.exclude(nsAllChildrenHidden);
    } else {
        node->States.include(nsAllChildrenHidden);
    }
}

void TBaseBranchlyTree::DetermineHiddenChildrenFlagAllNodes()
{
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false))
        DetermineHiddenChildrenFlag(run);
}

void TBaseBranchlyTree::InitNode(PBranchlyNode node)
{
    if (!node || node == m_root)
        return;
    TBranchlyNodeInitStates init;
    if (node->Has(nsInitialized))
        init.include(ivsReInit);
    node->States.include(nsInitialized);
    DoInitNode(node->Parent == m_root ? nullptr : node->Parent, node, init);
    if (init.contains(ivsDisabled))
        node->States.include(nsDisabled);
    if (init.contains(ivsHasChildren))
        node->States.include(nsHasChildren);
    if (init.contains(ivsSelected))
        AddToSelection(node);
    if (init.contains(ivsMultiline))
        node->States.include(nsMultiline);
    if (init.contains(ivsFiltered) && !node->Has(nsFiltered)) {
        if (m_options->PaintOptions().contains(toShowFilteredNodes)) {
            node->States.include(nsFiltered);
        } else {
            InterruptValidation();
            const bool counted = FullyVisible(node);
            node->States.include(nsFiltered);
            AdjustTotalHeight(node, -int(node->NodeHeight), true);
            if (counted)
                --m_visibleCount;
            InvalidateCache();
            if (m_updateCount == 0)
                UpdateScrollBars(true);
        }
    }
    if (init.contains(ivsExpanded) != node->Has(nsExpanded)) {
        if (init.contains(ivsExpanded))
            ToggleNode(node);
        else if (node->Has(nsHasChildren))
            InitChildren(node);
    }
}

void TBaseBranchlyTree::InitChildren(PBranchlyNode node)
{
    if (!node || node == m_root || !node->Has(nsHasChildren))
        return;
    uint32_t count = node->ChildCount;
    if (DoInitChildren(node, count)) {
        SetChildCount(node, count);
        if (count == 0)
            node->States.exclude(nsHasChildren);
    }
}

void TBaseBranchlyTree::InternalConnectNode(PBranchlyNode node, PBranchlyNode destination, TBTNodeAttachMode mode)
{
    if (!node || !destination || mode == amNoWhere)
        return;
    PBranchlyNode parent = nullptr;
    switch (mode) {
    case amInsertBefore:
        parent = destination->Parent;
        node->PrevSibling = destination->PrevSibling;
        node->NextSibling = destination;
        destination->PrevSibling = node;
        if (node->PrevSibling)
            node->PrevSibling->NextSibling = node;
        else
            parent->FirstChild = node;
        node->Index = destination->Index;
        for (PBranchlyNode run = destination; run; run = run->NextSibling)
            ++run->Index;
        break;
    case amInsertAfter:
        parent = destination->Parent;
        node->PrevSibling = destination;
        node->NextSibling = destination->NextSibling;
        destination->NextSibling = node;
        if (node->NextSibling)
            node->NextSibling->PrevSibling = node;
        else
            parent->LastChild = node;
        node->Index = destination->Index + 1;
        for (PBranchlyNode run = node->NextSibling; run; run = run->NextSibling)
            ++run->Index;
        break;
    case amAddChildFirst:
        parent = destination;
        node->PrevSibling = nullptr;
        node->NextSibling = destination->FirstChild;
        if (destination->FirstChild)
            destination->FirstChild->PrevSibling = node;
        else
            destination->LastChild = node;
        destination->FirstChild = node;
        node->Index = 0;
        for (PBranchlyNode run = node->NextSibling; run; run = run->NextSibling)
            ++run->Index;
        break;
    case amAddChildLast:
        parent = destination;
        node->NextSibling = nullptr;
        node->PrevSibling = destination->LastChild;
        if (destination->LastChild) {
            destination->LastChild->NextSibling = node;
            node->Index = destination->LastChild->Index + 1;
        } else {
            destination->FirstChild = node;
            node->Index = 0;
        }
        destination->LastChild = node;
        break;
    case amNoWhere:
        return;
    }
    node->Parent = parent;
    ++parent->ChildCount;
    parent->States.include(nsHasChildren);
    AdjustTotalCount(parent, int(node->TotalCount), true);
    if (parent->Has(nsExpanded) && node->Has(nsVisible)) {
        AdjustTotalHeight(parent, int(node->TotalHeight), true);
        // Only rows that can be shown are counted: the parent must be on screen too.
        if (FullyVisible(parent))
            m_visibleCount += CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1);
    }
    node->States -= TBranchlyNodeStates{nsChecking, nsDeleting, nsClearing};
    if (parent != m_root) {
        if (IsEffectivelyVisible(node))
            parent->States.exclude(nsAllChildrenHidden);
        else if (parent->ChildCount == 1)
            parent->States.include(nsAllChildrenHidden);
    }
}

void TBaseBranchlyTree::InternalDisconnectNode(PBranchlyNode node, bool keepFocus, bool reindex)
{
    if (!node || node == m_root)
        return;
    if (node == m_focusedNode && !keepFocus) {
        DoFocusNode(nullptr, false);
        DoFocusChange(m_focusedNode, m_focusedColumn);
    }
    if (node == m_rangeAnchor)
        ResetRangeAnchor();
    PBranchlyNode parent = node->Parent;
    if (parent != m_root && !parent->Has(nsClearing)) {
        if (m_updateCount > 0)
            DoStateChange({tsUpdateHiddenChildrenNeeded});
        else
            DetermineHiddenChildrenFlag(parent);
    }
    if (node->Has(nsDeleting))
        return;
    node->States.exclude(nsChecking);
    --parent->ChildCount;
    const bool adjustHeight = parent->Has(nsExpanded) && node->Has(nsVisible);
    if (parent->ChildCount == 0) {
        parent->States -= TBranchlyNodeStates{nsAllChildrenHidden, nsHasChildren};
        if (parent != m_root)
            parent->States.exclude(nsExpanded);
    }
    const bool wasShown = FullyVisible(node);
    const uint32_t shownRows = wasShown ? CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1) : 0;
    AdjustTotalCount(parent, -int(node->TotalCount), true);
    if (adjustHeight)
        AdjustTotalHeight(parent, -int(node->TotalHeight), true);
    m_visibleCount -= shownRows;
    if (node->PrevSibling)
        node->PrevSibling->NextSibling = node->NextSibling;
    else
        parent->FirstChild = node->NextSibling;
    if (node->NextSibling) {
        node->NextSibling->PrevSibling = node->PrevSibling;
        if (reindex) {
            uint32_t index = node->Index;
            for (PBranchlyNode run = node->NextSibling; run; run = run->NextSibling)
                run->Index = index++;
        }
    } else {
        parent->LastChild = node->PrevSibling;
    }
    node->PrevSibling = nullptr;
    node->NextSibling = nullptr;
}

// ===========================================================================
// Walks without initialising

PBranchlyNode TBaseBranchlyTree::NextSiblingOrUp(PBranchlyNode node) const
{
    while (node && node != m_root && !node->NextSibling)
        node = node->Parent;
    if (!node || node == m_root)
        return nullptr;
    return node->NextSibling;
}

PBranchlyNode TBaseBranchlyTree::GetFirstNoInit(bool considerChildrenAbove) const
{
    PBranchlyNode node = m_root ? m_root->FirstChild : nullptr;
    if (node && considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove))
        while (node->FirstChild)
            node = node->FirstChild;
    return node;
}

PBranchlyNode TBaseBranchlyTree::GetNextNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node || node == m_root)
        return nullptr;
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        if (node->NextSibling) {
            node = node->NextSibling;
            while (node->FirstChild)
                node = node->FirstChild;
            return node;
        }
        return node->Parent == m_root ? nullptr : node->Parent;
    }
    if (node->FirstChild)
        return node->FirstChild;
    return NextSiblingOrUp(node);
}

PBranchlyNode TBaseBranchlyTree::GetFirstVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove,
                                                       bool includeFiltered) const
{
    if (!m_root)
        return nullptr;
    if (!node)
        node = m_root;
    if (node != m_root && !node->Has(nsExpanded))
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = node->FirstChild;
    // Skip hidden siblings, without leaving the children of node.
    while (result && !result->Has(nsVisible))
        result = result->NextSibling;
    if (result && above)
        while (result->Has(nsExpanded) && result->FirstChild && result->FirstChild->Has(nsVisible))
            result = result->FirstChild;
    if (result && !includeFiltered && IsEffectivelyFiltered(result)) {
        result = GetNextVisibleNoInit(result, considerChildrenAbove);
        if (node != m_root && result && !HasAsParent(result, node))
            result = nullptr;
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node || node == m_root)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = node;
    do {
        if (!FullyVisible(result)) {
            PBranchlyNode parent = GetVisibleParent(result, true);
            if (parent == m_root) {
                // No shown ancestor: continue after the hidden top-level branch.
                while (result->Parent != m_root)
                    result = result->Parent;
                result = NextSiblingOrUp(result);
                while (result && !result->Has(nsVisible))
                    result = NextSiblingOrUp(result);
                if (!result)
                    return nullptr;
                if (IsEffectivelyFiltered(result))
                    continue;
                return result;
            }
            result = parent;
        }
        if (above) {
            if (result->NextSibling) {
                result = result->NextSibling;
                while (result->Has(nsVisible) && result->Has(nsExpanded) && result->FirstChild)
                    result = result->FirstChild;
            } else {
                result = result->Parent;
                if (result == m_root)
                    return nullptr;
            }
            if (!result->Has(nsVisible))
                continue;
        } else {
            if (result->Has(nsExpanded) && result->FirstChild)
                result = result->FirstChild;
            else
                result = NextSiblingOrUp(result);
            while (result && !result->Has(nsVisible))
                result = NextSiblingOrUp(result);
            if (!result)
                return nullptr;
        }
    } while (IsEffectivelyFiltered(result) || !result->Has(nsVisible));
    return result;
}

// ===========================================================================
// Per-node properties

uint32_t TBaseBranchlyTree::GetChildCount(PBranchlyNode node) const
{
    if (!node || node == m_root)
        return m_root ? m_root->ChildCount : 0;
    return node->ChildCount;
}

bool TBaseBranchlyTree::GetExpanded(PBranchlyNode node) const
{
    return node && node->Has(nsExpanded);
}

void TBaseBranchlyTree::SetExpanded(PBranchlyNode node, bool value)
{
    if (node && node != m_root && value != node->Has(nsExpanded))
        ToggleNode(node);
}

bool TBaseBranchlyTree::GetHasChildren(PBranchlyNode node) const
{
    if (!node)
        return m_root && m_root->Has(nsHasChildren);
    return node->Has(nsHasChildren);
}

void TBaseBranchlyTree::SetHasChildren(PBranchlyNode node, bool value)
{
    if (!node || m_options->MiscOptions().contains(toReadOnly))
        return;
    if (value) {
        node->States.include(nsHasChildren);
    } else {
        node->States.exclude(nsHasChildren);
        DeleteChildren(node, false);
    }
    InvalidateNode(node);
}

TCheckState TBaseBranchlyTree::GetCheckState(PBranchlyNode node) const
{
    return node ? TCheckState(node->CheckState) : csUncheckedNormal;
}

void TBaseBranchlyTree::SetCheckState(PBranchlyNode node, TCheckState value)
{
    if (!node || node == m_root || value == node->CheckState || node->Has(nsDisabled))
        return;
    if (DoChecking(node, value))
        DoCheckClick(node, value);
}

TCheckType TBaseBranchlyTree::GetCheckType(PBranchlyNode node) const
{
    return node ? TCheckType(node->CheckType) : ctNone;
}

void TBaseBranchlyTree::SetCheckType(PBranchlyNode node, TCheckType value)
{
    if (!node || node == m_root || value == node->CheckType || m_options->MiscOptions().contains(toReadOnly))
        return;
    node->CheckType = value;
    if (value != ctTriStateCheckBox &&
        (node->CheckState == csMixedNormal || node->CheckState == csMixedPressed))
        node->CheckState = csUncheckedNormal;
    if (m_options->AutoOptions().contains(toAutoTristateTracking) &&
        (value == ctTriStateCheckBox || value == ctCheckBox) && node->Parent != m_root) {
        PBranchlyNode parent = node->Parent;
        if (!parent->Has(nsInitialized))
            InitNode(parent);
        if (parent->CheckType == ctTriStateCheckBox &&
            (parent->CheckState == csUncheckedNormal || parent->CheckState == csCheckedNormal))
            SetCheckState(node, TCheckState(parent->CheckState));
    }
    InvalidateNode(node);
}

bool TBaseBranchlyTree::GetSelected(PBranchlyNode node) const
{
    return node && node->Has(nsSelected);
}

void TBaseBranchlyTree::SetSelected(PBranchlyNode node, bool value)
{
    if (!node || node == m_root || value == node->Has(nsSelected))
        return;
    if (value)
        AddToSelection(node);
    else
        RemoveFromSelection(node);
}

bool TBaseBranchlyTree::GetFiltered(PBranchlyNode node) const
{
    return node && node->Has(nsFiltered);
}

void TBaseBranchlyTree::SetFiltered(PBranchlyNode node, bool value)
{
    if (!node || node == m_root)
        return;
    if (!node->Has(nsInitialized))
        InitNode(node);
    if (node->Has(nsFiltered) == value)
        return;
    InterruptValidation();
    const bool hideRows = !m_options->PaintOptions().contains(toShowFilteredNodes);
    const uint32_t oldVisibleCount = m_visibleCount;
    const bool counted = FullyVisible(node);
    if (value) {
        node->States.include(nsFiltered);
        if (hideRows) {
            AdjustTotalHeight(node, -int(node->NodeHeight), true);
            if (counted)
                --m_visibleCount;
        }
        if (node->Parent != m_root) {
            if (m_updateCount > 0)
                DoStateChange({tsUpdateHiddenChildrenNeeded});
            else
                DetermineHiddenChildrenFlag(node->Parent);
        }
    } else {
        node->States.exclude(nsFiltered);
        if (hideRows) {
            AdjustTotalHeight(node, int(node->NodeHeight), true);
            if (counted)
                ++m_visibleCount;
        }
        if (node->Has(nsVisible) && node->Parent != m_root)
            node->Parent->States.exclude(nsAllChildrenHidden);
    }
    InvalidateCache();
    if (oldVisibleCount != m_visibleCount && m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

bool TBaseBranchlyTree::GetDisabled(PBranchlyNode node) const
{
    return node && node->Has(nsDisabled);
}

void TBaseBranchlyTree::SetDisabled(PBranchlyNode node, bool value)
{
    if (!node || node == m_root || value == node->Has(nsDisabled))
        return;
    if (value)
        node->States.include(nsDisabled);
    else
        node->States.exclude(nsDisabled);
    InvalidateNode(node);
}

bool TBaseBranchlyTree::GetVisible(PBranchlyNode node) const
{
    return node && node->Has(nsVisible);
}

void TBaseBranchlyTree::SetVisible(PBranchlyNode node, bool value)
{
    if (!node || node == m_root || value == node->Has(nsVisible))
        return;
    InterruptValidation();
    PBranchlyNode parent = node->Parent;
    const bool parentShown = FullyVisible(parent) && parent->Has(nsExpanded);
    const int64_t rows = CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1);
    if (value) {
        node->States.include(nsVisible);
        if (parent->Has(nsExpanded))
            AdjustTotalHeight(parent, int(node->TotalHeight), true);
        if (parentShown)
            m_visibleCount += uint32_t(rows);
    } else {
        if (parent->Has(nsExpanded))
            AdjustTotalHeight(parent, -int(node->TotalHeight), true);
        if (parentShown)
            m_visibleCount -= uint32_t(rows);
        node->States.exclude(nsVisible);
    }
    if (parent != m_root) {
        if (m_updateCount > 0)
            DoStateChange({tsUpdateHiddenChildrenNeeded});
        else
            DetermineHiddenChildrenFlag(parent);
    }
    InvalidateCache();
    if (m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

int TBaseBranchlyTree::GetNodeHeight(PBranchlyNode node)
{
    if (!node || node == m_root)
        return 0;
    if (m_options->MiscOptions().contains(toVariableNodeHeight) && !node->Has(nsDeleting)) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        MeasureItemHeight(nullptr, node);
    }
    return node->NodeHeight;
}

void TBaseBranchlyTree::SetNodeHeight(PBranchlyNode node, int value)
{
    if (!node || node == m_root || m_options->MiscOptions().contains(toReadOnly))
        return;
    // Heights are stored in 16 bits: clamp rather than wrap.
    value = std::clamp(value, 0, MaxNodeHeight);
    if (value == node->NodeHeight)
        return;
    if (!m_validatingOnGui)
        InterruptValidation();
    const int old = node->NodeHeight;
    node->NodeHeight = uint16_t(value);
    const bool filtered = IsEffectivelyFiltered(node);
    if (!filtered)
        AdjustTotalHeight(node, value - old, true);
    InvalidateCache();
    const TBranchlyTreeStates states = TreeStates();
    if (!states.contains(tsValidating) && !m_validatingOnGui && FullyVisible(node) && !filtered &&
        m_updateCount == 0 && !states.contains(tsPainting) && !states.contains(tsSizing)) {
        ValidateCache();
        InvalidateToBottom(node);
        UpdateScrollBars(true);
    }
}

PBranchlyNode TBaseBranchlyTree::GetNodeParent(PBranchlyNode node) const
{
    if (!node || node == m_root || node->Parent == m_root)
        return nullptr;
    return node->Parent;
}

uint32_t TBaseBranchlyTree::GetTotalCount() const
{
    return m_root ? m_root->TotalCount - 1 : 0;
}

// ===========================================================================
// Structure operations

void TBaseBranchlyTree::BeginUpdate()
{
    if (!m_destroying) {
        if (m_updateCount > 0) {
            DoUpdating(usUpdate);
        } else {
            DoUpdating(usBegin);
            SetUpdateState(true);
        }
    }
    ++m_updateCount;
    DoStateChange({tsUpdating});
}

void TBaseBranchlyTree::EndUpdate()
{
    if (m_updateCount > 0)
        --m_updateCount;
    if (m_destroying)
        return;
    if (m_updateCount == 0 && HasState(tsUpdating)) {
        if (HasState(tsUpdateHiddenChildrenNeeded)) {
            DetermineHiddenChildrenFlagAllNodes();
            DoStateChange({}, {tsUpdateHiddenChildrenNeeded});
        }
        DoStateChange({}, {tsUpdating});
        m_selection.resize(size_t(m_selectionCount));
        InvalidateCache();
        ValidateCache();
        if (HandleAllocated())
            UpdateScrollBars(false);
        if (HasState(tsStructureChangePending))
            DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
        if (HasState(tsChangePending))
            DoChange(m_lastChangedNode);
        if (m_options->AutoOptions().contains(toAutoSort))
            Sort(nullptr, m_header->SortColumn(), m_header->SortDirection(), true);
        SetUpdateState(false);
        if (HandleAllocated())
            Invalidate();
    }
    if (m_updateCount > 0) {
        DoUpdating(usUpdate);
    } else {
        DoUpdating(usEnd);
        EnsureNodeSelected();
    }
}

void TBaseBranchlyTree::SetChildCount(PBranchlyNode node, uint32_t count)
{
    if (!node)
        node = m_root;
    if (m_options->MiscOptions().contains(toReadOnly))
        return;
    if (count == 0) {
        DeleteChildren(node, false);
        return;
    }
    if (count == node->ChildCount)
        return;
    InterruptValidation();
    if (count > node->ChildCount) {
        const uint32_t added = count - node->ChildCount;
        if (!node->LastChild)
            node->States.include(nsHasChildren);
        uint32_t index = node->LastChild ? node->LastChild->Index + 1 : 0;
        node->States -= TBranchlyNodeStates{nsAllChildrenHidden, nsHeightMeasured};
        const bool measure = m_options->MiscOptions().contains(toVariableNodeHeight);
        int64_t heights = 0;
        for (uint32_t i = 0; i < added; ++i) {
            PBranchlyNode child = MakeNewNode();
            child->Index = index++;
            child->Parent = node;
            child->PrevSibling = node->LastChild;
            if (node->LastChild)
                node->LastChild->NextSibling = child;
            else
                node->FirstChild = child;
            node->LastChild = child;
            if (measure) {
                const int h = std::clamp(DoMeasureItem(nullptr, child, child->NodeHeight), 0, MaxNodeHeight);
                child->NodeHeight = uint16_t(h);
                child->TotalHeight = uint32_t(h);
            }
            heights += child->NodeHeight;
        }
        if (node->Has(nsExpanded)) {
            AdjustTotalHeight(node, int(heights), true);
            if (FullyVisible(node))
                m_visibleCount += added;
        }
        AdjustTotalCount(node, int(added), true);
        node->ChildCount = count;
        if (m_updateCount == 0 && m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn)
            Sort(node, m_header->SortColumn(), m_header->SortDirection(), true);
        InvalidateCache();
    } else {
        while (node->ChildCount > count && node->LastChild)
            DeleteNode(node->LastChild, true);
    }
    if (m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
    StructureChange(node == m_root ? nullptr : node, crChildAdded);
}

uint32_t TBaseBranchlyTree::GetRootNodeCount() const
{
    if (HasState(tsNeedRootCountUpdate))
        return m_pendingRootCount;
    return m_root ? m_root->ChildCount : 0;
}

void TBaseBranchlyTree::SetRootNodeCount(uint32_t value)
{
    if (m_loading) {
        // Kept aside until Loaded builds the nodes.
        m_pendingRootCount = value;
        DoStateChange({tsNeedRootCountUpdate});
        return;
    }
    if (value == GetRootNodeCount())
        return;
    BeginUpdate();
    InterruptValidation();
    SetChildCount(m_root, value);
    EndUpdate();
}

namespace {
void CheckUserDataSpace(int nodeDataSize, void *userData)
{
    if (userData && nodeDataSize < int(sizeof(void *)))
        throw EBranchlyTreeError(
            QStringLiteral("Cannot set initial user data because there is not enough user data space allocated."));
}
} // namespace

PBranchlyNode TBaseBranchlyTree::AddChild(PBranchlyNode parent, void *userData)
{
    if (m_options->MiscOptions().contains(toReadOnly))
        return nullptr;
    if (!parent)
        parent = m_root;
    if (userData && m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    CheckUserDataSpace(m_nodeDataSize, userData);
    if (!parent->Has(nsInitialized))
        InitNode(parent);
    ++m_updateCount;
    try {
        SetChildCount(parent, parent->ChildCount + 1);
    } catch (...) {
        --m_updateCount;
        throw;
    }
    --m_updateCount;
    parent->States.exclude(nsAllChildrenHidden);
    PBranchlyNode result = parent->LastChild;
    if (userData) {
        std::memcpy(GetNodeData(result), &userData, sizeof(void *));
        result->States.include(nsOnFreeNodeCallRequired);
    }
    InvalidateCache();
    if (m_updateCount == 0) {
        ValidateCache();
        if (HasState(tsStructureChangePending))
            StructureChange(parent == m_root ? nullptr : parent, crChildAdded);
        if (m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn)
            Sort(parent, m_header->SortColumn(), m_header->SortDirection(), true);
        InvalidateToBottom(parent);
        if (HandleAllocated())
            UpdateScrollBars(true);
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::InsertNode(PBranchlyNode node, TBTNodeAttachMode mode, void *userData)
{
    if (mode == amNoWhere)
        return nullptr;
    if (!node)
        node = m_root;
    if (userData && m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    CheckUserDataSpace(m_nodeDataSize, userData);
    if (node == m_root) {
        if (mode == amInsertBefore)
            mode = amAddChildFirst;
        else if (mode == amInsertAfter)
            mode = amAddChildLast;
    }
    if ((mode == amAddChildFirst || mode == amAddChildLast) && !node->Has(nsInitialized))
        InitNode(node);
    InterruptValidation();
    PBranchlyNode result = MakeNewNode();
    InternalConnectNode(result, node, mode);
    if (userData) {
        std::memcpy(GetNodeData(result), &userData, sizeof(void *));
        result->States.include(nsOnFreeNodeCallRequired);
    }
    InvalidateCache();
    if (m_updateCount == 0) {
        if (m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn) {
            PBranchlyNode sortParent = (mode == amInsertBefore || mode == amInsertAfter) ? node->Parent : node;
            Sort(sortParent, m_header->SortColumn(), m_header->SortDirection(), true);
        }
        ValidateCache();
        UpdateScrollBars(true);
        InvalidateToBottom(mode == amInsertBefore ? result : node);
    }
    StructureChange(result, crNodeAdded);
    return result;
}

void TBaseBranchlyTree::DeleteChildren(PBranchlyNode node, bool resetHasChildren)
{
    if (!node || node->ChildCount == 0 || !node->FirstChild) {
        if (node && resetHasChildren)
            node->States.exclude(nsHasChildren);
        return;
    }
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    ++m_updateCount;
    InterruptValidation();
    const bool parentShown = node == m_root || (FullyVisible(node) && node->Has(nsExpanded));
    node->States.include(nsClearing);
    try {
        PBranchlyNode child = node->LastChild;
        while (child) {
            PBranchlyNode previous = child->PrevSibling;
            if (parentShown && IsEffectivelyVisible(child))
                --m_visibleCount;
            child->States.include(nsDeleting);
            if (previous)
                previous->NextSibling = nullptr;
            DeleteNode(child, true);
            child = previous;
        }
    } catch (...) {
        node->States.exclude(nsClearing);
        --m_updateCount;
        throw;
    }
    node->States.exclude(nsClearing);
    if (resetHasChildren)
        node->States.exclude(nsHasChildren);
    if (node != m_root)
        node->States.exclude(nsExpanded);
    node->ChildCount = 0;
    const uint32_t ownHeight = IsEffectivelyFiltered(node) ? 0 : node->NodeHeight;
    if (node == m_root || node->Has(nsDeleting)) {
        node->TotalHeight = ownHeight;
        node->TotalCount = 1;
        UpdateVerticalRange();
    } else {
        AdjustTotalHeight(node, int(ownHeight), false);
        AdjustTotalCount(node, 1, false);
    }
    node->FirstChild = nullptr;
    node->LastChild = nullptr;
    --m_updateCount;
    InvalidateCache();
    if (m_updateCount == 0) {
        m_selection.resize(size_t(m_selectionCount));
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
    StructureChange(node == m_root ? nullptr : node, crChildDeleted);
}

void TBaseBranchlyTree::DeleteNode(PBranchlyNode node, bool reindex)
{
    if (!node || node == m_root)
        return;
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    PBranchlyNode parent = node->Parent;
    const bool clearingParent = parent->Has(nsClearing);
    if (!clearingParent)
        StructureChange(parent == m_root ? nullptr : parent, crChildDeleted);
    if (node->Has(nsSelected)) {
        if (m_updateCount > 0) {
            RemoveFromSelection(node);
        } else {
            const bool synch = HasState(tsSynchMode);
            if (!synch)
                DoStateChange({tsSynchMode});
            try {
                RemoveFromSelection(node);
            } catch (...) {
                if (!synch)
                    DoStateChange({}, {tsSynchMode});
                throw;
            }
            if (!synch)
                DoStateChange({}, {tsSynchMode});
        }
    }
    if (m_updateCount == 0 && !clearingParent)
        InvalidateToBottom(parent);
    if (HasState(tsHint))
        DoStateChange({}, {tsHint});
    if (!clearingParent)
        InterruptValidation();
    DeleteChildren(node, false);
    InternalDisconnectNode(node, false, reindex);
    DoFreeNode(node);
    if (clearingParent)
        return;
    if (parent != m_root)
        DetermineHiddenChildrenFlag(parent);
    InvalidateCache();
    if (m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

void TBaseBranchlyTree::Clear()
{
    if (!m_root)
        return;
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    BeginUpdate();
    try {
        InterruptValidation();
        ClearSelection();
        m_focusedNode = nullptr;
        m_currentHotNode = nullptr;
        m_dropTargetNode = nullptr;
        m_lastChangedNode = nullptr;
        m_rangeAnchor = nullptr;
        m_checkNode = nullptr;
        m_lastSearchNode = nullptr;
        m_nextNodeToSelect = nullptr;
        m_lastStructureChangeNode = nullptr;
        DeleteChildren(m_root, true);
        m_offsetX = 0;
        m_offsetY = 0;
        m_effectiveOffsetX = 0;
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TBaseBranchlyTree::ToggleNode(PBranchlyNode node)
{
    if (!node || node == m_root || node->Has(nsDeleting) || node->Has(nsToggling))
        return;
    const bool wasToggling = HasState(tsToggling);
    DoStateChange({tsToggling});
    node->States.include(nsToggling);
    bool accepted = false;
    try {
        if (!node->Has(nsExpanded)) {
            if (DoExpanding(node)) {
                accepted = true;
                InterruptValidation();
                if (!node->Has(nsInitialized))
                    InitNode(node);
                if (node->Has(nsHasChildren) && node->ChildCount == 0)
                    InitChildren(node);
                int64_t heightDelta = 0;
                for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
                    if (child->Has(nsVisible)) {
                        MeasureItemHeight(nullptr, child);
                        heightDelta += child->TotalHeight;
                    }
                if (node->FirstChild && m_options->AutoOptions().contains(toAutoSort))
                    Sort(node, m_header->SortColumn(), m_header->SortDirection(), false);
                node->States.include(nsExpanded);
                AdjustTotalHeight(node, int(heightDelta), true);
                if (FullyVisible(node))
                    m_visibleCount += CountVisibleChildren(node);
                DoExpanded(node);
            }
        } else if (DoCollapsing(node)) {
            accepted = true;
            InterruptValidation();
            AdjustTotalHeight(node, IsEffectivelyFiltered(node) ? 0 : int(node->NodeHeight), false);
            if (FullyVisible(node))
                m_visibleCount -= CountVisibleChildren(node);
            node->States.exclude(nsExpanded);
            DoCollapsed(node);
            if (m_options->AutoOptions().contains(toAutoFreeOnCollapse) && node->ChildCount > 0) {
                DeleteChildren(node, false);
                node->States.include(nsHasChildren);
            }
        }
        if (accepted) {
            InvalidateCache();
            if (m_updateCount == 0) {
                ValidateCache();
                UpdateScrollBars(true);
                Invalidate();
            }
        }
    } catch (...) {
        node->States.exclude(nsToggling);
        if (!wasToggling)
            DoStateChange({}, {tsToggling});
        throw;
    }
    node->States.exclude(nsToggling);
    if (!wasToggling)
        DoStateChange({}, {tsToggling});
}

void TBaseBranchlyTree::ReinitNode(PBranchlyNode node, bool recursive)
{
    if (node && node != m_root) {
        node->States -= TBranchlyNodeStates{nsChecking, nsDeleting, nsHeightMeasured};
        InitNode(node);
    }
    if (recursive)
        ReinitChildren(node, true);
}

void TBaseBranchlyTree::ReinitChildren(PBranchlyNode node, bool recursive)
{
    if (!node)
        node = m_root;
    InitChildren(node);
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
        ReinitNode(child, recursive);
}

void TBaseBranchlyTree::ResetNode(PBranchlyNode node)
{
    if (!node || node == m_root) {
        Clear();
        return;
    }
    DoReset(node);
    DeleteChildren(node, false);
    node->States -= TBranchlyNodeStates{nsInitialized, nsChecking, nsDeleting, nsExpanded, nsHasChildren,
                                        nsHeightMeasured};
    InvalidateNode(node);
}

void TBaseBranchlyTree::MeasureItemHeight(QPainter *canvas, PBranchlyNode node)
{
    if (!node || node == m_root || node->Has(nsHeightMeasured))
        return;
    if (QThread::currentThread() != thread())
        return;
    node->States.include(nsHeightMeasured);
    if (m_options->MiscOptions().contains(toVariableNodeHeight)) {
        const int height = DoMeasureItem(canvas, node, node->NodeHeight);
        SetNodeHeight(node, height);
    }
}

void TBaseBranchlyTree::Sort(PBranchlyNode node, TColumnIndex column, TSortDirection direction, bool doInit)
{
    // Sorting arrives with the rest of the ordering code; without a compare
    // handler every order is already sorted.
}

// ===========================================================================
// Selection primitives

bool TBaseBranchlyTree::AddToSelection(PBranchlyNode node)
{
    if (!node || node == m_root || node->Has(nsSelected))
        return false;
    node->States.include(nsSelected);
    m_selection.resize(size_t(m_selectionCount));
    auto it = std::lower_bound(m_selection.begin(), m_selection.end(), node, std::less<PBranchlyNode>());
    m_selection.insert(it, node);
    ++m_selectionCount;
    DoAddToSelection(node);
    Change(node);
    return true;
}

void TBaseBranchlyTree::RemoveFromSelection(PBranchlyNode node)
{
    if (!node || !node->Has(nsSelected))
        return;
    node->States.exclude(nsSelected);
    m_selection.resize(size_t(m_selectionCount));
    auto it = std::lower_bound(m_selection.begin(), m_selection.end(), node, std::less<PBranchlyNode>());
    if (it != m_selection.end() && *it == node) {
        m_selection.erase(it);
        --m_selectionCount;
    }
    DoRemoveFromSelection(node);
    Change(node);
}

void TBaseBranchlyTree::InternalClearSelection()
{
    for (size_t i = 0; i < size_t(m_selectionCount) && i < m_selection.size(); ++i) {
        m_selection[i]->States.exclude(nsSelected);
        DoRemoveFromSelection(m_selection[i]);
    }
    m_selection.clear();
    m_selectionCount = 0;
}

void TBaseBranchlyTree::ClearSelection()
{
    if (m_selectionCount == 0)
        return;
    InternalClearSelection();
    Change(nullptr);
    Invalidate();
}

void TBaseBranchlyTree::ResetRangeAnchor()
{
    m_rangeAnchor = m_focusedNode;
    m_anchorLevel = m_focusedNode ? int(GetNodeLevel(m_focusedNode)) : -1;
}

void TBaseBranchlyTree::EnsureNodeSelected()
{
    // Selecting a node on demand belongs to the mouse and keyboard code.
}

// ===========================================================================
// Position cache and validation

void TBaseBranchlyTree::InvalidateCache()
{
    DoStateChange({tsValidationNeeded}, {tsUseCache});
    m_rootIndexCacheDirty = true;
}

void TBaseBranchlyTree::InterruptValidation()
{
    DoStateChange({tsStopValidation}, {tsUseCache});
    if (!g_worker)
        return;
    const bool wasValidating = HasState(tsValidating) || m_pendingAsync.load() > 0;
    const bool wasCurrent = g_worker->RemoveTree(this);
    // Whatever the interrupted pass still has in the event queue is stale now.
    m_validationGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (wasValidating || wasCurrent) {
        DoStateChange({}, {tsValidating});
        InvalidateCache();
    }
}

void TBaseBranchlyTree::ValidateCache()
{
    InterruptValidation();
    m_startIndex = 0;
    if (!HasState(tsValidationNeeded) || m_visibleCount <= CacheThreshold)
        return;
    if (m_options->MiscOptions().contains(toVariableNodeHeight) || !g_worker) {
        // Measuring runs application events: keep it on this thread.
        ValidateCacheNow();
        return;
    }
    g_worker->AddTree(this);
}

bool TBaseBranchlyTree::ValidateCacheNow()
{
    DoStateChange({tsValidating}, {tsUseCache, tsValidationNeeded, tsStopValidation});
    m_validatingOnGui = true;
    bool result = false;
    try {
        result = DoValidateCache();
    } catch (...) {
        m_validatingOnGui = false;
        DoStateChange({tsValidationNeeded}, {tsStopValidation, tsValidating});
        throw;
    }
    m_validatingOnGui = false;
    if (result)
        DoStateChange({tsUseCache}, {tsStopValidation, tsValidating, tsValidationNeeded});
    else
        DoStateChange({}, {tsStopValidation, tsValidating});
    if (result && m_options->MiscOptions().contains(toVariableNodeHeight))
        UpdateScrollBars(true);
    return result;
}

bool TBaseBranchlyTree::IsValidationStopped() const
{
    return m_stopFlag.load(std::memory_order_acquire);
}

void TBaseBranchlyTree::ChangeTreeStatesAsync(TBranchlyTreeStates enter, TBranchlyTreeStates leave, uint64_t generation)
{
    m_pendingAsync.fetch_add(1);
    QCoreApplication::postEvent(this, new TStateChangeEvent(generation, EncodeStates(enter), EncodeStates(leave)));
}

void TBaseBranchlyTree::ApplyAsyncStateChange(uint64_t generation, uint8_t enter, uint8_t leave)
{
    m_pendingAsync.fetch_sub(1);
    if (generation != ValidationGeneration())
        return;
    DoStateChange(DecodeStates(enter), DecodeStates(leave));
}

bool TBaseBranchlyTree::DoValidateCache()
{
    if (IsValidationStopped())
        return false;
    if (m_startIndex == 0)
        m_positionCache.clear();
    const size_t length = m_visibleCount < 2 ? 0 : (m_visibleCount + CacheThreshold - 1) / CacheThreshold;
    m_positionCache.resize(length);
    m_startIndex = std::min<uint32_t>(m_startIndex, uint32_t(length));
    size_t i;
    uint32_t top;
    PBranchlyNode node;
    if (m_startIndex > 0 && m_positionCache[m_startIndex - 1].Node) {
        i = m_startIndex - 1;
        top = m_positionCache[i].AbsoluteTop;
        node = m_positionCache[i].Node;
    } else {
        i = 0;
        top = 0;
        node = GetFirstVisibleNoInit(nullptr, true, false);
    }
    const bool measure = m_validatingOnGui && m_options->MiscOptions().contains(toVariableNodeHeight);
    uint32_t count = 0;
    bool moved = false;
    while (node && !IsValidationStopped() && i < length) {
        if (count % CacheThreshold == 0)
            m_positionCache[i++] = {node, top};
        if (measure && !node->Has(nsHeightMeasured))
            MeasureItemHeight(nullptr, node);
        top += node->NodeHeight;
        PBranchlyNode next = GetNextVisibleNoInit(node, true);
        if (!next)
            break;
        node = next;
        moved = true;
        ++count;
    }
    const bool stopped = IsValidationStopped();
    // Entries are (node, top) pairs only; a shorter walk than counted trims the array.
    if (!stopped && i < length)
        m_positionCache.resize(i);
    return moved && !stopped;
}

bool TBaseBranchlyTree::FindInPositionCache(uint32_t position, PBranchlyNode &node, uint32_t &top) const
{
    if (!HasState(tsUseCache) || m_positionCache.empty() || position < m_positionCache.front().AbsoluteTop)
        return false;
    auto it = std::upper_bound(m_positionCache.begin(), m_positionCache.end(), position,
                               [](uint32_t p, const TPositionCacheEntry &e) { return p < e.AbsoluteTop; });
    --it;
    node = it->Node;
    top = it->AbsoluteTop;
    return true;
}

bool TBaseBranchlyTree::FindInPositionCache(PBranchlyNode target, PBranchlyNode &node, uint32_t &top) const
{
    if (!HasState(tsUseCache) || m_positionCache.empty() || !target)
        return false;
    size_t low = 0, high = m_positionCache.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (CompareNodePositions(m_positionCache[mid].Node, target, true) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == 0)
        return false;
    node = m_positionCache[low - 1].Node;
    top = m_positionCache[low - 1].AbsoluteTop;
    return true;
}

PBranchlyNode TBaseBranchlyTree::GetNodeAtPosition(uint32_t y, uint32_t *nodeTop) const
{
    PBranchlyNode node = nullptr;
    uint32_t top = 0;
    if (!FindInPositionCache(y, node, top)) {
        node = GetFirstVisibleNoInit(nullptr, true, false);
        top = 0;
    }
    while (node) {
        if (y < top + node->NodeHeight) {
            if (nodeTop)
                *nodeTop = top;
            return node;
        }
        top += node->NodeHeight;
        node = GetNextVisibleNoInit(node, true);
    }
    return nullptr;
}

// ===========================================================================
// States and dispatchers

TBranchlyTreeStates TBaseBranchlyTree::TreeStates() const
{
    return m_states;
}

void TBaseBranchlyTree::DoStateChange(TBranchlyTreeStates enter, TBranchlyTreeStates leave)
{
    std::lock_guard<std::recursive_mutex> lock(m_statesLock);
    const TBranchlyTreeStates actualEnter = enter - m_states;
    const TBranchlyTreeStates actualLeave = leave * m_states;
    if (OnStateChange && !(actualEnter.empty() && actualLeave.empty()))
        OnStateChange(this, actualEnter, actualLeave);
    m_states = (m_states + enter) - leave;
    m_stopFlag.store(m_states.contains(tsStopValidation), std::memory_order_release);
}

void TBaseBranchlyTree::Change(PBranchlyNode node)
{
    AdviseChangeEvent(false, node, crIgnore);
    if (m_updateCount > 0)
        return;
    if (m_changeDelay == 0 || HasState(tsSynchMode))
        DoChange(node);
    else
        m_changeTimer.start(int(std::min<uint32_t>(m_changeDelay, INT32_MAX)), this);
}

void TBaseBranchlyTree::StructureChange(PBranchlyNode node, TChangeReason reason)
{
    AdviseChangeEvent(true, node, reason);
    if (m_updateCount > 0)
        return;
    if (m_changeDelay == 0 || HasState(tsSynchMode))
        DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
    else
        m_structureChangeTimer.start(int(std::min<uint32_t>(m_changeDelay, INT32_MAX)), this);
}

void TBaseBranchlyTree::AdviseChangeEvent(bool structureChange, PBranchlyNode node, TChangeReason reason)
{
    if (!structureChange) {
        if (HasState(tsChangePending))
            m_changeTimer.stop();
        else
            DoStateChange({tsChangePending});
        m_lastChangedNode = node;
        return;
    }
    if (!HasState(tsStructureChangePending))
        DoStateChange({tsStructureChangePending});
    else
        m_structureChangeTimer.stop();
    m_lastStructureChangeNode = node;
    if (m_lastStructureChangeReason == crIgnore)
        m_lastStructureChangeReason = reason;
    else if (reason != crIgnore && reason != m_lastStructureChangeReason)
        m_lastStructureChangeReason = crAccumulated;
}

void TBaseBranchlyTree::DoChange(PBranchlyNode node)
{
    m_changeTimer.stop();
    if (OnChange)
        OnChange(this, node);
    DoStateChange({}, {tsChangePending});
    m_lastChangedNode = nullptr;
}

void TBaseBranchlyTree::DoStructureChange(PBranchlyNode node, TChangeReason reason)
{
    m_structureChangeTimer.stop();
    if (OnStructureChange)
        OnStructureChange(this, node, reason);
    DoStateChange({}, {tsStructureChangePending});
    m_lastStructureChangeNode = nullptr;
    m_lastStructureChangeReason = crIgnore;
}

bool TBaseBranchlyTree::DoChecking(PBranchlyNode node, TCheckState &newState)
{
    if (m_options->MiscOptions().contains(toReadOnly))
        return false;
    bool allowed = true;
    if (OnChecking)
        OnChecking(this, node, newState, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoCheckClick(PBranchlyNode node, TCheckState newState)
{
    // Propagation through a tri-state family comes with the check-box handling
    // of the mouse code; here the node takes the state.
    node->CheckState = newState;
    InvalidateNode(node);
    DoChecked(node);
}

void TBaseBranchlyTree::DoChecked(PBranchlyNode node)
{
    if (OnChecked)
        OnChecked(this, node);
}

void TBaseBranchlyTree::DoCollapsed(PBranchlyNode node)
{
    if (OnCollapsed)
        OnCollapsed(this, node);
}

bool TBaseBranchlyTree::DoCollapsing(PBranchlyNode node)
{
    bool allowed = true;
    if (OnCollapsing)
        OnCollapsing(this, node, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoExpanded(PBranchlyNode node)
{
    if (OnExpanded)
        OnExpanded(this, node);
}

bool TBaseBranchlyTree::DoExpanding(PBranchlyNode node)
{
    bool allowed = true;
    if (OnExpanding)
        OnExpanding(this, node, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoNodeCopying(PBranchlyNode node, PBranchlyNode newParent)
{
    bool allowed = true;
    if (OnNodeCopying)
        OnNodeCopying(this, node, newParent, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoNodeCopied(PBranchlyNode node)
{
    if (OnNodeCopied)
        OnNodeCopied(this, node);
}

bool TBaseBranchlyTree::DoNodeMoving(PBranchlyNode node, PBranchlyNode newParent)
{
    bool allowed = true;
    if (OnNodeMoving)
        OnNodeMoving(this, node, newParent, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoNodeMoved(PBranchlyNode node)
{
    if (OnNodeMoved)
        OnNodeMoved(this, node);
}

bool TBaseBranchlyTree::DoKeyAction(uint16_t &charCode, TShiftState &shift)
{
    bool doDefault = true;
    if (OnKeyAction)
        OnKeyAction(this, charCode, shift, doDefault);
    return doDefault;
}

int TBaseBranchlyTree::DoCompare(PBranchlyNode node1, PBranchlyNode node2, TColumnIndex column)
{
    int result = 0;
    if (OnCompareNodes)
        OnCompareNodes(this, node1, node2, column, result);
    return result;
}

int TBaseBranchlyTree::DoIncrementalSearch(PBranchlyNode node, const QString &text)
{
    int result = 0;
    if (OnIncrementalSearch)
        OnIncrementalSearch(this, node, text, result);
    return result;
}

bool TBaseBranchlyTree::DoInitChildren(PBranchlyNode node, uint32_t &childCount)
{
    if (!OnInitChildren)
        return false;
    OnInitChildren(this, node, childCount);
    return true;
}

void TBaseBranchlyTree::DoInitNode(PBranchlyNode parent, PBranchlyNode node, TBranchlyNodeInitStates &initStates)
{
    if (OnInitNode)
        OnInitNode(this, parent, node, initStates);
}

void TBaseBranchlyTree::DoFreeNode(PBranchlyNode node)
{
    if (node == m_lastChangedNode)
        m_lastChangedNode = nullptr;
    if (node == m_currentHotNode)
        m_currentHotNode = nullptr;
    if (node == m_dropTargetNode)
        m_dropTargetNode = nullptr;
    if (node == m_lastStructureChangeNode)
        m_lastStructureChangeNode = nullptr;
    if (node == m_nextNodeToSelect)
        m_nextNodeToSelect = nullptr;
    // Never keep a freed node anywhere the tree looks later.
    if (node == m_checkNode)
        m_checkNode = nullptr;
    if (node == m_lastSearchNode)
        m_lastSearchNode = nullptr;
    if (node == m_focusedNode)
        m_focusedNode = nullptr;
    if (node == m_rangeAnchor)
        m_rangeAnchor = nullptr;
    struct Release
    {
        TBaseBranchlyTree *tree;
        PBranchlyNode node;
        ~Release() { tree->FreeNodeMemory(node); }
    } release{this, node};
    if (OnFreeNode && (node->Has(nsInitialized) || node->Has(nsOnFreeNodeCallRequired)))
        OnFreeNode(this, node);
}

void TBaseBranchlyTree::DoReset(PBranchlyNode node)
{
    if (OnResetNode)
        OnResetNode(this, node);
}

int TBaseBranchlyTree::DoMeasureItem(QPainter *targetCanvas, PBranchlyNode node, int nodeHeight)
{
    if (OnMeasureItem)
        OnMeasureItem(this, targetCanvas, node, nodeHeight);
    return nodeHeight;
}

void TBaseBranchlyTree::DoUpdating(TBTUpdateState state)
{
    if (OnUpdating)
        OnUpdating(this, state);
}

void TBaseBranchlyTree::DoStartOperation(TBTOperationKind operationKind)
{
    if (OnStartOperation)
        OnStartOperation(this, operationKind);
}

void TBaseBranchlyTree::DoEndOperation(TBTOperationKind operationKind)
{
    if (OnEndOperation)
        OnEndOperation(this, operationKind);
}

void TBaseBranchlyTree::StartOperation(TBTOperationKind operationKind)
{
    if (++m_operationCount == 1)
        m_operationCanceled = false;
    DoStartOperation(operationKind);
}

void TBaseBranchlyTree::EndOperation(TBTOperationKind operationKind)
{
    if (m_operationCount > 0)
        --m_operationCount;
    DoEndOperation(operationKind);
}

void TBaseBranchlyTree::CancelOperation()
{
    if (m_operationCount > 0)
        m_operationCanceled = true;
}

void TBaseBranchlyTree::DoScroll(int deltaX, int deltaY)
{
    if (OnScroll)
        OnScroll(this, deltaX, deltaY);
}

void TBaseBranchlyTree::DoShowScrollBar(int bar, bool show)
{
    QScrollBar *scrollBar = bar == Qt::Horizontal ? horizontalScrollBar() : verticalScrollBar();
    scrollBar->setVisible(show);
    if (OnShowScrollBar)
        OnShowScrollBar(this, bar, show);
}

bool TBaseBranchlyTree::DoFocusChanging(PBranchlyNode oldNode, PBranchlyNode newNode, TColumnIndex oldColumn,
                                        TColumnIndex newColumn)
{
    bool allowed = true;
    if (OnFocusChanging)
        OnFocusChanging(this, oldNode, newNode, oldColumn, newColumn, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoFocusChange(PBranchlyNode node, TColumnIndex column)
{
    if (OnFocusChanged)
        OnFocusChanged(this, node, column);
}

void TBaseBranchlyTree::DoFocusNode(PBranchlyNode node, bool ask)
{
    if (node == m_root)
        node = nullptr;
    if (node == m_focusedNode)
        return;
    if (ask && !DoFocusChanging(m_focusedNode, node, m_focusedColumn, m_focusedColumn))
        return;
    if (m_focusedNode)
        InvalidateNode(m_focusedNode);
    m_focusedNode = node;
    if (node)
        InvalidateNode(node);
}

void TBaseBranchlyTree::DoAddToSelection(PBranchlyNode node)
{
    if (OnAddToSelection)
        OnAddToSelection(this, node);
}

void TBaseBranchlyTree::DoRemoveFromSelection(PBranchlyNode node)
{
    if (OnRemoveFromSelection)
        OnRemoveFromSelection(this, node);
}

void TBaseBranchlyTree::DoHotChange(PBranchlyNode oldNode, PBranchlyNode newNode)
{
    if (OnHotChange)
        OnHotChange(this, oldNode, newNode);
}

void TBaseBranchlyTree::DoNodeClick(const THitInfo &hitInfo)
{
    if (OnNodeClick)
        OnNodeClick(this, hitInfo);
}

void TBaseBranchlyTree::DoNodeDblClick(const THitInfo &hitInfo)
{
    if (OnNodeDblClick)
        OnNodeDblClick(this, hitInfo);
}

TCustomImageList *TBaseBranchlyTree::DoGetImageIndex(PBranchlyNode node, TBTImageKind kind, TColumnIndex column,
                                                     bool &ghosted, int &index)
{
    TCustomImageList *list = nullptr;
    if (OnGetImageIndexEx)
        OnGetImageIndexEx(this, node, kind, column, ghosted, index, list);
    else if (OnGetImageIndex)
        OnGetImageIndex(this, node, kind, column, ghosted, index);
    return list;
}

QString TBaseBranchlyTree::DoGetImageText(PBranchlyNode node, TBTImageKind kind, TColumnIndex column)
{
    QString text;
    if (OnGetImageText)
        OnGetImageText(this, node, kind, column, text);
    return text;
}

bool TBaseBranchlyTree::ColumnIsEmpty(PBranchlyNode node, TColumnIndex column)
{
    bool empty = true;
    if (OnGetCellIsEmpty)
        OnGetCellIsEmpty(this, node, column, empty);
    return empty;
}

QMenu *TBaseBranchlyTree::DoGetPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position)
{
    if (!OnGetPopupMenu)
        return nullptr;
    QMenu *menu = nullptr;
    bool askParent = true;
    if (!node || node == m_root) {
        OnGetPopupMenu(this, nullptr, NoColumn, position, askParent, menu);
        return menu;
    }
    for (PBranchlyNode run = node; run && run != m_root; run = run->Parent) {
        askParent = true;
        OnGetPopupMenu(this, run, column, position, askParent, menu);
        if (menu || !askParent)
            break;
    }
    return menu;
}

void TBaseBranchlyTree::DoGetCursor(TCursor &cursor)
{
    if (OnGetCursor)
        OnGetCursor(this, cursor);
}

void TBaseBranchlyTree::DoGetHeaderCursor(TCursor &cursor)
{
    if (OnGetHeaderCursor)
        OnGetHeaderCursor(m_header.get(), cursor);
}

QString TBaseBranchlyTree::DoGetNodeHint(PBranchlyNode, TColumnIndex, TBTTooltipLineBreakStyle &lineBreakStyle)
{
    lineBreakStyle = hlbDefault;
    return toolTip();
}

QString TBaseBranchlyTree::DoGetNodeTooltip(PBranchlyNode, TColumnIndex, TBTTooltipLineBreakStyle &lineBreakStyle)
{
    lineBreakStyle = hlbDefault;
    return toolTip();
}

int TBaseBranchlyTree::DoGetNodeWidth(PBranchlyNode, TColumnIndex, QPainter *)
{
    return 0;
}

int TBaseBranchlyTree::DoGetNodeExtraWidth(PBranchlyNode, TColumnIndex, QPainter *)
{
    return 0;
}

void TBaseBranchlyTree::DoGetHintSize(PBranchlyNode node, TColumnIndex column, TBTRect &r)
{
    if (OnGetHintSize)
        OnGetHintSize(this, node, column, r);
}

void TBaseBranchlyTree::DoDrawHint(QPainter &canvas, PBranchlyNode node, TBTRect r, TColumnIndex column)
{
    if (OnDrawHint)
        OnDrawHint(this, canvas, node, r, column);
}

bool TBaseBranchlyTree::DoDragAllowed(PBranchlyNode node, TColumnIndex column)
{
    bool allowed = false;
    if (OnDragAllowed)
        OnDragAllowed(this, node, column, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoDragOver(QObject *source, TShiftState shift, TDragState state, QPoint pt, TDropMode mode)
{
    bool accept = false;
    if (OnDragOver)
        OnDragOver(this, source, shift, state, pt, mode, accept);
    return accept;
}

void TBaseBranchlyTree::DoDragDrop(QObject *source, TShiftState shift, QPoint pt, TDropMode mode)
{
    if (OnDragDrop)
        OnDragDrop(this, source, shift, pt, mode);
}

bool TBaseBranchlyTree::DoCanSplitterResizeNode(QPoint p, PBranchlyNode node, TColumnIndex column)
{
    bool allowed = node && !m_options->MiscOptions().contains(toReadOnly) &&
                   m_options->MiscOptions().contains(toNodeHeightResize);
    if (OnCanSplitterResizeNode)
        OnCanSplitterResizeNode(this, p, node, column, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoNodeHeightTracking(PBranchlyNode node, TColumnIndex column, TShiftState shift,
                                             QPoint &trackPoint, QPoint p)
{
    bool allowed = true;
    if (OnNodeHeightTracking)
        OnNodeHeightTracking(this, node, column, shift, trackPoint, p, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoNodeHeightDblClickResize(PBranchlyNode node, TColumnIndex column, TShiftState shift, QPoint p)
{
    bool allowed = true;
    if (OnNodeHeightDblClickResize)
        OnNodeHeightDblClickResize(this, node, column, shift, p, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoPaintBackground(QPainter &canvas, const TBTRect &r)
{
    bool handled = false;
    if (OnPaintBackground)
        OnPaintBackground(this, canvas, r, handled);
    return handled;
}

void TBaseBranchlyTree::DoBeforePaint(QPainter &canvas)
{
    if (OnBeforePaint)
        OnBeforePaint(this, canvas);
}

void TBaseBranchlyTree::DoAfterPaint(QPainter &canvas)
{
    if (OnAfterPaint)
        OnAfterPaint(this, canvas);
}

void TBaseBranchlyTree::DoBeforeCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                          TBTCellPaintMode cellPaintMode, TBTRect cellRect, TBTRect &contentRect)
{
    if (!OnBeforeCellPaint)
        return;
    canvas.setFont(font());
    if (cellPaintMode == cpmGetContentMargin) {
        // Nothing the handler draws in this mode may reach the screen.
        const bool enabled = viewport()->updatesEnabled();
        viewport()->setUpdatesEnabled(false);
        try {
            OnBeforeCellPaint(this, canvas, node, column, cellPaintMode, cellRect, contentRect);
        } catch (...) {
            viewport()->setUpdatesEnabled(enabled);
            throw;
        }
        viewport()->setUpdatesEnabled(enabled);
        return;
    }
    OnBeforeCellPaint(this, canvas, node, column, cellPaintMode, cellRect, contentRect);
}

void TBaseBranchlyTree::DoAfterCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                         const TBTRect &cellRect)
{
    if (OnAfterCellPaint)
        OnAfterCellPaint(this, canvas, node, column, cellRect);
}

void TBaseBranchlyTree::DoBeforeItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect,
                                          TColor &color, TItemEraseAction &eraseAction)
{
    if (OnBeforeItemErase)
        OnBeforeItemErase(this, canvas, node, itemRect, color, eraseAction);
}

void TBaseBranchlyTree::DoAfterItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    if (OnAfterItemErase)
        OnAfterItemErase(this, canvas, node, itemRect);
}

bool TBaseBranchlyTree::DoBeforeItemPaint(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    bool customDraw = false;
    if (OnBeforeItemPaint)
        OnBeforeItemPaint(this, canvas, node, itemRect, customDraw);
    return customDraw;
}

void TBaseBranchlyTree::DoAfterItemPaint(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    if (OnAfterItemPaint)
        OnAfterItemPaint(this, canvas, node, itemRect);
}

void TBaseBranchlyTree::DoBeforeDrawLineImage(PBranchlyNode node, int level, int &posX)
{
    if (OnBeforeDrawTreeLine)
        OnBeforeDrawTreeLine(this, node, level, posX);
}

void TBaseBranchlyTree::DoPaintDropMark(QPainter &canvas, PBranchlyNode node, const TBTRect &r, TDropMode mode)
{
    if (mode != dmAbove && mode != dmBelow)
        return;
    m_renderer->PaintDropMark(canvas, r, mode == dmAbove,
                              m_colors->GetColor(TBTColors::DropMarkColor).resolve(palette()));
}

void TBaseBranchlyTree::DoPaintHeaderDropMark(QPainter &canvas, const TBTRect &r, TBTDropMarkMode mode)
{
    if (mode == dmmNone)
        return;
    const int y = (r.Top + r.Bottom - 24) / 2;
    const int x = mode == dmmLeft ? r.Left + 4 : r.Right - 28;
    m_renderer->PaintHeaderDropArrow(canvas, TBTRect{x - 2, y, x + 22, y + 24}, mode == dmmLeft);
}

void TBaseBranchlyTree::DoColumnClick(TColumnIndex column, TShiftState shift)
{
    if (OnColumnClick)
        OnColumnClick(this, column, shift);
}

void TBaseBranchlyTree::DoColumnDblClick(TColumnIndex column, TShiftState shift)
{
    if (OnColumnDblClick)
        OnColumnDblClick(this, column, shift);
}

void TBaseBranchlyTree::DoColumnResize(TColumnIndex column)
{
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false))
        if (run->Has(nsMultiline))
            run->States.exclude(nsHeightMeasured);
    UpdateScrollBars(true);
    Invalidate();
    if (OnColumnResize)
        OnColumnResize(m_header.get(), column);
}

void TBaseBranchlyTree::DoHeaderClick(const TBTHeaderHitInfo &hitInfo)
{
    if (OnHeaderClick)
        OnHeaderClick(m_header.get(), TBTHeaderHitInfo(hitInfo));
}

void TBaseBranchlyTree::DoHeaderDblClick(const TBTHeaderHitInfo &hitInfo)
{
    if (OnHeaderDblClick)
        OnHeaderDblClick(m_header.get(), TBTHeaderHitInfo(hitInfo));
}

void TBaseBranchlyTree::DoHeaderMouseDown(Qt::MouseButton button, TShiftState shift, int x, int y)
{
    if (OnHeaderMouseDown)
        OnHeaderMouseDown(m_header.get(), button, shift, x, y);
}

void TBaseBranchlyTree::DoHeaderMouseUp(Qt::MouseButton button, TShiftState shift, int x, int y)
{
    if (OnHeaderMouseUp)
        OnHeaderMouseUp(m_header.get(), button, shift, x, y);
}

void TBaseBranchlyTree::DoHeaderMouseMove(TShiftState shift, int x, int y)
{
    if (OnHeaderMouseMove)
        OnHeaderMouseMove(m_header.get(), shift, x, y);
}

bool TBaseBranchlyTree::DoHeaderDragging(TColumnIndex column)
{
    bool allowed = true;
    if (OnHeaderDragging)
        OnHeaderDragging(m_header.get(), column, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoHeaderDragged(TColumnIndex column, int oldPosition)
{
    if (OnHeaderDragged)
        OnHeaderDragged(m_header.get(), column, oldPosition);
}

void TBaseBranchlyTree::DoHeaderDraggedOut(TColumnIndex column, QPoint dropPosition)
{
    if (OnHeaderDraggedOut)
        OnHeaderDraggedOut(m_header.get(), column, dropPosition);
}

void TBaseBranchlyTree::DoHeaderDraw(QPainter &canvas, TBranchlyTreeColumn *column, const TBTRect &r, bool hover,
                                     bool pressed, TBTDropMarkMode dropMark)
{
    if (OnHeaderDraw)
        OnHeaderDraw(m_header.get(), canvas, column, r, hover, pressed, dropMark);
}

void TBaseBranchlyTree::DoHeaderDrawQueryElements(THeaderPaintInfo &paintInfo, THeaderPaintElements &elements)
{
    if (OnHeaderDrawQueryElements)
        OnHeaderDrawQueryElements(m_header.get(), paintInfo, elements);
}

void TBaseBranchlyTree::DoAdvancedHeaderDraw(THeaderPaintInfo &paintInfo, const THeaderPaintElements &elements)
{
    if (OnAdvancedHeaderDraw)
        OnAdvancedHeaderDraw(m_header.get(), paintInfo, elements);
}

void TBaseBranchlyTree::DoMouseEnter()
{
    if (OnMouseEnter)
        OnMouseEnter(this);
}

void TBaseBranchlyTree::DoMouseLeave()
{
    if (OnMouseLeave)
        OnMouseLeave(this);
}

QPoint TBaseBranchlyTree::DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType,
                                                 QPainter *canvas)
{
    if (!OnBeforeCellPaint)
        return QPoint(0, 0);
    const TBTRect cell = GetDisplayRect(node, column, false);
    TBTRect content = cell;
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    std::unique_ptr<QPainter> own;
    if (!canvas) {
        own = std::make_unique<QPainter>(&scratch);
        canvas = own.get();
    }
    DoBeforeCellPaint(*canvas, node, column, cpmGetContentMargin, cell, content);
    switch (marginType) {
    case 1:
        return QPoint(content.Left - cell.Left, content.Top - cell.Top);
    case 2:
        return QPoint(cell.Right - content.Right, cell.Bottom - content.Bottom);
    default:
        return QPoint(content.Left - cell.Left + cell.Right - content.Right,
                      content.Top - cell.Top + cell.Bottom - content.Bottom);
    }
}

TBTRect TBaseBranchlyTree::GetDisplayRect(PBranchlyNode, TColumnIndex, bool, bool, bool)
{
    // Row geometry is computed by the navigation code.
    return {};
}

// ===========================================================================
// Window plumbing used by the setters

void TBaseBranchlyTree::UpdateScrollBars(bool)
{
    if (!m_root)
        return;
    QScrollBar *bar = verticalScrollBar();
    const int page = viewport()->height();
    const QSignalBlocker blocker(bar);
    bar->setRange(0, std::max(0, m_rangeY - page));
    bar->setPageStep(std::max(page, 1));
    bar->setSingleStep(m_scrollBarOptions->VerticalIncrement());
    bar->setValue(-m_offsetY);
}

bool TBaseBranchlyTree::ScrollIntoView(PBranchlyNode, bool, bool)
{
    return false;
}

void TBaseBranchlyTree::InvalidateToBottom(PBranchlyNode)
{
    if (m_updateCount == 0 && HandleAllocated())
        Invalidate();
}

TBTRect TBaseBranchlyTree::InvalidateNode(PBranchlyNode)
{
    if (m_updateCount == 0 && HandleAllocated())
        Invalidate();
    return {};
}

bool TBaseBranchlyTree::DoSetOffsetXY(QPoint value)
{
    const int dx = value.x() - m_offsetX, dy = value.y() - m_offsetY;
    if (dx == 0 && dy == 0)
        return false;
    m_offsetX = value.x();
    m_offsetY = std::min(value.y(), 0);
    m_effectiveOffsetX = -m_offsetX;
    UpdateScrollBars(true);
    Invalidate();
    DoScroll(dx, m_offsetY - (value.y() - dy));
    return true;
}

bool TBaseBranchlyTree::event(QEvent *event)
{
    if (event->type() == TStateChangeEvent::type()) {
        auto *change = static_cast<TStateChangeEvent *>(event);
        RunGuarded([&] { ApplyAsyncStateChange(change->Generation, change->Enter, change->Leave); });
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void TBaseBranchlyTree::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_changeTimer.timerId()) {
        RunGuarded([&] { DoChange(m_lastChangedNode); });
        return;
    }
    if (event->timerId() == m_structureChangeTimer.timerId()) {
        RunGuarded([&] { DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason); });
        return;
    }
    if (event->timerId() == m_searchTimer.timerId()) {
        m_searchTimer.stop();
        m_searchBuffer.clear();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

void TBaseBranchlyTree::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), viewport()->palette().color(QPalette::Base));
}

// ===========================================================================
// Tree properties

void TBaseBranchlyTree::ApplyFilteredNodesOption(bool shown)
{
    const bool bracket = HandleAllocated();
    if (bracket)
        BeginUpdate();
    InterruptValidation();
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
        if (!run->Has(nsFiltered))
            continue;
        if (FullyVisible(run))
            m_visibleCount += shown ? 1 : uint32_t(-1);
        AdjustTotalHeight(run, shown ? int(run->NodeHeight) : -int(run->NodeHeight), true);
    }
    InvalidateCache();
    if (bracket)
        EndUpdate();
}

void TBaseBranchlyTree::SetNodeDataSize(int value)
{
    value = std::max(value, -1);
    if (value == m_nodeDataSize)
        return;
    if (m_loading || !m_root) {
        m_nodeDataSize = value;
        return;
    }
    const uint32_t count = GetRootNodeCount();
    Clear();
    // A read-only tree keeps its nodes, and with them their size.
    if (m_root->ChildCount > 0)
        return;
    m_nodeDataSize = value;
    SetChildCount(m_root, count);
}

void TBaseBranchlyTree::SetDefaultNodeHeight(uint32_t value)
{
    if (value == 0)
        value = uint32_t(Scaled(25));
    value = std::min<uint32_t>(value, MaxNodeHeight);
    if (value == m_defaultNodeHeight)
        return;
    const int difference = int(value) - int(m_defaultNodeHeight);
    m_defaultNodeHeight = value;
    if (m_root) {
        m_root->NodeHeight = uint16_t(std::clamp(int(m_root->NodeHeight) + difference, 0, MaxNodeHeight));
        AdjustTotalHeight(m_root, difference, true);
    }
    InvalidateCache();
    if (IsLive() && m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        ScrollIntoView(m_focusedNode, m_options->SelectionOptions().contains(toCenterScrollIntoView), true);
        Invalidate();
    }
}

void TBaseBranchlyTree::SetAlignment(TAlignment value)
{
    if (Store(m_alignment, value) && !m_loading)
        Invalidate();
}

void TBaseBranchlyTree::SetAnimationDuration(uint32_t value)
{
    if (value == m_animationDuration)
        return;
    m_animationDuration = value;
    TBTAnimationOptions options = m_options->AnimationOptions();
    if (value)
        options.include(toAnimatedToggle);
    else
        options.exclude(toAnimatedToggle);
    m_options->SetAnimationOptions(options);
}

void TBaseBranchlyTree::SetBottomSpace(uint32_t value)
{
    if (value == m_bottomSpace)
        return;
    m_bottomSpace = value;
    UpdateVerticalRange();
    UpdateScrollBars(true);
}

void TBaseBranchlyTree::SetButtonStyle(TBTButtonStyle value)
{
    if (value == m_buttonStyle)
        return;
    m_buttonStyle = value;
    m_renderer->ButtonStyle = uint8_t(value);
    if (IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetCheckImageKind(TCheckImageKind value)
{
    if (value == m_checkImageKind)
        return;
    m_checkImageKind = value;
    m_checkImages = GetCheckImageListFor(value);
    m_checkImageSize = value == ckSystem ? 0 : 16;
    if (IsLive() && m_updateCount == 0)
        Invalidate();
}

void TBaseBranchlyTree::SetDensity(TBTDensity value)
{
    if (value == m_density)
        return;
    m_density = value;
    static const int heights[3] = {18, 24, 30};
    const int height = Scaled(heights[value]);
    BeginUpdate();
    try {
        InterruptValidation();
        for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
            const int difference = height - int(run->NodeHeight);
            if (difference == 0)
                continue;
            run->NodeHeight = uint16_t(std::clamp(height, 0, MaxNodeHeight));
            if (!IsEffectivelyFiltered(run))
                AdjustTotalHeight(run, difference, true);
        }
        SetDefaultNodeHeight(uint32_t(height));
        m_header->SetHeight(m_header->Options().contains(hoGroupView) ? 2 * height : height);
        InvalidateCache();
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TBaseBranchlyTree::SetEmptyListMessage(const QString &value)
{
    if (value == m_emptyListMessage)
        return;
    m_emptyListMessage = value;
    Invalidate();
}

void TBaseBranchlyTree::SetImages(TCustomImageList *value)
{
    if (value == m_images)
        return;
    QObject::disconnect(m_imageChangeLink);
    QObject::disconnect(m_imagesDestroyed);
    m_images = value;
    if (value) {
        m_imageChangeLink = QObject::connect(value, &TCustomImageList::Changed, viewport(), [this] {
            if (!m_destroying)
                Invalidate();
        });
        m_imagesDestroyed = QObject::connect(value, &QObject::destroyed, viewport(), [this] {
            m_images = nullptr;
            if (!m_destroying)
                Invalidate();
        });
    }
    if (!m_loading)
        Invalidate();
}

void TBaseBranchlyTree::SetStateImages(TCustomImageList *value)
{
    if (value == m_stateImages)
        return;
    QObject::disconnect(m_stateChangeLink);
    QObject::disconnect(m_stateImagesDestroyed);
    m_stateImages = value;
    if (value) {
        m_stateChangeLink = QObject::connect(value, &TCustomImageList::Changed, viewport(), [this] {
            if (!m_destroying)
                Invalidate();
        });
        m_stateImagesDestroyed = QObject::connect(value, &QObject::destroyed, viewport(), [this] {
            m_stateImages = nullptr;
            if (!m_destroying)
                Invalidate();
        });
    }
    if (IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetImagesWidth(int value)
{
    if (Store(m_imagesWidth, value))
        Invalidate();
}

void TBaseBranchlyTree::SetStateImagesWidth(int value)
{
    if (Store(m_stateImagesWidth, value))
        Invalidate();
}

void TBaseBranchlyTree::SetIncrementalSearch(TBTIncrementalSearch value)
{
    if (value == m_incrementalSearch)
        return;
    m_incrementalSearch = value;
    if (value == isNone) {
        m_searchTimer.stop();
        m_searchBuffer.clear();
        m_lastSearchNode = nullptr;
    }
}

void TBaseBranchlyTree::SetIndent(uint32_t value)
{
    if (value == m_indent)
        return;
    m_indent = value;
    if (IsLive() && m_updateCount == 0) {
        UpdateScrollBars(true);
        Invalidate();
    }
}

void TBaseBranchlyTree::SetLineMode(TBTLineMode value)
{
    if (Store(m_lineMode, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetMargin(int value)
{
    if (Store(m_margin, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetTextMargin(int value)
{
    if (Store(m_textMargin, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetSelectionCurveRadius(uint32_t value)
{
    if (Store(m_selectionCurveRadius, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetNodeAlignment(TBTNodeAlignment value)
{
    if (Store(m_nodeAlignment, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetFocusedNode(PBranchlyNode value)
{
    PBranchlyNode old = m_focusedNode;
    DoFocusNode(value, true);
    if (m_focusedNode != old)
        DoFocusChange(m_focusedNode, m_focusedColumn);
}

void TBaseBranchlyTree::SetFocusedColumn(TColumnIndex value)
{
    if (value == m_focusedColumn)
        return;
    if (!DoFocusChanging(m_focusedNode, m_focusedNode, m_focusedColumn, value))
        return;
    m_focusedColumn = value;
    if (m_focusedNode) {
        ScrollIntoView(m_focusedNode, m_options->SelectionOptions().contains(toCenterScrollIntoView), true);
        InvalidateNode(m_focusedNode);
    }
    if (m_dropTargetNode)
        InvalidateNode(m_dropTargetNode);
    DoFocusChange(m_focusedNode, m_focusedColumn);
}

} // namespace flowtally

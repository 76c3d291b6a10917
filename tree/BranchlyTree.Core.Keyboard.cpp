// The tree control: window messages, the key table, incremental search, the
// wheel, scroll bars, focus and timers.

#include "tree/BranchlyTree.Core.Private.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTimerEvent>
#include <QWindow>

#include <algorithm>
#include <chrono>

namespace flowtally {

// ===========================================================================
// Window plumbing used by the setters

bool TBaseBranchlyTree::event(QEvent *event)
{
    // This hook has to run before the base class, because QWidget's own event() would use Tab to
    // move the focus and the key table would not see it.
    if (HandleInputEvent(event))
        return true;
    if (event->type() == TStateChangeEvent::type()) {
        auto *change = static_cast<TStateChangeEvent *>(event);
        RunTreeGuarded([&] { ApplyAsyncStateChange(change->Generation, change->Enter, change->Leave); });
        return true;
    }
    // Escape and focus loss end a header drag or border tracking first.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::FocusOut) && m_header) {
        // The condition lets every key press through to the header, not just Escape. If the header
        // does not report it as handled, the event goes on to the base class, which dispatches it
        // to keyPressEvent or focusOutEvent.
        bool handled = false;
        RunTreeGuarded([&] { handled = m_header->HandleMessage(event); });
        if (handled)
            return true;
    }
    return QAbstractScrollArea::event(event);
}

void TBaseBranchlyTree::timerEvent(QTimerEvent *event)
{
    // The expand and scroll timers are claimed here and routed to HandleTimer by kind. The two
    // change timers are not known to that hook and are matched below by their ids.
    if (HandleInputTimer(event))
        return;
    if (event->timerId() == m_changeTimer.timerId()) {
        RunTreeGuarded([&] { DoChange(m_lastChangedNode); });
        return;
    }
    if (event->timerId() == m_structureChangeTimer.timerId()) {
        RunTreeGuarded([&] { DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason); });
        return;
    }
    if (event->timerId() == m_searchTimer.timerId()) {
        m_searchTimer.stop();
        m_searchBuffer.clear();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

// ===========================================================================
// Window messages and keyboard
//
// Qt's events arrive in the handlers below and are turned into the tree's
// message operations: the key table, incremental search, the wheel and the
// scroll bars, focus changes, the timers and the window's scale.

namespace {

// Virtual key codes of the key table.
enum : uint16_t {
    // Letters and digits need no entries because Qt's codes for them fall in the same number
    // space: VkA is 65, as is Qt::Key_A. The last value, 0xFE, lies above 32 so that it passes the
    // character test at the end of HandleKeyDown.
    VkBack = 8, VkTab = 9, VkReturn = 13, VkEscape = 27, VkSpace = 32, VkPrior = 33, VkNext = 34, VkEnd = 35,
    VkHome = 36, VkLeft = 37, VkUp = 38, VkRight = 39, VkDown = 40, VkA = 65, VkApps = 93, VkMultiply = 106,
    VkAdd = 107, VkSubtract = 109, VkDivide = 111, VkF1 = 112,
    // A character key without a code of its own.
    VkOtherCharacter = 0xFE
};

// Maps a Qt key to the code that HandleKeyDown switches on. Named keys come first, then letters,
// digits and function keys by arithmetic, and finally whatever yields printable text. A result of
// 0 means that the key neither has an entry nor types anything.
uint16_t KeyCodeOf(const QKeyEvent &event)
{
    const int key = event.key();
    switch (key) {
    case Qt::Key_Backspace: return VkBack;
    // Qt reports Shift+Tab as Key_Backtab. Both become one code, and the direction is read later
    // from the Shift modifier.
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VkTab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VkReturn;
    case Qt::Key_Escape: return VkEscape;
    case Qt::Key_Space: return VkSpace;
    case Qt::Key_PageUp: return VkPrior;
    case Qt::Key_PageDown: return VkNext;
    case Qt::Key_End: return VkEnd;
    case Qt::Key_Home: return VkHome;
    case Qt::Key_Left: return VkLeft;
    case Qt::Key_Up: return VkUp;
    case Qt::Key_Right: return VkRight;
    case Qt::Key_Down: return VkDown;
    case Qt::Key_Menu: return VkApps;
    // A key that produces one of these signs counts as the keypad key.
    case Qt::Key_Asterisk: return VkMultiply;
    case Qt::Key_Plus: return VkAdd;
    case Qt::Key_Minus: return VkSubtract;
    case Qt::Key_Slash: return VkDivide;
    case Qt::Key_F1: return VkF1;
    default: break;
    }
    // These Qt values are the ASCII codes of the capital letters and digits, so they pass
    // unchanged, and the case typed has no influence on the code.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return uint16_t(key);
    // Function keys are consecutive in both numberings: F5 is four after F1 and becomes 112 + 4 =
    // 116.
    if (key >= Qt::Key_F2 && key <= Qt::Key_F24)
        return uint16_t(VkF1 + (key - Qt::Key_F1));
    // Text starting with a control character, such as that of a Ctrl combination, counts as no
    // character. The resulting 0 is rejected by the search test in HandleKeyDown.
    const QString text = event.text();
    return (text.isEmpty() || text.at(0) < QChar(32)) ? 0 : VkOtherCharacter;
}

} // namespace

// Returns a reference to one handler shared by all trees, so a caller installs its own by
// assigning to the result. It is empty until then, which is why the F1 branch tests it before the
// call.
std::function<void(int helpContext)> &TreeHelpHandler()
{
    static std::function<void(int)> handler;
    return handler;
}

// Meant to run once per tree: the connections are made to lambdas, so a second call would add a
// second set and every page step or slider release would be handled twice. The viewport is the
// context object, which ends the connections when it is destroyed.
void TBaseBranchlyTree::SetUpInput()
{
    viewport()->setAcceptDrops(true);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    // Page steps of the horizontal bar leave out the fixed columns; the thumb
    // drag is a tracking state of its own.
    QObject::connect(horizontalScrollBar(), &QAbstractSlider::actionTriggered, viewport(), [this](int action) {
        if (action != QAbstractSlider::SliderPageStepAdd && action != QAbstractSlider::SliderPageStepSub)
            return;
        // With a client width of 500 and fixed columns of 120 a page is 380, so the scrolled part
        // moves by what is really visible of it. The lower bound of 1 keeps the bar moving when
        // fixed columns fill the window.
        const int fixedWidth = m_header && m_header->UseColumns() ? m_header->Columns().GetVisibleFixedWidth() : 0;
        const int page = std::max(1, GetClientWidth() - fixedWidth);
        QScrollBar *bar = horizontalScrollBar();
        // Qt emits actionTriggered after it has moved the slider position but before value()
        // changes. Starting from value() therefore replaces Qt's own page step instead of adding
        // to it.
        bar->setSliderPosition(bar->value() + (action == QAbstractSlider::SliderPageStepAdd ? page : -page));
    });
    for (QScrollBar *bar : {horizontalScrollBar(), verticalScrollBar()}) {
        QObject::connect(bar, &QAbstractSlider::sliderPressed, viewport(),
                         [this] { DoStateChange({tsThumbTracking}); });
        QObject::connect(bar, &QAbstractSlider::sliderReleased, viewport(), [this] {
            RunTreeGuarded([&] {
                // The tracking state is left before the bars are updated, so that the update no
                // longer runs as part of a thumb drag.
                DoStateChange({}, {tsThumbTracking});
                UpdateScrollBars(true);
            });
        });
    }
}

// Milliseconds for measuring pauses between search characters. The steady clock does not jump when
// the system time is set, and its zero point is arbitrary, so the result is useful only for
// differences. InputClock, when set, replaces it.
int64_t TBaseBranchlyTree::InputNow() const
{
    if (InputClock)
        return InputClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TBaseBranchlyTree::HandleInputEvent(QEvent *event)
{
    // With WantTabs the Tab key reaches the key table instead of moving the
    // focus to the next control.
    if (event->type() == QEvent::KeyPress && m_wantTabs) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Combinations with Ctrl or Alt are left to the normal route, so they can still serve as
        // shortcuts. Shift is allowed because it selects the backward direction.
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
            !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            keyPressEvent(key);
            return true;
        }
    }
    return false;
}

// Translates a Qt timer id into the tree's own timer constant. A stopped timer has the id 0, which
// a delivered event does not carry, so an idle timer cannot match by accident. Returning false
// leaves the event to timerEvent.
bool TBaseBranchlyTree::HandleInputTimer(QTimerEvent *event)
{
    const int id = event->timerId();
    int which = 0;
    if (id == m_expandTimer.timerId())
        which = ExpandTimer;
    else if (id == m_scrollTimer.timerId())
        which = ScrollTimer;
    else if (id == m_searchTimer.timerId())
        which = SearchTimer;
    if (which == 0)
        return false;
    RunTreeGuarded([&] { HandleTimer(which); });
    return true;
}

// Stopping an idle timer has no effect, so callers need not check first. Unknown ids are ignored.
void TBaseBranchlyTree::StopTimer(int id)
{
    switch (id) {
    case ExpandTimer: m_expandTimer.stop(); break;
    case ScrollTimer: m_scrollTimer.stop(); break;
    case ChangeTimer: m_changeTimer.stop(); break;
    case StructureChangeTimer: m_structureChangeTimer.stop(); break;
    case SearchTimer: m_searchTimer.stop(); break;
    default: break;
    }
}

void TBaseBranchlyTree::HandleTimer(int id)
{
    switch (id) {
    case ExpandTimer:
        // Qt timers repeat, so this one is stopped before the work to make the expansion happen
        // once per start.
        m_expandTimer.stop();
        DoDragExpand();
        break;
    case ScrollTimer:
        // The first tick ends the waiting phase: the timer is restarted with the repeat interval,
        // and the state moves from pending to scrolling. Later ticks skip this block. The scroll
        // step after it runs on the first tick too.
        if (HasState(tsScrollPending)) {
            CancelHint();
            m_scrollTimer.start(TimerInterval(m_autoScrollInterval), this);
            DoStateChange({tsScrolling}, {tsScrollPending});
        }
        DoTimerScroll();
        break;
    case ChangeTimer:
        DoChange(m_lastChangedNode);
        break;
    case StructureChangeTimer:
        DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
        break;
    case SearchTimer:
        EndIncrementalSearch();
        break;
    default:
        break;
    }
}

// Forgets both the typed text and the last hit, so the next character starts a fresh search. Focus
// and selection stay where the search left them.
void TBaseBranchlyTree::EndIncrementalSearch()
{
    DoStateChange({}, {tsIncrementalSearching});
    m_searchTimer.stop();
    m_searchBuffer.clear();
    m_lastSearchNode = nullptr;
}

// Without columns there is nothing to forbid, so any index is accepted. With columns, an index
// that yields no column is refused like a hidden one.
bool TBaseBranchlyTree::ColumnAllowsFocus(TColumnIndex column) const
{
    if (!m_header->UseColumns())
        return true;
    const TBranchlyTreeColumn *col = m_header->Columns().Items(column);
    return col && col->Options.contains(coVisible) && col->Options.contains(coAllowFocus);
}

// The horizontal step for Ctrl+Left/Right and the wheel. Fixed columns do not scroll and are left
// out: a fixed column of 100 beside two of 80 and 121 gives 201 / 2 = 100. With no scrollable
// column the indent serves as the step.
int TBaseBranchlyTree::AverageColumnWidth() const
{
    if (!m_header->UseColumns())
        return int(m_indent);
    const TBranchlyTreeColumns &columns = m_header->Columns();
    int sum = 0, count = 0;
    for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0; c = columns.GetNextVisibleColumn(c)) {
        const TBranchlyTreeColumn *col = columns.Items(c);
        if (col->Options.contains(coFixed))
            continue;
        sum += col->Width;
        ++count;
    }
    return count > 0 ? sum / count : int(m_indent);
}

void TBaseBranchlyTree::keyPressEvent(QKeyEvent *event)
{
    bool handled = false;
    RunTreeGuarded([&] {
        // Backspace is given a uniform text, since HandleIncrementalSearch recognises it by
        // comparing with exactly this character.
        const QString text = event->key() == Qt::Key_Backspace ? QStringLiteral("\b") : event->text();
        handled = HandleKeyDown(KeyCodeOf(*event), ShiftOf(event->modifiers()), text);
    });
    // A key the table did not use is marked as ignored, which lets Qt offer it to the parent
    // widget, for instance Escape to a dialog.
    event->setAccepted(handled);
}

void TBaseBranchlyTree::keyReleaseEvent(QKeyEvent *event)
{
    // While a key is held, Qt may send release and press pairs. Treating such a release as real
    // would finish a pending Space check while the key is still down.
    if (event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    RunTreeGuarded([&] { HandleKeyUp(KeyCodeOf(*event), ShiftOf(event->modifiers())); });
    event->ignore();
}

void TBaseBranchlyTree::inputMethodEvent(QInputMethodEvent *event)
{
    const QString commit = event->commitString();
    // An empty commit string belongs to a composition still in progress. Committed text goes
    // straight to the search and does not pass through the key table.
    if (!commit.isEmpty() && m_incrementalSearch != isNone) {
        RunTreeGuarded([&] {
            for (qsizetype i = 0; i < commit.size(); ++i) {
                // A surrogate pair is handed over as one character. Splitting it would make the
                // search compare half a character. The loop then skips the second half through the
                // adjustment of i.
                const qsizetype length = (commit.at(i).isHighSurrogate() && i + 1 < commit.size()) ? 2 : 1;
                HandleIncrementalSearch(commit.mid(i, length));
                i += length - 1;
            }
        });
    }
    event->accept();
}

// The key table. A branch either performs its action and sets handled, or marks the key as a
// search character. The search itself runs at the end, after the switch, when a search is pending.
// The result decides whether Qt passes the key on to the parent.
bool TBaseBranchlyTree::HandleKeyDown(uint16_t charCode, TShiftState shift, const QString &text)
{
    // A false result from DoKeyAction means the key was dealt with there, so it is reported as
    // handled and nothing else in the table runs.
    if (!DoKeyAction(charCode, shift))
        return true;
    bool handled = false;
    bool searchCharacter = false;
    // Space checks a node in two halves, press and release. Any other key in between abandons the
    // check, with the same false that HandleKeyUp passes when the focus has left the check node.
    if (HasState(tsKeyCheckPending) && charCode != VkSpace) {
        DoStateChange({}, {tsKeyCheckPending});
        ReleasePendingCheck(false);
    }
    const TBTSelectionOptions sel = m_options->SelectionOptions();
    const TBTMiscOptions misc = m_options->MiscOptions();
    const bool ctrl = shift.testFlag(Qt::ControlModifier);
    const bool shiftKey = shift.testFlag(Qt::ShiftModifier);
    const bool alt = shift.testFlag(Qt::AltModifier);
    const bool noModifier = !ctrl && !shiftKey && !alt;
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // Mirrors horizontal movement in a right-to-left layout.
    const int f = rightToLeft ? -1 : 1;
    const bool useColumns = m_header->UseColumns();
    TBranchlyTreeColumns &columns = m_header->Columns();
    const bool searching = HasState(tsIncrementalSearching);
    const auto focus = [&](PBranchlyNode node) {
        if (node)
            SetFocusedNode(node);
    };

    switch (charCode) {
    case VkBack:
    case VkTab:
    case VkPrior:
    case VkNext:
    case VkEnd:
    case VkHome:
    case VkLeft:
    case VkUp:
    case VkRight:
    case VkDown: {
        // An empty tree leaves handled at false, so navigation keys can reach the parent.
        if (m_root->ChildCount == 0)
            break;
        // The navigation keys share one frame: what the selection needs is recorded first, the
        // inner switch moves the focus or scrolls, and the code after it brings selection and
        // anchor into line with the new focus.
        handled = true;
        const bool multi = sel.contains(toMultiSelect);
        const bool extendSelection = shiftKey && multi;
        // These keys can jump over many rows, so the whole stretch has to be selected. Up and Down
        // move by one row, for which adding the new focus node is enough.
        bool addRange =
            extendSelection && (charCode == VkPrior || charCode == VkNext || charCode == VkEnd || charCode == VkHome);
        // Taken before anything moves, because afterwards the old selection count is gone, and
        // several formerly selected rows may need repainting.
        const bool repaint = addRange || m_selectionCount > 1;
        // The old selection survives only in a multi-select tree with a modifier held. Ctrl+Down
        // keeps it there, unless toGridExtensions is set, while Shift+Down keeps it in both cases.
        // Backspace and Tab drop it even with a modifier.
        const bool clearFirst = noModifier || (misc.contains(toGridExtensions) && !shiftKey) || !multi ||
                                charCode == VkBack || charCode == VkTab;
        // Two records of the same node: oldFocus shows later whether the focus moved, while
        // lastFocused may fall back to the first visible node so that a modified key has a
        // starting point for a range.
        const PBranchlyNode oldFocus = m_focusedNode;
        PBranchlyNode lastFocused = m_focusedNode;
        if (!lastFocused && !noModifier)
            lastFocused = GetFirstVisible();
        // Extending needs a fixed end. Without one, the first selected node is used, or the first
        // node of the tree when nothing is selected.
        if (!m_rangeAnchor)
            m_rangeAnchor = m_selectionCount > 0 ? GetFirstSelected() : GetFirst();

        switch (charCode) {
        case VkBack:
            // During a search Backspace edits the search text instead of going to the parent. The
            // pending state makes the end of this method pass the character on.
            if (searching)
                DoStateChange({tsIncrementalSearchPending});
            else if (m_focusedNode && m_focusedNode->Parent != m_root)
                focus(m_focusedNode->Parent);
            break;
        case VkTab:
            if (sel.contains(toExtendedFocus) && useColumns) {
                const bool back = shiftKey;
                PBranchlyNode node = m_focusedNode ? m_focusedNode : GetFirstVisible();
                TColumnIndex column = m_focusedColumn;
                // Without a valid focused column the walk begins at the edge column of the current
                // row; otherwise it begins at the neighbour of the focused one.
                bool first = !columns.IsValidColumn(column);
                while (node) {
                    if (first) {
                        column = back ? columns.GetLastVisibleColumn(true) : columns.GetFirstVisibleColumn(true);
                        first = false;
                    } else {
                        column = back ? columns.GetPreviousVisibleColumn(column, true)
                                      : columns.GetNextVisibleColumn(column, true);
                    }
                    // The row is used up, so the walk continues in the next or previous row. With
                    // focusable columns 0, 1 and 2, Tab on column 2 leads to column 0 of the row
                    // below. No further row, or no focusable column, ends it with the focus
                    // unchanged.
                    if (column < 0) {
                        node = back ? GetPreviousVisible(node) : GetNextVisible(node);
                        if (!node)
                            break;
                        column = back ? columns.GetLastVisibleColumn(true) : columns.GetFirstVisibleColumn(true);
                        if (column < 0)
                            break;
                    }
                    // A refused cell does not end the walk; the loop goes on to the one after it.
                    if (DoFocusChanging(m_focusedNode, node, m_focusedColumn, column)) {
                        SetFocusedNodeAndColumn(node, column);
                        break;
                    }
                }
            }
            break;
        case VkPrior:
        case VkNext: {
            const bool up = charCode == VkPrior;
            // Offsets grow towards the start of the content, so moving up or back adds and moving
            // down subtracts.
            const int sign = up ? 1 : -1;
            // With modifiers, Ctrl+Shift scrolls sideways by a page, Shift+Alt moves the focused
            // column by a page, and Ctrl scrolls vertically without moving the focus. Otherwise
            // the focus moves by a page of rows.
            if (shiftKey && ctrl) {
                SetOffsetX(m_offsetX + sign * GetClientWidth());
            } else if (shiftKey && alt && !ctrl) {
                if (!useColumns)
                    break;
                TColumnIndex column =
                    columns.IsValidColumn(m_focusedColumn) ? m_focusedColumn : columns.GetFirstVisibleColumn();
                // Fixed columns take up room on every page, so counting starts with them. With a
                // client width of 400, fixed columns of 100 and following columns of 120 each, the
                // sums are 220, 340 and 460, and the focus moves two columns.
                int sum = columns.GetVisibleFixedWidth();
                for (;;) {
                    const TColumnIndex next = up ? columns.GetPreviousVisibleColumn(column)
                                                 : columns.GetNextVisibleColumn(column);
                    if (next < 0 || columns.Items(next)->Options.contains(coFixed))
                        break;
                    sum += columns.Items(next)->Width;
                    if (sum >= GetClientWidth())
                        break;
                    column = next;
                }
                if (column >= 0 && column != m_focusedColumn)
                    SetFocusedColumn(column);
            } else if (ctrl) {
                SetOffsetY(m_offsetY + sign * GetClientHeight());
            } else {
                PBranchlyNode node = m_focusedNode;
                if (!node) {
                    node = up ? GetFirstVisible() : GetLastVisible();
                } else {
                    const int clientHeight = GetClientHeight();
                    int sum = 0;
                    // Adds up real row heights, since rows may differ. With a client height of 100
                    // and rows of 25 the sum stops at 75, because 75 + 25 is not less than 100, so
                    // the focus moves three rows.
                    for (PBranchlyNode next = up ? GetPreviousVisible(node) : GetNextVisible(node);
                         next && sum + int(next->NodeHeight) < clientHeight;
                         next = up ? GetPreviousVisible(node) : GetNextVisible(node)) {
                        sum += next->NodeHeight;
                        node = next;
                    }
                }
                focus(node);
            }
            break;
        }
        case VkHome:
        case VkEnd: {
            const bool toEnd = (charCode == VkEnd) != rightToLeft;
            PBranchlyNode node = toEnd ? GetLastVisible() : GetFirstVisible();
            TColumnIndex column = NoColumn;
            if (useColumns) {
                // InvalidColumn stands for "no column accepted the focus" and is kept apart from
                // NoColumn, which is the regular value of a tree without columns. If every column
                // refuses, the key leaves the focus alone.
                column = InvalidColumn;
                for (TColumnIndex c = toEnd ? columns.GetLastVisibleColumn() : columns.GetFirstVisibleColumn(); c >= 0;
                     c = toEnd ? columns.GetPreviousVisibleColumn(c) : columns.GetNextVisibleColumn(c))
                    if (DoFocusChanging(m_focusedNode, node, m_focusedColumn, c)) {
                        column = c;
                        break;
                    }
                if (column == InvalidColumn)
                    break;
            }
            const bool grid = misc.contains(toGridExtensions);
            // Exactly Ctrl, without grid behaviour, scrolls to the end row and leaves the focus
            // where it is.
            if (!grid && shift == TShiftState(Qt::ControlModifier)) {
                ScrollIntoView(node, sel.contains(toCenterScrollIntoView));
                // The clamping of the offset turns the smallest value into the far end.
                SetOffsetX((charCode == VkHome && !rightToLeft) ? 0 : -(std::max(m_rangeX, 0) + GetClientWidth()));
            } else {
                // In grid mode plain Home and End move within the row, and Ctrl is needed to
                // change the row as well. Without grid mode the row changes directly.
                if (!grid || ctrl)
                    focus(node);
                if (grid && !sel.contains(toFullRowSelect) && column != m_focusedColumn)
                    SetFocusedColumn(column);
            }
            break;
        }
        case VkLeft:
        case VkRight: {
            const bool left = charCode == VkLeft;
            if (ctrl) {
                SetOffsetX(m_offsetX + (left ? 1 : -1) * f * AverageColumnWidth());
                break;
            }
            // In cell navigation Left and Right move between columns and do not expand or collapse
            // nodes. Columns that refuse the focus are skipped.
            if (sel.contains(toExtendedFocus) && misc.contains(toGridExtensions)) {
                for (TColumnIndex c = left ? columns.GetPreviousVisibleColumn(m_focusedColumn, true)
                                           : columns.GetNextVisibleColumn(m_focusedColumn, true);
                     c >= 0; c = left ? columns.GetPreviousVisibleColumn(c, true) : columns.GetNextVisibleColumn(c, true))
                    if (DoFocusChanging(m_focusedNode, m_focusedNode, m_focusedColumn, c)) {
                        SetFocusedColumn(c);
                        break;
                    }
                break;
            }
            PBranchlyNode node = m_focusedNode;
            if (!node) {
                focus(GetFirstVisible());
                break;
            }
            // Left first collapses an expanded node and goes to the parent on the next press. With
            // a modifier held it goes to the parent at once.
            if (left) {
                if (node->Has(nsExpanded) && node->Has(nsHasChildren) && noModifier) {
                    ToggleNode(node);
                } else if (node->Parent != m_root) {
                    if (extendSelection) {
                        // Earlier siblings lie between this node and its parent, so the whole
                        // stretch must be selected. For a first child the parent is the row above;
                        // if that still lies behind the anchor, the selection is shrinking and the
                        // node being left is taken out.
                        if (node->Index != 0)
                            addRange = true;
                        else if (m_rangeAnchor && CompareNodePositions(node->Parent, m_rangeAnchor) > 0)
                            RemoveFromSelection(node);
                    }
                    focus(node->Parent);
                }
            } else {
                if (!node->Has(nsExpanded) && node->Has(nsHasChildren) && noModifier) {
                    ToggleNode(node);
                } else if (PBranchlyNode child = GetFirstVisibleChild(node)) {
                    // The mirror case of going to the parent: a child that still lies before the
                    // anchor means the move is towards the anchor, so the selection shrinks.
                    if (extendSelection && m_rangeAnchor && CompareNodePositions(child, m_rangeAnchor) < 0)
                        RemoveFromSelection(node);
                    focus(child);
                }
            }
            break;
        }
        case VkUp:
        case VkDown: {
            const bool up = charCode == VkUp;
            if (ctrl) {
                SetOffsetY(m_offsetY + (up ? 1 : -1) * int(m_defaultNodeHeight));
                break;
            }
            // Without a focused node, Down enters the tree at the top and Up at the bottom.
            PBranchlyNode node = m_focusedNode ? (up ? GetPreviousVisible(m_focusedNode) : GetNextVisible(m_focusedNode))
                                               : (up ? GetLastVisible() : GetFirstVisible());
            if (node) {
                if (extendSelection && lastFocused && m_rangeAnchor && m_focusedNode) {
                    // Moving back towards the anchor deselects the row being left. With the anchor
                    // on row 3 and the focus on row 5, Shift+Up removes row 5 and focuses row 4.
                    // Once the focus is on the anchor the comparison gives 0, and further presses
                    // extend the selection upwards.
                    const int order = CompareNodePositions(lastFocused, m_rangeAnchor);
                    if (up ? order > 0 : order < 0)
                        RemoveFromSelection(m_focusedNode);
                }
                // Set before the node takes the focus, so that the focus change already carries a
                // valid column.
                if (!columns.IsValidColumn(m_focusedColumn))
                    m_focusedColumn = m_header->MainColumn();
                focus(node);
            } else if (m_focusedNode) {
                InvalidateNode(m_focusedNode);
            }
            break;
        }
        default:
            break;
        }

        bool cleared = false;
        // When the focus did not move and a single node is selected, clearing would just remove
        // and restore the same kind of selection, so it is skipped.
        if (clearFirst && !(m_focusedNode == oldFocus && m_selectionCount == 1)) {
            ClearSelection();
            cleared = true;
        }
        // A plain move starts a new anchor. Moves with a modifier keep the old one, so repeated
        // Shift presses all extend from the same node.
        if (noModifier) {
            m_rangeAnchor = m_focusedNode;
            m_anchorLevel = m_focusedNode ? int(GetNodeLevel(m_focusedNode)) : -1;
        }
        if (m_focusedNode) {
            if (addRange && lastFocused)
                ToggleSelection(lastFocused, m_focusedNode);
            // After a clear the focused node must be added again even if it did not change, or the
            // tree would be left without a selected node.
            if (m_focusedNode != oldFocus || cleared)
                AddToSelection(m_focusedNode);
        }
        if (repaint || addRange)
            Invalidate();
        break;
    }
    case VkEscape:
        // Escape is used up only when it ends a selection rectangle. Otherwise it stays unhandled.
        if (HasState(tsDrawSelPending) || HasState(tsDrawSelecting)) {
            DoStateChange({}, {tsDrawSelPending, tsDrawSelecting});
            Invalidate();
            handled = true;
        }
        break;
    case VkSpace:
        // Space belongs to the check box if the focused node has one, and to the search otherwise.
        // It counts as handled even when a check is already pending or the node is disabled, so a
        // held key does not start a second check.
        if (misc.contains(toCheckSupport) && m_focusedNode && m_focusedNode->CheckType != ctNone) {
            handled = true;
            if (!HasState(tsKeyCheckPending) && !HasState(tsMouseCheckPending) && !m_focusedNode->Has(nsDisabled)) {
                TCheckState next = NextCheckStateFor(m_focusedNode);
                if (DoChecking(m_focusedNode, next)) {
                    // Here the box is just shown as pressed with its coming state. HandleKeyUp
                    // completes the change when Space is released.
                    DoStateChange({tsKeyCheckPending});
                    SetPendingCheckPressed(m_focusedNode, next);
                }
            }
        } else {
            searchCharacter = true;
        }
        break;
    case VkA:
        // Ctrl together with Alt is excluded because AltGr arrives in that form on some platforms
        // and may be typing a character.
        if (ctrl && !alt) {
            SelectAll(true);
            handled = true;
        } else {
            searchCharacter = true;
        }
        break;
    case VkApps:
        if (m_focusedNode) {
            const TBTRect text = GetDisplayRect(m_focusedNode, m_focusedColumn, true);
            const TBTRect row = GetDisplayRect(m_focusedNode, m_focusedColumn, false);
            int limit = GetClientWidth();
            if (useColumns && columns.Items(m_focusedColumn))
                limit = std::min(limit, columns.Items(m_focusedColumn)->Width);
            // Places the menu in the middle of the text but not beyond the column or window. Text
            // starting at 40 with a width of 100 gives 90; a limit of 70 brings it down to 70.
            const int x = std::min(text.Left + DoGetNodeWidth(m_focusedNode, m_focusedColumn) / 2, limit);
            DoPopupMenu(m_focusedNode, m_focusedColumn, QPoint(x, (row.Top + row.Bottom) / 2));
        } else {
            DoPopupMenu(nullptr, NoColumn, QPoint(-1, -1));
        }
        // The state is read as the sign that a menu was really opened, then removed at once so
        // that it does not carry over to the next key.
        handled = HasState(tsPopupMenuShown);
        DoStateChange({}, {tsPopupMenuShown});
        break;
    case VkMultiply:
        // While a search is running, the sign is taken as typed text. The same rule applies to
        // plus, minus and slash.
        if (searching) {
            searchCharacter = true;
        } else {
            FullExpand(m_focusedNode);
            handled = true;
        }
        break;
    case VkAdd:
    case VkSubtract: {
        if (searching) {
            searchCharacter = true;
            break;
        }
        handled = true;
        const bool add = charCode == VkAdd;
        if (ctrl) {
            // Ctrl+Shift expands or collapses the whole tree unless toReverseFullExpandHotKey is
            // set. With that option, and for Ctrl without Shift, plus fits the column widths and
            // minus restores them.
            if (shiftKey && !misc.contains(toReverseFullExpandHotKey)) {
                if (add)
                    FullExpand();
                else
                    FullCollapse();
            } else if (add) {
                HeaderAutoFitColumns();
            } else {
                HeaderRestoreColumns();
            }
        } else if (m_focusedNode && m_focusedNode->Has(nsHasChildren) && m_focusedNode->Has(nsExpanded) != add) {
            // Reached only when the state differs from the wanted one, so plus does not collapse
            // an expanded node and minus does not expand a collapsed one.
            ToggleNode(m_focusedNode);
        }
        break;
    }
    case VkDivide:
        if (searching) {
            searchCharacter = true;
        } else {
            FullCollapse(m_focusedNode);
            handled = true;
        }
        break;
    case VkF1:
        if (OnGetHelpContext) {
            int context = 0;
            const TColumnIndex column = m_focusedColumn >= 0 ? m_focusedColumn : 0;
            // Asks for the focused node first and then for its ancestors until a handler call
            // supplies a context other than 0, so a node can inherit the help of its parent.
            for (PBranchlyNode run = m_focusedNode; run && run != m_root && context == 0; run = run->Parent)
                OnGetHelpContext(this, run, column, context);
            // Falls back to the HelpContext of this tree and then of trees further up the widget
            // chain. The first value other than 0 wins.
            for (QWidget *w = this; w && context == 0; w = w->parentWidget())
                if (auto *tree = dynamic_cast<TBaseBranchlyTree *>(w))
                    context = tree->HelpContext;
            if (context != 0 && TreeHelpHandler()) {
                TreeHelpHandler()(context);
                handled = true;
            }
        }
        break;
    default:
        searchCharacter = true;
        break;
    }
    // Ctrl and Alt must be both up or both down: one alone is a shortcut, both together may be
    // AltGr. Codes below 32 include the 0 of keys without text; Backspace is one of them and
    // therefore sets the pending state in its own branch.
    if (searchCharacter && !(ctrl != alt) && charCode >= 32)
        DoStateChange({tsIncrementalSearchPending});

    // The character of the key, as the character message would bring it.
    if (HasState(tsIncrementalSearchPending)) {
        // The state is dropped before the text is examined, so a key without text, such as F5,
        // cannot leave a search pending for the next key.
        DoStateChange({}, {tsIncrementalSearchPending});
        if (!text.isEmpty() && m_incrementalSearch != isNone) {
            HandleIncrementalSearch(text);
            handled = true;
        }
    }
    return handled;
}

void TBaseBranchlyTree::HandleKeyUp(uint16_t charCode, TShiftState)
{
    // When the focus arrives by Tab, the press went to the previous control and just the release
    // reaches the tree. This is the moment to give it a focused node.
    if (charCode == VkTab)
        EnsureNodeFocused();
    if (charCode == VkSpace && HasState(tsKeyCheckPending)) {
        DoStateChange({}, {tsKeyCheckPending});
        // The check takes effect only if the focus is still on the node where Space was pressed; a
        // null check node also counts as a miss.
        ReleasePendingCheck(m_checkNode && m_checkNode == m_focusedNode);
    }
}

// Steps within the set of nodes that the search mode covers. SearchFirst must use the same set,
// because the loop in HandleIncrementalSearch alternates between the two and relies on meeting its
// starting node again.
PBranchlyNode TBaseBranchlyTree::SearchStep(PBranchlyNode node, bool forward)
{
    switch (m_incrementalSearch) {
    case isInitializedOnly:
        return forward ? GetNextNoInit(node, false) : GetPreviousNoInit(node, false);
    case isVisibleOnly:
        return forward ? GetNextVisible(node) : GetPreviousVisible(node);
    default:
        return forward ? GetNext(node) : GetPrevious(node);
    }
}

PBranchlyNode TBaseBranchlyTree::SearchFirst(bool forward)
{
    switch (m_incrementalSearch) {
    case isInitializedOnly:
        return forward ? GetFirstNoInit(false) : GetLastNoInit();
    case isVisibleOnly:
        return forward ? GetFirstVisible() : GetLastVisible();
    default:
        return forward ? GetFirst() : GetLast();
    }
}

// Takes one character, works out the text to look for and the node to begin with, then walks the
// nodes in a circle until DoIncrementalSearch returns 0, which means a match. Buffer, last hit and
// timer carry the search over to the next call.
void TBaseBranchlyTree::HandleIncrementalSearch(const QString &character)
{
    StopTimer(SearchTimer);
    if (m_incrementalSearch == isNone || character.isEmpty())
        return;
    // A pause longer than the timeout ended the search even when the timer
    // could not fire in between.
    if (HasState(tsIncrementalSearching) && InputNow() - m_lastSearchTime >= int64_t(m_incrementalSearchTimeout))
        EndIncrementalSearch();
    DoStateChange({tsIncrementalSearching});
    m_lastSearchTime = InputNow();
    const bool backspace = character == QLatin1String("\b");
    const auto restartTimer = [&] {
        m_searchTimer.start(TimerInterval(m_incrementalSearchTimeout), this);
    };
    // Nothing is left to delete, but the key still counts as activity and keeps the search alive.
    if (backspace && m_searchBuffer.isEmpty()) {
        restartTimer();
        return;
    }
    // With any other start setting this remains null, and the walk begins at the first node in the
    // search direction.
    PBranchlyNode start = nullptr;
    if (m_incrementalSearchStart == ssLastHit)
        start = m_lastSearchNode;
    else if (m_incrementalSearchStart == ssFocusedNode)
        start = m_focusedNode;
    // A start node outside the searched set would not be met by SearchStep, and since it also
    // marks the end of the circle, the loop would not stop. Such a node is therefore dropped, here
    // and in the visible-only case.
    if (start && m_incrementalSearch == isInitializedOnly && !start->Has(nsInitialized))
        start = nullptr;
    if (start && m_incrementalSearch == isVisibleOnly && (!FullyVisible(start) || IsEffectivelyFiltered(start)))
        start = nullptr;
    const PBranchlyNode stop = start;
    bool forward = m_incrementalSearchDirection == sdForward;
    if (backspace)
        forward = !forward;
    bool cycle = false;
    // Typing the same character again can mean the next match rather than a doubled letter. After
    // "a", another "a" looks for "aa" only if the start node matches that; otherwise the text
    // stays "a" and the search moves on. Case is ignored in this comparison.
    if (!backspace && m_searchBuffer.size() == 1 && m_searchBuffer.toUpper() == character.toUpper())
        cycle = !(start && DoIncrementalSearch(start, m_searchBuffer + character) == 0);
    QString text;
    if (cycle) {
        text = m_searchBuffer;
    } else if (backspace) {
        // The buffer is shortened at once, so the deletion holds even if the shorter text finds no
        // node.
        m_searchBuffer.chop(1);
        text = m_searchBuffer;
    } else {
        text = m_searchBuffer + character;
    }
    // A longer text may still fit the current node, so that node is tried first: after "b" has
    // found "Berlin", typing "e" stays there. The first character, cycling and Backspace start at
    // the neighbour instead.
    const bool beginAtStart = !m_searchBuffer.isEmpty() && !cycle && !backspace;
    PBranchlyNode run = nullptr;
    if (beginAtStart && start)
        run = start;
    else if (start)
        run = SearchStep(start, forward);
    if (!run)
        run = SearchFirst(forward);
    PBranchlyNode match = nullptr, lastTried = nullptr;
    bool firstStep = true;
    while (run) {
        // Back at the start, the circle is complete. The exception for the first step is needed
        // because the start node itself is the first one tried when the text was extended.
        if (run == stop && !(firstStep && beginAtStart))
            break;
        firstStep = false;
        lastTried = run;
        if (DoIncrementalSearch(run, text) == 0) {
            match = run;
            break;
        }
        run = SearchStep(run, forward);
        if (!run) {
            // Without a start node the walk began at the edge of the tree, so reaching the other
            // edge means that all nodes were tried. Otherwise it wraps round and ends at the start
            // node.
            if (!stop)
                break;
            run = SearchFirst(forward);
        }
    }
    if (match) {
        ClearSelection();
        // The new text is stored only on a match. If "ab" was found and "abx" is not, the buffer
        // remains "ab" and the next character is appended to that.
        m_searchBuffer = text;
        m_lastSearchNode = match;
        SetFocusedNode(match);
        AddToSelection(match);
    } else if (!lastTried || DoIncrementalSearch(lastTried, text) != 0) {
        QApplication::beep();
    }
    restartTimer();
}

void TBaseBranchlyTree::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    RunTreeGuarded([&] {
        // Qt counts 120 units per wheel notch, so finer devices give fractions: 30 units are a
        // factor of 0.25. A vertical part takes precedence over a horizontal one in the same
        // event.
        if (delta.y() != 0)
            HandleWheel(delta.y() / 120.0, ShiftOf(event->modifiers()));
        else if (delta.x() != 0)
            HandleWheel(delta.x() / 120.0, ShiftOf(event->modifiers()), true);
    });
    // Accepted even if nothing moved, so that an enclosing scroll area does not start scrolling
    // instead.
    event->accept();
}

void TBaseBranchlyTree::HandleWheel(double wheelFactor, TShiftState shift, bool horizontalWheel)
{
    DoStateChange({tsWheelScrolling});
    // Leaves the wheel state in a destructor, so that it also ends if something below throws.
    struct Leave
    {
        TBaseBranchlyTree *tree;
        ~Leave() { tree->DoStateChange({}, {tsWheelScrolling}); }
    } leave{this};
    const int clientHeight = GetClientHeight();
    const int lines = std::max(1, QApplication::wheelScrollLines());
    const bool ctrl = shift.testFlag(Qt::ControlModifier);
    int amount;
    // When all rows fit into the window there is nothing to scroll vertically, and the plain wheel
    // moves sideways.
    if (horizontalWheel || clientHeight >= m_rangeY || shift.testFlag(Qt::ShiftModifier)) {
        const int direction = layoutDirection() == Qt::RightToLeft ? -1 : 1;
        const int fixedWidth = m_header->UseColumns() ? m_header->Columns().GetVisibleFixedWidth() : 0;
        if (ctrl)
            amount = int((GetClientWidth() - fixedWidth) * wheelFactor);
        else
            amount = int(lines * AverageColumnWidth() * wheelFactor);
        SetOffsetX(m_offsetX + direction * amount);
    } else {
        // Ctrl scrolls by a page, otherwise by the system's number of lines. With rows of 25, 3
        // lines and a factor of 1 the offset grows by 75, towards the top; a factor of -0.5 gives
        // -37, as the fraction is cut off.
        if (ctrl)
            amount = int(clientHeight * wheelFactor);
        else
            amount = int(double(m_defaultNodeHeight) * lines * wheelFactor);
        SetOffsetY(m_offsetY + amount);
    }
    // After a movement another node may lie under the mouse, so the area remembered for the hint
    // no longer applies.
    if (amount != 0)
        m_lastHintRect = TBTRect();
}

// Measures the widest row among those currently in view, not in the whole tree, so the result
// changes as the tree scrolls. It adds up per row what stands before the text and the text itself.
int TBaseBranchlyTree::GetMaxRightExtent()
{
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const bool checks = m_options->MiscOptions().contains(toCheckSupport);
    int result = 0;
    int top = 0;
    PBranchlyNode node = GetNodeAt(0, 0, true, top);
    const int bottom = GetClientHeight();
    while (node && top < bottom) {
        // Initialising comes first because the check type and the text width read below depend on
        // it. Measuring can therefore initialise nodes.
        if (!node->Has(nsInitialized))
            InitNode(node);
        // The level counts from 0, and a shown root adds one step: level 2 with an indent of 18
        // gives 54 with toShowRoot and 36 without.
        int right = int((GetNodeLevel(node) + (paintOptions.contains(toShowRoot) ? 1 : 0)) * m_indent);
        if (m_stateImages)
            right += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
        if (m_images)
            right += ListWidth(m_images, m_imagesWidth) + 2;
        if (checks && node->CheckType != ctNone)
            right += Scaled(16) + 2;
        right += DoGetNodeWidth(node, NoColumn) + DoGetNodeExtraWidth(node, NoColumn);
        result = std::max(result, right);
        top += node->NodeHeight;
        node = GetNextVisible(node, true);
    }
    return result + m_margin;
}

void TBaseBranchlyTree::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    RunTreeGuarded([&] {
        // The repaint is skipped only when nothing is selected and toGhostedIfUnfocused is set.
        if (!(m_selectionCount == 0 && m_options->PaintOptions().contains(toGhostedIfUnfocused)))
            Invalidate();
        EnsureNodeSelected();
    });
}

void TBaseBranchlyTree::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    RunTreeGuarded([&] {
        // A menu or another window taking over cancels what the mouse was doing.
        if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
            CancelInputModes();
        // Runs for every reason, including a plain Tab to the next control, whereas the cancelling
        // above is limited to popups and window changes.
        HandleFocusLost();
    });
}

// Ends the modes that depend on having the focus: hint, search, scrolling, held buttons and a drag
// not yet begun. The change timers are left running, so notifications already due are still
// delivered.
void TBaseBranchlyTree::HandleFocusLost()
{
    CancelHint();
    StopTimer(ExpandTimer);
    StopTimer(ScrollTimer);
    StopTimer(SearchTimer);
    m_searchBuffer.clear();
    m_lastSearchNode = nullptr;
    DoStateChange({}, {tsNodeHeightTracking, tsNodeHeightTrackPending, tsIncrementalSearching, tsLeftButtonDown,
                       tsMiddleButtonDown, tsRightButtonDown, tsScrolling, tsScrollPending, tsDragPending});
    // The whole view is repainted if rows are selected or the ghosting option is off. Otherwise
    // just the focused row needs it.
    if (m_selectionCount > 0 || !m_options->PaintOptions().contains(toGhostedIfUnfocused))
        Invalidate();
    else if (m_focusedNode)
        InvalidateNode(m_focusedNode);
}

// Unlike HandleFocusLost, this also ends a selection rectangle and a pending clear, but it neither
// touches the button states nor repaints.
void TBaseBranchlyTree::CancelInputModes()
{
    StopTimer(ExpandTimer);
    StopTimer(ScrollTimer);
    StopTimer(SearchTimer);
    m_searchBuffer.clear();
    m_lastSearchNode = nullptr;
    DoStateChange({}, {tsClearPending, tsDrawSelPending, tsDrawSelecting, tsIncrementalSearching, tsDragPending});
}

void TBaseBranchlyTree::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    RunTreeGuarded([&] {
        switch (event->type()) {
        case QEvent::FontChange:
            // While the tree is loading its properties, a font change must not alter the row
            // height.
            if (!m_loading) {
                AutoScale();
                if (HandleAllocated())
                    Invalidate();
            }
            break;
        case QEvent::PaletteChange:
        case QEvent::EnabledChange:
        case QEvent::LayoutDirectionChange:
            if (!m_loading && HandleAllocated()) {
                Invalidate();
                RedrawFrame();
            }
            break;
        default:
            break;
        }
    });
}

void TBaseBranchlyTree::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    RunTreeGuarded([&] {
        UpdateHeaderRect();
        // The density follows the screen the window is on.
        QWindow *handle = window()->windowHandle();
        // The native window may not exist at the first show, in which case a later show tries
        // again. The flag keeps repeated shows from connecting a second time.
        if (!m_screenHooked && handle) {
            m_screenHooked = true;
            QObject::connect(handle, &QWindow::screenChanged, viewport(), [this](QScreen *screen) {
                if (screen)
                    RunTreeGuarded([&] { ChangeDpi(int(std::lround(screen->logicalDotsPerInchY()))); });
            });
        }
    });
}

// Raises the default row height to fit the font but does not lower it: a text height of 21 turns
// 18 into 21 and leaves 25 as it is. The sample has a capital and a descender, so it covers the
// height of usual text.
void TBaseBranchlyTree::AutoScale()
{
    if (!m_options->AutoOptions().contains(toAutoChangeScale))
        return;
    const int height = QFontMetrics(font()).boundingRect(QStringLiteral("Tg")).height();
    if (height > int(m_defaultNodeHeight))
        SetDefaultNodeHeight(uint32_t(height));
}

// Scales by the fraction m/d: 120/96 turns a row height of 20 into 25. A zero divisor is refused,
// and the row height stays at 1 or more.
void TBaseBranchlyTree::ChangeScale(int m, int d)
{
    if (m == d || d == 0 || !m_options->AutoOptions().contains(toAutoChangeScale))
        return;
    SetDefaultNodeHeight(uint32_t(std::max(1, MulDiv(int(m_defaultNodeHeight), m, d))));
    m_header->SetHeight(MulDiv(m_header->Height(), m, d));
}

void TBaseBranchlyTree::ChangeDpi(int pixelsPerInch)
{
    if (pixelsPerInch <= 0 || pixelsPerInch == m_fontPPI)
        return;
    const double proportion = double(pixelsPerInch) / double(m_fontPPI);
    // This must happen before m_fontPPI takes the new value, because the adjustment multiplies the
    // old density by the proportion. Going from 96 to 144 gives 96 * 1.5 = 144; with the new value
    // already set it would be 216.
    DoAutoAdjustLayout(proportion, proportion);
    m_header->ScaleFontPPI(pixelsPerInch);
    m_fontPPI = pixelsPerInch;
    // Buttons and glyphs are drawn for the new density too.
    m_renderer->SetScale(pixelsPerInch / 96.0);
    Invalidate();
}

void TBaseBranchlyTree::DoAutoAdjustLayout(double xProportion, double yProportion)
{
    // Rounds to the nearest integer, with halves going to the even neighbour in the default
    // rounding mode: 18 * 1.25 = 22.5 becomes 22.
    const auto scale = [](int v, double p) { return int(std::nearbyint(double(v) * p)); };
    // A size at its default follows the scaled default; another one moves
    // by the proportion. Both land on the same value for a whole factor.
    const auto adjust = [&](int value, int designed, double p) {
        // Computing a default size from its design value avoids piling up rounding errors when the
        // density changes several times.
        return value == Scaled(designed) ? ScaleToDpi(designed, int(std::nearbyint(m_fontPPI * p))) : scale(value, p);
    };
    // A validation in progress works with the old heights, so it is interrupted before the first
    // one changes.
    InterruptValidation();
    // Rows move with the density whether their height is the default or not.
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
        // The limits keep a row from vanishing when scaled down and from exceeding the largest
        // height allowed. A row of 25 at a factor of 1.5 becomes 38, a difference of 13.
        const int height = std::clamp(scale(run->NodeHeight, yProportion), 1, MaxNodeHeight);
        const int difference = height - int(run->NodeHeight);
        if (difference == 0)
            continue;
        run->NodeHeight = uint16_t(height);
        // A filtered node takes up no room in the totals, so just its own height changes.
        if (!IsEffectivelyFiltered(run))
            AdjustTotalHeight(run, difference, true);
    }
    // The cached positions were computed from the old row heights and must not be used again.
    InvalidateCache();
    const int nodeHeight = adjust(int(m_defaultNodeHeight), 25, yProportion);
    SetDefaultNodeHeight(uint32_t(std::clamp(nodeHeight, 1, MaxNodeHeight)));
    m_indent = uint32_t(std::max(0, adjust(int(m_indent), 18, yProportion)));
    m_margin = adjust(m_margin, 4, xProportion);
    m_textMargin = adjust(m_textMargin, 4, xProportion);
    // A radius of 0 means square corners and stays that way at every density.
    if (m_selectionCurveRadius != 0)
        m_selectionCurveRadius = uint32_t(std::max(0, scale(int(m_selectionCurveRadius), xProportion)));
    m_dragHeight = adjust(m_dragHeight, 350, yProportion);
    m_dragWidth = adjust(m_dragWidth, 200, xProportion);
    // The header: its height and the column widths.
    m_header->AutoAdjustLayout(xProportion, yProportion);
    // Before the tree is live there is no view to bring up to date. Otherwise the cache is rebuilt
    // first, so that the scroll bars and the repaint use the new row positions.
    if (IsLive()) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

} // namespace flowtally

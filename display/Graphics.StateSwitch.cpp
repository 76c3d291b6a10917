/*
 * Paints a row of equal segments, one per item, and lets mouse or keyboard choose one. User input
 * goes through SelectByUser, which sets the index, triggers the bound action and emits Click;
 * SetItemIndex called from code only sets the index and repaints. TStateSwitchActionLink carries
 * changes the other way, from the action to the switch. Segment rectangles are worked out while
 * painting, and the mouse handler tests against those of the last paint.
 */
#include "display/Graphics.StateSwitch.h"

#include "display/GUI.Dialogs.h"
#include "engine/General.Exception.h"

#include <QAction>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace flowtally {

// The link is a child of the switch and dies with it, so the plain m_client pointer stays valid.
// The action may go first, which is why m_action is a QPointer.
TStateSwitchActionLink::TStateSwitchActionLink(TStateSwitch *Client, QAction *Action)
    : QObject(Client), m_client(Client), m_action(Action)
{
    connect(Action, &QAction::toggled, this, [this](bool Checked) { SetChecked(Checked); });
    connect(Action, &QAction::changed, this, [this] { Update(); });
    // The signals report later changes only, so the present state is copied by hand. An action
    // that is not checkable leaves the selected item alone.
    Update();
    if (Action->isCheckable())
        SetChecked(Action->isChecked());
}

void TStateSwitchActionLink::SetChecked(bool Value)
{
    // SetItemIndex throws when item 1 is asked for and does not exist, and this runs from a signal
    // of the action.
    RunGuarded([&] { m_client->SetItemIndex(Value ? 1 : 0); });
}

void TStateSwitchActionLink::Execute()
{
    // Triggering a checkable action toggles it, and its toggled signal comes back to SetChecked.
    // The switch has set its index by then, so a matching state ends in SetItemIndex's early
    // return.
    if (m_action)
        m_action->trigger();
}

void TStateSwitchActionLink::Update()
{
    if (!m_action)
        return;
    m_client->setEnabled(m_action->isEnabled());
    m_client->setVisible(m_action->isVisible());
    m_client->setToolTip(m_action->toolTip());
}

TStateSwitch::TStateSwitch(QWidget *Owner) : QWidget(Owner)
{
    setFocusPolicy(Qt::StrongFocus);
}

void TStateSwitch::SetItems(const QStringList &Items)
{
    // The selected index is not adjusted. If it lies beyond the new items, no segment is painted
    // as selected.
    m_items = Items;
    update();
}

void TStateSwitch::AddItem(const QString &Item)
{
    m_items.append(Item);
    update();
}

void TStateSwitch::ClearItems()
{
    m_items.clear();
    update();
}

void TStateSwitch::SetItemIndex(int Value)
{
    // Comes before the range check, so setting the current index again never throws, not even 0 on
    // a switch without items.
    if (Value == m_itemIndex)
        return;
    if (Value < 0 || Value > m_items.size() - 1)
        throw ERangeError(QStringLiteral("Invalid item index"));
    m_itemIndex = Value;
    update();
}

void TStateSwitch::SetAction(QAction *Action)
{
    // Deleting the link drops its connections, so the former action no longer drives the switch.
    // Enabled state, visibility and tool tip stay as they were last set.
    delete m_actionLink;
    m_actionLink = Action ? new TStateSwitchActionLink(this, Action) : nullptr;
}

QAction *TStateSwitch::Action() const
{
    return m_actionLink ? m_actionLink->Action() : nullptr;
}

QSize TStateSwitch::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString &item : m_items)
        widest = std::max(widest, metrics.horizontalAdvance(item));
    // Segments are equally wide, so the widest text sets the size of all: three items of at most
    // 40 pixels with Margin 2 give 3 * 56 + 4 + 1 = 173. An empty switch is sized as if it had one
    // blank item.
    const int n = std::max(1, int(m_items.size()));
    return QSize(n * (widest + 16) + 2 * Margin + 1, metrics.height() + 8 + 2 * Margin + 1);
}

void TStateSwitch::ComputeSegments()
{
    // Cleared before the early returns, so a switch with no items or too little width keeps no old
    // segments to click on.
    m_segmentRects.clear();
    const int n = int(m_items.size());
    if (n < 1)
        return;
    // The client area from (1, 1), inset by the margin on every side.
    const QRect inner = QRect(QPoint(1, 1), QPoint(width() - 1, height() - 1))
                            .adjusted(Margin, Margin, -Margin, -Margin);
    // QRect::right() is the last column inside, hence the + 1 for an exclusive edge.
    const int left = inner.left(), right = inner.right() + 1;
    const int w = (right - left) / n;
    if (w < 1)
        return;
    for (int i = 0; i < n; ++i) {
        const int x1 = left + w * i;
        // The last segment takes the remainder of the division. At width 100 with Margin 2, left
        // is 3 and right 98, so three items get widths 31, 31 and 33.
        const int x2 = i == n - 1 ? right : left + w * (i + 1);
        m_segmentRects.emplace_back(x1, inner.top(), x2 - x1, inner.height());
    }
}

void TStateSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette &pal = palette();
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    // The frame: a pen Margin pixels wide centred on the outline from (1, 1)
    // to the last column and row.
    const QColor border = !isEnabled() ? pal.color(QPalette::Disabled, QPalette::WindowText)
                          : BorderColor.isValid() ? BorderColor
                                                  : pal.color(QPalette::Active, QPalette::WindowText);
    // Splits the pen width around the outline. With Margin 2 both halves are 1, so x1 is 0 and x2
    // is width(), and the four strips cover the outermost two pixels.
    const int lo = Margin / 2, hi = Margin - lo;
    const int x1 = 1 - lo, y1 = 1 - lo, x2 = width() - 1 + hi, y2 = height() - 1 + hi;
    p.fillRect(QRect(QPoint(x1, y1), QPoint(x2 - 1, y1 + Margin - 1)), border);
    p.fillRect(QRect(QPoint(x1, y2 - Margin), QPoint(x2 - 1, y2 - 1)), border);
    p.fillRect(QRect(QPoint(x1, y1), QPoint(x1 + Margin - 1, y2 - 1)), border);
    p.fillRect(QRect(QPoint(x2 - Margin, y1), QPoint(x2 - 1, y2 - 1)), border);

    // Done at each paint, so changed items or a new size take effect without further bookkeeping.
    ComputeSegments();
    for (int i = 0; i < int(m_segmentRects.size()); ++i) {
        const QRect &r = m_segmentRects[size_t(i)];
        const bool selected = i == m_itemIndex;
        QColor face, text;
        if (selected && isEnabled()) {
            face = pal.color(group, QPalette::Highlight);
            text = pal.color(group, QPalette::HighlightedText);
        } else if (selected) {
            // Disabled: the selection stays visible without its colour.
            face = pal.color(QPalette::Disabled, QPalette::Mid);
            text = pal.color(QPalette::Disabled, QPalette::WindowText);
        } else {
            face = pal.color(group, QPalette::Window);
            text = pal.color(group, QPalette::WindowText);
        }
        p.fillRect(r, face);
        p.setPen(text);
        const QString label = fontMetrics().elidedText(m_items[i], Qt::ElideRight, r.width());
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, label);
    }
    if (hasFocus() && !m_segmentRects.empty() && m_itemIndex < int(m_segmentRects.size())) {
        QPen pen(pal.color(group, QPalette::HighlightedText), 1, Qt::DotLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // drawRect reaches one pixel further right and down than its rectangle, so -3 there
        // matches the 2 at the left and top.
        p.drawRect(m_segmentRects[size_t(m_itemIndex)].adjusted(2, 2, -3, -3));
    }
}

void TStateSwitch::SelectByUser(int Index)
{
    // The index is set first, so the action's and Click's handlers already see the new selection.
    // An exception in one step skips the steps after it.
    RunGuarded([&] {
        SetItemIndex(Index);
        if (m_actionLink)
            m_actionLink->Execute();
        emit Click();
    });
    update();
}

void TStateSwitch::mousePressEvent(QMouseEvent *Event)
{
    QWidget::mousePressEvent(Event);
    if (Event->button() != Qt::LeftButton)
        return;
    const QPoint at = Event->position().toPoint();
    // The rectangles date from the last paint and the items may have become fewer since, hence the
    // check against m_items. A click on the selected segment does nothing.
    for (int i = 0; i < int(m_segmentRects.size()); ++i)
        if (i != m_itemIndex && i < m_items.size() && m_segmentRects[size_t(i)].contains(at)) {
            SelectByUser(i);
            return;
        }
}

void TStateSwitch::keyPressEvent(QKeyEvent *Event)
{
    const int n = int(m_items.size());
    int target = -1;
    if (n >= 2) {
        switch (Event->key()) {
        case Qt::Key_Space:
            // Space wraps round, from item 2 of three back to 0, while Left and Right stop at the
            // ends.
            target = (m_itemIndex + 1) % n;
            break;
        case Qt::Key_Left:
            target = m_itemIndex > 0 ? m_itemIndex - 1 : -1;
            break;
        case Qt::Key_Right:
            target = m_itemIndex < n - 1 ? m_itemIndex + 1 : -1;
            break;
        default:
            break;
        }
    }
    // Unused keys go to the base class, which ignores them so that the parent can have them.
    if (target < 0) {
        QWidget::keyPressEvent(Event);
        return;
    }
    SelectByUser(target);
}

} // namespace flowtally

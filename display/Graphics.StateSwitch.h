#pragma once
// A segmented switch: a framed strip divided into equal segments, one per
// text item, of which exactly one is selected. A click (or Space, Left and
// Right while it has the focus) selects another segment and fires Click.
// Bound to a checkable action, the action's checked state selects item 1
// and unchecked item 0, and a click triggers the action.
#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <vector>

class QAction;

namespace flowtally {

class TStateSwitch;

// Keeps a switch in step with an action: checked state, enabled state,
// visibility and tool tip.
class TStateSwitchActionLink : public QObject
{
    Q_OBJECT
public:
    TStateSwitchActionLink(TStateSwitch *Client, QAction *Action);

    QAction *Action() const { return m_action; }
    void SetChecked(bool Value);
    // Runs the action for a click of the switch.
    void Execute();

private:
    void Update();
    TStateSwitch *m_client;
    QPointer<QAction> m_action;
};

class TStateSwitch : public QWidget
{
    Q_OBJECT
public:
    explicit TStateSwitch(QWidget *Owner = nullptr);

    // One text per segment; every change repaints.
    const QStringList &Items() const { return m_items; }
    void SetItems(const QStringList &Items);
    void AddItem(const QString &Item);
    void ClearItems();

    int ItemIndex() const { return m_itemIndex; }
    // Selects Value and repaints (no Click); an index outside the items
    // raises ERangeError "Invalid item index" and changes nothing.
    void SetItemIndex(int Value);

    // The frame's colour; invalid = the palette's window-text colour.
    QColor BorderColor;
    // Width of the frame's pen and inset of the segments.
    int Margin = 2;
    // The segments as last painted (right and bottom exclusive).
    const std::vector<QRect> &SegmentRects() const { return m_segmentRects; }

    // Binds the switch to an action (null unbinds).
    void SetAction(QAction *Action);
    QAction *Action() const;

    QSize sizeHint() const override;

signals:
    // A segment was selected by the user (the bound action runs as well).
    void Click();

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void keyPressEvent(QKeyEvent *Event) override;

private:
    void SelectByUser(int Index);
    void ComputeSegments();

    QStringList m_items;
    int m_itemIndex = 0;
    std::vector<QRect> m_segmentRects;
    TStateSwitchActionLink *m_actionLink = nullptr;
};

} // namespace flowtally

#pragma once
// The OK/Cancel button row of the modal dialogs. The row is laid out from
// the right: Cancel at the right edge, OK to its left, added buttons further
// left, in the same order on every desktop.
#include <QFrame>

class QBoxLayout;
class QPushButton;

namespace flowtally {

class TfmModalButtons : public QFrame
{
    Q_OBJECT
public:
    explicit TfmModalButtons(QWidget *parent = nullptr);

    // A new button left of the others, at least as wide and high as OK; the
    // caller connects it (and closes the dialog from it when it should).
    QPushButton *AddButton(const QString &Caption);

    QWidget *fpFlowPanel;
    QPushButton *btOK;
    QPushButton *btCancel;

    static constexpr int ButtonWidth = 94;
    static constexpr int ButtonHeight = 31;
    static constexpr int ButtonSpacing = 18;

private:
    QBoxLayout *m_flow;
};

} // namespace flowtally

#include "display/GUI.ModalButtonsFrame.h"

#include <QBoxLayout>
#include <QPushButton>

namespace flowtally {

namespace {

// A button of the row: its designed size at least, wider when its caption
// needs it (an explicit minimum would let the layout cut the caption).
class TRowButton : public QPushButton
{
public:
    TRowButton(const QString &Caption, QSize Least, QWidget *Parent)
        : QPushButton(Caption, Parent), m_least(Least)
    {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return QPushButton::sizeHint().expandedTo(m_least); }
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    QSize m_least;
};

} // namespace

TfmModalButtons::TfmModalButtons(QWidget *parent) : QFrame(parent)
{
    auto *Outer = new QVBoxLayout(this);
    Outer->setContentsMargins(0, 0, 0, 0);

    fpFlowPanel = new QWidget(this);
    fpFlowPanel->setObjectName(QStringLiteral("fpFlowPanel"));
    Outer->addWidget(fpFlowPanel);

    m_flow = new QBoxLayout(QBoxLayout::RightToLeft, fpFlowPanel);
    m_flow->setContentsMargins(0, 0, 0, 0);
    m_flow->setSpacing(ButtonSpacing);

    const QSize Designed(ButtonWidth, ButtonHeight);
    btCancel = new TRowButton(QStringLiteral("Cancel"), Designed, fpFlowPanel);
    btCancel->setObjectName(QStringLiteral("btCancel"));

    btOK = new TRowButton(QStringLiteral("OK"), Designed, fpFlowPanel);
    btOK->setObjectName(QStringLiteral("btOK"));
    btOK->setDefault(true);

    m_flow->addWidget(btCancel);
    m_flow->addWidget(btOK);
    m_flow->addStretch(1);
}

QPushButton *TfmModalButtons::AddButton(const QString &Caption)
{
    // Never smaller than OK; a longer caption widens it (and the dialog).
    auto *Button = new TRowButton(Caption, btOK->sizeHint(), fpFlowPanel);
    // In front of the stretch, so it stands left of every earlier button.
    m_flow->insertWidget(m_flow->count() - 1, Button);
    return Button;
}

} // namespace flowtally

/*
 * Gives dialogs a client area above a button row and decides when OK may close them. A click on OK
 * runs DoOK under a guard and accepts only if that succeeds with CanClose set; Cancel rejects
 * without calling it. RequireFields goes through the inputs in order and stops at the first empty
 * one, naming it from the caller's list or from its buddy label.
 */
#include "display/GUI.BaseDialog.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "engine/General.Lang.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <optional>

namespace flowtally {

namespace {

// The text a user typed into an input control; none for controls that hold
// no text of their own.
std::optional<QString> InputText(const QWidget *Control)
{
    if (auto *Edit = qobject_cast<const QLineEdit *>(Control))
        return Edit->text();
    if (auto *Combo = qobject_cast<const QComboBox *>(Control))
        return Combo->currentText();
    if (auto *Spin = qobject_cast<const QAbstractSpinBox *>(Control))
        return Spin->text();
    if (auto *Plain = qobject_cast<const QPlainTextEdit *>(Control))
        return Plain->toPlainText();
    if (auto *Rich = qobject_cast<const QTextEdit *>(Control))
        return Rich->toPlainText();
    // No value differs from an empty string here: RequireFields skips the first and objects to the
    // second.
    return std::nullopt;
}

// The caption of the label whose buddy the edit is, as shown (no mnemonic).
QString BuddyCaption(const QWidget *Dialog, const QLineEdit *Edit)
{
    const QList<QLabel *> Labels = Dialog->findChildren<QLabel *>();
    for (const QLabel *Label : Labels) {
        if (Label->buddy() == Edit) {
            QString Caption = Label->text();
            // A doubled ampersand is set aside first, so that removing the mnemonic marks does not
            // take it: "R&&D &name" becomes "R&D name".
            Caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
            Caption.remove(QLatin1Char('&'));
            Caption.replace(QStringLiteral("\x01"), QStringLiteral("&"));
            return Caption;
        }
    }
    return Edit->objectName();
}

} // namespace

TfmBaseDialog::TfmBaseDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("fmBaseDialog"));
    resize(320, 240);
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    Layout->setSpacing(15);

    m_client = new QWidget(this);
    // The stretch of 1 gives the client area the spare height and keeps the buttons at the bottom.
    Layout->addWidget(m_client, 1);

    fmModalControls = new TfmModalButtons(this);
    fmModalControls->setObjectName(QStringLiteral("fmModalControls"));
    Layout->addWidget(fmModalControls);

    connect(fmModalControls->btOK, &QPushButton::clicked, this, &TfmBaseDialog::OKButtonClick);
    connect(fmModalControls->btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QPushButton *TfmBaseDialog::AddButton(const QString &Caption)
{
    return fmModalControls->AddButton(Caption);
}

void TfmBaseDialog::DoOK(bool &CanClose)
{
    // A descendant that calls this after its own check would overwrite its refusal.
    CanClose = true;
}

void TfmBaseDialog::OKButtonClick()
{
    // Starting from false, a DoOK that neither calls the base nor sets the flag leaves the dialog
    // open.
    bool CanClose = false;
    // What DoOK raises is shown and keeps the dialog open.
    if (RunGuarded([&] { DoOK(CanClose); }) && CanClose)
        accept();
}

bool TfmBaseDialog::RequireFields(const QList<QWidget *> &Controls, const QStringList &Names)
{
    for (qsizetype I = 0; I < Controls.size(); ++I) {
        QWidget *Control = Controls[I];
        if (!Control || !Control->isEnabled())
            continue;
        const std::optional<QString> Text = InputText(Control);
        if (!Text || !Text->isEmpty())
            continue;
        const QString Name = I < Names.size() ? Names[I] : Control->objectName();
        QString Message = Lang().Translate(QStringLiteral("%s is required"));
        // Only the first placeholder is replaced, and a translation without one is shown as it
        // stands.
        const qsizetype At = Message.indexOf(QStringLiteral("%s"));
        if (At >= 0)
            Message.replace(At, 2, Name);
        ShowInfo(Message);
        Control->setFocus();
        return false;
    }
    return true;
}

bool TfmBaseDialog::RequireFields(std::initializer_list<QLineEdit *> Edits)
{
    QList<QWidget *> Controls;
    QStringList Names;
    for (QLineEdit *Edit : Edits) {
        Controls.append(Edit);
        // A null edit still adds a name, which keeps both lists in step; the other overload then
        // skips it.
        Names.append(Edit ? BuddyCaption(this, Edit) : QString());
    }
    return RequireFields(Controls, Names);
}

} // namespace flowtally

/*
 * Asks for a password in a modal dialog and builds two flows on it: SetPassword asks twice and
 * stores the result in Settings, AskPassword checks one answer against Settings. Prompt only
 * reports whether OK was chosen; its caller decides what a cancel means. SetPassword then simply
 * returns, while AskPassword throws EAbort, so a protected command has to call it before its first
 * effect.
 */
#include "display/GUI.PassPrompt.h"

#include "display/GUI.Dialogs.h"
#include "engine/Core.Settings.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"

#include "display/GUI.SVGRenderer.h"

#include <QLabel>
#include <QPainter>
#include <QLineEdit>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// Paints the main icon, left-aligned and vertically centred.
class TLogoBox : public QWidget
{
public:
    explicit TLogoBox(QWidget *Owner) : QWidget(Owner) { setFixedHeight(48); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter Canvas(this);
        SVGRenderer().PaintSvgResource(this, Canvas, QStringLiteral("MAIN_ICON"), false, THorzAlign::Left,
                                       TVertAlign::Center);
    }
};

} // namespace

TfmPassPrompt::TfmPassPrompt(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmPassPrompt"));
    setWindowTitle(QStringLiteral("Password input"));
    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    pbPassword = new TLogoBox(ClientArea());
    pbPassword->setObjectName(QStringLiteral("pbPassword"));
    Layout->addWidget(pbPassword);
    lbPassword = new QLabel(QStringLiteral("Please enter the password"), ClientArea());
    lbPassword->setObjectName(QStringLiteral("lbPassword"));
    lePassword = new QLineEdit(ClientArea());
    lePassword->setObjectName(QStringLiteral("lePassword"));
    lePassword->setEchoMode(QLineEdit::Password);
    lbPassword->setBuddy(lePassword);
    Layout->addWidget(lbPassword);
    Layout->addWidget(lePassword);
    Layout->addStretch(1);
    resize(400, 210);
    lePassword->setFocus();
}

// The dialog lives on the stack for one question, so the text is copied out before it is
// destroyed. Password is cleared first: a cancelled prompt leaves it empty instead of holding the
// caller's old value.
bool TfmPassPrompt::Prompt(const QString &Caption, QString &Password)
{
    Password.clear();
    TfmPassPrompt Form;
    Form.lbPassword->setText(Caption);
    if (Form.exec() != QDialog::Accepted)
        return false;
    Password = Form.lePassword->text();
    return true;
}

void TfmPassPrompt::SetPassword()
{
    QString First;
    QString Second;
    if (!Prompt(Lang().Translate(QStringLiteral("Enter a password to set")), First))
        return;
    if (!Prompt(Lang().Translate(QStringLiteral("Confirm the password")), Second))
        return;
    // Compared before Settings is touched, so a mismatch or a cancel leaves the stored password as
    // it was. Two empty answers also match and are stored.
    if (First != Second) {
        ShowError(Lang().Translate(QStringLiteral("The passwords do not match!")));
        return;
    }
    Settings().SetUserPass(First);
    Settings().Save();
    if (!First.isEmpty())
        ShowInfo(Lang().Translate(QStringLiteral(
            "You have password-protected the application. This password will be required to access the "
            "settings, reset usage data and quit the application.")));
}

void TfmPassPrompt::AskPassword()
{
    if (Settings().UserPass.isEmpty())
        return;
    QString Typed;
    if (!Prompt(Lang().Translate(QStringLiteral("Please enter the password")), Typed))
        throw EAbort();
    if (!Settings().CheckUserPass(Typed)) {
        ShowError(Lang().Translate(QStringLiteral("The password is incorrect")));
        // A wrong answer ends the command just as a cancel does; there is no second try here.
        throw EAbort();
    }
}

} // namespace flowtally

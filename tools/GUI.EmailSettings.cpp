/*
 * Builds and runs the dialog in which the user enters an SMTP connection and a recipient address.
 * Execute drives one round: the controls are filled from the global settings, the dialog runs, and
 * on OK the controls go back into the settings, which are then saved. Storing and the test message
 * both take their connection from GetEmailSettings, and CheckValues guards both OK and the test.
 * The automatic box decides which controls are enabled and, together with the server and address
 * edits, whether a test can be started.
 */
#include "tools/GUI.EmailSettings.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "engine/Core.Settings.h"
#include "engine/General.Addresses.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// Adds one labelled row to the form. The label comes back through the reference because the form
// still needs it later, for instance to quote its caption in an error message.
QLineEdit *AddEdit(QFormLayout *Layout, QWidget *Parent, const char *Name, const char *LabelName, const char *Caption,
                   QLabel *&Label)
{
    auto *Edit = Named(new QLineEdit(Parent), Name);
    Label = Named(new QLabel(QLatin1String(Caption), Parent), LabelName);
    Label->setBuddy(Edit);
    Layout->addRow(Label, Edit);
    return Edit;
}

// The connection kind of a list item: 1 and 2 as they are, anything else 0.
quint8 ConnKind(int Item)
{
    // A combo box without a selection reports -1, which becomes 0 here, the regular connection.
    return Item == 1 || Item == 2 ? quint8(Item) : quint8(0);
}

bool HasLineBreak(const QString &Text)
{
    return Text.contains(QLatin1Char('\r')) || Text.contains(QLatin1Char('\n'));
}

// The caption of a label as shown (no mnemonic).
QString Caption(const QLabel *Label)
{
    QString Text = Label->text();
    Text.remove(QLatin1Char('&'));
    return Text;
}

} // namespace

TfmEmailSettings::TfmEmailSettings(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmEmailSettings"));
    // Captions are English here; the main window translates a form when it is first shown.
    setWindowTitle(QStringLiteral("Email Settings"));
    resize(560, 380);

    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    cbSmtpAuto = Named(new QCheckBox(QStringLiteral("Use automatic settings"), ClientArea()), "cbSmtpAuto");
    Layout->addWidget(cbSmtpAuto);
    // Without the mail service only the user's own server is offered.
    cbSmtpAuto->setVisible(MailServiceAvailable());
    auto *Form = new QFormLayout();
    Layout->addLayout(Form);
    leSmtpHost = AddEdit(Form, ClientArea(), "leSmtpHost", "lbSmtpHost", "SMTP server", lbSmtpHost);
    leSmtpAddr = AddEdit(Form, ClientArea(), "leSmtpAddr", "lbSmtpAddr", "Email address", lbSmtpAddr);
    leSmtpUser = AddEdit(Form, ClientArea(), "leSmtpUser", "lbSmtpUser", "Username", lbSmtpUser);
    leSmtpPass = AddEdit(Form, ClientArea(), "leSmtpPass", "lbSmtpPass", "Password", lbSmtpPass);
    leSmtpPass->setEchoMode(QLineEdit::Password);
    // No more than the settings keep.
    for (const auto &[Edit, Key] : {std::pair{leSmtpHost, "SmtpHost"}, std::pair{leSmtpAddr, "SmtpAddr"},
                                    std::pair{leSmtpUser, "SmtpUser"}, std::pair{leSmtpPass, "SmtpPass"}})
        Edit->setMaxLength(TSettings::TextBound(QLatin1String(Key)));
    lbConnType = Named(new QLabel(QStringLiteral("Connection"), ClientArea()), "lbConnType");
    cmbSmtpConn = Named(new QComboBox(ClientArea()), "cmbSmtpConn");
    // The position in this list is the number kept in SmtpConn: 0 regular, 1 STARTTLS, 2 TLS.
    // Reordering the items would change the meaning of settings already saved.
    for (const char *Item : {"Regular", "Secure to standard port (STARTTLS)", "Secure to dedicated port (TLS)"})
        cmbSmtpConn->addItem(QLatin1String(Item));
    cmbSmtpConn->setCurrentIndex(0);
    lbConnType->setBuddy(cmbSmtpConn);
    Form->addRow(lbConnType, cmbSmtpConn);
    lbPassNote = Named(new QLabel(ClientArea()), "lbPassNote");
    lbPassNote->setWordWrap(true);
    lbPassNote->hide();
    Layout->addWidget(lbPassNote);
    Layout->addStretch(1);

    acTest = Named(new QAction(QStringLiteral("Test"), this), "acTest");
    connect(acTest, &QAction::triggered, this, [this] { RunGuarded([this] { acTestExecute(); }); });
    connect(cbSmtpAuto, &QCheckBox::toggled, this, [this] {
        EnableDisableItems();
        acTestUpdate();
    });
    // Of the edits, only the server and the address enter into the condition for a test, so only
    // these two are watched.
    connect(leSmtpHost, &QLineEdit::textChanged, this, [this] { acTestUpdate(); });
    connect(leSmtpAddr, &QLineEdit::textChanged, this, [this] { acTestUpdate(); });

    // Has to come after the controls and acTest exist: it ties the button to that action and reads
    // the edits to decide whether a test is possible.
    FormCreate();
    EnableDisableItems();
}

void TfmEmailSettings::FormCreate()
{
    TfmBaseDialog::FormCreate();
    btTest = AddButton(Lang().Translate(QStringLiteral("Test")));
    btTest->setObjectName(QStringLiteral("btTest"));
    // The button only mirrors the action: a click triggers it, and a change of the action copies
    // its enabled state to the button.
    connect(btTest, &QPushButton::clicked, acTest, &QAction::trigger);
    connect(acTest, &QAction::changed, btTest, [this] { btTest->setEnabled(acTest->isEnabled()); });
    // Comes after the connections above, so that switching the action off for the still empty
    // edits reaches the button too.
    acTestUpdate();
}

bool TfmEmailSettings::Execute(QString &Address)
{
    TfmEmailSettings Form(QApplication::activeWindow());
    Form.LoadValues(Address);
    if (Form.exec() != QDialog::Accepted)
        return false;
    // Reached on OK only, so after Cancel neither Address nor the settings have been touched. Save
    // must follow, as StoreValues changes the settings in memory alone.
    Form.StoreValues(Address);
    Settings().Save();
    return true;
}

void TfmEmailSettings::LoadValues(const QString &Address)
{
    const TSettings &S = Settings();
    leSmtpAddr->setText(Address);
    leSmtpHost->setText(S.SmtpHost);
    leSmtpUser->setText(S.SmtpUser);
    // The stored password is never shown; an empty edit keeps it.
    leSmtpPass->clear();
    leSmtpPass->setPlaceholderText(
        S.SmtpPass.isEmpty() ? QString() : Lang().Translate(QStringLiteral("Leave empty to keep the stored password")));
    // A stored wish for automatic settings is shown as off when there is no mail service;
    // otherwise the manual fields would stay disabled behind a hidden check box.
    cbSmtpAuto->setChecked(S.SmtpAuto && MailServiceAvailable());
    // A stored value above 2 has no list item; the box then stays where it is, at index 0 after
    // construction.
    if (S.SmtpConn <= 2)
        cmbSmtpConn->setCurrentIndex(S.SmtpConn);
    // Where no secret service serves, Save keeps the password in the
    // program's own database: say so.
    QString Value;
    bool Found = false;
    // This read is a probe: only its result counts here, and whatever text it fetched is
    // overwritten with spaces on the next line.
    const bool Serves = SecretStore().Read(QStringLiteral("SmtpPass"), Value, Found);
    Value.fill(QLatin1Char(' '));
    if (!Serves || S.SmtpPassInDatabase) {
        lbPassNote->setText(Lang().Translate(
            QStringLiteral("No secret service is available: the e-mail password is kept in the program's private database.")));
        lbPassNote->show();
    } else {
        lbPassNote->hide();
    }
    // Called explicitly because setChecked emits toggled only when the state really changes.
    EnableDisableItems();
    acTestUpdate();
}

void TfmEmailSettings::GetEmailSettings(TEmailSettings &Result) const
{
    // Starts from a fresh object, so nothing the caller had in Result survives.
    Result = TEmailSettings();
    Result.Auto = cbSmtpAuto->isChecked() && MailServiceAvailable();
    Result.SetHost(leSmtpHost->text());
    Result.UserName = leSmtpUser->text();
    Result.Password = leSmtpPass->text();
    // An empty password edit means "keep the stored one", but only when there is a user name to
    // log in with. With both edits empty the password stays empty.
    if (Result.Password.isEmpty() && !Result.UserName.isEmpty())
        Result.Password = Settings().SmtpPass;
    Result.Security = ConnKind(cmbSmtpConn->currentIndex());
}

void TfmEmailSettings::StoreValues(QString &Address) const
{
    TSettings &S = Settings();
    TEmailSettings Values;
    // Must run before the settings are changed below, because it may fall back on the stored
    // password that StoreValues is about to replace.
    GetEmailSettings(Values);
    Address = leSmtpAddr->text();
    // The server is kept as typed; SetHost is applied only to the connection object.
    S.SmtpHost = leSmtpHost->text();
    S.SmtpUser = leSmtpUser->text();
    // Without a user name there is no login, so no password to keep.
    S.SmtpPass = S.SmtpUser.isEmpty() ? QString() : Values.Password;
    S.SmtpConn = Values.Security;
    S.SmtpAuto = Values.Auto;
}

bool TfmEmailSettings::CheckValues(QString &Message) const
{
    // A line break would end a header and start another (a server text, an
    // address or a login is written into the mail's headers and commands).
    const std::pair<const QLabel *, const QLineEdit *> Fields[] = {
        {lbSmtpHost, leSmtpHost}, {lbSmtpAddr, leSmtpAddr}, {lbSmtpUser, leSmtpUser}, {lbSmtpPass, leSmtpPass}};
    // Stops at the first offending field, so the user is told of one at a time; Message is left
    // alone when all four pass.
    for (const auto &[Label, Edit] : Fields) {
        if (HasLineBreak(Edit->text())) {
            Message = Lang().Translate(QStringLiteral("%s must not contain a line break"))
                          .replace(QStringLiteral("%s"), Caption(Label));
            return false;
        }
    }
    return true;
}

void TfmEmailSettings::DoOK(bool &CanClose)
{
    // The base class decides first and its refusal stands; the checks below can only turn CanClose
    // to false.
    TfmBaseDialog::DoOK(CanClose);
    if (!CanClose)
        return;
    if (!RequireFields({leSmtpHost, leSmtpAddr})) {
        CanClose = false;
        return;
    }
    // The server and the address are taken as they are (a test needs an "@"
    // in the address).
    QString Message;
    if (!CheckValues(Message)) {
        ShowError(Message);
        CanClose = false;
    }
}

void TfmEmailSettings::EnableDisableItems()
{
    // Disabled edits keep their text, so switching to automatic and back loses no manual entry.
    const bool Manual = !cbSmtpAuto->isChecked();
    for (QWidget *W : std::initializer_list<QWidget *>{lbSmtpHost, leSmtpHost, lbSmtpUser, leSmtpUser, lbSmtpPass,
                                                       leSmtpPass, lbConnType, cmbSmtpConn})
        W->setEnabled(Manual);
    // The recipient is needed in both modes, so this edit never follows the check box.
    leSmtpAddr->setEnabled(true);
}

void TfmEmailSettings::acTestUpdate()
{
    // In automatic mode an address such as a@b is enough; in manual mode the server must be filled
    // in as well. The "@" is the only demand made on the address here.
    acTest->setEnabled((cbSmtpAuto->isChecked() || !leSmtpHost->text().isEmpty()) &&
                       leSmtpAddr->text().contains(QLatin1Char('@')));
}

void TfmEmailSettings::acTestExecute()
{
    QString Message;
    if (!CheckValues(Message)) {
        ShowError(Message);
        return;
    }
    const TLanguageEx &L = Lang();
    TEmailMessage Mail;
    Mail.Body = L.Translate(QStringLiteral("Test message from Flowtally"));
    Mail.Subject = Mail.Body;
    Mail.Recipients = leSmtpAddr->text();
    bool Ok;
    QString Error;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Restores the cursor when the block is left, even by an exception from Send. The block
        // ends before the result is shown, so the message box appears with the normal cursor.
        struct Restore
        {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        TEmailSettings Connection;
        // Takes the values on screen, so a connection can be tried out before it is saved.
        GetEmailSettings(Connection);
        Ok = EmailSender().Send(Connection, Mail, Error);
    }
    if (Ok)
        ShowInfo(L.Translate(QStringLiteral("Email sent successfully")));
    else
        ShowError(L.Translate(QStringLiteral("Email sending failed")) + QStringLiteral("\r\n\r\n") + Error);
}

} // namespace flowtally

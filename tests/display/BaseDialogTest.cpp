/*
 * Checks the base class of the OK/Cancel dialogs: the place of added buttons, the hook that
 * decides whether OK closes, and the check for required fields. exec() blocks until the dialog
 * closes, so a test registers a WhenModal callback beforehand; the callback acts on the open
 * dialog as a user would, and results are compared once exec() has returned. Message boxes that
 * come up on the way are answered in the same manner. A probe subclass scripts the hook, so one
 * dialog object can refuse, accept or fail in turn.
 */
#include "ModalHelper.h"
#include "display/GUI.BaseDialog.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::WhenModal;

namespace {

// A dialog with one edit whose OK hook is scripted by the test.
class TfmProbeDialog : public TfmBaseDialog
{
public:
    TfmProbeDialog()
    {
        edName = new QLineEdit(ClientArea());
        auto *Layout = new QVBoxLayout(ClientArea());
        Layout->addWidget(edName);
    }
    QLineEdit *edName;
    int OKCalls = 0;
    bool Allow = true;
    // Empty by default, which means that the hook does not throw.
    std::function<void()> Raise;

protected:
    void DoOK(bool &CanClose) override
    {
        // The base runs first, so that Allow has the last word on closing. The call is counted
        // before Raise, so a hook that throws counts too, and the throw skips the assignment of
        // Allow.
        TfmBaseDialog::DoOK(CanClose);
        ++OKCalls;
        if (Raise)
            Raise();
        CanClose = Allow;
    }
};

} // namespace

TEST(BaseDialog, AddedButtonsStandLeftOfOkAndCancelAndAreNeverSmaller)
{
    TfmBaseDialog Dialog;
    QPushButton *Apply = Dialog.AddButton(QStringLiteral("Apply"));
    QPushButton *Long = Dialog.AddButton(QStringLiteral("Send a test message now"));
    Dialog.show();
    // Lets the layout finish, since the positions and sizes compared below are not settled before.
    QApplication::processEvents();

    QPushButton *OK = Dialog.fmModalControls->btOK;
    QPushButton *Cancel = Dialog.fmModalControls->btCancel;
    EXPECT_EQ(OK->text(), QStringLiteral("OK"));
    EXPECT_EQ(Cancel->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(OK->isDefault());
    // Long was added after Apply and stands further left: each new button goes to the left end.
    EXPECT_LT(Long->x(), Apply->x());
    EXPECT_LT(Apply->x(), OK->x());
    EXPECT_LT(OK->x(), Cancel->x());
    for (QPushButton *Added : {Apply, Long}) {
        EXPECT_GE(Added->width(), OK->width());
        EXPECT_GE(Added->height(), OK->height());
        EXPECT_EQ(Added->parentWidget(), Dialog.fmModalControls->fpFlowPanel);
    }
    EXPECT_GT(Long->width(), OK->width()); // a long caption widens its button
    EXPECT_EQ(Dialog.fmModalControls->objectName(), QStringLiteral("fmModalControls"));
}

TEST(BaseDialog, OkRunsTheHookWhichMayKeepTheDialogOpen)
{
    TfmProbeDialog Dialog;
    bool OpenAfterVeto = false;
    WhenModal<TfmProbeDialog>([&](TfmProbeDialog *D) {
        D->Allow = false;
        D->fmModalControls->btOK->click();
        // Read while the dialog is still open; after exec() it would be hidden in any case.
        OpenAfterVeto = D->isVisible();
        D->Allow = true;
        // Enter in the edit reaches the default button, OK.
        D->edName->setFocus();
        QTest::keyClick(D->edName, Qt::Key_Return);
    });
    EXPECT_EQ(Dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(OpenAfterVeto);
    // One call for the refused click and one for Enter.
    EXPECT_EQ(Dialog.OKCalls, 2);

    // Cancel and Escape close without the hook.
    WhenModal<TfmProbeDialog>([](TfmProbeDialog *D) { D->fmModalControls->btCancel->click(); });
    EXPECT_EQ(Dialog.exec(), QDialog::Rejected);
    WhenModal<TfmProbeDialog>([](TfmProbeDialog *D) { QTest::keyClick(D, Qt::Key_Escape); });
    EXPECT_EQ(Dialog.exec(), QDialog::Rejected);
    // Still 2 after both rejections, so neither way out ran the hook.
    EXPECT_EQ(Dialog.OKCalls, 2);
}

TEST(BaseDialog, AFailingHookShowsItsErrorAndKeepsTheDialogOpen)
{
    TfmProbeDialog Dialog;
    Dialog.Raise = [] { throw Exception(QStringLiteral("Database is locked")); };
    QString Shown;
    bool OpenAfterError = false;
    WhenModal<TfmProbeDialog>([&](TfmProbeDialog *D) {
        // Registered before the click, because click() does not return until the error box has
        // been closed.
        WhenModal<QMessageBox>([&](QMessageBox *Box) {
            Shown = Box->text();
            Box->accept();
        });
        D->fmModalControls->btOK->click();
        OpenAfterError = D->isVisible();
        // A silent abort keeps it open without a message.
        D->Raise = [] { throw EAbort(); };
        D->fmModalControls->btOK->click();
        // The dialog itself is still the active modal widget, so no box has opened over it.
        EXPECT_EQ(QApplication::activeModalWidget(), D);
        // Ends exec(), which would otherwise wait forever as the hook still throws.
        D->reject();
    });
    EXPECT_EQ(Dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(Shown, QStringLiteral("Database is locked"));
    EXPECT_TRUE(OpenAfterError);
}

TEST(BaseDialog, RequireFieldsStopsAtTheFirstEnabledEmptyControl)
{
    TfmBaseDialog Dialog;
    auto *Disabled = new QLineEdit(&Dialog);
    Disabled->setEnabled(false);
    // Blanks count as input: the message below names the server, not this edit.
    auto *Blanks = new QLineEdit(QStringLiteral("   "), &Dialog);
    auto *Caption = new QLabel(&Dialog); // holds no input: skipped
    auto *Empty = new QComboBox(&Dialog);
    Empty->setEditable(true);
    auto *AlsoEmpty = new QLineEdit(&Dialog);
    const QList<QWidget *> Controls{Disabled, Blanks, Caption, Empty, AlsoEmpty};
    // Names pair with the controls by position. Disabled and Caption are skipped and Blanks
    // passes, so the fourth control is the first to fail and gives "Server"; Port, also empty, is
    // not reported.
    const QStringList Names{"Disabled", "Blanks", "Caption", "Server", "Port"};

    QStringList Messages;
    WhenModal<QMessageBox>([&](QMessageBox *Box) {
        EXPECT_EQ(Box->icon(), QMessageBox::Information);
        Messages << Box->text();
        Box->accept();
    });
    EXPECT_FALSE(Dialog.RequireFields(Controls, Names));
    EXPECT_EQ(Messages, (QStringList{"Server is required"}));
    EXPECT_EQ(Dialog.focusWidget(), Empty);

    Empty->setEditText(QStringLiteral("mail.example.org"));
    AlsoEmpty->setText(QStringLiteral("25"));
    // Passes although the disabled edit is still empty.
    EXPECT_TRUE(Dialog.RequireFields(Controls, Names));
}

TEST(BaseDialog, RequireFieldsNamesAnEditByItsLabelInTheProgramsLanguage)
{
    const struct
    {
        const char *Language;
        const char *Expected;
    } Cases[] = {
        {"English", "Community & key is required"},
        {"French", "Community & key est obligatoire"},
        {"German", "Community & key ist erforderlich"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Language);
        // The language belongs to the whole program, so it is set back to English after the loop.
        Lang().SetLanguage(QString::fromUtf8(C.Language));
        TfmBaseDialog Dialog;
        auto *Host = new QLineEdit(QStringLiteral("router"), &Dialog);
        // Without a list of names the caption of the buddy label serves. In it a single & marks
        // the shortcut key and && stands for a plain &, so "&Community && key" reads "Community &
        // key".
        auto *Community = new QLineEdit(&Dialog);
        (new QLabel(QStringLiteral("&Host"), &Dialog))->setBuddy(Host);
        (new QLabel(QStringLiteral("&Community && key"), &Dialog))->setBuddy(Community);
        QString Message;
        WhenModal<QMessageBox>([&](QMessageBox *Box) {
            Message = Box->text();
            Box->accept();
        });
        EXPECT_FALSE(Dialog.RequireFields({Host, Community}));
        EXPECT_EQ(Message, QString::fromUtf8(C.Expected));
    }
    Lang().SetLanguage(QStringLiteral("English"));
}

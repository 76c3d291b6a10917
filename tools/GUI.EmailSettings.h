#pragma once
// How the program sends e-mail (the SMTP keys shared by all its mail) and
// one recipient address that belongs to the caller, with a test message sent
// through the real transport from the values on screen.
#include "display/GUI.BaseDialog.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace flowtally {

struct TEmailSettings;

class TfmEmailSettings : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmEmailSettings(QWidget *Owner = nullptr);

    // Shows the dialog for the caller's Address. On OK the address comes
    // back in Address and the SMTP keys are stored and saved at once; true
    // exactly then.
    static bool Execute(QString &Address);

    // Puts the settings and Address into the controls.
    void LoadValues(const QString &Address);
    // Stores the controls into the settings (not saved).
    void StoreValues(QString &Address) const;
    // The connection described by the controls (the stored password when
    // the password edit was left empty).
    void GetEmailSettings(TEmailSettings &Settings) const;
    // False with a message for the user when a field holds a line break.
    bool CheckValues(QString &Message) const;

    QCheckBox *cbSmtpAuto;
    QLabel *lbSmtpHost;
    QLineEdit *leSmtpHost;
    QLabel *lbSmtpAddr;
    QLineEdit *leSmtpAddr;
    QLabel *lbSmtpUser;
    QLineEdit *leSmtpUser;
    QLabel *lbSmtpPass;
    QLineEdit *leSmtpPass;
    QLabel *lbPassNote;
    QLabel *lbConnType;
    QComboBox *cmbSmtpConn;
    QAction *acTest;
    QPushButton *btTest;

    void EnableDisableItems();
    void acTestUpdate();
    void acTestExecute();

protected:
    void FormCreate() override;
    void DoOK(bool &CanClose) override;
};

} // namespace flowtally

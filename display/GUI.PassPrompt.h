#pragma once
// The application password: asked before protected commands, set (twice)
// from the settings dialog. Only its salted hash is kept (UserPass).
#include "display/GUI.BaseDialog.h"

class QLabel;
class QLineEdit;

namespace flowtally {

class TfmPassPrompt : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmPassPrompt(QWidget *Owner = nullptr);

    // The program's icon across the top.
    QWidget *pbPassword;
    QLabel *lbPassword;
    QLineEdit *lePassword;

    // Asks modally with Caption as the edit's label; true on OK, with the
    // text typed (also an empty one).
    static bool Prompt(const QString &Caption, QString &Password);
    // Asks a new password twice and stores it.
    static void SetPassword();
    // Returns when no password is set or the right one is typed; otherwise
    // aborts the calling command silently (EAbort).
    static void AskPassword();
};

} // namespace flowtally

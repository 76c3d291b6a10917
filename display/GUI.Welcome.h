#pragma once
// The first-run window: the interface language (applied at once) and the
// monitoring mode (an adapter or router, or applications).
#include <QWidget>

#include <functional>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace flowtally {

class TfmWelcome : public QWidget
{
    Q_OBJECT
public:
    explicit TfmWelcome(QWidget *Owner = nullptr);

    QLabel *lblLang;
    QComboBox *cmbLang;
    QGroupBox *rgMode;
    QRadioButton *rbModeAdapter;
    QRadioButton *rbModeApplications;
    QLabel *lblFinish;
    QWidget *pbTray;
    QPushButton *btFinish;

    // Fired after each change of language (the creator translates again).
    std::function<void(TfmWelcome *Sender)> OnLanguageChange;
    // Fired once the window has closed.
    std::function<void(TfmWelcome *Sender)> OnClosed;
    // Whether application tracking can be chosen (tests set it).
    static std::function<bool()> ApplicationTrackingSupported;

    // 0 adapter or router, 1 applications, -1 none.
    int ModeIndex() const;
    void cmbLangChange();

protected:
    // The designed size with a dialog border (the user cannot resize it):
    // larger only where the texts in the chosen language need more room.
    void FitDesignedSize();
    void showEvent(QShowEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;
};

} // namespace flowtally

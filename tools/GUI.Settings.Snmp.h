#pragma once
// The SNMP credentials of a router: version, community (v1/v2c) or the
// SNMPv3 user, security level, passwords and algorithms, with a connection
// test that asks the agent for its system group.
#include "display/GUI.BaseDialog.h"
#include "engine/Core.Snmp.h"

#include <functional>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace flowtally {

class TfmSnmpSettings : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmSnmpSettings(QWidget *Owner = nullptr);

    // Puts the record into the controls; the target is kept as it is.
    void SetCommInfo(const TCommInfo &Info);
    // A fresh record from the controls: the kept target, the version of the
    // page shown and that version's credentials.
    void GetCommInfo(TCommInfo &Info) const;

    // The query of the connection test; tests replace it (SnmpGetSystemInfo).
    static std::function<bool(TCommInfo &, QStringList &)> GetSystemInfo;

    QTabWidget *pcDeviceInfo;
    QWidget *tsSNMPv1;
    QWidget *tsSNMPv2;
    QWidget *tsSNMPv3;
    QLineEdit *leCommunityV1;
    QLineEdit *leCommunityV2;
    QComboBox *cmbAuthPriv;
    QLineEdit *leUserName;
    QLineEdit *leAuthPass;
    QComboBox *cmbAuthType;
    QLineEdit *lePrivPass;
    QComboBox *cmbPrivType;
    QAction *acTest;
    QPushButton *btTest;

    void UpdateV3Controls();
    void acTestUpdate();
    void acTestExecute();

protected:
    void FormCreate() override;

private:
    QString m_target;
};

} // namespace flowtally

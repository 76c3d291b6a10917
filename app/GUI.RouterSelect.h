#pragma once
// The dialog that adds a router: an SNMP agent given by its address and the
// ifDescr of its Internet-facing interface, or a UPnP gateway chosen among
// those that discovery found. Its results are the device's configuration
// text, a description and the adapter kind.
#include "display/GUI.BaseDialog.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.Snmp.h"
#include "engine/General.Exception.h"

#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

namespace flowtally {

class TIfList;
class TUPnPDiscovery;

// A router choice that cannot be taken.
class ERouterSelectError : public Exception
{
public:
    using Exception::Exception;
};

// Where the dialog looks for routers; tests replace the program's sources.
struct TRouterSelectSources
{
    std::function<std::unique_ptr<TIfList>()> IfList;              // CreateIfList
    std::function<bool(TCommInfo &, QStringList &)> GetInterfaces; // SnmpGetInterfaces
    std::function<TUPnPDiscovery *()> Discovery;                   // UPnP()
    std::function<uint64_t()> Tick;                                // monotonic milliseconds
    std::function<void(uint32_t)> Sleep;                           // blocks for so many ms

    // The program's sources with the defaults above.
    static TRouterSelectSources &Current();
};

class TfmRouterSelect : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmRouterSelect(QWidget *Owner = nullptr);
    ~TfmRouterSelect() override;

    // The configuration text of the chosen router; empty when neither
    // protocol is chosen.
    QString GetTarget();
    QString GetDescription() const;
    int GetKind() const; // 1 SNMP, 2 UPnP, else 0
    // The chosen SNMP router with its passwords (which the text leaves out).
    TSNMPConfig GetSNMPConfig() const;

    QLabel *lbRouterInfo;
    QRadioButton *rbSNMP;
    QLineEdit *leSNMPTarget;
    QLabel *lbSNMPWanIf;
    QComboBox *cmbSNMPWanIf;
    QRadioButton *rbUPnP;
    QLabel *lbUPnPTarget;
    QComboBox *cmbUPnPTarget;
    QLabel *lbUPnPWanIf;
    QComboBox *cmbUPnPWanIf;
    QTimer *tmGetSnmpWan;
    QAction *acSettings;

    // Private state, open to tests.
    QStringList UDNs; // the UDN of each entry of cmbUPnPTarget
    int32_t Countdown = 0;
    TCommInfo CommInfo;

    void RefreshSnmpInterfaces();
    void FillGateways();
    void FillGatewayWanInterfaces();
    void UpdateControls();
    void tmGetSnmpWanTimer();
    void acSettingsExecute();

protected:
    void FormCreate() override;
    void DoOK(bool &CanClose) override;

private:
    TRouterSelectSources m_sources;
    TUPnPDiscovery *m_discovery = nullptr;
};

} // namespace flowtally

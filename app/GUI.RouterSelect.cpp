/*
 * Builds the dialog that picks a router by SNMP or UPnP, fills its lists and turns the choice into
 * configuration text, a description and a kind number. Construction creates the widgets and then
 * runs FormCreate, which guesses the SNMP address from the default gateway, queries that agent and
 * reads the discovered UPnP gateways. Later edits of the address lead to a new SNMP query through
 * a timer countdown, while a change of gateway refills its WAN list at once. CommInfo carries the
 * SNMP parameters between queries, the settings dialog and the result, and UDNs runs parallel to
 * the gateway list. The discovery's root is read only under its lock.
 */
#include "app/GUI.RouterSelect.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "display/General.NaturalSort.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.UPnP.h"
#include "engine/General.Lang.h"
#include "engine/NetUtil.h"
#include "tools/GUI.Settings.Snmp.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// Data lists that the translation of the form's texts must not touch.
const char *const kNoTranslateProperty = "NoTranslate";

// Qt keeps override cursors on a stack, so each set needs its restore. Tying the pair to a scope
// covers early returns and exceptions as well.
class TWaitCursor
{
public:
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Locks the discovery's root for a scope.
class TRootLock
{
public:
    // Discovery is dereferenced here, so it must not be null, and it must outlive the scope
    // because only a reference to its root is kept.
    explicit TRootLock(TUPnPDiscovery *Discovery) : m_root(Discovery->Root) { m_root.Lock(); }
    ~TRootLock() { m_root.Unlock(); }

private:
    TUPnPDiscovery::TUPnPServiceRoot &m_root;
};

// Both sentences are translated with their placeholder still in place, and the protocol name is
// put in afterwards. The translation keys therefore stay the same for SNMP and UPnP.
QString ProtocolMessage(const char *Sentence, const char *Protocol)
{
    const TLanguageEx &L = Lang();
    return L.Translate(QLatin1String(Sentence)) + QStringLiteral(". ")
         + L.Translate(QStringLiteral(
                           "Your router probably does not support the %s protocol, which is required for this feature."))
               .replace(QStringLiteral("%s"), QLatin1String(Protocol));
}

} // namespace

// Built on the first call and returned by reference, so a caller can replace single functions.
// Each dialog copies the set when it is constructed; a replacement affects only dialogs created
// after it.
TRouterSelectSources &TRouterSelectSources::Current()
{
    static TRouterSelectSources sources{
        [] { return CreateIfList(); },
        [](TCommInfo &Info, QStringList &Names) { return SnmpGetInterfaces(Info, Names); },
        [] { return UPnP(); },
        [] { return CurrentTick(); },
        [](uint32_t Ms) { QThread::msleep(Ms); },
    };
    return sources;
}

TfmRouterSelect::TfmRouterSelect(QWidget *Owner) : TfmBaseDialog(Owner), m_sources(TRouterSelectSources::Current())
{
    setObjectName(QStringLiteral("fmRouterSelect"));
    setWindowTitle(QStringLiteral("Router"));
    resize(600, 470);

    QWidget *Client = ClientArea();
    auto *Layout = new QVBoxLayout(Client);
    Layout->setContentsMargins(0, 0, 0, 0);
    lbRouterInfo = Named(new QLabel(QStringLiteral("In order to monitor your router, Flowtally needs to know its IP "
                                                   "address and its interface connected to the Internet. You may "
                                                   "need to experiment to choose the correct interface."),
                                    Client),
                         "lbRouterInfo");
    lbRouterInfo->setWordWrap(true);
    Layout->addWidget(lbRouterInfo);

    // Each protocol: the radio button, then a row with the target on the
    // left and the WAN interface list on the right, each under its label.
    auto AddRow = [&](QWidget *TargetLabel, QWidget *Target, QLabel *WanLabel, QComboBox *Wan) {
        auto *Grid = new QGridLayout;
        Grid->addWidget(TargetLabel, 0, 0);
        Grid->addWidget(Target, 1, 0);
        Grid->addWidget(WanLabel, 0, 1);
        Grid->addWidget(Wan, 1, 1);
        Layout->addLayout(Grid);
    };
    rbSNMP = Named(new QRadioButton(QStringLiteral("SNMP"), Client), "rbSNMP");
    // Checked before toggled is connected: UpdateControls uses the UPnP widgets and acSettings,
    // which do not exist yet at this point.
    rbSNMP->setChecked(true);
    Layout->addWidget(rbSNMP);
    leSNMPTarget = Named(new QLineEdit(Client), "leSNMPTarget");
    leSNMPTarget->setProperty(kNoTranslateProperty, true);
    auto *lbSNMPTarget = new QLabel(QStringLiteral("IP address"), Client);
    lbSNMPTarget->setBuddy(leSNMPTarget);
    lbSNMPWanIf = Named(new QLabel(QStringLiteral("WAN interface"), Client), "lbSNMPWanIf");
    cmbSNMPWanIf = Named(new QComboBox(Client), "cmbSNMPWanIf");
    AddRow(lbSNMPTarget, leSNMPTarget, lbSNMPWanIf, cmbSNMPWanIf);

    rbUPnP = Named(new QRadioButton(QStringLiteral("UPnP"), Client), "rbUPnP");
    Layout->addWidget(rbUPnP);
    lbUPnPTarget = Named(new QLabel(QStringLiteral("Gateway name"), Client), "lbUPnPTarget");
    cmbUPnPTarget = Named(new QComboBox(Client), "cmbUPnPTarget");
    lbUPnPWanIf = Named(new QLabel(QStringLiteral("WAN interface"), Client), "lbUPnPWanIf");
    cmbUPnPWanIf = Named(new QComboBox(Client), "cmbUPnPWanIf");
    AddRow(lbUPnPTarget, cmbUPnPTarget, lbUPnPWanIf, cmbUPnPWanIf);
    Layout->addStretch(1);
    for (QComboBox *Combo : {cmbSNMPWanIf, cmbUPnPTarget, cmbUPnPWanIf})
        Combo->setProperty(kNoTranslateProperty, true);

    tmGetSnmpWan = Named(new QTimer(this), "tmGetSnmpWan");
    // With Countdown set to 2 by an edit, the first tick comes within a second and the second one
    // a second later, so the query starts one to two seconds after the last keystroke.
    tmGetSnmpWan->setInterval(1000);
    acSettings = Named(new QAction(QStringLiteral("SNMP settings"), this), "acSettings");

    connect(rbSNMP, &QRadioButton::toggled, this, [this] { UpdateControls(); });
    connect(rbUPnP, &QRadioButton::toggled, this, [this] { UpdateControls(); });
    connect(leSNMPTarget, &QLineEdit::textChanged, this, [this] {
        // Changes made while the dialog is being created do not count.
        if (isVisible())
            Countdown = 2;
    });
    connect(tmGetSnmpWan, &QTimer::timeout, this, [this] { RunGuarded([this] { tmGetSnmpWanTimer(); }); });
    connect(cmbUPnPTarget, &QComboBox::currentIndexChanged, this,
            [this] { RunGuarded([this] { FillGatewayWanInterfaces(); }); });
    connect(acSettings, &QAction::triggered, this, [this] { RunGuarded([this] { acSettingsExecute(); }); });

    // Called from the constructor, this runs the FormCreate of this class even if a derived class
    // overrides it. It has to follow the creation of the widgets and acSettings, which it uses.
    FormCreate();
    tmGetSnmpWan->start();
}

TfmRouterSelect::~TfmRouterSelect() = default;

void TfmRouterSelect::FormCreate()
{
    TfmBaseDialog::FormCreate();
    UDNs.clear();
    m_discovery = m_sources.Discovery(); // starts discovery when it is not running yet
    bool WasEmpty;
    {
        // The lock covers just this test. Held through the SNMP query and the wait below, it would
        // block everyone else who needs the root.
        TRootLock Lock(m_discovery);
        WasEmpty = m_discovery->Root.empty();
    }
    const uint64_t Start = m_sources.Tick();

    // The default agent: the first IPv4 default gateway of the adapters.
    {
        const QSignalBlocker Block(leSNMPTarget);
        leSNMPTarget->clear();
        // Without an interface list or an IPv4 gateway the address stays empty, and
        // RefreshSnmpInterfaces then returns without a query.
        if (std::unique_ptr<TIfList> List = m_sources.IfList()) {
            // The break below leaves only the inner loop; the test for an empty text is what ends
            // the search over the adapters.
            for (int I = 0; I < List->Count() && leSNMPTarget->text().isEmpty(); ++I) {
                for (const TIPAddr &Gateway : List->Items(I)->Gateways) {
                    if (Gateway.Family == kFamilyIPv4) {
                        leSNMPTarget->setText(IPToStr(Gateway));
                        break;
                    }
                }
            }
        }
    }
    RefreshSnmpInterfaces();

    // A discovery that has just started gets 3 s before its results are read.
    const uint64_t Elapsed = m_sources.Tick() - Start;
    // The time spent on the SNMP query counts towards the wait: if it took 1200 ms, 1800 ms remain
    // to sleep. The test also keeps the unsigned subtraction from wrapping.
    if (WasEmpty && Elapsed < 3000) {
        TWaitCursor Wait;
        m_sources.Sleep(uint32_t(3000 - Elapsed));
    }
    FillGateways();
    // Needs its own call, because FillGateways blocks the signal that would otherwise fill this
    // list.
    FillGatewayWanInterfaces();

    QPushButton *Settings = AddButton(Lang().Translate(QStringLiteral("Settings")));
    Settings->setObjectName(QStringLiteral("btSettings"));
    connect(Settings, &QPushButton::clicked, acSettings, &QAction::trigger);
    // The button is separate from the action, so it follows the enabled state that UpdateControls
    // sets on acSettings.
    connect(acSettings, &QAction::changed, Settings, [this, Settings] { Settings->setEnabled(acSettings->isEnabled()); });
    UpdateControls();
}

// Queries the agent synchronously and replaces the interface list only on success. After a failure
// the old list and all of CommInfo except its Target stay as they were.
void TfmRouterSelect::RefreshSnmpInterfaces()
{
    if (leSNMPTarget->text().isEmpty())
        return;
    CommInfo.Target = leSNMPTarget->text();
    TWaitCursor Wait;
    // The attempts work on a copy, so a version that also failed does not end up in CommInfo.
    TCommInfo Info = CommInfo;
    QStringList Names;
    while (!m_sources.GetInterfaces(Info, Names)) {
        // An agent that does not speak SNMPv1 is tried once as SNMPv2c.
        if (Info.Version != 1)
            return;
        Info.Version = 2;
    }
    CommInfo = Info; // a successful fallback to SNMPv2c stays
    // Read before the list is cleared, so that the user's choice can be found again by its text.
    const QString Current = cmbSNMPWanIf->currentText();
    SortStringsNatural(Names, 0);
    cmbSNMPWanIf->clear();
    cmbSNMPWanIf->addItems(Names);
    const int Index = Names.indexOf(Current);
    // Index is a position in the sorted Names, which matches the combo box because it was filled
    // from the same list. A former choice now third gives 2, one that has gone gives 0, and an
    // empty list gives -1.
    cmbSNMPWanIf->setCurrentIndex(Index >= 0 ? Index : Names.isEmpty() ? -1 : 0);
}

void TfmRouterSelect::FillGateways()
{
    // Adding the first item to an empty combo box changes its current index. Unblocked, that would
    // run FillGatewayWanInterfaces in the middle of the loop, which takes the root lock a second
    // time.
    const QSignalBlocker Block(cmbUPnPTarget);
    UDNs.clear();
    cmbUPnPTarget->clear();
    {
        TRootLock Lock(m_discovery);
        for (const auto &[Usn, List] : m_discovery->Root) {
            for (const auto &[Udn, Service] : *List) {
                // Both lists must grow together: the row chosen in the combo box is used as an
                // index into UDNs.
                UDNs << Udn;
                cmbUPnPTarget->addItem(Service->Name);
            }
        }
    }
    if (cmbUPnPTarget->count() > 0)
        cmbUPnPTarget->setCurrentIndex(0);
}

// Looks the chosen UDN up in every list of the root, so a device found in several of them gets one
// entry for each. With no gateway selected it returns before touching the WAN list.
void TfmRouterSelect::FillGatewayWanInterfaces()
{
    const int Index = cmbUPnPTarget->currentIndex();
    if (Index < 0 || Index >= UDNs.size())
        return;
    const QString &Udn = UDNs[Index];
    cmbUPnPWanIf->clear();
    TRootLock Lock(m_discovery);
    for (const auto &[Usn, List] : m_discovery->Root) {
        const auto It = List->find(Udn);
        if (It == List->end())
            continue;
        QString Id = It->second->ServiceId;
        // urn:upnp-org:serviceId:WANCommonIFC1 shows as WANCommonIFC1.
        if (const qsizetype Colon = Id.lastIndexOf(QLatin1Char(':')); Colon >= 0)
            Id = Id.mid(Colon + 1);
        cmbUPnPWanIf->addItem(Id);
        cmbUPnPWanIf->setCurrentIndex(0);
    }
}

void TfmRouterSelect::UpdateControls()
{
    const bool Snmp = rbSNMP->isChecked();
    const bool Upnp = rbUPnP->isChecked();
    for (QWidget *W : std::initializer_list<QWidget *>{leSNMPTarget, cmbSNMPWanIf, lbSNMPWanIf})
        W->setEnabled(Snmp);
    for (QWidget *W : std::initializer_list<QWidget *>{cmbUPnPTarget, lbUPnPTarget, cmbUPnPWanIf, lbUPnPWanIf})
        W->setEnabled(Upnp);
    acSettings->setEnabled(Snmp);
}

// Zero means that nothing is pending. Each edit sets Countdown back to 2, so continued typing
// keeps postponing the query.
void TfmRouterSelect::tmGetSnmpWanTimer()
{
    if (Countdown <= 0)
        return;
    if (--Countdown == 0)
        RefreshSnmpInterfaces();
}

void TfmRouterSelect::acSettingsExecute()
{
    // The settings form starts with the address now on screen, which CommInfo may not have yet
    // while a countdown is running.
    CommInfo.Target = leSNMPTarget->text();
    TfmSnmpSettings Form(this);
    Form.SetCommInfo(CommInfo);
    if (Form.exec() != QDialog::Accepted)
        return;
    Form.GetCommInfo(CommInfo);
    RefreshSnmpInterfaces();
}

// A choice that cannot be taken is refused by throwing ERouterSelectError; CanClose is only handed
// to the base class, whose own handling comes first.
void TfmRouterSelect::DoOK(bool &CanClose)
{
    TfmBaseDialog::DoOK(CanClose);
    if (rbSNMP->isChecked()) {
        if (cmbSNMPWanIf->count() == 0)
            throw ERouterSelectError(ProtocolMessage("Router interface cannot be empty", "SNMP"));
        // The list may still be that of an earlier address that answered.
        if (!IsValidSnmpTarget(leSNMPTarget->text()))
            throw ERouterSelectError(Lang().Translate(QStringLiteral("The router address is not valid: %s"))
                                         .replace(QStringLiteral("%s"), leSNMPTarget->text()));
    } else if (rbUPnP->isChecked()) {
        // Tested before the WAN list, since without a gateway that list is never filled and the
        // message would name the wrong cause.
        if (cmbUPnPTarget->count() == 0)
            throw ERouterSelectError(ProtocolMessage("Gateway name cannot be empty", "UPnP"));
        if (cmbUPnPWanIf->count() == 0)
            throw ERouterSelectError(ProtocolMessage("Gateway WAN interface cannot be empty", "UPnP"));
    }
}

TSNMPConfig TfmRouterSelect::GetSNMPConfig() const
{
    TSNMPConfig Config;
    Config.CommInfo = CommInfo;
    // CommInfo holds the address of the last query or settings call, so the text of the field
    // takes precedence.
    Config.CommInfo.Target = leSNMPTarget->text();
    Config.WanIfName = cmbSNMPWanIf->currentText();
    return Config;
}

QString TfmRouterSelect::GetTarget()
{
    if (rbSNMP->isChecked()) {
        CommInfo.Target = leSNMPTarget->text();
        return GetSNMPConfig().SaveToJSON();
    }
    if (rbUPnP->isChecked()) {
        TUPnPConfig Config;
        const int Index = cmbUPnPTarget->currentIndex();
        // An empty combo box has index -1; the UDN then keeps its default value.
        if (Index >= 0 && Index < UDNs.size())
            Config.UDN = UDNs[Index];
        Config.Name = cmbUPnPTarget->currentText();
        return Config.SaveToJSON();
    }
    return QString();
}

QString TfmRouterSelect::GetDescription() const
{
    if (rbSNMP->isChecked())
        return leSNMPTarget->text() + QLatin1Char(' ') + cmbSNMPWanIf->currentText();
    if (rbUPnP->isChecked())
        return cmbUPnPTarget->currentText() + QLatin1Char(' ') + cmbUPnPWanIf->currentText();
    return QString();
}

int TfmRouterSelect::GetKind() const
{
    // Tests the buttons in the same order as GetTarget and GetDescription, so the three results
    // describe the same choice.
    return rbSNMP->isChecked() ? 1 : rbUPnP->isChecked() ? 2 : 0;
}

} // namespace flowtally

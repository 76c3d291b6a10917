/*
 * Builds a dialog with one page for each SNMP version and carries a TCommInfo in and out of it.
 * The constructor makes the controls, FormCreate adds the test button, SetCommInfo fills the pages
 * and GetCommInfo reads back the one in front. The same GetCommInfo feeds acTestUpdate, which
 * decides whether a test is possible, and acTestExecute, which runs it.
 */
#include "tools/GUI.Settings.Snmp.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "engine/General.Lang.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace flowtally {

std::function<bool(TCommInfo &, QStringList &)> TfmSnmpSettings::GetSystemInfo = [](TCommInfo &Info,
                                                                                   QStringList &Values) {
    return SnmpGetSystemInfo(Info, Values);
};

namespace {

QLineEdit *AddEdit(QFormLayout *Layout, QWidget *Parent, const char *Name, const char *Caption)
{
    auto *Edit = Named(new QLineEdit(Parent), Name);
    auto *Label = new QLabel(QLatin1String(Caption), Parent);
    Label->setBuddy(Edit);
    Layout->addRow(Label, Edit);
    return Edit;
}

} // namespace

TfmSnmpSettings::TfmSnmpSettings(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmSnmpSettings"));
    setWindowTitle(QStringLiteral("SNMP settings"));
    resize(550, 430);

    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    pcDeviceInfo = Named(new QTabWidget(ClientArea()), "pcDeviceInfo");
    Layout->addWidget(pcDeviceInfo);

    tsSNMPv1 = Named(new QWidget(pcDeviceInfo), "tsSNMPv1");
    auto *V1 = new QFormLayout(tsSNMPv1);
    leCommunityV1 = AddEdit(V1, tsSNMPv1, "leCommunityV1", "Community string");
    pcDeviceInfo->addTab(tsSNMPv1, QStringLiteral("SNMPv1"));

    tsSNMPv2 = Named(new QWidget(pcDeviceInfo), "tsSNMPv2");
    auto *V2 = new QFormLayout(tsSNMPv2);
    leCommunityV2 = AddEdit(V2, tsSNMPv2, "leCommunityV2", "Community string");
    pcDeviceInfo->addTab(tsSNMPv2, QStringLiteral("SNMPv2c"));

    tsSNMPv3 = Named(new QWidget(pcDeviceInfo), "tsSNMPv3");
    auto *V3 = new QFormLayout(tsSNMPv3);
    // The position in the list is the code in the record: GetCommInfo writes the index and
    // SetCommInfo selects by it. Here 0 is noAuthNoPriv, 1 authNoPriv and 2 authPriv. Reordering
    // this or the two algorithm lists would change the meaning of existing records.
    cmbAuthPriv = NewList(tsSNMPv3, "cmbAuthPriv",
                          {"No authentication, no privacy (noAuthNoPriv)", "Authentication only (authNoPriv)",
                           "Authentication and privacy (authPriv)"});
    V3->addRow(cmbAuthPriv);
    leUserName = AddEdit(V3, tsSNMPv3, "leUserName", "Username");
    leAuthPass = AddEdit(V3, tsSNMPv3, "leAuthPass", "Authentication password");
    leAuthPass->setEchoMode(QLineEdit::Password);
    cmbAuthType = NewList(tsSNMPv3, "cmbAuthType", {"MD5", "SHA1", "SHA256"});
    V3->addRow(QString(), cmbAuthType);
    lePrivPass = AddEdit(V3, tsSNMPv3, "lePrivPass", "Privacy (encryption) password");
    lePrivPass->setEchoMode(QLineEdit::Password);
    cmbPrivType = NewList(tsSNMPv3, "cmbPrivType", {"DES", "3DES", "AES", "AES-192", "AES-256"});
    V3->addRow(QString(), cmbPrivType);
    pcDeviceInfo->addTab(tsSNMPv3, QStringLiteral("SNMPv3"));
    pcDeviceInfo->setCurrentIndex(0);

    acTest = Named(new QAction(QStringLiteral("Test Connection"), this), "acTest");
    connect(acTest, &QAction::triggered, this, [this] { RunGuarded([this] { acTestExecute(); }); });
    connect(cmbAuthPriv, &QComboBox::currentIndexChanged, this, [this] { UpdateV3Controls(); });

    // The test's availability follows every entry.
    for (QLineEdit *Edit : {leCommunityV1, leCommunityV2, leUserName, leAuthPass, lePrivPass})
        connect(Edit, &QLineEdit::textChanged, this, [this] { acTestUpdate(); });
    connect(cmbAuthPriv, &QComboBox::currentIndexChanged, this, [this] { acTestUpdate(); });
    connect(pcDeviceInfo, &QTabWidget::currentChanged, this, [this] { acTestUpdate(); });

    // Needs acTest and all three pages, because it ends in acTestUpdate, which reads them. Called
    // from this constructor, it runs this class's override.
    FormCreate();
    UpdateV3Controls();
}

void TfmSnmpSettings::FormCreate()
{
    TfmBaseDialog::FormCreate();
    btTest = AddButton(QStringLiteral("Test"));
    btTest->setObjectName(QStringLiteral("btTest"));
    btTest->setText(acTest->text());
    connect(btTest, &QPushButton::clicked, acTest, &QAction::trigger);
    connect(acTest, &QAction::changed, btTest, [this] { btTest->setEnabled(acTest->isEnabled()); });
    // Comes after the connect, since the button learns the action's state only through the changed
    // signal.
    acTestUpdate();
}

// A Version other than 2 or 3 opens the v1 page. The community goes into both community fields, so
// it is still there when the user switches between v1 and v2c. Controls whose value stays the same
// emit no signal, so the two updates at the end are called outright.
void TfmSnmpSettings::SetCommInfo(const TCommInfo &Info)
{
    m_target = Info.Target;
    pcDeviceInfo->setCurrentWidget(Info.Version == 2 ? tsSNMPv2 : Info.Version == 3 ? tsSNMPv3 : tsSNMPv1);
    leCommunityV1->setText(Info.Community);
    leCommunityV2->setText(Info.Community);
    leUserName->setText(Info.UserName);
    leAuthPass->setText(Info.AuthPass);
    lePrivPass->setText(Info.PrivPass);
    SelectIfValid(cmbAuthPriv, Info.AuthPriv);
    SelectIfValid(cmbAuthType, Info.AuthType);
    SelectIfValid(cmbPrivType, Info.PrivType);
    UpdateV3Controls();
    acTestUpdate();
}

// The reset means that fields of the versions not in front keep their defaults rather than the
// caller's old values. For v3 the passwords are copied at any security level, also from fields
// that UpdateV3Controls has disabled.
void TfmSnmpSettings::GetCommInfo(TCommInfo &Info) const
{
    Info = TCommInfo();
    Info.Target = m_target;
    const QWidget *Page = pcDeviceInfo->currentWidget();
    if (Page == tsSNMPv3) {
        Info.Version = 3;
        Info.UserName = leUserName->text();
        Info.AuthPass = leAuthPass->text();
        Info.PrivPass = lePrivPass->text();
        Info.AuthPriv = uint8_t(cmbAuthPriv->currentIndex());
        Info.AuthType = uint8_t(cmbAuthType->currentIndex());
        Info.PrivType = uint8_t(cmbPrivType->currentIndex());
    } else if (Page == tsSNMPv2) {
        Info.Version = 2;
        Info.Community = leCommunityV2->text();
    } else {
        Info.Version = 1;
        Info.Community = leCommunityV1->text();
    }
}

// Level 0 disables all four fields, 1 opens the authentication pair and 2 the privacy pair as
// well. A disabled field keeps its contents, so going back to a higher level brings them back.
void TfmSnmpSettings::UpdateV3Controls()
{
    const int Level = cmbAuthPriv->currentIndex();
    leAuthPass->setEnabled(Level > 0);
    cmbAuthType->setEnabled(Level > 0);
    lePrivPass->setEnabled(Level > 1);
    cmbPrivType->setEnabled(Level > 1);
}

void TfmSnmpSettings::acTestUpdate()
{
    TCommInfo Info;
    GetCommInfo(Info);
    acTest->setEnabled(SnmpIsConfigured(Info));
}

void TfmSnmpSettings::acTestExecute()
{
    TCommInfo Info;
    QStringList Values;
    bool Ok;
    {
        // The local object restores the cursor when the block ends, by an exception too, and
        // before a message box opens. Info is declared outside because the error text still needs
        // it.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct Restore
        {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        GetCommInfo(Info);
        Ok = GetSystemInfo(Info, Values);
    }
    if (Ok) {
        ShowInfo(Values.join(QStringLiteral("\r\n")));
        return;
    }
    // The numbers tested below are list positions: 2 is authPriv in cmbAuthPriv, and 1 is 3DES in
    // cmbPrivType, where DES is 0.
    QString Text = Lang().Translate(QStringLiteral("Connection error"));
    // This system's SNMP library has no 3DES: say so rather than leave a
    // plain connection error.
    if (Info.Version == 3 && Info.AuthPriv == 2 && Info.PrivType == 1)
        Text += QStringLiteral("\r\n") + Lang().Translate(QStringLiteral("3DES privacy is not supported"));
    ShowError(Text);
}

} // namespace flowtally

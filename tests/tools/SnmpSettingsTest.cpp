// The SNMP settings dialog: the record in and out, the controls of each
// security level and the connection test on a fake query.
#include "tools/GUI.Settings.Snmp.h"

#include "display/ModalHelper.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::WhenModal;

namespace {

// Puts a fake query behind the dialog's static GetSystemInfo hook, so the connection test runs
// without a network. The fake notes each request in Asked, hands out Reply and returns Answers,
// which a test can switch to false to play a failed query. The hook captures the fixture, so
// TearDown must put the saved one back. The tests fill the dialog through SetCommInfo or its
// controls and read the result from GetCommInfo, the enabled states or the message box.
class SnmpSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = TfmSnmpSettings::GetSystemInfo;
        TfmSnmpSettings::GetSystemInfo = [this](TCommInfo &info, QStringList &values) {
            Asked.push_back(info);
            values = Reply;
            return Answers;
        };
    }
    void TearDown() override { TfmSnmpSettings::GetSystemInfo = m_saved; }

    std::vector<TCommInfo> Asked;
    QStringList Reply{"router", "Test router"};
    bool Answers = true;

private:
    std::function<bool(TCommInfo &, QStringList &)> m_saved;
};

} // namespace

// One form and one output record are used throughout, so each GetCommInfo must also overwrite what
// the round before left in the record.
TEST_F(SnmpSettingsTest, RecordGoesInAndComesBackByThePageShown)
{
    TfmSnmpSettings form;
    TCommInfo in;
    in.Target = "10.0.0.1";
    // Version 0 selects the SNMPv1 page, and the version read back comes from the page in front: 0
    // goes in, 1 comes out.
    in.Version = 0;
    in.Community = "secret-community";
    in.MaxRepetitions = 10;
    form.SetCommInfo(in);
    EXPECT_EQ(form.pcDeviceInfo->currentWidget(), form.tsSNMPv1);
    TCommInfo out;
    form.GetCommInfo(out);
    EXPECT_EQ(out.Version, 1);
    EXPECT_EQ(out.Target, "10.0.0.1");
    EXPECT_EQ(out.Community, "secret-community");
    EXPECT_EQ(out.MaxRepetitions, 50) << "walk state starts anew";

    // Both community pages were filled by SetCommInfo but keep separate fields. The edit on the
    // first page must therefore not show up once the second is in front.
    form.leCommunityV1->setText("changed");
    form.pcDeviceInfo->setCurrentWidget(form.tsSNMPv2);
    form.GetCommInfo(out);
    EXPECT_EQ(out.Version, 2);
    EXPECT_EQ(out.Community, "secret-community");

    in.Version = 3;
    in.UserName = "admin";
    in.AuthPass = "authpass123";
    in.PrivPass = "privpass123";
    in.AuthPriv = 2;
    in.AuthType = 2;
    in.PrivType = 9; // outside the list: left as it was
    form.SetCommInfo(in);
    EXPECT_EQ(form.pcDeviceInfo->currentWidget(), form.tsSNMPv3);
    form.GetCommInfo(out);
    EXPECT_EQ(out.Version, 3);
    EXPECT_EQ(out.UserName, "admin");
    EXPECT_EQ(out.AuthPass, "authpass123");
    EXPECT_EQ(out.PrivPass, "privpass123");
    EXPECT_EQ(out.AuthPriv, 2);
    EXPECT_EQ(out.AuthType, 2);
    // 9 matches no item, so the list stays on its first one and 0 is read back.
    EXPECT_EQ(out.PrivType, 0);
    EXPECT_EQ(out.Community, "public") << "SNMPv3 drops the community";
    EXPECT_EQ(form.leAuthPass->echoMode(), QLineEdit::Password);
}

TEST_F(SnmpSettingsTest, SecurityLevelEnablesItsControlsAndTheTest)
{
    TfmSnmpSettings form;
    form.pcDeviceInfo->setCurrentWidget(form.tsSNMPv3);
    struct Case
    {
        int Level;
        const char *User, *Auth, *Priv;
        bool AuthOn, PrivOn, CanTest;
    };
    // A test needs the user name at level 0, the authentication password as well at level 1, and
    // both passwords at level 2. A level also enables just the fields it uses.
    const Case cases[] = {
        {0, "", "", "", false, false, false},
        {0, "admin", "", "", false, false, true},
        {1, "admin", "", "", true, false, false},
        {1, "admin", "authpass", "", true, false, true},
        {2, "admin", "authpass", "", true, true, false},
        {2, "admin", "authpass", "privpass", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Level);
        form.cmbAuthPriv->setCurrentIndex(c.Level);
        form.leUserName->setText(c.User);
        form.leAuthPass->setText(c.Auth);
        form.lePrivPass->setText(c.Priv);
        EXPECT_EQ(form.leAuthPass->isEnabled(), c.AuthOn);
        EXPECT_EQ(form.cmbAuthType->isEnabled(), c.AuthOn);
        EXPECT_EQ(form.lePrivPass->isEnabled(), c.PrivOn);
        EXPECT_EQ(form.cmbPrivType->isEnabled(), c.PrivOn);
        EXPECT_EQ(form.acTest->isEnabled(), c.CanTest);
        EXPECT_EQ(form.btTest->isEnabled(), c.CanTest);
    }
    // On this page an empty community alone is enough to switch the test off.
    form.pcDeviceInfo->setCurrentWidget(form.tsSNMPv1);
    form.leCommunityV1->clear();
    EXPECT_FALSE(form.acTest->isEnabled());
    EXPECT_EQ(form.btTest->text(), "Test Connection");
}

TEST_F(SnmpSettingsTest, ConnectionTestShowsTheSystemGroupOrAnError)
{
    TfmSnmpSettings form;
    TCommInfo in;
    in.Target = "10.0.0.1";
    form.SetCommInfo(in);
    QString shown;
    // Prepared before the click, which returns only after the box is closed.
    WhenModal<QMessageBox>([&](QMessageBox *box) {
        shown = box->text();
        box->accept();
    });
    form.btTest->click();
    // The two texts of Reply, joined by a line break.
    EXPECT_EQ(shown, "router\r\nTest router");
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Target, "10.0.0.1");
    // The record set no community, so the query carries the default "public".
    EXPECT_EQ(Asked[0].Community, "public");

    struct Case
    {
        uint8_t PrivType;
        const char *Text;
    };
    Answers = false;
    form.pcDeviceInfo->setCurrentWidget(form.tsSNMPv3);
    form.leUserName->setText("admin");
    // Triggering a disabled action does nothing, so the name and both passwords that level 2 asks
    // for are filled in before the loop.
    form.cmbAuthPriv->setCurrentIndex(2);
    form.leAuthPass->setText("authpass123");
    form.lePrivPass->setText("privpass123");
    // Both queries fail alike; with item 1 of the privacy list the message gains a second line
    // naming the likely cause.
    for (const Case c : {Case{2, "Connection error"}, Case{1, "Connection error\r\n3DES privacy is not supported"}}) {
        form.cmbPrivType->setCurrentIndex(c.PrivType);
        // Reset for each case, so Critical must come from the box just shown.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        WhenModal<QMessageBox>([&](QMessageBox *box) {
            shown = box->text();
            icon = box->icon();
            box->accept();
        });
        form.acTest->trigger();
        EXPECT_EQ(shown, c.Text);
        EXPECT_EQ(icon, QMessageBox::Critical);
    }
}

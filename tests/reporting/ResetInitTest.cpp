// The reset question and its starting amounts.
#include "reporting/GUI.ResetInit.h"

#include "reporting/UsageFixture.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

using namespace flowtally;

namespace {

class ResetInitTest : public test::UsageFixture
{
};

TEST_F(ResetInitTest, QuestionQuotesTheTarget)
{
    // The apostrophe inside the quoted target is doubled: Bob's becomes Bob''s.
    TfmResetInit D(QStringLiteral("Bob's Laptop"));
    EXPECT_EQ(D.windowTitle(), QStringLiteral("Flowtally"));
    EXPECT_EQ(D.lbWarning->text(), QStringLiteral("Are you sure you want to reset all statistics for 'Bob''s Laptop'?"));
    EXPECT_TRUE(D.lbWarning->font().bold());
    EXPECT_EQ(D.cmbBytesUnitIn->currentText(), QStringLiteral("MB"));
    EXPECT_EQ(D.leBytesOut->text(), QStringLiteral("0"));
}

TEST_F(ResetInitTest, StartingAmounts)
{
    AddAdapter(QStringLiteral("eth0"));
    struct Case
    {
        const char *Text;
        int Unit; // 0 KB, 1 MB, 2 GB
        int VolumeMult;
        qint64 Bytes;
    };
    TfmResetInit D(QStringLiteral("alice"));
    // VolumeMult 0 counts in steps of 1024 and 1 in steps of 1000, so 2 GB is 2147483648 or
    // 2000000000 bytes. Text that is no whole number, a negative number and a VolumeMult of 2 give
    // 0. The product for 2147483647 GB is about 2.3e18, which needs 64-bit arithmetic but still
    // fits a qint64.
    for (const Case &C : {Case{"2", 2, 0, 2147483648LL}, Case{"2", 2, 1, 2000000000LL}, Case{"1.5", 2, 0, 0},
                          Case{"abc", 1, 0, 0}, Case{"-4", 1, 0, 0}, Case{"3", 0, 0, 3072}, Case{"3", 1, 1, 3000000},
                          Case{"2147483647", 2, 0, 2147483647LL * 1073741824LL}, Case{"5", 1, 2, 0}}) {
        // One dialog serves all cases, so a multiplier read just once at construction would fail
        // here.
        Settings().Hidden->VolumeMult = static_cast<quint8>(C.VolumeMult);
        D.leBytesIn->setText(QString::fromLatin1(C.Text));
        D.cmbBytesUnitIn->setCurrentIndex(C.Unit);
        D.leBytesOut->setText(QString::fromLatin1(C.Text));
        D.cmbBytesUnitOut->setCurrentIndex(C.Unit);
        EXPECT_EQ(D.GetReceivedBytes(), C.Bytes) << C.Text << " " << C.Unit << " " << C.VolumeMult;
        EXPECT_EQ(D.GetSentBytes(), C.Bytes) << C.Text << " " << C.Unit << " " << C.VolumeMult;
    }
}

TEST_F(ResetInitTest, NoEnabledAdapterNoStartingAmounts)
{
    AddAdapter(QStringLiteral("eth0"), akLocal, false);
    TfmResetInit D(QStringLiteral("alice"));
    EXPECT_FALSE(D.leBytesIn->isEnabled());
    EXPECT_FALSE(D.cmbBytesUnitOut->isEnabled());
    // setText works on a disabled field too, so the 0 comes from the getter and not from an empty
    // input.
    D.leBytesIn->setText(QStringLiteral("5"));
    EXPECT_EQ(D.GetReceivedBytes(), 0);
}

} // namespace

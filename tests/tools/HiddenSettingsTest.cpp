// The hidden settings editor: the eight values in and out, refused entries
// with their message, bold rows for changed values.
#include "tools/GUI.HiddenSettings.h"

#include "display/ModalHelper.h"
#include "engine/Core.Settings.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace flowtally;
using flowtally::test::WhenModal;

namespace {

// Gives each test the same starting settings, then drives the editor the way a user would: Enter
// types a text into a row, and Value, IsChanged and the cell fonts show what the form made of it.
// The results are read from Settings().Hidden only after the form's own block has closed, since
// its edits are looked for there once it is destroyed. TryStrToBool and the editors' length limits
// are checked directly.
class HiddenSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Freeing comes first, so that nothing an earlier test or round stored can survive; the
        // reference below is taken afterwards for the same reason.
        FreeSettings();
        THidden &H = *Settings().Hidden;
        H.SmoothGraph = true;
        H.MeanSamples = 5;
        H.NumberOfDecimals = 0;
        H.ThousandSeparator = true;
        H.GraphDataFile.clear();
        H.GraphDataPeriod = 1;
        H.CustomRanges.clear();
        H.OriginAxis = true;
    }
    void TearDown() override { FreeSettings(); }

    // Enters Text and answers the error box, if one opens, with OK;
    // returns its text (empty when none opened).
    static QString Enter(TfmHiddenSettings &Form, int Row, const QString &Text)
    {
        // The check runs ahead of SetValue because the box is modal: its answer has to be arranged
        // before SetValue opens it, or the call would wait there for a user.
        const QString Error = TfmHiddenSettings::CheckValue(Row, Text);
        QString Shown;
        if (!Error.isEmpty())
            WhenModal<QMessageBox>([&Shown](QMessageBox *Box) {
                Shown = Box->text();
                Box->accept();
            });
        // SetValue must return true exactly when CheckValue finds no error, so each call of Enter
        // also tests that the two agree.
        EXPECT_EQ(Form.SetValue(Row, Text), Error.isEmpty());
        return Shown;
    }
};

} // namespace

TEST_F(HiddenSettingsTest, ValuesGoBackIntoTheSettingsWhenTheEditorIsDestroyed)
{
    {
        // The inner block ends the form's life before the settings are read further down.
        TfmHiddenSettings Form;
        EXPECT_EQ(Form.veHiddenSettings->rowCount(), 8);
        EXPECT_EQ(Form.Value(TfmHiddenSettings::rowSmoothGraph), QStringLiteral("True"));
        EXPECT_EQ(Form.Value(TfmHiddenSettings::rowMeanSamples), QStringLiteral("5"));
        EXPECT_FALSE(Form.IsChanged(TfmHiddenSettings::rowMeanSamples));
        // Each of the eight entries differs from what SetUp wrote, which is why the loop below can
        // expect every row to be changed. The three booleans start true and are turned off by
        // three spellings: "no", "0" and "False".
        Enter(Form, TfmHiddenSettings::rowSmoothGraph, QStringLiteral("no"));
        Enter(Form, TfmHiddenSettings::rowMeanSamples, QStringLiteral("12"));
        Enter(Form, TfmHiddenSettings::rowNumberOfDecimals, QStringLiteral("2"));
        Enter(Form, TfmHiddenSettings::rowThousandSeparator, QStringLiteral("0"));
        Enter(Form, TfmHiddenSettings::rowGraphDataFile, QStringLiteral("/tmp/rates.csv"));
        Enter(Form, TfmHiddenSettings::rowGraphDataPeriod, QStringLiteral("3600"));
        // One prefix range and one from-to range in a single entry, joined by a comma; the
        // settings must return the text unaltered.
        Enter(Form, TfmHiddenSettings::rowCustomRanges, QStringLiteral("10.0.0.0/8,192.168.1.1-192.168.1.20"));
        Enter(Form, TfmHiddenSettings::rowOriginAxis, QStringLiteral("False"));
        for (int Row = 0; Row < TfmHiddenSettings::kRowCount; ++Row) {
            EXPECT_TRUE(Form.IsChanged(Row)) << Row;
            EXPECT_TRUE(Form.veHiddenSettings->item(Row, 1)->font().bold()) << Row;
        }
        Enter(Form, TfmHiddenSettings::rowMeanSamples, QStringLiteral("5"));
        EXPECT_FALSE(Form.veHiddenSettings->item(TfmHiddenSettings::rowMeanSamples, 0)->font().bold())
            << "back at its default, the row loses its bold face";
        // Entered again because 5 equals the starting value, and reading 5 back would not show
        // that anything was written.
        Enter(Form, TfmHiddenSettings::rowMeanSamples, QStringLiteral("12"));
    }
    const THidden &H = *Settings().Hidden;
    EXPECT_FALSE(H.SmoothGraph);
    EXPECT_EQ(H.MeanSamples, 12u);
    EXPECT_EQ(H.NumberOfDecimals, 2);
    EXPECT_FALSE(H.ThousandSeparator);
    EXPECT_EQ(H.GraphDataFile, QStringLiteral("/tmp/rates.csv"));
    EXPECT_EQ(H.GraphDataPeriod, 3600);
    EXPECT_EQ(H.CustomRanges, QStringLiteral("10.0.0.0/8,192.168.1.1-192.168.1.20"));
    EXPECT_FALSE(H.OriginAxis);
}

// Values are taken as entered and read back by the rows' rules: no box
// opens but for a custom LAN range that does not parse.
TEST_F(HiddenSettingsTest, ValuesAreReadBackByTheRowsRules)
{
    // Stored is the setting as decimal text. The period is held within 1 to 3600, so "0" gives 1
    // and "99999" gives 3600, while "x" gives 1. Boolean texts that cannot be read give 1. A mean
    // of "-1" wraps in 32 bits to 2^32 - 1, which is 4294967295.
    const struct
    {
        int Row;
        const char *Text;
        const char *Stored;
    } Cases[] = {
        {TfmHiddenSettings::rowGraphDataPeriod, "0", "1"},
        {TfmHiddenSettings::rowGraphDataPeriod, "99999", "3600"},
        {TfmHiddenSettings::rowGraphDataPeriod, "x", "1"},
        {TfmHiddenSettings::rowSmoothGraph, "no", "0"},
        {TfmHiddenSettings::rowSmoothGraph, "maybe", "1"},
        {TfmHiddenSettings::rowOriginAxis, "", "1"},
        {TfmHiddenSettings::rowMeanSamples, "x", "5"},
        {TfmHiddenSettings::rowMeanSamples, "-1", "4294967295"}, // stored unsigned
        {TfmHiddenSettings::rowNumberOfDecimals, "x", "0"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string("row ") + std::to_string(C.Row) + " " + C.Text);
        // The framework runs SetUp once per test, not per round. Without this call the second
        // round would leave the period at 3600 and the third would no longer start from 1.
        SetUp();
        {
            TfmHiddenSettings Form;
            EXPECT_EQ(Enter(Form, C.Row, QString::fromUtf8(C.Text)), QString());
            EXPECT_EQ(Form.Value(C.Row), QString::fromUtf8(C.Text)) << "the cell keeps what was entered";
        }
        const THidden &H = *Settings().Hidden;
        // The fields are brought to text so that one table column can hold booleans, signed and
        // unsigned numbers. A row added to the table without a case here leaves Stored empty and
        // fails the comparison.
        QString Stored;
        switch (C.Row) {
        case TfmHiddenSettings::rowGraphDataPeriod: Stored = QString::number(H.GraphDataPeriod); break;
        case TfmHiddenSettings::rowSmoothGraph: Stored = QString::number(int(H.SmoothGraph)); break;
        case TfmHiddenSettings::rowOriginAxis: Stored = QString::number(int(H.OriginAxis)); break;
        case TfmHiddenSettings::rowMeanSamples: Stored = QString::number(H.MeanSamples); break;
        case TfmHiddenSettings::rowNumberOfDecimals: Stored = QString::number(H.NumberOfDecimals); break;
        default: break;
        }
        EXPECT_EQ(Stored, QString::fromUtf8(C.Stored));
    }
}

// An invalid custom LAN range is refused at entry with the item named.
TEST_F(HiddenSettingsTest, AnInvalidCustomRangeIsRefusedWithTheItemNamed)
{
    // A prefix of 40 exceeds the 32 bits of an IPv4 address, and "abc" is no address at all. The
    // message is compared whole, with the refused item at its end.
    const struct { const char *Text; const char *Message; } Cases[] = {
        {"10.0.0.0/40", "Erroneus string: 10.0.0.0/40"},
        {"abc", "Erroneus string: abc"},
    };
    {
        TfmHiddenSettings Form;
        for (const auto &C : Cases) {
            const int Row = TfmHiddenSettings::rowCustomRanges;
            EXPECT_EQ(Enter(Form, Row, QString::fromUtf8(C.Text)), QString::fromUtf8(C.Message)) << C.Text;
            EXPECT_EQ(Form.Value(Row), QString()) << "the cell keeps its value";
        }
        Enter(Form, TfmHiddenSettings::rowCustomRanges, QString()); // empty is accepted
    }
    // Neither refused text may reach the settings when the form goes.
    EXPECT_EQ(Settings().Hidden->CustomRanges, QString());
}

TEST_F(HiddenSettingsTest, BooleanTexts)
{
    // Ok is the expected return value and Value the expected result. Letter case does not matter,
    // and a number such as -3 counts as true because it is not zero. An empty text is refused, not
    // read as false.
    const struct { const char *Text; bool Ok, Value; } Cases[] = {
        {"True", true, true}, {"false", true, false}, {"NO", true, false}, {"yes", true, true},
        {"0", true, false},   {"-3", true, true},     {"", false, false},  {"maybe", false, false},
    };
    for (const auto &C : Cases) {
        bool Value = false;
        EXPECT_EQ(TfmHiddenSettings::TryStrToBool(QString::fromUtf8(C.Text), Value), C.Ok) << C.Text;
        // The output is compared only after a success; what a refusal leaves in it is not laid
        // down here.
        if (C.Ok) {
            EXPECT_EQ(Value, C.Value) << C.Text;
        }
    }
}

// The text rows' editors take as much as the settings keep, and no more.
TEST_F(HiddenSettingsTest, TextEditorsTakeAsMuchAsTheSettingsKeep)
{
    TfmHiddenSettings Form;
    const struct
    {
        int Row;
        const char *Key;
    } Cases[] = {{TfmHiddenSettings::rowGraphDataFile, "GraphDataFile"},
                 {TfmHiddenSettings::rowCustomRanges, "CustomRanges"}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Key);
        const QModelIndex Index = Form.veHiddenSettings->model()->index(C.Row, 1);
        QStyleOptionViewItem Option;
        // The delegate is asked for its editor directly, without starting an edit in the table.
        // The viewport is the parent, but the pointer deletes the editor first, at the end of each
        // round, and a deleted child takes itself off its parent's list.
        std::unique_ptr<QWidget> Editor(Form.veHiddenSettings->itemDelegateForIndex(Index)->createEditor(
            Form.veHiddenSettings->viewport(), Option, Index));
        auto *Line = qobject_cast<QLineEdit *>(Editor.get());
        ASSERT_NE(Line, nullptr);
        // QLineEdit cuts a set text at its maximum length, so the remaining size shows the limit.
        // This works only while the bound is no larger than the 20000 characters offered.
        Line->setText(QString(20000, QLatin1Char('r')));
        EXPECT_EQ(Line->text().size(), TSettings::TextBound(QLatin1String(C.Key)));
    }
}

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

class HiddenSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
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
        const QString Error = TfmHiddenSettings::CheckValue(Row, Text);
        QString Shown;
        if (!Error.isEmpty())
            WhenModal<QMessageBox>([&Shown](QMessageBox *Box) {
                Shown = Box->text();
                Box->accept();
            });
        EXPECT_EQ(Form.SetValue(Row, Text), Error.isEmpty());
        return Shown;
    }
};

} // namespace

TEST_F(HiddenSettingsTest, ValuesGoBackIntoTheSettingsWhenTheEditorIsDestroyed)
{
    {
        TfmHiddenSettings Form;
        EXPECT_EQ(Form.veHiddenSettings->rowCount(), 8);
        EXPECT_EQ(Form.Value(TfmHiddenSettings::rowSmoothGraph), QStringLiteral("True"));
        EXPECT_EQ(Form.Value(TfmHiddenSettings::rowMeanSamples), QStringLiteral("5"));
        EXPECT_FALSE(Form.IsChanged(TfmHiddenSettings::rowMeanSamples));
        Enter(Form, TfmHiddenSettings::rowSmoothGraph, QStringLiteral("no"));
        Enter(Form, TfmHiddenSettings::rowMeanSamples, QStringLiteral("12"));
        Enter(Form, TfmHiddenSettings::rowNumberOfDecimals, QStringLiteral("2"));
        Enter(Form, TfmHiddenSettings::rowThousandSeparator, QStringLiteral("0"));
        Enter(Form, TfmHiddenSettings::rowGraphDataFile, QStringLiteral("/tmp/rates.csv"));
        Enter(Form, TfmHiddenSettings::rowGraphDataPeriod, QStringLiteral("3600"));
        Enter(Form, TfmHiddenSettings::rowCustomRanges, QStringLiteral("10.0.0.0/8,192.168.1.1-192.168.1.20"));
        Enter(Form, TfmHiddenSettings::rowOriginAxis, QStringLiteral("False"));
        for (int Row = 0; Row < TfmHiddenSettings::kRowCount; ++Row) {
            EXPECT_TRUE(Form.IsChanged(Row)) << Row;
            EXPECT_TRUE(Form.veHiddenSettings->item(Row, 1)->font().bold()) << Row;
        }
        Enter(Form, TfmHiddenSettings::rowMeanSamples, QStringLiteral("5"));
        EXPECT_FALSE(Form.veHiddenSettings->item(TfmHiddenSettings::rowMeanSamples, 0)->font().bold())
            << "back at its default, the row loses its bold face";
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

TEST_F(HiddenSettingsTest, AValueOfTheWrongKindOrOutOfRangeIsRefusedWithAMessage)
{
    const struct { int Row; const char *Text; const char *Message; } Cases[] = {
        {TfmHiddenSettings::rowSmoothGraph, "maybe", "Smooth graph must be True or False"},
        {TfmHiddenSettings::rowMeanSamples, "x", "Mean samples must be a whole number from 0 to 3600"},
        {TfmHiddenSettings::rowNumberOfDecimals, "16", "Number of decimals must be a whole number from 0 to 15"},
        {TfmHiddenSettings::rowGraphDataPeriod, "0", "Graph data period must be a whole number from 1 to 3600"},
        {TfmHiddenSettings::rowGraphDataPeriod, "99999", "Graph data period must be a whole number from 1 to 3600"},
        {TfmHiddenSettings::rowCustomRanges, "10.0.0.0/40", "Erroneus string: 10.0.0.0/40"},
        {TfmHiddenSettings::rowCustomRanges, "abc", "Erroneus string: abc"},
    };
    {
        TfmHiddenSettings Form;
        for (const auto &C : Cases) {
            const QString Before = Form.Value(C.Row);
            EXPECT_EQ(Enter(Form, C.Row, QString::fromUtf8(C.Text)), QString::fromUtf8(C.Message)) << C.Text;
            EXPECT_EQ(Form.Value(C.Row), Before) << "the cell keeps its value";
        }
        Enter(Form, TfmHiddenSettings::rowCustomRanges, QString()); // empty is accepted
    }
    EXPECT_TRUE(Settings().Hidden->SmoothGraph);
    EXPECT_EQ(Settings().Hidden->GraphDataPeriod, 1);
    EXPECT_EQ(Settings().Hidden->CustomRanges, QString());
}

TEST_F(HiddenSettingsTest, BooleanTexts)
{
    const struct { const char *Text; bool Ok, Value; } Cases[] = {
        {"True", true, true}, {"false", true, false}, {"NO", true, false}, {"yes", true, true},
        {"0", true, false},   {"-3", true, true},     {"", false, false},  {"maybe", false, false},
    };
    for (const auto &C : Cases) {
        bool Value = false;
        EXPECT_EQ(TfmHiddenSettings::TryStrToBool(QString::fromUtf8(C.Text), Value), C.Ok) << C.Text;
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
        std::unique_ptr<QWidget> Editor(Form.veHiddenSettings->itemDelegateForIndex(Index)->createEditor(
            Form.veHiddenSettings->viewport(), Option, Index));
        auto *Line = qobject_cast<QLineEdit *>(Editor.get());
        ASSERT_NE(Line, nullptr);
        Line->setText(QString(20000, QLatin1Char('r')));
        EXPECT_EQ(Line->text().size(), TSettings::TextBound(QLatin1String(C.Key)));
    }
}

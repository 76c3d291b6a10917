// The downtime window of one day: the hourly average ping as a chart and the
// day's outages as a list.
#include "tools/GUI.Downtime.h"

#include "engine/Core.Formatter.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "reporting/GUI.UsageChart.h"

#include <QLabel>
#include <QLocale>
#include <QPixmap>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

QString CellText(TfmDowntime &Form, PBranchlyNode Node, int Column, TBSTTextType Type)
{
    QString text;
    Form.stDowntime->OnGetText(Form.stDowntime, Node, Column, Type, text);
    return text;
}

TEST(DowntimeWindowTest, TheDaysPingsAndOutages)
{
    test::TempDatabase db;
    Lang().SetLanguage(QStringLiteral("English"));
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) VALUES "
        "('2024-05-06', 10, 20, 90, 3), ('2024-05-06', 9, 20, 100, 4), ('2024-05-06', 11, 0, 0, 0), "
        "('2024-05-07', 9, 5, 50, 1)"));
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES ('2024-05-06', '23:50:00', 1200), "
        "('2024-05-06', '08:15:00', 90), ('2024-05-05', '23:55:00', 600)"));

    auto form = TfmDowntime::CreateForDay(nullptr, DayTime::encodeDate(2024, 5, 6));
    // Its caption and two dividers are all the window says: no day.
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Downtime"));
    QStringList texts;
    for (const QLabel *shown : form->findChildren<QLabel *>())
        texts << shown->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Average ping"), QStringLiteral("Downtime")}));
    ASSERT_EQ(form->Chart->Series.Count(), 3);
    EXPECT_EQ(form->Chart->Mode(), TUsageChart::cmReceived);
    EXPECT_TRUE(form->Chart->RawValues);
    EXPECT_EQ(form->Chart->Series[0]->Received, 25u); // 100 / 4, by hour
    EXPECT_EQ(form->Chart->Series[1]->Received, 30u);
    EXPECT_EQ(form->Chart->Series[2]->Received, 0u); // no pings counted: no division
    QString label = QStringLiteral("25");
    form->Chart->OnGetValueLabel(form->Chart, 25, label);
    EXPECT_EQ(label, QStringLiteral("25 ms"));

    // The outages that began on the day, in start order, the late one whole.
    ASSERT_EQ(form->Items.size(), 2u);
    ASSERT_EQ(form->stDowntime->GetRootNodeCount(), 2u);
    PBranchlyNode first = form->stDowntime->GetFirst();
    PBranchlyNode second = form->stDowntime->GetNextSibling(first);
    EXPECT_EQ(CellText(*form, first, 0, ttNormal), QLocale().toString(QTime(8, 15), QLocale::ShortFormat));
    EXPECT_EQ(CellText(*form, first, 1, ttCopy), Formatter().FormatDuration(90));
    EXPECT_EQ(CellText(*form, first, 0, ttExport), QStringLiteral("2024-05-06 08:15:00"));
    EXPECT_EQ(CellText(*form, second, 0, ttExport), QStringLiteral("2024-05-06 23:50:00"));
    EXPECT_EQ(CellText(*form, second, 1, ttExport), QStringLiteral("1200"));
    EXPECT_EQ(CellText(*form, second, 1, ttStatic), QString());
    if (const QByteArray path = qgetenv("FLOWTALLY_DOWNTIME_SHOT"); !path.isEmpty()) {
        form->show();
        form->grab().save(QString::fromLocal8Bit(path));
    }

    // A day with pings and no outage: a chart and an empty list.
    auto quiet = TfmDowntime::CreateForDay(nullptr, DayTime::encodeDate(2024, 5, 7));
    EXPECT_EQ(quiet->Chart->Series.Count(), 1);
    EXPECT_EQ(quiet->stDowntime->GetRootNodeCount(), 0u);
}

// In every locale the hours read as hours and minutes, never with seconds
// (the C locale's own short time has them).
TEST(DowntimeWindowTest, HourCaptionsInEveryLocale)
{
    test::TempDatabase db;
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) VALUES "
        "('2024-05-06', 0, 20, 90, 3), ('2024-05-06', 9, 20, 100, 4), ('2024-05-06', 23, 5, 50, 1)"));
    const QLocale saved;
    const struct
    {
        QLocale locale;
        QStringList captions;
    } cases[] = {
        {QLocale::c(), {"00:00", "09:00", "23:00"}},
        {QLocale(QLocale::German, QLocale::Germany), {"00:00", "09:00", "23:00"}},
        {QLocale(QLocale::Finnish, QLocale::Finland), {"0.00", "9.00", "23.00"}},
        {QLocale(QLocale::English, QLocale::UnitedStates), {"12:00 AM", "9:00 AM", "11:00 PM"}},
    };
    for (const auto &c : cases) {
        QLocale::setDefault(c.locale);
        auto form = TfmDowntime::CreateForDay(nullptr, DayTime::encodeDate(2024, 5, 6));
        QStringList captions;
        for (const auto &point : form->Chart->Series) // (narrow spaces read as spaces)
            captions << QString(point->Caption).replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0xA0), QLatin1Char(' '));
        EXPECT_EQ(captions, c.captions) << c.locale.name().toStdString();
    }
    QLocale::setDefault(saved);
}

} // namespace

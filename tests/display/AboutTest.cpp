// The About window: the version lines and the statistics read from the
// database, with the lines that depend on what was recorded.
#include "display/GUI.About.h"
#include "display/GUI.FormBuild.h"
#include "engine/Core.Formatter.h"
#include "engine/TempDatabase.h"

#include "Version.h"
#include "engine/General.Addresses.h"

#include <QGlyphRun>
#include <QGroupBox>
#include <QTextLayout>
#include <QLabel>
#include <QScreen>
#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// The helpers keep no state: each inserts fixed rows through the static TempDatabase::Exec, so a
// test has its TempDatabase in place before it seeds. Which helpers a test calls decides which
// statistics lines it can expect.
class AboutTest : public ::testing::Test
{
protected:
    // 41 bytes over 3 days: 15 in, 26 out.
    static void SeedUsage()
    {
        // The usage rows below refer to adapter 1 and user 1, so these two go in first.
        TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'W', 1)"));
        TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
        // The rows add up to 5000 + 10000 = 15000 in and 6000 + 2000000 = 2006000 out, 2021000
        // together. Only two days have rows, yet the tests expect 3 days: the span from 1 to 3 May
        // counts both ends and the day between.
        TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                          "(1, 1, '2024-05-03', 12, 5000, 6000), (1, 1, '2024-05-01', 2, 10000, 2000000)"));
    }
    static void SeedApplications()
    {
        TempDatabase::Exec(QStringLiteral("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC) VALUES "
                                          "(1, '/usr/bin/curl', 'curl'), (2, '/usr/bin/ssh', 'ssh')"));
    }
    static void SeedSpeedTest()
    {
        // The averages are 1 while the maxima are large, so a line built from the wrong columns
        // would not match the expected rates.
        TempDatabase::Exec(QStringLiteral("INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) "
                                          "VALUES ('2024-05-01 10:00:00', 9, 1, 1, 12500000, 2500000)"));
    }
    static void SeedUptime()
    {
        // 100 pings (1000 s), 25 s down: 97.5 %.
        TempDatabase::Exec(QStringLiteral("INSERT INTO UPTIME VALUES ('2024-05-01', 1, 20, 900, 100)"));
        // These seconds account for the missing part: (1000 - 25) / 1000 is 97.5 %.
        TempDatabase::Exec(QStringLiteral("INSERT INTO DOWNTIME VALUES ('2024-05-01', '01:10:00', 25)"));
    }

    // Expected figures go through the program's own formatter, so the tests check which numbers
    // are shown and do not depend on how units or separators are written.
    static QString Volume(quint64 v) { return Formatter().FormatVolume(v); }
    static QString Rate(quint64 v) { return Formatter().FormatRate(v); }
};

} // namespace

TEST_F(AboutTest, StatisticsLinesFollowWhatWasRecorded)
{
    // Usage is seeded in each case; the flags add the other tables, and Lines holds the expected
    // text in display order.
    struct Case
    {
        const char *Name;
        bool Apps, SpeedTest, Uptime;
        QStringList Lines;
    };
    const QString monitored =
        QStringLiteral("📈 Monitored %1 of network traffic over 3 days").arg(Volume(2021000));
    const QString split = QStringLiteral("▼ Downloaded: %1  ▲ Uploaded: %2").arg(Volume(15000), Volume(2006000));
    const QString apps = QStringLiteral("💻 Tracked 2 applications");
    const QString speed = QStringLiteral("🚀 Best speed test: %1 ▼ / %2 ▲").arg(Rate(12500000), Rate(2500000));
    const QString uptime = QStringLiteral("🌐 Average connection uptime: 97.5%");
    // The split into downloaded and uploaded stands only where no applications were recorded;
    // otherwise the application count takes its place. The speed test and the uptime simply add a
    // line each.
    const Case cases[] = {
        {"usage only", false, false, false, {monitored, split}},
        {"everything", true, true, true, {monitored, apps, speed, uptime}},
        {"no applications, uptime", false, false, true, {monitored, split, uptime}},
        {"speed test", true, true, false, {monitored, apps, speed}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // A new database for each case keeps the rows of the case before out of the sums and
        // counts.
        TempDatabase fresh;
        SeedUsage();
        if (c.Apps)
            SeedApplications();
        if (c.SpeedTest)
            SeedSpeedTest();
        if (c.Uptime)
            SeedUptime();
        TfmAbout form;
        form.FillStats();
        EXPECT_FALSE(form.gbStats->isHidden());
        EXPECT_EQ(form.gbStats->title(), QStringLiteral("Since installation, Flowtally has:"));
        // Compared with the full text and not with the label, since the label may leave out
        // pictures that the fonts cannot draw. The line between two entries holds a single space,
        // which the separator must match.
        EXPECT_EQ(TfmAbout::StatisticsText(), c.Lines.join(QStringLiteral("\n \n")));
    }
}

// Each statistics line shows whole where the desktop's fonts can draw its
// picture, else without it: never a box for a missing glyph.
TEST_F(AboutTest, StatisticsShowNoPictureTheFontsCannotDraw)
{
    TempDatabase db;
    SeedUsage();
    SeedApplications();
    SeedSpeedTest();
    SeedUptime();
    TfmAbout form;
    form.FillStats();
    const QStringList Full = TfmAbout::StatisticsText().split(QStringLiteral("\n \n"));
    const QStringList Shown = form.lbStats->text().split(QStringLiteral("\n \n"));
    // The loop indexes both lists by the same number, so a difference in length has to end the
    // test here.
    ASSERT_EQ(Shown.size(), Full.size());
    for (qsizetype I = 0; I < Full.size(); ++I) {
        // The picture is whatever precedes the first space. Its size counts UTF-16 units: a
        // computer emoji takes 2, so mid(3) below leaves "Tracked 2 applications".
        const QString Picture = Full[I].section(QLatin1Char(' '), 0, 0);
        // Numbers keep their units on their line.
        const QString Line = KeepUnitsTogether(Full[I]);
        EXPECT_TRUE(Shown[I] == Line || Shown[I] == Line.mid(Picture.size() + 1)) << Shown[I].toStdString();
        // Laid out in the label's own font, so that the same fallback fonts are tried. Glyph runs
        // exist only after a line has been created, and glyph index 0 is the one a font uses for a
        // character it lacks.
        QTextLayout Layout(Shown[I], form.lbStats->font());
        Layout.beginLayout();
        Layout.createLine();
        Layout.endLayout();
        for (const QGlyphRun &Run : Layout.glyphRuns())
            EXPECT_FALSE(Run.glyphIndexes().contains(0u)) << "a missing glyph in " << Shown[I].toStdString();
    }
}

TEST_F(AboutTest, WithoutStoredUsageTheStatisticsGroupIsHidden)
{
    TempDatabase db;
    // All but the usage is seeded, so the group can only be hidden for want of usage rows.
    SeedSpeedTest();
    SeedUptime();
    SeedApplications();
    TfmAbout form;
    form.FillStats();
    EXPECT_TRUE(form.gbStats->isHidden());
}

// The box opens at its designed size, 600 x 500, which the user cannot
// change, centred on the screen; with or without statistics.
TEST_F(AboutTest, OpensAtTheDesignedSizeInTheMiddleOfTheScreen)
{
    // The round without rows has the statistics group hidden, which must not shrink the window.
    for (const bool Stats : {false, true}) {
        SCOPED_TRACE(Stats);
        TempDatabase db;
        if (Stats) {
            SeedUsage();
            SeedSpeedTest();
            SeedUptime();
        }
        TfmAbout form;
        form.FillStats();
        form.show();
        EXPECT_EQ(form.size(), QSize(600, 500));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        EXPECT_EQ(form.minimumSize(), form.maximumSize());
        const QPoint Middle = form.screen()->availableGeometry().center();
        // QRect::center() rounds to whole pixels, hence the tolerance. The Manhattan length adds
        // both directions, so the centre may be off by one pixel in one of them, not in both.
        EXPECT_LE((form.frameGeometry().center() - Middle).manhattanLength(), 1)
            << Middle.x() << "," << Middle.y();
    }
}

TEST_F(AboutTest, VersionLabelHasNameVersionNoticeAndTheHomePageOnlyWhereTheBuildHasOne)
{
    TempDatabase db;
    const struct
    {
        const char *home; // the build's home page
        QStringList lines;
        Qt::CursorShape cursor;
    } cases[] = {
        {"https://www.example.org/flowtally", {"www.example.org/flowtally"}, Qt::PointingHandCursor},
        {"", {}, Qt::ArrowCursor},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.home);
        // Set before the window is built, because the label is checked straight after the
        // constructor.
        SetOutsideAddress(TOutsideAddress::HomePage, QString::fromLatin1(c.home));
        TfmAbout form;
        const QStringList expected =
            QStringList{QStringLiteral("Orvane Flowtally "),
                        QStringLiteral("Version %1 © %2").arg(QLatin1String(kVersionText), QLatin1String(kLegalCopyright))} +
            c.lines;
        EXPECT_EQ(form.lbVersion->text().split(QLatin1Char('\n')), expected);
        EXPECT_EQ(form.lbVersion->cursor().shape(), c.cursor);
        // With this attribute Qt deletes the window when it closes. The forms here live on the
        // stack, so no test calls close() on one.
        EXPECT_TRUE(form.testAttribute(Qt::WA_DeleteOnClose));
        // The country database's credit, linked to its source.
        EXPECT_EQ(form.lbGeoAttribution->text(), QStringLiteral("<a href=\"https://db-ip.com\">IP geolocation by DB-IP</a>"));
        EXPECT_FALSE(form.lbGeoAttribution->isHidden());
    }
    // The address is set for the whole program; left as it is, the last case's value would reach
    // later tests.
    SetOutsideAddress(TOutsideAddress::HomePage, std::nullopt);
}

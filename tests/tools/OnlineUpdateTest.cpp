// The version check against a local HTTPS server (its answer set per case)
// and its own translation table.
#include "tools/General.OnlineUpdate.h"

#include "Version.h"
#include "display/ModalHelper.h"
#include "engine/General.Lang.h"
#include "tools/LocalService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::LocalService;

namespace {

// Filled by the callbacks and the timer that RunCheck sets up. A test compares the whole lists, so
// an extra box or a second update window fails it as surely as a missing one.
struct Outcome
{
    QStringList Boxes;   // texts of the message boxes shown
    QStringList Updates; // "local>remote" of each update window
    int Changes = 0;
};

// Runs one check and waits until its result was handled.
Outcome RunCheck(TOnlineUpdate &U, bool Silent)
{
    Outcome O;
    // Replacing both callbacks records an offered update as text instead of opening a window. Each
    // call installs new ones on U, so a second RunCheck on the same object counts from zero.
    U.ShowUpdate = [&O](const QString &L, const QString &R) { O.Updates << L + ">" + R; };
    U.OnChange = [&O](TOnlineUpdate *) { ++O.Changes; };
    QTimer Boxes;
    // A modal message box runs its own event loop and holds up its caller until it is answered.
    // The timer still fires inside that loop, so it can note the text and accept the box.
    QObject::connect(&Boxes, &QTimer::timeout, [&O] {
        if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            O.Boxes << Box->text();
            Box->accept();
        }
    });
    // Must run before Check, or a box opened during the check would find nobody to answer it.
    Boxes.start(10);
    U.Check(Silent);
    QElapsedTimer T;
    T.start();
    // qWait keeps the event loop turning so the reply can arrive; the time limit ends the wait if
    // the check does not finish.
    while (U.Running() > 0 && T.elapsed() < flowtally::test::kReadyMs)
        QTest::qWait(10);
    // Gives the 10 ms timer a few more turns, so a box that appears just after Running() drops to
    // 0 is still recorded and closed.
    QTest::qWait(50);
    return O;
}

} // namespace

TEST(OnlineUpdate, ResultsOfACheck)
{
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    const QString Local = QString::fromLatin1(kVersionText);
    const QString Same = QStringLiteral("No new version is available at this time. You are using the latest version.");
    const QString Unreadable = QStringLiteral("Unable to read remote version information");
    struct Case
    {
        const char *Name;
        int Status;
        QByteArray Body;
        QString Box;    // shown to a user who asked; a silent check shows none
        QString Update; // remote version offered, also when silent
    };
    // Versions are compared as text, not by order: "0.9" and "99.0.1-RC1" are offered just like
    // "99.0.1" because they differ from the local one. A line end is dropped before comparing, so
    // "\r\n" alone counts as empty.
    const std::vector<Case> Cases = {
        {"same", 200, Local.toLatin1(), Same, ""},
        {"same with a line end", 200, Local.toLatin1() + "\r\n", Same, ""},
        {"newer", 200, "99.0.1", "", "99.0.1"},
        {"newer with a line end", 200, "99.0.1\n", "", "99.0.1"},
        {"older", 200, "0.9", "", "0.9"},
        {"any other text", 200, "99.0.1-RC1", "", "99.0.1-RC1"},
        {"empty", 200, "", Unreadable, ""},
        {"only a line end", 200, "\r\n", Unreadable, ""},
        {"10 KB", 200, QByteArray(10240, '1'), Unreadable, ""},
        {"404", 404, "1.0.0", "", ""}, // a failed request shows nothing
    };
    // The ten cases run twice, once as a user's request and once silently. Only the expected boxes
    // differ between the two rounds.
    for (const bool Silent : {false, true})
        for (const Case &C : Cases) {
            SCOPED_TRACE(std::string(C.Name) + (Silent ? " silent" : ""));
            Service.SetMeta(C.Status, C.Body);
            TOnlineUpdate U(Service.Url() + "/meta", "https://127.0.0.1:9/products/flowtally/?from=nver");
            // Today is a plain day number, fixed here so that LastCheck can be compared exactly.
            U.Today = [] { return 46000; };
            U.AutoCheck = true;
            const Outcome O = RunCheck(U, Silent);
            EXPECT_EQ(U.LastCheck, 46000); // whatever the result
            EXPECT_EQ(O.Changes, 1);
            // The condition is (Silent || C.Box.isEmpty()), as ?: binds weaker than ||. Silence
            // thus removes the box but not the update expected on the next line.
            EXPECT_EQ(O.Boxes, Silent || C.Box.isEmpty() ? QStringList() : QStringList{C.Box});
            EXPECT_EQ(O.Updates, C.Update.isEmpty() ? QStringList() : QStringList{Local + ">" + C.Update});
        }
    // The query names the local version and a cache-defeating number.
    const QStringList Requests = Service.Requests();
    // Stops the test here if nothing was recorded, since front() needs a non-empty list.
    ASSERT_FALSE(Requests.isEmpty());
    // The version's dots are escaped to match literally, and the closing space marks the end of
    // the request target, so nothing may follow the digits.
    EXPECT_TRUE(QRegularExpression("^GET /meta\\?ver=" + QRegularExpression::escape(Local) + "&random=\\d+ ")
                    .match(Requests.front())
                    .hasMatch())
        << Requests.front().toStdString();
}

TEST(OnlineUpdate, UnreachableServerAndAutoCheckOff)
{
    // Nothing listens on port 9 of loopback.
    TOnlineUpdate U(QStringLiteral("https://127.0.0.1:9/version.txt"), QString());
    U.Today = [] { return 46000; };
    const Outcome Asked = RunCheck(U, false);
    EXPECT_TRUE(Asked.Boxes.isEmpty()) << Asked.Boxes.join(" | ").toStdString();
    EXPECT_EQ(Asked.Changes, 0); // AutoCheck off: nothing to save
    // A failed connection still counts as a check made that day.
    EXPECT_EQ(U.LastCheck, 46000);
    const Outcome Quiet = RunCheck(U, true);
    EXPECT_TRUE(Quiet.Boxes.isEmpty());
}

TEST(OnlineUpdate, CheckIfDueAfterMoreThanSevenDaysWhereTheBuildHasAVersionFile)
{
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << "the local HTTPS server did not start";
    Service.SetMeta(200, QByteArray(kVersionText));
    struct Case { const char *Url; bool Auto; int Last; bool Due; };
    // With today at 46008, 46001 is 7 days back and not due, while 46000 is 8 back and due. The
    // distance counts in both directions: 46015 lies 7 days ahead and is not due, 46016 lies 8
    // ahead and is. With Auto off, even 40000 starts nothing.
    for (const Case &C : {Case{"/meta", true, 46001, false}, Case{"/meta", true, 46000, true},
                          Case{"/meta", true, 46016, true}, Case{"/meta", true, 46015, false},
                          Case{"/meta", false, 40000, false}, Case{"", true, 40000, false}}) {
        // An empty address: a build without a version file asks nothing.
        TOnlineUpdate U(*C.Url ? Service.Url() + C.Url : QString(), QString());
        U.Today = [] { return 46008; };
        U.AutoCheck = C.Auto;
        U.LastCheck = C.Last;
        // The server's list grows over all cases, so only the difference from this count belongs
        // to the current one.
        const int Asked = Service.Requests().size();
        U.CheckIfDue();
        // Read before the event loop runs again, so a started check must be counted as soon as
        // CheckIfDue returns.
        EXPECT_EQ(U.Running(), C.Due ? 1 : 0) << C.Url << " " << C.Auto << " " << C.Last;
        QElapsedTimer T;
        T.start();
        while (U.Running() > 0 && T.elapsed() < flowtally::test::kReadyMs)
            QTest::qWait(10);
        EXPECT_EQ(Service.Requests().size() - Asked, C.Due ? 1 : 0);
        EXPECT_EQ(U.LastCheck, C.Due ? 46008 : C.Last);
    }
}

TEST(OnlineUpdate, OwnTranslations)
{
    TOnlineUpdate U{QString(), QString()};
    // With no language set, the text comes back as it is.
    EXPECT_EQ(U.Translate("Download Now"), QStringLiteral("Download Now"));
    U.Language = QStringLiteral("German");
    EXPECT_EQ(U.Translate("Update Found"), QStringLiteral("Update gefunden"));
    EXPECT_EQ(U.Translate("New version of %s is available!"), QStringLiteral("Eine neue Version von %s ist verfügbar!"));
    EXPECT_EQ(U.Translate("Not in the table"), QStringLiteral("Not in the table"));
    U.Language = QStringLiteral("Klingon");
    // An unknown language falls back to the source text, as does a text missing from the table.
    EXPECT_EQ(U.Translate("Update Found"), QStringLiteral("Update Found"));
    // Every language the program offers translates every text, each keeping "%s".
    for (const QString &Name : Lang().Names()) {
        // English is the source language, so the EXPECT_NE below would fail for it.
        if (Name == QStringLiteral("English"))
            continue;
        const std::string Language = Name.toStdString();
        U.Language = Name;
        // A missing entry returns its own text, so inequality shows that a translation exists. The
        // names come from Lang(), so a language added there without entries here fails.
        for (const char *Text : {"Update Found", "New version of %s is available!", "Your version", "New version",
                                 "Download Now",
                                 "No new version is available at this time. You are using the latest version.",
                                 "Unable to read remote version information",
                                 "Unable to read local version information"})
            EXPECT_NE(U.Translate(QString::fromUtf8(Text)), QString::fromUtf8(Text)) << Language;
        // The window puts the program's name in place of "%s"; a translation without it would lose
        // the name.
        EXPECT_TRUE(U.Translate("New version of %s is available!").contains("%s")) << Language;
    }
}

TEST(OnlineUpdate, UpdateWindow)
{
    TOnlineUpdate U(QString(), QStringLiteral("https://127.0.0.1:9/products/flowtally/?from=nver"));
    U.Language = QStringLiteral("German");
    QStringList Labels;
    // Set up before ShowUpdateDialog, because the handler has to read and close the window while
    // it is open.
    test::WhenModal<QDialog>([&](QDialog *W) {
        EXPECT_EQ(W->windowTitle(), QStringLiteral("Update gefunden"));
        for (QLabel *L : W->findChildren<QLabel *>())
            if (!L->text().isEmpty())
                Labels << L->text();
        W->close();
    });
    U.ShowUpdateDialog(QStringLiteral("1.0.0"), QStringLiteral("1.1.0"));
    // The order counts too: the new version is listed above the user's own, although the call
    // passes the local version first.
    EXPECT_EQ(Labels, (QStringList{"Eine neue Version von " + QApplication::applicationDisplayName() + " ist verfügbar!",
                                   "Neue Version: 1.1.0", "Ihre Version: 1.0.0"}));
}

// The notice of what per-application tracking cannot count: its command on a
// line of its own, whole; a window that waits for a modal dialog instead of
// covering it and closes like any; shown once per cause, across starts; and
// what the user does after the command, in the user's language.
#include "app/GUI.TrackingNotice.h"

#include "Readiness.h"
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace flowtally;

namespace {

class TrackingNoticeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Db = std::make_unique<test::TempDatabase>();
        FreeSettings();
        Settings().Load();
        Lang().SetLanguage(QStringLiteral("English"));
    }
    void TearDown() override
    {
        CloseNotice();
        Lang().SetLanguage(QStringLiteral("English"));
        FreeSettings();
        Db.reset();
    }
    static void CloseNotice()
    {
        if (TfmTrackingNotice *Notice = TfmTrackingNotice::Current())
            Notice->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A start of the program: the settings read again from the database.
    static void Restart()
    {
        CloseNotice();
        FreeSettings();
        FreeDatabase();
        Settings().Load();
    }
    // The notice of a reason, as the tracker's side words it.
    static QString NoticeOf(const char *Reason)
    {
        return TrackingLimitsNotice(Lang().Translate(QString::fromLatin1(Reason)));
    }
    static bool ShownNow(const QString &Text)
    {
        CloseNotice();
        TfmTrackingNotice::ShowOnce(Text);
        return TfmTrackingNotice::Current() != nullptr;
    }
    std::unique_ptr<test::TempDatabase> Db;
};

const char *const kNotInstalled = "The tracker is not installed.";
const char *const kNotInGroup = "You may not run the tracker: your user is not in the group \"flowtally\" yet (log "
                                "out and in again after the installation).";

} // namespace

// The command stands on a line of its own, whole (never broken inside its
// path) and selectable, in a window that stays below other windows and
// closes with Escape.
TEST_F(TrackingNoticeTest, CommandStandsWholeOnALineOfItsOwn)
{
    const QString Command = QStringLiteral("sudo ") + QCoreApplication::applicationFilePath() +
                            QStringLiteral(" -install");
    for (const char *Language : {"English", "German", "Japanese"}) {
        SCOPED_TRACE(Language);
        Lang().SetLanguage(QString::fromLatin1(Language));
        Settings().TrackingNoticeCause.clear();
        ASSERT_TRUE(ShownNow(NoticeOf(kNotInstalled)));
        TfmTrackingNotice *Notice = TfmTrackingNotice::Current();
        EXPECT_EQ(Notice->edCommand->text(), Command);
        EXPECT_TRUE(Notice->edCommand->isVisible());
        EXPECT_TRUE(Notice->edCommand->isReadOnly());
        // All of it in view: the window is as wide as the command needs.
        const QFontMetrics Metrics(Notice->edCommand->font());
        EXPECT_GE(Notice->edCommand->width(), Metrics.horizontalAdvance(Command));
        Notice->edCommand->selectAll();
        EXPECT_EQ(Notice->edCommand->selectedText(), Command);
        // The text above it keeps the reason and does not hold the command.
        EXPECT_FALSE(Notice->lbNotice->text().contains(QStringLiteral("sudo")));
        EXPECT_TRUE(Notice->lbNotice->text().contains(Lang().Translate(QString::fromLatin1(kNotInstalled))));
        EXPECT_FALSE(Notice->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_FALSE(Notice->isModal());
        QTest::keyClick(Notice, Qt::Key_Escape);
        EXPECT_EQ(TfmTrackingNotice::Current(), nullptr);
    }
    // A path longer than the window may be: still one line, whole in the edit.
    Settings().TrackingNoticeCause.clear();
    const QString Long = QStringLiteral("sudo /opt/") + QString(300, QLatin1Char('x')) + QStringLiteral("/flowtally -install");
    ASSERT_TRUE(ShownNow(QStringLiteral("Counting is partial.\nTo count everything, run once: ") + Long));
    EXPECT_EQ(TfmTrackingNotice::Current()->edCommand->text(), Long);
}

// A notice that comes while a modal dialog is open waits for it to close
// rather than cover it (or sit blocked behind it).
TEST_F(TrackingNoticeTest, WaitsForAModalDialogInsteadOfCoveringIt)
{
    QDialog Dialog;
    Dialog.setWindowModality(Qt::ApplicationModal);
    Dialog.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &Dialog);
    TfmTrackingNotice::ShowOnce(NoticeOf(kNotInstalled));
    EXPECT_EQ(TfmTrackingNotice::Current(), nullptr);
    EXPECT_TRUE(TfmTrackingNotice::Waiting());
    Dialog.close();
    ASSERT_TRUE(QTest::qWaitFor([] { return TfmTrackingNotice::Current() != nullptr; }, test::kReadyMs));
    EXPECT_FALSE(TfmTrackingNotice::Waiting());
}

// Once per cause: not again at the next start, nor in another language;
// again when the cause has changed.
TEST_F(TrackingNoticeTest, ComesOncePerCauseAcrossStarts)
{
    EXPECT_TRUE(ShownNow(NoticeOf(kNotInstalled)));
    EXPECT_FALSE(ShownNow(NoticeOf(kNotInstalled))) << "twice in one run";
    Restart();
    EXPECT_FALSE(ShownNow(NoticeOf(kNotInstalled))) << "again at the next start";
    Lang().SetLanguage(QStringLiteral("German"));
    EXPECT_FALSE(ShownNow(NoticeOf(kNotInstalled))) << "again in another language";
    Lang().SetLanguage(QStringLiteral("English"));
    // Another cause is told, once.
    EXPECT_TRUE(ShownNow(NoticeOf(kNotInGroup)));
    Restart();
    EXPECT_FALSE(ShownNow(NoticeOf(kNotInGroup)));
    // The first cause again is a change.
    EXPECT_TRUE(ShownNow(NoticeOf(kNotInstalled)));
    // The cause, not the program's place, decides.
    Restart();
    EXPECT_FALSE(ShownNow(QString(NoticeOf(kNotInstalled)).replace(QCoreApplication::applicationFilePath(),
                                                                   QStringLiteral("/usr/bin/flowtally"))));
}

// What follows each command is said in the user's language, with the next
// command on a line of its own: after the installation and after an
// administrator adds the user, a new start in a new login or after newgrp;
// a membership given after the login, newgrp alone. A user outside the group
// is never told only to log out and in again.
TEST_F(TrackingNoticeTest, SaysWhatFollowsEachCommand)
{
    const QString Install = QStringLiteral("sudo ") + QCoreApplication::applicationFilePath() + QStringLiteral(" -install");
    const QString AddUser = QStringLiteral("sudo usermod -a -G flowtally ") + QString::fromLocal8Bit(getpwuid(getuid())->pw_name);
    const QString Newgrp = QStringLiteral("newgrp flowtally");
    const char *const NewStart =
        "Then quit Flowtally and start it again after a new login, or from a terminal after running:";
    const char *const NewLogin = "A new group membership takes effect at the next login. To use it now, start the "
                                 "program from a terminal after running:";
    const char *const NotMember = "You may not run the tracker: your user is not in the group \"flowtally\".";
    const struct
    {
        TTrackerHelp Help;
        const char *Reason;
        QString First, Second;
        const char *Between; // the text between the commands; null: none
        const char *Ends;    // the last line of the text above the first
    } Cases[] = {
        {TTrackerHelp::Install, kNotInstalled, Install, Newgrp, NewStart, "To count everything, run once: %s"},
        {TTrackerHelp::AddToGroup, NotMember, AddUser, Newgrp, NewStart, "An administrator adds your user to it with:"},
        {TTrackerHelp::NewLogin, kNotInGroup, Newgrp, QString(), nullptr, NewLogin},
    };
    for (const char *Language : {"English", "German", "Japanese"}) {
        Lang().SetLanguage(QString::fromLatin1(Language));
        for (const auto &Case : Cases) {
            SCOPED_TRACE(std::string(Language) + " / " + Case.Reason);
            const auto Tr = [](const char *Text) { return Lang().Translate(QString::fromUtf8(Text)); };
            if (QLatin1String(Language) != QLatin1String("English")) {
                EXPECT_NE(Tr(Case.Ends), QString::fromUtf8(Case.Ends)) << "translated";
                if (Case.Between) {
                    EXPECT_NE(Tr(Case.Between), QString::fromUtf8(Case.Between)) << "translated";
                }
            }
            Settings().TrackingNoticeCause.clear();
            ASSERT_TRUE(ShownNow(TrackingLimitsNotice(Tr(Case.Reason), Case.Help)));
            TfmTrackingNotice *Notice = TfmTrackingNotice::Current();
            EXPECT_EQ(Notice->edCommand->text(), Case.First);
            EXPECT_TRUE(Notice->edCommand->isVisible());
            const QStringList Above = Notice->lbNotice->text().split(QLatin1Char('\n'));
            EXPECT_TRUE(Above.contains(Tr(Case.Reason))) << Notice->lbNotice->text().toStdString();
            EXPECT_EQ(Above.last(), Tr(Case.Ends).remove(QStringLiteral("%s")).trimmed());
            EXPECT_EQ(Notice->edGroupCommand->isVisible(), !Case.Second.isEmpty());
            EXPECT_EQ(Notice->edGroupCommand->text(), Case.Second);
            EXPECT_EQ(Notice->lbGroup->isVisible(), Case.Between != nullptr);
            if (Case.Between) {
                EXPECT_EQ(Notice->lbGroup->text(), Tr(Case.Between));
            }
            if (Case.Help == TTrackerHelp::AddToGroup) {
                EXPECT_FALSE(Notice->lbNotice->text().contains(QStringLiteral("log out")));
            }
        }
    }
}

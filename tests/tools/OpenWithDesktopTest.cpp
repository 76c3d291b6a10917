// Links and files the desktop cannot open (no launcher, no handler, no such
// file): the user is told in a box that names what could not be opened, in
// the program's language, whichever command asked.
#include "display/ModalHelper.h"
#include "Readiness.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "display/GUI.ProcessLookup.h"
#include "engine/General.Lang.h"
#include "engine/linux/OSUtil.Linux.h"
#include "tools/General.OnlineUpdate.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace flowtally;

namespace open_with_desktop_test {

// The desktop that opens nothing, or everything; it records what it was
// asked to open.
struct TDesktop : TPlatformOSUtil
{
    bool Opens = false;
    QStringList *Asked = nullptr;
    bool ShellOpen(const QString &Target, std::function<void()>) const override
    {
        *Asked << Target;
        return Opens;
    }
};

class OpenWithDesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto Fake = std::make_unique<TDesktop>();
        Fake->Asked = &Asked;
        Desktop = Fake.get();
        Previous = ReplaceOSUtil(std::move(Fake));
        Lang().SetLanguage(QStringLiteral("English"));
    }
    void TearDown() override
    {
        Lang().SetLanguage(QStringLiteral("English"));
        ReplaceOSUtil(std::move(Previous));
    }
    // The texts of the boxes Action opened (each answered), also those that
    // came after it returned, once the openers it started had ended. Other
    // modal windows Action opens are given to Answer.
    QStringList Boxes(const std::function<void()> &Action, const std::function<void(QWidget *)> &Answer = {})
    {
        QStringList Texts;
        auto *Watch = new QTimer(qApp);
        QObject::connect(Watch, &QTimer::timeout, Watch, [&Texts, &Answer] {
            QWidget *Modal = QApplication::activeModalWidget();
            if (auto *Box = qobject_cast<QMessageBox *>(Modal)) {
                Texts << Box->text();
                Box->accept();
            } else if (Modal && Answer) {
                Answer(Modal);
            }
        });
        Watch->start(10);
        Action();
        QDeadlineTimer Deadline(flowtally::test::kReadyMs);
        while (TPlatformOSUtil::OpenersRunning() > 0 && !Deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The report of an opener that failed is queued as it ends.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        delete Watch;
        return Texts;
    }

    QStringList Asked;
    TDesktop *Desktop = nullptr;
    std::unique_ptr<TOSUtil> Previous;
};

TEST_F(OpenWithDesktopTest, WhatCannotBeOpenedIsNamedInABox)
{
    std::unique_ptr<QLabel> Attribution(NewGeoAttribution(nullptr));
    TProcessLookup Lookup;
    Lookup.ShowItems = [](const QString &) { return false; }; // no file manager answers
    const struct
    {
        const char *Name;
        std::function<void()> Open;
        QString Asked;
        QString Named;
    } Cases[] = {
        {"the README as an address", [] { OpenWithDesktop(QStringLiteral("file:///opt/flowtally/README.md")); },
         QStringLiteral("file:///opt/flowtally/README.md"), QStringLiteral("/opt/flowtally/README.md")},
        {"the README as a path", [] { OpenWithDesktop(QStringLiteral("/opt/flowtally/README.md")); },
         QStringLiteral("/opt/flowtally/README.md"), QStringLiteral("/opt/flowtally/README.md")},
        {"the DB-IP link", [&] { emit Attribution->linkActivated(QStringLiteral("https://db-ip.com")); },
         QStringLiteral("https://db-ip.com"), QStringLiteral("https://db-ip.com")},
        {"the web search", [] { ProcessLookup().SearchWeb(QStringLiteral("my app")); },
         TProcessLookup::SearchAddress(QStringLiteral("my app")), TProcessLookup::SearchAddress(QStringLiteral("my app"))},
        {"the file location", [&] { Lookup.OpenFileLocation(QStringLiteral("/opt/my app/run me")); },
         QStringLiteral("/opt/my app"), QStringLiteral("/opt/my app")},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Asked.clear();
        Desktop->Opens = false;
        EXPECT_EQ(Boxes(C.Open), QStringList{QStringLiteral("Unable to open ") + C.Named});
        EXPECT_EQ(Asked, QStringList{C.Asked});
        // What the desktop opens needs no word.
        Asked.clear();
        Desktop->Opens = true;
        EXPECT_TRUE(Boxes(C.Open).isEmpty());
        EXPECT_EQ(Asked, QStringList{C.Asked});
    }
}

TEST_F(OpenWithDesktopTest, TheMessageIsInTheProgramsLanguage)
{
    const struct
    {
        const char *Language;
        const char *Text;
    } Cases[] = {
        {"German", "/opt/README.md kann nicht geöffnet werden"},
        {"French", "Impossible d'ouvrir /opt/README.md"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Language);
        Lang().SetLanguage(QString::fromUtf8(C.Language));
        bool Opened = true;
        EXPECT_EQ(Boxes([&] { Opened = OpenWithDesktop(QStringLiteral("/opt/README.md")); }),
                  QStringList{QString::fromUtf8(C.Text)});
        EXPECT_FALSE(Opened);
    }
}

// The desktop's own opener, xdg-open, started and then failing (no program
// for a web address, none for the file's type): each command that opens
// something says so, though the start went well.
class FailingOpenerTest : public OpenWithDesktopTest
{
protected:
    void SetUp() override
    {
        OpenWithDesktopTest::SetUp();
        ASSERT_TRUE(Tmp.isValid());
        Log = Tmp.filePath(QStringLiteral("asked"));
        ASSERT_TRUE(QDir(Tmp.path()).mkpath(QStringLiteral("bin")));
        ASSERT_TRUE(QDir(Tmp.path()).mkpath(QStringLiteral("my app")));
        Readme = Tmp.filePath(QStringLiteral("README.md"));
        Program = Tmp.filePath(QStringLiteral("my app/run me"));
        for (const QString &File : {Readme, Program}) {
            QFile F(File);
            ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        }
        SavedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(Tmp.filePath(QStringLiteral("bin"))) + ':' + SavedPath);
        // The real opener of this platform, not the recording one.
        ReplaceOSUtil(std::make_unique<TPlatformOSUtil>());
    }
    void TearDown() override
    {
        qputenv("PATH", SavedPath);
        OpenWithDesktopTest::TearDown();
    }
    // An xdg-open that notes its argument and ends with ExitCode.
    void FakeOpener(int ExitCode)
    {
        QFile Script(Tmp.filePath(QStringLiteral("bin/xdg-open")));
        ASSERT_TRUE(Script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        Script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\nexit %2\n")
                         .arg(Log)
                         .arg(ExitCode)
                         .toUtf8());
        Script.close();
        ASSERT_TRUE(Script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile::remove(Log);
    }
    QStringList Opened() const
    {
        QFile F(Log);
        if (!F.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(F.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir Tmp;
    QString Log, Readme, Program;
    QByteArray SavedPath;
};

TEST_F(FailingOpenerTest, EachCommandSaysWhatCouldNotBeOpened)
{
    std::unique_ptr<QLabel> Attribution(NewGeoAttribution(nullptr));
    TProcessLookup Lookup;
    Lookup.ShowItems = [](const QString &) { return false; }; // no file manager answers
    TOnlineUpdate Update(QString(), QStringLiteral("https://downloads.example/flowtally"));
    const QString Folder = QFileInfo(Program).absolutePath();
    const struct
    {
        const char *Name;
        std::function<void()> Open;
        QString Asked;
        QString Named;
    } Cases[] = {
        {"Help", [&] { OpenWithDesktop(Readme); }, Readme, Readme},
        {"the web search", [] { ProcessLookup().SearchWeb(QStringLiteral("my app")); },
         TProcessLookup::SearchAddress(QStringLiteral("my app")), TProcessLookup::SearchAddress(QStringLiteral("my app"))},
        {"the database link", [&] { emit Attribution->linkActivated(QStringLiteral("https://db-ip.com")); },
         QStringLiteral("https://db-ip.com"), QStringLiteral("https://db-ip.com")},
        {"Open File Location", [&] { Lookup.OpenFileLocation(Program); }, Folder, Folder},
        {"Download Now", [&] { Update.ShowUpdateDialog(QStringLiteral("1.0"), QStringLiteral("2.0")); },
         QStringLiteral("https://downloads.example/flowtally"), QStringLiteral("https://downloads.example/flowtally")},
    };
    // The update window's button is pressed once it is up.
    const auto PressDownload = [](QWidget *Modal) {
        if (auto *Button = Modal->findChild<QPushButton *>(QStringLiteral("btDownload")))
            Button->click();
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        FakeOpener(3);
        EXPECT_EQ(Boxes(C.Open, PressDownload), QStringList{QStringLiteral("Unable to open ") + C.Named});
        EXPECT_EQ(Opened(), QStringList{C.Asked});
        // An opener that succeeds needs no word.
        FakeOpener(0);
        EXPECT_TRUE(Boxes(C.Open, PressDownload).isEmpty());
        EXPECT_EQ(Opened(), QStringList{C.Asked});
    }
}

} // namespace open_with_desktop_test

// Links and files the desktop cannot open (no launcher, no handler, no such
// file): the user is told in a box that names what could not be opened, in
// the program's language, whichever command asked.
#include "ModalHelper.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "display/GUI.ProcessLookup.h"
#include "engine/General.Lang.h"
#include "engine/linux/OSUtil.Linux.h"

#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QApplication>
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
    // Points into the fixture and must be set before the first ShellOpen, which writes through it.
    QStringList *Asked = nullptr;
    bool ShellOpen(const QString &Target) const override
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
        // The raw pointer is taken before ownership moves into ReplaceOSUtil; the tests use it to
        // switch Opens while the fake is installed.
        Desktop = Fake.get();
        Previous = ReplaceOSUtil(std::move(Fake));
        // The expected texts are English, so the language is pinned here and set back in TearDown
        // for the tests that change it.
        Lang().SetLanguage(QStringLiteral("English"));
    }
    void TearDown() override
    {
        Lang().SetLanguage(QStringLiteral("English"));
        // Gives ownership of the earlier utility back. Desktop must not be used after this line.
        ReplaceOSUtil(std::move(Previous));
    }
    // The texts of the boxes Action opened (each answered).
    QStringList Boxes(const std::function<void()> &Action)
    {
        QStringList Texts;
        // A modal box runs its own event loop inside Action, so Action does not return until the
        // box is answered. The timer fires in that inner loop, notes the text and accepts the box.
        // If no box opens, the timer may not fire and the list stays empty.
        auto *Watch = new QTimer(qApp);
        QObject::connect(Watch, &QTimer::timeout, Watch, [&Texts] {
            if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                Texts << Box->text();
                Box->accept();
            }
        });
        Watch->start(10);
        Action();
        // Ends the connection too, whose lambda holds a reference to the local Texts.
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
    // Saying no makes OpenFileLocation fall back to opening the folder, which is the path that
    // reaches the fake desktop.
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
        // The list gathers requests across calls, so it is emptied before both runs of a case;
        // otherwise the exact comparison would see the earlier request too.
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
        // Starts as true so that the false expected below can come only from the call's result.
        bool Opened = true;
        EXPECT_EQ(Boxes([&] { Opened = OpenWithDesktop(QStringLiteral("/opt/README.md")); }),
                  QStringList{QString::fromUtf8(C.Text)});
        EXPECT_FALSE(Opened);
    }
}

} // namespace open_with_desktop_test

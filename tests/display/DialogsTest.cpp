#include "ModalHelper.h"
#include "display/GUI.Dialogs.h"
#include "engine/Core.StartupMessage.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace flowtally;
using flowtally::test::WhenModal;

namespace {

struct BoxCase
{
    const char *Name;
    std::function<bool(const QString &)> Run; // the box's result (true for the plain boxes)
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Press;
    bool Expected;
};

bool Plain(void (*Box)(const QString &), const QString &Text)
{
    Box(Text);
    return true;
}

} // namespace

TEST(MessageBoxes, CaptionPlainTextButtonsAndAnswers)
{
    // Markup and an ampersand must reach the user as typed.
    const QString Text = QStringLiteral("<b>Disk</b> & <i>file</i> failed");
    const QMessageBox::StandardButtons OkCancel = QMessageBox::Ok | QMessageBox::Cancel;
    const QMessageBox::StandardButtons YesNo = QMessageBox::Yes | QMessageBox::No;
    const BoxCase Cases[] = {
        {"ShowError", [](const QString &T) { return Plain(ShowError, T); }, QMessageBox::Critical,
         QMessageBox::Ok, QMessageBox::Ok, true},
        {"ShowInfo", [](const QString &T) { return Plain(ShowInfo, T); },
         QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, true},
        {"AskOkCancel OK", AskOkCancel, QMessageBox::Question, OkCancel, QMessageBox::Ok, true},
        {"AskOkCancel Cancel", AskOkCancel, QMessageBox::Question, OkCancel, QMessageBox::Cancel,
         false},
        {"AskYesNo Yes", AskYesNo, QMessageBox::Question, YesNo, QMessageBox::Yes, true},
        {"AskYesNo No", AskYesNo, QMessageBox::Question, YesNo, QMessageBox::No, false},
    };
    for (const BoxCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        bool Seen = false;
        WhenModal<QMessageBox>([&](QMessageBox *Box) {
            Seen = true;
            EXPECT_EQ(Box->windowTitle(), QStringLiteral("Flowtally"));
            EXPECT_EQ(Box->text(), Text);
            EXPECT_EQ(Box->textFormat(), Qt::PlainText);
            EXPECT_EQ(Box->icon(), C.Icon);
            EXPECT_EQ(Box->standardButtons(), C.Buttons);
            Box->button(C.Press)->click();
        });
        EXPECT_EQ(C.Run(Text), C.Expected);
        EXPECT_TRUE(Seen);
    }
}

TEST(MessageBoxes, EscapeIsNoAnswer)
{
    WhenModal<QMessageBox>([](QMessageBox *Box) { QTest::keyClick(Box, Qt::Key_Escape); });
    EXPECT_FALSE(AskOkCancel(QStringLiteral("Go on?")));
}

// Every error reaches stderr as one line. Without a screen no box opens; on
// a stop none either, and the error waits for the next start's message.
TEST(MessageBoxes, ErrorsGoToStderrAndNoBoxWaitsWithoutAScreenOrOnAStop)
{
    QTemporaryDir State;
    const QByteArray OldState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", State.path().toLocal8Bit());
    const struct
    {
        const char *Name;
        TBoxMode Mode;
        bool Box;
        bool Kept;
    } Cases[] = {
        {"shown", TBoxMode::Shown, true, false},
        {"no screen", TBoxMode::NoScreen, false, false},
        {"stopping", TBoxMode::Stopping, false, true},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        SetMessageBoxMode(C.Mode);
        QStringList Boxes;
        QTimer Watch;
        QObject::connect(&Watch, &QTimer::timeout, [&] {
            if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                Boxes << Box->text();
                Box->accept();
            }
        });
        Watch.start(10);
        ::testing::internal::CaptureStderr();
        ShowError(QStringLiteral("Disk\r\nfull"));
        // One line of ours (the platform may add its own warnings).
        const QString Said = QString::fromStdString(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(Said.count(QStringLiteral("Flowtally:")), 1) << Said.toStdString();
        EXPECT_TRUE(Said.startsWith(QStringLiteral("Flowtally: Disk: full\n"))) << Said.toStdString();
        EXPECT_EQ(Boxes.size(), C.Box ? 1 : 0);
        if (!C.Box) {
            // A question nobody can answer is answered No.
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(AskYesNo(QStringLiteral("Go on?")));
            EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
            EXPECT_TRUE(Boxes.isEmpty());
        }
        QFile Kept(KeptStartupMessagesFile());
        EXPECT_EQ(Kept.exists(), C.Kept);
        if (C.Kept) {
            ASSERT_TRUE(Kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(Kept.readAll(), QByteArray("Disk: full\n"));
            Kept.remove();
        }
    }
    SetMessageBoxMode(TBoxMode::Shown);
    qputenv("XDG_STATE_HOME", OldState);
}

// A message of several lines goes to stderr as one line in which each still
// reads apart: a heading and the reason under it are joined by ": ", a line
// that ends a sentence or with a colon by a space.
TEST(MessageBoxes, ErrorLineKeepsTheLinesApart)
{
    const struct
    {
        const char *Text;
        const char *Line;
    } Cases[] = {
        {"Email sending failed\r\nCould not connect to the mail server 127.0.0.1:1 (Connection refused)",
         "Email sending failed: Could not connect to the mail server 127.0.0.1:1 (Connection refused)"},
        {"E-Mail-Versand fehlgeschlagen\nDer Server antwortet nicht", "E-Mail-Versand fehlgeschlagen: Der Server antwortet nicht"},
        {"The file was not saved.\nThe disk is full.", "The file was not saved. The disk is full."},
        {"Reason:\r\n\r\n\tbroken  pipe\n", "Reason: broken pipe"},
        {"\u30e1\u30fc\u30eb\u9001\u4fe1\u306b\u5931\u6557\u3057\u307e\u3057\u305f\u3002\nDetail", "\u30e1\u30fc\u30eb\u9001\u4fe1\u306b\u5931\u6557\u3057\u307e\u3057\u305f\u3002 Detail"},
        {"one line", "one line"},
    };
    for (const auto &C : Cases) {
        ::testing::internal::CaptureStderr();
        WriteErrorLine(QString::fromUtf8(C.Text));
        EXPECT_EQ(QString::fromStdString(::testing::internal::GetCapturedStderr()),
                  QStringLiteral("Flowtally: ") + QString::fromUtf8(C.Line) + QLatin1Char('\n'));
    }
}

// Lines kept by a stopping run open the next start's message once.
TEST(StartupMessage, KeptLinesOpenTheNextStartsMessageOnce)
{
    QTemporaryDir State;
    const QByteArray OldState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", State.path().toLocal8Bit());
    ASSERT_TRUE(KeepForNextStart(QStringLiteral("saving failed:\nread-only")));
    ASSERT_TRUE(KeepForNextStart(QStringLiteral("second")));
    LoadKeptStartupMessages();
    AddStartupMessage(QStringLiteral("settings reset"));
    AddStartupMessage(QStringLiteral("second")); // said once
    EXPECT_EQ(TakeStartupMessage(), QStringList({"saving failed: read-only", "second", "settings reset"}));
    EXPECT_FALSE(QFile::exists(KeptStartupMessagesFile()));
    LoadKeptStartupMessages();
    EXPECT_TRUE(TakeStartupMessage().isEmpty());
    qputenv("XDG_STATE_HOME", OldState);
}

TEST(SelectFile, FilterPairsBecomeDialogFilters)
{
    const struct
    {
        const char *Filter;
        const char *Expected;
    } Cases[] = {
        {"Text files|*.txt|All files|*.*", "Text files (*.txt);;All files (*)"},
        {"Reports|*.csv;*.txt", "Reports (*.csv *.txt)"},
        {"", ""},
        {"Description without patterns", ""},
        {"Empty patterns||Databases|*.db3", "Databases (*.db3)"},
    };
    for (const auto &C : Cases)
        EXPECT_EQ(FileDialogFilter(QString::fromUtf8(C.Filter)), QString::fromUtf8(C.Expected))
            << C.Filter;
}

class SelectFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        QFile Existing(Dir.filePath("usage.csv"));
        ASSERT_TRUE(Existing.open(QIODevice::WriteOnly));
    }
    QTemporaryDir Dir;
};

TEST_F(SelectFileTest, SaveAddsTheExtensionAndAsksBeforeOverwriting)
{
    // A new name: accepted with the default extension added.
    QString FileName = QStringLiteral("report");
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
        EXPECT_EQ(Dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(Dialog->windowTitle(), QStringLiteral("Export"));
        EXPECT_EQ(QDir(Dialog->directory()).canonicalPath(), QDir(Dir.path()).canonicalPath());
        EXPECT_EQ(Dialog->nameFilters(), (QStringList{"CSV files (*.csv)"}));
        static_cast<QDialog *>(Dialog)->accept();
    });
    ASSERT_TRUE(SelectFile(FileName, "CSV files|*.csv", ".csv", "Export", Dir.path(), true));
    EXPECT_EQ(QFileInfo(FileName).fileName(), QStringLiteral("report.csv"));

    // An existing file: the question comes first; No keeps the dialog open,
    // and a cancel then leaves the name as it was.
    FileName = Dir.filePath("usage.csv");
    bool Asked = false, StayedOpen = false;
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
        WhenModal<QMessageBox>([&](QMessageBox *Box) {
            Asked = true;
            Box->button(QMessageBox::No)->click();
        });
        static_cast<QDialog *>(Dialog)->accept();
        StayedOpen = Dialog->isVisible();
        Dialog->reject();
    });
    EXPECT_FALSE(SelectFile(FileName, "", "csv", "", Dir.path(), true));
    EXPECT_TRUE(Asked);
    EXPECT_TRUE(StayedOpen);
    EXPECT_EQ(FileName, Dir.filePath("usage.csv"));
}

// Saving, the file type chosen in the dialog gives a name typed without an
// extension its extension, as the dialog shows it; a name typed with one
// keeps it. The caller learns the type chosen; the question before
// overwriting is about the file that is written.
TEST_F(SelectFileTest, SaveNameFollowsTheFileTypeChosen)
{
    const QString Filter = QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm;*.html|All files|*.*");
    const struct
    {
        int Type;
        const char *Typed;
        const char *Saved;
    } Cases[] = {
        {1, "export-de", "export-de.csv"},
        {0, "export-de", "export-de.txt"},
        {2, "page", "page.htm"},
        {1, "named.json", "named.json"},  // an extension typed stays
        {2, "page.html", "page.html"},
        {0, "Report.CSV", "Report.CSV"},
        {1, "numbers.dat", "numbers.dat"},
        {3, "anything", "anything.txt"}, // all files: the default extension
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Typed);
        QString FileName;
        int Type = -1;
        WhenModal<QFileDialog>([&](QFileDialog *Dialog) { test::ChooseInFileDialog(Dialog, C.Type, C.Typed); });
        ASSERT_TRUE(SelectFile(FileName, Filter, ".txt", "", Dir.path(), true, &Type));
        EXPECT_EQ(FileName, Dir.filePath(QString::fromUtf8(C.Saved)));
        EXPECT_EQ(Type, C.Type);
    }
    // The type the proposed name belongs to is the one shown first.
    QString FileName = QStringLiteral("old.htm");
    int Type = -1;
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
        EXPECT_EQ(Dialog->selectedNameFilter(), QStringLiteral("HTML (*.htm *.html)"));
        static_cast<QDialog *>(Dialog)->accept();
    });
    ASSERT_TRUE(SelectFile(FileName, Filter, ".txt", "", Dir.path(), true, &Type));
    EXPECT_EQ(Type, 2);
    EXPECT_EQ(FileName, Dir.filePath("old.htm"));

    // "usage" as CSV is the existing usage.csv: the dialog asks first.
    bool Asked = false;
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
        WhenModal<QMessageBox>([&](QMessageBox *Box) {
            Asked = Box->text().contains(QStringLiteral("usage.csv"));
            Box->button(QMessageBox::Yes)->click();
        });
        test::ChooseInFileDialog(Dialog, 1, QStringLiteral("usage"));
    });
    FileName.clear();
    ASSERT_TRUE(SelectFile(FileName, Filter, ".txt", "", Dir.path(), true));
    EXPECT_TRUE(Asked);
    EXPECT_EQ(FileName, Dir.filePath("usage.csv"));
}

TEST(SelectFile, FileTypesOfNamesAndTheirExtensions)
{
    const QString Filter = QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm;*.html|All files|*.*");
    EXPECT_EQ(FileTypeOf(QStringLiteral("/tmp/a.CSV"), Filter), 1);
    EXPECT_EQ(FileTypeOf(QStringLiteral("a.html"), Filter), 2);
    EXPECT_EQ(FileTypeOf(QStringLiteral("a.dat"), Filter), -1); // "all files" names no type
    EXPECT_EQ(FileTypeOf(QStringLiteral("csv"), Filter), -1);
    EXPECT_EQ(FileTypeExtension(Filter, 2, QStringLiteral(".txt")), QStringLiteral("htm"));
    EXPECT_EQ(FileTypeExtension(Filter, 3, QStringLiteral(".txt")), QStringLiteral("txt"));
    EXPECT_EQ(FileTypeExtension(Filter, 9, QStringLiteral("")), QString());
}

// A file dialog never starts in the working folder: the caller's folder,
// the file's own, the last one used, else the documents folder (or home).
TEST_F(SelectFileTest, StartsInTheLastFolderUsedOrTheDocumentsNeverTheWorkingFolder)
{
    QTemporaryDir Work, Other;
    const QString Saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Work.path()));
    const QString Documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString Fallback = QFileInfo(Documents).isDir() ? Documents : QDir::homePath();
    // Where the dialog starts for a name and a folder; it is cancelled.
    const auto StartsIn = [](QString FileName, const QString &InitialDir) {
        QString Started;
        WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
            Started = QDir(Dialog->directory()).canonicalPath();
            Dialog->reject();
        });
        EXPECT_FALSE(SelectFile(FileName, "All files|*.*", "", "", InitialDir, false));
        return Started;
    };

    // Nothing chosen yet: the documents folder.
    EXPECT_EQ(StartsIn(QStringLiteral("report.csv"), QString()), QDir(Fallback).canonicalPath());
    // A choice makes its folder the next start.
    QString FileName = QStringLiteral("report.csv");
    WhenModal<QFileDialog>(
        [&](QFileDialog *Dialog) { test::AcceptInFileDialog(Dialog, Dir.filePath("usage.csv")); });
    ASSERT_TRUE(SelectFile(FileName, "All files|*.*", "", "", "", false));

    const struct
    {
        QString FileName, InitialDir, Expected;
    } Cases[] = {
        {"report.csv", "", Dir.path()},                         // the last folder used
        {"", "", Dir.path()},
        {Other.filePath("old.csv"), "", Other.path()},         // the file's own folder
        {Other.filePath("old.csv"), Work.path(), Work.path()}, // the caller's folder
        {"report.csv", Work.filePath("gone"), Dir.path()},     // a folder that is not there
    };
    for (const auto &C : Cases)
        EXPECT_EQ(StartsIn(C.FileName, C.InitialDir), QDir(C.Expected).canonicalPath())
            << C.FileName.toStdString() << " in " << C.InitialDir.toStdString();
    QDir::setCurrent(Saved);
}

// The tests run in a home of their own: HOME and every XDG folder lie in a
// fresh folder, never the account's, and what the file dialog remembers
// (its last folder, its history) is written there.
TEST_F(SelectFileTest, TheTestsRunInAHomeOfTheirOwn)
{
    const passwd *Account = getpwuid(getuid());
    ASSERT_NE(Account, nullptr);
    const QString Home = QDir::homePath();
    EXPECT_NE(QDir(Home).canonicalPath(), QDir(QString::fromLocal8Bit(Account->pw_dir)).canonicalPath());
    for (const char *Name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString Folder = qEnvironmentVariable(Name);
        EXPECT_TRUE(Folder.startsWith(Home + QLatin1Char('/')) && QFileInfo(Folder).isDir())
            << Name << "=" << Folder.toStdString();
    }
    struct stat Runtime{};
    ASSERT_EQ(stat(qgetenv("XDG_RUNTIME_DIR").constData(), &Runtime), 0);
    EXPECT_EQ(Runtime.st_mode & 07777, 0700u);

    QString FileName = QStringLiteral("report.csv");
    WhenModal<QFileDialog>(
        [&](QFileDialog *Dialog) { test::AcceptInFileDialog(Dialog, Dir.filePath("usage.csv")); });
    ASSERT_TRUE(SelectFile(FileName, "All files|*.*", "", "", "", false));
    const QString History =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/QtProject.conf");
    EXPECT_TRUE(History.startsWith(Home + QLatin1Char('/')) && QFileInfo(History).isFile()) << History.toStdString();
}

TEST_F(SelectFileTest, OpenTakesOnlyAnExistingFile)
{
    QString FileName = Dir.filePath("missing.csv");
    bool Refused = false;
    WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
        EXPECT_EQ(Dialog->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(Dialog->fileMode(), QFileDialog::ExistingFile);
        WhenModal<QMessageBox>([&](QMessageBox *Box) {
            Refused = true;
            Box->accept();
        });
        static_cast<QDialog *>(Dialog)->accept();
        EXPECT_TRUE(Dialog->isVisible());
        test::AcceptInFileDialog(Dialog, Dir.filePath("usage.csv"));
    });
    ASSERT_TRUE(SelectFile(FileName, "All files|*.*", "", "", Dir.path(), false));
    EXPECT_TRUE(Refused);
    EXPECT_EQ(QFileInfo(FileName).canonicalFilePath(),
              QFileInfo(Dir.filePath("usage.csv")).canonicalFilePath());
}
